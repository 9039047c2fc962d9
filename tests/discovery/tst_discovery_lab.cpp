// CWhoService on a network of its own: run by scripts/netns-run, which builds
// the lab (client 198.18.0.10, cameras .21 .22 .23, a sink claiming the rest
// of 198.18.0.0/24) and runs this program in the client namespace.
#include "brevantsettings.h"
#include "camprocess.h"
#include "testsupport.h"
#include "whotestsupport.h"

#include <QFile>
#include <QSet>
#include <QSettings>
#include <QTcpSocket>
#include <memory>

using testsupport::hex;

namespace {

const char* kKey = "0123456789abcdef0123456789abcdef";

struct Datagram {
    QString dest, sender;
    quint16 senderPort, localPort;
    QByteArray data;
};

QString binDir()
{
    return qEnvironmentVariable("BREVANT_BINARY_DIR") + QStringLiteral("/bin");
}

// A recording peer in a lab namespace.
class Peer {
public:
    bool start(const QString& ns, const QStringList& extra, const QString& dir)
    {
        m_file = dir + QStringLiteral("/peer-%1.txt").arg(ns);
        m_process.setLabNamespace(ns);
        return m_process.run(binDir() + "/lab_peer", QStringList {"--out", m_file} + extra)
            && m_process.waitForLog("lab_peer: listening", 10000);
    }
    QList<Datagram> datagrams() const
    {
        QList<Datagram> out;
        QFile f(m_file);
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QList<QByteArray> w = line.split(' ');
            if (w.size() != 4)
                continue;
            const QList<QByteArray> sender = w[1].split(':');
            out << Datagram{QString::fromLatin1(w[0]), QString::fromLatin1(sender.value(0)),
                            quint16(sender.value(1).toUInt()), quint16(w[2].toUInt()), QByteArray::fromHex(w[3])};
        }
        return out;
    }
    bool waitCount(int n, int ms = 8000) const
    {
        return testsupport::waitFor([&] { return datagrams().size() >= n; }, ms);
    }
    camtest::ChildProcess m_process;

private:
    QString m_file;
};

QByteArray searchDatagram(const char* typeWord, const char* checkWord, const QByteArray& key)
{
    return hex(typeWord) + hex("77 00 00 00 20 00 00 00") + key + hex("20 00 00 00") + key +
           hex("05 00 00 00") + "Orvex" + hex("D4 07 01 00 00 00 01 00 88 13 63 00 00 00 00 00 00 00 00 00 00 00") +
           hex(checkWord) + hex("00 00 00 00");
}

QByteArray broadcastDatagram(const QByteArray& key)
{
    return searchDatagram("38 04 FA 7F", "C7 FB 05 80", key);
}

void setStoredKey(const QString& key)
{
    QSettings s(BrevantSettings::Organisation, BrevantSettings::Application);
    if (key.isNull())
        s.remove("application/BroadcastKey");
    else
        s.setValue("application/BroadcastKey", key);
}

QString storedKey()
{
    QSettings s(BrevantSettings::Organisation, BrevantSettings::Application);
    return s.value("application/BroadcastKey").toString();
}

} // namespace

class TestDiscoveryLab : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void broadcastCycle();
    void keyCreatedOnceAndReused();
    void findsCamerasAndForgetsStoppedOne();
    void answerWithoutType2NeverReported();
    void sweepProbesExactlyTheSubnet();
    void connectIndicateBroadcastsRedirect();
    void stopFromInsideReport();

private:
    std::unique_ptr<camtest::CamProcess> startCamera(const QString& ns, const QString& ip, const QStringList& args);
    QTemporaryDir m_dir;
    QStringList m_cameras;
};

void TestDiscoveryLab::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("BREVANT_LAB_ID"))
        QSKIP("needs the lab network: run through scripts/netns-run (CTest does)");
    m_cameras = qEnvironmentVariable("BREVANT_LAB_CAMERA_IPS").split(' ', Qt::SkipEmptyParts);
    QCOMPARE(m_cameras, (QStringList{"198.18.0.21", "198.18.0.22", "198.18.0.23"}));
    QCOMPARE(qEnvironmentVariable("BREVANT_LAB_CLIENT_IP"), QString("198.18.0.10"));
    QVERIFY(QFile::exists(binDir() + "/brevant-cam"));
    QVERIFY(QFile::exists(binDir() + "/lab_peer"));
}

void TestDiscoveryLab::init()
{
    setStoredKey(kKey);
}

std::unique_ptr<camtest::CamProcess> TestDiscoveryLab::startCamera(
    const QString& ns, const QString& ip, const QStringList& args)
{
    auto p = std::make_unique<camtest::CamProcess>();
    p->setLabNamespace(ns);
    p->startWith(ip, args + QStringList {"--size", "320x240"});
    return p;
}

