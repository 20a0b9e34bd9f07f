// The monitor page "监控列表": what it shows for chosen monitor blocks and stored values, its
// gauge picture, chart and layout, and the page running against the drive simulator through the
// real worker.
#include <gtest/gtest.h>

#include <array>

#include <QChart>
#include <QChartView>
#include <QCoreApplication>
#include <QDateTimeAxis>
#include <QLabel>
#include <QDir>
#include <QLineSeries>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QValueAxis>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#include <QAction>
#include <QImage>
#include <QRegularExpression>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "monitor_ui/DlgMonitorList.h"
#include "monitor_ui/DlgMonitorPage.h"
#include "monitor/MonitorData.h"
#include "monitor/MonitorRecorder.h"
#include "widgets/MessageSeam.h"
#include "parameters/Catalogue.h"
#include "uibase/Pages.h"
#include "uibase/UiThread.h"

namespace {

// Each test gets a fresh monitor page laid out at 1200 x 800. Its chart takes its time from the
// fixture's now, so a test moves chart time only by assigning now. The block is marked as filled
// here, so refreshes show values unless a test clears g_bMonitorBlockRead again.
class MonitorPageTest : public LinkStateFixture {
  protected:
    void SetUp() override {
        LinkStateFixture::SetUp();
        page = std::make_unique<CDlgPage4>(nullptr);
        page->resize(1200, 800);
        page->Layout(QRect(10, 20, 1200, 800));
        // The lambda reads now through this on every call, so later assignments to now take effect
        // without setting the clock again.
        page->SetChartClock([this] { return now; });
        // The cases below judge what the page shows of a block a good monitor read has filled
        // (a case that counts the chart's points makes a read per point); the page before any
        // read is judged on its own.
        NoteMonitorBlockFilled();
    }
    void TearDown() override {
        page.reset();
        LinkStateFixture::TearDown();
    }
    // Column 1 holds the values and column 0 the names from g_MonitorItemNames. Row 3 is the pulse
    // count, taken from stored parameters.
    QString Item(int row) const { return page->ItemGrid()->GetItemText(row, 1); }
    QPushButton* Button(int id) const { return qobject_cast<QPushButton*>(page->GetDlgItem(id)); }

    // A fixed start keeps chart times predictable. Tests that expect a new point step it forward
    // before refreshing.
    QDateTime now = QDateTime(QDate(2024, 5, 6), QTime(10, 0, 0));
    std::unique_ptr<CDlgPage4> page;
};

// ---- controls ------------------------------------------------------------------------------

TEST_F(MonitorPageTest, CarriesTheControlsOfItsDialogWithTheirIdsAndTexts) {
    struct Case {
        int id;
        const char* text;
    };
    // The jog and reset buttons are found by dialog id and checked for their captions.
    for (const Case& c : {Case{IDC_JOG_LEFT, "左转"}, Case{IDC_JOG_RIGHT, "右转"}, Case{IDC_JOG_STOP, "停止"},
                          Case{IDC_SOFT_RESET, "软复位"}}) {
        QPushButton* button = Button(c.id);
        ASSERT_NE(button, nullptr) << c.id;
        EXPECT_EQ(button->text(), QString::fromUtf8(c.text));
    }
    auto* alarm = qobject_cast<QPlainTextEdit*>(page->GetDlgItem(IDC_ALARM_TEXT));
    ASSERT_NE(alarm, nullptr);
    EXPECT_TRUE(alarm->isReadOnly());
    ASSERT_NE(page->GetDlgItem(IDC_MONITOR_GAUGE), nullptr);
    auto* chartView = qobject_cast<QChartView*>(page->GetDlgItem(IDC_MONITOR_CHART));
    ASSERT_NE(chartView, nullptr);
    EXPECT_EQ(chartView->chart(), page->Chart());
    // These ids exist only as hidden controls. The visible grids carry ids 20000 to 20002 and are
    // also reachable through GetDlgItem.
    for (int id : {IDC_MONITOR_FRAME_UNUSED, IDC_MONITOR_INPUT_PLACE, IDC_MONITOR_OUTPUT_PLACE,
                   IDC_MONITOR_ITEM_PLACE, IDC_MONITOR_LIST_UNUSED}) {
        ASSERT_NE(page->GetDlgItem(id), nullptr) << id;
        EXPECT_TRUE(page->GetDlgItem(id)->isHidden()) << id;
    }
    EXPECT_EQ(page->ItemGrid()->GetDlgCtrlID(), 20000);
    EXPECT_EQ(page->InputGrid()->GetDlgCtrlID(), 20001);
    EXPECT_EQ(page->OutputGrid()->GetDlgCtrlID(), 20002);
    EXPECT_EQ(page->GetDlgItem(20001), page->InputGrid());
}

// Only active timers that are direct children are gathered, keyed by object name; a missing name
// reads 0 from the map and fails. Word 0 is then set without calling RefreshStatus, so the item
// grid and gauge text can only change through the timers.
TEST_F(MonitorPageTest, TimersRunAtTheirPeriodsAndRefreshThePageWithoutBeingAsked) {
    std::map<QString, int> intervals;
    for (QTimer* timer : page->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly))
        if (timer->isActive()) intervals[timer->objectName()] = timer->interval();
    EXPECT_EQ(intervals[QStringLiteral("timer1")], 160);
    EXPECT_EQ(intervals[QStringLiteral("timer2")], 300);

    g_MonitorBlock[0] = 1234;
    EXPECT_TRUE(WaitUntil([&] { return Item(0) == QStringLiteral("1234"); }));
    EXPECT_TRUE(WaitUntil([&] { return page->LastGaugeTexts().speedText == QStringLiteral("电机：1234"); }));
}

TEST_F(MonitorPageTest, EnableJogButtonsSwitchesTheThreeJogButtonsButNotTheReset) {
    page->EnableJogButtons(false);
    EXPECT_FALSE(Button(IDC_JOG_LEFT)->isEnabled());
    EXPECT_FALSE(Button(IDC_JOG_STOP)->isEnabled());
    EXPECT_FALSE(Button(IDC_JOG_RIGHT)->isEnabled());
    EXPECT_TRUE(Button(IDC_SOFT_RESET)->isEnabled());
    page->EnableJogButtons(true);
    EXPECT_TRUE(Button(IDC_JOG_LEFT)->isEnabled());
    EXPECT_TRUE(Button(IDC_JOG_STOP)->isEnabled());
    EXPECT_TRUE(Button(IDC_JOG_RIGHT)->isEnabled());
}

// Closing the page clears the global monitoring flag.
TEST_F(MonitorPageTest, ClosingThePageStopsMonitoring) {
    g_bMonitoring = 1;
    page->close();
    EXPECT_EQ(g_bMonitoring.load(), 0);
}

TEST_F(MonitorPageTest, PicturesComeFromTheResourcesByNumber) {
    EXPECT_TRUE(page->PicturesLoaded());
    struct Case {
        int number;
        int size;
    };
    for (const Case& c : {Case{327, 1027}, Case{328, 1027}, Case{329, 1027}, Case{324, 16}, Case{325, 16}}) {
        QImage image;
        ASSERT_TRUE(LoadPngResource(c.number, &image)) << c.number;
        EXPECT_EQ(image.size(), QSize(c.size, c.size)) << c.number;
    }
    // The target starts as a real 4 x 4 image, so the test can see that a failed load leaves it
    // null rather than untouched.
    QImage missing(4, 4, QImage::Format_RGB32);
    EXPECT_FALSE(LoadPngResource(326, &missing));
    EXPECT_TRUE(missing.isNull());
}

