#include "mainwindow.h"

#include "brevantsettings.h"
#include "cameraclient.h"
#include "cameraview.h"
#include "dedoruzavpdu.h"
#include "itwainsink.h"
#include "mediarecord.h"
#include "pelorus.h"
#include "toolbarrecord.h"
#include "ui_mainwindow.h"

#include <QActionGroup>
#include <QAudioDeviceInfo>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScrollArea>
#include <QSettings>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QUdpSocket>
#include <QUrl>

#include <cstring>

namespace {

constexpr int AutoFocusDelayMs = 1000;
constexpr int BrightFirstRepeatMs = 300;
constexpr int BrightRepeatMs = 500;
constexpr int ClickMs = 500;
constexpr int RecordTickMs = 1000;

StateType currentState()
{
    return ClientDeviceStateManager::GetInstance()->CurrentStateType();
}

} // namespace

MainWindow::MainWindow(QWidget* parent, ITwainSink* sink)
    : QMainWindow(parent)
    , ui(new Ui_MainWindow)
    , m_sink(sink)
    , m_controlTimer(this)
{
    m_controlTimer.setObjectName(QStringLiteral("controlTimer"));
    ui->setupUi(this);
    loadSettings();
    QCoreApplication::addLibraryPath(QDir::currentPath());
    if (m_setting.log2File)
        qInstallMessageHandler(logMessageHandler);

    qDebug() << "new build test 4";
    qDebug() << "Supported image formats:" << QImageReader::supportedImageFormats();
    qDebug() << "libraryPaths:" << QCoreApplication::libraryPaths();

    m_client = new CameraClient(this);
    m_recorder = m_client->GetRecorder();

    m_scroll = new QScrollArea(this);
    setCentralWidget(m_scroll);
    m_scroll->setWidgetResizable(true);
    m_scroll->setAlignment(Qt::AlignLeft);
    m_scroll->setFrameShape(QFrame::NoFrame);

    m_view = new CameraView(m_scroll, m_client);
    m_view->SetDoiLocal(m_setting.captureLocal);
    m_scroll->setWidget(m_view);

    m_quickCaptureTimer = nullptr;
    m_recordTimer = nullptr;

    createActions();
    createMenus();
    createToolBars();
    createStatusBar();
    // The first restore ran before the toolbars existed; their layout (which of
    // them the user hid) is keyed by their object names and applies only now.
    {
        QSettings settings(BrevantSettings::Organisation, BrevantSettings::Application);
        settings.beginGroup(QStringLiteral("mainWindow"));
        restoreState(settings.value(QStringLiteral("state")).toByteArray(), 0);
    }

    ClientDeviceStateManager::GetInstance()->AddDelegate(this);
    setUnifiedTitleAndToolBarOnMac(true);

    connect(m_view, &CameraView::onStatusChanged, this, &MainWindow::changeToolsStatus);
    connect(m_client, &CameraClient::onStatusChanged, this, &MainWindow::changeToolsStatus);
    connect(&m_controlTimer, &QTimer::timeout, this, &MainWindow::onControlTimeout);
    connect(m_client, &CameraClient::onVideoConnectSuccess, m_view, &CameraView::videoConnectSuccess);
    connect(m_view, &CameraView::onSendPenColor, this, &MainWindow::sendPenColor);

    bindLocalPort();
}

MainWindow::~MainWindow()
{
    // The decode thread hands frames to the view: end it before the view goes,
    // and let the client forget the view.
    m_client->CameraClose(0);
    m_client->SetView(nullptr);
    delete m_toolbarRecord;
    m_toolbarRecord = nullptr;
    delete m_view;
    m_view = nullptr;
    delete ui;
    ui = nullptr;
    ClientDeviceStateManager::FreeInstance();
}

void MainWindow::bindLocalPort()
{
    m_localSocket = new QUdpSocket(this);
    for (quint32 port = FirstLocalPort; port <= 65535; ++port) {
        if (m_localSocket->bind(QHostAddress::LocalHost, quint16(port), QUdpSocket::DontShareAddress)) {
            m_localPort = quint16(port);
            break;
        }
    }
    if (m_localPort == 0) {
        qWarning() << "MainWindow::MainWindow, no local activation port could be bound.";
        return;
    }
    QSettings settings(BrevantSettings::Organisation, BrevantSettings::Application);
    settings.beginGroup(QStringLiteral("application"));
    settings.setValue(QStringLiteral("LocalPort"), uint(m_localPort));
    settings.setValue(QStringLiteral("CurrentMainWindow"), uint(quint32(winId())));
    settings.endGroup();
    connect(m_localSocket, &QUdpSocket::readyRead, this, &MainWindow::onLocalReceived);
}

// ---------------------------------------------------------------- settings

void MainWindow::loadSettings()
{
    QSettings settings(BrevantSettings::Organisation, BrevantSettings::Application);
    settings.beginGroup(QStringLiteral("mainWindow"));
    move(settings.value(QStringLiteral("pos"), QPoint(100, 100)).toPoint());
    resize(settings.value(QStringLiteral("size"), QSize(800, 600)).toSize());
    restoreState(settings.value(QStringLiteral("state")).toByteArray(), 0);
    settings.endGroup();

    const QString appDir = QCoreApplication::applicationDirPath();
    settings.beginGroup(QStringLiteral("dedOruzav"));
    m_setting.log2File = settings.value(QStringLiteral("log2File"), false).toBool();
    m_setting.videoPath = settings.value(QStringLiteral("videoPath"), appDir).toString();
    m_setting.imagePath = settings.value(QStringLiteral("imagePath"), appDir).toString();
    m_setting.captureLocal = settings.value(QStringLiteral("captureLocal"), false).toBool();
    m_setting.captureLocal = false;
    m_setting.anntationLocal = settings.value(QStringLiteral("anntationLocal"), false).toBool();
    m_setting.quickCapture = settings.value(QStringLiteral("quickCapture"), false).toBool();
    m_setting.quickCapture = false;
    m_setting.quickCaptureInterval = settings.value(QStringLiteral("quickCaptureInterval"), 10).toInt();
    if (m_setting.quickCaptureInterval < 1)
        m_setting.quickCaptureInterval = 1;
    m_setting.deviceAudioInput = settings.value(QStringLiteral("deviceAudioInput"), QString()).toString();
    if (m_setting.deviceAudioInput.isEmpty())
        m_setting.deviceAudioInput = QAudioDeviceInfo::defaultInputDevice().deviceName();
    m_setting.highDefinition = settings.value(QStringLiteral("highDefinition"), false).toBool();
    settings.endGroup();
}

