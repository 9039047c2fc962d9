#include "videowidget.h"

#include "videowidgetsurface.h"

#include <QAbstractVideoBuffer>
#include <QDebug>
#include <QPaintEvent>
#include <QPainter>
#include <QVideoSurfaceFormat>

namespace {

// A frame over a shared QImage. Reading maps the image's own bytes; Qt's
// image buffer would detach and copy the picture on every read-only map
// while the caller still holds it.
class SharedImageBuffer : public QAbstractVideoBuffer {
public:
    explicit SharedImageBuffer(const QImage& image)
        : QAbstractVideoBuffer(NoHandle)
        , m_image(image)
    {
    }
    MapMode mapMode() const override { return m_mode; }
    uchar* map(MapMode mode, int* numBytes, int* bytesPerLine) override
    {
        if (m_mode != NotMapped || mode == NotMapped || m_image.isNull())
            return nullptr;
        m_mode = mode;
        if (numBytes)
            *numBytes = int(m_image.sizeInBytes());
        if (bytesPerLine)
            *bytesPerLine = m_image.bytesPerLine();
        // Only a writer gets a private copy.
        return mode == ReadOnly ? const_cast<uchar*>(m_image.constBits()) : m_image.bits();
    }
    void unmap() override { m_mode = NotMapped; }

private:
    QImage m_image;
    MapMode m_mode = NotMapped;
};

QVideoFrame frameOver(const QImage& image)
{
    if (image.isNull())
        return QVideoFrame();
    return QVideoFrame(
        new SharedImageBuffer(image), image.size(), QVideoFrame::pixelFormatFromImageFormat(image.format()));
}

} // namespace

VideoWidget::VideoWidget(QWidget* parent)
    : QWidget(parent)
    , m_surface(new VideoWidgetSurface(this))
{
    setAutoFillBackground(false);
    setAttribute(Qt::WA_NoSystemBackground, true);
    // Qt::WA_PaintOnScreen stays off: under Qt 5 a widget with it set gets no
    // paint engine for QPainter and shows nothing.
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
}

VideoWidget::~VideoWidget()
{
    delete m_surface;
}

QSize VideoWidget::sizeHint() const
{
    return m_surface->surfaceFormat().sizeHint();
}

void VideoWidget::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QBrush background = palette().window();
    if (!m_surface->isActive()) {
        painter.fillRect(event->rect(), background);
        return;
    }
    if (!m_surface->videoRect().contains(event->rect())) {
        for (const QRect& r : event->region())
            painter.fillRect(r, background);
    }
    m_surface->paint(&painter);
}

void VideoWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_surface->updateVideoRect();
}

void VideoWidget::OnShowImage(QImage& image)
{
    const QVideoFrame frame = frameOver(image);
    if (!frame.isValid()) {
        qWarning() << "VideoWidget::OnShowImage, invalid frame.";
        return;
    }
    const QVideoSurfaceFormat current = m_surface->surfaceFormat();
    if (frame.pixelFormat() != current.pixelFormat() || frame.size() != current.frameSize()) {
        if (!m_surface->start(QVideoSurfaceFormat(frame.size(), frame.pixelFormat())))
            return;
    }
    if (!m_surface->present(frame))
        m_surface->stop();
}
