// Link benchmark against the drive simulator pacing its replies at the bit rate: for 9600 and
// 115200 bit/s and both timings, one read of all groups, one monitor read and one write, each as
// a ratio to its wire floor; the same reads made by a pymodbus client in the same run; and the
// worker's monitor reads per second and CPU while polling. Then whole commands, as a script pays
// for them: melsa-cli started for one read of PA-5 (its time outside the transaction: the one
// read made in this process subtracted) and for a read of all groups to standard output, against
// the wire floor, beside a pymodbus client process doing the same read (interpreter start
// included); and `melsa-cli scan` of addresses 1 to 247 with one drive on the line, as a ratio to
// its floor (one time-out per address), beside a libmodbus and a pymodbus master scanning the same
// addresses with the same time-out. A libmodbus master (bench_libmodbus_peer) makes the reads too,
// in its own process and as a whole process. The tool's start, from fork to the first byte of its
// first request on a pseudo-terminal, against the libmodbus master's. The worker's monitor reads
// per second and CPU through a Modbus TCP gateway, with the window's monitor period and without.
// Run by hand: build/bin/bench_link, or build/bin/bench_link scan [TOOL] for the scan alone (TOOL:
// another build of the tool, to compare), build/bin/bench_link start, build/bin/bench_link gateway,
// build/bin/bench_link baud N (the reads at N bit/s alone).
//
// Wire floor: every byte 11 bits on the line, plus a silence of 3.5 characters (at least 1.75 ms)
// before and after every frame, one silence between two frames.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SimulatorProcess.h"
#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "drive/Transactions.h"
#include "link/TcpTransport.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Frames of the given lengths on the wire, one silence per frame.
double FloorMs(const std::vector<int>& frames, int baud) {
    const double character = 11.0 / baud;
    const double silence = std::max(3.5 * character, 0.00175);
    double s = 0;
    for (int bytes : frames)
        s += bytes * character + silence;
    return s * 1e3;
}

