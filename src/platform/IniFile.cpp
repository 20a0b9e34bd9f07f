/*
 * Reads and rewrites INI settings files as lists of lines. ReadLines loads a bounded regular file,
 * strips a UTF-8 byte-order mark or converts UTF-16 to UTF-8, and reports which encoding it found.
 * The readers scan those lines for a "[section]" header and "key=value" lines, matching names
 * without regard to letter case. WriteIniStrings edits the same line list in place, then encodes
 * the text back in the file's original encoding with CRLF line ends. It replaces the file through
 * a temporary and a rename.
 */
#include "platform/IniFile.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// Characters are tested as unsigned char, so UTF-8 bytes above 0x7F never reach isspace as
// negative values.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// Compares section and key names byte by byte, ignoring case; names of different lengths never
// match.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// How a settings file is encoded, so that a rewrite keeps it that way.
enum class TextEncoding { Utf8, Utf8Bom, Utf16Le, Utf16Be };

// Appends the UTF-8 form of one code point.
void AppendUtf8(std::string& out, uint32_t cp) {
    // The range picks the 1 to 4 byte form; for example U+00E9 is below 0x800 and becomes 0xC3
    // 0xA9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16 text (after its byte-order mark) as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const std::string& bytes, size_t start, bool bigEndian) {
    std::string out;
    auto unit = [&](size_t i) {
        const auto a = static_cast<uint8_t>(bytes[i]), b = static_cast<uint8_t>(bytes[i + 1]);
        return static_cast<uint32_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
    };
    // Steps one two-byte unit at a time; an odd last byte is dropped.
    for (size_t i = start; i + 1 < bytes.size(); i += 2) {
        uint32_t cp = unit(i);
        // A high surrogate pairs only when a whole next unit exists; D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < bytes.size()) {
            const uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            } else {
                cp = 0xFFFD;
            }
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::string Utf8ToUtf16(const std::string& text, bool bigEndian) {
    std::string out;
    auto put = [&](uint32_t u) {
        const auto hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    };
    // The byte-order mark goes first, in the chosen byte order, so that ReadLines recognises the
    // rewritten file as UTF-16 again.
    put(0xFEFF);
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<uint8_t>(text[i]);
        uint32_t cp = 0xFFFD;
        size_t n = 1;
        // The lead byte chooses the sequence length. A stray continuation byte, or a sequence cut
        // off at the end, becomes U+FFFD and advances one byte.
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < text.size()) {
            cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
            n = 2;
        } else if ((c >> 4) == 14 && i + 2 < text.size()) {
            cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
            n = 3;
        } else if ((c >> 3) == 30 && i + 3 < text.size()) {
            cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) |
                 (text[i + 3] & 0x3F);
            n = 4;
        }
        i += n;
        // Code points beyond U+FFFF are split into a surrogate pair; 0x1F600 gives D83D DE00.
        if (cp >= 0x10000) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

