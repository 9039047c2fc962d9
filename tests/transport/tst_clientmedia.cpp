// Media channels of the client transport: ports, the single "media connected"
// report, video frames in place, the drained audio channel. The media ports
// are fixed, so the peers listen on 127.0.0.7 and the test holds a lock.
#include "brevantsettings.h"
#include "clientsession.h"

#include "mediabuffer.h"

#include <QSettings>

using namespace framebytes;

namespace {
const QHostAddress kHost("127.0.0.7");

void setHighDefinition(const QVariant& value)
{
    QSettings settings(BrevantSettings::Organisation, BrevantSettings::Application);
    settings.beginGroup("dedOruzav");
    if (value.isValid())
        settings.setValue("highDefinition", value);
    else
        settings.remove("highDefinition");
}
} // namespace

class TstClientMedia : public QObject {
    Q_OBJECT

    struct MediaPeers {
        PeerServer p5544, p5545, p5546;
        MediaPeers()
        {
            QVERIFY(p5544.listen(kHost, 5544));
            QVERIFY(p5545.listen(kHost, 5545));
            QVERIFY(p5546.listen(kHost, 5546));
        }
        PeerServer* byPort(int port) { return port == 5544 ? &p5544 : port == 5545 ? &p5545 : port == 5546 ? &p5546 : nullptr; }
        int connections() const { return p5544.sockets.size() + p5545.sockets.size() + p5546.sockets.size(); }
    };

    // Command channel up, media channels connected (video on 5544).
    bool openMedia(ClientSession& s, int flag = MediaFlagVideo)
    {
        if (!s.open(flag) || !s.login())
            return false;
        if (!s.connector->MediaConnect(true))
            return false;
        return testsupport::waitFor([&] { return s.ind.videoConnected == 1; });
    }

private slots:
    void init() { setHighDefinition(QVariant()); }

    void mediaPorts_data()
    {
        QTest::addColumn<int>("flag");
        QTest::addColumn<bool>("hd");
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<int>("videoPort");
        QTest::addColumn<int>("audioPort");
        QTest::newRow("hd, allowed by default") << 3 << true << QVariant() << 5544 << 5545;
        QTest::newRow("hd, allowed") << 3 << true << QVariant(true) << 5544 << 5545;
        QTest::newRow("hd, setting off") << 3 << true << QVariant(false) << 5545 << 5546;
        QTest::newRow("no hd asked") << 3 << false << QVariant(true) << 5545 << 5546;
        QTest::newRow("video only") << 2 << true << QVariant() << 5544 << 0;
        QTest::newRow("video only, setting off") << 2 << true << QVariant(false) << 5545 << 0;
        QTest::newRow("audio only") << 1 << true << QVariant() << 0 << 5545;
    }

    void mediaPorts()
    {
        QFETCH(int, flag);
        QFETCH(bool, hd);
        QFETCH(QVariant, setting);
        QFETCH(int, videoPort);
        QFETCH(int, audioPort);
        setHighDefinition(setting);
        MediaPeers peers;
        ClientSession s(kHost);
        QVERIFY(s.open(flag));
        QVERIFY(s.connector->MediaConnect(hd));
        QCOMPARE(s.transport->GetStatus(), 4);
        const int expected = (videoPort ? 1 : 0) + (audioPort ? 1 : 0);
        QVERIFY(testsupport::waitFor([&] { return peers.connections() == expected; }));
        settle(30);
        QCOMPARE(peers.connections(), expected);
        if (videoPort) {
            QCOMPARE(peers.byPort(videoPort)->sockets.size(), 1);
            QCOMPARE(int(s.transport->GetVideoSocket()->peerPort()), videoPort);
        } else {
            QVERIFY(!s.transport->GetVideoSocket());
        }
        if (audioPort) {
            QCOMPARE(peers.byPort(audioPort)->sockets.size(), 1);
            QCOMPARE(int(s.transport->GetAudioSocket()->peerPort()), audioPort);
        } else {
            QVERIFY(!s.transport->GetAudioSocket());
        }
        QVERIFY(testsupport::waitFor([&] { return s.transport->GetStatus() == 5; }));
    }

    void singleMediaReport_data()
    {
        QTest::addColumn<bool>("videoFirst");
        QTest::newRow("video first") << true;
        QTest::newRow("audio first") << false;
    }

