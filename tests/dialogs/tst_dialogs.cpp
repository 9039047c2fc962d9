// The application's dialogs: the video-play remote control and its volume
// window (sends checked as bytes through the real camera client against a
// scripted camera on loopback), the preferences dialog, the gallery and the
// about box. Message boxes and file dialogs are answered from the test.
#include "DeviceStateManager.h"
#include "cameraclient.h"
#include "dedoruzavpdu.h"
#include "doccdlgs.h"
#include "fakeaudio.h"
#include "fakecamera.h"
#include "testsupport.h"
#include "videoplaydialog.h"
#include "volumedialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QtPlugin>

Q_IMPORT_PLUGIN(FakeAudioPlugin)

namespace {

const char* const kCameraIp = "127.0.14.1";

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (8 * i));
    return b;
}

// A video-play write as the camera receives it: command 2, one item.
// Items on the wire: 1 play/pause, 2 over, 3 progress, 4 volume.
QByteArray playWrite(quint32 item, quint32 value)
{
    return testsupport::hex("85 03 FA 7F 1C 00 00 00 02 00 00 00 01 00 00 00") + le32(item) + le32(value)
        + testsupport::hex("7A FC 05 80");
}

using Frames = QList<QByteArray>;

// The camera client connected to the scripted camera, nothing synchronised.
class Wire {
public:
    explicit Wire(FakeCamera& camera)
        : m_camera(camera)
    {
    }
    ~Wire()
    {
        // Dropping the session ends it at once; a logout would wait for an answer.
        m_camera.drop();
        testsupport::waitFor([this] { return client.GetStatus() == CameraClient::StatusClosed; });
    }

    bool open()
    {
        m_camera.clear();
        client.CameraOpenn(m_camera.address());
        if (!testsupport::waitFor([this] { return client.IsConnectSource(); }))
            return false;
        // The client announces itself and asks for a state snapshot; nothing
        // answers here, and the dialogs need no synchronised state.
        for (;;) {
            const QByteArray frame = m_camera.nextNonKeepAlive();
            if (frame.isEmpty())
                return false;
            if (frame.startsWith(testsupport::hex("37 03 FA 7F")))
                return true;
        }
    }

    // The video-play writes sent since the last call. A marker command sent
    // after them bounds the wait: everything before it has arrived.
    Frames sent()
    {
        Frames frames;
        if (!client.SendCommand(0x7357, 0x5A5A))
            return {QByteArray("marker not sent")};
        const QByteArray marker = testsupport::hex("34 03 FA 7F 14 00 00 00") + le32(0x7357) + le32(0x5A5A);
        for (;;) {
            const QByteArray frame = m_camera.nextNonKeepAlive();
            if (frame.isEmpty())
                return frames << QByteArray("marker lost");
            if (frame.startsWith(marker))
                return frames;
            if (frame.startsWith(testsupport::hex("85 03 FA 7F")))
                frames << frame;
        }
    }

    CameraClient client;

private:
    FakeCamera& m_camera;
};

// Answers every message box that comes up with the given button and keeps
// what each said.
class BoxAnswerer {
public:
    explicit BoxAnswerer(QMessageBox::StandardButton answer)
        : m_answer(answer)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            seen << QString("%1|%2|%3").arg(box->windowTitle(), box->text()).arg(int(box->standardButtons()));
            if (QAbstractButton* button = box->button(m_answer))
                button->click();
            else
                box->reject();
        });
        m_timer.start(10);
    }
    QStringList seen;

private:
    QMessageBox::StandardButton m_answer;
    QTimer m_timer;
};

// Answers the file dialog: accepts it at `directory`, or cancels it when that
// is empty. A message box on the way is closed and kept in `problems`.
class FileDialogAnswerer {
public:
    explicit FileDialogAnswerer(const QString& directory)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this, directory] {
            // Answers go out after this slot returns: a timer does not fire
            // again while its slot runs, and the dialog may raise a box.
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                problems << box->text();
                QMetaObject::invokeMethod(box, "reject", Qt::QueuedConnection);
                return;
            }
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            if (!dialog)
                return;
            if (m_answered || directory.isEmpty()) {
                title = dialog->windowTitle();
                QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
                return;
            }
            title = dialog->windowTitle();
            // Typed as a user would; the dialog may still be filling the
            // field from its start path, so accept only once it has held.
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            if (!name) {
                problems << "no name field";
                QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
            } else if (name->text() != directory) {
                name->setText(directory);
            } else {
                m_answered = true;
                QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            }
        });
        m_timer.start(10);
    }
    QString title;
    QStringList problems;

