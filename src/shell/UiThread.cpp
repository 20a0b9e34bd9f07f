#include "shell/UiThread.h"

#include <QMetaObject>
#include <QThread>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "link/SerialCommand.h"

namespace {
struct Handoff {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
    bool abandoned = false;
};
} // namespace

void PostToUiThread(QObject* context, std::function<void()> fn) {
    if (context) QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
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
    QMetaObject::invokeMethod(
        context,
        [handoff, fn] {
            {
                std::lock_guard<std::mutex> lock(handoff->mutex);
                if (handoff->abandoned) return;
                handoff->started = true;
            }
            fn();
            std::lock_guard<std::mutex> lock(handoff->mutex);
            handoff->done = true;
            handoff->cv.notify_all();
        },
        Qt::QueuedConnection);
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
