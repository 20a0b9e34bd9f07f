// A plant: the links of a machine (serial lines and network gateways), the drives on them with
// the labels people gave them, and each drive's reference parameter set. Kept as one XML file
// (see the README, "Plants of drives"), written atomically and read all or nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "parameters/ParameterFile.h"

namespace plant {

enum class LinkKind { Serial = 0, Tcp = 1, RtuOverTcp = 2 };

struct PlantLink {
    LinkKind kind = LinkKind::Serial;
    // Serial: the device and its line settings.
    std::string port;
    int baud = 9600;
    int parity = 0; // 0 none, 1 odd, 2 even
    int data = 8;
    int stop = 2; // 0 one, 1 one and a half, 2 two stop bits
    // Gateways: host and TCP port.
    std::string host;
    int tcpPort = 502;
    // How replies are waited for: 1 reply-driven (the default of a plant), 0 fixed waits; and the
    // reply-driven time-out for a reply's first byte in ms (0: the link's default).
    int timing = 1;
    int responseMs = 0;

    // "/dev/ttyUSB0", "tcp 10.0.0.5:502", "rtu-over-tcp 10.0.0.6:4001": how the link is named in
    // messages, the window and the journal's link column.
    std::string Text() const;
    // Same link: the same device, or the same gateway with the same framing.
    bool SameLine(const PlantLink& other) const;
};

struct PlantDrive {
    int link = 0;    // index into Plant::links
    int address = 1; // 1..247
    std::string label;
    // The reference values; only the rows marked supplied are part of the reference.
    ParameterSet reference;
};

struct Plant {
    std::vector<PlantLink> links;
    std::vector<PlantDrive> drives;

    // The drive on link at address, or -1.
    int FindDrive(int link, int address) const;
    // The link that is the same line as l, or -1.
    int FindLink(const PlantLink& l) const;
};

constexpr int kPlantFileVersion = 1;
// 50 drives take about 330 KB; anything beyond this is not a plant file.
constexpr long long kMaxPlantFileSize = 8 * 1024 * 1024;

// The exact bytes of a plant file (UTF-8, LF line ends).
std::string FormatPlant(const Plant& plant);
// Writes it through a temporary file beside the target that then replaces it: a failed save
// leaves an existing file as it was. False with the reason in *error.
bool SavePlant(const std::string& path, const Plant& plant, std::string* error = nullptr);

// Reads a plant document. Everything is checked before *plant is touched: on failure false, and
// *error says what and where ("line 12, column 5: ..."). Strict: unknown elements or attributes,
// a value that is not a number in its range, a parameter given twice for one drive, two drives
// with one address on one link, or a drive on a link not declared before it are refused.
bool ParsePlantText(const std::string& bytes, Plant* plant, std::string* error = nullptr);
// The file must be a regular file of at most kMaxPlantFileSize bytes.
bool LoadPlant(const std::string& path, Plant* plant, std::string* error = nullptr);

// The rows never compared nor written: the software version (read only) and the two actions
// (soft reset, alarm clear).
bool IsComparedRow(ParameterGroup group, int row);

struct ParameterDifference {
    ParameterGroup group;
    int row;
    int32_t reference;
    int32_t drive;
};
// The reference rows whose drive value differs, compared as the drive stores them (16 bits).
std::vector<ParameterDifference> Differences(const ParameterSet& reference, const ParameterSet& drive);

} // namespace plant
