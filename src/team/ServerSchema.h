// The team journal's tables on the server, made and brought up to date by the program itself.
// Each migration is one SQL file of src/team/sql (NNNN_what.sql), applied once, in its own
// transaction, and noted in the table schema_version; several stations starting at once take
// turns (an advisory lock), so each file runs exactly once per database.
#pragma once

#include <string>
#include <vector>

namespace team {

class PgConnection;

struct Migration {
    int version;
    const char* name;
    const char* sql;
};

// Every migration, in order (generated from the SQL files).
const std::vector<Migration>& Migrations();

// Brings the connected database up to the newest version. applied (when given) gets the number
// of migrations this call ran (0 on an up-to-date database). False with *error on failure.
bool Migrate(PgConnection& connection, std::string* error, int* applied = nullptr);

} // namespace team
