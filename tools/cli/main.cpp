// melsa-cli: the drive link from the command line, for scripted commissioning. It uses the
// program's own frames, transactions, catalogue and parameter file format.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "link/Transactions.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "parameters/DriveRows.h"
#include "parameters/ParameterFile.h"

namespace {

enum Exit { kOk = 0, kDriveFailed = 1, kBadInput = 2, kDiffers = 3 };

const char* const kHelp = R"(Usage: melsa-cli [OPTIONS] COMMAND [ARGS]

Talks to the servo drive (Modbus RTU slave 1) over a serial port.

Line options (otherwise the settings of Melsa.ini beside this program are used):
  --port DEVICE        serial device: a path such as /dev/ttyUSB0 (COMn on Windows)
  --baud N             bit rate (default 9600)
  --data 5..8          data bits (default 8)
  --parity none|odd|even   parity (default none)
  --stop 0|1|2         stop bits code: 0 one, 1 one and a half, 2 two (default 2)

Commands:
  probe                      checks that the drive answers; prints "ok"
  read FILE                  reads all parameter groups and saves them as a parameter file;
                             "read -" writes the file to standard output
  get NAME...                reads each parameter (PA-5, P3-13) and prints "NAME VALUE"
  set NAME=VALUE...          clamps each value into the parameter's range (said on standard
                             error), writes it and reads it back
  diff FILE                  prints "NAME drive-value file-value" for every parameter whose
                             drive value differs from the file
  write FILE [--dry-run]     prints the differences, then writes the differing parameters
                             (never PA-2, PA-60, PA-61) and verifies each by reading it back;
                             --dry-run stops after printing
  monitor [--count N] [--interval MS] [--csv]
                             reads the live status N times (default 1, MS apart, default 500)
                             and prints the 21 status rows as "name<TAB>value", or with --csv a
                             header line and one line of values per read

Exit codes: 0 success; 1 the drive did not answer, a transaction failed or a read-back differs;
2 bad usage or bad input (nothing is sent to the drive); 3 diff found differences.
)";

int Usage(const std::string& message) {
    std::cerr << "melsa-cli: " << message << "\n(see melsa-cli --help)\n";
    return kBadInput;
}

bool ParseInt(const std::string& text, long long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = v;
    return true;
}

struct LineOptions {
    std::string port;
    int baud = -1, data = -1, parity = -1, stop = -1;
};

