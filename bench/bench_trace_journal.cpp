// Captures and the journal: what recording a capture costs the caller on a free journal and on
// one another connection holds locked (the short wait, then the capture kept beside it), against
// the one wait of the earlier recording; and the journal window's first page of captures and one
// capture's samples on a journal of many captures against one of a few.
//   bench_trace_journal [runs] [captures]   (default 9 10000)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "journal/Journal.h"
#include "trace/TraceJournal.h"
#include "trace/TraceKeeper.h"

using namespace trace;

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A capture of speed and current: seconds at 155 reads a second, as at 115200 bit/s.
StoredCapture MadeCapture(double seconds) {
    StoredCapture s;
    s.timeUtcMs = 1'765'000'000'000;
    s.link = QStringLiteral("/dev/ttyUSB0");
    std::string bad;
    ParseChannelList("speed,current", &s.channels, &bad);
    s.trigger = QStringLiteral("speed>50");
    s.preFraction = 0.1;
    s.lengthSeconds = seconds;
    s.data.span = CoveringSpan(s.channels);
    const int n = static_cast<int>(seconds * 155);
    for (int i = 0; i < n; ++i)
        s.data.samples.push_back({i * 6'450LL, std::vector<int32_t>(9, (i * 37) % 2000 - 1000)});
    return s;
}

// Another connection holding a write transaction open, as another program would.
class LockHolder {
  public:
    explicit LockHolder(const QString& path) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
        db.setDatabaseName(path);
        db.open();
        QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE"));
    }
    ~LockHolder() {
        {
            QSqlDatabase db = QSqlDatabase::database(QStringLiteral("holder"), false);
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("holder"));
    }
};

double MsOf(const std::function<void()>& work) {
    QElapsedTimer t;
    t.start();
    work();
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const int many = argc > 2 ? std::max(200, std::atoi(argv[2])) : 10000;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("journal.sqlite"));
    {
        journal::Journal j(path);
        if (!j.Open()) return 1;
    }
    const StoredCapture two = MadeCapture(2);
    CaptureKeeper keeper(path);
    std::vector<double> freeMs, lockedMs, retryMs;
    for (int r = 0; r < runs; ++r) {
        freeMs.push_back(MsOf([&] { keeper.Keep(two); }));
        {
            LockHolder lock(path);
            lockedMs.push_back(MsOf([&] { keeper.Keep(two); }));
        }
        retryMs.push_back(MsOf([&] { keeper.Retry(); }));
    }
    double oldLockedMs = 0;
    {
        LockHolder lock(path);
        QString why;
        oldLockedMs = MsOf([&] { RecordCapture(path, two, &why, kCaptureDefaultBusyMs); });
    }
    std::printf("recording a 2 s capture (%zu samples), medians of %d\n", two.data.samples.size(), runs);
    std::printf("  free journal                 %8.1f ms\n", Median(freeMs));
    std::printf("  locked: kept beside it       %8.1f ms  (ratio %.1f)\n", Median(lockedMs),
                Median(lockedMs) / Median(freeMs));
    std::printf("  recorded from beside it      %8.1f ms  once free\n", Median(retryMs));
    std::printf("  locked: one wait of %d ms  %8.1f ms  (one run)\n", kCaptureDefaultBusyMs, oldLockedMs);

    // The list: the same rows copied inside the file up to many, and a fresh journal of a few.
    const QString fewPath = dir.filePath(QStringLiteral("few.sqlite"));
    for (int i = 0; i < 10; ++i) {
        QString why;
        RecordCapture(fewPath, two, &why);
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("filler"));
        db.setDatabaseName(path);
        db.open();
        QSqlQuery q(db);
        q.exec(QStringLiteral("SELECT COUNT(*) FROM trace_captures"));
        q.next();
        const int have = q.value(0).toInt();
        q.finish();
        q.exec(
            QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1)"
                           " INSERT INTO trace_captures (time_utc_ms, link, slave, channels, trigger, pre,"
                           " length, parameters, figures, sample_count, samples, ended_early, rate)"
                           " SELECT time_utc_ms + i, link, slave, channels, trigger, pre, length, parameters,"
                           " figures, sample_count, samples, ended_early, rate FROM trace_captures"
                           " WHERE id = 1, n")
                .arg(many - have));
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("filler"));
    std::vector<double> pageMany, pageFew, loadMany, loadFew;
    for (int r = 0; r < runs; ++r) {
        QString why;
        pageMany.push_back(MsOf([&] { ListCapturePage(path, 0, 200, &why); }));
        pageFew.push_back(MsOf([&] { ListCapturePage(fewPath, 0, 200, &why); }));
        loadMany.push_back(MsOf([&] { LoadCapture(path, many / 2, &why); }));
        loadFew.push_back(MsOf([&] { LoadCapture(fewPath, 5, &why); }));
    }
    std::printf("first page of the list (200 rows), medians of %d\n", runs);
    std::printf("  %6d captures  %8.2f ms\n  %6d captures  %8.2f ms  (ratio %.2f)\n", many, Median(pageMany),
                10, Median(pageFew), Median(pageMany) / Median(pageFew));
    std::printf("one capture's samples: %8.2f ms among %d, %8.2f ms among 10 (ratio %.2f)\n",
                Median(loadMany), many, Median(loadFew), Median(loadMany) / Median(loadFew));
    return 0;
}
