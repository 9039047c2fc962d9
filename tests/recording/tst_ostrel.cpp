// AAC encoder: frames with ADTS headers that decode back to the tone that
// went in, whatever PCM layout the capture delivers.
#include "IAudioEncoder.h"
#include "mediatestutil.h"
#include "testsupport.h"

#include <QtEndian>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

class FrameSink : public IAudioEncoderSink {
public:
    bool OnEncodeFrame(const char* data, long length) override
    {
        frames.append(QByteArray(data, int(length)));
        return true;
    }
    QList<QByteArray> frames;
};

struct Decoded {
    int sampleRate = 0;
    int channels = 0;
    QVector<float> left; // first channel
    bool ok = false;
};

// Decodes ADTS frames with libavcodec's AAC decoder.
Decoded decode(const QList<QByteArray>& frames)
{
    Decoded out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (!codec || !ctx || avcodec_open2(ctx, codec, nullptr) < 0)
        return out;
    out.ok = true;
    auto drain = [&]() {
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            out.sampleRate = frame->sample_rate;
            out.channels = frame->ch_layout.nb_channels;
            if (frame->format == AV_SAMPLE_FMT_FLTP) {
                const float* l = reinterpret_cast<const float*>(frame->data[0]);
                for (int i = 0; i < frame->nb_samples; ++i)
                    out.left.append(l[i]);
            } else {
                out.ok = false;
            }
            av_frame_unref(frame);
        }
    };
    for (const QByteArray& f : frames) {
        QByteArray padded = f;
        padded.append(QByteArray(AV_INPUT_BUFFER_PADDING_SIZE, '\0'));
        pkt->data = reinterpret_cast<uint8_t*>(padded.data());
        pkt->size = f.size();
        if (avcodec_send_packet(ctx, pkt) < 0)
            out.ok = false;
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    pkt->data = nullptr;
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

double rms(const QVector<float>& s, int from, int to)
{
    double sum = 0;
    for (int i = from; i < to; ++i)
        sum += double(s[i]) * s[i];
    return std::sqrt(sum / std::max(1, to - from));
}

double frequency(const QVector<float>& s, int from, int to, int rate)
{
    int crossings = 0;
    for (int i = from + 1; i < to; ++i)
        if ((s[i - 1] < 0) != (s[i] < 0))
            ++crossings;
    return crossings / 2.0 / (double(to - from) / rate);
}

// The tone in the given PCM layout.
QByteArray pcm(double freq, int rate, int channels, int bits, IAudioEncoder::SampleType type, bool bigEndian,
               double seconds)
{
    const int frames = int(rate * seconds);
    const int bytes = bits / 8;
    QByteArray out(frames * channels * bytes, Qt::Uninitialized);
    auto* d = reinterpret_cast<uchar*>(out.data());
    for (int i = 0; i < frames; ++i) {
        const double v = 0.5 * std::sin(2 * M_PI * freq * i / rate);
        for (int c = 0; c < channels; ++c) {
            uchar* s = d + (i * channels + c) * bytes;
            quint32 word = 0;
            if (type == IAudioEncoder::ST_Float) {
                const float f = float(v);
                std::memcpy(&word, &f, 4);
            } else {
                const double scale = bits == 8 ? 127.0 : bits == 16 ? 32767.0 : 2147483647.0;
                qint64 iv = qint64(std::lround(v * scale));
                if (type == IAudioEncoder::ST_UnsignedInt)
                    iv += qint64(1) << (bits - 1);
                word = quint32(iv);
            }
            for (int b = 0; b < bytes; ++b)
                s[bigEndian ? bytes - 1 - b : b] = uchar(word >> (8 * b));
        }
    }
    return out;
}

struct Encoder {
    FrameSink sink;
    IAudioEncoder* enc = nullptr;
    Encoder() { IAudioEncoder::CreateInstance(&enc, IAudioEncoder::AC_AAC, &sink); }
    ~Encoder() { IAudioEncoder::DeleteInstance(enc); }
};

} // namespace

