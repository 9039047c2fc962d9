// Painting: a camera's live H.264 over loopback into the camera client and
// the camera view in a 1280x720 window, against a plain QPainter loop that
// draws the same decoded pictures into the same rectangle.
//
//   bench_paint IP [SECONDS]      (needs a display: run.sh uses Xvfb)
//
// brevant-cam runs on the loopback address IP at 1920x1080, 30 fps, encoding
// its own live picture (a key frame a second, 4 Mbit/s).
//
// After a warm-up, a window of SECONDS starting at a key frame follows every
// access unit: its arrival (GUI thread), its decode step and delivery to the
// view (decode thread) and the end of the paint tick that put it on screen
// (GUI thread, after the window system was given the pixels). Latency runs
// from the camera's send time in the unit's SEI stamp to that end.
//
// CPU: the GUI thread's CPU inside each paint tick of the view (the hand-off,
// the paint and the flush to the window system; empty ticks included), per
// painted frame. Baseline: afterwards the same units are decoded again by the
// plain decode loop, and each picture is drawn with one QPainter::drawImage
// into a plain widget of the same window size, in the view's draw rectangle,
// repainted and flushed the same way, at the camera's pace; only the paint is
// counted.
#include "FrameBufferManager.h"
#include "cameraclient.h"
#include "cameraview.h"
#include "camprocess.h"
#include "framestamp.h"
#include "plainloop.h"
#include "stats.h"
#include "videowidgetsurface.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QPainter>
#include <QScrollArea>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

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

bool isKeyUnit(const char* data, long size)
{
    return size > 4 && (static_cast<unsigned char>(data[4]) & 0x1F) == 7;
}

// What the window records, shared by the GUI and the decode thread.
struct Record {
    struct Unit {
        size_t offset = 0;
        int size = 0;
        qint64 sendUs = -1; // the camera's stamp
        qint64 deliveredUs = 0; // handed to the view
        qint64 paintedUs = 0; // end of the tick that painted it
    };
    std::vector<Unit> units;
    std::vector<char> arena = std::vector<char>(size_t(64) << 20, 1);
    size_t used = 0;
    bool recording = false; // GUI thread
    bool done = false;

    std::mutex lock; // guards everything below
    // Window units still waiting for their decode step, oldest first (-1: outside the window).
    std::deque<int> queued;
    std::unordered_map<quint64, int> unitOfBuffer;
    std::vector<quint64> delivered; // buffer ids handed to the view in the window
};

// The camera client with hooks that follow each unit to its picture.
class PaintClient : public CameraClient {
public:
    explicit PaintClient(Record& r)
        : m_r(r)
    {
    }
    std::atomic<int> decoded {0};
    QElapsedTimer windowClock;
    qint64 windowNs = 0;
    std::function<void()> windowEnded;

    void OnVideoReceived(const char* data, long size) override
    {
        const bool key = isKeyUnit(data, size);
        int index = -1;
        if (m_armed && !m_r.done) {
            if (m_r.recording
                && (windowClock.nsecsElapsed() >= windowNs || m_r.used + size_t(size) > m_r.arena.size())) {
                m_r.recording = false;
                m_r.done = true;
                if (windowEnded)
                    windowEnded();
            } else if (!m_r.recording && key) {
                m_r.recording = true;
                windowClock.start();
            }
            if (m_r.recording) {
                Record::Unit u;
                u.offset = m_r.used;
                u.size = int(size);
                std::memcpy(m_r.arena.data() + m_r.used, data, size_t(size));
                m_r.used += size_t(size);
                framestamp::FrameStamp stamp;
                if (framestamp::Find(reinterpret_cast<const uint8_t*>(data), size_t(size), stamp))
                    u.sendUs = qint64(stamp.sendTimeUs);
                index = int(m_r.units.size());
                std::lock_guard<std::mutex> l(m_r.lock);
                m_r.units.push_back(u);
            }
        }
        {
            // The media client drops whatever still waits when a key frame arrives.
            std::lock_guard<std::mutex> l(m_r.lock);
            if (key)
                m_r.queued.clear();
            m_r.queued.push_back(index);
        }
        CameraClient::OnVideoReceived(data, size);
    }
    // Decode thread, once per unit taken up.
    bool IsNeedDecode() const override
    {
        std::lock_guard<std::mutex> l(m_r.lock);
        m_current = -1;
        if (!m_r.queued.empty()) {
            m_current = m_r.queued.front();
            m_r.queued.pop_front();
        }
        return CameraClient::IsNeedDecode();
    }
    void OnVideoDecodeed(FrameBuffer* frame, long size, long width, long height) override
    {
        ++decoded;
        if (m_current >= 0) {
            std::lock_guard<std::mutex> l(m_r.lock);
            m_r.unitOfBuffer[frame->bufferId] = m_current;
        }
        CameraClient::OnVideoDecodeed(frame, size, width, height);
    }
    void arm() { m_armed = true; }

private:
    Record& m_r;
    bool m_armed = false;
    mutable int m_current = -1;
};

