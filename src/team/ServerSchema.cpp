#include "team/ServerSchema.h"

#include "team/PgConnection.h"

namespace team {

namespace {

// The advisory lock the stations take while they migrate ("melsa" in ASCII).
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(469853058145)";

int NewestVersion() {
    int newest = 0;
    for (const Migration& m : Migrations())
        newest = std::max(newest, m.version);
    return newest;
}

} // namespace

bool Migrate(PgConnection& db, std::string* error, int* applied) {
    if (applied) *applied = 0;
    const auto failed = [&db, error](const char* what) {
        *error = std::string(what) + ": " + db.Error();
        if (db.IsOpen()) db.Exec("ROLLBACK");
        return false;
    };
    // An up-to-date database is seen without taking the lock.
    PgResult exists = db.Exec("SELECT to_regclass('schema_version') IS NOT NULL");
    if (!exists) return failed("reading the schema version");
    if (exists.Text(0, 0) == "t") {
        PgResult current = db.Exec("SELECT COALESCE(max(version), 0) FROM schema_version");
        if (!current) return failed("reading the schema version");
        if (current.Number(0, 0) >= NewestVersion()) return true;
    }
    for (const Migration& m : Migrations()) {
        if (!db.Exec("BEGIN")) return failed("starting a migration");
        if (!db.Exec(kMigrationLock)) return failed("waiting for another station's migration");
        if (!db.Exec("CREATE TABLE IF NOT EXISTS schema_version (version integer PRIMARY KEY,"
                     " name text NOT NULL, applied_utc timestamptz NOT NULL DEFAULT now())"))
            return failed("making the schema version table");
        PgResult done =
            db.Exec("SELECT 1 FROM schema_version WHERE version = $1", {std::to_string(m.version)});
        if (!done) return failed("reading the schema version");
        if (done.Rows() == 0) {
            if (!db.Exec(m.sql)) {
                const std::string what = std::string("applying ") + m.name;
                return failed(what.c_str());
            }
            if (!db.Exec("INSERT INTO schema_version (version, name) VALUES ($1, $2)",
                         {std::to_string(m.version), std::string(m.name)}))
                return failed("noting a migration");
            if (applied) ++*applied;
        }
        if (!db.Exec("COMMIT")) return failed("committing a migration");
    }
    return true;
}

} // namespace team