class TestOstrel : public QObject {
    Q_OBJECT
private slots:
    void createUnknownType();
    void encodesTone_data();
    void encodesTone();
    void adtsHeader();
    void splitInput();
    void openErrors();
    void inputFormatRules();
};

void TestOstrel::createUnknownType()
{
    FrameSink sink;
    IAudioEncoder* enc = reinterpret_cast<IAudioEncoder*>(this);
    IAudioEncoder::CreateInstance(&enc, IAudioEncoder::AC_Type(7), &sink);
    QVERIFY(enc == nullptr);
}

void TestOstrel::encodesTone_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("bigEndian");
    QTest::addColumn<bool>("setFormat");
    QTest::newRow("s16 22050 stereo, default input") << 22050 << 2 << 16 << int(IAudioEncoder::ST_SignedInt) << false << false;
    QTest::newRow("u16 22050 stereo") << 22050 << 2 << 16 << int(IAudioEncoder::ST_UnsignedInt) << false << true;
    QTest::newRow("s16 44100 mono") << 44100 << 1 << 16 << int(IAudioEncoder::ST_SignedInt) << false << true;
    QTest::newRow("float 48000 stereo") << 48000 << 2 << 32 << int(IAudioEncoder::ST_Float) << false << true;
    QTest::newRow("s16 big-endian") << 22050 << 2 << 16 << int(IAudioEncoder::ST_SignedInt) << true << true;
    QTest::newRow("u8 8000 mono") << 8000 << 1 << 8 << int(IAudioEncoder::ST_UnsignedInt) << false << true;
    QTest::newRow("s32 16000 stereo") << 16000 << 2 << 32 << int(IAudioEncoder::ST_SignedInt) << false << true;
}

void TestOstrel::encodesTone()
{
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(int, bits);
    QFETCH(int, type);
    QFETCH(bool, bigEndian);
    QFETCH(bool, setFormat);
    Encoder e;
    QVERIFY(e.enc);
    QVERIFY(e.enc->Open(22050, 2));
    QCOMPARE(e.enc->GetFrameSamples(), 1024);
    if (setFormat)
        QVERIFY(e.enc->SetInputFormat(rate, channels, bits, IAudioEncoder::SampleType(type), bigEndian));
    const QByteArray in = pcm(440, rate, channels, bits, IAudioEncoder::SampleType(type), bigEndian, 1.0);
    QVERIFY(e.enc->Encode(in.constData(), in.size()));
    e.enc->Close();

    // One second at 22050 Hz is 21.5 frames; with the codec delay drained
    // and the tail padded, 22 to 24 frames come out.
    QVERIFY2(e.sink.frames.size() >= 22 && e.sink.frames.size() <= 24, qPrintable(QString::number(e.sink.frames.size())));
    for (const QByteArray& f : e.sink.frames) {
        QCOMPARE(f.left(3), testsupport::hex("FF F1 5C"));
        QCOMPARE(quint8(f[3]) & 0xC0, 0x80);
    }
    const Decoded d = decode(e.sink.frames);
    QVERIFY(d.ok);
    QCOMPARE(d.sampleRate, 22050);
    QCOMPARE(d.channels, 2);
    // Every input sample comes back (after the 1024 samples of codec delay).
    QVERIFY2(d.left.size() >= 22050 + 1024, qPrintable(QString::number(d.left.size())));
    const int from = 4096, to = 4096 + 11025;
    QVERIFY2(std::fabs(frequency(d.left, from, to, 22050) - 440.0) < 10.0,
             qPrintable(QString::number(frequency(d.left, from, to, 22050))));
    const double level = rms(d.left, from, to);
    QVERIFY2(level > 0.5 / std::sqrt(2.0) * 0.8 && level < 0.5 / std::sqrt(2.0) * 1.2, qPrintable(QString::number(level)));
}

