// Several drives on one line: address lists, the SLAVE key, and the tool and the transactions
// against a simulator that serves several addresses.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "drive/SlaveList.h"
#include "link/TcpTransport.h"
#include "drive/Transactions.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "parameters/ParameterFile.h"

namespace {

TEST(SlaveListTest, ListsAndRangesParseOrAreRefused) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<int> slaves;
    };
    const Case cases[] = {
        {"1", true, {1}},     {"1,2,5-8", true, {1, 2, 5, 6, 7, 8}},
        {"247", true, {247}}, {"3,1,3,2-3", true, {3, 1, 2}}, // each once, in the order given
        {"7-7", true, {7}},   {"", false, {}},
        {"0", false, {}},     {"248", false, {}},
        {"1,,2", false, {}},  {"8-5", false, {}},
        {"-3", false, {}},    {"1-", false, {}},
        {"a", false, {}},     {"1,2x", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> slaves{99};
        std::string why;
        EXPECT_EQ(ParseSlaveList(c.text, &slaves, &why), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(slaves, c.slaves) << c.text;
        else
            EXPECT_FALSE(why.empty()) << c.text;
    }
}

class SlaveKeyTest : public LinkStateFixture {
  protected:
    void WriteIni(const std::string& text) const { WriteSettings(text); }
};

TEST_F(SlaveKeyTest, SlaveKeyTakesOneToTwoHundredFortySevenElseOne) {
    struct Case {
        const char* line;
        int slave;
        bool invalid;
    };
    const Case cases[] = {
        {"", 1, false},        {"SLAVE=3", 3, false},    {"SLAVE=247", 247, false}, {"SLAVE=1", 1, false},
        {"SLAVE=0", 1, true},  {"SLAVE=248", 1, true},   {"SLAVE=-2", 1, true},     {"SLAVE=abc", 1, true},
        {"SLAVE=3x", 1, true}, {"SLAVE= 12", 12, false},
    };
    for (const Case& c : cases) {
        g_SerialSettings.SLAVE = 99;
        WriteIni(std::string("[COM]\nCOM=1\n") + c.line + "\nBO=9600\n");
        std::vector<std::string> invalid;
        ASSERT_EQ(LoadSerialSettings(g_SerialSettings, &invalid), 1) << c.line;
        EXPECT_EQ(g_SerialSettings.SLAVE, c.slave) << c.line;
        EXPECT_EQ(invalid == std::vector<std::string>{"SLAVE"}, c.invalid) << c.line;
    }
}

// Drives 2, 3 and 5 on one line, each with its own PA-5 (register 5) and alarm code.
class FleetTest : public LinkStateFixture {
  protected:
    static constexpr int kDrives[] = {2, 3, 5};
    static int Pa5Of(int slave) { return 100 + slave; }
    static int AlarmOf(int slave) { return 10 + slave; }

    void SetUp() override {
        LinkStateFixture::SetUp();
        tcpPort = FreePort();
        ASSERT_TRUE(sim.Start({"--slaves", "2,3,5", "--tcp", std::to_string(tcpPort)}));
        for (int s : kDrives) {
            sim.Control("at " + std::to_string(s) + " set 5 " + std::to_string(Pa5Of(s)));
            sim.Control("at " + std::to_string(s) + " alarm " + std::to_string(AlarmOf(s)));
        }
        dir = MakeTempDir();
        // The control lines have been taken once a request after them is answered.
        ASSERT_EQ(Cli("--slave 5 get PA-5").out, "PA-5 " + std::to_string(Pa5Of(5)) + "\n");
    }
    void TearDown() override {
        g_SerialPort.Close(); // the window's cases open the simulator's line
        sim.Stop();
        std::filesystem::remove_all(dir);
        LinkStateFixture::TearDown();
    }
    CommandRun Cli(const std::string& args) {
        return RunCommand(std::string(MELSA_CLI_PATH) + " --port " + sim.Device() + " " + args, dir);
    }
    SimulatorProcess sim;
    std::string dir;
    int tcpPort = 0;
};

TEST_F(FleetTest, ScanFindsExactlyTheDrivesThatAnswer) {
    const CommandRun r = Cli("scan --from 1 --to 10");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "2 version=102 alarm=12\n3 version=102 alarm=13\n5 version=102 alarm=15\n");
    EXPECT_EQ(r.err, "") << "no progress line when standard error is not a terminal";

    const CommandRun none = Cli("scan --from 6 --to 9 --timeout 20");
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("no drive answered"), std::string::npos) << none.err;
}

