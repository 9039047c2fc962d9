// MediaRecord with the real encoder and writer: start/pause/continue/stop
// rules, the files it leaves, and a recording cut off by SIGKILL.
#include "mediarecord.h"
#include "mediatestutil.h"
#include "testsupport.h"

#include <QAudioDeviceInfo>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <csignal>

using namespace mediatest;

namespace {

// An ALSA capture device that delivers silence, for machines without a
// microphone; written into the test's own home folder before any audio call.
const char* const NullMicName = "brevantnull";

// Looks for an exact name in Qt's list of inputs. Tests that need the silent device skip
// themselves when it is not there, which happens when Qt cannot list ALSA devices.
bool hasInputDevice(const QString& name)
{
    for (const QAudioDeviceInfo& d : QAudioDeviceInfo::availableDevices(QAudio::AudioInput))
        if (d.deviceName() == name)
            return true;
    return false;
}

} // namespace

// Each test makes its own MediaRecord, but all recordings share one AAC side file with a fixed
// name, so a test reads it only after its own recording. Slots run in the order declared, and two
// of them depend on it: initTestCase sets up the capture device and the clip, and
// startWithEmptyPath expects that no recording has run yet.
class TestMediaRecord : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void constructionLogs();
    void startWithEmptyPath();
    void startWhileBusy();
    void emptyDeviceNameBecomesDefault();
    void pauseAndContinue();
    void stopsTwiceAndTimeAfterStop();
    void openFailureLogsPath();
    void encodedAudioGoesToFileAndWriter();
    void captureDevice();
    void findAudioDevice();
    void records_data();
    void records();
    void killedRecordingPlays();

private:
    // Feeds the clip in real time at 25 fps for the given time.
    int feed(MediaRecord& rec, int ms);
    // The clip's 100 access units, filled by initTestCase. Index 0 is an IDR picture, which a
    // recording needs to begin with.
    QList<QByteArray> m_units;
};

void TestMediaRecord::initTestCase()
{
    // ALSA reads this file from the home folder when it loads its configuration, so it has to be
    // complete and closed before the first audio call. Opening it for writing replaces what was
    // there.
    QFile rc(QDir::home().filePath(".asoundrc"));
    QVERIFY(rc.open(QIODevice::WriteOnly));
    // The null type accepts and delivers data without hardware. The hint with "show on" puts the
    // device into ALSA's list, where hasInputDevice can find it.
    rc.write("pcm.brevantnull {\n  type null\n  hint { show on description \"Brevant test capture\" }\n}\n");
    rc.close();
    QVERIFY(makeClip("clip.h264", 320, 240, 25, 4.0, 25));
    QFile f("clip.h264");
    QVERIFY(f.open(QIODevice::ReadOnly));
    m_units = splitAccessUnits(f.readAll());
    QCOMPARE(m_units.size(), 100);
}

// Returns how many pictures the recorder accepted. Pictures are due at 0, 40, 80 ms and so on
// below ms, so 1000 gives 25 (the last at 960 ms) and 3000 gives 75. The timer only fires while
// waitFor runs the event loop.
int TestMediaRecord::feed(MediaRecord& rec, int ms)
{
    int next = 0, written = 0;
    QElapsedTimer clock;
    clock.start();
    // Declared after the variables its lambda refers to, so it is destroyed before them and cannot
    // fire into dead locals.
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, [&]() {
        // Frames due by now: the timer may fire late, the frames stay on time.
        while (next * 40 <= clock.elapsed() && next * 40 < ms) {
            // After picture 99 the clip starts again from its first IDR picture.
            const QByteArray& au = m_units[next++ % m_units.size()];
            written += rec.WriteVideo(au.constData(), au.size());
        }
    });
    timer.start(10);
    // The wait ends once the last picture has been handed over; the extra five seconds keep a
    // stalled loop from hanging the test.
    testsupport::waitFor([&]() { return next * 40 >= ms; }, ms + 5000);
    return written;
}

void TestMediaRecord::constructionLogs()
{
    // The capture has to exist before the object does, or the line from the constructor is missed.
    testsupport::LogCapture log;
    QObject parent;
    auto* rec = new MediaRecord(&parent);
    // The text stops at 0x because the address differs from run to run.
    QVERIFY(log.contains(QString("MediaRecord::MediaRecord, create. parent= QObject(0x")));
    QCOMPARE(rec->GetStatus(), 0);
    QCOMPARE(rec->GetTime(), 0.0);
    // Deleting the child by hand takes it out of its parent's list, so the parent does not delete
    // it again at the end of the scope.
    delete rec;
    QVERIFY(log.contains("MediaRecord::~MediaRecord, delete."));
}

