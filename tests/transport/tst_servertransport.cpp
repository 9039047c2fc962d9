// Acceptor and server transport against client peers written here. Listeners
// bind 127.0.0.9; client peers bind 127.0.0.2 / 127.0.0.3 to tell IPs apart.
#include "fixtures.h"
#include "mediaacceptor.h"
#include "mediabuffer.h"
#include "mservertransport.h"
#include "peloruspdu.h"

#include <QPointer>

#include <memory>

using namespace framebytes;

namespace {
const QHostAddress kServer("127.0.0.9");

quint16 freePort(const QHostAddress& address)
{
    QTcpServer probe;
    probe.listen(address, 0);
    return probe.serverPort();
}

// A client peer: a socket from a chosen loopback address that records what it reads.
struct ClientPeer {
    QTcpSocket socket;
    QByteArray in;
    explicit ClientPeer(const QString& from, quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { in += socket.readAll(); });
        socket.bind(QHostAddress(from), 0);
        socket.connectToHost(kServer, port);
    }
    bool connected() { return socket.waitForConnected(3000); }
    bool waitBytes(int n) { return testsupport::waitFor([&] { return in.size() >= n; }); }
    bool waitClosed()
    {
        return testsupport::waitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; });
    }
};
} // namespace

class TstServerTransport : public QObject {
    Q_OBJECT

    struct Server {
        RecordingIndication ind;
        RecordingSink sink;
        CMediaAcceptor* acceptor = new CMediaAcceptor(nullptr);
        quint16 commandPort = freePort(kServer);
        quint16 mediaPort = freePort(kServer);
        Server(int flag = MediaFlagVideo, const QString& password = "s3cret")
        {
            ind.sink = &sink;
            ind.password = password;
            acceptor->SetListenAddress(kServer);
            QVERIFY(acceptor->Openn(IMediaTransport::MakeAddress("any", commandPort), short(mediaPort), flag, &ind));
        }
        ~Server() { delete acceptor; }
        CMServerTransport* pending(const QString& ip)
        {
            return static_cast<CMServerTransport*>(acceptor->PendingTransport(ip));
        }
        bool waitPending(const QString& ip)
        {
            return testsupport::waitFor([&] { return pending(ip) != nullptr; });
        }
        // Both peers connected and parked as pending clients.
        bool twoPending(ClientPeer& c1, ClientPeer& c2)
        {
            return c1.connected() && c2.connected() && waitPending("127.0.0.2") && waitPending("127.0.0.3");
        }
    };

private slots:
    void listeners_data()
    {
        QTest::addColumn<int>("flag");
        QTest::addColumn<bool>("video");
        QTest::addColumn<bool>("audio");
        QTest::newRow("flag 3") << 3 << true << true;
        QTest::newRow("flag 2") << 2 << true << false;
        QTest::newRow("flag 1") << 1 << false << true;
    }

    void listeners()
    {
        // The fixed default ports; this test holds the media port lock.
        QFETCH(int, flag);
        QFETCH(bool, video);
        QFETCH(bool, audio);
        RecordingIndication ind;
        CMediaAcceptor acceptor(nullptr);
        acceptor.SetListenAddress(kServer);
        QVERIFY(acceptor.Openn("no-colon", 5544, flag, &ind));
        QCOMPARE(int(acceptor.CommandServer()->serverPort()), 2000);
        QVERIFY(acceptor.CommandServer()->isListening());
        QCOMPARE(acceptor.VideoServer()->isListening(), video);
        QCOMPARE(acceptor.AudioServer()->isListening(), audio);
        if (video)
            QCOMPARE(int(acceptor.VideoServer()->serverPort()), 5544);
        if (audio)
            QCOMPARE(int(acceptor.AudioServer()->serverPort()), 5545);
        QCOMPARE(int(acceptor.GetMediaPort()), 5544);
        acceptor.Close();
        QVERIFY(!acceptor.CommandServer()->isListening());
    }

