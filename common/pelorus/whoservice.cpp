#include "whoservice.h"

#include "IMediaTransport.h"
#include "brevantsettings.h"
#include "peloruspdu.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDebug>
#include <QNetworkInterface>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <QUdpSocket>
#include <QUuid>
#include <QtEndian>

const int CWhoService::SEARCH_Tick_Longs = 5000;

namespace {

const QUdpSocket::BindMode kBindMode = QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint;

quint32 wordAt(const QByteArray& bytes, int offset)
{
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(bytes.constData()) + offset);
}

QList<SuportProtocol> clientProtocols()
{
    return {SuportProtocol(SuportProtocol::ClientType, SuportProtocol::SecondNumber)};
}

} // namespace

CWhoService::CWhoService(QObject* parent) : QObject(parent)
{
    qDebug().nospace() << "CWhoService::CWhoService, create. parent=" << parent;
    QSettings settings(BrevantSettings::Organisation, BrevantSettings::Application);
    settings.beginGroup("application");
    m_broadcastKey = settings.value("BroadcastKey").toString();
    if (m_broadcastKey.isEmpty()) {
        const QByteArray uuid = QUuid::createUuid().toString().toLatin1();
        m_broadcastKey = QString::fromLatin1(QCryptographicHash::hash(uuid, QCryptographicHash::Md5).toHex());
        settings.setValue("BroadcastKey", m_broadcastKey);
    }
    settings.endGroup();
}

CWhoService::~CWhoService()
{
    qDebug() << "CWhoService::~CWhoService, delete.";
    delete m_searchTimer;
    m_searchTimer = nullptr;
    m_localAddrs.clear();
}

bool CWhoService::StartSearch(IWhoServiceSink* sink, bool isActive)
{
    qDebug().nospace() << "CWhoService::StartSearch, sink=" << static_cast<void*>(sink) << ",isActive=" << isActive;
    m_sink = sink;
    if (!isActive) {
        if (!m_rqstSocket)
            m_rqstSocket = bindListener(SLOT(onRqstReceived()));
        return true;
    }
    if (!m_respSocket)
        m_respSocket = bindListener(SLOT(onRespReceived()));
    if (!m_searchTimer)
        m_searchTimer = new QTimer(this);
    connect(m_searchTimer, SIGNAL(timeout()), this, SLOT(searchDevices()), Qt::UniqueConnection);
    m_searchTimer->stop();
    m_searchTimer->start(SEARCH_Tick_Longs);
    searchDevices();
    return true;
}

QUdpSocket* CWhoService::bindListener(const char* slot)
{
    auto* socket = new QUdpSocket(this);
    // A failed bind leaves a search that receives nothing; nothing else to do.
    socket->bind(QHostAddress::AnyIPv4, DiscoveryPort, kBindMode);
    connect(socket, SIGNAL(readyRead()), this, slot);
    return socket;
}

void CWhoService::dropListener(QUdpSocket*& socket, const char* slot)
{
    if (!socket)
        return;
    socket->close();
    disconnect(socket, SIGNAL(readyRead()), this, slot);
    // The sink may stop the search from inside a report, that is from inside
    // this socket's readyRead(); deleting it there would pull it from under Qt.
    socket->deleteLater();
    socket = nullptr;
}

void CWhoService::StoppSearch()
{
    if (m_searchTimer) {
        disconnect(m_searchTimer, SIGNAL(timeout()), this, SLOT(searchDevices()));
        m_searchTimer->stop();
    }
    m_sink = nullptr;
    dropListener(m_respSocket, SLOT(onRespReceived()));
    dropListener(m_rqstSocket, SLOT(onRqstReceived()));
}

bool CWhoService::UpdateService(const QString& serviceType, const QString& appName, const QString& description,
                                short port, unsigned flags)
{
    m_serviceType = serviceType;
    m_appName = appName;
    m_description = description;
    m_servicePort = port;
    m_flags = flags;
    m_status = 0;
    return true;
}

bool CWhoService::UpdateStatus(unsigned status)
{
    m_status = status;
    return true;
}

bool CWhoService::ConnectIndicate(const QString&, const QString& address, unsigned short port)
{
    // Only the listening-only mode has a socket to announce from.
    if (!m_rqstSocket)
        return false;
    CConnectRedirectPdu pdu(address.toUtf8().toStdString(), port);
    return sendPdu(m_rqstSocket, pdu, SearchSourcePort);
}

void CWhoService::getlocalIPs()
{
    m_localAddrs.clear();
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : interfaces) {
        const QList<QNetworkAddressEntry> entries = iface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol ||
                entry.netmask().protocol() != QAbstractSocket::IPv4Protocol ||
                entry.broadcast().protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            const QString ip = entry.ip().toString();
            if (ip == QLatin1String("127.0.0.1"))
                continue;
            m_localAddrs.append(AddrInfo(ip, entry.netmask().toString(), entry.broadcast().toString()));
        }
    }
}

bool CWhoService::sendPdu(QUdpSocket* socket, const CPduBase& pdu, quint16 port)
{
    return sendPdu(socket, pdu, QHostAddress(QHostAddress::Broadcast), port);
}

bool CWhoService::sendPdu(QUdpSocket* socket, const CPduBase& pdu, const QHostAddress& host, quint16 port)
{
    // A datagram has no trailer: its last four bytes stay zero.
    const QByteArray bytes = pdu.EncodeFrame(CPduBase::ZeroTail);
    if (!bytes.isEmpty())
        socket->writeDatagram(bytes, host, port);
    return true;
}

