#include "DeviceStateManager.h"
#include "IMediaTransport.h"
#include "dedoruzavpdu.h"
#include "devicestatesyncpdu.h"
#include "statetestutil.h"
#include "testsupport.h"

#include <QSharedPointer>
#include <memory>

using statetest::Recorder;
using testsupport::hex;

Q_DECLARE_METATYPE(QSharedPointer<CPduBase>)
Q_DECLARE_METATYPE(QDataStream::Status)

namespace {

QByteArray encode(const CPduBase& pdu, bool* result = nullptr)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    const bool ok = pdu.Encode(s);
    if (result)
        *result = ok;
    return out;
}

// A stream over a frame body, as the command channel hands it to a decoder.
struct BodyStream {
    explicit BodyStream(const QByteArray& body)
        : data(body)
        , stream(data)
    {
        stream.setByteOrder(IMediaTransport::SysByteOrder());
    }
    qint64 pos() const { return stream.device()->pos(); }
    QByteArray data;
    QDataStream stream;
};

template <typename T, typename... Args>
QSharedPointer<CPduBase> make(Args&&... args)
{
    return QSharedPointer<CPduBase>(new T(std::forward<Args>(args)...));
}

QSharedPointer<CPduBase> eventWith(CEventPdu::ActionType action, std::initializer_list<int> xy)
{
    auto pdu = QSharedPointer<CEventPdu>::create();
    pdu->SetAction(action);
    std::vector<int> v(xy);
    for (size_t i = 0; i + 1 < v.size(); i += 2)
        pdu->AddPoint(v[i], v[i + 1]);
    return pdu;
}

// The camera's state-synchronisation bodies, shared by the decode and encode tables.
const char* const ChangeBody = "01000000 0B000000 01000000 01000000 03000000 01000000"
                               "01000000 02000000 07000000 01000000";
const char* const NotifyBody = "02000000 01000000 0A000000";
const char* const SnapshotBody = "03000000 0A000000 01000000 02000000"
                                 "01000000 04000000 01000000 02000000 06000000 5A000000";
const char* const FileNameBody = "04000000 00000000 0C000000 06000000 C3A42E6A7067"; // "ä.jpg"

QStringList receivedItems(const CClientStateSyncPdu& pdu)
{
    QStringList items;
    for (unsigned s = 0; s < StateTypeCount; ++s) {
        const DeviceStateBase& st = pdu.GetState(s);
        for (int p = 0; p < PropertyTypeCount; ++p) {
            if (st.IsValidProperty(p))
                items << QStringLiteral("%1/%2 %3=%4")
                             .arg(s)
                             .arg(stateTypeName(st.getStateType()), propertyTypeName(p), statetest::text(st[p]));
        }
    }
    return items;
}

} // namespace

class TestDevicePdu : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void encodeFrames_data();
    void encodeFrames();
    void encodeFailures_data();
    void encodeFailures();
    void syncStampFromModel();
    void namedCodes();

    void decodeCommand_data();
    void decodeCommand();
    void decodeImageCommand_data();
    void decodeImageCommand();
    void decodeImageTransfer_data();
    void decodeImageTransfer();
    void fullChunkRoundTrip();
    void oversizedChunkConstructor();
    void decodeEvent_data();
    void decodeEvent();
    void decodePoint_data();
    void decodePoint();
    void eventPoints();
    void videoPlayStatus_data();
    void videoPlayStatus();
    void videoPlaySetProperty_data();
    void videoPlaySetProperty();

    void decodeStateSync_data();
    void decodeStateSync();
    void decodeClientSync_data();
    void decodeClientSync();

private:
    QStringList log;
};

void TestDevicePdu::init()
{
    ClientDeviceStateManager::FreeInstance();
    log.clear();
}

void TestDevicePdu::cleanup()
{
    ClientDeviceStateManager::FreeInstance();
}

// ---------------------------------------------------------------------------
// Encoding: header and fields as written; the channel adds the 4-byte trailer.

