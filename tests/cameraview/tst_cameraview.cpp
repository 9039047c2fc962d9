// The camera view: frame hand-off, geometry, reactions to the device-state
// model, annotation with the bytes sent to the camera, capture and the image
// history. Offscreen; the camera is a scripted one on loopback.
#include "doccdlgs.h"
#include "fakecamera.h"
#include "testsupport.h"
#include "videoplaydialog.h"
#include "viewfixture.h"

#include <QApplication>
#include <QFile>
#include <QImageReader>
#include <QListWidget>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>

using namespace viewtest;
using testsupport::hex;

namespace {

const QRgb kBlue = qRgb(20, 60, 220);
const QRgb kGreen = qRgb(30, 200, 60);
const QRgb kRed = qRgb(255, 0, 0);

// The colour of the scroll area's content at a view point, as painted.
QRgb shownAt(TestView* view, const QPoint& p)
{
    return view->grab(QRect(p, QSize(1, 1))).toImage().pixel(0, 0);
}

void sendMouse(QWidget* w, QEvent::Type type, const QPoint& pos, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

// A dot of pen width 10 at draw-area point p (a click on the picture in
// ST_Image); returns the picture point it lands on.
QPoint dot(TestView* view, const QPoint& p)
{
    view->SetPenWidth(10);
    const QPoint at = view->drawArea().topLeft() + p;
    sendMouse(view, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    sendMouse(view, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
    return view->view2Logic(p);
}

// The pointer PDU (0x7FFA0338) the view sends for a stroke point.
QByteArray pointPdu(int action, int x, int y, int rotation)
{
    const quint32 type = 0x7FFA0338;
    return words({type, 32, action, 1, x, y, rotation, ~type});
}

// The event PDU (0x7FFA0327) of the control view, one point.
QByteArray eventPdu(int action, int x, int y)
{
    const quint32 type = 0x7FFA0327;
    return words({type, 28, action, 1, x, y, ~type});
}

// Horizontal extent of black (text) pixels in a band around the middle row.
int darkWidth(const QImage& image)
{
    int left = image.width(), right = -1;
    for (int y = image.height() / 2 - 20; y < image.height() / 2 + 20; ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 20) {
                left = qMin(left, x);
                right = qMax(right, x);
            }
    return right < left ? 0 : right - left + 1;
}

// The view shows `text` centred in its status font (32 points, bold): the ink
// is as wide as the text, give or take the side bearings of its end glyphs.
bool showsText(QWidget* view, const QString& text)
{
    QFont f = view->font();
    f.setPointSize(32);
    f.setBold(true);
    const int expected = QFontMetrics(f).horizontalAdvance(text);
    const int ink = darkWidth(view->grab().toImage());
    if (qAbs(ink - expected) <= 16)
        return true;
    qWarning("text \"%s\": ink %d px wide, the text %d px", qPrintable(text), ink, expected);
    return false;
}

bool hasColour(const QImage& image, QRgb colour, int tolerance = 8)
{
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            if (near(image.pixel(x, y), colour, tolerance))
                return true;
    return false;
}

// A camera on loopback, synchronised in `state` with the client of fx.
bool connectCamera(FakeCamera& camera, Fixture& fx, StateType state, const std::vector<Item>& items = {})
{
    if (!camera.ok())
        return false;
    fx.client->CameraOpenn(camera.address());
    if (!testsupport::waitFor([&] { return fx.client->IsConnectSource(); }))
        return false;
    // Without a broadcast key the snapshot request comes first; skip anything before it.
    const QByteArray request = hex("37 03 FA 7F 10 00 00 00 03 00 00 00 C8 FC 05 80");
    for (QByteArray f = camera.nextFrame(); f != request; f = camera.nextFrame())
        if (f.isEmpty())
            return false;
    camera.send(frame(snapshot(10, state, items)));
    if (camera.nextFrame().isEmpty()) // notification request
        return false;
    camera.send(frame(notifyAnswer(10)));
    if (!testsupport::waitFor([&] { return fx.model().didTimeStampSynced(); }))
        return false;
    camera.clear();
    return fx.model().CurrentStateType() == state;
}

} // namespace

class TestCameraView : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    // Frame hand-off
    void twoFramesBetweenTicks();
    void frameWhileStoppingIsDropped();
    void framesGoHome_data();
    void framesGoHome();
    void newFrameSizeRestartsSurface();

    // Geometry
    void geometry_data();
    void geometry();
    void view2Logic();
    void rotationInImageState();
    void videoRotation();

    // Device state
    void paintTimerByState_data();
    void paintTimerByState();
    void snapshotStartsPaintTimer();
    void videoPlayDialog();
    void otherStateChangesNothing();
    void imageChanged();
    void statusTexts();

    // Annotation and mouse
    void strokesAndBytes();
    void eraseRectangle();
    void controlViewForwardsPointer();
    void cursors_data();
    void cursors();
    void newPictureSizeEmptiesLayer();

    // Capture and history
    void captureFrameWithGeneratedName_data();
    void captureFrameWithGeneratedName();
    void captureImageState();
    void captureScreenGrab();
    void captureWriteFailures();
    void localGallery();
    void cameraHistory();
    void showLocalImage();
};

void TestCameraView::init()
{
    FrameBufferManager::getInstance();
}

void TestCameraView::cleanup()
{
    QVERIFY2(allFramesHome(), "a frame buffer was not returned to the pool");
    ClientDeviceStateManager::FreeInstance();
}

// ---------------------------------------------------------------------------

void TestCameraView::twoFramesBetweenTicks()
{
    Fixture fx;
    fx.startVideo();
    FrameBufferManager* pool = FrameBufferManager::getInstance();

    FrameBuffer* first = makeFrame(1280, 720, kBlue);
    FrameBuffer* second = makeFrame(1280, 720, kGreen);
    const quint64 firstId = first->bufferId, secondId = second->bufferId;
    const int free0 = pool->FreeCount();
    fx.view->OnShowVideo(first);
    QCOMPARE(pool->FreeCount(), free0);
    fx.view->OnShowVideo(second);
    QCOMPARE(pool->FreeCount(), free0 + 1); // the first went back at once

    fx.view->OnVideoPaintTimer();
    QCOMPARE(fx.view->painted, std::vector<quint64> {secondId});
    QVERIFY(firstId != secondId);
    QCOMPARE(fx.view->currentFrame(), second);
    QVERIFY(fx.surface()->isActive());
    QCOMPARE(fx.surface()->imageSize(), QSize(1280, 720));
    QVERIFY(near(shownAt(fx.view, QPoint(320, 320)), kGreen, 8));

    // A tick without a new frame paints nothing and keeps the frame for capture.
    const int paints = fx.view->paints;
    fx.view->OnVideoPaintTimer();
    QCOMPARE(int(fx.view->paints), paints);
    QCOMPARE(fx.view->currentFrame(), second);
    QCOMPARE(pool->FreeCount(), free0 + 1);
}

void TestCameraView::frameWhileStoppingIsDropped()
{
    Fixture fx;
    fx.startVideo();
    fx.showFrame(makeFrame(1280, 720, kBlue));
    QVERIFY(fx.surface()->isActive());

    QVERIFY(fx.view->StopVideoMode());
    QVERIFY(!fx.surface()->isActive());
    QVERIFY(allFramesHome());
    // The GUI side stays busy until the next tick: a frame now is dropped.
    FrameBuffer* late = makeFrame(1280, 720, kGreen);
    const quint64 lateId = late->bufferId;
    fx.view->OnShowVideo(late);
    QVERIFY(allFramesHome());
    fx.view->OnVideoPaintTimer();
    QVERIFY(std::find(fx.view->painted.begin(), fx.view->painted.end(), lateId) == fx.view->painted.end());
    QVERIFY(!fx.surface()->isActive());

    // The next frame starts video mode again.
    FrameBuffer* next = makeFrame(1280, 720, kGreen);
    const quint64 nextId = next->bufferId;
    fx.showFrame(next);
    QCOMPARE(fx.view->painted.back(), nextId);
    QVERIFY(fx.surface()->isActive());
}

void TestCameraView::framesGoHome_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("stop video mode") << "stop";
    QTest::newRow("switch state") << "switch";
    QTest::newRow("image state") << "image";
    QTest::newRow("device closed") << "close";
    QTest::newRow("view destroyed") << "destroy";
}

void TestCameraView::framesGoHome()
{
    QFETCH(QString, action);
    Fixture fx;
    fx.startVideo();
    fx.showFrame(makeFrame(640, 480, kBlue));
    fx.showFrame(makeFrame(640, 480, kGreen));
    fx.view->OnShowVideo(makeFrame(640, 480, kRed)); // still pending
    QVERIFY(!allFramesHome());

    if (action == "stop") {
        fx.view->StopVideoMode();
    } else if (action == "switch") {
        QVERIFY(feed(change(11, ST_Switch, {})));
    } else if (action == "image") {
        QVERIFY(feed(change(11, ST_Image, {})));
        QVERIFY(!fx.view->paintTimer()->isActive());
        fx.view->OnShowVideo(makeFrame(640, 480, kRed)); // replaces the pending one
        fx.model().resetAllState(true);
    } else if (action == "close") {
        // What the camera client does when it closes the device.
        fx.model().resetAllState(true);
        fx.view->ClearBackground();
        QVERIFY(!fx.view->paintTimer()->isActive());
    } else {
        fx.scroll.reset();
    }
    QVERIFY(allFramesHome());
}

void TestCameraView::newFrameSizeRestartsSurface()
{
    Fixture fx;
    fx.startVideo();
    fx.showFrame(makeFrame(1280, 720, kBlue));
    QCOMPARE(fx.surface()->imageSize(), QSize(1280, 720));
    fx.showFrame(makeFrame(640, 480, kGreen));
    QCOMPARE(fx.surface()->imageSize(), QSize(640, 480));
    QCOMPARE(fx.view->drawArea(), QRect(0, 80, 640, 480));
    QVERIFY(near(shownAt(fx.view, QPoint(600, 500)), kGreen, 8));
}

// ---------------------------------------------------------------------------

void TestCameraView::geometry_data()
{
    QTest::addColumn<bool>("adapt");
    QTest::addColumn<bool>("framed");
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<bool>("scrolls");
    QTest::newRow("adapt, wide picture") << true << false << QSize(1280, 720) << QRect(0, 140, 640, 360) << false;
    QTest::newRow("adapt, tall picture") << true << false << QSize(720, 1280) << QRect(140, 0, 360, 640) << false;
    QTest::newRow("adapt, small picture grows") << true << false << QSize(320, 240) << QRect(0, 80, 640, 480) << false;
    QTest::newRow("adapt in a framed scroll area") << true << true << QSize(1280, 720) << QRect() << false;
    QTest::newRow("own size") << false << false << QSize(1280, 720) << QRect(0, 0, 1280, 720) << true;
}

void TestCameraView::geometry()
{
    QFETCH(bool, adapt);
    QFETCH(bool, framed);
    QFETCH(QSize, picture);
    QFETCH(QRect, area);
    QFETCH(bool, scrolls);
    Fixture fx(QSize(640, 640), framed);
    fx.startVideo();
    fx.view->SetWIadapt2(adapt);
    fx.showFrame(makeFrame(picture.width(), picture.height(), kBlue));
    QCoreApplication::processEvents();

    if (area.isValid())
        QCOMPARE(fx.view->drawArea(), area);
    const QSize viewport = fx.scroll->viewport()->size();
    QVERIFY(QRect(QPoint(0, 0), fx.view->size()).contains(fx.view->drawArea()));
    QCOMPARE(fx.scroll->horizontalScrollBar()->maximum() > 0, scrolls);
    QCOMPARE(fx.scroll->verticalScrollBar()->maximum() > 0, scrolls);
    if (adapt) {
        QCOMPARE(fx.view->size(), viewport);
        QCOMPARE(fx.view->sizeHint(), viewport);
    } else {
        QVERIFY(fx.view->width() >= picture.width() && fx.view->height() >= picture.height());
    }
}

void TestCameraView::view2Logic()
{
    Fixture fx;
    // No picture yet: the draw area is empty and points pass unchanged.
    QCOMPARE(fx.view->view2Logic(QPoint(320, 180)), QPoint(320, 180));
    fx.startVideo();
    fx.showFrame(makeFrame(1280, 720, kBlue));
    QCOMPARE(fx.view->drawArea().size(), QSize(640, 360));
    QCOMPARE(fx.view->view2Logic(QPoint(320, 180)), QPoint(640, 360));
    QCOMPARE(fx.view->view2Logic(QPoint(1, 1)), QPoint(2, 2));
    QCOMPARE(fx.view->view2Logic(QPoint(639, 359)), QPoint(1278, 718));
}

void TestCameraView::rotationInImageState()
{
    Fixture fx;
    enterState(ST_Image, {{ST_Image, PT_ImageRotation, 90}});
    QImage original = makeImage(1280, 720, kBlue, kRed);
    fx.view->OnShowImage(original, false);
    const QImage& shown = fx.model()[ST_Image][PT_ImageData].data<QImage>();
    QCOMPARE(shown.size(), QSize(720, 1280));
    QCOMPARE(fx.surface()->imageSize(), QSize(720, 1280));
    QVERIFY(near(shown.pixel(710, 10), kRed)); // the top-left corner turned to the top right
    QVERIFY(near(shown.pixel(10, 10), kBlue));

    // A stroke on the rotated picture.
    const QPoint at = dot(fx.view, QPoint(90, 40));
    QVERIFY(fx.view->annotationLayer());
    QCOMPARE(fx.view->annotationLayer()->size(), QSize(720, 1280));
    QVERIFY(qAlpha(fx.view->annotationLayer()->toImage().pixel(at)) > 200);

    // 90 -> 180: the picture and the stroke turn by 90 degrees more.
    QVERIFY(feed(change(11, ST_Image, {{ST_Image, PT_ImageRotation, 180}})));
    const QImage& turned = fx.model()[ST_Image][PT_ImageData].data<QImage>();
    QCOMPARE(turned.size(), QSize(1280, 720));
    QVERIFY(near(turned.pixel(1270, 710), kRed));
    QVERIFY(near(turned.pixel(10, 10), kBlue));
    QCOMPARE(fx.surface()->imageSize(), QSize(1280, 720));
    const QImage layer = fx.view->annotationLayer()->toImage();
    QCOMPARE(layer.size(), QSize(1280, 720));
    const QPointF moved = QImage::trueMatrix(QTransform().rotate(90), 720, 1280).map(QPointF(at) + QPointF(0.5, 0.5));
    QVERIFY(qAlpha(layer.pixel(moved.toPoint())) > 200);
    QCOMPARE(qAlpha(layer.pixel(at)), 0);
}

void TestCameraView::videoRotation()
{
    Fixture fx;
    // The rotation of the snapshot applies once notification is confirmed.
    fx.startVideo(ST_Video, {{ST_Video, PT_ImageRotation, 90}});
    fx.showFrame(makeFrame(1280, 720, kBlue, kRed));
    QCOMPARE(fx.surface()->imageSize(), QSize(720, 1280));
    const QRect area = fx.view->drawArea();
    QCOMPARE(area, QRect(140, 0, 360, 640));
    QVERIFY(near(shownAt(fx.view, area.topRight() + QPoint(-5, 5)), kRed, 8)); // turned clockwise
    QVERIFY(near(shownAt(fx.view, area.topLeft() + QPoint(5, 5)), kBlue, 8));

    // Freezing keeps the turn; the frame is still shown turned.
    QVERIFY(feed(change(11, ST_Freeze, {})));
    fx.settle();
    fx.showFrame(makeFrame(1280, 720, kBlue, kRed));
    QCOMPARE(fx.surface()->imageSize(), QSize(720, 1280));

    // Back to live video and on to the control view: upright again.
    QVERIFY(feed(change(12, ST_Video, {})));
    QVERIFY(feed(change(13, ST_VideoControl, {})));
    fx.settle();
    fx.showFrame(makeFrame(1280, 720, kBlue, kRed));
    QCOMPARE(fx.surface()->imageSize(), QSize(1280, 720));

    // A rotation change in live video restarts the picture at the new turn.
    QVERIFY(feed(change(14, ST_Video, {{ST_Video, PT_ImageRotation, 180}})));
    fx.settle();
    fx.showFrame(makeFrame(1280, 720, kBlue, kRed));
    QCOMPARE(fx.surface()->imageSize(), QSize(1280, 720));
    QVERIFY(near(shownAt(fx.view, fx.view->drawArea().bottomRight() - QPoint(5, 5)), kRed, 8));
}

// ---------------------------------------------------------------------------

void TestCameraView::paintTimerByState_data()
{
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<bool>("runs");
    QTest::newRow("ST_Video") << QList<int> {ST_Video} << true;
    QTest::newRow("ST_Freeze") << QList<int> {ST_Freeze} << true;
    QTest::newRow("ST_Split") << QList<int> {ST_Split} << true;
    QTest::newRow("ST_TitleLock") << QList<int> {ST_TitleLock} << true;
    QTest::newRow("ST_PIP") << QList<int> {ST_PIP} << true;
    QTest::newRow("ST_VideoControl") << QList<int> {ST_VideoControl} << true;
    QTest::newRow("ST_Image") << QList<int> {ST_Image} << false;
    QTest::newRow("ST_Video, ST_Image") << QList<int> {ST_Video, ST_Image} << false;
    QTest::newRow("ST_Video, ST_Projection leaves it") << QList<int> {ST_Video, ST_Projection} << true;
    QTest::newRow("ST_Video, ST_Ready leaves it") << QList<int> {ST_Video, ST_Ready} << true;
    QTest::newRow("ST_Image, ST_Ready leaves it") << QList<int> {ST_Image, ST_Ready} << false;
    QTest::newRow("ST_Video, ST_Switch leaves it") << QList<int> {ST_Video, ST_Switch} << true;
    QTest::newRow("ST_Video, closed") << QList<int> {ST_Video, ST_NONE} << false;
}

void TestCameraView::paintTimerByState()
{
    QFETCH(QList<int>, states);
    QFETCH(bool, runs);
    Fixture fx;
    enterState(StateType(states.first()));
    quint32 stamp = 10;
    for (int i = 1; i < states.size(); ++i) {
        if (states[i] == ST_NONE)
            fx.model().resetAllState(true);
        else
            QVERIFY(feed(change(++stamp, StateType(states[i]), {})));
    }
    QCOMPARE(fx.view->paintTimer()->isActive(), runs);
    if (runs)
        QCOMPARE(fx.view->paintTimer()->interval(), 10);
}

void TestCameraView::snapshotStartsPaintTimer()
{
    Fixture fx;
    QVERIFY(feed(snapshot(10, ST_Video)));
    QVERIFY(fx.view->paintTimer()->isActive());
    fx.model().resetAllState(true);
    QVERIFY(!fx.view->paintTimer()->isActive());
    QVERIFY(feed(snapshot(10, ST_Image)));
    QVERIFY(!fx.view->paintTimer()->isActive());
}

void TestCameraView::videoPlayDialog()
{
    Fixture fx;
    auto* dialog = fx.view->findChild<VideoPlayDialog*>();
    QVERIFY(dialog);
    enterState(ST_Video);
    QVERIFY(!dialog->isVisible());
    QVERIFY(feed(change(11, ST_VideoPlay, {})));
    QVERIFY(dialog->isVisible());

    QVERIFY(feed(change(12, ST_VideoPlay, {{ST_VideoPlay, PT_FilmLength, 600000}})));
    QVERIFY(feed(change(13, ST_VideoPlay, {{ST_VideoPlay, PT_PlayProgress, 1500}, {ST_VideoPlay, PT_Volume, 35}})));
    QSlider* progress = nullptr;
    QSlider* volume = nullptr;
    for (QSlider* s : dialog->findChildren<QSlider*>()) {
        if (s->maximum() == 600000)
            progress = s;
        else if (s->maximum() == 100 && s->window() == dialog)
            volume = s;
    }
    QVERIFY(progress);
    QCOMPARE(progress->value(), 1500);
    QVERIFY(volume);
    QCOMPARE(volume->value(), 35);

    QVERIFY(feed(change(14, ST_Video, {})));
    QVERIFY(!dialog->isVisible());

    // The same film again: its length is not reported anew, the dialog still knows it.
    QVERIFY(feed(change(15, ST_VideoPlay, {})));
    QVERIFY(dialog->isVisible());
    QCOMPARE(progress->maximum(), 600000);
    QCOMPARE(progress->value(), 1500);
}

void TestCameraView::otherStateChangesNothing()
{
    Fixture fx;
    enterState(ST_Image);
    QImage image = makeImage(1280, 720, kBlue, kRed);
    fx.view->OnShowImage(image, false);
    const QImage before = fx.model()[ST_Image][PT_ImageData].data<QImage>();
    const int paints = fx.view->paints;

    // The video rotation changes while the camera shows its image: the view stays as it is.
    QVERIFY(feed(change(11, ST_Image, {}, {{ST_Video, PT_ImageRotation, 90}})));
    QVERIFY(fx.model()[ST_Video][PT_ImageRotation] == 90);
    QCOMPARE(fx.model()[ST_Image][PT_ImageData].data<QImage>(), before);
    QCOMPARE(fx.surface()->imageSize(), QSize(1280, 720));
    QCOMPARE(int(fx.view->paints), paints);
}

void TestCameraView::imageChanged()
{
    Fixture fx;
    enterState(ST_Image, {{ST_Image, PT_ImageRotation, 90}});
    QImage image = makeImage(1280, 720, kBlue, kRed);
    fx.view->OnShowImage(image, false);
    dot(fx.view, QPoint(180, 320));

    QVERIFY(feed(change(11, ST_Image, {{ST_Image, PT_ImageChanged, 1}})));
    QVERIFY(fx.model()[ST_Image][PT_ImageData] == 0);
    QVERIFY(fx.model()[ST_Image][PT_ImageRotation] == 0);
    const QImage layer = fx.view->annotationLayer()->toImage();
    for (int y = 0; y < layer.height(); y += 7)
        for (int x = 0; x < layer.width(); x += 7)
            QCOMPARE(qAlpha(layer.pixel(x, y)), 0);
    // Without an image the view asks to wait.
    QVERIFY(showsText(fx.view, QStringLiteral("Please wait...")));
}

void TestCameraView::statusTexts()
{
    Fixture fx(QSize(1000, 640));
    const QRgb cameraBlue = qRgb(0x2F, 0x7F, 0xE0); // the start picture's camera head

    // Closed: the start picture, and the message over it.
    QVERIFY(hasColour(fx.view->grab().toImage(), cameraBlue));
    QVERIFY(showsText(fx.view, QStringLiteral("Device is not connected!")));

    // Opening.
    fx.client->CameraOpenn(QStringLiteral("0.0.0.0:5000"));
    QCOMPARE(fx.client->GetStatus(), int(CameraClient::StatusOpening));
    QVERIFY(!hasColour(fx.view->grab().toImage(), cameraBlue));
    QVERIFY(showsText(fx.view, QStringLiteral("Connecting device...")));

    // A state, but no picture yet.
    enterState(ST_Video);
    QVERIFY(showsText(fx.view, QStringLiteral("Please wait...")));
    fx.client->CameraClose();
    QVERIFY(showsText(fx.view, QStringLiteral("Device is not connected!")));
}

// ---------------------------------------------------------------------------

void TestCameraView::strokesAndBytes()
{
    Fixture fx;
    FakeCamera camera("127.0.15.1");
    QVERIFY(connectCamera(camera, fx, ST_Image));
    QImage image = makeImage(1280, 720, kBlue);
    fx.view->OnShowImage(image, false);
    const QRect area = fx.view->drawArea();
    QCOMPARE(area, QRect(0, 140, 640, 360));
    fx.view->SetPenColor(Qt::red);
    fx.view->SetPenWidth(5);

    // A press in the middle: a dot in the middle of the picture, sent normalised.
    const QPoint o = area.topLeft();
    sendMouse(fx.view, QEvent::MouseButtonPress, o + QPoint(320, 180), Qt::LeftButton, Qt::LeftButton);
    QCOMPARE(camera.nextNonKeepAlive().toHex(' '), pointPdu(0, 32767, 32767, 0).toHex(' '));
    const QImage layer = fx.view->annotationLayer()->toImage();
    QCOMPARE(layer.size(), QSize(1280, 720));
    QVERIFY(near(layer.pixel(640, 360), kRed, 10));
    QCOMPARE(qAlpha(layer.pixel(600, 360)), 0);
    QVERIFY(near(shownAt(fx.view, o + QPoint(320, 180)), kRed, 60));

    // A drag: moves, then a release that repeats the last move's point.
    sendMouse(fx.view, QEvent::MouseMove, o + QPoint(330, 180), Qt::NoButton, Qt::LeftButton);
    sendMouse(fx.view, QEvent::MouseMove, o + QPoint(340, 190), Qt::NoButton, Qt::LeftButton);
    sendMouse(fx.view, QEvent::MouseButtonRelease, o + QPoint(345, 195), Qt::LeftButton, Qt::NoButton);
    const int n330 = 660 * 65535 / 1280, n340 = 680 * 65535 / 1280, n190 = 380 * 65535 / 720;
    QCOMPARE(camera.nextNonKeepAlive().toHex(' '), pointPdu(2, n330, 32767, 0).toHex(' '));
    QCOMPARE(camera.nextNonKeepAlive().toHex(' '), pointPdu(2, n340, n190, 0).toHex(' '));
    QCOMPARE(camera.nextNonKeepAlive().toHex(' '), pointPdu(1, n340, n190, 0).toHex(' '));
    const QImage drawn = fx.view->annotationLayer()->toImage();
    QVERIFY(near(drawn.pixel(670, 370), kRed, 10)); // on the line between the moves

    // After the release a move with the button held draws and sends nothing.
    sendMouse(fx.view, QEvent::MouseMove, o + QPoint(100, 100), Qt::NoButton, Qt::LeftButton);
    // Left of the picture nothing starts.
    sendMouse(fx.view, QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton, Qt::LeftButton);
    sendMouse(fx.view, QEvent::MouseButtonRelease, QPoint(10, 10), Qt::LeftButton, Qt::NoButton);
    QVERIFY(camera.nothingReceived(200));

    // A chosen image that is not local is asked of the camera.
    fx.view->SetDoiLocal(false);
    fx.view->ShowaImage(QStringLiteral("a.jpg"));
    QCOMPARE(
        camera.nextNonKeepAlive(), hex("35 03 FA 7F 19 00 00 00 01 00 00 00 05 00 00 00 61 2E 6A 70 67 CA FC 05 80"));
    fx.client->CameraClose();
}

void TestCameraView::eraseRectangle()
{
    Fixture fx;
    enterState(ST_Image);
    QImage image = makeImage(1280, 720, kBlue);
    fx.view->OnShowImage(image, false);
    const QPoint o = fx.view->drawArea().topLeft();
    // A red line across the picture.
    fx.view->SetPenWidth(10);
    sendMouse(fx.view, QEvent::MouseButtonPress, o + QPoint(20, 100), Qt::LeftButton, Qt::LeftButton);
    sendMouse(fx.view, QEvent::MouseMove, o + QPoint(600, 100), Qt::NoButton, Qt::LeftButton);
    sendMouse(fx.view, QEvent::MouseButtonRelease, o + QPoint(600, 100), Qt::LeftButton, Qt::NoButton);

    // A rectangle over its middle, dragged out beyond the end and back.
    fx.view->SetPenStatus(CameraView::PenEraseRect);
    sendMouse(fx.view, QEvent::MouseButtonPress, o + QPoint(200, 50), Qt::LeftButton, Qt::LeftButton);
    for (const QPoint& p : {QPoint(300, 120), QPoint(630, 300), QPoint(400, 150)}) {
        sendMouse(fx.view, QEvent::MouseMove, o + p, Qt::NoButton, Qt::LeftButton);
        fx.view->repaint();
        // The rectangle shows over the picture; the strokes stay as they are.
        const QImage layer = fx.view->annotationLayer()->toImage();
        QVERIFY(near(layer.pixel(800, 200), kRed, 10));
        QCOMPARE(qAlpha(layer.pixel(400, 100)), 0);
    }
    QVERIFY(near(shownAt(fx.view, o + QPoint(198, 75)), kRed, 60)); // the rectangle's left edge
    sendMouse(fx.view, QEvent::MouseButtonRelease, o + QPoint(400, 150), Qt::LeftButton, Qt::NoButton);
    fx.view->repaint();

    // Erased inside, kept outside, and nothing of the rectangle is left.
    const QImage layer = fx.view->annotationLayer()->toImage();
    for (int x = 400; x <= 800; x += 4)
        QCOMPARE(qAlpha(layer.pixel(x, 200)), 0);
    QVERIFY(near(layer.pixel(300, 200), kRed, 10));
    QVERIFY(near(layer.pixel(1100, 200), kRed, 10));
    for (int y = 0; y < layer.height(); y += 2)
        for (int x = 0; x < layer.width(); x += 2)
            if (qAlpha(layer.pixel(x, y)) != 0)
                QVERIFY2(qAbs(y - 200) <= 6, qPrintable(QString("a mark at %1,%2").arg(x).arg(y)));
    QVERIFY(near(shownAt(fx.view, o + QPoint(198, 75)), kBlue, 8));
}

void TestCameraView::controlViewForwardsPointer()
{
    Fixture fx;
    FakeCamera camera("127.0.15.2");
    QVERIFY(connectCamera(camera, fx, ST_VideoControl));
    fx.settle();

    // No picture, so no layer: nothing goes out.
    sendMouse(fx.view, QEvent::MouseMove, QPoint(100, 300), Qt::NoButton, Qt::NoButton);
    QVERIFY(camera.nothingReceived(200));

    fx.showFrame(makeFrame(1280, 720, kBlue));
    const QPoint o = fx.view->drawArea().topLeft();
    // Moves without a button are sent; press and release too, and nothing is drawn.
    sendMouse(fx.view, QEvent::MouseMove, o + QPoint(320, 180), Qt::NoButton, Qt::NoButton);
    QCOMPARE(camera.nextNonKeepAlive().toHex(' '), eventPdu(2, 32767, 32767).toHex(' '));
    sendMouse(fx.view, QEvent::MouseButtonPress, o + QPoint(0, 0), Qt::LeftButton, Qt::LeftButton);
    QCOMPARE(camera.nextNonKeepAlive().toHex(' '), eventPdu(0, 0, 0).toHex(' '));
    sendMouse(fx.view, QEvent::MouseButtonRelease, o + QPoint(160, 90), Qt::LeftButton, Qt::NoButton);
    QCOMPARE(camera.nextNonKeepAlive().toHex(' '), eventPdu(1, 320 * 65535 / 1280, 180 * 65535 / 720).toHex(' '));
    const QImage layer = fx.view->annotationLayer()->toImage();
    for (int y = 0; y < layer.height(); y += 5)
        for (int x = 0; x < layer.width(); x += 5)
            QCOMPARE(qAlpha(layer.pixel(x, y)), 0);
    QCOMPARE(fx.view->currentCursor(), CameraView::CursorDefault);
    fx.client->CameraClose();
}

void TestCameraView::cursors_data()
{
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("penStatus");
    QTest::addColumn<int>("state");
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QSize>("size");
    const QPoint inside(320, 320), margin(320, 60);
    const QColor blue(0, 128, 255);
    QTest::newRow("red 10 over the picture")
        << QColor(Qt::red) << 10 << 0 << int(ST_Image) << inside << 2 << QSize(48, 48);
    QTest::newRow("red 5") << QColor(Qt::red) << 5 << 0 << int(ST_Image) << inside << 1 << QSize(32, 32);
    QTest::newRow("red 15") << QColor(Qt::red) << 15 << 0 << int(ST_Image) << inside << 3 << QSize(64, 64);
    QTest::newRow("yellow 5") << QColor(Qt::yellow) << 5 << 0 << int(ST_Image) << inside << 4 << QSize(32, 32);
    QTest::newRow("blue 10") << blue << 10 << 0 << int(ST_Image) << inside << 8 << QSize(48, 48);
    QTest::newRow("red 10 over the margin") << QColor(Qt::red) << 10 << 0 << int(ST_Image) << margin << 0 << QSize();
    QTest::newRow("erasing a rectangle") << QColor(Qt::red) << 10 << 101 << int(ST_Image) << inside << 0 << QSize();
    QTest::newRow("red 10 in ST_Video") << QColor(Qt::red) << 10 << 0 << int(ST_Video) << inside << 0 << QSize();
}

void TestCameraView::cursors()
{
    QFETCH(QColor, colour);
    QFETCH(int, width);
    QFETCH(int, penStatus);
    QFETCH(int, state);
    QFETCH(QPoint, at);
    QFETCH(int, icon);
    QFETCH(QSize, size);
    Fixture fx;
    if (state == ST_Image) {
        enterState(ST_Image);
        QImage image = makeImage(1280, 720, kBlue);
        fx.view->OnShowImage(image, false);
    } else {
        fx.startVideo(StateType(state));
        fx.showFrame(makeFrame(1280, 720, kBlue));
    }
    fx.view->SetPenColor(colour);
    fx.view->SetPenWidth(width);
    fx.view->SetPenStatus(penStatus);
    sendMouse(fx.view, QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton);
    QCOMPARE(int(fx.view->currentCursor()), icon);
    if (icon == 0) {
        QVERIFY(!fx.view->testAttribute(Qt::WA_SetCursor));
    } else {
        QCOMPARE(fx.view->cursor().shape(), Qt::BitmapCursor);
        QCOMPARE(fx.view->cursor().pixmap().size(), size);
        const int step = size.width() / 16 - 2; // 0, 1, 2
        QCOMPARE(fx.view->cursor().hotSpot(), (QList<QPoint> {{2, 29}, {3, 45}, {4, 59}}).at(step));
    }
    // Moving back out restores the default cursor.
    sendMouse(fx.view, QEvent::MouseMove, QPoint(320, 5), Qt::NoButton, Qt::NoButton);
    QCOMPARE(int(fx.view->currentCursor()), 0);
    QVERIFY(!fx.view->testAttribute(Qt::WA_SetCursor));
}

void TestCameraView::newPictureSizeEmptiesLayer()
{
    Fixture fx;
    enterState(ST_Image);
    QImage image = makeImage(1280, 720, kBlue);
    fx.view->OnShowImage(image, false);
    QCOMPARE(dot(fx.view, QPoint(320, 180)), QPoint(640, 360));
    QVERIFY(qAlpha(fx.view->annotationLayer()->toImage().pixel(640, 360)) > 200);

    // The surface takes another size; the next paint starts a new, empty layer.
    QSize other(800, 600);
    fx.view->StopImageMode();
    QVERIFY(fx.view->StartImageMode(&other, QImage::Format_RGB32));
    fx.view->repaint();
    const QImage layer = fx.view->annotationLayer()->toImage();
    QCOMPARE(layer.size(), other);
    for (int y = 0; y < layer.height(); y += 4)
        for (int x = 0; x < layer.width(); x += 4)
            QCOMPARE(qAlpha(layer.pixel(x, y)), 0);
}

// ---------------------------------------------------------------------------

void TestCameraView::captureFrameWithGeneratedName_data()
{
    QTest::addColumn<int>("rotation");
    QTest::newRow("unrotated video") << 0;
    QTest::newRow("video turned by 90 degrees") << 90;
}

void TestCameraView::captureFrameWithGeneratedName()
{
    QFETCH(int, rotation);
    Fixture fx;
    QTemporaryDir dir;
    fx.view->fixedTime = QDateTime(QDate(2014, 3, 3), QTime(9, 5, 7, 123));
    fx.view->SetDoiLocal(true);

    // Strokes drawn on the camera's image stay on the layer when live video returns.
    enterState(ST_Image);
    QImage image = makeImage(1280, 720, kBlue);
    fx.view->OnShowImage(image, false);
    QCOMPARE(dot(fx.view, QPoint(320, 180)), QPoint(640, 360));
    QVERIFY(feed(change(11, ST_Video, {{ST_Video, PT_ImageRotation, rotation}})));
    fx.settle();
    fx.showFrame(makeFrame(1280, 720, kGreen, kBlue));
    QCOMPARE(fx.surface()->imageSize(), rotation ? QSize(720, 1280) : QSize(1280, 720));

    QVERIFY(fx.view->CaptureLocImage(dir.path(), false));
    const QString file = dir.filePath("20140303-09-05-07-123.jpg");
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList {"20140303-09-05-07-123.jpg"});
    QImageReader reader(file);
    QCOMPARE(reader.format(), QByteArray("jpeg"));
    const QImage saved = reader.read();
    QCOMPARE(saved.size(), QSize(1280, 720)); // as decoded, not turned
    QVERIFY(near(saved.pixel(20, 20), kBlue));
    QVERIFY(near(saved.pixel(1200, 700), kGreen));
    if (rotation == 0)
        QVERIFY(near(saved.pixel(640, 360), kRed, 60)); // the layer at the top-left corner, unscaled
    QVERIFY(fx.view->currentFrame());
}

