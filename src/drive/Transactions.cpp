#include "drive/Transactions.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "link/Exchange.h"
#include "drive/LinkRecorder.h"
#include "drive/RowFailures.h"
#include "link/ModbusFrame.h"
#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "link/TcpTransport.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "parameters/DriveValues.h"

const char* const kMonitorReadFailedText = "监控数据读取失败";

namespace {

CModbusFrame g_frame; // only the worker builds requests
std::vector<RefusedBlock> g_refusedBlocks;
std::atomic<uint64_t> g_monitorReads{0};
std::mutex g_progressMutex;
ReadAllProgressHook g_progressHook;

void ReportProgress(int done, int rows) {
    ReadAllProgressHook hook;
    {
        std::lock_guard<std::mutex> lock(g_progressMutex);
        hook = g_progressHook;
    }
    if (hook) hook(done, kParameterBlockCount, rows);
}

// The configured address, read once per request.
uint8_t Slave() {
    const int32_t slave = RequestSlave();
    return static_cast<uint8_t>(slave >= 1 && slave <= 247 ? slave : 1);
}

// The failure of a request that went out, with this reply.
LinkFailure SentFailure(const uint8_t* request, const ReplyCheck& reply) {
    LinkFailure f;
    f.function = request[1];
    f.firstRegister = (request[2] << 8) | request[3];
    f.count = (request[4] << 8) | request[5];
    f.reply = reply;
    return f;
}

// Checks the reply against its request: no failure when it answers it. What the transport found
// wrong itself (a second frame, a closed connection, a wrong MBAP header) comes first.
LinkFailure Check(const uint8_t* request, size_t requestLength, const uint8_t* reply,
                  const ExchangeResult& x) {
    const ReplyCheck check = x.fault != ReplyFault::None
                                 ? ReplyCheck{x.fault, 0}
                                 : CheckReply(request, requestLength, reply, x.received);
    if (check.Ok()) return {};
    return SentFailure(request, check);
}

// The request of this exchange could not be sent.
LinkFailure NotSent(int function, int firstRegister, int count, const ExchangeResult& x) {
    return RequestNotSent(function, firstRegister, count, x.notSentWhy);
}

// Nothing came back that could be retried: no reply, a connection closed, only replies to other
// requests.
bool IsSilence(const LinkFailure& failure) {
    const ReplyFault fault = failure.reply.fault;
    return fault == ReplyFault::NoReply || fault == ReplyFault::ConnectionClosed ||
           fault == ReplyFault::WrongTransaction;
}

// The line stayed quiet after the replies taken since unaskedBefore was read, and no frame nobody
// asked for came meanwhile; otherwise one of them may have been a duplicate or a late reply: the
// request fails with ExtraFrame.
LinkFailure RepliesConfirmed(unsigned long long unaskedBefore, const uint8_t* request) {
    if (ConfirmQuietLine() && UnaskedFrameCount() == unaskedBefore) return {};
    return SentFailure(request, {ReplyFault::ExtraFrame, 0});
}

// An exchange a stop of the worker ended: whatever came, the request counts as unanswered.
LinkFailure Stopped(const uint8_t* request, const ExchangeResult& x) {
    LinkFailure f = SentFailure(request, {ReplyFault::NoReply, 0});
    f.sent = x.sent;
    f.detail = x.notSentWhy;
    return f;
}

// The last reply of a run of reads (the read of all parameters) confirmed by a read behind it
// rather than by a wait. A reply taken for one of the run's requests that was really a copy of an
// earlier reply (a duplicate, a late reply, one left on the line by an earlier process) has the
// true reply behind it, and the drive answers its requests in order: whatever the true reply's
// delay, it comes before the answer to any later request. Every request of the run but the last
// has the next one behind it, whose check of the line before it goes finds that true reply; the
// last has this trailing read of one register of its block (two when the block was one register),
// whose reply differs in length from the last reply, so that the true reply coming in its place
// fails the check instead of passing for it. Either way the run fails (and is made once more).
// The trailing read's own value is not used. It costs one short exchange (about 4 ms at 115200
// bit/s) where the wait costs 50 ms, and it catches a true reply however late, where the wait
// catches only one within its 50 ms. Over Modbus TCP (the transaction id ties each reply to its
// request) and in the fixed timing (which waits 100 ms before every read anyway) the line is
// confirmed as before.
LinkFailure LastReplyConfirmed(unsigned long long unaskedBefore, const uint8_t* lastRequest) {
    const LinkFraming framing = ActiveLinkFraming();
    if (framing == LinkFraming::Tcp ||
        (framing == LinkFraming::Rtu && ActiveLinkTiming() == LinkTiming::Fixed))
        return RepliesConfirmed(unaskedBefore, lastRequest);
    uint8_t last[8];
    std::memcpy(last, lastRequest, sizeof last);
    const int first = (last[2] << 8) | last[3];
    const int count = (last[4] << 8) | last[5];
    const int trailing = count == 1 ? 2 : 1;
    uint8_t reply[255];
    const uint8_t* request = g_frame.BuildReadRequest(Slave(), first, trailing);
    const ExchangeResult x = ExchangeFrames(ExchangeKind::Read, request, 8, reply, sizeof reply,
                                            5 + 2 * static_cast<size_t>(trailing));
    if (x.stopped) return Stopped(request, x);
    if (!x.sent) return NotSent(3, first, trailing, x);
    const LinkFailure failure = Check(request, 8, reply, x);
    // The drive fell silent: said as such. Anything else but its answer (or its refusal) to the
    // trailing read: the last reply may have been a copy.
    if (IsSilence(failure)) return failure;
    const bool answered = failure.Ok() || failure.reply.fault == ReplyFault::Exception;
    if (!answered || UnaskedFrameCount() != unaskedBefore)
        return SentFailure(last, {ReplyFault::ExtraFrame, 0});
    return {};
}

// A failed transaction leaves the port closed.
LinkFailure Fail(LinkFailure failure) {
    g_SerialPort.Close();
    return failure;
}

} // namespace

