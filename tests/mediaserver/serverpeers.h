#pragma once
// Raw client peers for the media server tests: plain sockets from a chosen
// loopback address that log in with hand-built PDUs, reply to a logout and
// cut the server's 24-byte frames out of the video channel.
#include "mediaclient.h"
#include "mediaserver.h"
#include "testsupport.h"

#include <QDataStream>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <memory>

namespace serverpeers {

const QHostAddress kServerAddress("127.0.0.21");

constexpr quint32 kLoginRqst = 0x7FFA0321u;
constexpr quint32 kLoginResp = 0x7FFA0322u;
constexpr quint32 kLogout = 0x7FFA0324u;
// A device-range command that both sides pass through untouched.
constexpr quint32 kTestCommand = 0x7FFA1001u;

inline QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint32>(v, reinterpret_cast<uchar*>(b.data()));
    return b;
}

inline QByteArray lengthPrefixed(const QByteArray& bytes)
{
    return le32(quint32(bytes.size())) + bytes;
}

// type, length, fields, trailer (complement of the type).
inline QByteArray commandFrame(quint32 type, const QByteArray& fields)
{
    return le32(type) + le32(quint32(12 + fields.size())) + fields + le32(~type);
}

// Login request: identity, ip, password, two zero numbers.
inline QByteArray loginRequest(const QByteArray& identity, const QByteArray& ip, const QByteArray& password)
{
    return commandFrame(kLoginRqst, lengthPrefixed(identity) + lengthPrefixed(ip) + lengthPrefixed(password) + le32(0) + le32(0));
}

// The result field of a login response frame; 1 when the frame is too short.
inline quint32 loginResult(const QByteArray& answer)
{
    if (answer.size() < 12)
        return 1;
    const quint32 nameLength = qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(answer.constData()) + 8);
    if (quint32(answer.size()) < 12 + nameLength + 4)
        return 1;
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(answer.constData()) + 12 + nameLength);
}

// One frame of the server's video channel.
struct ServerFrame {
    quint32 magic = 0;
    quint32 constant = 0;
    quint32 payloadSize = 0;
    qint32 kind = 0;
    quint32 version = 0;
    quint32 number = 0;
    QByteArray payload;
};

// Takes every complete frame off the front of in.
inline QList<ServerFrame> takeServerFrames(QByteArray& in)
{
    QList<ServerFrame> frames;
    for (;;) {
        if (in.size() < 24)
            break;
        const uchar* p = reinterpret_cast<const uchar*>(in.constData());
        ServerFrame f;
        f.magic = qFromLittleEndian<quint32>(p);
        f.constant = qFromLittleEndian<quint32>(p + 4);
        f.payloadSize = qFromLittleEndian<quint32>(p + 8);
        f.kind = qFromLittleEndian<qint32>(p + 12);
        f.version = qFromLittleEndian<quint32>(p + 16);
        f.number = qFromLittleEndian<quint32>(p + 20);
        if (f.magic != 0x44524F4Bu || f.payloadSize > 64u * 1024 * 1024) {
            // Not a frame boundary: keep the bytes so that the test sees them.
            break;
        }
        if (quint32(in.size()) < 24 + f.payloadSize)
            break;
        f.payload = in.mid(24, int(f.payloadSize));
        in.remove(0, 24 + int(f.payloadSize));
        frames.append(f);
    }
    return frames;
}

// Takes every complete command frame off the front of in (whole frames, trailer included).
inline QList<QByteArray> takeCommandFrames(QByteArray& in)
{
    QList<QByteArray> frames;
    while (in.size() >= 8) {
        const quint32 length = qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(in.constData()) + 4);
        if (length < 12 || length > 1024 * 1024 || quint32(in.size()) < length)
            break;
        frames.append(in.left(int(length)));
        in.remove(0, int(length));
    }
    return frames;
}

inline quint32 frameType(const QByteArray& frame)
{
    return frame.size() >= 4 ? qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(frame.constData())) : 0;
}

