// The window "调试记录": where the menu puts it, what its three tabs show of a journal, that the
// lists are read a page at a time, the snapshot comparison, the black-box chart and the CSV
// export of what a view shows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QChart>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineSeries>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include "JournalFixture.h"
#include "JournalRecords.h"
#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "journal_ui/DlgJournal.h"
#include "journal/Journal.h"
#include "journal/JournalRecorder.h"
#include "drive/LinkRecorder.h"
#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "parameters/DriveValues.h"
#include "monitor/MonitorData.h"
#include "monitor/MonitorWords.h"
#include "parameters/Catalogue.h"
#include "shell/MainFrame.h"
#include "shell/TavroDoc.h"
#include "shell/TavroView.h"
#include "shell/UpdateCheck.h"
#include "widgets/MessageSeam.h"

namespace {

using journal::ChangeRecord;
using journal::Journal;
using journal::WriteResult;
using journal::WriteSource;

constexpr qint64 kBase = 1'800'000'000'000; // a moment in 2027, UTC ms

// Builds a change through MakeChange with the final argument fixed at 1, so a call only names the
// time, the parameter, the two values and, where it matters, the source and result. The default
// source is a grid edit and the default result is verified. Omitting `before` (std::nullopt)
// records a change whose previous value is not known.
ChangeRecord Change(qint64 time, const char* parameter, std::optional<int32_t> before, int32_t written,
                    WriteSource source = WriteSource::GridEdit, WriteResult result = WriteResult::Verified) {
    return MakeChange(time, parameter, before, written, source, result, 1);
}

// The snapshot position of a catalogued parameter (P3, then P4, then PA).
int SnapshotIndex(const char* parameter) {
    // Finds the parameter's group and row, then adds the row counts of every group that comes
    // before it in enum order. For example, if P3 held 40 rows and P4-2 sat at row 2 of P4, its
    // index would be 42. A name that is not found is reported as a test failure that carries the
    // name.
    ParameterGroup g;
    int row = 0;
    EXPECT_TRUE(FindParameter(parameter, &g, &row)) << parameter;
    int index = row;
    for (int before = 0; before < static_cast<int>(g); ++before)
        index += RowCount(static_cast<ParameterGroup>(before));
    return index;
}

// Lists the factory defaults group by group and row by row, in the same order SnapshotIndex counts
// in. Index i of this vector therefore belongs to the parameter whose SnapshotIndex is i.
std::vector<int32_t> FactoryValues() {
    std::vector<int32_t> values;
    for (int g = 0; g < kParameterGroupCount; ++g)
        for (int r = 0; r < RowCount(static_cast<ParameterGroup>(g)); ++r)
            values.push_back(GetParameterRow(static_cast<ParameterGroup>(g), r).factoryDefault);
    return values;
}

// Reads the display text of one cell, which is what the view shows in it.
QString Cell(const QAbstractItemModel* model, int row, int column) {
    return model->data(model->index(row, column)).toString();
}

// Keeps asking for the next page until the model reports nothing more to fetch, so rowCount() then
// covers the whole result.
void FetchAll(QAbstractItemModel* model) {
    while (model->canFetchMore(QModelIndex()))
        model->fetchMore(QModelIndex());
}

// The rows of a CSV file the journal wrote, each split into its fields (quoted fields may hold
// commas, quotes and line breaks).
QList<QStringList> CsvRows(const QString& path) {
    // A file that cannot be opened yields an empty list, which any size assertion afterwards
    // reports as a failure.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QString text = QString::fromUtf8(file.readAll());
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // Inside a quoted field a doubled quote stands for one literal quote. For example,
            // `"b,""c"""` gives the field `b,"c`.
            if (c == QLatin1Char('"') && i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                field += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            row << field;
            field.clear();
        } else if (c == QLatin1Char('\n')) {
            row << field;
            field.clear();
            rows << row;
            row.clear();
        } else if (c != QLatin1Char('\r')) {
            field += c;
        }
    }
    // A last line without a newline is still added as a row. When the file ends in a newline,
    // nothing is left over and no empty row is appended.
    if (!field.isEmpty() || !row.isEmpty()) rows << (row << field);
    return rows;
}

// Each test gets a new temporary directory holding its own journal file, already opened. The
// window is only built when a test calls Open(), so a test can fill the journal first.
class JournalWindowTest : public testing::Test {
  protected:
    void SetUp() override {
        dir = QString::fromStdString(MakeTempDir());
        path = dir + QStringLiteral("/journal.sqlite");
        j = std::make_unique<Journal>(path);
        ASSERT_TRUE(j->Open()) << j->LastError().toStdString();
    }
    void TearDown() override {
        // The window is destroyed before the journal it was constructed over, and both are gone
        // before the directory holding the file is removed.
        window.reset();
        j.reset();
        std::filesystem::remove_all(dir.toStdString());
    }
    CDlgJournal& Open() {
        // The window is built over the current contents of the journal. Records added later need
        // Reload() or a new window before they show.
        window = std::make_unique<CDlgJournal>(*j);
        window->show();
        return *window;
    }

    QString dir, path;
    std::unique_ptr<Journal> j;
    std::unique_ptr<CDlgJournal> window;
    // Records the message boxes and file requests the window makes, and answers save dialogs from
    // the answers queued with QueueFileAnswer.
    CMessageSeamRecorder seam;
};

