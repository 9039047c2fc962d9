// libIbbery's decoders on real H.264 and AAC made by the ffmpeg tool, and on
// damaged input.
#include "IAudioDecoder.h"
#include "IVideoDecoder.h"
#include "h264clip.h"
#include "testsupport.h"

#include <QRandomGenerator>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace {

struct DecoderDeleter {
    void operator()(IVideoDecoder* d) const
    {
        d->Close();
        IVideoDecoder::DeleteInstance(d);
    }
};
using VideoDecoderPtr = std::unique_ptr<IVideoDecoder, DecoderDeleter>;

VideoDecoderPtr openVideo()
{
    IVideoDecoder* d = nullptr;
    IVideoDecoder::CreateInstance(&d, IVideoDecoder::VC_Type(0), nullptr);
    if (d && !d->Open(2)) {
        IVideoDecoder::DeleteInstance(d);
        d = nullptr;
    }
    return VideoDecoderPtr(d);
}

// Pixel (x, y) of an RGB32 picture as 0xAARRGGBB.
quint32 pixel(const std::vector<char>& pic, long width, int x, int y)
{
    return reinterpret_cast<const quint32*>(pic.data())[size_t(y) * size_t(width) + size_t(x)];
}

bool near(quint32 argb, int r, int g, int b, int tolerance)
{
    return qAbs(int((argb >> 16) & 0xFF) - r) <= tolerance && qAbs(int((argb >> 8) & 0xFF) - g) <= tolerance
        && qAbs(int(argb & 0xFF) - b) <= tolerance && (argb >> 24) == 0xFF;
}

class PcmCollector : public IAudioDecoderSink {
public:
    void OnDecodeFrame(const char* data, long length) override
    {
        pcm.append(data, int(length));
        ++calls;
        maxBlock = qMax(maxBlock, length);
    }
    QByteArray pcm;
    int calls = 0;
    long maxBlock = 0;
};

} // namespace

class TestVideoDecoder : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void createTypes();
    void decodesClip_data();
    void decodesClip();
    void quadrantColours();
    void pictureMustFitCapacity();
    void damagedInputIsDropped_data();
    void damagedInputIsDropped();
    void audioDecodesAdts();

private:
    QTemporaryDir m_dir;
};

void TestVideoDecoder::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestVideoDecoder::createTypes()
{
    IVideoDecoder* v = reinterpret_cast<IVideoDecoder*>(this);
    QVERIFY(!IVideoDecoder::CreateInstance(&v, IVideoDecoder::VC_Type(7), nullptr));
    QVERIFY(v == nullptr);
    QVERIFY(IVideoDecoder::CreateInstance(&v, IVideoDecoder::VC_Type(0), nullptr));
    QVERIFY(v != nullptr);
    // Decoding before Open fails without touching anything.
    char out[16] = {};
    long n = 0, w = 0, h = 0;
    QVERIFY(!v->Decode("\0\0\0\1\x67", 5, out, sizeof out, n, w, h));
    v->Close();
    IVideoDecoder::DeleteInstance(v);
    IVideoDecoder::DeleteInstance(nullptr);

    IAudioDecoder* a = nullptr;
    QVERIFY(!IAudioDecoder::CreateInstance(&a, IAudioDecoder::AC_Type(3), nullptr));
    QVERIFY(a == nullptr);
}

void TestVideoDecoder::decodesClip_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("320x240") << 320 << 240;
    // Widths that are not a multiple of 16 pixels, into a buffer of exactly
    // the picture's size: nothing may be written past it.
    QTest::newRow("202x120") << 202 << 120;
    QTest::newRow("200x64") << 200 << 64;
}

