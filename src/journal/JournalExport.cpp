// The journal's CSV exports.
#include <QDateTime>
#include <QFile>
#include <QSaveFile>

#include "journal/Journal.h"
#include "journal/JournalInternal.h"
#include "monitor/MonitorData.h"

namespace journal {

namespace {

QString Field(const QString& text) {
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return text;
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

QString LocalTimeText(qint64 utcMs) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(utcMs, Qt::LocalTime);
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

bool Journal::ExportChangesCsv(const ChangeFilter& filter, QIODevice* out) {
    // The query has run already: switching it to forward-only now would lose its values.
    QSqlQuery q = ChangesQuery(filter);
    if (!q.isActive()) return false;
    bool ok = WriteLine(out, {QStringLiteral("time"), QStringLiteral("link"), QStringLiteral("slave"),
                              QStringLiteral("parameter"), QStringLiteral("name"), QStringLiteral("before"),
                              QStringLiteral("written"), QStringLiteral("source"), QStringLiteral("result"),
                              QStringLiteral("cause")});
    while (ok && q.next()) {
        const QVariant before = q.value(kChangeBefore);
        ok = WriteLine(
            out, {LocalTimeText(q.value(kChangeTime).toLongLong()), q.value(kChangeLink).toString(),
                  q.value(kChangeSlave).toString(), q.value(kChangeParameter).toString(),
                  detail::ParameterName(q.value(kChangeGroup).toInt(), q.value(kChangeRow).toInt()),
                  before.isNull() ? QString() : before.toString(), q.value(kChangeWritten).toString(),
                  QString::fromLatin1(SourceKey(static_cast<WriteSource>(q.value(kChangeSource).toInt()))),
                  QString::fromLatin1(ResultKey(static_cast<WriteResult>(q.value(kChangeResult).toInt()))),
                  q.value(kChangeCause).toString()});
    }
    if (!ok && LastError().isEmpty()) detail::SetError(QStringLiteral("cannot write the CSV"));
    return ok;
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
                              QString::number(a.code),    QString::fromUtf8(g_AlarmNames[a.code])};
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
