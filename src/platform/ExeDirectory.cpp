/*
 * Finds the running executable's folder: on Windows from the process's module file name, elsewhere
 * from the /proc/self/exe link, with "." when that link cannot be read.
 */
#include "platform/ExeDirectory.h"

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

std::string GetExeDirectory() {
#ifdef _WIN32
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    const auto u8 = std::filesystem::path(path).parent_path().u8string();
    return std::string(u8.begin(), u8.end());
#else
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    return exe.parent_path().string();
#endif
}
