// The window thread keeps handling events while a test waits (QTest::qWaitFor): the worker hands
// every completion to it and waits until it has been handled.
//
// Comparing the program's values with the drive's and downloading the difference
// ("比较并下发参数..."), the difference marks of the parameter pages and their undo, through the
// real frame, view, worker and the drive simulator.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "modepages/DlgModePage.h"
#include "parameters/Catalogue.h"
#include "parameters_ui/DlgDownload.h"
#include "parameters_ui/DlgGridPage.h"
#include "parameters/DriveValues.h"
#include "parameters_ui/PageEdits.h"
#include "parameters/ParameterFile.h"
#include "widgets/GridCtrl.h"
#include "widgets/MessageSeam.h"
#include "shell/MainFrame.h"
#include "shell/TavroDoc.h"
#include "shell/TavroView.h"
#include "widgets/UIxTabCtrl.h"

namespace {

// Pairs a catalogue group with a zero-based row in it, so that row 20 of PA is PA-21. Register()
// maps the pair to the drive register that the simulator log reports.
struct RowRef {
    ParameterGroup group;
    int row;
    int Register() const { return RegisterAddress(group, row); }
};

// Looks up a number such as "PA-5". When the lookup fails, the test is marked failed and the
// returned ref keeps group PA with row -1.
RowRef Row(const char* number) {
    RowRef ref{ParameterGroup::PA, -1};
    EXPECT_TRUE(FindParameter(number, &ref.group, &ref.row)) << number;
    return ref;
}

// A value inside the row's range that differs from its factory default.
int32_t OtherValue(RowRef r) {
    // Steps one away from the factory default, upward unless the default already sits at the
    // maximum. For example, default 100 with maximum 2000 gives 101, and default 2000 with maximum
    // 2000 gives 1999.
    const ParameterRow& row = GetParameterRow(r.group, r.row);
    return row.factoryDefault < row.maximum ? row.factoryDefault + 1 : row.factoryDefault - 1;
}

// Each test builds its own document, frame and simulator. Tests that call StartConnected have a
// live link to the simulator; the others run without a port.
class DownloadTest : public LinkStateFixture {
  protected:
    // The view's link is shut down while the frame still exists. The frame was built with
    // doc.get(), so it is destroyed before the document it points to, and the simulator stops only
    // after nothing can send to it.
    void TearDown() override {
        if (frame) frame->View()->ShutDownLink();
        frame.reset();
        doc.reset();
        sim.Stop();
        LinkStateFixture::TearDown();
    }

    // The simulator as the stored port, then the program's windows, which open it at start.
    void StartConnected() {
        // The port is opened to store the simulator as the saved port and then closed again. The
        // view's OnInitialUpdate has to connect by itself, which the g_bConnected check below
        // confirms.
        ASSERT_TRUE(OpenSimulatorPort(sim));
        g_SerialPort.Close();
        doc = std::make_unique<CTavroDoc>();
        doc->OnNewDocument();
        frame = std::make_unique<CMainFrame>(doc.get());
        frame->View()->OnInitialUpdate();
        frame->show();
        frame->activateWindow();
        // Later steps click and type into the frame, so it must be the active window first.
        ASSERT_TRUE(QTest::qWaitForWindowActive(frame.get()));
        ASSERT_EQ(g_bConnected, 1);
    }
    CTavroView* View() const { return frame->View(); }
    // The view's page index equals the group's enum value.
    CDlgGridPage* GridPage(ParameterGroup group) const {
        return static_cast<CDlgGridPage*>(View()->Page(static_cast<int>(group)));
    }

