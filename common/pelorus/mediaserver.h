#pragma once
// Server-side media source: clients log in through the acceptor, and every
// frame and command the owner gives is sent to all of them. Frames may come
// from any thread; they reach the clients from the server's own thread.
#include "IMediaTransport.h"
#include "mediaacceptor.h"
#include "mediabuffer.h"
#include "mediaclient.h"
#include "pelorus_export.h"

#include <QAtomicInt>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>

class CPduBase;

class PELORUS_EXPORT CMediaServer : public QObject,
                                    public IMediaSource,
                                    private IMediaTransportIndication,
                                    private IMediaTransportSink {
    Q_OBJECT
public:
    // Layout of the frame sent on each client's video channel: a 24-byte
    // header ("KORD", 10000, payload size, kind, 1, frame number), then the
    // payload, no trailer.
    static constexpr int FrameHeaderLength = 24;
    static constexpr quint32 FrameMagic = 0x44524F4Bu; // "KORD"
    static constexpr quint32 FrameConstant = 10000;
    static constexpr quint32 FrameVersion = 1;
    static constexpr signed char AudioKind = 'A';

    explicit CMediaServer(QObject* parent);
    ~CMediaServer() override;

    // IMediaSource
    bool Openn(IMediaSourceSink* sink, QString const& address, int mediaFlag, short mediaPort) override;
    void Close() override;
    void CloseMedia() override;
    bool MediaConnect(bool on) override;
    bool SendCommand(CPduBase& pdu) override;
    // Both may be called from any thread.
    bool SendAudioData(char const* data, long size) override;
    bool SendVideoData(char const* data, long size, signed char kind) override;

    // What clients are told and checked against at login; later logins only.
    void SetLoginPassword(const QString& password) { m_loginPassword = password; }
    void SetName(const QString& name) { m_name = name; }
    void SetVideoSize(const QSize& size) { m_videoSize = size; }
    QString GetName() const { return m_name; }
    QSize GetVideoSize() const { return m_videoSize; }
    // Where the listeners bind (any IPv4 address unless set before Openn).
    void SetListenAddress(const QHostAddress& address) { m_acceptor.SetListenAddress(address); }

    // Safe from any thread.
    bool HasClients() const { return m_clientCount.loadAcquire() > 0; }
    int ClientCount() const { return m_clientCount.loadAcquire(); }
    // Server thread only.
    QStringList ClientIPs() const { return m_clients.keys(); }
    CMediaBuffer& MediaBuffer() { return m_buffer; }
    const CMediaAcceptor& Acceptor() const { return m_acceptor; }

signals:
    void onSendMediaData(CRefBuff* buff, bool isVideo);

public slots:
    void OnSendMediaData(CRefBuff* buff, bool isVideo);

private:
    // IMediaTransportIndication
    void OnLoginInfomation(QString& name, QString& password, int& number, QSize& videoSize) override;
    void OnTransportIndication(IMediaTransport* transport, int code) override;
    void OnDeviceStateNotSynced() override;
    void OnVideoConnectSuccess() override;

    // IMediaTransportSink
    void OnTransportDisconnect(int reason, IMediaTransport* transport) override;
    bool OnRecvCommand(int type, QDataStream& stream, IMediaTransport* transport) override;
    void OnRecvVideoData(char const* data, long length, IMediaTransport* transport) override;
    void OnRecvAudioData(char const* data, long length, IMediaTransport* transport) override;

    bool sendMediaData(char const* data, long size, signed char kind);
    void updateClientCount() { m_clientCount.storeRelease(m_clients.size()); }
    static bool isLoggedIn(IMediaTransport* transport);
    // Deletes a transport that is no longer served: later when we may be
    // inside one of its own callbacks, else now.
    static void dropTransport(IMediaTransport* transport, bool later);

    IMediaSourceSink* m_sink = nullptr;
    CMediaAcceptor m_acceptor;
    QMap<QString, IMediaTransport*> m_clients;
    CMediaBuffer m_buffer;
    QSize m_videoSize;
    QString m_name;
    QString m_loginPassword;
    // Mirrors m_clients.size() for callers on other threads.
    QAtomicInt m_clientCount {0};
    bool m_open = false;
    bool m_sendConnected = false;
};
