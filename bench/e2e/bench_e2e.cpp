// End to end: a camera's live H.264 over loopback into CameraClient, against
// the plain decode loop over the same access units.
//
//   bench_e2e HOST:PORT [SECONDS]
//
// A CameraClient connects to the camera, synchronises and brings the video
// channel up as any host does. After a warm-up, a window of SECONDS starting
// at a key frame records every access unit as received (OnVideoReceived, GUI
// thread), the start of its decode step (IsNeedDecode, decode thread) and the
// moment its picture reaches the sink (OnVideoDecodeed). Latency runs from the
// camera's send time, carried in the SEI stamp of each unit, to that moment.
//
// Baseline: the plain libavcodec + libswscale loop decodes the same units on
// a thread of its own as they arrive, so both see the same machine at the
// same moments (the machine is shared; load drifts between runs). CPU is
// counted per thread over the window: the plain loop's thread and its
// decoder workers on one side, every other thread of the process (network,
// framing, queue, decode thread, decoder workers, sink) for the client,
// less this benchmark's own recording on the GUI thread. The plain loop is
// woken only after the client has queued the unit: a wake-up can cost the
// waking thread its CPU for milliseconds on this machine, and the client's
// hand-off must not wait behind the benchmark's. Afterwards the same units
// once more back to back, for reference.
#include "FrameBufferManager.h"
#include "cameraclient.h"
#include "framestamp.h"
#include "plainloop.h"
#include "stats.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;

// Threads of the plain loop, and the decoder workers they start, carry this name.
const char* const kPlainThread = "plainloop";

qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

// The camera stamps with the system clock in microseconds.
qint64 systemUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

qint64 threadCpuNs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

qint64 processCpuNs()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// CPU time of each thread of this process (by id), with its name.
struct ThreadCpu {
    std::string name;
    qint64 ns = 0;
};
using ThreadTimes = std::map<int, ThreadCpu>;

ThreadTimes threadTimes()
{
    ThreadTimes out;
    const QStringList tasks = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& t : tasks) {
        const std::string dir = "/proc/self/task/" + t.toStdString();
        std::ifstream stat(dir + "/schedstat");
        std::ifstream comm(dir + "/comm");
        ThreadCpu c;
        if (!(stat >> c.ns))
            continue;
        std::getline(comm, c.name);
        out[t.toInt()] = c;
    }
    return out;
}

struct Frame {
    qint64 recvSys = 0;       // OnVideoReceived, system clock, us
    qint64 recvNs = 0;        // OnVideoReceived, steady clock
    qint64 decodeStartNs = 0; // IsNeedDecode on the decode thread
    qint64 deliveredNs = 0;   // OnVideoDecodeed
    qint64 deliveredSys = 0;
    qint64 plainStartNs = 0;  // the plain loop takes the same unit up
    qint64 plainNs = 0;       // the plain loop's decode of it
    size_t offset = 0;        // the unit's bytes in the arena
    int size = 0;
    int plainPictures = 0;
    bool delivered = false;
};

// The units of the window as they arrive; written by the GUI thread only,
// published to the plain loop under a lock.
struct Window {
    Window(size_t maxFrames, size_t arenaBytes)
        : frames(maxFrames)
        , arena(arenaBytes, 1) // touched now, not during the window
    {
    }
    const char* unit(size_t i) const { return arena.data() + frames[i].offset; }

    std::vector<Frame> frames;
    std::vector<char> arena;
    size_t used = 0;
    size_t count = 0;

    std::mutex lock;
    std::condition_variable grew;
    size_t published = 0;
    bool closed = false;
};

// The plain loop over the window's units, on a thread of its own, one unit
// as soon as it has arrived.
class PlainLoopThread {
public:
    explicit PlainLoopThread(Window& window)
        : m_window(window)
        , m_thread([this] { run(); })
    {
        std::unique_lock<std::mutex> l(m_window.lock);
        m_ready.wait(l, [this] { return m_started; });
    }
    ~PlainLoopThread() { stop(); }

