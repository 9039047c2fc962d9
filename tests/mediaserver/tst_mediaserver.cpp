// Media server against raw socket clients on loopback. The server listens on
// 127.0.0.21 (free ports); clients come from 127.0.0.22 ... 127.0.0.26, since
// the server tells its clients apart by IP.
#include "commpdu.h"
#include "mediaserver.h"
#include "peloruspdu.h"
#include "serverpeers.h"
#include "testsupport.h"

#include <QPointer>

using namespace serverpeers;
using testsupport::hex;
using testsupport::waitFor;

namespace {

// A command of the owner: one u32 after the header.
class TestCommandPdu : public CPduBase {
public:
    explicit TestCommandPdu(quint32 value) : CPduBase(kTestCommand), m_value(value) {}
    bool Encode(QDataStream& s) const override
    {
        CPduBase::Encode(s);
        s << m_value;
        return s.status() == QDataStream::Ok;
    }
    unsigned int GetLength() const override { return 16; }

private:
    quint32 m_value;
};

// Sees every buffer the server hands on, in the sending thread.
struct BufferCapture {
    struct Item {
        CRefBuff* buffer;
        bool isVideo;
        int length;
        int capacity;
        int references;
        QByteArray bytes;
    };
    QList<Item> items;
    QMetaObject::Connection connection;
    explicit BufferCapture(CMediaServer& server)
    {
        connection = QObject::connect(
            &server, &CMediaServer::onSendMediaData, &server,
            [this](CRefBuff* b, bool isVideo) {
                items.append({b, isVideo, b->length, b->GetCapacity(), b->GetReference(), QByteArray(b->data, b->length)});
            },
            Qt::DirectConnection);
    }
    ~BufferCapture() { QObject::disconnect(connection); }
};

QByteArray pattern(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 31 + seed * 7) & 0xFF);
    return b;
}

// The 24-byte header as it must stand on the wire.
QByteArray headerBytes(quint32 size, qint32 kind, quint32 number)
{
    return hex("4B 4F 52 44 10 27 00 00") + le32(size) + le32(quint32(kind)) + hex("01 00 00 00") + le32(number);
}

const QByteArray kLogoutBytes = hex("24 03 FA 7F 10 00 00 00 00 00 00 00 DB FC 05 80");

} // namespace

class TstMediaServer : public QObject {
    Q_OBJECT

private slots:
    void loginRequestBytes()
    {
        const QByteArray expected = hex("21 03 FA 7F 2F 00 00 00"
                                        "03 00 00 00 72 61 77"
                                        "0A 00 00 00 31 32 37 2E 30 2E 30 2E 32 32"
                                        "02 00 00 00 70 77"
                                        "00 00 00 00 00 00 00 00 DE FC 05 80");
        QCOMPARE(loginRequest("raw", "127.0.0.22", "pw"), expected);

        QDataStream s(expected);
        s.setByteOrder(IMediaTransport::SysByteOrder());
        CPduBase header;
        QVERIFY(header.Decode(s));
        QCOMPARE(header.GetType(), 0x7FFA0321u);
        CServiceLoginRqstPdu request;
        QVERIFY(request.Decode(s));
        QCOMPARE(request.GetIdentity(), std::string("raw"));
        QCOMPARE(request.GetIP(), std::string("127.0.0.22"));
        QCOMPARE(request.GetPassword(), std::string("pw"));
    }

