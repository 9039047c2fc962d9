// faultcam: a misbehaving camera for the fault tests. It serves the command
// channel and the video channels on one loopback address like a camera (state
// snapshot, notifications, keep-alive and logout answers, a looped H.264
// clip), and then, as told on its command line, breaks the session: garbage
// between good frames, floods, half frames, resets, a deaf ear to logout.
// Everything it sends is bounded in count and time. What it does is printed
// as one line per event on stdout, for the test to follow.
#include "IMediaTransport.h"
#include "dedoruzavpdu.h"
#include "devicestatesyncpdu.h"
#include "framestamp.h"
#include "h264clip.h"
#include "mediatransport.h"
#include "peloruspdu.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr quint32 kVideoTag = 0x7FFA0501u;
constexpr quint32 kMagic = 0x44524F4Bu;
constexpr quint32 kStateSync = 0x7FFA0337u;
constexpr quint32 kImageTransfer = 0x7FFA0336u;
// Device-range types that the client passes on untouched.
constexpr quint32 kProbe = 0x7FFA1A01u;
constexpr quint32 kBadTrailerType = 0x7FFA1A02u;
constexpr quint32 kFloodType = 0x7FFA1A03u;
constexpr quint32 kHalfType = 0x7FFA1A04u;

void say(const QString& line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

quint64 nowUs()
{
    using namespace std::chrono;
    return quint64(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// The same clock as the test's (CLOCK_MONOTONIC), so that times compare.
qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint32>(v, reinterpret_cast<uchar*>(b.data()));
    return b;
}

QByteArray commandFrame(quint32 type, const QByteArray& fields, quint32 trailer)
{
    return le32(type) + le32(quint32(12 + fields.size())) + fields + le32(trailer);
}

QByteArray commandFrame(quint32 type, const QByteArray& fields)
{
    return commandFrame(type, fields, ~type);
}

// Sends a TCP reset instead of an orderly close.
void resetSocket(QTcpSocket* socket)
{
    struct linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    socket->abort();
}

struct AccessUnit {
    QByteArray bytes;
    bool key = false;
};

// The clip's access units, each with a 4-byte start code in front.
QList<AccessUnit> splitClip(const QByteArray& stream)
{
    QList<AccessUnit> units;
    for (const QByteArray& bytes : clip::accessUnits(stream)) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.constData());
        const size_t n = size_t(bytes.size());
        units.append({bytes, annexb::HasNal(p, n, annexb::NalIdr) || annexb::HasNal(p, n, annexb::NalSps)});
    }
    return units;
}

// The unit with a frame-stamp SEI in front of its first slice.
QByteArray stamped(const QByteArray& au, quint64 counter)
{
    std::vector<uint8_t> unit(au.begin(), au.end());
    std::vector<uint8_t> sei;
    framestamp::AppendSei(sei, framestamp::FrameStamp{nowUs(), counter});
    annexb::InsertBeforeFirstVcl(unit, sei);
    return QByteArray(reinterpret_cast<const char*>(unit.data()), int(unit.size()));
}

QByteArray videoFrame(const QByteArray& payload, quint32 counter, quint32 trailer, quint32 magic = kMagic)
{
    const int total = 32 + payload.size() + 4;
    QByteArray f(32, '\0');
    uchar* p = reinterpret_cast<uchar*>(f.data());
    qToLittleEndian<quint32>(kVideoTag, p);
    qToLittleEndian<quint32>(quint32(total), p + 4);
    qToLittleEndian<quint32>(magic, p + 8);
    qToLittleEndian<quint32>(counter, p + 12);
    qToLittleEndian<quint32>(quint32(payload.size()), p + 16);
    return f + payload + le32(trailer);
}

QByteArray videoFrame(const QByteArray& payload, quint32 counter)
{
    return videoFrame(payload, counter, ~kVideoTag);
}

struct Options {
    QHostAddress bind {QStringLiteral("127.0.0.1")};
    quint16 commandPort = 2000;
    quint16 mediaPort = 5544;
    QString clip;
    int fps = 30;
    QString video = QStringLiteral("normal");
    QString command = QStringLiteral("normal");
    int seconds = 60;
    bool deafLogout = false;
    int floodMs = 2000;
    int floodCount = 60000;
    int floodFps = 0;
    int rounds = 2;
    int afterMs = 1000;
};

