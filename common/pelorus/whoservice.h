#pragma once
// Finding document cameras on the local IPv4 networks over UDP: a periodic
// broadcast search, an on-demand subnet sweep, and the receive path that turns
// camera answers into sink calls.
#include "pelorus_export.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

class QTimer;
class QUdpSocket;
class CPduBase;
class CNewSearchPdu;

// One local IPv4 address entry, all three fields in dotted decimal.
class AddrInfo {
public:
    AddrInfo() = default;
    AddrInfo(const QString& ip, const QString& netmask, const QString& broadcast)
        : m_ip(ip), m_netmask(netmask), m_broadcast(broadcast)
    {
    }

    const QString& ip() const { return m_ip; }
    void setIP(const QString& ip) { m_ip = ip; }
    const QString& netmast() const { return m_netmask; }
    void setNetmast(const QString& netmask) { m_netmask = netmask; }
    const QString& broadcast() const { return m_broadcast; }
    void setBroadcast(const QString& broadcast) { m_broadcast = broadcast; }

private:
    QString m_ip;
    QString m_netmask;
    QString m_broadcast;
};

class IWhoServiceSink {
public:
    // A broadcast cycle has just gone out; earlier results are stale.
    virtual void ClearSources() = 0;
    // One camera answered. address is "sender:advertised port"; state is its connection count.
    virtual void UpdateSource(const QString& key, const QString& name, const QString& address, int state) = 0;
    // A subnet sweep has been sent completely.
    virtual void SearchFinish() = 0;
    virtual ~IWhoServiceSink() = default;
};

class PELORUS_EXPORT CWhoService : public QObject {
    Q_OBJECT
public:
    static const int SEARCH_Tick_Longs; // 5000 ms between broadcast cycles

    static constexpr quint16 DiscoveryPort = 14101;   // listening port, destination of every search
    static constexpr quint16 SearchSourcePort = 4002; // local port of every search sender
    static constexpr quint16 AdvertisedPort = 2004;   // port field of the search PDUs we send
    static constexpr int CopiesPerCycle = 3;
    static constexpr quint32 SweepLimit = 1000; // candidates above and below the local address
    static constexpr int ReceiveBufferSize = 512;

    explicit CWhoService(QObject* parent = nullptr);
    ~CWhoService() override;

    bool StartSearch(IWhoServiceSink* sink, bool isActive);
    void StoppSearch();
    void SendSearchDevices();
    bool UpdateService(const QString& serviceType, const QString& appName, const QString& description, short port,
                       unsigned flags);
    bool UpdateStatus(unsigned status);
    bool ConnectIndicate(const QString& unused, const QString& address, unsigned short port);

    // The checks and decoding of one received datagram (at most 512 bytes),
    // reporting an accepted answer to the sink. Returns false when the
    // current read pass must end.
    bool HandleDatagram(const QByteArray& datagram, const QHostAddress& sender);

    const QList<AddrInfo>& localAddresses() const { return m_localAddrs; }

protected:
    // For harnesses that drive HandleDatagram without opening a socket.
    void setSink(IWhoServiceSink* sink) { m_sink = sink; }
    void getlocalIPs();
    bool sendPdu(QUdpSocket* socket, const CPduBase& pdu, quint16 port);
    bool sendPdu(QUdpSocket* socket, const CPduBase& pdu, const QHostAddress& host, quint16 port);
    void onWhoReceived(QUdpSocket* socket);
    void onNewUpdateNode(CNewSearchPdu& pdu);

private slots:
    void searchDevices();
    void onRespReceived();
    void onRqstReceived();

private:
    QUdpSocket* bindListener(const char* slot);
    void dropListener(QUdpSocket*& socket, const char* slot);

    IWhoServiceSink* m_sink = nullptr;
    QUdpSocket* m_respSocket = nullptr;
    QUdpSocket* m_rqstSocket = nullptr;
    QString m_serviceType;
    QString m_appName;
    QString m_description;
    short m_servicePort = 2000;
    unsigned m_flags = 0;
    unsigned m_status = 0;
    QString m_broadcastKey;
    QList<AddrInfo> m_localAddrs;
    QTimer* m_searchTimer = nullptr;
};
