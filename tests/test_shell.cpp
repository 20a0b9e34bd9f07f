// The program's shell: start-up, tab changes, the completion handler, the port dialog, the
// monitor-list window and its place, and the connection cycle against the simulator.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "JournalRecords.h"
#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "journal/JournalRecorder.h"
#include "link_ui/DlgComPort.h"
#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "monitor_ui/DlgMonitorList.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "parameters_ui/DlgGridPage.h"
#include "parameters_ui/PageEdits.h"
#include "modepages/DlgModePage.h"
#include "widgets/GridCtrl.h"
#include "platform/IniFile.h"
#include "widgets/MessageSeam.h"
#include "shell/MainFrame.h"
#include "shell/StatusBar.h"
#include "shell/TavroDoc.h"
#include "shell/TavroView.h"
#include "uibase/UiThread.h"
#include "widgets/UIxTabCtrl.h"
#include "uibase/WindowRect.h"

namespace {

// Page installed by the test factory in place of the real tab pages. It only counts and records
// the calls the view makes on it, so the tests can tell which tab changes, completions and file
// opens refresh a page, and what rectangle the tab host hands it.
class RecordingPage : public CPageBase {
  public:
    using CPageBase::CPageBase;
    // Counted rather than acted on. The tests compare this count against 0 right after start and
    // against 1 after each handled tab change or full read.
    void Refresh() override { ++refreshes; }
    // Keeps the last rectangle passed in as well as a count, because the rectangle given to Layout
    // need not equal the widget's own geometry. PagesAreLaidOutInsideTheTabHost expects the two to
    // differ.
    void Layout(const QRect& rect) override {
        ++layouts;
        lastLayout = rect;
    }
    // Stores the last value so CompletionHandler can clear it, run a write completion and then see
    // that the view passed true.
    void EnableJogButtons(bool enable) override { jogEnabled = enable; }
    int refreshes = 0;
    int layouts = 0;
    QRect lastLayout;
    bool jogEnabled = false;
};

// Prefix of the main window title, including its two trailing spaces. Titles are compared as this
// prefix plus a status text, and RecordCaptions strips exactly this many bytes.
const std::string kCaption = "伺服控制器 - Melsa  ";

// Fixture for the shell tests. Start builds the document and main frame on demand, and the fields
// keep the pages, captions, message-box records and simulator the tests inspect. TearDown undoes
// every global hook SetUp or a test installs.
class ShellTest : public LinkStateFixture {
  protected:
    // The base fixture runs first, so the settings directory and file it provides exist before
    // they are read here.
    void SetUp() override {
        LinkStateFixture::SetUp();
        dir = SettingsDir();
        ini = SettingsFile();
        // Installed before any view exists, because the view creates its seven pages through this
        // factory during Start. Each page is stored under its tab index, so pages[i] is the page
        // of tab i. Tests that pass nullptr get the real pages, and this array then stays null.
        CTavroView::SetPageFactoryForTesting([this](int tab, QWidget* parent) {
            pages[tab] = new RecordingPage(parent);
            return pages[tab];
        });
    }
    // Order matters. The link is shut down while the frame and its view still exist, then the
    // frame goes before the document it was built on. After that the global hooks (page factory,
    // port enumerator, status sink) are reset so the next test starts without them. The shared
    // port is closed and the simulator stopped before the base fixture tears down.
    void TearDown() override {
        if (frame) frame->View()->ShutDownLink();
        frame.reset();
        doc.reset();
        CTavroView::SetPageFactoryForTesting(nullptr);
        DlgComPort::SetPortEnumerator(nullptr);
        SetStatusSink(nullptr);
        g_SerialPort.Close();
        sim.Stop();
        LinkStateFixture::TearDown();
    }
    // Mirrors the program's start. The document is created and initialised first because the frame
    // is built on it, and OnInitialUpdate runs before show.
    void Start() {
        doc = std::make_unique<CTavroDoc>();
        doc->OnNewDocument();
        frame = std::make_unique<CMainFrame>(doc.get());
        frame->View()->OnInitialUpdate();
        frame->show();
        // Lets the show, resize and layout events run, so visibility and page geometry are settled
        // before a test looks at them.
        QCoreApplication::processEvents();
    }
    // Records every status caption from now on (the view's own sink writes the title).
    void RecordCaptions() {
        // Replaces the view's own sink, so from here on the title is no longer written by status
        // changes. substr drops the first kCaption.size() bytes, which are UTF-8 bytes and not
        // characters, leaving just the status text after the prefix.
        SetStatusSink(
            [this](const std::string& caption) { captions.push_back(caption.substr(kCaption.size())); });
    }
    CTavroView* view() const { return frame->View(); }
    std::string title() const { return frame->windowTitle().toStdString(); }
    // Clicks the real tab bar so the change goes through the tab control's own signal and the
    // view's handler, as a user's click would. The events are then handled before returning.
    void ClickTab(int index) {
        CUIxTabCtrl* tabs = view()->TabHost();
        // The centre of tabRect(index) lies inside that tab, so the click selects exactly that
        // index.
        QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(index).center());
        QCoreApplication::processEvents();
    }
    // Shared command pool: the tests stop its worker, count and inspect queued commands, and
    // discard them.
    static CSerialCommandPool& pool() { return CSerialCommandPool::GetInstance(); }

    std::string dir, ini;
    // Records the message boxes and file dialogs the shell asks for. Tests read them back through
    // BoxTexts() and Requests(), queue answers for file dialogs, and clear the record between
    // steps.
    CMessageSeamRecorder seam;
    std::unique_ptr<CTavroDoc> doc;
    std::unique_ptr<CMainFrame> frame;
    // Seven entries, one per tab, filled only by the test page factory.
    RecordingPage* pages[7] = {};
    // Status texts with the title prefix removed, in the order the view reported them.
    std::vector<std::string> captions;
    SimulatorProcess sim;
};

// With no port configured, start-up must show the monitor tab without running the tab-change
// handler, start the pool worker with nothing queued, and place the monitor-list window at its
// default spot.
TEST_F(ShellTest, StartUpShowsTheMonitorTabWithoutHandlingATabChange) {
    Start();
    EXPECT_EQ(frame->windowTitle(),
              QStringLiteral("伺服控制器 - Melsa  串口连接失败，请检查串口连接是否断开或被其他程序占用！"));
    EXPECT_EQ(view()->TabHost()->count(), 7);
    // Index 3 is the monitor tab, selected directly at start rather than through a tab change,
    // which is why no page below has been refreshed.
    EXPECT_EQ(view()->TabHost()->currentIndex(), 3);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(pages[i]->isVisible(), i == 3) << i;
        EXPECT_EQ(pages[i]->refreshes, 0) << "no tab change is handled at start";
        EXPECT_GE(pages[i]->layouts, 1);
    }
    // The worker is running but idle: start-up queues no read.
    EXPECT_TRUE(pool().IsWorkerRunning());
    EXPECT_EQ(pool().QueuedCount(), 0u) << "nothing is read at start";
    // The window asks for monitor reads no faster than its fastest refresh timer can show them.
    EXPECT_GT(pool().MonitorReadPeriod().count(), 0);
    // Worked example: a refresh timer of 200 ms would allow a read period of at most 100 ms,
    // because twice the period must not exceed the timer interval.
    EXPECT_LE(pool().MonitorReadPeriod().count() * 2, CDlgPageMonitor::kRefreshTimerMs);
    ASSERT_NE(g_pMonitorListWnd, nullptr);
    EXPECT_TRUE(g_pMonitorListWnd->isVisible());
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // (10, 40) is the default offset from the available area's top left when no place has been
    // saved.
    EXPECT_EQ(g_pMonitorListWnd->geometry().topLeft(), area.topLeft() + QPoint(10, 40))
        << "no settings file: top left of the screen, with room for the title bar";
    EXPECT_FALSE(FileExists(ini)) << "start-up writes no settings";
    // Menus: texts and the two commands that can never be chosen.
    EXPECT_EQ(frame->Action(ID_SYNC_DATA)->text(), QStringLiteral("同步数据"));
    // File commands carry the usual shortcuts, checked through the frame's action table.
    EXPECT_EQ(frame->Action(ID_FILE_OPEN)->shortcut(), QKeySequence("Ctrl+O"));
    EXPECT_EQ(frame->Action(ID_FILE_SAVE)->shortcut(), QKeySequence("Ctrl+S"));
    // Both commands are disabled. They are still routed below to check that routing a disabled
    // command produces no extra box and queues nothing.
    EXPECT_FALSE(frame->Action(ID_DOWNLOAD_PARAMS)->isEnabled());
    EXPECT_FALSE(frame->Action(ID_FACTORY_RESET)->isEnabled());
    // The three commands routed here together raise exactly one box, the not-connected notice, and
    // put nothing in the pool.
    frame->RouteCommand(ID_DOWNLOAD_PARAMS);
    frame->RouteCommand(ID_FACTORY_RESET);
    frame->RouteCommand(ID_SYNC_DATA);
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("串口尚未连接，请连接成功后开始操作！")});
    EXPECT_EQ(pool().QueuedCount(), 0u);
}

