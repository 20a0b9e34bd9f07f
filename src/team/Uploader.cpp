#include "team/Uploader.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>
#include <QVariant>

#include <algorithm>
#include <vector>

#include "journal/Journal.h"
#include "journal/JournalOrigin.h"
#include "team/ServerSchema.h"

namespace team {

namespace {

std::atomic<unsigned> g_connectionNumber{0};

// Each statement to the server has this long unless the pass's deadline is nearer.
constexpr auto kStatementTime = std::chrono::seconds(30);
constexpr auto kConnectTime = std::chrono::seconds(10);

std::optional<Clock::time_point> Nearer(std::optional<Clock::time_point> deadline, Clock::duration limit) {
    const Clock::time_point own = Clock::now() + limit;
    return deadline ? std::min(*deadline, own) : own;
}

// A PostgreSQL array literal of text or numbers; elements given as text, quoted when text.
class ArrayText {
  public:
    void Add(const std::optional<std::string>& value, bool quote) {
        m_text += m_first ? "" : ",";
        m_first = false;
        if (!value) {
            m_text += "NULL";
            return;
        }
        if (!quote) {
            m_text += *value;
            return;
        }
        m_text += '"';
        for (char c : *value) {
            if (c == '"' || c == '\\') m_text += '\\';
            m_text += c;
        }
        m_text += '"';
    }
    void Text(const QString& value) { Add(value.toStdString(), true); }
    void Number(long long value) { Add(std::to_string(value), false); }
    std::string Done() const { return "{" + m_text + "}"; }

