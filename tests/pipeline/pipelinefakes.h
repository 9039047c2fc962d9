#pragma once
// A controllable stand-in for the video decoder, a media client that can use
// it, and small synthetic frames.
#include "FrameBufferManager.h"
#include "mediaclient.h"

#include <QByteArray>
#include <QVector>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

// A counting semaphore on standard primitives, which ThreadSanitizer follows
// (Qt 5's QSemaphore and QMutex wait inside uninstrumented libQt5Core).
class Semaphore {
public:
    void release(int n = 1)
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_count += n;
        }
        m_wake.notify_all();
    }
    void acquire()
    {
        std::unique_lock<std::mutex> l(m_lock);
        m_wake.wait(l, [this] { return m_count > 0; });
        --m_count;
    }
    bool tryAcquire(int n, int timeoutMs)
    {
        std::unique_lock<std::mutex> l(m_lock);
        if (!m_wake.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return m_count >= n; }))
            return false;
        m_count -= n;
        return true;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    int m_count = 0;
};

// What fake decoders did; shared by every fake made for one test.
struct FakeDecoderState {
    Semaphore entered; // one permit each time a decode starts
    Semaphore gate;    // a gated decode takes one permit before it goes on
    std::atomic<bool> gated { false };
    std::atomic<bool> failOpen { false };
    std::atomic<int> sleepMs { 0 };
    std::atomic<int> inDecode { 0 };
    std::atomic<int> alive { 0 };
    std::atomic<bool> releasedWhileDecoding { false };
    std::mutex lock;
    // Frame ids in decoding order. (A std::vector: the relaxed reference
    // counts of Qt's shared containers look like races to ThreadSanitizer.)
    std::vector<int> decodedIds;

    FakeDecoderState() { decodedIds.reserve(4096); }
    void openGate()
    {
        gated = false;
        gate.release(100000);
    }
    QVector<int> ids()
    {
        std::lock_guard<std::mutex> l(lock);
        return QVector<int>(decodedIds.begin(), decodedIds.end());
    }
};

// Opens the gate when it goes out of scope, so that a failed check cannot leave
// a decode step blocked while the client closes. Declare it after the client.
struct GateOpener {
    FakeDecoderState& state;
    ~GateOpener() { state.openGate(); }
};

// A synthetic frame: start code, NAL header (SPS type for a key frame, a
// non-IDR slice otherwise), then the frame id.
inline QByteArray fakeFrame(int id, bool key, int size = 32)
{
    QByteArray f(qMax(size, 9), '\0');
    f[3] = 1;
    f[4] = char(key ? 0x67 : 0x41);
    std::memcpy(f.data() + 5, &id, 4);
    return f;
}

// A synthetic access unit of several NAL units with these header bytes; the
// frame id follows the first header, as in fakeFrame.
inline QByteArray fakeUnit(int id, const QVector<quint8>& headers)
{
    QByteArray f = fakeFrame(id, false);
    f[4] = char(headers.value(0));
    for (int i = 1; i < headers.size(); ++i)
        f += QByteArray::fromHex("00000001") + char(headers[i]) + QByteArray::fromHex("aa55");
    return f;
}

inline int fakeFrameId(const char* data, long size)
{
    int id = -1;
    if (size >= 9)
        std::memcpy(&id, data + 5, 4);
    return id;
}

// Decodes a synthetic frame into a 16 x 8 picture filled with its id.
class FakeDecoder : public IVideoDecoder {
public:
    explicit FakeDecoder(FakeDecoderState& state)
        : m_state(state)
    {
        ++m_state.alive;
    }
    ~FakeDecoder() override
    {
        if (m_state.inDecode.load() > 0)
            m_state.releasedWhileDecoding = true;
        --m_state.alive;
    }
    bool Open(int) override { return !m_state.failOpen; }
    void Close() override
    {
        if (m_state.inDecode.load() > 0)
            m_state.releasedWhileDecoding = true;
    }
    bool Decode(const char* in, long inLength, char* out, long outCapacity, long& outLength, long& width,
                long& height) override
    {
        ++m_state.inDecode;
        m_state.entered.release();
        if (m_state.gated)
            m_state.gate.acquire();
        if (const int ms = m_state.sleepMs.load())
            QThread::msleep(ms);
        const int id = fakeFrameId(in, inLength);
        {
            std::lock_guard<std::mutex> l(m_state.lock);
            m_state.decodedIds.push_back(id);
        }
        bool ok = false;
        if (id >= 0 && outCapacity >= 16 * 8 * 4) {
            quint32* px = reinterpret_cast<quint32*>(out);
            for (int i = 0; i < 16 * 8; ++i)
                px[i] = quint32(id);
            outLength = 16 * 8 * 4;
            width = 16;
            height = 8;
            ok = true;
        }
        --m_state.inDecode;
        return ok;
    }

private:
    FakeDecoderState& m_state;
};

// A media client with nothing to connect; optionally decodes with fakes.
class TestClient : public CMediaClient {
public:
    explicit TestClient(IMediaClientSink* sink, FakeDecoderState* fake = nullptr)
        : CMediaClient(nullptr, sink)
        , m_fake(fake)
    {
    }
    bool SendCommand(CPduBase&) override { return false; }
    bool IsConnected() const override { return false; }
    void CloseMedia() override {}
    bool MediaConnect(bool) override { return false; }

    IVideoDecoder* videoDecoder() const { return m_videoDecoder; }
    IAudioDecoder* audioDecoder() const { return m_audioDecoder; }
    CVideoHelper* helper() const { return m_videoHelper; }
    IMediaSourceSink* sourceSink() const { return m_sourceSink; }

protected:
    IVideoDecoder* CreateVideoDecoder() override
    {
        return m_fake ? new FakeDecoder(*m_fake) : CMediaClient::CreateVideoDecoder();
    }

private:
    FakeDecoderState* m_fake;
};
