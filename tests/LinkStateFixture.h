// The link's shared state (flags, value store, the drive's values, monitor block, settings
// folder, line settings, port path, command queue and worker, timing), put back where a freshly
// started program has it before and after every test that touches it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimulatorProcess.h"

class CSerialCommandPool;

// The one command queue and its worker.
CSerialCommandPool& Pool();

// Every word of the monitor block back to 0.
void ClearMonitorBlock();

// Stops the worker and empties the queue (no completion target), closes the port, clears the
// flags (the probe allowed), sets the value store to the factory defaults, forgets the drive's
// values, zeroes the monitor block (no monitor read made yet), puts the line settings back to their defaults
// (no port, 9600 bit/s 8N2, slave 1, no port path, serial framing, fixed timing) and removes every hook a
// test may have set (link waits, worker message box, status sink, late-reply quiet time).
void ResetLinkState();

// A test of the link's shared state: ResetLinkState before and after it, with the settings file
// in a fresh folder of its own (SettingsDir()) that is removed afterwards. A fixture that adds
// windows or a simulator tears those down in its own TearDown before calling this one's.
class LinkStateFixture : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    const std::string& SettingsDir() const { return m_settingsDir; }
    std::string SettingsFile() const { return m_settingsDir + "/Melsa.ini"; }
    // Writes text as the settings file.
    void WriteSettings(const std::string& text) const;

    // Starts the simulator (extra arguments as SimulatorProcess::Start takes them) and opens its
    // pseudo-terminal as the program's port at baud bit/s (the simulator's line runs at the same),
    // 8N2; the port is left open.
    testing::AssertionResult OpenSimulatorPort(SimulatorProcess& sim,
                                               const std::vector<std::string>& args = {}, int baud = 9600);

  private:
    std::string m_settingsDir;
};
