// melsa-drivesim: simulated servo drives (Modbus RTU slave 1, or several addresses on one line)
// on a pseudo-terminal or a serial device. The slave side is libmodbus, so the program's own master is always
// checked against an independent implementation of the protocol. Replies can be paced at the line's bit rate
// and mangled on purpose (dropped, bad CRC, cut short, exception, wrong byte count).
#include "DriveModel.h"
#include "link/ModbusFrame.h"
#include "drive/SlaveList.h"
#include "platform/NumberText.h"
#include "platform/SerialPort.h"

#include <modbus.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace drivesim;

namespace {

volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int) {
    g_stopSignal = 1;
}

// ---------------------------------------------------------------------------------------------
// Options

enum class FaultKind {
    None,
    Drop,
    Crc,
    Short,
    Exception,
    ByteCount,
    Echo,
    Slave,
    Function,
    Late,
    Split,
    Duplicate,
    Foreign,
    Stale,
    Drip,
};

struct Fault {
    FaultKind kind;
    int reg;
    int remaining;    // matching requests still to affect; -1 for all
    int arg = 0;      // exception code, or milliseconds for late and split
    int function = 0; // only requests of this function code (3 or 16); 0 for any
    int address = 0;  // only requests to this drive ("at ADDRESS fault ..."); 0 for any
};

struct Options {
    bool pty = false;
    std::string link;
    std::string device;
    int baud = 9600;
    int dataBits = 8;
    char parity = 'N';
    int stopBits = 2;
    bool pace = true;
    std::string log;
    int alarm = 0;
    std::vector<Fault> faults;
    std::vector<int> slaves{1}; // the addresses served, each a drive of its own
    int tcpPort = 0;            // also a Modbus TCP server on 127.0.0.1 at this port
    bool tcpPace = false;       // the TCP side answers as a gateway to a line at baud would
};

const char* const kHelp =
    "Usage: melsa-drivesim (--pty [--link PATH] | --device PATH) [options]\n"
    "\n"
    "A simulated servo drive: Modbus RTU slave 1, functions 3 and 16, every catalogued\n"
    "parameter at its factory default and the 28-word monitor block at 0x1000..0x101B.\n"
    "With --slaves, several drives share the line, each with its own registers and motor;\n"
    "requests to any other address get no reply.\n"
    "\n"
    "Port:\n"
    "  --pty              create a pseudo-terminal and print its device path as the first\n"
    "                     line of standard output\n"
    "  --link PATH        with --pty: a symbolic link PATH to the device, removed at exit\n"
    "  --device PATH      serve an existing serial device instead\n"
    "  --baud N           bit rate (default 9600)\n"
    "  --data 5..8        data bits (default 8)\n"
    "  --parity P         none, odd or even (default none)\n"
    "  --stop 1|2         stop bits (default 2)\n"
    "  --no-pace          send replies at once; otherwise every byte is paced at the bit rate,\n"
    "                     11 bits a character\n"
    "\n"
    "Drive:\n"
    "  --log FILE         append one line per request: 'fn=3 reg=256 count=6' or\n"
    "                     'fn=16 reg=60 count=1 values=1'; ' ignored' while restarting\n"
    "  --alarm N          initial alarm code\n"
    "  --slaves LIST      the addresses served, e.g. 1,3,7 or 2-4 (default 1)\n"
    "  --tcp PORT         also serve the same drives as a Modbus TCP server on 127.0.0.1:PORT\n"
    "                     (the unit id is the address; faults change the reply's PDU only)\n"
    "  --tcp-pace         the TCP side answers as a gateway to a serial line at the --baud\n"
    "                     rate would: once the request's and the reply's RTU frames have\n"
    "                     crossed that line (11 bits a character, a silence of 3.5 characters,\n"
    "                     at least 1.75 ms, before each); otherwise at once\n"
    "\n"
    "Fault injection:\n"
    "  --fault KIND:REG[/FN][:TIMES]   (repeatable) for requests whose first register is REG\n"
    "                     (decimal or 0x-hex), of function FN only when given (3 or 16),\n"
    "                     for TIMES matching requests (default: all):\n"
    "                       drop       carry out the request, send no reply\n"
    "                       crc        carry out the request, flip a CRC byte of the reply\n"
    "                       short      carry out the request, send the first half of the reply\n"
    "                       exception[=N]  do not carry it out, answer exception N\n"
    "                                  (1 to 4: 01 illegal function, 02 illegal data address,\n"
    "                                  03 illegal data value, 04 slave device failure; default 2)\n"
    "                       bytecount  function 3: wrong byte count, CRC recomputed\n"
    "                       echo       function 16: carry it out, but the reply names the next\n"
    "                                  register, CRC recomputed\n"
    "                       slave      carry it out, reply from slave 2, CRC recomputed\n"
    "                       function   carry it out, reply with another function code (4 for a\n"
    "                                  read, 6 for a write), CRC recomputed\n"
    "                       late=MS    carry it out, send the reply MS milliseconds late\n"
    "                       split=MS   carry it out, send the first half of the reply, pause MS\n"
    "                                  milliseconds, then the rest\n"
    "                       duplicate=MS  carry it out, send the reply, and the same reply again\n"
    "                                  MS milliseconds later (meanwhile requests are answered)\n"
    "                       foreign    carry it out, send the reply as the next address's\n"
    "                                  first (CRC recomputed), then the reply itself\n"
    "                       drip=MS    carry it out, send the reply one byte at a time with\n"
    "                                  MS milliseconds between bytes\n"
    "\n"
    "Control lines on standard input (end of input is ignored):\n"
    "  alarm N                  set the alarm code\n"
    "  fault KIND:REG[:TIMES]   add a fault as --fault does\n"
    "  clear-faults             remove every fault\n"
    "  set REG VALUE            set a parameter register or a monitor word; speed, control\n"
    "                           mode, temperature and alarm words change the motor's state,\n"
    "                           any other monitor word is held at VALUE\n"
    "  release REG              let the motor model drive a held monitor word again\n"
    "  at ADDRESS LINE          a control line for the drive at ADDRESS only (a fault then\n"
    "                           affects only requests to it); without it alarm, set and\n"
    "                           release act on every drive, a fault every request\n"
    "  quit                     exit\n"
    "\n"
    "SIGTERM and SIGINT exit cleanly.\n";

