// The grid control as the pages use it: in-place edits and their notifications, paste and cut,
// Enter and Escape, fixed cells while scrolling, scroll notices, images and clicks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QToolTip>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <vector>

#include "widgets/GridCtrl.h"

namespace {

struct Notice {
    int row;
    int col;
    QString text; // the cell's text when the notice arrived
    bool operator==(const Notice&) const = default;
};

void PrintTo(const Notice& n, std::ostream* os) {
    *os << "(" << n.row << ", " << n.col << ", \"" << n.text.toStdString() << "\")";
}

// A page-like host: a dialog holding a grid shaped like a parameter page (a title row, a title
// column, read-only columns 1, 3 and 4, an editable value column 2) and a line edit to move the
// focus to.
class GridTest : public ::testing::Test {
  protected:
    // Forty data rows plus the title row. kRows - 1 is the last grid row, and its title reads
    // "PA-39".
    static constexpr int kRows = 41; // title row included

    void SetUp() override {
        host.resize(500, 300);
        // 20000 is the control id, which the clicks test reads back through GetDlgCtrlID.
        grid = new CGridCtrl(&host, 20000);
        grid->setGeometry(0, 0, 480, 260);
        other = new QLineEdit(&host);
        other->setGeometry(0, 270, 100, 20);

        grid->EnableEditing(true);
        grid->EnableDragAndDrop(false);
        grid->SetRowCount(kRows);
        grid->SetColumnCount(5);
        // The fixed counts come after the row and column counts. The GridShape test shows that the
        // table then holds one row and one column fewer than the grid, because the fixed ones
        // become headers.
        grid->SetFixedRowCount(1);
        grid->SetFixedColumnCount(1);
        const char* titles[] = {"参数", "参数名称", "参数值", "参数范围", "出厂默认值"};
        const int widths[] = {50, 200, 100, 100, 100};
        for (int c = 0; c < 5; ++c) {
            grid->SetItemText(0, c, QString::fromUtf8(titles[c]));
            grid->SetColumnWidth(c, widths[c]);
        }
        // Row r of the value column holds r*5, so row 2 holds "10", row 3 holds "15" and row 6
        // holds "30". Later tests rely on these starting texts.
        for (int r = 1; r < kRows; ++r) {
            for (int c : {1, 3, 4})
                grid->SetItemState(r, c, CGridCtrl::kStateReadOnly);
            grid->SetItemText(r, 0, QStringLiteral("PA-%1").arg(r - 1));
            grid->SetItemText(r, 1, QStringLiteral("name%1").arg(r));
            grid->SetItemText(r, 2, QString::number(r * 5));
            grid->SetItemText(r, 3, QStringLiteral("0-99"));
            grid->SetItemText(r, 4, QStringLiteral("0"));
        }

        // The lambda reads the cell text at the moment endEdit fires, so each notice shows whether
        // the new text was already stored when the signal came.
        QObject::connect(grid, &CGridCtrl::endEdit, [this](int row, int col) {
            ends.push_back({row, col, grid->GetItemText(row, col)});
        });
        // This lambda takes only the row and column. The refusal test connects another one to the
        // same signal that also sets the allow flag.
        QObject::connect(grid, &CGridCtrl::beginEdit, [this](int row, int col) {
            begins.push_back({row, col, QString()});
        });
        QObject::connect(grid, &CGridCtrl::cellClicked, [this](int row, int col) {
            clicks.push_back({row, col, QString()});
        });
        QObject::connect(grid, &CGridCtrl::scrollNotice, [this](int message) { scrolls.push_back(message); });

        // The window must be active before setFocus, and qWaitFor runs the event loop until the
        // table reports focus. Without that, Key and Type would find no focus widget.
        host.show();
        host.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
        grid->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([this] { return grid->TableWidget()->hasFocus(); }));
    }

    QWidget* Focus() const { return QApplication::focusWidget(); }
    // An open in-place editor shows up as a QLineEdit that holds the focus inside the table. The
    // extra line edit is ruled out by name and by ancestry.
    bool EditorOpen() const {
        auto* editor = qobject_cast<QLineEdit*>(Focus());
        return editor && editor != other && grid->TableWidget()->isAncestorOf(editor);
    }

