#include "IMediaTransport.h"
#include "commpdu.h"
#include "peloruspdu.h"
#include "testsupport.h"

#include <QBuffer>
#include <functional>
#include <memory>

using testsupport::hex;

using PduPtr = std::shared_ptr<CPduBase>;
using PduFactory = std::function<CPduBase*()>;
Q_DECLARE_METATYPE(PduPtr)
Q_DECLARE_METATYPE(PduFactory)
Q_DECLARE_METATYPE(QDataStream::Status)

namespace {

const std::string kKey = "00112233445566778899aabbccddeeff";
#define KEY_HEX "30 30 31 31 32 32 33 33 34 34 35 35 36 36 37 37 38 38 39 39 61 61 62 62 63 63 64 64 65 65 66 66"

QList<SuportProtocol> clientProtocols()
{
    return {SuportProtocol(1, 5000)};
}

// The client's new search PDU: two 32-byte keys, a 5-byte name, one protocol.
#define NEW_SEARCH_FIELDS_HEX                                                                                 \
    "20 00 00 00 " KEY_HEX " 20 00 00 00 " KEY_HEX " 05 00 00 00 44 65 73 6B 31"                              \
    " D4 07 01 00 00 00 01 00 88 13 63 00 00 00 00 00 00 00 00 00 00 00"

// Exactly what Encode writes, into a growing array.
QByteArray encoded(const CPduBase& pdu)
{
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    pdu.Encode(s);
    return bytes;
}

QString str(const std::string& v)
{
    return QString::fromUtf8(v.data(), int(v.size()));
}

// Every wire field of a PDU as text, so decoded objects compare against a literal.
QString fields(const CPduBase& p)
{
    QString out = QString("type=%1").arg(p.GetType(), 0, 16);
    if (auto* x = dynamic_cast<const CServiceLoginRqstPdu*>(&p))
        out += QString(" identity=%1 password=%2 ip=%3 n=%4,%5")
                   .arg(str(x->GetIdentity()), str(x->GetPassword()), str(x->GetIP()))
                   .arg(x->GetFirstNumber())
                   .arg(x->GetSecondNumber());
    else if (auto* x = dynamic_cast<const CServiceLoginRespPdu*>(&p))
        out += QString(" name=%1 result=%2 port=%3 spare=%4 size=%5x%6")
                   .arg(str(x->GetName()))
                   .arg(x->GetResult())
                   .arg(x->GetDataPort())
                   .arg(x->GetSpare())
                   .arg(x->GetVideoWidth())
                   .arg(x->GetVideoHeight());
    else if (auto* x = dynamic_cast<const CServiceKeepAlivePdu*>(&p))
        out += QString(" value=%1").arg(x->GetTimeStamp(), 0, 16);
    else if (auto* x = dynamic_cast<const CConnectRedirectPdu*>(&p))
        out += QString(" host=%1 port=%2").arg(str(x->GetHost())).arg(x->GetPort());
    else if (auto* x = dynamic_cast<const CServiceAppRqst*>(&p))
        out += QString(" source=%1").arg(str(x->GetSource()));
    else if (auto* x = dynamic_cast<const CImageZoomPdu*>(&p))
        out += QString(" rect=%1,%2,%3,%4,%5")
                   .arg(x->GetValue(0))
                   .arg(x->GetValue(1))
                   .arg(x->GetValue(2))
                   .arg(x->GetValue(3))
                   .arg(x->GetValue(4));
    else if (auto* x = dynamic_cast<const CNewSearchPdu*>(&p)) {
        out += QString(" key=%1 key2=%2 name=%3 port=%4 protocols=")
                   .arg(str(x->GetNewKey()), str(x->GetSecondKey()), str(x->GetShowName()))
                   .arg(x->GetPort());
        for (const SuportProtocol& sp : x->GetProtocolList())
            out += QString("%1/%2;").arg(sp.m_type).arg(sp.m_value);
        out += QString(" a=%1 connected=%2 extra=%3 spare=%4 check=%5")
                   .arg(x->GetNumberA())
                   .arg(x->GetNowDeviceConnectNum())
                   .arg(x->GetExtraCount())
                   .arg(x->GetSpare())
                   .arg(x->GetCheckWord(), 0, 16);
    } else if (auto* x = dynamic_cast<const CSearchRqstPdu*>(&p))
        out += QString(" identity=%1 service=%2 node=%3 desc=%4 ip=%5 port=%6 status=%7 spare=%8")
                   .arg(str(x->GetIdentity()), str(x->GetServiceType()), str(x->GetNodeName()),
                        str(x->GetDescription()), str(x->GetRequestIP()))
                   .arg(x->GetPort())
                   .arg(x->GetStatus())
                   .arg(x->GetSpare());
    return out;
}

// A fresh object of the class for a type code, as a receiver would pick it.
CPduBase* createByType(unsigned int type)
{
    switch (type) {
    case PduType::ServiceLoginRqst: return new CServiceLoginRqstPdu;
    case PduType::ServiceLoginResp: return new CServiceLoginRespPdu;
    case PduType::ServiceKeepAlive: return new CServiceKeepAlivePdu;
    case PduType::ServiceLogout: return new CServiceLogoutPdu;
    case PduType::ConnectRedirect: return new CConnectRedirectPdu;
    case PduType::ServiceAppRqst: return new CServiceAppRqst;
    case PduType::ServiceAppIndication: return new CServiceAppIndication;
    case PduType::ImageZoom: return new CImageZoomPdu;
    case PduType::NewSearch: return new CNewSearchPdu;
    case PduType::ManualSearch: return new CManualSearchPdu;
    case PduType::SearchRqst: return new CSearchRqstPdu;
    case PduType::SearchResp: return new CSearchRespPdu;
    }
    return nullptr;
}

CImageZoomPdu* zoom(int a, int b, int c, int d, int e)
{
    auto* z = new CImageZoomPdu;
    z->setRect(a, b, c, d, e);
    return z;
}

} // namespace

