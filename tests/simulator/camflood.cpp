#include "camflood.h"

#include "IMediaTransport.h"
#include "dedoruzavpdu.h"
#include "peloruspdu.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QFile>
#include <QThread>
#include <QtEndian>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace camflood {

namespace {

quint32 word(const QByteArray& b, int offset)
{
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(b.constData()) + offset);
}

qint64 statusKb(qint64 pid, const char* key)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(strlen(key))).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// Processes events until pred holds or ms pass.
template <typename Pred> bool pump(Pred pred, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
    return true;
}

void pumpFor(int ms)
{
    pump([] { return false; }, ms);
}

// Cuts whole command frames off the front of buf; false when the stream is broken.
bool takeFrames(QByteArray& buf, const std::function<void(const QByteArray&)>& each)
{
    int at = 0;
    while (buf.size() - at >= 8) {
        const quint32 length = word(buf, at + 4);
        if (length < 12 || length > 300000)
            return false;
        if (quint32(buf.size() - at) < length)
            break;
        each(buf.mid(at, int(length)));
        at += int(length);
    }
    buf.remove(0, at);
    return true;
}

// A client the camera should survive; it works until stop().
class Hostile : public QObject {
public:
    virtual void start(const QString& address, quint16 port) = 0;
    virtual void stop() { m_timer.stop(); }
    virtual QString summary() const = 0;
    int closed() const
    {
        int n = 0;
        for (const auto& s : m_sockets)
            n += s->state() == QAbstractSocket::UnconnectedState ? 1 : 0;
        return n;
    }
    int open() const
    {
        int n = 0;
        for (const auto& s : m_sockets)
            n += s->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        return n;
    }
    int count() const { return m_sockets.size(); }

protected:
    QTcpSocket* open(const QString& address, quint16 port, bool reads)
    {
        m_sockets.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket* s = m_sockets.back().get();
        if (reads)
            connect(s, &QTcpSocket::readyRead, s, [s, this] { m_received += s->readAll().size(); });
        else
            s->setReadBufferSize(4096); // takes nothing more: the camera's output stays unread
        connect(s, &QTcpSocket::disconnected, this, [this] {
            if (m_firstCloseMs < 0)
                m_firstCloseMs = m_clock.elapsed();
        });
        s->connectToHost(address, port);
        return s;
    }
    // n connections at once, timed from now.
    void openMany(const QString& address, quint16 port, int n, bool reads)
    {
        m_clock.start();
        for (int i = 0; i < n; ++i)
            open(address, port, reads);
    }
    QString closedText() const
    {
        return m_firstCloseMs < 0 ? QStringLiteral("not closed")
                                  : QStringLiteral("%1 of %2 closed by the camera (first after %3 ms), %4 open")
                                        .arg(closed())
                                        .arg(count())
                                        .arg(m_firstCloseMs)
                                        .arg(open());
    }

    std::vector<std::unique_ptr<QTcpSocket>> m_sockets;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_received = 0, m_sent = 0;
    qint64 m_firstCloseMs = -1;
};

// 2000 requests for the shown picture in one 40 KB write; the answers are read.
class ImageBurst : public Hostile {
public:
    void start(const QString& address, quint16 port) override
    {
        m_clock.start();
        QTcpSocket* s = open(address, port, true);
        connect(s, &QTcpSocket::connected, s, [s, this] {
            QByteArray burst;
            for (int i = 0; i < 2000; ++i)
                burst += imageRequest();
            m_sent = burst.size();
            s->write(burst);
        });
    }
    QString summary() const override
    {
        return QStringLiteral("2000 image requests in one write of %1 bytes; %2 KB of answers read; %3")
            .arg(m_sent)
            .arg(m_received / 1024)
            .arg(closedText());
    }
};

// Asks for images and the list of stored images again and again and reads nothing.
class DeafRequester : public Hostile {
public:
    void start(const QString& address, quint16 port) override
    {
        m_clock.start();
        QTcpSocket* s = open(address, port, false);
        QByteArray batch;
        for (int i = 0; i < 50; ++i)
            batch += imageRequest();
        batch += control(CDocCCommandPdu::OpenImages);
        connect(&m_timer, &QTimer::timeout, s, [s, batch, this] {
            if (s->state() == QAbstractSocket::ConnectedState && s->bytesToWrite() < 1024 * 1024) {
                s->write(batch);
                m_sent += batch.size();
            }
        });
        m_timer.start(50);
    }
    QString summary() const override
    {
        return QStringLiteral("%1 KB of image and listing requests, nothing read; %2")
            .arg(m_sent / 1024)
            .arg(closedText());
    }
};

