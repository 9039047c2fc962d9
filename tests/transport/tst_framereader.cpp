// Frame cutting of the command and video channels over a hand-fed device.
#include "feeddevice.h"
#include "framebytes.h"
#include "mediatransport.h"
#include "peloruspdu.h"
#include "testsupport.h"

#include <QtTest/QtTest>

#include <memory>

using namespace framebytes;
using R = CCommandFrameReader;
using V = CVideoFrameReader;

class TstFrameReader : public QObject {
    Q_OBJECT

private:
    struct Cmd {
        R reader;
        FeedDevice dev;
        Cmd() { dev.start(); }
    };
    struct Vid {
        std::unique_ptr<char[]> buffer {new char[V::BufferLength]};
        V reader;
        FeedDevice dev;
        Vid()
        {
            dev.start();
            reader.SetBuffer(buffer.get());
        }
    };

private slots:
    void keepAliveFromLiteralBytes()
    {
        Cmd c;
        c.dev.feed(testsupport::hex("23 03 FA 7F 10 00 00 00 78 56 34 12 DC FC 05 80"));
        QCOMPARE(c.reader.ReadFrame(c.dev), R::Frame);
        QCOMPARE(c.reader.Header().GetType(), 0x7FFA0323u);
        QCOMPARE(c.reader.BodyLength(), 8u);
        QCOMPARE(QByteArray(c.reader.Body(), 8), testsupport::hex("78 56 34 12 DC FC 05 80"));
        QCOMPARE(c.dev.bytesAvailable(), 0);
        QCOMPARE(c.reader.ReadFrame(c.dev), R::NeedMore);
    }

    void encodedKeepAliveIsTheLiteralFrame()
    {
        // What a sender writes must be what the reader above takes apart.
        QByteArray frame(16, '\0');
        CServiceKeepAlivePdu pdu(0x12345678u);
        QDataStream s(&frame, QIODevice::WriteOnly);
        s.setByteOrder(IMediaTransport::SysByteOrder());
        pdu.Encode(s);
        s << quint32(~pdu.GetType());
        QCOMPARE(frame, testsupport::hex("23 03 FA 7F 10 00 00 00 78 56 34 12 DC FC 05 80"));
    }

    void splitAcrossChunks()
    {
        Cmd c;
        const QByteArray f = command(0x7FFA0323u, le32(7));
        c.dev.feed(f.left(5));
        QCOMPARE(c.reader.ReadFrame(c.dev), R::NeedMore);
        QVERIFY(!c.reader.IsHeaderPending());
        QCOMPARE(c.dev.bytesAvailable(), 5);
        c.dev.feed(f.mid(5, 7)); // 12 bytes there: the header is taken
        QCOMPARE(c.reader.ReadFrame(c.dev), R::NeedMore);
        QVERIFY(c.reader.IsHeaderPending());
        QCOMPARE(c.dev.bytesAvailable(), 4);
        c.dev.feed(f.mid(12));
        QCOMPARE(c.reader.ReadFrame(c.dev), R::Frame);
        QCOMPARE(QByteArray(c.reader.Body(), 8), le32(7) + le32(~0x7FFA0323u));
    }

    void threeInOneChunkInOrder()
    {
        Cmd c;
        c.dev.feed(command(0x7FFA0401u, le32(1)) + command(0x7FFA0402u) + command(0x7FFA0403u, le32(3) + le32(4)));
        QList<quint32> types;
        while (c.reader.ReadFrame(c.dev) == R::Frame) {
            types << c.reader.Header().GetType();
            c.reader.Reset();
        }
        QCOMPARE(types, (QList<quint32> {0x7FFA0401u, 0x7FFA0402u, 0x7FFA0403u}));
    }