  private:
    std::string m_text;
    bool m_first = true;
};

std::string IntList(const int32_t* values, size_t count) {
    std::string text = "{";
    for (size_t i = 0; i < count; ++i) {
        if (i) text += ',';
        text += std::to_string(values[i]);
    }
    return text + "}";
}

std::string Hex(const QByteArray& bytes) {
    return bytes.toHex().toStdString();
}

bool IsUuid(const QString& text) {
    return text.size() == 36 && !QUuid::fromString(text).isNull();
}

// One batch of a table, as read from the file.
struct Batch {
    std::vector<std::pair<qint64, qint64>> rows; // id, upload mark sent
    std::vector<std::pair<qint64, qint64>> refused;
    std::vector<std::optional<std::string>> params;
    int read = 0;
};

// How far a write's outcome has come, as the server compares two copies of one row.
#define RESULT_RANK(column)                                                                                  \
    "(CASE " column " WHEN 'sent' THEN 0 WHEN 'written' THEN 1 WHEN 'verified' THEN 2"                       \
    " WHEN 'failed' THEN 2 ELSE 0 END)"

const char* const kChangesInsert =
    "INSERT INTO changes (uuid, time_utc, engineer, station, link, slave, parameter, param_group,"
    " param_row, before_value, written_value, source, result, cause, local_id)"
    " SELECT u::uuid, timestamptz 'epoch' + t * interval '1 millisecond', e, s, l, sl, p, g, r, b, w, so,"
    " re, c, li FROM unnest($1::text[], $2::bigint[], $3::text[], $4::text[], $5::text[], $6::int[],"
    " $7::text[], $8::int[], $9::int[], $10::int[], $11::int[], $12::text[], $13::text[], $14::text[],"
    " $15::bigint[]) AS x(u, t, e, s, l, sl, p, g, r, b, w, so, re, c, li)"
    // A write sent again with more of its outcome replaces the copy that knew less, never the
    // other way round: two processes on one journal may send an older copy of the row after a
    // newer one. The outcome only moves forward (sent, then written, then verified or failed); a
    // copy in the same state may still bring its cause. A settled result (verified, failed) stays.
    " ON CONFLICT (uuid) DO UPDATE SET result = EXCLUDED.result, cause = EXCLUDED.cause"
    " WHERE " RESULT_RANK("EXCLUDED.result") " > " RESULT_RANK(
        "changes.result") " OR (EXCLUDED.result = changes.result AND EXCLUDED.result IN ('sent', 'written'))";

const char* const kSnapshotsInsert =
    "INSERT INTO snapshots (uuid, time_utc, engineer, station, link, slave, vals, local_id)"
    " SELECT u::uuid, timestamptz 'epoch' + t * interval '1 millisecond', e, s, l, sl, v::integer[], li"
    " FROM unnest($1::text[], $2::bigint[], $3::text[], $4::text[], $5::text[], $6::int[], $7::text[],"
    " $8::bigint[]) AS x(u, t, e, s, l, sl, v, li) ON CONFLICT (uuid) DO NOTHING";

const char* const kAlarmsInsert =
    "INSERT INTO alarms (uuid, time_utc, engineer, station, link, slave, previous_code, code, block,"
    " samples, black_box, local_id)"
    " SELECT u::uuid, timestamptz 'epoch' + t * interval '1 millisecond', e, s, l, sl, pc, c, bl::integer[],"
    " n, decode(bb, 'hex'), li FROM unnest($1::text[], $2::bigint[], $3::text[], $4::text[], $5::text[],"
    " $6::int[], $7::int[], $8::int[], $9::text[], $10::int[], $11::text[], $12::bigint[])"
    " AS x(u, t, e, s, l, sl, pc, c, bl, n, bb, li) ON CONFLICT (uuid) DO NOTHING";

#undef RESULT_RANK

const char* const kCapturesInsert =
    "INSERT INTO captures (uuid, time_utc, engineer, station, link, slave, channels, trigger, pre_trigger,"
    " length_s, parameters, figures, sample_count, samples, local_id)"
    " SELECT u::uuid, timestamptz 'epoch' + t * interval '1 millisecond', e, s, l, sl, ch, tr, pr, le, pa, "
    "fi,"
    " n, decode(sa, 'hex'), li FROM unnest($1::text[], $2::bigint[], $3::text[], $4::text[], $5::text[],"
    " $6::int[], $7::text[], $8::text[], $9::float8[], $10::float8[], $11::text[], $12::text[], $13::int[],"
    " $14::text[], $15::bigint[]) AS x(u, t, e, s, l, sl, ch, tr, pr, le, pa, fi, n, sa, li)"
    " ON CONFLICT (uuid) DO NOTHING";

// A capture carries all its samples: a few in one statement keep each statement to a few
// megabytes however large the captures are.
constexpr int kCaptureBatchRows = 16;

// The tables of the journal file to upload from, in order: the journal's own, then the captures'
// when the file has it with its origin columns.
std::vector<QString> UploadTablesIn(const QSqlDatabase& db) {
    std::vector<QString> tables;
    for (const char* table : journal::kUploadTables)
        tables.push_back(QLatin1String(table));
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("SELECT 1 FROM pragma_table_info('%1') WHERE name = 'upload'")
                   .arg(QLatin1String(journal::kCaptureTable))) &&
        q.next())
        tables.push_back(QLatin1String(journal::kCaptureTable));
    return tables;
}

const char* InsertFor(const QString& table) {
    if (table == QLatin1String("changes")) return kChangesInsert;
    if (table == QLatin1String("snapshots")) return kSnapshotsInsert;
    if (table == QLatin1String("alarms")) return kAlarmsInsert;
    return kCapturesInsert;
}

QString DoubleText(double value) {
    return QString::number(value, 'g', 17);
}

} // namespace

