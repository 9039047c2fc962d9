#pragma once
// The application's top-level window: owns the camera client, the camera view
// in a scroll area, every action, menu and toolbar, the preferences and the
// timers of the camera controls. A scan host passes an ITwainSink and fetches
// the current picture through CaptureImage.
#include "DeviceStateManager.h"
#include "doccdlgs.h"
#include "orvexcommon_export.h"

#include <QDateTime>
#include <QHash>
#include <QMainWindow>
#include <QTimer>

class CameraClient;
class CameraView;
class CToolbarRecord;
class IMediaRecorder;
class ITwainSink;
class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QScrollArea;
class QToolBar;
class QToolButton;
class QUdpSocket;
class Ui_MainWindow;

class ORVEXCOMMON_EXPORT MainWindow : public QMainWindow, public ClientDeviceStateDelegate {
    Q_OBJECT
public:
    // The first port tried for the local activation socket.
    static constexpr quint16 FirstLocalPort = 4377;
    // The value of an activation datagram.
    static constexpr qint32 ActivateRequest = 16;

    MainWindow(QWidget* parent = nullptr, ITwainSink* sink = nullptr);
    ~MainWindow() override;

    // Writes the current picture with its annotation to exactly path (format
    // from the suffix). False only without a camera view.
    bool CaptureImage(const QString& path);
    // Closes the camera, saves the settings and closes the window.
    void CloseWindows();
    bool IsRecording() const;
    void StoppRecord();

    // The camera client, for a host that opens a camera itself.
    CameraClient* GetCameraClient() const { return m_client; }

    bool event(QEvent* event) override;
    void DeviceStateChanged(ClientDeviceStateManager* manager, StateType previous) override;

    // Save as a plain command, or as the quick-capture toggle.
    void quickCaptureChanged(bool on);

    // "yyyyMMdd-hh-mm-ss.mp4" made absolute within directory.
    static QString RecordFileName(const QString& directory, const QDateTime& when);
    // "mm:ss" below one hour, "hh:mm:ss" from one hour on.
    static QString RecordTimeText(double seconds);

public slots:
    void changeToolsStatus();

    void onVideoSelect();
    void onVideoImage(bool checked);
    void onAdaptWinImg(bool checked);
    void onHighDefinition(bool checked);
    void onClose();

    void onZoomInPressed();
    void onZoomOutPressed();
    void onZoomInReleased();
    void onZoomOutReleased();
    void onZoomIn();
    void onZoomOut();
    void onFocusFarPressed();
    void onFocusNearPressed();
    void onFocusFarReleased();
    void onFocusNearReleased();
    void onFocusFar();
    void onFocusNear();
    void onFocusAuto();
    void onBirghtMore();
    void onBirghtLess();
    void onBrightMorePressed();
    void onBrightLessPressed();
    void onBrightMoreReleased();
    void onBrightLessReleased();
    void onControlTimeout();
    void onLampOnOff();
    void onRotate();
    void onMirror();
    void onPositiveNegative();
    void onFreeze();
    void onImageSplit();

    void onPenStatus(QAction* action);
    void onPenColor(QAction* action);
    void onPenWidth(QAction* action);
    void sendPenColor();
    void onEraseAll();

    void onImageSave();
    void onImageQuickCapture(bool on);
    void onImageOpen();

    void onRecord();
    void onRecordBeginPause();
    void onRecordStop();
    void onUpdateRecrodTime();

    void onSetting();
    void onHelp();
    void onAbout();
    void onScan();
    void onExit();

    void onLocalReceived();

protected:
    void closeEvent(QCloseEvent* event) override;
    // The clock that names recordings.
    virtual QDateTime currentDateTime() const;
    // The help page for this installation (see onHelp).
    QString helpPagePath() const;

    void createActions();
    void createMenus();
    void createToolBars();
    void createStatusBar();
    void loadSettings();
    void saveSettings();

    Ui_MainWindow* ui = nullptr;
    ITwainSink* m_sink = nullptr;
    bool m_scanRequested = false;

