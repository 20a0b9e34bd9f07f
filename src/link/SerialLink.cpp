/*
 * Keeps the serial settings and the port path, opens the port or connects to the gateway, and
 * reads and writes the COM section of the settings file. LoadSerialSettings fills the atomic
 * fields of g_SerialSettings from the file, checking each value against its range. OpenDevice
 * opens the port under the port lock, records the device and line it used, then stores and saves
 * the settings. ReopenLink chooses between a gateway connection, keeping an unchanged open port,
 * and a fresh open. The texts below share g_configMutex, the record of the open port shares the
 * port lock, and the slave override belongs to each thread.
 */
#include "link/SerialLink.h"

#include <climits>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "link/LineState.h"
#include "link/TcpTransport.h"
#include "platform/NumberText.h"
#include "platform/AppPaths.h"
#include "platform/IniFile.h"

SerialSettings g_SerialSettings;

namespace {
// Each thread has its own override, and 0 means none: with 5 set on one thread, that thread's
// requests go to slave 5 while every other thread still uses the SLAVE setting.
thread_local int32_t t_slaveOverride = 0;
} // namespace

int32_t RequestSlave() {
    return t_slaveOverride != 0 ? t_slaveOverride : g_SerialSettings.SLAVE.load();
}

void SetThreadSlaveOverride(int32_t address) {
    t_slaveOverride = address;
}
std::atomic<int> g_bConnected{0};

const char* const kStatusOpenFailed = "串口连接失败，请检查串口连接是否断开或被其他程序占用！";

namespace {

const char* const kSection = "COM";

std::mutex g_configMutex; // guards the texts below
std::string g_settingsDirectory;
std::string g_portPath;
StatusSink g_statusSink;
std::atomic<bool> g_settingsSaving{true};
// What the open port was opened with (guarded by the port lock).
std::string g_openDevice;
SerialLineSettings g_openLine;

} // namespace

void SetSettingsDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(g_configMutex);
    g_settingsDirectory = directory;
}

std::string SettingsFilePath() {
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(g_configMutex);
        dir = g_settingsDirectory;
    }
    // With no directory set, the program's own settings folder is used.
    if (dir.empty()) dir = AppFoldersOfThisProgram().settings;
#ifdef _WIN32
    return dir + "\\Melsa.ini";
#else
    return dir + "/Melsa.ini";
#endif
}

std::string GetSerialPortPath() {
    std::lock_guard<std::mutex> lock(g_configMutex);
    return g_portPath;
}

void SetSerialPortPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_configMutex);
    g_portPath = path;
}

std::string SerialDeviceName(int portNumber) {
    // Port 0 gives an empty name, which makes OpenDevice fail.
    if (portNumber == 0) return {};
#ifdef _WIN32
    return "\\\\.\\COM" + std::to_string(portNumber);
#else
    // A stored path takes precedence over the number. Without one, port N maps to ttyS(N-1), so 1
    // gives /dev/ttyS0; a negative number gives an empty name.
    const std::string path = GetSerialPortPath();
    if (!path.empty()) return path;
    if (portNumber < 0) return {};
    return "/dev/ttyS" + std::to_string(portNumber - 1);
#endif
}

void SetStatusSink(StatusSink sink) {
    std::lock_guard<std::mutex> lock(g_configMutex);
    g_statusSink = std::move(sink);
}

void ShowStatusText(const std::string& text) {
    // The sink is copied under the lock and called after the lock is released, so a sink that
    // reads the port path or replaces itself does not deadlock on this non-recursive mutex.
    StatusSink sink;
    {
        std::lock_guard<std::mutex> lock(g_configMutex);
        sink = g_statusSink;
    }
    if (sink) sink("伺服控制器 - Melsa  " + text);
}

void ApplyShortTimeouts() {
    g_SerialPort.SetTimeouts({150, 150, 150, 100, 100});
}
void ApplyLongTimeouts() {
    g_SerialPort.SetTimeouts({1000, 1000, 1000, 1000, 1000});
}

static int OpenDevice(const std::string& device, int portNumber, int baud, int parity, int dataBits,
                      int stopBits) {
    // The lock is recursive because OpenSerialPortPath already holds it when it calls this.
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    // The old port is closed first, so a failed open leaves no port open.
    g_SerialPort.Close();
    if (device.empty() || !g_SerialPort.Open(device, SerialLineSettings{baud, parity, dataBits, stopBits})) {
        ShowStatusText(kStatusOpenFailed);
        return 0;
    }
    g_openDevice = device;
    g_openLine = SerialLineSettings{baud, parity, dataBits, stopBits};
    // What another process (or an earlier open) left on the line is found before the first request.
    NoteLineOpened();
    // The connected flag and the settings change only after a successful open, so they always
    // describe a port that did open.
    g_bConnected = 1;
    g_SerialSettings.COM = portNumber;
    g_SerialSettings.BO = baud;
    g_SerialSettings.PARITY = parity;
    g_SerialSettings.DATA = dataBits;
    g_SerialSettings.STB = stopBits;
    // Nothing is written when saving is off or the file does not exist.
    SaveSerialSettings(g_SerialSettings);
    ApplyShortTimeouts();
    return 1;
}

