// brevant-cam as a client meets it: options and errors, the discovery answer,
// the command channel byte for byte, images, the controls on its live
// picture, annotation drawn on its output, the control view, video play, its
// console, the project's own client transport and state model against it,
// and the video channels.
#include "DeviceStateManager.h"
#include "IVideoDecoder.h"
#include "annexb.h"
#include "camflood.h"
#include "camtestsupport.h"
#include "dedoruzavpdu.h"
#include "framestamp.h"
#include "mclienttransport.h"
#include "mediaconnector.h"
#include "mediatransport.h"
#include "peloruspdu.h"
#include "whoservice.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QTcpServer>
#include <QUdpSocket>
#include <memory>

using camtest::Cam;
using camtest::Raw;
using camtest::word;
using testsupport::hex;

namespace {

const QByteArray kKeepAlive = hex("23 03 FA 7F 10 00 00 00 78 56 34 12 DC FC 05 80");
const QByteArray kSnapshotRequest = hex("37 03 FA 7F 10 00 00 00 03 00 00 00 C8 FC 05 80");
const QByteArray kNotifyRequest = hex("37 03 FA 7F 14 00 00 00 02 00 00 00 01 00 00 00 C8 FC 05 80");
const QByteArray kNotifyAccepted = hex("37 03 FA 7F 18 00 00 00 02 00 00 00 01 00 00 00 01 00 00 00 C8 FC 05 80");
const QByteArray kMirror = hex("34 03 FA 7F 14 00 00 00 D1 07 00 00 00 00 00 00 CB FC 05 80");
const QByteArray kLogout = hex("24 03 FA 7F 10 00 00 00 00 00 00 00 DB FC 05 80");

// The snapshot of a fresh camera: stamp 1, live video, ten values.
const QByteArray kSnapshot = hex("37 03 FA 7F 94 00 00 00"
                                 "03 00 00 00 01 00 00 00 01 00 00 00 0A 00 00 00"
                                 "01 00 00 00 01 00 00 00 00 00 00 00"  // video: optical zoom 0
                                 "01 00 00 00 02 00 00 00 00 00 00 00"  // digital zoom 0
                                 "01 00 00 00 03 00 00 00 00 00 00 00"  // negative 0
                                 "01 00 00 00 04 00 00 00 00 00 00 00"  // mirror 0
                                 "01 00 00 00 05 00 00 00 00 00 00 00"  // monochrome 0
                                 "01 00 00 00 06 00 00 00 00 00 00 00"  // rotation 0
                                 "02 00 00 00 06 00 00 00 00 00 00 00"  // image: rotation 0
                                 "02 00 00 00 07 00 00 00 00 00 00 00"  // image changed 0
                                 "02 00 00 00 0E 00 00 00 05 00 00 00"  // pen width 5
                                 "02 00 00 00 0F 00 00 00 01 00 00 00"  // pen colour 1 (red)
                                 "C8 FC 05 80");

QByteArray videoPlayStatus(const char* items, int count)
{
    const QByteArray body = hex("02 00 00 00") + hex(QByteArray::number(count, 16).rightJustified(2, '0') + " 00 00 00")
        + hex(items) + hex("0D 00 00 00") + "demo-film.mp4" + hex("C0 27 09 00"); // 600000 ms
    QByteArray frame = hex("85 03 FA 7F") + hex("00 00 00 00") + body + hex("7A FC 05 80");
    qToLittleEndian<quint32>(quint32(frame.size()), reinterpret_cast<uchar*>(frame.data()) + 4);
    return frame;
}

bool isProgressTick(const QByteArray& f)
{
    return f.size() > 20 && word(f, 0) == 0x7FFA0385u && word(f, 12) == 1 && word(f, 16) == 3;
}

QByteArray controlBytes(unsigned code)
{
    return CDocCCommandPdu(code, 0).EncodeFrame();
}

// Waits until the camera has handled everything sent before: its keep-alive answer.
bool roundTrip(Raw& raw)
{
    raw.send(kKeepAlive);
    for (;;) {
        const QByteArray f = raw.frame();
        if (f.isEmpty())
            return false;
        if (f == kKeepAlive)
            return true;
    }
}

// The next change message (command 1) whose current state is `state`.
bool waitForState(Raw& raw, unsigned state)
{
    for (;;) {
        const QByteArray f = raw.frame();
        if (f.isEmpty())
            return false;
        if (word(f, 0) == 0x7FFA0337u && word(f, 8) == 1 && word(f, 16) == state)
            return true;
    }
}

// The colour a picture shows at p, judged loosely (it went through H.264).
QString colourAt(const QImage& image, QPoint p)
{
    const QColor c = image.pixelColor(p);
    if (c.red() > 170 && c.green() < 100 && c.blue() < 100)
        return "red";
    if (c.red() < 90 && c.green() > 80 && c.green() < 180 && c.blue() > 180)
        return "blue";
    return QStringLiteral("other(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

// Mean difference of grey levels of two pictures of one size, below the
// on-screen display's rows (it moves with the clock and is never turned).
double difference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.height() <= 24)
        return 255;
    double sum = 0;
    for (int y = 24; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            sum += std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y)));
    return sum / (double(a.width()) * (a.height() - 24));
}

// Snapshot and notification, as every client starts.
void synchronise(Raw& raw)
{
    raw.send(kSnapshotRequest);
    QCOMPARE(raw.frame(), kSnapshot);
    raw.send(kNotifyRequest);
    QCOMPARE(raw.frame(), kNotifyAccepted);
}

struct Image {
    unsigned command = 0, flag = 0, chunks = 0;
    QString name;
    QByteArray data;
    bool ok = false;
};

// Reads image chunks until one image is complete.
Image readImage(Raw& raw)
{
    Image image;
    for (;;) {
        const QByteArray f = raw.frame();
        if (f.isEmpty() || word(f, 0) != 0x7FFA0336u)
            return image;
        QDataStream s(f.mid(8));
        s.setByteOrder(QDataStream::LittleEndian);
        CDocCImageTransferPdu chunk;
        if (!chunk.Decode(s) || chunk.GetPartID() != image.chunks || chunk.GetPartLength() > 4096)
            return image;
        if (chunk.GetPartID() == 0)
            image.data.clear();
        image.data.append(chunk.GetData(), int(chunk.GetPartLength()));
        image.command = chunk.GetCommand();
        image.flag = chunk.GetCommandFlag();
        image.name = QString::fromUtf8(chunk.GetFileName().c_str());
        ++image.chunks;
        if (unsigned(image.data.size()) == chunk.GetTotalLength()) {
            image.ok = true;
            return image;
        }
    }
}

// NAL unit types of an Annex B access unit, in order.
QList<int> nalTypes(const QByteArray& au)
{
    QList<int> types;
    for (const annexb::Nal& n : annexb::SplitNals(reinterpret_cast<const uint8_t*>(au.constData()), size_t(au.size())))
        types << n.type;
    return types;
}

// Parameter sets come before the IDR slice in every key frame.
bool keyFrameHasParameterSets(const QList<int>& types)
{
    const int idr = types.indexOf(5);
    if (idr < 0)
        return true;
    const int sps = types.indexOf(7), pps = types.indexOf(8);
    return sps >= 0 && pps >= 0 && sps < idr && pps < idr;
}

