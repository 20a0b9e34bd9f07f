// The serial port layer on pseudo-terminals, the stored line settings and the status caption.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "link/SerialLink.h"
#include "platform/IniFile.h"

namespace {

// A pseudo-terminal pair: the port object opens the slave, the test plays the drive on the master.
struct Pty {
    // Stays -1, and slave stays empty, when openpty fails. The tests check slave before using the
    // pair.
    int master = -1;
    std::string slave;
    // cfmakeraw turns off echo, canonical line editing and character translation on the slave, so
    // bytes pass through both ends unchanged.
    Pty() {
        int s = -1;
        char name[256] = {};
        if (openpty(&master, &s, name, nullptr, nullptr) == 0) {
            slave = name;
            termios tio{};
            tcgetattr(s, &tio);
            cfmakeraw(&tio);
            tcsetattr(s, TCSANOW, &tio);
            keep = s; // keeps the slave alive between opens, as a real device is
        }
    }
    // Closes both ends. A test that closes master early must set it to -1 first so it is not
    // closed twice.
    ~Pty() {
        if (master >= 0) close(master);
        if (keep >= 0) close(keep);
    }
    // The whole buffer must be written in one call, or the test fails at this point.
    void Send(const std::vector<uint8_t>& bytes) const {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The slave descriptor opened by openpty, held until destruction. The port object opens the
    // slave by name separately.
    int keep = -1;
};

// Fields are baud, parity (0 none, 1 odd, 2 even), data bits and stop bits (0 one, 1 one and a
// half, 2 two). Baud is 0 here because only the character format is converted.
TEST(SerialPortDevice, CharacterFormatFlags) {
    const SerialLineSettings cases[] = {
        {0, 0, 8, 2}, // the defaults: 8N2
        {0, 1, 7, 0}, // odd parity, one stop bit
        {0, 2, 6, 2}, // even parity
        {0, 0, 5, 1}, // one and a half stop bits (5-bit characters)
    };
    for (const SerialLineSettings& c : cases) {
        // Unrelated flags survive; the format comes back as it was asked for.
        const unsigned long cflag = LineSettingsToCflag(c, CREAD | CLOCAL | CS8 | PARENB);
        // The incoming flags already carry CS8 and PARENB, so each case also checks that old size
        // and parity bits are replaced, while CREAD is kept.
        EXPECT_TRUE(cflag & CREAD);
        const SerialLineSettings back = CflagToLineSettings(cflag);
        EXPECT_EQ(back.parity, c.parity);
        EXPECT_EQ(back.dataBits, c.dataBits);
        EXPECT_EQ(back.stopBits, c.stopBits);
    }
}

// A pseudo-terminal keeps the rate and the stop bits it is given (it forces 8 bits, no parity).
TEST(SerialPortDevice, RateAndStopBitsReachTheDevice) {
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    CSerialPortDevice port;
    // 57200 and 14400 are not standard termios rates, yet they must read back exactly as given.
    // Parity and data bits are not compared because the pseudo-terminal forces its own.
    const SerialLineSettings cases[] = {
        {9600, 0, 8, 2}, {115200, 0, 8, 0}, {57200, 0, 8, 2}, {14400, 0, 8, 0}};
    for (const SerialLineSettings& c : cases) {
        ASSERT_TRUE(port.Open(pty.slave, c));
        SerialLineSettings got;
        ASSERT_TRUE(port.QueryLineSettings(&got));
        EXPECT_EQ(got.baud, c.baud);
        EXPECT_EQ(got.stopBits, c.stopBits);
        port.Close();
        EXPECT_FALSE(port.IsOpen());
    }
}

// The second open is refused while the first holds the device, and succeeds once it is closed. A
// port that never opened reports closed, and a write on it sends 0 bytes.
TEST(SerialPortDevice, ExclusiveAndMissingDevices) {
    Pty pty;
    CSerialPortDevice first, second;
    ASSERT_TRUE(first.Open(pty.slave, {}));
    EXPECT_FALSE(second.Open(pty.slave, {})) << "a port another program holds must not open";
    first.Close();
    EXPECT_TRUE(second.Open(pty.slave, {}));
    CSerialPortDevice missing;
    EXPECT_FALSE(missing.Open("/dev/melsa-no-such-device", {}));
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.Write(reinterpret_cast<const uint8_t*>("x"), 1), 0u);
}

// The five timeout values are set to 150, 150, 150, 100 and 100. buf[0] being 5 after the second
// read shows the first read took exactly four bytes and left the rest queued.
TEST(SerialPortDevice, ReadsEndOnCountGapOrSilence) {
    Pty pty;
    CSerialPortDevice port;
    ASSERT_TRUE(port.Open(pty.slave, {}));
    port.SetTimeouts({150, 150, 150, 100, 100});
    uint8_t buf[16] = {};

    pty.Send({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(port.Read(buf, 4), 4u) << "returns as soon as the count arrived";
    EXPECT_EQ(port.Read(buf, 10), 2u) << "a gap after some bytes ends the read with what arrived";
    EXPECT_EQ(buf[0], 5);
    EXPECT_EQ(port.Read(buf, 3), 0u) << "nothing arrived";

    pty.Send({9, 9, 9});
    // Bytes already queued before the discard are dropped, so the next read finds nothing.
    port.DiscardInput();
    EXPECT_EQ(port.Read(buf, 3), 0u) << "discarded input is gone";

    // A request written to the port must arrive at the master byte for byte, unchanged.
    const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    EXPECT_EQ(port.Write(request, sizeof request), sizeof request);
    uint8_t seen[8] = {};
    ASSERT_EQ(read(pty.master, seen, sizeof seen), 8);
    EXPECT_EQ(std::vector<uint8_t>(seen, seen + 8), std::vector<uint8_t>(request, request + 8));
}

// The read runs on its own thread because, with all timeouts 0, it blocks until all 8 bytes
// arrive. The bytes come in two separate sends, and the read joins them in order.
TEST(SerialPortDevice, WithoutTimeoutsAReadWaitsForItsCount) {
    Pty pty;
    CSerialPortDevice port;
    ASSERT_TRUE(port.Open(pty.slave, {}));
    port.SetTimeouts({0, 0, 0, 0, 0});
    uint8_t buf[8] = {};
    size_t got = 0;
    std::thread reader([&] { got = port.Read(buf, 8); });
    pty.Send({1, 2, 3});
    pty.Send({4, 5, 6, 7, 8});
    reader.join();
    EXPECT_EQ(got, 8u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(SerialPortDevice, InterruptEndsABlockingRead) {
    Pty pty;
    CSerialPortDevice port;
    ASSERT_TRUE(port.Open(pty.slave, {}));
    port.SetTimeouts({0, 0, 0, 0, 0}); // waits for ever unless interrupted
    size_t got = 99;
    std::thread reader([&] {
        uint8_t buf[8];
        got = port.Read(buf, 8);
    });
    // The interrupt may land before or after the reader starts waiting. The test holds either way
    // because the interrupt stays set until cleared.
    port.Interrupt();
    reader.join();
    EXPECT_EQ(got, 0u);
    // Until cleared, every read returns at once; then reads work again.
    uint8_t one = 0;
    EXPECT_EQ(port.Read(&one, 1), 0u);
    port.ClearInterrupt();
    pty.Send({7});
    // After ClearInterrupt, reads wait for data again and return the byte that arrives.
    EXPECT_EQ(port.Read(&one, 1), 1u);
    EXPECT_EQ(one, 7);
}

// The pair is on the heap so the master can be closed while the port still holds the slave. Master
// is set to -1 so delete does not close it a second time.
TEST(SerialPortDevice, HangUpFailsTheRead) {
    auto* pty = new Pty;
    CSerialPortDevice port;
    ASSERT_TRUE(port.Open(pty->slave, {}));
    port.SetTimeouts({1000, 1000, 1000, 1000, 1000});
    close(pty->master);
    pty->master = -1;
    uint8_t buf[8];
    // With the master gone, the read returns 0 instead of waiting out its 1000 timeouts.
    EXPECT_EQ(port.Read(buf, 8), 0u);
    delete pty;
}

class SerialSettingsTest : public LinkStateFixture {
  protected:
    // Captures every status caption the link posts, so tests can check both how many were posted
    // and their text.
    void SetUp() override {
        LinkStateFixture::SetUp();
        m_dir = SettingsDir();
        m_ini = SettingsFile();
        SetStatusSink([this](const std::string& caption) { m_captions.push_back(caption); });
    }
    void WriteIni(const std::string& text) const { WriteSettings(text); }
    std::string m_dir, m_ini;
    std::vector<std::string> m_captions;
};

TEST_F(SerialSettingsTest, NoFileLoadsNothingAndSavesNothing) {
    // A value set before loading stays as it was when there is no file. COM stays 0, which is the
    // number that never opens.
    g_SerialSettings.BO = 19200;
    EXPECT_EQ(LoadSerialSettings(g_SerialSettings), 0);
    EXPECT_EQ(g_SerialSettings.COM, 0);
    EXPECT_EQ(g_SerialSettings.BO, 19200);
    SaveSerialSettings(g_SerialSettings);
    EXPECT_FALSE(FileExists(m_ini)) << "the link never creates the settings file";
    EXPECT_EQ(ReopenSerialPort(), 0) << "port number 0 never opens";
    ASSERT_EQ(m_captions.size(), 1u);
    EXPECT_EQ(m_captions[0], "伺服控制器 - Melsa  串口连接失败，请检查串口连接是否断开或被其他程序占用！");
    EXPECT_EQ(g_bConnected, 0);
}

TEST_F(SerialSettingsTest, MissingKeysTakeTheirDefaults) {
    // DATA=5 sits under [OTHER], so it is not read, and DATA takes its default of 8. COM is
    // missing and defaults to 1.
    WriteIni("[COM]\r\nBO=115200\r\nPARITY=2\r\nSTB=0\r\n[OTHER]\r\nDATA=5\r\n");
    EXPECT_EQ(LoadSerialSettings(g_SerialSettings), 1);
    EXPECT_EQ(g_SerialSettings.COM, 1);
    EXPECT_EQ(g_SerialSettings.BO, 115200);
    EXPECT_EQ(g_SerialSettings.PARITY, 2);
    EXPECT_EQ(g_SerialSettings.DATA, 8);
    EXPECT_EQ(g_SerialSettings.STB, 0);
    // Port number n names /dev/ttyS(n-1), and 0 names no device.
    EXPECT_EQ(SerialDeviceName(1), "/dev/ttyS0");
    EXPECT_EQ(SerialDeviceName(0), "");
}

TEST_F(SerialSettingsTest, SuccessfulOpenStoresAndSavesTheSettings) {
    Pty pty;
    WriteIni("[COM]\r\nTOP=33\r\nCOM=0\r\n");
    // The arguments are path, baud, parity, data bits and stop bits. COM=0 in the file does not
    // stop a path-based open, and afterwards COM is nonzero.
    EXPECT_EQ(OpenSerialPortPath(pty.slave, 19200, 1, 7, 0), 1);
    EXPECT_EQ(g_bConnected, 1);
    EXPECT_NE(g_SerialSettings.COM, 0);
    EXPECT_EQ(g_SerialSettings.BO, 19200);
    EXPECT_EQ(ReadIniString(m_ini, "COM", "PORT").value_or(""), pty.slave);
    EXPECT_EQ(ReadIniInt(m_ini, "COM", "BO", 0), 19200);
    EXPECT_EQ(ReadIniInt(m_ini, "COM", "PARITY", 0), 1);
    EXPECT_EQ(ReadIniInt(m_ini, "COM", "DATA", 0), 7);
    EXPECT_EQ(ReadIniInt(m_ini, "COM", "STB", 9), 0);
    EXPECT_EQ(ReadIniInt(m_ini, "COM", "TOP", 0), 33) << "other keys of the section are kept";

    // Reopening any number of times keeps the line settings.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(ReopenSerialPort(), 1);
    // After repeated reopens, the device itself still carries 19200 baud and the one-stop-bit
    // setting.
    SerialLineSettings line;
    ASSERT_TRUE(g_SerialPort.QueryLineSettings(&line));
    EXPECT_EQ(line.baud, 19200);
    EXPECT_EQ(line.stopBits, 0);

    // A failed open leaves the stored settings as they were.
    EXPECT_EQ(OpenSerialPortPath("/dev/melsa-no-such-device", 9600, 0, 8, 2), 0);
    // The failed open leaves both the stored baud and the stored path untouched, and posts the
    // failure caption.
    EXPECT_EQ(g_SerialSettings.BO, 19200);
    EXPECT_EQ(GetSerialPortPath(), pty.slave);
    EXPECT_EQ(m_captions.back(),
              "伺服控制器 - Melsa  串口连接失败，请检查串口连接是否断开或被其他程序占用！");

    // The stored record comes back after a restart.
    SetSerialPortPath("");
    // Clearing the path and baud in memory stands in for a restart; both come back from the file
    // alone.
    g_SerialSettings.BO = 0;
    EXPECT_EQ(LoadSerialSettings(g_SerialSettings), 1);
    EXPECT_EQ(GetSerialPortPath(), pty.slave);
    EXPECT_EQ(g_SerialSettings.BO, 19200);
}

// A key whose value is not allowed takes its default and is named; the keys around it are read.
TEST_F(SerialSettingsTest, ValuesNotAllowedFallBackToTheirDefaultsKeyByKey) {
    // Each case puts one refused value first, and valid values for all five keys after it.
    struct Case {
        const char* line;
        const char* key;
    };
    const Case cases[] = {
        {"BO=abc", "BO"},         {"BO=-9600", "BO"},     {"BO=0", "BO"},          {"BO=9600abc", "BO"},
        {"BO=99999999999", "BO"}, {"PARITY=3", "PARITY"}, {"PARITY=-1", "PARITY"}, {"DATA=4", "DATA"},
        {"DATA=9", "DATA"},       {"STB=3", "STB"},       {"COM=-1", "COM"},       {"COM=x", "COM"},
    };
    for (const Case& c : cases) {
        // The first line of a key is the one read: the value not allowed comes first.
        WriteIni(std::string("[COM]\r\n") + c.line +
                 "\r\nCOM=4\r\nBO=19200\r\nPARITY=1\r\nDATA=7\r\nSTB=0\r\n");
        // The invalid list must name exactly the one refused key. That key takes its default (COM
        // 1, BO 9600, PARITY 0, DATA 8, STB 2), and every other key keeps its later valid value.
        // Trailing text, overflow and 0 are all refused for BO.
        std::vector<std::string> invalid;
        EXPECT_EQ(LoadSerialSettings(g_SerialSettings, &invalid), 1) << c.line;
        EXPECT_EQ(invalid, std::vector<std::string>{c.key}) << c.line;
        const std::string key = c.key;
        EXPECT_EQ(g_SerialSettings.COM, key == "COM" ? 1 : 4) << c.line;
        EXPECT_EQ(g_SerialSettings.BO, key == "BO" ? 9600 : 19200) << c.line;
        EXPECT_EQ(g_SerialSettings.PARITY, key == "PARITY" ? 0 : 1) << c.line;
        EXPECT_EQ(g_SerialSettings.DATA, key == "DATA" ? 8 : 7) << c.line;
        EXPECT_EQ(g_SerialSettings.STB, key == "STB" ? 2 : 0) << c.line;
    }
}

// Prepends the byte-order mark, FE FF for big-endian or FF FE for little-endian. Each ASCII
// character is then widened to two bytes with a zero high byte.
std::string Utf16(const std::string& ascii, bool bigEndian) {
    std::string out = bigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
    for (char c : ascii) {
        out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
}

// Settings files as editors save them: with a UTF-8 byte-order mark, or in UTF-16 either way
// round. They are read like any other, and a save keeps their encoding.
TEST_F(SerialSettingsTest, ByteOrderMarksAndUtf16AreRead) {
    // COM=3, STB=1 and the other values differ from their defaults, so a file that was not really
    // read would fail.
    const std::string text = "[COM]\r\nCOM=3\r\nBO=38400\r\nPARITY=2\r\nDATA=7\r\nSTB=1\r\n";
    const std::pair<const char*, std::string> files[] = {
        {"utf-8 with BOM", "\xEF\xBB\xBF" + text},
        {"utf-16le", Utf16(text, false)},
        {"utf-16be", Utf16(text, true)},
    };
    for (const auto& [name, bytes] : files) {
        WriteIni(bytes);
        std::vector<std::string> invalid;
        ASSERT_EQ(LoadSerialSettings(g_SerialSettings, &invalid), 1) << name;
        EXPECT_TRUE(invalid.empty()) << name;
        EXPECT_EQ(g_SerialSettings.COM, 3) << name;
        EXPECT_EQ(g_SerialSettings.BO, 38400) << name;
        EXPECT_EQ(g_SerialSettings.PARITY, 2) << name;
        EXPECT_EQ(g_SerialSettings.DATA, 7) << name;
        EXPECT_EQ(g_SerialSettings.STB, 1) << name;

        g_SerialSettings.BO = 57600;
        SaveSerialSettings(g_SerialSettings);
        std::ifstream in(m_ini, std::ios::binary);
        const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The first two bytes are the byte-order mark, or its start for UTF-8. Matching them shows
        // the save rewrote the file in its original encoding.
        EXPECT_EQ(saved.substr(0, 2), bytes.substr(0, 2)) << name << ": the encoding is kept";
        EXPECT_EQ(ReadIniInt(m_ini, "COM", "BO", 0), 57600) << name;
        EXPECT_EQ(ReadIniInt(m_ini, "COM", "STB", 0), 1) << name;
    }
}

// A read-only settings file is left exactly as it is; saving simply does not happen. The
// command-line tool turns saving off altogether.
TEST_F(SerialSettingsTest, ReadOnlyFileIsNeverReplaced) {
    const std::string text = "[COM]\r\nCOM=1\r\nBO=9600\r\n";
    WriteIni(text);
    // Only the owner and group may read; no one may write.
    std::filesystem::permissions(m_ini,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    // Replacing a file needs only write permission on its directory, so a write through a new file
    // could still succeed. The unchanged inode and the absent ".tmp" file show no new file was put
    // in its place.
    struct stat before {};
    ASSERT_EQ(::stat(m_ini.c_str(), &before), 0);
    g_SerialSettings.BO = 19200;
    SaveSerialSettings(g_SerialSettings);
    struct stat after {};
    ASSERT_EQ(::stat(m_ini.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced by a new one";
    EXPECT_EQ(ReadIniInt(m_ini, "COM", "BO", 0), 9600);
    EXPECT_FALSE(std::filesystem::exists(m_ini + ".tmp"));

    std::filesystem::permissions(m_ini, std::filesystem::perms::owner_all);
    // With saving off, even a writable file is left alone. After it is turned back on, the same
    // save stores 19200.
    SetSettingsSaving(false);
    SaveSerialSettings(g_SerialSettings);
    SetSettingsSaving(true);
    EXPECT_EQ(ReadIniInt(m_ini, "COM", "BO", 0), 9600) << "saving was off";
    SaveSerialSettings(g_SerialSettings);
    EXPECT_EQ(ReadIniInt(m_ini, "COM", "BO", 0), 19200);
}

} // namespace