void TestVideoDecoder::decodesClip()
{
    QFETCH(int, width);
    QFETCH(int, height);
    const QString h264 = m_dir.filePath(QString("testsrc-%1x%2.h264").arg(width).arg(height));
    QString error;
    const QByteArray stream = clip::makeH264(
        h264, QString("testsrc=size=%1x%2:rate=30").arg(width).arg(height), 30, 10, &error);
    QVERIFY2(!stream.isEmpty(), qPrintable(error));
    const QByteArray reference = clip::decodeBgra(h264, h264 + ".bgra", &error);
    const int frameBytes = width * height * 4;
    QVERIFY2(reference.size() == 30 * frameBytes, qPrintable(error));

    const QList<QByteArray> units = clip::accessUnits(stream);
    QCOMPARE(units.size(), 30);
    QCOMPARE(clip::nalType(units[0]), 7);
    QCOMPARE(clip::nalType(units[10]), 7);
    QVERIFY(clip::nalType(units[1]) != 7);

    VideoDecoderPtr d = openVideo();
    QVERIFY(d);
    const int guard = 512;
    std::vector<char> out(static_cast<size_t>(frameBytes + guard), char(0xAB));
    for (int i = 0; i < units.size(); ++i) {
        long n = 0, w = 0, h = 0;
        QVERIFY2(d->Decode(units[i].constData(), units[i].size(), out.data(), frameBytes, n, w, h),
                 qPrintable(QString("unit %1").arg(i)));
        for (int g = frameBytes; g < frameBytes + guard; ++g)
            QVERIFY2(out[size_t(g)] == char(0xAB), qPrintable(QString("written past the buffer at +%1").arg(g - frameBytes)));
        QCOMPARE(w, long(width));
        QCOMPARE(h, long(height));
        QCOMPARE(n, long(frameBytes));
        // Same picture as the ffmpeg tool's own decode, up to rounding in the
        // colour conversion.
        const unsigned char* ref = reinterpret_cast<const unsigned char*>(reference.constData()) + i * frameBytes;
        const unsigned char* got = reinterpret_cast<const unsigned char*>(out.data());
        qint64 total = 0;
        int worst = 0;
        for (int p = 0; p < frameBytes; p += 4) {
            for (int c = 0; c < 3; ++c) {
                const int diff = qAbs(int(ref[p + c]) - int(got[p + c]));
                total += diff;
                worst = qMax(worst, diff);
            }
            QCOMPARE(int(got[p + 3]), 0xFF);
        }
        const double mean = double(total) / (frameBytes / 4 * 3);
        QVERIFY2(mean < 2.0 && worst <= 48, qPrintable(QString("unit %1 mean %2 worst %3").arg(i).arg(mean).arg(worst)));
    }
}

void TestVideoDecoder::quadrantColours()
{
    const QString h264 = m_dir.filePath("quadrants.h264");
    QString error;
    const QByteArray stream = clip::makeH264(h264, clip::quadrants(320, 240), 12, 6, &error);
    QVERIFY2(!stream.isEmpty(), qPrintable(error));
    const QList<QByteArray> units = clip::accessUnits(stream);
    QCOMPARE(units.size(), 12);

    VideoDecoderPtr d = openVideo();
    QVERIFY(d);
    std::vector<char> out(320 * 240 * 4);
    for (const QByteArray& u : units) {
        long n = 0, w = 0, h = 0;
        QVERIFY(d->Decode(u.constData(), u.size(), out.data(), long(out.size()), n, w, h));
        QCOMPARE(w, 320L);
        QCOMPARE(h, 240L);
        // Centres of the quadrants; QImage::Format_RGB32 reads these words.
        QVERIFY2(near(pixel(out, w, 80, 60), 255, 0, 0, 12), qPrintable(QString::number(pixel(out, w, 80, 60), 16)));
        QVERIFY2(near(pixel(out, w, 240, 60), 0, 255, 0, 12), qPrintable(QString::number(pixel(out, w, 240, 60), 16)));
        QVERIFY2(near(pixel(out, w, 80, 180), 0, 0, 255, 12), qPrintable(QString::number(pixel(out, w, 80, 180), 16)));
        QVERIFY2(near(pixel(out, w, 240, 180), 255, 255, 255, 12),
                 qPrintable(QString::number(pixel(out, w, 240, 180), 16)));
    }
    // The picture bytes as a QImage see them.
    const QImage image(reinterpret_cast<const uchar*>(out.data()), 320, 240, 320 * 4, QImage::Format_RGB32);
    QVERIFY(qAbs(qRed(image.pixel(10, 10)) - 255) <= 12 && qBlue(image.pixel(10, 10)) <= 12);
}

