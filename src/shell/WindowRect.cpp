#include "shell/WindowRect.h"

#include <QWidget>
#include <string>

#include "link/SerialLink.h"
#include "platform/IniFile.h"

void SaveWindowRect(QWidget* window) {
    if (!window) return;
    const QRect r = window->frameGeometry();
    WriteIniStrings(SettingsFilePath(), "COM",
                    {{"TOP", std::to_string(r.top())},
                     {"LEFT", std::to_string(r.left())},
                     {"WIDTH", std::to_string(r.width())},
                     {"HEIGHT", std::to_string(r.height())}});
}

void RestoreWindowRect(QWidget* window) {
    if (!window) return;
    const std::string path = SettingsFilePath();
    const int top = ReadIniInt(path, "COM", "TOP", 10);
    const int left = ReadIniInt(path, "COM", "LEFT", 10);
    const int width = ReadIniInt(path, "COM", "WIDTH", window->width());
    const int height = ReadIniInt(path, "COM", "HEIGHT", window->height());
    // The stored size is the outer size: take the frame's decorations off for the client area.
    const QRect frame = window->frameGeometry();
    const int extraW = frame.width() - window->width();
    const int extraH = frame.height() - window->height();
    window->resize(std::max(1, width - extraW), std::max(1, height - extraH));
    window->move(left, top);
    window->update();
}