// ---- grids ---------------------------------------------------------------------------------

TEST_F(MonitorPageTest, GridsHoldTheirTitlesLampsAndReadOnlyCells) {
    CGridCtrl* items = page->ItemGrid();
    // Seven rows with one fixed row and one fixed column: names in column 0, values in column 1.
    ASSERT_EQ(items->GetRowCount(), 7);
    ASSERT_EQ(items->GetColumnCount(), 2);
    EXPECT_EQ(items->GetFixedRowCount(), 1);
    EXPECT_EQ(items->GetFixedColumnCount(), 1);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(items->GetItemText(i, 0), QString::fromUtf8(g_MonitorItemNames[i])) << i;
        EXPECT_EQ(items->GetRowHeight(i), 40) << i;
    }
    EXPECT_EQ(items->GetItemText(3, 0), QStringLiteral("脉冲数"));
    EXPECT_FALSE(items->IsCellEditable(3, 1));

    struct Case {
        CGridCtrl* grid;
        const TextTable& names;
        int image;
    };
    // Before the first refresh no terminal shows a lamp (nothing has been read); a refresh shows
    // its state.
    for (const Case& c : {Case{page->InputGrid(), g_InputTerminalNames, -1},
                          Case{page->OutputGrid(), g_OutputTerminalNames, -1}}) {
        ASSERT_EQ(c.grid->GetRowCount(), 9);
        ASSERT_EQ(c.grid->GetColumnCount(), 2);
        EXPECT_EQ(c.grid->GetItemText(0, 0), QStringLiteral("状态"));
        EXPECT_EQ(c.grid->GetItemText(0, 1), QStringLiteral("功能"));
        for (int j = 0; j < 8; ++j) {
            EXPECT_EQ(c.grid->GetItemText(j + 1, 0), QString::fromUtf8(c.names[j]));
            EXPECT_FALSE(c.grid->IsCellEditable(j + 1, 1));
            EXPECT_EQ(c.grid->GetItemImage(j + 1, 1), c.image);
        }
    }
    EXPECT_EQ(page->InputGrid()->GetItemText(8, 0), QStringLiteral("I7"));
    EXPECT_EQ(page->OutputGrid()->GetItemText(1, 0), QStringLiteral("O0"));
    // Each lamp list holds two images. The lamp test below shows that index 0 is for a terminal
    // that is on and index 1 for one that is off.
    EXPECT_EQ(page->InputGrid()->GetImageList().size(), 2);
    EXPECT_EQ(page->OutputGrid()->GetImageList().size(), 2);
}

TEST_F(MonitorPageTest, ClickOnTheItemGridIsRecorded) {
    page->show();
    CGridCtrl* items = page->ItemGrid();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    const QRect cell = items->GetCellRect(4, 1);
    ASSERT_FALSE(cell.isEmpty());
    QWidget* target = items->childAt(cell.center());
    ASSERT_NE(target, nullptr);
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(items, cell.center()));
    // The click goes to the widget under the cell centre, mapped from grid coordinates, and the
    // page records the cell that was hit.
    EXPECT_EQ(page->ClickedItemCell(), (CCellID{4, 1}));
}

// ---- RefreshStatus -------------------------------------------------------------------------

struct BlockCase {
    const char* name;
    std::vector<std::pair<int, int>> words;         // word index, value
    std::vector<std::pair<int, const char*>> items; // item grid row, text of column 1
    int speedAngle;
    int currentAngle;
};

// Each case starts from a cleared block. The expected speed angle is 3 × (|speed| / 75) − 30 with
// integer division: 750 gives 0, 6000 gives 210, 74 gives −30, and −750 gives 0 like 750. The
// current angle fits 15 × |current| − 30, so 16 gives 210 and −2 gives 0.
TEST_F(MonitorPageTest, RefreshStatusFillsItemsAndNeedlesFromTheBlock) {
    const std::vector<BlockCase> cases = {
        {"all zero", {}, {{0, "0"}, {1, "位置模式"}, {2, "0"}, {4, "0"}, {5, "0"}, {6, "0.0"}}, -30, -30},
        {"speed 750", {{0, 750}}, {{0, "750"}}, 0, -30},
        {"speed -750", {{0, -750}}, {{0, "-750"}}, 0, -30},
        {"speed 74", {{0, 74}}, {{0, "74"}}, -30, -30},
        {"speed 6000", {{0, 6000}}, {{0, "6000"}}, 210, -30},
        {"speed 3000", {{0, 3000}}, {}, 90, -30},
        {"current 16", {{8, 16}}, {{5, "16"}}, -30, 210},
        {"current -2", {{8, -2}}, {{5, "-2"}}, -30, 0},
        {"speed mode", {{9, 1}}, {{1, "速度模式"}}, -30, -30},
        {"torque mode", {{9, 2}}, {{1, "转矩模式"}}, -30, -30},
        {"position from two words", {{1, -1}, {2, 0}}, {{2, "65535"}}, -30, -30},
        {"negative position", {{1, 0}, {2, -1}}, {{2, "-65536"}}, -30, -30},
        {"bus voltage", {{18, 311}}, {{4, "311"}}, -30, -30},
        {"temperature", {{10, 352}}, {{6, "35.2"}}, -30, -30},
        {"temperature word 0xFFFF", {{10, -1}}, {{6, "6553.5"}}, -30, -30},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearMonitorBlock();
        for (const auto& [index, value] : c.words)
            g_MonitorBlock[index] = value;
        page->RefreshStatus();
        for (const auto& [row, text] : c.items)
            EXPECT_EQ(Item(row), QString::fromUtf8(text)) << "row " << row;
        EXPECT_EQ(g_nSpeedNeedleAngle, c.speedAngle);
        EXPECT_EQ(g_nCurrentNeedleAngle, c.currentAngle);
    }
}

