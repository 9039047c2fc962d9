#pragma once
// End-to-end window tests: the real brevant process on an X server of its own
// (Xvfb), driven through the window system as a user drives it (xdotool), seen
// through screenshots (ImageMagick import) read back as images.
#include "camprocess.h"
#include "testsupport.h"

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace gui {

// The exit code CTest counts as a skip (SKIP_RETURN_CODE).
constexpr int SkipCode = 77;

// Why this machine cannot run window tests (a missing program), or empty.
QString missingTools();

// The folder that keeps this program's screenshots and logs; removed when
// every test passed (unless BREVANT_GUI_KEEP_SHOTS is set).
QString shotDir();
// Saves text (a process's log) into the shot folder.
void saveText(const QString& name, const QByteArray& text);

// One Xvfb for the whole test program, on a display it picks itself.
class XServer {
public:
    XServer() = default;
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    ~XServer();
    bool start(const QSize& screen = QSize(1600, 1000));
    // The environment for a program that draws on this server.
    QProcessEnvironment environment() const;

private:
    QProcess m_process;
    QString m_display;
};

using Run = camtest::RunResult;

// Input and screenshots on one server.
class Desk {
public:
    explicit Desk(const XServer& x)
        : m_x(x)
    {
    }

    Run run(const QString& program, const QStringList& args, int timeoutMs = 15000) const;
    Run xdotool(const QStringList& args, int timeoutMs = 15000) const { return run("xdotool", args, timeoutMs); }

    // Visible windows of process pid whose title matches the regular
    // expression (xdotool's), newest last.
    QStringList windows(qint64 pid, const QString& title) const;
    // Waits until such a window shows; returns its id or an empty string.
    QString waitWindow(qint64 pid, const QString& title, int timeoutMs = 10000) const;
    bool waitWindowGone(qint64 pid, const QString& title, int timeoutMs = 10000) const;
    QRect geometry(const QString& window) const;

    void focus(const QString& window) const;
    // xdotool key names, e.g. "alt+v", "c", "ctrl+q"; a pause after each.
    void keys(const QStringList& keys, int pauseMs = 150) const;
    void click(const QPoint& p, int count = 1) const;
    // Left button down at the first point, through the others, up at the last.
    void drag(const QList<QPoint>& points) const;
    void moveAway() const; // the pointer off every window
    // Asks a window to close, as a window manager's close button does.
    bool closeWindow(const QString& window) const;

    // The whole screen (saved as NN-label.png in the shot folder).
    QImage grab(const QString& label) const;
    // Waits until check(screenshot) holds; the last screenshot stays saved.
    bool waitScreen(const QString& label, const std::function<bool(const QImage&)>& check, int timeoutMs = 8000) const;

private:
    const XServer& m_x;
};

// The host program brevant with its own home, settings and working folder.
class Brevant {
public:
    explicit Brevant(const XServer& x)
        : m_x(x)
    {
    }
    Brevant(const Brevant&) = delete;
    Brevant& operator=(const Brevant&) = delete;
    ~Brevant();

    bool start(const QStringList& args);
    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // Waits for the main window ("Brevant"); its id or empty.
    QString waitMainWindow(const Desk& desk, int timeoutMs = 15000);
    // A new instance with its window of the given size at (20, 20), started
    // with args; the window's id, or empty.
    QString startWindow(const Desk& desk, const QSize& size, const QStringList& args);
    bool waitForExit(int timeoutMs = 10000);
    int exitCode() const;
    void stop();

    QString home() const { return m_home.path(); }
    // The settings file as QSettings writes it for this program's home.
    QString settingsFile() const;
    // Writes settings before the start ("group/key" = value).
    void presetSettings(const QVariantMap& values);
    QByteArray output();

private:
    const XServer& m_x;
    QTemporaryDir m_home;
    QProcess m_process;
    QByteArray m_output;
};

// brevant-cam on its own loopback address, with its console; its log is kept
// in the shot folder when a test fails.
class Camera {
public:
    Camera() = default;
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
    ~Camera();
    // 640x480 unless extra says otherwise.
    bool start(const QString& ip, const QStringList& extra = {});
    QString address() const { return m_process.address(); }
    QByteArray log() { return m_process.log(); }
    QString ip() const { return m_process.ip(); }
    void setLauncher(const QStringList& launcher) { m_process.setLauncher(launcher); }
    // A console command; true when answered "console: ok".
    bool console(const QByteArray& line);
    // The camera's output as a second client sees it (brevant-cli snapshot).
    QImage snapshot(const QString& label);

private:
    camtest::CamProcess m_process;
};

// After a failed test function: the logs of the camera and the window go
// into the shot folder (either may be null).
void keepLogs(Camera* cam, Brevant* app);

// One line of the camera's log with the camera's millisecond stamp.
struct CamEvent {
    qint64 ms = -1;
    QString text;
};
// The camera's "rx" lines (messages from clients) whose text matches
// pattern, in order.
QList<CamEvent> camEvents(const QByteArray& log, const QString& pattern);

// ---- pictures --------------------------------------------------------------

using PixelTest = std::function<bool(QRgb)>;

// Bounding box, within area, of the rows and columns that hold at least
// minPerLine pixels passing test; empty when none.
QRect boxOf(const QImage& image, const QRect& area, const PixelTest& test, int minPerLine = 1);
// Pixels passing test within area.
int countOf(const QImage& image, const QRect& area, const PixelTest& test);
// Mean absolute difference per channel (0..255) of two pictures, the second
// scaled to the first's size.
double difference(const QImage& a, const QImage& b);
// Colour distance (largest channel difference).
int distance(QRgb a, QRgb b);
inline PixelTest near(QRgb colour, int tolerance)
{
    return [=](QRgb p) { return distance(p, colour) <= tolerance; };
}
// A strong red, as a stroke of the red pen looks after scaling and coding.
bool isRed(QRgb p);
// Bounding box of the largest 4-connected group of pixels passing test.
QRect largestPatch(const QImage& image, const QRect& area, const PixelTest& test);
// The start picture as brevant loads it.
QImage startPicture();
// The view's rectangle as the start picture ("Main.png" beside the program)
// fills it in shot: found from the picture's blue camera head and then
// compared with the picture itself outside the text band in the middle.
// Empty when the start picture does not show within window.
QRect startPictureRect(const QImage& shot, const QRect& window, QString* why = nullptr);
// The camera view's rectangle in shot: the part of window that the menu
// bar, the toolbars on the left and the status bar leave (their plain grey
// is found around it).
QRect viewArea(const QImage& shot, const QRect& window);

// The box of what is not the view's white background.
QRect pictureBox(const QImage& shot, const QRect& view);

// Where and how the camera's picture shows in the view.
struct Picture {
    QRect box; // the picture on screen
    QRect view; // the view around it
    double diff = 255; // against the reference scaled to box
    QString why; // empty when the reference shows in box
    bool valid() const { return why.isEmpty(); }
};
// Finds reference (the camera's output, or the picture expected) in the
// view: the box of what is not the view's white background, compared with
// the reference scaled to it.
Picture findPicture(const QImage& shot, const QRect& window, const QImage& reference);
// With the picture adapted to the window: the box fills the view in one
// direction and is centred in the other, with the reference's aspect ratio.
QString checkAdapted(const Picture& p, const QSize& reference);

// Checks "Device is not connected!" over the start picture: one line of
// black letters with a white halo, centred in the view. Empty when it shows.
QString checkStatusText(const QImage& shot, const QRect& view);
// Where icon (a toolbar picture, opaque pixels only) stands within area of
// the screenshot; the centre, or (-1, -1).
QPoint findIcon(const QImage& screen, const QImage& icon, const QRect& area);

// Where an item icon of a list (file below the source folder, drawn at
// size) stands within area, plain or as the selected item shows it (Qt's
// style draws both here as in the window); (-1, -1) when it does not show.
QPoint findListIcon(const QImage& screen, const QRect& area, const QString& file, int size);

} // namespace gui

// Main of a window test program: skips (77) where the tools are missing,
// runs the tests with an isolated home, keeps the shot folder only on failure.
#define BREVANT_GUI_TEST_MAIN(TestClass)                                                                               \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        testsupport::IsolatedEnvironment isolatedEnvironment;                                                          \
        QApplication app(argc, argv);                                                                                  \
        const QString missing = gui::missingTools();                                                                   \
        if (!missing.isEmpty()) {                                                                                      \
            fprintf(stderr, "SKIP: %s\n", qPrintable(missing));                                                        \
            return gui::SkipCode;                                                                                      \
        }                                                                                                              \
        TestClass tc;                                                                                                  \
        const int failures = QTest::qExec(&tc, argc, argv);                                                            \
        if (failures == 0 && qEnvironmentVariableIsEmpty("BREVANT_GUI_KEEP_SHOTS"))                                    \
            QDir(gui::shotDir()).removeRecursively();                                                                  \
        else                                                                                                           \
            fprintf(stderr, "screenshots and logs: %s\n", qPrintable(gui::shotDir()));                                 \
        return failures;                                                                                               \
    }