// An address that answers with an exception or a damaged frame has something behind it: it is
// listed with what it answered.
TEST_F(FleetTest, ScanListsAddressesThatAnswerWithAFault) {
    struct Case {
        const char* fault; // for the first request, which goes to address 3
        const char* line;  // scan's line for address 3
    };
    const Case cases[] = {
        {"exception=4:0x1000:1", "3 answered: exception 04 (slave device failure)"},
        {"exception=2:0x1000:1", "3 answered: exception 02 (illegal data address)"},
        // A damaged reply is asked for once more: both attempts are damaged.
        {"crc:0x1000:2", "3 answered: bad CRC"},
    };
    for (const Case& c : cases) {
        sim.Control(std::string("fault ") + c.fault);
        const CommandRun r = Cli("scan --from 3 --to 6 --timeout 20");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.line) + "\n5 version=102 alarm=15\n");
    }
}

TEST_F(FleetTest, ReadWritesOneFilePerDriveWithItsValues) {
    const CommandRun r = Cli("--slaves 2,3,5 read " + dir + "/axis-{slave}.xml");
    ASSERT_EQ(r.code, 0) << r.err;
    for (int s : kDrives) {
        ParameterSet set;
        std::string why;
        ASSERT_TRUE(ParseParameterFile(dir + "/axis-" + std::to_string(s) + ".xml", &set, &why)) << why;
        ParameterGroup g;
        int row;
        ASSERT_TRUE(FindParameter("PA-5", &g, &row));
        EXPECT_EQ(set.Get(g, row), Pa5Of(s)) << "slave " << s;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/axis-1.xml"));
    // A pattern without {slave} would write every drive into one file.
    const CommandRun bad = Cli("--slaves 2,3 read " + dir + "/one.xml");
    EXPECT_EQ(bad.code, 2);
    EXPECT_FALSE(std::filesystem::exists(dir + "/one.xml"));
}

TEST_F(FleetTest, WriteOfOneFileBringsEveryDriveInLine) {
    ASSERT_EQ(Cli("--slave 3 read " + dir + "/three.xml").code, 0);
    const CommandRun before = Cli("--slaves 2,3,5 diff " + dir + "/three.xml");
    EXPECT_EQ(before.code, 3) << before.err;
    EXPECT_NE(before.out.find("PA-5 102 103"), std::string::npos) << before.out;
    EXPECT_NE(before.out.find("PA-5 105 103"), std::string::npos) << before.out;

    const CommandRun w = Cli("--slaves 2,3,5 write " + dir + "/three.xml");
    EXPECT_EQ(w.code, 0) << w.err;
    // The summary: address, result, rows written, verified.
    EXPECT_NE(w.out.find("slave  result     written  verified\n"
                         "2      ok         1        1\n"
                         "3      ok         0        0\n"
                         "5      ok         1        1\n"),
              std::string::npos)
        << w.out;

    const CommandRun after = Cli("--slaves 2,3,5 diff " + dir + "/three.xml");
    EXPECT_EQ(after.code, 0) << after.out << after.err;
    for (int s : kDrives)
        EXPECT_EQ(Cli("--slave " + std::to_string(s) + " get PA-5").out, "PA-5 103\n") << s;
}

TEST_F(FleetTest, ExitCodeIsTheWorstOfAllDrives) {
    const CommandRun r = Cli("--slaves 2,4,5 get PA-5");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("slave 2:\nPA-5 102\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("slave 5:\nPA-5 105\n"), std::string::npos) << r.out << ": the run goes on";
    EXPECT_NE(r.out.find("4      failed"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("reading PA-5 failed: no reply"), std::string::npos) << r.err;

    EXPECT_EQ(Cli("--slaves 2,3 probe").code, 0);
    EXPECT_EQ(Cli("--slaves 2,3 set PA-5=1").code, 2) << "set is not a command for several drives";
    EXPECT_EQ(Cli("--slaves 2,300 probe").code, 2);
    EXPECT_EQ(Cli("--slave 4 probe").code, 1) << "a silent address is a silent drive";
}

TEST_F(FleetTest, MonitorCsvHasTheAddressColumn) {
    const CommandRun r = Cli("--slaves 3,5 monitor --csv --count 1 --interval 0");
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream in(r.out);
    std::string header, first, second;
    std::getline(in, header);
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(header.rfind("time,slave,", 0), 0u) << header;
    EXPECT_EQ(first.substr(first.find(',') + 1, 2), "3,") << first;
    EXPECT_EQ(second.substr(second.find(',') + 1, 2), "5,") << second;
    // One header for all drives.
    EXPECT_EQ(r.out.find("time,", 1), std::string::npos) << r.out;
}

TEST_F(FleetTest, RawReadsAndWritesRegistersOutsideTheCatalogue) {
    struct Case {
        const char* args;
        int code;
        const char* out;
    };
    const Case cases[] = {
        // Monitor words 19 (alarm) and 20 (logic chip version) of drive 5.
        {"--slave 5 raw read 0x1013 2", 0, "0x1013 15\n0x1014 102\n"},
        {"--slave 2 raw read 5 1 --hex", 0, "5 0x0066\n"},
        {"--slave 2 raw write 5 65535 --yes", 0, "5 -1\n"},
        {"--slave 2 raw read 5 1 --unsigned", 0, "5 65535\n"},
        {"--slave 2 raw read 5 1", 0, "5 -1\n"},
        {"--slave 3 raw read 5 1", 0, "5 103\n"},
        {"--slave 2 raw write 5 7", 2, ""}, // no --yes: nothing sent
        {"--slave 2 raw read 5 0", 2, ""},
        {"--slave 2 raw read 5 1 --hex --unsigned", 2, ""},
        {"--slave 2 raw write 5 70000 --yes", 2, ""},
        {"--slave 2 raw read 0x2000 1", 1, ""}, // exception 02
        {"--slave 4 raw read 5 1", 1, ""},
    };
    for (const Case& c : cases) {
        const CommandRun r = Cli(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args;
    }
    EXPECT_EQ(Cli("--slave 2 get PA-5").out, "PA-5 -1\n");
}

// The same drives through a Modbus TCP gateway and through a transparent serial server: the
// files read equal the serial line's, byte for byte.
TEST_F(FleetTest, GatewaysReadWhatTheSerialLineReads) {
    std::map<int, std::string> serial;
    for (int s : {2, 5}) {
        const std::string file = dir + "/serial-" + std::to_string(s) + ".xml";
        ASSERT_EQ(Cli("--slave " + std::to_string(s) + " read " + file).code, 0);
        serial[s] = ReadFileText(file);
    }
    auto sameAsSerial = [&](const std::string& gateway) {
        for (int s : {2, 5}) {
            std::filesystem::remove(dir + "/gateway.xml");
            const CommandRun r =
                Cli(gateway + " --slave " + std::to_string(s) + " read " + dir + "/gateway.xml");
            ASSERT_EQ(r.code, 0) << gateway << ": " << r.err;
            EXPECT_EQ(ReadFileText(dir + "/gateway.xml"), serial[s]) << gateway << " slave " << s;
        }
        const CommandRun silent = Cli(gateway + " --slave 4 get PA-5");
        EXPECT_EQ(silent.code, 1) << gateway;
        EXPECT_NE(silent.err.find("no reply"), std::string::npos) << gateway << ": " << silent.err;
    };

    const std::string tcp = "--tcp 127.0.0.1:" + std::to_string(tcpPort);
    sameAsSerial(tcp);
    // Writes and scans behave as on the line.
    EXPECT_EQ(Cli(tcp + " --slave 3 set PA-5=444").out, "PA-5 444\n");
    EXPECT_EQ(Cli("--slave 3 get PA-5").out, "PA-5 444\n");
    EXPECT_EQ(Cli(tcp + " scan --from 1 --to 6").out, "2 version=102 alarm=12\n3 version=102 alarm=13\n"
                                                      "5 version=102 alarm=15\n");
    const CommandRun refused = Cli("--tcp 127.0.0.1:" + std::to_string(FreePort()) + " probe");
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("cannot connect to 127.0.0.1:"), std::string::npos) << refused.err;

    // The transparent serial server takes the line's other end: from now on only through it.
    const int bridgePort = FreePort();
    GatewayPeer bridge;
    ASSERT_TRUE(bridge.Start({"bridge", std::to_string(bridgePort), sim.Device()}, bridgePort));
    const std::string rtu = "--rtu-over-tcp 127.0.0.1:" + std::to_string(bridgePort);
    sameAsSerial(rtu);
    EXPECT_EQ(Cli(rtu + " --slaves 2,5 probe").code, 0);
}

// An independent Modbus TCP server (pymodbus) in place of the drive: unit 1 holds register r at
// (r * 7) % 1000.
TEST(GatewayPeerTest, ToolReadsAnIndependentModbusTcpServer) {
    const int port = FreePort();
    GatewayPeer server;
    ASSERT_TRUE(server.Start({"server", std::to_string(port)}, port));
    const std::string dir = MakeTempDir();
    auto cli = [&](const std::string& args) {
        const CommandRun r = RunCommand(
            std::string(MELSA_CLI_PATH) + " --tcp 127.0.0.1:" + std::to_string(port) + " " + args, dir);
        return std::make_pair(r.code, r.out);
    };
    // The server may take a moment to accept its first client.
    ASSERT_TRUE(WaitUntil([&] { return cli("probe").first == 0; }));
    EXPECT_EQ(cli("get PA-5 P3-13 P4-2"), std::make_pair(0, std::string("PA-5 35\nP3-13 883\nP4-2 598\n")));
    EXPECT_EQ(cli("raw read 0x1013 2"), std::make_pair(0, std::string("0x1013 805\n0x1014 812\n")));
    EXPECT_EQ(cli("raw write 0x1013 5 --yes").first, 0);
    EXPECT_EQ(cli("raw read 0x1013 1"), std::make_pair(0, std::string("0x1013 5\n")));
    ASSERT_EQ(cli("read " + dir + "/peer.xml").first, 0);
    ParameterSet set;
    std::string why;
    ASSERT_TRUE(ParseParameterFile(dir + "/peer.xml", &set, &why)) << why;
    ParameterGroup g;
    int row;
    ASSERT_TRUE(FindParameter("P4-2", &g, &row));
    EXPECT_EQ(set.Get(g, row), 598);
    std::filesystem::remove_all(dir);
}

// The window's path: the settings file names the address, and the queued commands (probe, read
// of all groups, monitor read, write) talk to that drive only.
class WindowSlaveTest : public FleetTest {
  protected:
    void SetUp() override {
        FleetTest::SetUp();
        WriteSettings("[COM]\nCOM=1\nPORT=" + sim.Device() + "\nSLAVE=3\n");
    }
    // The window's probe, read of all groups and monitor read answered by drive slave: its PA-5
    // (row *row of group *group) in the store, its alarm in the monitor block.
    void ExpectCommandsAnsweredBy(int slave, ParameterGroup* group, int* row) {
        ASSERT_TRUE(FindParameter("PA-5", group, row));
        g_ParameterValues.Set(*group, *row, 0);
        g_bProbeAllowed = 1;
        CSerialCommandIntReadTEXT probe;
        EXPECT_EQ(probe.Execute(), 1);
        CSerialCommandIntRead read;
        EXPECT_EQ(read.Execute(), 1);
        EXPECT_EQ(g_ParameterValues.Get(*group, *row), Pa5Of(slave));
        CSerialCommandIntReadMonitor monitor;
        EXPECT_EQ(monitor.Execute(), 1);
        EXPECT_EQ(g_MonitorBlock[19].load(), AlarmOf(slave));
    }
};

TEST_F(WindowSlaveTest, CommandsTalkToTheConfiguredAddress) {
    ASSERT_EQ(LoadSerialSettings(g_SerialSettings), 1);
    ASSERT_EQ(g_SerialSettings.SLAVE, 3);
    ASSERT_EQ(ReopenSerialPort(), 1);
    ParameterGroup g;
    int row;
    ASSERT_NO_FATAL_FAILURE(ExpectCommandsAnsweredBy(3, &g, &row));

    g_ParameterValues.Set(g, row, 333);
    CSerialCommandIntWrite write(static_cast<uint16_t>(row), static_cast<uint16_t>(g), WriteSource::GridEdit);
    EXPECT_EQ(write.Execute(), 1);
    g_SerialPort.Close();
    EXPECT_EQ(Cli("--slave 3 get PA-5").out, "PA-5 333\n");
    EXPECT_EQ(Cli("--slave 2 get PA-5").out, "PA-5 102\n") << "the other drives are left alone";

    // An address nobody serves: the probe fails like a silent drive.
    g_SerialSettings.SLAVE = 4;
    g_bProbeAllowed = 1;
    CSerialCommandIntReadTEXT silent;
    EXPECT_EQ(silent.Execute(), 0);
    EXPECT_EQ(silent.failure.reply.fault, ReplyFault::NoReply);
    g_bMonitoring = 0;
}

// The window through a gateway: FRAMING, HOST and TCPPORT; the same commands, and a drive
// that cannot be reached fails like a silent one until the gateway is back.
TEST_F(WindowSlaveTest, CommandsGoThroughTheConfiguredGateway) {
    std::ofstream(SettingsFile()) << "[COM]\nCOM=1\nSLAVE=5\nFRAMING=tcp\nHOST=127.0.0.1\nTCPPORT=" << tcpPort
                                  << "\n";
    std::vector<std::string> invalid;
    ASSERT_EQ(LoadSerialSettings(g_SerialSettings, &invalid), 1);
    EXPECT_TRUE(invalid.empty());
    EXPECT_EQ(ActiveLinkFraming(), LinkFraming::Tcp);
    EXPECT_EQ(GatewayText(), "127.0.0.1:" + std::to_string(tcpPort));
    ParameterGroup g;
    int row;
    ASSERT_NO_FATAL_FAILURE(ExpectCommandsAnsweredBy(5, &g, &row));

    // The gateway goes away: the next command fails (the window starts reconnecting); once it is
    // back, a probe succeeds again.
    sim.Stop();
    g_bProbeAllowed = 1;
    CSerialCommandIntReadTEXT lost;
    EXPECT_EQ(lost.Execute(), 0);
    ASSERT_TRUE(sim.Start({"--slaves", "5", "--tcp", std::to_string(tcpPort)}));
    g_bProbeAllowed = 1;
    CSerialCommandIntReadTEXT back;
    EXPECT_EQ(back.Execute(), 1);

    std::ofstream(SettingsFile()) << "[COM]\nCOM=1\nFRAMING=udp\nTCPPORT=0\n";
    invalid.clear();
    ASSERT_EQ(LoadSerialSettings(g_SerialSettings, &invalid), 1);
    EXPECT_EQ(invalid, (std::vector<std::string>{"TCPPORT", "FRAMING"}));
    EXPECT_EQ(ActiveLinkFraming(), LinkFraming::Rtu);
    EXPECT_EQ(g_SerialSettings.TCPPORT, 502);
    g_bMonitoring = 0;
}

} // namespace