void DecodeReplyRegisters(const uint8_t* reply, int count, int32_t* out) {
    for (int i = 0; i < count; ++i)
        out[i] = CModbusFrame::DecodeRegister(reply, 2 + 2 * i);
}

void StoreBlockReply(const ParameterBlock& block, const uint8_t* reply) {
    const auto group = static_cast<ParameterGroup>(block.group);
    for (int i = 0; i < block.count; ++i) {
        const int32_t value = CModbusFrame::DecodeRegister(reply, 2 + 2 * i);
        g_ParameterValues.Set(group, block.firstRow + i, value);
        g_DriveValues.Set(group, block.firstRow + i, value);
        g_RowFailures.Succeeded(group, block.firstRow + i);
    }
}

void StoreMonitorReply(const uint8_t* reply) {
    for (int i = 0; i < kMonitorWordCount; ++i)
        g_MonitorBlock[i] = CModbusFrame::DecodeRegister(reply, 2 + 2 * i);
}

const std::vector<RefusedBlock>& LastRefusedBlocks() {
    return g_refusedBlocks;
}

uint64_t MonitorReadCount() {
    return g_monitorReads.load(std::memory_order_relaxed);
}

void SetReadAllProgressHook(ReadAllProgressHook hook) {
    std::lock_guard<std::mutex> lock(g_progressMutex);
    g_progressHook = std::move(hook);
}

namespace {

// One pass over every block: the replies that answer go to replies (the bytes after the address
// and function), a refused block to g_refusedBlocks. The failure when the read failed.
LinkFailure ReadEveryBlock(std::vector<std::vector<uint8_t>>& replies, const uint8_t** lastRequest) {
    int retries = 0;
    int rows = 0;
    uint8_t reply[255];
    for (const ParameterBlock& block : kParameterBlocks) {
        const size_t expected = 5 + 2 * static_cast<size_t>(block.count);
        auto& kept = replies[static_cast<size_t>(&block - kParameterBlocks)];
        for (;;) {
            const uint8_t* request = g_frame.BuildReadRequest(Slave(), block.firstRegister, block.count);
            *lastRequest = request;
            const ExchangeResult x =
                ExchangeFrames(ExchangeKind::Read, request, 8, reply, sizeof reply, expected);
            if (x.stopped) return Stopped(request, x);
            LinkFailure failure;
            if (!x.sent) {
                failure = NotSent(3, block.firstRegister, block.count, x);
            } else {
                failure = Check(request, 8, reply, x);
                if (failure.Ok()) {
                    kept.assign(reply, reply + expected);
                    rows += block.count;
                    break;
                }
                if (IsSilence(failure)) return failure;
                if (failure.Refused()) { // an exception or other answer: keep the block's rows
                    g_refusedBlocks.push_back({static_cast<int>(&block - kParameterBlocks), failure.reply});
                    break;
                }
                // wrong byte count, corrupted, cut short, from another slave, or a second frame: again
            }
            if (retries >= 2) return failure;
            ++retries;
        }
        ReportProgress(static_cast<int>(&block - kParameterBlocks) + 1, rows);
    }
    return {};
}

} // namespace