    // Keys go where the user's keys go: to the widget with the keyboard focus.
    void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // Focus is looked up again for each key because it can move between keys, for example to a
        // newly opened editor.
        ASSERT_NE(Focus(), nullptr);
        QTest::keyClick(Focus(), key, modifiers);
    }
    void Type(const QString& text) {
        for (QChar ch : text) {
            ASSERT_NE(Focus(), nullptr);
            // toLatin1 limits Type to Latin-1 characters; the tests type only digits.
            QTest::keyClick(Focus(), ch.toLatin1());
        }
    }

    void Click(int row, int col, bool doubleClick = false) {
        const QPoint point = grid->GetCellRect(row, col).center();
        ClickAt(point, doubleClick);
    }
    void ClickAt(QPoint point, bool doubleClick = false) {
        // GetCellRect is in grid coordinates. The point is therefore mapped into whichever child
        // lies under it (the viewport, a header or an editor) before the click is sent there.
        QWidget* target = grid->childAt(point);
        ASSERT_NE(target, nullptr);
        const QPoint local = target->mapFrom(grid, point);
        QTest::mouseClick(target, Qt::LeftButton, {}, local);
        if (doubleClick) {
            // A double click is a click, then a double-click event and a release.
            QTest::mouseDClick(target, Qt::LeftButton, {}, local);
            QTest::mouseRelease(target, Qt::LeftButton, {}, local);
        }
    }

    // Declared before the host: closing the host with an editor open still records an end of
    // edit, so the records must outlive it.
    std::vector<Notice> ends, begins, clicks;
    std::vector<int> scrolls;
    // The host is the Qt parent of grid and other, so both raw pointers stay valid for the whole
    // test and are freed with the host.
    QDialog host;
    CGridCtrl* grid = nullptr;
    QLineEdit* other = nullptr;
};

// ---- in-place editing ----------------------------------------------------------------------

enum class Leave { Tab, ClickOtherCell, FocusOut };

// Runs the same edit once for each way of leaving the editor listed in Leave.
class GridLeaveTest : public GridTest, public ::testing::WithParamInterface<Leave> {};

TEST_P(GridLeaveTest, TypingThenLeavingReportsOneEndEditWithTheNewText) {
    // Typing into a focused editable cell opens the editor with the typed digit. It replaces the
    // old "10" rather than appending to it.
    grid->SetFocusCell(2, 2);
    Type("150");
    ASSERT_TRUE(EditorOpen());
    EXPECT_TRUE(ends.empty()) << "nothing is committed while the editor is open";
    // beginEdit arrives once, when the first key opens the editor, and not once per key.
    EXPECT_EQ(begins, (std::vector<Notice>{{2, 2, {}}}));

    switch (GetParam()) {
    case Leave::Tab:
        Key(Qt::Key_Tab);
        break;
    case Leave::ClickOtherCell:
        // Clicking row 5 in the same column takes the focus from the editor. That click is
        // recorded in clicks, not in ends.
        Click(5, 2);
        break;
    case Leave::FocusOut:
        other->setFocus();
        break;
    }
    EXPECT_EQ(ends, (std::vector<Notice>{{2, 2, "150"}})) << "typing replaces the text";
    EXPECT_FALSE(EditorOpen());
    EXPECT_EQ(grid->GetItemText(2, 2), "150");
}

INSTANTIATE_TEST_SUITE_P(LeaveBy, GridLeaveTest,
                         ::testing::Values(Leave::Tab, Leave::ClickOtherCell, Leave::FocusOut));

// Retyping the text the cell already holds, and opening with F2 and leaving untouched, each count
// as a begun edit. Neither changes the text, so no endEdit is reported.
TEST_F(GridTest, LeavingWithUnchangedTextReportsNothing) {
    grid->SetFocusCell(3, 2); // holds "15"
    Type("15");
    Key(Qt::Key_Tab);
    grid->SetFocusCell(3, 2);
    Key(Qt::Key_F2);
    ASSERT_TRUE(EditorOpen());
    other->setFocus();
    EXPECT_EQ(begins.size(), 2u);
    EXPECT_TRUE(ends.empty());
    EXPECT_EQ(grid->GetItemText(3, 2), "15");
}