class FaultCam : public QObject {
public:
    explicit FaultCam(const Options& o) : m_o(o)
    {
        m_videoTick.setTimerType(Qt::PreciseTimer);
        connect(&m_videoTick, &QTimer::timeout, this, [this] { onVideoTick(); });
        connect(&m_commandTick, &QTimer::timeout, this, [this] { onCommandTick(); });
        m_life.start();
    }

    bool open(QString& error)
    {
        QFile f(m_o.clip);
        if (!f.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("cannot read clip '%1'").arg(m_o.clip);
            return false;
        }
        m_units = splitClip(f.readAll());
        if (m_units.isEmpty() || !m_units.first().key) {
            error = QStringLiteral("clip '%1' has no access units or does not start with a key frame").arg(m_o.clip);
            return false;
        }
        QImage img(64, 48, QImage::Format_RGB32);
        img.fill(qRgb(10, 200, 30));
        QBuffer jpeg(&m_jpeg);
        jpeg.open(QIODevice::WriteOnly);
        img.save(&jpeg, "JPG");
        if (m_jpeg.isEmpty())
            m_jpeg = QByteArray(1500, 'j'); // not a picture, still a transfer

        if (!m_commands.listen(m_o.bind, m_o.commandPort) || !m_hd.listen(m_o.bind, m_o.mediaPort) ||
            !m_sd.listen(m_o.bind, quint16(m_o.mediaPort + 1))) {
            error = QStringLiteral("cannot listen on %1").arg(m_o.bind.toString());
            return false;
        }
        connect(&m_commands, &QTcpServer::newConnection, this, [this] { acceptCommand(); });
        connect(&m_hd, &QTcpServer::newConnection, this, [this] { acceptVideo(&m_hd); });
        connect(&m_sd, &QTcpServer::newConnection, this, [this] { acceptVideo(&m_sd); });
        // Nothing runs for ever.
        QTimer::singleShot(m_o.seconds * 1000, qApp, [] {
            say(QStringLiteral("end of life"));
            qApp->quit();
        });
        say(QStringLiteral("ready %1 units=%2").arg(m_o.bind.toString()).arg(m_units.size()));
        return true;
    }

private:
    void acceptCommand()
    {
        while (QTcpSocket* s = m_commands.nextPendingConnection()) {
            if (m_cmd) {
                // One session at a time: the newest wins.
                m_cmd->disconnect(this);
                m_cmd->deleteLater();
            }
            m_cmd = s;
            m_reader.Reset();
            m_stage = 0;
            m_probes = 0;
            m_commandTick.stop();
            connect(s, &QTcpSocket::readyRead, this, [this, s] { onCommandData(s); });
            connect(s, &QTcpSocket::disconnected, this, [this, s] {
                say(QStringLiteral("command closed"));
                if (m_cmd == s) {
                    m_cmd = nullptr;
                    m_commandTick.stop();
                }
                s->deleteLater();
            });
            say(QStringLiteral("command connected"));
        }
    }

    void acceptVideo(QTcpServer* server)
    {
        while (QTcpSocket* s = server->nextPendingConnection()) {
            if (m_video) {
                m_video->disconnect(this);
                m_video->deleteLater();
            }
            m_video = s;
            m_next = 0;
            m_counter = 0;
            m_videoStage = 0;
            m_disturbance = 0;
            m_videoClock.start();
            connect(s, &QTcpSocket::readyRead, s, [s] { s->readAll(); });
            connect(s, &QTcpSocket::disconnected, this, [this, s] {
                say(QStringLiteral("video closed"));
                if (m_video == s) {
                    m_video = nullptr;
                    m_videoTick.stop();
                }
                s->deleteLater();
            });
            say(QStringLiteral("video connected port=%1").arg(server->serverPort()));
            m_videoTick.start(qMax(1, 1000 / m_o.fps));
        }
    }

    void onCommandData(QTcpSocket* s)
    {
        for (;;) {
            if (s != m_cmd)
                return;
            const CCommandFrameReader::Result r = m_reader.ReadFrame(*s);
            if (r == CCommandFrameReader::NeedMore)
                return;
            if (r != CCommandFrameReader::Frame) {
                m_reader.Reset();
                continue;
            }
            const quint32 type = m_reader.Header().GetType();
            const QByteArray body(m_reader.Body(), int(m_reader.BodyLength()));
            m_reader.Reset();
            QDataStream in(body);
            in.setByteOrder(IMediaTransport::SysByteOrder());
            handleCommand(s, type, in);
        }
    }

