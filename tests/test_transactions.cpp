// The queued commands against the drive simulator on a pseudo-terminal, through the real worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "drive/LinkStatus.h"
#include "link/SerialLink.h"
#include "drive/Transactions.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"

namespace {

struct Done {
    int kind;
    int result;
};

class Target : public CCommandTarget {
  public:
    bool IsWindow() const override { return true; }
    long SendMessage(unsigned, CSerialCommandBase* command, int result) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done.push_back({command->kind, result});
        return 1;
    }
    std::vector<Done> Snapshot() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done;
    }
    // Waits for the n-th completion (1-based) and returns it.
    Done WaitFor(size_t n) {
        Done d{-1, -1};
        WaitUntil([&] { return Snapshot().size() >= n; }, std::chrono::seconds(20));
        const auto all = Snapshot();
        if (all.size() >= n) d = all[n - 1];
        return d;
    }

  private:
    std::mutex m_mutex;
    std::vector<Done> m_done;
};

int CountRequests(const std::vector<SimRequest>& log, int function, int reg) {
    return static_cast<int>(std::count_if(
        log.begin(), log.end(), [&](const SimRequest& r) { return r.function == function && r.reg == reg; }));
}

class LinkTest : public LinkStateFixture {
  protected:
    void StartDrive(const std::vector<std::string>& args = {}) {
        ASSERT_TRUE(OpenSimulatorPort(sim, args));
        Pool().SetTargetWindow(&target);
        Pool().StartWorker();
    }
    void TearDown() override {
        ResetLinkState(); // the worker ends and the port closes before the simulator goes
        sim.Stop();
        LinkStateFixture::TearDown();
    }
    // Fills every store entry with a marker that no drive value equals.
    static void Scribble() {
        for (int g = 0; g < kParameterGroupCount; ++g)
            for (int r = 0; r < RowCount(static_cast<ParameterGroup>(g)); ++r)
                g_ParameterValues.Set(static_cast<ParameterGroup>(g), r, 100000 + r);
    }
    SimulatorProcess sim;
    Target target;
};

TEST_F(LinkTest, WritesReachTheDriveAndTheReadOfAllGroupsFillsTheStore) {
    StartDrive();
    int p3row = 0, pa5row = 0;
    ParameterGroup g;
    ASSERT_TRUE(FindParameter("P3-13", &g, &p3row));
    ASSERT_TRUE(FindParameter("PA-5", &g, &pa5row));
    g_ParameterValues.Set(ParameterGroup::P3, p3row, 32768); // sent as its low 16 bits, 0x8000
    g_ParameterValues.Set(ParameterGroup::PA, pa5row, -200);
    QueueIntWrite(p3row, 0, WriteSource::GridEdit);
    ASSERT_EQ(target.WaitFor(1).result, 1);
    QueueIntWrite(pa5row, 2, WriteSource::GridEdit);
    ASSERT_EQ(target.WaitFor(2).result, 1);
    const auto log = sim.Requests();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].function, 16);
    EXPECT_EQ(log[0].reg, 0x10D);
    EXPECT_EQ(log[0].values, std::vector<int>{-32768});
    EXPECT_EQ(log[1].reg, 5);
    EXPECT_EQ(log[1].values, std::vector<int>{-200});

    Scribble();
    QueueIntRead();
    const Done d = target.WaitFor(3);
    EXPECT_EQ(d.kind, kCommandIntRead);
    EXPECT_EQ(d.result, 1);
    for (int gi = 0; gi < kParameterGroupCount; ++gi) {
        const auto group = static_cast<ParameterGroup>(gi);
        for (int r = 0; r < RowCount(group); ++r) {
            int32_t expected = GetParameterRow(group, r).factoryDefault;
            if (group == ParameterGroup::P3 && r == p3row) expected = -32768;
            if (group == ParameterGroup::PA && r == pa5row) expected = -200;
            EXPECT_EQ(g_ParameterValues.Get(group, r), expected) << GetParameterRow(group, r).number;
        }
    }
    // Twelve block reads, in order.
    std::vector<int> firsts;
    for (const auto& r : sim.Requests())
        if (r.function == 3) firsts.push_back(r.reg);
    std::vector<int> blocks;
    for (const auto& b : kParameterBlocks)
        blocks.push_back(b.firstRegister);
    EXPECT_EQ(firsts, blocks);
}

