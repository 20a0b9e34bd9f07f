// Reply validation: every way a reply can fail to answer its request, with hand-made frames.
#include <gtest/gtest.h>

#include "SimulatorProcess.h"

#include <vector>

#include "link/ModbusFrame.h"
#include "link/ReplyCheck.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a read request for slave 1. The first 8 bytes are copied into a vector the case owns:
// slave, function, two address bytes, two count bytes and a two-byte CRC.
Bytes ReadRequest(int first, int count) {
    CModbusFrame f;
    const uint8_t* r = f.BuildReadRequest(1, first, count);
    return Bytes(r, r + 8);
}

// Eleven bytes is a write of one register to slave 1: slave, function 16, address (2), count (2),
// byte count (1), two data bytes and a two-byte CRC.
Bytes WriteRequest(int reg, int32_t value) {
    CModbusFrame f;
    const uint8_t* r = f.BuildWriteRequest(1, reg, 0, 1, &value);
    return Bytes(r, r + 11);
}

// One row of the table. The request and reply are raw frames, and exceptionCode is expected to be
// 0 in every row except the Exception ones.
struct Case {
    const char* name;
    Bytes request;
    Bytes reply;
    ReplyFault fault;
    int exceptionCode;
};

class ReplyCheckTable : public testing::TestWithParam<Case> {};

// Each row checks three things: the fault, that Ok() is true exactly when the fault is None, and
// the exception code. DescribeReply is printed on failure so a wrong fault shows in words.
TEST_P(ReplyCheckTable, SaysWhetherTheReplyAnswersItsRequest) {
    const Case& c = GetParam();
    const ReplyCheck check = CheckReply(c.request.data(), c.request.size(), c.reply.data(), c.reply.size());
    EXPECT_EQ(check.fault, c.fault) << DescribeReply(check);
    EXPECT_EQ(check.Ok(), c.fault == ReplyFault::None);
    EXPECT_EQ(check.exceptionCode, c.exceptionCode);
}

// XOR with 0x5A always changes the last byte, which lies in the trailing check, so the frame's
// content is intact but its CRC no longer matches.
Bytes Corrupt(Bytes b) {
    b.back() ^= 0x5A;
    return b;
}

// Truncates a valid frame to n bytes. The CRC goes with the cut, so the result also fails its
// check; the table expects length to be reported first.
Bytes Cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// Answers a read of two registers: byte count 4, then 0x0096 = 150 and 0xFF38 = 65336, which is
// -200 as a signed 16-bit value. It is 9 bytes with its CRC.
const Bytes kRead2 = WithCrc({1, 3, 4, 0x00, 0x96, 0xFF, 0x38});      // 150, -200
const Bytes kWriteEcho = WithCrc({1, 16, 0x00, 0x05, 0x00, 0x01});    // PA-5
const Bytes kWriteOther = WithCrc({1, 16, 0x00, 0x06, 0x00, 0x01});   // PA-6
const Bytes kWriteCount = WithCrc({1, 16, 0x00, 0x05, 0x00, 0x02});   // two registers
const Bytes kFromSlave2 = WithCrc({2, 3, 4, 0x00, 0x96, 0xFF, 0x38}); // another slave
const Bytes kFunction4 = WithCrc({1, 4, 4, 0x00, 0x96, 0xFF, 0x38});  // input registers
// The byte count of 2 claims one register while four data bytes follow, so the count and the frame
// size disagree.
const Bytes kByteCount2 = WithCrc({1, 3, 2, 0x00, 0x96, 0xFF, 0x38}); // count says 1
// An exception reply echoes the function with its high bit set, so 3 becomes 0x83 and 16 becomes
// 0x90, followed by the one-byte code. With the CRC it is 5 bytes.
Bytes kException(int fn, int code) {
    return WithCrc({1, static_cast<uint8_t>(fn | 0x80), static_cast<uint8_t>(code)});
}

