#include "mcnetwork.h"

#include "commpdu.h"
#include "mclienttransport.h"
#include "mediaconnector.h"

#include <QDebug>
#include <QPointer>
#include <QUuid>

MCNetwork::MCNetwork(QObject* parent, IMediaClientSink* sink) : CMediaClient(parent, sink)
{
    qDebug().nospace() << "MCNetwork::MCNetwork, create. parent=" << parent;
}

MCNetwork::~MCNetwork()
{
    qDebug() << "MCNetwork::~MCNetwork, delete.";
}

bool MCNetwork::Openn(IMediaSourceSink* sink, const QString& aaddress, int mediaflag, short port)
{
    qDebug().nospace().noquote() << "MCNetwork::Openn, begin..., dcaddress:" << aaddress;
    m_openSink = sink;
    m_mediaFlag = mediaflag;
    m_port = port;

    // A connector still trying to connect would report into the new session,
    // so an earlier attempt is closed as well as an earlier connection.
    if (m_transport || m_connector) {
        Close();
        // Opened again while the old session was logging out: that later
        // request stands, and this one gives way to it.
        if (m_transport || m_connector) {
            qWarning() << "MCNetwork::Openn, superseded by a later Openn.";
            return false;
        }
    }

    m_connector = new CMediaConnector(this);
    if (!m_connector->Openn(aaddress, mediaflag, this)) {
        qWarning() << "MCNetwork::Openn, CMediaTransport Openn failed.";
        Close();
        return false;
    }

    const bool ok = CMediaClient::Openn(sink, aaddress, mediaflag, port);
    qDebug() << "MCNetwork::Openn, success.";
    return ok;
}

void MCNetwork::Close()
{
    qDebug() << "MCNetwork::Close, begin...,";
    // Both are taken first: the logout waits below run events, and an Openn
    // in between starts a session that this Close must leave alone.
    CMediaConnector* connector = m_connector;
    IMediaTransport* transport = m_transport;
    m_connector = nullptr;
    m_transport = nullptr;
    if (connector) {
        // A transport that never reached us is forgotten by the connector's
        // Close(); it is released here so that no command socket stays behind.
        // Deferred: we may be inside one of its own callbacks.
        QPointer<CMClientTransport> pending = connector->GetPendingTransport();
        connector->Close();
        delete connector;
        if (pending && static_cast<IMediaTransport*>(pending.data()) != transport)
            pending->deleteLater();
    }
    if (transport) {
        transport->Close();
        release(transport);
    }
    if (m_connector || m_transport) {
        // Opened again during the wait: the new session keeps its pipeline.
        qDebug() << "MCNetwork::Close, success. (a new session is open)";
        return;
    }
    CMediaClient::Close();
    qDebug() << "MCNetwork::Close, success.";
}

void MCNetwork::CloseMedia()
{
    if (!m_connector)
        return;
    m_connector->CloseMedia();
    CMediaClient::Close();
}

bool MCNetwork::MediaConnect(bool on)
{
    return m_connector ? m_connector->MediaConnect(on) : false;
}

bool MCNetwork::SendCommand(CPduBase& pdu)
{
    return m_transport ? m_transport->SendCommand(pdu) : false;
}

bool MCNetwork::SendAudioData(const char*, long)
{
    if (m_transport)
        qWarning() << "MCNetwork::SendAudioData, no implemetation.";
    return false;
}

bool MCNetwork::SendVideoData(const char*, long, signed char)
{
    return false;
}

bool MCNetwork::IsConnected() const
{
    return m_transport != nullptr;
}

void MCNetwork::OnLoginInfomation(QString& identity, QString& password, int& value, QSize& size)
{
    identity = QUuid::createUuid().toString();
    password.clear();
    value = 0;
    size = QSize(1024, 768);
}

void MCNetwork::OnTransportIndication(IMediaTransport* transport, int code)
{
    if (transport && code == 0) {
        m_transport = transport;
        transport->OpenWith(this);
    }
    qDebug() << "MCNetwork::OnTransportIndication";
    if (IMediaClientSink* sink = m_clientSink)
        sink->OnMediaOpenn(code);
}

void MCNetwork::OnDeviceStateNotSynced()
{
    if (IMediaClientSink* sink = m_clientSink)
        sink->OnDeviceStateNotSynced();
}

void MCNetwork::OnVideoConnectSuccess()
{
    if (IMediaClientSink* sink = m_clientSink)
        sink->OnVideoConnectSuccess();
    // Closed from inside that call: nothing to reopen.
    if (!m_connector && !m_transport)
        return;
    if (!CMediaClient::Openn(m_openSink, QString(), m_mediaFlag, m_port)) {
        // The pipeline has closed the whole source; its client must not stay open.
        if (IMediaClientSink* sink = m_clientSink)
            sink->OnMediaClose(-1);
    }
}

bool MCNetwork::isCurrent(IMediaTransport* transport) const
{
    // A session being closed (taken out by Close) reports nothing any more:
    // not its loss, not its commands, not its media.
    return !transport || transport == m_transport;
}

void MCNetwork::release(IMediaTransport* transport)
{
    if (CMediaTransport* media = dynamic_cast<CMediaTransport*>(transport))
        media->Dispose();
    else
        delete transport;
}

void MCNetwork::OnTransportDisconnect(int reason, IMediaTransport* transport)
{
    if (!isCurrent(transport))
        return;
    if (IMediaClientSink* sink = m_clientSink)
        sink->OnMediaClose(reason);
}

bool MCNetwork::OnRecvCommand(int type, QDataStream& stream, IMediaTransport* transport)
{
    if (!isCurrent(transport))
        return true;
    IMediaClientSink* sink = m_clientSink;
    return sink ? sink->OnCommdReceived(type, stream) : true;
}

void MCNetwork::OnRecvVideoData(const char* data, long size, IMediaTransport* transport)
{
    if (isCurrent(transport))
        OnVideoReceived(data, size);
}

void MCNetwork::OnRecvAudioData(const char* data, long size, IMediaTransport* transport)
{
    if (!isCurrent(transport))
        return;
    if (IMediaClientSink* sink = m_clientSink)
        sink->OnAudioReceived(data, size);
}
