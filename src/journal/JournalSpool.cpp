/*
 * Holds journal records in a spool file beside the journal while the journal is locked, one
 * compact JSON line per entry, and later moves them into the journal in file order.
 * EncodeSpoolEntry and DecodeSpoolEntry convert between a RecordEntry and a line; decoding checks
 * every field's type and range, so a damaged or partial line is set aside instead of applied.
 * Append and Merge take the same lock file next to the spool, so processes sharing one journal
 * never interleave an append with a merge, and Append syncs each line to disk before returning.
 * Merge applies every decodable entry in one Apply call, appends malformed lines to a rejected
 * file and then truncates the spool.
 */
#include "journal/JournalSpool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>

#include <limits>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "journal/JournalInternal.h"
#include "parameters/Catalogue.h"

namespace journal {

using detail::kInt32Max;
using detail::kInt32Min;

namespace {

// Append waits at most this long for another process's lock before failing, which keeps the delay
// of each record short.
constexpr int kAppendLockMs = 200;

// Syncs an open file's data to the disk.
bool SyncFile(QFile& file) {
    // flush hands Qt's buffer to the operating system; the sync call then forces the data onto the
    // disk.
    if (!file.flush()) return false;
#ifdef _WIN32
    return _commit(file.handle()) == 0;
#else
    return fsync(file.handle()) == 0;
#endif
}

// Syncs the folder's entry of a file just created (POSIX; Windows has no such step).
void SyncFolder(const QString& path) {
#ifndef _WIN32
    // Syncing the folder makes the name of a newly created spool file survive a crash. Failures
    // here are ignored, since the data itself is already synced.
    const int fd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
#else
    (void)path;
#endif
}

// The two overloads print signed and unsigned 64-bit values exactly, as decimal text.
QString Number(qint64 n) {
    return QString::number(n);
}

QString Number(quint64 n) {
    return QString::number(n);
}

// Integers travel as text: JSON numbers lose precision beyond 2^53.
bool IntegerOf(const QJsonValue& v, qint64 low, qint64 high, qint64* out) {
    if (!v.isString()) return false;
    bool ok = false;
    const qint64 n = v.toString().toLongLong(&ok);
    if (!ok || n < low || n > high) return false;
    *out = n;
    return true;
}

// The unsigned counterpart for tokens; callers check the range themselves.
bool TokenOf(const QJsonValue& v, quint64* out) {
    if (!v.isString()) return false;
    bool ok = false;
    const quint64 n = v.toString().toULongLong(&ok);
    if (!ok) return false;
    *out = n;
    return true;
}

bool TextOf(const QJsonValue& v, QString* out) {
    if (!v.isString()) return false;
    *out = v.toString();
    return true;
}

// Strict base64: an invalid character fails the decode instead of being skipped.
bool BytesOf(const QJsonValue& v, QByteArray* out) {
    if (!v.isString()) return false;
    const auto decoded =
        QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return false;
    *out = *decoded;
    return true;
}

constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();

} // namespace

// Every kind writes "k" and the token "t", then only its own fields. "before" appears only when
// known, and a ReadBack without a value writes 0.
QByteArray EncodeSpoolEntry(const RecordEntry& e) {
    QJsonObject o;
    o[QStringLiteral("k")] = static_cast<int>(e.kind);
    o[QStringLiteral("t")] = Number(e.token);
    const ChangeRecord& c = e.change;
    switch (e.kind) {
    case RecordEntry::Kind::Write:
        o[QStringLiteral("time")] = Number(c.timeUtcMs);
        o[QStringLiteral("link")] = c.link;
        o[QStringLiteral("slave")] = Number(static_cast<qint64>(c.slave));
        o[QStringLiteral("grp")] = Number(static_cast<qint64>(c.group));
        o[QStringLiteral("row")] = Number(static_cast<qint64>(c.row));
        o[QStringLiteral("param")] = c.parameter;
        if (c.before) o[QStringLiteral("before")] = Number(static_cast<qint64>(*c.before));
        o[QStringLiteral("written")] = Number(static_cast<qint64>(c.written));
        o[QStringLiteral("source")] = Number(static_cast<qint64>(c.source));
        o[QStringLiteral("result")] = Number(static_cast<qint64>(c.result));
        o[QStringLiteral("cause")] = c.cause;
        break;
    case RecordEntry::Kind::Result:
        o[QStringLiteral("id")] = Number(e.targetId);
        o[QStringLiteral("tt")] = Number(e.targetToken);
        o[QStringLiteral("result")] = Number(static_cast<qint64>(e.result));
        o[QStringLiteral("cause")] = e.cause;
        break;
    case RecordEntry::Kind::Snapshot:
        o[QStringLiteral("time")] = Number(e.timeUtcMs);
        o[QStringLiteral("link")] = e.link;
        o[QStringLiteral("slave")] = Number(static_cast<qint64>(e.slave));
        o[QStringLiteral("vals")] = QString::fromLatin1(
            detail::EncodeValues(e.values.data(), static_cast<int>(e.values.size())).toBase64());
        break;
    case RecordEntry::Kind::ReadBack:
        o[QStringLiteral("link")] = c.link;
        o[QStringLiteral("slave")] = Number(static_cast<qint64>(c.slave));
        o[QStringLiteral("grp")] = Number(static_cast<qint64>(c.group));
        o[QStringLiteral("row")] = Number(static_cast<qint64>(c.row));
        o[QStringLiteral("v")] = Number(static_cast<qint64>(e.values.empty() ? 0 : e.values[0]));
        break;
    case RecordEntry::Kind::Alarm:
        o[QStringLiteral("time")] = Number(e.alarm.timeUtcMs);
        o[QStringLiteral("link")] = e.alarm.link;
        o[QStringLiteral("slave")] = Number(static_cast<qint64>(e.alarm.slave));
        o[QStringLiteral("prev")] = Number(static_cast<qint64>(e.alarm.previousCode));
        o[QStringLiteral("code")] = Number(static_cast<qint64>(e.alarm.code));
        o[QStringLiteral("block")] =
            QString::fromLatin1(detail::EncodeValues(e.alarm.block.data(), kJournalMonitorWords).toBase64());
        o[QStringLiteral("box")] = QString::fromLatin1(detail::EncodeSamples(e.blackBox).toBase64());
        break;
    }
    // Compact JSON escapes newlines inside strings, so the appended '\n' is the only line break
    // and ReadSpool can split on it.
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

// Returns false on any missing field, wrong type or value out of range. The entry is built in a
// local and *out is left untouched on failure.
bool DecodeSpoolEntry(const QByteArray& line, RecordEntry* out) {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) return false;
    const QJsonObject o = doc.object();
    RecordEntry e;
    const QJsonValue kind = o.value(QStringLiteral("k"));
    // Kind must be a JSON number from 0 up to Alarm; toInt(-1) turns a non-integral number into
    // -1, which fails the range check.
    if (!kind.isDouble()) return false;
    const int k = kind.toInt(-1);
    if (k < 0 || k > static_cast<int>(RecordEntry::Kind::Alarm)) return false;
    e.kind = static_cast<RecordEntry::Kind>(k);
    // A token of 0 or above the qint64 maximum is rejected; NewToken() never produces either.
    if (!TokenOf(o.value(QStringLiteral("t")), &e.token) || e.token == 0 ||
        e.token > static_cast<quint64>(kInt64Max))
        return false;
    qint64 n = 0;
    // integer() leaves its value in the shared n, which each field reads right after the call.
    const auto integer = [&o, &n](const char* key, qint64 low, qint64 high) {
        return IntegerOf(o.value(QLatin1String(key)), low, high, &n);
    };
    const auto text = [&o](const char* key, QString* s) { return TextOf(o.value(QLatin1String(key)), s); };
    const auto where = [&](QString* link, int* slave) {
        // Slave addresses must lie in 0 to 255.
        if (!text("link", link) || !integer("slave", 0, 255)) return false;
        *slave = static_cast<int>(n);
        return true;
    };
    // The group may be the raw register group or a catalogue group, and the row 0 to 0xFFFF. A
    // pair that is not raw must also have a place in the snapshot index, so a parameter the
    // catalogue lacks is rejected.
    const auto parameter = [&](ChangeRecord* c) {
        if (!integer("grp", detail::kRawRegisterGroup, kParameterGroupCount - 1)) return false;
        c->group = static_cast<int>(n);
        if (!integer("row", 0, 0xFFFF)) return false;
        c->row = static_cast<int>(n);
        return c->group == detail::kRawRegisterGroup || detail::SnapshotIndex(c->group, c->row) >= 0;
    };
    ChangeRecord& c = e.change;
    switch (e.kind) {
    case RecordEntry::Kind::Write: {
        if (!integer("time", kEarliestTimeMs, kLatestTimeMs)) return false;
        c.timeUtcMs = n;
        if (!where(&c.link, &c.slave) || !parameter(&c) || !text("param", &c.parameter)) return false;
        // before is optional: its absence means the old value was unknown, but when present it
        // must be a valid 32-bit value.
        if (o.contains(QStringLiteral("before"))) {
            if (!integer("before", kInt32Min, kInt32Max)) return false;
            c.before = static_cast<int32_t>(n);
        }
        if (!integer("written", kInt32Min, kInt32Max)) return false;
        c.written = static_cast<int32_t>(n);
        if (!integer("source", 0, kWriteSourceCount - 1)) return false;
        c.source = static_cast<WriteSource>(n);
        if (!integer("result", 0, kWriteResultCount - 1)) return false;
        c.result = static_cast<WriteResult>(n);
        if (!text("cause", &c.cause)) return false;
        break;
    }
    case RecordEntry::Kind::Result:
        if (!integer("id", 0, kInt64Max)) return false;
        e.targetId = n;
        // Exactly one of id and target token must be set, so a result points at either a journal
        // row or a spooled write, never both or neither.
        if (!TokenOf(o.value(QStringLiteral("tt")), &e.targetToken) ||
            e.targetToken > static_cast<quint64>(kInt64Max) || (e.targetId == 0) == (e.targetToken == 0))
            return false;
        if (!integer("result", 0, kWriteResultCount - 1)) return false;
        e.result = static_cast<WriteResult>(n);
        if (!text("cause", &e.cause)) return false;
        break;
    case RecordEntry::Kind::Snapshot: {
        if (!integer("time", kEarliestTimeMs, kLatestTimeMs)) return false;
        e.timeUtcMs = n;
        if (!where(&e.link, &e.slave)) return false;
        QByteArray vals;
        // The values must be exactly kSnapshotValueCount words of 4 bytes each.
        if (!BytesOf(o.value(QStringLiteral("vals")), &vals) || vals.size() != kSnapshotValueCount * 4)
            return false;
        e.values = detail::DecodeValues(vals);
        break;
    }
    case RecordEntry::Kind::ReadBack:
        // A ReadBack that names the raw register group is rejected.
        if (!where(&c.link, &c.slave) || !parameter(&c) || c.group == detail::kRawRegisterGroup) return false;
        if (!integer("v", kInt32Min, kInt32Max)) return false;
        e.values = {static_cast<int32_t>(n)};
        break;
    case RecordEntry::Kind::Alarm: {
        AlarmRecord& a = e.alarm;
        if (!integer("time", kEarliestTimeMs, kLatestTimeMs)) return false;
        a.timeUtcMs = n;
        if (!where(&a.link, &a.slave)) return false;
        // Codes accept a signed or an unsigned 16-bit reading, from -0x8000 to 0xFFFF.
        if (!integer("prev", -0x8000, 0xFFFF)) return false;
        a.previousCode = static_cast<int>(n);
        if (!integer("code", -0x8000, 0xFFFF)) return false;
        a.code = static_cast<int>(n);
        QByteArray block, box;
        if (!BytesOf(o.value(QStringLiteral("block")), &block) || block.size() != kJournalMonitorWords * 4)
            return false;
        a.block = detail::DecodeBlock(block);
        if (!BytesOf(o.value(QStringLiteral("box")), &box)) return false;
        int unreadable = 0;
        // Any black-box sample that cannot be decoded rejects the whole line.
        e.blackBox = DecodeBlackBox(QVariant(box), &unreadable);
        if (unreadable != 0) return false;
        break;
    }
    }
    *out = std::move(e);
    return true;
}

// The spool sits at the journal path plus "-spool"; its lock file and rejected file add ".lock"
// and ".rejected" to that.
Spool::Spool(const QString& journalPath) : m_path(PathFor(journalPath)) {}

QString Spool::PathFor(const QString& journalPath) {
    return journalPath + QStringLiteral("-spool");
}

bool Spool::Append(const RecordEntry& entry, QString* error) {
    // The lock is released when it goes out of scope, at every return.
    QLockFile lock(m_path + QStringLiteral(".lock"));
    if (!lock.tryLock(kAppendLockMs)) {
        *error = QStringLiteral("the spool %1 is locked").arg(QDir::toNativeSeparators(m_path));
        return false;
    }
    // Checked before opening, because opening in append mode creates the file.
    const bool created = !QFileInfo::exists(m_path);
    QFile file(m_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error =
            QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(m_path), file.errorString());
        return false;
    }
    const QByteArray line = EncodeSpoolEntry(entry);
    if (file.write(line) != line.size() || !SyncFile(file)) {
        *error =
            QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(m_path), file.errorString());
        // A piece of a line left at the end is skipped by the merge as malformed.
        return false;
    }
    file.close();
    // Only a newly created file needs its folder entry synced.
    if (created) SyncFolder(m_path);
    return true;
}

