// brevant-cli: a headless client for document cameras, for scripts and diagnosis.
#include "clilog.h"
#include "commands.h"
#include "session.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* const kMainHelp
    = "usage: brevant-cli [-v] COMMAND [ARGS...]\n"
      "\n"
      "A headless client for Brevant document cameras.\n"
      "\n"
      "commands:\n"
      "  discover [--seconds N] [--sweep] [--json]   find cameras on the local networks\n"
      "  state HOST:PORT [--once]                     print the camera's state, then every change\n"
      "  send HOST:PORT COMMAND...                    send control commands, print what changes\n"
      "  snapshot HOST:PORT -o FILE.png               save the next decoded picture\n"
      "  image HOST:PORT -o FILE.jpg [--name NAME]    fetch the camera's image (or a stored one)\n"
      "  record HOST:PORT -o FILE.mp4 --seconds N     record the camera's video to an MP4 file\n"
      "\n"
      "options for every command:\n"
      "  -v, --verbose      show the libraries' log lines on stderr\n"
      "  --timeout MS       how long to wait for each step of the camera (default 5000)\n"
      "  -h, --help         help for a command: brevant-cli COMMAND --help\n"
      "\n"
      "exit codes: 0 success, 1 local file not written, 2 usage, 3 camera unreachable or lost,\n"
      "            4 protocol or decode failure (record: the video stopped),\n"
      "            130 interrupted (Ctrl-C; 143 for SIGTERM) before the command was done\n";

// SIGINT and SIGTERM reach the event loop through a socket pair.
int g_signalPipe[2] = {-1, -1};

void onSignal(int signal)
{
    const char c = char(signal);
    if (write(g_signalPipe[1], &c, 1) < 0) {}
}

void installSignals(QObject* parent)
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char c = 0;
        if (read(g_signalPipe[0], &c, 1) == 1)
            Interrupt::instance().raise(c);
    });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void printHelp(const QString& text)
{
    out() << text;
    out().flush();
}

} // namespace

int main(int argc, char** argv)
{
    clilog::install();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("brevant-cli");
    installSignals(&app);

    Args a;
    if (int e = parseArgs(app.arguments(), a); e >= 0)
        return e;
    clilog::setVerbose(a.verbose);

    const CliCommand commands[] = {
        {"discover", discoverHelp, {"--seconds", "--json", "--sweep"}, runDiscover},
        {"state", stateHelp, {"--once"}, runState},
        {"send", sendHelp, {"--wait"}, runSend},
        {"snapshot", snapshotHelp, {"-o"}, runSnapshot},
        {"image", imageHelp, {"-o", "--name"}, runImage},
        {"record", recordHelp, {"-o", "--seconds", "--stall"}, runRecord},
    };
    if (a.command.isEmpty() || a.command == "help") {
        if (a.command == "help" && !a.positional.isEmpty()) {
            for (const CliCommand& c : commands) {
                if (a.positional.first() == QLatin1String(c.name)) {
                    printHelp(c.help());
                    return ExitOk;
                }
            }
            return usage(QString("unknown command '%1'").arg(a.positional.first()), QString());
        }
        printHelp(QString::fromLatin1(kMainHelp));
        return ExitOk;
    }
    for (const CliCommand& c : commands) {
        if (a.command != QLatin1String(c.name))
            continue;
        if (a.help) {
            printHelp(c.help());
            return ExitOk;
        }
        if (int e = rejectOthers(a, c.options); e >= 0)
            return e;
        return c.run(a);
    }
    return usage(QString("unknown command '%1'").arg(a.command), QString());
}
