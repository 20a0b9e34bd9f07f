// melsa-cli: the drive link from the command line, for scripted commissioning. It uses the
// program's own frames, transactions, catalogue and parameter file format.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <QCoreApplication>

#include "JournalCommands.h"
#include "PlantCommands.h"
#include "ReportModule.h"
#include "TeamCommands.h"
#include "TraceCommand.h"
#include "journal/Journal.h"
#include "journal/JournalRecorder.h"
#include "link/Exchange.h"
#include "drive/LinkRecorder.h"
#include "link/ReplyCheck.h"
#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "drive/SlaveList.h"
#include "link/TcpTransport.h"
#include "drive/Transactions.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "parameters/DriveRows.h"
#include "parameters/DriveValues.h"
#include "platform/NumberText.h"
#include "parameters/ParameterFile.h"
#include "platform/IniFile.h"

namespace {

// Exit codes of every command. Their numbers do not follow severity (kDiffers is 3, kDriveFailed
// is 1), so Badness ranks them for --slaves.
enum Exit { kOk = 0, kDriveFailed = 1, kBadInput = 2, kDiffers = 3 };

// Printed unchanged by --help, followed by a heading and kTraceHelp.
const char* const kHelp = R"(Usage: melsa-cli [OPTIONS] COMMAND [ARGS]

Talks to the servo drive (a Modbus RTU slave, address 1 unless told otherwise) over a serial port.

Line options (otherwise the program's settings in Melsa.ini are used: beside the program, or in the
user's configuration folder for an installed copy; the tool never changes that file):
  --port DEVICE        serial device: a path such as /dev/ttyUSB0 (COMn on Windows)
  --baud N             bit rate (default 9600)
  --data 5..8          data bits (default 8)
  --parity none|odd|even   parity (default none)
  --stop 0|1|2         stop bits code: 0 one, 1 one and a half, 2 two (default 2)
  --timing fixed|reply fixed waits (default) or reply-driven timing (TIMING in Melsa.ini)
  --tcp HOST[:PORT]    through a Modbus TCP gateway (default port 502; the unit id is the
                       address) instead of a serial port
  --rtu-over-tcp HOST:PORT
                       RTU frames through a transparent serial server
  --slave N            the drive's bus address, 1..247 (SLAVE in Melsa.ini, default 1)
  --slaves LIST        probe, read, get, diff, write and monitor run for each address of
                       LIST in turn (1,2,5-8); read takes a FILE pattern with {slave}
                       (axis-{slave}.xml), write applies one FILE to every drive; a summary
                       table (address, result, rows written, verified) ends the run and the
                       exit code is the worst of all

Commands:
  probe                      checks that the drive answers; prints "ok"
  read FILE                  reads all parameter groups and saves them as a parameter file;
                             "read -" writes the file to standard output. A block the drive
                             refuses fails the read and no file is written
  get NAME...                reads each parameter (PA-5, P3-13) and prints "NAME VALUE"
  set NAME=VALUE...          clamps each value into the parameter's range (said on standard
                             error), reads the register (the journal's value before), writes
                             it and reads it back
  diff FILE                  prints "NAME drive-value file-value" for every parameter the file
                             holds whose drive value differs from the file (compared in 16
                             bits, as the drive stores them: 32768 equals -32768)
  write FILE [--dry-run] [--clamp]
                             prints the differences, then writes the differing parameters the
                             file holds (never PA-2, PA-60, PA-61) and verifies each by reading
                             it back; --dry-run stops after printing. A file value outside its
                             parameter's range refuses the whole file (exit 2, nothing sent);
                             --clamp clamps such values instead. A FILE entry must be as a
                             saved file writes it (the decimal row number as id, one to eight
                             hex digits as value, each row once); any other is named with its
                             line and the file refused (exit 2, nothing sent)
  monitor [--count N] [--interval MS] [--csv] [--timeout MS]
                             reads the live status until N reads succeeded (default 1), one
                             read every MS (default 500, start to start), and prints the 21
                             status rows as "name<TAB>value", or with --csv a header line and
                             one line per read, the local time first. A bad reply is reported on
                             standard error and the reads go on; three bad replies in a row, or
                             no reply within the time-out (default 1000 ms), end with exit 1.
                             With --slaves, --csv has the address as its second column
  scan [--from A] [--to B] [--timeout MS]
                             reads the monitor block of every address from A to B (default 1
                             to 247) with a short time-out (default 50 ms) and prints
                             "ADDRESS version=V alarm=C" for each drive that answers, or
                             "ADDRESS answered: CAUSE" for one that answers with an exception
                             or a damaged reply; exit 1 when none answers
  raw read REG COUNT [--hex|--unsigned]
                             reads COUNT registers from REG (decimal or 0x-hex) and prints
                             "REG VALUE" per register, signed unless --hex or --unsigned
  raw write REG VALUE --yes  writes one register outside the catalogue (VALUE -32768..65535)

A plant of drives (PLANT.xml: its links, its drives with their labels and reference sets; see the
README). Each link is served by a process of its own, in parallel; with several links the lines
of each follow a line "link N LINK:":
  plant new PLANT.xml [--add|--replace] [--timeout MS]
                             with a link (--port, --tcp or --rtu-over-tcp) and --slaves LIST:
                             probes the addresses (time-out default 100 ms) and writes the
                             plant with every drive found, its current values as reference;
                             prints "ADDRESS LABEL added" per drive. --add adds to an existing
                             plant, --replace writes over it
  plant status PLANT.xml [--differences]
                             "ADDRESS LABEL online|offline alarm=CODE differs=N" per drive
                             (--differences: each differing row below as "  PARAM reference=R
                             drive=D"); exit 0 when every drive answered and none differs, else 1
  plant diff PLANT.xml       "ADDRESS PARAM reference=R drive=D" per differing parameter; exit
                             0 when nothing differs, else 1
  plant download PLANT.xml --yes [--only ADDRESS,...]
                             writes each chosen drive's differing reference values, each read
                             back ("ADDRESS PARAM BEFORE -> REFERENCE verified|failed: CAUSE"),
                             then "ADDRESS LABEL written=N verified=N failed=N equal|differs|
                             offline" per drive; exit 0 only when every chosen drive ends equal
                             to its reference

Commissioning journal (every write the tool or the program sent to a drive, every read of all
parameters, every alarm seen while monitoring; see the README for where the file lives):
  journal [--since TIME] [--param NAME] [--csv]
                             lists the parameter writes, newest first: "TIME LINK ADDRESS NAME
                             BEFORE WRITTEN SOURCE RESULT[: CAUSE]" (BEFORE "?" when not known);
                             --csv writes them as CSV
  snapshots                  lists the reads of all parameters, newest first: "ID TIME LINK
                             ADDRESS N differ from the defaults"
  alarms [--since TIME] [--csv]
                             lists the alarm changes, newest first, or as CSV with the monitor
                             block of each
  report FILE.pdf [--since TIME]
                             writes the commissioning report: the newest snapshot against the
                             factory defaults, the writes and the alarms (since TIME)
  TIME is ISO 8601 with its zone: 2026-12-17T08:00:00Z or 2026-12-17T16:00:00+08:00
  --journal FILE             the journal file to use (also for recording); MELSA_JOURNAL in the
                             environment does the same

The team's journal on a PostgreSQL server (see the README):
  journal sync [--dry-run]   uploads the rows not yet on the server and prints "uploaded=N
                             pending=M"; --dry-run only counts them (the server is not asked)
  journal --team [--since TIME] [--param NAME] [--engineer NAME] [--station NAME] [--address N]
                             lists the team's writes from the server, newest first:
                             "TIME ENGINEER@STATION LINK ADDRESS NAME BEFORE WRITTEN SOURCE RESULT"
  --journal-url URL          postgresql://USER@HOST:PORT/DBNAME (sslmode=... as libpq takes it);
                             else MELSA_JOURNAL_URL, else URL in [JOURNAL] of Melsa.ini. The
                             password comes from PGPASSWORD or ~/.pgpass, never from the URL.
                             With a server set, a command that recorded rows uploads them as it
                             ends (at most 2 s; what is left goes with the next upload)

Exit codes: 0 success; 1 the drive did not answer, refused a request, a transaction failed or a
read-back differs (or the journal cannot be read); 2 bad usage or bad input (nothing is sent to the drive;
also a settings file, or its SLAVE, that cannot be read); 3 diff found
differences; 129 hung up (SIGHUP), 130 interrupted (Ctrl+C), 143 terminated (SIGTERM); each
closes the port and releases its exclusive lock first.
)";

// Every usage error goes through here, so each message has the same prefix and the pointer to
// --help, and the caller can return the result directly as exit code 2.
int Usage(const std::string& message) {
    std::cerr << "melsa-cli: " << message << "\n(see melsa-cli --help)\n";
    return kBadInput;
}

// Sorts a command's arguments from first on into the flags it knows (each set when given) and the
// others. An unknown option is bad usage: the exit code, after the message.
std::optional<int> SplitFlags(const std::vector<std::string>& args, size_t first,
                              const std::map<std::string, bool*>& flags, const std::string& command,
                              std::vector<std::string>* plain) {
    // Example: args {"a.xml", "--clamp"} with flags {--dry-run, --clamp} set clamp and leave plain
    // as {"a.xml"}, while "--force" ends with exit 2. Only exact matches count, so "--clamp=1" is
    // unknown, and a lone "-" stays a plain argument.
    for (size_t i = first; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (const auto flag = flags.find(a); flag != flags.end())
            *flag->second = true;
        else if (a.rfind("--", 0) == 0)
            return Usage("unknown " + command + " option " + a);
        else
            plain->push_back(a);
    }
    // nullopt means the flags were sorted; the caller checks the count of plain arguments itself.
    return std::nullopt;
}

// Main's numeric options, monitor, scan, set values and raw's COUNT all parse here. REG and raw
// write's VALUE call ParseWholeInteger directly with a third argument instead.
bool ParseInt(const std::string& text, long long* value) {
    return ParseWholeInteger(text, value);
}

// ---------------------------------------------------------------------------------------------
// Ctrl+C, SIGTERM and SIGHUP: a thread of its own takes the signal, makes every port read return at once
// and the command notices at its next step, closes the port and says what it had done.

std::atomic<int> g_signal{0};
// What write did to the drive it ran for, for the summary of --slaves.
size_t g_rowsWritten = 0, g_rowsVerified = 0;
// monitor --csv under --slaves: the address column, and the header printed once.
int g_csvSlave = 0;
// Set to true only when an address column is printed. A single monitor run prints its header on
// its one call, and a --slaves run prints it before the first drive only.
bool g_csvHeaderDone = false;
std::string g_progress; // what the command has done so far, in words (main thread only)

// The signals are blocked before any other thread starts, and later threads inherit the mask. Only
// the sigwait below takes them, instead of the default action, which would end the process without
// closing the port.
void StartSignalThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP); // the terminal or the session went away
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        // One signal is taken and the thread ends. A second one then stays pending, and the
        // commands act on g_signal alone.
        if (sigwait(&set, &sig) != 0) return;
        // Stored before the port is interrupted, so a read that returns early already sees
        // Interrupted() as true, and TransactionExit reports the signal rather than a drive
        // failure.
        g_signal = sig;
        g_SerialPort.Interrupt();
    }).detach();
}

