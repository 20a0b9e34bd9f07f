// The commissioning journal: storage and queries on a file of the test's own.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QSqlQueryModel>

#include <filesystem>
#include <thread>
#include <unistd.h>

#include "SimulatorProcess.h"
#include "journal/Journal.h"
#include "parameters/Catalogue.h"

namespace {

using journal::ChangeFilter;
using journal::ChangeRecord;
using journal::Journal;
using journal::WriteResult;
using journal::WriteSource;

class JournalTest : public testing::Test {
  protected:
    void SetUp() override {
        dir = QString::fromStdString(MakeTempDir());
        path = dir + QStringLiteral("/journal.sqlite");
    }
    void TearDown() override { QDir(dir).removeRecursively(); }

    static ChangeRecord Change(qint64 time, const char* parameter, std::optional<int32_t> before,
                               int32_t written, WriteSource source = WriteSource::ToolCommand,
                               WriteResult result = WriteResult::Written) {
        ChangeRecord c;
        c.timeUtcMs = time;
        c.link = QStringLiteral("/dev/pts/9");
        c.slave = 3;
        ParameterGroup g;
        int row = 0;
        EXPECT_TRUE(FindParameter(parameter, &g, &row)) << parameter;
        c.group = static_cast<int>(g);
        c.row = row;
        c.before = before;
        c.written = written;
        c.source = source;
        c.result = result;
        return c;
    }

    QString dir, path;
};

TEST_F(JournalTest, AWriteIsReadBackWithEveryField) {
    Journal j(path);
    ASSERT_TRUE(j.Open()) << j.LastError().toStdString();
    ChangeRecord c = Change(1000, "PA-5", 150, 300, WriteSource::Paste, WriteResult::Failed);
    c.cause = QStringLiteral("exception 02 (illegal data address)");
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
    EXPECT_EQ(newest[0], journal::LocalTimeText(3000).toUtf8());
    EXPECT_EQ(newest[1], "/dev/pts/9");
    EXPECT_EQ(newest[3], "P4-0");
    EXPECT_EQ(newest.mid(newest.size() - 5), (QList<QByteArray>{"1", "-2", "download", "verified", ""}));
    EXPECT_EQ(oldest[3], "PA-5");
    EXPECT_EQ(oldest.mid(oldest.size() - 5), (QList<QByteArray>{"", "300", "undo", "written", ""}));
}

TEST_F(JournalTest, UnknownBeforeStaysUnknownAndResultCanBeSetLater) {
    Journal j(path);
    const qint64 id = j.RecordWrite(Change(5, "P3-13", std::nullopt, -7));
    ASSERT_GT(id, 0);
    ASSERT_TRUE(j.SetWriteResult(id, WriteResult::Verified));
    EXPECT_FALSE(j.SetWriteResult(id + 100, WriteResult::Verified));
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
    for (int i = 0; i < 10; ++i)
        ASSERT_GT(j.RecordWrite(Change(100 + i, names[i % 3], i, i + 1)), 0);
    ASSERT_GT(j.RecordWrite(Change(105, "PA-5", 50, 51)), 0);

    struct Case {
        const char* what;
        ChangeFilter filter;
        std::vector<int32_t> written; // expected, in order
    };
    const Case cases[] = {
        {"all", {}, {10, 9, 8, 7, 51, 6, 5, 4, 3, 2, 1}},
        {"one parameter in any case",
         {QStringLiteral("pA-5"), INT64_MIN, INT64_MAX},
         {10, 9, 7, 51, 6, 4, 3, 1}},
        {"time range inclusive", {QString(), 103, 105}, {51, 6, 5, 4}},
        {"parameter and range", {QStringLiteral("P4-0"), 101, 107}, {8, 5, 2}},
        {"unknown parameter", {QStringLiteral("PA-999"), INT64_MIN, INT64_MAX}, {}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> got;
        for (const ChangeRecord& r : j.Changes(c.filter, 0, -1))
            got.push_back(r.written);
        EXPECT_EQ(got, c.written) << c.what;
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
    for (int offset = 0; offset < 11; offset += 3)
        for (const ChangeRecord& r : j.Changes({}, offset, 3))
            paged.push_back(r.written);
    EXPECT_EQ(paged, cases[0].written);
}

TEST_F(JournalTest, SnapshotsCompareWithEachOtherAndWithTheDefaults) {
    Journal j(path);
    std::vector<int32_t> values;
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
    const int pa5Index = 33 + 34 + pa5;
    values[static_cast<size_t>(pa5Index)] = 1999;
    values[0] = values[0] + 1;
    const qint64 b = j.RecordSnapshot(2000, QStringLiteral("/dev/pts/9"), 1, values);
    ASSERT_GT(b, 0);
    EXPECT_EQ(j.RecordSnapshot(3000, QString(), 1, std::vector<int32_t>(160)), 0) << "a short snapshot";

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
    ASSERT_EQ(diff.size(), 2);
    EXPECT_EQ(diff[0].parameter, QStringLiteral("P3-0"));
    EXPECT_EQ(diff[1].parameter, QStringLiteral("PA-5"));
    EXPECT_EQ(diff[1].first, GetParameterRow(ParameterGroup::PA, pa5).factoryDefault);
    EXPECT_EQ(diff[1].second, 1999);
    EXPECT_TRUE(j.DiffAgainstDefaults(a, &ok).isEmpty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(j.DiffAgainstDefaults(b, &ok).size(), 2);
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
    EXPECT_TRUE(j.Alarms(50'001, INT64_MAX).isEmpty());
}

TEST_F(JournalTest, TheFixtureFillsWhatItIsAskedFor) {
    Journal j(path);
    ASSERT_TRUE(j.FillFixture(1000, 50, 4, 10'000'000)) << j.LastError().toStdString();
    EXPECT_EQ(j.CountChanges({}), 1000);
    EXPECT_EQ(j.CountSnapshots(), 50);
    EXPECT_EQ(j.Alarms().size(), 4);
    // Alarms a page at a time, in the order of the whole list.
    const QList<journal::AlarmRecord> all = j.Alarms();
    QList<qint64> paged;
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
    EXPECT_EQ(j.DiffSnapshots(snaps[1].id, snaps[0].id).size(), 1);
}

TEST_F(JournalTest, AJournalThatCannotBeOpenedSaysWhy) {
    // A file that is not a database.
    {
        QFile junk(path);
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(8192, 'x'));
    }
    Journal corrupt(path);
    EXPECT_FALSE(corrupt.Open());
    EXPECT_FALSE(corrupt.LastError().isEmpty());
    EXPECT_EQ(corrupt.RecordWrite(Change(1, "PA-5", 1, 2)), 0);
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
    if (access(QFile::encodeName(locked).constData(), W_OK) != 0) {
        Journal readOnly(locked + QStringLiteral("/journal.sqlite"));
        EXPECT_EQ(readOnly.RecordWrite(Change(1, "PA-5", 1, 2)), 0);
        EXPECT_FALSE(readOnly.LastError().isEmpty());
    }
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

} // namespace
