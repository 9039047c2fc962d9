// brevant-cli: a headless client for document cameras, for scripts and diagnosis.
#include "session.h"

#include "DeviceStateManager.h"
#include "mediarecord.h"
#include "IMediaTransport.h"
#include "dedoruzavpdu.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSocketNotifier>
#include <QStringList>
#include <QTextStream>
#include <QTimer>
#include <QEventLoop>

#include <climits>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

bool g_verbose = false;

void messageHandler(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (!g_verbose && type != QtFatalMsg)
        return;
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    if (type == QtFatalMsg)
        std::abort();
}

// ---------------------------------------------------------------------------
// Help texts

const char* const kMainHelp =
    "usage: brevant-cli [-v] COMMAND [ARGS...]\n"
    "\n"
    "A headless client for Brevant document cameras.\n"
    "\n"
    "commands:\n"
    "  discover [--seconds N] [--sweep] [--json]   find cameras on the local networks\n"
    "  state HOST:PORT [--once]                     print the camera's state, then every change\n"
    "  send HOST:PORT COMMAND...                    send control commands, print what changes\n"
    "  snapshot HOST:PORT -o FILE.png               save the next decoded picture\n"
    "  image HOST:PORT -o FILE.jpg [--name NAME]    fetch the camera's image (or a stored one)\n"
    "  record HOST:PORT -o FILE.mp4 --seconds N     record the camera's video to an MP4 file\n"
    "\n"
    "options for every command:\n"
    "  -v, --verbose      show the libraries' log lines on stderr\n"
    "  --timeout MS       how long to wait for each step of the camera (default 5000)\n"
    "  -h, --help         help for a command: brevant-cli COMMAND --help\n"
    "\n"
    "exit codes: 0 success, 1 local file not written, 2 usage, 3 camera unreachable or lost,\n"
    "            4 protocol or decode failure\n";

const char* const kDiscoverHelp =
    "usage: brevant-cli discover [--seconds N] [--sweep] [--json]\n"
    "\n"
    "Broadcasts discovery searches from every local IPv4 address (one every 5 s) for N\n"
    "seconds (default 3) and lists each camera that answers: name, address and whether it\n"
    "is free or busy (its connection count).\n"
    "\n"
    "  --seconds N   how long to listen (1 to 3600)\n"
    "  --sweep       also probe every host of the local subnets once (unicast)\n"
    "  --json        print a JSON array of {key, name, address, connections, busy}\n"
    "\n"
    "Sends broadcasts on every local network: run it only where that is allowed.\n";

const char* const kStateHelp =
    "usage: brevant-cli state HOST:PORT [--once]\n"
    "\n"
    "Connects to the camera's command port, synchronises the device state, prints the\n"
    "current state and its properties, then every change the camera reports until\n"
    "interrupted (Ctrl-C logs out and exits 0).\n"
    "\n"
    "  --once        stop after the first state print\n";

const char* const kSendHelp =
    "usage: brevant-cli send HOST:PORT COMMAND...\n"
    "\n"
    "Sends each command in turn and prints the state changes that come back.\n"
    "A command is a name below, a decimal control code, or switch:STATE (a state\n"
    "number or name such as 7 or ST_VideoControl; home = switch:7).\n"
    "\n"
    "  --wait MS     how long to wait for the answer to each command (default 1500)\n"
    "\n"
    "names:\n";

const char* const kSnapshotHelp =
    "usage: brevant-cli snapshot HOST:PORT -o FILE.png\n"
    "\n"
    "Connects, opens the video channel (media port 5544, 5545 without high definition),\n"
    "decodes the live H.264 video and saves the next picture. The format follows the\n"
    "file's suffix (png, jpg, bmp, ...; png when there is none).\n";

const char* const kImageHelp =
    "usage: brevant-cli image HOST:PORT -o FILE.jpg [--name NAME]\n"
    "\n"
    "Asks the camera for the image it shows (switching it to image display first when it\n"
    "is elsewhere, and back to live video afterwards) or, with --name, for the stored\n"
    "image NAME, and saves the JPEG file exactly as the camera sent it once the transfer\n"
    "completes.\n";