TEST_F(GridTest, EditAfterArrowKeysReportsTheCellReachedByKeyboard) {
    // The click lands on row 2 and two Down presses move the focus to row 4. The typed 7 therefore
    // goes to row 4, while row 2 keeps "10" and clicks records only the one click.
    Click(2, 2);
    Key(Qt::Key_Down);
    Key(Qt::Key_Down);
    EXPECT_EQ(grid->GetFocusCell(), (CCellID{4, 2}));
    Type("7");
    Key(Qt::Key_Tab);
    EXPECT_EQ(ends, (std::vector<Notice>{{4, 2, "7"}}));
    EXPECT_EQ(grid->GetItemText(2, 2), "10");
    EXPECT_EQ(clicks, (std::vector<Notice>{{2, 2, {}}})) << "arrow keys are no clicks";
}

TEST_F(GridTest, DoubleClickAndF2EditTheValueCellButNeverFixedOrReadOnlyCells) {
    Click(6, 2, /*doubleClick=*/true);
    EXPECT_TRUE(EditorOpen());
    Key(Qt::Key_Escape);
    EXPECT_FALSE(EditorOpen());

    // (0,2) is in the title row, (6,0) in the title column, and columns 1 and 3 are read-only.
    // Double clicks on these open nothing.
    for (auto [row, col] : {std::pair{0, 2}, std::pair{6, 0}, std::pair{6, 1}, std::pair{6, 3}}) {
        Click(row, col, /*doubleClick=*/true);
        EXPECT_FALSE(EditorOpen()) << row << "," << col;
        EXPECT_FALSE(grid->IsCellEditable(row, col));
    }
    // Column 4 is read-only too: F2 opens nothing and the typed 9 leaves "0" in place. begins
    // therefore holds only the first double click.
    grid->SetFocusCell(6, 4);
    Key(Qt::Key_F2);
    Type("9");
    EXPECT_FALSE(EditorOpen());
    EXPECT_EQ(grid->GetItemText(6, 4), "0");
    EXPECT_EQ(begins, (std::vector<Notice>{{6, 2, {}}}));
    EXPECT_TRUE(ends.empty());
}

TEST_F(GridTest, BeginEditCanBeRefusedByThePage) {
    // The handler allows every row but 3. Typing in row 3 opens no editor, while typing in row 4
    // does.
    QObject::connect(grid, &CGridCtrl::beginEdit, [](int row, int, bool* allow) { *allow = row != 3; });
    grid->SetFocusCell(3, 2);
    Type("1");
    EXPECT_FALSE(EditorOpen());
    grid->SetFocusCell(4, 2);
    Type("1");
    EXPECT_TRUE(EditorOpen());
}

// Enter and Escape, with the page's switch off (normal) and on (both keys discarded).
struct KeyCase {
    // swallow sets SetSwallowEnterEscape; the other fields are the expected state after the key.
    bool swallow;
    Qt::Key key;
    bool editorStaysOpen;
    size_t endEdits;
    QString cellText;
};

class GridEnterEscapeTest : public GridTest, public ::testing::WithParamInterface<KeyCase> {};

// With the switch off, Return stores and reports "42" and Escape discards it. With the switch on,
// all three keys leave the editor open with 42 typed and the cell keeps "10" until a click ends
// the edit.
TEST_P(GridEnterEscapeTest, InTheEditor) {
    const KeyCase& k = GetParam();
    grid->SetSwallowEnterEscape(k.swallow);
    grid->SetFocusCell(2, 2);
    Type("42");
    Key(k.key);
    // The editor commits on Enter through a queued call: deliver what the key posted.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(EditorOpen(), k.editorStaysOpen);
    EXPECT_EQ(ends.size(), k.endEdits);
    EXPECT_EQ(grid->GetItemText(2, 2), k.cellText);
    // Even when Escape closes the editor, the key must not reach the dialog and hide it.
    EXPECT_TRUE(host.isVisible());
    if (k.editorStaysOpen) {
        Click(8, 2); // an edit still ends the grid's other ways
        EXPECT_EQ(ends, (std::vector<Notice>{{2, 2, "42"}}));
    }
}

