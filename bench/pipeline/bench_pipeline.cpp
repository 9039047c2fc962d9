// Decoding pipeline against a plain libavcodec + libswscale loop over the same
// H.264 clip, and the pipeline's own latency.
//
//   bench_pipeline CLIP.h264 [ROUNDS]
//
// Throughput: the clip's access units go through CMediaClient (copy into the
// media buffer, queue, decode thread, libIbbery into pooled RGB32 frame
// buffers, sink). The feeder keeps at most two frames in flight, so nothing is
// shed. Baseline: the same units, decoded and converted to RGB32 in one loop
// with the same decoder settings. The two take turns segment by segment (a
// segment runs from one key frame to the next), so that other load on the
// machine falls on both alike, and each side counts its fastest round of each
// segment.
//
// Latency: the clip fed in real time (its frame rate); for each frame the time
// from OnVideoReceived to the sink's OnVideoDecodeed, minus the time the
// decoder itself spent on that frame.
#include "FrameBufferManager.h"
#include "IMediaTransport.h"
#include "mediaclient.h"
#include "plainloop.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class Semaphore {
public:
    void release()
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            ++m_count;
        }
        m_wake.notify_one();
    }
    bool acquire(int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> l(m_lock);
        if (!m_wake.wait_for(l, std::chrono::milliseconds(timeoutMs), [this] { return m_count > 0; }))
            return false;
        --m_count;
        return true;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    int m_count = 0;
};

// Per-frame times of one run, by the frame's place in the clip; arrays sized
// before the run.
struct Timeline {
    explicit Timeline(const std::vector<QByteArray>& clip)
        : units(clip), fed(clip.size()), decodeNs(clip.size()), decodeEnd(clip.size(), 0), delivered(clip.size(), 0)
    {
    }
    // The clip frame that holds these bytes, searched from where the last one
    // was found (frames are decoded in order; some may have been skipped).
    long find(const char* data, long length)
    {
        for (size_t i = next; i < units.size(); ++i) {
            if (units[i].size() == length && std::memcmp(units[i].constData(), data, size_t(length)) == 0) {
                next = i + 1;
                return long(i);
            }
        }
        return -1;
    }
    const std::vector<QByteArray>& units;
    std::vector<qint64> fed;
    std::vector<qint64> decodeNs;
    std::vector<qint64> decodeEnd;
    std::vector<qint64> delivered;
    size_t next = 0;          // decode thread only
    long lastDecoded = -1;    // decode thread only: the frame of the picture being delivered
    std::atomic<size_t> deliveries { 0 };
    std::atomic<long> failures { 0 };
};

// The real decoder, timed.
class TimedDecoder : public IVideoDecoder {
public:
    TimedDecoder(IVideoDecoder* inner, Timeline*& timeline)
        : m_inner(inner)
        , m_timeline(timeline)
    {
    }
    ~TimedDecoder() override { IVideoDecoder::DeleteInstance(m_inner); }
    bool Open(int threads) override { return m_inner && m_inner->Open(threads); }
    void Close() override
    {
        if (m_inner)
            m_inner->Close();
    }
    bool Decode(const char* in, long inLength, char* out, long outCapacity, long& outLength, long& width,
                long& height) override
    {
        const qint64 t0 = nowNs();
        const bool ok = m_inner->Decode(in, inLength, out, outCapacity, outLength, width, height);
        const qint64 t1 = nowNs();
        Timeline* tl = m_timeline;
        const long k = tl->find(in, inLength);
        tl->lastDecoded = k;
        if (k >= 0) {
            tl->decodeNs[size_t(k)] = t1 - t0;
            tl->decodeEnd[size_t(k)] = t1;
        }
        if (!ok)
            ++tl->failures;
        return ok;
    }

private:
    IVideoDecoder* m_inner;
    Timeline*& m_timeline;
};

class BenchSink : public IMediaClientSink {
public:
    void OnMediaOpenn(int) override {}
    void OnMediaClose(int) override {}
    bool OnCommdReceived(int, QDataStream&) override { return false; }
    bool IsNeedDecode() const override { return true; }
    void OnAudioReceived(const char*, long) override {}
    void OnAudioDecodeed(const char*, long) override {}
    void OnVideoReceived(const char*, long) override {}
    void OnVideoDecodeed(FrameBuffer* fb, long, long, long) override
    {
        const qint64 t = nowNs();
        // Delivered on the decode thread right after its decode.
        const long k = timeline->lastDecoded;
        if (k >= 0)
            timeline->delivered[size_t(k)] = t;
        ++timeline->deliveries;
        FrameBufferManager::getInstance()->freeBuffer(fb);
        delivered.release();
    }
    void OnDeviceStateNotSynced() override {}
    void OnVideoConnectSuccess() override {}

    Timeline* timeline = nullptr;
    Semaphore delivered;
};

