// The main window: settings, close handling with and without a scan sink,
// local activation, actions, menus and toolbars with their enabling rules, and
// the commands it sends, checked on the wire of brevant-cam with the window's
// timers on a virtual clock.
#include "windowtestsupport.h"

#include "cameraview.h"
#include "mediarecord.h"

#include <QActionGroup>
#include <QAudioDeviceInfo>
#include <QCheckBox>
#include <QDesktopServices>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QUdpSocket>
#include <QtEndian>

using namespace wintest;

namespace {

// The simulated camera's loopback address, its own for this process, so that
// runs in other build folders do not meet it.
const QString kCamIp = QStringLiteral("127.0.16.%1").arg(2 + QCoreApplication::applicationPid() % 250);

QStringList names(const QList<QAction*>& actions)
{
    QStringList out;
    for (QAction* a : actions)
        out << (a->isSeparator() ? QStringLiteral("-") : a->objectName());
    return out;
}

// Object names of the enabled actions and press-and-hold buttons.
QStringList enabledControls(const MainWindow& w)
{
    QStringList out;
    for (QAction* a : w.findChildren<QAction*>())
        if (!a->objectName().isEmpty() && a->isEnabled())
            out << a->objectName();
    for (QToolButton* b : w.findChildren<QToolButton*>())
        if (b->objectName().startsWith(QLatin1String("btn")) && b->isEnabled())
            out << b->objectName();
    out.sort();
    return out;
}

QStringList sorted(QStringList l)
{
    l.sort();
    return l;
}

bool sameIcon(const QIcon& a, const QString& resource, QIcon::State state = QIcon::Off)
{
    const QImage want = QIcon(resource).pixmap(32, 32).toImage();
    return !want.isNull() && a.pixmap(32, 32, QIcon::Normal, state).toImage() == want;
}

void setState(StateType state)
{
    if (state == ST_NONE)
        ClientDeviceStateManager::GetInstance()->resetAllState(true); // no state object of its own
    else
        ClientDeviceStateManager::GetInstance()->SetState(state, true);
}

QList<Sent> at(std::initializer_list<std::pair<unsigned, int>> list)
{
    QList<Sent> out;
    for (const auto& p : list)
        out << Sent {p.first, p.second};
    return out;
}

} // namespace

Q_DECLARE_METATYPE(StateType)
Q_DECLARE_METATYPE(QList<wintest::Sent>)

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    // Settings and the host side
    void loadPassDefaultsAndClamps_data();
    void loadPassDefaultsAndClamps();
    void savePassWritesEveryKey();
    void formAndCentralView();
    void sinkClosedTwiceCancelsOnce();
    void sinkScanThenCloseRequestsOnly();
    void captureImageWritesTheExactFile();
    void destructionReleasesTheModel();
    void activationPortTakenGivesNext();
    void activationDatagrams_data();
    void activationDatagrams();
    void helpPagePath();
    void helpOpensThePage_data();
    void helpOpensThePage();
    void preferencesApplied_data();
    void preferencesApplied();
    void aboutBox();

    // Actions, menus, toolbars
    void actions_data();
    void actions();
    void actionGroups();
    void holdButtons();
    void menus();
    void toolbars();
    void fileToolbar_data();
    void fileToolbar();
    void toolStatusByState_data();
    void toolStatusByState();
    void statesThatChangeNothing_data();
    void statesThatChangeNothing();
    void imageStateTogglesAnnotationTools();
    void noneStateFitsThePictureAgain();
    void quickCaptureSwitchesSave();
    void localCaptureAndRecall();

    // Recording and the record toolbar
    void recordingNameAndTimeLabel();
    void recordTimeText_data();
    void recordTimeText();
    void recordStartFailureWarns();
    void recordPauseContinueStop();
    void recordToolbarClose_data();
    void recordToolbarClose();

    // Commands on the wire, timers on the virtual clock
    void brightHeldRepeats();
    void zoomFromMenu();
    void zoomPressedAgainHoldsFocusBack();
    void autoFocusWaitsOutFreeze();
    void menuCommands_data();
    void menuCommands();
    void holdButtonCodes_data();
    void holdButtonCodes();
    void freezeDisabledUntilStateChange();
    void videoImageSwitch();
    void annotationCodes_data();
    void annotationCodes();
    void homeAsksForControlView();
    void recallAsksCameraAndShowsGallery();
    void quickCaptureOnOffOn();
    void quickCaptureModeOffEndsSeries();
    void plainSaveHasOneConnection();
    void highDefinitionStoredBeforeReconnect();
    void exitQuestion();
    void destroyedWhileStreaming();

    // Last: installs the file log handler for the process.
    void log2FileInstallsTheHandler();
};

void TestMainWindow::init()
{
    store().clear();
    store().sync();
}

void TestMainWindow::cleanup()
{
    store().clear();
}

// ---------------------------------------------------------------- settings

void TestMainWindow::loadPassDefaultsAndClamps_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QVariantMap>("expected");
    const QString appDir = QCoreApplication::applicationDirPath();
    const QString defaultInput = QAudioDeviceInfo::defaultInputDevice().deviceName();

    QTest::newRow("empty store: defaults")
        << QVariantMap {}
        << QVariantMap {{"pos", QPoint(100, 100)}, {"size", QSize(800, 600)}, {"log2File", false},
               {"videoPath", appDir}, {"imagePath", appDir}, {"captureLocal", false}, {"anntationLocal", false},
               {"quickCapture", false}, {"quickCaptureInterval", 10}, {"deviceAudioInput", defaultInput},
               {"highDefinition", false}};
    QTest::newRow("capture local and quick capture always start off") << QVariantMap {{"dedOruzav/captureLocal", true},
        {"dedOruzav/quickCapture", true}} << QVariantMap {{"captureLocal", false}, {"quickCapture", false}};
    QTest::newRow("interval 0 starts as 1")
        << QVariantMap {{"dedOruzav/quickCaptureInterval", 0}} << QVariantMap {{"quickCaptureInterval", 1}};
    QTest::newRow("negative interval starts as 1")
        << QVariantMap {{"dedOruzav/quickCaptureInterval", -7}} << QVariantMap {{"quickCaptureInterval", 1}};
    QTest::newRow("interval kept") << QVariantMap {{"dedOruzav/quickCaptureInterval", 25}}
                                   << QVariantMap {{"quickCaptureInterval", 25}};
    QTest::newRow("empty audio input becomes the default device")
        << QVariantMap {{"dedOruzav/deviceAudioInput", QString()}} << QVariantMap {{"deviceAudioInput", defaultInput}};
    QTest::newRow("stored values") << QVariantMap {{"mainWindow/pos", QPoint(40, 30)},
        {"mainWindow/size", QSize(900, 700)}, {"dedOruzav/videoPath", "/srv/video"},
        {"dedOruzav/imagePath", "/srv/img"}, {"dedOruzav/anntationLocal", true},
        {"dedOruzav/deviceAudioInput", "Mic 2"}, {"dedOruzav/highDefinition", true}}
                                   << QVariantMap {{"pos", QPoint(40, 30)}, {"size", QSize(900, 700)},
                                          {"videoPath", "/srv/video"}, {"imagePath", "/srv/img"},
                                          {"anntationLocal", true}, {"deviceAudioInput", "Mic 2"},
                                          {"highDefinition", true}};
}

