// MP4 writer: Annex B in, avcC and length-prefixed samples out, fragmented
// so that a killed writer still leaves a playable file; checked with ffprobe.
#include "IAudioEncoder.h"
#include "IMediaFileWriter.h"
#include "h264annexb.h"
#include "mediatestutil.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>
#include <csignal>
#include <thread>

using namespace mediatest;

namespace {

// These figures match the clip and the tone the tests feed in: 320x240 at 25 fps from makeClip,
// 22050 Hz stereo from aacFrames. Change one side and the other has to follow.
const MFW_VideoInfo kVideo{25, 320, 240, 0x200000};
const MFW_AudioInfo kAudio{22050, 2, 0x10000};
// One picture at 25 fps in microseconds: 1000000 / 25 = 40000. It is 64-bit, so products such as v
// * kFrameUs are computed in 64 bits.
constexpr qint64 kFrameUs = 40000;

// Owns one MP4 writer for the length of a test. QVERIFY and QCOMPARE return from the test function
// when they fail, so the destructor is what releases the writer on those early exits. Calls go
// through operator->, while w.w reaches the bare pointer for a null check.
struct Writer {
    IMediaFileWriter* w = nullptr;
    Writer() { IMediaFileWriter::CreateInstance(&w, IMediaFileWriter::MFW_MP4); }
    ~Writer() { IMediaFileWriter::DeleteInstance(w); }
    IMediaFileWriter* operator->() { return w; }
};

// Collects what the encoder hands out. Each frame is copied into its own QByteArray, so the list
// does not depend on how long the encoder keeps its buffer.
class FrameSink : public IAudioEncoderSink {
public:
    bool OnEncodeFrame(const char* data, long length) override
    {
        frames.append(QByteArray(data, int(length)));
        return true;
    }
    QList<QByteArray> frames;
};

// AAC frames (ADTS) of a tone, as the recorder's encoder makes them.
QList<QByteArray> aacFrames(double seconds)
{
    // The encoder holds a pointer to the sink, so the sink is declared first and stays alive until
    // after DeleteInstance.
    FrameSink sink;
    IAudioEncoder* enc = nullptr;
    IAudioEncoder::CreateInstance(&enc, IAudioEncoder::AC_AAC, &sink);
    // An encoder that cannot be created or opened gives an empty list, which callers see through
    // the size checks they make before using the frames.
    if (!enc || !enc->Open(22050, 2))
        return {};
    // Four seconds, for example, are 88200 samples per channel, or about 86 frames of 1024
    // samples.
    const QByteArray pcm = tone(440, 22050, 2, seconds);
    enc->Encode(pcm.constData(), pcm.size());
    // Close comes before the list is read, so frames delivered while closing are in the result
    // too.
    enc->Close();
    IAudioEncoder::DeleteInstance(enc);
    return sink.frames;
}

double num(const QJsonObject& o, const char* key)
{
    return o.value(key).toString().toDouble();
}

// Copies a unit into a QByteArray so that QCOMPARE can compare whole lists with the expected
// bytes.
QByteArray nalBytes(const fennick::NalUnit& n)
{
    return QByteArray(reinterpret_cast<const char*>(n.data), int(n.size));
}

} // namespace

// Qt Test runs the slots in the order they are declared, and a slot ending in _data supplies the
// rows for the slot of the same name. initTestCase makes the clip that the others feed to a
// writer; most then close the file and let ffprobe judge the result, so the writer is not checked
// by its own reading of the format.
class TestFennick : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void splitAnnexB_data();
    void splitAnnexB();
    void avcC();
    void writesClip_data();
    void writesClip();
    void samplesAreRawAac();
    void framesBeforeIdrDropped();
    void audioFollowsClock();
    void burstIsSpread();
    void sizeFromStream_data();
    void sizeFromStream();
    void openAndCallErrors();
    void fileWithoutPicture_data();
    void fileWithoutPicture();
    void pauseLeavesNoGap();
    void concurrentWriters();
    void killedWriterLeavesFragments();