// The camera view, noting what each delivery and each paint carried.
class PaintView : public CameraView {
public:
    PaintView(QWidget* parent, CameraClient* client, Record& r)
        : CameraView(parent, client)
        , m_r(r)
    {
    }
    QTimer* paintTimer() const { return findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly); }
    QRect area() const { return drawArea(); }

    // Decode thread.
    void OnShowVideo(FrameBuffer* frame) override
    {
        {
            std::lock_guard<std::mutex> l(m_r.lock);
            const auto it = m_r.unitOfBuffer.find(frame->bufferId);
            if (it != m_r.unitOfBuffer.end()) {
                m_r.units[size_t(it->second)].deliveredUs = systemUs();
                m_r.delivered.push_back(frame->bufferId);
            }
        }
        CameraView::OnShowVideo(frame);
    }

    quint64 shownId = 0; // the frame on screen
    bool newPicture = false; // set by a paint that showed a new frame
    int paintedTotal = 0;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        CameraView::paintEvent(event);
        if (currentFrame() && currentFrame()->bufferId != shownId) {
            shownId = currentFrame()->bufferId;
            newPicture = true;
            ++paintedTotal;
        }
    }

private:
    Record& m_r;
};

// Stamps the start of each paint tick (the timer event reaches the timer first).
class TickStart : public QObject {
public:
    qint64 cpu0 = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Timer)
            cpu0 = threadCpuNs();
        return false;
    }
};

// The baseline: one drawImage of the picture into the rectangle.
class PlainWidget : public QWidget {
public:
    QImage picture;
    QRect target;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.drawImage(target, picture);
    }
};

bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return pred();
}

void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

