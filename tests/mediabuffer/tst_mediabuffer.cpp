#include "CLoopList.h"
#include "mediabuffer.h"
#include "testsupport.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Item {
    static int alive;
    int value;
    Item(int v = -1)
        : value(v)
    {
        ++alive;
    }
    ~Item() { --alive; }
};
int Item::alive = 0;

typedef CLoopListNode<Item> ItemNode;

// A list of the given values; nodes[i] holds values[i].
struct ItemList {
    CLoopList<Item> list;
    std::vector<ItemNode*> nodes;
    explicit ItemList(int n)
    {
        for (int i = 0; i < n; ++i)
            nodes.push_back(list.AppendNode(new ItemNode(i)));
    }
    ItemNode* at(int index) const { return index < 0 ? list.Head() : nodes[size_t(index)]; }
    void setCursor(int index)
    {
        list.MoveBegin();
        for (int i = 0; i < index; ++i)
            list.MoveNext();
        if (index < 0)
            while (list.NotHead())
                list.MoveNext();
    }
    QList<int> values() const
    {
        QList<int> out;
        for (ItemNode* n = list.Begin(); n != list.Head(); n = n->Next())
            out << n->value;
        return out;
    }
    QList<int> valuesBackwards() const
    {
        QList<int> out;
        for (ItemNode* n = list.Head()->Prev(); n != list.Head(); n = n->Prev())
            out.prepend(n->value);
        return out;
    }
};

struct CountingList : CLoopList<Item> {
    int clears = 0;
    void ClearList() override
    {
        ++clears;
        CLoopList<Item>::ClearList();
    }
};

// Tells when it is destroyed; only works because CRefBuff's destructor is virtual.
struct ProbeBuff : CRefBuff {
    std::atomic<int>* deaths;
    explicit ProbeBuff(std::atomic<int>* d)
        : CRefBuff(16)
        , deaths(d)
    {
    }
    ~ProbeBuff() override { ++*deaths; }
};

} // namespace

class TestMediaBuffer : public QObject {
    Q_OBJECT
private slots:
    // CLoopList
    void listAppendAndPrepend();
    void listNullArguments();
    void listDetach_data();
    void listDetach();
    void listRemove_data();
    void listRemove();
    void listIteration();
    void listClearAndDestroy();

    // CRefBuff
    void refBuffConstruction();
    void refBuffResize();
    void refBuffResizeExternal();
    void refBuffCounting();
    void refBuffNodeSelfDelete();
    void refBuffConcurrentRelease();

    // CMediaBuffer
    void createAndDeleteLog();
    void sizeClasses_data();
    void sizeClasses();
    void reuseSameBuffer_data();
    void reuseSameBuffer();
    void largeRequestKeepsSmallerFree();
    void walkSkipsTooSmallFree();
    void freeBeforeUsedOrder();
    void listedReturn();
    void secondReturnIgnored_data();
    void secondReturnIgnored();
    void oversizedRequestFails();
    void videoQueueOrder();
    void clearVideoData();
    void destructorFreesListedBuffers();
    void fixedArrays();
    void checkBufferReports_data();
    void checkBufferReports();

    // threads
    void producerConsumer();
    void listedUsersInParallel();
};

void TestMediaBuffer::listAppendAndPrepend()
{
    ItemList l(0);
    QCOMPARE(l.list.ListCount(), 0);
    QCOMPARE(l.list.Begin(), l.list.Head());
    QCOMPARE(l.list.Head()->Next(), l.list.Head());
    QCOMPARE(l.list.Head()->Prev(), l.list.Head());

    ItemNode* b = l.list.AppendNode(new ItemNode(2));
    ItemNode* d = l.list.AppendNode(new ItemNode(4));
    ItemNode* a = l.list.PreAppendNode(new ItemNode(1));
    l.list.AppendNode(new ItemNode(3), b);
    l.list.PreAppendNode(new ItemNode(5), a);
    l.list.AppendNode(new ItemNode(6), d);
    QCOMPARE(l.values(), (QList<int>{5, 1, 2, 3, 4, 6}));
    QCOMPARE(l.valuesBackwards(), l.values());
    QCOMPARE(l.list.ListCount(), 6);
    QCOMPARE(l.list.Begin()->value, 5);
    QCOMPARE(l.list.Last()->value, 6);
}