void TestDevicePdu::encodeFrames_data()
{
    QTest::addColumn<QSharedPointer<CPduBase>>("pdu");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("command lamp") << make<CDocCCommandPdu>(CDocCCommandPdu::Lamp, 0u)
                                  << hex("34 03 FA 7F 14 00 00 00 D5 07 00 00 00 00 00 00");
    QTest::newRow("command rotate param") << make<CDocCCommandPdu>(CDocCCommandPdu::Rotate, 0x01020304u)
                                          << hex("34 03 FA 7F 14 00 00 00 3C 08 00 00 04 03 02 01");
    QTest::newRow("image request current") << make<CDocCImageCommandPdu>(1u, std::string())
                                           << hex("35 03 FA 7F 14 00 00 00 01 00 00 00 00 00 00 00");
    QTest::newRow("image request named") << make<CDocCImageCommandPdu>(1u, std::string("a.jpg"))
                                         << hex("35 03 FA 7F 19 00 00 00 01 00 00 00 05 00 00 00 61 2E 6A 70 67");
    QTest::newRow("image chunk") << make<CDocCImageTransferPdu>(2051u, std::string("x"), 10u, 0u, 3u, 0u, "ABC")
                                 << hex("36 03 FA 7F 28 00 00 00 03 08 00 00 01 00 00 00 78"
                                        "00 00 00 00 00 00 00 00 03 00 00 00 0A 00 00 00 41 42 43");
    QTest::newRow("image chunk flag part") << make<CDocCImageTransferPdu>(2054u, std::string(), 9000u, 2u, 1u, 1u, "Z")
                                           << hex("36 03 FA 7F 25 00 00 00 06 08 00 00 00 00 00 00"
                                                  "01 00 00 00 02 00 00 00 01 00 00 00 28 23 00 00 5A");
    QTest::newRow("event empty") << eventWith(CEventPdu::ActionPress, {})
                                 << hex("27 03 FA 7F 14 00 00 00 00 00 00 00 00 00 00 00");
    QTest::newRow("event two points")
        << eventWith(CEventPdu::ActionMove, {1, 2, -1, 300})
        << hex("27 03 FA 7F 24 00 00 00 02 00 00 00 02 00 00 00 01 00 00 00 02 00 00 00 FF FF FF FF 2C 01 00 00");
    QTest::newRow("event from vector") << make<CEventPdu>(CEventPdu::ActionRelease, 1u, std::vector<int>{7, 8})
                                       << hex("27 03 FA 7F 1C 00 00 00 01 00 00 00 01 00 00 00 07 00 00 00 08 00 00 00");
    QTest::newRow("event count above vector") << make<CEventPdu>(CEventPdu::ActionRelease, 5u, std::vector<int>{7, 8, 9})
                                              << hex("27 03 FA 7F 1C 00 00 00 01 00 00 00 01 00 00 00 07 00 00 00 08 00 00 00");
    {
        auto point = QSharedPointer<CPointPdu>::create();
        point->SetAction(CEventPdu::ActionPress);
        point->AddPoint(100, 50);
        point->SetDegrees(90);
        QTest::newRow("point") << QSharedPointer<CPduBase>(point)
                               << hex("38 03 FA 7F 20 00 00 00 00 00 00 00 01 00 00 00 64 00 00 00 32 00 00 00 5A 00 00 00");
    }
    {
        auto play = QSharedPointer<CVideoPlayPdu>::create(2u);
        play->SetPropertyValue(PT_Volume, 35);
        QTest::newRow("video play volume") << QSharedPointer<CPduBase>(play)
                                           << hex("85 03 FA 7F 1C 00 00 00 02 00 00 00 01 00 00 00 04 00 00 00 23 00 00 00");
    }
    QTest::newRow("video play answer") << make<CVideoPlayPdu>(1u) << hex("85 03 FA 7F 10 00 00 00 01 00 00 00");

    // Client state-synchronisation messages.
    QTest::newRow("sync snapshot request") << make<CClientStateSyncPdu>(3u) << hex("37 03 FA 7F 10 00 00 00 03 00 00 00");
    {
        auto notify = QSharedPointer<CClientStateSyncPdu>::create(2u);
        notify->SetTimeStamp(7);
        QTest::newRow("sync notify") << QSharedPointer<CPduBase>(notify)
                                     << hex("37 03 FA 7F 14 00 00 00 02 00 00 00 07 00 00 00");
        auto sw = QSharedPointer<CClientStateSyncPdu>::create(4u);
        sw->SetTimeStamp(9);
        sw->SetTargetState(ST_VideoControl);
        QTest::newRow("sync switch state")
            << QSharedPointer<CPduBase>(sw)
            << hex("37 03 FA 7F 1C 00 00 00 04 00 00 00 09 00 00 00 07 00 00 00 00 00 00 00");
    }

    // The camera's messages, as a simulator writes them.
    {
        auto change = QSharedPointer<CDeviceStateSyncPdu>::create(1u);
        change->timeStamp = 11;
        change->currentState = ST_Video;
        change->currentItems = {{PT_Negative, 1}};
        change->items = {{ST_Image, PT_ImageChanged, 1}};
        QTest::newRow("camera change") << QSharedPointer<CPduBase>(change) << hex("37 03 FA 7F 34 00 00 00") + hex(ChangeBody);
        auto notify = QSharedPointer<CDeviceStateSyncPdu>::create(2u);
        notify->notifyFlag = 1;
        notify->timeStamp = 10;
        QTest::newRow("camera notify") << QSharedPointer<CPduBase>(notify) << hex("37 03 FA 7F 18 00 00 00") + hex(NotifyBody);
        auto snapshot = QSharedPointer<CDeviceStateSyncPdu>::create(3u);
        snapshot->timeStamp = 10;
        snapshot->currentState = ST_Video;
        snapshot->items = {{ST_Video, PT_Mirror, 1}, {ST_Image, PT_ImageRotation, 90}};
        QTest::newRow("camera snapshot") << QSharedPointer<CPduBase>(snapshot)
                                         << hex("37 03 FA 7F 34 00 00 00") + hex(SnapshotBody);
        auto file = QSharedPointer<CDeviceStateSyncPdu>::create(4u);
        file->timeStamp = 12;
        file->fileName = QStringLiteral("ä.jpg").toUtf8().toStdString();
        QTest::newRow("camera file name") << QSharedPointer<CPduBase>(file)
                                          << hex("37 03 FA 7F 22 00 00 00") + hex(FileNameBody);
    }
}

