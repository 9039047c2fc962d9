#include "camsession.h"

#include "IMediaTransport.h"
#include "camdevice.h"
#include "camlog.h"
#include "campdu.h"
#include "dedoruzavpdu.h"
#include "devicestatesyncpdu.h"
#include "peloruspdu.h"

#include <QDataStream>
#include <QDebug>
#include <QElapsedTimer>
#include <QTcpSocket>

namespace {

QString hexType(quint32 type)
{
    return QStringLiteral("0x%1").arg(type, 8, 16, QLatin1Char('0'));
}

// The queue limit of each kind of transfer (listings go as a whole).
constexpr int kMaxQueued[CamSession::TransferKinds] = {2, 2, 4, CamImageStore::MaxImages};

} // namespace

CamSession::CamSession(QTcpSocket* socket, CamDevice* device, QObject* parent)
    : QObject(parent), m_socket(socket), m_device(device)
{
    m_socket->setParent(this);
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_socket->setReadBufferSize(ReadBufferBytes);
    m_peer = IMediaTransport::MakeAddress(m_socket->peerAddress().toString(), m_socket->peerPort());
    connect(m_socket, &QTcpSocket::readyRead, this, &CamSession::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &CamSession::onDisconnected);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &CamSession::onBytesWritten);
    connect(&m_watch, &QTimer::timeout, this, &CamSession::onWatch);
    m_watch.start(1000);
    m_lastInput = m_lastProgress = camlog::Ms();
    m_device->AddSession(this);
    camlog::Info(QStringLiteral("connection"),
        QStringLiteral("CamSession::CamSession, command connection from %1, sessions=%2")
            .arg(m_peer)
            .arg(m_device->SessionCount()));
}

CamSession::~CamSession()
{
    m_device->RemoveSession(this);
}

bool CamSession::write(const QByteArray& bytes)
{
    if (m_closing || m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    if (m_socket->bytesToWrite() == 0)
        m_lastProgress = camlog::Ms();
    if (m_socket->write(bytes) != bytes.size())
        return false;
    if (m_socket->bytesToWrite() > MaxBacklogBytes) {
        Close(QStringLiteral("it does not read: %1 bytes wait to be sent").arg(m_socket->bytesToWrite()));
        return false;
    }
    return true;
}

bool CamSession::Send(const CPduBase& pdu)
{
    const QByteArray bytes = pdu.EncodeFrame();
    return !bytes.isEmpty() && write(bytes);
}

void CamSession::Close(const QString& why)
{
    if (m_finished)
        return;
    const bool wasClosing = m_closing;
    m_closing = true;
    m_transfers.clear();
    // Gone from the camera's list at once; the socket goes after this turn,
    // since a caller may still be iterating over sessions.
    m_device->RemoveSession(this);
    if (!wasClosing)
        camlog::Info(QStringLiteral("close"), QStringLiteral("CamSession::Close, %1 closed: %2").arg(m_peer, why));
    QTimer::singleShot(0, this, [this]() {
        m_socket->abort();
        finish();
    });
}

void CamSession::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_closing = true;
    m_watch.stop();
    m_device->RemoveSession(this);
    deleteLater();
}

void CamSession::badFrame(const QString& what)
{
    const qint64 now = camlog::Ms();
    if (now - m_badWindowStart > BadFrameWindowMs) {
        m_badWindowStart = now;
        m_badFrames = 0;
    }
    ++m_badFrames;
    camlog::Warn(m_peer + QStringLiteral(" bad"),
        QStringLiteral("CamSession::onReadyRead, %1 from %2; input dropped (%3 of %4)")
            .arg(what, m_peer)
            .arg(m_badFrames)
            .arg(MaxBadFrames));
    if (m_badFrames >= MaxBadFrames)
        Close(QStringLiteral("%1 bad frames within %2 s").arg(m_badFrames).arg(BadFrameWindowMs / 1000));
}

