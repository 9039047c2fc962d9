// What the camera does by itself, as the window shows it: a film played on
// the camera (the video-play dialog), and the camera dropping the session.
#include "guiharness.h"

using gui::Brevant;

class TestGuiSession : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void film();
    void dropped();
    void cleanup();

private:
    QPoint button(const QImage& shot, const QRect& area, const char* icon);

    gui::XServer m_x;
    gui::Desk m_desk {m_x};
    gui::Camera m_cam;
    std::unique_ptr<Brevant> m_app;
    QString m_win;
};

void TestGuiSession::initTestCase()
{
    QVERIFY(m_x.start());
    QVERIFY(m_cam.start("127.0.17.4"));
    m_app.reset(new Brevant(m_x));
    m_win = m_app->startWindow(m_desk, QSize(1000, 700), {"--connect", m_cam.address()});
    QVERIFY2(!m_win.isEmpty(), m_app->output().constData());
    m_desk.moveAway();
    const QImage live = m_cam.snapshot("live");
    const QRect window = m_desk.geometry(m_win);
    QVERIFY2(
        m_desk.waitScreen("live", [&](const QImage& shot) { return gui::findPicture(shot, window, live).valid(); }),
        "no live picture");
}

void TestGuiSession::cleanup()
{
    gui::keepLogs(&m_cam, m_app.get());
}

// The centre of the dialog's button that shows icon (enabled), or (-1, -1).
QPoint TestGuiSession::button(const QImage& shot, const QRect& area, const char* icon)
{
    const QImage picture(
        QDir(qEnvironmentVariable("BREVANT_SOURCE_DIR")).filePath(QString("OrvexCommon/icons/tools/") + icon + ".png"));
    return gui::findIcon(shot, picture, area);
}

namespace {

// The two halves of the dialog's time label ("elapsed\total"), found as the
// dark text right of the progress slider in the dialog's lower row.
struct TimeLabel {
    QImage elapsed, total;
};

TimeLabel timeLabel(const QImage& shot, const QRect& dialog)
{
    const QRect lower(
        dialog.left() + dialog.width() * 2 / 3, dialog.center().y(), dialog.width() / 3, dialog.height() / 2);
    const QRect text = gui::boxOf(shot, lower, [](QRgb p) { return std::max({qRed(p), qGreen(p), qBlue(p)}) < 110; });
    if (text.width() < 40)
        return TimeLabel();
    const int half = text.width() / 2;
    return TimeLabel {shot.copy(text.left(), text.top(), half - 4, text.height()),
        shot.copy(text.left() + half + 4, text.top(), text.width() - half - 4, text.height())};
}

bool same(const QImage& a, const QImage& b)
{
    return !a.isNull() && a.size() == b.size() && gui::difference(a, b) < 1;
}

} // namespace

