/*
 * Checks how the monitor data module turns the shared g_MonitorBlock words into status-row texts,
 * how ComposeInt32 and ComposeInt64 join 16-bit words, how read listeners receive snapshots, and
 * what the text tables return by code. Fixture tests start and end with a cleared block. Words are
 * written sign-extended from 16 bits, so the signed, unsigned, tenths and bit-pattern rules are
 * tried on raw register values. The table tests cover filled codes, empty slots and indexes past
 * both ends.
 */
#include "monitor/MonitorData.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "LinkStateFixture.h"

namespace {

// g_MonitorBlock is a global shared by every test, so it is cleared both before and after each one
// to keep one test's words out of the next.
class MonitorDataTest : public ::testing::Test {
  protected:
    void SetUp() override { ClearMonitorBlock(); }
    void TearDown() override { ClearMonitorBlock(); }
    // Words are stored the way the monitor read leaves them: sign-extended from 16 bits.
    static void SetWord(int index, int raw16) { g_MonitorBlock[index].store(static_cast<int16_t>(raw16)); }
};

// The ten text tables whose out-of-range and last-slot lookups are checked at the end of
// LookupsByCode.
const TextTable* const kAllTables[] = {&g_AlarmNames,       &g_AlarmRemedies,      &g_DiFunctionNames,
                                       &g_DoFunctionNames,  &g_InputTerminalNames, &g_OutputTerminalNames,
                                       &g_MonitorItemNames, &g_StatusTitles,       &g_StatusNames,
                                       &g_StatusRemarks};

TEST_F(MonitorDataTest, AllZeroBlockShowsZerosAndNoAlarm) {
    for (int row = 1; row <= kStatusRowCount; ++row) {
        // Row 8 is a tenths value, so zero shows as 0.0. Rows 12 and 13 are bit patterns padded to
        // eight binary digits. The other rows are plain integers.
        const char* expected = row == 8 ? "0.0" : (row == 12 || row == 13) ? "00000000" : "0";
        EXPECT_EQ(FormatStatusValue(row), expected) << "status row " << row;
    }
    EXPECT_STREQ(g_AlarmNames[g_MonitorBlock[19].load()], "无报警");
    // Rows outside 1..kStatusRowCount give an empty text.
    EXPECT_EQ(FormatStatusValue(0), "");
    EXPECT_EQ(FormatStatusValue(kStatusRowCount + 1), "");
}

TEST_F(MonitorDataTest, StatusValueEdgeCases) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> words; // word index, raw 16-bit register value
        int statusRow;
        const char* expected;
    };
    // Raw values pass through SetWord, so 0xFFFF arrives as -1. The low word of a pair is read
    // unsigned (0xFFFF, 0 gives 65535) and the high word keeps its sign. Temperature is unsigned
    // tenths. The bit rows print the magnitude, so -1 shows as 1 and 0x8000 as 32768 in binary.
    const Case cases[] = {
        {"low half 0xFFFF composes unsigned", {{1, 0xFFFF}, {2, 0x0000}}, 2, "65535"},
        {"high half 0xFFFF keeps its sign", {{1, 0x0000}, {2, 0xFFFF}}, 2, "-65536"},
        {"temperature is unsigned", {{10, 0xFFFF}}, 8, "6553.5"},
        {"temperature tenths", {{10, 253}}, 8, "25.3"},
        {"64-bit position one", {{24, 0x0001}}, 21, "1"},
        {"64-bit position minus one", {{24, 0xFFFF}, {25, 0xFFFF}, {26, 0xFFFF}, {27, 0xFFFF}}, 21, "-1"},
        {"input bits 5", {{15, 5}}, 12, "00000101"},
        {"output bits 0", {{16, 0}}, 13, "00000000"},
        {"nine bits are not cut", {{15, 0x1FF}}, 12, "111111111"},
        {"0xFFFF is -1 after sign extension", {{16, 0xFFFF}}, 13, "00000001"},
        {"0x8000 gives the magnitude 32768", {{15, 0x8000}}, 12, "1000000000000000"},
        {"signed 16-bit row", {{0, 0xFC18}}, 1, "-1000"},
    };
    for (const Case& c : cases) {
        ClearMonitorBlock();
        for (const auto& [index, raw] : c.words)
            SetWord(index, raw);
        EXPECT_EQ(FormatStatusValue(c.statusRow), c.expected) << c.what;
    }
}

TEST_F(MonitorDataTest, EveryStatusRowReadsItsOwnWords) {
    for (int w = 0; w < kMonitorWordCount; ++w)
        SetWord(w, 100 + w);
    // Word w holds 100 + w, so each text shows which words its row reads. Row 2 is 102·65536 + 101
    // = 6684773 from words 1 and 2, and row 8 is word 10's 110 in tenths.
    const std::map<int, std::string> expected = {
        {1, "100"},       {2, "6684773"},  {3, "6815847"},
        {4, "6946921"},   {5, "107"},      {6, "108"},
        {7, "109"},       {8, "11.0"},     {9, "111"},
        {10, "112"},      {11, "7471217"}, {12, "01110011"},
        {13, "01110100"}, {14, "117"},     {15, "118"},
        {16, "119"},      {17, "120"},     {18, "121"},
        {19, "122"},      {20, "123"},     {21, "35747863216324732"},
    };
    for (const auto& [row, text] : expected)
        EXPECT_EQ(FormatStatusValue(row), text) << "status row " << row;

    // The same texts from a copy of the block, whatever the block holds meanwhile.
    std::array<int32_t, kMonitorWordCount> copy{};
    for (int w = 0; w < kMonitorWordCount; ++w)
        copy[static_cast<size_t>(w)] = g_MonitorBlock[w].load();
    // Clearing the block before formatting from the copy shows that the overload taking an array
    // reads only that array.
    ClearMonitorBlock();
    for (const auto& [row, text] : expected)
        EXPECT_EQ(FormatStatusValue(row, copy), text) << "status row " << row << " from a copy";
    EXPECT_EQ(FormatStatusValue(0, copy), "");
}