void TestMediaBuffer::listNullArguments()
{
    ItemList l(2);
    QCOMPARE(l.list.AppendNode(nullptr), static_cast<ItemNode*>(nullptr));
    QCOMPARE(l.list.PreAppendNode(nullptr, l.nodes[1]), static_cast<ItemNode*>(nullptr));
    QCOMPARE(l.list.ListCount(), 2);
    // Cursor on the head: nothing to detach or remove.
    l.setCursor(-1);
    QCOMPARE(l.list.DetachNode(), static_cast<ItemNode*>(nullptr));
    QCOMPARE(l.list.RemoveNode(), l.list.Head());
    QCOMPARE(l.list.ListCount(), 2);
    // A node that is in no list is left alone.
    ItemNode loose(9);
    QCOMPARE(l.list.DetachNode(&loose), static_cast<ItemNode*>(nullptr));
    QCOMPARE(l.list.ListCount(), 2);
}

// Indices into a list of three elements 0,1,2; -1 is the head, -2 a null argument.
void TestMediaBuffer::listDetach_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<int>("target");
    QTest::addColumn<int>("returned");
    QTest::addColumn<int>("cursorAfter");
    QTest::addColumn<QList<int>>("remaining");

    QTest::newRow("cursor on last, detach last") << 3 << 2 << 2 << 2 << 1 << QList<int>{0, 1};
    QTest::newRow("cursor on first, detach first") << 3 << 0 << 0 << 0 << 1 << QList<int>{1, 2};
    QTest::newRow("cursor on middle, detach middle") << 3 << 1 << 1 << 1 << 2 << QList<int>{0, 2};
    QTest::newRow("cursor elsewhere stays") << 3 << 0 << 2 << 2 << 0 << QList<int>{0, 1};
    QTest::newRow("null detaches at cursor") << 3 << 1 << -2 << 1 << 2 << QList<int>{0, 2};
    QTest::newRow("null on last at cursor") << 3 << 2 << -2 << 2 << 1 << QList<int>{0, 1};
    QTest::newRow("only element") << 1 << 0 << 0 << 0 << -1 << QList<int>{};
    QTest::newRow("head is refused") << 3 << 1 << -1 << -2 << 1 << QList<int>{0, 1, 2};
}

void TestMediaBuffer::listDetach()
{
    QFETCH(int, size);
    QFETCH(int, cursor);
    QFETCH(int, target);
    QFETCH(int, returned);
    QFETCH(int, cursorAfter);
    QFETCH(QList<int>, remaining);

    ItemList l(size);
    l.setCursor(cursor);
    ItemNode* got = l.list.DetachNode(target == -2 ? nullptr : l.at(target));
    if (returned == -2) {
        QCOMPARE(got, static_cast<ItemNode*>(nullptr));
    } else {
        QCOMPARE(got, l.at(returned));
        QCOMPARE(got->Next(), static_cast<ItemNode*>(nullptr));
        QCOMPARE(got->Prev(), static_cast<ItemNode*>(nullptr));
        QVERIFY(!got->IsLinked());
        delete got;
    }
    QCOMPARE(l.list.Current(), l.at(cursorAfter));
    QCOMPARE(l.values(), remaining);
    QCOMPARE(l.valuesBackwards(), remaining);
    QCOMPARE(l.list.ListCount(), remaining.size());
    if (remaining.isEmpty()) {
        QCOMPARE(l.list.Begin(), l.list.Head());
        QCOMPARE(l.list.Last(), l.list.Head());
    } else {
        QCOMPARE(l.list.Begin()->value, remaining.first());
        QCOMPARE(l.list.Last()->value, remaining.last());
    }
}

void TestMediaBuffer::listRemove_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<int>("target");
    QTest::addColumn<int>("returned");
    QTest::addColumn<int>("cursorAfter");
    QTest::addColumn<QList<int>>("remaining");

    QTest::newRow("middle, cursor elsewhere: next") << 3 << 0 << 1 << 2 << 0 << QList<int>{0, 2};
    QTest::newRow("last, cursor elsewhere: previous") << 3 << 0 << 2 << 1 << 0 << QList<int>{0, 1};
    QTest::newRow("first, cursor on last: next") << 3 << 2 << 0 << 1 << 2 << QList<int>{1, 2};
    QTest::newRow("cursor on it: new cursor") << 3 << 1 << 1 << 2 << 2 << QList<int>{0, 2};
    QTest::newRow("cursor on last: new last") << 3 << 2 << 2 << 1 << 1 << QList<int>{0, 1};
    QTest::newRow("null removes at cursor") << 3 << 0 << -2 << 1 << 1 << QList<int>{1, 2};
    QTest::newRow("only element: head") << 1 << 0 << 0 << -1 << -1 << QList<int>{};
    QTest::newRow("head: nothing, head") << 3 << 1 << -1 << -1 << 1 << QList<int>{0, 1, 2};
}