    bool ok() const { return m_ok; }
    size_t done()
    {
        std::lock_guard<std::mutex> l(m_window.lock);
        return m_done;
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> l(m_window.lock);
            m_window.closed = true;
        }
        m_window.grew.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        // Set before the decoder starts its workers: they inherit the name.
        pthread_setname_np(pthread_self(), kPlainThread);
        plainloop::PlainDecoder decoder(2);
        std::vector<uint8_t> picture(size_t(FrameBuffer::DefaultCapacity));
        std::vector<uint8_t> padded(size_t(1) << 20);
        {
            std::lock_guard<std::mutex> l(m_window.lock);
            m_ok = decoder.IsOpen();
            m_started = true;
        }
        m_ready.notify_all();
        for (size_t i = 0;; ++i) {
            {
                std::unique_lock<std::mutex> l(m_window.lock);
                m_done = i;
                m_window.grew.wait(l, [&] { return m_window.closed || m_window.published > i; });
                if (m_window.published <= i)
                    break;
            }
            Frame& f = m_window.frames[i];
            const qint64 t0 = steadyNs();
            f.plainStartNs = t0;
            // Network bytes carry no padding; the copy is part of the loop.
            const size_t need = size_t(f.size) + size_t(plainloop::Padding());
            if (padded.size() < need)
                padded.resize(need);
            std::memcpy(padded.data(), m_window.unit(i), size_t(f.size));
            std::memset(padded.data() + f.size, 0, size_t(plainloop::Padding()));
            f.plainPictures = decoder.Decode(padded.data(), f.size, picture.data());
            f.plainNs = steadyNs() - t0;
        }
    }

    Window& m_window;
    std::condition_variable m_ready;
    bool m_started = false;
    bool m_ok = false;
    size_t m_done = 0;
    std::thread m_thread;
};

// CameraClient with timing hooks; everything else is the client's own path.
class E2EClient : public CameraClient {
    Q_OBJECT
public:
    E2EClient(Window& window, int seconds)
        : m_window(window)
        , m_windowNs(qint64(seconds) * 1000000000)
    {
    }

    void arm() { m_armed = true; }
    bool windowDone() const { return m_windowDone; }
    int decodedTotal() const { return m_decodedTotal.load(); }
    bool opened() const { return m_opened; }
    bool lost() const { return m_lost; }
    int shedAtKey() const { return m_shedAtKey; }

    qint64 wallStart = 0, wallEnd = 0;
    ThreadTimes threadsStart, threadsEnd;

    void OnMediaOpenn(int result) override
    {
        m_opened = result == 0;
        CameraClient::OnMediaOpenn(result);
    }
    void OnMediaClose(int reason) override
    {
        m_lost = true;
        CameraClient::OnMediaClose(reason);
        emit windowFinished();
    }

    // GUI thread, before the unit is queued for decoding.
    void OnVideoReceived(const char* data, long size) override
    {
        const qint64 cpu0 = threadCpuNs();
        const bool key = size > 4 && (static_cast<unsigned char>(data[4]) & 0x1F) == 7;
        int index = -1;
        Window& w = m_window;
        if (m_armed && !m_windowDone) {
            if (m_recording
                && (steadyNs() - wallStart >= m_windowNs || w.count == w.frames.size()
                    || w.used + size_t(size) > w.arena.size())) {
                // The window closes before this unit costs anything.
                wallEnd = steadyNs();
                threadsEnd = threadTimes();
                m_recording = false;
                m_windowDone = true;
                emit windowFinished();
            } else if (!m_recording && key) {
                threadsStart = threadTimes();
                wallStart = steadyNs();
                m_recording = true;
            }
            if (m_recording) {
                index = int(w.count);
                Frame& f = w.frames[w.count];
                f.recvSys = systemUs();
                f.recvNs = steadyNs();
                f.offset = w.used;
                f.size = int(size);
                std::memcpy(w.arena.data() + w.used, data, size_t(size));
                w.used += size_t(size);
                ++w.count;
                // The plain loop is told once the client has queued the unit:
                // waking a thread can cost the waker its CPU for milliseconds.
                QMetaObject::invokeMethod(this, &E2EClient::publish, Qt::QueuedConnection);
            }
        }
        {
            // The pipeline drops what is still queued when a key frame arrives.
            std::lock_guard<std::mutex> l(m_queueLock);
            if (key) {
                m_shedAtKey += int(m_queue.size());
                m_queue.clear();
            }
            m_queue.push_back(index);
        }
        if (m_recording)
            benchCpuNs += threadCpuNs() - cpu0;
        CameraClient::OnVideoReceived(data, size);
    }

    // Bookkeeping of this benchmark on the GUI thread in the window: neither
    // the client's work nor the plain loop's.
    qint64 benchCpuNs = 0;
    // Decode thread: called once for each unit taken from the queue, just
    // before the decoder runs on it.
    bool IsNeedDecode() const override
    {
        int index = -1;
        {
            std::lock_guard<std::mutex> l(m_queueLock);
            if (!m_queue.empty()) {
                index = m_queue.front();
                m_queue.erase(m_queue.begin());
            }
        }
        m_current = index;
        if (index >= 0)
            m_window.frames[size_t(index)].decodeStartNs = steadyNs();
        return CameraClient::IsNeedDecode();
    }

