// CameraClient: opening and closing, the bytes it sends and how it reads what
// a camera sends (a scripted camera on loopback), image reassembly, decoded
// frames going back to the pool, and what it asks of a camera view.
#include "DeviceStateManager.h"
#include "FrameBufferManager.h"
#include "IMediaTransport.h"
#include "MCNetworkDevice.h"
#include "brevantsettings.h"
#include "cameraclient.h"
#include "dedoruzavpdu.h"
#include "fakecamera.h"
#include "fakeview.h"
#include "mcuvcloca.h"
#include "testsupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>

#include <thread>

namespace {

const char* const kKey = "0123456789abcdef0123456789abcdef";

void setSetting(const char* group, const char* key, const QVariant& value)
{
    QSettings settings(BrevantSettings::Organisation, BrevantSettings::Application);
    settings.beginGroup(group);
    if (value.isValid())
        settings.setValue(key, value);
    else
        settings.remove(key);
}

QVariant setting(const char* group, const char* key)
{
    QSettings settings(BrevantSettings::Organisation, BrevantSettings::Application);
    settings.beginGroup(group);
    return settings.value(key);
}

ClientDeviceStateManager& model()
{
    return *ClientDeviceStateManager::GetInstance();
}

bool deliver(CameraClient& client, int type, const QByteArray& body)
{
    QDataStream s(body);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    return client.OnCommdReceived(type, s);
}

QByteArray jpegOf(const QSize& size, QRgb colour, int padTo = 0)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 90);
    // A JPEG reader stops at the end-of-image marker: padding makes an exact size.
    if (padTo > bytes.size())
        bytes.append(QByteArray(padTo - bytes.size(), '\0'));
    return bytes;
}

QList<QByteArray> chunksOf(const QByteArray& data, unsigned command, const std::string& name, unsigned flag,
                           const QList<int>& lengths, unsigned total)
{
    QList<QByteArray> bodies;
    int offset = 0;
    unsigned part = 0;
    for (int length : lengths) {
        CDocCImageTransferPdu pdu(command, name, total, part++, unsigned(length), flag, data.constData() + offset);
        bodies << pdu.EncodeFrame().mid(8);
        offset += length;
    }
    return bodies;
}

// Answers every modal box while alive, recording what each said and whether
// it came up while *busy was true.
class BoxAnswerer {
public:
    explicit BoxAnswerer(const bool* busy = nullptr)
        : m_busy(busy)
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { answer(); });
        m_timer.start();
    }
    struct Box {
        QString title;
        QString text;
        QWidget* parent;
        bool whileBusy;
    };
    QList<Box> boxes;

private:
    void answer()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || m_answered.contains(box))
            return;
        m_answered << box;
        boxes << Box {box->windowTitle(), box->text(), box->parentWidget(), m_busy && *m_busy};
        box->button(QMessageBox::Ok)->click();
    }
    const bool* m_busy;
    QTimer m_timer;
    QList<QPointer<QMessageBox>> m_answered;
};

QString normalised(const QStringList& lines)
{
    QString all = lines.join('\n');
    all.remove(' ');
    all.remove('"');
    return all;
}

} // namespace

class TestCameraClient : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    // No camera needed.
    void localSourceOpens();
    void openingTheOpenAddressCloses();
    void highDefinitionChoosesFlags_data();
    void highDefinitionChoosesFlags();
    void closeReasonShowsErrorOnce_data();
    void closeReasonShowsErrorOnce();
    void imageReassembly_data();
    void imageReassembly();
    void restartInTheMiddle();
    void otherFramesIgnored();
    void sendsNeedASource();
    void send1080NeedsAKey_data();
    void send1080NeedsAKey();
    void decodedFrameWithoutViewGoesBack();
    void localPlaceholder_data();
    void localPlaceholder();
    void networkDeviceHasItsOwnModel();
    void viewIsToldWhatTheClientShows();
    void detachWaitsForTheDecodeStepInTheView();
    void networkErrorBoxAfterTheCallback_data();
    void networkErrorBoxAfterTheCallback();
    void imageAboveTheLimitRefused_data();
    void imageAboveTheLimitRefused();
    void pictureRefusalOnTheGuiThread();

    // Against a scripted camera.
    void connectAndSynchronise();
    void sentBytes_data();
    void sentBytes();
    void answersVideoPlayQuery();
    void readsVideoPlayStatus();
    void imageOverTheWire();
    void stateSwitchMovesMediaChannel();
    void closeLogsOut();
    void cameraDropsTheSession();
    void destructorClosesQuietly();
    void openWhileTheOldCameraLogsOut_data();
    void openWhileTheOldCameraLogsOut();

private:
    // Connects client to camera and plays the synchronisation from the camera's side.
    bool synchronise(FakeCamera& camera, CameraClient& client);
};

void TestCameraClient::init()
{
    setSetting("application", "BroadcastKey", QString(kKey));
    setSetting("dedOruzav", "highDefinition", QVariant());
}