void TestMediaBuffer::listRemove()
{
    QFETCH(int, size);
    QFETCH(int, cursor);
    QFETCH(int, target);
    QFETCH(int, returned);
    QFETCH(int, cursorAfter);
    QFETCH(QList<int>, remaining);

    const int before = Item::alive;
    {
        ItemList l(size);
        l.setCursor(cursor);
        ItemNode* got = l.list.RemoveNode(target == -2 ? nullptr : l.at(target));
        QCOMPARE(got, l.at(returned));
        QCOMPARE(l.list.Current(), l.at(cursorAfter));
        QCOMPARE(l.values(), remaining);
        QCOMPARE(l.valuesBackwards(), remaining);
        QCOMPARE(l.list.ListCount(), remaining.size());
        // Head plus the remaining elements are alive: the removed one was deleted.
        QCOMPARE(Item::alive - before, 1 + remaining.size());
    }
    QCOMPARE(Item::alive, before);
}

void TestMediaBuffer::listIteration()
{
    ItemList l(4);
    QList<int> seen;
    for (l.list.MoveBegin(); l.list.NotHead(); l.list.MoveNext())
        seen << l.list.CurrentData()->value;
    QCOMPARE(seen, (QList<int>{0, 1, 2, 3}));
    QCOMPARE(l.list.Current(), l.list.Head());

    // Removing while walking: RemoveNode hands back the next position.
    l.list.MoveBegin();
    while (l.list.NotHead()) {
        if (l.list.CurrentData()->value % 2 == 0)
            l.list.RemoveNode();
        else
            l.list.MoveNext();
    }
    QCOMPARE(l.values(), (QList<int>{1, 3}));
}

void TestMediaBuffer::listClearAndDestroy()
{
    const int before = Item::alive;
    CountingList* list = new CountingList;
    for (int i = 0; i < 5; ++i)
        list->AppendNode(new ItemNode(i));
    list->MoveBegin();
    list->MoveNext();
    QCOMPARE(Item::alive - before, 6);

    CLoopList<Item>* base = list;
    base->ClearList(); // virtual
    QCOMPARE(list->clears, 1);
    QCOMPARE(list->ListCount(), 0);
    QCOMPARE(list->Begin(), list->Head());
    QCOMPARE(list->Last(), list->Head());
    QCOMPARE(list->Current(), list->Head());
    QVERIFY(!list->NotHead());
    QCOMPARE(Item::alive - before, 1);

    // Still usable after clearing; the destructor deletes what is left and the head.
    list->AppendNode(new ItemNode(7));
    list->AppendNode(new ItemNode(8));
    QCOMPARE(list->ListCount(), 2);
    delete base;
    QCOMPARE(Item::alive, before);
}

void TestMediaBuffer::refBuffConstruction()
{
    CRefBuff empty;
    QCOMPARE(empty.data, static_cast<char*>(nullptr));
    QCOMPARE(empty.length, 0);
    QCOMPARE(empty.GetCapacity(), 0);
    QCOMPARE(empty.kind, 0);
    QCOMPARE(empty.time, qint64(0));
    QCOMPARE(empty.GetReference(), 0);
    QVERIFY(!empty.IsExternal());
    QVERIFY(!empty.IsUsed());

    CRefBuff sized(1000);
    QVERIFY(sized.data);
    QCOMPARE(sized.length, 1000);
    QCOMPARE(sized.GetCapacity(), 1000);
    QCOMPARE(sized.GetReference(), 0);
    QVERIFY(!sized.IsExternal());
    memset(sized.data, 0x5A, 1000); // the whole capacity is ours (ASan checks)

    char foreign[64];
    {
        CRefBuff wrapped(foreign, 64);
        QCOMPARE(wrapped.data, foreign);
        QCOMPARE(wrapped.length, 64);
        QCOMPARE(wrapped.GetCapacity(), 64);
        QVERIFY(wrapped.IsExternal());
        wrapped.SetUsed(true);
        QVERIFY(wrapped.IsUsed());
    } // must not free the stack array
    foreign[0] = 1;
    QCOMPARE(foreign[0], char(1));
}

void TestMediaBuffer::refBuffResize()
{
    CRefBuff b(10);
    b.length = 7;
    QVERIFY(b.ResizeBufferLen(5000));
    QCOMPARE(b.GetCapacity(), 5000);
    QCOMPARE(b.length, 0);
    QVERIFY(b.data);
    memset(b.data, 1, 5000);

    QVERIFY(!b.ResizeBufferLen(-1));
    QCOMPARE(b.data, static_cast<char*>(nullptr));
    QCOMPARE(b.GetCapacity(), 0);
    QCOMPARE(b.length, 0);
}