void TestDevicePdu::encodeFrames()
{
    QFETCH(QSharedPointer<CPduBase>, pdu);
    QFETCH(QByteArray, bytes);
    bool ok = false;
    const QByteArray out = encode(*pdu, &ok);
    QVERIFY(ok);
    QCOMPARE(out.toHex(' '), bytes.toHex(' '));
    QCOMPARE(pdu->GetLength(), unsigned(bytes.size()) + 4);
}

void TestDevicePdu::encodeFailures_data()
{
    QTest::addColumn<QSharedPointer<CPduBase>>("pdu");
    QTest::addColumn<unsigned>("length");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("video play 0") << make<CVideoPlayPdu>(0u) << 0u << QByteArray();
    QTest::newRow("video play 3") << make<CVideoPlayPdu>(3u) << 0u << QByteArray();
    QTest::newRow("video play default") << make<CVideoPlayPdu>() << 0u << QByteArray();
    QTest::newRow("sync 0") << make<CClientStateSyncPdu>(0u) << 0u << QByteArray();
    QTest::newRow("sync 5") << make<CClientStateSyncPdu>(5u) << 0u << QByteArray();
    // A change is never sent by the client: only the header goes out before the refusal.
    QTest::newRow("sync 1") << make<CClientStateSyncPdu>(1u) << 0u << hex("37 03 FA 7F 00 00 00 00");
    QTest::newRow("camera sync 0") << make<CDeviceStateSyncPdu>(0u) << 0u << QByteArray();
}

void TestDevicePdu::encodeFailures()
{
    QFETCH(QSharedPointer<CPduBase>, pdu);
    QFETCH(unsigned, length);
    QFETCH(QByteArray, written);
    bool ok = true;
    QCOMPARE(encode(*pdu, &ok), written);
    QVERIFY(!ok);
    QCOMPARE(pdu->GetLength(), length);
    // A sender puts nothing half-written on the wire.
    QVERIFY(pdu->EncodeFrame().isEmpty());
}

void TestDevicePdu::syncStampFromModel()
{
    ClientDeviceStateManager::GetInstance()->setTimeStamp(7);
    QCOMPARE(encode(CClientStateSyncPdu(2)), hex("37 03 FA 7F 14 00 00 00 02 00 00 00 07 00 00 00"));
    ClientDeviceStateManager::GetInstance()->addTimeStamp(2);
    CClientStateSyncPdu sw(4);
    sw.SetTargetState(ST_VideoControl);
    QCOMPARE(encode(sw), hex("37 03 FA 7F 1C 00 00 00 04 00 00 00 09 00 00 00 07 00 00 00 00 00 00 00"));
}

