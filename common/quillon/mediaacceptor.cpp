#include "mediaacceptor.h"

#include "IMediaTransport.h"
#include "mservertransport.h"

#include <QDebug>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

CMediaAcceptor::CMediaAcceptor(QObject* parent) : QObject(parent)
{
    qDebug().nospace() << "CMediaAcceptor::CMediaAcceptor, create. parent=" << static_cast<void*>(parent);
}

CMediaAcceptor::~CMediaAcceptor()
{
    qDebug() << "CMediaAcceptor::~CMediaAcceptor, delete.";
}

bool CMediaAcceptor::Fail(const char* text)
{
    qWarning() << text;
    Close();
    return false;
}

bool CMediaAcceptor::Openn(QString const& address, short mediaPort, int mediaFlag, IMediaTransportIndication* sink)
{
    qDebug().nospace().noquote() << "CMediaAcceptor::Openn, aaddress=" << address << ",sink=" << static_cast<void*>(sink)
                                 << ",mediaflag=" << mediaFlag;
    if (m_sink) {
        qWarning() << "CMediaAcceptor::Openn, invalid status. acceptor has open.";
        return false;
    }
    m_sink = sink;
    m_mediaPort = static_cast<unsigned short>(mediaPort);
    m_mediaFlag = mediaFlag;
    QString host;
    unsigned short port = m_commandPort;
    if (IMediaTransport::ParseAddress(address, host, port))
        m_commandPort = port;

    if (!m_commdsvr)
        m_commdsvr = new QTcpServer(this);
    if (!m_videosvr)
        m_videosvr = new QTcpServer(this);
    if (!m_audiosvr)
        m_audiosvr = new QTcpServer(this);

    if (!m_commdsvr->listen(m_listenAddress, m_commandPort))
        return Fail("CMediaAcceptor::Openn, m_commdsvr listen falied.");
    if (!connect(m_commdsvr, &QTcpServer::newConnection, this, &CMediaAcceptor::OnCommdConnection, Qt::UniqueConnection))
        return Fail("CMediaAcceptor::Openn, connect m_commdsvr falied.");
    if (mediaFlag & MediaFlagVideo) {
        if (!m_videosvr->listen(m_listenAddress, m_mediaPort))
            return Fail("CMediaAcceptor::Openn, m_videosvr listen falied.");
        if (!connect(m_videosvr, &QTcpServer::newConnection, this, &CMediaAcceptor::OnVideoConnection, Qt::UniqueConnection))
            return Fail("CMediaAcceptor::Openn, connect m_videosvr falied.");
    }
    if (mediaFlag & MediaFlagAudio) {
        if (!m_audiosvr->listen(m_listenAddress, quint16(m_mediaPort + 1)))
            return Fail("CMediaAcceptor::Openn, m_audiosvr listen falied.");
        if (!connect(m_audiosvr, &QTcpServer::newConnection, this, &CMediaAcceptor::OnAudioConnection, Qt::UniqueConnection))
            return Fail("CMediaAcceptor::Openn, connect m_audiosvr falied.");
    }
    return true;
}

void CMediaAcceptor::Close()
{
    if (!m_sink)
        return;
    m_sink = nullptr;
    for (QTcpServer* server : {m_commdsvr, m_videosvr, m_audiosvr}) {
        if (!server)
            continue;
        disconnect(server, &QTcpServer::newConnection, this, nullptr);
        server->close();
    }
    qDebug().nospace() << "CMediaAcceptor::Close, m_tempclis=" << m_tempclis.size();
    // Taken out first, and held by guards: each Close() waits for a logout
    // reply and runs events, during which any of them (or we) may go away.
    QList<QPointer<CMServerTransport>> pending;
    for (IMediaTransport* transport : qAsConst(m_tempclis))
        pending << static_cast<CMServerTransport*>(transport);
    m_tempclis.clear();
    QPointer<CMediaAcceptor> self(this);
    for (const QPointer<CMServerTransport>& transport : qAsConst(pending)) {
        if (!transport)
            continue;
        transport->Close();
        if (!self)
            return;
        if (transport)
            transport->Dispose();
    }
}

bool CMediaAcceptor::OnLoginInfomation(QString& name, QString& password, int& number, QSize& videoSize)
{
    if (!m_sink)
        return false;
    m_sink->OnLoginInfomation(name, password, number, videoSize);
    return true;
}

void CMediaAcceptor::OnCommdConnection()
{
    while (m_commdsvr && m_commdsvr->hasPendingConnections()) {
        QTcpSocket* socket = m_commdsvr->nextPendingConnection();
        if (!socket)
            continue;
        const QString ip = socket->peerAddress().toString();
        if (m_tempclis.contains(ip)) {
            qWarning().nospace().noquote() << "CMediaAcceptor::OnCommdConnection, find old client. ip=" << ip;
            // The older connection of that client is stale: let it go with its
            // sockets (after its logout wait, should one be running).
            IMediaTransport* old = m_tempclis.take(ip);
            static_cast<CMServerTransport*>(old)->Dispose();
        }
        CMServerTransport* transport = new CMServerTransport(*this, socket);
        m_tempclis.insert(transport->GetPeerIP(), transport);
    }
}

void CMediaAcceptor::OnVideoConnection()
{
    OnMediaConnection(m_videosvr, true);
}

void CMediaAcceptor::OnAudioConnection()
{
    OnMediaConnection(m_audiosvr, false);
}

void CMediaAcceptor::OnMediaConnection(QTcpServer* server, bool video)
{
    QPointer<CMediaAcceptor> self(this);
    while (self && server && server->hasPendingConnections()) {
        QTcpSocket* socket = server->nextPendingConnection();
        if (!socket)
            continue;
        const QString ip = socket->peerAddress().toString();
        CMServerTransport* transport = static_cast<CMServerTransport*>(m_tempclis.value(ip, nullptr));
        if (!transport) {
            if (video)
                qWarning().nospace().noquote() << "CMediaAcceptor::OnVideoConnection, find client failed. ip=" << ip;
            else
                qWarning().nospace().noquote() << "CMediaAcceptor::OnAudioConnection, find client failed. ip=" << ip;
            socket->close();
            socket->deleteLater();
            continue;
        }
        if (video)
            transport->SetVideoSocket(socket);
        else
            transport->SetAudioSocket(socket);
        if (transport->SocketReady(m_mediaFlag)) {
            m_tempclis.remove(ip);
            if (m_sink)
                m_sink->OnTransportIndication(transport, 0);
        }
    }
}

void CMediaAcceptor::OnConnectTimerout()
{
    // Pending clients carry no deadline yet: the walk changes nothing.
    for (auto it = m_tempclis.cbegin(); it != m_tempclis.cend(); ++it) {
    }
}
