// Video frames through a client/server session over loopback, against a plain
// QTcpSocket read loop that moves the same bytes, measured in the same run.
//   bench_transport PAYLOAD_BYTES SECONDS_PER_ROUND ROUNDS
// The sending side runs on a thread of its own in both cases, with the same
// pumping rule (keep up to 4 MiB queued on the socket).
#include "mclienttransport.h"
#include "mediaacceptor.h"
#include "mediabuffer.h"
#include "mediaconnector.h"
#include "mservertransport.h"
#include "peloruspdu.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

const QHostAddress kHost("127.0.0.12");
constexpr qint64 kQueued = 4 << 20;

void quiet(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    if (type >= QtCriticalMsg)
        fprintf(stderr, "%s\n", qPrintable(msg));
}

QByteArray makeFrame(int payload)
{
    QByteArray f(36 + payload, 'f');
    qToLittleEndian<quint32>(0x00000049u, f.data());
    qToLittleEndian<quint32>(quint32(f.size()), f.data() + 4);
    memcpy(f.data() + 8, "KORD", 4);
    qToLittleEndian<quint32>(0, f.data() + 12);
    qToLittleEndian<quint32>(quint32(payload), f.data() + 16);
    memset(f.data() + 20, 0, 12);
    qToLittleEndian<quint32>(~0x00000049u, f.data() + f.size() - 4);
    return f;
}

bool waitFor(const std::function<bool()>& pred, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Keeps a socket's send queue filled with the same frame until told to stop.
class Pump : public QObject {
public:
    Pump(QTcpSocket* socket, std::function<void()> sendOne) : m_socket(socket), m_send(std::move(sendOne))
    {
        connect(socket, &QTcpSocket::bytesWritten, this, [this] { fill(); });
        fill();
    }
    std::atomic<bool> stop {false};

private:
    void fill()
    {
        while (!stop && m_socket->bytesToWrite() < kQueued)
            m_send();
    }
    QTcpSocket* m_socket;
    std::function<void()> m_send;
};

// Runs f on the sender thread and waits for it.
void onSender(QObject* context, const std::function<void()>& f)
{
    QMetaObject::invokeMethod(context, f, Qt::BlockingQueuedConnection);
}

// --- the session: server transport sends, client transport receives ----------

class ServerSide : public IMediaTransportIndication, public IMediaTransportSink {
public:
    QByteArray frame;
    CRefBuff* buffer = nullptr;
    CMediaAcceptor* acceptor = nullptr;
    Pump* pump = nullptr;

    void OnLoginInfomation(QString& n, QString& p, int&, QSize& s) override
    {
        n = "bench";
        p = "bench-password";
        s = QSize(1920, 1080);
    }
    void OnTransportIndication(IMediaTransport* t, int code) override
    {
        if (code != 0 || !t)
            return;
        CMServerTransport* st = static_cast<CMServerTransport*>(t);
        st->OpenWith(this);
        pump = new Pump(st->GetVideoSocket(), [this, st] { st->SendVideoData(buffer); });
    }
    void OnDeviceStateNotSynced() override {}
    void OnVideoConnectSuccess() override {}
    void OnTransportDisconnect(int, IMediaTransport*) override {}
    bool OnRecvCommand(int, QDataStream&, IMediaTransport*) override { return true; }
    void OnRecvVideoData(char const*, long, IMediaTransport*) override {}
    void OnRecvAudioData(char const*, long, IMediaTransport*) override {}
};

class ClientSide : public IMediaTransportIndication, public IMediaTransportSink {
public:
    IMediaTransport* transport = nullptr;
    int videoUp = 0;
    qint64 bytes = 0;
    qint64 frames = 0;
    long expected = 0;
    long bad = 0;

    void OnLoginInfomation(QString&, QString&, int&, QSize&) override {}
    void OnTransportIndication(IMediaTransport* t, int code) override
    {
        if (code == 0 && t) {
            transport = t;
            t->OpenWith(this);
        }
    }
    void OnDeviceStateNotSynced() override {}
    void OnVideoConnectSuccess() override { ++videoUp; }
    void OnTransportDisconnect(int, IMediaTransport*) override {}
    bool OnRecvCommand(int, QDataStream&, IMediaTransport*) override { return true; }
    void OnRecvVideoData(char const* data, long length, IMediaTransport*) override
    {
        if (length != expected || data[length - 1] != 'f')
            ++bad;
        bytes += length + 36; // the whole frame, as the plain loop counts it
        ++frames;
    }
    void OnRecvAudioData(char const*, long, IMediaTransport*) override {}
};

double sessionRound(QObject* sender, const QByteArray& frame, double seconds, long* bad)
{
    ServerSide server;
    server.frame = frame;
    quint16 commandPort = 0;
    bool listening = false;
    onSender(sender, [&] {
        server.buffer = new CRefBuff(server.frame.data(), server.frame.size());
        server.buffer->AddReference();
        server.acceptor = new CMediaAcceptor(nullptr);
        server.acceptor->SetListenAddress(kHost);
        QTcpServer probe;
        probe.listen(kHost, 0);
        commandPort = probe.serverPort();
        probe.close();
        listening = server.acceptor->Openn(IMediaTransport::MakeAddress("h", commandPort), 5544, MediaFlagVideo, &server);
    });
    if (!listening) {
        fprintf(stderr, "cannot listen on %s:5544\n", qPrintable(kHost.toString()));
        exit(2);
    }

    ClientSide client;
    client.expected = frame.size() - 36;
    CMediaConnector* connector = new CMediaConnector(nullptr);
    connector->Openn(IMediaTransport::MakeAddress(kHost.toString(), commandPort), MediaFlagVideo, &client);
    if (!waitFor([&] { return client.transport != nullptr; }))
        exit(3);
    CServiceLoginRqstPdu login("bench", "bench-password", kHost.toString().toStdString(), 0, 0);
    client.transport->SendCommand(login);
    CMClientTransport* ct = connector->GetTransport();
    if (!waitFor([&] { return ct->GetStatus() == 3; }) || !connector->MediaConnect(true))
        exit(4);
    if (!waitFor([&] { return client.videoUp == 1 && client.frames > 10; }))
        exit(5);

    const qint64 startBytes = client.bytes;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < qint64(seconds * 1000))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const double rate = double(client.bytes - startBytes) / (clock.nsecsElapsed() / 1e9);
    *bad += client.bad;

    onSender(sender, [&] {
        server.pump->stop = true;
        delete server.pump;
        delete server.acceptor;
        server.buffer->RelReference();
    });
    delete connector;
    delete ct;
    QCoreApplication::processEvents();
    return rate;
}