// Checks the geometry chain from view to tab host to page.
TEST_F(ShellTest, PagesAreLaidOutInsideTheTabHost) {
    Start();
    // Worked example: with the view at 900x600, the tab host fills it, and page 0 sits at (30, 30)
    // sized 860x560. That leaves 10 pixels to the right (900 - 30 - 860) and 10 below (600 - 30 -
    // 560).
    view()->resize(900, 600);
    QCoreApplication::processEvents();
    EXPECT_EQ(view()->TabHost()->geometry(), QRect(0, 0, 900, 600));
    EXPECT_EQ(pages[0]->geometry(), QRect(30, 30, 860, 560));
    // The rectangle passed to Layout is (10, 20, 850, 540), not the page's own geometry; it is
    // checked on a page that is not visible.
    EXPECT_EQ(pages[5]->lastLayout, QRect(10, 20, 850, 540));
}

// Rules the view applies when the selected tab changes: a parameter reset, page refresh,
// monitoring stop or keep, and the monitor tab's probe with its three preconditions.
TEST_F(ShellTest, TabChangeRules) {
    Start();
    // With the worker stopped at once, commands queued by tab changes stay in the pool where
    // QueuedCount and PeekFront can see them.
    pool().StopWorker(0); // keep what the tab change queues
    // A nonzero COM counts as a port being present, one of the probe's conditions.
    g_SerialSettings.COM = 1;
    g_ParameterValues.Set(ParameterGroup::PA, 56, 1);
    g_bMonitoring = 1;

    // Leaving the monitor tab for tab 2 puts PA row 56 back to 0 and refreshes only the page that
    // was selected.
    ClickTab(2);
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 56), 0) << "PA-60 goes back to 0";
    EXPECT_EQ(pages[2]->refreshes, 1);
    EXPECT_TRUE(pages[2]->isVisible());
    EXPECT_EQ(g_bMonitoring, 1) << "the monitor-list window is visible: monitoring goes on";

    // close() only hides the window, so the next tab change sees a hidden list window.
    g_pMonitorListWnd->close();
    EXPECT_FALSE(g_pMonitorListWnd->isVisible());
    ClickTab(4);
    EXPECT_EQ(pages[4]->refreshes, 1);
    EXPECT_EQ(g_bMonitoring, 0) << "hidden monitor-list window: monitoring stops";

    // Back on the monitor tab, monitoring is off, probing is allowed and a port is set, so exactly
    // one probe (the TEXT read) is queued.
    ClickTab(3);
    EXPECT_TRUE(g_pMonitorListWnd->isVisible()) << "the monitor tab shows the list again";
    EXPECT_EQ(pages[3]->refreshes, 0) << "the monitor page is fed by monitoring, not refreshed";
    ASSERT_EQ(pool().QueuedCount(), 1u);
    EXPECT_EQ(pool().PeekFront()->kind, kCommandIntReadTEXT);
    // Emptied so that each case below starts counting from zero.
    pool().DiscardAll();

    // No probe while monitoring runs, without permission, or without a port.
    struct {
        // Each case breaks exactly one probe condition: monitoring already on, probing not
        // allowed, or COM 0.
        int monitoring, allowed, com;
    } cases[] = {{1, 1, 1}, {0, 0, 1}, {0, 1, 0}};
    // Each case first selects tab 0, so that clicking tab 3 is a real change and runs the handler.
    for (const auto& c : cases) {
        ClickTab(0);
        g_bMonitoring = c.monitoring;
        g_bProbeAllowed = c.allowed;
        g_SerialSettings.COM = c.com;
        ClickTab(3);
        EXPECT_EQ(pool().QueuedCount(), 0u) << c.monitoring << c.allowed << c.com;
    }
    // Clicking the tab that is already selected changes no index, so the handler does not run and
    // page 3 is not refreshed.
    ClickTab(3); // the selected tab again: nothing happens
    EXPECT_EQ(pages[3]->refreshes, 0);
}

// Calls OnSerialCommandDone directly with commands built here, so each completion kind and result
// can be tried without a port. The result argument 0 means failure and 1 success.
TEST_F(ShellTest, CompletionHandler) {
    Start();
    // Stops the worker so the follow-up read a good probe queues stays visible.
    pool().StopWorker(0);
    RecordCaptions();
    // One command of each kind the handler tells apart: a full read, a monitor read, a write and a
    // probe.
    CSerialCommandIntRead read;
    CSerialCommandIntReadMonitor monitor;
    CSerialCommandIntWrite write(0, 0, WriteSource::GridEdit);
    CSerialCommandIntReadTEXT probe;

    // A read of all groups refreshes every page, also when it failed; not connected: no timer.
    EXPECT_EQ(view()->OnSerialCommandDone(&read, 0), 1);
    // The full read with result 0 still returns 1 and refreshes all seven pages. Since
    // g_bConnected is 0, the link only reports the disconnect and starts no reconnect timer.
    for (auto* p : pages)
        EXPECT_EQ(p->refreshes, 1);
    EXPECT_EQ(captions, std::vector<std::string>{"串口连接断开"});
    EXPECT_FALSE(view()->ReconnectTimerActive());

    // Once connected, a failed monitor read reports two captions in order, success then
    // disconnect. It also starts the reconnect timer at 1000 ms and sets the g_bReconnectTimer
    // flag to match.
    g_bConnected = 1;
    captions.clear();
    view()->OnSerialCommandDone(&monitor, 0);
    EXPECT_EQ(captions, (std::vector<std::string>{"串口连接成功", "串口连接断开"}));
    EXPECT_TRUE(view()->ReconnectTimerActive());
    EXPECT_EQ(view()->ReconnectTimerInterval(), 1000);
    EXPECT_EQ(g_bReconnectTimer, 1);

    captions.clear();
    // A failed probe restores g_bProbeAllowed to 1 whatever it was, and queues nothing.
    g_bProbeAllowed = 0;
    view()->OnSerialCommandDone(&probe, 0);
    EXPECT_EQ(captions, (std::vector<std::string>{"串口连接失败", "串口连接断开"}));
    EXPECT_EQ(g_bProbeAllowed, 1);
    EXPECT_EQ(pool().QueuedCount(), 0u);

    captions.clear();
    g_bProbeAllowed = 0;
    // A good probe reports success, restores probing, stops the reconnect timer, clears its flag
    // and queues one full read.
    view()->OnSerialCommandDone(&probe, 1);
    EXPECT_EQ(captions, std::vector<std::string>{"串口连接成功"});
    EXPECT_EQ(g_bProbeAllowed, 1);
    EXPECT_FALSE(view()->ReconnectTimerActive()) << "a success stops the reconnect timer";
    EXPECT_EQ(g_bReconnectTimer, 0);
    ASSERT_EQ(pool().QueuedCount(), 1u);
    EXPECT_EQ(pool().PeekFront()->kind, kCommandIntRead) << "a good probe reads all groups";
    pool().DiscardAll();

    // The jog flag is cleared first so that only the write completion can set it again.
    pages[3]->jogEnabled = false;
    view()->OnSerialCommandDone(&write, 0);
    EXPECT_TRUE(pages[3]->jogEnabled) << "a finished write enables the jog buttons again";
}

// The commands fail at once because no port is open, and their completions are meant for this
// thread. This thread handles no events while ShutDownLink runs, so shut-down must end the worker
// without waiting for them.
TEST_F(ShellTest, ShutDownNeverWaitsForTheWindowThread) {
    Start();
    RecordCaptions();
    // The command fails at once (no port) and its completion waits for this thread, which does
    // not handle events while it shuts the link down: the worker must give the wait up.
    QueueIntRead();
    // One full read and five monitor reads, so several completions are pending when shut-down
    // starts.
    for (int i = 0; i < 5; ++i)
        QueueIntReadMonitor();
    // Returns with the worker stopped, although none of the pending completions has been handled
    // on this thread.
    view()->ShutDownLink();
    EXPECT_FALSE(pool().IsWorkerRunning());
    // Gives any completion still posted a chance to run. None may, so no disconnect caption
    // appears and no page is refreshed.
    QCoreApplication::processEvents();
    EXPECT_EQ(std::count(captions.begin(), captions.end(), "串口连接断开"), 0)
        << "an abandoned completion is never handled later";
    for (auto* p : pages)
        EXPECT_EQ(p->refreshes, 0);
}

