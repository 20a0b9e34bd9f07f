// The parameter grid pages "参数P3", "参数P4", "参数PA": their grids, edits clamped, stored,
// shown and written to the drive simulator through the real worker, the description field,
// Enter and Escape, and the layout.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "parameters/Catalogue.h"
#include "parameters_ui/DlgGridPage.h"
#include "parameters/DriveValues.h"
#include "parameters_ui/PageEdits.h"
#include "widgets/GridCtrl.h"
#include "uibase/Pages.h"

namespace {

QString Utf8(const char* text) {
    return QString::fromUtf8(text);
}

// A page inside a dialog, as the pages live inside the program's windows; the dialog would close
// on an Escape that reached it.
class GridPageTest : public LinkStateFixture {
  protected:
    void TearDown() override {
        Pool().StopWorker(0);
        sim.Stop();
        LinkStateFixture::TearDown();
    }

    void ShowPage(ParameterGroup group) {
        host.resize(900, 600);
        page = static_cast<CDlgGridPage*>(CreateGridPage(group, &host));
        ASSERT_NE(page, nullptr);
        page->setGeometry(0, 0, 900, 600);
        grid = page->Grid();
        ASSERT_NE(grid, nullptr);
        host.show();
        host.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
        grid->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([this] { return grid->TableWidget()->hasFocus(); }));
    }

    // Opens the simulator's pseudo-terminal as the program's port; the worker is started apart.
    void Connect() { ASSERT_TRUE(OpenSimulatorPort(sim)); }

    // Waits until the simulator has logged n writes and the worker has finished every command.
    std::vector<SimRequest> WaitForWrites(size_t n) {
        EXPECT_TRUE(sim.WaitForRequests([n](const auto& log) { return Writes(log).size() >= n; }))
            << "waiting for " << n << " writes";
        EXPECT_TRUE(WaitUntil([] { return Pool().QueuedCount() == 0; }));
        return Writes(sim.Requests());
    }

    QWidget* Focus() const { return QApplication::focusWidget(); }
    bool EditorOpen() const {
        auto* editor = qobject_cast<QLineEdit*>(Focus());
        return editor && grid->TableWidget()->isAncestorOf(editor);
    }
    void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* focus = Focus();
        ASSERT_NE(focus, nullptr) << "no widget has the keyboard focus";
        QTest::keyClick(focus, key, modifiers);
    }
    // Each key goes to the widget focused at that moment: the first one opens the editor.
    void Type(const QString& text) {
        for (QChar ch : text) {
            QWidget* focus = Focus();
            ASSERT_NE(focus, nullptr) << "no widget has the keyboard focus";
            QTest::keyClick(focus, ch.toLatin1());
        }
    }
    void Click(int row, int col) {
        grid->EnsureVisible(row, col);
        const QPoint point = grid->GetCellRect(row, col).center();
        QWidget* target = grid->childAt(point);
        ASSERT_NE(target, nullptr);
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(grid, point));
    }

    // Replaces the text of the value cell of grid row r by text in the editor (F2 opens it with
    // the text selected) and ends the edit by clicking the row's name cell.
    void EditValue(int row, const QString& text) {
        grid->SetFocusCell(row, 2);
        Key(Qt::Key_F2);
        ASSERT_TRUE(EditorOpen());
        qobject_cast<QLineEdit*>(Focus())->selectAll();
        if (text.isEmpty())
            Key(Qt::Key_Delete);
        else
            Type(text);
        Click(row, 1);
        ASSERT_FALSE(EditorOpen());
    }

    QDialog host;
    CDlgGridPage* page = nullptr;
    CGridCtrl* grid = nullptr;
    SimulatorProcess sim;
};

// ---- the grid as built -----------------------------------------------------------------------

struct ShapeCase {
    ParameterGroup group;
    int gridRows;
    int firstColumnWidth;
    int dialogResource;
    int sampleRow; // a grid row and its expected texts
    const char* number;
    const char* name;
    const char* range;
    const char* factoryDefault;
};

class GridPageShapeTest : public LinkStateFixture, public testing::WithParamInterface<ShapeCase> {};

