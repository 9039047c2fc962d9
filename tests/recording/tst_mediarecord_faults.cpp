// MediaRecord against an encoder that the test controls (this executable
// builds the recorder with a fake libOstrel): failing opens, what the
// recorder hands to the encoder, and the release of everything on failure.
#include "IAudioEncoder.h"
#include "mediarecord.h"
#include "mediatestutil.h"
#include "testsupport.h"

#include <QAudioDeviceInfo>
#include <QDir>
#include <QFileInfo>

using namespace mediatest;

namespace {

struct FakeState {
    bool create = true;          // CreateInstance gives an encoder
    bool openResult = true;
    bool formatResult = true;
    int live = 0;                // encoders not yet deleted
    int openRate = -1, openChannels = -1;
    int inRate = -1, inChannels = -1, inBits = -1;
    IAudioEncoder::SampleType inType = IAudioEncoder::ST_Float;
    bool inBig = true;
    qint64 encodedBytes = 0;
    int closes = 0;
    IAudioEncoderSink* sink = nullptr;
    // Handed to the sink by Close, as a real encoder drains its last frame.
    QByteArray tail;
    int tailsTaken = 0;
};
FakeState g_fake;

class FakeEncoder : public IAudioEncoder {
public:
    FakeEncoder() { ++g_fake.live; }
    ~FakeEncoder() override { --g_fake.live; }
    int GetFrameSamples() const override { return 1024; }
    bool Open(int rate, int channels) override
    {
        g_fake.openRate = rate;
        g_fake.openChannels = channels;
        return g_fake.openResult;
    }
    void Close() override
    {
        ++g_fake.closes;
        if (g_fake.sink && !g_fake.tail.isEmpty())
            g_fake.tailsTaken += g_fake.sink->OnEncodeFrame(g_fake.tail.constData(), g_fake.tail.size()) ? 1 : 0;
    }
    bool Encode(const char*, long length) override
    {
        g_fake.encodedBytes += length;
        return true;
    }
    bool SetInputFormat(int rate, int channels, int bits, SampleType type, bool big) override
    {
        g_fake.inRate = rate;
        g_fake.inChannels = channels;
        g_fake.inBits = bits;
        g_fake.inType = type;
        g_fake.inBig = big;
        return g_fake.formatResult;
    }
};

const char* const NullMicName = "brevantnull";

// One second of 160x120 H.264, as access units.
QList<QByteArray> clipUnits()
{
    makeClip("clip.h264", 160, 120, 25, 1.0, 25);
    QFile f("clip.h264");
    f.open(QIODevice::ReadOnly);
    return splitAccessUnits(f.readAll());
}

} // namespace

bool IAudioEncoder::CreateInstance(IAudioEncoder** out, AC_Type type, IAudioEncoderSink* sink)
{
    *out = nullptr;
    if (type != AC_AAC || !g_fake.create)
        return false;
    g_fake.sink = sink;
    *out = new FakeEncoder;
    return true;
}

void IAudioEncoder::DeleteInstance(IAudioEncoder* encoder)
{
    delete encoder;
}

class TestMediaRecordFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void encoderFailure_data();
    void encoderFailure();
    void encoderGetsWriterValuesAndCapture();
    void unusableCaptureFormat();
    void stopDrainsTheEncoder();
};

void TestMediaRecordFaults::initTestCase()
{
    QFile rc(QDir::home().filePath(".asoundrc"));
    QVERIFY(rc.open(QIODevice::WriteOnly));
    rc.write("pcm.brevantnull {\n  type null\n  hint { show on description \"Brevant test capture\" }\n}\n");
    rc.close();
    bool found = false;
    for (const QAudioDeviceInfo& d : QAudioDeviceInfo::availableDevices(QAudio::AudioInput))
        found = found || d.deviceName() == NullMicName;
    if (!found)
        QSKIP("the ALSA plugin of QtMultimedia is missing: no test capture device, the encoder is never reached");
}

void TestMediaRecordFaults::init()
{
    g_fake = FakeState();
}

void TestMediaRecordFaults::encoderFailure_data()
{
    QTest::addColumn<bool>("create");
    QTest::newRow("open fails") << true;
    QTest::newRow("no encoder") << false;
}