LinkFailure TryReadAllParameters() {
    // A whole read is stored only once it is over, its last reply has been confirmed (by a read
    // behind it, or by the line staying quiet after it: LastReplyConfirmed) and no frame nobody
    // asked for came during it: a duplicate taken for one block's reply (its values the wrong
    // registers') shows itself by the true reply behind it. Once more when one
    // came; then the read fails and stores nothing. A read that fails on a reply keeps, as it
    // always did, the blocks read before.
    std::vector<std::vector<uint8_t>> replies;
    for (int pass = 0;; ++pass) {
        g_refusedBlocks.clear();
        replies.assign(kParameterBlockCount, {});
        const unsigned long long unasked = UnaskedFrameCount();
        const uint8_t* request = nullptr;
        const LinkFailure failure = ReadEveryBlock(replies, &request);
        if (!failure.Ok()) {
            // As before, the blocks read before the failure keep what they read.
            for (int b = 0; b < kParameterBlockCount; ++b)
                if (!replies[b].empty()) StoreBlockReply(kParameterBlocks[b], replies[b].data());
            return Fail(failure);
        }
        uint8_t last[8];
        std::memcpy(last, request, sizeof last);
        const LinkFailure confirmed = LastReplyConfirmed(unasked, last);
        if (confirmed.Ok()) break;
        // Made once more after a frame nobody asked for; a drive fallen silent or a stop ends it.
        if (pass == 1 || !confirmed.sent || IsSilence(confirmed)) return Fail(confirmed);
        // What is still coming of the failed pass (the true reply behind a copy, the drive's
        // answer to the trailing read) is listened out before the next pass counts frames.
        ConfirmQuietLine();
    }
    for (int b = 0; b < kParameterBlockCount; ++b)
        if (!replies[b].empty()) StoreBlockReply(kParameterBlocks[b], replies[b].data());
    EndTransaction();
    // The drive's own values: every row when each block answered, else those read above.
    if (g_refusedBlocks.empty()) {
        g_DriveValues.TakeAllFrom(g_ParameterValues);
        if (LinkRecorder* recorder = ActiveLinkRecorder()) {
            std::vector<int32_t> values;
            for (int g = 0; g < kParameterGroupCount; ++g)
                for (int r = 0; r < RowCount(static_cast<ParameterGroup>(g)); ++r)
                    values.push_back(g_DriveValues.Get(static_cast<ParameterGroup>(g), r));
            recorder->AllParametersRead(UtcNowMs(), LinkText(), Slave(), values);
        }
    }
    return {};
}

LinkFailure TryReadMonitorBlock() {
    uint8_t reply[255];
    const size_t expected = 5 + 2 * kMonitorWordCount;
    const uint8_t* request = g_frame.BuildReadRequest(Slave(), kMonitorFirstRegister, kMonitorWordCount);
    const ExchangeResult x =
        ExchangeFrames(ExchangeKind::MonitorRead, request, 8, reply, sizeof reply, expected);
    if (x.stopped) return Fail(Stopped(request, x));
    if (!x.sent) return Fail(NotSent(3, kMonitorFirstRegister, kMonitorWordCount, x));
    const LinkFailure failure = Check(request, 8, reply, x);
    if (IsSilence(failure)) return Fail(failure);
    if (!failure.Ok()) {
        if (g_nMonitorBadReplies < 3) {
            ++g_nMonitorBadReplies;
        } else {
            ShowWorkerMessageBox(kMonitorReadFailedText);
            g_bMonitoring = 0;
        }
        return Fail(failure);
    }
    g_nMonitorBadReplies = 0;
    StoreMonitorReply(reply);
    g_monitorReads.fetch_add(1, std::memory_order_relaxed);
    NoteMonitorBlockFilled();
    int32_t words[kMonitorWordCount];
    for (int i = 0; i < kMonitorWordCount; ++i)
        words[i] = g_MonitorBlock[i];
    NoteMonitorRead(words);
    NotifyMonitorRead();
    return {};
}

