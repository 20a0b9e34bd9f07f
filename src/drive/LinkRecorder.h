// What the link tells the commissioning journal, as it happens and on the thread that talks to
// the drive (the worker, or the tool's only thread):
//   - every write, twice: before its request goes out (WriteSent: the drive's value before it,
//     the value, the source carried by the command), so that a process killed while the
//     request is on the line leaves the write recorded as sent; and with its outcome
//     (WriteDone) before the transaction returns, so the record is complete before the next
//     write is sent;
//   - a later read-back of such a write (the download and the tool verify their writes);
//   - every complete read of all parameters (each block answered);
//   - every change of the alarm word seen in the monitor reads, with the reads of the last
//     kBlackBoxMs before it (kept in a ring here).
// Without a recorder (the default) nothing is recorded. The recorder is set before the worker
// starts and stays set while it runs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "link/WriteSource.h"
#include "monitor/MonitorData.h"

// The group of a write to a register outside the catalogue (its row is then the register).
constexpr int kRegisterWriteGroup = -1;
// How much of the monitor stream an alarm keeps.
constexpr int kBlackBoxMs = 10000;

struct LinkWrite {
    int64_t timeUtcMs = 0;
    std::string link; // LinkText()
    int slave = 1;
    int group = 0; // ParameterGroup code, or kRegisterWriteGroup
    int row = 0;   // catalogue row, or the register
    bool beforeKnown = false;
    int32_t before = 0;
    int32_t written = 0;
    WriteSource source = WriteSource::ToolCommand;
    bool ok = false;
    std::string cause; // why it failed; empty when ok
};

struct LinkMonitorRead {
    int64_t timeUtcMs = 0;
    std::array<int32_t, kMonitorWordCount> words{};
};

class LinkRecorder {
  public:
    virtual ~LinkRecorder() = default;
    // The request is about to go out (write.ok and write.cause not yet known). Returns a ticket
    // for WriteDone.
    virtual uint64_t WriteSent(const LinkWrite& write) = 0;
    // The write of that ticket ended: write.ok, and write.cause when it failed.
    virtual void WriteDone(uint64_t ticket, const LinkWrite& write) = 0;
    // The register of a write reported earlier (the latest of that row to that address) was read
    // back: the drive holds readBack.
    virtual void WriteReadBack(int slave, int group, int row, int32_t readBack) = 0;
    // values: every catalogued parameter, P3 then P4 then PA, each in catalogue row order.
    virtual void AllParametersRead(int64_t timeUtcMs, const std::string& link, int slave,
                                   const std::vector<int32_t>& values) = 0;
    // now: the read that showed the new code; history: the reads of the kBlackBoxMs before it
    // and now itself, oldest first.
    virtual void AlarmChanged(const std::string& link, int slave, int previousCode,
                              const LinkMonitorRead& now, const std::vector<LinkMonitorRead>& history) = 0;
};

// nullptr: nothing is recorded.
void SetLinkRecorder(LinkRecorder* recorder);
LinkRecorder* ActiveLinkRecorder();

// The link in use, as the journal names it: the serial device ("/dev/ttyUSB0"), or the gateway
// ("tcp 192.168.1.5:502", "rtu-over-tcp 192.168.1.5:4001").
std::string LinkText();
// Now, UTC milliseconds since 1970.
int64_t UtcNowMs();

// Called by the transactions and the tool's monitor: one successful monitor read of the
// configured address. Keeps the ring and reports a change of the alarm word. The first read of
// an address counts as a change from "no alarm".
void NoteMonitorRead(const int32_t* words);
// Called after a read-back of a written row (the download, the tool) with what the drive holds.
void NoteWriteReadBack(int group, int row, int32_t readBack);
// Forgets the monitor history and the alarm words seen (tests).
void ForgetMonitorHistory();
