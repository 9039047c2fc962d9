// The device dialog, which searches by broadcast: only inside the network lab
// that scripts/netns-run builds (CTest starts this program in its client
// namespace; without root the script skips). Two simulated cameras, one of
// them busy; the dialog lists both, a double click connects to the free one,
// and after the camera drops the session the same way connects again.
#include "guiharness.h"

using gui::Brevant;

namespace {

// The text below an item's icon, the camera's name (dark letters, or light
// ones on the selection's colour).
QRect nameBelow(const QImage& shot, const QPoint& icon)
{
    const QRect under(icon.x() - 50, icon.y() + 34, 100, 40); // within the item
    return gui::boxOf(shot, under, [](QRgb p) { return std::min({qRed(p), qGreen(p), qBlue(p)}) < 160; });
}

} // namespace

class TestGuiLab : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void dialogListsAndConnects();
    void reconnectAfterDrop();
    void cleanup();

private:
    QString openDialog(QPoint* freeItem);

    gui::XServer m_x;
    gui::Desk m_desk {m_x};
    gui::Camera m_free, m_busy;
    std::unique_ptr<Brevant> m_app;
    QString m_win;
};

void TestGuiLab::initTestCase()
{
    if (qEnvironmentVariable("BREVANT_LAB_ID").isEmpty())
        QSKIP("not inside a network lab (run through scripts/netns-run)");
    const QStringList ips = qEnvironmentVariable("BREVANT_LAB_CAMERA_IPS").split(' ', Qt::SkipEmptyParts);
    QVERIFY(ips.size() >= 2);
    const QString lab = qEnvironmentVariable("BREVANT_NETNS_RUN");
    m_free.setLauncher({lab, "--camera", "1"});
    QVERIFY(m_free.start(ips[0], {"--name", "Desk", "--key", "lab-free"}));
    // A long name, so that the two items differ in their text too.
    m_busy.setLauncher({lab, "--camera", "2"});
    QVERIFY(m_busy.start(
        ips[1], {"--name", "Lecture hall camera", "--key", "lab-busy", "--busy", "2", "--picture", "bars"}));

    QVERIFY(m_x.start());
    m_app.reset(new Brevant(m_x));
    m_win = m_app->startWindow(m_desk, QSize(1000, 700), {});
    QVERIFY2(!m_win.isEmpty(), m_app->output().constData());
}

void TestGuiLab::cleanup()
{
    gui::keepLogs(&m_free, m_app.get());
    gui::keepLogs(&m_busy, nullptr);
}

// Opens Visualizer, Device and waits until both cameras are listed; returns
// the dialog and where the free camera's item is.
QString TestGuiLab::openDialog(QPoint* freeItem)
{
    m_desk.focus(m_win);
    m_desk.keys({"alt+v", "d"});
    const QString dialog = m_desk.waitWindow(m_app->pid(), "^Connect Device$", 8000);
    if (dialog.isEmpty())
        return dialog;
    // A window shown again keeps its place in the stack; no window manager
    // raises it here.
    m_desk.focus(dialog);
    m_desk.moveAway();
    const QRect area = m_desk.geometry(dialog);
    QPoint f, b;
    QRect shortName, longName;
    const bool listed = m_desk.waitScreen(
        "device-dialog",
        [&](const QImage& shot) {
            f = gui::findListIcon(shot, area, "common/pelorus/icons/items/device_free.png", 64);
            b = gui::findListIcon(shot, area, "common/pelorus/icons/items/device_busy.png", 64);
            if (f.x() < 0 || b.x() < 0)
                return false;
            // Each item carries its name below the icon; the long name takes
            // more room than the short one.
            shortName = nameBelow(shot, f);
            longName = nameBelow(shot, b);
            return shortName.width() > 10 && longName.width() > 2 * shortName.width();
        },
        12000);
    if (!listed)
        qWarning("the dialog %d,%d %dx%d did not list a free camera (at %d,%d, name %dx%d) and a busy one (at %d,%d, "
                 "name %dx%d)",
            area.x(), area.y(), area.width(), area.height(), f.x(), f.y(), shortName.width(), shortName.height(), b.x(),
            b.y(), longName.width(), longName.height());
    *freeItem = listed ? f : QPoint(-1, -1);
    return dialog;
}

void TestGuiLab::dialogListsAndConnects()
{
    QPoint item;
    const QString dialog = openDialog(&item);
    QVERIFY2(!dialog.isEmpty(), "Visualizer, Device showed no device dialog");
    QVERIFY2(item.x() >= 0, "the dialog does not list the free and the busy camera");

    m_desk.click(item, 2);
    QVERIFY2(m_desk.waitWindowGone(m_app->pid(), "^Connect Device$", 5000), "double click left the dialog open");
    const QImage live = m_free.snapshot("free-live");
    const QRect window = m_desk.geometry(m_win);
    QVERIFY2(m_desk.waitScreen(
                 "connected", [&](const QImage& shot) { return gui::findPicture(shot, window, live).valid(); }),
        "no live picture of the chosen camera");
    QVERIFY(!m_busy.log().contains("snapshot request"));
}

void TestGuiLab::reconnectAfterDrop()
{
    QVERIFY(m_free.console("drop"));
    const QString box = m_desk.waitWindow(m_app->pid(), "^Network error$", 8000);
    QVERIFY2(!box.isEmpty(), "the lost camera showed no error box");
    m_desk.focus(box);
    m_desk.keys({"Return"});
    QVERIFY(m_desk.waitWindowGone(m_app->pid(), "^Network error$", 5000));
    const QRect window = m_desk.geometry(m_win);
    QVERIFY2(m_desk.waitScreen(
                 "start-picture", [&](const QImage& shot) { return !gui::startPictureRect(shot, window).isEmpty(); }),
        "no start picture after the drop");

    QPoint item;
    QVERIFY(!openDialog(&item).isEmpty());
    QVERIFY2(item.x() >= 0, "the dialog does not list the cameras again");
    m_desk.click(item, 2);
    const QImage live = m_free.snapshot("free-again");
    QVERIFY2(m_desk.waitScreen(
                 "reconnected", [&](const QImage& shot) { return gui::findPicture(shot, window, live).valid(); }),
        "no live picture after connecting again");
}

BREVANT_GUI_TEST_MAIN(TestGuiLab)
#include "tst_gui_lab.moc"