// Fields in order: swallow, key, editor still open, endEdit count, and the text of cell (2,2)
// afterwards.
INSTANTIATE_TEST_SUITE_P(Keys, GridEnterEscapeTest,
                         ::testing::Values(KeyCase{false, Qt::Key_Return, false, 1, "42"},
                                           KeyCase{false, Qt::Key_Escape, false, 0, "10"},
                                           KeyCase{true, Qt::Key_Return, true, 0, "10"},
                                           KeyCase{true, Qt::Key_Enter, true, 0, "10"},
                                           KeyCase{true, Qt::Key_Escape, true, 0, "10"}));

TEST_F(GridTest, SwallowedEscapeOutsideTheEditorDoesNotCloseThePage) {
    // With no editor open, the keys go to the table. With the switch on, neither key closes the
    // dialog or opens an editor. With it off, Escape reaches the QDialog, which rejects and hides.
    grid->SetSwallowEnterEscape(true);
    grid->SetFocusCell(2, 2);
    Key(Qt::Key_Escape);
    Key(Qt::Key_Return);
    EXPECT_TRUE(host.isVisible());
    EXPECT_FALSE(EditorOpen());

    grid->SetSwallowEnterEscape(false);
    Key(Qt::Key_Escape);
    EXPECT_FALSE(host.isVisible()) << "without the switch Escape reaches the dialog";
}

// ---- paste and cut ---------------------------------------------------------------------------

TEST_F(GridTest, PasteDownAColumnReportsEachChangedCellOnce) {
    grid->SetFocusCell(2, 2);
    // CRLF separates the lines and the final line break adds no fourth row. Otherwise row 5 would
    // turn empty and be reported.
    QGuiApplication::clipboard()->setText("100\r\n15\r\n300\r\n");
    Key(Qt::Key_V, Qt::ControlModifier);
    // Row 3 already held "15": no notice for it.
    EXPECT_EQ(ends, (std::vector<Notice>{{2, 2, "100"}, {4, 2, "300"}}));
    EXPECT_EQ(grid->GetItemText(3, 2), "15");

    ends.clear();
    // Pasting starts two rows above the end so that the third line of the block has no row to land
    // in.
    grid->SetFocusCell(kRows - 2, 2);
    // Tabs separate columns. The first field of each line lands in column 2; the fields meant for
    // read-only columns 3 and 4 are dropped.
    QGuiApplication::clipboard()->setText("1\t2\t3\n4\t5\t6\n7\t8\t9");
    Key(Qt::Key_V, Qt::ControlModifier);
    // Columns 3 and 4 are read-only and the third line falls below the last row.
    EXPECT_EQ(ends, (std::vector<Notice>{{kRows - 2, 2, "1"}, {kRows - 1, 2, "4"}}));
    EXPECT_EQ(grid->GetItemText(kRows - 2, 3), "0-99");
    EXPECT_EQ(grid->GetItemText(kRows - 1, 4), "0");
    EXPECT_TRUE(begins.empty()) << "paste opens no editor";
}

TEST_F(GridTest, PasteIntoAReadOnlyFocusCellChangesOnlyEditableCells) {
    // The block starts at the read-only focus cell (5,1): "x" is dropped there, and "y" goes to
    // the editable cell on its right.
    grid->SetFocusCell(5, 1);
    QGuiApplication::clipboard()->setText("x\ty");
    Key(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(ends, (std::vector<Notice>{{5, 2, "y"}}));
    EXPECT_EQ(grid->GetItemText(5, 1), "name5");
}

TEST_F(GridTest, CutCopiesTheSelectionAndEmptiesOnlyEditableCells) {
    // Row 3 is emptied first so that cutting it gives an empty field and no notice, since its text
    // does not change.
    grid->SetItemText(3, 2, QString());
    // Rows 2 to 4 of columns 1 and 2, as the clipboard text below confirms.
    grid->SetSelectedRange(2, 1, 4, 2);
    Key(Qt::Key_X, Qt::ControlModifier);
    // Cells are joined with tabs and rows with LF, with no trailing line break. The read-only
    // column 1 is copied but keeps its text.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "name2\t10\nname3\t\nname4\t20");
    EXPECT_EQ(ends, (std::vector<Notice>{{2, 2, ""}, {4, 2, ""}}));
    for (int r = 2; r <= 4; ++r)
        EXPECT_EQ(grid->GetItemText(r, 1), QStringLiteral("name%1").arg(r));

    ends.clear();
    grid->SetSelectedRange(6, 2, 6, 2);
    // Copying one cell gives its text with no line break and reports no change.
    Key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "30");
    EXPECT_TRUE(ends.empty());
    EXPECT_EQ(grid->GetItemText(6, 2), "30");
}

