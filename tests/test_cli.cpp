// melsa-cli end to end against the drive simulator.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SimulatorProcess.h"
#include "parameters/Catalogue.h"
#include "parameters/ParameterFile.h"

namespace {

// Fixture for every case here: each test gets a freshly started simulator and an empty scratch
// folder, and runs the built tool as a separate process. The tool's exit code and its two output
// streams come back in a CommandRun. Across the cases, 0 means done, 1 means the drive or port
// failed, 2 means bad usage or input with nothing sent, and 3 means diff found differences.
class CliTest : public testing::Test {
  protected:
    // ASSERT_TRUE inside SetUp ends the test at once when the simulator cannot start, so no case
    // runs against a missing device.
    void SetUp() override {
        ASSERT_TRUE(sim.Start());
        dir = MakeTempDir();
    }
    // remove_all also takes away files the tool wrote and the copied tool from LoneTool, since
    // both live under dir.
    void TearDown() override {
        sim.Stop();
        std::filesystem::remove_all(dir);
    }
    // Every call through Cli names the simulator's device with --port, so the settings file beside
    // the built tool plays no part. Arguments are joined into one string as given.
    CommandRun Cli(const std::string& args) {
        return CliAt(MELSA_CLI_PATH, "--port " + sim.Device() + " " + args);
    }
    // Runs the tool at exe with exactly these arguments.
    CommandRun CliAt(const std::string& exe, const std::string& args) {
        return RunCommand(exe + " " + args, dir);
    }
    // A copy of the tool in a folder of its own, so that the settings file beside it is the
    // test's (or missing).
    std::string LoneTool() {
        // The copy sits in dir/bin, so TearDown removes it. overwrite_existing lets one test call
        // this more than once.
        const std::string bin = dir + "/bin";
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file(MELSA_CLI_PATH, bin + "/melsa-cli",
                                   std::filesystem::copy_options::overwrite_existing);
        return bin + "/melsa-cli";
    }
    // Binary mode keeps bytes such as \r\n exactly as given, and trunc replaces an earlier file of
    // the same name. Several tests rewrite drive.xml or Melsa.ini this way between cases.
    std::string WriteFile(const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    // Requests() gathers every request within one simulator run, across several Cli calls. Tests
    // therefore compare counts taken before and after, or expect writes left by earlier calls in
    // the same run.
    SimulatorProcess sim;
    std::string dir;
};

TEST_F(CliTest, ReadSavesTheProgramsFileFormat) {
    CommandRun r = Cli("probe");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    // read with a path saves the drive's values in the same format FormatParameterFile produces.
    r = Cli("read " + dir + "/drive.xml");
    ASSERT_EQ(r.code, 0) << r.err;
    // The simulator holds the factory defaults: the file is the factory-default document.
    EXPECT_EQ(ReadFileText(dir + "/drive.xml"), FormatParameterFile(ParameterSet::FactoryDefaults()));
    // A path of "-" sends the same document to standard output instead of a file.
    r = Cli("read -");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, FormatParameterFile(ParameterSet::FactoryDefaults()));
}

TEST_F(CliTest, SetClampsWritesAndReadsBack) {
    // PA-5=5000 lies above PA-5's top of 2000, so it is lowered and the change is reported on
    // stderr. P3-13=-200 is in range and goes through as given. stdout lists the value actually
    // written.
    CommandRun r = Cli("set PA-5=5000 P3-13=-200");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("clamped to 2000"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "PA-5 2000\nP3-13 -200\n");
    // One write request per parameter, each with one value. P3-13 is expected at register 0x10D.
    const auto w = Writes(sim.Requests());
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].reg, 5);
    EXPECT_EQ(w[0].values, std::vector<int>{2000});
    EXPECT_EQ(w[1].reg, 0x10D);
    // Parameter names are matched regardless of case ("pa-5"), and get reads back the clamped
    // 2000.
    r = Cli("get pa-5 P3-13");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "PA-5 2000\nP3-13 -200\n");
}

