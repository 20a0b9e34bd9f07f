// The commissioning journal: storage, queries, exports and report on a file of the test's own,
// and what the link records from every source of writes, against the drive simulator.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <map>
#include <tuple>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "JournalFixture.h"
#include "JournalRecords.h"
#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "journal/Journal.h"
#include "journal/JournalRecorder.h"
#include "drive/LinkRecorder.h"
#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "drive/Transactions.h"
#include "monitor_ui/DriveControl.h"
#include "monitor/MonitorData.h"
#include "monitor/MonitorWords.h"
#include "parameters/Catalogue.h"
#include "parameters_ui/DlgDownload.h"
#include "parameters_ui/DlgGridPage.h"
#include "parameters/DriveValues.h"
#include "uibase/Pages.h"
#include "widgets/GridCtrl.h"
#include "widgets/MessageSeam.h"

namespace {

using journal::ChangeFilter;
using journal::ChangeRecord;
using journal::Journal;
using journal::WriteResult;
using journal::WriteSource;

// Each test gets its own temporary folder, removed afterwards. SetUp only chooses the journal
// path; each test builds its own Journal on it.
class JournalTest : public testing::Test {
  protected:
    void SetUp() override {
        dir = QString::fromStdString(MakeTempDir());
        path = dir + QStringLiteral("/journal.sqlite");
    }
    void TearDown() override { QDir(dir).removeRecursively(); }

    // Builds a change for slave 3; the link it carries is "/dev/pts/9", as the read-back below
    // expects. Source defaults to ToolCommand and result to Written.
    static ChangeRecord Change(qint64 time, const char* parameter, std::optional<int32_t> before,
                               int32_t written, WriteSource source = WriteSource::ToolCommand,
                               WriteResult result = WriteResult::Written) {
        return MakeChange(time, parameter, before, written, source, result, 3);
    }

    QString dir, path;
};

TEST_F(JournalTest, AWriteIsReadBackWithEveryField) {
    Journal j(path);
    // Only this test checks Open explicitly. The others call RecordWrite on a fresh Journal and
    // still expect an id above 0.
    ASSERT_TRUE(j.Open()) << j.LastError().toStdString();
    ChangeRecord c = Change(1000, "PA-5", 150, 300, WriteSource::Paste, WriteResult::Failed);
    c.cause = QStringLiteral("exception 02 (illegal data address)");
    // An id above 0 means the row was stored; 0 is what a journal that cannot be opened returns,
    // as the failing-journal test shows.
    const qint64 id = j.RecordWrite(c);
    ASSERT_GT(id, 0) << j.LastError().toStdString();
    const QList<ChangeRecord> all = j.Changes({}, 0, 10);
    ASSERT_EQ(all.size(), 1);
    const ChangeRecord& r = all[0];
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.timeUtcMs, 1000);
    EXPECT_EQ(r.link, QStringLiteral("/dev/pts/9"));
    EXPECT_EQ(r.slave, 3);
    EXPECT_EQ(r.parameter, QStringLiteral("PA-5"));
    // The group is not in the record given; the read-back carries the integer of
    // ParameterGroup::PA for the name "PA-5".
    EXPECT_EQ(r.group, static_cast<int>(ParameterGroup::PA));
    ASSERT_TRUE(r.before.has_value());
    EXPECT_EQ(*r.before, 150);
    EXPECT_EQ(r.written, 300);
    EXPECT_EQ(r.source, WriteSource::Paste);
    EXPECT_EQ(r.result, WriteResult::Failed);
    EXPECT_EQ(r.cause, c.cause);
}