void CamSession::onReadyRead()
{
    m_continuePending = false;
    QElapsedTimer turn;
    turn.start();
    for (int n = 0; !m_closing; ++n) {
        if (n >= MaxFramesPerTurn || turn.elapsed() >= TurnBudgetMs) {
            // The rest waits for the next turn, after the other clients and the video.
            if (!m_continuePending) {
                m_continuePending = true;
                QTimer::singleShot(0, this, &CamSession::onReadyRead);
            }
            return;
        }
        switch (m_reader.ReadFrame(*m_socket)) {
        case CCommandFrameReader::NeedMore:
            return;
        case CCommandFrameReader::BadLength:
            badFrame(QStringLiteral("bad frame length"));
            continue;
        case CCommandFrameReader::BadTrailer:
            badFrame(QStringLiteral("bad trailer"));
            continue;
        case CCommandFrameReader::Frame:
            break;
        }
        m_lastInput = camlog::Ms();
        const QByteArray bytes = QByteArray::fromRawData(m_reader.Body(), int(m_reader.BodyLength()));
        QDataStream body(bytes);
        body.setByteOrder(IMediaTransport::SysByteOrder());
        m_length = m_reader.BodyLength() + 8;
        if (!dispatch(m_reader.Header().GetType(), body))
            return;
    }
}

bool CamSession::dispatch(quint32 type, QDataStream& body)
{
    switch (type) {
    case PduType::ServiceKeepAlive: {
        CServiceKeepAlivePdu pdu;
        pdu.Decode(body);
        camlog::Rx(m_peer, "keep-alive", QStringLiteral("keep-alive stamp=%1").arg(pdu.GetTimeStamp()));
        Send(pdu);
        return true;
    }
    case PduType::ServiceLogout: {
        camlog::Rx(m_peer, "logout", QStringLiteral("logout; answered, closing"));
        Send(CServiceLogoutPdu(0));
        m_closing = true;
        m_transfers.clear();
        m_socket->disconnectFromHost();
        return false;
    }
    case PduType::ServiceLoginRqst: {
        // No login is needed here; a client that logs in anyway is let in.
        CServiceLoginRqstPdu rqst;
        rqst.Decode(body);
        camlog::Rx(m_peer, "login",
            QStringLiteral("login request from '%1' accepted").arg(QString::fromUtf8(rqst.GetIdentity().c_str())));
        Send(CServiceLoginRespPdu("brevant-cam", 0, 0, 0, 0, 0));
        return true;
    }
    case PduType::NewSearch: {
        CNewSearchPdu pdu;
        pdu.Decode(body);
        camlog::Rx(m_peer, "search",
            QStringLiteral("search announced itself as '%1'").arg(QString::fromUtf8(pdu.GetShowName().c_str())));
        return true;
    }
    case PduType::ClientStateSync:
        onStateSync(body);
        return true;
    case PduType::DocCCommand: {
        CDocCCommandPdu pdu;
        if (!pdu.Decode(body)) {
            badFrame(QStringLiteral("short control command"));
            return true;
        }
        camlog::Rx(m_peer, "control",
            QStringLiteral("control code=%1 (%2) parameter=%3")
                .arg(pdu.GetCommand())
                .arg(CamControlName(pdu.GetCommand()))
                .arg(pdu.GetParameter()));
        m_device->ApplyControl(this, pdu.GetCommand(), pdu.GetParameter());
        return true;
    }
    case PduType::DocCImageCommand: {
        CDocCImageCommandPdu pdu;
        if (!pdu.Decode(body)) {
            badFrame(QStringLiteral("short image request"));
            return true;
        }
        camlog::Rx(m_peer, "image request",
            QStringLiteral("image request command=%1 name='%2'")
                .arg(pdu.GetCommand())
                .arg(QString::fromUtf8(pdu.GetFileName().c_str())));
        if (pdu.GetCommand() == CDocCImageCommandPdu::RequestImage)
            m_device->RequestImage(this, pdu.GetFileName());
        return true;
    }
    case PduType::Event:
    case PduType::Point:
        pointer(type == PduType::Point, body);
        return true;
    case PduType::VideoPlay: {
        CCamVideoPlayCommandPdu pdu;
        if (!pdu.Decode(body)) {
            badFrame(QStringLiteral("bad video-play command"));
            return true;
        }
        QString items;
        for (const auto& item : qAsConst(pdu.items))
            items += QStringLiteral(" item=%1 value=%2").arg(item.id).arg(item.value);
        camlog::Rx(m_peer, "video-play",
            QStringLiteral("video-play command=%1 items=%2%3").arg(pdu.command).arg(pdu.items.size()).arg(items));
        if (pdu.command == CVideoPlayPdu::CommandQueryAnswer)
            m_device->VideoPlayQueryAnswered(this);
        for (const auto& item : qAsConst(pdu.items))
            m_device->VideoPlayCommand(this, item.id, item.value);
        return true;
    }
    default:
        if (!PduType::InRange(type)) {
            badFrame(QStringLiteral("frame of foreign type %1").arg(hexType(type)));
            return true;
        }
        camlog::Rx(m_peer, "other", QStringLiteral("type %1 (%2 bytes) ignored").arg(hexType(type)).arg(m_length));
        return true;
    }
}

