// The entry functions of the fuzz harnesses, shared with the test that replays the kept inputs.
// Each feeds one input through the program's own code and returns false when an invariant of
// that code broke (the harness then stops with a crash, the test fails).
#pragma once

#include <cstddef>
#include <cstdint>

// The link's reply checking and decoding. The input after its first byte is a reply as it
// arrived; it is checked against every request the link makes (each block of the parameter
// read-out, the probe, the monitor read, a raw register read, a write), and a reply that answers
// one is decoded as the link decodes it. The first byte chooses the row written and the registers
// of the raw read.
bool FuzzLinkReply(const uint8_t* data, size_t size);
// The Modbus TCP reply path: the input is what a gateway sends back for a request (the probe, the
// monitor read, a write), its first two bytes XORed with the request's transaction id; the link's
// own exchange reads it from a socket. A reply taken must be the request's own frame in the input.
bool FuzzModbusTcpReply(const uint8_t* data, size_t size);
// The RTU-over-TCP reply path, the same way: a reply taken must be the whole input, unchanged.
bool FuzzRtuOverTcpReply(const uint8_t* data, size_t size);
// The parameter-file loader: the input is the document's bytes.
bool FuzzParameterFile(const uint8_t* data, size_t size);
// The settings-file reader and writer: the input is the file's bytes.
bool FuzzIniFile(const uint8_t* data, size_t size);
// The journal's readers of what a journal file holds. The input's first byte chooses the table
// (changes, snapshots, alarms with their black box); the rest is a row of cells, each a type
// byte (0 null, 1 integer, 2 real, 3 text, 4 blob) and its value (8 bytes little-endian; or a
// length byte and that many bytes). Every value decoded must be within its range and showable.
bool FuzzJournalRow(const uint8_t* data, size_t size);
// The spool's reader: the input is one line of the spool; one that decodes must encode back to
// a line that decodes to the same entry.
bool FuzzJournalSpool(const uint8_t* data, size_t size);
// The readers of a kept trace capture. The first byte chooses: 0 the samples' blob (the rest
// compressed first, so the reader sees it whole), 1 the blob as stored (compressed), 2 a capture
// waiting beside a locked journal. What decodes must hold every sample's words in its span, its
// channels within the span, and encode back to what decodes the same.
bool FuzzTraceCapture(const uint8_t* data, size_t size);
