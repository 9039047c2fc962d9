// The frame hand-off with a real producer thread: frames at 1 kHz into the
// view while its paint timer runs (and while the device state keeps
// switching), every frame buffer back in the pool at the end.
#include "testsupport.h"
#include "viewfixture.h"

#include <QApplication>

#include <chrono>
#include <thread>

using namespace viewtest;

namespace {

// Delivers frames to the view as a decode thread does, once a millisecond,
// until stopped (and at most for `limit` frames).
class Producer {
public:
    Producer(CameraView* view, int limit)
        : m_thread([this, view, limit] { run(view, limit); })
    {
    }
    ~Producer() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int delivered() const { return m_delivered; }

private:
    void run(CameraView* view, int limit)
    {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < limit && !m_stop; ++i) {
            next += std::chrono::milliseconds(1);
            FrameBuffer* f = FrameBufferManager::getInstance()->getFreeBuffer();
            f->width = 320;
            f->height = 240;
            f->format = QImage::Format_RGB32;
            f->SetValidSize(320 * 240 * 4);
            pixels(f).fill(qRgb(i & 0xFF, 128, 255 - (i & 0xFF)));
            view->OnShowVideo(f);
            ++m_delivered;
            std::this_thread::sleep_until(next);
        }
    }

    std::atomic<bool> m_stop {false};
    std::atomic<int> m_delivered {0};
    std::thread m_thread;
};

bool increasing(const std::vector<quint64>& ids)
{
    for (size_t i = 1; i < ids.size(); ++i)
        if (ids[i] <= ids[i - 1])
            return false;
    return true;
}

} // namespace

class TestCameraViewThreads : public QObject {
    Q_OBJECT
private slots:
    void init() { FrameBufferManager::getInstance(); }
    void cleanup() { ClientDeviceStateManager::FreeInstance(); }

    void steadyStream();
    void streamWhileStatesSwitch();
    void streamIntoDestruction();
};

void TestCameraViewThreads::steadyStream()
{
    Fixture fx;
    enterState(ST_Video);
    QVERIFY(fx.view->paintTimer()->isActive());
    Producer producer(fx.view, 4000);
    QTest::qWait(3000);
    producer.stop();
    QTest::qWait(50); // the last pending frame is painted
    QVERIFY(!fx.view->painted.empty());
    QVERIFY(int(fx.view->painted.size()) <= producer.delivered());
    QVERIFY2(increasing(fx.view->painted), "a frame was painted after a newer one");
    QCOMPARE(fx.view->currentFrame()->bufferId, fx.view->painted.back());
    QVERIFY(fx.view->StopVideoMode());
    QVERIFY(allFramesHome());
}

void TestCameraViewThreads::streamWhileStatesSwitch()
{
    Fixture fx;
    enterState(ST_Video);
    Producer producer(fx.view, 4000);
    // Around the states in which the view stops, restarts and drops video.
    const StateType cycle[] = {ST_Switch, ST_Video, ST_Freeze, ST_Image, ST_VideoControl, ST_Video, ST_Split, ST_Video};
    quint32 stamp = 10;
    for (int round = 0; round < 6; ++round) {
        for (StateType s : cycle) {
            QVERIFY(feed(change(++stamp, s, {})));
            QTest::qWait(40);
        }
    }
    // Closed while frames keep coming: from now on each goes straight back.
    fx.model().resetAllState(true);
    QTest::qWait(40);
    QVERIFY(!fx.view->paintTimer()->isActive());
    producer.stop();
    QVERIFY(allFramesHome());
    QVERIFY(!fx.view->painted.empty());
    QVERIFY(increasing(fx.view->painted));
}

void TestCameraViewThreads::streamIntoDestruction()
{
    auto fx = std::make_unique<Fixture>();
    enterState(ST_Video);
    {
        Producer producer(fx->view, 1000);
        QTest::qWait(300);
        producer.stop();
    }
    // A frame is pending, one is current: destruction returns them all.
    fx->view->OnShowVideo(makeFrame(320, 240, qRgb(1, 2, 3)));
    fx->scroll.reset();
    QVERIFY(allFramesHome());
    fx.reset();
}

BREVANT_TEST_GUI_MAIN(TestCameraViewThreads)
#include "tst_cameraview_threads.moc"
