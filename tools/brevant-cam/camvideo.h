#pragma once
// The camera's video channels: high definition on the media port, standard
// definition one above. Every access unit travels as one frame of the
// 32-byte "KORD" header, the payload and a trailer, carries a frame-stamp
// SEI, and every key frame is preceded by its parameter sets.
#include "annexb.h"
#include "camoptions.h"
#include "campicture.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>
#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;
class CamDevice;

class CamVideoServer : public QObject {
    Q_OBJECT
public:
    static constexpr quint32 Tag = 0x7FFA0501u;
    static constexpr quint32 Magic = 0x44524F4Bu; // "KORD"
    static constexpr int HeaderSize = 32;
    // The client's video buffer holds the body (total length - 32) of one frame.
    static constexpr int MaxBody = 1048576;
    static constexpr qint64 MaxPendingBytes = 8 * 1024 * 1024;

    CamVideoServer(const CamOptions& options, CamDevice* device, QObject* parent = nullptr);
    ~CamVideoServer() override;

    bool Open(QString& error);

    // One frame of the video channel around an access unit.
    static QByteArray Frame(const std::vector<uint8_t>& au, quint32 counter, bool key, quint64 sendTimeUs);

private slots:
    void onHdConnection();
    void onSdConnection();
    void onTick();

private:
    struct Client {
        QTcpSocket* socket;
        bool hd;
        bool waitKey;
        QString peer;
    };
    // One picture stream (live encoder, or the shared file).
    struct Stream {
        CamEncoder encoder;
        QSize size;
        quint32 counter = 0;
        std::vector<uint8_t> params;
    };

    void accept(QTcpServer* server, bool hd);
    void dropClient(QTcpSocket* socket);
    bool produce(Stream& stream, bool hd, bool forceKey, std::vector<uint8_t>& au, bool& key);
    void deliver(bool hd, const std::vector<uint8_t>& au, bool key, quint32 counter);

    CamOptions m_options;
    CamDevice* m_device;
    QTcpServer* m_hdServer = nullptr;
    QTcpServer* m_sdServer = nullptr;
    QList<Client> m_clients;
    QTimer m_tick;
    Stream m_hd;
    Stream m_sd;
    std::unique_ptr<annexb::FileSource> m_file;
};