    bool deaf() const { return m_o.deafLogout && m_stage >= 2; }

    void handleCommand(QTcpSocket* s, quint32 type, QDataStream& in)
    {
        switch (type) {
        case PduType::ServiceKeepAlive: {
            CServiceKeepAlivePdu pdu;
            pdu.Decode(in);
            if (deaf()) {
                say(QStringLiteral("keep-alive ignored"));
                return;
            }
            s->write(pdu.EncodeFrame());
            say(QStringLiteral("keep-alive answered"));
            return;
        }
        case PduType::ServiceLogout:
            if (deaf()) {
                say(QStringLiteral("logout ignored"));
                return;
            }
            say(QStringLiteral("logout answered"));
            s->write(CServiceLogoutPdu(0).EncodeFrame());
            s->disconnectFromHost();
            return;
        case kStateSync: {
            CDeviceStateSyncPdu rqst;
            if (!rqst.Decode(in))
                return;
            if (rqst.command == CClientStateSyncPdu::CommandSnapshot) {
                CDeviceStateSyncPdu snapshot(CClientStateSyncPdu::CommandSnapshot);
                snapshot.timeStamp = 1;
                snapshot.currentState = 1; // video
                s->write(snapshot.EncodeFrame());
                m_stage = 1;
                say(QStringLiteral("snapshot sent"));
            } else if (rqst.command == CClientStateSyncPdu::CommandNotify) {
                CDeviceStateSyncPdu answer(CClientStateSyncPdu::CommandNotify);
                answer.notifyFlag = 1;
                answer.timeStamp = 1;
                s->write(answer.EncodeFrame());
                m_stage = 2;
                say(QStringLiteral("notifying"));
                QTimer::singleShot(m_o.afterMs, this, [this, s] { startCommandMode(s); });
            }
            return;
        }
        default:
            return;
        }
    }

    // ---- the command channel's misbehaviour, once the session is up

    void startCommandMode(QTcpSocket* s)
    {
        if (s != m_cmd)
            return;
        const QString& mode = m_o.command;
        if (mode == QLatin1String("midframe")) {
            const QByteArray chunk = CDocCImageTransferPdu(
                1, "half.jpg", quint32(m_jpeg.size()), 0, quint32(qMin(m_jpeg.size(), 4096)), 0, m_jpeg.constData())
                                         .EncodeFrame();
            m_videoTick.stop();
            s->write(chunk.left(chunk.size() / 2));
            s->flush();
            s->waitForBytesWritten(1000);
            say(QStringLiteral("midframe command bytes=%1 of %2").arg(chunk.size() / 2).arg(chunk.size()));
        } else if (mode == QLatin1String("reset")) {
            m_videoTick.stop();
            say(QStringLiteral("reset command at=%1").arg(steadyMs()));
            m_cmd = nullptr;
            s->disconnect(this);
            resetSocket(s);
            s->deleteLater();
        } else if (mode == QLatin1String("garbage")) {
            m_garbageStep = 0;
            m_commandTick.start(250);
        } else if (mode == QLatin1String("oversize")) {
            m_commandTick.start(250);
        } else if (mode == QLatin1String("flood")) {
            m_floodSent = 0;
            m_floodClock.start();
            say(QStringLiteral("cmdflood start"));
            m_commandTick.start(10);
        }
    }

    void onCommandTick()
    {
        if (!m_cmd) {
            m_commandTick.stop();
            return;
        }
        if (m_o.command == QLatin1String("garbage"))
            garbageStep();
        else if (m_o.command == QLatin1String("oversize"))
            oversizeStep();
        else if (m_o.command == QLatin1String("flood"))
            floodStep();
    }

    QByteArray probe()
    {
        ++m_probes;
        return commandFrame(kProbe, le32(quint32(m_probes)));
    }

