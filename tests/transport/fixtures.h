#pragma once
// Small peers and recording sinks for the transport tests.
#include "IMediaTransport.h"
#include "framebytes.h"
#include "testsupport.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest/QtTest>

#include <functional>

// Records what a session delivers; hooks let a test act from inside a callback.
class RecordingSink : public IMediaTransportSink {
public:
    struct Command {
        int type;
        QByteArray rest; // the fields and the trailer, as the stream held them
    };
    QList<Command> commands;
    QList<QByteArray> videos;
    QList<const char*> videoPointers;
    QList<int> disconnects;
    QList<IMediaTransport*> disconnectTransports;
    bool commandResult = true;
    std::function<void(int type)> onCommand;
    std::function<void(const char* data, long length)> onVideo;
    std::function<void(int reason, IMediaTransport*)> onDisconnect;

    void OnTransportDisconnect(int reason, IMediaTransport* transport) override
    {
        disconnects << reason;
        disconnectTransports << transport;
        if (onDisconnect)
            onDisconnect(reason, transport);
    }
    bool OnRecvCommand(int type, QDataStream& stream, IMediaTransport*) override
    {
        QByteArray rest = stream.device() ? stream.device()->readAll() : QByteArray();
        commands << Command {type, rest};
        if (onCommand)
            onCommand(type);
        return commandResult;
    }
    void OnRecvVideoData(char const* data, long length, IMediaTransport*) override
    {
        videos << QByteArray(data, int(length));
        videoPointers << data;
        if (onVideo)
            onVideo(data, length);
    }
    void OnRecvAudioData(char const*, long, IMediaTransport*) override { ++audioCalls; }
    int audioCalls = 0;

    QList<int> commandTypes() const
    {
        QList<int> t;
        for (const Command& c : commands)
            t << c.type;
        return t;
    }
};

// The owner side of a connector or acceptor; attaches `sink` on code 0 when set.
class RecordingIndication : public IMediaTransportIndication {
public:
    struct Event {
        IMediaTransport* transport;
        int code;
    };
    QList<Event> indications;
    QStringList order;
    int notSynced = 0;
    int videoConnected = 0;
    int loginAsked = 0;
    IMediaTransportSink* sink = nullptr;
    QString name = "srv";
    QString password;
    QSize videoSize {1024, 768};
    std::function<void(IMediaTransport*, int)> onIndication;

    void OnLoginInfomation(QString& n, QString& p, int& number, QSize& size) override
    {
        ++loginAsked;
        n = name;
        p = password;
        number = 0;
        size = videoSize;
    }
    void OnTransportIndication(IMediaTransport* transport, int code) override
    {
        indications << Event {transport, code};
        order << QString("indication %1").arg(code);
        if (code == 0 && transport && sink)
            transport->OpenWith(sink);
        if (onIndication)
            onIndication(transport, code);
    }
    void OnDeviceStateNotSynced() override
    {
        ++notSynced;
        order << "notSynced";
    }
    void OnVideoConnectSuccess() override
    {
        ++videoConnected;
        order << "videoConnected";
    }
    int count(int code) const
    {
        int n = 0;
        for (const Event& e : indications)
            n += e.code == code;
        return n;
    }
};

// A listening peer that records, per accepted connection, every byte it reads.
class PeerServer : public QObject {
public:
    QTcpServer server;
    QList<QTcpSocket*> sockets;
    QList<QByteArray> received;
    // Called on every read with the connection index; may answer.
    std::function<void(int index)> onData;

    bool listen(const QHostAddress& address, quint16 port = 0)
    {
        if (!m_hooked) {
            connect(&server, &QTcpServer::newConnection, this, [this] { accept(); });
            m_hooked = true;
        }
        return server.listen(address, port);
    }
    quint16 port() const { return server.serverPort(); }
    QTcpSocket* last() const { return sockets.isEmpty() ? nullptr : sockets.last(); }
    QByteArray all(int index = -1) const
    {
        if (received.isEmpty())
            return QByteArray();
        return index < 0 ? received.last() : received.value(index);
    }
    bool waitConnections(int n, int ms = 5000)
    {
        return testsupport::waitFor([&] { return sockets.size() >= n; }, ms);
    }
    bool waitBytes(int n, int index = -1, int ms = 5000)
    {
        return testsupport::waitFor([&] { return all(index).size() >= n; }, ms);
    }

private:
    bool m_hooked = false;
    void accept()
    {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            const int index = sockets.size();
            sockets << s;
            received << QByteArray();
            connect(s, &QTcpSocket::readyRead, this, [this, s, index] {
                received[index] += s->readAll();
                if (onData)
                    onData(index);
            });
        }
    }
};

// Processes events for a while (for checks that something does NOT happen).
inline void settle(int ms = 100)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

inline int countLines(const testsupport::LogCapture& log, const QString& text)
{
    int n = 0;
    for (const QString& line : log.lines())
        n += line.contains(text);
    return n;
}
