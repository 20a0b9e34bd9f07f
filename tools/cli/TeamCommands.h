// The tool's commands on the team's journal (a PostgreSQL server):
//   journal sync [--dry-run]   uploads the rows waiting now: "uploaded=N pending=M"
//   journal --team [filters]   lists the team's writes from the server
#pragma once

#include <chrono>
#include <string>
#include <vector>

// True when "journal ARGS" is one of these (sync, or --team among the options).
bool IsTeamJournalCommand(const std::vector<std::string>& args);
// Runs it; url: --journal-url (empty when not given). Exit code: 0, 1 the server cannot be
// reached or read (its reason said), 2 bad usage.
int RunTeamJournalCommand(const std::vector<std::string>& args, const std::string& journalPath,
                          const std::string& urlOption);

// After a command that recorded rows (a write, a capture): when a team journal is set (option,
// MELSA_JOURNAL_URL or Melsa.ini), gives the upload at most grace, as the window's close does;
// what is left goes next time. Says on standard error when rows stay waiting; never changes the
// command's outcome. Runs after the command's last exchange with the drive.
void UploadRecordedRows(const std::string& journalPath, const std::string& urlOption,
                        std::chrono::milliseconds grace = std::chrono::seconds(2));
