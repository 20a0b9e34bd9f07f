// The parameter catalogue: row counts, row order and numbering, register addresses, ranges and
// defaults, a sample of exact texts, look-up by number text, clamping and the value store's start.
#include "parameters/Catalogue.h"
#include "parameters/DriveRows.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The three groups the catalogue holds, for the tests that walk every row.
constexpr ParameterGroup kGroups[] = {ParameterGroup::P3, ParameterGroup::P4, ParameterGroup::PA};

std::string Description(ParameterGroup group, int row) {
    return GetParameterRow(group, row).description;
}

// The parameter numbers that have a row, as inclusive runs, in row order.
std::vector<int> NumbersOf(std::initializer_list<std::pair<int, int>> runs) {
    std::vector<int> numbers;
    for (const auto& [first, last] : runs)
        for (int n = first; n <= last; ++n)
            numbers.push_back(n);
    return numbers;
}

} // namespace

// The counts match the runs in the next test: P3 gives 6 + 11 + 16 = 33; P4 gives 26 + 8 = 34; PA
// gives 10 + 40 + 3 + 11 + 22 + 4 + 4 = 94.
TEST(Catalogue, RowCountsPerGroup) {
    EXPECT_EQ(RowCount(ParameterGroup::P3), 33);
    EXPECT_EQ(RowCount(ParameterGroup::P4), 34);
    EXPECT_EQ(RowCount(ParameterGroup::PA), 94);
}

TEST(Catalogue, NumberTextsFollowTheCataloguedRunsInOrder) {
    const std::pair<ParameterGroup, std::vector<int>> expected[] = {
        {ParameterGroup::P3, NumbersOf({{0, 5}, {13, 23}, {30, 45}})},
        {ParameterGroup::P4, NumbersOf({{0, 25}, {32, 39}})},
        {ParameterGroup::PA,
         NumbersOf({{0, 9}, {11, 50}, {53, 55}, {57, 67}, {71, 92}, {94, 97}, {99, 102}})},
    };
    for (const auto& [group, numbers] : expected) {
        // Asserted rather than expected, because the loop below indexes numbers by row and would
        // read past its end if the counts differed.
        ASSERT_EQ(static_cast<int>(numbers.size()), RowCount(group)) << GroupName(group);
        for (int row = 0; row < RowCount(group); ++row) {
            // The text is the group name, a hyphen and the number; for P3 row 6 that is "P3-13",
            // because rows 0 to 5 hold P3-0 to P3-5. ParseParameterNumber must return the number
            // again.
            const std::string want = std::string(GroupName(group)) + "-" + std::to_string(numbers[row]);
            EXPECT_EQ(GetParameterRow(group, row).number, want) << "row " << row;
            EXPECT_EQ(ParseParameterNumber(GetParameterRow(group, row).number), numbers[row]);
        }
    }
}

TEST(Catalogue, DefaultsLieWithinRangesAndTextsArePresent) {
    for (ParameterGroup group : kGroups) {
        for (int row = 0; row < RowCount(group); ++row) {
            const ParameterRow& r = GetParameterRow(group, row);
            SCOPED_TRACE(r.number);
            // Checks min <= default <= max for every row. The SCOPED_TRACE above names the failing
            // row's number.
            EXPECT_LE(r.minimum, r.factoryDefault);
            EXPECT_LE(r.factoryDefault, r.maximum);
            EXPECT_STRNE(r.name, "");
            EXPECT_STRNE(r.description, "");
            // No description may contain a carriage return; lines are separated by '\n' alone.
            EXPECT_EQ(std::string(r.description).find('\r'), std::string::npos);
        }
    }
}

