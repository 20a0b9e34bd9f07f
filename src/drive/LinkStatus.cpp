/*
 * Turns link events into the status bar's texts. Each transaction outcome sets the link state, the
 * failure count and the last message. The read of all parameters reports progress and names
 * refused or failed blocks by their first and last parameter. Sampled monitor-read counts give a
 * rate.
 */
#include "drive/LinkStatus.h"

#include <cstdio>

const char* LinkStateText(LinkState state) {
    switch (state) {
    case LinkState::NotConnected:
        return "未连接";
    case LinkState::Connected:
        return "已连接";
    case LinkState::NoReply:
        return "无应答";
    case LinkState::Lost:
        return "通讯中断";
    }
    return "";
}

std::string BlockRowsText(const ParameterBlock& block) {
    const auto group = static_cast<ParameterGroup>(block.group);
    // The last row is firstRow + count - 1: a block of 3 rows from row 50 names rows 50 and 52.
    return std::string(GetParameterRow(group, block.firstRow).number) + "～" +
           GetParameterRow(group, block.firstRow + block.count - 1).number;
}

int BlockOfRegister(int first) {
    for (int i = 0; i < kParameterBlockCount; ++i)
        if (kParameterBlocks[i].firstRegister == first) return i;
    return -1;
}

std::string RegisterText(int address) {
    for (int g = 0; g < kParameterGroupCount; ++g) {
        const auto group = static_cast<ParameterGroup>(g);
        for (int r = 0; r < RowCount(group); ++r)
            if (RegisterAddress(group, r) == address) return GetParameterRow(group, r).number;
    }
    char text[32];
    // Only the low 16 bits are shown, as four hex digits.
    std::snprintf(text, sizeof text, "寄存器 0x%04X", static_cast<unsigned>(address & 0xFFFF));
    return text;
}

void LinkStatusModel::SetLink(const std::string& link, int slave, bool replyDriven) {
    m_link = link;
    m_slave = slave;
    m_replyDriven = replyDriven;
}

void LinkStatusModel::Connected() {
    m_state = LinkState::Connected;
    // Only a new connection resets the count; TransactionSucceeded keeps it.
    m_failed = 0;
}

void LinkStatusModel::TransactionSucceeded() {
    m_state = LinkState::Connected;
}

void LinkStatusModel::TransactionFailed(const std::string& what, const TransactionFailure& failure) {
    ++m_failed;
    m_message = what + "失败：" + DescribeFailureChinese(failure);
    // A request that never went out counts as a lost link, not as silence.
    if (!failure.sent)
        m_state = LinkState::Lost;
    else if (failure.reply.fault == ReplyFault::Exception || failure.reply.fault == ReplyFault::WrongFunction)
        m_state = LinkState::Connected; // the drive answered, it only refused
    else
        m_state = LinkState::NoReply; // nothing, or nothing usable, came back
}

void LinkStatusModel::WriteSkipped(const std::string& what) {
    // Neither the state nor the failure count changes.
    m_message = what + "失败：" + kWriteSkippedChinese;
}

void LinkStatusModel::SyncProgress(int done, int total, int rows) {
    if (done >= total)
        m_message = "已读取 " + std::to_string(rows) + " 项";
    else
        m_message = "同步数据 " + std::to_string(done) + "/" + std::to_string(total);
}

void LinkStatusModel::SyncFinished(const std::vector<RefusedBlock>& refused) {
    m_state = LinkState::Connected;
    if (refused.empty()) {
        // Success counts the rows of every block, not the rows SyncProgress was given.
        int rows = 0;
        for (const ParameterBlock& block : kParameterBlocks)
            rows += block.count;
        m_message = "已读取 " + std::to_string(rows) + " 项";
        return;
    }
    // Each refused block adds one failure; the state stays connected because the drive answered.
    m_failed += static_cast<int>(refused.size());
    m_message = "同步数据失败：";
    for (size_t i = 0; i < refused.size(); ++i) {
        if (i) m_message += "，";
        m_message +=
            BlockRowsText(kParameterBlocks[refused[i].block]) + " " + DescribeReplyChinese(refused[i].reply);
    }
}

void LinkStatusModel::SyncFailed(const TransactionFailure& failure) {
    TransactionFailed("同步数据", failure);
    // Only a function-3 failure can name its block; otherwise the message TransactionFailed set
    // stays.
    const int block = failure.function == 3 ? BlockOfRegister(failure.firstRegister) : -1;
    if (block >= 0)
        m_message =
            "同步数据失败：" + BlockRowsText(kParameterBlocks[block]) + " " + DescribeFailureChinese(failure);
}

void LinkStatusModel::SampleMonitorReads(uint64_t count, Clock::time_point now) {
    // The first sample, and any sample whose time has not moved forward, only record the count; a
    // count that went down gives 0. Example: 49 more reads over 5 s gives 9.8 per second.
    if (m_sampled && now > m_lastSample) {
        const double seconds = std::chrono::duration<double>(now - m_lastSample).count();
        m_rate = count >= m_lastCount ? static_cast<double>(count - m_lastCount) / seconds : 0;
    }
    m_sampled = true;
    m_lastCount = count;
    m_lastSample = now;
}

std::string LinkStatusModel::LinkText() const {
    if (m_link.empty()) return "未选择串口";
    return m_link + " 站号 " + std::to_string(m_slave);
}

std::string LinkStatusModel::TimingText() const {
    return m_replyDriven ? "应答" : "固定";
}

std::string LinkStatusModel::RateText() const {
    char text[48];
    std::snprintf(text, sizeof text, "监控 %.1f 次/秒", m_rate);
    return text;
}

std::string LinkStatusModel::FailedText() const {
    return "失败 " + std::to_string(m_failed) + " 次";
}
