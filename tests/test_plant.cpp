// The plant of drives: its file (written, read back, damaged files refused with their place) and
// melsa-cli plant new|status|diff|download against simulators serving several drives, on a serial
// line and through a Modbus TCP gateway.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "SimulatorProcess.h"
#include "parameters/Catalogue.h"
#include "plant/Plant.h"
#include "plant/PlantLinkText.h"

namespace {

// Builds a plant with two links and three drives, for the file tests. In memory a drive's link
// counts from 0 over p.links, so link 1 is the TCP one. The labels carry non-ASCII text, the XML
// specials <, &, " and >, and an empty string, so writing and reading back must keep all of them.
// Each reference starts from factory defaults with every row marked supplied. PA-5 then gets 300 +
// address (303, 307, 303) and P3-13 the lowest accepted value.
plant::Plant TwoLinkPlant() {
    plant::Plant p;
    plant::PlantLink serial;
    serial.port = "/dev/ttyUSB0";
    serial.baud = 115200;
    serial.parity = 2;
    serial.stop = 1;
    serial.responseMs = 200;
    plant::PlantLink tcp;
    tcp.kind = plant::LinkKind::Tcp;
    tcp.host = "10.0.0.5";
    tcp.tcpPort = 1502;
    tcp.timing = 0;
    p.links = {serial, tcp};
    // Only the first tuple names std::string, which fixes the braced list's element type. The
    // other two entries, including the const char* labels, convert to it.
    for (const auto& [link, address, label] :
         {std::tuple{0, 3, std::string("X 轴")}, {0, 7, "上料 2 <&\"\">"}, {1, 3, ""}}) {
        plant::PlantDrive d;
        d.link = link;
        d.address = address;
        d.label = label;
        d.reference = ParameterSet::FactoryDefaults();
        for (int g = 0; g < kParameterGroupCount; ++g)
            d.reference.supplied[g].assign(static_cast<size_t>(RowCount(static_cast<ParameterGroup>(g))),
                                           true);
        // Tying the value to the address makes drives tell apart after a round trip. For address 3
        // this gives 303, which the read-back test checks.
        d.reference.Set(ParameterGroup::PA, 5, 300 + address);
        // -32768 is the bottom of the range the file accepts (-32768 to 65535), so the edge value
        // has to be written and read unchanged.
        d.reference.Set(ParameterGroup::P3, 13, -32768);
        p.drives.push_back(d);
    }
    // The third drive's reference holds two rows only.
    for (int g = 0; g < kParameterGroupCount; ++g)
        p.drives[2].reference.supplied[g].assign(p.drives[2].reference.supplied[g].size(), false);
    // After the clear above, only PA-5 and P4-1 stay supplied. The read-back test compares the
    // supplied flags, so a partial reference must come back with the same two rows.
    p.drives[2].reference.supplied[static_cast<int>(ParameterGroup::PA)][5] = true;
    p.drives[2].reference.supplied[static_cast<int>(ParameterGroup::P4)][1] = true;
    return p;
}

// The plant window shows why a drive is offline in its own words, from the tool's status lines
// and from its own reads alike; the system's reason for a refused connection stays as given.
TEST(PlantFailureText, IsGivenInTheWindowsWords) {
    // The English text as the tool or the link reports it, and the window's text. Leading
    // "melsa-cli: drive N (label):", "tcp host:port:" and device prefixes are dropped. The
    // system's own reason ("Connection refused") stays untranslated, and an empty string maps to
    // empty.
    const std::pair<const char*, const char*> cases[] = {
        {"melsa-cli: drive 3: no reply\n", "无应答"},
        {"melsa-cli: drive 4 (泵 2): bad CRC", "CRC 错误"},
        {"no reply", "无应答"},
        {"the request could not be sent", "请求未能发出"},
        {"exception 02 (illegal data address)", "驱动器拒绝（非法数据地址）"},
        {"melsa-cli: tcp 10.0.0.5:502: cannot connect to 10.0.0.5:502: Connection refused",
         "无法连接 10.0.0.5:502：Connection refused"},
        {"melsa-cli: /dev/ttyUSB0: cannot open /dev/ttyUSB0", "无法打开 /dev/ttyUSB0"},
        {"cannot open /dev/pts/7", "无法打开 /dev/pts/7"},
        {"", ""},
    };
    // The streamed English names the failing case in the test output.
    for (const auto& [english, chinese] : cases)
        EXPECT_EQ(plant::ChineseFailureText(english), chinese) << english;
}

// Writes TwoLinkPlant as text and parses it back, checking links, labels, link indexes, supplied
// rows and values.
TEST(PlantFileTest, WhatIsWrittenReadsBackTheSame) {
    const plant::Plant p = TwoLinkPlant();
    const std::string text = plant::FormatPlant(p);
    plant::Plant back;
    std::string why;
    // ParsePlantText reports success by its return and puts the reason for a refusal in why.
    ASSERT_TRUE(plant::ParsePlantText(text, &back, &why)) << why;
    ASSERT_EQ(back.links.size(), 2u);
    EXPECT_EQ(back.links[0].port, "/dev/ttyUSB0");
    EXPECT_EQ(back.links[0].baud, 115200);
    EXPECT_EQ(back.links[0].parity, 2);
    EXPECT_EQ(back.links[0].stop, 1);
    EXPECT_EQ(back.links[0].responseMs, 200);
    EXPECT_EQ(back.links[1].kind, plant::LinkKind::Tcp);
    // A TCP link's Text() is "tcp host:port", the same form the tool prints in its link headings.
    EXPECT_EQ(back.links[1].Text(), "tcp 10.0.0.5:1502");
    EXPECT_EQ(back.links[1].timing, 0);
    ASSERT_EQ(back.drives.size(), 3u);
    EXPECT_EQ(back.drives[1].label, "上料 2 <&\"\">");
    EXPECT_EQ(back.drives[2].link, 1);
    for (size_t i = 0; i < p.drives.size(); ++i) {
        EXPECT_EQ(back.drives[i].reference.supplied, p.drives[i].reference.supplied) << i;
        // An empty Differences list means every compared row holds the same value in both
        // references.
        EXPECT_TRUE(plant::Differences(p.drives[i].reference, back.drives[i].reference).empty()) << i;
    }
    EXPECT_EQ(back.drives[0].reference.Get(ParameterGroup::PA, 5), 303);
    EXPECT_EQ(back.drives[0].reference.Get(ParameterGroup::P3, 13), -32768);
    // Bytes are stable: a plant written again is the same file.
    EXPECT_EQ(plant::FormatPlant(back), text);
}

// Each damaged file must be refused with "line L, column C" first and a telling piece of the
// reason after it.
TEST(PlantFileTest, DamagedFilesAreRefusedWithTheirPlace) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plant version=\"1\">\n";
    const std::string link = "  <link id=\"1\" kind=\"tcp\" host=\"h\" port=\"502\"/>\n";
    const std::string drive = "  <drive link=\"1\" address=\"3\" label=\"X\">\n";
    struct Case {
        std::string text;
        const char* place; // "line L" the message must start with
        const char* what;  // a piece of the message
    };
    const Case cases[] = {
        {head + link + drive + "    <param name=\"PA-5\" value=\"150\">\n  </drive>\n</plant>\n", "line 6",
         "Opening and ending tag mismatch"},
        {"<?xml version=\"1.0\"?>\n<plant version=\"2\">\n</plant>\n", "line 2", "version \"2\" is not 1"},
        {"<?xml version=\"1.0\"?>\n<root version=\"1\"/>\n", "line 2", "not \"plant\""},
        {head + link + drive + "    <param name=\"PA-5\" value=\"15O\"/>\n  </drive>\n</plant>\n", "line 5",
         "value \"15O\" is not a whole number"},
        {head + link + drive + "    <param name=\"PA-5\" value=\"70000\"/>\n  </drive>\n</plant>\n", "line 5",
         "from -32768 to 65535"},
        {head + link + drive +
             "    <param name=\"PA-5\" value=\"1\"/>\n\n    <param name=\"PA-5\" value=\"2\"/>\n"
             "  </drive>\n</plant>\n",
         "line 7", "PA-5 given again for this drive (first on line 5)"},
        {head + link + drive + "    <param name=\"PA-999\" value=\"1\"/>\n  </drive>\n</plant>\n", "line 5",
         "no parameter \"PA-999\""},
        {head + link + drive + "  </drive>\n" + drive + "  </drive>\n</plant>\n", "line 6",
         "address 3 on link 1 given again (first on line 4)"},
        {head + "  <drive link=\"2\" address=\"3\"/>\n</plant>\n", "line 3", "link 2 is not declared"},
        {head + "  <link id=\"1\" kind=\"serial\" device=\"/dev/x\" baud=\"9600\" parity=\"none\" data=\"9\" "
                "stop=\"2\"/>\n</plant>\n",
         "line 3", "data \"9\""},
        {head + "  <link id=\"1\" kind=\"modem\"/>\n</plant>\n", "line 3", "kind \"modem\""},
        {head + link + "  <link id=\"2\" kind=\"tcp\" host=\"h\" port=\"502\"/>\n</plant>\n", "line 4",
         "is given twice"},
        {head + link + drive + "    <param name=\"PA-5\" value=\"1\" unit=\"ms\"/>\n  </drive>\n</plant>\n",
         "line 5", "no attribute \"unit\""},
        {head + link + drive + "    <param name=\"PA-5\" value=\"1\"/>\n  </drive>\n  <extra/>\n</plant>\n",
         "line 7", "element \"extra\" is not expected"},
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE plant [<!ENTITY a \"aaaa\">]>\n<plant version=\"1\"/>\n",
         "line 2", "document type"},
        {head + link, "line 4", "Premature end of document"},
    };
    // Each case parses into a full TwoLinkPlant, so the size check below shows a refusal leaves
    // the output plant untouched.
    for (const Case& c : cases) {
        plant::Plant p = TwoLinkPlant();
        std::string why;
        EXPECT_FALSE(plant::ParsePlantText(c.text, &p, &why)) << c.text;
        // rfind with position 0 matches only at the start, so this checks the place is a prefix of
        // the message.
        EXPECT_EQ(why.rfind(std::string(c.place) + ", column ", 0), 0u) << why;
        EXPECT_NE(why.find(c.what), std::string::npos) << why;
        EXPECT_EQ(p.drives.size(), 3u) << "a refused file changes nothing";
    }
}