private:
    // The clip's 100 access units in stream order, filled once by initTestCase. IDR pictures sit
    // at 0, 25, 50 and 75, and tests pick their ranges by that.
    QList<QByteArray> m_units;
};

// If a check fails here, Qt Test runs none of the other tests, so they can index m_units up to 99
// without looking.
void TestFennick::initTestCase()
{
    QVERIFY(makeClip("clip.h264", 320, 240, 25, 4.0, 25));
    QFile f("clip.h264");
    QVERIFY(f.open(QIODevice::ReadOnly));
    m_units = splitAccessUnits(f.readAll());
    // Four seconds at 25 fps make 100 pictures, and a gop of 25 puts the second IDR picture at
    // index 25.
    QCOMPARE(m_units.size(), 100);
    QVERIFY(isIdr(m_units[0]));
    QVERIFY(!isIdr(m_units[1]));
    QVERIFY(isIdr(m_units[25]));
}

void TestFennick::splitAnnexB_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<QByteArray>>("units");
    // The zero before a 3-byte start code belongs to the 4-byte form and must not end up in the
    // PPS before it. The single zero inside the SPS (42 00 1E) is data and stays, while the two
    // zeros at the very end are dropped.
    QTest::newRow("4- and 3-byte start codes, trailing zeros")
        << testsupport::hex("00 00 00 01 67 42 00 1E AB 00 00 01 68 CE 3C 80 00 00 00 01 65 88 84 00 00")
        << QList<QByteArray>{testsupport::hex("67 42 00 1E AB"), testsupport::hex("68 CE 3C 80"),
                             testsupport::hex("65 88 84")};
    QTest::newRow("bytes before the first start code")
        << testsupport::hex("12 34 00 00 01 09 F0") << QList<QByteArray>{testsupport::hex("09 F0")};
    // Here 01 follows only one zero, and a start code needs at least two, so there is no unit at
    // all.
    QTest::newRow("no start code") << testsupport::hex("65 88 84 00 01 02") << QList<QByteArray>{};
    QTest::newRow("start code only") << testsupport::hex("00 00 00 01") << QList<QByteArray>{};
    // Two start codes in a row enclose nothing; the empty unit is left out rather than returned
    // with size 0.
    QTest::newRow("empty unit between start codes")
        << testsupport::hex("00 00 01 00 00 01 06 05") << QList<QByteArray>{testsupport::hex("06 05")};
}

void TestFennick::splitAnnexB()
{
    QFETCH(QByteArray, stream);
    QFETCH(QList<QByteArray>, units);
    const auto nals = fennick::SplitAnnexB(reinterpret_cast<const uint8_t*>(stream.constData()), size_t(stream.size()));
    QList<QByteArray> got;
    for (const auto& n : nals)
        got.append(nalBytes(n));
    QCOMPARE(got, units);
}

// Checks the avcC record twice: as a whole against fixed bytes, then field by field as a reader
// would walk it, so a failure shows which field is off.
void TestFennick::avcC()
{
    const QByteArray sps = testsupport::hex("67 42 00 1E AB");
    const QByteArray pps = testsupport::hex("68 CE 3C 80");
    auto vec = [](const QByteArray& b) { return std::vector<uint8_t>(b.begin(), b.end()); };
    const std::vector<uint8_t> out = fennick::BuildAvcC({vec(sps)}, {vec(pps)});
    const QByteArray bytes(reinterpret_cast<const char*>(out.data()), int(out.size()));
    // 42 00 1E after the version are bytes 1 to 3 of the SPS. FF holds the length size minus one
    // (3) in its low two bits, E1 the SPS count (1) in its low five. Each parameter set follows a
    // 16-bit big-endian length: 00 05 and 00 04.
    QCOMPARE(bytes, testsupport::hex("01 42 00 1E FF E1 00 05 67 42 00 1E AB 01 00 04 68 CE 3C 80"));

    // Read back: version, profile, level, 4-byte lengths, one SPS, one PPS.
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
    QCOMPARE(int(p[0]), 1);
    QCOMPARE(int(p[1]), 0x42);
    QCOMPARE(int(p[3]), 0x1E);
    QCOMPARE((p[4] & 3) + 1, 4);
    QCOMPARE(p[5] & 0x1F, 1);
    // The SPS length is 5, so its bytes fill 8 to 12, the PPS count is at 13, the PPS length at 14
    // and 15, and the PPS starts at 16.
    const int spsLen = (p[6] << 8) | p[7];
    QCOMPARE(bytes.mid(8, spsLen), sps);
    QCOMPARE(int(p[8 + spsLen]), 1);
    const int ppsLen = (p[9 + spsLen] << 8) | p[10 + spsLen];
    QCOMPARE(bytes.mid(11 + spsLen, ppsLen), pps);

    // Without an SPS or without a PPS there is no record, and an SPS of two bytes has no level
    // byte to copy. An empty vector reports all three.
    QVERIFY(fennick::BuildAvcC({}, {vec(pps)}).empty());
    QVERIFY(fennick::BuildAvcC({vec(sps)}, {}).empty());
    QVERIFY(fennick::BuildAvcC({vec(testsupport::hex("67 42"))}, {vec(pps)}).empty());
}

