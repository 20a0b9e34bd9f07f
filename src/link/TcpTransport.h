// The drive link through a network gateway: Modbus TCP (the MBAP header in place of the address
// and CRC, the unit id carrying the address) or RTU frames passed unchanged through a transparent
// serial server. The transactions build and check RTU frames as on the serial line; only the
// framing and the byte transport differ here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/Exchange.h"

enum class LinkFraming { Rtu = 0, Tcp = 1, RtuOverTcp = 2 };

// The framing and the gateway in use (the FRAMING, HOST and TCPPORT keys, or the tool's options).
void SetLinkFraming(LinkFraming framing, const std::string& host = {}, int port = 502);
LinkFraming ActiveLinkFraming();
// "HOST:PORT" of the gateway.
std::string GatewayText();

// Connects to the gateway, keeping a connection that is open already. False with the reason
// for TcpLastError when it cannot be reached within a second.
bool TcpConnect();
void TcpClose();
bool TcpIsOpen();
std::string TcpLastError();

// One request and its reply through the gateway. request is an RTU frame; the reply is handed
// back as an RTU frame (for Modbus TCP rebuilt from the unit id and the PDU, with its CRC), so
// the same checks apply. A reply that does not come whole within response closes the
// connection: the next transaction connects anew and never reads a late reply.
ExchangeResult TcpExchange(const uint8_t* request, size_t requestLength, uint8_t* reply, size_t capacity,
                           size_t expected, std::chrono::milliseconds response);
