#include "FuzzEntries.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "link/ModbusFrame.h"
#include "link/Transactions.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "parameters/ParameterFile.h"
#include "platform/IniFile.h"

namespace {

constexpr uint8_t kSlave = 1;

enum class RequestKind { BlockRead, Write, Probe, MonitorRead };

struct Request {
    RequestKind kind;
    int count;       // registers a read asks for
    size_t expected; // length of the good reply
};

Request ChooseRequest(uint8_t selector) {
    switch (selector % 4) {
    case 0: {
        const ParameterBlock& block = kParameterBlocks[(selector / 4) % kParameterBlockCount];
        return {RequestKind::BlockRead, block.count, 5 + 2 * static_cast<size_t>(block.count)};
    }
    case 1:
        return {RequestKind::Write, 0, 8};
    case 2:
        return {RequestKind::Probe, 1, 7};
    default:
        return {RequestKind::MonitorRead, kMonitorWordCount, 5 + 2 * static_cast<size_t>(kMonitorWordCount)};
    }
}

// The acceptance rules of the link's transactions (link/Transactions.cpp): a whole frame from
// our slave with a matching CRC, the answering function, for reads the byte count and length.
bool IsIntactFrame(const uint8_t* reply, size_t got) {
    return got >= 4 && reply[0] == kSlave && CModbusFrame::CheckCrc(reply, got);
}

bool Accepts(const Request& request, const uint8_t* reply, size_t got) {
    if (!IsIntactFrame(reply, got)) return false;
    switch (request.kind) {
    case RequestKind::Write:
        return got == 8 && reply[1] == 16;
    default:
        return got == request.expected && reply[1] == 3 && reply[2] == 2 * request.count;
    }
}

std::string TempPath(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid())))
        .string();
}

} // namespace

bool FuzzLinkReply(const uint8_t* data, size_t size) {
    if (size < 1) return true;
    const Request request = ChooseRequest(data[0]);
    // The transactions read into a 255-byte buffer and never more than the expected length.
    uint8_t reply[255] = {};
    const size_t got = std::min<size_t>({size - 1, request.expected, sizeof reply});
    std::copy(data + 1, data + 1 + got, reply);
    if (!Accepts(request, reply, got)) return true;
    // An accepted reply is whole: its CRC is that of the bytes before it, its values decode to
    // signed 16-bit numbers.
    const uint16_t crc = CModbusFrame::Crc16(reply, got - 2);
    if (reply[got - 2] != (crc & 0xFF) || reply[got - 1] != (crc >> 8)) return false;
    for (int i = 0; i < request.count; ++i) {
        const int32_t value = CModbusFrame::DecodeRegister(reply, 2 + 2 * i);
        if (value < -32768 || value > 32767) return false;
    }
    return true;
}

bool FuzzParameterFile(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const ParameterSet before = ParameterSet::FactoryDefaults();
    ParameterSet set = before;
    if (!ParseParameterText(bytes, &set)) {
        // All or nothing: a refused document changes nothing.
        return set.values == before.values;
    }
    for (int g = 0; g < kParameterGroupCount; ++g)
        if (set.values[g].size() != before.values[g].size()) return false;
    // What was read is written and read back the same.
    ParameterSet again = ParameterSet::FactoryDefaults();
    return ParseParameterText(FormatParameterFile(set), &again) && again.values == set.values;
}

bool FuzzIniFile(const uint8_t* data, size_t size) {
    const std::string path = TempPath("melsa-fuzz-ini");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // The program's own reads: the line settings and the update keys.
    for (const char* key : {"COM", "PORT", "BO", "PARITY", "DATA", "STB", "TOP", "WIDTH"})
        (void)ReadIniString(path, "COM", key);
    (void)ReadIniInt(path, "COM", "BO", 9600);
    (void)ReadIniString(path, "UPDATE", "FEED");
    // A key written is read back as written, and a key of another section keeps its value.
    const auto feedBefore = ReadIniString(path, "UPDATE", "FEED");
    bool ok = WriteIniStrings(path, "COM", {{"COM", "3"}, {"PORT", "/dev/ttyUSB0"}});
    if (ok) {
        ok = ReadIniString(path, "COM", "COM") == std::optional<std::string>("3") &&
             ReadIniString(path, "COM", "PORT") == std::optional<std::string>("/dev/ttyUSB0") &&
             ReadIniString(path, "UPDATE", "FEED") == feedBefore;
    } else {
        ok = true; // the file could not be replaced: nothing to check
    }
    std::remove(path.c_str());
    return ok;
}
