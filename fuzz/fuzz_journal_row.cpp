// libFuzzer harness: the journal's readers of rows, snapshots and black boxes (see FuzzEntries.h).
#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!FuzzJournalRow(data, size)) __builtin_trap();
    return 0;
}