private:
    bool m_answered = false;
    QTimer m_timer;
};

QImage iconImage(const QIcon& icon)
{
    return icon.pixmap(50, 50).toImage();
}

bool showsIcon(const QAbstractButton* button, const char* resource)
{
    const QImage expected = iconImage(QIcon(resource));
    return !expected.isNull() && iconImage(button->icon()) == expected;
}

template <typename T> T* child(QWidget* parent, const char* name)
{
    T* widget = parent->findChild<T*>(name);
    if (!widget)
        qWarning("no child %s", name);
    return widget;
}

CDedOruzavSetting sampleSetting()
{
    CDedOruzavSetting s;
    s.log2File = true;
    s.videoPath = "/srv/video";
    s.imagePath = "/srv/images";
    s.captureLocal = true;
    s.anntationLocal = false;
    s.quickCapture = false;
    s.quickCaptureInterval = 10;
    s.deviceAudioInput = "Mic B";
    s.highDefinition = true;
    return s;
}

QStringList fieldsOf(const CDedOruzavSetting& s)
{
    return {QString::number(s.log2File), s.videoPath, s.imagePath, QString::number(s.captureLocal),
        QString::number(s.anntationLocal), QString::number(s.quickCapture), QString::number(s.quickCaptureInterval),
        s.deviceAudioInput, QString::number(s.highDefinition)};
}

QStringList comboItems(const QComboBox* combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

// Replaces a line edit's text by typing and leaves the field with Tab.
void typeAndLeave(QLineEdit* edit, const QString& text)
{
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Tab);
}

// Shows a window and makes it the active one, as a user's click would.
bool activate(QWidget* window)
{
    window->show();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    return QTest::qWaitForWindowActive(window);
}

QImage picture(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return image;
}

} // namespace

class TestDialogs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void videoPlayForm();
    void videoPlay_data();
    void videoPlay();
    void pauseStateEnablesButtons();
    void closeQuestion_data();
    void closeQuestion();
    void volumeDialog();

    void settingShowsCopy();
    void settingCancelLeavesRecord_data();
    void settingCancelLeavesRecord();
    void emptyPathRestoresAppDir_data();
    void emptyPathRestoresAppDir();
    void browseChoosesPath_data();
    void browseChoosesPath();
    void intervalOnlyInRange_data();
    void intervalOnlyInRange();
    void audioInputs_data();
    void audioInputs();

    void galleryNameOnce();
    void galleryPixmapSize_data();
    void galleryPixmapSize();
    void galleryOrder();
    void gallerySelect_data();
    void gallerySelect();

    void aboutBox();

private:
    FakeCamera* m_camera = nullptr;
};

void TestDialogs::initTestCase()
{
    m_camera = new FakeCamera(kCameraIp);
    QVERIFY(m_camera->ok());
    // The icon checks compare pictures: the two volume pictures must differ.
    const QImage valid = iconImage(QIcon(":/tools/volume_valid"));
    QVERIFY(!valid.isNull());
    QVERIFY(valid != iconImage(QIcon(":/tools/volume_close")));
}

void TestDialogs::cleanupTestCase()
{
    delete m_camera;
    m_camera = nullptr;
}

