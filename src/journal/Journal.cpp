/*
 * Keeps the program's journal of parameter writes, snapshots of all parameters and alarms in one
 * SQLite file that several processes share. Each Journal object holds a path and a generation
 * number. Each thread opens its own Qt SQL connection per generation on first use (Connection),
 * sets up WAL and the schema or checks a read-only file, and keeps the connection in thread-local
 * state until the thread ends or the path changes. Every public method begins with JOURNAL_DB,
 * which fetches that connection and clears the thread's error. Failures leave a text and a busy
 * flag in the same thread-local state for LastError and LastFailureWasBusy. The decoding functions
 * check the type and range of every stored value, so a damaged or foreign row is shown as
 * unreadable instead of being misread.
 */
#include "journal/Journal.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QUrl>
#include <QVariant>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "journal/JournalInternal.h"
#include "journal/JournalOrigin.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "platform/AppPaths.h"

namespace journal {

// ---------------------------------------------------------------------------------------------
// Names

const char* SourceKey(WriteSource source) {
    // Each enumerator has its key. Any other value, such as one cast from a damaged integer, gets
    // "unknown".
    switch (source) {
    case WriteSource::GridEdit:
        return "grid-edit";
    case WriteSource::Paste:
        return "paste";
    case WriteSource::Cut:
        return "cut";
    case WriteSource::Undo:
        return "undo";
    case WriteSource::Download:
        return "download";
    case WriteSource::ModeSwitch:
        return "mode-switch";
    case WriteSource::Jog:
        return "jog";
    case WriteSource::SoftReset:
        return "soft-reset";
    case WriteSource::ToolCommand:
        return "tool";
    }
    return "unknown";
}

// A value outside the enumerators gives a null QString, unlike ResultLabel, which falls back to
// the unreadable label.
QString SourceLabel(WriteSource source) {
    switch (source) {
    case WriteSource::GridEdit:
        return QStringLiteral("表格编辑");
    case WriteSource::Paste:
        return QStringLiteral("粘贴");
    case WriteSource::Cut:
        return QStringLiteral("剪切");
    case WriteSource::Undo:
        return QStringLiteral("撤销");
    case WriteSource::Download:
        return QStringLiteral("下发");
    case WriteSource::ModeSwitch:
        return QStringLiteral("模式切换");
    case WriteSource::Jog:
        return QStringLiteral("点动");
    case WriteSource::SoftReset:
        return QStringLiteral("软复位");
    case WriteSource::ToolCommand:
        return QStringLiteral("命令行");
    }
    return QString();
}

// A value outside the enumerators gives kUnreadableKey.
const char* ResultKey(WriteResult result) {
    switch (result) {
    case WriteResult::Verified:
        return "verified";
    case WriteResult::Written:
        return "written";
    case WriteResult::Failed:
        return "failed";
    case WriteResult::Sent:
        return "sent (outcome unknown)";
    }
    return kUnreadableKey;
}

QString ResultLabel(WriteResult result) {
    switch (result) {
    case WriteResult::Verified:
        return QStringLiteral("已校验");
    case WriteResult::Written:
        return QStringLiteral("已写入");
    case WriteResult::Failed:
        return QStringLiteral("失败");
    case WriteResult::Sent:
        return QStringLiteral("已发送，结果未知");
    }
    return UnreadableLabel();
}

QString UnreadableLabel() {
    return QStringLiteral("无法读取");
}

// ---------------------------------------------------------------------------------------------
// Snapshot order and blobs

namespace detail {

// Maps a flat index over every group's rows, in group order, back to group and row. If group 0 had
// 10 rows and group 1 had 5, index 12 would give group 1, row 2. An index past the last row
// returns false and leaves the outputs untouched.
bool SnapshotPosition(int index, int* group, int* row) {
    if (index < 0) return false;
    for (int g = 0; g < kParameterGroupCount; ++g) {
        const int count = RowCount(static_cast<ParameterGroup>(g));
        if (index < count) {
            *group = g;
            *row = index;
            return true;
        }
        index -= count;
    }
    return false;
}

// The inverse of SnapshotPosition: rows of all earlier groups plus row. It gives -1 for a group or
// row out of range.
int SnapshotIndex(int group, int row) {
    if (group < 0 || group >= kParameterGroupCount) return -1;
    int index = 0;
    for (int g = 0; g < group; ++g)
        index += RowCount(static_cast<ParameterGroup>(g));
    if (row < 0 || row >= RowCount(static_cast<ParameterGroup>(group))) return -1;
    return index + row;
}

QString ParameterText(int group, int row) {
    // A raw register is shown as its address in four or more lowercase hex digits: row 0x2A gives
    // "0x002a".
    if (group == kRawRegisterGroup) return QStringLiteral("0x%1").arg(row, 4, 16, QLatin1Char('0'));
    if (group < 0 || group >= kParameterGroupCount) return QString();
    const auto g = static_cast<ParameterGroup>(group);
    // A group or row outside the catalogue gives a null QString.
    if (row < 0 || row >= RowCount(g)) return QString();
    return QString::fromUtf8(GetParameterRow(g, row).number);
}

QString ParameterName(int group, int row) {
    if (group < 0 || group >= kParameterGroupCount) return QString();
    const auto g = static_cast<ParameterGroup>(group);
    if (row < 0 || row >= RowCount(g)) return QString();
    return QString::fromUtf8(GetParameterRow(g, row).name);
}

// Four bytes per value, little-endian whatever the host, so a file reads the same on any machine.
// A count of 0 gives an empty blob.
QByteArray EncodeValues(const int32_t* values, int count) {
    QByteArray blob(count * 4, Qt::Uninitialized);
    for (int i = 0; i < count; ++i)
        qToLittleEndian<qint32>(values[i], blob.data() + 4 * i);
    return blob;
}

// Trailing bytes that do not make a whole value are ignored: a 10-byte blob gives 2 values.
std::vector<int32_t> DecodeValues(const QByteArray& blob) {
    std::vector<int32_t> values(static_cast<size_t>(blob.size() / 4));
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = qFromLittleEndian<qint32>(blob.constData() + 4 * i);
    return values;
}

// One sample is an 8-byte time followed by kJournalMonitorWords words of 4 bytes.
constexpr int kSampleBytes = 8 + 4 * kJournalMonitorWords;

QByteArray EncodeSamples(const std::vector<MonitorSample>& samples) {
    QByteArray blob(static_cast<qsizetype>(samples.size()) * kSampleBytes, Qt::Uninitialized);
    char* p = blob.data();
    for (const MonitorSample& s : samples) {
        qToLittleEndian<qint64>(s.timeUtcMs, p);
        for (int i = 0; i < kJournalMonitorWords; ++i)
            qToLittleEndian<qint32>(s.block[i], p + 8 + 4 * i);
        p += kSampleBytes;
    }
    return blob;
}

// A piece of a sample at the end is dropped here; DecodeBlackBox counts it.
std::vector<MonitorSample> DecodeSamples(const QByteArray& blob) {
    std::vector<MonitorSample> samples(static_cast<size_t>(blob.size() / kSampleBytes));
    const char* p = blob.constData();
    for (MonitorSample& s : samples) {
        s.timeUtcMs = qFromLittleEndian<qint64>(p);
        for (int i = 0; i < kJournalMonitorWords; ++i)
            s.block[i] = qFromLittleEndian<qint32>(p + 8 + 4 * i);
        p += kSampleBytes;
    }
    return samples;
}

// A shorter blob leaves the rest of the block zero, and a longer one is cut to the block's size.
MonitorWords DecodeBlock(const QByteArray& blob) {
    MonitorWords block{};
    const std::vector<int32_t> values = DecodeValues(blob);
    for (size_t i = 0; i < values.size() && i < block.size(); ++i)
        block[i] = values[i];
    return block;
}

} // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------------------------
// Decoding rows read from the file

namespace {

// An integer as SQLite stored it (never a text or a real that would convert), within [low, high].
bool IntegerIn(const QVariant& v, qint64 low, qint64 high, qint64* out) {
    // Qt's SQLite driver hands integers on as LongLong; the other integer types are accepted as
    // well. A ULongLong above qint64's maximum is refused, because toLongLong would wrap it.
    if (v.isNull()) return false;
    const int type = v.typeId();
    if (type != QMetaType::LongLong && type != QMetaType::Int && type != QMetaType::UInt &&
        type != QMetaType::ULongLong)
        return false;
    bool ok = false;
    const qint64 value = v.toLongLong(&ok);
    if (!ok ||
        (type == QMetaType::ULongLong && v.toULongLong() > quint64(std::numeric_limits<qint64>::max())))
        return false;
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

// Only a QString counts; a blob holding text is refused.
bool TextOf(const QVariant& v, QString* out) {
    if (v.isNull() || v.typeId() != QMetaType::QString) return false;
    *out = v.toString();
    return true;
}

} // namespace

bool IsShowableTime(qint64 utcMs) {
    return utcMs >= kEarliestTimeMs && utcMs <= kLatestTimeMs;
}

// cells follow the column order of kChangeColumns. Each column that fails sets its bit and leaves
// the ChangeRecord's default. ChangeRows::Next repeats these checks, so a change here must be made
// there too, or the two listings would differ.
ChangeRecord DecodeChange(const QVariant* cells) {
    ChangeRecord c;
    quint32 bad = 0;
    const auto mark = [&bad](int column) { bad |= 1u << column; };
    qint64 n = 0;
    if (IntegerIn(cells[kChangeId], 1, std::numeric_limits<qint64>::max(), &n))
        c.id = n;
    else
        mark(kChangeId);
    if (IntegerIn(cells[kChangeTime], kEarliestTimeMs, kLatestTimeMs, &n))
        c.timeUtcMs = n;
    else
        mark(kChangeTime);
    if (!TextOf(cells[kChangeLink], &c.link)) mark(kChangeLink);
    if (IntegerIn(cells[kChangeSlave], 0, 255, &n))
        c.slave = static_cast<int>(n);
    else
        mark(kChangeSlave);
    if (!TextOf(cells[kChangeParameter], &c.parameter)) mark(kChangeParameter);
    // A NULL before means no earlier value was recorded; it is not marked.
    if (!cells[kChangeBefore].isNull()) {
        if (IntegerIn(cells[kChangeBefore], kInt32Min, kInt32Max, &n))
            c.before = static_cast<int32_t>(n);
        else
            mark(kChangeBefore);
    }
    if (IntegerIn(cells[kChangeWritten], kInt32Min, kInt32Max, &n))
        c.written = static_cast<int32_t>(n);
    else
        mark(kChangeWritten);
    if (IntegerIn(cells[kChangeSource], 0, kWriteSourceCount - 1, &n))
        c.source = static_cast<WriteSource>(n);
    else
        mark(kChangeSource);
    if (IntegerIn(cells[kChangeResult], 0, kWriteResultCount - 1, &n))
        c.result = static_cast<WriteResult>(n);
    else
        mark(kChangeResult);
    if (!TextOf(cells[kChangeCause], &c.cause)) mark(kChangeCause);
    qint64 group = 0, row = 0;
    // The row's range depends on the group: a raw register's row is an address up to 0xFFFF, while
    // a catalogued group's row must be below its row count.
    const bool groupOk = IntegerIn(cells[kChangeGroup], kRawRegisterGroup, kParameterGroupCount - 1, &group);
    const bool rowOk =
        IntegerIn(cells[kChangeRow], 0, 0xFFFF, &row) &&
        (!groupOk || group == kRawRegisterGroup || row < RowCount(static_cast<ParameterGroup>(group)));
    if (groupOk)
        c.group = static_cast<int>(group);
    else
        mark(kChangeGroup);
    if (rowOk)
        c.row = static_cast<int>(row);
    else
        mark(kChangeRow);
    c.unreadable = bad;
    return c;
}

// One readable flag covers all four values. An id that fails leaves s.id at its default as well.
SnapshotInfo DecodeSnapshotInfo(const QVariant& id, const QVariant& time, const QVariant& link,
                                const QVariant& slave) {
    SnapshotInfo s;
    qint64 n = 0;
    bool ok = IntegerIn(id, 1, std::numeric_limits<qint64>::max(), &n);
    if (ok) s.id = n;
    if (IntegerIn(time, kEarliestTimeMs, kLatestTimeMs, &n))
        s.timeUtcMs = n;
    else
        ok = false;
    if (!TextOf(link, &s.link)) ok = false;
    if (IntegerIn(slave, 0, 255, &n))
        s.slave = static_cast<int>(n);
    else
        ok = false;
    s.readable = ok;
    return s;
}

// Anything but a blob of exactly kSnapshotValueCount values is refused, so a snapshot from another
// catalogue size is never misaligned.
bool DecodeSnapshotValues(const QVariant& blob, std::vector<int32_t>* values) {
    if (blob.isNull() || blob.typeId() != QMetaType::QByteArray) return false;
    const QByteArray bytes = blob.toByteArray();
    if (bytes.size() != kSnapshotValueCount * 4) return false;
    *values = DecodeValues(bytes);
    return true;
}

// cells follow the SELECT of Journal::Alarms: id, time, link, slave, previous, code, block,
// samples.
AlarmRecord DecodeAlarm(const QVariant* cells) {
    AlarmRecord a;
    qint64 n = 0;
    bool ok = IntegerIn(cells[0], 1, std::numeric_limits<qint64>::max(), &n);
    if (ok) a.id = n;
    if (IntegerIn(cells[1], kEarliestTimeMs, kLatestTimeMs, &n))
        a.timeUtcMs = n;
    else
        ok = false;
    if (!TextOf(cells[2], &a.link)) ok = false;
    if (IntegerIn(cells[3], 0, 255, &n))
        a.slave = static_cast<int>(n);
    else
        ok = false;
    // Alarm words are 16-bit registers, read back sign-extended.
    if (IntegerIn(cells[4], -0x8000, 0xFFFF, &n))
        a.previousCode = static_cast<int>(n);
    else
        ok = false;
    // The range -0x8000 to 0xFFFF accepts a word stored either signed or unsigned.
    if (IntegerIn(cells[5], -0x8000, 0xFFFF, &n))
        a.code = static_cast<int>(n);
    else
        ok = false;
    // The block must be exactly kJournalMonitorWords words, or the whole alarm is unreadable.
    const QVariant& block = cells[6];
    if (!block.isNull() && block.typeId() == QMetaType::QByteArray &&
        block.toByteArray().size() == kJournalMonitorWords * 4)
        a.block = DecodeBlock(block.toByteArray());
    else
        ok = false;
    if (IntegerIn(cells[7], 0, std::numeric_limits<int>::max(), &n))
        a.sampleCount = static_cast<int>(n);
    else
        ok = false;
    a.readable = ok;
    return a;
}

// A NULL blob is an empty black box and counts nothing. Any other type that is not a blob counts
// as 1. A blob of two and a half samples with one time out of range gives one sample and
// *unreadable 2.
std::vector<MonitorSample> DecodeBlackBox(const QVariant& blob, int* unreadable) {
    if (unreadable) *unreadable = 0;
    if (blob.isNull() || blob.typeId() != QMetaType::QByteArray) {
        if (unreadable && !blob.isNull()) *unreadable = 1;
        return {};
    }
    const QByteArray bytes = blob.toByteArray();
    std::vector<MonitorSample> all = DecodeSamples(bytes);
    std::vector<MonitorSample> samples;
    samples.reserve(all.size());
    int bad = bytes.size() % kSampleBytes != 0 ? 1 : 0; // a piece of a sample at the end
    for (const MonitorSample& s : all) {
        if (IsShowableTime(s.timeUtcMs))
            samples.push_back(s);
        else
            ++bad;
    }
    if (unreadable) *unreadable = bad;
    return samples;
}

// A code outside the name table gives a null QString.
QString AlarmNameOf(qint64 code) {
    if (code < 0 || code >= kTextTableSize) return QString();
    return QString::fromUtf8(g_AlarmNames[static_cast<int>(code)]);
}

// ---------------------------------------------------------------------------------------------
// Connections: one per journal object and thread

namespace {

constexpr int kSchemaVersion = 1;
// How long a connection waits for another that holds the file locked, unless the journal is
// told otherwise (SetBusyTimeout: the recorder's kRecordBusyMs).
constexpr int kDefaultBusyMs = 10000;

// The first schema, created with user_version 1 in one transaction by Prepare.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS changes ("
    " id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, link TEXT NOT NULL, slave INTEGER NOT NULL,"
    " grp INTEGER NOT NULL, row INTEGER NOT NULL, parameter TEXT NOT NULL, before INTEGER,"
    " written INTEGER NOT NULL, source INTEGER NOT NULL, result INTEGER NOT NULL,"
    " cause TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS changes_time ON changes (time_ms, id)",
    "CREATE INDEX IF NOT EXISTS changes_parameter ON changes (grp, row, time_ms, id)",
    "CREATE TABLE IF NOT EXISTS snapshots ("
    " id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, link TEXT NOT NULL, slave INTEGER NOT NULL,"
    " vals BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS snapshots_time ON snapshots (time_ms, id)",
    "CREATE TABLE IF NOT EXISTS alarms ("
    " id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, link TEXT NOT NULL, slave INTEGER NOT NULL,"
    " previous INTEGER NOT NULL, code INTEGER NOT NULL, block BLOB NOT NULL,"
    " samples INTEGER NOT NULL, black_box BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS alarms_time ON alarms (time_ms, id)",
};

// Added to the first schema without changing its version (an older build ignores them): the
// writes still "sent", the reads of all parameters that found an earlier snapshot's values, the
// spool entries merged (so that a merge interrupted before the spool was emptied is not applied
// twice).
const char* const kExtraSchema[] = {
    "CREATE INDEX IF NOT EXISTS changes_sent ON changes (link, slave, grp, row) WHERE result = 3",
    "CREATE TABLE IF NOT EXISTS snapshot_reads ("
    " id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, link TEXT NOT NULL, slave INTEGER NOT NULL,"
    " snapshot INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS spool_merged (token INTEGER PRIMARY KEY, row INTEGER NOT NULL)",
};

// A generation tells apart the connections of different Journal objects and of one object's
// successive paths. It is atomic because journals may be made or moved on any thread.
std::atomic<quint64> g_nextGeneration{1};

// The connections the calling thread opened, removed when the thread ends.
struct ThreadConnections {
    // Generation to the Qt connection name this thread registered for it.
    std::map<quint64, QString> names; // generation -> connection name
    QString lastError;
    bool lastBusy = false;
    // Runs at thread exit, closing and removing each connection the thread opened.
    ~ThreadConnections() {
        for (const auto& [generation, name] : names)
            Drop(name);
    }
    // The inner scope ends the QSqlDatabase copy before removeDatabase, so no handle to the
    // connection is still alive when it is removed.
    static void Drop(const QString& name) {
        {
            QSqlDatabase db = QSqlDatabase::database(name, false);
            if (db.isValid()) db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
};

// thread_local because a Qt SQL connection may only be used on the thread that made it, and each
// thread keeps its own last error.
ThreadConnections& Mine() {
    thread_local ThreadConnections connections;
    return connections;
}

} // namespace

namespace {
QString SqlText(const QSqlError& error);
}

// Clears the busy flag; callers that need it set it again afterwards.
void detail::SetError(const QString& text) {
    Mine().lastError = text;
    Mine().lastBusy = false;
}

bool detail::IsBusy(const QSqlError& error) {
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    // SQLITE_BUSY and SQLITE_LOCKED, with their extended codes.
    return ok && ((code & 0xFF) == 5 || (code & 0xFF) == 6);
}

// Prefixes the call's own words when it has them. The busy flag comes from the SQLite error code.
void detail::SetSqlError(const QString& what, const QSqlError& error) {
    SetError(what.isEmpty() ? SqlText(error) : what + QStringLiteral(": ") + SqlText(error));
    Mine().lastBusy = IsBusy(error);
}

QString detail::LastErrorText() {
    return Mine().lastError;
}

bool detail::LastErrorBusy() {
    return Mine().lastBusy;
}

void detail::SetBusyFlag(bool busy) {
    Mine().lastBusy = busy;
}

namespace {

// Prefers SQLite's own text, then the driver's, then Qt's combined text.
QString SqlTextOf(const QSqlError& error) {
    QString text = error.databaseText();
    if (text.isEmpty()) text = error.driverText();
    if (text.isEmpty()) text = error.text();
    return text;
}

QString SqlText(const QSqlError& error) {
    return SqlTextOf(error);
}

// Qt SQL binds a null QString as NULL; the text columns hold an empty text instead.
QString Text(const QString& text) {
    return text.isNull() ? QStringLiteral("") : text;
}

bool Exec(QSqlQuery& query, const QString& what) {
    if (query.exec()) return true;
    SetSqlError(what, query.lastError());
    return false;
}

// For statements without bound values. Its error carries no prefix.
bool ExecText(QSqlDatabase& db, const char* sql) {
    QSqlQuery query(db);
    if (query.exec(QString::fromLatin1(sql))) return true;
    SetSqlError(QString(), query.lastError());
    return false;
}

// SQLite's quick check: every page of the file readable and well formed.
bool CheckConnection(QSqlDatabase& db) {
    QSqlQuery check(db);
    check.setForwardOnly(true);
    if (!check.exec(QStringLiteral("PRAGMA quick_check(1)"))) {
        SetError(QStringLiteral("the journal is damaged (%1)").arg(SqlText(check.lastError())));
        return false;
    }
    // A check that gives no row is reported as damage as well.
    if (!check.next()) {
        SetError(QStringLiteral("the journal is damaged (%1)").arg(SqlText(check.lastError())));
        return false;
    }
    const QString verdict = check.value(0).toString().simplified();
    if (verdict != QLatin1String("ok")) {
        SetError(QStringLiteral("the journal is damaged (%1)").arg(verdict));
        return false;
    }
    return true;
}

// Adds what the first schema lacks (kExtraSchema). A journal locked by another connection gets
// them on a later open; until then what needs them does without.
void AddExtras(QSqlDatabase& db) {
    QSqlQuery have(db);
    if (!have.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name IN"
                                  " ('changes_sent', 'snapshot_reads', 'spool_merged')")) ||
        !have.next() || have.value(0).toInt() == 3)
        return;
    // Releases the counting statement before the write transaction starts.
    have.finish();
    // BEGIN IMMEDIATE takes the write lock at once, so a locked file fails here, after the busy
    // timeout, instead of halfway through.
    if (!ExecText(db, "BEGIN IMMEDIATE")) return;
    for (const char* statement : kExtraSchema)
        if (!ExecText(db, statement)) {
            ExecText(db, "ROLLBACK");
            return;
        }
    if (!ExecText(db, "COMMIT")) ExecText(db, "ROLLBACK");
}

// A reading connection: the file must be a journal this version can read, and undamaged.
bool PrepareReadOnly(QSqlDatabase& db) {
    QSqlQuery version(db);
    if (!version.exec(QStringLiteral("PRAGMA user_version")) || !version.next()) {
        SetSqlError(QString(), version.lastError());
        return false;
    }
    const int found = version.value(0).toInt();
    version.finish();
    if (found > kSchemaVersion) {
        SetError(QStringLiteral("the journal was written by a newer version (%1)").arg(found));
        return false;
    }
    // Version 0 is a SQLite file never set up as a journal, such as an empty file or another
    // program's database.
    if (found < 1) {
        SetError(QStringLiteral("not a journal"));
        return false;
    }
    // The quick check reads every page: about 1 s for 1,000,000 writes (134 MB). A larger file
    // is not checked whole when opened (the tool checks it while it lists); a damaged page the
    // reading meets fails the read all the same.
    if (QFileInfo(db.databaseName()).size() > kOpenCheckBytes) return true;
    return CheckConnection(db);
}

// Sets up a fresh connection: WAL, durable commits, the tables.

// The team columns, the failure as the thread's error (busy when the journal is locked).
bool AddOrigin(QSqlDatabase& db) {
    QSqlError error;
    if (AddOriginColumns(db, &error)) return true;
    SetSqlError(QStringLiteral("adding the team columns"), error);
    return false;
}

// The order is WAL, synchronous commits, a version check, and then either the extras for an
// existing journal or the whole schema for a new one.
bool Prepare(QSqlDatabase& db) {
    // The journal is read and written by several processes: WAL lets readers go on while one
    // writes. Each commit is synced, so a record outlives the process (and the machine) at once.
    QSqlQuery mode(db);
    // journal_mode answers with a row giving the mode in force; the code needs the row but does
    // not look at the mode.
    if (!mode.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !mode.next()) {
        SetSqlError(QString(), mode.lastError());
        return false;
    }
    mode.finish();
    if (!ExecText(db, "PRAGMA synchronous=FULL")) return false;
    QSqlQuery version(db);
    if (!version.exec(QStringLiteral("PRAGMA user_version")) || !version.next()) {
        SetSqlError(QString(), version.lastError());
        return false;
    }
    const int found = version.value(0).toInt();
    version.finish();
    if (found > kSchemaVersion) {
        SetError(QStringLiteral("the journal was written by a newer version (%1)").arg(found));
        return false;
    }
    // An existing journal of this version gets its extras attempted, and the origin columns must
    // succeed.
    if (found == kSchemaVersion) {
        AddExtras(db);
        if (!AddOrigin(db)) return false;
        // Clears any error AddExtras left, since its failures are not fatal.
        SetError(QString());
        return true;
    }
    // A new file gets every table, index and the version in one immediate transaction. Another
    // process setting up the same file at once waits or is refused, and on its retry in Connection
    // it finds version 1.
    if (!ExecText(db, "BEGIN IMMEDIATE")) return false;
    for (const char* statement : kSchema) {
        if (!ExecText(db, statement)) {
            ExecText(db, "ROLLBACK");
            return false;
        }
    }
    for (const char* statement : kExtraSchema) {
        if (!ExecText(db, statement)) {
            ExecText(db, "ROLLBACK");
            return false;
        }
    }
    // user_version is set inside the transaction, so a file never shows version 1 without its
    // tables.
    if (!ExecText(db, "PRAGMA user_version=1") || !ExecText(db, "COMMIT")) {
        ExecText(db, "ROLLBACK");
        return false;
    }
    return AddOrigin(db);
}

} // namespace

// The mutex guards path and generation, which SetFilePath may change from another thread. busyMs
// is atomic, and access is fixed when the object is made.
class Journal::Private {
  public:
    mutable std::mutex mutex;
    QString path;
    quint64 generation = 0;
    Journal::Access access = Journal::Access::ReadWrite;
    std::atomic<int> busyMs{kDefaultBusyMs};

