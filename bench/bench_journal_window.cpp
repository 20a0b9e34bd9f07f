// Opening the window "调试记录" on a large journal against opening it on an empty one: from the
// menu command until the first page of each of its three tabs has been painted. The large
// journal holds 100,000 changes and 10,000 snapshots (and 100 alarms with their black boxes),
// made by the journal's own fixture filler. Each run takes a fresh connection to the file, as
// the first use of the menu item does; the runs of both journals alternate.
//   bench_journal_window [runs] [changes] [snapshots]   (default 15 100000 10000)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "JournalFixture.h"
#include "journal_ui/DlgJournal.h"
#include "journal/Journal.h"

namespace {

double CpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Sample {
    double wallMs = 0;
    double cpuMs = 0;
    int rows[3] = {};
};

// The command's work: the window made on the journal and shown, then each tab brought to the
// front and painted with its first page.
Sample OpenOnce(const QString& path) {
    Sample s;
    const double cpu0 = CpuMs();
    QElapsedTimer wall;
    wall.start();
    {
        journal::Journal j(path);
        auto window = std::make_unique<CDlgJournal>(j);
        window->show();
        QTableView* views[3] = {window->ChangesView(), window->SnapshotsView(), window->AlarmsView()};
        for (int tab = 0; tab < 3; ++tab) {
            window->Tabs()->setCurrentIndex(tab);
            QApplication::processEvents();
            window->repaint();
            s.rows[tab] = views[tab]->model()->rowCount();
        }
        s.wallMs = static_cast<double>(wall.nsecsElapsed()) / 1e6;
        s.cpuMs = CpuMs() - cpu0;
    }
    QApplication::processEvents();
    return s;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const int changes = argc > 2 ? std::atoi(argv[2]) : 100000;
    const int snapshots = argc > 3 ? std::atoi(argv[3]) : 10000;

    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty.sqlite"));
    const QString large = dir.filePath(QStringLiteral("large.sqlite"));
    {
        journal::Journal e(empty);
        if (!e.Open()) {
            std::fprintf(stderr, "cannot make %s: %s\n", qPrintable(empty), qPrintable(e.LastError()));
            return 1;
        }
        journal::Journal l(large);
        QElapsedTimer fill;
        fill.start();
        QString error;
        if (!FillJournalFixture(l, changes, snapshots, 100, 0, &error)) {
            std::fprintf(stderr, "cannot fill %s: %s\n", qPrintable(large), qPrintable(error));
            return 1;
        }
        std::printf("journal of %d changes, %d snapshots, 100 alarms: %.1f MB, filled in %.1f s\n", changes,
                    snapshots, static_cast<double>(QFileInfo(large).size()) / 1e6,
                    static_cast<double>(fill.elapsed()) / 1e3);
    }

    // One run of each first, not counted: fonts, styles and the SQL driver are loaded once.
    OpenOnce(empty);
    OpenOnce(large);
    std::vector<double> emptyWall, emptyCpu, largeWall, largeCpu;
    Sample last;
    for (int i = 0; i < runs; ++i) {
        const Sample e = OpenOnce(empty);
        last = OpenOnce(large);
        emptyWall.push_back(e.wallMs);
        emptyCpu.push_back(e.cpuMs);
        largeWall.push_back(last.wallMs);
        largeCpu.push_back(last.cpuMs);
    }
    const double ew = Median(emptyWall), ec = Median(emptyCpu), lw = Median(largeWall), lc = Median(largeCpu);
    std::printf("first page rows of the large journal: changes %d, snapshots %d, alarms %d\n", last.rows[0],
                last.rows[1], last.rows[2]);
    std::printf("%d runs each, medians    wall ms   cpu ms\n", runs);
    std::printf("  empty journal        %8.1f %8.1f\n", ew, ec);
    std::printf("  large journal        %8.1f %8.1f\n", lw, lc);
    std::printf("  ratio large / empty  %8.2f %8.2f\n", ew > 0 ? lw / ew : 0.0, ec > 0 ? lc / ec : 0.0);
    std::printf("  slowest large run    %8.1f %8.1f\n", *std::max_element(largeWall.begin(), largeWall.end()),
                *std::max_element(largeCpu.begin(), largeCpu.end()));
    return 0;
}
