#include "widgets/ShellOpen.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#ifdef Q_OS_WIN
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>
#endif

namespace {
std::function<bool(const QString&)> g_hook;
}

bool ShellOpenDocument(const QString& path) {
    if (g_hook) return g_hook(path);
    // A missing file is not handed on: some desktops answer it with a box of their own.
    if (!QFileInfo(path).isFile()) return false;
#ifdef Q_OS_WIN
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
        nullptr, L"open", reinterpret_cast<LPCWSTR>(path.utf16()), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
#elif defined(Q_OS_MACOS)
    return QProcess::startDetached(QStringLiteral("open"), {path});
#else
    // The desktop's opener, given the path as one argument (no shell in between); the platform's
    // own service where there is none.
    if (QProcess::startDetached(QStringLiteral("xdg-open"), {path})) return true;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
#endif
}

void SetShellOpenHookForTesting(std::function<bool(const QString& path)> hook) {
    g_hook = std::move(hook);
}
