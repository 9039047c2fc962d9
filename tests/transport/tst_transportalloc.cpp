// Steady state of the receive path allocates nothing per frame. Every
// allocation of the receiving thread is counted while frames flow.
#include "clientsession.h"
#include "feeddevice.h"

#include <QSemaphore>

#include <atomic>
#include <memory>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BREVANT_NO_MALLOC_COUNT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BREVANT_NO_MALLOC_COUNT 1
#endif
#endif

namespace {
thread_local bool t_counting = false;
std::atomic<long> g_allocations {0};

struct Counting {
    long start;
    Counting() : start(g_allocations.load()) { t_counting = true; }
    ~Counting() { t_counting = false; }
    long count() const { return g_allocations.load() - start; }
};
} // namespace

#ifndef BREVANT_NO_MALLOC_COUNT
// Every allocation of the process passes here (operator new ends in malloc too).
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* malloc(size_t n)
{
    if (t_counting)
        ++g_allocations;
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b)
{
    if (t_counting)
        ++g_allocations;
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n)
{
    if (t_counting)
        ++g_allocations;
    return __libc_realloc(p, n);
}
void free(void* p)
{
    __libc_free(p);
}
}
#endif

using namespace framebytes;

namespace {
const QHostAddress kHost("127.0.0.8");

// Counts frames without allocating; lets the sender go on after each one.
class CountingSink : public IMediaTransportSink {
public:
    std::atomic<int> frames {0};
    long wrongSize = 0;
    long expected = 0;
    QSemaphore* next = nullptr;
    void OnTransportDisconnect(int, IMediaTransport*) override {}
    bool OnRecvCommand(int, QDataStream&, IMediaTransport*) override { return true; }
    void OnRecvVideoData(char const* data, long length, IMediaTransport*) override
    {
        if (length != expected || data[0] != 'f')
            ++wrongSize;
        ++frames;
        if (next)
            next->release();
    }
    void OnRecvAudioData(char const*, long, IMediaTransport*) override {}
};
} // namespace

class TstTransportAlloc : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
#ifdef BREVANT_NO_MALLOC_COUNT
        QSKIP("allocation counting needs the plain allocator (sanitizer build)");
#endif
    }

    void countingSeesAllocations()
    {
        // Guards the checks below against a counter that counts nothing.
        long n = 0;
        {
            Counting counting;
            QByteArray bytes(1000, 'x');
            std::unique_ptr<int> p(new int(5));
            n = counting.count();
        }
        QVERIFY(n >= 2);
    }

    void sessionReceivePath_data()
    {
        QTest::addColumn<int>("payload");
        QTest::newRow("1 KiB") << 1024;
        QTest::newRow("8 KiB") << 8192;
    }

    void sessionReceivePath()
    {
        // A camera peer on its own thread sends one frame at a time (each read
        // of the receiver sees one whole frame); the client transport on this
        // thread cuts it out and hands it to the sink.
        QFETCH(int, payload);
        const int warmup = 50;
        const int counted = 300;
        const QByteArray frame = video(7, QByteArray(payload, 'f'));

        QSemaphore listening;
        QSemaphore next;
        std::atomic<bool> stop {false};
        std::thread camera([&] {
            QTcpServer server;
            if (!server.listen(kHost, 5544)) {
                listening.release();
                return;
            }
            listening.release();
            if (!server.waitForNewConnection(5000))
                return;
            std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
            for (int i = 0; i < warmup + counted + 10 && !stop; ++i) {
                while (!next.tryAcquire(1, 100))
                    if (stop)
                        return;
                socket->write(frame);
                socket->waitForBytesWritten(1000);
            }
            socket->waitForReadyRead(200);
        });
        listening.acquire();

        CountingSink sink;
        sink.expected = payload;
        sink.next = &next;
        {
            ClientSession s(kHost);
            s.ind.sink = &sink;
            QVERIFY(s.open());
            QVERIFY(s.login());
            QVERIFY(s.connector->MediaConnect(true));
            QVERIFY(testsupport::waitFor([&] { return s.ind.videoConnected == 1; }));
            next.release();
            QVERIFY(testsupport::waitFor([&] { return sink.frames >= warmup; }));
            long allocations = 0;
            {
                Counting counting;
                QVERIFY(testsupport::waitFor([&] { return sink.frames >= warmup + counted; }));
                allocations = counting.count();
            }
            stop = true;
            QCOMPARE(sink.wrongSize, 0L);
            QCOMPARE(allocations, 0L);
        }
        camera.join();
    }

    void frameCuttingOfLargeFrames_data()
    {
        QTest::addColumn<int>("payload");
        QTest::newRow("64 KiB") << 65536;
        QTest::newRow("512 KiB") << 524288;
    }

    void frameCuttingOfLargeFrames()
    {
        // The same cutting code over a device that itself allocates nothing.
        QFETCH(int, payload);
        const QByteArray frame = video(3, QByteArray(payload, 'f'));
        std::unique_ptr<char[]> buffer(new char[CVideoFrameReader::BufferLength]);
        CVideoFrameReader reader;
        reader.SetBuffer(buffer.get());
        FeedDevice dev(2 * size_t(frame.size()));
        dev.start();
        long frames = 0;
        long allocations = 0;
        {
            Counting counting;
            for (int i = 0; i < 100; ++i) {
                // In three uneven pieces, as a socket might deliver them.
                dev.feed(frame.constData(), 31);
                reader.ReadFrame(dev);
                dev.feed(frame.constData() + 31, size_t(frame.size() / 2));
                reader.ReadFrame(dev);
                dev.feed(frame.constData() + 31 + frame.size() / 2, size_t(frame.size() - 31 - frame.size() / 2));
                frames += reader.ReadFrame(dev) == CVideoFrameReader::Frame;
            }
            allocations = counting.count();
        }
        QCOMPARE(frames, 100L);
        QCOMPARE(allocations, 0L);
    }
};

BREVANT_TEST_MAIN(TstTransportAlloc)
#include "tst_transportalloc.moc"
