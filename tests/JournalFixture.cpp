/*
 * Fills a journal's database with generated changes, snapshots and alarms for tests.
 * FillJournalFixture lets the journal open its file first, then opens a second SQLite connection
 * of its own on that file. Fill runs inside one transaction on that connection, and the
 * transaction is committed only if every insert succeeded. Every value is derived from the loop
 * index. Records are spaced back from the start time, so the newest row of each table is stamped
 * startUtcMs. Change values come from the catalogue row that SnapshotPosition names for each slot,
 * and they stay within that row's minimum and maximum.
 */
#include "JournalFixture.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>
#include <vector>

#include "journal/Journal.h"
#include "journal/JournalInternal.h"
#include "link/WriteSource.h"
#include "parameters/Catalogue.h"

using namespace journal;
using namespace journal::detail;

namespace {

// Returns one value per snapshot slot, in slot order: the factory default of the parameter that
// the slot maps to.
std::vector<int32_t> FactoryValues() {
    std::vector<int32_t> values(kSnapshotValueCount);
    for (int i = 0; i < kSnapshotValueCount; ++i) {
        int group = 0, row = 0;
        SnapshotPosition(i, &group, &row);
        values[static_cast<size_t>(i)] =
            GetParameterRow(static_cast<ParameterGroup>(group), row).factoryDefault;
    }
    return values;
}

bool Fill(QSqlDatabase& db, int changes, int snapshots, int alarms, qint64 startUtcMs, QString* error) {
    // Puts "what: driver error" into error when one is given. It returns false so a caller can
    // return its result directly.
    auto failed = [&](const QSqlQuery& q, const char* what) {
        if (error) *error = QStringLiteral("%1: %2").arg(QLatin1String(what), q.lastError().text());
        return false;
    };
    QSqlQuery change(db);
    change.prepare(
        QStringLiteral("INSERT INTO changes (time_ms, link, slave, grp, row, parameter, before, written,"
                       " source, result, cause) VALUES (?,?,?,?,?,?,?,?,?,?,?)"));
    const QString link = QStringLiteral("/dev/ttyUSB0");
    for (int i = 0; i < changes; ++i) {
        int group = 0, row = 0;
        SnapshotPosition(i % kSnapshotValueCount, &group, &row);
        const ParameterRow& r = GetParameterRow(static_cast<ParameterGroup>(group), row);
        // The span counts both ends and is computed in 64 bits, so max - min + 1 cannot overflow
        // for wide ranges.
        const qint64 span = static_cast<qint64>(r.maximum) - r.minimum + 1;
        // For example, min -10, max 10 and i = 3 give span 21 and 23757 % 21 = 6, so the value is
        // -4.
        const auto value = static_cast<int32_t>(r.minimum + (i * 7919LL) % span);
        // Every 97th change (i = 96, 193, …) is failed, with cause "no reply". Of the others, even
        // i are Verified and odd i Written.
        const bool failedWrite = i % 97 == 96;
        // Changes are one second apart. With changes = 3 the times are start-2000, start-1000 and
        // start.
        change.bindValue(0, startUtcMs - static_cast<qint64>(changes - 1 - i) * 1000);
        change.bindValue(1, link);
        change.bindValue(2, 1);
        change.bindValue(3, group);
        change.bindValue(4, row);
        change.bindValue(5, QString::fromUtf8(r.number));
        // Every 13th change (i = 0, 13, …) stores a null previous value.
        change.bindValue(6, i % 13 == 0 ? QVariant(QMetaType::fromType<qint64>())
                                        : QVariant(static_cast<qint64>(r.factoryDefault)));
        change.bindValue(7, static_cast<qint64>(value));
        change.bindValue(8, i % kWriteSourceCount);
        change.bindValue(9, static_cast<int>(failedWrite
                                                 ? WriteResult::Failed
                                                 : (i % 2 ? WriteResult::Written : WriteResult::Verified)));
        change.bindValue(10, failedWrite ? QStringLiteral("no reply") : QStringLiteral(""));
        if (!change.exec()) return failed(change, "filling the changes");
    }
    QSqlQuery snapshot(db);
    snapshot.prepare(QStringLiteral("INSERT INTO snapshots (time_ms, link, slave, vals) VALUES (?,?,?,?)"));
    std::vector<int32_t> values = FactoryValues();
    for (int i = 0; i < snapshots; ++i) {
        // Each snapshot differs from the one before in one parameter.
        int group = 0, row = 0;
        const int k = i % kSnapshotValueCount;
        SnapshotPosition(k, &group, &row);
        const ParameterRow& r = GetParameterRow(static_cast<ParameterGroup>(group), row);
        // The first snapshot holds the factory values. Each later one flips slot k to the maximum,
        // or to the minimum if the slot already holds the maximum.
        if (i > 0)
            values[static_cast<size_t>(k)] =
                values[static_cast<size_t>(k)] == r.maximum ? r.minimum : r.maximum;
        snapshot.bindValue(0, startUtcMs - static_cast<qint64>(snapshots - 1 - i) * 10000);
        snapshot.bindValue(1, link);
        snapshot.bindValue(2, 1);
        snapshot.bindValue(3, EncodeValues(values.data(), kSnapshotValueCount));
        if (!snapshot.exec()) return failed(snapshot, "filling the snapshots");
    }
    QSqlQuery alarm(db);
    alarm.prepare(
        QStringLiteral("INSERT INTO alarms (time_ms, link, slave, previous, code, block, samples, black_box)"
                       " VALUES (?,?,?,?,?,?,?,?)"));
    for (int i = 0; i < alarms; ++i) {
        const qint64 when = startUtcMs - static_cast<qint64>(alarms - 1 - i) * 60000;
        // The black box holds 100 samples at 100 ms steps, from 10000 ms to 100 ms before the
        // alarm. Word 0 rises by 10 per sample and word 8 by 1.
        std::vector<MonitorSample> box(100);
        for (int s = 0; s < 100; ++s) {
            box[static_cast<size_t>(s)].timeUtcMs = when - (100 - s) * 100;
            box[static_cast<size_t>(s)].block[0] = 1000 + s * 10; // speed rising
            box[static_cast<size_t>(s)].block[8] = 20 + s;        // current rising
        }
        MonitorWords block = box.back().block;
        // Even alarms get codes cycling through 1 to 59 (i = 0 → 1, i = 2 → 2, i = 118 → 1). Odd
        // alarms get code 0, and as previous code the code of the alarm before them (i = 3 → 2).
        const int code = i % 2 == 0 ? 1 + (i / 2) % 59 : 0;
        block[19] = code;
        alarm.bindValue(0, when);
        alarm.bindValue(1, link);
        alarm.bindValue(2, 1);
        alarm.bindValue(3, i % 2 == 0 ? 0 : 1 + ((i - 1) / 2) % 59);
        alarm.bindValue(4, code);
        alarm.bindValue(5, EncodeValues(block.data(), kJournalMonitorWords));
        alarm.bindValue(6, 100);
        alarm.bindValue(7, EncodeSamples(box));
        if (!alarm.exec()) return failed(alarm, "filling the alarms");
    }
    return true;
}

} // namespace

