#include "uibase/UiThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "link/SerialCommand.h"

namespace {

// A call on its way to the thread of its context. The call itself travels through the queue
// below, under a standard mutex; Qt's event queue only carries a bare wake-up event to a
// dispatcher living in that thread. So every hand-over from the posting thread to the window
// thread is a lock that ThreadSanitizer sees, not only Qt's own (uninstrumented) queue.
struct PendingCall {
    QPointer<QObject> context;
    std::function<void()> fn;
};

class Dispatcher;

struct Crossings {
    std::mutex mutex;
    std::map<QThread*, std::deque<PendingCall>> pending;
    std::map<QThread*, Dispatcher*> dispatchers;
};

// Lives until the process ends: a worker may still post while static objects are destroyed.
Crossings& Shared() {
    static auto* crossings = new Crossings;
    return *crossings;
}

const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// One per thread that receives calls; each wake-up event runs the oldest call for its thread.
class Dispatcher : public QObject {
  protected:
    // The event itself is not read: its type is judged by QObject::event, inside Qt.
    void customEvent(QEvent*) override {
        PendingCall call;
        {
            Crossings& c = Shared();
            std::lock_guard<std::mutex> lock(c.mutex);
            std::deque<PendingCall>& queue = c.pending[thread()];
            if (queue.empty()) return;
            call = std::move(queue.front());
            queue.pop_front();
        }
        if (call.context) call.fn();
    }
};

struct Handoff {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
    bool abandoned = false;
};

} // namespace

void PostToUiThread(QObject* context, std::function<void()> fn) {
    if (!context) return;
    QThread* target = context->thread();
    Dispatcher* dispatcher = nullptr;
    {
        Crossings& c = Shared();
        std::lock_guard<std::mutex> lock(c.mutex);
        Dispatcher*& known = c.dispatchers[target];
        if (!known) {
            known = new Dispatcher;
            known->moveToThread(target);
        }
        dispatcher = known;
        c.pending[target].push_back({QPointer<QObject>(context), std::move(fn)});
    }
    QCoreApplication::postEvent(dispatcher, new QEvent(kWakeEvent));
}

void RunOnUiThread(QObject* context, std::function<void()> fn) {
    if (!context) return;
    if (QThread::currentThread() == context->thread())
        fn();
    else
        PostToUiThread(context, std::move(fn));
}

bool RunOnUiThreadAndWait(QObject* context, const std::function<void()>& fn) {
    if (!context) return false;
    if (QThread::currentThread() == context->thread()) {
        fn();
        return true;
    }
    auto handoff = std::make_shared<Handoff>();
    PostToUiThread(context, [handoff, fn] {
        {
            std::lock_guard<std::mutex> lock(handoff->mutex);
            if (handoff->abandoned) return;
            handoff->started = true;
        }
        fn();
        std::lock_guard<std::mutex> lock(handoff->mutex);
        handoff->done = true;
        handoff->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(handoff->mutex);
    auto& pool = CSerialCommandPool::GetInstance();
    while (!handoff->done) {
        // Once the handler has started it runs to its end on the window thread; before that,
        // a stop request abandons the message.
        if (!handoff->started && pool.IsStopRequested()) {
            handoff->abandoned = true;
            return false;
        }
        handoff->cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}