void TestDevicePdu::namedCodes()
{
    const std::pair<unsigned, unsigned> codes[] = {
        {CDocCCommandPdu::BrightnessUp, 2},       {CDocCCommandPdu::BrightnessDown, 3},
        {CDocCCommandPdu::ZoomIn, 4},             {CDocCCommandPdu::ZoomOut, 5},
        {CDocCCommandPdu::StopMoving, 6},         {CDocCCommandPdu::FocusAuto, 8},
        {CDocCCommandPdu::FocusFar, 9},           {CDocCCommandPdu::FocusNear, 10},
        {CDocCCommandPdu::Mirror, 2001},          {CDocCCommandPdu::Freeze, 2002},
        {CDocCCommandPdu::Negative, 2004},        {CDocCCommandPdu::Lamp, 2005},
        {CDocCCommandPdu::EraseAll, 2020},        {CDocCCommandPdu::PenColorRed, 2021},
        {CDocCCommandPdu::PenColorYellow, 2022},  {CDocCCommandPdu::PenColorBlue, 2023},
        {CDocCCommandPdu::PenWidth5, 2024},       {CDocCCommandPdu::PenWidth10, 2025},
        {CDocCCommandPdu::PenWidth15, 2026},      {CDocCCommandPdu::Pen, 2028},
        {CDocCCommandPdu::SwitchVideo, 2050},     {CDocCCommandPdu::SwitchImage, 2051},
        {CDocCCommandPdu::Split, 2052},           {CDocCCommandPdu::CaptureImage, 2053},
        {CDocCCommandPdu::OpenImages, 2054},      {CDocCCommandPdu::TitleLock, 2105},
        {CDocCCommandPdu::PictureInPicture, 2106}, {CDocCCommandPdu::Rotate, 2108},
        {CDocCImageCommandPdu::RequestImage, 1},
        {CEventPdu::ActionPress, 0},              {CEventPdu::ActionRelease, 1},
        {CEventPdu::ActionMove, 2},
        {PduType::Event, 0x7FFA0327},             {PduType::DocCCommand, 0x7FFA0334},
        {PduType::DocCImageCommand, 0x7FFA0335},  {PduType::DocCImageTransfer, 0x7FFA0336},
        {PduType::ClientStateSync, 0x7FFA0337},   {PduType::Point, 0x7FFA0338},
        {PduType::VideoPlay, 0x7FFA0385},         {PduType::VideoPlayQuery, 0x7FFA1A0A},
    };
    for (const auto& c : codes)
        QCOMPARE(c.first, c.second);

    // What a completed image is for, by the camera's command.
    for (unsigned show : {1u, 2051u})
        QVERIFY(CDocCImageTransferPdu::IsShowCommand(show) && !CDocCImageTransferPdu::IsHistoryCommand(show));
    for (unsigned history : {0u, 2054u})
        QVERIFY(CDocCImageTransferPdu::IsHistoryCommand(history) && !CDocCImageTransferPdu::IsShowCommand(history));
    for (unsigned other : {2u, 2052u, 2053u})
        QVERIFY(!CDocCImageTransferPdu::IsHistoryCommand(other) && !CDocCImageTransferPdu::IsShowCommand(other));
}

// ---------------------------------------------------------------------------
// Decoding bodies (the header has been consumed by the channel).

void TestDevicePdu::decodeCommand_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<unsigned>("command");
    QTest::addColumn<unsigned>("parameter");
    QTest::newRow("lamp") << hex("D5070000 00000000 CBFC0580") << true << 2005u << 0u;
    QTest::newRow("parameter") << hex("3C080000 04030201") << true << 2108u << 0x01020304u;
    QTest::newRow("truncated") << hex("D5070000 0000") << false << 2005u << 0u;
    QTest::newRow("empty") << QByteArray() << false << 0u << 0u;
}

void TestDevicePdu::decodeCommand()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(unsigned, command);
    QFETCH(unsigned, parameter);
    BodyStream in(body);
    CDocCCommandPdu pdu;
    QCOMPARE(pdu.GetType(), PduType::DocCCommand);
    QCOMPARE(pdu.Decode(in.stream), ok);
    QCOMPARE(pdu.GetCommand(), command);
    QCOMPARE(pdu.GetParameter(), parameter);
}

void TestDevicePdu::decodeImageCommand_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<unsigned>("command");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("current") << hex("01000000 00000000") << true << 1u << QByteArray();
    QTest::newRow("named") << hex("01000000 05000000 612E6A7067") << true << 1u << QByteArray("a.jpg");
    QTest::newRow("name count 513") << hex("01000000 01020000 61") << false << 1u << QByteArray();
    QTest::newRow("name truncated") << hex("01000000 05000000 61") << false << 1u << QByteArray("a\0\0\0\0", 5);
    QTest::newRow("no name") << hex("01000000") << false << 1u << QByteArray();
}

void TestDevicePdu::decodeImageCommand()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(unsigned, command);
    QFETCH(QByteArray, name);
    BodyStream in(body);
    CDocCImageCommandPdu pdu;
    QCOMPARE(pdu.GetType(), PduType::DocCImageCommand);
    QCOMPARE(pdu.Decode(in.stream), ok);
    QCOMPARE(pdu.GetCommand(), command);
    QCOMPARE(QByteArray::fromStdString(pdu.GetFileName()), name);
}

