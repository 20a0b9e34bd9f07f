// The drive control commands: jog bits, the order of stores, queued writes and questions of jog,
// soft reset and mode switch, and the same commands against the drive simulator through the real
// worker with the monitor page's buttons.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "monitor_ui/DlgMonitorPage.h"
#include "monitor_ui/DriveControl.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "parameters/DriveValues.h"
#include "parameters/ParameterFile.h"
#include "widgets/MessageSeam.h"
#include "uibase/Pages.h"
#include "uibase/UiThread.h"

namespace {

// Shorthands for reading a PA or P3 row from g_ParameterValues, the store that the drive commands
// change and the tests inspect.
int32_t PA(int row) {
    return g_ParameterValues.Get(ParameterGroup::PA, row);
}
int32_t P3(int row) {
    return g_ParameterValues.Get(ParameterGroup::P3, row);
}

// ---- SetJogBits ----------------------------------------------------------------------------

TEST(SetJogBits, SetsOneJogBitClearsTheOtherAndKeepsTheRestOfTheLowByte) {
    struct Case {
        int32_t value;
        JogAction action;
        int32_t expected;
    };
    // Going by the table, SetJogBits keeps only the low byte, clears bits 0x40 and 0x20, then sets
    // 0x40 for JogLeft and 0x20 for JogRight; JogStop sets neither. For example, 0x41 with
    // JogRight becomes 0x01 and then 0x21, and 0x1FF with JogRight keeps 0xFF, clears to 0x9F,
    // then gives 0xBF. -1 behaves like 0xFF, and 0x7F40 keeps only 0x40.
    const Case cases[] = {
        {0x00, JogLeft, 0x40},  {0x41, JogRight, 0x21}, {0xFF, JogStop, 0x9F},   {0x20, JogLeft, 0x40},
        {0x40, JogRight, 0x20}, {0x60, JogStop, 0x00},  {0x9F, JogLeft, 0xDF},   {0x1FF, JogRight, 0xBF},
        {-1, JogStop, 0x9F},    {0x100, JogStop, 0x00}, {0x7F40, JogLeft, 0x40},
    };
    // On a failure the input is printed in hex so that the bit pattern can be read directly.
    for (const Case& c : cases)
        EXPECT_EQ(SetJogBits(c.value, c.action), c.expected) << std::hex << c.value << " action " << c.action;
}

// Ties each row constant the commands use to its catalogue number and register address, for
// example P3-17 at 0x0111 and PA-60 at 0x003C. The group constants are checked too, because queued
// writes carry the group as a plain int and the tests compare them with kGroupP3 and kGroupPA.
TEST(DriveControlRows, RowsAddressTheRegistersTheCommandsMeanToWrite) {
    struct Case {
        ParameterGroup group;
        int row;
        const char* number;
        int reg;
    };
    const Case cases[] = {
        {ParameterGroup::P3, kForcedInputsRow, "P3-17", 0x0111},
        {ParameterGroup::PA, kControlModeRow, "PA-4", 0x0004},
        {ParameterGroup::PA, kPulseInputRow, "PA-14", 0x000E},
        {ParameterGroup::PA, kSpeedSourceRow, "PA-22", 0x0016},
        {ParameterGroup::PA, kTorqueSourceRow, "PA-32", 0x0020},
        {ParameterGroup::PA, kResetRow, "PA-60", 0x003C},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(GetParameterRow(c.group, c.row).number, c.number);
        EXPECT_EQ(RegisterAddress(c.group, c.row), c.reg) << c.number;
    }
    EXPECT_EQ(kGroupP3, static_cast<int>(ParameterGroup::P3));
    EXPECT_EQ(kGroupPA, static_cast<int>(ParameterGroup::PA));
}

// ---- order of stores, writes and questions (no worker) --------------------------------------

struct Write {
    // Row and group identify a queued write. Only these two take part in the equality, so the
    // expected vectors can leave the source out.
    int row;
    int group;
    WriteSource source = WriteSource::GridEdit; // kept when a write is queued again; not compared
    bool operator==(const Write& o) const { return row == o.row && group == o.group; }
};

// Lets gtest print a Write readably when two vectors of writes differ.
void PrintTo(const Write& w, std::ostream* os) {
    *os << "(row " << w.row << ", group " << w.group << ")";
}

// The queued writes, oldest first, taken out of the queue.
std::vector<Write> TakeQueuedWrites() {
    std::vector<Write> newestFirst;
    // Commands come off the front one at a time until the pool is empty, and each must be an int
    // write. The vector is reversed at the end, so it reads in the opposite order to the draining.
    while (CSerialCommandBase* command = Pool().PeekFront()) {
        EXPECT_EQ(command->kind, kCommandIntWrite);
        newestFirst.push_back(
            {command->row, command->group, static_cast<CSerialCommandIntWrite*>(command)->source});
        Pool().RemoveCommand(command);
    }
    return {newestFirst.rbegin(), newestFirst.rend()};
}

// Copies of the queue's writes (oldest first) without taking them out.
std::vector<Write> PeekQueuedWrites() {
    // Drains the pool and then queues every write again in the returned order, so the pool holds
    // the same writes in the same order as before. Only the row, the group and the source are
    // carried over to the new commands.
    std::vector<Write> writes = TakeQueuedWrites();
    for (const Write& w : writes)
        QueueIntWrite(w.row, w.group, w.source);
    return writes;
}

// A stand-in for the monitor page that records what the commands ask of it.
class RecordingPage : public CPageBase {
  public:
    // A page with no parent whose Refresh and Layout do nothing. Each EnableJogButtons call is
    // recorded with its argument, so the tests can expect exactly {false} or no calls at all.
    RecordingPage() : CPageBase(nullptr) {}
    void Refresh() override {}
    void Layout(const QRect&) override {}
    void EnableJogButtons(bool enable) override { calls.push_back(enable); }
    std::vector<bool> calls;
};

// What the store and the queue held while the question was open.
struct AtQuestion {
    // The question that was shown, PA-4 and one more watched PA row as the store held them, and
    // the pending writes, all captured at the moment the box opened.
    SeamRequest request;
    int32_t pa4 = 0;
    int32_t second = 0;
    std::vector<Write> queued;
};

class DriveControlTest : public LinkStateFixture {
  protected:
    // Connected and monitoring are both turned on, so the commands take the path for an open port.
    // Tests of the no-port path clear g_bConnected themselves.
    void SetUp() override {
        LinkStateFixture::SetUp();
        g_bConnected = 1;
        g_bMonitoring = 1;
    }
    void TearDown() override {
        // The responder is removed before the fixture is torn down, because its lambda captures
        // this.
        SetMessageSeamResponder(nullptr);
        LinkStateFixture::TearDown();
    }
    // Answers the next questions with answer and records the state at each of them; secondRow is
    // the PA row watched beside PA-4.
    void AnswerWith(int answer, int secondRow) {
        // Runs in place of each message box. It records the store and the queue as they are at
        // that moment and then gives the fixed answer. PeekQueuedWrites leaves the queue
        // unchanged, so the command carries on as if the box had been answered by a user.
        SetMessageSeamResponder([this, answer, secondRow](const SeamRequest& request) {
            questions.push_back({request, PA(kControlModeRow), PA(secondRow), PeekQueuedWrites()});
            SeamAnswer a;
            a.result = answer;
            return a;
        });
    }
    std::vector<AtQuestion> questions;
    RecordingPage monitor;
};

// Ready means the live mode word g_MonitorBlock[9] is 1 and the stored PA-22 is 5. In that state
// every press changes only P3-17: 0x81 becomes 0xC1 for left (0x40 set), 0xA1 for right (0x20 set,
// 0x40 cleared) and 0x81 again for stop. Each press queues one P3 write, asks no question, leaves
// the buttons alone and leaves PA-4 at 0.
TEST_F(DriveControlTest, JogWhenReadyWritesOnlyTheForcedInputs) {
    g_MonitorBlock[9] = 1;
    g_ParameterValues.Set(ParameterGroup::PA, kSpeedSourceRow, 5);
    g_ParameterValues.Set(ParameterGroup::P3, kForcedInputsRow, 0x81);
    AnswerWith(IDYES, kSpeedSourceRow);

    struct Step {
        JogAction action;
        int32_t stored;
    };
    // Each step starts from the value the previous step stored, so the expected values chain:
    // 0x81, then 0xC1, 0xA1 and 0x81.
    for (const Step& s : {Step{JogLeft, 0xC1}, Step{JogRight, 0xA1}, Step{JogStop, 0x81}}) {
        OnJogCommand(s.action, nullptr, &monitor);
        EXPECT_EQ(P3(kForcedInputsRow), s.stored) << s.action;
        EXPECT_EQ(TakeQueuedWrites(), (std::vector<Write>{{kForcedInputsRow, kGroupP3}})) << s.action;
    }
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(monitor.calls.empty());
    EXPECT_EQ(PA(kControlModeRow), 0);
}

TEST_F(DriveControlTest, JogWhenNotReadyAsksAfterQueuingTheSpeedModeWrites) {
    struct Case {
        const char* name;
        int liveMode;
        int32_t storedSource;
    };
    // Ready needs both: live speed mode and the jog source stored.
    const Case notReady[] = {
        {"position mode", 0, 5}, {"torque mode", 2, 5}, {"speed mode, analogue source", 1, 0}};
    // Going by the case names, the live mode word is 0 in position mode, 1 in speed mode and 2 in
    // torque mode. A stored PA-22 of 0 counts as not ready even when the drive runs in speed mode.
    for (const Case& c : notReady) {
        SCOPED_TRACE(c.name);
        questions.clear();
        // Each case starts from the catalogue defaults, so P3-17 and the PA rows carry nothing
        // over from the previous case.
        g_ParameterValues.ResetToDefaults();
        g_MonitorBlock[9] = c.liveMode;
        g_ParameterValues.Set(ParameterGroup::PA, kControlModeRow, 2);
        g_ParameterValues.Set(ParameterGroup::PA, kSpeedSourceRow, c.storedSource);
        AnswerWith(IDNO, kSpeedSourceRow);

        OnJogCommand(JogRight, nullptr, &monitor);

        // When the question opens, PA-4 = 1 and PA-22 = 5 must already be stored and both writes
        // queued in that order. The stored PA-4 of 2 is what a No answer brings back.
        ASSERT_EQ(questions.size(), 1u);
        const AtQuestion& q = questions[0];
        EXPECT_EQ(q.request.text, QString::fromUtf8(kJogModeQuestion));
        EXPECT_EQ(q.request.caption, QStringLiteral("提示"));
        // Only the low four bits, which hold the button set, are compared, so other flags such as
        // an icon may be added to the box.
        EXPECT_EQ(q.request.buttons & 0xF, MB_YESNO);
        EXPECT_EQ(q.pa4, 1);
        EXPECT_EQ(q.second, 5);
        EXPECT_EQ(q.queued, (std::vector<Write>{{kControlModeRow, kGroupPA}, {kSpeedSourceRow, kGroupPA}}));
        // No: the old values are stored again and written once more, in the same order.
        EXPECT_EQ(PA(kControlModeRow), 2);
        EXPECT_EQ(PA(kSpeedSourceRow), c.storedSource);
        EXPECT_EQ(TakeQueuedWrites(), (std::vector<Write>{{kControlModeRow, kGroupPA},
                                                          {kSpeedSourceRow, kGroupPA},
                                                          {kControlModeRow, kGroupPA},
                                                          {kSpeedSourceRow, kGroupPA}}));
        EXPECT_EQ(P3(kForcedInputsRow), GetParameterRow(ParameterGroup::P3, kForcedInputsRow).factoryDefault);
        EXPECT_TRUE(monitor.calls.empty());
    }
}

// A Yes answer turns the jog buttons off once, stores PA-60 = 1 and queues its write after the two
// speed-mode writes. Unlike a plain soft reset, this path leaves g_bMonitoring at 1.
TEST_F(DriveControlTest, JogAnsweredYesRestartsTheDriveWithoutJoggingAndKeepsMonitoring) {
    g_MonitorBlock[9] = 0;
    AnswerWith(IDYES, kSpeedSourceRow);
    OnJogCommand(JogLeft, nullptr, &monitor);

    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(monitor.calls, std::vector<bool>{false});
    EXPECT_EQ(PA(kControlModeRow), 1);
    EXPECT_EQ(PA(kSpeedSourceRow), 5);
    EXPECT_EQ(PA(kResetRow), 1);
    EXPECT_EQ(g_bMonitoring.load(), 1);
    EXPECT_EQ(TakeQueuedWrites(),
              (std::vector<Write>{
                  {kControlModeRow, kGroupPA}, {kSpeedSourceRow, kGroupPA}, {kResetRow, kGroupPA}}));
    // The press that led to the question does not jog.
    EXPECT_EQ(P3(kForcedInputsRow), GetParameterRow(ParameterGroup::P3, kForcedInputsRow).factoryDefault);
}

// With no port, a jog press asks nothing and queues nothing, whether or not the drive is ready.
// This differs from the mode switch, which tells the user.
TEST_F(DriveControlTest, JogBeforeAnyPortWasOpenedDoesNothing) {
    g_bConnected = 0;
    AnswerWith(IDYES, kSpeedSourceRow);
    for (int liveMode : {0, 1}) {
        g_MonitorBlock[9] = liveMode;
        g_ParameterValues.Set(ParameterGroup::PA, kSpeedSourceRow, 5);
        for (JogAction action : {JogLeft, JogStop, JogRight})
            OnJogCommand(action, nullptr, &monitor);
    }
    EXPECT_EQ(Pool().QueuedCount(), 0u);
    EXPECT_TRUE(questions.empty());
    EXPECT_EQ(P3(kForcedInputsRow), GetParameterRow(ParameterGroup::P3, kForcedInputsRow).factoryDefault);
    EXPECT_EQ(PA(kControlModeRow), 0);
}

// Two resets give two writes, and the second is not merged into the first. Every reset also turns
// monitoring off.
TEST_F(DriveControlTest, SoftResetTwiceQueuesTwoResetWritesAndStopsMonitoring) {
    OnSoftReset();
    OnSoftReset();
    EXPECT_EQ(PA(kResetRow), 1);
    EXPECT_EQ(g_bMonitoring.load(), 0);
    EXPECT_EQ(TakeQueuedWrites(), (std::vector<Write>{{kResetRow, kGroupPA}, {kResetRow, kGroupPA}}));
}

// With no port, the reset is still stored in PA-60 but nothing is queued and monitoring goes on.
TEST_F(DriveControlTest, SoftResetBeforeAnyPortWasOpenedOnlyStoresTheReset) {
    g_bConnected = 0;
    OnSoftReset();
    EXPECT_EQ(PA(kResetRow), 1);
    EXPECT_EQ(g_bMonitoring.load(), 1);
    EXPECT_EQ(Pool().QueuedCount(), 0u);
}

// For each target mode: the expected question, the PA-4 value the switch stores (speed 1, position
// 0, torque 2) and the source row it clears to 0 (PA-22, PA-14 and PA-32 in that order).
struct ModeCase {
    ControlMode mode;
    const char* question;
    int32_t pa4;
    int secondRow;
};
const ModeCase kModeCases[] = {
    {ControlMode::Speed, "是否切换到速度模式？\n\n注意：切换模式系统将复位，编码器位置信息将被清零！", 1,
     kSpeedSourceRow},
    {ControlMode::Position, "是否切换到位置模式？\n\n注意：切换模式系统将复位，编码器位置信息将被清零！", 0,
     kPulseInputRow},
    {ControlMode::Torque, "是否切换到转矩模式？\n\n注意：切换模式系统将复位，编码器位置信息将被清零！", 2,
     kTorqueSourceRow},
};

// Before each switch, PA-4 is set to 5 and the source row to 1. When the question opens, the new
// pair must already be stored and queued. Yes then turns the jog buttons off, adds the PA-60 write
// as the third write and stops monitoring.
TEST_F(DriveControlTest, ModeSwitchStoresAndWritesItsPairBeforeAskingThenRestartsOnYes) {
    for (const ModeCase& c : kModeCases) {
        SCOPED_TRACE(c.question);
        questions.clear();
        monitor.calls.clear();
        g_bMonitoring = 1;
        g_ParameterValues.ResetToDefaults();
        g_ParameterValues.Set(ParameterGroup::PA, kControlModeRow, 5);
        g_ParameterValues.Set(ParameterGroup::PA, c.secondRow, 1);
        AnswerWith(IDYES, c.secondRow);

        SwitchControlMode(c.mode, nullptr, &monitor);

        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(questions[0].request.text, QString::fromUtf8(c.question));
        EXPECT_EQ(questions[0].request.caption, QStringLiteral("提示"));
        EXPECT_EQ(questions[0].request.buttons & 0xF, MB_YESNO);
        EXPECT_EQ(questions[0].pa4, c.pa4);
        EXPECT_EQ(questions[0].second, 0);
        EXPECT_EQ(questions[0].queued,
                  (std::vector<Write>{{kControlModeRow, kGroupPA}, {c.secondRow, kGroupPA}}));

        EXPECT_EQ(monitor.calls, std::vector<bool>{false});
        EXPECT_EQ(PA(kResetRow), 1);
        EXPECT_EQ(g_bMonitoring.load(), 0);
        EXPECT_EQ(TakeQueuedWrites(),
                  (std::vector<Write>{
                      {kControlModeRow, kGroupPA}, {c.secondRow, kGroupPA}, {kResetRow, kGroupPA}}));
        EXPECT_EQ(PA(kControlModeRow), c.pa4);
        EXPECT_EQ(PA(c.secondRow), 0);
    }
}

// This loop has no ResetToDefaults. Each case sets PA-4 to 3 and its source row to 2 itself, and
// the earlier writes have been drained. No stores 3 and 2 back and writes them again after the
// first pair, with no reset and with monitoring kept.
TEST_F(DriveControlTest, ModeSwitchAnsweredNoWritesTheRememberedValuesBack) {
    for (const ModeCase& c : kModeCases) {
        SCOPED_TRACE(c.question);
        questions.clear();
        g_bMonitoring = 1;
        g_ParameterValues.Set(ParameterGroup::PA, kControlModeRow, 3);
        g_ParameterValues.Set(ParameterGroup::PA, c.secondRow, 2);
        AnswerWith(IDNO, c.secondRow);

        SwitchControlMode(c.mode, nullptr, &monitor);

        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(questions[0].pa4, c.pa4);
        EXPECT_EQ(questions[0].second, 0);
        EXPECT_EQ(PA(kControlModeRow), 3);
        EXPECT_EQ(PA(c.secondRow), 2);
        EXPECT_EQ(PA(kResetRow), 0);
        EXPECT_EQ(g_bMonitoring.load(), 1);
        EXPECT_EQ(TakeQueuedWrites(), (std::vector<Write>{{kControlModeRow, kGroupPA},
                                                          {c.secondRow, kGroupPA},
                                                          {kControlModeRow, kGroupPA},
                                                          {c.secondRow, kGroupPA}}));
    }
    EXPECT_TRUE(monitor.calls.empty());
}

// Without a port, the only box is the request to connect the serial port, and the answer makes no
// difference. Nothing is stored or queued, and PA-4, the source rows and PA-60 keep their
// defaults.
TEST_F(DriveControlTest, ModeSwitchBeforeAnyPortWasOpenedOnlyTellsTheUser) {
    g_bConnected = 0;
    for (int answer : {IDYES, IDNO}) {
        for (const ModeCase& c : kModeCases) {
            questions.clear();
            AnswerWith(answer, c.secondRow);
            SwitchControlMode(c.mode, nullptr, &monitor);
            ASSERT_EQ(questions.size(), 1u);
            EXPECT_EQ(questions[0].request.text, QStringLiteral("请连接串口后再操作"));
            EXPECT_EQ(questions[0].request.caption, QStringLiteral("提示"));
            EXPECT_EQ(Pool().QueuedCount(), 0u);
            EXPECT_EQ(PA(kControlModeRow), 0);
            EXPECT_EQ(PA(c.secondRow), GetParameterRow(ParameterGroup::PA, c.secondRow).factoryDefault);
            EXPECT_EQ(PA(kResetRow), 0);
        }
    }
    EXPECT_TRUE(monitor.calls.empty());
    EXPECT_EQ(g_bMonitoring.load(), 1);
}

// ---- against the drive simulator through the real worker -----------------------------------

struct Completion {
    // One completion as the worker reported it: the command kind, its row and group, and the
    // result passed to SendMessage.
    int kind;
    int row;
    int group;
    int result;
};

// Completions as the view handles them: a write enables the jog buttons again, on the page's
// thread. Every completion is recorded.
class PageTarget : public CCommandTarget {
  public:
    bool IsWindow() const override { return true; }
    // Called by the worker, so m_done is guarded by the mutex while the test thread takes
    // snapshots. The button change is posted rather than run here, so it takes effect only when
    // the UI thread processes events. The tests call processEvents for this.
    long SendMessage(unsigned, CSerialCommandBase* command, int result) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done.push_back({command->kind, command->row, command->group, result});
        }
        if (command->kind == kCommandIntWrite && m_page) {
            CDlgPage4* page = m_page;
            PostToUiThread(page, [page] { page->EnableJogButtons(true); });
        }
        return 1;
    }
    // Returns a copy taken under the lock, so callers can walk it while the worker keeps
    // appending.
    std::vector<Completion> Snapshot() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done;
    }
    bool HasWrite(int row, int group) {
        for (const Completion& c : Snapshot())
            if (c.kind == kCommandIntWrite && c.row == row && c.group == group) return true;
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done.clear();
    }
    // Set before the worker starts, so SendMessage never sees it change.
    CDlgPage4* m_page = nullptr; // set before the worker starts

  private:
    std::mutex m_mutex;
    std::vector<Completion> m_done;
};