// Polled by the commands between steps; it is nonzero once any of the three signals has arrived.
bool Interrupted() {
    return g_signal.load() != 0;
}

// What ended the run, in words.
const char* SignalWord(int sig) {
#ifndef _WIN32
    // SIGHUP exists only outside Windows, hence the guard. Any other signal number falls through
    // to "interrupted".
    if (sig == SIGHUP) return "hung up";
#endif
    return sig == SIGTERM ? "terminated" : "interrupted";
}

// The port is closed before the message, so the device's lock is free even if printing is the last
// thing the process does. The code is 128 plus the signal: SIGINT gives 130, SIGTERM 143 and
// SIGHUP 129.
int InterruptedExit() {
    g_SerialPort.Close(); // releases the exclusive lock of the device
    const int sig = g_signal.load();
    // g_progress tells how far the command got, e.g. "interrupted; 3 of 7 parameters written".
    std::cerr << "melsa-cli: " << SignalWord(sig) << (g_progress.empty() ? "" : "; " + g_progress) << "\n";
    return 128 + sig;
}

// Sleeps until the time point, or until a signal arrives; false when interrupted.
bool SleepUntil(std::chrono::steady_clock::time_point until) {
    // Sleeps in slices of at most 20 ms, so a signal ends the wait within about that time. A time
    // point already past returns true at once, unless a signal is already set.
    while (!Interrupted()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
    // Reached only when a signal arrived, even if the deadline had also passed.
    return false;
}

// ---------------------------------------------------------------------------------------------
// The link

struct LineOptions {
    // Empty unless --port was given. When set, it replaces the settings' COM device and, through
    // OpenLink, selects RTU framing on it.
    std::string port;
    // -1 means the option was not given, and OpenLink and PlantContext then keep the settings
    // file's value. parity is 0 none, 1 odd, 2 even; timing is 0 fixed, 1 reply.
    int baud = -1, data = -1, parity = -1, stop = -1, timing = -1, slave = -1;
    // Changed only by --tcp or --rtu-over-tcp, which also fill host and tcpPort.
    LinkFraming framing = LinkFraming::Rtu;
    std::string host;
    int tcpPort = 502;
};

// The cause comes from the port's LastOpenError; device is used only to look up which group owns
// the file.
std::string OpenFailureText(const std::string& device) {
    switch (g_SerialPort.LastOpenError()) {
    case SerialOpenError::NoSuchDevice:
        return "no such device";
    case SerialOpenError::PermissionDenied: {
        std::string text = "permission denied";
#ifdef __linux__
        // On Linux the hint names the group that owns the device file. When stat fails, "dialout"
        // is named instead.
        struct stat st {};
        std::string owner = "dialout";
        if (::stat(device.c_str(), &st) == 0)
            if (const struct group* g = getgrgid(st.st_gid)) owner = g->gr_name;
        text += " (join the group '" + owner + "' that owns the device: sudo usermod -aG " + owner +
                " $USER, then log in again)";
#else
        (void)device;
#endif
        return text;
    }
    case SerialOpenError::InUse:
        return "in use by another program";
    case SerialOpenError::NotSerial:
        return "not a serial device";
    default:
        return "cannot be opened";
    }
}

// The cause of a failed transaction, in words.
std::string FailureText(const LinkFailure& f) {
    return DescribeFailure(f);
}

// Opens the port with the chosen settings; the settings file is read, never written. A settings
// file that cannot be read, or a SLAVE that cannot be, is bad input: the tool would otherwise
// talk to a port or a drive nobody chose. (The window takes the defaults instead.)
int OpenLink(const LineOptions& o, bool usesSlaveSetting = true) {
    // Saving is switched off first, so loading the settings and applying the overrides below leave
    // Melsa.ini as it was.
    SetSettingsSaving(false);
    std::vector<std::string> invalid;
    std::string unreadable;
    // unreadable is filled when the file itself cannot be read. invalid lists the keys whose
    // values were rejected; the message below says their defaults are used.
    LoadSerialSettings(g_SerialSettings, &invalid, &unreadable);
    const std::string settingsPath = SettingsFilePath();
    if (!unreadable.empty()) {
        std::cerr << "melsa-cli: " << settingsPath << ": " << unreadable
                  << "; the settings cannot be read, nothing sent\n";
        return kBadInput;
    }
    // A bad SLAVE is fatal only when this command would use it. For scan (usesSlaveSetting false)
    // or with an explicit --slave it is only warned about, in the loop below.
    for (const auto& key : invalid) {
        if (key == "SLAVE" && usesSlaveSetting && o.slave < 0) {
            std::cerr << "melsa-cli: " << settingsPath << ": SLAVE holds a value that is not allowed (\""
                      << ReadIniString(settingsPath, "COM", "SLAVE").value_or("")
                      << "\"; one whole number 1 to 247, or --slave N); nothing sent\n";
            return kBadInput;
        }
    }
    for (const auto& key : invalid)
        std::cerr << "melsa-cli: " << settingsPath << ": " << key
                  << " holds a value that is not allowed; its default is used\n";
    // A --port path is used as given; otherwise the device is derived from the settings' COM.
    std::string port = o.port.empty() ? SerialDeviceName(g_SerialSettings.COM) : o.port;
    if (!o.port.empty()) SetSerialPortPath(o.port);
    if (o.baud >= 0) g_SerialSettings.BO = o.baud;
    if (o.data >= 0) g_SerialSettings.DATA = o.data;
    if (o.parity >= 0) g_SerialSettings.PARITY = o.parity;
    if (o.stop >= 0) g_SerialSettings.STB = o.stop;
    if (o.timing >= 0) SetLinkTiming(static_cast<LinkTiming>(o.timing));
    if (o.slave >= 0) g_SerialSettings.SLAVE = o.slave;
    if (g_SerialSettings.COM == 0) g_SerialSettings.COM = 1;
    // A gateway option, or a serial port named on the command line, overrides FRAMING of the settings.
    if (o.framing != LinkFraming::Rtu || !o.port.empty()) SetLinkFraming(o.framing, o.host, o.tcpPort);
    // For the two TCP framings the connection is made here. An unreachable gateway therefore exits
    // 1 before the command starts, and the serial path below is not used.
    if (ActiveLinkFraming() != LinkFraming::Rtu) {
        const LinkFailure connected = ReopenLink(0, 0, 0);
        if (!connected.Ok()) {
            std::cerr << "melsa-cli: cannot connect to " << GatewayText() << ": " << connected.detail << "\n";
            return kDriveFailed;
        }
        return kOk;
    }
    // Reached only for serial framing. An empty name means neither --port nor the settings gave a
    // device, which is bad input (exit 2), not a drive failure.
    if (port.empty()) {
        std::cerr << "melsa-cli: no serial port configured (use --port)\n";
        return kBadInput;
    }
    // The port is opened under the same recursive lock that ReadOne, scan and raw hold around
    // their transactions. OpenSerialPortPath returns 1 on success.
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    if (OpenSerialPortPath(port, g_SerialSettings.BO, g_SerialSettings.PARITY, g_SerialSettings.DATA,
                           g_SerialSettings.STB) != 1) {
        std::cerr << "melsa-cli: cannot open " << port << ": " << OpenFailureText(port) << "\n";
        return kDriveFailed;
    }
    return kOk;
}

// Every transaction reopens the port; a failed reopen is told apart from a failed reply.
std::string ReopenOrFailureText(const LinkFailure& f) {
    // The order matters. With a TCP framing, a request that was never sent but has a detail is a
    // failed connect. With serial, a closed port with a recorded open error is a failed reopen.
    // Anything else is a failure of the reply.
    if (ActiveLinkFraming() != LinkFraming::Rtu && !f.sent && !f.detail.empty())
        return "cannot connect to " + GatewayText() + ": " + f.detail;
    if (!g_SerialPort.IsOpen() && g_SerialPort.LastOpenError() != SerialOpenError::None)
        return "cannot open " + g_SerialPort.DeviceName() + ": " + OpenFailureText(g_SerialPort.DeviceName());
    return FailureText(f);
}

// After one transaction of a command: nothing (nullopt) when it went through, otherwise the
// exit code: interrupted (Ctrl+C, SIGTERM), or the drive failed with "melsa-cli: <what> failed:
// <cause><after>" on standard error.
std::optional<int> TransactionExit(const LinkFailure& f, const std::string& what,
                                   const std::string& after = {}) {
    // A signal wins even over a transaction that went through, so the command stops at its first
    // step after Ctrl+C.
    if (Interrupted()) return InterruptedExit();
    if (f.Ok()) return std::nullopt;
    // after is appended to the cause, e.g. " (3 of 7 parameters written)" from write.
    std::cerr << "melsa-cli: " << what << " failed: " << ReopenOrFailureText(f) << after << "\n";
    return kDriveFailed;
}

std::string BlockText(const ParameterBlock& block) {
    // Names the first and last row of the block: a block with firstRow 10 and count 5 is named by
    // rows 10 and 14 of its group.
    const auto group = static_cast<ParameterGroup>(block.group);
    return std::string(GetParameterRow(group, block.firstRow).number) + " to " +
           GetParameterRow(group, block.firstRow + block.count - 1).number;
}

// Reads all groups into the store. Unlike the window, which skips a block the drive refuses,
// the tool fails: it must never take the store's defaults for the drive's values.
int ReadAll() {
    // Set before the read, so an interrupt during it reports that no value was taken.
    g_progress = "nothing was read";
    CSerialCommandIntRead read;
    read.Execute();
    if (const auto rc = TransactionExit(read.failure, "reading the parameters")) return *rc;
    // Every refused block is named with the drive's reply before the read fails. read, diff and
    // write all stop here with exit 1.
    if (!LastRefusedBlocks().empty()) {
        for (const RefusedBlock& r : LastRefusedBlocks())
            std::cerr << "melsa-cli: the drive refused " << BlockText(kParameterBlocks[r.block]) << ": "
                      << DescribeReply(r.reply) << "\n";
        return kDriveFailed;
    }
    return kOk;
}

// Reads one parameter's register; reopens the port first as every command does.
LinkFailure ReadOne(ParameterGroup group, int row, int32_t* value) {
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    // The port is reopened for each single read and closed right after. One lock hold spans the
    // reopen, the read and the close.
    const LinkFailure opened = ReopenLink(3, RegisterAddress(group, row), 1);
    if (!opened.Ok()) return opened;
    LinkFailure read = TryReadRegisters(RegisterAddress(group, row), 1, value);
    g_SerialPort.Close();
    return read;
}

// Reads back a row just written; the journal learns whether the drive holds what was written.
LinkFailure ReadBack(ParameterGroup group, int row, int32_t* value) {
    LinkFailure read = ReadOne(group, row, value);
    // Only a successful read is noted, so the journal records a read-back only when one was
    // actually received.
    if (read.Ok()) NoteWriteReadBack(static_cast<int>(group), row, *value);
    return read;
}

LinkFailure WriteOne(ParameterGroup group, int row, int32_t value) {
    // The value goes into the store first; the write command itself is built only from row, group
    // and the ToolCommand source.
    g_ParameterValues.Set(group, row, value);
    CSerialCommandIntWrite write(static_cast<uint16_t>(row), static_cast<uint16_t>(group),
                                 WriteSource::ToolCommand);
    write.Execute();
    return write.failure;
}

// Keeps the low 16 bits and reads them as signed: 32768 becomes -32768, 65535 becomes -1, 40000
// becomes -25536, and -5 stays -5.
int32_t AsRegister(int32_t value) {
    return static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
}

// ---------------------------------------------------------------------------------------------
// Parameter files

// The tool takes a file only as written: every entry whose id or value is not exactly what a
// saved file holds is named with its line, and the file is refused (the window reads such
// entries tolerantly and only counts them).
bool LoadFile(const std::string& path, ParameterSet* set) {
    *set = ParameterSet::FactoryDefaults();
    // The set starts as the factory defaults. Later steps compare or write only the rows the file
    // supplies (Supplied).
    std::string why;
    std::vector<std::string> faults;
    // A false return means the file could not be read at all, with why telling the reason. Faults
    // are single entries that were read but not accepted.
    if (!ParseParameterFile(path, set, &why, &faults)) {
        std::cerr << "melsa-cli: " << path << ": " << why << "\n";
        return false;
    }
    // All faults are listed before the file is refused, so one run shows every bad line, not just
    // the first.
    for (const auto& fault : faults)
        std::cerr << "melsa-cli: " << path << ": " << fault << "\n";
    if (!faults.empty()) {
        std::cerr << "melsa-cli: " << path << ": refused, " << faults.size()
                  << (faults.size() == 1 ? " entry" : " entries") << " cannot be read; nothing sent\n";
        return false;
    }
    return true;
}

// Returns nullptr for every row that may be written, including all rows outside group PA. The text
// is printed when write leaves a row out.
const char* NeverWrittenReason(ParameterGroup group, int row) {
    if (group != ParameterGroup::PA) return nullptr;
    if (row == kPaSoftwareVersionRow) return "the software version is read-only";
    if (row == kPaSoftResetRow) return "soft reset is an action, not a setting";
    if (row == kPaAlarmClearRow) return "alarm clear is an action, not a setting";
    return nullptr;
}

// The file's values checked against the catalogue ranges before anything is sent: without
// clamp every offending row is named and false returned; with clamp they are clamped and said.
bool CheckRanges(const std::string& path, ParameterSet* file, bool clamp) {
    // Checking goes on after a failure, so every out-of-range row is reported in one run.
    bool ok = true;
    for (int g : {0, 1, 2}) {
        const auto group = static_cast<ParameterGroup>(g);
        for (int r = 0; r < RowCount(group); ++r) {
            // Rows the file does not supply, and the three rows write never sends, are not
            // checked, so their values can never refuse a file.
            if (!file->Supplied(group, r) || NeverWrittenReason(group, r)) continue;
            const ParameterRow& row = GetParameterRow(group, r);
            const int32_t value = file->Get(group, r);
            // The range is inclusive: a value equal to the minimum or the maximum passes.
            if (value >= row.minimum && value <= row.maximum) continue;
            if (clamp) {
                const int32_t clamped = ClampToRow(group, r, value);
                std::cerr << row.number << ": " << value << " clamped to " << clamped << " (range "
                          << row.minimum << " to " << row.maximum << ")\n";
                // The clamped value replaces the file's value in the set, so Differences and the
                // writes use it.
                file->Set(group, r, clamped);
            } else {
                std::cerr << "melsa-cli: " << path << ": " << row.number << " = " << value
                          << " is out of range " << row.minimum << " to " << row.maximum << "\n";
                ok = false;
            }
        }
    }
    return ok;
}

struct Difference {
    ParameterGroup group;
    int row;
    int32_t drive;
    int32_t file;
};

// The rows the file holds whose drive value differs; rows it leaves out are not compared.
std::vector<Difference> Differences(const ParameterSet& file) {
    // Precondition: ReadAll has filled g_ParameterValues; otherwise the comparison is against
    // whatever the store held.
    std::vector<Difference> out;
    for (int g : {0, 1, 2}) {
        const auto group = static_cast<ParameterGroup>(g);
        for (int r = 0; r < RowCount(group); ++r) {
            if (!file.Supplied(group, r)) continue;
            // Compared as the drive stores them, in 16 bits: a file's 32768 is the -32768 the
            // drive holds after writing it.
            const int32_t drive = g_ParameterValues.Get(group, r);
            // Example: a file value of 32768 against a drive value of -32768 gives -32768 on both
            // sides, so no difference. The entry keeps the unconverted numbers, so the printout
            // shows the file's own value. Never-written rows can appear here too.
            if (AsRegister(drive) != AsRegister(file.Get(group, r)))
                out.push_back({group, r, drive, file.Get(group, r)});
        }
    }
    return out;
}

// Prints one "NAME drive file" line per difference, flushed so the lines appear before write sends
// anything.
void PrintDifferences(const std::vector<Difference>& diffs) {
    for (const auto& d : diffs)
        std::cout << GetParameterRow(d.group, d.row).number << ' ' << d.drive << ' ' << d.file << '\n';
    std::cout.flush();
}

// Found out before the drive is read: the folder exists and a file can be created in it.
bool CanWriteFile(const std::string& path, std::string* why) {
    namespace fs = std::filesystem;
    // With ec, errors are not thrown; a path that cannot be inspected counts as not being a
    // folder.
    std::error_code ec;
    const fs::path target = fs::u8path(path);
    if (fs::is_directory(target, ec)) {
        *why = "is a folder";
        return false;
    }
    fs::path folder = target.parent_path();
    // A bare name such as "axis.xml" has an empty parent, which here means the current folder.
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, ec)) {
        *why = "no such folder";
        return false;
    }