void TestDevicePdu::decodeImageTransfer_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QDataStream::Status>("status");
    QTest::addColumn<unsigned>("command");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<unsigned>("flag");
    QTest::addColumn<unsigned>("partId");
    QTest::addColumn<unsigned>("total");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<qint64>("consumed"); // bytes the decoder read

    const QByteArray fields = hex("03080000 01000000 78 00000000 00000000");
    QTest::newRow("chunk") << fields + hex("03000000 0A000000 414243 C9FC0580") << true << QDataStream::Ok << 2051u
                           << QByteArray("x") << 0u << 0u << 10u << QByteArray("ABC") << qint64(28);
    QTest::newRow("empty chunk") << fields + hex("00000000 0A000000") << true << QDataStream::Ok << 2051u
                                 << QByteArray("x") << 0u << 0u << 10u << QByteArray() << qint64(25);
    // Larger than the data area: refused before any data byte is read.
    QTest::newRow("part length 4097") << fields + hex("01100000 0A000000") + QByteArray(4097, 'q') << false
                                      << QDataStream::ReadCorruptData << 2051u << QByteArray("x") << 0u << 0u << 10u
                                      << QByteArray() << qint64(25);
    QTest::newRow("part length huge") << fields + hex("FFFFFFFF 0A000000 41") << false << QDataStream::ReadCorruptData
                                      << 2051u << QByteArray("x") << 0u << 0u << 10u << QByteArray() << qint64(25);
    QTest::newRow("part length beyond data") << fields + hex("00100000 0A000000 414243") << false
                                             << QDataStream::ReadPastEnd << 2051u << QByteArray("x") << 0u << 0u << 10u
                                             << QByteArray() << qint64(25);
    QTest::newRow("name count 513") << hex("03080000 01020000 78") << false << QDataStream::ReadCorruptData << 2051u
                                    << QByteArray() << 0u << 0u << 0u << QByteArray() << qint64(8);
    QTest::newRow("truncated header fields") << hex("03080000 00000000 01000000") << false << QDataStream::ReadPastEnd
                                             << 2051u << QByteArray() << 1u << 0u << 0u << QByteArray() << qint64(12);
}

void TestDevicePdu::decodeImageTransfer()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QDataStream::Status, status);
    QFETCH(unsigned, command);
    QFETCH(QByteArray, name);
    QFETCH(unsigned, flag);
    QFETCH(unsigned, partId);
    QFETCH(unsigned, total);
    QFETCH(QByteArray, data);
    QFETCH(qint64, consumed);
    BodyStream in(body);
    std::unique_ptr<CDocCImageTransferPdu> pdu(new CDocCImageTransferPdu);
    QCOMPARE(pdu->GetType(), PduType::DocCImageTransfer);
    QCOMPARE(pdu->Decode(in.stream), ok);
    QCOMPARE(in.stream.status(), status);
    QCOMPARE(in.pos(), consumed);
    QCOMPARE(pdu->GetCommand(), command);
    QCOMPARE(QByteArray::fromStdString(pdu->GetFileName()), name);
    QCOMPARE(pdu->GetCommandFlag(), flag);
    QCOMPARE(pdu->GetPartID(), partId);
    QCOMPARE(pdu->GetTotalLength(), total);
    QCOMPARE(pdu->GetPartLength(), unsigned(data.size()));
    QCOMPARE(QByteArray(pdu->GetData(), data.size()), data);
}

void TestDevicePdu::fullChunkRoundTrip()
{
    QByteArray payload(CDocCImageTransferPdu::MaxPartLength, '\0');
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7);
    std::unique_ptr<CDocCImageTransferPdu> out(
        new CDocCImageTransferPdu(1, "img", 10000, 1, CDocCImageTransferPdu::MaxPartLength, 0, payload.constData()));
    QCOMPARE(out->GetLength(), 12u + 4 + 7 + 16 + 4096);
    const QByteArray frame = encode(*out);
    QCOMPARE(unsigned(frame.size()) + 4, out->GetLength());
    QCOMPARE(frame.right(4096), payload);
    BodyStream in(frame.mid(8));
    std::unique_ptr<CDocCImageTransferPdu> back(new CDocCImageTransferPdu);
    QVERIFY(back->Decode(in.stream));
    QCOMPARE(back->GetPartLength(), 4096u);
    QCOMPARE(back->GetPartID(), 1u);
    QCOMPARE(back->GetTotalLength(), 10000u);
    QCOMPARE(QByteArray(back->GetData(), 4096), payload);
}

