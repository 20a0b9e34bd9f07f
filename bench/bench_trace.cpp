// Traces of speed and current (monitor words 0 to 8) through melsa-cli trace against the
// simulator pacing its replies at the bit rate: the achieved rate against the wire's limit for
// the same span, the spacing of the samples (median and 99th percentile), and a pymodbus client
// reading the same span back to back in the same run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "SimulatorProcess.h"
#include "trace/TraceChannels.h"

namespace {

struct Spacing {
    double rate = 0, median = 0, p99 = 0;
    size_t samples = 0;
};

Spacing FromCsv(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line); // header
    std::vector<double> t;
    while (std::getline(f, line))
        t.push_back(std::stod(line.substr(0, line.find(','))));
    Spacing s;
    s.samples = t.size();
    if (t.size() < 3) return s;
    std::vector<double> gaps;
    for (size_t i = 1; i < t.size(); ++i)
        gaps.push_back(t[i] - t[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    s.rate = static_cast<double>(t.size() - 1) / ((t.back() - t.front()) / 1000.0);
    s.median = gaps[gaps.size() / 2];
    s.p99 = gaps[static_cast<size_t>(std::ceil(0.99 * static_cast<double>(gaps.size()))) - 1];
    return s;
}

void Row(int baud, const char* who, const Spacing& s, double wire) {
    std::printf("| %d | %s | %.1f /s | %.2f | %.2f ms | %.2f ms |\n", baud, who, s.rate, s.rate / wire,
                s.median, s.p99);
}

// The system's interpreter, which has python3-pymodbus (a python3 found first on the path may not).
std::string Python() {
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

} // namespace

int main() {
    const std::string dir = MakeTempDir();
    std::printf(
        "| bit/s | reader | samples a second | of the wire's limit | spacing median | spacing p99 |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const int baud : {9600, 115200}) {
        const double wire = trace::WireReadsPerSecond(baud, 0, 8, 2, 9);
        const double seconds = baud == 9600 ? 10 : 5;
        SimulatorProcess sim;
        if (!sim.Start({"--baud", std::to_string(baud)}, /*pace=*/true)) {
            std::cerr << "the simulator did not start\n";
            return 1;
        }
        for (const char* timing : {"reply", "fixed"}) {
            const std::string csv = dir + "/trace.csv";
            std::ostringstream cmd;
            cmd << MELSA_CLI_PATH << " --port " << sim.Device() << " --baud " << baud << " --timing "
                << timing << " trace --channels speed,current --length " << seconds << " --csv " << csv;
            const CommandRun run = RunCommand(cmd.str(), dir);
            if (run.code != 0) {
                std::cerr << "trace failed: " << run.err;
                return 1;
            }
            Row(baud,
                std::string(timing) == "reply" ? "melsa-cli trace, reply-driven"
                                               : "melsa-cli trace, fixed waits",
                FromCsv(csv), wire);
        }
        const CommandRun py =
            RunCommand(Python() + " " MELSA_SOURCE_DIR "/bench/pymodbus_trace.py " + sim.Device() + " " +
                           std::to_string(baud) + " " + std::to_string(seconds),
                       dir);
        Spacing p;
        if (std::sscanf(py.out.c_str(), "%lf %lf %lf", &p.rate, &p.median, &p.p99) == 3)
            Row(baud, "pymodbus", p, wire);
        else
            std::printf("| %d | pymodbus | not measured: %s | | | |\n", baud, (py.out + py.err).c_str());
        std::printf("| %d | the wire's limit (0x1000+9) | %.1f /s | 1.00 | %.2f ms | |\n", baud, wire,
                    1000.0 / wire);
        sim.Stop();
    }
    std::filesystem::remove_all(dir);
    return 0;
}