TEST_F(CliTest, WriteSendsOnlyTheDifferencesAndVerifiesThem) {
    // Four rows differ from the factory defaults: three settings plus the PA-60 action.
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

    // --dry-run prints "name drive-value file-value" for every differing row, the action included,
    // in group order P3, P4, PA. It sends no write.
    CommandRun r = Cli("write " + file + " --dry-run");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "P3-20 18 7\nP4-39 0 -1234\nPA-5 150 300\nPA-60 0 1\n");
    EXPECT_TRUE(Writes(sim.Requests()).empty());

    // The real write sends only the three settings, in the same group order. PA-60 is left out.
    r = Cli("write " + file);
    EXPECT_EQ(r.code, 0) << r.err;
    const auto w = Writes(sim.Requests());
    ASSERT_EQ(w.size(), 3u);
    std::vector<std::pair<int, int>> sent;
    for (const auto& x : w)
        sent.push_back({x.reg, x.values.at(0)});
    EXPECT_EQ(sent, (std::vector<std::pair<int, int>>{{0x114, 7}, {0x227, -1234}, {5, 300}}));

    // diff exits 3 while any row differs. After the write, only PA-60 still does.
    r = Cli("diff " + file);
    EXPECT_EQ(r.code, 3) << "only the action row still differs";
    EXPECT_EQ(r.out, "PA-60 0 1\n");
    // g and row still refer to PA-60 from the last FindParameter call, so this resets the action
    // row. Once it matches the drive, diff exits 0 with no output.
    set.Set(g, row, 0);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << FormatParameterFile(set);
    r = Cli("diff " + file);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, MonitorCsv) {
    // --count 3 gives a header line plus three data lines. --interval 0 removes the wait between
    // reads.
    const CommandRun r = Cli("monitor --csv --count 3 --interval 0");
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line))
        all.push_back(line);
    ASSERT_EQ(all.size(), 4u);
    // The local time of each read comes first.
    EXPECT_EQ(all[0].rfind("time,电机转速,当前位置,", 0), 0u) << all[0];
    // 21 commas means 22 fields on every line: the time column plus 21 monitored values, in the
    // header as in each row.
    for (const auto& l : all)
        EXPECT_EQ(std::count(l.begin(), l.end(), ','), 21) << l;
    // Without --csv the output is tab-separated and begins with the first value's name, with no
    // time column.
    EXPECT_EQ(Cli("monitor").out.rfind("电机转速\t", 0), 0u);
}

// Each argument list is refused with exit 2 and a message. Requests() is empty after all seven, so
// the refusal comes before even a read, for example before write would fetch the drive's values.
TEST_F(CliTest, BadInputSendsNothing) {
    const std::string notXml = dir + "/notes.txt";
    std::ofstream(notXml) << "just text";
    const std::vector<std::string> cases = {
        "get PA-10",       "set PA-5=abc", "set PA-5",         "diff /nonexistent/file.xml",
        "write " + notXml, "frobnicate",   "monitor --count x"};
    for (const std::string& args : cases) {
        const CommandRun r = Cli(args);
        EXPECT_EQ(r.code, 2) << args;
        EXPECT_FALSE(r.err.empty()) << args;
    }
    EXPECT_TRUE(sim.Requests().empty());
}

// Each command names what it does not know: its options, the command itself, and the commands
// that cannot run for several drives.
TEST_F(CliTest, UnknownOptionsAndCommandsAreNamed) {
    // A valid factory-default file, so the only thing wrong in the write cases is the option.
    const std::string file = WriteFile("set.xml", FormatParameterFile(ParameterSet::FactoryDefaults()));
    struct Case {
        std::string args;
        const char* message;
    };
    // Unknown options are caught wherever they stand, before or after the file. --slaves is
    // refused for the commands outside its list, and an unknown command given with --slaves gets
    // the --slaves message.
    const Case cases[] = {
        {"write --force " + file, "unknown write option --force"},
        {"write --dry-run --clamp --verbose " + file, "unknown write option --verbose"},
        {"raw read 0x1013 2 --decimal", "unknown raw option --decimal"},
        {"raw write 0x1013 5 --yes --now", "unknown raw option --now"},
        {"frobnicate", "unknown command frobnicate"},
        {"--slaves 1,2 set PA-5=3", "--slaves works with probe, read, get, diff, write and monitor"},
        {"--slaves 1,2 scan", "--slaves works with probe, read, get, diff, write and monitor"},
        {"--slaves 1,2 frobnicate", "--slaves works with probe, read, get, diff, write and monitor"},
        {"--slave 1 --slaves 1,2 probe", "give --slave or --slaves, not both"},
    };
    for (const Case& c : cases) {
        const CommandRun r = Cli(c.args);
        EXPECT_EQ(r.code, 2) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        // The message must appear as a whole line prefixed with the tool's name.
        EXPECT_NE(r.err.find(std::string("melsa-cli: ") + c.message + "\n"), std::string::npos)
            << c.args << ": " << r.err;
    }
    // Nothing is sent, not even for a write whose file is valid, so option checks come before any
    // contact with the drive.
    EXPECT_TRUE(sim.Requests().empty());
}

