// The built-in catalogue of the drive's parameter groups and the parameter value store.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

enum class ParameterGroup : int { P3 = 0, P4 = 1, PA = 2 };

constexpr int kParameterGroupCount = 3;
constexpr int kStoreCapacity = 1024; // rows of room per group in the value store

// One constant catalogue row. Texts are UTF-8; "\n" separates lines.
struct ParameterRow {
    const char* number;      // "P3-13", "PA-102"
    const char* name;        // shown in the grid's name column
    const char* description; // shown beside the grid when the row is selected
    int32_t minimum;         // inclusive range that edits are clamped into
    int32_t maximum;
    int32_t factoryDefault;
};

// 33, 34 or 94.
int RowCount(ParameterGroup group);
// The catalogue row; row must lie in 0..RowCount(group)-1.
const ParameterRow& GetParameterRow(ParameterGroup group, int row);
// "P3", "P4" or "PA".
const char* GroupName(ParameterGroup group);
// 0x100, 0x200 or 0.
int GroupRegisterBase(ParameterGroup group);
// The decimal number after the hyphen: "PA-102" gives 102.
int ParseParameterNumber(const char* numberText);
// Holding register of a row: group base + parameter number.
int RegisterAddress(ParameterGroup group, int row);
// Looks a parameter up by its number text ("pa-5" and "PA-5" alike); false when it has no row.
bool FindParameter(const std::string& numberText, ParameterGroup* group, int* row);
// Clamps a value into the row's catalogue range.
int32_t ClampToRow(ParameterGroup group, int row, int64_t value);

// The program's current copy of every catalogued parameter's value. Each entry is one
// 32-bit word read and written whole by both threads without a lock.
class ParameterValueStore {
  public:
    ParameterValueStore(); // every entry starts at its row's factory default
    int32_t Get(ParameterGroup group, int row) const;
    void Set(ParameterGroup group, int row, int32_t value);
    void ResetToDefaults();

  private:
    std::atomic<int32_t> m_values[kParameterGroupCount][kStoreCapacity];
};

extern ParameterValueStore g_ParameterValues;
