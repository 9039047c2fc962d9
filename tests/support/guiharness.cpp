#include "guiharness.h"

#include "brevantsettings.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QIcon>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace gui {

namespace {

// Organisation and application of the product's settings store.

void pause(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

} // namespace

QString missingTools()
{
    QStringList missing;
    for (const char* tool : {"Xvfb", "xdotool", "import"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            missing << tool;
    if (missing.isEmpty())
        return QString();
    return QStringLiteral("window tests need %1 (scripts/setup installs xvfb, xdotool and imagemagick)")
        .arg(missing.join(", "));
}

QString shotDir()
{
    static const QString dir = [] {
        QString base = qEnvironmentVariable("BREVANT_BINARY_DIR");
        if (base.isEmpty())
            base = QCoreApplication::applicationDirPath() + "/..";
        const QString d = QDir(base).absoluteFilePath("gui-shots/" + QCoreApplication::applicationName());
        QDir(d).removeRecursively();
        QDir().mkpath(d);
        return d;
    }();
    return dir;
}

void saveText(const QString& name, const QByteArray& text)
{
    QFile f(QDir(shotDir()).filePath(name));
    if (f.open(QIODevice::WriteOnly))
        f.write(text);
}

// ---- X server --------------------------------------------------------------

XServer::~XServer()
{
    camtest::endProcess(m_process);
}

bool XServer::start(const QSize& screen)
{
    // Xvfb picks a free display and writes its number to standard output.
    m_process.start("Xvfb",
        {"-displayfd", "1", "-screen", "0", QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height()),
            "-nolisten", "tcp", "-noreset"});
    if (!m_process.waitForStarted(5000))
        return false;
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (!out.contains('\n') && t.elapsed() < 10000 && m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(100);
        out += m_process.readAllStandardOutput();
    }
    bool ok = false;
    const int number = out.trimmed().toInt(&ok);
    if (!ok) {
        qWarning().noquote() << "Xvfb did not start:" << m_process.readAllStandardError();
        return false;
    }
    m_display = QStringLiteral(":%1").arg(number);
    return true;
}

QProcessEnvironment XServer::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("QT_XCB_GL_INTEGRATION", "none");
    env.remove("XAUTHORITY");
    env.remove("WAYLAND_DISPLAY");
    // Under AddressSanitizer: libxkbcommon-x11 (Qt's X connection) hands
    // strndup a length beyond a string that ends before it, which strndup
    // allows; the strict string check reads the whole length and stops every
    // X program at start. The other checks stay on.
    QString asan = env.value("ASAN_OPTIONS");
    if (asan.contains("strict_string_checks=1")) {
        asan.replace("strict_string_checks=1", "strict_string_checks=0");
        env.insert("ASAN_OPTIONS", asan);
    }
    return env;
}

// ---- input and screenshots ------------------------------------------------

Run Desk::run(const QString& program, const QStringList& args, int timeoutMs) const
{
    return camtest::runProgram(program, args, timeoutMs, m_x.environment());
}

QStringList Desk::windows(qint64 pid, const QString& title) const
{
    const Run r = xdotool({"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", title});
    return QString::fromLatin1(r.out).split('\n', Qt::SkipEmptyParts);
}

QString Desk::waitWindow(qint64 pid, const QString& title, int timeoutMs) const
{
    QElapsedTimer t;
    t.start();
    do {
        const QStringList ids = windows(pid, title);
        if (!ids.isEmpty())
            return ids.last();
        pause(100);
    } while (t.elapsed() < timeoutMs);
    return QString();
}

bool Desk::waitWindowGone(qint64 pid, const QString& title, int timeoutMs) const
{
    QElapsedTimer t;
    t.start();
    do {
        if (windows(pid, title).isEmpty())
            return true;
        pause(100);
    } while (t.elapsed() < timeoutMs);
    return false;
}

QRect Desk::geometry(const QString& window) const
{
    const Run r = xdotool({"getwindowgeometry", "--shell", window});
    QMap<QString, int> v;
    for (const QByteArray& line : r.out.split('\n')) {
        const int eq = line.indexOf('=');
        if (eq > 0)
            v[QString::fromLatin1(line.left(eq))] = line.mid(eq + 1).toInt();
    }
    if (!v.contains("WIDTH"))
        return QRect();
    return QRect(v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]);
}

