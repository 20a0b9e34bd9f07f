/*
 * Reads the request's covering span over and over, stamps each good reply with the PC's monotonic
 * time and feeds it to a Capture, which reports whether it is filling, armed or done; the hooks
 * poll for a stop and pass progress and completed captures out. CSerialCommandTrace::Execute runs
 * that loop on the worker with the serial port lock held throughout: it copies the request under
 * the session mutex, reopens the link, wires the hooks to the session, then runs the session's
 * done hook and publishes the outcome with finished set.
 */
#include "trace/TraceRun.h"

#include <algorithm>
#include <chrono>

#include "link/Exchange.h"
#include "link/SerialLink.h"
#include "drive/Transactions.h"

namespace trace {

int64_t MonotonicMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Span RequestSpan(const TraceRequest& request) {
    std::vector<Channel> all = request.channels;
    // A trigger channel that is not among the shown channels is still read, so the covering span
    // always includes it.
    if (request.trigger.channel) all.push_back(*request.trigger.channel);
    return CoveringSpan(all);
}

TraceOutcome RunTrace(const TraceRequest& request, const TraceHooks& hooks) {
    TraceOutcome out;
    const Span span = RequestSpan(request);
    // An empty span leaves nothing to read: the trace ends as Stopped with no reads and an empty
    // partial.
    if (span.count < 1) {
        out.end = TraceEnd::Stopped;
        return out;
    }
    std::vector<int32_t> words(static_cast<size_t>(span.count));
    auto capture =
        std::make_unique<Capture>(request.trigger, span, request.lengthSeconds, request.preFraction);
    bool armedSeen = false;
    int badInRow = 0;
    int64_t waitStart = MonotonicMicroseconds();
    // For example, 2.5 s gives 2,500,000 µs; 0 gives 0, which turns the timeout check below off.
    const auto timeoutUs = static_cast<int64_t>(request.triggerTimeoutSeconds * 1e6);
    while (true) {
        if (hooks.stopRequested && hooks.stopRequested()) {
            // When repeating, a stop after at least one finished capture still counts as
            // Completed; partial keeps the unfinished one.
            out.end = out.captures > 0 ? TraceEnd::Completed : TraceEnd::Stopped;
            out.partial = capture->Take();
            return out;
        }
        if (const LinkFailure failed = TryReadSpan(span.first, span.count, words.data()); !failed.Ok()) {
            // A stop during the read is a stop, not a failure of the link.
            if (hooks.stopRequested && hooks.stopRequested()) continue;
            // A damaged reply is a missed sample (its gap stays in the time stamps), as for the
            // monitor read: the third in a row, silence or a port that cannot be opened again
            // ends the trace.
            const ReplyFault fault = failed.reply.fault;
            const bool silence =
                !failed.sent || fault == ReplyFault::NoReply || fault == ReplyFault::ConnectionClosed;
            // Silence ends the trace at once without counting; other faults count up, so the third
            // in a row ends it, as does a reopen that does not return 1.
            if (!silence && ++badInRow < kBadRepliesInRow && ReopenSerialPort() == 1) {
                ++out.badReplies;
                continue;
            }
            out.end = TraceEnd::LinkFailed;
            out.failure = DescribeFailure(failed);
            out.partial = capture->Take();
            return out;
        }
        badInRow = 0;
        const int64_t now = MonotonicMicroseconds();
        ++out.reads;
        // The stamp is taken after the read returns, so it is the receive time and any missed
        // sample leaves a gap.
        const Capture::State state = capture->Add(now, words.data());
        if (hooks.sampled) hooks.sampled(*capture);
        // armedSeen limits the armed hook to one call per capture, even though Add keeps reporting
        // Armed.
        if (state == Capture::Armed && !armedSeen) {
            armedSeen = true;
            if (hooks.armed && !hooks.armed()) {
                out.end = TraceEnd::ArmFailed;
                out.partial = capture->Take();
                return out;
            }
        }
        if (state == Capture::Done) {
            ++out.captures;
            if (hooks.captured) hooks.captured(capture->Take());
            if (!request.repeat) {
                out.end = TraceEnd::Completed;
                return out;
            }
            capture =
                std::make_unique<Capture>(request.trigger, span, request.lengthSeconds, request.preFraction);
            armedSeen = false;
            // The timeout starts again from this capture's completion, not from the start of the
            // trace.
            waitStart = now;
            continue;
        }
        // Only a capture still waiting for its trigger (Filling or Armed) can time out.
        if (timeoutUs > 0 && (state == Capture::Filling || state == Capture::Armed) &&
            now - waitStart > timeoutUs) {
            out.end = TraceEnd::TimedOut;
            out.partial = capture->Take();
            return out;
        }
    }
}

int CSerialCommandTrace::Execute() {
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    auto& pool = CSerialCommandPool::GetInstance();
    TraceSession& s = *m_session;
    TraceRequest request;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        // The worker uses its own copy, so the window may change the session's request without
        // affecting a trace already running.
        request = s.request;
    }
    TraceOutcome outcome;
    if (const LinkFailure failed = ReopenLink(3, RequestSpan(request).first, RequestSpan(request).count);
        !failed.Ok()) {
        outcome.end = TraceEnd::LinkFailed;
        outcome.failure = DescribeFailure(failed);
    } else {
        TraceHooks hooks;
        // The port dialog waits for the port lock this trace holds: opening it ends the trace.
        hooks.stopRequested = [&] {
            return s.stop.load() || pool.IsStopRequested() || g_bPortDlgOpen.load() != 0;
        };
        // Without a session armed hook, arming always proceeds.
        hooks.armed = [&] { return s.armed ? s.armed() : true; };
        hooks.sampled = [&](const Capture& c) {
            std::lock_guard<std::mutex> guard(s.mutex);
            s.state = c.GetState();
            s.samples = c.Data().samples.size();
        };
        hooks.captured = [&](CaptureData data) {
            std::lock_guard<std::mutex> guard(s.mutex);
            s.captures.push_back(std::move(data));
        };
        outcome = RunTrace(request, hooks);
    }
    // The step test stops its jog here, the link still held, whatever ended the trace.
    if (s.done) s.done();
    const bool linkFailed = outcome.end == TraceEnd::LinkFailed;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.outcome = std::move(outcome);
        s.finished = true;
    }
    // EndTransaction is called only when the link did not fail; the return value 0 marks a link
    // failure.
    if (!linkFailed) EndTransaction();
    return linkFailed ? 0 : 1;
}

int QueueTrace(std::shared_ptr<TraceSession> session) {
    auto* command = new CSerialCommandTrace(std::move(session));
    return CSerialCommandPool::GetInstance().AddCommand(command, 1);
}

} // namespace trace
