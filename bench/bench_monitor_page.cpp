// One hour of monitoring compressed in time: 12,000 refreshes of the monitor page (one every
// 300 ms of fake chart time) with a moving motor, each followed by a repaint. Reports the chart
// points held, the resident memory along the way and the cost of one RefreshStatus, one
// DrawGauges and one repaint.
//   bench_monitor_page [refreshes]   (default 12000)
#include <QApplication>
#include <QLineSeries>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <vector>

#include <unistd.h>

#include "monitor_ui/DlgMonitorPage.h"
#include "monitor/MonitorData.h"

namespace {

using Clock = std::chrono::steady_clock;

double ResidentMiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Stats {
    double mean = 0, median = 0, max = 0;
};

Stats Summarise(std::vector<double> samples) {
    Stats s;
    if (samples.empty()) return s;
    s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
    std::sort(samples.begin(), samples.end());
    s.median = samples[samples.size() / 2];
    s.max = samples.back();
    return s;
}

// A motor that jogs back and forth: speed and current as the drive would report them.
void FeedBlock(int i) {
    const double t = i * 0.3;
    const int speed = static_cast<int>(std::lround(2400.0 * std::sin(t / 20.0)));
    g_MonitorBlock[0] = speed;
    g_MonitorBlock[8] = static_cast<int>(std::lround(std::abs(speed) / 600.0 + 1.0));
    g_MonitorBlock[9] = 1;
    g_MonitorBlock[10] = 352 + (i % 40);
    g_MonitorBlock[18] = 310 + (i % 3);
    g_MonitorBlock[19] = (i / 1000) % 2 ? 13 : 0;
    NoteMonitorBlockFilled(); // as the link does after a read
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int refreshes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12000;

    const QDateTime start(QDate(2024, 5, 6), QTime(8, 0, 0));
    int step = 0;
    CDlgPage4 page(nullptr);
    // The chart's clock: 300 ms a refresh, seen at one-second resolution like the wall clock.
    page.SetChartClock([&] { return start.addSecs(static_cast<qint64>(step) * 300 / 1000); });
    // Only this loop refreshes the page; its own timers would add points out of step.
    for (QTimer* timer : page.findChildren<QTimer*>())
        timer->stop();
    page.resize(1200, 800);
    page.Layout(QRect(10, 20, 1200, 800));
    page.show();
    app.processEvents();

    const double rssStart = ResidentMiB();
    std::printf("refreshes: %d (%.1f minutes of chart time)\n", refreshes, refreshes * 0.3 / 60.0);
    std::printf("RSS after creating the page: %.1f MiB\n", rssStart);

    std::vector<double> refreshUs, repaintUs;
    refreshUs.reserve(static_cast<size_t>(refreshes));
    repaintUs.reserve(static_cast<size_t>(refreshes));
    const auto began = Clock::now();
    for (step = 0; step < refreshes; ++step) {
        FeedBlock(step);
        const auto t0 = Clock::now();
        page.RefreshStatus();
        const auto t1 = Clock::now();
        page.repaint(); // the one redraw of this refresh, chart included
        const auto t2 = Clock::now();
        refreshUs.push_back(Micros(t1 - t0));
        repaintUs.push_back(Micros(t2 - t1));
        const int done = step + 1;
        if (done == 200 || done == 2000 || done % 4000 == 0 || done == refreshes)
            std::printf("  after %5d refreshes (%5.1f min): %4lld points per series, RSS %.1f MiB\n", done,
                        done * 0.3 / 60.0, static_cast<long long>(page.SpeedSeries()->count()),
                        ResidentMiB());
    }
    const double loopSeconds = std::chrono::duration<double>(Clock::now() - began).count();

    // Steady state: the last refreshes, with a full ten-minute window on the chart.
    const size_t tail = std::min<size_t>(refreshUs.size(), 2000);
    const Stats refresh = Summarise({refreshUs.end() - static_cast<long>(tail), refreshUs.end()});
    const Stats repaint = Summarise({repaintUs.end() - static_cast<long>(tail), repaintUs.end()});

    std::printf("chart points held: speed %lld, current %lld (window %d s)\n",
                static_cast<long long>(page.SpeedSeries()->count()),
                static_cast<long long>(page.CurrentSeries()->count()), kChartWindowSeconds);
    std::printf("RSS: %.1f MiB at start, %.1f MiB after the hour\n", rssStart, ResidentMiB());

    std::vector<double> gaugeUs;
    // A new gauge size: the first DrawGauges scales the pictures once.
    page.resize(1200, 820);
    page.Layout(QRect(10, 20, 1200, 820));
    const auto g0 = Clock::now();
    page.DrawGauges();
    const double firstGauge = Micros(Clock::now() - g0);
    for (int i = 0; i < 500; ++i) {
        // New needle angles each time, as the refresh timer would set them.
        g_nSpeedNeedleAngle = 3 * (((i * 37) % 6000) / 75) - 30;
        g_nCurrentNeedleAngle = 15 * (i % 16) - 30;
        const auto t0 = Clock::now();
        page.DrawGauges();
        gaugeUs.push_back(Micros(Clock::now() - t0));
    }
    const Stats gauge = Summarise(gaugeUs);

    std::printf("RefreshStatus (last %zu): mean %.0f us, median %.0f us, max %.0f us\n", tail, refresh.mean,
                refresh.median, refresh.max);
    std::printf("repaint after a refresh (last %zu): mean %.0f us, median %.0f us, max %.0f us\n", tail,
                repaint.mean, repaint.median, repaint.max);
    std::printf("DrawGauges %dx%d: first %.0f us (scales the pictures), then mean %.0f us, median %.0f us, "
                "max %.0f us\n",
                page.GaugePicture().width(), page.GaugePicture().height(), firstGauge, gauge.mean,
                gauge.median, gauge.max);
    std::printf("whole loop: %.1f s\n", loopSeconds);
    return 0;
}