    // Bad frames the reader can measure, between good PDUs: each is dropped
    // and the session stays.
    void garbageStep()
    {
        static const char* const kinds[] = {"garbage", "wrongtrailer", "short"};
        const int nKinds = 3;
        if (m_garbageStep >= nKinds * m_o.rounds) {
            // A last good one after the last bad one.
            m_cmd->write(probe());
            m_commandTick.stop();
            say(QStringLiteral("cmdgarbage end probes=%1").arg(m_probes));
            return;
        }
        const int kind = m_garbageStep % nKinds;
        m_cmd->write(probe());
        m_cmd->flush();
        QByteArray bad;
        switch (kind) {
        case 0: {
            // Rubbish in a frame of a session-range type: its trailer cannot match.
            std::mt19937 rng(1234u + unsigned(m_garbageStep));
            QByteArray rubbish(288, '\0');
            for (char& c : rubbish)
                c = char(rng());
            bad = le32(kBadTrailerType) + le32(300u) + rubbish + le32(0x12345678u);
            break;
        }
        case 1:
            bad = commandFrame(kBadTrailerType, le32(7), 0x12345678u);
            break;
        case 2:
            // Exactly a header's worth, so that nothing of it is left to misread.
            bad = le32(kBadTrailerType) + le32(8u) + le32(0);
            break;
        }
        sendApart(bad);
        say(QStringLiteral("cmdbad %1 after=%2").arg(kinds[kind]).arg(m_probes));
        ++m_garbageStep;
    }

    // A frame longer than the client takes, then good PDUs: the client closes
    // the session at the refused frame.
    void oversizeStep()
    {
        m_commandTick.stop();
        m_cmd->write(probe());
        m_cmd->flush();
        sendApart(le32(kBadTrailerType) + le32(204809u + 1u) + QByteArray(2000, 'o'));
        QTimer::singleShot(200, this, [this] {
            if (m_cmd)
                m_cmd->write(probe() + probe());
        });
        say(QStringLiteral("cmdoversize after=%1").arg(m_probes));
    }

    // Apart from the good ones, so that the reader's discard takes only these.
    void sendApart(const QByteArray& bad)
    {
        QTimer::singleShot(40, this, [this, bad] {
            if (m_cmd) {
                m_cmd->write(bad);
                m_cmd->flush();
            }
        });
    }

    // 100 PDUs each 10 ms: 10,000 a second, for floodMs at most.
    void floodStep()
    {
        if (m_floodClock.elapsed() >= m_o.floodMs || m_floodSent >= m_o.floodCount) {
            m_commandTick.stop();
            m_cmd->write(probe());
            say(QStringLiteral("cmdflood end sent=%1 probes=%2 ms=%3")
                    .arg(m_floodSent)
                    .arg(m_probes)
                    .arg(m_floodClock.elapsed()));
            return;
        }
        // Catch up if the timer was late, never more than 300 in one go.
        const qint64 due = qMin<qint64>(m_o.floodCount, (m_floodClock.elapsed() + 10) * 10);
        int n = int(qMin<qint64>(300, due - m_floodSent));
        QByteArray out;
        for (int i = 0; i < n; ++i, ++m_floodSent) {
            switch (m_floodSent % 10) {
            case 0:
            case 1:
                out += CServiceKeepAlivePdu(quint32(m_floodSent)).EncodeFrame();
                break;
            case 2: {
                // A complete one-chunk image for the history, flag 1: nothing to show.
                const int len = qMin(m_jpeg.size(), 4096);
                out += CDocCImageTransferPdu(0, "flood.jpg", quint32(len), 0, quint32(len), 1, m_jpeg.constData())
                           .EncodeFrame();
                break;
            }
            case 3:
                // Parts that add up to more than the announced total.
                out += CDocCImageTransferPdu(1, "over.jpg", 100, 1, 512, 0, m_jpeg.constData()).EncodeFrame();
                break;
            case 4:
                out += probe();
                break;
            default:
                out += commandFrame(kFloodType, QByteArray(16 + (m_floodSent % 7) * 8, char(m_floodSent)));
                break;
            }
        }
        m_cmd->write(out);
    }

    // ---- the video channel

    void sendUnit(const AccessUnit& u)
    {
        ++m_counter;
        m_video->write(videoFrame(stamped(u.bytes, m_counter), m_counter));
    }