TEST_P(GridPageShapeTest, BuildsTitlesCatalogueColumnsAndStoreValues) {
    const ShapeCase& s = GetParam();
    g_ParameterValues.Set(s.group, s.sampleRow - 1, -123); // the page shows the store from the start
    std::unique_ptr<CPageBase> base(CreateGridPage(s.group, nullptr));
    auto* page = dynamic_cast<CDlgGridPage*>(base.get());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->Group(), s.group);
    EXPECT_EQ(page->DialogResource(), s.dialogResource);
    CGridCtrl* grid = page->Grid();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->GetDlgCtrlID(), 20000);
    EXPECT_EQ(grid->parentWidget(), page);
    EXPECT_EQ(grid->GetRowCount(), s.gridRows);
    EXPECT_EQ(grid->GetColumnCount(), 5);
    EXPECT_EQ(grid->GetFixedRowCount(), 1);
    EXPECT_EQ(grid->GetFixedColumnCount(), 1);
    EXPECT_TRUE(grid->IsEditable());
    EXPECT_FALSE(grid->GetDragAndDrop());
    EXPECT_TRUE(grid->GetSwallowEnterEscape());

    const int widths[] = {s.firstColumnWidth, 200, 100, 100, 100};
    const char* titles[] = {"参数", "参数名称", "参数值", "参数范围", "出厂默认值"};
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(grid->GetColumnWidth(c), widths[c]) << "column " << c << " before the first layout";
        EXPECT_EQ(grid->GetItemText(0, c), Utf8(titles[c]));
    }

    const int r = s.sampleRow;
    EXPECT_EQ(grid->GetItemText(r, 0), Utf8(s.number));
    EXPECT_EQ(grid->GetItemText(r, 1), Utf8(s.name));
    EXPECT_EQ(grid->GetItemText(r, 2), "-123");
    EXPECT_EQ(grid->GetItemText(r, 3), Utf8(s.range));
    EXPECT_EQ(grid->GetItemText(r, 4), Utf8(s.factoryDefault));
    // Only the value column can be edited, on every row.
    for (int row = 1; row < s.gridRows; ++row)
        for (int c = 0; c < 5; ++c)
            ASSERT_EQ(grid->IsCellEditable(row, c), c == 2) << row << "," << c;
    EXPECT_EQ(grid->GetItemText(s.gridRows - 1, 0),
              Utf8(GetParameterRow(s.group, RowCount(s.group) - 1).number));

    EXPECT_EQ(page->DescriptionField()->toPlainText(), Utf8("功能介绍"));
    EXPECT_TRUE(page->DescriptionField()->isReadOnly());
}

INSTANTIATE_TEST_SUITE_P(Pages, GridPageShapeTest,
                         testing::Values(ShapeCase{ParameterGroup::P3, 34, 50, 310, 7, "P3-13",
                                                   "设置当前位置坐标值的低16位", "-32768-32768", "0"},
                                         ShapeCase{ParameterGroup::P4, 35, 50, 312, 3, "P4-2",
                                                   "内部位置指令1的位置线圈", "-30000-30000", "0"},
                                         ShapeCase{ParameterGroup::PA, 95, 80, 313, 35, "PA-35",
                                                   "内部 CW转矩限制", "-300-0", "-300"},
                                         ShapeCase{ParameterGroup::PA, 95, 80, 313, 3, "PA-2", "软件版本",
                                                   "0-0", "0"}));

TEST(GridPageClasses, EachPageShowsItsOwnGroup) {
    CDlgPage1 p3;
    CDlgPage2 p4;
    CDlgPage3 pa;
    EXPECT_EQ(p3.Group(), ParameterGroup::P3);
    EXPECT_EQ(p4.Group(), ParameterGroup::P4);
    EXPECT_EQ(pa.Group(), ParameterGroup::PA);
    EXPECT_EQ(pa.Grid()->GetItemText(57, 0), "PA-60");
    // A second InitGrid keeps the one grid.
    CGridCtrl* grid = pa.Grid();
    pa.InitGrid();
    EXPECT_EQ(pa.Grid(), grid);
    EXPECT_EQ(pa.findChildren<CGridCtrl*>().size(), 1);
}

// ---- the text of a value cell --------------------------------------------------------------

TEST(GridPageParse, ReadsLikeTheCLibraryDecimalConversion) {
    const std::pair<const char*, int64_t> cases[] = {
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"+", 0},
        {" \t\n\v\f\r42", 42},
        {"+17", 17},
        {"-17x5", -17},
        {"--1", 0},
        {"- 1", 0},
        {"1 2", 1},
        {"0x1F", 0},
        {"9223372036854775807", INT64_MAX},
        {"99999999999999999999999", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-99999999999999999999999", INT64_MIN},
        {"１２", 0}, // full-width digits are no decimal digits
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(CDlgGridPage::ParseCellNumber(QString::fromUtf8(text)), expected) << '"' << text << '"';
}

// ---- edits written to the drive -------------------------------------------------------------

TEST_F(GridPageTest, ValueAboveTheRangeIsStoredShownAndWrittenAsTheMaximum) {
    Connect();
    Pool().StartWorker();
    ShowPage(ParameterGroup::P3);
    EditValue(1, "150"); // P3-0, range 0 to 99
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::P3, 0), 99);
    EXPECT_EQ(grid->GetItemText(1, 2), "99");
    const auto writes = WaitForWrites(1);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].reg, 0x100);
    EXPECT_EQ(writes[0].values, std::vector<int>{99});
}

