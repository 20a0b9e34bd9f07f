// What the plant's reads through the program's link share: the alarm word's place, the time a
// read is stamped with, and the words for why a transaction failed.
#pragma once

#include <cstdint>
#include <string>

#include "link/LinkFailure.h"

namespace plant {

constexpr int kAlarmWord = 19; // of the monitor block

// UTC milliseconds now.
int64_t NowUtcMs();

// Why a transaction failed: the port or gateway could not be reached, or the reply's fault.
std::string FailureText(const LinkFailure& f);

} // namespace plant