void TestDevicePdu::oversizedChunkConstructor()
{
    const QByteArray big(5000, 'b');
    std::unique_ptr<CDocCImageTransferPdu> pdu(new CDocCImageTransferPdu(1, "", 5000, 0, 5000, 0, big.constData()));
    QCOMPARE(pdu->GetPartLength(), 0u);
    QCOMPARE(pdu->GetLength(), 12u + 4 + 4 + 16);
    QCOMPARE(encode(*pdu),
             hex("36 03 FA 7F 24 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 88 13 00 00"));
}

void TestDevicePdu::decodeEvent_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<unsigned>("action");
    QTest::addColumn<QList<int>>("coordinates");
    QTest::addColumn<QDataStream::Status>("status");
    QTest::addColumn<qint64>("consumed");
    QTest::newRow("two points") << hex("02000000 02000000 01000000 02000000 FFFFFFFF 2C010000 D8FC0580") << 2u
                                << QList<int>{1, 2, -1, 300} << QDataStream::Ok << qint64(24);
    QTest::newRow("empty") << hex("00000000 00000000") << 0u << QList<int>{} << QDataStream::Ok << qint64(8);
    QTest::newRow("action stored as is") << hex("09000000 00000000") << 9u << QList<int>{} << QDataStream::Ok << qint64(8);
    // A count the data cannot back: the whole points are taken and reading stops at the end.
    QTest::newRow("count huge") << hex("01000000 FFFFFFFF 05000000 06000000 0700") << 1u << QList<int>{5, 6}
                                << QDataStream::ReadPastEnd << qint64(16);
    QTest::newRow("no count") << hex("01000000") << 1u << QList<int>{} << QDataStream::ReadPastEnd << qint64(4);
    QTest::newRow("nothing") << QByteArray() << 0u << QList<int>{} << QDataStream::ReadPastEnd << qint64(0);
}

void TestDevicePdu::decodeEvent()
{
    QFETCH(QByteArray, body);
    QFETCH(unsigned, action);
    QFETCH(QList<int>, coordinates);
    QFETCH(QDataStream::Status, status);
    QFETCH(qint64, consumed);
    BodyStream in(body);
    CEventPdu pdu;
    QCOMPARE(pdu.GetType(), PduType::Event);
    QVERIFY(pdu.Decode(in.stream)); // true whatever the stream says
    QCOMPARE(in.stream.status(), status);
    QCOMPARE(in.pos(), consumed);
    QCOMPARE(unsigned(pdu.GetAction()), action);
    QCOMPARE(pdu.GetCount(), unsigned(coordinates.size() / 2));
    QCOMPARE(QList<int>(pdu.GetCoordinates().begin(), pdu.GetCoordinates().end()), coordinates);
    QCOMPARE(pdu.GetLength(), 20u + 4 * unsigned(coordinates.size()));
}

void TestDevicePdu::decodePoint_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QList<int>>("coordinates");
    QTest::addColumn<int>("degrees");
    QTest::newRow("one point") << hex("00000000 01000000 64000000 32000000 5A000000 C7FC0580") << QList<int>{100, 50} << 90;
    QTest::newRow("negative degrees") << hex("00000000 00000000 A6FFFFFF") << QList<int>{} << -90;
    QTest::newRow("degrees missing") << hex("00000000 01000000 64000000 32000000") << QList<int>{100, 50} << 0;
    QTest::newRow("points cut") << hex("00000000 03000000 64000000 32000000 5A000000") << QList<int>{100, 50} << 0;
}

void TestDevicePdu::decodePoint()
{
    QFETCH(QByteArray, body);
    QFETCH(QList<int>, coordinates);
    QFETCH(int, degrees);
    BodyStream in(body);
    CPointPdu pdu;
    QCOMPARE(pdu.GetType(), PduType::Point);
    QVERIFY(pdu.Decode(in.stream));
    QCOMPARE(QList<int>(pdu.GetCoordinates().begin(), pdu.GetCoordinates().end()), coordinates);
    QCOMPARE(pdu.GetDegrees(), degrees);
}

void TestDevicePdu::eventPoints()
{
    CEventPdu pdu;
    pdu.AddPoint(1, 2);
    pdu.AddPoint(3, 4);
    QCOMPARE(pdu.GetCount(), 2u);
    QCOMPARE(pdu[0], QPoint(1, 2));
    QCOMPARE(pdu[1], QPoint(3, 4));
    QCOMPARE(pdu[2], QPoint(0, 0));
    QCOMPARE(pdu[0xFFFFFFFFu], QPoint(0, 0));
    CEventPdu fromVector(CEventPdu::ActionMove, 9, {1, 2, 3});
    QCOMPARE(fromVector.GetCount(), 1u);
    QCOMPARE(fromVector[1], QPoint(0, 0));
}