void TestCameraClient::cleanup()
{
    model().resetAllState(false);
}

void TestCameraClient::localSourceOpens()
{
    CameraClient client;
    QSignalSpy status(&client, &CameraClient::onStatusChanged);
    client.CameraOpenn("0.0.0.0");
    QCOMPARE(client.GetStatus(), int(CameraClient::StatusOpening));
    QCOMPARE(setting("dedOruzav", "LastConnect").toString(), QString("0.0.0.0"));
    QVERIFY(client.IsCurrentSource("0.0.0.0"));
    QVERIFY(!client.IsConnectSource());
    // The placeholder takes every PDU and delivers nothing.
    QVERIFY(client.SendCommand(CDocCCommandPdu::Lamp, 0));
    QTest::qWait(50);
    QCOMPARE(client.GetStatus(), int(CameraClient::StatusOpening));
    QCOMPARE(client.GetSize(), QSize(0, 0));
    QCOMPARE(status.count(), 0);
    client.CameraClose();
    QCOMPARE(client.GetStatus(), int(CameraClient::StatusClosed));
}

void TestCameraClient::openingTheOpenAddressCloses()
{
    CameraClient client;
    client.CameraOpenn("0.0.0.0");
    client.CameraOpenn("0.0.0.0");
    QCOMPARE(client.GetStatus(), int(CameraClient::StatusClosed));
    QVERIFY(!client.IsCurrentSource("0.0.0.0"));
    QVERIFY(!client.SendCommand(CDocCCommandPdu::Lamp, 0));
}

void TestCameraClient::highDefinitionChoosesFlags_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("flags");
    QTest::newRow("absent") << QVariant() << 2;
    QTest::newRow("true") << QVariant(true) << 2;
    QTest::newRow("false") << QVariant(false) << 6;
}

void TestCameraClient::highDefinitionChoosesFlags()
{
    QFETCH(QVariant, stored);
    QFETCH(int, flags);
    setSetting("dedOruzav", "highDefinition", stored);
    CameraClient client;
    testsupport::LogCapture log;
    // Nobody listens there; only the opening matters.
    client.CameraOpenn("127.0.0.1:1999");
    QVERIFY(normalised(log.lines()).contains(QString("aaddress=127.0.0.1:1999,mediaflag=%1,").arg(flags)));
    client.CameraClose();
}

void TestCameraClient::closeReasonShowsErrorOnce_data()
{
    QTest::addColumn<int>("reason");
    QTest::addColumn<int>("errors");
    QTest::newRow("lost") << -1 << 1;
    QTest::newRow("closed") << 0 << 0;
}

void TestCameraClient::closeReasonShowsErrorOnce()
{
    QFETCH(int, reason);
    QFETCH(int, errors);
    CameraClient client;
    QSignalSpy error(&client, &CameraClient::onConnectError);
    QSignalSpy status(&client, &CameraClient::onStatusChanged);
    client.CameraOpenn("0.0.0.0");
    client.OnMediaOpenn(0);
    QVERIFY(client.IsConnectSource());
    client.OnMediaClose(reason);
    QCOMPARE(client.GetStatus(), int(CameraClient::StatusClosed));
    QCOMPARE(error.count(), errors);
    QCOMPARE(status.count(), 1);
    // Closed already: a second report changes nothing.
    client.OnMediaClose(reason);
    QCOMPARE(error.count(), errors);
}

void TestCameraClient::imageReassembly_data()
{
    QTest::addColumn<unsigned>("command");
    QTest::addColumn<unsigned>("flag");
    QTest::addColumn<QList<int>>("lengths");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("history");

    const QList<int> three{4096, 4096, 1808};
    QTest::newRow("show, 3 chunks") << 2051u << 0u << three << 10000 << 1 << 0;
    QTest::newRow("show, command 1") << 1u << 0u << three << 10000 << 1 << 0;
    QTest::newRow("history 2054, flag 0") << 2054u << 0u << three << 10000 << 0 << 1;
    QTest::newRow("history 0, flag 0") << 0u << 0u << three << 10000 << 0 << 1;
    QTest::newRow("history 2054, flag 1") << 2054u << 1u << three << 10000 << 0 << 0;
    QTest::newRow("command 2052 ignored") << 2052u << 0u << three << 10000 << 0 << 0;
    QTest::newRow("lengths above the total") << 2051u << 0u << QList<int>{4096, 4096, 4096} << 10000 << 0 << 0;
}