void Desk::focus(const QString& window) const
{
    // No window manager runs: the input focus is set directly.
    xdotool({"windowraise", window});
    xdotool({"windowfocus", window});
    pause(150);
}

void Desk::keys(const QStringList& keys, int pauseMs) const
{
    for (const QString& k : keys) {
        xdotool({"key", "--clearmodifiers", k});
        pause(pauseMs);
    }
}

void Desk::click(const QPoint& p, int count) const
{
    xdotool({"mousemove", "--sync", QString::number(p.x()), QString::number(p.y())});
    pause(100);
    xdotool({"click", "--repeat", QString::number(count), "--delay", "80", "1"});
    pause(200);
}

void Desk::drag(const QList<QPoint>& points) const
{
    if (points.isEmpty())
        return;
    xdotool({"mousemove", "--sync", QString::number(points.first().x()), QString::number(points.first().y())});
    pause(100);
    xdotool({"mousedown", "1"});
    pause(60);
    for (int i = 1; i < points.size(); ++i) {
        xdotool({"mousemove", "--sync", QString::number(points[i].x()), QString::number(points[i].y())});
        pause(30);
    }
    xdotool({"mouseup", "1"});
    pause(200);
}

void Desk::moveAway() const
{
    xdotool({"mousemove", "0", "0"});
}

bool Desk::closeWindow(const QString& window) const
{
    return run(camtest::program("closewindow"), {window}).exitCode == 0;
}

QImage Desk::grab(const QString& label) const
{
    static int counter = 0;
    const Run r = run("import", {"-window", "root", "png:-"});
    QImage image;
    image.loadFromData(r.out, "PNG");
    image = image.convertToFormat(QImage::Format_RGB32);
    if (!image.isNull()) {
        QString name = QStringLiteral("%1-%2.png").arg(++counter, 2, 10, QLatin1Char('0')).arg(label);
        name.replace(QRegularExpression("[^A-Za-z0-9_.-]"), "_");
        image.save(QDir(shotDir()).filePath(name));
    } else {
        qWarning().noquote() << "screenshot failed:" << r.err;
    }
    return image;
}

bool Desk::waitScreen(const QString& label, const std::function<bool(const QImage&)>& check, int timeoutMs) const
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        const Run r = run("import", {"-window", "root", "png:-"});
        QImage image;
        image.loadFromData(r.out, "PNG");
        image = image.convertToFormat(QImage::Format_RGB32);
        if (!image.isNull() && check(image)) {
            grab(label); // keep what passed, for the record
            return true;
        }
        if (t.elapsed() > timeoutMs) {
            grab(label + "-timeout");
            return false;
        }
        pause(200);
    }
}

// ---- brevant -------------------------------------------------------------

Brevant::~Brevant()
{
    if (QTest::currentTestFunction() && QTest::currentTestFailed())
        keepLogs(nullptr, this);
    stop();
}