// An audio track that is switched on counts as a stream even when no sound is ever written to it,
// hence 2 in the last row.
void TestFennick::writesClip_data()
{
    QTest::addColumn<bool>("audioTrack");
    QTest::addColumn<bool>("sound");
    QTest::addColumn<int>("streams");
    QTest::newRow("video only") << false << false << 1;
    QTest::newRow("video and sound") << true << true << 2;
    QTest::newRow("audio track without sound") << true << false << 2;
}

void TestFennick::writesClip()
{
    QFETCH(bool, audioTrack);
    QFETCH(bool, sound);
    QFETCH(int, streams);
    // The row's name goes into the file name, for example clip-video_only.mp4, so the rows do not
    // overwrite each other's files.
    const QString path = QString("clip-%1.mp4").arg(QTest::currentDataTag()).replace(' ', '_');
    const QList<QByteArray> audio = sound ? aacFrames(4.0) : QList<QByteArray>{};
    if (sound)
        QVERIFY(audio.size() > 80);
    Writer w;
    QVERIFY(w.w);
    QVERIFY(!w->IsBusy());
    QVERIFY(w->OpenFile(path.toUtf8().constData(), kVideo, kAudio));
    QVERIFY(w->IsBusy());
    // The audio option has to be set between OpenFile and the first picture; once the file has
    // started it is refused.
    QVERIFY(w->SetOption(IMediaFileWriter::MFW_AudioTrack, audioTrack ? 1 : 0));
    // Both streams in time order; an audio frame is handed over when its
    // last sample has been captured.
    int a = 0;
    // Counts accepted frames, each true adding 1. The packet count ffprobe finds must equal it
    // later, so a frame that was refused but written, or accepted but lost, shows up.
    int audioWritten = 0;
    for (int v = 0; v < m_units.size(); ++v) {
        const qint64 t = v * kFrameUs;
        // Frame a ends at sample (a + 1) * 1024. Frame 0 ends at 46439 us, so it goes in before
        // picture 2 (80000 us) and after picture 0, which has to come first to start the time
        // line. The cast to qint64 matters: frame 80 already gives a product above 80 billion.
        while (a < audio.size() && qint64(a + 1) * 1024 * 1000000 / 22050 <= t) {
            audioWritten += w->WriteAudioAt(audio[a].constData(), audio[a].size(), qint64(a + 1) * 1024 * 1000000 / 22050);
            ++a;
        }
        QVERIFY2(w->WriteVideoAt(m_units[v].constData(), m_units[v].size(), t), qPrintable(QString::number(v)));
    }
    // The last picture is at 3.96 s, and 3.96 * 22050 / 1024 = 85.3, so at most 85 frames are
    // offered here. The bound leaves room for a few that are refused.
    QVERIFY(!sound || audioWritten >= 80);
    QVERIFY(qAbs(w->GetDuration() - 4.0) < 0.1);
    w->CloseFile();
    QVERIFY(!w->IsBusy());
    QVERIFY(qAbs(w->GetDuration() - 4.0) < 0.1); // still there after closing

    QString err;
    const QJsonObject info = probe(path, &err);
    QVERIFY2(!info.isEmpty(), qPrintable(err));
    QCOMPARE(streamCount(info), streams);
    const QJsonObject v = stream(info, "video");
    QCOMPARE(v.value("codec_name").toString(), QString("h264"));
    QCOMPARE(v.value("width").toInt(), 320);
    QCOMPARE(v.value("height").toInt(), 240);
    // is_avc and the length size of 4 show that ffprobe sees length-prefixed samples, although the
    // input had start codes.
    QCOMPARE(v.value("is_avc").toString(), QString("true"));
    QCOMPARE(v.value("nal_length_size").toString(), QString("4"));
    QCOMPARE(v.value("nb_read_packets").toString().toInt(), 100);
    QVERIFY2(qAbs(num(v, "duration") - 4.0) < 0.4, qPrintable(v.value("duration").toString()));
    QVERIFY(qAbs(num(info.value("format").toObject(), "duration") - 4.0) < 0.4);
    if (streams == 2) {
        const QJsonObject s = stream(info, "audio");
        QCOMPARE(s.value("codec_name").toString(), QString("aac"));
        QCOMPARE(s.value("sample_rate").toString(), QString("22050"));
        QCOMPARE(s.value("channels").toInt(), 2);
        // In the row without sound this asks for a track with 0 packets.
        QCOMPARE(s.value("nb_read_packets").toString().toInt(), audioWritten);
        if (sound)
            QVERIFY2(qAbs(num(s, "duration") - 4.0) < 0.4, qPrintable(s.value("duration").toString()));
    }
    QVERIFY2(decodesCleanly(path, &err), qPrintable(err));
}

