#include "cameraclient.h"

#include "FrameBufferManager.h"
#include "brevantsettings.h"
#include "dedoruzavpdu.h"
#include "icameraview.h"
#include "mcnetwork.h"
#include "mcuvcloca.h"
#include "mediarecord.h"
#include "peloruspdu.h"

#include <QDebug>
#include <QMessageBox>
#include <QSettings>

namespace {

quint64 packSize(long width, long height)
{
    return (quint64(quint32(width)) << 32) | quint32(height);
}
} // namespace

CameraClient::CameraClient(QObject* parent) : QObject(parent), m_whoService(this)
{
    m_netDevice = new MCNetwork(this, this);
    m_uvcDevice = new MCUvcloca(this, this);
    m_recorder = new MediaRecord(this);
    qDebug().nospace() << "CameraClient::CameraClient, create. parent=" << parent;
    ClientDeviceStateManager::GetInstance()->AddDelegate(this);
}

CameraClient::~CameraClient()
{
    qDebug() << "CameraClient::~CameraClient, delete.";
    // Closing waits for the camera's logout with events running: whatever
    // happens meanwhile, an object going away calls no view, shows no box
    // and emits nothing.
    blockSignals(true);
    SetView(nullptr);
    m_whoService.StoppSearch();
    // A source still open would be destroyed with its decode thread running.
    if (CMediaClient* device = m_curDevice) {
        m_curDevice = nullptr;
        m_status = StatusClosed;
        device->Close();
    }
    // The model outlives this client; it must not call a deleted delegate.
    if (mpDeviceStateManager)
        mpDeviceStateManager->RemoveDelegate(this);
    delete m_netDevice;
    m_netDevice = nullptr;
    delete m_uvcDevice;
    m_uvcDevice = nullptr;
    delete m_recorder;
    m_recorder = nullptr;
}

bool CameraClient::IsUvcSource(const QString& address)
{
    return address.startsWith(QLatin1String("0.0.0.0"), Qt::CaseSensitive);
}

bool CameraClient::IsCurrentSource(const QString& address) const
{
    return address == m_address;
}

bool CameraClient::IsConnectSource() const
{
    return m_status == StatusOpen;
}

void CameraClient::SetView(ICameraView* view)
{
    // Waits at most for a decode step that is inside OnShowVideo.
    std::lock_guard<std::mutex> lock(m_viewLock);
    m_view = view;
}

IMediaRecorder* CameraClient::GetRecorder() const
{
    return m_recorder;
}

int CameraClient::GetFps() const
{
    return m_curDevice ? m_curDevice->GetFps() : 0;
}

QSize CameraClient::GetSize() const
{
    const quint64 packed = m_videoSize.load(std::memory_order_acquire);
    return QSize(int(packed >> 32), int(packed & 0xFFFFFFFFu));
}

// ---------------------------------------------------------------------------
// Connection

void CameraClient::CameraOpenn(const QString& address)
{
    qDebug().nospace().noquote() << "CameraOpenn, begin..., aaddress:" << address;
    const quint64 request = ++m_request;
    if (m_status != StatusClosed) {
        const bool same = IsCurrentSource(address);
        closeCamera(0);
        // The old camera logged out with events running: a camera opened or
        // closed meanwhile is the user's later word, and stands.
        if (request != m_request)
            return;
        m_status = StatusClosed;
        if (same)
            return;
    }

    m_status = StatusOpening;
    m_address = address;

    bool highDefinition = true;
    {
        QSettings settings(BrevantSettings::Organisation, BrevantSettings::Application);
        settings.beginGroup("dedOruzav");
        settings.setValue("LastConnect", address);
        highDefinition = settings.value("highDefinition", true).toBool();
        settings.endGroup();
    }

    if (IsUvcSource(address))
        m_curDevice = m_uvcDevice;
    else
        m_curDevice = m_netDevice;
    if (!m_curDevice) {
        qWarning() << "CameraOpenn, m_curDevice is null.";
        closeCamera(0);
        return;
    }

    FrameBufferManager::getInstance();

    const int flags = highDefinition ? MediaFlagVideo : MediaFlagVideo | MediaFlagStandardDefinition;
    CMediaClient* device = m_curDevice;
    const bool opened = device->Openn(this, address, flags, 0);
    if (request != m_request) {
        // Asked again while the source closed its earlier session: the later
        // request owns the source now, unless it chose the other one.
        if (opened && m_curDevice != device)
            device->Close();
        return;
    }
    if (!opened) {
        qWarning() << "CameraOpenn, m_netDevice Connect failed.";
        closeCamera(0);
        return;
    }
    qDebug() << "CameraOpenn, success.";
}