bool Brevant::start(const QStringList& args)
{
    if (!m_home.isValid())
        return false;
    QProcessEnvironment env = m_x.environment();
    env.insert("HOME", m_home.path());
    env.insert("XDG_CONFIG_HOME", m_home.path() + "/config");
    env.insert("XDG_RUNTIME_DIR", m_home.path() + "/run");
    QDir(m_home.path()).mkpath("run");
    QFile::setPermissions(
        m_home.path() + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_process.setProcessEnvironment(env);
    m_process.setWorkingDirectory(m_home.path());
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(camtest::program("brevant"), args);
    return m_process.waitForStarted(5000);
}

QString Brevant::startWindow(const Desk& desk, const QSize& size, const QStringList& args)
{
    presetSettings({{"mainWindow/pos", QPoint(20, 20)}, {"mainWindow/size", size}});
    if (!start(QStringList {"--new-instance"} + args))
        return QString();
    return waitMainWindow(desk);
}

QString Brevant::waitMainWindow(const Desk& desk, int timeoutMs)
{
    return desk.waitWindow(pid(), "^Brevant$", timeoutMs);
}

bool Brevant::waitForExit(int timeoutMs)
{
    if (m_process.state() == QProcess::NotRunning)
        return true;
    QElapsedTimer t;
    t.start();
    while (m_process.state() != QProcess::NotRunning && t.elapsed() < timeoutMs) {
        m_process.waitForFinished(50);
        QCoreApplication::processEvents();
    }
    return m_process.state() == QProcess::NotRunning;
}

int Brevant::exitCode() const
{
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

void Brevant::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(5000);
}

QString Brevant::settingsFile() const
{
    return QStringLiteral("%1/config/%2/%3.conf")
        .arg(m_home.path(), BrevantSettings::Organisation, BrevantSettings::Application);
}

void Brevant::presetSettings(const QVariantMap& values)
{
    QSettings s(settingsFile(), QSettings::IniFormat);
    for (auto it = values.begin(); it != values.end(); ++it)
        s.setValue(it.key(), it.value());
    s.sync();
}

QByteArray Brevant::output()
{
    m_output += m_process.readAll();
    return m_output;
}

// ---- camera -------------------------------------------------------------------

void keepLogs(Camera* cam, Brevant* app)
{
    if (!QTest::currentTestFailed())
        return;
    const QString function = QString::fromLatin1(QTest::currentTestFunction());
    if (cam)
        saveText(QStringLiteral("%1-cam-%2.log").arg(function, cam->ip()), cam->log());
    if (app)
        saveText(function + "-brevant.log", app->output());
}

Camera::~Camera()
{
    // A camera of one test function keeps its log when that test failed.
    if (QTest::currentTestFunction() && QTest::currentTestFailed())
        keepLogs(this, nullptr);
}

bool Camera::start(const QString& ip, const QStringList& extra)
{
    return m_process.start(ip, QStringList {"--size", "640x480", "--bitrate", "1500k", "--console"} + extra);
}

bool Camera::console(const QByteArray& line)
{
    const QByteArray answer = m_process.console(line);
    if (!answer.startsWith("console: ok"))
        qWarning().noquote() << "camera console" << line << "answered" << answer;
    return answer.startsWith("console: ok");
}

QImage Camera::snapshot(const QString& label)
{
    const QString file = QDir(shotDir()).filePath(QStringLiteral("cam-%1.png").arg(label));
    const camtest::CliResult r = camtest::runCli({"snapshot", address(), "-o", file});
    if (r.exitCode != 0)
        qWarning().noquote() << "brevant-cli snapshot:" << r.exitCode << r.err;
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

// ---- camera log -------------------------------------------------------------

QList<CamEvent> camEvents(const QByteArray& log, const QString& pattern)
{
    static const QRegularExpression rx(QStringLiteral("brevant-cam: rx (\\d+) \\S+ (.*)$"));
    const QRegularExpression want(pattern);
    QList<CamEvent> events;
    for (const QByteArray& raw : log.split('\n')) {
        const QRegularExpressionMatch m = rx.match(QString::fromUtf8(raw).trimmed());
        if (!m.hasMatch() || !want.match(m.captured(2)).hasMatch())
            continue;
        events.append(CamEvent {m.captured(1).toLongLong(), m.captured(2)});
    }
    return events;
}

// ---- pictures ---------------------------------------------------------------

QRect boxOf(const QImage& image, const QRect& area, const PixelTest& test, int minPerLine)
{
    const QRect a = area.intersected(image.rect());
    if (a.isEmpty())
        return QRect();
    QVector<int> rows(a.height()), cols(a.width());
    for (int y = a.top(); y <= a.bottom(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = a.left(); x <= a.right(); ++x)
            if (test(line[x])) {
                ++rows[y - a.top()];
                ++cols[x - a.left()];
            }
    }
    int top = -1, bottom = -1, left = -1, right = -1;
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i] >= minPerLine) {
            if (top < 0)
                top = i;
            bottom = i;
        }
    for (int i = 0; i < cols.size(); ++i)
        if (cols[i] >= minPerLine) {
            if (left < 0)
                left = i;
            right = i;
        }
    if (top < 0 || left < 0)
        return QRect();
    return QRect(QPoint(a.left() + left, a.top() + top), QPoint(a.left() + right, a.top() + bottom));
}

int countOf(const QImage& image, const QRect& area, const PixelTest& test)
{
    const QRect a = area.intersected(image.rect());
    int n = 0;
    for (int y = a.top(); y <= a.bottom(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = a.left(); x <= a.right(); ++x)
            n += test(line[x]) ? 1 : 0;
    }
    return n;
}

