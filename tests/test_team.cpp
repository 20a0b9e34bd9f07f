// The team's journal on a PostgreSQL server: the local journal's new columns, the server's
// migrations, the uploader (order, idempotence, failures, outages), the team reader and the
// tool's commands. Against a real server (PgCluster.h); skipped only when none can be started.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <libpq-fe.h>

#include <cstdlib>
#include <set>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "PgCluster.h"
#include "SimulatorProcess.h"
#include "journal/Journal.h"
#include "journal/JournalOrigin.h"
#include "team/PgConnection.h"
#include "team/ServerSchema.h"
#include "team/TeamReader.h"
#include "team/Uploader.h"
#include "trace/TraceJournal.h"

namespace {

// The rows of a query on the server, each row's cells joined by '|'.
std::vector<std::string> ServerRows(const std::string& url, const std::string& sql) {
    std::vector<std::string> rows;
    PGconn* conn = PQconnectdb(url.c_str());
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    PGresult* r = PQexec(conn, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
    for (int i = 0; i < PQntuples(r); ++i) {
        std::string row;
        for (int c = 0; c < PQnfields(r); ++c)
            row += (c ? "|" : "") + std::string(PQgetvalue(r, i, c));
        rows.push_back(row);
    }
    PQclear(r);
    PQfinish(conn);
    return rows;
}

std::string ServerValue(const std::string& url, const std::string& sql) {
    const auto rows = ServerRows(url, sql);
    return rows.empty() ? std::string() : rows[0];
}

#define NEED_DATABASE(url)                                                                                   \
    std::string why;                                                                                         \
    const std::string url = FreshDatabase(&why);                                                             \
    if (url.empty()) GTEST_SKIP() << "no PostgreSQL server could be started for this test: " << why

journal::ChangeRecord Write(int slave, int row, int32_t value) {
    journal::ChangeRecord c;
    c.link = QStringLiteral("/dev/ttyUSB0");
    c.slave = slave;
    c.group = 2;
    c.row = row;
    c.before = value - 1;
    c.written = value;
    c.source = WriteSource::GridEdit;
    c.result = journal::WriteResult::Sent;
    return c;
}

// A column of every row of a local table.
std::vector<QString> LocalColumn(const QString& path, const QString& sql) {
    std::vector<QString> values;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
        db.setDatabaseName(path);
        EXPECT_TRUE(db.open());
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(sql));
        while (q.next())
            values.push_back(q.value(0).toString());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("peek"));
    return values;
}

std::string OsUser() {
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

} // namespace

// A journal made before the team columns: opened for writing, it gets them; its rows keep their
// values, get a UUID each and wait to be uploaded; new rows carry the engineer and station.
TEST(TeamJournal, OldJournalGainsTheColumnsAndStaysReadable) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.sqlite"));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        for (const char* sql :
             {"CREATE TABLE changes (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, link TEXT NOT NULL,"
              " slave INTEGER NOT NULL, grp INTEGER NOT NULL, row INTEGER NOT NULL, parameter TEXT NOT NULL,"
              " before INTEGER, written INTEGER NOT NULL, source INTEGER NOT NULL, result INTEGER NOT NULL,"
              " cause TEXT NOT NULL DEFAULT '')",
              "CREATE TABLE snapshots (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, link TEXT NOT NULL,"
              " slave INTEGER NOT NULL, vals BLOB NOT NULL)",
              "CREATE TABLE alarms (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, link TEXT NOT NULL,"
              " slave INTEGER NOT NULL, previous INTEGER NOT NULL, code INTEGER NOT NULL, block BLOB NOT "
              "NULL,"
              " samples INTEGER NOT NULL, black_box BLOB NOT NULL)",
              "INSERT INTO changes (time_ms, link, slave, grp, row, parameter, before, written, source, "
              "result)"
              " VALUES (1000, '/dev/ttyS0', 1, 2, 4, 'PA-5', 100, 150, 0, 1),"
              " (2000, '/dev/ttyS0', 1, 2, 4, 'PA-5', 150, 200, 0, 0)",
              "PRAGMA user_version=1"})
            ASSERT_TRUE(q.exec(QString::fromLatin1(sql))) << sql;
    }
    QSqlDatabase::removeDatabase(QStringLiteral("old"));

    journal::Journal j(path);
    ASSERT_TRUE(j.Open()) << j.LastError().toStdString();
    const QList<journal::ChangeRecord> old = j.Changes({}, 0, 10);
    ASSERT_EQ(old.size(), 2);
    EXPECT_EQ(old[0].written, 200);
    EXPECT_EQ(old[1].written, 150);
    ASSERT_NE(j.RecordWrite(Write(1, 4, 250)), 0);

    const auto uuids = LocalColumn(path, QStringLiteral("SELECT uuid FROM changes ORDER BY id"));
    ASSERT_EQ(uuids.size(), 3u);
    for (const QString& u : uuids)
        EXPECT_FALSE(QUuid::fromString(u).isNull()) << u.toStdString();
    EXPECT_EQ(std::set<QString>(uuids.begin(), uuids.end()).size(), 3u);
    const auto who =
        LocalColumn(path, QStringLiteral("SELECT engineer || '@' || station FROM changes ORDER BY id"));
    EXPECT_EQ(who[0], QStringLiteral("@")) << "who wrote the old rows is not known";
    EXPECT_EQ(who[2].toStdString(), OsUser() + "@" + journal::Station().toStdString());
    EXPECT_EQ(team::PendingRows(path), 3);
}