void TestFennick::samplesAreRawAac()
{
    const QList<QByteArray> audio = aacFrames(1.0);
    QVERIFY(audio.size() > 10);
    Writer w;
    QVERIFY(w->OpenFile("raw.mp4", kVideo, kAudio));
    // One picture must go in first, since audio is refused while the file has no time line.
    QVERIFY(w->WriteVideoAt(m_units[0].constData(), m_units[0].size(), 0));
    // With its ADTS header and without: both go in as the raw frame.
    QVERIFY(w->WriteAudioAt(audio[0].constData(), audio[0].size(), 46440));
    // An ADTS header without a checksum is 7 bytes long; what follows is the bare AAC frame.
    const QByteArray raw = audio[1].mid(7);
    QVERIFY(w->WriteAudioAt(raw.constData(), raw.size(), 92880));
    // A header that claims more bytes than there are is refused.
    QByteArray cut = audio[2].left(audio[2].size() - 1);
    QVERIFY(!w->WriteAudioAt(cut.constData(), cut.size(), 139320));
    // Five bytes are fewer than the header itself needs.
    QVERIFY(!w->WriteAudioAt(audio[2].constData(), 5, 139320));
    w->CloseFile();

    QByteArray out;
    QCOMPARE(run("ffprobe", {"-v", "error", "-select_streams", "a", "-show_entries", "packet=size", "-of", "csv=p=0", "raw.mp4"}, &out), 0);
    // Exactly two packets, both of raw size: the header was taken off the first frame, and the two
    // refused calls left nothing behind.
    QCOMPARE(out.trimmed().split('\n'),
             (QList<QByteArray>{QByteArray::number(audio[0].size() - 7), QByteArray::number(raw.size())}));
}