void TestCameraClient::imageReassembly()
{
    QFETCH(unsigned, command);
    QFETCH(unsigned, flag);
    QFETCH(QList<int>, lengths);
    QFETCH(int, total);
    QFETCH(int, shown);
    QFETCH(int, history);

    CameraClient client;
    QSignalSpy showSpy(&client, &CameraClient::onImageShown);
    QSignalSpy historySpy(&client, &CameraClient::onHisimageUpdated);
    int sum = 0;
    for (int l : lengths)
        sum += l;
    const QByteArray jpeg = jpegOf(QSize(64, 48), qRgb(200, 30, 30), sum);
    const QList<QByteArray> bodies = chunksOf(jpeg, command, "stored/a.jpg", flag, lengths, unsigned(total));
    for (int i = 0; i < bodies.size(); ++i) {
        QVERIFY(deliver(client, PduType::DocCImageTransfer, bodies[i]));
        if (i + 1 < bodies.size())
            QCOMPARE(showSpy.count() + historySpy.count(), 0);
    }
    QCOMPARE(showSpy.count(), shown);
    QCOMPARE(historySpy.count(), history);
    if (shown) {
        const QImage image = showSpy.first().first().value<QImage>();
        QCOMPARE(image.size(), QSize(64, 48));
        QVERIFY(qAbs(qRed(image.pixel(10, 10)) - 200) < 16);
        QCOMPARE(client.GetImageData(), jpeg.left(total));
    }
    if (history) {
        QCOMPARE(historySpy.first().at(0).toString(), QString("stored/a.jpg"));
        QCOMPARE(historySpy.first().at(1).value<QImage>().size(), QSize(64, 48));
    }
    if (!shown && !history && sum > total) {
        // Over the total: nothing completes until a new part 0 starts over.
        const QByteArray good = jpegOf(QSize(32, 32), qRgb(0, 0, 250), 3000);
        for (const QByteArray& body : chunksOf(good, 2051, "", 0, {2000, 1000}, 3000))
            QVERIFY(deliver(client, PduType::DocCImageTransfer, body));
        QCOMPARE(showSpy.count(), 1);
        QCOMPARE(showSpy.first().first().value<QImage>().size(), QSize(32, 32));
    }
}

void TestCameraClient::restartInTheMiddle()
{
    CameraClient client;
    QSignalSpy showSpy(&client, &CameraClient::onImageShown);
    const QByteArray stale = jpegOf(QSize(16, 16), qRgb(0, 255, 0), 10000);
    const QByteArray fresh = jpegOf(QSize(40, 30), qRgb(255, 255, 255), 10000);
    const QList<QByteArray> a = chunksOf(stale, 2051, "", 0, {4096, 4096, 1808}, 10000);
    const QList<QByteArray> b = chunksOf(fresh, 2051, "", 0, {4096, 4096, 1808}, 10000);
    QVERIFY(deliver(client, PduType::DocCImageTransfer, a[0]));
    QVERIFY(deliver(client, PduType::DocCImageTransfer, a[1]));
    for (const QByteArray& body : b)
        QVERIFY(deliver(client, PduType::DocCImageTransfer, body));
    QCOMPARE(showSpy.count(), 1);
    QCOMPARE(showSpy.first().first().value<QImage>().size(), QSize(40, 30));

    // A chunk that cannot be decoded is refused and the buffer keeps what it has.
    QVERIFY(deliver(client, PduType::DocCImageTransfer, a[0]));
    QVERIFY(!deliver(client, PduType::DocCImageTransfer, testsupport::hex("33 08 00")));
    QVERIFY(deliver(client, PduType::DocCImageTransfer, a[1]));
    QVERIFY(deliver(client, PduType::DocCImageTransfer, a[2]));
    QCOMPARE(showSpy.count(), 2);
    QCOMPARE(showSpy.last().first().value<QImage>().size(), QSize(16, 16));
}

void TestCameraClient::otherFramesIgnored()
{
    CameraClient client;
    QVERIFY(deliver(client, 0x7FFA0999, testsupport::hex("01 02 03 04 66 F6 05 80")));
    QVERIFY(deliver(client, PduType::DocCCommand, testsupport::hex("D5 07 00 00 00 00 00 00 CB FC 05 80")));
    QCOMPARE(model().CurrentStateType(), ST_NONE);
}

void TestCameraClient::sendsNeedASource()
{
    CameraClient client;
    CDocCCommandPdu pdu(CDocCCommandPdu::Lamp, 0);
    QVERIFY(!client.SendPdu(pdu));
    QVERIFY(!client.SendCommand(CDocCCommandPdu::Lamp, 0));
    QVERIFY(!client.SendEventPdu(0, {QPoint(1, 2)}));
    QVERIFY(!client.SendMouseEventPdu(0, 1, 2));
    QVERIFY(!client.SendVideoPlayPdu(PT_Volume, 3));
    QVERIFY(!client.SendStateSwithPdu(ST_VideoControl));
    QVERIFY(!client.ShowaRemImage("a.jpg"));
    QVERIFY(!client.Send1080PDU());
    client.CameraOpenn("0.0.0.0");
    QVERIFY(client.SendCommand(CDocCCommandPdu::Lamp, 0));
    client.CameraClose();
    QVERIFY(!client.SendCommand(CDocCCommandPdu::Lamp, 0));
    QCOMPARE(client.GetFps(), 0);
}