// A missing spool and a zero-length one both count as empty; truncation by Merge leaves the
// second.
bool Spool::IsEmpty() const {
    const QFileInfo info(m_path);
    return !info.exists() || info.size() == 0;
}

namespace {

// The lines of the spool, split into entries that decode and the rest.
void ReadSpool(const QString& path, std::vector<RecordEntry>* entries, QList<QByteArray>* malformed) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    const QByteArray all = file.readAll();
    // Each entry ends with '\n'. Blank pieces, such as the one after the final newline, are
    // skipped.
    for (const QByteArray& line : all.split('\n')) {
        if (line.trimmed().isEmpty()) continue;
        RecordEntry e;
        if (DecodeSpoolEntry(line, &e))
            entries->push_back(std::move(e));
        else
            malformed->push_back(line);
    }
}

} // namespace

// Decodes the whole spool to count it, without taking the lock.
int Spool::Pending(int* malformed) const {
    if (malformed) *malformed = 0;
    if (IsEmpty()) return 0;
    std::vector<RecordEntry> entries;
    QList<QByteArray> bad;
    ReadSpool(m_path, &entries, &bad);
    if (malformed) *malformed = static_cast<int>(bad.size());
    return static_cast<int>(entries.size());
}

// Returns how many records still wait: Pending() when the lock cannot be taken, every decodable
// entry when Apply fails, and 0 otherwise.
int Spool::Merge(Journal& journal, int lockWaitMs, QString* error) {
    if (IsEmpty()) return 0;
    QLockFile lock(m_path + QStringLiteral(".lock"));
    if (!lock.tryLock(lockWaitMs)) {
        *error = QStringLiteral("the spool %1 is locked").arg(QDir::toNativeSeparators(m_path));
        return Pending();
    }
    std::vector<RecordEntry> entries;
    QList<QByteArray> malformed;
    ReadSpool(m_path, &entries, &malformed);
    // Every entry goes to one Apply call; if it fails, nothing is removed from the spool and all
    // entries wait for the next merge.
    if (!journal.Apply(entries)) {
        *error = journal.LastError();
        return static_cast<int>(entries.size());
    }
    // Lines that cannot be read are kept aside, not applied and not thrown away.
    if (!malformed.isEmpty()) {
        // Opened for appending, so the rejects of several merges accumulate. A failure to write
        // them does not stop the merge.
        QFile rejected(m_path + QStringLiteral(".rejected"));
        if (rejected.open(QIODevice::WriteOnly | QIODevice::Append)) {
            for (const QByteArray& line : malformed)
                rejected.write(line + '\n');
            SyncFile(rejected);
        }
    }
    // Every entry is in the journal, each token noted: emptying the spool now is safe, and a
    // crash before it only makes the next merge skip them.
    QFile file(m_path);
    // Truncating in place keeps the file, which IsEmpty() then sees as zero length.
    if (!file.resize(0)) {
        *error =
            QStringLiteral("cannot empty %1: %2").arg(QDir::toNativeSeparators(m_path), file.errorString());
        return 0;
    }
    return 0;
}

} // namespace journal
