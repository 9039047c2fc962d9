// Faults against the camera client: the camera stops, dies half way through a
// frame, resets its connections, restarts, sends rubbish between good frames,
// floods both channels, and ignores the logout. After each the client has lost
// nothing (every pooled buffer is back) and connects again.
//
// Each camera has a loopback address of its own (127.0.8.x), so that the
// scenarios can run side by side with the fixed media ports.
#include "faultsupport.h"

#include <QTemporaryDir>

using namespace faults;

class TestFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void silence();
    void killedMidFrame_data();
    void killedMidFrame();
    void connectionReset_data();
    void connectionReset();
    void cameraRestart();
    void reopenWhileClosing();
    void garbageVideo();
    void garbageCommand();
    void oversizedCommand();
    void floodCommand();
    void floodVideo_data();
    void floodVideo();
    void logoutNoAnswer_data();
    void logoutNoAnswer();

private:
    bool startCam(Peer& cam, const QString& ip);
    bool startFaultCam(Peer& cam, const QString& ip, const QStringList& extra = {});
    // Closes, checks the books, and opens again against a good camera at ip.
    void connectsAgain(FaultClient& client, const QString& scenario, Peer& cam, const QString& ip);

    QTemporaryDir m_dir;
    QString m_clip;
    QuietLog* m_log = nullptr;
};

static const int kGop = 10;

void TestFaults::initTestCase()
{
    QVERIFY(QFile::exists(program("brevant-cam")));
    QVERIFY(QFile::exists(program("faultcam")));
    m_clip = m_dir.filePath("clip.h264");
    QVERIFY(makeClip(m_clip, "testsrc=size=320x240:rate=30", 60, kGop));
    static QuietLog log;
    m_log = &log;
    FrameBufferManager::getInstance();
}

bool TestFaults::startCam(Peer& cam, const QString& ip)
{
    return cam.start(ip, {"--gop", QString::number(kGop)});
}

bool TestFaults::startFaultCam(Peer& cam, const QString& ip, const QStringList& extra)
{
    if (!cam.run("faultcam", QStringList {"--bind", ip, "--clip", m_clip, "--seconds", "120"} + extra))
        return false;
    if (!cam.waitLine("ready ").isEmpty())
        return true;
    std::fprintf(stdout, "faultcam on %s did not start:\n%s\n", qPrintable(ip), qPrintable(cam.lines().join('\n')));
    return false;
}

void TestFaults::connectsAgain(FaultClient& client, const QString& scenario, Peer& cam, const QString& ip)
{
    client.CameraClose();
    QVERIFY(poolsBack(client, scenario));
    cam.stop();
    Peer good;
    QVERIFY(startFaultCam(good, ip));
    const qint64 t0 = nowMs();
    QVERIFY(openAndDecode(client, ip + ":2000"));
    figure(scenario, QStringLiteral("connects again: 5 pictures %1 ms after opening").arg(nowMs() - t0));
    client.CameraClose();
    QVERIFY(poolsBack(client, scenario));
}

