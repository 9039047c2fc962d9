#pragma once
// A connector talking to a PeerServer on a loopback address.
#include "fixtures.h"
#include "mclienttransport.h"
#include "mediaconnector.h"
#include "peloruspdu.h"

#include <QPointer>

inline const QByteArray& logoutFrame()
{
    static const QByteArray f = testsupport::hex("24 03 FA 7F 10 00 00 00 00 00 00 00 DB FC 05 80");
    return f;
}

struct ClientSession {
    PeerServer peer;
    RecordingSink sink;
    RecordingIndication ind;
    QObject owner;
    CMediaConnector* connector = nullptr;
    QPointer<CMClientTransport> transport;
    // The peer answers each logout it reads with one of its own.
    bool answerLogout = true;
    int logoutsAnswered = 0;

    explicit ClientSession(const QHostAddress& address = QHostAddress("127.0.0.1"), quint16 port = 0)
    {
        peer.listen(address, port);
        peer.onData = [this](int index) {
            if (!answerLogout)
                return;
            const int seen = peer.received[index].count(logoutFrame());
            while (logoutsAnswered < seen) {
                ++logoutsAnswered;
                peer.sockets[index]->write(logoutFrame());
            }
        };
        connector = new CMediaConnector(&owner);
        ind.sink = &sink;
    }
    ~ClientSession()
    {
        delete connector;
        delete transport.data();
    }

    QString address() const { return IMediaTransport::MakeAddress(peer.server.serverAddress().toString(), peer.port()); }

    // Opens and waits until the command channel is up and attached.
    bool open(int mediaFlag = MediaFlagVideo)
    {
        if (!connector->Openn(address(), mediaFlag, &ind))
            return false;
        transport = connector->GetTransport();
        return testsupport::waitFor([&] { return ind.indications.size() >= 1 && peer.sockets.size() >= 1; });
    }
    QTcpSocket* peerSocket() const { return peer.sockets.value(0); }
    void send(const QByteArray& bytes) { peerSocket()->write(bytes); }
    bool waitCommands(int n, int ms = 5000)
    {
        return testsupport::waitFor([&] { return sink.commands.size() >= n; }, ms);
    }
    // Logs in with a login response of result 0 (status 3).
    bool login()
    {
        send(CServiceLoginRespPdu("", 0, 0, 5544, 1024, 768).EncodeFrame());
        return testsupport::waitFor([&] { return transport && transport->GetStatus() == 3; });
    }
};
