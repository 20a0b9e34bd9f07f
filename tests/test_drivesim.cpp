// The drive simulator checked from outside, with libmodbus as an independent RTU master.
#include "SimulatorProcess.h"
#include "parameters/Catalogue.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <fstream>
#include <memory>
#include <optional>

namespace {

struct ReadResult {
    // The error is the errno that libmodbus sets on failure, including its EMB codes for
    // exceptions and bad frames.
    int error = 0; // errno of a failed read, 0 on success
    std::vector<int> values;
};

// A libmodbus master on the simulator's device, slave 1, 9600 8N2.
class Master {
  public:
    explicit Master(const std::string& device) {
        // A response timeout of 0 s and 300000 µs means 300 ms. The late and split faults of 700
        // ms below exceed it, which is why they end in ETIMEDOUT. If creating or connecting fails,
        // m_ctx stays null and Connected reports false.
        m_ctx = modbus_new_rtu(device.c_str(), 9600, 'N', 8, 2);
        if (!m_ctx) return;
        modbus_set_slave(m_ctx, 1);
        modbus_set_response_timeout(m_ctx, 0, 300000);
        if (modbus_connect(m_ctx) != 0) {
            modbus_free(m_ctx);
            m_ctx = nullptr;
        }
    }
    ~Master() {
        if (m_ctx) {
            modbus_close(m_ctx);
            modbus_free(m_ctx);
        }
    }
    bool Connected() const { return m_ctx != nullptr; }

    ReadResult Read(int reg, int count) {
        ReadResult r;
        std::vector<uint16_t> raw(static_cast<size_t>(count));
        // Needs a connected master. A short or failed read keeps errno and returns no values.
        if (modbus_read_registers(m_ctx, reg, count, raw.data()) != count) {
            r.error = errno;
            return r;
        }
        for (uint16_t v : raw)
            r.values.push_back(static_cast<int16_t>(v));
        return r;
    }
    // A single value read; the error is reported through the test when it fails.
    std::optional<int> ReadOne(int reg) {
        // On failure this gives nullopt, and nullopt compares unequal to any expected int, so the
        // test's EXPECT_EQ fails.
        const ReadResult r = Read(reg, 1);
        if (r.error) return std::nullopt;
        return r.values[0];
    }
    // Function 16 with one register; returns 0 or the errno of the failure.
    int Write(int reg, int value) {
        // A negative value is sent as its 16-bit pattern, for example -2 as 0xFFFE.
        // modbus_write_registers returns the number of registers written.
        const auto word = static_cast<uint16_t>(value);
        return modbus_write_registers(m_ctx, reg, 1, &word) == 1 ? 0 : errno;
    }

  private:
    modbus_t* m_ctx = nullptr;
};

int RegisterOf(const char* number) {
    // An unknown number fails the current test, which then goes on with group{} and row 0.
    ParameterGroup group{};
    int row = 0;
    EXPECT_TRUE(FindParameter(number, &group, &row)) << number;
    return RegisterAddress(group, row);
}

int DefaultOf(const char* number) {
    ParameterGroup group{};
    int row = 0;
    EXPECT_TRUE(FindParameter(number, &group, &row)) << number;
    return GetParameterRow(group, row).factoryDefault;
}

// kMonitor is where the monitor block starts, and the constants that follow are word offsets into
// it. A read of all 28 words covers the block, and a read of 29 is refused.
constexpr int kMonitor = 0x1000;
constexpr int kWordSpeed = 0, kWordMode = 9, kWordSpeedCommand = 11, kWordAlarm = 19, kWordRelay = 21,
              kWordRunState = 22;

class DriveSimTest : public ::testing::Test {
  protected:
    // The master is opened on the device of the freshly started simulator. The ASSERTs return only
    // from this helper.
    void StartSim(const std::vector<std::string>& args = {}) {
        ASSERT_TRUE(m_sim.Start(args));
        m_master = std::make_unique<Master>(m_sim.Device());
        ASSERT_TRUE(m_master->Connected()) << m_sim.Device();
    }
    bool Logged(int function, int reg, const std::vector<int>& values = {}) const {
        // Waits until the simulator has logged a matching request. An empty values list matches
        // any values.
        return m_sim.WaitForRequests([&](const std::vector<SimRequest>& log) {
            for (const auto& r : log)
                if (r.function == function && r.reg == reg && (values.empty() || r.values == values))
                    return true;
            return false;
        });
    }