void TestDiscoveryLab::broadcastCycle()
{
    Peer peer;
    QVERIFY(peer.start("3", {}, m_dir.path()));
    TestableWho service;
    RecordingSink sink;
    service.UpdateService("RuvizizazuVuzira", "Orvex", "", 4002, 0);
    QVERIFY(service.StartSearch(&sink, true));
    QCOMPARE(sink.clears, 1); // the first cycle runs at once
    QVERIFY(peer.waitCount(3));
    const QByteArray expected = broadcastDatagram(kKey);
    QCOMPARE(expected.size(), 119);
    for (const Datagram& d : peer.datagrams()) {
        QCOMPARE(d.dest, QString("255.255.255.255"));
        QCOMPARE(d.sender, QString("198.18.0.10"));
        QCOMPARE(d.senderPort, quint16(4002));
        QCOMPARE(d.data, expected);
    }
    // The next cycle, five seconds on.
    QVERIFY(peer.waitCount(6, 8000));
    QCOMPARE(peer.datagrams().size(), 6);
    QCOMPARE(sink.clears, 2);

    service.StoppSearch();
    QTest::qWait(5500);
    QCOMPARE(peer.datagrams().size(), 6);
    QCOMPARE(sink.clears, 2);

    // Started again, the timer still drives cycles.
    QVERIFY(service.StartSearch(&sink, true));
    QVERIFY(peer.waitCount(9));
    QVERIFY(peer.waitCount(12, 8000));
    QCOMPARE(sink.clears, 4);
    service.StoppSearch();
}

void TestDiscoveryLab::keyCreatedOnceAndReused()
{
    setStoredKey(QString());
    Peer peer;
    QVERIFY(peer.start("3", {}, m_dir.path()));
    RecordingSink sink;
    QString key;
    {
        CWhoService first;
        key = storedKey();
        QVERIFY2(QRegularExpression("^[0-9a-f]{32}$").match(key).hasMatch(), qPrintable(key));
        first.UpdateService("RuvizizazuVuzira", "Orvex", "", 4002, 0);
        first.StartSearch(&sink, true);
        QVERIFY(peer.waitCount(3));
        first.StoppSearch();
    }
    {
        CWhoService second;
        QCOMPARE(storedKey(), key);
        second.UpdateService("RuvizizazuVuzira", "Orvex", "", 4002, 0);
        second.StartSearch(&sink, true);
        QVERIFY(peer.waitCount(6));
        second.StoppSearch();
    }
    const QList<Datagram> got = peer.datagrams();
    QCOMPARE(got.size(), 6);
    for (const Datagram& d : got)
        QCOMPARE(d.data, broadcastDatagram(key.toLatin1()));
}

void TestDiscoveryLab::findsCamerasAndForgetsStoppedOne()
{
    auto one = startCamera("1", "198.18.0.21", {"--name", "Desk One", "--key", "cam-one", "--command-port", "2100"});
    auto two = startCamera(
        "2", "198.18.0.22", {"--name", "Desk Two", "--key", "  cam-two  ", "--command-port", "2200", "--busy", "2"});
    // One client on the first camera: it reports one connection.
    QTcpSocket client;
    client.connectToHost("198.18.0.21", 2100);
    QVERIFY(client.waitForConnected(5000));
    QVERIFY(one->waitForLog("command connection from 198.18.0.10", 10000));

    TestableWho service;
    RecordingSink sink;
    service.UpdateService("RuvizizazuVuzira", "Orvex", "", 4002, 0);
    service.StartSearch(&sink, true);
    QVERIFY(testsupport::waitFor([&] { return sink.count("cam-one") >= 3 && sink.count("cam-two") >= 3; }));
    QTest::qWait(500);
    // Three copies per cycle, each answered; the key comes trimmed, the address
    // is the sender's with the advertised command port.
    QCOMPARE(sink.count("cam-one"), 3);
    QCOMPARE(sink.count("cam-two"), 3);
    for (const WhoUpdate& u : sink.updates) {
        if (u.key == "cam-one")
            QCOMPARE(u, (WhoUpdate{"cam-one", "Desk One", "198.18.0.21:2100", 1}));
        else
            QCOMPARE(u, (WhoUpdate{"cam-two", "Desk Two", "198.18.0.22:2200", 2}));
    }

    QVERIFY(two->signalAndWait(SIGTERM)); // clean exit
    sink.reset();
    QVERIFY(testsupport::waitFor([&] { return sink.clears >= 1; }, 8000));
    QTest::qWait(1500);
    QCOMPARE(sink.count("cam-one"), 3);
    QCOMPARE(sink.count("cam-two"), 0);
    service.StoppSearch();
}

void TestDiscoveryLab::answerWithoutType2NeverReported()
{
    Peer peer;
    QVERIFY(peer.start("3",
                       {"--answer", "no-two,Plain,2300,0,1:5000+3:7", "--answer", "two-twice,Double,2301,4,2:1+2:2"},
                       m_dir.path()));
    TestableWho service;
    RecordingSink sink;
    service.UpdateService("RuvizizazuVuzira", "Orvex", "", 4002, 0);
    service.StartSearch(&sink, true);
    QVERIFY(testsupport::waitFor([&] { return sink.count("two-twice") >= 3; }));
    QTest::qWait(500);
    QCOMPARE(sink.count("no-two"), 0);
    QCOMPARE(sink.count("two-twice"), 3); // one report per answer, however many type 2 entries
    QCOMPARE(sink.updates.first(), (WhoUpdate{"two-twice", "Double", "198.18.0.23:2301", 4}));
    service.StoppSearch();
}