const char* const kRecordHelp =
    "usage: brevant-cli record HOST:PORT -o FILE.mp4 --seconds N\n"
    "\n"
    "Records the camera's H.264 video (not re-encoded) for N seconds into a fragmented MP4\n"
    "file, with sound from the default audio input when there is one. A progress line goes\n"
    "to stderr. Ctrl-C stops early and keeps what was recorded.\n";

struct NamedCommand {
    const char* name;
    unsigned code;
    const char* meaning;
};

const NamedCommand kCommands[] = {
    {"bright-up", CDocCCommandPdu::BrightnessUp, "brightness up one step"},
    {"bright-down", CDocCCommandPdu::BrightnessDown, "brightness down one step"},
    {"zoom-in", CDocCCommandPdu::ZoomIn, "start zooming in"},
    {"zoom-out", CDocCCommandPdu::ZoomOut, "start zooming out"},
    {"stop", CDocCCommandPdu::StopMoving, "stop the running zoom or focus movement"},
    {"focus-auto", CDocCCommandPdu::FocusAuto, "automatic focus, one shot"},
    {"focus-far", CDocCCommandPdu::FocusFar, "start focusing far"},
    {"focus-near", CDocCCommandPdu::FocusNear, "start focusing near"},
    {"mirror", CDocCCommandPdu::Mirror, "mirror"},
    {"freeze", CDocCCommandPdu::Freeze, "freeze, toggle"},
    {"negative", CDocCCommandPdu::Negative, "positive/negative, toggle"},
    {"lamp", CDocCCommandPdu::Lamp, "lamp on/off"},
    {"erase", CDocCCommandPdu::EraseAll, "erase all annotation"},
    {"pen-red", CDocCCommandPdu::PenColorRed, "pen colour red"},
    {"pen-yellow", CDocCCommandPdu::PenColorYellow, "pen colour yellow"},
    {"pen-blue", CDocCCommandPdu::PenColorBlue, "pen colour blue"},
    {"pen-5", CDocCCommandPdu::PenWidth5, "pen width 5"},
    {"pen-10", CDocCCommandPdu::PenWidth10, "pen width 10"},
    {"pen-15", CDocCCommandPdu::PenWidth15, "pen width 15"},
    {"pen", CDocCCommandPdu::Pen, "annotation pen"},
    {"video", CDocCCommandPdu::SwitchVideo, "switch to live video"},
    {"image", CDocCCommandPdu::SwitchImage, "switch to image display"},
    {"split", CDocCCommandPdu::Split, "split view, toggle"},
    {"capture", CDocCCommandPdu::CaptureImage, "capture an image on the camera"},
    {"images", CDocCCommandPdu::OpenImages, "open the images stored on the camera"},
    {"title-lock", CDocCCommandPdu::TitleLock, "title lock"},
    {"pip", CDocCCommandPdu::PictureInPicture, "picture-in-picture"},
    {"rotate", CDocCCommandPdu::Rotate, "rotate the picture"},
};

QString sendHelp()
{
    QString text = QString::fromLatin1(kSendHelp);
    for (const NamedCommand& c : kCommands)
        text += QString("  %1 %2 %3\n").arg(QString::fromLatin1(c.name), -12).arg(c.code, -5).arg(c.meaning);
    return text;
}

int usage(const QString& message, const QString& command)
{
    cliError(message);
    std::fprintf(stderr, "try 'brevant-cli %s--help'\n",
                 command.isEmpty() ? "" : (command + QLatin1Char(' ')).toLocal8Bit().constData());
    return ExitUsage;
}

void printHelp(const QString& text)
{
    out() << text;
    out().flush();
}

// ---------------------------------------------------------------------------
// Arguments

struct Args {
    QString command;
    QStringList positional;
    QString output;
    int seconds = -1;
    int timeoutMs = 5000;
    int waitMs = 1500;
    QString name;
    bool once = false;
    bool json = false;
    bool sweep = false;
    bool help = false;
};

