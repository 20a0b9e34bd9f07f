/*
 * Streams the changes a filter selects straight from SQLite, one row per call. Start opens a
 * connection of its own (through the immutable URI when OpensImmutable says so), builds the same
 * SELECT as Journal::ChangesQuery from ChangeWhere and binds its integer values. Each Next then
 * steps once and checks every column with the types and ranges DecodeChange uses, setting one bit
 * of unreadable per column that fails while still returning the row. A text's view points either
 * into SQLite's own buffer or into that column's QByteArray member, so it lasts only until the
 * next step. Any failure goes through Fail, and after it Next always returns false.
 */
#include "journal/ChangeRows.h"

#include <QDir>
#include <QVariant>

#include <sqlite3.h>

#include <limits>

#include "journal/JournalInternal.h"
#include "parameters/Catalogue.h"

namespace journal::detail {

namespace {

// An integer as SQLite stored it (never a text or a real that would convert), within [low, high]:
// what DecodeChange() takes from a QVariant of Qt's driver, which hands SQLite's integers on as
// 64-bit integers and every other type as something else.
bool IntegerIn(sqlite3_stmt* statement, int column, qint64 low, qint64 high, qint64* out) {
    // The type is checked first because sqlite3_column_int64 would quietly convert a text or a
    // real, which DecodeChange's QVariant path rejects.
    if (sqlite3_column_type(statement, column) != SQLITE_INTEGER) return false;
    const qint64 value = sqlite3_column_int64(statement, column);
    // Both bounds are inclusive: for the slave column (0 to 255), 255 passes and 256 is marked.
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

// Bytes below 0x80 are the same in UTF-8 and after the UTF-16 round trip, so only such a text can
// be handed on without converting it.
bool PlainAscii(const unsigned char* text, int length) {
    for (int i = 0; i < length; ++i)
        if (text[i] >= 0x80) return false;
    return true;
}

} // namespace

ChangeRows::~ChangeRows() {
    sqlite3_finalize(m_statement);
    sqlite3_close(m_db);
}

// Sets the flag that stops every later Next. With no handle, the code falls back to
// SQLITE_CANTOPEN and an out-of-memory text.
void ChangeRows::Fail() {
    m_failed = true;
    const int code = m_db ? sqlite3_extended_errcode(m_db) : SQLITE_CANTOPEN;
    // SQLITE_BUSY and SQLITE_LOCKED, with their extended codes.
    m_busy = (code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED;
    m_error = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("out of memory");
}

bool ChangeRows::Start(const QString& path, bool readOnly, int busyMs, const ChangeFilter& filter) {
    int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    QByteArray name = path.toUtf8();
    // The URI form needs SQLITE_OPEN_URI, or SQLite would take the whole "?immutable=1" string as
    // a file name.
    if (OpensImmutable(path, readOnly)) {
        name = ImmutableUri(path).toUtf8();
        flags |= SQLITE_OPEN_URI;
    }
    if (sqlite3_open_v2(name.constData(), &m_db, flags, nullptr) != SQLITE_OK) {
        Fail();
        return false;
    }
    // A step that meets a writer's lock waits up to busyMs before it returns SQLITE_BUSY, which
    // Fail then reports through Busy().
    sqlite3_busy_timeout(m_db, busyMs);
    const FilterSql where = ChangeWhere(filter);
    // The ORDER BY is the same as in Journal::ChangesQuery, with id breaking ties of time_ms, so
    // both listings give the same rows in the same order.
    const QByteArray sql = QStringLiteral("SELECT %1 FROM changes%2 ORDER BY time_ms DESC, id DESC")
                               .arg(QLatin1String(kChangeColumns), where.where)
                               .toUtf8();
    if (sqlite3_prepare_v2(m_db, sql.constData(), static_cast<int>(sql.size()), &m_statement, nullptr) !=
        SQLITE_OK) {
        Fail();
        return false;
    }
    // The filter's values are integers (a group, a row, times).
    int index = 1;
    // SQLite numbers its parameters from 1, and the values bind in the order ChangeWhere appended
    // them, matching its "?" placeholders one for one.
    for (const QVariant& v : where.values) {
        if (sqlite3_bind_int64(m_statement, index++, v.toLongLong()) != SQLITE_OK) {
            Fail();
            return false;
        }
    }
    return true;
}

// A NULL, an integer, a real or a blob is refused, as TextOf refuses anything that is not a
// QString.
bool ChangeRows::Text(int column, QByteArray* converted, std::string_view* out) {
    if (sqlite3_column_type(m_statement, column) != SQLITE_TEXT) return false;
    const unsigned char* text = sqlite3_column_text(m_statement, column);
    const int length = sqlite3_column_bytes(m_statement, column);
    // A null pointer skips the view and goes to the conversion below.
    if (text && PlainAscii(text, length)) {
        *out = std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
        return true;
    }
    // Not plain ASCII (or not UTF-8 at all): through UTF-16 as Qt's driver reads it, then UTF-8.
    const void* wide = sqlite3_column_text16(m_statement, column);
    const int bytes = sqlite3_column_bytes16(m_statement, column);
    *converted = QString(static_cast<const QChar*>(wide), bytes / 2).toUtf8();
    *out = std::string_view(converted->constData(), static_cast<size_t>(converted->size()));
    return true;
}

bool ChangeRows::Next(ChangeRow* row) {
    // Once failed, the statement is not stepped again, so Failed() and Error() keep the first
    // failure.
    if (!m_statement || m_failed) return false;
    const int stepped = sqlite3_step(m_statement);
    // SQLITE_DONE is the normal end and leaves Failed() false, which tells callers the listing is
    // complete.
    if (stepped == SQLITE_DONE) return false;
    if (stepped != SQLITE_ROW) {
        Fail();
        return false;
    }
    sqlite3_stmt* const s = m_statement;
    ChangeRow c;
    quint32 bad = 0;
    // One bit per column index, as ChangeRow::Readable tests it. If both time and slave fail, both
    // bits are set and the row is still handed on.
    const auto mark = [&bad](int column) { bad |= 1u << column; };
    qint64 n = 0;
    // Row ids from an INTEGER PRIMARY KEY start at 1, so 0 or less counts as damaged.
    if (IntegerIn(s, kChangeId, 1, std::numeric_limits<qint64>::max(), &n))
        c.id = n;
    else
        mark(kChangeId);
    if (IntegerIn(s, kChangeTime, kEarliestTimeMs, kLatestTimeMs, &n))
        c.timeUtcMs = n;
    else
        mark(kChangeTime);
    // Each text column has its own buffer, so converting the parameter cannot overwrite the link's
    // view on the same row.
    if (!Text(kChangeLink, &m_link, &c.link)) mark(kChangeLink);
    if (IntegerIn(s, kChangeSlave, 0, 255, &n))
        c.slave = static_cast<int>(n);
    else
        mark(kChangeSlave);
    if (!Text(kChangeParameter, &m_parameter, &c.parameter)) mark(kChangeParameter);
    // before may be NULL, meaning no earlier value was known: hasBefore stays false and the column
    // is not marked. Only a non-null value out of range is marked.
    if (sqlite3_column_type(s, kChangeBefore) != SQLITE_NULL) {
        if (IntegerIn(s, kChangeBefore, kInt32Min, kInt32Max, &n)) {
            c.hasBefore = true;
            c.before = static_cast<int32_t>(n);
        } else {
            mark(kChangeBefore);
        }
    }
    if (IntegerIn(s, kChangeWritten, kInt32Min, kInt32Max, &n))
        c.written = static_cast<int32_t>(n);
    else
        mark(kChangeWritten);
    if (IntegerIn(s, kChangeSource, 0, kWriteSourceCount - 1, &n))
        c.source = static_cast<WriteSource>(n);
    else
        mark(kChangeSource);
    if (IntegerIn(s, kChangeResult, 0, kWriteResultCount - 1, &n))
        c.result = static_cast<WriteResult>(n);
    else
        mark(kChangeResult);
    if (!Text(kChangeCause, &m_cause, &c.cause)) mark(kChangeCause);
    qint64 group = 0, number = 0;
    // The range starts at kRawRegisterGroup so writes to registers outside the catalogue decode
    // too. For those the row is a register address up to 0xFFFF. Otherwise it must be below the
    // group's row count: row 0x1234 passes with the raw group but is marked with a catalogued
    // group of fewer rows.
    const bool groupOk = IntegerIn(s, kChangeGroup, kRawRegisterGroup, kParameterGroupCount - 1, &group);
    const bool rowOk =
        IntegerIn(s, kChangeRow, 0, 0xFFFF, &number) &&
        (!groupOk || group == kRawRegisterGroup || number < RowCount(static_cast<ParameterGroup>(group)));
    if (groupOk)
        c.group = static_cast<int>(group);
    else
        mark(kChangeGroup);
    if (rowOk)
        c.row = static_cast<int>(number);
    else
        mark(kChangeRow);
    // Fields of unreadable columns keep ChangeRow's defaults.
    c.unreadable = bad;
    *row = c;
    return true;
}

} // namespace journal::detail
