/*
 * Turns each report of the drive link into a RecordEntry and records it through Record(), which
 * writes straight into the journal or, when the journal stays busy, appends it with a fresh token
 * to the spool beside the journal file. Record() and RetrySpool() both hold m_recordMutex, and any
 * waiting spooled entries are merged before a new one is applied, so entries reach the journal in
 * the order they were made. WriteSent() and WriteDone() pair up through a ticket kept in m_sent,
 * and a later WriteReadBack() finds the last successful write in m_lastWrites to verify it. Each
 * outcome updates one process-wide health state whose callback runs only on a change;
 * StartRecording() and StopRecording() own the single recorder of the process.
 */
#include "journal/JournalRecorder.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <memory>

#include "journal/JournalSpool.h"
#include "monitor/MonitorWords.h"

namespace journal {

namespace {

// Guards g_health and g_healthCallback together; they are shared by every recorder of the process
// and by JournalHealth().
std::mutex g_healthMutex;
JournalHealthState g_health;
std::function<void(const JournalHealthState&)> g_healthCallback;

// Stores the state and notifies only when it differs from the stored one. The callback is copied
// under the lock and called outside it, so a callback that calls JournalHealth() or
// SetJournalHealthCallback() does not deadlock on the non-recursive mutex.
void SetHealth(const JournalHealthState& state) {
    std::function<void(const JournalHealthState&)> callback;
    {
        std::lock_guard<std::mutex> lock(g_healthMutex);
        if (state == g_health) return;
        g_health = state;
        callback = g_healthCallback;
    }
    if (callback) callback(state);
}

// The count is part of the text as well as of the state, so each further spooled record changes
// the state and notifies again.
QString SpoolProblem(int spooled) {
    return QStringLiteral("调试记录被其他程序占用：%1 条记录暂存在旁边的文件中，空闲后写入").arg(spooled);
}

// Picks the disk-full text when the error mentions "full" in any letter case, and the general
// write-failure text otherwise.
QString WriteProblem(const QString& error) {
    if (error.contains(QLatin1String("full"), Qt::CaseInsensitive))
        return QStringLiteral("调试记录无法写入：磁盘已满，操作未被记录");
    return QStringLiteral("调试记录无法写入，操作未被记录");
}

quint64 NewToken() {
    // Unique across processes sharing one spool; never 0, within the positive 64-bit range.
    quint64 token = 0;
    // The shift by one keeps the token within the qint64 maximum that DecodeSpoolEntry checks, and
    // 0 is drawn again because a Ref with id 0 and token 0 means lost.
    while (token == 0)
        token = QRandomGenerator::system()->generate64() >> 1;
    return token;
}

} // namespace

JournalRecorder::JournalRecorder(Journal& journal, std::function<void(const QString&)> onFailure)
    : m_journal(journal), m_onFailure(std::move(onFailure)) {
    // Set once here; Record() drops it to 0 only around a merge and then puts it back.
    m_journal.SetBusyTimeout(kRecordBusyMs);
}

// Hands the reason to the owner's callback, if one was given; the caller goes on either way.
void JournalRecorder::Lost(const QString& why) {
    if (m_onFailure) m_onFailure(why);
}

// Gives {row id, 0} when the entry went straight into the journal, {0, token} when it was spooled,
// and {} when both failed. The Spool object is made on every call, so the spool's state is read
// fresh from disk each time.
JournalRecorder::Ref JournalRecorder::Record(RecordEntry entry) {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    Spool spool(m_journal.FilePath());
    QString error;
    // Whatever waits goes first: records keep their order. While the journal stays locked the
    // attempt gives up at once, so that each record costs one append, not another busy wait.
    if (!spool.IsEmpty()) {
        m_journal.SetBusyTimeout(0);
        spool.Merge(m_journal, 0, &error);
        m_journal.SetBusyTimeout(kRecordBusyMs);
    }
    // Checked again after the merge: the new entry may go to the journal directly only if
    // everything that was waiting went in. Otherwise it joins the spool behind the rest to keep
    // the order, and error holds the merge's reason, if any.
    if (spool.IsEmpty()) {
        std::vector<qint64> ids;
        if (m_journal.Apply({entry}, &ids)) {
            SetHealth({});
            // ids.front() is the row id of the single entry passed to Apply.
            return {ids.front(), 0};
        }
        error = m_journal.LastError();
        if (!m_journal.LastFailureWasBusy()) {
            // Not a lock that ends: a file that cannot be written. The spool would not help.
            Lost(error);
            // Spooled is 0 because this branch is reached only with an empty spool.
            SetHealth({false, WriteProblem(error), 0});
            return {};
        }
    }
    // The token lets a later Result entry name this record before it has a journal row.
    entry.token = NewToken();
    QString spoolError;
    if (!spool.Append(entry, &spoolError)) {
        // When a journal or merge attempt already left a reason, both reasons are joined with ";
        // ".
        Lost(error.isEmpty() ? spoolError : error + QStringLiteral("; ") + spoolError);
        SetHealth({false, WriteProblem(spoolError), spool.Pending()});
        return {};
    }
    // Pending() reads the spool again, so the count includes this entry and every earlier one
    // still waiting, but no malformed line.
    const int waiting = spool.Pending();
    SetHealth({false, SpoolProblem(waiting), waiting});
    return {0, entry.token};
}

// Returns 0 at once for an empty spool, leaving the health state as it is. Otherwise the health
// becomes ok only when Merge leaves nothing waiting.
int JournalRecorder::RetrySpool(int lockWaitMs) {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    Spool spool(m_journal.FilePath());
    if (spool.IsEmpty()) return 0;
    QString error;
    const int waiting = spool.Merge(m_journal, lockWaitMs, &error);
    SetHealth(waiting == 0 ? JournalHealthState{}
                           : JournalHealthState{false, SpoolProblem(waiting), waiting});
    return waiting;
}

namespace {

// before stays unset unless the link knew the old value; the caller fills in result and cause.
ChangeRecord ChangeOf(const LinkWrite& write) {
    ChangeRecord c;
    c.timeUtcMs = write.timeUtcMs;
    c.link = QString::fromStdString(write.link);
    c.slave = write.slave;
    c.group = write.group;
    c.row = write.row;
    if (write.beforeKnown) c.before = write.before;
    c.written = write.written;
    c.source = write.source;
    return c;
}

} // namespace

// Records the write as Sent before it goes on the line. The ticket is stored even when that record
// was lost (an unknown Ref), so that WriteDone() then records the whole write. Tickets start at 1.
uint64_t JournalRecorder::WriteSent(const LinkWrite& write) {
    RecordEntry e;
    e.kind = RecordEntry::Kind::Write;
    e.change = ChangeOf(write);
    e.change.result = WriteResult::Sent;
    const Ref ref = Record(std::move(e));
    // Record() runs before this lock is taken, so a slow journal never holds m_mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t ticket = m_nextTicket++;
    m_sent[ticket] = ref;
    return ticket;
}

// An unknown ticket leaves ref unknown, which takes the same path as a lost Sent record.
void JournalRecorder::WriteDone(uint64_t ticket, const LinkWrite& write) {
    Ref ref;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_sent.find(ticket);
        if (it != m_sent.end()) {
            ref = it->second;
            m_sent.erase(it);
        }
    }
    const WriteResult result = write.ok ? WriteResult::Written : WriteResult::Failed;
    if (ref.Known()) {
        RecordEntry e;
        e.kind = RecordEntry::Kind::Result;
        e.targetId = ref.id;
        e.targetToken = ref.token;
        e.result = result;
        e.cause = QString::fromStdString(write.cause);
        Record(std::move(e));
    } else {
        // The row before the request was lost: the whole write now, with its result.
        RecordEntry e;
        e.kind = RecordEntry::Kind::Write;
        e.change = ChangeOf(write);
        e.change.result = result;
        e.change.cause = QString::fromStdString(write.cause);
        ref = Record(std::move(e));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only a successful write that was recorded is remembered for verification. A failed or lost
    // write clears any older one of the same parameter, so a read-back never verifies a stale
    // value.
    const auto key = std::make_tuple(write.slave, write.group, write.row);
    if (write.ok && ref.Known())
        m_lastWrites[key] = {ref, write.written};
    else
        m_lastWrites.erase(key);
}

// The remembered write is removed when it is found, so it is verified at most once. The ReadBack
// entry is recorded whether or not a write was remembered.
void JournalRecorder::WriteReadBack(int slave, int group, int row, int32_t readBack) {
    std::pair<Ref, int32_t> last;
    bool mine = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_lastWrites.find(std::make_tuple(slave, group, row));
        if (it != m_lastWrites.end()) {
            last = it->second;
            m_lastWrites.erase(it);
            mine = true;
        }
    }
    if (mine) {
        // The drive's registers hold 16 bits: a read gives the written word back sign-extended.
        const bool same = (readBack & 0xFFFF) == (last.second & 0xFFFF);
        RecordEntry e;
        e.kind = RecordEntry::Kind::Result;
        e.targetId = last.first.id;
        e.targetToken = last.first.token;
        e.result = same ? WriteResult::Verified : WriteResult::Failed;
        if (!same) e.cause = QStringLiteral("reads back %1").arg(readBack);
        Record(std::move(e));
    }
    // Writes of this parameter left "sent" by a process that ended before the reply.
    if (group < 0) return;
    RecordEntry settle;
    settle.kind = RecordEntry::Kind::ReadBack;
    // LinkText() supplies the link name, since the read-back call carries none.
    settle.change.link = QString::fromStdString(LinkText());
    settle.change.slave = slave;
    settle.change.group = group;
    settle.change.row = row;
    settle.values = {readBack};
    Record(std::move(settle));
}

