// The program's side of the update check: loads the update library from the executable's
// directory and gives it a window to answer to.
#pragma once

#include <QtGlobal>

#include <cstdint>
#include <functional>

class CMainFrame;
class QWidget;

constexpr unsigned WM_UPDATE_CHECK_RESULT = 5024;

// The window a frame's checks answer to, and what it does with a result: the frame registers
// itself before it asks. The frame stays opaque here, so this file knows nothing of the window
// that uses it; a frame made later at the same address takes the registration over.
using UpdateResultHandler = std::function<long(uintptr_t wParam, intptr_t lParam)>;
void SetUpdateCheckWindow(CMainFrame* frame, QWidget* window, UpdateResultHandler onResult);

// The library's two calls; both do nothing when the library is missing.
void CallMTUpdateInit(bool manual, CMainFrame* frame);
void CallMTUpdateAuto(int32_t value);

#ifdef _WIN32
// The library posts its answer to the frame's native window: hands a WM_UPDATE_CHECK_RESULT
// message (a MSG) to the frame; false for any other message.
bool HandleUpdateCheckMessage(CMainFrame* frame, void* message, qintptr* result);
#endif

// For tests: replaces the library's two calls (null restores the library's own).
using UpdateInitHook = void (*)(bool manual, CMainFrame* frame);
using UpdateAutoHook = void (*)(int32_t value);
void SetUpdateHooksForTesting(UpdateInitHook init, UpdateAutoHook automatic);
