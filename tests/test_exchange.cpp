// The transport of the link in both timings: how a reply is collected, the waits the fixed timing
// keeps, replies that come late or split by a long pause, the timing keys, the port kept open by
// the reply-driven timing and the command-line tool in that timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "link/Exchange.h"
#include "link/ModbusFrame.h"
#include "link/LinkClock.h"
#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "drive/Transactions.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "platform/IniFile.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The reply of slave 1 to a read of these register values.
Bytes ReadReply(const std::vector<int>& values) {
    Bytes f = {1, 3, static_cast<uint8_t>(2 * values.size())};
    for (int v : values) {
        f.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
        f.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    return WithCrc(f);
}

// A drive played by the test on the far end of a pseudo-terminal: it takes one request at a time
// and hands it to a script that answers with crafted bytes and pauses. While the script runs it
// reads nothing, as a drive busy with a request does.
class PtyDrive {
  public:
    using Script = std::function<void(PtyDrive& drive, const Bytes& request)>;

    PtyDrive() {
        char name[256] = {};
        if (openpty(&m_master, &m_keep, name, nullptr, nullptr) != 0) return;
        m_slave = name;
        termios tio{};
        tcgetattr(m_keep, &tio);
        cfmakeraw(&tio);
        tcsetattr(m_keep, TCSANOW, &tio);
    }
    ~PtyDrive() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_master >= 0) close(m_master);
        if (m_keep >= 0) close(m_keep);
    }
    const std::string& Device() const { return m_slave; }
    int Master() const { return m_master; }

    void Serve(Script script) {
        m_thread = std::thread([this, script] {
            Bytes pending;
            while (!m_stop) {
                pollfd p{m_master, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                uint8_t buf[256];
                const ssize_t n = read(m_master, buf, sizeof buf);
                if (n <= 0) continue;
                pending.insert(pending.end(), buf, buf + n);
                for (size_t length; (length = RequestLength(pending)) != 0 && pending.size() >= length;) {
                    const Bytes request(pending.begin(), pending.begin() + static_cast<long>(length));
                    pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_requests.push_back(request);
                    }
                    script(*this, request);
                }
            }
        });
    }
    void Send(const Bytes& bytes) {
        ASSERT_EQ(write(m_master, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    // Sends bytes in pieces of size, with a pause after each piece but the last.
    void SendPieces(const Bytes& bytes, size_t size, std::chrono::milliseconds pause) {
        for (size_t i = 0; i < bytes.size(); i += size) {
            Send(Bytes(bytes.begin() + static_cast<long>(i),
                       bytes.begin() + static_cast<long>(std::min(bytes.size(), i + size))));
            if (i + size < bytes.size()) std::this_thread::sleep_for(pause);
        }
    }
    size_t RequestCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests.size();
    }

  private:
    static size_t RequestLength(const Bytes& b) {
        if (b.size() < 2) return 0;
        if (b[1] == 16) return b.size() >= 7 ? 9u + b[6] : 0;
        return 8;
    }
    int m_master = -1, m_keep = -1;
    std::string m_slave;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<Bytes> m_requests;
};

int MonitorReads(const std::vector<SimRequest>& log) {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [](const SimRequest& r) {
        return r.function == 3 && r.reg == kMonitorFirstRegister;
    }));
}

int RequestRegister(const Bytes& request) {
    return (request[2] << 8) | request[3];
}

// ---------------------------------------------------------------------------------------------
// Collecting one reply in the reply-driven way.

struct Piece {
    Bytes bytes;
    int pauseAfterMs;
};

struct CollectCase {
    const char* name;
    std::vector<Piece> pieces;
    size_t received;  // bytes handed back
    bool complete;    // whole by its own length
    size_t leftOver;  // bytes after the reply left unread
    size_t asked = 0; // the reply's length as the request asks for it (0: not known)
};

Bytes Slice(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(to, b.size())));
}

std::vector<Piece> OneByteEach(const Bytes& b, int pauseMs) {
    std::vector<Piece> out;
    for (uint8_t c : b)
        out.push_back({{c}, pauseMs});
    return out;
}

const Bytes kTenRegisters = ReadReply({1, -2, 3, 400, 5, 6, 7, 8, 9, 32767});
const Bytes kException = WithCrc({1, 0x83, 0x02});
const Bytes kOneRegister = ReadReply({150});

