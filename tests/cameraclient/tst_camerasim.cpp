// CameraClient against the camera simulator brevant-cam on loopback: a whole
// session from connecting to logging out, and the loss of the camera.
#include "DeviceStateManager.h"
#include "FrameBufferManager.h"
#include "camprocess.h"
#include "cameraclient.h"
#include "dedoruzavpdu.h"
#include "testsupport.h"

#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <atomic>

namespace {

ClientDeviceStateManager& model()
{
    return *ClientDeviceStateManager::GetInstance();
}

// Counts decoded pictures on the decode thread.
class CountingClient : public CameraClient {
public:
    std::atomic<int> decoded{0};
    void OnVideoDecodeed(FrameBuffer* frame, long size, long width, long height) override
    {
        decoded.fetch_add(1);
        CameraClient::OnVideoDecodeed(frame, size, width, height);
    }
};

// Registered observer of the model for one test.
class Observer final : public ClientDeviceStateDelegate {
public:
    Observer() { model().AddDelegate(this); }
    ~Observer() { model().RemoveDelegate(this); }
    int synced = 0;
    int properties = 0;
    void DeviceStateNotifyEnabled(ClientDeviceStateManager*) override { ++synced; }
    void DevicePropertyChanged(ClientDeviceStateManager*, StateType, PropertyType, const ObjectValue&) override
    {
        ++properties;
    }
};

} // namespace

using camtest::CamProcess;

class TestCameraSim : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void connectAndSynchronise();
    void controlRoundTrip_data();
    void controlRoundTrip();
    void imageTransfer();
    void storedImageHistory();
    void videoPlayStatus();
    void stateSwitch();
    void closeLogsOut();
    void cameraKilled();

private:
    bool open(CountingClient& client);

    QTemporaryDir m_images;
    QByteArray m_two;
    CamProcess* m_cam = nullptr;
    Observer* m_observer = nullptr;
    int m_freeFrames = 0;
};

