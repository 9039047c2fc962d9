#include "camvideo.h"

#include "camdevice.h"
#include "camlog.h"
#include "framestamp.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <algorithm>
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

// An H.265 stream shows itself by a parameter-set header (VPS, SPS or PPS:
// NAL types 32 to 34 in bits 1-6, layer and temporal id 0 and 1).
bool looksLikeHevc(const std::vector<uint8_t>& data)
{
    const size_t size = std::min<size_t>(data.size(), 4096 + 4);
    for (size_t i = annexb::FindStartCode(data.data(), size, 0); i + 4 < size;
         i = annexb::FindStartCode(data.data(), size, i + 3)) {
        const int type = (data[i + 3] >> 1) & 0x3F;
        if (type >= 32 && type <= 34 && data[i + 4] == 0x01)
            return true;
    }
    return false;
}

// The most the SEI, parameter sets and trailer add to an access unit.
constexpr size_t kFrameOverhead = 64 + 4;

} // namespace

CamVideoServer::CamVideoServer(const CamOptions& options, CamDevice* device, QObject* parent)
    : QObject(parent), m_options(options), m_device(device)
{
    m_tick.setTimerType(Qt::PreciseTimer);
    m_tick.setSingleShot(true);
    connect(&m_tick, &QTimer::timeout, this, &CamVideoServer::onTick);
    connect(&m_watch, &QTimer::timeout, this, &CamVideoServer::onWatch);
    m_hd.size = QSize(options.size.width() & ~1, options.size.height() & ~1);
    // Standard definition: half the size, at least 160 x 90, even.
    m_sd.size = QSize(qMax(160, options.size.width() / 2) & ~1, qMax(90, options.size.height() / 2) & ~1);
}

CamVideoServer::~CamVideoServer()
{
    av_frame_free(&m_canvas);
    sws_freeContext(m_sws);
}

bool CamVideoServer::CheckFile(annexb::FileSource& file, QString& error, QSize& size)
{
    size_t fitting = 0, smallest = SIZE_MAX;
    for (size_t i = 0; i < file.Count(); ++i) {
        const size_t bytes = file.UnitSize(i) + file.ParameterSets().size() + kFrameOverhead;
        smallest = std::min(smallest, file.UnitSize(i));
        fitting += bytes <= size_t(MaxBody) ? 1 : 0;
    }
    if (fitting == 0) {
        error = QStringLiteral(
            "every access unit exceeds the 1 MiB frame limit of the client (the smallest has %1 bytes)")
                    .arg(smallest);
        return false;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET); // a foreign stream makes the decoder complain at length
    bool decoded = false;
    if (ctx && packet && frame && avcodec_open2(ctx, codec, nullptr) == 0) {
        std::vector<uint8_t> au;
        bool key = false;
        const size_t tries = std::min<size_t>(file.Count(), 300);
        for (size_t i = 0; i <= tries && !decoded; ++i) {
            if (i < tries) {
                file.Next(au, key);
                if (i == 0)
                    au.insert(au.begin(), file.ParameterSets().begin(), file.ParameterSets().end());
                packet->data = au.data();
                packet->size = int(au.size());
                avcodec_send_packet(ctx, packet);
            } else {
                avcodec_send_packet(ctx, nullptr);
            }
            while (avcodec_receive_frame(ctx, frame) == 0) {
                decoded = true;
                size = QSize(frame->width, frame->height);
                av_frame_unref(frame);
            }
        }
    }
    av_log_set_level(level);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    file.Rewind();
    if (!decoded) {
        std::vector<uint8_t> head;
        bool key = false;
        file.Next(head, key);
        file.Rewind();
        error = looksLikeHevc(head) || looksLikeHevc(file.ParameterSets())
            ? QStringLiteral("not an H.264 stream: it looks like H.265/HEVC, which the client cannot decode")
            : QStringLiteral("not an H.264 stream: no picture decodes from its first access units");
        return false;
    }
    return true;
}

