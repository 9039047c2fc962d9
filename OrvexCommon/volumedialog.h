#pragma once
// A frameless window with one vertical slider that writes the camera's
// playback volume.
#include "orvexcommon_export.h"

#include <QDialog>

class CameraClient;
class QSlider;

class ORVEXCOMMON_EXPORT VolumeDialog : public QDialog {
    Q_OBJECT
public:
    // The client is not owned; with none, nothing is sent.
    VolumeDialog(QWidget* parent, CameraClient* client);
    ~VolumeDialog() override;

    // Moves the slider; a changed value is also sent to the camera.
    void setVolumeValue(unsigned short value);

private slots:
    void volumeValueChanged(int value);

private:
    CameraClient* m_client = nullptr;
    QSlider* m_volumeSlider = nullptr;
};