// Inputs (word 15) and outputs (word 16) alike: bit j lights terminal j, each word only its own
// grid.
TEST_F(MonitorPageTest, TerminalLampsAreRedForATerminalThatIsOnAndGreyForOneThatIsOff) {
    struct Case {
        int word;
        std::array<int, 8> images;
    };
    // Bit j of the word lights terminal j with image 0, and a clear bit gives image 1. 0x30 sets
    // bits 4 and 5, and -1 sets all eight low bits just as 0xFF does.
    const Case cases[] = {
        {0x00, {1, 1, 1, 1, 1, 1, 1, 1}}, {0x01, {0, 1, 1, 1, 1, 1, 1, 1}}, {0x30, {1, 1, 1, 1, 0, 0, 1, 1}},
        {0x80, {1, 1, 1, 1, 1, 1, 1, 0}}, {0xFF, {0, 0, 0, 0, 0, 0, 0, 0}}, {-1, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    struct Side {
        const char* name;
        int wordIndex;
        CGridCtrl* grid;
        CGridCtrl* other;
    };
    for (const Side& side : {Side{"inputs", 15, page->InputGrid(), page->OutputGrid()},
                             Side{"outputs", 16, page->OutputGrid(), page->InputGrid()}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(side.name) + " " + std::to_string(c.word));
            // Clearing leaves the other side's word at 0, so its grid must show all grey.
            ClearMonitorBlock();
            g_MonitorBlock[side.wordIndex] = c.word;
            page->RefreshStatus();
            for (int j = 0; j < 8; ++j) {
                EXPECT_EQ(side.grid->GetItemImage(j + 1, 1), c.images[static_cast<size_t>(j)]) << j;
                EXPECT_EQ(side.other->GetItemImage(j + 1, 1), 1) << "the other word is 0: grey " << j;
            }
        }
    }
}

// Before the first good monitor read the block's zeros are no drive's values: the items, the
// gauge texts and the lamps show none, the needles stay at rest and the chart gets no point; the
// first read brings them all.
TEST_F(MonitorPageTest, ShowsNoValuesBeforeTheFirstGoodRead) {
    // This undoes the fixture's NoteMonitorBlockFilled, so the first pass runs as before any good
    // read. The second pass notes a read, and the same words then show.
    g_bMonitorBlockRead = false;
    g_MonitorBlock[0] = 1500;
    g_MonitorBlock[8] = 4;
    g_MonitorBlock[15] = 0x01;
    g_MonitorBlock[16] = 0x02;
    g_MonitorBlock[19] = 13;
    g_nSpeedNeedleAngle = -30;
    g_nCurrentNeedleAngle = -120;
    const QString none = QStringLiteral("—");
    for (int step = 0; step < 2; ++step) {
        const bool read = step == 1;
        SCOPED_TRACE(read ? "after the read" : "before the read");
        if (read) NoteMonitorBlockFilled();
        // Each pass moves chart time on, so a point that is due gets a new time.
        now = now.addSecs(1);
        page->RefreshStatus();
        page->DrawGauges();
        for (int row : {0, 1, 2, 4, 5, 6})
            EXPECT_EQ(Item(row) == none, !read) << "row " << row << " " << Item(row).toStdString();
        // Row 3 is left out of the dash check because the pulse count comes from stored
        // parameters, not from the block.
        EXPECT_EQ(Item(3), QString::number(ComputePulsesPerRev())) << "from the stored parameters";
        EXPECT_EQ(page->LastGaugeTexts().speedText,
                  read ? QStringLiteral("电机：1500") : QStringLiteral("电机：—"));
        EXPECT_EQ(page->LastGaugeTexts().currentText,
                  read ? QStringLiteral("电流：4") : QStringLiteral("电流：—"));
        EXPECT_EQ(page->InputGrid()->GetItemImage(1, 1), read ? 0 : -1);
        EXPECT_EQ(page->OutputGrid()->GetItemImage(2, 1), read ? 0 : -1);
        EXPECT_EQ(page->OutputGrid()->GetItemImage(1, 1), read ? 1 : -1);
        // Speed 1500 puts the needle at 3 × 20 − 30 = 30 degrees. Before the read it stays at −30.
        EXPECT_EQ(g_nSpeedNeedleAngle, read ? 3 * (1500 / 75) - 30 : -30);
        EXPECT_EQ(page->SpeedSeries()->count(), read ? 1 : 0);
        EXPECT_EQ(page->CurrentSeries()->count(), read ? 1 : 0);
        EXPECT_EQ(page->AlarmText().startsWith(QStringLiteral("当前报警参数：13")), read);
    }
}

// With g_bReconnectTimer set, a refresh greys the three grids, shows the sign and adds no chart
// point, yet the time axis keeps following now. Clearing the flag and noting a fresh read restores
// the grids and adds one point.
TEST_F(MonitorPageTest, StaleValuesAreGreyedWithTheSignWhileTheLinkIsLost) {
    page->show();
    g_MonitorBlock[0] = 1500;
    page->RefreshStatus();
    // The fixture noted one good read, so this refresh may already add a point. Later counts are
    // therefore taken relative to this one.
    const int points = page->SpeedSeries()->count();
    EXPECT_FALSE(page->ShowsLinkLost());
    EXPECT_FALSE(page->LinkLostSign()->isVisible());
    EXPECT_TRUE(page->ItemGrid()->isEnabled());

    g_bReconnectTimer = 1; // a transaction failed: the view probes the drive
    now = now.addSecs(1);
    page->RefreshStatus();
    EXPECT_TRUE(page->ShowsLinkLost());
    EXPECT_TRUE(page->LinkLostSign()->isVisible());
    EXPECT_EQ(page->LinkLostSign()->text(), QStringLiteral("通讯中断"));
    for (CGridCtrl* grid : {page->ItemGrid(), page->InputGrid(), page->OutputGrid()})
        EXPECT_FALSE(grid->isEnabled()) << "greyed";
    EXPECT_EQ(page->SpeedSeries()->count(), points) << "no point for a time without data";
    EXPECT_EQ(page->TimeAxis()->max(), now) << "the time runs on";

    g_bReconnectTimer = 0;
    now = now.addSecs(1);
    NoteMonitorBlockFilled();
    page->RefreshStatus();
    EXPECT_FALSE(page->ShowsLinkLost());
    EXPECT_FALSE(page->LinkLostSign()->isVisible());
    EXPECT_TRUE(page->ItemGrid()->isEnabled());
    EXPECT_EQ(page->SpeedSeries()->count(), points + 1);

    // Monitoring stopped: no new read, no point, however long the time runs on.
    now = now.addSecs(5);
    page->RefreshStatus();
    EXPECT_EQ(page->SpeedSeries()->count(), points + 1) << "no point without a read";
    EXPECT_EQ(page->TimeAxis()->max(), now);
}

TEST_F(MonitorPageTest, ModeOutsideTheThreeShowsItsNumber) {
    // Word 9 holds the control mode. 0, 1 and 2 show names, and any other value shows as its
    // number.
    g_MonitorBlock[9] = 6;
    page->RefreshStatus();
    EXPECT_EQ(Item(1), QStringLiteral("6"));
}

TEST_F(MonitorPageTest, AlarmTextFollowsTheAlarmCodeAndCodesOutsideTheCatalogueKeepIt) {
    auto* edit = qobject_cast<QPlainTextEdit*>(page->GetDlgItem(IDC_ALARM_TEXT));
    const QString noAlarm = QStringLiteral("当前无报警 ");
    const QString alarm59 = QStringLiteral(
        "当前报警参数：59\t\t报警内容: 编码器上报 CF 错误 \r\n处理方法：\r\n 重新复位编码器。");
    const QString alarm14 =
        QStringLiteral("当前报警参数：14\t\t报警内容: 制动故障 \r\n处理方法：\r\n 换驱动器");
    const QString alarm9 = QStringLiteral("当前报警参数：9\t\t报警内容:  \r\n处理方法：\r\n ");
    struct Case {
        int code;
        QString expected;
    };
    // In order: each row starts from the text the row before left.
    const std::vector<Case> cases = {{0, noAlarm},  {59, alarm59}, {60, alarm59}, {1023, alarm59},
                                     {-3, alarm59}, {14, alarm14}, {9, alarm9},   {0, noAlarm}};
    // Codes 60, 1023 and −3 leave code 59's text in place. Code 9, whose name and remedy are empty
    // strings, still replaces it with empty fields, so an empty name alone does not keep the old
    // text.
    for (const Case& c : cases) {
        g_MonitorBlock[19] = c.code;
        page->RefreshStatus();
        EXPECT_EQ(page->AlarmText(), c.expected) << "code " << c.code;
        QString shown = c.expected;
        // The edit holds line breaks as \n, so the expected text is compared with each \r\n
        // replaced.
        shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        EXPECT_EQ(edit->toPlainText(), shown) << "code " << c.code;
    }
}

TEST_F(MonitorPageTest, TerminalFunctionsComeFromTheStoredP3Values) {
    // P3 rows 0 to 5 give the functions of input rows 1 to 6 through g_DiFunctionNames. 24 shows
    // its table text, 40 and −1 show empty, and 0 its own name.
    const int inputs[6] = {1, 2, 24, 40, -1, 0};
    const char* inputTexts[6] = {"伺服使能", "报警清除", "0", "", "", "无功能"};
    for (int i = 0; i < 6; ++i)
        g_ParameterValues.Set(ParameterGroup::P3, i, inputs[i]);
    // P3 rows 13 to 16 feed output rows 1 to 4. The value 14 has an empty entry in
    // g_DoFunctionNames.
    g_ParameterValues.Set(ParameterGroup::P3, 13, 9);
    g_ParameterValues.Set(ParameterGroup::P3, 14, 3);
    g_ParameterValues.Set(ParameterGroup::P3, 15, 14);
    g_ParameterValues.Set(ParameterGroup::P3, 16, 18);
    // Rows the page leaves alone keep whatever they hold.
    page->InputGrid()->SetItemText(7, 1, QStringLiteral("x"));
    page->OutputGrid()->SetItemText(5, 1, QStringLiteral("y"));
    page->RefreshStatus();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(page->InputGrid()->GetItemText(i + 1, 1), QString::fromUtf8(inputTexts[i])) << i;
    EXPECT_EQ(page->InputGrid()->GetItemText(7, 1), QStringLiteral("x"));
    // Input row 8 is never filled by the page and stays empty.
    EXPECT_EQ(page->InputGrid()->GetItemText(8, 1), QString());
    const char* outputTexts[4] = {"伺服运行中", "报警", "", "Z 信号输出"};
    for (int j = 0; j < 4; ++j)
        EXPECT_EQ(page->OutputGrid()->GetItemText(j + 1, 1), QString::fromUtf8(outputTexts[j])) << j;
    EXPECT_EQ(page->OutputGrid()->GetItemText(5, 1), QStringLiteral("y"));
}

TEST_F(MonitorPageTest, FactoryOutputFunctionsShowTheirNames) {
    page->RefreshStatus();
    // P3-20..P3-23 leave the factory as 18, 3, 5, 8.
    const char* texts[4] = {"Z 信号输出", "报警", "定位完成", "电磁制动器"};
    for (int j = 0; j < 4; ++j)
        EXPECT_EQ(page->OutputGrid()->GetItemText(j + 1, 1), QString::fromUtf8(texts[j]));
}

TEST_F(MonitorPageTest, PulseCountFollowsPa11OrTheGearRatioInSixtyFourBits) {
    struct Case {
        int pa11, pa12, pa13;
        int64_t expected;
    };
    // The cases fit PA row 10 when it is nonzero. Otherwise they fit 131072 × row 12 / row 11,
    // truncated, or 0 when row 11 is 0. For example 131072 × 32767 / 3 = 4294836224 / 3 =
    // 1431612074. The last two results exceed INT32_MAX.
    const Case cases[] = {
        {0, 0, 10000, 0},
        {0, 1, 10000, 1310720000},
        {2500, 0, 0, 2500},
        {2500, 7, 9999, 2500},
        {0, 3, 32767, 1431612074},
        {0, 1, 16384, 2147483648LL}, // one past the signed 32-bit range
        {0, 1, 32767, 4294836224LL},
    };
    for (const Case& c : cases) {
        g_ParameterValues.Set(ParameterGroup::PA, 10, c.pa11);
        g_ParameterValues.Set(ParameterGroup::PA, 11, c.pa12);
        g_ParameterValues.Set(ParameterGroup::PA, 12, c.pa13);
        EXPECT_EQ(ComputePulsesPerRev(), c.expected) << c.pa11 << " " << c.pa12 << " " << c.pa13;
        page->RefreshStatus();
        EXPECT_EQ(Item(3), QString::number(c.expected));
    }
}

// ---- chart ---------------------------------------------------------------------------------

TEST_F(MonitorPageTest, ChartHasItsTitleAxesSeriesAndBackground) {
    QChart* chart = page->Chart();
    ASSERT_NE(chart, nullptr);
    EXPECT_EQ(chart->title(), QStringLiteral("电机转速表"));
    EXPECT_EQ(chart->titleBrush().color(), QColor(100, 100, 100));
    EXPECT_EQ(chart->backgroundBrush().color(), QColor(190, 255, 170));
    EXPECT_EQ(chart->backgroundBrush().style(), Qt::SolidPattern);

    QValueAxis* speed = page->SpeedAxis();
    EXPECT_EQ(speed->min(), -6000);
    EXPECT_EQ(speed->max(), 6000);
    EXPECT_EQ(speed->tickInterval(), 750);
    EXPECT_EQ(speed->labelsColor(), QColor(Qt::red));
    EXPECT_EQ(speed->alignment(), Qt::AlignLeft);
    QValueAxis* current = page->CurrentAxis();
    EXPECT_EQ(current->min(), 0);
    EXPECT_EQ(current->max(), 16);
    EXPECT_EQ(current->tickInterval(), 1);
    EXPECT_EQ(current->labelsColor(), QColor(Qt::blue));
    EXPECT_EQ(current->alignment(), Qt::AlignRight);
    EXPECT_EQ(page->TimeAxis()->format(), QStringLiteral("HH:mm:ss"));
    EXPECT_EQ(page->TimeAxis()->alignment(), Qt::AlignBottom);

    struct Case {
        QLineSeries* series;
        const char* name;
        QColor colour;
        int width;
    };
    // Both series attach to the speed and time axes and neither to the current axis, so current
    // values are scaled onto the speed axis before plotting.
    for (const Case& c :
         {Case{page->SpeedSeries(), "Dorna", Qt::red, 1}, Case{page->CurrentSeries(), "zt", Qt::blue, 2}}) {
        ASSERT_NE(c.series, nullptr);
        EXPECT_EQ(c.series->name(), QString::fromUtf8(c.name));
        EXPECT_EQ(c.series->pen().color(), c.colour);
        EXPECT_EQ(c.series->pen().width(), c.width);
        const auto axes = c.series->attachedAxes();
        EXPECT_TRUE(axes.contains(page->SpeedAxis()));
        EXPECT_TRUE(axes.contains(page->TimeAxis()));
        EXPECT_FALSE(axes.contains(page->CurrentAxis()));
    }
}

TEST_F(MonitorPageTest, EachRefreshAddsOnePointPerSeriesWithTheCurrentScaledOntoTheSpeedAxis) {
    struct Case {
        int speed;
        int current;
        double plottedCurrent;
    };
    // The plotted current fits 750 × current − 6000, which maps the 0..16 current axis onto
    // −6000..6000. So 16 gives 6000, 8 gives 0, and −2 lands at −7500 without clamping.
    const Case cases[] = {{1500, 16, 6000}, {-300, 0, -6000}, {0, 8, 0}, {20, -2, -7500}};
    int n = 0;
    for (const Case& c : cases) {
        now = now.addSecs(1);
        g_MonitorBlock[0] = c.speed;
        g_MonitorBlock[8] = c.current;
        NoteMonitorBlockFilled();
        page->RefreshStatus();
        ++n;
        ASSERT_EQ(page->SpeedSeries()->count(), n);
        ASSERT_EQ(page->CurrentSeries()->count(), n);
        const double x = static_cast<double>(now.toMSecsSinceEpoch());
        EXPECT_EQ(page->SpeedSeries()->at(n - 1), QPointF(x, c.speed));
        EXPECT_EQ(page->CurrentSeries()->at(n - 1), QPointF(x, c.plottedCurrent));
        // After each refresh the time axis spans the 600 seconds ending at that refresh.
        EXPECT_EQ(page->TimeAxis()->min(), now.addSecs(-600));
        EXPECT_EQ(page->TimeAxis()->max(), now);
    }
}

TEST_F(MonitorPageTest, ChartHoldsOnlyTheLastTenMinutesHoweverLongItRuns) {
    // Three refreshes a second for 40 minutes of chart time.
    const QDateTime start = now;
    // 7200 refreshes 333 ms apart cover just under 2400 s. Afterwards the first point must lie
    // within 600 s of the last, and the count must be near 600000 / 333 + 1.
    for (int i = 0; i < 3 * 2400; ++i) {
        now = start.addMSecs(static_cast<qint64>(i) * 333);
        g_MonitorBlock[0] = i % 6000;
        NoteMonitorBlockFilled();
        page->RefreshStatus();
    }
    const double oldest = static_cast<double>(now.addSecs(-600).toMSecsSinceEpoch());
    for (QLineSeries* series : {page->SpeedSeries(), page->CurrentSeries()}) {
        ASSERT_GT(series->count(), 0);
        EXPECT_GE(series->at(0).x(), oldest);
        EXPECT_EQ(series->at(series->count() - 1).x(), static_cast<double>(now.toMSecsSinceEpoch()));
        // 600 s at one point every 333 ms, both ends included.
        EXPECT_GE(series->count(), 1801);
        EXPECT_LE(series->count(), 1803);
    }
}

// ---- gauge ---------------------------------------------------------------------------------

TEST_F(MonitorPageTest, GaugeFontGrowsWithTheGaugeWidth) {
    struct Case {
        int width;
        int font;
    };
    // The cases fix the steps: widths below 245 use 12, below 345 use 18, and wider gauges use 24.
    const Case cases[] = {{100, 12}, {244, 12}, {245, 18}, {344, 18}, {345, 24}, {600, 24}};
    int previousTextHeight = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(GaugeFontHeight(c.width), c.font) << c.width;
        // The page lays the gauge out as a square of half the page height.
        page->resize(1200, 2 * c.width);
        page->Layout(QRect(10, 20, 1200, 2 * c.width));
        ASSERT_EQ(page->GetDlgItem(IDC_MONITOR_GAUGE)->width(), c.width);
        page->DrawGauges();
        const GaugeTextLayout& texts = page->LastGaugeTexts();
        EXPECT_EQ(texts.fontHeight, c.font) << c.width;
        // The text height may only stay the same or grow as the width steps up.
        EXPECT_GE(texts.speedRect.height(), previousTextHeight) << c.width;
        previousTextHeight = texts.speedRect.height();
        EXPECT_EQ(page->GaugePicture().size(), QSize(c.width, c.width));
    }
}