// LoadPlant refuses oversized files, folders and missing paths with fixed messages compared whole.
TEST(PlantFileTest, FilesThatAreNotPlantFilesAreRefusedBeforeReading) {
    const std::string dir = MakeTempDir();
    const std::string big = dir + "/big.xml";
    {
        std::ofstream out(big);
        out << "<?xml version=\"1.0\"?>\n<plant version=\"1\">\n";
        // The spaces alone reach kMaxPlantFileSize, and the prologue and closing tag push the file
        // past the limit.
        out << std::string(static_cast<size_t>(plant::kMaxPlantFileSize), ' ') << "</plant>\n";
    }
    struct Case {
        std::string path;
        const char* why;
    };
    const Case cases[] = {
        {big, "larger than 8192 KiB"}, {dir, "not a regular file"}, {dir + "/none.xml", "no such file"}};
    for (const Case& c : cases) {
        plant::Plant p;
        std::string why;
        EXPECT_FALSE(plant::LoadPlant(c.path, &p, &why)) << c.path;
        EXPECT_EQ(why, c.why);
    }
    // A save into a folder that does not exist fails and leaves nothing behind.
    std::string why;
    EXPECT_FALSE(plant::SavePlant(dir + "/no/such/folder/p.xml", TwoLinkPlant(), &why));
    EXPECT_FALSE(why.empty());
    // A save over an existing file replaces it whole.
    const std::string path = dir + "/p.xml";
    // The temporary stream writes "old" and closes at the end of this statement, before SavePlant
    // runs.
    std::ofstream(path) << "old";
    ASSERT_TRUE(plant::SavePlant(path, TwoLinkPlant(), &why)) << why;
    // An exact match with the formatted text shows none of the old bytes remain after the save.
    EXPECT_EQ(ReadFileText(path), plant::FormatPlant(TwoLinkPlant()));
    std::filesystem::remove_all(dir);
}