// The rows follow the gaps in the numbering. PA-11 is row 10 because PA-10 has no row. PA-53 is
// row 50, after the 10 + 40 rows for PA-0..9 and PA-11..50. PA-60 is row 56, since PA-53..55 fill
// rows 50 to 52 and PA-57 starts at row 53. The lower-case "pa-5" shows that the group name is
// matched without regard to case.
TEST(Catalogue, LookupByNumberGoesThroughTheRowIndex) {
    struct Case {
        const char* text;
        ParameterGroup group;
        int row;
    };
    const Case cases[] = {
        {"P3-0", ParameterGroup::P3, 0},    {"P3-13", ParameterGroup::P3, 6},
        {"P3-30", ParameterGroup::P3, 17},  {"P3-45", ParameterGroup::P3, 32},
        {"P4-32", ParameterGroup::P4, 26},  {"P4-39", ParameterGroup::P4, 33},
        {"PA-11", ParameterGroup::PA, 10},  {"PA-53", ParameterGroup::PA, 50},
        {"PA-60", ParameterGroup::PA, 56},  {"PA-71", ParameterGroup::PA, 64},
        {"PA-102", ParameterGroup::PA, 93}, {"pa-5", ParameterGroup::PA, 5},
    };
    for (const Case& c : cases) {
        ParameterGroup group = ParameterGroup::P3;
        int row = -1;
        ASSERT_TRUE(FindParameter(c.text, &group, &row)) << c.text;
        EXPECT_EQ(group, c.group) << c.text;
        EXPECT_EQ(row, c.row) << c.text;
    }
    // The row after PA-50 is PA-53: the numbers in between have no row.
    EXPECT_STREQ(GetParameterRow(ParameterGroup::PA, 49).number, "PA-50");
    EXPECT_STREQ(GetParameterRow(ParameterGroup::PA, 50).number, "PA-53");
}

// The rows the program acts on by name are the rows that hold those parameter numbers; no two
// names share a row.
TEST(Catalogue, NamedRowsHoldTheirParameterNumbers) {
    // Records each (group, row) pair it has seen, so a second name for the same row makes insert
    // return false.
    std::set<std::pair<ParameterGroup, int>> seen;
    for (const NamedRow& named : kNamedRows) {
        SCOPED_TRACE(named.number);
        ASSERT_GE(named.row, 0);
        ASSERT_LT(named.row, RowCount(named.group));
        EXPECT_STREQ(GetParameterRow(named.group, named.row).number, named.number);
        ParameterGroup group{};
        int row = -1;
        ASSERT_TRUE(FindParameter(named.number, &group, &row));
        EXPECT_EQ(group, named.group);
        EXPECT_EQ(row, named.row);
        EXPECT_TRUE(seen.insert({named.group, named.row}).second) << "two names for one row";
    }
}

TEST(Catalogue, NumbersWithoutRowAreNotFound) {
    // Each text is a gap in the numbering, a number past either end, an unknown group, a group
    // name with no number, or empty.
    for (const char* text : {"PA-10", "PA-51", "PA-56", "PA-70", "PA-93", "PA-98", "PA-103", "P3-6", "P3-12",
                             "P3-29", "P3-46", "P4-26", "P4-31", "P4-40", "PB-1", "PA", ""}) {
        ParameterGroup group = ParameterGroup::P3;
        int row = -1;
        EXPECT_FALSE(FindParameter(text, &group, &row)) << text;
    }
}

// The address uses the parameter number, not the row. P3 row 6 is P3-13, giving 0x100 + 13 =
// 0x10D. P4 row 26 is P4-32, giving 0x200 + 32 = 0x220. PA has base 0, so PA row 93, which is
// PA-102, gives 102.
TEST(Catalogue, RegisterAddressIsGroupBasePlusNumber) {
    struct Case {
        ParameterGroup group;
        int row;
        int address;
    };
    const Case cases[] = {
        {ParameterGroup::P3, 0, 0x100},  {ParameterGroup::P3, 6, 0x10D},  {ParameterGroup::P3, 32, 0x12D},
        {ParameterGroup::P4, 25, 0x219}, {ParameterGroup::P4, 26, 0x220}, {ParameterGroup::PA, 0, 0},
        {ParameterGroup::PA, 10, 11},    {ParameterGroup::PA, 56, 60},    {ParameterGroup::PA, 93, 102},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RegisterAddress(c.group, c.row), c.address) << GetParameterRow(c.group, c.row).number;
}