    // Both values are taken under one lock, so a path is never paired with another path's
    // generation.
    std::pair<QString, quint64> Target() const {
        std::lock_guard<std::mutex> lock(mutex);
        return {path, generation};
    }
};

namespace detail {

// Only for a read-only open in a folder that cannot be written, and only while no "-shm" file
// shows a process using the journal.
bool OpensImmutable(const QString& path, bool readOnly) {
    return readOnly && !QFileInfo(QFileInfo(path).absolutePath()).isWritable() &&
           !QFileInfo::exists(path + QStringLiteral("-shm"));
}

// A percent-encoded file URI with immutable=1, which tells SQLite the file will not change, so it
// takes no locks and needs no shared-memory file.
QString ImmutableUri(const QString& path) {
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded) +
           QStringLiteral("?immutable=1");
}

// The calling thread's connection of this journal, opened on demand; invalid on failure.
QSqlDatabase Connection(const QString& path, quint64 generation, bool readOnly, int busyMs) {
    ThreadConnections& mine = Mine();
    auto it = mine.names.find(generation);
    if (it != mine.names.end()) {
        QSqlDatabase db = QSqlDatabase::database(it->second, false);
        // A file deleted while open (a user starting afresh) is left: the next record starts a
        // new journal instead of writing into a file nobody can reach any more.
        if (db.isOpen() && (readOnly || QFileInfo::exists(path))) return db;
        // The local handle is released before Drop, so no copy of the connection is alive when it
        // is removed.
        db = QSqlDatabase();
        ThreadConnections::Drop(it->second);
        mine.names.erase(it);
    }
    // An empty path is refused at once.
    if (path.isEmpty()) {
        SetError(QStringLiteral("no journal file"));
        return QSqlDatabase();
    }
    const QString folder = QFileInfo(path).absolutePath();
    // A reader never creates a file. A writer makes the folder, and SQLite makes the file on open.
    if (readOnly && !QFileInfo::exists(path)) {
        SetError(QStringLiteral("no journal file %1").arg(QDir::toNativeSeparators(path)));
        return QSqlDatabase();
    }
    if (!readOnly && !QDir().mkpath(folder)) {
        SetError(QStringLiteral("cannot create the folder %1").arg(QDir::toNativeSeparators(folder)));
        return QSqlDatabase();
    }
    // The thread's ThreadConnections address, in hex, makes the name unique across threads, and
    // the generation makes it unique across journals.
    const QString name =
        QStringLiteral("melsa-journal-%1-%2").arg(generation).arg(reinterpret_cast<quintptr>(&mine), 0, 16);
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        // The driver's busy timeout makes each statement wait up to busyMs for a lock before
        // failing with SQLITE_BUSY.
        QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyMs);
        if (readOnly) options += QStringLiteral(";QSQLITE_OPEN_READONLY");
        // A journal in WAL mode needs its shared-memory file beside it even to be read. On a
        // read-only medium (a copy handed over) it cannot be made: nobody writes such a copy,
        // so it is opened as immutable, without one.
        if (OpensImmutable(path, readOnly)) {
            db.setDatabaseName(ImmutableUri(path));
            options += QStringLiteral(";QSQLITE_OPEN_URI");
        } else {
            db.setDatabaseName(path);
        }
        db.setConnectOptions(options);
        // Connections that set up a new file at the same moment (the window, the tool, the
        // uploader) can find SQLite refusing one of them at once instead of letting it wait: two
        // that both read the file and then both want it alone would otherwise wait on each other.
        // The refused one sets up again, until its busy time is up.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyMs);
        for (;;) {
            if (!db.open()) {
                SetSqlError(QStringLiteral("cannot open %1").arg(QDir::toNativeSeparators(path)),
                            db.lastError());
                break;
            }
            if (readOnly ? PrepareReadOnly(db) : Prepare(db)) {
                ok = true;
                break;
            }
            // The busy flag is taken before closing, so the retry decision rests on the failure of
            // this setup.
            const bool busy = Mine().lastBusy;
            db.close();
            // Retries every 5 ms while the file is locked and time remains: with 10000 ms, up to
            // about 2000 attempts.
            if (busy && std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            // SetError clears the busy flag, so it is restored after the message is built.
            SetError(
                QStringLiteral("cannot use %1: %2").arg(QDir::toNativeSeparators(path), Mine().lastError));
            Mine().lastBusy = busy;
            break;
        }
    }
    if (!ok) {
        // Frees the name, so a later call can register it again.
        QSqlDatabase::removeDatabase(name);
        return QSqlDatabase();
    }
    mine.names[generation] = name;
    return QSqlDatabase::database(name, false);
}

} // namespace detail