// The value of the last write of reg; -99999 when there is none.
int LastWritten(const std::vector<SimRequest>& log, int reg) {
    // The writes are scanned in log order, so the last matching write wins. A write with no values
    // is skipped, and -99999 stands for no write at all.
    int value = -99999;
    for (const SimRequest& r : Writes(log))
        if (r.reg == reg && !r.values.empty()) value = r.values[0];
    return value;
}

class DriveSimulatorTest : public LinkStateFixture {
  protected:
    // The target is wired to the pool before the worker starts, so the completion of the first
    // command already reaches it.
    void SetUp() override {
        LinkStateFixture::SetUp();
        ASSERT_TRUE(OpenSimulatorPort(sim));
        page = std::make_unique<CDlgPage4>(nullptr);
        page->resize(1200, 800);
        target.m_page = page.get();
        Pool().SetTargetWindow(&target);
        Pool().StartWorker();
    }
    void TearDown() override {
        // The worker stops first, so no completion arrives for the target or the page after
        // teardown begins. The page is destroyed last, after the port and the simulator are gone.
        Pool().StopWorker(0);
        Pool().SetTargetWindow(nullptr);
        SetMessageSeamResponder(nullptr);
        g_SerialPort.Close();
        sim.Stop();
        page.reset();
        LinkStateFixture::TearDown();
    }
    // Looks up the page's child by dialog id. qobject_cast gives null if that child is not a
    // QPushButton.
    QPushButton* Button(int id) const { return qobject_cast<QPushButton*>(page->GetDlgItem(id)); }
    // The enabled and disabled checks are not negations of each other, because a mixed state
    // satisfies neither.
    bool JogButtonsEnabled() const {
        return Button(IDC_JOG_LEFT)->isEnabled() && Button(IDC_JOG_STOP)->isEnabled() &&
               Button(IDC_JOG_RIGHT)->isEnabled();
    }
    bool JogButtonsDisabled() const {
        return !Button(IDC_JOG_LEFT)->isEnabled() && !Button(IDC_JOG_STOP)->isEnabled() &&
               !Button(IDC_JOG_RIGHT)->isEnabled();
    }