// OnTimer is called directly. It queues a probe only when a port is set, monitoring is off and
// probing is allowed.
TEST_F(ShellTest, ReconnectTimerProbesOnlyWhileAllowed) {
    Start();
    // Worker stopped so the one probe queued by the first tick stays countable.
    pool().StopWorker(0);
    g_SerialSettings.COM = 1;
    // With COM 1 and the other conditions at their fixture values, one tick queues one probe.
    view()->OnTimer();
    EXPECT_EQ(pool().QueuedCount(), 1u);
    pool().DiscardAll();
    // Monitoring on: this tick queues nothing.
    g_bMonitoring = 1;
    view()->OnTimer();
    g_bMonitoring = 0;
    // Monitoring off but probing not allowed: this tick queues nothing. The final count of 0
    // therefore covers both refused ticks.
    g_bProbeAllowed = 0;
    view()->OnTimer();
    EXPECT_EQ(pool().QueuedCount(), 0u);
}

// Drives the dialog's handlers directly, so the test is not blocked by a modal loop. Ports come
// from an injected enumerator.
TEST_F(ShellTest, PortDialogValidation) {
    Start();
    DlgComPort* dlg = view()->PortDialog();

    // An empty listing: the dialog opens, sets g_bPortDlgOpen and says that no port is available.
    DlgComPort::SetPortEnumerator([] { return QStringList{}; });
    dlg->OnInitDialog();
    EXPECT_EQ(g_bPortDlgOpen, 1);
    // QStringList::value returns an empty string for a missing index, so an absent box fails this
    // comparison instead of reading past the list.
    EXPECT_EQ(seam.BoxTexts().value(0), QStringLiteral("当前无可用串口！"));
    EXPECT_EQ(dlg->PortList()->count(), 0);
    // OK with no port chosen shows a second box and leaves the dialog open.
    dlg->OnOK();
    EXPECT_EQ(seam.BoxTexts().value(1), QStringLiteral("请选择串口号！"));
    EXPECT_EQ(g_bPortDlgOpen, 1) << "the dialog stays open";
    dlg->OnCancel();
    EXPECT_EQ(g_bPortDlgOpen, 0);

    // Defaults, the second port preselected; a single port leaves nothing selected.
    DlgComPort::SetPortEnumerator([] { return QStringList{"/dev/ttyUSB0", "/dev/ttyUSB1"}; });
    // With two ports listed, the second one is preselected and the line fields show their
    // defaults.
    dlg->OnInitDialog();
    EXPECT_EQ(dlg->PortList()->currentText(), QStringLiteral("/dev/ttyUSB1"));
    EXPECT_EQ(dlg->BaudList()->currentText(), QStringLiteral("9600"));
    EXPECT_EQ(dlg->DataList()->currentText(), QStringLiteral("8"));
    EXPECT_EQ(dlg->ParityList()->currentText(), QStringLiteral("无"));
    EXPECT_EQ(dlg->StopList()->currentText(), QStringLiteral("2"));
    EXPECT_EQ(dlg->StopList()->itemText(0), QStringLiteral("0"));
    EXPECT_EQ(dlg->BaudList()->itemText(5), QStringLiteral("57200"));
    // A single listed port leaves the port list with no selection, index -1.
    DlgComPort::SetPortEnumerator([] { return QStringList{"/dev/ttyUSB0"}; });
    dlg->OnInitDialog();
    EXPECT_EQ(dlg->PortList()->currentIndex(), -1);
    dlg->OnCancel();
}

// Opening the simulator's device through the dialog sets the shared settings, marks the link
// connected, asks a yes/no question and queues a probe. Choosing a missing device afterwards fails
// with its cause and keeps the stored settings.
TEST_F(ShellTest, PortDialogOpensAndProbes) {
    // Needs a running simulator for its device path.
    ASSERT_TRUE(sim.Start());
    Start();
    pool().StopWorker(0);
    seam.Clear();
    DlgComPort* dlg = view()->PortDialog();
    const QString device = QString::fromStdString(sim.Device());
    // The missing device is listed first, so the default preselection of the second entry picks
    // the simulator.
    DlgComPort::SetPortEnumerator([device] { return QStringList{"/dev/melsa-missing", device}; });
    dlg->OnInitDialog();
    // Index 6 of the baud list, which the test expects to store as 115200.
    dlg->BaudList()->setCurrentIndex(6); // 115200
    dlg->OnOK();
    ASSERT_FALSE(seam.Requests().empty());
    EXPECT_EQ(seam.Requests().back().text, QStringLiteral("打开串口成功！"));
    EXPECT_EQ(seam.Requests().back().caption, QStringLiteral("提示"));
    // The low four bits hold the button set of the request, here a yes/no question.
    EXPECT_EQ(seam.Requests().back().buttons & 0xF, MB_YESNO);
    EXPECT_EQ(g_bPortDlgOpen, 0);
    EXPECT_EQ(g_bConnected, 1);
    EXPECT_EQ(g_SerialSettings.BO, 115200);
    EXPECT_EQ(GetSerialPortPath(), sim.Device());
    ASSERT_EQ(pool().QueuedCount(), 1u);
    EXPECT_EQ(pool().PeekFront()->kind, kCommandIntReadTEXT);
    pool().DiscardAll();

    // Reopened, this time with the missing device chosen at index 0.
    dlg->OnInitDialog();
    dlg->PortList()->setCurrentIndex(0);
    dlg->OnOK();
    EXPECT_EQ(seam.Requests().back().text,
              QStringLiteral("打开串口失败 ！\n原因：设备不存在（未连接或名称有误）"))
        << "the box says why";
    // The dialog closes on a failed open as well; BO keeps the value from the earlier good open
    // and nothing is queued.
    EXPECT_EQ(g_bPortDlgOpen, 0);
    EXPECT_EQ(g_SerialSettings.BO, 115200) << "the stored settings stay";
    EXPECT_EQ(pool().QueuedCount(), 0u);
}

// Reopened, the port dialog shows the line settings in use, not the defaults; its title is
// 串口连接.
TEST_F(ShellTest, PortDialogReopensWithTheSettingsInUse) {
    // Every field is changed from its default and the port is opened, then the fields are
    // disturbed again. Reopening must restore what the port is using.
    ASSERT_TRUE(sim.Start());
    Start();
    pool().StopWorker(0);
    DlgComPort* dlg = view()->PortDialog();
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("串口连接"));
    const QString device = QString::fromStdString(sim.Device());
    // The simulator's device is not listed: it is typed in.
    DlgComPort::SetPortEnumerator([] { return QStringList{"/dev/ttyUSB0", "/dev/ttyUSB1"}; });
    // The listing lacks the simulator's device, so the device is typed into the port list's edit
    // field below.
    dlg->OnInitDialog();
    EXPECT_FALSE(dlg->TimingBox()->isChecked()) << "fixed waits by default";
    dlg->PortList()->setEditText(device);
    dlg->BaudList()->setCurrentText(QStringLiteral("19200"));
    // Parity index 2 is the even setting.
    dlg->ParityList()->setCurrentIndex(2); // 偶
    dlg->DataList()->setCurrentText(QStringLiteral("7"));
    // Stop index 1, which the dialog shows as 1 when reopened.
    dlg->StopList()->setCurrentIndex(1);
    // Checking the timing box selects the reply-driven link timing, checked at the end through
    // ActiveLinkTiming.
    dlg->TimingBox()->setChecked(true);
    dlg->OnOK();
    ASSERT_EQ(seam.Requests().back().text, QStringLiteral("打开串口成功！"));
    pool().DiscardAll();

    // Whatever the fields were left at, reopening shows the port's settings.
    dlg->BaudList()->setCurrentIndex(0);
    // Fields left at other values, so only OnInitDialog reloading the port's settings can make the
    // checks below pass.
    dlg->TimingBox()->setChecked(false);
    dlg->OnInitDialog();
    EXPECT_EQ(dlg->PortList()->currentText(), device);
    EXPECT_EQ(dlg->BaudList()->currentText(), QStringLiteral("19200"));
    EXPECT_EQ(dlg->ParityList()->currentText(), QStringLiteral("偶"));
    EXPECT_EQ(dlg->DataList()->currentText(), QStringLiteral("7"));
    EXPECT_EQ(dlg->StopList()->currentText(), QStringLiteral("1"));
    EXPECT_TRUE(dlg->TimingBox()->isChecked());
    // The timing chosen in the dialog is the one in force for the link, not just the box's state.
    EXPECT_EQ(ActiveLinkTiming(), LinkTiming::ReplyDriven);
    dlg->OnCancel();
}

