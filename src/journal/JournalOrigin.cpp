/*
 * Gives journal rows their origin (the effective user's account name, the host name and random
 * UUIDs) and upgrades older files in place. AddOriginColumns and AddCaptureOriginColumns follow
 * one pattern: check without a lock, take a write lock with BEGIN IMMEDIATE, check again, then add
 * the columns and indexes and commit, rolling back on any failed statement. The journal's own
 * tables are upgraded together, and a trigger made last marks the whole upgrade as done. The
 * captures' table is judged by whether it has a uuid column.
 */
#include "journal/JournalOrigin.h"

#include <QSqlQuery>
#include <QVariant>
#include <QSysInfo>
#include <QUuid>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#include <lmcons.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <QSqlError>

namespace journal {

QString Engineer() {
    // Worked out once, on the first call, and returned unchanged by every later call; C++11 makes
    // the initialisation of a function-local static thread-safe.
    static const QString name = [] {
#ifdef _WIN32
        wchar_t buffer[UNLEN + 1];
        DWORD size = UNLEN + 1;
        // On success GetUserNameW puts the count including the terminating null in size, so size -
        // 1 leaves the null out.
        if (GetUserNameW(buffer, &size) && size > 0) return QString::fromWCharArray(buffer, int(size) - 1);
        return qEnvironmentVariable("USERNAME");
#else
        // The account the process runs as, not what the environment claims.
        if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name)
            return QString::fromLocal8Bit(pw->pw_name);
        return qEnvironmentVariable("USER");
#endif
    }();
    return name;
}

QString Station() {
    static const QString name = QSysInfo::machineHostName();
    return name;
}

QString NewUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

namespace detail {

const char* UuidSqlExpression() {
    // Gives 8-4-4-4-12 hex digits. '-4' fixes the version digit, substr(..., 2) keeps three of
    // four hex digits, and the variant digit is one of 8, 9, a or b. lower() matches NewUuid's
    // case.
    return "lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2)"
           " || '-' || substr('89ab', 1 + (abs(random()) % 4), 1) || substr(hex(randomblob(2)), 2) || '-'"
           " || hex(randomblob(6)))";
}

namespace {

// On failure only *error is set.
bool Run(QSqlDatabase& db, const QString& sql, QSqlError* error) {
    QSqlQuery q(db);
    if (q.exec(sql)) return true;
    *error = q.lastError();
    return false;
}

} // namespace

bool AddOriginColumns(QSqlDatabase& db, QSqlError* error) {
    // The trigger is made last in the same transaction: when it is there, all of it is.
    {
        // The trigger exists, so the upgrade is done and no lock is needed. A failed query falls
        // through to the locked path.
        QSqlQuery have(db);
        if (have.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"
                                     " AND name = 'changes_reupload'")) &&
            have.next() && have.value(0).toInt() == 1)
            return true;
    }
    if (!Run(db, QStringLiteral("BEGIN IMMEDIATE"), error)) return false;
    // Returns false after rolling back. *error keeps the failed statement's error, and the
    // ROLLBACK's own result is ignored.
    const auto fail = [&db] {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        return false;
    };
    // Another connection may have added them between the check and the lock.
    {
        QSqlQuery have(db);
        if (have.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"
                                     " AND name = 'changes_reupload'")) &&
            have.next() && have.value(0).toInt() == 1) {
            // Ends the open read statement before COMMIT runs.
            have.finish();
            return Run(db, QStringLiteral("COMMIT"), error) || fail();
        }
    }
    for (const char* table : kUploadTables) {
        const QString t = QString::fromLatin1(table);
        // The uuid column starts nullable so that the UPDATE can fill it before the unique index
        // is built. The expression is evaluated per row, so each existing row gets its own UUID,
        // while engineer and station get '' and upload gets 1 (waiting).
        const QString statements[] = {
            QStringLiteral("ALTER TABLE %1 ADD COLUMN uuid TEXT").arg(t),
            QStringLiteral("ALTER TABLE %1 ADD COLUMN engineer TEXT NOT NULL DEFAULT ''").arg(t),
            QStringLiteral("ALTER TABLE %1 ADD COLUMN station TEXT NOT NULL DEFAULT ''").arg(t),
            QStringLiteral("ALTER TABLE %1 ADD COLUMN upload INTEGER NOT NULL DEFAULT 1").arg(t),
            QStringLiteral("UPDATE %1 SET uuid = %2 WHERE uuid IS NULL")
                .arg(t, QLatin1String(UuidSqlExpression())),
            QStringLiteral("CREATE UNIQUE INDEX %1_uuid ON %1 (uuid)").arg(t),
            QStringLiteral("CREATE INDEX %1_upload ON %1 (id) WHERE upload != 0").arg(t),
        };
        for (const QString& sql : statements)
            if (!Run(db, sql, error)) return fail();
    }
    // Any later change to result or cause raises upload above zero again, so a row already
    // uploaded (0) is queued once more.
    if (!Run(db,
             QStringLiteral("CREATE TRIGGER changes_reupload AFTER UPDATE OF result, cause ON changes"
                            " BEGIN UPDATE changes SET upload = upload + 1 WHERE id = NEW.id; END"),
             error) ||
        !Run(db, QStringLiteral("COMMIT"), error))
        return fail();
    return true;
}

} // namespace detail