    // Writes a parameter file of the factory defaults with the given rows changed, and opens it
    // through the menu.
    void OpenFileWith(const std::vector<std::pair<RowRef, int32_t>>& changes) {
        // Starting from the factory defaults means that only the listed rows differ from a drive
        // that still holds its defaults.
        ParameterSet set = ParameterSet::FactoryDefaults();
        for (const auto& [ref, value] : changes)
            set.Set(ref.group, ref.row, value);
        const std::string path = SettingsDir() + "/set.xml";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the menu command reads it.
        std::ofstream(path, std::ios::binary) << FormatParameterFile(set);
        // The seam answers the open-file dialog with this path. The last message box must report a
        // completed read.
        seam.QueueFileAnswer(QString::fromStdString(path));
        frame->RouteCommand(ID_FILE_OPEN);
        ASSERT_EQ(seam.BoxTexts().back(), QStringLiteral("读取完成"));
    }
    // Reads the drive with "同步数据" and waits until its values have arrived.
    void SyncFromDrive() {
        // Forget() clears the earlier read, so HasBeenRead() turns true only for this sync. The
        // wait also requires that no read commands are still queued.
        g_DriveValues.Forget();
        frame->RouteCommand(ID_SYNC_DATA);
        ASSERT_TRUE(QTest::qWaitFor(
            [] { return g_DriveValues.HasBeenRead() && Pool().QueuedCount(kCommandIntRead) == 0; }, 15000));
        // Lets the window thread handle the completion of the last read before the test goes on.
        QTest::qWait(20);
    }
    CDlgDownload* OpenCompare() {
        // The dialog can take a while to appear because the command may read the drive first, as
        // the next test checks. Otherwise nullptr is returned.
        frame->RouteCommand(ID_COMPARE_DOWNLOAD);
        EXPECT_TRUE(QTest::qWaitFor(
            [this] { return View()->DownloadDialog() && View()->DownloadDialog()->isVisible(); }, 15000));
        return View()->DownloadDialog();
    }
    // The download is over and the worker is done with its last command. Monitoring may go on
    // meanwhile, so the queue itself need never be empty.
    bool WaitDownloadEnd(CDlgDownload* dlg) {
        // A finished dialog alone is not enough, because the worker may still be running its last
        // write-and-verify command. The second wait covers that.
        return QTest::qWaitFor([dlg] { return !dlg->IsRunning(); }, 20000) &&
               QTest::qWaitFor([] { return Pool().QueuedCount(kCommandWriteVerify) == 0; }, 5000);
    }
    // A catalogue row sits one row lower in the grid, and column 2 holds the value.
    bool Marked(RowRef r) const { return HasDifferenceMark(GridPage(r.group)->Grid(), r.row + 1, 2); }

    CMessageSeamRecorder seam;
    SimulatorProcess sim;
    std::unique_ptr<CTavroDoc> doc;
    std::unique_ptr<CMainFrame> frame;
};

TEST_F(DownloadTest, CommandSitsLastInTheLinkMenuAfterASeparator) {
    StartConnected();
    QAction* action = frame->Action(ID_COMPARE_DOWNLOAD);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text(), QStringLiteral("比较并下发参数..."));
    EXPECT_TRUE(action->isEnabled());
    QMenu* menu = nullptr;
    for (QObject* o : frame->Action(ID_COM_CONNECT)->associatedObjects())
        if (auto* m = qobject_cast<QMenu*>(o)) menu = m;
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), QStringLiteral("通讯(&E)"));
    const QList<QAction*> items = menu->actions();
    ASSERT_GE(items.size(), 5);
    // The last group before 波形采集... and 驱动器列表..., which end the menu after a separator of
    // their own.
    EXPECT_EQ(items[items.size() - 4], action);
    EXPECT_TRUE(items[items.size() - 5]->isSeparator());
    EXPECT_TRUE(items[items.size() - 3]->isSeparator());
    EXPECT_EQ(items[items.size() - 2]->text(), QStringLiteral("波形采集..."));
    EXPECT_EQ(items.back()->text(), QStringLiteral("驱动器列表..."));
    EXPECT_FALSE(frame->Action(ID_DOWNLOAD_PARAMS)->isEnabled()) << "the old command stays grey";
    EXPECT_FALSE(frame->Action(ID_FACTORY_RESET)->isEnabled());
}

// No StartConnected here, so there is no port. The command only shows a message box, opens no
// dialog and queues nothing.
TEST_F(DownloadTest, WithoutAPortTheCommandOnlyAsksForOne) {
    doc = std::make_unique<CTavroDoc>();
    frame = std::make_unique<CMainFrame>(doc.get());
    frame->View()->OnInitialUpdate();
    frame->RouteCommand(ID_COMPARE_DOWNLOAD);
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("串口尚未连接，请连接成功后开始操作！")});
    EXPECT_EQ(View()->DownloadDialog(), nullptr);
    EXPECT_EQ(Pool().QueuedCount(), 0u);
}

