// Crash dumps on Windows: the unhandled-exception filter writes a full-memory minidump through
// the debug-help library and lets the process end without the system's crash dialog.
#include "platform/CrashDump.h"

#include <windows.h>
// dbghelp.h needs windows.h first.
#include <dbghelp.h>

#include <atomic>
#include <cwchar>
#include <string>

#include "platform/AppPaths.h"

namespace {

wchar_t g_folder[MAX_PATH * 2];
std::atomic<bool> g_installed{false};

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* info) {
    WriteCrashDump(info);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

void RefreshCrashClock() {} // the filter asks the system for the local time itself

void InstallCrashFilter() {
    if (g_installed.exchange(true)) return;
    const std::string folder = AppFoldersOfThisProgram().crashDumps;
    const int n = MultiByteToWideChar(CP_UTF8, 0, folder.c_str(), -1, g_folder, MAX_PATH * 2);
    if (n <= 0) g_folder[0] = L'\0';
    SetUnhandledExceptionFilter(CrashFilter);
}

void WriteCrashDump(const CrashExceptionInfo* info) {
    if (g_folder[0] == L'\0') return;
    // Every missing level of the folder (an installed copy's lies under the user's folders).
    wchar_t level[MAX_PATH * 2];
    wcsncpy(level, g_folder, MAX_PATH * 2 - 1);
    level[MAX_PATH * 2 - 1] = L'\0';
    for (size_t i = 1; level[i] != L'\0'; ++i) {
        if (level[i] != L'\\') continue;
        level[i] = L'\0';
        CreateDirectoryW(level, nullptr);
        level[i] = L'\\';
    }
    CreateDirectoryW(g_folder, nullptr);
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t path[MAX_PATH * 2 + 32];
    swprintf(path, sizeof path / sizeof path[0], L"%ls\\%04d-%02d-%02d %02d%02d%02d.dmp", g_folder, now.wYear,
             now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE || file == nullptr) return;
    MINIDUMP_EXCEPTION_INFORMATION exception{};
    exception.ThreadId = GetCurrentThreadId();
    exception.ExceptionPointers = const_cast<EXCEPTION_POINTERS*>(info);
    exception.ClientPointers = FALSE;
    MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpWithFullMemory,
                      info ? &exception : nullptr, nullptr, nullptr);
    FlushFileBuffers(file);
    CloseHandle(file);
}
