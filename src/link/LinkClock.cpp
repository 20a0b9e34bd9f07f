#include "link/LinkClock.h"

#include <atomic>

namespace {
// Added to the steady clock's reading; zero unless a test moved the clock.
std::atomic<LinkClock::rep> g_offset{0};
} // namespace

LinkClock::time_point LinkClock::now() noexcept {
    return time_point(std::chrono::steady_clock::now().time_since_epoch() + duration(g_offset.load()));
}

void SetLinkClockNow(LinkClock::duration sinceZero) {
    g_offset = (sinceZero - std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ResetLinkClock() {
    g_offset = 0;
}