// Bumping PA-2, PA-60 and PA-61 by one must give no difference; these are the rows the test name
// calls version, read-only and action rows.
TEST(PlantFileTest, TheVersionReadOnlyAndActionRowsAreNeverCompared) {
    ParameterSet reference = ParameterSet::FactoryDefaults();
    for (int g = 0; g < kParameterGroupCount; ++g)
        reference.supplied[g].assign(static_cast<size_t>(RowCount(static_cast<ParameterGroup>(g))), true);
    ParameterSet drive = reference;
    ParameterGroup group{};
    int row = 0;
    for (const char* name : {"PA-2", "PA-60", "PA-61"}) {
        ASSERT_TRUE(FindParameter(name, &group, &row));
        drive.Set(group, row, drive.Get(group, row) + 1);
    }
    EXPECT_TRUE(plant::Differences(reference, drive).empty());
    // 32768 and -32768 are one register value; 150 and 151 are not.
    ASSERT_TRUE(FindParameter("P3-13", &group, &row));
    // 32768 - 65536 = -32768, so both fit one 16-bit register. Differences treats them as equal.
    reference.Set(group, row, 32768);
    drive.Set(group, row, -32768);
    ASSERT_TRUE(FindParameter("PA-5", &group, &row));
    // PA-5's factory default is 150, as the assertions below show, so 151 is a real difference.
    drive.Set(group, row, 151);
    const auto diffs = plant::Differences(reference, drive);
    // Only PA-5 is counted: the three bumped rows and the P3-13 pair add nothing.
    ASSERT_EQ(diffs.size(), 1u);
    EXPECT_EQ(diffs[0].drive, 151);
    EXPECT_EQ(diffs[0].reference, 150);
}

