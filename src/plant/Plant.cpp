/*
 * Reads and writes plant files: XML listing communication links (serial lines or TCP gateways) and
 * the drives on them, each with reference parameter values, and lists where a drive's values
 * differ from a reference. FormatPlant writes links numbered from 1, then drives naming those
 * numbers, then only the supplied parameters. ParsePlantText accepts just that shape and is
 * strict: unknown elements and attributes, text, a document type declaration, repeated links,
 * drives or parameters and out-of-range numbers are refused, and the first failure is reported
 * with its line and column. LoadPlant reads a size-limited file and parses it; SavePlant formats
 * and writes atomically.
 */
#include "plant/Plant.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include <map>
#include <set>
#include <utility>

#include "parameters/Catalogue.h"
#include "platform/FileIo.h"
#include "parameters/DriveRows.h"
#include "platform/NumberText.h"

namespace plant {

namespace {

// Any kind that is neither TCP form is written as "serial".
const char* KindWord(LinkKind kind) {
    switch (kind) {
    case LinkKind::Tcp:
        return "tcp";
    case LinkKind::RtuOverTcp:
        return "rtu-over-tcp";
    default:
        return "serial";
    }
}

// Indexed by the link's parity value 0 to 2; the reader maps the word back to its index.
const char* const kParityWords[] = {"none", "odd", "even"};

// Characters that cannot stand as they are in an attribute value.
std::string Escaped(const std::string& text) {
    // Newline, tab and carriage return go out as character references because an XML reader turns
    // literal ones in an attribute value into spaces. Single quotes stay, as every value is
    // written in double quotes.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\t':
            out += "&#9;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string Quoted(const std::string& text) {
    constexpr std::size_t kShown = 40;
    // Long values are cut for messages: a 50-byte value shows its first 40 bytes followed by
    // "...".
    return "\"" + (text.size() > kShown ? text.substr(0, kShown) + "..." : text) + "\"";
}

// One element's attributes, each taken once: the reader of one element asks for what it knows
// and whatever is left over is refused by name.
class Attributes {
  public:
    explicit Attributes(const QXmlStreamAttributes& attributes) {
        for (const QXmlStreamAttribute& a : attributes)
            m_values[a.qualifiedName().toString().toStdString()] = a.value().toString().toStdString();
    }
    bool Has(const std::string& name) const { return m_values.count(name) != 0; }
    // The attribute's text, or nullptr when absent; marks it as known.
    const std::string* Take(const std::string& name) {
        // The name counts as known even when absent, so Unknown reports only attributes that are
        // present and were never asked for.
        m_known.insert(name);
        const auto it = m_values.find(name);
        return it == m_values.end() ? nullptr : &it->second;
    }
    // The first attribute nobody asked for, or empty.
    std::string Unknown() const {
        // Names come in map order, so the alphabetically first unknown attribute is reported.
        for (const auto& [name, value] : m_values)
            if (!m_known.count(name)) return name;
        return {};
    }

