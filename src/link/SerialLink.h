// The program's one serial port, its line settings kept in "Melsa.ini", and the status caption.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/ExeDirectory.h"
#include "platform/SerialPort.h"

// The line settings of the last successful open. Each field is one word shared by both threads.
struct SerialSettings {
    std::atomic<int32_t> COM{0};    // port number; 0 means no port yet
    std::atomic<int32_t> BO{9600};  // bit/s
    std::atomic<int32_t> PARITY{0}; // 0 none, 1 odd, 2 even
    std::atomic<int32_t> DATA{8};   // 5..8
    std::atomic<int32_t> STB{2};    // 0 one, 1 one and a half, 2 two stop bits
};

extern CSerialPortDevice g_SerialPort;
extern SerialSettings g_SerialSettings;
// Set by every successful open and never cleared: a port has been opened in this run.
extern std::atomic<int> g_bConnected;

// Every use of g_SerialPort (an open from the window's thread, a whole transaction on the
// worker) holds this lock, so an open never lands in the middle of a transaction.
std::recursive_mutex& SerialPortLock();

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
int ReopenSerialPort();
// Reads the five keys (and "PORT") when the settings file exists: 1, else 0 and settings unchanged.
int LoadSerialSettings(SerialSettings& settings);
// Writes the five keys (and "PORT" when set) when the settings file exists.
void SaveSerialSettings(const SerialSettings& settings);

void ApplyShortTimeouts();
void ApplyLongTimeouts();

extern const char* const kStatusOpenFailed; // "串口连接失败，请检查串口连接是否断开或被其他程序占用！"
