// ByteBuffer, FrameBuffer and the FrameBufferManager pool.
#include "ByteBuffer.h"
#include "FrameBufferManager.h"
#include "testsupport.h"

#include <thread>

#include <cstring>

namespace {
// The bytes of a literal as the void* that ByteBuffer copies from.
void* text(const char* s)
{
    return const_cast<char*>(s);
}
} // namespace

class TestFrameBuffers : public QObject {
    Q_OBJECT
private slots:
    void cleanup();

    void byteBufferAllocation();
    void byteBufferCopyAndAssign();
    void readMemory();
    void validSize_data();
    void validSize();
    void outputWithPos();
    void equality();

    void frameBufferDefaults();
    void poolIdsAndGrowth();
    void poolFifoOrder();
    void reusedBufferKeepsFields();
    void doubleReturnIsIgnored();
    void initBuffersRefills();
    void concurrentUse();
};

void TestFrameBuffers::cleanup()
{
    FrameBufferManager::freeInstance();
}

void TestFrameBuffers::byteBufferAllocation()
{
    ByteBuffer empty(0);
    QVERIFY(empty.GetBuffer() == nullptr);
    QCOMPARE(empty.GetValidSize(), 0u);

    ByteBuffer b(16);
    QVERIFY(b.GetBuffer() != nullptr);
    QCOMPARE(b.GetCapacity(), 16u);
    QCOMPARE(b.GetValidSize(), 16u);
    // Zeroed, with two spare zero bytes past the capacity.
    for (int i = 0; i < 18; ++i)
        QCOMPARE(b.GetBuffer()[i], '\0');

    QVERIFY(b.InitBuffer(4));
    QCOMPARE(b.GetCapacity(), 4u);
    QVERIFY(b.ReleaseBuffer());
    QVERIFY(b.GetBuffer() == nullptr);
    QCOMPARE(b.GetCapacity(), 0u);
    QCOMPARE(b.GetValidSize(), 0u);
}

void TestFrameBuffers::byteBufferCopyAndAssign()
{
    ByteBuffer a(text("hello"), 5);
    QCOMPARE(a.GetCapacity(), 5u);
    QVERIFY(a == "hello");

    ByteBuffer copy(a);
    QVERIFY(copy.GetBuffer() != a.GetBuffer());
    QVERIFY(copy == a);

    a.SetValidSize(2);
    ByteBuffer assigned;
    assigned = a;
    // The whole capacity is copied; the valid size becomes the capacity.
    QCOMPARE(assigned.GetCapacity(), 5u);
    QCOMPARE(assigned.GetValidSize(), 5u);
    QVERIFY(assigned == "hello");

    assigned = assigned;
    QVERIFY(assigned == "hello");

    ByteBuffer none;
    assigned = none;
    QVERIFY(assigned.GetBuffer() == nullptr);
}

void TestFrameBuffers::readMemory()
{
    ByteBuffer b;
    QVERIFY(!b.ReadMemory(nullptr, 4));
    QVERIFY(b.ReadMemory("abcd", 4));
    QCOMPARE(QByteArray(b.GetBuffer(), 4), QByteArray("abcd"));
    // Same size: copied in place; a different size reallocates.
    char* before = b.GetBuffer();
    QVERIFY(b.ReadMemory("wxyz", 4));
    QCOMPARE(b.GetBuffer(), before);
    QVERIFY(b.ReadMemory("12345678", 8));
    QCOMPARE(b.GetCapacity(), 8u);
    QVERIFY(b == "12345678");
    // Size 0 copies a whole capacity's worth.
    QVERIFY(b.ReadMemory("ABCDEFGH", 0));
    QVERIFY(b == "ABCDEFGH");
    // Size 0 on an empty buffer makes an empty allocation.
    ByteBuffer e;
    QVERIFY(e.ReadMemory("x", 0));
    QVERIFY(e.GetBuffer() != nullptr);
    QCOMPARE(e.GetCapacity(), 0u);
}

void TestFrameBuffers::validSize_data()
{
    QTest::addColumn<unsigned>("n");
    QTest::addColumn<unsigned>("validSize");
    QTest::addColumn<unsigned>("validString");
    QTest::newRow("below") << 3u << 3u << 3u;
    QTest::newRow("capacity") << 10u << 10u << 10u; // SetValidString keeps 10 (not below)
    QTest::newRow("above") << 99u << 10u << 10u;
    QTest::newRow("zero") << 0u << 0u << 0u;
}

