// Win32 serial port: the communications API with exclusive access, blocking (overlapped only so
// that a read can be cancelled from another thread) and the port's own time-outs.
#include "platform/SerialPort.h"

#include <windows.h>

#include <algorithm>
#include <string>

struct CSerialPortDevice::Impl {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE cancel = nullptr; // manual-reset event set by Interrupt
    SerialLineSettings line;
};

namespace {

std::wstring Widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// Runs one overlapped transfer to its end, or cancels it when the cancel event is set or after
// waitMs (the port's own time-outs normally end it first; some drivers, and Wine, ignore the
// "return with what has arrived" time-outs that ReadAvailable sets and would wait for ever).
DWORD Transfer(HANDLE handle, HANDLE cancel, bool write, void* buffer, DWORD count, DWORD waitMs = INFINITE) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return 0;
    DWORD done = 0;
    BOOL ok =
        write ? WriteFile(handle, buffer, count, &done, &ov) : ReadFile(handle, buffer, count, &done, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        HANDLE waits[2] = {ov.hEvent, cancel};
        const DWORD which = WaitForMultipleObjects(cancel ? 2 : 1, waits, FALSE, waitMs);
        if (which != WAIT_OBJECT_0) CancelIoEx(handle, &ov);
        if (!GetOverlappedResult(handle, &ov, &done, TRUE)) done = done ? done : 0;
    } else if (!ok) {
        done = 0;
    }
    CloseHandle(ov.hEvent);
    return done;
}

} // namespace