// Opens the port with the chosen settings. The settings file is read but never rewritten.
bool OpenLink(const LineOptions& o) {
    LoadSerialSettings(g_SerialSettings);
    std::string port = o.port.empty() ? SerialDeviceName(g_SerialSettings.COM) : o.port;
    if (!o.port.empty()) SetSerialPortPath(o.port);
    if (o.baud >= 0) g_SerialSettings.BO = o.baud;
    if (o.data >= 0) g_SerialSettings.DATA = o.data;
    if (o.parity >= 0) g_SerialSettings.PARITY = o.parity;
    if (o.stop >= 0) g_SerialSettings.STB = o.stop;
    if (g_SerialSettings.COM == 0) g_SerialSettings.COM = 1;
    // Reopening before every transaction must not touch the program's settings file.
    SetSettingsDirectory(GetExeDirectory() + "/.melsa-cli-no-settings");
    if (port.empty()) {
        std::cerr << "melsa-cli: no serial port configured (use --port)\n";
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    const int ok = OpenSerialPortPath(port, g_SerialSettings.BO, g_SerialSettings.PARITY,
                                      g_SerialSettings.DATA, g_SerialSettings.STB);
    if (!ok) std::cerr << "melsa-cli: cannot open " << port << "\n";
    return ok == 1;
}

bool ReadAll() {
    CSerialCommandIntRead read;
    if (read.Execute() != 1) {
        std::cerr << "melsa-cli: reading the parameters failed\n";
        return false;
    }
    return true;
}

// Reads one parameter's register; reopens the port first as every command does.
bool ReadOne(ParameterGroup group, int row, int32_t* value) {
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    if (ReopenSerialPort() != 1) return false;
    const int ok = ReadRegisters(RegisterAddress(group, row), 1, value);
    g_SerialPort.Close();
    return ok == 1;
}

bool WriteOne(ParameterGroup group, int row, int32_t value) {
    g_ParameterValues.Set(group, row, value);
    CSerialCommandIntWrite write(static_cast<uint16_t>(row), static_cast<uint16_t>(group));
    return write.Execute() == 1;
}

int32_t AsRegister(int32_t value) {
    return static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
}

bool LoadFile(const std::string& path, ParameterSet* set) {
    *set = ParameterSet::FactoryDefaults();
    if (!ParseParameterFile(path, set)) {
        std::cerr << "melsa-cli: " << path << " cannot be read or is not a parameter file\n";
        return false;
    }
    return true;
}

struct Difference {
    ParameterGroup group;
    int row;
    int32_t drive;
    int32_t file;
};

std::vector<Difference> Differences(const ParameterSet& file) {
    std::vector<Difference> out;
    for (int g : {0, 1, 2}) {
        const auto group = static_cast<ParameterGroup>(g);
        for (int r = 0; r < RowCount(group); ++r) {
            const int32_t drive = g_ParameterValues.Get(group, r);
            if (drive != file.Get(group, r)) out.push_back({group, r, drive, file.Get(group, r)});
        }
    }
    return out;
}

void PrintDifferences(const std::vector<Difference>& diffs) {
    for (const auto& d : diffs)
        std::cout << GetParameterRow(d.group, d.row).number << ' ' << d.drive << ' ' << d.file << '\n';
}

bool NeverWritten(ParameterGroup group, int row) {
    if (group != ParameterGroup::PA) return false;
    return row == kPaSoftwareVersionRow || row == kPaSoftResetRow || row == kPaAlarmClearRow;
}

int CmdProbe(const LineOptions& o) {
    if (!OpenLink(o)) return kDriveFailed;
    g_bProbeAllowed = 1;
    CSerialCommandIntReadTEXT probe;
    if (probe.Execute() != 1) {
        std::cerr << "melsa-cli: the drive does not answer\n";
        return kDriveFailed;
    }
    std::cout << "ok\n";
    return kOk;
}

int CmdRead(const LineOptions& o, const std::vector<std::string>& args) {
    if (args.size() != 1) return Usage("read takes one FILE (or -)");
    if (!OpenLink(o) || !ReadAll()) return kDriveFailed;
    if (args[0] == "-") {
        std::cout << FormatParameterFile();
        std::cout.flush();
        return kOk;
    }
    if (!SaveParameterFile(args[0])) {
        std::cerr << "melsa-cli: cannot write " << args[0] << "\n";
        return kDriveFailed;
    }
    return kOk;
}

struct Named {
    std::string name;
    ParameterGroup group;
    int row;
    long long value = 0;
};

int CmdGet(const LineOptions& o, const std::vector<std::string>& args) {
    if (args.empty()) return Usage("get takes at least one parameter name");
    std::vector<Named> items;
    for (const auto& a : args) {
        Named n{a, ParameterGroup::PA, 0};
        if (!FindParameter(a, &n.group, &n.row)) return Usage("unknown parameter " + a);
        items.push_back(n);
    }
    if (!OpenLink(o)) return kDriveFailed;
    for (const auto& n : items) {
        int32_t value = 0;
        if (!ReadOne(n.group, n.row, &value)) {
            std::cerr << "melsa-cli: reading " << GetParameterRow(n.group, n.row).number << " failed\n";
            return kDriveFailed;
        }
        std::cout << GetParameterRow(n.group, n.row).number << ' ' << value << '\n';
    }
    return kOk;
}

int CmdSet(const LineOptions& o, const std::vector<std::string>& args) {
    if (args.empty()) return Usage("set takes at least one NAME=VALUE");
    std::vector<Named> items;
    for (const auto& a : args) {
        const auto eq = a.find('=');
        if (eq == std::string::npos) return Usage("expected NAME=VALUE, got " + a);
        Named n{a.substr(0, eq), ParameterGroup::PA, 0};
        if (!FindParameter(n.name, &n.group, &n.row)) return Usage("unknown parameter " + n.name);
        if (!ParseInt(a.substr(eq + 1), &n.value)) return Usage("not a number: " + a.substr(eq + 1));
        items.push_back(n);
    }
    if (!OpenLink(o)) return kDriveFailed;
    for (const auto& n : items) {
        const ParameterRow& row = GetParameterRow(n.group, n.row);
        const int32_t value = ClampToRow(n.group, n.row, n.value);
        if (value != n.value)
            std::cerr << row.number << ": " << n.value << " clamped to " << value << " (range " << row.minimum
                      << " to " << row.maximum << ")\n";
        int32_t back = 0;
        if (!WriteOne(n.group, n.row, value) || !ReadOne(n.group, n.row, &back)) {
            std::cerr << "melsa-cli: writing " << row.number << " failed\n";
            return kDriveFailed;
        }
        if (back != AsRegister(value)) {
            std::cerr << "melsa-cli: " << row.number << " reads back " << back << ", not " << value << "\n";
            return kDriveFailed;
        }
        std::cout << row.number << ' ' << back << '\n';
    }
    return kOk;
}

int CmdDiff(const LineOptions& o, const std::vector<std::string>& args) {
    if (args.size() != 1) return Usage("diff takes one FILE");
    ParameterSet file;
    if (!LoadFile(args[0], &file)) return kBadInput;
    if (!OpenLink(o) || !ReadAll()) return kDriveFailed;
    const auto diffs = Differences(file);
    PrintDifferences(diffs);
    return diffs.empty() ? kOk : kDiffers;
}

int CmdWrite(const LineOptions& o, const std::vector<std::string>& args) {
    bool dryRun = false;
    std::vector<std::string> files;
    for (const auto& a : args) {
        if (a == "--dry-run")
            dryRun = true;
        else
            files.push_back(a);
    }
    if (files.size() != 1) return Usage("write takes one FILE");
    ParameterSet file;
    if (!LoadFile(files[0], &file)) return kBadInput;
    if (!OpenLink(o) || !ReadAll()) return kDriveFailed;
    const auto diffs = Differences(file);
    PrintDifferences(diffs);
    if (dryRun) return kOk;
    std::vector<Difference> written;
    for (const auto& d : diffs) {
        if (NeverWritten(d.group, d.row)) continue;
        if (!WriteOne(d.group, d.row, d.file)) {
            std::cerr << "melsa-cli: writing " << GetParameterRow(d.group, d.row).number << " failed\n";
            return kDriveFailed;
        }
        written.push_back(d);
    }
    int result = kOk;
    for (const auto& d : written) {
        int32_t back = 0;
        if (!ReadOne(d.group, d.row, &back)) {
            std::cerr << "melsa-cli: reading back " << GetParameterRow(d.group, d.row).number << " failed\n";
            return kDriveFailed;
        }
        if (back != AsRegister(d.file)) {
            std::cerr << "melsa-cli: " << GetParameterRow(d.group, d.row).number << " reads back " << back
                      << ", not " << d.file << "\n";
            result = kDriveFailed;
        }
    }
    return result;
}

int CmdMonitor(const LineOptions& o, const std::vector<std::string>& args) {
    long long count = 1, interval = 500;
    bool csv = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--csv") {
            csv = true;
        } else if ((args[i] == "--count" || args[i] == "--interval") && i + 1 < args.size()) {
            long long v = 0;
            if (!ParseInt(args[i + 1], &v) || v < (args[i] == "--count" ? 1 : 0))
                return Usage("bad value for " + args[i] + ": " + args[i + 1]);
            (args[i] == "--count" ? count : interval) = v;
            ++i;
        } else {
            return Usage("unknown monitor option " + args[i]);
        }
    }
    if (!OpenLink(o)) return kDriveFailed;
    if (csv) {
        for (int r = 1; r <= kStatusRowCount; ++r)
            std::cout << (r > 1 ? "," : "") << g_StatusNames[r - 1];
        std::cout << '\n';
    }
    for (long long n = 0; n < count; ++n) {
        if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
        CSerialCommandIntReadMonitor read;
        if (read.Execute() != 1) {
            std::cerr << "melsa-cli: reading the live status failed\n";
            return kDriveFailed;
        }
        for (int r = 1; r <= kStatusRowCount; ++r) {
            if (csv)
                std::cout << (r > 1 ? "," : "") << FormatStatusValue(r);
            else
                std::cout << g_StatusNames[r - 1] << '\t' << FormatStatusValue(r) << '\n';
        }
        if (csv) std::cout << '\n';
        std::cout.flush();
    }
    return kOk;
}

} // namespace

