// The command queue and its worker, with commands of the test's own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"

namespace {

struct Completion {
    int kind;
    int tag;
    int result;
};

// Records completions; can run a reaction inside the handler, as the view does.
class RecordingTarget : public CCommandTarget {
  public:
    bool IsWindow() const override { return alive; }
    long SendMessage(unsigned message, CSerialCommandBase* command, int result) override {
        EXPECT_EQ(message, WM_SERIAL_COMMAND_DONE);
        std::function<void(CSerialCommandBase*)> react;
        {
            std::lock_guard<std::mutex> lock(mutex);
            completions.push_back({command->kind, command->row, result});
            react = reaction;
        }
        if (react) react(command);
        return 1;
    }
    std::vector<Completion> Snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return completions;
    }
    std::atomic<bool> alive{true};
    std::mutex mutex;
    std::vector<Completion> completions;
    std::function<void(CSerialCommandBase*)> reaction;
};

std::mutex g_orderMutex;
std::vector<int> g_executed;

// A command that records its tag when executed and returns a chosen result; it can be held
// inside Execute until released.
class TestCommand : public CSerialCommandBase {
  public:
    TestCommand(int tag, int result, bool hold = false) : m_result(result), m_hold(hold) {
        kind = 7;
        row = static_cast<uint16_t>(tag);
    }
    int Execute() override {
        {
            std::lock_guard<std::mutex> lock(g_orderMutex);
            g_executed.push_back(row);
        }
        if (m_hold) {
            std::unique_lock<std::mutex> lock(s_gate);
            s_entered = true;
            s_cv.notify_all();
            s_cv.wait(lock, [] { return s_released; });
        }
        return m_result;
    }
    static void Release() {
        std::lock_guard<std::mutex> lock(s_gate);
        s_released = true;
        s_cv.notify_all();
    }
    static bool Entered() {
        std::lock_guard<std::mutex> lock(s_gate);
        return s_entered;
    }
    static void Reset() {
        std::lock_guard<std::mutex> lock(s_gate);
        s_entered = s_released = false;
    }
    static inline std::mutex s_gate;
    static inline std::condition_variable s_cv;
    static inline bool s_entered = false;
    static inline bool s_released = false;

  private:
    int m_result;
    bool m_hold;
};

std::vector<int> Executed() {
    std::lock_guard<std::mutex> lock(g_orderMutex);
    return g_executed;
}

class CommandPoolTest : public LinkStateFixture {
  protected:
    void SetUp() override {
        LinkStateFixture::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_orderMutex);
            g_executed.clear();
        }
        TestCommand::Reset();
        Pool().SetTargetWindow(&target);
        Pool().StartWorker();
    }
    void TearDown() override {
        TestCommand::Release();
        LinkStateFixture::TearDown();
    }
    // Holds the worker inside a command so that the test can queue behind it.
    void HoldWorker() {
        Pool().AddCommand(new TestCommand(100, 1, true), 1);
        ASSERT_TRUE(WaitUntil([] { return TestCommand::Entered(); }));
    }
    RecordingTarget target;
};

TEST_F(CommandPoolTest, NewestCommandRunsFirstAndEachCompletesOnce) {
    HoldWorker();
    Pool().AddCommand(new TestCommand(1, 1), 1); // A
    Pool().AddCommand(new TestCommand(2, 1), 1); // B, queued later, runs first
    TestCommand::Release();
    ASSERT_TRUE(WaitUntil([&] { return target.Snapshot().size() == 3; }));
    EXPECT_EQ(Executed(), (std::vector<int>{100, 2, 1}));
    for (const Completion& c : target.Snapshot())
        EXPECT_EQ(c.result, 1);
    EXPECT_TRUE(WaitUntil([&] { return Pool().QueuedCount() == 0; }));
}

