/*
 * Resets the link's shared globals to the state of a freshly started program and gives each test a
 * private settings folder. ResetLinkState stops and empties the command pool before closing the
 * serial port and TCP link. It then clears the flags, value store, drive values and monitor block,
 * copies line settings from a default-built SerialSettings and unhooks callbacks.
 * LinkStateFixture's SetUp and TearDown each call it, around pointing the settings directory at a
 * new temporary folder and later unpointing and deleting it.
 */
#include "LinkStateFixture.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "link/Exchange.h"
#include "link/LinkClock.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "link/TcpTransport.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "parameters/DriveValues.h"

CSerialCommandPool& Pool() {
    return CSerialCommandPool::GetInstance();
}

void ClearMonitorBlock() {
    for (auto& word : g_MonitorBlock)
        word = 0;
}

void ResetLinkState() {
    // The worker is stopped and the queue emptied before the port and TCP link close below, so
    // nothing left queued can use them.
    Pool().StopWorker(0);
    Pool().SetTargetWindow(nullptr);
    Pool().DiscardAll();
    Pool().SetMonitorReadPeriod(std::chrono::milliseconds(0)); // the window sets its own
    ResetLinkClock();
    g_SerialPort.Close();
    TcpClose();

    g_bConnected = 0;
    g_bMonitoring = 0;
    g_bPortDlgOpen = 0;
    g_bProbeAllowed = 1;
    g_bReconnectTimer = 0;
    g_nMonitorBadReplies = 0;

    g_ParameterValues.ResetToDefaults();
    g_DriveValues.Forget();
    ClearMonitorBlock();
    g_bMonitorBlockRead = false;

    // Each field is read with load() and assigned on its own, because the fields are atomics and
    // the struct is not assigned as a whole.
    const SerialSettings defaults;
    g_SerialSettings.COM = defaults.COM.load();
    g_SerialSettings.BO = defaults.BO.load();
    g_SerialSettings.PARITY = defaults.PARITY.load();
    g_SerialSettings.DATA = defaults.DATA.load();
    g_SerialSettings.STB = defaults.STB.load();
    g_SerialSettings.SLAVE = defaults.SLAVE.load();
    g_SerialSettings.TCPPORT = defaults.TCPPORT.load();
    // Timing goes through SetLinkTiming, together with the default response and settle values,
    // rather than into a stored field.
    SetLinkTiming(static_cast<LinkTiming>(defaults.TIMING.load()), defaults.RESPONSE, defaults.SETTLE);
    SetSerialPortPath("");
    SetLinkFraming(LinkFraming::Rtu);
    SetSettingsSaving(true);

    SetLinkWaitHook(nullptr);
    SetWorkerMessageBox(nullptr);
    SetStatusSink(nullptr);
    SetLateReplyQuiet(std::chrono::milliseconds(500));
}

void LinkStateFixture::SetUp() {
    ResetLinkState();
    // The folder exists before SetSettingsDirectory points at it, so any settings saved during the
    // test land inside it.
    m_settingsDir = MakeTempDir();
    SetSettingsDirectory(m_settingsDir);
}

void LinkStateFixture::TearDown() {
    ResetLinkState();
    // The directory is unset before its folder is deleted.
    SetSettingsDirectory("");
    std::filesystem::remove_all(m_settingsDir);
}

void LinkStateFixture::WriteSettings(const std::string& text) const {
    std::ofstream(SettingsFile(), std::ios::binary) << text;
}

testing::AssertionResult LinkStateFixture::OpenSimulatorPort(SimulatorProcess& sim,
                                                             const std::vector<std::string>& args, int baud) {
    std::vector<std::string> all = args;
    // Only a rate other than 9600 adds --baud; 19200, for example, appends "--baud" and "19200".
    // The port below opens at the same rate.
    if (baud != 9600) all.insert(all.end(), {"--baud", std::to_string(baud)});
    if (!sim.Start(all)) return testing::AssertionFailure() << "the simulator did not start";
    // A result of 1 counts as success; 0, 8 and 2 give the 8N2 line.
    if (OpenSerialPortPath(sim.Device(), baud, 0, 8, 2) != 1)
        return testing::AssertionFailure() << "cannot open " << sim.Device();
    // A successful open is also checked against g_bConnected, the flag tests read for the
    // connection.
    if (g_bConnected != 1) return testing::AssertionFailure() << "no connection after the open";
    return testing::AssertionSuccess();
}