// ---- the tool against simulators

class PlantToolTest : public ::testing::Test {
  protected:
    // The serial simulator serves addresses 1, 3 and 7. The gateway serves 2 and 5 on a free local
    // TCP port.
    void SetUp() override {
        dir = MakeTempDir();
        plantPath = dir + "/plant.xml";
        ASSERT_TRUE(serial.Start({"--slaves", "1,3,7"}));
        tcpPort = FreePort();
        ASSERT_TRUE(gateway.Start({"--slaves", "2,5", "--tcp", std::to_string(tcpPort)}));
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Every run uses a journal inside the test's temp directory and runs in that directory, so
    // tests never share a journal or files.
    CommandRun Cli(const std::string& args) const {
        return RunCommand(std::string(MELSA_CLI_PATH) + " --journal " + dir + "/journal.sqlite " + args, dir);
    }
    std::string Tcp() const { return "--tcp 127.0.0.1:" + std::to_string(tcpPort); }
    // Both links: the serial line's drives 1, 3, 7 and the gateway's 2, 5.
    void MakePlant() {
        // Scanning 1-8 on the serial line finds only the served drives. Each gets the default
        // label 站号N.
        const CommandRun a = Cli("--port " + serial.Device() + " --slaves 1-8 plant new " + plantPath);
        ASSERT_EQ(a.code, 0) << a.err;
        EXPECT_EQ(a.out, "1 站号1 added\n3 站号3 added\n7 站号7 added\n");
        // --add appends the gateway's drives to the existing file. Without it, plant new refuses
        // an existing file (see the damaged-plant test).
        const CommandRun b = Cli(Tcp() + " --slaves 1-6 plant new " + plantPath + " --add");
        ASSERT_EQ(b.code, 0) << b.err;
        EXPECT_EQ(b.out, "2 站号2 added\n5 站号5 added\n");
    }
    // Output is grouped under one "link N text:" heading per link, numbered from 1. An empty part
    // leaves just its heading.
    std::string LinkHeads(const std::string& serialLines, const std::string& tcpLines) const {
        return "link 1 " + serial.Device() + ":\n" + serialLines +
               "link 2 tcp 127.0.0.1:" + std::to_string(tcpPort) + ":\n" + tcpLines;
    }

    SimulatorProcess serial, gateway;
    int tcpPort = 0;
    std::string dir, plantPath;
};

TEST_F(PlantToolTest, NewFindsTheServedDrivesAndAChangeShowsForThatDriveOnlyUntilDownloaded) {
    MakePlant();
    plant::Plant p;
    std::string why;
    ASSERT_TRUE(plant::LoadPlant(plantPath, &p, &why)) << why;
    ASSERT_EQ(p.drives.size(), 5u);
    // Index 3 is address 2, the first gateway drive, so its link index is 1.
    EXPECT_EQ(p.drives[3].link, 1);

    const std::string clean =
        LinkHeads("1 站号1 online alarm=0 differs=0\n3 站号3 online alarm=0 differs=0\n"
                  "7 站号7 online alarm=0 differs=0\n",
                  "2 站号2 online alarm=0 differs=0\n5 站号5 online alarm=0 differs=0\n");
    // With every drive online and equal, status exits 0.
    CommandRun r = Cli("plant status " + plantPath);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, clean);