void CamSession::pointer(bool pen, QDataStream& body)
{
    CPointPdu point;
    CEventPdu event;
    CEventPdu& pdu = pen ? static_cast<CEventPdu&>(point) : event;
    pdu.Decode(body);
    const QPoint first = pdu[0];
    const int action = int(pdu.GetAction());
    const int degrees = pen ? point.GetDegrees() : 0;
    // Moves come many a second; presses and releases have lines of their own.
    static const char* const kKinds[2][3]
        = {{"event press", "event release", "event move"}, {"point press", "point release", "point move"}};
    camlog::Rx(m_peer, action >= 0 && action <= 2 ? kKinds[pen][action] : "pointer other",
        QStringLiteral("%1 action=%2 points=%3 x=%4 y=%5%6")
            .arg(pen ? QStringLiteral("point") : QStringLiteral("event"))
            .arg(action)
            .arg(pdu.GetCount())
            .arg(first.x())
            .arg(first.y())
            .arg(pen ? QStringLiteral(" degrees=%1").arg(degrees) : QString()));
    if (action < 0 || action > 2)
        return;
    // Several points make one path: the action of the message at its ends, moves between.
    const unsigned count = std::min<unsigned>(pdu.GetCount(), MaxPointsPerEvent);
    for (unsigned i = 0; i < count; ++i) {
        int a = action;
        if (count > 1 && !((action == 0 && i == 0) || (action == 1 && i == count - 1)))
            a = 2;
        const QPoint p = pdu[i];
        m_device->PointerEvent(this, pen, a, p.x(), p.y(), degrees);
    }
}

void CamSession::onStateSync(QDataStream& body)
{
    CDeviceStateSyncPdu rqst;
    if (!rqst.Decode(body)) {
        badFrame(QStringLiteral("bad state-sync message command=%1").arg(rqst.command));
        return;
    }
    switch (rqst.command) {
    case CClientStateSyncPdu::CommandSnapshot: {
        m_stamp = FirstStamp;
        m_snapshotSent = true;
        m_notifying = false;
        m_dirty = false;
        CDeviceStateSyncPdu snapshot = m_device->Snapshot();
        snapshot.timeStamp = m_stamp;
        camlog::Rx(m_peer, "sync",
            QStringLiteral("sync command=3 snapshot request; sent stamp=%1 state=%2 items=%3")
                .arg(m_stamp)
                .arg(stateTypeName(snapshot.currentState))
                .arg(snapshot.items.size()));
        Send(snapshot);
        break;
    }
    case CClientStateSyncPdu::CommandNotify: {
        CDeviceStateSyncPdu answer(CClientStateSyncPdu::CommandNotify);
        const bool good = m_snapshotSent && rqst.timeStamp != 0 && rqst.timeStamp == m_stamp;
        answer.notifyFlag = good ? 1 : 0;
        answer.timeStamp = good ? m_stamp : 0;
        camlog::Rx(m_peer, "sync",
            QStringLiteral("sync command=2 stamp=%1 notification %2")
                .arg(rqst.timeStamp)
                .arg(good ? "accepted" : "refused"));
        Send(answer);
        m_notifying = good;
        if (!good) {
            m_snapshotSent = false;
            m_stamp = 0;
        } else {
            if (m_dirty) {
                m_dirty = false;
                SendChange(m_device->EverythingChanged());
            }
            // A client that joins a film being played needs its status too.
            if (m_device->CurrentState() == ST_VideoPlay)
                SendVideoPlayQuery();
        }
        break;
    }
    case CClientStateSyncPdu::CommandSwitchState:
        camlog::Rx(m_peer, "switch",
            QStringLiteral("state switch to %1 (%2) stamp=%3")
                .arg(rqst.targetState)
                .arg(stateTypeName(rqst.targetState))
                .arg(rqst.timeStamp));
        m_device->SwitchState(rqst.targetState);
        break;
    default:
        break;
    }
}

unsigned CamSession::nextStamp()
{
    ++m_stamp;
    if (m_stamp == 0)
        m_stamp = 1;
    return m_stamp;
}

