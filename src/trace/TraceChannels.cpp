/*
 * Holds the fixed table of channels a trace can record and turns names into channels. It also
 * finds the register span covering a choice of channels, reads a channel's value out of that
 * span's words, and estimates how many span reads a second the serial line can carry. The table is
 * built once and shared by every lookup, and spans and values are both measured from
 * kMonitorFirstRegister.
 */
#include "trace/TraceChannels.h"

#include <algorithm>
#include <set>

#include "link/Exchange.h"
#include "monitor/MonitorData.h"
#include "monitor/MonitorWords.h"

namespace trace {

namespace {

std::vector<Channel> MakeChannels() {
    // Fields in order: name, first word, word count, bit, unsigned, unit, label. Words 0..19
    // follow the monitor block, and position, position_cmd, deviation and rotor each take two
    // words.
    std::vector<Channel> c = {
        {"speed", 0, 1, -1, false, "rpm", "电机转速"},
        {"position", 1, 2, -1, false, "", "当前位置"},
        {"position_cmd", 3, 2, -1, false, "", "位置指令"},
        {"deviation", 5, 2, -1, false, "", "位置偏差"},
        {"torque", 7, 1, -1, false, "%", "电机转矩"},
        {"current", 8, 1, -1, false, "A", "电机电流"},
        {"mode", 9, 1, -1, false, "", "控制方式"},
        {"temperature", 10, 1, -1, true, "0.1°C", "当前温度"},
        {"speed_cmd", 11, 1, -1, false, "rpm", "速度指令"},
        {"torque_cmd", 12, 1, -1, false, "%", "转矩指令"},
        {"rotor", 13, 2, -1, false, "", "一转中转子绝对位置"},
        {"inputs", 15, 1, -1, false, "", "输入端子状态"},
        {"outputs", 16, 1, -1, false, "", "输出端子状态"},
        {"encoder", 17, 1, -1, false, "", "编码器输入信号"},
        {"bus_voltage", 18, 1, -1, false, "V", "主电路母线电压值"},
        {"alarm", 19, 1, -1, false, "", "报警代码"},
    };
    static const char* const kInputLabels[8] = {"I0", "I1", "I2", "I3", "I4", "I5", "I6", "I7"};
    static const char* const kOutputLabels[8] = {"O0", "O1", "O2", "O3", "O4", "O5", "O6", "O7"};
    // Terminal channels in0..in7 and out0..out7 each read bit j of the input or output terminal
    // word.
    for (int j = 0; j < 8; ++j)
        c.push_back({"in" + std::to_string(j), kInputTerminalWord, 1, j, false, "", kInputLabels[j]});
    for (int j = 0; j < 8; ++j)
        c.push_back({"out" + std::to_string(j), kOutputTerminalWord, 1, j, false, "", kOutputLabels[j]});
    return c;
}

} // namespace

const std::vector<Channel>& AllChannels() {
    // Built on the first call only (a function-local static) and kept, so references to it stay
    // valid for the program's life.
    static const std::vector<Channel> channels = MakeChannels();
    return channels;
}

std::optional<Channel> FindChannel(const std::string& name) {
    // Exact, case-sensitive match; returns a copy.
    for (const Channel& c : AllChannels())
        if (c.name == name) return c;
    return std::nullopt;
}

// out is cleared first and, on failure, holds the channels parsed before it. An empty list or item
// ("speed,", "speed,,current") names "" and fails, and "speed,speed" fails with *bad "speed".
bool ParseChannelList(const std::string& list, std::vector<Channel>* out, std::string* bad) {
    out->clear();
    std::set<std::string> seen;
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        const std::string name =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto channel = FindChannel(name);
        if (!channel || !seen.insert(name).second) {
            *bad = name;
            return false;
        }
        out->push_back(*channel);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

Span CoveringSpan(const std::vector<Channel>& channels) {
    if (channels.empty()) return {};
    // Example: speed (word 0) with position (words 1 and 2) gives low 0, high 2, so first is
    // kMonitorFirstRegister and count is 3. An empty choice gives {0, 0}.
    int low = kMonitorWordCount, high = -1;
    for (const Channel& c : channels) {
        low = std::min(low, c.word);
        high = std::max(high, c.word + c.words - 1);
    }
    return {kMonitorFirstRegister + low, high - low + 1};
}

bool SpanCovers(const Span& span, const std::vector<Channel>& channels) {
    for (const Channel& c : channels) {
        // at is the channel's offset within the span; every word of the channel must fit.
        const int at = kMonitorFirstRegister + c.word - span.first;
        if (at < 0 || at + c.words > span.count) return false;
    }
    return true;
}

// The span must cover the channel, since nothing here checks it. Bit channels give 0 or 1, and
// two-word channels join this word and the next through ComposeInt32. The unsigned channel masks
// to 16 bits, so -1 reads 65535.
int64_t ChannelValue(const Channel& channel, const Span& span, const int32_t* spanWords) {
    const int at = kMonitorFirstRegister + channel.word - span.first;
    const int32_t word = spanWords[at];
    if (channel.bit >= 0) return (word >> channel.bit) & 1;
    if (channel.words == 2) return ComposeInt32(word, spanWords[at + 1]);
    if (channel.unsignedWord) return word & 0xFFFF;
    return word;
}

double WireReadsPerSecond(int baud, int parity, int dataBits, int stopBits, int count) {
    // No baud or no words gives 0 reads.
    if (baud <= 0 || count < 1) return 0;
    const auto character = CharacterTime(baud, parity, dataBits, stopBits);
    const auto silence = FrameSilence(baud, character);
    // Each read takes 8 + 5 + 2 × count characters plus two frame silences; 20 words take 53
    // characters.
    const double seconds = (8.0 + 5.0 + 2.0 * count) * std::chrono::duration<double>(character).count() +
                           2.0 * std::chrono::duration<double>(silence).count();
    return 1.0 / seconds;
}

} // namespace trace
