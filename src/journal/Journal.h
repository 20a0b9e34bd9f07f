// The commissioning journal: one SQLite file (through Qt SQL) shared by the program and the
// command-line tool, holding every parameter write that reached a drive, a snapshot of all
// parameters per successful read of all of them, and every change of the alarm word seen while
// monitoring with the monitor reads of the seconds before it (its black box).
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
    Failed = 2    // the write failed; the cause says why
};

// "grid-edit", "paste", "cut", "undo", "download", "mode-switch", "jog", "soft-reset", "tool"
// (the tool's output and the CSV files).
const char* SourceKey(WriteSource source);
// The window's name of a source: 表格编辑, 粘贴, 剪切, 撤销, 下发, 模式切换, 点动, 软复位, 命令行.
QString SourceLabel(WriteSource source);
// "verified", "written", "failed".
const char* ResultKey(WriteResult result);
// 已校验, 已写入, 失败.
QString ResultLabel(WriteResult result);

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
};

// One read of all parameters.
struct SnapshotInfo {
    qint64 id = 0;
    qint64 timeUtcMs = 0;
    QString link;
    int slave = 1;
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

// ---------------------------------------------------------------------------------------------

class Journal {
  public:
    // A journal on this SQLite file. Nothing is opened before the first use.
    explicit Journal(const QString& filePath);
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

    // -- recording: each call is one committed transaction ---------------------------------
    // Returns the new row's id, or 0 on failure. A zero timeUtcMs takes the present time.
    qint64 RecordWrite(const ChangeRecord& change);
    // Sets the result of a recorded write (a read-back verified it, or found another value).
    bool SetWriteResult(qint64 changeId, WriteResult result, const QString& cause = QString());
    // values: kSnapshotValueCount values in snapshot order. Returns the id, or 0 on failure.
    qint64 RecordSnapshot(qint64 timeUtcMs, const QString& link, int slave,
                          const std::vector<int32_t>& values);
    // The alarm with its black box (oldest first). Returns the id, or 0 on failure.
    qint64 RecordAlarm(const AlarmRecord& alarm, const std::vector<MonitorSample>& blackBox);

    // -- queries for the window --------------------------------------------------------------
    // The changes that pass the filter, newest first (ties: the later recorded first), as an
    // executed forward query on the calling thread's connection, columns as ChangeColumn. Meant
    // for a QSqlQueryModel (which fetches it a piece at a time); an inactive query on failure.
    QSqlQuery ChangesQuery(const ChangeFilter& filter);
    // A page of the same list: at most limit rows after skipping offset.
    QList<ChangeRecord> Changes(const ChangeFilter& filter, int offset, int limit);
    // How many changes pass the filter; -1 on failure.
    qint64 CountChanges(const ChangeFilter& filter);
    // Snapshots, newest first, a page at a time (limit < 0: all).
    QList<SnapshotInfo> Snapshots(int offset = 0, int limit = -1);
    qint64 CountSnapshots();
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

    // -- fixtures ------------------------------------------------------------------------------
    // Adds changes and snapshots (and alarms, each with a black box of 10 s at 10 reads/s) in
    // one transaction, made-up but plausible: parameters, values and sources cycle through the
    // catalogue, times step back one second per change from startUtcMs. For tests and the
    // window's benchmark. False on failure.
    bool FillFixture(int changes, int snapshots, int alarms = 0, qint64 startUtcMs = 0);

  private:
    class Private;
    Private* d;
};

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