void TestMediaRecordFaults::encoderFailure()
{
    QFETCH(bool, create);
    g_fake.create = create;
    g_fake.openResult = false;
    MediaRecord rec;
    QString device = NullMicName;
    {
        testsupport::LogCapture log;
        QVERIFY(!rec.Start("fail.mp4", device, 25, QSize(320, 240)));
        QVERIFY(log.contains("MediaRecord::Start, IAudioEncoder Open failed."));
    }
    QCOMPARE(rec.GetStatus(), 0);
    QCOMPARE(g_fake.live, 0);                    // the encoder is gone
    QVERIFY(!QFileInfo::exists("fail.mp4"));     // the empty file as well
    // Microphone and writer are free again: the next start records.
    g_fake.create = true;
    g_fake.openResult = true;
    QVERIFY(rec.Start("fail.mp4", device, 25, QSize(320, 240)));
    QCOMPARE(g_fake.live, 1);
    rec.Stops();
    QCOMPARE(g_fake.live, 0);
    QVERIFY(QFileInfo::exists("fail.mp4"));
}

void TestMediaRecordFaults::encoderGetsWriterValuesAndCapture()
{
    MediaRecord rec;
    QString device = NullMicName;
    QVERIFY(rec.Start("values.mp4", device, 25, QSize(320, 240)));
    // Opened with the writer's audio track values: sample rate, channels.
    QCOMPARE(g_fake.openRate, 22050);
    QCOMPARE(g_fake.openChannels, 2);
    // Told what the capture delivers: the asked format, which the test
    // device supports as it stands.
    QCOMPARE(g_fake.inRate, 22050);
    QCOMPARE(g_fake.inChannels, 2);
    QCOMPARE(g_fake.inBits, 16);
    QCOMPARE(g_fake.inType, IAudioEncoder::ST_UnsignedInt);
    QCOMPARE(g_fake.inBig, false);
    // Captured sound reaches the encoder through the capture device.
    QVERIFY(testsupport::waitFor([]() { return g_fake.encodedBytes > 0; }, 3000));
    QVERIFY(rec.Pause());
    QCoreApplication::processEvents();
    const qint64 atPause = g_fake.encodedBytes;
    QTest::qWait(200);
    QCOMPARE(g_fake.encodedBytes, atPause);      // paused: nothing encoded
    QVERIFY(rec.Continue());
    QVERIFY(testsupport::waitFor([&]() { return g_fake.encodedBytes > atPause; }, 3000));
    rec.Stops();
    QCOMPARE(g_fake.closes, 1);
    QCOMPARE(g_fake.live, 0);
    const qint64 atStop = g_fake.encodedBytes;
    QTest::qWait(100);
    QCOMPARE(g_fake.encodedBytes, atStop);
}

void TestMediaRecordFaults::unusableCaptureFormat()
{
    // An input the encoder cannot take: the recording goes on, video only.
    g_fake.formatResult = false;
    const QList<QByteArray> units = clipUnits();
    QVERIFY(!units.isEmpty());
    MediaRecord rec;
    QString device = NullMicName;
    testsupport::LogCapture log;
    QVERIFY(rec.Start("format.mp4", device, 25, QSize(160, 120)));
    QVERIFY(log.contains("MediaRecord::Start, capture format not usable, recording video only."));
    QCOMPARE(g_fake.live, 0);
    for (const QByteArray& au : units)
        QVERIFY(rec.WriteVideo(au.constData(), au.size()));
    rec.Stops();
    const QJsonObject info = probe("format.mp4");
    QCOMPARE(streamCount(info), 1);
    QCOMPARE(stream(info, "video").value("width").toInt(), 160);
}

void TestMediaRecordFaults::stopDrainsTheEncoder()
{
    // The last sound still in the encoder when the recording stops (one
    // silent AAC frame, 22050 Hz stereo) reaches the file and the side file.
    g_fake.tail = QByteArray::fromHex("fff15c80021ffc210049900219002380");
    MediaRecord rec;
    QString device = NullMicName;
    const QList<QByteArray> units = clipUnits();
    QVERIFY(!units.isEmpty());
    QVERIFY(rec.Start("tail.mp4", device, 25, QSize(160, 120)));
    // The file's time line starts with the first picture.
    for (const QByteArray& au : units.mid(0, 5))
        QVERIFY(rec.WriteVideo(au.constData(), au.size()));
    rec.Stops();
    QCOMPARE(rec.GetStatus(), 0);
    QCOMPARE(g_fake.closes, 1);
    QCOMPARE(g_fake.tailsTaken, 1);
    QFile side(MediaRecord::AacFileName);
    QVERIFY(side.open(QIODevice::ReadOnly));
    QVERIFY(side.readAll().endsWith(g_fake.tail));
}

BREVANT_TEST_MAIN(TestMediaRecordFaults)
#include "tst_mediarecord_faults.moc"
