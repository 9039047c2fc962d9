// brevant-cli as a program: usage and help, exit codes, and every command
// against brevant-cam on its own loopback address.
#include "camprocess.h"
#include "testsupport.h"

#include <QHostAddress>
#include <QImage>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

using camtest::CamProcess;
using camtest::CliResult;
using camtest::runCli;

namespace {
constexpr int ExitLocal = 1;
constexpr int ExitUsage = 2;
constexpr int ExitCamera = 3;
constexpr int ExitProtocol = 4;

// A peer on the camera's command port that accepts the connection and then
// does one thing. FullBacklog never completes a connection: its one-place
// queue is taken, so the kernel drops further connection requests.
class ScriptedPeer : public QObject {
public:
    enum Act { Silent, HugeFrame, Close, FullBacklog };

    ~ScriptedPeer() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool listen(const QString& ip, Act act)
    {
        if (act == FullBacklog)
            return listenFull(ip);
        connect(&m_server, &QTcpServer::newConnection, this, [this, act] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                ++m_accepted;
                if (act == HugeFrame) {
                    // A state-sync frame header that announces 4 GB.
                    s->write(testsupport::hex("37 03 FA 7F FF FF FF FF 00 00 00 00"));
                } else if (act == Close) {
                    s->close();
                }
            }
        });
        return m_server.listen(QHostAddress(ip), 2000);
    }
    int accepted() const { return m_accepted; }

private:
    bool listenFull(const QString& ip)
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(2000);
        inet_pton(AF_INET, qPrintable(ip), &a.sin_addr);
        const int on = 1;
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 0) != 0)
            return false;
        m_filler.connectToHost(ip, 2000);
        return m_filler.waitForConnected(3000);
    }

    QTcpServer m_server;
    QTcpSocket m_filler;
    int m_fd = -1;
    int m_accepted = 0;
};

// A small tmpfs, filled to the last page, for as long as it lives (root only).
class FullDisk {
public:
    explicit FullDisk(const QString& dir)
        : m_dir(dir)
    {
        QDir().mkpath(dir);
        m_mounted = geteuid() == 0 && ::mount("tmpfs", qPrintable(dir), "tmpfs", 0, "size=64k") == 0;
    }
    ~FullDisk()
    {
        if (m_mounted)
            ::umount(qPrintable(m_dir));
    }
    bool mounted() const { return m_mounted; }
    // Takes what space is left.
    void fill()
    {
        QFile f(m_dir + "/filler");
        f.open(QIODevice::WriteOnly);
        const QByteArray page(4096, 'f');
        while (f.write(page) == page.size() && f.flush()) {}
    }

private:
    QString m_dir;
    bool m_mounted = false;
};

// Runs brevant-cli until the peer has its connection, then sends it signal.
CliResult interruptOnceConnected(const QStringList& args, const ScriptedPeer& peer, int signal)
{
    QProcess cli;
    cli.start(camtest::program("brevant-cli"), args);
    CliResult r;
    if (!cli.waitForStarted() || !testsupport::waitFor([&] { return peer.accepted() > 0; }, 10000))
        return r;
    ::kill(pid_t(cli.processId()), signal);
    if (!cli.waitForFinished(10000))
        cli.kill();
    r.exitCode = cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
    r.out = cli.readAllStandardOutput();
    r.err = cli.readAllStandardError();
    return r;
}
} // namespace

class TestCli : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void usage_data();
    void usage();
    void help_data();
    void help();
    void unreachable_data();
    void unreachable();
    void scriptedPeer_data();
    void scriptedPeer();
    void interruptedBeforeWriting_data();
    void interruptedBeforeWriting();
    void silentCameraAfterSync();

    void stateOnce();
    void stateWatchesUntilLost();
    void sendPrintsChanges();
    void snapshot();
    void writeFailureKeepsOldFile_data();
    void writeFailureKeepsOldFile();
    void pictureTooLarge();
    void image();
    void imageReturnsToState_data();
    void imageReturnsToState();
    void storedImage();
    void record();
    void recordCut_data();
    void recordCut();
    void recordStall();
    void recordWriteFailure();