void TestCameraView::captureImageState()
{
    Fixture fx;
    QTemporaryDir dir;
    enterState(ST_Image, {{ST_Image, PT_ImageRotation, 90}});
    QImage image = makeImage(1280, 720, kBlue, kGreen);
    fx.view->OnShowImage(image, false);
    const QPoint at = dot(fx.view, QPoint(100, 50));

    // A scan host's exact ".png" name: a PNG of the displayed, turned image with the strokes.
    const QString file = dir.filePath("scan.png");
    QVERIFY(fx.view->CaptureLocImage(file, true));
    QImageReader reader(file);
    QCOMPARE(reader.format(), QByteArray("png"));
    const QImage saved = reader.read();
    QCOMPARE(saved.size(), QSize(720, 1280));
    QCOMPARE(saved.pixel(710, 10), QColor(kGreen).rgb());
    QCOMPARE(saved.pixel(10, 10), QColor(kBlue).rgb());
    QVERIFY(near(saved.pixel(at), kRed, 10));
}

void TestCameraView::captureScreenGrab()
{
    Fixture fx;
    QTemporaryDir dir;
    const QString file = dir.filePath("grab.png");
    QVERIFY(fx.view->CaptureLocImage(file, true));
    const QImage saved(file);
    QCOMPARE(saved.size(), fx.view->size());
    QVERIFY(hasColour(saved, qRgb(0x2F, 0x7F, 0xE0))); // the start picture as shown
}