// A failed open names its cause in the failure box: a missing device, a file that is no serial
// device, a port another program holds.
TEST_F(ShellTest, FailedPortOpenSaysWhy) {
    // Three ways for an open to fail, each with its own cause line: a path that does not exist, a
    // plain file, and the simulator's device while another open holds it.
    ASSERT_TRUE(sim.Start());
    Start();
    pool().StopWorker(0);
    // A regular file with content, which exists but is no terminal.
    const std::string plain = dir + "/not-a-port";
    std::ofstream(plain) << "x";
    // Stays open for the whole test, so the dialog's open of the simulator's device meets a held
    // port.
    CSerialPortDevice holder; // another program holding the simulator's port
    ASSERT_TRUE(holder.Open(sim.Device(), SerialLineSettings{}));
    struct Case {
        std::string device;
        const char* cause;
    };
    const Case cases[] = {
        {dir + "/ttyUSB-missing", "原因：设备不存在（未连接或名称有误）"},
        {plain, "原因：该设备不是串口"},
        {sim.Device(), "原因：串口已被其他程序占用"},
    };
    DlgComPort* dlg = view()->PortDialog();
    // Each case lists only its own device and picks it at index 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const QString device = QString::fromStdString(c.device);
        DlgComPort::SetPortEnumerator([device] { return QStringList{device}; });
        dlg->OnInitDialog();
        dlg->PortList()->setCurrentIndex(0);
        // Cleared just before OK, so the single request recorded is the failure box of this case.
        seam.Clear();
        dlg->OnOK();
        // The text is the fixed failure line, a newline, then the cause.
        ASSERT_EQ(seam.Requests().size(), 1u);
        EXPECT_EQ(seam.Requests().back().text,
                  QStringLiteral("打开串口失败 ！\n") + QString::fromUtf8(c.cause));
    }
    EXPECT_EQ(pool().QueuedCount(), 0u);
}

// With no settings file, a port opened in the port dialog creates the file, and the next start
// opens that port with its settings; the command-line tool's rule (saving off) writes nothing.
TEST_F(ShellTest, PortChosenOnAFirstStartSurvivesARestart) {
    // The saving-off case runs first and must leave no file, so the saving case also starts from
    // none. A second Start in the saving case stands for the next run of the program.
    ASSERT_TRUE(sim.Start());
    struct Case {
        const char* name;
        bool saving;
    };
    // Each case is copied out of the initialiser list.
    for (const Case c : {Case{"saving off", false}, Case{"the program", true}}) {
        SCOPED_TRACE(c.name);
        // Checked at the top of each case, so that the saving-off case leaving a file fails here.
        ASSERT_FALSE(FileExists(ini));
        Start();
        // Set after Start, so only the open made through the dialog is judged by it.
        SetSettingsSaving(c.saving);
        DlgComPort* dlg = view()->PortDialog();
        const QString device = QString::fromStdString(sim.Device());
        DlgComPort::SetPortEnumerator([device] { return QStringList{device}; });
        dlg->OnInitDialog();
        dlg->PortList()->setCurrentIndex(0);
        dlg->BaudList()->setCurrentText(QStringLiteral("38400"));
        dlg->TimingBox()->setChecked(true);
        dlg->OnOK();
        ASSERT_EQ(seam.Requests().back().text, QStringLiteral("打开串口成功！"));
        // Judged before the windows close, which write their places into the file.
        EXPECT_EQ(FileExists(ini), c.saving);
        // The file written by the open holds the port path, the baud, TIMING 1 for the checked box
        // and a nonzero COM.
        if (c.saving) {
            EXPECT_EQ(ReadIniString(ini, "COM", "PORT").value_or(""), sim.Device());
            EXPECT_EQ(ReadIniInt(ini, "COM", "BO", 0), 38400);
            EXPECT_EQ(ReadIniInt(ini, "COM", "TIMING", -1), 1);
            EXPECT_NE(ReadIniInt(ini, "COM", "COM", 0), 0);
        }
        // Closing order: the window first, then the link, then the frame itself. g_pMonitorListWnd
        // is cleared by hand so the next Start records no old window.
        frame->close();
        frame->View()->ShutDownLink();
        frame.reset();
        g_pMonitorListWnd = nullptr;
        if (!c.saving) {
            // Closing the windows may have written their places into the file, so it is removed to
            // give the next case a start without one.
            std::filesystem::remove(ini);
            ResetLinkState();
            continue;
        }

        // Clears the in-memory link state so that the settings file is the only source of the port
        // on the next Start.
        ResetLinkState(); // a new process: nothing but the file remembers the port
        seam.Clear();
        Start();
        EXPECT_EQ(GetSerialPortPath(), sim.Device());
        EXPECT_EQ(g_SerialSettings.BO, 38400);
        EXPECT_EQ(ActiveLinkTiming(), LinkTiming::ReplyDriven);
        EXPECT_EQ(g_bConnected, 1) << "the start opened the chosen port";
        dlg = view()->PortDialog();
        // An empty listing, yet the port in use is shown and no box complains, because a port is
        // open.
        DlgComPort::SetPortEnumerator([] { return QStringList{}; });
        dlg->OnInitDialog();
        EXPECT_EQ(dlg->PortList()->currentText(), device) << "shown though the listing misses it";
        EXPECT_TRUE(seam.BoxTexts().isEmpty()) << "a port is in use: no complaint about the listing";
        dlg->OnCancel();
    }
}

// Window places are stored in the COM section. Restore falls back to the default offset when no
// file exists or when the saved place is on no screen.
TEST_F(ShellTest, WindowRectWithAndWithoutSettingsFile) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget w;
    w.resize(300, 200);
    // No settings file: the window moves to the default offset, keeps its own size, and nothing is
    // written.
    RestoreWindowRect(&w);
    EXPECT_EQ(w.geometry(), QRect(area.topLeft() + QPoint(10, 40), QSize(300, 200)));
    EXPECT_FALSE(FileExists(ini));
    // Place (40, 50) with size 320x240, saved and read back field by field.
    w.setGeometry(40, 50, 320, 240);
    SaveWindowRect(&w);
    EXPECT_EQ(ReadIniInt(ini, "COM", "TOP", 0), 50);
    EXPECT_EQ(ReadIniInt(ini, "COM", "LEFT", 0), 40);
    EXPECT_EQ(ReadIniInt(ini, "COM", "WIDTH", 0), 320);
    EXPECT_EQ(ReadIniInt(ini, "COM", "HEIGHT", 0), 240);
    // Disturbed, so that only the restore can bring back the saved rectangle.
    w.setGeometry(0, 0, 100, 100);
    RestoreWindowRect(&w);
    EXPECT_EQ(w.geometry(), QRect(40, 50, 320, 240)) << "the rectangle saved is the one restored";

    // A place on no screen (a monitor that was unplugged) falls back to a visible one.
    for (const QPoint& away : {QPoint(area.right() + 500, 50), QPoint(40, -900), QPoint(-2000, 60)}) {
        // Worked cases: 500 pixels right of the area, 900 above the top, and 2000 to the left of
        // the origin; each is saved and then restored.
        SCOPED_TRACE(away.x());
        w.setGeometry(QRect(away, QSize(320, 240)));
        SaveWindowRect(&w);
        w.setGeometry(0, 0, 100, 100);
        // Each off-screen save restores to the default offset. The widget keeps its current
        // 100x100 size rather than the saved 320x240.
        RestoreWindowRect(&w);
        EXPECT_EQ(w.geometry(), QRect(area.topLeft() + QPoint(10, 40), QSize(100, 100)));
    }
}

// The first main window beside the monitor-list window where the screen has room for both, else
// at the screen's right edge one title bar lower: the list window's title bar always stays
// clear, and with room for both neither window nor the main window's menu and tab strip is
// covered.
TEST_F(ShellTest, FirstMainWindowPlaceLeavesTheListWindowAndTheTabsClear) {
    // FirstMainWindowPlace is called as a pure function over several screen areas. The list window
    // sits where RestoreWindowRect first puts it, and the result is judged with frame allowances
    // added.
    struct Case {
        QRect area;
        bool beside;
    };
    // The first four areas have room for both windows side by side, one of them offset to x 1920
    // and one starting 27 pixels down. The last two do not.
    const Case cases[] = {
        {QRect(0, 0, 1600, 1000), true},    {QRect(0, 0, 1920, 1080), true}, {QRect(0, 27, 2560, 1413), true},
        {QRect(1920, 0, 1680, 1050), true}, {QRect(0, 0, 1366, 728), false}, {QRect(0, 0, 1024, 768), false},
    };
    const QSize first = CMainFrame::kFirstSize;
    const QSize minimum = CMainFrame::kMinimumSize;
    // Height of the main window's top strip that must stay uncovered.
    constexpr int kMenuAndTabs = 70; // the menu bar and the tab strip below it
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1x%2+%3+%4")
                         .arg(c.area.width())
                         .arg(c.area.height())
                         .arg(c.area.x())
                         .arg(c.area.y())
                         .toStdString());
        // The list window's first place, as RestoreWindowRect gives it.
        const QRect list(c.area.topLeft() + QPoint(10, kTitleBarAllowance), QSize(420, 690));
        // Called with the client rectangle of the list window, the first and minimum sizes, and
        // the area.
        const QRect main = FirstMainWindowPlace(c.area, list, first, minimum);
        // Grows a client rectangle to its outer frame: kFrameAllowance on the left, right and
        // bottom, and kTitleBarAllowance on the top for the title bar.
        const auto outer = [](const QRect& r) {
            return r.adjusted(-kFrameAllowance, -kTitleBarAllowance, kFrameAllowance, kFrameAllowance);
        };
        EXPECT_TRUE(c.area.contains(outer(main))) << "whole on the screen";
        EXPECT_GE(main.width(), minimum.width());
        EXPECT_GE(main.height(), minimum.height());
        // The strip across the top of the list window's outer frame, one title bar high.
        const QRect listTitle(outer(list).topLeft(), QSize(outer(list).width(), kTitleBarAllowance));
        EXPECT_FALSE(outer(main).intersects(listTitle)) << "the list window's title bar stays clear";
        // The top kMenuAndTabs pixels of the main window's client area.
        const QRect tabs(main.topLeft(), QSize(main.width(), kMenuAndTabs));
        // Beside means the outer frames do not overlap at all. Without room they must overlap,
        // which also places the list window over part of the menu and tabs.
        EXPECT_EQ(!outer(list).intersects(outer(main)), c.beside) << "side by side";
        EXPECT_EQ(!outer(list).intersects(tabs), c.beside) << "menu and tabs uncovered";
        if (c.beside) {
            EXPECT_EQ(main.top(), list.top()) << "level with the list window";
            // area.right() is the last pixel column, so +1 gives the edge. The width is the first
            // width, shortened to what fits between the window's left edge and the area's edge
            // less one frame allowance.
            EXPECT_EQ(main.width(),
                      std::min(first.width(), c.area.right() + 1 - kFrameAllowance - main.left()));
        } else {
            // Without room, the main window takes the minimum width and its outer frame ends
            // exactly at the area's right edge.
            EXPECT_EQ(main.width(), minimum.width()) << "as little as possible under the list window";
            EXPECT_EQ(outer(main).right(), c.area.right());
        }
    }
}

