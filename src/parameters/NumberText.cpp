/*
 * Skips white space and one sign, then folds digits into an int64_t up to the first non-digit,
 * clamping at its limits rather than wrapping.
 */
#include "parameters/NumberText.h"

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
        // Example: after -922337203685477580, digit 8 gives exactly INT64_MIN, while digit 9 fails
        // the test and clamps; a clamped value stays clamped for any further digits.
        if (negative)
            value = value < (kMin + digit) / 10 ? kMin : value * 10 - digit;
        else
            value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}