TEST_F(LinkTest, ExceptionReplySkipsOnlyItsBlock) {
    StartDrive({"--fault", "exception:53"});
    Scribble();
    QueueIntRead();
    ASSERT_EQ(target.WaitFor(1).result, 1);
    for (int r = 0; r < RowCount(ParameterGroup::PA); ++r) {
        if (r >= 50 && r <= 52)
            EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, r), 100000 + r) << "row " << r;
        else
            EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, r),
                      GetParameterRow(ParameterGroup::PA, r).factoryDefault);
    }
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::P4, 33), 0);
}

// Damaged replies cost one of two retries shared by the whole read; the third fails it.
struct RetryCase {
    const char* name;
    std::vector<std::string> faults;
    int result;
    int block2Requests; // requests for PA-11.. (block 2)
    bool p4Filled;      // the last group was read
};

class RetryTest : public LinkTest, public testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, SharedRetries) {
    const RetryCase& c = GetParam();
    std::vector<std::string> args;
    for (const auto& f : c.faults)
        args.insert(args.end(), {"--fault", f});
    StartDrive(args);
    Scribble();
    QueueIntRead();
    const Done d = target.WaitFor(1);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(CountRequests(sim.Requests(), 3, 11), c.block2Requests);
    // Rows read before a failure keep their new values.
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 0), 793);
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::P4, 30) == 1000, c.p4Filled);
    EXPECT_FALSE(g_SerialPort.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RetryTest,
    testing::Values(RetryCase{"two_wrong_counts", {"bytecount:11:2"}, 1, 3, true},
                    RetryCase{"corrupted_crc_then_count", {"crc:11:1", "bytecount:0x200:1"}, 1, 2, true},
                    RetryCase{"short_reply", {"short:11:1"}, 1, 2, true},
                    RetryCase{"third_fails", {"bytecount:11:2", "bytecount:0x200:1"}, 0, 3, false},
                    RetryCase{"no_reply_fails_at_once", {"drop:0x220:1"}, 0, 1, false}),
    [](const testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

// A damaged answer to a write or a probe fails it; to a monitor read it counts as a bad reply.
TEST_F(LinkTest, DamagedRepliesFailWritesProbesAndMonitorReads) {
    StartDrive({"--fault", "crc:5:1", "--fault", "short:0:1", "--fault", "crc:4096:1"});
    QueueIntWrite(5, 2, WriteSource::GridEdit);
    Done d = target.WaitFor(1);
    EXPECT_EQ(d.kind, kCommandIntWrite);
    EXPECT_EQ(d.result, 0);
    QueueIntReadTEXT();
    d = target.WaitFor(2);
    EXPECT_EQ(d.kind, kCommandIntReadTEXT);
    EXPECT_EQ(d.result, 0);
    for (auto& w : g_MonitorBlock)
        w = 0;
    g_bMonitoring = 1;
    d = target.WaitFor(3);
    EXPECT_EQ(d.kind, kCommandIntReadMonitor);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(g_nMonitorBadReplies, 1);
    EXPECT_EQ(g_MonitorBlock[18], 0) << "a damaged block is not taken";
    // The faults were one-offs: the same commands succeed now.
    QueueIntWrite(5, 2, WriteSource::GridEdit);
    EXPECT_EQ(target.WaitFor(4).result, 1);
    g_bProbeAllowed = 1;
    QueueIntReadTEXT();
    EXPECT_EQ(target.WaitFor(5).result, 1);
}

TEST_F(LinkTest, ProbeSucceedsFailsAndCanBeSkipped) {
    StartDrive({"--fault", "drop:0:1"});
    QueueIntReadTEXT(); // the first probe meets silence
    Done d = target.WaitFor(1);
    EXPECT_EQ(d.kind, kCommandIntReadTEXT);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(g_bMonitoring, 0);
    EXPECT_EQ(g_bProbeAllowed, 0);

    g_bProbeAllowed = 1;
    QueueIntReadTEXT();
    d = target.WaitFor(2);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(g_bProbeAllowed, 0);
    EXPECT_EQ(g_bMonitoring, 1) << "a successful probe starts monitoring";
    g_bMonitoring = 0;
    ASSERT_TRUE(WaitUntil([&] { return Pool().QueuedCount() == 0; }));

    // Not allowed: succeeds without a word to the drive.
    const int probes = CountRequests(sim.Requests(), 3, 0);
    const size_t before = target.Snapshot().size();
    QueueIntReadTEXT();
    // A monitor read the worker queued before monitoring was switched off may still report
    // first: the probe's own completion is the one that counts.
    const auto probeDone = [&]() -> std::optional<Done> {
        const auto all = target.Snapshot();
        for (size_t i = before; i < all.size(); ++i)
            if (all[i].kind == kCommandIntReadTEXT) return all[i];
        return std::nullopt;
    };
    ASSERT_TRUE(WaitUntil([&] { return probeDone().has_value(); }));
    EXPECT_EQ(probeDone()->result, 1);
    EXPECT_EQ(CountRequests(sim.Requests(), 3, 0), probes);
}

TEST_F(LinkTest, MonitoringFillsTheBlockAndRepeatedBadRepliesStopIt) {
    StartDrive();
    for (auto& w : g_MonitorBlock)
        w = 0;
    g_bMonitoring = 1;
    ASSERT_TRUE(WaitUntil([] { return g_MonitorBlock[18] > 250; })) << "bus voltage arrives";
    // The block is filled before the window is told: wait for the report as well.
    ASSERT_TRUE(WaitUntil([&] { return !target.Snapshot().empty(); }));
    const auto good = target.Snapshot();
    EXPECT_EQ(good.back().kind, kCommandIntReadMonitor);
    EXPECT_EQ(good.back().result, 1);

    std::atomic<int> boxes{0};
    SetWorkerMessageBox([&](const char* text) {
        EXPECT_STREQ(text, "监控数据读取失败");
        ++boxes;
    });
    sim.Control("fault bytecount:4096");
    // Each bad reply fails the command and stops monitoring; the first three are only counted.
    int expectedCount[] = {1, 2, 3, 3};
    for (int i = 0; i < 4; ++i) {
        const size_t before = target.Snapshot().size();
        g_bMonitoring = 1;
        ASSERT_TRUE(WaitUntil([&] {
            const auto all = target.Snapshot();
            return all.size() > before && all.back().result == 0;
        }));
        ASSERT_TRUE(WaitUntil([&] { return Pool().QueuedCount() == 0; }));
        EXPECT_EQ(g_nMonitorBadReplies, expectedCount[i]) << "bad reply " << i + 1;
        EXPECT_EQ(boxes, i == 3 ? 1 : 0);
        EXPECT_EQ(g_bMonitoring, 0);
    }
}

TEST_F(LinkTest, SoftResetRereadsEverythingAndTurnsMonitoringOn) {
    StartDrive();
    g_ParameterValues.Set(ParameterGroup::PA, kSoftResetRow, 1);
    g_ParameterValues.Set(ParameterGroup::PA, 0, 4321); // replaced by the re-read
    QueueIntWrite(kSoftResetRow, 2, WriteSource::GridEdit);
    const Done d = target.WaitFor(1);
    EXPECT_EQ(d.kind, kCommandIntWrite);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, kSoftResetRow), 0)
        << "the drive is back with PA-60 = 0";
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 0), 793);
    const auto log = sim.Requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].function, 16);
    EXPECT_EQ(log[0].reg, 60);
    EXPECT_EQ(log[0].values, std::vector<int>{1});
    EXPECT_EQ(CountRequests(log, 3, 0x220), 1) << "the whole read followed";
    EXPECT_TRUE(WaitUntil([] { return g_bMonitoring == 1 || g_MonitorBlock[18] != 0; }));
}

