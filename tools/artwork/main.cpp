// Draws the pictures of the monitor page with QPainter and writes them as PNG files named by
// their resource numbers:
//   327  the dial, 1027 x 1027: a 240-degree scale from lower left to lower right, nine major
//        marks every 30 degrees labelled with the speed (0..6000) above the current (0A..16A),
//        four minor marks between neighbours and a red band at the high end;
//   328  the red speed needle and 329 the yellow current needle, 1027 x 1027, transparent,
//        pointing left (nine o'clock) with the pivot at the image centre;
//   324  the red lamp and 325 the grey lamp, 16 x 16.
// The page turns a needle by its angle in degrees, clockwise on screen, so that 0 points left;
// the scale therefore puts a mark at angle a where a needle turned by a points.
//
// With --icons DIR it draws the program's icon instead, a small dial with its needle on a dark
// rounded square, in the usual sizes of an icon theme: DIR/hicolor/NxN/apps/melsa.png. The build
// runs it so; the icons are not kept in the tree.
#include <QColor>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>
#include <QString>
#include <QTextStream>

#include <cmath>
#include <numbers>

namespace {

constexpr int kDialSize = 1027;
constexpr double kCentre = kDialSize / 2.0;
constexpr int kLampSize = 16;

// The scale: angle -30 is the start (0 rpm, 0 A), every 30 degrees one major mark, 210 the end.
constexpr double kScaleStart = -30.0;
constexpr double kScaleEnd = 210.0;
constexpr int kMajorMarks = 9;
constexpr int kMinorPerSpan = 4;

// The unit vector of a needle turned by angleDegrees clockwise from pointing left (y grows down).
QPointF Direction(double angleDegrees) {
    const double a = angleDegrees * std::numbers::pi / 180.0;
    return {-std::cos(a), -std::sin(a)};
}

QPointF AtRadius(double angleDegrees, double radius) {
    return QPointF(kCentre, kCentre) + Direction(angleDegrees) * radius;
}

// QPainter arcs run counter-clockwise from three o'clock; this converts a needle angle.
double QtArcAngle(double needleDegrees) {
    return 180.0 - needleDegrees;
}

QImage NewImage(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

QImage DrawDial() {
    QImage image = NewImage(kDialSize);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QPointF centre(kCentre, kCentre);

    // Bezel: a brushed-metal ring.
    QLinearGradient bezel(0, 0, kDialSize, kDialSize);
    bezel.setColorAt(0.0, QColor(235, 238, 242));
    bezel.setColorAt(0.45, QColor(140, 146, 155));
    bezel.setColorAt(1.0, QColor(70, 74, 82));
    p.setPen(Qt::NoPen);
    p.setBrush(bezel);
    p.drawEllipse(centre, 512.0, 512.0);
    QLinearGradient inner(kDialSize, kDialSize, 0, 0);
    inner.setColorAt(0.0, QColor(225, 228, 232));
    inner.setColorAt(1.0, QColor(60, 64, 70));
    p.setBrush(inner);
    p.drawEllipse(centre, 492.0, 492.0);

    // Face: dark, lighter towards the middle, so that white marks and texts stand out.
    QRadialGradient face(centre, 480.0, QPointF(kCentre, kCentre - 120.0));
    face.setColorAt(0.0, QColor(58, 64, 74));
    face.setColorAt(0.7, QColor(30, 33, 40));
    face.setColorAt(1.0, QColor(14, 15, 19));
    p.setBrush(face);
    p.drawEllipse(centre, 478.0, 478.0);

    const double outer = 440.0;
    const QRectF arcRect(kCentre - outer, kCentre - outer, 2 * outer, 2 * outer);

    // Red band over the last span of the scale (5250..6000 rpm, 14..16 A).
    const double bandInner = 398.0;
    const double bandFrom = kScaleEnd - 30.0;
    QPainterPath band;
    band.arcMoveTo(arcRect, QtArcAngle(bandFrom));
    band.arcTo(arcRect, QtArcAngle(bandFrom), -(kScaleEnd - bandFrom));
    const QRectF bandRect(kCentre - bandInner, kCentre - bandInner, 2 * bandInner, 2 * bandInner);
    band.arcTo(bandRect, QtArcAngle(kScaleEnd), kScaleEnd - bandFrom);
    band.closeSubpath();
    p.setBrush(QColor(214, 32, 28));
    p.drawPath(band);

    // The scale's outer line.
    QPen line(QColor(245, 245, 245), 5.0, Qt::SolidLine, Qt::FlatCap);
    p.setPen(line);
    p.setBrush(Qt::NoBrush);
    p.drawArc(arcRect, static_cast<int>(QtArcAngle(kScaleStart) * 16),
              static_cast<int>(-(kScaleEnd - kScaleStart) * 16));

    // Major and minor marks.
    const double span = (kScaleEnd - kScaleStart) / (kMajorMarks - 1);
    for (int i = 0; i < kMajorMarks; ++i) {
        const double a = kScaleStart + i * span;
        p.setPen(QPen(QColor(250, 250, 250), 10.0, Qt::SolidLine, Qt::FlatCap));
        p.drawLine(AtRadius(a, outer), AtRadius(a, outer - 62.0));
        if (i + 1 == kMajorMarks) break;
        for (int m = 1; m <= kMinorPerSpan; ++m) {
            const double b = a + m * span / (kMinorPerSpan + 1);
            p.setPen(QPen(QColor(220, 220, 220), 4.0, Qt::SolidLine, Qt::FlatCap));
            p.drawLine(AtRadius(b, outer), AtRadius(b, outer - 32.0));
        }
    }

    // Labels: the speed above the current at each major mark.
    QFont speedFont("DejaVu Sans");
    speedFont.setPixelSize(50);
    speedFont.setBold(true);
    QFont currentFont("DejaVu Sans");
    currentFont.setPixelSize(36);
    currentFont.setBold(true);
    for (int i = 0; i < kMajorMarks; ++i) {
        const double a = kScaleStart + i * span;
        const QPointF at = AtRadius(a, 300.0);
        const QRectF speedBox(at.x() - 90.0, at.y() - 52.0, 180.0, 56.0);
        const QRectF currentBox(at.x() - 90.0, at.y() + 4.0, 180.0, 42.0);
        p.setFont(speedFont);
        p.setPen(i + 1 == kMajorMarks ? QColor(255, 90, 80) : QColor(250, 250, 250));
        p.drawText(speedBox, Qt::AlignCenter, QString::number(i * 750));
        p.setFont(currentFont);
        p.setPen(QColor(245, 200, 40));
        p.drawText(currentBox, Qt::AlignCenter, QString::number(i * 2) + "A");
    }
    p.end();
    return image;
}

// A needle pointing left from the centre: a tapered blade of length length, a short tail and a
// round hub over the pivot.
QImage DrawNeedle(const QColor& colour, double length, double halfWidth, double hubRadius) {
    QImage image = NewImage(kDialSize);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double c = kCentre;

    QPolygonF blade;
    blade << QPointF(c - length, c) << QPointF(c - 40.0, c - halfWidth)
          << QPointF(c + 70.0, c - halfWidth * 0.7) << QPointF(c + 70.0, c + halfWidth * 0.7)
          << QPointF(c - 40.0, c + halfWidth);
    // A soft shadow a little below the blade.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 90));
    p.drawPolygon(blade.translated(4.0, 6.0));

    QLinearGradient shade(c, c - halfWidth, c, c + halfWidth);
    shade.setColorAt(0.0, colour.lighter(135));
    shade.setColorAt(0.5, colour);
    shade.setColorAt(1.0, colour.darker(150));
    p.setBrush(shade);
    p.setPen(QPen(colour.darker(180), 2.0));
    p.drawPolygon(blade);

    QRadialGradient hub(QPointF(c, c), hubRadius, QPointF(c - hubRadius / 3, c - hubRadius / 3));
    hub.setColorAt(0.0, QColor(200, 204, 210));
    hub.setColorAt(1.0, QColor(40, 42, 48));
    p.setBrush(hub);
    p.setPen(QPen(colour.darker(160), 3.0));
    p.drawEllipse(QPointF(c, c), hubRadius, hubRadius);
    p.end();
    return image;
}

QImage DrawLamp(const QColor& colour) {
    QImage image = NewImage(kLampSize);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(kLampSize / 2.0, kLampSize / 2.0);
    QRadialGradient glow(centre, 7.0, QPointF(6.0, 5.5));
    glow.setColorAt(0.0, colour.lighter(170));
    glow.setColorAt(0.6, colour);
    glow.setColorAt(1.0, colour.darker(170));
    p.setBrush(glow);
    p.setPen(QPen(colour.darker(220), 1.0));
    p.drawEllipse(centre, 6.5, 6.5);
    p.end();
    return image;
}

// The program's icon at size x size pixels: drawn for each size (not scaled down from a large
// one), so that the small sizes keep a readable needle.
QImage DrawIcon(int size) {
    QImage image = NewImage(size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0); // drawn on a 64-unit square
    const QRectF square(2, 2, 60, 60);
    QLinearGradient back(0, 2, 0, 62);
    back.setColorAt(0.0, QColor(62, 72, 86));
    back.setColorAt(1.0, QColor(28, 33, 41));
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    p.drawRoundedRect(square, 12, 12);

    // The dial's face and its scale: the same 240 degrees as the monitor page's dial.
    const QPointF centre(32, 35);
    const double radius = 23;
    p.setBrush(QColor(238, 240, 242));
    p.drawEllipse(centre, radius, radius);
    const QRectF arc(centre.x() - radius + 5, centre.y() - radius + 5, 2 * (radius - 5), 2 * (radius - 5));
    const double start = QtArcAngle(kScaleStart);
    const double redFrom = QtArcAngle(kScaleEnd - 50);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(40, 44, 52), size < 32 ? 5.0 : 2.2, Qt::SolidLine, Qt::FlatCap));
    p.drawArc(arc, qRound(start * 16), qRound((redFrom - start) * 16));
    p.setPen(QPen(QColor(214, 32, 32), size < 32 ? 5.0 : 2.6, Qt::SolidLine, Qt::FlatCap));
    p.drawArc(arc, qRound(redFrom * 16), qRound((QtArcAngle(kScaleEnd) - redFrom) * 16));
    if (size >= 32) {
        p.setPen(QPen(QColor(40, 44, 52), 1.6, Qt::SolidLine, Qt::FlatCap));
        for (int i = 0; i < kMajorMarks; ++i) {
            const double a = kScaleStart + i * (kScaleEnd - kScaleStart) / (kMajorMarks - 1);
            const QPointF d = Direction(a);
            p.drawLine(centre + d * (radius - 9), centre + d * (radius - 5));
        }
    }