TEST_F(GridPageTest, TextsIntoPA5AreParsedClampedStoredAndWritten) {
    Connect();
    Pool().StartWorker();
    ShowPage(ParameterGroup::PA);
    const int row = 6; // PA-5, range 5 to 2000
    const std::pair<const char*, int> cases[] = {
        {"abc", 5}, {"-", 5}, {"", 5}, {" 12xy", 12}, {"99999999999", 2000}, {"-70", 5}, {"+1999", 1999},
    };
    size_t n = 0;
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EditValue(row, Utf8(text));
        EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 5), expected);
        EXPECT_EQ(grid->GetItemText(row, 2), QString::number(expected));
        const auto writes = WaitForWrites(++n);
        ASSERT_EQ(writes.size(), n);
        EXPECT_EQ(writes.back().reg, 5);
        EXPECT_EQ(writes.back().values, std::vector<int>{expected});
    }

    // The text the cell already shows changes nothing and queues nothing.
    EditValue(row, "1999");
    EXPECT_EQ(Pool().QueuedCount(), 0u);
    // Neither does a refresh: it is no edit.
    page->Refresh();
    EXPECT_EQ(Pool().QueuedCount(), 0u);
    // A later edit of another row goes out as the next write: nothing slipped in between.
    EditValue(7, "33"); // PA-6
    const auto writes = WaitForWrites(n + 1);
    ASSERT_EQ(writes.size(), n + 1);
    EXPECT_EQ(writes.back().reg, 6);
    EXPECT_EQ(writes.back().values, std::vector<int>{33});
}

TEST_F(GridPageTest, EditReachedWithTheKeyboardWritesItsOwnRow) {
    Connect();
    Pool().StartWorker();
    ShowPage(ParameterGroup::P3);
    Click(2, 2); // P3-1
    Key(Qt::Key_Down);
    Key(Qt::Key_Down);
    ASSERT_EQ(grid->GetFocusCell(), (CCellID{4, 2})); // P3-3
    Type("7");
    ASSERT_TRUE(EditorOpen());
    Key(Qt::Key_Tab);
    EXPECT_FALSE(EditorOpen());
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::P3, 3), 7);
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::P3, 1), 2) << "the clicked row keeps its value";
    EXPECT_EQ(grid->GetItemText(4, 2), "7");
    const auto writes = WaitForWrites(1);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].reg, 0x103);
    EXPECT_EQ(writes[0].values, std::vector<int>{7});
}

TEST_F(GridPageTest, PasteWritesEachChangedCellAndCutWritesTheClampedEmptyCell) {
    Connect();
    Pool().StartWorker();
    ShowPage(ParameterGroup::PA);
    grid->SetFocusCell(6, 2); // PA-5 (5..2000), PA-6 (1..1000), PA-7 (20..500)
    QGuiApplication::clipboard()->setText("100\n3000\n300\n");
    Key(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(grid->GetItemText(7, 2), "1000");
    auto writes = WaitForWrites(3);
    ASSERT_EQ(writes.size(), 3u);
    std::sort(writes.begin(), writes.end(),
              [](const SimRequest& a, const SimRequest& b) { return a.reg < b.reg; });
    EXPECT_EQ(writes[0].reg, 5);
    EXPECT_EQ(writes[0].values, std::vector<int>{100});
    EXPECT_EQ(writes[1].reg, 6);
    EXPECT_EQ(writes[1].values, std::vector<int>{1000});
    EXPECT_EQ(writes[2].reg, 7);
    EXPECT_EQ(writes[2].values, std::vector<int>{300});
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 6), 1000);

    grid->SetSelectedRange(7, 2, 7, 2);
    Key(Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "1000");
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 6), 1);
    EXPECT_EQ(grid->GetItemText(7, 2), "1");
    writes = WaitForWrites(4);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes.back().reg, 6);
    EXPECT_EQ(writes.back().values, std::vector<int>{1});
}

