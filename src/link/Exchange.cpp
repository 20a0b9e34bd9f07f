#include "link/Exchange.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <mutex>
#include <optional>

#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "link/TcpTransport.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A reply that ends this early (by the PC's clock) is not over yet: the operating system and USB
// adapters hand received bytes on in bursts a few milliseconds apart, so a shorter silence would
// cut good replies short. It only costs time when a reply really did stop short.
constexpr microseconds kMinimumReplySilence = milliseconds(50);
// ... but noise on the line never holds the link longer than this.
constexpr milliseconds kLateReplyLongest{5000};

std::mutex g_hookMutex;
LinkWaitHook g_waitHook;

// When the line was last busy (LineState.h).
std::optional<Clock::time_point>& g_lineBusyUntil = LineBusyUntil();

struct FixedWaits {
    int beforeRead;      // after the request
    int extraBeforeRead; // once the request is known to have gone out
    int afterRead;
};

FixedWaits FixedWaitsFor(ExchangeKind kind) {
    return kind == ExchangeKind::Write ? FixedWaits{100, 100, 100} : FixedWaits{100, 0, 0};
}

// The longest time the fixed timing waits for the first byte of this reply: its waits before the
// read plus the read's total time-out with nothing arriving.
milliseconds FixedLongestWait(ExchangeKind kind, size_t expected) {
    const FixedWaits w = FixedWaitsFor(kind);
    const long long perByte = kind == ExchangeKind::MonitorRead ? 1000 : 150;
    const long long constant = kind == ExchangeKind::MonitorRead ? 1000 : 150;
    return milliseconds(w.beforeRead + w.extraBeforeRead + perByte * static_cast<long long>(expected) +
                        constant);
}

// Listens until the line has been quiet for the listen-out time, dropping whatever arrives.
void ListenOutLateReply() {
    uint8_t sink[256];
    const auto end = Clock::now() + kLateReplyLongest;
    while (Clock::now() < end) {
        if (g_SerialPort.ReadAvailable(sink, sizeof sink, LateReplyQuiet()) <= 0) break;
    }
    g_SerialPort.DiscardInput();
}

// Takes whatever has arrived and not been read yet; true when there was something.
bool InputWaiting() {
    uint8_t sink[256];
    return g_SerialPort.ReadAvailable(sink, sizeof sink, microseconds(0)) > 0;
}

// A frame nobody asked for is on the line: it is counted and listened out.
void DropUnaskedFrame() {
    NoteUnaskedFrame();
    ListenOutLateReply();
}

enum class Sent { Yes, No };

// Sends the request and waits until it has left the line (the reply's time-out runs from there).
// Bytes waiting before the request are the rest of an earlier frame: the line is listened out
// first (which drops what came). Nothing else is dropped unseen: a byte that arrives between the
// look and the request is read as the start of the reply, and judged there.
//
// Input is not looked at after the request has been handed to the port: on a pseudo-terminal a
// simulated drive may answer before the next system call, and a drain returns some time after the
// last byte has gone (a UART's a scheduler tick later), when a drive that answers promptly has its
// first bytes in the input already.
Sent SendRequest(const uint8_t* request, size_t length) {
    if (!request || !g_SerialPort.IsOpen()) return Sent::No;
    if (InputWaiting()) DropUnaskedFrame();
    const size_t written = g_SerialPort.Write(request, length);
    if (written != length) return Sent::No;
    g_SerialPort.DrainOutput();
    return Sent::Yes;
}

// After a reply that came whole: bytes already behind it that begin with the request's address
// are a second frame for one request (the true reply behind a copy or a late reply taken for it):
// the exchange fails with ExtraFrame and the line is listened out. Other bytes behind a reply
// (noise, another station's traffic) are dropped.
void CheckNothingFollows(const uint8_t* request, ExchangeResult& r) {
    if (!r.complete) return;
    uint8_t behind[256];
    if (g_SerialPort.ReadAvailable(behind, sizeof behind, microseconds(0)) <= 0 || behind[0] != request[0])
        return;
    DropUnaskedFrame();
    r.complete = false;
    r.fault = ReplyFault::ExtraFrame;
}

