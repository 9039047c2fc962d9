#pragma once
// The simulated camera's own state: its current device state and properties,
// the control codes that change them, its stored images and its film player.
// Every change is published to the command sessions, each of which numbers it
// with its own time stamps.
#include "DeviceStateManager.h"
#include "camoptions.h"
#include "campicture.h"
#include "dedoruzavpdu.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>
#include <string>

class CamSession;

// Which values a change touched; the state flag means the current state moved.
struct CamChange {
    bool stateChanged = false;
    QVector<QPair<unsigned, int>> properties; // (state, property)
    bool isEmpty() const { return !stateChanged && properties.isEmpty(); }
};

class CamDevice : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxZoom = 20;
    static constexpr int ZoomStepMs = 200;
    static constexpr int MaxStoredImages = 1000;
    static constexpr qint64 MaxImageFileSize = 16 * 1024 * 1024;
    static constexpr int MaxImagesPerOpen = 64;
    static constexpr unsigned FilmLength = 600; // seconds

    CamDevice(const CamOptions& options, QObject* parent = nullptr);
    ~CamDevice() override;

    bool Open(QString& error);

    void AddSession(CamSession* session);
    void RemoveSession(CamSession* session);
    int SessionCount() const { return m_sessions.size(); }
    // What discovery answers report as the connection count.
    int ReportedConnections() const;

    StateType CurrentState() const { return m_current; }
    int Value(unsigned state, int property) const;
    // The snapshot (command 3) and a change message (command 1) without their stamps.
    CDeviceStateSyncPdu Snapshot() const;
    CDeviceStateSyncPdu ChangeMessage(const CamChange& change) const;
    CamChange EverythingChanged() const;

    PictureLook Look() const;
    // Picture clock for the live source; stands still while frozen.
    int64_t PictureTime() const { return m_pictureTime; }
    void AdvancePicture();

    void ApplyControl(CamSession* from, unsigned code, unsigned parameter);
    void SwitchState(unsigned target);
    void RequestImage(CamSession* from, const std::string& fileName);
    void VideoPlayQueryAnswered(CamSession* from);
    void VideoPlayCommand(CamSession* from, unsigned id, unsigned value);

    QStringList StoredImageNames() const;

private slots:
    void onZoomStep();
    void onPlayTick();

private:
    struct StoredImage {
        QString name;
        QString path;    // a file of --images, read when asked for
        QByteArray data; // a captured picture
    };

    bool reported(unsigned state, int property) const;
    void setValue(unsigned state, int property, int value, CamChange& change);
    void setState(StateType state, CamChange& change);
    void toggleState(StateType state, CamChange& change);
    void publish(const CamChange& change);
    QByteArray currentStill() const;
    bool readStored(const StoredImage& image, QByteArray& jpeg) const;
    void sendStatus(CamSession* to, bool full, QVector<unsigned> ids);

    CamOptions m_options;
    QList<CamSession*> m_sessions;
    StateType m_current = ST_Video;
    int m_values[StateTypeCount][PropertyTypeCount] = {};
    int m_brightness = 0;
    bool m_lamp = false;
    int m_zoomDirection = 0;
    QTimer m_zoomTimer;
    int64_t m_pictureTime = 0;
    QList<StoredImage> m_images;
    int m_captures = 0;
    // Film player of the video-play state.
    bool m_playing = false;
    unsigned m_progress = 0;
    unsigned m_volume = 50;
    QTimer m_playTimer;
};