class BenchClient : public CMediaClient {
public:
    BenchClient(IMediaClientSink* sink, Timeline*& timeline)
        : CMediaClient(nullptr, sink)
        , m_timeline(timeline)
    {
    }
    bool SendCommand(CPduBase&) override { return false; }
    bool IsConnected() const override { return false; }
    void CloseMedia() override {}
    bool MediaConnect(bool) override { return false; }

protected:
    IVideoDecoder* CreateVideoDecoder() override
    {
        return new TimedDecoder(CMediaClient::CreateVideoDecoder(), m_timeline);
    }

private:
    Timeline*& m_timeline;
};

// The plain loop: decoder and converter kept across segments.
class PlainLoop {
public:
    explicit PlainLoop(const std::vector<QByteArray>& units)
        : m_picture(FrameBuffer::DefaultCapacity)
        , m_padded(plainloop::PaddedUnits(units))
    {
    }
    // Decodes units [begin, end) to RGB32; ns taken, or -1 when a unit gave no picture.
    qint64 run(size_t begin, size_t end)
    {
        if (!m_decoder.IsOpen())
            return -1;
        int pictures = 0;
        const qint64 t0 = nowNs();
        for (size_t i = begin; i < end; ++i)
            pictures += m_decoder.Decode(m_padded[i].data(), int(m_padded[i].size()) - plainloop::Padding(),
                                         reinterpret_cast<uint8_t*>(m_picture.data()));
        const qint64 t1 = nowNs();
        return pictures == int(end - begin) ? t1 - t0 : -1;
    }

private:
    plainloop::PlainDecoder m_decoder;
    std::vector<char> m_picture;
    std::vector<std::vector<uint8_t>> m_padded;
};

// The pipeline, open across segments.
class Pipeline {
public:
    explicit Pipeline(const std::vector<QByteArray>& units)
        : m_units(units)
        , m_timeline(units)
        , m_current(&m_timeline)
        , m_client(&m_sink, m_current)
    {
        m_sink.timeline = &m_timeline;
        m_ok = m_client.Openn(nullptr, QString(), MediaFlagVideo, 0);
    }
    ~Pipeline() { m_client.Close(); }
    // Feeds units [begin, end) (the first a key frame) with at most two in
    // flight, so that nothing is shed, until the last picture arrives; ns
    // taken, or -1 when a picture did not come.
    qint64 run(size_t begin, size_t end)
    {
        if (!m_ok)
            return -1;
        m_timeline.next = begin;
        size_t fed = 0, done = 0;
        const size_t before = m_timeline.deliveries;
        const qint64 t0 = nowNs();
        for (size_t i = begin; i < end; ++i) {
            while (fed - done >= 2) {
                if (!m_sink.delivered.acquire())
                    return -1;
                ++done;
            }
            m_client.OnVideoReceived(m_units[i].constData(), m_units[i].size());
            ++fed;
        }
        while (done < fed) {
            if (!m_sink.delivered.acquire())
                return -1;
            ++done;
        }
        const qint64 t1 = nowNs();
        return m_timeline.deliveries - before == end - begin ? t1 - t0 : -1;
    }

private:
    const std::vector<QByteArray>& m_units;
    Timeline m_timeline;
    Timeline* m_current;
    BenchSink m_sink;
    BenchClient m_client;
    bool m_ok = false;
};