class Decoder {
public:
    Decoder()
    {
        IVideoDecoder::CreateInstance(&m_decoder, IVideoDecoder::VC_H264, nullptr);
        if (m_decoder)
            m_decoder->Open(1);
        m_out.resize(1920 * 1080 * 4);
    }
    ~Decoder()
    {
        if (m_decoder) {
            m_decoder->Close();
            IVideoDecoder::DeleteInstance(m_decoder);
        }
    }
    bool decode(const QByteArray& au, long& width, long& height)
    {
        long length = 0;
        return m_decoder && m_decoder->Decode(au.constData(), au.size(), m_out.data(), m_out.size(), length, width, height);
    }
    bool valid() const { return m_decoder; }
    // The picture of au, or a null image.
    QImage picture(const QByteArray& au)
    {
        long w = 0, h = 0;
        if (!decode(au, w, h))
            return QImage();
        return QImage(reinterpret_cast<const uchar*>(m_out.constData()), int(w), int(h), QImage::Format_RGB32).copy();
    }

private:
    IVideoDecoder* m_decoder = nullptr;
    QByteArray m_out;
};

// Reads video frames from a raw socket and checks their framing.
QList<QByteArray> readVideo(QTcpSocket& socket, int count, QList<quint32>* counters = nullptr)
{
    QList<QByteArray> aus;
    testsupport::waitFor(
        [&] {
            while (socket.bytesAvailable() >= 32) {
                const QByteArray head = socket.peek(32);
                const quint32 total = word(head, 4);
                if (socket.bytesAvailable() < total)
                    break;
                const QByteArray f = socket.read(total);
                if (word(f, 0) != 0x7FFA0501u || word(f, 8) != 0x44524F4Bu || word(f, 16) != total - 36 ||
                    word(f, int(total) - 4) != ~word(f, 0))
                    return true; // framing broken: stop, the caller sees too few
                if (counters)
                    *counters << word(f, 12);
                aus << f.mid(32, int(word(f, 16)));
            }
            return aus.size() >= count;
        },
        15000);
    return aus;
}

// What a new viewer sees: the last of the first pictures on a fresh video connection.
QImage viewerPicture(const QString& address = camtest::kAddress, int frames = 6)
{
    QTcpSocket video;
    video.connectToHost(address, 5544);
    if (!video.waitForConnected(5000))
        return QImage();
    Decoder decoder;
    QImage last;
    for (const QByteArray& au : readVideo(video, frames)) {
        const QImage p = decoder.picture(au);
        if (!p.isNull())
            last = p;
    }
    return last;
}

// The product's side of a session: connector, client transport and model.
class Client : public QObject,
               public IMediaTransportIndication,
               public IMediaTransportSink,
               public ClientDeviceStateDelegate {
public:
    Client()
    {
        model = ClientDeviceStateManager::GetInstance();
        model->AddDelegate(this);
    }
    ~Client() override
    {
        if (transport) {
            transport->Close();
            delete dynamic_cast<QObject*>(transport);
        }
        delete connector;
        model->RemoveDelegate(this);
        ClientDeviceStateManager::FreeInstance();
    }
    void send(CPduBase& pdu) { transport->SendCommand(pdu); }

    // IMediaTransportIndication
    void OnLoginInfomation(QString&, QString&, int&, QSize&) override {}
    void OnTransportIndication(IMediaTransport* t, int code) override
    {
        if (code == 0 && t) {
            transport = t;
            t->OpenWith(this);
        } else {
            failed = true;
        }
    }
    void OnDeviceStateNotSynced() override
    {
        CClientStateSyncPdu request(CClientStateSyncPdu::CommandSnapshot);
        send(request);
    }
    void OnVideoConnectSuccess() override { videoConnected = true; }
    // IMediaTransportSink
    void OnTransportDisconnect(int, IMediaTransport*) override { lost = true; }
    bool OnRecvCommand(int type, QDataStream& stream, IMediaTransport*) override
    {
        if (unsigned(type) == PduType::ClientStateSync)
            return model->doSyncFromStream(stream);
        return true;
    }
    void OnRecvVideoData(const char* data, long length, IMediaTransport*) override
    {
        frames << QByteArray(data, int(length));
    }
    void OnRecvAudioData(const char*, long, IMediaTransport*) override {}
    // ClientDeviceStateDelegate
    void DeviceStateChanged(ClientDeviceStateManager*, StateType old) override { stateChanges << old; }
    void DevicePropertyChanged(ClientDeviceStateManager*, StateType s, PropertyType p, const ObjectValue&) override
    {
        propertyChanges << qMakePair(int(s), int(p));
    }
    void DeviceStateSynced(ClientDeviceStateManager* m) override
    {
        CClientStateSyncPdu notify(CClientStateSyncPdu::CommandNotify);
        notify.SetTimeStamp(m->clientTimeStamp());
        send(notify);
    }
    void DeviceStateNotifyEnabled(ClientDeviceStateManager*) override { notifying = true; }
    void DeviceStateNotSynced(ClientDeviceStateManager*) override { notSynced = true; }

    QObject root;
    CMediaConnector* connector = new CMediaConnector(&root);
    IMediaTransport* transport = nullptr;
    ClientDeviceStateManager* model = nullptr;
    bool failed = false, lost = false, videoConnected = false, notifying = false, notSynced = false;
    QList<StateType> stateChanges;
    QList<QPair<int, int>> propertyChanges;
    QList<QByteArray> frames;
};

} // namespace

class TestBrevantCam : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void optionErrors_data();
    void optionErrors();
    void portInUse_data();
    void portInUse();
    void signalsStopCleanly_data();
    void signalsStopCleanly();
    void discoveryAnswer();
    void commandChannelBytes();
    void refusedNotificationAndBadFrames();
    void imagesAndCapture();
    void eventsAreLogged();
    void liveControlsOnOutput_data();
    void liveControlsOnOutput();
    void stillOfTurnedLive();
    void annotationOnOutput_data();
    void annotationOnOutput();
    void controlViewPointer();
    void videoPlayExchange();
    void filmProgress();
    void console_data();
    void console();
    void cleanupTestCase();
    void clientLibraryFollowsCamera();
    void standardDefinitionChannel();
    void loopsVideoFile();

private:
    QTemporaryDir m_dir;
    // The console case's camera and its synchronised client, kept from row to row.
    std::unique_ptr<Cam> m_consoleCam;
    std::unique_ptr<Raw> m_consoleClient;
};

void TestBrevantCam::initTestCase()
{
    QVERIFY(QFile::exists(camtest::program("brevant-cam")));
    // Clips the camera must refuse: H.265, and H.264 whose every frame is over 1 MiB.
    const QList<QStringList> clips {
        {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25", "-frames:v", "5", "-c:v", "libx265", "-x265-params",
            "log-level=error", "-f", "hevc", m_dir.filePath("clip.hevc")},
        {"-f", "lavfi", "-i", "nullsrc=s=1920x1080,geq=random(1)*255:128:128", "-frames:v", "2", "-c:v", "libx264",
            "-qp", "0", "-preset", "ultrafast", "-f", "h264", m_dir.filePath("huge.h264")}};
    for (const QStringList& args : clips) {
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", QStringList {"-nostdin", "-v", "error", "-y"} + args);
        QVERIFY(ffmpeg.waitForFinished(60000));
        QCOMPARE(ffmpeg.exitCode(), 0);
    }
}