void TestDialogs::videoPlayForm()
{
    VideoPlayDialog dialog(nullptr, nullptr);
    QCOMPARE(dialog.windowTitle(), QString("Video Play"));
    QVERIFY(dialog.isModal());
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QCOMPARE(dialog.minimumSize(), dialog.sizeHint());
    QCOMPARE(dialog.maximumSize(), dialog.sizeHint());

    const char* const buttons[][2] = {{"playButton", ":/tools/play_valid"}, {"pauseButton", ":/tools/pause_valide"},
        {"volumeButton", ":/tools/volume_valid"}};
    for (const auto& b : buttons) {
        auto* button = child<QPushButton>(&dialog, b[0]);
        QVERIFY(button);
        QVERIFY(button->isFlat());
        QCOMPARE(button->minimumSize(), QSize(50, 50));
        QCOMPARE(button->maximumSize(), QSize(50, 50));
        QCOMPARE(button->iconSize(), QSize(50, 50));
        QVERIFY2(showsIcon(button, b[1]), b[1]);
    }
    auto* progress = child<QSlider>(&dialog, "playProgress");
    auto* volume = child<QSlider>(&dialog, "volumeSlider");
    auto* label = child<QLabel>(&dialog, "timeLabel");
    QVERIFY(progress && volume && label);
    QCOMPARE(progress->orientation(), Qt::Horizontal);
    QCOMPARE(progress->maximum(), 0);
    QCOMPARE(progress->minimumWidth(), 300);
    QCOMPARE(progress->maximumWidth(), 300);
    QCOMPARE(volume->orientation(), Qt::Horizontal);
    QCOMPARE(volume->maximum(), 100);
    QCOMPARE(label->text(), QString("00:00:00\\00:00:00"));
    // 105 pixels at least, and wide enough that the times are not cut off.
    QVERIFY(label->minimumWidth() >= 105);
    QCOMPARE(label->maximumWidth(), label->minimumWidth());
    QVERIFY(label->fontMetrics().horizontalAdvance(label->text()) <= label->minimumWidth());
    // Its volume window exists and is never shown.
    auto* volumeWindow = dialog.findChild<VolumeDialog*>();
    QVERIFY(volumeWindow);
    dialog.show();
    QVERIFY(!volumeWindow->isVisible());
}

// Each row runs steps on a shown dialog and then checks what was sent, the
// label, both sliders and the volume button's picture. Steps:
//   total N / progress N / volume N   reports from the camera
//   hold / drag N / release            the user on the progress slider
//   vdrag N / vrelease                 the user on the volume slider
//   mute / play / pause                button clicks
//   show                               the dialog is hidden and shown again
void TestDialogs::videoPlay_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<Frames>("sends");
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("progress");
    QTest::addColumn<int>("volume");
    QTest::addColumn<bool>("muted");

    const QByteArray play = playWrite(1, 1), pause = playWrite(1, 0);
    auto progress = [](quint32 v) { return playWrite(3, v); };
    auto volume = [](quint32 v) { return playWrite(4, v); };
    const QString zero = "00:00:00\\00:00:00";

    QTest::newRow("total alone leaves the label")
        << QStringList {"total 3723000"} << Frames {} << zero << 0 << 0 << false;
    QTest::newRow("next progress shows the new total")
        << QStringList {"total 3723000", "progress 1000"} << Frames {} << "00:00:01\\01:02:03" << 1000 << 0 << false;
    QTest::newRow("1 h 2 min 3 s") << QStringList {"total 3723000", "progress 3723000"} << Frames {}
                                   << "01:02:03\\01:02:03" << 3723000 << 0 << false;
    QTest::newRow("hours do not wrap") << QStringList {"total 360000000", "progress 360000000"} << Frames {}
                                       << "100:00:00\\100:00:00" << 360000000 << 0 << false;
    QTest::newRow("back to 0 ms") << QStringList {"total 5000", "progress 2999", "progress 0"} << Frames {}
                                  << "00:00:00\\00:00:05" << 0 << 0 << false;
    QTest::newRow("holding progress ignores reports")
        << QStringList {"total 10000", "progress 1000", "hold", "progress 5000", "volume 30"} << Frames {}
        << "00:00:01\\00:00:10" << 1000 << 0 << false;
    QTest::newRow("release sends the unmoved value")
        << QStringList {"total 10000", "progress 4000", "hold", "release"} << Frames {progress(4000)}
        << "00:00:04\\00:00:10" << 4000 << 0 << false;
    QTest::newRow("drag and release sends the position")
        << QStringList {"total 10000", "hold", "drag 7000", "progress 2000", "release"} << Frames {progress(7000)}
        << "00:00:07\\00:00:10" << 7000 << 0 << false;
    QTest::newRow("reports apply again after release")
        << QStringList {"total 10000", "hold", "release", "progress 2000", "volume 30"} << Frames {progress(0)}
        << "00:00:02\\00:00:10" << 2000 << 30 << false;
    QTest::newRow("dragging volume ignores reports too")
        << QStringList {"total 10000", "vdrag 40", "progress 3000", "volume 10"} << Frames {volume(40)} << zero << 0
        << 40 << false;
    QTest::newRow("volume drag sends each position") << QStringList {"vdrag 40", "vdrag 45", "vrelease", "volume 10"}
                                                     << Frames {volume(40), volume(45)} << zero << 0 << 10 << false;
    QTest::newRow("reported volume sends nothing")
        << QStringList {"volume 30"} << Frames {} << zero << 0 << 30 << false;
    QTest::newRow("mute sends one zero") << QStringList {"volume 30", "mute"} << Frames {volume(0)} << zero << 0 << 0
                                         << true;
    QTest::newRow("mute twice sends one zero")
        << QStringList {"volume 30", "mute", "mute"} << Frames {volume(0)} << zero << 0 << 0 << true;
    QTest::newRow("mute at zero does nothing") << QStringList {"mute"} << Frames {} << zero << 0 << 0 << false;
    QTest::newRow("reported volume after mute keeps the muted picture")
        << QStringList {"volume 30", "mute", "volume 25"} << Frames {volume(0)} << zero << 0 << 25 << true;
    QTest::newRow("first move after mute restores the picture")
        << QStringList {"volume 30", "mute", "vdrag 20", "vrelease"} << Frames {volume(0), volume(20)} << zero << 0
        << 20 << false;
    QTest::newRow("play and pause") << QStringList {"play", "pause"} << Frames {play, pause} << zero << 0 << 0 << false;
    QTest::newRow("showing again resets label and range, keeps volume")
        << QStringList {"volume 30", "total 10000", "progress 5000", "show"} << Frames {} << zero << 0 << 30 << false;
    QTest::newRow("showing again keeps the muted picture")
        << QStringList {"volume 30", "mute", "show"} << Frames {volume(0)} << zero << 0 << 0 << true;
    QTest::newRow("showing again ends adjusting")
        << QStringList {"hold", "show", "volume 10", "total 10000", "progress 2000"} << Frames {}
        << "00:00:02\\00:00:10" << 2000 << 10 << false;
}