  private:
    std::map<std::string, std::string> m_values;
    std::set<std::string> m_known;
};

} // namespace

std::string PlantLink::Text() const {
    switch (kind) {
    case LinkKind::Tcp:
        return "tcp " + host + ":" + std::to_string(tcpPort);
    case LinkKind::RtuOverTcp:
        return "rtu-over-tcp " + host + ":" + std::to_string(tcpPort);
    default:
        // A serial link's text is just its device.
        return port;
    }
}

bool PlantLink::SameLine(const PlantLink& other) const {
    // Links of different kinds never match, so tcp and rtu-over-tcp on the same host and port are
    // different lines; baud and timing settings do not count.
    if (kind != other.kind) return false;
    if (kind == LinkKind::Serial) return port == other.port;
    return host == other.host && tcpPort == other.tcpPort;
}

int Plant::FindDrive(int link, int address) const {
    for (size_t i = 0; i < drives.size(); ++i)
        if (drives[i].link == link && drives[i].address == address) return static_cast<int>(i);
    return -1;
}

int Plant::FindLink(const PlantLink& l) const {
    for (size_t i = 0; i < links.size(); ++i)
        if (links[i].SameLine(l)) return static_cast<int>(i);
    return -1;
}

bool IsComparedRow(ParameterGroup group, int row) {
    // Every row of the other groups is compared; in PA the software version, soft reset and alarm
    // clear rows are not.
    if (group != ParameterGroup::PA) return true;
    return row != kPaSoftwareVersionRow && row != kPaSoftResetRow && row != kPaAlarmClearRow;
}

std::vector<ParameterDifference> Differences(const ParameterSet& reference, const ParameterSet& drive) {
    std::vector<ParameterDifference> out;
    for (int g = 0; g < kParameterGroupCount; ++g) {
        const auto group = static_cast<ParameterGroup>(g);
        for (int r = 0; r < RowCount(group); ++r) {
            // Rows the reference does not supply are never reported.
            if (!reference.Supplied(group, r) || !IsComparedRow(group, r)) continue;
            const int32_t want = reference.Get(group, r), have = drive.Get(group, r);
            // Only the low 16 bits count, so a reference of -1 and a drive value of 65535 are
            // equal.
            if (static_cast<uint16_t>(want) != static_cast<uint16_t>(have))
                out.push_back({group, r, want, have});
        }
    }
    return out;
}

std::string FormatPlant(const Plant& plant) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<plant version=\"" + std::to_string(kPlantFileVersion) + "\">\n";
    for (size_t i = 0; i < plant.links.size(); ++i) {
        const PlantLink& l = plant.links[i];
        // Link ids are index + 1 and each drive names its link by that id; the reader maps ids
        // back to indices.
        out += "  <link id=\"" + std::to_string(i + 1) + "\" kind=\"" + KindWord(l.kind) + "\"";
        if (l.kind == LinkKind::Serial) {
            out += " device=\"" + Escaped(l.port) + "\" baud=\"" + std::to_string(l.baud) + "\" parity=\"" +
                   kParityWords[l.parity] + "\" data=\"" + std::to_string(l.data) + "\" stop=\"" +
                   std::to_string(l.stop) + "\"";
        } else {
            out += " host=\"" + Escaped(l.host) + "\" port=\"" + std::to_string(l.tcpPort) + "\"";
        }
        // A timing of 1 is written as "reply", any other value as "fixed".
        out += std::string(" timing=\"") + (l.timing == 1 ? "reply" : "fixed") + "\" response=\"" +
               std::to_string(l.responseMs) + "\"/>\n";
    }
    for (const PlantDrive& d : plant.drives) {
        out += "  <drive link=\"" + std::to_string(d.link + 1) + "\" address=\"" + std::to_string(d.address) +
               "\" label=\"" + Escaped(d.label) + "\">\n";
        for (int g = 0; g < kParameterGroupCount; ++g) {
            const auto group = static_cast<ParameterGroup>(g);
            for (int r = 0; r < RowCount(group); ++r) {
                // Only supplied rows are written, so a reload rebuilds the same supplied set over
                // factory defaults.
                if (!d.reference.Supplied(group, r)) continue;
                out += std::string("    <param name=\"") + GetParameterRow(group, r).number + "\" value=\"" +
                       std::to_string(d.reference.Get(group, r)) + "\"/>\n";
            }
        }
        out += "  </drive>\n";
    }
    out += "</plant>\n";
    return out;
}

bool SavePlant(const std::string& path, const Plant& plant, std::string* error) {
    return WriteFileAtomically(path, FormatPlant(plant), error);
}

