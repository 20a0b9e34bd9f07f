#include "trace/TraceJournal.h"

#include <QDataStream>
#include <QIODevice>
#include <QStringList>
#include <QSqlDatabase>
#include <algorithm>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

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
    explicit Connection(const QString& path)
        : m_name(QStringLiteral("trace-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        m_open = db.open();
        if (!m_open) m_error = db.lastError().text();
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
    QSqlDatabase Db() const { return QSqlDatabase::database(m_name, false); }
    bool Exec(QSqlQuery& q) {
        if (q.exec()) return true;
        m_error = q.lastError().text();
        return false;
    }

  private:
    QString m_name;
    bool m_open = false;
    QString m_error;
};

const char* const kCreate = "CREATE TABLE IF NOT EXISTS trace_captures ("
                            "id INTEGER PRIMARY KEY, time_utc_ms INTEGER NOT NULL, link TEXT NOT NULL,"
                            " slave INTEGER NOT NULL, channels TEXT NOT NULL, trigger TEXT NOT NULL,"
                            " pre REAL NOT NULL, length REAL NOT NULL, parameters TEXT NOT NULL,"
                            " figures TEXT NOT NULL, sample_count INTEGER NOT NULL, samples BLOB NOT NULL)";

bool TableExists(Connection& c) {
    QSqlQuery q(c.Db());
    q.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type='table' AND name='trace_captures'"));
    return c.Exec(q) && q.next();
}

std::vector<Channel> ChannelsOf(const QString& text) {
    std::vector<Channel> out;
    for (const QString& name : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (const auto c = FindChannel(name.toStdString())) out.push_back(*c);
    return out;
}

QString ChannelText(const std::vector<Channel>& channels) {
    QStringList names;
    for (const Channel& c : channels)
        names << QString::fromStdString(c.name);
    return names.join(QLatin1Char(','));
}

StoredCapture RowOf(const QSqlQuery& q) {
    StoredCapture s;
    s.id = q.value(0).toLongLong();
    s.timeUtcMs = q.value(1).toLongLong();
    s.link = q.value(2).toString();
    s.slave = q.value(3).toInt();
    s.channels = ChannelsOf(q.value(4).toString());
    s.trigger = q.value(5).toString();
    s.preFraction = q.value(6).toDouble();
    s.lengthSeconds = q.value(7).toDouble();
    s.parameters = q.value(8).toString();
    s.figures = q.value(9).toString();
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

qint64 RecordCapture(const QString& path, const StoredCapture& capture, QString* why) {
    {
        // The file is a journal first (its own tables and version), whoever creates it.
        journal::Journal journal(path);
        if (!journal.Open()) {
            *why = journal.LastError();
            return 0;
        }
    }
    Connection c(path);
    QSqlQuery create(c.Db());
    if (!c.Ok() || !create.prepare(QString::fromLatin1(kCreate)) || !c.Exec(create)) {
        *why = c.Error();
        return 0;
    }
    // Who and where, as every journal row, for the team's server.
    QSqlDatabase db = c.Db();
    QSqlError originError;
    if (!journal::AddCaptureOriginColumns(db, &originError)) {
        *why = originError.text();
        return 0;
    }
    QSqlQuery q(c.Db());
    q.prepare(
        QStringLiteral("INSERT INTO trace_captures (time_utc_ms, link, slave, channels, trigger, pre, length,"
                       " parameters, figures, sample_count, samples, uuid, engineer, station)"
                       " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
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
    q.addBindValue(journal::NewUuid());
    q.addBindValue(journal::Engineer());
    q.addBindValue(journal::Station());
    if (!c.Exec(q)) {
        *why = c.Error();
        return 0;
    }
    return q.lastInsertId().toLongLong();
}

std::vector<StoredCapture> ListCaptures(const QString& path, QString* why) {
    std::vector<StoredCapture> out;
    Connection c(path);
    if (!c.Ok()) {
        *why = c.Error();
        return out;
    }
    if (!TableExists(c)) return out;
    QSqlQuery q(c.Db());
    q.prepare(
        QStringLiteral("SELECT id, time_utc_ms, link, slave, channels, trigger, pre, length, parameters,"
                       " figures, sample_count FROM trace_captures ORDER BY id DESC"));
    if (!c.Exec(q)) {
        *why = c.Error();
        return out;
    }
    while (q.next()) {
        StoredCapture s = RowOf(q);
        s.data.samples.resize(static_cast<size_t>(std::max<qint64>(0, q.value(10).toLongLong())));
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
    q.prepare(
        QStringLiteral("SELECT id, time_utc_ms, link, slave, channels, trigger, pre, length, parameters,"
                       " figures, samples FROM trace_captures WHERE id = ?"));
    q.addBindValue(id);
    if (!c.Exec(q) || !q.next()) {
        *why = QStringLiteral("no capture %1").arg(id);
        return std::nullopt;
    }
    StoredCapture s = RowOf(q);
    if (!DecodeSamples(q.value(10).toByteArray(), &s.data)) {
        *why = QStringLiteral("the samples of capture %1 cannot be read").arg(id);
        return std::nullopt;
    }
    return s;
}

} // namespace trace
