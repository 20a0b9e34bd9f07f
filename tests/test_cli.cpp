// melsa-cli end to end against the drive simulator.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include "SimulatorProcess.h"
#include "parameters/Catalogue.h"
#include "parameters/ParameterFile.h"

namespace {

struct CliRun {
    int code = -1;
    std::string out, err;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CliTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim.Start());
        dir = MakeTempDir();
    }
    void TearDown() override {
        sim.Stop();
        std::filesystem::remove_all(dir);
    }
    CliRun Cli(const std::string& args) {
        const std::string out = dir + "/out", err = dir + "/err";
        const std::string cmd =
            std::string(MELSA_CLI_PATH) + " --port " + sim.Device() + " " + args + " >" + out + " 2>" + err;
        const int status = std::system(cmd.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(out), ReadText(err)};
    }
    std::vector<SimRequest> Writes() {
        std::vector<SimRequest> w;
        for (const auto& r : sim.Requests())
            if (r.function == 16) w.push_back(r);
        return w;
    }
    SimulatorProcess sim;
    std::string dir;
};

TEST_F(CliTest, ReadSavesTheProgramsFileFormat) {
    CliRun r = Cli("probe");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    r = Cli("read " + dir + "/drive.xml");
    ASSERT_EQ(r.code, 0) << r.err;
    // The simulator holds the factory defaults: the file is the factory-default document.
    EXPECT_EQ(ReadText(dir + "/drive.xml"), FormatParameterFile(ParameterSet::FactoryDefaults()));
    r = Cli("read -");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, FormatParameterFile(ParameterSet::FactoryDefaults()));
}

TEST_F(CliTest, SetClampsWritesAndReadsBack) {
    CliRun r = Cli("set PA-5=5000 P3-13=-200");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("clamped to 2000"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "PA-5 2000\nP3-13 -200\n");
    const auto w = Writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].reg, 5);
    EXPECT_EQ(w[0].values, std::vector<int>{2000});
    EXPECT_EQ(w[1].reg, 0x10D);
    r = Cli("get pa-5 P3-13");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "PA-5 2000\nP3-13 -200\n");
}

TEST_F(CliTest, WriteSendsOnlyTheDifferencesAndVerifiesThem) {
    ParameterSet set = ParameterSet::FactoryDefaults();
    ParameterGroup g;
    int row;
    ASSERT_TRUE(FindParameter("PA-5", &g, &row));
    set.Set(g, row, 300);
    ASSERT_TRUE(FindParameter("P4-39", &g, &row));
    set.Set(g, row, -1234);
    ASSERT_TRUE(FindParameter("P3-20", &g, &row));
    set.Set(g, row, 7);
    ASSERT_TRUE(FindParameter("PA-60", &g, &row));
    set.Set(g, row, 1); // an action, never written from a file
    const std::string file = dir + "/wanted.xml";
    std::ofstream(file, std::ios::binary) << FormatParameterFile(set);

    CliRun r = Cli("write " + file + " --dry-run");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "P3-20 18 7\nP4-39 0 -1234\nPA-5 150 300\nPA-60 0 1\n");
    EXPECT_TRUE(Writes().empty());

    r = Cli("write " + file);
    EXPECT_EQ(r.code, 0) << r.err;
    const auto w = Writes();
    ASSERT_EQ(w.size(), 3u);
    std::vector<std::pair<int, int>> sent;
    for (const auto& x : w)
        sent.push_back({x.reg, x.values.at(0)});
    EXPECT_EQ(sent, (std::vector<std::pair<int, int>>{{0x114, 7}, {0x227, -1234}, {5, 300}}));

    r = Cli("diff " + file);
    EXPECT_EQ(r.code, 3) << "only the action row still differs";
    EXPECT_EQ(r.out, "PA-60 0 1\n");
    set.Set(g, row, 0);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << FormatParameterFile(set);
    r = Cli("diff " + file);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, MonitorCsv) {
    const CliRun r = Cli("monitor --csv --count 3 --interval 0");
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line))
        all.push_back(line);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].rfind("电机转速,当前位置,", 0), 0u) << all[0];
    for (const auto& l : all)
        EXPECT_EQ(std::count(l.begin(), l.end(), ','), 20) << l;
    EXPECT_EQ(Cli("monitor").out.rfind("电机转速\t", 0), 0u);
}

TEST_F(CliTest, BadInputSendsNothing) {
    const std::string notXml = dir + "/notes.txt";
    std::ofstream(notXml) << "just text";
    const std::vector<std::string> cases = {
        "get PA-10",       "set PA-5=abc", "set PA-5",         "diff /nonexistent/file.xml",
        "write " + notXml, "frobnicate",   "monitor --count x"};
    for (const std::string& args : cases) {
        const CliRun r = Cli(args);
        EXPECT_EQ(r.code, 2) << args;
        EXPECT_FALSE(r.err.empty()) << args;
    }
    EXPECT_TRUE(sim.Requests().empty());
}

TEST_F(CliTest, SilentDriveExitsOne) {
    ASSERT_TRUE(sim.Start({"--fault", "drop:0"}));
    const CliRun r = Cli("probe");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
}

} // namespace
