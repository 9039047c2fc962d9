// MCNetwork: opening through the connector, adopting the transport, relaying
// every callback to the client sink, and reopening the pipeline when the
// media channels come up.
#include "FrameBufferManager.h"
#include "IMediaTransport.h"
#include "commpdu.h"
#include "h264clip.h"
#include "mcnetwork.h"
#include "testsupport.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <atomic>

namespace {

// Records what the source tells its client.
class RecordingSink : public IMediaClientSink {
public:
    QList<int> opens;
    QList<int> closes;
    QList<QPair<int, QByteArray>> commands;
    QList<QByteArray> audio;
    int notSynced = 0;
    int videoUp = 0;
    int encoded = 0;
    std::atomic<int> decoded{0};
    std::atomic<int> lastWidth{0};
    bool commandResult = true;
    // Set to close the source from inside OnMediaOpenn with a failure, as the camera client does.
    MCNetwork* closeOnFailure = nullptr;

    void OnMediaOpenn(int code) override
    {
        opens << code;
        if (code != 0 && closeOnFailure)
            closeOnFailure->Close();
    }
    void OnMediaClose(int reason) override { closes << reason; }
    bool OnCommdReceived(int type, QDataStream& stream) override
    {
        QByteArray body(64, '\0');
        body.resize(stream.readRawData(body.data(), body.size()));
        commands << qMakePair(type, body);
        return commandResult;
    }
    bool IsNeedDecode() const override { return true; }
    void OnAudioReceived(const char* data, long size) override { audio << QByteArray(data, int(size)); }
    void OnAudioDecodeed(const char*, long) override {}
    void OnVideoReceived(const char*, long) override { ++encoded; }
    void OnVideoDecodeed(FrameBuffer* frame, long, long width, long) override
    {
        lastWidth.store(int(width));
        decoded.fetch_add(1);
        FrameBufferManager::getInstance()->freeBuffer(frame);
    }
    void OnDeviceStateNotSynced() override { ++notSynced; }
    void OnVideoConnectSuccess() override { ++videoUp; }
};

// A transport that only counts what is done to it.
class FakeTransport : public IMediaTransport {
public:
    explicit FakeTransport(bool* deleted, bool sendResult = true) : m_deleted(deleted), sendResult(sendResult) {}
    ~FakeTransport() override { *m_deleted = true; }

    const QString& GetPeerIP() const override { return m_ip; }
    void OpenWith(IMediaTransportSink* s) override
    {
        sink = s;
        ++opened;
    }
    bool SendCommand(CPduBase&) override
    {
        ++sent;
        return sendResult;
    }
    void SendAudioData(CRefBuff*) override {}
    void SendVideoData(CRefBuff*) override {}
    void Close() override { ++closed; }
    void CloseMedia() override { ++mediaClosed; }

    IMediaTransportSink* sink = nullptr;
    int opened = 0;
    int sent = 0;
    int closed = 0;
    int mediaClosed = 0;

private:
    bool* m_deleted;
    QString m_ip = "127.0.0.1";

public:
    bool sendResult;
};

// A network source whose next video decoders fail to open when told.
class FailingDecoderNet : public MCNetwork {
public:
    using MCNetwork::MCNetwork;
    bool failOpen = false;

protected:
    IVideoDecoder* CreateVideoDecoder() override
    {
        struct Failing : IVideoDecoder {
            bool Open(int) override { return false; }
            bool Decode(const char*, long, char*, long, long&, long&, long&) override { return false; }
            void Close() override {}
        };
        return failOpen ? new Failing : MCNetwork::CreateVideoDecoder();
    }
};

// As testsupport::waitFor, and also runs deferred deletions as an event loop would.
template <typename Pred>
bool settle(Pred pred, int timeoutMs = 5000)
{
    return testsupport::waitFor(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return pred();
        },
        timeoutMs);
}

QString normalised(const QStringList& lines)
{
    QString all = lines.join('\n');
    all.remove(' ');
    all.remove('"');
    return all;
}

} // namespace

class TestMCNetwork : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void openRejectsBadAddress_data();
    void openRejectsBadAddress();
    void sendCommandFollowsTransport_data();
    void sendCommandFollowsTransport();
    void indicationWithoutTransport_data();
    void indicationWithoutTransport();
    void relaysCallbacks();
    void commandResultIsTheSinks_data();
    void commandResultIsTheSinks();
    void mediaSendsAreRefused();
    void loginInformation();
    void closeTwice();
    void videoConnectReopensPipeline();
    void openWhileConnectedClosesOld();
    void closeWhileConnectingLeavesNoSocket();
    void refusedConnectionClosedFromCallback();
    void failedPipelineReopenTellsTheClient();

