// Draws the program's own pictures: the main window's banner (bitmap 144) and the
// icons 128 (window), 129 (close), 130 (update), 131 (open) and 142 (settings).
// Built and run by draw_pictures.sh; the PNGs it writes are committed.
#include <QtGui/QFont>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QRadialGradient>
#include <QtCore/QDir>
#include <QtCore/QString>
#include <cmath>
#include <cstdio>

namespace {

// Used for the Chinese text in the banner. If the family is not installed, Qt picks another font
// and the lettering looks different.
const QString kCjkFamily = QStringLiteral("Noto Sans CJK SC");

QImage NewImage(int w, int h, bool alpha) {
    QImage image(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // A new QImage holds undefined pixels, so it has to be filled before shapes are drawn that do
    // not cover all of it.
    image.fill(alpha ? Qt::transparent : Qt::white);
    return image;
}

// Radar arcs spreading to the right from `origin`.
void DrawArcs(QPainter& p, QPointF origin, double firstRadius, double step, int count, const QColor& colour,
              double width) {
    for (int i = 0; i < count; ++i) {
        const double r = firstRadius + i * step;
        QColor c = colour;
        // Each arc is fainter than the one inside it: four arcs get 1.0, 0.82, 0.64 and 0.46 of
        // the colour's alpha. A seventh arc would get a negative factor, so count must stay at 6
        // or below.
        c.setAlphaF(colour.alphaF() * (1.0 - 0.18 * i));
        p.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap));
        // Qt counts angles in sixteenths of a degree, with 0 at three o'clock. Starting at -40 and
        // spanning 80 degrees centres the arc on the rightward direction.
        p.drawArc(QRectF(origin.x() - r, origin.y() - r, 2 * r, 2 * r), -40 * 16, 80 * 16);
    }
}

// Paints from back to front: sky, map, road, device, waves, text. A null map is allowed and only
// leaves the map out.
QImage Banner(const QImage& map) {
    const int w = 564;
    const int h = 268;
    QImage image = NewImage(w, h, false);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient sky(0, 0, 0, h);
    sky.setColorAt(0.0, QColor("#0b2545"));
    sky.setColorAt(1.0, QColor("#13598b"));
    p.fillRect(image.rect(), sky);

    // China from the province map, faint, on the right: the sea and the
    // neighbouring land (the map's two plain greys and blue) are left out.
    if (!map.isNull()) {
        // The conversion gives each pixel its own alpha value, which the loop needs to make pixels
        // transparent.
        QImage china = map.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < china.height(); ++y) {
            for (int x = 0; x < china.width(); ++x) {
                const QColor c = china.pixelColor(x, y);
                // Saturation runs from 0 to 255. A pale blue such as (170, 190, 210) has
                // saturation about 48 and blue 40 above red, so it is dropped here although the
                // grey test alone would keep it. Pixels that pass both tests become plain white,
                // whatever colour they had.
                const bool blueish = c.blue() > c.red() + 12 && c.saturation() < 60;
                const bool greyish = c.saturation() < 30;
                china.setPixelColor(x, y, (blueish || greyish) ? QColor(Qt::transparent) : QColor(255, 255, 255));
            }
        }
        // The opacity applies to all later drawing as well, so it is set back to 1.0 right after
        // the map.
        p.setOpacity(0.16);
        // The map is stretched to this rectangle, x 246 to 564, whatever its own proportions are.
        p.drawImage(QRectF(w - 318, 4, 318, 263), china);
        p.setOpacity(1.0);
    }

    // A road running into the distance.
    QPainterPath road;
    // The road narrows from 160 pixels at the bottom edge to 16 at y 150, which gives the
    // perspective.
    road.moveTo(40, h);
    road.lineTo(200, h);
    road.lineTo(132, 150);
    road.lineTo(116, 150);
    road.closeSubpath();
    p.fillPath(road, QColor("#2b2d42"));
    p.setPen(QPen(QColor("#f1c40f"), 3, Qt::DashLine));
    // Runs between the middles of the two ends: x 124 lies halfway between 116 and 132, x 120
    // halfway between 40 and 200.
    p.drawLine(QPointF(124, 154), QPointF(120, h));

    // The warning device and its radar waves.
    const QRectF device(84, 112, 80, 34);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#1b1b1f"));
    p.drawRoundedRect(device, 8, 8);
    p.setBrush(QColor("#27ae60"));
    // Insets of 8 on three sides and 34 on the right give a display from x 92 to 130 and leave
    // room for the red lamp centred at x 148.
    p.drawRoundedRect(device.adjusted(8, 8, -34, -8), 3, 3);
    p.setBrush(QColor("#e74c3c"));
    p.drawEllipse(QPointF(device.right() - 16, device.center().y()), 6, 6);
    // The waves start at x 166 with radii 18, 32, 46 and 60. The outermost reaches x 226, or 228
    // with half the pen width, which is where the title box begins. Moving the device or adding an
    // arc would run into the text.
    DrawArcs(p, QPointF(device.right() + 2, device.center().y()), 18, 14, 4, QColor(120, 220, 255, 230), 4);

    // Title and subtitle.
    QFont title(kCjkFamily);
    // Sizes are given in pixels, not points, so the layout does not depend on the screen's
    // resolution.
    title.setPixelSize(46);
    title.setWeight(QFont::Bold);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRectF(228, 44, w - 236, 64), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("数据更新服务"));

    QFont sub(kCjkFamily);
    sub.setPixelSize(19);
    p.setFont(sub);
    p.setPen(QColor("#cde7f7"));
    p.drawText(QRectF(230, 112, w - 236, 30), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("电子狗 · 雷达测速预警仪"));
    p.drawText(QRectF(230, 142, w - 236, 30), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("数据 · 语音 · 程序 在线更新"));

    QFont brand(QStringLiteral("DejaVu Sans"));
    brand.setPixelSize(15);
    brand.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    p.setFont(brand);
    p.setPen(QColor("#f1c40f"));
    p.drawText(QRectF(232, 196, w - 236, 24), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("PELMORA"));
    return image;
}

