/*
 * Splits a typed address list on commas and reads each part as one address or a range A-B. Each
 * address is checked against 1..247 and collected in the order given, with repeats dropped. The
 * first bad part ends the parse with its reason.
 */
#include "drive/SlaveList.h"

#include <algorithm>

#include "platform/NumberText.h"

namespace {

bool ParseAddress(std::string_view text, int* address, std::string* why) {
    long long n = 0;
    if (!ParseWholeInteger(text, &n)) {
        if (why) *why = "not an address: '" + std::string(text) + "'";
        return false;
    }
    if (n < kFirstSlaveAddress || n > kLastSlaveAddress) {
        // The reason quotes the part as typed, not the parsed number.
        if (why) *why = "address " + std::string(text) + " is outside 1 to 247";
        return false;
    }
    *address = static_cast<int>(n);
    return true;
}

} // namespace

bool ParseSlaveList(std::string_view text, std::vector<int>* slaves, std::string* why) {
    std::vector<int> out;
    if (text.empty()) {
        if (why) *why = "no address given";
        return false;
    }
    size_t start = 0;
    // The <= lets the part after the last comma, or a text with no comma, be parsed too.
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view part = text.substr(start, comma - start);
        // A leading minus belongs to no range; "-3" is refused as a number below.
        const size_t dash = part.find('-', 1);
        int first = 0, last = 0;
        if (dash == std::string_view::npos) {
            if (!ParseAddress(part, &first, why)) return false;
            last = first;
        } else {
            if (!ParseAddress(part.substr(0, dash), &first, why) ||
                !ParseAddress(part.substr(dash + 1), &last, why))
                return false;
            if (last < first) {
                if (why) *why = "range " + std::string(part) + " runs backwards";
                return false;
            }
        }
        for (int a = first; a <= last; ++a)
            if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
        start = comma + 1;
    }
    *slaves = std::move(out);
    return true;
}