// Latency of each delivered frame, in ns, minus its decode time. unqueued:
// the same, also without the time the frame waited for the decoder to finish
// the frame before it.
std::vector<qint64> pipelineLatency(const std::vector<QByteArray>& units, double fps, qint64& medianDecodeNs,
                                    std::vector<qint64>& unqueued)
{
    Timeline timeline(units);
    Timeline* current = &timeline;
    BenchSink sink;
    sink.timeline = &timeline;
    BenchClient client(&sink, current);
    std::vector<qint64> result;
    if (!client.Openn(nullptr, QString(), MediaFlagVideo, 0))
        return result;
    const auto start = Clock::now() + std::chrono::milliseconds(50);
    const auto period = std::chrono::nanoseconds(qint64(1e9 / fps));
    for (size_t i = 0; i < units.size(); ++i) {
        std::this_thread::sleep_until(start + period * qint64(i));
        timeline.fed[i] = nowNs();
        client.OnVideoReceived(units[i].constData(), units[i].size());
    }
    // The last frames decode; Close then waits for the decode thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    client.Close();
    std::vector<qint64> decode;
    qint64 previousEnd = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const qint64 waited = std::max<qint64>(0, previousEnd - timeline.fed[i]);
        if (timeline.decodeEnd[i])
            previousEnd = timeline.decodeEnd[i];
        if (timeline.delivered[i] == 0)
            continue;
        decode.push_back(timeline.decodeNs[i]);
        result.push_back(timeline.delivered[i] - timeline.fed[i] - timeline.decodeNs[i]);
        unqueued.push_back(result.back() - waited);
    }
    if (result.size() != units.size() || timeline.failures != 0)
        std::printf("latency run: %zu of %zu frames shown (the rest shed under load), %ld decode failures\n",
                    result.size(), units.size(), timeline.failures.load());
    if (result.empty())
        return result;
    std::sort(decode.begin(), decode.end());
    medianDecodeNs = decode[decode.size() / 2];
    std::sort(result.begin(), result.end());
    std::sort(unqueued.begin(), unqueued.end());
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The pipeline's own progress and slow-frame lines would drown the figures.
    QLoggingCategory::setFilterRules("*.debug=false\n*.warning=false");
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_pipeline CLIP.h264 [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    QFile f(QString::fromLocal8Bit(argv[1]));
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const std::vector<QByteArray> units = plainloop::AccessUnits(f.readAll());
    if (units.empty())
        return 1;
    FrameBufferManager::getInstance();

    // Other work on the machine moves the figures by more than the difference
    // looked for, so the two are interleaved finely: the clip is cut at its
    // key frames into segments, and every segment is run by both, one right
    // after the other (which one first alternates). For each segment the
    // fastest of its rounds counts, for each side, which discards the rounds
    // that other work slowed down.
    std::vector<size_t> cuts;
    for (size_t i = 0; i < units.size(); ++i) {
        if (plainloop::IsKeyUnit(units[i]))
            cuts.push_back(i);
    }
    if (cuts.empty() || cuts[0] != 0) {
        std::fprintf(stderr, "the clip must start with a key frame\n");
        return 1;
    }
    cuts.push_back(units.size());
    PlainLoop plain(units);
    double ratio = 0;
    {
        Pipeline pipeline(units);
        qint64 plainNs = 0, pipelineNs = 0;
        size_t frames = 0;
        int turn = 0;
        std::vector<qint64> fastestPlain(cuts.size() - 1, 0), fastestPipeline(cuts.size() - 1, 0);
        for (int r = 0; r < rounds; ++r) {
            qint64 roundPlain = 0, roundPipeline = 0;
            for (size_t c = 0; c + 1 < cuts.size(); ++c, ++turn) {
                qint64 a = 0, b = 0;
                if (turn % 2 == 0) {
                    a = plain.run(cuts[c], cuts[c + 1]);
                    b = pipeline.run(cuts[c], cuts[c + 1]);
                } else {
                    b = pipeline.run(cuts[c], cuts[c + 1]);
                    a = plain.run(cuts[c], cuts[c + 1]);
                }
                if (a < 0 || b < 0) {
                    std::fprintf(stderr, "segment %zu of round %d failed\n", c, r + 1);
                    return 1;
                }
                roundPlain += a;
                roundPipeline += b;
                if (r == 0 || a < fastestPlain[c])
                    fastestPlain[c] = a;
                if (r == 0 || b < fastestPipeline[c])
                    fastestPipeline[c] = b;
            }
            std::printf("round %d: plain loop %.1f fps, pipeline %.1f fps\n", r + 1,
                        units.size() * 1e9 / double(roundPlain), units.size() * 1e9 / double(roundPipeline));
            std::fflush(stdout);
            plainNs += roundPlain;
            pipelineNs += roundPipeline;
            frames += units.size();
        }
        std::printf("all %d rounds of %zu frames (%zu segments each, interleaved): plain %.1f fps, pipeline %.1f fps\n",
                    rounds, units.size(), cuts.size() - 1, frames * 1e9 / double(plainNs),
                    frames * 1e9 / double(pipelineNs));
        qint64 bestPlain = 0, bestPipeline = 0;
        for (size_t c = 0; c + 1 < cuts.size(); ++c) {
            bestPlain += fastestPlain[c];
            bestPipeline += fastestPipeline[c];
        }
        const double plainFps = units.size() * 1e9 / double(bestPlain);
        const double pipelineFps = units.size() * 1e9 / double(bestPipeline);
        ratio = pipelineFps / plainFps;
        std::printf("throughput, fastest round of each segment: plain libavcodec+libswscale %.1f fps, pipeline %.1f fps, "
                    "ratio %.3f\n",
                    plainFps, pipelineFps, ratio);
    }
    qint64 medianDecode = 0;
    std::vector<qint64> unqueued;
    const std::vector<qint64> lat = pipelineLatency(units, 30.0, medianDecode, unqueued);
    if (lat.empty())
        return 1;
    auto p = [](const std::vector<qint64>& v, double q) {
        return v[std::min(v.size() - 1, size_t(double(v.size()) * q))] / 1e6;
    };
    const double median = p(lat, 0.5);
    const double p99 = p(lat, 0.99);
    std::printf("latency OnVideoReceived -> OnVideoDecodeed minus decode time, fed at 30 fps: median %.3f ms, "
                "p99 %.3f ms (median decode %.3f ms) (goal median <= 1 ms)\n",
                median, p99, medianDecode / 1e6);
    std::printf("  without waiting for the decoder to finish the previous frame: median %.3f ms, p99 %.3f ms\n",
                p(unqueued, 0.5), p(unqueued, 0.99));
    std::printf("RATIO %.3f\n", ratio);
    std::printf("LATENCY_MEDIAN_MS %.3f\n", median);
    FrameBufferManager::freeInstance();
    return 0;
}