void TestCameraClient::send1080NeedsAKey_data()
{
    QTest::addColumn<QVariant>("key");
    QTest::addColumn<bool>("sent");
    QTest::newRow("empty") << QVariant(QString()) << false;
    QTest::newRow("missing") << QVariant() << false;
    QTest::newRow("set") << QVariant(QString(kKey)) << true;
}

void TestCameraClient::send1080NeedsAKey()
{
    QFETCH(QVariant, key);
    QFETCH(bool, sent);
    CameraClient client;
    // The discovery service made a key at construction; replace it.
    setSetting("application", "BroadcastKey", key);
    client.CameraOpenn("0.0.0.0");
    QCOMPARE(client.Send1080PDU(), sent);
    client.CameraClose();
}

void TestCameraClient::decodedFrameWithoutViewGoesBack()
{
    CameraClient client;
    FrameBufferManager* pool = FrameBufferManager::getInstance();
    const int free = pool->FreeCount();
    FrameBuffer* frame = pool->getFreeBuffer();
    QCOMPARE(pool->FreeCount(), free - 1);
    client.OnVideoDecodeed(frame, 320 * 240 * 4, 320, 240);
    QCOMPARE(pool->FreeCount(), free);
    QCOMPARE(client.GetSize(), QSize(320, 240));
    QVERIFY(client.GetView() == nullptr);
}

void TestCameraClient::localPlaceholder_data()
{
    QTest::addColumn<bool>("on");
    QTest::newRow("on") << true;
    QTest::newRow("off") << false;
}

void TestCameraClient::localPlaceholder()
{
    QFETCH(bool, on);
    CameraClient client;
    testsupport::LogCapture log;
    {
        MCUvcloca source(&client, &client);
        QVERIFY(log.contains("MCUvcloca::MCUvcloca, create. parent="));
        QCOMPARE(source.metaObject()->className(), "MCUvcloca");
        QVERIFY(source.Openn(&client, "0.0.0.0", 2, 0));
        QVERIFY(!source.isRunning());
        CDocCCommandPdu pdu(CDocCCommandPdu::Lamp, 0);
        QVERIFY(source.SendCommand(pdu));
        QVERIFY(!source.IsConnected());
        QCOMPARE(source.MediaConnect(on), on);
        QVERIFY(source.SearchDevices(&client));
        source.CloseMedia();
        source.Close();
        QVERIFY(!source.isRunning());
    }
    QVERIFY(log.contains("MCUvcloca::~MCUvcloca, delete."));
}

void TestCameraClient::networkDeviceHasItsOwnModel()
{
    ClientDeviceStateManager* global = ClientDeviceStateManager::GetInstance();
    CameraClient client;
    {
        MCNetworkDevice device(nullptr, &client);
        QVERIFY(&device.GetStateManager() != global);
        device.GetStateManager().SetState(ST_Image, false);
        QCOMPARE(device.GetStateManager().CurrentStateType(), ST_Image);
        QCOMPARE(global->CurrentStateType(), ST_NONE);
        QVERIFY(!device.IsConnected());
    }
    QCOMPARE(mpDeviceStateManager, global);
}

void TestCameraClient::viewIsToldWhatTheClientShows()
{
    FakeView view;
    CameraClient client;
    client.SetView(&view);
    QCOMPARE(client.GetView(), static_cast<ICameraView*>(&view));

    client.ClearSources();
    client.UpdateSource("k", "cam", "127.0.0.9:2000", 1);
    client.SearchFinish();

    const QByteArray jpeg = jpegOf(QSize(40, 30), qRgb(200, 10, 10), 3000);
    for (const QByteArray& body : chunksOf(jpeg, 2051, "", 0, {1000, 2000}, 3000))
        QVERIFY(deliver(client, PduType::DocCImageTransfer, body));
    for (const QByteArray& body : chunksOf(jpeg, 2054, "a.jpg", 0, {3000}, 3000))
        QVERIFY(deliver(client, PduType::DocCImageTransfer, body));

    FrameBufferManager* pool = FrameBufferManager::getInstance();
    const int free = pool->FreeCount();
    client.OnVideoDecodeed(pool->getFreeBuffer(), 64 * 48 * 4, 64, 48);
    QCOMPARE(view.frameCount(), 1);
    QCOMPARE(pool->FreeCount(), free);

    client.CameraOpenn("0.0.0.0");
    client.CameraClose();
    QCOMPARE(view.calls,
        QStringList({"ClearSources", "UpdateSource k cam 127.0.0.9:2000 1", "onSearchFinish", "ClearAnnotation",
            "OnShowImage 40x30 0", "UpdateHisimage a.jpg 40x30 0", "ClearBackground"}));
}

