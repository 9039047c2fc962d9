// brevant as a program: its usage and version, and a second start that
// brings the running window to the front instead of opening another.
#include "brevantsettings.h"
#include "guiharness.h"

#include <QApplication>
#include <QSettings>

namespace {

using Result = camtest::RunResult;

Result runBrevant(const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    return camtest::runProgram(camtest::program("brevant"), args, 20000, env);
}

QSettings store()
{
    return QSettings(BrevantSettings::Organisation, BrevantSettings::Application);
}

uint publishedPort()
{
    QSettings s = store();
    s.sync();
    return s.value("application/LocalPort").toUInt();
}

// A brevant that shares this test's settings, home and working folder, so
// that the programs find each other as one user's programs do.
class Window {
public:
    bool start(const gui::XServer& x, const QStringList& args)
    {
        QProcessEnvironment env = x.environment();
        env.insert("HOME", QDir::homePath());
        env.insert("XDG_CONFIG_HOME", qEnvironmentVariable("XDG_CONFIG_HOME"));
        env.insert("XDG_RUNTIME_DIR", QDir::home().filePath("run"));
        QDir::home().mkpath("run");
        QFile::setPermissions(
            QDir::home().filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(camtest::program("brevant"), args);
        return m_process.waitForStarted(5000);
    }
    ~Window() { camtest::endProcess(m_process); }
    qint64 pid() const { return m_process.processId(); }
    QByteArray output() { return m_output += m_process.readAll(); }

private:
    QProcess m_process;
    QByteArray m_output;
};

} // namespace

class TestApp : public QObject {
    Q_OBJECT
private slots:
    void help();
    void version();
    void usageErrors_data();
    void usageErrors();
    void secondStartRaisesTheFirst();
};

void TestApp::help()
{
    const Result r = runBrevant({"--help"});
    QCOMPARE(r.exitCode, 0);
    for (const char* option : {"--connect HOST:PORT", "--new-instance", "--scan FILE", "--help", "--version"})
        QVERIFY2(r.out.contains(option), option);
    QVERIFY(r.err.isEmpty());
}

void TestApp::version()
{
    const Result r = runBrevant({"--version"});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, QByteArray("brevant " BREVANT_TEST_VERSION "\n"));
}

void TestApp::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown option") << QStringList {"--bogus"} << "Unknown option";
    QTest::newRow("address without port") << QStringList {"--connect", "192.0.2.1"} << "HOST:PORT";
    QTest::newRow("port not above 1000") << QStringList {"--connect", "192.0.2.1:1000"} << "HOST:PORT";
    QTest::newRow("missing value") << QStringList {"--connect"} << "Missing value";
    QTest::newRow("empty scan file") << QStringList {"--scan", ""} << "--scan needs a file name";
    QTest::newRow("stray argument") << QStringList {"camera"} << "unexpected argument";
}

void TestApp::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    // No display needed: usage is checked before any window.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.insert("QT_QPA_PLATFORM", "xcb");
    const Result r = runBrevant(args, env);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(message.toUtf8()), r.err.constData());
}

void TestApp::secondStartRaisesTheFirst()
{
    const QString missing = gui::missingTools();
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    gui::XServer x;
    QVERIFY(x.start());
    gui::Desk desk(x);

    // A port left in the settings by a window that has gone does not stop a
    // plain start.
    store().setValue("application/LocalPort", 4999u);
    store().sync();
    Window other;
    QVERIFY(other.start(x, {}));
    const QString otherWin = desk.waitWindow(other.pid(), "^Brevant$");
    QVERIFY2(!otherWin.isEmpty(), other.output().constData());
    QVERIFY(testsupport::waitFor([] { return publishedPort() != 4999u; }, 10000));
    const uint otherPort = publishedPort();

    // --new-instance opens a window beside it; it publishes its own port.
    Window first;
    QVERIFY(first.start(x, {"--new-instance"}));
    const QString firstWin = desk.waitWindow(first.pid(), "^Brevant$");
    QVERIFY2(!firstWin.isEmpty(), first.output().constData());
    QVERIFY(testsupport::waitFor([&] { return publishedPort() != otherPort; }, 10000));

    // Top-most last, as xdotool lists them.
    const auto topWindow = [&] {
        const QList<QByteArray> ids
            = desk.xdotool({"search", "--onlyvisible", "--name", "^Brevant$"}).out.trimmed().split('\n');
        return QString::fromLatin1(ids.last());
    };
    desk.focus(otherWin);
    QCOMPARE(topWindow(), otherWin);

    // The second start raises the window that published its port, and ends.
    const gui::Run second = desk.run(camtest::program("brevant"), {});
    QCOMPARE(second.exitCode, 0);
    QVERIFY2(second.out.contains("brought it to the front"), second.out.constData());
    QVERIFY(testsupport::waitFor([&] { return first.output().contains("setActiveWindow"); }, 5000));
    QVERIFY(testsupport::waitFor([&] { return topWindow() == firstWin; }, 5000));
    QVERIFY(!other.output().contains("setActiveWindow"));
}

BREVANT_TEST_GUI_MAIN(TestApp)
#include "tst_app.moc"
