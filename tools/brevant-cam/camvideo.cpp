#include "camvideo.h"

#include "camdevice.h"
#include "framestamp.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <chrono>

namespace {

quint64 nowUs()
{
    using namespace std::chrono;
    return quint64(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

void putWord(QByteArray& b, int offset, quint32 v)
{
    qToLittleEndian<quint32>(v, reinterpret_cast<uchar*>(b.data()) + offset);
}

} // namespace

CamVideoServer::CamVideoServer(const CamOptions& options, CamDevice* device, QObject* parent)
    : QObject(parent), m_options(options), m_device(device)
{
    m_tick.setTimerType(Qt::PreciseTimer);
    connect(&m_tick, &QTimer::timeout, this, &CamVideoServer::onTick);
    m_hd.size = options.size;
    // Standard definition: half the size, at least 160 x 90, even.
    m_sd.size = QSize(qMax(160, options.size.width() / 2) & ~1, qMax(90, options.size.height() / 2) & ~1);
}

CamVideoServer::~CamVideoServer() = default;

bool CamVideoServer::Open(QString& error)
{
    if (!m_options.video.isEmpty()) {
        m_file.reset(new annexb::FileSource);
        if (!m_file->Load(m_options.video, error))
            return false;
        qInfo().noquote() << QStringLiteral("CamVideoServer::Open, looping %1 (%2 access units)")
                                 .arg(m_options.video)
                                 .arg(m_file->Count());
    } else {
        // Fail now rather than at the first client if the encoder cannot work.
        CamEncoder probe;
        if (!probe.Open(m_hd.size, m_options.fps, m_options.bitrate, m_options.gop, error))
            return false;
        qInfo().noquote() << QStringLiteral("CamVideoServer::Open, live %1x%2 at %3 fps, %4 bit/s, key frame every %5, encoder %6")
                                 .arg(m_hd.size.width())
                                 .arg(m_hd.size.height())
                                 .arg(m_options.fps)
                                 .arg(m_options.bitrate)
                                 .arg(m_options.gop)
                                 .arg(probe.CodecName());
    }
    m_hdServer = new QTcpServer(this);
    m_sdServer = new QTcpServer(this);
    for (int i = 0; i < 2; ++i) {
        QTcpServer* server = i == 0 ? m_hdServer : m_sdServer;
        const quint16 port = quint16(m_options.mediaPort + i);
        if (!server->listen(m_options.bind, port)) {
            error = QStringLiteral("cannot listen for %1 video on %2:%3: %4")
                        .arg(i == 0 ? "high-definition" : "standard-definition")
                        .arg(m_options.bind.toString())
                        .arg(port)
                        .arg(server->errorString());
            return false;
        }
    }
    connect(m_hdServer, &QTcpServer::newConnection, this, &CamVideoServer::onHdConnection);
    connect(m_sdServer, &QTcpServer::newConnection, this, &CamVideoServer::onSdConnection);
    qInfo().noquote() << QStringLiteral("CamVideoServer::Open, video on %1:%2 (HD) and :%3 (SD)")
                             .arg(m_options.bind.toString())
                             .arg(m_options.mediaPort)
                             .arg(m_options.mediaPort + 1);
    return true;
}

void CamVideoServer::onHdConnection()
{
    accept(m_hdServer, true);
}

void CamVideoServer::onSdConnection()
{
    accept(m_sdServer, false);
}

void CamVideoServer::accept(QTcpServer* server, bool hd)
{
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        socket->setParent(this);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const QString peer = QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
        m_clients.append(Client{socket, hd, true, peer});
        connect(socket, &QTcpSocket::disconnected, this, [this, socket]() { dropClient(socket); });
        // Nothing is read on the video channel; keep the input from piling up.
        connect(socket, &QTcpSocket::readyRead, socket, [socket]() { socket->readAll(); });
        qInfo().noquote() << QStringLiteral("CamVideoServer::accept, %1 video connection from %2, clients=%3")
                                 .arg(hd ? "HD" : "SD", peer)
                                 .arg(m_clients.size());
    }
    if (!m_tick.isActive())
        m_tick.start(qMax(1, 1000 / m_options.fps));
}

void CamVideoServer::dropClient(QTcpSocket* socket)
{
    for (int i = 0; i < m_clients.size(); ++i) {
        if (m_clients[i].socket != socket)
            continue;
        qInfo().noquote() << QStringLiteral("CamVideoServer::dropClient, %1 video connection from %2 closed")
                                 .arg(m_clients[i].hd ? "HD" : "SD", m_clients[i].peer);
        m_clients.removeAt(i);
        break;
    }
    socket->deleteLater();
    if (m_clients.isEmpty()) {
        m_tick.stop();
        // Encoders are made again for the next client, which starts on a key frame.
        m_hd.encoder.Close();
        m_sd.encoder.Close();
    }
}

QByteArray CamVideoServer::Frame(const std::vector<uint8_t>& au, quint32 counter, bool key, quint64 sendTimeUs)
{
    const int total = HeaderSize + int(au.size()) + 4;
    QByteArray frame(total, '\0');
    putWord(frame, 0, Tag);
    putWord(frame, 4, quint32(total));
    putWord(frame, 8, Magic);
    putWord(frame, 12, counter);
    putWord(frame, 16, quint32(au.size()));
    putWord(frame, 20, key ? 1u : 0u);
    putWord(frame, 24, quint32(sendTimeUs));
    putWord(frame, 28, quint32(sendTimeUs >> 32));
    memcpy(frame.data() + HeaderSize, au.data(), au.size());
    putWord(frame, total - 4, ~Tag);
    return frame;
}

bool CamVideoServer::produce(Stream& stream, bool hd, bool forceKey, std::vector<uint8_t>& au, bool& key)
{
    if (m_file) {
        m_file->Next(au, key);
        return true;
    }
    if (!stream.encoder.IsOpen()) {
        QString error;
        if (!stream.encoder.Open(stream.size, m_options.fps, m_options.bitrate / (hd ? 1 : 3), m_options.gop, error)) {
            qWarning().noquote() << "CamVideoServer::produce," << error;
            return false;
        }
    }
    return stream.encoder.Encode(m_device->PictureTime(), m_device->Look(), forceKey, au, key);
}

void CamVideoServer::onTick()
{
    bool wantHd = false, wantSd = false, keyHd = false, keySd = false;
    for (const Client& c : qAsConst(m_clients)) {
        (c.hd ? wantHd : wantSd) = true;
        if (c.waitKey)
            (c.hd ? keyHd : keySd) = true;
    }
    std::vector<uint8_t> au;
    bool key = false;
    if (m_file) {
        // One file feeds both definitions.
        if (!wantHd && !wantSd)
            return;
        produce(m_hd, true, false, au, key);
        const quint32 counter = ++m_hd.counter;
        if (wantHd)
            deliver(true, au, key, counter);
        if (wantSd)
            deliver(false, au, key, counter);
    } else {
        if (wantHd && produce(m_hd, true, keyHd, au, key))
            deliver(true, au, key, ++m_hd.counter);
        if (wantSd && produce(m_sd, false, keySd, au, key))
            deliver(false, au, key, ++m_sd.counter);
        m_device->AdvancePicture();
    }
}

void CamVideoServer::deliver(bool hd, const std::vector<uint8_t>& source, bool key, quint32 counter)
{
    Stream& stream = hd ? m_hd : m_sd;
    std::vector<uint8_t> au = source;
    if (annexb::HasNal(au, annexb::NalSps)) {
        stream.params.clear();
        for (const annexb::Nal& n : annexb::SplitNals(au.data(), au.size())) {
            if (n.type == annexb::NalSps || n.type == annexb::NalPps)
                stream.params.insert(stream.params.end(), au.begin() + std::ptrdiff_t(n.begin),
                                     au.begin() + std::ptrdiff_t(n.end));
        }
    } else if (key && !stream.params.empty()) {
        annexb::InsertBeforeFirstVcl(au, stream.params);
    }
    std::vector<uint8_t> sei;
    framestamp::AppendSei(sei, framestamp::FrameStamp{nowUs(), counter});
    annexb::InsertBeforeFirstVcl(au, sei);
    if (int(au.size()) + 4 > MaxBody) {
        qWarning().noquote() << QStringLiteral("CamVideoServer::deliver, access unit of %1 bytes does not fit a frame; dropped")
                                    .arg(au.size());
        return;
    }
    // The send time is taken again as late as possible: it goes in the SEI above.
    const QByteArray frame = Frame(au, counter, key, nowUs());
    for (Client& c : m_clients) {
        if (c.hd != hd)
            continue;
        if (c.waitKey && !key)
            continue;
        if (c.socket->bytesToWrite() > MaxPendingBytes) {
            // A client that cannot keep up starts again at the next key frame.
            c.waitKey = true;
            continue;
        }
        c.waitKey = false;
        c.socket->write(frame);
    }
}
