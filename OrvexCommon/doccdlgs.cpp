#include "doccdlgs.h"

#include "brevantversion.h"

#include <QAudioDeviceInfo>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QIntValidator>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

// ---- CDlgSetting ----------------------------------------------------------

CDlgSetting::CDlgSetting(QWidget* parent, CDedOruzavSetting& setting)
    : QDialog(parent)
    , m_setting(new CDedOruzavSetting(setting))
{
    setupUi(this);

    edtVideoPath->setText(m_setting->videoPath);
    edtImagePath->setText(m_setting->imagePath);
    chkCaptureLocal->setChecked(m_setting->captureLocal);
    chkAnnotationLocal->setChecked(m_setting->anntationLocal);
    chkQuickCapture->setChecked(m_setting->quickCapture);
    edtCaptureInterval->setValidator(new QIntValidator(1, 30, edtCaptureInterval));
    edtCaptureInterval->setText(QString::number(m_setting->quickCaptureInterval));

    // Shown for information; not editable here.
    chkCaptureLocal->setEnabled(false);
    chkAnnotationLocal->setEnabled(false);

    connect(btnVideoPath, SIGNAL(clicked()), this, SLOT(onVideoPath()));
    connect(btnImagePath, SIGNAL(clicked()), this, SLOT(onImagePath()));
    connect(edtVideoPath, SIGNAL(editingFinished()), this, SLOT(onVideoPathOK()));
    connect(edtImagePath, SIGNAL(editingFinished()), this, SLOT(onImagePathOK()));
    connect(chkCaptureLocal, SIGNAL(stateChanged(int)), this, SLOT(onCaptureLocal(int)));
    connect(chkAnnotationLocal, SIGNAL(stateChanged(int)), this, SLOT(onAnnotationLocal(int)));
    connect(chkQuickCapture, SIGNAL(stateChanged(int)), this, SLOT(onQuickCapture(int)));
    connect(edtCaptureInterval, SIGNAL(editingFinished()), this, SLOT(onCaptureIntervalOK()));

    QStringList available;
    for (const QAudioDeviceInfo& device : QAudioDeviceInfo::availableDevices(QAudio::AudioInput))
        available << device.deviceName();
    cboAudioInput->addItems(AudioInputOrder(available, m_setting->deviceAudioInput));
    connect(cboAudioInput, SIGNAL(currentIndexChanged(int)), this, SLOT(onAudioInputChanged(int)));
}

CDlgSetting::~CDlgSetting()
{
    delete m_setting;
}

QStringList CDlgSetting::AudioInputOrder(const QStringList& available, const QString& configured)
{
    QStringList names;
    for (const QString& name : available) {
        // A nameless device could not be chosen: the choice is kept by name.
        if (name.isEmpty() || name == QLatin1String("default"))
            continue;
        if (name == configured)
            names.prepend(name);
        else
            names.append(name);
    }
    return names;
}

void CDlgSetting::choosePath(QLineEdit* edit, QString& path)
{
    const QString chosen
        = QFileDialog::getExistingDirectory(this, tr("Select Path"), path, QFileDialog::ShowDirsOnly).trimmed();
    if (chosen.isEmpty())
        return;
    edit->setText(chosen);
    path = chosen;
}

void CDlgSetting::takePath(QLineEdit* edit, QString& path)
{
    path = edit->text();
    if (!path.isEmpty())
        return;
    path = QCoreApplication::applicationDirPath();
    // The field shows the path before the message takes the focus: leaving
    // the field again then finds it filled and asks nothing more.
    edit->setText(path);
    QMessageBox::information(
        this, tr("Path Setting"), tr("Path Setting cann't be empty, Use default path now."), QMessageBox::Close);
}

void CDlgSetting::onVideoPath()
{
    choosePath(edtVideoPath, m_setting->videoPath);
}

void CDlgSetting::onImagePath()
{
    choosePath(edtImagePath, m_setting->imagePath);
}

void CDlgSetting::onVideoPathOK()
{
    takePath(edtVideoPath, m_setting->videoPath);
}

