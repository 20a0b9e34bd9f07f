// One request and its reply on the serial line, in either timing (the TIMING key): the transport
// alone. The caller checks the bytes that come back.
//
// Fixed timing: the waits the transactions always had (100 ms after every request, two more
// around the reply of a write) and a read of exactly the reply's length under the port's
// time-outs.
// Reply-driven timing: after a silence of 3.5 characters (1.75 ms above 19200 bit/s) since the
// line was last busy, the request goes out; the reply is read until it is whole by its own bytes,
// until the line falls silent after its last byte, or until the response time-out passes with no
// byte at all.
//
// In both timings one request has one reply frame and nothing else. Bytes found on the line just
// before the request goes out are the rest of an earlier frame: the line is listened out (quiet
// for 500 ms, whatever arrives dropped) before the request goes. Bytes from the same address
// already behind a whole reply make a second frame: the exchange fails, the line is listened out
// and the exchange is made once more. A reply cut short or broken is listened out as well;
// silence (no byte at all) is not, since a late reply that comes after it is caught by the same
// checks on the next request. Every such frame nobody asked for is counted (UnaskedFrameCount),
// so that a run of transactions can tell whether one of its replies may have been a copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "link/ReplyCheck.h"

class CSerialPortDevice;

// What a request is: the fixed timing's waits and time-outs and the reply-driven timing's
// default response time-out follow from it.
enum class ExchangeKind {
    Read,        // function 3: 100 ms, then the short time-outs
    MonitorRead, // function 3 of the monitor block: 100 ms, then the long time-outs
    Write,       // function 16: 100 ms twice, the short time-outs, 100 ms after the reply
};

struct ExchangeResult {
    bool sent = false;     // every byte of the request went out
    bool stopped = false;  // a wait ended early because the worker is stopping
    size_t received = 0;   // bytes of the reply in the buffer (never more than expected)
    bool complete = false; // the reply is whole by its own length
    // What the transport itself found wrong (a second frame, a closed connection, a wrong MBAP
    // header); None when the bytes are for the reply check to judge.
    ReplyFault fault = ReplyFault::None;
    // Without sent: why the request could not go out, when the transport knows (a gateway that
    // cannot be reached); else empty.
    std::string notSentWhy;
};

// Sends the request through the program's port and collects its reply into reply (zeroed
// first). expected is the length of the reply the request asks for; as in the fixed timing the
// caller is handed at most that many bytes.
ExchangeResult ExchangeFrames(ExchangeKind kind, const uint8_t* request, size_t requestLength, uint8_t* reply,
                              size_t capacity, size_t expected);

// How long the line must stay quiet after a reply that did not come whole or a frame nobody asked
// for (500 ms unless set). A bus scan shortens it to its own time-out.
void SetLateReplyQuiet(std::chrono::milliseconds quiet);

// How many frames nobody asked for the link has seen in this run (stale bytes before a request,
// a second frame after a reply, bytes after a reply taken). When it grows during a run of
// transactions, one of the replies taken may have been a duplicate or a late reply.
unsigned long long UnaskedFrameCount();
// For the gateway transport: a frame nobody asked for was seen; and the listen-out time.
void NoteUnaskedFrame();
std::chrono::milliseconds LateReplyQuiet();
// Confirms the last reply taken: the line must stay quiet for the silence that ends a reply (never
// under 50 ms) after it. A byte meanwhile means the reply was followed by another frame (it may
// itself have been a duplicate, a late reply or a foreign frame, the true reply behind it): the
// line is listened out, the frame counted, and false returned. Modbus TCP, whose transaction id
// ties each reply to its request, needs no such wait and is always confirmed.
bool ConfirmQuietLine();
// The port was opened: the first request waits for the silence between frames like any other,
// and what arrives meanwhile is found by the check before the request.
void NoteLineOpened();

// Ends a transaction that leaves the port to the next one: the fixed timing closes it (the next
// command reopens it), the reply-driven timing keeps it open.
void EndTransaction();

// The transactions' own waits (the fixed timing's waits, the settling wait after a write, the
// soft reset's restart). False when the worker is stopping. Tests replace the wait with a hook
// that records the waits asked for.
bool LinkWait(int ms);
using LinkWaitHook = std::function<bool(int ms)>;
void SetLinkWaitHook(LinkWaitHook hook);

// ---- Pieces of the reply-driven timing, public for tests and benchmarks.

// The length of the reply frame these first bytes begin: function 3, 5 + byte count; function 16,
// 8; an exception reply, 5. 0 while it cannot be told yet, or for any other function.
size_t ReplyFrameLength(const uint8_t* bytes, size_t got);

struct ReplyWindow {
    std::chrono::microseconds response{0};  // no byte at all within this time: no reply
    std::chrono::microseconds silence{0};   // quiet this long after the last byte: the reply ended
    std::chrono::microseconds character{0}; // one character on the line
    size_t expected = 0;                    // the reply's length as the request asks for it, 0 when not known
};

// The time of one character and the silence between two frames for a line setting: 3.5
// characters, 1.75 ms above 19200 bit/s.
std::chrono::microseconds CharacterTime(int baud, int parity, int dataBits, int stopBits);
std::chrono::microseconds FrameSilence(int baud, std::chrono::microseconds character);

// The reply-driven timing's window for a request of this kind with a reply of expected bytes,
// on the stored line settings and the RESPONSE key.
ReplyWindow ReplyWindowFor(ExchangeKind kind, size_t expected);

struct CollectResult {
    size_t received = 0;
    bool complete = false; // whole by its own length
    bool failed = false;   // the device failed, hung up or the read was interrupted
};

// Reads one reply from port in the reply-driven way: until it is whole by its own bytes (bytes
// after it stay unread), until window.silence passes after the last byte, or until
// window.response passes with no byte. With window.expected known, the line is first left alone
// for the time that many characters take (at most window.response), then read; later looks each
// give the bytes still to come their time, so a reply costs a wake-up or two rather than one per
// burst of bytes. An interrupt of the port ends it at once, as failed.
CollectResult CollectReply(CSerialPortDevice& port, uint8_t* reply, size_t capacity,
                           const ReplyWindow& window);