// Migrations run on a fresh database and not again on an up-to-date one; each row lands once,
// a write completed after its upload replaces the copy, and a batch sent again adds nothing.
TEST(TeamServer, MigratesOnceAndUploadsEachRowOnce) {
    NEED_DATABASE(url);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("station.sqlite"));
    journal::Journal j(path);
    const qint64 first = j.RecordWrite(Write(3, 4, 300));
    ASSERT_NE(first, 0);
    ASSERT_NE(j.RecordSnapshot(0, QStringLiteral("/dev/ttyUSB0"), 3,
                               std::vector<int32_t>(journal::kSnapshotValueCount, 7)),
              0);
    journal::AlarmRecord alarm;
    alarm.link = QStringLiteral("/dev/ttyUSB0");
    alarm.slave = 3;
    alarm.code = 0x16;
    ASSERT_NE(j.RecordAlarm(alarm, {journal::MonitorSample{1000, {}}}), 0);

    team::UploadSession session(path, url);
    team::UploadOutcome out = session.Pass(std::nullopt, nullptr);
    EXPECT_TRUE(out.reached) << out.error;
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.uploaded, 3);
    EXPECT_EQ(out.pending, 0);
    EXPECT_EQ(session.MigrationsApplied(), static_cast<int>(team::Migrations().size()));
    EXPECT_EQ(ServerValue(url, "SELECT count(*) FROM schema_version"),
              std::to_string(team::Migrations().size()));
    EXPECT_EQ(ServerValue(url,
                          "SELECT parameter, before_value, written_value, result, engineer, station, slave"
                          " FROM changes"),
              "PA-4|299|300|sent|" + OsUser() + "|" + journal::Station().toStdString() + "|3");
    EXPECT_EQ(ServerValue(url, "SELECT vals[1], vals[161], array_length(vals, 1) FROM snapshots"), "7|7|161");
    EXPECT_EQ(ServerValue(url, "SELECT code, samples, length(black_box) FROM alarms"), "22|1|120");

    // The write's result arrives after its upload: it goes again and replaces the copy.
    ASSERT_TRUE(j.SetWriteResult(first, journal::WriteResult::Verified));
    EXPECT_EQ(team::PendingRows(path), 1);
    out = session.Pass(std::nullopt, nullptr);
    EXPECT_EQ(out.uploaded, 1);
    EXPECT_EQ(ServerValue(url, "SELECT count(*), min(result) FROM changes"), "1|verified");

    // Marks lost (a process ended before clearing them): everything goes again, nothing doubles.
    for (const char* table : journal::kUploadTables)
        LocalColumn(path, QStringLiteral("UPDATE %1 SET upload = 1").arg(QLatin1String(table)));
    team::UploadSession again(path, url);
    out = again.Pass(std::nullopt, nullptr);
    EXPECT_EQ(out.uploaded, 3);
    EXPECT_EQ(again.MigrationsApplied(), 0) << "an up-to-date database is not migrated again";
    EXPECT_EQ(ServerValue(url, "SELECT (SELECT count(*) FROM changes), (SELECT count(*) FROM snapshots),"
                               " (SELECT count(*) FROM alarms), (SELECT min(result) FROM changes)"),
              "1|1|1|verified");
    EXPECT_EQ(ServerValue(url, "SELECT count(*) FROM schema_version"),
              std::to_string(team::Migrations().size()));
}