void TestCameraView::captureWriteFailures()
{
    Fixture fx;
    QTemporaryDir dir;
    testsupport::LogCapture log;
    fx.view->fixedTime = QDateTime(QDate(2014, 3, 3), QTime(9, 5, 7, 123));
    // A folder in the way of the JPEG: the picture goes into a PNG instead.
    QVERIFY(QDir(dir.path()).mkdir("20140303-09-05-07-123.jpg"));
    QVERIFY(fx.view->CaptureLocImage(dir.path(), false));
    const QString base = dir.filePath("20140303-09-05-07-123");
    QVERIFY(log.contains("CaptureLocImage, save jpg failed. fileName=" + base));
    QCOMPARE(QImageReader(base + ".png").format(), QByteArray("png"));

    // Nowhere to write: logged, and still reported as done.
    const QString missing = dir.filePath("no/such/folder/x.png");
    QVERIFY(fx.view->CaptureLocImage(missing, true));
    QVERIFY(log.contains("CaptureLocImage, save file failed. fileName=" + missing));
    QVERIFY(fx.view->CaptureLocImage(dir.filePath("no/such/folder"), false));
    QVERIFY(log.contains("CaptureLocImage, save png failed. fileName=" + dir.filePath("no/such/folder/")));
}

void TestCameraView::localGallery()
{
    Fixture fx;
    QTemporaryDir dir;
    const QDateTime t0 = QDateTime::currentDateTime().addSecs(-100);
    auto write = [&](const QString& name, const QImage& image, int age) {
        const QString path = dir.filePath(name);
        if (!image.isNull())
            QVERIFY(image.save(path));
        else
            QVERIFY(QFile(path).open(QIODevice::WriteOnly));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(t0.addSecs(-age), QFileDevice::FileModificationTime));
    };
    write("wide.jpg", makeImage(400, 100, kBlue), 30);
    write("tall.png", makeImage(100, 400, kGreen), 20);
    write("broken.tiff", QImage(), 10);
    write("notes.txt", QImage(), 5);
    QVERIFY(QDir(dir.path()).mkdir("folder.jpg"));

    fx.view->OpenHisLocImage(dir.path());
    auto* gallery = fx.view->findChild<CDlgImages*>();
    QVERIFY(gallery);
    QVERIFY(gallery->isVisible());
    QVERIFY(gallery->isModal());
    QStringList names;
    for (int i = 0; i < gallery->listWidget->count(); ++i) {
        QListWidgetItem* item = gallery->listWidget->item(i);
        names << item->text();
        QCOMPARE(item->data(Qt::UserRole).toString(), dir.filePath(item->text()));
        // Thumbnails are 128 x 128 whatever the picture's shape; the gallery shows them doubled.
        if (item->text() != "broken.tiff")
            QCOMPARE(item->icon().availableSizes(), QList<QSize> {QSize(256, 256)});
    }
    names.sort();
    QCOMPARE(names, (QStringList {"broken.tiff", "tall.png", "wide.jpg"}));

    // Opened again, the gallery starts empty and lists the folder afresh.
    QFile::remove(dir.filePath("tall.png"));
    fx.view->OpenHisLocImage(dir.path());
    QCOMPARE(gallery->listWidget->count(), 2);
    gallery->hide();
}

