// The media client pipeline: queue, decode thread, key-frame clearing, load
// shedding, frame rate, close, and the return of every buffer to its pool.
#include "h264clip.h"
#include "pipelinefakes.h"
#include "testsupport.h"

#include <QSet>
#include <QTemporaryDir>

#include <array>
#include <thread>

namespace {

struct Picture {
    long size = 0;
    long width = 0;
    long height = 0;
    qint32 format = 0;
    QSize described; // the frame buffer's own width and height
    unsigned validSize = 0; // and valid bytes
    bool onOwnerThread = false;
    quint32 first = 0;     // first pixel word
    quint32 corners[4] {}; // quadrant centres of a 320x240 picture
};

class Sink : public IMediaClientSink {
public:
    explicit Sink(Qt::HANDLE owner)
        : m_owner(owner)
    {
    }

    void OnMediaOpenn(int) override {}
    void OnMediaClose(int) override {}
    bool OnCommdReceived(int, QDataStream&) override { return false; }
    bool IsNeedDecode() const override { return needDecode; }
    void OnAudioReceived(const char*, long) override {}
    void OnAudioDecodeed(const char* pData, long dSize) override
    {
        audio.append(pData, int(dSize));
        audioOnOwnerThread = audioOnOwnerThread && QThread::currentThreadId() == m_owner;
    }
    void OnVideoReceived(const char* pData, long dSize) override
    {
        received.append(QByteArray(pData, int(dSize)));
        receivedOnOwnerThread = receivedOnOwnerThread && QThread::currentThreadId() == m_owner;
        if (client)
            queuedAtReceive.append(client->MediaBuffer().VideoQueueCount());
    }
    void OnVideoDecodeed(FrameBuffer* fb, long dSize, long width, long height) override
    {
        Picture p;
        p.size = dSize;
        p.width = width;
        p.height = height;
        p.format = fb->format;
        p.described = fb->imageSize();
        p.validSize = fb->GetValidSize();
        p.onOwnerThread = QThread::currentThreadId() == m_owner;
        const quint32* px = reinterpret_cast<const quint32*>(fb->GetBuffer());
        p.first = px[0];
        if (width == 320 && height == 240) {
            p.corners[0] = px[60 * 320 + 80];
            p.corners[1] = px[60 * 320 + 240];
            p.corners[2] = px[180 * 320 + 80];
            p.corners[3] = px[180 * 320 + 240];
        }
        {
            std::lock_guard<std::mutex> l(lock);
            pictures.push_back(p);
        }
        FrameBufferManager::getInstance()->freeBuffer(fb);
        delivered.release();
    }
    void OnDeviceStateNotSynced() override {}
    void OnVideoConnectSuccess() override {}

    QVector<Picture> takePictures()
    {
        std::lock_guard<std::mutex> l(lock);
        return QVector<Picture>(pictures.begin(), pictures.end());
    }

    std::atomic<bool> needDecode { true };
    CMediaClient* client = nullptr;
    QList<QByteArray> received;
    QList<int> queuedAtReceive;
    bool receivedOnOwnerThread = true;
    QByteArray audio;
    bool audioOnOwnerThread = true;
    Semaphore delivered;
    std::mutex lock;
    std::vector<Picture> pictures;

private:
    Qt::HANDLE m_owner;
};

bool near(quint32 argb, int r, int g, int b, int tolerance = 12)
{
    return qAbs(int((argb >> 16) & 0xFF) - r) <= tolerance && qAbs(int((argb >> 8) & 0xFF) - g) <= tolerance
        && qAbs(int(argb & 0xFF) - b) <= tolerance && (argb >> 24) == 0xFF;
}

// Remembers every media buffer the client queued.
class BufferWatch {
public:
    explicit BufferWatch(CMediaClient& client)
    {
        QObject::connect(&client, &CMediaClient::onVideoReceived, &client,
                         [this](CRefBuff* b) { seen.insert(b); }, Qt::DirectConnection);
    }
    QSet<CRefBuff*> seen;
};

// Frame 0 into a gated decoder, where it stays, then frames 1 to behind.
bool stallBehindFrame0(CMediaClient& client, FakeDecoderState& fake, int behind)
{
    const QByteArray f0 = fakeFrame(0, false);
    client.OnVideoReceived(f0.constData(), f0.size());
    if (!fake.entered.tryAcquire(1, 5000))
        return false;
    for (int i = 1; i <= behind; ++i) {
        const QByteArray f = fakeFrame(i, false);
        client.OnVideoReceived(f.constData(), f.size());
    }
    return true;
}

} // namespace