    SimulatorProcess sim;
    PageTarget target;
    std::unique_ptr<CDlgPage4> page;
};

TEST_F(DriveSimulatorTest, JogLeftInSpeedModeWritesOnlyTheForcedInputsAndStopClearsThem) {
    // Register 22 is PA-22 (0x0016), so the simulator holds the jog source 5. Monitor word 9 at
    // 0x1009 set to 1 puts it in speed mode, and the wait below lasts until polling has brought
    // that word into g_MonitorBlock.
    sim.Control("set 22 5");
    sim.Control("set 0x1009 1");
    g_ParameterValues.Set(ParameterGroup::PA, kSpeedSourceRow, 5);
    g_bMonitoring = 1;
    ASSERT_TRUE(WaitUntil([] { return g_MonitorBlock[9] == 1; }));

    CMessageSeamRecorder boxes;
    Button(IDC_JOG_LEFT)->click();
    ASSERT_TRUE(sim.WaitForRequests([](const auto& log) { return !Writes(log).empty(); }));
    // The drive turns backwards at the jog speed.
    ASSERT_TRUE(WaitUntil([] { return g_MonitorBlock[0] < 0; }));
    auto writes = Writes(sim.Requests());
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].reg, 0x0111);
    ASSERT_EQ(writes[0].values.size(), 1u);
    // Only the two jog bits are checked. The rest of P3-17 comes from the store.
    EXPECT_EQ(writes[0].values[0] & 0x60, 0x40);

    Button(IDC_JOG_STOP)->click();
    ASSERT_TRUE(sim.WaitForRequests([](const auto& log) { return Writes(log).size() >= 2; }));
    writes = Writes(sim.Requests());
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].reg, 0x0111);
    EXPECT_EQ(writes[1].values[0] & 0x60, 0);
    EXPECT_TRUE(WaitUntil([] { return g_MonitorBlock[0] == 0; }));
    EXPECT_TRUE(boxes.Requests().empty());
}