void TestCameraClient::detachWaitsForTheDecodeStepInTheView()
{
    FakeView view;
    CameraClient client;
    client.SetView(&view);
    FrameBufferManager* pool = FrameBufferManager::getInstance();
    const int free = pool->FreeCount();

    // A decode step inside the view's OnShowVideo when the view detaches.
    view.hold();
    std::thread decode([&] { client.OnVideoDecodeed(pool->getFreeBuffer(), 16, 2, 2); });
    view.waitInside();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        view.release();
    });
    client.SetView(nullptr);
    // Once detached, the view is no longer in use ...
    const bool stillInside = view.isInside();
    releaser.join();
    decode.join();
    QVERIFY(!stillInside);

    // ... and later decode steps do not reach it.
    std::thread later([&] { client.OnVideoDecodeed(pool->getFreeBuffer(), 16, 2, 2); });
    later.join();
    QCOMPARE(view.frameCount(), 1);
    QCOMPARE(pool->FreeCount(), free);
}

void TestCameraClient::networkErrorBoxAfterTheCallback_data()
{
    // One box where the signal reports an error.
    closeReasonShowsErrorOnce_data();
}

void TestCameraClient::networkErrorBoxAfterTheCallback()
{
    QFETCH(int, reason);
    QFETCH(int, errors);
    const int boxes = errors;
    FakeView view;
    CameraClient client;
    client.SetView(&view);
    bool inCallback = false;
    BoxAnswerer answerer(&inCallback);
    client.CameraOpenn("0.0.0.0");
    client.OnMediaOpenn(0);

    // The callback a transport makes when the camera goes away.
    QTimer::singleShot(0, &client, [&] {
        inCallback = true;
        client.OnMediaClose(reason);
        // Still inside: the box has not been opened yet.
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        inCallback = false;
    });
    QTest::qWait(100);
    QCOMPARE(client.GetStatus(), int(CameraClient::StatusClosed));
    QCOMPARE(answerer.boxes.size(), boxes);
    if (boxes) {
        QCOMPARE(answerer.boxes[0].title, QString("Network error"));
        QCOMPARE(answerer.boxes[0].text, QString("Unable to connect devices!"));
        QCOMPARE(answerer.boxes[0].parent, &view.widget);
        QVERIFY(!answerer.boxes[0].whileBusy);
    }
    QVERIFY(testsupport::waitFor([] { return QApplication::activeModalWidget() == nullptr; }));
}

void TestCameraClient::imageAboveTheLimitRefused_data()
{
    QTest::addColumn<quint32>("total");
    QTest::addColumn<int>("shown");
    QTest::newRow("at the limit") << CameraClient::MaxImageBytes << 1;
    QTest::newRow("one above") << CameraClient::MaxImageBytes + 1 << 0;
    QTest::newRow("endless") << 0x7FFFF000u << 0;
}

void TestCameraClient::imageAboveTheLimitRefused()
{
    QFETCH(quint32, total);
    QFETCH(int, shown);
    CameraClient client;
    QSignalSpy showSpy(&client, &CameraClient::onImageShown);
    testsupport::LogCapture log;
    // Full chunks up to the announced total, or a little past the limit.
    const unsigned chunk = CDocCImageTransferPdu::MaxPartLength;
    const QByteArray data(int(chunk), 'j');
    quint64 sent = 0;
    for (unsigned part = 0; sent < total && part < CameraClient::MaxImageBytes / chunk + 16; ++part) {
        const unsigned length = unsigned(qMin<quint64>(chunk, total - sent));
        CDocCImageTransferPdu pdu(2051, "", total, part, length, 0, data.constData());
        QVERIFY(deliver(client, PduType::DocCImageTransfer, pdu.EncodeFrame().mid(8)));
        sent += length;
    }
    QCOMPARE(showSpy.count(), shown);
    int warnings = 0;
    for (const QString& line : log.lines())
        warnings += line.startsWith("CameraClient::HandleImageTransfer, image too large, dropped. total=");
    QCOMPARE(warnings, shown ? 0 : 1);
}

void TestCameraClient::pictureRefusalOnTheGuiThread()
{
    CameraClient client;
    QList<QList<int>> refusals;
    QList<QThread*> threads;
    connect(&client, &CameraClient::onPictureRefused, [&](int w, int h, int bytes) {
        refusals << QList<int> {w, h, bytes};
        threads << QThread::currentThread();
    });
    std::thread decode([&] { client.OnPictureRefused(2560, 1440, 10485760); });
    decode.join();
    QVERIFY(testsupport::waitFor([&] { return !refusals.isEmpty(); }));
    QCOMPARE(refusals, (QList<QList<int>> {{2560, 1440, 10485760}}));
    QCOMPARE(threads.first(), QThread::currentThread());
}

// ---------------------------------------------------------------------------

