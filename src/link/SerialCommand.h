// The command queue served by one worker thread: command classes, the pool and the flags that
// steer the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "link/LineState.h"
#include "link/LinkClock.h"
#include "link/LinkFailure.h"
#include "link/WriteSource.h"

constexpr unsigned WM_SERIAL_COMMAND_DONE = 6024;

enum SerialCommandKind : uint16_t {
    kCommandIntRead = 0,
    kCommandIntReadMonitor = 1,
    kCommandIntWrite = 3,
    kCommandIntReadTEXT = 4,
};

class CSerialCommandBase {
  public:
    virtual ~CSerialCommandBase() = default;
    // 1 on success, any other value on failure.
    virtual int Execute() = 0;

    uint16_t kind = 0;
    uint16_t row = 0;
    uint16_t group = 0;
    // Set by a write that failed because the drive refused it: the drive answered, the link is up.
    bool refused = false;
    // Set by a write that was not sent because it was made for a drive that is no longer the
    // active one: the link is up as well.
    bool skipped = false;
    // Why Execute failed (a default value after a success), for the window's completion.
    LinkFailure failure;
};

// The window that receives WM_SERIAL_COMMAND_DONE. The window layer provides one that hands the
// message to the view on the view's thread and waits until it has been handled.
class CCommandTarget {
  public:
    virtual ~CCommandTarget() = default;
    // False once the window is gone; the completion is then skipped.
    virtual bool IsWindow() const = 0;
    // Delivers the message synchronously. A delivery that waits on another thread must give up
    // when CSerialCommandPool::GetInstance().IsStopRequested() turns true.
    virtual long SendMessage(unsigned message, CSerialCommandBase* command, int result) = 0;
};

class CSerialCommandPool {
  public:
    static CSerialCommandPool& GetInstance();

    void SetTargetWindow(CCommandTarget* target);
    int AddCommand(CSerialCommandBase* command, int atFront);
    CSerialCommandBase* PeekFront();
    int RemoveCommand(CSerialCommandBase* command);
    void DiscardAll();
    size_t QueuedCount();
    // Queued commands of this kind (the one being executed counts until it is done).
    size_t QueuedCount(uint16_t kind);

    void StartWorker();
    // Asks the worker to end and waits for it (at most about a second: every wait of the worker
    // and every port read is interrupted). The thread is never killed. immediate skips nothing
    // here but is kept for callers that asked for it.
    void StopWorker(int immediate);
    bool IsWorkerRunning() const { return m_running.load(); }
    bool IsStopRequested() const { return m_stop.load(); }

    // Sleeps for ms milliseconds on the worker, returning early (false) when stop is requested.
    bool WorkerSleep(int ms);

    // Makes the command the worker queues while monitoring is on (g_bMonitoring): the drive
    // layer's monitor read, set by that layer. With none set the worker does not monitor. The
    // drive layer sets it while the program's globals are made, so it is kept apart from the
    // pool and does not make the pool then: the pool, made later, is gone before the port it
    // stops on.
    using CommandMaker = CSerialCommandBase* (*)();
    static void SetMonitorReadMaker(CommandMaker make);

    // While monitoring in the reply-driven timing, the worker starts a monitor read no sooner
    // than this after the start of the one before (zero, the default: back to back). The window
    // sets it from its refresh timers, as it shows no more than that; queued commands never wait
    // for it, and the fixed timing, slower anyway, ignores it.
    void SetMonitorReadPeriod(std::chrono::milliseconds period) { m_monitorReadPeriodMs = period.count(); }
    std::chrono::milliseconds MonitorReadPeriod() const {
        return std::chrono::milliseconds(m_monitorReadPeriodMs.load());
    }

    ~CSerialCommandPool();

  private:
    CSerialCommandPool() = default;
    void WorkerProc();
    // Rests until a command is queued, stop is requested or the moment has come.
    void WorkerIdle(LinkClock::time_point until);
    // Whether the completion of this successful command may be left out (see WorkerProc).
    bool SkipCompletion(const CSerialCommandBase& command, int result);
    // Queues a monitor read made by the monitor-read maker; false when there is none.
    bool QueueMonitorRead();
    static constexpr int kIdleWaitMs = 20;
    // The reply-driven timing hands the window one successful monitor read per this period.
    static constexpr int kMonitorCompletionPeriodMs = 100;
    // When the window was last told of a good monitor read, and when the worker last queued a
    // monitor read; empty: not since the worker started.
    std::optional<LinkClock::time_point> m_lastMonitorCompletion;
    std::atomic<long long> m_monitorReadPeriodMs{0};
    std::optional<LinkClock::time_point> m_lastMonitorRead;
    bool m_lastCompletionWasMonitorSuccess = false;

    std::deque<CSerialCommandBase*> m_queue;
    std::mutex m_mutex;
    std::atomic<CCommandTarget*> m_target{nullptr};
    std::thread m_worker;
    std::thread::id m_workerId;
    std::atomic<bool>& m_stop = LinkStopFlag(); // the line's stop flag (LineState.h)
    std::atomic<bool> m_running{false};
    std::mutex m_sleepMutex;
    std::condition_variable m_sleepWake;
};

// Link flags shared by both threads.
extern std::atomic<int> g_bMonitoring;
extern std::atomic<int> g_bPortDlgOpen;
extern std::atomic<int> g_bProbeAllowed;
extern std::atomic<int> g_bReconnectTimer;
extern std::atomic<int> g_nMonitorBadReplies;

// Shown by the monitor read after repeated bad replies; the worker waits until it is closed.
// The window layer replaces the default (which does nothing) with a real message box.
using WorkerMessageBox = std::function<void(const char* text)>;
void SetWorkerMessageBox(WorkerMessageBox show);
void ShowWorkerMessageBox(const char* text);
