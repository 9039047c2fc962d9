#pragma once
// Runs the camera simulator brevant-cam on one loopback address for a test,
// and the headless client brevant-cli against it.
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QtTest/QtTest>

namespace camtest {

inline QString program(const char* name)
{
    const QString dir = qEnvironmentVariable("BREVANT_BINARY_DIR");
    return QDir(dir.isEmpty() ? QCoreApplication::applicationDirPath() + "/.." : dir).filePath(QString("bin/") + name);
}

class CamProcess {
public:
    CamProcess() = default;
    CamProcess(const CamProcess&) = delete;
    CamProcess& operator=(const CamProcess&) = delete;
    ~CamProcess() { stop(); }

    // Starts brevant-cam on ip (320x240, 30 fps, a key frame every 10 frames
    // unless extra says otherwise) and waits until it is ready.
    bool start(const QString& ip, const QStringList& extra = {})
    {
        m_ip = ip;
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        const QStringList args
            = QStringList {"--bind", ip, "--size", "320x240", "--fps", "30", "--gop", "10", "--bitrate", "400k"}
            + extra;
        if (m_launcher.isEmpty())
            m_process.start(program("brevant-cam"), args);
        else
            m_process.start(m_launcher.first(), m_launcher.mid(1) + QStringList {program("brevant-cam")} + args);
        if (!m_process.waitForStarted(5000))
            return false;
        if (waitForLog("ready: commands on", 15000))
            return true;
        qWarning().noquote() << "brevant-cam on" << ip << "did not get ready:" << QString::fromLocal8Bit(log());
        return false;
    }

    // Starts brevant-cam through a launcher, e.g. {netns-run, --camera, 1}.
    void setLauncher(const QStringList& launcher) { m_launcher = launcher; }

    QString address() const { return m_ip + ":2000"; }
    const QString& ip() const { return m_ip; }

    QByteArray log()
    {
        m_log += m_process.readAll();
        return m_log;
    }
    bool waitForLog(const char* text, int timeoutMs = 5000)
    {
        QElapsedTimer t;
        t.start();
        while (!log().contains(text)) {
            if (t.elapsed() > timeoutMs || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(50);
            QCoreApplication::processEvents();
        }
        return true;
    }
    // Started with "--console": sends one command line and returns its answer
    // line ("console: ok ..." or "console: error ..."), empty on a time-out.
    QByteArray console(const QByteArray& line, int timeoutMs = 5000)
    {
        const int from = log().size();
        m_process.write(line + '\n');
        m_process.waitForBytesWritten(1000);
        QElapsedTimer t;
        t.start();
        for (;;) {
            const QByteArray fresh = log().mid(from);
            int at = fresh.startsWith("console: ") ? 0 : fresh.indexOf("\nconsole: ");
            if (at > 0)
                ++at;
            const int end = at < 0 ? -1 : fresh.indexOf('\n', at);
            if (end >= 0)
                return fresh.mid(at, end - at);
            if (t.elapsed() > timeoutMs || m_process.state() == QProcess::NotRunning)
                return QByteArray();
            m_process.waitForReadyRead(50);
        }
    }
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            kill();
    }

private:
    QString m_ip;
    QStringList m_launcher;
    QProcess m_process;
    QByteArray m_log;
};

struct CliResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs brevant-cli to the end (settings in the test's own folder).
inline CliResult runCli(const QStringList& args, int timeoutMs = 30000)
{
    QProcess p;
    p.start(program("brevant-cli"), args);
    CliResult r;
    if (!p.waitForStarted(5000))
        return r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

// ffprobe's view of a media file: "codec,width,height" of the first video
// stream, the duration, and how many video frames decode.
struct Probe {
    bool ok = false;
    QString codec;
    int width = 0;
    int height = 0;
    double duration = 0;
    int frames = 0;
    QString error;
};

inline Probe probe(const QString& path)
{
    Probe r;
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=codec_name,width,height,nb_read_frames:format=duration", "-of",
                        "default=noprint_wrappers=1", path});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        r.error = QString::fromLocal8Bit(p.readAllStandardError());
        return r;
    }
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        const int eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray key = line.left(eq), value = line.mid(eq + 1).trimmed();
        if (key == "codec_name")
            r.codec = QString::fromLatin1(value);
        else if (key == "width")
            r.width = value.toInt();
        else if (key == "height")
            r.height = value.toInt();
        else if (key == "duration")
            r.duration = value.toDouble();
        else if (key == "nb_read_frames")
            r.frames = value.toInt();
    }
    r.error = QString::fromLocal8Bit(p.readAllStandardError());
    r.ok = !r.codec.isEmpty();
    return r;
}

} // namespace camtest
