// Whole-file reads and writes of the program's own files (parameter sets, plants).
#pragma once

#include <cstdint>
#include <string>

// Reads a regular file of at most limit bytes into *bytes. Looked at before opening: a FIFO
// without a writer would block for ever and a device such as /dev/zero never ends; a file that
// grew since is never read beyond the limit. False with the reason in *error ("no such file",
// "not a regular file", "larger than N KiB", "cannot be read: ...").
bool ReadLimitedFile(const std::string& path, std::int64_t limit, std::string* bytes, std::string* error);

// Writes text into a temporary file beside path, flushes it to disk and renames it over path; on
// any failure the temporary goes and path stays as it was. False with the reason in *error.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error);
