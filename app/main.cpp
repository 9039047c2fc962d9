// brevant: the desktop program of the document camera. One main window; with
// --scan FILE it is also its own scan host.
#include "IMediaTransport.h"
#include "brevantsettings.h"
#include "cameraclient.h"
#include "itwainsink.h"
#include "mainwindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryFile>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>

namespace {

enum ExitCode { ExitOk = 0, ExitNoScan = 1, ExitUsage = 2 };

const char* const kHelpText = "Usage: brevant [options]\n"
                              "Shows, controls and annotates a network document camera.\n"
                              "Started again while a window runs, it brings that window to the front.\n"
                              "\n"
                              "  --connect HOST:PORT  open the camera at this address at start (no search)\n"
                              "  --new-instance       open a new window even if one is running\n"
                              "  --scan FILE          be a scan host: Scan writes the picture to FILE (format\n"
                              "                       from its suffix), prints its path and exits 0; closing\n"
                              "                       the window without a scan exits 1\n"
                              "  -h, --help           this text\n"
                              "  --version            the version\n"
                              "\n"
                              "Exit status: 0 success, 1 window closed without a scan (--scan), 2 usage.\n";

// The window that runs already, if any: it holds the activation port it
// published. Raises it and returns true.
bool raiseRunningWindow()
{
    QSettings settings(BrevantSettings::Organisation, BrevantSettings::Application);
    bool ok = false;
    const uint port = settings.value(QStringLiteral("application/LocalPort")).toUInt(&ok);
    if (!ok || port == 0 || port > 65535)
        return false;
    // A port nobody holds is left over from a window that has gone.
    QUdpSocket probe;
    if (probe.bind(QHostAddress::LocalHost, quint16(port), QUdpSocket::DontShareAddress))
        return false;
    const qint32 request = MainWindow::ActivateRequest;
    QUdpSocket sender;
    return sender.writeDatagram(
               reinterpret_cast<const char*>(&request), sizeof request, QHostAddress::LocalHost, quint16(port))
        == qint64(sizeof request);
}

// Scan host of its own: Scan writes the current picture to the file, prints
// its path and closes the window.
class ScanHost : public ITwainSink {
public:
    explicit ScanHost(const QString& file)
        : m_file(QFileInfo(file).absoluteFilePath())
    {
    }
    void SetWindow(MainWindow* window) { m_window = window; }
    bool Scanned() const { return m_scanned; }

    bool ScanRequested() override
    {
        // Not inside the action's own signal: closing deletes nothing, but the
        // window should finish handling the click first.
        QTimer::singleShot(0, [this] { deliver(); });
        return true;
    }
    bool ScanCancelled() override { return true; }

private:
    void deliver()
    {
        if (!m_window)
            return;
        // Written beside the target under a temporary name, so that a failed
        // capture neither reports success nor destroys an older file.
        const QFileInfo target(m_file);
        QTemporaryFile temp(target.absolutePath() + QStringLiteral("/.brevant-scan-XXXXXX.")
            + (target.suffix().isEmpty() ? QStringLiteral("png") : target.suffix()));
        if (!temp.open()) {
            fprintf(
                stderr, "brevant: cannot write in %s\n", qPrintable(QDir::toNativeSeparators(target.absolutePath())));
        } else {
            const QString tempName = temp.fileName();
            temp.close();
            m_window->CaptureImage(tempName);
            if (QFileInfo(tempName).size() > 0 && (!QFile::exists(m_file) || QFile::remove(m_file))
                && QFile::rename(tempName, m_file)) {
                temp.setAutoRemove(false);
                m_scanned = true;
                printf("%s\n", qPrintable(QDir::toNativeSeparators(m_file)));
                fflush(stdout);
            } else {
                fprintf(stderr, "brevant: the picture could not be written to %s\n",
                    qPrintable(QDir::toNativeSeparators(m_file)));
            }
        }
        m_window->CloseWindows();
    }

    QString m_file;
    MainWindow* m_window = nullptr;
    bool m_scanned = false;
};

} // namespace

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    QCommandLineParser parser;
    const QCommandLineOption helpOption(QStringList {QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption versionOption(QStringLiteral("version"));
    const QCommandLineOption connectOption(QStringLiteral("connect"), QString(), QStringLiteral("HOST:PORT"));
    const QCommandLineOption newInstanceOption(QStringLiteral("new-instance"));
    const QCommandLineOption scanOption(QStringLiteral("scan"), QString(), QStringLiteral("FILE"));
    parser.addOption(helpOption);
    parser.addOption(versionOption);
    parser.addOption(connectOption);
    parser.addOption(newInstanceOption);
    parser.addOption(scanOption);

    // Help, version and usage errors need no display.
    if (!parser.parse(arguments)) {
        fprintf(stderr, "brevant: %s\nTry 'brevant --help'.\n", qPrintable(parser.errorText()));
        return ExitUsage;
    }
    if (parser.isSet(helpOption)) {
        fputs(kHelpText, stdout);
        return ExitOk;
    }
    if (parser.isSet(versionOption)) {
        printf("brevant %s\n", BREVANT_APP_VERSION);
        return ExitOk;
    }
    if (!parser.positionalArguments().isEmpty()) {
        fprintf(stderr, "brevant: unexpected argument '%s'\nTry 'brevant --help'.\n",
            qPrintable(parser.positionalArguments().first()));
        return ExitUsage;
    }
    QString connectTo;
    if (parser.isSet(connectOption)) {
        connectTo = parser.value(connectOption).trimmed();
        QString host;
        unsigned short port = 0;
        if (!IMediaTransport::ParseAddress(connectTo, host, port) || host.isEmpty() || port <= 1000) {
            fprintf(
                stderr, "brevant: --connect needs HOST:PORT with a port above 1000, not '%s'\n", qPrintable(connectTo));
            return ExitUsage;
        }
    }
    const bool scanning = parser.isSet(scanOption);
    const QString scanFile = parser.value(scanOption);
    if (scanning && scanFile.trimmed().isEmpty()) {
        fprintf(stderr, "brevant: --scan needs a file name\n");
        return ExitUsage;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("brevant"));
    QApplication::setApplicationVersion(QStringLiteral(BREVANT_APP_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("brevant"));

    if (!scanning && !parser.isSet(newInstanceOption) && raiseRunningWindow()) {
        printf("brevant: a window is running already; brought it to the front.\n");
        return ExitOk;
    }

    ScanHost scanHost(scanFile);
    MainWindow window(nullptr, scanning ? &scanHost : nullptr);
    scanHost.SetWindow(&window);
    window.show();
    if (!connectTo.isEmpty())
        QTimer::singleShot(0, &window, [&window, connectTo] { window.GetCameraClient()->CameraOpenn(connectTo); });
    const int result = app.exec();
    if (scanning)
        return scanHost.Scanned() ? ExitOk : ExitNoScan;
    return result;
}