TEST_F(DriveSimulatorTest, RightFromPositionModeWritesSpeedModeBeforeAskingAndNoWritesTheOldValuesBack) {
    // The drive is in position mode and the stored PA-22 is 3. The responder blocks until the
    // simulator has logged PA-4 = 1 and PA-22 = 5, which proves both writes went out while the
    // question was open. No then brings back PA-4 = 0 and PA-22 = 3 as writes three and four, with
    // no reset and no P3-17 write.
    g_MonitorBlock[9] = 0;
    g_ParameterValues.Set(ParameterGroup::PA, kSpeedSourceRow, 3);
    bool writtenBeforeAnswer = false;
    std::vector<SeamRequest> asked;
    SetMessageSeamResponder([&](const SeamRequest& request) {
        asked.push_back(request);
        writtenBeforeAnswer = sim.WaitForRequests(
            [](const auto& log) { return HasWrite(log, 0x0004, 1) && HasWrite(log, 0x0016, 5); });
        SeamAnswer a;
        a.result = IDNO;
        return a;
    });

    Button(IDC_JOG_RIGHT)->click();

    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, QString::fromUtf8(kJogModeQuestion));
    EXPECT_TRUE(writtenBeforeAnswer);
    ASSERT_TRUE(sim.WaitForRequests([](const auto& log) { return Writes(log).size() >= 4; }));
    const auto log = sim.Requests();
    EXPECT_EQ(Writes(log).size(), 4u);
    EXPECT_EQ(LastWritten(log, 0x0004), 0);
    EXPECT_EQ(LastWritten(log, 0x0016), 3);
    EXPECT_EQ(LastWritten(log, 0x003C), -99999);
    EXPECT_EQ(LastWritten(log, 0x0111), -99999);
    EXPECT_EQ(PA(kControlModeRow), 0);
    EXPECT_EQ(PA(kSpeedSourceRow), 3);
}