TEST_F(JournalWindowTest, EmptyJournalSaysSoInEachTab) {
    CDlgJournal& w = Open();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("调试记录"));
    EXPECT_FALSE(w.isModal());
    ASSERT_EQ(w.Tabs()->count(), 4);
    EXPECT_EQ(w.Tabs()->tabText(0), QStringLiteral("修改记录"));
    EXPECT_EQ(w.Tabs()->tabText(1), QStringLiteral("参数快照"));
    EXPECT_EQ(w.Tabs()->tabText(2), QStringLiteral("报警记录"));
    EXPECT_EQ(w.Tabs()->tabText(3), QStringLiteral("波形记录"));
    EXPECT_EQ(w.ChangesModel()->rowCount(), 0);
    EXPECT_EQ(w.ChangesCountLabel()->text(), QStringLiteral("还没有修改记录"));
    EXPECT_TRUE(w.DiffTitle()->text().startsWith(QStringLiteral("还没有参数快照")));
    EXPECT_EQ(w.BlackBoxChart()->title(), QStringLiteral("还没有报警记录"));
    // The snapshot view has nothing to export yet; it says what to do instead.
    w.Tabs()->setCurrentIndex(CDlgJournal::kSnapshotsTab);
    w.OnExportCsv();
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("请先选择要比较的快照。")});
}

TEST_F(JournalWindowTest, ChangesShowNewestFirstWithTheirFieldsAndFollowTheFilter) {
    // Built first but recorded last, at the latest time (+3000), so in the newest-first list it is
    // row 0.
    ChangeRecord failed = Change(kBase + 3000, "PA-5", 150, 9999, WriteSource::Download, WriteResult::Failed);
    // The stored cause is not shown as typed: the expected cause cell for this row is a different
    // text.
    failed.cause = QStringLiteral("no reply");
    ASSERT_GT(j->RecordWrite(Change(kBase + 1000, "PA-5", std::nullopt, 200, WriteSource::Paste)), 0);
    ASSERT_GT(j->RecordWrite(Change(kBase + 2000, "P3-0", 1, 2, WriteSource::Undo, WriteResult::Written)), 0);
    ASSERT_GT(j->RecordWrite(failed), 0);
    CDlgJournal& w = Open();
    CJournalChangesModel* m = w.ChangesModel();
    ASSERT_EQ(m->rowCount(), 3);
    EXPECT_EQ(w.ChangesCountLabel()->text(), QStringLiteral("共 3 条"));
    struct Row {
        const char* parameter;
        const char* before;
        const char* written;
        const char* source;
        const char* result;
        const char* cause;
    };
    // Expected rows, newest first. The paste at +1000 was recorded with no previous value, so its
    // before cell shows a placeholder rather than an empty string.
    const Row rows[] = {{"PA-5", "150", "9999", "下发", "失败", "无应答"},
                        {"P3-0", "1", "2", "撤销", "已写入", ""},
                        {"PA-5", "未知", "200", "粘贴", "已校验", ""}};
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(Cell(m, r, CJournalChangesModel::kParameter), QString::fromUtf8(rows[r].parameter));
        EXPECT_EQ(Cell(m, r, CJournalChangesModel::kBefore), QString::fromUtf8(rows[r].before));
        EXPECT_EQ(Cell(m, r, CJournalChangesModel::kWritten), QString::fromUtf8(rows[r].written));
        EXPECT_EQ(Cell(m, r, CJournalChangesModel::kSource), QString::fromUtf8(rows[r].source));
        EXPECT_EQ(Cell(m, r, CJournalChangesModel::kResult), QString::fromUtf8(rows[r].result));
        EXPECT_EQ(Cell(m, r, CJournalChangesModel::kCause), QString::fromUtf8(rows[r].cause));
        EXPECT_EQ(Cell(m, r, CJournalChangesModel::kLink), QStringLiteral("/dev/pts/9"));
    }
    EXPECT_EQ(Cell(m, 0, CJournalChangesModel::kTime), JournalTimeText(kBase + 3000));
    EXPECT_EQ(Cell(m, 1, CJournalChangesModel::kName),
              QString::fromUtf8(GetParameterRow(ParameterGroup::P3, 0).name));
    // Only the failed row carries a foreground colour, (200, 0, 0). For other rows the role
    // returns an invalid QVariant, so the view keeps its default colour.
    EXPECT_EQ(m->data(m->index(0, CJournalChangesModel::kParameter), Qt::ForegroundRole).value<QColor>(),
              QColor(200, 0, 0))
        << "a failed write stands out";
    EXPECT_FALSE(m->data(m->index(1, CJournalChangesModel::kParameter), Qt::ForegroundRole).isValid());
    EXPECT_EQ(m->headerData(CJournalChangesModel::kBefore, Qt::Horizontal).toString(),
              QStringLiteral("修改前"));

    // By parameter (chosen in the list), then by time as well.
    w.ParameterFilter()->setCurrentIndex(w.ParameterFilter()->findData(QStringLiteral("PA-5")));
    ASSERT_EQ(m->rowCount(), 2);
    EXPECT_EQ(Cell(m, 0, CJournalChangesModel::kWritten), QStringLiteral("9999"));
    EXPECT_EQ(Cell(m, 1, CJournalChangesModel::kWritten), QStringLiteral("200"));
    journal::ChangeFilter filter;
    // The parameter is given in lower case and still matches. ChangeFilter() reads it back in
    // catalogue spelling. With the upper bound at +2000, only the PA-5 paste at +1000 remains.
    filter.parameter = QStringLiteral("pa-5");
    filter.toUtcMs = kBase + 2000;
    w.SetChangeFilter(filter);
    ASSERT_EQ(m->rowCount(), 1);
    EXPECT_EQ(Cell(m, 0, CJournalChangesModel::kWritten), QStringLiteral("200"));
    EXPECT_EQ(w.ChangeFilter().parameter, QStringLiteral("PA-5"));
    filter.parameter.clear();
    // A time range after every record leaves no rows. The count label then says nothing matches,
    // which is a different text from the empty-journal label.
    filter.fromUtcMs = kBase + 4000;
    filter.toUtcMs = kBase + 9000;
    w.SetChangeFilter(filter);
    EXPECT_EQ(m->rowCount(), 0);
    EXPECT_EQ(w.ChangesCountLabel()->text(), QStringLiteral("没有符合条件的修改记录"));
}