void MainWindow::saveSettings()
{
    QSettings settings(BrevantSettings::Organisation, BrevantSettings::Application);
    settings.beginGroup(QStringLiteral("mainWindow"));
    settings.setValue(QStringLiteral("pos"), pos());
    settings.setValue(QStringLiteral("size"), size());
    settings.setValue(QStringLiteral("state"), saveState(0));
    settings.endGroup();

    settings.beginGroup(QStringLiteral("dedOruzav"));
    settings.setValue(QStringLiteral("log2File"), m_setting.log2File);
    settings.setValue(QStringLiteral("videoPath"), m_setting.videoPath);
    settings.setValue(QStringLiteral("imagePath"), m_setting.imagePath);
    settings.setValue(QStringLiteral("captureLocal"), m_setting.captureLocal);
    settings.setValue(QStringLiteral("anntationLocal"), m_setting.anntationLocal);
    settings.setValue(QStringLiteral("quickCapture"), m_setting.quickCapture);
    settings.setValue(QStringLiteral("quickCaptureInterval"), m_setting.quickCaptureInterval);
    settings.setValue(QStringLiteral("deviceAudioInput"), m_setting.deviceAudioInput);
    settings.setValue(QStringLiteral("highDefinition"), m_setting.highDefinition);
    settings.endGroup();

    settings.beginGroup(QStringLiteral("twainDC"));
    settings.setValue(QStringLiteral("twainPath"), QDir::currentPath());
    settings.endGroup();
    // The client transport reads "highDefinition" from the store when it opens
    // the media channels: it must be on disk before that happens.
    settings.sync();
}

// ---------------------------------------------------------------- host side

bool MainWindow::CaptureImage(const QString& path)
{
    if (!m_view)
        return false;
    m_view->CaptureLocImage(path, true);
    return true;
}

void MainWindow::CloseWindows()
{
    m_client->CameraClose(0);
    saveSettings();
    // close() delivers the close event as a user's close does, and hides the
    // window when the event is accepted.
    close();
}

bool MainWindow::IsRecording() const
{
    return m_recorder && m_recorder->GetStatus() >= IMediaRecorder::Recording;
}

void MainWindow::StoppRecord()
{
    onRecordStop();
}

