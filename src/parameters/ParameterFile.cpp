#include "parameters/ParameterFile.h"

#include "platform/FileIo.h"
#include "platform/NumberText.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

namespace {

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr const char* kLineEnd = "\r\n";

bool IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The "value" text read the way the C library's strtoul reads base 16 into a 32-bit unsigned
// long: leading white space, an optional sign, an optional "0x" or "0X", then hexadecimal digits
// of either case up to the first other character; no digits give 0. A magnitude beyond 32 bits
// gives 0xFFFFFFFF; a minus sign negates modulo 2^32, so "-1" is 0xFFFFFFFF.
uint32_t ParseValueBits(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsCSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The prefix only counts when a hexadecimal digit follows; otherwise the "0" is the number.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        HexDigitValue(text[i + 2]) >= 0)
        i += 2;
    uint64_t magnitude = 0;
    bool overflow = false;
    for (int digit; i < text.size() && (digit = HexDigitValue(text[i])) >= 0; ++i) {
        magnitude = magnitude * 16 + static_cast<uint64_t>(digit);
        if (magnitude > UINT32_MAX) {
            overflow = true;
            magnitude = UINT32_MAX;
        }
    }
    if (overflow) return UINT32_MAX;
    const auto bits = static_cast<uint32_t>(magnitude);
    return negative ? 0u - bits : bits;
}

std::string AttributeText(const QXmlStreamAttributes& attributes, QLatin1String name) {
    return attributes.value(name).toString().toStdString(); // an absent attribute is empty
}

void ReadDataElement(const QXmlStreamAttributes& attributes, ParameterGroup group, ParameterSet* staging) {
    const int64_t id = LeadingDecimal(AttributeText(attributes, QLatin1String("id")));
    if (id < 0 || id > RowCount(group) - 1) return;
    const uint32_t bits = ParseValueBits(AttributeText(attributes, QLatin1String("value")));
    staging->Set(group, static_cast<int>(id), static_cast<int32_t>(bits));
    staging->supplied[static_cast<int>(group)][static_cast<std::size_t>(id)] = true;
}

// The text of an attribute for a message: quoted, cut short when long.
std::string Quoted(const std::string& text) {
    constexpr std::size_t kShown = 32;
    return "\"" + (text.size() > kShown ? text.substr(0, kShown) + "..." : text) + "\"";
}

bool AllOf(const std::string& text, int (*test)(int)) {
    for (const char c : text)
        if (!test(static_cast<unsigned char>(c))) return false;
    return true;
}

int IsDecimal(int c) {
    return c >= '0' && c <= '9';
}

int IsHex(int c) {
    return HexDigitValue(static_cast<char>(c)) >= 0;
}

// The strict reading of one DATA element of a group (see ParseParameterText): the ways the
// element departs from it, as one text added to *faults. firstLine[row] is the line of the
// row's first entry in this group, 0 before it.
void CheckDataElement(const QXmlStreamAttributes& attributes, ParameterGroup group, qint64 line,
                      std::vector<qint64>* firstLine, std::vector<std::string>* faults) {
    const std::string groupName = GroupName(group);
    const int rows = RowCount(group);
    std::string subject = groupName; // the parameter, once the id names a row
    std::vector<std::string> wrong;
    for (const QXmlStreamAttribute& a : attributes) {
        const QStringView name = a.qualifiedName();
        if (name != QLatin1String("id") && name != QLatin1String("value"))
            wrong.push_back("attribute " + Quoted(name.toString().toStdString()) +
                            " is neither id nor value");
    }
    if (!attributes.hasAttribute(QLatin1String("id"))) {
        wrong.push_back("no id");
    } else {
        const std::string id = AttributeText(attributes, QLatin1String("id"));
        // Nine digits cannot overflow; no group has that many rows.
        const int row = !id.empty() && id.size() <= 9 && AllOf(id, IsDecimal) ? std::stoi(id) : -1;
        if (row < 0 || row >= rows) {
            wrong.push_back("id " + Quoted(id) + " is not a row number of " + groupName + " (0 to " +
                            std::to_string(rows - 1) + ")");
        } else {
            subject = GetParameterRow(group, row).number;
            qint64& first = (*firstLine)[static_cast<std::size_t>(row)];
            if (first != 0)
                wrong.push_back("id " + std::to_string(row) + " given again (first on line " +
                                std::to_string(first) + ")");
            else
                first = line;
        }
    }
    if (!attributes.hasAttribute(QLatin1String("value"))) {
        wrong.push_back("no value");
    } else {
        const std::string value = AttributeText(attributes, QLatin1String("value"));
        if (value.empty() || value.size() > 8 || !AllOf(value, IsHex))
            wrong.push_back("value " + Quoted(value) + " is not one to eight hexadecimal digits");
    }
    if (wrong.empty()) return;
    std::string text = "line " + std::to_string(line) + ": " + subject + ": ";
    for (std::size_t i = 0; i < wrong.size(); ++i)
        text += (i ? "; " : "") + wrong[i];
    faults->push_back(text);
}

