#pragma once
// The one controller between the user interface and a document camera: opens
// and closes the camera, turns user actions into device PDUs, dispatches what
// the camera sends, hands decoded video to the camera view and encoded video
// to the recorder, and follows the device-state model to switch the media
// channels.
#include "DeviceStateManager.h"
#include "mediaclient.h"
#include "orvexcommon_export.h"
#include "whoservice.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>

#include <atomic>
#include <mutex>

class ICameraView;
class CDocCImageTransferPdu;
class CPduBase;
class FrameBuffer;
class IMediaRecorder;
class MCNetwork;
class MCUvcloca;
class MediaRecord;
class QMessageBox;

class ORVEXCOMMON_EXPORT CameraClient : public QObject,
                                        public IMediaClientSink,
                                        public IMediaSourceSink,
                                        public IWhoServiceSink,
                                        public ClientDeviceStateDelegate {
    Q_OBJECT
public:
    enum Status { StatusClosed = 0, StatusOpening = 1, StatusOpen = 2 };
    // An image the camera announces as larger than this is refused at its
    // first chunk, so that a camera cannot make the client buffer without bound.
    static constexpr quint32 MaxImageBytes = 64u * 1024u * 1024u;

    explicit CameraClient(QObject* parent = nullptr);
    ~CameraClient() override;

    static bool IsUvcSource(const QString& address);
    bool IsCurrentSource(const QString& address) const;
    bool IsConnectSource() const;
    int GetStatus() const { return m_status; }
    QString GetAddress() const { return m_address; }

    void ReConnectMedia();

    // The camera view registers itself here and detaches with SetView(nullptr)
    // (or another view) before it goes away; GUI thread only. When SetView
    // returns, no decode step uses the previous view any more: a step already
    // inside ICameraView::OnShowVideo has returned from it, and later steps see
    // the new view. The decode thread never waits for the GUI thread for this
    // (it only waits for a SetView that is swapping the pointer), so closing,
    // which waits for the decode step, cannot deadlock.
    void SetView(ICameraView* view);
    ICameraView* GetView() const { return m_view; }

    IMediaRecorder* GetRecorder() const;
    int GetFps() const;
    QSize GetSize() const;
    // The last image the camera sent, and its bytes as they arrived (a JPEG file).
    QImage GetImage() const { return m_image; }
    QByteArray GetImageData() const { return m_imageData; }

    bool SendPdu(CPduBase& pdu);
    bool SendCommand(unsigned command, unsigned parameter);
    bool SendEventPdu(unsigned short action, QList<QPoint> points);
    bool SendMouseEventPdu(int action, int x, int y);
    bool SendVideoPlayPdu(unsigned short property, unsigned value);
    bool SendStateSwithPdu(unsigned state);
    bool ShowaRemImage(const QString& fileName);
    bool Send1080PDU();

    // IWhoServiceSink
    void SearchFinish() override;
    // IMediaClientSink
    void OnDeviceStateNotSynced() override;
    void OnVideoConnectSuccess() override;
    // ClientDeviceStateDelegate
    void DeviceStateChanged(ClientDeviceStateManager* manager, StateType oldState) override;
    void DevicePropertyChanged(ClientDeviceStateManager* manager, StateType state, PropertyType property,
                               const ObjectValue& oldValue) override;
    void DeviceStateSynced(ClientDeviceStateManager* manager) override;
    void DeviceStateNotifyEnabled(ClientDeviceStateManager* manager) override;
    void DeviceStateNotSynced(ClientDeviceStateManager* manager) override;
    // IMediaClientSink and IMediaSourceSink
    bool OnCommdReceived(int type, QDataStream& stream) override;
    void OnMediaOpenn(int result) override;
    void OnMediaClose(int reason) override;
    bool IsNeedDecode() const override;
    void OnAudioReceived(const char* data, long size) override;
    void OnAudioDecodeed(const char* data, long size) override;
    void OnVideoReceived(const char* data, long size) override;
    // Runs on the decode thread; takes the frame buffer over.
    void OnVideoDecodeed(FrameBuffer* frame, long size, long width, long height) override;
    // Runs on the decode thread; passed on as onPictureRefused.
    void OnPictureRefused(long width, long height, long bufferBytes) override;
    // IWhoServiceSink
    void ClearSources() override;
    void UpdateSource(const QString& key, const QString& name, const QString& address, int state) override;

signals:
    void onStatusChanged();
    void onVideoConnectSuccess();
    // Mirrors of what the camera view is told, for hosts without a view.
    void onConnectError(int reason);
    void onImageShown(const QImage& image);
    void onHisimageUpdated(const QString& fileName, const QImage& image);
    void onSourcesCleared();
    void onSourceUpdated(const QString& key, const QString& name, const QString& address, int state);
    void onSearchFinished();
    // The camera's pictures are larger than a frame buffer (bufferBytes) and
    // cannot be shown; once per video stream, on the GUI thread.
    void onPictureRefused(int width, int height, int bufferBytes);

public slots:
    void CameraOpenn(const QString& address);
    void CameraClose(int reason);
    void CameraClose();
    void BeginSearch();
    void StoppSearch();
    void SendSearchDevices();

protected:
    bool HandleImageTransfer(CDocCImageTransferPdu& pdu);
    IMediaSource* CurrentSource() const { return m_curDevice; }

private:
    // CameraClose without counting as a request of the user's.
    void closeCamera(int reason);

    // The camera view's side; each call is skipped while no view is set.
    void viewClearSources();
    void viewUpdateSource(const QString& key, const QString& name, const QString& address, int state);
    void viewSearchFinish();
    void viewClearBackground();
    void viewShowImage(QImage& image);
    void viewUpdateHisimage(const QString& fileName, const QImage& image);
    bool viewShowVideo(FrameBuffer* frame);
    // The "Network error" box, shown from the event loop once the callback
    // that closed the camera has returned.
    void postNetworkError();
    void showNetworkError();

    CWhoService m_whoService;
    MCNetwork* m_netDevice = nullptr;
    MCUvcloca* m_uvcDevice = nullptr;
    CMediaClient* m_curDevice = nullptr;
    QString m_address;
    // Width in the high half, height in the low half: written on the decode
    // thread and read on the GUI thread as one unit.
    std::atomic<quint64> m_videoSize{0};
    MediaRecord* m_recorder = nullptr;
    // Written under m_viewLock on the GUI thread; read there freely and on
    // the decode thread only under m_viewLock, which is held just around the
    // call into OnShowVideo and around the swap in SetView.
    ICameraView* m_view = nullptr;
    // Lock order (see mediaclient.h): taken inside CMediaClient's decode
    // lock; the view may take FrameBufferManager's lock under it.
    std::mutex m_viewLock;
    int m_status = StatusClosed;
    // Counts CameraOpenn and CameraClose requests: one that finds a newer one
    // made while the old camera logged out gives way to it.
    quint64 m_request = 0;
    QPointer<QMessageBox> m_errorBox;
    QByteArray m_imageBuffer;
    bool m_imageOverflow = false;
    QImage m_image;
    QByteArray m_imageData;
};
