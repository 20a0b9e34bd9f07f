/*
 * Drives the plant through the active link itself. It switches the shared link to a plant link and
 * points the address in use (SLAVE) at each drive. It then reads or downloads through the ordinary
 * commands and value store. DownloadDifferences is the download procedure shared with the aside
 * calls: given a whole-set reader and a per-row writer, it finds the differing rows, writes the
 * in-range ones with read-back checks, and reads again to decide equality.
 */
#include "plant/PlantRounds.h"

#include <chrono>
#include <mutex>

#include "link/Exchange.h"
#include "drive/LinkRecorder.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "link/TcpTransport.h"
#include "drive/DriveCommands.h"
#include "drive/Transactions.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "plant/PlantLinkText.h"

namespace plant {

namespace {

// The port lock is held across reopen and read so no other thread's request interleaves; a failed
// reopen is returned as the read's failure.
LinkFailure ReadMonitorWords(int32_t* words) {
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    LinkFailure f = ReopenLink(3, kMonitorFirstRegister, kMonitorWordCount);
    return f.Ok() ? TryReadRegisters(kMonitorFirstRegister, kMonitorWordCount, words) : f;
}

LinkFailure ReadRow(ParameterGroup group, int row, int32_t* value) {
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    const int reg = RegisterAddress(group, row);
    LinkFailure f = ReopenLink(3, reg, 1);
    return f.Ok() ? TryReadRegisters(reg, 1, value) : f;
}

} // namespace

bool UseLink(const PlantLink& l, std::string* why) {
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    SetSettingsSaving(false);
    // Both transports are closed first, so switching between serial and gateway never leaves the
    // old one open.
    g_SerialPort.Close();
    TcpClose();
    SetLinkTiming(static_cast<LinkTiming>(l.timing), l.responseMs);
    if (l.kind != LinkKind::Serial) {
        SetLinkFraming(l.kind == LinkKind::Tcp ? LinkFraming::Tcp : LinkFraming::RtuOverTcp, l.host,
                       l.tcpPort);
        // Connecting up front reports an unreachable gateway here rather than at the first read.
        const LinkFailure f = ReopenLink(0, 0, 0);
        if (!f.Ok()) {
            if (why) *why = "cannot connect to " + GatewayText() + ": " + f.detail;
            return false;
        }
        return true;
    }
    SetLinkFraming(LinkFraming::Rtu);
    SetSerialPortPath(l.port);
    if (g_SerialSettings.COM == 0) g_SerialSettings.COM = 1;
    if (OpenSerialPortPath(l.port, l.baud, l.parity, l.data, l.stop) != 1) {
        if (why) *why = "cannot open " + l.port;
        return false;
    }
    return true;
}

void UseAddress(int address) {
    g_SerialSettings.SLAVE = address;
}

bool ProbeAddress(int address, int timeoutMs) {
    // As a bus scan.
    ShortFirstByteWait wait(timeoutMs);
    // Unlike the aside override, this changes the address for every reader, and it stays changed
    // after the probe.
    UseAddress(address);
    int32_t words[kMonitorWordCount] = {};
    return ReadMonitorWords(words).Ok();
}

bool ReadAllValues(ParameterSet* values, std::string* why) {
    CSerialCommandIntRead read;
    if (read.Execute() != 1) {
        if (why) *why = FailureText(read.failure);
        return false;
    }
    // A block the drive refused kept the store's previous values: never take those for the drive's.
    if (!LastRefusedBlocks().empty()) {
        if (why) *why = "the drive refused a block: " + DescribeReply(LastRefusedBlocks().front().reply);
        return false;
    }
    *values = ParameterSet::FromStore();
    return true;
}

DriveState ReadDriveState(const PlantDrive& drive, bool values) {
    DriveState state;
    UseAddress(drive.address);
    int32_t words[kMonitorWordCount] = {};
    const LinkFailure read = ReadMonitorWords(words);
    state.online = read.Ok();
    state.readAtMs = NowUtcMs();
    if (!state.online) {
        state.failure = FailureText(read);
        return state;
    }
    state.alarm = words[kAlarmWord];
    // The caller asked for the monitor block alone; valuesRead is not set.
    if (!values) return state;
    state.valuesRead = ReadAllValues(&state.values, &state.failure);
    if (state.valuesRead) state.differences = Differences(drive.reference, state.values);
    return state;
}

int DownloadSummary::Verified() const {
    int n = 0;
    for (const RowResult& r : rows)
        n += r.verified ? 1 : 0;
    return n;
}

int DownloadSummary::Failed() const {
    int n = 0;
    for (const RowResult& r : rows)
        n += !r.verified && !r.failure.empty() ? 1 : 0;
    return n;
}

DownloadSummary DownloadDifferences(const PlantDrive& drive,
                                    const std::function<bool(ParameterSet*, std::string*)>& readAll,
                                    const std::function<RowWrite(const RowResult&)>& writeRow,
                                    const DownloadProgress& progress) {
    DownloadSummary summary;
    ParameterSet current;
    // If the first read fails, read stays false and no row is written.
    if (!readAll(&current, &summary.failure)) return summary;
    summary.read = true;
    for (const ParameterDifference& d : Differences(drive.reference, current))
        summary.rows.push_back({d.group, d.row, d.reference, d.drive, false, false, {}});
    const int total = static_cast<int>(summary.rows.size());
    if (total == 0) {
        summary.equal = true;
        return summary;
    }
    for (int i = 0; i < total; ++i) {
        RowResult& r = summary.rows[static_cast<size_t>(i)];
        // Progress is asked before each row; false stops the loop, so stopping at i=2 of 5 leaves
        // rows 2 to 4 unsent and without a reason.
        if (progress && !progress(i, total)) {
            summary.cancelled = true;
            break;
        }
        const ParameterRow& info = GetParameterRow(r.group, r.row);
        // The catalogue's range is checked before sending, so an out-of-range reference is never
        // written.
        if (r.reference < info.minimum || r.reference > info.maximum) {
            r.failure = "reference " + std::to_string(r.reference) + " is out of range " +
                        std::to_string(info.minimum) + " to " + std::to_string(info.maximum) + ", not sent";
            continue;
        }
        const RowWrite w = writeRow(r);
        if (!w.written.Ok()) {
            r.failure = "writing failed: " + FailureText(w.written);
            continue;
        }
        r.written = true;
        if (!w.readBack.Ok()) {
            r.failure = "reading back failed: " + FailureText(w.readBack);
            continue;
        }
        // Compared in 16 bits as the drive stores them: a reference of -1 and a read-back of 65535
        // are both 0xFFFF and count as verified.
        if (static_cast<uint16_t>(w.back) != static_cast<uint16_t>(r.reference)) {
            r.failure = "reads back " + std::to_string(w.back);
            continue;
        }
        r.verified = true;
    }
    // After a cancel, the final total-of-total call is not made.
    if (progress && !summary.cancelled) progress(total, total);
    // Whether the drive now holds its whole reference: read afresh, not assumed from the rows.
    ParameterSet after;
    std::string why;
    if (readAll(&after, &why))
        summary.equal = Differences(drive.reference, after).empty();
    else if (summary.failure.empty())
        summary.failure = "reading afterwards failed: " + why;
    return summary;
}

DownloadSummary DownloadReference(const PlantDrive& drive, WriteSource source,
                                  const DownloadProgress& progress) {
    UseAddress(drive.address);
    const auto writeRow = [source](const RowResult& r) {
        RowWrite w;
        // The write command is given only row, group and source, not the value, so the reference
        // is put in the shared store first.
        g_ParameterValues.Set(r.group, r.row, r.reference);
        CSerialCommandIntWrite write(static_cast<uint16_t>(r.row), static_cast<uint16_t>(r.group), source);
        write.Execute();
        w.written = write.failure; // not Ok exactly when the command failed
        if (!w.written.Ok()) return w;
        // A separate request reads the row back instead of trusting the write's acknowledgement.
        w.readBack = ReadRow(r.group, r.row, &w.back);
        if (w.readBack.Ok()) NoteWriteReadBack(static_cast<int>(r.group), r.row, w.back);
        return w;
    };
    return DownloadDifferences(drive, ReadAllValues, writeRow, progress);
}

} // namespace plant