TEST_F(DriveSimulatorTest, RightFromPositionModeYesRestartsTheDriveAndTheButtonsComeBackAfterwards) {
    g_MonitorBlock[9] = 0;
    // A store entry the restart's read of all groups must put right again.
    g_ParameterValues.Set(ParameterGroup::P4, 0, 12345);
    SetMessageSeamResponder([&](const SeamRequest&) {
        // While the question is open the two writes run and their completions enable the buttons.
        EXPECT_TRUE(WaitUntil([&] {
            return target.HasWrite(kControlModeRow, kGroupPA) && target.HasWrite(kSpeedSourceRow, kGroupPA);
        }));
        QCoreApplication::processEvents();
        SeamAnswer a;
        a.result = IDYES;
        return a;
    });

    Button(IDC_JOG_RIGHT)->click();

    EXPECT_TRUE(JogButtonsDisabled());
    EXPECT_TRUE(Button(IDC_SOFT_RESET)->isEnabled());
    EXPECT_EQ(PA(kResetRow), 1);
    // The buttons stay disabled until the reset write has completed, restart and re-read
    // included, and come back then.
    const bool completed = WaitUntil([&] {
        // Each poll runs the posted UI calls. Until the reset write has completed, none of them
        // may have turned the buttons on.
        QCoreApplication::processEvents();
        if (target.HasWrite(kResetRow, kGroupPA)) return true;
        EXPECT_TRUE(JogButtonsDisabled());
        return false;
    });
    ASSERT_TRUE(completed);
    EXPECT_TRUE(WaitUntil([&] { return JogButtonsEnabled(); }));

    const auto log = sim.Requests();
    EXPECT_TRUE(HasWrite(log, 0x003C, 1));
    EXPECT_EQ(LastWritten(log, 0x0004), 1);
    EXPECT_EQ(LastWritten(log, 0x0016), 5);
    // After the reset write the whole parameter set was read again.
    bool readAfterReset = false, resetSeen = false;
    for (const SimRequest& r : log) {
        // Function 16 is the reset write. A later function-3 read at 0x0200, the start of the P4
        // block, marks the re-read of all groups. It is also why the P4 entry falls back to its
        // factory default.
        if (r.function == 16 && r.reg == 0x003C) resetSeen = true;
        if (resetSeen && r.function == 3 && r.reg == 0x0200) readAfterReset = true;
    }
    EXPECT_TRUE(readAfterReset);
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::P4, 0),
              GetParameterRow(ParameterGroup::P4, 0).factoryDefault);
    EXPECT_EQ(PA(kResetRow), 0); // the drive cleared PA-60 when it came back
    EXPECT_EQ(PA(kControlModeRow), 1);
    // Monitoring is back on and the drive now runs in speed mode.
    EXPECT_TRUE(WaitUntil([] { return g_MonitorBlock[9] == 1; }));
}