void TestMainWindow::loadPassDefaultsAndClamps()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QVariantMap, expected);
    {
        QSettings s = store();
        for (auto it = stored.begin(); it != stored.end(); ++it)
            s.setValue(it.key(), it.value());
    }
    TestWindow w;
    const CDedOruzavSetting& s = w.setting();
    const QVariantMap got {{"pos", w.pos()}, {"size", w.size()}, {"log2File", s.log2File}, {"videoPath", s.videoPath},
        {"imagePath", s.imagePath}, {"captureLocal", s.captureLocal}, {"anntationLocal", s.anntationLocal},
        {"quickCapture", s.quickCapture}, {"quickCaptureInterval", s.quickCaptureInterval},
        {"deviceAudioInput", s.deviceAudioInput}, {"highDefinition", s.highDefinition}};
    for (auto it = expected.begin(); it != expected.end(); ++it)
        QCOMPARE(got.value(it.key()), it.value());
    QCOMPARE(w.action("actHighDefinition")->isChecked(), s.highDefinition);
}

void TestMainWindow::savePassWritesEveryKey()
{
    {
        QSettings s = store();
        s.setValue("dedOruzav/captureLocal", true);
        s.setValue("dedOruzav/quickCaptureInterval", 0);
        s.setValue("dedOruzav/videoPath", "/srv/video");
    }
    {
        TestWindow w;
        w.move(123, 77);
        w.resize(840, 620);
        BoxAnswer yes(QMessageBox::Yes);
        w.close();
        QVERIFY(yes.answered());
    }
    QSettings s = store();
    QCOMPARE(s.value("mainWindow/pos").toPoint(), QPoint(123, 77));
    QCOMPARE(s.value("mainWindow/size").toSize(), QSize(840, 620));
    QVERIFY(!s.value("mainWindow/state").toByteArray().isEmpty());
    const QStringList keys = {"log2File", "videoPath", "imagePath", "captureLocal", "anntationLocal", "quickCapture",
        "quickCaptureInterval", "deviceAudioInput", "highDefinition"};
    for (const QString& k : keys)
        QVERIFY2(s.contains("dedOruzav/" + k), qPrintable(k));
    QCOMPARE(s.value("dedOruzav/captureLocal").toBool(), false);
    QCOMPARE(s.value("dedOruzav/quickCaptureInterval").toInt(), 1);
    QCOMPARE(s.value("dedOruzav/videoPath").toString(), QString("/srv/video"));
    QCOMPARE(s.value("twainDC/twainPath").toString(), QDir::currentPath());
}

void TestMainWindow::formAndCentralView()
{
    TestWindow w;
    QCOMPARE(w.objectName(), QString("MainWindow"));
    QCOMPARE(w.windowTitle(), QString("Brevant"));
    QCOMPARE(w.windowModality(), Qt::WindowModal);
    QCOMPARE(w.font().family(), QString("Arial"));
    QCOMPARE(w.font().pointSize(), 9);
    QVERIFY(w.font().bold());
    QCOMPARE(w.locale(), QLocale(QLocale::English, QLocale::UnitedStates));
    QVERIFY(!w.windowIcon().isNull());
    QCOMPARE(w.menuBar()->objectName(), QString("menuBar"));
    QCOMPARE(w.statusBar()->objectName(), QString("statusBar"));
    QCOMPARE(w.statusBar()->currentMessage(), QString("Ready"));
    QScrollArea* scroll = qobject_cast<QScrollArea*>(w.centralWidget());
    QVERIFY(scroll);
    QVERIFY(scroll->widgetResizable());
    QCOMPARE(scroll->alignment(), Qt::AlignLeft);
    QCOMPARE(scroll->frameShape(), QFrame::NoFrame);
    QVERIFY(qobject_cast<CameraView*>(scroll->widget()));
    QVERIFY(!w.isVisible()); // the host shows it
}

void TestMainWindow::sinkClosedTwiceCancelsOnce()
{
    CountingSink sink;
    TestWindow w(&sink);
    w.show();
    w.CloseWindows();
    QVERIFY(!w.isVisible());
    w.show();
    w.close(); // no question with a sink
    QVERIFY(!w.isVisible());
    QCOMPARE(sink.cancelled, 1);
    QCOMPARE(sink.requested, 0);
    QVERIFY(store().contains("dedOruzav/highDefinition")); // saved
}

void TestMainWindow::sinkScanThenCloseRequestsOnly()
{
    CountingSink sink;
    TestWindow w(&sink);
    w.show();
    w.action("actScan")->trigger();
    QCOMPARE(sink.requested, 1);
    w.close();
    w.CloseWindows();
    QCOMPARE(sink.requested, 1);
    QCOMPARE(sink.cancelled, 0);
}

void TestMainWindow::captureImageWritesTheExactFile()
{
    TestWindow w;
    w.show();
    const QString path = QDir::current().absoluteFilePath("scan result.png");
    QVERIFY(w.CaptureImage(path));
    QImageReader reader(path);
    QCOMPARE(reader.format(), QByteArray("png"));
    QVERIFY(!reader.read().isNull());
}

void TestMainWindow::destructionReleasesTheModel()
{
    {
        TestWindow w;
        QVERIFY(mpDeviceStateManager);
    }
    QVERIFY(!mpDeviceStateManager);
}

void TestMainWindow::activationPortTakenGivesNext()
{
    const auto isFree = [](quint16 port) {
        QUdpSocket probe;
        return probe.bind(QHostAddress::LocalHost, port, QUdpSocket::DontShareAddress);
    };
    // This test holds 4377, as another program would.
    QUdpSocket holder;
    if (!testsupport::waitFor(
            [&] {
                return holder.bind(QHostAddress::LocalHost, MainWindow::FirstLocalPort, QUdpSocket::DontShareAddress);
            },
            10000))
        QSKIP("another program holds port 4377 throughout");
    // Programs of other test runs may take or free ports between the probe and
    // the window's bind: a few tries find a quiet moment.
    QString tries;
    for (int attempt = 0; attempt < 8; ++attempt) {
        quint16 expected = MainWindow::FirstLocalPort + 1;
        while (expected < MainWindow::FirstLocalPort + 100 && !isFree(expected))
            ++expected;
        TestWindow w;
        QSettings s = store();
        const uint published = s.value("application/LocalPort").toUInt();
        QCOMPARE(s.value("application/CurrentMainWindow").toUInt(), uint(quint32(w.winId())));
        QVERIFY(!isFree(quint16(published))); // held by the window
        if (published == expected)
            return;
        tries += QStringLiteral(" %1 for %2").arg(published).arg(expected);
        QTest::qWait(100 * attempt);
    }
    QFAIL(qPrintable("published, not the first free port after 4377:" + tries));
}