class TestMediaClient : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void decodesRealClip_data();
    void decodesRealClip();
    void recorderSeesEveryFrame();
    void keyFrameClearsQueue_data();
    void keyFrameClearsQueue();
    void resumesAfterOverflow_data();
    void resumesAfterOverflow();
    void picturesTooLargeRefusedOnce_data();
    void picturesTooLargeRefusedOnce();
    void dropsWhileThreePending_data();
    void dropsWhileThreePending();
    void deliveryOnOpeningThread();
    void frameRate_data();
    void frameRate();
    void openFlags_data();
    void openFlags();
    void videoOpenFailure();
    void reopenKeepsThread();
    void noDecodeWanted();
    void slowDecodeWarning();
    void closeWhileDecoding();
    void closeUnderLoad();
    void audioIsDecoded();

private:
    // Every frame buffer back in its pool, the media queue empty and every
    // media buffer the client used back in its pool.
    void checkPools(CMediaClient& client, const BufferWatch& watch);
    QList<QByteArray> clipUnits(const QString& name, const QString& source, int frames, int gop);

    QTemporaryDir m_dir;
    Qt::HANDLE m_main = nullptr;
};

void TestMediaClient::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_main = QThread::currentThreadId();
}

void TestMediaClient::init()
{
    // The camera client makes the pool on the GUI thread before anything decodes.
    FrameBufferManager::getInstance();
}

void TestMediaClient::cleanup()
{
    FrameBufferManager::freeInstance();
}

void TestMediaClient::checkPools(CMediaClient& client, const BufferWatch& watch)
{
    FrameBufferManager* pool = FrameBufferManager::getInstance();
    QCOMPARE(pool->FreeCount(), pool->BufferCount());
    CMediaBuffer& media = client.MediaBuffer();
    QCOMPARE(media.VideoQueueCount(), 0);
    QCOMPARE(media.SmallPoolCount() + media.LargePoolCount(), watch.seen.size());
}

QList<QByteArray> TestMediaClient::clipUnits(const QString& name, const QString& source, int frames, int gop)
{
    QString error;
    const QByteArray stream = clip::makeH264(m_dir.filePath(name), source, frames, gop, &error);
    if (stream.isEmpty())
        qWarning() << "ffmpeg:" << error;
    return clip::accessUnits(stream);
}

void TestMediaClient::decodesRealClip_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("quadrants");
    QTest::newRow("testsrc") << "testsrc=size=320x240:rate=30" << false;
    QTest::newRow("quadrants") << clip::quadrants(320, 240) << true;
}

void TestMediaClient::decodesRealClip()
{
    QFETCH(QString, source);
    QFETCH(bool, quadrants);
    const QList<QByteArray> units = clipUnits(QString(QTest::currentDataTag()) + ".h264", source, 30, 10);
    QCOMPARE(units.size(), 30);

    Sink sink(m_main);
    TestClient client(&sink);
    BufferWatch watch(client);
    QVERIFY(client.Openn(nullptr, "127.0.0.1:6000", 2, 0));
    QVERIFY(client.isRunning());
    for (const QByteArray& u : units) {
        client.OnVideoReceived(u.constData(), u.size());
        QVERIFY(sink.delivered.tryAcquire(1, 10000));
    }
    const QVector<Picture> pictures = sink.takePictures();
    QCOMPARE(pictures.size(), 30);
    for (const Picture& p : pictures) {
        QCOMPARE(p.width, 320L);
        QCOMPARE(p.height, 240L);
        QCOMPARE(p.size, 320L * 240L * 4L);
        QCOMPARE(p.format, 4);
        QCOMPARE(p.described, QSize(320, 240));
        QCOMPARE(p.validSize, 320u * 240u * 4u);
        QVERIFY(!p.onOwnerThread);
        if (quadrants) {
            QVERIFY2(near(p.corners[0], 255, 0, 0), qPrintable(QString::number(p.corners[0], 16)));
            QVERIFY2(near(p.corners[1], 0, 255, 0), qPrintable(QString::number(p.corners[1], 16)));
            QVERIFY2(near(p.corners[2], 0, 0, 255), qPrintable(QString::number(p.corners[2], 16)));
            QVERIFY2(near(p.corners[3], 255, 255, 255), qPrintable(QString::number(p.corners[3], 16)));
        }
    }
    QCOMPARE(client.GetFps(), 20);
    QCOMPARE(client.helper()->Pending(), 0);
    client.Close();
    QVERIFY(!client.isRunning());
    QVERIFY(client.videoDecoder() == nullptr);
    checkPools(client, watch);
}