    void onVideoTick()
    {
        if (!m_video) {
            m_videoTick.stop();
            return;
        }
        const QString& mode = m_o.video;
        const bool modeDue = m_videoClock.elapsed() >= m_o.afterMs && m_videoStage == 0;
        if (modeDue && mode == QLatin1String("midframe")) {
            m_videoStage = 1;
            const AccessUnit& u = m_units.at(m_next);
            const QByteArray f = videoFrame(stamped(u.bytes, m_counter + 1), m_counter + 1);
            m_videoTick.stop();
            m_commandTick.stop();
            m_video->write(f.left(32 + (f.size() - 32) / 2));
            m_video->flush();
            m_video->waitForBytesWritten(1000);
            say(QStringLiteral("midframe video bytes=%1 of %2").arg(32 + (f.size() - 32) / 2).arg(f.size()));
            return;
        }
        if (modeDue && mode == QLatin1String("reset")) {
            m_videoStage = 1;
            say(QStringLiteral("reset video after=%1 at=%2").arg(m_counter).arg(steadyMs()));
            QTcpSocket* s = m_video;
            m_video = nullptr;
            m_videoTick.stop();
            s->disconnect(this);
            resetSocket(s);
            s->deleteLater();
            return;
        }
        if (modeDue && (mode == QLatin1String("flood") || mode == QLatin1String("pflood"))) {
            m_videoStage = 1;
            flood(mode == QLatin1String("pflood"));
            return;
        }
        if (mode == QLatin1String("garbage") && m_units.at(m_next).key && m_videoClock.elapsed() >= m_o.afterMs &&
            (m_disturbance < 6 * m_o.rounds || m_pauseUntil != 0)) {
            if (m_pauseUntil == 0) {
                sendBad(m_disturbance % 6);
                ++m_disturbance;
                // The reader drops everything it holds with a bad frame: the good
                // ones follow once it has.
                m_pauseUntil = m_videoClock.elapsed() + 150;
                return;
            }
            if (m_videoClock.elapsed() < m_pauseUntil)
                return;
            m_pauseUntil = 0;
            say(QStringLiteral("good from=%1").arg(m_counter + 1));
        }
        sendUnit(m_units.at(m_next));
        m_next = (m_next + 1) % m_units.size();
        if (mode == QLatin1String("garbage") && m_disturbance >= 6 * m_o.rounds && m_videoStage == 0 &&
            m_units.at(m_next).key) {
            m_videoStage = 1;
            say(QStringLiteral("garbage end sent=%1").arg(m_counter));
        }
    }

    void sendBad(int kind)
    {
        static const char* const kinds[] = {"garbage", "oversize", "wrongmagic", "wrongtrailer", "short", "payloadpast"};
        const AccessUnit& u = m_units.at(m_next);
        QByteArray bad;
        switch (kind) {
        case 0: {
            std::mt19937 rng(99u + unsigned(m_disturbance));
            bad.resize(500);
            for (char& c : bad)
                c = char(rng());
            qToLittleEndian<quint32>(0x01020304u, reinterpret_cast<uchar*>(bad.data()) + 8);
            break;
        }
        case 1: {
            bad = videoFrame(u.bytes, 0);
            qToLittleEndian<quint32>(32u + 1048576u + 1u, reinterpret_cast<uchar*>(bad.data()) + 4);
            bad.truncate(4000);
            break;
        }
        case 2:
            bad = videoFrame(u.bytes, 0, ~kVideoTag, 0x58524F4Bu); // "KORX"
            break;
        case 3:
            bad = videoFrame(u.bytes, 0, 0x55AA55AAu);
            break;
        case 4: {
            bad = videoFrame(QByteArray(), 0);
            qToLittleEndian<quint32>(20u, reinterpret_cast<uchar*>(bad.data()) + 4);
            break;
        }
        case 5: {
            bad = videoFrame(u.bytes, 0);
            qToLittleEndian<quint32>(quint32(u.bytes.size() + 1), reinterpret_cast<uchar*>(bad.data()) + 16);
            break;
        }
        }
        m_video->write(bad);
        m_video->flush();
        say(QStringLiteral("bad %1 after=%2").arg(kinds[kind]).arg(m_counter));
    }