// ---------------------------------------------------------------------------------------------

Journal::Journal(const QString& filePath, Access access) : d(new Private) {
    // Each object starts with a generation of its own, so two journals on one path still get
    // separate connections.
    d->path = filePath;
    d->access = access;
    d->generation = g_nextGeneration++;
}

// Drops only the calling thread's connection; other threads' connections go when those threads
// end.
Journal::~Journal() {
    ThreadConnections& mine = Mine();
    auto it = mine.names.find(d->generation);
    if (it != mine.names.end()) {
        ThreadConnections::Drop(it->second);
        mine.names.erase(it);
    }
    delete d;
}

QString Journal::FilePath() const {
    return d->Target().first;
}

// Setting the same path keeps the generation and the open connections. A new path gives a new
// generation, so each thread's next call opens a fresh connection.
void Journal::SetFilePath(const QString& filePath) {
    std::lock_guard<std::mutex> lock(d->mutex);
    if (filePath == d->path) return;
    d->path = filePath;
    d->generation = g_nextGeneration++;
}

QString Journal::LastError() const {
    return Mine().lastError;
}

void Journal::SetBusyTimeout(int ms) {
    d->busyMs = ms;
    // Connections already open take it at once; the others when they open.
    ThreadConnections& mine = Mine();
    const auto it = mine.names.find(d->Target().second);
    if (it == mine.names.end()) return;
    QSqlDatabase db = QSqlDatabase::database(it->second, false);
    if (db.isOpen()) QSqlQuery(db).exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(ms));
}