#ifndef _WIN32
    // A real file is created and removed at once, so the permission is tested by the system
    // itself. mkstemp rewrites the XXXXXX in place and needs a writable buffer, hence data() on a
    // string. On Windows only the two folder checks run.
    std::string probe = (folder / ".melsa-cli-XXXXXX").string();
    const int fd = mkstemp(probe.data());
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
#endif
    return true;
}

// ---------------------------------------------------------------------------------------------
// Commands

int CmdProbe(const LineOptions& o) {
    // OpenLink returns 0 on success, so any nonzero code is passed on unchanged.
    if (const int rc = OpenLink(o)) return rc;
    g_bProbeAllowed = 1;
    CSerialCommandIntReadTEXT probe;
    // Execute returns 1 when the drive answered. The interrupt is checked first, so a Ctrl+C
    // during the probe is not reported as a silent drive.
    const int ok = probe.Execute();
    if (Interrupted()) return InterruptedExit();
    if (ok != 1) {
        std::cerr << "melsa-cli: the drive does not answer: " << ReopenOrFailureText(probe.failure) << "\n";
        return kDriveFailed;
    }
    std::cout << "ok\n";
    return kOk;
}

int CmdRead(const LineOptions& o, const std::vector<std::string>& args) {
    if (args.size() != 1) return Usage("read takes one FILE (or -)");
    std::string why;
    // Checked before the port is opened, so a bad target exits 2 without any drive traffic. "-"
    // skips the check.
    if (args[0] != "-" && !CanWriteFile(args[0], &why)) {
        std::cerr << "melsa-cli: cannot write " << args[0] << ": " << why << "\n";
        return kBadInput;
    }
    if (const int rc = OpenLink(o)) return rc;
    if (const int rc = ReadAll()) {
        // Only a drive failure adds this line; an interrupt exit has already printed its own
        // message.
        if (rc == kDriveFailed) std::cerr << "melsa-cli: no file written\n";
        return rc;
    }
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
    // Used only by set; get leaves it at 0.
    long long value = 0;
};

