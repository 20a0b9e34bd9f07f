// The journal window's tab "波形记录": the captures kept in the journal listed newest first a page
// at a time with what was set at the time, the chosen one drawn, exported as the same CSV the
// tool writes and as a PNG of its curves; damaged rows and blobs are shown as such.
#include <gtest/gtest.h>

#include <QChart>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QLineSeries>
#include <QPushButton>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTabWidget>
#include <QTableView>
#include <QVariant>

#include <filesystem>
#include <memory>

#include "SimulatorProcess.h"
#include "journal/Journal.h"
#include "journal_ui/DlgJournal.h"
#include "journal_ui/JournalCapturesTab.h"
#include "trace/TraceJournal.h"
#include "widgets/MessageSeam.h"

using namespace trace;

namespace {

// A capture of speed and current (and, for a step test, the speed command) at 100 reads a second:
// the speed rising from time zero towards 1000 with an overshoot.
StoredCapture MadeCapture(qint64 timeUtcMs, bool step, bool endedEarly = false) {
    StoredCapture s;
    s.timeUtcMs = timeUtcMs;
    s.link = QStringLiteral("/dev/ttyUSB0");
    s.slave = 3;
    std::string bad;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return from the function and only
    // work in ones returning void; the step variant puts the command third, which fixes the CSV
    // header's column order.
    EXPECT_TRUE(ParseChannelList(step ? "speed,current,speed_cmd" : "speed,current", &s.channels, &bad));
    s.trigger = step ? QStringLiteral("speed_cmd!=0") : QStringLiteral("speed>50");
    // Shown in the list as "25 %", and the length of 2 s as "2.0 秒".
    s.preFraction = 0.25;
    s.lengthSeconds = 2;
    s.endedEarly = endedEarly;
    // Each sample holds span.count words, and channel words are indexed relative to span.first, so
    // the span must cover every channel written below.
    s.data.span = CoveringSpan(s.channels);
    // Both lookups are dereferenced unchecked: the names must exist in the channel table.
    const Channel speed = *FindChannel("speed"), command = *FindChannel("speed_cmd");
    for (int i = 0; i < 200; ++i) {
        Sample sample;
        // Reads 10 ms apart from 1 s: 200 of them span 2 s, which the list shows as 100.0 reads a
        // second.
        sample.timeUs = 1'000'000 + i * 10'000;
        sample.words.assign(static_cast<size_t>(s.data.span.count), 0);
        const int k = i - 50; // time zero at sample 50
        // A damped rise: k = 0 gives 0, k = 19 gives 1000 × (1 − 0.093 × (−1.0)) ≈ 1093, the
        // overshoot, and large k settles near 1000; the cast below truncates towards zero, and a
        // step capture's command jumps from 0 to 1000 at the same sample 50, matching its trigger
        // speed_cmd!=0.
        const double v = k < 0 ? 0 : 1000 * (1 - std::exp(-k / 8.0) * std::cos(k / 6.0));
        sample.words[static_cast<size_t>(0x1000 + speed.word - s.data.span.first)] = static_cast<int32_t>(v);
        if (step && k >= 0)
            sample.words[static_cast<size_t>(0x1000 + command.word - s.data.span.first)] = 1000;
        // Cycles 0 to 6 so the current curve is not flat.
        sample.words[8] = i % 7; // the current's word
        s.data.samples.push_back(sample);
    }
    // Index of the time-zero sample: the chart's x is (i − 50) × 10 ms, so sample 0 lands at −500
    // and sample 50 at 0.
    s.data.zero = 50;
    // Only step captures carry parameters and figures; the list renders settle_ms=none as 未稳定 and
    // leaves the step column empty for the others.
    if (step) {
        s.parameters = QStringLiteral("PA-5=150 PA-6=75 PA-40=1 PA-41=1 PA-63=0");
        s.figures = QStringLiteral("rise_ms=90.0 overshoot_pct=12.5 settle_ms=none steady_error=0.0");
    }
    return s;
}

// Each test gets its own temporary folder and journal file; captures are written through the file
// path, while the window reads through the open journal.
class JournalCapturesTest : public testing::Test {
  protected:
    void SetUp() override {
        dir = QString::fromStdString(MakeTempDir());
        path = dir + QStringLiteral("/journal.sqlite");
        j = std::make_unique<journal::Journal>(path);
        ASSERT_TRUE(j->Open()) << j->LastError().toStdString();
    }
    // The window goes first because it was built on a reference to the journal; the folder is
    // removed only after both have let go of the file.
    void TearDown() override {
        window.reset();
        j.reset();
        std::filesystem::remove_all(dir.toStdString());
    }
    // Returns the new row's id even on failure, after flagging it, so the CSV test can hand it to
    // the tool.
    qint64 Record(const StoredCapture& s) {
        QString why;
        const qint64 id = RecordCapture(path, s, &why);
        EXPECT_GT(id, 0) << why.toStdString();
        return id;
    }
    // Runs an SQL statement on a connection of the test's own.
    void Sql(const QString& statement) {
        {
            // The enclosing scope ends the QSqlDatabase and QSqlQuery before removeDatabase, which
            // Qt needs for a connection no longer in use; removing it lets the next call add the
            // same name again.
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("test-sql"));
            db.setDatabaseName(path);
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            ASSERT_TRUE(q.exec(statement)) << statement.toStdString();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("test-sql"));
    }
    // Each call builds a fresh window and drops the previous one, so the tab reads the journal as
    // it is now; the returned reference lives only until the next Open or TearDown.
    CJournalCapturesTab& Open() {
        window = std::make_unique<CDlgJournal>(*j);
        window->show();
        window->Tabs()->setCurrentIndex(CDlgJournal::kCapturesTab);
        return *window->CapturesTab();
    }
    // Display text of a cell in the captures model of whichever window was opened last.
    QString Cell(int row, int column) {
        auto* model = window->CapturesTab()->Model();
        return model->data(model->index(row, column)).toString();
    }

