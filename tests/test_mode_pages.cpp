// The mode pages "位置模式", "转矩模式", "速度模式": their tables, the clamping of edits, the choice
// lists taken over by the next click, and the writes that reach the drive simulator through the
// real command worker.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QTableWidget>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <vector>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "modepages/DlgModePage.h"
#include "parameters/Catalogue.h"
#include "uibase/Pages.h"

namespace {

int32_t Stored(int catalogueRow) {
    return g_ParameterValues.Get(ParameterGroup::PA, catalogueRow);
}

// PA catalogue rows of the parameters the tests edit.
constexpr int kPA4 = 4, kPA11 = 10, kPA21 = 20, kPA32 = 31, kPA40 = 39, kPA53 = 50;

class ModePageTest : public LinkStateFixture {
  protected:
    void TearDown() override {
        Pool().StopWorker(0);
        g_SerialPort.Close();
        host.reset();
        sim.Stop();
        LinkStateFixture::TearDown();
    }

    // The page as the view holds it: a child moved to the page rectangle, then laid out.
    void MakePage(ModePageKind kind, QSize size = QSize(840, 420)) {
        host = std::make_unique<QWidget>();
        host->resize(size);
        page = dynamic_cast<CDlgModePage*>(CreateModePage(kind, host.get()));
        ASSERT_NE(page, nullptr);
        grid = page->Grid();
        ASSERT_NE(grid, nullptr);
        page->setGeometry(0, 0, size.width(), size.height());
        page->Layout(QRect(10, 20, size.width(), size.height()));
        host->show();
        host->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    }

    // The simulator behind the real worker; completions have no window to go to.
    void ConnectDrive() {
        ASSERT_TRUE(OpenSimulatorPort(sim));
        g_bMonitoring = 0;
        Pool().StartWorker();
    }

    void Click(int row, int col) {
        const QPoint point = grid->GetCellRect(row, col).center();
        QWidget* target = grid->childAt(point);
        ASSERT_NE(target, nullptr) << row << "," << col;
        QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(grid, point));
    }

    // Types text into the value cell of a row the way a user does, and leaves it with Enter.
    void Edit(int row, const QString& text) {
        grid->SetFocusCell(row, 2);
        grid->TableWidget()->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([this] { return grid->TableWidget()->hasFocus(); }));
        for (QChar ch : text) {
            QWidget* focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            QTest::keyClick(focus, ch.toLatin1());
        }
        QPointer<QWidget> editor = QApplication::focusWidget();
        ASSERT_TRUE(editor && editor != grid->TableWidget() && grid->TableWidget()->isAncestorOf(editor))
            << "typing opens the in-place editor";
        // Enter commits the editor's text through a queued call.
        QTest::keyClick(editor, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&editor] { return editor.isNull() || !editor->isVisible(); }));
    }

    QString Cell(int row) const { return grid->GetItemText(row, 2); }

    bool WaitForWrite(int reg, int value) {
        return sim.WaitForRequests(
            [&](const std::vector<SimRequest>& log) { return HasWrite(log, reg, value); });
    }

    SimulatorProcess sim;
    std::unique_ptr<QWidget> host;
    CDlgModePage* page = nullptr;
    CGridCtrl* grid = nullptr;
};

// ---- shape ---------------------------------------------------------------------------------

struct ShapeCase {
    ModePageKind kind;
    const char* className;
    int explanationId;
    int choiceListId;
    std::vector<const char*> numbers; // column 0, rows 1..n
    std::vector<int> catalogueRows;   // the PA rows they show
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << c.className;
}

