// The whole program (main window, pages, monitor-list window, worker) monitoring the drive
// simulator, which paces its replies at the bit rate, in one timing: monitor reads per second and
// the program's CPU, all threads, the window thread alone and the worker thread alone (with its
// CPU per monitor read). Run by hand, once per timing:
//   bench_app_monitoring fixed|reply [BAUD] [SECONDS] [PERIOD]     (defaults 115200 and 20)
// PERIOD replaces the shortest time in ms between two monitor reads that the window asks for
// (0: back to back), to see what the window's own choice saves.
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "SimulatorProcess.h"
#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "monitor_ui/DlgMonitorList.h"
#include "shell/TavroApp.h"

namespace {

double Clock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The CPU time in seconds of this process's thread with the given name (the command worker is
// "melsa-worker"), from the scheduler's own account; -1 when there is no such thread.
double ThreadCpuByName(const std::string& name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
        unsigned long long ns = 0;
        if (std::ifstream(task.path() / "schedstat") >> ns) return static_cast<double>(ns) / 1e9;
    }
    return -1;
}

int MonitorReads(const SimulatorProcess& sim) {
    int n = 0;
    for (const SimRequest& r : sim.Requests())
        n += r.function == 3 && r.reg == 0x1000;
    return n;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "fixed") != 0 && std::strcmp(argv[1], "reply") != 0)) {
        std::fprintf(stderr, "usage: bench_app_monitoring fixed|reply [BAUD] [SECONDS] [PERIOD]\n");
        return 2;
    }
    const bool reply = std::strcmp(argv[1], "reply") == 0;
    const int baud = argc > 2 ? std::atoi(argv[2]) : 115200;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
    const int period = argc > 4 ? std::atoi(argv[4]) : -1;

    const std::string dir = MakeTempDir();
    SimulatorProcess sim;
    if (!sim.Start({"--baud", std::to_string(baud)}, /*pace=*/true)) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    SetSettingsDirectory(dir);
    std::ofstream(dir + "/Melsa.ini") << "[COM]\nCOM=1\nPORT=" << sim.Device() << "\nBO=" << baud
                                      << "\nPARITY=0\nDATA=8\nSTB=2\nTIMING=" << (reply ? 1 : 0) << "\n";

    int appArgc = 1;
    CTavroApp app(appArgc, argv);
    if (!app.InitInstance()) return 1;
    if (period >= 0)
        CSerialCommandPool::GetInstance().SetMonitorReadPeriod(std::chrono::milliseconds(period));
    const int periodInUse = static_cast<int>(CSerialCommandPool::GetInstance().MonitorReadPeriod().count());

    // As when the user selects the monitor tab: a probe, then monitoring and a read of everything.
    QTimer::singleShot(300, [] { QueueIntReadTEXT(); });
    double cpu0 = 0, ui0 = 0, worker0 = 0;
    int reads0 = 0;
    auto t0 = std::chrono::steady_clock::now();
    // Measured after the start-up has settled.
    // Measured after the start-up has settled; the request log is read outside the measured span.
    QTimer::singleShot(5000, [&] {
        reads0 = MonitorReads(sim);
        cpu0 = Clock(CLOCK_PROCESS_CPUTIME_ID);
        ui0 = Clock(CLOCK_THREAD_CPUTIME_ID);
        worker0 = ThreadCpuByName("melsa-worker");
        t0 = std::chrono::steady_clock::now();
    });
    QTimer::singleShot(5000 + seconds * 1000, [&] {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = (Clock(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / elapsed * 100;
        const double ui = (Clock(CLOCK_THREAD_CPUTIME_ID) - ui0) / elapsed * 100;
        const double workerSeconds = ThreadCpuByName("melsa-worker") - worker0;
        const double reads = (MonitorReads(sim) - reads0) / elapsed;
        std::printf("%-5s %6d bit/s  monitor reads %6.1f /s  program CPU %5.2f %%  window thread %5.2f %%"
                    "  worker %5.2f %% of one core, %5.0f us per read  (period %d ms, monitoring %s)\n",
                    reply ? "reply" : "fixed", baud, reads, cpu, ui, workerSeconds / elapsed * 100,
                    reads > 0 ? workerSeconds * 1e6 / (reads * elapsed) : 0.0, periodInUse,
                    g_bMonitoring ? "on" : "off");
        std::fflush(stdout);
        // A visible monitor-list window refuses to close (it hides instead), which would refuse
        // the quit as well; the main window hides it the same way before it ends the program.
        if (g_pMonitorListWnd) g_pMonitorListWnd->hide();
        app.quit();
    });
    const int rc = app.exec();
    sim.Stop();
    SetSettingsDirectory("");
    std::filesystem::remove_all(dir);
    return rc;
}
