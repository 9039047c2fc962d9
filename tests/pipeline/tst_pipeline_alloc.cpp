// Steady state of the decoding pipeline allocates nothing per frame.
//
// Every allocation in this process is counted while the window is open:
// operator new (replaced below) and, outside sanitizer builds, malloc, calloc
// and realloc (interposed below). Two runs over the same frames:
// - with a fake IVideoDecoder, all of it must stay at 0: queue, wake-ups,
//   decode thread, frame buffers, delivery and the Qt calls on that path;
// - with libIbbery's real decoder only operator new must stay at 0, because
//   libavcodec allocates internally with malloc (it copies each packet into a
//   buffer of its own), which is the decoder library's business.
#include "h264clip.h"
#include "pipelinefakes.h"
#include "testsupport.h"

#include <QTemporaryDir>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_counting { false };
std::atomic<long> g_news { 0 };
std::atomic<long> g_mallocs { 0 };

void* countedNew(std::size_t n)
{
    if (g_counting.load(std::memory_order_relaxed))
        g_news.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
} // namespace

void* operator new(std::size_t n) { return countedNew(n); }
void* operator new[](std::size_t n) { return countedNew(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return countedNew(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return countedNew(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define COUNT_MALLOC 0
#endif
#endif
#ifndef COUNT_MALLOC
#define COUNT_MALLOC 1
#endif

#if COUNT_MALLOC
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);

void* malloc(std::size_t n)
{
    if (g_counting.load(std::memory_order_relaxed))
        g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size)
{
    if (g_counting.load(std::memory_order_relaxed))
        g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n)
{
    if (g_counting.load(std::memory_order_relaxed))
        g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
}
#endif

namespace {

class LeanSink : public IMediaClientSink {
public:
    void OnMediaOpenn(int) override {}
    void OnMediaClose(int) override {}
    bool OnCommdReceived(int, QDataStream&) override { return false; }
    bool IsNeedDecode() const override { return true; }
    void OnAudioReceived(const char*, long) override {}
    void OnAudioDecodeed(const char*, long) override {}
    void OnVideoReceived(const char*, long size) override { receivedBytes += size; }
    void OnVideoDecodeed(FrameBuffer* fb, long, long width, long) override
    {
        lastWidth = width;
        FrameBufferManager::getInstance()->freeBuffer(fb);
        delivered.release();
    }
    void OnDeviceStateNotSynced() override {}
    void OnVideoConnectSuccess() override {}

    Semaphore delivered;
    long long receivedBytes = 0;
    std::atomic<long> lastWidth { 0 };
};

} // namespace

class TestPipelineAlloc : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void countersSeeAllocations();
    void steadyState_data();
    void steadyState();
    void cleanupTestCase();

private:
    QTemporaryDir m_dir;
    QList<QByteArray> m_units;
};

void TestPipelineAlloc::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString error;
    const QByteArray stream =
        clip::makeH264(m_dir.filePath("steady.h264"), "testsrc=size=320x240:rate=30", 30, 10, &error);
    QVERIFY2(!stream.isEmpty(), qPrintable(error));
    m_units = clip::accessUnits(stream);
    QCOMPARE(m_units.size(), 30);
    FrameBufferManager::getInstance();
}

void TestPipelineAlloc::countersSeeAllocations()
{
    g_news = 0;
    g_mallocs = 0;
    g_counting = true;
    int* p = new int(3);
    QByteArray bytes(1000, 'x');
    g_counting = false;
    delete p;
    QCOMPARE(g_news.load(), 1L);
    if (COUNT_MALLOC)
        QVERIFY(g_mallocs.load() >= 2); // operator new's own malloc and the array's
    QCOMPARE(bytes.size(), 1000);
}

void TestPipelineAlloc::cleanupTestCase()
{
    FrameBufferManager::freeInstance();
}

void TestPipelineAlloc::steadyState_data()
{
    QTest::addColumn<bool>("fakeDecoder");
    QTest::newRow("fake decoder: every allocation") << true;
    QTest::newRow("libIbbery decoder: operator new") << false;
}

void TestPipelineAlloc::steadyState()
{
    QFETCH(bool, fakeDecoder);
    FakeDecoderState fake;
    LeanSink sink;
    TestClient client(&sink, fakeDecoder ? &fake : nullptr);
    QVERIFY(client.Openn(nullptr, QString(), 2, 0));

    // The fake decodes frames of its own making, of the clip's sizes and key
    // frame pattern.
    QList<QByteArray> frames = m_units;
    if (fakeDecoder) {
        for (int i = 0; i < frames.size(); ++i)
            frames[i] = fakeFrame(i, clip::nalType(m_units[i]) == 7, m_units[i].size());
    }
    // Warm-up: pools fill, the decoder settles on its picture size.
    int next = 0;
    auto feed = [&]() {
        const QByteArray& u = frames[next];
        next = (next + 1) % frames.size();
        client.OnVideoReceived(u.constData(), u.size());
        return sink.delivered.tryAcquire(1, 10000);
    };
    for (int i = 0; i < 60; ++i)
        QVERIFY(feed());

    g_news = 0;
    g_mallocs = 0;
    g_counting = true;
    int missing = 0;
    for (int i = 0; i < 300; ++i) {
        if (!feed())
            ++missing;
    }
    g_counting = false;
    const long news = g_news.load();
    const long mallocs = g_mallocs.load();

    QCOMPARE(missing, 0);
    QCOMPARE(sink.lastWidth.load(), fakeDecoder ? 16L : 320L);
    QCOMPARE(news, 0L);
    if (fakeDecoder && COUNT_MALLOC)
        QCOMPARE(mallocs, 0L);
    qInfo() << "300 frames: operator new" << news << (COUNT_MALLOC ? "malloc" : "malloc (not counted here)")
            << mallocs;
    client.Close();
}

BREVANT_TEST_MAIN(TestPipelineAlloc)
#include "tst_pipeline_alloc.moc"