class CollectTest : public testing::TestWithParam<CollectCase> {};

TEST_P(CollectTest, EndsWhereTheReplyEnds) {
    const CollectCase& c = GetParam();
    PtyDrive drive;
    ASSERT_FALSE(drive.Device().empty());
    CSerialPortDevice port;
    ASSERT_TRUE(port.Open(drive.Device(), {}));
    // The silence that ends a reply is generous here so that the pieces' pauses never end it by
    // chance; a reply cut short still ends long before the rest comes two seconds later.
    ReplyWindow window;
    window.response = 5s;
    window.silence = 300ms;
    window.character = 100us;
    window.expected = c.asked;
    std::thread sender([&] {
        for (const Piece& p : c.pieces) {
            drive.Send(p.bytes);
            std::this_thread::sleep_for(std::chrono::milliseconds(p.pauseAfterMs));
        }
    });
    uint8_t reply[255] = {};
    const CollectResult r = CollectReply(port, reply, sizeof reply, window);
    sender.join();
    EXPECT_EQ(r.received, c.received);
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_FALSE(r.failed);
    Bytes all;
    for (const Piece& p : c.pieces)
        all.insert(all.end(), p.bytes.begin(), p.bytes.end());
    EXPECT_EQ(Bytes(reply, reply + r.received), Slice(all, 0, r.received));
    // What followed the reply is still there for the next read (which discards it).
    uint8_t rest[255];
    const int n = port.ReadAvailable(rest, sizeof rest, 0us);
    EXPECT_EQ(static_cast<size_t>(n < 0 ? 0 : n), c.leftOver);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CollectTest,
    testing::Values(CollectCase{"split_into_single_bytes", OneByteEach(kTenRegisters, 2), 25, true, 0},
                    CollectCase{"split_in_uneven_pieces",
                                {{Slice(kTenRegisters, 0, 1), 3},
                                 {Slice(kTenRegisters, 1, 2), 3},
                                 {Slice(kTenRegisters, 2, 9), 5},
                                 {Slice(kTenRegisters, 9, 24), 5},
                                 {Slice(kTenRegisters, 24, 25), 0}},
                                25,
                                true,
                                0},
                    CollectCase{"exception_reply", {{kException, 0}}, 5, true, 0},
                    CollectCase{"exception_reply_in_pieces", OneByteEach(kException, 2), 5, true, 0},
                    CollectCase{"write_echo", {{WithCrc({1, 16, 0, 5, 0, 1}), 0}}, 8, true, 0},
                    CollectCase{"stray_bytes_after_the_reply",
                                {{[] {
                                      Bytes b = kOneRegister;
                                      b.insert(b.end(), {0xAA, 0x55, 0x01});
                                      return b;
                                  }(),
                                  0}},
                                7,
                                true,
                                3},
                    CollectCase{"cut_short_then_the_rest_much_later",
                                {{Slice(kTenRegisters, 0, 11), 2000}, {Slice(kTenRegisters, 11, 25), 0}},
                                11,
                                false,
                                14},
                    CollectCase{"unknown_function_ends_on_silence", {{{1, 0x41, 7, 7}, 0}}, 4, false, 0},
                    // Knowing the length asked for, the reply is given its time on the line first.
                    CollectCase{"asked_length_in_one_piece", {{kTenRegisters, 0}}, 25, true, 0, 25},
                    CollectCase{"asked_length_in_single_bytes", OneByteEach(kTenRegisters, 2), 25, true, 0,
                                25},
                    CollectCase{"asked_length_begun_late",
                                {{{}, 30}, {Slice(kTenRegisters, 0, 4), 3}, {Slice(kTenRegisters, 4, 25), 0}},
                                25,
                                true,
                                0,
                                25},
                    CollectCase{"exception_to_a_longer_request", {{kException, 0}}, 5, true, 0, 25},
                    CollectCase{"stray_bytes_after_the_asked_length",
                                {{[] {
                                      Bytes b = kOneRegister;
                                      b.insert(b.end(), {0xAA, 0x55, 0x01});
                                      return b;
                                  }(),
                                  0}},
                                7,
                                true,
                                3,
                                7},
                    CollectCase{"cut_short_of_the_asked_length",
                                {{Slice(kTenRegisters, 0, 11), 2000}, {Slice(kTenRegisters, 11, 25), 0}},
                                11,
                                false,
                                14,
                                25}),
    [](const testing::TestParamInfo<CollectCase>& info) { return std::string(info.param.name); });

