#pragma once
// Child programs of the tests, benchmarks and load tools: the camera simulator
// brevant-cam on one loopback address, the fault camera, the headless client
// brevant-cli, and what each of them prints.
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QtTest/QtTest>

#include <csignal>

namespace camtest {

inline QString program(const char* name)
{
    const QString dir = qEnvironmentVariable("BREVANT_BINARY_DIR");
    return QDir(dir.isEmpty() ? QCoreApplication::applicationDirPath() + "/.." : dir).filePath(QString("bin/") + name);
}

// Asks a child program to end, and kills it when it does not within 5 s.
inline void endProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

// A child program and what it prints (both channels, in order).
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // Starts a program of the build (a name such as "faultcam") or a path,
    // through the launcher when one is set; does not wait for it to be ready.
    bool run(const QString& programOrName, const QStringList& args)
    {
        const QString path = programOrName.contains('/') ? programOrName : program(qPrintable(programOrName));
        m_log.clear();
        m_lines.clear();
        m_partial.clear();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        if (m_launcher.isEmpty())
            m_process.start(path, args);
        else
            m_process.start(m_launcher.first(), m_launcher.mid(1) + QStringList {path} + args);
        return m_process.waitForStarted(5000);
    }
    // Starts programs through a launcher, e.g. {netns-run, --camera, 1}.
    void setLauncher(const QStringList& launcher) { m_launcher = launcher; }
    // Starts programs in a namespace of the lab that scripts/netns-run builds
    // ("1", "2", ... for the cameras, "sink").
    void setLabNamespace(const QString& ns)
    {
        setLauncher({qEnvironmentVariable("BREVANT_NETNS_RUN"), "--camera", ns});
    }

    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    QProcess& process() { return m_process; }

    // All it printed so far, and the same as whole lines.
    QByteArray log()
    {
        pump();
        return m_log;
    }
    const QStringList& lines()
    {
        pump();
        return m_lines;
    }
    // Every line so far that contains text.
    QStringList grep(const QString& text)
    {
        pump();
        QStringList out;
        for (const QString& l : qAsConst(m_lines))
            if (l.contains(text))
                out.append(l);
        return out;
    }
    bool waitForLog(const QByteArray& text, int timeoutMs = 5000)
    {
        return waitUntil([&] { return m_log.contains(text); }, timeoutMs);
    }
    // The first line that contains text; empty on a time-out.
    QString waitLine(const QString& text, int timeoutMs = 10000)
    {
        QString found;
        waitUntil(
            [&] {
                const QStringList hits = grep(text);
                found = hits.value(0);
                return !hits.isEmpty();
            },
            timeoutMs);
        return found;
    }
    // Waits for one more line that contains text than there are now.
    QString waitMore(const QString& text, int timeoutMs = 10000)
    {
        const int before = grep(text).size();
        QString found;
        waitUntil(
            [&] {
                found = grep(text).value(before);
                return !found.isEmpty();
            },
            timeoutMs);
        return found;
    }
    // Started with "--console": sends one command line and returns its answer
    // line ("console: ok ..." or "console: error ..."), empty on a time-out.
    QByteArray console(const QByteArray& line, int timeoutMs = 5000)
    {
        const int from = log().size();
        m_process.write(line + '\n');
        m_process.waitForBytesWritten(1000);
        QByteArray answer;
        waitUntil(
            [&] {
                const QByteArray fresh = m_log.mid(from);
                int at = fresh.startsWith("console: ") ? 0 : fresh.indexOf("\nconsole: ");
                if (at > 0)
                    ++at;
                const int end = at < 0 ? -1 : fresh.indexOf('\n', at);
                if (end >= 0)
                    answer = fresh.mid(at, end - at);
                return end >= 0;
            },
            timeoutMs);
        return answer;
    }

    void signal(int sig)
    {
        if (running())
            ::kill(pid_t(pid()), sig);
    }
    // Sends sig and waits for the end: true when the program exited with 0.
    bool signalAndWait(int sig, int timeoutMs = 5000)
    {
        signal(sig);
        if (!m_process.waitForFinished(timeoutMs))
            return false;
        pump();
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    void kill()
    {
        if (!running())
            return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // A stopped program is let go on first, so that it can end.
    void stop()
    {
        if (!running())
            return;
        signal(SIGCONT);
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            kill();
    }

private:
    // Reads what came, until pred holds, the time is up or the program ended.
    template <typename Pred> bool waitUntil(Pred pred, int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        for (;;) {
            pump();
            if (pred())
                return true;
            if (t.elapsed() > timeoutMs || !running())
                return false;
            m_process.waitForReadyRead(50);
            QCoreApplication::processEvents();
        }
    }
    void pump()
    {
        const QByteArray fresh = m_process.readAll();
        if (fresh.isEmpty())
            return;
        m_log += fresh;
        m_partial += fresh;
        int nl;
        while ((nl = m_partial.indexOf('\n')) >= 0) {
            // A flood prints without end; the lines kept stay bounded.
            if (m_lines.size() < 100000)
                m_lines.append(QString::fromLocal8Bit(m_partial.left(nl)));
            m_partial.remove(0, nl + 1);
        }
    }

    QStringList m_launcher;
    QProcess m_process;
    QByteArray m_log;
    QStringList m_lines;
    QByteArray m_partial;
};

// brevant-cam on one loopback address.
class CamProcess : public ChildProcess {
public:
    // At the tests' usual picture (320x240, 30 fps, a key frame every 10
    // frames, 400 kbit/s) unless extra says otherwise; waits until it is ready.
    bool start(const QString& ip, const QStringList& extra = {})
    {
        return startWith(
            ip, QStringList {"--size", "320x240", "--fps", "30", "--gop", "10", "--bitrate", "400k"} + extra);
    }
    // With exactly these options after "--bind ip"; waits until it is ready.
    bool startWith(const QString& ip, const QStringList& options, const QString& path = program("brevant-cam"))
    {
        m_ip = ip;
        if (!run(path, QStringList {"--bind", ip} + options))
            return false;
        if (waitForLog("ready: commands on", 15000))
            return true;
        qWarning().noquote() << "brevant-cam on" << ip << "did not get ready:" << QString::fromLocal8Bit(log());
        return false;
    }

    QString address() const { return m_ip + ":2000"; }
    const QString& ip() const { return m_ip; }

private:
    QString m_ip;
};

struct RunResult {
    int exitCode = -1; // -1: it did not start, crashed or was killed
    QByteArray out;
    QByteArray err;
};
using CliResult = RunResult;

// Runs a program to its end, killed after timeoutMs.
inline RunResult runProgram(const QString& path, const QStringList& args, int timeoutMs = 30000,
    const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(path, args);
    RunResult r;
    if (!p.waitForStarted(5000))
        return r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

// Runs brevant-cli to the end (settings in the test's own folder).
inline CliResult runCli(const QStringList& args, int timeoutMs = 30000)
{
    return runProgram(program("brevant-cli"), args, timeoutMs);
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
    p.start("ffprobe",
        {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
            "stream=codec_name,width,height,nb_read_frames:format=duration", "-of", "default=noprint_wrappers=1",
            path});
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
