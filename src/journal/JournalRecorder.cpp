#include "journal/JournalRecorder.h"

#include <memory>

#include "monitor/MonitorWords.h"

namespace journal {

JournalRecorder::JournalRecorder(Journal& journal, std::function<void(const QString&)> onFailure)
    : m_journal(journal), m_onFailure(std::move(onFailure)) {}

void JournalRecorder::Failed() {
    if (m_onFailure) m_onFailure(m_journal.LastError());
}

void JournalRecorder::WriteDone(const LinkWrite& write) {
    ChangeRecord c;
    c.timeUtcMs = write.timeUtcMs;
    c.link = QString::fromStdString(write.link);
    c.slave = write.slave;
    c.group = write.group;
    c.row = write.row;
    if (write.beforeKnown) c.before = write.before;
    c.written = write.written;
    c.source = write.source;
    c.result = write.ok ? WriteResult::Written : WriteResult::Failed;
    c.cause = QString::fromStdString(write.cause);
    const qint64 id = m_journal.RecordWrite(c);
    if (id == 0) {
        Failed();
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto key = std::make_tuple(write.slave, write.group, write.row);
    if (write.ok)
        m_lastWrites[key] = {id, write.written};
    else
        m_lastWrites.erase(key);
}

void JournalRecorder::WriteReadBack(int slave, int group, int row, int32_t readBack) {
    std::pair<qint64, int32_t> last;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_lastWrites.find(std::make_tuple(slave, group, row));
        if (it == m_lastWrites.end()) return;
        last = it->second;
        m_lastWrites.erase(it);
    }
    // The drive's registers hold 16 bits: a read gives the written word back sign-extended.
    const bool same = (readBack & 0xFFFF) == (last.second & 0xFFFF);
    const bool ok = same ? m_journal.SetWriteResult(last.first, WriteResult::Verified)
                         : m_journal.SetWriteResult(last.first, WriteResult::Failed,
                                                    QStringLiteral("reads back %1").arg(readBack));
    if (!ok) Failed();
}

void JournalRecorder::AllParametersRead(int64_t timeUtcMs, const std::string& link, int slave,
                                        const std::vector<int32_t>& values) {
    if (m_journal.RecordSnapshot(timeUtcMs, QString::fromStdString(link), slave, values) == 0) Failed();
}

void JournalRecorder::AlarmChanged(const std::string& link, int slave, int previousCode,
                                   const LinkMonitorRead& now, const std::vector<LinkMonitorRead>& history) {
    AlarmRecord alarm;
    alarm.timeUtcMs = now.timeUtcMs;
    alarm.link = QString::fromStdString(link);
    alarm.slave = slave;
    alarm.previousCode = previousCode;
    alarm.code = now.words[kAlarmWord];
    for (size_t i = 0; i < alarm.block.size() && i < now.words.size(); ++i)
        alarm.block[i] = now.words[i];
    std::vector<MonitorSample> box(history.size());
    for (size_t s = 0; s < history.size(); ++s) {
        box[s].timeUtcMs = history[s].timeUtcMs;
        for (size_t i = 0; i < box[s].block.size() && i < history[s].words.size(); ++i)
            box[s].block[i] = history[s].words[i];
    }
    if (m_journal.RecordAlarm(alarm, box) == 0) Failed();
}

namespace {

std::mutex g_recordingMutex;
std::unique_ptr<JournalRecorder> g_recording;

} // namespace

void StartRecording(std::function<void(const QString&)> onFailure) {
    std::lock_guard<std::mutex> lock(g_recordingMutex);
    SetLinkRecorder(nullptr);
    g_recording = std::make_unique<JournalRecorder>(ProcessJournal(), std::move(onFailure));
    SetLinkRecorder(g_recording.get());
}

void StopRecording() {
    std::lock_guard<std::mutex> lock(g_recordingMutex);
    SetLinkRecorder(nullptr);
    g_recording.reset();
}

} // namespace journal
