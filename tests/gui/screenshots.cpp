// gui-screenshots DIR: the README's pictures of the window, made as the window
// tests drive it: brevant against brevant-cam under Xvfb. Inside the network
// lab (scripts/netns-run) the cameras live in the lab and the device dialog
// is shown too; outside it the camera is on loopback and the dialog, which
// searches by broadcast, is left out. scripts/screenshots runs this.
#include "guiharness.h"

#include <QApplication>
#include <cstdio>

namespace {

bool saveWindow(const gui::Desk& desk, const QStringList& windows, const QString& file)
{
    QRect area;
    for (const QString& w : windows)
        area = area.united(desk.geometry(w));
    const QImage shot = desk.grab(QFileInfo(file).baseName());
    if (shot.isNull() || area.isEmpty() || !shot.copy(area).save(file))
        return false;
    printf("%s\n", qPrintable(file));
    return true;
}

int fail(const char* what)
{
    fprintf(stderr, "gui-screenshots: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    testsupport::IsolatedEnvironment isolated;
    QApplication app(argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: gui-screenshots DIR\n");
        return 2;
    }
    const QString missing = gui::missingTools();
    if (!missing.isEmpty())
        return fail(qPrintable(missing));
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const bool lab = !qEnvironmentVariableIsEmpty("BREVANT_LAB_ID");
    const QStringList labIps = qEnvironmentVariable("BREVANT_LAB_CAMERA_IPS").split(' ', Qt::SkipEmptyParts);
    if (lab && labIps.size() < 2)
        return fail("the lab needs two cameras (netns-run --cameras 2)");

    gui::XServer x;
    if (!x.start())
        return fail("Xvfb did not start");
    gui::Desk desk(x);
    gui::Camera desks, hall;
    if (lab) {
        desks.setLauncher({qEnvironmentVariable("BREVANT_NETNS_RUN"), "--camera", "1"});
        hall.setLauncher({qEnvironmentVariable("BREVANT_NETNS_RUN"), "--camera", "2"});
    }
    if (!desks.start(lab ? labIps[0] : QStringLiteral("127.0.17.9"),
            {"--name", "Desk camera", "--size", "1280x720", "--bitrate", "4M"}))
        return fail("brevant-cam did not start");

    // The live page, then a stroke of the pen on the camera's image.
    {
        gui::Brevant window(x);
        window.presetSettings({{"mainWindow/pos", QPoint(0, 0)}, {"mainWindow/size", QSize(1100, 680)}});
        if (!window.start({"--new-instance", "--connect", desks.address()}))
            return fail("brevant did not start");
        const QString win = window.waitMainWindow(desk);
        if (win.isEmpty())
            return fail("no window");
        desk.moveAway();
        const QRect area = desk.geometry(win);
        const QImage live = desks.snapshot("live");
        if (!desk.waitScreen(
                "live", [&](const QImage& s) { return gui::findPicture(s, area, live).valid(); }, 15000))
            return fail("no live picture");
        if (!saveWindow(desk, {win}, out.filePath("window-live.png")))
            return fail("could not write window-live.png");

        desk.focus(win);
        desk.keys({"alt+v", "c"}); // Camera/Annotation
        desk.moveAway();
        QTest::qWait(800);
        const QImage still = desks.snapshot("image");
        gui::Picture p;
        if (!desk.waitScreen(
                "image", [&](const QImage& s) { return (p = gui::findPicture(s, area, still)).valid(); }, 15000))
            return fail("no camera image");
        // Ring the title and tick the first row of the table, as a teacher would.
        const QRect b = p.box;
        auto at = [&](double fx, double fy) {
            return QPoint(b.left() + int(b.width() * fx), b.top() + int(b.height() * fy));
        };
        QList<QPoint> ring, tick;
        for (int i = 0; i <= 40; ++i)
            ring << at(0.44 + 0.19 * std::cos(i * 6.6 / 40), 0.113 + 0.05 * std::sin(i * 6.6 / 40));
        for (int i = 0; i <= 4; ++i)
            tick << at(0.255 + 0.012 * i / 4, 0.395 + 0.025 * i / 4);
        for (int i = 0; i <= 8; ++i)
            tick << at(0.267 + 0.022 * i / 8, 0.42 - 0.06 * i / 8);
        desk.drag(ring);
        desk.drag(tick);
        desk.moveAway();
        QTest::qWait(800);
        if (!saveWindow(desk, {win}, out.filePath("window-annotation.png")))
            return fail("could not write window-annotation.png");
    }

    // The device dialog: only where broadcasting is allowed.
    if (lab) {
        if (!hall.start(labIps[1], {"--name", "Lecture hall", "--busy", "2", "--picture", "bars"}))
            return fail("the second brevant-cam did not start");
        gui::Brevant window(x);
        window.presetSettings({{"mainWindow/pos", QPoint(0, 0)}, {"mainWindow/size", QSize(900, 600)}});
        if (!window.start({"--new-instance"}))
            return fail("brevant did not start");
        const QString win = window.waitMainWindow(desk);
        if (win.isEmpty())
            return fail("no window");
        desk.focus(win);
        desk.keys({"alt+v", "d"}); // Device
        const QString dialog = desk.waitWindow(window.pid(), "^Connect Device$", 8000);
        if (dialog.isEmpty())
            return fail("no device dialog");
        desk.focus(dialog);
        desk.moveAway();
        const QRect area = desk.geometry(dialog);
        if (!desk.waitScreen(
                "dialog",
                [&](const QImage& s) {
                    return gui::findListIcon(s, area, "common/pelorus/icons/items/device_free.png", 64).x() >= 0
                        && gui::findListIcon(s, area, "common/pelorus/icons/items/device_busy.png", 64).x() >= 0;
                },
                12000))
            return fail("the device dialog did not list both cameras");
        if (!saveWindow(desk, {win, dialog}, out.filePath("device-dialog.png")))
            return fail("could not write device-dialog.png");
    } else {
        fprintf(stderr, "gui-screenshots: not in the network lab: device-dialog.png left as it is\n");
    }
    QDir(gui::shotDir()).removeRecursively();
    return 0;
}