bool FillJournalFixture(Journal& journal, int changes, int snapshots, int alarms, qint64 startUtcMs,
                        QString* error) {
    // The journal creates the file and its tables; the records go in through a connection of the
    // fixture's own, so the journal's code paths stay those of the program.
    if (!journal.Open()) {
        if (error) *error = journal.LastError();
        return false;
    }
    // A zero start time means now.
    if (startUtcMs == 0) startUtcMs = QDateTime::currentMSecsSinceEpoch();
    // A fresh connection name per call keeps repeated or concurrent fills from reusing a
    // connection that is still registered.
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("journal-fixture-%1").arg(++serial);
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(journal.FilePath());
        // Waits up to 5000 ms for a lock held by another connection instead of failing at once.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (!db.open()) {
            if (error) *error = db.lastError().text();
        } else if (!db.transaction()) {
            if (error) *error = db.lastError().text();
        } else {
            ok = Fill(db, changes, snapshots, alarms, startUtcMs, error);
            // Commits only after a full fill; otherwise the transaction is rolled back and the
            // result stays false.
            ok = ok ? db.commit() : (db.rollback(), false);
            // Keeps Fill's message if there is one; a failed commit with no message yet reports
            // the driver's error.
            if (!ok && error && error->isEmpty()) *error = db.lastError().text();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}