// Many video connections that read nothing.
class DeafVideo : public Hostile {
public:
    explicit DeafVideo(int n)
        : m_n(n)
    {
    }
    void start(const QString& address, quint16) override { openMany(address, 5544, m_n, false); }
    QString summary() const override
    {
        return QStringLiteral("%1 video connections reading nothing; %2").arg(m_n).arg(closedText());
    }

private:
    int m_n;
};

// Writes one kind of frame as fast as the camera takes it, and reads the answers.
class Flood : public Hostile {
public:
    Flood(const QString& what, std::function<QByteArray(unsigned)> make)
        : m_what(what)
        , m_make(std::move(make))
    {
    }
    void start(const QString& address, quint16 port) override
    {
        m_clock.start();
        QTcpSocket* s = open(address, port, true);
        connect(&m_timer, &QTimer::timeout, s, [s, this] {
            if (s->state() != QAbstractSocket::ConnectedState || s->bytesToWrite() > 256 * 1024 || m_frames >= 4000000)
                return;
            QByteArray batch;
            for (int i = 0; i < 1000; ++i)
                batch += m_make(m_frames++);
            s->write(batch);
            m_sent += batch.size();
        });
        m_timer.start(2);
    }
    QString summary() const override
    {
        return QStringLiteral("%1 %2 (%3 KB), %4 KB of answers read; %5")
            .arg(m_frames)
            .arg(m_what)
            .arg(m_sent / 1024)
            .arg(m_received / 1024)
            .arg(closedText());
    }

private:
    QString m_what;
    std::function<QByteArray(unsigned)> m_make;
    unsigned m_frames = 0;
};

// Clients that send random bytes.
class Garbage : public Hostile {
public:
    explicit Garbage(int n)
        : m_n(n)
    {
    }
    void start(const QString& address, quint16 port) override
    {
        openMany(address, port, m_n, true);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            for (auto& s : m_sockets) {
                if (s->state() != QAbstractSocket::ConnectedState || s->bytesToWrite() > 64 * 1024)
                    continue;
                QByteArray junk(8192, '\0');
                for (char& c : junk) {
                    m_seed ^= m_seed << 13;
                    m_seed ^= m_seed >> 17;
                    m_seed ^= m_seed << 5;
                    c = char(m_seed);
                }
                s->write(junk);
                m_sent += junk.size();
            }
        });
        m_timer.start(10);
    }
    QString summary() const override
    {
        return QStringLiteral("%1 clients sending random bytes (%2 KB sent); %3")
            .arg(m_n)
            .arg(m_sent / 1024)
            .arg(closedText());
    }

private:
    int m_n;
    quint32 m_seed = 2463534242u;
};

// More command connections than the camera serves, doing nothing.
class Crowd : public Hostile {
public:
    explicit Crowd(int n)
        : m_n(n)
    {
    }
    void start(const QString& address, quint16 port) override { openMany(address, port, m_n, true); }
    QString summary() const override
    {
        return QStringLiteral("%1 idle command connections; %2").arg(m_n).arg(closedText());
    }

private:
    int m_n;
};

std::unique_ptr<Hostile> makeHostile(const QString& name)
{
    if (name == QLatin1String("image-burst"))
        return std::make_unique<ImageBurst>();
    if (name == QLatin1String("deaf-image-requester"))
        return std::make_unique<DeafRequester>();
    if (name == QLatin1String("deaf-video-clients"))
        return std::make_unique<DeafVideo>(200);
    if (name == QLatin1String("keep-alive-flood"))
        return std::make_unique<Flood>(QStringLiteral("keep-alives"), [](unsigned i) { return keepAlive(i); });
    if (name == QLatin1String("snapshot-flood"))
        return std::make_unique<Flood>(QStringLiteral("snapshot requests"), [](unsigned) { return snapshotRequest(); });
    if (name == QLatin1String("garbage"))
        return std::make_unique<Garbage>(8);
    if (name == QLatin1String("crowd"))
        return std::make_unique<Crowd>(100);
    return nullptr;
}

} // namespace

QByteArray keepAlive(unsigned stamp)
{
    return CServiceKeepAlivePdu(stamp).EncodeFrame();
}