TEST_F(DownloadTest, ReadOnlyAndActionRowsAndValuesOutOfRangeCannotBeTicked) {
    struct Case {
        const char* number;
        int32_t value;
        bool blocked;
    };
    const Case cases[] = {
        {"PA-2", 0, true},    {"PA-60", 1, true}, {"PA-61", 1, true},       {"PA-5", 150, false},
        {"PA-5", 2001, true}, {"PA-5", 4, true},  {"P3-13", -32768, false},
    };
    // A case is blocked when DownloadBlockReason gives a non-empty text. PA-5 accepts 150 but
    // rejects both 2001 and 4.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.number) + " " + std::to_string(c.value));
        const RowRef r = Row(c.number);
        g_ParameterValues.Set(r.group, r.row, c.value);
        EXPECT_EQ(!DownloadBlockReason(r.group, r.row).isEmpty(), c.blocked);
    }
}

// A file with three changed rows and one out of range; the drive not read yet in this run.
TEST_F(DownloadTest, DownloadsTheTickedRowsAndVerifiesEach) {
    StartConnected();
    const RowRef a = Row("PA-5"), b = Row("P3-13"), c = Row("P4-2"), bad = Row("PA-14");
    // One above the maximum puts this row out of range on purpose.
    const int32_t badValue = GetParameterRow(bad.group, bad.row).maximum + 1;
    OpenFileWith({{a, OtherValue(a)}, {b, OtherValue(b)}, {c, OtherValue(c)}, {bad, badValue}});
    // The file was opened without a sync, so there are no drive values to compare with yet.
    EXPECT_FALSE(g_DriveValues.HasBeenRead());
    EXPECT_FALSE(Marked(a)) << "nothing to compare with before the drive was read";

    CDlgDownload* dlg = OpenCompare();
    ASSERT_NE(dlg, nullptr);
    EXPECT_TRUE(g_DriveValues.HasBeenRead()) << "the drive was read first";
    EXPECT_EQ(g_ParameterValues.Get(a.group, a.row), OtherValue(a)) << "the file's values stay";
    ASSERT_EQ(dlg->EntryCount(), 4);
    for (RowRef r : {a, b, c})
        EXPECT_TRUE(dlg->IsTicked(dlg->FindEntry(r.group, r.row))) << "all ticked";
    const int badEntry = dlg->FindEntry(bad.group, bad.row);
    ASSERT_GE(badEntry, 0);
    // An out-of-range row cannot be ticked: SetTicked is ignored, the new value is shown in red,
    // and the drive column still shows the default read from the simulator.
    EXPECT_FALSE(dlg->EntryAt(badEntry).tickable);
    dlg->SetTicked(badEntry, true);
    EXPECT_FALSE(dlg->IsTicked(badEntry));
    EXPECT_EQ(dlg->Table()->item(badEntry, CDlgDownload::kColNew)->foreground().color(), QColor(Qt::red));
    EXPECT_EQ(dlg->Table()->item(badEntry, CDlgDownload::kColDrive)->text(),
              QString::number(GetParameterRow(bad.group, bad.row).factoryDefault));
    for (RowRef r : {a, b, c, bad})
        EXPECT_TRUE(Marked(r)) << "the rows the file changes are marked";

    // Unticking c leaves two rows to write, so c and bad both count as skipped.
    dlg->SetTicked(dlg->FindEntry(c.group, c.row), false);
    // Monitoring is switched on during the download so the test can check that it survives.
    g_bMonitoring = 1;
    sim.ClearLog();
    QTest::mouseClick(dlg->DownloadButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitDownloadEnd(dlg));

    const std::vector<SimRequest> log = sim.Requests();
    const std::vector<SimRequest> writes = Writes(log);
    // Writes arrive in no fixed order, so both register lists are sorted before they are compared.
    ASSERT_EQ(writes.size(), 2u) << "exactly the two ticked rows";
    std::vector<int> written = {writes[0].reg, writes[1].reg};
    std::sort(written.begin(), written.end());
    std::vector<int> expected = {a.Register(), b.Register()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);
    for (RowRef r : {a, b}) {
        // Each write is followed by a read of that register.
        const auto w = std::find_if(log.begin(), log.end(), [&](const SimRequest& q) {
            return q.function == 16 && q.reg == r.Register();
        });
        ASSERT_NE(w, log.end());
        ASSERT_NE(w + 1, log.end());
        EXPECT_EQ((w + 1)->function, 3);
        EXPECT_EQ((w + 1)->reg, r.Register());
        EXPECT_EQ((w + 1)->count, 1);
        EXPECT_EQ(w->values, std::vector<int>{OtherValue(r)});
    }
    EXPECT_EQ(dlg->VerifiedCount(), 2);
    EXPECT_EQ(dlg->FailedCount(), 0);
    EXPECT_EQ(dlg->SkippedCount(), 2);
    EXPECT_TRUE(dlg->SummaryText().startsWith(QStringLiteral("写入并校验 2 项，失败 0 项，跳过 2 项")));
    // The progress bar counts only the rows that were actually written.
    EXPECT_EQ(dlg->Progress()->value(), 2);
    const int aEntry = dlg->FindEntry(a.group, a.row);
    EXPECT_EQ(dlg->Table()->item(aEntry, CDlgDownload::kColDrive)->text(), QString::number(OtherValue(a)))
        << "the drive's value as read back";
    EXPECT_EQ(dlg->Table()->item(aEntry, CDlgDownload::kColState)->text(), QStringLiteral("已写入并校验"));

    EXPECT_FALSE(Marked(a)) << "written and verified: the mark clears";
    EXPECT_FALSE(Marked(b));
    EXPECT_TRUE(Marked(c)) << "not written";
    EXPECT_TRUE(Marked(bad));
    EXPECT_EQ(g_bMonitoring, 1) << "monitoring goes on";
    // The last logged request going back to register 0x1000 is taken as the sign that monitor
    // reads have resumed.
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            const auto l = sim.Requests();
            return !l.empty() && l.back().reg == 0x1000;
        },
        10000))
        << "monitor reads resume";
}

