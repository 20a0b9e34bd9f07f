// libFuzzer harness: the settings-file reader and writer (see FuzzEntries.h).
#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!FuzzIniFile(data, size)) __builtin_trap();
    return 0;
}