ExchangeResult ExchangeFixed(ExchangeKind kind, const uint8_t* request, size_t requestLength, uint8_t* reply,
                             size_t capacity, size_t expected) {
    const FixedWaits waits = FixedWaitsFor(kind);
    ExchangeResult r;
    r.sent = SendRequest(request, requestLength) == Sent::Yes;
    if (!LinkWait(waits.beforeRead)) {
        r.stopped = true;
        return r;
    }
    if (!r.sent) return r;
    if (waits.extraBeforeRead > 0 && !LinkWait(waits.extraBeforeRead)) {
        r.stopped = true;
        return r;
    }
    std::memset(reply, 0, capacity);
    if (kind == ExchangeKind::MonitorRead) ApplyLongTimeouts();
    const size_t count = std::min(expected, capacity);
    r.received = g_SerialPort.IsOpen() ? g_SerialPort.Read(reply, count) : 0;
    const size_t frame = ReplyFrameLength(reply, r.received);
    r.complete = r.received == count || (frame != 0 && r.received >= frame);
    if (waits.afterRead > 0 && !LinkWait(waits.afterRead)) r.stopped = true;
    // Both the wrong frame and the right one may be waiting once the waits are over.
    if (!r.stopped && g_SerialPort.IsOpen()) CheckNothingFollows(request, r);
    if (!r.complete && r.received > 0 && r.fault == ReplyFault::None && !r.stopped && g_SerialPort.IsOpen())
        ListenOutLateReply();
    return r;
}

ExchangeResult ExchangeReplyDriven(ExchangeKind kind, const uint8_t* request, size_t requestLength,
                                   uint8_t* reply, size_t capacity, size_t expected) {
    const ReplyWindow window = ReplyWindowFor(kind, expected);
    const microseconds between =
        FrameSilence(g_SerialSettings.BO, CharacterTime(g_SerialSettings.BO, g_SerialSettings.PARITY,
                                                        g_SerialSettings.DATA, g_SerialSettings.STB));
    ExchangeResult r;
    std::memset(reply, 0, capacity);
    // The silence between the last frame on the line and this request: a pause that a stop (or
    // the tool's interrupt) ends early. What arrives meanwhile is found before the request goes.
    if (g_lineBusyUntil && Clock::now() < *g_lineBusyUntil + between &&
        !g_SerialPort.PauseUntil(*g_lineBusyUntil + between)) {
        r.stopped = LinkStopRequested();
        return r;
    }
    r.sent = SendRequest(request, requestLength) == Sent::Yes;
    g_lineBusyUntil = Clock::now();
    if (!r.sent) return r;
    const CollectResult got = CollectReply(g_SerialPort, reply, capacity, window);
    g_lineBusyUntil = Clock::now();
    r.complete = got.complete;
    r.received = std::min(got.received, expected);
    if (r.received < got.received) std::memset(reply + r.received, 0, got.received - r.received);
    if (!got.failed) CheckNothingFollows(request, r);
    // A reply cut short or broken may still be coming: listen it out. Silence is not listened out.
    if (!got.complete && !got.failed && got.received > 0) ListenOutLateReply();
    if (r.fault != ReplyFault::None || (!got.complete && !got.failed && got.received > 0))
        g_lineBusyUntil = Clock::now();
    if (got.failed && LinkStopRequested()) r.stopped = true;
    const int settle = g_SerialSettings.SETTLE;
    if (kind == ExchangeKind::Write && r.received > 0 && settle > 0 && !LinkWait(settle)) r.stopped = true;
    return r;
}

ExchangeResult ExchangeOnce(ExchangeKind kind, const uint8_t* request, size_t requestLength, uint8_t* reply,
                            size_t capacity, size_t expected) {
    if (ActiveLinkFraming() != LinkFraming::Rtu) {
        const auto response =
            std::chrono::duration_cast<milliseconds>(ReplyWindowFor(kind, expected).response);
        return TcpExchange(request, requestLength, reply, capacity, expected, response);
    }
    if (ActiveLinkTiming() == LinkTiming::ReplyDriven)
        return ExchangeReplyDriven(kind, request, requestLength, reply, capacity, expected);
    return ExchangeFixed(kind, request, requestLength, reply, capacity, expected);
}

} // namespace

bool LinkWait(int ms) {
    LinkWaitHook hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_waitHook;
    }
    if (hook) return hook(ms);
    return CSerialCommandPool::GetInstance().WorkerSleep(ms);
}

void SetLinkWaitHook(LinkWaitHook hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_waitHook = std::move(hook);
}

void EndTransaction() {
    if (ActiveLinkTiming() == LinkTiming::Fixed) g_SerialPort.Close();
}

ExchangeResult ExchangeFrames(ExchangeKind kind, const uint8_t* request, size_t requestLength, uint8_t* reply,
                              size_t capacity, size_t expected) {
    ExchangeResult r = ExchangeOnce(kind, request, requestLength, reply, capacity, expected);
    // A frame nobody asked for spoilt the exchange and has been listened out: once more.
    if (r.fault == ReplyFault::ExtraFrame && !r.stopped)
        r = ExchangeOnce(kind, request, requestLength, reply, capacity, expected);
    return r;
}

