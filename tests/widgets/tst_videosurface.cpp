// VideoWidgetSurface and VideoWidget: formats, target rectangle, stopping,
// and where painted pixels land.
#include "testsupport.h"
#include "videowidget.h"
#include "videowidgetsurface.h"

#include <QPainter>
#include <QVideoSurfaceFormat>
#include <QWidget>

namespace {

// A widget whose size hint is set by the test, as the camera view's is.
class HintWidget : public QWidget {
public:
    QSize hint;
    QSize sizeHint() const override { return hint; }
};

// A surface painting into a widget of the given hint and size.
struct SurfaceFixture {
    HintWidget widget;
    VideoWidgetSurface surface {&widget};

    explicit SurfaceFixture(const QSize& hint, const QSize& size = QSize())
    {
        widget.hint = hint;
        widget.resize(size.isValid() ? size : hint);
    }
};

QVideoSurfaceFormat rgb32(
    const QSize& size, QVideoSurfaceFormat::Direction direction = QVideoSurfaceFormat::TopToBottom)
{
    QVideoSurfaceFormat format(size, QVideoFrame::Format_RGB32);
    format.setScanLineDirection(direction);
    return format;
}

// Left half red, right half blue, top quarter green: every edge tells
// which way the picture went.
QImage testPicture(const QSize& size)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(0, 0, size.width() / 2, size.height(), Qt::red);
    p.fillRect(size.width() / 2, 0, size.width() - size.width() / 2, size.height(), Qt::blue);
    p.fillRect(0, 0, size.width(), size.height() / 4, Qt::green);
    return image;
}

} // namespace

class TestVideoSurface : public QObject {
    Q_OBJECT
private slots:
    void supportedFormats();
    void targetRect_data();
    void targetRect();
    void startRefuses_data();
    void startRefuses();
    void presentOfOtherFormatStops_data();
    void presentOfOtherFormatStops();
    void stopEmptiesTargetRect();
    void paintedPixelsLandInTarget_data();
    void paintedPixelsLandInTarget();
    void paintReadsCallersBufferWithoutCopy();
    void widgetShowsImageCentred();
    void widgetRejectsNullImage();
};

void TestVideoSurface::supportedFormats()
{
    SurfaceFixture f(QSize(320, 240));
    const VideoWidgetSurface& surface = f.surface;
    const QList<QVideoFrame::PixelFormat> expected = {QVideoFrame::Format_RGB32, QVideoFrame::Format_ARGB32,
        QVideoFrame::Format_ARGB32_Premultiplied, QVideoFrame::Format_RGB565, QVideoFrame::Format_RGB555};
    QCOMPARE(surface.supportedPixelFormats(QAbstractVideoBuffer::NoHandle), expected);
    QVERIFY(surface.supportedPixelFormats(QAbstractVideoBuffer::GLTextureHandle).isEmpty());
}

void TestVideoSurface::targetRect_data()
{
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("hint");
    QTest::addColumn<QSize>("widgetSize");
    QTest::addColumn<QRect>("expected");
    QTest::newRow("1600x1200 fitted into 800x800")
        << QSize(1600, 1200) << QSize(800, 800) << QSize(800, 800) << QRect(0, 100, 800, 600);
    QTest::newRow("640x480 scaled up to 1280x1024")
        << QSize(640, 480) << QSize(1280, 1024) << QSize(1280, 1024) << QRect(0, 32, 1280, 960);
    // The hint bounds the picture; the widget's own rectangle only centres it.
    QTest::newRow("hint smaller than the widget")
        << QSize(1600, 1200) << QSize(800, 800) << QSize(1000, 900) << QRect(100, 150, 800, 600);
    QTest::newRow("tall picture in a wide hint")
        << QSize(480, 640) << QSize(800, 600) << QSize(800, 600) << QRect(175, 0, 450, 600);
}

void TestVideoSurface::targetRect()
{
    QFETCH(QSize, frame);
    QFETCH(QSize, hint);
    QFETCH(QSize, widgetSize);
    QFETCH(QRect, expected);
    SurfaceFixture f(hint, widgetSize);
    VideoWidgetSurface& surface = f.surface;
    QVERIFY(surface.start(rgb32(frame)));
    QCOMPARE(surface.videoRect(), expected);
    QCOMPARE(surface.imageSize(), frame);
}

void TestVideoSurface::startRefuses_data()
{
    QTest::addColumn<QVideoFrame::PixelFormat>("pixelFormat");
    QTest::addColumn<QSize>("size");
    QTest::newRow("YUV420P has no image format") << QVideoFrame::Format_YUV420P << QSize(640, 480);
    QTest::newRow("empty size") << QVideoFrame::Format_RGB32 << QSize(640, 0);
}