private:
    QTemporaryDir m_dir;
};

void TestCli::initTestCase()
{
    QVERIFY(QFile::exists(camtest::program("brevant-cli")));
    QVERIFY(QFile::exists(camtest::program("brevant-cam")));
    QImage stored(120, 90, QImage::Format_RGB32);
    stored.fill(qRgb(0, 200, 0));
    QDir(m_dir.path()).mkdir("images");
    QVERIFY(stored.save(m_dir.filePath("images/green.jpg"), "JPG"));
}

void TestCli::usage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("nothing") << QStringList{} << "no command given";
    QTest::newRow("unknown command") << QStringList{"dance"} << "unknown command 'dance'";
    QTest::newRow("unknown option") << QStringList{"state", "127.0.0.1:2000", "--fast"} << "unknown option '--fast'";
    QTest::newRow("no address") << QStringList{"state"} << "needs the camera's address HOST:PORT";
    QTest::newRow("no port") << QStringList{"state", "127.0.0.1"} << "invalid camera address '127.0.0.1'";
    QTest::newRow("port 1000") << QStringList{"state", "127.0.0.1:1000"} << "invalid camera address '127.0.0.1:1000'";
    QTest::newRow("port too big") << QStringList{"snapshot", "h:70000", "-o", "a.png"} << "invalid camera address 'h:70000'";
    QTest::newRow("no command to send") << QStringList{"send", "127.0.0.1:2000"} << "send needs at least one command";
    QTest::newRow("unknown control")
        << QStringList{"send", "127.0.0.1:2000", "mirror", "sing"} << "unknown command 'sing'";
    QTest::newRow("unknown state") << QStringList{"send", "127.0.0.1:2000", "switch:ST_Dream"} << "unknown state";
    QTest::newRow("snapshot without -o") << QStringList{"snapshot", "127.0.0.1:2000"} << "snapshot needs -o FILE";
    QTest::newRow("image format") << QStringList{"snapshot", "127.0.0.1:2000", "-o", "a.xyz"} << "'xyz'";
    QTest::newRow("record without seconds")
        << QStringList{"record", "127.0.0.1:2000", "-o", "a.mp4"} << "record needs --seconds N";
    QTest::newRow("seconds not a number")
        << QStringList{"record", "127.0.0.1:2000", "-o", "a.mp4", "--seconds", "x"} << "--seconds needs a whole number";
    QTest::newRow("option of another command")
        << QStringList{"state", "127.0.0.1:2000", "--json"} << "option '--json' does not apply to state";
    QTest::newRow("missing value") << QStringList{"image", "127.0.0.1:2000", "-o"} << "option '-o' needs a value";
    QTest::newRow("discover with address") << QStringList{"discover", "127.0.0.1:2000"} << "discover takes no address";
    QTest::newRow("record into AVI") << QStringList {"record", "127.0.0.1:2000", "-o", "x.avi", "--seconds", "2"}
                                     << "the output needs the suffix .mp4, not 'x.avi'";
    QTest::newRow("stall out of range") << QStringList {"record", "127.0.0.1:2000", "-o", "a.mp4", "--seconds", "2",
        "--stall", "0"} << "--stall needs a whole number of seconds from 1 to 600";
    QTest::newRow("stall for snapshot") << QStringList {"snapshot", "127.0.0.1:2000", "-o", "a.png", "--stall", "3"}
                                        << "option '--stall' does not apply to snapshot";
}

void TestCli::usage()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    const CliResult r = runCli(args);
    QCOMPARE(r.exitCode, ExitUsage);
    QVERIFY2(QString::fromLocal8Bit(r.err).contains(message), r.err.constData());
    QVERIFY(r.err.startsWith("brevant-cli: "));
    QVERIFY(r.out.isEmpty());
}

