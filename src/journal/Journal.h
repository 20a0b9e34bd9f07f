// The commissioning journal: one SQLite file (through Qt SQL) shared by the program and the
// command-line tool, holding every parameter write that reached a drive, a snapshot of all
// parameters per successful read of all of them, and every change of the alarm word seen while
// monitoring with the monitor reads of the seconds before it (its black box).
//
// A write is recorded as "sent" before its request goes out and completed with its result
// after the reply, so a process killed in between leaves a row whose outcome is unknown; the
// next read of that parameter (or of all of them) on the same link and address settles it.
// Every value read back from the file is checked (the file may be damaged or written by
// anything): what cannot be read is marked as such, the rest is listed.
//
// The file lies in the user's data folder (an installed copy: QStandardPaths::AppDataLocation of
// the program, ~/.local/share/Tavro/Melsa/journal.sqlite on Linux) or beside the executable (a
// copy that keeps its files there, see platform/AppPaths.h). It is opened in WAL mode with a
// busy time-out, and every record is one short transaction that is committed before the call
// returns, so two processes can write at once and a process killed right after a record leaves
// it in the file.
//
// A Journal object only holds the file's path; each thread that uses it gets its own database
// connection on first use (Qt SQL connections belong to the thread that opened them). Every
// call may be made from any thread. Times are UTC milliseconds since 1970-01-01.
#pragma once

#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QtGlobal>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "link/WriteSource.h"

class QIODevice;