class ModePageShapeTest : public ModePageTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ModePageShapeTest, GridControlsAndExplanationsFollowThePageTable) {
    const ShapeCase& c = GetParam();
    MakePage(c.kind);
    EXPECT_STREQ(page->metaObject()->className(), c.className);
    EXPECT_EQ(page->GetDlgItem(IDC_MODE_GRID), grid);
    EXPECT_EQ(grid->GetDlgCtrlID(), 20000);
    auto* text = qobject_cast<QLabel*>(page->GetDlgItem(c.explanationId));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), "功能介绍");
    EXPECT_TRUE(text->wordWrap());
    auto* list = qobject_cast<QComboBox*>(page->GetDlgItem(c.choiceListId));
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->isHidden());
    EXPECT_FALSE(list->isEditable());

    const int n = static_cast<int>(c.numbers.size());
    ASSERT_EQ(grid->GetRowCount(), n + 1);
    ASSERT_EQ(grid->GetColumnCount(), 3);
    EXPECT_EQ(grid->GetItemText(0, 0), "序号");
    EXPECT_EQ(grid->GetItemText(0, 1), "功能");
    EXPECT_EQ(grid->GetItemText(0, 2), "参数值");
    for (int r = 1; r <= n; ++r) {
        SCOPED_TRACE(c.numbers[r - 1]);
        EXPECT_EQ(grid->GetItemText(r, 0), QString::fromUtf8(c.numbers[r - 1]));
        EXPECT_FALSE(grid->IsCellEditable(r, 1));
        EXPECT_EQ(grid->IsCellEditable(r, 2), r > 2) << "rows 1 and 2 change through their choice lists";
        EXPECT_EQ(grid->GetRowHeight(r), 40);
        // Factory defaults until the first read: the list texts for rows 1 and 2, numbers below.
        const int32_t def = GetParameterRow(ParameterGroup::PA, c.catalogueRows[r - 1]).factoryDefault;
        if (r > 2) {
            EXPECT_EQ(Cell(r), QString::number(def));
        }
        // A click on the number or the name explains the row with its catalogue description.
        Click(r, r % 2);
        EXPECT_EQ(text->text(),
                  QString::fromUtf8(GetParameterRow(ParameterGroup::PA, c.catalogueRows[r - 1]).description));
        EXPECT_TRUE(list->isHidden());
    }
    EXPECT_EQ(grid->GetItemText(1, 1), "伺服使能");
    EXPECT_EQ(grid->GetItemText(2, 1), "控制方式");
    EXPECT_EQ(Cell(1), "0：停止使能");
    EXPECT_EQ(Cell(2), "0：位置控制方式");

    // The title row explains nothing.
    Click(0, 1);
    EXPECT_TRUE(text->text().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Pages, ModePageShapeTest,
                         ::testing::Values(ShapeCase{ModePageKind::Position,
                                                     "CDlgPage5",
                                                     1106,
                                                     1005,
                                                     {"PA53", "PA4", "PA11", "PA14", "PA81"},
                                                     {50, 4, 10, 13, 74}},
                                           ShapeCase{ModePageKind::Torque,
                                                     "CDlgPage6",
                                                     1016,
                                                     1014,
                                                     {"PA53", "PA4", "PA32", "PA29", "PA33", "PA50"},
                                                     {50, 4, 31, 28, 32, 49}},
                                           ShapeCase{ModePageKind::Speed,
                                                     "CDlgPage7",
                                                     1106,
                                                     1015,
                                                     {"PA53", "PA4", "PA22", "PA21", "PA40", "PA41", "PA43",
                                                      "PA44", "PA45"},
                                                     {50, 4, 21, 20, 39, 40, 42, 43, 44}}));

// ---- layout and the choice list's place -------------------------------------------------------

struct PlaceCase {
    ModePageKind kind;
    int offsetX;   // beyond the cell's left edge
    int listWidth; // for a page 840 wide
};

void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << "page " << static_cast<int>(c.kind);
}

class ModePagePlaceTest : public ModePageTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(ModePagePlaceTest, GridTakesTheLeftHalfAndTheChoiceListOpensOverTheClickedCell) {
    MakePage(GetParam().kind, QSize(840, 420));
    EXPECT_EQ(grid->geometry(), QRect(0, 0, 420, 420));
    EXPECT_EQ(grid->GetColumnWidth(0), 60);
    EXPECT_EQ(grid->GetColumnWidth(1), 240);
    EXPECT_EQ(grid->GetColumnWidth(2), 110);
    EXPECT_EQ(grid->GetRowHeight(0), 40);
    EXPECT_EQ(page->ExplanationText()->geometry(), QRect(430, 0, 430, 420));

    // A size change lays the page out again.
    page->resize(700, 350);
    EXPECT_EQ(grid->geometry(), QRect(0, 0, 350, 350));
    EXPECT_EQ(page->ExplanationText()->geometry(), QRect(360, 0, 360, 350));
    page->resize(840, 420);