void TestMainWindow::activationDatagrams_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("raises");
    const qint32 sixteen = 16;
    const QByteArray native(reinterpret_cast<const char*>(&sixteen), 4);
    QTest::newRow("4 bytes holding 16") << native << true;
    if (QSysInfo::ByteOrder == QSysInfo::LittleEndian)
        QTest::newRow("2 bytes holding 16") << QByteArray("\x10\x00", 2) << true;
    QTest::newRow("longer datagram cut to 4 bytes") << native + QByteArray("tail") << true;
    QTest::newRow("17") << QByteArray("\x11\x00\x00\x00", 4) << false;
    QTest::newRow("16 in the other byte order") << QByteArray("\x00\x00\x00\x10", 4) << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestMainWindow::activationDatagrams()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, raises);
    TestWindow w;
    w.show();
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(testsupport::waitFor([&] { return QApplication::activeWindow() == &other; }));

    testsupport::LogCapture log;
    const quint16 port = quint16(store().value("application/LocalPort").toUInt());
    QUdpSocket sender;
    QCOMPARE(sender.writeDatagram(datagram, QHostAddress::LocalHost, port), qint64(datagram.size()));
    if (raises) {
        QVERIFY(testsupport::waitFor([&] { return log.contains("setActiveWindow"); }));
        QVERIFY(testsupport::waitFor([&] { return QApplication::activeWindow() == &w; }));
    } else {
        // A datagram that raises, sent after it, shows the first was read.
        QCOMPARE(sender.writeDatagram(QByteArray("\x10\x00\x00\x00", 4), QHostAddress::LocalHost, port), qint64(4));
        QVERIFY(testsupport::waitFor([&] { return log.contains("setActiveWindow"); }));
        int raised = 0;
        for (const QString& l : log.lines())
            raised += l.contains("setActiveWindow");
        QCOMPARE(raised, 1);
    }
}

void TestMainWindow::helpPagePath()
{
    const QString tail = QStringLiteral("/help/language_ENGLISH/Brevant.htm");
    {
        TestWindow w;
        QCOMPARE(QDir::fromNativeSeparators(w.helpPage()), QCoreApplication::applicationDirPath() + tail);
    }
    store().setValue("twainDC/twainPath", "/opt/scanhost");
    CountingSink sink;
    TestWindow w(&sink);
    QCOMPARE(QDir::fromNativeSeparators(w.helpPage()), QString("/opt/scanhost") + tail);
    // The page the window opens is there beside the programs of the build.
    const QString built = qEnvironmentVariable("BREVANT_BINARY_DIR") + "/bin" + tail;
    QFile page(built);
    QVERIFY2(page.open(QIODevice::ReadOnly), qPrintable(built));
    const QByteArray html = page.readAll();
    for (const char* topic : {"Connecting to a camera", "Troubleshooting", "Firewall", "High Definition",
             "Keyboard shortcuts", "Annotation", "Recall"})
        QVERIFY2(html.contains(topic), topic);
}

// Takes the URLs QDesktopServices would open, instead of a browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

void TestMainWindow::helpOpensThePage_data()
{
    QTest::addColumn<bool>("withSink");
    QTest::newRow("plain host: beside the program") << false;
    QTest::newRow("scan host: below its twainPath") << true;
}

void TestMainWindow::helpOpensThePage()
{
    QFETCH(bool, withSink);
    store().setValue("twainDC/twainPath", QDir::current().absoluteFilePath("host"));
    CountingSink sink;
    TestWindow w(withSink ? &sink : nullptr);
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    testsupport::LogCapture log;
    w.action("actHelp")->trigger();
    QDesktopServices::unsetUrlHandler("file");
    QCOMPARE(catcher.urls.size(), 1);
    const QString base = withSink ? QDir::current().absoluteFilePath("host") : QCoreApplication::applicationDirPath();
    QCOMPARE(catcher.urls[0], QUrl::fromLocalFile(base + "/help/language_ENGLISH/Brevant.htm"));
    QCOMPARE(catcher.urls[0].toString(), "file://" + base + "/help/language_ENGLISH/Brevant.htm");
    QVERIFY(log.contains("onHelp..."));
}

void TestMainWindow::preferencesApplied_data()
{
    QTest::addColumn<bool>("accept");
    QTest::newRow("Ok takes the edited record") << true;
    QTest::newRow("Cancel keeps the window's record") << false;
}

void TestMainWindow::preferencesApplied()
{
    QFETCH(bool, accept);
    TestWindow w;
    w.show();
    ModalAnswer<CDlgSetting> answer([&](CDlgSetting* d) {
        d->chkQuickCapture->setChecked(true);
        d->edtCaptureInterval->setText("3");
        emit d->edtCaptureInterval->editingFinished();
        accept ? d->accept() : d->reject();
    });
    w.onSetting();
    QVERIFY(answer.answered());
    QCOMPARE(w.setting().quickCapture, accept);
    QCOMPARE(w.setting().quickCaptureInterval, accept ? 3 : 10);
    // Save follows the quick-capture setting at once.
    QCOMPARE(w.action("actSave")->isCheckable(), accept);
    QVERIFY(!store().contains("dedOruzav/quickCapture")); // stored at the next save
}

void TestMainWindow::aboutBox()
{
    TestWindow w;
    w.show();
    QString title;
    ModalAnswer<CDlgAbout> answer([&](CDlgAbout* d) {
        title = d->windowTitle();
        QCOMPARE(d->parentWidget(), &w);
        d->accept();
    });
    w.action("actAbout")->trigger();
    QVERIFY(answer.answered());
    QCOMPARE(title, QString("About"));
}

// ---------------------------------------------------------------- actions

