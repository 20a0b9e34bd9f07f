// Every crossing from another thread (the command worker, the update check) to the window thread.
// RunOnUiThreadAndWait runs work on the window thread and waits for it, the way a window message
// is sent synchronously: the caller blocks until the handler has returned. The wait gives up when
// the command worker is asked to stop, so that shutting down never deadlocks on a window that
// waits for the worker in turn.
#pragma once

#include <QObject>
#include <functional>

// Queues fn to context's thread, without waiting; it runs from that thread's event loop, also
// when called on that thread. fn does not run once context is gone.
void PostToUiThread(QObject* context, std::function<void()> fn);
// Runs fn on context's thread without waiting: at once when called on that thread, else queued.
void RunOnUiThread(QObject* context, std::function<void()> fn);

// Runs fn on context's thread. Returns true when fn ran, false when the wait was abandoned (fn
// then never runs). Called on context's own thread it simply runs fn.
bool RunOnUiThreadAndWait(QObject* context, const std::function<void()>& fn);
