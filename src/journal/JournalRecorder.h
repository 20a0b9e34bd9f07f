// Records what the drive link reports (link/LinkRecorder.h) into a journal: the program and the
// tool install one on the process's journal before they talk to the drive.
#pragma once

#include <QString>

#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include "journal/Journal.h"
#include "link/LinkRecorder.h"

namespace journal {

class JournalRecorder : public LinkRecorder {
  public:
    // onFailure is called (on the link's thread) with the reason whenever a record cannot be
    // written; the link goes on either way.
    explicit JournalRecorder(Journal& journal, std::function<void(const QString&)> onFailure = {});

    void WriteDone(const LinkWrite& write) override;
    void WriteReadBack(int slave, int group, int row, int32_t readBack) override;
    void AllParametersRead(int64_t timeUtcMs, const std::string& link, int slave,
                           const std::vector<int32_t>& values) override;
    void AlarmChanged(const std::string& link, int slave, int previousCode, const LinkMonitorRead& now,
                      const std::vector<LinkMonitorRead>& history) override;

  private:
    void Failed();

    Journal& m_journal;
    std::function<void(const QString&)> m_onFailure;
    std::mutex m_mutex;
    // The latest recorded write of each (address, group, row): its row in the journal and the
    // value written, for a read-back to verify.
    std::map<std::tuple<int, int, int>, std::pair<qint64, int32_t>> m_lastWrites;
};

// Records the link's writes, reads and alarms into ProcessJournal() from now on. onFailure as
// above (the tool warns; the window passes nothing and stays quiet).
void StartRecording(std::function<void(const QString&)> onFailure = {});
// Stops recording (before the process's link is torn down).
void StopRecording();

} // namespace journal