void TestCli::help_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("first");
    QTest::newRow("main") << QStringList{"--help"} << "usage: brevant-cli [-v] COMMAND";
    QTest::newRow("help discover") << QStringList{"help", "discover"} << "usage: brevant-cli discover";
    for (const char* c : {"discover", "state", "send", "snapshot", "image", "record"})
        QTest::newRow(c) << QStringList{c, "--help"} << QString("usage: brevant-cli %1").arg(c);
}

void TestCli::help()
{
    QFETCH(QStringList, args);
    QFETCH(QString, first);
    const CliResult r = runCli(args);
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.startsWith(first.toLatin1()), r.out.constData());
    QVERIFY(r.err.isEmpty());
    if (args.first() == "send")
        QVERIFY(r.out.contains("zoom-in") && r.out.contains("2108"));
}

void TestCli::unreachable_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("state") << QStringList{"state", "127.0.0.59:2000", "--once"};
    QTest::newRow("snapshot") << QStringList{"snapshot", "127.0.0.59:2000", "-o", "x.png"};
    QTest::newRow("send") << QStringList{"send", "127.0.0.59:2000", "lamp"};
}

void TestCli::unreachable()
{
    QFETCH(QStringList, args);
    // Nothing listens on 127.0.0.59: the connection is refused.
    const CliResult r = runCli(args);
    QCOMPARE(r.exitCode, ExitCamera);
    QVERIFY2(r.err.contains("cannot connect to camera at 127.0.0.59:2000: connection refused"), r.err.constData());
    QVERIFY(!QFile::exists("x.png"));
}

void TestCli::scriptedPeer_data()
{
    QTest::addColumn<int>("act");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const QString a = "127.0.0.58:2000";
    QTest::newRow("silent") << int(ScriptedPeer::Silent) << ExitProtocol
                            << "camera at " + a + " sent no state snapshot within 800 ms (nothing arrived";
    QTest::newRow("4 GB frame") << int(ScriptedPeer::HugeFrame) << ExitProtocol
                                << "what it sent on the command channel is not a valid frame";
    QTest::newRow("closes at once") << int(ScriptedPeer::Close) << ExitCamera
                                    << "during state synchronisation (the camera closed the connection)";
    QTest::newRow("no answer to the connection") << int(ScriptedPeer::FullBacklog) << ExitCamera
                                                 << "cannot connect to camera at " + a + ": timed out after 800 ms";
}

void TestCli::scriptedPeer()
{
    QFETCH(int, act);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    ScriptedPeer peer;
    QVERIFY(peer.listen("127.0.0.58", ScriptedPeer::Act(act)));
    QProcess cli;
    cli.start(camtest::program("brevant-cli"), {"state", "127.0.0.58:2000", "--once", "--timeout", "800"});
    QVERIFY(cli.waitForStarted());
    QVERIFY(testsupport::waitFor([&] { return cli.state() == QProcess::NotRunning; }, 10000));
    const QByteArray err = cli.readAllStandardError();
    QVERIFY2(err.contains(message.toLocal8Bit()), err.constData());
    QCOMPARE(cli.exitCode(), exitCode);
}

void TestCli::interruptedBeforeWriting_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("signal");
    const QString a = "127.0.0.62:2000";
    QTest::newRow("snapshot") << QStringList {"snapshot", a, "-o", "cut.png"} << int(SIGINT);
    QTest::newRow("image") << QStringList {"image", a, "-o", "cut.jpg"} << int(SIGINT);
    QTest::newRow("record") << QStringList {"record", a, "-o", "cut.mp4", "--seconds", "5"} << int(SIGINT);
    QTest::newRow("record, SIGTERM") << QStringList {"record", a, "-o", "cut.mp4", "--seconds", "5"} << int(SIGTERM);
}

void TestCli::interruptedBeforeWriting()
{
    QFETCH(QStringList, args);
    QFETCH(int, signal);
    // The camera accepts and never answers: Ctrl-C comes before any picture.
    ScriptedPeer peer;
    QVERIFY(peer.listen("127.0.0.62", ScriptedPeer::Silent));
    const CliResult r = interruptOnceConnected(args, peer, signal);
    QCOMPARE(r.exitCode, 128 + signal);
    QCOMPARE(r.err, QByteArray("brevant-cli: interrupted, nothing written\n"));
    QVERIFY(!QFile::exists(args.at(3)));
}

