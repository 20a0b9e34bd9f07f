// The changes of a filter read straight through SQLite's C API, one row at a time, for the
// listings and the CSV export of a journal of any size: no value goes through a QVariant, and a
// text that is plain ASCII is handed on as the bytes SQLite holds. Every value is checked as
// DecodeChange() checks it (the same types and ranges, the same values marked unreadable), and a
// text that is not plain ASCII is converted as Qt's SQLite driver converts it, so that what is
// listed is byte for byte what a listing through Qt SQL gives. Not for use outside src/journal
// (and its tests).
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string_view>

#include "journal/Journal.h"

struct sqlite3;
struct sqlite3_stmt;

namespace journal::detail {

// One row of the changes, decoded. The texts are UTF-8 and stay valid until the next row.
struct ChangeRow {
    quint32 unreadable = 0; // bit (1 << ChangeColumn) for each value that cannot be read
    qint64 id = 0;
    qint64 timeUtcMs = 0;
    std::string_view link;
    int slave = 1;
    std::string_view parameter;
    bool hasBefore = false;
    int32_t before = 0;
    int32_t written = 0;
    WriteSource source = WriteSource::ToolCommand;
    WriteResult result = WriteResult::Written;
    std::string_view cause;
    int group = 0;
    int row = 0;
    bool Readable(int column) const { return (unreadable & (1u << column)) == 0; }
};

class ChangeRows {
  public:
    ChangeRows() = default;
    ~ChangeRows();
    ChangeRows(const ChangeRows&) = delete;
    ChangeRows& operator=(const ChangeRows&) = delete;

    // Opens a connection of its own to the file (read-only when readOnly; immutable where
    // OpensImmutable says so) and starts the query of the filter, newest first as
    // Journal::ChangesQuery() lists them. False, with Error(), when either fails.
    bool Start(const QString& path, bool readOnly, int busyMs, const ChangeFilter& filter);
    // The next row; false after the last one or on a failure (Failed(): a damaged page met on
    // the way, a locked file).
    bool Next(ChangeRow* row);
    bool Failed() const { return m_failed; }
    // What failed, as SQLite says it, and whether it was the file being locked.
    QString Error() const { return m_error; }
    bool Busy() const { return m_busy; }

  private:
    void Fail();
    // A text column: true with its UTF-8 in *out when SQLite holds a text there.
    bool Text(int column, QByteArray* converted, std::string_view* out);

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_statement = nullptr;
    bool m_failed = false;
    bool m_busy = false;
    QString m_error;
    // The UTF-8 of the texts that were not plain ASCII, one per text column.
    QByteArray m_link, m_parameter, m_cause;
};

} // namespace journal::detail
