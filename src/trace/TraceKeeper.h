// Captures on their way into the journal. A caller that must not be held up (the trace window)
// records a capture with the journal's short wait (kCaptureBusyMs); when another process holds the
// journal locked beyond it, the capture is written to a file of its own in a folder beside the
// journal (journal.sqlite-captures/), synced, and recorded from there, oldest first, once the
// journal is free: by the next capture or by Retry(). Nothing is dropped unless neither the journal
// nor the folder can be written.
#pragma once

#include <QByteArray>
#include <QString>
#include <mutex>

#include "trace/TraceJournal.h"

namespace trace {

// A waiting capture as its file holds it: every field of the row and the samples' blob.
QByteArray EncodePendingCapture(const StoredCapture& capture);
// The file read back (outside input): false unless it is whole and every value is in range, the
// channels known and covered by the samples' span.
bool DecodePendingCapture(const QByteArray& bytes, StoredCapture* capture);

class CaptureKeeper {
  public:
    explicit CaptureKeeper(const QString& journalPath) : m_journalPath(journalPath) {}
    static QString FolderFor(const QString& journalPath);

    struct Outcome {
        qint64 id = 0;        // the capture's row when it was recorded
        bool waiting = false; // kept beside the journal, to be recorded when it is free
        int pending = 0;      // captures waiting beside the journal afterwards
        QString why;          // when not recorded: why (the journal's words)
        int setAside = 0;     // waiting files that did not read back whole, renamed *.damaged
    };
    // Records what waits, then the capture; when the journal is locked, keeps it waiting. Neither
    // id nor waiting: lost (why says what failed).
    Outcome Keep(const StoredCapture& capture);
    // Records what waits while the journal is free (id: the row of the last one recorded).
    Outcome Retry();
    // Captures waiting beside the journal (files that decode or not).
    int Pending() const;

  private:
    // Records the waiting files oldest first; stops at the first the journal does not take.
    Outcome Drain(int busyMs);

    QString m_journalPath;
    std::mutex m_mutex; // one caller at a time, in order
};

} // namespace trace
