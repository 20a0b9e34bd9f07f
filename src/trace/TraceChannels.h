// What a trace can record: the words of the monitor block by name (wide values joined as the
// monitor page joins them) and single input and output terminals, the register span that covers a
// choice of them, and the line's limit for reading that span back to back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trace {

struct Channel {
    std::string name;          // as the command line names it: "speed", "in3"
    int word = 0;              // first monitor word
    int words = 1;             // 1, or 2 for a 32-bit value (low half first)
    int bit = -1;              // 0..7: one terminal of an input or output word
    bool unsignedWord = false; // the temperature: 0..65535
    const char* unit = "";     // "rpm", "A", ... (empty: a count, a code or a state)
    const char* label = "";    // the window's name of it
};

// Every channel there is, in the monitor block's order, the terminals last.
const std::vector<Channel>& AllChannels();
// The channel of this name, or none.
std::optional<Channel> FindChannel(const std::string& name);
// "speed,current" into channels; false with *bad naming the first unknown or repeated name.
bool ParseChannelList(const std::string& list, std::vector<Channel>* out, std::string* bad);

// The smallest run of monitor registers that covers every channel: first register and count.
struct Span {
    int first = 0; // a register (0x1000 + word)
    int count = 0;
};
Span CoveringSpan(const std::vector<Channel>& channels);

// Whether every word of the channels lies within the span (a span read back from a file may not).
bool SpanCovers(const Span& span, const std::vector<Channel>& channels);

// The channel's value from the span's words (word i of the span is register span.first + i, as
// the link decodes it: signed 16 bits).
int64_t ChannelValue(const Channel& channel, const Span& span, const int32_t* spanWords);

// Reads a second of span reads the serial line can carry back to back: the request (8
// characters), the drive's turnaround of at least the silence between frames, the reply (5 + 2 x
// count characters) and the silence before the next request. A character is start bit, data bits,
// parity and stop bits; the silence 3.5 characters, 1.75 ms above 19200 bit/s.
double WireReadsPerSecond(int baud, int parity, int dataBits, int stopBits, int count);

} // namespace trace
