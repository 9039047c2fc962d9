#pragma once
// The main window under test: a subclass that reaches its members, a fake
// recorder and scan sink, answers for message boxes, a virtual clock over the
// window's timers, and brevant-cam on loopback with the control codes it logs.
#include "brevantsettings.h"
#include "cameraclient.h"
#include "camprocess.h"
#include "itwainsink.h"
#include "mainwindow.h"
#include "mediarecord.h"
#include "testsupport.h"
#include "toolbarrecord.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>

#include <functional>
#include <memory>

namespace wintest {

inline QSettings store()
{
    return QSettings(BrevantSettings::Organisation, BrevantSettings::Application);
}

class TestWindow : public MainWindow {
public:
    explicit TestWindow(ITwainSink* sink = nullptr)
        : MainWindow(nullptr, sink)
    {
    }

    // The clock that names recordings; the real one while invalid.
    QDateTime clock;
    QDateTime currentDateTime() const override { return clock.isValid() ? clock : MainWindow::currentDateTime(); }

    const CDedOruzavSetting& setting() const { return m_setting; }
    CDedOruzavSetting& editSetting() { return m_setting; }
    void setRecorder(IMediaRecorder* recorder) { m_recorder = recorder; }
    QTimer& controlTimer() { return m_controlTimer; }
    CToolbarRecord* recordToolbar() const { return m_toolbarRecord; }
    QString helpPage() const { return helpPagePath(); }

    QAction* action(const char* name) const
    {
        QAction* a = findChild<QAction*>(QLatin1String(name));
        if (!a)
            qWarning("no action %s", name);
        return a;
    }
};

class FakeRecorder : public IMediaRecorder {
public:
    bool Start(const QString& p, QString& audio, int f, QSize s) override
    {
        ++starts;
        path = p;
        audioDevice = audio;
        fps = f;
        size = s;
        if (startSucceeds)
            status = Recording;
        return startSucceeds;
    }
    bool Pause() override
    {
        ++pauses;
        status = Paused;
        return true;
    }
    bool Continue() override
    {
        ++continues;
        status = Recording;
        return true;
    }
    void Stops() override
    {
        ++stops;
        status = Stopped;
    }
    int GetStatus() const override { return status; }
    double GetTime() const override { return time; }

    bool startSucceeds = true;
    int status = Stopped;
    double time = 0;
    int starts = 0, pauses = 0, continues = 0, stops = 0;
    QString path, audioDevice;
    int fps = -1;
    QSize size;
};

class CountingSink : public ITwainSink {
public:
    bool ScanRequested() override
    {
        ++requested;
        return true;
    }
    bool ScanCancelled() override
    {
        ++cancelled;
        return true;
    }
    int requested = 0;
    int cancelled = 0;
};

// Hands the next modal window of type T that opens (within 5 s) to answer,
// which must close it. Never leaves it open: the test cannot hang on one.
template <typename T> class ModalAnswer : public QObject {
public:
    explicit ModalAnswer(std::function<void(T*)> answer)
        : m_answer(std::move(answer))
    {
        connect(&m_poll, &QTimer::timeout, this, &ModalAnswer::poll);
        m_poll.start(10);
        m_elapsed.start();
    }
    bool answered() const { return m_answered; }

private:
    void poll()
    {
        T* w = qobject_cast<T*>(QApplication::activeModalWidget());
        for (QWidget* top : QApplication::topLevelWidgets())
            if (!w && top->isVisible() && qobject_cast<T*>(top))
                w = qobject_cast<T*>(top);
        if (w) {
            m_answered = true;
            m_poll.stop();
            m_answer(w);
            return;
        }
        if (m_elapsed.elapsed() > 5000)
            m_poll.stop();
    }
    std::function<void(T*)> m_answer;
    QTimer m_poll;
    QElapsedTimer m_elapsed;
    bool m_answered = false;
};

// Presses `button` on the next message box and keeps its title and text.
class BoxAnswer : public ModalAnswer<QMessageBox> {
public:
    explicit BoxAnswer(QMessageBox::StandardButton button)
        : ModalAnswer<QMessageBox>([this, button](QMessageBox* box) {
            title = box->windowTitle();
            text = box->text();
            if (QAbstractButton* b = box->button(button))
                b->click();
            else
                box->reject();
        })
    {
    }
    QString title, text;
};

// Virtual time over the window's own timers (control, click, quick-capture,
// record). Their real time-outs are swallowed; advanceTo() fires them in the
// order of their due times. A timer is taken as started at the current
// virtual time when it turns active, changes its interval or has just fired.
class WindowClock : public QObject {
public:
    explicit WindowClock(QObject* window)
        : m_window(window)
    {
        track();
    }
    int now() const { return m_now; }

    // Call after every step that may start or stop a timer.
    void track(QTimer* fired = nullptr)
    {
        static const QStringList names = {"controlTimer", "clickTimer", "quickCaptureTimer", "recordTimer"};
        for (QTimer* t : m_window->findChildren<QTimer*>()) {
            if (!names.contains(t->objectName()))
                continue;
            if (!m_entries.contains(t)) {
                t->installEventFilter(this);
                connect(t, &QObject::destroyed, this, [this, t] { m_entries.remove(t); });
                m_entries.insert(t, Entry {});
            }
            Entry& e = m_entries[t];
            const bool active = t->isActive();
            if (active && (!e.active || t->interval() != e.interval || t == fired))
                e.due = m_now + t->interval();
            e.active = active;
            e.interval = t->interval();
        }
    }

