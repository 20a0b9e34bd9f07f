// Team journal benchmark, against a private PostgreSQL server started here (as the tests do):
//  1. upload throughput: a backlog of 100,000 writes in the local journal sent to an empty
//     database, rows per second, at the uploader's batch size and at a tenth of it;
//  2. what recording a write (committed "sent", then completed, as the link does) costs with the
//     uploader running against the server, and against a server that is down, as a ratio to the
//     same with no uploader, in the same run (rounds interleaved).
// Run by hand: build/bin/bench_team [BACKLOG] [WRITES]
#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "JournalFixture.h"
#include "PgCluster.h"
#include "journal/Journal.h"
#include "journal/JournalOrigin.h"
#include "team/Uploader.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void Fail(const std::string& what) {
    std::fprintf(stderr, "bench_team: %s\n", what.c_str());
    std::exit(1);
}

void Sql(const QString& path, const QString& sql) {
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
        db.setDatabaseName(path);
        if (!db.open() || !QSqlQuery(db).exec(sql)) Fail("local SQL failed: " + sql.toStdString());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int backlog = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int writes = argc > 2 ? std::atoi(argv[2]) : 2000;
    PgCluster cluster;
    if (!cluster.Create()) Fail("no PostgreSQL server: " + cluster.Error());
    QTemporaryDir dir;

    // 1. Throughput of a backlog.
    const QString backlogPath = dir.filePath(QStringLiteral("backlog.sqlite"));
    {
        journal::Journal j(backlogPath);
        QString error;
        if (!FillJournalFixture(j, backlog, 0, 0, 0, &error))
            Fail("filling the journal: " + error.toStdString());
    }
    Sql(backlogPath, QStringLiteral("UPDATE changes SET uuid = %1, engineer = 'bench', station = 'bench'")
                         .arg(QLatin1String(journal::detail::UuidSqlExpression())));
    std::printf("upload of a backlog of %d writes (one pass, empty database)\n", backlog);
    for (int batch : {team::kBatchRows, team::kBatchRows / 10}) {
        const std::string db = "backlog_" + std::to_string(batch);
        std::string why;
        if (!AdminExec(cluster.Url(), "CREATE DATABASE " + db, &why)) Fail(why);
        Sql(backlogPath, QStringLiteral("UPDATE changes SET upload = 1"));
        team::UploadSession session(backlogPath, cluster.Url(db));
        // Connection and migration first, on an empty journal's worth of work: not counted.
        const auto start = Clock::now();
        const team::UploadOutcome out = session.Pass(std::nullopt, nullptr, batch);
        const double ms = Ms(Clock::now() - start);
        if (!out.error.empty() || out.uploaded != backlog) Fail("upload failed: " + out.error);
        std::printf("  batch %5d rows: %8.0f ms, %8.0f rows/s (connection and migration included)\n", batch,
                    ms, backlog * 1000.0 / ms);
    }

    // 2. The cost of a write with the uploader on and off.
    std::string why;
    if (!AdminExec(cluster.Url(), "CREATE DATABASE writes", &why)) Fail(why);
    const std::string up = cluster.Url("writes");
    const std::string down = "postgresql://melsa_admin@%2Fnonexistent-folder:5432/writes";
    struct Mode {
        const char* name;
        const std::string* url; // null: no uploader
        std::vector<double> samples;
    };
    Mode modes[] = {{"uploader off", nullptr, {}},
                    {"uploader on, server up", &up, {}},
                    {"uploader on, server down", &down, {}}};
    const int rounds = 5;
    int file = 0;
    for (int round = 0; round < rounds; ++round) {
        for (Mode& m : modes) {
            const QString path = dir.filePath(QStringLiteral("writes-%1.sqlite").arg(++file));
            journal::Journal j(path);
            if (!j.Open()) Fail(j.LastError().toStdString());
            std::unique_ptr<team::Uploader> uploader;
            if (m.url) {
                uploader = std::make_unique<team::Uploader>(path, *m.url);
                uploader->Start();
            }
            for (int i = 0; i < writes / rounds; ++i) {
                journal::ChangeRecord c;
                c.link = QStringLiteral("/dev/ttyUSB0");
                c.group = 2;
                c.row = i % 90;
                c.written = i;
                c.result = journal::WriteResult::Sent;
                const auto start = Clock::now();
                const qint64 id = j.RecordWrite(c);
                if (id == 0 || !j.SetWriteResult(id, journal::WriteResult::Written))
                    Fail(j.LastError().toStdString());
                m.samples.push_back(Ms(Clock::now() - start));
                if (uploader) uploader->Wake();
            }
            if (uploader) uploader->Stop();
        }
    }
    std::printf("recording a write (sent, then completed; %d writes per mode in %d interleaved rounds)\n",
                writes, rounds);
    const double base = Median(modes[0].samples);
    for (const Mode& m : modes)
        std::printf("  %-26s median %6.3f ms  p95 %6.3f ms  ratio to off %.2f\n", m.name, Median(m.samples),
                    Percentile(m.samples, 0.95), Median(m.samples) / base);
    return 0;
}
