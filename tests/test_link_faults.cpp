// The link against a drive whose frames come twice, behind another address's frame, one byte at a
// time or so late that the next process meets them, over the serial line (both timings), Modbus
// TCP and RTU frames through a transparent serial server: a wrong frame makes the exchange fail
// or be made again, and no value from a wrong frame is ever taken as good.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SimulatorProcess.h"
#include "parameters/Catalogue.h"

namespace {

enum class Transport { SerialFixed, SerialReply, Tcp, RtuOverTcp };

const char* TransportName(Transport t) {
    switch (t) {
    case Transport::SerialFixed:
        return "serial_fixed";
    case Transport::SerialReply:
        return "serial_reply";
    case Transport::Tcp:
        return "tcp";
    case Transport::RtuOverTcp:
        return "rtu_over_tcp";
    }
    return "";
}

// Parameters of the same reply length, each holding a value no other one holds.
const std::map<std::string, int> kValues = {
    {"PA-5", 1201}, {"PA-6", 1302}, {"PA-7", 1403}, {"P3-14", 1504}, {"P4-37", 1605},
};

int RegisterOf(const std::string& name) {
    ParameterGroup group{};
    int row = 0;
    EXPECT_TRUE(FindParameter(name, &group, &row)) << name;
    return RegisterAddress(group, row);
}

// A simulator holding kValues, reached over one transport.
class Drive {
  public:
    bool Start(Transport transport) {
        m_transport = transport;
        m_dir = MakeTempDir();
        const int tcpPort = FreePort();
        std::vector<std::string> args;
        if (transport == Transport::Tcp) args = {"--tcp", std::to_string(tcpPort)};
        if (!m_sim.Start(args)) return false;
        for (const auto& [name, value] : kValues)
            m_sim.Control("set " + std::to_string(RegisterOf(name)) + " " + std::to_string(value));
        switch (transport) {
        case Transport::SerialFixed:
            m_link = "--port " + m_sim.Device() + " --timing fixed";
            break;
        case Transport::SerialReply:
            m_link = "--port " + m_sim.Device() + " --timing reply";
            break;
        case Transport::Tcp:
            m_link = "--tcp 127.0.0.1:" + std::to_string(tcpPort);
            break;
        case Transport::RtuOverTcp: {
            const int bridgePort = FreePort();
            if (!m_bridge.Start({"bridge", std::to_string(bridgePort), m_sim.Device()}, bridgePort))
                return false;
            m_link = "--rtu-over-tcp 127.0.0.1:" + std::to_string(bridgePort);
            break;
        }
        }
        // The control lines have been taken once a request after them is answered.
        return Cli("get PA-5").out == "PA-5 1201\n";
    }
    ~Drive() {
        m_sim.Stop();
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }
    CommandRun Cli(const std::string& args) {
        return RunCommand(std::string(MELSA_CLI_PATH) + " " + m_link + " " + args, m_dir);
    }
    SimulatorProcess& Sim() { return m_sim; }