void TestMediaClient::recorderSeesEveryFrame()
{
    FakeDecoderState fake;
    fake.gated = true;
    Sink sink(m_main);
    TestClient client(&sink, &fake);
    GateOpener opener{ fake };
    sink.client = &client;

    // Not open: the frame still reaches the sink, nothing is queued.
    const QByteArray early = fakeFrame(100, false);
    client.OnVideoReceived(early.constData(), early.size());
    QCOMPARE(client.MediaBuffer().VideoQueueCount(), 0);

    QVERIFY(client.Openn(nullptr, QString(), 2, 0));
    QList<QByteArray> frames;
    for (int i = 0; i < 4; ++i)
        frames << fakeFrame(i, i == 0, 40 + i);
    client.OnVideoReceived(frames[0].constData(), frames[0].size());
    QVERIFY(fake.entered.tryAcquire(1, 5000)); // frame 0 is being decoded
    for (int i = 1; i < 4; ++i)
        client.OnVideoReceived(frames[i].constData(), frames[i].size());
    // A frame reaches the sink before it is queued.
    QCOMPARE(sink.queuedAtReceive, (QList<int>{ 0, 0, 0, 1, 2 }));
    fake.openGate();
    client.Close();

    const QByteArray late = fakeFrame(101, true);
    client.OnVideoReceived(late.constData(), late.size());
    QCOMPARE(sink.received, (QList<QByteArray>{ early } + frames + QList<QByteArray>{ late }));
    QVERIFY(sink.receivedOnOwnerThread);
    QCOMPARE(client.MediaBuffer().VideoQueueCount(), 0);
}

void TestMediaClient::keyFrameClearsQueue_data()
{
    QTest::addColumn<int>("waiting");
    QTest::newRow("two waiting") << 2;
    QTest::newRow("nineteen waiting") << 19;
}

void TestMediaClient::keyFrameClearsQueue()
{
    QFETCH(int, waiting);
    FakeDecoderState fake;
    fake.gated = true;
    Sink sink(m_main);
    TestClient client(&sink, &fake);
    GateOpener opener{ fake };
    BufferWatch watch(client);
    QVERIFY(client.Openn(nullptr, QString(), 2, 0));

    QVERIFY(stallBehindFrame0(client, fake, waiting));
    QCOMPARE(client.MediaBuffer().VideoQueueCount(), waiting);
    const int keyId = 1000;
    const QByteArray key = fakeFrame(keyId, true);
    client.OnVideoReceived(key.constData(), key.size());
    // The key frame is alone in the queue; the next frame goes behind it.
    QCOMPARE(client.MediaBuffer().VideoQueueCount(), 1);
    const QByteArray after = fakeFrame(1001, false);
    client.OnVideoReceived(after.constData(), after.size());
    QCOMPARE(client.MediaBuffer().VideoQueueCount(), 2);
    // The dropped frames no longer count as pending (nor are steps owed for them).
    QCOMPARE(client.helper()->Pending(), 2);

    fake.openGate();
    // Every step owed is taken.
    QVERIFY(testsupport::waitFor([&] { return client.helper()->Pending() == 0 && fake.ids().size() == 3; }));
    QTest::qWait(50);
    QCOMPARE(fake.ids(), (QVector<int>{ 0, keyId, 1001 }));
    QCOMPARE(client.helper()->Pending(), 0);
    QCOMPARE(client.MediaBuffer().VideoQueueCount(), 0);
    client.Close();
    checkPools(client, watch);
}