bool MainWindow::event(QEvent* event)
{
    return QMainWindow::event(event);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (m_sink) {
        if (!m_scanRequested) {
            m_sink->ScanCancelled();
            m_scanRequested = true;
        }
    } else {
        const QMessageBox::StandardButton answer = QMessageBox::information(this, tr("Exit Brevant"),
            tr("Are you sure exit Brevant application?"), QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
        if (answer == QMessageBox::No) {
            event->ignore();
            return;
        }
    }
    m_client->CameraClose(0);
    if (m_toolbarRecord) {
        m_toolbarRecord->close();
        delete m_toolbarRecord;
        m_toolbarRecord = nullptr;
    }
    saveSettings();
    event->accept();
}

void MainWindow::onScan()
{
    m_scanRequested = true;
    if (m_sink)
        m_sink->ScanRequested();
}

void MainWindow::onExit()
{
    close();
}

void MainWindow::onLocalReceived()
{
    while (m_localSocket->hasPendingDatagrams()) {
        char buffer[4] = {0, 0, 0, 0};
        m_localSocket->readDatagram(buffer, sizeof buffer);
        qint32 value = 0;
        std::memcpy(&value, buffer, sizeof value);
        if (value != ActivateRequest)
            continue;
        qDebug() << "setActiveWindow";
        // A second start means "show me the window": bring it back from the
        // task bar and to the front as well.
        if (isMinimized())
            showNormal();
        raise();
        activateWindow();
    }
}

// ---------------------------------------------------------------- actions

QAction* MainWindow::newAction(
    const char* name, const QString& text, const QString& tip, const QString& icon, bool checkable)
{
    QAction* action = new QAction(text, this);
    action->setObjectName(QLatin1String(name));
    if (!tip.isEmpty()) {
        action->setStatusTip(tip);
        action->setToolTip(tip);
    }
    if (!icon.isEmpty())
        action->setIcon(QIcon(icon));
    action->setCheckable(checkable);
    return action;
}

void MainWindow::createActions()
{
    m_actSetting = newAction("actSetting", tr("&Setting..."), tr("Document camera preferences setting"),
        QStringLiteral(":/tools/app_setting"), false);
    connect(m_actSetting, &QAction::triggered, this, &MainWindow::onSetting);

    if (m_sink) {
        m_actScan = newAction("actScan", tr("&Scan"), tr("Scan"), QStringLiteral(":/tools/app_scan"), false);
        connect(m_actScan, &QAction::triggered, this, &MainWindow::onScan);
    }

    m_actExit = newAction("actExit", tr("&Exit"), tr("Exit"), QStringLiteral(":/tools/app_exit"), false);
    m_actExit->setShortcut(QKeySequence(Qt::CTRL + Qt::Key_Q));
    connect(m_actExit, &QAction::triggered, this, &MainWindow::onExit);

    m_actDevice
        = newAction("actDevice", tr("&Device"), tr("Device selection"), QStringLiteral(":/tools/video_camera"), false);
    connect(m_actDevice, &QAction::triggered, this, &MainWindow::onVideoSelect);

    m_actVideoImage = newAction("actVideoImage", tr("&Camera/Annotation"), tr("Camera/Annotation"), QString(), true);
    {
        QIcon icon;
        icon.addFile(QStringLiteral(":/tools/video"), QSize(), QIcon::Normal, QIcon::On);
        icon.addFile(QStringLiteral(":/tools/image"), QSize(), QIcon::Normal, QIcon::Off);
        m_actVideoImage->setIcon(icon);
    }
    connect(m_actVideoImage, &QAction::triggered, this, &MainWindow::onVideoImage);

    m_actAdaptWinImg
        = newAction("actAdaptWinImg", tr("Viewing &Area Adjustment"), tr("Viewing area adjustment"), QString(), true);
    {
        QIcon icon;
        icon.addFile(QStringLiteral(":/tools/adapt_win"), QSize(), QIcon::Normal, QIcon::On);
        icon.addFile(QStringLiteral(":/tools/adapt_img"), QSize(), QIcon::Normal, QIcon::Off);
        m_actAdaptWinImg->setIcon(icon);
    }
    connect(m_actAdaptWinImg, &QAction::triggered, this, &MainWindow::onAdaptWinImg);
    onAdaptWinImg(m_actAdaptWinImg->isChecked());

    m_actHighDefinition = newAction("actHighDefinition", tr("&High Definition"), QString(), QString(), true);
    m_actHighDefinition->setStatusTip(tr("High/Standard definition"));
    m_actHighDefinition->setChecked(m_setting.highDefinition);
    connect(m_actHighDefinition, &QAction::triggered, this, &MainWindow::onHighDefinition);

    m_actRecord = newAction("actRecord", tr("&Record"), tr("Record"), QStringLiteral(":/tools/record"), false);
    connect(m_actRecord, &QAction::triggered, this, &MainWindow::onRecord);

    m_actRecordBeginPause = newAction("actRecordBeginPause", tr("&Record/Pause"), tr("Record/Pause"), QString(), true);
    {
        QIcon icon;
        icon.addFile(QStringLiteral(":/tools/record_begin"), QSize(), QIcon::Normal, QIcon::Off);
        icon.addFile(QStringLiteral(":/tools/record_pause"), QSize(), QIcon::Normal, QIcon::On);
        m_actRecordBeginPause->setIcon(icon);
    }
    connect(m_actRecordBeginPause, &QAction::triggered, this, &MainWindow::onRecordBeginPause);

    m_actRecordStop
        = newAction("actRecordStop", tr("Record &Stop"), tr("Stop"), QStringLiteral(":/tools/record_stop"), false);
    connect(m_actRecordStop, &QAction::triggered, this, &MainWindow::onRecordStop);

    m_actSave = newAction("actSave", tr("&Save"), tr("Save"), QStringLiteral(":/tools/save"), false);
    m_actSave->setShortcut(QKeySequence::Save);
    quickCaptureChanged(m_setting.quickCapture);

    m_actRecall = newAction("actRecall", tr("&Recall"), tr("Recall"), QStringLiteral(":/tools/thumbnail"), false);
    m_actRecall->setShortcut(QKeySequence::Open);
    connect(m_actRecall, &QAction::triggered, this, &MainWindow::onImageOpen);

    m_actSplit = newAction(
        "actSplit", tr("&Split"), tr("Split capture image and video"), QStringLiteral(":/tools/screen_compared"), true);
    connect(m_actSplit, &QAction::triggered, this, &MainWindow::onImageSplit);

    m_actFreeze = newAction("actFreeze", tr("&Freeze"), tr("Freeze"), QStringLiteral(":/tools/freeze"), true);
    connect(m_actFreeze, &QAction::triggered, this, &MainWindow::onFreeze);

    m_actZoomIn = newAction("actZoomIn", tr("Zoom &In"), tr("Zoom in"), QStringLiteral(":/tools/zoom_in"), false);
    connect(m_actZoomIn, &QAction::triggered, this, &MainWindow::onZoomIn);
    m_actZoomOut = newAction("actZoomOut", tr("Zoom &Out"), tr("Zoom out"), QStringLiteral(":/tools/zoom_out"), false);
    connect(m_actZoomOut, &QAction::triggered, this, &MainWindow::onZoomOut);
    m_actFocusFar = newAction("actFocusFar", tr("Focus&-"), tr("Focus-"), QStringLiteral(":/tools/focus_far"), false);
    connect(m_actFocusFar, &QAction::triggered, this, &MainWindow::onFocusFar);
    m_actFocusNear
        = newAction("actFocusNear", tr("Focus&+"), tr("Focus+"), QStringLiteral(":/tools/focus_near"), false);
    connect(m_actFocusNear, &QAction::triggered, this, &MainWindow::onFocusNear);
    m_actFocusAuto = newAction("actFocusAuto", tr("&Auto"), tr("Auto"), QStringLiteral(":/tools/focus_auto"), false);
    connect(m_actFocusAuto, &QAction::triggered, this, &MainWindow::onFocusAuto);
    m_actLamp = newAction("actLamp", tr("&Lamp"), tr("Lamp"), QStringLiteral(":/tools/lamp"), false);
    connect(m_actLamp, &QAction::triggered, this, &MainWindow::onLampOnOff);
    m_actBrightMore
        = newAction("actBrightMore", tr("Brig&ht+"), tr("Bright+"), QStringLiteral(":/tools/light_add"), false);
    connect(m_actBrightMore, &QAction::triggered, this, &MainWindow::onBirghtMore);
    m_actBrightLess
        = newAction("actBrightLess", tr("Brigh&t-"), tr("Birght-"), QStringLiteral(":/tools/light_sub"), false);
    connect(m_actBrightLess, &QAction::triggered, this, &MainWindow::onBirghtLess);
    m_actRotate = newAction("actRotate", tr("Ro&tate"), tr("Rotate"), QStringLiteral(":/tools/rotate"), false);
    connect(m_actRotate, &QAction::triggered, this, &MainWindow::onRotate);
    m_actHome = newAction("actHome", tr("&Home"), tr("Home"), QStringLiteral(":/tools/exit"), false);
    connect(m_actHome, &QAction::triggered, this, &MainWindow::onClose);
    m_actMirror = newAction("actMirror", tr("&Mirror"), tr("Mirror"), QStringLiteral(":/tools/mirror"), false);
    connect(m_actMirror, &QAction::triggered, this, &MainWindow::onMirror);
    m_actPositiveNegative = newAction("actPositiveNegative", tr("&Positive/Negative"), tr("Positive/Negative"),
        QStringLiteral(":/tools/positive_negative"), false);
    connect(m_actPositiveNegative, &QAction::triggered, this, &MainWindow::onPositiveNegative);

    m_actPen = newAction("actPen", tr("P&en"), tr("Pen"), QStringLiteral(":/tools/pencil"), true);
    m_actEraseRect
        = newAction("actEraseRect", tr("&EraseRectangle"), tr("Erase area"), QStringLiteral(":/tools/erase_box"), true);
    m_actEraseAll
        = newAction("actEraseAll", tr("Erase &All"), tr("Erase all"), QStringLiteral(":/tools/erase_all"), false);
    connect(m_actEraseAll, &QAction::triggered, this, &MainWindow::onEraseAll);

    m_actRed = newAction("actRed", tr("&Red"), tr("Pen color(Red)"), QStringLiteral(":/tools/colour_red"), true);
    m_actBlue = newAction("actBlue", tr("&Blue"), tr("Pen color(Blue)"), QStringLiteral(":/tools/colour_blue"), true);
    m_actYellow
        = newAction("actYellow", tr("&Yellow"), tr("Pen color(Yellow)"), QStringLiteral(":/tools/colour_yellow"), true);
    m_actThin = newAction(
        "actThin", tr("Pen Width(&Thin)"), tr("Pen width(Thin)"), QStringLiteral(":/tools/brush_thin"), true);
    m_actRegular = newAction("actRegular", tr("Pen Width(&Regular)"), tr("Pen width(Regular)"),
        QStringLiteral(":/tools/brush_middle"), true);
    m_actThick = newAction(
        "actThick", tr("Pen Width(&Thick)"), tr("Pen width(Thick)"), QStringLiteral(":/tools/brush_strong"), true);

    m_actHelp = newAction("actHelp", tr("&Help"), tr("Help Content"), QString(), false);
    m_actHelp->setShortcut(QKeySequence::HelpContents);
    connect(m_actHelp, &QAction::triggered, this, &MainWindow::onHelp);
    m_actAbout = newAction("actAbout", tr("&About"), tr("About document camera"), QString(), false);
    connect(m_actAbout, &QAction::triggered, this, &MainWindow::onAbout);

    m_penStatusGroup = new QActionGroup(this);
    m_penStatusGroup->setObjectName(QStringLiteral("penStatusGroup"));
    m_penStatusGroup->setExclusive(true);
    m_penStatusGroup->addAction(m_actPen);
    m_penStatusGroup->addAction(m_actEraseRect);
    connect(m_penStatusGroup, &QActionGroup::triggered, this, &MainWindow::onPenStatus);
    m_actPen->setChecked(true);
    onPenStatus(m_actPen);

    m_colorGroup = new QActionGroup(this);
    m_colorGroup->setObjectName(QStringLiteral("colorGroup"));
    m_colorGroup->setExclusive(true);
    m_colorGroup->addAction(m_actBlue);
    m_colorGroup->addAction(m_actRed);
    m_colorGroup->addAction(m_actYellow);
    connect(m_colorGroup, &QActionGroup::triggered, this, &MainWindow::onPenColor);
    m_actRed->setChecked(true);
    onPenColor(m_actRed);

    m_widthGroup = new QActionGroup(this);
    m_widthGroup->setObjectName(QStringLiteral("widthGroup"));
    m_widthGroup->setExclusive(true);
    m_widthGroup->addAction(m_actThin);
    m_widthGroup->addAction(m_actRegular);
    m_widthGroup->addAction(m_actThick);
    connect(m_widthGroup, &QActionGroup::triggered, this, &MainWindow::onPenWidth);
    m_actThin->setChecked(true);
    onPenWidth(m_actThin);
}

void MainWindow::quickCaptureChanged(bool on)
{
    disconnect(m_actSave, &QAction::triggered, this, &MainWindow::onImageSave);
    disconnect(m_actSave, &QAction::triggered, this, &MainWindow::onImageQuickCapture);
    if (on) {
        m_actSave->setCheckable(true);
        m_actSave->setIcon(QIcon(QStringLiteral(":/tools/capture")));
        connect(m_actSave, &QAction::triggered, this, &MainWindow::onImageQuickCapture);
    } else {
        // Leaving quick-capture mode ends a running series: the plain Save
        // button could not stop it any more.
        onImageQuickCapture(false);
        m_actSave->setChecked(false);
        m_actSave->setCheckable(false);
        m_actSave->setIcon(QIcon(QStringLiteral(":/tools/save")));
        connect(m_actSave, &QAction::triggered, this, &MainWindow::onImageSave);
    }
}

void MainWindow::createMenus()
{
    menuBar()->clear();
    m_menuVisualizer = menuBar()->addMenu(tr("&Visualizer"));
    m_menuVisualizer->addAction(m_actDevice);
    m_menuVisualizer->addAction(m_actVideoImage);
    m_menuVisualizer->addAction(m_actAdaptWinImg);
    m_menuVisualizer->addSeparator();
    m_menuVisualizer->addAction(m_actHighDefinition);
    if (m_setting.captureLocal) {
        m_menuVisualizer->addSeparator();
        m_menuVisualizer->addAction(m_actRecordBeginPause);
        m_menuVisualizer->addAction(m_actRecordStop);
    }

    m_menuControl = menuBar()->addMenu(tr("&Control"));
    m_menuControl->addAction(m_actSave);
    m_menuControl->addAction(m_actRecall);
    m_menuControl->addAction(m_actFreeze);
    m_menuControl->addSeparator();
    m_menuControl->addAction(m_actZoomIn);
    m_menuControl->addAction(m_actZoomOut);
    m_menuControl->addSeparator();
    m_menuControl->addAction(m_actFocusFar);
    m_menuControl->addAction(m_actFocusNear);
    m_menuControl->addAction(m_actFocusAuto);
    m_menuControl->addSeparator();
    m_menuControl->addAction(m_actLamp);
    m_menuControl->addAction(m_actBrightMore);
    m_menuControl->addAction(m_actBrightLess);
    m_menuControl->addSeparator();
    m_menuControl->addAction(m_actRotate);
    m_menuControl->addAction(m_actMirror);
    m_menuControl->addAction(m_actPositiveNegative);
    m_menuControl->addAction(m_actHome);

    m_menuAnnotation = menuBar()->addMenu(tr("&Annotation"));
    m_menuAnnotation->addAction(m_actPen);
    m_menuAnnotation->addAction(m_actEraseAll);
    m_menuAnnotation->addSeparator();
    m_menuAnnotation->addAction(m_actBlue);
    m_menuAnnotation->addAction(m_actRed);
    m_menuAnnotation->addAction(m_actYellow);
    m_menuAnnotation->addSeparator();
    m_menuAnnotation->addAction(m_actThin);
    m_menuAnnotation->addAction(m_actRegular);
    m_menuAnnotation->addAction(m_actThick);

    m_menuHelp = menuBar()->addMenu(tr("&Help"));
    m_menuHelp->addAction(m_actHelp);
    m_menuHelp->addAction(m_actAbout);
}

QToolButton* MainWindow::newHoldButton(
    QAction* action, const char* name, void (MainWindow::*pressed)(), void (MainWindow::*released)())
{
    QToolButton* button = new QToolButton(this);
    button->setObjectName(QLatin1String(name));
    button->setIcon(action->icon());
    button->setToolTip(action->toolTip());
    button->setStatusTip(action->statusTip());
    connect(button, &QToolButton::pressed, this, pressed);
    connect(button, &QToolButton::released, this, released);
    m_holdButtons.insert(action, button);
    return button;
}

void MainWindow::createToolBars()
{
    m_toolbarFile = new QToolBar(tr("File"), this);
    m_toolbarFile->setObjectName(QStringLiteral("toolbarFile"));
    addToolBar(Qt::LeftToolBarArea, m_toolbarFile);
    m_toolbarFile->setMovable(false);

    m_toolbarControl = new QToolBar(tr("Control"), this);
    m_toolbarControl->setObjectName(QStringLiteral("toolbarControl"));
    addToolBar(Qt::LeftToolBarArea, m_toolbarControl);
    m_toolbarControl->setMovable(false);
    addToolBarBreak(Qt::LeftToolBarArea);

    m_toolbarVideo = new QToolBar(tr("Video"), this);
    m_toolbarVideo->setObjectName(QStringLiteral("toolbarVideo"));
    addToolBar(Qt::LeftToolBarArea, m_toolbarVideo);
    m_toolbarVideo->setMovable(false);

    m_toolbarAnnotation = new QToolBar(tr("Annotation"), this);
    m_toolbarAnnotation->setObjectName(QStringLiteral("toolbarAnnotation"));
    addToolBar(Qt::LeftToolBarArea, m_toolbarAnnotation);
    m_toolbarAnnotation->setMovable(false);

    m_toolbarRecord = new CToolbarRecord(this, tr("DedOruzav Record"), nullptr);
    m_toolbarRecord->setWindowIcon(QIcon(QStringLiteral(":/tools/record")));
    m_toolbarRecord->setAllowedAreas(Qt::NoToolBarArea);
    m_toolbarRecord->setObjectName(QStringLiteral("toolbarRecord"));
    m_toolbarRecord->hide();

    const QSize iconSize(32, 32);
    m_toolbarFile->setIconSize(iconSize);
    m_toolbarVideo->setIconSize(iconSize);
    m_toolbarControl->setIconSize(iconSize);
    m_toolbarAnnotation->setIconSize(iconSize);

    if (m_setting.captureLocal)
        m_toolbarFile->addAction(m_actSetting);
    if (m_actScan)
        m_toolbarFile->addAction(m_actScan);
    m_toolbarFile->addAction(m_actExit);

    m_toolbarVideo->addAction(m_actDevice);
    m_toolbarVideo->addAction(m_actVideoImage);
    m_toolbarVideo->addAction(m_actAdaptWinImg);
    if (m_setting.captureLocal)
        m_toolbarVideo->addAction(m_actRecord);

    m_recordTimeLabel = new QLabel(QStringLiteral("00:00"), m_toolbarRecord);
    m_recordTimeLabel->setObjectName(QStringLiteral("recordTimeLabel"));
    m_recordTimeLabel->setAlignment(Qt::AlignHCenter);
    m_recordTimeLabel->setMargin(5);
    {
        QFont font = m_recordTimeLabel->font();
        font.setPixelSize(20);
        font.setBold(true);
        m_recordTimeLabel->setFont(font);
    }
    m_toolbarRecord->addWidget(m_recordTimeLabel);
    m_toolbarRecord->addAction(m_actRecordBeginPause);
    m_toolbarRecord->addAction(m_actRecordStop);

    m_btnZoomIn = newHoldButton(m_actZoomIn, "btnZoomIn", &MainWindow::onZoomInPressed, &MainWindow::onZoomInReleased);
    m_btnZoomOut
        = newHoldButton(m_actZoomOut, "btnZoomOut", &MainWindow::onZoomOutPressed, &MainWindow::onZoomOutReleased);
    m_btnFocusNear = newHoldButton(
        m_actFocusNear, "btnFocusNear", &MainWindow::onFocusNearPressed, &MainWindow::onFocusNearReleased);
    m_btnFocusFar
        = newHoldButton(m_actFocusFar, "btnFocusFar", &MainWindow::onFocusFarPressed, &MainWindow::onFocusFarReleased);
    m_btnBrightMore = newHoldButton(
        m_actBrightMore, "btnBrightMore", &MainWindow::onBrightMorePressed, &MainWindow::onBrightMoreReleased);
    m_btnBrightLess = newHoldButton(
        m_actBrightLess, "btnBrightLess", &MainWindow::onBrightLessPressed, &MainWindow::onBrightLessReleased);
    m_toolbarControl->addWidget(m_btnZoomIn);
    m_toolbarControl->addWidget(m_btnZoomOut);
    m_toolbarControl->addWidget(m_btnFocusNear);
    m_toolbarControl->addWidget(m_btnFocusFar);
    m_toolbarControl->addAction(m_actFocusAuto);
    m_toolbarControl->addWidget(m_btnBrightMore);
    m_toolbarControl->addWidget(m_btnBrightLess);
    m_toolbarControl->addAction(m_actLamp);
    m_toolbarControl->addAction(m_actFreeze);
    m_toolbarControl->addAction(m_actPositiveNegative);
    m_toolbarControl->addAction(m_actMirror);
    m_toolbarControl->addAction(m_actRotate);
    m_toolbarControl->addAction(m_actHome);

    m_toolbarAnnotation->addAction(m_actPen);
    m_toolbarAnnotation->addAction(m_actEraseAll);
    m_toolbarAnnotation->addSeparator();
    m_toolbarAnnotation->addAction(m_actBlue);
    m_toolbarAnnotation->addAction(m_actRed);
    m_toolbarAnnotation->addAction(m_actYellow);
    m_toolbarAnnotation->addSeparator();
    m_toolbarAnnotation->addAction(m_actThin);
    m_toolbarAnnotation->addAction(m_actRegular);
    m_toolbarAnnotation->addAction(m_actThick);
    m_toolbarAnnotation->addSeparator();
    m_toolbarAnnotation->addAction(m_actSave);
    m_toolbarAnnotation->addAction(m_actRecall);

    changeToolsStatus();
}

void MainWindow::createStatusBar()
{
    statusBar()->showMessage(tr("Ready"));
}

void MainWindow::setEnabledWithButton(QAction* action, bool enabled)
{
    action->setEnabled(enabled);
    if (QToolButton* button = m_holdButtons.value(action))
        button->setEnabled(enabled);
}

void MainWindow::changeToolsStatus()
{
    const StateType state = currentState();
    if (state == ST_Projection || state == ST_Switch || state == ST_Ready)
        return;

    // Base rule: only the application commands and the device choice.
    const QList<QAction*> controls = {
        m_actZoomIn,
        m_actZoomOut,
        m_actFocusNear,
        m_actFocusFar,
        m_actFocusAuto,
        m_actBrightMore,
        m_actBrightLess,
        m_actLamp,
        m_actFreeze,
        m_actPositiveNegative,
        m_actMirror,
        m_actRotate,
        m_actHome,
        m_actVideoImage,
        m_actAdaptWinImg,
        m_actRecord,
        m_actRecordBeginPause,
        m_actRecordStop,
        m_actPen,
        m_actEraseAll,
        m_actEraseRect,
        m_actBlue,
        m_actRed,
        m_actYellow,
        m_actThin,
        m_actRegular,
        m_actThick,
        m_actSave,
        m_actRecall,
    };
    for (QAction* a : controls)
        setEnabledWithButton(a, false);
    m_actSetting->setEnabled(true);
    m_actExit->setEnabled(true);
    m_actDevice->setEnabled(true);
    m_actFreeze->setChecked(false);
    m_actVideoImage->setChecked(false);

    auto enable = [this](std::initializer_list<QAction*> actions) {
        for (QAction* a : actions)
            setEnabledWithButton(a, true);
    };
    switch (state) {
    case ST_Video:
        enable({m_actZoomIn, m_actZoomOut, m_actFocusNear, m_actFocusFar, m_actFocusAuto, m_actBrightMore,
            m_actBrightLess, m_actLamp, m_actFreeze, m_actPositiveNegative, m_actMirror, m_actRotate, m_actHome,
            m_actDevice, m_actVideoImage, m_actAdaptWinImg, m_actSave, m_actRecall});
        m_actVideoImage->setChecked(false);
        break;
    case ST_Image:
        enable({m_actRotate, m_actHome, m_actDevice, m_actVideoImage, m_actAdaptWinImg, m_actPen, m_actEraseAll,
            m_actEraseRect, m_actBlue, m_actRed, m_actYellow, m_actThin, m_actRegular, m_actThick, m_actSave,
            m_actRecall});
        m_actVideoImage->setChecked(true);
        break;
    case ST_Freeze:
        enable({m_actHome, m_actVideoImage, m_actAdaptWinImg, m_actFreeze});
        m_actVideoImage->setChecked(true);
        m_actFreeze->setChecked(true);
        break;
    case ST_Split:
    case ST_TitleLock:
    case ST_PIP:
        enable({m_actHome, m_actVideoImage, m_actAdaptWinImg});
        m_actVideoImage->setChecked(true);
        break;
    case ST_VideoControl:
        enable({m_actAdaptWinImg});
        break;
    default: // ST_NONE, ST_VideoPlay: the base rule
        break;
    }
}

// ---------------------------------------------------------------- device and view

void MainWindow::onVideoSelect()
{
    m_view->SelectaSource();
}

void MainWindow::onVideoImage(bool checked)
{
    const StateType state = currentState();
    bool check = true;
    unsigned code = CDocCCommandPdu::SwitchVideo;
    switch (state) {
    case ST_Video:
        check = false;
        code = CDocCCommandPdu::SwitchImage;
        break;
    case ST_Image:
        code = CDocCCommandPdu::SwitchVideo;
        break;
    case ST_Freeze:
        code = CDocCCommandPdu::Freeze;
        break;
    case ST_Split:
        code = CDocCCommandPdu::Split;
        break;
    case ST_TitleLock:
        code = CDocCCommandPdu::TitleLock;
        break;
    case ST_PIP:
        code = CDocCCommandPdu::PictureInPicture;
        break;
    case ST_NONE:
        check = checked;
        break;
    default:
        break;
    }
    m_actVideoImage->setChecked(check);
    m_client->SendCommand(code, 0);
}

void MainWindow::onAdaptWinImg(bool checked)
{
    m_view->SetWIadapt2(!checked);
}

void MainWindow::onHighDefinition(bool checked)
{
    m_setting.highDefinition = checked;
    saveSettings();
    m_client->ReConnectMedia();
    m_actAdaptWinImg->setChecked(false);
    onAdaptWinImg(false);
    update();
}

void MainWindow::onClose()
{
    m_client->SendStateSwithPdu(ST_VideoControl);
}

// ---------------------------------------------------------------- camera controls

void MainWindow::startClickTimer(void (MainWindow::*slot)())
{
    // One short press from a menu: the release follows on its own. Each click
    // has its own timer, as a single shot would.
    QTimer* timer = new QTimer(this);
    timer->setObjectName(QStringLiteral("clickTimer"));
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, slot);
    connect(timer, &QTimer::timeout, timer, &QObject::deleteLater);
    timer->start(ClickMs);
}

