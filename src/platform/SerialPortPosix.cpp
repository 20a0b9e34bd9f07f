// POSIX serial port: termios line settings, exclusive access, poll-based reads that honour
// Windows-style time-outs and can be interrupted from another thread.
#include "platform/SerialPort.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// Arbitrary bit rates (14400, 56000, 57200, 128000) need the Linux termios2 interface, which
// lives in a header that clashes with <termios.h>; see SerialBaudLinux.cpp.
bool SetCustomBaudRate(int fd, int baud);
int GetCustomBaudRate(int fd);

namespace {

using Clock = std::chrono::steady_clock;

// Maps a bit rate to its termios constant. Any other rate gives 0, which ApplyRawLineSettings
// takes as "rate not set here". For example, 14400 gives 0 and is left to SetCustomBaudRate.
speed_t StandardSpeed(int baud) {
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    default:
        return 0;
    }
}

// Truncates to whole milliseconds and clamps a passed deadline to 0, which callers treat as
// time-out. With 0.9 ms left the result is 0, so Read or Write ends then rather than polling once
// more.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

// Clears the size, parity and stop bits first, so only this line's choice remains; other bits such
// as CREAD and CLOCAL pass through. Any data-bit count other than 5, 6 or 7 becomes CS8.
unsigned long LineSettingsToCflag(const SerialLineSettings& line, unsigned long cflag) {
    cflag &= ~static_cast<unsigned long>(CSIZE | PARENB | PARODD | CSTOPB);
    switch (line.dataBits) {
    case 5:
        cflag |= CS5;
        break;
    case 6:
        cflag |= CS6;
        break;
    case 7:
        cflag |= CS7;
        break;
    default:
        cflag |= CS8;
        break;
    }
    // Parity 1 is odd, 2 is even, and any other value leaves parity off.
    if (line.parity == 1) cflag |= PARENB | PARODD;
    if (line.parity == 2) cflag |= PARENB;
    // One and a half stop bits is what a UART makes of CSTOPB with 5-bit characters.
    if (line.stopBits != 0) cflag |= CSTOPB;
    return cflag;
}

// Inverse of LineSettingsToCflag for the character format only; baud stays 0 for QueryLineSettings
// to fill.
SerialLineSettings CflagToLineSettings(unsigned long cflag) {
    SerialLineSettings line;
    line.baud = 0;
    switch (cflag & CSIZE) {
    case CS5:
        line.dataBits = 5;
        break;
    case CS6:
        line.dataBits = 6;
        break;
    case CS7:
        line.dataBits = 7;
        break;
    default:
        line.dataBits = 8;
        break;
    }
    line.parity = (cflag & PARENB) ? ((cflag & PARODD) ? 1 : 2) : 0;
    // Stop bits 1 with 8 data bits becomes CSTOPB in LineSettingsToCflag and reads back here as 2.
    // Only 5-bit characters read back as 1.
    line.stopBits = (cflag & CSTOPB) ? (line.dataBits == 5 ? 1 : 2) : 0;
    return line;
}