TEST_F(JournalTest, ChangesExportCarriesEachRowsValues) {
    Journal j(path);
    ASSERT_GT(j.RecordWrite(Change(2000, "PA-5", std::nullopt, 300, WriteSource::Undo)), 0);
    ASSERT_GT(j.RecordWrite(Change(3000, "P4-0", 1, -2, WriteSource::Download, WriteResult::Verified)), 0);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    ASSERT_TRUE(j.ExportChangesCsv({}, &out)) << j.LastError().toStdString();
    const QList<QByteArray> lines = out.data().split('\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], "time,link,slave,parameter,name,before,written,source,result,cause");
    const QList<QByteArray> newest = lines[1].split(',');
    const QList<QByteArray> oldest = lines[2].split(',');
    ASSERT_GE(newest.size(), 10);
    ASSERT_GE(oldest.size(), 10);
    // The time column carries LocalTimeText of the stored milliseconds, not the raw number.
    EXPECT_EQ(newest[0], journal::LocalTimeText(3000).toUtf8());
    EXPECT_EQ(newest[1], "/dev/pts/9");
    EXPECT_EQ(newest[3], "P4-0");
    // The last five fields are taken from the end of the line, so the check does not depend on the
    // columns before them. The cause is empty when none was given.
    EXPECT_EQ(newest.mid(newest.size() - 5), (QList<QByteArray>{"1", "-2", "download", "verified", ""}));
    EXPECT_EQ(oldest[3], "PA-5");
    // A before value that was never known is exported as an empty field, not as 0.
    EXPECT_EQ(oldest.mid(oldest.size() - 5), (QList<QByteArray>{"", "300", "undo", "written", ""}));
}

TEST_F(JournalTest, UnknownBeforeStaysUnknownAndResultCanBeSetLater) {
    Journal j(path);
    const qint64 id = j.RecordWrite(Change(5, "P3-13", std::nullopt, -7));
    ASSERT_GT(id, 0);
    ASSERT_TRUE(j.SetWriteResult(id, WriteResult::Verified));
    // Setting the result of an id that has no row returns false.
    EXPECT_FALSE(j.SetWriteResult(id + 100, WriteResult::Verified));
    // A limit of -1 returns every row.
    const QList<ChangeRecord> all = j.Changes({}, 0, -1);
    ASSERT_EQ(all.size(), 1);
    EXPECT_FALSE(all[0].before.has_value());
    EXPECT_EQ(all[0].written, -7);
    EXPECT_EQ(all[0].result, WriteResult::Verified);
}

TEST_F(JournalTest, ChangesAreFilteredNewestFirstAndPaged) {
    Journal j(path);
    // Three parameters at times 100..109; two rows share time 105.
    const char* names[] = {"PA-5", "P4-0", "pa-5"};
    // Row i has time 100 + i and written i + 1 (1..10), and the names cycle PA-5, P4-0, pa-5. The
    // extra row at time 105 writes 51, and drive 7's row at time 200 writes 61.
    for (int i = 0; i < 10; ++i)
        ASSERT_GT(j.RecordWrite(Change(100 + i, names[i % 3], i, i + 1)), 0);
    ASSERT_GT(j.RecordWrite(Change(105, "PA-5", 50, 51)), 0);
    // The rows above are drive 3's; one of drive 7 comes last.
    ASSERT_GT(
        j.RecordWrite(MakeChange(200, "PA-5", 60, 61, WriteSource::ToolCommand, WriteResult::Written, 7)), 0);

    struct Case {
        const char* what;
        ChangeFilter filter;
        std::vector<int32_t> written; // expected, in order
    };
    // Newest time first; at the shared time 105, the later-inserted 51 comes before 6. The "any
    // case" filter "pA-5" matches both PA-5 and pa-5: i = 0,2,3,5,6,8,9 give 1,3,4,6,7,9,10, plus
    // 51 and 61. The time range 103..105 keeps i = 3,4,5 and the 51, so both ends are inclusive.
    // The fourth filter field selects the slave.
    const Case cases[] = {
        {"all", {}, {61, 10, 9, 8, 7, 51, 6, 5, 4, 3, 2, 1}},
        {"one parameter in any case",
         {QStringLiteral("pA-5"), INT64_MIN, INT64_MAX},
         {61, 10, 9, 7, 51, 6, 4, 3, 1}},
        {"one drive", {QString(), INT64_MIN, INT64_MAX, 3}, {10, 9, 8, 7, 51, 6, 5, 4, 3, 2, 1}},
        {"a parameter of another drive", {QStringLiteral("PA-5"), INT64_MIN, INT64_MAX, 7}, {61}},
        {"a drive with no rows", {QString(), INT64_MIN, INT64_MAX, 4}, {}},
        {"time range inclusive", {QString(), 103, 105}, {51, 6, 5, 4}},
        {"parameter and range", {QStringLiteral("P4-0"), 101, 107}, {8, 5, 2}},
        {"unknown parameter", {QStringLiteral("PA-999"), INT64_MIN, INT64_MAX}, {}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> got;
        for (const ChangeRecord& r : j.Changes(c.filter, 0, -1))
            got.push_back(r.written);
        EXPECT_EQ(got, c.written) << c.what;
        // CountChanges must agree with the list under every filter, including the empty results.
        EXPECT_EQ(j.CountChanges(c.filter), static_cast<qint64>(c.written.size())) << c.what;
        // The query for a model lists the same rows.
        QSqlQuery q = j.ChangesQuery(c.filter);
        ASSERT_TRUE(q.isActive()) << c.what;
        std::vector<int32_t> queried;
        while (q.next())
            queried.push_back(q.value(journal::kChangeWritten).toInt());
        EXPECT_EQ(queried, c.written) << c.what;
    }
    // Pages of three cover the list without gaps or repeats.
    std::vector<int32_t> paged;
    // Offsets 0, 3, 6 and 9 with a limit of 3 cover all 12 rows, in the same order as the unpaged
    // list.
    for (int offset = 0; offset < 12; offset += 3)
        for (const ChangeRecord& r : j.Changes({}, offset, 3))
            paged.push_back(r.written);
    EXPECT_EQ(paged, cases[0].written);
}

TEST_F(JournalTest, SnapshotsCompareWithEachOtherAndWithTheDefaults) {
    Journal j(path);
    std::vector<int32_t> values;
    // A snapshot is a flat vector of every row of every group in group order; here each value is
    // the row's factory default.
    for (int g = 0; g < kParameterGroupCount; ++g)
        for (int r = 0; r < RowCount(static_cast<ParameterGroup>(g)); ++r)
            values.push_back(GetParameterRow(static_cast<ParameterGroup>(g), r).factoryDefault);
    ASSERT_EQ(values.size(), static_cast<size_t>(journal::kSnapshotValueCount));
    const qint64 a = j.RecordSnapshot(1000, QStringLiteral("/dev/pts/9"), 1, values);
    ASSERT_GT(a, 0);
    ParameterGroup g;
    int pa5 = 0, p3first = 0;
    ASSERT_TRUE(FindParameter("PA-5", &g, &pa5));
    ASSERT_TRUE(FindParameter("P3-0", &g, &p3first));
    // The flat index of PA-5, past the 33 + 34 values stored ahead of the PA group. The read-back
    // below confirms that PA-5 sits there.
    const int pa5Index = 33 + 34 + pa5;
    values[static_cast<size_t>(pa5Index)] = 1999;
    // Index 0 is the first value of the flat list; the diff below names it P3-0.
    values[0] = values[0] + 1;
    const qint64 b = j.RecordSnapshot(2000, QStringLiteral("/dev/pts/9"), 1, values);
    ASSERT_GT(b, 0);
    // A vector of 160 values, not kSnapshotValueCount, is refused with id 0.
    EXPECT_EQ(j.RecordSnapshot(3000, QString(), 1, std::vector<int32_t>(160)), 0) << "a short snapshot";

    // Snapshots are listed newest first: b before a.
    const QList<journal::SnapshotInfo> list = j.Snapshots();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].id, b);
    EXPECT_EQ(list[1].id, a);
    EXPECT_EQ(j.CountSnapshots(), 2);

    const QList<journal::ParameterValue> stored = j.SnapshotValues(b);
    ASSERT_EQ(stored.size(), journal::kSnapshotValueCount);
    EXPECT_EQ(stored[pa5Index].parameter, QStringLiteral("PA-5"));
    EXPECT_EQ(stored[pa5Index].value, 1999);

    bool ok = false;
    const QList<journal::ValueDifference> diff = j.DiffSnapshots(a, b, &ok);
    ASSERT_TRUE(ok);
    // Exactly the two changed values differ, listed in snapshot order: P3-0 (index 0) before PA-5.
    // `first` is taken from the first snapshot and `second` from the second.
    ASSERT_EQ(diff.size(), 2);
    EXPECT_EQ(diff[0].parameter, QStringLiteral("P3-0"));
    EXPECT_EQ(diff[1].parameter, QStringLiteral("PA-5"));
    EXPECT_EQ(diff[1].first, GetParameterRow(ParameterGroup::PA, pa5).factoryDefault);
    EXPECT_EQ(diff[1].second, 1999);
    // Snapshot a holds only factory defaults, so it has no difference from them; b differs in the
    // same two values.
    EXPECT_TRUE(j.DiffAgainstDefaults(a, &ok).isEmpty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(j.DiffAgainstDefaults(b, &ok).size(), 2);
    // A snapshot id that does not exist clears ok.
    j.DiffSnapshots(a, b + 10, &ok);
    EXPECT_FALSE(ok) << "a missing snapshot";
}

TEST_F(JournalTest, AnAlarmKeepsItsBlockAndBlackBox) {
    Journal j(path);
    journal::AlarmRecord alarm;
    alarm.timeUtcMs = 50'000;
    alarm.link = QStringLiteral("tcp 127.0.0.1:502");
    alarm.slave = 7;
    alarm.previousCode = 0;
    alarm.code = 59;
    for (int i = 0; i < journal::kJournalMonitorWords; ++i)
        alarm.block[static_cast<size_t>(i)] = i * 3 - 20;
    // 250 samples 40 ms apart, from 40,000 to 49,960, all before the alarm time of 50,000. Words 0
    // and 27 are set so the read-back can check the order of samples and their words.
    std::vector<journal::MonitorSample> box(250);
    for (size_t s = 0; s < box.size(); ++s) {
        box[s].timeUtcMs = 40'000 + static_cast<qint64>(s) * 40;
        box[s].block[0] = static_cast<int32_t>(s);
        box[s].block[27] = -static_cast<int32_t>(s);
    }
    const qint64 id = j.RecordAlarm(alarm, box);
    ASSERT_GT(id, 0);
    const QList<journal::AlarmRecord> alarms = j.Alarms();
    ASSERT_EQ(alarms.size(), 1);
    EXPECT_EQ(alarms[0].code, 59);
    EXPECT_EQ(alarms[0].slave, 7);
    EXPECT_EQ(alarms[0].block, alarm.block);
    EXPECT_EQ(alarms[0].sampleCount, 250);
    const std::vector<journal::MonitorSample> back = j.BlackBox(id);
    ASSERT_EQ(back.size(), box.size());
    for (size_t s = 0; s < box.size(); ++s) {
        EXPECT_EQ(back[s].timeUtcMs, box[s].timeUtcMs);
        EXPECT_EQ(back[s].block, box[s].block);
    }
    // The alarm list filters on the alarm's own time: a range starting at 50,001 leaves out the
    // alarm at 50,000.
    EXPECT_TRUE(j.Alarms(50'001, INT64_MAX).isEmpty());
}

TEST_F(JournalTest, TheFixtureFillsWhatItIsAskedFor) {
    Journal j(path);
    QString error;
    // The fixture is asked for 1000 changes, 50 snapshots and 4 alarms, with the newest change at
    // time 10,000,000.
    ASSERT_TRUE(FillJournalFixture(j, 1000, 50, 4, 10'000'000, &error)) << error.toStdString();
    EXPECT_EQ(j.CountChanges({}), 1000);
    EXPECT_EQ(j.CountSnapshots(), 50);
    EXPECT_EQ(j.Alarms().size(), 4);
    // Alarms a page at a time, in the order of the whole list.
    const QList<journal::AlarmRecord> all = j.Alarms();
    QList<qint64> paged;
    // Offsets 0 and 3 with pages of 3 return 3 + 1 alarms, the whole list in order. An offset of 4
    // is past the end and returns nothing.
    for (int offset = 0; offset < 6; offset += 3)
        for (const journal::AlarmRecord& a : j.Alarms(INT64_MIN, INT64_MAX, offset, 3))
            paged.push_back(a.id);
    ASSERT_EQ(paged.size(), all.size());
    for (int i = 0; i < all.size(); ++i)
        EXPECT_EQ(paged[i], all[i].id) << i;
    EXPECT_TRUE(j.Alarms(INT64_MIN, INT64_MAX, 4, 3).isEmpty());
    const QList<ChangeRecord> newest = j.Changes({}, 0, 1);
    ASSERT_EQ(newest.size(), 1);
    EXPECT_EQ(newest[0].timeUtcMs, 10'000'000);
    const QList<journal::SnapshotInfo> snaps = j.Snapshots(0, 2);
    ASSERT_EQ(snaps.size(), 2);
    // The fixture's two newest snapshots differ in exactly one value.
    EXPECT_EQ(j.DiffSnapshots(snaps[1].id, snaps[0].id).size(), 1);
}

TEST_F(JournalTest, AJournalThatCannotBeOpenedSaysWhy) {
    // A file that is not a database.
    {
        QFile junk(path);
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        // 8192 bytes of 'x', which the database cannot open.
        junk.write(QByteArray(8192, 'x'));
    }
    Journal corrupt(path);
    EXPECT_FALSE(corrupt.Open());
    EXPECT_FALSE(corrupt.LastError().isEmpty());
    EXPECT_EQ(corrupt.RecordWrite(Change(1, "PA-5", 1, 2)), 0);
    // A count on a journal that cannot be opened returns -1, not 0.
    EXPECT_EQ(corrupt.CountChanges({}), -1);

    // A folder that cannot be made: its parent is a file (this fails for root as well).
    Journal noFolder(path + QStringLiteral("/sub/journal.sqlite"));
    EXPECT_FALSE(noFolder.Open());
    EXPECT_EQ(noFolder.RecordWrite(Change(1, "PA-5", 1, 2)), 0);
    EXPECT_FALSE(noFolder.LastError().isEmpty());

    // A folder that cannot be written (not for root, who may write anywhere).
    const QString locked = dir + QStringLiteral("/locked");
    ASSERT_TRUE(QDir().mkpath(locked));
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // The permission check runs only when the folder really is unwritable, since root can write
    // anywhere.
    if (access(QFile::encodeName(locked).constData(), W_OK) != 0) {
        Journal readOnly(locked + QStringLiteral("/journal.sqlite"));
        EXPECT_EQ(readOnly.RecordWrite(Change(1, "PA-5", 1, 2)), 0);
        EXPECT_FALSE(readOnly.LastError().isEmpty());
    }
    // Write permission is restored so that TearDown can remove the folder.
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST_F(JournalTest, ThreadsWriteThroughTheirOwnConnections) {
    Journal j(path);
    ASSERT_TRUE(j.Open());
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (j.RecordWrite(Change(t * 1000 + i, "PA-5", i, t)) == 0) ++failures;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(j.CountChanges({}), kThreads * kEach);
}

// ---------------------------------------------------------------------------------------------
// What the link records, against the drive simulator

struct Row {
    ParameterGroup group;
    int row;
};

// An unknown name fails the test and falls back to PA row 0, so callers still get a usable Row.
Row RowOf(const char* name) {
    Row r{ParameterGroup::PA, 0};
    EXPECT_TRUE(FindParameter(name, &r.group, &r.row)) << name;
    return r;
}

int32_t DefaultOf(const char* name) {
    const Row r = RowOf(name);
    return GetParameterRow(r.group, r.row).factoryDefault;
}

// Counts Modbus requests with function code 16 (write multiple registers), the only requests
// counted as writes here.
int CountWrites(const std::vector<SimRequest>& log) {
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [](const SimRequest& r) { return r.function == 16; }));
}

// The process's link on a simulator, with the worker running and a journal recorder on a file of
// the test's own.
class RecordingTest : public testing::Test {
  protected:
    // The recorder writes into this test's journal and is installed as the link's recorder, so
    // every write and full read the link makes lands in this file.
    void SetUp() override {
        dir = QString::fromStdString(MakeTempDir());
        path = dir + QStringLiteral("/journal.sqlite");
        j = std::make_unique<Journal>(path);
        recorder = std::make_unique<journal::JournalRecorder>(*j);
        SetLinkRecorder(recorder.get());
        ForgetMonitorHistory();
    }
    // The link state is reset and the recorder detached before the simulator stops. The journal
    // member is destroyed after TearDown, so the recorder never points at a freed journal while
    // the link can still report to it.
    void TearDown() override {
        ResetLinkState();
        SetLinkRecorder(nullptr);
        SetMessageSeamResponder(nullptr);
        sim.Stop();
        SetSettingsDirectory("");
        QDir(dir).removeRecursively();
    }

    // Starts the simulator and the worker, and reads every parameter once (a snapshot) so that
    // the drive's values are known.
    void StartDrive(const std::vector<std::string>& args = {}, bool readFirst = true) {
        ResetLinkState();
        ASSERT_TRUE(sim.Start(args));
        SetSettingsDirectory(dir.toStdString());
        // OpenSerialPortPath returns 1 when the simulator's device opened at 9600 baud.
        ASSERT_EQ(OpenSerialPortPath(sim.Device(), 9600, 0, 8, 2), 1);
        Pool().StartWorker();
        if (!readFirst) return;
        // The full read is recorded as the journal's first snapshot, so later writes know each
        // value before. Clearing the log afterwards leaves only the test's own requests in it.
        QueueIntRead();
        ASSERT_TRUE(WaitUntil([&] { return j->CountSnapshots() == 1; }));
        sim.ClearLog();
    }

    // The journal's writes, oldest first.
    QList<ChangeRecord> Oldest() {
        // Changes come newest first; reversed, they line up with the order the requests were sent.
        QList<ChangeRecord> rows = j->Changes({}, 0, -1);
        std::reverse(rows.begin(), rows.end());
        return rows;
    }

    SimulatorProcess sim;
    QString dir, path;
    std::unique_ptr<Journal> j;
    std::unique_ptr<journal::JournalRecorder> recorder;
};

struct Expected {
    std::string parameter;
    int32_t written;
    WriteSource source;
    WriteResult result = WriteResult::Written;
    // Orders by parameter, then written value. Both lists are sorted by this, so they can be
    // compared whatever order the worker sent the writes in.
    bool operator<(const Expected& o) const {
        return std::tie(parameter, written) < std::tie(o.parameter, o.written);
    }
};

struct SourceCase {
    const char* what;
    // Makes the writes, through the code that makes them in the window.
    std::function<void(CDlgGridPage* page)> act;
    // The writes, in any order: the queue serves the newest command first, so writes queued
    // together go out in an order the worker's timing decides.
    std::vector<Expected> rows;
};

class SourceTest : public RecordingTest, public testing::WithParamInterface<SourceCase> {};

// Each case makes its writes on a PA grid page and then waits until the journal holds at least as
// many complete writes as expected and the queue is empty. Then every write the simulator received
// is matched to a row by position: same register, same value, and a before equal to what the drive
// held.
TEST_P(SourceTest, EveryWriteLeavesOneRowWithItsSourceAndValues) {
    const SourceCase& c = GetParam();
    StartDrive();
    std::unique_ptr<CPageBase> base(CreateGridPage(ParameterGroup::PA, nullptr));
    auto* page = dynamic_cast<CDlgGridPage*>(base.get());
    ASSERT_NE(page, nullptr);
    c.act(page);

    // Every write the drive saw, and no more, is in the journal, in the order sent.
    const size_t n = c.rows.size();
    ASSERT_TRUE(WaitUntil([&] {
        return CompleteWrites(*j) >= static_cast<qint64>(n) && Pool().QueuedCount() == 0;
    })) << c.what
        << ": " << j->CountChanges({}) << " rows";
    const std::vector<SimRequest> log = sim.Requests();
    const QList<ChangeRecord> rows = Oldest();
    std::vector<SimRequest> sent;
    for (const SimRequest& r : log)
        if (r.function == 16) sent.push_back(r);
    // Exactly as many writes reached the drive as the case expects, so nothing was sent twice or
    // left out.
    ASSERT_EQ(sent.size(), n) << c.what;
    ASSERT_EQ(rows.size(), static_cast<qsizetype>(n)) << c.what;

    // The value before each write is the one the drive held: its default (read at the start),
    // or what the write before of the same parameter left.
    std::map<std::string, int32_t> held;
    std::vector<Expected> got;
    for (size_t i = 0; i < n; ++i) {
        const ChangeRecord& r = rows[static_cast<qsizetype>(i)];
        const std::string name = r.parameter.toStdString();
        SCOPED_TRACE(std::string(c.what) + ", write " + std::to_string(i) + " " + name);
        // The register the drive received is the one of the parameter the row names.
        EXPECT_EQ(sent[i].reg, RegisterAddress(static_cast<ParameterGroup>(r.group), r.row));
        EXPECT_EQ(sent[i].values.at(0), r.written) << "the value the drive received";
        const int32_t before = held.count(name) ? held[name] : DefaultOf(name.c_str());
        EXPECT_EQ(r.before, std::optional<int32_t>(before));
        held[name] = r.written;
        EXPECT_EQ(r.link.toStdString(), sim.Device());
        EXPECT_EQ(r.slave, 1);
        got.push_back({name, r.written, r.source, r.result});
    }
    std::vector<Expected> want = c.rows;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(std::string(c.what) + ": " + want[i].parameter + " = " +
                     std::to_string(want[i].written));
        EXPECT_EQ(got[i].parameter, want[i].parameter);
        EXPECT_EQ(got[i].written, want[i].written);
        EXPECT_EQ(got[i].source, want[i].source);
        EXPECT_EQ(got[i].result, want[i].result);
    }
}

// PA-5's factory default, the value the undo case expects to be written back.
const int32_t kPa5 = 150; // PA-5's factory default, checked below

// The number text of the PA row at kTorqueSourceRow, as the mode switch case expects it in the
// journal.
std::string TorqueSource() {
    return GetParameterRow(ParameterGroup::PA, kTorqueSourceRow).number;
}

// Waits until the worker has sent everything queued.
void Drain() {
    // The wait's result is not checked; a queue that never drains shows up later as a missing or
    // failed write.
    WaitUntil([] { return CSerialCommandPool::GetInstance().QueuedCount() == 0; });
}

INSTANTIATE_TEST_SUITE_P(
    Journal, SourceTest,
    testing::Values(
        SourceCase{"typed",
                   [](CDlgGridPage* p) {
                       // Grid row 6, column 2 is PA-5's value cell, as the expected row shows.
                       // Emitting endEdit runs the same path as a user finishing the edit.
                       p->Grid()->SetItemText(6, 2, QStringLiteral("300"));
                       emit p->Grid()->endEdit(6, 2);
                   },
                   {{"PA-5", 300, WriteSource::GridEdit}}},
        SourceCase{"paste",
                   [](CDlgGridPage* p) {
                       p->Grid()->SetFocusCell(6, 2);
                       // Pasting two lines from PA-5's cell writes PA-5 and the row below it,
                       // PA-6. The second line, 9999, reaches the drive as 1000.
                       p->Grid()->PasteText(QStringLiteral("400\n9999\n"));
                   },
                   {{"PA-5", 400, WriteSource::Paste}, {"PA-6", 1000, WriteSource::Paste}}},
        SourceCase{"cut",
                   [](CDlgGridPage* p) {
                       p->Grid()->SetSelectedRange(6, 2, 6, 2);
                       // Cutting PA-5's cell sends a write of 5.
                       p->Grid()->OnEditCut();
                   },
                   {{"PA-5", 5, WriteSource::Cut}}},
        SourceCase{"undo",
                   [](CDlgGridPage* p) {
                       p->Grid()->SetItemText(6, 2, QStringLiteral("321"));
                       emit p->Grid()->endEdit(6, 2);
                       // The first write is sent before the undo, so the undo's write comes second
                       // and restores the default of 150.
                       Drain();
                       ASSERT_TRUE(p->UndoLastEdit());
                   },
                   {{"PA-5", 321, WriteSource::GridEdit}, {"PA-5", kPa5, WriteSource::Undo}}},
        SourceCase{"download",
                   [](CDlgGridPage*) {
                       const Row r = RowOf("PA-5");
                       // The value is put in the store first, because the command writes the
                       // stored value and then checks it, which the journal records as Verified.
                       g_ParameterValues.Set(r.group, r.row, 777);
                       CSerialCommandPool::GetInstance().AddCommand(
                           new CSerialCommandWriteVerify(r.group, r.row), 1);
                   },
                   {{"PA-5", 777, WriteSource::Download, WriteResult::Verified}}},
        SourceCase{"mode switch, declined",
                   [](CDlgGridPage*) {
                       // The answer comes after the first pair has gone out, as when a user
                       // reads the question: a write takes its value from the store when it is
                       // sent, so an instant answer would send the old values twice.
                       SetMessageSeamResponder([](const SeamRequest&) {
                           WaitUntil([] { return CSerialCommandPool::GetInstance().QueuedCount() == 0; });
                           SeamAnswer a;
                           a.result = IDNO;
                           return a;
                       });
                       // Switching to torque writes PA-4 = 2 and the torque source = 0. Declining
                       // then writes both back to their defaults, so the case expects four writes.
                       SwitchControlMode(ControlMode::Torque, nullptr, nullptr);
                   },
                   {{"PA-4", 2, WriteSource::ModeSwitch},
                    {TorqueSource(), 0, WriteSource::ModeSwitch},
                    {"PA-4", DefaultOf("PA-4"), WriteSource::ModeSwitch},
                    {TorqueSource(), DefaultOf(TorqueSource().c_str()), WriteSource::ModeSwitch}}},
        SourceCase{"jog",
                   [](CDlgGridPage*) {
                       // The mode word and PA-22 are set so that the jog command writes P3-17 with
                       // the right-jog bits set on its default.
                       g_MonitorBlock[kModeWord] = 1;
                       g_ParameterValues.Set(ParameterGroup::PA, RowOf("PA-22").row, kJogSpeedSource);
                       OnJogCommand(JogRight, nullptr, nullptr);
                   },
                   {{"P3-17", SetJogBits(DefaultOf("P3-17"), JogRight), WriteSource::Jog}}},
        SourceCase{
            "soft reset", [](CDlgGridPage*) { OnSoftReset(); }, {{"PA-60", 1, WriteSource::SoftReset}}}),
    [](const testing::TestParamInfo<SourceCase>& info) {
        // Keeps only letters and digits, so "mode switch, declined" becomes the test name
        // "modeswitchdeclined".
        std::string name;
        for (const char* c = info.param.what; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        return name;
    });

TEST(JournalCatalogue, TheSourceCasesChangeTheseDefaults) {
    // The source cases rest on these defaults: undo expects 150 back, and the PA-4 and PA-60
    // writes would not change anything if the defaults were already 2 and 1.
    EXPECT_EQ(DefaultOf("PA-5"), kPa5);
    EXPECT_NE(DefaultOf("PA-4"), 2) << "the mode switch case needs another mode to switch from";
    EXPECT_NE(DefaultOf("PA-60"), 1);
}

TEST_F(RecordingTest, AFailedWriteIsRecordedAsFailedWithItsCause) {
    const int reg = RegisterAddress(ParameterGroup::PA, RowOf("PA-5").row);
    // The simulator answers writes to PA-5's register with exception 3.
    StartDrive({"--fault", "exception=3:" + std::to_string(reg) + ":1"});
    const Row r = RowOf("PA-5");
    g_ParameterValues.Set(r.group, r.row, 600);
    QueueIntWrite(r.row, static_cast<int>(r.group), WriteSource::GridEdit);
    ASSERT_TRUE(WaitUntil([&] { return CompleteWrites(*j) == 1; }));
    const QList<ChangeRecord> rows = Oldest();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].result, WriteResult::Failed);
    EXPECT_EQ(rows[0].cause, QStringLiteral("exception 03 (illegal data value)"));
    // The before value still comes from the snapshot taken in StartDrive, even though the write
    // failed.
    EXPECT_EQ(rows[0].before, kPa5);
    EXPECT_EQ(rows[0].written, 600);
}

