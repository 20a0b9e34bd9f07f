// Opening a document with the desktop's own viewer for its type (the "open" verb of the shell).
#pragma once

#include <QString>

#include <functional>

// Asks the desktop to show the file in the viewer associated with its type, in a normal window.
// Returns false when the file does not exist or no viewer could be started; shows nothing either
// way.
bool ShellOpenDocument(const QString& path);

// For tests: replaces the desktop with a function that receives each path; an empty one restores
// the desktop.
void SetShellOpenHookForTesting(std::function<bool(const QString& path)> hook);
