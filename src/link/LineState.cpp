#include "link/LineState.h"

using std::chrono::milliseconds;

CSerialPortDevice g_SerialPort;

namespace {

// After a reply that did not come whole, the line must stay quiet this long before the next
// request goes out; what arrives meanwhile is dropped.
std::atomic<long long> g_lateReplyQuietMs{500};
// Frames nobody asked for, seen since the start.
std::atomic<unsigned long long> g_unaskedFrames{0};

} // namespace

std::recursive_mutex& SerialPortLock() {
    static std::recursive_mutex lock;
    return lock;
}

void SetLateReplyQuiet(milliseconds quiet) {
    g_lateReplyQuietMs = quiet.count();
}

milliseconds LateReplyQuiet() {
    return milliseconds(g_lateReplyQuietMs.load());
}

void NoteUnaskedFrame() {
    ++g_unaskedFrames;
}

unsigned long long UnaskedFrameCount() {
    return g_unaskedFrames.load();
}

std::optional<std::chrono::steady_clock::time_point>& LineBusyUntil() {
    static std::optional<std::chrono::steady_clock::time_point> busyUntil;
    return busyUntil;
}

void NoteLineOpened() {
    LineBusyUntil() = std::chrono::steady_clock::now();
}

std::atomic<bool>& LinkStopFlag() {
    static std::atomic<bool> stop{false};
    return stop;
}
