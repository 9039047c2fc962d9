#pragma once
// Test clips made with the ffmpeg tool, and H.264 Annex B streams cut into
// access units that each begin with a 4-byte start code.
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

// Cuts an Annex B stream into access units: a unit starts at an access unit
// delimiter, SPS, PPS or SEI that follows a slice, or at a slice whose
// first_mb_in_slice is 0 that follows a slice.
inline QList<QByteArray> accessUnits(const QByteArray& stream)
{
    struct Nal {
        int start;   // first byte of the start code
        int payload; // first byte after the start code
    };
    QList<Nal> nals;
    const int n = stream.size();
    const unsigned char* s = reinterpret_cast<const unsigned char*>(stream.constData());
    for (int i = 0; i + 3 <= n; ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            const int start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            nals.append({ start, i + 3 });
            i += 2;
        }
    }
    QList<QByteArray> units;
    int unitStart = -1;
    bool sawSlice = false;
    for (const Nal& nal : nals) {
        if (nal.payload >= n)
            break;
        const int type = s[nal.payload] & 0x1F;
        const bool slice = type == 1 || type == 5;
        bool begins = false;
        if (sawSlice) {
            if (type == 9 || type == 7 || type == 8 || type == 6)
                begins = true;
            else if (slice && nal.payload + 1 < n && (s[nal.payload + 1] & 0x80))
                begins = true;
        }
        if (unitStart < 0) {
            unitStart = nal.start;
        } else if (begins) {
            units.append(stream.mid(unitStart, nal.start - unitStart));
            unitStart = nal.start;
            sawSlice = false;
        }
        if (slice)
            sawSlice = true;
    }
    if (unitStart >= 0)
        units.append(stream.mid(unitStart));
    for (QByteArray& u : units) {
        // Three-byte start codes get the leading zero the pipeline expects.
        if (u.startsWith(QByteArray("\0\0\1", 3)))
            u.prepend('\0');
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