void CameraClient::CameraClose()
{
    CameraClose(0);
}

void CameraClient::CameraClose(int reason)
{
    ++m_request;
    closeCamera(reason);
}

void CameraClient::closeCamera(int reason)
{
    if (m_status == StatusClosed)
        return;
    const int oldStatus = m_status;
    m_status = StatusClosed;
    qDebug() << "CameraClose, begin...,";

    if (CMediaClient* device = m_curDevice) {
        m_curDevice = nullptr;
        device->Close();
    }

    // Closing waits for the camera's logout and runs events meanwhile; a
    // camera opened during that wait keeps its address and its state.
    if (m_status == StatusClosed) {
        m_address.clear();
        ClientDeviceStateManager::GetInstance()->resetAllState(true);
        viewClearBackground();
    }

    if ((oldStatus == StatusOpening || oldStatus == StatusOpen) && reason < 0) {
        postNetworkError();
        emit onConnectError(reason);
    }
    qDebug() << "CameraClose, success.";
}

void CameraClient::ReConnectMedia()
{
    if (!m_curDevice)
        return;
    m_curDevice->CloseMedia();
    const StateType state = ClientDeviceStateManager::GetInstance()->CurrentStateType();
    if (state == ST_VideoControl)
        m_curDevice->MediaConnect(false);
    else if (state == ST_Video)
        m_curDevice->MediaConnect(true);
}

// ---------------------------------------------------------------------------
// Discovery

void CameraClient::BeginSearch()
{
    m_whoService.UpdateService("RuvizizazuVuzira", "Orvex", "", CWhoService::SearchSourcePort, 0);
    m_whoService.StartSearch(this, true);
}

void CameraClient::StoppSearch()
{
    m_whoService.StoppSearch();
}

void CameraClient::SendSearchDevices()
{
    m_whoService.SendSearchDevices();
}

void CameraClient::ClearSources()
{
    viewClearSources();
    emit onSourcesCleared();
}

void CameraClient::UpdateSource(const QString& key, const QString& name, const QString& address, int state)
{
    viewUpdateSource(key, name, address, state);
    emit onSourceUpdated(key, name, address, state);
}

void CameraClient::SearchFinish()
{
    viewSearchFinish();
    emit onSearchFinished();
}

// ---------------------------------------------------------------------------
// Sending

bool CameraClient::SendPdu(CPduBase& pdu)
{
    return m_curDevice ? m_curDevice->SendCommand(pdu) : false;
}

bool CameraClient::SendCommand(unsigned command, unsigned parameter)
{
    CDocCCommandPdu pdu(command, parameter);
    return SendPdu(pdu);
}

bool CameraClient::SendEventPdu(unsigned short action, QList<QPoint> points)
{
    CEventPdu pdu;
    pdu.SetAction(CEventPdu::ActionType(action));
    for (const QPoint& p : points)
        pdu.AddPoint(p.x(), p.y());
    return SendPdu(pdu);
}

bool CameraClient::SendMouseEventPdu(int action, int x, int y)
{
    CPointPdu pdu;
    pdu.SetAction(CEventPdu::ActionType(action));
    pdu.AddPoint(x, y);
    const ObjectValue& rotation = (*ClientDeviceStateManager::GetInstance())[ST_Image][PT_ImageRotation];
    const int* degrees = rotation.isTypeOf(getDestructorFnInstance<int>()) ? rotation.ptr<int>() : nullptr;
    pdu.SetDegrees(degrees ? *degrees : 0);
    return SendPdu(pdu);
}

bool CameraClient::SendVideoPlayPdu(unsigned short property, unsigned value)
{
    CVideoPlayPdu pdu(CVideoPlayPdu::CommandSetItem);
    pdu.SetPropertyValue(property, value);
    return SendPdu(pdu);
}

bool CameraClient::SendStateSwithPdu(unsigned state)
{
    CClientStateSyncPdu pdu(CClientStateSyncPdu::CommandSwitchState);
    pdu.SetTargetState(state);
    return SendPdu(pdu);
}

bool CameraClient::ShowaRemImage(const QString& fileName)
{
    if (!m_curDevice)
        return false;
    CDocCImageCommandPdu pdu(CDocCImageCommandPdu::RequestImage, fileName.toUtf8().toStdString());
    return SendPdu(pdu);
}

