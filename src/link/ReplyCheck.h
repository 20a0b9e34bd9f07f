// Whether a reply received from the drive answers the request that was sent, and if not, why.
// Pure: no port, no state; the transactions and the command-line tool use it, the tests call it
// with hand-made frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class ReplyFault {
    None,             // the reply answers the request
    NoReply,          // nothing arrived
    BadCrc,           // a frame of the expected length whose CRC does not match
    WrongLength,      // cut short, too long, or a byte count other than the request's
    Exception,        // the drive refused the request with an exception code
    WrongSlave,       // an intact frame from another slave address
    WrongFunction,    // an intact frame with another function code
    WrongEcho,        // a write reply naming another register or count than the request
    ExtraFrame,       // more than one frame came for one request: a duplicated, late or foreign frame
    ConnectionClosed, // the gateway closed the connection
    WrongTransaction, // Modbus TCP: only replies with another transaction id came
    WrongProtocol,    // Modbus TCP: a protocol id other than 0
};

struct ReplyCheck {
    ReplyFault fault = ReplyFault::None;
    int exceptionCode = 0; // with ReplyFault::Exception
    bool Ok() const { return fault == ReplyFault::None; }
};

// The length of the full reply to a function-3 or function-16 request, 0 for anything else.
size_t ExpectedReplyLength(const uint8_t* request, size_t requestLength);

// Checks got bytes of reply against the request (function 3: slave, function, byte count and
// length; function 16: slave, function and the echo of first register and count). An exception
// reply (function | 0x80 with an intact CRC) gives ReplyFault::Exception with its code.
ReplyCheck CheckReply(const uint8_t* request, size_t requestLength, const uint8_t* reply, size_t got);

// The MBAP header of a Modbus TCP reply (7 bytes: transaction id, protocol id, length of unit
// id and PDU, unit id).
struct MbapHeader {
    uint16_t transaction = 0;
    uint16_t protocol = 0;
    uint16_t length = 0;
    uint8_t unit = 0;
};
MbapHeader ReadMbapHeader(const uint8_t* header);
// Whether the header can begin the reply to the request with transaction id tid: None, or
// WrongProtocol (not 0), WrongLength (length outside 2..254: no PDU, or longer than an RTU frame
// can carry), WrongTransaction (another id: the reply to an earlier request).
ReplyFault CheckMbapHeader(const MbapHeader& header, uint16_t tid);
// The RTU frame a Modbus TCP reply stands for: unit id, PDU, CRC. Its length (pduLength + 3), 0
// when it does not fit into capacity.
size_t MbapToRtu(uint8_t unit, const uint8_t* pdu, size_t pduLength, uint8_t* out, size_t capacity);

// "illegal function", "illegal data address", "illegal data value", "slave device failure", or
// "code N" for any other code.
std::string ExceptionName(int code);
// The cause in words: "no reply", "bad CRC", "wrong length", "exception 02 (illegal data
// address)", "wrong slave address", "wrong function code", "wrong echo of register or count",
// "more than one frame", "connection closed", "wrong transaction id", "wrong protocol id".
std::string DescribeReply(const ReplyCheck& check);

// The window's words for the same causes (UTF-8): "无应答", "CRC 错误", "应答长度错误",
// "驱动器拒绝（非法数据值）" (非法功能, 非法数据地址, 非法数据值, 从站设备故障, else 异常码 N),
// "站号不符", "功能码不符", "回显不符"; empty for a reply that answers.
std::string DescribeReplyChinese(const ReplyCheck& check);
// The text for a request that could not be sent at all: "请求未能发出".
extern const char* const kRequestNotSentChinese;
// A cause as DescribeReply (or "the request could not be sent") words it, in the window's words;
// a text that is no such cause comes back unchanged. The journal keeps the English causes, its
// window shows them through this.
std::string ChineseCauseOf(const std::string& englishCause);