// The uploader's own connection to the journal file (Qt SQL connections belong to one thread:
// made and used on the thread that runs the session).
class UploadSession::Local {
  public:
    explicit Local(const QString& path) : m_path(path) {
        m_name = QStringLiteral("melsa-team-upload-%1").arg(++g_connectionNumber);
    }
    ~Local() {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            if (db.isValid()) db.close();
        }
        if (m_added) QSqlDatabase::removeDatabase(m_name);
    }

    // Opens the file (after the journal has added its team columns). False with *error.
    bool Open(std::string* error) {
        if (m_added && QSqlDatabase::database(m_name, false).isOpen()) return true;
        {
            // The journal's own opening adds the columns to a journal made before them.
            journal::Journal j(m_path);
            if (!j.Open()) {
                *error =
                    "cannot open the journal " + m_path.toStdString() + ": " + j.LastError().toStdString();
                return false;
            }
        }
        QSqlDatabase db = m_added ? QSqlDatabase::database(m_name, false)
                                  : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        m_added = true;
        db.setDatabaseName(m_path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(journal::kRecordBusyMs));
        if (!db.open()) {
            *error = "cannot open the journal " + m_path.toStdString() + ": " +
                     db.lastError().text().toStdString();
            return false;
        }
        // Captures recorded by a build before their origin columns get them (a busy file: next
        // time; the captures wait meanwhile).
        QSqlError ignored;
        journal::AddCaptureOriginColumns(db, &ignored);
        return true;
    }

    QSqlDatabase Db() const { return QSqlDatabase::database(m_name, false); }

    long long Pending(std::string* error) {
        if (!Open(error)) return -1;
        long long total = 0;
        for (const QString& table : UploadTablesIn(Db())) {
            QSqlQuery q(Db());
            if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE upload > 0").arg(table)) || !q.next()) {
                *error = "cannot read the journal: " + q.lastError().text().toStdString();
                return -1;
            }
            total += q.value(0).toLongLong();
        }
        return total;
    }

    // Gives a UUID to the rows an older build recorded without one.
    void FillMissingUuids() {
        for (const QString& table : UploadTablesIn(Db()))
            QSqlQuery(Db()).exec(QStringLiteral("UPDATE %1 SET uuid = %2 WHERE uuid IS NULL")
                                     .arg(table, QLatin1String(journal::detail::UuidSqlExpression())));
    }

    // Reads the next batch of the table; false with *error.
    bool Read(const QString& t, int limit, Batch* batch, std::string* error) {
        QSqlQuery q(Db());
        q.setForwardOnly(true);
        const bool capture = t == QLatin1String(journal::kCaptureTable);
        QString columns;
        if (capture)
            columns =
                QStringLiteral("id, time_utc_ms, link, slave, channels, trigger, pre, length, parameters,"
                               " figures, sample_count, samples");
        else if (t == QLatin1String("changes"))
            columns =
                QStringLiteral("id, time_ms, link, slave, parameter, before, written, source, result, cause,"
                               " grp, row");
        else if (t == QLatin1String("snapshots"))
            columns = QStringLiteral("id, time_ms, link, slave, vals");
        else
            columns = QStringLiteral("id, time_ms, link, slave, previous, code, block, samples, black_box");
        q.prepare(QStringLiteral("SELECT %1, uuid, engineer, station, upload FROM %2 WHERE upload > 0"
                                 " ORDER BY id LIMIT ?")
                      .arg(columns, t));
        q.addBindValue(limit);
        if (!q.exec()) {
            *error = "cannot read the journal: " + q.lastError().text().toStdString();
            return false;
        }
        std::vector<ArrayText> a(t == QLatin1String("changes") || capture ? 15
                                 : t == QLatin1String("snapshots")        ? 8
                                                                          : 12);
        const int n = static_cast<int>(columns.count(QLatin1Char(',')) + 1);
        while (q.next()) {
            ++batch->read;
            const qint64 id = q.value(0).toLongLong();
            const QString uuid = q.value(n).toString();
            const QString engineer = q.value(n + 1).toString();
            const QString station = q.value(n + 2).toString();
            const qint64 mark = q.value(n + 3).toLongLong();
            bool good = IsUuid(uuid);
            if (capture) {
                // A capture whose time, place or samples cannot be read is left out, as any row.
                bool timeRead = false, slaveRead = false;
                const qint64 time = q.value(1).toLongLong(&timeRead);
                const int slave = q.value(3).toInt(&slaveRead);
                const QByteArray samples = q.value(11).toByteArray();
                if (!good || !timeRead || !slaveRead || q.value(2).isNull() || samples.isEmpty()) {
                    batch->refused.emplace_back(id, mark);
                    continue;
                }
                a[0].Text(uuid);
                a[1].Number(time);
                a[2].Text(engineer);
                a[3].Text(station);
                a[4].Text(q.value(2).toString());
                a[5].Number(slave);
                a[6].Text(q.value(4).toString());
                a[7].Text(q.value(5).toString());
                a[8].Add(DoubleText(q.value(6).toDouble()).toStdString(), false);
                a[9].Add(DoubleText(q.value(7).toDouble()).toStdString(), false);
                a[10].Text(q.value(8).toString());
                a[11].Text(q.value(9).toString());
                a[12].Number(q.value(10).toLongLong());
                a[13].Add(Hex(samples), true);
                a[14].Number(id);
            } else if (t == QLatin1String("changes")) {
                QVariant cells[journal::kChangeColumnCount];
                for (int i = 0; i < journal::kChangeColumnCount; ++i)
                    cells[i] = q.value(i);
                const journal::ChangeRecord c = journal::DecodeChange(cells);
                // A row whose time, place or value cannot be read is left out: the server holds
                // only rows it can show as they were.
                for (int column : {journal::kChangeTime, journal::kChangeLink, journal::kChangeSlave,
                                   journal::kChangeParameter, journal::kChangeWritten, journal::kChangeSource,
                                   journal::kChangeResult})
                    good = good && c.Readable(column);
                if (!good) {
                    batch->refused.emplace_back(id, mark);
                    continue;
                }
                a[0].Text(uuid);
                a[1].Number(c.timeUtcMs);
                a[2].Text(engineer);
                a[3].Text(station);
                a[4].Text(c.link);
                a[5].Number(c.slave);
                a[6].Text(c.parameter);
                a[7].Number(c.group);
                a[8].Number(c.row);
                if (c.before && c.Readable(journal::kChangeBefore))
                    a[9].Number(*c.before);
                else
                    a[9].Add(std::nullopt, false);
                a[10].Number(c.written);
                a[11].Add(journal::SourceKey(c.source), true);
                a[12].Add(c.result == journal::WriteResult::Sent ? std::string("sent")
                                                                 : std::string(journal::ResultKey(c.result)),
                          true);
                a[13].Text(c.Readable(journal::kChangeCause) ? c.cause : QString());
                a[14].Number(id);
            } else if (t == QLatin1String("snapshots")) {
                const journal::SnapshotInfo info =
                    journal::DecodeSnapshotInfo(q.value(0), q.value(1), q.value(2), q.value(3));
                std::vector<int32_t> values;
                if (!good || !info.readable || !journal::DecodeSnapshotValues(q.value(4), &values)) {
                    batch->refused.emplace_back(id, mark);
                    continue;
                }
                a[0].Text(uuid);
                a[1].Number(info.timeUtcMs);
                a[2].Text(engineer);
                a[3].Text(station);
                a[4].Text(info.link);
                a[5].Number(info.slave);
                a[6].Add(IntList(values.data(), values.size()), true);
                a[7].Number(id);
            } else {
                QVariant cells[8];
                for (int i = 0; i < 8; ++i)
                    cells[i] = q.value(i);
                const journal::AlarmRecord alarm = journal::DecodeAlarm(cells);
                if (!good || !alarm.readable) {
                    batch->refused.emplace_back(id, mark);
                    continue;
                }
                a[0].Text(uuid);
                a[1].Number(alarm.timeUtcMs);
                a[2].Text(engineer);
                a[3].Text(station);
                a[4].Text(alarm.link);
                a[5].Number(alarm.slave);
                a[6].Number(alarm.previousCode);
                a[7].Number(alarm.code);
                a[8].Add(IntList(alarm.block.data(), alarm.block.size()), true);
                a[9].Number(alarm.sampleCount);
                a[10].Add(Hex(q.value(8).toByteArray()), true);
                a[11].Number(id);
            }
            batch->rows.emplace_back(id, mark);
        }
        if (q.lastError().isValid()) {
            *error = "cannot read the journal: " + q.lastError().text().toStdString();
            return false;
        }
        for (const ArrayText& array : a)
            batch->params.push_back(array.Done());
        return true;
    }

    // Clears the marks of the rows sent (rows changed since keep theirs); refused rows get -1.
    // The number cleared, or -1 when the file was busy (the rows go again next time).
    long long Mark(const QString& table, const Batch& batch) {
        QSqlDatabase db = Db();
        if (!QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE"))) return -1;
        QSqlQuery u(db);
        u.prepare(QStringLiteral("UPDATE %1 SET upload = ? WHERE id = ? AND upload = ?").arg(table));
        long long cleared = 0;
        for (const auto* list : {&batch.rows, &batch.refused}) {
            for (const auto& [id, mark] : *list) {
                u.bindValue(0, list == &batch.rows ? 0 : -1);
                u.bindValue(1, id);
                u.bindValue(2, mark);
                if (!u.exec()) {
                    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
                    return -1;
                }
                if (list == &batch.rows) cleared += u.numRowsAffected();
            }
        }
        if (!QSqlQuery(db).exec(QStringLiteral("COMMIT"))) {
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            return -1;
        }
        return cleared;
    }

  private:
    QString m_path;
    QString m_name;
    bool m_added = false;
};