void TestFennick::framesBeforeIdrDropped()
{
    Writer w;
    QVERIFY(w->OpenFile("late.mp4", kVideo, kAudio));
    QVERIFY(w->SetOption(IMediaFileWriter::MFW_AudioTrack, 0));
    // Joining the stream at frame 5: nothing is written before the next IDR
    // picture, which starts the file's time line.
    for (int v = 5; v < 25; ++v)
        QVERIFY(!w->WriteVideoAt(m_units[v].constData(), m_units[v].size(), v * kFrameUs));
    // Refused pictures do not move the clock either.
    QCOMPARE(w->GetDuration(), 0.0);
    for (int v = 25; v < 100; ++v)
        QVERIFY(w->WriteVideoAt(m_units[v].constData(), m_units[v].size(), v * kFrameUs));
    // Once started, the option is fixed.
    QVERIFY(!w->SetOption(IMediaFileWriter::MFW_AudioTrack, 1));
    w->CloseFile();
    const QJsonObject v = stream(probe("late.mp4"), "video");
    // Pictures 25 to 99 are 75 pictures, and 75 * 40 ms = 3.0 s.
    QCOMPARE(v.value("nb_read_packets").toString().toInt(), 75);
    QVERIFY(qAbs(num(v, "duration") - 3.0) < 0.3);
    // The first picture written carried the time 1.0 s; a start near 0 shows that the time line
    // counts from that picture.
    QVERIFY(num(v, "start_time") < 0.05);
    QVERIFY(decodesCleanly("late.mp4"));
}

void TestFennick::audioFollowsClock()
{
    const QList<QByteArray> audio = aacFrames(1.5);
    // The burst below reads up to audio[29].
    QVERIFY(audio.size() >= 30);
    Writer w;
    // The audio option is not touched here: the audio track is on unless it is switched off.
    QVERIFY(w->OpenFile("clock.mp4", kVideo, kAudio));
    QVERIFY(w->WriteVideoAt(m_units[0].constData(), m_units[0].size(), 0));
    QVERIFY(w->WriteAudioAt(audio[0].constData(), audio[0].size(), 46440)); // 0 s
    // The input stalled for two seconds: the next frame starts again at the
    // clock (2.0 s minus its own 1024 samples), not right after the first.
    QVERIFY(w->WriteAudioAt(audio[1].constData(), audio[1].size(), 2000000));
    // Then a burst far ahead of the clock: frames up to half a second ahead
    // are kept, the rest is dropped.
    int kept = 0, dropped = 0;
    for (int i = 2; i < 30; ++i)
        (w->WriteAudioAt(audio[i].constData(), audio[i].size(), 2000000) ? kept : dropped)++;
    // The clock is at 2.0 s, sample 44100, and audio[1] ends right there. Half a second is 11025
    // samples, so frames may start 0, 1024 and so on up to 10240 samples ahead, which makes 11.
    // The next would start 11264 ahead and is dropped, as are the rest of the 28.
    QCOMPARE(kept, 11);
    QCOMPARE(dropped, 17);
    w->CloseFile();

    QByteArray out;
    QCOMPARE(run("ffprobe", {"-v", "error", "-select_streams", "a", "-show_entries", "packet=pts", "-of", "csv=p=0",
                             "clock.mp4"}, &out), 0);
    const QList<QByteArray> pts = out.trimmed().split('\n');
    QCOMPARE(pts.size(), 13);
    QCOMPARE(pts[0].toLongLong(), 0LL);
    // Packet times count samples at 22050 Hz, so 2.0 s is 44100.
    QCOMPARE(pts[1].toLongLong(), 44100LL - 1024);
    // The kept frames follow without gaps, from 44100 for the first up to 54340 for the eleventh.
    for (int i = 2; i < 13; ++i)
        QCOMPARE(pts[i].toLongLong(), 44100LL + (i - 2) * 1024);
}

