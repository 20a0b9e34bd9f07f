// What the window's status bar says about the drive link, kept apart from any widget: the link
// and the drive's address, the timing, the link's state, monitor reads per second, the failed
// transactions since the port was opened and the last thing that happened (a failure with its
// cause, the progress and end of a read of all parameters).
// Also the rows whose last write failed, with the cause, which the pages mark.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "drive/RowFailures.h"
#include "drive/Transactions.h"
#include "parameters/Catalogue.h"

enum class LinkState { NotConnected, Connected, NoReply, Lost };
// "未连接", "已连接", "无应答", "通讯中断".
const char* LinkStateText(LinkState state);

// "PA-53～PA-55": the first and last parameter of a block of the read of all parameters.
std::string BlockRowsText(const ParameterBlock& block);
// The block of the read of all parameters that starts at register first of a function-3 request;
// -1 when there is none.
int BlockOfRegister(int first);
// The parameter a register belongs to ("PA-9"), or "寄存器 0x0123" for one outside the catalogue.
std::string RegisterText(int address);

// The status bar's model. Used on the window's thread only; the link's events reach it there.
class LinkStatusModel {
  public:
    using Clock = std::chrono::steady_clock;

    // The link ("/dev/ttyUSB0", "192.168.1.5:502") and the drive's address, and the timing.
    void SetLink(const std::string& link, int slave, bool replyDriven);
    // A port was opened: the state is connected and the failures are counted from zero again.
    void Connected();
    // A transaction succeeded: the link is up.
    void TransactionSucceeded();
    // A write not sent because another drive had been made active: said, the link's state kept.
    void WriteSkipped(const std::string& what);
    // A transaction failed; what names it ("PA-9 写入", "监控读取"): the last message becomes
    // "<what>失败：<cause>", the failures count one up and the state follows the cause.
    void TransactionFailed(const std::string& what, const TransactionFailure& failure);
    // A read of all parameters has read (or been refused) done of total blocks, rows of them read:
    // "同步数据 5/12", and once all are done "已读取 161 项".
    void SyncProgress(int done, int total, int rows);
    // It ended with every block answered: "已读取 N 项", or the blocks the drive refused named
    // with their causes, each counted as a failure.
    void SyncFinished(const std::vector<RefusedBlock>& refused);
    // It failed: the block it stopped at (found by its first register) and the cause.
    void SyncFailed(const TransactionFailure& failure);
    // The count of monitor reads so far (MonitorReadCount) at now: the rate is worked out over
    // the time since the previous sample.
    void SampleMonitorReads(uint64_t count, Clock::time_point now);

    LinkState State() const { return m_state; }
    int FailedCount() const { return m_failed; }
    double MonitorReadsPerSecond() const { return m_rate; }
    // The texts of the bar's fields.
    std::string LinkText() const;   // "/dev/ttyUSB0 站号 1"
    std::string TimingText() const; // "固定" or "应答"
    std::string StateText() const { return LinkStateText(m_state); }
    std::string RateText() const;   // "监控 9.8 次/秒"
    std::string FailedText() const; // "失败 2 次"
    const std::string& Message() const { return m_message; }

  private:
    std::string m_link;
    int m_slave = 1;
    bool m_replyDriven = false;
    LinkState m_state = LinkState::NotConnected;
    int m_failed = 0;
    double m_rate = 0;
    bool m_sampled = false;
    uint64_t m_lastCount = 0;
    Clock::time_point m_lastSample{};
    std::string m_message;
};
