/*
 * Holds the shared monitor block and turns its words into display text. The link stores register
 * words into g_MonitorBlock, then NoteMonitorBlockFilled marks the read and NotifyMonitorRead
 * hands a copy of the block to the listeners. FormatStatusValue finds each of the 21 status rows'
 * first word through kStatusRowFirstWord and combines one, two or four words, depending on the
 * row. The constant text tables are built at compile time from sparse (code, text) lists and are
 * read through TextTable. The listeners sit in one list guarded by a mutex, and that lock is held
 * while they run.
 */
#include "monitor/MonitorData.h"

#include <array>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

// All zero until the first read stores words; g_bMonitorBlockRead tells readers whether these
// zeros are drive values.
std::atomic<int32_t> g_MonitorBlock[kMonitorWordCount] = {};
std::atomic<bool> g_bMonitorBlockRead{false};
std::atomic<unsigned> g_nMonitorReads{0};
const char* const kNoValueText = "—";

namespace {

using TextEntries = std::array<const char*, kTextTableSize>;

// Builds a full table at compile time from the listed (code, text) pairs; every other code
// holds the empty text, never a null pointer.
constexpr TextEntries MakeTable(std::initializer_list<std::pair<int, const char*>> listed) {
    // The array starts as null pointers, so the loop below must run before the listed texts are
    // placed. A code listed twice keeps its later text.
    TextEntries entries{};
    for (auto& entry : entries)
        entry = "";
    for (const auto& [code, text] : listed)
        entries[static_cast<std::size_t>(code)] = text;
    return entries;
}

// Alarm name by alarm code.
constexpr TextEntries kAlarmNames = MakeTable({
    {0, "无报警"},
    {1, "超速"},
    {2, "主电路过压"},
    {3, "主电路欠压"},
    {4, "位置超差"},
    {5, "驱动器过热"},
    {6, "速度放大饱和故障"},
    {7, "驱动禁止异常"},
    {8, "位置偏差计数器溢出"},
    {11, "IPM 模块故障"},
    {13, "过负载"},
    {14, "制动故障"},
    {18, "继电器开关故障"},
    {19, "抱闸延时未打开"},
    {20, "EEPROM 错误"},
    {21, "FPGA 模块故障"},
    {23, "电流采集电路故障"},
    {29, "用户转矩过载报警"},
    {38, "读写编码器EEPROM 通信失败"},
    {39, "数据 CRC 校验错误"},
    {40, "不支持机型"},
    {41, "需要切换电机型号"},
    {42, "AC 输入电压过低"},
    {47, "上电时主电路电压过高"},
    {50, "编码器通信故障"},
    {51, "编码器通信异常"},
    {52, "编码器电池电压不足报警"},
    {53, "编码器电池电压错误报警"},
    {54, "编码器错误报警"},
    {55, "CRC 校验连续 3次出错"},
    {56, "MODBUS 帧过长错误"},
    {57, "MODBUS 通讯格式异常"},
    {58, "单圈位置值错误"},
    {59, "编码器上报 CF 错误"},
});
// Remedy by alarm code; lines end with CR LF.
constexpr TextEntries kAlarmRemedies = MakeTable({
    {1, "接通控制电源时出现：\r\n1. 换伺服驱动器。\r\n2. 换伺服电机。\r\n电机运行过程中出现:\r\n "
        "正确设定输入指令脉冲。\r\n增大加/"
        "减速时间常数。\r\n正确设置。\r\n换伺服电机。\r\n换编码器电缆。\r\n1.重新设定有关增益值。\r\n2. "
        "如果增益不能设置到合适值，则减少载动惯量比率。\r\n电机刚启动时出现:\r\n1.减少负载量。\r\n 2. "
        "换更大功率的驱动器和电机。\r\n3.换伺服电机。\r\n4. 请厂家重调编码器零点。\r\n5. 正确接线。"},
    {2, "接通控制电源时出现:\r\n 换伺服驱动器。\r\n接通主电源时出现:\r\n检查供电电源。\r\n电机运行过程中出现 "
        ": \r\n1.降低启停频率。\r\n2. 增加加减速时间常数。\r\n3. 减少转矩限制值。\r\n4. 减少负载惯量。\r\n5. "
        "换更大功率的驱动器和电机。"},
    {3, "接通主电源时出现:\r\n换伺服驱动器。\r\n检查电源。\r\n电机运行过程中出现:"
        "\r\n检查电源。\r\n检查负载情况。"},
    {4, "接通控制电源时出现:\r\n换伺服驱动器。\r\n接通主电源及控制线，输入脉冲指令，电机不转动或反转 : "
        "\r\n1.重新调整编码器零点。\r\n2.更换伺服电机。\r\n电机运行过程中出现 : "
        "\r\n增加位置超差检测范围。\r\n增加增益值。\r\n降低频率。\r\n重新调整换编码器零点。\r\n1."
        "检查转矩限制值。\r\n2. 减少负载容量。\r\n3. 换更大功率的驱动器和电机。"},
    {5, "驱动器运行过程中出现:\r\n1. 降低驱动器温度。\r\n2. 换伺服驱动器。"},
    {6, "电机运行过程中出现:\r\n1. 减少负载。\r\n2. 换更大功率的驱动器和电机。\r\n3. 检查负载机械部分。"},
    {7, "检查接线。"},
    {8, "1. 检查负载机械部分。\r\n2. 检查指令脉冲。\r\n3. 检查电机是否按指令脉冲转动。"},
    {11, "接通控制电源时出现:\r\n换伺服驱动器。\r\n电机运行过程中出现 : \r\n1.检查驱动器。\r\n2. "
         "重新上电。\r\n3.更换驱动器。\r\n4.检查接线。\r\n5.正确接地。\r\n6.更换电机。\r\n7."
         "增加线路滤波器。\r\n8. 远离干扰源。"},
    {13, "接通控制电源时出现:\r\n换伺服驱动器。\r\n电机运行过程中出现 :\r\n1. 检查负载。\r\n 2. "
         "降低起停频率。\r\n3. 减少转矩限制值。 \r\n4. 换更大功率驱动器和电机。\r\n5.检查保持制动器。\r\n 6. "
         "调整增益。\r\n7. 增加加 / 减速时间。\r\n8.减少负载惯量。\r\n9.检查接线。"},
    {14, "换驱动器"},
    {18, "返厂维修"},
    {19, "减小PA94号参数值"},
    {20, "1. 换伺服驱动器。\r\n2. 经修复后，必须重新设置驱动器型号(参 PA10)，然后再恢复缺省参数。"},
    {21, "更换驱动器。"},
    {23, "更换驱动器"},
    {29, "1. 修改参数。\r\n2. 检修机械。"},
    {38, "检查接线。"},
    {39, "将对应型号的电机参数写入编码器。"},
    {40, "使用匹配的电机。"},
    {41, "手动切换型号为当前机型。"},
    {42, "检查 AC220V 输入。"},
    {47, "1. 检查 AC220V 输入。\r\n2. 换驱动器"},
    {50, "接好编码器线，重新上电。"},
    {51, "接好编码器线，重新上电。"},
    {52, "更换编码器电池。"},
    {53, "编码器电池已耗尽，必须更换。"},
    {54, "重新复位编码器。"},
    {55, "更换驱动器。"},
    {56, "1. 确认帧长.\r\n2. 增加线路滤波器，远离干扰"},
    {57, "更换驱动器。"},
    {58, "重新上电启动"},
    {59, "重新复位编码器。"},
});
// Digital-input function name by function code.
constexpr TextEntries kDiFunctionNames = MakeTable({
    {0, "无功能"},
    {1, "伺服使能"},
    {2, "报警清除"},
    {3, "正转驱动禁止"},
    {4, "反转驱动禁止"},
    {5, "正转转矩限制"},
    {6, "反转转矩限制"},
    {7, "零速箝位"},
    {8, "零指令"},
    {9, "指令取反"},
    {10, "速度选择 1"},
    {11, "速度选择 2"},
    {13, "转矩选择 1"},
    {14, "转矩选择 2"},
    {16, "复合模式控制模式设定"},
    {18, "电子齿轮选择 1"},
    {19, "电子齿轮选择 2"},
    {20, "位置偏差清除"},
    {21, "脉冲输入禁止"},
    {22, "正向寸动"},
    {23, "反向寸动"},
    {24, "0"},
    {25, "0"},
    {26, "0"},
    {27, "内部位置控制命令停止"},
    {28, "内部位置命令触发"},
    {29, "内部位置命令选择 0"},
    {30, "内部位置命令选择 1"},
    {31, "内部位置命令选择 2"},
    {33, "启动原点回归"},
    {34, "回归的原点"},
});
// Digital-output function name by function code.
constexpr TextEntries kDoFunctionNames = MakeTable({
    {1, "一直有效"},
    {2, "伺服准备好"},
    {3, "报警"},
    {4, "零速"},
    {5, "定位完成"},
    {6, "速度到达"},
    {7, "转矩到达"},
    {8, "电磁制动器"},
    {9, "伺服运行中"},
    {10, "定位接近"},
    {11, "转矩限制中"},
    {12, "速度限制中"},
    {13, "速度一致"},
    {15, "原点回归完成"},
    {16, "内部位置命令完成"},
    {18, "Z 信号输出"},
});
// Input terminal labels.
constexpr TextEntries kInputTerminalNames = MakeTable({
    {0, "I0"},
    {1, "I1"},
    {2, "I2"},
    {3, "I3"},
    {4, "I4"},
    {5, "I5"},
    {6, "I6"},
    {7, "I7"},
});
// Output terminal labels.
constexpr TextEntries kOutputTerminalNames = MakeTable({
    {0, "O0"},
    {1, "O1"},
    {2, "O2"},
    {3, "O3"},
    {4, "O4"},
    {5, "O5"},
    {6, "O6"},
    {7, "O7"},
});
// Item names of the monitor page.
constexpr TextEntries kMonitorItemNames = MakeTable({
    {0, "当前速度"},
    {1, "当前模式"},
    {2, "当前位置"},
    {3, "脉冲数"},
    {4, "母线电压"},
    {5, "电机电流"},
    {6, "驱动器温度"},
});
// Column titles of the status list.
constexpr TextEntries kStatusTitles = MakeTable({
    {0, "状态名称"},
    {1, "状态值"},
    {2, "备注"},
});
// Status list names; status row r uses entry r-1.
constexpr TextEntries kStatusNames = MakeTable({
    {0, "电机转速"},
    {1, "当前位置"},
    {2, "位置指令"},
    {3, "位置偏差"},
    {4, "电机转矩"},
    {5, "电机电流"},
    {6, "控制方式"},
    {7, "当前温度"},
    {8, "速度指令"},
    {9, "转矩指令"},
    {10, "一转中转子绝对位置"},
    {11, "输入端子状态"},
    {12, "输出端子状态"},
    {13, "编码器输入信号"},
    {14, "主电路母线电压值"},
    {15, "报警代码"},
    {16, "逻辑芯片版本号"},
    {17, "继电器吸合状态"},
    {18, "运行状态"},
    {19, "外部电压状态"},
    {20, "绝对位置"},
});
// Status list remarks; status row r uses entry r-1.
constexpr TextEntries kStatusRemarks = MakeTable({
    {6, "0-位置模式；1-速度模式；2-转矩模式"},
    {17, "0：关闭 1：打开 2：报警 "},
    {18, "0：主电路未充电 1：主电路充电但伺服未使能 2：存在报警 3：主电路充电且伺服正在运行"},
    {19, "0：电压过低 1：电压正常 2：存在报警"},
});

// First monitor word of each status row, in the order the status list walks the block: the
// position pairs and the 64-bit absolute position take several words, every other row one.
constexpr int kStatusRowFirstWord[kStatusRowCount] = {0,  1,  3,  5,  7,  8,  9,  10, 11, 12, 13,
                                                      15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

// A relaxed load reads the word whole, with no ordering against the other words or against
// g_bMonitorBlockRead.
int32_t Word(int index) {
    return g_MonitorBlock[index].load(std::memory_order_relaxed);
}

// 32 chars hold any long long: at most 19 digits, a sign and the terminator.
std::string FormatDecimal(long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld", value);
    return text;
}

} // namespace

// Each table points into a constexpr array with static storage, so constinit holds and the tables
// are ready before any dynamic initialisation.
constinit const TextTable g_AlarmNames{kAlarmNames.data()};
constinit const TextTable g_AlarmRemedies{kAlarmRemedies.data()};
constinit const TextTable g_DiFunctionNames{kDiFunctionNames.data()};
constinit const TextTable g_DoFunctionNames{kDoFunctionNames.data()};
constinit const TextTable g_InputTerminalNames{kInputTerminalNames.data()};
constinit const TextTable g_OutputTerminalNames{kOutputTerminalNames.data()};
constinit const TextTable g_MonitorItemNames{kMonitorItemNames.data()};
constinit const TextTable g_StatusTitles{kStatusTitles.data()};
constinit const TextTable g_StatusNames{kStatusNames.data()};
constinit const TextTable g_StatusRemarks{kStatusRemarks.data()};

const char* TextTable::operator[](int code) const {
    // Codes come from sign-extended words and stored values, so they may be negative or large.
    if (code < 0 || code >= kTextTableSize) return "";
    return m_entries[code];
}

// Only the low 16 bits of lowWord count, and highWord's bits above 16 shift out of the 32, so its
// sign-extension does not matter. Example: low 0x1234 and high -1 give 0xFFFF1234, which is
// -60876; low -1 and high 0 give 65535.
int32_t ComposeInt32(int32_t lowWord, int32_t highWord) {
    const uint32_t bits =
        (static_cast<uint32_t>(lowWord) & 0xFFFFu) | (static_cast<uint32_t>(highWord) << 16);
    return static_cast<int32_t>(bits);
}

// Example: w3 = -1 with the rest 0 gives -281474976710656 (-2^48); w1 = 1 with the rest 0 gives
// 65536.
int64_t ComposeInt64(int32_t w0, int32_t w1, int32_t w2, int32_t w3) {
    // The most significant word keeps its sign; the three below contribute their 16 bits each.
    uint64_t bits = static_cast<uint64_t>(static_cast<int64_t>(w3));
    bits = (bits << 16) | (static_cast<uint32_t>(w2) & 0xFFFFu);
    bits = (bits << 16) | (static_cast<uint32_t>(w1) & 0xFFFFu);
    bits = (bits << 16) | (static_cast<uint32_t>(w0) & 0xFFFFu);
    return static_cast<int64_t>(bits);
}

// The count is raised before the flag is set, both sequentially consistent, so a reader that loads
// the flag as true and then the count sees this increment.
void NoteMonitorBlockFilled() {
    g_nMonitorReads.fetch_add(1);
    g_bMonitorBlockRead = true;
}

std::string FormatTerminalBits(int32_t word) {
    // Base-2 digits of the sign-extended word, so a negative word gives the digits of its
    // magnitude (0xFFFF, which is -1, gives 1); padded to at least eight digits.
    std::string digits;
    // Zero never enters the loop and ends up as eight zeros from the padding.
    for (int32_t v = word; v != 0; v /= 2)
        digits.insert(digits.begin(), v % 2 != 0 ? '1' : '0');
    // Longer results keep all their digits; for example, 256 gives 100000000.
    if (digits.size() < 8) digits.insert(digits.begin(), 8 - digits.size(), '0');
    return digits;
}

// Copies the block once, so the two- and four-word rows combine words loaded in this one pass. It
// formats even before the first read; the list window checks g_bMonitorBlockRead itself.
std::string FormatStatusValue(int statusRow) {
    std::array<int32_t, kMonitorWordCount> words;
    for (int i = 0; i < kMonitorWordCount; ++i)
        words[static_cast<size_t>(i)] = Word(i);
    return FormatStatusValue(statusRow, words);
}

std::string FormatStatusValue(int statusRow, const std::array<int32_t, kMonitorWordCount>& words) {
    // Rows are 1-based like the grid rows; 0, negative rows and rows from 22 up yield the empty
    // string.
    if (statusRow < 1 || statusRow > kStatusRowCount) return {};
    const auto word = [&words](int index) { return words[static_cast<size_t>(index)]; };
    // Row r starts at entry r-1. For example, row 11 takes words 13 and 14, and row 21 takes words
    // 24..27, which end the block.
    const int w = kStatusRowFirstWord[statusRow - 1];
    switch (statusRow) {
    case 2:
    case 3:
    case 4:
    case 11:
        return FormatDecimal(ComposeInt32(word(w), word(w + 1)));
    case 21:
        return FormatDecimal(ComposeInt64(word(w), word(w + 1), word(w + 2), word(w + 3)));
    // A word of 253 shows 25.3. The mask reads a negative word as its unsigned 16-bit value, so -1
    // becomes 65535 and shows 6553.5.
    case 8: {
        // Tenths of a degree, read as unsigned 16 bits and divided in single precision.
        const float degrees = static_cast<float>(word(w) & 0xFFFF) / 10.0f;
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(degrees));
        return text;
    }
    case 12:
    case 13:
        // Rows 12 and 13 hold the input and output terminal words; terminal I0 or O0 is the last
        // digit.
        return FormatTerminalBits(word(w));
    default:
        // Each other row is its single sign-extended word in decimal, so 0xFFFF shows -1.
        return FormatDecimal(word(w));
    }
}