    void singleMediaReport()
    {
        QFETCH(bool, videoFirst);
        testsupport::LogCapture log;
        MediaPeers peers;
        ClientSession s(kHost);
        QVERIFY(s.open(3));
        QVERIFY(s.login());
        QVERIFY(s.connector->MediaConnect(true));
        // One channel reports before the real connections complete; both exist already.
        if (videoFirst)
            s.transport->OnVideoConnected();
        else
            s.transport->OnAudioConnected();
        QCOMPARE(s.transport->GetStatus(), 5);
        QVERIFY(testsupport::waitFor([&] { return peers.connections() == 2; }));
        QVERIFY(testsupport::waitFor([&] {
            return s.transport->GetVideoSocket()->state() == QAbstractSocket::ConnectedState
                   && s.transport->GetAudioSocket()->state() == QAbstractSocket::ConnectedState;
        }));
        settle(50);
        QCOMPARE(s.ind.count(0), 2); // command channel, then media channels
        QCOMPARE(s.ind.videoConnected, 1);
        QCOMPARE(s.ind.order, (QStringList {"indication 0", "notSynced", "indication 0", "videoConnected"}));
        QVERIFY(s.ind.indications[1].transport == s.transport.data());
        QVERIFY(!s.connector->GetPendingTransport());
        QVERIFY(s.transport->HasVideoBuffer()); // the second attach provided it
        QVERIFY(log.contains("CMediaConnector::OnVideoConnected, m_connector-------NULL"));
    }

    void secondMediaConnectWhilePendingReplacesTheFirst()
    {
        // Two state changes read in one segment ask twice before anything connected.
        MediaPeers peers;
        ClientSession s(kHost);
        QVERIFY(s.open(MediaFlagVideo));
        QVERIFY(s.connector->MediaConnect(false));
        QVERIFY(s.connector->MediaConnect(true));
        QVERIFY(testsupport::waitFor([&] { return s.ind.videoConnected == 1; }));
        settle(200);
        // Exactly one live video connection, the one asked for last (5544); one
        // report that the media channels are up.
        int live = 0;
        for (PeerServer* p : {&peers.p5544, &peers.p5545})
            for (QTcpSocket* socket : qAsConst(p->sockets))
                live += socket->state() == QAbstractSocket::ConnectedState;
        QCOMPARE(live, 1);
        QCOMPARE(int(s.transport->GetVideoSocket()->peerPort()), 5544);
        QCOMPARE(s.ind.videoConnected, 1);
        QVERIFY(peers.p5544.waitConnections(1));
        peers.p5544.last()->write(video(1, "live"));
        QVERIFY(testsupport::waitFor([&] { return s.sink.videos.size() == 1; }));
    }

    void mediaConnectRefusedOnceVideoExists()
    {
        MediaPeers peers;
        ClientSession s(kHost);
        QVERIFY(openMedia(s));
        QVERIFY(!s.connector->MediaConnect(true));
    }

    void videoFramesInPlace()
    {
        MediaPeers peers;
        ClientSession s(kHost);
        QVERIFY(openMedia(s));
        QVERIFY(peers.p5544.waitConnections(1));
        QTcpSocket* videoPeer = peers.p5544.last();
        videoPeer->write(video(1, "first") + video(2, QByteArray(70000, 'v')) + video(3, ""));
        QVERIFY(testsupport::waitFor([&] { return s.sink.videos.size() == 3; }));
        QCOMPARE(s.sink.videos[0], QByteArray("first"));
        QCOMPARE(s.sink.videos[1], QByteArray(70000, 'v'));
        QCOMPARE(s.sink.videos[2], QByteArray());
        // Every payload is handed over from the one receive buffer.
        QCOMPARE(s.sink.videoPointers[0], s.sink.videoPointers[1]);
        QCOMPARE(s.sink.videoPointers[1], s.sink.videoPointers[2]);
    }

    void badMagicThenGoodFrame()
    {
        MediaPeers peers;
        ClientSession s(kHost);
        QVERIFY(openMedia(s));
        QVERIFY(peers.p5544.waitConnections(1));
        QTcpSocket* videoPeer = peers.p5544.last();
        videoPeer->write(videoRaw(1, 40, "XORD", 4, "abcd" + le32(~1u)) + video(2, "behind"));
        settle(100);
        QCOMPARE(s.sink.videos.size(), 0);
        videoPeer->write(video(3, "good"));
        QVERIFY(testsupport::waitFor([&] { return s.sink.videos.size() == 1; }));
        QCOMPARE(s.sink.videos[0], QByteArray("good"));
    }

    void oversizedVideoFrameRefused()
    {
        MediaPeers peers;
        ClientSession s(kHost);
        QVERIFY(openMedia(s));
        QVERIFY(peers.p5544.waitConnections(1));
        QTcpSocket* videoPeer = peers.p5544.last();
        videoPeer->write(videoRaw(1, 32 + 1048577, "KORD", 10, QByteArray(100, 'x')));
        settle(100);
        videoPeer->write(video(4, "after"));
        QVERIFY(testsupport::waitFor([&] { return s.sink.videos.size() == 1; }));
        QCOMPARE(s.sink.videos[0], QByteArray("after"));
    }