// Reads the current attributes, makes them raw, turns on the receiver, ignores modem lines and
// turns off hardware and software flow control. rateSet is cleared first, so it is false on any
// early failure and whenever the baud is not in the standard table.
bool ApplyRawLineSettings(int fd, const SerialLineSettings& line, bool* rateSet) {
    *rateSet = false;
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    tio.c_cflag |= CREAD | CLOCAL;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // VMIN 1 makes a non-blocking read report EAGAIN when nothing is there, so that a read
    // of 0 bytes means the line hung up.
    tio.c_cc[VMIN] = 1;
    // No inter-byte timer in the driver: Read and Write build their time-outs from poll deadlines
    // instead.
    tio.c_cc[VTIME] = 0;
    tio.c_cflag = static_cast<tcflag_t>(LineSettingsToCflag(line, tio.c_cflag));
    const speed_t speed = StandardSpeed(line.baud);
    if (speed != 0) cfsetspeed(&tio, speed);
    *rateSet = speed != 0;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// fd is -1 while closed. interrupted is stored by Interrupt and ClearInterrupt and loaded
// atomically by each waiting loop.
struct CSerialPortDevice::Impl {
    int fd = -1;
    int wake[2] = {-1, -1}; // self-pipe that interrupts a blocking read
    bool interrupted = false;
};

// Both pipe ends are non-blocking: Interrupt's write cannot stall on a full pipe, and
// ClearInterrupt's drain loop stops once the pipe is empty.
CSerialPortDevice::CSerialPortDevice() : m_impl(new Impl) {
    if (pipe(m_impl->wake) == 0) {
        for (int end : m_impl->wake)
            fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
        for (int end : m_impl->wake)
            fcntl(end, F_SETFD, FD_CLOEXEC);
    }
}

CSerialPortDevice::~CSerialPortDevice() {
    Close();
    for (int end : m_impl->wake)
        if (end >= 0) ::close(end);
    delete m_impl;
}

// O_NONBLOCK keeps the open from waiting and makes empty reads report EAGAIN; O_NOCTTY keeps the
// port from becoming the controlling terminal. Open returns true once the descriptor is kept,
// whatever happens with the line settings.
bool CSerialPortDevice::Open(const std::string& device, const SerialLineSettings& line) {
    Close();
    m_openError = SerialOpenError::None;
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A terminal with the exclusive flag set refuses every further open with EBUSY.
        m_openError = errno == ENOENT || errno == ENXIO || errno == ENODEV ? SerialOpenError::NoSuchDevice
                      : errno == EACCES || errno == EPERM                  ? SerialOpenError::PermissionDenied
                      : errno == EBUSY                                     ? SerialOpenError::InUse
                                                                           : SerialOpenError::Other;
        return false;
    }
    // Exclusive access: refuse a device another program (or another instance) holds.
    if (!isatty(fd)) {
        ::close(fd);
        m_openError = SerialOpenError::NotSerial;
        return false;
    }
    // A lock held elsewhere fails at once, because of LOCK_NB, and is reported as InUse.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        m_openError = SerialOpenError::InUse;
        return false;
    }
    // Later opens of this terminal then fail with EBUSY, which the errno mapping above reports as
    // InUse; the ioctl's result is not checked.
    ioctl(fd, TIOCEXCL);
    m_impl->fd = fd;
    m_device = device;

    bool rateSet = false;
    // The custom rate is tried only when the raw settings were applied and the standard table had
    // no match.
    if (ApplyRawLineSettings(fd, line, &rateSet) && !rateSet) SetCustomBaudRate(fd, line.baud);
    // Discards bytes queued in both directions before the new settings took hold.
    tcflush(fd, TCIOFLUSH);
    return true;
}

// Resetting fd to -1 makes a second Close do nothing.
void CSerialPortDevice::Close() {
    if (m_impl->fd >= 0) {
        // The exclusive flag outlives this handle while anyone else keeps the device open (a
        // simulator holding both ends of a pseudo-terminal): clear it so that the next open works.
        ioctl(m_impl->fd, TIOCNXCL);
        flock(m_impl->fd, LOCK_UN);
        ::close(m_impl->fd);
        m_impl->fd = -1;
    }
}

bool CSerialPortDevice::IsOpen() const {
    return m_impl->fd >= 0;
}

// Only stored: Read and Write derive their deadlines from these values on each call.
void CSerialPortDevice::SetTimeouts(const SerialTimeouts& timeouts) {
    m_timeouts = timeouts;
}

void CSerialPortDevice::DiscardInput() {
    if (m_impl->fd >= 0) tcflush(m_impl->fd, TCIFLUSH);
}