void TestMediaBuffer::refBuffResizeExternal()
{
    char foreign[32];
    CRefBuff b(foreign, 32);
    QVERIFY(b.ResizeBufferLen(100));
    // The foreign array was not freed; the new bytes are the buffer's own
    // and are freed by its destructor (the leak checker would tell).
    QVERIFY(b.data != foreign);
    QVERIFY(!b.IsExternal());
    QCOMPARE(b.GetCapacity(), 100);
}

void TestMediaBuffer::refBuffCounting()
{
    std::atomic<int> deaths {0};
    CRefBuff* b = new ProbeBuff(&deaths);
    QCOMPARE(b->AddReference(), 1);
    QCOMPARE(b->AddReference(), 2);
    QCOMPARE(b->GetReference(), 2);
    QCOMPARE(b->RelReference(), 1);
    QCOMPARE(deaths.load(), 0);
    QCOMPARE(b->RelReference(), 0);
    QCOMPARE(deaths.load(), 1);

    // A buffer never referenced dies on its first release (count goes below 0).
    b = new ProbeBuff(&deaths);
    QCOMPARE(b->RelReference(), -1);
    QCOMPARE(deaths.load(), 2);
}

void TestMediaBuffer::refBuffNodeSelfDelete()
{
    // A list node released to 0 deletes itself as the node it is (ASan would
    // report a size mismatch otherwise).
    CRefBuff* b = new CRefBuffNode(4096);
    b->AddReference();
    QCOMPARE(b->RelReference(), 0);
}

void TestMediaBuffer::refBuffConcurrentRelease()
{
    const int rounds = 200;
    const int churn = 500;
    std::atomic<int> deaths {0};
    int failures = 0;
    for (int r = 0; r < rounds; ++r) {
        CRefBuff* b = new ProbeBuff(&deaths);
        b->AddReference();
        b->AddReference(); // one reference per thread
        std::atomic<int> zeros {0};
        std::atomic<int> ready {0};
        auto worker = [&] {
            ++ready;
            while (ready.load() < 2)
                std::this_thread::yield();
            for (int i = 0; i < churn; ++i) {
                b->AddReference();
                b->RelReference();
            }
            if (b->RelReference() == 0)
                ++zeros;
        };
        std::thread t1(worker);
        std::thread t2(worker);
        t1.join();
        t2.join();
        if (zeros.load() != 1)
            ++failures;
    }
    QCOMPARE(failures, 0);
    QCOMPARE(deaths.load(), rounds);
}

void TestMediaBuffer::createAndDeleteLog()
{
    testsupport::LogCapture log;
    QObject parent;
    CMediaBuffer* mb = new CMediaBuffer(&parent);
    QCOMPARE(mb->parent(), &parent);
    QVERIFY(log.contains("CMediaBuffer::CMediaBuffer, create. parent="));
    QVERIFY(!log.contains("CMediaBuffer::~CMediaBuffer, delete."));
    delete mb;
    QVERIFY(log.contains("CMediaBuffer::~CMediaBuffer, delete."));
}

void TestMediaBuffer::sizeClasses_data()
{
    QTest::addColumn<qlonglong>("size");
    QTest::addColumn<bool>("small");
    QTest::addColumn<int>("capacity");

    QTest::newRow("0") << 0LL << true << 204800;
    QTest::newRow("1") << 1LL << true << 204800;
    QTest::newRow("204800") << 204800LL << true << 204800;
    QTest::newRow("204801") << 204801LL << false << 1048576;
    QTest::newRow("1048576") << 1048576LL << false << 1048576;
    QTest::newRow("1048577") << 1048577LL << false << 1048577;
    QTest::newRow("3000000") << 3000000LL << false << 3000000;
}

void TestMediaBuffer::sizeClasses()
{
    QFETCH(qlonglong, size);
    QFETCH(bool, small);
    QFETCH(int, capacity);

    for (bool detached : {true, false}) {
        CMediaBuffer mb;
        CRefBuff* b = mb.GetFreeBuff(long(size), detached);
        QVERIFY(b);
        QCOMPARE(b->GetCapacity(), capacity);
        QCOMPARE(b->length, 0);
        QCOMPARE(b->GetReference(), 1);
        QVERIFY(b->IsUsed());
        QVERIFY(!b->IsExternal());
        memset(b->data, 0xA5, size_t(capacity));
        const int listed = detached ? 0 : 1;
        QCOMPARE(mb.SmallPoolCount(), small ? listed : 0);
        QCOMPARE(mb.LargePoolCount(), small ? 0 : listed);

        QVERIFY(mb.DoFreeBuffer(b, detached));
        QVERIFY(!b->IsUsed());
        QCOMPARE(b->GetReference(), 1);
        QCOMPARE(mb.SmallPoolCount(), small ? 1 : 0);
        QCOMPARE(mb.LargePoolCount(), small ? 0 : 1);
    }
}