void TestFrameBuffers::validSize()
{
    QFETCH(unsigned, n);
    QFETCH(unsigned, validSize);
    QFETCH(unsigned, validString);
    ByteBuffer b(10);
    QCOMPARE(b.SetValidSize(n), validSize);
    QCOMPARE(b.GetValidSize(), validSize);
    ByteBuffer s(10);
    QCOMPARE(s.SetValidString(n), validString);
}

void TestFrameBuffers::outputWithPos()
{
    ByteBuffer b(text("0123456789"), 10);
    char out[16] = {};
    QCOMPARE(b.OutputWithPos(nullptr, 4), 0u);
    // Whole content once, then nothing.
    QCOMPARE(b.OutputWithPos(out, 0), 10u);
    QCOMPARE(QByteArray(out, 10), QByteArray("0123456789"));
    QCOMPARE(b.OutputWithPos(out, 0), 0u);

    const unsigned three = 3;
    std::memset(out, 0, sizeof out);
    QCOMPARE(b.OutputWithPos(out, 4, &three), 4u);
    QCOMPARE(QByteArray(out, 4), QByteArray("3456"));
    QCOMPARE(b.OutputWithPos(out, 2), 2u);
    QCOMPARE(QByteArray(out, 2), QByteArray("78"));
    // Reaching the end copies what is left.
    QCOMPARE(b.OutputWithPos(out, 5), 1u);
    QCOMPARE(QByteArray(out, 1), QByteArray("9"));
    QCOMPARE(b.OutputWithPos(out, 1), 0u);
    // A position past the end reads nothing.
    const unsigned far = 1000;
    QCOMPARE(b.OutputWithPos(out, 1, &far), 0u);

    ByteBuffer empty;
    QCOMPARE(empty.OutputWithPos(out, 1), 0u);
}

void TestFrameBuffers::equality()
{
    ByteBuffer a, b;
    QVERIFY(a == b);
    ByteBuffer zero;
    zero.InitBuffer(0);
    QVERIFY(!(zero == a));
    QVERIFY(zero == zero);

    ByteBuffer x(text("abc"), 3), y(text("abc"), 3), z(text("abd"), 3), w(text("abcd"), 4);
    QVERIFY(x == y);
    QVERIFY(!(x == z));
    QVERIFY(!(x == w));
    QVERIFY(x == "abc");
    QVERIFY(!(x == "ab"));
    QVERIFY(!(x == static_cast<const char*>(nullptr)));
    QVERIFY(!(a == "abc"));
}

void TestFrameBuffers::frameBufferDefaults()
{
    FrameBuffer f;
    QCOMPARE(f.GetCapacity(), 10485760u);
    QCOMPARE(f.width, 0L);
    QCOMPARE(f.height, 0L);
    QCOMPARE(f.format, 0);
    QCOMPARE(f.bufferId, quint64(0));
    QVERIFY(f.tmpImage().isNull());

    FrameBuffer small(64);
    small.width = 4;
    small.height = 4;
    QCOMPARE(small.imageSize(), QSize(4, 4));
    reinterpret_cast<quint32*>(small.GetBuffer())[5] = 0xFF123456u;
    const QImage img = small.tmpImage();
    QCOMPARE(img.format(), QImage::Format_RGB32);
    QCOMPARE(img.size(), QSize(4, 4));
    QCOMPARE(img.constBits(), reinterpret_cast<const uchar*>(small.GetBuffer()));
    QCOMPARE(img.pixel(1, 1), QRgb(0xFF123456u));
    // A picture larger than the buffer gives no image.
    small.width = 5;
    QVERIFY(small.tmpImage().isNull());
}