// Opened, moved, closed and the program started again: the window comes back exactly where it
// was, however often.
TEST_F(ShellTest, MonitorListWindowKeepsItsPlaceAcrossRestarts) {
    // Three runs in a row: the first sets the place and every later run must start there. Each run
    // also closes the window and reopens it through the menu.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // A place 70 pixels in and 90 down, sized 330x420, distinct from the default offset.
    const QRect place(area.left() + 70, area.top() + 90, 330, 420);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        Start();
        CDlgPageMonitor* list = g_pMonitorListWnd;
        ASSERT_NE(list, nullptr);
        // Only the first run moves the window; later runs must find it there from the settings
        // alone.
        if (run == 0) {
            list->setGeometry(place);
        } else {
            EXPECT_EQ(list->geometry(), place) << "at start";
        }
        // Closing the list window before the frame, so its place is kept; ID_MONITOR_LIST then
        // shows it again.
        list->close();
        frame->RouteCommand(ID_MONITOR_LIST);
        EXPECT_EQ(list->geometry(), place) << "reopened in the run";
        list->close();
        // Same close order as the restart tests: window, link, frame, then the global list
        // pointer.
        frame->close();
        frame->View()->ShutDownLink();
        frame.reset();
        g_pMonitorListWnd = nullptr;
    }
}

// The first size and minimum are limited to the screen's available area. A place set and then
// closed with the main window is restored on the next Start.
TEST_F(ShellTest, MainWindowOpensWholeAndComesBackWhereItWasLeft) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    Start();
    // boundedTo takes the smaller of each dimension, so on a small screen the minimum shrinks to
    // the area.
    EXPECT_EQ(frame->minimumSize(), CMainFrame::kMinimumSize.boundedTo(area.size()));
    const QSize first = CMainFrame::kFirstSize.boundedTo(area.size());
    EXPECT_LE(frame->width(), area.width());
    // One pixel of tolerance below the bounded first width.
    EXPECT_GE(frame->width(), std::min(first.width(), area.width()) - 1);
    EXPECT_TRUE(area.contains(frame->geometry().topLeft()));

    // 11 and 7 pixels over the minimum, so the restored size cannot be mistaken for the minimum.
    const QRect place(area.left() + 5, area.top() + 45, frame->minimumWidth() + 11,
                      frame->minimumHeight() + 7);
    frame->setGeometry(place);
    frame->close();
    frame->View()->ShutDownLink();
    frame.reset();
    g_pMonitorListWnd = nullptr;
    // Closing writes the WINDOW section: the width and MAXIMIZED 0 for a window that was not
    // maximized.
    EXPECT_EQ(ReadIniInt(ini, "WINDOW", "WIDTH", 0), place.width());
    EXPECT_EQ(ReadIniInt(ini, "WINDOW", "MAXIMIZED", -1), 0);

    // The second Start reads that section and restores the exact rectangle.
    Start();
    EXPECT_EQ(frame->geometry(), place);
}

// Covers the list window's grid: layout, cell formats, the empty state before any read, column
// widths after a resize, the timer gate, and closing as hiding.
TEST_F(ShellTest, MonitorListWindow) {
    Start();
    CDlgPageMonitor* list = g_pMonitorListWnd;
    CGridCtrl* grid = list->Grid();
    EXPECT_EQ(list->windowTitle(), QStringLiteral("监控列表"));
    // 22 rows, a header row and 21 value rows, with 3 columns.
    EXPECT_EQ(grid->GetRowCount(), 22);
    EXPECT_EQ(grid->GetColumnCount(), 3);
    EXPECT_EQ(grid->GetItemText(0, 1), QStringLiteral("状态值"));
    EXPECT_EQ(grid->GetItemText(8, 0), QStringLiteral("当前温度"));
    // All words zeroed but no read noted yet, so the value cells still show the dash.
    for (auto& w : g_MonitorBlock)
        w = 0;
    list->RefreshStatusValues();
    EXPECT_EQ(grid->GetItemText(1, 1), QStringLiteral("—")) << "no monitor read yet: no value";
    EXPECT_EQ(grid->GetItemText(21, 1), QStringLiteral("—"));
    // Marks the block as filled by a read; from then on zero words show as formatted values.
    NoteMonitorBlockFilled(); // a read that found every word 0
    list->RefreshStatusValues();
    EXPECT_EQ(grid->GetItemText(1, 1), QStringLiteral("0"));
    // Rows format the same zero differently: an integer, a value with one decimal, and an
    // eight-digit field.
    EXPECT_EQ(grid->GetItemText(8, 1), QStringLiteral("0.0"));
    EXPECT_EQ(grid->GetItemText(12, 1), QStringLiteral("00000000"));
    EXPECT_EQ(grid->GetItemText(21, 1), QStringLiteral("0"));

    // A 400x500 window gives columns of 100, 100 and 190 pixels and rows 30 high.
    list->resize(400, 500);
    QCoreApplication::processEvents();
    EXPECT_EQ(grid->GetColumnWidth(0), 100);
    EXPECT_EQ(grid->GetColumnWidth(1), 100);
    EXPECT_EQ(grid->GetColumnWidth(2), 190);
    EXPECT_EQ(grid->GetRowHeight(21), 30);

    // The timer refreshes only while monitoring.
    g_MonitorBlock[0] = 1234;
    // Word 0 feeds row 1. The timer leaves the cell alone while monitoring is off and shows 1234
    // once it is on.
    g_bMonitoring = 0;
    list->OnTimer();
    EXPECT_EQ(grid->GetItemText(1, 1), QStringLiteral("0"));
    g_bMonitoring = 1;
    list->OnTimer();
    EXPECT_EQ(grid->GetItemText(1, 1), QStringLiteral("1234"));
    g_bMonitoring = 0;

    // Closing keeps the place; the menu brings the window back there.
    list->move(120, 130);
    // frameGeometry includes the window frame, so the check compares the outer place the window
    // was closed at.
    const QRect closedAt = list->frameGeometry();
    list->close();
    EXPECT_FALSE(list->isVisible());
    // The global pointer still names the same object after close, since closing only hides it.
    EXPECT_EQ(g_pMonitorListWnd, list) << "closing only hides";
    // Moved while hidden, so only the reopen restoring the closed place can pass the check.
    list->move(0, 0);
    frame->RouteCommand(ID_MONITOR_LIST);
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(list->frameGeometry(), closedAt);
}

