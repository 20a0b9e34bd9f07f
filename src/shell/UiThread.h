// Runs work on the window thread from the worker and waits for it, the way a window message is
// sent synchronously: the caller blocks until the handler has returned. The wait gives up when
// the command worker is asked to stop, so that shutting down never deadlocks on a window that
// waits for the worker in turn.
#pragma once

#include <QObject>
#include <functional>

// Runs fn on context's thread. Returns true when fn ran, false when the wait was abandoned (fn
// then never runs). Called on context's own thread it simply runs fn.
bool RunOnUiThreadAndWait(QObject* context, const std::function<void()>& fn);