void TestMediaBuffer::reuseSameBuffer_data()
{
    QTest::addColumn<qlonglong>("first");
    QTest::addColumn<qlonglong>("second");
    QTest::addColumn<bool>("detached");

    QTest::newRow("small detached") << 1000LL << 204800LL << true;
    QTest::newRow("small listed") << 50LL << 10LL << false;
    QTest::newRow("large detached") << 300000LL << 1048576LL << true;
    QTest::newRow("large listed") << 2000000LL << 1500000LL << false;
}

void TestMediaBuffer::reuseSameBuffer()
{
    QFETCH(qlonglong, first);
    QFETCH(qlonglong, second);
    QFETCH(bool, detached);

    CMediaBuffer mb;
    CRefBuff* a = mb.GetFreeBuff(long(first), detached);
    QVERIFY(a);
    a->length = 33;
    a->kind = 'I';
    const char* bytes = a->data;
    QVERIFY(mb.DoFreeBuffer(a, detached));
    CRefBuff* b = mb.GetFreeBuff(long(second), detached);
    QCOMPARE(b, a);
    QCOMPARE(b->data, bytes);
    QVERIFY(b->IsUsed());
    QCOMPARE(b->length, 33); // left as the previous user had it
    QCOMPARE(b->GetReference(), 1);
    QCOMPARE(mb.SmallPoolCount() + mb.LargePoolCount(), detached ? 0 : 1);
    mb.DoFreeBuffer(b, detached);
}

void TestMediaBuffer::secondReturnIgnored_data()
{
    QTest::addColumn<bool>("detached");
    QTest::newRow("detached") << true;
    QTest::newRow("listed") << false;
}

void TestMediaBuffer::secondReturnIgnored()
{
    QFETCH(bool, detached);
    CMediaBuffer mb;
    CRefBuff* a = mb.GetFreeBuff(1000, detached);
    CRefBuff* b = mb.GetFreeBuff(1000, detached);
    QVERIFY(mb.DoFreeBuffer(a, detached));
    // A buffer that is free already: returned again, nothing changes.
    QVERIFY(mb.DoFreeBuffer(a, detached));
    QCOMPARE(mb.SmallPoolCount(), detached ? 1 : 2);
    QCOMPARE(mb.FreeCount(), 1);
    QVERIFY(mb.DoFreeBuffer(b, detached));
    QCOMPARE(mb.SmallPoolCount(), 2);
    QCOMPARE(mb.FreeCount(), 2);
    // Each buffer is handed out once.
    CRefBuff* x = mb.GetFreeBuff(1000, detached);
    CRefBuff* y = mb.GetFreeBuff(1000, detached);
    CRefBuff* z = mb.GetFreeBuff(1000, detached);
    QVERIFY(x != y && y != z && x != z);
    QCOMPARE(mb.BufferCount(), 3);
    for (CRefBuff* r : {x, y, z})
        mb.DoFreeBuffer(r, detached);
    QCOMPARE(mb.FreeCount(), 3);
}

void TestMediaBuffer::largeRequestKeepsSmallerFree()
{
    CMediaBuffer mb;
    CRefBuff* mib = mb.GetFreeBuff(500000, true);
    QCOMPARE(mib->GetCapacity(), 1048576);
    mb.DoFreeBuffer(mib, true);
    QCOMPARE(mb.LargePoolCount(), 1);

    CRefBuff* big = mb.GetFreeBuff(2000000, true);
    QVERIFY(big);
    QVERIFY(big != mib);
    QCOMPARE(big->GetCapacity(), 2000000);
    QCOMPARE(mb.LargePoolCount(), 1);
    QVERIFY(!mib->IsUsed());

    // The 1 MiB one still serves a request that fits it.
    QCOMPARE(mb.GetFreeBuff(1048576, true), mib);
    mb.DoFreeBuffer(mib, true);
    mb.DoFreeBuffer(big, true);
    QCOMPARE(mb.LargePoolCount(), 2);
}