bool CameraClient::Send1080PDU()
{
    QString key;
    {
        QSettings settings(BrevantSettings::Organisation, BrevantSettings::Application);
        settings.beginGroup("application");
        key = settings.value("BroadcastKey").toString();
        settings.endGroup();
    }
    if (key.isEmpty())
        return false;
    const std::string k = key.toUtf8().toStdString();
    QList<SuportProtocol> protocols;
    protocols.append(SuportProtocol(SuportProtocol::ClientType, SuportProtocol::SecondNumber));
    CNewSearchPdu pdu(k, k, "Orvex", CWhoService::AdvertisedPort, protocols, 99, 0);
    return SendPdu(pdu);
}

// ---------------------------------------------------------------------------
// Source callbacks

void CameraClient::OnMediaOpenn(int result)
{
    qDebug().nospace() << "OnCameraOpenn, result=" << result;
    if (result == 0)
        m_status = StatusOpen;
    else
        closeCamera(result);
}

void CameraClient::OnMediaClose(int reason)
{
    qDebug().nospace() << "OnCameraClose, reason=" << reason;
    closeCamera(reason);
    emit onStatusChanged();
}

void CameraClient::OnDeviceStateNotSynced()
{
    Send1080PDU();
    DeviceStateNotSynced(ClientDeviceStateManager::GetInstance());
    emit onStatusChanged();
}

void CameraClient::OnVideoConnectSuccess()
{
    emit onVideoConnectSuccess();
}

bool CameraClient::IsNeedDecode() const
{
    return true;
}

void CameraClient::OnAudioReceived(const char*, long)
{
}

void CameraClient::OnAudioDecodeed(const char*, long)
{
}

void CameraClient::OnVideoReceived(const char* data, long size)
{
    if (m_status == StatusOpen && m_recorder && m_recorder->GetStatus() == IMediaRecorder::Recording)
        m_recorder->WriteVideo(data, size);
}

void CameraClient::OnVideoDecodeed(FrameBuffer* frame, long size, long width, long height)
{
    if (!frame)
        return;
    // The pipeline describes the picture (size, format, valid bytes) before it hands it on.
    m_videoSize.store(packSize(width, height), std::memory_order_release);
    if (!viewShowVideo(frame))
        FrameBufferManager::getInstance()->freeBuffer(frame);
}

void CameraClient::OnPictureRefused(long width, long height, long bufferBytes)
{
    const int w = int(width), h = int(height), bytes = int(bufferBytes);
    QMetaObject::invokeMethod(
        this, [this, w, h, bytes] { emit onPictureRefused(w, h, bytes); }, Qt::QueuedConnection);
}

bool CameraClient::OnCommdReceived(int type, QDataStream& stream)
{
    switch (type) {
    case PduType::DocCImageTransfer: {
        CDocCImageTransferPdu pdu;
        if (!pdu.Decode(stream))
            return false;
        return HandleImageTransfer(pdu);
    }
    case PduType::ClientStateSync:
        return ClientDeviceStateManager::GetInstance()->doSyncFromStream(stream);
    case PduType::VideoPlay: {
        CVideoPlayPdu pdu;
        return pdu.Decode(stream);
    }
    case PduType::VideoPlayQuery: {
        CVideoPlayPdu pdu(CVideoPlayPdu::CommandQueryAnswer);
        return SendPdu(pdu);
    }
    default:
        return true;
    }
}