bool parseNumber(const QString& text, int min, int max, int& value)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < min || v > max)
        return false;
    value = v;
    return true;
}

// Returns -1 when parsing succeeded, else the exit code.
int parseArgs(const QStringList& argv, Args& a)
{
    int i = 1;
    for (; i < argv.size(); ++i) {
        const QString& s = argv[i];
        if (s == "-v" || s == "--verbose")
            g_verbose = true;
        else if (s == "-h" || s == "--help")
            a.help = true;
        else if (s.startsWith('-'))
            return usage(QString("unknown option '%1'").arg(s), QString());
        else
            break;
    }
    if (i >= argv.size())
        return a.help ? -1 : usage("no command given", QString());
    a.command = argv[i++];

    const QStringList valued = {"-o", "--output", "--seconds", "--timeout", "--wait", "--name"};
    for (; i < argv.size(); ++i) {
        const QString& s = argv[i];
        QString value;
        if (valued.contains(s)) {
            if (i + 1 >= argv.size())
                return usage(QString("option '%1' needs a value").arg(s), a.command);
            value = argv[++i];
        }
        if (s == "-h" || s == "--help") {
            a.help = true;
        } else if (s == "-v" || s == "--verbose") {
            g_verbose = true;
        } else if (s == "-o" || s == "--output") {
            a.output = value;
        } else if (s == "--seconds") {
            if (!parseNumber(value, 1, 3600, a.seconds))
                return usage(QString("--seconds needs a whole number from 1 to 3600, not '%1'").arg(value), a.command);
        } else if (s == "--timeout") {
            if (!parseNumber(value, 1, 600000, a.timeoutMs))
                return usage(QString("--timeout needs milliseconds from 1 to 600000, not '%1'").arg(value), a.command);
        } else if (s == "--wait") {
            if (!parseNumber(value, 0, 600000, a.waitMs))
                return usage(QString("--wait needs milliseconds from 0 to 600000, not '%1'").arg(value), a.command);
        } else if (s == "--name") {
            a.name = value;
        } else if (s == "--once") {
            a.once = true;
        } else if (s == "--json") {
            a.json = true;
        } else if (s == "--sweep") {
            a.sweep = true;
        } else if (s == "--") {
            for (++i; i < argv.size(); ++i)
                a.positional << argv[i];
        } else if (s.startsWith('-') && s.size() > 1 && !s.at(1).isDigit()) {
            return usage(QString("unknown option '%1' for %2").arg(s, a.command), a.command);
        } else {
            a.positional << s;
        }
    }
    return -1;
}

// Checks that only the options a command takes were given.
int rejectOthers(const Args& a, const QStringList& allowed)
{
    auto check = [&](bool given, const char* option) -> bool {
        return !given || allowed.contains(QLatin1String(option));
    };
    const struct {
        bool given;
        const char* name;
    } options[] = {
        {!a.output.isEmpty(), "-o"}, {a.seconds >= 0, "--seconds"}, {a.once, "--once"},
        {a.json, "--json"},          {a.sweep, "--sweep"},          {!a.name.isEmpty(), "--name"},
        {a.waitMs != 1500, "--wait"},
    };
    for (const auto& o : options) {
        if (!check(o.given, o.name))
            return usage(QString("option '%1' does not apply to %2").arg(o.name, a.command), a.command);
    }
    return -1;
}

int checkAddress(const Args& a, QString& address)
{
    if (a.positional.isEmpty())
        return usage(QString("%1 needs the camera's address HOST:PORT").arg(a.command), a.command);
    address = a.positional.first();
    QString host;
    unsigned short port = 0;
    bool portOk = false;
    const int colon = address.indexOf(':');
    if (colon > 0)
        portOk = address.mid(colon + 1).toUInt() > 1000 && address.mid(colon + 1).toUInt() < 65536;
    if (!IMediaTransport::ParseAddress(address, host, port) || host.isEmpty() || !portOk)
        return usage(QString("invalid camera address '%1': expected HOST:PORT with a port from 1001 to 65535")
                         .arg(address),
                     a.command);
    return -1;
}