class TestPdu : public QObject {
    Q_OBJECT
private slots:
    void typeCodes();
    void lengthMatchesEncode_data();
    void lengthMatchesEncode();
    void wireBytes_data();
    void wireBytes();
    void newSearchDatagramHasZeroTail();
    void redirectPortKeepsLow16Bits();
    void newSearchConsumesExtraStrings();
    void newSearchRejectsUnbackedCounts_data();
    void newSearchRejectsUnbackedCounts();
    void manualDiffersFromNewOnlyInTypeAndCheckWord();
    void peekType_data();
    void peekType();
    void bodyLength_data();
    void bodyLength();
    void encodeStdString_data();
    void encodeStdString();
    void decodeStdString_data();
    void decodeStdString();
    void overlongStringRejectsPdu();
};

void TestPdu::typeCodes()
{
    QCOMPARE(PduType::NewSearch, 2147091512u);
    QCOMPARE(PduType::SearchRqst, 2147090643u);
    QCOMPARE(PduType::OldLoginRqst, 201u);
    QCOMPARE(PduType::OldKeepAlive, 210u);
    QVERIFY(PduType::InRange(PduType::RangeFirst));
    QVERIFY(PduType::InRange(PduType::ImageZoom));
    QVERIFY(PduType::InRange(PduType::RangeLast));
    QVERIFY(!PduType::InRange(0x7FFB0000u));
    QVERIFY(!PduType::InRange(CPduBase::NoType));
    QCOMPARE(PduType::Trailer(PduType::NewSearch), 0x8005FBC7u);
    QCOMPARE(CServiceAppRqst::SOURCE_NULL, std::string("null"));
    QCOMPARE(CServiceAppRqst::SOURCE_SCREEN, std::string("screen"));
    QCOMPARE(CServiceAppRqst::SOURCE_CAMERA, std::string("camera"));
    QCOMPARE(CServiceAppRqst::SOURCE_REMOTE, std::string("remote"));
}