// A set with every catalogued row, each taking valueOf(group, row).
template <typename ValueOf> ParameterSet SetOfEveryRow(ValueOf valueOf) {
    ParameterSet set;
    for (int g = 0; g < kParameterGroupCount; ++g) {
        const auto group = static_cast<ParameterGroup>(g);
        set.values[g].resize(static_cast<std::size_t>(RowCount(group)));
        for (int row = 0; row < RowCount(group); ++row)
            set.values[g][row] = valueOf(group, row);
    }
    return set;
}

} // namespace

ParameterSet ParameterSet::FromStore() {
    return SetOfEveryRow([](ParameterGroup group, int row) { return g_ParameterValues.Get(group, row); });
}

ParameterSet ParameterSet::FactoryDefaults() {
    return SetOfEveryRow(
        [](ParameterGroup group, int row) { return GetParameterRow(group, row).factoryDefault; });
}

void ParameterSet::ApplyToStore() const {
    for (int g = 0; g < kParameterGroupCount; ++g) {
        const auto group = static_cast<ParameterGroup>(g);
        for (int row = 0; row < RowCount(group) && row < static_cast<int>(values[g].size()); ++row)
            g_ParameterValues.Set(group, row, values[g][row]);
    }
}

std::string FormatParameterFile(const ParameterSet& set) {
    std::string text;
    text.reserve(8192);
    text += kDeclaration;
    text += kLineEnd;
    text += "<root>";
    text += kLineEnd;
    for (int g = 0; g < kParameterGroupCount; ++g) {
        const auto group = static_cast<ParameterGroup>(g);
        const std::string name = GroupName(group);
        text += "<" + name + ">" + kLineEnd;
        for (int row = 0; row < RowCount(group); ++row) {
            char line[64];
            std::snprintf(line, sizeof line, "<DATA id=\"%d\" value=\"%08X\"/>\r\n", row,
                          static_cast<unsigned>(static_cast<uint32_t>(set.Get(group, row))));
            text += line;
        }
        text += "</" + name + ">" + kLineEnd;
    }
    text += "</root>";
    text += kLineEnd;
    return text;
}

std::string FormatParameterFile() {
    return FormatParameterFile(ParameterSet::FromStore());
}

bool SaveParameterFile(const std::string& path) {
    return WriteFileAtomically(path, FormatParameterFile(), nullptr);
}