void TestMediaClient::resumesAfterOverflow_data()
{
    QTest::addColumn<QVector<quint8>>("unit");
    QTest::addColumn<bool>("resumes");
    // NAL header bytes: 09 delimiter, 06 SEI, 67 SPS, 68 PPS, 65 IDR slice, 41 other slice.
    QTest::newRow("SPS first") << QVector<quint8> {0x67, 0x68, 0x65} << true;
    QTest::newRow("delimiter, SPS") << QVector<quint8> {0x09, 0x67, 0x68, 0x65} << true;
    QTest::newRow("SEI, SPS") << QVector<quint8> {0x06, 0x67, 0x68, 0x65} << true;
    QTest::newRow("delimiter, SEI, IDR") << QVector<quint8> {0x09, 0x06, 0x65} << true;
    QTest::newRow("delimiter, other slice") << QVector<quint8> {0x09, 0x41} << false;
    QTest::newRow("SEI, other slices") << QVector<quint8> {0x06, 0x41, 0x41} << false;
}

void TestMediaClient::resumesAfterOverflow()
{
    QFETCH(QVector<quint8>, unit);
    QFETCH(bool, resumes);
    FakeDecoderState fake;
    fake.gated = true;
    Sink sink(m_main);
    TestClient client(&sink, &fake);
    GateOpener opener {fake};
    BufferWatch watch(client);
    QVERIFY(client.Openn(nullptr, QString(), 2, 0));

    // The decoder stalls: the queue fills, overflows and is dropped.
    QVERIFY(stallBehindFrame0(client, fake, CMediaClient::MaxQueuedFrames + 2));
    QCOMPARE(client.MediaBuffer().VideoQueueCount(), 0);
    const QByteArray key = fakeUnit(500, unit);
    client.OnVideoReceived(key.constData(), key.size());
    const QByteArray after = fakeFrame(501, false);
    client.OnVideoReceived(after.constData(), after.size());
    QCOMPARE(client.MediaBuffer().VideoQueueCount(), resumes ? 2 : 0);

    fake.openGate();
    const QVector<int> expected = resumes ? QVector<int> {0, 500, 501} : QVector<int> {0};
    QVERIFY(
        testsupport::waitFor([&] { return client.helper()->Pending() == 0 && fake.ids().size() == expected.size(); }));
    QTest::qWait(50);
    QCOMPARE(fake.ids(), expected);
    client.Close();
    checkPools(client, watch);
}

void TestMediaClient::picturesTooLargeRefusedOnce_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("profile");
    QTest::addColumn<bool>("refused");
    QTest::newRow("2560x1440") << QSize(2560, 1440) << "high" << true;
    QTest::newRow("2048x2048, baseline") << QSize(2048, 2048) << "baseline" << true;
    QTest::newRow("2560x1090, cropped") << QSize(2560, 1090) << "main" << true;
    QTest::newRow("1600x1600 fits") << QSize(1600, 1600) << "high" << false;
}

