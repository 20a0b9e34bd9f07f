// Link benchmark against the paced drive simulator: the time of one read of all groups, one
// monitor read and one write, each against the time its bytes need on the wire, and the worker's
// CPU use while idle and while polling. Run by hand: build/bin/bench_link
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "SimulatorProcess.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "link/Transactions.h"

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

// Bytes on the wire at 11 bits per character.
double WireSeconds(int bytes, int baud) {
    return bytes * 11.0 / baud;
}

template <typename F> double Median(int runs, F f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (f() != 1) std::fprintf(stderr, "transaction failed\n");
        t.push_back(Seconds(Clock::now() - start));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void RunAt(int baud) {
    SimulatorProcess sim;
    if (!sim.Start({"--baud", std::to_string(baud)}, /*pace=*/true)) {
        std::fprintf(stderr, "simulator did not start\n");
        return;
    }
    const std::string dir = MakeTempDir();
    SetSettingsDirectory(dir);
    if (OpenSerialPortPath(sim.Device(), baud, 0, 8, 2) != 1) {
        std::fprintf(stderr, "cannot open %s\n", sim.Device().c_str());
        return;
    }
    int readAllBytes = 0;
    for (const auto& b : kParameterBlocks)
        readAllBytes += 8 + 5 + 2 * b.count;
    const int monitorBytes = 8 + 61, writeBytes = 11 + 8;

    const double readAll = Median(3, [] { return CSerialCommandIntRead().Execute(); });
    const double monitor = Median(9, [] { return CSerialCommandIntReadMonitor().Execute(); });
    const double write = Median(5, [] { return CSerialCommandIntWrite(5, 2).Execute(); });
    std::printf("%6d bit/s  read of all groups %7.1f ms  wire %6.1f ms  ratio %5.2f\n", baud, readAll * 1e3,
                WireSeconds(readAllBytes, baud) * 1e3, readAll / WireSeconds(readAllBytes, baud));
    std::printf("%6d bit/s  monitor read       %7.1f ms  wire %6.1f ms  ratio %5.2f\n", baud, monitor * 1e3,
                WireSeconds(monitorBytes, baud) * 1e3, monitor / WireSeconds(monitorBytes, baud));
    std::printf("%6d bit/s  one write          %7.1f ms  wire %6.1f ms  ratio %5.2f\n", baud, write * 1e3,
                WireSeconds(writeBytes, baud) * 1e3, write / WireSeconds(writeBytes, baud));

    // Worker CPU: idle (nothing queued, monitoring off) and polling (monitoring on).
    auto& pool = CSerialCommandPool::GetInstance();
    pool.StartWorker();
    for (int monitoring : {0, 1}) {
        g_bMonitoring = monitoring;
        const double cpu0 = CpuSeconds();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double share = (CpuSeconds() - cpu0) / Seconds(Clock::now() - t0);
        std::printf("%6d bit/s  worker CPU %-8s %5.2f %% of one core\n", baud,
                    monitoring ? "polling" : "idle", share * 100);
    }
    g_bMonitoring = 0;
    pool.StopWorker(0);
    g_SerialPort.Close();
    sim.Stop();
    SetSettingsDirectory("");
    std::filesystem::remove_all(dir);
}

} // namespace

int main() {
    for (int baud : {9600, 115200})
        RunAt(baud);
    return 0;
}