bool ParseInt(const std::string& text, long long* out) {
    return ParseWholeInteger(text, out, true);
}

std::optional<Fault> ParseFault(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ':');)
        parts.push_back(part);
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    Fault f{};
    // KIND=ARG carries a number: the exception code, or a time in milliseconds.
    std::string kind = parts[0];
    long long arg = -1;
    if (const auto eq = kind.find('='); eq != std::string::npos) {
        if (!ParseInt(kind.substr(eq + 1), &arg) || arg < 0 || arg > 600000) return std::nullopt;
        kind.erase(eq);
    }
    const bool timed = kind == "late" || kind == "split" || kind == "duplicate" || kind == "drip";
    const bool takesArg = kind == "exception" || timed;
    if (arg >= 0 && !takesArg) return std::nullopt;
    if (timed && arg < 0) return std::nullopt;
    if (kind == "exception" && arg >= 0 && (arg < 1 || arg > 255)) return std::nullopt;
    f.arg = kind == "exception" && arg < 0 ? 2 : static_cast<int>(arg);
    static const std::map<std::string, FaultKind> kKinds = {
        {"drop", FaultKind::Drop},           {"crc", FaultKind::Crc},
        {"short", FaultKind::Short},         {"exception", FaultKind::Exception},
        {"bytecount", FaultKind::ByteCount}, {"echo", FaultKind::Echo},
        {"slave", FaultKind::Slave},         {"function", FaultKind::Function},
        {"late", FaultKind::Late},           {"split", FaultKind::Split},
        {"duplicate", FaultKind::Duplicate}, {"foreign", FaultKind::Foreign},
        {"drip", FaultKind::Drip},           {"stale", FaultKind::Stale},
    };
    const auto known = kKinds.find(kind);
    if (known == kKinds.end()) return std::nullopt;
    f.kind = known->second;
    long long reg = 0, times = -1, function = 0;
    std::string regText = parts[1];
    if (const auto slash = regText.find('/'); slash != std::string::npos) {
        if (!ParseInt(regText.substr(slash + 1), &function) || (function != 3 && function != 16))
            return std::nullopt;
        regText.erase(slash);
    }
    if (!ParseInt(regText, &reg) || reg < 0 || reg > 0xFFFF) return std::nullopt;
    if (parts.size() == 3 && (!ParseInt(parts[2], &times) || times < 1)) return std::nullopt;
    f.reg = static_cast<int>(reg);
    f.remaining = static_cast<int>(times);
    f.function = static_cast<int>(function);
    return f;
}