void TestMainWindow::actions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("tip");
    QTest::addColumn<QString>("iconOff");
    QTest::addColumn<QString>("iconOn");
    QTest::addColumn<bool>("checkable");
    QTest::addColumn<QKeySequence>("shortcut");
    const QKeySequence none;
    auto row = [&](const char* name, const char* text, const char* tip, const char* off, const char* on, bool check,
                   QKeySequence key) { QTest::newRow(name) << name << text << tip << off << on << check << key; };
    row("actSetting", "&Setting...", "Document camera preferences setting", ":/tools/app_setting", "", false, none);
    row("actScan", "&Scan", "Scan", ":/tools/app_scan", "", false, none);
    row("actExit", "&Exit", "Exit", ":/tools/app_exit", "", false, QKeySequence(Qt::CTRL + Qt::Key_Q));
    row("actDevice", "&Device", "Device selection", ":/tools/video_camera", "", false, none);
    row("actVideoImage", "&Camera/Annotation", "Camera/Annotation", ":/tools/image", ":/tools/video", true, none);
    row("actAdaptWinImg", "Viewing &Area Adjustment", "Viewing area adjustment", ":/tools/adapt_img",
        ":/tools/adapt_win", true, none);
    row("actHighDefinition", "&High Definition", "", "", "", true, none);
    row("actRecord", "&Record", "Record", ":/tools/record", "", false, none);
    row("actRecordBeginPause", "&Record/Pause", "Record/Pause", ":/tools/record_begin", ":/tools/record_pause", true,
        none);
    row("actRecordStop", "Record &Stop", "Stop", ":/tools/record_stop", "", false, none);
    row("actSave", "&Save", "Save", ":/tools/save", "", false, QKeySequence::Save);
    row("actRecall", "&Recall", "Recall", ":/tools/thumbnail", "", false, QKeySequence::Open);
    row("actSplit", "&Split", "Split capture image and video", ":/tools/screen_compared", "", true, none);
    row("actFreeze", "&Freeze", "Freeze", ":/tools/freeze", "", true, none);
    row("actZoomIn", "Zoom &In", "Zoom in", ":/tools/zoom_in", "", false, none);
    row("actZoomOut", "Zoom &Out", "Zoom out", ":/tools/zoom_out", "", false, none);
    row("actFocusFar", "Focus&-", "Focus-", ":/tools/focus_far", "", false, none);
    row("actFocusNear", "Focus&+", "Focus+", ":/tools/focus_near", "", false, none);
    row("actFocusAuto", "&Auto", "Auto", ":/tools/focus_auto", "", false, none);
    row("actLamp", "&Lamp", "Lamp", ":/tools/lamp", "", false, none);
    row("actBrightMore", "Brig&ht+", "Bright+", ":/tools/light_add", "", false, none);
    row("actBrightLess", "Brigh&t-", "Birght-", ":/tools/light_sub", "", false, none);
    row("actRotate", "Ro&tate", "Rotate", ":/tools/rotate", "", false, none);
    row("actHome", "&Home", "Home", ":/tools/exit", "", false, none);
    row("actMirror", "&Mirror", "Mirror", ":/tools/mirror", "", false, none);
    row("actPositiveNegative", "&Positive/Negative", "Positive/Negative", ":/tools/positive_negative", "", false, none);
    row("actPen", "P&en", "Pen", ":/tools/pencil", "", true, none);
    row("actEraseRect", "&EraseRectangle", "Erase area", ":/tools/erase_box", "", true, none);
    row("actEraseAll", "Erase &All", "Erase all", ":/tools/erase_all", "", false, none);
    row("actRed", "&Red", "Pen color(Red)", ":/tools/colour_red", "", true, none);
    row("actBlue", "&Blue", "Pen color(Blue)", ":/tools/colour_blue", "", true, none);
    row("actYellow", "&Yellow", "Pen color(Yellow)", ":/tools/colour_yellow", "", true, none);
    row("actThin", "Pen Width(&Thin)", "Pen width(Thin)", ":/tools/brush_thin", "", true, none);
    row("actRegular", "Pen Width(&Regular)", "Pen width(Regular)", ":/tools/brush_middle", "", true, none);
    row("actThick", "Pen Width(&Thick)", "Pen width(Thick)", ":/tools/brush_strong", "", true, none);
    row("actHelp", "&Help", "Help Content", "", "", false, QKeySequence::HelpContents);
    row("actAbout", "&About", "About document camera", "", "", false, none);
}

void TestMainWindow::actions()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QString, tip);
    QFETCH(QString, iconOff);
    QFETCH(QString, iconOn);
    QFETCH(bool, checkable);
    QFETCH(QKeySequence, shortcut);
    CountingSink sink;
    TestWindow w(&sink);
    QAction* a = w.action(qPrintable(name));
    QVERIFY(a);
    QCOMPARE(a->parent(), &w);
    QCOMPARE(a->text(), text);
    QCOMPARE(a->isCheckable(), checkable);
    QCOMPARE(a->shortcut(), shortcut);
    if (name == "actHighDefinition") {
        QCOMPARE(a->statusTip(), QString("High/Standard definition"));
        QCOMPARE(a->toolTip(), QString("High Definition")); // no tool tip of its own
    } else if (!tip.isEmpty()) {
        QCOMPARE(a->statusTip(), tip);
        QCOMPARE(a->toolTip(), tip);
    }
    QCOMPARE(a->icon().isNull(), iconOff.isEmpty());
    if (!iconOff.isEmpty())
        QVERIFY(sameIcon(a->icon(), iconOff, QIcon::Off));
    if (!iconOn.isEmpty())
        QVERIFY(sameIcon(a->icon(), iconOn, QIcon::On));
}

void TestMainWindow::actionGroups()
{
    TestWindow w;
    struct Group {
        const char* name;
        QStringList members;
        const char* checked;
    };
    const Group groups[] = {{"penStatusGroup", {"actPen", "actEraseRect"}, "actPen"},
        {"colorGroup", {"actBlue", "actRed", "actYellow"}, "actRed"},
        {"widthGroup", {"actThin", "actRegular", "actThick"}, "actThin"}};
    for (const Group& g : groups) {
        QActionGroup* group = w.findChild<QActionGroup*>(g.name);
        QVERIFY2(group, g.name);
        QCOMPARE(group->parent(), &w);
        QVERIFY(group->isExclusive());
        QCOMPARE(names(group->actions()), g.members);
        QCOMPARE(group->checkedAction()->objectName(), QString(g.checked));
    }
    // Choosing another member moves the check.
    w.action("actEraseRect")->trigger();
    QVERIFY(!w.action("actPen")->isChecked());
}

void TestMainWindow::holdButtons()
{
    TestWindow w;
    const std::pair<const char*, const char*> buttons[]
        = {{"btnZoomIn", "actZoomIn"}, {"btnZoomOut", "actZoomOut"}, {"btnFocusNear", "actFocusNear"},
            {"btnFocusFar", "actFocusFar"}, {"btnBrightMore", "actBrightMore"}, {"btnBrightLess", "actBrightLess"}};
    for (const auto& b : buttons) {
        QToolButton* button = w.findChild<QToolButton*>(b.first);
        QVERIFY2(button, b.first);
        QAction* a = w.action(b.second);
        QCOMPARE(button->toolTip(), a->toolTip());
        QCOMPARE(button->statusTip(), a->statusTip());
        QCOMPARE(button->icon().pixmap(32).toImage(), a->icon().pixmap(32).toImage());
        QVERIFY(!button->defaultAction()); // not the action: held, not clicked
    }
    // Held brightness: the timer repeats after 300 ms until the release.
    emit w.findChild<QToolButton*>("btnBrightMore")->pressed();
    QVERIFY(w.controlTimer().isActive());
    QCOMPARE(w.controlTimer().interval(), 300);
    emit w.findChild<QToolButton*>("btnBrightMore")->released();
    QVERIFY(!w.controlTimer().isActive());
    // A zoom release waits one second for the automatic focus.
    emit w.findChild<QToolButton*>("btnZoomOut")->released();
    QCOMPARE(w.controlTimer().interval(), 1000);
    emit w.findChild<QToolButton*>("btnZoomOut")->pressed();
    QVERIFY(!w.controlTimer().isActive());
}

void TestMainWindow::menus()
{
    TestWindow w;
    const QList<QAction*> bar = w.menuBar()->actions();
    QCOMPARE(bar.size(), 4);
    const QStringList titles = {"&Visualizer", "&Control", "&Annotation", "&Help"};
    const QList<QStringList> contents = {{"actDevice", "actVideoImage", "actAdaptWinImg", "-", "actHighDefinition"},
        {"actSave", "actRecall", "actFreeze", "-", "actZoomIn", "actZoomOut", "-", "actFocusFar", "actFocusNear",
            "actFocusAuto", "-", "actLamp", "actBrightMore", "actBrightLess", "-", "actRotate", "actMirror",
            "actPositiveNegative", "actHome"},
        {"actPen", "actEraseAll", "-", "actBlue", "actRed", "actYellow", "-", "actThin", "actRegular", "actThick"},
        {"actHelp", "actAbout"}};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(bar[i]->text(), titles[i]);
        QVERIFY(bar[i]->menu());
        QCOMPARE(names(bar[i]->menu()->actions()), contents[i]);
    }
}