void MainWindow::onZoomInPressed()
{
    m_controlTimer.stop();
    m_client->SendCommand(CDocCCommandPdu::ZoomIn, 0);
}

void MainWindow::onZoomOutPressed()
{
    m_controlTimer.stop();
    m_client->SendCommand(CDocCCommandPdu::ZoomOut, 0);
}

void MainWindow::onZoomInReleased()
{
    m_client->SendCommand(CDocCCommandPdu::StopMoving, 0);
    m_autoFocusPending = true;
    m_controlTimer.start(AutoFocusDelayMs);
}

void MainWindow::onZoomOutReleased()
{
    onZoomInReleased();
}

void MainWindow::onZoomIn()
{
    onZoomInPressed();
    startClickTimer(&MainWindow::onZoomInReleased);
}

void MainWindow::onZoomOut()
{
    onZoomOutPressed();
    startClickTimer(&MainWindow::onZoomOutReleased);
}

void MainWindow::onFocusFarPressed()
{
    m_client->SendCommand(CDocCCommandPdu::FocusFar, 0);
}

void MainWindow::onFocusNearPressed()
{
    m_client->SendCommand(CDocCCommandPdu::FocusNear, 0);
}

void MainWindow::onFocusFarReleased()
{
    m_client->SendCommand(CDocCCommandPdu::StopMoving, 0);
}