    // Fires every timer due up to `until`, calling afterFire after each.
    void advanceTo(int until, const std::function<void()>& afterFire)
    {
        for (;;) {
            QTimer* next = nullptr;
            int due = 0;
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                QTimer* t = static_cast<QTimer*>(it.key());
                if (!it->active || !t->isActive() || it->due > until)
                    continue;
                if (!next || it->due < due) {
                    next = t;
                    due = it->due;
                }
            }
            if (!next)
                break;
            m_now = due;
            m_firing = true;
            QTimerEvent event(next->timerId());
            QCoreApplication::sendEvent(next, &event);
            m_firing = false;
            track(next);
            afterFire();
        }
        m_now = until;
    }

    bool eventFilter(QObject* o, QEvent* e) override
    {
        return e->type() == QEvent::Timer && !m_firing && m_entries.contains(o);
    }

private:
    struct Entry {
        bool active = false;
        int interval = -1;
        int due = 0;
    };
    QObject* m_window;
    QHash<QObject*, Entry> m_entries;
    int m_now = 0;
    bool m_firing = false;
};

struct Sent {
    unsigned code;
    int at;
    bool operator==(const Sent& o) const { return code == o.code && at == o.at; }
};
inline char* toString(const Sent& s)
{
    return QTest::toString(QStringLiteral("%1@%2").arg(s.code).arg(s.at));
}

// brevant-cam on its own loopback address, a window connected to it, and the
// control codes the camera received with the virtual time they were sent at.
class WireFixture {
public:
    // A code the camera logs and otherwise ignores: everything sent before it
    // on the command channel has been logged once it shows.
    static constexpr unsigned Marker = 9999;

    bool open(const QString& ip, ITwainSink* sink = nullptr)
    {
        if (!cam.start(ip))
            return false;
        window.reset(new TestWindow(sink));
        window->show();
        window->GetCameraClient()->CameraOpenn(cam.address());
        if (!waitState(ST_Video, 15000)) {
            qWarning().noquote() << "the window did not reach ST_Video:" << QString::fromLocal8Bit(cam.log());
            return false;
        }
        // A press lands only on a button that is laid out and enabled: under a
        // loaded machine the first window may still be on its way to both.
        if (!QTest::qWaitForWindowExposed(window.get())
            || !testsupport::waitFor([&] { return window->action("actZoomIn")->isEnabled(); }, 5000)) {
            qWarning() << "the window's tools did not follow ST_Video";
            return false;
        }
        clock.reset(new WindowClock(window.get()));
        // What was sent while connecting is not part of a case.
        const bool ok = sync();
        if (!ok)
            qWarning().noquote() << "the camera did not log the marker code:" << QString::fromLocal8Bit(cam.log());
        sent.clear();
        m_codes.clear();
        return ok;
    }

    ~WireFixture()
    {
        clock.reset();
        window.reset(); // closes the camera before the camera goes
        cam.stop();
    }

    static bool waitState(StateType state, int ms = 10000)
    {
        return testsupport::waitFor(
            [state] { return ClientDeviceStateManager::GetInstance()->CurrentStateType() == state; }, ms);
    }

    // One step at the current virtual time.
    bool act(const std::function<void()>& step)
    {
        step();
        clock->track();
        return sync();
    }
    bool advanceTo(int t)
    {
        bool ok = true;
        clock->advanceTo(t, [&] { ok = sync() && ok; });
        return ok;
    }

    // Waits until the camera logged everything sent so far; the new codes go
    // into `sent` at the current virtual time.
    bool sync()
    {
        window->GetCameraClient()->SendCommand(Marker, 0);
        ++m_markers;
        const bool ok = testsupport::waitFor([&] { return parse() >= m_markers; }, 10000);
        if (clock)
            clock->track();
        return ok;
    }
    // Waits until the camera's log matches the regular expression.
    bool camLogged(const QString& pattern, int ms = 10000)
    {
        const QRegularExpression re(pattern);
        return testsupport::waitFor([&] { return re.match(QString::fromLocal8Bit(cam.log())).hasMatch(); }, ms);
    }
    QList<Sent> takeSent()
    {
        QList<Sent> s = sent;
        sent.clear();
        return s;
    }
    // Codes the camera logged, in order, markers left out.
    QList<unsigned> codes() const { return m_codes; }

    camtest::CamProcess cam;
    std::unique_ptr<TestWindow> window;
    std::unique_ptr<WindowClock> clock;
    QList<Sent> sent;

private:
    int parse()
    {
        // "rx <ms> <peer> control code=N (name) parameter=P"
        static const QRegularExpression re(QStringLiteral(" control code=(\\d+)"));
        // Whole lines only: a line still arriving could show half a code.
        QString log = QString::fromLocal8Bit(cam.log());
        log.truncate(log.lastIndexOf(QLatin1Char('\n')) + 1);
        auto it = re.globalMatch(log, m_parsedTo);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            m_parsedTo = m.capturedEnd();
            const unsigned code = m.captured(1).toUInt();
            if (code == Marker) {
                // What follows the marker of this step belongs to the next.
                if (++m_seenMarkers == m_markers)
                    break;
                continue;
            }
            m_codes << code;
            sent << Sent {code, clock ? clock->now() : 0};
        }
        return m_seenMarkers;
    }
    int m_markers = 0;
    int m_seenMarkers = 0;
    int m_parsedTo = 0;
    QList<unsigned> m_codes;
};

} // namespace wintest
