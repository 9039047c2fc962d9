#pragma once
// A stand-alone widget that shows QImages through its own video surface.
#include "pelorus_export.h"

#include <QWidget>

class QImage;
class VideoWidgetSurface;

class PELORUS_EXPORT VideoWidget : public QWidget {
    Q_OBJECT
public:
    explicit VideoWidget(QWidget* parent = nullptr);
    ~VideoWidget() override;

    QSize sizeHint() const override;
    VideoWidgetSurface* videoSurface() const { return m_surface; }

public slots:
    void OnShowImage(QImage& image);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    VideoWidgetSurface* m_surface;
};
