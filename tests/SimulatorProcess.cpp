/*
 * Helpers for end-to-end tests that run the drive simulator and other child processes.
 * SimulatorProcess::Start forks the simulator with one pipe into its standard input, used by
 * Control, and one from its standard output, which gives the pseudo-terminal path. Stop and Kill
 * signal the child, reap it and close that pipe. The simulator appends each request to a log file
 * that Requests parses and WaitForRequests polls through WaitUntil, while Writes, HasWrite and
 * WrittenValues filter the parsed entries. The rest handles a file-size limit, temporary folders,
 * shell commands, loopback ports, a Python gateway peer and Modbus CRCs.
 */
#include "SimulatorProcess.h"

#include <QCoreApplication>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <thread>
#include <unistd.h>

#include "link/ModbusFrame.h"

FileSizeLimit::FileSizeLimit(long long bytes) {
    // SIGXFSZ is ignored first and the old action kept for Lift. Only the soft limit is lowered,
    // so the hard limit stays and Lift may raise the soft one back.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &m_previousAction);
    getrlimit(RLIMIT_FSIZE, &m_previous);
    rlimit limited = m_previous;
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &limited);
}

void FileSizeLimit::Lift() {
    // m_active makes the restore happen once, so the destructor after an explicit Lift does
    // nothing.
    if (!m_active) return;
    m_active = false;
    setrlimit(RLIMIT_FSIZE, &m_previous);
    sigaction(SIGXFSZ, &m_previousAction, nullptr);
}

std::string MakeTempDir() {
    char pattern[] = "/tmp/melsa-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    // When mkdtemp fails, /tmp itself is returned.
    return dir ? dir : "/tmp";
}

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

