/*
 * Builds the failure of an unsent request and words any failure, naming the unsent case before the
 * reply's fault.
 */
#include "link/LinkFailure.h"

#include <utility>

LinkFailure RequestNotSent(int function, int firstRegister, int count, std::string detail) {
    return {function, firstRegister, count, false, {ReplyFault::NoReply, 0}, std::move(detail)};
}

std::string DescribeFailure(const LinkFailure& failure) {
    if (!failure.sent) return "the request could not be sent";
    return DescribeReply(failure.reply);
}