void MainWindow::onFocusNearReleased()
{
    m_client->SendCommand(CDocCCommandPdu::StopMoving, 0);
}

void MainWindow::onFocusFar()
{
    onFocusFarPressed();
    startClickTimer(&MainWindow::onFocusFarReleased);
}

void MainWindow::onFocusNear()
{
    onFocusNearPressed();
    startClickTimer(&MainWindow::onFocusNearReleased);
}

void MainWindow::onFocusAuto()
{
    m_controlTimer.stop();
    m_autoFocusPending = true;
    m_controlTimer.start(AutoFocusDelayMs);
}

void MainWindow::onBirghtMore()
{
    m_client->SendCommand(CDocCCommandPdu::BrightnessUp, 0);
}

void MainWindow::onBirghtLess()
{
    m_client->SendCommand(CDocCCommandPdu::BrightnessDown, 0);
}

void MainWindow::onBrightMorePressed()
{
    m_client->SendCommand(CDocCCommandPdu::BrightnessUp, 0);
    m_brightUpHeld = true;
    m_controlTimer.start(BrightFirstRepeatMs);
}

void MainWindow::onBrightLessPressed()
{
    m_client->SendCommand(CDocCCommandPdu::BrightnessDown, 0);
    m_brightDownHeld = true;
    m_controlTimer.start(BrightFirstRepeatMs);
}