TEST_F(DownloadTest, CancelStopsBeforeTheNextRow) {
    StartConnected();
    SyncFromDrive();
    const RowRef rows[] = {Row("PA-5"), Row("PA-40"), Row("PA-41")};
    for (RowRef r : rows)
        g_ParameterValues.Set(r.group, r.row, OtherValue(r));
    CDlgDownload* dlg = OpenCompare();
    ASSERT_NE(dlg, nullptr);
    ASSERT_EQ(dlg->EntryCount(), 3);
    int finished = 0;
    // Clicks Cancel from inside the first rowFinished. If the later rows were not stopped,
    // finished would pass 1 and more writes would show up.
    QObject::connect(dlg, &CDlgDownload::rowFinished, dlg, [&] {
        if (++finished == 1) QTest::mouseClick(dlg->CancelButton(), Qt::LeftButton);
    });
    sim.ClearLog();
    dlg->StartDownload();
    ASSERT_TRUE(WaitDownloadEnd(dlg));
    // Gives any stray write or completion time to arrive before the counts are checked.
    QTest::qWait(300); // nothing more may arrive
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(Writes(sim.Requests()).size(), 1u);
    EXPECT_EQ(dlg->VerifiedCount(), 1);
    EXPECT_EQ(dlg->SkippedCount(), 2);
    EXPECT_TRUE(dlg->isVisible()) << "the summary stays on screen";
    // The first Cancel only stopped the run; a second one closes the dialog.
    QTest::mouseClick(dlg->CancelButton(), Qt::LeftButton);
    EXPECT_FALSE(dlg->isVisible());
}