void TestCameraView::cameraHistory()
{
    Fixture fx;
    auto* gallery = fx.view->findChild<CDlgImages*>();
    const QImage thumb = makeImage(160, 120, kBlue);
    fx.view->UpdateHisimage(QStringLiteral("/sd/DCIM/image"), thumb, false);
    fx.view->UpdateHisimage(QStringLiteral("image"), thumb, false);
    QCOMPARE(gallery->listWidget->count(), 0);
    fx.view->UpdateHisimage(QStringLiteral("/sd/DCIM/a.jpg"), QImage(), true);
    QCOMPARE(gallery->listWidget->count(), 0);
    fx.view->UpdateHisimage(QStringLiteral("/sd/DCIM/a.jpg"), thumb, false);
    fx.view->UpdateHisimage(QStringLiteral("/sd/DCIM/image.jpg"), thumb, true);
    QCOMPARE(gallery->listWidget->count(), 2);
    QListWidgetItem* item = gallery->listWidget->findItems("a.jpg", Qt::MatchExactly).value(0);
    QVERIFY(item);
    QCOMPARE(item->data(Qt::UserRole).toString(), QStringLiteral("/sd/DCIM/a.jpg"));
    fx.view->ShowImageDlg();
    QVERIFY(gallery->isVisible());
    gallery->hide();
}