void MainWindow::onBrightMoreReleased()
{
    m_controlTimer.stop();
    m_brightUpHeld = false;
}

void MainWindow::onBrightLessReleased()
{
    m_controlTimer.stop();
    m_brightDownHeld = false;
}

void MainWindow::onControlTimeout()
{
    // Frozen: keep waiting; leaving freeze fires the timer at once.
    if (currentState() == ST_Freeze)
        return;
    m_controlTimer.stop();
    if (m_autoFocusPending) {
        m_autoFocusPending = false;
        m_client->SendCommand(CDocCCommandPdu::FocusAuto, 0);
    } else if (m_brightUpHeld) {
        m_client->SendCommand(CDocCCommandPdu::BrightnessUp, 0);
        m_controlTimer.start(BrightRepeatMs);
    } else if (m_brightDownHeld) {
        m_client->SendCommand(CDocCCommandPdu::BrightnessDown, 0);
        m_controlTimer.start(BrightRepeatMs);
    }
}

void MainWindow::onLampOnOff()
{
    m_client->SendCommand(CDocCCommandPdu::Lamp, 0);
}

void MainWindow::onRotate()
{
    m_client->SendCommand(CDocCCommandPdu::Rotate, 0);
}

void MainWindow::onMirror()
{
    m_client->SendCommand(CDocCCommandPdu::Mirror, 0);
}