bool CamVideoServer::Open(QString& error)
{
    if (!m_options.video.isEmpty()) {
        m_file.reset(new annexb::FileSource);
        QSize size;
        if (!m_file->Load(m_options.video, error))
            return false;
        if (!CheckFile(*m_file, error, size)) {
            error = QStringLiteral("--video '%1': %2").arg(m_options.video, error);
            return false;
        }
        qInfo().noquote() << QStringLiteral("CamVideoServer::Open, looping %1 (%2 access units, %3x%4)")
                                 .arg(m_options.video)
                                 .arg(m_file->Count())
                                 .arg(size.width())
                                 .arg(size.height());
    } else {
        // Fail now rather than at the first client if the encoder cannot work.
        CamEncoder probe;
        if (!probe.Open(m_hd.size, m_options.fps, m_options.bitrate, m_options.gop, error))
            return false;
        qInfo().noquote() << QStringLiteral("CamVideoServer::Open, live %1x%2 at %3 fps, %4 bit/s, key frame every %5, "
                                            "encoder %6, picture %7")
                                 .arg(m_hd.size.width())
                                 .arg(m_hd.size.height())
                                 .arg(m_options.fps)
                                 .arg(m_options.bitrate)
                                 .arg(m_options.gop)
                                 .arg(probe.CodecName())
                                 .arg(m_options.picture == CamOptions::Picture::Bars ? "bars" : "page");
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
        const QString peer = QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
        if (m_clients.size() >= m_options.maxClients) {
            camlog::Warn(QStringLiteral("video refused"),
                QStringLiteral("CamVideoServer::accept, %1 video connection from %2 refused: %3 clients already "
                               "(--max-clients)")
                    .arg(hd ? "HD" : "SD", peer)
                    .arg(m_clients.size()));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setParent(this);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket->setReadBufferSize(64 * 1024);
        m_clients.append(Client {socket, hd, true, peer, camlog::Ms()});
        connect(socket, &QTcpSocket::disconnected, this,
            [this, socket]() { removeClient(socket, QStringLiteral("closed")); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket]() {
            for (Client& c : m_clients) {
                if (c.socket == socket)
                    c.lastProgress = camlog::Ms();
            }
        });
        // Nothing is read on the video channel; keep the input from piling up.
        connect(socket, &QTcpSocket::readyRead, socket, [socket]() { socket->readAll(); });
        camlog::Info(QStringLiteral("video connection"),
            QStringLiteral("CamVideoServer::accept, %1 video connection from %2, clients=%3")
                .arg(hd ? "HD" : "SD", peer)
                .arg(m_clients.size()));
    }
    if (!m_clients.isEmpty() && !m_tick.isActive()) {
        m_clock.start();
        m_due = 0;
        m_tick.start(0);
        m_watch.start(1000);
    }
}

void CamVideoServer::removeClient(QTcpSocket* socket, const QString& why)
{
    for (int i = 0; i < m_clients.size(); ++i) {
        if (m_clients[i].socket != socket)
            continue;
        camlog::Info(QStringLiteral("video close"),
            QStringLiteral("CamVideoServer::dropClient, %1 video connection from %2 %3")
                .arg(m_clients[i].hd ? "HD" : "SD", m_clients[i].peer, why));
        m_clients.removeAt(i);
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        break;
    }
    if (m_clients.isEmpty()) {
        m_tick.stop();
        m_watch.stop();
        // Encoders are made again for the next client, which starts on a key frame.
        m_hd.encoder.Close();
        m_sd.encoder.Close();
    }
}

int CamVideoServer::DropClients(const QString& why)
{
    QList<QTcpSocket*> sockets;
    for (const Client& c : qAsConst(m_clients))
        sockets << c.socket;
    for (QTcpSocket* s : qAsConst(sockets))
        removeClient(s, why);
    return sockets.size();
}

void CamVideoServer::onWatch()
{
    const qint64 now = camlog::Ms();
    QList<QTcpSocket*> stalled;
    for (const Client& c : qAsConst(m_clients)) {
        if (c.socket->bytesToWrite() > 0 && now - c.lastProgress > StallLimitMs)
            stalled << c.socket;
    }
    for (QTcpSocket* s : qAsConst(stalled))
        removeClient(s, QStringLiteral("closed: it does not read (nothing taken for %1 s)").arg(StallLimitMs / 1000));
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

bool CamVideoServer::openEncoder(Stream& stream, bool hd)
{
    if (stream.encoder.IsOpen())
        return true;
    QString error;
    if (stream.encoder.Open(stream.size, m_options.fps, m_options.bitrate / (hd ? 1 : 3), m_options.gop, error))
        return true;
    camlog::Warn(QStringLiteral("encoder"), QStringLiteral("CamVideoServer::openEncoder, %1").arg(error));
    return false;
}

void CamVideoServer::liveFrame(bool wantHd, bool wantSd, bool keyHd, bool keySd)
{
    AVFrame* hd = wantHd && openEncoder(m_hd, true) ? m_hd.encoder.Picture() : nullptr;
    AVFrame* sd = wantSd && openEncoder(m_sd, false) ? m_sd.encoder.Picture() : nullptr;
    if (!hd && !sd)
        return;
    // The picture is made once at full size; standard definition is scaled from it.
    AVFrame* canvas = hd;
    if (!canvas) {
        if (!m_canvas) {
            m_canvas = av_frame_alloc();
            m_canvas->format = AV_PIX_FMT_YUV420P;
            m_canvas->width = m_hd.size.width();
            m_canvas->height = m_hd.size.height();
            if (av_frame_get_buffer(m_canvas, 32) < 0) {
                av_frame_free(&m_canvas);
                return;
            }
        }
        canvas = m_canvas;
    }
    m_device->Scene().Fill(canvas->data[0], canvas->linesize[0], canvas->data[1], canvas->linesize[1], canvas->data[2],
        canvas->linesize[2], m_device->PictureTime(), m_options.fps);
    if (sd) {
        m_sws = sws_getCachedContext(m_sws, canvas->width, canvas->height, AV_PIX_FMT_YUV420P, sd->width, sd->height,
            AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (m_sws)
            sws_scale(m_sws, canvas->data, canvas->linesize, 0, canvas->height, sd->data, sd->linesize);
    }
    std::vector<uint8_t> au;
    bool key = false;
    if (hd && m_hd.encoder.Encode(keyHd, au, key))
        deliver(true, au, key, ++m_hd.counter);
    if (sd && m_sws && m_sd.encoder.Encode(keySd, au, key))
        deliver(false, au, key, ++m_sd.counter);
}

void CamVideoServer::onTick()
{
    bool wantHd = false, wantSd = false, keyHd = false, keySd = false;
    for (const Client& c : qAsConst(m_clients)) {
        (c.hd ? wantHd : wantSd) = true;
        if (c.waitKey)
            (c.hd ? keyHd : keySd) = true;
    }
    if (m_file) {
        // One file feeds both definitions.
        if (wantHd || wantSd) {
            std::vector<uint8_t> au;
            bool key = false;
            m_file->Next(au, key);
            const quint32 counter = ++m_hd.counter;
            if (wantHd)
                deliver(true, au, key, counter);
            if (wantSd)
                deliver(false, au, key, counter);
        }
    } else {
        liveFrame(wantHd, wantSd, keyHd, keySd);
        m_device->AdvancePicture();
    }
    scheduleNext();
}

void CamVideoServer::scheduleNext()
{
    if (m_clients.isEmpty())
        return;
    // Frames are due at fixed points of a monotonic clock; a frame made late
    // does not move the ones after it, and one far behind skips ahead.
    const qint64 period = 1000000000LL / m_options.fps;
    m_due += period;
    const qint64 now = m_clock.nsecsElapsed();
    if (now - m_due > 2 * period)
        m_due = now;
    const qint64 waitNs = m_due - now;
    m_tick.start(waitNs <= 0 ? 0 : int((waitNs + 999999) / 1000000));
}

void CamVideoServer::deliver(bool hd, const std::vector<uint8_t>& source, bool key, quint32 counter)
{
    Stream& stream = hd ? m_hd : m_sd;
    std::vector<uint8_t> au = source;
    if (annexb::HasNal(au.data(), au.size(), annexb::NalSps)) {
        stream.params = annexb::ParameterSets(au);
    } else if (key && !stream.params.empty()) {
        annexb::InsertBeforeFirstVcl(au, stream.params);
    }
    std::vector<uint8_t> sei;
    framestamp::AppendSei(sei, framestamp::FrameStamp{nowUs(), counter});
    annexb::InsertBeforeFirstVcl(au, sei);
    if (int(au.size()) + 4 > MaxBody) {
        camlog::Warn(QStringLiteral("oversized unit"),
            QStringLiteral("CamVideoServer::deliver, access unit of %1 bytes does not fit a frame; dropped")
                .arg(au.size()));
        return;
    }
    // The send time is taken again as late as possible: it goes in the SEI above.
    const QByteArray frame = Frame(au, counter, key, nowUs());
    qint64 total = 0;
    for (const Client& c : qAsConst(m_clients))
        total += c.socket->bytesToWrite();
    for (Client& c : m_clients) {
        if (c.hd != hd)
            continue;
        if (c.waitKey && !key)
            continue;
        const qint64 pending = c.socket->bytesToWrite();
        if (pending > MaxPendingBytes || (pending > FairPendingBytes && total > MaxTotalPendingBytes)) {
            // A client that cannot keep up starts again at the next key frame.
            c.waitKey = true;
            continue;
        }
        if (pending == 0)
            c.lastProgress = camlog::Ms();
        c.waitKey = false;
        c.socket->write(frame);
        total += frame.size();
    }
}