void TestGuiSession::film()
{
    QVERIFY(m_cam.console("state VideoPlay"));
    const QString dialog = m_desk.waitWindow(m_app->pid(), "^Video Play$", 8000);
    QVERIFY2(!dialog.isEmpty(), "ST_VideoPlay showed no video-play dialog");
    const QRect area = m_desk.geometry(dialog);
    const QImage paused = m_desk.grab("film-paused");
    const TimeLabel start = timeLabel(paused, area);
    QVERIFY2(!start.total.isNull(), "no time label in the video-play dialog");

    // Play: the camera hears it (item 1 is play or pause on the wire), the
    // film runs, the label counts.
    const QPoint play = button(paused, area, "play_valid");
    QVERIFY2(play.x() >= 0, "no enabled Play button");
    m_desk.click(play);
    QVERIFY2(testsupport::waitFor(
                 [&] { return !gui::camEvents(m_cam.log(), "^video-play .*item=1 value=1").isEmpty(); }, 5000),
        "Play did not reach the camera");
    TimeLabel first, later;
    QVERIFY2(m_desk.waitScreen("film-playing",
                 [&](const QImage& shot) {
                     first = timeLabel(shot, area);
                     return !first.total.isNull() && !same(first.elapsed, start.elapsed)
                         && !same(first.total, start.total);
                 }),
        "the label shows neither the film's length nor its progress");
    QVERIFY2(m_desk.waitScreen("film-later",
                 [&](const QImage& shot) {
                     later = timeLabel(shot, area);
                     return !later.total.isNull() && !same(later.elapsed, first.elapsed);
                 }),
        "the progress does not advance");
    QVERIFY2(same(later.total, first.total), "the film's length changed while it played");

    // Pause reaches the camera, and the count stops.
    const QImage playing = m_desk.grab("film-pause-button");
    const QPoint pause = button(playing, area, "pause_valide");
    QVERIFY2(pause.x() >= 0, "no enabled Pause button while the film plays");
    m_desk.click(pause);
    QVERIFY2(testsupport::waitFor(
                 [&] { return !gui::camEvents(m_cam.log(), "^video-play .*item=1 value=0").isEmpty(); }, 5000),
        "Pause did not reach the camera");
    QTest::qWait(1200);
    const TimeLabel stopped = timeLabel(m_desk.grab("film-stopped"), area);
    QTest::qWait(1500);
    QVERIFY2(same(timeLabel(m_desk.grab("film-still-stopped"), area).elapsed, stopped.elapsed),
        "the film runs on after Pause");

    // Closing asks; No keeps the dialog and sends nothing.
    QVERIFY(m_desk.closeWindow(dialog));
    QString question = m_desk.waitWindow(m_app->pid(), "^Exit$", 5000);
    QVERIFY2(!question.isEmpty(), "closing the dialog asked nothing");
    m_desk.grab("film-question");
    m_desk.focus(question);
    m_desk.keys({"alt+n"});
    QVERIFY(m_desk.waitWindowGone(m_app->pid(), "^Exit$", 5000));
    QTest::qWait(500);
    QVERIFY2(!m_desk.windows(m_app->pid(), "^Video Play$").isEmpty(), "No closed the dialog");
    QVERIFY(gui::camEvents(m_cam.log(), "^video-play .*item=2 ").isEmpty());

    // Yes ends the film: the camera leaves ST_VideoPlay, the dialog goes.
    QVERIFY(m_desk.closeWindow(dialog));
    question = m_desk.waitWindow(m_app->pid(), "^Exit$", 5000);
    QVERIFY(!question.isEmpty());
    m_desk.focus(question);
    m_desk.keys({"alt+y"});
    QVERIFY2(testsupport::waitFor(
                 [&] { return !gui::camEvents(m_cam.log(), "^video-play .*item=2 value=1").isEmpty(); }, 5000),
        "Yes sent no end of the film");
    QVERIFY2(testsupport::waitFor([&] { return m_cam.log().contains("state ST_VideoPlay -> "); }, 5000),
        "the camera stayed in ST_VideoPlay");
    QVERIFY2(m_desk.waitWindowGone(m_app->pid(), "^Video Play$", 5000), "the dialog stayed after Yes");
    const QImage live = m_cam.snapshot("after-film");
    const QRect window = m_desk.geometry(m_win);
    QVERIFY2(m_desk.waitScreen(
                 "after-film", [&](const QImage& shot) { return gui::findPicture(shot, window, live).valid(); }),
        "no live picture after the film");
}

void TestGuiSession::dropped()
{
    QVERIFY(m_cam.console("drop"));
    const QString box = m_desk.waitWindow(m_app->pid(), "^Network error$", 8000);
    QVERIFY2(!box.isEmpty(), "the lost camera showed no error box");
    m_desk.grab("error-box");
    m_desk.focus(box);
    m_desk.keys({"Return"});
    QVERIFY2(m_desk.waitWindowGone(m_app->pid(), "^Network error$", 5000), "Return left the error box open");

    const QRect window = m_desk.geometry(m_win);
    QString why;
    QVERIFY2(m_desk.waitScreen("start-picture-again",
                 [&](const QImage& shot) {
                     const QRect view = gui::viewArea(shot, window);
                     why = gui::startPictureRect(shot, window).isEmpty() ? "no start picture"
                                                                         : gui::checkStatusText(shot, view);
                     return why.isEmpty();
                 }),
        qPrintable(why));
    QVERIFY(m_app->running());
}

BREVANT_GUI_TEST_MAIN(TestGuiSession)
#include "tst_gui_session.moc"