void TestVideoDecoder::pictureMustFitCapacity()
{
    const QString h264 = m_dir.filePath("fit.h264");
    QString error;
    const QByteArray stream = clip::makeH264(h264, "testsrc=size=160x120:rate=30", 4, 4, &error);
    QVERIFY2(!stream.isEmpty(), qPrintable(error));
    const QList<QByteArray> units = clip::accessUnits(stream);
    QCOMPARE(units.size(), 4);

    // With a sink: told of each picture that was written, and only then.
    struct Seen : IVideoDecoderSink {
        void OnDecodeFrame(const char* data, long length, long width, long height) override
        {
            ++calls;
            lastData = data;
            lastLength = length;
            lastSize = QSize(int(width), int(height));
        }
        int calls = 0;
        const char* lastData = nullptr;
        long lastLength = 0;
        QSize lastSize;
    } seen;
    IVideoDecoder* raw = nullptr;
    QVERIFY(IVideoDecoder::CreateInstance(&raw, IVideoDecoder::VC_Type(0), &seen));
    VideoDecoderPtr d(raw);
    QVERIFY(d->Open(2));
    const long need = 160 * 120 * 4;
    std::vector<char> out(size_t(need), char(0x5A));
    long n = 0, w = 0, h = 0;
    // One byte short: the decode fails and the buffer stays as it was.
    QVERIFY(!d->Decode(units[0].constData(), units[0].size(), out.data(), need - 1, n, w, h));
    QCOMPARE(n, 0L);
    QCOMPARE(w, 0L);
    QCOMPARE(h, 0L);
    for (char c : out)
        QCOMPARE(c, char(0x5A));
    QCOMPARE(seen.calls, 0);
    // The decoder carries on with the next unit.
    QVERIFY(d->Decode(units[1].constData(), units[1].size(), out.data(), need, n, w, h));
    QCOMPARE(n, need);
    QCOMPARE(seen.calls, 1);
    QCOMPARE(static_cast<const void*>(seen.lastData), static_cast<const void*>(out.data()));
    QCOMPARE(seen.lastLength, need);
    QCOMPARE(seen.lastSize, QSize(160, 120));
}

void TestVideoDecoder::damagedInputIsDropped_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("random bytes") << "random";
    QTest::newRow("random after start code") << "startcode";
    QTest::newRow("truncated units") << "truncated";
    QTest::newRow("flipped bytes") << "flipped";
    QTest::newRow("oversized unit") << "oversized";
    QTest::newRow("empty and null") << "empty";
}

