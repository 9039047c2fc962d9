// brevant-cli record: the camera's H.264 video into an MP4 file.
#include "clilog.h"
#include "commands.h"
#include "mediarecord.h"
#include "session.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QTimer>

#include <climits>
#include <cstdio>
#include <unistd.h>

QString recordHelp()
{
    return QStringLiteral("usage: brevant-cli record HOST:PORT -o FILE.mp4 --seconds N [--stall S]\n"
                          "\n"
                          "Records the camera's H.264 video (not re-encoded) for N seconds into a fragmented MP4\n"
                          "file, with sound from the default audio input when there is one. A progress line goes\n"
                          "to stderr. The recording ends early, keeping what was recorded, when the video stops\n"
                          "for S seconds (default 5; exit 4), when the file cannot be written (exit 1), when the\n"
                          "camera is lost (exit 3) or on Ctrl-C (exit 130).\n"
                          "\n"
                          "  --seconds N   how long to record (1 to 3600)\n"
                          "  --stall S     how long the video may stop before the recording ends (1 to 600)\n");
}

namespace {

constexpr int kDefaultStallSeconds = 5;

// The recorder keeps the encoded sound in a side file in the working folder;
// an empty one left by a recording without sound is removed.
class SideFile {
public:
    SideFile()
        : m_existed(QFile::exists(path()))
    {
    }
    ~SideFile()
    {
        const QFileInfo side(path());
        if (!m_existed && side.exists() && side.size() == 0)
            QFile::remove(side.filePath());
    }

private:
    static QString path() { return QString::fromLatin1(MediaRecord::AacFileName); }
    bool m_existed;
};

} // namespace

int runRecord(const Args& a)
{
    QString address;
    if (int e = checkOutputCommand(a, address); e >= 0)
        return e;
    if (a.seconds < 0)
        return usage("record needs --seconds N", a.command);
    if (QFileInfo(a.output).suffix().compare(QLatin1String("mp4"), Qt::CaseInsensitive) != 0)
        return usage(
            QString("record writes MP4 files: the output needs the suffix .mp4, not '%1'").arg(a.output), a.command);
    const int stallSeconds = a.stallSeconds > 0 ? a.stallSeconds : kDefaultStallSeconds;

    Session session(address, a.timeoutMs, out());
    if (int e = session.open(); e != ExitOk)
        return e;
    if (int e = session.openVideo(); e != ExitOk)
        return e;
    CliClient& client = session.client();
    // The picture size is known once a frame has been decoded, or refused as
    // too large to show: the recording takes the video as it comes either way.
    if (!session.wait([&] { return client.framesDecoded() > 0 || session.refusedPicture().isValid(); }, a.timeoutMs))
        return session.failed("the start of the recording", session.noPicture(a.timeoutMs));
    const QSize size = client.framesDecoded() > 0 ? client.GetSize() : session.refusedPicture();

    IMediaRecorder* recorder = client.GetRecorder();
    const SideFile sideFile;
    const QString path = QFileInfo(a.output).absoluteFilePath();
    const bool existed = QFileInfo(path).exists() || QFileInfo(path).isSymLink();
    clilog::clearWriteFailure();
    QString audioDevice;
    if (!recorder || !recorder->Start(path, audioDevice, client.GetFps(), size)) {
        cliError(QString("cannot start recording into %1").arg(a.output));
        return ExitLocal;
    }

    // The file starts at the camera's next key frame; --seconds counts the
    // media in the file, so the clock is the writer's. The recording is idle
    // while its time does not grow: up to the first key frame that may last
    // --timeout, later --stall.
    QTimer idle;
    idle.setSingleShot(true);
    bool idleOut = false;
    QObject::connect(&idle, &QTimer::timeout, [&] {
        idleOut = true;
        session.recheck();
    });
    double recorded = 0;
    const int framesBefore = client.framesReceived();
    int framesRecorded = framesBefore;
    QObject::connect(&client, &CliClient::videoReceived, &idle, [&] {
        const double t = recorder->GetTime();
        if (t > recorded) {
            recorded = t;
            framesRecorded = client.framesReceived();
            idle.start(stallSeconds * 1000);
        }
    });
    idle.start(a.timeoutMs);

    const bool tty = isatty(STDERR_FILENO);
    auto progress = [&](bool last) {
        const QString line
            = QString("recording %1: %2 s of %3 s").arg(a.output).arg(recorder->GetTime(), 0, 'f', 1).arg(a.seconds);
        std::fprintf(stderr, tty ? "\r%s%s" : "%s%s", line.toLocal8Bit().constData(), (tty && !last) ? "" : "\n");
        std::fflush(stderr);
    };
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { progress(false); });
    ticker.start(tty ? 250 : 1000);
    progress(false);

    session.wait(
        [&] { return recorder->GetTime() >= a.seconds || idleOut || !clilog::writeFailure().isEmpty(); }, INT_MAX);
    ticker.stop();
    idle.stop();
    const QString stateNote = Session::stateNote();
    recorder->Stops();
    progress(true);
    session.close();

    const double kept = recorder->GetTime();
    const QString writeFailure = clilog::writeFailure();
    if (!writeFailure.isEmpty()) {
        cliError(QString("cannot write %1: %2; the recording stopped at %3 s")
                     .arg(a.output, writeFailure)
                     .arg(kept, 0, 'f', 1));
        return ExitLocal;
    }
    if (kept <= 0 && !existed)
        QFile::remove(path);
    const QString keptText
        = kept > 0 ? QString("%1 s of %2 s kept in %3").arg(kept, 0, 'f', 1).arg(a.seconds).arg(a.output) : QString();
    if (session.lost() || Interrupt::raised())
        return session.failed("the recording", QString(), ExitProtocol, keptText);
    if (kept <= 0) {
        cliError(client.framesReceived() == framesBefore
                ? QString("no video from %1 within %2 ms; nothing recorded").arg(session.host()).arg(a.timeoutMs)
                : QString("decode: no key frame from %1 within %2 ms; nothing recorded")
                      .arg(session.host())
                      .arg(a.timeoutMs));
        return ExitProtocol;
    }
    if (idleOut) {
        const QString what = client.framesReceived() > framesRecorded + 1
            ? QString("video from %1 added nothing to the recording for %2 s").arg(session.host()).arg(stallSeconds)
            : QString("no video from %1 for %2 s%3").arg(session.host()).arg(stallSeconds).arg(stateNote);
        cliError(what + "; " + keptText);
        return ExitProtocol;
    }
    if (QFileInfo(path).size() <= 0) {
        cliError(QString("cannot write %1: the file is empty after closing").arg(a.output));
        return ExitLocal;
    }
    out() << "saved " << a.output << " (" << QString::number(kept, 'f', 1) << " s)\n";
    out().flush();
    return ExitOk;
}
