// What the plant's reads through the program's link share: the alarm word's place, the time a
// read is stamped with, and the words for why a transaction failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "link/LinkFailure.h"
#include "link/SerialLink.h"

namespace plant {

constexpr int kAlarmWord = 19; // of the monitor block

// UTC milliseconds now.
int64_t NowUtcMs();

// Why a transaction failed: the port or gateway could not be reached, or the reply's fault.
std::string FailureText(const LinkFailure& f);

// Reply-driven with a short time-out for the first byte while it lives (a probe, another drive's
// status read): a silent address costs little more than the time-out, and the line is listened
// out just as long after one. The link's own timing and listen-out come back afterwards. The
// caller holds the line (the port lock, or the tool's single thread).
class ShortFirstByteWait {
  public:
    explicit ShortFirstByteWait(int timeoutMs);
    ~ShortFirstByteWait();
    ShortFirstByteWait(const ShortFirstByteWait&) = delete;
    ShortFirstByteWait& operator=(const ShortFirstByteWait&) = delete;

  private:
    LinkTiming m_timing;
    int m_response;
    std::chrono::milliseconds m_quiet;
};

// The window's words (UTF-8) for a failure the plant's reads or the tool's status lines give in
// English: "melsa-cli: drive 3: no reply" -> "无应答", "cannot open /dev/ttyUSB0" -> "无法打开
// /dev/ttyUSB0", "cannot connect to 10.0.0.5:502: Connection refused" -> "无法连接 10.0.0.5:502：
// Connection refused" (the system's own reason stays as it was given). Empty stays empty.
std::string ChineseFailureText(const std::string& english);

} // namespace plant
