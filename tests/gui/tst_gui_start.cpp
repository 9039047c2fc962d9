// The window without a camera, leaving it, and brevant as its own scan host.
#include "guiharness.h"

#include <QSettings>

using gui::Brevant;

class TestGuiStart : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void startPicture();
    void exitQuestion();
    void scanWritesPicture();
    void scanClosedWithoutScan();

private:
    gui::XServer m_x;
    gui::Desk m_desk {m_x};
};

void TestGuiStart::initTestCase()
{
    QVERIFY(m_x.start());
}

void TestGuiStart::startPicture()
{
    Brevant app(m_x);
    QVERIFY(app.start({"--new-instance"}));
    const QString win = app.waitMainWindow(m_desk);
    QVERIFY2(!win.isEmpty(), app.output().constData());
    const QRect window = m_desk.geometry(win);
    QCOMPARE(window.size(), QSize(800, 600)); // the default size

    QString why;
    QRect view, picture;
    const bool shown = m_desk.waitScreen("start-picture", [&](const QImage& shot) {
        view = gui::viewArea(shot, window);
        picture = gui::startPictureRect(shot, window, &why);
        if (!picture.isEmpty())
            why = gui::checkStatusText(shot, view);
        return !picture.isEmpty() && why.isEmpty();
    });
    QVERIFY2(shown, qPrintable(why));
    // The view takes the window's right part below the menu bar: toolbars
    // on the left, the status bar below.
    QVERIFY2(std::abs(view.right() - window.right()) <= 1, qPrintable(QString::number(view.right())));
    QVERIFY(view.left() > window.left() + 30);
    QVERIFY(view.top() > window.top() + 10 && view.bottom() < window.bottom() - 10);
    // The start picture fills the view in one direction at least, centred.
    const QString where = QStringLiteral("picture %1,%2 %3x%4, view %5,%6 %7x%8")
                              .arg(picture.x())
                              .arg(picture.y())
                              .arg(picture.width())
                              .arg(picture.height())
                              .arg(view.x())
                              .arg(view.y())
                              .arg(view.width())
                              .arg(view.height());
    QVERIFY2(view.adjusted(-3, -3, 3, 3).contains(picture), qPrintable(where));
    QVERIFY2(std::abs(picture.width() - view.width()) <= 3 || std::abs(picture.height() - view.height()) <= 3,
        qPrintable(where));
    QVERIFY2((picture.center() - view.center()).manhattanLength() <= 4, qPrintable(where));
}

void TestGuiStart::exitQuestion()
{
    Brevant app(m_x);
    app.presetSettings({{"mainWindow/pos", QPoint(120, 80)}, {"mainWindow/size", QSize(1000, 700)}});
    QVERIFY(app.start({"--new-instance"}));
    const QString win = app.waitMainWindow(m_desk);
    QVERIFY2(!win.isEmpty(), app.output().constData());
    QCOMPARE(m_desk.geometry(win), QRect(120, 80, 1000, 700));
    // Where the user left it this time.
    m_desk.xdotool({"windowmove", win, "150", "60"});
    m_desk.xdotool({"windowsize", win, "1100", "720"});
    QTRY_COMPARE_WITH_TIMEOUT(m_desk.geometry(win), QRect(150, 60, 1100, 720), 5000);

    m_desk.focus(win);
    m_desk.keys({"ctrl+q"});
    QString box = m_desk.waitWindow(app.pid(), "^Exit Brevant$", 5000);
    QVERIFY2(!box.isEmpty(), "Ctrl+Q showed no exit question");
    m_desk.grab("exit-question");
    m_desk.focus(box);
    m_desk.keys({"alt+n"});
    QVERIFY(m_desk.waitWindowGone(app.pid(), "^Exit Brevant$", 5000));
    QTest::qWait(500);
    QVERIFY2(app.running(), "No ended the program");
    QVERIFY(!m_desk.windows(app.pid(), "^Brevant$").isEmpty());
    QVERIFY2(
        !QSettings(app.settingsFile(), QSettings::IniFormat).contains("mainWindow/state"), "No saved the settings");

    m_desk.focus(win);
    m_desk.keys({"ctrl+q"});
    box = m_desk.waitWindow(app.pid(), "^Exit Brevant$", 5000);
    QVERIFY(!box.isEmpty());
    m_desk.focus(box);
    m_desk.keys({"alt+y"});
    QVERIFY2(app.waitForExit(10000), "Yes did not end the program");
    QCOMPARE(app.exitCode(), 0);

    QSettings saved(app.settingsFile(), QSettings::IniFormat);
    QCOMPARE(saved.value("mainWindow/pos").toPoint(), QPoint(150, 60));
    QCOMPARE(saved.value("mainWindow/size").toSize(), QSize(1100, 720));
    QVERIFY(saved.contains("mainWindow/state"));
}

void TestGuiStart::scanWritesPicture()
{
    gui::Camera cam;
    QVERIFY(cam.start("127.0.17.1"));
    const QImage reference = cam.snapshot("reference");
    QCOMPARE(reference.size(), QSize(640, 480));
    Brevant app(m_x);
    const QString file = QDir(app.home()).filePath("scan/page.png");
    QDir().mkpath(QFileInfo(file).path());
    QVERIFY(app.start({"--new-instance", "--connect", cam.address(), "--scan", file}));
    const QString win = app.waitMainWindow(m_desk);
    QVERIFY2(!win.isEmpty(), app.output().constData());
    const QRect window = m_desk.geometry(win);

    // Scan sits in the File toolbar, the first one on the left.
    const QImage icon(
        QDir(qEnvironmentVariable("BREVANT_SOURCE_DIR")).filePath("OrvexCommon/icons/tools/app_scan.png"));
    QVERIFY(!icon.isNull());
    QPoint scan(-1, -1);
    QVERIFY2(m_desk.waitScreen("scan-live",
                 [&](const QImage& shot) {
                     scan = gui::findIcon(shot, icon, QRect(window.topLeft(), QSize(160, 200)));
                     return scan.x() >= 0 && gui::findPicture(shot, window, reference).valid();
                 }),
        "no Scan button or no live picture");
    m_desk.click(scan);
    QVERIFY2(app.waitForExit(10000), "Scan did not end the program");
    QCOMPARE(app.exitCode(), 0);
    QVERIFY2(app.output().contains(file.toUtf8()), app.output().constData());

    const QImage written(file);
    QVERIFY2(!written.isNull(), "no picture in the scan file");
    QCOMPARE(written.size(), QSize(640, 480));
    const double d = gui::difference(written, reference);
    QVERIFY2(d < 16, qPrintable(QStringLiteral("the scan differs from the camera's picture by %1").arg(d)));
}

void TestGuiStart::scanClosedWithoutScan()
{
    Brevant app(m_x);
    const QString file = QDir(app.home()).filePath("never.png");
    QVERIFY(app.start({"--new-instance", "--scan", file}));
    const QString win = app.waitMainWindow(m_desk);
    QVERIFY2(!win.isEmpty(), app.output().constData());
    m_desk.focus(win);
    m_desk.keys({"ctrl+q"}); // a scan host's window closes without a question
    QVERIFY2(app.waitForExit(10000), "Ctrl+Q did not close the scan host's window");
    QCOMPARE(app.exitCode(), 1);
    QVERIFY(!QFileInfo::exists(file));
}

BREVANT_GUI_TEST_MAIN(TestGuiStart)
#include "tst_gui_start.moc"