TEST_F(CliTest, SilentDriveExitsOne) {
    // Restarting the simulator with a fault makes it give no reply. The tool then exits 1, as for
    // a drive failure, and prints nothing on stdout.
    ASSERT_TRUE(sim.Start({"--fault", "drop:0"}));
    const CommandRun r = Cli("probe");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
}

// Every failed transaction names its cause; the simulator injects one fault per case.
TEST_F(CliTest, FailuresNameTheirCause) {
    struct Case {
        const char* fault;
        const char* args;
        const char* message;
    };
    // The number after the colon is the register the fault hits, 5 being PA-5 as the set test
    // shows. The exception numbers follow the Modbus exception codes, and the message prefix says
    // whether the failed transaction was a read or a write.
    const Case cases[] = {
        {"exception=1:5", "get PA-5", "reading PA-5 failed: exception 01 (illegal function)"},
        {"exception=2:5", "get PA-5", "reading PA-5 failed: exception 02 (illegal data address)"},
        {"exception=3:5", "set PA-5=300", "writing PA-5 failed: exception 03 (illegal data value)"},
        {"exception=4:5", "set PA-5=300", "writing PA-5 failed: exception 04 (slave device failure)"},
        {"echo:5", "set PA-5=300", "writing PA-5 failed: wrong echo of register or count"},
        {"function:5", "set PA-5=300", "writing PA-5 failed: wrong function code"},
        {"slave:5", "get PA-5", "reading PA-5 failed: wrong slave address"},
        {"crc:5", "get PA-5", "reading PA-5 failed: bad CRC"},
        {"short:5", "get PA-5", "reading PA-5 failed: wrong length"},
        {"drop:5", "get PA-5", "reading PA-5 failed: no reply"},
        {"drop:0", "probe", "the drive does not answer: no reply"},
    };
    for (const Case& c : cases) {
        // Each case restarts the simulator with exactly one fault, so only that cause can appear.
        ASSERT_TRUE(sim.Start({"--fault", c.fault}));
        const CommandRun r = Cli(c.args);
        EXPECT_EQ(r.code, 1) << c.fault;
        EXPECT_EQ(r.out, "") << c.fault;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.fault << ": " << r.err;
    }
}

