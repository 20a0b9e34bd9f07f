// The program's one serial port, its line settings kept in "Melsa.ini", and the status caption.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "link/LinkFailure.h"
#include "platform/ExeDirectory.h"
#include "link/LineState.h"
#include "platform/SerialPort.h"

// The line settings of the last successful open. Each field is one word shared by both threads.
struct SerialSettings {
    std::atomic<int32_t> COM{0};    // port number; 0 means no port yet
    std::atomic<int32_t> BO{9600};  // bit/s
    std::atomic<int32_t> PARITY{0}; // 0 none, 1 odd, 2 even
    std::atomic<int32_t> DATA{8};   // 5..8
    std::atomic<int32_t> STB{2};    // 0 one, 1 one and a half, 2 two stop bits
    // The drive's bus address (1..247): every request goes to it and only its replies answer.
    std::atomic<int32_t> SLAVE{1};
    // Through a network gateway (FRAMING tcp or rtu-over-tcp, with HOST): its port.
    std::atomic<int32_t> TCPPORT{502};
    // How transactions wait for replies (keys of the same section; the link never writes them back,
    // the port dialog writes TIMING).
    std::atomic<int32_t> TIMING{0};   // 0 fixed waits, 1 reply-driven
    std::atomic<int32_t> RESPONSE{0}; // reply-driven: ms to wait for a reply's first byte; 0 the default
    std::atomic<int32_t> SETTLE{0};   // reply-driven: ms to wait after each write reply
};

// The two ways a transaction waits for its reply (the TIMING key).
enum class LinkTiming { Fixed = 0, ReplyDriven = 1 };
LinkTiming ActiveLinkTiming();
// Overrides the timing keys of the settings file (the command-line tool's options). A negative
// response or settle time keeps the value that is set.
void SetLinkTiming(LinkTiming timing, int responseMs = -1, int settleMs = -1);

extern SerialSettings g_SerialSettings;
// The address the calling thread's requests go to: SLAVE, unless the thread has set another one
// for a while (the plant's reads of other drives on the worker, between two of the active drive's
// commands), so that SLAVE keeps naming the active drive for every other reader meanwhile.
int32_t RequestSlave();
// 0 ends the override.
void SetThreadSlaveOverride(int32_t address);
// Set by every successful open and never cleared: a port has been opened in this run.
extern std::atomic<int> g_bConnected;

// Tests point the settings file somewhere else; an empty text restores the program's own folder
// (beside the executable, or the user's configuration folder for an installed copy: AppPaths.h).
void SetSettingsDirectory(const std::string& directory);
// "<directory>/Melsa.ini".
std::string SettingsFilePath();

// The device a port number and the stored "PORT" key name. On POSIX, "PORT" (when set) names
// the device and the number only has to be non-zero; without it, COM n is /dev/ttyS(n-1). On
// Windows COM n is "\\.\COMn". Number 0 names no device.
std::string SerialDeviceName(int portNumber);
// The "PORT" device path of the settings (POSIX); empty when none.
std::string GetSerialPortPath();
void SetSerialPortPath(const std::string& path);

// Formats "伺服控制器 - Melsa  <text>" and hands it to the status sink; does nothing while no sink
// is set. Safe from either thread.
void ShowStatusText(const std::string& text);
using StatusSink = std::function<void(const std::string& caption)>;
void SetStatusSink(StatusSink sink);

// Opens the port with these settings: 1 on success (g_bConnected set, settings stored and saved,
// short time-outs applied), 0 on failure with the failure text in the status caption.
int OpenSerialPort(int portNumber, int baud, int parity, int dataBits, int stopBits);
// Opens the device at path (stored as "PORT"; the port number becomes non-zero).
int OpenSerialPortPath(const std::string& path, int baud, int parity, int dataBits, int stopBits);
// Opens the port again with the stored settings. In the reply-driven timing a port that is open
// on the same device with the same settings is kept as it is.
int ReopenSerialPort();
// The same for a transaction about to make a request (function, first register, count): no
// failure when the port (or the gateway's connection) is open, else the request that could not
// be sent, with why a gateway cannot be reached (a serial port's own LastOpenError tells why it
// failed).
LinkFailure ReopenLink(int function, int firstRegister, int count);
// Reads the five keys (and "PORT", "SLAVE", "TIMING", "RESPONSE", "SETTLE") when the settings file exists:
// 1, else 0 and settings unchanged. A key whose value is not allowed (BO a positive bit rate, PARITY 0..2,
// DATA 5..8, STB 0..2, COM 0 or more, SLAVE 1..247, TIMING 0..1, RESPONSE and SETTLE 0 or more milliseconds)
// takes its default and its name is added to *invalidKeys. FRAMING (rtu, tcp or rtu-over-tcp; default rtu),
// HOST and TCPPORT (1..65535, default 502) choose a network gateway instead of the serial port.
// The file is read once, and only when it is a regular file of at most 1 MiB; one that exists
// but cannot be read gives every key its default (1 is returned) and *unreadable says why
// ("larger than 1024 KiB", "not a regular file", "cannot be read: Permission denied").
int LoadSerialSettings(SerialSettings& settings, std::vector<std::string>* invalidKeys = nullptr,
                       std::string* unreadable = nullptr);
// Writes the five keys (and "PORT" when set) when the settings file exists, saving is on and the
// file may be written (a read-only file is left as it is).
void SaveSerialSettings(const SerialSettings& settings);
// The port dialog's save after a successful open: the same keys and TIMING, and the settings file
// (with its folder) is created when there is none, so that a port chosen on a first start is
// kept. Nothing is written while saving is off or the file is read-only. True when the settings
// are in the file.
bool SaveChosenPortSettings(const SerialSettings& settings);
// Saving is on by default; the command-line tool turns it off, so that its opens and reopens
// store the line settings for this run only and never touch the settings file.
void SetSettingsSaving(bool enabled);

void ApplyShortTimeouts();
void ApplyLongTimeouts();

extern const char* const kStatusOpenFailed; // "串口连接失败，请检查串口连接是否断开或被其他程序占用！"