LinkFailure TryProbeLink() {
    uint8_t reply[255];
    const unsigned long long unasked = UnaskedFrameCount();
    const uint8_t* request = g_frame.BuildReadRequest(Slave(), 0, 1);
    const ExchangeResult x = ExchangeFrames(ExchangeKind::Read, request, 8, reply, sizeof reply, 7);
    // Only the drive's own answer, not a copy of an earlier reply, says that it answers.
    LinkFailure failure;
    if (x.stopped)
        failure = Stopped(request, x);
    else if (!x.sent)
        failure = NotSent(3, 0, 1, x);
    else
        failure = Check(request, 8, reply, x);
    if (failure.Ok()) failure = RepliesConfirmed(unasked, request);
    if (!failure.Ok()) return Fail(std::move(failure));
    EndTransaction();
    return {};
}

int ReadAllParameters() {
    return TryReadAllParameters().Ok() ? 1 : 0;
}

int ReadMonitorBlock() {
    return TryReadMonitorBlock().Ok() ? 1 : 0;
}

int ProbeLink() {
    return TryProbeLink().Ok() ? 1 : 0;
}

namespace {

// Sends a built write request (nullptr: nothing could be built) and checks its reply.
LinkFailure WriteRequest(const uint8_t* request, int address) {
    uint8_t reply[18];
    const ExchangeResult x = ExchangeFrames(ExchangeKind::Write, request, 11, reply, sizeof reply, 8);
    if (x.stopped) {
        LinkFailure failure = RequestNotSent(16, address, 1, x.notSentWhy);
        failure.sent = x.sent; // went out or not, it counts as unanswered
        return Fail(std::move(failure));
    }
    if (!x.sent) return Fail(NotSent(16, address, 1, x));
    // The reply must echo the register and count written; an exception fails the write.
    LinkFailure failure = Check(request, 11, reply, x);
    if (failure.Ok()) return failure;
    return Fail(std::move(failure));
}

// A write as the journal records it: first when its request is about to go out, then with its
// outcome before the transaction returns.
class ReportedWrite {
  public:
    ReportedWrite(int group, int row, bool beforeKnown, int32_t before, int32_t written, WriteSource source)
        : m_recorder(ActiveLinkRecorder()) {
        if (!m_recorder) return;
        m_write.timeUtcMs = UtcNowMs();
        m_write.link = LinkText();
        m_write.slave = Slave();
        m_write.group = group;
        m_write.row = row;
        m_write.beforeKnown = beforeKnown;
        m_write.before = before;
        m_write.written = written;
        m_write.source = source;
        m_ticket = m_recorder->WriteSent(m_write);
    }
    void Done(const LinkFailure& failure) {
        if (!m_recorder) return;
        m_write.ok = failure.Ok();
        if (!m_write.ok) m_write.cause = DescribeFailure(failure);
        m_recorder->WriteDone(m_ticket, m_write);
    }

  private:
    LinkRecorder* m_recorder;
    LinkWrite m_write;
    uint64_t m_ticket = 0;
};

} // namespace

LinkFailure TryWriteParameter(int row, int group, WriteSource source) {
    const uint8_t* request = nullptr;
    int address = 0;
    if (group >= 0 && group < kParameterGroupCount) {
        const auto g = static_cast<ParameterGroup>(group);
        if (row >= 0 && row < RowCount(g)) {
            const int32_t value = g_ParameterValues.Get(g, row);
            const bool beforeKnown = g_DriveValues.IsKnown(g, row);
            const int32_t before = g_DriveValues.Get(g, row);
            address = RegisterAddress(g, row);
            request = g_frame.BuildWriteRequest(Slave(), address, 0, 1, &value);
            ReportedWrite report(group, row, beforeKnown, before, value, source);
            const LinkFailure failure = WriteRequest(request, address);
            if (failure.Ok()) {
                g_DriveValues.Set(g, row, value); // the drive now holds what was written
                g_RowFailures.Succeeded(g, row);
            } else {
                g_RowFailures.WriteFailed(g, row, DescribeFailureChinese(failure));
            }
            report.Done(failure);
            return failure;
        }
    }
    return WriteRequest(request, address);
}

