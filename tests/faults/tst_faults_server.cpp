// CMediaServer under load: 8 clients, each from its own loopback address,
// log in, take the video and leave again (politely, abruptly, or half way
// through logging in) for the whole run, while another thread hands the
// server 30 frames a second. The server's pool holds only what was in flight,
// memory stays flat, every frame arrives whole and in order.
//
// 12 s by default; BREVANT_FAULTS_LONG=1 runs the full 60 s.
#include "faultsupport.h"
#include "mediaserver.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <climits>
#include <random>
#include <thread>

using namespace faults;

namespace {

// Differs from every client address, which are all 127.0.9.x, so both ends stay on the loopback
// interface yet are told apart by IP.
const QString kServerIp = QStringLiteral("127.0.8.200");
constexpr quint32 kLoginRqst = 0x7FFA0321u;
constexpr quint32 kLoginResp = 0x7FFA0322u;
constexpr quint32 kKeepAlive = 0x7FFA0323u;
constexpr quint32 kLogout = 0x7FFA0324u;
const QByteArray kPassword = "load-test";

// The wire order is little-endian whatever the host is, so the bytes are converted here rather
// than copied from memory.
QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint32>(v, reinterpret_cast<uchar*>(b.data()));
    return b;
}

// Length first and no terminator: "load" becomes 8 bytes, the length 4 and then the four letters.
QByteArray str(const QByteArray& s)
{
    return le32(quint32(s.size())) + s;
}

// A command frame is type, total length, fields, then the type inverted. The 12 counts the three
// words around the fields, so a logout with one le32(0) field has length 16. onCommand() relies on
// the same layout when it cuts frames apart.
QByteArray command(quint32 type, const QByteArray& fields)
{
    return le32(type) + le32(quint32(12 + fields.size())) + fields + le32(~type);
}

// Does no bounds check: the caller must already know that at + 4 bytes are present.
quint32 rd32(const QByteArray& b, int at)
{
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(b.constData()) + at);
}

// The payload of the producer's frame n: n, then a byte pattern from it.
QByteArray payloadFor(quint32 n, int size)
{
    // The size must be at least 4, as the number overwrites the first four bytes. Frame 258
    // (0x102) starts 02 01 00 00 and is filled with 02 from there on.
    QByteArray p(size, char(n & 0xFF));
    qToLittleEndian<quint32>(n, reinterpret_cast<uchar*>(p.data()));
    return p;
}

// Works out the fill from the number stored in the payload itself, so the reader needs no copy of
// what was sent. A cut, shifted or mixed frame shows up as a byte that differs from the fill.
bool payloadIntact(const QByteArray& p)
{
    if (p.size() < 4)
        return false;
    const char fill = char(rd32(p, 0) & 0xFF);
    for (int i = 4; i < p.size(); ++i)
        if (p[i] != fill)
            return false;
    return true;
}

// One client: connects from its own address, logs in, opens the video
// channel, reads frames, answers the server's logout, and leaves after a
// while in one of three ways, then comes back.
class LoadClient : public QObject {
public:
    // The values double as indexes into leaves[], so they must stay 0 to 2.
    enum Leave { Polite, Abrupt, DuringLogin };

    LoadClient(int index, quint16 commandPort, quint16 mediaPort)
        : m_ip(QStringLiteral("127.0.9.%1").arg(index + 1)), m_commandPort(commandPort), m_mediaPort(mediaPort),
          m_rng(1000u + unsigned(index))
    {
        // One timer serves three purposes: giving up during login, ending a session and coming
        // back. Starting it for one cancels the others, and onTimer() tells them apart by the
        // state of the command socket.
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { onTimer(); });
        m_keepAlive.setInterval(1000);
        connect(&m_keepAlive, &QTimer::timeout, this, [this] {
            if (m_cmd && m_cmd->state() == QAbstractSocket::ConnectedState)
                m_cmd->write(command(kKeepAlive, le32(quint32(++m_keepAlivesSent))));
        });
    }

    void begin() { connectCommand(); }
    // Leaves the sockets open on purpose: the client goes on reading frames and answering logouts,
    // but no longer leaves or reconnects by itself.
    void finish()
    {
        m_stopping = true;
        m_timer.stop();
        m_keepAlive.stop();
    }
    bool inSession() const { return m_video && m_video->state() == QAbstractSocket::ConnectedState; }
    void leavePolitely() { leave(Polite); }

    // These counters run over all sessions of the client; reconnecting does not reset them.
    int sessions = 0;         // video channels opened
    int frames = 0;           // whole frames read
    qint64 bytes = 0;
    int broken = 0;           // frames with a bad header or payload
    QString firstBroken;
    int outOfOrder = 0;       // frame numbers not increasing within a session
    int loginFailures = 0;
    int keepAliveEchoes = 0;
    int leaves[3] = {0, 0, 0};
    int logoutsAnswered = 0;

