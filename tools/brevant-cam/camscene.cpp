#include "camscene.h"

#include <QFont>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// BT.601 limited range: what a decoder assumes for a stream that does not
// describe its colours.
inline int lumaOf(int r, int g, int b)
{
    return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
}
inline int cbOf(int r, int g, int b)
{
    return ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
}
inline int crOf(int r, int g, int b)
{
    return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
}

// The even-aligned rectangle r of an RGB32 image into YUV 4:2:0 planes of its size.
void rgbToYuv(const QImage& rgb, const QRect& r, uint8_t* y, int ys, uint8_t* u, int us, uint8_t* v, int vs)
{
    for (int row = r.top(); row < r.bottom(); row += 2) {
        const QRgb* a = reinterpret_cast<const QRgb*>(rgb.constScanLine(row));
        const QRgb* b = reinterpret_cast<const QRgb*>(rgb.constScanLine(row + 1));
        uint8_t* ya = y + std::ptrdiff_t(row) * ys;
        uint8_t* yb = ya + ys;
        uint8_t* ur = u + std::ptrdiff_t(row / 2) * us;
        uint8_t* vr = v + std::ptrdiff_t(row / 2) * vs;
        for (int x = r.left(); x < r.right(); x += 2) {
            const QRgb p[4] = {a[x], a[x + 1], b[x], b[x + 1]};
            uint8_t* out[4] = {ya + x, ya + x + 1, yb + x, yb + x + 1};
            int rs = 0, gs = 0, bs = 0;
            for (int k = 0; k < 4; ++k) {
                const int R = qRed(p[k]), G = qGreen(p[k]), B = qBlue(p[k]);
                *out[k] = uint8_t(lumaOf(R, G, B));
                rs += R;
                gs += G;
                bs += B;
            }
            ur[x / 2] = uint8_t(cbOf(rs / 4, gs / 4, bs / 4));
            vr[x / 2] = uint8_t(crOf(rs / 4, gs / 4, bs / 4));
        }
    }
}

// Lays an ARGB32 sprite over YUV 4:2:0 planes with its top-left corner at
// `at` (moved to even coordinates); what falls outside the frame is cut.
void blend(
    const QImage& sprite, QPoint at, const QSize& frame, uint8_t* y, int ys, uint8_t* u, int us, uint8_t* v, int vs)
{
    const int x0 = at.x() & ~1, y0 = at.y() & ~1;
    for (int sy = 0; sy + 1 < sprite.height(); sy += 2) {
        const int fy = y0 + sy;
        if (fy < 0 || fy + 1 >= frame.height())
            continue;
        const QRgb* a = reinterpret_cast<const QRgb*>(sprite.constScanLine(sy));
        const QRgb* b = reinterpret_cast<const QRgb*>(sprite.constScanLine(sy + 1));
        uint8_t* ya = y + std::ptrdiff_t(fy) * ys;
        uint8_t* yb = ya + ys;
        for (int sx = 0; sx + 1 < sprite.width(); sx += 2) {
            const int fx = x0 + sx;
            if (fx < 0 || fx + 1 >= frame.width())
                continue;
            const QRgb p[4] = {a[sx], a[sx + 1], b[sx], b[sx + 1]};
            uint8_t* out[4] = {ya + fx, ya + fx + 1, yb + fx, yb + fx + 1};
            int sa = 0, su = 0, sv = 0;
            for (int k = 0; k < 4; ++k) {
                const int al = qAlpha(p[k]);
                if (al == 0)
                    continue;
                const int R = qRed(p[k]), G = qGreen(p[k]), B = qBlue(p[k]);
                *out[k] = uint8_t((*out[k] * (255 - al) + lumaOf(R, G, B) * al + 127) / 255);
                sa += al;
                su += al * cbOf(R, G, B);
                sv += al * crOf(R, G, B);
            }
            if (sa == 0)
                continue;
            uint8_t& U = u[std::ptrdiff_t(fy / 2) * us + fx / 2];
            uint8_t& V = v[std::ptrdiff_t(fy / 2) * vs + fx / 2];
            U = uint8_t((U * (1020 - sa) + su + 510) / 1020);
            V = uint8_t((V * (1020 - sa) + sv + 510) / 1020);
        }
    }
}