void TestVideoSurface::startRefuses()
{
    QFETCH(QVideoFrame::PixelFormat, pixelFormat);
    QFETCH(QSize, size);
    SurfaceFixture f(QSize(800, 600));
    VideoWidgetSurface& surface = f.surface;
    QVERIFY(!surface.start(QVideoSurfaceFormat(size, pixelFormat)));
    QVERIFY(!surface.isActive());
    QVERIFY(surface.videoRect().isEmpty());
    QVERIFY(!surface.imageSize().isValid());

    // A refused start leaves a running surface as it was.
    QVERIFY(surface.start(rgb32(QSize(800, 600))));
    QVERIFY(!surface.start(QVideoSurfaceFormat(size, pixelFormat)));
    QVERIFY(surface.isActive());
    QCOMPARE(surface.imageSize(), QSize(800, 600));
    QCOMPARE(surface.videoRect(), QRect(0, 0, 800, 600));
}

void TestVideoSurface::presentOfOtherFormatStops_data()
{
    QTest::addColumn<QImage>("picture");
    QTest::newRow("640x480 frame on 800x600") << testPicture(QSize(640, 480));
    QTest::newRow("ARGB32 frame on RGB32") << testPicture(QSize(800, 600)).convertToFormat(QImage::Format_ARGB32);
}

void TestVideoSurface::presentOfOtherFormatStops()
{
    QFETCH(QImage, picture);
    SurfaceFixture f(QSize(800, 600));
    VideoWidgetSurface& surface = f.surface;
    QVERIFY(surface.start(rgb32(QSize(800, 600))));
    QVERIFY(surface.present(QVideoFrame(testPicture(QSize(800, 600)))));

    testsupport::LogCapture log;
    QVERIFY(!surface.present(QVideoFrame(picture)));
    QVERIFY(!surface.isActive());
    QCOMPARE(surface.error(), QAbstractVideoSurface::IncorrectFormatError);
    QVERIFY(surface.videoRect().isEmpty());
    QVERIFY(log.contains("Surface::present, stop."));
}

void TestVideoSurface::stopEmptiesTargetRect()
{
    SurfaceFixture f(QSize(800, 800));
    VideoWidgetSurface& surface = f.surface;
    QVERIFY(surface.start(rgb32(QSize(1600, 1200))));
    QVERIFY(!surface.videoRect().isEmpty());
    surface.stop();
    QVERIFY(!surface.isActive());
    QVERIFY(surface.videoRect().isEmpty());
    // A resize after stopping keeps the stopped surface out of the picture.
    f.widget.resize(900, 900);
    surface.updateVideoRect();
    QVERIFY(surface.videoRect().isEmpty());
}

void TestVideoSurface::paintedPixelsLandInTarget_data()
{
    QTest::addColumn<QVideoSurfaceFormat::Direction>("direction");
    QTest::addColumn<bool>("viaFrame");
    QTest::newRow("frame, top to bottom") << QVideoSurfaceFormat::TopToBottom << true;
    QTest::newRow("frame, bottom to top") << QVideoSurfaceFormat::BottomToTop << true;
    QTest::newRow("image, top to bottom") << QVideoSurfaceFormat::TopToBottom << false;
    QTest::newRow("image, bottom to top") << QVideoSurfaceFormat::BottomToTop << false;
}