namespace {

// 0: no such table; 1: the table without a uuid column; 2: with it. -1 when it cannot be read.
int CaptureTableState(QSqlDatabase& db, QSqlError* error) {
    QSqlQuery q(db);
    if (!q.exec(
            QStringLiteral("SELECT name FROM pragma_table_info('%1')").arg(QLatin1String(kCaptureTable)))) {
        *error = q.lastError();
        return -1;
    }
    int state = 0;
    // Any row from table_info means the table exists (1). A column named uuid gives 2. A missing
    // table yields no rows, so the state stays 0.
    while (q.next()) {
        state = std::max(state, 1);
        if (q.value(0).toString() == QLatin1String("uuid")) state = 2;
    }
    return state;
}

} // namespace

bool AddCaptureOriginColumns(QSqlDatabase& db, QSqlError* error) {
    int state = CaptureTableState(db, error);
    // State 0 or 2 needs nothing and returns true; -1 returns false with *error set.
    if (state != 1) return state >= 0;
    if (!detail::Run(db, QStringLiteral("BEGIN IMMEDIATE"), error)) return false;
    const auto fail = [&db] {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        return false;
    };
    // Another connection may have added them between the check and the lock.
    state = CaptureTableState(db, error);
    if (state < 0) return fail();
    // If another connection finished the upgrade first, state is 2 and the empty transaction is
    // just committed.
    if (state == 1) {
        const QString t = QLatin1String(kCaptureTable);
        const QString statements[] = {
            QStringLiteral("ALTER TABLE %1 ADD COLUMN uuid TEXT").arg(t),
            QStringLiteral("ALTER TABLE %1 ADD COLUMN engineer TEXT NOT NULL DEFAULT ''").arg(t),
            QStringLiteral("ALTER TABLE %1 ADD COLUMN station TEXT NOT NULL DEFAULT ''").arg(t),
            QStringLiteral("ALTER TABLE %1 ADD COLUMN upload INTEGER NOT NULL DEFAULT 1").arg(t),
            QStringLiteral("UPDATE %1 SET uuid = %2 WHERE uuid IS NULL")
                .arg(t, QLatin1String(detail::UuidSqlExpression())),
            QStringLiteral("CREATE UNIQUE INDEX %1_uuid ON %1 (uuid)").arg(t),
            QStringLiteral("CREATE INDEX %1_upload ON %1 (id) WHERE upload != 0").arg(t),
        };
        for (const QString& sql : statements)
            if (!detail::Run(db, sql, error)) return fail();
    }
    return detail::Run(db, QStringLiteral("COMMIT"), error) || fail();
}

} // namespace journal