void TestBrevantCam::cleanupTestCase()
{
    m_consoleClient.reset();
    m_consoleCam.reset();
}

void TestBrevantCam::optionErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("text");
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: brevant-cam";
    QTest::newRow("missing video") << QStringList{"--video", "/nonexistent/clip.h264"} << 2 << "--video: no such file";
    QTest::newRow("missing images") << QStringList{"--images", "/nonexistent/dir"} << 2 << "--images: no such folder";
    QTest::newRow("bad size") << QStringList{"--size", "12x5"} << 2 << "--size needs WxH";
    QTest::newRow("low port") << QStringList{"--command-port", "1000"} << 2 << "--command-port needs a port from 1001";
    QTest::newRow("bad bind") << QStringList{"--bind", "::1"} << 2 << "--bind needs an IPv4 address";
    QTest::newRow("unknown") << QStringList{"--frobnicate", "1"} << 2 << "unknown option '--frobnicate'";
    QTest::newRow("unknown last") << QStringList {"--frobnicate"} << 2 << "unknown option '--frobnicate'";
    QTest::newRow("no value") << QStringList{"--fps"} << 2 << "option --fps needs a value";
    QTest::newRow("nan bitrate") << QStringList {"--bitrate", "nan"} << 2 << "--bitrate needs 50k to 100M";
    QTest::newRow("infinite bitrate") << QStringList {"--bitrate", "inf"} << 2 << "--bitrate needs 50k to 100M";
    QTest::newRow("bad picture") << QStringList {"--picture", "photo"} << 2 << "--picture needs page or bars";
    QTest::newRow("no clients") << QStringList {"--max-clients", "0"} << 2 << "--max-clients needs 1 to 1000";
    QTest::newRow("bad play-after") << QStringList {"--play-after", "-1"} << 2 << "--play-after needs 0 to 86400";
    QTest::newRow("media ports in help") << QStringList {"--help"} << 0
                                         << "always uses 5544 and 5545 (its media\n"
                                            "                       ports are fixed by the protocol)";
    QTest::newRow("not h264") << QStringList{"--video", QFINDTESTDATA("tst_brevantcam.cpp")} << 1
                              << "holds no H.264 access units";
    QTest::newRow("hevc") << QStringList {"--video", m_dir.filePath("clip.hevc")} << 1
                          << "not an H.264 stream: it looks like H.265/HEVC";
    QTest::newRow("frames over 1 MiB") << QStringList {"--video", m_dir.filePath("huge.h264")} << 1
                                       << "every access unit exceeds the 1 MiB frame limit";
}

void TestBrevantCam::optionErrors()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, text);
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(
        camtest::program("brevant-cam"), QStringList {"--bind", camtest::kAddress, "--command-port", "2910"} + args);
    QVERIFY(p.waitForFinished(10000));
    const QString out = QString::fromUtf8(p.readAll());
    QCOMPARE(p.exitCode(), exitCode);
    QVERIFY2(out.contains(text), qPrintable(out));
}

void TestBrevantCam::portInUse_data()
{
    QTest::addColumn<quint16>("port");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("text");
    QTest::newRow("command") << quint16(2901) << QStringList{"--command-port", "2901"}
                             << "cannot listen for commands on 127.0.0.9:2901";
    QTest::newRow("video") << quint16(5601) << QStringList{"--command-port", "2902", "--media-port", "5600"}
                           << "cannot listen for standard-definition video on 127.0.0.9:5601";
}

void TestBrevantCam::portInUse()
{
    QFETCH(quint16, port);
    QFETCH(QStringList, args);
    QFETCH(QString, text);
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress(camtest::kAddress), port));
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(camtest::program("brevant-cam"), QStringList {"--bind", camtest::kAddress, "--size", "320x240"} + args);
    QVERIFY(p.waitForFinished(10000));
    const QString out = QString::fromUtf8(p.readAll());
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(out.contains(text) && out.contains("in use"), qPrintable(out));
}

void TestBrevantCam::signalsStopCleanly_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestBrevantCam::signalsStopCleanly()
{
    QFETCH(int, sig);
    Cam cam;
    QVERIFY(cam.start());
    Raw raw;
    QVERIFY(raw.connect());
    QVERIFY(cam.waitForLog("command connection from 127.0.0.1", 10000));
    QVERIFY(cam.signalAndWait(sig));
    QVERIFY(cam.log().contains(QStringLiteral("signal %1: shutting down").arg(sig).toUtf8()));
    QVERIFY(cam.log().contains("main, stopped"));
    QVERIFY(raw.waitClosed());
}

void TestBrevantCam::discoveryAnswer()
{
    Cam cam;
    QVERIFY(cam.start({"--name", "Desk Cam", "--key", "k1", "--busy", "3"}));
    QUdpSocket asker;
    QVERIFY(asker.bind(QHostAddress("127.0.0.8"), 14101));
    // A client's search: key 32 x "a", name "Orvex", port 2004, protocol (1, 5000).
    const QByteArray key(32, 'a');
    const QByteArray search = hex("38 04 FA 7F 77 00 00 00 20 00 00 00") + key + hex("20 00 00 00") + key +
                              hex("05 00 00 00") + "Orvex" +
                              hex("D4 07 01 00 00 00 01 00 88 13 63 00 00 00 00 00 00 00 00 00 00 00 C7 FB 05 80 00 00 00 00");
    const QByteArray answer = hex("38 04 FA 7F 3E 00 00 00"
                                  "02 00 00 00 6B 31 02 00 00 00 6B 31"          // key "k1" twice
                                  "08 00 00 00 44 65 73 6B 20 43 61 6D"          // "Desk Cam"
                                  "54 0B"                                        // command port 2900
                                  "01 00 00 00 02 00 88 13"                      // protocol (2, 5000)
                                  "63 00 03 00"                                  // 99, connections 3
                                  "00 00 00 00 00 00 00 00 C7 FB 05 80 C7 FB 05 80");
    asker.writeDatagram(search, QHostAddress(camtest::kAddress), 14101);
    QVERIFY(testsupport::waitFor([&] { return asker.hasPendingDatagrams(); }));
    const QNetworkDatagram got = asker.receiveDatagram();
    QCOMPARE(got.data(), answer);
    QCOMPARE(got.senderAddress(), QHostAddress(camtest::kAddress));
    QCOMPARE(got.senderPort(), 14101);

    // The discovery service accepts it as it stands.
    struct Sink : IWhoServiceSink {
        void ClearSources() override {}
        void UpdateSource(const QString& k, const QString& n, const QString& a, int s) override
        {
            seen = QStringLiteral("%1|%2|%3|%4").arg(k, n, a).arg(s);
        }
        void SearchFinish() override {}
        QString seen;
    } sink;
    struct Service : CWhoService {
        using CWhoService::setSink;
    } service;
    service.setSink(&sink);
    QVERIFY(service.HandleDatagram(got.data(), got.senderAddress()));
    QCOMPARE(sink.seen, QString("k1|Desk Cam|127.0.0.9:2900|3"));

    // Another camera's answer is not answered (no ping-pong between cameras);
    // the next search is.
    asker.writeDatagram(answer, QHostAddress(camtest::kAddress), 14101);
    asker.writeDatagram(search, QHostAddress(camtest::kAddress), 14101);
    QVERIFY(testsupport::waitFor([&] { return asker.hasPendingDatagrams(); }));
    QTest::qWait(200);
    QCOMPARE(asker.receiveDatagram().data(), answer);
    QVERIFY(!asker.hasPendingDatagrams());
    QVERIFY(cam.log().contains("new search from 127.0.0.8:14101 answered, connections=3"));
}

