#pragma once
// Running brevant-cam from a test and talking to it over loopback.
#include "testsupport.h"

#include <QProcess>
#include <QTcpSocket>
#include <QtEndian>
#include <csignal>

namespace camtest {

// The simulator's own loopback address and command port in these tests.
inline const char* kAddress = "127.0.0.9";
inline const quint16 kCommandPort = 2900;

inline QString camPath()
{
    return qEnvironmentVariable("BREVANT_BINARY_DIR") + QStringLiteral("/bin/brevant-cam");
}

class Cam {
public:
    bool start(const QStringList& extra = {}, const QString& address = kAddress)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(camPath(),
            QStringList {"--bind", address, "--command-port", QString::number(kCommandPort), "--size", "320x240"}
                + extra);
        if (!m_process.waitForStarted(5000))
            return false;
        if (waitLog("ready:"))
            return true;
        qWarning().noquote() << "brevant-cam did not get ready:" << QString::fromLocal8Bit(log());
        return false;
    }
    bool waitLog(const QString& text, int ms = 10000)
    {
        const QByteArray t = text.toUtf8();
        return testsupport::waitFor(
                   [&] {
                       m_log += m_process.readAll();
                       return m_log.contains(t) || m_process.state() == QProcess::NotRunning;
                   },
                   ms) &&
               m_log.contains(t);
    }
    QByteArray log() { return m_log += m_process.readAll(); }
    // A console command (--console) and its answer line.
    QString console(const QString& line, int ms = 10000)
    {
        const int from = log().size();
        m_process.write((line + QLatin1Char('\n')).toUtf8());
        QString answer;
        testsupport::waitFor(
            [&] {
                const int at = log().indexOf("console: ", from);
                const int end = at < 0 ? -1 : m_log.indexOf('\n', at);
                if (end > at)
                    answer = QString::fromUtf8(m_log.mid(at, end - at));
                return end > at || m_process.state() == QProcess::NotRunning;
            },
            ms);
        return answer;
    }
    bool signalAndWait(int sig)
    {
        ::kill(pid_t(m_process.processId()), sig);
        if (!m_process.waitForFinished(5000))
            return false;
        m_log += m_process.readAll();
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    ~Cam()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_log;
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