CommandRun RunCommand(const std::string& command, const std::string& dir) {
    const std::string out = dir + "/out", err = dir + "/err";
    const std::string line = command + " >" + out + " 2>" + err;
    const int status = std::system(line.c_str());
    // std::system returns a wait status: a normal exit gives its code, and death by signal gives
    // -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFileText(out), ReadFileText(err)};
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    QCoreApplication* app = QCoreApplication::instance();
    // With no application, or on another thread, the loop only sleeps between checks.
    const bool onAppThread = app && QThread::currentThread() == app->thread();
    while (!pred()) {
        // pred is checked before the deadline, so even a zero timeout calls it once.
        if (std::chrono::steady_clock::now() > end) return false;
        if (onAppThread) {
            // The window thread's timers, queued calls and deferred deletions run meanwhile.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            // processEvents does not carry out deleteLater requests, so those are sent explicitly.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

SimulatorProcess::~SimulatorProcess() {
    Stop();
}

bool SimulatorProcess::Start(const std::vector<std::string>& extraArgs, bool pace) {
    // Stop first, so a second Start replaces the earlier simulator. The folder is kept across
    // starts, and truncating the log leaves Requests only this run's entries.
    Stop();
    if (m_dir.empty()) m_dir = MakeTempDir();
    m_logPath = m_dir + "/requests.log";
    std::ofstream(m_logPath, std::ios::trunc).close();

    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
    std::vector<std::string> args = {MELSA_DRIVESIM_PATH, "--pty", "--log", m_logPath};
    if (!pace) args.push_back("--no-pace");
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());

    [[maybe_unused]] const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
#ifdef __linux__
        // A test that dies (a sanitizer's report ends it at once) takes its simulator along;
        // otherwise the simulator keeps the test's output open and CTest waits for its time-out.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // PR_SET_PDEATHSIG only covers a parent that dies later. A parent that died between fork
        // and prctl has already reparented the child, which the getppid check catches.
        if (getppid() != parent) _exit(1);
#endif
        // Once the child's ends become stdin and stdout, every original pipe descriptor is closed,
        // so the parent's reads see end-of-file when the simulator's output closes.
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[0]);
        close(toChild[1]);
        close(fromChild[0]);
        close(fromChild[1]);
        ExecProgram(args);
    }
    // The parent keeps only the write end into the child, as m_stdin, and the read end from it.
    close(toChild[0]);
    close(fromChild[1]);
    m_pid = pid;
    m_stdin = toChild[1];

    // The first line of its output is the device to open.
    std::string line;
    char c;
    // One byte at a time, so nothing past the first line is taken. End-of-file or an error before
    // a newline ends the line early.
    while (read(fromChild[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    close(fromChild[0]);
    m_device = line;
    // An empty line means nothing was printed, as when exec fails with 127; the child is killed
    // and reaped.
    if (m_device.empty()) {
        Kill();
        return false;
    }
    return true;
}

void SimulatorProcess::Control(const std::string& line) {
    // Nothing is sent when no simulator is running, and the write's result is ignored.
    if (m_stdin < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = write(m_stdin, text.data(), text.size());
}

// Signals and waits only when a child is recorded, then closes its input pipe. Both are reset to
// -1, so a second call does nothing.
static void Reap(int& pid, int& fd, int sig) {
    if (pid > 0) {
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void SimulatorProcess::Stop() {
    Reap(m_pid, m_stdin, SIGTERM);
}
void SimulatorProcess::Kill() {
    Reap(m_pid, m_stdin, SIGKILL);
}

std::vector<SimRequest> SimulatorProcess::Requests() const {
    std::vector<SimRequest> out;
    std::ifstream in(m_logPath);
    std::string line;
    // Words without '=' are skipped, and a line is kept only if it has fn=. For example, "fn=16
    // reg=40 count=1 values=-5,7" gives function 16, reg 40, count 1 and values {-5, 7}.
    while (std::getline(in, line)) {
        SimRequest r;
        std::istringstream words(line);
        std::string w;
        bool any = false;
        while (words >> w) {
            const auto eq = w.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = w.substr(0, eq), value = w.substr(eq + 1);
            if (key == "fn")
                r.function = std::atoi(value.c_str()), any = true;
            else if (key == "reg")
                r.reg = std::atoi(value.c_str());
            else if (key == "count")
                r.count = std::atoi(value.c_str());
            else if (key == "values") {
                std::istringstream vs(value);
                std::string v;
                while (std::getline(vs, v, ','))
                    r.values.push_back(std::atoi(v.c_str()));
            }
        }
        if (any) out.push_back(r);
    }
    return out;
}

bool SimulatorProcess::WaitForRequests(const std::function<bool(const std::vector<SimRequest>&)>& pred,
                                       std::chrono::milliseconds timeout) const {
    // The whole log file is read and parsed again on every poll.
    return WaitUntil([&] { return pred(Requests()); }, timeout);
}

void SimulatorProcess::ClearLog() {
    // Only the file is emptied; the simulator keeps appending to the same path.
    std::ofstream(m_logPath, std::ios::trunc).close();
}

void ExecProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // execv does not search PATH, so args[0] must be a full path. The argv pointers point into
    // args, which stays alive until the exec.
    execv(argv[0], argv.data());
    _exit(127);
}

std::vector<SimRequest> Writes(const std::vector<SimRequest>& log) {
    std::vector<SimRequest> writes;
    for (const SimRequest& r : log)
        if (r.function == 16) writes.push_back(r);
    return writes;
}

bool HasWrite(const std::vector<SimRequest>& log, int reg, int value) {
    for (const SimRequest& r : Writes(log))
        if (r.reg == reg && r.values == std::vector<int>{value}) return true;
    return false;
}

std::vector<int> WrittenValues(const std::vector<SimRequest>& log, int reg) {
    std::vector<int> values;
    for (const SimRequest& r : Writes(log))
        if (r.reg == reg) values.insert(values.end(), r.values.begin(), r.values.end());
    return values;
}

std::vector<uint8_t> WithCrc(std::vector<uint8_t> frame) {
    const uint16_t crc = CModbusFrame::Crc16(frame.data(), frame.size());
    // The low byte goes first: a CRC of 0x1234 appends 0x34, then 0x12.
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    // Binding to port 0 lets the kernel choose an unused port, which getsockname reads back before
    // the socket closes.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    close(fd);
    return ntohs(addr.sin_port);
}

bool GatewayPeer::Start(const std::vector<std::string>& args, int port) {
    m_pid = fork();
    if (m_pid == 0) {
        // Only standard output goes to /dev/null, so the peer's errors still show.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        std::vector<std::string> all = {"/usr/bin/python3", MELSA_SOURCE_DIR "/tests/gateway_peer.py"};
        all.insert(all.end(), args.begin(), args.end());
        ExecProgram(all);
    }
    // A failed fork returns false at once. Otherwise loopback connections are tried until one
    // succeeds or WaitUntil's default 20 seconds run out.
    return m_pid > 0 && WaitUntil([port] {
               const int fd = socket(AF_INET, SOCK_STREAM, 0);
               sockaddr_in addr{};
               addr.sin_family = AF_INET;
               addr.sin_port = htons(static_cast<uint16_t>(port));
               addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
               const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
               close(fd);
               return ok;
           });
}

GatewayPeer::~GatewayPeer() {
    // SIGTERM, then a wait, so no child outlives the object.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}