void TestBrevantCam::commandChannelBytes()
{
    Cam cam;
    QVERIFY(cam.start());
    Raw raw;
    QVERIFY(raw.connect());
    raw.send(kKeepAlive);
    QCOMPARE(raw.frame(), kKeepAlive); // echoed unchanged
    synchronise(raw);
    // Mirror: a change of the current state, stamp 2.
    raw.send(kMirror);
    QCOMPARE(raw.frame(), hex("37 03 FA 7F 28 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00"
                              "01 00 00 00 04 00 00 00 01 00 00 00 00 00 00 00 C8 FC 05 80"));
    // Pen width 10: a value of another state (image), stamp 3.
    raw.send(hex("34 03 FA 7F 14 00 00 00 E9 07 00 00 00 00 00 00 CB FC 05 80"));
    QCOMPARE(raw.frame(), hex("37 03 FA 7F 2C 00 00 00 01 00 00 00 03 00 00 00 01 00 00 00 00 00 00 00"
                              "01 00 00 00 02 00 00 00 0E 00 00 00 0A 00 00 00 C8 FC 05 80"));
    // Zoom in steps until stopped; each step is a change with the next stamp.
    raw.send(hex("34 03 FA 7F 14 00 00 00 04 00 00 00 00 00 00 00 CB FC 05 80"));
    QCOMPARE(raw.frame(), hex("37 03 FA 7F 28 00 00 00 01 00 00 00 04 00 00 00 01 00 00 00"
                              "01 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 C8 FC 05 80"));
    raw.send(hex("34 03 FA 7F 14 00 00 00 06 00 00 00 00 00 00 00 CB FC 05 80"));
    // Freeze: the current state moves; stamps stay consecutive whatever came between.
    raw.send(hex("34 03 FA 7F 14 00 00 00 D2 07 00 00 00 00 00 00 CB FC 05 80"));
    QByteArray f;
    unsigned stamp = 4;
    for (;;) {
        f = raw.frame();
        QVERIFY(f.size() >= 20);
        QCOMPARE(word(f, 12), ++stamp);
        if (word(f, 16) == ST_Freeze)
            break;
    }
    QCOMPARE(f.mid(16), hex("03 00 00 00 00 00 00 00 00 00 00 00 C8 FC 05 80"));
    raw.send(kLogout);
    QCOMPARE(raw.frame(), kLogout);
    QVERIFY(raw.waitClosed());
    QVERIFY(cam.waitForLog("logout; answered, closing", 10000));
    QVERIFY(cam.log().contains("code=2001 (mirror)"));
}

void TestBrevantCam::refusedNotificationAndBadFrames()
{
    Cam cam;
    QVERIFY(cam.start());
    Raw raw;
    QVERIFY(raw.connect());
    raw.send(kSnapshotRequest);
    QCOMPARE(raw.frame(), kSnapshot);
    // A notification request with a stamp other than the snapshot's is refused.
    raw.send(hex("37 03 FA 7F 14 00 00 00 02 00 00 00 09 00 00 00 C8 FC 05 80"));
    QCOMPARE(raw.frame(), hex("37 03 FA 7F 18 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 C8 FC 05 80"));
    // Not notifying: a change is applied but not sent; the keep-alive comes first.
    raw.send(kMirror + kKeepAlive);
    QCOMPARE(raw.frame(), kKeepAlive);
    // After a new snapshot it shows.
    raw.send(kSnapshotRequest);
    QByteArray snapshot = kSnapshot;
    snapshot[8 + 16 + 3 * 12 + 8] = 1; // mirror 1
    QCOMPARE(raw.frame(), snapshot);
    raw.send(kNotifyRequest);
    QCOMPARE(raw.frame(), kNotifyAccepted);
    // A wrong trailer drops the frame and whatever was buffered with it.
    QByteArray bad = kMirror;
    bad[bad.size() - 1] = 0;
    raw.send(bad + kMirror);
    QTest::qWait(200);
    raw.send(kKeepAlive);
    QCOMPARE(raw.frame(), kKeepAlive);
    // A length below 12 likewise.
    raw.send(hex("34 03 FA 7F 08 00 00 00 00 00 00 00") + kMirror);
    QTest::qWait(200);
    raw.send(kKeepAlive);
    QCOMPARE(raw.frame(), kKeepAlive);
    QVERIFY(cam.log().contains("bad trailer from 127.0.0.1"));
    QVERIFY(cam.log().contains("bad frame length from 127.0.0.1"));
}