void TestMediaBuffer::walkSkipsTooSmallFree()
{
    CMediaBuffer mb;
    CRefBuff* big = mb.GetFreeBuff(3000000, true);
    CRefBuff* mib = mb.GetFreeBuff(300000, true);
    mb.DoFreeBuffer(big, true);
    mb.DoFreeBuffer(mib, true); // front: mib, then big
    QCOMPARE(mb.GetFreeBuff(2000000, false), big);
    QCOMPARE(mb.LargePoolCount(), 2);
    CRefBuff* fresh = mb.GetFreeBuff(2000000, true); // mib too small, big in use
    QCOMPARE(fresh->GetCapacity(), 2000000);
    QVERIFY(fresh != mib && fresh != big);
    QCOMPARE(mb.LargePoolCount(), 2);
    mb.DoFreeBuffer(fresh, true);
}

void TestMediaBuffer::freeBeforeUsedOrder()
{
    CMediaBuffer mb;
    CRefBuff* a = mb.GetFreeBuff(100, false);
    CRefBuff* b = mb.GetFreeBuff(100, false);
    CRefBuff* c = mb.GetFreeBuff(100, false);
    QVERIFY(a != b && b != c && a != c);
    QCOMPARE(mb.SmallPoolCount(), 3);

    mb.DoFreeBuffer(b, false); // b goes to the front, free
    QVERIFY(!b->IsUsed());
    QCOMPARE(mb.GetFreeBuff(100, false), b); // and to the back again, used
    CRefBuff* d = mb.GetFreeBuff(100, false); // front is used: a new buffer
    QVERIFY(d != a && d != b && d != c);
    QCOMPARE(mb.SmallPoolCount(), 4);

    mb.DoFreeBuffer(c, false);
    mb.DoFreeBuffer(a, false);
    QCOMPARE(mb.GetFreeBuff(1, false), a); // last returned first
    QCOMPARE(mb.GetFreeBuff(1, false), c);
    QCOMPARE(mb.SmallPoolCount(), 4);
}

void TestMediaBuffer::listedReturn()
{
    CMediaBuffer mb;
    CRefBuff* a = mb.GetFreeBuff(700000, false);
    CRefBuff* b = mb.GetFreeBuff(700000, false);
    QCOMPARE(mb.LargePoolCount(), 2);
    mb.DoFreeBuffer(a, false);
    QCOMPARE(mb.LargePoolCount(), 2);
    mb.DoFreeBuffer(b, false);
    QCOMPARE(mb.LargePoolCount(), 2);
    QCOMPARE(mb.GetFreeBuff(1048576, true), b);
    QCOMPARE(mb.LargePoolCount(), 1);
    QCOMPARE(mb.GetFreeBuff(1048576, true), a);
    QCOMPARE(mb.LargePoolCount(), 0);
    mb.DoFreeBuffer(a, true);
    mb.DoFreeBuffer(b, true);
}

void TestMediaBuffer::oversizedRequestFails()
{
    if (sizeof(long) <= sizeof(int))
        QSKIP("long is no wider than int here");
    CMediaBuffer mb;
    QCOMPARE(mb.GetFreeBuff(long(INT_MAX) + 1, true), static_cast<CRefBuff*>(nullptr));
    QCOMPARE(mb.LargePoolCount(), 0);
}

void TestMediaBuffer::videoQueueOrder()
{
    CMediaBuffer mb;
    QCOMPARE(mb.NextVideoData(), static_cast<CRefBuff*>(nullptr));
    CRefBuff* a = mb.GetFreeBuff(1000, true);
    CRefBuff* b = mb.GetFreeBuff(1000, true);
    a->time = 1;
    b->time = 2;
    QVERIFY(mb.AddVideoData(a));
    QVERIFY(mb.AddVideoData(b));
    QCOMPARE(mb.VideoQueueCount(), 2);
    QCOMPARE(mb.SmallPoolCount(), 0);
    QCOMPARE(mb.NextVideoData(), a);
    QCOMPARE(mb.NextVideoData(), b);
    QCOMPARE(mb.NextVideoData(), static_cast<CRefBuff*>(nullptr));
    QVERIFY(a->IsUsed() && b->IsUsed());
    mb.DoFreeBuffer(a, true);
    mb.DoFreeBuffer(b, true);
    QCOMPARE(mb.SmallPoolCount(), 2);
}

