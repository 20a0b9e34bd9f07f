// Status rounds of a plant against the wire's floor for the same requests, in the same run:
//  - 30 drives on one serial line at 115200 bit/s, reply-driven: the round made in this process
//    through the plant's own status read, and the whole `melsa-cli plant status` command;
//  - 2 x 15 drives behind two Modbus TCP gateways, each answering as a gateway to a 115200 bit/s
//    line would (the simulator's --tcp-pace): `melsa-cli plant status` (one process per link, in
//    parallel) against the same two links one after the other (`--one-link`).
// A drive's status is its monitor read (8 + 61 bytes) and the read of all parameters (12 blocks).
// Wire floor: every byte 11 bits, plus a silence of 3.5 characters (at least 1.75 ms) per frame,
// as bench_link counts it. Run by hand: build/bin/bench_plant [RUNS].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "SimulatorProcess.h"
#include "link/SerialLink.h"
#include "drive/Transactions.h"
#include "parameters/Catalogue.h"
#include "plant/PlantRounds.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBaud = 115200;

double FloorMs(const std::vector<int>& frames, int baud) {
    const double character = 11.0 / baud;
    const double silence = std::max(3.5 * character, 0.00175);
    double s = 0;
    for (int bytes : frames)
        s += bytes * character + silence;
    return s * 1e3;
}

// The frames of one drive's status read.
std::vector<int> StatusFrames() {
    std::vector<int> frames{8, 5 + 2 * 28};
    for (const auto& b : kParameterBlocks)
        frames.insert(frames.end(), {8, 5 + 2 * b.count});
    return frames;
}

plant::Plant MakePlant(const std::vector<plant::PlantLink>& links, int drivesPerLink) {
    plant::Plant p;
    p.links = links;
    for (int l = 0; l < static_cast<int>(links.size()); ++l)
        for (int a = 1; a <= drivesPerLink; ++a) {
            plant::PlantDrive d;
            d.link = l;
            d.address = a;
            d.label = "drive" + std::to_string(a);
            d.reference = ParameterSet::FactoryDefaults();
            for (int g = 0; g < kParameterGroupCount; ++g)
                d.reference.supplied[g].assign(static_cast<size_t>(RowCount(static_cast<ParameterGroup>(g))),
                                               true);
            p.drives.push_back(d);
        }
    return p;
}

template <typename F> double MedianMs(int runs, F f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void Row(const char* what, double ms, double floorMs) {
    std::printf("%-52s %8.1f ms  floor %7.1f ms  ratio %5.2f\n", what, ms, floorMs, ms / floorMs);
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string dir = MakeTempDir();
    SetSettingsDirectory(dir);
    const std::string cli = std::string(MELSA_CLI_PATH) + " --journal " + dir + "/journal.sqlite ";
    const std::vector<int> frames = StatusFrames();

    SimulatorProcess line;
    if (!line.Start({"--slaves", "1-30", "--baud", std::to_string(kBaud)}, /*pace=*/true)) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    plant::PlantLink serial;
    serial.port = line.Device();
    serial.baud = kBaud;
    const plant::Plant one = MakePlant({serial}, 30);
    std::vector<int> thirty;
    for (int i = 0; i < 30; ++i)
        thirty.insert(thirty.end(), frames.begin(), frames.end());
    const double serialFloor = FloorMs(thirty, kBaud);

    std::string why;
    if (!plant::UseLink(serial, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    int failures = 0;
    const double inProcess = MedianMs(runs, [&] {
        for (const plant::PlantDrive& d : one.drives)
            failures += plant::ReadDriveState(d).valuesRead ? 0 : 1;
    });
    g_SerialPort.Close();
    const std::string onePath = dir + "/one.xml";
    plant::SavePlant(onePath, one);
    const double serialCommand = MedianMs(
        runs, [&] { failures += RunCommand(cli + "plant status " + onePath, dir).code == 0 ? 0 : 1; });

    SimulatorProcess gatewayA, gatewayB;
    const int portA = FreePort(), portB = FreePort();
    if (!gatewayA.Start({"--slaves", "1-15", "--baud", std::to_string(kBaud), "--tcp", std::to_string(portA),
                         "--tcp-pace"},
                        true) ||
        !gatewayB.Start({"--slaves", "1-15", "--baud", std::to_string(kBaud), "--tcp", std::to_string(portB),
                         "--tcp-pace"},
                        true)) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    plant::PlantLink a, b;
    a.kind = b.kind = plant::LinkKind::Tcp;
    a.host = b.host = "127.0.0.1";
    a.tcpPort = portA;
    b.tcpPort = portB;
    const std::string twoPath = dir + "/two.xml";
    plant::SavePlant(twoPath, MakePlant({a, b}, 15));
    std::vector<int> fifteen;
    for (int i = 0; i < 15; ++i)
        fifteen.insert(fifteen.end(), frames.begin(), frames.end());
    // Each gateway's line carries its 15 drives; in parallel the round's floor is one line's.
    const double gatewayFloor = FloorMs(fifteen, kBaud);
    const double parallel = MedianMs(
        runs, [&] { failures += RunCommand(cli + "plant status " + twoPath, dir).code == 0 ? 0 : 1; });
    const double oneAfterOther = MedianMs(runs, [&] {
        failures += RunCommand(cli + "plant status " + twoPath + " --one-link 1", dir).code == 0 ? 0 : 1;
        failures += RunCommand(cli + "plant status " + twoPath + " --one-link 2", dir).code == 0 ? 0 : 1;
    });

    std::printf("status rounds, 115200 bit/s, reply-driven, medians of %d\n", runs);
    Row("30 drives, one serial line, in process", inProcess, serialFloor);
    Row("30 drives, one serial line, melsa-cli plant status", serialCommand, serialFloor);
    Row("2 x 15 drives, two TCP gateways in parallel", parallel, gatewayFloor);
    Row("2 x 15 drives, the two gateways one after the other", oneAfterOther, gatewayFloor);
    std::printf("parallel against one after the other: %.2f\n", parallel / oneAfterOther);
    if (failures) std::printf("%d rounds or drives failed\n", failures);
    std::filesystem::remove_all(dir);
    return failures ? 1 : 0;
}