void TestCli::silentCameraAfterSync()
{
    CamProcess cam;
    QVERIFY(cam.startWith("127.0.0.63", {"--size", "160x120", "--fps", "10"}));
    QProcess watch;
    watch.start(camtest::program("brevant-cli"), {"state", "127.0.0.63:2000"});
    QVERIFY(watch.waitForStarted());
    QVERIFY(testsupport::waitFor([&] { return watch.readAllStandardOutput().contains("state ST_Video"); }));
    // Stopped, the camera keeps its connections open and answers nothing:
    // the client gives up after the keep-alive silence limit.
    cam.signal(SIGSTOP);
    QVERIFY(testsupport::waitFor([&] { return watch.state() == QProcess::NotRunning; }, 30000));
    cam.signal(SIGCONT);
    QCOMPARE(watch.exitCode(), ExitCamera);
    const QByteArray err = watch.readAllStandardError();
    QVERIFY2(err.contains("lost camera at 127.0.0.63:2000 during the state watch (no answer from the camera for more "
                          "than 11 s)"),
        err.constData());
}

void TestCli::stateOnce()
{
    CamProcess cam;
    QVERIFY(cam.start("127.0.0.52"));
    const CliResult r = runCli({"state", cam.address(), "--once"});
    QCOMPARE(r.exitCode, 0);
    const QStringList lines = QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.value(0), QString("camera 127.0.0.52:2000"));
    QCOMPARE(lines.value(1), QString("state ST_Video"));
    QVERIFY(lines.contains("  PT_Mirror 0"));
    QVERIFY(lines.contains("  PT_OpticalZoom 0"));
    QVERIFY(cam.waitForLog("logout; answered, closing"));
}

void TestCli::stateWatchesUntilLost()
{
    CamProcess cam;
    QVERIFY(cam.start("127.0.0.53"));
    QProcess watch;
    watch.start(camtest::program("brevant-cli"), {"state", cam.address()});
    QVERIFY(watch.waitForStarted());
    QByteArray out;
    QVERIFY(testsupport::waitFor([&] { return (out += watch.readAllStandardOutput()).contains("PT_Monochrome"); }));

    // A second client changes the camera; the watcher sees it.
    const CliResult r = runCli({"send", cam.address(), "mirror"});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(testsupport::waitFor(
        [&] { return (out += watch.readAllStandardOutput()).contains("ST_Video.PT_Mirror: 0 -> 1"); }));

    cam.kill();
    QVERIFY(testsupport::waitFor([&] { return watch.state() == QProcess::NotRunning; }, 10000));
    QCOMPARE(watch.exitCode(), ExitCamera);
    const QByteArray err = watch.readAllStandardError();
    QVERIFY2(err.contains("lost camera at 127.0.0.53:2000 during the state watch (the camera closed the connection)"),
        err.constData());
}

void TestCli::sendPrintsChanges()
{
    CamProcess cam;
    QVERIFY(cam.start("127.0.0.54"));
    const CliResult r = runCli({"send", cam.address(), "mirror", "2108", "freeze", "freeze", "switch:9", "home", "lamp",
                                "--wait", "600"});
    QCOMPARE(r.exitCode, 0);
    const QString out = QString::fromUtf8(r.out);
    const QStringList expected {"> mirror (2001)", "ST_Video.PT_Mirror: 0 -> 1", "> 2108 (2108)",
        "ST_Video.PT_ImageRotation: 0 -> 90", "> freeze (2002)", "state: ST_Video -> ST_Freeze", "> freeze (2002)",
        "state: ST_Freeze -> ST_Video", "> switch:9 (state ST_VideoPlay)", "state: ST_Video -> ST_VideoPlay",
        "ST_VideoPlay.PT_FilmLength: 0 -> ", "> home (state ST_VideoControl)", "state: ST_VideoPlay -> ST_VideoControl",
        "> lamp (2005)", "  (no state change within 600 ms)"};
    int from = 0;
    for (const QString& line : expected) {
        const int at = out.indexOf(line, from);
        QVERIFY2(at >= 0, qPrintable(QString("missing '%1' in:\n%2").arg(line, out)));
        from = at + line.size();
    }
    QVERIFY(cam.waitForLog("code=2001 (mirror)"));
}

