// brevant-cli inside the network lab that scripts/netns-run builds (CTest
// starts this program in the lab's client namespace): discover finds two
// simulated cameras in camera namespaces with their names, addresses and
// counts; connecting where the lab has no name server or route says why.
#include "camprocess.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

class TestCliLab : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void discoverJson();
    void discoverText();
    void connectFailure_data();
    void connectFailure();

private:
    QStringList m_ips;
    camtest::CamProcess m_cams[2];
};

void TestCliLab::initTestCase()
{
    if (qEnvironmentVariable("BREVANT_LAB_ID").isEmpty())
        QSKIP("not inside a network lab (run through scripts/netns-run)");
    m_ips = qEnvironmentVariable("BREVANT_LAB_CAMERA_IPS").split(' ', Qt::SkipEmptyParts);
    QVERIFY(m_ips.size() >= 2);
    const QStringList picture = {"--size", "160x120", "--fps", "10"};
    m_cams[0].setLabNamespace("1");
    QVERIFY(m_cams[0].startWith(m_ips[0], picture + QStringList {"--name", "Desk A", "--key", "key-a"}));
    m_cams[1].setLabNamespace("2");
    QVERIFY(m_cams[1].startWith(m_ips[1],
        picture + QStringList {"--name", "Desk B", "--key", " key-b ", "--command-port", "2100", "--busy", "2"}));
}

void TestCliLab::discoverJson()
{
    const camtest::CliResult r = camtest::runCli({"discover", "--seconds", "2", "--json"});
    QCOMPARE(r.exitCode, 0);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(r.out, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, r.out.constData());
    QMap<QString, QJsonObject> byName;
    for (const QJsonValue& v : doc.array())
        byName[v.toObject().value("name").toString()] = v.toObject();
    QCOMPARE(byName.size(), 2);
    const QJsonObject a = byName.value("Desk A"), b = byName.value("Desk B");
    QCOMPARE(a.value("address").toString(), m_ips[0] + ":2000");
    QCOMPARE(a.value("key").toString(), QString("key-a"));
    QCOMPARE(a.value("connections").toInt(), 0);
    QCOMPARE(a.value("busy").toBool(), false);
    QCOMPARE(b.value("address").toString(), m_ips[1] + ":2100");
    QCOMPARE(b.value("key").toString(), QString("key-b"));
    QCOMPARE(b.value("connections").toInt(), 2);
    QCOMPARE(b.value("busy").toBool(), true);
}

void TestCliLab::discoverText()
{
    const camtest::CliResult r = camtest::runCli({"discover", "--seconds", "2"});
    QCOMPARE(r.exitCode, 0);
    const QStringList lines = QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts);
    QVERIFY2(lines.contains(QString("Desk A\t%1:2000\tfree").arg(m_ips[0])), r.out.constData());
    QVERIFY2(lines.contains(QString("Desk B\t%1:2100\tbusy (2)").arg(m_ips[1])), r.out.constData());
    QCOMPARE(lines.size(), 2);
}

void TestCliLab::connectFailure_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("reason");
    // The lab reaches no name server and has a route to its own network only.
    QTest::newRow("unresolvable host") << "no-such-camera.invalid:2000"
                                       << "unresolvable host 'no-such-camera.invalid'";
    QTest::newRow("unreachable network") << "198.19.0.1:2000"
                                         << "network unreachable";
}

void TestCliLab::connectFailure()
{
    QFETCH(QString, address);
    QFETCH(QString, reason);
    const camtest::CliResult r = camtest::runCli({"state", address, "--once"});
    QCOMPARE(r.exitCode, 3);
    QVERIFY2(r.err.contains(QString("cannot connect to camera at %1: %2").arg(address, reason).toLocal8Bit()),
        r.err.constData());
}

BREVANT_TEST_MAIN(TestCliLab)
#include "tst_cli_lab.moc"