// Returns 0 on success, 1 when the program should exit at once (help), 2 on a usage error.
int ParseOptions(int argc, char** argv, Options* opt) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "melsa-drivesim: %s needs a value\n", a.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        auto number = [&](long long lo, long long hi, long long* out) {
            std::string v;
            if (!value(&v)) return false;
            if (!ParseInt(v, out) || *out < lo || *out > hi) {
                std::fprintf(stderr, "melsa-drivesim: bad value for %s: %s\n", a.c_str(), v.c_str());
                return false;
            }
            return true;
        };
        long long n = 0;
        std::string s;
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 1;
        } else if (a == "--pty") {
            opt->pty = true;
        } else if (a == "--no-pace") {
            opt->pace = false;
        } else if (a == "--link") {
            if (!value(&opt->link)) return 2;
        } else if (a == "--device") {
            if (!value(&opt->device)) return 2;
        } else if (a == "--log") {
            if (!value(&opt->log)) return 2;
        } else if (a == "--baud") {
            if (!number(1, 4000000, &n)) return 2;
            opt->baud = static_cast<int>(n);
        } else if (a == "--data") {
            if (!number(5, 8, &n)) return 2;
            opt->dataBits = static_cast<int>(n);
        } else if (a == "--stop") {
            if (!number(1, 2, &n)) return 2;
            opt->stopBits = static_cast<int>(n);
        } else if (a == "--alarm") {
            if (!number(-32768, 65535, &n)) return 2;
            opt->alarm = static_cast<int>(n);
        } else if (a == "--parity") {
            if (!value(&s)) return 2;
            if (s == "none")
                opt->parity = 'N';
            else if (s == "odd")
                opt->parity = 'O';
            else if (s == "even")
                opt->parity = 'E';
            else {
                std::fprintf(stderr, "melsa-drivesim: bad parity: %s\n", s.c_str());
                return 2;
            }
        } else if (a == "--tcp-pace") {
            opt->tcpPace = true;
        } else if (a == "--tcp") {
            if (!number(1, 65535, &n)) return 2;
            opt->tcpPort = static_cast<int>(n);
        } else if (a == "--slaves") {
            std::string why;
            if (!value(&s)) return 2;
            if (!ParseSlaveList(s, &opt->slaves, &why)) {
                std::fprintf(stderr, "melsa-drivesim: bad --slaves: %s\n", why.c_str());
                return 2;
            }
        } else if (a == "--fault") {
            if (!value(&s)) return 2;
            const auto f = ParseFault(s);
            if (!f) {
                std::fprintf(stderr, "melsa-drivesim: bad fault: %s\n", s.c_str());
                return 2;
            }
            opt->faults.push_back(*f);
        } else {
            std::fprintf(stderr, "melsa-drivesim: unknown option %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    if (opt->pty == !opt->device.empty()) {
        std::fprintf(stderr, "melsa-drivesim: give either --pty or --device PATH (see --help)\n");
        return 2;
    }
    if (!opt->link.empty() && !opt->pty) {
        std::fprintf(stderr, "melsa-drivesim: --link needs --pty\n");
        return 2;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Line

// Raw mode with the given line settings. A pseudo-terminal ignores the bit rate, so an unusual
// rate is only an error on a real device.
bool ApplyLineSettings(int fd, const Options& opt, bool needSpeed) {
    SerialLineSettings line;
    line.baud = opt.baud;
    line.parity = opt.parity == 'O' ? 1 : opt.parity == 'E' ? 2 : 0;
    line.dataBits = opt.dataBits;
    line.stopBits = opt.stopBits == 2 ? 2 : 0;
    bool rateSet = false;
    if (!ApplyRawLineSettings(fd, line, &rateSet)) return false;
    if (!rateSet && needSpeed) {
        std::fprintf(stderr, "melsa-drivesim: unsupported bit rate %d\n", opt.baud);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The slave

class Simulator {
  public:
    explicit Simulator(const Options& opt) : m_opt(opt), m_faults(opt.faults) {}
    ~Simulator();
    bool Open();
    int Run();

  private:
    bool OpenPty();
    bool OpenDevice();
    void HandleRequest();
    // Answers one RTU request frame: on the line (client -1) or, as Modbus TCP with the
    // transaction id tid, to the client socket.
    void Answer(const uint8_t* req, int len, int client, uint16_t tid);
    bool OpenTcp();
    void AcceptClient();
    // Reads one Modbus TCP request from the client; false when the client is gone.
    bool HandleTcpRequest(int client);
    int m_listen = -1;
    std::vector<int> m_clients;
    // The reply libmodbus gives; a refusal (exception code 1 to 255) is answered without
    // carrying the request out.
    std::vector<uint8_t> BuildReply(const uint8_t* req, int len, int refusal);
    void Mangle(std::vector<uint8_t>& reply, FaultKind kind) const;
    // Sends the reply, the first split bytes of it, then after pauseMs the rest.
    void Send(const std::vector<uint8_t>& bytes, size_t split = 0, int pauseMs = 0);
    void Log(const uint8_t* req, int len, bool ignored);
    // Sends bytes to where a reply goes: the line (client -1) or a Modbus TCP client; with
    // dripMs, one byte at a time with that pause between bytes.
    void Deliver(const std::vector<uint8_t>& bytes, int client, int dripMs = 0);
    // Sends the copies of replies whose time has come; the time of the next one.
    std::optional<Clock::time_point> SendDueCopies();
    Fault TakeFault(int reg, int function, int address); // kind None when no fault applies
    void ReadControl();
    void Control(const std::string& line);
    // One drive on the line: its registers and its motor.
    struct Drive {
        modbus_mapping_t* map = nullptr;
        std::optional<DriveModel> model;
        ~Drive() {
            if (map) modbus_mapping_free(map);
        }
    };
    Drive* DriveAt(int address);
    // A control line for one drive, or for every drive when only is nullptr.
    void ControlDrives(const std::string& line, Drive* only);
    // Reads one request frame off the line, its length found from its function code as libmodbus
    // finds it; -1 (input flushed) when it stops short or its CRC is wrong.
    int ReceiveFrame(uint8_t* req);

    Options m_opt;
    std::vector<Fault> m_faults;
    // Copies of replies still to be sent (the duplicate fault).
    struct Copy {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
        int client;
    };
    std::vector<Copy> m_copies;
    // Replies held back to go out just ahead of the next reply (the stale fault), framed.
    std::vector<std::vector<uint8_t>> m_stale;
    int m_line = -1;     // where requests arrive and replies go
    int m_ptySlave = -1; // kept open so the line never hangs up between the master's opens
    std::string m_slavePath;
    bool m_linked = false;
    int m_capture[2] = {-1, -1}; // libmodbus writes its replies here
    modbus_t* m_ctx = nullptr;
    std::map<int, std::unique_ptr<Drive>> m_drives;
    modbus_mapping_t* m_map = nullptr; // the drive that answers the request under way
    DriveModel* m_model = nullptr;
    FILE* m_log = nullptr;
    bool m_stdinOpen = true;
    std::string m_stdinBuffer;
    bool m_quit = false;
};

Simulator::~Simulator() {
    if (m_linked) {
        // Remove the link only while it still names this run's device; a newer run may own it.
        char target[512];
        const ssize_t n = readlink(m_opt.link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == m_slavePath) unlink(m_opt.link.c_str());
    }
    if (m_ctx) modbus_free(m_ctx); // never modbus_close: the descriptors are not libmodbus's
    for (int fd : m_clients)
        close(fd);
    for (int fd : {m_line, m_ptySlave, m_capture[0], m_capture[1], m_listen})
        if (fd >= 0) close(fd);
    if (m_log) std::fclose(m_log);
}

bool Simulator::OpenPty() {
    m_line = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_line < 0 || grantpt(m_line) != 0 || unlockpt(m_line) != 0) {
        std::perror("melsa-drivesim: pseudo-terminal");
        return false;
    }
    const char* name = ptsname(m_line);
    if (!name) return false;
    m_slavePath = name;
    m_ptySlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_ptySlave < 0 || !ApplyLineSettings(m_ptySlave, m_opt, false)) {
        std::perror("melsa-drivesim: pseudo-terminal slave");
        return false;
    }
    if (!m_opt.link.empty()) {
        unlink(m_opt.link.c_str());
        if (symlink(m_slavePath.c_str(), m_opt.link.c_str()) != 0) {
            std::perror("melsa-drivesim: --link");
            return false;
        }
        m_linked = true;
    }
    return true;
}

bool Simulator::OpenDevice() {
    // Without O_NONBLOCK the open could wait for a carrier that a bench adapter never raises.
    m_line = open(m_opt.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_line < 0) {
        std::perror(("melsa-drivesim: " + m_opt.device).c_str());
        return false;
    }
    if (!ApplyLineSettings(m_line, m_opt, true)) {
        std::fprintf(stderr, "melsa-drivesim: cannot set the line settings of %s\n", m_opt.device.c_str());
        return false;
    }
    tcflush(m_line, TCIOFLUSH);
    m_slavePath = m_opt.device;
    return true;
}

bool Simulator::Open() {
    if (!m_opt.log.empty()) {
        m_log = std::fopen(m_opt.log.c_str(), "a");
        if (!m_log) {
            std::perror(("melsa-drivesim: " + m_opt.log).c_str());
            return false;
        }
    }
    if (!(m_opt.pty ? OpenPty() : OpenDevice()) || !OpenTcp()) return false;
    // Replies are written without blocking: bytes that do not fit (nobody reads the line) are lost,
    // as they would be on a wire.
    fcntl(m_line, F_SETFL, fcntl(m_line, F_GETFL) | O_NONBLOCK);
    if (pipe2(m_capture, O_CLOEXEC | O_NONBLOCK) != 0) return false;

    for (int address : m_opt.slaves) {
        auto drive = std::make_unique<Drive>();
        drive->map = modbus_mapping_new_start_address(0, 0, 0, 0, 0, kRegisterSpan, 0, 0);
        if (!drive->map) {
            std::fprintf(stderr, "melsa-drivesim: libmodbus: %s\n", modbus_strerror(errno));
            return false;
        }
        drive->model.emplace(drive->map->tab_registers, m_opt.alarm, Clock::now());
        m_drives[address] = std::move(drive);
    }

    m_ctx = modbus_new_rtu(m_slavePath.c_str(), m_opt.baud, m_opt.parity, m_opt.dataBits, m_opt.stopBits);
    if (!m_ctx) {
        std::fprintf(stderr, "melsa-drivesim: libmodbus: %s\n", modbus_strerror(errno));
        return false;
    }
    modbus_set_slave(m_ctx, m_opt.slaves.front());
    // A damaged request is dropped and the input flushed, so the next request starts clean.
    modbus_set_error_recovery(m_ctx, MODBUS_ERROR_RECOVERY_PROTOCOL);
    // A request whose bytes stop coming is given up after 50 ms of silence.
    modbus_set_byte_timeout(m_ctx, 0, 50000);
    modbus_set_socket(m_ctx, m_line);
    return true;
}

Simulator::Drive* Simulator::DriveAt(int address) {
    const auto it = m_drives.find(address);
    return it == m_drives.end() ? nullptr : it->second.get();
}

int Simulator::ReceiveFrame(uint8_t* req) {
    // Address and function, then what the function says follows it (its fixed part, and for
    // the multiple writes the byte count's data), then the CRC.
    size_t need = 2, got = 0;
    int phase = 0;
    for (;;) {
        while (got < need) {
            pollfd p{m_line, POLLIN, 0};
            // A request whose bytes stop coming is given up after 50 ms of silence.
            const int rc = poll(&p, 1, 50);
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                tcflush(m_line, TCIFLUSH);
                return -1;
            }
            const ssize_t n = read(m_line, req + got, need - got);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return -1;
            got += static_cast<size_t>(n);
        }
        const int fn = req[1];
        if (phase == 0) {
            need += fn <= 6 ? 4 : (fn == 15 || fn == 16) ? 5 : fn == 0x16 ? 6 : fn == 0x17 ? 9 : 0;
        } else if (phase == 1) {
            need += (fn == 15 || fn == 16) ? req[6] : fn == 0x17 ? req[10] : 0;
            need += 2;
        } else {
            break;
        }
        ++phase;
        if (need > MODBUS_RTU_MAX_ADU_LENGTH) {
            tcflush(m_line, TCIFLUSH);
            return -1;
        }
    }
    const auto len = static_cast<int>(got);
    if (CModbusFrame::Crc16(req, got - 2) != static_cast<uint16_t>(req[len - 2] | (req[len - 1] << 8))) {
        // A damaged request is dropped and the input flushed, so the next request starts clean.
        tcflush(m_line, TCIFLUSH);
        return -1;
    }
    return len;
}

void Simulator::Log(const uint8_t* req, int len, bool ignored) {
    if (!m_log || len < 2) return;
    const int fn = req[1];
    // Written piece by piece: no temporary strings are concatenated.
    std::fprintf(m_log, "fn=%d", fn);
    if ((fn == 3 || fn == 16) && len >= 6) {
        const int reg = (req[2] << 8) | req[3];
        const int count = (req[4] << 8) | req[5];
        std::fprintf(m_log, " reg=%d count=%d", reg, count);
        if (fn == 16) {
            std::fputs(" values=", m_log);
            for (int i = 0; i < count && 7 + 2 * i + 1 < len - 2; ++i) {
                const auto v = static_cast<int16_t>((req[7 + 2 * i] << 8) | req[8 + 2 * i]);
                std::fprintf(m_log, i ? ",%d" : "%d", v);
            }
        }
    }
    std::fputs(ignored ? " ignored\n" : "\n", m_log);
    std::fflush(m_log);
}

Fault Simulator::TakeFault(int reg, int function, int address) {
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->reg != reg || (it->function != 0 && it->function != function) ||
            (it->address != 0 && it->address != address))
            continue;
        const Fault fault = *it;
        if (it->remaining > 0 && --it->remaining == 0) m_faults.erase(it);
        return fault;
    }
    return Fault{FaultKind::None, reg, 0, 0};
}