// The deadline is writePerByte × count + writeConstant ms; for example, 2 ms × 10 bytes + 50 = 70
// ms. With both at 0 there is no limit, and the loop polls in 100 ms slices until everything is
// written or an error occurs. The return value may be less than count, and this loop does not
// watch the interrupt pipe.
size_t CSerialPortDevice::Write(const uint8_t* bytes, size_t count) {
    const int fd = m_impl->fd;
    if (fd < 0 || count == 0) return 0;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(m_timeouts.writePerByte) *
                                                     static_cast<int64_t>(count) +
                                                 m_timeouts.writeConstant);
    const bool unlimited = m_timeouts.writePerByte == 0 && m_timeouts.writeConstant == 0;
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        pollfd p{fd, POLLOUT, 0};
        const int wait = unlimited ? 100 : RemainingMs(deadline);
        if (!unlimited && wait == 0) break;
        if (poll(&p, 1, wait) < 0 && errno != EINTR) break;
        // An error or hang-up on the port ends the write with the count written so far.
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    }
    return done;
}

// The total deadline, if either total field is set, works like Write's. readInterval applies only
// after the first byte, as the gap since the latest one. For example, interval 20 with no total
// waits without limit for the first byte, then returns once 20 ms pass with nothing new.
size_t CSerialPortDevice::Read(uint8_t* buffer, size_t count) {
    const int fd = m_impl->fd;
    if (fd < 0 || count == 0) return 0;
    // A local copy, so that one call uses a single set of time-outs throughout.
    const SerialTimeouts t = m_timeouts;
    const bool hasTotal = t.readPerByte != 0 || t.readConstant != 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(t.readPerByte) *
                                                                       static_cast<int64_t>(count) +
                                                                   t.readConstant);
    Clock::time_point lastByte{};
    size_t done = 0;
    while (done < count) {
        if (__atomic_load_n(&m_impl->interrupted, __ATOMIC_ACQUIRE)) break;
        const ssize_t n = ::read(fd, buffer + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            lastByte = Clock::now();
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) break; // hang-up or device error
        int wait = hasTotal ? RemainingMs(deadline) : -1;
        if (done > 0 && t.readInterval > 0) {
            const int gapLeft = RemainingMs(lastByte + std::chrono::milliseconds(t.readInterval));
            // A wait of -1 means no total deadline, so the gap alone decides; otherwise the sooner
            // of the two wins.
            wait = wait < 0 ? gapLeft : std::min(wait, gapLeft);
        }
        if (wait == 0) break;
        pollfd p[2] = {{fd, POLLIN, 0}, {m_impl->wake[0], POLLIN, 0}};
        const int r = poll(p, 2, wait);
        if (r < 0 && errno != EINTR) break;
        // The wake byte is not drained here, so every later wait also returns at once until
        // ClearInterrupt.
        if (p[1].revents & POLLIN) break;
        // A hang-up with data still pending loops back, so the remaining bytes are read before
        // read reports 0.
        if ((p[0].revents & (POLLERR | POLLNVAL)) || ((p[0].revents & POLLHUP) && !(p[0].revents & POLLIN)))
            break;
    }
    return done;
}

// Blocks until all written output has been sent.
void CSerialPortDevice::DrainOutput() {
    if (m_impl->fd >= 0) tcdrain(m_impl->fd);
}