    void rejects_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("result");
        QTest::newRow("length 0") << (le32(0x7FFA0323u) + le32(0) + le32(0)) << int(R::BadLength);
        QTest::newRow("length 11") << (le32(0x7FFA0323u) + le32(11) + le32(0)) << int(R::BadLength);
        QTest::newRow("length max") << (le32(0x7FFA0323u) + le32(0xFFFFFFFFu) + le32(0)) << int(R::BadLength);
        QTest::newRow("body 204801")
            << (le32(0x7FFA0400u) + le32(204809u) + QByteArray(204801, 'x')) << int(R::BadLength);
        QTest::newRow("bad trailer")
            << commandWithTrailer(0x7FFA0323u, le32(1), 0x12345678u) << int(R::BadTrailer);
    }

    void rejects()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, result);
        Cmd c;
        // Whatever is buffered behind the bad frame goes with it.
        c.dev.feed(bytes + command(0x7FFA0323u, le32(9)));
        QCOMPARE(int(c.reader.ReadFrame(c.dev)), result);
        QCOMPARE(c.dev.bytesAvailable(), 0);
        QVERIFY(!c.reader.IsHeaderPending());
        // The next frame to arrive is read normally.
        c.reader.Reset();
        c.dev.feed(command(0x7FFA0323u, le32(10)));
        QCOMPARE(c.reader.ReadFrame(c.dev), R::Frame);
        QCOMPARE(QByteArray(c.reader.Body(), 4), le32(10));
    }

    void lengthCheckedBeforeWaitingForBody()
    {
        // An announced 4 GB frame is refused at its header, not awaited.
        Cmd c;
        c.dev.feed(le32(0x7FFA0400u) + le32(0xFFFFFFF0u) + QByteArray(8, 'y'));
        QCOMPARE(c.reader.ReadFrame(c.dev), R::BadLength);
        QCOMPARE(c.reader.BodyLength(), 0xFFFFFFE8u);
    }

    void largestBodyAccepted()
    {
        Cmd c;
        const QByteArray fields(204800 - 4, 'z');
        c.dev.feed(command(0x7FFA0400u, fields));
        QCOMPARE(c.reader.ReadFrame(c.dev), R::Frame);
        QCOMPARE(c.reader.BodyLength(), 204800u);
        QCOMPARE(QByteArray(c.reader.Body(), 204796), fields);
    }

    void trailerNotCheckedOutsideSessionRange_data()
    {
        QTest::addColumn<quint32>("type");
        QTest::newRow("201") << 201u;
        QTest::newRow("0x7FFB0000") << 0x7FFB0000u;
        QTest::newRow("0x7FF9FFFF") << 0x7FF9FFFFu;
    }

    void trailerNotCheckedOutsideSessionRange()
    {
        QFETCH(quint32, type);
        Cmd c;
        c.dev.feed(commandWithTrailer(type, le32(5), 0));
        QCOMPARE(c.reader.ReadFrame(c.dev), R::Frame);
        QCOMPARE(c.reader.Header().GetType(), type);
    }

    // --- video ---------------------------------------------------------------

    void videoFrameFromLiteralBytes()
    {
        Vid v;
        v.dev.feed(testsupport::hex("01 00 00 00 28 00 00 00 4B 4F 52 44 00 00 00 00 04 00 00 00"
                                    "00 00 00 00 00 00 00 00 00 00 00 00 DE AD BE EF FE FF FF FF"));
        QCOMPARE(v.reader.ReadFrame(v.dev), V::Frame);
        QCOMPARE(v.reader.PayloadLength(), 4u);
        // In place: the payload is the start of the fixed buffer.
        QCOMPARE(v.reader.Payload(), v.buffer.get());
        QCOMPARE(QByteArray(v.reader.Payload(), 4), testsupport::hex("DE AD BE EF"));
        QCOMPARE(video(1, testsupport::hex("DE AD BE EF")),
                 testsupport::hex("01 00 00 00 28 00 00 00 4B 4F 52 44 00 00 00 00 04 00 00 00"
                                  "00 00 00 00 00 00 00 00 00 00 00 00 DE AD BE EF FE FF FF FF"));
    }

    void videoSplitAnyWay_data()
    {
        QTest::addColumn<int>("chunk");
        for (int c : {1, 3, 31, 32, 33, 1000})
            QTest::newRow(qPrintable(QString::number(c))) << c;
    }

    void videoSplitAnyWay()
    {
        QFETCH(int, chunk);
        Vid v;
        QByteArray stream;
        QList<QByteArray> payloads;
        for (int i = 0; i < 5; ++i) {
            payloads << QByteArray(i * 700, char('a' + i));
            stream += video(quint32(i + 10), payloads.last());
        }
        QList<QByteArray> got;
        for (int pos = 0; pos < stream.size(); pos += chunk) {
            v.dev.feed(stream.mid(pos, chunk));
            while (v.reader.ReadFrame(v.dev) == V::Frame)
                got << QByteArray(v.reader.Payload(), int(v.reader.PayloadLength()));
        }
        QCOMPARE(got, payloads);
    }

    void shortFrameDoesNotWaitForTheNext()
    {
        // A 36-byte frame (empty payload) is complete once its own 4 body bytes are in.
        Vid v;
        v.dev.feed(video(7, QByteArray()));
        QCOMPARE(v.reader.ReadFrame(v.dev), V::Frame);
        QCOMPARE(v.reader.PayloadLength(), 0u);
    }

    void videoRejects_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("result");
        QTest::newRow("magic") << videoRaw(1, 40, "KORX", 4, QByteArray(4, 'p') + le32(~1u)) << int(V::BadMagic);
        QTest::newRow("total 35") << videoRaw(1, 35, "KORD", 0, le32(~1u)) << int(V::BadLength);
        QTest::newRow("total 0") << videoRaw(1, 0, "KORD", 0, le32(~1u)) << int(V::BadLength);
        QTest::newRow("body above 1 MiB")
            << videoRaw(1, 32 + 1048577, "KORD", 0, QByteArray(64, 'q')) << int(V::BadLength);
        QTest::newRow("payload past body") << videoRaw(1, 40, "KORD", 5, QByteArray(4, 'p') + le32(~1u))
                                           << int(V::BadLength);
        QTest::newRow("payload huge") << videoRaw(1, 40, "KORD", 0xFFFFFFFFu, QByteArray(4, 'p') + le32(~1u))
                                      << int(V::BadLength);
        QTest::newRow("trailer") << videoRaw(1, 40, "KORD", 4, QByteArray(4, 'p') + le32(1u)) << int(V::BadTrailer);
    }

    void videoRejects()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, result);
        Vid v;
        v.dev.feed(bytes + video(2, "behind"));
        QCOMPARE(int(v.reader.ReadFrame(v.dev)), result);
        QCOMPARE(v.dev.bytesAvailable(), 0);
        QVERIFY(!v.reader.IsHeaderPending());
        v.dev.feed(video(3, "next"));
        QCOMPARE(v.reader.ReadFrame(v.dev), V::Frame);
        QCOMPARE(QByteArray(v.reader.Payload(), int(v.reader.PayloadLength())), QByteArray("next"));
    }

    void videoBodyOfExactlyOneMiB()
    {
        Vid v;
        const QByteArray payload(1048576 - 4, 'm');
        v.dev.feed(video(5, payload));
        QCOMPARE(v.reader.ReadFrame(v.dev), V::Frame);
        QCOMPARE(v.reader.PayloadLength(), 1048572u);
        QCOMPARE(v.buffer[1048571], 'm');
    }

    void videoWithoutBufferDrains()
    {
        V reader;
        FeedDevice dev;
        dev.start();
        dev.feed(video(1, "abc"));
        QCOMPARE(reader.ReadFrame(dev), V::NoBuffer);
        QCOMPARE(dev.bytesAvailable(), 0);
    }
};

BREVANT_TEST_MAIN(TstFrameReader)
#include "tst_framereader.moc"