// ---------------------------------------------------------------------------
// Commands

int runDiscover(const Args& a)
{
    if (!a.positional.isEmpty())
        return usage(QString("discover takes no address ('%1')").arg(a.positional.first()), a.command);
    const int seconds = a.seconds > 0 ? a.seconds : 3;

    struct Camera {
        QString key, name, address;
        int connections = 0;
    };
    QMap<QString, Camera> found;
    QStringList order;

    CameraClient client;
    QObject::connect(&client, &CameraClient::onSourceUpdated,
                     [&](const QString& key, const QString& name, const QString& address, int state) {
                         if (!found.contains(address))
                             order << address;
                         found[address] = Camera{key, name, address, state};
                     });
    client.BeginSearch();
    if (a.sweep)
        client.SendSearchDevices();

    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (Session::interrupted())
            loop.quit();
    });
    poll.start(20);
    deadline.start(seconds * 1000);
    loop.exec();
    client.StoppSearch();

    if (a.json) {
        QJsonArray array;
        for (const QString& address : order) {
            const Camera& c = found[address];
            QJsonObject o;
            o["key"] = c.key;
            o["name"] = c.name;
            o["address"] = c.address;
            o["connections"] = c.connections;
            o["busy"] = c.connections != 0;
            array.append(o);
        }
        out() << QJsonDocument(array).toJson(QJsonDocument::Indented);
    } else {
        for (const QString& address : order) {
            const Camera& c = found[address];
            out() << c.name << '\t' << c.address << '\t'
                  << (c.connections ? QString("busy (%1)").arg(c.connections) : QString("free")) << '\n';
        }
        if (order.isEmpty())
            cliError(QString("no camera answered within %1 s").arg(seconds));
    }
    out().flush();
    return ExitOk;
}

int runState(const Args& a)
{
    QString address;
    if (int e = checkAddress(a, address); e >= 0)
        return e;
    if (a.positional.size() > 1)
        return usage(QString("state takes one address, not '%1'").arg(a.positional.at(1)), a.command);

    Session session(address, a.timeoutMs, out());
    if (int e = session.open(); e != ExitOk || Session::interrupted())
        return e;
    out() << "camera " << address << '\n';
    session.printState();
    if (a.once) {
        session.close();
        return ExitOk;
    }
    session.setPrintChanges(true);
    session.wait([] { return false; }, INT_MAX);
    if (session.lost())
        return session.lostExit("the state watch");
    session.close();
    return ExitOk;
}

bool parseState(const QString& text, unsigned& state)
{
    bool ok = false;
    const unsigned n = text.toUInt(&ok);
    if (ok && n < StateTypeCount) {
        state = n;
        return true;
    }
    for (unsigned s = 0; s < StateTypeCount; ++s) {
        if (text.compare(QLatin1String(stateTypeName(s)), Qt::CaseInsensitive) == 0) {
            state = s;
            return true;
        }
    }
    return false;
}

