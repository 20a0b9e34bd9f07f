// Who and where a journal row was recorded, and the columns that carry it to the team's server.
//
// Every row the journal records (a write, a snapshot, an alarm) gets a UUID, the engineer (the
// operating system's user name) and the station (the host name) when it is recorded, and an
// upload mark: 0 once the row as it stands is on the team's server, else a revision waiting to
// go. A write's result completed after its row was uploaded raises the mark again (a trigger),
// so the completed row is sent once more and replaces the first copy on the server.
//
// Journals made before these columns existed get them when first opened for writing; their
// rows get a UUID then and an empty engineer (not known), and stay readable by older builds.
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

namespace journal {

// The operating system's user name of this process ("" when it cannot be found).
QString Engineer();
// This computer's host name.
QString Station();
// A new random UUID, lower-case with dashes (8-4-4-4-12).
QString NewUuid();

// The tables whose rows go to the team's server, in the order they are uploaded: the journal's
// own, which every journal file has (their origin columns are added when it is opened).
constexpr const char* kUploadTables[] = {"changes", "snapshots", "alarms"};
// The trace captures' table, kept in the same file by the trace layer and made with its first
// capture; uploaded after the tables above when it is there.
constexpr const char* kCaptureTable = "trace_captures";

// Adds the UUID, engineer, station and upload columns (and their indexes) to the captures' table
// when it lacks them, in one transaction; captures recorded before get a UUID and an empty
// engineer and station (not known) and wait to be uploaded. True when the table is absent or
// has them afterwards; false with the failed statement's error in *error.
bool AddCaptureOriginColumns(QSqlDatabase& db, QSqlError* error);

namespace detail {
// Adds the UUID, engineer, station and upload columns (with their indexes and the trigger) to a
// journal that lacks them, in one transaction; rows without a UUID get one. True when the
// journal has them afterwards; false with the failed statement's error in *error (the journal
// makes it the thread's error, busy when locked).
bool AddOriginColumns(QSqlDatabase& db, QSqlError* error);
// The SQL expression of a random UUID (version 4) in SQLite.
const char* UuidSqlExpression();
} // namespace detail

} // namespace journal
