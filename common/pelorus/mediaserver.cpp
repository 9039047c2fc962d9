#include "mediaserver.h"

#include "commpdu.h"
#include "mservertransport.h"

#include <QDebug>
#include <QMetaType>
#include <QPointer>
#include <QtEndian>

#include <climits>
#include <cstring>

namespace {
// Shared by every server of the process: peers see one sequence of frames.
QAtomicInteger<quint32> s_frameNumber {0};
} // namespace

CMediaServer::CMediaServer(QObject* parent)
    : QObject(parent), m_acceptor(this), m_buffer(this), m_videoSize(1024, 768), m_name(QStringLiteral("qt tamsel"))
{
    qRegisterMetaType<CRefBuff*>("CRefBuff*");
    qDebug().nospace() << "CMediaServer::CMediaServer, create. parent=" << static_cast<void*>(parent);
}

CMediaServer::~CMediaServer()
{
    qDebug() << "CMediaServer::~CMediaServer, delete.";
    // The clients still point at us as their sink; the acceptor (and with it
    // their sockets) goes only after our own members, so cut them loose now.
    const QList<IMediaTransport*> clients = m_clients.values();
    m_clients.clear();
    m_clientCount.storeRelease(0);
    for (IMediaTransport* transport : clients) {
        transport->OpenWith(nullptr);
        delete transport;
    }
}

bool CMediaServer::Openn(IMediaSourceSink* sink, QString const& address, int mediaFlag, short mediaPort)
{
    qDebug().nospace().noquote() << "CMediaServer::Openn, aaddress=" << address << ",sink=" << static_cast<void*>(sink)
                                 << ",mediaflag=" << mediaFlag;
    if (m_open) {
        // Closing here would drop the clients of the session that is open.
        qWarning() << "CMediaServer::Openn, invalid status. server has open.";
        return false;
    }
    m_sink = sink;
    if (!m_acceptor.Openn(address, mediaPort, mediaFlag, this)) {
        qWarning() << "CMediaServer::Openn, acceptor Openn falied.";
        Close();
        return false;
    }
    // Connected once and kept: a frame accepted while the server closes must
    // still reach the slot that gives its buffer back.
    if (!m_sendConnected) {
        m_sendConnected = bool(
            connect(this, &CMediaServer::onSendMediaData, this, &CMediaServer::OnSendMediaData, Qt::QueuedConnection));
        if (!m_sendConnected) {
            qWarning() << "CMediaServer::Openn, connect onSendMediaData falied.";
            Close();
            return false;
        }
    }
    m_open = true;
    return true;
}

void CMediaServer::Close()
{
    // No frame is accepted from here on (other threads test the count).
    const QList<IMediaTransport*> clients = m_clients.values();
    m_clients.clear();
    updateClientCount();
    m_open = false;
    m_acceptor.Close();
    m_sink = nullptr;
    qDebug().nospace() << "CMediaServer::Close, m_clients=" << clients.size();
    // Each Close() below waits for the logout reply and runs events, during
    // which other clients may come and go: none reports to us any more, and
    // each is guarded.
    struct Guarded {
        IMediaTransport* transport;
        QPointer<QObject> object; // null from the start for a transport that is no QObject
        bool isObject;
    };
    QList<Guarded> guarded;
    for (IMediaTransport* transport : clients) {
        transport->OpenWith(nullptr);
        QObject* object = dynamic_cast<QObject*>(transport);
        guarded.append(Guarded {transport, object, object != nullptr});
    }
    for (const Guarded& g : qAsConst(guarded)) {
        if (g.isObject && !g.object)
            continue;
        g.transport->Close();
        if (g.isObject && !g.object)
            continue;
        dropTransport(g.transport, false);
    }
}

void CMediaServer::CloseMedia()
{
    // Clients open and close their own media channels; nothing to do here.
    qDebug() << "CMediaServer::CloseMedia, nothing to close.";
}

bool CMediaServer::MediaConnect(bool on)
{
    // The server never connects media channels: clients connect to it.
    qDebug().nospace() << "CMediaServer::MediaConnect, not supported. on=" << on;
    return false;
}

bool CMediaServer::SendCommand(CPduBase& pdu)
{
    const QList<IMediaTransport*> clients = m_clients.values();
    for (IMediaTransport* transport : clients) {
        if (isLoggedIn(transport))
            transport->SendCommand(pdu);
    }
    return true;
}

bool CMediaServer::SendAudioData(char const* data, long size)
{
    return sendMediaData(data, size, AudioKind);
}

bool CMediaServer::SendVideoData(char const* data, long size, signed char kind)
{
    return sendMediaData(data, size, kind);
}