int runSend(const Args& a)
{
    QString address;
    if (int e = checkAddress(a, address); e >= 0)
        return e;
    const QStringList words = a.positional.mid(1);
    if (words.isEmpty())
        return usage("send needs at least one command", a.command);

    // Every command is checked before anything is sent.
    struct Step {
        QString word;
        bool isSwitch = false;
        unsigned value = 0;
    };
    QList<Step> steps;
    for (const QString& w : words) {
        Step step{w};
        bool ok = false;
        const unsigned code = w.toUInt(&ok);
        if (ok) {
            step.value = code;
        } else if (w == "home") {
            step.isSwitch = true;
            step.value = ST_VideoControl;
        } else if (w.startsWith("switch:")) {
            step.isSwitch = true;
            if (!parseState(w.mid(7), step.value))
                return usage(QString("unknown state in '%1'").arg(w), a.command);
        } else {
            ok = false;
            for (const NamedCommand& c : kCommands) {
                if (w == QLatin1String(c.name)) {
                    step.value = c.code;
                    ok = true;
                }
            }
            if (!ok)
                return usage(QString("unknown command '%1' (see brevant-cli send --help)").arg(w), a.command);
        }
        steps << step;
    }

    Session session(address, a.timeoutMs, out());
    if (int e = session.open(); e != ExitOk || Session::interrupted())
        return e;
    session.setPrintChanges(true);
    for (const Step& step : steps) {
        const int before = session.changeCount();
        bool sent;
        if (step.isSwitch) {
            out() << "> " << step.word << " (state " << stateTypeName(step.value) << ")\n";
            out().flush();
            sent = session.client().SendStateSwithPdu(step.value);
        } else {
            out() << "> " << step.word << " (" << step.value << ")\n";
            out().flush();
            sent = session.client().SendCommand(step.value, 0);
        }
        if (!sent) {
            if (session.lost())
                return session.lostExit(QString("'%1'").arg(step.word));
            cliError(QString("could not send '%1' to %2 (command channel)").arg(step.word, address));
            return ExitCamera;
        }
        // The first change, then a short quiet spell for the ones that belong to it.
        if (session.wait([&] { return session.changeCount() > before; }, a.waitMs)) {
            int seen = session.changeCount();
            while (session.wait([&] { return session.changeCount() > seen; }, 150))
                seen = session.changeCount();
        }
        if (session.lost())
            return session.lostExit(QString("'%1'").arg(step.word));
        if (session.changeCount() == before) {
            out() << "  (no state change within " << a.waitMs << " ms)\n";
            out().flush();
        }
        if (Session::interrupted())
            break;
    }
    session.close();
    return ExitOk;
}

int needOutput(const Args& a)
{
    if (a.output.isEmpty())
        return usage(QString("%1 needs -o FILE").arg(a.command), a.command);
    if (a.positional.size() > 1)
        return usage(QString("%1 takes one address, not '%2'").arg(a.command, a.positional.at(1)), a.command);
    return -1;
}

int runSnapshot(const Args& a)
{
    QString address;
    if (int e = checkAddress(a, address); e >= 0)
        return e;
    if (int e = needOutput(a); e >= 0)
        return e;
    QByteArray format = QFileInfo(a.output).suffix().toLower().toLatin1();
    if (format.isEmpty())
        format = "png";
    if (!QImageWriter::supportedImageFormats().contains(format))
        return usage(QString("cannot write images of type '%1'").arg(QString::fromLatin1(format)), a.command);

    Session session(address, a.timeoutMs, out());
    if (int e = session.open(); e != ExitOk || Session::interrupted())
        return e;
    if (int e = session.openVideo(); e != ExitOk || Session::interrupted())
        return e;
    CliClient& client = session.client();
    client.requestFrame();
    QImage picture;
    session.wait([&] { return client.takeFrame(picture); }, a.timeoutMs);
    if (picture.isNull()) {
        if (session.lost())
            return session.lostExit("the snapshot");
        if (Session::interrupted())
            return ExitOk;
        if (client.framesReceived() == 0)
            cliError(QString("no video frames from %1 within %2 ms (video channel)").arg(session.host()).arg(a.timeoutMs));
        else
            cliError(QString("decode: %1 video frames from %2, no picture decoded within %3 ms")
                         .arg(client.framesReceived())
                         .arg(session.host())
                         .arg(a.timeoutMs));
        return ExitProtocol;
    }
    session.close();
    if (!picture.save(a.output, format.constData())) {
        cliError(QString("cannot write %1").arg(a.output));
        return ExitLocal;
    }
    out() << "saved " << a.output << " (" << picture.width() << "x" << picture.height() << ")\n";
    out().flush();
    return ExitOk;
}

