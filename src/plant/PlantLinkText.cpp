/*
 * Turns the shared link's state into what the plant's reads report: a UTC stamp, an English cause
 * for a failed transaction, a scoped switch to a short reply-driven first-byte wait, and the
 * window's Chinese version of those causes.
 */
#include "plant/PlantLinkText.h"

#include <chrono>

#include "link/LineState.h"
#include "link/ReplyCheck.h"
#include "link/SerialLink.h"
#include "link/TcpTransport.h"

namespace plant {

int64_t NowUtcMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string FailureText(const LinkFailure& f) {
    // When nothing was sent on a gateway framing and the system gave a detail, the connection
    // itself failed.
    if (!f.sent && ActiveLinkFraming() != LinkFraming::Rtu && !f.detail.empty())
        return "cannot connect to " + GatewayText() + ": " + f.detail;
    if (!f.sent && !g_SerialPort.IsOpen() && g_SerialPort.LastOpenError() != SerialOpenError::None)
        return "cannot open " + g_SerialPort.DeviceName();
    return DescribeFailure(f);
}

// The current timing, response time-out and late-reply quiet are saved before being overridden, so
// the destructor puts back exactly what was in force.
ShortFirstByteWait::ShortFirstByteWait(int timeoutMs)
    : m_timing(ActiveLinkTiming()), m_response(g_SerialSettings.RESPONSE), m_quiet(LateReplyQuiet()) {
    SetLinkTiming(LinkTiming::ReplyDriven, timeoutMs);
    SetLateReplyQuiet(std::chrono::milliseconds(timeoutMs));
}

ShortFirstByteWait::~ShortFirstByteWait() {
    SetLinkTiming(m_timing, m_response);
    SetLateReplyQuiet(m_quiet);
}

std::string ChineseFailureText(const std::string& english) {
    std::string cause = english;
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r'))
        cause.pop_back();
    // A status line of the tool: "melsa-cli: drive NAME: cause" or "melsa-cli: LINK: cause".
    const std::string tool = "melsa-cli: ";
    // The tool's prefix goes, then the next "X: " field: "drive 3: no reply" becomes "no reply".
    if (cause.rfind(tool, 0) == 0) {
        cause.erase(0, tool.size());
        if (const size_t colon = cause.find(": "); colon != std::string::npos) cause.erase(0, colon + 2);
    }
    const std::string connect = "cannot connect to ";
    const std::string open = "cannot open ";
    if (cause.rfind(connect, 0) == 0) {
        std::string rest = cause.substr(connect.size());
        if (const size_t colon = rest.find(": "); colon != std::string::npos) rest.replace(colon, 2, "：");
        return "无法连接 " + rest;
    }
    if (cause.rfind(open, 0) == 0) return "无法打开 " + cause.substr(open.size());
    return ChineseCauseOf(cause);
}

} // namespace plant
