#pragma once
// One client's command channel: cuts frames out of the TCP stream, answers
// the session PDUs, runs the camera's half of state synchronisation, and
// hands controls, image requests and video-play commands to the device.
#include <QByteArray>
#include <QObject>
#include <QString>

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

    CamSession(QTcpSocket* socket, CamDevice* device, QObject* parent = nullptr);
    ~CamSession() override;

    const QString& Peer() const { return m_peer; }
    bool Send(const CPduBase& pdu);
    // A change of the device: numbered and sent once the client has asked for
    // notifications; until then remembered, and sent whole after the answer.
    void SendChange(const CamChange& change);
    void SendFileName(const QString& name);
    void SendImage(unsigned command, const QString& name, const QByteArray& jpeg, unsigned commandFlag);
    void SendVideoPlayQuery();

    bool Notifying() const { return m_notifying; }
    unsigned TimeStamp() const { return m_stamp; }

signals:
    void closed(CamSession* session);

private slots:
    void onReadyRead();
    void onDisconnected();

private:
    bool dispatch(quint32 type, QDataStream& body);
    void onStateSync(QDataStream& body);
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
};
