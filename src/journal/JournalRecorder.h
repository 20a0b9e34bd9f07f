// Records what the drive link reports (drive/LinkRecorder.h) into a journal: the program and the
// tool install one on the process's journal before they talk to the drive.
//
// A record never holds up the link for more than a fraction of a second: when the journal is
// locked by another process beyond kRecordBusyMs, the record goes to the spool beside it
// (JournalSpool.h), synced, and is merged into the journal, in order, by a later record or
// RetrySpool() once the journal is free. Nothing is dropped unless neither can be written.
#pragma once

#include <QString>

#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include "journal/Journal.h"
#include "drive/LinkRecorder.h"

namespace journal {

// How the recording stands, for the window's status bar.
struct JournalHealthState {
    bool ok = true;  // every record so far is in the journal
    QString problem; // when not ok: what is wrong, in Chinese (fixed texts)
    int spooled = 0; // records waiting in the spool for the journal to be free
    bool operator==(const JournalHealthState&) const = default;
};

class JournalRecorder : public LinkRecorder {
  public:
    // onFailure is called (on the link's thread) with the reason whenever a record is lost
    // (neither the journal nor the spool could take it); the link goes on either way.
    explicit JournalRecorder(Journal& journal, std::function<void(const QString&)> onFailure = {});

    uint64_t WriteSent(const LinkWrite& write) override;
    void WriteDone(uint64_t ticket, const LinkWrite& write) override;
    void WriteReadBack(int slave, int group, int row, int32_t readBack) override;
    void AllParametersRead(int64_t timeUtcMs, const std::string& link, int slave,
                           const std::vector<int32_t>& values) override;
    void AlarmChanged(const std::string& link, int slave, int previousCode, const LinkMonitorRead& now,
                      const std::vector<LinkMonitorRead>& history) override;

    // Merges what waits in the spool when the journal is free (waiting at most lockWaitMs for
    // another process using the spool). The records still waiting.
    int RetrySpool(int lockWaitMs = 0);

  private:
    // Where a record went: its row in the journal, or its token in the spool; both 0: lost.
    struct Ref {
        qint64 id = 0;
        quint64 token = 0;
        bool Known() const { return id != 0 || token != 0; }
    };
    Ref Record(RecordEntry entry);
    void Lost(const QString& why);

    Journal& m_journal;
    std::function<void(const QString&)> m_onFailure;
    std::mutex m_recordMutex; // one record at a time, in order
    std::mutex m_mutex;
    uint64_t m_nextTicket = 1;
    std::map<uint64_t, Ref> m_sent; // writes on the line, by ticket
    // The latest recorded write of each (address, group, row): its record and the value
    // written, for a read-back to verify.
    std::map<std::tuple<int, int, int>, std::pair<Ref, int32_t>> m_lastWrites;
};

// Records the link's writes, reads and alarms into ProcessJournal() from now on. onFailure as
// above (the tool warns; the window passes nothing and shows JournalHealth()). The spool is
// merged once more when the application object ends.
void StartRecording(std::function<void(const QString&)> onFailure = {});
// Stops recording (before the process's link is torn down), merging the spool if it can.
void StopRecording();
// Merges the spool of the process's recording now, if the journal is free (a timer of the
// window may call it); the records still waiting.
int RetrySpool();

// The recording's state; thread-safe. Before any record: ok.
JournalHealthState JournalHealth();
// Called (on the thread that recorded) whenever JournalHealth() changes; empty to stop.
void SetJournalHealthCallback(std::function<void(const JournalHealthState&)> callback);

} // namespace journal