// Paths are UTF-8 throughout the program. Handed over as a narrow string, Windows would take one
// in the ANSI code page, and a folder named in Chinese would not be found.
std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The file's lines as UTF-8 text: a UTF-8 byte-order mark is dropped, UTF-16 with a byte-order
// mark (as Windows editors save it) is converted. *ok is false when the file cannot be read, with
// the reason in *why (empty when it does not exist). Only a regular file of at most
// kMaxIniFileSize bytes is read: a FIFO would block, a device or a huge file never end.
std::vector<std::string> ReadLines(const std::string& path, bool* ok, TextEncoding* encoding = nullptr,
                                   std::string* why = nullptr) {
    std::vector<std::string> lines;
    auto fail = [&](const std::string& reason) {
        *ok = false;
        if (why) *why = reason;
        return lines;
    };
    // A missing file, or a status that cannot be taken, fails with an empty reason. Callers read
    // that as "no file" rather than as an error.
    std::error_code ec;
    const auto status = std::filesystem::status(PathOf(path), ec);
    if (ec || !std::filesystem::exists(status)) return fail("");
    if (!std::filesystem::is_regular_file(status)) return fail("not a regular file");
    const auto size = std::filesystem::file_size(PathOf(path), ec);
    const std::string tooLarge = "larger than " + std::to_string(kMaxIniFileSize / 1024) + " KiB";
    if (ec) return fail("cannot be read");
    if (size > static_cast<std::uintmax_t>(kMaxIniFileSize)) return fail(tooLarge);
    std::ifstream in(PathOf(path), std::ios::binary);
    if (!in) return fail("cannot be read: " + std::generic_category().message(errno));
    // The file may have grown since it was looked at: never read beyond the limit.
    std::string bytes(static_cast<std::size_t>(kMaxIniFileSize) + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return fail("cannot be read");
    // gcount is what was really read. Reaching end of file sets failbit but not badbit, so only
    // bad counts as an error.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > static_cast<std::size_t>(kMaxIniFileSize)) return fail(tooLarge);
    *ok = true;
    TextEncoding enc = TextEncoding::Utf8;
    // Each check tests for a prefix at position 0. The encoding found is handed back so that
    // WriteIniStrings writes the same form.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
        enc = TextEncoding::Utf8Bom;
        bytes.erase(0, 3);
    } else if (bytes.rfind("\xFF\xFE", 0) == 0) {
        enc = TextEncoding::Utf16Le;
        bytes = Utf16ToUtf8(bytes, 2, false);
    } else if (bytes.rfind("\xFE\xFF", 0) == 0) {
        enc = TextEncoding::Utf16Be;
        bytes = Utf16ToUtf8(bytes, 2, true);
    }
    if (encoding) *encoding = enc;
    std::istringstream text(bytes);
    std::string line;
    // getline splits on LF; a trailing CR is removed so that CRLF files give the same lines.
    while (std::getline(text, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A file that exists and may not be written: no write permission bit at all, or the system
// refuses writing to it.
bool IsReadOnlyFile(const std::string& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(PathOf(path), ec);
    if (ec || !std::filesystem::exists(st)) return false;
    using std::filesystem::perms;
    // When nobody has a write bit, the file is read-only without further checks; otherwise POSIX
    // systems ask access(), which uses the real user and group ids.
    if ((st.permissions() & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none)
        return true;
#ifndef _WIN32
    return access(path.c_str(), W_OK) != 0;
#else
    return false;
#endif
}

// Section name of a "[name]" line, or nothing.
std::optional<std::string> SectionOf(const std::string& line) {
    const std::string t = Trim(line);
    // Trims the whole line before looking for the brackets, and trims the name inside as well: "
    // [ Main ] " gives "Main".
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return Trim(t.substr(1, t.size() - 2));
    return std::nullopt;
}

} // namespace

bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(PathOf(path), ec);
}

std::optional<std::string> ReadIniString(const std::string& path, const std::string& section,
                                         const std::string& key) {
    bool ok = false;
    // Any failure, including a missing or unreadable file, gives nothing, as does a missing key.
    const auto lines = ReadLines(path, &ok);
    if (!ok) return std::nullopt;
    bool inSection = false;
    for (const auto& line : lines) {
        // The flag is switched on or off by each header. Keys are therefore searched in every
        // block with the matching name, and the first match in file order wins.
        if (auto s = SectionOf(line)) {
            inSection = SameName(*s, section);
            continue;
        }
        if (!inSection) continue;
        const auto eq = line.find('=');
        // Only the first '=' splits the line, so a value may contain '='; lines without '=' never
        // match.
        if (eq != std::string::npos && SameName(Trim(line.substr(0, eq)), key))
            return Trim(line.substr(eq + 1));
    }
    return std::nullopt;
}

std::optional<std::map<std::string, std::string>>
ReadIniSection(const std::string& path, const std::string& section, std::string* why) {
    bool ok = false;
    std::string reason;
    const auto lines = ReadLines(path, &ok, nullptr, &reason);
    std::map<std::string, std::string> keys;
    if (!ok) {
        if (reason.empty()) return keys; // no file: every key is missing
        if (why) *why = reason;
        return std::nullopt;
    }
    bool inSection = false;
    for (const auto& line : lines) {
        if (auto s = SectionOf(line)) {
            inSection = SameName(*s, section);
            continue;
        }
        if (!inSection) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = Trim(line.substr(0, eq));
        // Upper-casing lets callers look keys up in one fixed case. emplace never overwrites, so a
        // later duplicate is dropped.
        for (char& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        keys.emplace(name, Trim(line.substr(eq + 1)));
    }
    return keys;
}

int ReadIniInt(const std::string& path, const std::string& section, const std::string& key, int fallback) {
    const auto text = ReadIniString(path, section, key);
    if (!text) return fallback;
    // atoi reads leading digits only: "12abc" gives 12 and "abc" gives 0, not fallback; only a
    // missing key falls back.
    return std::atoi(text->c_str());
}

bool WriteIniString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value) {
    return WriteIniStrings(path, section, {{key, value}});
}

bool WriteIniStrings(const std::string& path, const std::string& section,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
    bool ok = false;
    TextEncoding encoding = TextEncoding::Utf8;
    std::string why;
    auto lines = ReadLines(path, &ok, &encoding, &why);
    // A file that is there but cannot be read is never replaced by the few keys written here.
    if (!ok && !why.empty()) return false;
    // The untouched copy lets the rewrite be skipped when every entry already holds its value.
    const auto original = lines;
    for (const auto& [key, value] : entries) {
        const std::string entry = key + "=" + value;
        // Each entry rescans the lines as edited by the entries before it, so a section appended
        // for the first key is found for the next one.
        int sectionLine = -1;
        int lastInSection = -1;
        bool done = false;
        bool inSection = false;
        for (size_t i = 0; i < lines.size() && !done; ++i) {
            if (auto s = SectionOf(lines[i])) {
                inSection = SameName(*s, section);
                // lastInSection starts at the first matching header and follows each non-blank
                // line of every matching block. A new key therefore lands after the section's last
                // line, ahead of blank lines that separate it from the next section.
                if (inSection && sectionLine < 0) sectionLine = lastInSection = static_cast<int>(i);
                continue;
            }
            if (!inSection) continue;
            if (!Trim(lines[i]).empty()) lastInSection = static_cast<int>(i);
            const auto eq = lines[i].find('=');
            if (eq != std::string::npos && SameName(Trim(lines[i].substr(0, eq)), key)) {
                // A key that already holds the value (compared after trimming) keeps its line as
                // written, spacing included.
                if (Trim(lines[i].substr(eq + 1)) != value) lines[i] = entry;
                done = true;
            }
        }
        if (done) continue;
        // Example: writing Baud=9600 to a file without [Port] appends "[Port]" and "Baud=9600" at
        // the end. If [Port] holds only "Parity=0", the new line goes right after that line.
        if (sectionLine < 0) {
            lines.push_back("[" + section + "]");
            lines.push_back(entry);
        } else {
            lines.insert(lines.begin() + lastInSection + 1, entry);
        }
    }
    // A missing file leaves ok false, so it is written (and so created) even when nothing changed.
    if (ok && lines == original) return true;
    // A read-only file is left as it is: replacing it by a new file would defeat its protection.
    if (IsReadOnlyFile(path)) return false;
    std::string text;
    // Lines are joined with CRLF whatever the file used before.
    for (const auto& l : lines)
        text += l + "\r\n";
    std::ostringstream out;
    if (encoding == TextEncoding::Utf8Bom)
        out << "\xEF\xBB\xBF" << text;
    else if (encoding == TextEncoding::Utf16Le)
        out << Utf8ToUtf16(text, false);
    else if (encoding == TextEncoding::Utf16Be)
        out << Utf8ToUtf16(text, true);
    else
        out << text;
    // The text goes to path + ".tmp" first and is renamed over path, so a failed write leaves path
    // as it was.
    const std::filesystem::path temp = PathOf(path + ".tmp");
    std::error_code ec;
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        if (!f) return false;
        f << out.str();
        // Flushing inside the block reveals a write error while the temporary can still be removed
        // and false returned.
        f.flush();
        if (!f) {
            f.close();
            std::filesystem::remove(temp, ec);
            return false;
        }
    }
    std::filesystem::rename(temp, PathOf(path), ec);
    // A failed rename removes the temporary; path is left untouched.
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
    }
    return !ec;
}
