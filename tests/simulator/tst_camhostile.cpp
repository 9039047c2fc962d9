// brevant-cam on a hostile network: bursts, floods, clients that never read,
// too many clients and garbage, each with a good client probing beside it.
// The good client must keep its service: every keep-alive answered well
// inside the client's 11 s silence limit, the images it asks for, and video.
#include "camflood.h"
#include "testsupport.h"

class TestCamHostile : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(QFile::exists(camtest::program("brevant-cam"))); }
    void goodClientKeepsService_data();
    void goodClientKeepsService();
};

void TestCamHostile::goodClientKeepsService_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("floodMs");
    // What the camera may still serve at the end, the probe's connections included.
    QTest::addColumn<int>("maxSessions");
    QTest::addColumn<int>("maxVideo");
    QTest::newRow("image burst") << "image-burst" << 3000 << 2 << 1;
    // Closed once nothing could be sent to it for 10 s.
    QTest::newRow("deaf image requester") << "deaf-image-requester" << 14000 << 1 << 1;
    // At most 32 video connections (--max-clients); the rest are refused.
    QTest::newRow("deaf video clients") << "deaf-video-clients" << 3000 << 1 << 32;
    QTest::newRow("keep-alive flood") << "keep-alive-flood" << 3000 << 2 << 1;
    QTest::newRow("snapshot flood") << "snapshot-flood" << 3000 << 2 << 1;
    // Closed after eight bad frames.
    QTest::newRow("garbage") << "garbage" << 3000 << 1 << 1;
    QTest::newRow("crowd") << "crowd" << 3000 << 32 << 1;
}

void TestCamHostile::goodClientKeepsService()
{
    QFETCH(QString, scenario);
    QFETCH(int, floodMs);
    QFETCH(int, maxSessions);
    QFETCH(int, maxVideo);
    camflood::Options o;
    o.program = camtest::program("brevant-cam");
    // An address per case and per run, so that runs from other trees at the
    // same time do not meet.
    o.address = QStringLiteral("127.9.%1.%2")
                    .arg(20 + QCoreApplication::applicationPid() % 200)
                    .arg(100 + camflood::caseNames().indexOf(scenario));
    o.commandPort = 2000;
    o.cameraArgs = QStringList {"--size", "320x240"};
    o.floodMs = floodMs;
    camflood::Result r;
    QString why;
    QVERIFY2(camflood::run(scenario, o, r, why), qPrintable(why));
    const QString text = camflood::header() + QLatin1Char('\n') + camflood::row(r);
    qInfo().noquote() << text;
    QVERIFY2(r.alive, qPrintable(text));
    QVERIFY2(!r.probeLost, qPrintable(text));
    QVERIFY2(r.probesSent > 0 && r.probesAnswered == r.probesSent, qPrintable(text));
    QVERIFY2(r.worstRttMs < 5000, qPrintable(text));
    QVERIFY2(r.imagesAsked > 0 && r.imagesServed >= r.imagesAsked - 1, qPrintable(text));
    QVERIFY2(r.videoFps > 0, qPrintable(text));
    QVERIFY2(r.cameraSessions >= 1 && r.cameraSessions <= maxSessions, qPrintable(text));
    QVERIFY2(r.cameraVideo >= 1 && r.cameraVideo <= maxVideo, qPrintable(text));
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory back for a while: no bound to check.
#else
    QVERIFY2(r.peakRssKb < 256 * 1024, qPrintable(text));
#endif
    QVERIFY2(r.logBytes < 2 * 1024 * 1024, qPrintable(text));
}

BREVANT_TEST_MAIN(TestCamHostile)
#include "tst_camhostile.moc"
