// The state of the one line every transport shares: the port object and its lock, the kinds and
// results of an exchange, the count of frames nobody asked for, the listen-out time, when the line
// was last busy and whether the worker is stopping. The serial port, the gateway transport, the
// exchange and the worker's queue all stand on it, and it on nothing of theirs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "link/ReplyCheck.h"
#include "platform/SerialPort.h"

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

// The program's one port. Every use of it (an open from the window's thread, a whole transaction
// on the worker) holds SerialPortLock, so an open never lands in the middle of a transaction.
extern CSerialPortDevice g_SerialPort;
std::recursive_mutex& SerialPortLock();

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
// The port was opened: the first request waits for the silence between frames like any other,
// and what arrives meanwhile is found by the check before the request.
void NoteLineOpened();
// When the line was last busy (the end of the last reply or request); empty while nothing has
// been on it. The worker alone uses it.
std::optional<std::chrono::steady_clock::time_point>& LineBusyUntil();

// Set while the worker is asked to stop (the worker's queue owns it): a wait of a transport that
// the port's interrupt ended is a stop, not a failure, while it is set.
std::atomic<bool>& LinkStopFlag();
inline bool LinkStopRequested() {
    return LinkStopFlag().load();
}