private:
    QTemporaryDir m_dir;
    QList<QByteArray> m_units;
};

void TestMCNetwork::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString error;
    const QByteArray stream =
        clip::makeH264(m_dir.filePath("clip.h264"), "testsrc=size=320x240:rate=30", 12, 6, &error);
    QVERIFY2(!stream.isEmpty(), qPrintable(error));
    m_units = clip::accessUnits(stream);
    QCOMPARE(m_units.size(), 12);
    QCOMPARE(clip::nalType(m_units.first()), 7);
}

void TestMCNetwork::cleanupTestCase()
{
    FrameBufferManager::freeInstance();
}

void TestMCNetwork::openRejectsBadAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("port 1000") << "127.0.0.1:1000";
    QTest::newRow("no port") << "127.0.0.1";
    QTest::newRow("no host") << ":5000";
    QTest::newRow("port not a number") << "127.0.0.1:abc";
}

void TestMCNetwork::openRejectsBadAddress()
{
    QFETCH(QString, address);
    RecordingSink sink;
    MCNetwork net(nullptr, &sink);
    testsupport::LogCapture log;
    QVERIFY(!net.Openn(nullptr, address, 2, 0));
    QVERIFY(log.contains("MCNetwork::Openn, CMediaTransport Openn failed."));
    QVERIFY(!net.IsConnected());
    QVERIFY(!net.isRunning());
    net.Close();
    QVERIFY(sink.opens.isEmpty());
}

void TestMCNetwork::sendCommandFollowsTransport_data()
{
    QTest::addColumn<bool>("transportResult");
    QTest::newRow("transport sends") << true;
    QTest::newRow("transport fails") << false;
}

void TestMCNetwork::sendCommandFollowsTransport()
{
    QFETCH(bool, transportResult);
    RecordingSink sink;
    MCNetwork net(nullptr, &sink);
    CPduBase pdu(0x7FFA0334);
    QVERIFY(!net.SendCommand(pdu));
    QVERIFY(!net.IsConnected());

    bool deleted = false;
    auto* transport = new FakeTransport(&deleted, transportResult);
    net.OnTransportIndication(transport, 0);
    QCOMPARE(transport->opened, 1);
    QCOMPARE(transport->sink, static_cast<IMediaTransportSink*>(&net));
    QCOMPARE(sink.opens, QList<int>{0});
    QVERIFY(net.IsConnected());
    QCOMPARE(net.SendCommand(pdu), transportResult);
    QCOMPARE(transport->sent, 1);

    net.Close();
    QVERIFY(deleted);
    QVERIFY(!net.IsConnected());
    QVERIFY(!net.SendCommand(pdu));
}

void TestMCNetwork::indicationWithoutTransport_data()
{
    QTest::addColumn<bool>("withTransport");
    QTest::addColumn<int>("code");
    QTest::newRow("null transport, 0") << false << 0;
    QTest::newRow("null transport, -1") << false << -1;
    QTest::newRow("transport, -1") << true << -1;
}

void TestMCNetwork::indicationWithoutTransport()
{
    QFETCH(bool, withTransport);
    QFETCH(int, code);
    RecordingSink sink;
    MCNetwork net(nullptr, &sink);
    bool deleted = false;
    FakeTransport transport(&deleted);
    net.OnTransportIndication(withTransport ? &transport : nullptr, code);
    QCOMPARE(sink.opens, QList<int>{code});
    QCOMPARE(transport.opened, 0);
    QVERIFY(!net.IsConnected());
    net.Close();
    QCOMPARE(transport.closed, 0);
}

void TestMCNetwork::relaysCallbacks()
{
    RecordingSink sink;
    MCNetwork net(nullptr, &sink);
    bool deleted = false;
    auto* transport = new FakeTransport(&deleted);
    net.OnTransportIndication(transport, 0);

    net.OnDeviceStateNotSynced();
    QCOMPARE(sink.notSynced, 1);

    const QByteArray packet = testsupport::hex("FF F1 50 80 01 7F FC 21 00 03 00 80");
    net.OnRecvAudioData(packet.constData(), packet.size(), transport);
    QCOMPARE(sink.audio, QList<QByteArray>{packet});

    // A disconnect is only reported: the source keeps its transport until Close().
    net.OnTransportDisconnect(-1, transport);
    QCOMPARE(sink.closes, QList<int>{-1});
    QVERIFY(net.IsConnected());
    QVERIFY(!deleted);
    QCOMPARE(transport->closed, 0);

    net.Close();
    QVERIFY(deleted);
}

