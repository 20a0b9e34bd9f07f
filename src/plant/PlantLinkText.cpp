#include "plant/PlantLinkText.h"

#include <chrono>

#include "link/SerialLink.h"
#include "link/TcpTransport.h"

namespace plant {

int64_t NowUtcMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string FailureText(const LinkFailure& f) {
    if (!f.sent && ActiveLinkFraming() != LinkFraming::Rtu && !f.detail.empty())
        return "cannot connect to " + GatewayText() + ": " + f.detail;
    if (!f.sent && !g_SerialPort.IsOpen() && g_SerialPort.LastOpenError() != SerialOpenError::None)
        return "cannot open " + g_SerialPort.DeviceName();
    return DescribeFailure(f);
}

} // namespace plant