void TestPdu::lengthMatchesEncode_data()
{
    QTest::addColumn<PduPtr>("pdu");
    QTest::addColumn<unsigned int>("length");

    const std::string s300(300, 'x');
    const QList<SuportProtocol> three = {{1, 5000}, {2, 7}, {65535, 65535}};
    auto row = [](const char* name, CPduBase* p, unsigned int length) {
        QTest::newRow(name) << PduPtr(p) << length;
    };
    row("base", new CPduBase, 12);
    row("login rqst empty", new CServiceLoginRqstPdu, 32);
    row("login rqst", new CServiceLoginRqstPdu("ab", "xyz", "1.2", 7, 9), 40);
    row("login rqst long", new CServiceLoginRqstPdu(s300, s300, s300, 0, 0), 32 + 900);
    row("login resp empty", new CServiceLoginRespPdu, 36);
    row("login resp", new CServiceLoginRespPdu("srv", 0, 3, 5544, 1920, 1080), 39);
    row("keep-alive", new CServiceKeepAlivePdu(0x12345678), 16);
    row("logout", new CServiceLogoutPdu, 16);
    row("redirect empty", new CConnectRedirectPdu, 20);
    row("redirect", new CConnectRedirectPdu("127.0.0.2", 5544), 29);
    row("app rqst empty", new CServiceAppRqst, 16);
    row("app rqst", new CServiceAppRqst(CServiceAppRqst::SOURCE_CAMERA), 22);
    row("app indication", new CServiceAppIndication(CServiceAppRqst::SOURCE_REMOTE), 22);
    row("image zoom", zoom(1, 2, 3, 4, 5), 32);
    row("new search empty", new CNewSearchPdu, 46);
    row("new search client", new CNewSearchPdu(kKey, kKey, "Desk1", 2004, clientProtocols(), 99, 0), 119);
    row("new search three", new CNewSearchPdu("k", "", s300, 1, three, 0, 0), 46 + 1 + 300 + 12);
    row("manual search empty", new CManualSearchPdu, 46);
    row("manual search client", new CManualSearchPdu(kKey, kKey, "Desk1", 2004, clientProtocols(), 99, 0), 119);
    row("search rqst empty", new CSearchRqstPdu, 44);
    row("search rqst", new CSearchRqstPdu("i", "st", "n", "d", "ip", -1, 1), 51);
    row("search resp", new CSearchRespPdu("identity", "svc", "node", "desc", "127.0.0.3", 2000, 0), 72);
}

void TestPdu::lengthMatchesEncode()
{
    QFETCH(PduPtr, pdu);
    QFETCH(unsigned int, length);
    QCOMPARE(pdu->GetLength(), length);
    QCOMPARE(unsigned(encoded(*pdu).size()) + 4, pdu->GetLength());
    // Encoding into the sender's pre-sized array must not grow it.
    QCOMPARE(unsigned(pdu->EncodeFrame().size()), pdu->GetLength());
}