void TestFrameBuffers::poolIdsAndGrowth()
{
    QVERIFY(mpMediaBuffer == nullptr);
    FrameBufferManager* m = FrameBufferManager::getInstance();
    QCOMPARE(mpMediaBuffer, m);
    QCOMPARE(FrameBufferManager::getInstance(), m);
    QCOMPARE(m->FreeCount(), 3);
    QCOMPARE(m->BufferCount(), 3);

    const quint64 base = muBufferId;
    FrameBuffer* b[4];
    for (auto& x : b)
        x = m->getFreeBuffer();
    // Three from the pool, one new; ids consecutive.
    QCOMPARE(m->FreeCount(), 0);
    QCOMPARE(m->BufferCount(), 4);
    for (int i = 0; i < 4; ++i) {
        QVERIFY(b[i] != nullptr);
        QCOMPARE(b[i]->bufferId, base + quint64(i) + 1);
        QCOMPARE(b[i]->GetCapacity(), 10485760u);
    }
    QCOMPARE(muBufferId, base + 4);
    for (auto& x : b)
        m->freeBuffer(x);
    // The pool keeps what it grew by.
    QCOMPARE(m->FreeCount(), 4);

    FrameBufferManager::freeInstance();
    QVERIFY(mpMediaBuffer == nullptr);
    FrameBufferManager::freeInstance();
}

void TestFrameBuffers::poolFifoOrder()
{
    FrameBufferManager* m = FrameBufferManager::getInstance();
    FrameBuffer* a = m->getFreeBuffer();
    FrameBuffer* b = m->getFreeBuffer();
    FrameBuffer* c = m->getFreeBuffer();
    m->freeBuffer(b);
    m->freeBuffer(c);
    m->freeBuffer(a);
    // Oldest returned first.
    QCOMPARE(m->getFreeBuffer(), b);
    QCOMPARE(m->getFreeBuffer(), c);
    QCOMPARE(m->getFreeBuffer(), a);
    m->freeBuffer(a);
    m->freeBuffer(b);
    m->freeBuffer(c);
}

void TestFrameBuffers::reusedBufferKeepsFields()
{
    FrameBufferManager* m = FrameBufferManager::getInstance();
    FrameBuffer* f = m->getFreeBuffer();
    const quint64 firstId = f->bufferId;
    f->width = 320;
    f->height = 240;
    f->format = 4;
    f->SetValidSize(320 * 240 * 4);
    m->freeBuffer(f);
    // Cycle through the other two so that f comes back.
    FrameBuffer* o1 = m->getFreeBuffer();
    FrameBuffer* o2 = m->getFreeBuffer();
    FrameBuffer* again = m->getFreeBuffer();
    QCOMPARE(again, f);
    QVERIFY(again->bufferId > firstId);
    QCOMPARE(again->width, 320L);
    QCOMPARE(again->height, 240L);
    QCOMPARE(again->format, 4);
    QCOMPARE(again->GetValidSize(), 320u * 240u * 4u);
    m->freeBuffer(o1);
    m->freeBuffer(o2);
    m->freeBuffer(again);
}

void TestFrameBuffers::doubleReturnIsIgnored()
{
    FrameBufferManager* m = FrameBufferManager::getInstance();
    FrameBuffer* f = m->getFreeBuffer();
    m->freeBuffer(f);
    m->freeBuffer(f);
    m->freeBuffer(nullptr);
    QCOMPARE(m->FreeCount(), 3);
    FrameBuffer* a = m->getFreeBuffer();
    FrameBuffer* b = m->getFreeBuffer();
    FrameBuffer* c = m->getFreeBuffer();
    QVERIFY(a != b && b != c && a != c);
    m->freeBuffer(a);
    m->freeBuffer(b);
    m->freeBuffer(c);
}

void TestFrameBuffers::initBuffersRefills()
{
    FrameBufferManager* m = FrameBufferManager::getInstance();
    m->InitBuffers(1);
    QCOMPARE(m->FreeCount(), 1);
    QCOMPARE(m->BufferCount(), 1);
    m->InitBuffers(5);
    QCOMPARE(m->FreeCount(), 5);
}

void TestFrameBuffers::concurrentUse()
{
    FrameBufferManager* m = FrameBufferManager::getInstance();
    const quint64 base = muBufferId;
    auto worker = [m] {
        for (int i = 0; i < 2000; ++i) {
            FrameBuffer* f = m->getFreeBuffer();
            f->GetBuffer()[0] = char(i);
            m->freeBuffer(f);
        }
    };
    std::thread t1(worker);
    std::thread t2(worker);
    t1.join();
    t2.join();
    QCOMPARE(muBufferId, base + 4000);
    QCOMPARE(m->FreeCount(), m->BufferCount());
    QVERIFY(m->BufferCount() <= 3 + 2);
}

BREVANT_TEST_MAIN(TestFrameBuffers)
#include "tst_framebuffers.moc"