// Two processes on one journal may upload an older copy of a write after a newer one: the server
// keeps the copy whose outcome has come further (sent, written, then verified or failed).
TEST(TeamServer, AnOlderCopyNeverTakesAResultBack) {
    NEED_DATABASE(url);
    using R = journal::WriteResult;
    struct Case {
        R first; // uploaded first
        R then;  // the copy uploaded after it
        const char* kept;
    };
    const Case cases[] = {
        {R::Verified, R::Written, "verified"}, {R::Failed, R::Written, "failed"},
        {R::Written, R::Sent, "written"},      {R::Verified, R::Sent, "verified"},
        {R::Verified, R::Failed, "verified"},  {R::Sent, R::Written, "written"},
        {R::Written, R::Verified, "verified"}, {R::Written, R::Failed, "failed"},
    };
    for (const Case& c : cases) {
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        for (const R result : {c.first, c.then}) {
            // Each copy from a journal of its own holding the row under the same UUID.
            QTemporaryDir dir;
            const QString path = dir.filePath(QStringLiteral("copy.sqlite"));
            journal::Journal j(path);
            journal::ChangeRecord w = Write(1, 4, 100);
            w.result = result;
            if (result == R::Failed) w.cause = QStringLiteral("exception 02 (illegal data address)");
            ASSERT_NE(j.RecordWrite(w), 0);
            LocalColumn(path, QStringLiteral("UPDATE changes SET uuid = '%1'").arg(uuid));
            team::UploadSession session(path, url);
            const team::UploadOutcome out = session.Pass(std::nullopt, nullptr);
            ASSERT_EQ(out.uploaded, 1) << out.error;
        }
        EXPECT_EQ(ServerValue(url, "SELECT count(*) || '|' || min(result) FROM changes WHERE uuid = '" +
                                       uuid.toStdString() + "'"),
                  std::string("1|") + c.kept)
            << journal::ResultKey(c.first) << " then " << journal::ResultKey(c.then);
    }
}