TEST(CollectReply, NoReplyEndsAtTheResponseTimeOut) {
    PtyDrive drive;
    CSerialPortDevice port;
    ASSERT_TRUE(port.Open(drive.Device(), {}));
    ReplyWindow window;
    window.response = 50ms;
    window.silence = 5s; // never reached: no byte came
    window.character = 1ms;
    uint8_t reply[16];
    const CollectResult r = CollectReply(port, reply, sizeof reply, window);
    EXPECT_EQ(r.received, 0u);
    EXPECT_FALSE(r.complete);
}

TEST(CollectReply, AnInterruptEndsTheWaitForALongReply) {
    PtyDrive drive;
    CSerialPortDevice port;
    ASSERT_TRUE(port.Open(drive.Device(), {}));
    // The reply's time on the line alone would be an hour: only the interrupt (a stopping worker,
    // the tool's Ctrl+C) ends the collection, and it ends it as failed.
    ReplyWindow window;
    window.response = 1h;
    window.silence = 1h;
    window.character = 36s;
    window.expected = 100;
    std::thread stopper([&] { port.Interrupt(); });
    uint8_t reply[128];
    const CollectResult r = CollectReply(port, reply, sizeof reply, window);
    stopper.join();
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.received, 0u);
    port.ClearInterrupt();
    // A pause that is not interrupted lasts to its end.
    EXPECT_TRUE(port.PauseUntil(std::chrono::steady_clock::now() + 1ms));
}

TEST(ReplyFrames, LengthFromTheReplysOwnBytes) {
    const struct {
        Bytes bytes;
        size_t length;
    } cases[] = {
        {{1}, 0},          {{1, 3}, 0},                       // the byte count is yet to come
        {{1, 3, 20}, 25},                                     // 5 + byte count
        {{1, 3, 0}, 5},    {{1, 16}, 8},      {{1, 0x83}, 5}, // exception
        {{1, 0x90, 2}, 5}, {{1, 0x41, 9}, 0},                 // a function this link never asks for
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplyFrameLength(c.bytes.data(), c.bytes.size()), c.length) << int(c.bytes.size());
}

TEST(ReplyFrames, SilenceAndCharacterTimes) {
    EXPECT_EQ(CharacterTime(9600, 0, 8, 2).count(), 1146); // 11 bits
    EXPECT_EQ(CharacterTime(9600, 2, 8, 0).count(), 1146); // 11 bits with parity and one stop bit
    EXPECT_EQ(CharacterTime(115200, 0, 8, 2).count(), 95);
    EXPECT_EQ(FrameSilence(9600, CharacterTime(9600, 0, 8, 2)).count(), 4011);
    EXPECT_EQ(FrameSilence(19200, CharacterTime(19200, 0, 8, 2)).count(), 2005);
    EXPECT_EQ(FrameSilence(38400, CharacterTime(38400, 0, 8, 2)).count(), 1750);
    EXPECT_EQ(FrameSilence(115200, CharacterTime(115200, 0, 8, 2)).count(), 1750);
}

// ---------------------------------------------------------------------------------------------
// The link's settings and state, restored after every test.

using LinkState = LinkStateFixture;

// ---------------------------------------------------------------------------------------------
// The settings keys.

struct KeysCase {
    const char* lines;
    int timing, response, settle;
};

class TimingKeysTest : public LinkState, public testing::WithParamInterface<KeysCase> {};

TEST_P(TimingKeysTest, ReadWithTheOtherLineSettings) {
    std::ofstream(SettingsFile()) << "[COM]\nCOM=1\nBO=19200\n" << GetParam().lines;
    SetLinkTiming(LinkTiming::ReplyDriven, 77, 88); // whatever was set before is replaced
    ASSERT_EQ(LoadSerialSettings(g_SerialSettings), 1);
    EXPECT_EQ(g_SerialSettings.BO, 19200);
    EXPECT_EQ(g_SerialSettings.TIMING, GetParam().timing);
    EXPECT_EQ(g_SerialSettings.RESPONSE, GetParam().response);
    EXPECT_EQ(g_SerialSettings.SETTLE, GetParam().settle);
    EXPECT_EQ(ActiveLinkTiming() == LinkTiming::ReplyDriven, GetParam().timing == 1);
}