TEST_F(CliTest, OpenFailuresNameTheirCause) {
    struct Case {
        std::string port;
        const char* message;
    };
    // A missing device and a device that is not a serial port both exit 1, like drive failures,
    // not 2. Each message names its own cause.
    const Case cases[] = {
        {"/dev/melsa-no-such-device", "cannot open /dev/melsa-no-such-device: no such device"},
        {"/dev/null", "cannot open /dev/null: not a serial device"},
    };
    for (const Case& c : cases) {
        const CommandRun r = CliAt(MELSA_CLI_PATH, "--port " + c.port + " probe");
        EXPECT_EQ(r.code, 1) << c.port;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A block the drive refuses fails read, diff and write: its rows would otherwise hold the
// tool's defaults, not the drive's values. read leaves an existing file as it was.
TEST_F(CliTest, RefusedBlockFailsTheCommand) {
    const std::string file = WriteFile("drive.xml", FormatParameterFile(ParameterSet::FactoryDefaults()));
    // wanted differs from the defaults only in PA-5, so a successful write would send exactly one
    // request.
    const std::string wanted = [&] {
        ParameterSet set = ParameterSet::FactoryDefaults();
        set.Set(ParameterGroup::PA, 5, 300); // PA-5
        return WriteFile("wanted.xml", FormatParameterFile(set));
    }();
    struct Case {
        const char* fault;
        std::string args;
        const char* message;
    };
    // Each fault sits on the first register of a block, and the message names the block's whole
    // row span, for example 0x220 giving P4-32 to P4-39. A refused read block stops write before
    // its first write request.
    const Case cases[] = {
        {"exception=4:53", "read " + file,
         "the drive refused PA-53 to PA-55: exception 04 (slave device failure)"},
        {"exception:0x220", "read -",
         "the drive refused P4-32 to P4-39: exception 02 (illegal data address)"},
        {"function:0x10D", "diff " + wanted, "the drive refused P3-13 to P3-23: wrong function code"},
        {"exception=1:0", "write " + wanted,
         "the drive refused PA-0 to PA-9: exception 01 (illegal function)"},
        {"exception=3:99", "write " + wanted,
         "the drive refused PA-99 to PA-102: exception 03 (illegal data value)"},
    };
    for (const Case& c : cases) {
        WriteFile("drive.xml", "kept");
        ASSERT_TRUE(sim.Start({"--fault", c.fault}));
        const CommandRun r = Cli(c.args);
        EXPECT_EQ(r.code, 1) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.fault << ": " << r.err;
        EXPECT_EQ(ReadFileText(file), "kept") << c.args;
        EXPECT_TRUE(Writes(sim.Requests()).empty()) << c.args;
    }
}

// write and diff touch only the rows the file holds: a PA group with PA-5 alone writes PA-5.
TEST_F(CliTest, WriteSendsOnlyTheRowsTheFileHolds) {
    sim.Control("set 4 77");  // PA-4 differs from its default on the drive
    sim.Control("set 256 9"); // so does P3-0
    // A hand-written file in the saved layout: the XML header ends in \r\n, groups come in order
    // P3, P4, PA, and values are eight hex digits. 0000012C is 300, the file value shown at 283.
    const std::string file =
        WriteFile("one.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                             "<root><P3/><P4/><PA><DATA id=\"5\" value=\"0000012C\"/></PA></root>");
    // The differing PA-4 and P3-0 are absent from the file, so diff reports only PA-5 and exits 3.
    CommandRun r = Cli("diff " + file);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(r.out, "PA-5 150 300\n");
    EXPECT_TRUE(Writes(sim.Requests()).empty());
    r = Cli("write " + file);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "PA-5 150 300\n");
    const auto w = Writes(sim.Requests());
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].reg, 5);
    EXPECT_EQ(w[0].values, std::vector<int>{300});
    r = Cli("get PA-4 P3-0");
    EXPECT_EQ(r.out, "PA-4 77\nP3-0 9\n") << "rows the file leaves out keep the drive's values";
}

// File values are checked against the catalogue before anything is sent.
TEST_F(CliTest, OutOfRangeFileValuesAreRefusedOrClamped) {
    ParameterSet set = ParameterSet::FactoryDefaults();
    struct Row {
        const char* name;
        int32_t value;
        const char* refused;
        const char* clamped;
        int sent;
    };
    const Row rows[] = {
        {"PA-5", 20000, "PA-5 = 20000 is out of range 5 to 2000",
         "PA-5: 20000 clamped to 2000 (range 5 to 2000)", 2000},
        {"PA-95", 255, "PA-95 = 255 is out of range 1 to 32", "PA-95: 255 clamped to 32 (range 1 to 32)", 32},
        {"PA-6", 0x00010000, "PA-6 = 65536 is out of range", "PA-6: 65536 clamped to", -1},
    };
    for (const Row& row : rows) {
        ParameterGroup g;
        int r;
        ASSERT_TRUE(FindParameter(row.name, &g, &r));
        set.Set(g, r, row.value);
    }
    const std::string file = WriteFile("bad.xml", FormatParameterFile(set));
    // Without --clamp, both the real and the dry run refuse with exit 2 and name every bad row,
    // not only the first one found.
    for (const char* args : {"write ", "write --dry-run "}) {
        const CommandRun r = Cli(args + file);
        EXPECT_EQ(r.code, 2) << args;
        EXPECT_EQ(r.out, "");
        for (const Row& row : rows)
            EXPECT_NE(r.err.find(row.refused), std::string::npos) << row.name << ": " << r.err;
    }
    // Not even a read is sent: the file is checked against the catalogue before the drive is asked
    // anything.
    EXPECT_TRUE(sim.Requests().empty()) << "nothing is sent";

    // With --clamp, each value is lowered to its maximum, named on stderr, and written. Exactly
    // three registers change, because every other row matches the drive.
    const CommandRun r = Cli("write --clamp " + file);
    EXPECT_EQ(r.code, 0) << r.err;
    for (const Row& row : rows)
        EXPECT_NE(r.err.find(row.clamped), std::string::npos) << row.name << ": " << r.err;
    std::map<int, int> sent;
    for (const auto& w : Writes(sim.Requests()))
        sent[w.reg] = w.values.at(0);
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[5], 2000);
    EXPECT_EQ(sent[95], 32);
    ParameterGroup g;
    int pa6;
    ASSERT_TRUE(FindParameter("PA-6", &g, &pa6));
    EXPECT_EQ(sent[6], GetParameterRow(g, pa6).maximum);
}