    // Decode thread: the sink the picture is delivered to.
    void OnVideoDecodeed(FrameBuffer* frame, long size, long width, long height) override
    {
        const qint64 ns = steadyNs();
        const qint64 sys = systemUs();
        m_decodedTotal.fetch_add(1);
        if (m_current >= 0) {
            Frame& f = m_window.frames[size_t(m_current)];
            f.deliveredNs = ns;
            f.deliveredSys = sys;
            f.delivered = true;
            m_current = -1;
        }
        CameraClient::OnVideoDecodeed(frame, size, width, height);
    }

signals:
    void windowFinished();

private:
    void publish()
    {
        const qint64 cpu0 = threadCpuNs();
        {
            std::lock_guard<std::mutex> l(m_window.lock);
            m_window.published = m_window.count;
        }
        m_window.grew.notify_one();
        if (!m_windowDone)
            benchCpuNs += threadCpuNs() - cpu0;
    }

private:
    Window& m_window;
    qint64 m_windowNs;
    bool m_armed = false;
    bool m_recording = false;
    bool m_windowDone = false;
    bool m_opened = false;
    bool m_lost = false;
    int m_shedAtKey = 0;
    // Indices of queued units in arrival order (-1 outside the window).
    mutable std::mutex m_queueLock;
    mutable std::vector<int> m_queue;
    mutable int m_current = -1;
    std::atomic<int> m_decodedTotal {0};
};

// Runs the event loop until pred holds or the time is up.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QEventLoop loop;
    QTimer poll, deadline;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (pred())
            loop.quit();
    });
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.setSingleShot(true);
    poll.start(20);
    deadline.start(timeoutMs);
    if (!pred())
        loop.exec();
    return pred();
}

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

using benchstats::Stats;
using benchstats::stats;

// CPU of the window split by who spent it.
struct CpuSplit {
    qint64 plain = 0;         // plain loop thread and its decoder workers
    qint64 clientGui = 0;     // the GUI thread: sockets, framing, queueing
    qint64 clientDecode = 0;  // the client's decode thread
    qint64 clientWorkers = 0; // the client decoder's workers
    qint64 clientOther = 0;
    qint64 client() const { return clientGui + clientDecode + clientWorkers + clientOther; }
};