void TestVideoSurface::paintedPixelsLandInTarget()
{
    QFETCH(QVideoSurfaceFormat::Direction, direction);
    QFETCH(bool, viaFrame);
    SurfaceFixture f(QSize(200, 200));
    VideoWidgetSurface& surface = f.surface;
    QImage picture = testPicture(QSize(100, 50));
    QVERIFY(surface.start(rgb32(picture.size(), direction)));
    const QRect target(0, 50, 200, 100);
    QCOMPARE(surface.videoRect(), target);

    QImage canvas(f.widget.size(), QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    if (viaFrame) {
        QVERIFY(surface.present(QVideoFrame(picture)));
        surface.paint(&painter);
    } else {
        surface.paint(&painter, &picture);
    }
    painter.end();

    const bool flipped = direction == QVideoSurfaceFormat::BottomToTop;
    const int greenRow = flipped ? target.bottom() - 5 : target.top() + 5;
    const int middleRow = target.center().y();
    QCOMPARE(canvas.pixel(5, greenRow), QColor(Qt::green).rgb());
    QCOMPARE(canvas.pixel(5, middleRow), QColor(Qt::red).rgb());
    QCOMPARE(canvas.pixel(194, middleRow), QColor(Qt::blue).rgb());
    QCOMPARE(canvas.pixel(100, target.top() - 1), QColor(Qt::white).rgb());
    QCOMPARE(canvas.pixel(100, target.bottom() + 1), QColor(Qt::white).rgb());
    QCOMPARE(canvas.pixel(100, target.top()), canvas.pixel(100, target.top() + 1));
    QCOMPARE(canvas.pixel(100, target.bottom()), canvas.pixel(100, target.bottom() - 1));
}

void TestVideoSurface::paintReadsCallersBufferWithoutCopy()
{
    // A picture wrapped over a frame buffer, as the camera view paints it:
    // what the buffer holds at paint time is what reaches the screen.
    QVector<quint32> buffer(64 * 32, 0xFFFF0000u);
    QImage wrapped(reinterpret_cast<uchar*>(buffer.data()), 64, 32, 64 * 4, QImage::Format_RGB32);

    SurfaceFixture f(wrapped.size());
    VideoWidgetSurface& surface = f.surface;
    QVERIFY(surface.start(rgb32(wrapped.size())));
    QImage canvas(f.widget.size(), QImage::Format_RGB32);
    const auto paintedColour = [&] {
        canvas.fill(Qt::white);
        QPainter painter(&canvas);
        surface.paint(&painter, &wrapped);
        return canvas.pixel(10, 10);
    };

    // The widget keeps the shown picture as its frame and maps it on every paint.
    VideoWidget widget;
    widget.resize(wrapped.size());
    widget.OnShowImage(wrapped);
    const auto shownColour = [&] { return widget.grab().toImage().pixel(10, 10); };

    QCOMPARE(paintedColour(), 0xFFFF0000u);
    QCOMPARE(shownColour(), 0xFFFF0000u);
    buffer.fill(0xFF00FF00u);
    QCOMPARE(paintedColour(), 0xFF00FF00u);
    QCOMPARE(shownColour(), 0xFF00FF00u);
    QCOMPARE(wrapped.constBits(), reinterpret_cast<const uchar*>(buffer.constData()));
}

void TestVideoSurface::widgetShowsImageCentred()
{
    VideoWidget widget;
    QVERIFY(widget.testAttribute(Qt::WA_NoSystemBackground));
    QCOMPARE(widget.palette().color(QPalette::Window), QColor(Qt::white));
    QCOMPARE(widget.sizePolicy().horizontalPolicy(), QSizePolicy::MinimumExpanding);
    QCOMPARE(widget.sizePolicy().verticalPolicy(), QSizePolicy::MinimumExpanding);
    widget.resize(200, 200);

    // The widget's hint is the picture's size: the picture shows 1:1, centred.
    QImage picture = testPicture(QSize(100, 50));
    widget.OnShowImage(picture);
    VideoWidgetSurface* surface = widget.videoSurface();
    QVERIFY(surface->isActive());
    QCOMPARE(widget.sizeHint(), QSize(100, 50));
    QCOMPARE(surface->videoRect(), QRect(50, 75, 100, 50));

    const QImage shot = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(shot.pixel(55, 110), QColor(Qt::red).rgb());
    QCOMPARE(shot.pixel(145, 110), QColor(Qt::blue).rgb());
    QCOMPARE(shot.pixel(100, 77), QColor(Qt::green).rgb());
    QCOMPARE(shot.pixel(10, 10), QColor(Qt::white).rgb());
    QCOMPARE(shot.pixel(100, 190), QColor(Qt::white).rgb());

    // Another size restarts the surface with the new format.
    QImage larger = testPicture(QSize(160, 120));
    widget.OnShowImage(larger);
    QVERIFY(surface->isActive());
    QCOMPARE(surface->imageSize(), QSize(160, 120));
    QCOMPARE(surface->videoRect(), QRect(20, 40, 160, 120));
}

void TestVideoSurface::widgetRejectsNullImage()
{
    VideoWidget widget;
    widget.resize(100, 100);
    testsupport::LogCapture log;
    QImage none;
    widget.OnShowImage(none);
    QVERIFY(log.contains("VideoWidget::OnShowImage, invalid frame."));
    QVERIFY(!widget.videoSurface()->isActive());
    const QImage shot = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(shot.pixel(50, 50), QColor(Qt::white).rgb());
}

int runSurfaceTests(int argc, char** argv)
{
    TestVideoSurface t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_videosurface.moc"
