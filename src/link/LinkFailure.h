// Why one transaction with the drive failed, handed back by the function that met the failure
// (never kept in a global): the request it made, whether that went out, and what the reply was,
// as the reply check judges it. A default value is no failure.
#pragma once

#include <string>
#include <utility>

#include "link/ReplyCheck.h"

struct LinkFailure {
    LinkFailure() = default;
    LinkFailure(int function_, int firstRegister_, int count_, bool sent_, ReplyCheck reply_,
                std::string detail_ = {})
        : function(function_), firstRegister(firstRegister_), count(count_), sent(sent_), reply(reply_),
          detail(std::move(detail_)) {}

    int function = 0; // 3 or 16
    int firstRegister = 0;
    int count = 0;
    bool sent = true; // false: the request could not be written (the port or gateway not there)
    ReplyCheck reply; // with sent: the fault of the reply; None when it answered
    // With a request that could not be sent: why, when the transport knows it ("Connection
    // refused" from a gateway that cannot be reached); else empty.
    std::string detail;

    bool Ok() const { return sent && reply.Ok(); }
    // The drive answered, but refused: an exception or another function code.
    bool Refused() const {
        return sent && (reply.fault == ReplyFault::Exception || reply.fault == ReplyFault::WrongFunction);
    }
};

// A request that could not be made: its function, first register and count, and why when known.
LinkFailure RequestNotSent(int function, int firstRegister, int count, std::string detail = {});

// The cause in words: DescribeReply() of the reply, or "the request could not be sent".
std::string DescribeFailure(const LinkFailure& failure);