    // The red needle at two thirds of the scale, and its hub.
    const double angle = kScaleStart + (kScaleEnd - kScaleStart) * 0.62;
    const QPointF tip = centre + Direction(angle) * (radius - 4);
    const QPointF side = Direction(angle + 90) * (size < 32 ? 4.0 : 2.4);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(214, 32, 32));
    p.drawPolygon(QPolygonF({centre + side, tip, centre - side}));
    p.setBrush(QColor(40, 44, 52));
    p.drawEllipse(centre, 4.2, 4.2);
    p.end();
    return image;
}

// Writes the icon in every size of the hicolor theme that desktops ask for.
bool SaveIcons(const QDir& root) {
    bool ok = true;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString folder = QStringLiteral("hicolor/%1x%1/apps").arg(size);
        if (!root.mkpath(folder)) {
            QTextStream(stderr) << "cannot create " << root.filePath(folder) << "\n";
            ok = false;
            continue;
        }
        const QString path = root.filePath(folder + QStringLiteral("/melsa.png"));
        if (!DrawIcon(size).save(path, "PNG")) {
            QTextStream(stderr) << "could not write " << path << "\n";
            ok = false;
        }
    }
    return ok;
}

bool Save(const QImage& image, const QDir& dir, int number) {
    const QString path = dir.filePath(QString::number(number) + ".png");
    const bool ok = image.save(path, "PNG");
    QTextStream(stdout) << (ok ? "wrote " : "could not write ") << path << "\n";
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc == 3 && QLatin1String(argv[1]) == QLatin1String("--icons"))
        return SaveIcons(QDir(QString::fromLocal8Bit(argv[2]))) ? 0 : 1;
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString(MELSA_ARTWORK_DIR);
    QDir dir(out);
    if (!dir.exists() && !QDir().mkpath(out)) {
        QTextStream(stderr) << "cannot create " << out << "\n";
        return 1;
    }
    bool ok = Save(DrawDial(), dir, 327);
    ok = Save(DrawNeedle(QColor(222, 30, 30), 420.0, 18.0, 34.0), dir, 328) && ok;
    ok = Save(DrawNeedle(QColor(246, 196, 24), 340.0, 15.0, 24.0), dir, 329) && ok;
    ok = Save(DrawLamp(QColor(230, 28, 28)), dir, 324) && ok;
    ok = Save(DrawLamp(QColor(150, 150, 150)), dir, 325) && ok;
    return ok ? 0 : 1;
}
