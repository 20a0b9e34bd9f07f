// Journal benchmark: what a window does to show a journal (open it, count the changes, fetch the
// first page of changes newest first, count the snapshots and list the newest ones, list the
// alarms, compare the two newest snapshots), on a journal of 100,000 changes and 10,000
// snapshots, as a ratio to the same on an empty journal in the same run; the time to fill the
// large journal; and what recording one write costs (each one a committed, synced transaction).
//
// bench_journal --listing [ROWS] (default 1,000,000): the tool's listings of a journal of that
// many writes (made here by one SQL statement) against the sqlite3 program's own CSV output of
// the same rows in the same order, in the same run: wall time, time to the first row, peak
// memory; and the quick check a reading command runs when it opens the journal.
// Run by hand: build/bin/bench_journal [CHANGES] [SNAPSHOTS]
#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "JournalFixture.h"
#include "journal/Journal.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Opens the journal afresh (a new object: a new connection) and does what the window's first
// view needs. Returns the milliseconds.
double OpenAndShow(const QString& path) {
    const auto start = Clock::now();
    journal::Journal j(path);
    if (!j.Open()) {
        std::fprintf(stderr, "bench_journal: %s\n", qPrintable(j.LastError()));
        std::exit(1);
    }
    volatile qint64 sink = j.CountChanges({});
    sink = sink + j.Changes({}, 0, 100).size();
    sink = sink + j.CountSnapshots();
    const QList<journal::SnapshotInfo> snaps = j.Snapshots(0, 100);
    sink = sink + snaps.size() + j.Alarms().size();
    if (snaps.size() >= 2) sink = sink + j.DiffSnapshots(snaps[1].id, snaps[0].id).size();
    (void)sink;
    return Ms(Clock::now() - start);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A journal of rows writes, one a second back from now, parameters cycling through the first
// groups' rows, made in one statement (no fixture code in the product is used or needed).
bool FillWrites(const QString& path, int rows) {
    if (!journal::Journal(path).Open()) return false;
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-fill"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            ok = q.exec(
                QStringLiteral(
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < %1)"
                    " INSERT INTO changes (time_ms, link, slave, grp, row, parameter, before, written,"
                    " source, result, cause)"
                    " SELECT 1800000000000 - i * 1000, '/dev/ttyUSB0', 1, 2, i % 90, 'PA-' || (i % 90),"
                    " CASE WHEN i % 13 = 0 THEN NULL ELSE i % 1000 END, i % 2000, i % 9, i % 3,"
                    " CASE WHEN i % 3 = 2 THEN 'no reply' ELSE '' END FROM n")
                    .arg(rows));
            if (!ok) std::fprintf(stderr, "bench_journal: %s\n", qPrintable(q.lastError().text()));
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-fill"));
    return ok;
}

struct RunCost {
    double wallMs = 0, firstRowMs = 0, peakMiB = 0;
    long long bytes = 0;
    int code = -1;
};

// Runs a program with its output into a pipe read here (and thrown away): the wall time, the
// time until its first byte, its peak resident memory.
RunCost Run(const std::vector<std::string>& args, const char* journalEnv) {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (journalEnv) setenv("MELSA_JOURNAL", journalEnv, 1);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    RunCost cost;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        if (cost.bytes == 0) cost.firstRowMs = Ms(Clock::now() - start);
        cost.bytes += n;
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    cost.wallMs = Ms(Clock::now() - start);
    cost.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    cost.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return cost;
}

RunCost MedianRun(const std::vector<std::string>& args, const char* journalEnv, int runs) {
    std::vector<RunCost> all;
    for (int i = 0; i < runs; ++i)
        all.push_back(Run(args, journalEnv));
    std::sort(all.begin(), all.end(), [](const RunCost& a, const RunCost& b) { return a.wallMs < b.wallMs; });
    return all[all.size() / 2];
}

