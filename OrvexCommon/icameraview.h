#pragma once
// What the camera client calls on the camera view. The view implements it and
// registers itself with CameraClient::SetView; the client reaches the view
// through nothing else. A view detaches with SetView(nullptr) before it is
// destroyed: once that returns, no decode step is inside OnShowVideo or will
// enter it.
#include <QImage>
#include <QString>

class FrameBuffer;
class QWidget;

class ICameraView {
public:
    virtual ~ICameraView() = default;

    // Discovery results, relayed to the source dialog.
    virtual void ClearSources() = 0;
    virtual void UpdateSource(const QString& key, const QString& name, const QString& address, int state) = 0;
    virtual void onSearchFinish() = 0;

    // The device was closed: stop the surface, clear the annotation layer.
    virtual void ClearBackground() = 0;
    virtual void ClearAnnotation() = 0;

    // An image the camera sent: shown, or added to the image history.
    virtual void OnShowImage(QImage& image, bool local) = 0;
    virtual void UpdateHisimage(const QString& fileName, const QImage& image, bool local) = 0;

    // Called on the decode thread; the view takes the frame over and returns it
    // to the frame pool. Must not wait for the GUI thread.
    virtual void OnShowVideo(FrameBuffer* frame) = 0;

    // Parent for the messages the client shows about the connection.
    virtual QWidget* viewWidget() = 0;
};