void TestMediaRecord::startWithEmptyPath()
{
    MediaRecord rec;
    QString device;
    QVERIFY(!rec.Start(QString(), device, 25, QSize(320, 240)));
    QCOMPARE(rec.GetStatus(), 0);
    QCOMPARE(rec.GetTime(), 0.0);
    // This holds only as long as no recording has been started in this folder, so the test must
    // stay ahead of those that call Start with a real path.
    QVERIFY(!QFileInfo::exists(MediaRecord::AacFileName));
    QVERIFY(device.isEmpty()); // nothing looked up either
}

// The status is 0 when stopped, 1 while recording and 2 while paused. Start is refused in both 1
// and 2 and leaves the running recording alone.
void TestMediaRecord::startWhileBusy()
{
    MediaRecord rec;
    QString device;
    QVERIFY(rec.Start("busy.mp4", device, 25, QSize(320, 240)));
    QCOMPARE(rec.GetStatus(), 1);
    QVERIFY(!rec.Start("busy2.mp4", device, 25, QSize(320, 240)));
    QVERIFY(rec.Pause());
    QCOMPARE(rec.GetStatus(), 2);
    QVERIFY(!rec.Start("busy2.mp4", device, 25, QSize(320, 240)));
    rec.Stops();
    QCOMPARE(rec.GetStatus(), 0);
    // The refused calls did not even create their file.
    QVERIFY(!QFileInfo::exists("busy2.mp4"));
    // The same object can record again after Stops, now with the path it refused before.
    QVERIFY(rec.Start("busy2.mp4", device, 25, QSize(320, 240)));
    rec.Stops();
}

void TestMediaRecord::emptyDeviceNameBecomesDefault()
{
    MediaRecord rec;
    QString device;
    QVERIFY(rec.Start("default.mp4", device, 25, QSize(320, 240)));
    // The device name goes both ways: Start replaces the caller's empty string with the name of
    // the device it chose.
    QCOMPARE(device, QAudioDeviceInfo::defaultInputDevice().deviceName());
    rec.Stops();
}

void TestMediaRecord::pauseAndContinue()
{
    MediaRecord rec;
    QString device;
    // Pause is accepted only while recording and Continue only while paused; a call in another
    // state returns false.
    QVERIFY(!rec.Pause());
    QVERIFY(!rec.Continue());
    QVERIFY(rec.Start("pause.mp4", device, 25, QSize(320, 240)));
    QVERIFY(!rec.Continue());
    QVERIFY(rec.WriteVideo(m_units[0].constData(), m_units[0].size()));
    QVERIFY(rec.WriteVideo(m_units[1].constData(), m_units[1].size()));
    QVERIFY(rec.Pause());
    QVERIFY(!rec.Pause());
    // A picture that arrives during the pause is refused, not kept for later.
    QVERIFY(!rec.WriteVideo(m_units[2].constData(), m_units[2].size()));
    QVERIFY(rec.Continue());
    QCOMPARE(rec.GetStatus(), 1);
    QVERIFY(rec.WriteVideo(m_units[3].constData(), m_units[3].size()));
    rec.Stops();
    QVERIFY(!rec.WriteVideo(m_units[4].constData(), m_units[4].size()));
    // Pictures 0, 1 and 3 are in the file. Picture 3 follows a gap in the stream, so packets are
    // counted here and nothing is decoded.
    QCOMPARE(stream(probe("pause.mp4"), "video").value("nb_read_packets").toString(), QString("3"));
}

void TestMediaRecord::stopsTwiceAndTimeAfterStop()
{
    MediaRecord rec;
    QString device;
    rec.Stops(); // stopped already: nothing happens
    QVERIFY(rec.Start("stop.mp4", device, 25, QSize(320, 240)));
    // 25 means that every picture of the second was accepted.
    QCOMPARE(feed(rec, 1000), 25);
    const double during = rec.GetTime();
    QVERIFY2(during > 0.85 && during < 1.15, qPrintable(QString::number(during)));
    rec.Stops();
    rec.Stops();
    QCOMPARE(rec.GetStatus(), 0);
    // The writer still answers for the file it closed.
    QVERIFY(rec.GetTime() >= during);
    QVERIFY(rec.GetTime() < 1.2);
    QVERIFY(decodesCleanly("stop.mp4"));
}

