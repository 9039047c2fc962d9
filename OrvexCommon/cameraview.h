#pragma once
// The widget in the middle of the main window: live video from the camera, a
// still image the camera sent, or the start picture while no device is
// connected; the annotation layer drawn over the picture; capture and the
// image history.
//
// Frames arrive on the decode thread (OnShowVideo) and are painted on the GUI
// thread by a 10 ms timer. The two sides meet through two sequentially
// consistent flags and three frame slots; the decode side never waits.
#include "DeviceStateManager.h"
#include "icameraview.h"
#include "orvexcommon_export.h"

#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QTimer>
#include <QTransform>
#include <QWidget>

#include <atomic>

class CameraClient;
class CDlgImages;
class CDlgSource;
class FrameBuffer;
class QCursor;
class QPainter;
class QPixmap;
class VideoPlayDialog;
class VideoWidgetSurface;

class ORVEXCOMMON_EXPORT CameraView : public QWidget, public ClientDeviceStateDelegate, public ICameraView {
    Q_OBJECT
public:
    enum CursorIcon {
        CursorDefault = 0,
        CursorRedSmall = 1,
        CursorRedMedium = 2,
        CursorRedLarge = 3,
        CursorYellowSmall = 4,
        CursorYellowMedium = 5,
        CursorYellowLarge = 6,
        CursorBlueSmall = 7,
        CursorBlueMedium = 8,
        CursorBlueLarge = 9,
        CursorNone = 10,
        CursorCount = 11
    };
    // Pen status: drawing, erasing a rectangle, erasing everything (passed through).
    enum { PenDraw = 0, PenEraseRect = 101, PenEraseAll = 102 };

    CameraView(QWidget* parent, CameraClient* client);
    ~CameraView() override;

    // Display and geometry
    void SetWIadapt2(bool adapt);
    VideoWidgetSurface* videoSurface() const { return m_suface; }
    QSize sizeHint() const override;
    void SetRotation(int degrees);
    // p relative to the draw area's top-left corner, to picture pixels.
    QPoint view2Logic(const QPoint& p) const;
    bool StartVideoMode(QSize* size, QImage::Format format);
    bool StopVideoMode();
    bool StartImageMode(QSize* size, QImage::Format format);
    bool StopImageMode();

    // ICameraView
    void OnShowVideo(FrameBuffer* frame) override;
    void ClearBackground() override;
    void ClearSources() override;
    void UpdateSource(const QString& key, const QString& name, const QString& address, int state) override;
    void onSearchFinish() override;
    void ClearAnnotation() override;
    void OnShowImage(QImage& image, bool local) override;
    void UpdateHisimage(const QString& path, const QImage& thumbnail, bool needThumbnail) override;
    QWidget* viewWidget() override { return this; }

    // Source selection
    void SelectaSource();

    // Annotation
    void SetPenColor(const QColor& color);
    void SetPenWidth(int width);
    void SetPenStatus(int status);
    void SetVIStatus(bool status);
    void setupPainter(QPainter& painter);
    void drawAnnotation(QPainter& painter);
    void InitCursor();
    void UpdateCursor(int x, int y);
    void UpdateCursor(CursorIcon icon);

    // Capture, image history
    void SetDoiLocal(bool local);
    bool CaptureLocImage(const QString& target, bool exact);
    void OpenHisLocImage(const QString& directory);
    void ShowImageDlg();

    // ClientDeviceStateDelegate
    void DeviceStateChanged(ClientDeviceStateManager* manager, StateType oldState) override;
    void DevicePropertyChanged(ClientDeviceStateManager* manager, StateType state, PropertyType property,
        const ObjectValue& oldValue) override;
    void DeviceStateSynced(ClientDeviceStateManager* manager) override;
    void DeviceStateNotifyEnabled(ClientDeviceStateManager* manager) override;

signals:
    void onStatusChanged();
    void onSendPenColor();

public slots:
    void ShowaImage(const QString& path);
    void OnVideoPaintTimer();
    void videoConnectSuccess();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    // For observers of the view (tests, measurements); GUI thread only.
    const FrameBuffer* currentFrame() const { return m_current; }
    const QPixmap* annotationLayer() const { return m_annotation; }
    CursorIcon currentCursor() const { return m_cursorIcon; }
    QRect drawArea() const;
    // The moment a capture file is named after.
    virtual QDateTime captureTime() const;

private:
    void restartVideoMode();
    // Hands one reported film property to the video-play dialog.
    void feedVideoPlay(ClientDeviceStateManager* manager, PropertyType property);
    void startPaintTimer();
    // GUI side of the hand-off: raise busy, then wait for a delivery in flight.
    void enterBusy();
    void freeFrame(FrameBuffer*& slot);
    // Waits for no decode step: the slots must be idle (after the client let go of the view).
    void releaseAllFrames();
    static bool holdsImage(const ObjectValue& value);
    QImage* storedImage() const;
    void rotateStoredPicture();
    void restartImageMode();
    QPoint normalised(const QPoint& picturePoint) const;
    bool hasLayer() const;
    QPoint areaPoint(const QMouseEvent* event) const;
    // In the camera's control view the mouse only drives the camera's pointer.
    bool forwardToControlView(const QMouseEvent* event, unsigned short action);
    // ST_Image with an image and a layer to draw on.
    bool annotating() const;
    void sendStrokePoint(int action, const QPoint& p);
    void updateStroke(const QPoint& a, const QPoint& b, int grow);
    QRect pictureRect(const QPoint& a, const QPoint& b, int grow) const;
    void drawHalo(QPainter& painter, const QRect& rect, const QString& text);
    void clearLayer();

    QPointer<CameraClient> m_client;
    QWidget* m_scroll = nullptr;
    VideoWidgetSurface* m_suface = nullptr;
    CDlgSource* m_dlgSource = nullptr;
    CDlgImages* m_dlgImages = nullptr;
    VideoPlayDialog* m_videoPlay = nullptr;
    QTimer m_paintTimer;

    // Frame slots; pending is shared with the decode thread under the flags.
    FrameBuffer* m_pending = nullptr;
    FrameBuffer* m_current = nullptr;
    FrameBuffer* m_previous = nullptr;
    std::atomic<bool> m_delivering {false};
    std::atomic<bool> m_busy {false};

    bool m_adaptwinimg = true;
    double m_rotationAngle = 0;
    QTransform m_transform;
    QImage m_startImage;
    bool m_localImages = false;
    bool m_status = true;

    // Annotation
    QColor m_penColor;
    int m_penWidth = 3;
    int m_penStatus = PenDraw;
    QPixmap* m_annotation = nullptr;
    // False while the layer is fully transparent: then drawing it is skipped.
    bool m_annotationMarked = false;
    // While a rectangle is being chosen for erasing: the rectangle, in picture pixels.
    QRect m_eraseBand;
    QPoint m_strokeStart {-1, -1};
    QPoint m_strokeLast {-1, -1};
    int m_mouseX = -1;
    int m_mouseY = -1;
    QCursor* m_cursors[CursorCount] = {};
    CursorIcon m_cursorIcon = CursorDefault;
};