// Stopped with SIGSTOP: the keep-alive finds the silence at its first tick
// after 11 s. The camera is stopped well before the first tick (5 s after
// connecting), or right after an answered keep-alive, so that its last command
// and its last video frame lie together.
void TestFaults::silence()
{
    const QString ip = "127.0.8.1";
    Peer cam;
    QVERIFY(startCam(cam, ip));
    FaultClient client;
    QVERIFY(openAndDecode(client, ip + ":2000"));
    if (nowMs() - client.openedMs > 3000)
        QVERIFY(!cam.waitMore("keep-alive stamp=", 8000).isEmpty());
    cam.signal(SIGSTOP);
    const qint64 stopped = nowMs();
    // What was already on its way is still read.
    testsupport::waitFor([] { return false; }, 300);
    CMediaTransport* transport = client.transport();
    QVERIFY(transport);
    const qint64 lastPdu = nowMs() - (QDateTime::currentMSecsSinceEpoch() - transport->GetLastReceive());
    const qint64 lastVideo = client.lastVideoMs;

    QVERIFY(testsupport::waitFor([&] { return client.lost(); }, 20000));
    const qint64 afterPdu = client.closedMs - lastPdu;
    const qint64 afterVideo = client.closedMs - lastVideo;
    figure("silence", QStringLiteral("loss reported %1 ms after the last command PDU, %2 ms after the last video "
                                     "frame, %3 ms after SIGSTOP; reason %4")
                          .arg(afterPdu)
                          .arg(afterVideo)
                          .arg(client.closedMs - stopped)
                          .arg(client.closeReasons.first()));
    QCOMPARE(client.closeReasons, QList<int>{-1});
    QVERIFY(!client.IsConnectSource());
    // Between 11 and 16 s; a timer may fire a little late on a busy machine.
    QVERIFY2(afterPdu > 11000 && afterPdu <= 16500, qPrintable(QString::number(afterPdu)));
    QVERIFY2(afterVideo > 11000 && afterVideo <= 16500, qPrintable(QString::number(afterVideo)));
    QVERIFY(poolsBack(client, "silence"));

    cam.signal(SIGCONT);
    QVERIFY(openAndDecode(client, ip + ":2000"));
    client.CameraClose();
    QVERIFY(poolsBack(client, "silence"));
}

void TestFaults::killedMidFrame_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("ip");
    QTest::newRow("command") << "command" << "127.0.8.2";
    QTest::newRow("video") << "video" << "127.0.8.3";
}

// Half a frame is out, then SIGKILL: the loss is reported at once and nothing
// of the half frame stays behind.
void TestFaults::killedMidFrame()
{
    QFETCH(QString, channel);
    QFETCH(QString, ip);
    const QString scenario = "killed mid-frame on the " + channel + " channel";
    Peer cam;
    QVERIFY(startFaultCam(cam, ip, {"--" + channel, "midframe", "--after-ms", "1500"}));
    FaultClient client;
    QVERIFY(openAndDecode(client, ip + ":2000"));
    const QString line = cam.waitLine("midframe " + channel);
    QVERIFY(!line.isEmpty());
    testsupport::waitFor([] { return false; }, 200);
    if (channel == "video") {
        CMediaTransport* transport = client.transport();
        QVERIFY(transport && transport->GetVideoSocket());
    }
    const int decodedBefore = client.decoded.load();
    const qint64 killed = nowMs();
    cam.kill();
    QVERIFY(testsupport::waitFor([&] { return client.lost(); }, 5000));
    figure(scenario, QStringLiteral("%1; loss reported %2 ms after SIGKILL, reason %3, closed down in %4 ms; %5 "
                                    "pictures before")
                         .arg(line)
                         .arg(client.closedMs - killed)
                         .arg(client.closeReasons.first())
                         .arg(client.closeTookMs)
                         .arg(decodedBefore));
    QCOMPARE(client.closeReasons, QList<int>{-1});
    QVERIFY(!client.IsConnectSource());
    QVERIFY(poolsBack(client, scenario));
    connectsAgain(client, scenario, cam, ip);
}

void TestFaults::connectionReset_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("ip");
    QTest::newRow("command") << "command" << "127.0.8.4";
    QTest::newRow("video") << "video" << "127.0.8.5";
}

// A TCP reset. On the command channel it ends the session; on the video
// channel it is only logged: the session and its commands go on.
void TestFaults::connectionReset()
{
    QFETCH(QString, channel);
    QFETCH(QString, ip);
    const QString scenario = "reset of the " + channel + " channel";
    Peer cam;
    QVERIFY(startFaultCam(cam, ip, {"--" + channel, "reset", "--after-ms", "1500"}));
    FaultClient client;
    QVERIFY(openAndDecode(client, ip + ":2000"));
    const QString line = cam.waitLine("reset " + channel);
    QVERIFY(!line.isEmpty());
    const qint64 reset = field(line, "at");
    if (channel == "command") {
        QVERIFY(testsupport::waitFor([&] { return client.lost(); }, 5000));
        figure(scenario, QStringLiteral("loss reported %1 ms after the reset, reason %2, closed down in %3 ms")
                             .arg(client.closedMs - reset)
                             .arg(client.closeReasons.first())
                             .arg(client.closeTookMs));
        QCOMPARE(client.closeReasons, QList<int>{-1});
        QVERIFY(!client.IsConnectSource());
    } else {
        QVERIFY(testsupport::waitFor([&] { return m_log->contains("CMediaTransport::OnVideoError"); }, 5000));
        const int decoded = client.decoded.load();
        testsupport::waitFor([] { return false; }, 1500);
        QVERIFY(!client.lost());
        QVERIFY(client.IsConnectSource());
        QVERIFY(client.SendCommand(2001, 0));
        figure(scenario, QStringLiteral("session kept: still open 1.5 s later, commands sent, %1 pictures after the "
                                        "reset")
                             .arg(client.decoded.load() - decoded));
    }
    QVERIFY(poolsBack(client, scenario));
    connectsAgain(client, scenario, cam, ip);
}