LinkFailure TryWriteRegister(int address, int32_t value, WriteSource source) {
    if (address < 0 || address > 0xFFFF) return RequestNotSent(16, address, 1);
    // A catalogued register is recorded as its parameter, with the drive's value before.
    int group = kRegisterWriteGroup, row = address;
    bool beforeKnown = false;
    int32_t before = 0;
    for (int g = 0; g < kParameterGroupCount && group == kRegisterWriteGroup; ++g)
        for (int r = 0; r < RowCount(static_cast<ParameterGroup>(g)); ++r)
            if (RegisterAddress(static_cast<ParameterGroup>(g), r) == address) {
                group = g;
                row = r;
                beforeKnown = g_DriveValues.IsKnown(static_cast<ParameterGroup>(g), r);
                before = g_DriveValues.Get(static_cast<ParameterGroup>(g), r);
                break;
            }
    const int32_t word = static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
    const uint8_t* request = g_frame.BuildWriteRequest(Slave(), address, 0, 1, &value);
    ReportedWrite report(group, row, beforeKnown, before, word, source);
    const LinkFailure failure = WriteRequest(request, address);
    if (failure.Ok() && group != kRegisterWriteGroup)
        g_DriveValues.Set(static_cast<ParameterGroup>(group), row, word);
    report.Done(failure);
    return failure;
}

LinkFailure TryReadRegisters(int first, int count, int32_t* out) {
    if (count < 1 || count > 125) return RequestNotSent(3, first, count);
    uint8_t reply[255];
    const size_t expected = 5 + 2 * static_cast<size_t>(count);
    // A reply is taken once the line has stayed quiet after it (a duplicate or a late reply taken
    // for it shows itself by the true reply behind it). Once more when it did not, or when the
    // reply was broken or from another address; silence and a refusal fail at once.
    LinkFailure failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint8_t* request = g_frame.BuildReadRequest(Slave(), first, count);
        const ExchangeResult x =
            ExchangeFrames(ExchangeKind::Read, request, 8, reply, sizeof reply, expected);
        if (x.stopped) return Fail(Stopped(request, x));
        if (!x.sent) return Fail(NotSent(3, first, count, x));
        const unsigned long long unasked = UnaskedFrameCount();
        failure = Check(request, 8, reply, x);
        if (IsSilence(failure) || failure.Refused()) return Fail(std::move(failure));
        if (failure.Ok()) failure = RepliesConfirmed(unasked, request);
        if (!failure.Ok()) continue;
        DecodeReplyRegisters(reply, count, out);
        return {};
    }
    return Fail(std::move(failure));
}

int WriteParameter(int row, int group, WriteSource source) {
    return TryWriteParameter(row, group, source).Ok() ? 1 : 0;
}

int WriteRegister(int address, int32_t value, WriteSource source) {
    return TryWriteRegister(address, value, source).Ok() ? 1 : 0;
}

int ReadRegisters(int first, int count, int32_t* out) {
    return TryReadRegisters(first, count, out).Ok() ? 1 : 0;
}

LinkFailure TryReadSpan(int first, int count, int32_t* out) {
    if (count < 1 || count > 125) return RequestNotSent(3, first, count);
    uint8_t reply[255];
    const size_t expected = 5 + 2 * static_cast<size_t>(count);
    const uint8_t* request = g_frame.BuildReadRequest(Slave(), first, count);
    const ExchangeResult x = ExchangeFrames(ExchangeKind::Read, request, 8, reply, sizeof reply, expected);
    if (x.stopped) return Fail(Stopped(request, x));
    if (!x.sent) return Fail(NotSent(3, first, count, x));
    LinkFailure failure = Check(request, 8, reply, x);
    if (!failure.Ok()) return Fail(std::move(failure));
    DecodeReplyRegisters(reply, count, out);
    return {};
}