private:
    void connectCommand()
    {
        if (m_stopping)
            return;
        // The old sockets must be gone before m_cmd is overwritten, and m_video must be null again
        // until the new login succeeds.
        drop();
        m_cmd = new QTcpSocket(this);
        // Half a command left from the last connection would shift every frame boundary of the new
        // one.
        m_cmdIn.clear();
        // Binding before connecting fixes the source address the server sees; port 0 lets the
        // system choose the port.
        m_cmd->bind(QHostAddress(m_ip), 0);
        connect(m_cmd, &QTcpSocket::connected, this, [this] {
            m_cmd->write(command(kLoginRqst, str("load") + str(m_ip.toLatin1()) + str(kPassword) + le32(0) + le32(0)));
            // Now and then the client gives up while logging in.
            if (nextLeave() == DuringLogin)
                m_timer.start(int(m_rng() % 30));
        });
        connect(m_cmd, &QTcpSocket::readyRead, this, [this] { onCommand(); });
        // After a polite leave, or when the server closes the connection, this signal is what
        // brings the client back.
        connect(m_cmd, &QTcpSocket::disconnected, this, [this] { scheduleReturn(); });
        m_cmd->connectToHost(QHostAddress(kServerIp), m_commandPort);
    }

    Leave nextLeave()
    {
        // Drawn once per connection and kept until leave() sets it back to -1, so the connect
        // handler, the login answer and the timer all act on the same choice. About 1 in 6 gives
        // up during login; the rest split evenly between polite and abrupt.
        if (m_leaveChosen < 0)
            m_leaveChosen = int(m_rng() % 6 == 0 ? DuringLogin : (m_rng() % 2 ? Polite : Abrupt));
        return Leave(m_leaveChosen);
    }

    void onCommand()
    {
        // TCP may deliver part of a command or several at once, so bytes collect here and only
        // complete frames are taken out.
        m_cmdIn += m_cmd->readAll();
        while (m_cmdIn.size() >= 8) {
            const quint32 type = rd32(m_cmdIn, 0), length = rd32(m_cmdIn, 4);
            // Less than 12 cannot hold the three fixed words, and the upper limit stops a corrupt
            // length from making the client wait for ever. With the length unusable the next frame
            // cannot be found, so the buffer is dropped.
            if (length < 12 || length > 65536) {
                noteBroken(QStringLiteral("command frame type %1 length %2").arg(type, 0, 16).arg(length));
                m_cmdIn.clear();
                return;
            }
            if (quint32(m_cmdIn.size()) < length)
                return;
            const QByteArray f = m_cmdIn.left(int(length));
            m_cmdIn.remove(0, int(length));
            if (type == kLoginResp) {
                // The result follows a string of variable length: with nameLength 5 it sits at
                // offset 17 and the frame needs 21 bytes. A shorter frame yields 1 and so counts
                // as a login failure.
                const quint32 nameLength = rd32(f, 8);
                const quint32 result = f.size() >= int(16 + nameLength) ? rd32(f, 12 + int(nameLength)) : 1;
                if (result != 0) {
                    ++loginFailures;
                } else if (nextLeave() != DuringLogin) {
                    // A client due to leave during login never gets here, even if the answer beats
                    // its timer; it waits for the timer without a video channel.
                    connectVideo();
                }
            } else if (type == kKeepAlive) {
                ++keepAliveEchoes;
            } else if (type == kLogout) {
                ++logoutsAnswered;
                // Only answers; the socket is not closed here, and the disconnected signal takes
                // over once the connection ends.
                m_cmd->write(command(kLogout, le32(0)));
            }
        }
    }

    void noteBroken(const QString& what)
    {
        // The old value is tested, so only the first fault is kept as text while the count goes
        // on.
        if (!broken++)
            firstBroken = m_ip + ": " + what;
    }

    void connectVideo()
    {
        m_video = new QTcpSocket(this);
        m_videoIn.clear();
        // Order is checked within one session only. Starting from 0 means the first frame must
        // carry a number of at least 1.
        m_lastNumber = 0;
        m_video->bind(QHostAddress(m_ip), 0);
        connect(m_video, &QTcpSocket::connected, this, [this] {
            ++sessions;
            m_keepAlive.start();
            // The session lasts from 1.5 s to just under 6 s, counted from the opening of the
            // video channel.
            m_timer.start(1500 + int(m_rng() % 4500));
        });
        connect(m_video, &QTcpSocket::readyRead, this, [this] { onVideo(); });
        m_video->connectToHost(QHostAddress(kServerIp), m_mediaPort);
    }

    void onVideo()
    {
        m_videoIn += m_video->readAll();
        // Complete frames are stepped over with this offset and removed together at the end, which
        // saves moving the rest of the buffer once per frame.
        int at = 0;
        while (m_videoIn.size() - at >= 24) {
            const quint32 magic = rd32(m_videoIn, at), size = rd32(m_videoIn, at + 8), number = rd32(m_videoIn, at + 20);
            // The header is 24 bytes, and the word at offset 12 is not checked. The size limit
            // also keeps 24 + size and the int casts below far from overflow.
            if (magic != 0x44524F4Bu || rd32(m_videoIn, at + 4) != 10000 || rd32(m_videoIn, at + 16) != 1 ||
                size > 4u * 1024 * 1024) {
                noteBroken(QStringLiteral("video header magic %1 size %2 after %3 frames").arg(magic, 0, 16).arg(size).arg(frames));
                m_videoIn.clear();
                return;
            }
            // Must break, not return: the frames already read still have to be removed below, or
            // they would be counted again on the next call.
            if (quint32(m_videoIn.size() - at) < 24 + size)
                break;
            const QByteArray payload = m_videoIn.mid(at + 24, int(size));
            // A bad payload does not upset the framing, so the frame still counts in frames and
            // bytes and reading goes on.
            if (!payloadIntact(payload))
                noteBroken(QStringLiteral("payload of frame %1").arg(number));
            if (number <= m_lastNumber)
                ++outOfOrder;
            m_lastNumber = number;
            ++frames;
            bytes += size;
            at += 24 + int(size);
        }
        m_videoIn.remove(0, at);
    }

    void onTimer()
    {
        if (m_stopping)
            return;
        // An unconnected command socket means the pause is over, or that a connection attempt
        // failed; both call for a new attempt. In any other state the timer ends the current stay.
        if (m_cmd && m_cmd->state() == QAbstractSocket::UnconnectedState) {
            connectCommand();
            return;
        }
        leave(nextLeave());
    }

    void leave(Leave how)
    {
        ++leaves[how];
        // Clears the choice so that the next connection draws a new one.
        m_leaveChosen = -1;
        m_keepAlive.stop();
        if (how == Polite && m_cmd) {
            // disconnectFromHost() closes only after pending data is written, so the logout still
            // goes out. The return is not scheduled here; it waits for the disconnected signal.
            m_cmd->write(command(kLogout, le32(0)));
            m_cmd->flush();
            m_cmd->disconnectFromHost();
            if (m_video)
                m_video->disconnectFromHost();
        } else {
            // Covers both Abrupt and DuringLogin: abort() closes at once, drops unsent data and
            // sends no logout.
            if (m_video)
                m_video->abort();
            if (m_cmd)
                m_cmd->abort();
            // Called directly because a socket that never got connected gives no disconnected
            // signal. If the signal came as well, the second call merely restarts the timer.
            scheduleReturn();
        }
    }

    void scheduleReturn()
    {
        m_keepAlive.stop();
        // Without this check a disconnect after finish() would start the timer again.
        if (m_stopping)
            return;
        // A pause of 100 to 599 ms, so the clients do not come back in step.
        m_timer.start(100 + int(m_rng() % 500));
    }

    void drop()
    {
        for (QTcpSocket** s : {&m_cmd, &m_video}) {
            // The signals are cut first, otherwise abort() could run scheduleReturn() for a socket
            // being replaced. deleteLater() lets events still under way for the socket finish, and
            // the null pointer keeps later checks from touching it.
            if (*s) {
                (*s)->disconnect(this);
                (*s)->abort();
                (*s)->deleteLater();
                *s = nullptr;
            }
        }
    }

    QString m_ip;
    quint16 m_commandPort, m_mediaPort;
    std::mt19937 m_rng;
    QTcpSocket* m_cmd = nullptr;
    QTcpSocket* m_video = nullptr;
    QByteArray m_cmdIn, m_videoIn;
    quint32 m_lastNumber = 0;
    QTimer m_timer, m_keepAlive;
    int m_leaveChosen = -1;
    // Runs on across sessions, so the keep-alive number does not restart after a reconnect.
    int m_keepAlivesSent = 0;
    bool m_stopping = false;
};

