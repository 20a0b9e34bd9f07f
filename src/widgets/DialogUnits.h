// Dialog units to pixels, the way the dialog templates of the pages were laid out: one
// horizontal unit is a quarter of the dialog font's average character width, one vertical unit
// an eighth of its height.
#pragma once

#include <QFont>
#include <QPoint>
#include <QRect>
#include <QSize>

// The font of the pages' dialog templates ("MS Shell Dlg", 8 points): the platform's default user
// interface font at 8 points.
QFont DialogFont();

// The base units of a font: x the average width of the 52 Latin letters, rounded to the nearest
// pixel; y the character height (ascent plus descent).
QSize DialogBaseUnits(const QFont& dialogFont);

// a * b / c with the exact product, rounded to the nearest integer, halves away from zero;
// -1 when c is 0.
int MulDivRound(int a, int b, int c);

// Pure conversions on given base units: x pixels = MulDivRound(x, baseX, 4), y pixels =
// MulDivRound(y, baseY, 8). A rectangle converts its left, top, right and bottom edges, so its
// pixel size is the difference of the converted edges.
QPoint DialogUnitsToPixels(int baseX, int baseY, QPoint dlu);
QSize DialogUnitsToPixels(int baseX, int baseY, QSize dlu);
QRect DialogUnitsToPixels(int baseX, int baseY, const QRect& dlu);

QPoint DialogUnitsToPixels(const QFont& dialogFont, QPoint dlu);
QSize DialogUnitsToPixels(const QFont& dialogFont, QSize dlu);
QRect DialogUnitsToPixels(const QFont& dialogFont, const QRect& dlu);