// Each command reopens the port with the stored settings first; the whole transaction holds the
// port lock so that an open from the window's thread never lands in the middle of it. The
// command keeps the failure for the window's completion.
int CSerialCommandIntRead::Execute() {
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    failure = ReopenLink(3, kParameterBlocks[0].firstRegister, kParameterBlocks[0].count);
    if (failure.Ok()) failure = TryReadAllParameters();
    return failure.Ok() ? 1 : 0;
}

int CSerialCommandIntReadMonitor::Execute() {
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    failure = ReopenLink(3, kMonitorFirstRegister, kMonitorWordCount);
    if (failure.Ok()) failure = TryReadMonitorBlock();
    return failure.Ok() ? 1 : 0;
}

int CSerialCommandIntReadTEXT::Execute() {
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    failure = ReopenLink(3, 0, 1);
    if (!failure.Ok()) return 0;
    if (!g_bProbeAllowed) return 1;
    g_bProbeAllowed = 0;
    failure = TryProbeLink();
    g_bMonitoring = failure.Ok() ? 1 : 0;
    return failure.Ok() ? 1 : 0;
}

DriveTarget ActiveDriveTarget() {
    // A serial line by the port chosen, open or not yet (LinkText names the one open); a gateway
    // as LinkText names it.
    return {ActiveLinkFraming() == LinkFraming::Rtu ? SerialDeviceName(g_SerialSettings.COM) : LinkText(),
            g_SerialSettings.SLAVE.load()};
}

const char* const kWriteSkippedChinese = "当前驱动器已切换，未写入";

int CSerialCommandIntWrite::Execute() {
    std::unique_lock<std::recursive_mutex> lock(SerialPortLock());
    const bool catalogued =
        group < kParameterGroupCount && row < RowCount(static_cast<ParameterGroup>(group));
    // Another drive was made active after this value was chosen (a switch runs ahead of what is
    // queued): sending it now would give the new drive a value nobody chose for it.
    if (madeFor && !(*madeFor == ActiveDriveTarget())) {
        skipped = true;
        failure =
            RequestNotSent(16, catalogued ? RegisterAddress(static_cast<ParameterGroup>(group), row) : 0, 1,
                           "the active drive changed");
        if (catalogued)
            g_RowFailures.WriteFailed(static_cast<ParameterGroup>(group), row, kWriteSkippedChinese);
        return 0;
    }
    failure = ReopenLink(16, catalogued ? RegisterAddress(static_cast<ParameterGroup>(group), row) : 0, 1);
    if (!failure.Ok()) {
        // Never sent: the row keeps the mark of a failed write all the same.
        if (catalogued)
            g_RowFailures.WriteFailed(static_cast<ParameterGroup>(group), row,
                                      DescribeFailureChinese(failure));
        return 0;
    }
    failure = TryWriteParameter(row, group, source);
    const int result = failure.Ok() ? 1 : 0;
    refused = failure.Refused();
    if (row == kSoftResetRow && group == static_cast<int>(ParameterGroup::PA)) {
        // The drive restarts: give it time, then switch monitoring back on and read everything anew.
        lock.unlock();
        const bool waited = LinkWait(1500);
        lock.lock();
        if (waited) {
            g_bMonitoring = 1;
            ReadAllParameters();
        }
    }
    return result;
}

std::string DescribeFailureChinese(const TransactionFailure& failure) {
    if (!failure.sent) return kRequestNotSentChinese;
    return DescribeReplyChinese(failure.reply);
}

// The worker queues the drive's monitor read while monitoring is on. Registered here, beside the
// monitor read's Execute; every program that links the drive layer keeps this object (the layer's
// CMakeLists.txt asks the linker for this symbol), also where nothing else refers to it.
extern "C" const bool melsa_drive_monitor_read;
extern "C" const bool melsa_drive_monitor_read = [] {
    CSerialCommandPool::SetMonitorReadMaker(
        []() -> CSerialCommandBase* { return new CSerialCommandIntReadMonitor; });
    return true;
}();
