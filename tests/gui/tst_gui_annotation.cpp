// Annotation and the camera's stored images, through the window: the camera
// shows an image, a drag of the mouse draws on screen and on the camera's
// own output; Save stores a picture on the camera and Recall lists them.
#include "guiharness.h"

using gui::Brevant;

namespace {

const QRgb kGreen = qRgb(40, 200, 60);
const QRgb kViolet = qRgb(150, 50, 200);

// Pixels red now that were not red before (same size), as a box.
QRect newRed(const QImage& before, const QImage& after)
{
    if (before.size() != after.size())
        return QRect();
    QImage mask(after.size(), QImage::Format_RGB32);
    mask.fill(Qt::black);
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x)
            if (gui::isRed(after.pixel(x, y)) && !gui::isRed(before.pixel(x, y)))
                mask.setPixel(x, y, qRgb(255, 255, 255));
    return gui::boxOf(mask, mask.rect(), gui::near(qRgb(255, 255, 255), 0), 2);
}

QString text(const QRect& r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

} // namespace

class TestGuiAnnotation : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void strokeOnScreenAndCamera();
    void saveAndRecall();
    void cleanup();

private:
    void menu(const QStringList& keys);
    gui::Picture waitImage(const QString& label, const QImage& reference);

    gui::XServer m_x;
    gui::Desk m_desk {m_x};
    QTemporaryDir m_images;
    gui::Camera m_cam;
    std::unique_ptr<Brevant> m_app;
    QString m_win;
};

void TestGuiAnnotation::initTestCase()
{
    QVERIFY(m_x.start());
    // Two stored pictures of plain colours, easy to tell apart as thumbnails.
    for (const auto& [name, colour] : {std::make_pair("green.jpg", kGreen), std::make_pair("violet.jpg", kViolet)}) {
        QImage image(640, 480, QImage::Format_RGB32);
        image.fill(colour);
        QVERIFY(image.save(QDir(m_images.path()).filePath(name), "JPG"));
    }
    QVERIFY(m_cam.start("127.0.17.3", {"--images", m_images.path()}));
    m_app.reset(new Brevant(m_x));
    m_win = m_app->startWindow(m_desk, QSize(1200, 700), {"--connect", m_cam.address()});
    QVERIFY2(!m_win.isEmpty(), m_app->output().constData());
    m_desk.moveAway();
}

void TestGuiAnnotation::cleanup()
{
    gui::keepLogs(&m_cam, m_app.get());
}

void TestGuiAnnotation::menu(const QStringList& keys)
{
    m_desk.focus(m_win);
    m_desk.keys(keys);
    m_desk.moveAway();
}

gui::Picture TestGuiAnnotation::waitImage(const QString& label, const QImage& reference)
{
    const QRect window = m_desk.geometry(m_win);
    gui::Picture p;
    if (!m_desk.waitScreen(label,
            [&](const QImage& shot) {
                p = gui::findPicture(shot, window, reference);
                if (p.valid())
                    p.why = gui::checkAdapted(p, reference.size());
                return p.valid();
            })
        && p.why.isEmpty())
        p.why = "timed out";
    return p;
}

