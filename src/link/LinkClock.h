// The monotonic clock the command worker paces itself by. It is the steady clock, which counts
// from an unspecified point (on Linux the machine's boot), so its zero is a real moment that a
// machine booted a moment ago is still close to: nothing may take it for "never" or "long ago".
// Tests move the clock to run the worker as on a machine booted a moment ago.
#pragma once

#include <chrono>

struct LinkClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<LinkClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Tests only: from now on LinkClock::now() reads sinceZero past the clock's zero and runs on with
// the steady clock. ResetLinkClock() gives the steady clock back unchanged.
void SetLinkClockNow(LinkClock::duration sinceZero);
void ResetLinkClock();