void TestCameraView::showLocalImage()
{
    Fixture fx;
    QTemporaryDir dir;
    const QString path = dir.filePath("local.png");
    QVERIFY(makeImage(320, 240, kGreen).save(path));
    fx.view->SetDoiLocal(true);
    QSignalSpy penColour(fx.view, &CameraView::onSendPenColor);

    // Live video: the chosen image is not shown.
    enterState(ST_Video);
    fx.view->ShowaImage(path);
    QCOMPARE(penColour.count(), 0);
    QVERIFY(fx.model()[ST_Image][PT_ImageData] == 0);
    QVERIFY(fx.model()[ST_Video][PT_ImageData] == 0);

    // Image state: shown, and the pen colour asked for before the image is stored.
    QVERIFY(feed(change(11, ST_Image, {})));
    bool storedBeforeSignal = true;
    connect(fx.view, &CameraView::onSendPenColor, this,
        [&] { storedBeforeSignal = fx.model()[ST_Image][PT_ImageData].isType<QImage>(); });
    fx.view->ShowaImage(path);
    QCOMPARE(penColour.count(), 1);
    QVERIFY(!storedBeforeSignal);
    QCOMPARE(fx.model()[ST_Image][PT_ImageData].data<QImage>().size(), QSize(320, 240));
    QCOMPARE(fx.surface()->imageSize(), QSize(320, 240));

    // A file that cannot be loaded changes nothing.
    fx.view->ShowaImage(dir.filePath("missing.png"));
    QCOMPARE(penColour.count(), 1);
    QCOMPARE(fx.model()[ST_Image][PT_ImageData].data<QImage>().size(), QSize(320, 240));
}

BREVANT_TEST_GUI_MAIN(TestCameraView)
#include "tst_cameraview.moc"
