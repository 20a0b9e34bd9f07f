// libFuzzer harness: the readers of a kept trace capture (see FuzzEntries.h).
#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!FuzzTraceCapture(data, size)) __builtin_trap();
    return 0;
}