void TestMediaClient::picturesTooLargeRefusedOnce()
{
    QFETCH(QSize, size);
    QFETCH(QString, profile);
    QFETCH(bool, refused);
    const QString source = QString("testsrc=size=%1x%2:rate=30").arg(size.width()).arg(size.height());
    QString error;
    const QByteArray stream = clip::makeH264(
        m_dir.filePath(QString(QTest::currentDataTag()) + ".h264"), source, 4, 2, &error, {"-profile:v", profile});
    QVERIFY2(!stream.isEmpty(), qPrintable(error));
    const QList<QByteArray> units = clip::accessUnits(stream);
    QCOMPARE(units.size(), 4);

    struct RefusalSink : Sink {
        using Sink::Sink;
        void OnPictureRefused(long width, long height, long bufferBytes) override
        {
            std::lock_guard<std::mutex> l(lock);
            refusals.push_back({width, height, bufferBytes});
        }
        std::vector<std::array<long, 3>> refusals;
    };
    RefusalSink sink(m_main);
    TestClient client(&sink);
    BufferWatch watch(client);
    testsupport::LogCapture log;
    // Twice the same stream: told once per stream.
    for (int round = 0; round < 2; ++round) {
        QVERIFY(client.Openn(nullptr, QString(), 2, 0));
        for (const QByteArray& u : units) {
            client.OnVideoReceived(u.constData(), u.size());
            QVERIFY(testsupport::waitFor([&] { return client.helper()->Pending() == 0; }, 10000));
        }
        QTest::qWait(20);
        client.Close();
    }
    std::lock_guard<std::mutex> l(sink.lock);
    if (refused) {
        QCOMPARE(int(sink.refusals.size()), 2);
        for (const auto& r : sink.refusals)
            QCOMPARE(r, (std::array<long, 3> {long(size.width()), long(size.height()), 10485760L}));
        QCOMPARE(sink.pictures.size(), size_t(0));
        int lines = 0;
        for (const QString& line : log.lines())
            lines += line.contains("CMediaClient::OnVideo4Decode, picture does not fit the frame buffer, not shown. "
                                   "width="
                + QString::number(size.width()) + ",height=" + QString::number(size.height())
                + ",needs=" + QString::number(4LL * size.width() * size.height()) + ",buffer=10485760");
        QCOMPARE(lines, 2);
    } else {
        QVERIFY(sink.refusals.empty());
        QCOMPARE(sink.pictures.size(), size_t(8));
    }
    checkPools(client, watch);
}

void TestMediaClient::dropsWhileThreePending_data()
{
    QTest::addColumn<int>("behind");
    QTest::addColumn<QVector<int>>("shown");
    // Frame 0 is decoded while `behind` frames wait; a picture is dropped when
    // 3 or more frames are pending at its delivery.
    QTest::newRow("1 behind") << 1 << QVector<int>{ 0, 1 };
    QTest::newRow("2 behind") << 2 << QVector<int>{ 0, 1, 2 };
    QTest::newRow("3 behind") << 3 << QVector<int>{ 1, 2, 3 };
    QTest::newRow("4 behind") << 4 << QVector<int>{ 2, 3, 4 };
    QTest::newRow("6 behind") << 6 << QVector<int>{ 4, 5, 6 };
}

void TestMediaClient::dropsWhileThreePending()
{
    QFETCH(int, behind);
    QFETCH(QVector<int>, shown);
    FakeDecoderState fake;
    fake.gated = true;
    Sink sink(m_main);
    TestClient client(&sink, &fake);
    GateOpener opener{ fake };
    BufferWatch watch(client);
    QVERIFY(client.Openn(nullptr, QString(), 2, 0));

    for (int i = 0; i <= behind; ++i) {
        const QByteArray f = fakeFrame(i, false);
        client.OnVideoReceived(f.constData(), f.size());
        if (i == 0)
            QVERIFY(fake.entered.tryAcquire(1, 5000));
    }
    QCOMPARE(client.helper()->Pending(), behind);
    QCOMPARE(client.helper()->IsMoreVideo(), behind >= 3);
    fake.openGate();
    QVERIFY(testsupport::waitFor([&] { return fake.ids().size() == behind + 1; }));
    client.Close();

    QVector<int> got;
    for (const Picture& p : sink.takePictures())
        got.append(int(p.first));
    QCOMPARE(got, shown);
    // Dropped pictures went back to the pool as well.
    checkPools(client, watch);
}

