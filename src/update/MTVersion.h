/* The update-check library, loaded by the program at run time by its name "MTVersion"
 * (MTVersion.dll on Windows, MTVersion.so elsewhere) from the executable's directory, or for an
 * installed copy from <prefix>/lib/melsa (platform/AppPaths.h).
 *
 * MTUpdateInit(manual, 1, window) starts a check and answers with the message
 * WM_UPDATE_CHECK_RESULT (5024) to the window, wParam holding the outcome:
 *   0  automatic updating is switched off (only on the check at start-up, once: the library
 *      switches it back on, and the program calls MTUpdateAuto(1) when the user declines)
 *   1  the feed could not be reached (no feed set, no network, no such file, a broken answer)
 *   2  the program is up to date
 *   3  a newer version exists; its download page is opened in the desktop's browser
 * The check runs on a thread of the library; the answer comes later, never during the call.
 * The check at start-up (manual 0) answers only 0 and 3, so a machine without network starts
 * quietly; a manual check always answers.
 *
 * MTUpdateAuto(1): the user declined switching automatic updating on: it is switched off again,
 * and the start-up check neither checks nor asks any more. MTUpdateAuto(0) switches it on.
 *
 * Settings, in the program's "Melsa.ini", section "UPDATE":
 *   FEED  where the version feed lies: an http:// or https:// address, a file:// address or a
 *         local path (a relative one lies beside the settings file). The feed is text of "key=value" lines:
 * "version=1.2.0" (required) and "url=https://..." (the download page, optional). AUTO  1 (default) automatic
 * updating on, 0 off. ASK   1 (default) the start-up check asks while AUTO is 0; 0 never asks.
 */
#ifndef MELSA_MTVERSION_H
#define MELSA_MTVERSION_H

#include <stdint.h>

#ifdef _WIN32
#include <windows.h>
typedef HWND MTWindowHandle;
#define MTVERSION_EXPORT __declspec(dllexport)
#else
/* Outside Windows the window handle is a mailbox the program provides; post() may be called
 * from any thread and hands the message to the window's own thread. */
typedef struct MTWindow {
    void (*post)(struct MTWindow* self, unsigned int message, uintptr_t wParam, intptr_t lParam);
} MTWindow;
typedef MTWindow* MTWindowHandle;
#define MTVERSION_EXPORT __attribute__((visibility("default")))
#endif

#define MT_WM_UPDATE_CHECK_RESULT 5024u

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*MTUpdateInitFunction)(uint8_t manual, int32_t constantOne, MTWindowHandle window);
typedef void (*MTUpdateAutoFunction)(int32_t value);
typedef void (*MTUpdateSettingsPathFunction)(const char* iniPath);

MTVERSION_EXPORT int MTUpdateInit(uint8_t manual, int32_t constantOne, MTWindowHandle window);
MTVERSION_EXPORT void MTUpdateAuto(int32_t value);
/* Reads and writes the settings in another file than the program's "Melsa.ini" (for tests);
 * null or empty goes back to that file. */
MTVERSION_EXPORT void MTUpdateSettingsPath(const char* iniPath);

#ifdef __cplusplus
}
#endif

#endif
