// A journal filled with made-up but plausible records, for the journal's tests and benchmarks.
#pragma once

#include <QString>
#include <QtGlobal>

namespace journal {
class Journal;
}

// Opens the journal (creating its file) and adds changes and snapshots (and alarms, each with a
// black box of 10 s at 10 reads/s) in one transaction on a connection of its own: parameters,
// values and sources cycle through the catalogue, times step back one second per change from
// startUtcMs (0: now). False, with the reason in *error when given, on failure.
bool FillJournalFixture(journal::Journal& journal, int changes, int snapshots, int alarms = 0,
                        qint64 startUtcMs = 0, QString* error = nullptr);
