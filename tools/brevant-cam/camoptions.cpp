#include "camoptions.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <cmath>

namespace {

bool parseInt(const QString& text, int low, int high, int& out)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < low || v > high)
        return false;
    out = v;
    return true;
}

// "4000000", "4000k", "4M" (bits per second).
bool parseBitrate(const QString& text, int& out)
{
    QString t = text.trimmed();
    qint64 scale = 1;
    if (t.endsWith('k', Qt::CaseInsensitive)) {
        scale = 1000;
        t.chop(1);
    } else if (t.endsWith('M', Qt::CaseInsensitive)) {
        scale = 1000000;
        t.chop(1);
    }
    bool ok = false;
    const double v = t.toDouble(&ok);
    // NaN fails both comparisons below, so it is refused here.
    if (!ok || !std::isfinite(v))
        return false;
    const double bits = v * double(scale);
    if (!(bits >= 50000 && bits <= 100000000))
        return false;
    out = int(bits);
    return true;
}

// Options that take no value.
bool isFlag(const QString& opt)
{
    return opt == QLatin1String("--help") || opt == QLatin1String("-h") || opt == QLatin1String("--console");
}

bool isKnown(const QString& opt)
{
    static const QStringList known {"--name", "--key", "--bind", "--command-port", "--media-port", "--size", "--fps",
        "--bitrate", "--gop", "--video", "--busy", "--images", "--picture", "--max-clients", "--play-after"};
    return isFlag(opt) || known.contains(opt);
}

} // namespace

QString CamOptions::HelpText()
{
    return QStringLiteral("Usage: brevant-cam [options]\n"
                          "A document camera simulator: answers discovery on UDP 14101, serves the\n"
                          "command channel (no login) and streams H.264 video of a document page on a\n"
                          "desk, drawn as the camera's controls, annotation and states change it.\n"
                          "\n"
                          "  --name NAME          name shown in discovery (default \"Brevant Cam\")\n"
                          "  --key KEY            camera key in discovery answers (default: derived)\n"
                          "  --bind ADDR          IPv4 address to serve on (default 127.0.0.1)\n"
                          "  --command-port PORT  command channel port (default 2000)\n"
                          "  --media-port PORT    high-definition video port (default 5544);\n"
                          "                       standard definition is served one above. The\n"
                          "                       Brevant client always uses 5544 and 5545 (its media\n"
                          "                       ports are fixed by the protocol), so another port\n"
                          "                       serves other clients only\n"
                          "  --size WxH           picture size (default 1920x1080)\n"
                          "  --fps N              frames per second, 1 to 120 (default 30)\n"
                          "  --bitrate RATE       bits per second, k and M allowed (default 4M)\n"
                          "  --gop N              frames between key frames (default 30)\n"
                          "  --picture page|bars  a document page on a desk (default), or the moving\n"
                          "                       colour-bar test pattern\n"
                          "  --video FILE         loop an H.264 Annex B file instead of the picture\n"
                          "  --busy N             connection count to report (default: real count)\n"
                          "  --images DIR         preload the .jpg files of DIR as stored images\n"
                          "                       (regular files inside DIR only; links that lead\n"
                          "                       out of it are refused)\n"
                          "  --max-clients N      command connections served at once, and likewise\n"
                          "                       video connections (default 32)\n"
                          "  --play-after SECONDS enter film playback by itself after SECONDS\n"
                          "  --console            read commands from standard input, one a line;\n"
                          "                       each is answered with one line on standard output\n"
                          "                       beginning \"console: ok\" or \"console: error\"\n"
                          "                       (type help for the list)\n"
                          "  --help               this text\n"
                          "\n"
                          "Log (standard error): one line per event after the time and \"brevant-cam:\".\n"
                          "What a client sends is logged as it arrives, one line per message:\n"
                          "  rx MS PEER control code=N (NAME) parameter=P\n"
                          "  rx MS PEER point action=A points=N x=X y=Y degrees=D   annotation pen\n"
                          "  rx MS PEER event action=A points=N x=X y=Y             pointer\n"
                          "  rx MS PEER state switch to N (NAME) stamp=S\n"
                          "  rx MS PEER image request command=C name='NAME'\n"
                          "  rx MS PEER video-play command=C items=N [item=I value=V]...\n"
                          "  rx MS PEER sync command=C ...      rx MS PEER keep-alive stamp=S\n"
                          "  rx MS PEER login request from 'ID' accepted | logout; answered, closing\n"
                          "What the camera does by itself:\n"
                          "  cam MS state OLD -> NEW            cam MS console LINE\n"
                          "  cam MS control view: BUTTON pressed\n"
                          "  log MS suppressed N lines of KIND  (over 200 a second of one kind)\n"
                          "MS: milliseconds since the camera started, on a monotonic clock. PEER: the\n"
                          "client's address:port. Actions: 0 press, 1 release, 2 move; points are\n"
                          "normalised, 0 to 65535 across the picture. A pointer's first point is given.\n"
                          "\n"
                          "Every access unit carries an SEI message (user data unregistered) with its\n"
                          "send time and a frame counter; see tools/devsupport/framestamp.h.\n");
}