void TestPdu::wireBytes_data()
{
    QTest::addColumn<PduPtr>("pdu");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("expected");

    auto row = [](const char* name, CPduBase* p, const char* bytes, const char* text) {
        QTest::newRow(name) << PduPtr(p) << hex(bytes) << QString(text);
    };
    row("base", new CPduBase, "64 00 00 00 0C 00 00 00 9B FF FF FF", "type=64");
    row("keep-alive", new CServiceKeepAlivePdu(0x12345678), "23 03 FA 7F 10 00 00 00 78 56 34 12 DC FC 05 80",
        "type=7ffa0323 value=12345678");
    row("logout", new CServiceLogoutPdu(0), "24 03 FA 7F 10 00 00 00 00 00 00 00 DB FC 05 80",
        "type=7ffa0324 value=0");
    row("login rqst", new CServiceLoginRqstPdu("ab", "xyz", "1.2", 7, 9),
        "21 03 FA 7F 28 00 00 00 02 00 00 00 61 62 03 00 00 00 31 2E 32 03 00 00 00 78 79 7A"
        " 07 00 00 00 09 00 00 00 DE FC 05 80",
        "type=7ffa0321 identity=ab password=xyz ip=1.2 n=7,9");
    row("login resp", new CServiceLoginRespPdu("srv", 0, 3, 5544, 1920, 1080),
        "22 03 FA 7F 27 00 00 00 03 00 00 00 73 72 76 00 00 00 00 A8 15 00 00 03 00 00 00"
        " 80 07 00 00 38 04 00 00 DD FC 05 80",
        "type=7ffa0322 name=srv result=0 port=5544 spare=3 size=1920x1080");
    row("login resp rejected", new CServiceLoginRespPdu("", 0xFFFFFFFFu, 0, 0, 0, 0),
        "22 03 FA 7F 24 00 00 00 00 00 00 00 FF FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00"
        " 00 00 00 00 DD FC 05 80",
        "type=7ffa0322 name= result=4294967295 port=0 spare=0 size=0x0");
    row("redirect 5544", new CConnectRedirectPdu("h", 5544),
        "D5 00 FA 7F 15 00 00 00 01 00 00 00 68 A8 15 00 00 2A FF 05 80", "type=7ffa00d5 host=h port=5544");
    row("app rqst", new CServiceAppRqst(CServiceAppRqst::SOURCE_CAMERA),
        "25 03 FA 7F 16 00 00 00 06 00 00 00 63 61 6D 65 72 61 DA FC 05 80", "type=7ffa0325 source=camera");
    row("app indication", new CServiceAppIndication(CServiceAppRqst::SOURCE_SCREEN),
        "26 03 FA 7F 16 00 00 00 06 00 00 00 73 63 72 65 65 6E D9 FC 05 80", "type=7ffa0326 source=screen");
    row("image zoom", zoom(1, -1, 2, 3, -2),
        "39 03 FA 7F 20 00 00 00 01 00 00 00 FF FF FF FF 02 00 00 00 03 00 00 00 FE FF FF FF C6 FC 05 80",
        "type=7ffa0339 rect=1,-1,2,3,-2");
    row("new search on command channel", new CNewSearchPdu(kKey, kKey, "Desk1", 2004, clientProtocols(), 99, 0),
        "38 04 FA 7F 77 00 00 00 " NEW_SEARCH_FIELDS_HEX " C7 FB 05 80 C7 FB 05 80",
        "type=7ffa0438 key=00112233445566778899aabbccddeeff key2=00112233445566778899aabbccddeeff name=Desk1"
        " port=2004 protocols=1/5000; a=99 connected=0 extra=0 spare=0 check=8005fbc7");
    row("manual search", new CManualSearchPdu("k", "", "cam", 3000, {{2, 1}, {1, 2}}, 0, 4),
        "39 04 FA 7F 3A 00 00 00 01 00 00 00 6B 00 00 00 00 03 00 00 00 63 61 6D B8 0B 02 00 00 00"
        " 02 00 01 00 01 00 02 00 00 00 04 00 00 00 00 00 00 00 00 00 C6 FB 05 80 C6 FB 05 80",
        "type=7ffa0439 key=k key2= name=cam port=3000 protocols=2/1;1/2; a=0 connected=4 extra=0 spare=0"
        " check=8005fbc6");
    row("search rqst port -1", new CSearchRqstPdu("i", "st", "n", "d", "ip", -1, 1),
        "D3 00 FA 7F 33 00 00 00 01 00 00 00 69 01 00 00 00 6E 01 00 00 00 64 02 00 00 00 73 74"
        " 02 00 00 00 69 70 FF FF FF FF 01 00 00 00 00 00 00 00 2C FF 05 80",
        "type=7ffa00d3 identity=i service=st node=n desc=d ip=ip port=-1 status=1 spare=0");
    row("search resp", new CSearchRespPdu("i", "st", "n", "d", "ip", 2000, 0),
        "D4 00 FA 7F 33 00 00 00 01 00 00 00 69 01 00 00 00 6E 01 00 00 00 64 02 00 00 00 73 74"
        " 02 00 00 00 69 70 D0 07 00 00 00 00 00 00 00 00 00 00 2B FF 05 80",
        "type=7ffa00d4 identity=i service=st node=n desc=d ip=ip port=2000 status=0 spare=0");
}

