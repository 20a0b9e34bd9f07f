// A trace on the link: the span that covers the chosen channels read back to back, one sample per
// reply stamped with the PC's receive time, fed to a capture until it is complete (or, repeating,
// until stopped). It runs on the thread that owns the link: the command-line tool's only thread,
// or the worker through CSerialCommandTrace, which holds the port for the whole trace so that
// queued commands wait and the monitor read pauses until it ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/SerialCommand.h"
#include "trace/TraceCapture.h"

namespace trace {

struct TraceRequest {
    std::vector<Channel> channels; // shown and exported; the trigger's channel is read as well
    Trigger trigger;
    double lengthSeconds = 1;
    double preFraction = 0;
    bool repeat = false;              // arm again after each capture until stopped
    double triggerTimeoutSeconds = 0; // no trigger within this long ends the trace (0: wait on)
};

// The span a request reads: its channels and its trigger's channel.
Span RequestSpan(const TraceRequest& request);

struct TraceHooks {
    std::function<bool()> stopRequested;         // polled before every read
    std::function<bool()> armed;                 // once per capture when it is armed; false ends the trace
    std::function<void(const Capture&)> sampled; // after every sample
    std::function<void(CaptureData)> captured;   // every completed capture
};

enum class TraceEnd {
    Completed, // the capture is complete (repeating: stopped after at least one)
    Stopped,   // stopped before a capture was complete
    LinkFailed,
    TimedOut,  // the trigger did not come in time
    ArmFailed, // the armed hook said no (the step test's jog could not be started)
};

struct TraceOutcome {
    TraceEnd end = TraceEnd::Completed;
    std::string failure; // the link's cause, in English, for LinkFailed
    CaptureData partial; // what an unfinished capture holds
    int captures = 0;
    size_t reads = 0;
    size_t badReplies = 0; // damaged replies passed over (missed samples)
};

// Damaged replies in a row that end a trace.
constexpr int kBadRepliesInRow = 3;

// Runs the trace on the calling thread; the port must be open (the caller opens it).
TraceOutcome RunTrace(const TraceRequest& request, const TraceHooks& hooks);

// The PC's monotonic clock in microseconds: the samples' receive stamps.
int64_t MonotonicMicroseconds();

constexpr uint16_t kCommandTrace = 24;

// What a trace run by the worker shares with the window: the progress while it runs, the captures
// and how it ended. Every member is read and written under the mutex.
struct TraceSession {
    std::mutex mutex;
    TraceRequest request;
    Capture::State state = Capture::Filling;
    size_t samples = 0;
    std::vector<CaptureData> captures;
    bool finished = false;
    TraceOutcome outcome;
    std::atomic<bool> stop{false};
    // Runs on the worker once per capture when armed (the step test starts its jog); false ends
    // the trace. After the trace, done runs on the worker with the port still held (the step
    // test stops its jog there).
    std::function<bool()> armed;
    std::function<void()> done;
};

// The worker's command: the whole trace, with the port held. Success unless the link failed.
class CSerialCommandTrace : public CSerialCommandBase {
  public:
    explicit CSerialCommandTrace(std::shared_ptr<TraceSession> session) : m_session(std::move(session)) {
        kind = kCommandTrace;
    }
    int Execute() override;

  private:
    std::shared_ptr<TraceSession> m_session;
};

// Queues the trace at the front of the worker's queue.
int QueueTrace(std::shared_ptr<TraceSession> session);

} // namespace trace