// After a cancel the rows left stay ticked and 下发 sends them; the row already verified is not
// sent again, and with nothing left 下发 is off.
TEST_F(DownloadTest, RowsLeftByACancelCanBeDownloadedAgain) {
    StartConnected();
    SyncFromDrive();
    const RowRef rows[] = {Row("PA-5"), Row("PA-40"), Row("PA-41")};
    for (RowRef r : rows)
        g_ParameterValues.Set(r.group, r.row, OtherValue(r));
    CDlgDownload* dlg = OpenCompare();
    ASSERT_NE(dlg, nullptr);
    ASSERT_EQ(dlg->EntryCount(), 3);
    // The connection is kept so that it can be removed before the second run. Otherwise the
    // resumed download would be cancelled again after its first row.
    QMetaObject::Connection cancelAfterFirst = QObject::connect(dlg, &CDlgDownload::rowFinished, dlg, [dlg] {
        QTest::mouseClick(dlg->CancelButton(), Qt::LeftButton);
    });
    dlg->StartDownload();
    ASSERT_TRUE(WaitDownloadEnd(dlg));
    QObject::disconnect(cancelAfterFirst);
    ASSERT_EQ(dlg->VerifiedCount(), 1);
    EXPECT_TRUE(dlg->DownloadButton()->isEnabled()) << "two rows are left";
    int left = 0, firstRegister = -1;
    for (int i = 0; i < 3; ++i) {
        // The verified row is unticked, and the rest stay ticked. Its register is kept to show
        // that it is not written again.
        if (dlg->EntryAt(i).state == CDlgDownload::Entry::kVerified) {
            EXPECT_FALSE(dlg->IsTicked(i)) << i;
            firstRegister = RegisterAddress(dlg->EntryAt(i).group, dlg->EntryAt(i).row);
        } else {
            EXPECT_TRUE(dlg->IsTicked(i)) << i;
            ++left;
        }
    }
    EXPECT_EQ(left, 2);

    sim.ClearLog();
    QTest::mouseClick(dlg->DownloadButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitDownloadEnd(dlg));
    const std::vector<SimRequest> writes = Writes(sim.Requests());
    ASSERT_EQ(writes.size(), 2u) << "only the rows left";
    for (const SimRequest& w : writes)
        EXPECT_NE(w.reg, firstRegister) << "the verified row is not sent again";
    // The count carries over between runs: 1 from the first run plus 2 from this one.
    EXPECT_EQ(dlg->VerifiedCount(), 3);
    EXPECT_EQ(dlg->SkippedCount(), 0);
    EXPECT_FALSE(dlg->DownloadButton()->isEnabled()) << "nothing left";
}

TEST_F(DownloadTest, MarksFollowEditsWritesAndReads) {
    StartConnected();
    SyncFromDrive();
    CDlgGridPage* page = GridPage(ParameterGroup::PA);
    const RowRef r = Row("PA-5");
    EXPECT_FALSE(Marked(r));

    // An edit differs from the drive until its write has succeeded.
    page->Grid()->SetItemText(r.row + 1, 2, QString::number(OtherValue(r)));
    // Committing the cell marks the row and queues a write. The mark stays until that write
    // succeeds.
    page->CommitValueCell(r.row + 1, 2);
    EXPECT_TRUE(Marked(r));
    // The same cell seen through the table widget is one row and one column lower. Its tooltip
    // shows the drive's value.
    EXPECT_EQ(page->Grid()->TableWidget()->item(r.row, 1)->toolTip(),
              QStringLiteral("驱动器中的值：%1").arg(GetParameterRow(r.group, r.row).factoryDefault));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !Writes(sim.Requests()).empty(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Marked(r); }, 5000)) << "the write clears the mark";
    EXPECT_TRUE(page->Grid()->TableWidget()->item(r.row, 1)->toolTip().isEmpty());

    // Changed behind the drive's back (as a file does): a read brings both together.
    g_ParameterValues.Set(r.group, r.row, 7);
    View()->RefreshAllPages();
    EXPECT_TRUE(Marked(r));
    SyncFromDrive();
    EXPECT_FALSE(Marked(r));

    // The mode pages mark their rows too.
    auto* speed = static_cast<CDlgModePage*>(View()->Page(6));
    // Catalogue row 20 is PA-21, which is grid row 4 of the speed page. Row 3 is checked as a row
    // that must stay unmarked.
    g_ParameterValues.Set(ParameterGroup::PA, 20, 123); // PA-21, row 4 of the speed page
    speed->RefreshValues();
    EXPECT_TRUE(HasDifferenceMark(speed->Grid(), 4, 2));
    EXPECT_FALSE(HasDifferenceMark(speed->Grid(), 3, 2));
}

