// A thin serial-port object over the operating system's serial device (termios on POSIX,
// the Win32 communications API on Windows). Works on pseudo-terminals.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct SerialLineSettings {
    int baud = 9600;
    int parity = 0;   // 0 none, 1 odd, 2 even
    int dataBits = 8; // 5..8
    int stopBits = 2; // code: 0 one, 1 one and a half, 2 two
};

// Time-outs in milliseconds with the Windows meaning: the longest gap between two received
// bytes, and per-byte plus constant parts of the total read and write times.
struct SerialTimeouts {
    int readInterval = 0;
    int readPerByte = 0;
    int readConstant = 0;
    int writePerByte = 0;
    int writeConstant = 0;
};

// Why the last Open failed.
enum class SerialOpenError {
    None,
    NoSuchDevice,     // the device does not exist
    PermissionDenied, // the user may not open it
    InUse,            // another program (or another instance) holds it
    NotSerial,        // it exists but is not a serial device
    Other,
};

#ifndef _WIN32
// The character-format flags (size, parity, stop bits) of a termios c_cflag for these settings,
// other flags kept; and the settings a c_cflag describes (baud rate left 0).
unsigned long LineSettingsToCflag(const SerialLineSettings& line, unsigned long cflag);
SerialLineSettings CflagToLineSettings(unsigned long cflag);
// Puts an open terminal into raw mode with these line settings: no echo, no flow control, a read
// returns once one byte is there. The bit rate is set when it is a standard one (*rateSet true);
// any other rate is left to the caller. False when the terminal's settings could not be read or
// were refused.
bool ApplyRawLineSettings(int fd, const SerialLineSettings& line, bool* rateSet);
#endif

class CSerialPortDevice {
  public:
    CSerialPortDevice();
    ~CSerialPortDevice();
    CSerialPortDevice(const CSerialPortDevice&) = delete;
    CSerialPortDevice& operator=(const CSerialPortDevice&) = delete;

    // Opens an existing device exclusively for reading and writing, with no flow control, and
    // applies the line settings. A line setting the driver rejects does not fail the open.
    bool Open(const std::string& device, const SerialLineSettings& line);
    void Close();
    bool IsOpen() const;
    void SetTimeouts(const SerialTimeouts& timeouts);
    // Discards bytes received but not yet read.
    void DiscardInput();
    // Returns the number of bytes written, 0 on failure.
    size_t Write(const uint8_t* bytes, size_t count);
    // Blocks until count bytes arrived or a time-out ends the read; returns the bytes read,
    // 0 on failure or when nothing arrived.
    size_t Read(uint8_t* buffer, size_t count);
    // Waits until every byte written has left the device (not only its buffers).
    void DrainOutput();
    // Waits at most wait for input and returns at once with what has arrived, at most count
    // bytes (the port's time-outs play no part). 0 when nothing came in time; -1 when the device
    // failed or hung up, or the read was interrupted.
    int ReadAvailable(uint8_t* buffer, size_t count, std::chrono::microseconds wait);
    // Waits until the moment without looking at the line (bytes that arrive meanwhile stay
    // unread): one wake-up however many bytes come. False at once when interrupted.
    bool PauseUntil(std::chrono::steady_clock::time_point until);
    // Makes a read under way (and every later one until ClearInterrupt) return at once; so does
    // a pause.
    void Interrupt();
    void ClearInterrupt();
    // Waits until another descriptor (a gateway's socket) has one of events (poll's) or the
    // deadline passes; an interrupt of this port ends the wait at once, so that a stop or a signal
    // reaches every transport. 1 ready, 0 the deadline passed, -1 interrupted or failed (always on
    // Windows, where the link has no gateways).
    int WaitOnDescriptor(int fd, short events, std::chrono::steady_clock::time_point deadline);
    // The line settings the device holds now, read back from the driver (for checks).
    bool QueryLineSettings(SerialLineSettings* line) const;
    const std::string& DeviceName() const { return m_device; }
    // Why the last Open failed (None after a successful one).
    SerialOpenError LastOpenError() const { return m_openError; }

  private:
    struct Impl;
    Impl* m_impl;
    std::string m_device;
    SerialTimeouts m_timeouts;
    SerialOpenError m_openError = SerialOpenError::None;
};
