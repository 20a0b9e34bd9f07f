#include "link/SerialCommand.h"

#include "link/TcpTransport.h"

#include <algorithm>
#include <vector>
#ifdef __linux__
#include <pthread.h>
#endif

#include "link/SerialLink.h"

std::atomic<int> g_bMonitoring{0};
std::atomic<int> g_bPortDlgOpen{0};
std::atomic<int> g_bProbeAllowed{1};
std::atomic<int> g_bReconnectTimer{0};
std::atomic<int> g_nMonitorBadReplies{0};

namespace {
std::mutex g_messageBoxMutex;
WorkerMessageBox g_messageBox;
} // namespace

void SetWorkerMessageBox(WorkerMessageBox show) {
    std::lock_guard<std::mutex> lock(g_messageBoxMutex);
    g_messageBox = std::move(show);
}

void ShowWorkerMessageBox(const char* text) {
    WorkerMessageBox show;
    {
        std::lock_guard<std::mutex> lock(g_messageBoxMutex);
        show = g_messageBox;
    }
    if (show) show(text);
}

CSerialCommandPool& CSerialCommandPool::GetInstance() {
    static CSerialCommandPool pool;
    return pool;
}

CSerialCommandPool::~CSerialCommandPool() {
    StopWorker(0);
}

void CSerialCommandPool::SetTargetWindow(CCommandTarget* target) {
    m_target = target;
}

int CSerialCommandPool::AddCommand(CSerialCommandBase* command, int atFront) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (atFront)
            m_queue.push_front(command);
        else
            m_queue.push_back(command);
    }
    // Wake an idle worker at once.
    { std::lock_guard<std::mutex> lock(m_sleepMutex); }
    m_sleepWake.notify_all();
    return 1;
}

CSerialCommandBase* CSerialCommandPool::PeekFront() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.empty() ? nullptr : m_queue.front();
}

int CSerialCommandPool::RemoveCommand(CSerialCommandBase* command) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find(m_queue.begin(), m_queue.end(), command);
        if (it == m_queue.end()) return 0;
        m_queue.erase(it);
    }
    delete command;
    return 1;
}

void CSerialCommandPool::DiscardAll() {
    std::deque<CSerialCommandBase*> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_queue);
    }
    for (auto* c : dropped)
        delete c;
}

size_t CSerialCommandPool::QueuedCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

size_t CSerialCommandPool::QueuedCount(uint16_t kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(std::count_if(
        m_queue.begin(), m_queue.end(), [kind](const CSerialCommandBase* c) { return c->kind == kind; }));
}

void CSerialCommandPool::StartWorker() {
    StopWorker(0);
    m_stop = false;
    g_SerialPort.ClearInterrupt();
    m_lastCompletionWasMonitorSuccess = false;
    m_lastMonitorCompletion.reset();
    m_lastMonitorRead.reset();
    m_running = true;
    m_worker = std::thread([this] {
#ifdef __linux__
        // Named so that tools (top -H, perf, the benchmarks) can tell the worker from Qt's threads.
        pthread_setname_np(pthread_self(), "melsa-worker");
#endif
        WorkerProc();
    });
    m_workerId = m_worker.get_id();
}

void CSerialCommandPool::StopWorker(int /*immediate*/) {
    m_stop = true;
    { std::lock_guard<std::mutex> lock(m_sleepMutex); }
    m_sleepWake.notify_all();
    g_SerialPort.Interrupt();
    if (m_worker.joinable()) {
        if (m_worker.get_id() == std::this_thread::get_id())
            m_worker.detach();
        else
            m_worker.join();
    }
    m_running = false;
    DiscardAll();
    // The worker is gone: commands executed directly (the command-line tool) work again.
    m_stop = false;
    g_SerialPort.ClearInterrupt();
}

bool CSerialCommandPool::WorkerSleep(int ms) {
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    return !m_sleepWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
}

namespace {

// Transactions that wait only for their replies: the reply-driven timing, and every transaction
// through a gateway (the fixed timing's waits belong to the serial line). The monitor period and
// the thinning of monitor completions apply to these.
bool RepliesPaceTheLink() {
    return ActiveLinkTiming() == LinkTiming::ReplyDriven || ActiveLinkFraming() != LinkFraming::Rtu;
}

} // namespace