QByteArray snapshotRequest()
{
    return CClientStateSyncPdu(CClientStateSyncPdu::CommandSnapshot).EncodeFrame();
}

QByteArray imageRequest(const QByteArray& name)
{
    return CDocCImageCommandPdu(CDocCImageCommandPdu::RequestImage, name.toStdString()).EncodeFrame();
}

QByteArray control(unsigned code)
{
    return CDocCCommandPdu(code, 0).EncodeFrame();
}

bool Camera::start(const QString& program, const QString& address, quint16 commandPort, const QStringList& extra)
{
    return startWith(
        address, QStringList {"--command-port", QString::number(commandPort), "--console"} + extra, program);
}

qint64 Camera::rssKb() const
{
    return statusKb(pid(), "VmRSS:");
}

qint64 Camera::peakRssKb() const
{
    return statusKb(pid(), "VmHWM:");
}

double Camera::cpuSeconds() const
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid()));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

Probe::Probe(const QString& address, quint16 commandPort, bool video)
    : m_address(address)
    , m_port(commandPort)
    , m_video(video)
{
    connect(&m_command, &QTcpSocket::readyRead, this, &Probe::onCommand);
    connect(&m_command, &QTcpSocket::disconnected, this, [this] { lost = true; });
    connect(&m_videoSocket, &QTcpSocket::readyRead, this, &Probe::onVideo);
    connect(&m_videoSocket, &QTcpSocket::disconnected, this, [this] { lost = true; });
    connect(&m_timer, &QTimer::timeout, this, &Probe::tick);
}

bool Probe::start(int timeoutMs)
{
    m_clock.start();
    m_command.connectToHost(m_address, m_port);
    if (m_video)
        m_videoSocket.connectToHost(m_address, 5544);
    if (!pump([this] { return m_command.state() == QAbstractSocket::ConnectedState || lost; }, timeoutMs))
        return false;
    m_command.write(snapshotRequest());
    if (!pump([this] { return m_synced || lost; }, timeoutMs) || lost)
        return false;
    if (m_video && !pump([this] { return videoFrames > 0 || lost; }, timeoutMs))
        return false;
    m_timer.start(200);
    return !lost;
}

void Probe::stop()
{
    m_timer.stop();
    const qint64 now = m_clock.elapsed();
    for (const auto& p : qAsConst(m_pending))
        worstRttMs = std::max(worstRttMs, now - p.second);
}

void Probe::tick()
{
    if (m_command.state() != QAbstractSocket::ConnectedState)
        return;
    m_pending.append({++m_stamp, m_clock.elapsed()});
    m_command.write(keepAlive(m_stamp));
    ++keepAlivesSent;
    if (++m_ticks % 5 == 0) {
        m_command.write(imageRequest());
        ++imagesAsked;
    }
}

void Probe::onCommand()
{
    m_in += m_command.readAll();
    const bool ok = takeFrames(m_in, [this](const QByteArray& f) {
        const quint32 type = word(f, 0);
        if (type == PduType::ServiceKeepAlive) {
            const unsigned stamp = word(f, 8);
            for (int i = 0; i < m_pending.size(); ++i) {
                if (m_pending[i].first == stamp) {
                    worstRttMs = std::max(worstRttMs, m_clock.elapsed() - m_pending[i].second);
                    m_pending.removeAt(i);
                    ++keepAlivesAnswered;
                    break;
                }
            }
        } else if (type == PduType::ClientStateSync && f.size() >= 20) {
            const quint32 command = word(f, 8);
            if (command == CClientStateSyncPdu::CommandSnapshot) {
                CClientStateSyncPdu notify(CClientStateSyncPdu::CommandNotify);
                notify.SetTimeStamp(word(f, 12));
                m_command.write(notify.EncodeFrame());
            } else if (command == CClientStateSyncPdu::CommandNotify) {
                m_synced = word(f, 12) != 0;
            }
        } else if (type == PduType::DocCImageTransfer) {
            QDataStream s(f.mid(8));
            s.setByteOrder(IMediaTransport::SysByteOrder());
            CDocCImageTransferPdu chunk;
            if (chunk.Decode(s) && chunk.GetPartID() * 4096ull + chunk.GetPartLength() >= chunk.GetTotalLength())
                ++imagesServed;
        }
    });
    if (!ok)
        lost = true;
}

