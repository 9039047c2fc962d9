#pragma once
// Shared pieces of the fault and load tests: the camera programs as child
// processes, a camera client that counts what it gets, a quiet log that keeps
// only what the tests look at, memory figures and the pools' books.
#include "FrameBufferManager.h"
#include "cameraclient.h"
#include "camprocess.h"
#include "framestamp.h"
#include "mediaclient.h"
#include "mediatransport.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace faults {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

inline qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

using camtest::program;

// Resident set size of a process in KiB (0 when unknown).
inline long rssKb(qint64 pid = 0)
{
    QFile f(pid ? QString("/proc/%1/statm").arg(pid) : QString("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    if (fields.size() < 2)
        return 0;
    return long(fields[1].toLongLong() * (sysconf(_SC_PAGESIZE) / 1024));
}

// One line of figures, easy to find in the test output.
inline void figure(const QString& scenario, const QString& text)
{
    std::fprintf(stdout, "FIGURE %s: %s\n", qPrintable(scenario), qPrintable(text));
    std::fflush(stdout);
}

// Drops debug and info lines (a flood would print millions), keeps the last
// warnings, and reads the decoder's latency warning. Messages come from every
// thread; one standard mutex guards it all (ThreadSanitizer follows it).
class QuietLog {
public:
    QuietLog()
    {
        std::lock_guard<std::mutex> lock(s_lock);
        s_self = this;
        m_previous = qInstallMessageHandler(&QuietLog::handler);
    }
    ~QuietLog()
    {
        std::lock_guard<std::mutex> lock(s_lock);
        qInstallMessageHandler(m_previous);
        s_self = nullptr;
    }
    int count(const QString& text) const
    {
        std::lock_guard<std::mutex> lock(s_lock);
        int n = 0;
        for (const QString& l : m_warnings)
            n += l.contains(text) ? 1 : 0;
        return n;
    }
    bool contains(const QString& text) const { return count(text) > 0; }
    // Largest "timspan=" of the decoder's warning so far (0 when none).
    int maxSpan() const
    {
        std::lock_guard<std::mutex> lock(s_lock);
        return m_maxSpan;
    }
    int spanWarnings() const
    {
        std::lock_guard<std::mutex> lock(s_lock);
        return m_spans;
    }
    void resetSpans()
    {
        std::lock_guard<std::mutex> lock(s_lock);
        m_maxSpan = 0;
        m_spans = 0;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& msg)
    {
        if (type == QtDebugMsg || type == QtInfoMsg)
            return;
        std::lock_guard<std::mutex> lock(s_lock);
        QuietLog* self = s_self;
        if (!self)
            return;
        if (msg.contains(QLatin1String("show image span long time"))) {
            const int eq = msg.lastIndexOf(QLatin1Char('='));
            ++self->m_spans;
            self->m_maxSpan = qMax(self->m_maxSpan, msg.mid(eq + 1).trimmed().toInt());
            return;
        }
        if (self->m_warnings.size() >= 4000)
            self->m_warnings.removeFirst();
        self->m_warnings.append(msg);
        if (type == QtFatalMsg)
            std::fprintf(stderr, "%s\n", qPrintable(msg));
    }

    static inline std::mutex s_lock;
    static inline QuietLog* s_self = nullptr;
    QtMessageHandler m_previous;
    QStringList m_warnings;
    int m_maxSpan = 0;
    int m_spans = 0;
};

// A child process (brevant-cam or faultcam) and the lines it prints.
using Peer = camtest::CamProcess;

// Integer after "key=" in a line (def when absent).
inline long long field(const QString& line, const QString& key, long long def = -1)
{
    const QRegularExpression re(QRegularExpression::escape(key) + QStringLiteral("=(-?\\d+)"));
    const QRegularExpressionMatch m = re.match(line);
    return m.hasMatch() ? m.captured(1).toLongLong() : def;
}

// A camera client that counts what reaches it. The counters written on the
// decode thread are atomic; the rest belong to the test's thread.
class FaultClient : public CameraClient {
public:
    std::atomic<int> decoded {0};
    std::atomic<qint64> lastDecodedMs {0};
    int received = 0;
    qint64 lastVideoMs = 0;
    bool keepStamps = false;
    std::vector<quint32> stamps;
    int commands = 0;
    qint64 lastCommandMs = 0;
    std::vector<quint32> probes;
    int openResults = 0;
    qint64 openedMs = 0;
    QList<int> closeReasons;
    qint64 closedMs = 0;
    qint64 closeTookMs = 0; // closing down after the loss (the logout wait included)
    CMediaClient* net = nullptr;
    // Makes the decode thread this much slower per frame (a slow machine).
    std::atomic<int> decodeDelayMs {0};

    static constexpr int ProbeType = 0x7FFA1A01;

    bool IsNeedDecode() const override
    {
        if (const int ms = decodeDelayMs.load())
            QThread::msleep(ulong(ms));
        return CameraClient::IsNeedDecode();
    }

    void resetCounts()
    {
        decoded = 0;
        received = 0;
        stamps.clear();
        probes.clear();
        commands = 0;
        closeReasons.clear();
        closedMs = 0;
    }
    bool lost() const { return !closeReasons.isEmpty(); }

    // The session's transport, while there is one (a child of the network source).
    CMediaTransport* transport() const { return net ? net->findChild<CMediaTransport*>() : nullptr; }

    void OnMediaOpenn(int result) override
    {
        ++openResults;
        if (result == 0)
            openedMs = nowMs();
        if (!net)
            net = dynamic_cast<CMediaClient*>(CurrentSource());
        CameraClient::OnMediaOpenn(result);
    }
    void OnMediaClose(int reason) override
    {
        closeReasons.append(reason);
        closedMs = nowMs();
        CameraClient::OnMediaClose(reason);
        closeTookMs = nowMs() - closedMs;
    }
    bool OnCommdReceived(int type, QDataStream& stream) override
    {
        ++commands;
        lastCommandMs = nowMs();
        if (type == ProbeType) {
            quint32 n = 0;
            stream >> n;
            probes.push_back(n);
            return true;
        }
        return CameraClient::OnCommdReceived(type, stream);
    }
    void OnVideoReceived(const char* data, long size) override
    {
        ++received;
        lastVideoMs = nowMs();
        if (keepStamps) {
            framestamp::FrameStamp st;
            if (framestamp::Find(reinterpret_cast<const uint8_t*>(data), size_t(size), st))
                stamps.push_back(quint32(st.frameCounter));
        }
        CameraClient::OnVideoReceived(data, size);
    }
    void OnVideoDecodeed(FrameBuffer* frame, long size, long width, long height) override
    {
        decoded.fetch_add(1);
        lastDecodedMs.store(nowMs());
        CameraClient::OnVideoDecodeed(frame, size, width, height);
    }
};

// Frame buffers and the network source's media buffers, all back in their
// pools and nothing queued; prints the books. Waits a little for the decode
// thread to hand back what it holds.
inline bool poolsBack(FaultClient& client, const QString& scenario, int timeoutMs = 3000)
{
    FrameBufferManager* frames = FrameBufferManager::getInstance();
    const bool framesOk =
        testsupport::waitFor([&] { return frames->FreeCount() == frames->BufferCount(); }, timeoutMs);
    bool mediaOk = true;
    QString media = QStringLiteral("none");
    if (CMediaClient* net = client.net) {
        CMediaBuffer& pool = net->MediaBuffer();
        mediaOk = testsupport::waitFor(
            [&] { return pool.VideoQueueCount() == 0 && pool.FreeCount() == pool.BufferCount(); }, timeoutMs);
        media = QStringLiteral("%1/%2 free, queue %3").arg(pool.FreeCount()).arg(pool.BufferCount()).arg(pool.VideoQueueCount());
    }
    figure(scenario, QStringLiteral("pools: frame buffers %1/%2 free, media buffers %3")
                         .arg(frames->FreeCount())
                         .arg(frames->BufferCount())
                         .arg(media));
    return framesOk && mediaOk;
}

// Opens the camera at address and waits for `pictures` decoded pictures.
inline bool openAndDecode(FaultClient& client, const QString& address, int pictures = 5, int timeoutMs = 15000)
{
    client.resetCounts();
    client.CameraOpenn(address);
    return testsupport::waitFor(
        [&] { return client.IsConnectSource() && client.decoded.load() >= pictures && !client.lost(); }, timeoutMs);
}

// An H.264 Annex B clip made with the ffmpeg tool: no B-frames, parameter
// sets before each key frame.
inline bool makeClip(const QString& path, const QString& source, int frames, int gop)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("ffmpeg", {"-y", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", source,
                       "-frames:v", QString::number(frames), "-c:v", "libx264", "-preset", "veryfast", "-tune",
                       "zerolatency", "-bf", "0", "-g", QString::number(gop), "-pix_fmt", "yuv420p", "-x264-params",
                       "repeat-headers=1:scenecut=0", "-f", "h264", path});
    if (!p.waitForStarted(10000) || !p.waitForFinished(60000))
        return false;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 && QFile(path).size() > 0;
}

} // namespace faults