// Ports free on the server address, picked together so that they differ.
struct FreePorts {
    quint16 command = 0;
    quint16 media = 0;
    FreePorts()
    {
        QTcpServer a, b;
        a.listen(kServerAddress, 0);
        b.listen(kServerAddress, 0);
        command = a.serverPort();
        media = b.serverPort();
    }
};

class RawClient : public QObject {
public:
    explicit RawClient(const QString& from) : m_from(from)
    {
        connect(&cmd, &QTcpSocket::readyRead, this, [this] { onCommand(); });
        connect(&video, &QTcpSocket::readyRead, this, [this] { videoIn += video.readAll(); });
    }

    bool connectCommand(quint16 port)
    {
        cmd.bind(QHostAddress(m_from), 0);
        cmd.connectToHost(kServerAddress, port);
        return cmd.waitForConnected(3000);
    }
    bool connectVideo(quint16 port)
    {
        video.bind(QHostAddress(m_from), 0);
        video.connectToHost(kServerAddress, port);
        return video.waitForConnected(3000);
    }
    void sendLogin(const QByteArray& password)
    {
        cmd.write(loginRequest("raw", m_from.toLatin1(), password));
    }
    // Login, wait for the answer; returns the answer frame (empty on timeout).
    QByteArray login(quint16 port, const QByteArray& password)
    {
        if (!connectCommand(port))
            return {};
        sendLogin(password);
        if (!testsupport::waitFor([&] { return !commandsOfType(kLoginResp).isEmpty(); }, 3000))
            return {};
        return commandsOfType(kLoginResp).first();
    }
    void sendCommand(quint32 value) { cmd.write(commandFrame(kTestCommand, le32(value))); }

    QList<QByteArray> commandsOfType(quint32 type) const
    {
        QList<QByteArray> out;
        for (const QByteArray& f : commands)
            if (frameType(f) == type)
                out.append(f);
        return out;
    }
    QList<ServerFrame> takeFrames() { return takeServerFrames(videoIn); }
    bool closedByServer() const
    {
        return cmd.state() == QAbstractSocket::UnconnectedState;
    }

    QTcpSocket cmd;
    QTcpSocket video;
    QByteArray cmdRaw;   // every byte read on the command channel
    QByteArray videoIn;  // video bytes not yet taken as frames
    QList<QByteArray> commands;
    bool replyLogout = true;

private:
    void onCommand()
    {
        const QByteArray bytes = cmd.readAll();
        cmdRaw += bytes;
        m_cmdPending += bytes;
        for (const QByteArray& f : takeCommandFrames(m_cmdPending)) {
            commands.append(f);
            if (frameType(f) == kLogout && replyLogout)
                cmd.write(commandFrame(kLogout, le32(0)));
        }
    }

    QString m_from;
    QByteArray m_cmdPending;
};

// Records the commands the server hands to its owner.
class RecordingSourceSink : public IMediaSourceSink {
public:
    bool OnCommdReceived(int type, QDataStream& stream) override
    {
        quint32 value = 0;
        stream >> value;
        received.append(qMakePair(type, value));
        return true;
    }
    QList<QPair<int, quint32>> received;
};

// A server open on the test address with free ports.
struct OpenServer {
    RecordingSourceSink sink;
    FreePorts ports;
    std::unique_ptr<CMediaServer> server {new CMediaServer(nullptr)};
    bool open(const QString& password = QString())
    {
        server->SetListenAddress(kServerAddress);
        server->SetLoginPassword(password);
        return server->Openn(&sink, IMediaTransport::MakeAddress("127.0.0.21", ports.command), MediaFlagVideo,
                             short(ports.media));
    }
    // Logs client in and connects its video channel; true once the server serves it.
    bool attach(RawClient& client, const QByteArray& password = QByteArray())
    {
        const int before = server->ClientCount();
        const QByteArray answer = client.login(ports.command, password);
        if (loginResult(answer) != 0)
            return false;
        if (!client.connectVideo(ports.media))
            return false;
        return testsupport::waitFor([&] { return server->ClientCount() == before + 1; }, 3000);
    }
};

} // namespace serverpeers
