#include "link/SerialLink.h"

#include "platform/AppPaths.h"
#include "platform/IniFile.h"

CSerialPortDevice g_SerialPort;
SerialSettings g_SerialSettings;
std::atomic<int> g_bConnected{0};

const char* const kStatusOpenFailed = "串口连接失败，请检查串口连接是否断开或被其他程序占用！";

namespace {

const char* const kSection = "COM";

std::mutex g_configMutex; // guards the texts below
std::string g_settingsDirectory;
std::string g_portPath;
StatusSink g_statusSink;

} // namespace

std::recursive_mutex& SerialPortLock() {
    static std::recursive_mutex lock;
    return lock;
}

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
    if (portNumber == 0) return {};
#ifdef _WIN32
    return "\\\\.\\COM" + std::to_string(portNumber);
#else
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
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    g_SerialPort.Close();
    if (device.empty() || !g_SerialPort.Open(device, SerialLineSettings{baud, parity, dataBits, stopBits})) {
        ShowStatusText(kStatusOpenFailed);
        return 0;
    }
    g_bConnected = 1;
    g_SerialSettings.COM = portNumber;
    g_SerialSettings.BO = baud;
    g_SerialSettings.PARITY = parity;
    g_SerialSettings.DATA = dataBits;
    g_SerialSettings.STB = stopBits;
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
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    const std::string previous = GetSerialPortPath();
    SetSerialPortPath(path);
    const int number = g_SerialSettings.COM != 0 ? g_SerialSettings.COM.load() : 1;
    const int ok = OpenDevice(path, number, baud, parity, dataBits, stopBits);
    if (!ok) SetSerialPortPath(previous); // the stored settings stay as they were
    return ok;
#endif
}

int ReopenSerialPort() {
    return OpenSerialPort(g_SerialSettings.COM, g_SerialSettings.BO, g_SerialSettings.PARITY,
                          g_SerialSettings.DATA, g_SerialSettings.STB);
}

int LoadSerialSettings(SerialSettings& settings) {
    const std::string path = SettingsFilePath();
    if (!FileExists(path)) return 0;
    settings.COM = ReadIniInt(path, kSection, "COM", 1);
    settings.BO = ReadIniInt(path, kSection, "BO", 9600);
    settings.PARITY = ReadIniInt(path, kSection, "PARITY", 0);
    settings.DATA = ReadIniInt(path, kSection, "DATA", 8);
    settings.STB = ReadIniInt(path, kSection, "STB", 2);
#ifndef _WIN32
    SetSerialPortPath(ReadIniString(path, kSection, "PORT").value_or(""));
#endif
    return 1;
}

void SaveSerialSettings(const SerialSettings& settings) {
    const std::string path = SettingsFilePath();
    if (!FileExists(path)) return;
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
    WriteIniStrings(path, kSection, entries);
}
