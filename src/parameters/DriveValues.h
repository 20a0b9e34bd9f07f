// The drive's parameter values as last read from it or last written to it, per row, beside the
// program's own value store. A row the drive has not reported yet in this run is "not known".
// Written by the worker after a successful transaction, read by the windows; every entry is one
// atomic word, so neither side takes a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "parameters/Catalogue.h"

class DriveValueRecord {
  public:
    DriveValueRecord(); // nothing known, not read

    bool IsKnown(ParameterGroup group, int row) const;
    // The drive's value; 0 when not known.
    int32_t Get(ParameterGroup group, int row) const;
    // The drive holds value in this row (a read or a write of it succeeded).
    void Set(ParameterGroup group, int row, int32_t value);
    // A read of all groups succeeded: every catalogued row takes the store's value.
    void TakeAllFrom(const ParameterValueStore& store);
    // True once a read of all groups has succeeded in this run.
    bool HasBeenRead() const { return m_read.load(); }
    // True when the row is known and the store holds a different value.
    bool Differs(const ParameterValueStore& store, ParameterGroup group, int row) const;
    // Back to nothing known (tests; a new drive).
    void Forget();
    // This row back to not known (a write to another drive on the line passed through it).
    void Forget(ParameterGroup group, int row);

  private:
    static constexpr int64_t kUnknown = INT64_MIN;
    std::atomic<int64_t> m_values[kParameterGroupCount][kStoreCapacity];
    std::atomic<bool> m_read{false};
};

extern DriveValueRecord g_DriveValues;