void MainWindow::onPositiveNegative()
{
    m_client->SendCommand(CDocCCommandPdu::Negative, 0);
}

void MainWindow::onFreeze()
{
    m_actFreeze->setEnabled(false);
    m_client->SendCommand(CDocCCommandPdu::Freeze, 0);
}

void MainWindow::onImageSplit()
{
    m_client->SendCommand(CDocCCommandPdu::Split, 0);
}

// ---------------------------------------------------------------- annotation

void MainWindow::onPenStatus(QAction* action)
{
    m_view->SetPenStatus(action == m_actEraseRect ? CameraView::PenEraseRect : CameraView::PenDraw);
}

void MainWindow::onPenColor(QAction* action)
{
    if (action == m_actBlue) {
        m_view->SetPenColor(QColor(0, 128, 255));
        m_client->SendCommand(CDocCCommandPdu::PenColorBlue, 0);
    } else if (action == m_actYellow) {
        m_view->SetPenColor(Qt::yellow);
        m_client->SendCommand(CDocCCommandPdu::PenColorYellow, 0);
    } else {
        m_view->SetPenColor(Qt::red);
        m_client->SendCommand(CDocCCommandPdu::PenColorRed, 0);
    }
}

void MainWindow::onPenWidth(QAction* action)
{
    if (action == m_actThin) {
        m_view->SetPenWidth(5);
        m_client->SendCommand(CDocCCommandPdu::PenWidth5, 0);
    } else if (action == m_actThick) {
        m_view->SetPenWidth(15);
        m_client->SendCommand(CDocCCommandPdu::PenWidth15, 0);
    } else {
        m_view->SetPenWidth(10);
        m_client->SendCommand(CDocCCommandPdu::PenWidth10, 0);
    }
}

void MainWindow::sendPenColor()
{
    onPenColor(m_colorGroup->checkedAction());
}

void MainWindow::onEraseAll()
{
    m_view->SetPenStatus(CameraView::PenEraseAll);
    m_view->SetPenStatus(CameraView::PenDraw);
    m_actPen->setChecked(true);
    m_client->SendCommand(CDocCCommandPdu::EraseAll, 0);
}

// ---------------------------------------------------------------- images

void MainWindow::onImageSave()
{
    if (m_setting.captureLocal)
        m_view->CaptureLocImage(m_setting.imagePath, false);
    else
        m_client->SendCommand(CDocCCommandPdu::CaptureImage, 0);
}

void MainWindow::onImageQuickCapture(bool on)
{
    if (on) {
        if (!m_quickCaptureTimer) {
            m_quickCaptureTimer = new QTimer(this);
            m_quickCaptureTimer->setObjectName(QStringLiteral("quickCaptureTimer"));
            connect(m_quickCaptureTimer, &QTimer::timeout, this, &MainWindow::onImageSave);
        }
        m_quickCaptureTimer->stop();
        m_quickCaptureTimer->setInterval(m_setting.quickCaptureInterval * 1000);
        m_quickCaptureTimer->start();
    } else if (m_quickCaptureTimer) {
        m_quickCaptureTimer->stop();
    }
}