CpuSplit splitCpu(const ThreadTimes& a, const ThreadTimes& b, const std::string& decodeThreadName)
{
    CpuSplit s;
    const int gui = int(getpid());
    const std::string guiName = b.count(gui) ? b.at(gui).name : std::string();
    for (const auto& [tid, end] : b) {
        const auto it = a.find(tid);
        const qint64 d = end.ns - (it == a.end() ? 0 : it->second.ns);
        if (end.name == kPlainThread)
            s.plain += d;
        else if (tid == gui)
            s.clientGui += d;
        else if (end.name == decodeThreadName)
            s.clientDecode += d;
        else if (end.name == guiName) // started by the decoder, opened on the GUI thread
            s.clientWorkers += d;
        else
            s.clientOther += d;
    }
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules("*.debug=false");
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_e2e HOST:PORT [SECONDS]\n");
        return 2;
    }
    const QString address = QString::fromLocal8Bit(argv[1]);
    const int seconds = argc > 2 ? std::max(2, atoi(argv[2])) : 12;
    const QString host = address.section(':', 0, 0);
    if (QHostAddress(host).protocol() != QAbstractSocket::IPv4Protocol || !QHostAddress(host).isLoopback()) {
        std::fprintf(stderr, "bench_e2e: %s is not a loopback IPv4 address\n", qPrintable(host));
        return 2;
    }

    FrameBufferManager::getInstance();
    Window window(size_t(seconds) * 120 + 200, size_t(64) << 20);
    PlainLoopThread plain(window);
    if (!plain.ok()) {
        std::fprintf(stderr, "bench_e2e: the plain decoder did not open\n");
        return 4;
    }
    auto* client = new E2EClient(window, seconds);
    const auto fail = [&](int code) {
        plain.stop();
        delete client;
        return code;
    };

    // Connect, synchronise, video up, first pictures.
    client->CameraOpenn(address);
    if (!waitUntil([&] { return client->decodedTotal() > 0 || client->lost(); }, 15000) || client->lost()) {
        std::fprintf(stderr, "bench_e2e: no decoded picture from %s within 15 s (opened=%d)\n", qPrintable(address),
                     int(client->opened()));
        return fail(3);
    }
    // The decode thread's name, as the window's thread list will show it.
    std::string decodeThreadName;
    {
        const ThreadTimes t = threadTimes();
        for (const auto& [tid, c] : t) {
            if (c.name == "CMediaClient" || c.name == "MCNetwork" || c.name == "MCNetworkDevice")
                decodeThreadName = c.name;
        }
    }
    // Warm-up: caches, pools, the decoder's first key frames.
    waitUntil([] { return false; }, 2000);
    client->arm();
    {
        // No poll timer in the window: only the client's own event loop runs.
        QEventLoop loop;
        QObject::connect(client, &E2EClient::windowFinished, &loop, &QEventLoop::quit);
        QTimer::singleShot((seconds + 10) * 1000, &loop, &QEventLoop::quit);
        if (!client->windowDone() && !client->lost())
            loop.exec();
    }
    if (!client->windowDone() || client->lost()) {
        std::fprintf(stderr, "bench_e2e: the window did not complete (lost=%d, frames=%zu)\n", int(client->lost()),
                     window.count);
        return fail(3);
    }
    const size_t n = window.count;
    // The last pictures of the window, then the plain loop's last units.
    waitUntil([&] { return plain.done() >= n; }, 3000);
    waitUntil([] { return false; }, 200);
    const QSize size = client->GetSize();
    client->CameraClose(0);
    waitUntil([&] { return client->GetStatus() == CameraClient::StatusClosed; }, 3000);
    plain.stop();
    if (n < 30) {
        std::fprintf(stderr, "bench_e2e: only %zu frames in the window\n", n);
        return fail(4);
    }

    std::vector<double> latency, network, queueWait, decoderCall, plainDecode, overhead;
    size_t delivered = 0, unstamped = 0, lost = 0, plainPictures = 0;
    quint64 lastCounter = 0;
    for (size_t i = 0; i < n; ++i) {
        const Frame& f = window.frames[i];
        plainPictures += size_t(f.plainPictures);
        plainDecode.push_back(ms(f.plainNs));
        framestamp::FrameStamp stamp;
        if (!framestamp::Find(reinterpret_cast<const uint8_t*>(window.unit(i)), size_t(f.size), stamp)) {
            ++unstamped;
            continue;
        }
        if (i > 0 && stamp.frameCounter > lastCounter + 1)
            lost += stamp.frameCounter - lastCounter - 1;
        lastCounter = stamp.frameCounter;
        network.push_back(double(f.recvSys - qint64(stamp.sendTimeUs)) / 1e3);
        if (!f.delivered)
            continue;
        ++delivered;
        latency.push_back(double(f.deliveredSys - qint64(stamp.sendTimeUs)) / 1e3);
        queueWait.push_back(ms(f.decodeStartNs - f.recvNs));
        decoderCall.push_back(ms(f.deliveredNs - f.decodeStartNs));
        if (f.plainPictures > 0)
            overhead.push_back(latency.back() - ms(f.plainNs));
    }
    // Per-frame figures for a closer look.
    if (const char* dump = std::getenv("BREVANT_E2E_DUMP")) {
        if (FILE* out = std::fopen(dump, "w")) {
            std::fprintf(out, "frame recv_ms size key net_ms queue_ms call_ms plain_wait_ms plain_ms latency_ms\n");
            for (size_t i = 0; i < n; ++i) {
                const Frame& f = window.frames[i];
                framestamp::FrameStamp stamp;
                if (!f.delivered
                    || !framestamp::Find(reinterpret_cast<const uint8_t*>(window.unit(i)), size_t(f.size), stamp))
                    continue;
                std::fprintf(out, "%zu %.3f %d %d %.3f %.3f %.3f %.3f %.3f %.3f\n", i,
                             ms(f.recvNs - window.frames[0].recvNs), f.size,
                             int((window.unit(i)[4] & 0x1F) == 7), double(f.recvSys - qint64(stamp.sendTimeUs)) / 1e3,
                             ms(f.decodeStartNs - f.recvNs), ms(f.deliveredNs - f.decodeStartNs), ms(f.plainStartNs - f.recvNs),
                             ms(f.plainNs),
                             double(f.deliveredSys - qint64(stamp.sendTimeUs)) / 1e3);
            }
            std::fclose(out);
        }
    }
    const double windowS = double(client->wallEnd - client->wallStart) / 1e9;
    CpuSplit cpu = splitCpu(client->threadsStart, client->threadsEnd, decodeThreadName);
    cpu.clientGui -= client->benchCpuNs;
    const double perFrame = 1.0 / double(n);
    const double clientCpu = ms(cpu.client()) * perFrame;
    const double plainCpu = ms(cpu.plain) * perFrame;

    // The same units once more, back to back, for reference.
    std::vector<double> plainHot;
    qint64 hotWall = 0, hotCpu = 0;
    {
        std::vector<QByteArray> units;
        for (size_t i = 0; i < n; ++i)
            units.emplace_back(window.unit(i), window.frames[i].size);
        const std::vector<std::vector<uint8_t>> padded = plainloop::PaddedUnits(units);
        std::vector<uint8_t> picture(size_t(FrameBuffer::DefaultCapacity));
        plainloop::PlainDecoder decoder(2);
        const qint64 cpu0 = processCpuNs();
        const qint64 wall0 = steadyNs();
        for (size_t i = 0; i < n; ++i) {
            const qint64 t0 = steadyNs();
            decoder.Decode(padded[i].data(), units[i].size(), picture.data());
            plainHot.push_back(ms(steadyNs() - t0));
        }
        hotWall = steadyNs() - wall0;
        hotCpu = processCpuNs() - cpu0;
    }

    const Stats lat = stats(latency), net = stats(network), queued = stats(queueWait), call = stats(decoderCall);
    const Stats pure = stats(plainDecode), hot = stats(plainHot), extra = stats(overhead);
    const double latencyGoal = pure.median + 2.0;
    const bool latencyOk = lat.median <= latencyGoal;

    std::printf("camera %s, picture %dx%d; window %.1f s from a key frame: %zu units (%.1f fps), %zu pictures "
                "delivered, %d shed at key frames, %zu lost by the camera, %zu without stamp\n",
                qPrintable(address), size.width(), size.height(), windowS, n, double(n) / windowS, delivered,
                client->shedAtKey(), lost, unstamped);
    std::printf("latency send -> OnVideoDecodeed: median %.3f ms, p99 %.3f ms (mean %.3f)\n", lat.median, lat.p99,
                lat.mean);
    std::printf("  send -> OnVideoReceived (camera socket, loopback, framing): median %.3f ms, p99 %.3f ms (mean %.3f)\n",
                net.median, net.p99, net.mean);
    std::printf("  OnVideoReceived -> decode step (queue, thread wake-up): median %.3f ms, p99 %.3f ms (mean %.3f)\n",
                queued.median, queued.p99, queued.mean);
    std::printf("  decode step -> sink (the client's decoder call): median %.3f ms, p99 %.3f ms (mean %.3f)\n",
                call.median, call.p99, call.mean);
    std::printf("pure decode of the same units (plain libavcodec+libswscale loop, %zu pictures):\n", plainPictures);
    std::printf("  beside the client, as they arrived: median %.3f ms, p99 %.3f ms per frame (mean %.3f)\n",
                pure.median, pure.p99, pure.mean);
    std::printf("  back to back afterwards: median %.3f ms, p99 %.3f ms per frame (%.1f fps), CPU %.3f ms per frame\n",
                hot.median, hot.p99, double(n) * 1e9 / double(hotWall), ms(hotCpu) * perFrame);
    std::printf("latency goal: median %.3f ms <= decode %.3f ms + 2 ms = %.3f ms: %s (client overhead %.3f ms)\n",
                lat.median, pure.median, latencyGoal, latencyOk ? "met" : "NOT met", lat.median - pure.median);
    std::printf("latency minus the plain decode of the same frame: median %.3f ms, p99 %.3f ms\n", extra.median,
                extra.p99);
    std::printf("CPU per frame: client %.3f ms (GUI thread %.3f, decode thread %.3f, decoder workers %.3f, other "
                "%.3f), plain loop %.3f ms; not counted: this benchmark's recording on the GUI thread %.3f ms\n",
                clientCpu, ms(cpu.clientGui) * perFrame, ms(cpu.clientDecode) * perFrame,
                ms(cpu.clientWorkers) * perFrame, ms(cpu.clientOther) * perFrame, plainCpu,
                ms(client->benchCpuNs) * perFrame);
    std::printf("CPU ratio client / plain loop: %.3f (goal <= 1.1)\n", clientCpu / plainCpu);
    std::printf("RATIO %.3f\n", clientCpu / plainCpu);
    std::printf("LATENCY_OK %d\n", latencyOk ? 1 : 0);
    std::fflush(stdout);

    delete client;
    FrameBufferManager::freeInstance();
    return delivered * 10 < n * 9 || plainPictures * 10 < n * 9 ? 4 : 0;
}

#include "bench_e2e.moc"