bool Journal::LastFailureWasBusy() const {
    return Mine().lastBusy;
}

// Opens or reuses the connection without running a statement, so a caller learns early whether the
// file can be used.
bool Journal::Open() {
    const auto [path, generation] = d->Target();
    if (!Connection(path, generation, d->access == Access::ReadOnly, d->busyMs).isValid()) return false;
    SetError(QString());
    return true;
}

// Declares journalPath, journalGeneration and db for the method's body. It returns failValue when
// no connection can be had, and otherwise clears the error so any later error text is this call's
// own.
#define JOURNAL_DB(failValue)                                                                                \
    const auto [journalPath, journalGeneration] = d->Target();                                               \
    QSqlDatabase db = Connection(journalPath, journalGeneration, d->access == Access::ReadOnly, d->busyMs);  \
    if (!db.isValid()) return failValue;                                                                     \
    SetError(QString())

bool Journal::CheckIntegrity() {
    JOURNAL_DB(false);
    return CheckConnection(db);
}

// Returns the new row id, or 0 on failure, since ids start at 1. A time of 0 means now, and an
// empty parameter text is derived: raw register 0x10 is recorded as "0x0010".
qint64 Journal::RecordWrite(const ChangeRecord& change) {
    JOURNAL_DB(0);
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "INSERT INTO changes (time_ms, link, slave, grp, row, parameter, before, written,"
        " source, result, cause, uuid, engineer, station) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    q.addBindValue(change.timeUtcMs != 0 ? change.timeUtcMs : QDateTime::currentMSecsSinceEpoch());
    q.addBindValue(Text(change.link));
    q.addBindValue(change.slave);
    q.addBindValue(change.group);
    q.addBindValue(change.row);
    q.addBindValue(change.parameter.isEmpty() ? ParameterText(change.group, change.row) : change.parameter);
    // No earlier value binds a null qint64, which stores NULL.
    q.addBindValue(change.before ? QVariant(static_cast<qint64>(*change.before))
                                 : QVariant(QMetaType::fromType<qint64>()));
    q.addBindValue(static_cast<qint64>(change.written));
    q.addBindValue(static_cast<int>(change.source));
    q.addBindValue(static_cast<int>(change.result));
    q.addBindValue(Text(change.cause));
    q.addBindValue(NewUuid());
    q.addBindValue(Engineer());
    q.addBindValue(Station());
    // The origin values come from JournalOrigin.h and fill the columns AddOrigin added.
    if (!Exec(q, QStringLiteral("recording a write"))) return 0;
    return q.lastInsertId().toLongLong();
}

