/*
 * Holds the process-wide map from a (group, row) pair to the cause of that row's last failed
 * write. Every method takes the one mutex, so the worker and the windows can call it from their
 * own threads.
 */
#include "drive/RowFailures.h"

RowFailureRecord g_RowFailures;

void RowFailureRecord::WriteFailed(ParameterGroup group, int row, const std::string& cause) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A later failure replaces the earlier cause.
    m_causes[{static_cast<int>(group), row}] = cause;
}

void RowFailureRecord::Succeeded(ParameterGroup group, int row) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Erasing a row with no mark does nothing.
    if (!m_causes.empty()) m_causes.erase({static_cast<int>(group), row});
}

std::string RowFailureRecord::Cause(ParameterGroup group, int row) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_causes.find({static_cast<int>(group), row});
    return it == m_causes.end() ? std::string() : it->second;
}

bool RowFailureRecord::Any() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_causes.empty();
}

void RowFailureRecord::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_causes.clear();
}