CSerialPortDevice::CSerialPortDevice() : m_impl(new Impl) {
    m_impl->cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CSerialPortDevice::~CSerialPortDevice() {
    Close();
    if (m_impl->cancel) CloseHandle(m_impl->cancel);
    delete m_impl;
}

bool CSerialPortDevice::Open(const std::string& device, const SerialLineSettings& line) {
    Close();
    const HANDLE h = CreateFileW(Widen(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    m_openError = SerialOpenError::None;
    if (h == INVALID_HANDLE_VALUE) {
        // A port another program holds answers "access denied": ports are opened without sharing.
        const DWORD error = GetLastError();
        m_openError =
            error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND     ? SerialOpenError::NoSuchDevice
            : error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? SerialOpenError::InUse
                                                                               : SerialOpenError::Other;
        return false;
    }
    if (GetFileType(h) != FILE_TYPE_CHAR) {
        CloseHandle(h);
        m_openError = SerialOpenError::NotSerial;
        return false;
    }
    m_impl->handle = h;
    m_device = device;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(h, &dcb)) {
        dcb.BaudRate = static_cast<DWORD>(line.baud);
        dcb.ByteSize = static_cast<BYTE>(line.dataBits);
        dcb.Parity = line.parity == 1 ? ODDPARITY : line.parity == 2 ? EVENPARITY : NOPARITY;
        dcb.StopBits = line.stopBits == 1 ? ONE5STOPBITS : line.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fBinary = TRUE;
        // A setting the driver rejects leaves the port open with what it had.
        if (SetCommState(h, &dcb)) m_impl->line = line;
    }
    return true;
}

void CSerialPortDevice::Close() {
    if (m_impl->handle != INVALID_HANDLE_VALUE) {
        CloseHandle(m_impl->handle);
        m_impl->handle = INVALID_HANDLE_VALUE;
    }
}

bool CSerialPortDevice::IsOpen() const {
    return m_impl->handle != INVALID_HANDLE_VALUE;
}

void CSerialPortDevice::SetTimeouts(const SerialTimeouts& t) {
    m_timeouts = t;
    if (!IsOpen()) return;
    COMMTIMEOUTS ct{};
    ct.ReadIntervalTimeout = static_cast<DWORD>(t.readInterval);
    ct.ReadTotalTimeoutMultiplier = static_cast<DWORD>(t.readPerByte);
    ct.ReadTotalTimeoutConstant = static_cast<DWORD>(t.readConstant);
    ct.WriteTotalTimeoutMultiplier = static_cast<DWORD>(t.writePerByte);
    ct.WriteTotalTimeoutConstant = static_cast<DWORD>(t.writeConstant);
    SetCommTimeouts(m_impl->handle, &ct);
}

void CSerialPortDevice::DiscardInput() {
    if (IsOpen()) PurgeComm(m_impl->handle, PURGE_RXCLEAR | PURGE_RXABORT);
}

size_t CSerialPortDevice::Write(const uint8_t* bytes, size_t count) {
    if (!IsOpen() || count == 0) return 0;
    return Transfer(m_impl->handle, nullptr, true, const_cast<uint8_t*>(bytes), static_cast<DWORD>(count));
}

size_t CSerialPortDevice::Read(uint8_t* buffer, size_t count) {
    if (!IsOpen() || count == 0 || WaitForSingleObject(m_impl->cancel, 0) == WAIT_OBJECT_0) return 0;
    return Transfer(m_impl->handle, m_impl->cancel, false, buffer, static_cast<DWORD>(count));
}

void CSerialPortDevice::DrainOutput() {
    if (IsOpen()) FlushFileBuffers(m_impl->handle);
}

int CSerialPortDevice::ReadAvailable(uint8_t* buffer, size_t count, std::chrono::microseconds wait) {
    if (!IsOpen() || count == 0 || WaitForSingleObject(m_impl->cancel, 0) == WAIT_OBJECT_0) return -1;
    // MAXDWORD interval and multiplier with a constant: return at once with what is there, else
    // wait up to the constant for the first byte and return with it.
    COMMTIMEOUTS ct{};
    ct.ReadIntervalTimeout = MAXDWORD;
    const long long ms = (wait.count() + 999) / 1000;
    ct.ReadTotalTimeoutMultiplier = ms > 0 ? MAXDWORD : 0;
    const DWORD waitMs = ms > 0 ? static_cast<DWORD>(ms < MAXDWORD - 1 ? ms : MAXDWORD - 1) : 0;
    ct.ReadTotalTimeoutConstant = waitMs;
    ct.WriteTotalTimeoutMultiplier = static_cast<DWORD>(m_timeouts.writePerByte);
    ct.WriteTotalTimeoutConstant = static_cast<DWORD>(m_timeouts.writeConstant);
    SetCommTimeouts(m_impl->handle, &ct);
    const DWORD got =
        Transfer(m_impl->handle, m_impl->cancel, false, buffer, static_cast<DWORD>(count), waitMs);
    SetTimeouts(m_timeouts); // Read keeps the port's own time-outs
    if (WaitForSingleObject(m_impl->cancel, 0) == WAIT_OBJECT_0) return -1;
    return static_cast<int>(got);
}

bool CSerialPortDevice::PauseUntil(std::chrono::steady_clock::time_point until) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const DWORD ms =
            left.count() > 0 ? static_cast<DWORD>(std::min<long long>(left.count(), MAXDWORD - 1)) : 0;
        if (WaitForSingleObject(m_impl->cancel, ms) == WAIT_OBJECT_0) return false;
        if (ms == 0) return true;
    }
}

int CSerialPortDevice::WaitOnDescriptor(int, short, std::chrono::steady_clock::time_point) {
    return -1; // gateways are not supported on this system (TcpTransport.cpp)
}

void CSerialPortDevice::Interrupt() {
    SetEvent(m_impl->cancel);
}
void CSerialPortDevice::ClearInterrupt() {
    ResetEvent(m_impl->cancel);
}

bool CSerialPortDevice::QueryLineSettings(SerialLineSettings* line) const {
    if (!IsOpen()) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(m_impl->handle, &dcb)) return false;
    line->baud = static_cast<int>(dcb.BaudRate);
    line->dataBits = dcb.ByteSize;
    line->parity = dcb.Parity == ODDPARITY ? 1 : dcb.Parity == EVENPARITY ? 2 : 0;
    line->stopBits = dcb.StopBits == ONE5STOPBITS ? 1 : dcb.StopBits == TWOSTOPBITS ? 2 : 0;
    return true;
}
