// brevant --connect against brevant-cam: the live page in the window, and the
// camera controls of the Control menu as the camera and the screen show them.
#include "guiharness.h"

#include <QTransform>

using gui::Brevant;

class TestGuiLive : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void adaptsToWindow_data();
    void adaptsToWindow();
    void ownSize();
    void zoomFromMenu();
    void mirrorAndRotate();
    void cleanup();

private:
    gui::Picture waitPicture(const QString& label, const std::function<QString(const gui::Picture&)>& check);
    QImage onScreen(const QString& label);
    void menu(const QStringList& keys);

    gui::XServer m_x;
    gui::Desk m_desk {m_x};
    gui::Camera m_cam;
    std::unique_ptr<Brevant> m_app;
    QString m_win;
};

void TestGuiLive::initTestCase()
{
    QVERIFY(m_x.start());
    QVERIFY(m_cam.start("127.0.17.2"));
    m_app.reset(new Brevant(m_x));
    m_win = m_app->startWindow(m_desk, QSize(1200, 700), {"--connect", m_cam.address()});
    QVERIFY2(!m_win.isEmpty(), m_app->output().constData());
    m_desk.moveAway();
}

void TestGuiLive::cleanup()
{
    gui::keepLogs(&m_cam, m_app.get());
}

// Waits until the camera's present output shows in the view and check
// (empty: fine) holds for it.
gui::Picture TestGuiLive::waitPicture(const QString& label, const std::function<QString(const gui::Picture&)>& check)
{
    const QImage reference = m_cam.snapshot(label);
    const QRect window = m_desk.geometry(m_win);
    gui::Picture found;
    const bool ok = m_desk.waitScreen(label, [&](const QImage& shot) {
        found = gui::findPicture(shot, window, reference);
        if (found.valid())
            found.why = check(found);
        return found.valid();
    });
    if (!ok && found.why.isEmpty())
        found.why = "timed out";
    return found;
}

// The picture on screen as it stands, cut out of a screenshot.
QImage TestGuiLive::onScreen(const QString& label)
{
    const QImage shot = m_desk.grab(label);
    const QRect window = m_desk.geometry(m_win);
    const QRect box = gui::pictureBox(shot, gui::viewArea(shot, window));
    return box.width() > 16 ? shot.copy(box) : QImage();
}

void TestGuiLive::menu(const QStringList& keys)
{
    m_desk.focus(m_win);
    m_desk.keys(keys);
    m_desk.moveAway();
}

void TestGuiLive::adaptsToWindow_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("wide window: fills the height") << QSize(1200, 700);
    QTest::newRow("tall window: fills the width") << QSize(700, 900);
}

void TestGuiLive::adaptsToWindow()
{
    QFETCH(QSize, size);
    m_desk.xdotool({"windowsize", m_win, QString::number(size.width()), QString::number(size.height())});
    QTRY_COMPARE_WITH_TIMEOUT(m_desk.geometry(m_win).size(), size, 5000);
    const gui::Picture p = waitPicture(QStringLiteral("adapt-%1x%2").arg(size.width()).arg(size.height()),
        [](const gui::Picture& p) { return gui::checkAdapted(p, QSize(640, 480)); });
    QVERIFY2(p.valid(), qPrintable(p.why));
    // The view keeps the aspect ratio: the window's shape decides which way it fills.
    const bool wide = p.view.width() * 480 > p.view.height() * 640;
    QCOMPARE(std::abs(p.box.height() - p.view.height()) <= 2, wide);
}