    void openTwiceRefused()
    {
        testsupport::LogCapture log;
        Server s;
        QVERIFY(!s.acceptor->Openn("x:3000", 3001, 2, &s.ind));
        QVERIFY(log.contains("CMediaAcceptor::Openn, invalid status. acceptor has open."));
    }

    void listenFailureCloses()
    {
        testsupport::LogCapture log;
        QTcpServer busy;
        QVERIFY(busy.listen(kServer, 0));
        RecordingIndication ind;
        CMediaAcceptor acceptor(nullptr);
        acceptor.SetListenAddress(kServer);
        QVERIFY(!acceptor.Openn(IMediaTransport::MakeAddress("h", busy.serverPort()), short(freePort(kServer)), 2, &ind));
        QVERIFY(log.contains("CMediaAcceptor::Openn, m_commdsvr listen falied."));
        // Closed again: it may be opened anew.
        QVERIFY(acceptor.Openn(IMediaTransport::MakeAddress("h", freePort(kServer)), short(freePort(kServer)), 2, &ind));
    }

    void loginRequestBytes()
    {
        // identity "cam", ip "127.0.0.2", password "pw", two zero numbers.
        const QByteArray expected = testsupport::hex(
            "21 03 FA 7F 2E 00 00 00 03 00 00 00 63 61 6D 09 00 00 00 31 32 37 2E 30 2E 30 2E 32"
            "02 00 00 00 70 77 00 00 00 00 00 00 00 00 DE FC 05 80");
        QCOMPARE(CServiceLoginRqstPdu("cam", "pw", "127.0.0.2", 0, 0).EncodeFrame(), expected);
    }

    void login_data()
    {
        QTest::addColumn<quint32>("type");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("status");
        // name "srv", result, data port (patched in below: the served port), spare, width, height
        const QByteArray ok = testsupport::hex("22 03 FA 7F 27 00 00 00 03 00 00 00 73 72 76 00 00 00 00 00 00 00 00"
                                               "00 00 00 00 00 04 00 00 00 03 00 00 DD FC 05 80");
        const QByteArray refused = testsupport::hex("22 03 FA 7F 27 00 00 00 03 00 00 00 73 72 76 FF FF FF FF")
                                   + le32(0) + le32(0) + le32(0) + le32(0) + testsupport::hex("DD FC 05 80");
        QTest::newRow("right") << 0x7FFA0321u << "s3cret" << ok << 3;
        QTest::newRow("older code 201") << 201u << "s3cret" << ok << 3;
        QTest::newRow("wrong") << 0x7FFA0321u << "s3creT" << refused << 2;
        QTest::newRow("prefix") << 0x7FFA0321u << "s3cre" << refused << 2;
        QTest::newRow("longer") << 0x7FFA0321u << "s3crets3cret" << refused << 2;
        QTest::newRow("empty") << 0x7FFA0321u << "" << refused << 2;
    }

    void login()
    {
        QFETCH(quint32, type);
        QFETCH(QString, password);
        QFETCH(QByteArray, answer);
        QFETCH(int, status);
        testsupport::LogCapture log;
        Server s;
        ClientPeer c("127.0.0.2", s.commandPort);
        QVERIFY(c.connected());
        QVERIFY(s.waitPending("127.0.0.2"));
        QPointer<CMServerTransport> t = s.pending("127.0.0.2");
        QCOMPARE(t->GetStatus(), 2);

        QByteArray request = CServiceLoginRqstPdu("cam", password.toStdString(), "127.0.0.2", 0, 0).EncodeFrame();
        if (type != 0x7FFA0321u)
            request = le32(type) + request.mid(4, request.size() - 8) + le32(~type);
        c.socket.write(request);
        if (status == 3)
            answer.replace(19, 4, le32(s.mediaPort));
        QVERIFY(c.waitBytes(answer.size()));
        QCOMPARE(c.in.left(answer.size()), answer);
        if (status == 3) {
            QCOMPARE(t->GetStatus(), 3);
            QVERIFY(log.contains("CMServerTransport::HandleLoginRqst, type=cam,peer=127.0.0.2"));
            QCOMPARE(CServiceLoginRespPdu("srv", 0, 0, s.mediaPort, 1024, 768).EncodeFrame(), answer);
        } else {
            // Refused: the session is closed (logout, then the socket).
            QVERIFY(c.waitClosed());
            QVERIFY(c.in.mid(answer.size()).startsWith(testsupport::hex("24 03 FA 7F 10 00 00 00")));
            QVERIFY(log.contains("CMServerTransport::HandleLoginRqst, invaild password! type=cam,peer=127.0.0.2"));
        }
        // Neither the expected nor the offered password shows in any line.
        for (const QString& line : log.lines()) {
            QVERIFY2(!line.contains("s3cre"), qPrintable(line));
            if (!password.isEmpty())
                QVERIFY2(!line.contains(password), qPrintable(line));
        }
    }