// Whole file as raw bytes; binary mode keeps line ends unchanged. A file that cannot be opened
// gives an empty string.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Save and open through the menu with the file dialogs answered by the recorder. Covers the
// filters, a name without extension, a good, a loose and a broken file, a failed save and dialogs
// with no answer queued.
TEST_F(ShellTest, SaveAndOpenParameterFilesThroughTheMenu) {
    Start();
    // The path has no extension and contains a space; the file must be written under exactly this
    // name.
    const std::string saved = dir + "/set without extension";
    // The queued answer is what the next file dialog returns.
    seam.QueueFileAnswer(QString::fromStdString(saved));
    frame->RouteCommand(ID_FILE_SAVE);
    ASSERT_FALSE(seam.Requests().empty());
    // The first request is the save dialog; the box reporting the write follows it.
    const SeamRequest& dialog = seam.Requests()[0];
    EXPECT_EQ(dialog.kind, SeamRequest::kSaveFile);
    EXPECT_EQ(dialog.caption, QStringLiteral("Save File"));
    ASSERT_EQ(dialog.filters.size(), 2);
    EXPECT_EQ(dialog.filters[0].label, QStringLiteral("ALL files(*.*)"));
    EXPECT_EQ(dialog.filters[1].label, QStringLiteral("*.XML"));
    EXPECT_TRUE(dialog.confirmOverwrite);
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("写入完成")});
    // A fresh document saves the factory defaults byte for byte.
    EXPECT_EQ(ReadBytes(saved), ReadBytes(std::string(MELSA_SOURCE_DIR) + "/tests/data/factory_defaults.xml"))
        << "saved under exactly the name typed, with the factory defaults";

    // Opening a good file replaces the store, refreshes every page and shows the path.
    std::string text = ReadBytes(saved);
    // rfind replaces the last entry with id 5 in the file. The new value 000003E8 is hex for 1000,
    // which PA row 5 must show after opening.
    const std::string pa5 = "<DATA id=\"5\" value=\"00000096\"/>";
    text.replace(text.rfind(pa5), pa5.size(), "<DATA id=\"5\" value=\"000003E8\"/>");
    const std::string edited = dir + "/edited.xml";
    std::ofstream(edited, std::ios::binary) << text;
    seam.Clear();
    // Opening the edited file replaces the store, refreshes all seven pages once and puts the path
    // in the title.
    seam.QueueFileAnswer(QString::fromStdString(edited));
    frame->RouteCommand(ID_FILE_OPEN);
    EXPECT_EQ(seam.Requests()[0].caption, QStringLiteral("Open File"));
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("读取完成")});
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 5), 1000);
    for (auto* p : pages)
        EXPECT_EQ(p->refreshes, 1);
    EXPECT_EQ(title(), kCaption + edited);

    // Entries not as a saved file writes them are read tolerantly, and counted.
    std::string loose = text;
    // 31 is the length of the entry being replaced. Its value becomes 12zz, which still reads as
    // hex 12, that is 18.
    loose.replace(loose.rfind("<DATA id=\"5\" value=\"000003E8\"/>"), 31, "<DATA id=\"5\" value=\"12zz\"/>");
    // 9 is the length of the text replaced, so only the attribute name becomes upper case and the
    // rest of entry 6 stays.
    loose.replace(loose.rfind("<DATA id=\"6\""), 9, "<DATA ID=");
    const std::string loosePath = dir + "/loose.xml";
    std::ofstream(loosePath, std::ios::binary) << loose;
    seam.Clear();
    seam.QueueFileAnswer(QString::fromStdString(loosePath));
    frame->RouteCommand(ID_FILE_OPEN);
    // The box counts two entries it could not read, while the store still takes what it could.
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("读取完成，其中 2 项无法读取")});
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 5), 0x12) << "read as it always was";
    // Back to the good file for the cases below.
    seam.Clear();
    // Reloads the good file and sets every count to 1, so the failed open below can be checked
    // against known values.
    seam.QueueFileAnswer(QString::fromStdString(edited));
    frame->RouteCommand(ID_FILE_OPEN);
    ASSERT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("读取完成")});
    for (auto* p : pages)
        p->refreshes = 1;

    // A failed open changes nothing: store, pages and caption stay.
    const std::string broken = dir + "/broken.xml";
    // Broken XML, ended inside an open P3 element.
    std::ofstream(broken, std::ios::binary) << "<root><PA><DATA id=\"5\" value=\"1\"/></PA><P4/><P3>";
    seam.Clear();
    seam.QueueFileAnswer(QString::fromStdString(broken));
    // The failed open leaves the store at 1000 and the pages unrefreshed, and the title keeps the
    // previous path.
    frame->RouteCommand(ID_FILE_OPEN);
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("读取失败")});
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 5), 1000);
    for (auto* p : pages)
        EXPECT_EQ(p->refreshes, 1);
    EXPECT_EQ(title(), kCaption + edited);

    // A save that cannot be written says so; cancelling a dialog does nothing.
    seam.Clear();
    // A folder that does not exist, so the write fails and says so.
    seam.QueueFileAnswer(QString::fromStdString(dir + "/no/such/folder/x.xml"));
    frame->RouteCommand(ID_FILE_SAVE);
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("写入失败")});
    seam.Clear();
    // No answer queued, so both dialogs come back without a file and neither raises a box.
    frame->RouteCommand(ID_FILE_OPEN);
    frame->RouteCommand(ID_FILE_SAVE);
    EXPECT_TRUE(seam.BoxTexts().isEmpty());
}

TEST_F(ShellTest, SaveAsWritesWhatSaveWritesOverAnExistingFileAndItsRecentEntryOpensIt) {
    // Save As over an existing file writes the same bytes a plain save writes. It also renames the
    // document and adds the file to the recent list, whose entry reopens it.
    Start();
    // Values that differ from the factory defaults, so the two files below start out different.
    g_ParameterValues.Set(ParameterGroup::PA, 5, 1234);
    g_ParameterValues.Set(ParameterGroup::P3, 0, -3);
    const std::string viaSave = dir + "/saved.xml";
    seam.QueueFileAnswer(QString::fromStdString(viaSave));
    frame->RouteCommand(ID_FILE_SAVE);
    ASSERT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("写入完成")});

    // An existing parameter file (the factory defaults) is replaced by the same bytes.
    const std::string existing = dir + "/existing.xml";
    std::filesystem::copy_file(std::string(MELSA_SOURCE_DIR) + "/tests/data/factory_defaults.xml", existing);
    // The copied defaults differ from what was saved, so a byte-equal result after Save As is a
    // real overwrite.
    ASSERT_NE(ReadBytes(existing), ReadBytes(viaSave));
    seam.Clear();
    seam.QueueFileAnswer(QString::fromStdString(existing));
    frame->RouteCommand(ID_FILE_SAVE_AS);
    // Two requests: the save dialog and then the box reporting the write.
    ASSERT_EQ(seam.Requests().size(), 2u);
    const SeamRequest& dialog = seam.Requests()[0];
    EXPECT_EQ(dialog.kind, SeamRequest::kSaveFile);
    EXPECT_EQ(dialog.caption, QStringLiteral("另存为"));
    // The dialog proposes a folder whose path ends with the program's folder name while the
    // document has no file yet.
    EXPECT_TRUE(dialog.folder.endsWith(QStringLiteral("/伺服控制器"))) << dialog.folder.toStdString();
    EXPECT_TRUE(dialog.confirmOverwrite);
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("写入完成")});
    EXPECT_EQ(ReadBytes(existing), ReadBytes(viaSave));
    EXPECT_EQ(doc->GetTitle(), QStringLiteral("existing.xml"));
    // The recent list holds the one file just written.
    EXPECT_EQ(frame->RecentFiles(), QStringList{QString::fromStdString(existing)});
    ASSERT_EQ(frame->RecentFileActions().size(), 1);
    // The MRU action with that ID stays hidden; the entry is reached through RecentFileActions.
    EXPECT_FALSE(frame->Action(ID_FILE_MRU_FILE1)->isVisible());

    // The next save-as proposes the new title; a failed one says so and keeps title and list.
    seam.Clear();
    // Now the dialog proposes the file just saved. A failed write keeps both the title and the
    // recent list.
    seam.QueueFileAnswer(QString::fromStdString(dir + "/no/such/folder/x.xml"));
    frame->RouteCommand(ID_FILE_SAVE_AS);
    EXPECT_TRUE(seam.Requests()[0].folder.endsWith(QStringLiteral("/existing.xml")));
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("写入失败")});
    EXPECT_EQ(doc->GetTitle(), QStringLiteral("existing.xml"));
    EXPECT_EQ(frame->RecentFiles(), QStringList{QString::fromStdString(existing)});

    // The recent entry opens the file as "打开" does: store and pages.
    g_ParameterValues.Set(ParameterGroup::PA, 5, 1);
    // The store is changed and a new document started, so only the recent entry's reopen can bring
    // back 1234 and -3.
    g_ParameterValues.Set(ParameterGroup::P3, 0, 1);
    const int refreshes = pages[2]->refreshes;
    doc->OnNewDocument();
    seam.Clear();
    // The entry runs the same open as the menu's open command: a box, the store refilled and one
    // more refresh of page 2.
    frame->RecentFileActions()[0]->trigger();
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("读取完成")});
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 5), 1234);
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::P3, 0), -3);
    EXPECT_EQ(pages[2]->refreshes, refreshes + 1);
    EXPECT_EQ(doc->GetTitle(), QStringLiteral("existing.xml"));

    // An entry whose file has gone says so and leaves the store alone.
    std::filesystem::remove(existing);
    // The store is changed after the file is removed; the failed open must leave the value 7
    // untouched.
    g_ParameterValues.Set(ParameterGroup::PA, 5, 7);
    seam.Clear();
    frame->RecentFileActions()[0]->trigger();
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("读取失败")});
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 5), 7);
}