TEST_F(GridTest, NothingIsEditedWithEditingSwitchedOff) {
    // With editing off, typing, pasting and cutting all leave cell (2,2) unchanged and report
    // nothing.
    grid->EnableEditing(false);
    grid->SetFocusCell(2, 2);
    Type("5");
    QGuiApplication::clipboard()->setText("1");
    Key(Qt::Key_V, Qt::ControlModifier);
    grid->SetSelectedRange(2, 2, 3, 2);
    Key(Qt::Key_X, Qt::ControlModifier);
    EXPECT_FALSE(EditorOpen());
    EXPECT_TRUE(ends.empty());
    EXPECT_EQ(grid->GetItemText(2, 2), "10");
}

// ---- fixed cells, scrolling, images, clicks ---------------------------------------------------

TEST_F(GridTest, FixedRowAndColumnStayInViewAfterScrollingToTheBottomRight) {
    // The title's position is taken before scrolling so the test can show that the title row does
    // not move with the rows.
    const QRect titleBefore = grid->GetCellRect(0, 2);
    grid->EnsureVisible(kRows - 1, 4);
    QTableWidget* table = grid->TableWidget();
    // Both scroll bars must have moved, or the checks below would prove nothing about fixed cells.
    ASSERT_GT(table->verticalScrollBar()->value(), 0);
    ASSERT_GT(table->horizontalScrollBar()->value(), 0);

    const QRect view = grid->rect();
    const QRect lastCell = grid->GetCellRect(kRows - 1, 4);
    const QRect lastTitle = grid->GetCellRect(kRows - 1, 0);
    const QRect columnTitle = grid->GetCellRect(0, 4);
    EXPECT_TRUE(view.contains(lastCell));
    // The title column sits left of the cells, level with the last row, and names it.
    EXPECT_TRUE(view.contains(lastTitle.center()));
    EXPECT_EQ(lastTitle.top(), lastCell.top());
    EXPECT_LE(lastTitle.right(), lastCell.left());
    EXPECT_EQ(grid->GetCellFromPt(lastTitle.center()), (CCellID{kRows - 1, 0}));
    // The title row stays at the top, above the cells, over the column it names.
    EXPECT_EQ(columnTitle.top(), titleBefore.top());
    EXPECT_LE(columnTitle.bottom(), lastCell.top());
    EXPECT_EQ(columnTitle.left(), lastCell.left());
    EXPECT_EQ(grid->GetCellFromPt(columnTitle.center()), (CCellID{0, 4}));
    EXPECT_TRUE(table->horizontalHeader()->isVisible());
    EXPECT_TRUE(table->verticalHeader()->isVisible());
    // Fixed cells are the table's headers. Grid column 4 is header section 3, and grid row kRows-1
    // is section kRows-2.
    EXPECT_EQ(table->model()->headerData(3, Qt::Horizontal).toString(), QString::fromUtf8("出厂默认值"));
    EXPECT_EQ(table->model()->headerData(kRows - 2, Qt::Vertical).toString(),
              QStringLiteral("PA-%1").arg(kRows - 2));
    // The fixed texts read as before, the first rows scrolled away under the title row.
    EXPECT_EQ(grid->GetItemText(0, 4), QString::fromUtf8("出厂默认值"));
    EXPECT_EQ(grid->GetItemText(0, 0), QString::fromUtf8("参数"));
    EXPECT_EQ(grid->GetItemText(kRows - 1, 0), QStringLiteral("PA-%1").arg(kRows - 2));
    // Row 1 has scrolled up: its top lies above the title row's bottom, hidden under it.
    EXPECT_LT(grid->GetCellRect(1, 2).top(), columnTitle.bottom());
}