    void loginAnswersWithServedPort()
    {
        Server s;
        ClientPeer c("127.0.0.2", s.commandPort);
        QVERIFY(c.connected());
        QVERIFY(s.waitPending("127.0.0.2"));
        c.socket.write(CServiceLoginRqstPdu("cam", "s3cret", "127.0.0.2", 0, 0).EncodeFrame());
        QVERIFY(c.waitBytes(39));
        CServiceLoginRespPdu resp;
        QDataStream in(c.in.mid(8));
        in.setByteOrder(QDataStream::LittleEndian);
        QVERIFY(resp.Decode(in));
        QCOMPARE(resp.GetResult(), 0u);
        QCOMPARE(resp.GetDataPort(), unsigned(s.mediaPort));
        QCOMPARE(resp.GetVideoWidth(), 1024u);
        QCOMPARE(resp.GetVideoHeight(), 768u);
    }

    void invalidVideoSizeAnsweredAsAllOnes()
    {
        Server s;
        s.ind.videoSize = QSize();
        ClientPeer c("127.0.0.2", s.commandPort);
        QVERIFY(c.connected());
        QVERIFY(s.waitPending("127.0.0.2"));
        c.socket.write(CServiceLoginRqstPdu("cam", "s3cret", "127.0.0.2", 0, 0).EncodeFrame());
        QVERIFY(c.waitBytes(39));
        QCOMPARE(c.in.mid(27, 8), testsupport::hex("FF FF FF FF FF FF FF FF"));
    }