TEST_F(RecordingTest, EveryFullReadIsASnapshotOfTheDrivesValues) {
    // No read at the start, so the one queued below is the only snapshot.
    StartDrive({}, false);
    sim.Control("set 5 1234"); // PA-5
    ASSERT_TRUE(WaitUntil([&] { return true; }, std::chrono::milliseconds(200)));
    QueueIntRead();
    ASSERT_TRUE(WaitUntil([&] { return j->CountSnapshots() == 1; }));
    const QList<journal::SnapshotInfo> snaps = j->Snapshots();
    ASSERT_EQ(snaps.size(), 1);
    // Only the value set in the simulator differs from its default, and `first` holds the drive's
    // value.
    const QList<journal::ValueDifference> diff = j->DiffAgainstDefaults(snaps[0].id);
    ASSERT_EQ(diff.size(), 1);
    EXPECT_EQ(diff[0].parameter, QStringLiteral("PA-5"));
    EXPECT_EQ(diff[0].first, 1234);
    EXPECT_EQ(snaps[0].link.toStdString(), sim.Device());
}

TEST_F(RecordingTest, AnAlarmWhileMonitoringKeepsTheReadsBeforeIt) {
    StartDrive({}, false);
    // While monitoring is on, the worker keeps reading the monitor block at register 0x1000; the
    // test waits for at least five such reads before raising the alarm.
    g_bMonitoring = 1;
    // A few reads without an alarm, then alarm 59, then none again.
    ASSERT_TRUE(sim.WaitForRequests([](const std::vector<SimRequest>& log) {
        return std::count_if(log.begin(), log.end(), [](const SimRequest& r) { return r.reg == 0x1000; }) >=
               5;
    }));
    sim.Control("alarm 59");
    ASSERT_TRUE(WaitUntil([&] { return j->Alarms().size() == 1; }));
    sim.Control("alarm 0");
    // Clearing the alarm (code 0) is recorded as a second alarm row, with 59 as its previous code.
    ASSERT_TRUE(WaitUntil([&] { return j->Alarms().size() == 2; }));
    g_bMonitoring = 0;

    const QList<journal::AlarmRecord> alarms = j->Alarms(); // newest first
    EXPECT_EQ(alarms[1].previousCode, 0);
    EXPECT_EQ(alarms[1].code, 59);
    EXPECT_EQ(alarms[1].block[kAlarmWord], 59);
    EXPECT_EQ(alarms[0].previousCode, 59);
    EXPECT_EQ(alarms[0].code, 0);

    const std::vector<journal::MonitorSample> box = j->BlackBox(alarms[1].id);
    ASSERT_GE(box.size(), 6u) << "the reads before the alarm and the alarm's own";
    EXPECT_EQ(static_cast<int>(box.size()), alarms[1].sampleCount);
    EXPECT_EQ(box.back().timeUtcMs, alarms[1].timeUtcMs);
    EXPECT_EQ(box.back().block[kAlarmWord], 59);
    // Every sample before the last shows no alarm, and the samples are in time order. The last one
    // is the read that brought the alarm, with the alarm's own time.
    for (size_t i = 0; i + 1 < box.size(); ++i) {
        EXPECT_EQ(box[i].block[kAlarmWord], 0);
        EXPECT_LE(box[i].timeUtcMs, box[i + 1].timeUtcMs);
    }
    EXPECT_LE(box.back().timeUtcMs - box.front().timeUtcMs, kBlackBoxMs);
    // The clearing alarm's black box holds the reads with the alarm.
    const std::vector<journal::MonitorSample> after = j->BlackBox(alarms[0].id);
    ASSERT_GE(after.size(), 2u);
    // The second-to-last sample of the clearing alarm's black box still shows 59; its last is the
    // read that cleared it.
    EXPECT_EQ(after[after.size() - 2].block[kAlarmWord], 59);
}