void TestDiscoveryLab::sweepProbesExactlyTheSubnet()
{
    if (qEnvironmentVariableIsEmpty("BREVANT_LAB_SINK_IP"))
        QSKIP("needs the lab's sink namespace (netns-run --sink)");
    auto one = startCamera("1", "198.18.0.21", {"--key", "cam-one", "--command-port", "2100"});
    auto two = startCamera("2", "198.18.0.22", {"--key", "cam-two", "--command-port", "2200"});
    Peer cam3, sinkPeer;
    QVERIFY(cam3.start("3", {}, m_dir.path()));
    QVERIFY(sinkPeer.start("sink", {}, m_dir.path()));

    TestableWho service;
    RecordingSink sink;
    service.UpdateService("RuvizizazuVuzira", "Orvex", "", 4002, 0);
    service.StartSearch(&sink, false); // listening only: no broadcast
    testsupport::LogCapture log;
    service.SendSearchDevices();
    QCOMPARE(sink.finishes, 1);
    QCOMPARE(service.localAddresses().size(), 1);
    QCOMPARE(service.localAddresses().first().ip(), QString("198.18.0.10"));
    int logged = 0;
    for (const QString& line : log.lines())
        logged += line.startsWith("send search ip 198.18.0.") ? 1 : 0;
    QCOMPARE(logged, 253);

    // Everything but the client, the three cameras: 254 - 4 = 250 at the sink.
    QVERIFY(sinkPeer.waitCount(250));
    QVERIFY(cam3.waitCount(1));
    QVERIFY(testsupport::waitFor([&] { return sink.count("cam-one") >= 1 && sink.count("cam-two") >= 1; }));
    QTest::qWait(1000);

    QList<Datagram> all = sinkPeer.datagrams() + cam3.datagrams();
    QMap<QString, int> probed;
    for (const Datagram& d : all) {
        QCOMPARE(d.sender, QString("198.18.0.10"));
        QCOMPARE(d.senderPort, quint16(4002));
        QCOMPARE(d.data, searchDatagram("39 04 FA 7F", "C6 FB 05 80", kKey));
        probed[d.dest] += 1;
    }
    // The two simulated cameras were probed too: each answered its probe once.
    QCOMPARE(sink.count("cam-one"), 1);
    QCOMPARE(sink.count("cam-two"), 1);
    probed["198.18.0.21"] += 1;
    probed["198.18.0.22"] += 1;
    QMap<QString, int> expected;
    for (int host = 1; host <= 254; ++host) {
        if (host != 10)
            expected[QStringLiteral("198.18.0.%1").arg(host)] = 1;
    }
    QCOMPARE(probed, expected); // .1-.9 and .11-.254 once each; never .0, .10 or .255
    service.StoppSearch();
}

void TestDiscoveryLab::connectIndicateBroadcastsRedirect()
{
    Peer peer;
    QVERIFY(peer.start("3", {"--port", "4002"}, m_dir.path()));
    CWhoService service;
    RecordingSink sink;
    QVERIFY(!service.ConnectIndicate(QString(), "198.18.0.10", 5544)); // no listening-only socket yet
    service.StartSearch(&sink, false);
    QVERIFY(service.ConnectIndicate(QString(), "198.18.0.10", 5544));
    QVERIFY(peer.waitCount(1));
    const Datagram d = peer.datagrams().first();
    QCOMPARE(d.dest, QString("255.255.255.255"));
    QCOMPARE(d.senderPort, quint16(14101));
    QCOMPARE(d.localPort, quint16(4002));
    QCOMPARE(d.data, hex("D5 00 FA 7F 1F 00 00 00 0B 00 00 00 31 39 38 2E 31 38 2E 30 2E 31 30 A8 15 00 00 00 00 00 00"));
    service.StoppSearch();
}

void TestDiscoveryLab::stopFromInsideReport()
{
    auto one = startCamera("1", "198.18.0.21", {"--key", "cam-one", "--command-port", "2100"});
    TestableWho service;
    RecordingSink sink;
    sink.onUpdate = [&] { service.StoppSearch(); };
    service.UpdateService("RuvizizazuVuzira", "Orvex", "", 4002, 0);
    service.StartSearch(&sink, true);
    QVERIFY(testsupport::waitFor([&] { return !sink.updates.isEmpty(); }));
    QTest::qWait(500);
    QCOMPARE(sink.updates.size(), 1); // the listening socket went with the stop
}

BREVANT_TEST_MAIN(TestDiscoveryLab)
#include "tst_discovery_lab.moc"
