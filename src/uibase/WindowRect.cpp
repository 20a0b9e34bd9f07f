/*
 * Stores window rectangles as four integer keys in the settings file and picks where a window
 * opens when no stored place is usable. ReadRect turns the keys into a rectangle, or an invalid
 * one when any key is absent or the size is not positive. IsPlaceVisible then decides whether that
 * rectangle is used at all. The monitor-list window falls back to the primary screen's top left at
 * its own size; the main window falls back to a place beside the list window or to a centred
 * rectangle.
 */
#include "uibase/WindowRect.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <climits>
#include <string>

#include "link/SerialLink.h"
#include "platform/IniFile.h"

namespace {

// INT_MIN marks an absent key, so zero or negative left and top values still count as stored.
constexpr int kMissing = INT_MIN;

QRect ReadRect(const char* section, const char* leftKey, const char* topKey) {
    const std::string path = SettingsFilePath();
    const int left = ReadIniInt(path, section, leftKey, kMissing);
    const int top = ReadIniInt(path, section, topKey, kMissing);
    const int width = ReadIniInt(path, section, "WIDTH", kMissing);
    const int height = ReadIniInt(path, section, "HEIGHT", kMissing);
    // The invalid QRect returned here fails IsPlaceVisible, which sends callers to their default
    // place.
    if (left == kMissing || top == kMissing || width == kMissing || height == kMissing || width <= 0 ||
        height <= 0)
        return QRect();
    return QRect(left, top, width, height);
}

QRect PrimaryArea() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

} // namespace

bool IsPlaceVisible(const QRect& rect) {
    if (!rect.isValid()) return false;
    // The strip along the top edge must lie on a screen far enough to grab the title bar.
    const QRect strip(rect.left(), rect.top() - 1, rect.width(), 2);
    // Example: rect (100, 50, 800, 600) gives strip (100, 49, 800, 2); on a screen available from
    // y 0 and wider than 900 it overlaps 800 columns, at least min(800, 100), so the place counts
    // as visible.
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect visible = strip.intersected(screen->availableGeometry());
        if (visible.width() >= std::min(rect.width(), 100) && rect.top() >= screen->geometry().top())
            return true;
    }
    return false;
}

void SaveWindowRect(QWidget* window) {
    if (!window) return;
    const QRect r = window->geometry();
    WriteIniStrings(SettingsFilePath(), "COM",
                    {{"TOP", std::to_string(r.top())},
                     {"LEFT", std::to_string(r.left())},
                     {"WIDTH", std::to_string(r.width())},
                     {"HEIGHT", std::to_string(r.height())}});
}

void RestoreWindowRect(QWidget* window) {
    if (!window) return;
    const QRect stored = ReadRect("COM", "LEFT", "TOP");
    if (IsPlaceVisible(stored)) {
        window->setGeometry(stored);
    } else {
        const QRect area = PrimaryArea();
        // Only shrinks: 10 pixels stay free at each side, and the title bar's room plus 10 at the
        // bottom.
        const QSize size = window->size().boundedTo(area.size() - QSize(20, kTitleBarAllowance + 10));
        window->setGeometry(QRect(area.topLeft() + QPoint(10, kTitleBarAllowance), size));
    }
    window->update();
}

void SaveMainWindowPlace(QWidget* window) {
    if (!window) return;
    const bool maximized = window->isMaximized();
    // A maximised window keeps the place it had before, so that it can be restored to it.
    const QRect r = maximized ? window->normalGeometry() : window->geometry();
    WriteIniStrings(SettingsFilePath(), "WINDOW",
                    {{"LEFT", std::to_string(r.left())},
                     {"TOP", std::to_string(r.top())},
                     {"WIDTH", std::to_string(r.width())},
                     {"HEIGHT", std::to_string(r.height())},
                     {"MAXIMIZED", maximized ? "1" : "0"}});
}

void RestoreMainWindowPlace(QWidget* window, const QSize& firstSize, const QRect& listWindow) {
    if (!window) return;
    const QRect stored = ReadRect("WINDOW", "LEFT", "TOP");
    if (IsPlaceVisible(stored)) {
        // A stored size below the window's current minimum is widened to that minimum.
        window->setGeometry(QRect(stored.topLeft(), stored.size().expandedTo(window->minimumSize())));
        if (ReadIniInt(SettingsFilePath(), "WINDOW", "MAXIMIZED", 0) == 1)
            window->setWindowState(window->windowState() | Qt::WindowMaximized);
        return;
    }
    const QRect area = PrimaryArea();
    if (listWindow.isValid()) {
        window->setGeometry(FirstMainWindowPlace(area, listWindow, firstSize, window->minimumSize()));
        return;
    }
    // Example: on area (0, 0, 1920, 1040) a firstSize of 1000 x 1100 is clamped to 1000 x 1000,
    // centred at top 20, then moved down to top 40.
    const QSize size = firstSize.boundedTo(area.size() - QSize(0, kTitleBarAllowance));
    QRect place(QPoint(0, 0), size);
    place.moveCenter(area.center());
    place.moveTop(std::max(place.top(), area.top() + kTitleBarAllowance));
    window->setGeometry(place);
}

QRect FirstMainWindowPlace(const QRect& area, const QRect& list, const QSize& firstSize,
                           const QSize& minimumSize) {
    const int areaRight = area.right() + 1 - kFrameAllowance; // the last inner column plus one
    const int areaBottom = area.bottom() + 1 - kFrameAllowance;
    // Beside the list window: past its right frame and the main window's own left frame.
    const int besideLeft = list.right() + 1 + 2 * kFrameAllowance;
    // Example: area (0, 0, 1920, 1040) and list (0, 0, 600, 400) give areaRight 1916, besideLeft
    // 608 and besideRoom 1308.
    const int besideRoom = areaRight - besideLeft;
    int left = 0, top = 0, width = 0;
    if (besideRoom >= minimumSize.width()) {
        left = besideLeft;
        top = list.top();
        width = std::min(firstSize.width(), besideRoom);
    } else {
        // Too little room beside the list: the minimum width, or less on a narrow screen, against
        // the right edge but never left of the area.
        width = std::min({firstSize.width(), minimumSize.width(), area.width()});
        left = std::max(area.left(), areaRight - width);
        top = list.top() + kTitleBarAllowance;
    }
    // The height the screen leaves, at least the minimum: a window too tall for the room moves up,
    // never above the first title bar's room.
    const int wanted = std::max(std::min(firstSize.height(), areaBottom - top), minimumSize.height());
    // Example: areaBottom 1036, top 400, firstSize height 900, minimum 700: wanted is max(636,
    // 700) = 700, and 1100 exceeds 1036, so top moves up to max(40, 336) = 336.
    if (top + wanted > areaBottom) top = std::max(area.top() + kTitleBarAllowance, areaBottom - wanted);
    // On a screen too short for the minimum even at top 40, the height stays at the minimum and
    // reaches below areaBottom.
    const int height = std::min(wanted, std::max(areaBottom - top, minimumSize.height()));
    return QRect(left, top, width, height);
}
