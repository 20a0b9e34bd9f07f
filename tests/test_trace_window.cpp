// The window "波形采集" against the simulator: a capture runs on the worker while the window
// stays responsive, is shown with its rate and the wire's limit, and an earlier one is laid over it;
// a link failure says why and keeps the samples; the step test asks first, jogs, captures, stops
// the jog and shows its figures; a journal locked by another connection holds no capture back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QScatterSeries>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "LinkStateFixture.h"
#include "JournalRecords.h"
#include "SimulatorProcess.h"
#include "drive/DriveCommands.h"
#include "drive/Transactions.h"
#include "monitor/MonitorData.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "journal/Journal.h"
#include "trace/TraceJournal.h"
#include "tracewindow/DlgTrace.h"
#include "widgets/MessageSeam.h"

namespace {

class TraceWindowTest : public LinkStateFixture {
  protected:
    void SetUp() override {
        LinkStateFixture::SetUp();
        ASSERT_TRUE(OpenSimulatorPort(sim));
        SetLinkTiming(LinkTiming::ReplyDriven);
        // A journal of the test's own: other tests' windows share the build's test journal, and
        // with it the captures waiting beside it.
        journalDir = MakeTempDir();
        journal::SetDefaultJournalPath(QString::fromStdString(journalDir + "/journal.sqlite"));
        BeforeWorker();
        Pool().StartWorker();
        dlg = std::make_unique<CDlgTrace>();
        dlg->show();
    }
    void TearDown() override {
        dlg.reset();
        Pool().StopWorker(0);
        sim.Stop();
        journal::SetDefaultJournalPath(QString());
        if (!journalDir.empty()) std::filesystem::remove_all(journalDir);
        LinkStateFixture::TearDown();
    }
    // Waits (handling the window's events) until the trace has ended and its capture has been
    // written (on the window's writer thread).
    bool WaitForEnd() {
        return WaitUntil([&] { return !dlg->Running() && !dlg->Writing(); });
    }
    QPushButton* Button(const QString& text) {
        for (auto* b : dlg->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
    QString Labels() {
        QString all;
        for (auto* l : dlg->findChildren<QLabel*>())
            all += l->text() + "\n";
        return all;
    }

    // What a fixture does on the link before the worker takes it.
    virtual void BeforeWorker() {}

    SimulatorProcess sim;
    std::unique_ptr<CDlgTrace> dlg;
    std::string journalDir;
};

TEST_F(TraceWindowTest, ACaptureIsShownWithItsRateAndTheEarlierOneLaidOverIt) {
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(dlg->StartCapture(false));
        EXPECT_FALSE(Button(QStringLiteral("开始"))->isEnabled());
        ASSERT_TRUE(WaitForEnd());
        ASSERT_TRUE(dlg->Shown());
        EXPECT_GT(dlg->Shown()->data.samples.size(), 10u);
        EXPECT_TRUE(dlg->StatusText().startsWith(QStringLiteral("采集完成")))
            << dlg->StatusText().toStdString();
        EXPECT_TRUE(Button(QStringLiteral("开始"))->isEnabled());
    }
    ASSERT_TRUE(dlg->Overlay());
    // Both captures are in the journal, the newest with the samples shown.
    QString why;
    const auto kept = trace::LoadCapture(journal::DefaultJournalPath(), dlg->KeptId(), &why);
    ASSERT_TRUE(kept) << why.toStdString();
    EXPECT_EQ(kept->data.samples.size(), dlg->Shown()->data.samples.size());
    EXPECT_EQ(kept->trigger, QStringLiteral("none"));
    const QString labels = Labels();
    EXPECT_TRUE(labels.contains(QStringLiteral("读取寄存器 0x1000 起 9 个"))) << labels.toStdString();
    EXPECT_TRUE(labels.contains(QStringLiteral("次/秒，间隔中位"))) << labels.toStdString();
    // Speed and current now and before: four curves besides the two cursors.
    auto* view = dlg->findChild<QChartView*>();
    ASSERT_NE(view, nullptr);
    int curves = 0, earlier = 0;
    for (QAbstractSeries* s : view->chart()->series()) {
        curves += s->objectName().isEmpty();
        earlier += s->name().endsWith(QStringLiteral("（上次）"));
    }
    EXPECT_EQ(curves, 4);
    EXPECT_EQ(earlier, 2);
}

TEST_F(TraceWindowTest, ALinkFailureSaysWhyAndKeepsTheSamples) {
    ASSERT_TRUE(dlg->StartCapture(false));
    ASSERT_TRUE(sim.WaitForRequests([](const std::vector<SimRequest>& log) { return log.size() > 20; }));
    sim.Control("fault drop:0x1000");
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(dlg->StatusText().startsWith(QStringLiteral("采集中断：无应答，已保留 ")))
        << dlg->StatusText().toStdString();
    ASSERT_TRUE(dlg->Shown());
    EXPECT_GE(dlg->Shown()->data.samples.size(), 20u);
}

// A capture taken while another connection holds the journal locked is kept beside it and
// recorded, whole, once the lock goes; the window says so meanwhile.
TEST_F(TraceWindowTest, ALockedJournalHoldsNoCaptureBackAndLosesNone) {
    const QString journalPath = journal::DefaultJournalPath();
    {
        journal::Journal j(journalPath);
        ASSERT_TRUE(j.Open());
    }
    WriteLockHolder lock(journalPath);
    ASSERT_TRUE(lock.Held());
    const qint64 before = dlg->KeptId();
    ASSERT_TRUE(dlg->StartCapture(false));
    ASSERT_TRUE(WaitForEnd());
    ASSERT_TRUE(dlg->Shown());
    EXPECT_TRUE(dlg->StatusText().startsWith(QStringLiteral("采集完成"))) << dlg->StatusText().toStdString();
    EXPECT_TRUE(dlg->JournalText().startsWith(QStringLiteral("调试记录被其他程序占用：")) &&
                dlg->JournalText().contains(QStringLiteral("次采集暂存")))
        << dlg->JournalText().toStdString();
    EXPECT_EQ(dlg->KeptId(), before);
    lock.Release();
    // The window's own retry records it.
    ASSERT_TRUE(WaitUntil([&] { return dlg->KeptId() != before && !dlg->Writing(); }));
    EXPECT_TRUE(dlg->JournalText().isEmpty()) << dlg->JournalText().toStdString();
    QString why;
    const auto kept = trace::LoadCapture(journalPath, dlg->KeptId(), &why);
    ASSERT_TRUE(kept) << why.toStdString();
    ASSERT_EQ(kept->data.samples.size(), dlg->Shown()->data.samples.size());
    EXPECT_EQ(kept->data.samples.back().words, dlg->Shown()->data.samples.back().words);
    EXPECT_EQ(trace::CaptureKeeper(journalPath).Pending(), 0);
}

// A window opened later records what an earlier run left waiting, and says when a waiting file
// is not a whole capture (set aside, never recorded).
TEST_F(TraceWindowTest, WhatAnEarlierRunLeftWaitingIsRecordedAndADamagedFileIsSetAside) {
    const QString journalPath = journal::DefaultJournalPath();
    trace::StoredCapture left;
    std::string bad;
    ASSERT_TRUE(trace::ParseChannelList("speed", &left.channels, &bad));
    left.timeUtcMs = 1'765'000'000'000;
    left.lengthSeconds = 1;
    left.data.span = trace::CoveringSpan(left.channels);
    left.data.samples = {{0, {5}}, {5000, {7}}};
    {
        WriteLockHolder lock(journalPath);
        ASSERT_TRUE(lock.Held());
        const auto o = trace::CaptureKeeper(journalPath).Keep(left);
        ASSERT_TRUE(o.waiting) << o.why.toStdString();
    }
    const QDir folder(trace::CaptureKeeper::FolderFor(journalPath));
    QFile junk(folder.filePath(QStringLiteral("0000000000000-junk.capture")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a capture");
    junk.close();
    dlg = std::make_unique<CDlgTrace>();
    ASSERT_TRUE(WaitUntil([&] { return dlg->KeptId() != 0 && !dlg->Writing(); }));
    EXPECT_TRUE(dlg->JournalText().contains(QStringLiteral("1 个暂存的采集文件已损坏")))
        << dlg->JournalText().toStdString();
    QString why;
    const auto kept = trace::LoadCapture(journalPath, dlg->KeptId(), &why);
    ASSERT_TRUE(kept) << why.toStdString();
    EXPECT_EQ(kept->timeUtcMs, left.timeUtcMs);
    EXPECT_EQ(kept->data.samples.back().words, std::vector<int32_t>{7});
    EXPECT_EQ(trace::CaptureKeeper(journalPath).Pending(), 0);
    EXPECT_TRUE(QFile::exists(junk.fileName() + QStringLiteral(".damaged")));
}

// The step test from the window: the drive set to jog by speed mode and read by the program first.
class TraceWindowStepTest : public TraceWindowTest {
  protected:
    void BeforeWorker() override {
        for (const char* line : {"set 0x1009 1", "set 22 5", "set 40 1", "set 21 1000", "set 5 600"})
            sim.Control(line);
        ASSERT_TRUE(TryReadAllParameters().Ok());
        ASSERT_TRUE(TryReadMonitorBlock().Ok());
        ASSERT_EQ(g_MonitorBlock[9], 1);
        sim.ClearLog();
    }
    static bool IsSpanRead(const SimRequest& r) {
        return r.function == 3 && r.reg == 0x1000 && r.count == 12;
    }

    CMessageSeamRecorder seam;
};

TEST_F(TraceWindowStepTest, AsksJogsCapturesStopsAndShowsTheFourFiguresWithTheirMarks) {
    Button(QStringLiteral("阶跃测试"))->click();
    ASSERT_EQ(seam.Requests().size(), 1u);
    EXPECT_EQ(seam.Requests()[0].buttons & 0xF, MB_YESNO);
    EXPECT_TRUE(seam.Requests()[0].text.startsWith(QStringLiteral("阶跃测试将使电机以点动速度右转")))
        << seam.Requests()[0].text.toStdString();
    ASSERT_TRUE(dlg->Running());
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(dlg->StatusText().startsWith(QStringLiteral("采集完成"))) << dlg->StatusText().toStdString();

    // On the line: span reads, the jog started (P3-17 = JOGP), reads through the step, the jog
    // stopped after the last read, and nothing written after that.
    const std::vector<SimRequest> log = sim.Requests();
    EXPECT_EQ(WrittenValues(log, 0x111), (std::vector<int>{32, 0}));
    const auto isWrite = [](int value) {
        return [value](const SimRequest& r) {
            return r.function == 16 && r.reg == 0x111 && r.values == std::vector<int>{value};
        };
    };
    const auto start = std::find_if(log.begin(), log.end(), isWrite(32));
    const auto stop = std::find_if(log.begin(), log.end(), isWrite(0));
    ASSERT_TRUE(start != log.end() && stop != log.end());
    EXPECT_GT(std::count_if(log.begin(), start, IsSpanRead), 0);
    EXPECT_EQ(std::count_if(stop, log.end(), IsSpanRead), 0);
    EXPECT_EQ(std::distance(stop, log.end()), 1);

    // The four figures, each read from the samples it names (marks on the speed curve).
    ASSERT_TRUE(dlg->Shown());
    ASSERT_TRUE(dlg->Shown()->step);
    const trace::StepMetrics& m = *dlg->Shown()->step;
    ASSERT_TRUE(m.valid);
    const trace::CaptureData& d = dlg->Shown()->data;
    const trace::Channel speed = *trace::FindChannel("speed");
    const auto speedAt = [&](size_t i) {
        return static_cast<double>(trace::ChannelValue(speed, d.span, d.samples[i].words.data()));
    };
    // Every sample from time zero on was read while the motor jogged.
    EXPECT_GE(std::count_if(start, stop, IsSpanRead), static_cast<long>(d.samples.size() - d.zero));
    ASSERT_GE(m.rise10, d.zero);
    ASSERT_GT(m.rise10, 0u);
    EXPECT_GE(speedAt(m.rise10), 0.1 * m.finalValue);
    EXPECT_LT(speedAt(m.rise10 - 1), 0.1 * m.finalValue);
    EXPECT_GE(speedAt(m.rise90), 0.9 * m.finalValue);
    EXPECT_LT(speedAt(m.rise90 - 1), 0.9 * m.finalValue);
    // The peak is the highest sample after time zero; from the settling sample on every one stays
    // within 2 % of the final value. (How far PA-5=600 overshoots depends on how densely the
    // loaded machine samples it; the tool's test compares gains.)
    double highest = 0;
    for (size_t i = d.zero; i < d.samples.size(); ++i)
        highest = std::max(highest, speedAt(i));
    EXPECT_EQ(speedAt(m.peak), highest);
    EXPECT_NEAR(speedAt(m.peak), m.finalValue * (1 + m.overshootPct / 100), 0.5);
    ASSERT_GE(m.settleMs, 0);
    for (size_t i = m.settle; i < d.samples.size(); ++i)
        EXPECT_LE(std::abs(speedAt(i) - m.finalValue), 0.02 * std::abs(m.finalValue)) << i;
    EXPECT_GT(std::abs(speedAt(m.settle - 1) - m.finalValue), 0.02 * std::abs(m.finalValue));
    auto* view = dlg->findChild<QChartView*>();
    QScatterSeries* marks = nullptr;
    for (QAbstractSeries* s : view->chart()->series())
        if (s->name() == QStringLiteral("阶跃指标取样点")) marks = static_cast<QScatterSeries*>(s);
    ASSERT_NE(marks, nullptr);
    ASSERT_EQ(marks->count(), 4);
    const size_t marked[4] = {m.rise10, m.rise90, m.peak, m.settle};
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(marks->at(i).x(), d.TimeMs(marked[i]));
        EXPECT_DOUBLE_EQ(marks->at(i).y(), speedAt(marked[i]));
    }
    const QString labels = Labels();
    for (const QString& figure : {QStringLiteral("上升时间 "), QStringLiteral("超调 "),
                                  QStringLiteral("调节时间 "), QStringLiteral("稳态误差 ")})
        EXPECT_TRUE(labels.contains(figure)) << figure.toStdString();

    // In the journal with the drive's parameters at the time and the figures.
    QString why;
    const auto kept = trace::LoadCapture(journal::DefaultJournalPath(), dlg->KeptId(), &why);
    ASSERT_TRUE(kept) << why.toStdString();
    EXPECT_TRUE(kept->parameters.startsWith(QStringLiteral("PA-5=600 PA-6=")))
        << kept->parameters.toStdString();
    EXPECT_TRUE(kept->figures.startsWith(QStringLiteral("rise_ms="))) << kept->figures.toStdString();
    EXPECT_EQ(kept->trigger, QStringLiteral("speed_cmd!=0"));
    EXPECT_FALSE(kept->endedEarly);
    EXPECT_EQ(kept->data.samples.size(), d.samples.size());
}

TEST_F(TraceWindowStepTest, ARefusedConfirmationSendsNothing) {
    seam.QueueBoxAnswer(IDNO);
    Button(QStringLiteral("阶跃测试"))->click();
    ASSERT_EQ(seam.Requests().size(), 1u);
    EXPECT_FALSE(dlg->Running());
    EXPECT_TRUE(Button(QStringLiteral("开始"))->isEnabled());
    // A monitor read queued after it is the first thing on the line: nothing was queued before.
    QueueIntReadMonitor();
    ASSERT_TRUE(sim.WaitForRequests([](const std::vector<SimRequest>& log) { return !log.empty(); }));
    const std::vector<SimRequest> log = sim.Requests();
    EXPECT_TRUE(Writes(log).empty());
    EXPECT_EQ(std::count_if(log.begin(), log.end(), IsSpanRead), 0);
    EXPECT_EQ(log.front().function, 3);
    EXPECT_EQ(log.front().reg, 0x1000);
}

} // namespace