// Owns the server for its whole life, so that no object crosses between the
// threads through Qt's queues (whose locks ThreadSanitizer cannot see); what
// the test reads goes through atomics or the pool's own lock.
class ServerThread : public QThread {
public:
    ServerThread(quint16 commandPort, quint16 mediaPort) : m_commandPort(commandPort), m_mediaPort(mediaPort) {}
    // A test that failed half way still ends the thread.
    ~ServerThread() override
    {
        // Destroying a running QThread is fatal, and run() writes to members of this class, so the
        // wait has to happen before they go.
        quit();
        wait();
    }

    // Points to a local of run(). Read it only after an acquire load of state has given 1, and do
    // not use it once the thread has been told to quit.
    CMediaServer* server = nullptr;
    std::atomic<int> state {0}; // 1 open, 2 failed to open, 3 closed
    // The first two start with different values, so comparing them before the server has closed
    // fails instead of passing by chance.
    std::atomic<int> freeAfterClose {-1}, madeAfterClose {-2}, clientsAfterClose {-1};

protected:
    void run() override
    {
        // Created inside run() so that the server and its child objects belong to this thread and
        // its event loop.
        CMediaServer s(nullptr);
        s.SetListenAddress(QHostAddress(kServerIp));
        s.SetLoginPassword(QString::fromLatin1(kPassword));
        const bool ok =
            s.Openn(nullptr, IMediaTransport::MakeAddress(kServerIp, m_commandPort), MediaFlagVideo, short(m_mediaPort));
        server = &s;
        // The release store comes after the pointer is set, so whoever sees the new state also
        // sees the pointer.
        state.store(ok ? 1 : 2, std::memory_order_release);
        if (ok)
            exec();
        // Reached when quit() ends exec(). The counts are taken after Close() but before s is
        // destroyed, and state 3 is stored last to publish them.
        s.Close();
        freeAfterClose = s.MediaBuffer().FreeCount();
        madeAfterClose = s.MediaBuffer().BufferCount();
        clientsAfterClose = s.ClientCount();
        state.store(3, std::memory_order_release);
    }

private:
    quint16 m_commandPort, m_mediaPort;
};