using benchstats::Stats;
using benchstats::stats;

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules("*.debug=false");
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_paint IP [SECONDS]\n");
        return 2;
    }
    const QString ip = QString::fromLocal8Bit(argv[1]);
    const int seconds = argc > 2 ? std::max(2, atoi(argv[2])) : 10;
    const QHostAddress host(ip);
    if (host.protocol() != QAbstractSocket::IPv4Protocol || !host.isLoopback()) {
        std::fprintf(stderr, "bench_paint: %s is not a loopback IPv4 address\n", argv[1]);
        return 2;
    }
    camtest::CamProcess camera;
    if (!camera.start(ip, {"--size", "1920x1080", "--fps", "30", "--gop", "30", "--bitrate", "4M"})) {
        std::fprintf(stderr, "bench_paint: brevant-cam did not start on %s\n", argv[1]);
        return 3;
    }
    const QString address = camera.address();

    FrameBufferManager::getInstance();
    Record rec;
    rec.units.reserve(size_t(seconds) * 120 + 100);
    auto* client = new PaintClient(rec);
    QWidget window;
    window.setWindowTitle("bench_paint");
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    layout->addWidget(scroll);
    auto* view = new PaintView(scroll, client, rec);
    scroll->setWidget(view);
    view->SetWIadapt2(true);
    window.resize(1280, 720);
    window.show();
    if (!waitUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }, 5000)) {
        std::fprintf(stderr, "bench_paint: the window did not show\n");
        return 3;
    }

    client->CameraOpenn(address);
    if (!waitUntil([&] { return view->paintedTotal > 0; }, 15000)) {
        std::fprintf(stderr, "bench_paint: nothing painted from %s within 15 s\n", qPrintable(address));
        return 3;
    }
    pause(2000); // warm-up

    // Each paint tick of the window: its CPU, and the end time of a new picture.
    TickStart tickStart;
    QTimer* timer = view->paintTimer();
    timer->installEventFilter(&tickStart);
    qint64 tickCpu = 0;
    int ticks = 0, paintingTicks = 0;
    QObject::connect(timer, &QTimer::timeout, view, [&] {
        if (!view->newPicture && !rec.recording)
            return;
        const qint64 cpu = threadCpuNs() - tickStart.cpu0;
        const qint64 now = systemUs();
        if (rec.recording) {
            tickCpu += cpu;
            ++ticks;
        }
        if (view->newPicture) {
            view->newPicture = false;
            std::lock_guard<std::mutex> l(rec.lock);
            const auto it = rec.unitOfBuffer.find(view->shownId);
            if (it != rec.unitOfBuffer.end()) {
                rec.units[size_t(it->second)].paintedUs = now;
                if (rec.recording)
                    ++paintingTicks;
            }
        }
    });
    QEventLoop windowLoop;
    client->windowNs = qint64(seconds) * 1000000000;
    client->windowEnded = [&] { windowLoop.quit(); };
    client->arm();
    QTimer::singleShot((seconds + 10) * 1000, &windowLoop, &QEventLoop::quit);
    windowLoop.exec();
    if (!rec.done) {
        std::fprintf(stderr, "bench_paint: the window did not complete (%zu units)\n", rec.units.size());
        return 3;
    }
    const double windowS = double(client->windowClock.nsecsElapsed()) / 1e9;
    pause(100);
    const QRect area = view->area();
    const QSize picture = client->GetSize();
    client->CameraClose(0);
    timer->removeEventFilter(&tickStart);

    // Per unit of the window.
    std::vector<double> latency, toView, handOff;
    std::unordered_set<quint64> paintedIds;
    size_t painted = 0, unstamped = 0, lastPaintedUnit = 0;
    {
        std::lock_guard<std::mutex> l(rec.lock);
        for (const auto& [id, index] : rec.unitOfBuffer) {
            const Record::Unit& u = rec.units[size_t(index)];
            if (u.paintedUs) {
                paintedIds.insert(id);
                lastPaintedUnit = std::max(lastPaintedUnit, size_t(index));
            }
        }
        for (const Record::Unit& u : rec.units) {
            if (u.sendUs < 0) {
                ++unstamped;
                continue;
            }
            if (!u.paintedUs)
                continue;
            ++painted;
            latency.push_back(double(u.paintedUs - u.sendUs) / 1e3);
            toView.push_back(double(u.deliveredUs - u.sendUs) / 1e3);
            handOff.push_back(double(u.paintedUs - u.deliveredUs) / 1e3);
        }
    }
    // Delivered to the view, never painted, and older than the last painted frame.
    size_t dropped = 0, delivered = 0;
    for (quint64 id : rec.delivered) {
        const int index = rec.unitOfBuffer[id];
        if (size_t(index) > lastPaintedUnit)
            continue;
        ++delivered;
        if (!paintedIds.count(id))
            ++dropped;
    }
    const size_t units = rec.units.size();

    // Baseline: the same units decoded again, each picture drawn once.
    PlainWidget plain;
    plain.setAttribute(Qt::WA_OpaquePaintEvent);
    plain.target = area;
    plain.resize(view->size());
    plain.show();
    window.hide();
    if (!waitUntil([&] { return plain.windowHandle() && plain.windowHandle()->isExposed(); }, 5000)) {
        std::fprintf(stderr, "bench_paint: the plain window did not show\n");
        return 3;
    }
    std::vector<QByteArray> unitBytes;
    for (const Record::Unit& u : rec.units)
        unitBytes.emplace_back(rec.arena.data() + u.offset, u.size);
    const std::vector<std::vector<uint8_t>> padded = plainloop::PaddedUnits(unitBytes);
    plainloop::PlainDecoder decoder(2);
    std::vector<uint8_t> pixels(size_t(FrameBuffer::DefaultCapacity));
    std::vector<double> decodeMs;
    qint64 plainCpu = 0;
    int plainPainted = 0;
    QElapsedTimer pace;
    pace.start();
    for (size_t i = 0; i < units; ++i) {
        QElapsedTimer t;
        t.start();
        const int pictures = decoder.Decode(padded[i].data(), unitBytes[i].size(), pixels.data());
        decodeMs.push_back(double(t.nsecsElapsed()) / 1e6);
        if (pictures <= 0)
            continue;
        plain.picture
            = QImage(pixels.data(), decoder.Width(), decoder.Height(), decoder.Width() * 4, QImage::Format_RGB32);
        const qint64 cpu0 = threadCpuNs();
        plain.repaint(area);
        plainCpu += threadCpuNs() - cpu0;
        ++plainPainted;
        // At the camera's pace, as the view paints.
        const qint64 wait = qint64(i + 1) * 1000 / 30 - pace.elapsed();
        if (wait > 0)
            QThread::msleep(unsigned(wait));
        QCoreApplication::processEvents();
    }

    const Stats lat = stats(latency), arrive = stats(toView), hand = stats(handOff), dec = stats(decodeMs);
    const double viewCpu = paintingTicks ? double(tickCpu) / 1e6 / double(paintingTicks) : 0;
    const double baseCpu = plainPainted ? double(plainCpu) / 1e6 / plainPainted : 0;
    const double goal = dec.median + 8.0;
    std::printf("camera %s, picture %dx%d in a %dx%d view, drawn into %dx%d at %d,%d\n", qPrintable(address),
        picture.width(), picture.height(), view->width(), view->height(), area.width(), area.height(), area.x(),
        area.y());
    std::printf("window %.1f s from a key frame: %zu units, %zu painted (%.1f frames/s), %zu of %zu delivered "
                "dropped by the hand-off, %zu not delivered by the pipeline, %zu without stamp\n",
        windowS, units, painted, double(painted) / windowS, dropped, delivered,
        units - std::min(units, size_t(rec.delivered.size())), unstamped);
    std::printf(
        "latency send -> end of paint: median %.3f ms, p99 %.3f ms (mean %.3f)\n", lat.median, lat.p99, lat.mean);
    std::printf(
        "  send -> delivered to the view (network, decode): median %.3f ms, p99 %.3f ms\n", arrive.median, arrive.p99);
    std::printf(
        "  delivered -> end of paint (tick wait, paint, flush): median %.3f ms, p99 %.3f ms\n", hand.median, hand.p99);
    std::printf("plain decode of the same units: median %.3f ms, p99 %.3f ms\n", dec.median, dec.p99);
    std::printf("latency goal: median %.3f ms <= decode %.3f ms + 8 ms = %.3f ms: %s\n", lat.median, dec.median, goal,
        lat.median <= goal ? "met" : "NOT met");
    std::printf("GUI-thread CPU per painted frame: view %.3f ms (%d ticks, %d painting), plain QPainter loop %.3f ms "
                "(%d pictures)\n",
        viewCpu, ticks, paintingTicks, baseCpu, plainPainted);
    std::printf("RATIO %.3f\n", baseCpu > 0 ? viewCpu / baseCpu : 0.0);
    std::fflush(stdout);

    delete scroll; // the view goes with it, before the client
    delete client;
    return painted * 10 < units * 8 ? 4 : 0;
}
