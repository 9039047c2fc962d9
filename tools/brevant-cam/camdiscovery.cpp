#include "camdiscovery.h"

#include "IMediaTransport.h"
#include "camdevice.h"
#include "camoptions.h"
#include "peloruspdu.h"

#include <QDataStream>
#include <QDebug>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtEndian>

CamDiscovery::CamDiscovery(const CamOptions& options, CamDevice* device, QObject* parent)
    : QObject(parent), m_device(device), m_key(options.key), m_name(options.name), m_bind(options.bind),
      m_commandPort(options.commandPort)
{
}

bool CamDiscovery::Open(QString& error)
{
    m_socket = new QUdpSocket(this);
    // Broadcasts reach only a socket bound to the wildcard address. On
    // loopback there are none, and the camera keeps to its own address.
    m_listenAny = !m_bind.isLoopback();
    const QHostAddress listen = m_listenAny ? QHostAddress(QHostAddress::AnyIPv4) : m_bind;
    if (!m_socket->bind(listen, Port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        error = QStringLiteral("cannot listen for discovery on %1:%2: %3")
                    .arg(listen.toString())
                    .arg(Port)
                    .arg(m_socket->errorString());
        return false;
    }
    connect(m_socket, &QUdpSocket::readyRead, this, &CamDiscovery::onReadyRead);
    m_window.start();
    qInfo().noquote() << QStringLiteral("CamDiscovery::Open, listening on %1:%2").arg(listen.toString()).arg(Port);
    return true;
}

QByteArray CamDiscovery::Answer(const QString& key, const QString& name, quint16 commandPort, int connections)
{
    const std::string k = key.toUtf8().toStdString();
    CNewSearchPdu pdu(k, k, name.toUtf8().toStdString(), commandPort,
        {SuportProtocol(SuportProtocol::CameraType, SuportProtocol::SecondNumber)}, 99,
        quint16(qBound(0, connections, 65535)));
    return pdu.EncodeFrame();
}

void CamDiscovery::onReadyRead()
{
    while (m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram in = m_socket->receiveDatagram(512);
        const QByteArray data = in.data();
        if (data.size() < 12)
            continue;
        const quint32 type = qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(data.constData()));
        if (type != PduType::NewSearch && type != PduType::ManualSearch)
            continue;
        QDataStream stream(data);
        stream.setByteOrder(IMediaTransport::SysByteOrder());
        CPduBase header;
        CNewSearchPdu search;
        if (!header.Decode(stream) || !search.Decode(stream))
            continue;
        // Answers of other cameras list the camera protocol type: never answer those,
        // or two cameras would keep answering each other.
        bool fromCamera = false;
        for (const SuportProtocol& p : search.GetProtocolList())
            fromCamera = fromCamera || p.m_type == SuportProtocol::CameraType;
        if (fromCamera)
            continue;
        const QHostAddress asker = in.senderAddress();
        if (m_window.elapsed() >= 1000) {
            m_window.restart();
            m_answersInWindow = 0;
        }
        if (++m_answersInWindow > MaxAnswersPerSecond)
            continue;
        const int connections = m_device->ReportedConnections();
        QNetworkDatagram out(Answer(m_key, m_name, m_commandPort, connections), asker, Port);
        // Answer from the camera's own address, whichever address was asked.
        if (m_listenAny && m_bind != QHostAddress(QHostAddress::AnyIPv4))
            out.setSender(m_bind);
        m_socket->writeDatagram(out);
        qInfo().noquote() << QStringLiteral("CamDiscovery::onReadyRead, %1 search from %2:%3 answered, connections=%4")
                                 .arg(type == PduType::NewSearch ? "new" : "manual")
                                 .arg(asker.toString())
                                 .arg(in.senderPort())
                                 .arg(connections);
    }
}
