/*
 * Turns text into 64-bit integers in two ways. LeadingDecimal is lenient: it takes the digits a
 * text begins with and clamps on overflow. ParseWholeInteger is strict: it refuses any stray
 * character or overflow.
 */
#include "platform/NumberText.h"

#include <limits>

int64_t LeadingDecimal(std::string_view text) {
    size_t i = 0;
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulate towards the sign so that the most negative number fits as well.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // The bound is checked before multiplying, so value * 10 never overflows. Once a bound is
        // reached, each further digit keeps it there: twenty nines give kMax.
        if (negative)
            value = value < (kMin + digit) / 10 ? kMin : value * 10 - digit;
        else
            value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

bool ParseWholeInteger(std::string_view text, long long* value, bool allowHex) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int base = 10;
    if (allowHex && i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A lone sign, an empty text or a bare "0x" has no digits and is refused.
    if (i >= text.size()) return false;
    unsigned long long magnitude = 0;
    // kLimit is 2^63, the magnitude of long long's minimum. Accumulating unsigned up to it lets
    // "-9223372036854775808" parse; the same magnitude without a minus sign is rejected below.
    constexpr unsigned long long kLimit =
        static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0) return false;
        // Stops before the magnitude could pass kLimit, so the unsigned value never wraps.
        if (magnitude > (kLimit - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) return false;
        magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    if (!negative && magnitude == kLimit) return false;
    *value = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
    return true;
}