    QString dir, path;
    std::unique_ptr<journal::Journal> j;
    std::unique_ptr<CDlgJournal> window;
    CMessageSeamRecorder seam;
};

TEST_F(JournalCapturesTest, AnEmptyJournalSaysSo) {
    CJournalCapturesTab& tab = Open();
    EXPECT_EQ(tab.Model()->rowCount(), 0);
    EXPECT_TRUE(tab.Chart()->title().startsWith(QStringLiteral("还没有波形记录")))
        << tab.Chart()->title().toStdString();
    EXPECT_FALSE(tab.PngButton()->isEnabled());
    // Nothing chosen: the export says what to do instead of asking for a file.
    window->OnExportCsv();
    EXPECT_EQ(seam.BoxTexts(), QStringList{QStringLiteral("请先选择一条波形记录。")});
}

TEST_F(JournalCapturesTest, CapturesAreListedNewestFirstWithWhatWasSetAtTheTime) {
    // Recorded oldest first, 100 s apart: newest first puts the ended-early one at row 0 and the
    // first plain one at row 2.
    Record(MadeCapture(1'765'000'000'000, false));
    Record(MadeCapture(1'765'000'100'000, true));
    Record(MadeCapture(1'765'000'200'000, false, true));
    CJournalCapturesTab& tab = Open();
    ASSERT_EQ(tab.Model()->rowCount(), 3);
    using M = CJournalCapturesModel;
    struct Case {
        int row, column;
        QString text;
    };
    // Channels are joined with 、 under their display names, and each trigger is phrased from its
    // expression.
    const Case cases[] = {
        {0, M::kTime, JournalTimeText(1'765'000'200'000)},
        {0, M::kEndedEarly, QStringLiteral("提前结束")},
        {1, M::kTime, JournalTimeText(1'765'000'100'000)},
        {1, M::kLink, QStringLiteral("/dev/ttyUSB0")},
        {1, M::kSlave, QStringLiteral("3")},
        {1, M::kChannels, QStringLiteral("电机转速、电机电流、速度指令")},
        {1, M::kTrigger, QStringLiteral("速度指令 离开零（阶跃测试）")},
        {1, M::kPre, QStringLiteral("25 %")},
        {1, M::kLength, QStringLiteral("2.0 秒")},
        {1, M::kSamples, QStringLiteral("200")},
        {1, M::kRate, QStringLiteral("100.0 次/秒")},
        {1, M::kStep, QStringLiteral("上升 90.0 ms，超调 12.5 %，调节 未稳定，稳态误差 0.0")},
        {1, M::kEndedEarly, QString()},
        {2, M::kTrigger, QStringLiteral("电机转速 向上越过 50")},
        {2, M::kStep, QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Cell(c.row, c.column), c.text) << "row " << c.row << " column " << c.column;
}

TEST_F(JournalCapturesTest, TheListIsReadAPageAtATime) {
    Record(MadeCapture(1'765'000'000'000, false));
    // Copies of it, made inside the file: 250 rows.
    Sql(QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 249)"
        " INSERT INTO trace_captures (time_utc_ms, link, slave, channels, trigger, pre, length,"
        " parameters, figures, sample_count, samples, ended_early, rate)"
        " SELECT time_utc_ms + i, link, slave, channels, trigger, pre, length, parameters,"
        " figures, sample_count, samples, ended_early, rate FROM trace_captures, n"));
    // The recursive CTE counts 1 to 249 and pairs each with the one stored row, giving 250 rows
    // whose times rise by 1 ms and which all share one samples blob.
    CJournalCapturesTab& tab = Open();
    // Only the first page is read on opening; its first row is the newest copy, the time ending in
    // 249.
    EXPECT_EQ(tab.Model()->rowCount(), CJournalCapturesModel::kPageRows);
    EXPECT_EQ(Cell(0, CJournalCapturesModel::kTime), JournalTimeText(1'765'000'000'249));
    // Choosing a row past the loaded page reads further pages until that row exists, here all 250,
    // and the oldest row lands last.
    tab.Select(249);
    EXPECT_EQ(tab.Model()->rowCount(), 250);
    EXPECT_EQ(Cell(249, CJournalCapturesModel::kTime), JournalTimeText(1'765'000'000'000));
    ASSERT_TRUE(tab.Chosen());
    EXPECT_EQ(tab.Chosen()->data.samples.size(), 200u);
}

