#pragma once
// The remote control shown while the camera plays back a stored film: play,
// pause, mute, volume, progress and the elapsed/total time. It keeps no model
// of its own: every user action is written to the camera at once, and what
// the camera then reports comes back through the setters.
#include "orvexcommon_export.h"

#include <QDialog>
#include <QString>

class CameraClient;
class QLabel;
class QPushButton;
class QSlider;
class VolumeDialog;

class ORVEXCOMMON_EXPORT VideoPlayDialog : public QDialog {
    Q_OBJECT
public:
    // The client is not owned; with none, nothing is sent.
    VideoPlayDialog(QWidget* parent, CameraClient* client);
    ~VideoPlayDialog() override;

    // Reported values of the camera's video-play state. Progress and volume
    // reports are ignored while the user holds a slider.
    void setPlayProgressTime(unsigned int ms);
    void setTotalTime(unsigned int ms);
    void setPause(bool playing);
    void setVolume(unsigned int volume);

    // Escape asks the same question as closing the window, so the control
    // cannot vanish while the camera goes on playing. (Already a slot of
    // QDialog; overriding it adds no slot here.)
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private slots:
    void playButtonClicked();
    void pauseButtonClicked();
    void volumeButtonClicked();
    void playProgressValueChanged(int value);
    void playProgressPressed();
    void playProgressReleased();
    void volumeMoved(int value);
    void volumeReleased();

private:
    QString timeFormatter(unsigned int ms);
    void send(unsigned short property, unsigned int value);

    QString m_totalTime;
    CameraClient* m_client = nullptr;
    bool m_playing = false;
    // One flag for both sliders: while either is held, reports are ignored.
    bool m_adjusting = false;
    unsigned short m_lastVolume = 0;
    QPushButton* m_playButton = nullptr;
    QPushButton* m_pauseButton = nullptr;
    QPushButton* m_volumeButton = nullptr;
    QSlider* m_playProgress = nullptr;
    QLabel* m_timeLabel = nullptr;
    QSlider* m_volumeSlider = nullptr;
    VolumeDialog* m_volumeDialog = nullptr;
};
