// The tool's commands on the commissioning journal: journal, snapshots, alarms, report. They read
// the journal file only and never talk to the drive.
#pragma once

#include <string>
#include <vector>

// True for the names of these commands.
bool IsJournalCommand(const std::string& command);
// Whether the command needs the window system's fonts (a QGuiApplication): the report.
bool JournalCommandNeedsFonts(const std::string& command);
// Runs one of them on the journal file at path; the exit code (0, 1 the journal cannot be read or
// the report not written, 2 bad usage or input).
int RunJournalCommand(const std::string& command, const std::vector<std::string>& args,
                      const std::string& path);

// Parses an ISO 8601 time that names its zone ("2026-12-17T08:00:00Z",
// "2026-12-17T16:00:00.250+08:00"; seconds and their fraction may be left out) into UTC
// milliseconds. False for anything else.
bool ParseJournalTime(const std::string& text, long long* utcMs);