void TestDialogs::videoPlay()
{
    QFETCH(QStringList, steps);
    QFETCH(Frames, sends);
    QFETCH(QString, label);
    QFETCH(int, progress);
    QFETCH(int, volume);
    QFETCH(bool, muted);

    Wire wire(*m_camera);
    QVERIFY(wire.open());
    VideoPlayDialog dialog(nullptr, &wire.client);
    dialog.setPause(false);
    dialog.show();
    auto* progressSlider = child<QSlider>(&dialog, "playProgress");
    auto* volumeSlider = child<QSlider>(&dialog, "volumeSlider");
    auto* volumeButton = child<QPushButton>(&dialog, "volumeButton");
    QVERIFY(progressSlider && volumeSlider && volumeButton);

    for (const QString& step : steps) {
        const QStringList words = step.split(' ');
        const QString op = words.first();
        const unsigned arg = words.size() > 1 ? words[1].toUInt() : 0;
        if (op == "total")
            dialog.setTotalTime(arg);
        else if (op == "progress")
            dialog.setPlayProgressTime(arg);
        else if (op == "volume")
            dialog.setVolume(arg);
        else if (op == "hold")
            progressSlider->setSliderDown(true);
        else if (op == "drag")
            progressSlider->setSliderPosition(int(arg));
        else if (op == "release")
            progressSlider->setSliderDown(false);
        else if (op == "vdrag") {
            volumeSlider->setSliderDown(true);
            volumeSlider->setSliderPosition(int(arg));
        } else if (op == "vrelease")
            volumeSlider->setSliderDown(false);
        else if (op == "mute")
            QTest::mouseClick(volumeButton, Qt::LeftButton);
        else if (op == "play")
            QTest::mouseClick(child<QPushButton>(&dialog, "playButton"), Qt::LeftButton);
        else if (op == "pause") {
            dialog.setPause(true);
            QTest::mouseClick(child<QPushButton>(&dialog, "pauseButton"), Qt::LeftButton);
        } else if (op == "show") {
            dialog.hide();
            dialog.show();
        } else
            QFAIL(qPrintable("unknown step " + step));
    }

    QCOMPARE(wire.sent(), sends);
    QCOMPARE(child<QLabel>(&dialog, "timeLabel")->text(), label);
    QCOMPARE(progressSlider->value(), progress);
    QCOMPARE(volumeSlider->value(), volume);
    QVERIFY(showsIcon(volumeButton, muted ? ":/tools/volume_close" : ":/tools/volume_valid"));
    dialog.hide();
}

