// The team view's reads of the server, made on a thread of their own so that the window never
// waits for the server (a connect may take seconds, a query more). Each request is for one
// generation of the list the window shows; a request for a list no longer shown is skipped when
// it has not started and cut short when it has. Answers come back on the window's thread (queued
// to the receiver), in the order the requests were made.
#pragma once

#include <QList>
#include <QObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "team/TeamReader.h"

class CTeamReadThread {
  public:
    struct Answer {
        quint64 generation = 0;
        bool first = false; // the answer to Load: total and the first page
        bool ok = false;    // else error says why
        qint64 total = -1;  // rows passing the filter (Load only)
        int offset = 0;     // where rows begin in the list
        QList<team::TeamChange> rows;
        std::string error;
    };

    // onAnswer runs on receiver's thread; nothing is delivered once the receiver is gone.
    CTeamReadThread(const std::string& url, QObject* receiver, std::function<void(const Answer&)> onAnswer);
    // Cuts short the read under way and ends the thread (within a fraction of a second).
    ~CTeamReadThread();
    CTeamReadThread(const CTeamReadThread&) = delete;
    CTeamReadThread& operator=(const CTeamReadThread&) = delete;

    // The list of this generation is now the one shown: connects when needed, counts the rows
    // passing the filter and reads the first page (limit rows).
    void Load(quint64 generation, const team::TeamFilter& filter, int limit);
    // The next page of the list of this generation.
    void Page(quint64 generation, const team::TeamFilter& filter, int offset, int limit);
    // Any list before this generation is no longer shown (the window shows this PC's list).
    void Forget(quint64 generation);
    // How long one read waits for the server to accept the connection (3 s unless set).
    void SetConnectTime(std::chrono::milliseconds within);

  private:
    struct Job {
        quint64 generation;
        bool first;
        team::TeamFilter filter;
        int offset;
        int limit;
    };
    void Request(Job job);
    void Run();
    Answer Read(team::TeamReader& reader, const Job& job, std::chrono::milliseconds connectTime);

    std::string m_url;
    QObject* m_receiver;
    std::function<void(const Answer&)> m_onAnswer;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    quint64 m_latest = 0;     // the generation shown
    bool m_running = false;   // a read is under way
    quint64 m_runningGen = 0; // its generation
    bool m_closing = false;
    std::chrono::milliseconds m_connectTime{3000};
    std::atomic<bool> m_cut{false}; // the read under way is to end now
    std::thread m_thread;
};
