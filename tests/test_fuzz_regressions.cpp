// Replays every input kept beside the fuzz harnesses through the harnesses' own entry functions:
// the seed corpus (fuzz/corpus/NAME/) and every input that once crashed or hung a harness
// (fuzz/regressions/NAME/).
#include "FuzzEntries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Pairs a harness name, which picks its input directories and the test instance's name, with the
// entry function that must return true for every kept input.
struct Harness {
    const char* name;
    bool (*entry)(const uint8_t*, size_t);
};

const Harness kHarnesses[] = {
    {"link_reply", FuzzLinkReply},
    {"modbus_tcp_reply", FuzzModbusTcpReply},
    {"rtu_over_tcp_reply", FuzzRtuOverTcpReply},
    {"parameter_file", FuzzParameterFile},
    {"ini_file", FuzzIniFile},
    {"journal_row", FuzzJournalRow},
    {"journal_spool", FuzzJournalSpool},
    {"trace_capture", FuzzTraceCapture},
};

// Gathers regular files from the corpus directory, then the regressions directory; a missing
// directory is skipped. Order within a directory follows directory_iterator and is unspecified.
std::vector<std::filesystem::path> KeptInputs(const char* name) {
    std::vector<std::filesystem::path> files;
    for (const char* kind : {"corpus", "regressions"}) {
        const std::filesystem::path dir = std::filesystem::path(MELSA_SOURCE_DIR) / "fuzz" / kind / name;
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
}

class FuzzRegressions : public ::testing::TestWithParam<Harness> {};

TEST_P(FuzzRegressions, EveryKeptInputKeepsTheInvariants) {
    const Harness& harness = GetParam();
    const auto files = KeptInputs(harness.name);
    // An empty list fails instead of passing with nothing checked, so a misspelt name or a missing
    // corpus is caught.
    ASSERT_FALSE(files.empty()) << "no seed corpus for " << harness.name;
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        std::ifstream in(file, std::ios::binary);
        // Reads the whole file; binary mode keeps every byte, line ends included, as the harness
        // would see it.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(harness.entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
}

// Names each instance after its harness, so those names must be valid test names.
INSTANTIATE_TEST_SUITE_P(Harnesses, FuzzRegressions, ::testing::ValuesIn(kHarnesses),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