TEST_F(MonitorPageTest, GaugeTextsSitCentredBelowThePivotInWhite) {
    // The fixture laid the page out at 1200 x 800: the gauge is 400 x 400.
    g_MonitorBlock[0] = -1234;
    g_MonitorBlock[8] = 7;
    page->DrawGauges();
    const GaugeTextLayout& texts = page->LastGaugeTexts();
    EXPECT_EQ(texts.speedText, QStringLiteral("电机：-1234"));
    EXPECT_EQ(texts.currentText, QStringLiteral("电流：7"));
    // Centred within a pixel, the speed line one text height plus 10 below the centre, the
    // current line one text height below that.
    EXPECT_LE(std::abs(texts.speedRect.center().x() - 200), 1);
    EXPECT_LE(std::abs(texts.currentRect.center().x() - 200), 1);
    // With a 400-wide gauge the centre is at 200, so the speed line's top is 210 plus one text
    // height.
    EXPECT_EQ(texts.speedRect.top(), 200 + texts.speedRect.height() + 10);
    EXPECT_EQ(texts.currentRect.top(), texts.speedRect.top() + texts.currentRect.height());

    const QImage picture = page->GaugePicture().toImage();
    // Counts near-white pixels in a rectangle. A minimum count shows that white text was drawn
    // there, whatever the font.
    const auto whitePixels = [&](const QRect& rect) {
        int count = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x) {
                const QColor c = picture.pixelColor(x, y);
                if (c.red() > 230 && c.green() > 230 && c.blue() > 230) ++count;
            }
        return count;
    };
    EXPECT_GT(whitePixels(texts.speedRect), 20);
    EXPECT_GT(whitePixels(texts.currentRect), 10);
}