void TestDevicePdu::videoPlayStatus_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<unsigned>("command");
    QTest::addColumn<QByteArray>("filmName");
    QTest::addColumn<QDataStream::Status>("status");

    QTest::newRow("play then progress")
        << hex("02000000 02000000 01000000 01000000 03000000 78000000 01000000 66 58020000 7AFCFA80")
        << QStringList{"Property ST_VideoPlay PT_PlayOrPauze old=int:0 new=uint:1",
                       "Property ST_VideoPlay PT_FilmLength old=int:0 new=uint:600",
                       "Property ST_VideoPlay PT_PlayProgress old=int:0 new=uint:120"}
        << 2u << QByteArray("f") << QDataStream::Ok;
    QTest::newRow("progress then play")
        << hex("02000000 02000000 03000000 78000000 01000000 01000000 01000000 66 58020000")
        << QStringList{"Property ST_VideoPlay PT_PlayOrPauze old=int:0 new=uint:1",
                       "Property ST_VideoPlay PT_FilmLength old=int:0 new=uint:600"}
        << 2u << QByteArray("f") << QDataStream::Ok;
    QTest::newRow("over volume unknown")
        << hex("07000000 03000000 02000000 01000000 04000000 23000000 09000000 09000000 00000000 00000000")
        << QStringList{"Property ST_VideoPlay PT_Over old=int:0 new=uint:1",
                       "Property ST_VideoPlay PT_Volume old=int:0 new=uint:35",
                       "Property ST_VideoPlay PT_FilmLength old=int:0 new=uint:0"}
        << 7u << QByteArray() << QDataStream::Ok;
    // Bad input: what was read is applied, reading stops at the end of the data.
    QTest::newRow("count huge") << hex("02000000 FFFFFFFF 01000000 01000000 0300")
                                << QStringList{"Property ST_VideoPlay PT_PlayOrPauze old=int:0 new=uint:1"} << 2u
                                << QByteArray() << QDataStream::ReadPastEnd;
    QTest::newRow("name count 600") << hex("02000000 00000000 58020000 58020000")
                                    << QStringList{} << 2u << QByteArray() << QDataStream::ReadCorruptData;
    QTest::newRow("progress, no film length") << hex("02000000 01000000 03000000 32000000")
                                              << QStringList{"Property ST_VideoPlay PT_PlayProgress old=int:0 new=uint:50"}
                                              << 2u << QByteArray() << QDataStream::ReadPastEnd;
    QTest::newRow("nothing") << QByteArray() << QStringList{} << 0u << QByteArray() << QDataStream::ReadPastEnd;
}

void TestDevicePdu::videoPlayStatus()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, events);
    QFETCH(unsigned, command);
    QFETCH(QByteArray, filmName);
    QFETCH(QDataStream::Status, status);
    ClientDeviceStateManager* model = ClientDeviceStateManager::GetInstance();
    Recorder r(QString(), &log);
    model->AddDelegate(&r);
    BodyStream in(body);
    CVideoPlayPdu pdu;
    QCOMPARE(pdu.GetType(), PduType::VideoPlay);
    QVERIFY(pdu.Decode(in.stream));
    QCOMPARE(in.stream.status(), status);
    QCOMPARE(log, events);
    QCOMPARE(pdu.GetCommand(), command);
    QCOMPARE(QByteArray::fromStdString(pdu.GetFilmName()), filmName);
    QVERIFY(pdu.DecodeCommand001(in.stream));
    QVERIFY(pdu.DecodeCommand002(in.stream));
    model->RemoveDelegate(&r);
}

void TestDevicePdu::videoPlaySetProperty_data()
{
    QTest::addColumn<unsigned>("property");
    QTest::addColumn<unsigned>("itemId");
    QTest::newRow("play or pause") << unsigned(PT_PlayOrPauze) << 1u;
    QTest::newRow("over") << unsigned(PT_Over) << 2u;
    QTest::newRow("progress") << unsigned(PT_PlayProgress) << 3u;
    QTest::newRow("volume") << unsigned(PT_Volume) << 4u;
}

void TestDevicePdu::videoPlaySetProperty()
{
    QFETCH(unsigned, property);
    QFETCH(unsigned, itemId);
    CVideoPlayPdu pdu(2);
    pdu.SetPropertyValue(property, 1);
    QCOMPARE(pdu.GetItemId(), itemId);
    QCOMPARE(pdu.GetItemValue(), 1u);
    QCOMPARE(encode(pdu).mid(8), hex("02000000 01000000") + QByteArray(1, char(itemId)) + hex("000000 01000000"));
}