// A read of 3 registers expects 5 + 3*2 = 11 bytes, so the 9-byte kRead2 is WrongLength. A
// corrupted exception is also WrongLength, not BadCrc. An exception naming function 16 in answer
// to a read is WrongFunction. The names become test names, so each must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyCheckTable,
    testing::Values(
        Case{"read_ok", ReadRequest(5, 2), kRead2, ReplyFault::None, 0},
        Case{"write_ok", WriteRequest(5, 300), kWriteEcho, ReplyFault::None, 0},
        Case{"nothing", ReadRequest(5, 2), {}, ReplyFault::NoReply, 0},
        Case{"read_bad_crc", ReadRequest(5, 2), Corrupt(kRead2), ReplyFault::BadCrc, 0},
        Case{"write_bad_crc", WriteRequest(5, 300), Corrupt(kWriteEcho), ReplyFault::BadCrc, 0},
        Case{"read_cut_short", ReadRequest(5, 2), Cut(kRead2, 6), ReplyFault::WrongLength, 0},
        Case{"one_byte", WriteRequest(5, 300), Cut(kWriteEcho, 1), ReplyFault::WrongLength, 0},
        Case{"read_of_three_answered_with_two", ReadRequest(5, 3), kRead2, ReplyFault::WrongLength, 0},
        Case{"byte_count_wrong", ReadRequest(5, 2), kByteCount2, ReplyFault::WrongLength, 0},
        Case{"exception_01", ReadRequest(5, 2), kException(3, 1), ReplyFault::Exception, 1},
        Case{"exception_02", ReadRequest(5, 2), kException(3, 2), ReplyFault::Exception, 2},
        Case{"exception_03", WriteRequest(5, 300), kException(16, 3), ReplyFault::Exception, 3},
        Case{"exception_04", WriteRequest(5, 300), kException(16, 4), ReplyFault::Exception, 4},
        Case{"exception_bad_crc", ReadRequest(5, 2), Corrupt(kException(3, 2)), ReplyFault::WrongLength, 0},
        Case{"exception_of_other_function", ReadRequest(5, 2), kException(16, 2), ReplyFault::WrongFunction,
             0},
        Case{"other_slave", ReadRequest(5, 2), kFromSlave2, ReplyFault::WrongSlave, 0},
        Case{"other_function", ReadRequest(5, 2), kFunction4, ReplyFault::WrongFunction, 0},
        Case{"write_answered_as_read", WriteRequest(5, 300), WithCrc({1, 3, 2, 0, 5}),
             ReplyFault::WrongFunction, 0},
        Case{"write_reply_names_another_register", WriteRequest(5, 300), kWriteOther, ReplyFault::WrongEcho,
             0},
        Case{"write_reply_names_another_count", WriteRequest(5, 300), kWriteCount, ReplyFault::WrongEcho, 0}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Exception codes are printed as two hex digits. A known code adds its meaning; any other code
// adds its decimal value, so 11 prints as "0B (code 11)".
TEST(ReplyCheckWords, NameTheCause) {
    EXPECT_EQ(DescribeReply({ReplyFault::NoReply, 0}), "no reply");
    EXPECT_EQ(DescribeReply({ReplyFault::BadCrc, 0}), "bad CRC");
    EXPECT_EQ(DescribeReply({ReplyFault::WrongLength, 0}), "wrong length");
    EXPECT_EQ(DescribeReply({ReplyFault::WrongSlave, 0}), "wrong slave address");
    EXPECT_EQ(DescribeReply({ReplyFault::Exception, 1}), "exception 01 (illegal function)");
    EXPECT_EQ(DescribeReply({ReplyFault::Exception, 2}), "exception 02 (illegal data address)");
    EXPECT_EQ(DescribeReply({ReplyFault::Exception, 3}), "exception 03 (illegal data value)");
    EXPECT_EQ(DescribeReply({ReplyFault::Exception, 4}), "exception 04 (slave device failure)");
    EXPECT_EQ(DescribeReply({ReplyFault::Exception, 11}), "exception 0B (code 11)");
    EXPECT_EQ(DescribeReply({ReplyFault::ExtraFrame, 0}), "more than one frame");
    EXPECT_EQ(DescribeReply({ReplyFault::ConnectionClosed, 0}), "connection closed");
    EXPECT_EQ(DescribeReply({ReplyFault::WrongTransaction, 0}), "wrong transaction id");
    EXPECT_EQ(DescribeReply({ReplyFault::WrongProtocol, 0}), "wrong protocol id");
}

// The MBAP header of a Modbus TCP reply against the transaction id of the request (0x1234).
struct MbapCase {
    // Used as the test name, so it must be a valid identifier.
    const char* name;
    // Seven bytes: transaction id (2), protocol id (2), length (2) and unit id (1), each
    // multi-byte field high byte first.
    std::vector<uint8_t> header;
    ReplyFault fault;
};

class MbapHeaderTable : public testing::TestWithParam<MbapCase> {};

// The expected transaction id is always 0x1234; only the header bytes vary between rows.
TEST_P(MbapHeaderTable, BeginsTheReplyOnlyWithItsOwnIdAndProtocolZero) {
    const MbapCase& c = GetParam();
    EXPECT_EQ(CheckMbapHeader(ReadMbapHeader(c.header.data()), 0x1234), c.fault);
}

// Swapping the id bytes fails, which shows the id is read high byte first. Any nonzero protocol
// byte is refused. The length counts the unit id plus the PDU: 1 means no PDU at all, and 254 (a
// 253-byte PDU) is the largest accepted.
INSTANTIATE_TEST_SUITE_P(
    Headers, MbapHeaderTable,
    testing::Values(MbapCase{"own_reply", {0x12, 0x34, 0, 0, 0, 5, 1}, ReplyFault::None},
                    MbapCase{"earlier_request", {0x12, 0x33, 0, 0, 0, 5, 1}, ReplyFault::WrongTransaction},
                    MbapCase{"id_bytes_swapped", {0x34, 0x12, 0, 0, 0, 5, 1}, ReplyFault::WrongTransaction},
                    MbapCase{"protocol_one", {0x12, 0x34, 0, 1, 0, 5, 1}, ReplyFault::WrongProtocol},
                    MbapCase{"protocol_high_byte", {0x12, 0x34, 1, 0, 0, 5, 1}, ReplyFault::WrongProtocol},
                    MbapCase{"unit_id_alone", {0x12, 0x34, 0, 0, 0, 1, 1}, ReplyFault::WrongLength},
                    MbapCase{"longest_rtu_pdu", {0x12, 0x34, 0, 0, 0, 254, 1}, ReplyFault::None},
                    MbapCase{"longer_than_rtu", {0x12, 0x34, 0, 0, 0, 255, 1}, ReplyFault::WrongLength}),
    [](const testing::TestParamInfo<MbapCase>& info) { return std::string(info.param.name); });

// MbapToRtu returns the size of the frame it built. Here that is unit + 4-byte PDU + 2 CRC bytes =
// 7, which must match WithCrc of the same bytes.
TEST(MbapToRtu, RebuildsTheFrameTheDriveWouldHaveSent) {
    const uint8_t pdu[] = {3, 2, 0x01, 0x2C};
    uint8_t out[16] = {};
    ASSERT_EQ(MbapToRtu(7, pdu, sizeof pdu, out, sizeof out), 7u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 7), WithCrc({7, 3, 2, 0x01, 0x2C}));
    // A reply longer than asked for, handed over whole, is called that (not a bad CRC).
    const uint8_t longer[] = {3, 4, 0, 1, 0, 2};
    // This 6-byte PDU carries two registers, giving a 9-byte frame. A one-register read expects 7
    // bytes, so CheckReply must report WrongLength even though the CRC is valid.
    ASSERT_EQ(MbapToRtu(1, longer, sizeof longer, out, sizeof out), 9u);
    EXPECT_EQ(CheckReply(ReadRequest(5, 1).data(), 8, out, 9).fault, ReplyFault::WrongLength);
    // With room for 6 bytes but a need for 7, nothing is written and 0 is returned.
    EXPECT_EQ(MbapToRtu(7, pdu, sizeof pdu, out, 6), 0u) << "no room";
}

