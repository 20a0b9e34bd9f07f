#include "platform/IniFile.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::vector<std::string> ReadLines(const std::string& path, bool* ok) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Section name of a "[name]" line, or nothing.
std::optional<std::string> SectionOf(const std::string& line) {
    const std::string t = Trim(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return Trim(t.substr(1, t.size() - 2));
    return std::nullopt;
}

} // namespace

bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::string> ReadIniString(const std::string& path, const std::string& section,
                                         const std::string& key) {
    bool ok = false;
    const auto lines = ReadLines(path, &ok);
    if (!ok) return std::nullopt;
    bool inSection = false;
    for (const auto& line : lines) {
        if (auto s = SectionOf(line)) {
            inSection = SameName(*s, section);
            continue;
        }
        if (!inSection) continue;
        const auto eq = line.find('=');
        if (eq != std::string::npos && SameName(Trim(line.substr(0, eq)), key))
            return Trim(line.substr(eq + 1));
    }
    return std::nullopt;
}

int ReadIniInt(const std::string& path, const std::string& section, const std::string& key, int fallback) {
    const auto text = ReadIniString(path, section, key);
    if (!text) return fallback;
    return std::atoi(text->c_str());
}

bool WriteIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value) {
    return WriteIniStrings(path, section, {{key, value}});
}

bool WriteIniStrings(const std::string& path, const std::string& section,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
    bool ok = false;
    auto lines = ReadLines(path, &ok);
    const auto original = lines;
    for (const auto& [key, value] : entries) {
        const std::string entry = key + "=" + value;
        int sectionLine = -1;
        int lastInSection = -1;
        bool done = false;
        bool inSection = false;
        for (size_t i = 0; i < lines.size() && !done; ++i) {
            if (auto s = SectionOf(lines[i])) {
                inSection = SameName(*s, section);
                if (inSection && sectionLine < 0) sectionLine = lastInSection = static_cast<int>(i);
                continue;
            }
            if (!inSection) continue;
            if (!Trim(lines[i]).empty()) lastInSection = static_cast<int>(i);
            const auto eq = lines[i].find('=');
            if (eq != std::string::npos && SameName(Trim(lines[i].substr(0, eq)), key)) {
                if (Trim(lines[i].substr(eq + 1)) != value) lines[i] = entry;
                done = true;
            }
        }
        if (done) continue;
        if (sectionLine < 0) {
            lines.push_back("[" + section + "]");
            lines.push_back(entry);
        } else {
            lines.insert(lines.begin() + lastInSection + 1, entry);
        }
    }
    if (ok && lines == original) return true;
    std::ostringstream out;
    for (const auto& l : lines)
        out << l << "\r\n";
    const std::string temp = path + ".tmp";
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        if (!f) return false;
        f << out.str();
        f.flush();
        if (!f) {
            f.close();
            std::remove(temp.c_str());
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) std::remove(temp.c_str());
    return !ec;
}
