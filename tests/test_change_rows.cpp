// The changes read through SQLite's C API (the listings and the CSV export) against the same rows
// read through Qt SQL (the window's lists): every value a file may hold, of any type, is taken or
// marked unreadable alike, and a text comes out as the same UTF-8. A listing that meets a damaged
// page says so after the rows before it.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <filesystem>
#include <string>
#include <string_view>

#include "JournalFixture.h"
#include "SimulatorProcess.h"
#include "journal/ChangeRows.h"
#include "journal/Journal.h"

namespace {

using journal::ChangeFilter;
using journal::Journal;
using journal::detail::ChangeRow;
using journal::detail::ChangeRows;

using namespace std::string_view_literals;

constexpr qint64 kStart = 1'800'000'000'000; // 2027-01-15T08:00:00Z

// Runs statements on the file directly, as anything else that writes SQLite might.
void Tamper(const QString& path, const QStringList& statements) {
    const QString name = QStringLiteral("test-change-rows-tamper");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        for (const QString& sql : statements) {
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

std::string Utf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

class ChangeRowsTest : public testing::Test {
  protected:
    void SetUp() override {
        dir = QString::fromStdString(MakeTempDir());
        path = dir + QStringLiteral("/journal.sqlite");
    }
    void TearDown() override { QDir(dir).removeRecursively(); }
    QString dir, path;
};

struct ValueCase {
    const char* name;
    const char* set;       // the SET clause for the tampered row
    int unreadable;        // the column marked unreadable, -1 for none
    std::string_view text; // the UTF-8 the row's link then reads as, when given
};

// Values of every type SQLite keeps, in the columns that must not take them (a text column turns
// numbers into texts, so only a blob is wrong there), and texts that are not plain ASCII (or not
// UTF-8 at all).
const ValueCase kValues[] = {
    {"text_in_an_integer", "written = 'abc'", journal::kChangeWritten, {}},
    {"real_in_an_integer", "slave = 1.5", journal::kChangeSlave, {}},
    {"blob_in_an_integer", "source = x'01'", journal::kChangeSource, {}},
    {"integer_beyond_its_range", "before = 5000000000", journal::kChangeBefore, {}},
    {"negative_address", "slave = -1", journal::kChangeSlave, {}},
    {"unknown_result", "result = 4", journal::kChangeResult, {}},
    {"group_unknown", "grp = 3", journal::kChangeGroup, {}},
    {"row_beyond_its_group", "row = 4000", journal::kChangeRow, {}},
    {"time_no_clock_shows", "time_ms = 253402300800000", journal::kChangeTime, {}},
    {"blob_in_a_text", "link = x'41'", journal::kChangeLink, {}},
    {"blob_in_the_parameter", "parameter = x'50'", journal::kChangeParameter, {}},
    {"empty_blob_in_the_cause", "cause = x''", journal::kChangeCause, {}},
    {"unknown_before", "before = NULL", -1, {}},
    {"chinese_text", "link = '串口 一'", -1, "串口 一"sv},
    {"text_with_a_nul", "link = 'a' || char(0) || 'b'", -1, "a\0b"sv},
    // A lone continuation byte reads as U+0080 and a byte that never starts a character as
    // U+FFFD, as SQLite turns them into UTF-16.
    {"text_not_utf8", "link = CAST(x'4180ff' AS TEXT)", -1, "A\xC2\x80\xEF\xBF\xBD"sv},
};

// The same rows through both readers: each value taken, or marked unreadable, alike.
TEST_F(ChangeRowsTest, EveryValueIsReadAsQtSqlReadsIt) {
    const int count = static_cast<int>(std::size(kValues));
    {
        Journal j(path);
        QString error;
        ASSERT_TRUE(FillJournalFixture(j, count + 3, 0, 0, kStart, &error)) << error.toStdString();
    }
    QStringList statements;
    for (int i = 0; i < count; ++i)
        statements << QStringLiteral("UPDATE changes SET %1 WHERE id = %2")
                          .arg(QString::fromUtf8(kValues[i].set))
                          .arg(i + 2);
    Tamper(path, statements);

    Journal j(path, Journal::Access::ReadOnly);
    const QList<journal::ChangeRecord> viaQt = j.Changes({}, 0, -1);
    ASSERT_EQ(viaQt.size(), count + 3) << j.LastError().toStdString();
    ChangeRows rows;
    ASSERT_TRUE(rows.Start(path, true, 1000, ChangeFilter{})) << rows.Error().toStdString();
    for (const journal::ChangeRecord& expected : viaQt) {
        ChangeRow row;
        ASSERT_TRUE(rows.Next(&row)) << rows.Error().toStdString();
        const auto at = static_cast<int>(expected.id) - 2;
        const ValueCase* c = at >= 0 && at < count ? &kValues[at] : nullptr;
        SCOPED_TRACE(c ? c->name : "untouched");
        EXPECT_EQ(row.unreadable, expected.unreadable);
        EXPECT_EQ(row.unreadable, c && c->unreadable >= 0 ? 1u << c->unreadable : 0u);
        EXPECT_EQ(row.id, expected.id);
        EXPECT_EQ(row.timeUtcMs, expected.timeUtcMs);
        EXPECT_EQ(std::string(row.link), Utf8(expected.link));
        EXPECT_EQ(row.slave, expected.slave);
        EXPECT_EQ(std::string(row.parameter), Utf8(expected.parameter));
        EXPECT_EQ(row.hasBefore, expected.before.has_value());
        if (row.hasBefore && expected.before) {
            EXPECT_EQ(row.before, *expected.before);
        }
        EXPECT_EQ(row.written, expected.written);
        EXPECT_EQ(row.source, expected.source);
        EXPECT_EQ(row.result, expected.result);
        EXPECT_EQ(std::string(row.cause), Utf8(expected.cause));
        EXPECT_EQ(row.group, expected.group);
        EXPECT_EQ(row.row, expected.row);
        if (c && !c->text.empty()) {
            EXPECT_EQ(row.link, c->text);
        }
    }
    ChangeRow extra;
    EXPECT_FALSE(rows.Next(&extra));
    EXPECT_FALSE(rows.Failed()) << rows.Error().toStdString();
}

// A filter reads the same rows the window's list shows for it, in the same order.
TEST_F(ChangeRowsTest, AFilterListsTheRowsTheWindowListsForIt) {
    {
        Journal j(path);
        QString error;
        ASSERT_TRUE(FillJournalFixture(j, 400, 0, 0, kStart, &error)) << error.toStdString();
    }
    Journal j(path, Journal::Access::ReadOnly);
    const QList<journal::ChangeRecord> all = j.Changes({}, 0, -1);
    ASSERT_EQ(all.size(), 400);
    ChangeFilter byParameter;
    byParameter.parameter = all[7].parameter;
    ChangeFilter byTime;
    byTime.fromUtcMs = all[300].timeUtcMs;
    byTime.toUtcMs = all[100].timeUtcMs;
    ChangeFilter nothing;
    nothing.parameter = QStringLiteral("PX-1");
    for (const ChangeFilter& filter : {byParameter, byTime, nothing}) {
        const QList<journal::ChangeRecord> expected = j.Changes(filter, 0, -1);
        ChangeRows rows;
        ASSERT_TRUE(rows.Start(path, true, 1000, filter)) << rows.Error().toStdString();
        std::vector<qint64> ids;
        ChangeRow row;
        while (rows.Next(&row))
            ids.push_back(row.id);
        EXPECT_FALSE(rows.Failed());
        std::vector<qint64> expectedIds;
        for (const journal::ChangeRecord& r : expected)
            expectedIds.push_back(r.id);
        EXPECT_EQ(ids, expectedIds) << filter.parameter.toStdString();
    }
    EXPECT_GT(j.CountChanges(byParameter), 0);
    EXPECT_EQ(j.CountChanges(byTime), 201);
}

// A page overwritten in the middle of the rows: the listing gives the rows before it, then fails
// naming the damage, never ends as if the journal were whole.
TEST_F(ChangeRowsTest, AListingThatMeetsADamagedPageFailsAfterTheRowsBeforeIt) {
    {
        Journal j(path);
        QString error;
        ASSERT_TRUE(FillJournalFixture(j, 5000, 0, 0, kStart, &error)) << error.toStdString();
    }
    // A leaf page of the table in the middle of its rows.
    qint64 pageNumber = 0;
    {
        const QString name = QStringLiteral("test-change-rows-pages");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(path);
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            ASSERT_TRUE(
                q.exec(QStringLiteral("SELECT pageno FROM dbstat WHERE name = 'changes' AND pagetype = 'leaf'"
                                      " ORDER BY pageno")))
                << q.lastError().text().toStdString();
            std::vector<qint64> pages;
            while (q.next())
                pages.push_back(q.value(0).toLongLong());
            ASSERT_GT(pages.size(), 10u);
            pageNumber = pages[pages.size() / 2];
        }
        QSqlDatabase::removeDatabase(name);
    }
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const qint64 page = 4096, at = (pageNumber - 1) * page;
        ASSERT_TRUE(f.seek(at));
        ASSERT_EQ(f.write(QByteArray(page, '\x5a')), page);
    }
    // A journal the program writes is not checked when opened: the listing itself finds it.
    Journal j(path);
    for (const bool csv : {false, true}) {
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        const bool ok = csv ? j.ExportChangesCsv({}, &out) : j.ListChanges({}, &out);
        EXPECT_FALSE(ok) << csv;
        const std::string error = Utf8(j.LastError());
        EXPECT_NE(error.find("malformed"), std::string::npos) << error;
        EXPECT_NE(error.find(csv ? "listing the changes: " : "the rows above are not all of it"),
                  std::string::npos)
            << error;
        const qsizetype lines = out.data().count('\n');
        EXPECT_GT(lines, 0) << "the rows before the damage";
        EXPECT_LT(lines, 5000);
    }
}

} // namespace