void TestMediaBuffer::clearVideoData()
{
    CMediaBuffer mb;
    CRefBuff* s1 = mb.GetFreeBuff(10, true);
    CRefBuff* l1 = mb.GetFreeBuff(400000, true);
    CRefBuff* s2 = mb.GetFreeBuff(20, true);
    mb.AddVideoData(s1);
    mb.AddVideoData(l1);
    mb.AddVideoData(s2);
    mb.ClearVideoData();
    QCOMPARE(mb.VideoQueueCount(), 0);
    QCOMPARE(mb.NextVideoData(), static_cast<CRefBuff*>(nullptr));
    QCOMPARE(mb.SmallPoolCount(), 2);
    QCOMPARE(mb.LargePoolCount(), 1);
    QVERIFY(!s1->IsUsed() && !l1->IsUsed() && !s2->IsUsed());
    QCOMPARE(s1->GetReference(), 1);

    // Front first, each to the front of its pool: the last one cleared is taken first.
    QCOMPARE(mb.GetFreeBuff(100, true), s2);
    QCOMPARE(mb.GetFreeBuff(100, true), s1);
    QCOMPARE(mb.GetFreeBuff(300000, true), l1);
    QCOMPARE(mb.SmallPoolCount() + mb.LargePoolCount(), 0);

    // Clearing an empty queue is harmless.
    mb.ClearVideoData();
    mb.DoFreeBuffer(s1, true);
    mb.DoFreeBuffer(s2, true);
    mb.DoFreeBuffer(l1, true);
}

void TestMediaBuffer::destructorFreesListedBuffers()
{
    // Free, listed-in-use and queued buffers are all deleted with the pool,
    // whatever their count (the leak checker tells otherwise).
    CMediaBuffer* mb = new CMediaBuffer;
    mb->GetFreeBuff(100, false);
    mb->GetFreeBuff(2000000, false)->AddReference();
    mb->DoFreeBuffer(mb->GetFreeBuff(100, true), true);
    mb->AddVideoData(mb->GetFreeBuff(500, true));
    delete mb;
}

void TestMediaBuffer::fixedArrays()
{
    testsupport::LogCapture log;
    CRefBuff* bufs[3] = {nullptr, nullptr, nullptr};
    QVERIFY(CMediaBuffer::malcBuffer(bufs, 3, 512));
    for (CRefBuff* b : bufs) {
        QVERIFY(b);
        QCOMPARE(b->GetReference(), 1);
        QCOMPARE(b->GetCapacity(), 512);
        QCOMPARE(b->length, 512);
        QVERIFY(!b->IsUsed());
    }
    QVERIFY(CMediaBuffer::checkBuffer(bufs, 3, true));
    QVERIFY(CMediaBuffer::checkBuffer(bufs, 3, false));
    QCOMPARE(log.lines(), QStringList());
    CMediaBuffer mb;
    QVERIFY(mb.CheckBuffer());

    CMediaBuffer::freeBuffer(bufs, 3); // each released to 0: deleted
    for (CRefBuff* b : bufs)
        QCOMPARE(b, static_cast<CRefBuff*>(nullptr));
    CMediaBuffer::freeBuffer(bufs, 3); // nulls are skipped
}

void TestMediaBuffer::checkBufferReports_data()
{
    QTest::addColumn<bool>("release");
    QTest::newRow("keep") << false;
    QTest::newRow("release") << true;
}

void TestMediaBuffer::checkBufferReports()
{
    QFETCH(bool, release);
    CRefBuff* bufs[4] = {nullptr, nullptr, nullptr, nullptr};
    QVERIFY(CMediaBuffer::malcBuffer(bufs, 3, 64));
    bufs[1]->RelReference(); // deleted
    bufs[1] = nullptr;
    bufs[2]->AddReference(); // count 2
    std::atomic<int> deaths {0};
    bufs[3] = new ProbeBuff(&deaths); // count 0

    testsupport::LogCapture log;
    QVERIFY(!CMediaBuffer::checkBuffer(bufs, 4, release));
    const QStringList lines = log.lines();
    QCOMPARE(lines,
        (QStringList{"CMediaBuffer::checkBuffer, buffs[1] is null",
            "CMediaBuffer::checkBuffer, buffs[2] ref need be 1. cur ref=2",
            "CMediaBuffer::checkBuffer, buffs[3] ref need be 1. cur ref=0"}));
    QCOMPARE(bufs[0]->GetReference(), 1);
    if (release) {
        QCOMPARE(bufs[2]->GetReference(), 1);
        QCOMPARE(deaths.load(), 1);
        QCOMPARE(bufs[3], static_cast<CRefBuff*>(nullptr));
        QVERIFY(CMediaBuffer::checkBuffer(bufs, 3, false) == false); // [1] is still null
    } else {
        QCOMPARE(bufs[2]->GetReference(), 2);
        QCOMPARE(deaths.load(), 0);
        bufs[2]->RelReference();
        bufs[3]->AddReference();
    }
    CMediaBuffer::freeBuffer(bufs, 4);
    QCOMPARE(deaths.load(), 1);
}

