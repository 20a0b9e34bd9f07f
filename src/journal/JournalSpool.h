// The spool: an append-only file beside the journal (journal.sqlite-spool) that keeps the records
// the journal could not take within kRecordBusyMs (another process holding it locked), one line
// each, synced to the disk before the call returns. The records are applied to the journal, in
// their order and each once, when it is free again; the spool is then emptied.
//
// Several processes may spool into one file at once: appending and merging take a lock file
// beside it (journal.sqlite-spool.lock) that a process that died holding it leaves to the next.
#pragma once

#include <QByteArray>
#include <QString>

#include "journal/Journal.h"

namespace journal {

// One entry as a line of the spool (JSON, ending in a newline).
QByteArray EncodeSpoolEntry(const RecordEntry& entry);
// A line read back (without its newline): false when it is not a whole, well-formed entry with
// values in range (the file is outside input: a line cut short by a crash, or anything else).
bool DecodeSpoolEntry(const QByteArray& line, RecordEntry* entry);

class Spool {
  public:
    explicit Spool(const QString& journalPath);
    static QString PathFor(const QString& journalPath);

    // Appends the entry and syncs the file. False, with *error, when it cannot.
    bool Append(const RecordEntry& entry, QString* error);
    // True when the spool holds nothing (no file, or an empty one): cheap, one stat.
    bool IsEmpty() const;
    // The entries waiting (lines that decode); malformed ones are counted in *malformed.
    int Pending(int* malformed = nullptr) const;
    // Applies every entry to the journal in one transaction and empties the spool. lockWaitMs:
    // how long to wait for another process appending or merging. Returns the entries still
    // waiting afterwards (0: merged or empty), with *error saying why when some are.
    int Merge(Journal& journal, int lockWaitMs, QString* error);

  private:
    QString m_path;
};

} // namespace journal