int CmdGet(const LineOptions& o, const std::vector<std::string>& args) {
    if (args.empty()) return Usage("get takes at least one parameter name");
    std::vector<Named> items;
    // All names are checked before the port is opened, so one unknown name exits 2 with nothing
    // sent.
    for (const auto& a : args) {
        Named n{a, ParameterGroup::PA, 0};
        if (!FindParameter(a, &n.group, &n.row)) return Usage("unknown parameter " + a);
        items.push_back(n);
    }
    if (const int rc = OpenLink(o)) return rc;
    size_t done = 0;
    for (const auto& n : items) {
        // Updated before each read, so an interrupt reports how many lines were already printed.
        g_progress = std::to_string(done) + " of " + std::to_string(items.size()) + " parameters read";
        int32_t value = 0;
        const LinkFailure ok = ReadOne(n.group, n.row, &value);
        if (const auto rc =
                TransactionExit(ok, std::string("reading ") + GetParameterRow(n.group, n.row).number))
            return *rc;
        // Each line is flushed at once, so a reader on a pipe sees a value as soon as it arrives,
        // and a later failure leaves the earlier lines in place.
        std::cout << GetParameterRow(n.group, n.row).number << ' ' << value << '\n';
        std::cout.flush();
        ++done;
    }
    return kOk;
}

int CmdSet(const LineOptions& o, const std::vector<std::string>& args) {
    if (args.empty()) return Usage("set takes at least one NAME=VALUE");
    std::vector<Named> items;
    for (const auto& a : args) {
        const auto eq = a.find('=');
        if (eq == std::string::npos) return Usage("expected NAME=VALUE, got " + a);
        // Split at the first '='. Every item is parsed before the port is opened, so one bad item
        // sends nothing.
        Named n{a.substr(0, eq), ParameterGroup::PA, 0};
        if (!FindParameter(n.name, &n.group, &n.row)) return Usage("unknown parameter " + n.name);
        if (!ParseInt(a.substr(eq + 1), &n.value)) return Usage("not a number: " + a.substr(eq + 1));
        items.push_back(n);
    }
    if (const int rc = OpenLink(o)) return rc;
    size_t done = 0;
    for (const auto& n : items) {
        g_progress = std::to_string(done) + " of " + std::to_string(items.size()) + " parameters written";
        const ParameterRow& row = GetParameterRow(n.group, n.row);
        // ClampToRow brings the value into the row's range. The note goes to standard error, so
        // standard output holds only results.
        const int32_t value = ClampToRow(n.group, n.row, n.value);
        if (value != n.value)
            std::cerr << row.number << ": " << n.value << " clamped to " << value << " (range " << row.minimum
                      << " to " << row.maximum << ")\n";
        // The drive's value before, for the journal; a failed read does not stop the write, the
        // value before is then not known.
        int32_t before = 0;
        const LinkFailure readBefore = ReadOne(n.group, n.row, &before);
        // The value before is kept in g_DriveValues for the journal. Only an interrupt stops here;
        // any other failure just warns.
        if (readBefore.Ok())
            g_DriveValues.Set(n.group, n.row, before);
        else if (Interrupted())
            return InterruptedExit();
        else
            std::cerr << "melsa-cli: reading " << row.number
                      << " before writing it failed: " << ReopenOrFailureText(readBefore)
                      << "; its value before is not known\n";
        int32_t back = 0;
        // set writes and reads back one row at a time, so a failure stops with the earlier rows
        // already verified.
        const LinkFailure written = WriteOne(n.group, n.row, value);
        if (const auto rc = TransactionExit(written, std::string("writing ") + row.number)) return *rc;
        // Counted as soon as the write is acknowledged, before the read-back.
        ++done;
        g_progress = std::to_string(done) + " of " + std::to_string(items.size()) + " parameters written";
        const LinkFailure readBack = ReadBack(n.group, n.row, &back);
        if (const auto rc = TransactionExit(readBack, std::string("reading back ") + row.number)) return *rc;
        // The read-back is compared with AsRegister of what was sent: a value of 40000 reads back
        // as -25536 and passes.
        if (back != AsRegister(value)) {
            std::cerr << "melsa-cli: " << row.number << " reads back " << back << ", not " << value << "\n";
            return kDriveFailed;
        }
        // The printed value is the one read back, so it shows the drive's 16-bit signed view.
        std::cout << row.number << ' ' << back << '\n';
        std::cout.flush();
    }
    return kOk;
}

int CmdDiff(const LineOptions& o, const std::vector<std::string>& args) {
    if (args.size() != 1) return Usage("diff takes one FILE");
    ParameterSet file;
    // A refused file exits 2 before the port is opened.
    if (!LoadFile(args[0], &file)) return kBadInput;
    if (const int rc = OpenLink(o)) return rc;
    if (const int rc = ReadAll()) return rc;
    const auto diffs = Differences(file);
    PrintDifferences(diffs);
    // Exits 3 when at least one supplied row differs, 0 otherwise.
    return diffs.empty() ? kOk : kDiffers;
}

