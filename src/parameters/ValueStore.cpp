#include "parameters/Catalogue.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

ParameterValueStore g_ParameterValues;

const char* GroupName(ParameterGroup group) {
    switch (group) {
    case ParameterGroup::P3:
        return "P3";
    case ParameterGroup::P4:
        return "P4";
    case ParameterGroup::PA:
        return "PA";
    }
    return "";
}

int GroupRegisterBase(ParameterGroup group) {
    switch (group) {
    case ParameterGroup::P3:
        return 0x100;
    case ParameterGroup::P4:
        return 0x200;
    case ParameterGroup::PA:
        return 0;
    }
    return 0;
}

int ParseParameterNumber(const char* numberText) {
    const char* hyphen = std::strchr(numberText, '-');
    return hyphen ? std::atoi(hyphen + 1) : 0;
}

int RegisterAddress(ParameterGroup group, int row) {
    return GroupRegisterBase(group) + ParseParameterNumber(GetParameterRow(group, row).number);
}

bool FindParameter(const std::string& numberText, ParameterGroup* group, int* row) {
    std::string upper = numberText;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (int g = 0; g < kParameterGroupCount; ++g) {
        const auto pg = static_cast<ParameterGroup>(g);
        for (int r = 0; r < RowCount(pg); ++r) {
            if (upper == GetParameterRow(pg, r).number) {
                *group = pg;
                *row = r;
                return true;
            }
        }
    }
    return false;
}

int32_t ClampToRow(ParameterGroup group, int row, int64_t value) {
    const ParameterRow& r = GetParameterRow(group, row);
    return static_cast<int32_t>(std::clamp<int64_t>(value, r.minimum, r.maximum));
}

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
        for (int r = 0; r < kStoreCapacity; ++r)
            m_values[g][r].store(r < RowCount(pg) ? GetParameterRow(pg, r).factoryDefault : 0,
                                 std::memory_order_relaxed);
    }
}