// The camera dies and comes back: while it is away opening fails; once it is
// back, opening works again.
void TestFaults::cameraRestart()
{
    const QString ip = "127.0.8.6";
    const QString scenario = "camera restart";
    Peer cam;
    QVERIFY(startCam(cam, ip));
    FaultClient client;
    QVERIFY(openAndDecode(client, ip + ":2000"));
    const qint64 killed = nowMs();
    cam.kill();
    QVERIFY(testsupport::waitFor([&] { return client.lost(); }, 5000));
    const qint64 lossMs = client.closedMs - killed;
    QCOMPARE(client.closeReasons, QList<int>{-1});
    QVERIFY(poolsBack(client, scenario));

    // Away: refused, reported, closed.
    client.resetCounts();
    client.CameraOpenn(ip + ":2000");
    QVERIFY(testsupport::waitFor([&] { return client.GetStatus() == CameraClient::StatusClosed; }, 5000));
    QVERIFY(poolsBack(client, scenario));

    QVERIFY(startCam(cam, ip));
    const qint64 t0 = nowMs();
    QVERIFY(openAndDecode(client, ip + ":2000"));
    figure(scenario, QStringLiteral("loss reported %1 ms after SIGKILL; refused while away; 5 pictures %2 ms after "
                                    "opening the restarted camera")
                         .arg(lossMs)
                         .arg(nowMs() - t0));
    client.CameraClose();
    QVERIFY(poolsBack(client, scenario));
}

// The camera is lost and, while the client is still closing the old session
// (the logout wait), the user opens another camera: the new session works.
void TestFaults::reopenWhileClosing()
{
    const QString ip = "127.0.8.15", other = "127.0.8.16";
    const QString scenario = "reopen while closing";
    Peer cam, second;
    QVERIFY(startFaultCam(cam, ip));
    QVERIFY(startFaultCam(second, other));
    FaultClient client;
    QVERIFY(openAndDecode(client, ip + ":2000"));
    bool reopened = false;
    QTimer::singleShot(0, &client, [&] {
        cam.kill();
        // Fires while the loss is being handled.
        QTimer::singleShot(100, &client, [&] {
            reopened = true;
            client.CameraOpenn(other + ":2000");
        });
    });
    QVERIFY(testsupport::waitFor([&] { return reopened && client.lost(); }, 5000));
    const int decoded = client.decoded.load();
    const bool works = testsupport::waitFor(
        [&] { return client.IsConnectSource() && client.decoded.load() >= decoded + 10; }, 5000);
    figure(scenario, QStringLiteral("closing down took %1 ms; opened during it: status %2, %3 pictures in the new "
                                    "session")
                         .arg(client.closeTookMs)
                         .arg(client.GetStatus())
                         .arg(client.decoded.load() - decoded));
    QVERIFY(works);
    // The old session's end left the new one's address and state alone.
    QCOMPARE(client.GetAddress(), other + ":2000");
    QCOMPARE(ClientDeviceStateManager::GetInstance()->CurrentStateType(), ST_Video);
    QVERIFY(!client.lost() || client.closeReasons.size() == 1);
    client.CameraClose();
    QVERIFY(poolsBack(client, scenario));
}

