// The four transactions with the drive behind the queued commands, and the tool's single reads
// and writes. Each runs on the worker thread (or the tool's only thread) with the port lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/LinkFailure.h"
#include "link/ReplyCheck.h"
#include "link/WriteSource.h"

#include "parameters/DriveRows.h"

struct ParameterBlock {
    int group; // ParameterGroup code
    int firstRegister;
    int count;
    int firstRow;
};

constexpr int kParameterBlockCount = 12;
extern const ParameterBlock kParameterBlocks[kParameterBlockCount];

// The transactions themselves: each hands back its failure (a default value when it succeeded).
LinkFailure TryReadAllParameters();
LinkFailure TryReadMonitorBlock();
LinkFailure TryProbeLink();
// Writes the store's value of the row. The write (or its failure) is reported to the journal's
// recorder (LinkRecorder.h) with source before this returns.
LinkFailure TryWriteParameter(int row, int group, WriteSource source);
// Reads count registers from first into out (sign-extended); the port stays open. Used by the
// command-line tool's single reads and read-backs.
LinkFailure TryReadRegisters(int first, int count, int32_t* out);
// Reads count registers from first (sign-extended) as the monitor read does: one request and its
// checked reply, with no wait for the line to stay quiet behind it, so that a trace reads back to
// back. The failure, or none.
LinkFailure TryReadSpan(int first, int count, int32_t* out);
// Writes one register outside the catalogue (the low 16 bits of value) and checks the echo; the
// port stays open on success. Used by the command-line tool's raw writes. Reported to the
// journal's recorder like a parameter write (a catalogued register as its parameter).
LinkFailure TryWriteRegister(int address, int32_t value, WriteSource source);

// The same as 1 (success) or 0 (failure).
int ReadAllParameters();
int ReadMonitorBlock();
int ProbeLink();
int WriteParameter(int row, int group, WriteSource source);
int ReadRegisters(int first, int count, int32_t* out);
int WriteRegister(int address, int32_t value, WriteSource source);

// What follows a reply that answers its read (CheckReply passed): its registers, sign-extended
// from 16 bits. The transactions store them through these, and the reply fuzz harness drives them.
void DecodeReplyRegisters(const uint8_t* reply, int count, int32_t* out);
// A block of the parameter read-out: into the value store and the drive's values.
void StoreBlockReply(const ParameterBlock& block, const uint8_t* reply);
// The monitor read: into the monitor block.
void StoreMonitorReply(const uint8_t* reply);

// The failure of a transaction (LinkFailure.h), as the window's status and the tool name it.
using TransactionFailure = LinkFailure;
// The failure in the window's words: the cause of the reply, or "请求未能发出".
std::string DescribeFailureChinese(const TransactionFailure& failure);
// A write made for a drive that is no longer the active one, not sent: "当前驱动器已切换，未写入".
extern const char* const kWriteSkippedChinese;

// Successful monitor reads since the program started (any thread may ask).
uint64_t MonitorReadCount();

// Called on the worker after each block of a read of all parameters, read or refused: done of
// total blocks, rows the blocks read so far. An empty function (the default) turns it off.
using ReadAllProgressHook = std::function<void(int done, int total, int rows)>;
void SetReadAllProgressHook(ReadAllProgressHook hook);

// The blocks the last ReadAllParameters skipped because the drive refused them (an exception or
// another function code); their rows kept their previous values.
struct RefusedBlock {
    int block; // index into kParameterBlocks
    ReplyCheck reply;
};
const std::vector<RefusedBlock>& LastRefusedBlocks();

constexpr int kSoftResetRow = kPaSoftResetRow;   // PA-60
extern const char* const kMonitorReadFailedText; // "监控数据读取失败"
