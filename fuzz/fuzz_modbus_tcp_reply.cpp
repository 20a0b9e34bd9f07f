// libFuzzer harness: the Modbus TCP reply path (see FuzzEntries.h).
#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!FuzzModbusTcpReply(data, size)) __builtin_trap();
    return 0;
}
