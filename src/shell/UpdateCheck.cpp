#include "shell/UpdateCheck.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <unordered_map>

#include "link/SerialLink.h"
#include "platform/AppPaths.h"
#include "update/MTVersion.h"
#include "uibase/UiThread.h"

namespace {

struct UpdateLibrary {
    QLibrary library;
    MTUpdateInitFunction init = nullptr;
    MTUpdateAutoFunction automatic = nullptr;
};

// Loaded on first use and kept for the life of the process.
UpdateLibrary& Library() {
    static UpdateLibrary* loaded = [] {
        auto* lib = new UpdateLibrary;
#ifdef Q_OS_WIN
        const char* suffix = ".dll";
#else
        const char* suffix = ".so";
#endif
        lib->library.setFileName(QString::fromStdString(AppFoldersOfThisProgram().updateLibrary) +
                                 QStringLiteral("/MTVersion") + QLatin1String(suffix));
        if (lib->library.load()) {
            lib->init = reinterpret_cast<MTUpdateInitFunction>(lib->library.resolve("MTUpdateInit"));
            lib->automatic = reinterpret_cast<MTUpdateAutoFunction>(lib->library.resolve("MTUpdateAuto"));
        }
        return lib;
    }();
    return *loaded;
}

UpdateInitHook g_initHook = nullptr;
UpdateAutoHook g_autoHook = nullptr;

// The window a frame's checks answer to. A mailbox lives until the process ends, since a check
// may answer after its frame is gone (the window pointer is then empty); the library may post
// from any thread, and the message is handed to the window's thread. Used on the window's thread.
struct FrameMailbox
#ifndef Q_OS_WIN
    : MTWindow
#endif
{
    QPointer<QWidget> window;
    UpdateResultHandler onResult;
};

FrameMailbox& Mailbox(CMainFrame* frame) {
    static std::unordered_map<CMainFrame*, std::unique_ptr<FrameMailbox>> boxes;
    std::unique_ptr<FrameMailbox>& box = boxes[frame];
    if (!box) box = std::make_unique<FrameMailbox>();
    return *box;
}

#ifndef Q_OS_WIN
void PostToFrame(MTWindow* self, unsigned message, uintptr_t wParam, intptr_t lParam) {
    auto* box = static_cast<FrameMailbox*>(self);
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    PostToUiThread(app, [box, message, wParam, lParam] {
        if (box->window && box->onResult && message == WM_UPDATE_CHECK_RESULT) box->onResult(wParam, lParam);
    });
}

MTWindowHandle WindowHandle(CMainFrame* frame) {
    FrameMailbox& box = Mailbox(frame);
    box.post = PostToFrame;
    return &box;
}
#else
MTWindowHandle WindowHandle(CMainFrame* frame) {
    QWidget* window = Mailbox(frame).window;
    return window ? reinterpret_cast<HWND>(window->winId()) : nullptr;
}
#endif

} // namespace

#ifdef Q_OS_WIN
bool HandleUpdateCheckMessage(CMainFrame* frame, void* message, qintptr* result) {
    const auto* msg = static_cast<const MSG*>(message);
    if (msg->message != WM_UPDATE_CHECK_RESULT) return false;
    const FrameMailbox& box = Mailbox(frame);
    if (!box.onResult) return false;
    *result = box.onResult(static_cast<uintptr_t>(msg->wParam), static_cast<intptr_t>(msg->lParam));
    return true;
}
#endif

void SetUpdateCheckWindow(CMainFrame* frame, QWidget* window, UpdateResultHandler onResult) {
    FrameMailbox& box = Mailbox(frame);
    box.window = window;
    box.onResult = std::move(onResult);
}

void CallMTUpdateInit(bool manual, CMainFrame* frame) {
    if (g_initHook) return g_initHook(manual, frame);
    if (UpdateLibrary& lib = Library(); lib.init) lib.init(manual ? 1 : 0, 1, WindowHandle(frame));
}

void CallMTUpdateAuto(int32_t value) {
    if (g_autoHook) return g_autoHook(value);
    if (UpdateLibrary& lib = Library(); lib.automatic) lib.automatic(value);
}

void SetUpdateHooksForTesting(UpdateInitHook init, UpdateAutoHook automatic) {
    g_initHook = init;
    g_autoHook = automatic;
}