INSTANTIATE_TEST_SUITE_P(Keys, TimingKeysTest,
                         testing::Values(KeysCase{"", 0, 0, 0}, KeysCase{"TIMING=1\n", 1, 0, 0},
                                         KeysCase{"TIMING=0\nRESPONSE=250\nSETTLE=40\n", 0, 250, 40},
                                         KeysCase{"TIMING=1\nRESPONSE=5000\nSETTLE=0\n", 1, 5000, 0},
                                         KeysCase{"TIMING=2\nRESPONSE=-5\nSETTLE=-1\n", 0, 0, 0},
                                         KeysCase{"TIMING=abc\nRESPONSE=x\n", 0, 0, 0}));

TEST_F(LinkState, SavingTheLineSettingsKeepsTheTimingKeys) {
    const std::string ini = SettingsFile();
    std::ofstream(ini) << "[COM]\nCOM=1\nTIMING=1\nRESPONSE=300\nSETTLE=20\n";
    ASSERT_EQ(LoadSerialSettings(g_SerialSettings), 1);
    SaveSerialSettings(g_SerialSettings);
    EXPECT_EQ(ReadIniInt(ini, "COM", "TIMING", -1), 1);
    EXPECT_EQ(ReadIniInt(ini, "COM", "RESPONSE", -1), 300);
    EXPECT_EQ(ReadIniInt(ini, "COM", "SETTLE", -1), 20);
}

// ---------------------------------------------------------------------------------------------
// The waits of each transaction, seen through the wait seam (no clock).

struct WaitsCase {
    const char* name;
    LinkTiming timing;
    int settle;
    std::function<int()> run;
    std::vector<int> waits;
};

std::vector<int> Repeat(int times, int ms) {
    return std::vector<int>(static_cast<size_t>(times), ms);
}