TEST_F(GridTest, ScrollNoticesTellVerticalFromHorizontal) {
    // Column 1 is already in view, so reaching the last row moves only the vertical bar and every
    // notice must be vertical.
    grid->EnsureVisible(kRows - 1, 1);
    ASSERT_FALSE(scrolls.empty());
    EXPECT_EQ(std::count(scrolls.begin(), scrolls.end(), WM_GRID_VSCROLL_NOTICE), std::ssize(scrolls));

    scrolls.clear();
    // The last row is already in view, so reaching column 4 moves only the horizontal bar.
    grid->EnsureVisible(kRows - 1, 4);
    ASSERT_FALSE(scrolls.empty());
    EXPECT_EQ(std::count(scrolls.begin(), scrolls.end(), WM_GRID_HSCROLL_NOTICE), std::ssize(scrolls));
    EXPECT_EQ(WM_GRID_VSCROLL_NOTICE, 2024);
    EXPECT_EQ(WM_GRID_HSCROLL_NOTICE, 2025);

    scrolls.clear();
    // A call that scrolls nothing sends no notice at all.
    grid->EnsureVisible(kRows - 1, 4); // already in view
    EXPECT_TRUE(scrolls.empty());
}

TEST_F(GridTest, CellImagesComeFromTheImageList) {
    QPixmap red(16, 16), grey(16, 16);
    red.fill(Qt::red);
    grey.fill(QColor(128, 128, 128));
    // An image index is a position in this list: 0 is red, 1 is grey, and 5 is past the end.
    grid->SetImageList(QList<QPixmap>{red, grey});
    grid->SetItemImage(1, 1, 0);
    grid->SetItemImage(2, 1, 1);
    grid->SetItemImage(3, 1, 5); // no such image: nothing is drawn
    grid->SetFocusCell(6, 2);

    // Counts the pixels of exactly this colour inside the cell. A count of 16*16 means the whole
    // image is drawn unscaled and uncovered.
    auto countColour = [this](int row, QColor colour) {
        const QImage image = grid->grab().toImage();
        const QRect rect = grid->GetCellRect(row, 1);
        int n = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                n += image.pixelColor(x, y) == colour;
        return n;
    };
    EXPECT_EQ(countColour(1, Qt::red), 16 * 16);
    EXPECT_EQ(countColour(2, QColor(128, 128, 128)), 16 * 16);
    EXPECT_EQ(countColour(2, Qt::red), 0);
    EXPECT_EQ(countColour(3, Qt::red), 0);
    EXPECT_EQ(grid->GetItemImage(1, 1), 0);
    // A cell with no image reports -1, and setting -1 removes the image drawn before.
    EXPECT_EQ(grid->GetItemImage(4, 1), -1);

    grid->SetItemImage(1, 1, -1);
    EXPECT_EQ(countColour(1, Qt::red), 0);
    EXPECT_EQ(grid->GetItemText(1, 1), "name1") << "the image does not touch the text";
}

TEST_F(GridTest, ClicksReportGridCoordinatesFixedCellsIncluded) {
    for (auto [row, col] :
         {std::pair{0, 2}, std::pair{0, 0}, std::pair{5, 0}, std::pair{1, 3}, std::pair{7, 2}})
        Click(row, col);
    // With 4 rows the last row is 3. A point 20 pixels below it hits no cell and is reported as
    // (-1, -1).
    grid->SetRowCount(4); // leaves empty space below the last row
    const QRect last = grid->GetCellRect(3, 2);
    ClickAt(QPoint(last.center().x(), last.bottom() + 20));
    EXPECT_EQ(clicks, (std::vector<Notice>{
                          {0, 2, {}}, {0, 0, {}}, {5, 0, {}}, {1, 3, {}}, {7, 2, {}}, {-1, -1, {}}}));
    EXPECT_EQ(grid->GetDlgCtrlID(), 20000);
}

