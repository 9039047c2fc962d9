#pragma once
// A camera view in a scroll area with a real camera client, the device-state
// model driven by scripted synchronisation messages, and frames from the pool.
#include "DeviceStateManager.h"
#include "FrameBufferManager.h"
#include "IMediaTransport.h"
#include "cameraclient.h"
#include "cameraview.h"
#include "videowidgetsurface.h"

#include <QDataStream>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QtTest/QtTest>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <vector>

namespace viewtest {

// The view with its protected parts opened up, recording what each paint showed.
class TestView : public CameraView {
public:
    using CameraView::annotationLayer;
    using CameraView::CameraView;
    using CameraView::currentCursor;
    using CameraView::currentFrame;
    using CameraView::drawArea;

    QTimer* paintTimer() const { return findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly); }

    // Buffer ids of the frames on screen after each paint, in order (GUI thread).
    std::vector<quint64> painted;
    std::atomic<int> paints {0};
    QDateTime fixedTime;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        CameraView::paintEvent(event);
        ++paints;
        if (currentFrame() && (painted.empty() || painted.back() != currentFrame()->bufferId))
            painted.push_back(currentFrame()->bufferId);
    }
    QDateTime captureTime() const override { return fixedTime.isValid() ? fixedTime : CameraView::captureTime(); }
};

// Camera-to-client state messages (bodies of 0x7FFA0337 frames, little-endian words).
inline QByteArray words(std::initializer_list<qint64> values)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    for (qint64 v : values)
        s << quint32(v);
    return out;
}

struct Item {
    int state;
    int property;
    int value;
};

inline QByteArray snapshot(quint32 stamp, StateType current, const std::vector<Item>& items = {})
{
    QByteArray b = words({3, stamp, current, qint64(items.size())});
    for (const Item& i : items)
        b += words({i.state, i.property, i.value});
    return b;
}

inline QByteArray notifyAnswer(quint32 stamp)
{
    return words({2, 1, stamp});
}

// A change: the current state and items of it, then items of other states.
inline QByteArray change(
    quint32 stamp, StateType current, const std::vector<Item>& own, const std::vector<Item>& others = {})
{
    QByteArray b = words({1, stamp, current, qint64(own.size())});
    for (const Item& i : own)
        b += words({i.property, i.value});
    b += words({qint64(others.size())});
    for (const Item& i : others)
        b += words({i.state, i.property, i.value});
    return b;
}

// The same messages as whole frames, as a camera sends them.
inline QByteArray frame(const QByteArray& body)
{
    const quint32 type = 0x7FFA0337;
    return words({type, 8 + body.size() + 4}) + body + words({~type});
}

inline bool feed(const QByteArray& body)
{
    QDataStream s(body);
    s.setByteOrder(IMediaTransport::SysByteOrder());
    return ClientDeviceStateManager::GetInstance()->doSyncFromStream(s);
}

// Snapshot, then the notification answer: the model is synchronised in `state`.
inline void enterState(StateType state, const std::vector<Item>& items = {})
{
    QVERIFY(feed(snapshot(10, state, items)));
    QVERIFY(feed(notifyAnswer(10)));
    QCOMPARE(ClientDeviceStateManager::GetInstance()->CurrentStateType(), state);
}

// The buffer's pixels, writable in place (tmpImage() is a read-only view).
inline QImage pixels(FrameBuffer* f)
{
    return QImage(reinterpret_cast<uchar*>(f->GetBuffer()), int(f->width), int(f->height), int(f->width) * 4,
        QImage::Format_RGB32);
}

// A decoded picture in a pooled buffer: fill colour, and a marker block at the top-left corner.
inline FrameBuffer* makeFrame(int w, int h, QRgb fill, QRgb marker = qRgb(255, 0, 0))
{
    FrameBuffer* f = FrameBufferManager::getInstance()->getFreeBuffer();
    f->width = w;
    f->height = h;
    f->format = QImage::Format_RGB32;
    f->SetValidSize(unsigned(w * h * 4));
    QImage view = pixels(f);
    view.fill(fill);
    QPainter p(&view);
    p.fillRect(0, 0, w / 8, h / 8, QColor(marker));
    return f;
}

inline QImage makeImage(int w, int h, QRgb fill, QRgb marker = qRgb(255, 0, 0))
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(fill);
    QPainter p(&image);
    p.fillRect(0, 0, w / 8, h / 8, QColor(marker));
    return image;
}

inline bool near(QRgb a, QRgb b, int tolerance = 40)
{
    return qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance
        && qAbs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Every frame buffer the pool made is back in it.
inline bool allFramesHome()
{
    FrameBufferManager* pool = FrameBufferManager::getInstance();
    return pool->FreeCount() == pool->BufferCount();
}

// Scroll area, camera client and view, shown; the model starts afresh.
class Fixture {
public:
    explicit Fixture(QSize area = QSize(640, 640), bool framed = false)
    {
        scroll.reset(new QScrollArea);
        scroll->setWidgetResizable(true);
        if (!framed)
            scroll->setFrameShape(QFrame::NoFrame);
        scroll->resize(area);
        client.reset(new CameraClient);
        view = new TestView(scroll.get(), client.get());
        scroll->setWidget(view);
        view->SetWIadapt2(true);
        scroll->show();
        if (!QTest::qWaitForWindowExposed(scroll.get()))
            qWarning("viewtest::Fixture, window not exposed");
    }
    ~Fixture()
    {
        scroll.reset(); // the view goes with its scroll area
        client.reset();
        ClientDeviceStateManager::FreeInstance();
    }

    VideoWidgetSurface* surface() const { return view->videoSurface(); }
    ClientDeviceStateManager& model() const { return ClientDeviceStateManager::GetInstanceRef(); }
    // Live video with the paint timer stopped, so that the test ticks by hand.
    // A restart leaves the GUI side busy until the next tick (frames in
    // between are dropped); one tick here clears it.
    void startVideo(StateType state = ST_Video, const std::vector<Item>& items = {})
    {
        enterState(state, items);
        QVERIFY(view->paintTimer()->isActive());
        settle();
    }
    // After a video restart: the timer stopped, one tick run by hand.
    void settle()
    {
        view->paintTimer()->stop();
        view->OnVideoPaintTimer();
    }
    // Hands a frame over as the decode thread does and runs one paint tick.
    void showFrame(FrameBuffer* f)
    {
        view->OnShowVideo(f);
        view->OnVideoPaintTimer();
    }

    std::unique_ptr<QScrollArea> scroll;
    std::unique_ptr<CameraClient> client;
    TestView* view = nullptr;
};

} // namespace viewtest
