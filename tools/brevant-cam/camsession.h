#pragma once
// One client's command channel: cuts frames out of the TCP stream, answers
// the session PDUs, runs the camera's half of state synchronisation, and
// hands controls, image requests, pointer events and video-play commands to
// the device. A client cannot take the camera down through it: it is served
// a bounded number of frames per turn of the event loop, image transfers wait
// while much is unsent, and the camera closes a client that sends repeated
// bad frames, does not read what it asked for, or stays silent.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>
#include <deque>
#include <string>

#include "mediatransport.h"

class QTcpSocket;
class QDataStream;
class CPduBase;
class CamDevice;
struct CamChange;

class CamSession : public QObject {
    Q_OBJECT
public:
    static constexpr quint32 FirstStamp = 1;
    // Frames handled, and time spent, in one turn of the event loop.
    static constexpr int MaxFramesPerTurn = 64;
    static constexpr int TurnBudgetMs = 8;
    // Input taken from the system per client; the sender waits beyond it.
    static constexpr qint64 ReadBufferBytes = 512 * 1024;
    // Image chunks wait while this much is unsent; a client with more than
    // MaxBacklogBytes unsent is closed.
    static constexpr qint64 BulkPauseBytes = 1024 * 1024;
    static constexpr qint64 MaxBacklogBytes = 8 * 1024 * 1024;
    static constexpr int MaxBadFrames = 8;
    static constexpr int BadFrameWindowMs = 10000;
    // Output waiting without any byte leaving for this long closes the client,
    // and so does input silent for SilenceLimitMs (clients send a keep-alive
    // every 5 s).
    static constexpr int StallLimitMs = 10000;
    static constexpr int SilenceLimitMs = 30000;
    static constexpr int MaxPointsPerEvent = 64;

    // What an image transfer answers; each kind has its own queue limit.
    enum TransferKind { TransferShown, TransferNamed, TransferHistory, TransferListing, TransferKinds };

    CamSession(QTcpSocket* socket, CamDevice* device, QObject* parent = nullptr);
    ~CamSession() override;

    const QString& Peer() const { return m_peer; }
    bool Send(const CPduBase& pdu);
    // A change of the device: numbered and sent once the client has asked for
    // notifications; until then remembered, and sent whole after the answer.
    void SendChange(const CamChange& change);
    void SendFileName(const QString& name);
    void SendVideoPlayQuery();
    // An image in chunks of 4096 bytes, sent as the client reads; false when
    // dropped because as many of its kind wait already.
    bool QueueImage(TransferKind kind, unsigned command, const QString& name, const QByteArray& jpeg);
    // One transfer (command 2054) per stored image; false while one is still going.
    bool QueueListing(const QList<QPair<QString, QByteArray>>& images);
    // Closes the connection at the next turn of the event loop.
    void Close(const QString& why);

private slots:
    void onReadyRead();
    void onDisconnected();
    void onBytesWritten();
    void onWatch();

private:
    struct Transfer {
        TransferKind kind;
        unsigned command;
        std::string name;
        QByteArray data;
        int offset = 0;
        unsigned part = 0;
    };

    bool dispatch(quint32 type, QDataStream& body);
    void onStateSync(QDataStream& body);
    void pointer(bool pen, QDataStream& body);
    void badFrame(const QString& what);
    void pump();
    bool write(const QByteArray& bytes);
    void finish();
    unsigned nextStamp();

    QTcpSocket* m_socket;
    CamDevice* m_device;
    QString m_peer;
    CCommandFrameReader m_reader;
    quint32 m_length = 0;
    // State synchronisation of this client.
    unsigned m_stamp = 0;
    bool m_snapshotSent = false;
    bool m_notifying = false;
    bool m_dirty = false;
    bool m_closing = false;
    bool m_finished = false;
    bool m_continuePending = false;
    // Protection.
    int m_badFrames = 0;
    qint64 m_badWindowStart = 0;
    qint64 m_lastInput = 0;
    qint64 m_lastProgress = 0;
    QTimer m_watch;
    std::deque<Transfer> m_transfers;
    int m_queued[TransferKinds] = {};
};
