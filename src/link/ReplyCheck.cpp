/*
 * Judges a reply frame against the request that asked for it, unpacks and checks Modbus TCP MBAP
 * headers, rewraps a TCP PDU as an RTU frame, and words each fault in English and Chinese.
 * CheckReply orders its checks so that a cut or corrupted frame is told apart from an intact but
 * wrong one. ChineseCauseOf maps English causes back to Chinese by regenerating DescribeReply's
 * wording, so the two describers must keep their texts in step.
 */
#include "link/ReplyCheck.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "link/ModbusFrame.h"

namespace {

constexpr size_t kExceptionLength = 5; // slave, function | 0x80, code, CRC

ReplyCheck Fault(ReplyFault fault, int code = 0) {
    return {fault, code};
}

} // namespace

size_t ExpectedReplyLength(const uint8_t* request, size_t requestLength) {
    if (!request || requestLength < 6) return 0;
    // Function 3 has 5 bytes of frame around 2 per register: a read of 10 registers expects 25
    // bytes. Function 16 is answered by an 8-byte echo.
    if (request[1] == 3) return 5 + 2 * static_cast<size_t>((request[4] << 8) | request[5]);
    if (request[1] == 16) return 8;
    return 0;
}

ReplyCheck CheckReply(const uint8_t* request, size_t requestLength, const uint8_t* reply, size_t got) {
    if (!reply || got == 0) return Fault(ReplyFault::NoReply);
    const size_t expected = ExpectedReplyLength(request, requestLength);
    // A request shorter than 6 bytes, or of neither function 3 nor 16, gives expected 0 and is
    // reported as a wrong function.
    if (expected == 0) return Fault(ReplyFault::WrongFunction);
    const uint8_t function = request[1];

    // An exception reply is shorter than any answer; it arrives whole when the read stops on the
    // silence after it.
    if (got == kExceptionLength && reply[1] == (function | 0x80) &&
        CModbusFrame::CheckCrc(reply, kExceptionLength)) {
        // The exception frame is intact here, so a foreign slave address is reported as such
        // before its exception code.
        if (reply[0] != request[0]) return Fault(ReplyFault::WrongSlave);
        return Fault(ReplyFault::Exception, reply[2]);
    }
    // A frame under 4 bytes cannot carry address, function and CRC.
    if (got < 4) return Fault(ReplyFault::WrongLength);
    // A bad CRC on a frame of the expected length is taken as corruption; on any other length it
    // is taken as a cut or overlong frame.
    if (!CModbusFrame::CheckCrc(reply, got))
        return Fault(got == expected ? ReplyFault::BadCrc : ReplyFault::WrongLength);
    // From here on the frame is intact as it arrived.
    if (reply[0] != request[0]) return Fault(ReplyFault::WrongSlave);
    if (reply[1] != function) return Fault(ReplyFault::WrongFunction);
    if (got != expected) return Fault(ReplyFault::WrongLength);
    if (function == 3) {
        // The byte count must agree with the length: 25 bytes received mean a count of 20.
        if (reply[2] != expected - 5) return Fault(ReplyFault::WrongLength);
    } else {
        // A write reply must repeat the request's first register and count, bytes 2 to 5.
        for (size_t i = 2; i < 6; ++i)
            if (reply[i] != request[i]) return Fault(ReplyFault::WrongEcho);
    }
    return {};
}

MbapHeader ReadMbapHeader(const uint8_t* header) {
    MbapHeader h;
    h.transaction = static_cast<uint16_t>((header[0] << 8) | header[1]);
    h.protocol = static_cast<uint16_t>((header[2] << 8) | header[3]);
    h.length = static_cast<uint16_t>((header[4] << 8) | header[5]);
    h.unit = header[6];
    return h;
}

ReplyFault CheckMbapHeader(const MbapHeader& header, uint16_t tid) {
    if (header.protocol != 0) return ReplyFault::WrongProtocol;
    // The unit id and at least a function code; an RTU frame carries at most 253 bytes of PDU.
    if (header.length < 2 || header.length > 254) return ReplyFault::WrongLength;
    // The transaction id is compared last, so a malformed header reports its form rather than a
    // mismatched id.
    if (header.transaction != tid) return ReplyFault::WrongTransaction;
    return ReplyFault::None;
}

size_t MbapToRtu(uint8_t unit, const uint8_t* pdu, size_t pduLength, uint8_t* out, size_t capacity) {
    // The unit in front and a two-byte CRC behind: a 5-byte PDU becomes an 8-byte frame; 0 when
    // that would not fit.
    const size_t length = pduLength + 3;
    if (length > capacity) return 0;
    out[0] = unit;
    std::memcpy(out + 1, pdu, pduLength);
    const uint16_t crc = CModbusFrame::Crc16(out, pduLength + 1);
    out[pduLength + 1] = static_cast<uint8_t>(crc & 0xFF);
    out[pduLength + 2] = static_cast<uint8_t>(crc >> 8);
    return length;
}