    void audioDrainedNeverDelivered()
    {
        MediaPeers peers;
        ClientSession s(kHost);
        QVERIFY(openMedia(s, 3));
        QVERIFY(peers.p5545.waitConnections(1));
        QTcpSocket* audio = s.transport->GetAudioSocket();
        int reads = 0;
        qint64 leftAfterRead = -1;
        connect(audio, &QTcpSocket::readyRead, this, [&] {
            ++reads;
            leftAfterRead = audio->bytesAvailable();
        });
        peers.p5545.last()->write(QByteArray(50000, 'a'));
        QVERIFY(testsupport::waitFor([&] { return reads > 0; }));
        settle(50);
        QCOMPARE(leftAfterRead, 0);
        QCOMPARE(audio->bytesAvailable(), 0);
        QCOMPARE(s.sink.audioCalls, 0);
    }

    void audioLossReported()
    {
        MediaPeers peers;
        ClientSession s(kHost);
        QVERIFY(openMedia(s, 3));
        QVERIFY(peers.p5545.waitConnections(1));
        peers.p5545.last()->close();
        QVERIFY(testsupport::waitFor([&] { return s.sink.disconnects.contains(-2); }));
        QVERIFY(!s.sink.disconnects.contains(-1));
    }

    void videoLossOnlyLogged()
    {
        testsupport::LogCapture log;
        MediaPeers peers;
        ClientSession s(kHost);
        QVERIFY(openMedia(s));
        QVERIFY(peers.p5544.waitConnections(1));
        peers.p5544.last()->close();
        QVERIFY(testsupport::waitFor([&] { return log.contains("CMediaTransport::OnVideoDisconnect, "); }));
        QVERIFY(log.contains("CMediaTransport::OnVideoError, error=QAbstractSocket::RemoteHostClosedError"));
        settle(30);
        QVERIFY(s.sink.disconnects.isEmpty());
    }

    void sendVideoOnlyInStatusFive()
    {
        MediaPeers peers;
        ClientSession s(kHost);
        QVERIFY(s.open());
        QVERIFY(s.login());
        QVERIFY(s.connector->MediaConnect(true));
        QCOMPARE(s.transport->GetStatus(), 4);
        const QByteArray frame = video(9, "payload");
        CRefBuff buffer(const_cast<char*>(frame.constData()), frame.size());
        s.transport->SendVideoData(&buffer); // status 4: nothing
        QVERIFY(testsupport::waitFor([&] { return s.transport->GetStatus() == 5; }));
        QVERIFY(peers.p5544.waitConnections(1));
        settle(30);
        QCOMPARE(peers.p5544.all(), QByteArray());
        s.transport->SendVideoData(&buffer);
        QVERIFY(peers.p5544.waitBytes(frame.size()));
        QCOMPARE(peers.p5544.all(), frame);
    }

    void mediaReconnectAfterCloseMedia()
    {
        MediaPeers peers;
        ClientSession s(kHost);
        QVERIFY(openMedia(s));
        QVERIFY(peers.p5544.waitConnections(1));
        s.connector->CloseMedia();
        QVERIFY(!s.transport->GetVideoSocket());
        QVERIFY(!s.transport->HasVideoBuffer());
        QVERIFY(s.connector->MediaConnect(true));
        QVERIFY(testsupport::waitFor([&] { return s.ind.videoConnected == 2; }));
        QVERIFY(peers.p5544.waitConnections(2));
        peers.p5544.last()->write(video(5, "again"));
        QVERIFY(testsupport::waitFor([&] { return s.sink.videos.size() == 1; }));
        QCOMPARE(s.sink.videos[0], QByteArray("again"));
    }

    void sinkDeletesTransportInVideo()
    {
        MediaPeers peers;
        ClientSession s(kHost);
        QVERIFY(openMedia(s));
        QVERIFY(peers.p5544.waitConnections(1));
        s.sink.onVideo = [&](const char*, long) { delete s.transport.data(); };
        peers.p5544.last()->write(video(1, "one") + video(2, "two"));
        QVERIFY(testsupport::waitFor([&] { return s.transport.isNull(); }));
        settle(30);
        QCOMPARE(s.sink.videos.size(), 1);
    }

    void sinkClosesTransportInVideoAndKeepsReading()
    {
        // The payload stays valid for the whole call, even when the sink
        // closes the session from inside it (checked under AddressSanitizer).
        MediaPeers peers;
        ClientSession s(kHost);
        QVERIFY(openMedia(s));
        QVERIFY(peers.p5544.waitConnections(1));
        QByteArray seenAfterClose;
        s.sink.onVideo = [&](const char* data, long length) {
            s.transport->Close();
            seenAfterClose = QByteArray(data, int(length));
        };
        peers.p5544.last()->write(video(1, "still here") + video(2, "dropped"));
        QVERIFY(testsupport::waitFor([&] { return !seenAfterClose.isEmpty(); }));
        QCOMPARE(seenAfterClose, QByteArray("still here"));
        QCOMPARE(s.transport->GetStatus(), 0);
        QVERIFY(!s.transport->HasVideoBuffer());
        settle(30);
        QCOMPARE(s.sink.videos.size(), 1);
    }
};

BREVANT_TEST_MAIN(TstClientMedia)
#include "tst_clientmedia.moc"