// A write the drive refuses (exception 03) is said in the status bar and marks the row's value
// cell on the PA page and on the speed page; the mark goes with the next good write or read of it.
TEST_F(ShellTest, RefusedWriteIsSaidInTheStatusBarAndMarksTheRowUntilAGoodWriteOrRead) {
    // Runs with the real pages and a simulated drive on a link path, read from a settings file
    // written here. The status bar fields and the failure marks in two grids are checked.
    CTavroView::SetPageFactoryForTesting(nullptr); // the real pages
    const std::string link = dir + "/drive";
    ASSERT_TRUE(sim.Start({"--link", link}));
    // CRLF line ends, with only the COM and PORT keys. Start opens this link from the file.
    std::ofstream(ini, std::ios::binary) << "[COM]\r\nCOM=1\r\nPORT=" << link << "\r\n";
    Start();
    CLinkStatusBar* bar = frame->LinkStatusBar();
    ASSERT_NE(bar, nullptr);
    // The link field shows the path and the station.
    EXPECT_EQ(bar->LinkField()->text(), QString::fromStdString(link) + QStringLiteral(" 站号 1"));
    EXPECT_EQ(bar->TimingField()->text(), QStringLiteral("固定"));
    EXPECT_EQ(bar->StateField()->text(), QStringLiteral("已连接"));
    EXPECT_EQ(bar->FailedField()->text(), QStringLiteral("失败 0 次"));

    ParameterGroup group;
    int row = 0;
    // Looks up the group and catalogue row of PA-21; grid rows are one below catalogue rows
    // because of the header row.
    ASSERT_TRUE(FindParameter("PA-21", &group, &row));
    // Tab 2 holds the PA grid and tab 6 the speed page.
    auto* paPage = dynamic_cast<CDlgGridPage*>(view()->Page(2));
    auto* speedPage = dynamic_cast<CDlgModePage*>(view()->Page(6));
    ASSERT_TRUE(paPage && speedPage);
    int speedRow = 0;
    // Maps the catalogue row to the speed page's grid row: key k sits at row k + 1. If several
    // keys match, the last one wins.
    for (int k = 0; k < speedPage->Table().keyCount; ++k)
        if (speedPage->Table().keys[k].catalogueRow == row) speedRow = k + 1;
    // A speed row of 0 would mean PA-21 is not on that page.
    ASSERT_GT(speedRow, 0);
    // Both grids must carry the mark on the value column, column 2, for the row to count as
    // marked, and both must lack it for unmarked.
    const auto marked = [&] {
        return HasFailureMark(paPage->Grid(), row + 1, 2) && HasFailureMark(speedPage->Grid(), speedRow, 2);
    };
    const auto unmarked = [&] {
        return !HasFailureMark(paPage->Grid(), row + 1, 2) && !HasFailureMark(speedPage->Grid(), speedRow, 2);
    };
    const QString refusal = QStringLiteral("PA-21 写入失败：驱动器拒绝（非法数据值）");
    CGridCtrl* grid = paPage->Grid();
    // The grid counts fixed rows and columns and the table widget does not, so both are subtracted
    // to reach the same cell.
    QTableWidgetItem* cell =
        grid->TableWidget()->item(row + 1 - grid->GetFixedRowCount(), 2 - grid->GetFixedColumnCount());
    ASSERT_NE(cell, nullptr);

    struct Case {
        const char* name;
        std::function<void()> clear; // a good write or read of the row
    };
    // Two ways to clear the mark: a good write of 300 to the same cell, or a read of all
    // parameters.
    const Case cases[] = {
        {"good write",
         [&] {
             paPage->Grid()->SetItemText(row + 1, 2, QStringLiteral("300"));
             paPage->CommitValueCell(row + 1, 2);
         }},
        {"read of all parameters", [&] { frame->RouteCommand(ID_SYNC_DATA); }},
    };
    // Running count of refused operations, which the failed field must show after each one.
    int failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Arms the simulator to refuse the next write, which the test names exception 03, before
        // the write of 250 below.
        sim.Control("fault exception=3:21:1");
        sim.ClearLog();
        // SetItemText followed by CommitValueCell is how these tests enter a value, causing a
        // write.
        paPage->Grid()->SetItemText(row + 1, 2, QStringLiteral("250"));
        paPage->CommitValueCell(row + 1, 2);
        ++failures;
        // Waits for the failed count, since the write completes on the worker and reaches the
        // window later.
        ASSERT_TRUE(WaitUntil(
            [&] { return bar->FailedField()->text() == QStringLiteral("失败 %1 次").arg(failures); }));
        EXPECT_EQ(bar->MessageField()->text(), refusal);
        EXPECT_TRUE(marked());
        EXPECT_TRUE(cell->toolTip().startsWith(QStringLiteral("写入失败：驱动器拒绝（非法数据值）")));
        // A refusal is an answer from the drive: the link stays connected and no reconnect starts.
        EXPECT_EQ(bar->StateField()->text(), QStringLiteral("已连接")) << "the drive answered";
        EXPECT_FALSE(view()->ReconnectTimerActive()) << "the drive answered";

        // Runs this case's good operation; the marks and the tooltip text must go once it
        // completes.
        c.clear();
        ASSERT_TRUE(WaitUntil(unmarked));
        EXPECT_FALSE(cell->toolTip().contains(QStringLiteral("写入失败")));
    }
    // The read of all parameters says what it read, or which block the drive refused and why.
    EXPECT_TRUE(WaitUntil([&] { return bar->MessageField()->text() == QStringLiteral("已读取 161 项"); }));
    // Arms a refusal for a block read. The failed count then reaches 3: two refused writes and
    // this refused read.
    sim.Control("fault exception=4:53:1");
    frame->RouteCommand(ID_SYNC_DATA);
    EXPECT_TRUE(WaitUntil([&] {
        return bar->MessageField()->text() ==
               QStringLiteral("同步数据失败：PA-53～PA-55 驱动器拒绝（从站设备故障）");
    }));
    EXPECT_EQ(bar->FailedField()->text(), QStringLiteral("失败 3 次"));
}

// A journal held by another program: the window's writes go on, the status bar says that they
// wait beside the journal, and once it is free they are in it and the bar says nothing more.
TEST_F(ShellTest, AJournalHeldByAnotherProgramIsSaidInTheStatusBarUntilItIsFree) {
    // A journal locked for writing by another holder must not delay drive writes. The status bar
    // shows the wait while the lock is held, and the change reaches the journal after release.
    CTavroView::SetPageFactoryForTesting(nullptr); // the real pages
    const QString journalPath = QString::fromStdString(dir + "/journal.sqlite");
    journal::SetDefaultJournalPath(journalPath);
    // Opened once to create the journal before recording starts.
    ASSERT_TRUE(journal::Journal(journalPath).Open());
    journal::StartRecording();
    // A guard whose destructor ends recording and clears the default path even when an ASSERT
    // returns early.
    struct StopRecording {
        ~StopRecording() {
            journal::StopRecording();
            journal::SetDefaultJournalPath({});
        }
    } stopRecording;
    const std::string link = dir + "/drive";
    ASSERT_TRUE(sim.Start({"--link", link}));
    std::ofstream(ini, std::ios::binary) << "[COM]\r\nCOM=1\r\nPORT=" << link << "\r\n";
    Start();
    CLinkStatusBar* bar = frame->LinkStatusBar();
    ASSERT_NE(bar, nullptr);
    // The journal field starts hidden while nothing is waiting.
    EXPECT_TRUE(bar->JournalField()->isHidden());

    ParameterGroup group;
    int row = 0;
    ASSERT_TRUE(FindParameter("PA-21", &group, &row));
    auto* paPage = dynamic_cast<CDlgGridPage*>(view()->Page(2));
    ASSERT_NE(paPage, nullptr);
    // Holds the write lock while the cell is committed below.
    WriteLockHolder lock(journalPath);
    ASSERT_TRUE(lock.Held());
    paPage->Grid()->SetItemText(row + 1, 2, QStringLiteral("300"));
    paPage->CommitValueCell(row + 1, 2);
    // Function 16 is the Modbus write of multiple registers. Its arrival at PA-21's register shows
    // the write went out while the journal was locked.
    ASSERT_TRUE(sim.WaitForRequests([&](const std::vector<SimRequest>& log) {
        return std::any_of(log.begin(), log.end(), [&](const SimRequest& r) {
            return r.function == 16 && r.reg == RegisterAddress(group, row);
        });
    })) << "the write does not wait for the journal";
    // The field appears with the held-journal text once the write's record cannot be stored.
    ASSERT_TRUE(WaitUntil([&] {
        return !bar->JournalField()->isHidden() &&
               bar->JournalField()->text().contains(QStringLiteral("占用"));
    }));

    // After release the field hides again, and a read-only reader finds exactly one change: 300,
    // marked as written.
    lock.Release();
    ASSERT_TRUE(WaitUntil([&] { return bar->JournalField()->isHidden(); }));
    journal::Journal reader(journalPath, journal::Journal::Access::ReadOnly);
    const QList<journal::ChangeRecord> rows = reader.Changes({}, 0, -1);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].written, 300);
    EXPECT_EQ(rows[0].result, journal::WriteResult::Written);
}