    CameraClient* m_client = nullptr;
    IMediaRecorder* m_recorder = nullptr;
    CameraView* m_view = nullptr;
    QScrollArea* m_scroll = nullptr;

    QTimer* m_quickCaptureTimer = nullptr;
    QTimer* m_recordTimer = nullptr;
    QTimer m_controlTimer;
    bool m_autoFocusPending = false;
    bool m_brightUpHeld = false;
    bool m_brightDownHeld = false;

    CDedOruzavSetting m_setting;
    QUdpSocket* m_localSocket = nullptr;
    quint16 m_localPort = 0;

    // Actions, in the order they are created.
    QAction* m_actSetting = nullptr;
    QAction* m_actScan = nullptr;
    QAction* m_actExit = nullptr;
    QAction* m_actDevice = nullptr;
    QAction* m_actVideoImage = nullptr;
    QAction* m_actAdaptWinImg = nullptr;
    QAction* m_actHighDefinition = nullptr;
    QAction* m_actRecord = nullptr;
    QAction* m_actRecordBeginPause = nullptr;
    QAction* m_actRecordStop = nullptr;
    QAction* m_actSave = nullptr;
    QAction* m_actRecall = nullptr;
    QAction* m_actSplit = nullptr;
    QAction* m_actFreeze = nullptr;
    QAction* m_actZoomIn = nullptr;
    QAction* m_actZoomOut = nullptr;
    QAction* m_actFocusFar = nullptr;
    QAction* m_actFocusNear = nullptr;
    QAction* m_actFocusAuto = nullptr;
    QAction* m_actLamp = nullptr;
    QAction* m_actBrightMore = nullptr;
    QAction* m_actBrightLess = nullptr;
    QAction* m_actRotate = nullptr;
    QAction* m_actHome = nullptr;
    QAction* m_actMirror = nullptr;
    QAction* m_actPositiveNegative = nullptr;
    QAction* m_actPen = nullptr;
    QAction* m_actEraseRect = nullptr;
    QAction* m_actEraseAll = nullptr;
    QAction* m_actRed = nullptr;
    QAction* m_actBlue = nullptr;
    QAction* m_actYellow = nullptr;
    QAction* m_actThin = nullptr;
    QAction* m_actRegular = nullptr;
    QAction* m_actThick = nullptr;
    QAction* m_actHelp = nullptr;
    QAction* m_actAbout = nullptr;

    QActionGroup* m_penStatusGroup = nullptr;
    QActionGroup* m_colorGroup = nullptr;
    QActionGroup* m_widthGroup = nullptr;

    // The press-and-hold buttons of the Control toolbar, by their action.
    QToolButton* m_btnZoomIn = nullptr;
    QToolButton* m_btnZoomOut = nullptr;
    QToolButton* m_btnFocusNear = nullptr;
    QToolButton* m_btnFocusFar = nullptr;
    QToolButton* m_btnBrightMore = nullptr;
    QToolButton* m_btnBrightLess = nullptr;
    QHash<QAction*, QToolButton*> m_holdButtons;

    QMenu* m_menuVisualizer = nullptr;
    QMenu* m_menuControl = nullptr;
    QMenu* m_menuAnnotation = nullptr;
    QMenu* m_menuHelp = nullptr;

    QToolBar* m_toolbarFile = nullptr;
    QToolBar* m_toolbarControl = nullptr;
    QToolBar* m_toolbarVideo = nullptr;
    QToolBar* m_toolbarAnnotation = nullptr;
    CToolbarRecord* m_toolbarRecord = nullptr;
    QLabel* m_recordTimeLabel = nullptr;

private:
    QAction* newAction(const char* name, const QString& text, const QString& tip, const QString& icon, bool checkable);
    QToolButton* newHoldButton(
        QAction* action, const char* name, void (MainWindow::*pressed)(), void (MainWindow::*released)());
    void setEnabledWithButton(QAction* action, bool enabled);
    void startClickTimer(void (MainWindow::*slot)());
    void bindLocalPort();
};