TEST_F(JournalCapturesTest, TheChosenCaptureIsDrawnWithItsStepFiguresMarked) {
    Record(MadeCapture(1'765'000'100'000, true));
    CJournalCapturesTab& tab = Open();
    tab.Select(0);
    ASSERT_TRUE(tab.Chosen());
    ASSERT_TRUE(tab.Chosen()->step);
    EXPECT_TRUE(tab.Chosen()->step->valid);
    QStringList names;
    // Series come in channel order, followed by one holding the points the step figures were taken
    // from.
    for (QAbstractSeries* s : tab.Chart()->series())
        names << s->name();
    EXPECT_EQ(names, (QStringList{QStringLiteral("电机转速"), QStringLiteral("电机电流"),
                                  QStringLiteral("速度指令"), QStringLiteral("阶跃指标取样点")}));
    // The first series is speed, the first channel.
    auto* speed = static_cast<QLineSeries*>(tab.Chart()->series().front());
    ASSERT_EQ(speed->count(), 200);
    EXPECT_DOUBLE_EQ(speed->at(50).x(), 0.0); // time zero at the first sample past the trigger
    EXPECT_DOUBLE_EQ(speed->at(0).x(), -500.0);
    EXPECT_TRUE(tab.PngButton()->isEnabled());
}

TEST_F(JournalCapturesTest, CsvIsWhatTheToolWritesForTheSameCapture) {
    // The id is kept to ask the tool for the same row.
    const qint64 id = Record(MadeCapture(1'765'000'100'000, true));
    CJournalCapturesTab& tab = Open();
    tab.Select(0);
    const std::string mine = dir.toStdString() + "/window.csv";
    const std::string tools = dir.toStdString() + "/tool.csv";
    // Queued so the export's file question gets this path without a dialog.
    seam.QueueFileAnswer(QString::fromStdString(mine));
    window->OnExportCsv();
    EXPECT_EQ(seam.BoxTexts().value(0), QStringLiteral("导出完成"));
    // The tool runs on the same journal file and writes its CSV of this id to tool.csv; the two
    // files must match byte for byte.
    const CommandRun run = RunCommand(std::string(MELSA_CLI_PATH) + " --journal " + path.toStdString() +
                                          " traces --csv " + std::to_string(id) + " " + tools,
                                      dir.toStdString());
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string text = ReadFileText(mine);
    // The header is t_ms, then the channel names in capture order.
    EXPECT_EQ(text.substr(0, text.find('\n')), "t_ms,speed,current,speed_cmd");
    // 201 line breaks: the header plus 200 samples, each line ending in one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 201);
    EXPECT_EQ(text, ReadFileText(tools));
}