void TestGuiLive::ownSize()
{
    m_desk.xdotool({"windowsize", m_win, "1200", "700"});
    QTRY_COMPARE_WITH_TIMEOUT(m_desk.geometry(m_win).size(), QSize(1200, 700), 5000);
    menu({"alt+v", "a"}); // Visualizer, Viewing Area Adjustment: the picture's own size
    gui::Picture p = waitPicture("own-size", [](const gui::Picture& p) {
        if (std::abs(p.box.width() - 640) > 1 || std::abs(p.box.height() - 480) > 1)
            return QStringLiteral("picture %1x%2, not its own 640x480").arg(p.box.width()).arg(p.box.height());
        if ((p.box.center() - p.view.center()).manhattanLength() > 4)
            return QStringLiteral("picture not centred in the view");
        return QString();
    });
    QVERIFY2(p.valid(), qPrintable(p.why));

    menu({"alt+v", "a"}); // and back to the window's size
    p = waitPicture("adapt-again", [](const gui::Picture& p) { return gui::checkAdapted(p, QSize(640, 480)); });
    QVERIFY2(p.valid(), qPrintable(p.why));
}

void TestGuiLive::zoomFromMenu()
{
    const int before = gui::camEvents(m_cam.log(), "^control code=(4|6|8) ").size();
    menu({"alt+c", "i"}); // Control, Zoom In
    QList<gui::CamEvent> codes;
    QVERIFY2(testsupport::waitFor(
                 [&] {
                     codes = gui::camEvents(m_cam.log(), "^control code=(4|6|8) ").mid(before);
                     return codes.size() >= 3;
                 },
                 6000),
        qPrintable(QStringLiteral("the camera heard %1 of zoom, stop and focus").arg(codes.size())));
    QTest::qWait(1500); // nothing more follows
    codes = gui::camEvents(m_cam.log(), "^control code=(4|6|8) ").mid(before);
    QCOMPARE(codes.size(), 3);
    QVERIFY2(codes[0].text.startsWith("control code=4 ") && codes[1].text.startsWith("control code=6 ")
            && codes[2].text.startsWith("control code=8 "),
        qPrintable(codes[0].text + " | " + codes[1].text + " | " + codes[2].text));
    // A click of the menu is a press of 500 ms; the focus follows a second
    // after the stop (generous bounds: these are orders, not measurements).
    const qint64 stop = codes[1].ms - codes[0].ms, focus = codes[2].ms - codes[1].ms;
    QVERIFY2(stop >= 250 && stop <= 750, qPrintable(QStringLiteral("stop %1 ms after the zoom").arg(stop)));
    QVERIFY2(focus >= 750 && focus <= 1250, qPrintable(QStringLiteral("focus %1 ms after the stop").arg(focus)));
}

void TestGuiLive::mirrorAndRotate()
{
    QTest::qWait(600); // let the zoom settle on screen
    const QImage before = onScreen("before-mirror");
    QVERIFY(!before.isNull());
    menu({"alt+c", "m"}); // Control, Mirror
    QImage now;
    double toMirrored = 255, toBefore = 0;
    QVERIFY2(testsupport::waitFor(
                 [&] {
                     now = onScreen("mirror");
                     if (now.isNull())
                         return false;
                     toMirrored = gui::difference(now, before.mirrored(true, false));
                     toBefore = gui::difference(now, before);
                     return toMirrored < 12 && toBefore > 2 * toMirrored;
                 },
                 8000),
        qPrintable(QStringLiteral("after Mirror the picture differs by %1 from the mirrored one, by %2 from before")
                       .arg(toMirrored)
                       .arg(toBefore)));

    // Rotate (two entries share the letter t: Bright- comes first): the
    // picture turns a quarter to the right and still fits the window.
    const QImage turned = now.transformed(QTransform().rotate(90));
    menu({"alt+c", "t", "t", "Return"});
    const QRect window = m_desk.geometry(m_win);
    gui::Picture p;
    const bool rotated = m_desk.waitScreen("rotate", [&](const QImage& shot) {
        p = gui::findPicture(shot, window, turned);
        if (p.valid())
            p.why = gui::checkAdapted(p, turned.size());
        return p.valid();
    });
    QVERIFY2(rotated, qPrintable("after Rotate: " + p.why));
}

BREVANT_GUI_TEST_MAIN(TestGuiLive)
#include "tst_gui_live.moc"