void TestMediaClient::deliveryOnOpeningThread()
{
    FakeDecoderState fake;
    fake.gated = true;
    Sink sink(m_main);
    TestClient client(&sink, &fake);
    GateOpener opener{ fake };
    QVERIFY(client.Openn(nullptr, QString(), 2, 0));
    for (int i = 0; i < 4; ++i) {
        const QByteArray f = fakeFrame(i, false);
        client.OnVideoReceived(f.constData(), f.size());
        if (i == 0)
            QVERIFY(fake.entered.tryAcquire(1, 5000));
    }
    QVERIFY(client.helper()->IsMoreVideo());
    FrameBufferManager* pool = FrameBufferManager::getInstance();

    // On the opening thread a picture passes even now.
    FrameBuffer* fb = pool->getFreeBuffer();
    reinterpret_cast<quint32*>(fb->GetBuffer())[0] = 77;
    client.OnVideoDecodeed(fb, 512, 16, 8);
    QCOMPARE(sink.takePictures().size(), 1);
    QVERIFY(sink.takePictures()[0].onOwnerThread);

    // From another thread it is dropped while 3 frames are pending.
    FrameBuffer* other = pool->getFreeBuffer();
    // (Standard threads in these tests: ThreadSanitizer follows their join.)
    std::thread t([&] { client.OnVideoDecodeed(other, 512, 16, 8); });
    t.join();
    QCOMPARE(sink.takePictures().size(), 1);
    QCOMPARE(pool->FreeCount(), pool->BufferCount() - 1); // one held by the gated decode

    fake.openGate();
    client.Close();
    QCOMPARE(pool->FreeCount(), pool->BufferCount());

    // Without a client sink a picture just goes back.
    TestClient lonely(nullptr);
    lonely.OnVideoDecodeed(pool->getFreeBuffer(), 0, 0, 0);
    QCOMPARE(pool->FreeCount(), pool->BufferCount());
}

void TestMediaClient::frameRate_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("spanMs");
    QTest::addColumn<int>("fps");
    // fps after 201 more frames over the next 3 s
    QTest::addColumn<int>("fpsAfter");
    QTest::newRow("200 frames: not measured yet") << 200 << 8000 << 20 << 25;
    QTest::newRow("201 frames over 8 s") << 201 << 8000 << 25 << 67;
    QTest::newRow("201 frames over 8.9 s") << 201 << 8900 << 25 << 67;
    QTest::newRow("201 frames within a second") << 201 << 999 << 20 << 67;
    QTest::newRow("201 frames over 10 s") << 201 << 10000 << 20 << 67;
}

void TestMediaClient::frameRate()
{
    QFETCH(int, frames);
    QFETCH(int, spanMs);
    QFETCH(int, fps);
    QFETCH(int, fpsAfter);
    testsupport::LogCapture log;
    CVideoHelper h(1000);
    QCOMPARE(h.GetFps(), 20);
    for (int i = 1; i <= frames; ++i)
        h.AddaFrameAt(1000 + qint64(spanMs) * i / frames);
    QCOMPARE(h.GetFps(), fps);
    QCOMPARE(h.Pending(), frames);
    QCOMPARE(log.contains("AddaFrame, fps changed. fps="), fps != 20);
    // A measurement that ended restarts at its last frame; one that has not
    // ended goes on counting.
    const qint64 last = 1000 + spanMs;
    for (int i = 1; i <= 201; ++i)
        h.AddaFrameAt(last + 3000LL * i / 201);
    QCOMPARE(h.GetFps(), fpsAfter);
    for (int i = 0; i < frames + 201; ++i)
        h.DelaFrame();
    QCOMPARE(h.Pending(), 0);
    QVERIFY(!h.IsMoreVideo());

    Sink sink(m_main);
    TestClient client(&sink);
    QCOMPARE(client.GetFps(), 20);
}

void TestMediaClient::openFlags_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("video");
    QTest::addColumn<bool>("audio");
    QTest::newRow("0: thread only") << 0 << false << false;
    QTest::newRow("1: audio") << 1 << false << true;
    QTest::newRow("2: video") << 2 << true << false;
    QTest::newRow("3: both") << 3 << true << true;
    QTest::newRow("6: video, other bit ignored") << 6 << true << false;
}