std::string ExceptionName(int code) {
    static const char* const kNames[] = {"illegal function", "illegal data address", "illegal data value",
                                         "slave device failure"};
    // Codes 1 to 4 have names; any other, such as 11, is given as "code 11".
    if (code >= 1 && code <= static_cast<int>(std::size(kNames))) return kNames[code - 1];
    return "code " + std::to_string(code);
}

std::string DescribeReply(const ReplyCheck& check) {
    switch (check.fault) {
    case ReplyFault::None:
        return "ok";
    case ReplyFault::NoReply:
        return "no reply";
    case ReplyFault::BadCrc:
        return "bad CRC";
    case ReplyFault::WrongLength:
        return "wrong length";
    case ReplyFault::Exception: {
        char code[8];
        // The code is printed as two hex digits of its low byte, so 2 becomes 02.
        std::snprintf(code, sizeof code, "%02X", static_cast<unsigned>(check.exceptionCode & 0xFF));
        return std::string("exception ") + code + " (" + ExceptionName(check.exceptionCode) + ")";
    }
    case ReplyFault::WrongSlave:
        return "wrong slave address";
    case ReplyFault::WrongFunction:
        return "wrong function code";
    case ReplyFault::WrongEcho:
        return "wrong echo of register or count";
    case ReplyFault::ExtraFrame:
        return "more than one frame";
    case ReplyFault::ConnectionClosed:
        return "connection closed";
    case ReplyFault::WrongTransaction:
        return "wrong transaction id";
    case ReplyFault::WrongProtocol:
        return "wrong protocol id";
    }
    return "unknown";
}

const char* const kRequestNotSentChinese = "请求未能发出";

std::string DescribeReplyChinese(const ReplyCheck& check) {
    switch (check.fault) {
    case ReplyFault::None:
        // No fault gives an empty text rather than a word for ok.
        return {};
    case ReplyFault::NoReply:
        return "无应答";
    case ReplyFault::BadCrc:
        return "CRC 错误";
    case ReplyFault::WrongLength:
        return "应答长度错误";
    case ReplyFault::Exception: {
        static const char* const kNames[] = {"非法功能", "非法数据地址", "非法数据值", "从站设备故障"};
        const int code = check.exceptionCode;
        const std::string name = code >= 1 && code <= static_cast<int>(std::size(kNames))
                                     ? std::string(kNames[code - 1])
                                     : "异常码 " + std::to_string(code);
        return "驱动器拒绝（" + name + "）";
    }
    case ReplyFault::WrongSlave:
        return "站号不符";
    case ReplyFault::WrongFunction:
        return "功能码不符";
    case ReplyFault::WrongEcho:
        return "回显不符";
    case ReplyFault::ExtraFrame:
        return "收到多余的应答帧";
    case ReplyFault::ConnectionClosed:
        return "网关断开了连接";
    case ReplyFault::WrongTransaction:
        return "事务号不符";
    case ReplyFault::WrongProtocol:
        return "协议号不符";
    }
    return "未知错误";
}

std::string ChineseCauseOf(const std::string& englishCause) {
    // Matches the exact wording DescribeFailure gives for an unsent request.
    if (englishCause == "the request could not be sent") return kRequestNotSentChinese;
    // A write whose outcome was unknown, settled by a later read (the journal's wording).
    const std::string settled = "outcome was unknown; a later read found ";
    // rfind at position 0 tests for the prefix; what follows it is kept as it stands.
    if (englishCause.rfind(settled, 0) == 0)
        return "结果未知；之后读取到 " + englishCause.substr(settled.size());
    // Every cause DescribeReply can give, matched by its own wording.
    for (const ReplyFault fault :
         {ReplyFault::NoReply, ReplyFault::BadCrc, ReplyFault::WrongLength, ReplyFault::WrongSlave,
          ReplyFault::WrongFunction, ReplyFault::WrongEcho, ReplyFault::ExtraFrame,
          ReplyFault::ConnectionClosed, ReplyFault::WrongTransaction, ReplyFault::WrongProtocol}) {
        const ReplyCheck check{fault, 0};
        if (englishCause == DescribeReply(check)) return DescribeReplyChinese(check);
    }
    // Exception wordings carry their code, so each code from 0 to 255 is rendered and compared in
    // turn.
    for (int code = 0; code <= 0xFF; ++code) {
        const ReplyCheck check{ReplyFault::Exception, code};
        if (englishCause == DescribeReply(check)) return DescribeReplyChinese(check);
    }
    // A cause no wording matches is handed back unchanged, in English.
    return englishCause;
}