    for (int row : {1, 2}) {
        Click(row, 2);
        QComboBox* list = page->ChoiceList();
        ASSERT_TRUE(list->isVisible());
        const QPoint cell = grid->mapTo(page, grid->GetCellRect(row, 2).topLeft());
        EXPECT_EQ(list->geometry(),
                  QRect(cell.x() + GetParam().offsetX, cell.y() + 2, GetParam().listWidth, 35));
        const QStringList& items = row == 1 ? ServoEnableTexts() : ControlModeTexts();
        ASSERT_EQ(list->count(), items.size());
        for (int i = 0; i < items.size(); ++i)
            EXPECT_EQ(list->itemText(i), items[i]);
        EXPECT_EQ(list->currentIndex(), 0) << "the stored factory default";
        EXPECT_TRUE(page->IsChoicePending(row));
    }
    EXPECT_FALSE(page->IsChoicePending(1)) << "the click on row 2 took row 1's choice over";
}

INSTANTIATE_TEST_SUITE_P(Pages, ModePagePlaceTest,
                         ::testing::Values(PlaceCase{ModePageKind::Position, 2, 110},
                                           PlaceCase{ModePageKind::Torque, 5, 105},
                                           PlaceCase{ModePageKind::Speed, 5, 105}));

// ---- typed values against the drive -----------------------------------------------------------

struct TypedCase {
    ModePageKind kind;
    int row;
    int catalogueRow;
    const char* typed;
    int written;       // stored and sent
    const char* shown; // the cell until the next refresh
};

void PrintTo(const TypedCase& c, std::ostream* os) {
    *os << c.typed << " into row " << c.row;
}

class ModePageTypedTest : public ModePageTest, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(ModePageTypedTest, TypedValueIsClampedStoredWrittenAndShown) {
    const TypedCase& c = GetParam();
    ConnectDrive();
    MakePage(c.kind);
    const int reg = RegisterAddress(ParameterGroup::PA, c.catalogueRow);
    Edit(c.row, QString::fromUtf8(c.typed));
    EXPECT_EQ(Cell(c.row), QString::fromUtf8(c.shown));
    EXPECT_EQ(Stored(c.catalogueRow), c.written);
    ASSERT_TRUE(WaitForWrite(reg, c.written));
    EXPECT_EQ(WrittenValues(sim.Requests(), reg), std::vector<int>{c.written});

    // The next refresh shows the stored number.
    page->Refresh();
    EXPECT_EQ(Cell(c.row), QString::number(c.written));
}

INSTANTIATE_TEST_SUITE_P(
    Edits, ModePageTypedTest,
    ::testing::Values(TypedCase{ModePageKind::Position, 3, kPA11, "40000", 30000, "30000"},
                      TypedCase{ModePageKind::Position, 3, kPA11, "-5", 0, "0"},
                      TypedCase{ModePageKind::Position, 3, kPA11, "12ab", 12, "12AB"},
                      TypedCase{ModePageKind::Position, 3, kPA11, "99999999999999", 30000, "30000"},
                      TypedCase{ModePageKind::Speed, 5, kPA40, "abc", 1, "1"},
                      // The drive's own range: 40000 would arrive as a reversed jog speed.
                      TypedCase{ModePageKind::Speed, 4, kPA21, "40000", 6000, "6000"},
                      TypedCase{ModePageKind::Speed, 9, 44, "-7000", -5000, "-5000"},
                      TypedCase{ModePageKind::Torque, 4, 28, "5", 10, "10"}));

TEST_F(ModePageTest, PastedValuesAreTakenOverLikeTypedOnes) {
    ConnectDrive();
    MakePage(ModePageKind::Position);
    grid->SetFocusCell(3, 2);
    grid->PasteText("  +25x\n2");
    EXPECT_EQ(Cell(3), "  +25X");
    EXPECT_EQ(Cell(4), "2");
    ASSERT_TRUE(WaitForWrite(11, 25));
    ASSERT_TRUE(WaitForWrite(14, 2));
    EXPECT_EQ(Stored(kPA11), 25);
    EXPECT_EQ(Stored(13), 2);

    // The PA-53 and PA-4 cells take values from their choice lists only: a paste over them
    // changes neither the cells nor the store.
    const QString servo = grid->GetItemText(1, 2), mode = grid->GetItemText(2, 2);
    grid->SetFocusCell(1, 2);
    grid->PasteText("1\n3");
    EXPECT_EQ(grid->GetItemText(1, 2), servo);
    EXPECT_EQ(grid->GetItemText(2, 2), mode);
    EXPECT_EQ(Stored(4), 0);
    EXPECT_EQ(Stored(50), 0);
}