void TestMediaClient::openFlags()
{
    QFETCH(int, flags);
    QFETCH(bool, video);
    QFETCH(bool, audio);
    testsupport::LogCapture log;
    Sink sink(m_main);
    TestClient client(&sink);
    struct : IMediaSourceSink {
        bool OnCommdReceived(int, QDataStream&) override { return false; }
    } commands;
    IMediaSourceSink* sourceSink = &commands;
    QVERIFY(client.Openn(sourceSink, "198.18.0.7:3000", flags, 5544));
    QVERIFY(client.isRunning());
    QCOMPARE(client.sourceSink(), sourceSink);
    QCOMPARE(client.videoDecoder() != nullptr, video);
    QCOMPARE(client.helper() != nullptr, video);
    QCOMPARE(client.audioDecoder() != nullptr, audio);
    QVERIFY(testsupport::waitFor([&] { return log.contains("CMediaClient::run, tid="); }));
    client.Close();
    QVERIFY(!client.isRunning());
    QVERIFY(client.videoDecoder() == nullptr);
    QVERIFY(client.audioDecoder() == nullptr);
    QVERIFY(client.helper() == nullptr);
    client.Close(); // again: nothing left to do

    const QString openLine = QString("CMediaClient::Openn, aaddress=198.18.0.7:3000,mediaflag=%1,main tid=").arg(flags);
    bool found = false, in = false, out = false;
    for (const QString& l : log.lines()) {
        found = found || l.startsWith(openLine);
        in = in || (l.startsWith("CMediaClient::run, tid=") && l.endsWith(" in"));
        out = out || (l.startsWith("CMediaClient::run, tid=") && l.endsWith(" out"));
    }
    QVERIFY2(found, qPrintable(log.lines().join('\n')));
    QVERIFY(in && out);
}

void TestMediaClient::videoOpenFailure()
{
    testsupport::LogCapture log;
    FakeDecoderState fake;
    fake.failOpen = true;
    Sink sink(m_main);
    TestClient client(&sink, &fake);
    QVERIFY(!client.Openn(nullptr, QString(), 3, 0));
    QVERIFY(log.contains("CMediaClient::Openn, IVideoDecoder Open failed."));
    QVERIFY(!client.isRunning());
    QVERIFY(client.videoDecoder() == nullptr);
    QVERIFY(client.audioDecoder() == nullptr);
    QCOMPARE(fake.alive.load(), 0);

    // A running pipeline whose reopening fails is closed entirely.
    fake.failOpen = false;
    QVERIFY(client.Openn(nullptr, QString(), 2, 0));
    QVERIFY(client.isRunning());
    fake.failOpen = true;
    QVERIFY(!client.Openn(nullptr, QString(), 2, 0));
    QVERIFY(!client.isRunning());
    QCOMPARE(fake.alive.load(), 0);
}

void TestMediaClient::reopenKeepsThread()
{
    FakeDecoderState fake;
    Sink sink(m_main);
    TestClient client(&sink, &fake);
    BufferWatch watch(client);
    QVERIFY(client.Openn(nullptr, QString(), 2, 0));
    // Reopening while frames flow replaces the decoder; the thread stays.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 5; ++i) {
            const QByteArray f = fakeFrame(round * 10 + i, i == 0);
            client.OnVideoReceived(f.constData(), f.size());
        }
        QVERIFY(client.Openn(nullptr, QString(), 2, 0));
        QVERIFY(client.isRunning());
        QCOMPARE(fake.alive.load(), 1);
    }
    QVERIFY(testsupport::waitFor([&] { return client.helper()->Pending() == 0; }));
    QVERIFY(!fake.releasedWhileDecoding);
    client.Close();
    QCOMPARE(fake.alive.load(), 0);
    QVERIFY(!fake.releasedWhileDecoding);
    checkPools(client, watch);
}

void TestMediaClient::noDecodeWanted()
{
    const QList<QByteArray> units = clipUnits("nodecode.h264", "testsrc=size=160x120:rate=30", 20, 10);
    QCOMPARE(units.size(), 20);
    Sink sink(m_main);
    sink.needDecode = false;
    TestClient client(&sink);
    BufferWatch watch(client);
    QVERIFY(client.Openn(nullptr, QString(), 3, 0));
    for (const QByteArray& u : units)
        client.OnVideoReceived(u.constData(), u.size());
    const QByteArray junkAudio(300, '\x11');
    client.OnAudioReceived(junkAudio.constData(), junkAudio.size());
    QVERIFY(testsupport::waitFor(
        [&] { return client.helper()->Pending() == 0 && client.MediaBuffer().VideoQueueCount() == 0; }));
    client.Close();
    QCOMPARE(sink.takePictures().size(), 0);
    QVERIFY(sink.audio.isEmpty());
    QCOMPARE(sink.received.size(), 20);
    checkPools(client, watch);
}