QRect evenRect(const QRect& r)
{
    const int left = r.left() & ~1, top = r.top() & ~1;
    const int right = (r.right() + 2) & ~1, bottom = (r.bottom() + 2) & ~1; // one past, even
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

QRectF fit(const QSizeF& image, const QRectF& box)
{
    if (image.isEmpty())
        return box;
    const QSizeF s = image.scaled(box.size(), Qt::KeepAspectRatio);
    return QRectF(box.center().x() - s.width() / 2, box.center().y() - s.height() / 2, s.width(), s.height());
}

QFont fontOf(double pixels, bool bold = false, bool italic = false)
{
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(std::max(3, int(pixels)));
    f.setBold(bold);
    f.setItalic(italic);
    return f;
}

QString clock(qint64 ms, bool hours)
{
    const qint64 s = ms / 1000;
    if (hours)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600, 2, 10, QLatin1Char('0'))
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2.%3")
        .arg(s / 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'))
        .arg(ms % 1000 / 10, 2, 10, QLatin1Char('0'));
}

// The page on the desk: a title, lines of text, a table, a coloured figure,
// and a ruler beside the page. Nothing in it is symmetric, so that a turned,
// mirrored or negative picture is told at a glance.
QImage drawPage(const QSize& size)
{
    const double W = size.width(), H = size.height();
    QImage img(size, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    QLinearGradient desk(0, 0, W, H);
    desk.setColorAt(0, QColor(116, 86, 60));
    desk.setColorAt(1, QColor(68, 48, 34));
    p.fillRect(img.rect(), desk);
    p.setPen(QPen(QColor(48, 32, 20, 70), std::max(1.0, H / 540)));
    for (int i = 0; i < 36; ++i) {
        const double y = (i + 0.5) * H / 36;
        QPainterPath grain(QPointF(0, y));
        for (int k = 1; k <= 12; ++k)
            grain.lineTo(k * W / 12, y + std::sin(i * 1.7 + k * 0.9) * H / 150);
        p.drawPath(grain);
    }

    const double ph = H * 0.92, pw = ph / 1.4142;
    const double px = (W - pw) / 2 - W * 0.06, py = (H - ph) / 2;
    const QRectF page(px, py, pw, ph);
    const double u = ph / 100; // one hundredth of the page height
    const double m = pw * 0.09;
    const double tw = pw - 2 * m;
    p.fillRect(page.translated(u * 1.2, u * 1.2), QColor(0, 0, 0, 90));
    p.fillRect(page, QColor(251, 250, 244));

    double y = py + m * 0.8;
    p.setPen(QColor(26, 42, 74));
    p.setFont(fontOf(u * 4, true));
    p.drawText(QRectF(px + m, y, tw, u * 6), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Camera Test Sheet"));
    y += u * 6.5;
    p.fillRect(QRectF(px + m, y, tw, std::max(1.0, u * 0.35)), QColor(200, 40, 40));
    y += u * 1.2;
    p.setPen(QColor(90, 90, 90));
    p.setFont(fontOf(u * 1.8, false, true));
    p.drawText(QRectF(px + m, y, tw, u * 3), Qt::AlignLeft | Qt::AlignVCenter,
        QStringLiteral("Sheet 1 of 1, laid under the camera for its tests"));
    y += u * 4.5;

    auto paragraph = [&](std::initializer_list<const char*> lines) {
        p.setPen(QColor(28, 28, 28));
        p.setFont(fontOf(u * 1.75));
        for (const char* line : lines) {
            p.drawText(QPointF(px + m, y + u * 1.8), QString::fromLatin1(line));
            y += u * 2.7;
        }
    };
    paragraph({
        "A document camera films the sheet that lies under it and",
        "streams the picture to the computer beside it. This page",
        "gives the camera something to look at: a title, some text,",
        "a small table, a figure and, on the desk, a ruler.",
        "Turn the page with Rotate, flip it with Mirror and look at",
        "it in Negative; Zoom brings the words closer, and Freeze",
        "stops the clock in the corner of the picture.",
    });
    y += u * 2;

    // The table, on the left half.
    static const char* const kCells[4][3]
        = {{"Item", "Count", "Weight"}, {"Pencils", "12", "60 g"}, {"Erasers", "3", "45 g"}, {"Rulers", "2", "80 g"}};
    const double cellW = tw * 0.5 / 3, cellH = u * 3;
    const double tableTop = y;
    p.setFont(fontOf(u * 1.6, true));
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) {
            const QRectF cell(px + m + c * cellW, tableTop + r * cellH, cellW, cellH);
            if (r == 0)
                p.fillRect(cell, QColor(196, 216, 240));
            p.setPen(QPen(QColor(60, 60, 60), std::max(1.0, u * 0.15)));
            p.drawRect(cell);
            p.setPen(QColor(20, 20, 20));
            p.drawText(cell.adjusted(u * 0.6, 0, -u * 0.6, 0),
                (c == 0 ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter, QString::fromLatin1(kCells[r][c]));
        }
        if (r == 0)
            p.setFont(fontOf(u * 1.6));
    }

    // The figure, on the right half: bars of four colours over an axis.
    const QRectF chart(px + m + tw * 0.58, tableTop, tw * 0.42, cellH * 4);
    static const double kHeights[4] = {0.35, 0.8, 0.55, 1.0};
    static const QColor kColours[4]
        = {QColor(220, 50, 47), QColor(60, 160, 70), QColor(0, 128, 255), QColor(240, 170, 0)};
    const double barW = chart.width() / 4 * 0.7;
    for (int i = 0; i < 4; ++i) {
        const double h = (chart.height() - u) * kHeights[i];
        p.fillRect(QRectF(chart.left() + u + i * chart.width() / 4, chart.bottom() - h, barW, h), kColours[i]);
    }
    p.setPen(QPen(QColor(30, 30, 30), std::max(1.0, u * 0.25)));
    p.drawLine(QPointF(chart.left(), chart.top()), QPointF(chart.left(), chart.bottom()));
    p.drawLine(QPointF(chart.left(), chart.bottom()), QPointF(chart.right(), chart.bottom()));
    y = tableTop + cellH * 4 + u * 1.5;
    p.setPen(QColor(90, 90, 90));
    p.setFont(fontOf(u * 1.4, false, true));
    p.drawText(QRectF(px + m + tw * 0.58, y, tw * 0.42, u * 2.5), Qt::AlignLeft | Qt::AlignVCenter,
        QStringLiteral("Figure 1: four colours"));
    y += u * 4.5;

    paragraph({
        "Write on the picture with the pen: the camera draws the",
        "strokes on its own output, so that every viewer sees them.",
        "Captured pictures are kept on the camera and listed in the",
        "gallery of stored images.",
    });
    p.setFont(fontOf(u * 1.5));
    p.setPen(QColor(120, 120, 120));
    p.drawText(QRectF(px, py + ph - m * 0.8, pw, u * 3), Qt::AlignHCenter | Qt::AlignVCenter, QStringLiteral("- 1 -"));

    // The ruler, on the desk to the right of the page, in centimetres of the page.
    const double cm = pw / 21;
    const QRectF ruler(px + pw + W * 0.05, py + ph * 0.03, pw * 0.11, ph * 0.94);
    p.setPen(QPen(QColor(120, 100, 40), std::max(1.0, u * 0.2)));
    p.setBrush(QColor(236, 214, 112));
    p.drawRect(ruler);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(40, 30, 10), std::max(1.0, u * 0.12)));
    p.setFont(fontOf(cm * 0.38));
    for (int mm = 0; mm * cm / 10 <= ruler.height() - u; ++mm) {
        if (mm % 10 != 0 && cm / 10 < 2.5)
            continue;
        const double ty = ruler.top() + u * 0.5 + mm * cm / 10;
        const double len = ruler.width() * (mm % 10 == 0 ? 0.45 : mm % 5 == 0 ? 0.3 : 0.15);
        p.drawLine(QPointF(ruler.left(), ty), QPointF(ruler.left() + len, ty));
        if (mm % 10 == 0)
            p.drawText(QRectF(ruler.left() + ruler.width() * 0.5, ty - cm * 0.3, ruler.width() * 0.45, cm * 0.6),
                Qt::AlignLeft | Qt::AlignVCenter, QString::number(mm / 10));
    }
    return img;
}

