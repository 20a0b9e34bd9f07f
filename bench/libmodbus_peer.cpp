// The reads and the bus scan of bench_link made by an independent Modbus master (libmodbus), for
// comparison on the same paced simulator in the same run.
//   bench_libmodbus_peer read DEVICE BAUD RUNS     median ms of one read of all twelve parameter
//                                                   blocks (RUNS 0: one read and nothing else, the
//                                                   process timed from outside)
//   bench_libmodbus_peer scan DEVICE BAUD TIMEOUT  ms of a read of register 0 at addresses 1..247,
//                                                   each given TIMEOUT ms to answer; then the
//                                                   addresses that answered
#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kBlocks[][2] = {{0, 10}, {11, 40},   {53, 3},     {57, 11},    {71, 22},    {94, 4},
                              {99, 4}, {0x100, 6}, {0x10D, 11}, {0x11E, 16}, {0x200, 26}, {0x220, 8}};

double Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

bool ReadAll(modbus_t* ctx) {
    uint16_t regs[64];
    for (const auto& b : kBlocks)
        if (modbus_read_registers(ctx, b[0], b[1], regs) != b[1]) return false;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s read|scan DEVICE BAUD RUNS|TIMEOUT\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    modbus_t* ctx = modbus_new_rtu(argv[2], std::atoi(argv[3]), 'N', 8, 2);
    if (!ctx || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[2], modbus_strerror(errno));
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    int rc = 0;
    if (mode == "read") {
        modbus_set_slave(ctx, 1);
        modbus_set_response_timeout(ctx, 1, 0);
        const int runs = std::atoi(argv[4]);
        if (runs == 0) {
            rc = ReadAll(ctx) ? 0 : 1;
        } else {
            uint16_t one = 0;
            modbus_read_registers(ctx, 0, 1, &one); // the first exchange settles the line
            std::vector<double> t;
            for (int i = 0; i < runs && rc == 0; ++i) {
                const auto start = Clock::now();
                if (!ReadAll(ctx)) rc = 1;
                t.push_back(Ms(Clock::now() - start));
            }
            std::sort(t.begin(), t.end());
            if (rc == 0) std::printf("%.2f\n", t[t.size() / 2]);
        }
    } else if (mode == "scan") {
        const int timeoutMs = std::atoi(argv[4]);
        modbus_set_response_timeout(ctx, timeoutMs / 1000, static_cast<uint32_t>(timeoutMs % 1000) * 1000);
        std::string found;
        const auto start = Clock::now();
        for (int slave = 1; slave <= 247; ++slave) {
            uint16_t value = 0;
            modbus_set_slave(ctx, slave);
            if (modbus_read_registers(ctx, 0, 1, &value) == 1) found += " " + std::to_string(slave);
        }
        std::printf("%.1f%s\n", Ms(Clock::now() - start), found.c_str());
    } else {
        rc = 2;
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return rc;
}