TEST_F(GridPageTest, WithoutAnOpenedPortAnEditIsStoredAndShownOnly) {
    ShowPage(ParameterGroup::P4);
    EditValue(3, "-40000"); // P4-2, range -30000 to 30000
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::P4, 2), -30000);
    EXPECT_EQ(grid->GetItemText(3, 2), "-30000");
    EXPECT_EQ(Pool().QueuedCount(), 0u);
}

struct SoftResetCase {
    int gridRow;
    int reg;
    int monitoringAfterEdit;
};

class GridPageMonitoringTest : public GridPageTest, public testing::WithParamInterface<SoftResetCase> {};

TEST_P(GridPageMonitoringTest, OnlyPA60SwitchesMonitoringOffBeforeItsWrite) {
    const SoftResetCase& c = GetParam();
    Connect();
    ShowPage(ParameterGroup::PA);
    g_bMonitoring = 1;
    Pool().StartWorker();
    {
        // Holding the port keeps the worker from executing anything, so the write stays queued
        // and cannot switch monitoring back on while the flag is looked at.
        std::lock_guard<std::recursive_mutex> port(SerialPortLock());
        EditValue(c.gridRow, "1");
        EXPECT_EQ(g_bMonitoring, c.monitoringAfterEdit);
        EXPECT_GE(Pool().QueuedCount(), 1u);
        EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, c.gridRow - 1), 1);
    }
    EXPECT_TRUE(sim.WaitForRequests([&](const auto& log) {
        const auto writes = Writes(log);
        return std::any_of(writes.begin(), writes.end(), [&](const SimRequest& r) {
            return r.reg == c.reg && r.values == std::vector<int>{1};
        });
    }));
}

INSTANTIATE_TEST_SUITE_P(Rows, GridPageMonitoringTest,
                         testing::Values(SoftResetCase{57, 60, 0}, SoftResetCase{58, 61, 1}));

// ---- keys, clicks, refresh ------------------------------------------------------------------

TEST_F(GridPageTest, EnterAndEscapeNeitherEndTheEditNorCloseThePage) {
    ShowPage(ParameterGroup::PA);
    const QString before = grid->GetItemText(6, 2);
    grid->SetFocusCell(6, 2); // PA-5
    Type("42");
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        Key(key);
        EXPECT_TRUE(EditorOpen()) << key;
        EXPECT_EQ(grid->GetItemText(6, 2), before);
    }
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 5), 150);
    Click(8, 2); // another cell ends the edit
    EXPECT_FALSE(EditorOpen());
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 5), 42);
    EXPECT_EQ(grid->GetItemText(6, 2), "42");

    // Outside the editor too, in the grid and in the description field.
    Key(Qt::Key_Escape);
    Key(Qt::Key_Return);
    ASSERT_TRUE(host.isVisible());
    page->DescriptionField()->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([this] { return page->DescriptionField()->hasFocus(); }));
    Key(Qt::Key_Escape);
    ASSERT_TRUE(host.isVisible()) << "Escape reached the dialog";
    Key(Qt::Key_Return);
    EXPECT_TRUE(host.isVisible());
    EXPECT_TRUE(page->isVisible());
}

TEST_F(GridPageTest, DescriptionFollowsMouseClicksOnly) {
    ShowPage(ParameterGroup::PA);
    QPlainTextEdit* description = page->DescriptionField();
    EXPECT_EQ(description->toPlainText(), Utf8("功能介绍"));

    Click(0, 2); // title row
    EXPECT_EQ(description->toPlainText(), QString());
    Click(6, 0); // number cell of PA-5
    const QString pa5 = Utf8(GetParameterRow(ParameterGroup::PA, 5).description);
    EXPECT_TRUE(pa5.startsWith(Utf8("1. 设定速度环调节器的比例增益")));
    EXPECT_EQ(description->toPlainText(), pa5);

    // Keyboard moves and edits keep it.
    grid->SetFocusCell(6, 2);
    Key(Qt::Key_Down);
    Key(Qt::Key_Down);
    Type("100");
    Key(Qt::Key_Tab);
    ASSERT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 7), 100);
    page->Refresh();
    EXPECT_EQ(description->toPlainText(), pa5);

    Click(57, 3); // PA-60's range cell
    EXPECT_EQ(description->toPlainText(), Utf8("0：软复位无效； \n1：软复位有效，系统将重新启动。 "));
    emit grid->cellClicked(-1, -1); // a click below or beside the cells
    EXPECT_EQ(description->toPlainText(), QString());

    // A picture of the page with a row selected and its description shown.
    Click(6, 1);
    grid->SetSelectedRange(6, 1, 6, 4);
    if (const QByteArray dir = qgetenv("MELSA_SHOTS_DIR"); !dir.isEmpty()) {
        QDir().mkpath(QString::fromLocal8Bit(dir));
        EXPECT_TRUE(page->grab().save(QString::fromLocal8Bit(dir) + "/pa_page.png"));
    }
    EXPECT_EQ(description->toPlainText(), pa5);
}