// Rubbish before key frames: every kind is dropped with whatever it was
// buffered with, and the good frames after it arrive and decode.
void TestFaults::garbageVideo()
{
    const QString ip = "127.0.8.7";
    const QString scenario = "garbage on the video channel";
    Peer cam;
    QVERIFY(startFaultCam(cam, ip, {"--video", "garbage", "--rounds", "2", "--after-ms", "500"}));
    FaultClient client;
    client.keepStamps = true;
    QVERIFY(openAndDecode(client, ip + ":2000"));
    const QString end = cam.waitLine("garbage end", 20000);
    QVERIFY(!end.isEmpty());
    const long long sent = field(end, "sent");
    QVERIFY(testsupport::waitFor([&] { return !client.stamps.empty() && client.stamps.back() >= sent; }, 3000));
    // Every frame up to the end has been read; its picture follows at once.
    testsupport::waitFor([] { return false; }, 100);
    const int receivedAtEnd = client.received;
    const int decodedAtEnd = client.decoded.load();
    QVERIFY(testsupport::waitFor([&] { return client.decoded.load() >= decodedAtEnd + 10; }, 5000));

    QVERIFY(!client.lost());
    QVERIFY(client.IsConnectSource());
    std::vector<bool> got(size_t(sent) + 1, false);
    for (quint32 s : client.stamps)
        if (s <= quint32(sent))
            got[s] = true;
    const QStringList bad = cam.grep("bad ");
    const QStringList good = cam.grep("good from=");
    QCOMPARE(bad.size(), 12);
    QCOMPARE(good.size(), 12);
    for (const QString& g : good) {
        const long long from = field(g, "from");
        // The key frame after the rubbish and the frames of its group.
        for (long long k = from; k < from + kGop && k <= sent; ++k)
            QVERIFY2(got[size_t(k)], qPrintable(QStringLiteral("frame %1 (%2) missing").arg(k).arg(g)));
    }
    int missing = 0;
    for (long long k = 1; k <= sent; ++k)
        missing += got[size_t(k)] ? 0 : 1;
    figure(scenario, QStringLiteral("12 bad frames (garbage, oversized length, wrong magic, wrong trailer, short "
                                    "length, payload past the end) among %1 good ones: %2 good ones missing, %3 "
                                    "read by then, %4 pictures decoded from them")
                         .arg(sent)
                         .arg(missing)
                         .arg(receivedAtEnd)
                         .arg(decodedAtEnd));
    QCOMPARE(missing, 0);
    QVERIFY(decodedAtEnd >= receivedAtEnd * 9 / 10);
    connectsAgain(client, scenario, cam, ip);
}

// Rubbish between good PDUs on the command channel: each bad frame that the
// reader can measure is dropped, every good one after it is dispatched, the
// session stays.
void TestFaults::garbageCommand()
{
    const QString ip = "127.0.8.8";
    const QString scenario = "garbage on the command channel";
    Peer cam;
    QVERIFY(startFaultCam(cam, ip, {"--command", "garbage", "--rounds", "2", "--after-ms", "500"}));
    FaultClient client;
    QVERIFY(openAndDecode(client, ip + ":2000"));
    const int decodedBefore = client.decoded.load();
    const QString end = cam.waitLine("cmdgarbage end", 20000);
    QVERIFY(!end.isEmpty());
    const long long probes = field(end, "probes");
    QVERIFY(testsupport::waitFor([&] { return client.probes.size() >= size_t(probes); }, 3000));
    QVERIFY(!client.lost());
    QVERIFY(client.IsConnectSource());
    std::vector<quint32> expected;
    for (long long i = 1; i <= probes; ++i)
        expected.push_back(quint32(i));
    QCOMPARE(client.probes, expected);
    QCOMPARE(cam.grep("cmdbad ").size(), 6);
    QVERIFY(client.decoded.load() > decodedBefore + 30);
    figure(scenario,
        QStringLiteral("6 bad frames (garbage, wrong trailer, short length) between "
                       "%1 good PDUs: all %1 dispatched in order; session kept; %2 pictures meanwhile")
            .arg(probes)
            .arg(client.decoded.load() - decodedBefore));
    connectsAgain(client, scenario, cam, ip);
}