namespace journal {

// ---------------------------------------------------------------------------------------------
// What is recorded

// Where a parameter write came from (link/WriteSource.h: GridEdit, Paste, Cut, Undo, Download,
// ModeSwitch, Jog, SoftReset, ToolCommand), stored by number; kWriteSourceCount of them.
using ::kWriteSourceCount;
using ::WriteSource;

// How the write ended. The numbers are stored in the file: never renumber.
enum class WriteResult : int {
    Verified = 0, // written, and a read-back found the value in the drive
    Written = 1,  // the drive acknowledged the write (no read-back was made)
    Failed = 2,   // the write failed; the cause says why
    Sent = 3      // the request went out and nothing more is known (the process ended before
                  // the reply); a later read of the parameter settles it
};
constexpr int kWriteResultCount = 4;

// "grid-edit", "paste", "cut", "undo", "download", "mode-switch", "jog", "soft-reset", "tool"
// (the tool's output and the CSV files).
const char* SourceKey(WriteSource source);
// The window's name of a source: 表格编辑, 粘贴, 剪切, 撤销, 下发, 模式切换, 点动, 软复位, 命令行.
QString SourceLabel(WriteSource source);
// "verified", "written", "failed", "sent (outcome unknown)".
const char* ResultKey(WriteResult result);
// 已校验, 已写入, 失败, 已发送，结果未知.
QString ResultLabel(WriteResult result);
// What the tool and the window show for a value the file holds but that cannot be read.
constexpr const char* kUnreadableKey = "unreadable";
QString UnreadableLabel(); // 无法读取

// The number of catalogued parameters a snapshot holds: P3 (33), then P4 (34), then PA (94),
// each in catalogue row order.
constexpr int kSnapshotValueCount = 161;
// Words of the monitor block kept with an alarm and in each black-box sample.
constexpr int kJournalMonitorWords = 28;
using MonitorWords = std::array<int32_t, kJournalMonitorWords>;

// One parameter write.
struct ChangeRecord {
    qint64 id = 0;        // assigned by the journal
    qint64 timeUtcMs = 0; // when the write was sent
    QString link;         // "/dev/ttyUSB0", "tcp 192.168.1.5:502", "rtu-over-tcp host:4001"
    int slave = 1;        // bus address
    int group = 0;        // ParameterGroup code (0 P3, 1 P4, 2 PA); -1 a register outside the catalogue
    int row = 0;          // catalogue row in the group; with group -1 the register
    QString parameter;    // "PA-5"; with group -1 the register as "0x1013"
    std::optional<int32_t> before; // the drive's last read value; empty when not known
    int32_t written = 0;
    WriteSource source = WriteSource::ToolCommand;
    WriteResult result = WriteResult::Written;
    QString cause; // why it failed ("no reply", "exception 02 (illegal data address)"); else empty
    // Read from a file: bit (1 << ChangeColumn) set for each value the file holds that cannot be
    // read (wrong type, out of range); that field then holds its default.
    quint32 unreadable = 0;
    bool Readable(int column) const { return (unreadable & (1u << column)) == 0; }
};

// One read of all parameters.
struct SnapshotInfo {
    qint64 id = 0;
    qint64 timeUtcMs = 0;
    QString link;
    int slave = 1;
    bool readable = true; // false: its time, link or address cannot be read from the file
};

// One parameter of a snapshot, or one row of a comparison.
struct ParameterValue {
    int group = 0;
    int row = 0;
    QString parameter; // "PA-5"
    QString name;      // the catalogue's name of the parameter
    int32_t value = 0;
};

// A parameter whose values differ between two snapshots (or a snapshot and the factory
// defaults), in catalogue order: P3, P4, PA.
struct ValueDifference {
    int group = 0;
    int row = 0;
    QString parameter;
    QString name;
    int32_t first = 0;  // the first snapshot's value
    int32_t second = 0; // the second snapshot's value, or the factory default
};

// One change of the alarm word seen while monitoring.
struct AlarmRecord {
    qint64 id = 0;
    qint64 timeUtcMs = 0; // the monitor read that showed the new code
    QString link;
    int slave = 1;
    int previousCode = 0; // the alarm word of the read before (0 no alarm)
    int code = 0;         // the new alarm word (0: the alarm was cleared)
    MonitorWords block{}; // the whole monitor block of that read
    int sampleCount = 0;  // monitor reads in the black box (filled by Alarms())
    bool readable = true; // false: a value of it cannot be read from the file (shown as such)
};

// One monitor read of an alarm's black box.
struct MonitorSample {
    qint64 timeUtcMs = 0;
    MonitorWords block{};
};

// ---------------------------------------------------------------------------------------------
// Queries

// Which changes to list. An empty parameter lists every one; the time range is inclusive.
struct ChangeFilter {
    QString parameter; // "PA-5" (any case); a name the catalogue does not know matches nothing
    qint64 fromUtcMs = std::numeric_limits<qint64>::min();
    qint64 toUtcMs = std::numeric_limits<qint64>::max();
    int slave = -1; // the drive's bus address; -1: every drive
};

// The columns of ChangesQuery(), in this order.
enum ChangeColumn : int {
    kChangeId = 0,
    kChangeTime,      // qint64 UTC ms
    kChangeLink,      // text
    kChangeSlave,     // int
    kChangeParameter, // "PA-5"
    kChangeBefore,    // int, or NULL when not known
    kChangeWritten,   // int
    kChangeSource,    // WriteSource code
    kChangeResult,    // WriteResult code
    kChangeCause,     // text, empty unless failed
    kChangeGroup,     // ParameterGroup code
    kChangeRow,       // catalogue row
    kChangeColumnCount
};

// What the commissioning report covers.
struct ReportOptions {
    // The drive values compared against the factory defaults: this snapshot; 0 the newest one
    // (the report says so when there is none).
    qint64 snapshotId = 0;
    // The changes and alarms of this period (inclusive).
    qint64 fromUtcMs = std::numeric_limits<qint64>::min();
    qint64 toUtcMs = std::numeric_limits<qint64>::max();
};

// One record as the recorder makes it: applied to the journal at once, or kept in the spool
// file beside it (one line each, see JournalSpool.h) while the journal is locked, and applied
// when it is free.
struct RecordEntry {
    enum class Kind : int {
        Write = 0,    // change: a write about to be sent ("sent") or failed before
        Result = 1,   // the result of an earlier Write: targetId, or targetToken when spooled
        Snapshot = 2, // a read of all parameters (values), settling the writes sent
        ReadBack = 3, // a read of one parameter (change.group, change.row; value), settling them
        Alarm = 4     // alarm with blackBox
    };
    Kind kind = Kind::Write;
    // Unique to a spooled entry (0 when applied at once): a merge applies each token once.
    quint64 token = 0;
    ChangeRecord change; // Write; ReadBack: link, slave, group, row
    qint64 targetId = 0;
    quint64 targetToken = 0;
    WriteResult result = WriteResult::Written;
    QString cause;
    qint64 timeUtcMs = 0;        // Snapshot
    QString link;                // Snapshot
    int slave = 1;               // Snapshot
    std::vector<int32_t> values; // Snapshot: kSnapshotValueCount; ReadBack: one
    AlarmRecord alarm;
    std::vector<MonitorSample> blackBox;
};

// A ReadOnly journal runs the quick check when it opens a connection if the file is at most this
// large (the check reads every page: about 1 s for 1,000,000 writes, 134 MB).
constexpr qint64 kOpenCheckBytes = 32LL * 1024 * 1024;

// How long recording waits for a journal locked by another connection before it gives up (the
// recorder then keeps the record in the spool file beside the journal).
constexpr int kRecordBusyMs = 250;

// ---------------------------------------------------------------------------------------------

namespace detail {
class ChangeRows;
}

class Journal {
  public:
    // How the file is opened. ReadOnly (the tool's reading commands, a copy on a read-only
    // medium): nothing is created or changed, and the file's integrity is checked when opened.
    enum class Access { ReadWrite, ReadOnly };
    // A journal on this SQLite file. Nothing is opened before the first use.
    explicit Journal(const QString& filePath, Access access = Access::ReadWrite);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    QString FilePath() const;
    // Moves the journal to another file (the calling threads open it on their next use).
    void SetFilePath(const QString& filePath);