void JournalRecorder::AllParametersRead(int64_t timeUtcMs, const std::string& link, int slave,
                                        const std::vector<int32_t>& values) {
    RecordEntry e;
    e.kind = RecordEntry::Kind::Snapshot;
    e.timeUtcMs = timeUtcMs;
    e.link = QString::fromStdString(link);
    e.slave = slave;
    e.values = values;
    Record(std::move(e));
}

// The code is taken from the word at kAlarmWord of the current read. The block and each black-box
// sample copy only as many words as both sides hold.
void JournalRecorder::AlarmChanged(const std::string& link, int slave, int previousCode,
                                   const LinkMonitorRead& now, const std::vector<LinkMonitorRead>& history) {
    RecordEntry e;
    e.kind = RecordEntry::Kind::Alarm;
    AlarmRecord& alarm = e.alarm;
    alarm.timeUtcMs = now.timeUtcMs;
    alarm.link = QString::fromStdString(link);
    alarm.slave = slave;
    alarm.previousCode = previousCode;
    alarm.code = now.words[kAlarmWord];
    for (size_t i = 0; i < alarm.block.size() && i < now.words.size(); ++i)
        alarm.block[i] = now.words[i];
    e.blackBox.resize(history.size());
    for (size_t s = 0; s < history.size(); ++s) {
        e.blackBox[s].timeUtcMs = history[s].timeUtcMs;
        for (size_t i = 0; i < e.blackBox[s].block.size() && i < history[s].words.size(); ++i)
            e.blackBox[s].block[i] = history[s].words[i];
    }
    Record(std::move(e));
}