// ---------------------------------------------------------------------------
// State synchronisation: the camera's messages into CClientStateSyncPdu,
// the client's messages into the camera's CDeviceStateSyncPdu.

void TestDevicePdu::decodeStateSync_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<unsigned>("command");
    QTest::addColumn<unsigned>("stamp");
    QTest::addColumn<unsigned>("current");
    QTest::addColumn<unsigned>("flag");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QStringList>("items");

    QTest::newRow("change") << hex(ChangeBody) << 1u << 11u << 1u << 0u << QString()
                            << QStringList{"1/ST_Video PT_Negative=int:1", "2/ST_Image PT_ImageChanged=int:1"};
    QTest::newRow("change sets current type") << hex("01000000 0B000000 05000000 00000000 00000000") << 1u << 11u
                                              << 5u << 0u << QString() << QStringList{};
    QTest::newRow("notify") << hex(NotifyBody) << 2u << 10u << 0u << 1u << QString() << QStringList{};
    QTest::newRow("snapshot") << hex(SnapshotBody) << 3u << 10u << 1u << 0u << QString()
                              << QStringList{"1/ST_Video PT_Mirror=int:1", "2/ST_Image PT_ImageRotation=int:90"};
    QTest::newRow("file name") << hex(FileNameBody) << 4u << 12u << 0u << 0u << QStringLiteral("ä.jpg")
                               << QStringList{};
    QTest::newRow("file name word") << hex("04000000 2A000000 0C000000 00000000") << 4u << 12u << 0u << 42u
                                    << QString() << QStringList{};
}

void TestDevicePdu::decodeStateSync()
{
    QFETCH(QByteArray, body);
    QFETCH(unsigned, command);
    QFETCH(unsigned, stamp);
    QFETCH(unsigned, current);
    QFETCH(unsigned, flag);
    QFETCH(QString, fileName);
    QFETCH(QStringList, items);
    BodyStream in(body + hex("C8FC0580"));
    CClientStateSyncPdu pdu(0);
    QCOMPARE(pdu.GetType(), PduType::ClientStateSync);
    QVERIFY(pdu.Decode(in.stream));
    QCOMPARE(pdu.GetCommand(), command);
    QCOMPARE(pdu.GetTimeStamp(), stamp);
    QCOMPARE(pdu.GetCurrentState(), current);
    QCOMPARE(pdu.GetNotifyFlag(), flag);
    QCOMPARE(pdu.GetFileName(), fileName);
    QCOMPARE(receivedItems(pdu), items);
    // Only a change marks the current state's object before its items are read.
    QCOMPARE(unsigned(pdu.GetState(current).getStateType()), command == 1 || !items.isEmpty() ? current : 0u);
    QCOMPARE(in.pos(), qint64(body.size()));
}

void TestDevicePdu::decodeClientSync_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<unsigned>("command");
    QTest::addColumn<unsigned>("stamp");
    QTest::addColumn<unsigned>("target");
    QTest::newRow("snapshot request") << hex("37 03 FA 7F 10 00 00 00 03 00 00 00") << true << 3u << 0u << 0u;
    QTest::newRow("notify") << hex("37 03 FA 7F 14 00 00 00 02 00 00 00 07 00 00 00") << true << 2u << 7u << 0u;
    QTest::newRow("switch state") << hex("37 03 FA 7F 1C 00 00 00 04 00 00 00 09 00 00 00 07 00 00 00 00 00 00 00")
                                  << true << 4u << 9u << 7u;
    QTest::newRow("change from a client") << hex("37 03 FA 7F 10 00 00 00 01 00 00 00") << false << 1u << 0u << 0u;
    QTest::newRow("switch truncated") << hex("37 03 FA 7F 1C 00 00 00 04 00 00 00 09 00 00 00") << false << 4u << 9u
                                      << 0u;
}

void TestDevicePdu::decodeClientSync()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, ok);
    QFETCH(unsigned, command);
    QFETCH(unsigned, stamp);
    QFETCH(unsigned, target);
    BodyStream in(frame);
    CPduBase header;
    QVERIFY(header.Decode(in.stream));
    QCOMPARE(header.GetType(), PduType::ClientStateSync);
    CDeviceStateSyncPdu pdu;
    QCOMPARE(pdu.Decode(in.stream), ok);
    QCOMPARE(pdu.command, command);
    QCOMPARE(pdu.timeStamp, stamp);
    QCOMPARE(pdu.targetState, target);
}

BREVANT_TEST_MAIN(TestDevicePdu)
#include "tst_devicepdu.moc"