void TestPdu::wireBytes()
{
    QFETCH(PduPtr, pdu);
    QFETCH(QByteArray, frame);
    QFETCH(QString, expected);

    // Encode, as the command-channel sender frames it.
    QCOMPARE(pdu->EncodeFrame().toHex(' '), frame.toHex(' '));
    QCOMPARE(fields(*pdu), expected);

    // Decode as a receiver: header first, then the class picked by its type.
    QDataStream s(frame);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    CPduBase header;
    QVERIFY(header.Decode(s));
    QCOMPARE(header.GetType(), pdu->GetType());
    QCOMPARE(header.GetBodyLength(), unsigned(frame.size()) - 8);
    std::unique_ptr<CPduBase> decoded(createByType(header.GetType()));
    if (!decoded) {
        QCOMPARE(header.GetType(), CPduBase::NoType);
        return;
    }
    QVERIFY(decoded->Decode(s));
    QCOMPARE(fields(*decoded), expected);
    // Decode stops right before the trailer.
    QCOMPARE(s.device()->pos(), qint64(frame.size()) - 4);
    quint32 trailer = 0;
    s >> trailer;
    QCOMPARE(trailer, PduType::Trailer(pdu->GetType()));

    // Any frame cut short inside its fields fails to decode.
    for (int cut = 8; cut < frame.size() - 4; ++cut) {
        const QByteArray part = frame.left(cut);
        QDataStream t(part);
        t.setByteOrder(IMediaTransport::SysByteOrder());
        t.skipRawData(8);
        std::unique_ptr<CPduBase> again(createByType(pdu->GetType()));
        const bool decoded = again->Decode(t);
        if (pdu->GetType() == PduType::ImageZoom) {
            // Answers true whatever the status, but reads nothing past the data.
            QVERIFY(decoded);
            QCOMPARE(t.device()->pos(), qint64(part.size()));
        } else {
            QVERIFY2(!decoded, qPrintable(QString("cut at %1").arg(cut)));
        }
    }
}

void TestPdu::newSearchDatagramHasZeroTail()
{
    const CNewSearchPdu pdu(kKey, kKey, "Desk1", 2004, clientProtocols(), 99, 0);
    const QByteArray datagram = pdu.EncodeFrame(CPduBase::ZeroTail);
    QCOMPARE(datagram.size(), 119);
    QCOMPARE(datagram.toHex(' '), hex("38 04 FA 7F 77 00 00 00 " NEW_SEARCH_FIELDS_HEX " C7 FB 05 80 00 00 00 00").toHex(' '));
    QCOMPARE(datagram.mid(111, 4), hex("C7 FB 05 80"));
    QCOMPARE(datagram.mid(115, 4), hex("00 00 00 00"));

    // The receiver reads the same fields from the datagram.
    QDataStream s(datagram);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    CPduBase header;
    QVERIFY(header.Decode(s));
    QCOMPARE(header.GetType(), PduType::NewSearch);
    CNewSearchPdu decoded;
    decoded.SetSourceAddress("127.0.0.2");
    QVERIFY(decoded.Decode(s));
    QCOMPARE(fields(decoded), fields(pdu));
    QCOMPARE(decoded.GetSourceAddress(), std::string("127.0.0.2"));
}

