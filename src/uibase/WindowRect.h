// Window places in the settings file: the monitor-list window's in section "COM" (TOP, LEFT,
// WIDTH, HEIGHT) and the main window's in section "WINDOW" (LEFT, TOP, WIDTH, HEIGHT, MAXIMIZED).
// Both store the window's inner rectangle (without title bar and frame) in screen coordinates
// and restore that same rectangle, so a window comes back exactly where it was closed.
#pragma once

#include <QRect>
#include <QSize>

class QWidget;

// Writes the monitor-list window's inner rectangle; creates the file when needed.
void SaveWindowRect(QWidget* window);
// Puts the monitor-list window back at the stored rectangle. Without one, or when the stored one
// lies off every screen, the window keeps its size and goes to the top left of the primary
// screen's available area, title bar included.
void RestoreWindowRect(QWidget* window);

// True when a window with inner rectangle rect would show its top edge (where the title bar is)
// on one of the screens.
bool IsPlaceVisible(const QRect& rect);

// The main window: stored place and size. When none is stored (or it lies off every screen) it
// opens at FirstMainWindowPlace beside the monitor-list window (inner rectangle listWindow), or,
// without one, at firstSize (clamped into the available screen) centred.
void SaveMainWindowPlace(QWidget* window);
void RestoreMainWindowPlace(QWidget* window, const QSize& firstSize, const QRect& listWindow = QRect());

// Room kept for a window's title bar above its inner rectangle, and for its frame at each side.
constexpr int kTitleBarAllowance = 40;
constexpr int kFrameAllowance = 4;

// The main window's first inner rectangle on a screen whose available area is area, with the
// monitor-list window (always above the main window) at inner rectangle list: to the right of
// the list window, level with it, firstSize wide or as wide as the screen leaves but at least
// minimumSize wide, so that neither window covers the other. Where the screen leaves too little
// room for that, the main window keeps the right edge of the screen at its minimum width (the
// least of it under the list window) and sits one title bar lower, so that the list window's
// title bar stays clear. The height is firstSize's, or what the screen leaves below the top.
QRect FirstMainWindowPlace(const QRect& area, const QRect& list, const QSize& firstSize,
                           const QSize& minimumSize);