std::vector<uint8_t> Simulator::BuildReply(const uint8_t* req, int len, int refusal) {
    const int fn = req[1];
    const int reg = (req[2] << 8) | req[3];
    const int count = (req[4] << 8) | req[5];
    // libmodbus composes the reply into the capture pipe; it is read back from there so that it
    // can be mangled and paced before it goes out on the line.
    modbus_set_socket(m_ctx, m_capture[1]);
    if (refusal > 0) {
        modbus_reply_exception(m_ctx, req, static_cast<unsigned int>(refusal));
    } else if (fn != 3 && fn != 16) {
        modbus_reply_exception(m_ctx, req, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    } else if (count >= 1 && count <= (fn == 3 ? MODBUS_MAX_READ_REGISTERS : MODBUS_MAX_WRITE_REGISTERS) &&
               !(fn == 3 ? m_model->CanRead(reg, count) : m_model->CanWrite(reg, count))) {
        modbus_reply_exception(m_ctx, req, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    } else {
        // Counts out of range are left to libmodbus, which answers them with exception 03.
        modbus_reply(m_ctx, req, len, m_map);
    }
    modbus_set_socket(m_ctx, m_line);

    std::vector<uint8_t> reply;
    uint8_t buf[MODBUS_RTU_MAX_ADU_LENGTH];
    ssize_t n;
    while ((n = read(m_capture[0], buf, sizeof buf)) > 0)
        reply.insert(reply.end(), buf, buf + n);
    return reply;
}

void Simulator::Mangle(std::vector<uint8_t>& reply, FaultKind kind) const {
    if (reply.size() < 4) return;
    auto recomputeCrc = [&reply] {
        const uint16_t crc = CModbusFrame::Crc16(reply.data(), reply.size() - 2);
        reply[reply.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
        reply[reply.size() - 1] = static_cast<uint8_t>(crc >> 8);
    };
    switch (kind) {
    case FaultKind::Echo:
        if (reply[1] == 16 && reply.size() == 8) {
            const int next = ((reply[2] << 8) | reply[3]) + 1;
            reply[2] = static_cast<uint8_t>(next >> 8);
            reply[3] = static_cast<uint8_t>(next & 0xFF);
            recomputeCrc();
        }
        break;
    case FaultKind::Slave:
        reply[0] = reply[0] == 2 ? 3 : 2;
        recomputeCrc();
        break;
    case FaultKind::Function:
        reply[1] = reply[1] == 3 ? 4 : reply[1] == 16 ? 6 : reply[1];
        recomputeCrc();
        break;
    case FaultKind::Late:
    case FaultKind::Split:
    case FaultKind::Duplicate:
    case FaultKind::Foreign:
    case FaultKind::Drip:
    case FaultKind::Stale:
        break; // timing only, see Send
    case FaultKind::Drop:
        reply.clear();
        break;
    case FaultKind::Crc:
        reply.back() ^= 0xFF;
        break;
    case FaultKind::Short:
        reply.resize(reply.size() / 2);
        break;
    case FaultKind::ByteCount:
        if (reply[1] == 3) {
            reply[2] = static_cast<uint8_t>(reply[2] >= 2 ? reply[2] - 2 : reply[2] + 2);
            const uint16_t crc = CModbusFrame::Crc16(reply.data(), reply.size() - 2);
            reply[reply.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
            reply[reply.size() - 1] = static_cast<uint8_t>(crc >> 8);
        }
        break;
    case FaultKind::None:
    case FaultKind::Exception:
        break; // composed as an exception already
    }
}

void Simulator::Send(const std::vector<uint8_t>& bytes, size_t split, int pauseMs) {
    if (split > 0 && split < bytes.size()) {
        Send(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(split)));
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        Send(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(split), bytes.end()));
        return;
    }
    size_t sent = 0;
    auto writeUpTo = [&](size_t end) {
        while (sent < end) {
            const ssize_t n = write(m_line, bytes.data() + sent, end - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                std::fprintf(stderr, "melsa-drivesim: reply lost, the line does not take it\n");
                sent = bytes.size();
                return false;
            }
        }
        return true;
    };
    if (!m_opt.pace) {
        writeUpTo(bytes.size());
        return;
    }
    // Byte i has gone over the wire (i + 1) character times after the start; each byte is handed
    // to the line when its time has come, so the reply trickles out at the line's rate.
    const auto start = Clock::now();
    const std::chrono::duration<double> character(11.0 / m_opt.baud);
    while (sent < bytes.size()) {
        const auto due = static_cast<size_t>((Clock::now() - start) / character);
        if (!writeUpTo(std::min(due, bytes.size()))) return;
        if (sent < bytes.size())
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                      character * static_cast<double>(sent + 1)));
    }
}