TEST_F(CliTest, WriteNamesTheRowsItLeavesOut) {
    ParameterSet set = ParameterSet::FactoryDefaults();
    // Row indexes 56 and 57 hold PA-60 and PA-61, so here the row index is not the number in the
    // name.
    set.Set(ParameterGroup::PA, 56, 1); // PA-60
    set.Set(ParameterGroup::PA, 57, 1); // PA-61
    // Action rows are named on stderr with their reason and skipped. Since every other row
    // matches, nothing is written, yet the tool still exits 0.
    const CommandRun r = Cli("write " + WriteFile("actions.xml", FormatParameterFile(set)));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("PA-60 left out: soft reset is an action, not a setting"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("PA-61 left out: alarm clear is an action, not a setting"), std::string::npos)
        << r.err;
    EXPECT_TRUE(Writes(sim.Requests()).empty());
}

// Bad usage and bad input exit 2 with nothing sent.
TEST_F(CliTest, UsageErrorsAreFoundBeforeTheDriveIsAsked) {
    // With no settings file and no --port, no port is known, so the tool exits 2 before opening
    // anything.
    const std::string tool = LoneTool(); // no settings file beside it
    CommandRun r = CliAt(tool, "probe");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("no serial port configured"), std::string::npos) << r.err;
    const std::string folder = dir + "/folder";
    std::filesystem::create_directory(folder);
    // A read target in a missing folder, or one that is itself a folder, fails with exit 2.
    // Requests() is empty at the end, so this is found before the drive is read.
    for (const std::string& target : {dir + "/missing/drive.xml", folder}) {
        r = Cli("read " + target);
        EXPECT_EQ(r.code, 2) << target;
        EXPECT_NE(r.err.find("cannot write " + target), std::string::npos) << r.err;
    }
    // A device, a missing file and a folder as diff sources each produce a message that starts
    // with the path followed by ": ".
    for (const std::string& source : {std::string("/dev/zero"), dir + "/none.xml", folder}) {
        r = Cli("diff " + source);
        EXPECT_EQ(r.code, 2) << source;
        EXPECT_NE(r.err.find(source + ": "), std::string::npos) << r.err;
    }
    r = Cli("write " + WriteFile("broken.xml", "<root>\n<P3>\n</root>"));
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("broken.xml: line 3, column"), std::string::npos) << r.err;
    // The groups must come in the order P3, P4, PA. A file that ends after P4 is named as missing
    // PA.
    r = Cli("diff " + WriteFile("nopa.xml", "<root><P3/><P4/></root>"));
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("no group PA after P4"), std::string::npos) << r.err;
    EXPECT_TRUE(sim.Requests().empty());
}