    // Opens (creating the file, its folder and its tables when missing) the calling thread's
    // connection. False, with LastError(), when the file cannot be opened or is not a journal
    // (read-only folder, corrupt file). Every other call opens on demand and fails the same way.
    bool Open();
    // The last failure on the calling thread, as text; empty after a success.
    QString LastError() const;
    // How long a call waits for another connection that holds the file locked (default 10 s;
    // the recorder sets kRecordBusyMs). Connections the calling thread opened take it at once,
    // the other threads' when they next open.
    void SetBusyTimeout(int ms);
    // True when the last failure on the calling thread was the file being locked by another
    // connection beyond the busy time-out.
    bool LastFailureWasBusy() const;
    // SQLite's quick check of the whole file: false, with LastError() naming the damage, when a
    // page is damaged. A ReadOnly journal runs it when it opens a connection.
    bool CheckIntegrity();

    // -- recording: each call is one committed transaction ---------------------------------
    // Returns the new row's id, or 0 on failure. A zero timeUtcMs takes the present time.
    qint64 RecordWrite(const ChangeRecord& change);
    // Sets the result of a recorded write (a read-back verified it, or found another value).
    bool SetWriteResult(qint64 changeId, WriteResult result, const QString& cause = QString());
    // A read found the drive at link and address holding value in the parameter (group, row):
    // every write of it still "sent" there is settled (verified when it holds the value written,
    // else failed), the cause saying what the drive was found to hold. The number settled, or
    // -1 on failure.
    int SettleSentWrites(const QString& link, int slave, int group, int row, int32_t value);
    // The same for a read of all parameters (kSnapshotValueCount values in snapshot order).
    int SettleSentWrites(const QString& link, int slave, const std::vector<int32_t>& values);
    // values: kSnapshotValueCount values in snapshot order. Returns the id, or 0 on failure. When
    // the values equal those of the newest snapshot of the same link and address, only the read
    // is recorded (its time, against that snapshot) and that snapshot's id is returned.
    qint64 RecordSnapshot(qint64 timeUtcMs, const QString& link, int slave,
                          const std::vector<int32_t>& values);
    // The alarm with its black box (oldest first). Returns the id, or 0 on failure.
    qint64 RecordAlarm(const AlarmRecord& alarm, const std::vector<MonitorSample>& blackBox);