void TestMainWindow::toolbars()
{
    TestWindow w;
    struct Bar {
        const char* name;
        const char* title;
        QStringList contents; // actions by name, buttons by their object name
    };
    const Bar bars[] = {{"toolbarFile", "File", {"actExit"}},
        {"toolbarControl", "Control",
            {"btnZoomIn", "btnZoomOut", "btnFocusNear", "btnFocusFar", "actFocusAuto", "btnBrightMore", "btnBrightLess",
                "actLamp", "actFreeze", "actPositiveNegative", "actMirror", "actRotate", "actHome"}},
        {"toolbarVideo", "Video", {"actDevice", "actVideoImage", "actAdaptWinImg"}},
        {"toolbarAnnotation", "Annotation",
            {"actPen", "actEraseAll", "-", "actBlue", "actRed", "actYellow", "-", "actThin", "actRegular", "actThick",
                "-", "actSave", "actRecall"}}};
    for (const Bar& b : bars) {
        QToolBar* bar = w.findChild<QToolBar*>(b.name);
        QVERIFY2(bar, b.name);
        QCOMPARE(bar->windowTitle(), QString(b.title));
        QCOMPARE(w.toolBarArea(bar), Qt::LeftToolBarArea);
        QVERIFY(!bar->isMovable());
        QCOMPARE(bar->iconSize(), QSize(32, 32));
        QStringList got;
        for (QAction* a : bar->actions()) {
            if (QWidget* widget = bar->widgetForAction(a); widget && widget->objectName().startsWith("btn"))
                got << widget->objectName();
            else
                got << (a->isSeparator() ? QStringLiteral("-") : a->objectName());
        }
        QCOMPARE(got, b.contents);
    }
    // The second column starts with Video.
    QVERIFY(!w.toolBarBreak(w.findChild<QToolBar*>("toolbarControl")));
    QVERIFY(w.toolBarBreak(w.findChild<QToolBar*>("toolbarVideo")));

    CToolbarRecord* record = w.recordToolbar();
    QVERIFY(record);
    QCOMPARE(record->objectName(), QString("toolbarRecord"));
    QCOMPARE(record->windowTitle(), QString("DedOruzav Record"));
    QVERIFY(!record->parent());
    QVERIFY(record->isHidden());
    QCOMPARE(record->allowedAreas(), Qt::NoToolBarArea);
    QVERIFY(record->isFloatable());
    QVERIFY(record->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(!record->windowIcon().isNull());
    QList<QAction*> acts = record->actions();
    QCOMPARE(acts.size(), 3);
    QLabel* label = qobject_cast<QLabel*>(record->widgetForAction(acts[0]));
    QVERIFY(label);
    QCOMPARE(label->text(), QString("00:00"));
    QCOMPARE(label->alignment(), Qt::AlignHCenter);
    QCOMPARE(label->margin(), 5);
    QCOMPARE(label->font().pixelSize(), 20);
    QVERIFY(label->font().bold());
    QCOMPARE(acts[1]->objectName(), QString("actRecordBeginPause"));
    QCOMPARE(acts[2]->objectName(), QString("actRecordStop"));
    w.onRecord();
    QVERIFY(record->isVisible());
}

void TestMainWindow::fileToolbar_data()
{
    QTest::addColumn<bool>("withSink");
    QTest::addColumn<QStringList>("contents");
    QTest::newRow("no sink") << false << QStringList {"actExit"};
    QTest::newRow("scan host") << true << QStringList {"actScan", "actExit"};
}

void TestMainWindow::fileToolbar()
{
    QFETCH(bool, withSink);
    QFETCH(QStringList, contents);
    CountingSink sink;
    TestWindow w(withSink ? &sink : nullptr);
    QCOMPARE(names(w.findChild<QToolBar*>("toolbarFile")->actions()), contents);
    QCOMPARE(w.action("actScan") != nullptr, withSink);
}

void TestMainWindow::toolStatusByState_data()
{
    QTest::addColumn<StateType>("state");
    QTest::addColumn<QStringList>("enabled");
    QTest::addColumn<QStringList>("checked");
    // Never disabled, and the base rule's three (with a sink, so Scan exists).
    const QStringList always
        = {"actSetting", "actExit", "actDevice", "actScan", "actHighDefinition", "actSplit", "actHelp", "actAbout"};
    const QStringList video = {"actZoomIn", "actZoomOut", "actFocusNear", "actFocusFar", "actFocusAuto",
        "actBrightMore", "actBrightLess", "actLamp", "actFreeze", "actPositiveNegative", "actMirror", "actRotate",
        "actHome", "actVideoImage", "actAdaptWinImg", "actSave", "actRecall", "btnZoomIn", "btnZoomOut", "btnFocusNear",
        "btnFocusFar", "btnBrightMore", "btnBrightLess"};
    const QStringList image = {"actRotate", "actHome", "actVideoImage", "actAdaptWinImg", "actPen", "actEraseAll",
        "actEraseRect", "actBlue", "actRed", "actYellow", "actThin", "actRegular", "actThick", "actSave", "actRecall"};
    const QStringList overlay = {"actHome", "actVideoImage", "actAdaptWinImg"};
    QTest::newRow("ST_NONE") << ST_NONE << always << QStringList {};
    QTest::newRow("ST_Video") << ST_Video << always + video << QStringList {};
    QTest::newRow("ST_Image") << ST_Image << always + image << QStringList {"actVideoImage"};
    QTest::newRow("ST_Freeze") << ST_Freeze << always + overlay + QStringList {"actFreeze"}
                               << QStringList {"actVideoImage", "actFreeze"};
    QTest::newRow("ST_Split") << ST_Split << always + overlay << QStringList {"actVideoImage"};
    QTest::newRow("ST_TitleLock") << ST_TitleLock << always + overlay << QStringList {"actVideoImage"};
    QTest::newRow("ST_PIP") << ST_PIP << always + overlay << QStringList {"actVideoImage"};
    QTest::newRow("ST_VideoControl") << ST_VideoControl << always + QStringList {"actAdaptWinImg"} << QStringList {};
    QTest::newRow("ST_VideoPlay") << ST_VideoPlay << always << QStringList {};
}

void TestMainWindow::toolStatusByState()
{
    QFETCH(StateType, state);
    QFETCH(QStringList, enabled);
    QFETCH(QStringList, checked);
    CountingSink sink;
    TestWindow w(&sink);
    // From a state with most things on, so that the rule has to switch off.
    setState(ST_Image);
    setState(ST_Freeze);
    setState(state);
    QCOMPARE(enabledControls(w), sorted(enabled));
    for (const char* name : {"actVideoImage", "actFreeze"})
        QCOMPARE(w.action(name)->isChecked(), checked.contains(name));
    for (const char* name : {"actRecord", "actRecordBeginPause", "actRecordStop"})
        QVERIFY(!w.action(name)->isEnabled());
}

void TestMainWindow::statesThatChangeNothing_data()
{
    QTest::addColumn<StateType>("state");
    QTest::newRow("ST_Projection") << ST_Projection;
    QTest::newRow("ST_Switch") << ST_Switch;
    QTest::newRow("ST_Ready") << ST_Ready;
}

void TestMainWindow::statesThatChangeNothing()
{
    QFETCH(StateType, state);
    TestWindow w;
    setState(ST_Video);
    const QStringList before = enabledControls(w);
    setState(state);
    QCOMPARE(enabledControls(w), before);
}

void TestMainWindow::imageStateTogglesAnnotationTools()
{
    TestWindow w;
    const QStringList pen = {
        "actPen", "actEraseAll", "actEraseRect", "actBlue", "actRed", "actYellow", "actThin", "actRegular", "actThick"};
    setState(ST_Video);
    setState(ST_Image);
    for (const QString& n : pen)
        QVERIFY2(w.action(qPrintable(n))->isEnabled(), qPrintable(n));
    QVERIFY(w.action("actVideoImage")->isChecked());
    setState(ST_Video);
    for (const QString& n : pen)
        QVERIFY2(!w.action(qPrintable(n))->isEnabled(), qPrintable(n));
    QVERIFY(!w.action("actVideoImage")->isChecked());
}

void TestMainWindow::noneStateFitsThePictureAgain()
{
    TestWindow w;
    setState(ST_Video);
    w.action("actAdaptWinImg")->trigger();
    QVERIFY(w.action("actAdaptWinImg")->isChecked());
    ClientDeviceStateManager::GetInstance()->resetAllState(true);
    QVERIFY(!w.action("actAdaptWinImg")->isChecked());
}

void TestMainWindow::quickCaptureSwitchesSave()
{
    TestWindow w;
    QAction* save = w.action("actSave");
    w.quickCaptureChanged(true);
    QVERIFY(save->isCheckable());
    QVERIFY(sameIcon(save->icon(), ":/tools/capture"));
    setState(ST_Video);
    save->trigger();
    QTimer* timer = w.findChild<QTimer*>("quickCaptureTimer");
    QVERIFY(timer);
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), w.setting().quickCaptureInterval * 1000);
    w.quickCaptureChanged(false);
    QVERIFY(!save->isCheckable());
    QVERIFY(sameIcon(save->icon(), ":/tools/save"));
    // The series ends with the mode; a plain Save does not touch the timer.
    QVERIFY(!timer->isActive());
    save->trigger();
    QVERIFY(!timer->isActive());
}