void TestMCNetwork::commandResultIsTheSinks_data()
{
    QTest::addColumn<bool>("sinkResult");
    QTest::newRow("accepted") << true;
    QTest::newRow("refused") << false;
}

void TestMCNetwork::commandResultIsTheSinks()
{
    QFETCH(bool, sinkResult);
    RecordingSink sink;
    sink.commandResult = sinkResult;
    MCNetwork net(nullptr, &sink);
    bool deleted = false;
    auto* transport = new FakeTransport(&deleted);
    net.OnTransportIndication(transport, 0);

    // The body of a control command, positioned where the transport leaves it.
    const QByteArray body = testsupport::hex("D5 07 00 00 00 00 00 00 CB FC 05 80");
    QDataStream stream(body);
    stream.setByteOrder(IMediaTransport::SysByteOrder());
    QCOMPARE(net.OnRecvCommand(0x7FFA0334, stream, transport), sinkResult);
    QCOMPARE(sink.commands.size(), 1);
    QCOMPARE(sink.commands.first().first, 0x7FFA0334);
    QCOMPARE(sink.commands.first().second, body);
    net.Close();
}

void TestMCNetwork::mediaSendsAreRefused()
{
    RecordingSink sink;
    MCNetwork net(nullptr, &sink);
    const char data[4] = {0, 0, 0, 1};
    {
        testsupport::LogCapture log;
        QVERIFY(!net.SendAudioData(data, 4));
        QVERIFY(!net.SendVideoData(data, 4, 'I'));
        QVERIFY(!log.contains("MCNetwork::SendAudioData, no implemetation."));
    }
    bool deleted = false;
    net.OnTransportIndication(new FakeTransport(&deleted), 0);
    testsupport::LogCapture log;
    QVERIFY(!net.SendAudioData(data, 4));
    QVERIFY(!net.SendVideoData(data, 4, 'I'));
    QVERIFY(log.contains("MCNetwork::SendAudioData, no implemetation."));
    net.Close();
}

void TestMCNetwork::loginInformation()
{
    RecordingSink sink;
    MCNetwork net(nullptr, &sink);
    QString identity, password = "x";
    int value = 7;
    QSize size;
    net.OnLoginInfomation(identity, password, value, size);
    QVERIFY(QRegularExpression("^\\{[0-9a-f]{8}-([0-9a-f]{4}-){3}[0-9a-f]{12}\\}$").match(identity).hasMatch());
    QVERIFY(password.isEmpty());
    QCOMPARE(value, 0);
    QCOMPARE(size, QSize(1024, 768));
    QString second;
    net.OnLoginInfomation(second, password, value, size);
    QVERIFY(second != identity);
}

void TestMCNetwork::closeTwice()
{
    RecordingSink sink;
    MCNetwork net(nullptr, &sink);
    QVERIFY(net.Openn(nullptr, "127.0.0.1:1999", 2, 0));
    bool deleted = false;
    auto* transport = new FakeTransport(&deleted);
    net.OnTransportIndication(transport, 0);
    QVERIFY(net.isRunning());

    net.Close();
    QVERIFY(deleted);
    QVERIFY(!net.isRunning());
    QVERIFY(!net.IsConnected());
    testsupport::LogCapture log;
    net.Close();
    QVERIFY(log.contains("MCNetwork::Close, success."));
    QVERIFY(!log.contains("CMediaConnector"));
    QVERIFY(!net.isRunning());
}

void TestMCNetwork::videoConnectReopensPipeline()
{
    RecordingSink sink;
    MCNetwork net(nullptr, &sink);
    {
        testsupport::LogCapture log;
        QVERIFY(net.Openn(nullptr, "127.0.0.1:1999", 2, 1234));
        QVERIFY(normalised(log.lines()).contains("CMediaClient::Openn,aaddress=127.0.0.1:1999,mediaflag=2"));
    }
    auto feed = [&](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            net.OnRecvVideoData(m_units[i].constData(), m_units[i].size(), nullptr);
            QTest::qWait(5);
        }
    };

    feed(0, 6);
    QVERIFY(testsupport::waitFor([&] { return sink.decoded.load() >= 1; }));
    QCOMPARE(sink.lastWidth.load(), 320);
    QCOMPARE(sink.encoded, 6);
    CMediaBuffer& buffers = net.MediaBuffer();
    QVERIFY(testsupport::waitFor([&] { return buffers.VideoQueueCount() == 0; }));
    const int pooled = buffers.SmallPoolCount() + buffers.LargePoolCount();

    // Media off: the pipeline is closed, frames are no longer decoded.
    net.CloseMedia();
    QVERIFY(!net.isRunning());
    const int before = sink.decoded.load();
    feed(6, 6);
    QTest::qWait(100);
    QCOMPARE(sink.decoded.load(), before);

    // The media channels report back: the pipeline opens again with the kept
    // flags and port and an empty address.
    {
        testsupport::LogCapture log;
        net.OnVideoConnectSuccess();
        QVERIFY(normalised(log.lines()).contains("CMediaClient::Openn,aaddress=,mediaflag=2"));
    }
    QCOMPARE(sink.videoUp, 1);
    QVERIFY(net.isRunning());
    feed(0, 6);
    QVERIFY(testsupport::waitFor([&] { return sink.decoded.load() > before; }));

    net.Close();
    // Every frame went back: nothing queued, none missing from the pool (it
    // grows when frames arrive faster than they decode).
    QCOMPARE(buffers.VideoQueueCount(), 0);
    QVERIFY(buffers.SmallPoolCount() + buffers.LargePoolCount() >= pooled);
}

