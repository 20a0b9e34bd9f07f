/*
 * Runs a producer and a consumer around one CSV file. Start writes the header and then registers a
 * listener that queues each sample under m_mutex and wakes Run. Run takes everything queued in one
 * step, writes it as a single batch and flushes. Stop removes the listener first, then lets Run
 * write what is still queued, joins it and closes the file.
 */
#include "monitor/MonitorRecorder.h"

#include <QDateTime>

#include <utility>
#include <vector>

namespace {

// Excel and most Windows programs take a CSV file for UTF-8 only with this mark; the column
// names are Chinese.
constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";

} // namespace

CMonitorRecorder::~CMonitorRecorder() {
    Stop();
}

// The first column is named time, followed by one column per status row named from g_StatusNames:
// 22 columns.
QByteArray CMonitorRecorder::HeaderLine() {
    QByteArray line("time");
    for (int r = 1; r <= kStatusRowCount; ++r) {
        line += ',';
        line += g_StatusNames[r - 1];
    }
    return line;
}

QByteArray CMonitorRecorder::SampleLine(const MonitorSample& sample) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sample.time.time_since_epoch());
    // Local time to the millisecond; Latin-1 suffices because the format yields only digits and
    // separators. The values need no quoting, since the decimal, one-decimal and binary texts hold
    // no comma.
    QByteArray line = QDateTime::fromMSecsSinceEpoch(ms.count())
                          .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
                          .toLatin1();
    for (int r = 1; r <= kStatusRowCount; ++r) {
        line += ',';
        line += FormatStatusValue(r, sample.words);
    }
    return line;
}

bool CMonitorRecorder::Start(const QString& path, std::function<void()> onFailure) {
    // A running recording is ended first, so its thread and file are not reused while still live.
    Stop();
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const QByteArray header = kUtf8Mark + HeaderLine() + '\n';
    if (m_file.write(header) != header.size() || !m_file.flush()) {
        m_file.close();
        return false;
    }
    m_onFailure = std::move(onFailure);
    m_failed = false;
    m_rows = 0;
    m_stop = false;
    m_pending.clear();
    m_thread = std::thread([this] { Run(); });
    m_listener = AddMonitorReadListener([this](const MonitorSample& sample) {
        if (m_failed.load()) return; // the file is given up: nothing more to hold
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_pending.push_back(sample);
        }
        m_wake.notify_one();
    });
    return true;
}

void CMonitorRecorder::Stop() {
    if (!m_thread.joinable()) return;
    RemoveMonitorReadListener(m_listener);
    m_listener = 0;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
    m_file.close();
    m_pending.clear();
}

void CMonitorRecorder::Run() {
    std::vector<MonitorSample> batch;
    for (;;) {
        bool stop = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The batch and the stop flag are taken under one lock, so every sample queued before
            // Stop still gets written.
            m_wake.wait(lock, [this] { return m_stop || !m_pending.empty(); });
            batch.assign(m_pending.begin(), m_pending.end());
            m_pending.clear();
            stop = m_stop;
        }
        if (!batch.empty()) {
            QByteArray lines;
            for (const MonitorSample& sample : batch)
                lines += SampleLine(sample) + '\n';
            // Flushed batch by batch: what was written is in the file even if the program ends
            // the next moment.
            if (m_file.write(lines) != lines.size() || !m_file.flush()) {
                m_failed = true;
                if (m_onFailure) m_onFailure();
                return;
            }
            m_rows += static_cast<int64_t>(batch.size());
        }
        if (stop) return;
    }
}