int CmdWrite(const LineOptions& o, const std::vector<std::string>& args) {
    bool dryRun = false, clamp = false;
    std::vector<std::string> files;
    // Flags may come before or after FILE; any other option exits 2.
    if (const auto rc = SplitFlags(args, 0, {{"--dry-run", &dryRun}, {"--clamp", &clamp}}, "write", &files))
        return *rc;
    if (files.size() != 1) return Usage("write takes one FILE");
    ParameterSet file;
    if (!LoadFile(files[0], &file)) return kBadInput;
    // Runs before OpenLink, so an out-of-range file without --clamp sends nothing, not even the
    // read.
    if (!CheckRanges(files[0], &file, clamp)) {
        std::cerr << "melsa-cli: nothing written (--clamp clamps such values into their ranges)\n";
        return kBadInput;
    }
    if (const int rc = OpenLink(o)) return rc;
    // The drive is read in full first and only differing rows are written, so a file equal to the
    // drive sends no writes.
    if (const int rc = ReadAll()) return rc;
    const auto diffs = Differences(file);
    PrintDifferences(diffs);
    std::vector<Difference> toWrite;
    // The never-written rows can still appear in the printed differences. They are dropped here,
    // each with its reason on standard error.
    for (const auto& d : diffs) {
        if (const char* why = NeverWrittenReason(d.group, d.row))
            std::cerr << "melsa-cli: " << GetParameterRow(d.group, d.row).number << " left out: " << why
                      << "\n";
        else
            toWrite.push_back(d);
    }
    // --dry-run ends after the printout and the notices, with exit 0 even when differences were
    // found.
    if (dryRun) return kOk;
    size_t done = 0;
    auto progress = [&] {
        g_progress = std::to_string(done) + " of " + std::to_string(toWrite.size()) + " parameters written";
    };
    // All writes go first, then all read-backs. A failed write stops the run at once, naming how
    // many went through before it.
    for (const auto& d : toWrite) {
        progress();
        const LinkFailure ok = WriteOne(d.group, d.row, d.file);
        if (const auto rc =
                TransactionExit(ok, std::string("writing ") + GetParameterRow(d.group, d.row).number,
                                " (" + std::to_string(done) + " of " + std::to_string(toWrite.size()) +
                                    " parameters written)"))
            return *rc;
        ++done;
        // Global, so that RunForSlaves can put it in its summary table.
        g_rowsWritten = done;
    }
    // During the read-back phase an interrupt reports e.g. "5 of 5 parameters written, not all
    // verified".
    progress();
    g_progress += ", not all verified";
    int result = kOk;
    for (const auto& d : toWrite) {
        int32_t back = 0;
        const LinkFailure ok = ReadBack(d.group, d.row, &back);
        if (const auto rc =
                TransactionExit(ok, std::string("reading back ") + GetParameterRow(d.group, d.row).number))
            return *rc;
        // A mismatch marks the result as failed, but the remaining rows are still read back and
        // counted.
        if (back != AsRegister(d.file)) {
            std::cerr << "melsa-cli: " << GetParameterRow(d.group, d.row).number << " reads back " << back
                      << ", not " << d.file << "\n";
            result = kDriveFailed;
        } else {
            ++g_rowsVerified;
        }
    }
    // Exit 1 when any read-back differed, even though every write was acknowledged.
    return result;
}

// Interrupts the port's read when a monitor read has not been answered in time.
class ReadWatchdog {
  public:
    // m_thread is declared last, so the mutex, the condition variable and the flags are
    // constructed before Run starts on the new thread.
    ReadWatchdog() : m_thread([this] { Run(); }) {}
    // Sets m_quit under the lock, wakes Run from whichever wait it is in, then joins, so the
    // thread never outlives the object.
    ~ReadWatchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    // Each read arms the watchdog anew. m_fired is reset so that a cut-off of an earlier read does
    // not count for this one.
    void Arm(std::chrono::steady_clock::time_point deadline) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deadline = deadline;
        m_armed = true;
        m_fired = false;
        m_wake.notify_all();
    }
    // True when the read was cut off.
    bool Disarm() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = false;
        // A cut-off leaves the port's interrupt set, and it is cleared here so the next read can
        // wait normally. A real signal keeps it set.
        if (m_fired && !Interrupted()) g_SerialPort.ClearInterrupt();
        return m_fired;
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Three states: unarmed waits for Arm, armed waits for the deadline, and fired waits for
        // Disarm or quit. One deadline therefore interrupts the port at most once.
        while (!m_quit) {
            if (!m_armed) {
                m_wake.wait(lock);
            } else if (m_wake.wait_until(lock, m_deadline) == std::cv_status::timeout && m_armed &&
                       !m_fired) {
                // Only a real timeout while still armed fires. A wake-up before the deadline (a
                // new Arm, a Disarm, or a spurious one) loops back and re-reads the flags.
                m_fired = true;
                // The same Interrupt the signal thread uses, but g_signal stays 0, so the command
                // sees a failed read rather than an interrupt.
                g_SerialPort.Interrupt();
            } else if (m_fired) {
                m_wake.wait(lock, [this] { return m_quit || !m_armed; });
            }
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_armed = false, m_fired = false, m_quit = false;
    std::thread m_thread;
};

// The local time as ISO 8601 with milliseconds: 2026-12-17T05:40:12.345.
std::string LocalTimeText(std::chrono::system_clock::time_point t) {
    // The milliseconds are the epoch count modulo 1000: a time point 1234567 ms after the epoch
    // gives ".567".
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    // 40 bytes hold the 19 characters of the date and time, the 4 of the milliseconds and the
    // terminator.
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(ms));
    return text;
}

int CmdMonitor(const LineOptions& o, const std::vector<std::string>& args) {
    // Defaults: one read, 500 ms from start to start, 1000 ms to wait for a reply.
    long long count = 1, interval = 500, timeout = 1000;
    bool csv = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--csv") {
            csv = true;
        } else if ((a == "--count" || a == "--interval" || a == "--timeout") && i + 1 < args.size()) {
            long long v = 0;
            // --interval 0 reads back to back; --count and --timeout need at least 1. Every value
            // is capped at 86400000.
            const long long minimum = a == "--interval" ? 0 : 1;
            if (!ParseInt(args[i + 1], &v) || v < minimum || v > 86400000)
                return Usage("bad value for " + a + ": " + args[i + 1]);
            (a == "--count" ? count : a == "--interval" ? interval : timeout) = v;
            ++i;
        } else {
            return Usage("unknown monitor option " + a);
        }
    }
    if (const int rc = OpenLink(o)) return rc;
    // The flag is set only when g_csvSlave is nonzero, so only a --slaves run suppresses the
    // header for the drives after the first.
    if (csv && !g_csvHeaderDone) {
        g_csvHeaderDone = g_csvSlave != 0;
        std::cout << "time";
        if (g_csvSlave != 0) std::cout << ",slave";
        for (int r = 1; r <= kStatusRowCount; ++r)
            std::cout << ',' << g_StatusNames[r - 1];
        std::cout << '\n';
    }
    // One watchdog thread serves every read of this run and is joined when the function returns,
    // on every path.
    ReadWatchdog watchdog;
    long long good = 0;
    int badInRow = 0;
    // The first read starts at once. Each later one starts an interval after the previous start:
    // with 500 ms and a 120 ms read, the wait is 380 ms.
    auto next = std::chrono::steady_clock::now();
    while (good < count) {
        g_progress = std::to_string(good) + " of " + std::to_string(count) + " reads done";
        // When a read takes longer than the interval, next is already past and SleepUntil returns
        // at once, so the next read starts immediately.
        if (!SleepUntil(next)) return InterruptedExit();
        const auto started = std::chrono::steady_clock::now();
        next = started + std::chrono::milliseconds(interval);
        // The wall-clock time is taken just before the read, so the CSV time is when the read was
        // sent off.
        const auto when = std::chrono::system_clock::now();
        // The deadline runs from the read's start, so the time-out covers the whole exchange, not
        // just the first byte.
        watchdog.Arm(started + std::chrono::milliseconds(timeout));
        CSerialCommandIntReadMonitor read;
        const int ok = read.Execute();
        // Disarmed whether or not it fired. The return value is not needed; the reply fault below
        // tells what happened.
        watchdog.Disarm();
        if (Interrupted()) return InterruptedExit();
        // Only a successful read counts towards --count, so failed reads make the run longer, not
        // shorter.
        if (ok == 1) {
            badInRow = 0;
            ++good;
            if (csv) std::cout << LocalTimeText(when);
            if (csv && g_csvSlave != 0) std::cout << ',' << g_csvSlave;
            for (int r = 1; r <= kStatusRowCount; ++r) {
                if (csv)
                    std::cout << ',' << FormatStatusValue(r);
                else
                    std::cout << g_StatusNames[r - 1] << '\t' << FormatStatusValue(r) << '\n';
            }
            if (csv) std::cout << '\n';
            std::cout.flush();
            // Skips the failure handling. badInRow was reset above, so only consecutive failures
            // count towards three.
            continue;
        }
        const LinkFailure& f = read.failure;
        // A port that could not even be reopened is not a bad reply; it ends the run at once with
        // exit 1.
        if (!g_SerialPort.IsOpen() && g_SerialPort.LastOpenError() != SerialOpenError::None) {
            std::cerr << "melsa-cli: " << ReopenOrFailureText(f) << "\n";
            return kDriveFailed;
        }
        // A read cut off by the time-out after some bytes arrived is judged by those bytes.
        if (f.reply.fault == ReplyFault::NoReply) {
            // No bytes at all before the deadline ends the run at once, unlike a damaged reply.
            std::cerr << "melsa-cli: no reply within " << timeout << " ms (" << good << " of " << count
                      << " reads done)\n";
            return kDriveFailed;
        }
        std::cerr << "melsa-cli: bad reply: " << FailureText(f) << "\n";
        // Example: bad, good, bad, bad goes on; bad, bad, bad ends with exit 1.
        if (++badInRow >= 3) {
            std::cerr << "melsa-cli: three bad replies in a row (" << good << " of " << count
                      << " reads done)\n";
            return kDriveFailed;
        }
    }
    return kOk;
}

