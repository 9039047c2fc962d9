// brevant-cam: a document camera simulator for development, tests and demos.
#include "camconsole.h"
#include "camdevice.h"
#include "camdiscovery.h"
#include "camlog.h"
#include "camoptions.h"
#include "camsession.h"
#include "camvideo.h"

#include <QDebug>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int sig)
{
    const char c = char(sig);
    const ssize_t ignored = ::write(g_signalPipe[1], &c, 1);
    (void)ignored;
}

bool installSignalHandlers()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return false;
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
}

// Qt's own notice that no runtime folder is set says nothing about the camera.
void logHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    if (type == QtFatalMsg)
        abort();
}

} // namespace

int main(int argc, char** argv)
{
    camlog::Ms(); // the log's clock starts with the camera
    qSetMessagePattern(QStringLiteral("%{time hh:mm:ss.zzz} brevant-cam: %{message}"));
    qInstallMessageHandler(logHandler);

    CamOptions options;
    QString error;
    bool help = false;
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (!options.Parse(arguments, error, help)) {
        if (help) {
            fputs(qPrintable(CamOptions::HelpText()), stdout);
            return 0;
        }
        fprintf(stderr, "brevant-cam: %s\n", qPrintable(error));
        return 2;
    }
    // The picture is drawn with fonts, which need a GUI application; no
    // display is used.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (!installSignalHandlers()) {
        fprintf(stderr, "brevant-cam: cannot install signal handlers\n");
        return 1;
    }
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&]() {
        char c = 0;
        if (::read(g_signalPipe[0], &c, 1) == 1)
            qInfo().noquote() << QStringLiteral("main, signal %1: shutting down").arg(int(c));
        app.quit();
    });

    CamDevice device(options);
    if (!device.Open(error)) {
        fprintf(stderr, "brevant-cam: %s\n", qPrintable(error));
        return 1;
    }
    QTcpServer commands;
    if (!commands.listen(options.bind, options.commandPort)) {
        fprintf(stderr, "brevant-cam: cannot listen for commands on %s:%u: %s\n", qPrintable(options.bind.toString()),
                unsigned(options.commandPort), qPrintable(commands.errorString()));
        return 1;
    }
    QObject::connect(&commands, &QTcpServer::newConnection, &device, [&]() {
        while (QTcpSocket* socket = commands.nextPendingConnection()) {
            if (device.SessionCount() >= options.maxClients) {
                camlog::Warn(QStringLiteral("command refused"),
                    QStringLiteral("main, command connection from %1:%2 refused: %3 clients already (--max-clients)")
                        .arg(socket->peerAddress().toString())
                        .arg(socket->peerPort())
                        .arg(device.SessionCount()));
                socket->abort();
                socket->deleteLater();
                continue;
            }
            new CamSession(socket, &device, &device);
        }
    });
    CamVideoServer video(options, &device);
    if (!video.Open(error)) {
        fprintf(stderr, "brevant-cam: %s\n", qPrintable(error));
        return 1;
    }
    CamDiscovery discovery(options, &device);
    if (!discovery.Open(error)) {
        fprintf(stderr, "brevant-cam: %s\n", qPrintable(error));
        return 1;
    }
    CamConsole console(&device, &video);
    if (options.console) {
        QObject::connect(&console, &CamConsole::quitRequested, &app, &QCoreApplication::quit, Qt::QueuedConnection);
        console.Open();
    }
    if (options.playAfter >= 0)
        QTimer::singleShot(int(options.playAfter * 1000), &device, [&device]() {
            camlog::Cam(QStringLiteral("film starts by itself (--play-after)"));
            device.PlayFilm();
        });
    qInfo().noquote() << QStringLiteral("main, camera '%1' ready: commands on %2:%3, key %4")
                             .arg(options.name, options.bind.toString())
                             .arg(options.commandPort)
                             .arg(options.key);
    const int rc = app.exec();
    commands.close();
    qInfo().noquote() << QStringLiteral("main, stopped");
    return rc;
}
