// The process-wide crash filter: when a fault or an exception that nothing caught ends the
// process, a full-memory dump of it is written to "log/YYYY-MM-DD HHMMSS.dmp" beside the
// executable, named by the local time of the crash.
//
// On Windows the dump is a minidump with full memory, written by the debug-help library from the
// unhandled-exception filter. On Linux it is an ELF core file (the faulting thread's registers,
// its signal, the auxiliary vector, the mapped files and every readable mapping), written from
// the handler of the fatal signals with async-signal-safe calls only; `gdb <program> <dump>`
// shows the faulting thread's backtrace. An exception that nothing caught ends in abort(), whose
// signal is caught the same way.
#pragma once

#include <cstdio>
#include <string>

#ifdef _WIN32
struct _EXCEPTION_POINTERS;
using CrashExceptionInfo = _EXCEPTION_POINTERS;
#else
#include <signal.h>
// What the signal handler was given: the signal, its information and the interrupted context.
struct CrashExceptionInfo {
    int signal = 0;
    const siginfo_t* info = nullptr;
    const void* context = nullptr; // ucontext_t of the faulting thread
};
#endif

// Installs the crash filter for the rest of the process; later calls do nothing. The dump
// folder is taken from the executable's directory at this point.
void InstallCrashFilter();

// Writes the dump file for the given exception information (may be null: the dump then names
// no faulting context). Reports nothing; no dump is written when the folder or file cannot be
// created. Needs InstallCrashFilter first.
void WriteCrashDump(const CrashExceptionInfo* info);

// The signal handler cannot ask for the local time zone; the offset is taken when the filter is
// installed and whenever this is called (the main window calls it once a minute, so a change of
// daylight-saving time shows in the next dump's name).
void RefreshCrashClock();

// The dump file name for a local time: "YYYY-MM-DD HHMMSS.dmp". (The signal handler builds the
// same name without snprintf, which is not async-signal-safe.)
inline std::string CrashDumpFileName(int year, int month, int day, int hour, int minute, int second) {
    char name[64];
    std::snprintf(name, sizeof name, "%04d-%02d-%02d %02d%02d%02d.dmp", year, month, day, hour, minute,
                  second);
    return name;
}