// ---------------------------------------------------------------------------------------------
// The bus: scanning, raw registers, one command for several drives

int CmdScan(const LineOptions& o, const std::vector<std::string>& args) {
    // The defaults cover the whole address range with a 50 ms time-out per address.
    long long from = kFirstSlaveAddress, to = kLastSlaveAddress, timeout = 50;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "--from" || a == "--to" || a == "--timeout") && i + 1 < args.size()) {
            long long v = 0;
            // --from and --to must be valid bus addresses; --timeout takes 1 to 60000 ms.
            const bool address = a != "--timeout";
            if (!ParseInt(args[i + 1], &v) ||
                (address && (v < kFirstSlaveAddress || v > kLastSlaveAddress)) ||
                (!address && (v < 1 || v > 60000)))
                return Usage("bad value for " + a + ": " + args[i + 1]);
            (a == "--from" ? from : a == "--to" ? to : timeout) = v;
            ++i;
        } else {
            return Usage("unknown scan option " + a);
        }
    }
    // --from equal to --to scans a single address.
    if (from > to) return Usage("scan: --from is above --to");
    // The address comes from the loop, not from the settings, so a bad SLAVE in Melsa.ini only
    // warns here.
    if (const int rc = OpenLink(o, /*usesSlaveSetting=*/false)) return rc;
    // Reply-driven, with the short time-out for the first byte: a silent address costs little
    // more than the time-out; the line is listened out just as long after one.
    SetLinkTiming(LinkTiming::ReplyDriven, static_cast<int>(timeout));
    SetLateReplyQuiet(std::chrono::milliseconds(timeout));
#ifndef _WIN32
    // The progress line is drawn only when standard error is a terminal, so a redirected log holds
    // only results and errors.
    const bool progress = isatty(STDERR_FILENO) == 1;
#else
    const bool progress = false;
#endif
    int found = 0;
    for (long long a = from; a <= to; ++a) {
        // The text an interrupt reports, e.g. "scanned 12 of 247 addresses, 1 found".
        g_progress = "scanned " + std::to_string(a - from) + " of " + std::to_string(to - from + 1) +
                     " addresses, " + std::to_string(found) + " found";
        if (progress)
            std::cerr << "\rscanning " << a << " of " << from << " to " << to << ", found " << found << "   "
                      << std::flush;
        // Each address is stored as the settings' SLAVE before its read. After the loop it holds
        // the last address scanned.
        g_SerialSettings.SLAVE = static_cast<int32_t>(a);
        // Zeroed, so a failed read leaves no values from the previous address.
        int32_t words[kMonitorWordCount] = {};
        LinkFailure f;
        {
            std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
            // The reopen and the read share one lock hold, as in ReadOne. This loop does not close
            // the port between addresses.
            f = ReopenLink(3, kMonitorFirstRegister, kMonitorWordCount);
            if (f.Ok()) f = TryReadRegisters(kMonitorFirstRegister, kMonitorWordCount, words);
        }
        const bool ok = f.Ok();
        if (Interrupted()) {
            if (progress) std::cerr << "\n";
            return InterruptedExit();
        }
        // A port that cannot be reopened ends the scan at once with exit 1.
        if (!g_SerialPort.IsOpen() && g_SerialPort.LastOpenError() != SerialOpenError::None) {
            if (progress) std::cerr << "\n";
            std::cerr << "melsa-cli: " << ReopenOrFailureText(f) << "\n";
            return kDriveFailed;
        }
        // An address that answers at all has something behind it, even when the answer is an
        // exception or damaged; an intact frame from another address is not its answer.
        const ReplyFault fault = f.reply.fault;
        // Skipped: a request never sent, no reply at all, or an intact reply from another address.
        // Counted: a good reply, an exception or a damaged frame.
        if (!ok && (!f.sent || fault == ReplyFault::NoReply || fault == ReplyFault::WrongSlave)) continue;
        ++found;
        // "\r" plus the terminal's erase-line sequence wipes the progress line, so the result
        // starts on a clean line.
        if (progress) std::cerr << "\r\033[K" << std::flush;
        // Word 20 holds the logic chip's version, word 19 the alarm code.
        if (ok)
            std::cout << a << " version=" << words[20] << " alarm=" << words[19] << '\n';
        else
            std::cout << a << " answered: " << FailureText(f) << '\n';
        std::cout.flush();
    }
    if (progress) std::cerr << "\r\033[K" << std::flush;
    // Exit 1 when no address answered in any form.
    if (found == 0) {
        std::cerr << "melsa-cli: no drive answered at " << from << " to " << to << "\n";
        return kDriveFailed;
    }
    return kOk;
}

// A register given as decimal or 0x-hex; said back the way it was given.
bool ParseRegister(const std::string& text, int* reg) {
    // Called with true, as for raw write's VALUE; the result must fit 0 to 65535.
    long long v = 0;
    if (!ParseWholeInteger(text, &v, true) || v < 0 || v > 0xFFFF) return false;
    *reg = static_cast<int>(v);
    return true;
}

std::string RegisterText(int reg, bool hex) {
    if (!hex) return std::to_string(reg);
    char text[16];
    // At least four hex digits: 16 prints as 0x0010, 65535 as 0xFFFF.
    std::snprintf(text, sizeof text, "0x%04X", reg);
    return text;
}

int CmdRaw(const LineOptions& o, const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "read" && args[0] != "write"))
        return Usage("raw takes read REG COUNT or write REG VALUE --yes");
    std::vector<std::string> plain;
    bool hex = false, unsignedValues = false, yes = false;
    // Flags are looked for from index 1, so the word read or write is never a plain argument.
    if (const auto rc = SplitFlags(
            args, 1, {{"--hex", &hex}, {"--unsigned", &unsignedValues}, {"--yes", &yes}}, "raw", &plain))
        return *rc;
    int reg = 0;
    if (plain.size() != 2)
        return Usage("raw " + args[0] + " takes REG and " + (args[0] == "read" ? "COUNT" : "VALUE"));
    if (!ParseRegister(plain[0], &reg)) return Usage("not a register (0 to 65535): " + plain[0]);
    // The register is echoed in hex when an x is in second place, e.g. "0x10" lists 0x0010, 0x0011
    // and so on.
    const bool hexRegister = plain[0].size() > 2 && (plain[0][1] == 'x' || plain[0][1] == 'X');
    if (args[0] == "read") {
        if (yes) return Usage("--yes belongs to raw write");
        if (hex && unsignedValues) return Usage("give --hex or --unsigned, not both");
        long long count = 0;
        // COUNT takes 1 to 125.
        if (!ParseInt(plain[1], &count) || count < 1 || count > 125) return Usage("COUNT takes 1 to 125");
        // Example: REG 65530 with COUNT 10 would end at 65539, so it is refused before anything is
        // sent.
        if (reg + count - 1 > 0xFFFF) return Usage("the registers run past 65535");
        if (const int rc = OpenLink(o)) return rc;
        std::vector<int32_t> values(static_cast<size_t>(count));
        LinkFailure ok;
        {
            std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
            ok = ReopenLink(3, reg, static_cast<int>(count));
            // The reopen and the read share one lock hold.
            if (ok.Ok()) ok = TryReadRegisters(reg, static_cast<int>(count), values.data());
        }
        if (const auto rc =
                TransactionExit(ok, "reading " + std::to_string(count) + " registers from " + plain[0]))
            return *rc;
        for (long long i = 0; i < count; ++i) {
            const int32_t v = values[static_cast<size_t>(i)];
            std::cout << RegisterText(reg + static_cast<int>(i), hexRegister) << ' ';
            // Values are signed by default; --unsigned and --hex keep the low 16 bits, so -1
            // prints as 65535 or 0xFFFF.
            if (hex)
                std::cout << RegisterText(v & 0xFFFF, true);
            else
                std::cout << (unsignedValues ? (v & 0xFFFF) : v);
            std::cout << '\n';
        }
        std::cout.flush();
        return kOk;
    }
    if (hex || unsignedValues) return Usage("--hex and --unsigned belong to raw read");
    long long value = 0;
    // The signed and the unsigned 16-bit forms are both accepted, so -1 and 65535 write the same
    // register content.
    if (!ParseWholeInteger(plain[1], &value, true) || value < -32768 || value > 65535)
        return Usage("VALUE takes -32768 to 65535: " + plain[1]);
    // Checked after all parsing, so a bad REG or VALUE is named even without --yes. Without --yes
    // nothing is opened or sent.
    if (!yes) return Usage("raw write changes a register outside the catalogue; add --yes to send it");
    if (const int rc = OpenLink(o)) return rc;
    LinkFailure ok;
    {
        std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
        ok = ReopenLink(16, reg, 1);
        if (ok.Ok()) ok = TryWriteRegister(reg, static_cast<int32_t>(value), WriteSource::ToolCommand);
    }
    if (const auto rc = TransactionExit(ok, "writing register " + plain[0])) return *rc;
    // Echoed as the drive stores it: writing 65535 prints -1.
    std::cout << RegisterText(reg, hexRegister) << ' ' << AsRegister(static_cast<int32_t>(value)) << '\n';
    return kOk;
}