void Simulator::HandleRequest() {
    uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH] = {};
    // The frame is read here rather than by libmodbus, which serves one address only and, after
    // a request to another one, takes the next frame for that drive's reply.
    const int len = ReceiveFrame(req);
    if (len < 0) return;
    Answer(req, len, -1, 0);
}

bool Simulator::OpenTcp() {
    if (m_opt.tcpPort == 0) return true;
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_opt.tcpPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_listen, 8) != 0) {
        std::perror("melsa-drivesim: --tcp");
        return false;
    }
    return true;
}

void Simulator::AcceptClient() {
    const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_clients.push_back(fd);
}

bool Simulator::HandleTcpRequest(int client) {
    auto readAll = [client](uint8_t* buf, size_t want) {
        size_t got = 0;
        while (got < want) {
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) return false;
            const ssize_t n = recv(client, buf + got, want - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    uint8_t header[7];
    if (!readAll(header, sizeof header)) return false;
    const int length = (header[4] << 8) | header[5];
    if (header[2] != 0 || header[3] != 0 || length < 2 || length > 254) return false;
    // The same request as an RTU frame: unit id as the address, the PDU, the CRC.
    uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH] = {};
    req[0] = header[6];
    if (!readAll(req + 1, static_cast<size_t>(length - 1))) return false;
    const uint16_t crc = CModbusFrame::Crc16(req, static_cast<size_t>(length));
    req[length] = static_cast<uint8_t>(crc & 0xFF);
    req[length + 1] = static_cast<uint8_t>(crc >> 8);
    Answer(req, length + 2, client, static_cast<uint16_t>((header[0] << 8) | header[1]));
    return true;
}

void Simulator::Answer(const uint8_t* req, int len, int client, uint16_t tid) {
    Drive* drive = DriveAt(req[0]);
    if (!drive) return; // another address, or the broadcast address: nothing is answered
    modbus_set_slave(m_ctx, req[0]);
    m_map = drive->map;
    m_model = &*drive->model;

    const auto now = Clock::now();
    m_model->Tick(now);
    const bool restarting = m_model->Restarting();
    Log(req, len, restarting);
    if (restarting) return; // the drive is rebooting and answers nothing

    // A request too short to name a register gets libmodbus's own answer and no fault.
    const int fn = req[1];
    const bool addressed = len >= 8;
    const int reg = addressed ? (req[2] << 8) | req[3] : -1;
    const int count = addressed ? (req[4] << 8) | req[5] : 0;
    const Fault fault = addressed ? TakeFault(reg, fn, req[0]) : Fault{FaultKind::None, reg, 0, 0};

    std::vector<uint8_t> reply = BuildReply(req, len, fault.kind == FaultKind::Exception ? fault.arg : 0);
    const bool written = fn == 16 && reply.size() >= 2 && reply[1] == 16;
    Mangle(reply, fault.kind);
    // A late reply keeps the drive busy meanwhile, as a slow drive would be.
    if (fault.kind == FaultKind::Late) std::this_thread::sleep_for(std::chrono::milliseconds(fault.arg));
    // What goes out: on the line the RTU frame, to a TCP client the MBAP header in place of the
    // address and the CRC.
    auto framed = [client, tid](const std::vector<uint8_t>& rtu) {
        if (client < 0 || rtu.size() < 4) return rtu;
        const size_t pdu = rtu.size() - 3;
        std::vector<uint8_t> out{
            static_cast<uint8_t>(tid >> 8),       static_cast<uint8_t>(tid & 0xFF),       0,     0,
            static_cast<uint8_t>((pdu + 1) >> 8), static_cast<uint8_t>((pdu + 1) & 0xFF), rtu[0]};
        out.insert(out.end(), rtu.begin() + 1, rtu.end() - 2);
        return out;
    };
    // A reply held back from an earlier request goes first, on whatever asks now.
    for (const auto& held : m_stale)
        Deliver(held, client);
    m_stale.clear();
    if (fault.kind == FaultKind::Foreign && reply.size() >= 4) {
        std::vector<uint8_t> other = reply;
        other[0] = static_cast<uint8_t>(other[0] % 247 + 1);
        const uint16_t crc = CModbusFrame::Crc16(other.data(), other.size() - 2);
        other[other.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
        other[other.size() - 1] = static_cast<uint8_t>(crc >> 8);
        Deliver(framed(other), client);
    }
    if (client < 0 && fault.kind == FaultKind::Split) {
        Send(reply, reply.size() / 2, fault.arg);
    } else if (client >= 0 && reply.size() < 4) {
        // Nothing a TCP client could be sent.
    } else {
        if (client >= 0 && m_opt.tcpPace) {
            // The request went out on the gateway's line and the reply came back on it before the
            // gateway can answer: both RTU frames, each behind its silence.
            const double character = 11.0 / m_opt.baud;
            const double silence = std::max(3.5 * character, 0.00175); // as the line keeps it
            const double seconds =
                static_cast<double>(len + static_cast<int>(reply.size())) * character + 2 * silence;
            std::this_thread::sleep_until(
                now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        }
        Deliver(framed(reply), client, fault.kind == FaultKind::Drip ? fault.arg : 0);
    }
    if (fault.kind == FaultKind::Stale && (client < 0 || reply.size() >= 4)) m_stale.push_back(framed(reply));
    if (fault.kind == FaultKind::Duplicate && (client < 0 || reply.size() >= 4))
        m_copies.push_back({Clock::now() + std::chrono::milliseconds(fault.arg), framed(reply), client});

    // The reply to a write has gone out; now the drive acts on it (a soft reset begins here).
    if (written) m_model->AfterWrite(reg, count, Clock::now());
}

void Simulator::Deliver(const std::vector<uint8_t>& bytes, int client, int dripMs) {
    if (dripMs > 0 && bytes.size() > 1) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(dripMs));
            Deliver(std::vector<uint8_t>{bytes[i]}, client);
        }
        return;
    }
    if (client < 0)
        Send(bytes);
    else if (std::find(m_clients.begin(), m_clients.end(), client) != m_clients.end())
        (void)!send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::optional<Clock::time_point> Simulator::SendDueCopies() {
    std::optional<Clock::time_point> next;
    for (size_t i = 0; i < m_copies.size();) {
        if (m_copies[i].due <= Clock::now()) {
            const Copy copy = m_copies[i];
            m_copies.erase(m_copies.begin() + static_cast<std::ptrdiff_t>(i));
            Deliver(copy.bytes, copy.client);
            continue;
        }
        if (!next || m_copies[i].due < *next) next = m_copies[i].due;
        ++i;
    }
    return next;
}

void Simulator::Control(const std::string& line) {
    ControlDrives(line, nullptr);
}

void Simulator::ControlDrives(const std::string& line, Drive* only) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a >> b;
    long long x = 0, y = 0;
    if (cmd.empty()) return;
    std::vector<DriveModel*> models;
    for (auto& [address, drive] : m_drives)
        if (!only || drive.get() == only) models.push_back(&*drive->model);
    if (cmd == "at" && !only) {
        Drive* drive = ParseInt(a, &x) && x >= 0 && x <= 255 ? DriveAt(static_cast<int>(x)) : nullptr;
        if (!drive) {
            std::fprintf(stderr, "melsa-drivesim: no drive at %s\n", a.c_str());
            return;
        }
        std::string rest;
        std::getline(in >> std::ws, rest);
        ControlDrives(b + (rest.empty() ? "" : " " + rest), drive);
    } else if (cmd == "quit") {
        m_quit = true;
    } else if (cmd == "alarm" && ParseInt(a, &x)) {
        for (DriveModel* model : models)
            model->SetAlarm(static_cast<int>(x));
    } else if (cmd == "fault" && ParseFault(a)) {
        Fault fault = *ParseFault(a);
        for (auto& [address, drive] : m_drives)
            if (drive.get() == only) fault.address = address;
        m_faults.push_back(fault);
    } else if (cmd == "clear-faults") {
        m_faults.clear();
    } else if (cmd == "set" && ParseInt(a, &x) && ParseInt(b, &y)) {
        for (DriveModel* model : models)
            if (!model->Set(static_cast<int>(x), static_cast<int>(y)))
                std::fprintf(stderr, "melsa-drivesim: no register %lld\n", x);
    } else if (cmd == "release" && ParseInt(a, &x)) {
        for (DriveModel* model : models)
            model->Release(static_cast<int>(x));
    } else {
        std::fprintf(stderr, "melsa-drivesim: unknown control line: %s\n", line.c_str());
    }
}

