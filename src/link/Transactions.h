// The four transactions with the drive behind the queued commands. Each returns 1 on success
// and 0 on failure and runs on the worker thread with the port lock held.
#pragma once

#include <cstdint>

#include "parameters/DriveRows.h"

struct ParameterBlock {
    int group; // ParameterGroup code
    int firstRegister;
    int count;
    int firstRow;
};

constexpr int kParameterBlockCount = 12;
extern const ParameterBlock kParameterBlocks[kParameterBlockCount];

int ReadAllParameters();
int ReadMonitorBlock();
int ProbeLink();
int WriteParameter(int row, int group);
// Reads count registers from first into out (sign-extended); the port stays open. Used by the
// command-line tool's single reads and read-backs.
int ReadRegisters(int first, int count, int32_t* out);

constexpr int kSoftResetRow = kPaSoftResetRow;   // PA-60
extern const char* const kMonitorReadFailedText; // "监控数据读取失败"
