/*
 * Reads the team's writes from the server's changes table for a TeamFilter. WhereOf turns the
 * filter into a WHERE clause with numbered parameters; Changes adds LIMIT and OFFSET and decodes
 * each row into a TeamChange, and Count counts the same rows. Both connect on demand through
 * Connect, which also runs Migrate, so a fresh database gets its empty tables. Failures leave
 * their message in m_error, and SetStopFlag hands one stop flag to the reader and its connection.
 */
#include "team/TeamReader.h"

#include <QStringList>

#include "parameters/Catalogue.h"
#include "team/ServerSchema.h"

namespace team {

namespace {

constexpr auto kReadTime = std::chrono::seconds(15);

struct Where {
    std::string sql;
    std::vector<std::optional<std::string>> params;
    bool none = false; // a parameter the catalogue does not know: nothing passes
};

Where WhereOf(const TeamFilter& f) {
    Where w;
    std::vector<std::string> terms;
    // Each term swaps its first '?' for $N, where N is the count of parameters after the push: the
    // third term added becomes "$3".
    const auto add = [&w, &terms](const std::string& term, std::string value) {
        w.params.push_back(std::move(value));
        std::string t = term;
        t.replace(t.find('?'), 1, "$" + std::to_string(w.params.size()));
        terms.push_back(t);
    };
    if (!f.parameter.trimmed().isEmpty()) {
        ParameterGroup group;
        int row = 0;
        if (FindParameter(f.parameter.trimmed().toStdString(), &group, &row)) {
            add("param_group = ?::int", std::to_string(static_cast<int>(group)));
            add("param_row = ?::int", std::to_string(row));
        } else {
            // An unknown parameter cannot match a row, so callers return nothing without asking
            // the server.
            w.none = true;
        }
    }
    // The smallest and largest qint64 are TeamFilter's defaults and mean no bound on that side.
    if (f.fromUtcMs != std::numeric_limits<qint64>::min())
        add("time_utc >= timestamptz 'epoch' + ?::bigint * interval '1 millisecond'",
            std::to_string(f.fromUtcMs));
    if (f.toUtcMs != std::numeric_limits<qint64>::max())
        add("time_utc <= timestamptz 'epoch' + ?::bigint * interval '1 millisecond'",
            std::to_string(f.toUtcMs));
    if (!f.engineer.isEmpty()) add("engineer = ?", f.engineer.toStdString());
    if (!f.station.isEmpty()) add("station = ?", f.station.toStdString());
    if (!f.link.isEmpty()) add("link = ?", f.link.toStdString());
    if (f.slave > 0) add("slave = ?::int", std::to_string(f.slave));
    // The first term gets WHERE and the rest get AND. With no terms, sql stays empty.
    for (size_t i = 0; i < terms.size(); ++i)
        w.sql += (i == 0 ? " WHERE " : " AND ") + terms[i];
    return w;
}

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

TeamReader::TeamReader(const std::string& url) : m_url(url) {}

bool TeamReader::Connect(std::chrono::milliseconds within) {
    if (m_pg.IsOpen()) return true;
    if (!m_pg.Connect(m_url, Clock::now() + within, m_stop)) {
        m_error = m_pg.Error();
        return false;
    }
    // A database no station has uploaded to yet gets its (empty) tables.
    m_pg.SetDeadline(Clock::now() + kReadTime);
    const bool migrated = Migrate(m_pg, &m_error);
    m_pg.SetDeadline(std::nullopt);
    if (!migrated) {
        // Closing after a failed migration makes the next Connect reconnect and migrate again,
        // rather than read tables that may be missing.
        m_pg.Close();
        return false;
    }
    m_error.clear();
    return true;
}

bool TeamReader::Changes(const TeamFilter& filter, int offset, int limit, QList<TeamChange>* rows) {
    rows->clear();
    if (!Connect()) return false;
    Where w = WhereOf(filter);
    // Returns true with an empty page, as if no row matched.
    if (w.none) return true;
    // LIMIT and OFFSET are the last two parameters. With two filter parameters, the query ends in
    // LIMIT $3 OFFSET $4.
    w.params.push_back(std::to_string(limit));
    w.params.push_back(std::to_string(offset));
    const std::string sql =
        "SELECT uuid::text, (extract(epoch FROM time_utc) * 1000)::bigint, engineer, station, link, slave,"
        " parameter, param_group, param_row, before_value, written_value, source, result, cause, local_id"
        " FROM changes" +
        w.sql + " ORDER BY time_utc DESC, station, local_id DESC LIMIT $" +
        std::to_string(w.params.size() - 1) + " OFFSET $" + std::to_string(w.params.size());
    const PgResult r = m_pg.Exec(sql, w.params, Clock::now() + kReadTime);
    if (!r) {
        m_error = m_pg.Error();
        return false;
    }
    for (int i = 0; i < r.Rows(); ++i) {
        TeamChange t;
        t.uuid = Q(r.Text(i, 0));
        journal::ChangeRecord& c = t.change;
        c.timeUtcMs = r.Number(i, 1);
        t.engineer = Q(r.Text(i, 2));
        t.station = Q(r.Text(i, 3));
        c.link = Q(r.Text(i, 4));
        c.slave = static_cast<int>(r.Number(i, 5));
        c.parameter = Q(r.Text(i, 6));
        c.group = static_cast<int>(r.Number(i, 7));
        c.row = static_cast<int>(r.Number(i, 8));
        // A NULL before_value leaves before unset.
        if (!r.IsNull(i, 9)) c.before = static_cast<int32_t>(r.Number(i, 9));
        c.written = static_cast<int32_t>(r.Number(i, 10));
        const std::string source = r.Text(i, 11);
        // A source text that matches no key leaves c.source as it was.
        for (int s = 0; s < kWriteSourceCount; ++s)
            if (source == journal::SourceKey(static_cast<WriteSource>(s)))
                c.source = static_cast<WriteSource>(s);
        const std::string result = r.Text(i, 12);
        // A result text that matches no key is read as Sent.
        c.result = journal::WriteResult::Sent;
        for (int s = 0; s < journal::kWriteResultCount; ++s)
            if (result == journal::ResultKey(static_cast<journal::WriteResult>(s)))
                c.result = static_cast<journal::WriteResult>(s);
        c.cause = Q(r.Text(i, 13));
        c.id = r.Number(i, 14);
        rows->push_back(t);
    }
    m_error.clear();
    return true;
}

void TeamReader::SetStopFlag(const std::atomic<bool>* stop) {
    m_stop = stop;
    m_pg.SetStopFlag(stop);
}

qint64 TeamReader::Count(const TeamFilter& filter) {
    if (!Connect()) return -1;
    const Where w = WhereOf(filter);
    if (w.none) return 0;
    const PgResult r = m_pg.Exec("SELECT COUNT(*) FROM changes" + w.sql, w.params, Clock::now() + kReadTime);
    if (!r) {
        m_error = m_pg.Error();
        return -1;
    }
    // COUNT(*) always returns one row, so cell (0, 0) is the total.
    return r.Number(0, 0);
}

} // namespace team