// Exactly one row must change. An id that does not exist fails with "no change" and a busy flag of
// false.
bool Journal::SetWriteResult(qint64 changeId, WriteResult result, const QString& cause) {
    JOURNAL_DB(false);
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE changes SET result = ?, cause = ? WHERE id = ?"));
    q.addBindValue(static_cast<int>(result));
    q.addBindValue(Text(cause));
    q.addBindValue(changeId);
    if (!Exec(q, QStringLiteral("recording a result"))) return false;
    if (q.numRowsAffected() != 1) {
        SetError(QStringLiteral("no change %1").arg(changeId));
        return false;
    }
    return true;
}

namespace {

// The text a settled write's cause gets: what the read found.
QString SettledCause(int32_t found) {
    return QStringLiteral("outcome was unknown; a later read found %1").arg(found);
}

} // namespace

int Journal::SettleSentWrites(const QString& link, int slave, int group, int row, int32_t value) {
    // One value for one parameter. It settles only writes to that group and row.
    return SettleSentWrites(link, slave, group, row, &value, 1);
}

int Journal::SettleSentWrites(const QString& link, int slave, const std::vector<int32_t>& values) {
    // A full read must hold every catalogued value. Group -2 then marks the values as a whole
    // snapshot.
    if (values.size() != static_cast<size_t>(kSnapshotValueCount)) {
        SetError(QStringLiteral("a read of all parameters holds %1 values").arg(kSnapshotValueCount));
        return -1;
    }
    return SettleSentWrites(link, slave, -2, 0, values.data(), kSnapshotValueCount);
}