// The settings file beside the tool: a byte-order mark is read, a value not allowed is named and
// replaced by its default, and the file is never rewritten.
TEST_F(CliTest, SettingsFileBesideTheToolIsReadNeverWritten) {
    const std::string tool = LoneTool();
    const std::string ini = dir + "/bin/Melsa.ini";
    // The text starts with a UTF-8 byte-order mark and uses \r\n line ends. BO and DATA hold
    // values that are not allowed, yet probe still succeeds using their defaults.
    const std::string text =
        "\xEF\xBB\xBF[COM]\r\nCOM=1\r\nPORT=" + sim.Device() + "\r\nBO=abc\r\nDATA=9\r\n";
    std::ofstream(ini, std::ios::binary) << text;
    const CommandRun r = CliAt(tool, "probe");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_NE(r.err.find("BO holds a value that is not allowed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("DATA holds a value that is not allowed"), std::string::npos) << r.err;
    // The file must be byte-for-byte unchanged, so the tool never writes its corrections back.
    EXPECT_EQ(ReadFileText(ini), text);
    EXPECT_EQ(std::filesystem::directory_iterator(dir + "/bin") != std::filesystem::directory_iterator(),
              true);
    size_t entries = 0;
    // Exactly two entries, the tool and Melsa.ini, so running the tool creates no file beside it.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir + "/bin"))
        ++entries;
    EXPECT_EQ(entries, 2u) << "nothing beside the tool but the tool and its settings";
}

// getline splits on '\n' only, so any '\r' stays in the line. A last line without a newline is
// kept, and a trailing newline adds no empty entry.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The search resumes one character after each match, so overlapping matches are counted: "aa" in
// "aaa" gives 2.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// monitor reports each bad reply and goes on; three in a row, or silence, end it.
TEST_F(CliTest, MonitorRidesOverIsolatedFaults) {
    struct Case {
        std::vector<std::string> faults;
        const char* args;
        int code;
        size_t goodReads;
        const char* stderrHas;
        size_t badReports;
    };
    // A fault's third number is how many replies it spoils. With crc:0x1000:1 the first reply is
    // bad and is reported, yet three rows still come. So a bad reply is not counted as a read, and
    // monitor tries again. Three bad replies in a row end monitor with exit 1. Two different
    // faults in a row stay below three. Silence gives a timeout message but no bad-reply report.
    const Case cases[] = {
        {{}, "--count 3", 0, 3, "", 0},
        {{"crc:0x1000:1"}, "--count 3", 0, 3, "bad reply: bad CRC", 1},
        {{"bytecount:0x1000:2"}, "--count 2", 0, 2, "bad reply: wrong length", 2},
        {{"exception=4:0x1000:1", "crc:0x1000:1"},
         "--count 2",
         0,
         2,
         "bad reply: exception 04 (slave device failure)",
         2},
        {{"crc:0x1000:3"}, "--count 3", 1, 0, "three bad replies in a row (0 of 3 reads done)", 3},
        {{"drop:0x1000"}, "--count 3 --timeout 300", 1, 0, "no reply within 300 ms (0 of 3 reads done)", 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const auto& f : c.faults) {
            args.push_back("--fault");
            args.push_back(f);
        }
        ASSERT_TRUE(sim.Start(args));
        // 0x1000 is the register monitor reads in these cases, so every fault above hits monitor's
        // reads.
        const CommandRun r = Cli(std::string("monitor --csv --interval 0 ") + c.args);
        EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
        const auto lines = Lines(r.out);
        // Only good reads produce rows, so the line count is the header plus goodReads.
        ASSERT_EQ(lines.size(), c.goodReads + 1) << c.args << ": " << r.out;
        EXPECT_EQ(lines[0].rfind("time,电机转速,", 0), 0u) << lines[0];
        // Each row starts with a local time to the millisecond, followed by exactly 21
        // comma-separated fields, which may be empty.
        const std::regex row(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(,[^,]*){21})");
        for (size_t i = 1; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], row)) << lines[i];
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
        // Each bad reply is reported once, so the count must match exactly, and must be zero when
        // the drive is simply silent.
        EXPECT_EQ(Count(r.err, "bad reply: "), c.badReports) << r.err;
    }
}

// Ctrl+C, SIGTERM and SIGHUP: the port is closed and its lock released, what was done is said.
TEST_F(CliTest, SignalsEndCleanlyAndReleaseThePort) {
    struct Case {
        int signal;
        int code;
        const char* said;
    };
    const Case cases[] = {
        {SIGINT, 130, "interrupted; "}, {SIGTERM, 143, "terminated; "}, {SIGHUP, 129, "hung up; "}};
    for (const Case& c : cases) {
        // A silent drive: the tool sits in a read when the signal comes.
        ASSERT_TRUE(sim.Start({"--fault", "drop:0x1000"}));
        const std::string err = dir + "/signal.err";
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child sends stderr to a file the parent reads after the exit, and discards
            // stdout.
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl(MELSA_CLI_PATH, MELSA_CLI_PATH, "--port", sim.Device().c_str(), "monitor", "--count", "5",
                  "--timeout", "60000", static_cast<char*>(nullptr));
            // _exit ends the child if execl fails without running the forked copy of the test
            // process's exit handlers.
            _exit(127);
        }
        // Once the simulator has seen a request, the child has opened and locked the port.
        ASSERT_TRUE(sim.WaitForRequests([](const std::vector<SimRequest>& r) { return !r.empty(); }));
        // While it holds the port nobody else gets it.
        CommandRun other = Cli("probe");
        EXPECT_EQ(other.code, 1);
        EXPECT_NE(other.err.find("in use by another program"), std::string::npos) << other.err;

        kill(pid, c.signal);
        int status = 0;
        // The child must end through a normal exit with the signal's code, not be killed by the
        // signal. It also reports on stderr that none of its five reads finished.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.code);
        EXPECT_NE(ReadFileText(err).find(c.said), std::string::npos) << ReadFileText(err);
        EXPECT_NE(ReadFileText(err).find("0 of 5 reads done"), std::string::npos) << ReadFileText(err);

        // The exclusive flag of the terminal is off again (root would pass it unnoticed).
        const int fd = ::open(sim.Device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        int exclusive = -1;
        // TIOCGEXCL reports whether exclusive mode is still set on the terminal. It must read 0
        // after the child's exit.
        ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
        ::close(fd);
        EXPECT_EQ(exclusive, 0);

        // With the fault cleared, a new probe succeeds, which shows the port and its lock were
        // released.
        sim.Control("clear-faults");
        other = Cli("probe");
        EXPECT_EQ(other.code, 0) << "the port is free again: " << other.err;
    }
}

