// The commands the worker runs for the window: a read of all parameters, a monitor read, a read
// of the drive's model text and a write of one row, each one transaction on the drive (their
// Execute is in Transactions.cpp). The queue they go through is the link's (SerialCommand.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "link/SerialCommand.h"
#include "link/WriteSource.h"

class CSerialCommandIntRead : public CSerialCommandBase {
  public:
    CSerialCommandIntRead() { kind = kCommandIntRead; }
    int Execute() override;
};

class CSerialCommandIntReadMonitor : public CSerialCommandBase {
  public:
    CSerialCommandIntReadMonitor() { kind = kCommandIntReadMonitor; }
    int Execute() override;
};

// The drive commands go to: the line (port or gateway) and the address.
struct DriveTarget {
    std::string line;
    int address = 0;
    bool operator==(const DriveTarget&) const = default;
};
// The active drive now.
DriveTarget ActiveDriveTarget();

class CSerialCommandIntWrite : public CSerialCommandBase {
  public:
    CSerialCommandIntWrite(uint16_t r, uint16_t g, WriteSource from) {
        kind = kCommandIntWrite;
        row = r;
        group = g;
        source = from;
    }
    int Execute() override;

    WriteSource source; // recorded with the write in the journal
    // The drive the value was chosen for (the active one when the write was queued). When another
    // drive has been made active since, the write is not sent: it fails as skipped.
    std::optional<DriveTarget> madeFor;
};

class CSerialCommandIntReadTEXT : public CSerialCommandBase {
  public:
    CSerialCommandIntReadTEXT() { kind = kCommandIntReadTEXT; }
    int Execute() override;
};

int QueueIntRead();
int QueueIntReadMonitor();
int QueueIntReadTEXT();
// Queues a write of the store's value of the row; source is recorded with it in the journal.
int QueueIntWrite(int row, int group, WriteSource source);