template <typename F> double MedianMs(int runs, F f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (f() != 1) std::fprintf(stderr, "transaction failed\n");
        t.push_back(Seconds(Clock::now() - start) * 1e3);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void Row(int baud, const char* who, const char* what, double ms, double floorMs) {
    std::printf("%6d  %-8s  %-20s %8.1f ms  floor %6.1f ms  ratio %5.2f\n", baud, who, what, ms, floorMs,
                ms / floorMs);
}

// The wall time of a whole process, from fork to its end, in ms; negative when it failed. *cpuMs:
// the processor time it used (user and system), which a loaded machine does not stretch.
double ProcessMs(const std::string& command, double* cpuMs = nullptr) {
    auto childCpu = [] {
        rusage u{};
        getrusage(RUSAGE_CHILDREN, &u);
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    };
    const double cpu0 = childCpu();
    const auto start = Clock::now();
    const int rc = std::system(("exec " + command + " >/dev/null 2>&1").c_str());
    const double ms = Seconds(Clock::now() - start) * 1e3;
    if (cpuMs) *cpuMs = childCpu() - cpu0;
    return rc == 0 ? ms : -1;
}

template <typename F> double MedianOf(int runs, F f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i)
        t.push_back(f());
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Runs the pymodbus client's reads; false when it is not installed.
bool PymodbusReads(const std::string& device, int baud, double* readAll, double* monitor) {
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    const std::string command = std::string(python) + " " + MELSA_SOURCE_DIR + "/bench/pymodbus_reads.py " +
                                device + " " + std::to_string(baud) + " 3";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return false;
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    return read && std::sscanf(line, "%lf %lf", readAll, monitor) == 2;
}

// The libmodbus master's median read of all blocks (ms); negative when it failed.
double LibmodbusReadAll(const std::string& device, int baud) {
    const std::string command =
        std::string(LIBMODBUS_PEER_PATH) + " read " + device + " " + std::to_string(baud) + " 3";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    double ms = -1;
    if (std::fscanf(p, "%lf", &ms) != 1) ms = -1;
    pclose(p);
    return ms;
}

// The first line a command prints, or empty.
std::string FirstLine(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return {};
    char line[2048] = {};
    const bool read = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    std::string text = read ? line : "";
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void RunAt(int baud) {
    SimulatorProcess sim;
    if (!sim.Start({"--baud", std::to_string(baud)}, /*pace=*/true)) {
        std::fprintf(stderr, "simulator did not start\n");
        return;
    }
    const std::string dir = MakeTempDir();
    SetSettingsDirectory(dir);

    std::vector<int> readAllFrames;
    for (const auto& b : kParameterBlocks)
        readAllFrames.insert(readAllFrames.end(), {8, 5 + 2 * b.count});
    const double readAllFloor = FloorMs(readAllFrames, baud);
    const double monitorFloor = FloorMs({8, 61}, baud);
    const double writeFloor = FloorMs({11, 8}, baud);

    for (LinkTiming timing : {LinkTiming::Fixed, LinkTiming::ReplyDriven}) {
        const char* name = timing == LinkTiming::Fixed ? "fixed" : "reply";
        SetLinkTiming(timing, 0, 0);
        if (OpenSerialPortPath(sim.Device(), baud, 0, 8, 2) != 1) {
            std::fprintf(stderr, "cannot open %s\n", sim.Device().c_str());
            return;
        }
        const double readAll = MedianMs(3, [] { return CSerialCommandIntRead().Execute(); });
        const double monitor = MedianMs(9, [] { return CSerialCommandIntReadMonitor().Execute(); });
        const double write =
            MedianMs(5, [] { return CSerialCommandIntWrite(5, 2, WriteSource::ToolCommand).Execute(); });
        Row(baud, name, "read of all groups", readAll, readAllFloor);
        Row(baud, name, "monitor read", monitor, monitorFloor);
        Row(baud, name, "one write", write, writeFloor);

        // The worker polling the monitor block: reads per second and the process's CPU.
        auto& pool = CSerialCommandPool::GetInstance();
        pool.StartWorker();
        sim.ClearLog();
        g_bMonitoring = 1;
        const double cpu0 = CpuSeconds();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        g_bMonitoring = 0;
        const double elapsed = Seconds(Clock::now() - t0);
        const double share = (CpuSeconds() - cpu0) / elapsed;
        pool.StopWorker(0);
        const double polls = static_cast<double>(sim.Requests().size()) / elapsed;
        std::printf("%6d  %-8s  %-20s %8.1f /s    floor %6.1f /s   CPU %5.2f %% of one core\n", baud, name,
                    "worker polling", polls, 1e3 / monitorFloor, share * 100);
        g_SerialPort.Close();
    }

    // The same reads by an independent master, on the same simulator.
    double readAll = 0, monitor = 0;
    const bool pymodbus = PymodbusReads(sim.Device(), baud, &readAll, &monitor);
    if (pymodbus) {
        Row(baud, "pymodbus", "read of all groups", readAll, readAllFloor);
        Row(baud, "pymodbus", "monitor read", monitor, monitorFloor);
    } else {
        std::printf("%6d  pymodbus  not available (python3-pymodbus)\n", baud);
    }
    const double libmodbus = LibmodbusReadAll(sim.Device(), baud);
    if (libmodbus > 0) Row(baud, "libmodbus", "read of all groups", libmodbus, readAllFloor);

    // Whole commands of the tool (reply-driven timing, a journal of their own).
    const std::string cli = std::string(MELSA_CLI_PATH) + " --timing reply --baud " + std::to_string(baud) +
                            " --journal " + dir + "/journal.sqlite --port " + sim.Device();
    SetLinkTiming(LinkTiming::ReplyDriven, 0, 0);
    if (OpenSerialPortPath(sim.Device(), baud, 0, 8, 2) == 1) {
        int32_t value = 0;
        const double oneRead = MedianMs(9, [&] {
            std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
            return ReadRegisters(5, 1, &value);
        });
        g_SerialPort.Close();
        double cpu = 0;
        const double get = MedianOf(9, [&] { return ProcessMs(cli + " get PA-5", &cpu); });
        std::printf("%6d  %-8s  %-20s %8.1f ms  one read %5.1f ms  outside it %5.1f ms  CPU %5.1f ms\n", baud,
                    "tool", "get PA-5 (process)", get, oneRead, get - oneRead, cpu);
    }
    double cpu = 0;
    const double readAllCommand = MedianOf(5, [&] { return ProcessMs(cli + " read -", &cpu); });
    Row(baud, "tool", "read - (process)", readAllCommand, readAllFloor);
    std::printf("%6d  %-8s  %-20s CPU %5.1f ms (the last run)\n", baud, "tool", "read - (process)", cpu);
    if (pymodbus) {
        const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        const double pyCommand = MedianOf(5, [&] {
            return ProcessMs(std::string(python) + " " + MELSA_SOURCE_DIR + "/bench/pymodbus_reads.py " +
                                 sim.Device() + " " + std::to_string(baud) + " 0",
                             &cpu);
        });
        Row(baud, "pymodbus", "read all (process)", pyCommand, readAllFloor);
        std::printf("%6d  %-8s  %-20s CPU %5.1f ms (the last run)\n", baud, "pymodbus", "read all (process)",
                    cpu);
    }
    const double libmodbusCommand = MedianOf(5, [&] {
        return ProcessMs(std::string(LIBMODBUS_PEER_PATH) + " read " + sim.Device() + " " +
                             std::to_string(baud) + " 0",
                         &cpu);
    });
    Row(baud, "libmodbus", "read all (process)", libmodbusCommand, readAllFloor);
    SetLinkTiming(LinkTiming::Fixed, 0, 0);
    sim.Stop();
    SetSettingsDirectory("");
    std::filesystem::remove_all(dir);
}

// melsa-cli scan 1..247 at 115200 bit/s with a drive at address 1 only: the time against 247
// time-outs, and a one-shot get against the drive (median of 9).
void RunScan(const std::string& tool) {
    SimulatorProcess sim;
    if (!sim.Start({"--baud", "115200"}, /*pace=*/true)) {
        std::fprintf(stderr, "simulator did not start\n");
        return;
    }
    const std::string dir = MakeTempDir();
    const std::string link = tool + " --port " + sim.Device() + " --baud 115200 ";
    for (int timeout : {50, 100}) {
        const auto start = Clock::now();
        const CommandRun r = RunCommand(link + "scan --timeout " + std::to_string(timeout), dir);
        const double ms = Seconds(Clock::now() - start) * 1e3;
        const double floorMs = 247.0 * timeout;
        std::printf("scan 1..247, time-out %3d ms: %8.0f ms  floor %6.0f ms  ratio %5.2f  (exit %d, %s)\n",
                    timeout, ms, floorMs, ms / floorMs, r.code, r.out.substr(0, r.out.find('\n')).c_str());
    }
    // The same scan by the two independent masters, same time-outs, same line.
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    for (int timeout : {50, 100}) {
        const double floorMs = 247.0 * timeout;
        const std::string peers[][2] = {
            {"libmodbus", std::string(LIBMODBUS_PEER_PATH) + " scan " + sim.Device() + " 115200 " +
                              std::to_string(timeout)},
            {"pymodbus", std::string(python) + " " + MELSA_SOURCE_DIR + "/bench/pymodbus_reads.py " +
                             sim.Device() + " 115200 scan " + std::to_string(timeout) + " 2>/dev/null"}};
        for (const auto& [who, command] : peers) {
            const std::string line = FirstLine(command);
            double ms = 0;
            if (std::sscanf(line.c_str(), "%lf", &ms) != 1) {
                std::printf("scan 1..247, time-out %3d ms, %-9s not available (%s)\n", timeout, who.c_str(),
                            line.c_str());
                continue;
            }
            std::printf(
                "scan 1..247, time-out %3d ms, %-9s %8.0f ms  floor %6.0f ms  ratio %5.2f  (found:%s)\n",
                timeout, who.c_str(), ms, floorMs, ms / floorMs, line.substr(line.find(' ') + 1).c_str());
        }
    }
    for (const char* timing : {"fixed", "reply"}) {
        std::vector<double> t;
        for (int i = 0; i < 9; ++i) {
            const auto start = Clock::now();
            const CommandRun r = RunCommand(link + "--timing " + timing + " get PA-5", dir);
            t.push_back(Seconds(Clock::now() - start) * 1e3);
            if (r.code != 0) std::fprintf(stderr, "get failed: %s\n", r.err.c_str());
        }
        std::sort(t.begin(), t.end());
        std::printf("one-shot get PA-5, %s timing: %6.1f ms (median of 9)\n", timing, t[t.size() / 2]);
    }
    sim.Stop();
    std::filesystem::remove_all(dir);
}

// Milliseconds from fork to the first byte the program writes to a fresh pseudo-terminal given as
// its port (nobody answers; the program is killed then); negative when nothing came in 5 s.
double FirstByteMs(const std::vector<std::string>& argsBeforePort,
                   const std::vector<std::string>& argsAfterPort) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    const std::string device = ptsname(master);
    // Held open so that the line does not hang up between the program's opens.
    const int slave = open(device.c_str(), O_RDWR | O_NOCTTY);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<std::string> args = argsBeforePort;
        args.push_back(device);
        args.insert(args.end(), argsAfterPort.begin(), argsAfterPort.end());
        ExecProgram(args);
    }
    pollfd p{master, POLLIN, 0};
    const int ready = poll(&p, 1, 5000);
    const double ms = Seconds(Clock::now() - start) * 1e3;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(slave);
    close(master);
    return ready == 1 && (p.revents & POLLIN) ? ms : -1;
}