void TestFennick::burstIsSpread()
{
    // Arrival times (ms): steady, a stall, three at once, steady again.
    const QList<int> arrivals = {0, 40, 80, 200, 200, 200, 240, 280, 320, 360};
    Writer w;
    QVERIFY(w->OpenFile("burst.mp4", kVideo, kAudio));
    QVERIFY(w->SetOption(IMediaFileWriter::MFW_AudioTrack, 0));
    for (int i = 0; i < arrivals.size(); ++i)
        QVERIFY(w->WriteVideoAt(m_units[i].constData(), m_units[i].size(), arrivals[i] * 1000LL));
    w->CloseFile();
    QByteArray out;
    QCOMPARE(run("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time", "-of",
                             "csv=p=0", "burst.mp4"}, &out), 0);
    const QList<QByteArray> times = out.trimmed().split('\n');
    // Three pictures with the same arrival time still give three packets; none is merged or
    // dropped.
    QCOMPARE(times.size(), arrivals.size());
    for (int i = 0; i < times.size(); ++i) {
        const double t = times[i].toDouble() * 1000;
        QVERIFY2(t >= arrivals[i] - 0.1, qPrintable(QString("%1: %2").arg(i).arg(t))); // never before arrival
        if (i > 0)
            QVERIFY2(t - times[i - 1].toDouble() * 1000 >= 15, qPrintable(QString("%1: %2").arg(i).arg(t)));
    }
    // Steady frames before the stall keep their times, and the time line has
    // caught up again by the end.
    QVERIFY(qAbs(times[2].toDouble() * 1000 - 80) < 0.1);
    QVERIFY(qAbs(times.last().toDouble() * 1000 - 360) < 0.1);
}

void TestFennick::sizeFromStream_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("no size yet") << 0 << 0;
    QTest::newRow("wrong size") << 1920 << 1080;
}

void TestFennick::sizeFromStream()
{
    QFETCH(int, width);
    QFETCH(int, height);
    // The size the caller knows may be missing or stale; the picture's own
    // parameter sets decide.
    Writer w;
    // Frame rate and bit rate are 0 as well, so OpenFile has to accept a description with those
    // left unset.
    const MFW_VideoInfo video{0, width, height, 0};
    QVERIFY(w->OpenFile("size.mp4", video, kAudio));
    QVERIFY(w->SetOption(IMediaFileWriter::MFW_AudioTrack, 0));
    // Thirty pictures run past the second IDR picture at 25, so the parameter sets arrive twice.
    for (int v = 0; v < 30; ++v)
        QVERIFY(w->WriteVideoAt(m_units[v].constData(), m_units[v].size(), v * kFrameUs));
    w->CloseFile();
    const QJsonObject s = stream(probe("size.mp4"), "video");
    QCOMPARE(s.value("width").toInt(), 320);
    QCOMPARE(s.value("height").toInt(), 240);
}

void TestFennick::openAndCallErrors()
{
    Writer w;
    const QByteArray& au = m_units[0];
    QVERIFY(!w->WriteVideo(au.constData(), au.size()));        // no file
    QVERIFY(!w->WriteAudio(au.constData(), au.size()));
    QVERIFY(!w->SetOption(IMediaFileWriter::MFW_Paused, 1));
    // Without an open file the rate reads as 0.
    QCOMPARE(w->GetAudioSampleRate(IMediaFileWriter::AudioTrack), 0);
    w->CloseFile();                                             // harmless
    QVERIFY(!w->OpenFile("no-such-dir/x.mp4", kVideo, kAudio));
    QVERIFY(!w->IsBusy());
    QVERIFY(!w->OpenFile("", kVideo, kAudio));
    QVERIFY(!w->OpenFile("badaudio.mp4", kVideo, MFW_AudioInfo{22050, 0, 0}));
    QVERIFY(!w->OpenFile("badaudio.mp4", kVideo, MFW_AudioInfo{0, 2, 0}));
    // Bad audio values are turned down before the file is created, so no empty file is left.
    QVERIFY(!QFileInfo::exists("badaudio.mp4"));

    // A name with a colon and spaces is a plain local file.
    const char* odd = "rec: 1 of 2.mp4";
    QVERIFY(w->OpenFile(odd, kVideo, kAudio));
    QVERIFY(!w->OpenFile("second.mp4", kVideo, kAudio));       // busy
    QCOMPARE(w->GetAudioSampleRate(IMediaFileWriter::AudioTrack), 22050);
    QCOMPARE(w->GetAudioChannels(IMediaFileWriter::AudioTrack), 2);
    // A type other than AudioTrack has no channels to report.
    QCOMPARE(w->GetAudioChannels(0), 0);
    QVERIFY(!w->WriteVideo(nullptr, 10));
    QVERIFY(!w->WriteVideo(au.constData(), 0));
    // Five bytes without a start code hold no unit to write.
    const QByteArray junk = testsupport::hex("12 34 56 78 9A");
    QVERIFY(!w->WriteVideo(junk.constData(), junk.size()));
    // The refused calls leave the file usable: this IDR picture still starts it.
    QVERIFY(w->WriteVideo(au.constData(), au.size()));
    w->CloseFile();
    QVERIFY(QFileInfo::exists(odd));
    QCOMPARE(stream(probe(odd), "video").value("codec_name").toString(), QString("h264"));
}