void CDlgSetting::onImagePathOK()
{
    takePath(edtImagePath, m_setting->imagePath);
}

void CDlgSetting::onAnnotationLocal(int)
{
    m_setting->anntationLocal = chkAnnotationLocal->isChecked();
}

void CDlgSetting::onCaptureLocal(int)
{
    m_setting->captureLocal = chkCaptureLocal->isChecked();
}

void CDlgSetting::onQuickCapture(int)
{
    m_setting->quickCapture = chkQuickCapture->isChecked();
}

void CDlgSetting::onAudioInputChanged(int index)
{
    const QString name = cboAudioInput->itemText(index);
    if (!name.isEmpty())
        m_setting->deviceAudioInput = name;
}

void CDlgSetting::onCaptureIntervalOK()
{
    m_setting->quickCaptureInterval = edtCaptureInterval->text().toInt();
}

// ---- CDlgImages -----------------------------------------------------------

CDlgImages::CDlgImages(QWidget* parent)
    : QDialog(parent)
{
    setupUi(this);
    listWidget->setViewMode(QListView::IconMode);
    listWidget->setMovement(QListView::Static);
    listWidget->setResizeMode(QListView::Adjust);
    listWidget->setIconSize(QSize(200, 200));
    listWidget->setSortingEnabled(true);
    listWidget->setSpacing(10);

    connect(listWidget, SIGNAL(itemDoubleClicked(QListWidgetItem*)), this, SLOT(onSelectItem(QListWidgetItem*)));
    connect(buttonBox->button(QDialogButtonBox::Ok), SIGNAL(clicked()), this, SLOT(onConfimItem()));
    connect(buttonBox->button(QDialogButtonBox::Cancel), SIGNAL(clicked()), this, SLOT(onHideDialog()));

    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    resize(758, 640);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect desktop = screen->availableGeometry();
        move(desktop.x() + (desktop.width() - width()) / 2, desktop.y() + (desktop.height() - height()) / 2);
    }
}

CDlgImages::~CDlgImages() = default;

void CDlgImages::UpdateItem(const QString& name, const QString& fileName, const QImage& image)
{
    listWidget->setUpdatesEnabled(false);
    if (listWidget->findItems(name, Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty()) {
        // Twice the thumbnail's size, a landscape picture widened to a 4:3
        // box; the product is formed wide so that large pictures do not wrap.
        const qint64 w = image.width();
        const qint64 h = image.height();
        const QSize size = w > h ? QSize(int(2 * w * w / h), int(2 * w)) : QSize(int(2 * w), int(2 * h));
        const QPixmap pixmap = QPixmap::fromImage(image.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation));

        auto* item = new QListWidgetItem(QIcon(pixmap), name);
        item->setData(Qt::UserRole, fileName);
        item->setSizeHint(QSize(220, 220));
        item->setTextAlignment(Qt::AlignTop | Qt::AlignHCenter);
        listWidget->addItem(item);
        listWidget->sortItems(Qt::DescendingOrder);
    }
    listWidget->setUpdatesEnabled(true);
}

void CDlgImages::CleanItems()
{
    listWidget->setUpdatesEnabled(false);
    listWidget->clear();
    listWidget->setUpdatesEnabled(true);
}

void CDlgImages::onHideDialog()
{
    hide();
}

void CDlgImages::onConfimItem()
{
    onSelectItem(listWidget->currentItem());
}

void CDlgImages::onSelectItem(QListWidgetItem* item)
{
    if (!item)
        return;
    emit showaImage(item->data(Qt::UserRole).toString());
    hide();
}

// ---- CDlgAbout ------------------------------------------------------------

CDlgAbout::CDlgAbout(QWidget* parent)
    : QDialog(parent)
{
    setupUi(this);
    lblVersion->setText(tr("Version: %1").arg(QStringLiteral(BREVANT_VERSION)));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setFixedSize(size());
}

CDlgAbout::~CDlgAbout() = default;
