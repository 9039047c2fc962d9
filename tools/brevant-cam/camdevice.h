#pragma once
// The simulated camera's own state: its current device state and properties,
// the control codes that change them, what it shows (the scene), its stored
// images and its film player. Every change is published to the command
// sessions, each of which numbers it with its own time stamps.
#include "DeviceStateManager.h"
#include "camoptions.h"
#include "camscene.h"
#include "camstore.h"
#include "dedoruzavpdu.h"
#include "devicestatesyncpdu.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>
#include <functional>
#include <string>

class CamSession;

// A short name of a control code for the log ("mirror"), or "unknown".
const char* CamControlName(unsigned code);

// Which values a change touched; the state flag means the current state moved.
struct CamChange {
    bool stateChanged = false;
    QVector<QPair<unsigned, int>> properties; // (state, property)
    bool isEmpty() const { return !stateChanged && properties.isEmpty(); }
};

// At most n events in any second.
class CamRate {
public:
    explicit CamRate(int perSecond)
        : m_perSecond(perSecond)
    {
    }
    bool Take();

private:
    int m_perSecond;
    qint64 m_windowStart = -1;
    int m_taken = 0;
};

class CamDevice : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxZoom = 20;
    static constexpr int ZoomStepMs = 200;
    static constexpr unsigned FilmLength = 600000; // milliseconds
    static constexpr int ProgressStepMs = 1000;
    // Expensive requests (each encodes or decodes a whole picture).
    static constexpr int MaxCapturesPerSecond = 4;
    static constexpr int MaxImageSwitchesPerSecond = 4;

    CamDevice(const CamOptions& options, QObject* parent = nullptr);
    ~CamDevice() override;

    bool Open(QString& error);

    void AddSession(CamSession* session);
    void RemoveSession(CamSession* session);
    int SessionCount() const { return m_sessions.size(); }
    // Closes every command session; returns how many there were.
    int CloseSessions(const QString& why);
    // What discovery answers report as the connection count.
    int ReportedConnections() const;
    // -1 reports the real number of sessions.
    void SetBusy(int connections) { m_busy = connections; }

    StateType CurrentState() const { return m_current; }
    // The snapshot (command 3) and a change message (command 1) without their stamps.
    CDeviceStateSyncPdu Snapshot() const;
    CDeviceStateSyncPdu ChangeMessage(const CamChange& change) const;
    CamChange EverythingChanged() const;

    CamScene& Scene() { return m_scene; }
    // Picture clock of the live picture (frames); stands still while frozen.
    int64_t PictureTime() const { return m_pictureTime; }
    void AdvancePicture();

    void ApplyControl(CamSession* from, unsigned code, unsigned parameter);
    void SwitchState(unsigned target);
    void RequestImage(CamSession* from, const std::string& fileName);
    // An annotation pen event (pen true) or a pointer event, normalised.
    void PointerEvent(CamSession* from, bool pen, int action, int x, int y, int degrees);
    void VideoPlayQueryAnswered(CamSession* from);
    void VideoPlayCommand(CamSession* from, unsigned id, unsigned value);

    // The camera's own buttons.
    void PlayFilm();
    void PauseFilm();
    bool StopFilm();
    unsigned FilmProgress() const { return m_progress; }
    QString Capture(CamSession* from);

private slots:
    void onZoomStep();
    void onPlayTick();

private:
    struct Jpeg {
        quint64 key = 0;
        qint64 at = 0;
        StateType state = ST_NONE;
        qint64 shownKey = 0;
        QImage image;
        QByteArray data;
    };

    bool reported(unsigned state, int property) const;
    void setValue(unsigned state, int property, int value, CamChange& change);
    void setState(StateType state, CamChange& change);
    void toggleState(StateType state, CamChange& change);
    void publish(const CamChange& change);
    void updateScene();
    void showStored(const CamImageStore::Image& image);
    const Jpeg& encoded(Jpeg& cache, const std::function<QImage()>& make);
    void sendStatus(CamSession* to, bool full, QVector<unsigned> ids);
    void sendFileName(const QString& name);
    PictureLook look() const;
    QColor penColor() const;

    CamOptions m_options;
    CamScene m_scene;
    CamImageStore m_store;
    QList<CamSession*> m_sessions;
    int m_busy = -1;
    StateType m_current = ST_Video;
    int m_values[StateTypeCount][PropertyTypeCount] = {};
    int m_brightness = 0;
    bool m_lamp = false;
    int m_zoomDirection = 0;
    QTimer m_zoomTimer;
    int64_t m_pictureTime = 0;
    QImage m_shown; // image state: what is shown
    QString m_shownName;
    QImage m_newest; // the newest stored image, for split view and picture-in-picture
    QString m_newestName;
    Jpeg m_pictureJpeg, m_shownJpeg;
    CamRate m_captureRate {MaxCapturesPerSecond};
    CamRate m_switchRate {MaxImageSwitchesPerSecond};
    // Film player of the video-play state.
    bool m_playing = false;
    unsigned m_progress = 0;
    unsigned m_volume = 50;
    QTimer m_playTimer;
};