void TestMediaRecord::openFailureLogsPath()
{
    MediaRecord rec;
    QString device;
    testsupport::LogCapture log;
    // The folder does not exist, so the writer cannot create the file.
    QVERIFY(!rec.Start("no-such-dir/rec.mp4", device, 25, QSize(320, 240)));
    QCOMPARE(rec.GetStatus(), 0);
    QVERIFY(log.contains("MediaRecord::Start, OpenFile failed. \"no-such-dir/rec.mp4\""));
    // Nothing stays held: the next start works.
    QVERIFY(rec.Start("after-failure.mp4", device, 25, QSize(320, 240)));
    rec.Stops();
}

void TestMediaRecord::encodedAudioGoesToFileAndWriter()
{
    MediaRecord rec;
    const QByteArray frame = testsupport::hex("FF F1 5C 80 01 7F FC 21 10 04 60 8C 1C");
    // Stopped: dropped, reported as handled.
    QVERIFY(rec.OnEncodeFrame(frame.constData(), frame.size()));
    QString device = "no such device";
    QVERIFY(rec.Start("sound.mp4", device, 25, QSize(320, 240)));
    // The writer takes audio only after a first picture has started its time line.
    QVERIFY(rec.WriteVideo(m_units[0].constData(), m_units[0].size()));
    const bool written = rec.OnEncodeFrame(frame.constData(), frame.size());
    rec.Stops();
    QFile aac(MediaRecord::AacFileName);
    QVERIFY(aac.open(QIODevice::ReadOnly));
    // Exactly one frame: the one sent before Start is missing, and nothing from an earlier
    // recording is left in the file.
    QCOMPARE(aac.readAll(), frame);
    // The writer's answer: written when the file has an audio track.
    QCOMPARE(written, streamCount(probe("sound.mp4")) == 2);
}

// The device is a pure sink: it reports every byte as written even though no recording runs, and a
// read gives 0 bytes.
void TestMediaRecord::captureDevice()
{
    MediaRecord rec;
    SimulateIODevice dev(rec);
    QVERIFY(dev.open(QIODevice::ReadWrite));
    const QByteArray pcm(4096, '\x10');
    QCOMPARE(dev.write(pcm), qint64(pcm.size()));
    char buf[16];
    QCOMPARE(dev.read(buf, sizeof buf), qint64(0));
}

void TestMediaRecord::findAudioDevice()
{
    MediaRecord rec;
    QAudioDeviceInfo out;
    // An unknown name is not a failure: the call returns true and fills in the default input. This
    // part needs no test device, so it is checked before the skip.
    QVERIFY(rec.findAudioDevice("no such device", out));
    QCOMPARE(out.deviceName(), QAudioDeviceInfo::defaultInputDevice().deviceName());
    if (!hasInputDevice(NullMicName))
        QSKIP("the ALSA plugin of QtMultimedia is missing: no test capture device");
    QVERIFY(rec.findAudioDevice(NullMicName, out));
    QCOMPARE(out.deviceName(), QString(NullMicName));
}

void TestMediaRecord::records_data()
{
    QTest::addColumn<QString>("device");
    QTest::newRow("no audio input") << "no such device";
    QTest::newRow("test microphone") << NullMicName;
}