quint16 freePort()
{
    // The system picks the port, and the listener closes on return. A later call can therefore
    // give the same number, which is why the tests draw again until their two ports differ.
    QTcpServer s;
    s.listen(QHostAddress(kServerIp), 0);
    return s.serverPort();
}

} // namespace

// Qt Test runs the private slots in the order they are declared.
class TestFaultsServer : public QObject {
    Q_OBJECT
private slots:
    void eightClientsChurn();
    void stalledClient();
};

// A client that logs in, opens its video channel and then reads nothing: the
// server must not keep every frame for it. A reading client beside it goes on.
void TestFaultsServer::stalledClient()
{
    QuietLog log;
    const QString scenario = QStringLiteral("media server, a client that stops reading");
    quint16 commandPort = freePort(), mediaPort = freePort();
    while (mediaPort == commandPort)
        mediaPort = freePort();
    // Here the server lives in the test's own thread, together with the reading client, so both
    // make progress only while the waits below handle events.
    CMediaServer server(nullptr);
    server.SetListenAddress(QHostAddress(kServerIp));
    server.SetLoginPassword(QString::fromLatin1(kPassword));
    QVERIFY(server.Openn(nullptr, IMediaTransport::MakeAddress(kServerIp, commandPort), MediaFlagVideo, short(mediaPort)));

    QTcpSocket cmd, video;
    cmd.bind(QHostAddress("127.0.9.20"), 0);
    cmd.connectToHost(QHostAddress(kServerIp), commandPort);
    // Succeeds although the server's thread is busy here, because the kernel completes the
    // handshake for a listening socket.
    QVERIFY(cmd.waitForConnected(3000));
    cmd.write(command(kLoginRqst, str("stall") + str("127.0.9.20") + str(kPassword) + le32(0) + le32(0)));
    // Any reply is enough; the login result itself is not looked at.
    QVERIFY(testsupport::waitFor([&] { return cmd.bytesAvailable() > 0; }, 3000));
    // The smallest receive buffer, and nothing is ever read from it.
    video.setReadBufferSize(1);
    // Binding creates the underlying socket, so the option below has something to act on, and it
    // takes effect before the connection is made.
    video.bind(QHostAddress("127.0.9.20"), 0);
    video.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    video.connectToHost(QHostAddress(kServerIp), mediaPort);
    QVERIFY(video.waitForConnected(3000));
    LoadClient reader(20, commandPort, mediaPort);
    reader.begin();
    QVERIFY(testsupport::waitFor([&] { return server.ClientCount() == 2; }, 5000));
    reader.finish(); // stays connected, stops leaving

    // Both payloads are built once and sent repeatedly. Their inner numbers stay 1 and 2, so the
    // order check rests on the number in the frame header.
    const QByteArray key = payloadFor(1, 300000), other = payloadFor(2, 60000);
    const long rss0 = rssKb();
    long rssMax = rss0;
    const int frames = 240; // 8 s at 30 a second
    qint64 next = nowMs();
    for (int n = 1; n <= frames; ++n) {
        server.SendVideoData((n % 30 == 1 ? key : other).constData(), (n % 30 == 1 ? key : other).size(),
                             n % 30 == 1 ? 'I' : 'P');
        // The deadline advances by a fixed step rather than from the current time, so a slow send
        // does not delay all later frames; 240 steps make 7.92 s.
        next += 33;
        testsupport::waitFor([&] { return nowMs() >= next; }, 100);
        rssMax = qMax(rssMax, rssKb());
    }
    // Takes the fullest single socket, not the sum, and does so right after the last send, before
    // Close() can change the queues.
    const qint64 pending = [&] {
        qint64 most = 0;
        for (QTcpSocket* s : server.findChildren<QTcpSocket*>())
            most = qMax(most, s->bytesToWrite());
        return most;
    }();
    const int readerFrames = reader.frames;
    figure(scenario, QStringLiteral("%1 frames (%2 KiB) sent in 8 s: the reading client read %3; at most %4 KiB wait "
                                    "in the server for the stalled one; RSS +%5 KiB")
                         .arg(frames)
                         .arg((8 * 300000 + 232 * 60000) / 1024)
                         .arg(readerFrames)
                         .arg(pending / 1024)
                         .arg(rssMax - rss0));
    // At least 180 of the 240 frames, so the stalled client may not hold back its neighbour.
    QVERIFY(readerFrames >= frames * 3 / 4);
    // Allows one whole key frame with its 24-byte header on top of the backlog limit.
    QVERIFY2(pending <= CMediaTransport::MaxVideoBacklog + 300000 + 24,
             qPrintable(QString::number(pending)));
    server.Close();
    QCOMPARE(server.MediaBuffer().FreeCount(), server.MediaBuffer().BufferCount());
}

