#include "link/TcpTransport.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "link/ModbusFrame.h"

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mutex; // guards the target texts
LinkFraming g_framing = LinkFraming::Rtu;
std::string g_host;
int g_port = 502;
int g_socket = -1;
// Transaction ids start where no earlier process is likely to have been: a gateway that hands a
// late or duplicated reply to whichever connection is open then would otherwise give the next
// process's first request an earlier process's reply with the very id it expects.
uint16_t RandomTransactionStart() {
    std::random_device source;
    return static_cast<uint16_t>(source());
}
uint16_t g_transaction = RandomTransactionStart();

#ifndef _WIN32
// Waits until fd is readable (or writable) or the deadline passes; a stop of the worker or the
// tool's signal (an interrupt of the port) ends the wait at once. 1 ready, 0 the deadline passed,
// -1 interrupted.
int WaitFor(int fd, short events, Clock::time_point deadline) {
    return g_SerialPort.WaitOnDescriptor(fd, events, deadline);
}

struct Received {
    size_t count = 0;
    bool closed = false;      // the peer closed the connection (or it failed)
    bool interrupted = false; // a stop or a signal ended the wait
};

// Reads up to want bytes that arrive before the deadline.
Received ReadUntil(int fd, uint8_t* buffer, size_t want, Clock::time_point deadline) {
    Received r;
    while (r.count < want) {
        const int ready = WaitFor(fd, POLLIN, deadline);
        if (ready < 0) {
            r.interrupted = true;
            break;
        }
        if (ready == 0) break;
        const ssize_t n = recv(fd, buffer + r.count, want - r.count, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            r.closed = true;
            break;
        }
        r.count += static_cast<size_t>(n);
    }
    return r;
}

// Takes what has arrived unasked; true when there was something. *closed when the peer closed.
bool TakeWaiting(bool* closed) {
    uint8_t sink[256];
    bool any = false;
    for (;;) {
        const ssize_t n = recv(g_socket, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n == 0) *closed = true;
        return any;
    }
}

// As on the serial line: drops what arrives until the connection has been quiet for the
// listen-out time (at most five seconds). False when the peer closed or a stop came.
bool ListenOut() {
    uint8_t sink[256];
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
        const int ready = WaitFor(g_socket, POLLIN, std::min(end, Clock::now() + LateReplyQuiet()));
        if (ready == 0) return true;
        if (ready < 0) return false;
        const ssize_t n = recv(g_socket, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return false;
    }
    return true;
}

// A frame nobody asked for arrived through a transparent serial server: counted, listened out.
void DropUnaskedFrame() {
    NoteUnaskedFrame();
    bool closed = false;
    TakeWaiting(&closed);
    if (closed || !ListenOut()) TcpClose();
}
#endif

} // namespace

void SetLinkFraming(LinkFraming framing, const std::string& host, int port) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (framing != g_framing || host != g_host || port != g_port) TcpClose();
    g_framing = framing;
    g_host = host;
    g_port = port;
}

LinkFraming ActiveLinkFraming() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_framing;
}

std::string GatewayText() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_host + ":" + std::to_string(g_port);
}

bool TcpIsOpen() {
    return g_socket >= 0;
}

void TcpClose() {
#ifndef _WIN32
    if (g_socket >= 0) ::close(g_socket);
#endif
    g_socket = -1;
}

void TcpUseConnection(int fd) {
    TcpClose();
    g_socket = fd;
}

std::string TcpConnect() {
    if (g_socket >= 0) return {};
#ifdef _WIN32
    return "gateways are not supported on this system";
#else
    std::string host;
    int port;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        host = g_host;
        port = g_port;
    }
    if (host.empty()) return "no gateway host";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return "unknown host " + host;
    std::string why = "no connection";
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS &&
            WaitFor(fd, POLLOUT, Clock::now() + std::chrono::seconds(1)) > 0) {
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            rc = error == 0 ? 0 : -1;
            if (error != 0) errno = error;
        } else if (rc != 0 && errno == EINPROGRESS) {
            errno = ETIMEDOUT;
        }
        if (rc == 0) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            g_socket = fd;
            why.clear();
            break;
        }
        why = std::strerror(errno);
        ::close(fd);
    }
    freeaddrinfo(found);
    return why;
#endif
}