void TestBrevantCam::imagesAndCapture()
{
    const QString dir = m_dir.path() + "/images";
    QVERIFY(QDir().mkpath(dir));
    QImage page(64, 48, QImage::Format_RGB32);
    page.fill(Qt::darkCyan);
    QVERIFY(page.save(dir + "/page one.jpg", "JPG"));
    QVERIFY(page.save(m_dir.path() + "/elsewhere.jpg", "JPG"));
    QFile notes(dir + "/notes.txt");
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write("not an image");
    notes.close();
    // Links: one to a file inside the folder is served; those that lead out are not.
    QVERIFY(QFile::link(dir + "/page one.jpg", dir + "/inside.jpg"));
    QVERIFY(QFile::link(m_dir.path() + "/elsewhere.jpg", dir + "/outside.jpg"));
    QVERIFY(QFile::link("/etc/passwd", dir + "/passwd.jpg"));
    QVERIFY(QFile::link(dir + "/../images/../elsewhere.jpg", dir + "/dotted.jpg"));
    QFile pageFile(dir + "/page one.jpg");
    QVERIFY(pageFile.open(QIODevice::ReadOnly));
    const QByteArray pageBytes = pageFile.readAll();

    Cam cam;
    QVERIFY(cam.start({"--images", dir, "--size", "1280x720"}));
    for (const char* name : {"outside.jpg", "passwd.jpg", "dotted.jpg"})
        QVERIFY(cam.log().contains(QByteArray("skipped ") + name + " (leads out of the folder)"));
    QVERIFY(cam.log().contains("stored images=2 from"));
    Raw raw;
    QVERIFY(raw.connect());
    synchronise(raw);

    // The picture the camera shows: command 1, chunks of 4096 bytes, a JPEG.
    raw.send(hex("35 03 FA 7F 14 00 00 00 01 00 00 00 00 00 00 00 CA FC 05 80"));
    Image image = readImage(raw);
    QVERIFY(image.ok);
    QCOMPARE(image.command, 1u);
    QCOMPARE(image.chunks, unsigned((image.data.size() + 4095) / 4096));
    QVERIFY(image.chunks > 1);
    QCOMPARE(QImage::fromData(image.data, "JPG").size(), QSize(1280, 720));

    // A stored image by name: shown in image state (stamp 2), its file name
    // (stamp 3), then its bytes.
    raw.send(hex("35 03 FA 7F 20 00 00 00 01 00 00 00 0C 00 00 00") + "page one.jpg" + hex("CA FC 05 80"));
    QCOMPARE(raw.frame(),
        hex("37 03 FA 7F 40 00 00 00 01 00 00 00 02 00 00 00 02 00 00 00 04 00 00 00"
            "06 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 0E 00 00 00 05 00 00 00"
            "0F 00 00 00 01 00 00 00 00 00 00 00 C8 FC 05 80"));
    QCOMPARE(raw.frame(),
        hex("37 03 FA 7F 28 00 00 00 04 00 00 00 00 00 00 00 03 00 00 00 0C 00 00 00") + "page one.jpg"
            + hex("C8 FC 05 80"));
    image = readImage(raw);
    QVERIFY(image.ok);
    QCOMPARE(image.name, QString("page one.jpg"));
    QCOMPARE(image.data, pageBytes);

    // Names outside the list are never read, whatever they look like.
    for (const QByteArray& name : {QByteArray("notes.txt"), QByteArray("../images/page one.jpg"),
             QByteArray("/etc/passwd"), QByteArray("outside.jpg"), QByteArray("passwd.jpg")})
        raw.send(CDocCImageCommandPdu(1, name.toStdString()).EncodeFrame());
    raw.send(kKeepAlive);
    QCOMPARE(raw.frame(), kKeepAlive);

    // Capture: the new name to every client, the picture into this client's history.
    raw.send(hex("34 03 FA 7F 14 00 00 00 05 08 00 00 00 00 00 00 CB FC 05 80"));
    const QByteArray nameMessage = raw.frame();
    QCOMPARE(nameMessage.mid(8, 8), hex("04 00 00 00 00 00 00 00"));
    QCOMPARE(word(nameMessage, 16), 4u);
    QVERIFY(nameMessage.contains("CAP_0001.jpg"));
    image = readImage(raw);
    QVERIFY(image.ok);
    QCOMPARE(image.command, 0u);
    QCOMPARE(image.flag, 0u);
    QCOMPARE(image.name, QString("CAP_0001.jpg"));
    // The capture in image state is the image shown.
    QCOMPARE(QImage::fromData(image.data, "JPG").size(), QSize(64, 48));
    // Open stored images: one transfer each, command 2054, the capture last.
    raw.send(hex("34 03 FA 7F 14 00 00 00 06 08 00 00 00 00 00 00 CB FC 05 80"));
    QStringList names;
    for (int i = 0; i < 3; ++i) {
        image = readImage(raw);
        QVERIFY(image.ok);
        QCOMPARE(image.command, 2054u);
        QCOMPARE(image.flag, 0u);
        names << image.name;
    }
    QCOMPARE(names, (QStringList {"inside.jpg", "page one.jpg", "CAP_0001.jpg"}));
    raw.send(kKeepAlive);
    QCOMPARE(raw.frame(), kKeepAlive); // and nothing more came before it
}

void TestBrevantCam::eventsAreLogged()
{
    Cam cam;
    QVERIFY(cam.start());
    Raw raw;
    QVERIFY(raw.connect());
    // Annotation stroke: move through (10,20) and (30,40).
    raw.send(hex("27 03 FA 7F 24 00 00 00 02 00 00 00 02 00 00 00 0A 00 00 00 14 00 00 00"
                 "1E 00 00 00 28 00 00 00 D8 FC 05 80"));
    // Pointer press at (100,50), picture turned 90 degrees.
    raw.send(hex("38 03 FA 7F 20 00 00 00 00 00 00 00 01 00 00 00 64 00 00 00 32 00 00 00"
                 "5A 00 00 00 C7 FC 05 80"));
    // One line each, with the time since the camera started: "rx MS PEER ...".
    QVERIFY(cam.waitForLog("127.0.0.1:", 10000));
    QVERIFY(cam.waitForLog(" event action=2 points=2 x=10 y=20", 10000));
    QVERIFY(cam.waitForLog(" point action=0 points=1 x=100 y=50 degrees=90", 10000));
    const QRegularExpression line(R"(rx (\d+) 127\.0\.0\.1:\d+ point action=0 points=1 x=100 y=50 degrees=90)");
    QVERIFY(line.match(QString::fromUtf8(cam.log())).hasMatch());
}

void TestBrevantCam::liveControlsOnOutput_data()
{
    // What the control does to the picture a viewer decodes; the reported
    // value of ST_Video's property is what the client turns or flips by.
    QTest::addColumn<unsigned>("code");
    QTest::addColumn<int>("property");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("look"); // the picture after it, from the one before
    // The client turns the picture: the camera sends it as it was.
    QTest::newRow("rotate") << unsigned(CDocCCommandPdu::Rotate) << int(PT_ImageRotation) << 90 << "unchanged";
    QTest::newRow("mirror") << unsigned(CDocCCommandPdu::Mirror) << int(PT_Mirror) << 1 << "mirrored";
    QTest::newRow("negative") << unsigned(CDocCCommandPdu::Negative) << int(PT_Negative) << 1 << "inverted";
}

void TestBrevantCam::liveControlsOnOutput()
{
    QFETCH(unsigned, code);
    QFETCH(int, property);
    QFETCH(int, value);
    QFETCH(QString, look);
    Cam cam;
    QVERIFY(cam.start());
    Raw raw;
    QVERIFY(raw.connect());
    synchronise(raw);
    const QImage before = viewerPicture();
    QCOMPARE(before.size(), QSize(320, 240));
    raw.send(controlBytes(code));
    // Change message: stamp 2, current ST_Video with the one new value.
    const QByteArray change = raw.frame();
    QCOMPARE(change.mid(8, 16), hex("01 00 00 00 02 00 00 00 01 00 00 00 01 00 00 00"));
    QCOMPARE(word(change, 24), unsigned(property));
    QCOMPARE(word(change, 28), unsigned(value));
    const QImage after = viewerPicture();
    QCOMPARE(after.size(), before.size());
    QImage expected = before;
    if (look == "mirrored")
        expected = before.mirrored(true, false);
    else if (look == "inverted")
        expected.invertPixels();
    const double toExpected = difference(after, expected), toBefore = difference(after, before);
    QVERIFY2(toExpected < 6, qPrintable(QStringLiteral("differs by %1 from the %2 picture").arg(toExpected).arg(look)));
    if (look != "unchanged")
        QVERIFY2(toBefore > 20, qPrintable(QStringLiteral("differs by only %1 from before").arg(toBefore)));
}

