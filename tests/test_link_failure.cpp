// The failure a transaction hands back: its kind, the request it concerns and its cause in words,
// from the drive's faults and from a link that is not there.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "link/LinkFailure.h"
#include "link/SerialLink.h"
#include "link/TcpTransport.h"
#include "drive/Transactions.h"
#include "parameters/Catalogue.h"

namespace {

// Finds the parameter in the catalogue and turns its group and row into a register address. An
// unknown number gives -1, which the test's ASSERT_GE(kPa5, 0) stops on before any case runs.
int RegisterOf(const char* number) {
    ParameterGroup group = ParameterGroup::PA;
    int row = 0;
    return FindParameter(number, &group, &row) ? RegisterAddress(group, row) : -1;
}

// A TCP port on this machine that nobody listens on: bound once to find it, then closed.
int ClosedTcpPort() {
    // The zeroed sin_port asks bind for any free loopback port, and getsockname then reads back
    // which port was given. If socket, bind or getsockname fails, the function returns 0.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        if (fd >= 0) close(fd);
        return 0;
    }
    // Closing the only socket bound to the port leaves it with no listener. The Gateway cases
    // expect a connection there to fail with "refused" in the detail.
    close(fd);
    return ntohs(a.sin_port);
}

// Set during static initialisation, before any case runs. It is used both inside the simulator's
// fault arguments and as each case's expected firstRegister.
const int kPa5 = RegisterOf("PA-5");

struct FailureCase {
    const char* name;
    // simulatorArgs are handed to OpenSimulatorPort.
    std::vector<std::string> simulatorArgs; // empty: no simulator, no port
    std::function<LinkFailure()> transaction;
    // Compared field by field. The detail field is matched as a substring, and an empty detail
    // means the failure must carry none.
    LinkFailure expected;
    std::string text;     // DescribeFailure
    bool refused = false; // the drive answered but refused
};

class LinkFailureTest : public LinkStateFixture, public testing::WithParamInterface<FailureCase> {
  protected:
    // The link state is reset before the simulator is stopped, and both happen before the base
    // fixture's own teardown. The Gateway cases switch the framing to TCP in the middle of a test.
    void TearDown() override {
        ResetLinkState();
        sim.Stop();
        LinkStateFixture::TearDown();
    }
    SimulatorProcess sim;
};

TEST_P(LinkFailureTest, NamesTheRequestAndItsCause) {
    const FailureCase& c = GetParam();
    ASSERT_GE(kPa5, 0);
    // The cases with empty arguments open no port. NoPortChosen and the Gateway cases rely on this
    // so that their request is never sent.
    if (!c.simulatorArgs.empty()) {
        ASSERT_TRUE(OpenSimulatorPort(sim, c.simulatorArgs));
    }
    LinkFailure f;
    {
        // The transaction runs while this thread holds SerialPortLock. Because the mutex is
        // recursive, any call inside that takes the lock again does not block.
        std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
        f = c.transaction();
    }
    EXPECT_FALSE(f.Ok());
    EXPECT_EQ(f.function, c.expected.function);
    EXPECT_EQ(f.firstRegister, c.expected.firstRegister);
    EXPECT_EQ(f.count, c.expected.count);
    EXPECT_EQ(f.sent, c.expected.sent);
    EXPECT_EQ(f.reply.fault, c.expected.reply.fault);
    EXPECT_EQ(f.reply.exceptionCode, c.expected.reply.exceptionCode);
    // Only RefusedWrite expects true: there the drive answered with exception 3, while in the
    // other cases it either stayed silent, sent a damaged frame or was never reached.
    EXPECT_EQ(f.Refused(), c.refused);
    EXPECT_EQ(DescribeFailure(f), c.text);
    // A non-empty expected detail only has to appear inside f.detail. For example, "refused" may
    // sit inside a longer connection error.
    if (c.expected.detail.empty()) {
        EXPECT_EQ(f.detail, "");
    } else {
        EXPECT_NE(f.detail.find(c.expected.detail), std::string::npos) << f.detail;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LinkFailureTest,
    testing::Values(FailureCase{"RefusedWrite",
                                {"--fault", "exception=3:" + std::to_string(kPa5) + "/16"},
                                [] { return TryWriteRegister(kPa5, 7, WriteSource::ToolCommand); },
                                {16, kPa5, 1, true, {ReplyFault::Exception, 3}},
                                "exception 03 (illegal data value)",
                                true},
                    FailureCase{"SilentRead",
                                {"--fault", "drop:" + std::to_string(kPa5)},
                                [] {
                                    // The value read is never checked; each case looks only at the
                                    // LinkFailure returned.
                                    int32_t value = 0;
                                    return TryReadRegisters(kPa5, 1, &value);
                                },
                                {3, kPa5, 1, true, {ReplyFault::NoReply, 0}},
                                "no reply"},
                    FailureCase{"ReadBrokenTwice",
                                {"--fault", "crc:" + std::to_string(kPa5)},
                                [] {
                                    int32_t value = 0;
                                    return TryReadRegisters(kPa5, 1, &value);
                                },
                                {3, kPa5, 1, true, {ReplyFault::BadCrc, 0}},
                                "bad CRC"},
                    FailureCase{"NoPortChosen",
                                {},
                                [] { return ReopenLink(3, kPa5, 1); },
                                {3, kPa5, 1, false, {ReplyFault::NoReply, 0}},
                                "the request could not be sent"},
                    FailureCase{"GatewayNotThere",
                                {},
                                [] {
                                    // The TCP framing points at a port with no listener, so
                                    // ReopenLink reports the request as not sent (sent false) with
                                    // a NoReply fault.
                                    SetLinkFraming(LinkFraming::Tcp, "127.0.0.1", ClosedTcpPort());
                                    return ReopenLink(16, kPa5, 1);
                                },
                                {16, kPa5, 1, false, {ReplyFault::NoReply, 0}, "refused"},
                                "the request could not be sent"},
                    FailureCase{"GatewayLostBeforeARead",
                                {},
                                [] {
                                    SetLinkFraming(LinkFraming::Tcp, "127.0.0.1", ClosedTcpPort());
                                    int32_t value = 0;
                                    return TryReadRegisters(kPa5, 1, &value);
                                },
                                {3, kPa5, 1, false, {ReplyFault::NoReply, 0}, "refused"},
                                "the request could not be sent"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

} // namespace