// Returns -1 when closed, when count is 0, or on interrupt, hang-up or error. It returns 0 when
// the wait runs out with nothing, and otherwise the bytes from a single read. ppoll takes
// nanoseconds, so waits shorter than a millisecond are honoured.
int CSerialPortDevice::ReadAvailable(uint8_t* buffer, size_t count, std::chrono::microseconds wait) {
    const int fd = m_impl->fd;
    if (fd < 0 || count == 0) return -1;
    const auto deadline = Clock::now() + wait;
    for (;;) {
        if (__atomic_load_n(&m_impl->interrupted, __ATOMIC_ACQUIRE)) return -1;
        const ssize_t n = ::read(fd, buffer, count);
        if (n > 0) return static_cast<int>(n);
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) return -1; // hang-up or device error
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        // A wait of zero still tries one read first.
        if (left.count() <= 0) return 0;
        pollfd p[2] = {{fd, POLLIN, 0}, {m_impl->wake[0], POLLIN, 0}};
        // Splits the remaining time into seconds and nanoseconds; for example, 2.5 s gives {2,
        // 500000000}.
        timespec ts{static_cast<time_t>(left.count() / 1000000000),
                    static_cast<long>(left.count() % 1000000000)};
        const int r = ppoll(p, 2, &ts, nullptr);
        if (r < 0 && errno != EINTR) return -1;
        if (p[1].revents & POLLIN) return -1;
        if ((p[0].revents & (POLLERR | POLLNVAL)) || ((p[0].revents & POLLHUP) && !(p[0].revents & POLLIN)))
            return -1;
    }
}

// Returns true when the time is reached, and false on interrupt or on a ppoll failure other than
// EINTR.
bool CSerialPortDevice::PauseUntil(Clock::time_point until) {
    // A poll of the interrupt pipe alone: one system call and one wake-up, where a condition
    // variable costs several.
    for (;;) {
        if (__atomic_load_n(&m_impl->interrupted, __ATOMIC_ACQUIRE)) return false;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
        if (left.count() <= 0) return true;
        pollfd p{m_impl->wake[0], POLLIN, 0};
        timespec ts{static_cast<time_t>(left.count() / 1000000000),
                    static_cast<long>(left.count() % 1000000000)};
        const int r = ppoll(&p, 1, &ts, nullptr);
        // Only the wake end is polled, so any ready descriptor means Interrupt was called.
        if (r > 0) return false;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Waits for events on a descriptor other than the port, with the same interrupt. It returns 1 for
// any revents on fd (errors and hang-ups included), 0 at the deadline, and -1 on interrupt or
// failure; EINTR is retried.
int CSerialPortDevice::WaitOnDescriptor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        if (__atomic_load_n(&m_impl->interrupted, __ATOMIC_ACQUIRE)) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() < 0) return 0;
        pollfd p[2] = {{fd, events, 0}, {m_impl->wake[0], POLLIN, 0}};
        timespec ts{static_cast<time_t>(left.count() / 1000000000),
                    static_cast<long>(left.count() % 1000000000)};
        const int r = ppoll(p, 2, &ts, nullptr);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) return -1;
        if (r == 0) return 0;
        if (p[0].revents != 0) return 1;
    }
}

// The flag catches callers between polls, and the byte wakes those inside poll. A failed write on
// a full pipe still leaves the pipe readable.
void CSerialPortDevice::Interrupt() {
    __atomic_store_n(&m_impl->interrupted, true, __ATOMIC_RELEASE);
    if (m_impl->wake[1] >= 0) {
        const char b = 1;
        [[maybe_unused]] ssize_t n = ::write(m_impl->wake[1], &b, 1);
    }
}

// Must be called before reads and pauses work again: it clears the flag, then reads until the
// non-blocking pipe is empty.
void CSerialPortDevice::ClearInterrupt() {
    __atomic_store_n(&m_impl->interrupted, false, __ATOMIC_RELEASE);
    char drain[64];
    while (m_impl->wake[0] >= 0 && ::read(m_impl->wake[0], drain, sizeof drain) > 0) {
    }
}

bool CSerialPortDevice::QueryLineSettings(SerialLineSettings* line) const {
    termios tio{};
    if (m_impl->fd < 0 || tcgetattr(m_impl->fd, &tio) != 0) return false;
    *line = CflagToLineSettings(tio.c_cflag);
    // The baud always comes from GetCustomBaudRate, since CflagToLineSettings leaves it at 0.
    line->baud = GetCustomBaudRate(m_impl->fd);
    return true;
}
