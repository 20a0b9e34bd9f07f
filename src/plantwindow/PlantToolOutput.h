// What the command-line tool's link processes print for the window: the lines of
// `plant status --one-link N --differences` and of `plant download --one-link N`, read back into
// values. Labels may hold blanks: a line is read from both ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plant/Plant.h"

namespace plant {

// "ADDRESS LABEL online|offline alarm=CODE|- differs=N|-".
struct StatusLine {
    int address = 0;
    std::string label;
    bool online = false;
    int alarm = 0;
    bool valuesRead = false; // differs= is a number
    int differs = 0;
};
std::optional<StatusLine> ParseStatusLine(const std::string& line);

// "  PARAM reference=R drive=D" below a status line (--differences).
std::optional<ParameterDifference> ParseDifferenceLine(const std::string& line);

// "ADDRESS LABEL written=N verified=N failed=N equal|differs|offline".
struct DownloadLine {
    int address = 0;
    std::string label;
    int written = 0;
    int verified = 0;
    int failed = 0;
    std::string result; // equal, differs, offline
};
std::optional<DownloadLine> ParseDownloadLine(const std::string& line);

} // namespace plant