// ---- the choice lists ----------------------------------------------------------------------

TEST_F(ModePageTest, ChoiceIsTakenOverByTheNextClickEvenAfterATabChange) {
    ConnectDrive();
    MakePage(ModePageKind::Position);
    Click(2, 2);
    QComboBox* list = page->ChoiceList();
    ASSERT_TRUE(list->isVisible());
    ASSERT_EQ(list->currentIndex(), 0);

    // The user opens the list and picks "2：转矩控制方式" with the keyboard.
    list->showPopup();
    QAbstractItemView* view = list->view();
    ASSERT_TRUE(QTest::qWaitFor([view] { return view->isVisible(); }));
    QTest::keyClick(view, Qt::Key_Down);
    QTest::keyClick(view, Qt::Key_Down);
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([view] { return !view->isVisible(); }));
    ASSERT_EQ(list->currentText(), "2：转矩控制方式");

    // Nothing is taken over yet: the store (written before any write is queued) is unchanged.
    EXPECT_EQ(Stored(kPA4), 0);
    EXPECT_EQ(Cell(2), "0：位置控制方式");

    // The tab host hides the page, the view refreshes it on the way back.
    page->hide();
    page->Refresh();
    page->show();
    EXPECT_TRUE(page->IsChoicePending(2));
    EXPECT_EQ(Stored(kPA4), 0);

    Click(4, 0);
    EXPECT_FALSE(page->IsChoicePending(2));
    EXPECT_EQ(Stored(kPA4), 2);
    EXPECT_EQ(Cell(2), "2：转矩控制方式");
    EXPECT_TRUE(list->isHidden());
    ASSERT_TRUE(WaitForWrite(4, 2));
    EXPECT_EQ(WrittenValues(sim.Requests(), 4), std::vector<int>{2});
}

TEST_F(ModePageTest, EndOfAnEditHidesTheListButLeavesThePendingChoice) {
    ConnectDrive();
    MakePage(ModePageKind::Speed);
    Click(1, 2);
    page->ChoiceList()->setCurrentIndex(1); // "1：强制使能"
    Edit(5, "200");
    EXPECT_TRUE(page->ChoiceList()->isHidden());
    EXPECT_EQ(Stored(kPA53), 0);
    ASSERT_TRUE(WaitForWrite(40, 200));

    Click(3, 1);
    EXPECT_EQ(Stored(kPA53), 1);
    EXPECT_EQ(Cell(1), "1：强制使能");
    ASSERT_TRUE(WaitForWrite(53, 1));
}

// A stored value without a list item shows as its number; the list opens without a selection, and
// taking over that empty selection changes nothing. Worker stopped and a port marked as opened,
// so every write the page makes stays in the queue.
struct OutOfListCase {
    int row;
    int catalogueRow;
    int32_t stored;
};

void PrintTo(const OutOfListCase& c, std::ostream* os) {
    *os << "row " << c.row << " holding " << c.stored;
}

class ModePageOutOfListTest : public ModePageTest, public ::testing::WithParamInterface<OutOfListCase> {};

TEST_P(ModePageOutOfListTest, EmptySelectionWritesNothing) {
    const OutOfListCase& c = GetParam();
    g_ParameterValues.Set(ParameterGroup::PA, c.catalogueRow, c.stored);
    g_bConnected = 1;
    MakePage(ModePageKind::Torque);
    EXPECT_EQ(Cell(c.row), QString::number(c.stored));
    Click(c.row, 2);
    EXPECT_EQ(page->ChoiceList()->currentIndex(), -1);
    Click(3, 0);
    EXPECT_EQ(Stored(c.catalogueRow), c.stored);
    EXPECT_EQ(Cell(c.row), QString::number(c.stored));
    EXPECT_EQ(Pool().QueuedCount(), 0u);

    // A real choice on the next opening is written as usual.
    Click(c.row, 2);
    page->ChoiceList()->setCurrentIndex(1);
    Click(3, 0);
    EXPECT_EQ(Stored(c.catalogueRow), 1);
    ASSERT_EQ(Pool().QueuedCount(), 1u);
    EXPECT_EQ(Pool().PeekFront()->row, c.catalogueRow);
}

