/*
 * Turns the lines the command-line tool prints back into StatusLine, ParameterDifference and
 * DownloadLine values. Each parser splits the line at blanks, reads the address from the first
 * word and the fixed fields from the last words, and cuts the label from the text between them, so
 * a label may hold blanks. A line that does not match gives nullopt.
 */
#include "plantwindow/PlantToolOutput.h"

#include <sstream>

#include "parameters/Catalogue.h"
#include "platform/NumberText.h"

namespace plant {

namespace {

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

bool Number(const std::string& text, int* out) {
    long long n = 0;
    // The range check also refuses -2147483648, so only ±2147483647 pass.
    if (!ParseWholeInteger(text, &n) || n < -2147483647LL || n > 2147483647LL) return false;
    *out = static_cast<int>(n);
    return true;
}

// "key=value" with a whole number (or "-" when dash is allowed: *known false).
bool Field(const std::string& word, const char* key, int* value, bool* known = nullptr) {
    const std::string head = std::string(key) + "=";
    if (word.rfind(head, 0) != 0) return false;
    const std::string text = word.substr(head.size());
    // "-" counts only where the caller passes known; then value is left as it was. Without known,
    // "-" reaches Number and fails.
    if (known && text == "-") {
        *known = false;
        return true;
    }
    if (known) *known = true;
    return Number(text, value);
}

// The label between the address and the last n words of the line.
std::string Label(const std::string& line, const std::vector<std::string>& words, size_t tail) {
    const size_t start = line.find(words[0]) + words[0].size();
    size_t end = line.size();
    // Each tail word is searched backwards from just before the previous match. For "7 Pump A
    // online alarm=- differs=2" with tail 3, end stops at "online" and the label is "Pump A".
    for (size_t i = 0; i < tail; ++i)
        end = line.rfind(words[words.size() - 1 - i], end - 1);
    if (end <= start) return {};
    std::string label = line.substr(start, end - start);
    const auto first = label.find_first_not_of(' ');
    const auto last = label.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : label.substr(first, last - first + 1);
}

} // namespace

std::optional<StatusLine> ParseStatusLine(const std::string& line) {
    const auto words = Words(line);
    // A line starting with a blank is refused, so a difference line is never read as a status
    // line.
    if (words.size() < 4 || line.empty() || line[0] == ' ') return std::nullopt;
    StatusLine s;
    const std::string& state = words[words.size() - 3];
    if (!Number(words[0], &s.address) || (state != "online" && state != "offline")) return std::nullopt;
    s.online = state == "online";
    bool alarmKnown = false;
    if (!Field(words[words.size() - 2], "alarm", &s.alarm, &alarmKnown)) return std::nullopt;
    if (!Field(words[words.size() - 1], "differs", &s.differs, &s.valuesRead)) return std::nullopt;
    s.label = Label(line, words, 3);
    return s;
}

std::optional<ParameterDifference> ParseDifferenceLine(const std::string& line) {
    const auto words = Words(line);
    // Exactly three words after two leading blanks.
    if (words.size() != 3 || line.rfind("  ", 0) != 0) return std::nullopt;
    ParameterDifference d{};
    // Unknown parameter names are refused.
    if (!FindParameter(words[0].c_str(), &d.group, &d.row)) return std::nullopt;
    int reference = 0, drive = 0;
    if (!Field(words[1], "reference", &reference) || !Field(words[2], "drive", &drive)) return std::nullopt;
    d.reference = reference;
    d.drive = drive;
    return d;
}

std::optional<DownloadLine> ParseDownloadLine(const std::string& line) {
    const auto words = Words(line);
    // Five words are the least that holds the address, the three counts and the result; the label
    // may be empty.
    if (words.size() < 5) return std::nullopt;
    DownloadLine d;
    d.result = words.back();
    if (d.result != "equal" && d.result != "differs" && d.result != "offline") return std::nullopt;
    const size_t n = words.size();
    if (!Number(words[0], &d.address) || !Field(words[n - 4], "written", &d.written) ||
        !Field(words[n - 3], "verified", &d.verified) || !Field(words[n - 2], "failed", &d.failed))
        return std::nullopt;
    d.label = Label(line, words, 4);
    return d;
}

} // namespace plant
