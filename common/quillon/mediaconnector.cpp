#include "mediaconnector.h"

#include "IMediaTransport.h"
#include "mclienttransport.h"

#include <QDebug>
#include <QPointer>
#include <QTcpSocket>

CMediaConnector::CMediaConnector(QObject* parent) : QObject(parent)
{
    qDebug().nospace() << "CMediaConnector::CMediaConnector, create. parent=" << static_cast<void*>(parent);
}

CMediaConnector::~CMediaConnector()
{
    qDebug() << "CMediaConnector::~CMediaConnector, delete.";
    if (m_pendingTransport) {
        QPointer<CMClientTransport> transport = m_pendingTransport;
        m_pendingTransport = nullptr;
        m_transport = nullptr;
        transport->Close();
        if (transport)
            transport->Dispose();
    }
}

CMClientTransport* CMediaConnector::GetTransport() const
{
    return m_transport.data();
}

CMClientTransport* CMediaConnector::GetPendingTransport() const
{
    return m_pendingTransport.data();
}

bool CMediaConnector::Openn(QString const& address, int mediaFlag, IMediaTransportIndication* sink)
{
    qDebug().nospace().noquote() << "CMediaConnector::Openn, begin..., dcaddress=" << address
                                 << ",sink=" << static_cast<void*>(sink);
    if (m_pendingTransport) {
        qWarning().nospace() << "CMediaConnector::Openn, invalid status. transport="
                             << static_cast<void*>(static_cast<IMediaTransport*>(m_pendingTransport.data()));
        return false;
    }
    QString host;
    unsigned short port = 0;
    IMediaTransport::ParseAddress(address, host, port);
    if (host.isEmpty() || port <= 1000) {
        qWarning().nospace().noquote() << "CMediaConnector::Openn, invalid arg. host:" << host << ",port:" << port;
        return false;
    }

    m_peerHost = host;
    m_sink = sink;
    m_mediaFlag = mediaFlag;
    QTcpSocket* socket = new QTcpSocket(parent());
    connect(socket, &QTcpSocket::connected, this, &CMediaConnector::OnCommdConnected);
    CMClientTransport* transport = new CMClientTransport(parent(), this);
    transport->SetCommdSocket(socket);
    m_pendingTransport = transport;
    m_transport = transport;
    socket->connectToHost(host, port, QIODevice::ReadWrite);
    qDebug() << "CMediaConnector::Openn, success.";
    return true;
}

void CMediaConnector::OnCommdConnected()
{
    qDebug() << "CMediaConnector::OnCommdConnected, success.";
    // The owner may close or delete us, or the transport, from its callbacks.
    QPointer<CMediaConnector> self(this);
    QPointer<CMClientTransport> transport = m_transport;
    if (m_sink)
        m_sink->OnTransportIndication(m_pendingTransport.data(), 0);
    if (!self)
        return;
    if (m_sink)
        m_sink->OnDeviceStateNotSynced();
    if (self && transport)
        transport->StartKeepAlive();
}

void CMediaConnector::OnTransportIndication(IMediaTransport* transport, int code)
{
    if (code != 0)
        transport = nullptr;
    else
        m_pendingTransport = nullptr;
    if (m_sink) {
        m_sink->OnTransportIndication(transport, code);
        if (code == 0)
            m_sink->OnVideoConnectSuccess();
    }
}

bool CMediaConnector::MediaConnect(bool highDefinition)
{
    if (m_pendingTransport)
        return m_pendingTransport->MediaConnect(MediaPort, highDefinition);
    if (m_transport && !m_transport->GetVideoSocket())
        return m_transport->MediaConnect(MediaPort, highDefinition);
    return false;
}

void CMediaConnector::CloseMedia()
{
    if (m_transport)
        m_transport->MediaDisconnect();
}

void CMediaConnector::Close()
{
    qDebug() << "CMediaConnector::Close, begin...,";
    if (m_pendingTransport) {
        CMClientTransport* transport = m_pendingTransport.data();
        m_pendingTransport = nullptr;
        // A command channel still connecting must report nothing later.
        QPointer<QTcpSocket> socket = transport->GetCommdSocket();
        if (socket)
            disconnect(socket, &QTcpSocket::connected, this, &CMediaConnector::OnCommdConnected);
        transport->Close();
        if (socket && socket->state() != QAbstractSocket::ConnectedState)
            socket->abort();
    }
    qDebug() << "CMediaConnector::Close, success.";
}
