// CWhoService without any broadcast: the installation key, the datagram
// checks and the node report (driven straight or through a loopback socket).
#include "brevantsettings.h"
#include "testsupport.h"
#include "whotestsupport.h"

#include <QSettings>
#include <QUdpSocket>

using testsupport::hex;

namespace {

// A camera's answer: key "cam-key-0001", name "Brevant Cam", port 2000,
// protocols (2, 5000), connection count 0; 85 bytes ending with the trailer.
QByteArray cameraAnswer()
{
    return hex("38 04 FA 7F 55 00 00 00"                                  // type, length 85
               "0C 00 00 00 63 61 6D 2D 6B 65 79 2D 30 30 30 31"          // new key
               "0C 00 00 00 63 61 6D 2D 6B 65 79 2D 30 30 30 31"          // second key
               "0B 00 00 00 42 72 65 76 61 6E 74 20 43 61 6D"             // show name
               "D0 07"                                                    // port 2000
               "01 00 00 00 02 00 88 13"                                  // one protocol: 2, 5000
               "63 00 00 00"                                              // number A 99, connect count 0
               "00 00 00 00 00 00 00 00"                                  // extra count 0, spare
               "C7 FB 05 80 C7 FB 05 80");                                // check word, trailer
}

// Key " k " (spaces around), name "N", port 5000, protocols (1,1) (2,2) (2,3),
// connection count 3, two extra strings "ab" and "".
QByteArray paddedKeyAnswer()
{
    return hex("38 04 FA 7F 4B 00 00 00"
               "03 00 00 00 20 6B 20 03 00 00 00 20 6B 20"
               "01 00 00 00 4E"
               "88 13"
               "03 00 00 00 01 00 01 00 02 00 02 00 02 00 03 00"
               "63 00 03 00"
               "02 00 00 00 02 00 00 00 61 62 00 00 00 00"
               "00 00 00 00 C7 FB 05 80 C7 FB 05 80");
}

// Key "k", name "n", port 2000, only protocol type 1.
QByteArray clientLikeAnswer()
{
    return hex("38 04 FA 7F 35 00 00 00 01 00 00 00 6B 01 00 00 00 6B 01 00 00 00 6E D0 07"
               "01 00 00 00 01 00 88 13 63 00 00 00 00 00 00 00 00 00 00 00 C7 FB 05 80 C7 FB 05 80");
}

QByteArray withWord(QByteArray bytes, int offset, const char* word)
{
    const QByteArray w = hex(word);
    bytes.replace(offset, 4, w);
    return bytes;
}

} // namespace

class TestWhoService : public QObject {
    Q_OBJECT
private slots:
    void broadcastKey_data();
    void broadcastKey();
    void handleDatagram_data();
    void handleDatagram();
    void noSinkWarns();
    void readPassEndsAtBadDatagram();
    void serviceDescriptionAndIndicate();
    void localAddressesSkipLoopback();
};

void TestWhoService::broadcastKey_data()
{
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("before");
    QTest::newRow("absent") << false << QString();
    QTest::newRow("empty") << true << QString();
    QTest::newRow("kept") << true << QStringLiteral("not-a-hex-digest but kept");
}

void TestWhoService::broadcastKey()
{
    QFETCH(bool, stored);
    QFETCH(QString, before);
    {
        QSettings s(BrevantSettings::Organisation, BrevantSettings::Application);
        s.remove("application/BroadcastKey");
        if (stored)
            s.setValue("application/BroadcastKey", before);
    }
    testsupport::LogCapture log;
    QString first;
    {
        CWhoService service;
        QSettings s(BrevantSettings::Organisation, BrevantSettings::Application);
        first = s.value("application/BroadcastKey").toString();
    }
    QVERIFY(log.contains("CWhoService::CWhoService, create. parent="));
    QVERIFY(log.contains("CWhoService::~CWhoService, delete."));
    if (before.isEmpty())
        QVERIFY2(QRegularExpression("^[0-9a-f]{32}$").match(first).hasMatch(), qPrintable(first));
    else
        QCOMPARE(first, before);
    // A second service (a restart) reuses what the first stored.
    CWhoService again;
    QSettings s(BrevantSettings::Organisation, BrevantSettings::Application);
    QCOMPARE(s.value("application/BroadcastKey").toString(), first);
}