void TestBrevantCam::stillOfTurnedLive()
{
    Cam cam;
    QVERIFY(cam.start());
    Raw raw;
    QVERIFY(raw.connect());
    synchronise(raw);
    const QImage live = viewerPicture();
    raw.send(controlBytes(CDocCCommandPdu::Rotate));
    QCOMPARE(raw.frame().mid(8, 24), hex("01 00 00 00 02 00 00 00 01 00 00 00 01 00 00 00 06 00 00 00 5A 00 00 00"));
    // Image state with a still of the live picture: the client turned the
    // live picture, so the still comes with the same rotation ...
    raw.send(controlBytes(CDocCCommandPdu::SwitchImage));
    QCOMPARE(raw.frame(),
        hex("37 03 FA 7F 40 00 00 00 01 00 00 00 03 00 00 00 02 00 00 00 04 00 00 00"
            "06 00 00 00 5A 00 00 00 07 00 00 00 00 00 00 00 0E 00 00 00 05 00 00 00"
            "0F 00 00 00 01 00 00 00 00 00 00 00 C8 FC 05 80"));
    // ... and is itself sent upright, as is the camera's video of it.
    raw.send(hex("35 03 FA 7F 14 00 00 00 01 00 00 00 00 00 00 00 CA FC 05 80"));
    const Image image = readImage(raw);
    QVERIFY(image.ok);
    const QImage still = QImage::fromData(image.data, "JPG").convertToFormat(QImage::Format_RGB32);
    QCOMPARE(still.size(), QSize(320, 240));
    QVERIFY2(difference(still, live) < 6, qPrintable(QString::number(difference(still, live))));
    const QImage shown = viewerPicture();
    QVERIFY2(difference(shown, live) < 6, qPrintable(QString::number(difference(shown, live))));
}

void TestBrevantCam::annotationOnOutput_data()
{
    // A stroke across the picture as the client shows it, normalised from x
    // 16384 to 49151 at height y. The camera shows its 320 x 240 image
    // upright, filling the output, whatever the image's rotation: the client
    // turns it, and the camera turns the stroke back onto the image.
    QTest::addColumn<int>("turnsBefore"); // rotations of the image before the stroke
    QTest::addColumn<int>("turnsAfter");
    QTest::addColumn<int>("y");
    QTest::addColumn<unsigned>("colourCode");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QList<QPoint>>("on"); // output pixels of the stroke
    QTest::addColumn<QList<QPoint>>("off"); // output pixels beside it
    // Unturned: from x 80 to x 240 at y 120.
    QTest::newRow("straight") << 0 << 0 << 32767 << 2021u << "red" << QList<QPoint> {{100, 120}, {160, 120}, {230, 120}}
                              << QList<QPoint> {{160, 80}, {160, 160}, {40, 120}, {290, 120}};
    // The stroke stays on the image when it turns, and the output is not turned.
    QTest::newRow("image turned after") << 0 << 1 << 32767 << 2021u << "red"
                                        << QList<QPoint> {{100, 120}, {160, 120}, {230, 120}}
                                        << QList<QPoint> {{160, 80}, {160, 160}, {40, 120}, {290, 120}};
    // Turned a quarter, the client shows 240 x 320: the stroke from (60, 80)
    // to (180, 80) there lies on the image at x 80 from y 180 up to y 60.
    // Taken as it came, it would run across at y 60.
    QTest::newRow("drawn on image turned a quarter")
        << 1 << 0 << 16384 << 2023u << "blue" << QList<QPoint> {{80, 70}, {80, 120}, {80, 170}}
        << QList<QPoint> {{130, 120}, {30, 120}, {80, 30}, {80, 210}, {160, 60}};
    // Three quarters: the same stroke lies at x 240 from y 60 down to y 180.
    QTest::newRow("drawn on image turned three quarters")
        << 3 << 0 << 16384 << 2023u << "blue" << QList<QPoint> {{240, 70}, {240, 120}, {240, 170}}
        << QList<QPoint> {{200, 150}, {290, 120}, {80, 120}, {240, 30}, {240, 210}, {160, 60}};
}

void TestBrevantCam::annotationOnOutput()
{
    QFETCH(int, turnsBefore);
    QFETCH(int, turnsAfter);
    QFETCH(int, y);
    QFETCH(unsigned, colourCode);
    QFETCH(QString, colour);
    QFETCH(QList<QPoint>, on);
    QFETCH(QList<QPoint>, off);
    Cam cam;
    QVERIFY(cam.start());
    Raw raw;
    QVERIFY(raw.connect());
    synchronise(raw);
    raw.send(controlBytes(CDocCCommandPdu::SwitchImage) + controlBytes(CDocCCommandPdu::PenWidth15)
        + controlBytes(colourCode));
    for (int i = 0; i < turnsBefore; ++i)
        raw.send(controlBytes(CDocCCommandPdu::Rotate));
    for (int action : {0, 2, 2, 1}) {
        CPointPdu point;
        point.SetAction(CEventPdu::ActionType(action));
        point.AddPoint(action == 0 ? 16384 : 49151, y);
        point.SetDegrees(turnsBefore * 90);
        raw.send(point.EncodeFrame());
    }
    for (int i = 0; i < turnsAfter; ++i)
        raw.send(controlBytes(CDocCCommandPdu::Rotate));
    QVERIFY(roundTrip(raw));
    // A second client sees the stroke in the camera's video.
    const QImage picture = viewerPicture();
    QCOMPARE(picture.size(), QSize(320, 240));
    for (const QPoint& p : on)
        QVERIFY2(colourAt(picture, p) == colour,
            qPrintable(QStringLiteral("(%1,%2) %3").arg(p.x()).arg(p.y()).arg(colourAt(picture, p))));
    for (const QPoint& p : off)
        QVERIFY2(colourAt(picture, p) != colour, qPrintable(QStringLiteral("(%1,%2)").arg(p.x()).arg(p.y())));
    // Erase all takes it away again.
    raw.send(controlBytes(CDocCCommandPdu::EraseAll));
    QVERIFY(roundTrip(raw));
    const QImage erased = viewerPicture();
    for (const QPoint& p : on)
        QVERIFY(colourAt(erased, p) != colour);
}

void TestBrevantCam::controlViewPointer()
{
    Cam cam;
    QVERIFY(cam.start());
    Raw raw;
    QVERIFY(raw.connect());
    synchronise(raw);
    CClientStateSyncPdu control(CClientStateSyncPdu::CommandSwitchState);
    control.SetTargetState(ST_VideoControl);
    raw.send(control.EncodeFrame());
    QVERIFY(waitForState(raw, ST_VideoControl));
    // The pointer shows where the client points, over a dark part of the view.
    const QRect tip(30, 198, 8, 10);
    auto brightest = [&tip](const QImage& image) {
        int most = 0;
        for (int y = tip.top(); y <= tip.bottom(); ++y)
            for (int x = tip.left(); x <= tip.right(); ++x)
                most = std::max(most, QColor(image.pixel(x, y)).lightness());
        return most;
    };
    QVERIFY(brightest(viewerPicture()) < 150);
    CEventPdu move;
    move.SetAction(CEventPdu::ActionType(2));
    move.AddPoint(32 * 65535 / 319, 200 * 65535 / 239);
    raw.send(move.EncodeFrame());
    QVERIFY(roundTrip(raw));
    QVERIFY(brightest(viewerPicture()) > 200);
    // A press on the view's "Play film" button (the third, 65 % to 87 % across) starts the film.
    CEventPdu press;
    press.SetAction(CEventPdu::ActionType(0));
    press.AddPoint(int(0.76 * 65535), int(0.52 * 65535));
    raw.send(press.EncodeFrame());
    QVERIFY(waitForState(raw, ST_VideoPlay));
    QVERIFY(cam.waitForLog("control view: Play film pressed", 10000));
}