bool TestCameraClient::synchronise(FakeCamera& camera, CameraClient& client)
{
    client.CameraOpenn(camera.address());
    if (!testsupport::waitFor([&] { return client.IsConnectSource(); }))
        return false;
    QByteArray search = camera.nextFrame();
    if (!search.startsWith(testsupport::hex("38 04 FA 7F 77 00 00 00")))
        return false;
    if (camera.nextFrame() != testsupport::hex("37 03 FA 7F 10 00 00 00 03 00 00 00 C8 FC 05 80"))
        return false;
    // Snapshot: stamp 10, ST_Video current, mirror on, image rotation 90.
    camera.sendHex("37 03 FA 7F 34 00 00 00 03 00 00 00 0A 00 00 00 01 00 00 00 02 00 00 00"
                   "01 00 00 00 04 00 00 00 01 00 00 00 02 00 00 00 06 00 00 00 5A 00 00 00 C8 FC 05 80");
    if (camera.nextFrame() != testsupport::hex("37 03 FA 7F 14 00 00 00 02 00 00 00 0A 00 00 00 C8 FC 05 80"))
        return false;
    camera.sendHex("37 03 FA 7F 18 00 00 00 02 00 00 00 01 00 00 00 0A 00 00 00 C8 FC 05 80");
    return testsupport::waitFor([&] { return camera.videoConnected(); });
}

void TestCameraClient::connectAndSynchronise()
{
    FakeCamera camera("127.0.0.31");
    QVERIFY(camera.ok());
    CameraClient client;
    QSignalSpy video(&client, &CameraClient::onVideoConnectSuccess);
    QSignalSpy status(&client, &CameraClient::onStatusChanged);

    client.CameraOpenn(camera.address());
    QCOMPARE(client.GetStatus(), int(CameraClient::StatusOpening));
    QVERIFY(testsupport::waitFor([&] { return client.IsConnectSource(); }));
    QCOMPARE(status.count(), 1);

    // The installation's key in a new search PDU, then the snapshot request.
    QByteArray key = QByteArray(kKey);
    QByteArray expected = testsupport::hex("38 04 FA 7F 77 00 00 00 20 00 00 00") + key + testsupport::hex("20 00 00 00") +
                          key +
                          testsupport::hex("05 00 00 00") + "Orvex" +
                          testsupport::hex("D4 07 01 00 00 00 01 00 88 13 63 00 00 00 00 00 00 00 00 00 00 00"
                                           "C7 FB 05 80 C7 FB 05 80");
    QCOMPARE(camera.nextFrame().toHex(' '), expected.toHex(' '));
    QCOMPARE(camera.nextFrame(), testsupport::hex("37 03 FA 7F 10 00 00 00 03 00 00 00 C8 FC 05 80"));

    camera.sendHex("37 03 FA 7F 34 00 00 00 03 00 00 00 0A 00 00 00 01 00 00 00 02 00 00 00"
                   "01 00 00 00 04 00 00 00 01 00 00 00 02 00 00 00 06 00 00 00 5A 00 00 00 C8 FC 05 80");
    QCOMPARE(camera.nextFrame(), testsupport::hex("37 03 FA 7F 14 00 00 00 02 00 00 00 0A 00 00 00 C8 FC 05 80"));
    QCOMPARE(model().CurrentStateType(), ST_Video);
    QVERIFY(model()[ST_Video][PT_Mirror] == 1);
    QVERIFY(model()[ST_Image][PT_ImageRotation] == 90);
    QVERIFY(!camera.videoConnected());

    // Notification confirmed: synchronised, and live video asks for the HD video channel.
    camera.sendHex("37 03 FA 7F 18 00 00 00 02 00 00 00 01 00 00 00 0A 00 00 00 C8 FC 05 80");
    QVERIFY(testsupport::waitFor([&] { return camera.videoConnected(); }));
    QCOMPARE(camera.videoPort(), 5544);
    QVERIFY(model().didTimeStampSynced());
    QVERIFY(testsupport::waitFor([&] { return video.count() == 1; }));
    client.CameraClose();
}

void TestCameraClient::sentBytes_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("lamp") << 0 << testsupport::hex("34 03 FA 7F 14 00 00 00 D5 07 00 00 00 00 00 00 CB FC 05 80");
    QTest::newRow("switch to ST_VideoControl, stamp 10")
        << 1 << testsupport::hex("37 03 FA 7F 1C 00 00 00 04 00 00 00 0A 00 00 00 07 00 00 00 00 00 00 00 C8 FC 05 80");
    QTest::newRow("pointer, rotation 90")
        << 2 << testsupport::hex("38 03 FA 7F 20 00 00 00 00 00 00 00 01 00 00 00 64 00 00 00 32 00 00 00"
                                 "5A 00 00 00 C7 FC 05 80");
    QTest::newRow("volume 35") << 3 << testsupport::hex("85 03 FA 7F 1C 00 00 00 02 00 00 00 01 00 00 00"
                                                         "04 00 00 00 23 00 00 00 7A FC 05 80");
    QTest::newRow("stored image") << 4 << testsupport::hex("35 03 FA 7F 19 00 00 00 01 00 00 00 05 00 00 00"
                                                            "61 2E 6A 70 67 CA FC 05 80");
    QTest::newRow("stroke") << 5 << testsupport::hex("27 03 FA 7F 24 00 00 00 02 00 00 00 02 00 00 00 01 00 00 00"
                                                      "02 00 00 00 03 00 00 00 04 00 00 00 D8 FC 05 80");
}

