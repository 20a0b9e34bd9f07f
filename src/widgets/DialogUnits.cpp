/*
 * Converts dialog units to pixels from a font's base units. DialogFont gives the platform's
 * general font at 8 points. DialogBaseUnits measures a font, and the font overloads of
 * DialogUnitsToPixels measure it again on each call before using the pure base-unit overloads.
 * Every coordinate goes through MulDivRound, which rounds to the nearest pixel.
 */
#include "widgets/DialogUnits.h"

#include <QFontDatabase>
#include <QFontMetrics>

#include <cstdint>

QFont DialogFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(8);
    return font;
}

QSize DialogBaseUnits(const QFont& dialogFont) {
    const QFontMetrics metrics(dialogFont);
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Width of 52 letters / 52, rounded: (width / 26 + 1) / 2.
    return QSize((letters / 26 + 1) / 2, metrics.ascent() + metrics.descent());
}

int MulDivRound(int a, int b, int c) {
    if (c == 0) return -1;
    // The 64-bit product cannot overflow for int inputs. The sign is dealt with apart, so adding
    // half of |c| rounds halves away from zero: 3 * 7 / 4 = 21 → (21 + 2) / 4 = 5, and -3 * 5 / 2
    // = -15 → -(15 + 1) / 2 = -8.
    const int64_t product = static_cast<int64_t>(a) * b;
    const int64_t half = (c < 0 ? -static_cast<int64_t>(c) : c) / 2;
    const bool negative = (product < 0) != (c < 0);
    const int64_t magnitude = (product < 0 ? -product : product) + half;
    const int64_t quotient = magnitude / (c < 0 ? -static_cast<int64_t>(c) : c);
    return static_cast<int>(negative ? -quotient : quotient);
}

QPoint DialogUnitsToPixels(int baseX, int baseY, QPoint dlu) {
    return {MulDivRound(dlu.x(), baseX, 4), MulDivRound(dlu.y(), baseY, 8)};
}

QSize DialogUnitsToPixels(int baseX, int baseY, QSize dlu) {
    return {MulDivRound(dlu.width(), baseX, 4), MulDivRound(dlu.height(), baseY, 8)};
}

// Edges are rounded one by one, so rectangles that touch in dialog units still touch in pixels.
// With baseX 7, x 5 and width 10: left (35 + 2) / 4 = 9 and right (105 + 2) / 4 = 26, giving width
// 17, where a width rounded alone would be 18.
QRect DialogUnitsToPixels(int baseX, int baseY, const QRect& dlu) {
    const int left = MulDivRound(dlu.x(), baseX, 4);
    const int top = MulDivRound(dlu.y(), baseY, 8);
    const int right = MulDivRound(dlu.x() + dlu.width(), baseX, 4);
    const int bottom = MulDivRound(dlu.y() + dlu.height(), baseY, 8);
    return QRect(left, top, right - left, bottom - top);
}

QPoint DialogUnitsToPixels(const QFont& dialogFont, QPoint dlu) {
    const QSize base = DialogBaseUnits(dialogFont);
    return DialogUnitsToPixels(base.width(), base.height(), dlu);
}

QSize DialogUnitsToPixels(const QFont& dialogFont, QSize dlu) {
    const QSize base = DialogBaseUnits(dialogFont);
    return DialogUnitsToPixels(base.width(), base.height(), dlu);
}

QRect DialogUnitsToPixels(const QFont& dialogFont, const QRect& dlu) {
    const QSize base = DialogBaseUnits(dialogFont);
    return DialogUnitsToPixels(base.width(), base.height(), dlu);
}