long long PendingRows(const QString& journalPath, std::string* error) {
    std::string ignored;
    std::string* why = error ? error : &ignored;
    // A short-lived connection of its own, on the calling thread.
    QString name = QStringLiteral("melsa-team-pending-%1").arg(++g_connectionNumber);
    long long total = -1;
    {
        journal::Journal j(journalPath);
        if (!j.Open()) {
            *why =
                "cannot open the journal " + journalPath.toStdString() + ": " + j.LastError().toStdString();
            return -1;
        }
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(journalPath);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(journal::kRecordBusyMs));
        if (db.open()) {
            total = 0;
            for (const QString& table : UploadTablesIn(db)) {
                QSqlQuery q(db);
                if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE upload > 0").arg(table)) ||
                    !q.next()) {
                    *why = "cannot read the journal: " + q.lastError().text().toStdString();
                    total = -1;
                    break;
                }
                total += q.value(0).toLongLong();
            }
        } else {
            *why = "cannot open the journal: " + db.lastError().text().toStdString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return total;
}

UploadSession::UploadSession(const QString& journalPath, const std::string& url)
    : m_local(std::make_unique<Local>(journalPath)), m_url(url) {}

UploadSession::~UploadSession() = default;

UploadOutcome UploadSession::Pass(std::optional<Clock::time_point> deadline, const std::atomic<bool>* stop,
                                  int batchRows) {
    UploadOutcome out;
    const auto finish = [this, &out](std::string error) {
        out.error = std::move(error);
        std::string ignored;
        out.pending = m_local->Pending(&ignored);
        out.complete = out.pending == 0;
        return out;
    };
    std::string error;
    if (!m_local->Open(&error)) return finish(error);
    m_pg.SetStopFlag(stop);
    if (!m_pg.IsOpen()) {
        m_migrated = false;
        if (!m_pg.Connect(m_url, *Nearer(deadline, kConnectTime), stop)) return finish(m_pg.Error());
    }
    m_pg.SetDeadline(std::nullopt);
    if (!m_migrated) {
        int applied = 0;
        m_pg.SetDeadline(Nearer(deadline, kStatementTime));
        if (!Migrate(m_pg, &error, &applied)) return finish(error);
        m_migrationsApplied += applied;
        m_migrated = true;
    }
    out.reached = true;
    m_local->FillMissingUuids();
    for (const QString& table : UploadTablesIn(m_local->Db())) {
        const char* insert = InsertFor(table);
        const int rows = table == QLatin1String(journal::kCaptureTable)
                             ? std::min(batchRows, kCaptureBatchRows)
                             : batchRows;
        for (;;) {
            if ((stop && stop->load()) || (deadline && Clock::now() >= *deadline)) return finish("stopped");
            Batch batch;
            if (!m_local->Read(table, rows, &batch, &error)) return finish(error);
            if (batch.read == 0) break;
            if (!batch.rows.empty() && !m_pg.Exec(insert, batch.params, Nearer(deadline, kStatementTime)))
                return finish(m_pg.Error());
            const long long cleared = m_local->Mark(table, batch);
            // A journal busy right now: the rows go again with the next batch (the server keeps
            // one copy of each).
            if (cleared < 0) return finish("the journal is busy");
            out.uploaded += cleared;
            out.refused += static_cast<long long>(batch.refused.size());
            if (batch.read < rows) break;
        }
    }
    return finish(std::string());
}