void TestVideoDecoder::damagedInputIsDropped()
{
    QFETCH(QString, kind);
    const QString h264 = m_dir.filePath("damage.h264");
    QString error;
    const QByteArray stream = clip::makeH264(h264, "testsrc=size=160x120:rate=30", 10, 5, &error);
    QVERIFY2(!stream.isEmpty(), qPrintable(error));
    const QList<QByteArray> units = clip::accessUnits(stream);
    QCOMPARE(units.size(), 10);

    VideoDecoderPtr d = openVideo();
    QVERIFY(d);
    std::vector<char> out(160 * 120 * 4);
    QRandomGenerator rng(1234);
    long n = 0, w = 0, h = 0;

    auto decode = [&](const QByteArray& b) {
        n = w = h = 0;
        return d->Decode(b.constData(), b.size(), out.data(), long(out.size()), n, w, h);
    };

    if (kind == "random" || kind == "startcode") {
        for (int i = 0; i < 200; ++i) {
            QByteArray b(1 + int(rng.bounded(4000)), Qt::Uninitialized);
            for (char& c : b)
                c = char(rng.bounded(256));
            if (kind == "startcode")
                b.prepend(QByteArray("\0\0\0\1", 4));
            decode(b);
        }
    } else if (kind == "truncated") {
        for (const QByteArray& u : units)
            decode(u.left(u.size() / 2));
    } else if (kind == "flipped") {
        for (const QByteArray& u : units) {
            QByteArray b = u;
            for (int i = 5; i < b.size(); i += 7)
                b[i] = char(b[i] ^ 0x5C);
            decode(b);
        }
    } else if (kind == "oversized") {
        QByteArray big(9 * 1024 * 1024, '\0');
        big.replace(0, units[0].size(), units[0]);
        QVERIFY(!decode(big));
        QCOMPARE(n, 0L);
    } else if (kind == "empty") {
        QVERIFY(!d->Decode(nullptr, 100, out.data(), long(out.size()), n, w, h));
        QVERIFY(!d->Decode(units[0].constData(), 0, out.data(), long(out.size()), n, w, h));
        QVERIFY(!d->Decode(units[0].constData(), -5, out.data(), long(out.size()), n, w, h));
        QVERIFY(!d->Decode(units[0].constData(), units[0].size(), nullptr, long(out.size()), n, w, h));
    }

    // Whatever came before, the next key frame decodes the clip again.
    for (const QByteArray& u : units.mid(5)) {
        QVERIFY(decode(u));
        QCOMPARE(w, 160L);
        QCOMPARE(h, 120L);
    }
}

void TestVideoDecoder::audioDecodesAdts()
{
    const QString aac = m_dir.filePath("tone.aac");
    QString error;
    // One second of a 1 kHz tone, stereo, 44.1 kHz.
    QVERIFY2(clip::ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100:duration=1", "-ac", "2",
                            "-c:a", "aac", "-b:a", "128k", "-f", "adts", aac },
                          &error),
             qPrintable(error));
    QFile f(aac);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray adts = f.readAll();
    QVERIFY(adts.size() > 1000);

    PcmCollector sink;
    IAudioDecoder* a = nullptr;
    QVERIFY(IAudioDecoder::CreateInstance(&a, IAudioDecoder::AC_Type(0), &sink));
    QVERIFY(a);
    QVERIFY(a->Open(441000, 2, 2048));
    // Packets that do not line up with the ADTS frames.
    for (int pos = 0; pos < adts.size(); pos += 700)
        a->Decode(adts.constData() + pos, qMin(700, adts.size() - pos));
    QVERIFY(!a->Decode(nullptr, 10));
    a->Close();
    IAudioDecoder::DeleteInstance(a);

    // Stereo 16-bit, the same samples as the ffmpeg tool's own decode up to
    // rounding.
    const QString raw = m_dir.filePath("tone.s16");
    QVERIFY2(clip::ffmpeg({ "-i", aac, "-f", "s16le", "-ac", "2", raw }, &error), qPrintable(error));
    QFile r(raw);
    QVERIFY(r.open(QIODevice::ReadOnly));
    const QByteArray reference = r.readAll();
    QCOMPARE(sink.pcm.size(), reference.size());
    QVERIFY(sink.pcm.size() / 4 >= 44100);
    const qint16* got = reinterpret_cast<const qint16*>(sink.pcm.constData());
    const qint16* want = reinterpret_cast<const qint16*>(reference.constData());
    int worst = 0, peak = 0;
    for (int i = 0; i < reference.size() / 2; ++i) {
        worst = qMax(worst, qAbs(int(got[i]) - int(want[i])));
        peak = qMax(peak, qAbs(int(got[i])));
    }
    QVERIFY2(worst <= 2, qPrintable(QString::number(worst)));
    // A tone, not silence.
    QVERIFY2(peak > 1000, qPrintable(QString::number(peak)));
}

BREVANT_TEST_MAIN(TestVideoDecoder)
#include "tst_videodecoder.moc"
