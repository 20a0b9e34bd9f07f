// The drive link through a network gateway: Modbus TCP (the MBAP header in place of the address
// and CRC, the unit id carrying the address) or RTU frames passed unchanged through a transparent
// serial server. The transactions build and check RTU frames as on the serial line; only the
// framing and the byte transport differ here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/LineState.h"

enum class LinkFraming { Rtu = 0, Tcp = 1, RtuOverTcp = 2 };

// The framing and the gateway in use (the FRAMING, HOST and TCPPORT keys, or the tool's options).
void SetLinkFraming(LinkFraming framing, const std::string& host = {}, int port = 502);
LinkFraming ActiveLinkFraming();
// "HOST:PORT" of the gateway.
std::string GatewayText();

// Connects to the gateway, keeping a connection that is open already. An empty text on success,
// else why it cannot be reached within a second ("unknown host x", "Connection refused").
std::string TcpConnect();
void TcpClose();
// Takes a connected socket as the gateway's connection (the fuzz harnesses and tests play the
// gateway on the other end); the link closes it like its own.
void TcpUseConnection(int fd);
bool TcpIsOpen();

// One request and its reply through the gateway. request is an RTU frame; the reply is handed
// back as an RTU frame (for Modbus TCP rebuilt from the unit id and the PDU, with its CRC, and
// never cut to the length asked for), so the same checks apply. Every wait ends at once on an
// interrupt of the program's port (a stop of the worker, the tool's signal or its read
// watchdog).
// A gateway that cannot be reached leaves the request unsent, with the reason in notSentWhy.
// Modbus TCP: replies with an earlier transaction id are passed over; a protocol id other than 0,
// a header or PDU cut short, a closed connection are named as such (ExchangeResult::fault), and
// a reply that does not come whole closes the connection.
// RTU over TCP: the serial line's checks (bytes before the request, a second frame behind the
// reply, a listen-out after a reply cut short); the connection stays.
ExchangeResult TcpExchange(const uint8_t* request, size_t requestLength, uint8_t* reply, size_t capacity,
                           size_t expected, std::chrono::milliseconds response);
// RTU over TCP: the connection stays quiet for quiet after the last reply (see ConfirmQuietLine).
bool TcpConfirmQuiet(std::chrono::milliseconds quiet);