// group -2: values are a whole snapshot; else the one value of (group, row).
int Journal::SettleSentWrites(const QString& link, int slave, int group, int row, const int32_t* values,
                              int count) {
    JOURNAL_DB(-1);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // Finds writes whose outcome is still unknown (result 3, Sent) for this link and slave. The
    // changes_sent index covers this when present.
    QString sql = QStringLiteral("SELECT id, grp, row, written FROM changes"
                                 " WHERE result = 3 AND link = ? AND slave = ?");
    if (group != -2) sql += QStringLiteral(" AND grp = ? AND row = ?");
    q.prepare(sql);
    q.addBindValue(Text(link));
    q.addBindValue(slave);
    if (group != -2) {
        q.addBindValue(group);
        q.addBindValue(row);
    }
    if (!Exec(q, QStringLiteral("finding the writes sent"))) return -1;
    struct Settled {
        qint64 id;
        WriteResult result;
        int32_t found;
    };
    std::vector<Settled> settled;
    while (q.next()) {
        const int g = q.value(1).toInt(), r = q.value(2).toInt();
        int32_t found = 0;
        if (group == -2) {
            const int index = SnapshotIndex(g, r);
            // A sent write to a raw register, or to a row outside this snapshot, has no value in
            // it and stays sent.
            if (index < 0 || index >= count) continue;
            found = values[index];
        } else {
            found = values[0];
        }
        // The drive's registers hold 16 bits: a read gives the written word back sign-extended.
        const int32_t written = static_cast<int32_t>(q.value(3).toLongLong());
        // Only the low 16 bits are compared: written 65535 and a read of -1 share 0xFFFF and give
        // Verified, while any other read gives Failed.
        settled.push_back(
            {q.value(0).toLongLong(),
             (found & 0xFFFF) == (written & 0xFFFF) ? WriteResult::Verified : WriteResult::Failed, found});
    }
    // Finishes the SELECT before the updates, so the read statement is done before rows change.
    q.finish();
    int done = 0;
    for (const Settled& s : settled) {
        QSqlQuery u(db);
        // The "result = 3" test skips a row another connection settled meanwhile, so that row is
        // neither overwritten nor counted.
        u.prepare(QStringLiteral("UPDATE changes SET result = ?, cause = ? WHERE id = ? AND result = 3"));
        u.addBindValue(static_cast<int>(s.result));
        u.addBindValue(SettledCause(s.found));
        u.addBindValue(s.id);
        if (!Exec(u, QStringLiteral("settling a write sent"))) return -1;
        // The count is of rows this call changed, so 0 means nothing was waiting or all were
        // settled elsewhere.
        done += u.numRowsAffected() > 0 ? 1 : 0;
    }
    return done;
}

qint64 Journal::RecordSnapshot(qint64 timeUtcMs, const QString& link, int slave,
                               const std::vector<int32_t>& values) {
    // A snapshot must hold the whole catalogue, or its blob would not decode later.
    if (values.size() != static_cast<size_t>(kSnapshotValueCount)) {
        SetError(
            QStringLiteral("a snapshot holds %1 values, not %2").arg(kSnapshotValueCount).arg(values.size()));
        return 0;
    }
    JOURNAL_DB(0);
    if (timeUtcMs == 0) timeUtcMs = QDateTime::currentMSecsSinceEpoch();
    {
        // A read that found the same values as the newest snapshot of this drive is only noted.
        QSqlQuery newest(db);
        newest.setForwardOnly(true);
        newest.prepare(QStringLiteral("SELECT id, vals FROM snapshots WHERE link = ? AND slave = ?"
                                      " ORDER BY time_ms DESC, id DESC LIMIT 1"));
        newest.addBindValue(Text(link));
        newest.addBindValue(slave);
        std::vector<int32_t> previous;
        // Compared value for value with this link and slave's newest snapshot. When equal, a row
        // in snapshot_reads points at that snapshot, and its id is returned instead of a new one.
        if (newest.exec() && newest.next() && DecodeSnapshotValues(newest.value(1), &previous) &&
            previous == values) {
            const qint64 id = newest.value(0).toLongLong();
            newest.finish();
            QSqlQuery read(db);
            read.prepare(QStringLiteral(
                "INSERT INTO snapshot_reads (time_ms, link, slave, snapshot) VALUES (?,?,?,?)"));
            read.addBindValue(timeUtcMs);
            read.addBindValue(Text(link));
            read.addBindValue(slave);
            read.addBindValue(id);
            if (read.exec()) return id;
            // A locked file fails the call. Any other failure falls through to storing a full
            // copy.
            if (IsBusy(read.lastError())) {
                SetSqlError(QStringLiteral("recording a read"), read.lastError());
                return 0;
            }
            // A journal without the table (locked when this connection opened): a full copy.
        }
    }
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO snapshots (time_ms, link, slave, vals, uuid, engineer, station)"
                             " VALUES (?,?,?,?,?,?,?)"));
    q.addBindValue(timeUtcMs);
    q.addBindValue(Text(link));
    q.addBindValue(slave);
    q.addBindValue(EncodeValues(values.data(), kSnapshotValueCount));
    q.addBindValue(NewUuid());
    q.addBindValue(Engineer());
    q.addBindValue(Station());
    if (!Exec(q, QStringLiteral("recording a snapshot"))) return 0;
    return q.lastInsertId().toLongLong();
}

// samples holds the number of black-box samples, so a listing can show it without reading the
// black-box blob.
qint64 Journal::RecordAlarm(const AlarmRecord& alarm, const std::vector<MonitorSample>& blackBox) {
    JOURNAL_DB(0);
    QSqlQuery q(db);
    q.prepare(
        QStringLiteral("INSERT INTO alarms (time_ms, link, slave, previous, code, block, samples, black_box,"
                       " uuid, engineer, station) VALUES (?,?,?,?,?,?,?,?,?,?,?)"));
    q.addBindValue(alarm.timeUtcMs != 0 ? alarm.timeUtcMs : QDateTime::currentMSecsSinceEpoch());
    q.addBindValue(Text(alarm.link));
    q.addBindValue(alarm.slave);
    q.addBindValue(alarm.previousCode);
    q.addBindValue(alarm.code);
    q.addBindValue(EncodeValues(alarm.block.data(), kJournalMonitorWords));
    q.addBindValue(static_cast<qint64>(blackBox.size()));
    q.addBindValue(EncodeSamples(blackBox));
    q.addBindValue(NewUuid());
    q.addBindValue(Engineer());
    q.addBindValue(Station());
    if (!Exec(q, QStringLiteral("recording an alarm"))) return 0;
    return q.lastInsertId().toLongLong();
}