int OpenSerialPort(int portNumber, int baud, int parity, int dataBits, int stopBits) {
    return OpenDevice(SerialDeviceName(portNumber), portNumber, baud, parity, dataBits, stopBits);
}

int OpenSerialPortPath(const std::string& path, int baud, int parity, int dataBits, int stopBits) {
#ifdef _WIN32
    // Windows names ports by number: "COM12" opens port 12.
    const int number = path.size() > 3 ? std::atoi(path.c_str() + 3) : 0;
    return OpenSerialPort(number, baud, parity, dataBits, stopBits);
#else
    // The lock is held from setting the path until the open ends, so ReopenLink, which compares
    // under the same lock, never sees the new path before the open has settled.
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    const std::string previous = GetSerialPortPath();
    SetSerialPortPath(path);
    // COM 0 is replaced by 1 because SerialDeviceName(0) returns an empty name even when a path is
    // set, and a later reopen by number would then fail.
    const int number = g_SerialSettings.COM != 0 ? g_SerialSettings.COM.load() : 1;
    const int ok = OpenDevice(path, number, baud, parity, dataBits, stopBits);
    // The old path is put back because a failed open changes no stored settings.
    if (!ok) SetSerialPortPath(previous); // the stored settings stay as they were
    return ok;
#endif
}

LinkTiming ActiveLinkTiming() {
    // Any TIMING value other than 1 means the fixed timing.
    return g_SerialSettings.TIMING == 1 ? LinkTiming::ReplyDriven : LinkTiming::Fixed;
}

void SetLinkTiming(LinkTiming timing, int responseMs, int settleMs) {
    g_SerialSettings.TIMING = static_cast<int32_t>(timing);
    // A negative value keeps the current response time-out or settling wait.
    if (responseMs >= 0) g_SerialSettings.RESPONSE = responseMs;
    if (settleMs >= 0) g_SerialSettings.SETTLE = settleMs;
}

int ReopenSerialPort() {
    return ReopenLink(0, 0, 0).Ok() ? 1 : 0;
}

LinkFailure ReopenLink(int function, int firstRegister, int count) {
    if (ActiveLinkFraming() != LinkFraming::Rtu) {
        // Through a gateway: the connection stands in for the port.
        std::string why = TcpConnect();
        if (!why.empty()) {
            ShowStatusText(kStatusOpenFailed);
            // The connection's error text travels with the not-sent failure, together with the
            // function, register and count of the request.
            return RequestNotSent(function, firstRegister, count, std::move(why));
        }
        g_bConnected = 1;
        return {};
    }
    if (ActiveLinkTiming() == LinkTiming::ReplyDriven) {
        // The port stays open between transactions while nothing about the line has changed.
        std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
        const SerialLineSettings& o = g_openLine;
        if (g_SerialPort.IsOpen() && g_openDevice == SerialDeviceName(g_SerialSettings.COM) &&
            o.baud == g_SerialSettings.BO && o.parity == g_SerialSettings.PARITY &&
            o.dataBits == g_SerialSettings.DATA && o.stopBits == g_SerialSettings.STB)
            return {};
    }
    if (OpenSerialPort(g_SerialSettings.COM, g_SerialSettings.BO, g_SerialSettings.PARITY,
                       g_SerialSettings.DATA, g_SerialSettings.STB) == 1)
        return {};
    return RequestNotSent(function, firstRegister, count);
}

namespace {

// One key of the settings: its default and the values it may take. A missing key, or a value
// that is not one whole number within the range, gives the default.
struct SettingsKey {
    const char* name;
    std::atomic<int32_t> SerialSettings::*field;
    int32_t fallback;
    // The limits are long long so the parsed value can be compared against the full int32 range
    // without overflow.
    long long minimum;
    long long maximum;
};

const SettingsKey kSettingsKeys[] = {
    {"COM", &SerialSettings::COM, 1, 0, INT32_MAX},
    {"BO", &SerialSettings::BO, 9600, 1, INT32_MAX},
    {"PARITY", &SerialSettings::PARITY, 0, 0, 2},
    {"DATA", &SerialSettings::DATA, 8, 5, 8},
    {"STB", &SerialSettings::STB, 2, 0, 2},
    // The drive's address on the bus; 0 (broadcast) gets no reply and is never allowed.
    {"SLAVE", &SerialSettings::SLAVE, 1, 1, 247},
    {"TCPPORT", &SerialSettings::TCPPORT, 502, 1, 65535},
    // The timing: 0 the fixed waits, 1 reply-driven; the response time-out and the settling wait
    // after a write in milliseconds, 0 meaning the default.
    {"TIMING", &SerialSettings::TIMING, 0, 0, 1},
    {"RESPONSE", &SerialSettings::RESPONSE, 0, 0, 600000},
    {"SETTLE", &SerialSettings::SETTLE, 0, 0, 600000},
};

} // namespace