void TestCameraClient::sentBytes()
{
    QFETCH(int, op);
    QFETCH(QByteArray, bytes);
    FakeCamera camera("127.0.0.32");
    QVERIFY(camera.ok());
    CameraClient client;
    QVERIFY(synchronise(camera, client));
    camera.clear();
    bool sent = false;
    switch (op) {
    case 0: sent = client.SendCommand(CDocCCommandPdu::Lamp, 0); break;
    case 1: sent = client.SendStateSwithPdu(ST_VideoControl); break;
    case 2: sent = client.SendMouseEventPdu(0, 100, 50); break;
    case 3: sent = client.SendVideoPlayPdu(PT_Volume, 35); break;
    case 4: sent = client.ShowaRemImage("a.jpg"); break;
    case 5: sent = client.SendEventPdu(2, {QPoint(1, 2), QPoint(3, 4)}); break;
    }
    QVERIFY(sent);
    QCOMPARE(camera.nextNonKeepAlive().toHex(' '), bytes.toHex(' '));
    client.CameraClose();
}

void TestCameraClient::answersVideoPlayQuery()
{
    FakeCamera camera("127.0.0.33");
    QVERIFY(camera.ok());
    CameraClient client;
    QVERIFY(synchronise(camera, client));
    camera.clear();
    camera.sendHex("0A 1A FA 7F 0C 00 00 00 F5 E5 05 80");
    QCOMPARE(camera.nextNonKeepAlive(), testsupport::hex("85 03 FA 7F 10 00 00 00 01 00 00 00 7A FC 05 80"));
    client.CameraClose();
}

void TestCameraClient::readsVideoPlayStatus()
{
    FakeCamera camera("127.0.0.34");
    QVERIFY(camera.ok());
    CameraClient client;
    QVERIFY(synchronise(camera, client));
    // Status: command 2, items (1, 1) play, (4, 35) volume, (3, 120) progress; film "f", length 600.
    camera.sendHex("85 03 FA 7F 35 00 00 00 02 00 00 00 03 00 00 00 01 00 00 00 01 00 00 00 04 00 00 00 23 00 00 00"
                   "03 00 00 00 78 00 00 00 01 00 00 00 66 58 02 00 00 7A FC 05 80");
    QVERIFY(testsupport::waitFor([&] { return model()[ST_VideoPlay][PT_PlayProgress] == 120u; }));
    QVERIFY(model()[ST_VideoPlay][PT_PlayOrPauze] == 1u);
    QVERIFY(model()[ST_VideoPlay][PT_Volume] == 35u);
    QVERIFY(model()[ST_VideoPlay][PT_FilmLength] == 600u);
    QVERIFY(client.IsConnectSource());
    client.CameraClose();
}

void TestCameraClient::imageOverTheWire()
{
    FakeCamera camera("127.0.0.35");
    QVERIFY(camera.ok());
    CameraClient client;
    QSignalSpy showSpy(&client, &CameraClient::onImageShown);
    QVERIFY(synchronise(camera, client));
    const QByteArray jpeg = jpegOf(QSize(160, 120), qRgb(20, 20, 220), 10000);
    int offset = 0;
    unsigned part = 0;
    for (int length : {4096, 4096, 1808}) {
        CDocCImageTransferPdu pdu(2051, "", 10000, part++, unsigned(length), 0, jpeg.constData() + offset);
        offset += length;
        // The first chunk's header, written out: type, length 4128, command 2051, empty name, flag 0, part 0.
        if (part == 1)
            QVERIFY(pdu.EncodeFrame().startsWith(testsupport::hex("36 03 FA 7F 24 10 00 00 03 08 00 00 00 00 00 00"
                                                                  "00 00 00 00 00 00 00 00 00 10 00 00 10 27 00 00")));
        camera.send(pdu.EncodeFrame());
    }
    QVERIFY(testsupport::waitFor([&] { return showSpy.count() == 1; }));
    QCOMPARE(client.GetImage().size(), QSize(160, 120));
    QVERIFY(qAbs(qBlue(client.GetImage().pixel(80, 60)) - 220) < 16);
    QVERIFY(client.IsConnectSource());
    client.CameraClose();
}

void TestCameraClient::stateSwitchMovesMediaChannel()
{
    FakeCamera camera("127.0.0.36");
    QVERIFY(camera.ok());
    CameraClient client;
    QVERIFY(synchronise(camera, client));
    QCOMPARE(camera.videoPort(), 5544);
    QCOMPARE(camera.videoConnections(), 1);

    // Change, stamp 11: current ST_Switch, no items. The media channels close.
    camera.sendHex("37 03 FA 7F 20 00 00 00 01 00 00 00 0B 00 00 00 0A 00 00 00 00 00 00 00 00 00 00 00 C8 FC 05 80");
    QVERIFY(testsupport::waitFor([&] { return model().CurrentStateType() == ST_Switch; }));
    QVERIFY(testsupport::waitFor([&] { return !camera.videoConnected(); }));

    // Change, stamp 12: ST_VideoControl asks for the standard-definition channel.
    camera.sendHex("37 03 FA 7F 20 00 00 00 01 00 00 00 0C 00 00 00 07 00 00 00 00 00 00 00 00 00 00 00 C8 FC 05 80");
    QVERIFY(testsupport::waitFor([&] { return camera.videoConnections() == 2 && camera.videoConnected(); }));
    QCOMPARE(camera.videoPort(), 5545);
    QVERIFY(client.IsConnectSource());
    client.CameraClose();
}