INSTANTIATE_TEST_SUITE_P(Rows, ModePageOutOfListTest,
                         ::testing::Values(OutOfListCase{1, kPA53, 7}, OutOfListCase{2, kPA4, -1},
                                           OutOfListCase{2, kPA4, 9}));

// ---- when a write is queued ---------------------------------------------------------------------

struct QueueCase {
    ModePageKind kind;
    int row;
    int catalogueRow;
    int connected; // g_bConnected
    bool queued;
};

void PrintTo(const QueueCase& c, std::ostream* os) {
    *os << "page " << static_cast<int>(c.kind) << ", g_bConnected " << c.connected;
}

class ModePageQueueTest : public ModePageTest, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(ModePageQueueTest, PositionPageQueuesAlwaysTheOthersOnlyAfterAPortWasOpened) {
    const QueueCase& c = GetParam();
    g_bConnected = c.connected;
    MakePage(c.kind);
    Edit(c.row, "1");
    EXPECT_EQ(Stored(c.catalogueRow), 1) << "the value is stored either way";
    ASSERT_EQ(Pool().QueuedCount(), c.queued ? 1u : 0u);
    if (c.queued) {
        const CSerialCommandBase* command = Pool().PeekFront();
        EXPECT_EQ(command->kind, kCommandIntWrite);
        EXPECT_EQ(command->row, c.catalogueRow);
        EXPECT_EQ(command->group, 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, ModePageQueueTest,
                         ::testing::Values(QueueCase{ModePageKind::Position, 3, kPA11, 0, true},
                                           QueueCase{ModePageKind::Torque, 3, kPA32, 0, false},
                                           QueueCase{ModePageKind::Speed, 4, kPA21, 0, false},
                                           QueueCase{ModePageKind::Position, 3, kPA11, 1, true},
                                           QueueCase{ModePageKind::Torque, 3, kPA32, 1, true},
                                           QueueCase{ModePageKind::Speed, 4, kPA21, 1, true}));

// With the stored settings pointing at the drive but no port opened in this run, the position
// page's write opens the port itself and goes out.
TEST_F(ModePageTest, PositionPageWriteBeforeAnyConnectionOpensThePortItself) {
    ASSERT_TRUE(sim.Start());
    ASSERT_EQ(OpenSerialPortPath(sim.Device(), 9600, 0, 8, 2), 1);
    g_SerialPort.Close();
    g_bConnected = 0;
    Pool().StartWorker();
    MakePage(ModePageKind::Position);
    Edit(5, "9");
    ASSERT_TRUE(WaitForWrite(81, 9));
    EXPECT_EQ(g_bConnected.load(), 1);
}

// ---- what the user sees ---------------------------------------------------------------------

// The speed page with the control-mode list dropped down. The popup is a window of its own, so
// it is painted into the page's picture at its place on the screen. With MELSA_SHOTS_DIR set the
// picture is saved there as speed_page.png.
TEST_F(ModePageTest, SpeedPageWithTheControlModeListOpen) {
    g_ParameterValues.Set(ParameterGroup::PA, kPA4, 1);
    MakePage(ModePageKind::Speed, QSize(900, 480));
    Click(5, 1);
    Click(2, 2);
    QComboBox* list = page->ChoiceList();
    ASSERT_EQ(list->currentText(), "1：速度控制方式");
    list->showPopup();
    QAbstractItemView* view = list->view();
    ASSERT_TRUE(QTest::qWaitFor([view] { return view->isVisible(); }));
    // Every item is in view and 35 pixels high.
    for (int i = 0; i < list->count(); ++i) {
        const QRect item = view->visualRect(view->model()->index(i, 0));
        EXPECT_EQ(item.height(), 35) << i;
        EXPECT_TRUE(view->viewport()->rect().contains(item)) << i;
    }

    const QString dir = qEnvironmentVariable("MELSA_SHOTS_DIR");
    if (!dir.isEmpty()) {
        QPixmap shot = host->grab();
        QWidget* popup = view->window();
        QPainter painter(&shot);
        painter.drawPixmap(host->mapFromGlobal(popup->mapToGlobal(QPoint(0, 0))), popup->grab());
        painter.end();
        QDir().mkpath(dir);
        EXPECT_TRUE(shot.save(dir + "/speed_page.png"));
    }
    list->hidePopup();
}

} // namespace