// A command frame longer than the client takes: what follows it cannot be
// told from the rest of it, so the client closes the session there (logout
// sent, the loss reported) and dispatches nothing after it.
void TestFaults::oversizedCommand()
{
    const QString ip = "127.0.8.17";
    const QString scenario = "oversized command frame";
    Peer cam;
    QVERIFY(startFaultCam(cam, ip, {"--command", "oversize", "--after-ms", "500"}));
    FaultClient client;
    QVERIFY(openAndDecode(client, ip + ":2000"));
    QVERIFY(!cam.waitLine("cmdoversize after=1", 10000).isEmpty());
    QVERIFY(testsupport::waitFor([&] { return client.lost(); }, 5000));
    QVERIFY(!cam.waitLine("logout answered", 5000).isEmpty());
    QCOMPARE(client.closeReasons, QList<int> {-1});
    QCOMPARE(client.GetStatus(), int(CameraClient::StatusClosed));
    testsupport::waitFor([] { return false; }, 300);
    QCOMPARE(client.probes, std::vector<quint32> {1});
    figure(scenario,
        QStringLiteral("session closed at the refused frame, loss reported (reason %1), %2 of 3 probes "
                       "dispatched")
            .arg(client.closeReasons.first())
            .arg(client.probes.size()));
    QVERIFY(poolsBack(client, scenario));
    connectsAgain(client, scenario, cam, ip);
}

// 10,000 PDUs a second for 3 s while the video runs: every PDU is handled,
// the picture keeps coming, memory stays where it was.
void TestFaults::floodCommand()
{
    const QString ip = "127.0.8.9";
    const QString scenario = "command channel flood";
    Peer cam;
    QVERIFY(startFaultCam(cam, ip, {"--command", "flood", "--flood-ms", "3000", "--flood-count", "30000",
                                    "--after-ms", "1500"}));
    FaultClient client;
    QVERIFY(openAndDecode(client, ip + ":2000"));
    QVERIFY(!cam.waitLine("cmdflood start").isEmpty());
    const long rss0 = rssKb();
    long rssMax = rss0;
    const int decoded0 = client.decoded.load();
    const qint64 t0 = nowMs();
    qint64 lastPictureGap = 0;
    qint64 lastPicture = nowMs();
    QString end;
    QVERIFY(testsupport::waitFor(
        [&] {
            rssMax = qMax(rssMax, rssKb());
            const qint64 d = client.lastDecodedMs.load();
            if (d > lastPicture)
                lastPicture = d;
            lastPictureGap = qMax(lastPictureGap, nowMs() - lastPicture);
            end = cam.grep("cmdflood end").value(0);
            return !end.isEmpty();
        },
        15000));
    const qint64 floodMs = field(end, "ms");
    const int decodedFlood = client.decoded.load() - decoded0;
    const long long probes = field(end, "probes");
    QVERIFY(testsupport::waitFor(
        [&] {
            rssMax = qMax(rssMax, rssKb());
            return client.probes.size() >= size_t(probes);
        },
        10000));
    const qint64 drained = nowMs() - t0 - floodMs;
    QVERIFY(!client.lost());
    QVERIFY(client.IsConnectSource());
    bool inOrder = true;
    for (size_t i = 0; i < client.probes.size(); ++i)
        inOrder = inOrder && client.probes[i] == quint32(i + 1);
    QVERIFY(inOrder);
    QCOMPARE(client.probes.size(), size_t(probes));
    figure(scenario, QStringLiteral("%1 PDUs in %2 ms (%3 a second): all %4 probes in order, the last %5 ms after "
                                    "the flood ended; %6 pictures during the flood (longest gap %7 ms); RSS %8 KiB "
                                    "before, at most +%9 KiB")
                         .arg(field(end, "sent"))
                         .arg(floodMs)
                         .arg(field(end, "sent") * 1000 / qMax<qint64>(1, floodMs))
                         .arg(probes)
                         .arg(qMax<qint64>(0, drained))
                         .arg(decodedFlood)
                         .arg(lastPictureGap)
                         .arg(rss0)
                         .arg(rssMax - rss0));
    // The camera sends 30 pictures a second; most must get through.
    QVERIFY(decodedFlood >= int(floodMs * 30 / 1000) / 3);
    if (!kSanitized)
        QVERIFY2(rssMax - rss0 < 64 * 1024, qPrintable(QString::number(rssMax - rss0)));
    connectsAgain(client, scenario, cam, ip);
}