// --- the baseline: the same bytes, a plain socket and a read loop ------------

double plainRound(QObject* sender, const QByteArray& frame, double seconds)
{
    QTcpServer* server = nullptr;
    Pump* pump = nullptr;
    quint16 port = 0;
    onSender(sender, [&] {
        server = new QTcpServer;
        server->listen(kHost, 0);
        port = server->serverPort();
        QObject::connect(server, &QTcpServer::newConnection, server, [&, server] {
            QTcpSocket* s = server->nextPendingConnection();
            s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            pump = new Pump(s, [s, &frame] { s->write(frame.constData(), frame.size()); });
        });
    });

    std::vector<char> buffer(1 << 20);
    qint64 bytes = 0;
    QTcpSocket socket;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        qint64 n;
        while ((n = socket.bytesAvailable()) > 0)
            bytes += socket.read(buffer.data(), std::min<qint64>(n, qint64(buffer.size())));
    });
    QObject::connect(&socket, &QTcpSocket::connected,
                     [&] { socket.setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    socket.connectToHost(kHost, port);
    if (!waitFor([&] { return bytes > 10 * frame.size(); }))
        exit(6);

    const qint64 startBytes = bytes;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < qint64(seconds * 1000))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const double rate = double(bytes - startBytes) / (clock.nsecsElapsed() / 1e9);

    onSender(sender, [&] {
        pump->stop = true;
        delete pump;
        delete server;
    });
    socket.abort();
    return rate;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    qInstallMessageHandler(quiet);
    QCoreApplication app(argc, argv);
    const int payload = argc > 1 ? atoi(argv[1]) : 65536;
    const double seconds = argc > 2 ? atof(argv[2]) : 1.5;
    const int rounds = argc > 3 ? atoi(argv[3]) : 3;
    const QByteArray frame = makeFrame(payload);

    QThread senderThread;
    QObject senderContext;
    senderContext.moveToThread(&senderThread);
    senderThread.start();

    // Rounds alternate, and each session round is compared with the plain
    // round next to it, so that both see the same load on the machine.
    std::vector<double> session;
    std::vector<double> plain;
    std::vector<double> ratios;
    long bad = 0;
    for (int i = 0; i < rounds; ++i) {
        const bool plainFirst = i % 2;
        const double p1 = plainFirst ? plainRound(&senderContext, frame, seconds) : 0;
        session.push_back(sessionRound(&senderContext, frame, seconds, &bad));
        plain.push_back(plainFirst ? p1 : plainRound(&senderContext, frame, seconds));
        ratios.push_back(session.back() / plain.back());
    }
    senderThread.quit();
    senderThread.wait();

    const double s = median(session);
    const double p = median(plain);
    const double r = median(ratios);
    printf("frame %d KiB: session %.0f MB/s (%.0f frames/s), plain read loop %.0f MB/s, ratio %.2f (median of %d paired rounds)%s\n",
           payload / 1024, s / 1e6, s / frame.size(), p / 1e6, r, rounds, bad ? " (BAD FRAMES)" : "");
    printf("RATIO %.3f\n", bad ? 0.0 : r);
    return bad ? 1 : 0;
}
