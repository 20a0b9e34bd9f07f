// Where the running executable lies: its settings, help documents, update library and crash
// dumps are kept beside it.
#pragma once

#include <string>

// The directory of the running executable, without a trailing separator.
std::string GetExeDirectory();
