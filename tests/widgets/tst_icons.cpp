// The icon resources: every path the product names loads at its size, and
// the pen pictures put their tip where the cursors' hot spots are.
#include "iconlist.h"
#include "testsupport.h"

#include <QImage>

class TestIcons : public QObject {
    Q_OBJECT
private slots:
    void everyPathLoads_data();
    void everyPathLoads();
    void penTipUnderHotSpot_data();
    void penTipUnderHotSpot();
};

void TestIcons::everyPathLoads_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    for (const IconSpec& icon : productIcons())
        QTest::newRow(icon.path) << QString(icon.path) << icon.size;
}

void TestIcons::everyPathLoads()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    const QImage image(path);
    QVERIFY2(!image.isNull(), qPrintable(path));
    QCOMPARE(image.size(), size);
    QVERIFY(image.hasAlphaChannel());
    // Drawn, with a transparent surround where the shape does not reach.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    int opaque = 0;
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x)
            opaque += qAlpha(argb.pixel(x, y)) > 128;
    QVERIFY(opaque > size.width() * size.height() / 50);
    QCOMPARE(qAlpha(argb.pixel(0, 0)), 0);
}

void TestIcons::penTipUnderHotSpot_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("cursorSize");
    QTest::addColumn<QPoint>("hotSpot");
    for (const char* pen : {":/tools/redPen", ":/tools/yellowPen", ":/tools/bluePen"}) {
        QTest::addRow("%s small", pen) << QString(pen) << QSize(32, 32) << QPoint(2, 29);
        QTest::addRow("%s medium", pen) << QString(pen) << QSize(48, 48) << QPoint(3, 45);
        QTest::addRow("%s large", pen) << QString(pen) << QSize(64, 64) << QPoint(4, 59);
    }
}

void TestIcons::penTipUnderHotSpot()
{
    QFETCH(QString, path);
    QFETCH(QSize, cursorSize);
    QFETCH(QPoint, hotSpot);
    // Scaled the way the camera view makes its cursors.
    const QImage cursor = QImage(path).scaled(cursorSize, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    const auto opaqueNear = [&](QPoint p) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (cursor.valid(p + QPoint(dx, dy)) && qAlpha(cursor.pixel(p + QPoint(dx, dy))) > 128)
                    return true;
        return false;
    };
    QVERIFY(opaqueNear(hotSpot));
    // The pen leans to the upper right: nothing drawn in the other corners.
    QCOMPARE(qAlpha(cursor.pixel(cursor.width() - 1, cursor.height() - 1)), 0);
    QCOMPARE(qAlpha(cursor.pixel(0, 0)), 0);
    QVERIFY(qAlpha(cursor.pixel(cursor.width() * 3 / 4, cursor.height() / 4)) > 128);
}

int runIconTests(int argc, char** argv)
{
    TestIcons t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_icons.moc"
