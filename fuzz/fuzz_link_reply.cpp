// libFuzzer harness: the link's reply checking and decoding (see FuzzEntries.h).
#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!FuzzLinkReply(data, size)) __builtin_trap();
    return 0;
}