void TestPdu::redirectPortKeepsLow16Bits()
{
    const QByteArray frame = hex("D5 00 FA 7F 15 00 00 00 01 00 00 00 68 A8 15 01 00 2A FF 05 80");
    QDataStream s(frame);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    s.skipRawData(8);
    CConnectRedirectPdu pdu;
    QVERIFY(pdu.Decode(s));
    QCOMPARE(pdu.GetPort(), quint16(5544));
    QCOMPARE(pdu.GetHost(), std::string("h"));
}

void TestPdu::newSearchConsumesExtraStrings()
{
    // Empty keys and name, no protocols, two extra strings "ab" and "c", spare 5.
    const QByteArray frame = hex("38 04 FA 7F 39 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 D0 07 00 00 00 00"
                                 " 63 00 01 00 02 00 00 00 02 00 00 00 61 62 01 00 00 00 63"
                                 " 05 00 00 00 C7 FB 05 80 C7 FB 05 80");
    QCOMPARE(frame.size(), 0x39);
    QDataStream s(frame);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    s.skipRawData(8);
    CNewSearchPdu pdu;
    QVERIFY(pdu.Decode(s));
    QCOMPARE(fields(pdu),
             QString("type=7ffa0438 key= key2= name= port=2000 protocols= a=99 connected=1 extra=2 spare=5"
                     " check=8005fbc7"));
    QCOMPARE(s.device()->pos(), qint64(frame.size()) - 4);
    // The extra strings are not sent on: the re-encoded frame has none.
    QCOMPARE(pdu.GetLength(), 46u);
    QCOMPARE(pdu.EncodeFrame().mid(26, 16), hex("63 00 01 00 00 00 00 00 05 00 00 00 C7 FB 05 80"));
}

void TestPdu::newSearchRejectsUnbackedCounts_data()
{
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<qint64>("stopsAt");
    QTest::addColumn<QDataStream::Status>("status");

    // Three empty strings and port 2000, then the protocol count.
    const QByteArray head = hex("00 00 00 00 00 00 00 00 00 00 00 00 D0 07");
    const QByteArray tail = hex("63 00 00 00");
    const QByteArray rest = hex("00 00 00 00 C7 FB 05 80 00 00 00 00");
    QTest::newRow("protocol count 0xFFFFFFFF")
        << head + hex("FF FF FF FF") + hex("01 00 88 13") + tail + hex("00 00 00 00") + rest << qint64(18)
        << QDataStream::ReadCorruptData;
    // Four entries announced, two present: 32 bytes needed with the fixed fields, 28 left.
    QTest::newRow("protocol count beyond data")
        << head + hex("04 00 00 00") + hex("01 00 88 13 02 00 01 00") + tail + hex("00 00 00 00") + rest
        << qint64(18) << QDataStream::ReadCorruptData;
    QTest::newRow("extra count 0x40000000")
        << head + hex("00 00 00 00") + tail + hex("00 00 00 40") + rest << qint64(26) << QDataStream::ReadCorruptData;
    // Two string counts plus spare and check word need 16 bytes, 12 are left.
    QTest::newRow("extra count 2, 12 bytes left")
        << head + hex("00 00 00 00") + tail + hex("02 00 00 00") + rest << qint64(26) << QDataStream::ReadCorruptData;
    // Backed by enough bytes for the counts, but a string then runs past the end.
    QTest::newRow("extra string runs past end")
        << head + hex("00 00 00 00") + tail + hex("01 00 00 00 0A 00 00 00 61 62 63 64 65 66 67 68") << qint64(38)
        << QDataStream::ReadPastEnd;
    QTest::newRow("show name count 513")
        << hex("00 00 00 00 00 00 00 00 01 02 00 00") + QByteArray(600, 'x') << qint64(12)
        << QDataStream::ReadCorruptData;
}

void TestPdu::newSearchRejectsUnbackedCounts()
{
    QFETCH(QByteArray, fields);
    QFETCH(qint64, stopsAt);
    QFETCH(QDataStream::Status, status);
    QDataStream s(fields);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    CNewSearchPdu pdu;
    QVERIFY(!pdu.Decode(s));
    QCOMPARE(s.status(), status);
    QCOMPARE(s.device()->pos(), stopsAt);
    QVERIFY(pdu.GetProtocolList().isEmpty());
}