// A large journal: each list holds its first page only, and more as the view scrolls down.
TEST_F(JournalWindowTest, ListsAreReadAPageAtATime) {
    QString error;
    // The totals checked below show the fixture holds 5000 changes, 1000 snapshots and 450 alarms.
    ASSERT_TRUE(FillJournalFixture(*j, 5000, 1000, 450, kBase, &error)) << error.toStdString();
    CDlgJournal& w = Open();
    // Waiting for the window to be exposed gives the views a real size, so scrolling to the bottom
    // has somewhere to go.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    struct Case {
        const char* what;
        int tab;
        QTableView* view;
        QAbstractItemModel* model;
        int total;
    };
    for (const Case& c : {Case{"changes", 0, w.ChangesView(), w.ChangesModel(), 5000},
                          Case{"snapshots", 1, w.SnapshotsView(), w.SnapshotsModel(), 1000},
                          Case{"alarms", 2, w.AlarmsView(), w.AlarmsModel(), 450}}) {
        SCOPED_TRACE(c.what);
        w.Tabs()->setCurrentIndex(c.tab);
        // Lets the tab that was just shown lay itself out and read its first page.
        QCoreApplication::processEvents();
        const int first = c.model->rowCount();
        EXPECT_GT(first, 0);
        // The first page is never more than 256 rows, and more must remain to fetch.
        EXPECT_LE(first, 256);
        EXPECT_TRUE(c.model->canFetchMore(QModelIndex()));
        // A view scrolled to its last row asks the model to fetch more, so the row count must grow
        // without any direct fetchMore call.
        c.view->scrollToBottom();
        QCoreApplication::processEvents();
        EXPECT_GT(c.model->rowCount(), first) << "scrolling to the end reads the next page";
        FetchAll(c.model);
        EXPECT_EQ(c.model->rowCount(), c.total);
    }
    EXPECT_EQ(w.ChangesCountLabel()->text(), QStringLiteral("共 5000 条"));
}