void TestFennick::fileWithoutPicture_data()
{
    // Both rows expect the same result. With the audio track off, closing still has to put one in,
    // or the file would have no track at all.
    QTest::addColumn<bool>("audioTrack");
    QTest::newRow("audio track on") << true;
    QTest::newRow("audio track off") << false;
}

void TestFennick::fileWithoutPicture()
{
    QFETCH(bool, audioTrack);
    // No picture ever came: the file still opens in ffprobe (an empty
    // audio track, the one track that needs no stream data to describe).
    Writer w;
    QVERIFY(w->OpenFile("empty.mp4", kVideo, kAudio));
    QVERIFY(w->SetOption(IMediaFileWriter::MFW_AudioTrack, audioTrack));
    // 0.2 s are 4410 samples, enough for a few frames; only the first is used.
    const QList<QByteArray> audio = aacFrames(0.2);
    QVERIFY(!w->WriteAudioAt(audio[0].constData(), audio[0].size(), 46440)); // no time line yet
    w->CloseFile();
    QString err;
    const QJsonObject info = probe("empty.mp4", &err);
    QVERIFY2(!info.isEmpty(), qPrintable(err));
    QCOMPARE(streamCount(info), 1);
    const QJsonObject a = stream(info, "audio");
    QVERIFY2(a.value("codec_name").toString() == "aac", QJsonDocument(info).toJson().constData());
    QCOMPARE(a.value("nb_read_packets").toString().toInt(), 0);
}

void TestFennick::pauseLeavesNoGap()
{
    // Real time: one second of frames, half a second paused, one more second.
    Writer w;
    QVERIFY(w->OpenFile("pause.mp4", kVideo, kAudio));
    QVERIFY(w->SetOption(IMediaFileWriter::MFW_AudioTrack, 0));
    QElapsedTimer clock;
    clock.start();
    // Picture v is due (v - from) * 40 ms after the clock started, so each call counts from its
    // own start. WriteVideo takes no time stamp, which is why the pictures must be handed over in
    // real time. A failed QVERIFY in here leaves only the lambda, though the test still counts as
    // failed.
    auto feed = [&](int from, int to) {
        for (int v = from; v < to; ++v) {
            while (clock.nsecsElapsed() / 1000 < (v - from) * kFrameUs)
                QThread::usleep(500);
            QVERIFY(w->WriteVideo(m_units[v].constData(), m_units[v].size()));
        }
    };
    feed(0, 25);
    QVERIFY(w->SetOption(IMediaFileWriter::MFW_Paused, 1));
    QThread::msleep(500);
    // Read after the half second of pause: a clock that kept running would show about 1.5 s and
    // break the 1.3 bound below.
    const double atPause = w->GetDuration();
    QVERIFY(w->SetOption(IMediaFileWriter::MFW_Paused, 0));
    // Without the restart all 25 pictures would be overdue and go in as one burst.
    clock.restart();
    feed(25, 50);
    w->CloseFile();
    QVERIFY(atPause > 0.8 && atPause < 1.3);
    // The pause is not in the file: 50 frames, about two seconds.
    QVERIFY2(w->GetDuration() > 1.8 && w->GetDuration() < 2.3, qPrintable(QString::number(w->GetDuration())));
    const QJsonObject v = stream(probe("pause.mp4"), "video");
    QCOMPARE(v.value("nb_read_packets").toString().toInt(), 50);
    QVERIFY2(num(v, "duration") > 1.8 && num(v, "duration") < 2.3, qPrintable(v.value("duration").toString()));
}

