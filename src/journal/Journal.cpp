#include "journal/Journal.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QVariant>
#include <QtEndian>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "journal/JournalInternal.h"
#include "parameters/Catalogue.h"
#include "platform/AppPaths.h"

namespace journal {

// ---------------------------------------------------------------------------------------------
// Names

const char* SourceKey(WriteSource source) {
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

const char* ResultKey(WriteResult result) {
    switch (result) {
    case WriteResult::Verified:
        return "verified";
    case WriteResult::Written:
        return "written";
    case WriteResult::Failed:
        return "failed";
    }
    return "unknown";
}

QString ResultLabel(WriteResult result) {
    switch (result) {
    case WriteResult::Verified:
        return QStringLiteral("已校验");
    case WriteResult::Written:
        return QStringLiteral("已写入");
    case WriteResult::Failed:
        return QStringLiteral("失败");
    }
    return QString();
}

// ---------------------------------------------------------------------------------------------
// Snapshot order and blobs

namespace detail {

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

int SnapshotIndex(int group, int row) {
    if (group < 0 || group >= kParameterGroupCount) return -1;
    int index = 0;
    for (int g = 0; g < group; ++g)
        index += RowCount(static_cast<ParameterGroup>(g));
    if (row < 0 || row >= RowCount(static_cast<ParameterGroup>(group))) return -1;
    return index + row;
}

QString ParameterText(int group, int row) {
    if (group == kRawRegisterGroup) return QStringLiteral("0x%1").arg(row, 4, 16, QLatin1Char('0'));
    if (group < 0 || group >= kParameterGroupCount) return QString();
    const auto g = static_cast<ParameterGroup>(group);
    if (row < 0 || row >= RowCount(g)) return QString();
    return QString::fromUtf8(GetParameterRow(g, row).number);
}

QString ParameterName(int group, int row) {
    if (group < 0 || group >= kParameterGroupCount) return QString();
    const auto g = static_cast<ParameterGroup>(group);
    if (row < 0 || row >= RowCount(g)) return QString();
    return QString::fromUtf8(GetParameterRow(g, row).name);
}

QByteArray EncodeValues(const int32_t* values, int count) {
    QByteArray blob(count * 4, Qt::Uninitialized);
    for (int i = 0; i < count; ++i)
        qToLittleEndian<qint32>(values[i], blob.data() + 4 * i);
    return blob;
}

std::vector<int32_t> DecodeValues(const QByteArray& blob) {
    std::vector<int32_t> values(static_cast<size_t>(blob.size() / 4));
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = qFromLittleEndian<qint32>(blob.constData() + 4 * i);
    return values;
}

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
// Connections: one per journal object and thread

namespace {

constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 10000;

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

std::atomic<quint64> g_nextGeneration{1};

// The connections the calling thread opened, removed when the thread ends.
struct ThreadConnections {
    std::map<quint64, QString> names; // generation -> connection name
    QString lastError;
    ~ThreadConnections() {
        for (const auto& [generation, name] : names)
            Drop(name);
    }
    static void Drop(const QString& name) {
        {
            QSqlDatabase db = QSqlDatabase::database(name, false);
            if (db.isValid()) db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
};

ThreadConnections& Mine() {
    thread_local ThreadConnections connections;
    return connections;
}

} // namespace

void detail::SetError(const QString& text) {
    Mine().lastError = text;
}

namespace {

QString SqlText(const QSqlError& error) {
    QString text = error.databaseText();
    if (text.isEmpty()) text = error.driverText();
    if (text.isEmpty()) text = error.text();
    return text;
}

// Qt SQL binds a null QString as NULL; the text columns hold an empty text instead.
QString Text(const QString& text) {
    return text.isNull() ? QStringLiteral("") : text;
}

bool Exec(QSqlQuery& query, const QString& what) {
    if (query.exec()) return true;
    SetError(what + QStringLiteral(": ") + SqlText(query.lastError()));
    return false;
}

bool ExecText(QSqlDatabase& db, const char* sql) {
    QSqlQuery query(db);
    if (query.exec(QString::fromLatin1(sql))) return true;
    SetError(SqlText(query.lastError()));
    return false;
}

// Sets up a fresh connection: WAL, durable commits, the tables.
bool Prepare(QSqlDatabase& db) {
    // The journal is read and written by several processes: WAL lets readers go on while one
    // writes. Each commit is synced, so a record outlives the process (and the machine) at once.
    QSqlQuery mode(db);
    if (!mode.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !mode.next()) {
        SetError(SqlText(mode.lastError()));
        return false;
    }
    mode.finish();
    if (!ExecText(db, "PRAGMA synchronous=FULL")) return false;
    QSqlQuery version(db);
    if (!version.exec(QStringLiteral("PRAGMA user_version")) || !version.next()) {
        SetError(SqlText(version.lastError()));
        return false;
    }
    const int found = version.value(0).toInt();
    version.finish();
    if (found > kSchemaVersion) {
        SetError(QStringLiteral("the journal was written by a newer version (%1)").arg(found));
        return false;
    }
    if (found == kSchemaVersion) return true;
    if (!ExecText(db, "BEGIN IMMEDIATE")) return false;
    for (const char* statement : kSchema) {
        if (!ExecText(db, statement)) {
            ExecText(db, "ROLLBACK");
            return false;
        }
    }
    if (!ExecText(db, "PRAGMA user_version=1") || !ExecText(db, "COMMIT")) {
        ExecText(db, "ROLLBACK");
        return false;
    }
    return true;
}

} // namespace

class Journal::Private {
  public:
    mutable std::mutex mutex;
    QString path;
    quint64 generation = 0;

    std::pair<QString, quint64> Target() const {
        std::lock_guard<std::mutex> lock(mutex);
        return {path, generation};
    }
};

namespace detail {

// The calling thread's connection of this journal, opened on demand; invalid on failure.
QSqlDatabase Connection(const QString& path, quint64 generation) {
    ThreadConnections& mine = Mine();
    auto it = mine.names.find(generation);
    if (it != mine.names.end()) {
        QSqlDatabase db = QSqlDatabase::database(it->second, false);
        if (db.isOpen()) return db;
        db = QSqlDatabase();
        ThreadConnections::Drop(it->second);
        mine.names.erase(it);
    }
    if (path.isEmpty()) {
        SetError(QStringLiteral("no journal file"));
        return QSqlDatabase();
    }
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        SetError(QStringLiteral("cannot create the folder %1").arg(QDir::toNativeSeparators(folder)));
        return QSqlDatabase();
    }
    const QString name =
        QStringLiteral("melsa-journal-%1-%2").arg(generation).arg(reinterpret_cast<quintptr>(&mine), 0, 16);
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
        if (!db.open()) {
            SetError(QStringLiteral("cannot open %1: %2")
                         .arg(QDir::toNativeSeparators(path), SqlText(db.lastError())));
        } else if (!Prepare(db)) {
            SetError(
                QStringLiteral("cannot use %1: %2").arg(QDir::toNativeSeparators(path), Mine().lastError));
            db.close();
        } else {
            ok = true;
        }
    }
    if (!ok) {
        QSqlDatabase::removeDatabase(name);
        return QSqlDatabase();
    }
    mine.names[generation] = name;
    return QSqlDatabase::database(name, false);
}

} // namespace detail

// ---------------------------------------------------------------------------------------------

Journal::Journal(const QString& filePath) : d(new Private) {
    d->path = filePath;
    d->generation = g_nextGeneration++;
}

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

void Journal::SetFilePath(const QString& filePath) {
    std::lock_guard<std::mutex> lock(d->mutex);
    if (filePath == d->path) return;
    d->path = filePath;
    d->generation = g_nextGeneration++;
}

QString Journal::LastError() const {
    return Mine().lastError;
}

bool Journal::Open() {
    const auto [path, generation] = d->Target();
    if (!Connection(path, generation).isValid()) return false;
    SetError(QString());
    return true;
}

#define JOURNAL_DB(failValue)                                                                                \
    const auto [journalPath, journalGeneration] = d->Target();                                               \
    QSqlDatabase db = Connection(journalPath, journalGeneration);                                            \
    if (!db.isValid()) return failValue;                                                                     \
    SetError(QString())

qint64 Journal::RecordWrite(const ChangeRecord& change) {
    JOURNAL_DB(0);
    QSqlQuery q(db);
    q.prepare(
        QStringLiteral("INSERT INTO changes (time_ms, link, slave, grp, row, parameter, before, written,"
                       " source, result, cause) VALUES (?,?,?,?,?,?,?,?,?,?,?)"));
    q.addBindValue(change.timeUtcMs != 0 ? change.timeUtcMs : QDateTime::currentMSecsSinceEpoch());
    q.addBindValue(Text(change.link));
    q.addBindValue(change.slave);
    q.addBindValue(change.group);
    q.addBindValue(change.row);
    q.addBindValue(change.parameter.isEmpty() ? ParameterText(change.group, change.row) : change.parameter);
    q.addBindValue(change.before ? QVariant(static_cast<qint64>(*change.before))
                                 : QVariant(QMetaType::fromType<qint64>()));
    q.addBindValue(static_cast<qint64>(change.written));
    q.addBindValue(static_cast<int>(change.source));
    q.addBindValue(static_cast<int>(change.result));
    q.addBindValue(Text(change.cause));
    if (!Exec(q, QStringLiteral("recording a write"))) return 0;
    return q.lastInsertId().toLongLong();
}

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

qint64 Journal::RecordSnapshot(qint64 timeUtcMs, const QString& link, int slave,
                               const std::vector<int32_t>& values) {
    if (values.size() != static_cast<size_t>(kSnapshotValueCount)) {
        SetError(
            QStringLiteral("a snapshot holds %1 values, not %2").arg(kSnapshotValueCount).arg(values.size()));
        return 0;
    }
    JOURNAL_DB(0);
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO snapshots (time_ms, link, slave, vals) VALUES (?,?,?,?)"));
    q.addBindValue(timeUtcMs != 0 ? timeUtcMs : QDateTime::currentMSecsSinceEpoch());
    q.addBindValue(Text(link));
    q.addBindValue(slave);
    q.addBindValue(EncodeValues(values.data(), kSnapshotValueCount));
    if (!Exec(q, QStringLiteral("recording a snapshot"))) return 0;
    return q.lastInsertId().toLongLong();
}

qint64 Journal::RecordAlarm(const AlarmRecord& alarm, const std::vector<MonitorSample>& blackBox) {
    JOURNAL_DB(0);
    QSqlQuery q(db);
    q.prepare(
        QStringLiteral("INSERT INTO alarms (time_ms, link, slave, previous, code, block, samples, black_box)"
                       " VALUES (?,?,?,?,?,?,?,?)"));
    q.addBindValue(alarm.timeUtcMs != 0 ? alarm.timeUtcMs : QDateTime::currentMSecsSinceEpoch());
    q.addBindValue(Text(alarm.link));
    q.addBindValue(alarm.slave);
    q.addBindValue(alarm.previousCode);
    q.addBindValue(alarm.code);
    q.addBindValue(EncodeValues(alarm.block.data(), kJournalMonitorWords));
    q.addBindValue(static_cast<qint64>(blackBox.size()));
    q.addBindValue(EncodeSamples(blackBox));
    if (!Exec(q, QStringLiteral("recording an alarm"))) return 0;
    return q.lastInsertId().toLongLong();
}

// ---------------------------------------------------------------------------------------------
// Queries

namespace {

// The WHERE clause of a change filter and its values, in order.
struct FilterSql {
    QString where;
    QVariantList values;
};

FilterSql ChangeWhere(const ChangeFilter& filter) {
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
    if (!terms.isEmpty()) sql.where = QStringLiteral(" WHERE ") + terms.join(QStringLiteral(" AND "));
    return sql;
}

const char* const kChangeColumns =
    "id, time_ms, link, slave, parameter, before, written, source, result, cause, grp, row";

ChangeRecord ChangeFromQuery(const QSqlQuery& q) {
    ChangeRecord c;
    c.id = q.value(kChangeId).toLongLong();
    c.timeUtcMs = q.value(kChangeTime).toLongLong();
    c.link = q.value(kChangeLink).toString();
    c.slave = q.value(kChangeSlave).toInt();
    c.parameter = q.value(kChangeParameter).toString();
    const QVariant before = q.value(kChangeBefore);
    if (!before.isNull()) c.before = static_cast<int32_t>(before.toLongLong());
    c.written = static_cast<int32_t>(q.value(kChangeWritten).toLongLong());
    c.source = static_cast<WriteSource>(q.value(kChangeSource).toInt());
    c.result = static_cast<WriteResult>(q.value(kChangeResult).toInt());
    c.cause = q.value(kChangeCause).toString();
    c.group = q.value(kChangeGroup).toInt();
    c.row = q.value(kChangeRow).toInt();
    return c;
}

void BindAll(QSqlQuery& q, const QVariantList& values) {
    for (const QVariant& v : values)
        q.addBindValue(v);
}

} // namespace

QSqlQuery Journal::ChangesQuery(const ChangeFilter& filter) {
    JOURNAL_DB(QSqlQuery());
    const FilterSql where = ChangeWhere(filter);
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT %1 FROM changes%2 ORDER BY time_ms DESC, id DESC")
                  .arg(QLatin1String(kChangeColumns), where.where));
    BindAll(q, where.values);
    if (!Exec(q, QStringLiteral("listing the changes"))) return QSqlQuery();
    return q;
}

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
    return changes;
}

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
        snapshots.push_back(
            {q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toString(), q.value(3).toInt()});
    return snapshots;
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
    *values = DecodeValues(q.value(0).toByteArray());
    if (values->size() != static_cast<size_t>(kSnapshotValueCount)) {
        SetError(QStringLiteral("snapshot %1 is damaged").arg(id));
        return false;
    }
    return true;
}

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