void TestMainWindow::localCaptureAndRecall()
{
    TestWindow w;
    w.show();
    QDir dir(QDir::current().absoluteFilePath("captures"));
    QVERIFY(dir.mkpath("."));
    w.editSetting().captureLocal = true; // as the preferences would set it
    w.editSetting().imagePath = dir.path();
    w.onImageSave();
    const QStringList files = dir.entryList({"*.jpg", "*.png"}, QDir::Files);
    QCOMPARE(files.size(), 1);
    QVERIFY(QRegularExpression("^\\d{8}-\\d\\d-\\d\\d-\\d\\d-\\d{3}\\.jpg$").match(files[0]).hasMatch());
    w.onImageOpen();
    CDlgImages* gallery = w.findChild<CDlgImages*>();
    QVERIFY(gallery && gallery->isVisible());
    QCOMPARE(gallery->listWidget->count(), 1);
    QCOMPARE(gallery->listWidget->item(0)->text(), files[0]);
    gallery->hide();
}

// ---------------------------------------------------------------- recording

void TestMainWindow::recordingNameAndTimeLabel()
{
    TestWindow w;
    FakeRecorder recorder;
    w.setRecorder(&recorder);
    w.editSetting().videoPath = QDir::current().absoluteFilePath("videos");
    w.clock = QDateTime(QDate(2014, 3, 3), QTime(9, 5, 7));
    w.action("actRecordBeginPause")->trigger();
    QCOMPARE(recorder.starts, 1);
    QCOMPARE(recorder.path, QDir(w.setting().videoPath).absoluteFilePath("20140303-09-05-07.mp4"));
    QCOMPARE(recorder.audioDevice, w.setting().deviceAudioInput);
    QCOMPARE(recorder.fps, w.GetCameraClient()->GetFps());
    QCOMPARE(recorder.size, w.GetCameraClient()->GetSize());
    QVERIFY(w.IsRecording());

    QTimer* tick = w.findChild<QTimer*>("recordTimer");
    QVERIFY(tick && tick->isActive());
    QCOMPARE(tick->interval(), 1000);
    QLabel* label = w.recordToolbar()->findChild<QLabel*>("recordTimeLabel");
    recorder.time = 65.9;
    w.onUpdateRecrodTime();
    QCOMPARE(label->text(), QString("01:05"));
    recorder.time = 3725;
    w.onUpdateRecrodTime();
    QCOMPARE(label->text(), QString("01:02:05"));

    w.StoppRecord();
    QCOMPARE(recorder.stops, 1);
    QCOMPARE(label->text(), QString("00:00"));
    QVERIFY(!tick->isActive());
    QVERIFY(!w.IsRecording());
    QVERIFY(!w.action("actRecordBeginPause")->isChecked());
}

void TestMainWindow::recordTimeText_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0.0 << "00:00";
    QTest::newRow("65") << 65.0 << "01:05";
    QTest::newRow("59:59") << 3599.9 << "59:59";
    QTest::newRow("one hour") << 3600.0 << "01:00:00";
    QTest::newRow("3725") << 3725.0 << "01:02:05";
    QTest::newRow("a day and more does not wrap") << 90000.0 << "25:00:00";
}

void TestMainWindow::recordTimeText()
{
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(MainWindow::RecordTimeText(seconds), text);
}

void TestMainWindow::recordStartFailureWarns()
{
    TestWindow w;
    FakeRecorder recorder;
    recorder.startSucceeds = false;
    w.setRecorder(&recorder);
    w.show();
    BoxAnswer yes(QMessageBox::Yes);
    w.action("actRecordBeginPause")->trigger();
    QVERIFY(yes.answered());
    QCOMPARE(yes.title, QString("Begin Record Failed"));
    QCOMPARE(yes.text, QString("Please check storage and video directory is valid."));
    QVERIFY(!w.action("actRecordBeginPause")->isChecked());
    QVERIFY(!w.findChild<QTimer*>("recordTimer"));
}

void TestMainWindow::recordPauseContinueStop()
{
    TestWindow w;
    FakeRecorder recorder;
    w.setRecorder(&recorder);
    QAction* rec = w.action("actRecordBeginPause");
    rec->trigger(); // start
    rec->trigger(); // pause
    QCOMPARE(recorder.pauses, 1);
    QVERIFY(w.IsRecording()); // paused counts
    rec->trigger(); // continue
    QCOMPARE(recorder.continues, 1);
    QCOMPARE(recorder.starts, 1); // the same file throughout
    w.onRecord();
    QVERIFY(w.recordToolbar()->isVisible());
    w.action("actRecordStop")->trigger();
    QCOMPARE(recorder.stops, 1);
    QVERIFY(w.recordToolbar()->isHidden());
}

void TestMainWindow::recordToolbarClose_data()
{
    QTest::addColumn<bool>("recording");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("stopped");
    QTest::newRow("recording, No keeps recording") << true << int(QMessageBox::No) << true << false;
    QTest::newRow("recording, Yes stops") << true << int(QMessageBox::Yes) << true << true;
    QTest::newRow("not recording: no question") << false << int(QMessageBox::Yes) << false << true;
}