// The colour of the composed gauge at radius fraction r along the needle direction of angle
// degrees (clockwise from pointing left).
QColor ColourAlong(const QImage& picture, int angle, double r) {
    // Angle 0 points left of centre, and positive angles turn clockwise on screen because y grows
    // downward. Angle 90 at r 0.25 on a 400 picture reads pixel (200, 100), straight up.
    const double a = angle * std::numbers::pi / 180.0;
    const double half = picture.width() / 2.0;
    const int x = static_cast<int>(std::lround(half - std::cos(a) * r * picture.width()));
    const int y = static_cast<int>(std::lround(half - std::sin(a) * r * picture.height()));
    return picture.pixelColor(x, y);
}

// Wide colour bands, so shading along the needle edges still counts.
bool IsRed(const QColor& c) {
    return c.red() > 150 && c.green() < 90 && c.blue() < 90;
}
bool IsYellow(const QColor& c) {
    return c.red() > 170 && c.green() > 130 && c.blue() < 110;
}

TEST_F(MonitorPageTest, NeedlesTurnClockwiseAboutTheCentreFromPointingLeft) {
    // The fixture laid the page out at 1200 x 800: the gauge is 400 x 400.
    struct Case {
        int speed;
        int current;
        int speedAngle;   // where the red needle must be
        int currentAngle; // where the yellow one must be
    };
    // The angles follow the rules checked in RefreshStatusFillsItemsAndNeedlesFromTheBlock: speed
    // 3000 gives 90, current 8 gives 90, current 2 gives 0.
    const Case cases[] = {
        {3000, 0, 90, -30}, // red straight up, yellow lower left
        {0, 8, -30, 90},    // and the other way round
        {6000, 2, 210, 0},  // red lower right, yellow pointing left
        {750, 16, 0, 210},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "speed " << c.speed << " current " << c.current);
        g_MonitorBlock[0] = c.speed;
        g_MonitorBlock[8] = c.current;
        page->RefreshStatus();
        page->DrawGauges();
        const QImage picture = page->GaugePicture().toImage();
        EXPECT_TRUE(IsRed(ColourAlong(picture, c.speedAngle, 0.25)))
            << ColourAlong(picture, c.speedAngle, 0.25).name().toStdString();
        EXPECT_TRUE(IsYellow(ColourAlong(picture, c.currentAngle, 0.2)))
            << ColourAlong(picture, c.currentAngle, 0.2).name().toStdString();
        // Opposite the red needle, beyond its short tail, there is no needle.
        EXPECT_FALSE(IsRed(ColourAlong(picture, c.speedAngle + 180, 0.25)));
    }
}