namespace {

// Handles start at 1 and only grow, so 0 never names a listener. `any` mirrors whether the list is
// non-empty; it is written under the mutex but read without it.
struct ListenerList {
    std::mutex mutex;
    std::vector<std::pair<int, MonitorReadListener>> listeners;
    int nextHandle = 1;
    std::atomic<bool> any{false};
};

ListenerList& Listeners() {
    static ListenerList list;
    return list;
}

} // namespace

int AddMonitorReadListener(MonitorReadListener listener) {
    ListenerList& list = Listeners();
    const std::lock_guard<std::mutex> lock(list.mutex);
    const int handle = list.nextHandle++;
    list.listeners.emplace_back(handle, std::move(listener));
    list.any = true;
    return handle;
}

// A handle that is unknown, or already removed, erases nothing.
void RemoveMonitorReadListener(int handle) {
    ListenerList& list = Listeners();
    // Held while listeners run, so that none runs after this returns.
    const std::lock_guard<std::mutex> lock(list.mutex);
    std::erase_if(list.listeners, [handle](const auto& entry) { return entry.first == handle; });
    list.any = !list.listeners.empty();
}

void NotifyMonitorRead() {
    ListenerList& list = Listeners();
    if (!list.any.load()) return; // the usual case: nobody listens, no lock taken
    // The copy is made before the lock is taken, so adding or removing a listener never waits on
    // it; every listener gets the same sample.
    MonitorSample sample;
    sample.time = std::chrono::system_clock::now();
    for (int i = 0; i < kMonitorWordCount; ++i)
        sample.words[static_cast<size_t>(i)] = Word(i);
    const std::lock_guard<std::mutex> lock(list.mutex);
    // Listeners run under this non-recursive mutex, so a listener must not call
    // AddMonitorReadListener or RemoveMonitorReadListener. A slow listener delays removals and the
    // caller's next read.
    for (const auto& entry : list.listeners)
        entry.second(sample);
}