// ---------------------------------------------------------------------------------------------
// The tool, and several processes on one journal

// Runs melsa-cli with these arguments and the journal file in its environment.
CommandRun Cli(const QString& journalPath, const std::string& args) {
    const std::string dir = MakeTempDir();
    // The command runs in a fresh folder that is deleted afterwards, with the journal chosen
    // through MELSA_JOURNAL.
    const CommandRun r =
        RunCommand("MELSA_JOURNAL='" + journalPath.toStdString() + "' " MELSA_CLI_PATH " " + args, dir);
    std::filesystem::remove_all(dir);
    return r;
}

class ToolJournalTest : public JournalTest {
  protected:
    void TearDown() override {
        // The simulator is stopped before the base class removes the folder.
        sim.Stop();
        JournalTest::TearDown();
    }
    SimulatorProcess sim;
};

TEST_F(ToolJournalTest, ToolWritesAreRecordedAndVerified) {
    ASSERT_TRUE(sim.Start());
    const CommandRun set = Cli(path, "--port " + sim.Device() + " set PA-5=300 P3-0=2");
    ASSERT_EQ(set.code, 0) << set.err;
    Journal j(path);
    const QList<ChangeRecord> rows = j.Changes({}, 0, -1);
    ASSERT_EQ(rows.size(), 2);
    // Rows are newest first: PA-5, given first on the command line, is rows[1].
    EXPECT_EQ(rows[1].parameter, QStringLiteral("PA-5"));
    EXPECT_EQ(rows[1].written, 300);
    // The drive's default of 150 is known because set reads each parameter before writing it.
    EXPECT_EQ(rows[1].before, 150) << "set reads the value before it writes";
    EXPECT_EQ(rows[0].parameter, QStringLiteral("P3-0"));
    for (const ChangeRecord& r : rows) {
        EXPECT_EQ(r.source, WriteSource::ToolCommand);
        EXPECT_EQ(r.result, WriteResult::Verified);
    }
    // write FILE reads everything first (a snapshot), so the values before are known.
    const std::string file = dir.toStdString() + "/set.xml";
    ASSERT_EQ(Cli(path, "--port " + sim.Device() + " read " + file).code, 0);
    // The read into a file is recorded as a snapshot.
    EXPECT_EQ(j.CountSnapshots(), 1);
    {
        std::string xml = ReadFileText(file);
        // PA-5 (the last group's id 5) back to 150 in the file.
        const std::string held = "<DATA id=\"5\" value=\"0000012C\"/>";
        // rfind takes the last occurrence of id 5. The values are 8-digit hexadecimal, where
        // 0000012C is the 300 just set and 00000096 is 150.
        const auto at = xml.rfind(held);
        ASSERT_NE(at, std::string::npos);
        xml.replace(at, held.size(), "<DATA id=\"5\" value=\"00000096\"/>");
        std::ofstream(file) << xml;
    }
    const CommandRun write = Cli(path, "--port " + sim.Device() + " write " + file);
    ASSERT_EQ(write.code, 0) << write.err;
    const QList<ChangeRecord> newest = j.Changes({}, 0, 1);
    ASSERT_EQ(newest.size(), 1);
    EXPECT_EQ(newest[0].before, 300);
    EXPECT_EQ(newest[0].written, 150);
    EXPECT_EQ(newest[0].result, WriteResult::Verified);
    // write read everything first and found the values of the read before: noted, not copied.
    EXPECT_EQ(j.CountSnapshots(), 1);
    // The read made by write found the same values as the snapshot, so it is counted as an
    // unchanged read and no second snapshot is stored.
    EXPECT_EQ(j.CountUnchangedReads(), 1);

    // The tool lists them.
    const CommandRun list = Cli(path, "journal --param pa-5");
    ASSERT_EQ(list.code, 0) << list.err;
    // The parameter filter ignores case: "pa-5" lists both PA-5 rows, one line each.
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 2) << list.out;
    EXPECT_NE(list.out.find(" PA-5 300 150 tool verified\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(" PA-5 150 300 tool verified\n"), std::string::npos) << list.out;
}

// The read before a set that fails does not stop the write; its value before is then not known.
TEST_F(ToolJournalTest, ASetWhoseReadBeforeFailsStillWrites) {
    // The simulator answers the read of register 5 with exception 4.
    ASSERT_TRUE(sim.Start({"--fault", "exception=4:5:1"}));
    const CommandRun set = Cli(path, "--port " + sim.Device() + " set PA-5=300");
    ASSERT_EQ(set.code, 0) << set.err;
    EXPECT_NE(set.err.find("reading PA-5 before writing it failed: exception 04"), std::string::npos)
        << set.err;
    EXPECT_TRUE(HasWrite(sim.Requests(), 5, 300));
    Journal j(path);
    const QList<ChangeRecord> rows = j.Changes({}, 0, -1);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_FALSE(rows[0].before.has_value());
    // The write itself is still checked afterwards and recorded as Verified; only its before value
    // is unknown.
    EXPECT_EQ(rows[0].result, WriteResult::Verified);
}

TEST_F(ToolJournalTest, AJournalThatCannotBeWrittenNeverStopsTheWrite) {
    ASSERT_TRUE(sim.Start());
    {
        QFile junk(path);
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        // 4096 bytes of junk where the journal should be.
        junk.write(QByteArray(4096, 'j'));
    }
    const CommandRun set = Cli(path, "--port " + sim.Device() + " set PA-5=300 PA-6=20");
    EXPECT_EQ(set.code, 0) << set.err;
    EXPECT_NE(set.err.find("warning: the journal"), std::string::npos) << set.err;
    // Two writes, yet only one warning line: the journal's failure is reported once per run.
    EXPECT_EQ(std::count(set.err.begin(), set.err.end(), '\n'), 1) << "warned once: " << set.err;
    EXPECT_EQ(CountWrites(sim.Requests()), 2);
}

TEST_F(ToolJournalTest, TwoProcessesWritingAtOnceLoseNothing) {
    SimulatorProcess other;
    ASSERT_TRUE(sim.Start());
    ASSERT_TRUE(other.Start());
    // Both tools write the same 30 parameters, each to its own drive, at the same time.
    std::string args;
    int count = 0;
    // Up to 30 P4 parameters, each set to its minimum; `count` is how many were actually given.
    for (int r = 0; r < RowCount(ParameterGroup::P4) && count < 30; ++r, ++count) {
        const ParameterRow& row = GetParameterRow(ParameterGroup::P4, r);
        args += std::string(" ") + row.number + "=" + std::to_string(row.minimum);
    }
    CommandRun first, second;
    std::thread a([&] { first = Cli(path, "--port " + sim.Device() + " set" + args); });
    std::thread b([&] { second = Cli(path, "--port " + other.Device() + " set" + args); });
    a.join();
    b.join();
    // The second simulator is stopped here, since TearDown only stops `sim`.
    other.Stop();
    ASSERT_EQ(first.code, 0) << first.err;
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(first.err.find("warning"), std::string::npos) << first.err;
    Journal j(path);
    EXPECT_EQ(j.CountChanges({}), 2 * count);
    int fromFirst = 0, verified = 0;
    for (const ChangeRecord& r : j.Changes({}, 0, -1)) {
        // The link tells the two processes' rows apart: exactly half come from the first
        // simulator's device.
        if (r.link.toStdString() == sim.Device()) ++fromFirst;
        if (r.result == WriteResult::Verified) ++verified;
    }
    EXPECT_EQ(fromFirst, count);
    EXPECT_EQ(verified, 2 * count);
}

TEST_F(ToolJournalTest, AWriteSurvivesTheProcessKilledRightAfterIt) {
    // Paced replies and fixed waits: each write takes about 300 ms.
    ASSERT_TRUE(sim.Start({}, true));
    const pid_t pid = StartCli(path, {"--port", sim.Device(), "set", "PA-5=300", "PA-6=20", "PA-7=100"});
    ASSERT_GT(pid, 0);
    // The second write is on the line: the first was recorded before it was sent.
    ASSERT_TRUE(
        sim.WaitForRequests([](const std::vector<SimRequest>& log) { return CountWrites(log) >= 2; }));
    // SIGKILL gives the tool no chance to clean up, so only what it had already committed
    // survives.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    Journal j(path);
    const QList<ChangeRecord> rows = j.Changes({}, 0, -1);
    ASSERT_GE(rows.size(), 1) << j.LastError().toStdString();
    // The oldest row is the first write, already Verified before the second write went out.
    const ChangeRecord& first = rows.back();
    EXPECT_EQ(first.parameter, QStringLiteral("PA-5"));
    EXPECT_EQ(first.written, 300);
    EXPECT_EQ(first.result, WriteResult::Verified);
}

TEST_F(ToolJournalTest, TimesAndNamesAreCheckedBeforeAnythingIsRead) {
    struct Case {
        const char* args;
        int code;
        const char* said;
    };
    // Bad times, a missing value, an unknown parameter and a missing argument exit with 2 and name
    // the problem. Times with a Z or an explicit offset are accepted and exit 0; their expected
    // text is empty, which any output contains.
    const Case cases[] = {
        {"journal --since 2026-12-17", 2, "bad --since"},
        {"journal --since 2026-12-17T08:00:00", 2, "bad --since"}, // no zone
        {"journal --since yesterday", 2, "bad --since"},
        {"journal --since", 2, "--since needs"},
        {"journal --param PA-999", 2, "unknown parameter"},
        {"alarms --since 2026-02-30T00:00Z", 2, "bad --since"},
        {"report", 2, "report needs"},
        {"journal --since 2026-12-17T08:00:00Z", 0, ""},
        {"journal --since 2026-12-17T16:00+08:00", 0, ""},
    };
    for (const Case& c : cases) {
        const CommandRun r = Cli(path, c.args);
        EXPECT_EQ(r.code, c.code) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args << ": " << r.err;
    }
}

TEST_F(ToolJournalTest, TheToolListsAFixtureJournal) {
    Journal j(path);
    const qint64 start = 1'800'000'000'000; // 2027-01-15T08:00:00Z
    ASSERT_TRUE(FillJournalFixture(j, 200, 5, 3, start));
    const CommandRun all = Cli(path, "journal");
    ASSERT_EQ(all.code, 0) << all.err;
    // One line per change in the listing.
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 200);
    // The last 10 s: the newest 11 changes (one per second, both ends inclusive).
    const CommandRun since = Cli(path, "journal --since 2027-01-15T07:59:50Z");
    // The changes are one second apart; the newest 10 s plus both ends give 11 lines.
    EXPECT_EQ(std::count(since.out.begin(), since.out.end(), '\n'), 11) << since.out;
    const CommandRun csv = Cli(path, "journal --csv --param P3-0");
    EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')),
              "time,link,slave,parameter,name,before,written,source,result,cause");
    // The header plus one line per P3-0 row, counted with the journal's own filter.
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'),
              1 + j.CountChanges({QStringLiteral("P3-0"), INT64_MIN, INT64_MAX}));
    const CommandRun snaps = Cli(path, "snapshots");
    EXPECT_EQ(std::count(snaps.out.begin(), snaps.out.end(), '\n'), 5) << snaps.out;
    const CommandRun alarms = Cli(path, "alarms --csv");
    EXPECT_EQ(std::count(alarms.out.begin(), alarms.out.end(), '\n'), 1 + 3) << alarms.out;
}