  private:
    Transport m_transport{};
    SimulatorProcess m_sim;
    GatewayPeer m_bridge;
    std::string m_link;
    std::string m_dir;
};

// What a run of get printed: the number of values that are not the drive's, and whether every
// name asked for was printed with its value.
struct GetOutcome {
    int wrong = 0;
    bool whole = false;
};

GetOutcome JudgeGet(const std::string& out, const std::vector<std::string>& names) {
    GetOutcome o;
    std::istringstream in(out);
    std::string name;
    long long value = 0;
    size_t printed = 0;
    while (in >> name >> value) {
        const auto it = kValues.find(name);
        if (it == kValues.end() || it->second != value || printed >= names.size() || names[printed] != name)
            ++o.wrong;
        ++printed;
    }
    o.whole = printed == names.size() && o.wrong == 0;
    return o;
}

struct FaultCase {
    const char* name;
    const char* fault; // on PA-5's register, once
};

// Every kind of wrong frame, each once, on the first of three reads of equal length.
const FaultCase kFaults[] = {
    {"duplicate_at_once", "duplicate=0"},
    {"duplicate_20ms", "duplicate=20"},
    {"duplicate_70ms", "duplicate=70"},
    {"duplicate_150ms", "duplicate=150"},
    {"foreign_first", "foreign"},
    {"drip_2ms", "drip=2"},
    {"drip_80ms", "drip=80"},
    {"stale_before_the_next_reply", "stale"},
};

struct MatrixCase {
    Transport transport;
    FaultCase fault;
};

std::vector<MatrixCase> EveryCase() {
    std::vector<MatrixCase> cases;
    for (Transport t :
         {Transport::SerialFixed, Transport::SerialReply, Transport::Tcp, Transport::RtuOverTcp})
        for (const FaultCase& f : kFaults)
            cases.push_back({t, f});
    return cases;
}

class FaultMatrix : public testing::TestWithParam<MatrixCase> {};

// The wrong frame costs a retry at most: the command ends well, with the drive's own values.
TEST_P(FaultMatrix, NoWrongValueIsTakenAsGood) {
    const MatrixCase& c = GetParam();
    Drive drive;
    ASSERT_TRUE(drive.Start(c.transport));
    drive.Sim().Control(std::string("fault ") + c.fault.fault + ":" + std::to_string(RegisterOf("PA-5")) +
                        ":1");
    const std::vector<std::string> names = {"PA-5", "P3-14", "P4-37"};
    const CommandRun r = drive.Cli("get PA-5 P3-14 P4-37");
    const GetOutcome o = JudgeGet(r.out, names);
    EXPECT_EQ(o.wrong, 0) << r.out << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(o.whole) << r.out;
    // The line is clean for the next process.
    EXPECT_EQ(drive.Cli("get PA-7").out, "PA-7 1403\n");
}

INSTANTIATE_TEST_SUITE_P(Links, FaultMatrix, testing::ValuesIn(EveryCase()), [](const auto& info) {
    return std::string(TransportName(info.param.transport)) + "_" + info.param.fault.name;
});

class LinkFaults : public testing::TestWithParam<Transport> {};

// Two blocks of the read-out with the same length: a copy of the first block's reply must never
// be stored as the second's values.
TEST_P(LinkFaults, ReadOutNeverStoresACopyOfAnotherBlock) {
    Drive drive;
    ASSERT_TRUE(drive.Start(GetParam()));
    const CommandRun clean = drive.Cli("read -");
    ASSERT_EQ(clean.code, 0) << clean.err;
    // PA-94..97 and PA-99..102 are read one after the other, four registers each; the block at
    // 0x220 (544) is the last, whose reply nothing but the trailing read follows.
    const std::pair<const char*, const char*> faults[] = {
        {"duplicate=0", "94"},  {"duplicate=25", "94"},  {"foreign", "94"},
        {"duplicate=0", "544"}, {"duplicate=25", "544"}, {"foreign", "544"},
    };
    for (const auto& [fault, reg] : faults) {
        drive.Sim().Control(std::string("fault ") + fault + ":" + reg + ":1");
        const CommandRun r = drive.Cli("read -");
        // Made again, the read gives the drive's values; a copy that keeps coming in the way (as
        // when a loaded machine hands both copies over in one piece) fails it, naming the cause,
        // and nothing is written. Never the copy's values.
        if (r.code == 0) {
            EXPECT_EQ(r.out, clean.out) << fault << " on " << reg;
        } else {
            EXPECT_EQ(r.code, 1) << fault << " on " << reg << ": " << r.err;
            EXPECT_EQ(r.out, "") << fault << " on " << reg;
            EXPECT_NE(r.err.find("reading the parameters failed: "), std::string::npos)
                << fault << " on " << reg << ": " << r.err;
        }
    }
}

// A reply so late that the process that asked has given up reaches the next process's first
// request: it is found out, and the next process prints the right values.
TEST_P(LinkFaults, NextProcessNeverTakesALateReplyLeftOnTheLine) {
    Drive drive;
    ASSERT_TRUE(drive.Start(GetParam()));
    drive.Sim().Control("fault late=2500:" + std::to_string(RegisterOf("PA-5")) + ":1");
    const CommandRun first = drive.Cli("get PA-5");
    EXPECT_EQ(first.code, 1) << first.out;
    EXPECT_EQ(first.out, "");
    const CommandRun next = drive.Cli("get PA-6 PA-7");
    const GetOutcome o = JudgeGet(next.out, {"PA-6", "PA-7"});
    EXPECT_EQ(o.wrong, 0) << next.out;
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_TRUE(o.whole) << next.out;
}

// A reply sent again just ahead of the next reply, which a new process's first request meets (on a
// gateway, through a new connection, with the transaction id it had): never taken as that
// request's answer.
TEST_P(LinkFaults, NextProcessNeverTakesAnEarlierProcesssReplySentAgain) {
    Drive drive;
    ASSERT_TRUE(drive.Start(GetParam()));
    drive.Sim().Control("fault stale:" + std::to_string(RegisterOf("P4-37")) + ":1");
    const CommandRun first = drive.Cli("get P4-37");
    EXPECT_EQ(first.out, "P4-37 1605\n") << first.err;
    const CommandRun next = drive.Cli("get PA-7");
    EXPECT_EQ(next.out, "PA-7 1403\n") << next.err;
    EXPECT_EQ(next.code, 0) << next.err;
}

INSTANTIATE_TEST_SUITE_P(Links, LinkFaults,
                         testing::Values(Transport::SerialFixed, Transport::SerialReply, Transport::Tcp,
                                         Transport::RtuOverTcp),
                         [](const auto& info) { return std::string(TransportName(info.param)); });

// A Modbus TCP gateway that takes the connection and never answers.
class SilentGateway {
  public:
    SilentGateway() {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(m_listen, 4);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &size);
        m_port = ntohs(addr.sin_port);
    }
    ~SilentGateway() {
        if (m_client >= 0) close(m_client);
        close(m_listen);
    }
    int Port() const { return m_port; }
    // Waits for a client's request bytes (they are read and not answered).
    bool RequestArrived() {
        pollfd p{m_listen, POLLIN, 0};
        if (m_client < 0 && poll(&p, 1, 20000) == 1) m_client = accept(m_listen, nullptr, nullptr);
        if (m_client < 0) return false;
        pollfd q{m_client, POLLIN, 0};
        uint8_t buf[256];
        return poll(&q, 1, 20000) == 1 && recv(m_client, buf, sizeof buf, 0) > 0;
    }