// ---------------------------------------------------------------------------------------------

Uploader::Uploader(const QString& journalPath, const std::string& url)
    : m_journalPath(journalPath), m_url(url) {}

Uploader::~Uploader() {
    Stop();
}

void Uploader::Start() {
    if (m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finishing = false;
        m_woken = false;
    }
    m_abort = false;
    // With no application object yet (the tool before its journal opens, a test), Qt takes the
    // first thread that touches its thread data for the main one. Touching it here, before the
    // worker exists, keeps that the calling thread; otherwise the worker could take the part, and
    // when it ended the calling thread's data would be left with nothing pointing at it.
    (void)QThread::currentThread();
    m_thread = std::thread([this] { Run(); });
}

void Uploader::Stop(std::chrono::milliseconds grace) {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finishing = true;
        m_finishBy = Clock::now() + grace;
        m_woken = true;
    }
    m_wake.notify_all();
    // The last pass watches the same deadline; the abort flag ends any wait still going.
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_wake.wait_until(lock, m_finishBy, [this] { return !m_finishing; })) m_abort = true;
    lock.unlock();
    m_abort = true;
    m_thread.join();
}

void Uploader::Wake() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
    }
    m_wake.notify_all();
}

Uploader::Status Uploader::GetStatus() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

void Uploader::WaitFor(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, pause, [this] { return m_woken || m_finishing; });
    m_woken = false;
}