void TestMediaClient::slowDecodeWarning()
{
    testsupport::LogCapture log;
    FakeDecoderState fake;
    fake.sleepMs = 260;
    Sink sink(m_main);
    TestClient client(&sink, &fake);
    QVERIFY(client.Openn(nullptr, QString(), 2, 0));
    const QByteArray f = fakeFrame(5, true);
    client.OnVideoReceived(f.constData(), f.size());
    QVERIFY(sink.delivered.tryAcquire(1, 10000));
    QVERIFY(testsupport::waitFor(
        [&] { return log.contains("CMediaClient::OnVideo4Decode, show image span long time. timspan="); }));
    client.Close();
}

void TestMediaClient::closeWhileDecoding()
{
    FakeDecoderState fake;
    fake.gated = true;
    Sink sink(m_main);
    TestClient client(&sink, &fake);
    GateOpener gateOpener{ fake };
    BufferWatch watch(client);
    QVERIFY(client.Openn(nullptr, QString(), 2, 0));
    for (int i = 0; i < 6; ++i) {
        const QByteArray f = fakeFrame(i, false);
        client.OnVideoReceived(f.constData(), f.size());
        if (i == 0)
            QVERIFY(fake.entered.tryAcquire(1, 5000));
    }
    // The decode step stays busy past Close's first 300 ms.
    std::thread opener([&] {
        QThread::msleep(450);
        fake.openGate();
    });
    client.Close();
    // Close came back only after the step had finished with the decoder.
    const int inDecode = fake.inDecode.load();
    opener.join();
    QCOMPARE(inDecode, 0);
    QVERIFY(!fake.releasedWhileDecoding);
    QCOMPARE(fake.alive.load(), 0);
    QVERIFY(!client.isRunning());
    // Frames still waiting were given back, not decoded.
    QCOMPARE(fake.ids(), QVector<int>{ 0 });
    checkPools(client, watch);
}

void TestMediaClient::closeUnderLoad()
{
    const QList<QByteArray> units = clipUnits("load.h264", "testsrc=size=320x240:rate=30", 30, 10);
    QCOMPARE(units.size(), 30);
    Sink sink(m_main);
    TestClient client(&sink);
    BufferWatch watch(client);
    for (int round = 0; round < 12; ++round) {
        QVERIFY(client.Openn(nullptr, QString(), 2, 0));
        // Frames arrive faster than they decode; Close comes at a different
        // point of the stream each round.
        for (int i = 0; i < 5 + round * 2; ++i)
            client.OnVideoReceived(units[i].constData(), units[i].size());
        if (round % 3 == 0)
            QThread::msleep(5);
        client.Close();
        QVERIFY(!client.isRunning());
        QVERIFY(client.videoDecoder() == nullptr);
    }
    checkPools(client, watch);
    // Pictures that got through are whole.
    for (const Picture& p : sink.takePictures()) {
        QCOMPARE(p.width, 320L);
        QCOMPARE(p.height, 240L);
    }
}

void TestMediaClient::audioIsDecoded()
{
    const QString aac = m_dir.filePath("tone.aac");
    QString error;
    QVERIFY2(clip::ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=0.5", "-ac", "2",
                            "-c:a", "aac", "-f", "adts", aac },
                          &error),
             qPrintable(error));
    QFile f(aac);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray adts = f.readAll();

    Sink sink(m_main);
    TestClient client(&sink);
    // Without an audio decoder the packets are dropped.
    QVERIFY(client.Openn(nullptr, QString(), 2, 0));
    client.OnAudioReceived(adts.constData(), adts.size());
    QVERIFY(sink.audio.isEmpty());

    QVERIFY(client.Openn(nullptr, QString(), 1, 0));
    for (int pos = 0; pos < adts.size(); pos += 512)
        client.OnAudioReceived(adts.constData() + pos, qMin(512, adts.size() - pos));
    // Stereo 16-bit PCM, on the thread that passed the packets in.
    QVERIFY2(sink.audio.size() > 20000 * 4, qPrintable(QString::number(sink.audio.size())));
    QVERIFY(sink.audioOnOwnerThread);
    client.Close();
}

BREVANT_TEST_MAIN(TestMediaClient)
#include "tst_mediaclient.moc"
