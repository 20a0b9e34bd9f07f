#include "plant/PlantAside.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "drive/LinkRecorder.h"
#include "drive/Transactions.h"
#include "link/LineState.h"
#include "link/SerialLink.h"
#include "link/TcpTransport.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "plant/PlantLinkText.h"
#include "parameters/DriveValues.h"

namespace plant {

namespace {

LinkFailure Read(int first, int count, int32_t* out) {
    LinkFailure f = ReopenLink(3, first, count);
    return f.Ok() ? TryReadRegisters(first, count, out) : f;
}

// Holds the port and points this thread's requests at another address; SLAVE keeps naming the
// active drive throughout.
class AddressAside {
  public:
    explicit AddressAside(int address) : m_lock(SerialPortLock()), m_active(g_SerialSettings.SLAVE.load()) {
        SetThreadSlaveOverride(address);
    }
    ~AddressAside() { SetThreadSlaveOverride(0); }
    AddressAside(const AddressAside&) = delete;
    AddressAside& operator=(const AddressAside&) = delete;
    int Active() const { return m_active; }

  private:
    std::lock_guard<std::recursive_mutex> m_lock;
    int m_active;
};

// One row of the active drive's record of its values, kept while a write to another drive passes
// through it: the write takes the other drive's value before from it and leaves its value in it.
class RecordRowAside {
  public:
    RecordRowAside(ParameterGroup group, int row, int32_t otherBefore)
        : m_group(group), m_row(row), m_known(g_DriveValues.IsKnown(group, row)),
          m_value(g_DriveValues.Get(group, row)) {
        g_DriveValues.Set(group, row, otherBefore);
    }
    ~RecordRowAside() {
        if (m_known)
            g_DriveValues.Set(m_group, m_row, m_value);
        else
            g_DriveValues.Forget(m_group, m_row);
    }
    RecordRowAside(const RecordRowAside&) = delete;
    RecordRowAside& operator=(const RecordRowAside&) = delete;

  private:
    ParameterGroup m_group;
    int m_row;
    bool m_known;
    int32_t m_value;
};

bool ReadValuesHeld(ParameterSet* values, std::string* why) {
    ParameterSet set = ParameterSet::FactoryDefaults();
    for (const ParameterBlock& block : kParameterBlocks) {
        int32_t words[125] = {};
        const LinkFailure f = Read(block.firstRegister, block.count, words);
        if (!f.Ok()) {
            if (why) *why = FailureText(f);
            return false;
        }
        for (int i = 0; i < block.count; ++i)
            set.Set(static_cast<ParameterGroup>(block.group), block.firstRow + i, words[i]);
    }
    *values = std::move(set);
    return true;
}

} // namespace

bool ReadValuesAside(int address, ParameterSet* values, std::string* why) {
    AddressAside aside(address);
    return ReadValuesHeld(values, why);
}

namespace {

// How long another drive's status read waits for its reply to begin: a drive answers within
// milliseconds, and the request and the reply each take their time on the line at its bit rate
// (behind a gateway the reply begins only once the gateway has it whole). A drive that has not
// begun by then is no reply for this round: the active drive's commands wait behind the read.
int StatusFirstByteMs() {
    constexpr int kTurnaroundMs = 300;
    const int baud = std::max(1200, static_cast<int>(g_SerialSettings.BO));
    const int bytes = 8 + 5 + 2 * kMonitorWordCount;
    return kTurnaroundMs + (bytes * 11 * 1000 + baud - 1) / baud;
}

} // namespace

DriveState ReadDriveStateAside(const PlantDrive& drive) {
    AddressAside aside(drive.address);
    DriveState state;
    int32_t words[kMonitorWordCount] = {};
    LinkFailure read;
    {
        ShortFirstByteWait wait(StatusFirstByteMs());
        read = Read(kMonitorFirstRegister, kMonitorWordCount, words);
    }
    state.online = read.Ok();
    state.readAtMs = NowUtcMs();
    if (!state.online) {
        state.failure = FailureText(read);
        return state;
    }
    state.alarm = words[kAlarmWord];
    state.valuesRead = ReadValuesHeld(&state.values, &state.failure);
    if (state.valuesRead) state.differences = Differences(drive.reference, state.values);
    return state;
}

bool ProbeAside(int address, int timeoutMs) {
    AddressAside aside(address);
    // As a bus scan: a silent address costs little more than the time-out.
    ShortFirstByteWait wait(timeoutMs);
    int32_t words[kMonitorWordCount] = {};
    return Read(kMonitorFirstRegister, kMonitorWordCount, words).Ok();
}

DownloadSummary DownloadReferenceAside(const PlantDrive& drive, WriteSource source,
                                       const DownloadProgress& progress) {
    AddressAside aside(drive.address);
    const bool activeDrive = aside.Active() == drive.address;
    const auto writeRow = [&](const RowResult& r) {
        RowWrite w;
        const int reg = RegisterAddress(r.group, r.row);
        // The active drive's own rows are its record's to keep; another drive's write only passes
        // through it.
        std::optional<RecordRowAside> row;
        if (!activeDrive) row.emplace(r.group, r.row, r.before);
        if (w.written = ReopenLink(16, reg, 1); w.written.Ok())
            w.written = TryWriteRegister(reg, r.reference, source);
        if (w.written.Ok()) {
            w.readBack = Read(reg, 1, &w.back);
            if (w.readBack.Ok()) NoteWriteReadBack(static_cast<int>(r.group), r.row, w.back);
        }
        return w;
    };
    return DownloadDifferences(drive, ReadValuesHeld, writeRow, progress);
}

} // namespace plant