// How bad an exit code is, for the worst of several drives: a failed drive outweighs found
// differences, bad input (nothing sent) outweighs both.
int Badness(int rc) {
    // Example: under --slaves, drives returning 3 and then 1 give 1 as the worst; a 2 anywhere
    // gives 2.
    switch (rc) {
    case kOk:
        return 0;
    case kDiffers:
        return 1;
    case kDriveFailed:
        return 2;
    default:
        return 3;
    }
}

// Fills the result column of the summary table. Any code other than 0, 1 or 3, such as 2, shows as
// "bad input".
const char* ResultWord(int rc) {
    switch (rc) {
    case kOk:
        return "ok";
    case kDiffers:
        return "differs";
    case kDriveFailed:
        return "failed";
    default:
        return "bad input";
    }
}

using Command = int (*)(const LineOptions&, const std::vector<std::string>&);

// Runs the command once for every address and ends with the summary table. A usage error or a
// refused file is the same for every drive: the run stops at the first.
int RunForSlaves(const std::string& command, Command run, LineOptions o, const std::vector<std::string>& args,
                 const std::vector<int>& slaves) {
    // read needs {slave} in its pattern, so each drive's file gets its own name.
    const bool read = command == "read";
    if (read && (args.size() != 1 || args[0].find("{slave}") == std::string::npos))
        return Usage("read with --slaves takes a FILE pattern with {slave}, e.g. axis-{slave}.xml");
    // --csv is found by exact match. Under it the per-drive heading is left out, so standard
    // output stays one CSV table.
    const bool csv = command == "monitor" && std::find(args.begin(), args.end(), "--csv") != args.end();
    struct Row {
        int slave;
        int rc;
        size_t written, verified;
    };
    std::vector<Row> rows;
    int worst = kOk;
    for (const int slave : slaves) {
        // A fresh copy of the arguments per drive, so the pattern is filled in anew each time.
        std::vector<std::string> a = args;
        if (read) {
            std::string& pattern = a[0];
            // Replaces every occurrence; 7 is the length of "{slave}". For address 5,
            // "axis-{slave}.xml" becomes "axis-5.xml".
            for (size_t at; (at = pattern.find("{slave}")) != std::string::npos;)
                pattern.replace(at, 7, std::to_string(slave));
        }
        // o is a copy, so setting the address here never changes main's options.
        o.slave = slave;
        // Reset per drive, so the table shows only what write did to this drive; other commands
        // leave both at 0.
        g_rowsWritten = g_rowsVerified = 0;
        g_csvSlave = csv ? slave : 0;
        if (!csv) std::cout << "slave " << slave << ":\n" << std::flush;
        const int rc = run(o, a);
        // Closed after every drive, which also releases the device's lock between drives.
        g_SerialPort.Close();
        if (Interrupted()) return InterruptedExit();
        rows.push_back({slave, rc, g_rowsWritten, g_rowsVerified});
        if (Badness(rc) > Badness(worst)) worst = rc;
        // Bad input is the same for every drive, so the run stops here and no summary table is
        // printed.
        if (rc == kBadInput) return rc;
    }
    std::cout << "\nslave  result     written  verified\n";
    for (const Row& r : rows) {
        char line[80];
        // Fixed-width columns under the header, e.g. "5      differs    0        0".
        std::snprintf(line, sizeof line, "%-6d %-10s %-8zu %zu\n", r.slave, ResultWord(r.rc), r.written,
                      r.verified);
        std::cout << line;
    }
    std::cout.flush();
    return worst;
}

// Stands in for the journal's recorder until the link first reports something: then it creates
// the application object (Qt SQL loads its driver through it), starts the journal's recording,
// which takes its place, and hands the report on. A command that only reads (probe, get, scan,
// raw read) never loads the database, and a write pays for it once, at its first record.
class DeferredJournal final : public LinkRecorder {
  public:
    // argc is held by reference because QCoreApplication keeps a reference to it. main declares
    // app before this object, so app is destroyed after it.
    DeferredJournal(std::unique_ptr<QCoreApplication>* app, int& argc, char** argv,
                    std::function<void(const QString&)> onFailure)
        : m_app(app), m_argc(argc), m_argv(argv), m_onFailure(std::move(onFailure)) {}
    ~DeferredJournal() override {
        // Unregisters itself only while it is still the active recorder.
        if (ActiveLinkRecorder() == this) SetLinkRecorder(nullptr);
    }

    // The ticket is 0 when no journal recorder became active.
    uint64_t WriteSent(const LinkWrite& write) override {
        LinkRecorder* r = Journal();
        return r ? r->WriteSent(write) : 0;
    }
    void WriteDone(uint64_t ticket, const LinkWrite& write) override {
        if (LinkRecorder* r = Journal()) r->WriteDone(ticket, write);
    }
    void WriteReadBack(int slave, int group, int row, int32_t readBack) override {
        if (LinkRecorder* r = Journal()) r->WriteReadBack(slave, group, row, readBack);
    }
    void AllParametersRead(int64_t timeUtcMs, const std::string& link, int slave,
                           const std::vector<int32_t>& values) override {
        if (LinkRecorder* r = Journal()) r->AllParametersRead(timeUtcMs, link, slave, values);
    }
    void AlarmChanged(const std::string& link, int slave, int previousCode, const LinkMonitorRead& now,
                      const std::vector<LinkMonitorRead>& history) override {
        if (LinkRecorder* r = Journal()) r->AlarmChanged(link, slave, previousCode, now, history);
    }

    // Something was recorded (or at least the recording started) in this run.
    bool Started() const { return m_started; }

  private:
    // The first report creates the application object if none exists, starts recording and keeps
    // whatever recorder that leaves active. m_started is set first, so a failed start is not
    // retried on every later report.
    LinkRecorder* Journal() {
        if (!m_started) {
            m_started = true;
            if (!QCoreApplication::instance()) *m_app = std::make_unique<QCoreApplication>(m_argc, m_argv);
            journal::StartRecording(m_onFailure);
            m_journal = ActiveLinkRecorder();
        }
        return m_journal;
    }

    std::unique_ptr<QCoreApplication>* m_app;
    int& m_argc;
    char** m_argv;
    std::function<void(const QString&)> m_onFailure;
    bool m_started = false;
    LinkRecorder* m_journal = nullptr;
};

// The plant commands' view of the options: the link of plant new (the line options over the
// settings file's, reply-driven unless --timing says otherwise), the program itself to start one
// process per link, and the signal handling.
PlantCommandContext PlantContext(const LineOptions& o, const std::vector<int>& slaves,
                                 const std::string& journal, const char* argv0) {
    PlantCommandContext c;
#ifdef __linux__
    std::error_code ec;
    // On Linux the running executable's own path is used, so the per-link processes start this
    // same binary even when argv[0] is a bare name.
    c.self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
#endif
    if (c.self.empty()) c.self = argv0;
    c.journalPath = journal;
    c.slaves = slaves;
    c.interrupted = Interrupted;
    c.interruptedExit = InterruptedExit;
    // Without --port or a gateway option there is no link for plant new, and the link fields keep
    // their defaults.
    c.hasLink = !o.port.empty() || o.framing != LinkFraming::Rtu;
    if (!c.hasLink) return c;
    SerialSettings settings;
    // Read into a local copy; the global g_SerialSettings is not touched.
    LoadSerialSettings(settings);
    plant::PlantLink& l = c.link;
    l.kind = o.framing == LinkFraming::Tcp          ? plant::LinkKind::Tcp
             : o.framing == LinkFraming::RtuOverTcp ? plant::LinkKind::RtuOverTcp
                                                    : plant::LinkKind::Serial;
    l.port = o.port;
    l.host = o.host;
    l.tcpPort = o.tcpPort;
    // Each field takes the command line's value when given, else the settings file's.
    l.baud = o.baud >= 0 ? o.baud : settings.BO.load();
    l.parity = o.parity >= 0 ? o.parity : settings.PARITY.load();
    l.data = o.data >= 0 ? o.data : settings.DATA.load();
    l.stop = o.stop >= 0 ? o.stop : settings.STB.load();
    // Defaults to 1, reply-driven, the same code that --timing reply stores.
    l.timing = o.timing >= 0 ? o.timing : 1;
    return c;
}

} // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
    StartSignalThread(); // before any other thread, so that every thread blocks the signals