void Probe::onVideo()
{
    m_videoIn += m_videoSocket.readAll();
    for (;;) {
        if (m_videoIn.size() < 32)
            return;
        const quint32 total = word(m_videoIn, 4);
        if (total < 36 || total > 2 * 1024 * 1024) {
            lost = true;
            return;
        }
        if (quint32(m_videoIn.size()) < total)
            return;
        m_videoIn.remove(0, int(total));
        ++videoFrames;
    }
}

namespace {

bool startBoth(Camera& camera, Probe& probe, const Options& o, const QStringList& args, QString& why)
{
    if (!camera.start(o.program, o.address, o.commandPort, args)) {
        why = QStringLiteral("the camera did not start: %1").arg(QString::fromLocal8Bit(camera.log()));
        return false;
    }
    if (!probe.start(10000)) {
        why = QStringLiteral("the probe could not start");
        return false;
    }
    return true;
}

} // namespace

QStringList caseNames()
{
    return {"image-burst", "deaf-image-requester", "deaf-video-clients", "keep-alive-flood", "snapshot-flood",
        "garbage", "crowd"};
}

bool run(const QString& name, const Options& o, Result& r, QString& why)
{
    r = Result();
    r.name = name;
    std::unique_ptr<Hostile> hostile = makeHostile(name);
    if (!hostile) {
        why = QStringLiteral("no scenario named %1").arg(name);
        return false;
    }
    Camera camera;
    Probe probe(o.address, o.commandPort, true);
    if (!startBoth(camera, probe, o, o.cameraArgs, why))
        return false;
    pumpFor(o.settleMs);
    r.baseRssKb = camera.rssKb();
    const int frames0 = probe.videoFrames;
    const double cpu0 = camera.cpuSeconds();
    const qint64 log0 = camera.logBytes();
    QElapsedTimer t;
    t.start();
    hostile->start(o.address, o.commandPort);
    pumpFor(o.floodMs);
    hostile->stop();
    const double seconds = t.elapsed() / 1000.0;
    r.cpuPercent = 100 * (camera.cpuSeconds() - cpu0) / seconds;
    r.videoFps = (probe.videoFrames - frames0) / seconds;
    r.peakRssKb = camera.peakRssKb();
    r.endRssKb = camera.rssKb();
    // Whatever is still on its way reaches the probe now, or counts against it.
    probe.quiet();
    pumpFor(1000);
    probe.stop();
    r.logBytes = camera.logBytes() - log0;
    r.probesSent = probe.keepAlivesSent;
    r.probesAnswered = probe.keepAlivesAnswered;
    r.worstRttMs = probe.worstRttMs;
    r.imagesAsked = probe.imagesAsked;
    r.imagesServed = probe.imagesServed;
    r.probeLost = probe.lost;
    r.alive = camera.running();
    r.hostile = hostile->summary();
    if (!o.logDir.isEmpty()) {
        QFile f(o.logDir + QLatin1Char('/') + name + QStringLiteral(".log"));
        if (f.open(QIODevice::WriteOnly))
            f.write(camera.log());
    }
    const QString clients = camera.console(QStringLiteral("clients"));
    const int sessionsAt = clients.indexOf(QLatin1String("sessions=")),
              videoAt = clients.indexOf(QLatin1String("video="));
    if (sessionsAt >= 0 && videoAt >= 0) {
        r.cameraSessions = clients.mid(sessionsAt + 9).section(' ', 0, 0).toInt();
        r.cameraVideo = clients.mid(videoAt + 6).section(' ', 0, 0).toInt();
    }
    r.hostileClosed = hostile->closed();
    r.hostileOpen = hostile->open();
    r.hostileCount = hostile->count();
    return true;
}

QString header()
{
    return QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9")
        .arg("case", -22)
        .arg("probes", 9)
        .arg("worst-ms", 8)
        .arg("images", 7)
        .arg("fps", 5)
        .arg("cpu%", 5)
        .arg("RSS-MB(base/peak/end)", 22)
        .arg("log-KB", 7)
        .arg("alive");
}

QString row(const Result& r)
{
    return QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9\n    %10")
        .arg(r.name, -22)
        .arg(QStringLiteral("%1/%2").arg(r.probesAnswered).arg(r.probesSent), 9)
        .arg(r.worstRttMs, 8)
        .arg(QStringLiteral("%1/%2").arg(r.imagesServed).arg(r.imagesAsked), 7)
        .arg(r.videoFps, 5, 'f', 1)
        .arg(r.cpuPercent, 5, 'f', 0)
        .arg(QStringLiteral("%1/%2/%3").arg(r.baseRssKb / 1024).arg(r.peakRssKb / 1024).arg(r.endRssKb / 1024), 22)
        .arg(r.logBytes / 1024, 7)
        .arg(r.alive ? (r.probeLost ? "yes (probe lost)" : "yes") : "NO")
        .arg(r.hostile
            + QStringLiteral("; the camera serves %1 command and %2 video connections at the end")
                  .arg(r.cameraSessions)
                  .arg(r.cameraVideo));
}

