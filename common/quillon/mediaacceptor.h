#pragma once
// Server side of a session: listens on the command port and on the media
// ports, parks each new client until its media channels arrive from the same
// IP, then hands its transport to the owner.
#include "quillon_export.h"

#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QSize>
#include <QString>
#include <QTimer>

class IMediaTransport;
class IMediaTransportIndication;
class QTcpServer;
class CMServerTransport;

class QUILLON_EXPORT CMediaAcceptor : public QObject {
    Q_OBJECT
public:
    static constexpr unsigned short DefaultCommandPort = 2000;
    static constexpr unsigned short DefaultMediaPort = 5544;

    explicit CMediaAcceptor(QObject* parent);
    ~CMediaAcceptor() override;

    // address: "host:port" (the host is not used; without a colon the command port stays).
    virtual bool Openn(QString const& address, short mediaPort, int mediaFlag, IMediaTransportIndication* sink);
    virtual void Close();

    // Where the listeners bind; any IPv4 address unless set before Openn.
    void SetListenAddress(const QHostAddress& address) { m_listenAddress = address; }
    const QHostAddress& GetListenAddress() const { return m_listenAddress; }

    unsigned short GetMediaPort() const { return m_mediaPort; }
    unsigned short GetCommandPort() const { return m_commandPort; }
    bool OnLoginInfomation(QString& name, QString& password, int& number, QSize& videoSize);

    int PendingCount() const { return m_tempclis.size(); }
    IMediaTransport* PendingTransport(const QString& ip) const { return m_tempclis.value(ip, nullptr); }
    QTcpServer* CommandServer() const { return m_commdsvr; }
    QTcpServer* VideoServer() const { return m_videosvr; }
    QTcpServer* AudioServer() const { return m_audiosvr; }

public slots:
    void OnCommdConnection();
    void OnAudioConnection();
    void OnVideoConnection();
    void OnConnectTimerout();

private:
    bool Fail(const char* text);
    void OnMediaConnection(QTcpServer* server, bool video);

    IMediaTransportIndication* m_sink = nullptr;
    QMap<QString, IMediaTransport*> m_tempclis;
    QTimer m_connectTimer;
    QTcpServer* m_commdsvr = nullptr;
    QTcpServer* m_audiosvr = nullptr;
    QTcpServer* m_videosvr = nullptr;
    unsigned short m_commandPort = DefaultCommandPort;
    unsigned short m_mediaPort = DefaultMediaPort;
    int m_mediaFlag = 0;
    QHostAddress m_listenAddress {QHostAddress::AnyIPv4};
};
