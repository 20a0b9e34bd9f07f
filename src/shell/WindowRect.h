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

// The main window: stored place and size, or firstSize (clamped into the available screen,
// centred) when none is stored or it lies off every screen.
void SaveMainWindowPlace(QWidget* window);
void RestoreMainWindowPlace(QWidget* window, const QSize& firstSize);
