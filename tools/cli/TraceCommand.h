// melsa-cli trace: a triggered capture of monitor channels, read back to back, with the step test.
#pragma once

#include <functional>
#include <string>
#include <vector>

// What the command needs of the tool: opening the link (0, or the exit code), whether a signal
// ended the run, and the exit after one.
struct TraceCommandLink {
    std::function<int()> open;
    std::function<bool()> interrupted;
    std::function<int()> interruptedExit;
};

int RunTraceCommand(const std::vector<std::string>& args, const TraceCommandLink& link);

// melsa-cli traces: the captures kept in the journal at journalPath, or one of them as CSV.
int RunTracesCommand(const std::vector<std::string>& args, const std::string& journalPath);

extern const char* const kTraceHelp;