void CamSession::SendChange(const CamChange& change)
{
    if (!m_notifying) {
        m_dirty = m_dirty || m_snapshotSent;
        return;
    }
    CDeviceStateSyncPdu pdu = m_device->ChangeMessage(change);
    pdu.timeStamp = nextStamp();
    camlog::Info(m_peer + QStringLiteral(" change"),
        QStringLiteral("CamSession::SendChange, %1 stamp=%2 state=%3 current items=%4 other items=%5")
            .arg(m_peer)
            .arg(pdu.timeStamp)
            .arg(stateTypeName(pdu.currentState))
            .arg(pdu.currentItems.size())
            .arg(pdu.items.size()));
    Send(pdu);
}

void CamSession::SendFileName(const QString& name)
{
    if (!m_notifying)
        return;
    CDeviceStateSyncPdu pdu(CClientStateSyncPdu::CommandSwitchState);
    pdu.timeStamp = nextStamp();
    pdu.fileName = name.toUtf8().toStdString();
    Send(pdu);
}

bool CamSession::QueueImage(TransferKind kind, unsigned command, const QString& name, const QByteArray& jpeg)
{
    if (m_closing || jpeg.isEmpty())
        return false;
    if (m_queued[kind] >= kMaxQueued[kind]) {
        camlog::Warn(m_peer + QStringLiteral(" queue"),
            QStringLiteral("CamSession::QueueImage, %1 has %2 such images waiting; '%3' dropped")
                .arg(m_peer)
                .arg(m_queued[kind])
                .arg(name),
            10);
        return false;
    }
    m_transfers.push_back(Transfer {kind, command, name.toUtf8().toStdString(), jpeg});
    ++m_queued[kind];
    pump();
    return true;
}

bool CamSession::QueueListing(const QList<QPair<QString, QByteArray>>& images)
{
    if (m_closing)
        return false;
    if (m_queued[TransferListing] > 0) {
        camlog::Warn(m_peer + QStringLiteral(" queue"),
            QStringLiteral("CamSession::QueueListing, %1 is still sent the last listing; dropped").arg(m_peer), 10);
        return false;
    }
    for (const auto& image : images) {
        if (image.second.isEmpty())
            continue;
        m_transfers.push_back(Transfer {TransferListing, CDocCImageTransferPdu::HistoryOpenImages,
            image.first.toUtf8().toStdString(), image.second});
        ++m_queued[TransferListing];
    }
    pump();
    return true;
}

void CamSession::pump()
{
    while (!m_transfers.empty() && !m_closing && m_socket->bytesToWrite() < BulkPauseBytes) {
        Transfer& t = m_transfers.front();
        const unsigned total = unsigned(t.data.size());
        const unsigned length = std::min<unsigned>(CDocCImageTransferPdu::MaxPartLength, total - unsigned(t.offset));
        const CDocCImageTransferPdu chunk(t.command, t.name, total, t.part, length, 0, t.data.constData() + t.offset);
        if (!Send(chunk))
            return;
        t.offset += int(length);
        ++t.part;
        if (unsigned(t.offset) < total)
            continue;
        camlog::Info(m_peer + QStringLiteral(" image"),
            QStringLiteral("CamSession::SendImage, %1 command=%2 name='%3' bytes=%4 chunks=%5")
                .arg(m_peer)
                .arg(t.command)
                .arg(QString::fromStdString(t.name))
                .arg(total)
                .arg(t.part),
            20);
        --m_queued[t.kind];
        m_transfers.pop_front();
    }
}

void CamSession::SendVideoPlayQuery()
{
    Send(CCamVideoPlayQueryPdu());
}

void CamSession::onBytesWritten()
{
    m_lastProgress = camlog::Ms();
    pump();
}

void CamSession::onWatch()
{
    const qint64 now = camlog::Ms();
    if (m_socket->bytesToWrite() > 0 && now - m_lastProgress > StallLimitMs)
        Close(QStringLiteral("it does not read: nothing could be sent for %1 s").arg(StallLimitMs / 1000));
    else if (now - m_lastInput > SilenceLimitMs)
        Close(QStringLiteral("silent for %1 s").arg(SilenceLimitMs / 1000));
}

void CamSession::onDisconnected()
{
    if (!m_closing)
        camlog::Info(QStringLiteral("disconnected"),
            QStringLiteral("CamSession::onDisconnected, %1 closed the command connection").arg(m_peer));
    finish();
}