    // Drive 3 of the serial line and drive 5 behind the gateway change; drive 7 raises an alarm.
    serial.Control("at 3 set 5 300");
    // The alarm must show on drive 7's line without adding to its differs count.
    serial.Control("at 7 alarm 59");
    gateway.Control("at 5 set 16 7");
    // Waits until the simulator answers the new PA-5 value, so status below reads the changed
    // drive and not an earlier state.
    ASSERT_TRUE(WaitUntil(
        [&] { return Cli("--port " + serial.Device() + " --slave 3 get PA-5").out == "PA-5 300\n"; }));
    r = Cli("plant status " + plantPath);
    // Two differing drives and an alarm make status exit 1 rather than 0.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, LinkHeads("1 站号1 online alarm=0 differs=0\n3 站号3 online alarm=0 differs=1\n"
                               "7 站号7 online alarm=59 differs=0\n",
                               "2 站号2 online alarm=0 differs=0\n5 站号5 online alarm=0 differs=1\n"));
    r = Cli("plant diff " + plantPath);
    EXPECT_EQ(r.code, 1);
    ParameterGroup group{};
    int row = 0;
    ASSERT_TRUE(FindParameter("PA-16", &group, &row));
    // Drive 5's reference was read by plant new before the change, so it holds the catalogue
    // default for PA-16. It is computed here rather than written out.
    const std::string pa16 = std::to_string(GetParameterRow(group, row).factoryDefault);
    EXPECT_EQ(r.out,
              LinkHeads("3 PA-5 reference=150 drive=300\n", "5 PA-16 reference=" + pa16 + " drive=7\n"));
    // status --differences: each drive's line with its differing rows below it.
    r = Cli("plant status " + plantPath + " --differences");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, LinkHeads("1 站号1 online alarm=0 differs=0\n3 站号3 online alarm=0 differs=1\n"
                               "  PA-5 reference=150 drive=300\n7 站号7 online alarm=59 differs=0\n",
                               "2 站号2 online alarm=0 differs=0\n5 站号5 online alarm=0 differs=1\n"
                               "  PA-16 reference=" +
                                   pa16 + " drive=7\n"));
    // Only status accepts --differences; diff refuses it with exit code 2.
    EXPECT_EQ(Cli("plant diff " + plantPath + " --differences").code, 2); // status's alone

    // Without --yes nothing is sent; --only chooses the drives.
    serial.ClearLog();
    // Without --yes the download exits 2. The single write counted after the next command shows
    // nothing was sent here.
    r = Cli("plant download " + plantPath);
    EXPECT_EQ(r.code, 2);
    r = Cli("plant download " + plantPath + " --yes --only 3");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              LinkHeads("3 PA-5 300 -> 150 verified\n3 站号3 written=1 verified=1 failed=0 equal\n", ""));
    // The log was cleared before the downloads, so exactly one write reached the serial line: PA-5
    // back to 150 on drive 3.
    EXPECT_EQ(Writes(serial.Requests()).size(), 1u);
    EXPECT_TRUE(HasWrite(serial.Requests(), 5, 150));
    // Drive 3 is already equal now. Drive 5 needs its one write, and drive 1 reports zero writes
    // and equal.
    r = Cli("plant download " + plantPath + " --yes");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("5 站号5 written=1 verified=1 failed=0 equal\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 站号1 written=0 verified=0 failed=0 equal\n"), std::string::npos) << r.out;
    r = Cli("plant diff " + plantPath);
    EXPECT_EQ(r.code, 0) << r.err;
    // With nothing left to differ, diff prints only the two link headings and exits 0.
    EXPECT_EQ(r.out, LinkHeads("", ""));
    // Every write is in the journal with its address and link.
    r = Cli("journal");
    // The journal line names the serial device and address 3 with the value before and after.
    EXPECT_NE(r.out.find(serial.Device() + " 3 PA-5 300 150 tool verified"), std::string::npos) << r.out;
}