// ---- layout --------------------------------------------------------------------------------

TEST_F(MonitorPageTest, LayoutPlacesTheControlsByThePageSize) {
    struct Case {
        QSize size;
        QRect gauge, alarm, chart;
        int buttonTop, buttonWidth;
        int buttonLefts[4]; // 1008, 1010, 1009, 1011
        QRect items;
        int itemColumn;
        QRect inputs;
        int inputColumns[2];
        QRect outputs;
        int outputColumns[2];
    };
    // The gauge is a square of half the page height at (10, 10), and the buttons sit just below
    // it. The item grid's two columns each take half its width. The terminal grids split their
    // width into thirds, truncated, so 280 gives 93 and 186, and 250 gives 83 and 166.
    const Case cases[] = {
        {QSize(1200, 800),
         QRect(10, 10, 400, 400),
         QRect(430, 0, 720, 200),
         QRect(430, 200, 720, 200),
         410,
         50,
         {25, 100, 175, 250},
         QRect(0, 440, 300, 360),
         150,
         QRect(600, 420, 280, 380),
         {93, 186},
         QRect(900, 420, 250, 380),
         {83, 166}},
        {QSize(1000, 650),
         QRect(10, 10, 325, 325),
         QRect(355, 0, 595, 162),
         QRect(355, 162, 595, 162),
         335,
         41,
         {20, 83, 145, 207},
         QRect(0, 365, 250, 285),
         125,
         QRect(500, 345, 230, 305),
         {76, 152},
         QRect(750, 345, 200, 305),
         {66, 132}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.width() << " x " << c.size.height());
        page->resize(c.size);
        page->Layout(QRect(10, 20, c.size.width(), c.size.height()));
        EXPECT_EQ(page->GetDlgItem(IDC_MONITOR_GAUGE)->geometry(), c.gauge);
        EXPECT_EQ(page->GetDlgItem(IDC_ALARM_TEXT)->geometry(), c.alarm);
        EXPECT_EQ(page->GetDlgItem(IDC_MONITOR_CHART)->geometry(), c.chart);
        const int ids[4] = {IDC_JOG_LEFT, IDC_JOG_STOP, IDC_JOG_RIGHT, IDC_SOFT_RESET};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Button(ids[i])->geometry(), QRect(c.buttonLefts[i], c.buttonTop, c.buttonWidth, 30))
                << ids[i];
        EXPECT_EQ(page->ItemGrid()->geometry(), c.items);
        EXPECT_EQ(page->ItemGrid()->GetColumnWidth(0), c.itemColumn);
        EXPECT_EQ(page->ItemGrid()->GetColumnWidth(1), c.itemColumn);
        EXPECT_EQ(page->InputGrid()->geometry(), c.inputs);
        EXPECT_EQ(page->InputGrid()->GetColumnWidth(0), c.inputColumns[0]);
        EXPECT_EQ(page->InputGrid()->GetColumnWidth(1), c.inputColumns[1]);
        EXPECT_EQ(page->OutputGrid()->geometry(), c.outputs);
        EXPECT_EQ(page->OutputGrid()->GetColumnWidth(0), c.outputColumns[0]);
        EXPECT_EQ(page->OutputGrid()->GetColumnWidth(1), c.outputColumns[1]);
        for (int row = 0; row < 9; ++row)
            EXPECT_EQ(page->InputGrid()->GetRowHeight(row), 40) << row;
    }
}

TEST_F(MonitorPageTest, RecordButtonAndItsTimeFollowTheJogButtons) {
    QPushButton* record = Button(IDC_MONITOR_RECORD);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->text(), QStringLiteral("录制"));
    EXPECT_TRUE(record->isCheckable());
    EXPECT_FALSE(record->isChecked());
    QWidget* time = page->GetDlgItem(IDC_MONITOR_RECORD_TIME);
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(time, page->RecordTimeLabel());
    struct Case {
        QSize size;
        QRect button, time;
    };
    // The time label starts 6 pixels after the record button and ends 10 before the input grid:
    // 325 + 50 + 6 = 381, and 381 + 209 = 590 = 600 − 10.
    for (const Case& c : {Case{QSize(1200, 800), QRect(325, 410, 50, 30), QRect(381, 410, 209, 30)},
                          Case{QSize(1000, 650), QRect(269, 335, 41, 30), QRect(316, 335, 174, 30)}}) {
        page->resize(c.size);
        page->Layout(QRect(10, 20, c.size.width(), c.size.height()));
        EXPECT_EQ(record->geometry(), c.button) << c.size.width();
        EXPECT_EQ(time->geometry(), c.time) << c.size.width();
        // Right of "软复位", left of the terminal grids.
        EXPECT_GT(record->geometry().left(), Button(IDC_SOFT_RESET)->geometry().right());
        EXPECT_LT(time->geometry().right(), page->InputGrid()->geometry().left());
    }
}

TEST_F(MonitorPageTest, ChartContextMenuSavesTheChartAsPng) {
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    auto* chartView = qobject_cast<QChartView*>(page->GetDlgItem(IDC_MONITOR_CHART));
    ASSERT_NE(chartView, nullptr);
    EXPECT_EQ(chartView->contextMenuPolicy(), Qt::ActionsContextMenu);
    ASSERT_TRUE(chartView->actions().contains(page->SaveChartAction()));
    EXPECT_EQ(page->SaveChartAction()->text(), QStringLiteral("保存图表为 PNG 图片..."));

    const std::string dir = MakeTempDir();
    const QString path = QString::fromStdString(dir + "/chart.png");
    const QString missing = QString::fromStdString(dir + "/no/such/folder/chart.png");
    // Three save requests are answered in turn: a path in a fresh folder, an empty answer, and a
    // path in a folder that does not exist.
    CMessageSeamRecorder seam;
    seam.QueueFileAnswer(path);
    seam.QueueFileAnswer(QString()); // cancelled: nothing written, nothing said
    seam.QueueFileAnswer(missing);
    for (int i = 0; i < 3; ++i)
        page->SaveChartAction()->trigger();

    // The four requests are the three file dialogs plus the single failure box for the missing
    // folder. The empty answer adds nothing.
    ASSERT_EQ(seam.Requests().size(), 4u);
    EXPECT_EQ(seam.Requests()[0].kind, SeamRequest::kSaveFile);
    ASSERT_FALSE(seam.Requests()[0].filters.isEmpty());
    EXPECT_EQ(seam.Requests()[0].filters[0].pattern, QStringLiteral("*.png"));
    QImage picture;
    ASSERT_TRUE(picture.load(path, "PNG"));
    // The saved picture is the view's size in device pixels.
    EXPECT_EQ(picture.size(), chartView->size() * chartView->devicePixelRatio());
    // The chart's own background is in the picture.
    int background = 0;
    // Every fourth pixel is sampled both ways, about a sixteenth of the picture, and more than a
    // quarter of the samples must be the chart background.
    for (int y = 0; y < picture.height(); y += 4)
        for (int x = 0; x < picture.width(); x += 4)
            background += picture.pixelColor(x, y) == QColor(190, 255, 170);
    EXPECT_GT(background, picture.width() * picture.height() / 16 / 4);
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("图表图片保存失败！")});
    EXPECT_FALSE(QFile::exists(missing));
    std::filesystem::remove_all(dir);
}