// Trace captures go to the server with their description and their samples as the station
// stores them; a captures' table made by a build before the origin columns gains them, and its
// captures go too (who recorded them not known).
TEST(TeamServer, CapturesAreUploadedWithTheirSamples) {
    NEED_DATABASE(url);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("station.sqlite"));
    ASSERT_TRUE(journal::Journal(path).Open());
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("older"));
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        for (const char* sql : {"CREATE TABLE trace_captures (id INTEGER PRIMARY KEY, time_utc_ms INTEGER "
                                "NOT NULL, link TEXT NOT"
                                " NULL, slave INTEGER NOT NULL, channels TEXT NOT NULL, trigger TEXT NOT "
                                "NULL, pre REAL NOT NULL,"
                                " length REAL NOT NULL, parameters TEXT NOT NULL, figures TEXT NOT NULL, "
                                "sample_count INTEGER NOT"
                                " NULL, samples BLOB NOT NULL)",
                                "INSERT INTO trace_captures (time_utc_ms, link, slave, channels, trigger, "
                                "pre, length, parameters,"
                                " figures, sample_count, samples) VALUES (1000, '/dev/ttyS0', 2, 'speed', "
                                "'none', 0, 1, '', '', 0,"
                                " x'0102')"})
            ASSERT_TRUE(q.exec(QString::fromLatin1(sql))) << sql;
    }
    QSqlDatabase::removeDatabase(QStringLiteral("older"));

    trace::StoredCapture c;
    c.timeUtcMs = 1'765'000'000'123;
    c.link = QStringLiteral("/dev/ttyUSB0");
    c.slave = 3;
    c.channels = {*trace::FindChannel("speed"), *trace::FindChannel("current")};
    c.trigger = QStringLiteral("speed>50");
    c.preFraction = 0.2;
    c.lengthSeconds = 0.75;
    c.parameters = QStringLiteral("PA-5=150 PA-6=75");
    c.figures = QStringLiteral("rise_ms=12.5 overshoot_pct=3.1");
    c.data.span = {0x1000, 4};
    for (int i = 0; i < 300; ++i)
        c.data.samples.push_back({i * 2000LL, {i, -i, i * 3, 7}});
    c.data.zero = 60;
    QString notRecorded;
    ASSERT_NE(trace::RecordCapture(path, c, &notRecorded), 0) << notRecorded.toStdString();
    EXPECT_EQ(team::PendingRows(path), 2);

    team::UploadSession session(path, url);
    team::UploadOutcome out = session.Pass(std::nullopt, nullptr);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.uploaded, 2);
    EXPECT_EQ(out.pending, 0);
    EXPECT_EQ(ServerValue(url,
                          "SELECT engineer, station, link, slave, channels, trigger, pre_trigger, length_s,"
                          " parameters, figures, sample_count, (extract(epoch FROM time_utc) * 1000)::bigint"
                          " FROM captures WHERE slave = 3"),
              OsUser() + "|" + journal::Station().toStdString() +
                  "|/dev/ttyUSB0|3|speed,current|speed>50|0.2|0.75|PA-5=150 PA-6=75|rise_ms=12.5 "
                  "overshoot_pct=3.1|300|1765000000123");
    const std::string hex = ServerValue(url, "SELECT encode(samples, 'hex') FROM captures WHERE slave = 3");
    trace::CaptureData back;
    ASSERT_TRUE(trace::DecodeSamples(QByteArray::fromHex(QByteArray::fromStdString(hex)), &back));
    ASSERT_EQ(back.samples.size(), 300u);
    EXPECT_EQ(back.zero, 60u);
    EXPECT_EQ(back.samples[299].timeUs, 598000);
    EXPECT_EQ(back.samples[299].words, (std::vector<int32_t>{299, -299, 897, 7}));
    EXPECT_EQ(ServerValue(url, "SELECT engineer || '@' || station, encode(samples, 'hex') FROM captures"
                               " WHERE slave = 2"),
              "@|0102");

    // Sent again (the marks lost), nothing doubles.
    LocalColumn(path, QStringLiteral("UPDATE trace_captures SET upload = 1"));
    out = session.Pass(std::nullopt, nullptr);
    EXPECT_EQ(out.uploaded, 2);
    EXPECT_EQ(ServerValue(url, "SELECT count(*) FROM captures"), "2");
}

// A server that refuses the station: the pass says the server's reason, the rows keep waiting,
// and writes recorded meanwhile (the uploader running in the background) are committed locally.
struct RefusalCase {
    const char* name;
    const char* expected; // in the reason
};

class TeamRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TeamRefusal, IsReportedWithTheServersReasonAndHoldsNoWrite) {
    NEED_DATABASE(admin);
    const std::string which = GetParam().name;
    std::string url;
    if (which == "wrong-password") {
        const std::string role = "station_" + std::to_string(getpid());
        ASSERT_TRUE(AdminExec(admin, "CREATE ROLE " + role + " LOGIN PASSWORD 'right'", &why)) << why;
        url = WithUser(admin, role);
        setenv("PGPASSWORD", "wrong", 1);
    } else if (which == "unknown-database") {
        url = admin + "_gone";
    } else { // no server at the socket
        QTemporaryDir empty;
        url = "postgresql://melsa_admin@" + QUrl::toPercentEncoding(empty.path()).toStdString() + ":5432/x";
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("station.sqlite"));
    journal::Journal j(path);
    ASSERT_NE(j.RecordWrite(Write(1, 4, 1)), 0);

