// Reads the team's writes from the server, a page at a time, with the local journal's filters
// (parameter, time range) and the team's own (engineer, station, drive).
#pragma once

#include <QList>
#include <QString>

#include <atomic>
#include <chrono>

#include <limits>
#include <string>

#include "journal/Journal.h"
#include "team/PgConnection.h"

namespace team {

struct TeamFilter {
    QString parameter; // "PA-5" (any case); empty: every one
    qint64 fromUtcMs = std::numeric_limits<qint64>::min();
    qint64 toUtcMs = std::numeric_limits<qint64>::max();
    QString engineer; // empty: every one
    QString station;  // empty: every one
    QString link;     // the drive's link; empty: every one
    int slave = 0;    // the drive's address; 0: every one
};

// One write as the server holds it.
struct TeamChange {
    journal::ChangeRecord change; // id: the station's own row id
    QString uuid;
    QString engineer;
    QString station;
};

class TeamReader {
  public:
    explicit TeamReader(const std::string& url);

    // Connects (when not connected) within the time given; false with Error().
    bool Connect(std::chrono::milliseconds within = std::chrono::seconds(5));
    // Newest first; false with Error() when the server cannot be read.
    bool Changes(const TeamFilter& filter, int offset, int limit, QList<TeamChange>* rows);
    // -1 with Error() on failure.
    qint64 Count(const TeamFilter& filter);
    const std::string& Error() const { return m_error; }
    // Every wait (connecting, reading) ends soon after another thread sets *stop; the read then
    // fails with "stopped" and the connection is closed (the next read connects again).
    void SetStopFlag(const std::atomic<bool>* stop);

  private:
    std::string m_url;
    PgConnection m_pg;
    const std::atomic<bool>* m_stop = nullptr;
    std::string m_error;
};

} // namespace team
