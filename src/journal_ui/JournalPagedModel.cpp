/*
 * Turns a journal time in UTC milliseconds into the lists' local time text.
 */
#include "journal_ui/JournalPagedModel.h"

#include <QDateTime>

QString JournalTimeText(qint64 utcMs) {
    return QDateTime::fromMSecsSinceEpoch(utcMs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}
