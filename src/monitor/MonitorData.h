// The drive's live state (the 28-word monitor block), how its words combine into values and
// text, and the constant text tables shown beside them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

constexpr int kMonitorWordCount = 28;
constexpr int kMonitorFirstRegister = 0x1000;
constexpr int kTextTableSize = 1024;
constexpr int kStatusRowCount = 21;

// Word i holds register 0x1000 + i, sign-extended from 16 bits. Written by the worker thread
// word by word, read by the window timers; each word is read and written whole.
extern std::atomic<int32_t> g_MonitorBlock[kMonitorWordCount];

// True once a good monitor read has filled the block in this run; until then the block holds no
// drive's values and the windows show none.
extern std::atomic<bool> g_bMonitorBlockRead;
// The good monitor reads made in this run; the chart adds a point only for a new one.
extern std::atomic<unsigned> g_nMonitorReads;
// Called by the link after a good monitor read filled the block: sets both of the above.
void NoteMonitorBlockFilled();
// The text shown in place of a value that has not been read: "—".
extern const char* const kNoValueText;

// One good monitor read as the link received it: the wall-clock time of its reply and a copy of
// the block it filled.
struct MonitorSample {
    std::chrono::system_clock::time_point time;
    std::array<int32_t, kMonitorWordCount> words{};
};

// Listeners to every good monitor read, called on the thread that made the read (the worker)
// right after it filled the block. A listener must return at once (copy the sample and hand it
// on); it is never called after RemoveMonitorReadListener has returned.
using MonitorReadListener = std::function<void(const MonitorSample&)>;
int AddMonitorReadListener(MonitorReadListener listener); // a handle for the removal
void RemoveMonitorReadListener(int handle);
// Called by the link after a good monitor read: hands the current block to every listener.
void NotifyMonitorRead();

// A constant table of 1024 UTF-8 texts indexed by code; a code outside 0..1023, or one with no
// listed text, yields the empty text.
class TextTable {
  public:
    const char* operator[](int code) const;
    const char* const* m_entries; // kTextTableSize entries
};

extern const TextTable g_AlarmNames;
extern const TextTable g_AlarmRemedies;
extern const TextTable g_DiFunctionNames;
extern const TextTable g_DoFunctionNames;
extern const TextTable g_InputTerminalNames;
extern const TextTable g_OutputTerminalNames;
extern const TextTable g_MonitorItemNames;
extern const TextTable g_StatusTitles;
extern const TextTable g_StatusNames;   // status row r uses entry r-1
extern const TextTable g_StatusRemarks; // status row r uses entry r-1

int32_t ComposeInt32(int32_t lowWord, int32_t highWord);
int64_t ComposeInt64(int32_t w0, int32_t w1, int32_t w2, int32_t w3);
std::string FormatTerminalBits(int32_t word);
// Value text of status row 1..21 from the current monitor block; empty for other rows.
std::string FormatStatusValue(int statusRow);
// The same from a copy of the block.
std::string FormatStatusValue(int statusRow, const std::array<int32_t, kMonitorWordCount>& words);
