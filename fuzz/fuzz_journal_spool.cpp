// libFuzzer harness: the journal's spool line reader (see FuzzEntries.h).
#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!FuzzJournalSpool(data, size)) __builtin_trap();
    return 0;
}