  private:
    int m_listen = -1;
    int m_client = -1;
    int m_port = 0;
};

// Through a silent gateway the monitor's --timeout ends the run (the fixed timing's own wait
// for the monitor block is a minute), and a signal ends a wait at once.
TEST(GatewayWaits, TimeOutAndSignalsEndTheWait) {
    SilentGateway gateway;
    const std::string dir = MakeTempDir();
    const std::string link = "--tcp 127.0.0.1:" + std::to_string(gateway.Port());
    // A bound far below the minute the wait would otherwise take.
    const CommandRun r =
        RunCommand("timeout 30 " + std::string(MELSA_CLI_PATH) + " " + link + " monitor --timeout 1000", dir);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("no reply within 1000 ms"), std::string::npos) << r.err;

    // Another gateway, so that the request awaited is this run's.
    SilentGateway second;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        ExecProgram({MELSA_CLI_PATH, "--tcp", "127.0.0.1:" + std::to_string(second.Port()), "monitor",
                     "--timeout", "600000"});
    }
    ASSERT_TRUE(second.RequestArrived());
    kill(pid, SIGINT);
    int status = 0;
    // Far below the minute the wait for the monitor block would otherwise take.
    const bool ended =
        WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130);
    std::filesystem::remove_all(dir);
}

} // namespace
