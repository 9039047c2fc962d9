#include "videowidgetsurface.h"

#include <QDebug>
#include <QPainter>
#include <QVideoSurfaceFormat>
#include <QWidget>

VideoWidgetSurface::VideoWidgetSurface(QWidget* widget, QObject* parent)
    : QAbstractVideoSurface(parent)
    , m_widget(widget)
{
}

QList<QVideoFrame::PixelFormat> VideoWidgetSurface::supportedPixelFormats(
    QAbstractVideoBuffer::HandleType handleType) const
{
    if (handleType != QAbstractVideoBuffer::NoHandle)
        return {};
    return {QVideoFrame::Format_RGB32, QVideoFrame::Format_ARGB32, QVideoFrame::Format_ARGB32_Premultiplied,
        QVideoFrame::Format_RGB565, QVideoFrame::Format_RGB555};
}

bool VideoWidgetSurface::start(const QVideoSurfaceFormat& format)
{
    const QImage::Format imageFormat = QVideoFrame::imageFormatFromPixelFormat(format.pixelFormat());
    const QSize size = format.frameSize();
    if (imageFormat == QImage::Format_Invalid || size.isEmpty())
        return false;

    m_imageFormat = imageFormat;
    m_imageSize = size;
    m_sourceRect = format.viewport();
    QAbstractVideoSurface::start(format);
    m_widget->updateGeometry();
    updateVideoRect();
    return true;
}

void VideoWidgetSurface::stop()
{
    m_currentFrame = QVideoFrame();
    m_targetRect = QRect();
    QAbstractVideoSurface::stop();
    m_widget->update();
}

bool VideoWidgetSurface::present(const QVideoFrame& frame)
{
    const QVideoSurfaceFormat format = surfaceFormat();
    if (frame.pixelFormat() != format.pixelFormat() || frame.size() != format.frameSize()) {
        setError(IncorrectFormatError);
        stop();
        qWarning() << "Surface::present, stop.";
        return false;
    }
    m_currentFrame = frame;
    m_widget->repaint(m_targetRect);
    return true;
}

void VideoWidgetSurface::updateVideoRect()
{
    // Stopped surfaces occupy nothing; the invalid format would otherwise
    // scale into a non-empty rectangle.
    if (!isActive()) {
        m_targetRect = QRect();
        return;
    }
    QSize size = surfaceFormat().sizeHint();
    qDebug() << "VideoWidgetSurface::updateVideoRect, size:" << size << ",w:" << m_widget->size();
    size.scale(m_widget->sizeHint(), Qt::KeepAspectRatio);
    m_targetRect = QRect(QPoint(0, 0), size);
    m_targetRect.moveCenter(m_widget->rect().center());
    qDebug() << "VideoWidgetSurface::updateVideoRect, boundedTo size:" << size << ",w:" << m_widget->size()
             << ",t:" << m_targetRect.size();
}

void VideoWidgetSurface::flipIfBottomToTop(QPainter* painter) const
{
    if (surfaceFormat().scanLineDirection() != QVideoSurfaceFormat::BottomToTop)
        return;
    painter->scale(1, -1);
    painter->translate(0, -m_widget->height());
}

void VideoWidgetSurface::paint(QPainter* painter)
{
    if (!m_currentFrame.map(QAbstractVideoBuffer::ReadOnly))
        return;
    const QTransform oldTransform = painter->transform();
    flipIfBottomToTop(painter);
    // Wraps the mapped bytes; the frame's memory is drawn from directly.
    const QVideoFrame& frame = m_currentFrame;
    const QImage image(frame.bits(), frame.width(), frame.height(), frame.bytesPerLine(), m_imageFormat);
    painter->drawImage(m_targetRect, image, m_sourceRect);
    painter->setTransform(oldTransform);
    m_currentFrame.unmap();
}

void VideoWidgetSurface::paint(QPainter* painter, QImage* image)
{
    const QTransform oldTransform = painter->transform();
    flipIfBottomToTop(painter);
    painter->drawImage(m_targetRect, *image, m_sourceRect);
    painter->setTransform(oldTransform);
}