int distance(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

double difference(const QImage& a, const QImage& b)
{
    if (a.isNull() || b.isNull())
        return 255;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.size() == a.size()
        ? b.convertToFormat(QImage::Format_RGB32)
        : b.convertToFormat(QImage::Format_RGB32).scaled(a.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    double sum = 0;
    for (int r = 0; r < x.height(); ++r) {
        const QRgb* p = reinterpret_cast<const QRgb*>(x.constScanLine(r));
        const QRgb* q = reinterpret_cast<const QRgb*>(y.constScanLine(r));
        for (int c = 0; c < x.width(); ++c)
            sum += std::abs(qRed(p[c]) - qRed(q[c])) + std::abs(qGreen(p[c]) - qGreen(q[c]))
                + std::abs(qBlue(p[c]) - qBlue(q[c]));
    }
    return sum / (3.0 * x.width() * x.height());
}

bool isRed(QRgb p)
{
    return qRed(p) > 170 && qGreen(p) < 90 && qBlue(p) < 90;
}

QRect largestPatch(const QImage& image, const QRect& area, const PixelTest& test)
{
    const QRect a = area.intersected(image.rect());
    if (a.isEmpty())
        return QRect();
    QVector<char> seen(a.width() * a.height(), 0);
    auto index = [&](int x, int y) { return (y - a.top()) * a.width() + (x - a.left()); };
    QRect best;
    int bestSize = 0;
    QVector<QPoint> stack;
    for (int y = a.top(); y <= a.bottom(); ++y)
        for (int x = a.left(); x <= a.right(); ++x) {
            if (seen[index(x, y)] || !test(image.pixel(x, y)))
                continue;
            int size = 0;
            QRect box(x, y, 1, 1);
            stack.append(QPoint(x, y));
            seen[index(x, y)] = 1;
            while (!stack.isEmpty()) {
                const QPoint p = stack.takeLast();
                ++size;
                box = box.united(QRect(p, QSize(1, 1)));
                for (const QPoint& d : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
                    const QPoint q = p + d;
                    if (!a.contains(q) || seen[index(q.x(), q.y())])
                        continue;
                    seen[index(q.x(), q.y())] = 1;
                    if (test(image.pixel(q)))
                        stack.append(q);
                }
            }
            if (size > bestSize) {
                bestSize = size;
                best = box;
            }
        }
    return best;
}

QImage startPicture()
{
    QString path = camtest::program("Main.png");
    if (!QFileInfo::exists(path))
        path = QDir(qEnvironmentVariable("BREVANT_SOURCE_DIR")).filePath("OrvexCommon/art/Main.png");
    return QImage(path).convertToFormat(QImage::Format_RGB32);
}

QRect startPictureRect(const QImage& shot, const QRect& window, QString* why)
{
    auto fail = [&](const QString& text) {
        if (why)
            *why = text;
        return QRect();
    };
    const QImage ref = startPicture();
    if (ref.isNull())
        return fail("no start picture beside the program");
    // The camera head: the largest patch of the picture's blue.
    const PixelTest blue = near(qRgb(47, 127, 224), 40);
    const QRect refHead = largestPatch(ref, ref.rect(), blue);
    const QRect head = largestPatch(shot, window, blue);
    if (refHead.width() < 10 || head.width() < 10)
        return fail(QStringLiteral("no camera head of the start picture in the window (%1 px wide)").arg(head.width()));
    const double sx = double(head.width()) / refHead.width();
    const double sy = double(head.height()) / refHead.height();
    const QRect view(qRound(head.left() - refHead.left() * sx), qRound(head.top() - refHead.top() * sy),
        qRound(ref.width() * sx), qRound(ref.height() * sy));
    if (!window.adjusted(-3, -3, 3, 3).contains(view))
        return fail(QStringLiteral("start picture placed at %1,%2 %3x%4, outside the window")
                        .arg(view.x())
                        .arg(view.y())
                        .arg(view.width())
                        .arg(view.height()));
    // The text stands in the middle; compare above and below it.
    const QImage scaled = ref.scaled(view.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const int band = view.height() / 8;
    const QRect upper(0, 0, view.width(), view.height() / 2 - band);
    const QRect lower(0, view.height() / 2 + band, view.width(), view.height() - view.height() / 2 - band);
    const QImage crop = shot.copy(view);
    const double d
        = std::max(difference(crop.copy(upper), scaled.copy(upper)), difference(crop.copy(lower), scaled.copy(lower)));
    if (d > 12)
        return fail(QStringLiteral("the window's picture differs from the start picture by %1 per channel").arg(d));
    return view;
}

namespace {

// The plain grey of menu bar, toolbars and status bar (and their lines).
bool isChrome(QRgb p)
{
    const int lo = std::min({qRed(p), qGreen(p), qBlue(p)}), hi = std::max({qRed(p), qGreen(p), qBlue(p)});
    return hi - lo <= 3 && lo >= 170 && hi <= 249;
}

bool isBackground(QRgb p)
{
    return std::min({qRed(p), qGreen(p), qBlue(p)}) >= 250;
}

} // namespace

// The value most of the probes found.
int mostCommon(const QVector<int>& values)
{
    QMap<int, int> count;
    for (int v : values)
        ++count[v];
    int best = values.value(0), most = 0;
    for (auto it = count.begin(); it != count.end(); ++it)
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    return best;
}

QRect viewArea(const QImage& shot, const QRect& window)
{
    const QRect w = window.intersected(shot.rect());
    if (w.width() < 200 || w.height() < 100)
        return QRect();
    // The picture may hold a grey pixel here and there; each edge is taken
    // where most of several probes find the window's grey parts.
    QVector<int> tops, bottoms, lefts;
    for (int i = 0; i < 9; ++i) {
        const int x = w.right() - 24 - i * (w.width() / 3) / 9; // away from the size grip
        int top = w.top() + 1;
        while (top < w.bottom() && isChrome(shot.pixel(x, top)))
            ++top;
        tops << top;
        int bottom = w.bottom() - 1;
        while (bottom > top && isChrome(shot.pixel(x, bottom)))
            --bottom;
        bottoms << bottom;
    }
    const int top = mostCommon(tops), bottom = mostCommon(bottoms);
    if (bottom - top < 50)
        return QRect();
    // Leftwards along rows of the view: the view ends at a run of the toolbars' grey.
    for (int i = 0; i < 15; ++i) {
        const int y = top + 1 + i * (bottom - top - 2) / 14;
        int run = 0, left = w.left();
        for (int x = w.right(); x > w.left(); --x) {
            run = isChrome(shot.pixel(x, y)) ? run + 1 : 0;
            if (run >= 6) {
                left = x + run;
                break;
            }
        }
        lefts << left;
    }
    return QRect(QPoint(mostCommon(lefts), top), QPoint(w.right(), bottom));
}

QRect pictureBox(const QImage& shot, const QRect& view)
{
    return boxOf(
        shot, view, [](QRgb c) { return !isBackground(c); }, 3);
}

Picture findPicture(const QImage& shot, const QRect& window, const QImage& reference)
{
    Picture p;
    p.view = viewArea(shot, window);
    if (p.view.isEmpty()) {
        p.why = "no view in the window";
        return p;
    }
    p.box = pictureBox(shot, p.view);
    if (p.box.width() < 16 || p.box.height() < 16) {
        p.why = QStringLiteral("no picture in the view %1,%2 %3x%4")
                    .arg(p.view.x())
                    .arg(p.view.y())
                    .arg(p.view.width())
                    .arg(p.view.height());
        return p;
    }
    p.diff = difference(shot.copy(p.box), reference);
    if (p.diff > 14)
        p.why = QStringLiteral("the picture at %1,%2 %3x%4 differs from the picture expected there by %5 per channel")
                    .arg(p.box.x())
                    .arg(p.box.y())
                    .arg(p.box.width())
                    .arg(p.box.height())
                    .arg(p.diff);
    return p;
}

QString checkAdapted(const Picture& p, const QSize& reference)
{
    if (!p.valid())
        return p.why;
    const QRect b = p.box, v = p.view;
    const QString where = QStringLiteral(" (picture %1,%2 %3x%4 in view %5,%6 %7x%8)")
                              .arg(b.x())
                              .arg(b.y())
                              .arg(b.width())
                              .arg(b.height())
                              .arg(v.x())
                              .arg(v.y())
                              .arg(v.width())
                              .arg(v.height());
    const double want = double(reference.width()) / reference.height();
    const double have = double(b.width()) / b.height();
    if (std::abs(have / want - 1) > 0.02)
        return QStringLiteral("aspect ratio %1, the camera's is %2").arg(have).arg(want) + where;
    const bool fillsWidth = std::abs(b.width() - v.width()) <= 2;
    const bool fillsHeight = std::abs(b.height() - v.height()) <= 2;
    if (!fillsWidth && !fillsHeight)
        return "the picture fills the view in neither direction" + where;
    if (std::abs((b.left() - v.left()) - (v.right() - b.right())) > 3
        || std::abs((b.top() - v.top()) - (v.bottom() - b.bottom())) > 3)
        return "the picture is not centred" + where;
    return QString();
}

// The status text over the start picture: black letters with a white halo,
// centred in the view.
QString checkStatusText(const QImage& shot, const QRect& view)
{
    const QRect band(view.left() + view.width() / 20, view.center().y() - view.height() / 8, view.width() * 9 / 10,
        view.height() / 4);
    const QRect text = boxOf(
        shot, band,
        [](QRgb p) {
            return std::max({qRed(p), qGreen(p), qBlue(p)}) < 40;
        },
        2);
    if (text.isEmpty())
        return "no dark text in the middle of the view";
    if (std::abs(text.center().x() - view.center().x()) > 12 || std::abs(text.center().y() - view.center().y()) > 12)
        return QStringLiteral("text centred at %1,%2, the view at %3,%4")
            .arg(text.center().x())
            .arg(text.center().y())
            .arg(view.center().x())
            .arg(view.center().y());
    if (text.width() < view.width() / 4 || text.height() < 14 || text.height() > 80)
        return QStringLiteral("text box %1x%2 is not one line of large letters").arg(text.width()).arg(text.height());
    // The halo: pure white beside the letters, in the middle of the line,
    // where the picture itself is light blue.
    const QRect middle(text.left() + text.width() / 4, text.top() - 2, text.width() / 2, text.height() + 4);
    const QImage picture = startPicture().scaled(view.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const auto white = near(qRgb(255, 255, 255), 3);
    const int halo = countOf(shot, middle, white);
    const int plain = countOf(picture, middle.translated(-view.topLeft()), white);
    const int dark = countOf(shot, middle, [](QRgb p) { return std::max({qRed(p), qGreen(p), qBlue(p)}) < 40; });
    if (halo < plain + dark / 10)
        return QStringLiteral("no white halo around the text (%1 white pixels, %2 in the picture, %3 dark)")
            .arg(halo)
            .arg(plain)
            .arg(dark);
    return QString();
}

QPoint findIcon(const QImage& screen, const QImage& icon, const QRect& area)
{
    const QImage ic = icon.convertToFormat(QImage::Format_ARGB32);
    QVector<QPoint> points;
    QVector<QRgb> colours;
    for (int y = 0; y < ic.height(); ++y)
        for (int x = 0; x < ic.width(); ++x)
            if (qAlpha(ic.pixel(x, y)) == 255) {
                points.append(QPoint(x, y));
                colours.append(ic.pixel(x, y));
            }
    if (points.isEmpty())
        return QPoint(-1, -1);
    const QRect a = area.intersected(screen.rect());
    const int limit = points.size() * 12; // summed largest-channel error allowed
    for (int y = a.top(); y + ic.height() <= a.bottom() + 1; ++y)
        for (int x = a.left(); x + ic.width() <= a.right() + 1; ++x) {
            int error = 0;
            int i = 0;
            for (; i < points.size() && error <= limit; ++i)
                error += distance(screen.pixel(x + points[i].x(), y + points[i].y()), colours[i]);
            if (i == points.size() && error <= limit)
                return QPoint(x + ic.width() / 2, y + ic.height() / 2);
        }
    return QPoint(-1, -1);
}

QPoint findListIcon(const QImage& screen, const QRect& area, const QString& file, int size)
{
    const QIcon icon(QDir(qEnvironmentVariable("BREVANT_SOURCE_DIR")).filePath(file));
    for (QIcon::Mode mode : {QIcon::Normal, QIcon::Selected}) {
        const QPoint at = findIcon(screen, icon.pixmap(QSize(size, size), mode).toImage(), area);
        if (at.x() >= 0)
            return at;
    }
    return QPoint(-1, -1);
}

} // namespace gui