void TestDialogs::pauseStateEnablesButtons()
{
    VideoPlayDialog dialog(nullptr, nullptr);
    auto* play = child<QPushButton>(&dialog, "playButton");
    auto* pause = child<QPushButton>(&dialog, "pauseButton");
    QVERIFY(play && pause);
    dialog.setPause(true);
    QVERIFY(!play->isEnabled());
    QVERIFY(pause->isEnabled());
    dialog.setPause(false);
    QVERIFY(play->isEnabled());
    QVERIFY(!pause->isEnabled());
}

void TestDialogs::closeQuestion_data()
{
    QTest::addColumn<bool>("escape");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("staysOpen");
    QTest::addColumn<Frames>("sends");
    QTest::newRow("close, No") << false << int(QMessageBox::No) << true << Frames {};
    QTest::newRow("close, Yes") << false << int(QMessageBox::Yes) << false << Frames {playWrite(2, 1)};
    QTest::newRow("Escape, No") << true << int(QMessageBox::No) << true << Frames {};
    QTest::newRow("Escape, Yes") << true << int(QMessageBox::Yes) << false << Frames {playWrite(2, 1)};
}

void TestDialogs::closeQuestion()
{
    QFETCH(bool, escape);
    QFETCH(int, answer);
    QFETCH(bool, staysOpen);
    QFETCH(Frames, sends);

    Wire wire(*m_camera);
    QVERIFY(wire.open());
    VideoPlayDialog dialog(nullptr, &wire.client);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    BoxAnswerer answerer {QMessageBox::StandardButton(answer)};
    if (escape)
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else
        dialog.close();
    const QString yesNo = QString::number(int(QMessageBox::Yes | QMessageBox::No));
    QCOMPARE(answerer.seen, QStringList {"Exit|Are you sure want to quit the video control status?|" + yesNo});
    QCOMPARE(dialog.isVisible(), staysOpen);
    QCOMPARE(wire.sent(), sends);
}

void TestDialogs::volumeDialog()
{
    Wire wire(*m_camera);
    QVERIFY(wire.open());
    VolumeDialog dialog(nullptr, &wire.client);
    QCOMPARE(dialog.windowFlags(), Qt::Window | Qt::FramelessWindowHint | Qt::WindowTitleHint);
    auto* slider = dialog.findChild<QSlider*>();
    QVERIFY(slider);
    QCOMPARE(slider->orientation(), Qt::Vertical);
    QCOMPARE(slider->maximum(), 100);

    dialog.setVolumeValue(30);
    dialog.setVolumeValue(30);
    slider->setSliderDown(true);
    slider->setSliderPosition(55);
    slider->setSliderDown(false);
    dialog.setVolumeValue(500);
    QCOMPARE(wire.sent(), (Frames {playWrite(4, 30), playWrite(4, 55), playWrite(4, 100)}));
}

void TestDialogs::settingShowsCopy()
{
    CDedOruzavSetting record = sampleSetting();
    record.quickCapture = true;
    CDlgSetting dialog(nullptr, record);
    QCOMPARE(dialog.windowTitle(), QString("Setting"));
    QCOMPARE(dialog.size(), QSize(600, 250));
    QCOMPARE(dialog.edtVideoPath->text(), QString("/srv/video"));
    QCOMPARE(dialog.edtImagePath->text(), QString("/srv/images"));
    QCOMPARE(dialog.edtCaptureInterval->text(), QString("10"));
    QVERIFY(dialog.chkCaptureLocal->isChecked());
    QVERIFY(!dialog.chkAnnotationLocal->isChecked());
    QVERIFY(dialog.chkQuickCapture->isChecked());
    // Shown, not editable.
    QVERIFY(!dialog.chkCaptureLocal->isEnabled());
    QVERIFY(!dialog.chkAnnotationLocal->isEnabled());
    QVERIFY(dialog.chkQuickCapture->isEnabled());
    QCOMPARE(fieldsOf(dialog.GetSetting()), fieldsOf(record));
}

