// Carries the rows of the local journal (writes, snapshots, alarms, trace captures) to the team's
// server.
//
// The local journal stays the record: every row is committed there first, as always, with its
// UUID, engineer and station (journal/JournalOrigin.h). The uploader reads the rows whose upload
// mark is set, oldest first, table by table, sends them in batches (one statement per batch),
// and clears the mark of each row sent unless the row changed meanwhile. A row the server
// already has (same UUID) is not added again but replaced, so a batch sent twice (the
// connection lost before the marks were cleared, two processes on one journal) leaves one copy.
//
// Nothing here is on the path of a write to the drive: the uploader has its own thread and its
// own connection to the journal file, and its local transactions are short (it waits at most
// journal::kRecordBusyMs for the file).
#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "team/PgConnection.h"

namespace team {

// Rows per batch (one INSERT each).
constexpr int kBatchRows = 1000;

// The rows of the journal file not yet on the server; -1 with *error when it cannot be read.
long long PendingRows(const QString& journalPath, std::string* error = nullptr);

struct UploadOutcome {
    bool reached = false;   // connected and the schema up to date
    bool complete = false;  // nothing was left waiting when the pass ended
    long long uploaded = 0; // rows sent and marked as on the server
    long long pending = -1; // rows still waiting after the pass (-1: not known)
    long long refused = 0;  // rows that cannot be read from the file, left out for good
    std::string error;      // why the pass stopped early (the server's reason), else empty
};

// One connection to the server and one to the journal file, kept from pass to pass.
class UploadSession {
  public:
    UploadSession(const QString& journalPath, const std::string& url);
    ~UploadSession();
    UploadSession(const UploadSession&) = delete;
    UploadSession& operator=(const UploadSession&) = delete;

    // Connects when needed, brings the server's schema up to date once per connection and sends
    // every row waiting, in batches, until none is left, the deadline passes or stop is set.
    UploadOutcome Pass(std::optional<Clock::time_point> deadline, const std::atomic<bool>* stop,
                       int batchRows = kBatchRows);
    // The migrations this session applied (0 when the server was up to date).
    int MigrationsApplied() const { return m_migrationsApplied; }

  private:
    class Local;
    std::unique_ptr<Local> m_local;
    std::string m_url;
    PgConnection m_pg;
    bool m_migrated = false;
    int m_migrationsApplied = 0;
};

// The uploader of a running program: a thread that uploads whenever rows wait, and retries with
// a growing pause (1 s, doubling up to 30 s) while the server cannot be reached.
class Uploader {
  public:
    Uploader(const QString& journalPath, const std::string& url);
    // Stop() with the default grace.
    ~Uploader();
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    void Start();
    // Gives the thread at most grace to send what waits (one last pass, cut short at the end of
    // grace), then ends it; what is left goes next time.
    void Stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
    // Something was recorded: look now instead of at the next poll.
    void Wake();

    struct Status {
        long long pending = -1; // rows waiting (-1: not yet known)
        bool reachable = false; // the last attempt reached the server
        bool attempted = false; // at least one attempt was made
        long long uploaded = 0; // rows sent since Start()
        std::string error;      // the last attempt's failure, else empty
    };
    Status GetStatus() const;

  private:
    void Run();
    void WaitFor(std::chrono::milliseconds pause);

    QString m_journalPath;
    std::string m_url;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_woken = false;
    bool m_finishing = false;
    Clock::time_point m_finishBy{};
    std::atomic<bool> m_abort{false};
    Status m_status;
};

} // namespace team
