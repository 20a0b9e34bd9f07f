// Numbers typed or stored as text, read the way the C library's decimal conversion reads them.
#pragma once

#include <cstdint>
#include <string_view>

// The integer a text begins with: leading white space (blank, tab, line feed, vertical tab, form
// feed, carriage return), an optional sign, then decimal digits up to the first other character;
// no digits give 0. Digit runs beyond 64 bits saturate, so they clamp like any other number out
// of range instead of wrapping.
int64_t LeadingDecimal(std::string_view text);
