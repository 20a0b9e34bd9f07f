// Numbers typed or stored as text, read the way the C library's decimal conversion reads them.
#pragma once

#include <cstdint>
#include <string_view>

// The integer a text begins with: leading white space (blank, tab, line feed, vertical tab, form
// feed, carriage return), an optional sign, then decimal digits up to the first other character;
// no digits give 0. Digit runs beyond 64 bits saturate, so they clamp like any other number out
// of range instead of wrapping.
int64_t LeadingDecimal(std::string_view text);

// A whole text that is exactly one integer: an optional sign, then decimal digits (or, with
// allowHex, "0x" and hexadecimal digits), nothing before or after. False for anything else,
// including a number beyond 64 bits. Used for command-line options and settings values.
bool ParseWholeInteger(std::string_view text, long long* value, bool allowHex = false);