    // Applies the entries in one transaction (each token once). writeIds, when given, gets the
    // row id of each Write entry (0 for the others). False, with LastError(), when nothing was
    // applied (LastFailureWasBusy(): the journal is locked).
    bool Apply(const std::vector<RecordEntry>& entries, std::vector<qint64>* writeIds = nullptr);

    // -- queries for the window --------------------------------------------------------------
    // The changes that pass the filter, newest first (ties: the later recorded first), as an
    // executed forward query on the calling thread's connection, columns as ChangeColumn. Meant
    // for a QSqlQueryModel (which fetches it a piece at a time); an inactive query on failure.
    // forwardOnly: a cursor that keeps no row it has passed (exports and listings that stream).
    // Decode each row with DecodeChange(); after the last row, a failure (a damaged page met
    // on the way) is in query.lastError().
    QSqlQuery ChangesQuery(const ChangeFilter& filter, bool forwardOnly = false);
    // A page of the same list: at most limit rows after skipping offset.
    QList<ChangeRecord> Changes(const ChangeFilter& filter, int offset, int limit);
    // How many changes pass the filter; -1 on failure.
    qint64 CountChanges(const ChangeFilter& filter);
    // Snapshots, newest first, a page at a time (limit < 0: all).
    QList<SnapshotInfo> Snapshots(int offset = 0, int limit = -1);
    qint64 CountSnapshots();
    // The reads of all parameters that found the values of an earlier snapshot unchanged.
    qint64 CountUnchangedReads();
    // The snapshot's kSnapshotValueCount values with their names; empty when there is no such
    // snapshot.
    QList<ParameterValue> SnapshotValues(qint64 snapshotId);
    // The parameters whose values differ; empty when equal or a snapshot is missing (ok is then
    // false when given).
    QList<ValueDifference> DiffSnapshots(qint64 firstId, qint64 secondId, bool* ok = nullptr);
    QList<ValueDifference> DiffAgainstDefaults(qint64 snapshotId, bool* ok = nullptr);
    // Alarms in the time range, newest first.
    QList<AlarmRecord> Alarms(qint64 fromUtcMs = std::numeric_limits<qint64>::min(),
                              qint64 toUtcMs = std::numeric_limits<qint64>::max());
    // A page of the same list: at most limit rows after skipping offset (for the window's list).
    QList<AlarmRecord> Alarms(qint64 fromUtcMs, qint64 toUtcMs, int offset, int limit);
    // The monitor reads kept before the alarm, oldest first.
    std::vector<MonitorSample> BlackBox(qint64 alarmId);

    // -- export -------------------------------------------------------------------------------
    // UTF-8 CSV with a header line; times as local ISO 8601 with milliseconds and offset
    // (2026-12-17T08:06:44.072+08:00). False, with LastError(), on failure.
    //   changes:   time,link,slave,parameter,name,before,written,source,result,cause
    //   diff:      parameter,name,first,second
    //   alarms:    time,link,slave,previous,code,name, then the 28 monitor words w0..w27
    bool ExportChangesCsv(const ChangeFilter& filter, QIODevice* out);
    bool ExportChangesCsv(const ChangeFilter& filter, const QString& path);
    // The same changes as text, one line each (as `melsa-cli journal` lists them): time, link,
    // address, parameter, before (? when not known), written, source, result, and ": " with the
    // cause of a failure; a value that cannot be read is shown as "unreadable". False, with
    // LastError(), on failure (a damaged page met on the way: after the lines read before it).
    bool ListChanges(const ChangeFilter& filter, QIODevice* out);
    // secondId 0: against the factory defaults.
    bool ExportDiffCsv(qint64 firstId, qint64 secondId, QIODevice* out);
    bool ExportDiffCsv(qint64 firstId, qint64 secondId, const QString& path);
    bool ExportAlarmsCsv(qint64 fromUtcMs, qint64 toUtcMs, QIODevice* out);
    bool ExportAlarmsCsv(qint64 fromUtcMs, qint64 toUtcMs, const QString& path);

