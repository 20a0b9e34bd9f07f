// Starts the drive simulator on a pseudo-terminal for end-to-end tests and reads its request log.
#pragma once

#include <sys/resource.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SimRequest {
    int function = 0; // 3 or 16
    int reg = 0;      // first register
    int count = 0;
    std::vector<int> values; // written values (function 16), signed 16-bit
};

class SimulatorProcess {
  public:
    SimulatorProcess() = default;
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    // Starts melsa-drivesim --pty --no-pace --log <temp file> plus extraArgs; waits for the
    // device path it prints. Returns false when it did not start.
    bool Start(const std::vector<std::string>& extraArgs = {}, bool pace = false);
    void Stop(); // SIGTERM and wait
    void Kill(); // SIGKILL and wait
    bool Running() const { return m_pid > 0; }
    const std::string& Device() const { return m_device; }
    const std::string& LogPath() const { return m_logPath; }

    // Sends one control line to the simulator's standard input ("alarm 59", "fault crc:256:1").
    void Control(const std::string& line);

    // Every request logged so far.
    std::vector<SimRequest> Requests() const;
    // Waits until pred holds for the log (polling the file); false after the timeout.
    bool WaitForRequests(const std::function<bool(const std::vector<SimRequest>&)>& pred,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void ClearLog();

  private:
    int m_pid = -1;
    int m_stdin = -1;
    std::string m_device;
    std::string m_logPath;
    std::string m_dir;
};

// In a forked child: runs the program args[0] with the rest as its arguments; ends the child
// with 127 when it cannot.
[[noreturn]] void ExecProgram(std::vector<std::string> args);

// The function-16 requests of a log, in their order.
std::vector<SimRequest> Writes(const std::vector<SimRequest>& log);
// True when the log holds a write of exactly value to reg alone.
bool HasWrite(const std::vector<SimRequest>& log, int reg, int value);
// Every value written to reg, in their order.
std::vector<int> WrittenValues(const std::vector<SimRequest>& log, int reg);

// Polls pred every few milliseconds until it holds or the timeout ends. Called on the thread of a
// QCoreApplication, it handles that thread's events meanwhile (timers, queued calls, deletions).
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// While it is in force, no file of this process grows beyond bytes: a write past the limit fails
// (EFBIG) instead of ending the process with SIGXFSZ. Lift() or the destructor restores the
// previous limit and signal action.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(long long bytes);
    ~FileSizeLimit() { Lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    void Lift();

  private:
    rlimit m_previous{};
    struct sigaction m_previousAction {};
    bool m_active = true;
};

// A fresh temporary directory, removed by the caller when it likes.
std::string MakeTempDir();

// The whole content of a file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);

// What a command printed, and its exit code (-1 when it did not exit).
struct CommandRun {
    int code = -1;
    std::string out, err;
};
// Runs command through the shell with its standard output and error captured in dir/out and
// dir/err (overwritten).
CommandRun RunCommand(const std::string& command, const std::string& dir);

// A loopback port nobody listens on just now.
int FreePort();

// tests/gateway_peer.py (an independent Modbus TCP server, or a transparent serial server) as a
// child process, ended when the object goes.
class GatewayPeer {
  public:
    GatewayPeer() = default;
    ~GatewayPeer();
    GatewayPeer(const GatewayPeer&) = delete;
    GatewayPeer& operator=(const GatewayPeer&) = delete;
    // Starts it and waits until it accepts connections on port.
    bool Start(const std::vector<std::string>& args, int port);

  private:
    int m_pid = -1;
};

// The frame with its Modbus CRC appended (low byte first), for hand-made replies.
std::vector<uint8_t> WithCrc(std::vector<uint8_t> frame);
