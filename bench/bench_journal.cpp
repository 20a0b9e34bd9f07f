// Journal benchmark: what a window does to show a journal (open it, count the changes, fetch the
// first page of changes newest first, count the snapshots and list the newest ones, list the
// alarms, compare the two newest snapshots), on a journal of 100,000 changes and 10,000
// snapshots, as a ratio to the same on an empty journal in the same run; the time to fill the
// large journal; and what recording one write costs (each one a committed, synced transaction).
// Run by hand: build/bin/bench_journal [CHANGES] [SNAPSHOTS]
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int changes = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int snapshots = argc > 2 ? std::atoi(argv[2]) : 10000;
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty.sqlite"));
    const QString large = dir.filePath(QStringLiteral("large.sqlite"));

    journal::Journal(empty).Open();
    const auto fillStart = Clock::now();
    if (!journal::Journal(large).FillFixture(changes, snapshots, 100)) {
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
