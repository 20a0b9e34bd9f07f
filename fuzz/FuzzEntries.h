// The entry functions of the fuzz harnesses, shared with the test that replays the kept inputs.
// Each feeds one input through the program's own code and returns false when an invariant of
// that code broke (the harness then stops with a crash, the test fails).
#pragma once

#include <cstddef>
#include <cstdint>

// The link's reply checking and decoding. The first byte chooses the request the reply answers
// (a block read of the parameter read-out, a single write, the probe, the monitor read), the rest
// is the reply as it arrived.
bool FuzzLinkReply(const uint8_t* data, size_t size);
// The parameter-file loader: the input is the document's bytes.
bool FuzzParameterFile(const uint8_t* data, size_t size);
// The settings-file reader and writer: the input is the file's bytes.
bool FuzzIniFile(const uint8_t* data, size_t size);