void TestFaults::floodVideo_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("fps");
    QTest::addColumn<int>("decodeMs");
    // As fast as the socket takes them.
    QTest::newRow("with key frames") << "flood" << "127.0.8.10" << 60000 << 0 << 0;
    QTest::newRow("without key frames") << "pflood" << "127.0.8.11" << 1500 << 0 << 0;
    // 60 frames a second for 3 s into a decoder that manages 40: a camera a
    // little too fast for its client, for long enough to see what is shown.
    QTest::newRow("slow decoder") << "flood" << "127.0.8.14" << 180 << 60 << 25;
}

// Frames far faster than they decode: the queue never holds more than what
// came since the last key frame (nor more than its bound without key frames),
// frames are shed, the picture shown is a recent one.
void TestFaults::floodVideo()
{
    QFETCH(QString, mode);
    QFETCH(QString, ip);
    QFETCH(int, count);
    QFETCH(int, fps);
    QFETCH(int, decodeMs);
    const QString scenario = QStringLiteral("video channel flood (%1)").arg(QTest::currentDataTag());
    Peer cam;
    QVERIFY(startFaultCam(cam, ip, {"--video", mode, "--flood-ms", "3000", "--flood-count", QString::number(count),
                                    "--flood-fps", QString::number(fps), "--after-ms", "1500"}));
    FaultClient client;
    client.decodeDelayMs = decodeMs;
    client.keepStamps = true;
    QVERIFY(openAndDecode(client, ip + ":2000"));
    QVERIFY(client.net);
    CMediaBuffer& pool = client.net->MediaBuffer();
    const long rss0 = rssKb();
    long rssMax = rss0;
    int maxQueue = 0, maxBuffers = 0;
    auto sample = [&] {
        rssMax = qMax(rssMax, rssKb());
        maxQueue = qMax(maxQueue, pool.VideoQueueCount());
        maxBuffers = qMax(maxBuffers, pool.BufferCount());
    };
    const QString start = cam.waitLine("flood start");
    QVERIFY(!start.isEmpty());
    m_log->resetSpans();
    const quint32 after = quint32(field(start, "after"));
    const int decoded0 = client.decoded.load();
    QString end;
    QVERIFY(testsupport::waitFor(
        [&] {
            sample();
            end = cam.grep("flood end").value(0);
            return !end.isEmpty();
        },
        15000));
    const quint32 last = quint32(field(end, "last"));
    // Everything sent has been read ...
    QVERIFY(testsupport::waitFor(
        [&] {
            sample();
            return !client.stamps.empty() && client.stamps.back() >= last;
        },
        10000));
    const qint64 arrived = nowMs();
    int receivedFlood = 0;
    for (quint32 st : client.stamps)
        receivedFlood += st > after && st <= last ? 1 : 0;
    const int decodedFlood = client.decoded.load() - decoded0;
    // ... and what is left to decode is gone at once: nothing was queued up.
    QVERIFY(testsupport::waitFor(
        [&] {
            sample();
            return pool.VideoQueueCount() == 0;
        },
        5000));
    const qint64 drained = nowMs() - arrived;
    // The normal pace afterwards decodes again, from the frames that come now.
    const int decodedAfter = client.decoded.load();
    QVERIFY(testsupport::waitFor([&] { return client.decoded.load() > decodedAfter; }, 5000));
    const qint64 firstPicture = client.lastDecodedMs.load() - arrived;
    QVERIFY(testsupport::waitFor([&] { return client.decoded.load() >= decodedAfter + 10; }, 5000));
    QVERIFY(!client.lost());
    figure(scenario,
           QStringLiteral("%1 frames in %2 ms: %3 read, %4 pictures decoded (%5% shed); queue at most %6, media "
                          "buffers at most %7 (%8 KiB each); the queue empty %9 ms after the last frame arrived, "
                          "the next picture %14 ms after it; decoder latency warnings %10, longest %11 ms; RSS %12 "
                          "KiB before, at most +%13 KiB")
               .arg(field(end, "sent"))
               .arg(field(end, "ms"))
               .arg(receivedFlood)
               .arg(decodedFlood)
               .arg(receivedFlood ? 100 - 100 * decodedFlood / receivedFlood : 0)
               .arg(maxQueue)
               .arg(maxBuffers)
               .arg(CMediaBuffer::SmallBufferSize / 1024)
               .arg(drained)
               .arg(m_log->spanWarnings())
               .arg(m_log->maxSpan())
               .arg(rss0)
               .arg(rssMax - rss0)
               .arg(firstPicture));
    QVERIFY(decodedFlood < receivedFlood);
    if (decodeMs > 0) {
        // Behind all the time, yet the start of every group of pictures is shown.
        const int capacity = int(field(end, "ms") / decodeMs);
        QVERIFY2(decodedFlood >= capacity / 5, qPrintable(QStringLiteral("%1 of %2").arg(decodedFlood).arg(capacity)));
    }
    QVERIFY(drained < 1000);
    QVERIFY2(m_log->maxSpan() < 1000, qPrintable(QString::number(m_log->maxSpan())));
    if (mode == "flood") {
        // What came since the last key frame, the frame in the decoder and the one being copied.
        QVERIFY2(maxBuffers <= kGop + 2, qPrintable(QString::number(maxBuffers)));
        QVERIFY2(maxQueue <= kGop, qPrintable(QString::number(maxQueue)));
    } else {
        QVERIFY2(maxBuffers <= CMediaClient::MaxQueuedFrames + 2, qPrintable(QString::number(maxBuffers)));
        QVERIFY2(maxQueue <= CMediaClient::MaxQueuedFrames, qPrintable(QString::number(maxQueue)));
    }
    if (!kSanitized)
        QVERIFY2(rssMax - rss0 < 64 * 1024, qPrintable(QString::number(rssMax - rss0)));
    connectsAgain(client, scenario, cam, ip);
}