// Whatever is edited, the caller's record stays as it was; the dialog's copy
// carries the edits for an accepting caller.
void TestDialogs::settingCancelLeavesRecord_data()
{
    QTest::addColumn<bool>("accept");
    QTest::newRow("cancel") << false;
    QTest::newRow("ok") << true;
}

void TestDialogs::settingCancelLeavesRecord()
{
    QFETCH(bool, accept);
    const CDedOruzavSetting original = sampleSetting();
    CDedOruzavSetting record = original;
    CDlgSetting dialog(nullptr, record);
    QVERIFY(activate(&dialog));

    typeAndLeave(dialog.edtVideoPath, "/tmp/v");
    typeAndLeave(dialog.edtImagePath, "/tmp/i");
    typeAndLeave(dialog.edtCaptureInterval, "25");
    dialog.chkQuickCapture->click();
    dialog.cboAudioInput->setCurrentIndex(dialog.cboAudioInput->findText("USB Cam"));
    QTest::keyClick(&dialog, accept ? Qt::Key_Return : Qt::Key_Escape);

    QCOMPARE(dialog.result(), accept ? int(QDialog::Accepted) : int(QDialog::Rejected));
    QCOMPARE(fieldsOf(record), fieldsOf(original));
    CDedOruzavSetting edited = original;
    edited.videoPath = "/tmp/v";
    edited.imagePath = "/tmp/i";
    edited.quickCaptureInterval = 25;
    edited.quickCapture = true;
    edited.deviceAudioInput = "USB Cam";
    QCOMPARE(fieldsOf(dialog.GetSetting()), fieldsOf(edited));
}

void TestDialogs::emptyPathRestoresAppDir_data()
{
    QTest::addColumn<bool>("video");
    QTest::addColumn<bool>("byReturn");
    QTest::newRow("video path, Return") << true << true;
    QTest::newRow("video path, leaving the field") << true << false;
    QTest::newRow("image path, Return") << false << true;
    QTest::newRow("image path, leaving the field") << false << false;
}

void TestDialogs::emptyPathRestoresAppDir()
{
    QFETCH(bool, video);
    QFETCH(bool, byReturn);
    CDedOruzavSetting record = sampleSetting();
    CDlgSetting dialog(nullptr, record);
    QVERIFY(activate(&dialog));
    QLineEdit* edit = video ? dialog.edtVideoPath : dialog.edtImagePath;
    QLineEdit* other = video ? dialog.edtImagePath : dialog.edtVideoPath;

    BoxAnswerer answerer(QMessageBox::Close);
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    if (byReturn)
        QTest::keyClick(edit, Qt::Key_Return);
    else
        QTest::keyClick(edit, Qt::Key_Tab);
    // Leave the field once more after the message, as a user clicking on.
    QVERIFY(activate(&dialog));
    edit->setFocus();
    dialog.cboAudioInput->setFocus();

    const QString appDir = QCoreApplication::applicationDirPath();
    QCOMPARE(answerer.seen,
        QStringList {"Path Setting|Path Setting cann't be empty, Use default path now.|"
            + QString::number(int(QMessageBox::Close))});
    QCOMPARE(edit->text(), appDir);
    QCOMPARE(video ? dialog.GetSetting().videoPath : dialog.GetSetting().imagePath, appDir);
    QCOMPARE(video ? dialog.GetSetting().imagePath : dialog.GetSetting().videoPath, other->text());
    QCOMPARE(record.videoPath, QString("/srv/video"));
}

void TestDialogs::browseChoosesPath_data()
{
    QTest::addColumn<bool>("video");
    QTest::addColumn<bool>("choose");
    QTest::newRow("video, chosen") << true << true;
    QTest::newRow("video, cancelled") << true << false;
    QTest::newRow("image, chosen") << false << true;
    QTest::newRow("image, cancelled") << false << false;
}

void TestDialogs::browseChoosesPath()
{
    QFETCH(bool, video);
    QFETCH(bool, choose);
    QTemporaryDir chosen;
    QVERIFY(chosen.isValid());
    CDedOruzavSetting record = sampleSetting();
    CDlgSetting dialog(nullptr, record);
    FileDialogAnswerer answerer(choose ? chosen.path() : QString());
    (video ? dialog.btnVideoPath : dialog.btnImagePath)->click();

    QCOMPARE(answerer.title, QString("Select Path"));
    QCOMPARE(answerer.problems, QStringList());
    const QString expected = choose ? chosen.path() : (video ? record.videoPath : record.imagePath);
    QCOMPARE((video ? dialog.edtVideoPath : dialog.edtImagePath)->text(), expected);
    QCOMPARE(video ? dialog.GetSetting().videoPath : dialog.GetSetting().imagePath, expected);
    QCOMPARE(video ? dialog.GetSetting().imagePath : dialog.GetSetting().videoPath,
        video ? record.imagePath : record.videoPath);
}