void TestGuiAnnotation::strokeOnScreenAndCamera()
{
    const gui::Picture live = waitImage("live", m_cam.snapshot("live"));
    QVERIFY2(live.valid(), qPrintable(live.why));

    menu({"alt+v", "c"}); // Visualizer, Camera/Annotation
    QVERIFY2(testsupport::waitFor([&] { return !gui::camEvents(m_cam.log(), "^control code=2051 ").isEmpty(); }, 5000),
        "Camera/Annotation sent no 2051");
    QVERIFY2(m_cam.log().contains("-> ST_Image"), "the camera did not switch to ST_Image");
    // The camera's image fills the window as the live picture did.
    QTest::qWait(500);
    const QImage shown = m_cam.snapshot("image");
    gui::Picture p = waitImage("image", shown);
    QVERIFY2(p.valid(), qPrintable(p.why));
    const QImage screenBefore = m_desk.grab("before-stroke").copy(p.box);

    // A stroke from a third to two thirds across, a little downwards.
    const QRect b = p.box;
    QList<QPoint> path;
    for (int i = 0; i <= 12; ++i)
        path << QPoint(b.left() + b.width() * (4 + i * 4 / 12.0) / 12, b.top() + b.height() * (5 + i * 2 / 12.0) / 12);
    m_desk.drag(path);
    m_desk.moveAway();
    const QRect expect = QRect(path.first(), path.last()).normalized().translated(-b.topLeft());

    // On screen: a red line along the drag.
    QRect red;
    QVERIFY2(m_desk.waitScreen("stroke",
                 [&](const QImage& shot) {
                     red = newRed(screenBefore, shot.copy(b));
                     return red.width() > expect.width() / 2;
                 }),
        qPrintable("no red stroke on screen, new red at " + text(red)));
    const int slack = 12; // pen width, rounding of the two scales
    QVERIFY2(std::abs(red.left() - expect.left()) <= slack && std::abs(red.right() - expect.right()) <= slack
            && std::abs(red.top() - expect.top()) <= slack && std::abs(red.bottom() - expect.bottom()) <= slack,
        qPrintable("stroke on screen at " + text(red) + ", the drag covered " + text(expect)));

    // The camera heard a press, moves and a release ...
    QVERIFY(testsupport::waitFor([&] { return !gui::camEvents(m_cam.log(), "^point action=1 ").isEmpty(); }, 3000));
    QCOMPARE(gui::camEvents(m_cam.log(), "^point action=0 ").size(), 1);
    QVERIFY(gui::camEvents(m_cam.log(), "^point action=2 ").size() >= 6);
    // ... and a second client sees the same stroke at the same place.
    QRect camRed;
    const double sx = 640.0 / b.width(), sy = 480.0 / b.height();
    const QRect want(qRound(expect.left() * sx), qRound(expect.top() * sy), qRound(expect.width() * sx),
        qRound(expect.height() * sy));
    QVERIFY2(testsupport::waitFor(
                 [&] {
                     camRed = newRed(shown, m_cam.snapshot("stroke"));
                     return camRed.width() > want.width() / 2;
                 },
                 8000),
        qPrintable("no red stroke in the camera's output, new red at " + text(camRed)));
    const int camSlack = qRound(slack * sx);
    QVERIFY2(std::abs(camRed.left() - want.left()) <= camSlack && std::abs(camRed.right() - want.right()) <= camSlack
            && std::abs(camRed.top() - want.top()) <= camSlack && std::abs(camRed.bottom() - want.bottom()) <= camSlack,
        qPrintable("stroke in the camera's output at " + text(camRed) + ", on screen it maps to " + text(want)));
}

void TestGuiAnnotation::saveAndRecall()
{
    const int captures = gui::camEvents(m_cam.log(), "^control code=2053 ").size();
    menu({"ctrl+s"}); // Save: the camera stores its picture
    QVERIFY2(testsupport::waitFor(
                 [&] { return gui::camEvents(m_cam.log(), "^control code=2053 ").size() > captures; }, 5000),
        "Save sent no 2053");

    menu({"ctrl+o"}); // Recall: the camera's stored images in the gallery
    const QString gallery = m_desk.waitWindow(m_app->pid(), "^Repository$", 8000);
    QVERIFY2(!gallery.isEmpty(), "Recall showed no gallery");
    QVERIFY(!gui::camEvents(m_cam.log(), "^control code=2054 ").isEmpty());
    const QRect area = m_desk.geometry(gallery);
    QPoint green;
    QVERIFY2(m_desk.waitScreen("gallery",
                 [&](const QImage& shot) {
                     // The two plain pictures and the capture, each a thumbnail.
                     const QRect g = gui::largestPatch(shot, area, gui::near(kGreen, 40));
                     const QRect v = gui::largestPatch(shot, area, gui::near(kViolet, 40));
                     int items = 0;
                     QImage rest = shot.copy(area);
                     for (const QRect& r : {g, v})
                         for (int y = r.top(); y <= r.bottom(); ++y)
                             for (int x = r.left(); x <= r.right(); ++x)
                                 rest.setPixel(x - area.left(), y - area.top(), qRgb(255, 255, 255));
                     // Anything large that is neither: the stored capture.
                     const QRect other = gui::largestPatch(rest, rest.rect().adjusted(8, 8, -8, -60), [](QRgb p) {
                         return std::min({qRed(p), qGreen(p), qBlue(p)}) < 230;
                     });
                     items = (g.width() > 60) + (v.width() > 60) + (other.width() > 60 && other.height() > 40);
                     green = g.center();
                     return items == 3;
                 }),
        "the gallery does not show the two stored pictures and the capture");

    m_desk.click(green, 2);
    QVERIFY2(m_desk.waitWindowGone(m_app->pid(), "^Repository$", 5000), "double click left the gallery open");
    QVERIFY2(testsupport::waitFor([&] { return m_cam.log().contains("name='green.jpg'"); }, 5000),
        "the camera was not asked for green.jpg");
    const QRect window = m_desk.geometry(m_win);
    QVERIFY2(m_desk.waitScreen("green-shown",
                 [&](const QImage& shot) {
                     const QRect box = gui::pictureBox(shot, gui::viewArea(shot, window));
                     return box.width() > 200
                         && gui::countOf(shot, box, gui::near(kGreen, 40)) > box.width() * box.height() * 9 / 10;
                 }),
        "the chosen picture does not fill the view");
}

BREVANT_GUI_TEST_MAIN(TestGuiAnnotation)
#include "tst_gui_annotation.moc"