int main(int argc, char** argv) {
    LineOptions o;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        long long n = 0;
        if (a == "--help" || a == "-h") {
            std::cout << kHelp;
            return kOk;
        } else if (a == "--port") {
            if (!value(&o.port)) return Usage("--port needs a device");
        } else if (a == "--baud") {
            if (!value(&v) || !ParseInt(v, &n) || n <= 0 || n > 4000000) return Usage("bad --baud");
            o.baud = static_cast<int>(n);
        } else if (a == "--data") {
            if (!value(&v) || !ParseInt(v, &n) || n < 5 || n > 8) return Usage("--data takes 5 to 8");
            o.data = static_cast<int>(n);
        } else if (a == "--parity") {
            if (!value(&v)) return Usage("--parity takes none, odd or even");
            if (v == "none")
                o.parity = 0;
            else if (v == "odd")
                o.parity = 1;
            else if (v == "even")
                o.parity = 2;
            else
                return Usage("--parity takes none, odd or even");
        } else if (a == "--stop") {
            if (!value(&v) || !ParseInt(v, &n) || n < 0 || n > 2) return Usage("--stop takes 0, 1 or 2");
            o.stop = static_cast<int>(n);
        } else if (a.rfind("--", 0) == 0 && rest.empty()) {
            return Usage("unknown option " + a);
        } else {
            rest.push_back(a);
        }
    }
    if (rest.empty()) return Usage("no command given");
    const std::string command = rest[0];
    const std::vector<std::string> args(rest.begin() + 1, rest.end());
    if (command == "probe") return args.empty() ? CmdProbe(o) : Usage("probe takes no arguments");
    if (command == "read") return CmdRead(o, args);
    if (command == "get") return CmdGet(o, args);
    if (command == "set") return CmdSet(o, args);
    if (command == "diff") return CmdDiff(o, args);
    if (command == "write") return CmdWrite(o, args);
    if (command == "monitor") return CmdMonitor(o, args);
    return Usage("unknown command " + command);
}
