// Reading and writing keys of an INI file in place, in the manner of the Windows profile
// functions: other sections, keys and lines are kept as they are.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

bool FileExists(const std::string& path);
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