    // As fast as the socket takes them, bounded in count and time; then the
    // normal pace again.
    void flood(bool noKeys)
    {
        say(QStringLiteral("flood start after=%1").arg(m_counter));
        QElapsedTimer t;
        t.start();
        int sent = 0;
        while (m_video && sent < m_o.floodCount && t.elapsed() < m_o.floodMs) {
            if (m_video->bytesToWrite() > 256 * 1024) {
                m_video->waitForBytesWritten(5);
                continue;
            }
            // At a set rate, or as fast as the socket takes them.
            const qint64 due = m_o.floodFps > 0 ? (t.elapsed() + 1) * m_o.floodFps / 1000 : sent + 50;
            if (sent >= due) {
                QThread::usleep(200);
                continue;
            }
            for (qint64 i = sent; i < due && sent < m_o.floodCount; ++i) {
                const AccessUnit& u = m_units.at(m_next);
                m_next = (m_next + 1) % m_units.size();
                if (noKeys && u.key)
                    continue;
                sendUnit(u);
                ++sent;
            }
            // Out now: a socket written to outside the event loop sends nothing by itself.
            m_video->flush();
        }
        if (m_video) {
            m_video->flush();
            // Back to the pace, starting at a key frame.
            while (!m_units.at(m_next).key)
                m_next = (m_next + 1) % m_units.size();
        }
        say(QStringLiteral("flood end sent=%1 last=%2 ms=%3").arg(sent).arg(m_counter).arg(t.elapsed()));
    }

    Options m_o;
    QTcpServer m_commands, m_hd, m_sd;
    QTcpSocket* m_cmd = nullptr;
    QTcpSocket* m_video = nullptr;
    CCommandFrameReader m_reader;
    QList<AccessUnit> m_units;
    QByteArray m_jpeg;
    QTimer m_videoTick, m_commandTick;
    QElapsedTimer m_life, m_videoClock, m_floodClock;
    int m_stage = 0;
    int m_next = 0;
    quint32 m_counter = 0;
    int m_videoStage = 0;
    int m_disturbance = 0;
    qint64 m_pauseUntil = 0;
    int m_garbageStep = 0;
    int m_probes = 0;
    int m_floodSent = 0;
};

bool parse(const QStringList& args, Options& o, QString& error)
{
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args.at(i);
        if (a == QLatin1String("--deaf-logout")) {
            o.deafLogout = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            error = a + " needs a value";
            return false;
        }
        const QString v = args.at(++i);
        bool ok = true;
        if (a == QLatin1String("--bind"))
            ok = o.bind.setAddress(v) && o.bind.isLoopback();
        else if (a == QLatin1String("--command-port"))
            o.commandPort = quint16(v.toUInt(&ok));
        else if (a == QLatin1String("--media-port"))
            o.mediaPort = quint16(v.toUInt(&ok));
        else if (a == QLatin1String("--clip"))
            o.clip = v;
        else if (a == QLatin1String("--fps"))
            o.fps = qBound(1, v.toInt(&ok), 120);
        else if (a == QLatin1String("--video"))
            o.video = v;
        else if (a == QLatin1String("--command"))
            o.command = v;
        else if (a == QLatin1String("--seconds"))
            o.seconds = qBound(1, v.toInt(&ok), 900);
        else if (a == QLatin1String("--flood-ms"))
            o.floodMs = qBound(1, v.toInt(&ok), 10000);
        else if (a == QLatin1String("--flood-count"))
            o.floodCount = qBound(1, v.toInt(&ok), 1000000);
        else if (a == QLatin1String("--flood-fps"))
            o.floodFps = qBound(0, v.toInt(&ok), 100000);
        else if (a == QLatin1String("--rounds"))
            o.rounds = qBound(1, v.toInt(&ok), 20);
        else if (a == QLatin1String("--after-ms"))
            o.afterMs = qBound(0, v.toInt(&ok), 60000);
        else {
            error = "unknown option " + a;
            return false;
        }
        if (!ok) {
            error = QStringLiteral("bad value '%1' for %2 (addresses must be loopback)").arg(v, a);
            return false;
        }
    }
    if (o.clip.isEmpty()) {
        error = "--clip is needed";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The libraries' own log lines would drown the event lines.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
        if (type >= QtWarningMsg)
            std::fprintf(stderr, "faultcam: %s\n", qPrintable(msg));
    });
    Options o;
    QString error;
    if (!parse(app.arguments(), o, error)) {
        std::fprintf(stderr, "faultcam: %s\n", qPrintable(error));
        return 2;
    }
    FaultCam cam(o);
    if (!cam.open(error)) {
        std::fprintf(stderr, "faultcam: %s\n", qPrintable(error));
        return 1;
    }
    return app.exec();
}
