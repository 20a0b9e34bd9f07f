// The journal's CSV exports.
#include <QDateTime>
#include <QFile>
#include <QFileDevice>
#include <QSaveFile>
#include <QSqlError>

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <limits>
#include <string_view>

#include "journal/Journal.h"
#include "journal/ChangeRows.h"
#include "journal/JournalInternal.h"
#include "monitor/MonitorData.h"

namespace journal {

namespace {

QString Field(const QString& text) {
    // One pass over the text: most fields need no quotes.
    const bool plain = std::none_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return u == u',' || u == u'"' || u == u'\n' || u == u'\r';
    });
    if (plain) return text;
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool WriteLine(QIODevice* out, const QStringList& fields) {
    QStringList quoted;
    quoted.reserve(fields.size());
    for (const QString& f : fields)
        quoted << Field(f);
    const QByteArray line = (quoted.join(QLatin1Char(',')) + QLatin1Char('\n')).toUtf8();
    return out->write(line) == line.size();
}

// Writes through a QSaveFile, so that a failed export leaves an existing file as it was.
template <typename Writer> bool ToFile(const QString& path, QString* error, Writer write) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    if (!write(&file)) {
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

namespace {

// The local time's offset from UTC (seconds) at a UTC instant. Offsets change only at
// whole quarter hours of UTC, so one look-up serves each quarter hour: a listing of a million
// rows asks the time zone a few thousand times, not a million.
int LocalOffsetAt(qint64 utcMs) {
    constexpr qint64 kQuarterHourMs = 15 * 60 * 1000;
    thread_local qint64 cachedQuarter = std::numeric_limits<qint64>::min();
    thread_local int cachedOffset = 0;
    const qint64 quarter = utcMs >= 0 ? utcMs / kQuarterHourMs : -((-utcMs - 1) / kQuarterHourMs) - 1;
    if (quarter != cachedQuarter) {
        cachedOffset =
            QDateTime::fromMSecsSinceEpoch(quarter * kQuarterHourMs, Qt::LocalTime).offsetFromUtc();
        cachedQuarter = quarter;
    }
    return cachedOffset;
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void CivilFromDays(qint64 days, int* year, int* month, int* day) {
    days += 719468;
    const qint64 era = (days >= 0 ? days : days - 146096) / 146097;
    const qint64 doe = days - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

// Qt's own text of a time, for times no clock shows (it is empty beyond the year 9999).
QString QtLocalTimeText(qint64 utcMs) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(utcMs, Qt::LocalTime);
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

} // namespace

namespace {

// The text of LocalTimeText for a showable time, written to text (at least 32 bytes); its length.
int LocalTimeChars(qint64 utcMs, char* text) {
    int offset = LocalOffsetAt(utcMs);
    const qint64 dayMs = 86400000;
    qint64 days = 0, inDay = 0;
    int year = 0, month = 0, day = 0;
    for (;;) {
        const qint64 local = utcMs + static_cast<qint64>(offset) * 1000;
        days = local / dayMs;
        inDay = local % dayMs;
        if (inDay < 0) {
            inDay += dayMs;
            --days;
        }
        CivilFromDays(days, &year, &month, &day);
        // A local time beyond the four-digit years (the first or last hours of them): in UTC.
        if ((year >= 1 && year <= 9999) || offset == 0) break;
        offset = 0;
    }
    const int ms = static_cast<int>(inDay % 1000), seconds = static_cast<int>(inDay / 1000);
    // Digits by hand: this runs once per listed row.
    char* p = text;
    const auto digits = [&p](int value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            p[i] = static_cast<char>('0' + value % 10);
        p += width;
    };
    digits(year, 4);
    *p++ = '-';
    digits(month, 2);
    *p++ = '-';
    digits(day, 2);
    *p++ = 'T';
    digits(seconds / 3600, 2);
    *p++ = ':';
    digits(seconds / 60 % 60, 2);
    *p++ = ':';
    digits(seconds % 60, 2);
    *p++ = '.';
    digits(ms, 3);
    if (offset == 0) {
        *p++ = 'Z';
    } else {
        const int a = offset < 0 ? -offset : offset;
        *p++ = offset < 0 ? '-' : '+';
        digits(a / 3600, 2);
        *p++ = ':';
        digits(a / 60 % 60, 2);
    }
    return static_cast<int>(p - text);
}

} // namespace

QString LocalTimeText(qint64 utcMs) {
    if (!IsShowableTime(utcMs)) return QtLocalTimeText(utcMs);
    char text[32];
    return QString::fromLatin1(text, LocalTimeChars(utcMs, text));
}

namespace {

// Appends one CSV field as UTF-8, in quotes when it holds a comma, a quote or a line break.
void AppendField(QByteArray* line, const QString& text) {
    bool ascii = true, plain = true;
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u >= 0x80) ascii = false;
        if (u == u',' || u == u'"' || u == u'\n' || u == u'\r') plain = false;
    }
    if (plain && ascii) {
        // Most fields: copied as they are, without a converted copy.
        const qsizetype at = line->size();
        line->resize(at + text.size());
        char* out = line->data() + at;
        for (const QChar ch : text)
            *out++ = static_cast<char>(ch.unicode());
        return;
    }
    if (plain) {
        line->append(text.toUtf8());
        return;
    }
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    line->append('"').append(quoted.toUtf8()).append('"');
}

void AppendNumber(QByteArray* line, long long value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    line->append(digits, static_cast<qsizetype>(end - digits));
}

// Appends a text read from the file (UTF-8) as one CSV field, in quotes when it holds a comma, a
// quote or a line break.
void AppendField(QByteArray* line, std::string_view text) {
    const bool plain = std::none_of(text.begin(), text.end(),
                                    [](char c) { return c == ',' || c == '"' || c == '\n' || c == '\r'; });
    if (plain) {
        line->append(text.data(), static_cast<qsizetype>(text.size()));
        return;
    }
    line->append('"');
    for (const char c : text) {
        if (c == '"') line->append('"');
        line->append(c);
    }
    line->append('"');
}

void AppendText(QByteArray* line, std::string_view text) {
    line->append(text.data(), static_cast<qsizetype>(text.size()));
}

// Appends the time of a readable change as the listings show it.
void AppendTime(QByteArray* line, qint64 utcMs) {
    if (IsShowableTime(utcMs)) {
        char text[32];
        line->append(text, LocalTimeChars(utcMs, text));
    } else {
        line->append(QtLocalTimeText(utcMs).toUtf8());
    }
}

// Appends the CSV line of one change (the columns of ExportChangesCsv's header). A value the file
// holds that cannot be read is written as "unreadable". names keeps the catalogue names already
// looked up, by group and row.
void AppendChangeLine(QByteArray* line, const detail::ChangeRow& c,
                      std::unordered_map<qint64, QByteArray>* names) {
    const auto unreadable = [line] { line->append(kUnreadableKey); };
    if (!c.Readable(kChangeTime)) {
        unreadable();
    } else if (IsShowableTime(c.timeUtcMs)) {
        char text[32];
        line->append(text, LocalTimeChars(c.timeUtcMs, text));
    } else {
        AppendField(line, QtLocalTimeText(c.timeUtcMs));
    }
    line->append(',');
    c.Readable(kChangeLink) ? AppendField(line, c.link) : unreadable();
    line->append(',');
    c.Readable(kChangeSlave) ? AppendNumber(line, c.slave) : unreadable();
    line->append(',');
    c.Readable(kChangeParameter) ? AppendField(line, c.parameter) : unreadable();
    line->append(',');
    if (c.Readable(kChangeGroup) && c.Readable(kChangeRow)) {
        const qint64 key = static_cast<qint64>(c.group) * 0x10000 + c.row;
        auto it = names->find(key);
        if (it == names->end()) {
            QByteArray name;
            AppendField(&name, detail::ParameterName(c.group, c.row));
            it = names->emplace(key, name).first;
        }
        line->append(it->second);
    } else {
        unreadable();
    }
    line->append(',');
    if (!c.Readable(kChangeBefore))
        unreadable();
    else if (c.hasBefore)
        AppendNumber(line, c.before);
    line->append(',');
    c.Readable(kChangeWritten) ? AppendNumber(line, c.written) : unreadable();
    line->append(',');
    line->append(c.Readable(kChangeSource) ? SourceKey(c.source) : kUnreadableKey);
    line->append(',');
    line->append(c.Readable(kChangeResult) ? ResultKey(c.result) : kUnreadableKey);
    line->append(',');
    c.Readable(kChangeCause) ? AppendField(line, c.cause) : unreadable();
    line->append('\n');
}

// Appends the plain line of one change (Journal::ListChanges).
void AppendPlainLine(QByteArray* line, const detail::ChangeRow& c) {
    const auto field = [&c, line](int column, const auto& append) {
        if (c.Readable(column))
            append();
        else
            line->append(kUnreadableKey);
    };
    field(kChangeTime, [&] { AppendTime(line, c.timeUtcMs); });
    line->append(' ');
    field(kChangeLink, [&] { AppendText(line, c.link); });
    line->append(' ');
    field(kChangeSlave, [&] { AppendNumber(line, c.slave); });
    line->append(' ');
    field(kChangeParameter, [&] { AppendText(line, c.parameter); });
    line->append(' ');
    field(kChangeBefore, [&] { c.hasBefore ? AppendNumber(line, c.before) : void(line->append('?')); });
    line->append(' ');
    field(kChangeWritten, [&] { AppendNumber(line, c.written); });
    line->append(' ');
    field(kChangeSource, [&] { line->append(SourceKey(c.source)); });
    line->append(' ');
    field(kChangeResult, [&] { line->append(ResultKey(c.result)); });
    if (!c.Readable(kChangeCause)) {
        line->append(": ").append(kUnreadableKey);
    } else if (!c.cause.empty()) {
        line->append(": ");
        AppendText(line, c.cause);
    }
    line->append('\n');
}

// Streams the rows into out through appendLine, after header, in blocks of about 64 KiB (the
// first row at once, so that a reader sees the listing start). The rows keep nothing behind
// them: memory stays flat however long the journal.
template <typename AppendLine>
bool StreamChanges(detail::ChangeRows& rows, QIODevice* out, const QByteArray& header, const char* what,
                   const char* brokenOff, AppendLine appendLine) {
    constexpr qsizetype kBlock = 64 * 1024;
    QByteArray block = header;
    block.reserve(kBlock + 1024);
    detail::ChangeRow row;
    bool ok = header.isEmpty() || out->write(block) == block.size();
    block.truncate(0);
    bool first = true;
    while (ok && rows.Next(&row)) {
        appendLine(&block, row);
        if (block.size() >= kBlock || first) {
            ok = out->write(block) == block.size();
            block.truncate(0);
            // A file keeps small writes in its buffers (Qt's, and stdio's for the standard
            // output): the header and the first row are pushed through, or a filter that matches
            // one row in a hundred would show nothing until a whole block had been gathered.
            auto* file = first ? qobject_cast<QFileDevice*>(out) : nullptr;
            if (file) ok = ok && file->flush();
            first = false;
        }
    }
    if (ok && !block.isEmpty()) ok = out->write(block) == block.size();
    if (ok && rows.Failed()) {
        // A damaged page met on the way: the list is not whole.
        detail::SetError(QString::fromLatin1(brokenOff).arg(rows.Error()));
        detail::SetBusyFlag(rows.Busy());
        return false;
    }
    if (!ok) detail::SetError(QString::fromLatin1(what));
    return ok;
}

} // namespace

bool Journal::StartChangeRows(const ChangeFilter& filter, detail::ChangeRows* rows) {
    QString path;
    bool readOnly = false;
    int busyMs = 0;
    if (!ReadingTarget(&path, &readOnly, &busyMs)) return false;
    if (rows->Start(path, readOnly, busyMs, filter)) return true;
    detail::SetError(QStringLiteral("listing the changes: ") + rows->Error());
    detail::SetBusyFlag(rows->Busy());
    return false;
}

bool Journal::ExportChangesCsv(const ChangeFilter& filter, QIODevice* out) {
    detail::ChangeRows rows;
    if (!StartChangeRows(filter, &rows)) return false;
    std::unordered_map<qint64, QByteArray> names;
    return StreamChanges(
        rows, out, "time,link,slave,parameter,name,before,written,source,result,cause\n",
        "cannot write the CSV", "listing the changes: %1",
        [&names](QByteArray* line, const detail::ChangeRow& row) { AppendChangeLine(line, row, &names); });
}

bool Journal::ListChanges(const ChangeFilter& filter, QIODevice* out) {
    detail::ChangeRows rows;
    if (!StartChangeRows(filter, &rows)) return false;
    return StreamChanges(rows, out, QByteArray(), "cannot write the listing",
                         "the journal is damaged (%1); the rows above are not all of it", AppendPlainLine);
}

bool Journal::ExportChangesCsv(const ChangeFilter& filter, const QString& path) {
    QString error;
    const bool ok = ToFile(path, &error, [&](QIODevice* out) { return ExportChangesCsv(filter, out); });
    if (!error.isEmpty()) detail::SetError(error);
    return ok;
}

bool Journal::ExportDiffCsv(qint64 firstId, qint64 secondId, QIODevice* out) {
    bool found = false;
    const QList<ValueDifference> rows =
        secondId == 0 ? DiffAgainstDefaults(firstId, &found) : DiffSnapshots(firstId, secondId, &found);
    if (!found) return false;
    bool ok = WriteLine(out, {QStringLiteral("parameter"), QStringLiteral("name"), QStringLiteral("first"),
                              secondId == 0 ? QStringLiteral("default") : QStringLiteral("second")});
    for (const ValueDifference& r : rows) {
        if (!ok) break;
        ok = WriteLine(out, {r.parameter, r.name, QString::number(r.first), QString::number(r.second)});
    }
    if (!ok) detail::SetError(QStringLiteral("cannot write the CSV"));
    return ok;
}

bool Journal::ExportDiffCsv(qint64 firstId, qint64 secondId, const QString& path) {
    QString error;
    const bool ok =
        ToFile(path, &error, [&](QIODevice* out) { return ExportDiffCsv(firstId, secondId, out); });
    if (!error.isEmpty()) detail::SetError(error);
    return ok;
}

bool Journal::ExportAlarmsCsv(qint64 fromUtcMs, qint64 toUtcMs, QIODevice* out) {
    const QList<AlarmRecord> alarms = Alarms(fromUtcMs, toUtcMs);
    if (!LastError().isEmpty()) return false;
    QStringList header = {QStringLiteral("time"),     QStringLiteral("link"), QStringLiteral("slave"),
                          QStringLiteral("previous"), QStringLiteral("code"), QStringLiteral("name")};
    for (int i = 0; i < kJournalMonitorWords; ++i)
        header << QStringLiteral("w%1").arg(i);
    bool ok = WriteLine(out, header);
    for (const AlarmRecord& a : alarms) {
        if (!ok) break;
        QStringList fields = {LocalTimeText(a.timeUtcMs), a.link,
                              QString::number(a.slave),   QString::number(a.previousCode),
                              QString::number(a.code),    AlarmNameOf(a.code)};
        if (!a.readable) fields[5] = QString::fromLatin1(kUnreadableKey);
        for (int32_t w : a.block)
            fields << QString::number(w);
        ok = WriteLine(out, fields);
    }
    if (!ok) detail::SetError(QStringLiteral("cannot write the CSV"));
    return ok;
}

bool Journal::ExportAlarmsCsv(qint64 fromUtcMs, qint64 toUtcMs, const QString& path) {
    QString error;
    const bool ok =
        ToFile(path, &error, [&](QIODevice* out) { return ExportAlarmsCsv(fromUtcMs, toUtcMs, out); });
    if (!error.isEmpty()) detail::SetError(error);
    return ok;
}

} // namespace journal
