#include "camsession.h"

#include "IMediaTransport.h"
#include "camdevice.h"
#include "campdu.h"
#include "dedoruzavpdu.h"
#include "peloruspdu.h"

#include <QDataStream>
#include <QDebug>
#include <QTcpSocket>

namespace {

QString hexType(quint32 type)
{
    return QStringLiteral("0x%1").arg(type, 8, 16, QLatin1Char('0')).toUpper().replace(QLatin1String("0X"), QLatin1String("0x"));
}

} // namespace

CamSession::CamSession(QTcpSocket* socket, CamDevice* device, QObject* parent)
    : QObject(parent), m_socket(socket), m_device(device)
{
    m_socket->setParent(this);
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_peer = IMediaTransport::MakeAddress(m_socket->peerAddress().toString(), m_socket->peerPort());
    connect(m_socket, &QTcpSocket::readyRead, this, &CamSession::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &CamSession::onDisconnected);
    m_device->AddSession(this);
    qInfo().noquote() << QStringLiteral("CamSession::CamSession, command connection from %1, sessions=%2")
                             .arg(m_peer)
                             .arg(m_device->SessionCount());
}

CamSession::~CamSession()
{
    m_device->RemoveSession(this);
}

bool CamSession::Send(const CPduBase& pdu)
{
    if (m_closing || m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    QByteArray bytes(int(pdu.GetLength()), '\0');
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setByteOrder(IMediaTransport::SysByteOrder());
    pdu.Encode(stream);
    stream << quint32(~pdu.GetType());
    return m_socket->write(bytes) == bytes.size();
}

void CamSession::onReadyRead()
{
    while (!m_closing) {
        switch (m_reader.ReadFrame(*m_socket)) {
        case CCommandFrameReader::NeedMore:
            return;
        case CCommandFrameReader::BadLength:
            qWarning().noquote() << QStringLiteral("CamSession::onReadyRead, bad frame length from %1; input dropped").arg(m_peer);
            return;
        case CCommandFrameReader::BadTrailer:
            qWarning().noquote() << QStringLiteral("CamSession::onReadyRead, bad trailer from %1; input dropped").arg(m_peer);
            return;
        case CCommandFrameReader::Frame:
            break;
        }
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
        qInfo().noquote() << QStringLiteral("CamSession::OnCommand, %1 keep-alive stamp=%2").arg(m_peer).arg(pdu.GetTimeStamp());
        Send(pdu);
        return true;
    }
    case PduType::ServiceLogout: {
        qInfo().noquote() << QStringLiteral("CamSession::OnCommand, %1 logout; answered, closing").arg(m_peer);
        Send(CServiceLogoutPdu(0));
        m_closing = true;
        m_socket->disconnectFromHost();
        return false;
    }
    case PduType::ServiceLoginRqst: {
        // No login is needed here; a client that logs in anyway is let in.
        CServiceLoginRqstPdu rqst;
        rqst.Decode(body);
        qInfo().noquote() << QStringLiteral("CamSession::OnCommand, %1 login request from '%2' accepted")
                                 .arg(m_peer, QString::fromUtf8(rqst.GetIdentity().c_str()));
        Send(CServiceLoginRespPdu("brevant-cam", 0, 0, 0, 0, 0));
        return true;
    }
    case PduType::NewSearch: {
        CNewSearchPdu pdu;
        pdu.Decode(body);
        qInfo().noquote() << QStringLiteral("CamSession::OnCommand, %1 announced itself as '%2'")
                                 .arg(m_peer, QString::fromUtf8(pdu.GetShowName().c_str()));
        return true;
    }
    case PduType::ClientStateSync:
        onStateSync(body);
        return true;
    case PduType::DocCCommand: {
        CDocCCommandPdu pdu;
        if (!pdu.Decode(body)) {
            qWarning().noquote() << QStringLiteral("CamSession::OnCommand, %1 short control command").arg(m_peer);
            return true;
        }
        m_device->ApplyControl(this, pdu.GetCommand(), pdu.GetParameter());
        return true;
    }
    case PduType::DocCImageCommand: {
        CDocCImageCommandPdu pdu;
        if (!pdu.Decode(body)) {
            qWarning().noquote() << QStringLiteral("CamSession::OnCommand, %1 short image request").arg(m_peer);
            return true;
        }
        qInfo().noquote() << QStringLiteral("CamSession::OnCommand, %1 image request command=%2 name='%3'")
                                 .arg(m_peer)
                                 .arg(pdu.GetCommand())
                                 .arg(QString::fromUtf8(pdu.GetFileName().c_str()));
        if (pdu.GetCommand() == CDocCImageCommandPdu::RequestImage)
            m_device->RequestImage(this, pdu.GetFileName());
        return true;
    }
    case PduType::Event:
    case PduType::Point: {
        const bool pointer = type == PduType::Point;
        CPointPdu point;
        CEventPdu event;
        CEventPdu& pdu = pointer ? static_cast<CEventPdu&>(point) : event;
        pdu.Decode(body);
        const QPoint first = pdu[0];
        qInfo().noquote() << QStringLiteral("CamSession::OnCommand, %1 %2 action=%3 points=%4 first=(%5,%6)%7")
                                 .arg(m_peer, pointer ? QStringLiteral("pointer") : QStringLiteral("annotation"))
                                 .arg(unsigned(pdu.GetAction()))
                                 .arg(pdu.GetCount())
                                 .arg(first.x())
                                 .arg(first.y())
                                 .arg(pointer ? QStringLiteral(" degrees=%1").arg(point.GetDegrees()) : QString());
        return true;
    }
    case PduType::VideoPlay: {
        CCamVideoPlayCommandPdu pdu;
        if (!pdu.Decode(body)) {
            qWarning().noquote() << QStringLiteral("CamSession::OnCommand, %1 bad video-play command").arg(m_peer);
            return true;
        }
        qInfo().noquote() << QStringLiteral("CamSession::OnCommand, %1 video-play command=%2 items=%3")
                                 .arg(m_peer)
                                 .arg(pdu.command)
                                 .arg(pdu.items.size());
        if (pdu.command == CVideoPlayPdu::CommandQueryAnswer)
            m_device->VideoPlayQueryAnswered(this);
        for (const auto& item : qAsConst(pdu.items))
            m_device->VideoPlayCommand(this, item.id, item.value);
        return true;
    }
    default:
        qInfo().noquote() << QStringLiteral("CamSession::OnCommand, %1 type %2 (%3 bytes) ignored")
                                 .arg(m_peer, hexType(type))
                                 .arg(m_length);
        return true;
    }
}