// Applies all entries in one immediate transaction, so either all land or none does. writeIds runs
// parallel to entries, with 0 for entries that record no write.
bool Journal::Apply(const std::vector<RecordEntry>& entries, std::vector<qint64>* writeIds) {
    JOURNAL_DB(false);
    if (writeIds) writeIds->assign(entries.size(), 0);
    if (entries.empty()) return true;
    if (!ExecText(db, "BEGIN IMMEDIATE")) return false;
    // ROLLBACK through ExecText would overwrite the thread's error, so the error and busy flag are
    // saved first and restored after.
    const auto fail = [&db] {
        const QString error = Mine().lastError;
        const bool busy = Mine().lastBusy;
        ExecText(db, "ROLLBACK");
        SetError(error);
        Mine().lastBusy = busy;
        return false;
    };
    // The row of a merged Write entry: 0 when the token was not merged.
    const auto mergedRow = [&db](quint64 token, qint64* row) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT row FROM spool_merged WHERE token = ?"));
        q.addBindValue(static_cast<qint64>(token));
        if (!Exec(q, QStringLiteral("reading the merged spool"))) return false;
        *row = q.next() ? q.value(0).toLongLong() : 0;
        return true;
    };
    // kExtraSchema[2] is the CREATE TABLE IF NOT EXISTS of spool_merged; it is run only when some
    // entry carries a token.
    if (std::any_of(entries.begin(), entries.end(), [](const RecordEntry& e) { return e.token != 0; }) &&
        !ExecText(db, kExtraSchema[2]))
        return fail();
    for (size_t i = 0; i < entries.size(); ++i) {
        const RecordEntry& e = entries[i];
        if (e.token != 0) {
            qint64 row = 0;
            if (!mergedRow(e.token, &row)) return fail();
            if (row != 0) { // merged before, by a merge that could not empty the spool
                if (writeIds && e.kind == RecordEntry::Kind::Write) (*writeIds)[i] = row;
                continue;
            }
        }
        // -1 rather than 0, because mergedRow reads a stored 0 as not merged.
        qint64 row = -1; // kept against the token
        switch (e.kind) {
        case RecordEntry::Kind::Write: {
            // RecordWrite gets the same thread's connection, so it runs inside this transaction.
            const qint64 id = RecordWrite(e.change);
            if (id == 0) return fail();
            if (writeIds) (*writeIds)[i] = id;
            row = id;
            break;
        }
        case RecordEntry::Kind::Result: {
            qint64 target = e.targetId;
            // A result whose write came from the spool finds that write's id through the write's
            // token.
            if (target == 0 && e.targetToken != 0 && !mergedRow(e.targetToken, &target)) return fail();
            // A write whose own record was lost leaves nothing to complete.
            if (target != 0 && !SetWriteResult(target, e.result, e.cause) && Mine().lastBusy) return fail();
            break;
        }
        case RecordEntry::Kind::Snapshot:
            if (RecordSnapshot(e.timeUtcMs, e.link, e.slave, e.values) == 0) return fail();
            // A snapshot also settles every sent write of its drive against the values read.
            if (SettleSentWrites(e.link, e.slave, e.values) < 0) return fail();
            break;
        case RecordEntry::Kind::ReadBack:
            // A read-back settles only when it carries exactly one value.
            if (e.values.size() == 1 && SettleSentWrites(e.change.link, e.change.slave, e.change.group,
                                                         e.change.row, e.values[0]) < 0)
                return fail();
            break;
        case RecordEntry::Kind::Alarm:
            if (RecordAlarm(e.alarm, e.blackBox) == 0) return fail();
            break;
        }
        if (e.token != 0) {
            QSqlQuery merged(db);
            merged.prepare(QStringLiteral("INSERT INTO spool_merged (token, row) VALUES (?, ?)"));
            merged.addBindValue(static_cast<qint64>(e.token));
            merged.addBindValue(row);
            if (!Exec(merged, QStringLiteral("noting a merged entry"))) return fail();
        }
    }
    // A failed commit rolls back through fail, so the spool can be merged again later.
    if (!ExecText(db, "COMMIT")) return fail();
    SetError(QString());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Queries

FilterSql detail::ChangeWhere(const ChangeFilter& filter) {
    FilterSql sql;
    QStringList terms;
    if (!filter.parameter.trimmed().isEmpty()) {
        ParameterGroup group;
        int row = 0;
        if (FindParameter(filter.parameter.trimmed().toStdString(), &group, &row)) {
            terms << QStringLiteral("grp = ? AND row = ?");
            sql.values << static_cast<int>(group) << row;
        } else {
            terms << QStringLiteral("0");
        }
    }
    if (filter.fromUtcMs != std::numeric_limits<qint64>::min()) {
        terms << QStringLiteral("time_ms >= ?");
        sql.values << filter.fromUtcMs;
    }
    if (filter.toUtcMs != std::numeric_limits<qint64>::max()) {
        terms << QStringLiteral("time_ms <= ?");
        sql.values << filter.toUtcMs;
    }
    if (filter.slave >= 0) {
        terms << QStringLiteral("slave = ?");
        sql.values << filter.slave;
    }
    if (!terms.isEmpty()) sql.where = QStringLiteral(" WHERE ") + terms.join(QStringLiteral(" AND "));
    return sql;
}

namespace {

// Columns in kChangeColumns order, decoded as DecodeChange decodes any row.
ChangeRecord ChangeFromQuery(const QSqlQuery& q) {
    QVariant cells[kChangeColumnCount];
    for (int i = 0; i < kChangeColumnCount; ++i)
        cells[i] = q.value(i);
    return DecodeChange(cells);
}

// After the last row of a query: false, with LastError(), when it ended on a failure (a damaged
// page) rather than at the end of its rows.
bool EndedWell(const QSqlQuery& q, const QString& what) {
    if (!q.lastError().isValid()) return true;
    SetSqlError(what, q.lastError());
    return false;
}

void BindAll(QSqlQuery& q, const QVariantList& values) {
    for (const QVariant& v : values)
        q.addBindValue(v);
}

} // namespace

// Hands back the running query for a caller to step through. A default QSqlQuery means failure.
QSqlQuery Journal::ChangesQuery(const ChangeFilter& filter, bool forwardOnly) {
    JOURNAL_DB(QSqlQuery());
    const FilterSql where = ChangeWhere(filter);
    QSqlQuery q(db);
    q.setForwardOnly(forwardOnly);
    q.prepare(QStringLiteral("SELECT %1 FROM changes%2 ORDER BY time_ms DESC, id DESC")
                  .arg(QLatin1String(kChangeColumns), where.where));
    BindAll(q, where.values);
    if (!Exec(q, QStringLiteral("listing the changes"))) return QSqlQuery();
    return q;
}

// Opens the connection first, so the file is known to be usable before ChangeRows opens a
// connection of its own with these values.
bool Journal::ReadingTarget(QString* path, bool* readOnly, int* busyMs) {
    JOURNAL_DB(false);
    *path = journalPath;
    *readOnly = d->access == Access::ReadOnly;
    *busyMs = d->busyMs;
    return true;
}

// A negative limit binds -1, which SQLite reads as no limit. A negative offset becomes 0.
QList<ChangeRecord> Journal::Changes(const ChangeFilter& filter, int offset, int limit) {
    QList<ChangeRecord> changes;
    JOURNAL_DB(changes);
    const FilterSql where = ChangeWhere(filter);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT %1 FROM changes%2 ORDER BY time_ms DESC, id DESC LIMIT ? OFFSET ?")
                  .arg(QLatin1String(kChangeColumns), where.where));
    BindAll(q, where.values);
    q.addBindValue(limit < 0 ? -1 : limit);
    q.addBindValue(offset < 0 ? 0 : offset);
    if (!Exec(q, QStringLiteral("listing the changes"))) return changes;
    while (q.next())
        changes.push_back(ChangeFromQuery(q));
    // A failure partway returns the rows read so far, with LastError set.
    EndedWell(q, QStringLiteral("listing the changes"));
    return changes;
}

// -1 on failure, so a count of 0 always means no matching change.
qint64 Journal::CountChanges(const ChangeFilter& filter) {
    JOURNAL_DB(-1);
    const FilterSql where = ChangeWhere(filter);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM changes%1").arg(where.where));
    BindAll(q, where.values);
    if (!Exec(q, QStringLiteral("counting the changes")) || !q.next()) return -1;
    return q.value(0).toLongLong();
}

QList<SnapshotInfo> Journal::Snapshots(int offset, int limit) {
    QList<SnapshotInfo> snapshots;
    JOURNAL_DB(snapshots);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral(
        "SELECT id, time_ms, link, slave FROM snapshots ORDER BY time_ms DESC, id DESC LIMIT ? OFFSET ?"));
    q.addBindValue(limit < 0 ? -1 : limit);
    q.addBindValue(offset < 0 ? 0 : offset);
    if (!Exec(q, QStringLiteral("listing the snapshots"))) return snapshots;
    while (q.next())
        snapshots.push_back(DecodeSnapshotInfo(q.value(0), q.value(1), q.value(2), q.value(3)));
    EndedWell(q, QStringLiteral("listing the snapshots"));
    return snapshots;
}