QStringList costNames()
{
    return {"page", "bars", "zooming", "pen-strokes", "pointer", "film", "fps-60", "fps-120"};
}

bool cost(const QString& name, const Options& o, Cost& c, QString& why)
{
    c = Cost();
    c.name = name;
    QStringList args = o.cameraArgs;
    if (name == QLatin1String("bars"))
        args << "--picture"
             << "bars";
    if (name == QLatin1String("fps-60") || name == QLatin1String("fps-120"))
        args << "--size"
             << "640x360"
             << "--fps" << name.mid(4);
    c.args = args;
    Camera camera;
    Probe probe(o.address, o.commandPort, true);
    if (!startBoth(camera, probe, o, args, why))
        return false;
    auto switchTo = [&](unsigned state) {
        CClientStateSyncPdu pdu(CClientStateSyncPdu::CommandSwitchState);
        pdu.SetTargetState(state);
        probe.send(pdu.EncodeFrame());
    };
    // What the client does during the measurement, every 16 ms.
    std::function<void(int)> step = [](int) {};
    if (name == QLatin1String("zooming")) {
        step = [&](int i) {
            if (i % 250 == 0)
                probe.send(control(i % 500 == 0 ? CDocCCommandPdu::ZoomIn : CDocCCommandPdu::ZoomOut));
        };
    } else if (name == QLatin1String("pen-strokes") || name == QLatin1String("pointer")) {
        const bool pen = name == QLatin1String("pen-strokes");
        if (pen) {
            probe.send(control(CDocCCommandPdu::SwitchImage) + control(CDocCCommandPdu::PenWidth10));
        } else {
            switchTo(ST_VideoControl);
        }
        step = [&probe, pen](int i) {
            // A circle drawn over and over, a new stroke every two seconds.
            const double a = i * 0.05;
            const int x = int(32768 + 20000 * std::cos(a)), y = int(32768 + 20000 * std::sin(a));
            const int action = i % 125 == 0 ? 0 : (i % 125 == 124 ? 1 : 2);
            QByteArray bytes;
            if (pen) {
                CPointPdu p;
                p.SetAction(CEventPdu::ActionType(action));
                p.AddPoint(x, y);
                bytes = p.EncodeFrame();
            } else {
                CEventPdu e;
                e.SetAction(CEventPdu::ActionType(2)); // moves only: a press would work the control view
                e.AddPoint(x, y);
                bytes = e.EncodeFrame();
            }
            probe.send(bytes);
        };
    } else if (name == QLatin1String("film")) {
        switchTo(ST_VideoPlay);
        CVideoPlayPdu play(CVideoPlayPdu::CommandSetItem);
        play.SetPropertyValue(PT_PlayOrPauze, 1);
        pumpFor(300);
        probe.send(play.EncodeFrame());
    }
    pumpFor(o.settleMs);
    const int frames0 = probe.videoFrames;
    const double cpu0 = camera.cpuSeconds();
    QElapsedTimer t;
    t.start();
    QTimer timer;
    int i = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] { step(i++); });
    timer.start(16);
    pumpFor(o.floodMs);
    timer.stop();
    const double seconds = t.elapsed() / 1000.0;
    c.fps = (probe.videoFrames - frames0) / seconds;
    c.cpuPercent = 100 * (camera.cpuSeconds() - cpu0) / seconds;
    c.peakRssKb = camera.peakRssKb();
    probe.stop();
    if (probe.lost) {
        why = QStringLiteral("the probe lost the camera");
        return false;
    }
    return true;
}

QString costRow(const Cost& c)
{
    return QStringLiteral("%1 %2 fps %3 % of a core, peak RSS %4 MB  (%5)")
        .arg(c.name, -12)
        .arg(c.fps, 7, 'f', 2)
        .arg(c.cpuPercent, 5, 'f', 1)
        .arg(c.peakRssKb / 1024)
        .arg(c.args.join(' '));
}

} // namespace camflood
