// The window "波形采集" against the simulator: a capture runs on the worker while the window
// stays responsive, is shown with its rate and the wire's limit, and an earlier one is laid over it;
// a link failure says why and keeps the samples.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "journal/Journal.h"
#include "trace/TraceJournal.h"
#include "tracewindow/DlgTrace.h"

namespace {

class TraceWindowTest : public LinkStateFixture {
  protected:
    void SetUp() override {
        LinkStateFixture::SetUp();
        ASSERT_TRUE(OpenSimulatorPort(sim));
        SetLinkTiming(LinkTiming::ReplyDriven);
        Pool().StartWorker();
        dlg = std::make_unique<CDlgTrace>();
        dlg->show();
    }
    void TearDown() override {
        dlg.reset();
        Pool().StopWorker(0);
        sim.Stop();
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

    SimulatorProcess sim;
    std::unique_ptr<CDlgTrace> dlg;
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

} // namespace