QList<ValueDifference> Journal::DiffSnapshots(qint64 firstId, qint64 secondId, bool* ok) {
    if (ok) *ok = false;
    JOURNAL_DB(QList<ValueDifference>());
    std::vector<int32_t> first, second;
    if (!LoadSnapshot(db, firstId, &first) || !LoadSnapshot(db, secondId, &second)) return {};
    if (ok) *ok = true;
    return Differences(first, second);
}

QList<ValueDifference> Journal::DiffAgainstDefaults(qint64 snapshotId, bool* ok) {
    if (ok) *ok = false;
    JOURNAL_DB(QList<ValueDifference>());
    std::vector<int32_t> first;
    if (!LoadSnapshot(db, snapshotId, &first)) return {};
    if (ok) *ok = true;
    return Differences(first, FactoryDefaults());
}

QList<AlarmRecord> Journal::Alarms(qint64 fromUtcMs, qint64 toUtcMs) {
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
        AlarmRecord a;
        a.id = q.value(0).toLongLong();
        a.timeUtcMs = q.value(1).toLongLong();
        a.link = q.value(2).toString();
        a.slave = q.value(3).toInt();
        a.previousCode = q.value(4).toInt();
        a.code = q.value(5).toInt();
        a.block = DecodeBlock(q.value(6).toByteArray());
        a.sampleCount = q.value(7).toInt();
        alarms.push_back(a);
    }
    return alarms;
}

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
    return DecodeSamples(q.value(0).toByteArray());
}

