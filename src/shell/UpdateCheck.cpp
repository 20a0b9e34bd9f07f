#include "shell/UpdateCheck.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QMetaObject>
#include <QPointer>

#include <memory>
#include <unordered_map>

#include "link/SerialLink.h"
#include "platform/AppPaths.h"
#include "update/MTVersion.h"
#include "shell/MainFrame.h"
#include "shell/UiThread.h"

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

#ifndef Q_OS_WIN
// The window handle the library answers to: the library may post from any thread; the message
// is handed to the window's thread and reaches the main frame if it still exists. A mailbox
// lives until the process ends, since a check may answer after its frame is gone; a frame
// created at the same address takes over the mailbox.
struct FrameMailbox : MTWindow {
    QPointer<CMainFrame> frame; // read on the window's thread only
};

void PostToFrame(MTWindow* self, unsigned message, uintptr_t wParam, intptr_t lParam) {
    auto* box = static_cast<FrameMailbox*>(self);
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    PostToUiThread(app, [box, message, wParam, lParam] {
        if (box->frame && message == WM_UPDATE_CHECK_RESULT) box->frame->OnUpdateCheckResult(wParam, lParam);
    });
}

MTWindowHandle WindowHandle(CMainFrame* frame) {
    static std::unordered_map<CMainFrame*, std::unique_ptr<FrameMailbox>> boxes;
    std::unique_ptr<FrameMailbox>& box = boxes[frame];
    if (!box) {
        box = std::make_unique<FrameMailbox>();
        box->post = PostToFrame;
    }
    box->frame = frame;
    return box.get();
}
#else
MTWindowHandle WindowHandle(CMainFrame* frame) {
    return reinterpret_cast<HWND>(frame->winId());
}
#endif

} // namespace

#ifdef Q_OS_WIN
bool HandleUpdateCheckMessage(CMainFrame* frame, void* message, qintptr* result) {
    const auto* msg = static_cast<const MSG*>(message);
    if (msg->message != WM_UPDATE_CHECK_RESULT) return false;
    *result =
        frame->OnUpdateCheckResult(static_cast<uintptr_t>(msg->wParam), static_cast<intptr_t>(msg->lParam));
    return true;
}
#endif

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
