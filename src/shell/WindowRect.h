// The monitor-list window's place in the settings file (section "COM": TOP, LEFT, WIDTH, HEIGHT).
#pragma once

class QWidget;

// Writes the window's outer rectangle in screen coordinates; creates the file when needed.
void SaveWindowRect(QWidget* window);
// Moves the window to the stored rectangle: TOP and LEFT default to 10, WIDTH and HEIGHT to the
// window's current client size.
void RestoreWindowRect(QWidget* window);