TEST_F(LinkTest, NewerCommandsRunFirstAndAFailureDropsTheRest) {
    StartDrive();
    QueueIntRead();
    ASSERT_TRUE(sim.WaitForRequests([](const auto& log) { return !log.empty(); }));
    QueueIntWrite(0, 1, WriteSource::GridEdit); // P4-0, queued first
    QueueIntWrite(1, 1, WriteSource::GridEdit); // P4-1, queued last, runs first
    ASSERT_EQ(target.WaitFor(3).result, 1);
    std::vector<int> writes;
    for (const auto& r : sim.Requests())
        if (r.function == 16) writes.push_back(r.reg);
    EXPECT_EQ(writes, (std::vector<int>{0x201, 0x200}));

    // The drive goes away: the first command fails, the others are dropped unexecuted.
    sim.Kill();
    {
        // Holding the port keeps the worker from finishing one before all three are queued.
        std::lock_guard<std::recursive_mutex> hold(SerialPortLock());
        QueueIntWrite(2, 1, WriteSource::GridEdit);
        QueueIntWrite(3, 1, WriteSource::GridEdit);
        QueueIntWrite(4, 1, WriteSource::GridEdit);
    }
    const Done d = target.WaitFor(4);
    EXPECT_EQ(d.result, 0);
    ASSERT_TRUE(WaitUntil([&] { return Pool().QueuedCount() == 0; }));
    EXPECT_EQ(target.Snapshot().size(), 4u);
}

