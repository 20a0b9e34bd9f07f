// Lists of bus addresses as people type them: "1,2,5-8".
#pragma once

#include <string>
#include <string_view>
#include <vector>

constexpr int kFirstSlaveAddress = 1;
constexpr int kLastSlaveAddress = 247;

// Parses comma-separated addresses and ranges A-B (each 1..247, A <= B) into the addresses in the
// order given, each once. False with the reason in *why for an empty list, a part that is not a
// number or a range, an address out of 1..247, or a range that runs backwards.
bool ParseSlaveList(std::string_view text, std::vector<int>* slaves, std::string* why = nullptr);
