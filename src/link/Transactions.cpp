/*
 * Runs the worker's transactions with the drive as Modbus RTU frames on the serial port. Each
 * command's Execute takes the port lock, reopens the port with the stored settings and runs one
 * transaction. A transaction discards stale input, sends a request from the shared frame builder,
 * waits a fixed 100 ms, then reads a reply of known length. A reply counts only when address, CRC,
 * function code, byte count and length all match, and most failures close the port so that the
 * next reopen starts afresh.
 */
#include "link/Transactions.h"

#include <cstring>

#include "link/ModbusFrame.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "parameters/DriveValues.h"

// Each entry is group code, first register, register count and first row within the group. For
// example, {2, 11, 40, 10} reads registers 11..50 into rows 10..49 of group 2.
const ParameterBlock kParameterBlocks[kParameterBlockCount] = {
    {2, 0, 10, 0},     {2, 11, 40, 10},    {2, 53, 3, 50},    {2, 57, 11, 53},
    {2, 71, 22, 64},   {2, 94, 4, 86},     {2, 99, 4, 90},    {0, 0x100, 6, 0},
    {0, 0x10D, 11, 6}, {0, 0x11E, 16, 17}, {1, 0x200, 26, 0}, {1, 0x220, 8, 26},
};

const char* const kMonitorReadFailedText = "监控数据读取失败";

namespace {

// Every request and reply check here uses address 1, not the SLAVE setting.
constexpr uint8_t kSlave = 1;
CModbusFrame g_frame; // only the worker builds requests

// Callers treat a false result as failure and close the port.
bool Wait(int ms) {
    return CSerialCommandPool::GetInstance().WorkerSleep(ms);
}

// Discards stale input (a late answer to an earlier request), then sends the request.
size_t SendRequest(const uint8_t* request, size_t length) {
    if (!request || !g_SerialPort.IsOpen()) return 0;
    g_SerialPort.DiscardInput();
    const size_t written = g_SerialPort.Write(request, length);
    return written == length ? written : 0;
}

size_t ReadReply(uint8_t* buffer, size_t bufferSize, size_t expected) {
    // Zeroing the whole buffer makes bytes past what arrives read as 0; at most expected bytes are
    // read.
    std::memset(buffer, 0, bufferSize);
    return g_SerialPort.IsOpen() ? g_SerialPort.Read(buffer, expected) : 0;
}

// A whole frame from our slave: right address and a CRC that matches what arrived.
bool IsIntactFrame(const uint8_t* reply, size_t got) {
    return got >= 4 && reply[0] == kSlave && CModbusFrame::CheckCrc(reply, got);
}

int Fail() {
    // Closing makes the next command's ReopenSerialPort open the port again.
    g_SerialPort.Close();
    return 0;
}

} // namespace

int ReadAllParameters() {
    // The retry budget is shared by all twelve blocks: two retries in the whole read, and the
    // third failure ends it with the port closed.
    int retries = 0;
    uint8_t reply[255];
    for (const ParameterBlock& block : kParameterBlocks) {
        const auto group = static_cast<ParameterGroup>(block.group);
        // Address, function and byte count, two bytes per register, then two CRC bytes: 40
        // registers give 85.
        const size_t expected = 5 + 2 * static_cast<size_t>(block.count);
        for (;;) {
            const size_t written =
                SendRequest(g_frame.BuildReadRequest(kSlave, block.firstRegister, block.count), 8);
            if (!Wait(100)) return Fail();
            bool retry = written == 0;
            if (!retry) {
                const size_t got = ReadReply(reply, sizeof reply, expected);
                // A silent drive fails at once, with no retry.
                if (got == 0) return Fail();
                const bool intact = IsIntactFrame(reply, got);
                // The rows keep their earlier values.
                if (intact && reply[1] != 3) break; // an exception or other answer: keep the block's rows
                if (intact && reply[2] == 2 * block.count && got == expected) {
                    for (int i = 0; i < block.count; ++i)
                        g_ParameterValues.Set(group, block.firstRow + i,
                                              CModbusFrame::DecodeRegister(reply, 2 + 2 * i));
                    break;
                }
                retry = true; // wrong byte count, corrupted or cut short
            }
            if (retries >= 2) return Fail();
            ++retries;
        }
    }
    // After a full read the port is closed and every value is copied into g_DriveValues.
    g_SerialPort.Close();
    g_DriveValues.TakeAllFrom(g_ParameterValues);
    return 1;
}