int runImage(const Args& a)
{
    QString address;
    if (int e = checkAddress(a, address); e >= 0)
        return e;
    if (int e = needOutput(a); e >= 0)
        return e;

    Session session(address, a.timeoutMs, out());
    if (int e = session.open(); e != ExitOk || Session::interrupted())
        return e;
    CliClient& client = session.client();
    ClientDeviceStateManager& model = *ClientDeviceStateManager::GetInstance();

    bool done = false;
    QObject::connect(&client, &CameraClient::onImageShown, [&](const QImage&) { done = true; });
    QObject::connect(&client, &CameraClient::onHisimageUpdated, [&](const QString&, const QImage&) { done = true; });

    bool switched = false;
    if (!a.name.isEmpty()) {
        client.ShowaRemImage(a.name);
    } else {
        if (model.CurrentStateType() != ST_Image) {
            switched = model.CurrentStateType() == ST_Video;
            client.SendCommand(CDocCCommandPdu::SwitchImage, 0);
            if (!session.wait([&] { return done || model.CurrentStateType() == ST_Image; }, a.timeoutMs)) {
                if (session.lost())
                    return session.lostExit("the switch to image display");
                if (Session::interrupted())
                    return ExitOk;
                cliError(QString("camera at %1 did not switch to image display within %2 ms")
                             .arg(address)
                             .arg(a.timeoutMs));
                return ExitProtocol;
            }
        }
        if (!done) {
            CDocCImageCommandPdu request(1, std::string());
            client.SendPdu(request);
        }
    }
    session.wait([&] { return done; }, a.timeoutMs);
    if (!done) {
        if (session.lost())
            return session.lostExit("the image transfer");
        if (Session::interrupted())
            return ExitOk;
        cliError(QString("camera at %1 sent no complete image within %2 ms").arg(address).arg(a.timeoutMs));
        return ExitProtocol;
    }
    const QByteArray bytes = client.GetImageData();
    const QImage image = client.GetImage();
    if (switched)
        client.SendCommand(CDocCCommandPdu::SwitchVideo, 0);
    session.close();
    if (image.isNull()) {
        cliError(QString("decode: the image from %1 (%2 bytes) is not a valid JPEG file").arg(address).arg(bytes.size()));
        return ExitProtocol;
    }
    QFile file(a.output);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        cliError(QString("cannot write %1: %2").arg(a.output, file.errorString()));
        return ExitLocal;
    }
    file.close();
    out() << "saved " << a.output << " (" << image.width() << "x" << image.height() << ", " << bytes.size()
          << " bytes)\n";
    out().flush();
    return ExitOk;
}