namespace {

// Held across whole merges, so StartRecording, StopRecording, RetrySpool and FinalMerge never run
// against a recorder that is being replaced or destroyed.
std::mutex g_recordingMutex;
std::unique_ptr<JournalRecorder> g_recording;
// Up to eight tries of up to a second each, stopping as soon as the spool is empty.
constexpr int kFinalMergeLockMs = 1000;
constexpr int kFinalMergeAttempts = 8;

// At the end of the process no write waits any more: a journal locked for a moment is waited
// for a little longer, so that what was spooled is in the journal when the process is gone.
void FinalMerge() {
    // After StopRecording() g_recording is null and the loop does nothing.
    std::lock_guard<std::mutex> lock(g_recordingMutex);
    for (int attempt = 0; g_recording && attempt < kFinalMergeAttempts; ++attempt)
        if (g_recording->RetrySpool(kFinalMergeLockMs) == 0) break;
}

} // namespace

void StartRecording(std::function<void(const QString&)> onFailure) {
    std::lock_guard<std::mutex> lock(g_recordingMutex);
    // The link's recorder is cleared before the old recorder is destroyed by the assignment, so
    // the link never points at a destroyed object.
    SetLinkRecorder(nullptr);
    g_recording = std::make_unique<JournalRecorder>(ProcessJournal(), std::move(onFailure));
    SetLinkRecorder(g_recording.get());
    // A process that ends without StopRecording() (the tool) still merges what it spooled, while
    // its application object (and the database driver) is alive.
    static bool once = false;
    // qAddPostRoutine needs an application object. The static flag registers FinalMerge at most
    // once per process; a call made before the application object exists leaves registration to a
    // later StartRecording().
    if (!once && QCoreApplication::instance()) {
        once = true;
        qAddPostRoutine(FinalMerge);
    }
}

void StopRecording() {
    std::lock_guard<std::mutex> lock(g_recordingMutex);
    // Cleared before the merge, so no new record arrives while the spool is emptied; the recorder
    // is destroyed after the merge.
    SetLinkRecorder(nullptr);
    for (int attempt = 0; g_recording && attempt < kFinalMergeAttempts; ++attempt)
        if (g_recording->RetrySpool(kFinalMergeLockMs) == 0) break;
    g_recording.reset();
}

int RetrySpool() {
    std::lock_guard<std::mutex> lock(g_recordingMutex);
    // Uses the default lockWaitMs of 0, so a timer caller never waits on another process's spool
    // lock.
    return g_recording ? g_recording->RetrySpool() : 0;
}

JournalHealthState JournalHealth() {
    std::lock_guard<std::mutex> lock(g_healthMutex);
    return g_health;
}

// Replaces any earlier callback; SetHealth() copies the current one at each change.
void SetJournalHealthCallback(std::function<void(const JournalHealthState&)> callback) {
    std::lock_guard<std::mutex> lock(g_healthMutex);
    g_healthCallback = std::move(callback);
}

} // namespace journal