    SimulatorProcess m_sim;
    std::unique_ptr<Master> m_master;
};

TEST_F(DriveSimTest, ParameterBlocksHoldTheCatalogueDefaults) {
    StartSim();
    // The blocks of the read of all groups, which cover every catalogued row.
    struct Block {
        ParameterGroup group;
        int firstRow, firstRegister, count;
    };
    // The register gaps follow the map. For example, PA row 10 sits at register 11 because PA-10
    // has no register, and row 50 sits at register 53. Defaults are compared as int16_t, because
    // reads come back signed.
    const Block blocks[] = {
        {ParameterGroup::PA, 0, 0, 10},     {ParameterGroup::PA, 10, 11, 40},
        {ParameterGroup::PA, 50, 53, 3},    {ParameterGroup::PA, 53, 57, 11},
        {ParameterGroup::PA, 64, 71, 22},   {ParameterGroup::PA, 86, 94, 4},
        {ParameterGroup::PA, 90, 99, 4},    {ParameterGroup::P3, 0, 0x100, 6},
        {ParameterGroup::P3, 6, 0x10D, 11}, {ParameterGroup::P3, 17, 0x11E, 16},
        {ParameterGroup::P4, 0, 0x200, 26}, {ParameterGroup::P4, 26, 0x220, 8},
    };
    for (const Block& b : blocks) {
        SCOPED_TRACE(testing::Message() << "block at register " << b.firstRegister);
        const ReadResult r = m_master->Read(b.firstRegister, b.count);
        ASSERT_EQ(r.error, 0) << modbus_strerror(r.error);
        for (int i = 0; i < b.count; ++i)
            EXPECT_EQ(r.values[i],
                      static_cast<int16_t>(GetParameterRow(b.group, b.firstRow + i).factoryDefault))
                << GetParameterRow(b.group, b.firstRow + i).number;
    }
    // The simulator must also have logged the P3 block read at 0x100 with a count of 6.
    EXPECT_TRUE(m_sim.WaitForRequests([](const std::vector<SimRequest>& log) {
        for (const auto& r : log)
            if (r.function == 3 && r.reg == 0x100 && r.count == 6) return true;
        return false;
    }));
}

TEST_F(DriveSimTest, RegistersOutsideTheMapAreRefusedWithException02) {
    StartSim();
    struct Case {
        const char* what;
        bool write;
        int reg, count;
    };
    // Every case touches at least one address outside the map. The two reads after the loop show
    // that the whole 28-word monitor block, and a single word in it, can still be read.
    const Case refused[] = {
        {"PA-10, which has no row", false, 10, 1},
        {"a block running over PA-10", false, 9, 3},
        {"one word past the monitor block", false, kMonitor, 29},
        {"a block running into the monitor block", false, kMonitor - 1, 2},
        {"a write into the monitor block", true, kMonitor + 6, 1},
        {"a write of PA-10", true, 10, 1},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        const int error = c.write ? m_master->Write(c.reg, 0) : m_master->Read(c.reg, c.count).error;
        EXPECT_EQ(error, EMBXILADD) << modbus_strerror(error);
    }
    EXPECT_EQ(m_master->Read(kMonitor, 28).error, 0);
    EXPECT_EQ(m_master->Read(kMonitor + 6, 1).error, 0);
}

TEST_F(DriveSimTest, WriteIsStoredAndLoggedAsSigned) {
    StartSim();
    // -2 is sent as 0xFFFE, read back as -2 and logged as the signed value.
    ASSERT_EQ(m_master->Write(5, -2), 0);
    EXPECT_EQ(m_master->ReadOne(5), -2);
    EXPECT_TRUE(Logged(16, 5, {-2}));
}

TEST_F(DriveSimTest, CrcFaultSpoilsOnlyTheGivenNumberOfReplies) {
    StartSim();
    // Going by this test and the others, a fault names its register (256 = 0x100) and how many
    // replies it spoils (1). The second read of the same block is answered normally.
    m_sim.Control("fault crc:256:1");
    EXPECT_EQ(m_master->Read(0x100, 6).error, EMBBADCRC);
    const ReadResult again = m_master->Read(0x100, 6);
    ASSERT_EQ(again.error, 0) << modbus_strerror(again.error);
    EXPECT_EQ(again.values[0], DefaultOf("P3-0"));
}

TEST_F(DriveSimTest, ExceptionFaultFromTheCommandLineHitsOnlyItsRegister) {
    // The count covers only requests to 0x1000. The read of register 0 in between uses none of it,
    // so the third monitor read passes.
    StartSim({"--fault", "exception:0x1000:2"});
    EXPECT_EQ(m_master->Read(kMonitor, 28).error, EMBXILADD);
    EXPECT_EQ(m_master->Read(0, 1).error, 0);
    EXPECT_EQ(m_master->Read(kMonitor, 28).error, EMBXILADD);
    EXPECT_EQ(m_master->Read(kMonitor, 28).error, 0);
}

// The faults an independent master sees: exception codes 01 to 04, a reply with another function
// code, and a reply late or split by a pause longer than the master waits. Each fault hits once;
// the next request is answered. (libmodbus does not check the register a write reply names; the
// tool's tests cover that fault.)
TEST_F(DriveSimTest, InjectedFaultsAsAnIndependentMasterSeesThem) {
    struct Case {
        const char* fault;
        bool write;
        int error; // errno of libmodbus
    };
    const Case cases[] = {
        {"exception=1:5:1", false, EMBXILFUN}, {"exception=2:5:1", false, EMBXILADD},
        {"exception=3:5:1", true, EMBXILVAL},  {"exception=4:5:1", true, EMBXSFAIL},
        {"function:5:1", false, EMBBADDATA},   {"late=700:5:1", false, ETIMEDOUT},
        {"split=700:5:1", false, ETIMEDOUT},
    };
    // Each case starts the simulator again with only its own fault. The 5-second wait gives the
    // 700 ms tail of a late or split reply time to pass before register 5 must answer again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        StartSim({"--fault", c.fault});
        const int error = c.write ? m_master->Write(5, 300) : m_master->Read(5, 1).error;
        EXPECT_EQ(error, c.error) << modbus_strerror(error);
        // The fault is used up: after the late tail has passed, the register answers again.
        EXPECT_TRUE(WaitUntil([&] { return m_master->Read(5, 1).error == 0; }, std::chrono::seconds(5)));
    }
}