TEST_F(PlantToolTest, ADriveThatStopsAnsweringIsOfflineWhileTheOthersGoOn) {
    MakePlant();
    // After this control drive 3 stops answering while 1 and 7 on the same line still reply.
    serial.Control("at 3 fault drop:0x1000");
    CommandRun r = Cli("plant status " + plantPath);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, LinkHeads("1 站号1 online alarm=0 differs=0\n3 站号3 offline alarm=- differs=-\n"
                               "7 站号7 online alarm=0 differs=0\n",
                               "2 站号2 online alarm=0 differs=0\n5 站号5 online alarm=0 differs=0\n"));
    // The reason goes to stderr with the drive's address and label. Stdout keeps "-" for the
    // values that could not be read.
    EXPECT_NE(r.err.find("drive 3 站号3: no reply"), std::string::npos) << r.err;
    // A gateway that is gone: its drives are offline, the serial line's still answer.
    gateway.Stop();
    r = Cli("plant status " + plantPath);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, LinkHeads("1 站号1 online alarm=0 differs=0\n3 站号3 offline alarm=- differs=-\n"
                               "7 站号7 online alarm=0 differs=0\n",
                               "2 站号2 offline alarm=- differs=-\n5 站号5 offline alarm=- differs=-\n"));
    // Drive 1 is equal and drive 2 is offline, so the download exits 1 and reports each drive on
    // its own link.
    r = Cli("plant download " + plantPath + " --yes --only 1,2");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, LinkHeads("1 站号1 written=0 verified=0 failed=0 equal\n",
                               "2 站号2 written=0 verified=0 failed=0 offline\n"));
}

TEST_F(PlantToolTest, ADamagedPlantIsRefusedWithItsLineAndNothingSent) {
    MakePlant();
    std::string text = ReadFileText(plantPath);
    const auto at = text.find("<param name=\"PA-5\"");
    ASSERT_NE(at, std::string::npos);
    // "<param" and "<parm " are both six characters, so the damage keeps every later offset and
    // line number.
    text.replace(at, 6, "<parm ");
    std::ofstream(plantPath, std::ios::trunc) << text;
    // Counting newlines before the damaged tag gives its 1-based line, the line the tool must
    // name.
    const int line =
        static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n')) + 1;
    serial.ClearLog();
    for (const char* op : {"status", "diff", "download"}) {
        const CommandRun r =
            Cli(std::string("plant ") + op + " " + plantPath + (op[1] == 'o' ? " --yes" : ""));
        EXPECT_EQ(r.code, 2) << op;
        EXPECT_NE(r.err.find(plantPath + ": line " + std::to_string(line) + ", column "), std::string::npos)
            << r.err;
    }
    // No operation sent a request to the serial line, since each stopped at the file.
    EXPECT_TRUE(serial.Requests().empty());
    // plant new will not write over a plant unless told.
    const CommandRun r = Cli("--port " + serial.Device() + " --slaves 1 plant new " + plantPath);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(ReadFileText(plantPath), text);
}

} // namespace

// A gateway that answers at a line's pace (the benchmark's gateways) serves a plant as one that
// answers at once: the same drives found, the same states.
TEST(PlantGatewayTest, APacedGatewayServesThePlantAsAnUnpacedOne) {
    // Runs the same scan and status twice, once with --tcp-pace, and expects identical output both
    // times.
    for (const bool paced : {false, true}) {
        SimulatorProcess gateway;
        const int port = FreePort();
        std::vector<std::string> args{"--slaves", "2,4", "--baud", "115200", "--tcp", std::to_string(port)};
        if (paced) args.push_back("--tcp-pace");
        ASSERT_TRUE(gateway.Start(args)) << paced;
        const std::string dir = MakeTempDir();
        // Each pass has its own temp directory and journal, removed at the end of the pass.
        const std::string cli = std::string(MELSA_CLI_PATH) + " --journal " + dir + "/journal.sqlite ";
        const std::string path = dir + "/plant.xml";
        CommandRun r = RunCommand(
            cli + "--tcp 127.0.0.1:" + std::to_string(port) + " --slaves 1-5 plant new " + path, dir);
        EXPECT_EQ(r.code, 0) << paced << r.err;
        EXPECT_EQ(r.out, "2 站号2 added\n4 站号4 added\n") << paced;
        r = RunCommand(cli + "plant status " + path, dir);
        EXPECT_EQ(r.code, 0) << paced << r.err;
        EXPECT_EQ(r.out, "2 站号2 online alarm=0 differs=0\n4 站号4 online alarm=0 differs=0\n") << paced;
        std::filesystem::remove_all(dir);
    }
}