void TestBrevantCam::videoPlayExchange()
{
    Cam cam;
    QVERIFY(cam.start());
    Raw raw;
    QVERIFY(raw.connect());
    synchronise(raw);
    // State switch to video play (9): the change, then the query frame.
    raw.send(hex("37 03 FA 7F 1C 00 00 00 04 00 00 00 01 00 00 00 09 00 00 00 00 00 00 00 C8 FC 05 80"));
    QCOMPARE(raw.frame(), hex("37 03 FA 7F 20 00 00 00 01 00 00 00 02 00 00 00 09 00 00 00"
                              "00 00 00 00 00 00 00 00 C8 FC 05 80"));
    QCOMPARE(raw.frame(), hex("0A 1A FA 7F 0C 00 00 00 F5 E5 05 80"));
    // The client's answer (command 1) gets the whole status: paused at 0.
    raw.send(hex("85 03 FA 7F 10 00 00 00 01 00 00 00 7A FC 05 80"));
    const QByteArray status = raw.frame();
    QCOMPARE(status, videoPlayStatus("01 00 00 00 00 00 00 00 04 00 00 00 32 00 00 00 03 00 00 00 00 00 00 00", 3));
    // ...which the client's decoder writes into its model.
    {
        ClientDeviceStateManager::GetInstance();
        QDataStream s(status.mid(8));
        s.setByteOrder(QDataStream::LittleEndian);
        CVideoPlayPdu decoded;
        QVERIFY(decoded.Decode(s));
        DeviceStateBase& play = (*mpDeviceStateManager)[ST_VideoPlay];
        QVERIFY(play[PT_FilmLength] == 600000u); // milliseconds
        QVERIFY(play[PT_Volume] == 50u);
        QVERIFY(play[PT_PlayOrPauze] == 0u);
        ClientDeviceStateManager::FreeInstance();
    }
    // Play (item 1 = 1), volume 35 (item 4): each answered with its item.
    raw.send(hex("85 03 FA 7F 1C 00 00 00 02 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00 7A FC 05 80"));
    QCOMPARE(raw.frame(), videoPlayStatus("01 00 00 00 01 00 00 00", 1));
    raw.send(hex("85 03 FA 7F 1C 00 00 00 02 00 00 00 01 00 00 00 04 00 00 00 23 00 00 00 7A FC 05 80"));
    QByteArray f = raw.frame();
    while (isProgressTick(f))
        f = raw.frame();
    QCOMPARE(f, videoPlayStatus("04 00 00 00 23 00 00 00", 1));
    // Over (item 2 = 1): confirmed, and the camera is back in live video (stamp 3).
    raw.send(hex("85 03 FA 7F 1C 00 00 00 02 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 7A FC 05 80"));
    f = raw.frame();
    while (isProgressTick(f))
        f = raw.frame();
    QCOMPARE(f, videoPlayStatus("02 00 00 00 01 00 00 00", 1));
    f = raw.frame();
    while (isProgressTick(f))
        f = raw.frame();
    QCOMPARE(f, hex("37 03 FA 7F 50 00 00 00 01 00 00 00 03 00 00 00 01 00 00 00 06 00 00 00"
                    "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00"
                    "04 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00"
                    "00 00 00 00 C8 FC 05 80"));
}

void TestBrevantCam::filmProgress()
{
    Cam cam;
    QVERIFY(cam.start({"--play-after", "2", "--console"}));
    Raw raw;
    QVERIFY(raw.connect());
    synchronise(raw);
    QVERIFY(waitForState(raw, ST_VideoPlay));
    QCOMPARE(raw.frameNot(0x7FFA0385u), hex("0A 1A FA 7F 0C 00 00 00 F5 E5 05 80"));
    raw.send(hex("85 03 FA 7F 10 00 00 00 01 00 00 00 7A FC 05 80"));
    // The film plays: every second the progress, one second (in ms) further.
    QList<quint32> progress;
    while (progress.size() < 2) {
        const QByteArray f = raw.frame(3000);
        QVERIFY(!f.isEmpty());
        if (isProgressTick(f))
            progress << word(f, 20);
    }
    QCOMPARE(progress[1], progress[0] + 1000);
    QVERIFY(cam.console("pause").startsWith("console: ok pause progress="));
    QByteArray f = raw.frame();
    while (isProgressTick(f))
        f = raw.frame();
    QCOMPARE(f, videoPlayStatus("01 00 00 00 00 00 00 00", 1));
    // A seek from the dialog, then stop: the film is over and live video is back.
    raw.send(hex("85 03 FA 7F 1C 00 00 00 02 00 00 00 01 00 00 00 03 00 00 00 E8 FD 00 00 7A FC 05 80"));
    QCOMPARE(raw.frame(), videoPlayStatus("03 00 00 00 E8 FD 00 00", 1));
    QCOMPARE(cam.console("stop"), QString("console: ok stop state ST_Video"));
    QCOMPARE(raw.frame(), videoPlayStatus("02 00 00 00 01 00 00 00", 1));
    QVERIFY(waitForState(raw, ST_Video));
}

void TestBrevantCam::console_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("seen"); // the state the client is told of next; -1 none, -2 the client is closed
    QTest::newRow("help") << "help"
                          << "console: ok commands: state NAME|N, play," << -1;
    QTest::newRow("state by name") << "state ST_Image"
                                   << "console: ok state ST_Image" << int(ST_Image);
    QTest::newRow("state short") << "state video"
                                 << "console: ok state ST_Video" << int(ST_Video);
    QTest::newRow("state by number") << "state 4"
                                     << "console: ok state ST_Split" << int(ST_Split);
    QTest::newRow("no such state") << "state 12"
                                   << "console: error no state '12'" << -1;
    QTest::newRow("freeze") << "freeze"
                            << "console: ok freeze on" << int(ST_Freeze);
    QTest::newRow("unfreeze") << "freeze"
                              << "console: ok freeze off" << int(ST_Video);
    QTest::newRow("busy") << "busy 3"
                          << "console: ok busy 3" << -1;
    QTest::newRow("busy real") << "busy real"
                               << "console: ok busy 1" << -1;
    QTest::newRow("play") << "play"
                          << "console: ok play progress=0" << int(ST_VideoPlay);
    QTest::newRow("pause") << "pause"
                           << "console: ok pause progress=" << -1;
    QTest::newRow("stop") << "stop"
                          << "console: ok stop state ST_Video" << int(ST_Video);
    QTest::newRow("stop again") << "stop"
                                << "console: error no film is shown" << -1;
    QTest::newRow("capture") << "capture"
                             << "console: ok capture CAP_0001.jpg" << -1;
    QTest::newRow("code") << "code 2052"
                          << "console: ok code 2052 (split) state ST_Split" << int(ST_Split);
    QTest::newRow("unknown") << "frobnicate now"
                             << "console: error unknown command 'frobnicate' (try help)" << -1;
    QTest::newRow("clients") << "clients"
                             << "console: ok clients sessions=1 video=0" << -1;
    QTest::newRow("drop") << "drop"
                          << "console: ok drop sessions=1 video=0" << -2;
}

