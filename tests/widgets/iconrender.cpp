// Renders the product's SVG icon sources into the PNG files committed beside
// them, or checks that the committed PNGs still match their sources.
//   iconrender DIR...           write NAME.png beside every NAME.svg below DIR
//   iconrender --check DIR...   exit 1 when a PNG is missing, stale or orphaned
#include <QDirIterator>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextStream>
#include <cstdlib>

namespace {

QTextStream& err()
{
    static QTextStream s(stderr);
    return s;
}

// The SVG at its own width and height, straight alpha.
QImage render(const QString& svgPath)
{
    QSvgRenderer renderer(svgPath);
    if (!renderer.isValid() || renderer.defaultSize().isEmpty())
        return QImage();
    QImage image(renderer.defaultSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Anti-aliasing may differ slightly between Qt builds; a stale picture
// differs in far more than a few edge pixels.
bool sameEnough(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return false;
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    const auto distance = [](QRgb p, QRgb q) {
        return std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q)),
            std::abs(qAlpha(p) - qAlpha(q))});
    };
    int differing = 0;
    for (int row = 0; row < x.height(); ++row) {
        const QRgb* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const QRgb* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            differing += distance(p[col], q[col]) > 40;
    }
    return differing * 200 <= x.width() * x.height();
}

QString pngFor(const QString& svgPath)
{
    return svgPath.left(svgPath.size() - 4) + ".png";
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool check = !args.isEmpty() && args.first() == "--check";
    if (check)
        args.removeFirst();
    if (args.isEmpty()) {
        err() << "usage: iconrender [--check] DIR...\n";
        return 2;
    }

    int problems = 0;
    int count = 0;
    for (const QString& dir : args) {
        if (!QFileInfo(dir).isDir()) {
            err() << "iconrender: no folder " << dir << "\n";
            ++problems;
            continue;
        }
        QDirIterator svgs(dir, {"*.svg"}, QDir::Files, QDirIterator::Subdirectories);
        while (svgs.hasNext()) {
            const QString svg = svgs.next();
            const QImage image = render(svg);
            ++count;
            if (image.isNull()) {
                err() << "iconrender: cannot render " << svg << "\n";
                ++problems;
            } else if (check) {
                if (!sameEnough(image, QImage(pngFor(svg)))) {
                    err() << "iconrender: " << pngFor(svg) << " is missing or does not match its SVG\n";
                    ++problems;
                }
            } else if (!image.save(pngFor(svg), "PNG")) {
                err() << "iconrender: cannot write " << pngFor(svg) << "\n";
                ++problems;
            }
        }
        QDirIterator pngs(dir, {"*.png"}, QDir::Files, QDirIterator::Subdirectories);
        while (pngs.hasNext()) {
            const QString png = pngs.next();
            if (!QFileInfo::exists(png.left(png.size() - 4) + ".svg")) {
                err() << "iconrender: " << png << " has no SVG source\n";
                ++problems;
            }
        }
    }
    err() << "iconrender: " << count << " icons, " << problems << " problems\n";
    err().flush();
    return problems ? 1 : 0;
}
