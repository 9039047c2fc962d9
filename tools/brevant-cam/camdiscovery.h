#pragma once
// The camera's discovery responder: answers every search PDU that reaches UDP
// 14101 with its own new search PDU, sent to the asker's address on 14101.
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>

class QUdpSocket;
class CamDevice;
struct CamOptions;

class CamDiscovery : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 Port = 14101;
    // Answers per second, so that a flood of searches cannot make a flood of answers.
    static constexpr int MaxAnswersPerSecond = 100;

    CamDiscovery(const CamOptions& options, CamDevice* device, QObject* parent = nullptr);
    bool Open(QString& error);

    // The answer datagram: a new search PDU ending with the complement of its type.
    static QByteArray Answer(const QString& key, const QString& name, quint16 commandPort, int connections);

private slots:
    void onReadyRead();

private:
    QUdpSocket* m_socket = nullptr;
    CamDevice* m_device;
    QString m_key;
    QString m_name;
    QHostAddress m_bind;
    quint16 m_commandPort;
    bool m_listenAny = false;
    QElapsedTimer m_window;
    int m_answersInWindow = 0;
};