void TestDialogs::intervalOnlyInRange_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("stored");
    QTest::newRow("1") << "1" << 1;
    QTest::newRow("30") << "30" << 30;
    QTest::newRow("0 is not taken") << "0" << 10;
    QTest::newRow("31 is not taken") << "31" << 10;
    QTest::newRow("letters cannot be typed") << "x7" << 7;
}

void TestDialogs::intervalOnlyInRange()
{
    QFETCH(QString, typed);
    QFETCH(int, stored);
    CDedOruzavSetting record = sampleSetting();
    CDlgSetting dialog(nullptr, record);
    QVERIFY(activate(&dialog));
    typeAndLeave(dialog.edtCaptureInterval, typed);
    QCOMPARE(dialog.GetSetting().quickCaptureInterval, stored);
}

void TestDialogs::audioInputs_data()
{
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QStringList>("listed");
    // The system lists "Mic A", "default", "Mic B", "USB Cam".
    QTest::newRow("configured first") << "USB Cam" << QStringList {"USB Cam", "Mic A", "Mic B"};
    QTest::newRow("none configured") << "" << QStringList {"Mic A", "Mic B", "USB Cam"};
    QTest::newRow("configured one is gone") << "Line In" << QStringList {"Mic A", "Mic B", "USB Cam"};
    QTest::newRow("default is never listed") << "default" << QStringList {"Mic A", "Mic B", "USB Cam"};
}

void TestDialogs::audioInputs()
{
    QFETCH(QString, configured);
    QFETCH(QStringList, listed);
    CDedOruzavSetting record = sampleSetting();
    record.deviceAudioInput = configured;
    CDlgSetting dialog(nullptr, record);
    QCOMPARE(comboItems(dialog.cboAudioInput), listed);
    // Filling the list chooses nothing; choosing an entry does.
    QCOMPARE(dialog.GetSetting().deviceAudioInput, configured);
    dialog.cboAudioInput->setCurrentIndex(2);
    QCOMPARE(dialog.GetSetting().deviceAudioInput, listed[2]);
}

void TestDialogs::galleryNameOnce()
{
    CDlgImages gallery(nullptr);
    QCOMPARE(gallery.windowTitle(), QString("Repository"));
    QCOMPARE(gallery.size(), QSize(758, 640));
    gallery.UpdateItem("a.jpg", "/first/a.jpg", picture(64, 48));
    gallery.UpdateItem("a.jpg", "/second/a.jpg", picture(48, 64));
    QCOMPARE(gallery.listWidget->count(), 1);
    QCOMPARE(gallery.listWidget->item(0)->data(Qt::UserRole).toString(), QString("/first/a.jpg"));
    QCOMPARE(gallery.listWidget->item(0)->icon().availableSizes(), QList<QSize> {QSize(170, 128)});
    // Names compare with case.
    gallery.UpdateItem("A.jpg", "/first/A.jpg", picture(64, 48));
    QCOMPARE(gallery.listWidget->count(), 2);
    gallery.CleanItems();
    QCOMPARE(gallery.listWidget->count(), 0);
    gallery.UpdateItem("a.jpg", "/second/a.jpg", picture(64, 48));
    QCOMPARE(gallery.listWidget->item(0)->data(Qt::UserRole).toString(), QString("/second/a.jpg"));
}

void TestDialogs::galleryPixmapSize_data()
{
    QTest::addColumn<QSize>("image");
    QTest::addColumn<QSize>("pixmap");
    QTest::newRow("400x300") << QSize(400, 300) << QSize(1066, 800);
    QTest::newRow("300x400") << QSize(300, 400) << QSize(600, 800);
    QTest::newRow("square thumbnail") << QSize(128, 128) << QSize(256, 256);
}

