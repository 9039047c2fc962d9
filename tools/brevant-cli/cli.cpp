#include "cli.h"

#include "IMediaTransport.h"

#include <QSaveFile>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

void cliError(const QString& message)
{
    std::fprintf(stderr, "brevant-cli: %s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
}

int usage(const QString& message, const QString& command)
{
    cliError(message);
    std::fprintf(stderr, "try 'brevant-cli %s--help'\n",
        command.isEmpty() ? "" : (command + QLatin1Char(' ')).toLocal8Bit().constData());
    return ExitUsage;
}

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

namespace {

bool parseNumber(const QString& text, int min, int max, int& value)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < min || v > max)
        return false;
    value = v;
    return true;
}

} // namespace

int parseArgs(const QStringList& argv, Args& a)
{
    int i = 1;
    for (; i < argv.size(); ++i) {
        const QString& s = argv[i];
        if (s == "-v" || s == "--verbose")
            a.verbose = true;
        else if (s == "-h" || s == "--help")
            a.help = true;
        else if (s.startsWith('-'))
            return usage(QString("unknown option '%1'").arg(s), QString());
        else
            break;
    }
    if (i >= argv.size())
        return a.help ? -1 : usage("no command given", QString());
    a.command = argv[i++];

    const QStringList valued = {"-o", "--output", "--seconds", "--stall", "--timeout", "--wait", "--name"};
    for (; i < argv.size(); ++i) {
        const QString& s = argv[i];
        QString value;
        if (valued.contains(s)) {
            if (i + 1 >= argv.size())
                return usage(QString("option '%1' needs a value").arg(s), a.command);
            value = argv[++i];
        }
        if (s == "-h" || s == "--help") {
            a.help = true;
        } else if (s == "-v" || s == "--verbose") {
            a.verbose = true;
        } else if (s == "-o" || s == "--output") {
            a.output = value;
        } else if (s == "--seconds") {
            if (!parseNumber(value, 1, 3600, a.seconds))
                return usage(QString("--seconds needs a whole number from 1 to 3600, not '%1'").arg(value), a.command);
        } else if (s == "--stall") {
            if (!parseNumber(value, 1, 600, a.stallSeconds))
                return usage(
                    QString("--stall needs a whole number of seconds from 1 to 600, not '%1'").arg(value), a.command);
        } else if (s == "--timeout") {
            if (!parseNumber(value, 1, 600000, a.timeoutMs))
                return usage(QString("--timeout needs milliseconds from 1 to 600000, not '%1'").arg(value), a.command);
        } else if (s == "--wait") {
            if (!parseNumber(value, 0, 600000, a.waitMs))
                return usage(QString("--wait needs milliseconds from 0 to 600000, not '%1'").arg(value), a.command);
        } else if (s == "--name") {
            a.name = value;
        } else if (s == "--once") {
            a.once = true;
        } else if (s == "--json") {
            a.json = true;
        } else if (s == "--sweep") {
            a.sweep = true;
        } else if (s == "--") {
            for (++i; i < argv.size(); ++i)
                a.positional << argv[i];
        } else if (s.startsWith('-') && s.size() > 1 && !s.at(1).isDigit()) {
            return usage(QString("unknown option '%1' for %2").arg(s, a.command), a.command);
        } else {
            a.positional << s;
        }
    }
    return -1;
}

int rejectOthers(const Args& a, const QStringList& allowed)
{
    const struct {
        bool given;
        const char* name;
    } options[] = {
        {!a.output.isEmpty(), "-o"},
        {a.seconds >= 0, "--seconds"},
        {a.stallSeconds >= 0, "--stall"},
        {a.once, "--once"},
        {a.json, "--json"},
        {a.sweep, "--sweep"},
        {!a.name.isEmpty(), "--name"},
        {a.waitMs != 1500, "--wait"},
    };
    for (const auto& o : options) {
        if (o.given && !allowed.contains(QLatin1String(o.name)))
            return usage(QString("option '%1' does not apply to %2").arg(o.name, a.command), a.command);
    }
    return -1;
}

int checkAddress(const Args& a, QString& address)
{
    if (a.positional.isEmpty())
        return usage(QString("%1 needs the camera's address HOST:PORT").arg(a.command), a.command);
    address = a.positional.first();
    QString host;
    unsigned short port = 0;
    bool portOk = false;
    const int colon = address.indexOf(':');
    if (colon > 0)
        portOk = address.mid(colon + 1).toUInt() > 1000 && address.mid(colon + 1).toUInt() < 65536;
    if (!IMediaTransport::ParseAddress(address, host, port) || host.isEmpty() || !portOk)
        return usage(
            QString("invalid camera address '%1': expected HOST:PORT with a port from 1001 to 65535").arg(address),
            a.command);
    return -1;
}

int checkOutputCommand(const Args& a, QString& address)
{
    if (int e = checkAddress(a, address); e >= 0)
        return e;
    if (a.output.isEmpty())
        return usage(QString("%1 needs -o FILE").arg(a.command), a.command);
    if (a.positional.size() > 1)
        return usage(QString("%1 takes one address, not '%2'").arg(a.command, a.positional.at(1)), a.command);
    return -1;
}

int writeWhole(const QString& path, const std::function<bool(QIODevice& device, QString& error)>& write)
{
    QSaveFile file(path);
    QString error;
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
    } else if (!write(file, error)) {
        // The device's own error says more than an encoder's.
        if (error.isEmpty() || file.error() != QFileDevice::NoError)
            error = file.errorString();
        file.cancelWriting();
    } else if (!file.flush() || ::fsync(file.handle()) != 0) {
        // QSaveFile::commit() renames even when its final flush fails (Qt
        // 5.15): the data must be on disk first.
        error
            = file.error() != QFileDevice::NoError ? file.errorString() : QString::fromLocal8Bit(std::strerror(errno));
        file.cancelWriting();
    } else if (!file.commit()) {
        error = file.errorString();
    }
    if (error.isEmpty())
        return ExitOk;
    cliError(QString("cannot write %1: %2").arg(path, error));
    return ExitLocal;
}