int ReadMonitorBlock() {
    uint8_t reply[255];
    const size_t written =
        SendRequest(g_frame.BuildReadRequest(kSlave, kMonitorFirstRegister, kMonitorWordCount), 8);
    if (!Wait(100) || written == 0) return Fail();
    std::memset(reply, 0, sizeof reply);
    // The monitor reply is read with long time-outs; the port stays open after a good reply.
    ApplyLongTimeouts();
    const size_t expected = 5 + 2 * kMonitorWordCount;
    const size_t got = ReadReply(reply, sizeof reply, expected);
    if (got == 0) return Fail();
    if (!(IsIntactFrame(reply, got) && reply[1] == 3 && reply[2] == 2 * kMonitorWordCount &&
          got == expected)) {
        // Bad replies are counted across calls, and any good reply resets the count. Counts 0, 1
        // and 2 are only incremented, so the fourth bad reply in a row shows the message and stops
        // monitoring.
        if (g_nMonitorBadReplies < 3) {
            ++g_nMonitorBadReplies;
        } else {
            ShowWorkerMessageBox(kMonitorReadFailedText);
            g_bMonitoring = 0;
        }
        return Fail();
    }
    g_nMonitorBadReplies = 0;
    for (int i = 0; i < kMonitorWordCount; ++i)
        g_MonitorBlock[i] = CModbusFrame::DecodeRegister(reply, 2 + 2 * i);
    return 1;
}

int ProbeLink() {
    uint8_t reply[255];
    // The probe reads one register at address 0, so the reply is 5 + 2 = 7 bytes. The port is
    // closed whatever the outcome.
    const size_t written = SendRequest(g_frame.BuildReadRequest(kSlave, 0, 1), 8);
    bool ok = false;
    if (Wait(100) && written != 0) {
        const size_t got = ReadReply(reply, sizeof reply, 7);
        ok = got == 7 && IsIntactFrame(reply, got) && reply[1] == 3 && reply[2] == 2;
    }
    g_SerialPort.Close();
    return ok ? 1 : 0;
}

int WriteParameter(int row, int group) {
    const uint8_t* request = nullptr;
    int32_t value = 0;
    // An out-of-range group or row leaves request null, so SendRequest returns 0 and the write
    // fails.
    if (group >= 0 && group < kParameterGroupCount) {
        const auto g = static_cast<ParameterGroup>(group);
        if (row >= 0 && row < RowCount(g)) {
            value = g_ParameterValues.Get(g, row);
            request = g_frame.BuildWriteRequest(kSlave, RegisterAddress(g, row), 0, 1, &value);
        }
    }
    const size_t written = SendRequest(request, 11);
    if (!Wait(100) || written == 0) return Fail();
    uint8_t reply[18];
    std::memset(reply, 0, sizeof reply);
    if (!Wait(100)) return Fail();
    // The reply to function 16 is 8 bytes long. g_DriveValues takes the new value only once this
    // reply is confirmed.
    const size_t got = ReadReply(reply, sizeof reply, 8);
    if (!Wait(100) || got == 0) return Fail();
    if (got == 8 && IsIntactFrame(reply, got) && reply[1] == 16) {
        g_DriveValues.Set(static_cast<ParameterGroup>(group), row, value);
        return 1;
    }
    return Fail();
}

int ReadRegisters(int first, int count, int32_t* out) {
    // The 125-register limit keeps the reply within the buffer: 5 + 250 = 255 bytes.
    if (count < 1 || count > 125) return 0;
    uint8_t reply[255];
    const size_t written = SendRequest(g_frame.BuildReadRequest(kSlave, first, count), 8);
    if (!Wait(100) || written == 0) return Fail();
    const size_t expected = 5 + 2 * static_cast<size_t>(count);
    const size_t got = ReadReply(reply, sizeof reply, expected);
    if (!(got == expected && IsIntactFrame(reply, got) && reply[1] == 3 && reply[2] == 2 * count))
        return Fail();
    for (int i = 0; i < count; ++i)
        out[i] = CModbusFrame::DecodeRegister(reply, 2 + 2 * i);
    return 1;
}

// Each command reopens the port with the stored settings first; the whole transaction holds the
// port lock so that an open from the window's thread never lands in the middle of it.
int CSerialCommandIntRead::Execute() {
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    if (ReopenSerialPort() != 1) return 0;
    return ReadAllParameters();
}

int CSerialCommandIntReadMonitor::Execute() {
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    if (ReopenSerialPort() != 1) return 0;
    return ReadMonitorBlock();
}

int CSerialCommandIntReadTEXT::Execute() {
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    if (ReopenSerialPort() != 1) return 0;
    // The probe runs only while g_bProbeAllowed is set, and it clears that flag. Otherwise the
    // command succeeds without asking the drive, and a probe's result sets g_bMonitoring.
    if (!g_bProbeAllowed) return 1;
    g_bProbeAllowed = 0;
    const int ok = ProbeLink();
    g_bMonitoring = ok == 1 ? 1 : 0;
    return ok;
}

int CSerialCommandIntWrite::Execute() {
    std::unique_lock<std::recursive_mutex> lock(SerialPortLock());
    if (ReopenSerialPort() != 1) return 0;
    const int result = WriteParameter(row, group);
    // The restart follows whether or not the write succeeded. The lock is released for the 1500 ms
    // wait so that the window's thread can use the port meanwhile. The reread's result is ignored:
    // the command returns the write's result.
    if (row == kSoftResetRow && group == static_cast<int>(ParameterGroup::PA)) {
        // The drive restarts: give it time, then switch monitoring back on and read everything anew.
        lock.unlock();
        const bool waited = Wait(1500);
        lock.lock();
        if (waited) {
            g_bMonitoring = 1;
            ReadAllParameters();
        }
    }
    return result;
}
