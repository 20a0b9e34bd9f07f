#include "trace/TraceKeeper.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QLockFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStringList>
#include <cmath>

namespace trace {

namespace {

constexpr quint32 kPendingMagic = 0x54524350; // "TRCP"
constexpr quint32 kPendingVersion = 1;
// A waiting file is never larger than a minute at the fastest line would make it.
constexpr qint64 kMaxPendingBytes = 64LL * 1024 * 1024;
// How long a call waits for another process taking the folder's waiting captures.
constexpr int kFolderLockMs = 200;
const char* const kSuffix = ".capture";

QString ChannelNames(const std::vector<Channel>& channels) {
    QStringList names;
    for (const Channel& c : channels)
        names << QString::fromStdString(c.name);
    return names.join(QLatin1Char(','));
}

// The oldest first: the names begin with the time they were kept.
QStringList WaitingFiles(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral("*") + QLatin1String(kSuffix)}, QDir::Files, QDir::Name);
}

} // namespace

QByteArray EncodePendingCapture(const StoredCapture& capture) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << kPendingMagic << kPendingVersion << qint64(capture.timeUtcMs) << capture.link
        << qint32(capture.slave) << ChannelNames(capture.channels) << capture.trigger << capture.preFraction
        << capture.lengthSeconds << capture.parameters << capture.figures << capture.endedEarly
        << EncodeSamples(capture.data);
    return bytes;
}

bool DecodePendingCapture(const QByteArray& bytes, StoredCapture* capture) {
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0, version = 0;
    in >> magic >> version;
    if (in.status() != QDataStream::Ok || magic != kPendingMagic || version != kPendingVersion) return false;
    StoredCapture s;
    qint64 time = 0;
    qint32 slave = 0;
    QString channels;
    QByteArray blob;
    in >> time >> s.link >> slave >> channels >> s.trigger >> s.preFraction >> s.lengthSeconds >>
        s.parameters >> s.figures >> s.endedEarly >> blob;
    if (in.status() != QDataStream::Ok || !in.atEnd()) return false;
    s.timeUtcMs = time;
    s.slave = slave;
    std::string bad;
    // The same ranges as a row of the journal must hold.
    if (time < -62135596800000LL || time > 253402300799999LL || slave < 0 || slave > 255 ||
        !std::isfinite(s.preFraction) || s.preFraction < 0 || s.preFraction > 0.9 + 1e-9 ||
        !std::isfinite(s.lengthSeconds) || s.lengthSeconds <= 0 || s.lengthSeconds > 60 + 1e-9 ||
        !ParseChannelList(channels.toStdString(), &s.channels, &bad) || s.channels.empty() ||
        !DecodeSamples(blob, &s.data) || !SpanCovers(s.data.span, s.channels))
        return false;
    *capture = std::move(s);
    return true;
}

QString CaptureKeeper::FolderFor(const QString& journalPath) {
    return journalPath + QStringLiteral("-captures");
}

int CaptureKeeper::Pending() const {
    return static_cast<int>(WaitingFiles(FolderFor(m_journalPath)).size());
}

CaptureKeeper::Outcome CaptureKeeper::Drain(int busyMs) {
    Outcome outcome;
    const QString folder = FolderFor(m_journalPath);
    QStringList files = WaitingFiles(folder);
    if (files.isEmpty()) return outcome;
    // Another process taking them holds the folder's lock; this one leaves them to it.
    QLockFile lock(QDir(folder).filePath(QStringLiteral(".lock")));
    if (!lock.tryLock(kFolderLockMs)) {
        outcome.pending = static_cast<int>(files.size());
        outcome.why = QStringLiteral("the waiting captures are being recorded by another process");
        return outcome;
    }
    files = WaitingFiles(folder);
    for (const QString& name : files) {
        const QString path = QDir(folder).filePath(name);
        QFile file(path);
        StoredCapture capture;
        QByteArray bytes;
        if (QFileInfo(path).size() <= kMaxPendingBytes && file.open(QIODevice::ReadOnly))
            bytes = file.read(kMaxPendingBytes + 1);
        file.close();
        if (!DecodePendingCapture(bytes, &capture)) {
            // Not a capture this program wrote (cut short, damaged): set aside, never retried.
            QFile::rename(path, path + QStringLiteral(".damaged"));
            ++outcome.setAside;
            outcome.why = QStringLiteral("%1 cannot be read; set aside").arg(QDir::toNativeSeparators(path));
            continue;
        }
        bool busy = false;
        QString why;
        const qint64 id = RecordCapture(m_journalPath, capture, &why, busyMs, &busy);
        if (id == 0) {
            outcome.why = why;
            break;
        }
        outcome.id = id;
        QFile::remove(path);
    }
    outcome.pending = static_cast<int>(WaitingFiles(folder).size());
    return outcome;
}

CaptureKeeper::Outcome CaptureKeeper::Keep(const StoredCapture& capture) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Whatever waits goes first, so the captures keep their order; while the journal stays locked
    // that attempt gives up at once, and this capture costs one wait, not one per waiting file.
    Outcome before = Drain(0);
    Outcome outcome;
    bool busy = false;
    if (before.pending == 0) {
        outcome.setAside = before.setAside;
        outcome.id = RecordCapture(m_journalPath, capture, &outcome.why, kCaptureBusyMs, &busy);
        if (outcome.id != 0 || !busy) return outcome; // recorded, or a failure that no wait mends
    }
    const QString folder = FolderFor(m_journalPath);
    const QString name = QStringLiteral("%1-%2%3")
                             .arg(QDateTime::currentMSecsSinceEpoch(), 15, 10, QLatin1Char('0'))
                             .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'))
                             .arg(QLatin1String(kSuffix));
    QSaveFile file(QDir(folder).filePath(name));
    const QByteArray bytes = EncodePendingCapture(capture);
    if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() ||
        !file.commit()) {
        outcome.why += (outcome.why.isEmpty() ? QString() : QStringLiteral("; ")) + file.errorString();
        outcome.pending = Pending();
        return outcome;
    }
    outcome.waiting = true;
    outcome.setAside = before.setAside;
    if (outcome.why.isEmpty()) outcome.why = before.why;
    outcome.pending = Pending();
    return outcome;
}

CaptureKeeper::Outcome CaptureKeeper::Retry() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return Drain(0);
}

} // namespace trace
