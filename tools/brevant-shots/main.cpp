// Builds each dialog with sample content and saves one PNG per dialog into
// the folder given on the command line. Run under a real X server:
//   xvfb-run -a -s "-screen 0 1600x1000x24" brevant-shots OUTDIR
// Nothing here opens a camera or searches the network: the source dialog is
// fed by hand and the video-play dialog has no camera client.
#include "dlgsource.h"
#include "doccdlgs.h"
#include "videoplaydialog.h"
#include "volumedialog.h"
#include "widgetpicture.h"

#include <QApplication>
#include <QDir>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTextStream>

namespace {

using devsupport::SaveWidgetPicture;

// A captured page as the gallery would list it: a sheet on a desk with a
// few lines of "text" and a coloured figure.
QImage samplePicture(const QSize& size, const QColor& figure, int seed)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient desk(0, 0, 0, size.height());
    desk.setColorAt(0, QColor("#8D99A8"));
    desk.setColorAt(1, QColor("#2E3A4B"));
    p.fillRect(image.rect(), desk);
    const QRectF sheet(size.width() * 0.12, size.height() * 0.08, size.width() * 0.76, size.height() * 0.84);
    p.fillRect(sheet, Qt::white);
    p.setPen(QPen(QColor("#8D99A8"), qMax(1.0, size.height() / 90.0)));
    for (int i = 0; i < 6; ++i) {
        const qreal y = sheet.top() + sheet.height() * (0.1 + 0.08 * i);
        const qreal end = sheet.right() - sheet.width() * (0.08 + 0.05 * ((i + seed) % 4));
        p.drawLine(QPointF(sheet.left() + sheet.width() * 0.08, y), QPointF(end, y));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(figure);
    p.drawEllipse(QRectF(sheet.left() + sheet.width() * 0.2, sheet.top() + sheet.height() * 0.6, sheet.width() * 0.3,
        sheet.height() * 0.28));
    p.setBrush(QColor("#F4C20D"));
    p.drawRect(QRectF(sheet.left() + sheet.width() * 0.55, sheet.top() + sheet.height() * 0.62, sheet.width() * 0.3,
        sheet.height() * 0.22));
    return image;
}

bool shootVideoPlay(const QString& dir)
{
    VideoPlayDialog dialog(nullptr, nullptr);
    dialog.show();
    // As the camera reports a film: 1 h 2 min 3 s long, 20 min 34 s in, playing.
    dialog.setTotalTime(3723000);
    dialog.setPlayProgressTime(1234000);
    dialog.setPause(true);
    dialog.setVolume(60);
    if (!SaveWidgetPicture(dialog, dir, "videoplay.png"))
        return false;
    // Paused and muted.
    dialog.show();
    dialog.setTotalTime(3723000);
    dialog.setPlayProgressTime(1234000);
    dialog.setPause(false);
    dialog.setVolume(60);
    dialog.findChild<QPushButton*>("volumeButton")->click();
    return SaveWidgetPicture(dialog, dir, "videoplay-muted.png");
}

bool shootVolume(const QString& dir)
{
    VolumeDialog dialog(nullptr, nullptr);
    dialog.setVolumeValue(70);
    dialog.resize(dialog.sizeHint().width(), 160);
    return SaveWidgetPicture(dialog, dir, "volume.png");
}

bool shootSetting(const QString& dir)
{
    CDedOruzavSetting setting;
    setting.videoPath = "/home/user/Videos/Brevant";
    setting.imagePath = "/home/user/Pictures/Brevant";
    setting.quickCapture = true;
    setting.quickCaptureInterval = 10;
    CDlgSetting dialog(nullptr, setting);
    return SaveWidgetPicture(dialog, dir, "setting.png");
}

bool shootGallery(const QString& dir)
{
    CDlgImages gallery(nullptr);
    const QColor figures[]
        = {QColor("#2F7FE0"), QColor("#E2463C"), QColor("#2EA65A"), QColor("#2F7FE0"), QColor("#F4C20D")};
    for (int i = 0; i < 5; ++i) {
        const QString name = QString("20240311-09-%1-02-118.jpg").arg(10 + 7 * i);
        // The view lists 128 x 128 thumbnails of the files.
        const QImage thumbnail = samplePicture(QSize(640, 480), figures[i], i)
                                     .scaled(128, 128, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        gallery.UpdateItem(name, "/home/user/Pictures/Brevant/" + name, thumbnail);
    }
    gallery.listWidget->setCurrentRow(1);
    return SaveWidgetPicture(gallery, dir, "gallery.png");
}

bool shootAbout(const QString& dir)
{
    CDlgAbout about(nullptr);
    return SaveWidgetPicture(about, dir, "about.png");
}

bool shootSource(const QString& dir)
{
    CDlgSource dialog;
    dialog.UpdateSource("k1", "Desk camera", "192.0.2.10:2004", 0);
    dialog.UpdateSource("k2", "Lab camera", "192.0.2.11:2004", 2);
    return SaveWidgetPicture(dialog, dir, "source.png");
}

} // namespace

// Progress lines of the dialogs would bury the paths; warnings stay.
void quietHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        QTextStream(stderr) << message << "\n";
}

int main(int argc, char** argv)
{
    qInstallMessageHandler(quietHandler);
    QApplication app(argc, argv);
    if (argc != 2) {
        QTextStream(stderr) << "usage: brevant-shots OUTDIR\n";
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(dir)) {
        QTextStream(stderr) << "cannot make " << dir << "\n";
        return 1;
    }
    bool ok = true;
    for (auto shoot : {shootVideoPlay, shootVolume, shootSetting, shootGallery, shootAbout, shootSource})
        ok = shoot(dir) && ok;
    return ok ? 0 : 1;
}
