#pragma once
// The client's session duties on top of CMediaTransport: keep-alive, loss
// detection, login response and the opening of the media channels.
#include "mediatransport.h"
#include "quillon_export.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include "mediaconnector.h"

class CServiceLoginRespPdu;

class QUILLON_EXPORT CMClientTransport : public CMediaTransport {
    Q_OBJECT
public:
    static constexpr int KeepAliveMs = 5000;
    static constexpr qint64 SilenceLimitMs = 11000;

    CMClientTransport(QObject* parent, CMediaConnector* connector);
    ~CMClientTransport() override;

    virtual void StartKeepAlive();

    bool MediaConnect(unsigned short port, bool highDefinition);
    void MediaDisconnect();
    bool HandleLoginResp(CServiceLoginRespPdu& resp);

    bool IsKeepAliveActive() const { return m_keepAlive.isActive(); }
    CMediaConnector* GetConnector() const { return m_connector; }

public slots:
    void Close() override;
    void OnKeepAlive();
    void OnAudioConnected();
    void OnVideoConnected();
    void OnCommdError(QAbstractSocket::SocketError error) override;

protected:
    bool OnCommandPdu(QDataStream& stream) override;

private:
    void MediaChannelConnected();

    QTimer m_keepAlive;
    // To be told when the media channels are up; cleared once told.
    QPointer<CMediaConnector> m_connector;
    // Where the peer host and media flag come from, for every MediaConnect.
    QPointer<CMediaConnector> m_owner;
};