TEST_F(JournalCapturesTest, PngHoldsTheCurvesOfTheChosenCapture) {
    Record(MadeCapture(1'765'000'000'000, false));
    CJournalCapturesTab& tab = Open();
    tab.Select(0);
    const QString file = dir + QStringLiteral("/curves.png");
    seam.QueueFileAnswer(file);
    tab.OnExportPng();
    EXPECT_EQ(seam.BoxTexts().value(0), QStringLiteral("导出完成"));
    QImage image;
    ASSERT_TRUE(image.load(file, "PNG"));
    // The export is drawn at 1200 × 700.
    EXPECT_EQ(image.size(), QSize(1200, 700));
    // The two curves' colours are on it, and more than a background and a grid.
    const QColor speedColour = static_cast<QLineSeries*>(tab.Chart()->series()[0])->color();
    int speedPixels = 0;
    QSet<QRgb> colours;
    // Every second pixel in each direction, a quarter of the image; a pixel counts for speed only
    // on an exact match with the series' colour.
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) {
            colours.insert(image.pixel(x, y));
            speedPixels += image.pixel(x, y) == speedColour.rgb();
        }
    EXPECT_GT(speedPixels, 50);
    EXPECT_GT(colours.size(), 20);
}

// Each damaged row of a journal of three: the damaged one reads 无法读取, the others as written;
// choosing it says so and exports nothing.
TEST_F(JournalCapturesTest, ADamagedRowOrBlobIsShownAsSuchAndNeverExported) {
    // listed false means the row lists normally and only choosing it finds the damage.
    struct Case {
        const char* what;
        const char* damage; // SQL on the middle row (id 2)
        bool listed;        // the list can tell (else only loading the samples can)
    };
    const Case cases[] = {
        {"time as text", "UPDATE trace_captures SET time_utc_ms = 'noon' WHERE id = 2", true},
        {"unknown channel", "UPDATE trace_captures SET channels = 'speed,warp' WHERE id = 2", true},
        {"pre-trigger beyond 90 %", "UPDATE trace_captures SET pre = 5 WHERE id = 2", true},
        {"negative sample count", "UPDATE trace_captures SET sample_count = -4 WHERE id = 2", true},
        {"samples as text", "UPDATE trace_captures SET samples = 'abc' WHERE id = 2", false},
        {"samples not compressed", "UPDATE trace_captures SET samples = x'00000010ffffffff' WHERE id = 2",
         false},
        // A span that does not hold the channels: reading them would run past each sample.
        {"span beside the channels", "UPDATE trace_captures SET channels = 'bus_voltage' WHERE id = 2",
         false},
    };
    // Each case starts from a fresh journal: the window before the journal since it holds a
    // reference, then the database with its -wal and -shm files so nothing of the previous case's
    // damage carries over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window.reset();
        j.reset();
        std::filesystem::remove(path.toStdString());
        std::filesystem::remove(path.toStdString() + "-wal");
        std::filesystem::remove(path.toStdString() + "-shm");
        j = std::make_unique<journal::Journal>(path);
        ASSERT_TRUE(j->Open());
        // Three captures 1 s apart; id 2 is also the middle one by time.
        for (int i = 0; i < 3; ++i)
            Record(MadeCapture(1'765'000'000'000 + i * 1000, false));
        Sql(QString::fromLatin1(c.damage));
        CJournalCapturesTab& tab = Open();
        ASSERT_EQ(tab.Model()->rowCount(), 3);
        EXPECT_EQ(Cell(0, CJournalCapturesModel::kTime), JournalTimeText(1'765'000'002'000));
        EXPECT_EQ(Cell(2, CJournalCapturesModel::kTime), JournalTimeText(1'765'000'000'000));
        // The time cell is the unreadable label exactly when the case says the list can tell.
        EXPECT_EQ(Cell(1, CJournalCapturesModel::kTime) == journal::UnreadableLabel(), c.listed);
        tab.Select(1);
        // Loading the samples fails, so nothing is chosen and the chart shows only the damage
        // message.
        EXPECT_FALSE(tab.Chosen());
        EXPECT_EQ(tab.Chart()->title(), QStringLiteral("这条波形记录已损坏，无法读取。"));
        EXPECT_TRUE(tab.Chart()->series().isEmpty());
        EXPECT_FALSE(tab.PngButton()->isEnabled());
        QString why;
        // Called with a path directly, skipping the dialog: it fails with the same message and
        // leaves no file behind.
        EXPECT_FALSE(tab.WriteCsv(dir + QStringLiteral("/damaged.csv"), &why));
        EXPECT_EQ(why, QStringLiteral("这条波形记录已损坏，无法读取。"));
        EXPECT_FALSE(QFile::exists(dir + QStringLiteral("/damaged.csv")));
        // The rows around it still read.
        tab.Select(2);
        EXPECT_TRUE(tab.Chosen());
    }
}

} // namespace
