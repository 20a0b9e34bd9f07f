#include "trace/TraceJournal.h"

#include <QDataStream>
#include <QIODevice>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUuid>
#include <QVariant>
#include <algorithm>
#include <cmath>
#include <set>

#include "journal/Journal.h"
#include "journal/JournalOrigin.h"

namespace trace {

namespace {

constexpr quint32 kBlobMagic = 0x54524331; // "TRC1"
// Samples and words a blob may claim: 60 s at well over the fastest line, the whole block.
constexpr quint32 kMaxSamples = 1'000'000;

// A connection of its own to the journal file for the time of one call.
class Connection {
  public:
    explicit Connection(const QString& path, int busyMs = kCaptureDefaultBusyMs)
        : m_name(QStringLiteral("trace-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyMs));
        m_open = db.open();
        if (!m_open) Fail(db.lastError());
    }
    ~Connection() {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    bool Ok() const { return m_open; }
    QString Error() const { return m_error; }
    // Whether the last failure was the file being locked by another connection beyond the wait.
    bool Busy() const { return m_busy; }
    QSqlDatabase Db() const { return QSqlDatabase::database(m_name, false); }
    bool Exec(QSqlQuery& q) {
        if (q.exec()) return true;
        Fail(q.lastError());
        return false;
    }
    bool Exec(const char* statement) {
        QSqlQuery q(Db());
        return q.prepare(QString::fromLatin1(statement)) && Exec(q);
    }

    // Takes error as the call's failure, noting whether the file was locked.
    void Fail(const QSqlError& error) {
        m_error = error.text();
        bool ok = false;
        const int code = error.nativeErrorCode().toInt(&ok);
        // SQLITE_BUSY and SQLITE_LOCKED, with their extended codes.
        m_busy = ok && ((code & 0xFF) == 5 || (code & 0xFF) == 6);
    }

  private:
    QString m_name;
    bool m_open = false;
    QString m_error;
    bool m_busy = false;
};

const char* const kCreate = "CREATE TABLE IF NOT EXISTS trace_captures ("
                            "id INTEGER PRIMARY KEY, time_utc_ms INTEGER NOT NULL, link TEXT NOT NULL,"
                            " slave INTEGER NOT NULL, channels TEXT NOT NULL, trigger TEXT NOT NULL,"
                            " pre REAL NOT NULL, length REAL NOT NULL, parameters TEXT NOT NULL,"
                            " figures TEXT NOT NULL, sample_count INTEGER NOT NULL, samples BLOB NOT NULL,"
                            " ended_early INTEGER NOT NULL DEFAULT 0, rate REAL NOT NULL DEFAULT 0)";
// The columns a table made before them lacks, added when a capture is next recorded.
const char* const kLaterColumns[][2] = {
    {"ended_early", "ALTER TABLE trace_captures ADD COLUMN ended_early INTEGER NOT NULL DEFAULT 0"},
    {"rate", "ALTER TABLE trace_captures ADD COLUMN rate REAL NOT NULL DEFAULT 0"},
};
// The earliest and latest time a row may hold (the years 1 to 9999), as the journal's rows.
constexpr qint64 kEarliestMs = -62135596800000LL;
constexpr qint64 kLatestMs = 253402300799999LL;

bool TableExists(Connection& c) {
    QSqlQuery q(c.Db());
    q.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type='table' AND name='trace_captures'"));
    return c.Exec(q) && q.next();
}

// The names of the table's columns.
std::set<QString> ColumnsOf(Connection& c) {
    std::set<QString> names;
    QSqlQuery q(c.Db());
    q.prepare(QStringLiteral("PRAGMA table_info(trace_captures)"));
    if (c.Exec(q))
        while (q.next())
            names.insert(q.value(1).toString());
    return names;
}

// The channels of a row; false when a name is unknown or repeated.
bool ChannelsOf(const QString& text, std::vector<Channel>* out) {
    std::string bad;
    return ParseChannelList(text.toStdString(), out, &bad) && !out->empty();
}

QString ChannelText(const std::vector<Channel>& channels) {
    QStringList names;
    for (const Channel& c : channels)
        names << QString::fromStdString(c.name);
    return names.join(QLatin1Char(','));
}

bool IsInteger(const QVariant& v) {
    return !v.isNull() && (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int);
}
bool IsNumber(const QVariant& v) {
    return IsInteger(v) || (!v.isNull() && v.typeId() == QMetaType::Double && std::isfinite(v.toDouble()));
}
bool IsText(const QVariant& v) {
    return !v.isNull() && v.typeId() == QMetaType::QString;
}

// Whether another connection holds the file's write lock just now.
bool HeldByAnother(const QString& path) {
    Connection c(path, 0);
    if (!c.Ok()) return c.Busy();
    if (c.Exec("BEGIN IMMEDIATE")) {
        c.Exec("ROLLBACK");
        return false;
    }
    return c.Busy();
}

// The columns every reading selects, in this order; then the sample count or the samples.
QString SelectedColumns(Connection& c) {
    const std::set<QString> have = ColumnsOf(c);
    QString columns =
        QStringLiteral("id, time_utc_ms, link, slave, channels, trigger, pre, length, parameters,"
                       " figures");
    for (const auto& later : kLaterColumns) {
        const QString name = QString::fromLatin1(later[0]);
        columns += have.count(name) ? QStringLiteral(", ") + name : QStringLiteral(", 0");
    }
    return columns;
}
constexpr int kRowColumns = 12; // what SelectedColumns names

// A row as read back. The file is outside input: a value of the wrong type or out of range makes
// the row unreadable, never a wrong capture.
StoredCapture RowOf(const QSqlQuery& q) {
    StoredCapture s;
    s.id = q.value(0).toLongLong();
    const QVariant time = q.value(1), link = q.value(2), slave = q.value(3), channels = q.value(4),
                   trigger = q.value(5), pre = q.value(6), length = q.value(7), parameters = q.value(8),
                   figures = q.value(9), early = q.value(10), rate = q.value(11);
    s.timeUtcMs = time.toLongLong();
    s.link = link.toString();
    s.slave = slave.toInt();
    s.trigger = trigger.toString();
    s.preFraction = pre.toDouble();
    s.lengthSeconds = length.toDouble();
    s.parameters = parameters.toString();
    s.figures = figures.toString();
    s.endedEarly = early.toLongLong() != 0;
    s.ratePerSecond = rate.toDouble();
    const bool channelsOk = IsText(channels) && ChannelsOf(channels.toString(), &s.channels);
    s.readable =
        IsInteger(q.value(0)) && IsInteger(time) && s.timeUtcMs >= kEarliestMs && s.timeUtcMs <= kLatestMs &&
        IsText(link) && IsInteger(slave) && slave.toLongLong() >= 0 && slave.toLongLong() <= 255 &&
        channelsOk && IsText(trigger) && IsNumber(pre) && s.preFraction >= 0 && s.preFraction <= 0.9 + 1e-9 &&
        IsNumber(length) && s.lengthSeconds > 0 && s.lengthSeconds <= 60 + 1e-9 && IsText(parameters) &&
        IsText(figures) && IsInteger(early) && (early.toLongLong() == 0 || early.toLongLong() == 1) &&
        IsNumber(rate) && s.ratePerSecond >= 0 && s.ratePerSecond < 1e6;
    if (!s.readable) {
        // Nothing of it is shown as if it were true.
        s.channels.clear();
        s.ratePerSecond = 0;
    }
    return s;
}

} // namespace

QByteArray EncodeSamples(const CaptureData& data) {
    QByteArray raw;
    QDataStream out(&raw, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << kBlobMagic << qint32(data.span.first) << qint32(data.span.count) << quint32(data.samples.size())
        << quint32(data.zero);
    for (const Sample& s : data.samples) {
        out << qint64(s.timeUs);
        for (int32_t w : s.words)
            out << qint16(w);
    }
    return qCompress(raw, 9);
}

bool DecodeSamples(const QByteArray& blob, CaptureData* data) {
    const QByteArray raw = qUncompress(blob);
    if (raw.isEmpty()) return false;
    QDataStream in(raw);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0, count = 0, zero = 0;
    qint32 first = 0, words = 0;
    in >> magic >> first >> words >> count >> zero;
    if (in.status() != QDataStream::Ok || magic != kBlobMagic || words < 1 || words > 125 ||
        count > kMaxSamples || (count > 0 && zero >= count) ||
        static_cast<qint64>(raw.size()) < 20 + static_cast<qint64>(count) * (8 + 2 * words))
        return false;
    CaptureData d;
    d.span = {first, words};
    d.zero = zero;
    d.samples.resize(count);
    for (Sample& s : d.samples) {
        qint64 t = 0;
        in >> t;
        s.timeUs = t;
        s.words.resize(static_cast<size_t>(words));
        for (int32_t& w : s.words) {
            qint16 v = 0;
            in >> v;
            w = v;
        }
    }
    if (in.status() != QDataStream::Ok) return false;
    *data = std::move(d);
    return true;
}

qint64 RecordCapture(const QString& path, const StoredCapture& capture, QString* why, int busyMs,
                     bool* busy) {
    if (busy) *busy = false;
    {
        // The file is a journal first (its own tables and version), whoever creates it.
        journal::Journal journal(path);
        journal.SetBusyTimeout(busyMs);
        if (!journal.Open()) {
            *why = journal.LastError();
            // Setting up a new file can fail on a lock without the journal saying it was one:
            // asked directly whether another connection holds the file.
            if (busy) *busy = journal.LastFailureWasBusy() || HeldByAnother(path);
            return 0;
        }
    }
    Connection c(path, busyMs);
    const auto failed = [&] {
        *why = c.Error();
        if (busy) *busy = c.Busy();
        return 0;
    };
    if (!c.Ok() || !c.Exec(kCreate)) return failed();
    const std::set<QString> have = ColumnsOf(c);
    for (const auto& later : kLaterColumns)
        if (!have.count(QString::fromLatin1(later[0])) && !c.Exec(later[1])) return failed();
    // Who and where, as every journal row, for the team's server.
    QSqlDatabase db = c.Db();
    QSqlError originError;
    if (!journal::AddCaptureOriginColumns(db, &originError)) {
        c.Fail(originError);
        return failed();
    }
    QSqlQuery q(c.Db());
    q.prepare(QStringLiteral(
        "INSERT INTO trace_captures (time_utc_ms, link, slave, channels, trigger, pre, length,"
        " parameters, figures, sample_count, samples, ended_early, rate, uuid, engineer, station)"
        " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    q.addBindValue(capture.timeUtcMs);
    q.addBindValue(capture.link.isEmpty() ? QString::fromLatin1("") : capture.link);
    q.addBindValue(capture.slave);
    q.addBindValue(ChannelText(capture.channels));
    q.addBindValue(capture.trigger.isEmpty() ? QString::fromLatin1("none") : capture.trigger);
    q.addBindValue(capture.preFraction);
    q.addBindValue(capture.lengthSeconds);
    // An empty text is stored as such, never as NULL.
    q.addBindValue(capture.parameters.isEmpty() ? QString::fromLatin1("") : capture.parameters);
    q.addBindValue(capture.figures.isEmpty() ? QString::fromLatin1("") : capture.figures);
    q.addBindValue(static_cast<qint64>(capture.data.samples.size()));
    q.addBindValue(EncodeSamples(capture.data));
    q.addBindValue(capture.endedEarly ? 1 : 0);
    q.addBindValue(capture.data.samples.size() > 1 ? MeasureSpacing(capture.data).ratePerSecond : 0.0);
    q.addBindValue(journal::NewUuid());
    q.addBindValue(journal::Engineer());
    q.addBindValue(journal::Station());
    if (!c.Exec(q)) return failed();
    return q.lastInsertId().toLongLong();
}

std::vector<StoredCapture> ListCaptures(const QString& path, QString* why) {
    return ListCapturePage(path, 0, -1, why);
}

std::vector<StoredCapture> ListCapturePage(const QString& path, int offset, int limit, QString* why) {
    std::vector<StoredCapture> out;
    Connection c(path);
    if (!c.Ok()) {
        *why = c.Error();
        return out;
    }
    if (!TableExists(c)) return out;
    QSqlQuery q(c.Db());
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT %1, sample_count FROM trace_captures ORDER BY id DESC LIMIT ? OFFSET ?")
                  .arg(SelectedColumns(c)));
    q.addBindValue(limit < 0 ? -1 : limit);
    q.addBindValue(std::max(0, offset));
    if (!c.Exec(q)) {
        *why = c.Error();
        return out;
    }
    while (q.next()) {
        StoredCapture s = RowOf(q);
        const QVariant count = q.value(kRowColumns);
        // The count sizes a list of empty samples: one beyond what a blob may hold is damage.
        if (!IsInteger(count) || count.toLongLong() < 0 || count.toLongLong() > kMaxSamples)
            s.readable = false;
        if (s.readable) s.data.samples.resize(static_cast<size_t>(count.toLongLong()));
        out.push_back(std::move(s));
    }
    return out;
}

std::optional<StoredCapture> LoadCapture(const QString& path, qint64 id, QString* why) {
    Connection c(path);
    if (!c.Ok()) {
        *why = c.Error();
        return std::nullopt;
    }
    if (!TableExists(c)) {
        *why = QStringLiteral("no capture %1").arg(id);
        return std::nullopt;
    }
    QSqlQuery q(c.Db());
    q.prepare(QStringLiteral("SELECT %1, samples FROM trace_captures WHERE id = ?").arg(SelectedColumns(c)));
    q.addBindValue(id);
    if (!c.Exec(q) || !q.next()) {
        *why = QStringLiteral("no capture %1").arg(id);
        return std::nullopt;
    }
    StoredCapture s = RowOf(q);
    if (!s.readable) {
        *why = QStringLiteral("the row of capture %1 cannot be read").arg(id);
        return std::nullopt;
    }
    const QVariant blob = q.value(kRowColumns);
    if (blob.typeId() != QMetaType::QByteArray || !DecodeSamples(blob.toByteArray(), &s.data) ||
        !SpanCovers(s.data.span, s.channels)) {
        *why = QStringLiteral("the samples of capture %1 cannot be read").arg(id);
        return std::nullopt;
    }
    return s;
}

} // namespace trace