#endif
    LineOptions o;
    std::string journalPath;
    std::string journalUrl;
    std::vector<int> slaves;
    std::vector<std::string> rest;
    // An option word after the command is in rest goes to the command as an argument. Before that,
    // an unknown one exits 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and advances i past it. Returns false when
        // the line ends first.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        long long n = 0;
        // --help is tested first, so it prints the help and exits 0 wherever it appears on the
        // line.
        if (a == "--help" || a == "-h") {
            std::cout
                << kHelp
                << "\nTraces (see the README: the serial line and the drive's turnaround limit the rate):\n"
                << kTraceHelp;
            return kOk;
        } else if (a == "--port") {
            if (!value(&o.port)) return Usage("--port needs a device");
        } else if (a == "--baud") {
            // Accepts bit rates from 1 to 4000000.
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
        } else if (a == "--timing") {
            if (!value(&v) || (v != "fixed" && v != "reply")) return Usage("--timing takes fixed or reply");
            // Stored as 1 for reply and 0 for fixed, the codes OpenLink casts to LinkTiming.
            o.timing = v == "reply" ? 1 : 0;
        } else if (a == "--slave") {
            if (!value(&v) || !ParseInt(v, &n) || n < 1 || n > 247) return Usage("--slave takes 1 to 247");
            o.slave = static_cast<int>(n);
        } else if (a == "--tcp" || a == "--rtu-over-tcp") {
            const bool rtu = a == "--rtu-over-tcp";
            if (!value(&v) || v.empty()) return Usage(a + " needs HOST" + (rtu ? ":PORT" : "[:PORT]"));
            // Split at the last colon: "gw:1502" gives host gw and port 1502. "gw" alone gives
            // port 502 for --tcp and is refused for --rtu-over-tcp.
            const auto colon = v.rfind(':');
            o.framing = rtu ? LinkFraming::RtuOverTcp : LinkFraming::Tcp;
            o.host = v.substr(0, colon);
            if (colon == std::string::npos) {
                if (rtu) return Usage("--rtu-over-tcp needs HOST:PORT");
                o.tcpPort = 502;
            } else if (!ParseInt(v.substr(colon + 1), &n) || n < 1 || n > 65535 || o.host.empty()) {
                return Usage("bad gateway address " + v);
            } else {
                o.tcpPort = static_cast<int>(n);
            }
        } else if (a == "--journal") {
            if (!value(&journalPath) || journalPath.empty()) return Usage("--journal needs a FILE");
        } else if (a == "--journal-url") {
            if (!value(&journalUrl) || journalUrl.empty()) return Usage("--journal-url needs a URL");
        } else if (a == "--slaves") {
            std::string why;
            if (!value(&v) || !ParseSlaveList(v, &slaves, &why)) return Usage("bad --slaves: " + why);
        } else if (a.rfind("--", 0) == 0 && rest.empty()) {
            return Usage("unknown option " + a);
        } else {
            rest.push_back(a);
        }
    }
    if (rest.empty()) return Usage("no command given");
    const std::string command = rest[0];
    const std::vector<std::string> args(rest.begin() + 1, rest.end());

    // Qt SQL loads its database driver through the application object; the report lays out
    // text and needs the fonts of a GUI application (without a display: the offscreen platform).
    // The commands that talk to a drive create neither the application object nor the journal's
    // connection until the link first has something to record (see DeferredJournal).
    std::unique_ptr<QCoreApplication> app;
    // Set before any command runs, so recording and the journal commands use the same file.
    if (!journalPath.empty()) journal::SetDefaultJournalPath(QString::fromStdString(journalPath));
    if (command == "traces") {
        // traces gets a plain application object and never reaches the recorder below.
        app = std::make_unique<QCoreApplication>(argc, argv);
        return RunTracesCommand(args, journal::DefaultJournalPath().toStdString());
    }
    if (IsJournalCommand(command)) {
        if (JournalCommandNeedsFonts(command)) {
            // The report's module makes the application object it needs (fonts); without the
            // module the command says why when it comes to writing the report.
            const ReportModule& report = LoadReportModule(nullptr);
            // Uses the report module's own application object when it offers one, else a plain
            // one. Journal commands return before the recorder below is set up.
            app.reset(report.application ? report.application(&argc, argv)
                                         : new QCoreApplication(argc, argv));
        } else {
            app = std::make_unique<QCoreApplication>(argc, argv);
        }
        // Checked after the application object exists, before the command runs.
        if (!slaves.empty()) return Usage(command + " does not take --slaves");
        if (command == "journal" && IsTeamJournalCommand(args))
            return RunTeamJournalCommand(args, journal::DefaultJournalPath().toStdString(), journalUrl);
        return RunJournalCommand(command, args, journal::DefaultJournalPath().toStdString());
    }
    // Everything sent to the drive is recorded. A journal that cannot be written stops nothing:
    // the tool says so once and goes on.
    DeferredJournal recording(&app, argc, argv, [warned = false](const QString& why) mutable {
        if (warned) return;
        warned = true;
        std::cerr << "melsa-cli: warning: the journal " << journal::DefaultJournalPath().toStdString()
                  << " cannot be written (" << why.toStdString() << "); this run is not recorded\n";
    });
    // Registered before any command runs, so the link's first report goes through DeferredJournal.
    SetLinkRecorder(&recording);
    int rc = kOk;
    // Every command; those marked may run for several drives (--slaves).
    struct CommandEntry {
        const char* name;
        Command run;
        bool fleet;
    };
    // fleet marks the commands RunForSlaves accepts. The lambdas capture nothing, so they convert
    // to the Command pointer type.
    const CommandEntry commands[] = {
        {"scan", CmdScan, false},
        {"raw", CmdRaw, false},
        {"probe",
         [](const LineOptions& lo, const std::vector<std::string>& a) {
             return a.empty() ? CmdProbe(lo) : Usage("probe takes no arguments");
         },
         true},
        {"read", CmdRead, true},
        {"get", CmdGet, true},
        {"set", CmdSet, false},
        {"diff", CmdDiff, true},
        {"write", CmdWrite, true},
        {"monitor", CmdMonitor, true},
        {"trace",
         [](const LineOptions& lo, const std::vector<std::string>& a) {
             // trace gets OpenLink bound to these options, plus the interrupt functions, and opens
             // the link itself.
             return RunTraceCommand(a, {[&lo] { return OpenLink(lo); }, Interrupted, InterruptedExit});
         },
         false},
    };
    // The rows this run recorded go to the team's journal, when one is set, after the last
    // exchange with the drive: at most 2 s; what is left goes next time.
    const auto uploadRecorded = [&] {
        // Nothing is uploaded after an interrupt, or when nothing was recorded; trace always
        // tries.
        if (Interrupted() || !(recording.Started() || command == "trace")) return;
        UploadRecordedRows(journal::DefaultJournalPath().toStdString(), journalUrl);
    };
    if (command == "plant") {
        // The processes of a plant's links record and upload on their own: they take the URL
        // given here too.
        if (!journalUrl.empty()) qputenv("MELSA_JOURNAL_URL", QByteArray::fromStdString(journalUrl));
        rc = RunPlantCommand(args, PlantContext(o, slaves, journalPath, argv[0]));
        // Both the serial port and any TCP connection are closed after a plant command, whichever
        // it used.
        g_SerialPort.Close();
        TcpClose();
        // A code below 128 means the command ended without acting on the signal, so the signal's
        // own exit code replaces it.
        if (Interrupted() && rc < 128) return InterruptedExit();
        uploadRecorded();
        return rc;
    }
    const CommandEntry* entry = nullptr;
    for (const CommandEntry& c : commands)
        if (command == c.name) entry = &c;
    if (!slaves.empty()) {
        // --slave and --slaves both choose the address, so giving both is bad usage.
        if (o.slave >= 0) return Usage("give --slave or --slaves, not both");
        if (!entry || !entry->fleet)
            return Usage("--slaves works with probe, read, get, diff, write and monitor");
        rc = RunForSlaves(command, entry->run, o, args, slaves);
        g_SerialPort.Close();
        if (Interrupted() && rc < 128) return InterruptedExit();
        uploadRecorded();
        return rc;
    }
    // A null entry means an unknown command, which exits 2; the port close below still runs.
    rc = entry ? entry->run(o, args) : Usage("unknown command " + command);
    g_SerialPort.Close(); // the exclusive lock of the device ends with the run
    if (Interrupted() && rc < 128) return InterruptedExit();
    uploadRecorded();
    return rc;
}
