#pragma once
// Client side of a session: opens the command channel to a device given as
// "host:port", creates the client transport and tells its owner how it went.
#include "quillon_export.h"

#include <QObject>
#include <QPointer>
#include <QString>

class IMediaTransport;
class IMediaTransportIndication;
class CMClientTransport;

class QUILLON_EXPORT CMediaConnector : public QObject {
    Q_OBJECT
public:
    // The fixed first media port of a device.
    static constexpr unsigned short MediaPort = 5544;

    explicit CMediaConnector(QObject* parent);
    ~CMediaConnector() override;

    virtual bool Openn(QString const& address, int mediaFlag, IMediaTransportIndication* sink);
    virtual void Close();
    virtual void CloseMedia();
    virtual bool MediaConnect(bool highDefinition);

    const QString& GetPeerHost() const { return m_peerHost; }
    int GetMediaFlag() const { return m_mediaFlag; }
    CMClientTransport* GetTransport() const;
    CMClientTransport* GetPendingTransport() const;

    // Called by the client transport: code 0 = channels up, otherwise failure.
    void OnTransportIndication(IMediaTransport* transport, int code);

public slots:
    void OnCommdConnected();

private:
    IMediaTransportIndication* m_sink = nullptr;
    // Guarded: the owner deletes the transport it has taken over whenever it likes.
    QPointer<CMClientTransport> m_pendingTransport;
    QPointer<CMClientTransport> m_transport;
    QString m_peerHost;
    int m_mediaFlag = 0;
};