TEST_F(DriveSimulatorTest, EachModeSwitchWritesItsTwoParametersAndTheReset) {
    // Each case gives the PA-4 value and the register and row of the source that the switch
    // zeroes. The cases run one after another on one simulator, so each starts in the mode the
    // previous case left.
    struct Case {
        ControlMode mode;
        int modeValue;
        int secondReg;
        int secondRow;
    };
    const Case cases[] = {{ControlMode::Torque, 2, 0x0020, kTorqueSourceRow},
                          {ControlMode::Speed, 1, 0x0016, kSpeedSourceRow},
                          {ControlMode::Position, 0, 0x000E, kPulseInputRow}};
    int questions = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modeValue);
        // Completions and the simulator log are cleared for each case, so HasWrite and the count
        // of three writes see only this switch.
        target.Clear();
        sim.ClearLog();
        // Yes once the two writes queued before the question have run, as they do while the
        // box is open.
        SetMessageSeamResponder([&](const SeamRequest&) {
            ++questions;
            EXPECT_TRUE(WaitUntil([&] {
                return target.HasWrite(kControlModeRow, kGroupPA) && target.HasWrite(c.secondRow, kGroupPA);
            }));
            SeamAnswer a;
            a.result = IDYES;
            return a;
        });
        SwitchControlMode(c.mode, page.get(), page.get());
        ASSERT_TRUE(WaitUntil([&] { return target.HasWrite(kResetRow, kGroupPA); }));
        const auto log = sim.Requests();
        EXPECT_EQ(LastWritten(log, 0x0004), c.modeValue);
        EXPECT_EQ(LastWritten(log, c.secondReg), 0);
        EXPECT_TRUE(HasWrite(log, 0x003C, 1));
        EXPECT_EQ(Writes(log).size(), 3u);
        // The drive comes back in the new mode.
        EXPECT_TRUE(WaitUntil([&] { return g_MonitorBlock[9] == c.modeValue; }));
    }
    EXPECT_EQ(questions, 3);
}

