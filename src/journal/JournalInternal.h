// Pieces of the journal shared by its source files (not for use outside src/journal).
#pragma once

#include <QByteArray>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QVariantList>

#include <cstdint>
#include <limits>
#include <vector>

#include "journal/Journal.h"

namespace journal::detail {

// The range of a value the link reads or writes (a register sign-extended, or a 32-bit pair).
constexpr qint64 kInt32Min = std::numeric_limits<int32_t>::min();
constexpr qint64 kInt32Max = std::numeric_limits<int32_t>::max();

// Snapshot order: P3, P4, PA, each in catalogue row order.
bool SnapshotPosition(int index, int* group, int* row);
int SnapshotIndex(int group, int row); // -1 when not catalogued
// The group of a write to a register outside the catalogue.
constexpr int kRawRegisterGroup = -1;
// "PA-5" (a register outside the catalogue: "0x1013") and the catalogue's name; empty for a row the catalogue
// does not have.
QString ParameterText(int group, int row);
QString ParameterName(int group, int row);

QByteArray EncodeValues(const int32_t* values, int count);
std::vector<int32_t> DecodeValues(const QByteArray& blob);
QByteArray EncodeSamples(const std::vector<MonitorSample>& samples);
std::vector<MonitorSample> DecodeSamples(const QByteArray& blob);
MonitorWords DecodeBlock(const QByteArray& blob);

// Sets the calling thread's LastError().
void SetError(const QString& text);
// The same from a failed statement ("what: SQLite's text"), noting whether the file was busy.
void SetSqlError(const QString& what, const QSqlError& error);
bool IsBusy(const QSqlError& error);
// The calling thread's last failure and whether it was a locked journal; SetBusyFlag sets the flag.
QString LastErrorText();
bool LastErrorBusy();
void SetBusyFlag(bool busy);

// The calling thread's connection to the file, opened on demand; invalid on failure.
QSqlDatabase Connection(const QString& path, quint64 generation, bool readOnly, int busyMs);

// A journal in WAL mode needs its shared-memory file beside it even to be read. A read-only
// journal in a folder that cannot be written (a copy handed over on a read-only medium) and
// without one is opened as immutable, through this URI.
bool OpensImmutable(const QString& path, bool readOnly);
QString ImmutableUri(const QString& path);

// The columns of Journal::ChangesQuery(), in ChangeColumn order.
inline constexpr const char* kChangeColumns =
    "id, time_ms, link, slave, parameter, before, written, source, result, cause, grp, row";
// The WHERE clause of a change filter (empty, or " WHERE ...") and its values, in order.
struct FilterSql {
    QString where;
    QVariantList values;
};
FilterSql ChangeWhere(const ChangeFilter& filter);

} // namespace journal::detail