void TestMCNetwork::openWhileConnectedClosesOld()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress("127.0.0.1")));
    const QString address = QString("127.0.0.1:%1").arg(server.serverPort());
    RecordingSink sink;
    MCNetwork net(nullptr, &sink);

    QVERIFY(net.Openn(nullptr, address, 2, 0));
    QVERIFY(testsupport::waitFor([&] { return sink.opens.size() == 1 && server.hasPendingConnections(); }));
    QCOMPARE(sink.opens.first(), 0);
    QCOMPARE(sink.notSynced, 1);
    QVERIFY(net.IsConnected());
    QPointer<QTcpSocket> first = server.nextPendingConnection();

    QVERIFY(net.Openn(nullptr, address, 2, 0));
    QVERIFY(!net.IsConnected());
    QVERIFY(settle([&] { return !first || first->state() != QAbstractSocket::ConnectedState; }));
    QVERIFY(testsupport::waitFor([&] { return sink.opens.size() == 2 && server.hasPendingConnections(); }));
    QVERIFY(net.IsConnected());
    net.Close();
}

void TestMCNetwork::closeWhileConnectingLeavesNoSocket()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress("127.0.0.1")));
    RecordingSink sink;
    MCNetwork net(nullptr, &sink);
    QVERIFY(net.Openn(nullptr, QString("127.0.0.1:%1").arg(server.serverPort()), 2, 0));
    net.Close();

    // Whatever reached the listener is dropped again, and nothing reports back.
    testsupport::waitFor([&] { return server.hasPendingConnections(); }, 1000);
    QPointer<QTcpSocket> peer = server.nextPendingConnection();
    if (peer)
        QVERIFY(settle([&] { return !peer || peer->state() != QAbstractSocket::ConnectedState; }));
    QVERIFY(settle([&] { return net.findChildren<QTcpSocket*>().isEmpty(); }));
    QVERIFY(sink.opens.isEmpty());
    QVERIFY(net.findChildren<QTcpSocket*>().isEmpty());
}

void TestMCNetwork::refusedConnectionClosedFromCallback()
{
    // A port nobody listens on: the connector reports a failed connection.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress("127.0.0.1")));
    const quint16 port = probe.serverPort();
    probe.close();

    RecordingSink sink;
    MCNetwork net(nullptr, &sink);
    sink.closeOnFailure = &net;
    QVERIFY(net.Openn(nullptr, QString("127.0.0.1:%1").arg(port), 2, 0));
    QVERIFY(testsupport::waitFor([&] { return !sink.opens.isEmpty(); }));
    QCOMPARE(sink.opens, QList<int>{-1});
    QVERIFY(!net.IsConnected());
    QVERIFY(!net.isRunning());
    QVERIFY(settle([&] { return net.findChildren<QTcpSocket*>().isEmpty(); }));
}

void TestMCNetwork::failedPipelineReopenTellsTheClient()
{
    RecordingSink sink;
    FailingDecoderNet net(nullptr, &sink);
    QVERIFY(net.Openn(nullptr, "127.0.0.1:1999", 2, 0));
    bool deleted = false;
    net.OnTransportIndication(new FakeTransport(&deleted), 0);
    QVERIFY(net.isRunning());

    // The media channels come up, and the pipeline cannot open again: the
    // session is closed, and the client hears it as a lost session.
    net.failOpen = true;
    net.OnVideoConnectSuccess();
    QCOMPARE(sink.videoUp, 1);
    QVERIFY(deleted);
    QVERIFY(!net.IsConnected());
    QVERIFY(!net.isRunning());
    QCOMPARE(sink.closes, QList<int> {-1});
}

BREVANT_TEST_MAIN(TestMCNetwork)
#include "tst_mcnetwork.moc"