void TestMediaRecord::records()
{
    QFETCH(QString, device);
    const bool mic = device == NullMicName;
    if (mic && !hasInputDevice(device))
        QSKIP("the ALSA plugin of QtMultimedia is missing: no test capture device");
    // Without a microphone the fallback is the default input; a machine
    // without one records the video alone.
    const bool audio = mic || !QAudioDeviceInfo::defaultInputDevice().isNull();
    // The flag becomes a number, giving rec-0.mp4 and rec-1.mp4, one file for each row.
    const QString path = QString("rec-%1.mp4").arg(mic);
    MediaRecord rec;
    // Start may overwrite the name it is given, so it gets a copy.
    QString name = device;
    QVERIFY(rec.Start(path, name, 25, QSize(320, 240)));
    QCOMPARE(feed(rec, 3000), 75);
    const double seconds = rec.GetTime();
    rec.Stops();
    // The test microphone delivers faster than real time; the writer keeps
    // its sound within half a second of the clock.
    QVERIFY2(seconds > 2.7 && seconds < (mic ? 3.6 : 3.3), qPrintable(QString::number(seconds)));

    QString err;
    const QJsonObject info = probe(path, &err);
    QVERIFY2(!info.isEmpty(), qPrintable(err));
    // Without any input the file must have no audio track at all, not an empty one.
    QCOMPARE(streamCount(info), audio ? 2 : 1);
    const QJsonObject v = stream(info, "video");
    QCOMPARE(v.value("codec_name").toString(), QString("h264"));
    QCOMPARE(v.value("width").toInt(), 320);
    QCOMPARE(v.value("height").toInt(), 240);
    QCOMPARE(v.value("nb_read_packets").toString().toInt(), 75);
    const double duration = v.value("duration").toString().toDouble();
    QVERIFY2(qAbs(duration - 3.0) < 0.3, qPrintable(QString::number(duration)));
    QVERIFY2(decodesCleanly(path, &err), qPrintable(err));
    if (mic) {
        const QJsonObject a = stream(info, "audio");
        QCOMPARE(a.value("codec_name").toString(), QString("aac"));
        QCOMPARE(a.value("sample_rate").toString(), QString("22050"));
        QCOMPARE(a.value("channels").toInt(), 2);
        // Three seconds of sound are about 64 frames of 1024 samples; 20 leaves a wide margin.
        QVERIFY(a.value("nb_read_packets").toString().toInt() > 20);
        // The side file holds the same frames with their ADTS headers.
        const QJsonObject side = stream(probe(MediaRecord::AacFileName), "audio");
        QCOMPARE(side.value("codec_name").toString(), QString("aac"));
        // The side file may hold more frames, since the writer drops those that come before the
        // first picture or too far ahead of the clock.
        QVERIFY(side.value("nb_read_packets").toString().toInt() >= a.value("nb_read_packets").toString().toInt());
    } else if (!audio) {
        QCOMPARE(QFileInfo(MediaRecord::AacFileName).size(), qint64(0));
    }
}

void TestMediaRecord::killedRecordingPlays()
{
    const QString out = QDir::current().absoluteFilePath("killed.mp4");
    QProcess helper;
    helper.setWorkingDirectory(QDir::currentPath());
    helper.setProcessChannelMode(QProcess::SeparateChannels);
    // In this mode the helper records through MediaRecord and feeds a picture every 40 ms, so the
    // file grows in real time.
    helper.start(QStringLiteral(KILL_HELPER), {"recorder", QDir::current().absoluteFilePath("clip.h264"), out});
    QVERIFY(helper.waitForStarted());
    QVERIFY(testsupport::waitFor([&]() { return helper.canReadLine() || helper.state() != QProcess::Running; }, 20000));
    // Printed once Start has succeeded but before the first picture, so the wait that follows
    // covers the whole recording.
    QCOMPARE(helper.readLine().trimmed(), QByteArray("recording"));
    QTest::qWait(3000);
    ::kill(pid_t(helper.processId()), SIGKILL);
    QVERIFY(helper.waitForFinished(5000));
    QCOMPARE(helper.exitStatus(), QProcess::CrashExit);

    // Killed after three seconds: fragments close at least every half
    // second, so well over two seconds are in closed fragments.
    QString err;
    const QJsonObject info = probe(out, &err);
    QVERIFY2(!info.isEmpty(), qPrintable(err));
    const QJsonObject v = stream(info, "video");
    QCOMPARE(v.value("codec_name").toString(), QString("h264"));
    QCOMPARE(v.value("width").toInt(), 320);
    QCOMPARE(v.value("height").toInt(), 240);
    const double duration = v.value("duration").toString().toDouble();
    QVERIFY2(duration >= 2.0, qPrintable(QString::number(duration)));
    // 50 pictures of 40 ms are the same 2.0 s as the bound above. Both stay below the 2.5 s that
    // closed fragments could hold at best, leaving room for a slow start or late timers.
    QVERIFY2(v.value("nb_read_packets").toString().toInt() >= 50, qPrintable(v.value("nb_read_packets").toString()));
    QVERIFY2(decodesCleanly(out, &err), qPrintable(err));
}

// As the Q_OBJECT class is defined in this .cpp, its .moc file has to be included after it.
BREVANT_TEST_MAIN(TestMediaRecord)
#include "tst_mediarecord.moc"