// The input is 64-bit and the result 32-bit. Values beyond either end take the row's bound, as in
// P4-2 with 2^40 giving 30000, so the value is bound before it is narrowed rather than after.
// PA-2's cases expect 0 for every input, and PA-1 raises 0 to 40.
TEST(Catalogue, ClampToRowBindsEditsToTheRange) {
    struct Case {
        const char* text;
        int64_t value;
        int32_t clamped;
    };
    const Case cases[] = {
        {"PA-2", 5, 0},
        {"PA-2", -5, 0},
        {"PA-2", 32767, 0},
        {"P3-13", 32768, 32768},
        {"P3-14", 32768, 32768},
        {"P3-13", 40000, 32768},
        {"P3-13", -40000, -32768},
        {"PA-0", 10000, 9999},
        {"PA-0", 793, 793},
        {"PA-35", 5, 0},
        {"PA-35", -301, -300},
        {"PA-1", 0, 40},
        {"P4-2", 1LL << 40, 30000},
        {"P4-2", -(1LL << 40), -30000},
    };
    for (const Case& c : cases) {
        ParameterGroup group = ParameterGroup::P3;
        int row = -1;
        ASSERT_TRUE(FindParameter(c.text, &group, &row)) << c.text;
        EXPECT_EQ(ClampToRow(group, row, c.value), c.clamped) << c.text << " " << c.value;
    }
}

TEST(Catalogue, StoreStartsAtFactoryDefaults) {
    // The global store is built during static initialisation from the constant tables.
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 0), 793);
    // A fresh store must start at the same factory defaults as the global one.
    auto store = std::make_unique<ParameterValueStore>();
    for (ParameterGroup group : kGroups) {
        for (int row = 0; row < RowCount(group); ++row) {
            const int32_t factory = GetParameterRow(group, row).factoryDefault;
            EXPECT_EQ(g_ParameterValues.Get(group, row), factory) << GetParameterRow(group, row).number;
            EXPECT_EQ(store->Get(group, row), factory) << GetParameterRow(group, row).number;
        }
    }
    // The store keeps whatever is set, including -1 for PA-0. ResetToDefaults must then return
    // both rows to their factory values: 0 and 793.
    store->Set(ParameterGroup::P3, 6, 32768);
    store->Set(ParameterGroup::PA, 0, -1);
    EXPECT_EQ(store->Get(ParameterGroup::P3, 6), 32768);
    store->ResetToDefaults();
    EXPECT_EQ(store->Get(ParameterGroup::P3, 6), 0);
    EXPECT_EQ(store->Get(ParameterGroup::PA, 0), 793);
}

TEST(Catalogue, ExactTexts) {
    // The texts are compared exactly, including their line breaks and trailing spaces, for example
    // the space after "功能" and at the end of PA row 66.
    EXPECT_EQ(Description(ParameterGroup::P3, 8), "对于功能8位二进制表示：\n"
                                                  "数位  功能 \n"
                                                  "bit7  CZERO\n"
                                                  "bit6  ZCLAMP\n"
                                                  "bit5  TCW\n"
                                                  "bit4  TCCW\n"
                                                  "bit3  CWL\n"
                                                  "bit2  CCWL\n"
                                                  "bit1  ARST\n"
                                                  "bit0  SON");
    EXPECT_EQ(Description(ParameterGroup::P3, 12), "对于功能8位二进制表示：\n"
                                                   "数位  功能 \n"
                                                   "bit7  NULL\n"
                                                   "bit6  NULL\n"
                                                   "bit5  NULL\n"
                                                   "bit4  NULL\n"
                                                   "bit3  NULL\n"
                                                   "bit2  NULL\n"
                                                   "bit1  ORGP\n"
                                                   "bit0  SHOM");
    // For this row the name field itself holds a two-line text.
    EXPECT_STREQ(GetParameterRow(ParameterGroup::P3, 24).name, "0：单圈+多圈位置整体 64 位数据 \n"
                                                               "1：分为单圈位置和多圈位置");
    EXPECT_EQ(Description(ParameterGroup::P4, 3),
              "1. 设定第 1 段内部位置的位置脉冲数。\n"
              "2. 内部位置指令 1 = 第 1 段内部位置圈数设定值+ 第 1 段内部位置脉冲数设定值");
    EXPECT_EQ(Description(ParameterGroup::P4, 24),
              "1. 设定第 8 段内部位置的位置脉冲数。\n"
              "2. 内部位置指令 8 = 第 8 段内部位置圈数设定值+ 第 8 段内部位置脉冲数设定值");
    EXPECT_EQ(Description(ParameterGroup::PA, 66),
              "设置为：\n"
              "0：8，N，2（MODBUS, RTU)；\n"
              "1：8，E，1（MODBUS, RTU)；\n"
              "2：8，O，1（MODBUS, RTU)；\n"
              "3：8，N，1（MODBUS, RTU)。\n"
              "本参数决定通讯协议，数字8表示传输的数据位为8位；英文字母N，E，O代表奇偶性：\n"
              "N：表示不使用此位；\n"
              "E：表示1偶位；\n"
              "O：表示1奇位。\n"
              "数字1或2表示通讯位为1或2个位。 ");
}

