#include "mediatestutil.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QtEndian>
#include <cmath>

namespace mediatest {

int run(const QString& program, const QStringList& args, QByteArray* out, QByteArray* err, int timeoutMs)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return -1;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (out)
        *out = p.readAllStandardOutput();
    if (err)
        *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool makeClip(const QString& path, int width, int height, int fps, double seconds, int gop)
{
    const QStringList args = {
        "-v", "error", "-y", "-f", "lavfi",
        "-i", QString("testsrc=size=%1x%2:rate=%3").arg(width).arg(height).arg(fps),
        "-t", QString::number(seconds), "-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p",
        "-x264-params", QString("keyint=%1:min-keyint=%1:scenecut=0:repeat-headers=1:aud=1").arg(gop),
        "-f", "h264", path};
    QByteArray err;
    const int rc = run("ffmpeg", args, nullptr, &err);
    if (rc != 0)
        qWarning("ffmpeg failed (%d): %s", rc, err.constData());
    return rc == 0 && QFileInfo(path).size() > 0;
}

namespace {

struct Nal {
    int start; // start code position
    int payload;
};

QList<Nal> nals(const QByteArray& s)
{
    QList<Nal> out;
    const int n = s.size();
    const auto* p = reinterpret_cast<const unsigned char*>(s.constData());
    for (int i = 0; i + 3 <= n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            const int start = (i > 0 && p[i - 1] == 0) ? i - 1 : i;
            out.append({start, i + 3});
            i += 2;
        }
    }
    return out;
}

} // namespace

QList<QByteArray> splitAccessUnits(const QByteArray& annexB)
{
    // A new access unit starts at a delimiter, at parameter sets or SEI
    // after a picture, or at a slice whose first macroblock is 0 after a picture.
    QList<QByteArray> units;
    const QList<Nal> list = nals(annexB);
    const auto* p = reinterpret_cast<const unsigned char*>(annexB.constData());
    int auStart = -1;
    bool havePicture = false;
    for (const Nal& nal : list) {
        if (nal.payload >= annexB.size())
            break;
        const int type = p[nal.payload] & 0x1F;
        const bool vcl = type >= 1 && type <= 5;
        bool starts = false;
        if (type == 9 || ((type == 6 || type == 7 || type == 8) && havePicture))
            starts = true;
        if (vcl && havePicture && nal.payload + 1 < annexB.size() && (p[nal.payload + 1] & 0x80))
            starts = true;
        if (starts && auStart >= 0) {
            units.append(annexB.mid(auStart, nal.start - auStart));
            auStart = nal.start;
            havePicture = false;
        }
        if (auStart < 0)
            auStart = nal.start;
        if (vcl)
            havePicture = true;
    }
    if (auStart >= 0)
        units.append(annexB.mid(auStart));
    return units;
}

bool isIdr(const QByteArray& accessUnit)
{
    const auto* p = reinterpret_cast<const unsigned char*>(accessUnit.constData());
    for (const Nal& nal : nals(accessUnit))
        if (nal.payload < accessUnit.size() && (p[nal.payload] & 0x1F) == 5)
            return true;
    return false;
}

QJsonObject probe(const QString& path, QString* error)
{
    QByteArray out, err;
    const int rc = run("ffprobe", {"-v", "error", "-count_packets", "-show_streams", "-show_format",
                                   "-of", "json", "file:" + path},
                       &out, &err);
    if (error)
        *error = QString::fromUtf8(err);
    if (rc != 0)
        return {};
    return QJsonDocument::fromJson(out).object();
}

QJsonObject stream(const QJsonObject& probed, const QString& type)
{
    for (const QJsonValue& v : probed.value("streams").toArray())
        if (v.toObject().value("codec_type").toString() == type)
            return v.toObject();
    return {};
}

int streamCount(const QJsonObject& probed)
{
    return probed.value("streams").toArray().size();
}

bool decodesCleanly(const QString& path, QString* error)
{
    // ffprobe decodes every frame of every stream and reports what fails.
    QByteArray out, err;
    const int rc = run("ffprobe", {"-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames",
                                   "-of", "csv=p=0", "file:" + path},
                       &out, &err);
    if (error)
        *error = QString::fromUtf8(err);
    int frames = 0;
    for (const QByteArray& line : out.trimmed().split('\n'))
        frames += line.trimmed().toInt();
    return rc == 0 && err.trimmed().isEmpty() && frames > 0;
}

QByteArray tone(double frequency, int sampleRate, int channels, double seconds, double amplitude)
{
    const int frames = int(sampleRate * seconds);
    QByteArray out(frames * channels * 2, Qt::Uninitialized);
    auto* d = reinterpret_cast<uchar*>(out.data());
    for (int i = 0; i < frames; ++i) {
        const qint16 v = qint16(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * frequency * i / sampleRate)));
        for (int c = 0; c < channels; ++c)
            qToLittleEndian<qint16>(v, d + (i * channels + c) * 2);
    }
    return out;
}

} // namespace mediatest
