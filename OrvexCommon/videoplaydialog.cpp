#include "videoplaydialog.h"

#include "DeviceStateManager.h"
#include "cameraclient.h"
#include "volumedialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <climits>

namespace {

// Elapsed and total time, one backslash between them.
const char* const kZeroTimes = QT_TRANSLATE_NOOP("VideoPlayDialog", "00:00:00\\00:00:00");

QPushButton* makeButton(QWidget* parent, const char* name, const char* icon)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setAutoFillBackground(true);
    button->setMinimumSize(50, 50);
    button->setMaximumSize(50, 50);
    button->setIcon(QIcon(icon));
    button->setIconSize(QSize(50, 50));
    return button;
}

} // namespace

VideoPlayDialog::VideoPlayDialog(QWidget* parent, CameraClient* client)
    : QDialog(parent)
    , m_client(client)
{
    m_playButton = makeButton(this, "playButton", ":/tools/play_valid");
    m_pauseButton = makeButton(this, "pauseButton", ":/tools/pause_valide");
    m_volumeButton = makeButton(this, "volumeButton", ":/tools/volume_valid");
    m_playButton->setToolTip(tr("Play"));
    m_pauseButton->setToolTip(tr("Pause"));
    m_volumeButton->setToolTip(tr("Mute"));
    connect(m_playButton, SIGNAL(clicked()), this, SLOT(playButtonClicked()));
    connect(m_pauseButton, SIGNAL(clicked()), this, SLOT(pauseButtonClicked()));
    connect(m_volumeButton, SIGNAL(clicked()), this, SLOT(volumeButtonClicked()));

    m_volumeSlider = new QSlider(Qt::Horizontal, this);
    m_volumeSlider->setObjectName("volumeSlider");
    m_volumeSlider->setRange(0, 100);
    connect(m_volumeSlider, SIGNAL(sliderMoved(int)), this, SLOT(volumeMoved(int)));
    connect(m_volumeSlider, SIGNAL(sliderReleased()), this, SLOT(volumeReleased()));

    m_playProgress = new QSlider(Qt::Horizontal, this);
    m_playProgress->setObjectName("playProgress");
    m_playProgress->setRange(0, 0);
    m_playProgress->setMinimumWidth(300);
    m_playProgress->setMaximumWidth(300);
    connect(m_playProgress, SIGNAL(valueChanged(int)), this, SLOT(playProgressValueChanged(int)));
    connect(m_playProgress, SIGNAL(sliderPressed()), this, SLOT(playProgressPressed()));
    connect(m_playProgress, SIGNAL(sliderReleased()), this, SLOT(playProgressReleased()));

    m_timeLabel = new QLabel(tr(kZeroTimes), this);
    m_timeLabel->setObjectName("timeLabel");
    // 105 pixels, or what both times take in the font in use, whichever is wider.
    const int timeWidth = qMax(105, m_timeLabel->fontMetrics().horizontalAdvance(tr(kZeroTimes)) + 2);
    m_timeLabel->setMinimumWidth(timeWidth);
    m_timeLabel->setMaximumWidth(timeWidth);

    auto* controls = new QHBoxLayout;
    controls->addWidget(m_playButton);
    controls->addWidget(m_pauseButton);
    controls->addWidget(m_volumeButton);
    controls->addWidget(m_volumeSlider);
    auto* progress = new QHBoxLayout;
    progress->addWidget(m_playProgress);
    progress->addWidget(m_timeLabel);
    auto* layout = new QVBoxLayout;
    layout->addLayout(controls);
    layout->addLayout(progress);
    setLayout(layout);

    setModal(true);
    setWindowTitle(tr("Video Play"));
    setFixedHeight(sizeHint().height());
    setFixedWidth(sizeHint().width());

    m_volumeDialog = new VolumeDialog(this, client);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
}

VideoPlayDialog::~VideoPlayDialog() = default;

void VideoPlayDialog::setPlayProgressTime(unsigned int ms)
{
    if (!m_adjusting)
        m_playProgress->setValue(int(qMin(ms, unsigned(INT_MAX))));
}

void VideoPlayDialog::setTotalTime(unsigned int ms)
{
    m_totalTime = timeFormatter(ms);
    m_playProgress->setRange(0, int(qMin(ms, unsigned(INT_MAX))));
}

void VideoPlayDialog::setPause(bool playing)
{
    m_playing = playing;
    m_playButton->setEnabled(!playing);
    m_pauseButton->setEnabled(playing);
}

void VideoPlayDialog::setVolume(unsigned int volume)
{
    if (!m_adjusting)
        m_volumeSlider->setValue(int(qMin(volume, 100u)));
}

void VideoPlayDialog::reject()
{
    close();
}

void VideoPlayDialog::closeEvent(QCloseEvent* event)
{
    const QMessageBox::StandardButton answer
        = QMessageBox::question(this, tr("Exit"), tr("Are you sure want to quit the video control status?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    if (answer == QMessageBox::Yes) {
        send(PT_Over, 1);
        hide();
    } else {
        event->ignore();
    }
}

void VideoPlayDialog::showEvent(QShowEvent* event)
{
    // The range first: narrowing it moves the slider and rewrites the label.
    m_playProgress->setRange(0, 0);
    m_volumeSlider->setRange(0, 100);
    m_timeLabel->setText(tr(kZeroTimes));
    m_adjusting = false;
    QDialog::showEvent(event);
}

void VideoPlayDialog::playButtonClicked()
{
    send(PT_PlayOrPauze, 1);
}

void VideoPlayDialog::pauseButtonClicked()
{
    send(PT_PlayOrPauze, 0);
}

void VideoPlayDialog::volumeButtonClicked()
{
    // Mutes only; moving the slider is the way back.
    if (m_volumeSlider->value() == 0)
        return;
    m_lastVolume = 0;
    send(PT_Volume, 0);
    m_volumeSlider->setValue(0);
    m_volumeButton->setIcon(QIcon(":/tools/volume_close"));
}

void VideoPlayDialog::playProgressValueChanged(int value)
{
    m_timeLabel->setText(timeFormatter(unsigned(value)) + QLatin1Char('\\') + m_totalTime);
}

void VideoPlayDialog::playProgressPressed()
{
    m_adjusting = true;
}

void VideoPlayDialog::playProgressReleased()
{
    send(PT_PlayProgress, unsigned(m_playProgress->value()));
    m_adjusting = false;
}

void VideoPlayDialog::volumeMoved(int value)
{
    // sliderMoved comes before the slider takes the new value: send the
    // position the user moved to, not the one it is leaving.
    m_adjusting = true;
    send(PT_Volume, unsigned(value));
    if (m_lastVolume == 0)
        m_volumeButton->setIcon(QIcon(":/tools/volume_valid"));
    m_lastVolume = static_cast<unsigned short>(value);
}

void VideoPlayDialog::volumeReleased()
{
    m_adjusting = false;
}

QString VideoPlayDialog::timeFormatter(unsigned int ms)
{
    return QString::asprintf("%02lu:%02lu:%02lu", static_cast<unsigned long>(ms / 3600000u),
        static_cast<unsigned long>((ms % 3600000u) / 60000u), static_cast<unsigned long>((ms % 60000u) / 1000u));
}

void VideoPlayDialog::send(unsigned short property, unsigned int value)
{
    if (m_client)
        m_client->SendVideoPlayPdu(property, value);
}
