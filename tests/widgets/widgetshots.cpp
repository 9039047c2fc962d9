// Pictures of this area's widgets for a person to look at: the source dialog
// with free and busy cameras, the video widget with a picture, and a sheet of
// every icon at 32 x 32 and at its own size. Run under a real X server:
//   xvfb-run -a -s "-screen 0 1600x1000x24" widgetshots OUTDIR
// Feeds the dialog by hand; nothing here searches the network.
#include "dlgsource.h"
#include "iconlist.h"
#include "videowidget.h"
#include "widgetpicture.h"

#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <QTextStream>

namespace {

using devsupport::SaveWidgetPicture;

bool shootDialog(const QString& dir)
{
    CDlgSource dlg;
    dlg.UpdateSource("k1", "Desk camera", "192.0.2.10:2004", 0);
    dlg.UpdateSource("k2", "Lab camera", "192.0.2.11:2004", 2);
    dlg.UpdateSource("k3", "Room 204", "192.0.2.12:2004", 0);
    dlg.UpdateSource("k4", "Lecture hall", "192.0.2.13:2004", 1);
    return SaveWidgetPicture(dlg, dir, "dlgsource.png");
}

bool shootVideoWidget(const QString& dir)
{
    QImage picture(320, 180, QImage::Format_RGB32);
    QPainter p(&picture);
    p.fillRect(picture.rect(), QColor("#CFE2FA"));
    p.fillRect(20, 20, 130, 140, QColor("#2F7FE0"));
    p.fillRect(170, 20, 130, 140, QColor("#E2463C"));
    p.end();
    VideoWidget w;
    w.resize(400, 300);
    w.OnShowImage(picture);
    return SaveWidgetPicture(w, dir, "videowidget.png");
}

bool shootIcons(const QString& dir)
{
    QWidget sheet;
    sheet.setAutoFillBackground(true);
    QPalette pal = sheet.palette();
    pal.setColor(QPalette::Window, QColor("#E4E7EB"));
    sheet.setPalette(pal);
    auto* grid = new QGridLayout(&sheet);
    const int perRow = 6;
    int i = 0;
    for (const IconSpec& icon : productIcons()) {
        const QPixmap full(icon.path);
        auto* cell = new QWidget;
        auto* box = new QGridLayout(cell);
        auto* small = new QLabel;
        small->setPixmap(QIcon(icon.path).pixmap(32, 32));
        auto* big = new QLabel;
        big->setPixmap(full);
        auto* name = new QLabel(QString(icon.path).mid(2));
        box->addWidget(small, 0, 0, Qt::AlignCenter);
        box->addWidget(big, 0, 1, Qt::AlignCenter);
        box->addWidget(name, 1, 0, 1, 2, Qt::AlignCenter);
        grid->addWidget(cell, i / perRow, i % perRow);
        ++i;
    }
    return SaveWidgetPicture(sheet, dir, "icons.png");
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(dir);
    bool ok = shootDialog(dir);
    ok = shootVideoWidget(dir) && ok;
    ok = shootIcons(dir) && ok;
    return ok ? 0 : 1;
}