bool CamOptions::Parse(const QStringList& arguments, QString& error, bool& helpRequested)
{
    helpRequested = false;
    bool keyGiven = false;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString opt = arguments.at(i);
        if (opt == QLatin1String("--help") || opt == QLatin1String("-h")) {
            helpRequested = true;
            return false;
        }
        if (!opt.startsWith(QLatin1String("--"))) {
            error = QStringLiteral("unexpected argument '%1'").arg(opt);
            return false;
        }
        if (!isKnown(opt)) {
            error = QStringLiteral("unknown option '%1' (see --help)").arg(opt);
            return false;
        }
        if (opt == QLatin1String("--console")) {
            console = true;
            continue;
        }
        if (i + 1 >= arguments.size()) {
            error = QStringLiteral("option %1 needs a value").arg(opt);
            return false;
        }
        const QString value = arguments.at(++i);
        int n = 0;
        if (opt == QLatin1String("--name")) {
            name = value;
        } else if (opt == QLatin1String("--key")) {
            key = value;
            keyGiven = true;
        } else if (opt == QLatin1String("--bind")) {
            QHostAddress a;
            if (!a.setAddress(value) || a.protocol() != QAbstractSocket::IPv4Protocol) {
                error = QStringLiteral("--bind needs an IPv4 address, not '%1'").arg(value);
                return false;
            }
            bind = a;
        } else if (opt == QLatin1String("--command-port") || opt == QLatin1String("--media-port")) {
            // The client refuses ports of 1000 and below.
            const int high = opt == QLatin1String("--media-port") ? 65534 : 65535;
            if (!parseInt(value, 1001, high, n)) {
                error = QStringLiteral("%1 needs a port from 1001 to %2, not '%3'").arg(opt).arg(high).arg(value);
                return false;
            }
            (opt == QLatin1String("--media-port") ? mediaPort : commandPort) = quint16(n);
        } else if (opt == QLatin1String("--size")) {
            const QStringList wh = value.toLower().split('x');
            int w = 0, h = 0;
            if (wh.size() != 2 || !parseInt(wh[0], 16, 4096, w) || !parseInt(wh[1], 16, 4096, h)) {
                error = QStringLiteral("--size needs WxH (16 to 4096 each), not '%1'").arg(value);
                return false;
            }
            size = QSize(w & ~1, h & ~1); // 4:2:0 needs even sizes
        } else if (opt == QLatin1String("--fps")) {
            if (!parseInt(value, 1, 120, fps)) {
                error = QStringLiteral("--fps needs 1 to 120, not '%1'").arg(value);
                return false;
            }
        } else if (opt == QLatin1String("--bitrate")) {
            if (!parseBitrate(value, bitrate)) {
                error = QStringLiteral("--bitrate needs 50k to 100M bits per second, not '%1'").arg(value);
                return false;
            }
        } else if (opt == QLatin1String("--gop")) {
            if (!parseInt(value, 1, 1000, gop)) {
                error = QStringLiteral("--gop needs 1 to 1000, not '%1'").arg(value);
                return false;
            }
        } else if (opt == QLatin1String("--video")) {
            if (!QFileInfo(value).isFile()) {
                error = QStringLiteral("--video: no such file '%1'").arg(value);
                return false;
            }
            video = value;
        } else if (opt == QLatin1String("--busy")) {
            if (!parseInt(value, 0, 65535, busy)) {
                error = QStringLiteral("--busy needs 0 to 65535, not '%1'").arg(value);
                return false;
            }
        } else if (opt == QLatin1String("--images")) {
            if (!QFileInfo(value).isDir()) {
                error = QStringLiteral("--images: no such folder '%1'").arg(value);
                return false;
            }
            images = value;
        } else if (opt == QLatin1String("--picture")) {
            if (value == QLatin1String("page")) {
                picture = Picture::Page;
            } else if (value == QLatin1String("bars")) {
                picture = Picture::Bars;
            } else {
                error = QStringLiteral("--picture needs page or bars, not '%1'").arg(value);
                return false;
            }
        } else if (opt == QLatin1String("--max-clients")) {
            if (!parseInt(value, 1, 1000, maxClients)) {
                error = QStringLiteral("--max-clients needs 1 to 1000, not '%1'").arg(value);
                return false;
            }
        } else if (opt == QLatin1String("--play-after")) {
            bool ok = false;
            const double s = value.toDouble(&ok);
            if (!ok || !(s >= 0 && s <= 86400)) {
                error = QStringLiteral("--play-after needs 0 to 86400 seconds, not '%1'").arg(value);
                return false;
            }
            playAfter = s;
        }
    }
    if (!keyGiven) {
        const QByteArray seed = (name + '|' + bind.toString() + '|' + QString::number(commandPort)).toUtf8();
        key = QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Md5).toHex());
    }
    return true;
}