TEST_F(GridPageTest, RefreshShowsTheStoreValues) {
    ShowPage(ParameterGroup::P3);
    g_ParameterValues.Set(ParameterGroup::P3, 6, 32768);  // P3-13
    g_ParameterValues.Set(ParameterGroup::P3, 7, -32768); // P3-14
    g_ParameterValues.Set(ParameterGroup::P3, 32, 45);    // P3-45, the last row
    EXPECT_EQ(grid->GetItemText(7, 2), "0");
    page->Refresh();
    EXPECT_EQ(grid->GetItemText(7, 2), "32768");
    EXPECT_EQ(grid->GetItemText(8, 2), "-32768");
    EXPECT_EQ(grid->GetItemText(33, 2), "45");
    EXPECT_EQ(Pool().QueuedCount(), 0u);
}

// A value the drive has not reported is grey: every row before the first read, except one whose
// write succeeded; a full read (同步数据) clears them all.
TEST_F(GridPageTest, ValuesNeverReadFromTheDriveAreGreyUntilAFullRead) {
    Connect();
    Pool().StartWorker();
    ShowPage(ParameterGroup::PA);
    const int written = 6; // PA-5
    const auto greyRows = [this] {
        std::vector<int> rows;
        for (int r = 1; r < grid->GetRowCount(); ++r)
            if (HasNotReadMark(grid, r, 2)) rows.push_back(r);
        return rows;
    };
    EXPECT_EQ(greyRows().size(), static_cast<size_t>(RowCount(ParameterGroup::PA))) << "nothing read yet";

    EditValue(written, QStringLiteral("300"));
    WaitForWrites(1);
    page->Refresh();
    const std::vector<int> afterWrite = greyRows();
    EXPECT_EQ(afterWrite.size(), static_cast<size_t>(RowCount(ParameterGroup::PA)) - 1);
    EXPECT_EQ(std::count(afterWrite.begin(), afterWrite.end(), written), 0)
        << "the drive holds what was written";

    QueueIntRead();
    ASSERT_TRUE(WaitUntil([] { return g_DriveValues.HasBeenRead() && Pool().QueuedCount() == 0; }));
    page->Refresh();
    EXPECT_TRUE(greyRows().empty());
}

// ---- layout ----------------------------------------------------------------------------------

struct LayoutCase {
    int width, height;
    int gridWidth, unit, descriptionX, descriptionWidth;
};

class GridPageLayoutTest : public GridPageTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P(GridPageLayoutTest, GridTakesTwoThirdsAndTheDescriptionTheRest) {
    const LayoutCase& c = GetParam();
    ShowPage(ParameterGroup::PA);
    auto check = [&](const char* how) {
        SCOPED_TRACE(how);
        EXPECT_EQ(grid->geometry(), QRect(0, 0, c.gridWidth, c.height));
        const int widths[] = {c.unit, 4 * c.unit, 2 * c.unit, 2 * c.unit, 2 * c.unit};
        for (int col = 0; col < 5; ++col)
            EXPECT_EQ(grid->GetColumnWidth(col), widths[col]) << col;
        for (int row : {0, 1, 57, 94})
            EXPECT_EQ(grid->GetRowHeight(row), 40) << row;
        EXPECT_EQ(page->DescriptionField()->geometry(),
                  QRect(c.descriptionX, 0, c.descriptionWidth, c.height));
    };
    page->resize(c.width, c.height); // a size change lays the page out
    check("resize");
    page->LayoutPage(300, 200);
    // The view's call after moving the page: the page lays itself out by its own client size.
    page->Layout(QRect(QPoint(10, 20), QSize(c.width - 10, c.height - 20)));
    check("Layout");
}

INSTANTIATE_TEST_SUITE_P(Sizes, GridPageLayoutTest,
                         testing::Values(LayoutCase{900, 600, 600, 54, 610, 290},
                                         LayoutCase{1000, 500, 666, 60, 676, 323},
                                         LayoutCase{100, 80, 66, 6, 76, 23}));

} // namespace