TEST_F(MonitorDataTest, ListenersGetEveryNotifiedReadUntilRemoved) {
    std::vector<MonitorSample> first, second;
    // The two ids differ. Each notification gives every registered listener a sample carrying a
    // copy of the words and a time.
    const int a = AddMonitorReadListener([&](const MonitorSample& s) { first.push_back(s); });
    const int b = AddMonitorReadListener([&](const MonitorSample& s) { second.push_back(s); });
    EXPECT_NE(a, b);
    const auto before = std::chrono::system_clock::now();
    SetWord(0, 1500);
    NotifyMonitorRead();
    SetWord(0, -20);
    SetWord(27, 7);
    NotifyMonitorRead();
    // After a is removed the third notification reaches only b, and the fourth reaches neither,
    // hence two and three samples.
    RemoveMonitorReadListener(a);
    NotifyMonitorRead();
    RemoveMonitorReadListener(b);
    NotifyMonitorRead();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(first[0].words[0], 1500);
    EXPECT_EQ(first[1].words[0], -20);
    EXPECT_EQ(first[1].words[27], 7);
    EXPECT_GE(first[0].time, before);
    EXPECT_LE(first[0].time, first[1].time);
    EXPECT_LE(first[1].time, std::chrono::system_clock::now());
}

// Only the top word's sign carries. -1, 0 gives 65535 while 0, -1 gives -65536, and a top word of
// -32768 over zeros gives INT64_MIN.
TEST(MonitorComposeTest, WordsCombineWithTheHighWordCarryingTheSign) {
    EXPECT_EQ(ComposeInt32(-1, 0), 65535);
    EXPECT_EQ(ComposeInt32(0, -1), -65536);
    EXPECT_EQ(ComposeInt32(0x1234, 0x5678), 0x56781234);
    EXPECT_EQ(ComposeInt64(1, 0, 0, 0), 1);
    EXPECT_EQ(ComposeInt64(-1, -1, -1, -1), -1);
    EXPECT_EQ(ComposeInt64(0, 0, 0, -32768), INT64_MIN);
    EXPECT_EQ(ComposeInt64(-1, -1, -1, 0x7FFF), INT64_MAX);
}

TEST(MonitorTextTableTest, LookupsByCode) {
    EXPECT_STREQ(g_AlarmNames[59], "编码器上报 CF 错误");
    EXPECT_STREQ(g_AlarmRemedies[59], "重新复位编码器。");
    EXPECT_STREQ(g_AlarmNames[60], "");
    EXPECT_STREQ(g_AlarmRemedies[60], "");
    EXPECT_STREQ(g_AlarmNames[9], "");
    EXPECT_STREQ(g_AlarmRemedies[0], "");
    EXPECT_STREQ(g_AlarmNames[55], "CRC 校验连续 3次出错");
    EXPECT_STREQ(g_AlarmRemedies[47], "1. 检查 AC220V 输入。\r\n2. 换驱动器");
    EXPECT_STREQ(g_DiFunctionNames[24], "0");
    EXPECT_STREQ(g_DiFunctionNames[26], "0");
    EXPECT_STREQ(g_DiFunctionNames[32], "");
    EXPECT_STREQ(g_DiFunctionNames[40], "");
    EXPECT_STREQ(g_DoFunctionNames[0], "");
    EXPECT_STREQ(g_DoFunctionNames[18], "Z 信号输出");
    EXPECT_STREQ(g_InputTerminalNames[7], "I7");
    EXPECT_STREQ(g_OutputTerminalNames[0], "O0");
    EXPECT_STREQ(g_MonitorItemNames[6], "驱动器温度");
    EXPECT_STREQ(g_StatusTitles[2], "备注");
    // Index -1, index kTextTableSize and the last slot give an empty string for every table.
    for (const TextTable* table : kAllTables) {
        EXPECT_STREQ((*table)[-1], "");
        EXPECT_STREQ((*table)[kTextTableSize], "");
        EXPECT_STREQ((*table)[kTextTableSize - 1], "");
    }
}

TEST(MonitorTextTableTest, StatusListNamesAndRemarks) {
    const char* const names[kStatusRowCount] = {
        "电机转速",           "当前位置",       "位置指令",       "位置偏差",       "电机转矩",
        "电机电流",           "控制方式",       "当前温度",       "速度指令",       "转矩指令",
        "一转中转子绝对位置", "输入端子状态",   "输出端子状态",   "编码器输入信号", "主电路母线电压值",
        "报警代码",           "逻辑芯片版本号", "继电器吸合状态", "运行状态",       "外部电压状态",
        "绝对位置",
    };
    const std::map<int, std::string> remarks = {
        {6, "0-位置模式；1-速度模式；2-转矩模式"},
        {17, "0：关闭 1：打开 2：报警 "},
        {18, "0：主电路未充电 1：主电路充电但伺服未使能 2：存在报警 3：主电路充电且伺服正在运行"},
        {19, "0：电压过低 1：电压正常 2：存在报警"},
    };
    // An entry missing from the remarks map must be an empty string.
    for (int i = 0; i < kStatusRowCount; ++i) {
        EXPECT_STREQ(g_StatusNames[i], names[i]) << "entry " << i;
        const auto remark = remarks.find(i);
        EXPECT_EQ(g_StatusRemarks[i], remark == remarks.end() ? std::string() : remark->second)
            << "entry " << i;
    }
    EXPECT_STREQ(g_StatusNames[kStatusRowCount], "");
}

} // namespace