    void keepAliveEcho_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("keep-alive") << testsupport::hex("23 03 FA 7F 10 00 00 00 78 56 34 12 DC FC 05 80")
                                    << testsupport::hex("23 03 FA 7F 10 00 00 00 78 56 34 12 DC FC 05 80");
        // The older code is answered as a keep-alive of today's type.
        QTest::newRow("older code 210") << testsupport::hex("D2 00 00 00 10 00 00 00 78 56 34 12 00 00 00 00")
                                        << testsupport::hex("23 03 FA 7F 10 00 00 00 78 56 34 12 DC FC 05 80");
    }

    void keepAliveEcho()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        Server s;
        ClientPeer c("127.0.0.2", s.commandPort);
        QVERIFY(c.connected());
        QVERIFY(s.waitPending("127.0.0.2"));
        c.socket.write(request);
        QVERIFY(c.waitBytes(16));
        QCOMPARE(c.in, answer);
    }

    void nothingForwardedOrSentBeforeLogin()
    {
        // Video channel before the login: handed over, but the session sees no
        // command until the login and never gets video (status stays 3).
        Server s;
        ClientPeer c("127.0.0.2", s.commandPort);
        QVERIFY(c.connected());
        QVERIFY(s.waitPending("127.0.0.2"));
        ClientPeer v("127.0.0.2", s.mediaPort);
        QVERIFY(v.connected());
        QVERIFY(testsupport::waitFor([&] { return s.ind.count(0) == 1; }));
        QPointer<CMServerTransport> t = static_cast<CMServerTransport*>(s.ind.indications[0].transport);
        QCOMPARE(s.acceptor->PendingCount(), 0);
        QVERIFY(t->GetSink() == &s.sink);

        c.socket.write(command(0x7FFA0601u, le32(1)));
        settle(80);
        QCOMPARE(s.sink.commands.size(), 0);
        QCOMPARE(t->GetStatus(), 2);

        c.socket.write(
            CServiceLoginRqstPdu("cam", "s3cret", "127.0.0.2", 0, 0).EncodeFrame() + command(0x7FFA0602u, le32(2)));
        QVERIFY(testsupport::waitFor([&] { return s.sink.commands.size() == 1; }));
        QCOMPARE(s.sink.commands[0].type, 0x7FFA0602);
        QCOMPARE(t->GetStatus(), 3);

        const QByteArray frame = video(1, "pic");
        CRefBuff buffer(const_cast<char*>(frame.constData()), frame.size());
        t->SendVideoData(&buffer);
        settle(80);
        QCOMPARE(v.in, QByteArray());
    }

    void loggedInClientGetsVideo()
    {
        Server s;
        ClientPeer c("127.0.0.2", s.commandPort);
        QVERIFY(c.connected());
        QVERIFY(s.waitPending("127.0.0.2"));
        c.socket.write(CServiceLoginRqstPdu("cam", "s3cret", "127.0.0.2", 0, 0).EncodeFrame());
        QVERIFY(c.waitBytes(39));
        ClientPeer v("127.0.0.2", s.mediaPort);
        QVERIFY(v.connected());
        QVERIFY(testsupport::waitFor([&] { return s.ind.count(0) == 1; }));
        CMServerTransport* t = static_cast<CMServerTransport*>(s.ind.indications[0].transport);
        QCOMPARE(t->GetStatus(), 5);
        const QByteArray frame = video(1, "pic");
        CRefBuff buffer(const_cast<char*>(frame.constData()), frame.size());
        t->SendVideoData(&buffer);
        QVERIFY(v.waitBytes(frame.size()));
        QCOMPARE(v.in, frame);
        c.socket.write(command(0x7FFA0603u));
        QVERIFY(testsupport::waitFor([&] { return s.sink.commands.size() == 1; }));
        delete t;
    }

    void mediaFromAnotherIpRefused()
    {
        testsupport::LogCapture log;
        Server s;
        ClientPeer c("127.0.0.2", s.commandPort);
        QVERIFY(c.connected());
        QVERIFY(s.waitPending("127.0.0.2"));
        ClientPeer v("127.0.0.3", s.mediaPort);
        QVERIFY(v.connected());
        QVERIFY(v.waitClosed());
        QVERIFY(log.contains("CMediaAcceptor::OnVideoConnection, find client failed. ip=127.0.0.3"));
        QCOMPARE(s.acceptor->PendingCount(), 1);
        QVERIFY(!s.pending("127.0.0.2")->GetVideoSocket());
        QCOMPARE(s.ind.count(0), 0);
    }

    void handedOverOnlyWhenAllChannelsThere()
    {
        Server s(3);
        ClientPeer c("127.0.0.2", s.commandPort);
        QVERIFY(c.connected());
        QVERIFY(s.waitPending("127.0.0.2"));
        ClientPeer v("127.0.0.2", s.mediaPort);
        QVERIFY(v.connected());
        QVERIFY(testsupport::waitFor([&] { return s.pending("127.0.0.2")->GetVideoSocket() != nullptr; }));
        QCOMPARE(s.ind.count(0), 0);
        ClientPeer a("127.0.0.2", quint16(s.mediaPort + 1));
        QVERIFY(a.connected());
        QVERIFY(testsupport::waitFor([&] { return s.ind.count(0) == 1; }));
        QCOMPARE(s.acceptor->PendingCount(), 0);
        delete s.ind.indications[0].transport;
    }

    void sameIpAgainReplacesPending()
    {
        testsupport::LogCapture log;
        Server s;
        ClientPeer c1("127.0.0.2", s.commandPort);
        QVERIFY(c1.connected());
        QVERIFY(s.waitPending("127.0.0.2"));
        QPointer<CMServerTransport> first = s.pending("127.0.0.2");
        ClientPeer c2("127.0.0.2", s.commandPort);
        QVERIFY(c2.connected());
        QVERIFY(testsupport::waitFor([&] { return s.pending("127.0.0.2") != first.data(); }));
        QVERIFY(log.contains("CMediaAcceptor::OnCommdConnection, find old client. ip=127.0.0.2"));
        QCOMPARE(s.acceptor->PendingCount(), 1);
        // The stale one goes, and its connection with it.
        QVERIFY(testsupport::waitFor([&] { return first.isNull(); }));
        QVERIFY(c1.waitClosed());
    }

    void closeWithTwoPendingClients()
    {
        testsupport::LogCapture log;
        Server s;
        ClientPeer c1("127.0.0.2", s.commandPort);
        ClientPeer c2("127.0.0.3", s.commandPort);
        QVERIFY(s.twoPending(c1, c2));
        QPointer<CMServerTransport> t1 = s.pending("127.0.0.2");
        QPointer<CMServerTransport> t2 = s.pending("127.0.0.3");
        // Both peers answer the logout, so the close does not wait.
        auto answer = [](ClientPeer& p) {
            QObject::connect(&p.socket, &QTcpSocket::readyRead, [&p] {
                if (p.in.contains(testsupport::hex("24 03 FA 7F")))
                    p.socket.write(testsupport::hex("24 03 FA 7F 10 00 00 00 00 00 00 00 DB FC 05 80"));
            });
        };
        answer(c1);
        answer(c2);
        s.acceptor->Close();
        QVERIFY(log.contains("CMediaAcceptor::Close, m_tempclis=2"));
        QVERIFY(t1.isNull());
        QVERIFY(t2.isNull());
        QCOMPARE(s.acceptor->PendingCount(), 0);
        QVERIFY(c1.waitClosed());
        QVERIFY(c2.waitClosed());
        QVERIFY(c1.in.startsWith(testsupport::hex("24 03 FA 7F 10 00 00 00 00 00 00 00 DB FC 05 80")));
    }

    void rejectedLoginsNestAndReconnect()
    {
        // Two wrong logins from two addresses; the second arrives while the
        // first session is logging out, and the first address connects again
        // while the second is. No socket may go while a wait sits on it.
        Server s;
        ClientPeer a("127.0.0.2", s.commandPort);
        ClientPeer b("127.0.0.3", s.commandPort);
        QVERIFY(s.twoPending(a, b));
        QPointer<CMServerTransport> first = s.pending("127.0.0.2");
        QPointer<QTcpSocket> firstSocket = first->GetCommdSocket();
        int loopLevelAtDelete = -1;
        QObject::connect(firstSocket.data(), &QObject::destroyed,
            [&] { loopLevelAtDelete = QThread::currentThread()->loopLevel(); });

        const QByteArray logout = testsupport::hex("24 03 FA 7F 10 00 00 00");
        std::unique_ptr<ClientPeer> again;
        bool sent = false;
        QObject::connect(&a.socket, &QTcpSocket::readyRead, [&] {
            if (!sent && a.in.contains(logout)) {
                sent = true;
                b.socket.write(CServiceLoginRqstPdu("cam", "wrong", "127.0.0.3", 0, 0).EncodeFrame());
            }
        });
        QObject::connect(&b.socket, &QTcpSocket::readyRead, [&] {
            if (!again && b.in.contains(logout))
                again.reset(new ClientPeer("127.0.0.2", s.commandPort));
        });
        a.socket.write(CServiceLoginRqstPdu("cam", "wrong", "127.0.0.2", 0, 0).EncodeFrame());

        QVERIFY(testsupport::waitFor([&] { return again && first.isNull() && firstSocket.isNull(); }, 10000));
        QCOMPARE(loopLevelAtDelete, 0);
        QVERIFY(a.waitClosed());
        QVERIFY(b.waitClosed());
        // The new connection from the first address is served.
        QVERIFY(testsupport::waitFor([&] { return s.pending("127.0.0.2") != nullptr; }));
        again->socket.write(CServiceLoginRqstPdu("cam", "s3cret", "127.0.0.2", 0, 0).EncodeFrame());
        QVERIFY(again->waitBytes(39));
        QCOMPARE(s.pending("127.0.0.2")->GetStatus(), 3);
    }

    void closeSurvivesPendingGoingAway()
    {
        // Neither peer answers the logout; during the first wait the second
        // pending transport goes away.
        Server s;
        ClientPeer c1("127.0.0.2", s.commandPort);
        ClientPeer c2("127.0.0.3", s.commandPort);
        QVERIFY(s.twoPending(c1, c2));
        QPointer<CMServerTransport> t1 = s.pending("127.0.0.2");
        QPointer<CMServerTransport> t2 = s.pending("127.0.0.3");
        QTimer::singleShot(100, [&] { delete t2.data(); });
        s.acceptor->Close();
        QVERIFY(t1.isNull());
        QVERIFY(t2.isNull());
        QCOMPARE(s.acceptor->PendingCount(), 0);
        QVERIFY(c1.waitClosed());
        QVERIFY(c2.waitClosed());
    }

    void noLoginOnceAcceptorClosed()
    {
        // Nobody left to say what the password is: even an empty one is refused.
        Server s(MediaFlagVideo, "");
        ClientPeer c("127.0.0.2", s.commandPort);
        QVERIFY(c.connected());
        QVERIFY(s.waitPending("127.0.0.2"));
        ClientPeer v("127.0.0.2", s.mediaPort);
        QVERIFY(v.connected());
        QVERIFY(testsupport::waitFor([&] { return s.ind.count(0) == 1; }));
        CMServerTransport* t = static_cast<CMServerTransport*>(s.ind.indications[0].transport);
        s.acceptor->Close();
        c.socket.write(CServiceLoginRqstPdu("cam", "", "127.0.0.2", 0, 0).EncodeFrame());
        QVERIFY(c.waitBytes(36));
        QCOMPARE(c.in.left(36), testsupport::hex("22 03 FA 7F 24 00 00 00 00 00 00 00 FF FF FF FF 00 00 00 00 00 00 00 00"
                                                 "00 00 00 00 00 00 00 00 DD FC 05 80"));
        delete t;
    }

    void passwordComparison_data()
    {
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QByteArray>("given");
        QTest::addColumn<bool>("match");
        QTest::newRow("same") << QByteArray("abc") << QByteArray("abc") << true;
        QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
        QTest::newRow("last differs") << QByteArray("abc") << QByteArray("abd") << false;
        QTest::newRow("shorter") << QByteArray("abc") << QByteArray("ab") << false;
        QTest::newRow("longer") << QByteArray("abc") << QByteArray("abca") << false;
        QTest::newRow("repeated") << QByteArray("ab") << QByteArray("abab") << false;
        QTest::newRow("given empty") << QByteArray("abc") << QByteArray() << false;
        QTest::newRow("expected empty") << QByteArray() << QByteArray("x") << false;
        QTest::newRow("utf-8") << QString::fromUtf8("pä").toUtf8() << QString::fromUtf8("pä").toUtf8() << true;
    }

    void passwordComparison()
    {
        QFETCH(QByteArray, expected);
        QFETCH(QByteArray, given);
        QFETCH(bool, match);
        QCOMPARE(CMServerTransport::PasswordMatches(expected, given.toStdString()), match);
    }
};

BREVANT_TEST_MAIN(TstServerTransport)
#include "tst_servertransport.moc"