void Simulator::ReadControl() {
    char buf[512];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        m_stdinOpen = false; // no more control lines; the drive keeps serving
        return;
    }
    if (n < 0) return;
    m_stdinBuffer.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = m_stdinBuffer.find('\n')) != std::string::npos) {
        std::string line = m_stdinBuffer.substr(0, eol);
        m_stdinBuffer.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Control(line);
    }
}

int Simulator::Run() {
    if (m_opt.pty) {
        std::printf("%s\n", m_slavePath.c_str());
        std::fflush(stdout);
    }
    // SIGINT and SIGTERM are only let through while waiting, so a stop is seen without a race.
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);

    constexpr auto kTick = std::chrono::milliseconds(20);
    auto nextTick = Clock::now();
    while (!g_stopSignal && !m_quit) {
        auto now = Clock::now();
        if (now >= nextTick) {
            for (auto& [address, drive] : m_drives)
                drive->model->Tick(now);
            nextTick = now + kTick;
        }
        auto until = nextTick;
        if (const auto copy = SendDueCopies(); copy && *copy < until) until = *copy;
        now = Clock::now();
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(until, now) - now);
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
        ts.tv_nsec = static_cast<long>(wait.count() % 1000000000);

        std::vector<pollfd> fds = {{m_line, POLLIN, 0}, {m_stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        if (m_listen >= 0) fds.push_back({m_listen, POLLIN, 0});
        for (int c : m_clients)
            fds.push_back({c, POLLIN, 0});
        const int rc = ppoll(fds.data(), fds.size(), &ts, &waitMask);
        if (rc < 0) {
            if (errno == EINTR) continue;
            std::perror("melsa-drivesim: poll");
            return 1;
        }
        // Control lines first: a test that sends a line and then a request relies on the line
        // taking effect before the request is answered.
        if (m_stdinOpen && fds[1].revents) ReadControl();
        if (fds[0].revents & (POLLERR | POLLNVAL | POLLHUP)) {
            std::fprintf(stderr, "melsa-drivesim: the line has gone away\n");
            return 1;
        }
        if (fds[0].revents & POLLIN) HandleRequest();
        if (m_listen < 0) continue;
        for (size_t i = 3; i < fds.size(); ++i) {
            if (fds[i].revents == 0 || HandleTcpRequest(fds[i].fd)) continue;
            ::close(fds[i].fd);
            m_clients.erase(std::find(m_clients.begin(), m_clients.end(), fds[i].fd));
        }
        if (fds[2].revents & POLLIN) AcceptClient();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    const int parsed = ParseOptions(argc, argv, &opt);
    if (parsed == 1) return 0;
    if (parsed != 0) return 2;

    std::signal(SIGPIPE, SIG_IGN); // the reader of the device path may have closed our stdout
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Simulator sim(opt);
    if (!sim.Open()) return 1;
    return sim.Run();
}