TEST_F(ShellTest, ConnectionCycleAgainstTheSimulator) {
    // Full cycle on one link path: a start from the settings file, a full read, monitoring through
    // the probe, a drive loss, then recovery with no user action.
    const std::string link = dir + "/drive";
    ASSERT_TRUE(sim.Start({"--link", link}));
    std::ofstream(ini, std::ios::binary) << "[COM]\r\nCOM=1\r\nPORT=" << link << "\r\n";
    Start();
    EXPECT_EQ(title(), kCaption + "串口打开成功");

    // "同步数据" fills the store and refreshes the pages.
    for (int r = 0; r < RowCount(ParameterGroup::PA); ++r)
        g_ParameterValues.Set(ParameterGroup::PA, r, -7);
    frame->RouteCommand(ID_SYNC_DATA);
    // Page 0 refreshed once means the full read completed; PA row 0 then holds the simulator's
    // 793.
    ASSERT_TRUE(WaitUntil([&] { return pages[0]->refreshes == 1; }));
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 0), 793);
    EXPECT_EQ(title(), kCaption + "串口连接成功");

    // Monitoring through the monitor tab's probe.
    ClickTab(0);
    // Leaving tab 3 and returning runs the tab change that queues the probe.
    ClickTab(3);
    // Word 18 above 250 shows that monitor reads are arriving with live values.
    ASSERT_TRUE(WaitUntil([] { return g_bMonitoring == 1 && g_MonitorBlock[18] > 250; }));
    // The count reaches 3, one refresh beyond the two full reads that the tests name.
    ASSERT_TRUE(WaitUntil([&] { return pages[0]->refreshes == 3; })) << "a good probe reads all groups";

    // The drive goes away: the link reports it and starts reconnecting.
    sim.Kill();
    // Killing the simulator makes the link fail. It starts the 1000 ms reconnect timer, stops
    // monitoring and shows the disconnect status.
    ASSERT_TRUE(WaitUntil([&] { return view()->ReconnectTimerActive(); }));
    EXPECT_EQ(view()->ReconnectTimerInterval(), 1000);
    EXPECT_EQ(g_bMonitoring, 0);
    EXPECT_TRUE(WaitUntil([&] { return title() == kCaption + "串口连接断开"; }));

    // It comes back on the same device: monitoring and a fresh read, without any click.
    const int refreshesBefore = pages[0]->refreshes;
    // A new simulator on the same link path. Up to 20 seconds are allowed for the timer's probes
    // to find it.
    ASSERT_TRUE(sim.Start({"--link", link}));
    ASSERT_TRUE(WaitUntil([&] { return g_bMonitoring == 1 && pages[0]->refreshes > refreshesBefore; },
                          std::chrono::seconds(20)));
    // A request to register 0x220 must reach the new simulator.
    EXPECT_TRUE(sim.WaitForRequests([](const std::vector<SimRequest>& log) {
        return std::any_of(log.begin(), log.end(), [](const SimRequest& r) { return r.reg == 0x220; });
    }));
    // Recovery ends with the timer stopped and the success status in the title.
    EXPECT_TRUE(WaitUntil([&] { return !view()->ReconnectTimerActive(); }));
    EXPECT_TRUE(WaitUntil([&] { return title() == kCaption + "串口连接成功"; }));
}

// Calls from another thread to the window thread: each runs there, in the order posted, and a
// call whose object is gone by then never runs.
TEST(UiThreadTest, CallsFromAnotherThreadRunOnTheWindowThreadInOrder) {
    // Calls posted from a second thread run on this thread in the order posted. A call whose
    // context object is deleted first never runs.
    QObject context;
    auto doomed = std::make_unique<QObject>();
    QObject* doomedPtr = doomed.get();
    // Only written by the posted calls, which run on this thread, so no lock is needed.
    std::vector<int> order; // touched on the window thread only
    std::vector<bool> onWindowThread;
    bool doomedRan = false;
    QThread* windowThread = QThread::currentThread();
    // Posts 50 numbered calls, one call tied to the doomed object, and a final RunOnUiThread call
    // that appends 50.
    std::thread poster([&] {
        for (int i = 0; i < 50; ++i)
            PostToUiThread(&context, [&, i] {
                order.push_back(i);
                onWindowThread.push_back(QThread::currentThread() == windowThread);
            });
        PostToUiThread(doomedPtr, [&] { doomedRan = true; });
        RunOnUiThread(&context, [&] { order.push_back(50); });
    });
    // Joined before this thread handles any event, so every call is still pending.
    poster.join();
    // Deleted while its call is still pending.
    doomed.reset(); // before the window thread handles any of the calls
    // The calls can run only while this thread handles events, here inside WaitUntil; 51 entries
    // are the numbered calls plus the final one.
    ASSERT_TRUE(WaitUntil([&] { return order.size() == 51; }));
    for (int i = 0; i <= 50; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_EQ(std::count(onWindowThread.begin(), onWindowThread.end(), false), 0);
    // One more pass of the event loop, so a pending call on the deleted object would have had its
    // chance to run.
    QCoreApplication::processEvents();
    EXPECT_FALSE(doomedRan);
}

TEST(UiThreadTest, WaitingCallReturnsOnceTheHandlerHasRun) {
    // RunOnUiThreadAndWait must block the caller until the handler has run on this thread, then
    // return true.
    QObject context;
    std::atomic<bool> handled{false};
    std::atomic<bool> returned{false};
    bool answer = false;
    // The caller blocks inside the call until this thread handles the posted handler, which
    // happens while WaitUntil runs below.
    std::thread caller([&] {
        answer = RunOnUiThreadAndWait(&context, [&] { handled = true; });
        returned = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
    caller.join();
    EXPECT_TRUE(answer);
    EXPECT_TRUE(handled);
}

// The exclusive flag of a terminal: 1 set, 0 clear, -1 the device cannot be opened at all. (An
// open refused with EBUSY is the flag seen by an ordinary user.)
int ExclusiveFlag(const std::string& device) {
    // Non-blocking so the open does not wait for carrier, and O_NOCTTY so the terminal does not
    // become the controlling one.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // EBUSY is the refusal an exclusive terminal gives an ordinary user, so it counts as set; any
    // other failure gives -1.
    if (fd < 0) return errno == EBUSY ? 1 : -1;
    int exclusive = -1;
    // TIOCGEXCL reads the exclusive flag; if the ioctl fails, the result is -1.
    if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) exclusive = -1;
    ::close(fd);
    return exclusive;
}

// SIGTERM, SIGINT and SIGHUP end the program the way closing its window does: the port is
// closed and its exclusive flag cleared, so that another program can open it at once; the exit
// code names the signal.
TEST(WindowSignalTest, SignalsEndTheProgramAndReleaseThePort) {
    // Each signal gets a fresh simulator and a fresh temporary copy of the program, so no
    // settings, journal or port state carries over between cases.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        SimulatorProcess sim;
        ASSERT_TRUE(sim.Start());
        const std::string dir = MakeTempDir();
        // A copy of the program keeps its settings and journal beside it.
        std::filesystem::copy_file(MELSA_APP_PATH, dir + "/melsa");
        // The settings name the simulator's device with TIMING 1, so the program opens that port
        // as soon as it starts.
        std::ofstream(dir + "/Melsa.ini") << "[COM]\nCOM=1\nPORT=" << sim.Device() << "\nTIMING=1\n";
        // The child becomes the program; the parent watches the port and sends the signal.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Offscreen platform so the child runs without a display; MELSA_JOURNAL is removed
            // from its environment.
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            unsetenv("MELSA_JOURNAL");
            // Both output streams go to a file whose text is printed if a check fails.
            const int log = ::open((dir + "/output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 1);
            dup2(log, 2);
            ExecProgram({dir + "/melsa"});
        }
        // The program opens the port when it starts.
        EXPECT_TRUE(WaitUntil([&] { return ExclusiveFlag(sim.Device()) == 1; }))
            << ReadFileText(dir + "/output");
        // Sent only after the flag shows the port open, so the signal arrives while the program
        // holds it.
        kill(pid, signal);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // WIFEXITED means the program ended through its own exit, not killed by the signal.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself: " << ReadFileText(dir + "/output");
        // Worked example: SIGTERM is 15, so the exit code is 143.
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
        // After exit the exclusive flag reads 0, so the next open of the port succeeds.
        EXPECT_EQ(ExclusiveFlag(sim.Device()), 0) << "the port is free for the next program";
        sim.Stop();
        std::filesystem::remove_all(dir);
    }
}

} // namespace