bool CSerialCommandPool::SkipCompletion(const CSerialCommandBase& command, int result) {
    const bool monitorSuccess = command.kind == kCommandIntReadMonitor && result == 1;
    if (!RepliesPaceTheLink() || !monitorSuccess) {
        m_lastCompletionWasMonitorSuccess = monitorSuccess;
        if (monitorSuccess) m_lastMonitorCompletion = LinkClock::now();
        return false;
    }
    // Back-to-back monitor reads: the window learns nothing new from a success that follows a
    // success (its handler shows "connected" again), so it is told about one per period, about
    // as often as in the fixed timing, and the window thread does no more work than there.
    const auto now = LinkClock::now();
    if (m_lastCompletionWasMonitorSuccess && m_lastMonitorCompletion &&
        now - *m_lastMonitorCompletion < std::chrono::milliseconds(kMonitorCompletionPeriodMs))
        return true;
    m_lastCompletionWasMonitorSuccess = true;
    m_lastMonitorCompletion = now;
    return false;
}

void CSerialCommandPool::WorkerIdle(LinkClock::time_point until) {
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    m_sleepWake.wait_until(lock, until, [this] {
        if (m_stop) return true;
        std::lock_guard<std::mutex> queueLock(m_mutex);
        return !m_queue.empty();
    });
}

void CSerialCommandPool::WorkerProc() {
    while (!m_stop) {
        if (g_bPortDlgOpen) {
            DiscardAll();
        } else if (CSerialCommandBase* command = PeekFront()) {
            const int result = command->Execute();
            CCommandTarget* target = m_target.load();
            // A write the drive refused (or one made for another drive, not sent) is that write's
            // failure alone: the link is up, so monitoring and the commands queued behind it go on.
            if (result != 1 && !command->refused && !command->skipped) {
                std::deque<CSerialCommandBase*> removed;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    removed.swap(m_queue);
                }
                g_bMonitoring = 0;
                m_lastCompletionWasMonitorSuccess = false;
                if (target && target->IsWindow() && !m_stop)
                    target->SendMessage(WM_SERIAL_COMMAND_DONE, command, result);
                for (auto* c : removed)
                    delete c;
                continue;
            }
            if (target && target->IsWindow() && !m_stop && !SkipCompletion(*command, result))
                target->SendMessage(WM_SERIAL_COMMAND_DONE, command, result);
            RemoveCommand(command);
        } else if (g_bMonitoring) {
            if (RepliesPaceTheLink()) {
                // Nothing between two transactions but the line's own silence (kept by the
                // transaction itself), unless the window asked for reads no faster than it can
                // show them: then rest until the next one is due, or a command comes first.
                const auto now = LinkClock::now();
                if (m_lastMonitorRead && now < *m_lastMonitorRead + MonitorReadPeriod()) {
                    WorkerIdle(*m_lastMonitorRead + MonitorReadPeriod());
                    continue;
                }
                m_lastMonitorRead = now;
                if (!QueueMonitorRead())
                    WorkerIdle(LinkClock::now() + std::chrono::milliseconds(kIdleWaitMs));
                continue;
            }
            if (!QueueMonitorRead()) WorkerIdle(LinkClock::now() + std::chrono::milliseconds(kIdleWaitMs));
        } else {
            // Nothing to do: rest until a command is queued (or monitoring is switched on, which
            // is seen at the latest after the idle period), instead of turning every millisecond.
            WorkerIdle(LinkClock::now() + std::chrono::milliseconds(kIdleWaitMs));
            continue;
        }
        if (!RepliesPaceTheLink()) WorkerSleep(1);
    }
    m_running = false;
}

namespace {
// Constant-initialised, so it is there before any global of another file is made.
std::atomic<CSerialCommandPool::CommandMaker> g_monitorReadMaker{nullptr};
} // namespace

void CSerialCommandPool::SetMonitorReadMaker(CommandMaker make) {
    g_monitorReadMaker = make;
}

bool CSerialCommandPool::QueueMonitorRead() {
    const CommandMaker make = g_monitorReadMaker.load();
    if (!make) return false;
    CSerialCommandBase* command = make();
    if (!AddCommand(command, 1)) delete command;
    return true;
}
