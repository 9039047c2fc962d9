#pragma once
// A video surface that paints RGB pictures into a widget, scaled with their
// aspect ratio kept and centred in the widget.
#include "pelorus_export.h"

#include <QAbstractVideoSurface>
#include <QImage>
#include <QRect>
#include <QVideoFrame>

class QPainter;
class QWidget;

class PELORUS_EXPORT VideoWidgetSurface : public QAbstractVideoSurface {
    Q_OBJECT
public:
    VideoWidgetSurface(QWidget* widget, QObject* parent = nullptr);

    QList<QVideoFrame::PixelFormat> supportedPixelFormats(
        QAbstractVideoBuffer::HandleType handleType = QAbstractVideoBuffer::NoHandle) const override;
    bool start(const QVideoSurfaceFormat& format) override;
    void stop() override;
    bool present(const QVideoFrame& frame) override;

    QRect videoRect() const { return m_targetRect; }
    QSize imageSize() const { return m_imageSize; }
    // Call whenever the widget's size or size hint changes.
    void updateVideoRect();

    // Paints the current frame.
    void paint(QPainter* painter);
    // Paints image in place of a frame; image is only read, never copied.
    void paint(QPainter* painter, QImage* image);

private:
    // Turns the painter upside down when the format's scan lines run bottom to top.
    void flipIfBottomToTop(QPainter* painter) const;

    QWidget* m_widget;
    QImage::Format m_imageFormat = QImage::Format_Invalid;
    QRect m_targetRect;
    QSize m_imageSize;
    QRect m_sourceRect;
    QVideoFrame m_currentFrame;
};