void TestCli::snapshot()
{
    CamProcess cam;
    QVERIFY(cam.start("127.0.0.55"));
    const QString path = m_dir.filePath("snap.png");
    const CliResult r = runCli({"snapshot", cam.address(), "-o", path});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QByteArray("saved " + path.toLocal8Bit() + " (320x240)\n"));
    QImage image(path, "PNG");
    QCOMPARE(image.size(), QSize(320, 240));
    // The camera's picture: a light page in the middle of a dark desk.
    auto columnGray = [&](int x) {
        int sum = 0;
        for (int y = 20; y < 220; ++y)
            sum += qGray(image.pixel(x, y));
        return sum / 200;
    };
    QVERIFY2(columnGray(160) > 180, qPrintable(QString::number(columnGray(160))));
    QVERIFY2(columnGray(20) < 130, qPrintable(QString::number(columnGray(20))));
    QVERIFY(cam.waitForLog("logout; answered, closing"));
}

void TestCli::pictureTooLarge()
{
    // 2560x1440 needs more than the client's frame buffers hold.
    CamProcess cam;
    QVERIFY(cam.start("127.0.0.70", {"--size", "2560x1440", "--fps", "10"}));
    const CliResult shot = runCli({"snapshot", cam.address(), "-o", m_dir.filePath("large.png")});
    QCOMPARE(shot.exitCode, ExitProtocol);
    QVERIFY2(shot.err.contains("picture 2560x1440 does not fit the 10 MiB frame buffer"), shot.err.constData());
    QVERIFY(!QFile::exists(m_dir.filePath("large.png")));
    // The recording takes the video as it comes.
    const QString path = m_dir.filePath("large.mp4");
    const CliResult rec = runCli({"record", cam.address(), "-o", path, "--seconds", "2"});
    QCOMPARE(rec.exitCode, 0);
    const camtest::Probe p = camtest::probe(path);
    QVERIFY2(p.ok, qPrintable(p.error));
    QCOMPARE(p.width, 2560);
    QCOMPARE(p.height, 1440);
}

void TestCli::image()
{
    CamProcess cam;
    QVERIFY(cam.start("127.0.0.56"));
    const QString path = m_dir.filePath("shown.jpg");
    const CliResult r = runCli({"image", cam.address(), "-o", path});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.startsWith("saved " + path.toLocal8Bit() + " (320x240, "), r.out.constData());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.read(2) == "\xFF\xD8");
    QCOMPARE(QImage(path).size(), QSize(320, 240));
    // The camera was asked into image display and back to live video.
    QVERIFY(cam.waitForLog("code=2051"));
    QVERIFY(cam.waitForLog("code=2050"));
}

void TestCli::imageReturnsToState_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("state");
    QTest::newRow("video control") << "127.0.0.64"
                                   << "home"
                                   << "ST_VideoControl";
    QTest::newRow("freeze") << "127.0.0.65"
                            << "freeze"
                            << "ST_Freeze";
}

void TestCli::imageReturnsToState()
{
    QFETCH(QString, ip);
    QFETCH(QString, command);
    QFETCH(QString, state);
    CamProcess cam;
    QVERIFY(cam.start(ip));
    QCOMPARE(runCli({"send", cam.address(), command}).exitCode, 0);
    const CliResult r = runCli({"image", cam.address(), "-o", m_dir.filePath("from.jpg")});
    QCOMPARE(r.exitCode, 0);
    const CliResult after = runCli({"state", cam.address(), "--once"});
    QVERIFY2(after.out.contains("\nstate " + state.toLatin1() + "\n"), after.out.constData());
}

