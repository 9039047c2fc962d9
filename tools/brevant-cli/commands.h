#pragma once
// The commands of brevant-cli, one file each: the help text and the run.
#include "cli.h"

struct CliCommand {
    const char* name;
    QString (*help)();
    // The options it takes beside --timeout, -v and --help.
    QStringList options;
    int (*run)(const Args&);
};

QString discoverHelp();
int runDiscover(const Args& a);
QString stateHelp();
int runState(const Args& a);
QString sendHelp();
int runSend(const Args& a);
QString snapshotHelp();
int runSnapshot(const Args& a);
QString imageHelp();
int runImage(const Args& a);
QString recordHelp();
int runRecord(const Args& a);
