// Records the monitor stream to a CSV file: every good monitor read of the link, with its time,
// one line each, in the columns of `melsa-cli monitor --csv` (the local time to the millisecond,
// then the 21 status rows). The link only hands each read over; a thread of the recorder formats
// and writes the lines as they come, each batch flushed to the file at once, so a program that
// stops loses nothing that was read and the window never waits for the disk.
#pragma once

#include <QFile>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "monitor/MonitorData.h"

class CMonitorRecorder {
  public:
    CMonitorRecorder() = default;
    ~CMonitorRecorder();
    CMonitorRecorder(const CMonitorRecorder&) = delete;
    CMonitorRecorder& operator=(const CMonitorRecorder&) = delete;

    // Creates (or empties) the file, writes the header line and starts listening. False, and
    // nothing started, when the file cannot be created or the header not written. onFailure is
    // called once, on the recorder's thread, when a later write fails; the recorder has then
    // stopped writing (Stop still has to be called).
    bool Start(const QString& path, std::function<void()> onFailure = {});
    // Stops listening, writes what is still waiting and closes the file. Does nothing when not
    // recording.
    void Stop();

    bool IsRecording() const { return m_thread.joinable(); }
    bool Failed() const { return m_failed.load(); }
    // Lines written so far (without the header) since the last Start.
    int64_t RowsWritten() const { return m_rows.load(); }

    // The header line and one data line, without the line end.
    static QByteArray HeaderLine();
    static QByteArray SampleLine(const MonitorSample& sample);

  private:
    void Run();

    QFile m_file;
    std::function<void()> m_onFailure;
    std::thread m_thread;
    int m_listener = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<MonitorSample> m_pending;
    bool m_stop = false;
    std::atomic<bool> m_failed{false};
    std::atomic<int64_t> m_rows{0};
};