    // The commissioning report as a PDF on A4 pages (CJK font embedded): a title page, the
    // drive's values against the factory defaults, the changes of the period, the alarms of the
    // period. Needs a QGuiApplication (fonts); the offscreen platform will do. An existing file
    // is replaced only when the whole report could be written. False, with LastError().
    bool WriteReport(const QString& pdfPath, const ReportOptions& options = {});

  private:
    // Opens and checks the calling thread's connection as any call does; then what a connection of
    // another reader (detail::ChangeRows) needs: the file, read-only or not, the busy time-out.
    bool ReadingTarget(QString* path, bool* readOnly, int* busyMs);
    bool StartChangeRows(const ChangeFilter& filter, detail::ChangeRows* rows);
    int SettleSentWrites(const QString& link, int slave, int group, int row, const int32_t* values,
                         int count);

    class Private;
    Private* d;
};

// ---------------------------------------------------------------------------------------------
// Decoding what the file holds. Pure functions over the values SQLite hands back (a QVariant of
// qint64, double, QString, QByteArray or null, as Qt's SQLite driver gives them), so that they
// can be driven without a database (fuzz/). Nothing read is trusted: a value of the wrong type
// or outside its range is marked unreadable and never used as if it were right.

// The earliest and latest times the journal shows (years 1 to 9999); others are unreadable.
constexpr qint64 kEarliestTimeMs = -62135596800000LL;
constexpr qint64 kLatestTimeMs = 253402300799999LL;
bool IsShowableTime(qint64 utcMs);

// One row of ChangesQuery(): kChangeColumnCount values in ChangeColumn order.
ChangeRecord DecodeChange(const QVariant* cells);
// A snapshot's row: id, time, link, address.
SnapshotInfo DecodeSnapshotInfo(const QVariant& id, const QVariant& time, const QVariant& link,
                                const QVariant& slave);
// A snapshot's values: exactly kSnapshotValueCount little-endian 32-bit words; false otherwise.
bool DecodeSnapshotValues(const QVariant& blob, std::vector<int32_t>* values);
// An alarm's row: id, time, link, address, previous code, code, block, sample count.
AlarmRecord DecodeAlarm(const QVariant* cells);
// A black box: whole samples of 8 + 4 * kJournalMonitorWords bytes, each with a showable time.
// The readable samples in their order; *unreadable (when given) counts those left out.
std::vector<MonitorSample> DecodeBlackBox(const QVariant& blob, int* unreadable = nullptr);
// The name of an alarm code read from a file (empty for a code the drive does not have).
QString AlarmNameOf(qint64 code);

// True when the catalogue knows the parameter ("PA-5", "p3-13"), the filter's names.
bool IsParameterName(const QString& name);

// A time as local time with milliseconds and the offset from UTC: "2026-12-17T08:06:44.072+08:00"
// (the CSV files and the tool's output).
QString LocalTimeText(qint64 utcMs);

// The journal file of the running program or tool: the environment variable MELSA_JOURNAL when
// set, else journal.sqlite in the data folder (installed) or beside the executable.
QString DefaultJournalPath();
// Points DefaultJournalPath() (and ProcessJournal()) at another file for this process (tests);
// empty restores it.
void SetDefaultJournalPath(const QString& path);

// The process's journal on DefaultJournalPath(), made on first use; it lives until the process
// ends. The link records into it.
Journal& ProcessJournal();

} // namespace journal