// The tool's start against the libmodbus master's, medians of 15 each, interleaved.
void RunStart() {
    const std::string dir = MakeTempDir();
    std::vector<double> tool, peer;
    for (int i = 0; i < 15; ++i) {
        tool.push_back(FirstByteMs({MELSA_CLI_PATH, "--baud", "115200", "--timing", "reply", "--journal",
                                    dir + "/journal.sqlite", "--port"},
                                   {"get", "PA-5"}));
        peer.push_back(FirstByteMs({LIBMODBUS_PEER_PATH, "read"}, {"115200", "0"}));
    }
    std::sort(tool.begin(), tool.end());
    std::sort(peer.begin(), peer.end());
    const double t = tool[tool.size() / 2], b = peer[peer.size() / 2];
    std::printf("start to first request byte: tool get PA-5 %6.1f ms  libmodbus master %6.1f ms  ratio %5.2f"
                "  (medians of 15)\n",
                t, b, t / b);
    std::filesystem::remove_all(dir);
}

// The worker monitoring through a Modbus TCP gateway (the simulator's own server): reads per
// second and the process's CPU, flat out (period 0) and with the window's period of 50 ms.
void RunGateway() {
    SimulatorProcess sim;
    const int port = FreePort();
    if (!sim.Start({"--baud", "115200", "--tcp", std::to_string(port)}, /*pace=*/true)) {
        std::fprintf(stderr, "simulator did not start\n");
        return;
    }
    const std::string dir = MakeTempDir();
    SetSettingsDirectory(dir);
    SetLinkFraming(LinkFraming::Tcp, "127.0.0.1", port);
    auto& pool = CSerialCommandPool::GetInstance();
    for (LinkTiming timing : {LinkTiming::Fixed, LinkTiming::ReplyDriven}) {
        for (int period : {0, 50}) {
            SetLinkTiming(timing, 0, 0);
            pool.SetMonitorReadPeriod(std::chrono::milliseconds(period));
            pool.StartWorker();
            sim.ClearLog();
            g_bMonitoring = 1;
            const double cpu0 = CpuSeconds();
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(3));
            g_bMonitoring = 0;
            const double elapsed = Seconds(Clock::now() - t0);
            const double share = (CpuSeconds() - cpu0) / elapsed;
            pool.StopWorker(0);
            const double polls = static_cast<double>(sim.Requests().size()) / elapsed;
            std::printf("gateway  %-6s monitor period %2d ms: %7.1f reads/s  CPU %5.2f %% of one core\n",
                        timing == LinkTiming::Fixed ? "fixed" : "reply", period, polls, share * 100);
        }
    }
    pool.SetMonitorReadPeriod(std::chrono::milliseconds(0));
    TcpClose();
    SetLinkFraming(LinkFraming::Rtu);
    SetLinkTiming(LinkTiming::Fixed, 0, 0);
    sim.Stop();
    SetSettingsDirectory("");
    std::filesystem::remove_all(dir);
}

} // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    if (only == "scan") {
        RunScan(argc > 2 ? argv[2] : MELSA_CLI_PATH);
        return 0;
    }
    if (only == "start") {
        RunStart();
        return 0;
    }
    if (only == "gateway") {
        RunGateway();
        return 0;
    }
    if (only == "baud" && argc > 2) {
        RunAt(std::atoi(argv[2]));
        return 0;
    }
    for (int baud : {9600, 115200})
        RunAt(baud);
    RunStart();
    RunGateway();
    RunScan(MELSA_CLI_PATH);
    return 0;
}