// ---------------------------------------------------------------------------------------------
// Fixtures

bool Journal::FillFixture(int changes, int snapshots, int alarms, qint64 startUtcMs) {
    JOURNAL_DB(false);
    if (startUtcMs == 0) startUtcMs = QDateTime::currentMSecsSinceEpoch();
    if (!ExecText(db, "BEGIN IMMEDIATE")) return false;
    auto fail = [&db] {
        const QString error = Mine().lastError;
        ExecText(db, "ROLLBACK");
        SetError(error);
        return false;
    };
    QSqlQuery change(db);
    change.prepare(
        QStringLiteral("INSERT INTO changes (time_ms, link, slave, grp, row, parameter, before, written,"
                       " source, result, cause) VALUES (?,?,?,?,?,?,?,?,?,?,?)"));
    const QString link = QStringLiteral("/dev/ttyUSB0");
    for (int i = 0; i < changes; ++i) {
        int group = 0, row = 0;
        SnapshotPosition(i % kSnapshotValueCount, &group, &row);
        const ParameterRow& r = GetParameterRow(static_cast<ParameterGroup>(group), row);
        const qint64 span = static_cast<qint64>(r.maximum) - r.minimum + 1;
        const auto value = static_cast<int32_t>(r.minimum + (i * 7919LL) % span);
        const bool failed = i % 97 == 96;
        change.bindValue(0, startUtcMs - static_cast<qint64>(changes - 1 - i) * 1000);
        change.bindValue(1, link);
        change.bindValue(2, 1);
        change.bindValue(3, group);
        change.bindValue(4, row);
        change.bindValue(5, QString::fromUtf8(r.number));
        change.bindValue(6, i % 13 == 0 ? QVariant(QMetaType::fromType<qint64>())
                                        : QVariant(static_cast<qint64>(r.factoryDefault)));
        change.bindValue(7, static_cast<qint64>(value));
        change.bindValue(8, i % kWriteSourceCount);
        change.bindValue(9,
                         static_cast<int>(failed ? WriteResult::Failed
                                                 : (i % 2 ? WriteResult::Written : WriteResult::Verified)));
        change.bindValue(10, failed ? QStringLiteral("no reply") : QStringLiteral(""));
        if (!Exec(change, QStringLiteral("filling the changes"))) return fail();
    }
    QSqlQuery snapshot(db);
    snapshot.prepare(QStringLiteral("INSERT INTO snapshots (time_ms, link, slave, vals) VALUES (?,?,?,?)"));
    std::vector<int32_t> values = FactoryDefaults();
    for (int i = 0; i < snapshots; ++i) {
        // Each snapshot differs from the one before in one parameter.
        int group = 0, row = 0;
        const int k = i % kSnapshotValueCount;
        SnapshotPosition(k, &group, &row);
        const ParameterRow& r = GetParameterRow(static_cast<ParameterGroup>(group), row);
        if (i > 0)
            values[static_cast<size_t>(k)] =
                values[static_cast<size_t>(k)] == r.maximum ? r.minimum : r.maximum;
        snapshot.bindValue(0, startUtcMs - static_cast<qint64>(snapshots - 1 - i) * 10000);
        snapshot.bindValue(1, link);
        snapshot.bindValue(2, 1);
        snapshot.bindValue(3, EncodeValues(values.data(), kSnapshotValueCount));
        if (!Exec(snapshot, QStringLiteral("filling the snapshots"))) return fail();
    }
    QSqlQuery alarm(db);
    alarm.prepare(
        QStringLiteral("INSERT INTO alarms (time_ms, link, slave, previous, code, block, samples, black_box)"
                       " VALUES (?,?,?,?,?,?,?,?)"));
    for (int i = 0; i < alarms; ++i) {
        const qint64 when = startUtcMs - static_cast<qint64>(alarms - 1 - i) * 60000;
        std::vector<MonitorSample> box(100);
        for (int s = 0; s < 100; ++s) {
            box[static_cast<size_t>(s)].timeUtcMs = when - (100 - s) * 100;
            box[static_cast<size_t>(s)].block[0] = 1000 + s * 10; // speed rising
            box[static_cast<size_t>(s)].block[8] = 20 + s;        // current rising
        }
        MonitorWords block = box.back().block;
        const int code = i % 2 == 0 ? 1 + (i / 2) % 59 : 0;
        block[19] = code;
        alarm.bindValue(0, when);
        alarm.bindValue(1, link);
        alarm.bindValue(2, 1);
        alarm.bindValue(3, i % 2 == 0 ? 0 : 1 + ((i - 1) / 2) % 59);
        alarm.bindValue(4, code);
        alarm.bindValue(5, EncodeValues(block.data(), kJournalMonitorWords));
        alarm.bindValue(6, 100);
        alarm.bindValue(7, EncodeSamples(box));
        if (!Exec(alarm, QStringLiteral("filling the alarms"))) return fail();
    }
    if (!ExecText(db, "COMMIT")) return fail();
    return true;
}

bool IsParameterName(const QString& name) {
    ParameterGroup group;
    int row = 0;
    return FindParameter(name.trimmed().toStdString(), &group, &row);
}

// ---------------------------------------------------------------------------------------------
// The process's journal

namespace {

std::mutex g_defaultMutex;
QString g_defaultOverride;

} // namespace

QString DefaultJournalPath() {
    {
        std::lock_guard<std::mutex> lock(g_defaultMutex);
        if (!g_defaultOverride.isEmpty()) return g_defaultOverride;
    }
    const QString env = qEnvironmentVariable("MELSA_JOURNAL");
    if (!env.isEmpty()) return env;
    return QString::fromStdString(AppFoldersOfThisProgram().journal) + QStringLiteral("/journal.sqlite");
}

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