int runRecord(const Args& a)
{
    QString address;
    if (int e = checkAddress(a, address); e >= 0)
        return e;
    if (int e = needOutput(a); e >= 0)
        return e;
    if (a.seconds < 0)
        return usage("record needs --seconds N", a.command);

    Session session(address, a.timeoutMs, out());
    if (int e = session.open(); e != ExitOk || Session::interrupted())
        return e;
    if (int e = session.openVideo(); e != ExitOk || Session::interrupted())
        return e;
    CliClient& client = session.client();
    // The picture size is known once a frame has been decoded.
    if (!session.wait([&] { return client.framesDecoded() > 0; }, a.timeoutMs)) {
        if (session.lost())
            return session.lostExit("the start of the recording");
        if (Session::interrupted())
            return ExitOk;
        cliError(QString("decode: %1 video frames from %2, no picture decoded within %3 ms")
                     .arg(client.framesReceived())
                     .arg(session.host())
                     .arg(a.timeoutMs));
        return ExitProtocol;
    }

    IMediaRecorder* recorder = client.GetRecorder();
    // The recorder keeps the encoded sound in a side file in the working
    // folder; an empty one left by a recording without sound is removed.
    const bool sideFileExisted = QFile::exists(QString::fromLatin1(MediaRecord::AacFileName));
    auto dropEmptySideFile = [&] {
        QFileInfo side(QString::fromLatin1(MediaRecord::AacFileName));
        if (!sideFileExisted && side.exists() && side.size() == 0)
            QFile::remove(side.filePath());
    };
    QString audioDevice;
    const QString path = QFileInfo(a.output).absoluteFilePath();
    if (!recorder || !recorder->Start(path, audioDevice, client.GetFps(), client.GetSize())) {
        dropEmptySideFile();
        cliError(QString("cannot start recording into %1").arg(a.output));
        return ExitLocal;
    }
    // The file starts at the camera's next key frame; --seconds counts the
    // media in the file, so the clock is the writer's.
    const bool tty = isatty(STDERR_FILENO);
    QElapsedTimer clock;
    clock.start();
    auto progress = [&](bool last) {
        const QString line = QString("recording %1: %2 s of %3 s")
                                 .arg(a.output)
                                 .arg(recorder->GetTime(), 0, 'f', 1)
                                 .arg(a.seconds);
        std::fprintf(stderr, tty ? "\r%s%s" : "%s%s", line.toLocal8Bit().constData(), (tty && !last) ? "" : "\n");
        std::fflush(stderr);
    };
    const int reportMs = tty ? 250 : 1000;
    bool noKeyFrame = false;
    progress(false);
    while (!session.lost() && !Session::interrupted()) {
        const qint64 next = clock.elapsed() + reportMs;
        if (session.wait([&] { return recorder->GetTime() >= a.seconds; }, reportMs))
            break;
        if (recorder->GetTime() <= 0 && clock.elapsed() > a.timeoutMs) {
            noKeyFrame = true;
            break;
        }
        if (clock.elapsed() >= next - 5)
            progress(false);
    }
    recorder->Stops();
    dropEmptySideFile();
    progress(true);
    const bool lost = session.lost();
    session.close();
    if (lost)
        return session.lostExit(
            QString("the recording (%1 s kept in %2)").arg(recorder->GetTime(), 0, 'f', 1).arg(a.output));
    if (noKeyFrame) {
        cliError(QString("decode: no key frame from %1 within %2 ms; nothing recorded in %3")
                     .arg(session.host())
                     .arg(a.timeoutMs)
                     .arg(a.output));
        return ExitProtocol;
    }
    out() << "saved " << a.output << " (" << QString::number(recorder->GetTime(), 'f', 1) << " s)\n";
    out().flush();
    return ExitOk;
}

// SIGINT and SIGTERM end the waits through the event loop.
int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    if (write(g_signalPipe[1], &c, 1) < 0) {
    }
}

void installSignals(QObject* parent)
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char c;
        if (read(g_signalPipe[0], &c, 1) < 0) {
        }
        Session::setInterrupted();
    });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    qInstallMessageHandler(messageHandler);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("brevant-cli");
    installSignals(&app);

    Args a;
    if (int e = parseArgs(app.arguments(), a); e >= 0)
        return e;

    struct Command {
        const char* name;
        QString help;
        QStringList options;
        int (*run)(const Args&);
    };
    const Command commands[] = {
        {"discover", kDiscoverHelp, {"--seconds", "--json", "--sweep"}, runDiscover},
        {"state", kStateHelp, {"--once"}, runState},
        {"send", sendHelp(), {"--wait"}, runSend},
        {"snapshot", kSnapshotHelp, {"-o"}, runSnapshot},
        {"image", kImageHelp, {"-o", "--name"}, runImage},
        {"record", kRecordHelp, {"-o", "--seconds"}, runRecord},
    };
    if (a.command.isEmpty() || a.command == "help") {
        if (a.command == "help" && !a.positional.isEmpty()) {
            for (const Command& c : commands) {
                if (a.positional.first() == QLatin1String(c.name)) {
                    printHelp(c.help);
                    return ExitOk;
                }
            }
            return usage(QString("unknown command '%1'").arg(a.positional.first()), QString());
        }
        printHelp(kMainHelp);
        return ExitOk;
    }
    for (const Command& c : commands) {
        if (a.command != QLatin1String(c.name))
            continue;
        if (a.help) {
            printHelp(c.help);
            return ExitOk;
        }
        if (int e = rejectOthers(a, c.options); e >= 0)
            return e;
        return c.run(a);
    }
    return usage(QString("unknown command '%1'").arg(a.command), QString());
}