void TestFaultsServer::eightClientsChurn()
{
    QuietLog log;
    const bool longRun = qEnvironmentVariableIntValue("BREVANT_FAULTS_LONG") == 1;
    const int seconds = longRun ? 60 : 12;
    // The heap and the sockets' buffers grow to their high-water mark in the
    // first 15-20 s (eight sessions, 300 KB key frames); the 12 s run only
    // reports memory, the full run checks that it is flat after that.
    const int warmup = 20;
    const QString scenario = QStringLiteral("media server, 8 clients, %1 s").arg(seconds);

    quint16 commandPort = freePort(), mediaPort = freePort();
    while (mediaPort == commandPort)
        mediaPort = freePort();

    // Declared before the clients, so on an early return they are destroyed first and the thread
    // is ended after them.
    ServerThread serverThread(commandPort, mediaPort);
    serverThread.start();
    QVERIFY(testsupport::waitFor([&] { return serverThread.state.load(std::memory_order_acquire) != 0; }, 5000));
    QCOMPARE(serverThread.state.load(), 1);
    CMediaServer* server = serverThread.server;
    // Refers into the server inside run(), so everything read from the pool must be read before
    // the thread is told to quit.
    CMediaBuffer& pool = server->MediaBuffer();

    std::vector<std::unique_ptr<LoadClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back(new LoadClient(i, commandPort, mediaPort));
        clients.back()->begin();
    }

    // The camera side: 30 frames a second from a thread of its own, a big key
    // frame (large pool class) every 30th.
    std::atomic<bool> stop {false};
    std::atomic<int> given {0}, taken {0};
    // The lambda uses locals by reference, and destroying a std::thread that was not joined ends
    // the program. No check that can return early may therefore stand between here and join().
    std::thread producer([&] {
        using clock = std::chrono::steady_clock;
        auto next = clock::now();
        const auto end = next + std::chrono::seconds(seconds);
        quint32 n = 0;
        while (!stop.load() && clock::now() < end) {
            ++n;
            const bool key = n % 30 == 1;
            // Ordinary frames vary from 8000 to 26000 bytes in steps of 3000; frame 2 has 8000 + 2
            // * 3000 = 14000.
            const QByteArray payload = payloadFor(n, key ? 300000 : 8000 + int(n % 7) * 3000);
            ++given;
            if (server->SendVideoData(payload.constData(), payload.size(), key ? 'I' : 'P'))
                ++taken;
            // Counts on from the planned time, so after a delay sleep_until() returns at once and
            // the producer catches up to its average rate.
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
        }
    });

    struct Sample {
        qint64 t;
        long rss;
        int buffers;
        int inFlight;
    };
    std::vector<Sample> samples;
    const qint64 t0 = nowMs();
    qint64 nextSample = t0 + 1000;
    int maxClients = 0;
    testsupport::waitFor(
        [&] {
            maxClients = qMax(maxClients, server->ClientCount());
            if (nowMs() >= nextSample) {
                nextSample += 1000;
                // The pool is asked several times while other threads use it, so the in-flight
                // number is approximate; it is reported but not checked.
                samples.push_back({(nowMs() - t0) / 1000, rssKb(), pool.BufferCount(),
                                   pool.BufferCount() - pool.FreeCount()});
            }
            return nowMs() - t0 >= qint64(seconds) * 1000;
        },
        (seconds + 10) * 1000);
    stop = true;
    // After this no new frame can enter the pool, and given and taken are final.
    producer.join();

    // Everything handed over has been sent; nothing is held.
    QVERIFY(testsupport::waitFor([&] { return pool.FreeCount() == pool.BufferCount(); }, 5000));
    // Read now, while the server still exists.
    const int buffers = pool.BufferCount();
    const int small = pool.SmallPoolCount(), large = pool.LargePoolCount();

    for (auto& c : clients)
        c->finish();
    // The server closes in its own thread; the clients answer its logouts meanwhile.
    serverThread.quit();
    // Must come before wait(): the clients live in this thread and could not answer the server's
    // logouts while it was blocked.
    QVERIFY(testsupport::waitFor([&] { return serverThread.state.load(std::memory_order_acquire) == 3; }, 15000));
    QCOMPARE(serverThread.freeAfterClose.load(), serverThread.madeAfterClose.load());
    QCOMPARE(serverThread.clientsAfterClose.load(), 0);
    serverThread.wait();

    int sessions = 0, frames = 0, broken = 0, outOfOrder = 0, loginFailures = 0, echoes = 0, minSessions = INT_MAX;
    int leaves[3] = {0, 0, 0};
    qint64 bytes = 0;
    for (auto& c : clients) {
        sessions += c->sessions;
        frames += c->frames;
        bytes += c->bytes;
        broken += c->broken;
        outOfOrder += c->outOfOrder;
        loginFailures += c->loginFailures;
        echoes += c->keepAliveEchoes;
        for (int k = 0; k < 3; ++k)
            leaves[k] += c->leaves[k];
        minSessions = qMin(minSessions, c->sessions);
        if (c->broken)
            figure(scenario, "first broken frame: " + c->firstBroken);
    }
    int maxInFlight = 0;
    std::vector<long> settled;
    for (const Sample& s : samples) {
        // Looks at all samples, while the memory figures below use only those from after the
        // warm-up.
        maxInFlight = qMax(maxInFlight, s.inFlight);
        if (s.t >= warmup)
            settled.push_back(s.rss);
    }
    // Growth: median of the last 10 samples minus median of the first 10 after the warm-up.
    auto median = [](std::vector<long> v) {
        // Works on a copy, so the samples keep their time order. For ten values it picks index 5,
        // the upper of the two middle ones.
        std::sort(v.begin(), v.end());
        return v.empty() ? 0L : v[v.size() / 2];
    };
    // Twenty samples keep the first ten and the last ten from overlapping. A 12 s run has none
    // after second 20, so it is never measured.
    const bool measured = settled.size() >= 20;
    const long growth = measured ? median(std::vector<long>(settled.end() - 10, settled.end())) -
                                       median(std::vector<long>(settled.begin(), settled.begin() + 10))
                                 : 0;
    // arg() fills the lowest marker number left, so the values follow the numbers and not the
    // text: minSessions comes last because its marker is %14.
    figure(scenario, QStringLiteral("%1 frames given, %2 taken (no client connected for the rest); %3 sessions, %4 "
                                    "polite / %5 abrupt / %6 mid-login leaves, at most %7 clients at once, each "
                                    "client at least %14 sessions; %8 frames (%9 MiB) read whole and in order, %10 "
                                    "broken, %11 out of order, %12 login failures, %13 keep-alive echoes")
                         .arg(given.load())
                         .arg(taken.load())
                         .arg(sessions)
                         .arg(leaves[0])
                         .arg(leaves[1])
                         .arg(leaves[2])
                         .arg(maxClients)
                         .arg(frames)
                         .arg(bytes / (1024 * 1024))
                         .arg(broken)
                         .arg(outOfOrder)
                         .arg(loginFailures)
                         .arg(echoes)
                         .arg(minSessions));
    figure(scenario, QStringLiteral("server pool: %1 buffers made (%2 small, %3 large), at most %4 in flight at a "
                                    "sample, all free at the end; RSS growth after the %5 s warm-up: %6")
                         .arg(buffers)
                         .arg(small)
                         .arg(large)
                         .arg(maxInFlight)
                         .arg(warmup)
                         .arg(measured ? QString::number(growth) + " KiB (median of the last 10 samples minus "
                                                                   "median of the first 10, tolerance 4096 KiB)"
                                       : QStringLiteral("not measured in a run this short")));
    QStringList series;
    for (const Sample& s : samples)
        if (s.t % 4 == 0)
            series.append(QStringLiteral("%1s:%2").arg(s.t).arg(s.rss));
    figure(scenario, "RSS KiB by second: " + series.join(' '));
    // The checks come after the figures, so a failing run still reports its numbers.
    QCOMPARE(broken, 0);
    QCOMPARE(outOfOrder, 0);
    QCOMPARE(loginFailures, 0);
    // Without any frames the zero counts above would prove nothing.
    QVERIFY(frames > 0);
    // Every client came back at least once (a sanitizer's slowness may leave one out).
    QVERIFY(minSessions >= (kSanitized ? 1 : 2));
    QVERIFY(sessions > 8);
    // Guards against a run in which clients were mostly absent and the server had little to do.
    QVERIFY(taken.load() > given.load() / 2);
    // Frames are handed over one at a time and sent at once: a few buffers
    // per size class at most, however long the run.
    QVERIFY2(buffers <= 8, qPrintable(QString::number(buffers)));
    if (measured && !kSanitized)
        QVERIFY2(growth <= 4096, qPrintable(QString::number(growth)));

}

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// below it.
BREVANT_TEST_MAIN(TestFaultsServer)
#include "tst_faults_server.moc"
