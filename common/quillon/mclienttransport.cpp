#include "mclienttransport.h"

#include "brevantsettings.h"
#include "mediaconnector.h"
#include "peloruspdu.h"

#include <QDateTime>
#include <QDebug>
#include <QPointer>
#include <QSettings>

CMClientTransport::CMClientTransport(QObject* parent, CMediaConnector* connector)
    : CMediaTransport(parent), m_connector(connector), m_owner(connector)
{
}

CMClientTransport::~CMClientTransport()
{
    m_keepAlive.stop();
}

void CMClientTransport::StartKeepAlive()
{
    connect(&m_keepAlive, &QTimer::timeout, this, &CMClientTransport::OnKeepAlive, Qt::UniqueConnection);
    m_keepAlive.start(KeepAliveMs);
}

void CMClientTransport::OnKeepAlive()
{
    CServiceKeepAlivePdu keepAlive(quint32(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch()));
    SendCommand(keepAlive);
    if (QDateTime::currentMSecsSinceEpoch() - GetLastReceive() > SilenceLimitMs) {
        if (m_sink)
            m_sink->OnTransportDisconnect(-1, this);
        else
            Close();
    }
}

bool CMClientTransport::MediaConnect(unsigned short port, bool highDefinition)
{
    qDebug().nospace() << "CMClientTransport::MediaConnect, begin..., media port:" << port;
    const QString host = m_owner ? m_owner->GetPeerHost() : QString();
    qDebug().nospace().noquote() << "CMClientTransport::MediaConnect, begin..., peerhost:" << host;
    const int mediaFlag = m_owner ? m_owner->GetMediaFlag() : 0;
    if (host.isEmpty() || port <= 1000) {
        qWarning() << "CMClientTransport::MediaConnect, host or port is invalid.";
        return false;
    }

    // One live connection per channel: a request made before the last one
    // connected replaces it (its socket would otherwise stay connected, and
    // unread).
    if (m_videoconn || m_audioconn)
        CMediaTransport::CloseMedia();
    SetStatus(StatusMediaConnecting);
    // After CloseMedia the owner is told again when the channels come back.
    m_connector = m_owner;
    if (mediaFlag & MediaFlagVideo) {
        QTcpSocket* socket = new QTcpSocket(this);
        connect(socket, &QTcpSocket::connected, this, &CMClientTransport::OnVideoConnected);
        SetVideoSocket(socket);
        QSettings settings(BrevantSettings::Organisation, BrevantSettings::Application);
        settings.beginGroup("dedOruzav");
        const bool allowed = settings.value("highDefinition", true).toBool();
        settings.endGroup();
        if (!(highDefinition && allowed))
            ++port;
        qDebug().nospace() << "CMClientTransport::MediaConnect, begin...,OnVideoConnected port:" << port;
        socket->connectToHost(host, port, QIODevice::ReadWrite);
    }
    if (mediaFlag & MediaFlagAudio) {
        QTcpSocket* socket = new QTcpSocket(this);
        connect(socket, &QTcpSocket::connected, this, &CMClientTransport::OnAudioConnected);
        SetAudioSocket(socket);
        socket->connectToHost(host, quint16(port + 1), QIODevice::ReadWrite);
    }
    qDebug() << "CMediaConnector::MediaConnect, success";
    return true;
}

void CMClientTransport::MediaDisconnect()
{
    CMediaTransport::CloseMedia();
}

void CMClientTransport::OnVideoConnected()
{
    qDebug() << "CMediaConnector::OnVideoConnected, success";
    if (!m_connector) {
        qDebug() << "CMediaConnector::OnVideoConnected, m_connector-------NULL";
        return;
    }
    MediaChannelConnected();
}

void CMClientTransport::OnAudioConnected()
{
    qDebug() << "CMediaConnector::OnAudioConnected, success";
    if (!m_connector)
        return;
    MediaChannelConnected();
}

void CMClientTransport::MediaChannelConnected()
{
    // Whichever channel connects first reports the media channels: the sockets
    // exist from MediaConnect on, connected or not.
    if (!SocketReady(m_connector->GetMediaFlag()))
        return;
    SetStatus(StatusMediaConnected);
    CMediaConnector* connector = m_connector.data();
    m_connector = nullptr;
    connector->OnTransportIndication(this, 0);
}

bool CMClientTransport::OnCommandPdu(QDataStream& stream)
{
    const unsigned int type = m_commdPdu.GetType();
    const unsigned int bodyLength = m_commdPdu.GetBodyLength();
    bool result = true;
    QPointer<CMClientTransport> self(this);
    switch (type) {
    case PduType::ServiceLogout:
        break;
    case PduType::ServiceKeepAlive: {
        CServiceKeepAlivePdu keepAlive;
        keepAlive.Decode(stream);
        break;
    }
    case PduType::ServiceLoginResp: {
        CServiceLoginRespPdu resp;
        result = resp.Decode(stream);
        if (result)
            result = HandleLoginResp(resp);
        break;
    }
    default:
        if (m_sink)
            result = m_sink->OnRecvCommand(int(type), stream, this);
        break;
    }
    if (!self)
        return result;
    qDebug().nospace() << "CMClientTransport::OnCommandPdu, type=" << type << ",len=" << bodyLength;
    return result;
}

bool CMClientTransport::HandleLoginResp(CServiceLoginRespPdu& resp)
{
    if (resp.GetResult() != 0) {
        qWarning().nospace() << "CMClientTransport::HandleLoginResp, command failed. ret=" << resp.GetResult();
        if (m_connector) {
            QPointer<CMClientTransport> self(this);
            m_connector->OnTransportIndication(nullptr, -1);
            if (!self)
                return false;
        }
        return false;
    }
    qDebug() << "CMClientTransport::HandleLoginResp, command ok.";
    SetStatus(StatusLoggedIn);
    StartKeepAlive();
    return true;
}

void CMClientTransport::Close()
{
    qDebug() << "CMClientTransport::Close, begin...,";
    m_keepAlive.stop();
    disconnect(&m_keepAlive, &QTimer::timeout, this, &CMClientTransport::OnKeepAlive);
    m_connector = nullptr;
    m_owner = nullptr;
    QPointer<CMClientTransport> self(this);
    CMediaTransport::Close();
    if (!self)
        return;
    qDebug() << "CMClientTransport::Close, success.";
}

void CMClientTransport::OnCommdError(QAbstractSocket::SocketError error)
{
    qDebug() << "CMClientTransport::OnCommdError";
    if (m_sink) {
        CMediaTransport::OnCommdError(error);
        return;
    }
    CMediaTransport::OnCommdError(error);
    if (m_connector) {
        CMediaConnector* connector = m_connector.data();
        m_connector = nullptr;
        connector->OnTransportIndication(nullptr, -1);
    }
}
