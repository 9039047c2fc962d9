#pragma once
// A scripted camera for wire-level tests: a command port and the two media
// ports on one loopback address, recording every byte the client sends.
#include "testsupport.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

class FakeCamera : public QObject {
    Q_OBJECT
public:
    explicit FakeCamera(const QString& ip, quint16 commandPort = 2000) : m_ip(ip)
    {
        m_ok = m_command.listen(QHostAddress(ip), commandPort) && m_videoHd.listen(QHostAddress(ip), 5544) &&
               m_videoSd.listen(QHostAddress(ip), 5545);
        connect(&m_command, &QTcpServer::newConnection, this, [this] {
            m_session = m_command.nextPendingConnection();
            ++m_sessions;
            connect(m_session, &QTcpSocket::readyRead, this, [this] { m_received += m_session->readAll(); });
        });
        auto acceptVideo = [this](QTcpServer* server, int port) {
            connect(server, &QTcpServer::newConnection, this, [this, server, port] {
                m_video = server->nextPendingConnection();
                m_videoPort = port;
                ++m_videoConnections;
            });
        };
        acceptVideo(&m_videoHd, 5544);
        acceptVideo(&m_videoSd, 5545);
    }

    bool ok() const { return m_ok; }
    QString address() const { return QString("%1:%2").arg(m_ip).arg(m_command.serverPort()); }
    bool connected() const { return m_session && m_session->state() == QAbstractSocket::ConnectedState; }
    bool videoConnected() const { return m_video && m_video->state() == QAbstractSocket::ConnectedState; }
    int videoPort() const { return m_videoPort; }
    int videoConnections() const { return m_videoConnections; }
    int sessions() const { return m_sessions; }

    void send(const QByteArray& bytes)
    {
        if (m_session) {
            m_session->write(bytes);
            m_session->flush();
        }
    }
    void sendHex(const char* text) { send(testsupport::hex(text)); }
    void drop()
    {
        if (m_session)
            m_session->abort();
    }

    // The next complete frame the client sent (by its length field), or empty
    // when none arrives within timeoutMs.
    QByteArray nextFrame(int timeoutMs = 3000)
    {
        auto complete = [this] {
            if (m_received.size() < 8)
                return false;
            const quint32 length = quint32(quint8(m_received[4])) | quint32(quint8(m_received[5])) << 8 |
                                   quint32(quint8(m_received[6])) << 16 | quint32(quint8(m_received[7])) << 24;
            return length >= 12 && quint32(m_received.size()) >= length;
        };
        if (!testsupport::waitFor(complete, timeoutMs))
            return QByteArray();
        const int length = int(quint8(m_received[4])) | int(quint8(m_received[5])) << 8 |
                           int(quint8(m_received[6])) << 16 | int(quint8(m_received[7])) << 24;
        const QByteArray frame = m_received.left(length);
        m_received.remove(0, length);
        return frame;
    }
    // Skips keep-alives (the client sends one every 5 s).
    QByteArray nextNonKeepAlive(int timeoutMs = 3000)
    {
        for (;;) {
            const QByteArray f = nextFrame(timeoutMs);
            if (f.isEmpty() || !f.startsWith(testsupport::hex("23 03 FA 7F")))
                return f;
        }
    }
    bool nothingReceived(int ms)
    {
        QTest::qWait(ms);
        return m_received.isEmpty();
    }
    void clear() { m_received.clear(); }

private:
    QString m_ip;
    bool m_ok = false;
    QTcpServer m_command;
    QTcpServer m_videoHd;
    QTcpServer m_videoSd;
    QPointer<QTcpSocket> m_session;
    QPointer<QTcpSocket> m_video;
    int m_videoPort = 0;
    int m_videoConnections = 0;
    int m_sessions = 0;
    QByteArray m_received;
};
