// Steady-state use of CMediaBuffer must not touch the heap. This executable
// replaces the global allocation functions with counting ones.
#include "mediabuffer.h"
#include "testsupport.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BREVANT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BREVANT_SANITIZED 1
#endif
#endif

#ifndef BREVANT_SANITIZED
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
}
#define RAW_MALLOC __libc_malloc
#else
#define RAW_MALLOC std::malloc
#endif

namespace {
std::atomic<bool> g_counting {false};
std::atomic<long> g_allocations {0};

inline void noteAllocation()
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

void* countedNew(std::size_t size)
{
    noteAllocation();
    void* p = RAW_MALLOC(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void* countedNewNothrow(std::size_t size) noexcept
{
    noteAllocation();
    return RAW_MALLOC(size ? size : 1);
}

void* countedNewAligned(std::size_t size, std::align_val_t align)
{
    noteAllocation();
    void* p = nullptr;
    const std::size_t a = std::max(std::size_t(align), sizeof(void*));
    if (posix_memalign(&p, a, size ? size : 1) != 0)
        throw std::bad_alloc();
    return p;
}

// Counts from here until destroyed.
struct CountingWindow {
    CountingWindow()
    {
        g_allocations = 0;
        g_counting = true;
    }
    ~CountingWindow() { stop(); }
    long stop()
    {
        g_counting = false;
        return g_allocations.load();
    }
};
} // namespace

void* operator new(std::size_t size) { return countedNew(size); }
void* operator new[](std::size_t size) { return countedNew(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedNewNothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedNewNothrow(size); }
void* operator new(std::size_t size, std::align_val_t a) { return countedNewAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return countedNewAligned(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try {
        return countedNewAligned(size, a);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t& t) noexcept
{
    return operator new(size, a, t);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

#ifndef BREVANT_SANITIZED
// Qt's containers allocate with malloc directly; count that too where no
// sanitizer owns malloc.
extern "C" {
void* malloc(std::size_t size)
{
    noteAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size)
{
    noteAllocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size)
{
    noteAllocation();
    return __libc_realloc(p, size);
}
}
#endif

class TestMediaBufferAlloc : public QObject {
    Q_OBJECT
private slots:
    void counterWorks();
    void detachedCycles_data();
    void detachedCycles();
    void listedCycles();
    void contendedCycles();
};

namespace {
const int Cycles = 10000;

long sizeFor(int mode, int i)
{
    switch (mode) {
    case 0:
        return 1000 + (i * 97) % 203800; // small class only
    case 1:
        return 204801 + (i * 7919) % 800000; // large class, all within 1 MiB
    default:
        return (i % 8 == 0) ? 300000 + (i % 5) * 150000 : 500 + (i * 131) % 204300;
    }
}
} // namespace

void TestMediaBufferAlloc::counterWorks()
{
    CountingWindow w;
    CRefBuff* b = new CRefBuff(16);
    const long viaNew = w.stop();
    delete b;
    QCOMPARE(viaNew, 2L); // the object and its bytes
#ifndef BREVANT_SANITIZED
    CountingWindow w2;
    QByteArray bytes(100, 'x'); // Qt's containers use malloc
    QCOMPARE(w2.stop(), 1L);
#endif
}

void TestMediaBufferAlloc::detachedCycles_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("keyEvery");

    QTest::newRow("small, one in flight") << 0 << 1 << 0;
    QTest::newRow("large, one in flight") << 1 << 1 << 0;
    QTest::newRow("mixed, four queued, key frames") << 2 << 4 << 25;
}

// Receiving side takes a detached buffer and queues it; the decoder takes the
// oldest and returns it. depth frames stay queued; a key frame empties the queue.
void TestMediaBufferAlloc::detachedCycles()
{
    QFETCH(int, mode);
    QFETCH(int, depth);
    QFETCH(int, keyEvery);

    CMediaBuffer mb;
    int wrong = 0;
    auto cycle = [&](int i) {
        const long size = sizeFor(mode, i);
        CRefBuff* b = mb.GetFreeBuff(size, true);
        if (!b || b->GetCapacity() < size) {
            ++wrong;
            return;
        }
        b->data[0] = char(i);
        b->data[size - 1] = char(i);
        b->length = int(size);
        b->kind = (keyEvery && i % keyEvery == 0) ? 'I' : 'P';
        b->time = i;
        if (b->kind == 'I')
            mb.ClearVideoData();
        mb.AddVideoData(b);
        if (mb.VideoQueueCount() >= depth) {
            CRefBuff* next = mb.NextVideoData();
            if (!next) {
                ++wrong;
                return;
            }
            next->AddReference(); // handed to the decode step
            if (next->RelReference() != 1 || next->data[next->length - 1] != char(next->time))
                ++wrong;
            mb.DoFreeBuffer(next, true);
        }
    };

    for (int i = 0; i < 200; ++i)
        cycle(i);
    const int pooledAfterWarmUp = mb.SmallPoolCount() + mb.LargePoolCount();
    long allocations = 0;
    {
        CountingWindow w;
        for (int i = 200; i < 200 + Cycles; ++i)
            cycle(i);
        allocations = w.stop();
    }
    QCOMPARE(wrong, 0);
    QCOMPARE(allocations, 0L);
    QCOMPARE(mb.SmallPoolCount() + mb.LargePoolCount(), pooledAfterWarmUp);
    mb.ClearVideoData();
}

// Takers that leave the buffer in its pool list, as the media server does.
void TestMediaBufferAlloc::listedCycles()
{
    CMediaBuffer mb;
    int wrong = 0;
    auto cycle = [&](int i) {
        CRefBuff* a = mb.GetFreeBuff(sizeFor(2, i), false);
        CRefBuff* b = mb.GetFreeBuff(sizeFor(2, i + 1), false);
        if (!a || !b || a == b) {
            ++wrong;
            return;
        }
        a->AddReference();
        b->AddReference();
        a->RelReference();
        b->RelReference();
        mb.DoFreeBuffer(b, false);
        mb.DoFreeBuffer(a, false);
    };
    for (int i = 0; i < 200; ++i)
        cycle(i);
    long allocations = 0;
    {
        CountingWindow w;
        for (int i = 200; i < 200 + Cycles; ++i)
            cycle(i);
        allocations = w.stop();
    }
    QCOMPARE(wrong, 0);
    QCOMPARE(allocations, 0L);
    QVERIFY(mb.SmallPoolCount() <= 2);
    QVERIFY(mb.LargePoolCount() <= 2);
}

// Two threads on one pool: the contended mutex path must not allocate either.
void TestMediaBufferAlloc::contendedCycles()
{
    CMediaBuffer mb;
    // Two threads hold at most one buffer each: two per class covers them.
    CRefBuff* pre[4] = {mb.GetFreeBuff(1, true), mb.GetFreeBuff(1, true), mb.GetFreeBuff(1048576, true),
        mb.GetFreeBuff(1048576, true)};
    for (CRefBuff* b : pre)
        mb.DoFreeBuffer(b, true);

    std::atomic<bool> go {false};
    std::atomic<int> done {0};
    std::atomic<int> wrong {0};
    auto worker = [&](int seed) {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < Cycles; ++i) {
            const long size = ((i + seed) % 6 == 0) ? 900000 : 2000;
            const bool detached = (i + seed) % 2 == 0;
            CRefBuff* b = mb.GetFreeBuff(size, detached);
            if (!b) {
                ++wrong;
                continue;
            }
            b->data[0] = char(seed);
            if (detached) {
                mb.AddVideoData(b);
                CRefBuff* n = mb.NextVideoData(); // may be the other thread's frame
                if (n)
                    mb.DoFreeBuffer(n, true);
            } else {
                mb.DoFreeBuffer(b, false);
            }
        }
        ++done;
    };
    std::thread t1(worker, 0);
    std::thread t2(worker, 1);
    long allocations = 0;
    {
        CountingWindow w;
        go = true;
        while (done.load() < 2)
            std::this_thread::yield();
        allocations = w.stop();
    }
    t1.join();
    t2.join();
    mb.ClearVideoData();
    QCOMPARE(wrong.load(), 0);
    QCOMPARE(allocations, 0L);
    QCOMPARE(mb.SmallPoolCount(), 2);
    QCOMPARE(mb.LargePoolCount(), 2);
}

BREVANT_TEST_MAIN(TestMediaBufferAlloc)
#include "tst_mediabuffer_alloc.moc"