void MainWindow::onImageOpen()
{
    if (!m_setting.captureLocal) {
        m_client->SendCommand(CDocCCommandPdu::OpenImages, 0);
        m_view->ShowImageDlg();
    } else {
        m_view->OpenHisLocImage(m_setting.imagePath);
    }
}

// ---------------------------------------------------------------- recording

QDateTime MainWindow::currentDateTime() const
{
    return QDateTime::currentDateTime();
}

QString MainWindow::RecordFileName(const QString& directory, const QDateTime& when)
{
    return QDir(directory).absoluteFilePath(
        when.toString(QStringLiteral("yyyyMMdd-hh-mm-ss")) + QStringLiteral(".mp4"));
}

QString MainWindow::RecordTimeText(double seconds)
{
    const int total = seconds > 0 ? int(seconds) : 0;
    const int hours = total / 3600;
    const int minutes = (total / 60) % 60;
    const int secs = total % 60;
    const QChar zero(QLatin1Char('0'));
    if (hours == 0)
        return QStringLiteral("%1:%2").arg(minutes, 2, 10, zero).arg(secs, 2, 10, zero);
    return QStringLiteral("%1:%2:%3").arg(hours, 2, 10, zero).arg(minutes, 2, 10, zero).arg(secs, 2, 10, zero);
}

void MainWindow::onRecord()
{
    if (m_toolbarRecord)
        m_toolbarRecord->show();
}

void MainWindow::onRecordBeginPause()
{
    if (!m_recorder)
        return;
    const int status = m_recorder->GetStatus();
    if (status == IMediaRecorder::Recording) {
        m_recorder->Pause();
        changeToolsStatus();
        return;
    }
    if (status == IMediaRecorder::Paused) {
        m_recorder->Continue();
        changeToolsStatus();
        return;
    }
    const QString path = RecordFileName(m_setting.videoPath, currentDateTime());
    if (!m_recorder->Start(path, m_setting.deviceAudioInput, m_client->GetFps(), m_client->GetSize())) {
        m_actRecordBeginPause->setChecked(false);
        QMessageBox::warning(this, tr("Begin Record Failed"), tr("Please check storage and video directory is valid."),
            QMessageBox::Yes, QMessageBox::NoButton);
        return;
    }
    changeToolsStatus();
    if (!m_recordTimer) {
        m_recordTimer = new QTimer(this);
        m_recordTimer->setObjectName(QStringLiteral("recordTimer"));
        m_recordTimer->setInterval(RecordTickMs);
        connect(m_recordTimer, &QTimer::timeout, this, &MainWindow::onUpdateRecrodTime);
    }
    m_recordTimer->stop();
    m_recordTimer->start();
}

void MainWindow::onRecordStop()
{
    if (m_recorder)
        m_recorder->Stops();
    if (m_toolbarRecord)
        m_toolbarRecord->hide();
    if (m_recordTimer)
        m_recordTimer->stop();
    if (m_recordTimeLabel)
        m_recordTimeLabel->setText(QStringLiteral("00:00"));
    // The next Record/Pause starts a new file: show it as "begin" again.
    m_actRecordBeginPause->setChecked(false);
    changeToolsStatus();
}

void MainWindow::onUpdateRecrodTime()
{
    if (!m_recordTimeLabel || !m_recorder)
        return;
    m_recordTimeLabel->setText(RecordTimeText(m_recorder->GetTime()));
}

// ---------------------------------------------------------------- application

void MainWindow::onSetting()
{
    CDlgSetting dialog(this, m_setting);
    if (dialog.exec() != QDialog::Accepted)
        return;
    m_setting = dialog.GetSetting();
    m_view->SetDoiLocal(m_setting.captureLocal);
    quickCaptureChanged(m_setting.quickCapture);
}

QString MainWindow::helpPagePath() const
{
    QString base;
    if (m_sink) {
        QSettings settings(BrevantSettings::Organisation, BrevantSettings::Application);
        base = settings.value(QStringLiteral("twainDC/twainPath"), QDir::currentPath()).toString();
    } else {
        base = QCoreApplication::applicationDirPath();
    }
    const QString sep = QDir::separator();
    return base + sep + QStringLiteral("help") + sep + tr("language_ENGLISH") + sep + QStringLiteral("Brevant.htm");
}

void MainWindow::onHelp()
{
    qWarning() << "onHelp...";
    const QString path = helpPagePath();
    // fromLocalFile gives "file:///C:/..." on Windows and "file:///usr/..."
    // elsewhere; a literal "file:///" before an absolute Unix path would not.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QDir::fromNativeSeparators(path))))
        qWarning() << "MainWindow::onHelp, cannot open" << path;
}

void MainWindow::onAbout()
{
    CDlgAbout dialog(this);
    dialog.exec();
}

// ---------------------------------------------------------------- state reactions

void MainWindow::DeviceStateChanged(ClientDeviceStateManager* manager, StateType previous)
{
    const StateType state = manager->CurrentStateType();
    qDebug() << "DeviceStateChanged current state" << int(state);

    if (state == ST_NONE) {
        changeToolsStatus();
        m_actAdaptWinImg->setChecked(false);
        onAdaptWinImg(false);
        update();
    }

    if (state == ST_Image) {
        CDocCImageCommandPdu request(CDocCImageCommandPdu::RequestImage, std::string());
        m_client->SendPdu(request);
        m_actVideoImage->setChecked(true);
        m_view->SetVIStatus(false);
    } else {
        if (state == ST_Video)
            m_actVideoImage->setChecked(false);
        m_view->SetVIStatus(true);
    }

    if (state == ST_Image && previous == ST_Video) {
        qDebug() << "send pen command";
        m_client->SendCommand(CDocCCommandPdu::Pen, 0);
        if (!m_colorGroup->checkedAction())
            m_actRed->setChecked(true);
        if (!m_widthGroup->checkedAction())
            m_actThin->setChecked(true);
        onPenWidth(m_widthGroup->checkedAction());
        return;
    }
    if (previous == ST_Freeze && m_controlTimer.isActive()) {
        m_controlTimer.stop();
        m_controlTimer.start(1);
    }
}
