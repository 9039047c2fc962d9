#include "volumedialog.h"

#include "DeviceStateManager.h"
#include "cameraclient.h"

#include <QSlider>
#include <QVBoxLayout>

VolumeDialog::VolumeDialog(QWidget* parent, CameraClient* client)
    : QDialog(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowTitleHint)
    , m_client(client)
{
    m_volumeSlider = new QSlider(Qt::Vertical, this);
    m_volumeSlider->setObjectName("volumeSlider");
    m_volumeSlider->setRange(0, 100);
    connect(m_volumeSlider, SIGNAL(valueChanged(int)), this, SLOT(volumeValueChanged(int)));

    auto* layout = new QVBoxLayout;
    layout->addWidget(m_volumeSlider);
    setLayout(layout);
}

VolumeDialog::~VolumeDialog() = default;

void VolumeDialog::setVolumeValue(unsigned short value)
{
    m_volumeSlider->setValue(value);
}

void VolumeDialog::volumeValueChanged(int value)
{
    if (m_client)
        m_client->SendVideoPlayPdu(PT_Volume, unsigned(value));
}
