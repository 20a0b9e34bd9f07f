// Request frames, CRC and register decoding against reference bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/ModbusFrame.h"

namespace {

// Copies n bytes from a frame buffer into a vector so that whole frames can be compared with
// EXPECT_EQ.
std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) {
    return std::vector<uint8_t>(p, p + n);
}

struct RequestCase {
    const char* what;
    bool write;
    int reg;
    int count;
    int32_t value;
    std::vector<uint8_t> expected;
};

class RequestFrames : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestFrames, MatchReferenceBytes) {
    const RequestCase& c = GetParam();
    CModbusFrame frame;
    if (c.write) {
        // The third argument of BuildWriteRequest is the starting index into values. Index 1
        // therefore writes c.value, and 12345 or -1 appearing in the frame would fail the match.
        const int32_t values[3] = {12345, c.value, -1};
        const uint8_t* p = frame.BuildWriteRequest(1, c.reg, 1, c.count, values);
        ASSERT_NE(p, nullptr);
        // A write frame is address, function, register (2 bytes), count (2), byte count, 2 bytes
        // per register and CRC (2), which totals 9+2*count. A read frame is a fixed 8 bytes.
        EXPECT_EQ(Bytes(p, 9 + 2 * c.count), c.expected) << c.what;
    } else {
        EXPECT_EQ(Bytes(frame.BuildReadRequest(1, c.reg, c.count), 8), c.expected) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reference, RequestFrames,
    testing::Values(
        RequestCase{"link probe", false, 0, 1, 0, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
        RequestCase{"monitor block", false, 0x1000, 28, 0, {0x01, 0x03, 0x10, 0x00, 0x00, 0x1C, 0x40, 0xC3}},
        RequestCase{"first PA block", false, 0, 10, 0, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}},
        RequestCase{"first P3 block", false, 0x100, 6, 0, {0x01, 0x03, 0x01, 0x00, 0x00, 0x06, 0xC4, 0x34}},
        RequestCase{"write PA-60 = 1",
                    true,
                    60,
                    1,
                    1,
                    {0x01, 0x10, 0x00, 0x3C, 0x00, 0x01, 0x02, 0x00, 0x01, 0x62, 0xAC}},
        RequestCase{"write 0x10D = -200",
                    true,
                    0x10D,
                    1,
                    -200,
                    {0x01, 0x10, 0x01, 0x0D, 0x00, 0x01, 0x02, 0xFF, 0x38, 0xF7, 0xAF}}));

// 0x4B37 is the published check value of CRC-16/MODBUS over "123456789".
TEST(ModbusFrame, CrcOfDigits) {
    const char* digits = "123456789";
    EXPECT_EQ(CModbusFrame::Crc16(reinterpret_cast<const uint8_t*>(digits), 9), 0x4B37);
}

TEST(ModbusFrame, WriteSendsLow16Bits) {
    CModbusFrame frame;
    const int32_t values[] = {65736, -200, 32768};
    // 65736 is 0x100C8, so only 0x00C8 is sent, high byte first. Likewise 32768 at index 2 becomes
    // 0x8000.
    const uint8_t* p = frame.BuildWriteRequest(1, 5, 0, 1, values);
    EXPECT_EQ(p[7], 0x00);
    EXPECT_EQ(p[8], 0xC8);
    p = frame.BuildWriteRequest(1, 5, 2, 1, values);
    EXPECT_EQ(p[7], 0x80);
    EXPECT_EQ(p[8], 0x00);
    EXPECT_TRUE(CModbusFrame::CheckCrc(p, 11));
    // A frame must fit the 256-byte area: 123 registers do, 124 do not.
    std::vector<int32_t> many(124, 7);
    EXPECT_NE(frame.BuildWriteRequest(1, 0, 0, 123, many.data()), nullptr);
    EXPECT_EQ(frame.BuildWriteRequest(1, 0, 0, 124, many.data()), nullptr);
}

TEST(ModbusFrame, DecodeRegisterSignExtends) {
    struct {
        uint8_t high, low;
        int32_t value;
    } cases[] = {
        {0xFF, 0x38, -200}, {0x7F, 0xFF, 32767}, {0x80, 0x00, -32768}, {0x00, 0x00, 0}, {0x27, 0x10, 10000}};
    for (const auto& c : cases) {
        const uint8_t reply[] = {0x01, 0x03, 0x02, c.high, c.low};
        // The two data bytes are read as a signed 16-bit value: 0xFF38 is -200 and 0x8000 is
        // -32768.
        EXPECT_EQ(CModbusFrame::DecodeRegister(reply, 2), c.value) << int(c.high) << " " << int(c.low);
    }
}

TEST(ModbusFrame, CheckCrcRejectsDamage) {
    CModbusFrame frame;
    uint8_t copy[8];
    std::memcpy(copy, frame.BuildReadRequest(1, 0x1000, 28), 8);
    EXPECT_TRUE(CModbusFrame::CheckCrc(copy, 8));
    // Flipping one bit of the register address breaks the CRC match.
    copy[3] ^= 0x01;
    EXPECT_FALSE(CModbusFrame::CheckCrc(copy, 8));
    // Two bytes are too few to hold a CRC, so the check fails.
    EXPECT_FALSE(CModbusFrame::CheckCrc(copy, 2));
    // An exception reply is a whole frame of five bytes.
    uint8_t exception[5] = {0x01, 0x83, 0x02, 0, 0};
    const uint16_t crc = CModbusFrame::Crc16(exception, 3);
    exception[3] = crc & 0xFF;
    exception[4] = crc >> 8;
    EXPECT_TRUE(CModbusFrame::CheckCrc(exception, 5));
}

} // namespace
