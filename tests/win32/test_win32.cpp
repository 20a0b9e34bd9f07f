// The Windows port layer, the frames, the reply checks, the settings file and the crash-dump
// writer, run as a Windows program (scripts/test runs it under Wine) against the drive simulator
// behind a COM port.
//
//   test_win32 PORT TEMP [CASE] PORT the simulator's line (\\.\COM5), TEMP a fresh folder of its
//                               own; CASE runs only the cases whose name contains it
//   test_win32 --crash FOLDER installs the crash filter with FOLDER as the dump folder and faults
//
// Prints a line per case and "N passed, N failed"; exits 1 when a case failed.
#include <windows.h>
// dbghelp.h needs windows.h first.
#include <dbghelp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "link/ModbusFrame.h"
#include "link/ReplyCheck.h"
#include "drive/Transactions.h"
#include "parameters/Catalogue.h"
#include "platform/AppPaths.h"
#include "platform/CrashDump.h"
#include "platform/IniFile.h"
#include "platform/SerialPort.h"

namespace fs = std::filesystem;

// The crash-dump writer takes its folder from the program's folders, which are resolved through
// Qt Core (AppPaths.cpp). This program has no Qt: its folders are the ones the cases choose.
namespace {
AppFolders g_folders;
}
const AppFolders& AppFoldersOfThisProgram() {
    return g_folders;
}

namespace {

// ---- A small harness: cases run in order, each collects its failed checks.

class Case {
  public:
    void Check(bool ok, const std::string& what) {
        if (ok) return;
        m_failures.push_back(what);
        std::printf("    failed: %s\n", what.c_str());
    }
    bool Passed() const { return m_failures.empty(); }

