// The frame-stamp SEI: exact bytes written, and found again inside access units.
#include "framestamp.h"
#include "testsupport.h"

using testsupport::hex;

namespace {

QByteArray seiBytes(uint64_t time, uint64_t counter)
{
    std::vector<uint8_t> out;
    framestamp::AppendSei(out, framestamp::FrameStamp{time, counter});
    return QByteArray(reinterpret_cast<const char*>(out.data()), int(out.size()));
}

bool find(const QByteArray& au, framestamp::FrameStamp& stamp)
{
    return framestamp::Find(reinterpret_cast<const uint8_t*>(au.constData()), size_t(au.size()), stamp);
}

} // namespace

class TestFrameStamp : public QObject {
    Q_OBJECT
private slots:
    void writesExactBytes_data();
    void writesExactBytes();
    void findsStampInAccessUnit_data();
    void findsStampInAccessUnit();
};

void TestFrameStamp::writesExactBytes_data()
{
    QTest::addColumn<quint64>("time");
    QTest::addColumn<quint64>("counter");
    QTest::addColumn<QByteArray>("bytes");
    // Start code, NAL type 6, payload type 5, size 32, the UUID, then the two
    // big-endian numbers; 00 00 0x sequences get emulation prevention bytes.
    QTest::newRow("counter 1") << quint64(0x0001020304050607ULL) << quint64(1)
                               << hex("00 00 00 01 06 05 20 62 72 65 76 2D 73 74 61 6D 70 9B 41 8E 27 5C 13"
                                      "00 01 02 03 04 05 06 07 00 00 03 00 00 03 00 00 03 00 01 80");
    QTest::newRow("all ones") << quint64(~0ULL) << quint64(~0ULL)
                              << hex("00 00 00 01 06 05 20 62 72 65 76 2D 73 74 61 6D 70 9B 41 8E 27 5C 13"
                                     "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 80");
}

void TestFrameStamp::writesExactBytes()
{
    QFETCH(quint64, time);
    QFETCH(quint64, counter);
    QFETCH(QByteArray, bytes);
    QCOMPARE(seiBytes(time, counter), bytes);
    framestamp::FrameStamp stamp;
    QVERIFY(find(bytes, stamp));
    QCOMPARE(quint64(stamp.sendTimeUs), time);
    QCOMPARE(quint64(stamp.frameCounter), counter);
}

void TestFrameStamp::findsStampInAccessUnit_data()
{
    QTest::addColumn<QByteArray>("au");
    QTest::addColumn<bool>("found");
    const QByteArray sps = hex("00 00 00 01 67 42 C0 1E DA 02 80 BF E5 C0 44");
    const QByteArray pps = hex("00 00 00 01 68 CE 3C 80");
    const QByteArray slice = hex("00 00 01 65 88 84 00 00 03 00 10");
    // Another maker's SEI (user data unregistered with a different UUID) in front.
    const QByteArray foreignSei = hex("00 00 01 06 05 11 DC 45 E9 BD E6 D9 48 B7 96 2C D8 20 D9 23 EE EF 78 80");
    const QByteArray ours = seiBytes(1734500000123456ULL, 42);
    QTest::newRow("parameter sets, ours, slice") << sps + pps + ours + slice << true;
    QTest::newRow("behind a foreign sei") << foreignSei + ours + slice << true;
    QTest::newRow("foreign sei only") << sps + foreignSei + slice << false;
    QTest::newRow("no sei") << sps + pps + slice << false;
    QTest::newRow("cut inside ours") << sps + ours.left(20) << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestFrameStamp::findsStampInAccessUnit()
{
    QFETCH(QByteArray, au);
    QFETCH(bool, found);
    framestamp::FrameStamp stamp;
    QCOMPARE(find(au, stamp), found);
    if (found) {
        QCOMPARE(quint64(stamp.sendTimeUs), quint64(1734500000123456ULL));
        QCOMPARE(quint64(stamp.frameCounter), quint64(42));
    }
}

BREVANT_TEST_MAIN(TestFrameStamp)
#include "tst_framestamp.moc"