bool CMediaServer::sendMediaData(char const* data, long size, signed char kind)
{
    if (size <= 0 || !data || m_clientCount.loadAcquire() == 0)
        return false;
    CRefBuff* buff = size <= long(INT_MAX - FrameHeaderLength) ? m_buffer.GetFreeBuff(FrameHeaderLength + size, false)
                                                                : nullptr;
    if (!buff) {
        qWarning().nospace() << "CMediaServer::sendMediaData, no send buff. drop, size=" << size;
        return false;
    }

    uchar* p = reinterpret_cast<uchar*>(buff->data);
    const quint32 number = s_frameNumber.fetchAndAddOrdered(1) + 1;
    qToLittleEndian<quint32>(FrameMagic, p);
    qToLittleEndian<quint32>(FrameConstant, p + 4);
    qToLittleEndian<quint32>(quint32(size), p + 8);
    qToLittleEndian<qint32>(qint32(kind), p + 12);
    qToLittleEndian<quint32>(FrameVersion, p + 16);
    qToLittleEndian<quint32>(number, p + 20);
    std::memcpy(p + FrameHeaderLength, data, size_t(size));
    buff->length = int(size) + FrameHeaderLength;
    buff->kind = kind;

    buff->AddReference();
    emit onSendMediaData(buff, kind != AudioKind);
    return true;
}

void CMediaServer::OnSendMediaData(CRefBuff* buff, bool isVideo)
{
    if (!buff)
        return;
    // Each transport copies the bytes into its socket, so one buffer serves all.
    const QList<IMediaTransport*> clients = m_clients.values();
    for (IMediaTransport* transport : clients) {
        if (isVideo)
            transport->SendVideoData(buff);
        else
            transport->SendAudioData(buff);
    }
    buff->RelReference();
    m_buffer.DoFreeBuffer(buff, false);
}

void CMediaServer::OnLoginInfomation(QString& name, QString& password, int& number, QSize& videoSize)
{
    name = m_name;
    password = m_loginPassword;
    number = 0;
    videoSize = m_videoSize;
}

void CMediaServer::OnTransportIndication(IMediaTransport* transport, int code)
{
    if (code != 0 || !transport)
        return;
    const QString ip = transport->GetPeerIP();
    // Media channels that arrive before a successful login never carry video
    // and must not receive commands: such a session is not served.
    if (!isLoggedIn(transport)) {
        qWarning().nospace().noquote() << "CMediaServer::OnTransportIndication, client not logged in. drop, ip=" << ip;
        dropTransport(transport, true);
        return;
    }
    transport->OpenWith(this);
    IMediaTransport* old = m_clients.value(ip, nullptr);
    if (old && old != transport) {
        // The same host came back: its older session would otherwise stay
        // unreachable, and its later disconnect would remove the new one.
        qWarning().nospace().noquote() << "CMediaServer::OnTransportIndication, replace old client. ip=" << ip;
        old->OpenWith(nullptr);
        dropTransport(old, true);
    }
    m_clients.insert(ip, transport);
    updateClientCount();
}

void CMediaServer::OnDeviceStateNotSynced()
{
    // A server has no device state to synchronise.
    qDebug() << "CMediaServer::OnDeviceStateNotSynced, ignored.";
}

void CMediaServer::OnVideoConnectSuccess()
{
    // Clients appear through OnTransportIndication once their channels are complete.
    qDebug() << "CMediaServer::OnVideoConnectSuccess, ignored.";
}

void CMediaServer::OnTransportDisconnect(int reason, IMediaTransport* transport)
{
    const QString ip = transport ? transport->GetPeerIP() : QString();
    qWarning().nospace().noquote() << "CMediaServer::OnTransportDisconnect, reason=" << reason << ",ip=" << ip;
    if (!transport || m_clients.value(ip, nullptr) != transport)
        return;
    m_clients.remove(ip);
    updateClientCount();
    // We are inside one of its own slots: no callbacks from here on, gone later.
    transport->OpenWith(nullptr);
    dropTransport(transport, true);
}

bool CMediaServer::OnRecvCommand(int type, QDataStream& stream, IMediaTransport*)
{
    if (m_sink)
        m_sink->OnCommdReceived(type, stream);
    return true;
}

void CMediaServer::OnRecvVideoData(char const*, long, IMediaTransport*) {}

void CMediaServer::OnRecvAudioData(char const*, long, IMediaTransport*) {}

bool CMediaServer::isLoggedIn(IMediaTransport* transport)
{
    CMServerTransport* server = dynamic_cast<CMServerTransport*>(transport);
    return server && server->IsLoggedIn();
}

void CMediaServer::dropTransport(IMediaTransport* transport, bool later)
{
    // After the logout wait of its own, should one be on the stack.
    if (CMediaTransport* media = dynamic_cast<CMediaTransport*>(transport)) {
        if (later)
            media->deleteLater();
        else
            media->Dispose();
    } else if (QObject* object = dynamic_cast<QObject*>(transport)) {
        if (later)
            object->deleteLater();
        else
            delete object;
    } else {
        delete transport;
    }
}
