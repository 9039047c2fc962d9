#pragma once
// The camera's log: a monotonic millisecond clock, one "rx" line for every
// message a client sends, and a limit on lines of one kind, so that a client
// that floods the camera cannot flood its log.
//
// Line forms (after the "hh:mm:ss.zzz brevant-cam: " prefix):
//   rx MS PEER WHAT ...   a message received from the client at PEER, MS
//                         milliseconds after the camera started (monotonic)
//   cam MS WHAT ...       something the camera did by itself (state changes,
//                         console commands, refusals)
//   log MS suppressed N lines of KIND   lines held back by the limit
// Every other line names the class and operation that wrote it.
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

namespace camlog {

// Milliseconds since the camera started, from a monotonic clock.
qint64 Ms();

// Writes line unless lines of this kind already used their share of the
// current second; a held-back count is reported when the second is over.
void Info(const QString& kind, const QString& line, int perSecond = 200);
void Warn(const QString& kind, const QString& line, int perSecond = 200);

// "rx MS PEER " followed by text; kind is the peer and the message kind.
void Rx(const QString& peer, const char* kind, const QString& text);
// "cam MS " followed by text; never limited.
void Cam(const QString& text);

class Limiter : public QObject {
    Q_OBJECT
public:
    // Lines of one kind per second before the rest are counted, not written.
    static constexpr int LinesPerSecond = 200;
    static constexpr int MaxKinds = 4096;

    static Limiter& Instance();
    bool Allow(const QString& kind, int perSecond = LinesPerSecond);

private slots:
    void flush();

private:
    Limiter();
    struct Bucket {
        qint64 windowStart = 0;
        int lines = 0;
        int suppressed = 0;
    };
    QHash<QString, Bucket> m_buckets;
    QTimer m_flush;
};

} // namespace camlog
