/*
 * Each entry is an int64_t so that INT64_MIN can mark a row as not known, since no int32_t value
 * widens to it. Rows outside 0..kStoreCapacity-1 are ignored by Set and Forget and count as not
 * known.
 */
#include "parameters/DriveValues.h"

DriveValueRecord g_DriveValues;

DriveValueRecord::DriveValueRecord() {
    Forget();
}

bool DriveValueRecord::IsKnown(ParameterGroup group, int row) const {
    if (row < 0 || row >= kStoreCapacity) return false;
    return m_values[static_cast<int>(group)][row].load(std::memory_order_relaxed) != kUnknown;
}

int32_t DriveValueRecord::Get(ParameterGroup group, int row) const {
    if (!IsKnown(group, row)) return 0;
    return static_cast<int32_t>(m_values[static_cast<int>(group)][row].load(std::memory_order_relaxed));
}

void DriveValueRecord::Set(ParameterGroup group, int row, int32_t value) {
    if (row < 0 || row >= kStoreCapacity) return;
    m_values[static_cast<int>(group)][row].store(value, std::memory_order_relaxed);
}

void DriveValueRecord::TakeAllFrom(const ParameterValueStore& store) {
    for (int g = 0; g < kParameterGroupCount; ++g) {
        const auto pg = static_cast<ParameterGroup>(g);
        // Only catalogued rows are copied; rows beyond RowCount keep whatever they held.
        for (int r = 0; r < RowCount(pg); ++r)
            Set(pg, r, store.Get(pg, r));
    }
    // Set after every row is copied, so a reader that sees HasBeenRead true also sees the copied
    // values.
    m_read = true;
}

bool DriveValueRecord::Differs(const ParameterValueStore& store, ParameterGroup group, int row) const {
    // A row that is not known never counts as differing, whatever the store holds.
    return IsKnown(group, row) && Get(group, row) != store.Get(group, row);
}

void DriveValueRecord::Forget() {
    for (auto& group : m_values)
        for (auto& entry : group)
            entry.store(kUnknown, std::memory_order_relaxed);
    m_read = false;
}

void DriveValueRecord::Forget(ParameterGroup group, int row) {
    if (row < 0 || row >= kStoreCapacity) return;
    m_values[static_cast<int>(group)][row].store(kUnknown, std::memory_order_relaxed);
}