TEST_F(MonitorPageTest, CancelledRecordFileNameStartsNothing) {
    CMessageSeamRecorder seam;
    // No file answer is queued, and the page must behave as after a cancel: no recording, an
    // unchecked button and no box.
    Button(IDC_MONITOR_RECORD)->click();
    ASSERT_EQ(seam.Requests().size(), 1u);
    EXPECT_EQ(seam.Requests()[0].kind, SeamRequest::kSaveFile);
    EXPECT_TRUE(seam.Requests()[0].confirmOverwrite);
    ASSERT_FALSE(seam.Requests()[0].filters.isEmpty());
    EXPECT_EQ(seam.Requests()[0].filters[0].pattern, QStringLiteral("*.csv"));
    EXPECT_FALSE(page->IsRecording());
    EXPECT_FALSE(Button(IDC_MONITOR_RECORD)->isChecked());
    EXPECT_TRUE(seam.BoxTexts().isEmpty());
}

TEST_F(MonitorPageTest, RecordFileThatCannotBeCreatedIsSaidOnce) {
    CMessageSeamRecorder seam;
    seam.QueueFileAnswer(QStringLiteral("/nonexistent-folder/run.csv"));
    Button(IDC_MONITOR_RECORD)->click();
    EXPECT_FALSE(page->IsRecording());
    EXPECT_FALSE(Button(IDC_MONITOR_RECORD)->isChecked());
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("无法创建录制文件，请检查文件名和写入权限！")});
}

TEST_F(MonitorPageTest, FactoryCreatesTheMonitorPage) {
    std::unique_ptr<CPageBase> created(CreateMonitorPage(nullptr));
    auto* monitor = dynamic_cast<CDlgPage4*>(created.get());
    ASSERT_NE(monitor, nullptr);
    EXPECT_NE(monitor->ItemGrid(), nullptr);
}

// ---- against the drive simulator -------------------------------------------------------------

// Completions as the view handles them: every write enables the jog buttons again, on the
// page's own thread.
class PageTarget : public CCommandTarget {
  public:
    // Only a successful integer write enables the jog buttons, and that is posted to the page's
    // thread through PostToUiThread rather than done in SendMessage. Every completion is answered
    // with 1.
    explicit PageTarget(CDlgPage4* page) : m_page(page) {}
    bool IsWindow() const override { return true; }
    long SendMessage(unsigned, CSerialCommandBase* command, int result) override {
        if (command->kind == kCommandIntWrite && result == 1) {
            CDlgPage4* page = m_page;
            PostToUiThread(page, [page] { page->EnableJogButtons(true); });
        }
        return 1;
    }

  private:
    CDlgPage4* m_page;
};

class MonitorPageSimulatorTest : public MonitorPageTest {
  protected:
    void SetUp() override {
        MonitorPageTest::SetUp();
        g_bMonitorBlockRead = false; // here the link's own reads fill the block
        ASSERT_TRUE(OpenSimulatorPort(sim));
        target = std::make_unique<PageTarget>(page.get());
        // Completions go to this target, which lives as a fixture member while the worker runs.
        Pool().SetTargetWindow(target.get());
        Pool().StartWorker();
    }
    void TearDown() override {
        ResetLinkState(); // the worker ends and the port closes before the simulator goes
        sim.Stop();
        MonitorPageTest::TearDown();
    }

    SimulatorProcess sim;
    std::unique_ptr<PageTarget> target;
};

// The page and the monitor-list window show "—" until the link's first good monitor read, and
// the drive's values after it.
TEST_F(MonitorPageSimulatorTest, ShowValuesOnlyFromTheFirstGoodRead) {
    // The alarm is set in the simulator before any read, so the first good read already carries
    // code 13.
    sim.Control("alarm 13");
    CDlgPageMonitor list(nullptr);
    const QString none = QStringLiteral("—");
    page->RefreshStatus();
    list.RefreshStatusValues();
    EXPECT_EQ(Item(4), none);
    for (int r = 1; r <= kStatusRowCount; ++r)
        EXPECT_EQ(list.Grid()->GetItemText(r, 1), none) << r;
    EXPECT_EQ(page->SpeedSeries()->count(), 0);

    // Monitoring runs only until the link's first read fills the block and is switched off again
    // before the refresh.
    g_bMonitoring = 1;
    ASSERT_TRUE(WaitUntil([] { return g_bMonitorBlockRead.load(); }));
    g_bMonitoring = 0;
    now = now.addSecs(1);
    page->RefreshStatus();
    list.RefreshStatusValues();
    // These are simulator values, so only bounds are checked: bus voltage above 250 in both the
    // page's row 4 and the list's row 15.
    EXPECT_GT(Item(4).toInt(), 250) << "bus voltage " << Item(4).toStdString();
    EXPECT_TRUE(page->AlarmText().startsWith(QStringLiteral("当前报警参数：13")));
    EXPECT_EQ(list.Grid()->GetItemText(16, 1), QStringLiteral("13")) << "报警代码";
    EXPECT_GT(list.Grid()->GetItemText(15, 1).toInt(), 250) << "主电路母线电压值";
    EXPECT_GE(page->SpeedSeries()->count(), 1) << "points from the first read on";
}