TEST(GridShape, FixedCountsSetAfterTheTextsKeepEveryCellInPlace) {
    // Text, state and image are set before the fixed counts. Each cell must keep its grid
    // coordinates while the first row and column move into the headers, leaving the table 2 by 2.
    CGridCtrl grid(nullptr, 7);
    grid.SetRowCount(3);
    grid.SetColumnCount(3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            grid.SetItemText(r, c, QStringLiteral("%1/%2").arg(r).arg(c));
    grid.SetItemState(2, 2, CGridCtrl::kStateReadOnly);
    grid.SetItemImage(1, 1, 0);

    grid.SetFixedRowCount(1);
    grid.SetFixedColumnCount(1);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(grid.GetItemText(r, c), QStringLiteral("%1/%2").arg(r).arg(c));
    EXPECT_FALSE(grid.IsCellEditable(2, 2));
    EXPECT_TRUE(grid.IsCellEditable(1, 2));
    // A fixed cell is not editable even though no state was set on it.
    EXPECT_FALSE(grid.IsCellEditable(0, 1));
    EXPECT_EQ(grid.GetItemImage(1, 1), 0);
    EXPECT_EQ(grid.TableWidget()->rowCount(), 2);
    EXPECT_EQ(grid.TableWidget()->columnCount(), 2);

    // Widths and heights of fixed and ordinary rows and columns all read back as set.
    grid.SetColumnWidth(0, 80);
    grid.SetRowHeight(0, 40);
    grid.SetColumnWidth(1, 120);
    grid.SetRowHeight(2, 33);
    EXPECT_EQ(grid.GetColumnWidth(0), 80);
    EXPECT_EQ(grid.GetRowHeight(0), 40);
    EXPECT_EQ(grid.GetColumnWidth(1), 120);
    EXPECT_EQ(grid.GetRowHeight(2), 33);
    // Reading outside the grid gives an empty string.
    EXPECT_EQ(grid.GetItemText(5, 5), QString());
}

// A cell or title whose text the grid cuts short shows it whole as a tooltip; one that shows
// whole, or a cell with a tooltip of its own, does not get it.
TEST_F(GridTest, CutTextsShowWholeAsTooltips) {
    host.show();
    // The test waits until the dialog is shown on screen before it measures cell and header
    // positions.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    // Four copies make the text far wider than the 200-pixel cell or the 50-pixel title column.
    const QString longText = QStringLiteral("一转中转子绝对位置").repeated(4);
    grid->SetItemText(2, 1, longText); // a cell, 200 wide
    grid->SetItemText(3, 0, longText); // a row title, 50 wide
    grid->SetItemText(4, 1, QStringLiteral("短"));
    grid->SetItemText(5, 1, longText);
    // Table item (4,0) is grid cell (5,1): both coordinates are one less.
    grid->TableWidget()->item(4, 0)->setToolTip(QStringLiteral("驱动器中的值：7")); // grid cell (5, 1)
    QTableWidget* table = grid->TableWidget();
    struct Case {
        const char* name;
        const QAbstractItemView* view;
        QPoint pos;
        QString expected;
    };
    // Converts grid coordinates to table ones by subtracting the fixed row and column. It then
    // takes the cell's centre in viewport coordinates.
    const auto cellCentre = [&](int row, int col) {
        return table->visualRect(table->model()->index(row - 1, col - 1)).center();
    };
    // Vertical header section 2 is grid row 3, which holds the long row title. Five pixels down
    // lands inside it.
    const int titleY = table->verticalHeader()->sectionViewportPosition(2) + 5;
    const Case cases[] = {
        {"cut cell", table, cellCentre(2, 1), longText},
        {"cut row title", table->verticalHeader(), QPoint(5, titleY), longText},
        {"whole cell", table, cellCentre(4, 1), QString()},
        {"whole title", table->horizontalHeader(),
         QPoint(table->horizontalHeader()->sectionViewportPosition(1) + 5, 5), QString()},
    };
    // CutTextToolTipAt gives the whole text where it is cut at that point, and an empty string
    // where it shows whole.
    for (const Case& c : cases)
        EXPECT_EQ(CutTextToolTipAt(c.view, c.pos), c.expected) << c.name;

    // Delivered as the view gets it: the tooltip shows the whole text.
    QHelpEvent help(QEvent::ToolTip, cellCentre(2, 1), table->viewport()->mapToGlobal(cellCentre(2, 1)));
    QApplication::sendEvent(table->viewport(), &help);
    EXPECT_EQ(QToolTip::text(), longText);
    // The tooltip is hidden so the next check cannot read this one's text.
    QToolTip::hideText();

    // A cut cell's own tooltip (a difference mark's) wins over the whole text.
    QHelpEvent own(QEvent::ToolTip, cellCentre(5, 1), table->viewport()->mapToGlobal(cellCentre(5, 1)));
    QApplication::sendEvent(table->viewport(), &own);
    EXPECT_EQ(QToolTip::text(), QStringLiteral("驱动器中的值：7"));
    QToolTip::hideText();
}

} // namespace