TEST(Catalogue, DescriptionRules) {
    // P3 rows without an explanation of their own show their name.
    for (int row : {3, 4, 5, 6, 7, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32})
        EXPECT_EQ(Description(ParameterGroup::P3, row), GetParameterRow(ParameterGroup::P3, row).name) << row;
    EXPECT_EQ(Description(ParameterGroup::PA, 65), GetParameterRow(ParameterGroup::PA, 65).name);
    // Every PA row has its own text; only the three further gear numerators share one pointer.
    EXPECT_EQ(Description(ParameterGroup::PA, 70), Description(ParameterGroup::PA, 71));
    EXPECT_EQ(Description(ParameterGroup::PA, 70), Description(ParameterGroup::PA, 72));
    std::set<std::string> seen;
    for (int row = 0; row < RowCount(ParameterGroup::PA); ++row) {
        if (row == 71 || row == 72) continue;
        EXPECT_TRUE(seen.insert(Description(ParameterGroup::PA, row)).second)
            << GetParameterRow(ParameterGroup::PA, row).number;
    }
}

#include "platform/NumberText.h"

namespace {

// The one whole-number reader of the command-line options, the settings and the simulator.
TEST(NumberText, WholeIntegersOnly) {
    struct Case {
        const char* text;
        bool hex;
        bool ok;
        long long value;
    };
    // The cases check these rules. The whole text must be the number, so spaces, trailing letters,
    // a lone sign and an empty text all fail. A leading + or - is accepted. Values past the range
    // of long long fail rather than wrap. A 0x or 0X prefix is read only when hex is asked for;
    // "0x8000000000000000" fails because it is one past the largest long long.
    const Case cases[] = {
        {"9600", false, true, 9600},
        {"-9600", false, true, -9600},
        {"+5", false, true, 5},
        {"0", false, true, 0},
        {"9223372036854775807", false, true, 9223372036854775807LL},
        {"-9223372036854775808", false, true, -9223372036854775807LL - 1},
        {"9223372036854775808", false, false, 0},
        {"99999999999999999999999", false, false, 0},
        {"", false, false, 0},
        {"-", false, false, 0},
        {"abc", false, false, 0},
        {"9600abc", false, false, 0},
        {" 9600", false, false, 0},
        {"96 00", false, false, 0},
        {"0x1000", false, false, 0},
        {"0x1000", true, true, 4096},
        {"0X1f", true, true, 31},
        {"-0x10", true, true, -16},
        {"0x", true, false, 0},
        {"0xfg", true, false, 0},
        {"0x8000000000000000", true, false, 0},
    };
    for (const Case& c : cases) {
        long long value = 0;
        EXPECT_EQ(ParseWholeInteger(c.text, &value, c.hex), c.ok) << c.text;
        // The value is checked only when parsing succeeds; the test sets no expectation for it on
        // failure.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

} // namespace