  private:
    std::vector<std::string> m_failures;
};

int g_passed = 0;
int g_failed = 0;

std::string g_filter; // runs only the cases whose name contains it

void Run(const char* name, const std::function<void(Case&)>& body) {
    if (std::string(name).find(g_filter) == std::string::npos) return;
    std::printf("[ RUN      ] %s\n", name);
    std::fflush(stdout);
    Case c;
    body(c);
    std::printf("%s %s\n", c.Passed() ? "[       OK ]" : "[  FAILED  ]", name);
    std::fflush(stdout);
    (c.Passed() ? g_passed : g_failed)++;
}

std::string Hex(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string Utf8(const fs::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// ---- The serial line.

std::string g_port; // \\.\COM5
fs::path g_temp;    // a fresh folder of this run

constexpr uint8_t kDrive = 1;        // the address the simulator serves
constexpr uint8_t kNobody = 9;       // an address it leaves unanswered
constexpr int kUncatalogued = 0xF00; // a register inside its map that no parameter holds

// How long a read waits for the first byte of a reply, and for each next byte. Generous: the
// machine running the tests may be busy, and a reply that comes costs none of it. A request that
// should get no reply waits kSilenceMs.
constexpr int kFirstByteMs = 5000;
constexpr int kGapMs = 500;
constexpr int kSilenceMs = 300;

SerialTimeouts ReplyTimeouts(int firstByteMs) {
    return SerialTimeouts{kGapMs, 0, firstByteMs, 0, kFirstByteMs};
}

bool OpenDrive(CSerialPortDevice& port, Case& c) {
    const bool open = port.Open(g_port, SerialLineSettings{});
    c.Check(open, "open " + g_port);
    return open;
}

// Sends the request and reads the reply, at most expected bytes: with Read and the port's
// time-outs, or with ReadAvailable until the reply is whole or the line stays silent. Returns the
// bytes received.
size_t Exchange(CSerialPortDevice& port, const uint8_t* request, size_t length, uint8_t* reply,
                size_t expected, bool available = false, int firstByteMs = kFirstByteMs) {
    port.SetTimeouts(ReplyTimeouts(firstByteMs));
    port.DiscardInput();
    if (port.Write(request, length) != length) return 0;
    port.DrainOutput();
    if (!available) return port.Read(reply, expected);
    size_t got = 0;
    while (got < expected) {
        const int waitMs = got == 0 ? firstByteMs : kGapMs;
        const int n = port.ReadAvailable(reply + got, expected - got, std::chrono::milliseconds(waitMs));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

void OpenFailures(Case& c) {
    // A port that is not there, and a file that is no port. (A port another program holds is
    // refused by Windows' serial driver; Wine lets a second handle open it, so that case is not
    // run here.)
    const fs::path file = fs::temp_directory_path() / "not-a-port.txt";
    std::fclose(_wfopen(file.c_str(), L"wb"));
    struct Row {
        std::string device;
        SerialOpenError expected;
    };
    const Row rows[] = {
        {"\\\\.\\COM199", SerialOpenError::NoSuchDevice},
        {Utf8(file), SerialOpenError::NotSerial},
    };
    for (const Row& row : rows) {
        CSerialPortDevice port;
        const bool open = port.Open(row.device, SerialLineSettings{});
        c.Check(!open && !port.IsOpen(), row.device + " must not open");
        c.Check(port.LastOpenError() == row.expected,
                row.device + ": open error " + std::to_string(static_cast<int>(port.LastOpenError())) +
                    ", expected " + std::to_string(static_cast<int>(row.expected)));
    }
    CSerialPortDevice port;
    c.Check(port.Open(g_port, SerialLineSettings{}) && port.LastOpenError() == SerialOpenError::None,
            "open " + g_port + " after the failures");
    fs::remove(file);
}

void LineSettings(Case& c) {
    // Each setting is applied on open and read back from the driver; the rows differ in the bit
    // rate and the stop bits from the row before, so a field left unchanged shows. A Linux
    // pseudo-terminal keeps the bit rate and the stop bits but always reports eight data bits
    // without parity, so those two are set and not compared here.
    const SerialLineSettings rows[] = {
        {9600, 0, 8, 2},
        {19200, 2, 8, 0},
        {115200, 1, 7, 2},
        {38400, 0, 8, 0},
    };
    CSerialPortDevice port;
    for (const SerialLineSettings& want : rows) {
        const std::string name = std::to_string(want.baud) + " parity " + std::to_string(want.parity) +
                                 " data " + std::to_string(want.dataBits) + " stop " +
                                 std::to_string(want.stopBits);
        if (!port.Open(g_port, want)) {
            c.Check(false, "open with " + name);
            continue;
        }
        SerialLineSettings got{-1, -1, -1, -1};
        c.Check(port.QueryLineSettings(&got), "query " + name);
        c.Check(got.baud == want.baud && got.stopBits == want.stopBits,
                name + ": read back " + std::to_string(got.baud) + " stop " + std::to_string(got.stopBits));
    }
    port.Close();
    SerialLineSettings none;
    c.Check(!port.QueryLineSettings(&none), "a closed port has no settings");
}

// Every block of the parameter read-out, read with either way of reading, each register against
// the catalogue's factory default (the simulator starts with every parameter at its default).
void ReadEveryParameter(Case& c, bool available) {
    CSerialPortDevice port;
    if (!OpenDrive(port, c)) return;
    CModbusFrame frame;
    int registers = 0;
    for (const ParameterBlock& block : kParameterBlocks) {
        const auto group = static_cast<ParameterGroup>(block.group);
        const std::string name = std::string(GroupName(group)) + " block at " + Hex(block.firstRegister);
        const uint8_t* request = frame.BuildReadRequest(kDrive, block.firstRegister, block.count);
        const size_t expected = ExpectedReplyLength(request, 8);
        c.Check(expected == 5 + 2 * static_cast<size_t>(block.count), name + ": expected reply length");
        uint8_t reply[256] = {};
        const size_t got = Exchange(port, request, 8, reply, expected, available);
        const ReplyCheck check = CheckReply(request, 8, reply, got);
        c.Check(check.Ok(), name + ": " + std::to_string(got) + " bytes, " + DescribeReply(check));
        if (!check.Ok()) continue;
        for (int i = 0; i < block.count; ++i) {
            const int row = block.firstRow + i;
            const ParameterRow& parameter = GetParameterRow(group, row);
            c.Check(RegisterAddress(group, row) == block.firstRegister + i,
                    std::string(parameter.number) + " lies at " + Hex(block.firstRegister + i));
            const int32_t value = CModbusFrame::DecodeRegister(reply, 2 + 2 * i);
            const auto expectedValue = static_cast<int16_t>(parameter.factoryDefault);
            c.Check(value == expectedValue, std::string(parameter.number) + " = " + std::to_string(value) +
                                                ", factory default " + std::to_string(expectedValue));
            ++registers;
        }
    }
    const int rows =
        RowCount(ParameterGroup::P3) + RowCount(ParameterGroup::P4) + RowCount(ParameterGroup::PA);
    c.Check(registers == rows, "registers read " + std::to_string(registers) + " of " + std::to_string(rows));
}

void WriteAndReadBack(Case& c) {
    CSerialPortDevice port;
    if (!OpenDrive(port, c)) return;
    ParameterGroup group;
    int row = 0;
    if (!FindParameter("PA-5", &group, &row)) {
        c.Check(false, "PA-5 is catalogued");
        return;
    }
    const int reg = RegisterAddress(group, row);
    const int32_t value = GetParameterRow(group, row).factoryDefault + 1;
    CModbusFrame frame;
    const uint8_t* write = frame.BuildWriteRequest(kDrive, reg, 0, 1, &value);
    uint8_t reply[64] = {};
    size_t got = Exchange(port, write, 11, reply, ExpectedReplyLength(write, 11));
    ReplyCheck check = CheckReply(write, 11, reply, got);
    c.Check(check.Ok(), "write PA-5: " + DescribeReply(check));
    const uint8_t* read = frame.BuildReadRequest(kDrive, reg, 1);
    got = Exchange(port, read, 8, reply, ExpectedReplyLength(read, 8));
    check = CheckReply(read, 8, reply, got);
    c.Check(check.Ok() && CModbusFrame::DecodeRegister(reply, 2) == value,
            "PA-5 read back: " + DescribeReply(check) + ", " +
                std::to_string(CModbusFrame::DecodeRegister(reply, 2)));
    // Back to the default, so that the read-out's cases find it there.
    const int32_t original = value - 1;
    write = frame.BuildWriteRequest(kDrive, reg, 0, 1, &original);
    got = Exchange(port, write, 11, reply, ExpectedReplyLength(write, 11));
    c.Check(CheckReply(write, 11, reply, got).Ok(), "PA-5 back to its default");
}

// Requests that get no answer, or a refusal: the reads end with the port's time-outs.
void RefusedAndUnanswered(Case& c) {
    CSerialPortDevice port;
    if (!OpenDrive(port, c)) return;
    struct Row {
        const char* what;
        uint8_t slave;
        int firstRegister;
        ReplyFault fault;
        int exceptionCode;
        int firstByteMs;
    };
    const Row rows[] = {
        {"an address nobody serves", kNobody, 0, ReplyFault::NoReply, 0, kSilenceMs},
        {"a register no parameter holds", kDrive, kUncatalogued, ReplyFault::Exception, 2, kFirstByteMs},
    };
    CModbusFrame frame;
    for (const Row& row : rows) {
        for (const bool available : {false, true}) {
            const uint8_t* request = frame.BuildReadRequest(row.slave, row.firstRegister, 1);
            uint8_t reply[64] = {};
            const size_t expected = ExpectedReplyLength(request, 8);
            const size_t got = Exchange(port, request, 8, reply, expected, available, row.firstByteMs);
            const ReplyCheck check = CheckReply(request, 8, reply, got);
            c.Check(check.fault == row.fault && check.exceptionCode == row.exceptionCode,
                    std::string(row.what) + (available ? " (ReadAvailable)" : " (Read)") + ": " +
                        DescribeReply(check));
        }
    }
    // After the silence the line still answers.
    const uint8_t* request = frame.BuildReadRequest(kDrive, 0, 1);
    uint8_t reply[16] = {};
    const size_t got = Exchange(port, request, 8, reply, ExpectedReplyLength(request, 8));
    c.Check(CheckReply(request, 8, reply, got).Ok(), "a read after the time-outs");
}

// Interrupt ends a read that would otherwise wait for ever (every time-out zero: the read waits
// for all its bytes) and every read and pause after it until ClearInterrupt.
void Interrupt(Case& c) {
    CSerialPortDevice port;
    if (!OpenDrive(port, c)) return;
    port.SetTimeouts(SerialTimeouts{});
    uint8_t buffer[16];
    std::thread interrupter([&port] { port.Interrupt(); });
    const size_t got = port.Read(buffer, sizeof buffer);
    interrupter.join();
    c.Check(got == 0, "an interrupted read returns nothing");
    c.Check(port.ReadAvailable(buffer, sizeof buffer, std::chrono::hours(1)) == -1,
            "ReadAvailable while interrupted");
    c.Check(!port.PauseUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)),
            "a pause while interrupted");
    port.ClearInterrupt();
    c.Check(port.PauseUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(1)),
            "a pause after ClearInterrupt");
    CModbusFrame frame;
    const uint8_t* request = frame.BuildReadRequest(kDrive, 0, 1);
    const size_t replyLength = Exchange(port, request, 8, buffer, ExpectedReplyLength(request, 8));
    c.Check(CheckReply(request, 8, buffer, replyLength).Ok(), "a read after ClearInterrupt");
}

// ---- The settings file.

// Melsa.ini in a folder whose name is not ASCII (paths are UTF-8 throughout the program): written,
// read back and found where the wide-character path says.
void SettingsFileInAChineseFolder(Case& c) {
    const fs::path folder = g_temp / fs::path(u8"伺服 设置");
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string ini = Utf8(folder / L"Melsa.ini");
    c.Check(WriteIniStrings(ini, "COM", {{"COM", "5"}, {"BO", "19200"}}), "write " + ini);
    c.Check(fs::is_regular_file(folder / L"Melsa.ini", ec), "Melsa.ini lies in the folder");
    c.Check(FileExists(ini), "FileExists " + ini);
    c.Check(ReadIniInt(ini, "COM", "COM", 0) == 5 && ReadIniInt(ini, "COM", "BO", 0) == 19200,
            "the keys read back");
    c.Check(WriteIniString(ini, "COM", "COM", "6") && ReadIniString(ini, "com", "com") == "6",
            "a key rewritten in place");
}

// ---- Crash dumps.

// The newest .dmp file in the folder, empty when there is none.
fs::path DumpIn(const fs::path& folder) {
    std::error_code ec;
    fs::path found;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == L".dmp") found = entry.path();
    return found;
}

// Checks the dump: its name ("YYYY-MM-DD HHMMSS.dmp"), a minidump with the threads, the faulting
// exception's code and the process's memory.
void CheckDump(Case& c, const fs::path& dump, DWORD code) {
    c.Check(!dump.empty(), "a .dmp file was written");
    if (dump.empty()) return;
    const std::string name = Utf8(dump.filename());
    int y, mo, d, h, mi, s;
    c.Check(std::sscanf(name.c_str(), "%4d-%2d-%2d %2d%2d%2d.dmp", &y, &mo, &d, &h, &mi, &s) == 6 &&
                CrashDumpFileName(y, mo, d, h, mi, s) == name,
            "dump name " + name);
    HANDLE file =
        CreateFileW(dump.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    c.Check(file != INVALID_HANDLE_VALUE, "open the dump");
    if (file == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    c.Check(size.QuadPart > 0, "the dump is not empty");
    HANDLE mapping =
        size.QuadPart > 0 ? CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr) : nullptr;
    const void* base = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (base) {
        c.Check(std::memcmp(base, "MDMP", 4) == 0, "the dump is a minidump");
        void* stream = nullptr;
        ULONG streamSize = 0;
        const bool threads = MiniDumpReadDumpStream(const_cast<void*>(base), ThreadListStream, nullptr,
                                                    &stream, &streamSize) &&
                             static_cast<const MINIDUMP_THREAD_LIST*>(stream)->NumberOfThreads > 0;
        c.Check(threads, "the dump lists the threads");
        const bool exception =
            MiniDumpReadDumpStream(const_cast<void*>(base), ExceptionStream, nullptr, &stream, &streamSize);
        const DWORD got =
            exception ? static_cast<const MINIDUMP_EXCEPTION_STREAM*>(stream)->ExceptionRecord.ExceptionCode
                      : 0;
        c.Check(got == code, "the dump's exception code " + Hex(static_cast<int>(got)) + ", expected " +
                                 Hex(static_cast<int>(code)));
        // A full-memory dump keeps every committed range in the 64-bit memory list.
        const bool memory = MiniDumpReadDumpStream(const_cast<void*>(base), Memory64ListStream, nullptr,
                                                   &stream, &streamSize) &&
                            static_cast<const MINIDUMP_MEMORY64_LIST*>(stream)->NumberOfMemoryRanges > 0;
        c.Check(memory, "the dump holds the process's memory");
        UnmapViewOfFile(base);
    } else {
        c.Check(false, "map the dump");
    }
    if (mapping) CloseHandle(mapping);
    CloseHandle(file);
}

// A child process that faults: the unhandled-exception filter writes the dump into the folder,
// making its missing levels, and the process ends with the fault's code, without the system's
// crash dialog. (One dump only: a full-memory dump of a process under Wine is about 100 MB.)
void DumpOfCrashingChild(Case& c, const wchar_t* self) {
    const fs::path folder = g_temp / L"dumps" / L"nested" / L"log";
    std::wstring command = L"\"" + std::wstring(self) + L"\" --crash \"" + folder.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                        &startup, &process);
    c.Check(started, "start the crashing child");
    if (!started) return;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    c.Check(exitCode == static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION),
            "the child ended with " + Hex(static_cast<int>(exitCode)));
    CheckDump(c, DumpIn(folder), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
}

[[noreturn]] void Crash(const wchar_t* folder) {
    g_folders.crashDumps = Utf8(fs::path(folder));
    InstallCrashFilter();
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    ExitProcess(0); // not reached
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"--crash") Crash(argv[2]);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: test_win32 PORT TEMP [CASE] | test_win32 --crash FOLDER\n");
        return 2;
    }
    g_port = Utf8(fs::path(argv[1]));
    g_temp = argv[2];
    if (argc == 4) g_filter = Utf8(fs::path(argv[3]));
    wchar_t self[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 2);

    Run("SerialPort.OpenFailures", OpenFailures);
    Run("SerialPort.LineSettings", LineSettings);
    Run("SerialPort.ReadEveryParameter", [](Case& c) { ReadEveryParameter(c, false); });
    Run("SerialPort.ReadEveryParameterAsItArrives", [](Case& c) { ReadEveryParameter(c, true); });
    Run("SerialPort.WriteAndReadBack", WriteAndReadBack);
    Run("SerialPort.RefusedAndUnanswered", RefusedAndUnanswered);
    Run("SerialPort.Interrupt", Interrupt);
    Run("IniFile.InAChineseFolder", SettingsFileInAChineseFolder);
    Run("CrashDump.CrashingChild", [&self](Case& c) { DumpOfCrashingChild(c, self); });

    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