void CWhoService::searchDevices()
{
    if (!m_respSocket || QNetworkInterface::allAddresses().isEmpty())
        return;
    getlocalIPs();
    const std::string key = m_broadcastKey.toUtf8().toStdString();
    const std::string name = m_appName.toUtf8().toStdString();
    for (const AddrInfo& addr : qAsConst(m_localAddrs)) {
        CNewSearchPdu pdu(key, key, name, AdvertisedPort, clientProtocols(), 99, 0);
        QUdpSocket sender;
        if (sender.bind(QHostAddress(addr.ip()), SearchSourcePort, kBindMode)) {
            for (int i = 0; i < CopiesPerCycle; ++i)
                sendPdu(&sender, pdu, DiscoveryPort);
        }
    }
    if (m_sink)
        m_sink->ClearSources();
}

void CWhoService::SendSearchDevices()
{
    getlocalIPs();
    const std::string key = m_broadcastKey.toUtf8().toStdString();
    const std::string name = m_appName.toUtf8().toStdString();
    auto probe = [&](const QHostAddress& local, quint32 candidate) {
        CManualSearchPdu pdu(key, key, name, AdvertisedPort, clientProtocols(), 99, 0);
        QUdpSocket sender;
        if (sender.bind(local, SearchSourcePort, kBindMode)) {
            const QHostAddress target(candidate);
            qDebug().noquote().nospace() << "send search ip " << target.toString();
            sendPdu(&sender, pdu, target, DiscoveryPort);
        }
    };
    for (const AddrInfo& addr : qAsConst(m_localAddrs)) {
        const QHostAddress local(addr.ip());
        const quint32 ip = local.toIPv4Address();
        const quint32 mask = QHostAddress(addr.netmast()).toIPv4Address();
        const quint32 bcast = QHostAddress(addr.broadcast()).toIPv4Address();
        const quint32 net = ip & mask;
        quint32 taken = 0;
        for (quint32 c = ip + 1; c < bcast && taken < SweepLimit; ++c, ++taken)
            probe(local, c);
        taken = 0;
        for (quint32 c = ip - 1; c > net && taken < SweepLimit; --c, ++taken)
            probe(local, c);
    }
    if (m_sink)
        m_sink->SearchFinish();
}

void CWhoService::onRespReceived()
{
    onWhoReceived(m_respSocket);
}

void CWhoService::onRqstReceived()
{
    onWhoReceived(m_rqstSocket);
}

void CWhoService::onWhoReceived(QUdpSocket* socket)
{
    // The sink may stop the search (which closes this socket) from a report.
    QPointer<QUdpSocket> guard(socket);
    QByteArray buffer(ReceiveBufferSize, '\0');
    while (guard && guard->state() == QAbstractSocket::BoundState) {
        buffer.fill('\0');
        QHostAddress sender;
        const qint64 got = guard->readDatagram(buffer.data(), ReceiveBufferSize, &sender);
        if (got <= 0)
            return;
        if (!HandleDatagram(QByteArray::fromRawData(buffer.constData(), int(got)), sender))
            return;
    }
}

bool CWhoService::HandleDatagram(const QByteArray& datagram, const QHostAddress& sender)
{
    const int size = datagram.size();
    if (size < 12 || size > ReceiveBufferSize)
        return false;
    const quint32 type = wordAt(datagram, 0);
    if (wordAt(datagram, 4) != quint32(size))
        return false;
    if (type != PduType::NewSearch)
        return false;
    // Our own datagrams end in four zero bytes and stop here.
    if (wordAt(datagram, size - 4) != ~type)
        return false;
    if (!m_sink) {
        qWarning() << "CWhoService::onWhoReceived, m_sink is null.";
        return false;
    }
    QDataStream stream(datagram);
    stream.setByteOrder(IMediaTransport::SysByteOrder());
    CPduBase header;
    if (!header.Decode(stream)) {
        qWarning() << "CWhoService::onWhoReceived, Decode CPduBase failed.";
        return false;
    }
    if (header.GetType() == PduType::NewSearch) {
        CNewSearchPdu pdu;
        pdu.SetSourceAddress(sender.toString().toLocal8Bit().toStdString());
        pdu.Decode(stream); // a short body still reports what it holds
        onNewUpdateNode(pdu);
    }
    return true;
}

void CWhoService::onNewUpdateNode(CNewSearchPdu& pdu)
{
    const QString key = QString::fromUtf8(pdu.GetNewKey().data(), int(pdu.GetNewKey().size())).trimmed();
    bool hasCameraProtocol = false;
    for (const SuportProtocol& p : pdu.GetProtocolList()) {
        if (p.m_type == SuportProtocol::CameraType) {
            hasCameraProtocol = true;
            break;
        }
    }
    if (!hasCameraProtocol)
        return;
    const QString name = QString::fromUtf8(pdu.GetShowName().data(), int(pdu.GetShowName().size()));
    const QString source = QString::fromLocal8Bit(pdu.GetSourceAddress().data(), int(pdu.GetSourceAddress().size()));
    const QString address = IMediaTransport::MakeAddress(source, pdu.GetPort());
    if (m_sink)
        m_sink->UpdateSource(key, name, address, int(pdu.GetNowDeviceConnectNum()));
}