void TestMainWindow::recordToolbarClose()
{
    QFETCH(bool, recording);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, stopped);
    TestWindow w;
    FakeRecorder recorder;
    w.setRecorder(&recorder);
    if (recording)
        w.action("actRecordBeginPause")->trigger();
    w.onRecord();
    CToolbarRecord* bar = w.recordToolbar();
    BoxAnswer box {QMessageBox::StandardButton(answer)};
    bar->close();
    if (asked) {
        QVERIFY(box.answered());
        QCOMPARE(box.title, QString("Exit DedOruzav Recording"));
        QCOMPARE(box.text, QString("Are you sure stop document camera recording?"));
    } else {
        QTest::qWait(50);
        QVERIFY(!box.answered());
    }
    QCOMPARE(recorder.stops == 1, stopped);
    QCOMPARE(bar->isVisible(), !stopped);
    QCOMPARE(w.IsRecording(), recording && !stopped);
}

// ---------------------------------------------------------------- commands on the wire

void TestMainWindow::brightHeldRepeats()
{
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    QToolButton* button = f.window->findChild<QToolButton*>("btnBrightMore");
    QVERIFY(f.act([&] { QTest::mousePress(button, Qt::LeftButton); }));
    QVERIFY(f.advanceTo(1200));
    QVERIFY(f.act([&] { QTest::mouseRelease(button, Qt::LeftButton); }));
    QVERIFY(f.advanceTo(3000));
    QCOMPARE(f.takeSent(), at({{2, 0}, {2, 300}, {2, 800}}));
}

void TestMainWindow::zoomFromMenu()
{
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    QVERIFY(f.act([&] { f.window->action("actZoomIn")->trigger(); }));
    QVERIFY(f.advanceTo(4000));
    QCOMPARE(f.takeSent(), at({{4, 0}, {6, 500}, {8, 1500}}));
}

void TestMainWindow::zoomPressedAgainHoldsFocusBack()
{
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    QToolButton* button = f.window->findChild<QToolButton*>("btnZoomIn");
    QVERIFY(f.act([&] { f.window->action("actZoomIn")->trigger(); }));
    QVERIFY(f.advanceTo(1000));
    QVERIFY(f.act([&] { QTest::mousePress(button, Qt::LeftButton); }));
    QVERIFY(f.advanceTo(1200));
    QVERIFY(f.act([&] { QTest::mouseRelease(button, Qt::LeftButton); }));
    QVERIFY(f.advanceTo(5000));
    QCOMPARE(f.takeSent(), at({{4, 0}, {6, 500}, {4, 1000}, {6, 1200}, {8, 2200}}));
}

void TestMainWindow::autoFocusWaitsOutFreeze()
{
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    QAction* freeze = f.window->action("actFreeze");
    QVERIFY(f.act([&] { f.window->action("actZoomIn")->trigger(); }));
    QVERIFY(f.advanceTo(700));
    QVERIFY(f.act([&] {
        freeze->trigger();
        QVERIFY(WireFixture::waitState(ST_Freeze));
    }));
    QVERIFY(f.advanceTo(2000)); // the 1500 ms time-out finds the picture frozen
    QVERIFY(f.window->controlTimer().isActive());
    QVERIFY(f.act([&] {
        QVERIFY(freeze->isEnabled());
        freeze->trigger();
        QVERIFY(WireFixture::waitState(ST_Video));
    }));
    QVERIFY(f.advanceTo(6000));
    QCOMPARE(f.takeSent(), at({{4, 0}, {6, 500}, {2002, 700}, {2002, 2000}, {8, 2001}}));
}

void TestMainWindow::menuCommands_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QList<Sent>>("sent");
    QTest::newRow("Zoom Out") << "actZoomOut" << at({{5, 0}, {6, 500}, {8, 1500}});
    QTest::newRow("Focus-") << "actFocusFar" << at({{9, 0}, {6, 500}});
    QTest::newRow("Focus+") << "actFocusNear" << at({{10, 0}, {6, 500}});
    QTest::newRow("Auto") << "actFocusAuto" << at({{8, 1000}});
    QTest::newRow("Bright+") << "actBrightMore" << at({{2, 0}});
    QTest::newRow("Bright-") << "actBrightLess" << at({{3, 0}});
    QTest::newRow("Lamp") << "actLamp" << at({{2005, 0}});
    QTest::newRow("Rotate") << "actRotate" << at({{2108, 0}});
    QTest::newRow("Mirror") << "actMirror" << at({{2001, 0}});
    QTest::newRow("Positive/Negative") << "actPositiveNegative" << at({{2004, 0}});
    QTest::newRow("Split") << "actSplit" << at({{2052, 0}});
    QTest::newRow("Save on the camera") << "actSave" << at({{2053, 0}});
}

void TestMainWindow::menuCommands()
{
    QFETCH(QString, action);
    QFETCH(QList<Sent>, sent);
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    QVERIFY(f.act([&] { f.window->action(qPrintable(action))->trigger(); }));
    QVERIFY(f.advanceTo(5000));
    QCOMPARE(f.takeSent(), sent);
}

void TestMainWindow::holdButtonCodes_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QList<Sent>>("sent");
    QTest::newRow("Zoom In") << "btnZoomIn" << at({{4, 0}, {6, 100}, {8, 1100}});
    QTest::newRow("Zoom Out") << "btnZoomOut" << at({{5, 0}, {6, 100}, {8, 1100}});
    QTest::newRow("Focus+") << "btnFocusNear" << at({{10, 0}, {6, 100}});
    QTest::newRow("Focus-") << "btnFocusFar" << at({{9, 0}, {6, 100}});
    QTest::newRow("Bright+") << "btnBrightMore" << at({{2, 0}});
    QTest::newRow("Bright-") << "btnBrightLess" << at({{3, 0}});
}

void TestMainWindow::holdButtonCodes()
{
    QFETCH(QString, button);
    QFETCH(QList<Sent>, sent);
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    QToolButton* b = f.window->findChild<QToolButton*>(button);
    QVERIFY(f.act([&] { QTest::mousePress(b, Qt::LeftButton); }));
    QVERIFY(f.advanceTo(100));
    QVERIFY(f.act([&] { QTest::mouseRelease(b, Qt::LeftButton); }));
    QVERIFY(f.advanceTo(5000));
    QCOMPARE(f.takeSent(), sent);
}

void TestMainWindow::freezeDisabledUntilStateChange()
{
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    QAction* freeze = f.window->action("actFreeze");
    freeze->trigger();
    QVERIFY(!freeze->isEnabled());
    QVERIFY(WireFixture::waitState(ST_Freeze));
    QVERIFY(freeze->isEnabled());
    QVERIFY(freeze->isChecked());
    QVERIFY(f.window->action("actVideoImage")->isChecked());
    // Camera/Annotation while frozen sends the freeze code: back to live video.
    f.window->action("actVideoImage")->trigger();
    QVERIFY(WireFixture::waitState(ST_Video));
    QVERIFY(f.sync());
    QCOMPARE(f.codes(), (QList<unsigned> {2002, 2002}));
}