int LoadSerialSettings(SerialSettings& settings, std::vector<std::string>* invalidKeys,
                       std::string* unreadable) {
    const std::string path = SettingsFilePath();
    std::error_code ec;
    // A missing file returns 0 and leaves the settings, the port path and the framing untouched.
    if (!std::filesystem::exists(std::filesystem::u8path(path), ec)) return 0;
    // The file is read once. One that cannot be read gives every key its default, as a file
    // without the keys would; the reason goes to whoever asks.
    std::string why;
    // An unreadable file gives an empty map, so every key gets its default.
    const auto keys = ReadIniSection(path, kSection, &why).value_or(std::map<std::string, std::string>{});
    if (!why.empty() && unreadable) *unreadable = why;
    auto text = [&keys](const char* name) -> std::optional<std::string> {
        const auto it = keys.find(name);
        if (it == keys.end()) return std::nullopt;
        return it->second;
    };
    for (const SettingsKey& key : kSettingsKeys) {
        int32_t value = key.fallback;
        if (const auto t = text(key.name)) {
            long long n = 0;
            // A bad value gives the default and is reported: DATA "9" is outside 5..8, so DATA
            // becomes 8 and goes into invalidKeys, and "8x" fails to parse. A missing key is not
            // reported.
            if (ParseWholeInteger(*t, &n) && n >= key.minimum && n <= key.maximum)
                value = static_cast<int32_t>(n);
            else if (invalidKeys)
                invalidKeys->push_back(key.name);
        }
        (settings.*key.field) = value;
    }
#ifndef _WIN32
    // With no PORT key the path becomes empty, so an earlier path does not linger.
    SetSerialPortPath(text("PORT").value_or(""));
#endif
    // The serial port, or a gateway on the network.
    LinkFraming framing = LinkFraming::Rtu;
    // An unknown FRAMING value is reported and stays rtu.
    if (const auto t = text("FRAMING")) {
        if (*t == "tcp")
            framing = LinkFraming::Tcp;
        else if (*t == "rtu-over-tcp")
            framing = LinkFraming::RtuOverTcp;
        else if (*t != "rtu" && invalidKeys)
            invalidKeys->push_back("FRAMING");
    }
    // The framing is always set, so a file without FRAMING resets it to rtu with an empty host.
    SetLinkFraming(framing, text("HOST").value_or(""), settings.TCPPORT);
    return 1;
}

void SetSettingsSaving(bool enabled) {
    g_settingsSaving = enabled;
}

namespace {

std::vector<std::pair<std::string, std::string>> LineEntries(const SerialSettings& settings) {
    std::vector<std::pair<std::string, std::string>> entries = {
        {"COM", std::to_string(settings.COM.load())},
        {"BO", std::to_string(settings.BO.load())},
        {"PARITY", std::to_string(settings.PARITY.load())},
        {"DATA", std::to_string(settings.DATA.load())},
        {"STB", std::to_string(settings.STB.load())}};
#ifndef _WIN32
    const std::string port = GetSerialPortPath();
    if (!port.empty()) entries.emplace_back("PORT", port);
#endif
    return entries;
}

} // namespace

void SaveSerialSettings(const SerialSettings& settings) {
    if (!g_settingsSaving) return;
    const std::string path = SettingsFilePath();
    // Only the line keys are written, and only into a file that already exists; SLAVE, TCPPORT and
    // the timing values are never written here.
    if (!FileExists(path)) return;
    WriteIniStrings(path, kSection, LineEntries(settings));
}

bool SaveChosenPortSettings(const SerialSettings& settings) {
    if (!g_settingsSaving) return false;
    const std::string path = SettingsFilePath();
    std::error_code error;
    // Unlike SaveSerialSettings, this creates the folder and the file, adds TIMING, and reports
    // whether the write succeeded.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    auto entries = LineEntries(settings);
    entries.emplace_back("TIMING", std::to_string(settings.TIMING.load()));
    return WriteIniStrings(path, kSection, entries);
}
