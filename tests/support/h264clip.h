#pragma once
// Test clips made with the ffmpeg tool, and H.264 Annex B streams cut into
// access units that each begin with a 4-byte start code.
#include "annexb.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace clip {

// Runs ffmpeg with args (after "-y -hide_banner -loglevel error"); true on success.
inline bool ffmpeg(const QStringList& args, QString* error = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("ffmpeg", QStringList{ "-y", "-hide_banner", "-loglevel", "error", "-nostdin" } + args);
    if (!p.waitForStarted(10000)) {
        if (error)
            *error = "ffmpeg did not start";
        return false;
    }
    p.waitForFinished(120000);
    const bool ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok && error)
        *error = QString::fromLocal8Bit(p.readAll());
    return ok;
}

// Encodes lavfi source (for example "testsrc=size=320x240:rate=30") into a raw
// H.264 stream: no B-frames, a key frame every gop frames, parameter sets
// before every key frame.
inline QByteArray makeH264(const QString& path, const QString& source, int frames, int gop,
                           QString* error = nullptr, const QStringList& extra = {})
{
    const QStringList args = QStringList{ "-f", "lavfi", "-i", source, "-frames:v", QString::number(frames),
                                          "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
                                          "-bf", "0", "-g", QString::number(gop), "-pix_fmt", "yuv420p",
                                          "-x264-params", "repeat-headers=1:scenecut=0" }
        + extra + QStringList{ "-f", "h264", path };
    if (!ffmpeg(args, error))
        return QByteArray();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// Decodes an H.264 file with the ffmpeg tool to raw BGRA frames.
inline QByteArray decodeBgra(const QString& h264Path, const QString& rawPath, QString* error = nullptr)
{
    if (!ffmpeg({ "-f", "h264", "-i", h264Path, "-pix_fmt", "bgra", "-f", "rawvideo", rawPath }, error))
        return QByteArray();
    QFile f(rawPath);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

inline int nalType(const QByteArray& au)
{
    return au.size() > 4 ? (static_cast<unsigned char>(au[4]) & 0x1F) : -1;
}

// Cuts an Annex B stream into access units, each with a 4-byte start code in
// front as the pipeline expects.
inline QList<QByteArray> accessUnits(const QByteArray& stream)
{
    QList<QByteArray> units;
    for (const annexb::AccessUnit& u :
        annexb::SplitAccessUnits(reinterpret_cast<const uint8_t*>(stream.constData()), size_t(stream.size()))) {
        QByteArray unit = stream.mid(int(u.begin), int(u.end - u.begin));
        if (unit.startsWith(QByteArray("\0\0\1", 3)))
            unit.prepend('\0');
        units.append(unit);
    }
    return units;
}

// Source that shows four solid quadrants: red, green, blue, white (clockwise
// from top left, read row by row: red green / blue white).
inline QString quadrants(int width, int height, int rate = 30)
{
    const QString q = QString("s=%1x%2:r=%3").arg(width / 2).arg(height / 2).arg(rate);
    return QString("color=c=red:%1[a];color=c=lime:%1[b];color=c=blue:%1[c];color=c=white:%1[d];"
                   "[a][b][c][d]xstack=inputs=4:layout=0_0|w0_0|0_h0|w0_h0")
        .arg(q);
}

} // namespace clip