void TestCli::writeFailureKeepsOldFile_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("fullDisk");
    QTest::addColumn<QString>("reason");
    QTest::newRow("snapshot, full disk") << "snapshot"
                                         << "old.png" << true << "No space left on device";
    QTest::newRow("image, full disk") << "image"
                                      << "old.jpg" << true << "No space left on device";
    QTest::newRow("snapshot into a folder") << "snapshot"
                                            << "folder.png" << false << "Filename refers to a directory";
}

void TestCli::writeFailureKeepsOldFile()
{
    QFETCH(QString, command);
    QFETCH(QString, file);
    QFETCH(bool, fullDisk);
    QFETCH(QString, reason);
    const QString dir = m_dir.filePath("disk");
    const FullDisk disk(dir);
    if (fullDisk && !disk.mounted())
        QSKIP("a full disk needs a tmpfs mount, which needs root");
    const QString path = dir + "/" + file;
    const QByteArray old("the picture from before");
    if (fullDisk) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(old) == old.size());
        f.close();
        const_cast<FullDisk&>(disk).fill();
    } else {
        QVERIFY(QDir().mkpath(path));
    }
    CamProcess cam;
    QVERIFY(cam.start("127.0.0.66"));
    const CliResult r = runCli({command, cam.address(), "-o", path});
    QCOMPARE(r.exitCode, ExitLocal);
    QVERIFY2(r.err.contains(QString("cannot write %1: %2").arg(path, reason).toLocal8Bit()), r.err.constData());
    if (fullDisk) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), old);
        // No temporary file left beside it.
        QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList({"filler", file}));
    }
}

void TestCli::storedImage()
{
    CamProcess cam;
    QVERIFY(cam.start("127.0.0.57", {"--images", m_dir.filePath("images")}));
    const QString path = m_dir.filePath("fetched.jpg");
    const CliResult r = runCli({"image", cam.address(), "--name", "green.jpg", "-o", path});
    QCOMPARE(r.exitCode, 0);
    QFile a(path), b(m_dir.filePath("images/green.jpg"));
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    // Saved exactly as stored on the camera.
    QCOMPARE(a.readAll(), b.readAll());

    const CliResult missing = runCli({"image", cam.address(), "--name", "absent.jpg", "-o", path, "--timeout", "800"});
    QCOMPARE(missing.exitCode, ExitProtocol);
    QVERIFY(missing.err.contains("sent no complete image within 800 ms"));
}

void TestCli::record()
{
    CamProcess cam;
    QVERIFY(cam.start("127.0.0.60"));
    const QString path = m_dir.filePath("three.mp4");
    QFile::remove("recordaac.aac");
    const CliResult r = runCli({"record", cam.address(), "-o", path, "--seconds", "3"});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.err.contains("recording " + path.toLocal8Bit() + ": 3.0 s of 3 s"), r.err.constData());
    const camtest::Probe p = camtest::probe(path);
    QVERIFY2(p.ok, qPrintable(p.error));
    QCOMPARE(p.codec, QString("h264"));
    QCOMPARE(p.width, 320);
    QCOMPARE(p.height, 240);
    QVERIFY2(qAbs(p.duration - 3.0) <= 0.3, qPrintable(QString::number(p.duration)));
    QVERIFY2(p.frames >= 80, qPrintable(QString::number(p.frames)));
    // No sound here: the recorder's empty side file is not left behind.
    QVERIFY(!QFile::exists("recordaac.aac"));
}

void TestCli::recordCut_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("ip");
    QTest::newRow("killed") << int(SIGKILL) << "127.0.0.61";
    QTest::newRow("interrupted") << int(SIGINT) << "127.0.0.67";
}

