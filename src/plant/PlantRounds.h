// What a plant asks of its drives, made through the program's one link (SerialLink, the
// transactions): point the link at one of the plant's links, find drives, read a drive's state and
// values, download a drive's reference. Everything here runs on the thread that owns the link
// (the tool's only thread, or the window's worker) and takes the port lock per transaction, so
// the window's own commands interleave with a round between two drives.
//
// The link is one per process: a program that serves several of a plant's links at once runs
// one process per link (the command-line tool does; see PlantCommands in tools/cli).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/LinkFailure.h"
#include "link/WriteSource.h"
#include "plant/Plant.h"

namespace plant {

// Points the program's link at l: framing, gateway or device, line settings, timing. The settings
// file is neither read nor written. Opens the port or connects: false with the cause in *why.
bool UseLink(const PlantLink& l, std::string* why);
// The address every transaction goes to from now on.
void UseAddress(int address);

// What one status read found out about a drive.
struct DriveState {
    bool online = false;
    int alarm = 0;                                // the alarm word of the monitor block (0: none)
    bool valuesRead = false;                      // the parameters were read as well
    std::string failure;                          // why it is offline, or why its values could not be read
    ParameterSet values;                          // the drive's values, when valuesRead
    std::vector<ParameterDifference> differences; // against the reference, when valuesRead
    int64_t readAtMs = 0;                         // UTC milliseconds of the read
};

// Reads the monitor block (online, alarm), then, when it answers and values is true, every
// parameter, compared with the drive's reference.
DriveState ReadDriveState(const PlantDrive& drive, bool values = true);

// Reads the monitor block of address with a time-out of timeoutMs for the first byte: true when a
// drive answers it intact.
bool ProbeAddress(int address, int timeoutMs);
// Reads every parameter of the drive at the address in use into *values; false with the cause.
bool ReadAllValues(ParameterSet* values, std::string* why);

struct RowResult {
    ParameterGroup group;
    int row;
    int32_t reference;
    int32_t before;
    bool written = false; // the drive acknowledged the write
    bool verified = false;
    std::string failure; // empty when written and read back equal
};

struct DownloadSummary {
    bool read = false;           // the drive's values could be read first
    std::string failure;         // why not, or why the download stopped
    std::vector<RowResult> rows; // the differing rows, in order; those after a cancel have no result
    bool cancelled = false;
    bool equal = false; // the drive was read afterwards and holds its whole reference
    int Verified() const;
    int Failed() const;
};

// Called before each row is written: done of total rows. Returning false cancels before that row.
using DownloadProgress = std::function<bool(int done, int total)>;

// Reads the drive, then writes only the reference rows that differ, each read back and verified
// (a value outside its parameter's range is not sent and counts as failed), then reads the drive
// again to tell whether it now equals its reference. Every write is journaled with source.
DownloadSummary DownloadReference(const PlantDrive& drive, WriteSource source,
                                  const DownloadProgress& progress = {});

// One reference row written and read back: how each went (readBack is left alone when the write
// failed) and the value read back.
struct RowWrite {
    LinkFailure written;
    LinkFailure readBack;
    int32_t back = 0;
};

// The download of a drive's reference, whatever reads and writes it: reads the drive with
// readAll, writes each differing row in range with writeRow (with progress and cancel), then
// reads the drive again to tell whether it now holds its whole reference.
DownloadSummary DownloadDifferences(const PlantDrive& drive,
                                    const std::function<bool(ParameterSet*, std::string*)>& readAll,
                                    const std::function<RowWrite(const RowResult&)>& writeRow,
                                    const DownloadProgress& progress);

} // namespace plant
