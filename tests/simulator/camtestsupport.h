#pragma once
// The simulator tests' camera and a bare client talking to it over loopback.
#include "camprocess.h"
#include "testsupport.h"

#include <QTcpSocket>
#include <QtEndian>

namespace camtest {

// The simulator's own loopback address and command port in these tests.
inline const char* kAddress = "127.0.0.9";
inline const quint16 kCommandPort = 2900;

// brevant-cam on the simulator tests' own address and command port, at 320x240.
class Cam : public CamProcess {
public:
    bool start(const QStringList& extra = {}, const QString& address = kAddress)
    {
        return startWith(
            address, QStringList {"--command-port", QString::number(kCommandPort), "--size", "320x240"} + extra);
    }
    // A console command (--console) and its answer line.
    QString console(const QString& line) { return QString::fromUtf8(CamProcess::console(line.toUtf8(), 10000)); }
};

// A bare command-channel client that reads whole frames.
class Raw {
public:
    bool connect(quint16 port = kCommandPort, const QString& address = kAddress)
    {
        m_socket.connectToHost(address, port);
        return m_socket.waitForConnected(5000);
    }
    void send(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    // One frame (header to trailer), or empty after the timeout.
    QByteArray frame(int ms = 5000)
    {
        QByteArray out;
        testsupport::waitFor(
            [&] {
                if (m_socket.bytesAvailable() < 8)
                    return false;
                const QByteArray head = m_socket.peek(8);
                const quint32 length = qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(head.constData()) + 4);
                if (m_socket.bytesAvailable() < length)
                    return false;
                out = m_socket.read(length);
                return true;
            },
            ms);
        return out;
    }
    // The next frame whose type differs from skipType.
    QByteArray frameNot(quint32 skipType, int ms = 5000)
    {
        for (;;) {
            const QByteArray f = frame(ms);
            if (f.size() < 4 || qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(f.constData())) != skipType)
                return f;
        }
    }
    bool waitClosed(int ms = 5000)
    {
        return m_socket.state() == QAbstractSocket::UnconnectedState || m_socket.waitForDisconnected(ms);
    }
    QTcpSocket& socket() { return m_socket; }

private:
    QTcpSocket m_socket;
};

inline quint32 word(const QByteArray& b, int offset)
{
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(b.constData()) + offset);
}

} // namespace camtest
