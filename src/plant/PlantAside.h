// The plant's reads and downloads made beside the active drive: on the thread that owns the link
// (the window's worker, between two of its commands), through the transactions alone, so that the
// window's value store and the pages' grids never take another drive's values. Each call holds
// the port lock throughout and sends to the drive's address through a per-thread override
// (RequestSlave), so the address in use (SLAVE) names the active drive for every other reader;
// a write to another drive leaves the active drive's record of its values (DriveValues.h) as it was.
#pragma once

#include <functional>
#include <string>

#include "link/SerialCommand.h"
#include "plant/PlantRounds.h"

namespace plant {

// Every parameter of the drive at address into *values (the blocks of a read of all parameters,
// each its own request); false with the cause. Nothing is stored anywhere else.
bool ReadValuesAside(int address, ParameterSet* values, std::string* why);

// The monitor block (online, alarm) and every parameter of the drive, compared with its reference.
DriveState ReadDriveStateAside(const PlantDrive& drive);

// Whether a drive answers the monitor read at address within timeoutMs (a bus scan's probe).
bool ProbeAside(int address, int timeoutMs);

// As DownloadReference: reads the drive, writes only the differing reference rows (each read back
// and verified), reads it again. Every write is journaled with source, the drive's address, its
// value before and the link in use.
DownloadSummary DownloadReferenceAside(const PlantDrive& drive, WriteSource source,
                                       const DownloadProgress& progress = {});

constexpr uint16_t kCommandPlantAside = 25;

// A piece of the plant's work queued to the worker: work runs there with the port lock taken by the
// calls above. It always succeeds as a command (a drive of the plant that does not answer is not the
// active drive's failure: the queue and monitoring go on); its outcome travels through what work
// captures. finished(true) follows work on the worker; a command discarded unrun (the port dialog,
// the worker stopped) calls finished(false) as it is destroyed.
class CSerialCommandPlantAside : public CSerialCommandBase {
  public:
    CSerialCommandPlantAside(std::function<void()> work, std::function<void(bool ran)> finished)
        : m_work(std::move(work)), m_finished(std::move(finished)) {
        kind = kCommandPlantAside;
    }
    ~CSerialCommandPlantAside() override {
        if (!m_ran && m_finished) m_finished(false);
    }
    int Execute() override {
        m_ran = true;
        if (m_work) m_work();
        if (m_finished) m_finished(true);
        return 1;
    }

  private:
    std::function<void()> m_work;
    std::function<void(bool)> m_finished;
    bool m_ran = false;
};

} // namespace plant
