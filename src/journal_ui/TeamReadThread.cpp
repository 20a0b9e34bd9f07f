/*
 * Runs the team server's reads on one worker thread. Load and Page queue jobs under a mutex; Run
 * takes them in order and skips any whose generation is below the latest one known. It reads
 * through one TeamReader kept for the thread's life. A newer request, or Forget, sets the stop
 * flag the reader watches, so a read that is no longer needed ends early. Each answer is queued
 * back to the receiver's thread.
 */
#include "journal_ui/TeamReadThread.h"

#include <QMetaObject>

CTeamReadThread::CTeamReadThread(const std::string& url, QObject* receiver,
                                 std::function<void(const Answer&)> onAnswer)
    : m_url(url), m_receiver(receiver), m_onAnswer(std::move(onAnswer)) {
    // Started in the body, after every member the thread reads has been set.
    m_thread = std::thread([this] { Run(); });
}

// Closing and the cut are set under the lock, so Run sees them at its next check. The cut ends a
// read under way, and join then waits for Run to return.
CTeamReadThread::~CTeamReadThread() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        m_cut = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void CTeamReadThread::Load(quint64 generation, const team::TeamFilter& filter, int limit) {
    Request({generation, true, filter, 0, limit});
}

void CTeamReadThread::Page(quint64 generation, const team::TeamFilter& filter, int offset, int limit) {
    Request({generation, false, filter, offset, limit});
}

// Raises the latest generation without queuing a job, so queued jobs of older lists are skipped
// and the one running is cut short.
void CTeamReadThread::Forget(quint64 generation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_latest = std::max(m_latest, generation);
    if (m_running && m_runningGen < m_latest) m_cut = true;
}

void CTeamReadThread::SetConnectTime(std::chrono::milliseconds within) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connectTime = within;
}

void CTeamReadThread::Request(Job job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_latest never goes down, so a request that arrives late with an older generation cannot
        // bring back a list no longer shown.
        m_latest = std::max(m_latest, job.generation);
        // A read for a list no longer shown ends now rather than after its own wait.
        if (m_running && m_runningGen < m_latest) m_cut = true;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
}

void CTeamReadThread::Run() {
    // The reader and its connection are used only on this thread; SetStopFlag lets a cut end the
    // reader's waits.
    team::TeamReader reader(m_url);
    reader.SetStopFlag(&m_cut);
    for (;;) {
        Job job;
        std::chrono::milliseconds connectTime;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_closing || !m_jobs.empty(); });
            if (m_closing) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            // A job older than the latest generation is dropped here, and no answer is sent for
            // it.
            if (job.generation < m_latest) continue;
            m_running = true;
            m_runningGen = job.generation;
            // The cut is cleared for the new job; it is set again only when a newer generation
            // comes while this job runs.
            m_cut = false;
            // The connect time is copied under the lock, so a SetConnectTime from the window's
            // thread takes effect from the next job.
            connectTime = m_connectTime;
        }
        Answer answer = Read(reader, job, connectTime);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running = false;
            // Once closing has begun, the answer is not delivered.
            if (m_closing) return;
        }
        // The receiver drops answers for a list it no longer shows; it is told of every one so
        // that its "reading" state ends.
        QMetaObject::invokeMethod(
            m_receiver, [onAnswer = m_onAnswer, answer = std::move(answer)] { onAnswer(answer); },
            Qt::QueuedConnection);
    }
}

// The job's generation, kind and offset go into the answer first, so a failure still says which
// list and place it belonged to. On any failed step, ok stays false and error holds the reader's
// text.
CTeamReadThread::Answer CTeamReadThread::Read(team::TeamReader& reader, const Job& job,
                                              std::chrono::milliseconds connectTime) {
    Answer a;
    a.generation = job.generation;
    a.first = job.first;
    a.offset = job.offset;
    if (!reader.Connect(connectTime)) {
        a.error = reader.Error();
        return a;
    }
    // Only a first read counts the rows; a negative count is a failure.
    if (job.first) {
        a.total = reader.Count(job.filter);
        if (a.total < 0) {
            a.error = reader.Error();
            return a;
        }
    }
    if (!reader.Changes(job.filter, job.offset, job.limit, &a.rows)) {
        a.error = reader.Error();
        // A failed read's rows are discarded, so a failed answer carries none.
        a.rows.clear();
        return a;
    }
    a.ok = true;
    return a;
}
