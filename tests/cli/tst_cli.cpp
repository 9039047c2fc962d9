// brevant-cli as a program: usage and help, exit codes, and every command
// against brevant-cam on its own loopback address.
#include "camprocess.h"
#include "testsupport.h"

#include <QHostAddress>
#include <QImage>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTemporaryDir>

#include <csignal>

using camtest::CamProcess;
using camtest::CliResult;
using camtest::runCli;

namespace {
constexpr int ExitUsage = 2;
constexpr int ExitCamera = 3;
constexpr int ExitProtocol = 4;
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
    void silentPeerIsAProtocolFailure();

    void stateOnce();
    void stateWatchesUntilLost();
    void sendPrintsChanges();
    void snapshot();
    void image();
    void storedImage();
    void record();
    void recordKilled();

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
    QVERIFY2(r.err.contains("cannot connect to camera at 127.0.0.59:2000"), r.err.constData());
    QVERIFY(!QFile::exists("x.png"));
}

void TestCli::silentPeerIsAProtocolFailure()
{
    // Accepts the command channel and never answers.
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress("127.0.0.58"), 2000));
    QProcess cli;
    cli.start(camtest::program("brevant-cli"), {"state", "127.0.0.58:2000", "--once", "--timeout", "800"});
    QVERIFY(cli.waitForStarted());
    QVERIFY(testsupport::waitFor([&] { return cli.state() == QProcess::NotRunning; }, 10000));
    QCOMPARE(cli.exitCode(), ExitProtocol);
    const QByteArray err = cli.readAllStandardError();
    QVERIFY2(err.contains("camera at 127.0.0.58:2000 sent no state snapshot within 800 ms"), err.constData());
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
    QVERIFY2(err.contains("lost camera at 127.0.0.53:2000"), err.constData());
}

void TestCli::sendPrintsChanges()
{
    CamProcess cam;
    QVERIFY(cam.start("127.0.0.54"));
    const CliResult r = runCli({"send", cam.address(), "mirror", "2108", "freeze", "freeze", "switch:9", "home", "lamp",
                                "--wait", "600"});
    QCOMPARE(r.exitCode, 0);
    const QString out = QString::fromUtf8(r.out);
    const QStringList expected{"> mirror (2001)",
                               "ST_Video.PT_Mirror: 0 -> 1",
                               "> 2108 (2108)",
                               "ST_Video.PT_ImageRotation: 0 -> 90",
                               "> freeze (2002)",
                               "state: ST_Video -> ST_Freeze",
                               "> freeze (2002)",
                               "state: ST_Freeze -> ST_Video",
                               "> switch:9 (state ST_VideoPlay)",
                               "state: ST_Video -> ST_VideoPlay",
                               "ST_VideoPlay.PT_FilmLength: 0 -> 600u",
                               "> home (state ST_VideoControl)",
                               "state: ST_VideoPlay -> ST_VideoControl",
                               "> lamp (2005)",
                               "  (no state change within 600 ms)"};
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
    // The test picture's colour bars: white at the left, black at the right.
    QVERIFY(qGray(image.pixel(10, 20)) > 200);
    QVERIFY(qGray(image.pixel(310, 20)) < 50);
    QVERIFY(cam.waitForLog("logout; answered, closing"));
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

void TestCli::recordKilled()
{
    CamProcess cam;
    QVERIFY(cam.start("127.0.0.61"));
    const QString path = m_dir.filePath("cut.mp4");
    QProcess cli;
    cli.start(camtest::program("brevant-cli"), {"record", cam.address(), "-o", path, "--seconds", "30"});
    QVERIFY(cli.waitForStarted());
    QByteArray err;
    // Killed once three seconds are recorded.
    const QRegularExpression threeSeconds(": ([3-9]|[12][0-9])\\.[0-9] s of 30 s");
    QVERIFY(testsupport::waitFor(
        [&] { return threeSeconds.match(QString::fromLocal8Bit(err += cli.readAllStandardError())).hasMatch(); },
        15000));
    ::kill(pid_t(cli.processId()), SIGKILL);
    QVERIFY(cli.waitForFinished(5000));
    QCOMPARE(cli.exitStatus(), QProcess::CrashExit);

    const camtest::Probe p = camtest::probe(path);
    QVERIFY2(p.ok, qPrintable(p.error));
    QCOMPARE(p.codec, QString("h264"));
    QCOMPARE(p.width, 320);
    QVERIFY2(p.duration >= 2.0, qPrintable(QString::number(p.duration)));
    // Plays: at least 2 s of frames decode.
    QVERIFY2(p.frames >= 60, qPrintable(QString::number(p.frames)));
}

BREVANT_TEST_MAIN(TestCli)
#include "tst_cli.moc"