    team::UploadSession session(path, url);
    const team::UploadOutcome out = session.Pass(std::nullopt, nullptr);
    EXPECT_FALSE(out.reached);
    EXPECT_NE(out.error.find(GetParam().expected), std::string::npos) << out.error;
    EXPECT_EQ(out.pending, 1);

    team::Uploader uploader(path, url);
    uploader.Start();
    for (int i = 0; i < 20; ++i)
        ASSERT_NE(j.RecordWrite(Write(1, 4, 10 + i)), 0);
    uploader.Stop();
    EXPECT_EQ(team::PendingRows(path), 21);
    const team::Uploader::Status s = uploader.GetStatus();
    EXPECT_TRUE(s.attempted);
    EXPECT_FALSE(s.reachable);
    EXPECT_NE(s.error.find(GetParam().expected), std::string::npos) << s.error;

    // The tool says the same and fails.
    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MELSA_JOURNAL"), path);
    cli.setProcessEnvironment(env);
    cli.start(QStringLiteral(MELSA_CLI_PATH), {QStringLiteral("--journal-url"), QString::fromStdString(url),
                                               QStringLiteral("journal"), QStringLiteral("sync")});
    ASSERT_TRUE(cli.waitForFinished(60000));
    EXPECT_EQ(cli.exitCode(), 1);
    EXPECT_EQ(cli.readAllStandardOutput().toStdString(), "uploaded=0 pending=21\n");
    const std::string err = cli.readAllStandardError().toStdString();
    EXPECT_NE(err.find("cannot reach the team journal"), std::string::npos) << err;
    EXPECT_NE(err.find(GetParam().expected), std::string::npos) << err;
    unsetenv("PGPASSWORD");
}