void TestOstrel::adtsHeader()
{
    Encoder e;
    QVERIFY(e.enc->Open(22050, 2));
    const QByteArray in = mediatest::tone(1000, 22050, 2, 0.5);
    QVERIFY(e.enc->Encode(in.constData(), in.size()));
    e.enc->Close();
    QVERIFY(!e.sink.frames.isEmpty());
    for (const QByteArray& f : e.sink.frames) {
        // Encoding: sync, MPEG-4, no CRC; LC, 22050 Hz (index 7), two
        // channels; the frame's own length; buffer fullness 0x7FF; one block.
        const int len = f.size();
        QByteArray expected = testsupport::hex("FF F1 5C 80 00 1F FC");
        expected[3] = char(0x80 | ((len >> 11) & 3));
        expected[4] = char((len >> 3) & 0xFF);
        expected[5] = char(((len & 7) << 5) | 0x1F);
        QCOMPARE(f.left(7), expected);
        // Decoding the same bytes gives the fields back.
        const auto* h = reinterpret_cast<const uchar*>(f.constData());
        QCOMPARE(h[1] & 1, 1);                        // protection absent
        QCOMPARE((h[2] >> 6) + 1, 2);                 // object type LC
        QCOMPARE((h[2] >> 2) & 0xF, 7);               // 22050 Hz
        QCOMPARE(((h[2] & 1) << 2) | (h[3] >> 6), 2); // channels
        QCOMPARE(((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5), len);
    }
}

void TestOstrel::splitInput()
{
    // Captured blocks end anywhere, even inside a sample; the frames are the
    // same as for one block.
    const QByteArray in = mediatest::tone(300, 22050, 2, 0.4);
    Encoder whole, pieces;
    QVERIFY(whole.enc->Open(22050, 2));
    QVERIFY(pieces.enc->Open(22050, 2));
    QVERIFY(whole.enc->Encode(in.constData(), in.size()));
    for (int i = 0; i < in.size(); i += 7)
        QVERIFY(pieces.enc->Encode(in.constData() + i, std::min(7, in.size() - i)));
    QVERIFY(pieces.enc->Encode(in.constData(), 0));
    whole.enc->Close();
    pieces.enc->Close();
    QVERIFY(!whole.sink.frames.isEmpty());
    QCOMPARE(pieces.sink.frames, whole.sink.frames);
}

void TestOstrel::openErrors()
{
    Encoder e;
    const char pcmBytes[4] = {0, 0, 0, 0};
    QVERIFY(!e.enc->Encode(pcmBytes, 4));      // not open
    QVERIFY(!e.enc->Open(12345, 2));           // not an AAC rate
    QVERIFY(!e.enc->Open(22050, 0));
    QVERIFY(!e.enc->Open(22050, 7));
    QVERIFY(e.enc->Open(22050, 2));
    QVERIFY(!e.enc->Open(22050, 2));           // already open
    e.enc->Close();
    e.enc->Close();                            // twice is harmless
    QVERIFY(!e.enc->Encode(pcmBytes, 4));
    QVERIFY(e.sink.frames.isEmpty());
    QVERIFY(e.enc->Open(22050, 2));            // opens again after Close
    QVERIFY(e.enc->Encode(pcmBytes, 4));
}

void TestOstrel::inputFormatRules()
{
    Encoder e;
    QVERIFY(!e.enc->SetInputFormat(22050, 2, 16, IAudioEncoder::ST_SignedInt, false)); // not open
    QVERIFY(e.enc->Open(22050, 2));
    QVERIFY(!e.enc->SetInputFormat(22050, 2, 24, IAudioEncoder::ST_SignedInt, false));
    QVERIFY(!e.enc->SetInputFormat(22050, 2, 16, IAudioEncoder::ST_Float, false));
    QVERIFY(!e.enc->SetInputFormat(0, 2, 16, IAudioEncoder::ST_SignedInt, false));
    // A refused format keeps the one before: 16-bit stereo still encodes.
    const QByteArray in = mediatest::tone(440, 22050, 2, 0.2);
    QVERIFY(e.enc->Encode(in.constData(), in.size()));
    QVERIFY(!e.enc->SetInputFormat(44100, 1, 16, IAudioEncoder::ST_SignedInt, false)); // after Encode
    e.enc->Close();
    QVERIFY(e.sink.frames.size() >= 4);
}

BREVANT_TEST_MAIN(TestOstrel)
#include "tst_ostrel.moc"