void TestFaults::logoutNoAnswer_data()
{
    QTest::addColumn<QString>("camera");
    QTest::addColumn<QString>("ip");
    QTest::newRow("stopped brevant-cam") << "stopped" << "127.0.8.12";
    QTest::newRow("deaf to logout") << "deaf" << "127.0.8.13";
}

// The logout waits 600 ms for an answer that never comes, and no longer.
void TestFaults::logoutNoAnswer()
{
    QFETCH(QString, camera);
    QFETCH(QString, ip);
    const QString scenario = QStringLiteral("logout without answer (%1)").arg(QTest::currentDataTag());
    Peer cam;
    if (camera == "stopped")
        QVERIFY(startCam(cam, ip));
    else
        QVERIFY(startFaultCam(cam, ip, {"--deaf-logout"}));
    FaultClient client;
    QVERIFY(openAndDecode(client, ip + ":2000"));
    if (camera == "stopped")
        cam.signal(SIGSTOP);
    QElapsedTimer t;
    t.start();
    client.CameraClose();
    const qint64 unanswered = t.elapsed();
    QCOMPARE(client.GetStatus(), int(CameraClient::StatusClosed));
    QVERIFY(poolsBack(client, scenario));

    if (camera == "stopped")
        cam.signal(SIGCONT);
    else
        QVERIFY(!cam.waitLine("logout ignored").isEmpty());
    QVERIFY(openAndDecode(client, ip + ":2000"));
    t.restart();
    client.CameraClose();
    const qint64 second = t.elapsed();
    figure(scenario, QStringLiteral("close took %1 ms without an answer; the next session closed in %2 ms")
                         .arg(unanswered)
                         .arg(second));
    // The timer is a coarse one: it may end the wait up to 5% early.
    QVERIFY2(unanswered >= 560 && unanswered < 600 + 400, qPrintable(QString::number(unanswered)));
    if (camera == "stopped")
        QVERIFY2(second < 590, qPrintable(QString::number(second)));
    QVERIFY(poolsBack(client, scenario));
}

BREVANT_TEST_MAIN(TestFaults)
#include "tst_faults.moc"