void CamSession::onStateSync(QDataStream& body)
{
    CDeviceStateSyncPdu rqst;
    if (!rqst.Decode(body)) {
        qWarning().noquote() << QStringLiteral("CamSession::OnCommand, %1 bad state-sync message command=%2")
                                    .arg(m_peer)
                                    .arg(rqst.command);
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
        qInfo().noquote() << QStringLiteral("CamSession::OnCommand, %1 snapshot request; sent stamp=%2 state=%3 items=%4")
                                 .arg(m_peer)
                                 .arg(m_stamp)
                                 .arg(stateTypeName(snapshot.currentState))
                                 .arg(snapshot.items.size());
        Send(snapshot);
        break;
    }
    case CClientStateSyncPdu::CommandNotify: {
        CDeviceStateSyncPdu answer(CClientStateSyncPdu::CommandNotify);
        const bool good = m_snapshotSent && rqst.timeStamp != 0 && rqst.timeStamp == m_stamp;
        answer.notifyFlag = good ? 1 : 0;
        answer.timeStamp = good ? m_stamp : 0;
        qInfo().noquote() << QStringLiteral("CamSession::OnCommand, %1 notification request stamp=%2 %3")
                                 .arg(m_peer)
                                 .arg(rqst.timeStamp)
                                 .arg(good ? "accepted" : "refused");
        Send(answer);
        m_notifying = good;
        if (!good) {
            m_snapshotSent = false;
            m_stamp = 0;
        } else if (m_dirty) {
            m_dirty = false;
            SendChange(m_device->EverythingChanged());
        }
        break;
    }
    case CClientStateSyncPdu::CommandSwitchState:
        qInfo().noquote() << QStringLiteral("CamSession::OnCommand, %1 state switch to %2 (stamp %3)")
                                 .arg(m_peer)
                                 .arg(rqst.targetState)
                                 .arg(rqst.timeStamp);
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
    qInfo().noquote() << QStringLiteral("CamSession::SendChange, %1 stamp=%2 state=%3 current items=%4 other items=%5")
                             .arg(m_peer)
                             .arg(pdu.timeStamp)
                             .arg(stateTypeName(pdu.currentState))
                             .arg(pdu.currentItems.size())
                             .arg(pdu.items.size());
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

void CamSession::SendImage(unsigned command, const QString& name, const QByteArray& jpeg, unsigned commandFlag)
{
    const std::string fileName = name.toUtf8().toStdString();
    const unsigned total = unsigned(jpeg.size());
    unsigned part = 0;
    for (int offset = 0; offset < jpeg.size(); offset += int(CDocCImageTransferPdu::MaxPartLength), ++part) {
        const unsigned length = unsigned(qMin<int>(int(CDocCImageTransferPdu::MaxPartLength), jpeg.size() - offset));
        CDocCImageTransferPdu chunk(command, fileName, total, part, length, commandFlag, jpeg.constData() + offset);
        Send(chunk);
    }
    qInfo().noquote() << QStringLiteral("CamSession::SendImage, %1 command=%2 name='%3' bytes=%4 chunks=%5")
                             .arg(m_peer)
                             .arg(command)
                             .arg(name)
                             .arg(total)
                             .arg(part);
}

void CamSession::SendVideoPlayQuery()
{
    Send(CCamVideoPlayQueryPdu());
}

void CamSession::onDisconnected()
{
    qInfo().noquote() << QStringLiteral("CamSession::onDisconnected, %1 closed the command connection").arg(m_peer);
    m_closing = true;
    m_device->RemoveSession(this);
    emit closed(this);
    deleteLater();
}