// Receiving side and decode thread, as the media client uses the pool.
void TestMediaBuffer::producerConsumer()
{
    const int frames = 3000;
    CMediaBuffer mb;
    std::atomic<bool> producerDone {false};
    std::atomic<int> badFrames {0};
    std::atomic<int> received {0};
    std::atomic<int> nullBuffers {0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto late = [&] { return std::chrono::steady_clock::now() > deadline; };

    auto frameSize = [](int i) { return (i % 10 == 0) ? 300000 + (i % 7) * 100000 : 1000 + (i * 37) % 200000; };

    std::thread producer([&] {
        for (int i = 0; i < frames && !late(); ++i) {
            // Keep the queue short, as a decoder keeping pace would.
            while (mb.VideoQueueCount() > 8 && !late())
                std::this_thread::yield();
            const int size = frameSize(i);
            CRefBuff* b = mb.GetFreeBuff(size, true);
            if (!b) {
                ++nullBuffers;
                continue;
            }
            memset(b->data, char(i & 0x7F), size_t(size));
            b->length = size;
            b->kind = (i % 100 == 0) ? 'I' : 'P';
            b->time = i;
            if (b->kind == 'I')
                mb.ClearVideoData();
            mb.AddVideoData(b);
        }
        producerDone = true;
    });

    std::thread consumer([&] {
        qint64 lastTime = -1;
        while (!late()) {
            CRefBuff* b = mb.NextVideoData();
            if (!b) {
                if (producerDone.load() && mb.VideoQueueCount() == 0)
                    break;
                std::this_thread::yield();
                continue;
            }
            const int i = int(b->time);
            bool ok = i > lastTime && b->length == frameSize(i) && b->IsUsed() && b->GetReference() == 1
                && b->data[0] == char(i & 0x7F) && b->data[b->length - 1] == char(i & 0x7F);
            // Hand over to another holder and back, as a fan-out would.
            b->AddReference();
            ok = ok && b->RelReference() == 1;
            if (!ok)
                ++badFrames;
            lastTime = i;
            ++received;
            mb.DoFreeBuffer(b, true);
        }
    });

    producer.join();
    consumer.join();
    QVERIFY(!late());
    QCOMPARE(nullBuffers.load(), 0);
    QCOMPARE(badFrames.load(), 0);
    QVERIFY(received.load() > 0);
    QVERIFY(received.load() <= frames);
    QCOMPARE(mb.VideoQueueCount(), 0);
    // Every buffer is back (all were taken detached); the pool stayed small.
    const int pooled = mb.SmallPoolCount() + mb.LargePoolCount();
    QVERIFY(pooled > 0 && pooled <= 24);
}

// Several senders taking listed buffers and giving them back, as the server does.
void TestMediaBuffer::listedUsersInParallel()
{
    CMediaBuffer mb;
    const int cycles = 5000;
    std::atomic<int> bad {0};
    auto user = [&](int seed) {
        std::vector<CRefBuff*> held;
        for (int i = 0; i < cycles; ++i) {
            const long size = ((i + seed) % 5 == 0) ? 1200000 : 4000;
            CRefBuff* b = mb.GetFreeBuff(size, false);
            if (!b || !b->IsUsed() || b->GetCapacity() < size) {
                ++bad;
                continue;
            }
            b->data[0] = char(seed);
            held.push_back(b);
            if (held.size() > 3 || i % 3 == 0) {
                for (CRefBuff* h : held)
                    mb.DoFreeBuffer(h, false);
                held.clear();
            }
        }
        for (CRefBuff* h : held)
            mb.DoFreeBuffer(h, false);
    };
    std::thread t1(user, 1);
    std::thread t2(user, 2);
    std::thread t3(user, 3);
    t1.join();
    t2.join();
    t3.join();
    QCOMPARE(bad.load(), 0);
    // At most 4 held per user at once, in either class.
    QVERIFY(mb.SmallPoolCount() <= 12);
    QVERIFY(mb.LargePoolCount() <= 12);
    // All free again: as many detached takes as there are buffers find one each.
    std::set<CRefBuff*> distinct;
    const int smalls = mb.SmallPoolCount();
    for (int i = 0; i < smalls; ++i)
        distinct.insert(mb.GetFreeBuff(1, true));
    QCOMPARE(int(distinct.size()), smalls);
    QCOMPARE(mb.SmallPoolCount(), 0);
    for (CRefBuff* b : distinct)
        mb.DoFreeBuffer(b, true);
}

BREVANT_TEST_MAIN(TestMediaBuffer)
#include "tst_mediabuffer.moc"