// The window's words for every cause, and the journal's English causes shown in them.
TEST(ReplyCheckWords, InTheWindowsWordsAlsoFromTheJournalsEnglish) {
    // Each reply outcome paired with the Chinese text the window shows for it.
    struct Case {
        ReplyCheck check;
        const char* chinese;
    };
    const Case cases[] = {{{ReplyFault::NoReply, 0}, "无应答"},
                          {{ReplyFault::BadCrc, 0}, "CRC 错误"},
                          {{ReplyFault::WrongLength, 0}, "应答长度错误"},
                          {{ReplyFault::Exception, 1}, "驱动器拒绝（非法功能）"},
                          {{ReplyFault::Exception, 2}, "驱动器拒绝（非法数据地址）"},
                          {{ReplyFault::Exception, 3}, "驱动器拒绝（非法数据值）"},
                          {{ReplyFault::Exception, 4}, "驱动器拒绝（从站设备故障）"},
                          {{ReplyFault::Exception, 11}, "驱动器拒绝（异常码 11）"},
                          {{ReplyFault::WrongSlave, 0}, "站号不符"},
                          {{ReplyFault::WrongFunction, 0}, "功能码不符"},
                          {{ReplyFault::WrongEcho, 0}, "回显不符"},
                          {{ReplyFault::ExtraFrame, 0}, "收到多余的应答帧"},
                          {{ReplyFault::ConnectionClosed, 0}, "网关断开了连接"},
                          {{ReplyFault::WrongTransaction, 0}, "事务号不符"},
                          {{ReplyFault::WrongProtocol, 0}, "协议号不符"}};
    // Each cause is checked two ways: directly, and by passing its English description through
    // ChineseCauseOf. Every DescribeReply output must therefore have a Chinese mapping.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chinese);
        EXPECT_EQ(DescribeReplyChinese(c.check), c.chinese);
        EXPECT_EQ(ChineseCauseOf(DescribeReply(c.check)), c.chinese);
    }
    // ChineseCauseOf also translates other journal phrases, carrying embedded values such as 300
    // into the result. Text it does not recognise is returned unchanged.
    EXPECT_EQ(ChineseCauseOf("the request could not be sent"), "请求未能发出");
    EXPECT_EQ(ChineseCauseOf("outcome was unknown; a later read found 300"), "结果未知；之后读取到 300");
    EXPECT_EQ(ChineseCauseOf("read-back differs"), "read-back differs") << "other texts are kept";
}

} // namespace
