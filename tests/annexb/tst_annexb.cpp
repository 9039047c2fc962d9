// The NAL units of a byte stream and the access units they make up.
#include "annexb.h"
#include "testsupport.h"

#include <QtTest/QtTest>

using testsupport::hex;

namespace {

const uint8_t* bytes(const QByteArray& b)
{
    return reinterpret_cast<const uint8_t*>(b.constData());
}

// "begin payload end type" of every NAL unit.
QStringList nalsOf(const QByteArray& stream)
{
    QStringList out;
    for (const annexb::Nal& n : annexb::SplitNals(bytes(stream), size_t(stream.size())))
        out << QStringLiteral("%1 %2 %3 %4").arg(n.begin).arg(n.payload).arg(n.end).arg(n.type);
    return out;
}

// One NAL unit with a 4-byte start code.
QByteArray nal(const char* unit)
{
    return hex("00 00 00 01") + hex(unit);
}

const char* const Aud = "09 F0";
const char* const Sps = "67 42 00 1E AB";
const char* const Pps = "68 CE 3C 80";
const char* const Sei = "06 05 01 AA 80";
const char* const Idr = "65 88 84 21"; // first_mb_in_slice 0
const char* const IdrMore = "65 48 84 21"; // first_mb_in_slice 1: the same picture
const char* const P = "41 9A 02 03"; // first_mb_in_slice 0
const char* const EndOfStream = "0B";

} // namespace

class TestAnnexB : public QObject {
    Q_OBJECT
private slots:
    void nals_data();
    void nals();
    void accessUnits_data();
    void accessUnits();
    void hasNal();
};

void TestAnnexB::nals_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("nals");
    QTest::newRow("4- and 3-byte start codes, padding zeros")
        << hex("00 00 00 01 67 42 00 00 01 68 CE 00 00 00 00 01 65 88 00")
        << QStringList {"0 4 6 7", "6 9 11 8", "12 16 18 5"};
    QTest::newRow("bytes before the first start code") << hex("12 34 00 00 01 09 F0") << QStringList {"2 5 7 9"};
    QTest::newRow("no start code") << hex("65 88 84 00 01 02") << QStringList {};
    QTest::newRow("start code at the end") << hex("00 00 01 06 05 00 00 01") << QStringList {"0 3 5 6"};
    QTest::newRow("a start code straight before another") << hex("00 00 01 00 00 01 06 05") << QStringList {"3 6 8 6"};
    QTest::newRow("emulation prevention is no start code")
        << hex("00 00 01 06 00 00 03 01 80") << QStringList {"0 3 9 6"};
}

void TestAnnexB::nals()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, nals);
    QCOMPARE(nalsOf(stream), nals);
}

void TestAnnexB::accessUnits_data()
{
    // Each unit as the bytes it spans, and "key" / "params" for its flags.
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<QByteArray>>("units");
    QTest::addColumn<QStringList>("flags");
    const QByteArray first = nal(Aud) + nal(Sps) + nal(Pps) + nal(Idr);
    QTest::newRow("delimiters") << first + nal(Aud) + nal(P) + nal(Aud) + nal(P)
                                << QList<QByteArray> {first, nal(Aud) + nal(P), nal(Aud) + nal(P)}
                                << QStringList {"key params", "", ""};
    QTest::newRow("a slice with first_mb_in_slice 0 starts a picture")
        << nal(Sps) + nal(Pps) + nal(Idr) + nal(IdrMore) + nal(P) + nal(P)
        << QList<QByteArray> {nal(Sps) + nal(Pps) + nal(Idr) + nal(IdrMore), nal(P), nal(P)}
        << QStringList {"key params", "", ""};
    QTest::newRow("SEI and parameter sets after the slices start the next unit")
        << nal(Idr) + nal(Sei) + nal(P) + nal(Sps) + nal(Pps) + nal(Idr)
        << QList<QByteArray> {nal(Idr), nal(Sei) + nal(P), nal(Sps) + nal(Pps) + nal(Idr)}
        << QStringList {"key", "", "key params"};
    QTest::newRow("end of stream stays with its picture")
        << nal(Idr) + nal(EndOfStream) << QList<QByteArray> {nal(Idr) + nal(EndOfStream)} << QStringList {"key"};
    QTest::newRow("units without slices are left out") << nal(Aud) + nal(Sps) + nal(Aud) + nal(P) + nal(Aud) + nal(Sei)
                                                       << QList<QByteArray> {nal(Aud) + nal(P)} << QStringList {""};
    QTest::newRow("no picture at all") << nal(Sps) + nal(Pps) << QList<QByteArray> {} << QStringList {};
}

void TestAnnexB::accessUnits()
{
    QFETCH(QByteArray, stream);
    QFETCH(QList<QByteArray>, units);
    QFETCH(QStringList, flags);
    QList<QByteArray> got;
    QStringList gotFlags;
    for (const annexb::AccessUnit& u : annexb::SplitAccessUnits(bytes(stream), size_t(stream.size()))) {
        got << stream.mid(int(u.begin), int(u.end - u.begin));
        QStringList f;
        if (u.key)
            f << "key";
        if (u.hasParams)
            f << "params";
        gotFlags << f.join(' ');
    }
    QCOMPARE(got, units);
    QCOMPARE(gotFlags, flags);
}

void TestAnnexB::hasNal()
{
    const QByteArray unit = nal(Aud) + nal(Sei) + hex("00 00 01") + hex(P);
    QVERIFY(annexb::HasNal(bytes(unit), size_t(unit.size()), annexb::NalSei));
    QVERIFY(annexb::HasNal(bytes(unit), size_t(unit.size()), annexb::NalSlice));
    QVERIFY(!annexb::HasNal(bytes(unit), size_t(unit.size()), annexb::NalIdr));
    QVERIFY(!annexb::HasNal(nullptr, 0, annexb::NalSlice));
}

QTEST_GUILESS_MAIN(TestAnnexB)
#include "tst_annexb.moc"
