// Frames given to the media server from a worker thread while the server's
// own thread serves the clients (also run under ThreadSanitizer).
#include "mediaserver.h"
#include "serverpeers.h"
#include "testsupport.h"

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QThread>

#include <memory>

using namespace serverpeers;
using testsupport::waitFor;

namespace {
QByteArray indexedPayload(int size, quint32 index)
{
    QByteArray b(size, char(index & 0xFF));
    qToLittleEndian<quint32>(index, reinterpret_cast<uchar*>(b.data()));
    return b;
}

// Every pool buffer is free once taking that many again creates none.
bool allBuffersFree(CMediaBuffer& pool)
{
    const int count = pool.SmallPoolCount();
    QList<CRefBuff*> taken;
    for (int i = 0; i < count; ++i)
        taken.append(pool.GetFreeBuff(1024, false));
    const bool same = pool.SmallPoolCount() == count;
    for (CRefBuff* b : taken)
        pool.DoFreeBuffer(b, false);
    return same;
}
} // namespace

class TstMediaServerThreads : public QObject {
    Q_OBJECT

private slots:
    void framesFromWorkerThread()
    {
        OpenServer s;
        QVERIFY(s.open());
        RawClient a("127.0.0.22"), b("127.0.0.23");
        QVERIFY(s.attach(a));
        QVERIFY(s.attach(b));

        const int frames = 200;
        QAtomicInt accepted {0};
        CMediaServer* server = s.server.get();
        std::unique_ptr<QThread> worker(QThread::create([&] {
            for (int i = 0; i < frames; ++i) {
                const QByteArray payload = indexedPayload(3000, quint32(i));
                if (server->HasClients() && server->SendVideoData(payload.constData(), payload.size(), i % 10 ? 'P' : 'I'))
                    accepted.fetchAndAddOrdered(1);
                QThread::usleep(500);
            }
        }));
        worker->start();
        QList<ServerFrame> gotA, gotB;
        QVERIFY(waitFor([&] {
            gotA += a.takeFrames();
            gotB += b.takeFrames();
            return worker->isFinished() && gotA.size() == frames && gotB.size() == frames;
        }, 20000));
        worker->wait();
        QCOMPARE(accepted.loadAcquire(), frames);
        for (const QList<ServerFrame>* got : {&gotA, &gotB}) {
            for (int i = 0; i < frames; ++i) {
                QCOMPARE(got->at(i).payloadSize, 3000u);
                QCOMPARE(got->at(i).kind, qint32(i % 10 ? 'P' : 'I'));
                QCOMPARE(got->at(i).number, got->at(0).number + quint32(i));
                QVERIFY(got->at(i).payload == indexedPayload(3000, quint32(i)));
            }
        }
        QVERIFY(waitFor([&] { return allBuffersFree(s.server->MediaBuffer()); }));
    }

    void clientLeavesWhileWorkerSends()
    {
        OpenServer s;
        QVERIFY(s.open());
        RawClient c("127.0.0.22");
        QVERIFY(s.attach(c));

        QAtomicInt sent {0};
        QAtomicInt refused {0};
        CMediaServer* server = s.server.get();
        std::unique_ptr<QThread> worker(QThread::create([&] {
            QElapsedTimer clock;
            clock.start();
            // Stops by itself: once the server refuses, after 2000 frames or 10 s.
            for (int i = 0; i < 2000 && clock.elapsed() < 10000; ++i) {
                const QByteArray payload = indexedPayload(2000, quint32(i));
                if (!server->SendVideoData(payload.constData(), payload.size(), 'P')) {
                    refused.storeRelease(1);
                    return;
                }
                sent.fetchAndAddOrdered(1);
                QThread::usleep(500);
            }
        }));
        worker->start();
        int received = 0;
        QVERIFY(waitFor([&] {
            received += c.takeFrames().size();
            return received >= 30;
        }, 10000));
        c.cmd.abort();
        c.video.abort();
        QVERIFY(waitFor([&] { return worker->isFinished(); }, 15000));
        worker->wait();
        QCOMPARE(refused.loadAcquire(), 1);
        QVERIFY(!s.server->HasClients());
        QVERIFY(sent.loadAcquire() >= 30);
        // Frames in flight when the client went still come back to the pool.
        QVERIFY(waitFor([&] { return allBuffersFree(s.server->MediaBuffer()); }));
    }
};

BREVANT_TEST_MAIN(TstMediaServerThreads)
#include "tst_mediaserver_threads.moc"