ExchangeResult TcpExchange(const uint8_t* request, size_t requestLength, uint8_t* reply, size_t capacity,
                           size_t expected, std::chrono::milliseconds response) {
    ExchangeResult r;
    std::memset(reply, 0, capacity);
#ifdef _WIN32
    (void)request, (void)requestLength, (void)expected, (void)response;
    r.notSentWhy = TcpConnect();
    return r;
#else
    if (!request || requestLength < 4) return r;
    r.notSentWhy = TcpConnect();
    if (!r.notSentWhy.empty()) return r;
    const bool mbap = ActiveLinkFraming() == LinkFraming::Tcp;
    std::vector<uint8_t> out;
    const uint16_t tid = ++g_transaction;
    if (mbap) {
        // Transaction id, protocol 0, length of unit id and PDU, unit id, PDU (no CRC).
        const size_t pdu = requestLength - 3;
        out = {static_cast<uint8_t>(tid >> 8),       static_cast<uint8_t>(tid & 0xFF),       0,         0,
               static_cast<uint8_t>((pdu + 1) >> 8), static_cast<uint8_t>((pdu + 1) & 0xFF), request[0]};
        out.insert(out.end(), request + 1, request + 1 + pdu);
    } else {
        out.assign(request, request + requestLength);
    }
    bool closed = false;
    const auto stopped = [&r](const Received& got) {
        if (got.interrupted) r.stopped = LinkStopRequested();
    };
    // What a gateway sent unasked before this request: a Modbus TCP reply to an earlier request
    // is simply dropped (its transaction id would tell it apart anyway); through a transparent
    // serial server it is the rest of a late or duplicated frame, and the line is listened out.
    if (TakeWaiting(&closed) && !mbap) DropUnaskedFrame();
    if (closed || g_socket < 0) {
        TcpClose();
        r.notSentWhy = TcpConnect();
        if (!r.notSentWhy.empty()) return r;
    }
    if (send(g_socket, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        TcpClose();
        return r;
    }
    r.sent = true;
    const auto deadline = Clock::now() + response;
    if (mbap) {
        // Replies to earlier requests (a duplicate, a late reply) are passed over until this
        // request's own comes or the time-out passes.
        bool other = false;
        for (;;) {
            uint8_t header[7];
            const Received h = ReadUntil(g_socket, header, sizeof header, deadline);
            stopped(h);
            if (h.count < sizeof header) {
                if (h.closed)
                    r.fault = ReplyFault::ConnectionClosed;
                else if (h.count > 0)
                    r.fault = ReplyFault::WrongLength;
                else if (other && !h.interrupted)
                    r.fault = ReplyFault::WrongTransaction;
                break;
            }
            const MbapHeader mh = ReadMbapHeader(header);
            const ReplyFault fault = CheckMbapHeader(mh, tid);
            if (fault == ReplyFault::WrongProtocol || fault == ReplyFault::WrongLength) {
                r.fault = fault; // the stream cannot be followed further
                break;
            }
            uint8_t pdu[256];
            const Received p = ReadUntil(g_socket, pdu, mh.length - 1u, deadline);
            stopped(p);
            if (p.count < mh.length - 1u) {
                r.fault = p.closed ? ReplyFault::ConnectionClosed : ReplyFault::WrongLength;
                break;
            }
            if (fault == ReplyFault::WrongTransaction) {
                other = true;
                NoteUnaskedFrame();
                continue;
            }
            // The RTU frame the drive would have sent, whole: a reply longer than asked for is
            // judged as that by the reply check.
            r.received = MbapToRtu(mh.unit, pdu, p.count, reply, capacity);
            r.complete = r.received > 0;
            if (!r.complete) r.fault = ReplyFault::WrongLength;
            break;
        }
        if (!r.complete) TcpClose();
        return r;
    }
    // RTU frames through a transparent serial server: the checks of the serial line.
    size_t got = 0;
    Received last;
    for (;;) {
        const size_t frame = ReplyFrameLength(reply, got);
        const size_t target = std::min(frame != 0 ? frame : got < 3 ? 3 : capacity, capacity);
        if (got >= target) break;
        last = ReadUntil(g_socket, reply + got, target - got, deadline);
        got += last.count;
        if (last.count < target - (got - last.count)) break; // the deadline passed, closed or stopped
    }
    stopped(last);
    const size_t frame = ReplyFrameLength(reply, got);
    r.complete = frame != 0 && got >= frame;
    r.received = std::min(got, expected);
    if (r.received < got) std::memset(reply + r.received, 0, got - r.received);
    if (last.closed) {
        r.fault = ReplyFault::ConnectionClosed;
        r.complete = false;
        TcpClose();
        return r;
    }
    if (r.complete && reply[0] != request[0]) {
        // A whole frame from another address: the drive's own reply may still be on its way
        // through the server. The line is listened out, so that it cannot meet the request made
        // again; the reply check fails this one.
        if (!ListenOut()) TcpClose();
        return r;
    }
    uint8_t behind[256];
    const ssize_t extra = r.complete ? recv(g_socket, behind, sizeof behind, MSG_DONTWAIT) : 0;
    if (extra > 0 && behind[0] == request[0]) {
        // A second frame from the drive behind the reply (noise or another station's bytes are
        // dropped).
        DropUnaskedFrame();
        r.complete = false;
        r.fault = ReplyFault::ExtraFrame;
    } else if (!r.complete && got > 0 && !last.interrupted) {
        // Cut short or broken: the rest may still come.
        if (!ListenOut()) TcpClose();
    }
    return r;
#endif
}

bool TcpConfirmQuiet(std::chrono::milliseconds quiet) {
#ifdef _WIN32
    (void)quiet;
    return false;
#else
    if (g_socket < 0) return false;
    const int ready = WaitFor(g_socket, POLLIN, Clock::now() + quiet);
    if (ready == 0) return true;
    if (ready > 0) DropUnaskedFrame();
    return false;
#endif
}
