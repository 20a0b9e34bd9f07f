/*
 * Keeps the global parameter values as relaxed atomics, one array per group, filled with the
 * catalogue's factory defaults on construction and by ResetToDefaults.
 */
#include "parameters/Catalogue.h"

ParameterValueStore g_ParameterValues;

ParameterValueStore::ParameterValueStore() {
    ResetToDefaults();
}

int32_t ParameterValueStore::Get(ParameterGroup group, int row) const {
    return m_values[static_cast<int>(group)][row].load(std::memory_order_relaxed);
}

void ParameterValueStore::Set(ParameterGroup group, int row, int32_t value) {
    m_values[static_cast<int>(group)][row].store(value, std::memory_order_relaxed);
}

void ParameterValueStore::ResetToDefaults() {
    for (int g = 0; g < kParameterGroupCount; ++g) {
        const auto pg = static_cast<ParameterGroup>(g);
        // Every slot up to the capacity is written, and slots past the group's catalogue rows get
        // 0.
        for (int r = 0; r < kStoreCapacity; ++r)
            m_values[g][r].store(r < RowCount(pg) ? GetParameterRow(pg, r).factoryDefault : 0,
                                 std::memory_order_relaxed);
    }
}
