// libFuzzer harness: the parameter-file loader (see FuzzEntries.h).
#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!FuzzParameterFile(data, size)) __builtin_trap();
    return 0;
}