    void serverFrameBytesDecode()
    {
        // Kind 0x90 as a signed char is sign-extended; a partial second frame stays.
        QByteArray in = hex("4B 4F 52 44 10 27 00 00 03 00 00 00 90 FF FF FF 01 00 00 00 07 00 00 00 AA BB CC"
                            "4B 4F 52 44 10 27 00 00 05 00 00 00");
        const QList<ServerFrame> frames = takeServerFrames(in);
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames[0].magic, 0x44524F4Bu);
        QCOMPARE(frames[0].constant, 10000u);
        QCOMPARE(frames[0].payloadSize, 3u);
        QCOMPARE(frames[0].kind, -112);
        QCOMPARE(frames[0].version, 1u);
        QCOMPARE(frames[0].number, 7u);
        QCOMPARE(frames[0].payload, hex("AA BB CC"));
        QCOMPARE(in.size(), 12);
    }

    void loginAnswer_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("portOffset");
        QTest::addColumn<QByteArray>("expectedName");
        QTest::addColumn<QSize>("expectedSize");
        // name, result 0, data port (patched: the media port given to Openn), spare 0, width, height
        QTest::newRow("defaults") << QString() << QSize() << QString()
                                  << hex("22 03 FA 7F 2D 00 00 00 09 00 00 00 71 74 20 74 61 6D 73 65 6C 00 00 00 00"
                                         "00 00 00 00 00 00 00 00 00 04 00 00 00 03 00 00 DD FC 05 80")
                                  << 25 << QByteArray("qt tamsel") << QSize(1024, 768);
        QTest::newRow("set") << "room 2" << QSize(1920, 1080) << "Zq7-secret"
                             << hex("22 03 FA 7F 2A 00 00 00 06 00 00 00 72 6F 6F 6D 20 32 00 00 00 00"
                                    "00 00 00 00 00 00 00 00 80 07 00 00 38 04 00 00 DD FC 05 80")
                             << 22 << QByteArray("room 2") << QSize(1920, 1080);
    }

    void loginAnswer()
    {
        QFETCH(QString, name);
        QFETCH(QSize, size);
        QFETCH(QString, password);
        QFETCH(QByteArray, answer);
        QFETCH(int, portOffset);
        QFETCH(QByteArray, expectedName);
        QFETCH(QSize, expectedSize);
        OpenServer s;
        if (!name.isNull())
            s.server->SetName(name);
        if (size.isValid())
            s.server->SetVideoSize(size);
        QCOMPARE(s.server->GetName(), QString::fromUtf8(expectedName));
        QCOMPARE(s.server->GetVideoSize(), expectedSize);
        QVERIFY(s.open(password));

        RawClient c("127.0.0.22");
        const QByteArray got = c.login(s.ports.command, password.toUtf8());
        answer.replace(portOffset, 4, le32(s.ports.media));
        QCOMPARE(got, answer);

        QDataStream in(got);
        in.setByteOrder(IMediaTransport::SysByteOrder());
        CPduBase header;
        QVERIFY(header.Decode(in));
        CServiceLoginRespPdu resp;
        QVERIFY(resp.Decode(in));
        QCOMPARE(QByteArray::fromStdString(resp.GetName()), expectedName);
        QCOMPARE(resp.GetResult(), 0u);
        QCOMPARE(resp.GetDataPort(), unsigned(s.ports.media));
        QCOMPARE(int(resp.GetVideoWidth()), expectedSize.width());
        QCOMPARE(int(resp.GetVideoHeight()), expectedSize.height());
    }

    void threeClientsReceiveEverything()
    {
        testsupport::LogCapture log;
        OpenServer s;
        QVERIFY(s.open());
        QVERIFY(log.contains("CMediaServer::Openn, aaddress=127.0.0.21:"));
        RawClient a("127.0.0.22"), b("127.0.0.23"), c("127.0.0.24");
        RawClient* clients[] = {&a, &b, &c};
        for (RawClient* client : clients)
            QVERIFY(s.attach(*client));
        QCOMPARE(s.server->ClientCount(), 3);
        QVERIFY(s.server->HasClients());
        QCOMPARE(s.server->ClientIPs(), QStringList({"127.0.0.22", "127.0.0.23", "127.0.0.24"}));

        // Their commands reach the owner's sink.
        a.sendCommand(0xA1);
        b.sendCommand(0xB2);
        c.sendCommand(0xC3);
        QVERIFY(waitFor([&] { return s.sink.received.size() == 3; }));
        QList<quint32> values;
        for (const auto& r : s.sink.received) {
            QCOMPARE(quint32(r.first), kTestCommand);
            values.append(r.second);
        }
        std::sort(values.begin(), values.end());
        QCOMPARE(values, QList<quint32>({0xA1, 0xB2, 0xC3}));

        // Frames of every size class and kind, commands between them.
        const int sizes[] = {1000, 1, 70000, 204800, 250000};
        const signed char kinds[] = {'I', 'P', 'P', 'I', static_cast<signed char>(0x90)};
        const int n = 5;
        for (int i = 0; i < n; ++i) {
            const QByteArray payload = pattern(sizes[i], i);
            QVERIFY(s.server->SendVideoData(payload.constData(), payload.size(), kinds[i]));
            TestCommandPdu command(0x5000 + i);
            QVERIFY(s.server->SendCommand(command));
        }
        long total = 0;
        for (int size : sizes)
            total += 24 + size;
        for (RawClient* client : clients) {
            QVERIFY(waitFor([&] { return client->videoIn.size() >= total && client->commandsOfType(kTestCommand).size() == n; }));
            QCOMPARE(long(client->videoIn.size()), total);
        }

        const quint32 first = quint32(
            qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(a.videoIn.constData()) + 20));
        for (RawClient* client : clients) {
            QCOMPARE(client->videoIn.left(24), headerBytes(1000, 'I', first));
            const QList<ServerFrame> frames = client->takeFrames();
            QCOMPARE(frames.size(), n);
            for (int i = 0; i < n; ++i) {
                QCOMPARE(frames[i].magic, 0x44524F4Bu);
                QCOMPARE(frames[i].constant, 10000u);
                QCOMPARE(frames[i].payloadSize, quint32(sizes[i]));
                QCOMPARE(frames[i].kind, qint32(kinds[i]));
                QCOMPARE(frames[i].version, 1u);
                QCOMPARE(frames[i].number, first + quint32(i));
                QVERIFY(frames[i].payload == pattern(sizes[i], i));
            }
            const QList<QByteArray> commands = client->commandsOfType(kTestCommand);
            QCOMPARE(commands[0], hex("01 10 FA 7F 10 00 00 00 00 50 00 00 FE EF 05 80"));
            for (int i = 0; i < n; ++i)
                QCOMPARE(commands[i], commandFrame(kTestCommand, le32(0x5000 + i)));
        }
    }

    void wrongPasswordRejected_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::newRow("wrong") << QByteArray("Zq7-guess");
        QTest::newRow("prefix") << QByteArray("Zq7-secre");
        QTest::newRow("empty") << QByteArray();
    }

    void wrongPasswordRejected()
    {
        QFETCH(QByteArray, password);
        testsupport::LogCapture log;
        OpenServer s;
        QVERIFY(s.open("Zq7-secret"));
        RawClient good("127.0.0.22");
        QVERIFY(s.attach(good, "Zq7-secret"));

        RawClient bad("127.0.0.25");
        QCOMPARE(bad.login(s.ports.command, password),
                 hex("22 03 FA 7F 2D 00 00 00 09 00 00 00 71 74 20 74 61 6D 73 65 6C FF FF FF FF"
                     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 DD FC 05 80"));
        QVERIFY(waitFor([&] { return bad.closedByServer(); }));
        QVERIFY(!s.server->ClientIPs().contains("127.0.0.25"));
        // Its video channel gets it nowhere either.
        QVERIFY(bad.connectVideo(s.ports.media));
        QTest::qWait(50);
        QCOMPARE(s.server->ClientIPs(), QStringList({"127.0.0.22"}));

        const QByteArray payload = pattern(1000, 1);
        QVERIFY(s.server->SendVideoData(payload.constData(), payload.size(), 'I'));
        TestCommandPdu command(7);
        QVERIFY(s.server->SendCommand(command));
        QVERIFY(waitFor([&] { return good.videoIn.size() == 1024 && good.commandsOfType(kTestCommand).size() == 1; }));
        QTest::qWait(50);
        QVERIFY(bad.videoIn.isEmpty());
        QCOMPARE(bad.commands.size(), 2); // the refusal, then the logout
        QCOMPARE(bad.commands[1], kLogoutBytes);
        QCOMPARE(s.server->ClientIPs(), QStringList({"127.0.0.22"}));

        for (const QString& line : log.lines())
            QVERIFY2(!line.contains("Zq7"), qPrintable(line));
    }

    void neverLoggedInReceivesNothing()
    {
        testsupport::LogCapture log;
        OpenServer s;
        QVERIFY(s.open());
        RawClient good("127.0.0.22");
        QVERIFY(s.attach(good));

        RawClient silent("127.0.0.26");
        QVERIFY(silent.connectCommand(s.ports.command));
        QVERIFY(waitFor([&] { return s.server->Acceptor().PendingCount() == 1; }));
        silent.sendCommand(0xDEAD);
        QVERIFY(silent.connectVideo(s.ports.media));
        QVERIFY(waitFor([&] {
            return log.contains("CMediaServer::OnTransportIndication, client not logged in. drop, ip=127.0.0.26");
        }));
        QVERIFY(waitFor([&] { return silent.closedByServer(); }));
        QCOMPARE(s.server->ClientIPs(), QStringList({"127.0.0.22"}));
        QCOMPARE(s.server->Acceptor().PendingCount(), 0);

        const QByteArray payload = pattern(500, 2);
        QVERIFY(s.server->SendVideoData(payload.constData(), payload.size(), 'P'));
        TestCommandPdu command(8);
        QVERIFY(s.server->SendCommand(command));
        QVERIFY(waitFor([&] { return good.videoIn.size() == 524 && good.commandsOfType(kTestCommand).size() == 1; }));
        QVERIFY(silent.cmdRaw.isEmpty());
        QVERIFY(silent.videoIn.isEmpty());
        QVERIFY(s.sink.received.isEmpty());
    }

    void noClientTakesNoBuffer()
    {
        OpenServer s;
        BufferCapture capture(*s.server);
        const QByteArray payload = pattern(1000, 3);
        // Neither before Openn nor while open without a client.
        QVERIFY(!s.server->SendVideoData(payload.constData(), payload.size(), 'I'));
        QVERIFY(s.open());
        QVERIFY(!s.server->HasClients());
        QVERIFY(!s.server->SendVideoData(payload.constData(), payload.size(), 'I'));
        QVERIFY(!s.server->SendAudioData(payload.constData(), payload.size()));
        QCOMPARE(s.server->MediaBuffer().SmallPoolCount(), 0);
        QCOMPARE(s.server->MediaBuffer().LargePoolCount(), 0);
        QVERIFY(capture.items.isEmpty());
        TestCommandPdu command(1);
        QVERIFY(s.server->SendCommand(command));
    }

    void emptyFramesRefused_data()
    {
        QTest::addColumn<bool>("nullData");
        QTest::addColumn<int>("size");
        QTest::newRow("size 0") << false << 0;
        QTest::newRow("negative size") << false << -5;
        QTest::newRow("null data") << true << 1000;
    }

    void emptyFramesRefused()
    {
        QFETCH(bool, nullData);
        QFETCH(int, size);
        OpenServer s;
        QVERIFY(s.open());
        RawClient c("127.0.0.22");
        QVERIFY(s.attach(c));
        BufferCapture capture(*s.server);
        const QByteArray payload = pattern(1000, 4);
        const char* data = nullData ? nullptr : payload.constData();
        QVERIFY(!s.server->SendVideoData(data, size, 'I'));
        QVERIFY(!s.server->SendAudioData(data, size));
        QVERIFY(capture.items.isEmpty());
        QCOMPARE(s.server->MediaBuffer().SmallPoolCount() + s.server->MediaBuffer().LargePoolCount(), 0);
    }

    void frameBuffer_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("capacity");
        QTest::addColumn<bool>("large");
        QTest::newRow("1000") << 1000 << 204800 << false;
        QTest::newRow("fills a small buffer") << 204776 << 204800 << false;
        QTest::newRow("one past small") << 204777 << 1048576 << true;
        QTest::newRow("204800") << 204800 << 1048576 << true;
    }

    void frameBuffer()
    {
        QFETCH(int, size);
        QFETCH(int, capacity);
        QFETCH(bool, large);
        OpenServer s;
        QVERIFY(s.open());
        RawClient c("127.0.0.22");
        QVERIFY(s.attach(c));
        BufferCapture capture(*s.server);
        const QByteArray payload = pattern(size, 5);
        QVERIFY(s.server->SendVideoData(payload.constData(), payload.size(), 'P'));

        QCOMPARE(capture.items.size(), 1);
        const BufferCapture::Item item = capture.items[0];
        QVERIFY(item.isVideo);
        QCOMPARE(item.length, size + 24);
        QCOMPARE(item.capacity, capacity);
        QCOMPARE(item.references, 2); // the pool's and the one in flight
        const quint32 number = qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(item.bytes.constData()) + 20);
        QCOMPARE(item.bytes.left(24), headerBytes(quint32(size), 'P', number));
        QVERIFY(item.bytes.mid(24) == payload);
        QCOMPARE(s.server->MediaBuffer().SmallPoolCount(), large ? 0 : 1);
        QCOMPARE(s.server->MediaBuffer().LargePoolCount(), large ? 1 : 0);

        QVERIFY(waitFor([&] { return c.videoIn.size() >= size + 24; }));
        QVERIFY(c.videoIn == item.bytes);
        // Back in the pool with only the pool's reference.
        QVERIFY(waitFor([&] { return !item.buffer->IsUsed(); }));
        QCOMPARE(item.buffer->GetReference(), 1);
    }

    void frameNumbersSharedByServers()
    {
        OpenServer s1, s2, idle;
        QVERIFY(s1.open());
        QVERIFY(s2.open());
        QVERIFY(idle.open());
        RawClient a("127.0.0.22"), b("127.0.0.23");
        QVERIFY(s1.attach(a));
        QVERIFY(s2.attach(b));
        BufferCapture c1(*s1.server), c2(*s2.server);
        const QByteArray payload = pattern(1000, 6);
        QVERIFY(s1.server->SendVideoData(payload.constData(), payload.size(), 'I'));
        QVERIFY(s2.server->SendVideoData(payload.constData(), payload.size(), 'P'));
        // A frame dropped for want of a client takes no number.
        QVERIFY(!idle.server->SendVideoData(payload.constData(), payload.size(), 'P'));
        QVERIFY(s1.server->SendVideoData(payload.constData(), payload.size(), 'P'));
        QVERIFY(s2.server->SendAudioData(payload.constData(), payload.size()));

        auto number = [](const BufferCapture::Item& item) {
            return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(item.bytes.constData()) + 20);
        };
        QCOMPARE(c1.items.size(), 2);
        QCOMPARE(c2.items.size(), 2);
        const quint32 n = number(c1.items[0]);
        QVERIFY(n >= 1);
        QCOMPARE(number(c2.items[0]), n + 1);
        QCOMPARE(number(c1.items[1]), n + 2);
        QCOMPARE(number(c2.items[1]), n + 3);
    }

    void audioIsFramedButNotSent()
    {
        OpenServer s;
        QVERIFY(s.open());
        RawClient c("127.0.0.22");
        QVERIFY(s.attach(c));
        BufferCapture capture(*s.server);
        const QByteArray audio = pattern(100, 7);
        QVERIFY(s.server->SendAudioData(audio.constData(), audio.size()));
        QCOMPARE(capture.items.size(), 1);
        const BufferCapture::Item item = capture.items[0];
        QVERIFY(!item.isVideo);
        const quint32 number = qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(item.bytes.constData()) + 20);
        QCOMPARE(item.bytes.left(24), hex("4B 4F 52 44 10 27 00 00 64 00 00 00 41 00 00 00 01 00 00 00") + le32(number));
        QVERIFY(waitFor([&] { return !item.buffer->IsUsed(); }));
        QCOMPARE(item.buffer->GetReference(), 1);

        // The video channel carries only the next video frame.
        const QByteArray video = pattern(10, 8);
        QVERIFY(s.server->SendVideoData(video.constData(), video.size(), 'I'));
        QVERIFY(waitFor([&] { return c.videoIn.size() >= 34; }));
        QCOMPARE(c.videoIn.left(24), headerBytes(10, 'I', number + 1));
        QCOMPARE(c.videoIn.size(), 34);
    }

    void poolHoldsOnlyInFlight_data()
    {
        QTest::addColumn<int>("burst");
        QTest::newRow("one at a time") << 1;
        QTest::newRow("bursts of 4") << 4;
    }

    void poolHoldsOnlyInFlight()
    {
        QFETCH(int, burst);
        OpenServer s;
        QVERIFY(s.open());
        RawClient c("127.0.0.22");
        QVERIFY(s.attach(c));
        const QByteArray payload = pattern(3000, 9);
        const int rounds = 50;
        int received = 0;
        for (int r = 0; r < rounds; ++r) {
            for (int j = 0; j < burst; ++j)
                QVERIFY(s.server->SendVideoData(payload.constData(), payload.size(), 'P'));
            QVERIFY(waitFor([&] {
                received += c.takeFrames().size();
                return received == (r + 1) * burst;
            }));
        }
        CMediaBuffer& pool = s.server->MediaBuffer();
        QCOMPARE(pool.SmallPoolCount(), burst);
        QCOMPARE(pool.LargePoolCount(), 0);
        // All of them free again: taking that many creates none.
        QList<CRefBuff*> taken;
        for (int j = 0; j < burst; ++j)
            taken.append(pool.GetFreeBuff(3024, false));
        QCOMPARE(pool.SmallPoolCount(), burst);
        for (CRefBuff* b : taken)
            pool.DoFreeBuffer(b, false);
    }

    void lostClientLeavesMap()
    {
        testsupport::LogCapture log;
        OpenServer s;
        QVERIFY(s.open());
        RawClient a("127.0.0.22"), b("127.0.0.23");
        QVERIFY(s.attach(a));
        QVERIFY(s.attach(b));
        a.video.abort();
        a.cmd.abort();
        QVERIFY(waitFor([&] { return s.server->ClientCount() == 1; }));
        QVERIFY(log.contains("CMediaServer::OnTransportDisconnect, reason=-1,ip=127.0.0.22"));
        QCOMPARE(s.server->ClientIPs(), QStringList({"127.0.0.23"}));

        const QByteArray payload = pattern(200, 10);
        QVERIFY(s.server->SendVideoData(payload.constData(), payload.size(), 'I'));
        QVERIFY(waitFor([&] { return b.videoIn.size() == 224; }));

        b.cmd.abort();
        QVERIFY(waitFor([&] { return !s.server->HasClients(); }));
        QVERIFY(!s.server->SendVideoData(payload.constData(), payload.size(), 'I'));
    }

    void closeLogsOutClients()
    {
        testsupport::LogCapture log;
        OpenServer s;
        QVERIFY(s.open());
        RawClient a("127.0.0.22"), b("127.0.0.23");
        QVERIFY(s.attach(a));
        QVERIFY(s.attach(b));
        s.server->Close();
        QVERIFY(log.contains("CMediaServer::Close, m_clients=2"));
        QCOMPARE(s.server->ClientCount(), 0);
        for (RawClient* client : {&a, &b}) {
            QVERIFY(waitFor([&] { return client->closedByServer(); }));
            QCOMPARE(client->commands.last(), kLogoutBytes);
        }
        const QByteArray payload = pattern(100, 11);
        QVERIFY(!s.server->SendVideoData(payload.constData(), payload.size(), 'I'));
        // Closed, it opens again on the same ports.
        QVERIFY(s.open());
        RawClient again("127.0.0.22");
        QVERIFY(s.attach(again));
        QVERIFY(s.server->SendVideoData(payload.constData(), payload.size(), 'I'));
        QVERIFY(waitFor([&] { return again.videoIn.size() == 124; }));
    }

    void sameHostReplacesOldSession()
    {
        testsupport::LogCapture log;
        OpenServer s;
        QVERIFY(s.open());
        RawClient older("127.0.0.22"), newer("127.0.0.22");
        QVERIFY(s.attach(older));
        const QByteArray answer = newer.login(s.ports.command, QByteArray());
        QCOMPARE(loginResult(answer), 0u);
        QVERIFY(newer.connectVideo(s.ports.media));
        QVERIFY(waitFor([&] { return log.contains("CMediaServer::OnTransportIndication, replace old client. ip=127.0.0.22"); }));
        QVERIFY(waitFor([&] { return older.closedByServer(); }));
        QTest::qWait(50);
        QCOMPARE(s.server->ClientCount(), 1);

        const QByteArray payload = pattern(300, 12);
        QVERIFY(s.server->SendVideoData(payload.constData(), payload.size(), 'I'));
        QVERIFY(waitFor([&] { return newer.videoIn.size() == 324; }));
        QVERIFY(older.videoIn.isEmpty());
    }

    void secondLoginWithWrongPasswordDropsClient()
    {
        testsupport::LogCapture log;
        OpenServer s;
        QVERIFY(s.open("Zq7-secret"));
        RawClient c("127.0.0.22");
        QVERIFY(s.attach(c, "Zq7-secret"));
        c.sendLogin("Zq7-guess");
        QVERIFY(waitFor([&] { return c.closedByServer(); }));
        QCOMPARE(loginResult(c.commandsOfType(kLoginResp).last()), 0xFFFFFFFFu);

        const QByteArray payload = pattern(100, 13);
        s.server->SendVideoData(payload.constData(), payload.size(), 'I');
        TestCommandPdu command(9);
        QVERIFY(s.server->SendCommand(command));
        QVERIFY(waitFor([&] { return !s.server->HasClients(); }));
        QVERIFY(log.contains("CMediaServer::OnTransportDisconnect, reason=-1,ip=127.0.0.22"));
        QVERIFY(!s.server->SendVideoData(payload.constData(), payload.size(), 'I'));
        QVERIFY(c.videoIn.isEmpty());
        QVERIFY(c.commandsOfType(kTestCommand).isEmpty());
    }

    void destroyWhileServing()
    {
        testsupport::LogCapture log;
        OpenServer s;
        QVERIFY(s.open());
        RawClient a("127.0.0.22"), b("127.0.0.23");
        QVERIFY(s.attach(a));
        QVERIFY(s.attach(b));
        const QByteArray payload = pattern(100, 14);
        QVERIFY(s.server->SendVideoData(payload.constData(), payload.size(), 'I'));
        s.server.reset(); // with a frame still queued
        QVERIFY(log.contains("CMediaServer::~CMediaServer, delete."));
        QVERIFY(waitFor([&] { return a.closedByServer() && b.closedByServer(); }));
    }

    void openFailureCloses()
    {
        testsupport::LogCapture log;
        QTcpServer busy;
        QVERIFY(busy.listen(kServerAddress, 0));
        RecordingSourceSink sink;
        CMediaServer server(nullptr);
        QVERIFY(log.contains("CMediaServer::CMediaServer, create. parent="));
        server.SetListenAddress(kServerAddress);
        FreePorts ports;
        QVERIFY(!server.Openn(&sink, IMediaTransport::MakeAddress("h", busy.serverPort()), MediaFlagVideo, short(ports.media)));
        QVERIFY(log.contains("CMediaServer::Openn, acceptor Openn falied."));
        QVERIFY(server.Openn(&sink, IMediaTransport::MakeAddress("h", ports.command), MediaFlagVideo, short(ports.media)));
        server.Close();
    }

    void frameGivenWhileClosingComesBack()
    {
        // A frame given at the very moment the server closes (here from the
        // log line Close writes; from another thread it can come at any time).
        OpenServer s;
        QVERIFY(s.open());
        RawClient c("127.0.0.22");
        QVERIFY(s.attach(c));
        const QByteArray payload = pattern(100, 16);
        static CMediaServer* closing = nullptr;
        static const QByteArray* given = nullptr;
        closing = s.server.get();
        given = &payload;
        const QtMessageHandler previous
            = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
                  if (closing && m.startsWith("CMediaServer::Close, m_clients="))
                      closing->SendVideoData(given->constData(), given->size(), 'I');
              });
        s.server->Close();
        qInstallMessageHandler(previous);
        closing = nullptr;
        CMediaBuffer& pool = s.server->MediaBuffer();
        QVERIFY(waitFor([&] { return pool.FreeCount() == pool.BufferCount(); }, 1000));
    }

    void openTwiceKeepsTheOpenServer()
    {
        testsupport::LogCapture log;
        OpenServer s;
        QVERIFY(s.open());
        QVERIFY(!s.open());
        QVERIFY(log.contains("CMediaServer::Openn, invalid status. server has open."));
        QVERIFY(!log.contains("CMediaServer::Openn, acceptor Openn falied."));
        RawClient c("127.0.0.22");
        QVERIFY(s.attach(c));
        const QByteArray payload = pattern(50, 17);
        QVERIFY(s.server->SendVideoData(payload.constData(), payload.size(), 'I'));
        QVERIFY(waitFor([&] { return c.videoIn.size() == 74; }));
        // Closed, it opens again.
        s.server->Close();
        QVERIFY(s.open());
    }

    void mediaOperationsDoNothing()
    {
        OpenServer s;
        QVERIFY(s.open());
        RawClient c("127.0.0.22");
        QVERIFY(s.attach(c));
        QVERIFY(!s.server->MediaConnect(true));
        QVERIFY(!s.server->MediaConnect(false));
        s.server->CloseMedia();
        const QByteArray payload = pattern(50, 15);
        QVERIFY(s.server->SendVideoData(payload.constData(), payload.size(), 'I'));
        QVERIFY(waitFor([&] { return c.videoIn.size() == 74; }));
        QCOMPARE(s.server->ClientCount(), 1);
    }
};

BREVANT_TEST_MAIN(TstMediaServer)
#include "tst_mediaserver.moc"
