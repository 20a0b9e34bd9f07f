#include "link/TcpTransport.h"

#include <algorithm>
#include <cstring>
#include <mutex>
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
std::string g_lastError;
int g_socket = -1;
uint16_t g_transaction = 0;

#ifndef _WIN32
// Waits until fd is readable (or writable) or the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) return false;
        pollfd p{fd, events, 0};
        const int rc = poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

// Reads up to want bytes that arrive before the deadline; the count read, -1 when the peer closed.
long ReadUntil(int fd, uint8_t* buffer, size_t want, Clock::time_point deadline) {
    size_t got = 0;
    while (got < want) {
        if (!WaitFor(fd, POLLIN, deadline)) break;
        const ssize_t n = recv(fd, buffer + got, want - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return got > 0 ? static_cast<long>(got) : -1;
        got += static_cast<size_t>(n);
    }
    return static_cast<long>(got);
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

std::string TcpLastError() {
    return g_lastError;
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

bool TcpConnect() {
    if (g_socket >= 0) return true;
#ifdef _WIN32
    g_lastError = "gateways are not supported on this system";
    return false;
#else
    std::string host;
    int port;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        host = g_host;
        port = g_port;
    }
    if (host.empty()) {
        g_lastError = "no gateway host";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        g_lastError = "unknown host " + host;
        return false;
    }
    g_lastError = "no connection";
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS && WaitFor(fd, POLLOUT, Clock::now() + std::chrono::seconds(1))) {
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
            g_lastError.clear();
            break;
        }
        g_lastError = std::strerror(errno);
        ::close(fd);
    }
    freeaddrinfo(found);
    return g_socket >= 0;
#endif
}

ExchangeResult TcpExchange(const uint8_t* request, size_t requestLength, uint8_t* reply, size_t capacity,
                           size_t expected, std::chrono::milliseconds response) {
    ExchangeResult r;
    std::memset(reply, 0, capacity);
#ifdef _WIN32
    (void)request, (void)requestLength, (void)expected, (void)response;
    return r;
#else
    if (!request || requestLength < 4 || !TcpConnect()) return r;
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
    // Drop whatever a gateway sent unasked before this request.
    uint8_t sink[256];
    while (recv(g_socket, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    if (send(g_socket, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        TcpClose();
        return r;
    }
    r.sent = true;
    const auto deadline = Clock::now() + response;
    if (mbap) {
        uint8_t header[7];
        const long h = ReadUntil(g_socket, header, sizeof header, deadline);
        const size_t length = h == 7 ? static_cast<size_t>((header[4] << 8) | header[5]) : 0;
        if (h == 7 && header[0] == (tid >> 8) && header[1] == (tid & 0xFF) && length >= 2 && length <= 254) {
            uint8_t pdu[256];
            const long n = ReadUntil(g_socket, pdu, length - 1, deadline);
            if (n == static_cast<long>(length - 1)) {
                // The RTU frame the drive would have sent: address, PDU, CRC.
                std::vector<uint8_t> frame{header[6]};
                frame.insert(frame.end(), pdu, pdu + n);
                const uint16_t crc = CModbusFrame::Crc16(frame.data(), frame.size());
                frame.push_back(static_cast<uint8_t>(crc & 0xFF));
                frame.push_back(static_cast<uint8_t>(crc >> 8));
                r.received = std::min({frame.size(), expected, capacity});
                std::memcpy(reply, frame.data(), r.received);
                r.complete = true;
            }
        }
    } else {
        // Raw RTU: read until the frame is whole by its own bytes.
        size_t got = 0;
        for (;;) {
            const size_t frame = ReplyFrameLength(reply, got);
            const size_t target = std::min(frame != 0 ? frame : got < 3 ? 3 : capacity, capacity);
            if (got >= target) break;
            const long n = ReadUntil(g_socket, reply + got, target - got, deadline);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            if (n < static_cast<long>(target - (got - n))) break; // the deadline passed
        }
        const size_t frame = ReplyFrameLength(reply, got);
        r.complete = frame != 0 && got >= frame;
        r.received = std::min(got, expected);
        if (r.received < got) std::memset(reply + r.received, 0, got - r.received);
    }
    if (!r.complete) TcpClose();
    return r;
#endif
}