TEST_F(DownloadTest, UndoOfAPasteWritesTheThreeOldValuesBack) {
    StartConnected();
    SyncFromDrive();
    CDlgGridPage* page = GridPage(ParameterGroup::P4);
    // first is a grid row, so first - 1 + i gives the catalogue rows 1, 2 and 3 for i = 0, 1 and
    // 2.
    const int first = 2; // grid rows 2..4: P4 catalogue rows 1..3
    std::vector<int32_t> before;
    for (int i = 0; i < 3; ++i)
        before.push_back(g_ParameterValues.Get(ParameterGroup::P4, first - 1 + i));
    // Selecting the P4 tab makes its page visible, which the focus and key events below need.
    View()->TabHost()->SelectTab(1);
    ASSERT_TRUE(QTest::qWaitFor([page] { return page->isVisible(); }));
    sim.ClearLog();
    page->Grid()->SetFocusCell(first, 2);
    ASSERT_EQ(page->Grid()->GetFocusCell(), (CCellID{first, 2}));
    // Three lines pasted at the focus cell fill it and the two cells below it, one value each.
    page->Grid()->PasteText(QStringLiteral("11\n12\n13"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return Writes(sim.Requests()).size() >= 3; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([] { return Pool().QueuedCount() == 0; }, 5000));
    // The three writes must form a single undo batch, which closes only once the event loop runs.
    QTest::qWait(20); // the batch closes when control returns to the event loop
    EXPECT_EQ(page->History()->BatchCount(), 1) << "one paste, one batch";

    sim.ClearLog();
    // Ctrl+Z reaches the undo only through the table widget that has focus.
    page->Grid()->TableWidget()->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([page] { return page->Grid()->TableWidget()->hasFocus(); }));
    QTest::keyClick(page->Grid()->TableWidget(), Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([this] { return Writes(sim.Requests()).size() >= 3; }, 10000));
    // The extra wait lets any fourth write show up before the count is checked.
    QTest::qWait(200);
    const std::vector<SimRequest> writes = Writes(sim.Requests());
    ASSERT_EQ(writes.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const int reg = RegisterAddress(ParameterGroup::P4, first - 1 + i);
        const auto w =
            std::find_if(writes.begin(), writes.end(), [reg](const SimRequest& q) { return q.reg == reg; });
        ASSERT_NE(w, writes.end()) << reg;
        EXPECT_EQ(w->values, std::vector<int>{before[static_cast<size_t>(i)]});
        EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::P4, first - 1 + i), before[static_cast<size_t>(i)]);
        EXPECT_EQ(page->Grid()->GetItemText(first + i, 2), QString::number(before[static_cast<size_t>(i)]));
    }
    EXPECT_FALSE(page->History()->CanUndo());
}

// Without a port: edits are only stored, and undo walks back through at least 20 of them.
TEST_F(DownloadTest, UndoGoesBackTwentyFiveEditsOnGridAndModePages) {
    doc = std::make_unique<CTavroDoc>();
    frame = std::make_unique<CMainFrame>(doc.get());
    frame->View()->OnInitialUpdate();
    CDlgGridPage* grid = GridPage(ParameterGroup::PA);
    auto* speed = static_cast<CDlgModePage*>(View()->Page(6));
    const RowRef r = Row("PA-5");
    const int32_t original = g_ParameterValues.Get(r.group, r.row);
    const int32_t jogOriginal = g_ParameterValues.Get(ParameterGroup::PA, 20);
    for (int i = 1; i <= 25; ++i) {
        grid->Grid()->SetItemText(r.row + 1, 2, QString::number(100 + i));
        grid->CommitValueCell(r.row + 1, 2);
        QCoreApplication::processEvents(); // each typed value is its own batch
        speed->Grid()->SetItemText(4, 2, QString::number(1000 + i));
        speed->CommitValueCell(4);
        QCoreApplication::processEvents();
    }
    // The last of the 25 grid edits wrote 100 + 25 = 125.
    EXPECT_EQ(g_ParameterValues.Get(r.group, r.row), 125);
    // Each pass undoes one edit on each page. For example, the first pass turns 125 back into 124
    // and 1025 into 1024, and the pass with i = 0 restores the original values.
    for (int i = 24; i >= 0; --i) {
        ASSERT_TRUE(grid->UndoLastEdit());
        ASSERT_TRUE(speed->UndoLastEdit());
        EXPECT_EQ(g_ParameterValues.Get(r.group, r.row), i == 0 ? original : 100 + i);
        EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 20), i == 0 ? jogOriginal : 1000 + i);
        EXPECT_EQ(speed->Grid()->GetItemText(4, 2),
                  QString::number(g_ParameterValues.Get(ParameterGroup::PA, 20)));
    }
    // After 25 undos nothing is left, so a further undo returns false.
    EXPECT_FALSE(grid->UndoLastEdit());
    EXPECT_FALSE(speed->UndoLastEdit());
}

} // namespace