void TestCameraSim::initTestCase()
{
    QVERIFY(QFile::exists(camtest::program("brevant-cam")));
    QImage one(200, 150, QImage::Format_RGB32);
    one.fill(qRgb(250, 0, 0));
    QVERIFY(one.save(m_images.filePath("one.jpg"), "JPG"));
    QImage two(120, 90, QImage::Format_RGB32);
    two.fill(qRgb(0, 0, 250));
    QVERIFY(two.save(m_images.filePath("two.jpg"), "JPG"));
    QFile f(m_images.filePath("two.jpg"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    m_two = f.readAll();
    m_freeFrames = FrameBufferManager::getInstance()->FreeCount();
}

void TestCameraSim::init()
{
    m_cam = new CamProcess;
    QVERIFY(m_cam->start("127.0.0.51", {"--images", m_images.path()}));
    m_observer = new Observer;
}

void TestCameraSim::cleanup()
{
    delete m_observer;
    m_observer = nullptr;
    delete m_cam;
    m_cam = nullptr;
    // Every decoded picture went back to the pool.
    QVERIFY(testsupport::waitFor([&] { return FrameBufferManager::getInstance()->FreeCount() == m_freeFrames; }));
}

bool TestCameraSim::open(CountingClient& client)
{
    client.CameraOpenn(m_cam->address());
    return testsupport::waitFor([&] { return m_observer->synced > 0 && client.decoded.load() > 0; }, 10000);
}

void TestCameraSim::connectAndSynchronise()
{
    CountingClient client;
    QSignalSpy video(&client, &CameraClient::onVideoConnectSuccess);
    QVERIFY(open(client));
    QVERIFY(client.IsConnectSource());
    QVERIFY(model().didTimeStampSynced());
    QCOMPARE(model().CurrentStateType(), ST_Video);
    QCOMPARE(video.count(), 1);
    QCOMPARE(client.GetSize(), QSize(320, 240));
    QVERIFY(m_cam->waitForLog("HD video connection"));
    client.CameraClose();
}

void TestCameraSim::controlRoundTrip_data()
{
    QTest::addColumn<unsigned>("code");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("property");
    QTest::addColumn<int>("value");
    QTest::newRow("mirror") << 2001u << int(ST_Video) << int(PT_Mirror) << 1;
    QTest::newRow("negative") << 2004u << int(ST_Video) << int(PT_Negative) << 1;
    QTest::newRow("rotate") << 2108u << int(ST_Video) << int(PT_ImageRotation) << 90;
    QTest::newRow("freeze") << 2002u << int(ST_Freeze) << -1 << 0;
    QTest::newRow("split") << 2052u << int(ST_Split) << -1 << 0;
    QTest::newRow("image") << 2051u << int(ST_Image) << -1 << 0;
}

void TestCameraSim::controlRoundTrip()
{
    QFETCH(unsigned, code);
    QFETCH(int, state);
    QFETCH(int, property);
    QFETCH(int, value);
    CountingClient client;
    QVERIFY(open(client));
    QVERIFY(client.SendCommand(code, 0));
    if (property < 0) {
        QVERIFY(testsupport::waitFor([&] { return model().CurrentStateType() == StateType(state); }));
    } else {
        QVERIFY(testsupport::waitFor([&] { return model()[StateType(state)][property] == value; }));
        QVERIFY(m_observer->properties > 0);
    }
    // The change came with the next stamp: still synchronised.
    QVERIFY(model().didTimeStampSynced());
    client.CameraClose();
}

void TestCameraSim::imageTransfer()
{
    CountingClient client;
    QSignalSpy shown(&client, &CameraClient::onImageShown);
    QVERIFY(open(client));
    QVERIFY(client.SendCommand(CDocCCommandPdu::SwitchImage, 0));
    QVERIFY(testsupport::waitFor([&] { return model().CurrentStateType() == ST_Image; }));
    CDocCImageCommandPdu request(1, std::string());
    QVERIFY(client.SendPdu(request));
    QVERIFY(testsupport::waitFor([&] { return shown.count() == 1; }));
    // The camera's picture, reassembled from 4096-byte chunks and decoded.
    const QImage image = client.GetImage();
    QCOMPARE(image.size(), QSize(320, 240));
    QVERIFY(client.GetImageData().startsWith("\xFF\xD8"));
    QVERIFY(m_cam->waitForLog("CamSession::SendImage"));
    client.CameraClose();
}

void TestCameraSim::storedImageHistory()
{
    CountingClient client;
    QSignalSpy history(&client, &CameraClient::onHisimageUpdated);
    QSignalSpy shown(&client, &CameraClient::onImageShown);
    QVERIFY(open(client));
    QVERIFY(client.SendCommand(CDocCCommandPdu::OpenImages, 0));
    QVERIFY(testsupport::waitFor([&] { return history.count() == 2; }));
    QStringList names{history.at(0).at(0).toString(), history.at(1).at(0).toString()};
    names.sort();
    QCOMPARE(names, (QStringList{"one.jpg", "two.jpg"}));
    for (const QList<QVariant>& call : history) {
        const QSize size = call.at(1).value<QImage>().size();
        QCOMPARE(size, call.at(0).toString() == "one.jpg" ? QSize(200, 150) : QSize(120, 90));
    }

    // One of them asked for by name: shown, with the bytes of the stored file.
    QVERIFY(client.ShowaRemImage("two.jpg"));
    QVERIFY(testsupport::waitFor([&] { return shown.count() == 1; }));
    QCOMPARE(client.GetImageData(), m_two);
    QVERIFY(testsupport::waitFor([&] { return model()[ST_Image][PT_ImageFileName] == QString("two.jpg"); }));
    client.CameraClose();
}

void TestCameraSim::videoPlayStatus()
{
    CountingClient client;
    QVERIFY(open(client));
    QVERIFY(client.SendStateSwithPdu(ST_VideoPlay));
    QVERIFY(testsupport::waitFor([&] { return model().CurrentStateType() == ST_VideoPlay; }));
    // The camera asks for command 1 and answers it with the player's status (film length in ms).
    QVERIFY(testsupport::waitFor([&] { return model()[ST_VideoPlay][PT_FilmLength] == 600000u; }));
    QVERIFY(model()[ST_VideoPlay][PT_Volume] == 50u);
    QVERIFY(m_cam->waitForLog("VideoPlayQueryAnswered"));

    QVERIFY(client.SendVideoPlayPdu(PT_Volume, 35));
    QVERIFY(testsupport::waitFor([&] { return model()[ST_VideoPlay][PT_Volume] == 35u; }));
    QVERIFY(client.SendVideoPlayPdu(PT_PlayOrPauze, 0));
    QVERIFY(testsupport::waitFor([&] { return model()[ST_VideoPlay][PT_PlayOrPauze] == 0u; }));
    QVERIFY(client.SendVideoPlayPdu(PT_Over, 1));
    QVERIFY(testsupport::waitFor([&] { return model().CurrentStateType() == ST_Video; }));
    client.CameraClose();
}

void TestCameraSim::stateSwitch()
{
    CountingClient client;
    QVERIFY(open(client));
    QVERIFY(client.SendStateSwithPdu(ST_VideoControl));
    QVERIFY(testsupport::waitFor([&] { return model().CurrentStateType() == ST_VideoControl; }));
    QVERIFY(m_cam->waitForLog("state switch to"));
    // The video channel already up stays; decoding goes on.
    int before = client.decoded.load();
    QVERIFY(testsupport::waitFor([&] { return client.decoded.load() > before + 5; }));
    // Reconnecting the media in video control takes the standard-definition channel.
    client.ReConnectMedia();
    QVERIFY(m_cam->waitForLog("SD video connection"));
    before = client.decoded.load();
    QVERIFY(testsupport::waitFor([&] { return client.decoded.load() > before + 5; }));
    QVERIFY(model().didTimeStampSynced());
    client.CameraClose();
}

void TestCameraSim::closeLogsOut()
{
    CountingClient client;
    QVERIFY(open(client));
    client.CameraClose();
    QCOMPARE(client.GetStatus(), int(CameraClient::StatusClosed));
    QVERIFY(m_cam->waitForLog("logout; answered, closing"));
    QCOMPARE(model().CurrentStateType(), ST_NONE);
    // And it connects again.
    QVERIFY(open(client));
    client.CameraClose();
}

void TestCameraSim::cameraKilled()
{
    CountingClient client;
    QSignalSpy error(&client, &CameraClient::onConnectError);
    QSignalSpy status(&client, &CameraClient::onStatusChanged);
    QVERIFY(open(client));
    status.clear();
    m_cam->kill();
    QVERIFY(testsupport::waitFor([&] { return client.GetStatus() == CameraClient::StatusClosed; }));
    QCOMPARE(error.count(), 1);
    QCOMPARE(error.first().first().toInt(), -1);
    QCOMPARE(status.count(), 1);
    QCOMPARE(model().CurrentStateType(), ST_NONE);
    QVERIFY(!client.SendCommand(CDocCCommandPdu::Lamp, 0));
}

BREVANT_TEST_MAIN(TestCameraSim)
#include "tst_camerasim.moc"