// ---------------------------------------------------------------------------------------------
// The report

std::string PdfText(const QString& pdf, int page) {
    // pdftotext writes the text of just this page to stdout ("-"). If it cannot be started or
    // fails, the result is empty.
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-f"), QString::number(page), QStringLiteral("-l"),
                                          QString::number(page), pdf, QStringLiteral("-")});
    p.waitForFinished(30000);
    return p.readAllStandardOutput().toStdString();
}

// The page count from pdfinfo's "Pages:" line, or -1 when no such line appears.
int PdfPages(const QString& pdf) {
    QProcess p;
    p.start(QStringLiteral("pdfinfo"), {pdf});
    p.waitForFinished(30000);
    const QString info = QString::fromUtf8(p.readAllStandardOutput());
    for (const QString& line : info.split(QLatin1Char('\n')))
        if (line.startsWith(QStringLiteral("Pages:"))) return line.mid(6).trimmed().toInt();
    return -1;
}

TEST_F(JournalTest, TheReportOfAFixtureHasItsPages) {
    Journal j(path);
    const qint64 start = 1'800'000'000'000;
    ASSERT_TRUE(FillJournalFixture(j, 120, 30, 4, start));
    const QString pdf = dir + QStringLiteral("/report.pdf");
    journal::ReportOptions options;
    // With changes one second apart up to `start`, this range keeps the newest 60 changes and the
    // alarm at `start`.
    options.fromUtcMs = start - 59'000; // the newest 60 changes and the alarm at start
    ASSERT_TRUE(j.WriteReport(pdf, options)) << j.LastError().toStdString();

    const int pages = PdfPages(pdf);
    ASSERT_GE(pages, 5) << "title, values, changes (more than one page), alarms";
    const std::string title = PdfText(pdf, 1);
    EXPECT_NE(title.find("调试报告"), std::string::npos) << title;
    EXPECT_NE(title.find("参数修改：60 条"), std::string::npos) << title;
    EXPECT_NE(title.find("报警：1 条"), std::string::npos) << title;
    std::string packed = title; // the footer's spaces do not come out of the PDF text
    // Spaces are removed from the page text before searching for the footer "第1页/共N页".
    packed.erase(std::remove(packed.begin(), packed.end(), ' '), packed.end());
    EXPECT_NE(packed.find("第1页/共" + std::to_string(pages) + "页"), std::string::npos) << title;

    // The values against the defaults: the newest snapshot differs in 29 parameters.
    const std::string values = PdfText(pdf, 2);
    EXPECT_NE(values.find("一、参数与出厂值比较"), std::string::npos) << values;
    EXPECT_NE(values.find("与出厂值不同的 29 个"), std::string::npos) << values;
    // The values page compares the newest snapshot with the defaults, so its count of 29 must
    // match the journal's own diff.
    const QList<journal::ValueDifference> diff = j.DiffAgainstDefaults(j.Snapshots(0, 1).front().id);
    EXPECT_EQ(diff.size(), 29);
    EXPECT_NE(values.find(diff.front().parameter.toStdString()), std::string::npos);

    const std::string changes = PdfText(pdf, 3);
    EXPECT_NE(changes.find("二、参数修改记录"), std::string::npos) << changes;
    EXPECT_NE(changes.find("共 60 条"), std::string::npos) << changes;
    const ChangeRecord newest = j.Changes({}, 0, 1).front();
    EXPECT_NE(changes.find(journal::LocalTimeText(newest.timeUtcMs).toStdString()), std::string::npos);
    // The changes page must not also carry the alarm section, which starts on its own page at the
    // end.
    EXPECT_EQ(changes.find("三、报警记录"), std::string::npos) << "the alarms start on a page of their own";

    const std::string alarms = PdfText(pdf, pages);
    EXPECT_NE(alarms.find("三、报警记录"), std::string::npos) << alarms;
    EXPECT_NE(alarms.find("共 1 条"), std::string::npos) << alarms;
}