// Brightness steps (each 10 levels) and the negative, on every colour.
void applyTone(QImage& img, int steps, bool negative)
{
    if (steps == 0 && !negative)
        return;
    uint8_t lut[256];
    for (int i = 0; i < 256; ++i) {
        const int v = std::min(255, std::max(0, i + steps * 10));
        lut[i] = uint8_t(negative ? 255 - v : v);
    }
    for (int row = 0; row < img.height(); ++row) {
        QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(row));
        for (int x = 0; x < img.width(); ++x) {
            const QRgb c = line[x];
            line[x] = qRgb(lut[qRed(c)], lut[qGreen(c)], lut[qBlue(c)]);
        }
    }
}

void drawArrow(QImage& img, bool down)
{
    const double c = img.height();
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QPolygonF arrow(QVector<QPointF> {{1, 1}, {1, c * 0.8}, {c * 0.22, c * 0.62}, {c * 0.36, c * 0.95},
        {c * 0.5, c * 0.89}, {c * 0.36, c * 0.57}, {c * 0.62, c * 0.57}});
    p.setPen(QPen(Qt::black, std::max(1.0, c / 16)));
    p.setBrush(down ? QColor(255, 210, 0) : QColor(Qt::white));
    p.drawPolygon(arrow);
}

} // namespace

