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

    // supplied[g][row]: the row's value came from a parameter file (set by ParseParameterText;
    // empty or false elsewhere).
    std::array<std::vector<bool>, kParameterGroupCount> supplied;

    int32_t Get(ParameterGroup group, int row) const { return values[static_cast<int>(group)][row]; }
    bool Supplied(ParameterGroup group, int row) const {
        const auto& s = supplied[static_cast<int>(group)];
        return row >= 0 && row < static_cast<int>(s.size()) && s[row];
    }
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
// *set holds on entry; the rows it does mention are marked in set->supplied. The whole document
// is checked before anything is taken over: on failure (unreadable file, not well-formed, a DTD,
// wrong document element, a group missing) *set is left unchanged, false is returned and *error
// (when given) says what is wrong and where ("line 3, column 7: ...", "no group P4 after P3").
//
// The entries themselves are read tolerantly, as the window has always read them: an id like
// atoi, a value like strtoul in base 16, a later duplicate replacing an earlier one, an id outside
// the group ignored. When entryFaults is given, every DATA element of a group that does not hold
// exactly an "id" (the decimal number of a row of its group, not given before in that group)
// and a "value" (one to eight hexadecimal digits), and every other element inside a group, is
// described there, one text each: "line 5: PA-5: value \"12zz\" is not one to eight hexadecimal
// digits". The command-line tool refuses a file with any such entry.
bool ParseParameterText(const std::string& bytes, ParameterSet* set, std::string* error = nullptr,
                        std::vector<std::string>* entryFaults = nullptr);
// The file must be a regular file of at most kMaxParameterFileSize bytes; anything else (a
// device, a FIFO, a folder, a huge file) is refused before a byte is read.
bool ParseParameterFile(const std::string& path, ParameterSet* set, std::string* error = nullptr,
                        std::vector<std::string>* entryFaults = nullptr);

// A saved file is about 5.5 KB; anything beyond this is not a parameter file.
constexpr long long kMaxParameterFileSize = 1024 * 1024;

// Reads a parameter file into the store; on failure the store is left completely unchanged.
// *unreadEntries (when given) counts the entries that were not read as written (see entryFaults
// above): the window says how many there were.
bool LoadParameterFile(const std::string& path, int* unreadEntries = nullptr);