void TestPdu::manualDiffersFromNewOnlyInTypeAndCheckWord()
{
    const QList<SuportProtocol> list = {{1, 5000}, {2, 3}};
    const CNewSearchPdu n("key-a", "key-b", "name", 2004, list, 99, 2);
    const CManualSearchPdu m("key-a", "key-b", "name", 2004, list, 99, 2);
    QCOMPARE(m.GetType(), PduType::ManualSearch);
    QCOMPARE(m.GetCheckWord(), ~PduType::ManualSearch);
    QCOMPARE(n.GetCheckWord(), ~PduType::NewSearch);
    const QByteArray a = n.EncodeFrame(CPduBase::ZeroTail);
    const QByteArray b = m.EncodeFrame(CPduBase::ZeroTail);
    QCOMPARE(a.size(), b.size());
    const int check = a.size() - 8;
    for (int i = 0; i < a.size(); ++i) {
        const bool inType = i < 4;
        const bool inCheck = i >= check && i < check + 4;
        if (!inType && !inCheck)
            QVERIFY2(a[i] == b[i], qPrintable(QString("byte %1 differs").arg(i)));
    }
    QCOMPARE(a.left(4), hex("38 04 FA 7F"));
    QCOMPARE(b.left(4), hex("39 04 FA 7F"));
    QCOMPARE(a.mid(check, 4), hex("C7 FB 05 80"));
    QCOMPARE(b.mid(check, 4), hex("C6 FB 05 80"));
}

void TestPdu::peekType_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<unsigned int>("type");
    QTest::addColumn<unsigned int>("length");
    QTest::newRow("empty") << QByteArray() << false << 0u << 0u;
    QTest::newRow("7 bytes") << hex("23 03 FA 7F 10 00 00") << false << 0u << 0u;
    QTest::newRow("8 bytes, length 0") << hex("23 03 FA 7F 00 00 00 00") << true << PduType::ServiceKeepAlive << 8u;
    QTest::newRow("length 0 takes size") << hex("38 04 FA 7F 00 00 00 00 01 02 03 04 05 06") << true
                                         << PduType::NewSearch << 14u;
    QTest::newRow("keep-alive") << hex("23 03 FA 7F 10 00 00 00 78 56 34 12 DC FC 05 80") << true
                                << PduType::ServiceKeepAlive << 16u;
    QTest::newRow("length larger than data kept") << hex("D2 00 00 00 00 01 00 00") << true << 210u << 256u;
}

void TestPdu::peekType()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, ok);
    QFETCH(unsigned int, type);
    QFETCH(unsigned int, length);
    unsigned int t = 0, l = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.isEmpty() ? nullptr : data.constData());
    QCOMPARE(CPduBase::PeekType(bytes, unsigned(data.size()), t, l), ok);
    if (ok) {
        QCOMPARE(t, type);
        QCOMPARE(l, length);
    }
}

void TestPdu::bodyLength_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<unsigned int>("body");
    QTest::newRow("length 0") << hex("23 03 FA 7F 00 00 00 00") << 0u;
    QTest::newRow("length 5") << hex("23 03 FA 7F 05 00 00 00") << 0u;
    QTest::newRow("length 8") << hex("23 03 FA 7F 08 00 00 00") << 0u;
    QTest::newRow("length 9") << hex("23 03 FA 7F 09 00 00 00") << 1u;
    QTest::newRow("length 16") << hex("23 03 FA 7F 10 00 00 00") << 8u;
    QTest::newRow("length 0xFFFFFFFF") << hex("23 03 FA 7F FF FF FF FF") << 0xFFFFFFF7u;
}