CamScene::CamScene(const QSize& size, CamOptions::Picture kind)
    : m_size(size.width() & ~1, size.height() & ~1)
    , m_kind(kind)
{
    if (!IsBars())
        m_page = drawPage(m_size);
    const int c = std::max(12, m_size.height() / 18) & ~1;
    for (int i = 0; i < 2; ++i) {
        m_cursor[i] = QImage(c, c, QImage::Format_ARGB32);
        drawArrow(m_cursor[i], i == 1);
    }
}

const char* CamScene::TileName(Tile tile)
{
    switch (tile) {
    case TileLive:
        return "Live video";
    case TileImage:
        return "Stored image";
    case TileFilm:
        return "Play film";
    default:
        return "none";
    }
}

void CamScene::SetState(const SceneState& s)
{
    const SceneState& o = m_state;
    const bool stateChanged = s.state != o.state;
    const bool imageChanged = s.shown.cacheKey() != o.shown.cacheKey() || s.shownName != o.shownName;
    const bool same = !stateChanged && !imageChanged && s.look == o.look && s.lamp == o.lamp
        && s.imageRotation == o.imageRotation && s.stored.cacheKey() == o.stored.cacheKey()
        && s.filmProgress == o.filmProgress && s.filmLength == o.filmLength && s.filmVolume == o.filmVolume
        && s.filmPlaying == o.filmPlaying && s.filmName == o.filmName;
    if (same)
        return;
    if (stateChanged && s.state == ST_Freeze) {
        // The picture stands as it was when freeze began, whatever the controls do.
        m_frozenLook = o.look;
        m_frozen = IsBars() ? QImage() : live();
    }
    if (stateChanged || imageChanged) {
        m_strokes.clear();
        m_strokeOpen = false;
        m_strokePoints = 0;
    }
    if (stateChanged)
        m_pointerShown = false;
    m_state = s;
    m_composed = false;
    ++m_version;
}

QImage CamScene::liveAt(int64_t time)
{
    return CamPicture::RenderImage(m_size, time, m_state.look);
}