bool ParseParameterText(const std::string& bytes, ParameterSet* set, std::string* error,
                        std::vector<std::string>* entryFaults) {
    auto fail = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // Bytes that are not valid UTF-8 become "?"; the encoding named in the declaration is not
    // consulted, since the reader is given decoded text.
    QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    text.replace(QChar(QChar::ReplacementCharacter), QLatin1Char('?'));
    if (text.startsWith(QChar(QChar::ByteOrderMark))) text.remove(0, 1);

    ParameterSet staging = *set;
    for (int g = 0; g < kParameterGroupCount; ++g) {
        const auto rows = static_cast<std::size_t>(RowCount(static_cast<ParameterGroup>(g)));
        if (staging.values[g].size() < rows) staging.values[g].resize(rows);
        if (staging.supplied[g].size() < rows) staging.supplied[g].resize(rows, false);
    }

    // The groups are looked for in this order among the children of "root", each one searched
    // for after the element of the one before it.
    QXmlStreamReader reader(text);
    reader.setNamespaceProcessing(false);
    auto at = [&reader](const std::string& what) {
        return "line " + std::to_string(reader.lineNumber()) + ", column " +
               std::to_string(reader.columnNumber()) + ": " + what;
    };
    int depth = 0;
    int groupsFound = 0;
    int groupBeingRead = -1; // group code of the depth-1 element being read, else -1
    std::vector<std::string> faults;
    std::vector<qint64> firstLine; // of each row's entry in the group being read
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            // No document type: internal entity declarations would let a file expand
            // without bound.
            return fail(at("a document type declaration is not allowed"));
        case QXmlStreamReader::StartElement:
            ++depth;
            if (depth == 1) {
                if (reader.qualifiedName() != QLatin1String("root"))
                    return fail(at("the document element is \"" +
                                   reader.qualifiedName().toString().toStdString() + "\", not \"root\""));
            } else if (depth == 2) {
                if (groupsFound < kParameterGroupCount &&
                    reader.qualifiedName() ==
                        QLatin1String(GroupName(static_cast<ParameterGroup>(groupsFound))))
                    groupBeingRead = groupsFound++;
                firstLine.assign(kStoreCapacity, 0);
            } else if (depth == 3 && groupBeingRead >= 0) {
                const auto group = static_cast<ParameterGroup>(groupBeingRead);
                if (reader.qualifiedName() == QLatin1String("DATA")) {
                    ReadDataElement(reader.attributes(), group, &staging);
                    if (entryFaults)
                        CheckDataElement(reader.attributes(), group, reader.lineNumber(), &firstLine,
                                         &faults);
                } else if (entryFaults) {
                    faults.push_back("line " + std::to_string(reader.lineNumber()) + ": " + GroupName(group) +
                                     ": element " + Quoted(reader.qualifiedName().toString().toStdString()) +
                                     " is not DATA");
                }
            }
            break;
        case QXmlStreamReader::EndElement:
            if (depth == 2) groupBeingRead = -1;
            --depth;
            break;
        default:
            break;
        }
    }
    if (reader.hasError()) return fail(at(reader.errorString().toStdString()));
    if (groupsFound < kParameterGroupCount) {
        const std::string missing = GroupName(static_cast<ParameterGroup>(groupsFound));
        return fail(groupsFound == 0 ? "no group " + missing + " in \"root\""
                                     : "no group " + missing + " after " +
                                           GroupName(static_cast<ParameterGroup>(groupsFound - 1)));
    }
    *set = std::move(staging);
    if (entryFaults) *entryFaults = std::move(faults);
    return true;
}

bool ParseParameterFile(const std::string& path, ParameterSet* set, std::string* error,
                        std::vector<std::string>* entryFaults) {
    std::string bytes;
    if (!ReadLimitedFile(path, kMaxParameterFileSize, &bytes, error)) return false;
    return ParseParameterText(bytes, set, error, entryFaults);
}

bool LoadParameterFile(const std::string& path, int* unreadEntries) {
    ParameterSet staging = ParameterSet::FromStore();
    std::vector<std::string> faults;
    if (!ParseParameterFile(path, &staging, nullptr, &faults)) return false;
    staging.ApplyToStore();
    if (unreadEntries) *unreadEntries = static_cast<int>(faults.size());
    return true;
}