void TestCli::recordCut()
{
    QFETCH(int, signal);
    QFETCH(QString, ip);
    CamProcess cam;
    QVERIFY(cam.start(ip));
    const QString path = m_dir.filePath("cut.mp4");
    QFile::remove(path);
    QProcess cli;
    cli.start(camtest::program("brevant-cli"), {"record", cam.address(), "-o", path, "--seconds", "30"});
    QVERIFY(cli.waitForStarted());
    QByteArray err;
    // Cut once three seconds are recorded.
    const QRegularExpression threeSeconds(": ([3-9]|[12][0-9])\\.[0-9] s of 30 s");
    QVERIFY(testsupport::waitFor(
        [&] { return threeSeconds.match(QString::fromLocal8Bit(err += cli.readAllStandardError())).hasMatch(); },
        15000));
    ::kill(pid_t(cli.processId()), signal);
    QVERIFY(cli.waitForFinished(5000));
    if (signal == SIGKILL) {
        QCOMPARE(cli.exitStatus(), QProcess::CrashExit);
    } else {
        // Stopped early as asked: what was recorded is closed and kept.
        QCOMPARE(cli.exitCode(), 128 + SIGINT);
        err += cli.readAllStandardError();
        QVERIFY2(QRegularExpression(
                     "brevant-cli: interrupted; [0-9.]+ s of 30 s kept in " + QRegularExpression::escape(path) + "\n$")
                     .match(QString::fromLocal8Bit(err))
                     .hasMatch(),
            err.constData());
        QVERIFY(cli.readAllStandardOutput().isEmpty());
    }

    const camtest::Probe p = camtest::probe(path);
    QVERIFY2(p.ok, qPrintable(p.error));
    QCOMPARE(p.codec, QString("h264"));
    QCOMPARE(p.width, 320);
    QVERIFY2(p.duration >= 2.0, qPrintable(QString::number(p.duration)));
    // Plays: at least 2 s of frames decode.
    QVERIFY2(p.frames >= 60, qPrintable(QString::number(p.frames)));
}

void TestCli::recordStall()
{
    CamProcess cam;
    QVERIFY(cam.start("127.0.0.68"));
    const QString path = m_dir.filePath("stalled.mp4");
    QProcess cli;
    cli.start(
        camtest::program("brevant-cli"), {"record", cam.address(), "-o", path, "--seconds", "30", "--stall", "1"});
    QVERIFY(cli.waitForStarted());
    QByteArray err;
    QVERIFY(testsupport::waitFor([&] { return (err += cli.readAllStandardError()).contains(": 1."); }, 15000));
    // The command channel stays up; in this state the camera sends no video.
    QCOMPARE(runCli({"send", cam.address(), "switch:ST_Switch"}).exitCode, 0);
    QVERIFY(cli.waitForFinished(15000));
    err += cli.readAllStandardError();
    QCOMPARE(cli.exitCode(), ExitProtocol);
    QVERIFY2(QRegularExpression("brevant-cli: no video from 127.0.0.68 for 1 s \\(the camera is in ST_Switch\\); "
                                "[0-9.]+ s of 30 s kept in "
                 + QRegularExpression::escape(path))
                 .match(QString::fromLocal8Bit(err))
                 .hasMatch(),
        err.constData());
    const camtest::Probe p = camtest::probe(path);
    QVERIFY2(p.ok, qPrintable(p.error));
    QVERIFY2(p.duration >= 1.0, qPrintable(QString::number(p.duration)));
}

void TestCli::recordWriteFailure()
{
    CamProcess cam;
    QVERIFY(cam.start("127.0.0.69"));
    // Every write to /dev/full fails as on a full disk.
    const QString path = m_dir.filePath("full.mp4");
    QVERIFY(QFile::link("/dev/full", path));
    const CliResult r = runCli({"record", cam.address(), "-o", path, "--seconds", "5"});
    QCOMPARE(r.exitCode, ExitLocal);
    QVERIFY2(r.err.contains("cannot write " + path.toLocal8Bit() + ": No space left on device"), r.err.constData());
    QVERIFY(r.out.isEmpty());
}

BREVANT_TEST_MAIN(TestCli)
#include "tst_cli.moc"
