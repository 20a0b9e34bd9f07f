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

#include "link/LineState.h"
#include "link/ModbusFrame.h"

// Sends the request through the program's port and collects its reply into reply (zeroed
// first). expected is the length of the reply the request asks for; as in the fixed timing the
// caller is handed at most that many bytes.
ExchangeResult ExchangeFrames(ExchangeKind kind, const uint8_t* request, size_t requestLength, uint8_t* reply,
                              size_t capacity, size_t expected);

// Confirms the last reply taken: the line must stay quiet for the silence that ends a reply (never
// under 50 ms) after it. A byte meanwhile means the reply was followed by another frame (it may
// itself have been a duplicate, a late reply or a foreign frame, the true reply behind it): the
// line is listened out, the frame counted, and false returned. Modbus TCP, whose transaction id
// ties each reply to its request, needs no such wait and is always confirmed.
bool ConfirmQuietLine();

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

// ReplyFrameLength (the length of a reply frame from its first bytes): ModbusFrame.h.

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