TEST_F(JournalTest, ExportsWriteCsvFiles) {
    Journal j(path);
    ASSERT_TRUE(FillJournalFixture(j, 10, 3, 2, 1'800'000'000'000));
    const QList<journal::SnapshotInfo> snaps = j.Snapshots();
    struct Case {
        const char* what;
        std::function<bool(const QString&)> write;
        int lines; // with the header
        const char* header;
    };
    const Case cases[] = {
        {"changes", [&](const QString& f) { return j.ExportChangesCsv({}, f); }, 11,
         "time,link,slave,parameter,name,before,written,source,result,cause"},
        {"two snapshots", [&](const QString& f) { return j.ExportDiffCsv(snaps[2].id, snaps[0].id, f); }, 3,
         "parameter,name,first,second"},
        {"against the defaults", [&](const QString& f) { return j.ExportDiffCsv(snaps[0].id, 0, f); }, 3,
         "parameter,name,first,default"},
        {"alarms", [&](const QString& f) { return j.ExportAlarmsCsv(INT64_MIN, INT64_MAX, f); }, 3,
         "time,link,slave"},
    };
    for (const Case& c : cases) {
        const QString file = dir + QStringLiteral("/out.csv");
        ASSERT_TRUE(c.write(file)) << c.what << ": " << j.LastError().toStdString();
        const std::string text = ReadFileText(file.toStdString());
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.lines) << c.what << "\n" << text;
        // rfind from position 0 only matches at the start, so the header must open the file.
        EXPECT_EQ(text.rfind(c.header, 0), 0u) << c.what;
    }
    // A missing snapshot makes the export fail without creating the file.
    EXPECT_FALSE(j.ExportDiffCsv(snaps[0].id + 100, 0, dir + QStringLiteral("/none.csv")));
    EXPECT_FALSE(QFile::exists(dir + QStringLiteral("/none.csv")));
}

} // namespace