// A value chosen while drive 1 was active and still queued when drive 3 is made active (the switch
// runs ahead of what is queued) is not sent to drive 3: the write fails as skipped, its row is
// marked, and the commands behind it go on. A write chosen for drive 3 reaches it.
TEST_F(LinkTest, AWriteChosenForTheDriveBeforeASwitchIsNeverSentToTheNewOne) {
    StartDrive({"--slaves", "1,3"});
    ParameterGroup g;
    int pa5 = 0, pa6 = 0;
    ASSERT_TRUE(FindParameter("PA-5", &g, &pa5));
    ASSERT_TRUE(FindParameter("PA-6", &g, &pa6));
    g_SerialSettings.SLAVE = 1;
    g_RowFailures.Clear();
    {
        // Held, so that the worker takes none of them before the switch.
        std::lock_guard<std::recursive_mutex> hold(SerialPortLock());
        g_ParameterValues.Set(ParameterGroup::PA, pa5, 123);
        QueueIntWrite(pa5, 2, WriteSource::GridEdit); // for drive 1
        g_SerialSettings.SLAVE = 3;                   // drive 3 made active
        g_ParameterValues.Set(ParameterGroup::PA, pa6, 77);
        QueueIntWrite(pa6, 2, WriteSource::GridEdit); // for drive 3, runs first
    }
    // The worker may have taken the first before the second was queued: the order is not fixed.
    target.WaitFor(2);
    const auto done = target.Snapshot();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].kind, kCommandIntWrite);
    EXPECT_EQ(done[1].kind, kCommandIntWrite);
    EXPECT_EQ(done[0].result + done[1].result, 1); // one sent, one skipped
    std::vector<std::pair<int, std::vector<int>>> writes;
    for (const auto& r : sim.Requests())
        if (r.function == 16) writes.emplace_back(r.reg, r.values);
    EXPECT_EQ(writes, (std::vector<std::pair<int, std::vector<int>>>{{6, {77}}}));
    EXPECT_EQ(g_RowFailures.Cause(ParameterGroup::PA, pa5), kWriteSkippedChinese);
    // The link is up: what is queued next runs.
    QueueIntReadTEXT();
    EXPECT_EQ(target.WaitFor(3).result, 1);
}

// The status bar's model: the link's state follows the cause of each failure, the failures count
// from the last opening of the port, the rate is worked out between two samples.
TEST(LinkStatusModelTest, StateFailuresAndRateFollowTheLinksEvents) {
    LinkStatusModel m;
    EXPECT_EQ(m.StateText(), "未连接");
    m.SetLink("/dev/ttyUSB0", 3, true);
    EXPECT_EQ(m.LinkText(), "/dev/ttyUSB0 站号 3");
    EXPECT_EQ(m.TimingText(), "应答");
    m.Connected();
    struct Case {
        TransactionFailure failure;
        const char* state;
        const char* message;
    };
    const Case cases[] = {
        {{16, 9, 1, true, {ReplyFault::Exception, 3}}, "已连接", "PA-9 写入失败：驱动器拒绝（非法数据值）"},
        {{16, 9, 1, true, {ReplyFault::NoReply, 0}}, "无应答", "PA-9 写入失败：无应答"},
        {{16, 9, 1, true, {ReplyFault::BadCrc, 0}}, "无应答", "PA-9 写入失败：CRC 错误"},
        {{16, 9, 1, false, {ReplyFault::NoReply, 0}}, "通讯中断", "PA-9 写入失败：请求未能发出"},
    };
    int failed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        m.TransactionFailed("PA-9 写入", c.failure);
        EXPECT_EQ(m.StateText(), c.state);
        EXPECT_EQ(m.Message(), c.message);
        EXPECT_EQ(m.FailedCount(), ++failed);
    }
    m.TransactionSucceeded();
    EXPECT_EQ(m.StateText(), "已连接");
    EXPECT_EQ(m.FailedText(), "失败 4 次");
    m.Connected();
    EXPECT_EQ(m.FailedCount(), 0);

    // A read of all parameters that stopped at the block of PA-53..PA-55.
    m.SyncProgress(2, kParameterBlockCount, 53);
    EXPECT_EQ(m.Message(), "同步数据 2/12");
    m.SyncFailed({3, 53, 3, true, {ReplyFault::NoReply, 0}});
    EXPECT_EQ(m.Message(), "同步数据失败：PA-53～PA-55 无应答");

    const auto t0 = LinkStatusModel::Clock::time_point{} + std::chrono::hours(1);
    m.SampleMonitorReads(100, t0);
    EXPECT_EQ(m.RateText(), "监控 0.0 次/秒");
    m.SampleMonitorReads(125, t0 + std::chrono::milliseconds(2500));
    EXPECT_EQ(m.RateText(), "监控 10.0 次/秒");
}

} // namespace
