#pragma once
// What the commands of brevant-cli share: exit codes, the parsed command
// line, standard output and the usage errors.
#include <QString>
#include <QStringList>

#include <functional>

class QIODevice;
class QTextStream;

// Exit codes of brevant-cli.
enum CliExit {
    ExitOk = 0,
    ExitLocal = 1, // a local file could not be written
    ExitUsage = 2,
    ExitCamera = 3, // camera unreachable or lost
    ExitProtocol = 4, // protocol or decode failure, or the video stopped
    ExitInterrupted = 128, // plus the signal: 130 for Ctrl-C, 143 for SIGTERM
};

struct Args {
    QString command;
    QStringList positional;
    QString output;
    int seconds = -1;
    int stallSeconds = -1;
    int timeoutMs = 5000;
    int waitMs = 1500;
    QString name;
    bool once = false;
    bool json = false;
    bool sweep = false;
    bool help = false;
    bool verbose = false;
};

// Parses the command line; -1 when it parsed, else the exit code (the
// message is printed).
int parseArgs(const QStringList& argv, Args& a);
// Refuses the options that the command does not take; -1 when none was given.
int rejectOthers(const Args& a, const QStringList& allowed);
// The camera's HOST:PORT as the first positional argument; -1 when valid.
int checkAddress(const Args& a, QString& address);
// As checkAddress, for a command that writes the file -o names.
int checkOutputCommand(const Args& a, QString& address);

// Prints "brevant-cli: " and the message on stderr.
void cliError(const QString& message);
// Prints the message and the hint to the command's help; returns ExitUsage.
int usage(const QString& message, const QString& command);
QTextStream& out();

// Writes path through a temporary file beside it that replaces it only once
// complete, so a failed write leaves an existing file as it was. write()
// returns false with error set; the device's own error goes first.
int writeWhole(const QString& path, const std::function<bool(QIODevice& device, QString& error)>& write);