// The faults that put more than the reply on the line, as the line carries them: a copy of the
// reply later, the same reply from the next address first, the reply one byte at a time.
TEST_F(DriveSimTest, FaultsThatAddFramesPutThemOnTheLine) {
    struct Case {
        const char* fault;
        std::vector<int> addresses; // of the frames that come, in their order
    };
    const Case cases[] = {
        {"duplicate=30:5:1", {1, 1}},
        {"foreign:5:1", {2, 1}},
        {"drip=5:5:1", {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_TRUE(m_sim.Start({"--fault", c.fault}));
        // The device is opened raw, without libmodbus, so that every byte is seen, including
        // frames that a master would discard.
        const int fd = ::open(m_sim.Device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios tio{};
        tcgetattr(fd, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
        // The frame is slave 1, function 3, register 5, count 1, and WithCrc appends the CRC.
        const std::vector<uint8_t> request = WithCrc({1, 3, 0, 5, 0, 1});
        ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        std::vector<uint8_t> line;
        // Each reply is 7 bytes: address, function, byte count 2, two data bytes and the two CRC
        // bytes. For example, the duplicate case waits for 14 bytes.
        const size_t want = 7 * c.addresses.size();
        EXPECT_TRUE(WaitUntil(
            [&] {
                uint8_t buf[64];
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) line.insert(line.end(), buf, buf + n);
                return line.size() >= want;
            },
            std::chrono::seconds(5)));
        ::close(fd);
        ASSERT_EQ(line.size(), want);
        for (size_t i = 0; i < c.addresses.size(); ++i) {
            // The expected data is PA-5's default, high byte first, and the frame's address is the
            // one the case lists.
            const auto value = static_cast<uint8_t>(DefaultOf("PA-5"));
            const std::vector<uint8_t> frame(line.begin() + static_cast<std::ptrdiff_t>(7 * i),
                                             line.begin() + static_cast<std::ptrdiff_t>(7 * i + 7));
            EXPECT_EQ(frame, WithCrc({static_cast<uint8_t>(c.addresses[i]), 3, 2,
                                      static_cast<uint8_t>(DefaultOf("PA-5") >> 8), value}));
        }
    }
}

TEST_F(DriveSimTest, JognInSpeedModeTurnsTheMotorBackwards) {
    StartSim();
    const int jogSpeed = DefaultOf("PA-21");
    ASSERT_GT(jogSpeed, 0);
    ASSERT_EQ(m_master->Write(RegisterOf("PA-22"), 5), 0);
    m_sim.Control("set 0x1009 1"); // the drive runs in speed mode
    // Bit 0x40 of P3-17 is the left jog bit from SetJogBits. With PA-22 = 5 and the drive in speed
    // mode, the speed and the speed command both become minus the PA-21 default, and the run state
    // becomes 3.
    ASSERT_EQ(m_master->Write(RegisterOf("P3-17"), 0x40), 0);

    ReadResult last;
    EXPECT_TRUE(WaitUntil([&] {
        last = m_master->Read(kMonitor, 28);
        return last.error == 0 && last.values[kWordSpeed] == -jogSpeed;
    })) << "speed "
        << (last.values.empty() ? 0 : last.values[kWordSpeed]);
    ASSERT_EQ(last.values.size(), 28u);
    EXPECT_EQ(last.values[kWordMode], 1);
    EXPECT_EQ(last.values[kWordSpeedCommand], -jogSpeed);
    EXPECT_EQ(last.values[kWordRunState], 3);

    ASSERT_EQ(m_master->Write(RegisterOf("P3-17"), 0), 0);
    EXPECT_TRUE(WaitUntil([&] { return m_master->ReadOne(kMonitor + kWordSpeed) == 0; }));
}

TEST_F(DriveSimTest, SoftResetIsSilentThenClearsPa60AndTakesTheModeFromPa4) {
    StartSim();
    ASSERT_EQ(m_master->Write(RegisterOf("PA-4"), 2), 0);
    // After PA-60 = 1, the next request gets no reply, so it times out, and the simulator logs it
    // as ignored. Later PA-60 reads 0, and the mode word takes the 2 that was written to PA-4.
    ASSERT_EQ(m_master->Write(RegisterOf("PA-60"), 1), 0);
    EXPECT_EQ(m_master->Read(RegisterOf("PA-60"), 1).error, ETIMEDOUT);
    EXPECT_TRUE(WaitUntil([&] {
        std::ifstream log(m_sim.LogPath());
        for (std::string line; std::getline(log, line);)
            if (line == "fn=3 reg=60 count=1 ignored") return true;
        return false;
    }));

    std::optional<int> pa60;
    EXPECT_TRUE(WaitUntil([&] { return (pa60 = m_master->ReadOne(RegisterOf("PA-60"))).has_value(); }));
    EXPECT_EQ(pa60, 0);
    EXPECT_EQ(m_master->ReadOne(kMonitor + kWordMode), 2);
}

TEST_F(DriveSimTest, AlarmShowsInTheMonitorBlockUntilPa61ClearsIt) {
    StartSim();
    // The alarm sets the alarm word to 12, and the relay and run-state words to 2. Writing 1 to
    // PA-61 clears the alarm, PA-61 reads back 0 and the relay word returns to 1.
    m_sim.Control("alarm 12");
    ReadResult r = m_master->Read(kMonitor, 28);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.values[kWordAlarm], 12);
    EXPECT_EQ(r.values[kWordRelay], 2);
    EXPECT_EQ(r.values[kWordRunState], 2);

    ASSERT_EQ(m_master->Write(RegisterOf("PA-61"), 1), 0);
    EXPECT_EQ(m_master->ReadOne(RegisterOf("PA-61")), 0);
    r = m_master->Read(kMonitor, 28);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.values[kWordAlarm], 0);
    EXPECT_EQ(r.values[kWordRelay], 1);
}

} // namespace