bool ConfirmQuietLine() {
    if (ActiveLinkFraming() == LinkFraming::Tcp) return true;
    if (ActiveLinkFraming() == LinkFraming::RtuOverTcp)
        return TcpConfirmQuiet(std::chrono::duration_cast<milliseconds>(kMinimumReplySilence));
    if (!g_SerialPort.IsOpen()) return false;
    uint8_t sink[256];
    const int n = g_SerialPort.ReadAvailable(sink, sizeof sink, kMinimumReplySilence);
    g_lineBusyUntil = Clock::now();
    if (n == 0) return true;
    if (n > 0) DropUnaskedFrame();
    return false;
}

microseconds CharacterTime(int baud, int parity, int dataBits, int stopBits) {
    if (baud <= 0) baud = 9600;
    // Start bit, data bits, parity bit, stop bits (code 1 is one and a half).
    const double bits = 1.0 + std::clamp(dataBits, 5, 8) + (parity != 0 ? 1.0 : 0.0) +
                        (stopBits == 2   ? 2.0
                         : stopBits == 1 ? 1.5
                                         : 1.0);
    return microseconds(static_cast<long long>(bits * 1e6 / baud + 0.5));
}

microseconds FrameSilence(int baud, microseconds character) {
    if (baud > 19200) return microseconds(1750);
    return microseconds(character.count() * 7 / 2);
}

ReplyWindow ReplyWindowFor(ExchangeKind kind, size_t expected) {
    ReplyWindow w;
    w.expected = expected;
    w.character = CharacterTime(g_SerialSettings.BO, g_SerialSettings.PARITY, g_SerialSettings.DATA,
                                g_SerialSettings.STB);
    w.silence = std::max(FrameSilence(g_SerialSettings.BO, w.character), kMinimumReplySilence);
    const int response = g_SerialSettings.RESPONSE;
    w.response =
        response > 0 ? microseconds(milliseconds(response)) : microseconds(FixedLongestWait(kind, expected));
    return w;
}

CollectResult CollectReply(CSerialPortDevice& port, uint8_t* reply, size_t capacity,
                           const ReplyWindow& window) {
    CollectResult r;
    const auto start = Clock::now();
    // Each wake-up costs more processor time than the reading, so the reply is given its time on
    // the line before the line is looked at: a reply of the length asked for cannot be whole
    // sooner, and one that comes promptly is then read in one go. A look never comes later than
    // the response time-out, so a reply that has not begun by then is still no reply.
    size_t receivedAtPause = 0;
    bool paused = false;
    if (window.expected > 0) {
        const auto due =
            start + std::min<microseconds>(window.character * static_cast<long long>(window.expected),
                                           window.response);
        if (!port.PauseUntil(due)) {
            r.failed = true;
            return r;
        }
        paused = true;
    }
    auto lastByte = start;
    while (r.received < capacity) {
        const size_t frame = ReplyFrameLength(reply, r.received);
        if (frame != 0 && r.received >= frame) {
            r.complete = true;
            break;
        }
        // Never read past the frame: what follows it is not part of this reply.
        const size_t target = frame != 0 ? frame : r.received < 3 ? 3 : capacity;
        const size_t want = std::min(target, capacity) - r.received;
        int n;
        if (r.received == 0) {
            const auto left =
                std::chrono::duration_cast<microseconds>(start + window.response - Clock::now());
            n = port.ReadAvailable(reply, want, std::max(left, microseconds(0)));
        } else {
            n = port.ReadAvailable(reply + r.received, want, microseconds(0));
            if (n == 0) {
                // Give the bytes still to come their time on the line before looking again, once
                // for every look that brought bytes: a few wake-ups per reply rather than one per
                // byte. Bytes that come later than their time are taken as they arrive. Until the
                // reply's own length is known, the length asked for is the best guess.
                const size_t awaited = frame != 0 ? frame : std::max(target, window.expected);
                if (awaited != capacity && awaited > r.received &&
                    (!paused || r.received > receivedAtPause)) {
                    paused = true;
                    receivedAtPause = r.received;
                    const auto due =
                        lastByte + window.character * static_cast<long long>(awaited - r.received);
                    if (due > Clock::now() && !port.PauseUntil(due)) {
                        r.failed = true;
                        break;
                    }
                }
                n = port.ReadAvailable(reply + r.received, want, window.silence);
            }
        }
        if (n < 0) {
            r.failed = true;
            break;
        }
        if (n == 0) break; // no reply, or the line fell silent
        r.received += static_cast<size_t>(n);
        lastByte = Clock::now();
    }
    if (!r.complete) {
        const size_t frame = ReplyFrameLength(reply, r.received);
        r.complete = frame != 0 && r.received >= frame;
    }
    return r;
}