bool CameraClient::HandleImageTransfer(CDocCImageTransferPdu& pdu)
{
    if (pdu.GetPartID() == 0) {
        m_imageBuffer.clear();
        m_imageOverflow = false;
    }
    const quint32 total = pdu.GetTotalLength();
    const quint32 part = pdu.GetPartLength();
    // A dropped transfer stays dropped until the next part 0.
    if (m_imageOverflow)
        return true;
    if (total > MaxImageBytes) {
        qWarning().nospace() << "CameraClient::HandleImageTransfer, image too large, dropped. total=" << total
                             << ",limit=" << MaxImageBytes;
        m_imageOverflow = true;
        m_imageBuffer.clear();
        return true;
    }
    // Appending stops once the announced total would be exceeded.
    if (quint64(m_imageBuffer.size()) + part > total) {
        m_imageOverflow = true;
        return true;
    }
    m_imageBuffer.append(pdu.GetData(), int(part));
    if (quint32(m_imageBuffer.size()) != total)
        return true;

    qDebug().nospace() << "CameraClient::HandleImageTransfer, image length=" << m_imageBuffer.size();
    m_image = QImage();
    m_image.loadFromData(m_imageBuffer, "JPG");
    m_imageData = m_imageBuffer;

    const unsigned command = pdu.GetCommand();
    if (CDocCImageTransferPdu::IsShowCommand(command)) {
        viewShowImage(m_image);
        emit onImageShown(m_image);
    } else if (CDocCImageTransferPdu::IsHistoryCommand(command)) {
        if (pdu.GetCommandFlag() == 0) {
            const QString name = QString::fromUtf8(pdu.GetFileName().data(), int(pdu.GetFileName().size()));
            viewUpdateHisimage(name, m_image);
            emit onHisimageUpdated(name, m_image);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Device-state reactions

void CameraClient::DeviceStateChanged(ClientDeviceStateManager* manager, StateType oldState)
{
    const StateType state = manager->CurrentStateType();
    if (m_curDevice) {
        if (state == ST_Switch)
            m_curDevice->CloseMedia();
        else if (state == ST_VideoControl)
            m_curDevice->MediaConnect(false);
        else if (state == ST_Video)
            m_curDevice->MediaConnect(true);
    }
    qDebug().nospace() << "CameraClient::DeviceStateChanged DeviceStateChanged stateType is:" << state
                       << " old stateType is:" << oldState;
}

void CameraClient::DevicePropertyChanged(ClientDeviceStateManager*, StateType state, PropertyType property,
                                         const ObjectValue&)
{
    qDebug().nospace() << "DevicePropertyChanged stateType is:" << state << " propType is:" << property;
}

void CameraClient::DeviceStateSynced(ClientDeviceStateManager*)
{
    qDebug() << "DeviceStateSynced command003 is ok";
    CClientStateSyncPdu pdu(CClientStateSyncPdu::CommandNotify);
    SendPdu(pdu);
}

void CameraClient::DeviceStateNotifyEnabled(ClientDeviceStateManager* manager)
{
    qDebug() << "DeviceStateNotifyEnabled command002 is ok";
    manager->SetState(manager->CurrentStateType(), true);
    qDebug().nospace() << "current state type is " << manager->CurrentStateType();
}

void CameraClient::DeviceStateNotSynced(ClientDeviceStateManager*)
{
    CClientStateSyncPdu pdu(CClientStateSyncPdu::CommandSnapshot);
    SendPdu(pdu);
    qDebug() << "DeviceStateNotSynced send command003";
}

// ---------------------------------------------------------------------------
// The camera view

void CameraClient::viewClearSources()
{
    if (m_view)
        m_view->ClearSources();
}

void CameraClient::viewUpdateSource(const QString& key, const QString& name, const QString& address, int state)
{
    if (m_view)
        m_view->UpdateSource(key, name, address, state);
}

void CameraClient::viewSearchFinish()
{
    if (m_view)
        m_view->onSearchFinish();
}

void CameraClient::viewClearBackground()
{
    if (m_view)
        m_view->ClearBackground();
}

void CameraClient::viewShowImage(QImage& image)
{
    if (!m_view)
        return;
    m_view->ClearAnnotation();
    m_view->OnShowImage(image, false);
}

void CameraClient::viewUpdateHisimage(const QString& fileName, const QImage& image)
{
    if (m_view)
        m_view->UpdateHisimage(fileName, image, false);
}

bool CameraClient::viewShowVideo(FrameBuffer* frame)
{
    // Held only for the hand-over, which never waits for the GUI thread.
    std::lock_guard<std::mutex> lock(m_viewLock);
    if (!m_view)
        return false;
    m_view->OnShowVideo(frame);
    return true;
}

void CameraClient::postNetworkError()
{
    // A box with an event loop of its own, opened inside a transport callback,
    // would let the user re-enter CameraOpenn there.
    QMetaObject::invokeMethod(this, &CameraClient::showNetworkError, Qt::QueuedConnection);
}

void CameraClient::showNetworkError()
{
    if (!m_view || m_errorBox)
        return;
    // Modal for the user, but shown without a nested event loop: nothing
    // waits for the answer.
    auto* box = new QMessageBox(QMessageBox::Information, tr("Network error"), tr("Unable to connect devices!"),
        QMessageBox::Ok, m_view->viewWidget());
    box->setObjectName(QStringLiteral("networkErrorBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    m_errorBox = box;
    box->show();
}