// Two snapshots that differ in three parameters, and the first of them against the factory
// defaults (two parameters changed from them).
TEST_F(JournalWindowTest, SnapshotComparisonListsExactlyTheParametersThatDiffer) {
    // `first` differs from the factory values at PA-5 (+100) and P3-0 (set to 7). `second` starts
    // as a copy of `first` and differs from it at PA-5 (+1), P4-2 (+3) and PA-92 (-1).
    std::vector<int32_t> first = FactoryValues();
    first[static_cast<size_t>(SnapshotIndex("PA-5"))] += 100;
    first[static_cast<size_t>(SnapshotIndex("P3-0"))] = 7;
    std::vector<int32_t> second = first;
    second[static_cast<size_t>(SnapshotIndex("PA-5"))] += 1;
    second[static_cast<size_t>(SnapshotIndex("P4-2"))] += 3;
    second[static_cast<size_t>(SnapshotIndex("PA-92"))] -= 1;
    // The older snapshot is recorded one minute before the newer one, so the newer one is row 0 in
    // the list.
    ASSERT_GT(j->RecordSnapshot(kBase, QStringLiteral("/dev/pts/9"), 1, first), 0);
    ASSERT_GT(j->RecordSnapshot(kBase + 60'000, QStringLiteral("/dev/pts/9"), 1, second), 0);
    CDlgJournal& w = Open();
    ASSERT_EQ(w.SnapshotsModel()->rowCount(), 2);
    EXPECT_EQ(Cell(w.SnapshotsModel(), 0, CJournalSnapshotsModel::kTime), JournalTimeText(kBase + 60'000));
    // Until snapshots are selected, the comparison only asks for a selection.
    EXPECT_EQ(w.DiffTitle()->text(), QStringLiteral("请在左侧选择快照。"));

    struct Expected {
        const char* parameter;
        int32_t first, second;
    };
    // Checks each diff row's parameter and both values, that each value column's header starts
    // with the given text, and that the diff view shows the same number of rows as the diff model.
    const auto check = [&](const std::vector<Expected>& expected, const char* firstTitle,
                           const char* secondTitle) {
        const CJournalDiffModel* d = w.DiffModel();
        ASSERT_EQ(d->rowCount(), static_cast<int>(expected.size()));
        for (int r = 0; r < d->rowCount(); ++r) {
            SCOPED_TRACE(r);
            EXPECT_EQ(Cell(d, r, CJournalDiffModel::kParameter), QString::fromUtf8(expected[r].parameter));
            EXPECT_EQ(Cell(d, r, CJournalDiffModel::kFirst), QString::number(expected[r].first));
            EXPECT_EQ(Cell(d, r, CJournalDiffModel::kSecond), QString::number(expected[r].second));
        }
        EXPECT_TRUE(d->headerData(CJournalDiffModel::kFirst, Qt::Horizontal)
                        .toString()
                        .startsWith(QString::fromUtf8(firstTitle)));
        EXPECT_TRUE(d->headerData(CJournalDiffModel::kSecond, Qt::Horizontal)
                        .toString()
                        .startsWith(QString::fromUtf8(secondTitle)));
        EXPECT_EQ(w.DiffView()->model()->rowCount(), static_cast<int>(expected.size()));
    };
    const auto at = [](const std::vector<int32_t>& v, const char* p) {
        return v[static_cast<size_t>(SnapshotIndex(p))];
    };
    const std::vector<int32_t> defaults = FactoryValues();

    // Both: the older one first, in catalogue order.
    w.SelectSnapshots({0, 1});
    check({{"P4-2", at(first, "P4-2"), at(second, "P4-2")},
           {"PA-5", at(first, "PA-5"), at(second, "PA-5")},
           {"PA-92", at(first, "PA-92"), at(second, "PA-92")}},
          "较早", "较晚");
    EXPECT_TRUE(w.DiffTitle()->text().endsWith(QStringLiteral("3 个参数不同。")))
        << w.DiffTitle()->text().toStdString();

    // The older one alone, against the factory defaults.
    w.SelectSnapshots({1});
    check({{"P3-0", 7, at(defaults, "P3-0")}, {"PA-5", at(defaults, "PA-5") + 100, at(defaults, "PA-5")}},
          "快照值", "出厂值");

    // Export writes the comparison on view.
    const QString csv = dir + QStringLiteral("/diff.csv");
    seam.QueueFileAnswer(csv);
    w.Tabs()->setCurrentIndex(CDlgJournal::kSnapshotsTab);
    w.OnExportCsv();
    const QList<QStringList> rows = CsvRows(csv);
    // One header row and then one row per diff row. Column 1 of each row is not checked here.
    ASSERT_EQ(rows.size(), 1 + w.DiffModel()->rowCount());
    for (int r = 0; r < w.DiffModel()->rowCount(); ++r) {
        EXPECT_EQ(rows[r + 1][0], Cell(w.DiffModel(), r, CJournalDiffModel::kParameter));
        EXPECT_EQ(rows[r + 1][2], Cell(w.DiffModel(), r, CJournalDiffModel::kFirst));
        EXPECT_EQ(rows[r + 1][3], Cell(w.DiffModel(), r, CJournalDiffModel::kSecond));
    }
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("导出完成")});

    // A third snapshot chosen: no comparison.
    ASSERT_GT(j->RecordSnapshot(kBase + 120'000, QStringLiteral("/dev/pts/9"), 1, defaults), 0);
    w.Reload();
    // Selecting three snapshots clears the comparison and asks for at most two.
    w.SelectSnapshots({0, 1, 2});
    EXPECT_EQ(w.DiffModel()->rowCount(), 0);
    EXPECT_EQ(w.DiffTitle()->text(), QStringLiteral("最多选择两个快照进行比较。"));
    // The newest equals the defaults.
    w.SelectSnapshots({0});
    EXPECT_EQ(w.DiffModel()->rowCount(), 0);
    EXPECT_TRUE(w.DiffTitle()->text().endsWith(QStringLiteral("全部参数相同。")));
}

TEST_F(JournalWindowTest, ChangesExportWritesTheRowsTheViewShowsInItsOrder) {
    // 600 writes one second apart. Every third one (i = 0, 3, …, 597) is to PA-5, and the rest are
    // to P4-1.
    for (int i = 0; i < 600; ++i)
        ASSERT_GT(j->RecordWrite(Change(kBase + i * 1000, i % 3 == 0 ? "PA-5" : "P4-1", i, i + 1)), 0);
    CDlgJournal& w = Open();
    journal::ChangeFilter filter;
    filter.parameter = QStringLiteral("PA-5");
    // The lower bound lands exactly on i = 30, and that write is counted. The PA-5 writes from 30
    // to 597 in steps of 3 are (597 − 30) / 3 + 1 = 190.
    filter.fromUtcMs = kBase + 30'000;
    w.SetChangeFilter(filter);
    CJournalChangesModel* m = w.ChangesModel();
    // Every page is read before the export, so that rowCount() is the full 190 the file is
    // compared with.
    FetchAll(m);
    ASSERT_EQ(m->rowCount(), 190); // i = 30, 33, ..., 597

    const QString csv = dir + QStringLiteral("/changes.csv");
    seam.QueueFileAnswer(csv);
    w.Tabs()->setCurrentIndex(CDlgJournal::kChangesTab);
    w.OnExportCsv();
    // Exactly two requests: the save-file dialog, offering *.csv first, and then the message box
    // confirming the export.
    ASSERT_EQ(seam.Requests().size(), 2u);
    EXPECT_EQ(seam.Requests()[0].kind, SeamRequest::kSaveFile);
    EXPECT_EQ(seam.Requests()[0].filters.front().pattern, QStringLiteral("*.csv"));
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("导出完成")});
    const QList<QStringList> rows = CsvRows(csv);
    ASSERT_EQ(rows.size(), 1 + m->rowCount());
    EXPECT_EQ(rows[0][3], QStringLiteral("parameter"));
    for (int r = 0; r < m->rowCount(); ++r) {
        SCOPED_TRACE(r);
        const QStringList& f = rows[r + 1];
        ASSERT_GE(f.size(), 9);
        // Column 0 holds the time as ISO text with milliseconds. Parsed back, it must equal the
        // raw stored time to the millisecond.
        EXPECT_EQ(QDateTime::fromString(f[0], Qt::ISODateWithMs).toMSecsSinceEpoch(),
                  m->Raw(r, journal::kChangeTime).toLongLong());
        EXPECT_EQ(f[3], Cell(m, r, CJournalChangesModel::kParameter));
        EXPECT_EQ(f[4], Cell(m, r, CJournalChangesModel::kName));
        EXPECT_EQ(f[5], Cell(m, r, CJournalChangesModel::kBefore));
        EXPECT_EQ(f[6], Cell(m, r, CJournalChangesModel::kWritten));
    }

    // A file that cannot be written is said.
    seam.Clear();
    seam.QueueFileAnswer(dir + QStringLiteral("/no/such/folder/changes.csv"));
    w.OnExportCsv();
    ASSERT_EQ(seam.BoxTexts().size(), 1);
    EXPECT_TRUE(seam.BoxTexts()[0].startsWith(QStringLiteral("导出失败")));
}

TEST_F(JournalWindowTest, AlarmShowsItsBlackBoxAsSpeedAndCurrentCurves) {
    journal::AlarmRecord alarm;
    alarm.timeUtcMs = kBase + 10'000;
    alarm.link = QStringLiteral("/dev/pts/9");
    alarm.code = 13;
    // 100 samples 100 ms apart, starting at kBase. The alarm is at kBase + 10 000, so the last
    // sample lies 0.1 s before it. Speed rises in steps of 30 from −1000, and current cycles from
    // 0 to 8.
    std::vector<journal::MonitorSample> box(100);
    for (size_t s = 0; s < box.size(); ++s) {
        box[s].timeUtcMs = kBase + static_cast<qint64>(s) * 100;
        box[s].block[kSpeedWord] = static_cast<int32_t>(s) * 30 - 1000;
        box[s].block[kCurrentWord] = static_cast<int32_t>(s % 9);
    }
    ASSERT_GT(j->RecordAlarm(alarm, box), 0);
    // A clearing record, code 0 with previous code 13, recorded later and with no samples. It
    // lists as row 0 under the cleared name.
    journal::AlarmRecord cleared = alarm;
    cleared.timeUtcMs = kBase + 20'000;
    cleared.previousCode = 13;
    cleared.code = 0;
    ASSERT_GT(j->RecordAlarm(cleared, {}), 0);

    CDlgJournal& w = Open();
    CJournalAlarmsModel* m = w.AlarmsModel();
    ASSERT_EQ(m->rowCount(), 2);
    EXPECT_EQ(Cell(m, 0, CJournalAlarmsModel::kName), QStringLiteral("报警已清除"));
    EXPECT_EQ(Cell(m, 1, CJournalAlarmsModel::kCode), QStringLiteral("13"));
    EXPECT_EQ(Cell(m, 1, CJournalAlarmsModel::kName), QStringLiteral("过负载"));
    EXPECT_EQ(w.SpeedSeries()->count(), 0);

    w.SelectAlarm(1);
    ASSERT_EQ(w.SpeedSeries()->count(), 100);
    ASSERT_EQ(w.CurrentSeries()->count(), 100);
    for (int s = 0; s < 100; ++s) {
        // x is in seconds relative to the alarm: s = 0 gives (0 − 10 000) / 1000 = −10, and s = 99
        // gives −0.1.
        EXPECT_DOUBLE_EQ(w.SpeedSeries()->at(s).x(), (s * 100 - 10'000) / 1000.0);
        EXPECT_DOUBLE_EQ(w.SpeedSeries()->at(s).y(), s * 30 - 1000);
        EXPECT_DOUBLE_EQ(w.CurrentSeries()->at(s).y(), s % 9);
    }
    EXPECT_TRUE(w.BlackBoxChart()->title().contains(QStringLiteral("过负载")));
    // The current has an axis of its own, on the right.
    ASSERT_EQ(w.CurrentSeries()->attachedAxes().size(), 2);
    EXPECT_NE(w.CurrentSeries()->attachedAxes(), w.SpeedSeries()->attachedAxes());

    // Selecting the clearing record empties the curves, and the chart title says there is nothing
    // recorded.
    w.SelectAlarm(0); // nothing kept before a clearing without reads
    EXPECT_EQ(w.SpeedSeries()->count(), 0);
    EXPECT_TRUE(w.BlackBoxChart()->title().contains(QStringLiteral("没有记录")));
}

TEST_F(JournalWindowTest, ValuesTheFileHoldsThatCannotBeReadShowAsSuch) {
    ASSERT_GT(j->RecordWrite(MakeChange(kBase, "PA-5", 100, 300, journal::WriteSource::GridEdit,
                                        journal::WriteResult::Written, 1)),
              0);
    ASSERT_GT(j->RecordWrite(MakeChange(kBase + 1000, "PA-6", 10, 20, journal::WriteSource::GridEdit,
                                        journal::WriteResult::Sent, 1)),
              0);
    journal::AlarmRecord alarm;
    alarm.timeUtcMs = kBase;
    alarm.link = QStringLiteral("/dev/pts/9");
    alarm.code = 13;
    std::vector<journal::MonitorSample> box(3);
    for (size_t s = 0; s < box.size(); ++s)
        box[s].timeUtcMs = kBase - 200 + static_cast<qint64>(s) * 100;
    // The first sample's time is the smallest qint64. The other two are at kBase − 100 and kBase.
    box[0].timeUtcMs = std::numeric_limits<qint64>::min(); // no clock shows it
    ASSERT_GT(j->RecordAlarm(alarm, box), 0);
    {
        // Another program's doing: a text where the value written belongs.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("tamper"));
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        // SQLite accepts a text in this column, so the journal file now holds an unreadable value
        // for PA-5's written value.
        ASSERT_TRUE(q.exec(QStringLiteral("UPDATE changes SET written = 'abc' WHERE parameter = 'PA-5'")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("tamper"));

    CDlgJournal& w = Open();
    CJournalChangesModel* m = w.ChangesModel();
    ASSERT_EQ(m->rowCount(), 2);
    // A write that was only sent shows as sent, with its result unknown.
    EXPECT_EQ(Cell(m, 0, CJournalChangesModel::kResult), QStringLiteral("已发送，结果未知"));
    EXPECT_EQ(Cell(m, 1, CJournalChangesModel::kParameter), QStringLiteral("PA-5"));
    // Only the damaged cell shows the unreadable text; the same row's before value of 100 still
    // shows.
    EXPECT_EQ(Cell(m, 1, CJournalChangesModel::kWritten), QStringLiteral("无法读取"));
    EXPECT_EQ(Cell(m, 1, CJournalChangesModel::kBefore), QStringLiteral("100"));
    w.SelectAlarm(0);
    ASSERT_EQ(w.SpeedSeries()->count(), 2) << "the sample with no readable time is left out";
    // With the sample at the smallest time dropped, the first point is the one 100 ms before the
    // alarm.
    EXPECT_DOUBLE_EQ(w.SpeedSeries()->at(0).x(), -0.1);
}

// The black box's axes label their ticks with their own formats; short and long boxes, small
// and large values alike, no two labels of an axis read the same.
TEST_F(JournalWindowTest, BlackBoxAxisLabelsAreDistinct) {
    struct Case {
        const char* name;
        int samples;
        int periodMs;
        int speedMax;
        int currentMax;
    };
    // The cases are a ten-second box, a flat zero speed with a tiny current, a short fast box with
    // large values, and a single sample whose time span is zero.
    const Case cases[] = {
        {"ten seconds", 100, 100, 1000, 8},
        {"three reads, a small current", 3, 100, 0, 1},
        {"half a second, fast and strong", 50, 10, 5800, 16},
        {"one read", 1, 100, 30, 0},
    };
    // Rebuilds the tick labels a QValueAxis draws from its anchor, interval and format. The first
    // tick is the anchor plus the smallest whole number of steps that reaches min. For example,
    // anchor 0, step 2 and min −10.3 give ceil(−5.15) = −5, so the first tick is −10. The 1e-9
    // terms keep rounding error from adding or losing a tick at either end.
    const auto labels = [](const QValueAxis* axis) {
        QStringList texts;
        const double step = axis->tickInterval();
        const double first =
            axis->tickAnchor() + std::ceil((axis->min() - axis->tickAnchor()) / step - 1e-9) * step;
        for (double v = first; v <= axis->max() + step * 1e-9; v += step)
            texts << (axis->labelFormat() == QStringLiteral("%d")
                          ? QString::number(static_cast<qint64>(std::llround(v)))
                          : QString::asprintf(axis->labelFormat().toLatin1().constData(), v));
        return texts;
    };
    qint64 at = kBase;
    for (const Case& c : cases) {
        journal::AlarmRecord alarm;
        // Alarms are 100 s apart, so each case is its own row and later cases are newer.
        at += 100'000;
        alarm.timeUtcMs = at;
        alarm.link = QStringLiteral("/dev/pts/9");
        alarm.code = 13;
        std::vector<journal::MonitorSample> box(static_cast<size_t>(c.samples));
        for (int s = 0; s < c.samples; ++s) {
            // Sample s sits (samples − s) periods before the alarm, so the last sample is one
            // period before it.
            box[static_cast<size_t>(s)].timeUtcMs = at - static_cast<qint64>(c.samples - s) * c.periodMs;
            box[static_cast<size_t>(s)].block[kSpeedWord] = c.speedMax * (s % 2 == 0 ? 1 : -1);
            // Current repeats 0, currentMax/2, currentMax with integer division. For currentMax 1
            // that gives 0, 0, 1.
            box[static_cast<size_t>(s)].block[kCurrentWord] = c.currentMax * (s % 3) / 2;
        }
        ASSERT_GT(j->RecordAlarm(alarm, box), 0);
    }
    CDlgJournal& w = Open();
    for (int row = 0; row < static_cast<int>(std::size(cases)); ++row) {
        // The list is newest first, so row 0 is the last case in the table.
        SCOPED_TRACE(cases[std::size(cases) - 1 - static_cast<size_t>(row)].name); // newest first
        w.SelectAlarm(row);
        const QList<QAbstractAxis*> axes = w.BlackBoxChart()->axes();
        // Three value axes: time, speed and current.
        ASSERT_EQ(axes.size(), 3);
        for (QAbstractAxis* a : axes) {
            const auto* axis = qobject_cast<QValueAxis*>(a);
            ASSERT_NE(axis, nullptr);
            const QStringList texts = labels(axis);
            SCOPED_TRACE(axis->titleText().toStdString() + ": " + texts.join(QLatin1Char(' ')).toStdString());
            // Each axis shows between 2 and 12 labels, and no label text appears twice.
            EXPECT_GE(texts.size(), 2);
            EXPECT_LE(texts.size(), 12);
            EXPECT_EQ(QSet<QString>(texts.begin(), texts.end()).size(), texts.size()) << "labels repeat";
        }
    }
}

TEST(BlackBoxTickStep, RoundStepsNoFinerThanTheLabels) {
    struct Case {
        double span, minStep, step;
    };
    // In every case the returned step is at least minStep and is 1, 2 or 5 times a power of ten. A
    // zero span returns minStep itself.
    const Case cases[] = {{1.1, 1, 1},      {0.2, 0.1, 0.1}, {10, 0.1, 2},
                          {12760, 1, 2000}, {17.6, 1, 5},    {0, 0.1, 0.1}};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(BlackBoxTickStep(c.span, c.minStep), c.step) << c.span << " " << c.minStep;
}

// At its first size every column title, cell of the first page and button text shows whole.
// Saves a picture of each tab when MELSA_SHOTS names a folder.
TEST_F(JournalWindowTest, TitlesCellsAndButtonsShowWholeAtTheFirstSize) {
    QString error;
    // 2000 changes, 300 snapshots and 30 alarms. That is enough for a full first page in each
    // list.
    ASSERT_TRUE(FillJournalFixture(*j, 2000, 300, 30, kBase, &error)) << error.toStdString();
    CDlgJournal& w = Open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Selecting two snapshots fills the diff view, and selecting an alarm fills the chart, so the
    // widths checked below include their contents.
    w.SelectSnapshots({0, 5});
    w.SelectAlarm(0);
    // Its first size, unless the screen is smaller (but never below what its controls need).
    const QSize room = w.screen()->availableGeometry().size();
    // The window starts at 1220×700 or at the screen's free area less 40×60, whichever is smaller
    // in each dimension, but never smaller than its minimum size hint.
    EXPECT_EQ(w.size(), QSize(1220, 700).boundedTo(room - QSize(40, 60)).expandedTo(w.minimumSizeHint()));
    for (QPushButton* button : w.findChildren<QPushButton*>())
        if (button->isVisible()) {
            EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text()))
                << button->text().toStdString();
        }
    const QByteArray shots = qgetenv("MELSA_SHOTS");
    const char* const names[] = {"journal_changes.png", "journal_snapshots.png", "journal_alarms.png"};
    for (int tab = 0; tab < 3; ++tab) {
        w.Tabs()->setCurrentIndex(tab);
        QCoreApplication::processEvents();
        QTableView* views[] = {w.ChangesView(), w.SnapshotsView(), w.AlarmsView()};
        QList<QTableView*> tables{views[tab]};
        if (tab == CDlgJournal::kSnapshotsTab) tables << w.DiffView();
        for (QTableView* view : tables) {
            QAbstractItemModel* model = view->model();
            const QFontMetrics metrics(view->font());
            for (int c = 0; c < model->columnCount(); ++c) {
                // The last column stretches to the view's edge.
                if (c == model->columnCount() - 1) continue;
                const QString title = model->headerData(c, Qt::Horizontal).toString();
                // Titles need 8 pixels beyond their text and cells 6. Only the first 50 rows of
                // each model are measured.
                EXPECT_GE(view->columnWidth(c), metrics.horizontalAdvance(title) + 8)
                    << "tab " << tab << " title " << title.toStdString();
                for (int r = 0; r < std::min(model->rowCount(), 50); ++r) {
                    const QString text = model->data(model->index(r, c)).toString();
                    EXPECT_GE(view->columnWidth(c), metrics.horizontalAdvance(text) + 6)
                        << "tab " << tab << " row " << r << ": " << text.toStdString();
                }
            }
        }
        if (!shots.isEmpty()) {
            // Waits so that the tab has painted before it is grabbed. The folder is created if it
            // does not exist.
            QTest::qWait(200);
            QDir().mkpath(QString::fromLocal8Bit(shots));
            w.grab().save(QDir(QString::fromLocal8Bit(shots)).filePath(QString::fromLatin1(names[tab])));
        }
    }
}

// ---- recorded by the link, against the drive simulator -----------------------------------------

// The process's link on a simulator with the worker running and the journal recorder on a file
// of the test's own: real writes, reads and an alarm, then the window on that journal.
class JournalSimulatorTest : public JournalWindowTest {
  protected:
    // The recorder is attached to the link and earlier monitor and link state is cleared before
    // the simulator starts. The settings go to the test's directory. The port is opened at 9600
    // (the call returns 1 on success), and the worker starts last, so it runs with the recorder
    // already in place.
    void SetUp() override {
        JournalWindowTest::SetUp();
        recorder = std::make_unique<journal::JournalRecorder>(*j);
        SetLinkRecorder(recorder.get());
        ForgetMonitorHistory();
        ResetLinkState();
        ASSERT_TRUE(sim.Start());
        SetSettingsDirectory(dir.toStdString());
        ASSERT_EQ(OpenSerialPortPath(sim.Device(), 9600, 0, 8, 2), 1);
        Pool().StartWorker();
    }
    // The link is reset and the recorder detached before the recorder is destroyed. The base
    // TearDown, which destroys the journal the recorder was built over, runs last.
    void TearDown() override {
        ResetLinkState();
        SetLinkRecorder(nullptr);
        sim.Stop();
        SetSettingsDirectory("");
        recorder.reset();
        JournalWindowTest::TearDown();
    }
    // Stores the value and queues its write, as a page does.
    static void Write(const char* parameter, int32_t value, WriteSource source) {
        ParameterGroup g;
        int row = 0;
        ASSERT_TRUE(FindParameter(parameter, &g, &row));
        // The value is stored first and then its write is queued, passing the row before the
        // group.
        g_ParameterValues.Set(g, row, value);
        QueueIntWrite(row, static_cast<int>(g), source);
    }

    SimulatorProcess sim;
    std::unique_ptr<journal::JournalRecorder> recorder;
};

TEST_F(JournalSimulatorTest, WindowShowsWhatRealWritesReadsAndAnAlarmRecorded) {
    ParameterGroup paGroup;
    int pa5Row = 0;
    ASSERT_TRUE(FindParameter("PA-5", &paGroup, &pa5Row));
    const int32_t pa5 = GetParameterRow(paGroup, pa5Row).factoryDefault;
    QueueIntRead();
    // A read of all parameters is recorded as a snapshot. WaitUntil polls until the condition
    // holds or gives up.
    ASSERT_TRUE(WaitUntil([&] { return j->CountSnapshots() == 1; }));
    Write("PA-5", pa5 + 25, WriteSource::GridEdit);
    ASSERT_TRUE(WaitUntil([&] { return CompleteWrites(*j) == 1; }));
    Write("P3-0", 3, WriteSource::Paste);
    ASSERT_TRUE(WaitUntil([&] { return CompleteWrites(*j) == 2; }));
    // The drive does not answer the next write to PA-5.
    sim.Control("fault drop:5:1");
    Write("PA-5", pa5 + 50, WriteSource::Undo);
    ASSERT_TRUE(WaitUntil([&] { return CompleteWrites(*j) == 3; }));
    // The link is down after the failure: opened again, then the second read and monitoring.
    ASSERT_EQ(OpenSerialPortPath(sim.Device(), 9600, 0, 8, 2), 1);
    QueueIntRead();
    ASSERT_TRUE(WaitUntil([&] { return j->CountSnapshots() == 2; }));
    // Monitoring is switched on before the monitor read is queued, and it is switched off once the
    // alarm has been recorded.
    g_bMonitoring = 1;
    QueueIntReadMonitor();
    // A second of monitor reads before the alarm comes.
    ASSERT_TRUE(sim.WaitForRequests([](const std::vector<SimRequest>& log) {
        return std::count_if(log.begin(), log.end(), [](const SimRequest& r) {
                   return r.function == 3 && r.reg == kMonitorFirstRegister;
               }) >= 10;
    }));
    sim.Control("alarm 13");
    ASSERT_TRUE(WaitUntil([&] {
        const QList<journal::AlarmRecord> alarms = j->Alarms();
        return !alarms.isEmpty() && alarms.front().code == 13;
    }));
    g_bMonitoring = 0;

    CDlgJournal& w = Open();
    CJournalChangesModel* m = w.ChangesModel();
    ASSERT_EQ(m->rowCount(), 3);
    struct RowText {
        const char* parameter;
        QString before, written;
        const char* source;
        const char* result;
    };
    const RowText rows[] = {
        {"PA-5", QString::number(pa5 + 25), QString::number(pa5 + 50), "撤销", "失败"},
        {"P3-0", QString::number(GetParameterRow(ParameterGroup::P3, 0).factoryDefault), QStringLiteral("3"),
         "粘贴", "已写入"},
        {"PA-5", QString::number(pa5), QString::number(pa5 + 25), "表格编辑", "已写入"},
    };
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(Cell(m, r, CJournalChangesModel::kParameter), QString::fromUtf8(rows[r].parameter));
        EXPECT_EQ(Cell(m, r, CJournalChangesModel::kBefore), rows[r].before);
        EXPECT_EQ(Cell(m, r, CJournalChangesModel::kWritten), rows[r].written);
        EXPECT_EQ(Cell(m, r, CJournalChangesModel::kSource), QString::fromUtf8(rows[r].source));
        EXPECT_EQ(Cell(m, r, CJournalChangesModel::kResult), QString::fromUtf8(rows[r].result));
        EXPECT_EQ(Cell(m, r, CJournalChangesModel::kLink), QString::fromStdString(sim.Device()));
    }
    EXPECT_FALSE(Cell(m, 0, CJournalChangesModel::kCause).isEmpty()) << "a failed write says why";

    // The two reads: the second differs from the first in what was written, the failed write
    // included: the drive took it, only its reply was lost.
    ASSERT_EQ(w.SnapshotsModel()->rowCount(), 2);
    w.SelectSnapshots({0, 1});
    ASSERT_EQ(w.DiffModel()->rowCount(), 2);
    EXPECT_EQ(Cell(w.DiffModel(), 0, CJournalDiffModel::kParameter), QStringLiteral("P3-0"));
    EXPECT_EQ(Cell(w.DiffModel(), 1, CJournalDiffModel::kParameter), QStringLiteral("PA-5"));
    EXPECT_EQ(Cell(w.DiffModel(), 1, CJournalDiffModel::kFirst), QString::number(pa5));
    EXPECT_EQ(Cell(w.DiffModel(), 1, CJournalDiffModel::kSecond), QString::number(pa5 + 50));

    // The alarm, with the reads before it as its curves.
    ASSERT_GE(w.AlarmsModel()->rowCount(), 1);
    EXPECT_EQ(Cell(w.AlarmsModel(), 0, CJournalAlarmsModel::kCode), QStringLiteral("13"));
    w.SelectAlarm(0);
    EXPECT_GT(w.SpeedSeries()->count(), 0);
    // Every sample recorded with the alarm is drawn, so the point count equals the sample count
    // the alarms list gives for it.
    EXPECT_EQ(w.SpeedSeries()->count(), w.AlarmsModel()->At(0).sampleCount);
}

// ---- the menu -----------------------------------------------------------------------------------

class JournalMenuTest : public LinkStateFixture {
  protected:
    void SetUp() override {
        LinkStateFixture::SetUp();
        // Points the process journal at a file in the fixture's settings directory. The
        // update-check hooks are replaced with functions that do nothing.
        journal::SetDefaultJournalPath(QString::fromStdString(SettingsDir() + "/journal.sqlite"));
        SetUpdateHooksForTesting([](bool, CMainFrame*) {}, [](int32_t) {});
        doc = std::make_unique<CTavroDoc>();
        doc->OnNewDocument();
        frame = std::make_unique<CMainFrame>(doc.get());
    }
    void TearDown() override {
        // The view's link is shut down before the frame and the document are destroyed. The
        // journal path and the hooks are reset afterwards.
        frame->View()->ShutDownLink();
        frame.reset();
        doc.reset();
        SetUpdateHooksForTesting(nullptr, nullptr);
        journal::SetDefaultJournalPath(QString());
        LinkStateFixture::TearDown();
    }
    std::unique_ptr<CTavroDoc> doc;
    std::unique_ptr<CMainFrame> frame;
};

TEST_F(JournalMenuTest, ItemSitsJustAboveExitBetweenSeparatorsAndOpensOneWindow) {
    EXPECT_EQ(ID_JOURNAL, 32801);
    QAction* item = frame->Action(ID_JOURNAL);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), QStringLiteral("调试记录..."));
    // The action's object name is its command number as text.
    EXPECT_EQ(item->objectName(), QStringLiteral("32801"));
    EXPECT_TRUE(item->isEnabled());
    const QList<QAction*> menus = frame->menuBar()->actions();
    ASSERT_FALSE(menus.isEmpty());
    EXPECT_EQ(menus[0]->text(), QStringLiteral("文件(&F)"));
    const QList<QAction*> file = menus[0]->menu()->actions();
    // The item has a separator above and below it, then Exit, which is the last action of the
    // menu. The first recent-file entry sits just above the upper separator.
    const qsizetype at = file.indexOf(item);
    ASSERT_GE(at, 1);
    ASSERT_LT(at + 2, file.size());
    EXPECT_TRUE(file[at - 1]->isSeparator());
    EXPECT_TRUE(file[at + 1]->isSeparator());
    EXPECT_EQ(file[at + 2], frame->Action(ID_APP_EXIT));
    EXPECT_EQ(file.back(), frame->Action(ID_APP_EXIT));
    // The items before it keep their places.
    EXPECT_EQ(file[0], frame->Action(ID_FILE_OPEN));
    EXPECT_EQ(file[1], frame->Action(ID_FILE_SAVE));
    EXPECT_EQ(file[2], frame->Action(ID_FILE_SAVE_AS));
    EXPECT_EQ(file[at - 2], frame->Action(ID_FILE_MRU_FILE1));

    // No journal window exists until the item is first triggered. Once made, its parent is the
    // frame.
    EXPECT_EQ(frame->JournalWindow(), nullptr) << "made on first use";
    item->trigger();
    CDlgJournal* window = frame->JournalWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isModal());
    EXPECT_EQ(window->parentWidget(), frame.get());

    // A change recorded meanwhile shows when the item is chosen again, in the same window.
    ASSERT_GT(journal::ProcessJournal().RecordWrite(Change(kBase, "PA-5", 1, 2)), 0);
    window->hide();
    item->trigger();
    EXPECT_EQ(frame->JournalWindow(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->ChangesModel()->rowCount(), 1);
}

} // namespace