void TestFennick::concurrentWriters()
{
    // Video from the camera's thread, audio from the encoder's, the time
    // asked from a third, all at once.
    const QList<QByteArray> audio = aacFrames(2.0);
    Writer w;
    QVERIFY(w->OpenFile("threads.mp4", kVideo, kAudio));
    std::atomic<bool> done{false};
    std::atomic<int> videoOk{0}, audioOk{0};
    // The threads only count what the writer accepted; the checks are made on the main thread
    // after both have ended, because a QVERIFY in a thread would return from its lambda alone.
    std::thread video([&]() {
        for (int v = 0; v < 50; ++v) {
            videoOk += w->WriteVideoAt(m_units[v].constData(), m_units[v].size(), v * kFrameUs);
            QThread::usleep(200);
        }
        done = true;
    });
    // How many frames are accepted depends on timing: those that come before the first picture or
    // too far ahead of the clock are refused. So audioOk is compared with the file and not with a
    // fixed number.
    std::thread sound([&]() {
        for (int a = 0; a < audio.size(); ++a) {
            audioOk += w->WriteAudioAt(audio[a].constData(), audio[a].size(), qint64(a + 1) * 1024 * 1000000 / 22050);
            QThread::usleep(100);
        }
    });
    double last = 0;
    while (!done) {
        last = std::max(last, w->GetDuration());
        QThread::usleep(100);
    }
    // Both threads use the writer and locals of this function by reference, so they must have
    // ended before CloseFile and before the function returns.
    video.join();
    sound.join();
    w->CloseFile();
    QCOMPARE(videoOk.load(), 50);
    const QJsonObject info = probe("threads.mp4");
    QCOMPARE(stream(info, "video").value("nb_read_packets").toString().toInt(), 50);
    QCOMPARE(stream(info, "audio").value("nb_read_packets").toString().toInt(), audioOk.load());
    QVERIFY(decodesCleanly("threads.mp4"));
}

void TestFennick::killedWriterLeavesFragments()
{
    // Absolute paths, so the helper finds both files whatever its working directory is.
    const QString out = QDir::current().absoluteFilePath("killed.mp4");
    QProcess helper;
    helper.start(QStringLiteral(KILL_HELPER), {"writer", QDir::current().absoluteFilePath("clip.h264"), out, "3"});
    QVERIFY(helper.waitForStarted());
    // Also ends when the helper exits early, so a broken helper fails at the next check instead of
    // using up the 20 seconds.
    QVERIFY(testsupport::waitFor([&]() { return helper.canReadLine() || helper.state() != QProcess::Running; }, 20000));
    // The line is printed after the last write has returned, so all 75 pictures (3 s at 25 fps)
    // were handed over before the kill.
    QCOMPARE(helper.readLine().trimmed(), QByteArray("fed 75"));
    ::kill(pid_t(helper.processId()), SIGKILL);
    QVERIFY(helper.waitForFinished(5000));
    // Shows that the helper died from the signal. A normal exit would mean that it ended before
    // the kill.
    QCOMPARE(helper.exitStatus(), QProcess::CrashExit);

    // Three seconds fed: the fragments closed every half second up to 2.5 s
    // are in the file, the last one died with the process.
    QString err;
    const QJsonObject info = probe(out, &err);
    QVERIFY2(!info.isEmpty(), qPrintable(err));
    const QJsonObject v = stream(info, "video");
    QCOMPARE(v.value("codec_name").toString(), QString("h264"));
    QCOMPARE(v.value("width").toInt(), 320);
    // 2.5 s at 25 fps are 62.5 pictures, and 62 pictures last 2.48 s, just over the 2.45 asked for
    // below.
    QVERIFY2(v.value("nb_read_packets").toString().toInt() >= 62, qPrintable(v.value("nb_read_packets").toString()));
    QVERIFY2(num(v, "duration") >= 2.45, qPrintable(v.value("duration").toString()));
    QVERIFY2(decodesCleanly(out, &err), qPrintable(err));
}

// The class with Q_OBJECT is defined in this .cpp, so the .moc file has to be included after it or
// the test does not link.
BREVANT_TEST_MAIN(TestFennick)
#include "tst_fennick.moc"
