// The window without a camera, leaving it, and brevant as its own scan host.
#include "guiharness.h"

#include <QSettings>

using gui::Brevant;

namespace {

// The status text over the start picture: black letters with a white halo,
// centred in the view.
QString checkStatusText(const QImage& shot, const QRect& view)
{
    const QRect band(view.left() + view.width() / 20, view.center().y() - view.height() / 8, view.width() * 9 / 10,
                     view.height() / 4);
    const QRect text = gui::boxOf(shot, band, [](QRgb p) { return std::max({qRed(p), qGreen(p), qBlue(p)}) < 40; }, 2);
    if (text.isEmpty())
        return "no dark text in the middle of the view";
    if (std::abs(text.center().x() - view.center().x()) > 12 || std::abs(text.center().y() - view.center().y()) > 12)
        return QStringLiteral("text centred at %1,%2, the view at %3,%4")
            .arg(text.center().x()).arg(text.center().y()).arg(view.center().x()).arg(view.center().y());
    if (text.width() < view.width() / 4 || text.height() < 14 || text.height() > 80)
        return QStringLiteral("text box %1x%2 is not one line of large letters").arg(text.width()).arg(text.height());
    // The halo: pure white beside the letters, in the middle of the line,
    // where the picture itself is light blue.
    const QRect middle(text.left() + text.width() / 4, text.top() - 2, text.width() / 2, text.height() + 4);
    const QImage picture = gui::startPicture().scaled(view.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const auto white = gui::near(qRgb(255, 255, 255), 3);
    const int halo = gui::countOf(shot, middle, white);
    const int plain = gui::countOf(picture, middle.translated(-view.topLeft()), white);
    const int dark = gui::countOf(shot, middle, [](QRgb p) { return std::max({qRed(p), qGreen(p), qBlue(p)}) < 40; });
    if (halo < plain + dark / 10)
        return QStringLiteral("no white halo around the text (%1 white pixels, %2 in the picture, %3 dark)")
            .arg(halo).arg(plain).arg(dark);
    return QString();
}

} // namespace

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
    gui::Desk m_desk{m_x};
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
            why = checkStatusText(shot, view);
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
                              .arg(picture.x()).arg(picture.y()).arg(picture.width()).arg(picture.height())
                              .arg(view.x()).arg(view.y()).arg(view.width()).arg(view.height());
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
    QVERIFY2(!QSettings(app.settingsFile(), QSettings::IniFormat).contains("mainWindow/state"),
             "No saved the settings");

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
    const QImage icon(QDir(qEnvironmentVariable("BREVANT_SOURCE_DIR")).filePath("OrvexCommon/icons/tools/app_scan.png"));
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