void TestWhoService::handleDatagram_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("continuePass");
    QTest::addColumn<QList<WhoUpdate>>("expected");

    const QList<WhoUpdate> none;
    QTest::newRow("camera answer") << cameraAnswer() << true
                                   << QList<WhoUpdate>{{"cam-key-0001", "Brevant Cam", "198.18.0.21:2000", 0}};
    QTest::newRow("trimmed key, several type 2, extras")
        << paddedKeyAnswer() << true << QList<WhoUpdate>{{"k", "N", "198.18.0.21:5000", 3}};
    QTest::newRow("no protocol type 2") << clientLikeAnswer() << true << none;
    QTest::newRow("length word differs") << withWord(cameraAnswer(), 4, "56 00 00 00") << false << none;
    QTest::newRow("manual search type") << withWord(withWord(cameraAnswer(), 0, "39 04 FA 7F"), 81, "C6 FB 05 80")
                                        << false << none;
    QTest::newRow("old search request type")
        << withWord(withWord(cameraAnswer(), 0, "D3 00 FA 7F"), 81, "2C FF 05 80") << false << none;
    QTest::newRow("trailer is not the complement") << withWord(cameraAnswer(), 81, "C7 FB 05 81") << false << none;
    QTest::newRow("own broadcast ends in zeros") << withWord(cameraAnswer(), 81, "00 00 00 00") << false << none;
    QTest::newRow("header only") << hex("38 04 FA 7F 0C 00 00 00 C7 FB 05 80") << true << none;
    QTest::newRow("shorter than a header") << hex("38 04 FA 7F 08 00 00 00") << false << none;
    QTest::newRow("empty") << QByteArray() << false << none;
    // A protocol count the datagram cannot hold: decoding stops, nothing to report.
    QTest::newRow("protocol count too large")
        << withWord(cameraAnswer(), 57, "FF FF FF 7F") << true << none;
}

void TestWhoService::handleDatagram()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, continuePass);
    QFETCH(QList<WhoUpdate>, expected);
    TestableWho service;
    RecordingSink sink;
    service.setSink(&sink);
    QCOMPARE(service.HandleDatagram(datagram, QHostAddress("198.18.0.21")), continuePass);
    QCOMPARE(sink.updates, expected);
}

void TestWhoService::noSinkWarns()
{
    TestableWho service;
    testsupport::LogCapture log;
    QVERIFY(!service.HandleDatagram(cameraAnswer(), QHostAddress("198.18.0.21")));
    QVERIFY(log.contains("CWhoService::onWhoReceived, m_sink is null."));
}

void TestWhoService::readPassEndsAtBadDatagram()
{
    QUdpSocket receiver;
    QVERIFY(receiver.bind(QHostAddress("127.0.0.1"), 0));
    QUdpSocket sender;
    QVERIFY(sender.bind(QHostAddress("127.0.0.1"), 0));
    const QByteArray bad = withWord(cameraAnswer(), 4, "56 00 00 00");
    sender.writeDatagram(bad, receiver.localAddress(), receiver.localPort());
    sender.writeDatagram(cameraAnswer(), receiver.localAddress(), receiver.localPort());
    sender.writeDatagram(paddedKeyAnswer(), receiver.localAddress(), receiver.localPort());
    QVERIFY(testsupport::waitFor([&] { return receiver.hasPendingDatagrams(); }));
    QTest::qWait(50);

    TestableWho service;
    RecordingSink sink;
    service.setSink(&sink);
    service.onWhoReceived(&receiver);
    QVERIFY(sink.updates.isEmpty());
    QVERIFY(receiver.hasPendingDatagrams()); // left for the next readyRead()
    service.onWhoReceived(&receiver);
    // One pass reads everything that is well formed; the address is the
    // sender's with the advertised port, not the port it was sent from.
    const QList<WhoUpdate> expected{{"cam-key-0001", "Brevant Cam", "127.0.0.1:2000", 0},
                                    {"k", "N", "127.0.0.1:5000", 3}};
    QCOMPARE(sink.updates, expected);
    QVERIFY(!receiver.hasPendingDatagrams());
}

void TestWhoService::serviceDescriptionAndIndicate()
{
    CWhoService service;
    QVERIFY(service.UpdateService("RuvizizazuVuzira", "Orvex", "", 4002, 0));
    QVERIFY(service.UpdateStatus(7));
    // Without listening-only mode there is no socket to announce from.
    QVERIFY(!service.ConnectIndicate(QString(), "198.18.0.10", 5544));
    // Stopping an idle service changes nothing.
    service.StoppSearch();
}

void TestWhoService::localAddressesSkipLoopback()
{
    TestableWho service;
    service.getlocalIPs();
    for (const AddrInfo& a : service.localAddresses()) {
        QVERIFY(a.ip() != "127.0.0.1");
        QHostAddress ip(a.ip()), mask(a.netmast()), bcast(a.broadcast());
        QCOMPARE(ip.protocol(), QAbstractSocket::IPv4Protocol);
        QCOMPARE(mask.protocol(), QAbstractSocket::IPv4Protocol);
        QCOMPARE(bcast.protocol(), QAbstractSocket::IPv4Protocol);
    }
    AddrInfo info;
    info.setIP("198.18.0.10");
    info.setNetmast("255.255.255.0");
    info.setBroadcast("198.18.0.255");
    QCOMPARE(info.ip(), QString("198.18.0.10"));
    QCOMPARE(info.netmast(), QString("255.255.255.0"));
    QCOMPARE(info.broadcast(), QString("198.18.0.255"));
}

BREVANT_TEST_MAIN(TestWhoService)
#include "tst_whoservice.moc"
