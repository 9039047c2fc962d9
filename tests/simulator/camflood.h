#pragma once
// Hostile clients against brevant-cam, with a good client probing beside
// them: the scenarios of the hostile-network test and of scripts/cam-flood.
// Everything stays on loopback; every sending loop is bounded in count and
// in time and stops by itself.
#include "camprocess.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <memory>

class CPduBase;

namespace camflood {

// Command frames a client sends.
QByteArray keepAlive(unsigned stamp);
QByteArray snapshotRequest();
QByteArray imageRequest(const QByteArray& name = QByteArray());
QByteArray control(unsigned code);

// The simulator as a child process, with what it takes from the system.
class Camera : public camtest::CamProcess {
public:
    // program on address with its console, its command channel on commandPort.
    bool start(const QString& program, const QString& address, quint16 commandPort, const QStringList& extra);
    qint64 rssKb() const; // now
    qint64 peakRssKb() const; // the most it has held
    double cpuSeconds() const; // user and system time so far
    // A console command and its answer line.
    QString console(const QString& line) { return QString::fromUtf8(CamProcess::console(line.toUtf8(), 10000)); }
    qint64 logBytes() { return log().size(); }
};

// A good client: keeps its command channel in step (snapshot and
// notification), sends a keep-alive every 200 ms and asks for the shown
// picture every second, and reads the high-definition video channel.
class Probe : public QObject {
    Q_OBJECT
public:
    Probe(const QString& address, quint16 commandPort, bool video);
    bool start(int timeoutMs);
    // Sends nothing more; stop() then counts what is still unanswered.
    void quiet() { m_timer.stop(); }
    void stop();
    void send(const QByteArray& frames) { m_command.write(frames); }

    int keepAlivesSent = 0, keepAlivesAnswered = 0;
    qint64 worstRttMs = 0;
    int imagesAsked = 0, imagesServed = 0;
    int videoFrames = 0;
    bool lost = false;

private:
    void onCommand();
    void onVideo();
    void tick();

    QString m_address;
    quint16 m_port;
    bool m_video;
    QTcpSocket m_command, m_videoSocket;
    QByteArray m_in, m_videoIn;
    QTimer m_timer;
    QElapsedTimer m_clock;
    QList<QPair<unsigned, qint64>> m_pending; // keep-alive stamp, time sent
    unsigned m_stamp = 0;
    int m_ticks = 0;
    bool m_synced = false;
};

// What one scenario measured.
struct Result {
    QString name;
    QString hostile; // what the hostile side saw
    int probesSent = 0, probesAnswered = 0;
    qint64 worstRttMs = 0;
    int imagesAsked = 0, imagesServed = 0;
    double videoFps = 0;
    qint64 peakRssKb = 0, endRssKb = 0, baseRssKb = 0;
    double cpuPercent = 0;
    qint64 logBytes = 0;
    bool alive = false;
    bool probeLost = false;
    int hostileClosed = 0, hostileOpen = 0, hostileCount = 0;
    int cameraSessions = -1, cameraVideo = -1; // what the camera serves at the end
};

struct Options {
    QString program; // brevant-cam
    QString address; // the camera's own loopback address
    quint16 commandPort = 2000;
    QStringList cameraArgs;
    int floodMs = 3000; // how long the hostile side works
    int settleMs = 1000;
    QString logDir; // when set, each camera's log is kept there as NAME.log
};

QStringList caseNames();
// Runs one scenario on a camera of its own; false with why when it could not run.
bool run(const QString& name, const Options& options, Result& result, QString& why);
QString header();
QString row(const Result& r);

// The camera's own cost in one state or activity, with one client reading
// the video: frames delivered per second and the share of one core used.
struct Cost {
    QString name;
    QStringList args;
    double fps = 0, cpuPercent = 0;
    qint64 peakRssKb = 0;
};
QStringList costNames();
bool cost(const QString& name, const Options& options, Cost& result, QString& why);
QString costRow(const Cost& c);

} // namespace camflood
