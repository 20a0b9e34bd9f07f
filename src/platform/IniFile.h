// Reading and writing keys of an INI file in place, in the manner of the Windows profile
// functions: other sections, keys and lines are kept as they are.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A settings file is a few hundred bytes; a larger one than this is not read (nor rewritten).
constexpr long long kMaxIniFileSize = 1024 * 1024;

bool FileExists(const std::string& path);
// Every key of one section, its name in upper case, in one reading of the file (the first of
// a key given twice counts). Nothing, with *why (when given) saying the reason, when the file
// exists but cannot be read: not a regular file, larger than kMaxIniFileSize, no permission. A
// missing file is an empty section without a reason.
std::optional<std::map<std::string, std::string>>
ReadIniSection(const std::string& path, const std::string& section, std::string* why = nullptr);
// The key's text, or nothing when the file, the section or the key is missing.
std::optional<std::string> ReadIniString(const std::string& path, const std::string& section,
                                         const std::string& key);
// The key as a decimal integer (leading digits, like the profile functions), or fallback.
int ReadIniInt(const std::string& path, const std::string& section, const std::string& key, int fallback);
// Sets the key, adding the section or key when missing; creates the file when it does not
// exist. Replaces the file atomically. Returns false on failure.
bool WriteIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value);
// Sets several keys of one section in one rewrite; leaves the file untouched when every key
// already holds its value.
bool WriteIniStrings(const std::string& path, const std::string& section,
                     const std::vector<std::pair<std::string, std::string>>& entries);
