// The rows whose last write failed, with the cause, which the pages mark: noted by the
// transactions, asked by the windows.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "parameters/Catalogue.h"

// Rows whose last write failed, with the cause in the window's words. The worker notes every write
// and every read of a row; the windows ask. Guarded by a lock: both threads use it.
class RowFailureRecord {
  public:
    void WriteFailed(ParameterGroup group, int row, const std::string& cause);
    // A write or read of the row succeeded: its mark goes.
    void Succeeded(ParameterGroup group, int row);
    // The cause of the row's failed write; empty when its last write or read succeeded.
    std::string Cause(ParameterGroup group, int row) const;
    bool Any() const;
    void Clear();

  private:
    mutable std::mutex m_mutex;
    std::map<std::pair<int, int>, std::string> m_causes;
};
extern RowFailureRecord g_RowFailures;