QImage CamScene::live()
{
    if (IsBars())
        return liveAt(m_time);
    const PictureLook& l = m_state.look;
    if (!m_live.isNull() && l == m_liveLook && m_state.lamp == m_liveLamp)
        return m_live;
    // Never turned here: the client turns the picture by the rotation the
    // camera reports.
    QImage out;
    if (l.zoom == 0) {
        out = m_page.mirrored(l.mirror, false);
    } else {
        out = QImage(m_size, QImage::Format_RGB32);
        out.fill(Qt::black);
        QPainter p(&out);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const double W = m_size.width(), H = m_size.height();
        const double s = 1.0 + 0.1 * l.zoom;
        p.translate(W / 2, H / 2);
        p.scale(l.mirror ? -s : s, s);
        p.translate(-W / 2, -H / 2);
        p.drawImage(0, 0, m_page);
    }
    applyTone(out, l.brightness + (m_state.lamp ? 2 : 0), l.negative);
    m_live = out;
    m_liveLook = l;
    m_liveLamp = m_state.lamp;
    return m_live;
}

void CamScene::drawStroke(QPainter& p, const Stroke& s, int from) const
{
    p.setPen(QPen(s.color, s.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (from == 0)
        p.drawLine(s.points.first(), s.points.first());
    for (int i = std::max(1, from); i < s.points.size(); ++i)
        p.drawLine(s.points[i - 1], s.points[i]);
}

void CamScene::drawImageState(QImage& out)
{
    m_imageToOutput = QTransform();
    const QImage& img = m_state.shown;
    if (img.isNull())
        return;
    // Upright, as the camera sends the image itself; the client turns it.
    const QRectF target = fit(QSizeF(img.size()), QRectF(QPointF(0, 0), QSizeF(m_size)));
    m_imageToOutput = QTransform::fromScale(target.width() / img.width(), target.height() / img.height())
        * QTransform::fromTranslate(target.left(), target.top());
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    p.setTransform(m_imageToOutput);
    p.drawImage(0, 0, img);
    for (const Stroke& s : qAsConst(m_strokes))
        drawStroke(p, s, 0);
}

void CamScene::drawControlView(QImage& out)
{
    const double W = m_size.width(), H = m_size.height();
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(out.rect(), QColor(0, 0, 0, 150));
    p.setPen(Qt::white);
    p.setFont(fontOf(H / 16, true));
    p.drawText(QRectF(0, H * 0.12, W, H * 0.12), Qt::AlignCenter, QStringLiteral("Camera control"));
    const double tw = W * 0.22, th = H * 0.25, gap = W * 0.04;
    const double left = (W - TileCount * tw - (TileCount - 1) * gap) / 2;
    p.setFont(fontOf(H / 24, true));
    for (int i = 0; i < TileCount; ++i) {
        const QRectF r(left + i * (tw + gap), H * 0.4, tw, th);
        m_tiles[i] = r.toAlignedRect();
        p.setPen(QPen(Qt::white, std::max(1.0, H / 270)));
        p.setBrush(QColor(40, 64, 100));
        p.drawRoundedRect(r, H / 60, H / 60);
        p.drawText(r, Qt::AlignCenter, QString::fromLatin1(TileName(Tile(i))));
    }
}

void CamScene::drawFilm(QImage& out)
{
    const double W = m_size.width(), H = m_size.height();
    const SceneState& s = m_state;
    const double f = s.filmLength ? std::min(1.0, double(s.filmProgress) / s.filmLength) : 0.0;
    const int hue = int(s.filmProgress / 1000 * 6) % 360;
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient bg(0, 0, 0, H);
    bg.setColorAt(0, QColor::fromHsv(hue, 150, 120));
    bg.setColorAt(1, QColor::fromHsv((hue + 60) % 360, 160, 50));
    p.fillRect(out.rect(), bg);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromHsv((hue + 180) % 360, 200, 235));
    const double r = H * 0.12;
    p.drawEllipse(QPointF(W * 0.12 + f * W * 0.76, H * 0.48), r, r);
    p.setPen(Qt::white);
    p.setFont(fontOf(H / 12, true));
    p.drawText(QRectF(0, H * 0.06, W, H * 0.14), Qt::AlignCenter, QStringLiteral("Demo film"));
    p.setFont(fontOf(H / 30));
    p.drawText(QRectF(0, H * 0.19, W, H * 0.06), Qt::AlignCenter, s.filmName);
    const QRectF bar(W * 0.08, H * 0.86, W * 0.84, std::max(2.0, H * 0.025));
    p.fillRect(bar, QColor(255, 255, 255, 70));
    p.fillRect(QRectF(bar.left(), bar.top(), bar.width() * f, bar.height()), Qt::white);
    p.setFont(fontOf(H / 26, true));
    p.drawText(QRectF(bar.left(), H * 0.78, W * 0.5, H * 0.07), Qt::AlignLeft | Qt::AlignVCenter,
        clock(s.filmProgress, true) + QStringLiteral(" / ") + clock(s.filmLength, true));
    p.drawText(QRectF(W * 0.5, H * 0.78, W * 0.42, H * 0.07), Qt::AlignRight | Qt::AlignVCenter,
        QStringLiteral("%1   volume %2").arg(s.filmPlaying ? "playing" : "paused").arg(s.filmVolume));
}

void CamScene::drawStored(QPainter& p, const QRectF& box) const
{
    if (!m_state.stored.isNull()) {
        p.drawImage(fit(m_state.stored.size(), box), m_state.stored);
        return;
    }
    p.setPen(QColor(200, 200, 200));
    p.setFont(fontOf(box.height() / 14));
    p.drawText(box, Qt::AlignCenter, QStringLiteral("no stored image"));
}

void CamScene::compose()
{
    const double W = m_size.width(), H = m_size.height();
    QImage out;
    switch (m_state.state) {
    case ST_Video:
        out = live();
        break;
    case ST_Freeze:
        out = m_frozen.isNull() ? live() : m_frozen;
        break;
    case ST_Image:
        out = QImage(m_size, QImage::Format_RGB32);
        out.fill(Qt::black);
        drawImageState(out);
        break;
    case ST_Split: {
        // Live on the left, the newest stored image on the right.
        out = QImage(m_size, QImage::Format_RGB32);
        out.fill(QColor(16, 16, 16));
        QPainter p(&out);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QImage l = live();
        p.drawImage(fit(l.size(), QRectF(0, 0, W / 2, H)), l);
        drawStored(p, QRectF(W / 2, 0, W / 2, H));
        p.fillRect(QRectF(W / 2 - 1, 0, 2, H), Qt::white);
        break;
    }
    case ST_PIP: {
        out = live().copy();
        QPainter p(&out);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF inset(W * 0.64, H * 0.62, W * 0.33, H * 0.33);
        p.fillRect(inset.adjusted(-2, -2, 2, 2), Qt::white);
        p.fillRect(inset, QColor(16, 16, 16));
        drawStored(p, inset);
        break;
    }
    case ST_TitleLock: {
        out = live().copy();
        QPainter p(&out);
        p.fillRect(QRectF(0, 0, W, H / 7), QColor(20, 40, 80, 230));
        p.setPen(Qt::white);
        p.setFont(fontOf(H / 20, true));
        p.drawText(QRectF(0, 0, W, H / 7), Qt::AlignCenter, QStringLiteral("Title locked"));
        break;
    }
    case ST_VideoControl:
        out = live().copy();
        drawControlView(out);
        break;
    case ST_VideoPlay:
        out = QImage(m_size, QImage::Format_RGB32);
        drawFilm(out);
        break;
    default: {
        out = QImage(m_size, QImage::Format_RGB32);
        out.fill(QColor(32, 36, 40));
        QPainter p(&out);
        p.setPen(QColor(220, 220, 220));
        p.setFont(fontOf(H / 14, true));
        p.drawText(out.rect(), Qt::AlignCenter, QString::fromLatin1(stateTypeName(m_state.state)));
        break;
    }
    }
    if (out.format() != QImage::Format_RGB32)
        out = out.convertToFormat(QImage::Format_RGB32);
    m_rgb = out;
    const size_t w = size_t(m_size.width()), h = size_t(m_size.height());
    m_y.resize(w * h);
    m_u.resize(w / 2 * (h / 2));
    m_v.resize(w / 2 * (h / 2));
    rgbToYuv(m_rgb, m_rgb.rect(), m_y.data(), int(w), m_u.data(), int(w / 2), m_v.data(), int(w / 2));
    m_composed = true;
    m_dirty = QRect();
}

void CamScene::ensureComposed()
{
    if (!m_composed)
        compose();
}

void CamScene::convertRect(const QRect& rect)
{
    const QRect r = evenRect(rect) & m_rgb.rect();
    if (r.isEmpty())
        return;
    const int w = m_size.width();
    rgbToYuv(m_rgb, r, m_y.data(), w, m_u.data(), w / 2, m_v.data(), w / 2);
}

bool CamScene::Pen(int action, int nx, int ny, int degrees, const QColor& color, int width)
{
    const QImage& img = m_state.shown;
    if (m_state.state != ST_Image || img.isNull())
        return false;
    // The client draws on the picture as it shows it, turned by degrees;
    // turned back, the stroke lies on the content the user drew on, in
    // pixels of the image itself, which the camera shows upright.
    const int deg = ((degrees / 90 * 90) % 360 + 360) % 360;
    const QTransform turn = QImage::trueMatrix(QTransform().rotate(deg), img.width(), img.height());
    const QSizeF turned = turn.mapRect(QRectF(img.rect())).size();
    const QPointF shown(
        qBound(0, nx, 65535) * turned.width() / 65535.0, qBound(0, ny, 65535) * turned.height() / 65535.0);
    const QPointF at = turn.inverted().map(shown);
    int from = 0;
    if (action == 0) {
        if (m_strokePoints >= MaxStrokePoints)
            return false;
        m_strokes.append(Stroke {color, std::max(1, width), {at}});
        m_strokeOpen = true;
        ++m_strokePoints;
    } else if (m_strokeOpen && (action == 2 || action == 1)) {
        Stroke& s = m_strokes.last();
        if (action == 1)
            m_strokeOpen = false;
        if (s.points.last() == at)
            return true;
        if (m_strokePoints >= MaxStrokePoints)
            return false;
        s.points.append(at);
        ++m_strokePoints;
        from = s.points.size() - 1;
    } else {
        return false;
    }
    ++m_version;
    if (!m_composed)
        return true; // the next composition draws it
    const Stroke& s = m_strokes.last();
    QPainter p(&m_rgb);
    p.setRenderHint(QPainter::Antialiasing);
    p.setTransform(m_imageToOutput);
    drawStroke(p, s, from);
    QRectF area(s.points[std::max(0, from - 1)], s.points[from]);
    area = area.normalized().adjusted(-s.width, -s.width, s.width, s.width);
    m_dirty |= m_imageToOutput.mapRect(area).toAlignedRect().adjusted(-2, -2, 2, 2);
    return true;
}

void CamScene::EraseAll()
{
    if (m_strokes.isEmpty())
        return;
    m_strokes.clear();
    m_strokeOpen = false;
    m_strokePoints = 0;
    m_composed = false;
    ++m_version;
}

CamScene::Tile CamScene::Pointer(int action, int nx, int ny)
{
    m_pointer = QPointF(
        qBound(0, nx, 65535) * (m_size.width() - 1) / 65535.0, qBound(0, ny, 65535) * (m_size.height() - 1) / 65535.0);
    m_pointerShown = true;
    if (action == 0)
        m_pointerDown = true;
    else if (action == 1)
        m_pointerDown = false;
    if (action != 0 || m_state.state != ST_VideoControl)
        return TileNone;
    ensureComposed();
    for (int i = 0; i < TileCount; ++i) {
        if (m_tiles[i].contains(m_pointer.toPoint()))
            return Tile(i);
    }
    return TileNone;
}

QString CamScene::displayText(int64_t time, int fps) const
{
    const qint64 ms = fps > 0 ? time * 1000 / fps : 0;
    switch (m_state.state) {
    case ST_Video:
        return QStringLiteral("LIVE ") + clock(ms, false) + (m_state.lamp ? QStringLiteral("  LAMP") : QString());
    case ST_Freeze:
        return QStringLiteral("FREEZE ") + clock(ms, false);
    case ST_Image:
        return QStringLiteral("IMAGE ") + (m_state.shownName.isEmpty() ? QStringLiteral("still") : m_state.shownName);
    case ST_VideoPlay:
        return QStringLiteral("FILM ") + clock(m_state.filmProgress, true);
    case ST_VideoControl:
        return QStringLiteral("CONTROL");
    default:
        return QString::fromLatin1(stateTypeName(m_state.state)).mid(3).toUpper();
    }
}

void CamScene::Fill(uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v, int vStride, int64_t time, int fps)
{
    m_time = time;
    const int W = m_size.width(), H = m_size.height();
    if (IsBars() && (m_state.state == ST_Video || m_state.state == ST_Freeze)) {
        CamPicture::Render(
            y, yStride, u, uStride, v, vStride, W, H, time, m_state.state == ST_Freeze ? m_frozenLook : m_state.look);
    } else {
        ensureComposed();
        if (!m_dirty.isEmpty()) {
            convertRect(m_dirty);
            m_dirty = QRect();
        }
        for (int row = 0; row < H; ++row)
            memcpy(y + std::ptrdiff_t(row) * yStride, m_y.data() + std::ptrdiff_t(row) * W, size_t(W));
        for (int row = 0; row < H / 2; ++row) {
            memcpy(u + std::ptrdiff_t(row) * uStride, m_u.data() + std::ptrdiff_t(row) * (W / 2), size_t(W / 2));
            memcpy(v + std::ptrdiff_t(row) * vStride, m_v.data() + std::ptrdiff_t(row) * (W / 2), size_t(W / 2));
        }
    }

    // The on-screen display, top left.
    const QString text = displayText(time, fps);
    const int boxH = std::max(14, H / 22) & ~1;
    const QFont font = fontOf(boxH * 0.62, true);
    const int boxW = (QFontMetrics(font).horizontalAdvance(text) + boxH) & ~1;
    QImage osd(std::min(boxW, W - 4) & ~1, boxH, QImage::Format_ARGB32);
    osd.fill(Qt::transparent);
    {
        QPainter p(&osd);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 150));
        p.drawRoundedRect(QRectF(osd.rect()), boxH / 4.0, boxH / 4.0);
        p.setPen(m_state.state == ST_Freeze ? QColor(120, 200, 255) : QColor(Qt::white));
        p.setFont(font);
        p.drawText(QRectF(osd.rect()), Qt::AlignCenter, text);
    }
    const int margin = std::max(2, H / 60) & ~1;
    blend(osd, QPoint(margin, margin), m_size, y, yStride, u, uStride, v, vStride);

    if (m_state.state == ST_VideoControl && m_pointerShown)
        blend(m_cursor[m_pointerDown ? 1 : 0], m_pointer.toPoint() - QPoint(1, 1), m_size, y, yStride, u, uStride, v,
            vStride);
}

QImage CamScene::Picture(int64_t time)
{
    if (IsBars() && m_state.state == ST_Video)
        return liveAt(time);
    if (IsBars() && m_state.state == ST_Freeze)
        return CamPicture::RenderImage(m_size, time, m_frozenLook);
    if (m_state.state == ST_Image && !m_state.shown.isNull()) {
        const QImage img = ShownWithStrokes();
        return img.transformed(QTransform().rotate(m_state.imageRotation));
    }
    ensureComposed();
    return m_rgb;
}

QImage CamScene::ShownWithStrokes()
{
    QImage img = m_state.shown.convertToFormat(QImage::Format_RGB32);
    if (m_strokes.isEmpty() || img.isNull())
        return img;
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    for (const Stroke& s : qAsConst(m_strokes))
        drawStroke(p, s, 0);
    return img;
}

QImage CamScene::LiveStill(int64_t time)
{
    if (IsBars())
        return liveAt(time);
    return live();
}