INSTANTIATE_TEST_SUITE_P(Refusals, TeamRefusal,
                         ::testing::Values(RefusalCase{"wrong-password",
                                                       "password authentication failed for user"},
                                           RefusalCase{"unknown-database", "does not exist"},
                                           RefusalCase{"no-server", "No such file or directory"}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A server that accepts the connection and never answers: the uploader waits on it, writes are
// recorded all the while, and stopping cuts the wait short.
TEST(TeamServer, SilentServerHoldsNoWriteAndStopEndsTheWait) {
    QTemporaryDir dir;
    const std::string socketPath = dir.filePath(QStringLiteral(".s.PGSQL.5432")).toStdString();
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0); // connections wait in the backlog, never answered
    const std::string url =
        "postgresql://melsa_admin@" + QUrl::toPercentEncoding(dir.path()).toStdString() + ":5432/x";

    const QString path = dir.filePath(QStringLiteral("station.sqlite"));
    journal::Journal j(path);
    team::Uploader uploader(path, url);
    uploader.Start();
    for (int i = 0; i < 50; ++i)
        ASSERT_NE(j.RecordWrite(Write(1, 4, i)), 0) << j.LastError().toStdString();
    uploader.Stop(std::chrono::milliseconds(300));
    EXPECT_EQ(team::PendingRows(path), 50);
    EXPECT_FALSE(uploader.GetStatus().reachable);
    close(listener);
}

// Four stations (two of them sharing one journal) write 200 rows each while the server is
// stopped and started twice: every row ends on the server exactly once, with its result, those
// written while the server was down included.
TEST(TeamServer, FourStationsThroughTwoOutages) {
    PgCluster cluster;
    if (!cluster.Create())
        GTEST_SKIP() << "no PostgreSQL server could be started for this test: " << cluster.Error();
    std::string why;
    ASSERT_TRUE(AdminExec(cluster.Url(), "CREATE DATABASE team", &why)) << why;
    const std::string url = cluster.Url("team");
    QTemporaryDir dir;
    const QString journals[] = {
        dir.filePath(QStringLiteral("a.sqlite")), dir.filePath(QStringLiteral("a.sqlite")),
        dir.filePath(QStringLiteral("b.sqlite")), dir.filePath(QStringLiteral("c.sqlite"))};
    constexpr int kRows = 200, kPhases = 4;
    std::vector<std::unique_ptr<QProcess>> writers;
    for (int i = 0; i < 4; ++i) {
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QStringLiteral(MELSA_TEAM_WRITER_PATH),
                 {journals[i], QString::fromStdString(url), QString::number(i + 1), QString::number(kRows),
                  QString::number(kPhases)});
        ASSERT_TRUE(p->waitForStarted());
        writers.push_back(std::move(p));
    }
    const auto awaitLine = [&writers](const QByteArray& line) {
        for (auto& p : writers) {
            while (!p->canReadLine())
                ASSERT_TRUE(p->waitForReadyRead(120000))
                    << "no \"" << line.toStdString() << "\" from a station";
            EXPECT_EQ(p->readLine().trimmed(), line);
        }
    };
    const auto go = [&writers] {
        for (auto& p : writers)
            p->write("go\n");
    };
    // Server up for phase 1, down for 2, up for 3, down for 4, then up until all is uploaded.
    awaitLine("phase 1");
    ASSERT_TRUE(cluster.Stop()) << cluster.Error();
    go();
    awaitLine("phase 2");
    ASSERT_TRUE(cluster.Start()) << cluster.Error();
    go();
    awaitLine("phase 3");
    ASSERT_TRUE(cluster.Stop()) << cluster.Error();
    go();
    awaitLine("phase 4");
    // Written while the server was down: nothing of phase 4 can be on it yet.
    ASSERT_TRUE(cluster.Start()) << cluster.Error();
    go();
    awaitLine("drained");
    for (auto& p : writers) {
        ASSERT_TRUE(p->waitForFinished(30000));
        EXPECT_EQ(p->exitCode(), 0);
    }

    std::set<std::string> local;
    for (const QString& file : {journals[0], journals[2], journals[3]})
        for (const QString& u : LocalColumn(file, QStringLiteral("SELECT uuid FROM changes")))
            local.insert(u.toStdString());
    ASSERT_EQ(local.size(), 4u * kRows);
    const std::vector<std::string> server = ServerRows(url, "SELECT uuid::text FROM changes");
    EXPECT_EQ(server.size(), 4u * kRows) << "a row missing or twice";
    EXPECT_EQ(std::set<std::string>(server.begin(), server.end()), local);
    EXPECT_EQ(ServerRows(url,
                         "SELECT slave, count(*), count(DISTINCT written_value), min(result), max(result)"
                         " FROM changes GROUP BY slave ORDER BY slave"),
              (std::vector<std::string>{"1|200|200|written|written", "2|200|200|written|written",
                                        "3|200|200|written|written", "4|200|200|written|written"}));
    for (const QString& file : {journals[0], journals[2], journals[3]})
        EXPECT_EQ(team::PendingRows(file), 0);
}

// The team reader and the tool: the same filters as the local journal plus engineer, station
// and drive; sync prints what it sent and what waits, --dry-run only counts.
// The tool's own writes reach the server when it exits; with the server stopped the write still
// succeeds, its row waits (the tool says so) and goes with the next run that reaches the server.
TEST(TeamServer, ToolUploadsItsWritesAtExit) {
    PgCluster cluster;
    if (!cluster.Create())
        GTEST_SKIP() << "no PostgreSQL server could be started for this test: " << cluster.Error();
    const std::string url = cluster.Url();
    SimulatorProcess sim;
    ASSERT_TRUE(sim.Start());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("station.sqlite"));
    const auto set = [&](int value) {
        return RunCommand(std::string(MELSA_CLI_PATH) + " --port " + sim.Device() + " --journal " +
                              path.toStdString() + " --journal-url '" + url +
                              "' set PA-5=" + std::to_string(value),
                          dir.path().toStdString());
    };
    struct Step {
        bool serverUp;
        int value;
        const char* onServer; // the values written the server holds afterwards (up only)
        long long pending;
    };
    const Step steps[] = {{true, 150, "150", 0}, {false, 160, nullptr, 1}, {true, 170, "150,160,170", 0}};
    bool up = true;
    for (const Step& step : steps) {
        if (step.serverUp != up) {
            ASSERT_TRUE(step.serverUp ? cluster.Start() : cluster.Stop()) << cluster.Error();
        }
        up = step.serverUp;
        const CommandRun r = set(step.value);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "PA-5 " + std::to_string(step.value) + "\n");
        EXPECT_EQ(r.err.find("wait for the team journal") != std::string::npos, step.pending > 0) << r.err;
        EXPECT_EQ(team::PendingRows(path), step.pending) << step.value;
        if (!step.onServer) continue;
        EXPECT_EQ(ServerValue(url, "SELECT string_agg(written_value::text, ',' ORDER BY written_value) FROM"
                                   " changes WHERE parameter = 'PA-5' AND result = 'verified'"),
                  step.onServer);
    }
}

