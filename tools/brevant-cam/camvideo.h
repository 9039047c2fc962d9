#pragma once
// The camera's video channels: high definition on the media port, standard
// definition one above. Every access unit travels as one frame of the
// 32-byte "KORD" header, the payload and a trailer, carries a frame-stamp
// SEI, and every key frame is preceded by its parameter sets. Frames are
// due on a monotonic clock at the chosen rate; a client that does not keep
// up starts again at a key frame, and one that reads nothing is closed.
#include "camclip.h"
#include "camoptions.h"
#include "campicture.h"
#include "mediatransport.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>
#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;
class CamDevice;
struct SwsContext;

class CamVideoServer : public QObject {
    Q_OBJECT
public:
    static constexpr quint32 Tag = 0x7FFA0501u;
    static constexpr quint32 Magic = CVideoFrameReader::Magic;
    static constexpr int HeaderSize = 32;
    // The client's video buffer holds the body (total length - 32) of one frame.
    static constexpr int MaxBody = 1048576;
    // Video waiting for one client; past it the client starts again at a key
    // frame (4 MiB is seconds of video: more means the client does not read).
    static constexpr qint64 MaxPendingBytes = 4 * 1024 * 1024;
    // All clients together; past it, no client grows beyond its fair share.
    static constexpr qint64 MaxTotalPendingBytes = 32 * 1024 * 1024;
    static constexpr qint64 FairPendingBytes = 1024 * 1024;
    // A client with video waiting and none of it taken for this long is closed.
    static constexpr int StallLimitMs = 10000;

    CamVideoServer(const CamOptions& options, CamDevice* device, QObject* parent = nullptr);
    ~CamVideoServer() override;

    bool Open(QString& error);
    int ClientCount() const { return m_clients.size(); }
    // Closes every video connection; returns how many there were.
    int DropClients(const QString& why);

    // One frame of the video channel around an access unit.
    static QByteArray Frame(const std::vector<uint8_t>& au, quint32 counter, bool key, quint64 sendTimeUs);
    // Refuses a file that no H.264 decoder can start on, or whose every access
    // unit is too large for a client's frame.
    static bool CheckFile(annexb::FileSource& file, QString& error, QSize& size);

private slots:
    void onHdConnection();
    void onSdConnection();
    void onTick();
    void onWatch();

private:
    struct Client {
        QTcpSocket* socket;
        bool hd;
        bool waitKey;
        QString peer;
        qint64 lastProgress;
    };
    // One picture stream (live encoder, or the shared file).
    struct Stream {
        CamEncoder encoder;
        QSize size;
        quint32 counter = 0;
        std::vector<uint8_t> params;
    };

    void accept(QTcpServer* server, bool hd);
    void removeClient(QTcpSocket* socket, const QString& why);
    bool openEncoder(Stream& stream, bool hd);
    void liveFrame(bool wantHd, bool wantSd, bool keyHd, bool keySd);
    void deliver(bool hd, const std::vector<uint8_t>& au, bool key, quint32 counter);
    void scheduleNext();

    CamOptions m_options;
    CamDevice* m_device;
    QTcpServer* m_hdServer = nullptr;
    QTcpServer* m_sdServer = nullptr;
    QList<Client> m_clients;
    QTimer m_tick;
    QTimer m_watch;
    QElapsedTimer m_clock;
    qint64 m_due = 0; // nanoseconds on m_clock of the next frame
    Stream m_hd;
    Stream m_sd;
    AVFrame* m_canvas = nullptr; // the picture when only standard definition is wanted
    SwsContext* m_sws = nullptr;
    std::unique_ptr<annexb::FileSource> m_file;
};