void Uploader::Run() {
    UploadSession session(m_journalPath, m_url);
    auto backOff = std::chrono::milliseconds(1000);
    for (;;) {
        bool finishing = false;
        std::optional<Clock::time_point> deadline;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            finishing = m_finishing;
            if (finishing) deadline = m_finishBy;
        }
        const UploadOutcome outcome = session.Pass(deadline, &m_abort);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_status.attempted = true;
            m_status.reachable = outcome.reached && (outcome.error.empty() || outcome.error == "stopped");
            m_status.uploaded += outcome.uploaded;
            if (outcome.pending >= 0) m_status.pending = outcome.pending;
            m_status.error = outcome.error == "stopped" ? std::string() : outcome.error;
        }
        if (finishing) break;
        if (outcome.error.empty()) {
            backOff = std::chrono::milliseconds(1000);
            // Rows recorded by this process wake the thread; other processes' rows are seen
            // within a second.
            WaitFor(std::chrono::milliseconds(1000));
            continue;
        }
        // The server cannot be reached (or refused the rows): wait, a little longer each time,
        // keeping the count of waiting rows current for the status bar.
        const Clock::time_point until = Clock::now() + backOff;
        while (Clock::now() < until) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_finishing) break;
            }
            WaitFor(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()),
                             std::chrono::milliseconds(1000)));
            std::string ignored;
            const long long pending = PendingRows(m_journalPath, &ignored);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (pending >= 0) m_status.pending = pending;
        }
        backOff = std::min(backOff * 2, std::chrono::milliseconds(30000));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finishing = false;
    m_wake.notify_all();
}

} // namespace team
