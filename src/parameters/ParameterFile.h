// The XML parameter file: the three groups of the value store written as one document, and
// such a document read back, all or nothing.
#pragma once

#include "parameters/Catalogue.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// A complete set of parameter values outside the store: values[g][row] for group code g, with
// RowCount(g) entries per group.
struct ParameterSet {
    std::array<std::vector<int32_t>, kParameterGroupCount> values;

    static ParameterSet FromStore(); // the store's current values
    static ParameterSet FactoryDefaults();
    void ApplyToStore() const;

    int32_t Get(ParameterGroup group, int row) const { return values[static_cast<int>(group)][row]; }
    void Set(ParameterGroup group, int row, int32_t value) { values[static_cast<int>(group)][row] = value; }
};

// The exact bytes of a parameter file: 170 lines, each ending with CR LF, values as "%08X".
std::string FormatParameterFile(const ParameterSet& set);
// The same for the store's current values.
std::string FormatParameterFile();

// Writes the store's values to path (UTF-8) through a temporary file in the same directory that
// then replaces the target, so a failed save leaves an existing file untouched. False on failure.
bool SaveParameterFile(const std::string& path);

// Reads a parameter document into *set. Rows that the document does not mention keep the values
// *set holds on entry. The whole document is checked before anything is taken over: on failure
// (unreadable file, not well-formed, a DTD, wrong document element, a group missing) *set is
// left unchanged and false is returned.
bool ParseParameterText(const std::string& bytes, ParameterSet* set);
bool ParseParameterFile(const std::string& path, ParameterSet* set);

// Reads a parameter file into the store; on failure the store is left completely unchanged.
bool LoadParameterFile(const std::string& path);