// A file entry is taken only as a saved file writes it: one to eight hexadecimal digits, the
// decimal row number as id, each row once. Anything else is named with its line and the file is
// refused before the drive is asked anything.
TEST_F(CliTest, FileEntriesNotAsSavedAreRefusedWithTheirLine) {
    // Line 80 holds PA row 5 (PA-5), line 81 PA row 6.
    const std::string saved = FormatParameterFile(ParameterSet::FactoryDefaults());
    auto replaced = [&saved](int lineNumber, const std::string& with) {
        std::string text = saved;
        size_t start = 0;
        for (int l = 1; l < lineNumber; ++l)
            start = text.find("\r\n", start) + 2;
        text.replace(start, text.find("\r\n", start) - start, with);
        return text;
    };
    struct Case {
        int line;
        const char* entry;
        const char* said;
    };
    const Case cases[] = {
        {80, "<DATA id=\"5\" value=\"garbage\"/>", "line 80: PA-5: value \"garbage\" is not one to eight"},
        {80, "<DATA id=\"5\" value=\"\"/>", "line 80: PA-5: value \"\" is not"},
        {80, "<DATA id=\"5\"/>", "line 80: PA-5: no value"},
        {80, "<DATA id=\"5\" value=\"&amp;\"/>", "line 80: PA-5: value \"&\" is not"},
        {80, "<DATA id=\"5\" value=\"9\xff\"/>", "line 80: PA-5: value \"9?\" is not"},
        {80, "<DATA id=\"5\" value=\"12zz\"/>", "line 80: PA-5: value \"12zz\" is not"},
        {80, "<DATA id=\"5\" value=\"1 2\"/>", "line 80: PA-5: value \"1 2\" is not"},
        {80, "<DATA id=\"5\" value=\"000000096\"/>", "line 80: PA-5: value \"000000096\" is not"},
        {80, "<DATA ID=\"5\" VALUE=\"00000096\"/>", "line 80: PA: attribute \"ID\" is neither id nor value"},
        {80, "<DATA id=\"0x5\" value=\"00000096\"/>", "line 80: PA: id \"0x5\" is not a row number of PA"},
        {80, "<DATA value=\"00000096\"/>", "line 80: PA: no id"},
        {81, "<DATA id=\"5\" value=\"00000097\"/>", "line 81: PA-5: id 5 given again (first on line 80)"},
    };
    for (const Case& c : cases) {
        const std::string file = WriteFile("entry.xml", replaced(c.line, c.entry));
        // --clamp does not relax the format check: all three commands refuse the same entry with
        // exit 2.
        for (const char* command : {"diff ", "write ", "write --clamp "}) {
            const CommandRun r = Cli(command + file);
            EXPECT_EQ(r.code, 2) << command << c.entry << ": " << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(file + ": " + c.said), std::string::npos) << c.entry << ": " << r.err;
            EXPECT_NE(r.err.find("refused, 1 entry cannot be read; nothing sent"), std::string::npos)
                << r.err;
        }
    }
    EXPECT_TRUE(sim.Requests().empty()) << "the drive was asked nothing";
}