// Also -1 when snapshot_reads does not exist yet in an older file.
qint64 Journal::CountUnchangedReads() {
    JOURNAL_DB(-1);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM snapshot_reads")) || !q.next()) {
        SetSqlError(QStringLiteral("counting the reads"), q.lastError());
        return -1;
    }
    return q.value(0).toLongLong();
}

qint64 Journal::CountSnapshots() {
    JOURNAL_DB(-1);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM snapshots")) || !q.next()) {
        SetError(SqlText(q.lastError()));
        return -1;
    }
    return q.value(0).toLongLong();
}

namespace {

// The snapshot's values; false when there is no such snapshot (or the query failed).
bool LoadSnapshot(QSqlDatabase& db, qint64 id, std::vector<int32_t>* values) {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT vals FROM snapshots WHERE id = ?"));
    q.addBindValue(id);
    if (!Exec(q, QStringLiteral("reading a snapshot"))) return false;
    if (!q.next()) {
        SetError(QStringLiteral("no snapshot %1").arg(id));
        return false;
    }
    if (!DecodeSnapshotValues(q.value(0), values)) {
        SetError(QStringLiteral("snapshot %1 is damaged").arg(id));
        return false;
    }
    return true;
}

// Every catalogued factory default, in snapshot order, for comparing with a snapshot.
std::vector<int32_t> FactoryDefaults() {
    std::vector<int32_t> values(kSnapshotValueCount);
    for (int i = 0; i < kSnapshotValueCount; ++i) {
        int group = 0, row = 0;
        SnapshotPosition(i, &group, &row);
        values[static_cast<size_t>(i)] =
            GetParameterRow(static_cast<ParameterGroup>(group), row).factoryDefault;
    }
    return values;
}

// Both vectors hold kSnapshotValueCount values, as DecodeSnapshotValues ensures. The result lists
// only the rows that differ, with first's value before second's.
QList<ValueDifference> Differences(const std::vector<int32_t>& first, const std::vector<int32_t>& second) {
    QList<ValueDifference> rows;
    for (int i = 0; i < kSnapshotValueCount; ++i) {
        const auto k = static_cast<size_t>(i);
        if (first[k] == second[k]) continue;
        int group = 0, row = 0;
        SnapshotPosition(i, &group, &row);
        rows.push_back(
            {group, row, ParameterText(group, row), ParameterName(group, row), first[k], second[k]});
    }
    return rows;
}

} // namespace

// Every catalogued row, with its number and name, in snapshot order. The list is empty when the
// snapshot cannot be loaded.
QList<ParameterValue> Journal::SnapshotValues(qint64 snapshotId) {
    QList<ParameterValue> rows;
    JOURNAL_DB(rows);
    std::vector<int32_t> values;
    if (!LoadSnapshot(db, snapshotId, &values)) return rows;
    for (int i = 0; i < kSnapshotValueCount; ++i) {
        int group = 0, row = 0;
        SnapshotPosition(i, &group, &row);
        rows.push_back({group, row, ParameterText(group, row), ParameterName(group, row),
                        values[static_cast<size_t>(i)]});
    }
    return rows;
}

// *ok separates two identical snapshots (an empty list) from a failure to load either one.
QList<ValueDifference> Journal::DiffSnapshots(qint64 firstId, qint64 secondId, bool* ok) {
    if (ok) *ok = false;
    JOURNAL_DB(QList<ValueDifference>());
    std::vector<int32_t> first, second;
    if (!LoadSnapshot(db, firstId, &first) || !LoadSnapshot(db, secondId, &second)) return {};
    if (ok) *ok = true;
    return Differences(first, second);
}

// The snapshot's values come first and the factory defaults second in each difference.
QList<ValueDifference> Journal::DiffAgainstDefaults(qint64 snapshotId, bool* ok) {
    if (ok) *ok = false;
    JOURNAL_DB(QList<ValueDifference>());
    std::vector<int32_t> first;
    if (!LoadSnapshot(db, snapshotId, &first)) return {};
    if (ok) *ok = true;
    return Differences(first, FactoryDefaults());
}

QList<AlarmRecord> Journal::Alarms(qint64 fromUtcMs, qint64 toUtcMs) {
    // Every alarm in the time range, with no paging.
    return Alarms(fromUtcMs, toUtcMs, 0, -1);
}

QList<AlarmRecord> Journal::Alarms(qint64 fromUtcMs, qint64 toUtcMs, int offset, int limit) {
    QList<AlarmRecord> alarms;
    JOURNAL_DB(alarms);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT id, time_ms, link, slave, previous, code, block, samples FROM alarms"
                             " WHERE time_ms >= ? AND time_ms <= ? ORDER BY time_ms DESC, id DESC"
                             " LIMIT ? OFFSET ?"));
    q.addBindValue(fromUtcMs);
    q.addBindValue(toUtcMs);
    q.addBindValue(limit < 0 ? -1 : limit);
    q.addBindValue(offset < 0 ? 0 : offset);
    if (!Exec(q, QStringLiteral("listing the alarms"))) return alarms;
    while (q.next()) {
        QVariant cells[8];
        for (int i = 0; i < 8; ++i)
            cells[i] = q.value(i);
        alarms.push_back(DecodeAlarm(cells));
    }
    EndedWell(q, QStringLiteral("listing the alarms"));
    return alarms;
}

// The count of unreadable samples is not asked for; only the showable samples come back.
std::vector<MonitorSample> Journal::BlackBox(qint64 alarmId) {
    JOURNAL_DB({});
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT black_box FROM alarms WHERE id = ?"));
    q.addBindValue(alarmId);
    if (!Exec(q, QStringLiteral("reading a black box"))) return {};
    if (!q.next()) {
        SetError(QStringLiteral("no alarm %1").arg(alarmId));
        return {};
    }
    return DecodeBlackBox(q.value(0));
}

// True when the catalogue knows the name, after trimming spaces.
bool IsParameterName(const QString& name) {
    ParameterGroup group;
    int row = 0;
    return FindParameter(name.trimmed().toStdString(), &group, &row);
}

// ---------------------------------------------------------------------------------------------
// The process's journal

namespace {

// Guards the override, which SetDefaultJournalPath may set from any thread.
std::mutex g_defaultMutex;
QString g_defaultOverride;

} // namespace

// An override set in the process comes first, then an environment variable, and then the program's
// journal folder.
QString DefaultJournalPath() {
    {
        std::lock_guard<std::mutex> lock(g_defaultMutex);
        if (!g_defaultOverride.isEmpty()) return g_defaultOverride;
    }
    const QString env = qEnvironmentVariable("MELSA_JOURNAL");
    if (!env.isEmpty()) return env;
    return QString::fromStdString(AppFoldersOfThisProgram().journal) + QStringLiteral("/journal.sqlite");
}

// An empty path clears the override. The process's journal follows, with a new generation only if
// the path changed.
void SetDefaultJournalPath(const QString& path) {
    {
        std::lock_guard<std::mutex> lock(g_defaultMutex);
        g_defaultOverride = path;
    }
    ProcessJournal().SetFilePath(DefaultJournalPath());
}

Journal& ProcessJournal() {
    // Never destroyed: the worker thread may record until the very end of the process.
    static Journal* const journal = new Journal(DefaultJournalPath());
    return *journal;
}

} // namespace journal
