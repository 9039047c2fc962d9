// Command channel of the client transport and the connector, against a peer
// written here, on 127.0.0.1.
#include "clientsession.h"

#include <QSignalSpy>

using namespace framebytes;

class TstClientTransport : public QObject {
    Q_OBJECT

private slots:
    void addressHelpers_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("plain") << "198.18.2.3:5544" << true << "198.18.2.3" << 5544;
        QTest::newRow("no colon") << "198.18.2.3" << false << "keep" << 7;
        QTest::newRow("not a number") << "h:abc" << true << "h" << 0;
        QTest::newRow("truncated to 16 bits") << "h:70000" << true << "h" << 4464;
        QTest::newRow("empty host") << ":2000" << true << "" << 2000;
        QTest::newRow("first colon") << "a:1:2" << true << "a" << 0;
    }

    void addressHelpers()
    {
        QFETCH(QString, address);
        QFETCH(bool, ok);
        QFETCH(QString, host);
        QFETCH(int, port);
        QString h = "keep";
        unsigned short p = 7;
        QCOMPARE(IMediaTransport::ParseAddress(address, h, p), ok);
        QCOMPARE(h, host);
        QCOMPARE(int(p), port);
        QCOMPARE(IMediaTransport::MakeAddress("198.18.2.3", 5544), QString("198.18.2.3:5544"));
        QCOMPARE(int(IMediaTransport::SysByteOrder()), 1);
    }

    void openRejectsBadAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("warning");
        QTest::newRow("port 1000") << "127.0.0.1:1000" << "CMediaConnector::Openn, invalid arg. host:127.0.0.1,port:1000";
        QTest::newRow("no host") << ":2000" << "CMediaConnector::Openn, invalid arg. host:,port:2000";
        QTest::newRow("no colon") << "127.0.0.1" << "CMediaConnector::Openn, invalid arg. host:,port:0";
    }

    void openRejectsBadAddresses()
    {
        QFETCH(QString, address);
        QFETCH(QString, warning);
        testsupport::LogCapture log;
        RecordingIndication ind;
        CMediaConnector connector(nullptr);
        QVERIFY(!connector.Openn(address, 2, &ind));
        QVERIFY2(log.contains(warning), qPrintable(log.lines().join('\n')));
        QVERIFY(!connector.GetTransport());
    }

    void refusedConnectionIsReportedAsFailure()
    {
        // Port 1001 is accepted as an address; nothing listens there.
        QObject owner;
        RecordingIndication ind;
        CMediaConnector* connector = new CMediaConnector(&owner);
        QVERIFY(connector->Openn("127.0.0.1:1001", 2, &ind));
        QVERIFY(testsupport::waitFor([&] { return ind.indications.size() == 1; }));
        QCOMPARE(ind.indications[0].code, -1);
        QVERIFY(ind.indications[0].transport == nullptr);
        QCOMPARE(ind.notSynced, 0);
        QVERIFY(!connector->Openn("127.0.0.1:1001", 2, &ind)); // still pending
        delete connector;
    }

    void commandChannelComesUp()
    {
        testsupport::LogCapture log;
        ClientSession s;
        QVERIFY(s.open());
        QCOMPARE(s.ind.indications.size(), 1);
        QCOMPARE(s.ind.indications[0].code, 0);
        QVERIFY(s.ind.indications[0].transport == s.transport.data());
        QCOMPARE(s.ind.order, (QStringList {"indication 0", "notSynced"}));
        QVERIFY(s.transport->GetSink() == &s.sink);
        QVERIFY(s.transport->IsKeepAliveActive());
        QCOMPARE(s.transport->GetStatus(), 0);
        QVERIFY(s.transport->GetPeerIP().isEmpty());
        QVERIFY(s.connector->GetPendingTransport() == s.transport.data());
        QVERIFY(log.contains("CMediaConnector::OnCommdConnected, success."));
        QVERIFY(log.contains("CMediaConnector::Openn, success."));
        QCOMPARE(s.transport->GetCommdSocket()->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
    }

    void threePdusOneSegmentInOrder()
    {
        ClientSession s;
        QVERIFY(s.open());
        s.send(command(0x7FFA0501u, le32(1)) + command(0x7FFA0502u) + command(0x7FFA0503u, le32(3) + le32(4)));
        QVERIFY(s.waitCommands(3));
        QCOMPARE(s.sink.commandTypes(), (QList<int> {0x7FFA0501, 0x7FFA0502, 0x7FFA0503}));
        // The stream starts at the first field; the trailer is still at its end.
        QCOMPARE(s.sink.commands[0].rest, le32(1) + le32(~0x7FFA0501u));
        QCOMPARE(s.sink.commands[1].rest, le32(~0x7FFA0502u));
        QCOMPARE(s.sink.commands[2].rest, le32(3) + le32(4) + le32(~0x7FFA0503u));
    }

    void pduSplitAcrossSegments()
    {
        ClientSession s;
        QVERIFY(s.open());
        const QByteArray f = command(0x7FFA0504u, QByteArray(100, 'k'));
        s.send(f.left(5));
        settle(50);
        QCOMPARE(s.sink.commands.size(), 0);
        s.send(f.mid(5, 20));
        settle(50);
        QCOMPARE(s.sink.commands.size(), 0);
        s.send(f.mid(25));
        QVERIFY(s.waitCommands(1));
        QCOMPARE(s.sink.commands[0].rest, QByteArray(100, 'k') + le32(~0x7FFA0504u));
    }

    void bodyLimit_data()
    {
        QTest::addColumn<int>("body");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("204800") << 204800 << true;
        QTest::newRow("204801") << 204801 << false;
    }

    void bodyLimit()
    {
        QFETCH(int, body);
        QFETCH(bool, delivered);
        testsupport::LogCapture log;
        ClientSession s;
        QVERIFY(s.open());
        QVERIFY(s.login());
        const QByteArray big = command(0x7FFA0505u, QByteArray(body - 4, 'b'));
        s.send(big);
        if (delivered) {
            QVERIFY(s.waitCommands(1));
            QCOMPARE(s.sink.commands[0].rest.size(), 204800);
        } else {
            QVERIFY(testsupport::waitFor(
                [&] { return log.contains("CMediaTransport::OnCommdReceived, invalid status. bodylen=204801"); }));
            // Refused at its header, and the session is closed: the rest of the
            // frame cannot be told from what follows. Nothing of it is read as
            // PDUs, the camera is logged out and the owner told.
            s.send(command(0x7FFA0506u, le32(6)));
            QVERIFY(testsupport::waitFor([&] { return s.transport->GetStatus() == 0; }));
            QVERIFY(testsupport::waitFor([&] { return s.sink.disconnects == QList<int> {-1}; }));
            QCOMPARE(s.sink.commands.size(), 0);
            QVERIFY(s.peer.all().contains(logoutFrame()));
        }
    }

    void badTrailerDropsBufferedInput()
    {
        ClientSession s;
        QVERIFY(s.open());
        s.send(commandWithTrailer(0x7FFA0507u, le32(1), 0x11111111u) + command(0x7FFA0508u));
        settle(100);
        QCOMPARE(s.sink.commands.size(), 0);
        s.send(command(0x7FFA0509u, le32(9)));
        QVERIFY(s.waitCommands(1));
        QCOMPARE(s.sink.commandTypes(), (QList<int> {0x7FFA0509}));
    }

    void typeOutsideRangeDispatchedWhateverTrailer()
    {
        ClientSession s;
        QVERIFY(s.open());
        s.send(commandWithTrailer(0x00001234u, le32(1), 0));
        QVERIFY(s.waitCommands(1));
        QCOMPARE(s.sink.commands[0].type, 0x1234);
    }

    void logoutWithoutWaitIsIgnored()
    {
        ClientSession s;
        QVERIFY(s.open());
        s.send(logoutFrame() + command(0x7FFA0510u));
        QVERIFY(s.waitCommands(1));
        QCOMPARE(s.sink.commandTypes(), (QList<int> {0x7FFA0510}));
        QVERIFY(s.transport->GetCommdSocket());
    }

    void sessionPdusNotPassedToSink()
    {
        ClientSession s;
        QVERIFY(s.open());
        s.send(CServiceKeepAlivePdu(5).EncodeFrame() + CServiceAppIndication("camera").EncodeFrame()
            + command(0x7FFA0511u));
        QVERIFY(s.waitCommands(1));
        settle(30);
        QCOMPARE(s.sink.commandTypes(), (QList<int> {0x7FFA0511}));
    }

    void loginResponse_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("failures");
        // name "", result, port 5544, spare 0, 1024 x 768, trailer
        QTest::newRow("accepted") << testsupport::hex("22 03 FA 7F 24 00 00 00 00 00 00 00 00 00 00 00 A8 15 00 00"
                                                      "00 00 00 00 00 04 00 00 00 03 00 00 DD FC 05 80")
                                  << 3 << 0;
        QTest::newRow("rejected") << testsupport::hex("22 03 FA 7F 24 00 00 00 00 00 00 00 FF FF FF FF 00 00 00 00"
                                                      "00 00 00 00 00 00 00 00 00 00 00 00 DD FC 05 80")
                                  << 0 << 1;
    }

    void loginResponse()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        QFETCH(int, failures);
        testsupport::LogCapture log;
        ClientSession s;
        QVERIFY(s.open());
        if (status == 3)
            QCOMPARE(CServiceLoginRespPdu("", 0, 0, 5544, 1024, 768).EncodeFrame(), bytes);
        s.send(bytes);
        QVERIFY(testsupport::waitFor([&] {
            return s.transport->GetStatus() == status && s.ind.count(-1) == failures
                   && log.contains("CMClientTransport::OnCommandPdu, type=2147091234,len=28");
        }));
        QCOMPARE(s.sink.commands.size(), 0);
        if (failures) {
            QVERIFY(log.contains("CMClientTransport::HandleLoginResp, command failed. ret=4294967295"));
            QVERIFY(s.ind.indications.last().transport == nullptr);
        } else {
            QVERIFY(log.contains("CMClientTransport::HandleLoginResp, command ok."));
            QVERIFY(s.transport->IsKeepAliveActive());
        }
    }

    void closeHandshake_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::newRow("peer answers") << true;
        QTest::newRow("peer silent") << false;
    }

    void closeHandshake()
    {
        QFETCH(bool, answer);
        testsupport::LogCapture log;
        ClientSession s;
        s.answerLogout = answer;
        QVERIFY(s.open());
        QVERIFY(s.login());
        log.clear();
        s.transport->Close();
        // The logout went out first, exactly these bytes.
        QCOMPARE(s.peer.all(), logoutFrame());
        QCOMPARE(s.transport->GetStatus(), 0);
        QVERIFY(s.transport->GetSink() == nullptr);
        QVERIFY(s.transport->GetCommdSocket() == nullptr);
        QVERIFY(!s.transport->IsKeepAliveActive());
        QVERIFY(log.contains("CMediaTransport::Close, status=3"));
        // Without an answer the 600 ms timer ends the wait through a nested Close().
        QCOMPARE(countLines(log, "CMClientTransport::Close, begin...,"), answer ? 1 : 2);
        QVERIFY(testsupport::waitFor([&] { return s.peerSocket()->state() == QAbstractSocket::UnconnectedState; }));
    }

    void closeInStatusZeroDoesNothing()
    {
        testsupport::LogCapture log;
        ClientSession s;
        QVERIFY(s.open());
        s.transport->Close();
        settle(30);
        QVERIFY(!log.contains("CMediaTransport::Close, status="));
        QVERIFY(s.peer.all().isEmpty());
        QVERIFY(s.transport->GetCommdSocket() != nullptr);
    }

    void sinkFalseClosesSession()
    {
        ClientSession s;
        QVERIFY(s.open());
        QVERIFY(s.login());
        s.sink.commandResult = false;
        s.send(command(0x7FFA0512u) + command(0x7FFA0513u));
        QVERIFY(testsupport::waitFor([&] { return s.transport->GetStatus() == 0; }));
        QCOMPARE(s.sink.commandTypes(), (QList<int> {0x7FFA0512}));
        QVERIFY(s.peer.all().contains(logoutFrame()));
        // The owner hears that the session ended, once.
        QVERIFY(testsupport::waitFor([&] { return !s.sink.disconnects.isEmpty(); }));
        settle(50);
        QCOMPARE(s.sink.disconnects, QList<int> {-1});
    }

    void commandChannelLossReported()
    {
        ClientSession s;
        QVERIFY(s.open());
        s.peerSocket()->close();
        QVERIFY(testsupport::waitFor([&] { return !s.sink.disconnects.isEmpty(); }));
        QCOMPARE(s.sink.disconnects.first(), -1);
        QVERIFY(s.sink.disconnectTransports.first() == s.transport.data());
    }

    void mediaConnectWithoutHostFails()
    {
        testsupport::LogCapture log;
        CMClientTransport t(nullptr, nullptr);
        QVERIFY(!t.MediaConnect(5544, true));
        QCOMPARE(t.GetStatus(), 0);
        QVERIFY(log.contains("CMClientTransport::MediaConnect, host or port is invalid."));
    }

    // --- re-entrance: a sink that closes or deletes its transport ------------

    void sinkDeletesTransportInCommand()
    {
        ClientSession s;
        QVERIFY(s.open());
        s.sink.onCommand = [&](int) { delete s.transport.data(); };
        s.send(command(0x7FFA0520u) + command(0x7FFA0521u) + command(0x7FFA0522u));
        QVERIFY(testsupport::waitFor([&] { return s.transport.isNull(); }));
        settle(50);
        QCOMPARE(s.sink.commandTypes(), (QList<int> {0x7FFA0520}));
    }

    void sinkClosesTransportInCommand()
    {
        testsupport::LogCapture log;
        ClientSession s;
        QVERIFY(s.open());
        QVERIFY(s.login());
        s.sink.onCommand = [&](int) { s.transport->Close(); };
        s.send(command(0x7FFA0523u) + command(0x7FFA0524u));
        QVERIFY(testsupport::waitFor([&] { return s.transport->GetStatus() == 0; }));
        settle(50);
        QCOMPARE(s.sink.commandTypes(), (QList<int> {0x7FFA0523}));
        QCOMPARE(s.peer.all(), logoutFrame());
        // Closed from inside the command handling, the wait still ended on the
        // peer's answer, not on the 600 ms timer (a nested Close()).
        QCOMPARE(s.logoutsAnswered, 1);
        QCOMPARE(countLines(log, "CMClientTransport::Close, begin...,"), 1);
    }

    void connectorClosedBeforeConnectReportsNothing()
    {
        ClientSession s;
        QVERIFY(s.connector->Openn(s.address(), MediaFlagVideo, &s.ind));
        s.transport = s.connector->GetTransport();
        s.connector->Close();
        settle(300);
        QVERIFY(s.ind.indications.isEmpty());
        QCOMPARE(s.ind.notSynced, 0);
        QVERIFY(!s.transport->IsKeepAliveActive());
        QVERIFY(s.peer.all().isEmpty());
        QVERIFY(s.peer.sockets.isEmpty() || s.peerSocket()->state() != QAbstractSocket::ConnectedState
            || testsupport::waitFor([&] { return s.peerSocket()->state() != QAbstractSocket::ConnectedState; }));
    }

    void sinkDeletesTransportDuringCloseWait()
    {
        // The peer answers the logout with a command; the sink deletes the
        // transport while Close() is still waiting.
        ClientSession s;
        s.answerLogout = false;
        QVERIFY(s.open());
        QVERIFY(s.login());
        s.peer.onData = [&](int) {
            if (s.peer.all().contains(logoutFrame()) && s.sink.commands.isEmpty())
                s.send(command(0x7FFA0525u));
        };
        s.sink.onCommand = [&](int) { delete s.transport.data(); };
        CMClientTransport* t = s.transport.data();
        t->Close(); // must return without touching the deleted transport
        QVERIFY(s.transport.isNull());
        QCOMPARE(s.sink.commandTypes(), (QList<int> {0x7FFA0525}));
    }

    void deletedDuringCloseWaitByTimer()
    {
        ClientSession s;
        s.answerLogout = false;
        QVERIFY(s.open());
        QVERIFY(s.login());
        QPointer<CMClientTransport> t = s.transport;
        QTimer::singleShot(50, [&] { delete t.data(); });
        t->Close();
        QVERIFY(t.isNull());
    }

    void secondCloseEndsTheWait()
    {
        testsupport::LogCapture log;
        ClientSession s;
        s.answerLogout = false;
        QVERIFY(s.open());
        QVERIFY(s.login());
        QTimer::singleShot(20, [&] { s.transport->Close(); });
        s.transport->Close();
        QCOMPARE(s.transport->GetStatus(), 0);
        QCOMPARE(countLines(log, "CMediaTransport::Close, status="), 1);
        QCOMPARE(s.peer.all().count(logoutFrame()), 1);
    }

    void sinkDeletesTransportOnDisconnect()
    {
        ClientSession s;
        QVERIFY(s.open());
        s.sink.onDisconnect = [&](int, IMediaTransport*) { delete s.transport.data(); };
        QPointer<QTcpSocket> commd = s.transport->GetCommdSocket();
        s.peerSocket()->close();
        QVERIFY(testsupport::waitFor([&] { return s.transport.isNull(); }));
        // Its socket goes later, never from inside its own signal.
        QVERIFY(testsupport::waitFor([&] { return commd.isNull(); }));
    }

    void keepAliveAndSilenceLimit()
    {
        // Two sessions side by side: one peer answers every keep-alive, the
        // other stays silent. Only the silent one is reported lost, at the
        // first keep-alive tick after 11 s (between 11 and 16 s).
        ClientSession alive;
        ClientSession silent;
        QVERIFY(alive.open());
        QVERIFY(silent.open());
        alive.peer.onData = [&](int index) {
            QByteArray& in = alive.peer.received[index];
            while (in.size() >= 16) {
                alive.peer.sockets[index]->write(in.left(16));
                in.remove(0, 16);
            }
        };
        // The owner deletes the lost transport from inside the keep-alive tick
        // (the timer is the transport's own member).
        IMediaTransport* lost = silent.transport.data();
        silent.sink.onDisconnect = [&](int, IMediaTransport*) { delete silent.transport.data(); };
        QElapsedTimer clock;
        clock.start();
        QVERIFY(testsupport::waitFor([&] { return !silent.sink.disconnects.isEmpty(); }, 20000));
        const qint64 after = clock.elapsed();
        QVERIFY2(after >= 10500, qPrintable(QString::number(after)));
        QCOMPARE(silent.sink.disconnects.first(), -1);
        QVERIFY(silent.sink.disconnectTransports.first() == lost);
        QVERIFY(silent.transport.isNull());
        QVERIFY(alive.sink.disconnects.isEmpty());
        QVERIFY(alive.transport);

        // What the silent peer got: keep-alive frames of 16 bytes, one per tick.
        const QByteArray got = silent.peer.all();
        QCOMPARE(got.size() % 16, 0);
        QVERIFY(got.size() / 16 >= 2);
        const quint32 now = quint32(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch());
        for (int i = 0; i < got.size(); i += 16) {
            QCOMPARE(got.mid(i, 8), testsupport::hex("23 03 FA 7F 10 00 00 00"));
            QCOMPARE(got.mid(i + 12, 4), testsupport::hex("DC FC 05 80"));
            const quint32 stamp = qFromLittleEndian<quint32>(got.constData() + i + 8);
            QVERIFY(now - stamp < 30000u);
        }
    }
};

BREVANT_TEST_MAIN(TstClientTransport)
#include "tst_clienttransport.moc"