// The drive runs with PA-4 = 2 and PA-22 = 7 (read by a read of all parameters), then a parameter
// file with PA-4 = 0 and PA-22 = 3 is opened. Declining a mode switch or the jog question puts
// the drive's own values back, in the drive and in the store, never the file's.
TEST_F(DriveSimulatorTest, DecliningAfterAFileWasOpenedWritesTheDrivesOwnValuesBack) {
    struct Case {
        const char* name;
        std::function<void()> command;
        // The mode switch writes PA-22 = 0 before it asks, and the jog writes kJogSpeedSource.
        int32_t askedSource; // PA-22 written before the question (PA-4 = 1, speed mode)
    };
    const Case cases[] = {
        {"mode switch to speed", [&] { SwitchControlMode(ControlMode::Speed, page.get(), page.get()); }, 0},
        {"jog right", [&] { Button(IDC_JOG_RIGHT)->click(); }, kJogSpeedSource},
    };
    const std::string file = SettingsDir() + "/opened.xml";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.Control("set 4 2");
        sim.Control("set 22 7");
        target.Clear();
        // A read of all parameters fills g_DriveValues with the drive's own values, PA-4 = 2 and
        // PA-22 = 7. The wait ends at the first read completion found, and that completion must
        // report a result of 1.
        QueueIntRead();
        ASSERT_TRUE(WaitUntil([&] {
            for (const Completion& done : target.Snapshot())
                if (done.kind == kCommandIntRead) return done.result == 1;
            return false;
        }));
        ASSERT_EQ(g_DriveValues.Get(ParameterGroup::PA, kControlModeRow), 2);

        ParameterSet set = ParameterSet::FromStore();
        set.Set(ParameterGroup::PA, kControlModeRow, 0);
        set.Set(ParameterGroup::PA, kSpeedSourceRow, 3);
        // The temporary stream is flushed and closed at the end of the statement, before
        // LoadParameterFile reads the file.
        std::ofstream(file, std::ios::binary) << FormatParameterFile(set);
        ASSERT_TRUE(LoadParameterFile(file));
        ASSERT_EQ(PA(kControlModeRow), 0);
        ASSERT_EQ(PA(kSpeedSourceRow), 3);

        // Forces the not-ready path. Polling may rewrite this word, so the command is run right
        // after the responder is set.
        g_MonitorBlock[9] = 0; // not ready to jog
        sim.ClearLog();
        target.Clear();
        SetMessageSeamResponder([&](const SeamRequest&) {
            EXPECT_TRUE(sim.WaitForRequests([&](const auto& log) {
                return HasWrite(log, 0x0004, 1) && HasWrite(log, 0x0016, c.askedSource);
            }));
            SeamAnswer a;
            a.result = IDNO;
            return a;
        });
        c.command();
        ASSERT_TRUE(sim.WaitForRequests([](const auto& log) { return Writes(log).size() >= 4; }));
        // The checks wait for all four write completions at the target, not just the simulator
        // log, so they run only after the worker has finished every write.
        ASSERT_TRUE(WaitUntil([&] {
            int writes = 0;
            for (const Completion& done : target.Snapshot())
                writes += done.kind == kCommandIntWrite;
            return writes == 4;
        }));
        const auto log = sim.Requests();
        EXPECT_EQ(Writes(log).size(), 4u);
        // The values written back are those read from the drive (2 and 7), not the file's 0 and 3,
        // and g_DriveValues still holds them.
        EXPECT_EQ(LastWritten(log, 0x0004), 2);
        EXPECT_EQ(LastWritten(log, 0x0016), 7);
        EXPECT_EQ(LastWritten(log, 0x003C), -99999);
        EXPECT_EQ(PA(kControlModeRow), 2);
        EXPECT_EQ(PA(kSpeedSourceRow), 7);
        EXPECT_EQ(g_DriveValues.Get(ParameterGroup::PA, kControlModeRow), 2);
        EXPECT_EQ(g_DriveValues.Get(ParameterGroup::PA, kSpeedSourceRow), 7);
    }
}

TEST_F(DriveSimulatorTest, NothingIsWrittenBeforeAnyPortWasOpened) {
    g_bConnected = 0;
    CMessageSeamRecorder boxes;
    // Only the mode switch shows a box. The jog presses show nothing, as the single expected text
    // confirms.
    SwitchControlMode(ControlMode::Speed, page.get(), page.get());
    for (int id : {IDC_JOG_LEFT, IDC_JOG_STOP, IDC_JOG_RIGHT})
        Button(id)->click();
    EXPECT_EQ(boxes.BoxTexts(), QStringList{QStringLiteral("请连接串口后再操作")});
    EXPECT_EQ(Pool().QueuedCount(), 0u);
    // A probe write queued now arrives alone: nothing was waiting in front of it.
    g_ParameterValues.Set(ParameterGroup::PA, 5, 77);
    QueueIntWrite(5, kGroupPA, WriteSource::GridEdit);
    ASSERT_TRUE(sim.WaitForRequests([](const auto& log) { return !Writes(log).empty(); }));
    const auto writes = Writes(sim.Requests());
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].reg, 5);
}

} // namespace
