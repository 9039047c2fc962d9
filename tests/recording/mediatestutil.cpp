#include "mediatestutil.h"

#include "annexb.h"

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

QList<QByteArray> splitAccessUnits(const QByteArray& annexB)
{
    QList<QByteArray> units;
    for (const annexb::AccessUnit& u :
        annexb::SplitAccessUnits(reinterpret_cast<const uint8_t*>(annexB.constData()), size_t(annexB.size())))
        units.append(annexB.mid(int(u.begin), int(u.end - u.begin)));
    return units;
}

bool isIdr(const QByteArray& accessUnit)
{
    return annexb::HasNal(
        reinterpret_cast<const uint8_t*>(accessUnit.constData()), size_t(accessUnit.size()), annexb::NalIdr);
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