TEST(TeamServer, ReaderAndToolListTheTeamsWrites) {
    NEED_DATABASE(url);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("station.sqlite"));
    journal::Journal j(path);
    for (int slave : {1, 2})
        for (int row : {4, 5}) {
            const qint64 id = j.RecordWrite(Write(slave, row, slave * 100 + row));
            ASSERT_TRUE(j.SetWriteResult(id, journal::WriteResult::Verified));
        }
    const auto cli = [&](QStringList args, int* rc) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MELSA_JOURNAL"), path);
        env.insert(QStringLiteral("MELSA_JOURNAL_URL"), QString::fromStdString(url));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(MELSA_CLI_PATH), args);
        EXPECT_TRUE(p.waitForFinished(60000));
        *rc = p.exitCode();
        return p.readAllStandardOutput().toStdString() + p.readAllStandardError().toStdString();
    };
    int rc = -1;
    EXPECT_EQ(cli({QStringLiteral("journal"), QStringLiteral("sync"), QStringLiteral("--dry-run")}, &rc),
              "uploaded=0 pending=4\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(cli({QStringLiteral("journal"), QStringLiteral("sync")}, &rc), "uploaded=4 pending=0\n");
    EXPECT_EQ(rc, 0);

    struct Case {
        team::TeamFilter filter;
        std::vector<int> written; // newest first
    };
    team::TeamFilter bySlave, byParam, byEngineer, byStation, nobody;
    bySlave.slave = 2;
    byParam.parameter = QStringLiteral("pa-5"); // row 5
    byEngineer.engineer = QString::fromStdString(OsUser());
    byStation.station = journal::Station();
    nobody.engineer = QStringLiteral("somebody-else");
    const Case cases[] = {{bySlave, {205, 204}},
                          {byParam, {205, 105}},
                          {byEngineer, {205, 204, 105, 104}},
                          {byStation, {205, 204, 105, 104}},
                          {nobody, {}}};
    team::TeamReader reader(url);
    for (const Case& c : cases) {
        QList<team::TeamChange> rows;
        ASSERT_TRUE(reader.Changes(c.filter, 0, 10, &rows)) << reader.Error();
        std::vector<int> written;
        for (const auto& t : rows)
            written.push_back(t.change.written);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(reader.Count(c.filter), static_cast<qint64>(c.written.size()));
    }
    QList<team::TeamChange> page;
    ASSERT_TRUE(reader.Changes({}, 1, 2, &page));
    ASSERT_EQ(page.size(), 2);
    EXPECT_EQ(page[0].change.written, 204);
    EXPECT_EQ(page[0].change.result, journal::WriteResult::Verified);

    const std::string listing =
        cli({QStringLiteral("journal"), QStringLiteral("--team"), QStringLiteral("--address"),
             QStringLiteral("1"), QStringLiteral("--param"), QStringLiteral("PA-5")},
            &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(listing.find(" " + OsUser() + "@" + journal::Station().toStdString() +
                           " /dev/ttyUSB0 1 PA-5 104 105 grid-edit verified\n"),
              std::string::npos)
        << listing;
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;

    // A password in the URL is refused before anything is sent.
    EXPECT_NE(cli({QStringLiteral("--journal-url"), QStringLiteral("postgresql://u:secret@localhost/db"),
                   QStringLiteral("journal"), QStringLiteral("sync")},
                  &rc)
                  .find("holds a password"),
              std::string::npos);
    EXPECT_EQ(rc, 2);
}