bool ParsePlantText(const std::string& bytes, Plant* out, std::string* error) {
    // The reader works on bytes without copying them; bytes outlives it because the reader ends
    // with this function.
    QXmlStreamReader reader(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())));
    // With namespace processing off, prefixed names are compared exactly as written through
    // qualifiedName.
    reader.setNamespaceProcessing(false);
    std::string why;
    qint64 line = 0, column = 0;
    // Records where the reader stands at the failure and returns false, so both return fail(...)
    // and ok = fail(...) end the read, and the first failure's message is kept.
    auto fail = [&](const std::string& what) {
        line = reader.lineNumber();
        column = reader.columnNumber();
        why = what;
        return false;
    };

    Plant plant;
    std::map<int, int> linkIndex;                    // the id in the file to the index in plant.links
    std::map<int, qint64> linkLine;                  // the line each link was declared on
    std::vector<qint64> rowLine;                     // of each parameter given for the drive being read
    std::map<std::pair<int, int>, qint64> driveLine; // (link, address) to its line
    // Element depth: 1 is plant, 2 is link or drive, 3 is param.
    int depth = 0;
    bool inDrive = false;

    // A whole number in [low, high].
    auto number = [&](Attributes& a, const std::string& name, long long low, long long high, long long* value,
                      bool required) {
        const std::string* text = a.Take(name);
        if (!text) {
            if (required) return fail("attribute " + name + " is missing");
            return true;
        }
        // Non-numbers and out-of-range numbers fail alike: address "0" is refused against 1 to
        // 247.
        if (!ParseWholeInteger(*text, value) || *value < low || *value > high)
            return fail(name + " " + Quoted(*text) + " is not a whole number from " + std::to_string(low) +
                        " to " + std::to_string(high));
        return true;
    };
    auto noneLeft = [&](const Attributes& a, const std::string& element) {
        const std::string unknown = a.Unknown();
        return unknown.empty() ? true : fail("element " + element + " has no attribute " + Quoted(unknown));
    };

    auto readLink = [&](Attributes a) {
        PlantLink l;
        long long id = 0, v = 0;
        if (!number(a, "id", 1, 1000000, &id, true)) return false;
        // A link id may be declared only once; the message points at the first declaration's line.
        if (linkIndex.count(static_cast<int>(id)))
            return fail("link " + std::to_string(id) + " given again (first on line " +
                        std::to_string(linkLine[static_cast<int>(id)]) + ")");
        const std::string* kind = a.Take("kind");
        if (!kind) return fail("attribute kind is missing");
        if (*kind == "serial")
            l.kind = LinkKind::Serial;
        else if (*kind == "tcp")
            l.kind = LinkKind::Tcp;
        else if (*kind == "rtu-over-tcp")
            l.kind = LinkKind::RtuOverTcp;
        else
            return fail("kind " + Quoted(*kind) + " is not serial, tcp or rtu-over-tcp");
        if (l.kind == LinkKind::Serial) {
            const std::string* device = a.Take("device");
            if (!device || device->empty()) return fail("a serial link needs its device");
            l.port = *device;
            if (!number(a, "baud", 1, 4000000, &v, true)) return false;
            l.baud = static_cast<int>(v);
            const std::string* parity = a.Take("parity");
            // -1 stays when parity is absent or is none of the three words, and that fails below.
            l.parity = -1;
            for (int p = 0; p < 3; ++p)
                if (parity && *parity == kParityWords[p]) l.parity = p;
            if (l.parity < 0)
                return fail("parity " + Quoted(parity ? *parity : "") + " is not none, odd or even");
            if (!number(a, "data", 5, 8, &v, true)) return false;
            l.data = static_cast<int>(v);
            if (!number(a, "stop", 0, 2, &v, true)) return false;
            l.stop = static_cast<int>(v);
        } else {
            const std::string* host = a.Take("host");
            if (!host || host->empty()) return fail("a gateway link needs its host");
            l.host = *host;
            // Port defaults to 502 and may be omitted for tcp; rtu-over-tcp must give it.
            v = 502;
            if (!number(a, "port", 1, 65535, &v, l.kind == LinkKind::RtuOverTcp)) return false;
            l.tcpPort = static_cast<int>(v);
        }
        // Without a timing attribute the link keeps PlantLink's default timing.
        if (const std::string* timing = a.Take("timing")) {
            if (*timing != "reply" && *timing != "fixed")
                return fail("timing " + Quoted(*timing) + " is not reply or fixed");
            l.timing = *timing == "reply" ? 1 : 0;
        }
        v = 0;
        if (!number(a, "response", 0, 60000, &v, false)) return false;
        l.responseMs = static_cast<int>(v);
        if (!noneLeft(a, "link")) return false;
        // A second link on the same line, as SameLine judges it, is refused even under a new id.
        if (plant.FindLink(l) >= 0) return fail("link " + Quoted(l.Text()) + " is given twice");
        linkIndex[static_cast<int>(id)] = static_cast<int>(plant.links.size());
        linkLine[static_cast<int>(id)] = reader.lineNumber();
        plant.links.push_back(l);
        return true;
    };

    auto readDrive = [&](Attributes a) {
        PlantDrive d;
        long long link = 0, address = 0;
        // A drive must name an id declared by an earlier link element.
        if (!number(a, "link", 1, 1000000, &link, true)) return false;
        const auto found = linkIndex.find(static_cast<int>(link));
        if (found == linkIndex.end())
            return fail("link " + std::to_string(link) + " is not declared before it");
        d.link = found->second;
        if (!number(a, "address", 1, 247, &address, true)) return false;
        d.address = static_cast<int>(address);
        const std::string* label = a.Take("label");
        d.label = label ? *label : std::string();
        if (!noneLeft(a, "drive")) return false;
        const auto key = std::make_pair(d.link, d.address);
        // Each address may appear only once per link.
        if (driveLine.count(key))
            return fail("address " + std::to_string(d.address) + " on link " + std::to_string(link) +
                        " given again (first on line " + std::to_string(driveLine[key]) + ")");
        driveLine[key] = reader.lineNumber();
        // The reference starts as factory defaults with every row marked unsupplied; each param
        // sets one row and marks it supplied.
        d.reference = ParameterSet::FactoryDefaults();
        for (int g = 0; g < kParameterGroupCount; ++g)
            d.reference.supplied[g].assign(static_cast<size_t>(RowCount(static_cast<ParameterGroup>(g))),
                                           false);
        // Reset for each drive; 0 means the row was not given yet, since reader line numbers start
        // at 1.
        rowLine.assign(static_cast<size_t>(kParameterGroupCount * kStoreCapacity), 0);
        plant.drives.push_back(std::move(d));
        return true;
    };

    auto readParam = [&](Attributes a) {
        // Called only while inDrive, which is set only after readDrive has added a drive, so
        // drives is not empty here.
        PlantDrive& d = plant.drives.back();
        const std::string* name = a.Take("name");
        if (!name) return fail("attribute name is missing");
        ParameterGroup group{};
        int row = 0;
        // A name FindParameter accepts is taken only when it equals the row's catalogue number
        // exactly.
        if (!FindParameter(*name, &group, &row) || *name != GetParameterRow(group, row).number)
            return fail("no parameter " + Quoted(*name));
        long long value = 0;
        // The range covers both signed and unsigned 16-bit values.
        if (!number(a, "value", -32768, 65535, &value, true)) return false;
        if (!noneLeft(a, "param")) return false;
        qint64& first = rowLine[static_cast<size_t>(static_cast<int>(group) * kStoreCapacity + row)];
        if (first != 0)
            return fail(*name + " given again for this drive (first on line " + std::to_string(first) + ")");
        first = reader.lineNumber();
        d.reference.Set(group, row, static_cast<int32_t>(value));
        d.reference.supplied[static_cast<int>(group)][static_cast<size_t>(row)] = true;
        return true;
    };

    bool ok = true;
    while (ok && !reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            // Any document type declaration is refused.
            ok = fail("a document type declaration is not allowed");
            break;
        case QXmlStreamReader::StartElement: {
            ++depth;
            const std::string name = reader.qualifiedName().toString().toStdString();
            if (depth == 1) {
                if (name != "plant") {
                    ok = fail("the document element is " + Quoted(name) + ", not \"plant\"");
                    break;
                }
                Attributes a(reader.attributes());
                long long version = 0;
                const std::string* text = a.Take("version");
                if (!text) {
                    ok = fail("attribute version is missing");
                } else if (!ParseWholeInteger(*text, &version) || version != kPlantFileVersion) {
                    ok = fail("version " + Quoted(*text) + " is not " + std::to_string(kPlantFileVersion) +
                              " (a newer program's file?)");
                } else {
                    ok = noneLeft(a, "plant");
                }
            } else if (depth == 2 && name == "link") {
                // Links must all come before the first drive.
                if (!plant.drives.empty())
                    ok = fail("links come before the drives");
                else
                    ok = readLink(Attributes(reader.attributes()));
            } else if (depth == 2 && name == "drive") {
                ok = readDrive(Attributes(reader.attributes()));
                // inDrive stays false after a failed drive; the loop stops on that failure anyway.
                inDrive = ok;
            } else if (depth == 3 && inDrive && name == "param") {
                ok = readParam(Attributes(reader.attributes()));
            } else {
                // This also catches param outside a drive and any element deeper than 3.
                ok = fail("element " + Quoted(name) + " is not expected here");
            }
            break;
        }
        case QXmlStreamReader::EndElement:
            // Leaving a depth-2 element ends any drive, before depth drops.
            if (depth == 2) inDrive = false;
            --depth;
            break;
        case QXmlStreamReader::Characters:
            // Only white space may stand between elements; comments and processing instructions
            // fall to the default case and are skipped.
            if (!reader.isWhitespace()) ok = fail("text is not expected here");
            break;
        default:
            break;
        }
    }
    // Errors found by the reader itself, such as malformed or cut-off XML, are reported only when
    // no check of this function failed first.
    if (ok && reader.hasError()) ok = fail(reader.errorString().toStdString());
    if (!ok) {
        if (error)
            *error = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + why;
        return false;
    }
    *out = std::move(plant);
    return true;
}

bool LoadPlant(const std::string& path, Plant* plant, std::string* error) {
    std::string bytes;
    // Files over kMaxPlantFileSize fail here without being parsed.
    if (!ReadLimitedFile(path, kMaxPlantFileSize, &bytes, error)) return false;
    return ParsePlantText(bytes, plant, error);
}

} // namespace plant