void TestCameraClient::closeLogsOut()
{
    FakeCamera camera("127.0.0.37");
    QVERIFY(camera.ok());
    CameraClient client;
    QVERIFY(synchronise(camera, client));
    camera.clear();
    QObject answer;
    // The camera answers the logout at once.
    QTimer::singleShot(20, &answer, [&] { camera.sendHex("24 03 FA 7F 10 00 00 00 00 00 00 00 DB FC 05 80"); });
    client.CameraClose();
    QCOMPARE(client.GetStatus(), int(CameraClient::StatusClosed));
    QCOMPARE(camera.nextNonKeepAlive(), testsupport::hex("24 03 FA 7F 10 00 00 00 00 00 00 00 DB FC 05 80"));
    QVERIFY(testsupport::waitFor([&] { return !camera.connected(); }));
    QCOMPARE(model().CurrentStateType(), ST_NONE);
    QVERIFY(!model().didTimeStampSynced());
}

void TestCameraClient::cameraDropsTheSession()
{
    FakeCamera camera("127.0.0.38");
    QVERIFY(camera.ok());
    CameraClient client;
    QSignalSpy error(&client, &CameraClient::onConnectError);
    QSignalSpy status(&client, &CameraClient::onStatusChanged);
    QVERIFY(synchronise(camera, client));
    status.clear();
    camera.drop();
    QVERIFY(testsupport::waitFor([&] { return client.GetStatus() == CameraClient::StatusClosed; }));
    QCOMPARE(error.count(), 1);
    QCOMPARE(error.first().first().toInt(), -1);
    QCOMPARE(status.count(), 1);
    QCOMPARE(model().CurrentStateType(), ST_NONE);

    // And the client can connect again.
    QVERIFY(synchronise(camera, client));
    QCOMPARE(camera.sessions(), 2);
    client.CameraClose();
}

void TestCameraClient::destructorClosesQuietly()
{
    FakeCamera camera("127.0.0.39");
    QVERIFY(camera.ok());
    FakeView view;
    BoxAnswerer answerer;
    int emitted = 0;
    {
        CameraClient client;
        client.SetView(&view);
        QVERIFY(synchronise(camera, client));
        for (auto signal : {&CameraClient::onStatusChanged, &CameraClient::onVideoConnectSuccess})
            connect(&client, signal, [&] { ++emitted; });
        connect(&client, &CameraClient::onConnectError, [&](int) { ++emitted; });
        view.calls.clear();
        // The camera drops the session while the destructor waits for its logout.
        QTimer::singleShot(50, &camera, [&] { camera.drop(); });
    }
    QTest::qWait(100);
    QCOMPARE(emitted, 0);
    QCOMPARE(view.calls, QStringList());
    QVERIFY(answerer.boxes.isEmpty());
}

void TestCameraClient::openWhileTheOldCameraLogsOut_data()
{
    QTest::addColumn<bool>("toggle");
    // The user picks B (or the open camera A again, which closes it), then C
    // while A is still logging out.
    QTest::newRow("switch") << false;
    QTest::newRow("toggle") << true;
}

void TestCameraClient::openWhileTheOldCameraLogsOut()
{
    QFETCH(bool, toggle);
    FakeCamera a("127.0.0.40"), b("127.0.0.41"), c("127.0.0.42");
    QVERIFY(a.ok() && b.ok() && c.ok());
    CameraClient client;
    QVERIFY(synchronise(a, client));
    // A does not answer the logout: the wait lasts 600 ms.
    QTimer::singleShot(50, &client, [&] { client.CameraOpenn(c.address()); });
    client.CameraOpenn(toggle ? a.address() : b.address());

    // The later choice stands, and the status says so.
    QCOMPARE(client.GetAddress(), c.address());
    QVERIFY(client.GetStatus() != CameraClient::StatusClosed);
    QVERIFY(testsupport::waitFor([&] { return client.IsConnectSource() && c.connected(); }));
    QTest::qWait(100);
    QCOMPARE(client.GetAddress(), c.address());
    QCOMPARE(c.sessions(), 1);
    QCOMPARE(b.sessions(), 0);
    QVERIFY(!a.connected());
    QVERIFY(client.SendCommand(CDocCCommandPdu::Lamp, 0));
    client.CameraClose();
    // (Sockets go with deferred deletes, which an event loop would run.)
    QVERIFY(testsupport::waitFor([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !c.connected();
    }));
}

BREVANT_TEST_GUI_MAIN(TestCameraClient)
#include "tst_cameraclient.moc"