void TestPdu::bodyLength()
{
    QFETCH(QByteArray, header);
    QFETCH(unsigned int, body);
    QDataStream s(header);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    CPduBase pdu;
    QCOMPARE(pdu.GetBodyLength(), 0u);
    QVERIFY(pdu.Decode(s));
    QCOMPARE(pdu.GetType(), PduType::ServiceKeepAlive);
    QCOMPARE(pdu.GetBodyLength(), body);
    pdu.ResetType();
    QCOMPARE(pdu.GetType(), CPduBase::NoType);
    QCOMPARE(pdu.GetBodyLength(), 0u);
    // A truncated header fails.
    QDataStream t(header.left(6));
    CPduBase partial;
    QVERIFY(!partial.Decode(t));
}

void TestPdu::encodeStdString_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray() << hex("00 00 00 00");
    QTest::newRow("ascii") << QByteArray("ab") << hex("02 00 00 00 61 62");
    QTest::newRow("utf-8 and zero byte") << QByteArray("\xC3\xA9\0z", 4) << hex("04 00 00 00 C3 A9 00 7A");
}

void TestPdu::encodeStdString()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, bytes);
    const std::string v(value.constData(), size_t(value.size()));
    QCOMPARE(CPduBase::GetStdStringLength(v), unsigned(bytes.size()));
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    QVERIFY(CPduBase::EncodeStdString(s, v));
    QCOMPARE(out, bytes);

    QDataStream in(bytes);
    in.setByteOrder(IMediaTransport::SysByteOrder());
    std::string back = "previous";
    QVERIFY(CPduBase::DecodeStdString(in, back));
    QCOMPARE(back, v);
}

void TestPdu::decodeStdString_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("pos");
    QTest::addColumn<QDataStream::Status>("status");
    QTest::newRow("ends inside string") << hex("05 00 00 00 61 62") << false << QByteArray("ab\0\0\0", 5) << qint64(6)
                                        << QDataStream::ReadPastEnd;
    QTest::newRow("ends inside count") << hex("05 00") << false << QByteArray("old") << qint64(2)
                                       << QDataStream::ReadPastEnd;
    QTest::newRow("512 accepted") << hex("00 02 00 00") + QByteArray(512, 'q') + "next" << true << QByteArray(512, 'q')
                                  << qint64(516) << QDataStream::Ok;
    QTest::newRow("513 rejected") << hex("01 02 00 00") + QByteArray(513, 'q') << false << QByteArray("old")
                                  << qint64(4) << QDataStream::ReadCorruptData;
    QTest::newRow("0xFFFFFFFF rejected") << hex("FF FF FF FF 61") << false << QByteArray("old") << qint64(4)
                                         << QDataStream::ReadCorruptData;
}

void TestPdu::decodeStdString()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    QFETCH(QByteArray, value);
    QFETCH(qint64, pos);
    QFETCH(QDataStream::Status, status);
    QDataStream s(bytes);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    std::string v = "old";
    QCOMPARE(CPduBase::DecodeStdString(s, v), ok);
    QCOMPARE(QByteArray(v.data(), int(v.size())), value);
    QCOMPARE(s.device()->pos(), pos);
    QCOMPARE(s.status(), status);
}

void TestPdu::overlongStringRejectsPdu()
{
    // A login request whose ip announces 600 bytes: the PDU fails and nothing after the count is read.
    QByteArray fields = hex("02 00 00 00 61 62 58 02 00 00") + QByteArray(600, 'z') + hex("00 00 00 00 00 00 00 00");
    QDataStream s(fields);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    CServiceLoginRqstPdu pdu;
    QVERIFY(!pdu.Decode(s));
    QCOMPARE(s.status(), QDataStream::ReadCorruptData);
    QCOMPARE(s.device()->pos(), qint64(10));
    QCOMPARE(pdu.GetIdentity(), std::string("ab"));
    QVERIFY(pdu.GetIP().empty());
    QVERIFY(pdu.GetPassword().empty());
}

BREVANT_TEST_MAIN(TestPdu)
#include "tst_pdu.moc"