TEST_F(CommandPoolTest, FailureDropsEverythingQueuedBehindIt) {
    HoldWorker();
    g_bMonitoring = 0;
    for (int tag = 1; tag <= 3; ++tag)
        Pool().AddCommand(new TestCommand(tag, 1), 0); // behind
    // The held command is at the front; replace its outcome by queuing a failing one ahead.
    Pool().AddCommand(new TestCommand(9, 0), 1);
    TestCommand::Release();
    // 100 succeeds, then 9 fails: 1, 2 and 3 never run.
    ASSERT_TRUE(WaitUntil([&] { return target.Snapshot().size() == 2; }));
    const auto done = target.Snapshot();
    EXPECT_EQ(done[0].tag, 100);
    EXPECT_EQ(done[1].tag, 9);
    EXPECT_EQ(done[1].result, 0);
    EXPECT_EQ(Pool().QueuedCount(), 0u);
    EXPECT_EQ(Executed(), (std::vector<int>{100, 9}));
}

TEST_F(CommandPoolTest, FailureClearsMonitoringAndIsReportedOnce) {
    g_bMonitoring = 1; // the worker queues monitor reads; with no port they fail
    ASSERT_TRUE(WaitUntil([&] { return !target.Snapshot().empty(); }));
    ASSERT_TRUE(WaitUntil([&] { return Pool().QueuedCount() == 0; }));
    const auto done = target.Snapshot();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].kind, kCommandIntReadMonitor);
    EXPECT_EQ(done[0].result, 0);
    EXPECT_EQ(g_bMonitoring, 0);
}

TEST_F(CommandPoolTest, PortDialogDiscardsWithoutCompletions) {
    HoldWorker();
    g_bPortDlgOpen = 1;
    Pool().AddCommand(new TestCommand(1, 1), 1);
    Pool().AddCommand(new TestCommand(2, 1), 1);
    TestCommand::Release();
    ASSERT_TRUE(WaitUntil([&] { return Pool().QueuedCount() == 0; }));
    g_bPortDlgOpen = 0;
    Pool().AddCommand(new TestCommand(3, 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return target.Snapshot().size() == 2; }));
    // The held one and command 3 complete; 1 and 2 were discarded unexecuted. The held command's
    // completion arrives even though the dialog opened while it ran.
    EXPECT_EQ(Executed(), (std::vector<int>{100, 3}));
}

TEST_F(CommandPoolTest, HandlerCanQueueAndSeesItsCommandAlive) {
    target.reaction = [](CSerialCommandBase* command) {
        if (command->row == 1) CSerialCommandPool::GetInstance().AddCommand(new TestCommand(2, 1), 1);
    };
    HoldWorker();
    Pool().AddCommand(new TestCommand(1, 1), 0);
    Pool().AddCommand(new TestCommand(3, 1), 0);
    TestCommand::Release();
    ASSERT_TRUE(WaitUntil([&] { return target.Snapshot().size() == 4; }));
    // The command queued by the handler goes to the front and runs before 3.
    EXPECT_EQ(Executed(), (std::vector<int>{100, 1, 2, 3}));
}

TEST_F(CommandPoolTest, GoneTargetSkipsCompletion) {
    target.alive = false;
    Pool().AddCommand(new TestCommand(1, 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return Pool().QueuedCount() == 0 && Executed().size() == 1; }));
    EXPECT_TRUE(target.Snapshot().empty());
}

class SleepingCommand : public CSerialCommandBase {
  public:
    int Execute() override {
        started = true;
        return CSerialCommandPool::GetInstance().WorkerSleep(600000) ? 1 : 0;
    }
    static inline std::atomic<bool> started{false};
};

TEST_F(CommandPoolTest, StopEndsAWaitingWorkerWithoutKillingIt) {
    Pool().AddCommand(new SleepingCommand, 1);
    ASSERT_TRUE(WaitUntil([] { return SleepingCommand::started.load(); }));
    Pool().StopWorker(0);
    EXPECT_FALSE(Pool().IsWorkerRunning());
    EXPECT_EQ(Pool().QueuedCount(), 0u);
    // A restarted worker serves again.
    Pool().StartWorker();
    Pool().AddCommand(new TestCommand(5, 1), 1);
    EXPECT_TRUE(WaitUntil([&] { return !target.Snapshot().empty(); }));
}

} // namespace