int Listing(int rows) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("large.sqlite"));
    const auto fillStart = Clock::now();
    if (!FillWrites(path, rows)) return 1;
    std::printf("journal of %d writes: %.1f MB, made in %.0f ms\n", rows,
                static_cast<double>(QFileInfo(path).size()) / 1e6, Ms(Clock::now() - fillStart));
    {
        journal::Journal j(path, journal::Journal::Access::ReadOnly);
        std::vector<double> checks;
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            if (!j.CheckIntegrity()) std::fprintf(stderr, "bench_journal: %s\n", qPrintable(j.LastError()));
            checks.push_back(Ms(Clock::now() - start));
        }
        std::printf("quick check: %.0f ms (median of 3)\n", Median(checks));
    }
    const std::string file = path.toStdString();
    const std::string order = "SELECT time_ms, link, slave, parameter, before, written, source, result, cause"
                              " FROM changes%1 ORDER BY time_ms DESC, id DESC";
    struct Case {
        const char* what;
        std::vector<std::string> tool;
        std::string where;
    };
    const Case cases[] = {
        {"journal --csv", {MELSA_CLI_PATH, "journal", "--csv"}, ""},
        {"journal", {MELSA_CLI_PATH, "journal"}, ""},
        {"journal --param PA-5 --csv",
         {MELSA_CLI_PATH, "journal", "--param", "PA-5", "--csv"},
         " WHERE grp = 2 AND row = 5"},
        {"journal --since (newest tenth) --csv",
         {MELSA_CLI_PATH, "journal", "--since",
          QDateTime::fromMSecsSinceEpoch(1800000000000LL - static_cast<qint64>(rows / 10) * 1000, Qt::UTC)
              .toString(Qt::ISODate)
              .toStdString(),
          "--csv"},
         " WHERE time_ms >= " + std::to_string(1800000000000LL - static_cast<long long>(rows / 10) * 1000)},
    };
    constexpr int kRuns = 3;
    for (const Case& c : cases) {
        const RunCost tool = MedianRun(c.tool, file.c_str(), kRuns);
        const std::string sql =
            QString::fromStdString(order).arg(QString::fromStdString(c.where)).toStdString();
        const RunCost base = MedianRun({"sqlite3", "-readonly", "-csv", file, sql}, nullptr, kRuns);
        std::printf(
            "%-38s tool %7.0f ms (first row %5.1f ms, %6.1f MiB, %5.1f MB out, exit %d) | sqlite3 %7.0f ms"
            " (first row %5.1f ms, %6.1f MiB) | ratio %.2f\n",
            c.what, tool.wallMs, tool.firstRowMs, tool.peakMiB, static_cast<double>(tool.bytes) / 1e6,
            tool.code, base.wallMs, base.firstRowMs, base.peakMiB, tool.wallMs / base.wallMs);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--listing")
        return Listing(argc > 2 ? std::atoi(argv[2]) : 1000000);
    const int changes = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int snapshots = argc > 2 ? std::atoi(argv[2]) : 10000;
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty.sqlite"));
    const QString large = dir.filePath(QStringLiteral("large.sqlite"));

    journal::Journal(empty).Open();
    const auto fillStart = Clock::now();
    journal::Journal largeJournal(large);
    if (!FillJournalFixture(largeJournal, changes, snapshots, 100)) {
        std::fprintf(stderr, "bench_journal: cannot fill the journal\n");
        return 1;
    }
    const double fillMs = Ms(Clock::now() - fillStart);

    std::vector<double> emptyRuns, largeRuns;
    for (int i = 0; i < 7; ++i) {
        emptyRuns.push_back(OpenAndShow(empty));
        largeRuns.push_back(OpenAndShow(large));
    }
    const double e = Median(emptyRuns), l = Median(largeRuns);
    std::printf("fill %d changes, %d snapshots, 100 alarms: %.0f ms (%.1f MB)\n", changes, snapshots, fillMs,
                static_cast<double>(QFileInfo(large).size()) / 1e6);
    std::printf("open and first view: empty %.2f ms, large %.2f ms, ratio %.2f\n", e, l, l / e);

    // Recording: each write its own synced transaction, as the link makes them.
    journal::Journal j(dir.filePath(QStringLiteral("record.sqlite")));
    j.Open();
    journal::ChangeRecord c;
    c.link = QStringLiteral("/dev/ttyUSB0");
    c.group = 2;
    c.row = 5;
    c.written = 300;
    constexpr int kWrites = 200;
    const auto recordStart = Clock::now();
    for (int i = 0; i < kWrites; ++i)
        j.RecordWrite(c);
    std::printf("recording one write: %.2f ms\n", Ms(Clock::now() - recordStart) / kWrites);
    return 0;
}