// The page fed by the monitor reads while the drive jogs, then raises an alarm. Saves a picture
// of the page when MELSA_SHOTS names a folder.
TEST_F(MonitorPageSimulatorTest, ShowsTheJoggingDriveAndItsAlarm) {
    // Speed mode with the jog inputs as speed source and a fast jog; before the alarm the
    // deceleration is made slow, so that the picture shows the motor still turning.
    sim.Control("set 22 5");
    sim.Control("set 21 2400");
    sim.Control("set 40 1500");
    sim.Control("set 41 1500");
    sim.Control("set 0x1009 1");
    g_ParameterValues.Set(ParameterGroup::PA, 21, 5);
    // Chart time runs 20 times faster than real time so that the picture shows a stretch of
    // the ten-minute window.
    const QDateTime start = now;
    const auto began = std::chrono::steady_clock::now();
    // Elapsed steady-clock time, multiplied by 20, drives chart time.
    page->SetChartClock([start, began] {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        return start.addMSecs(ms.count() * 20);
    });
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    g_bMonitoring = 1;
    // Word 9 equal to 1 is speed mode, the mode given to the simulator through register 0x1009.
    ASSERT_TRUE(WaitUntil([] { return g_MonitorBlock[9] == 1; }));

    // Right, left, right: each click waits until the speed passes a threshold, so the chart holds
    // both signs.
    Button(IDC_JOG_RIGHT)->click();
    ASSERT_TRUE(WaitUntil([] { return g_MonitorBlock[0] >= 2000; }));
    Button(IDC_JOG_LEFT)->click();
    ASSERT_TRUE(WaitUntil([] { return g_MonitorBlock[0] <= -1500; }));
    Button(IDC_JOG_RIGHT)->click();
    ASSERT_TRUE(WaitUntil([] { return g_MonitorBlock[0] >= 1800; }));

    // Judged before the alarm is raised: a monitor read may bring the alarm as soon as it is sent.
    page->RefreshStatus();
    EXPECT_EQ(page->InputGrid()->GetItemImage(1, 1), 0) << "servo on (I0) while there is no alarm: red";
    // The slow deceleration is set before the alarm, so the motor is still turning when the gauge
    // is drawn.
    sim.Control("set 41 20000");
    sim.Control("alarm 13");
    ASSERT_TRUE(WaitUntil([&] { return page->AlarmText().startsWith(QStringLiteral("当前报警参数：13")); }));
    // The motor coasts down slowly; the gauge shows it still turning.
    ASSERT_TRUE(WaitUntil([&] { return page->LastGaugeTexts().speedText != QStringLiteral("电机：0"); }));
    page->RefreshStatus();
    page->DrawGauges();

    EXPECT_TRUE(page->AlarmText().contains(QStringLiteral("过负载")));
    EXPECT_TRUE(page->AlarmText().contains(QStringLiteral("9.检查接线。")));
    EXPECT_GT(g_nSpeedNeedleAngle, -30);
    EXPECT_EQ(Item(1), QStringLiteral("速度模式"));
    EXPECT_EQ(page->InputGrid()->GetItemImage(1, 1), 1) << "the alarm switched servo on (I0) off: grey";
    // The chart holds the run: positive and negative speeds.
    bool positive = false, negative = false;
    for (int i = 0; i < page->SpeedSeries()->count(); ++i) {
        positive = positive || page->SpeedSeries()->at(i).y() > 1000;
        negative = negative || page->SpeedSeries()->at(i).y() < -1000;
    }
    EXPECT_TRUE(positive);
    EXPECT_TRUE(negative);

    const QByteArray shots = qgetenv("MELSA_SHOTS");
    if (!shots.isEmpty()) {
        QTest::qWait(400); // let the view paint the last refresh
        QDir().mkpath(QString::fromLocal8Bit(shots));
        page->grab().save(QDir(QString::fromLocal8Bit(shots)).filePath(QStringLiteral("monitor_page.png")));
    }
}

// Counts function 3 requests that start at the monitor block's first register.
int MonitorReads(const std::vector<SimRequest>& requests) {
    int n = 0;
    for (const SimRequest& r : requests)
        n += r.function == 3 && r.reg == kMonitorFirstRegister;
    return n;
}

// Returns no lines when the file cannot be opened, and drops the empty piece after a final newline
// so each element is one written line.
QStringList FileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

// "录制" against the simulator: the file holds one line per monitor read the link made while
// recording, with the drive's values, written while the recording runs; the time shows beside.
TEST_F(MonitorPageSimulatorTest, RecordSavesEveryMonitorReadWithItsTime) {
    sim.Control("set 0x1009 1");   // speed mode
    sim.Control("set 0x1012 311"); // bus voltage
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    const QString path = QString::fromStdString(SettingsDir() + "/record.csv");
    CMessageSeamRecorder seam;
    seam.QueueFileAnswer(path);
    // The log is cleared so that the read count below covers only reads made after recording
    // starts.
    sim.ClearLog();
    Button(IDC_MONITOR_RECORD)->click();
    ASSERT_TRUE(page->IsRecording());
    EXPECT_TRUE(Button(IDC_MONITOR_RECORD)->isChecked());
    EXPECT_EQ(page->RecordTimeLabel()->text(), QStringLiteral("00:00:00"));

    g_bMonitoring = 1;
    // Lines reach the file while the recording runs.
    ASSERT_TRUE(WaitUntil([&] { return FileLines(path).size() >= 12; }));
    ASSERT_TRUE(WaitUntil([&] { return page->RecordTimeLabel()->text() != QStringLiteral("00:00:00"); }));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^00:00:0[1-9]$"))
                    .match(page->RecordTimeLabel()->text())
                    .hasMatch())
        << page->RecordTimeLabel()->text().toStdString();
    // No more reads: the worker ends, then the recording.
    Pool().StopWorker(0);
    // Counted after the worker has stopped, so no read can follow the count.
    const int reads = MonitorReads(sim.Requests());
    Button(IDC_MONITOR_RECORD)->click();
    EXPECT_FALSE(page->IsRecording());
    EXPECT_FALSE(Button(IDC_MONITOR_RECORD)->isChecked());
    EXPECT_TRUE(seam.BoxTexts().isEmpty());

    const QStringList lines = FileLines(path);
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0].toUtf8(), CMonitorRecorder::HeaderLine()); // the UTF-8 mark is not part of the text
    // Every read that was answered; the last one may have been cut off by the stop.
    const int rows = static_cast<int>(lines.size()) - 1;
    EXPECT_GE(rows, reads - 1);
    EXPECT_LE(rows, reads);
    EXPECT_EQ(rows, page->Recorder().RowsWritten());
    const QDateTime began = QDateTime::currentDateTime().addSecs(-60);
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList fields = lines[i].split(QLatin1Char(','));
        // Each line is the time plus one field per status row, so fields[7] is row 7, control
        // mode, and fields[15] is row 15, bus voltage.
        ASSERT_EQ(fields.size(), 1 + kStatusRowCount) << i;
        const QDateTime time = QDateTime::fromString(fields[0], QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
        EXPECT_TRUE(time.isValid() && time >= began && time <= QDateTime::currentDateTime()) << i;
        EXPECT_EQ(fields[7], QStringLiteral("1")) << "control mode, line " << i;
        EXPECT_EQ(fields[15], QStringLiteral("311")) << "bus voltage, line " << i;
    }
}

// The disk fills up while recording (here: the process's file size limit): one message box,
// the recording stops, what was written stays, and later reads add nothing.
TEST_F(MonitorPageSimulatorTest, RecordWriteFailureIsSaidOnceAndStopsTheRecording) {
    const QString path = QString::fromStdString(SettingsDir() + "/full.csv");
    CMessageSeamRecorder seam;
    seam.QueueFileAnswer(path);
    Button(IDC_MONITOR_RECORD)->click();
    ASSERT_TRUE(page->IsRecording());
    const qint64 header = QFile(path).size();

    // Limits the process's file size to 600 bytes past the header, so recording fails after a few
    // lines.
    FileSizeLimit limit(header + 600);

    g_bMonitoring = 1;
    const bool stopped = WaitUntil([&] { return !page->IsRecording(); });
    // Reads go on; none is recorded and no second box comes.
    const int readsAtStop = MonitorReads(sim.Requests());
    // Waits for five more reads after the stop, to show that reads go on while adding no lines and
    // no second box.
    const bool moreReads = WaitUntil([&] { return MonitorReads(sim.Requests()) >= readsAtStop + 5; });
    // Lets any queued box show before the box texts are checked.
    QCoreApplication::processEvents();
    // The limit is lifted before the asserts below, which return early on failure and would
    // otherwise skip this.
    limit.Lift();

    ASSERT_TRUE(stopped);
    EXPECT_TRUE(moreReads);
    EXPECT_FALSE(Button(IDC_MONITOR_RECORD)->isChecked());
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("录制文件写入失败，录制已停止！")});
    EXPECT_LE(QFile(path).size(), header + 600);
    EXPECT_GE(FileLines(path).size(), 1);
}

} // namespace