void TestBrevantCam::console()
{
    QFETCH(QString, line);
    QFETCH(QString, answer);
    QFETCH(int, seen);
    if (!m_consoleCam) {
        m_consoleCam.reset(new Cam);
        QVERIFY(m_consoleCam->start({"--console"}, "127.0.0.10"));
        m_consoleClient.reset(new Raw);
        QVERIFY(m_consoleClient->connect(camtest::kCommandPort, "127.0.0.10"));
        synchronise(*m_consoleClient);
    }
    const QString got = m_consoleCam->console(line);
    QVERIFY2(got.startsWith(answer), qPrintable(got));
    if (seen >= 0)
        QVERIFY(waitForState(*m_consoleClient, unsigned(seen)));
    if (seen == -2)
        QVERIFY(m_consoleClient->waitClosed());
    QVERIFY(m_consoleCam->log().contains("console " + line.toUtf8()));
}

void TestBrevantCam::clientLibraryFollowsCamera()
{
    Cam cam;
    QVERIFY(cam.start()); // media on the fixed 5544 of its own address
    Client client;
    QVERIFY(client.connector->Openn(QStringLiteral("%1:%2").arg(camtest::kAddress).arg(camtest::kCommandPort),
                                    MediaFlagVideo, &client));
    QVERIFY(testsupport::waitFor([&] { return client.notifying || client.failed; }));
    QVERIFY(!client.failed);
    QVERIFY(client.model->didTimeStampSynced());
    QCOMPARE(client.model->CurrentStateType(), ST_Video);
    QCOMPARE(client.model->clientTimeStamp(), 1u);

    // A control command: the camera's change comes back into the model.
    CDocCCommandPdu negative(CDocCCommandPdu::Negative, 0);
    client.send(negative);
    QVERIFY(testsupport::waitFor([&] { return client.propertyChanges.contains(qMakePair(int(ST_Video), int(PT_Negative))); }));
    QVERIFY((*client.model)[ST_Video][PT_Negative] == 1);
    // A state switch from the client, then a toggle back by control code.
    CClientStateSyncPdu freeze(CClientStateSyncPdu::CommandSwitchState);
    freeze.SetTargetState(ST_Freeze);
    client.send(freeze);
    QVERIFY(testsupport::waitFor([&] { return client.model->CurrentStateType() == ST_Freeze; }));
    CDocCCommandPdu unfreeze(CDocCCommandPdu::Freeze, 0);
    client.send(unfreeze);
    QVERIFY(testsupport::waitFor([&] { return client.model->CurrentStateType() == ST_Video; }));
    QVERIFY(client.model->didTimeStampSynced());
    QVERIFY(!client.notSynced);
    QCOMPARE(client.stateChanges.size(), 3); // notify-enabled, freeze, back to video

    // Video on 5544: frames decode, carry consecutive counters and parameter sets.
    QVERIFY(client.connector->MediaConnect(true));
    QVERIFY(testsupport::waitFor([&] { return client.frames.size() >= 40; }, 15000));
    QVERIFY(client.videoConnected);
    QVERIFY(cam.log().contains("HD video connection from 127.0.0.1"));
    Decoder decoder;
    QVERIFY(decoder.valid());
    quint64 previous = 0;
    int keys = 0;
    for (int i = 0; i < client.frames.size(); ++i) {
        const QByteArray& au = client.frames[i];
        const QList<int> types = nalTypes(au);
        if (i == 0)
            QVERIFY(types.contains(5)); // a new client starts on a key frame
        keys += types.contains(5) ? 1 : 0;
        QVERIFY(keyFrameHasParameterSets(types));
        framestamp::FrameStamp stamp;
        QVERIFY(framestamp::Find(reinterpret_cast<const uint8_t*>(au.constData()), size_t(au.size()), stamp));
        if (i > 0)
            QCOMPARE(quint64(stamp.frameCounter), previous + 1);
        previous = stamp.frameCounter;
        QVERIFY(stamp.sendTimeUs > 0);
        long w = 0, h = 0;
        QVERIFY2(decoder.decode(au, w, h), qPrintable(QString("frame %1").arg(i)));
        QCOMPARE(int(w), 320);
        QCOMPARE(int(h), 240);
    }
    QVERIFY(keys >= 2); // the default key-frame interval is 30
}

void TestBrevantCam::standardDefinitionChannel()
{
    Cam cam;
    QVERIFY(cam.start({"--gop", "5"}));
    QTcpSocket sd;
    sd.connectToHost(camtest::kAddress, 5545);
    QVERIFY(sd.waitForConnected(5000));
    QList<quint32> counters;
    const QList<QByteArray> aus = readVideo(sd, 12, &counters);
    QCOMPARE(aus.size() >= 12, true);
    Decoder decoder;
    for (int i = 0; i < aus.size(); ++i) {
        QVERIFY(keyFrameHasParameterSets(nalTypes(aus[i])));
        if (i > 0)
            QCOMPARE(counters[i], counters[i - 1] + 1);
        long w = 0, h = 0;
        QVERIFY(decoder.decode(aus[i], w, h));
        QCOMPARE(QSize(int(w), int(h)), QSize(160, 120)); // half the picture size
    }
    QVERIFY(cam.log().contains("SD video connection from 127.0.0.1"));
}

void TestBrevantCam::loopsVideoFile()
{
    // Ten frames, key frame every five; the parameter sets are then cut from
    // all but the first key frame, as some recorders write them.
    const QString made = m_dir.path() + "/made.h264";
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=176x144:rate=25", "-frames:v",
                            "10", "-c:v", "libx264", "-g", "5", "-bf", "0", "-f", "h264", made});
    QVERIFY(ffmpeg.waitForFinished(60000));
    QCOMPARE(ffmpeg.exitCode(), 0);
    QFile in(made);
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QByteArray stream = in.readAll();
    QByteArray cut;
    int parameterSets = 0;
    for (const annexb::Nal& n :
        annexb::SplitNals(reinterpret_cast<const uint8_t*>(stream.constData()), size_t(stream.size()))) {
        if ((n.type == annexb::NalSps || n.type == annexb::NalPps) && ++parameterSets > 2)
            continue;
        cut += stream.mid(int(n.begin), int(n.end - n.begin));
    }
    QVERIFY(parameterSets >= 4); // there were some to cut
    const QString clip = m_dir.path() + "/clip.h264";
    QFile out(clip);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(cut);
    out.close();

    Cam cam;
    QVERIFY(cam.start({"--video", clip, "--fps", "50"}));
    QVERIFY(cam.log().contains("(10 access units, 176x144)"));
    QTcpSocket hd;
    hd.connectToHost(camtest::kAddress, 5544);
    QVERIFY(hd.waitForConnected(5000));
    QList<quint32> counters;
    const QList<QByteArray> aus = readVideo(hd, 25, &counters);
    QVERIFY(aus.size() >= 25);
    Decoder decoder;
    int keys = 0;
    for (int i = 0; i < aus.size(); ++i) {
        const QList<int> types = nalTypes(aus[i]);
        if (i == 0)
            QVERIFY(types.contains(5));
        keys += types.contains(5) ? 1 : 0;
        QVERIFY(keyFrameHasParameterSets(types));
        if (i > 0)
            QCOMPARE(counters[i], counters[i - 1] + 1);
        long w = 0, h = 0;
        QVERIFY(decoder.decode(aus[i], w, h));
        QCOMPARE(QSize(int(w), int(h)), QSize(176, 144));
    }
    QVERIFY(keys >= 5); // looped: 25 frames hold at least five key frames
}

BREVANT_TEST_MAIN(TestBrevantCam)
#include "tst_brevantcam.moc"