void TestDialogs::galleryPixmapSize()
{
    QFETCH(QSize, image);
    QFETCH(QSize, pixmap);
    CDlgImages gallery(nullptr);
    gallery.UpdateItem("p.jpg", "/p.jpg", picture(image.width(), image.height()));
    QListWidgetItem* item = gallery.listWidget->item(0);
    QVERIFY(item);
    QCOMPARE(item->icon().availableSizes(), QList<QSize> {pixmap});
    QCOMPARE(item->text(), QString("p.jpg"));
    QCOMPARE(item->sizeHint(), QSize(220, 220));
    QCOMPARE(Qt::Alignment(item->textAlignment()), Qt::AlignTop | Qt::AlignHCenter);
}

void TestDialogs::galleryOrder()
{
    CDlgImages gallery(nullptr);
    for (const char* name : {"20240102.jpg", "20240301.jpg", "20231231.jpg"})
        gallery.UpdateItem(name, name, picture(16, 12));
    QStringList order;
    for (int i = 0; i < gallery.listWidget->count(); ++i)
        order << gallery.listWidget->item(i)->text();
    QCOMPARE(order, (QStringList {"20240301.jpg", "20240102.jpg", "20231231.jpg"}));
}

void TestDialogs::gallerySelect_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("emits");
    QTest::newRow("double click") << "double click" << true;
    QTest::newRow("Ok on the current item") << "ok" << true;
    QTest::newRow("Ok without a current item") << "ok, none current" << false;
    QTest::newRow("Cancel") << "cancel" << false;
}

void TestDialogs::gallerySelect()
{
    QFETCH(QString, how);
    QFETCH(bool, emits);
    CDlgImages gallery(nullptr);
    gallery.UpdateItem("b.jpg", "/img/b.jpg", picture(64, 48));
    gallery.UpdateItem("a.jpg", "/img/a.jpg", picture(64, 48));
    QSignalSpy shown(&gallery, &CDlgImages::showaImage);
    gallery.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gallery));
    QListWidgetItem* a = gallery.listWidget->findItems("a.jpg", Qt::MatchExactly).value(0);
    QVERIFY(a);

    if (how == "double click") {
        const QPoint centre = gallery.listWidget->visualItemRect(a).center();
        // A double click comes after a click; the test event alone skips it.
        QTest::mouseClick(gallery.listWidget->viewport(), Qt::LeftButton, {}, centre);
        QTest::mouseDClick(gallery.listWidget->viewport(), Qt::LeftButton, {}, centre);
    } else if (how == "ok") {
        gallery.listWidget->setCurrentItem(a);
        gallery.buttonBox->button(QDialogButtonBox::Ok)->click();
    } else if (how == "ok, none current") {
        gallery.listWidget->setCurrentItem(nullptr);
        gallery.buttonBox->button(QDialogButtonBox::Ok)->click();
    } else {
        gallery.listWidget->setCurrentItem(a);
        gallery.buttonBox->button(QDialogButtonBox::Cancel)->click();
    }

    QCOMPARE(shown.count(), emits ? 1 : 0);
    if (emits)
        QCOMPARE(shown.first().first().toString(), QString("/img/a.jpg"));
    // Choosing hides the gallery, so does Cancel; Ok with nothing chosen keeps it.
    QCOMPARE(gallery.isVisible(), how == "ok, none current");
}

void TestDialogs::aboutBox()
{
    CDlgAbout about(nullptr);
    QCOMPARE(about.windowTitle(), QString("About"));
    QVERIFY(!(about.windowFlags() & Qt::WindowContextHelpButtonHint));
    QCOMPARE(about.minimumSize(), about.maximumSize());
    QCOMPARE(about.lblProduct->text(), QString("Visualizer Brevant"));
    QCOMPARE(about.lblVersion->text(), QString("Version: " BREVANT_TEST_VERSION));
    QVERIFY(about.lblLibraries->text().contains("Qt (LGPLv3)"));
    QVERIFY(about.lblLibraries->text().contains("FFmpeg (LGPL 2.1 or later)"));
    QVERIFY(about.lblHelp->text().contains("Help > Help"));
    QVERIFY(about.lblHelp->text().contains("help/language_ENGLISH/Brevant.htm"));
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    about.buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(about.result(), int(QDialog::Accepted));
    QVERIFY(!about.isVisible());
}

BREVANT_TEST_GUI_MAIN(TestDialogs)
#include "tst_dialogs.moc"