// The program's icon on a 64 x 64 grid: a device sending radar waves. The
// scalable packaging/icons/pelmora.svg draws the same shapes.
void DrawProgramIcon(QPainter& p) {
    QLinearGradient g(0, 0, 0, 64);
    g.setColorAt(0, QColor("#1f6fb2"));
    g.setColorAt(1, QColor("#0b2545"));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    p.setBrush(QColor("#e74c3c"));
    p.drawEllipse(QPointF(18, 32), 7, 7);
    DrawArcs(p, QPointF(20, 32), 12, 9, 3, QColor(255, 255, 255, 240), 4.5);
}

// The program's icon at `size` pixels, for the desktop's icon theme.
QImage ProgramIcon(int size) {
    QImage image = NewImage(size, size, true);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Scaling the painter instead of a finished picture keeps edges sharp at each size. At 16
    // pixels the factor is 0.25, so the 4.5 wide arcs become about 1.1 pixels.
    p.scale(size / 64.0, size / 64.0);
    DrawProgramIcon(p);
    return image;
}

// An id without a case gives a fully transparent picture, not an error, so a new id in main needs
// a case here.
QImage Icon(int id) {
    const int s = 64;
    QImage image = NewImage(s, s, true);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF full(2, 2, s - 4, s - 4);
    switch (id) {
        case 128:
            DrawProgramIcon(p);
            break;
        case 129: {  // close
            // The gradient's centre lies up and left of the disc's middle, so the disc looks lit
            // from there. The far rim is 40 units away, beyond the radius of 36, and takes the
            // plain end colour.
            QRadialGradient g(QPointF(26, 24), 36);
            g.setColorAt(0, QColor("#ff6b5e"));
            g.setColorAt(1, QColor("#b3261e"));
            p.setPen(Qt::NoPen);
            p.setBrush(g);
            p.drawEllipse(full);
            p.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(21, 21), QPointF(43, 43));
            p.drawLine(QPointF(43, 21), QPointF(21, 43));
            break;
        }
        case 130: {  // update: an arrow into the device
            QRadialGradient g(QPointF(26, 24), 36);
            g.setColorAt(0, QColor("#5fd68a"));
            g.setColorAt(1, QColor("#1e8449"));
            p.setPen(Qt::NoPen);
            p.setBrush(g);
            p.drawEllipse(full);
            QPainterPath arrow;
            // The shaft is 10 wide and the head 26, with the tip at y 45; the bar below starts at
            // 48 and leaves a gap of 3.
            arrow.moveTo(27, 13);
            arrow.lineTo(37, 13);
            arrow.lineTo(37, 31);
            arrow.lineTo(45, 31);
            arrow.lineTo(32, 45);
            arrow.lineTo(19, 31);
            arrow.lineTo(27, 31);
            arrow.closeSubpath();
            p.setBrush(Qt::white);
            p.drawPath(arrow);
            p.fillRect(QRectF(17, 48, 30, 5), Qt::white);
            break;
        }
        case 131: {  // open: a folder
            p.setPen(QPen(QColor("#9a6b00"), 2));
            p.setBrush(QColor("#f5b700"));
            // The back is painted first so that the front flap covers its lower part; both share
            // the outline pen.
            QPainterPath back;
            back.moveTo(6, 14);
            back.lineTo(24, 14);
            back.lineTo(29, 20);
            back.lineTo(58, 20);
            back.lineTo(58, 52);
            back.lineTo(6, 52);
            back.closeSubpath();
            p.drawPath(back);
            p.setBrush(QColor("#ffd54f"));
            QPainterPath front;
            front.moveTo(6, 52);
            front.lineTo(14, 28);
            front.lineTo(62, 28);
            front.lineTo(56, 52);
            front.closeSubpath();
            p.drawPath(front);
            break;
        }
        case 142: {  // settings: a gear
            const QPointF c(32, 32);
            QPainterPath gear;
            const int teeth = 8;
            // Sixteen steps of 22.5 degrees alternate between radius 28 for a tooth and 21 for a
            // gap. Step 0 runs from (60, 32) to about (57.9, 42.7); step 1 starts at the same
            // angle on radius 21, about (51.4, 40.0), and the line between them is the tooth's
            // flank.
            for (int i = 0; i < teeth * 2; ++i) {
                const double a0 = (i * M_PI) / teeth;
                const double a1 = ((i + 1) * M_PI) / teeth;
                const double r = (i % 2 == 0) ? 28 : 21;
                const QPointF p0(c.x() + r * std::cos(a0), c.y() + r * std::sin(a0));
                const QPointF p1(c.x() + r * std::cos(a1), c.y() + r * std::sin(a1));
                // The first point needs moveTo, since a path otherwise begins at (0, 0) and would
                // gain a stray line.
                if (i == 0) gear.moveTo(p0); else gear.lineTo(p0);
                gear.lineTo(p1);
            }
            gear.closeSubpath();
            gear.addEllipse(c, 9, 9);
            // With the odd-even rule the circle inside the outline is a hole, and the transparent
            // background shows through it.
            gear.setFillRule(Qt::OddEvenFill);
            QLinearGradient g(0, 0, 0, s);
            g.setColorAt(0, QColor("#9aa5b1"));
            g.setColorAt(1, QColor("#4a5561"));
            p.setPen(QPen(QColor("#36404a"), 1.5));
            p.setBrush(g);
            p.drawPath(gear);
            break;
        }
        default:
            break;
    }
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt needs the application object before fonts can be used for drawing text.
    QGuiApplication app(argc, argv);
    if (argc == 3 && QString::fromLatin1(argv[1]) == QStringLiteral("--theme-icons")) {
        // The icon theme's sizes: DIR/hicolor/NxN/apps/pelmora.png.
        const QDir out(QString::fromLocal8Bit(argv[2]));
        bool ok = true;
        for (int size : {16, 24, 32, 48, 64, 128, 256}) {
            const QString dir = QStringLiteral("hicolor/%1x%1/apps").arg(size);
            // The old ok comes last in the condition, so one failed size does not keep the others
            // from being tried, yet the failure is remembered. mkpath also creates missing parent
            // folders.
            ok = out.mkpath(dir) && ProgramIcon(size).save(out.filePath(dir + QStringLiteral("/pelmora.png"))) && ok;
        }
        if (!ok) std::fprintf(stderr, "draw_pictures: could not write the theme icons\n");
        return ok ? 0 : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_pictures OUTPUT_DIR (with bitmap_147.png in it)\n"
                             "       draw_pictures --theme-icons DIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // If the map cannot be read, this image is null and the banner is drawn without it.
    const QImage map(out.filePath(QStringLiteral("bitmap_147.png")));
    // The banner has no transparent parts, so it is stored as 24-bit colour; the icons keep their
    // alpha channel.
    bool ok = Banner(map).convertToFormat(QImage::Format_RGB888).save(out.filePath(QStringLiteral("bitmap_144.png")));
    for (int id : {128, 129, 130, 131, 142})
        ok = Icon(id).save(out.filePath(QStringLiteral("icon_%1.png").arg(id))) && ok;
    if (!ok) std::fprintf(stderr, "draw_pictures: could not write the pictures\n");
    // The exit status is 0 when all pictures were saved and 1 when any was not; wrong arguments
    // gave 2 above.
    return ok ? 0 : 1;
}