void TestMainWindow::videoImageSwitch()
{
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    QAction* switcher = f.window->action("actVideoImage");
    f.window->action("actYellow")->setChecked(true); // kept for when the image arrives
    QVERIFY(f.act([&] {
        switcher->trigger();
        QVERIFY(!switcher->isChecked()); // until the camera reports the image state
    }));
    QCOMPARE(f.takeSent(), at({{2051, 0}}));
    QVERIFY(WireFixture::waitState(ST_Image));
    QVERIFY(switcher->isChecked());
    // Entering the image state from video: the pen command, then the width; the
    // colour follows when the image has arrived and is shown.
    // The request for the picture the camera shows: no file name.
    QVERIFY(f.camLogged("image request command=1 name=''"));
    QVERIFY(testsupport::waitFor([&] {
        f.sync();
        return f.codes().size() >= 4;
    }));
    QCOMPARE(f.codes(), (QList<unsigned> {2051, 2028, 2024, 2022}));

    // And back to live video.
    f.takeSent();
    QVERIFY(f.act([&] { switcher->trigger(); }));
    QCOMPARE(f.takeSent(), at({{2050, 0}}));
    QVERIFY(WireFixture::waitState(ST_Video));
    QVERIFY(!switcher->isChecked());
}

void TestMainWindow::annotationCodes_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<unsigned>("code");
    QTest::newRow("Blue") << "actBlue" << 2023u;
    QTest::newRow("Yellow") << "actYellow" << 2022u;
    QTest::newRow("Red") << "actRed" << 2021u;
    QTest::newRow("Thin") << "actThin" << 2024u;
    QTest::newRow("Regular") << "actRegular" << 2025u;
    QTest::newRow("Thick") << "actThick" << 2026u;
    QTest::newRow("Erase All") << "actEraseAll" << 2020u;
}

void TestMainWindow::annotationCodes()
{
    QFETCH(QString, action);
    QFETCH(unsigned, code);
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    // Red and Thin are checked from the start: begin elsewhere in the group.
    f.window->action("actRegular")->setChecked(true);
    f.window->action("actBlue")->setChecked(true);
    f.window->GetCameraClient()->SendCommand(2051, 0);
    QVERIFY(WireFixture::waitState(ST_Image));
    // The colour goes out when the image has arrived.
    QVERIFY(testsupport::waitFor([&] { return f.sync() && f.codes().contains(2023); }));
    QCOMPARE(f.codes(), (QList<unsigned> {2051, 2028, 2025, 2023}));
    f.window->action("actEraseRect")->trigger();
    QVERIFY(f.sync());
    f.takeSent();
    QVERIFY(f.act([&] { f.window->action(qPrintable(action))->trigger(); }));
    QCOMPARE(f.takeSent(), at({{code, 0}}));
    if (action == "actEraseAll")
        QVERIFY(f.window->action("actPen")->isChecked());
}

void TestMainWindow::homeAsksForControlView()
{
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    f.window->action("actHome")->trigger();
    QVERIFY(f.camLogged("state switch to 7 "));
    QVERIFY(WireFixture::waitState(ST_VideoControl));
    QVERIFY(f.window->action("actAdaptWinImg")->isEnabled());
    QVERIFY(!f.window->action("actZoomIn")->isEnabled());
}

void TestMainWindow::recallAsksCameraAndShowsGallery()
{
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    QVERIFY(f.act([&] { f.window->action("actRecall")->trigger(); }));
    QCOMPARE(f.takeSent(), at({{2054, 0}}));
    CDlgImages* gallery = f.window->findChild<CDlgImages*>();
    QVERIFY(gallery);
    QVERIFY(gallery->isVisible());
    gallery->hide();
}

void TestMainWindow::quickCaptureOnOffOn()
{
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    f.window->quickCaptureChanged(true);
    QAction* save = f.window->action("actSave");
    QVERIFY(f.act([&] { save->trigger(); })); // on
    QVERIFY(f.advanceTo(3000));
    QVERIFY(f.act([&] { save->trigger(); })); // off
    QVERIFY(f.advanceTo(5000));
    QVERIFY(f.act([&] { save->trigger(); })); // on again
    QVERIFY(f.advanceTo(26000));
    QCOMPARE(f.takeSent(), at({{2053, 15000}, {2053, 25000}}));
}

void TestMainWindow::quickCaptureModeOffEndsSeries()
{
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    f.window->quickCaptureChanged(true);
    QVERIFY(f.act([&] { f.window->action("actSave")->trigger(); }));
    QVERIFY(f.advanceTo(10000));
    QVERIFY(f.act([&] { f.window->quickCaptureChanged(false); }));
    QVERIFY(f.advanceTo(40000));
    QCOMPARE(f.takeSent(), at({{2053, 10000}}));
}

void TestMainWindow::plainSaveHasOneConnection()
{
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    f.window->quickCaptureChanged(true);
    f.window->quickCaptureChanged(false);
    f.window->quickCaptureChanged(false);
    QVERIFY(f.act([&] { f.window->action("actSave")->trigger(); }));
    QVERIFY(f.advanceTo(30000));
    QCOMPARE(f.takeSent(), at({{2053, 0}}));
}

void TestMainWindow::highDefinitionStoredBeforeReconnect()
{
    store().setValue("dedOruzav/highDefinition", false);
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    QVERIFY(f.cam.waitForLog("SD video connection"));
    QAction* hd = f.window->action("actHighDefinition");
    QVERIFY(!hd->isChecked());
    f.window->action("actAdaptWinImg")->trigger();
    hd->trigger();
    QCOMPARE(store().value("dedOruzav/highDefinition").toBool(), true);
    // The client transport read the stored value when it opened the video
    // channel again: high definition.
    QVERIFY(f.cam.waitForLog("HD video connection"));
    QVERIFY(!f.window->action("actAdaptWinImg")->isChecked());
}

void TestMainWindow::exitQuestion()
{
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    CameraClient* client = f.window->GetCameraClient();
    QVERIFY(client->IsConnectSource());
    {
        BoxAnswer no(QMessageBox::No);
        f.window->action("actExit")->trigger();
        QVERIFY(no.answered());
        QCOMPARE(no.title, QString("Exit Brevant"));
        QCOMPARE(no.text, QString("Are you sure exit Brevant application?"));
    }
    QVERIFY(f.window->isVisible());
    QVERIFY(client->IsConnectSource());
    QVERIFY(!store().contains("mainWindow/size"));
    QVERIFY(!store().contains("dedOruzav/log2File"));
    {
        BoxAnswer yes(QMessageBox::Yes);
        f.window->close();
        QVERIFY(yes.answered());
    }
    QVERIFY(!f.window->isVisible());
    QCOMPARE(client->GetStatus(), int(CameraClient::StatusClosed));
    QVERIFY(store().contains("mainWindow/size"));
}

void TestMainWindow::destroyedWhileStreaming()
{
    WireFixture f;
    QVERIFY(f.open(kCamIp));
    QVERIFY(f.cam.waitForLog("video connection"));
    QTest::qWait(300); // frames flowing into the view
    f.clock.reset();
    f.window.reset();
    QVERIFY(!mpDeviceStateManager);
}

// ---------------------------------------------------------------- log file

void TestMainWindow::log2FileInstallsTheHandler()
{
    store().setValue("dedOruzav/log2File", true);
    {
        TestWindow w;
    }
    qInstallMessageHandler(nullptr);
    QFile log(QDir::current().absoluteFilePath("log_kordel.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    QVERIFY(text.contains("new build test 4"));
    QVERIFY(text.contains("libraryPaths:"));
}

BREVANT_TEST_GUI_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
