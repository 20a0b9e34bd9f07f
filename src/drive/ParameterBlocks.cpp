// The blocks of the parameter read-out. Kept apart from the transactions, which need Qt Core, so
// that the Windows port layer's test (tests/win32) reads the same blocks.
#include "drive/Transactions.h"

const ParameterBlock kParameterBlocks[kParameterBlockCount] = {
    {2, 0, 10, 0},     {2, 11, 40, 10},    {2, 53, 3, 50},    {2, 57, 11, 53},
    {2, 71, 22, 64},   {2, 94, 4, 86},     {2, 99, 4, 90},    {0, 0x100, 6, 0},
    {0, 0x10D, 11, 6}, {0, 0x11E, 16, 17}, {1, 0x200, 26, 0}, {1, 0x220, 8, 26},
};