// A register holds 16 bits: a file value of 32768 (the top of P3-13's range) is the -32768 the
// drive holds after writing it, so the comparison settles.
TEST_F(CliTest, DiffComparesAsTheDriveStores) {
    // P3-13's maximum, 32768, does not fit in a signed 16-bit register. The drive stores 32768 -
    // 65536 = -32768.
    ParameterSet set = ParameterSet::FactoryDefaults();
    ParameterGroup g;
    int row = 0;
    ASSERT_TRUE(FindParameter("P3-13", &g, &row));
    ASSERT_EQ(GetParameterRow(g, row).maximum, 32768);
    set.Set(g, row, 32768);
    const std::string file = WriteFile("top.xml", FormatParameterFile(set));
    CommandRun r = Cli("write " + file);
    ASSERT_EQ(r.code, 0) << r.err;
    // The first write reports the file's 32768 but sends -32768 to the register.
    EXPECT_EQ(r.out, "P3-13 0 32768\n");
    EXPECT_EQ(WrittenValues(sim.Requests(), RegisterAddress(g, row)), std::vector<int>{-32768});
    // diff compares the file value as the drive stores it, so -32768 on the drive matches 32768 in
    // the file, and diff exits 0.
    r = Cli("diff " + file);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // A second write finds no difference, so the run's total of writes stays at one.
    r = Cli("write " + file);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Writes(sim.Requests()).size(), 1u) << "nothing left to write";
}

// A settings file the tool cannot read, or whose SLAVE it cannot read, stops it before anything is
// sent: it would talk to a port or a drive nobody chose.
TEST_F(CliTest, UnreadableSettingsAreRefused) {
    const std::string tool = LoneTool();
    const std::string ini = dir + "/bin/Melsa.ini";
    const std::string good = "[COM]\r\nCOM=1\r\nPORT=" + sim.Device() + "\r\n";
    struct Case {
        std::string text; // empty: a folder named Melsa.ini
        const char* args;
        int code;
        const char* said;
    };
    // Comment lines are appended until the text passes 1024 × 1024 bytes, just over the size the
    // tool accepts.
    std::string huge = good;
    while (huge.size() <= 1024 * 1024)
        huge += "; a comment that makes the file larger than any settings file needs to be\r\n";
    // A SLAVE value with a trailing "; drive 3" is refused with exit 2. Given --slave or --slaves
    // on the command line, the same file runs with exit 0, so the bad SLAVE is not used. An empty
    // text stands for a folder named Melsa.ini.
    const Case cases[] = {
        {good + "SLAVE=3 ; drive 3\r\n", "probe", 2,
         "Melsa.ini: SLAVE holds a value that is not allowed (\"3 ; drive 3\"; one whole number 1 to 247"},
        {good + "SLAVE=3 ; drive 3\r\n", "--slave 1 probe", 0, ""},
        {good + "SLAVE=3 ; drive 3\r\n", "--slaves 1 probe", 0, ""},
        {good + "SLAVE=1\r\n", "probe", 0, ""},
        {huge, "probe", 2, "Melsa.ini: larger than 1024 KiB; the settings cannot be read, nothing sent"},
        {"", "probe", 2, "Melsa.ini: not a regular file; the settings cannot be read"},
    };
    for (const Case& c : cases) {
        // remove_all clears either a file or a folder left by the previous case before the next
        // one is made.
        std::filesystem::remove_all(ini);
        if (c.text.empty())
            std::filesystem::create_directory(ini);
        else
            std::ofstream(ini, std::ios::binary) << c.text;
        // Requests gather across the cases in one simulator run, so "nothing sent" is checked
        // against the count taken just before.
        const size_t requestsBefore = sim.Requests().size();
        const CommandRun r = CliAt(tool, c.args);
        EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args << ": " << r.err;
        if (c.code == 2) {
            EXPECT_EQ(sim.Requests().size(), requestsBefore) << "nothing sent: " << c.args;
        }
    }
    if (geteuid() != 0) { // root reads any file
        std::ofstream(ini, std::ios::binary) << good;
        // With all permissions removed, opening fails. The message carries the system's error
        // text, and the tool still exits 2 without sending anything.
        std::filesystem::permissions(ini, std::filesystem::perms::none);
        const size_t requestsBefore = sim.Requests().size();
        const CommandRun r = CliAt(tool, "probe");
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("cannot be read: Permission denied"), std::string::npos) << r.err;
        EXPECT_EQ(sim.Requests().size(), requestsBefore);
    }
}

} // namespace