std::vector<int> Join(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int RunProbe() {
    g_bProbeAllowed = 1;
    return CSerialCommandIntReadTEXT().Execute();
}
int RunMonitor() {
    return CSerialCommandIntReadMonitor().Execute();
}
int RunWrite() {
    return CSerialCommandIntWrite(5, 2, WriteSource::ToolCommand).Execute();
}
int RunReadAll() {
    return CSerialCommandIntRead().Execute();
}
int RunSoftReset() {
    g_ParameterValues.Set(ParameterGroup::PA, kSoftResetRow, 1);
    return CSerialCommandIntWrite(kSoftResetRow, 2, WriteSource::ToolCommand).Execute();
}
int RunReadRegisters() {
    int32_t v = 0;
    return ReadRegisters(5, 1, &v);
}

class WaitsTest : public LinkState, public testing::WithParamInterface<WaitsCase> {};

TEST_P(WaitsTest, EachTransactionWaitsAsItsTimingSays) {
    const WaitsCase& c = GetParam();
    SimulatorProcess sim;
    ASSERT_TRUE(sim.Start());
    ASSERT_EQ(OpenSerialPortPath(sim.Device(), 9600, 0, 8, 2), 1);
    SetLinkTiming(c.timing, 0, c.settle);
    std::vector<int> waits;
    SetLinkWaitHook([&](int ms) {
        waits.push_back(ms);
        // The simulated drive does take its time to restart after a soft reset.
        if (ms == 1500) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
    });
    EXPECT_EQ(c.run(), 1);
    EXPECT_EQ(waits, c.waits);
}

const std::vector<int> kWriteWaits = {100, 100, 100};

INSTANTIATE_TEST_SUITE_P(
    Timings, WaitsTest,
    testing::Values(WaitsCase{"fixed_probe", LinkTiming::Fixed, 0, RunProbe, {100}},
                    WaitsCase{"fixed_monitor_read", LinkTiming::Fixed, 0, RunMonitor, {100}},
                    WaitsCase{"fixed_write", LinkTiming::Fixed, 0, RunWrite, kWriteWaits},
                    WaitsCase{"fixed_settle_key_has_no_effect", LinkTiming::Fixed, 40, RunWrite, kWriteWaits},
                    WaitsCase{"fixed_read_of_all_groups", LinkTiming::Fixed, 0, RunReadAll, Repeat(12, 100)},
                    WaitsCase{"fixed_register_read", LinkTiming::Fixed, 0, RunReadRegisters, {100}},
                    WaitsCase{"fixed_soft_reset", LinkTiming::Fixed, 0, RunSoftReset,
                              Join(Join(kWriteWaits, {1500}), Repeat(12, 100))},
                    WaitsCase{"reply_probe", LinkTiming::ReplyDriven, 0, RunProbe, {}},
                    WaitsCase{"reply_monitor_read", LinkTiming::ReplyDriven, 0, RunMonitor, {}},
                    WaitsCase{"reply_write", LinkTiming::ReplyDriven, 0, RunWrite, {}},
                    WaitsCase{"reply_write_settles", LinkTiming::ReplyDriven, 40, RunWrite, {40}},
                    WaitsCase{"reply_read_of_all_groups", LinkTiming::ReplyDriven, 0, RunReadAll, {}},
                    WaitsCase{"reply_soft_reset", LinkTiming::ReplyDriven, 0, RunSoftReset, {1500}}),
    [](const testing::TestParamInfo<WaitsCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A reply that comes after its time-out, or whose tail comes after a long pause, never answers
// the next request. The drive answers every read with the register's own number.

struct LateCase {
    const char* name;
    LinkTiming timing;
    bool split; // the first reply's tail comes after a long pause; otherwise the whole reply is late
};

class LateReplyTest : public LinkState, public testing::WithParamInterface<LateCase> {};

TEST_P(LateReplyTest, NeverAnswersTheNextRead) {
    const LateCase& c = GetParam();
    PtyDrive drive;
    drive.Serve([&](PtyDrive& d, const Bytes& request) {
        const int reg = RequestRegister(request);
        const Bytes reply = ReadReply({reg});
        if (reg != 5) {
            d.Send(reply);
        } else if (c.split) {
            // Longer than the fixed timing's 150-ms gap between two bytes.
            d.Send(Slice(reply, 0, 3));
            std::this_thread::sleep_for(400ms);
            d.Send(Slice(reply, 3, reply.size()));
        } else {
            // 1.35 s: just after the 1.3 s that either timing gives a one-register read.
            std::this_thread::sleep_for(1350ms);
            d.Send(reply);
        }
    });
    ASSERT_EQ(OpenSerialPortPath(drive.Device(), 9600, 0, 8, 2), 1);
    SetLinkTiming(c.timing);

    int32_t value = -1;
    const int first = ReadRegisters(5, 1, &value);
    if (first == 1)
        EXPECT_EQ(value, 5) << "a slow machine may still take the reply in time";
    else
        EXPECT_FALSE(g_SerialPort.IsOpen());

    // The next reads, as the tool makes them: reopen, then read.
    for (int reg : {6, 7}) {
        ASSERT_EQ(ReopenSerialPort(), 1);
        value = -1;
        EXPECT_EQ(ReadRegisters(reg, 1, &value), 1) << "PA-" << reg;
        EXPECT_EQ(value, reg) << "PA-" << reg << " must not be answered by PA-5's reply";
    }
}

INSTANTIATE_TEST_SUITE_P(Timings, LateReplyTest,
                         testing::Values(LateCase{"fixed_late", LinkTiming::Fixed, false},
                                         LateCase{"fixed_split", LinkTiming::Fixed, true},
                                         LateCase{"reply_late", LinkTiming::ReplyDriven, false},
                                         LateCase{"reply_split", LinkTiming::ReplyDriven, true}),
                         [](const testing::TestParamInfo<LateCase>& info) {
                             return std::string(info.param.name);
                         });

// The reply-driven read of all groups against a drive that answers in pieces, refuses one block
// and adds noise after another: the same values as the fixed timing would store.
TEST_F(LinkState, ReplyDrivenReadOfAllGroupsOverAnAwkwardLine) {
    PtyDrive drive;
    drive.Serve([](PtyDrive& d, const Bytes& request) {
        const int first = RequestRegister(request), count = (request[4] << 8) | request[5];
        if (first == 53) {
            d.Send(WithCrc({1, 0x83, 0x02})); // refused: the block keeps its rows
            return;
        }
        std::vector<int> values;
        for (int i = 0; i < count; ++i)
            values.push_back(first + i);
        Bytes reply = ReadReply(values);
        if (first == 0x100) reply.insert(reply.end(), {0x00, 0xFF}); // noise after the reply
        d.SendPieces(reply, 4, 1ms);
    });
    ASSERT_EQ(OpenSerialPortPath(drive.Device(), 115200, 0, 8, 2), 1);
    SetLinkTiming(LinkTiming::ReplyDriven);
    g_ParameterValues.Set(ParameterGroup::PA, 50, -9);
    ASSERT_EQ(CSerialCommandIntRead().Execute(), 1);
    EXPECT_TRUE(g_SerialPort.IsOpen()) << "the reply-driven timing keeps the port open";
    for (const ParameterBlock& b : kParameterBlocks) {
        for (int i = 0; i < b.count; ++i) {
            const auto group = static_cast<ParameterGroup>(b.group);
            const int32_t expected =
                b.firstRegister == 53 ? (i == 0 ? -9 : GetParameterRow(group, b.firstRow + i).factoryDefault)
                                      : b.firstRegister + i;
            EXPECT_EQ(g_ParameterValues.Get(group, b.firstRow + i), expected)
                << GetParameterRow(group, b.firstRow + i).number;
        }
    }
    EXPECT_EQ(drive.RequestCount(), 13u) << "no retries: the 12 blocks and the trailing read behind the last";
}

// A frame of the last block's length that is not its reply (a copy of an earlier reply, values
// nobody asked for) comes first, the drive's true reply behind it after a delay: the read of all
// groups never stores the copy's values, however late the true reply (beyond the 50 ms a quiet
// line was once confirmed for, too). Made once more, it stores the drive's own.
struct CopyCase {
    const char* name;
    std::chrono::milliseconds delay;
};

class LastBlockCopyTest : public LinkState, public testing::WithParamInterface<CopyCase> {};

TEST_P(LastBlockCopyTest, NeverStoresTheCopy) {
    const ParameterBlock& last = kParameterBlocks[kParameterBlockCount - 1];
    const std::chrono::milliseconds delay = GetParam().delay;
    std::atomic<bool> copied{false};
    PtyDrive drive;
    drive.Serve([&](PtyDrive& d, const Bytes& request) {
        const int first = RequestRegister(request), count = (request[4] << 8) | request[5];
        std::vector<int> values, copy;
        for (int i = 0; i < count; ++i) {
            values.push_back(first + i);
            copy.push_back(0x7000 + i);
        }
        if (first == last.firstRegister && count == last.count && !copied.exchange(true)) {
            d.Send(ReadReply(copy));
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
        }
        d.Send(ReadReply(values));
    });
    ASSERT_EQ(OpenSerialPortPath(drive.Device(), 115200, 0, 8, 2), 1);
    SetLinkTiming(LinkTiming::ReplyDriven);
    EXPECT_EQ(CSerialCommandIntRead().Execute(), 1);
    EXPECT_TRUE(copied.load());
    const auto group = static_cast<ParameterGroup>(last.group);
    for (int i = 0; i < last.count; ++i)
        EXPECT_EQ(g_ParameterValues.Get(group, last.firstRow + i), last.firstRegister + i)
            << GetParameterRow(group, last.firstRow + i).number;
    EXPECT_GT(drive.RequestCount(), 13u) << "made once more";
}

INSTANTIATE_TEST_SUITE_P(Delays, LastBlockCopyTest,
                         testing::Values(CopyCase{"right_behind", 0ms}, CopyCase{"after_5ms", 5ms},
                                         CopyCase{"after_80ms", 80ms}, CopyCase{"after_300ms", 300ms}),
                         [](const testing::TestParamInfo<CopyCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// The port between transactions: reopened by every command in the fixed timing (which saves the
// settings each time), kept open in the reply-driven timing while the settings are unchanged.

TEST_F(LinkState, ReplyDrivenTimingKeepsThePortOpenWhileTheSettingsHold) {
    SimulatorProcess sim;
    ASSERT_TRUE(sim.Start());
    const std::string ini = SettingsFile();
    std::ofstream(ini) << "[COM]\nCOM=1\n";
    ASSERT_EQ(OpenSerialPortPath(sim.Device(), 9600, 0, 8, 2), 1);
    // A mark that every reopen overwrites (it saves the line settings).
    auto mark = [&] { ASSERT_TRUE(WriteIniString(ini, "COM", "BO", "1234")); };
    auto saved = [&] { return ReadIniInt(ini, "COM", "BO", 0); };

    SetLinkTiming(LinkTiming::ReplyDriven);
    mark();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(CSerialCommandIntReadMonitor().Execute(), 1);
    ASSERT_EQ(CSerialCommandIntWrite(5, 2, WriteSource::ToolCommand).Execute(), 1);
    g_bProbeAllowed = 1;
    ASSERT_EQ(CSerialCommandIntReadTEXT().Execute(), 1);
    EXPECT_EQ(saved(), 1234) << "no reopen";
    EXPECT_TRUE(g_SerialPort.IsOpen());

    // Changed settings are put on the line at the next command.
    g_SerialSettings.BO = 19200;
    ASSERT_EQ(CSerialCommandIntReadMonitor().Execute(), 1);
    EXPECT_EQ(saved(), 19200);
    SerialLineSettings line;
    ASSERT_TRUE(g_SerialPort.QueryLineSettings(&line));
    EXPECT_EQ(line.baud, 19200);

    SetLinkTiming(LinkTiming::Fixed);
    mark();
    ASSERT_EQ(CSerialCommandIntReadMonitor().Execute(), 1);
    EXPECT_EQ(saved(), 19200) << "the fixed timing reopens for every command";
}

// ---------------------------------------------------------------------------------------------
// Monitoring through the worker in the reply-driven timing: back to back, and the window is told
// of a run of good reads without hearing about every one.

class CountingTarget : public CCommandTarget {
  public:
    bool IsWindow() const override { return true; }
    long SendMessage(unsigned, CSerialCommandBase* command, int result) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done.emplace_back(command->kind, result);
        return 1;
    }
    std::vector<std::pair<int, int>> Snapshot() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::pair<int, int>> m_done;
};

TEST_F(LinkState, ReplyDrivenMonitoringTellsTheWindowOfFailuresAndTheRecovery) {
    SimulatorProcess sim;
    ASSERT_TRUE(sim.Start());
    ASSERT_EQ(OpenSerialPortPath(sim.Device(), 115200, 0, 8, 2), 1);
    SetLinkTiming(LinkTiming::ReplyDriven);
    CountingTarget target;
    auto& pool = CSerialCommandPool::GetInstance();
    // The worker ends before the target goes, however the test ends.
    struct StopWorker {
        ~StopWorker() {
            CSerialCommandPool::GetInstance().StopWorker(0);
            CSerialCommandPool::GetInstance().SetTargetWindow(nullptr);
        }
    } stopWorker;
    pool.SetTargetWindow(&target);
    pool.StartWorker();
    g_bMonitoring = 1;
    auto monitorReads = [&] { return MonitorReads(sim.Requests()); };
    ASSERT_TRUE(WaitUntil([&] { return monitorReads() >= 40; }));
    const auto done = target.Snapshot();
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.front(), std::make_pair(int(kCommandIntReadMonitor), 1)) << "the first good read is told";
    EXPECT_LT(done.size(), static_cast<size_t>(monitorReads())) << "not every good read reaches the window";

    // A bad reply fails the command and is told at once; so is the next good read.
    sim.Control("fault crc:4096:1");
    ASSERT_TRUE(
        WaitUntil([&] { return !target.Snapshot().empty() && target.Snapshot().back().second == 0; }));
    ASSERT_TRUE(WaitUntil([&] { return g_bMonitoring == 0 && pool.QueuedCount() == 0; }));
    const size_t before = target.Snapshot().size();
    g_bMonitoring = 1;
    ASSERT_TRUE(WaitUntil([&] { return target.Snapshot().size() > before; }));
    EXPECT_EQ(target.Snapshot()[before], std::make_pair(int(kCommandIntReadMonitor), 1));
    g_bMonitoring = 0;
}

// The period between monitor reads the window may ask for: held in the reply-driven timing,
// never in the way of a queued command, ignored by the fixed timing. The first read comes at once
// however long the machine has been up: on a machine booted a moment ago the worker's clock is
// still near its zero.
struct PeriodCase {
    const char* name;
    LinkTiming timing;
    std::chrono::milliseconds period;
    bool holdsTheNextRead;
    LinkClock::duration upFor; // how long the worker's clock has run since its zero
};

class MonitorPeriodTest : public LinkState, public testing::WithParamInterface<PeriodCase> {};

TEST_P(MonitorPeriodTest, MonitorReadsKeepThePeriodAndCommandsDoNot) {
    const PeriodCase& c = GetParam();
    SimulatorProcess sim;
    ASSERT_TRUE(sim.Start());
    ASSERT_EQ(OpenSerialPortPath(sim.Device(), 115200, 0, 8, 2), 1);
    SetLinkTiming(c.timing);
    SetLinkClockNow(c.upFor);
    auto& pool = CSerialCommandPool::GetInstance();
    pool.SetMonitorReadPeriod(c.period);
    pool.StartWorker();
    g_bMonitoring = 1;
    auto monitorReads = [&] { return MonitorReads(sim.Requests()); };
    ASSERT_TRUE(WaitUntil([&] { return monitorReads() >= 1; }));
    // A command queued while the worker waits for the next monitor read runs at once: reading
    // every parameter ends with the last block.
    QueueIntRead();
    ASSERT_TRUE(sim.WaitForRequests([](const std::vector<SimRequest>& log) {
        return std::any_of(log.begin(), log.end(), [](const SimRequest& r) { return r.reg == 0x220; });
    }));
    if (c.holdsTheNextRead) {
        // An hour between two monitor reads: once the read is done nothing more is queued, and
        // the first monitor read stays the only one.
        ASSERT_TRUE(WaitUntil([&] { return pool.QueuedCount() == 0; }));
        EXPECT_EQ(monitorReads(), 1);
    } else {
        EXPECT_TRUE(WaitUntil([&] { return monitorReads() >= 4; }));
    }
    g_bMonitoring = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Periods, MonitorPeriodTest,
    testing::Values(
        PeriodCase{"reply_driven_with_a_period", LinkTiming::ReplyDriven, 1h, true, 72h},
        PeriodCase{"reply_driven_with_a_period_just_booted", LinkTiming::ReplyDriven, 1h, true, 0ms},
        PeriodCase{"reply_driven_back_to_back", LinkTiming::ReplyDriven, 0ms, false, 72h},
        PeriodCase{"reply_driven_back_to_back_just_booted", LinkTiming::ReplyDriven, 0ms, false, 0ms},
        PeriodCase{"fixed_timing_ignores_the_period", LinkTiming::Fixed, 1h, false, 72h}),
    [](const testing::TestParamInfo<PeriodCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The command-line tool in the reply-driven timing.

std::string RunCli(const std::string& args) {
    const std::string command = std::string(MELSA_CLI_PATH) + " " + args + " 2>&1";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        const int status = pclose(p);
        out += "\nexit " + std::to_string(WEXITSTATUS(status));
    }
    return out;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(LinkState, ToolSavesTheSameFileInBothTimingsAndMonitorsBackToBack) {
    SimulatorProcess sim;
    ASSERT_TRUE(sim.Start({"--baud", "115200"}));
    const std::string line = "--port " + sim.Device() + " --baud 115200 ";
    const std::string fixed = SettingsDir() + "/fixed.xml", reply = SettingsDir() + "/reply.xml";
    sim.Control("set 5 1234"); // something besides the factory defaults
    EXPECT_EQ(RunCli(line + "read " + fixed), "\nexit 0");
    EXPECT_EQ(RunCli(line + "--timing reply read " + reply), "\nexit 0");
    EXPECT_FALSE(FileText(fixed).empty());
    EXPECT_EQ(FileText(reply), FileText(fixed));

    sim.ClearLog();
    const std::string out = RunCli(line + "--timing reply monitor --csv --count 20 --interval 0");
    EXPECT_NE(out.find("\nexit 0"), std::string::npos) << out;
    EXPECT_EQ(MonitorReads(sim.Requests()), 20);
    EXPECT_NE(RunCli(line + "--timing sometimes probe").find("exit 2"), std::string::npos);
}

} // namespace
