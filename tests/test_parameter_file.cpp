/*
 * Tests the parameter file against a golden file and many hand-written documents: saving factory
 * defaults, save-and-load round trips, which documents load and which are refused, and whether
 * refusal leaves things alone. The global store g_ParameterValues is the shared state:
 * ParameterSet copies it with FromStore, writes it back with ApplyToStore, and SaveParameterFile
 * and LoadParameterFile read or replace it. ParseParameterFile and ParseParameterText fill only a
 * given set, so a test can check that the store did not move. Each test writes its files into a
 * fresh temporary directory owned by the fixture.
 */
#include "parameters/ParameterFile.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "LinkStateFixture.h"

namespace {

namespace fs = std::filesystem;

// Adjacent string literals join, so MELSA_SOURCE_DIR must expand to a quoted path for this to
// compile.
const char* const kGoldenPath = MELSA_SOURCE_DIR "/tests/data/factory_defaults.xml";

// A missing or unreadable file gives an empty string, which the golden test turns into a failure
// with the path.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncation matters: a shorter document written over a longer one must not keep the old tail.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Only text ended by CR LF counts as a line, so bytes after the last CR LF are dropped. A bare LF
// stays inside its line, which is why the caller checks sizes and the first LF separately.
std::vector<std::string> SplitCrLfLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// Builds on LinkStateFixture's setup, and gives each test its own QTemporaryDir, which Qt removes
// with everything in it when the fixture is destroyed.
class ParameterFileTest : public LinkStateFixture {
  protected:
    void SetUp() override {
        LinkStateFixture::SetUp();
        // Without a usable directory every PathOf below would point to a bad place, so the test
        // stops here.
        ASSERT_TRUE(m_dir.isValid());
    }

    std::string PathOf(const std::string& name) const { return m_dir.path().toStdString() + "/" + name; }

    // Lists only the top-level names, so tests can show that a save leaves no temporary or renamed
    // file beside the target.
    std::set<std::string> DirectoryEntries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir.path().toStdString()))
            names.insert(entry.path().filename().string());
        return names;
    }

    QTemporaryDir m_dir;
};

TEST_F(ParameterFileTest, SavedFactoryDefaultsMatchTheGoldenFile) {
    const std::string golden = ReadBytes(kGoldenPath);
    ASSERT_FALSE(golden.empty()) << kGoldenPath;

    // The golden file itself: 170 CR LF lines, nothing after the last one, the spot values.
    const std::vector<std::string> lines = SplitCrLfLines(golden);
    ASSERT_EQ(lines.size(), 170u);
    // If each line's length plus 2 for its CR LF adds up to the file size, then nothing follows
    // the 170th CR LF and no line holds stray bytes.
    EXPECT_EQ(golden.size(), [&] {
        std::size_t total = 0;
        for (const auto& line : lines)
            total += line.size() + 2;
        return total;
    }());
    EXPECT_EQ(golden.find('\n'), lines[0].size() + 1); // no bare line feeds before the first CR LF
    EXPECT_EQ(lines[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    EXPECT_EQ(lines[3], "<DATA id=\"0\" value=\"00000001\"/>");
    EXPECT_EQ(lines[73], "<PA>");
    // The PA opening tag is at index 73, so PA row n sits at index 74 + n. This only holds if rows
    // are written one per line in id order.
    EXPECT_EQ(lines[74 + 10], "<DATA id=\"10\" value=\"00002710\"/>");
    EXPECT_EQ(lines[74 + 34], "<DATA id=\"34\" value=\"FFFFFED4\"/>");
    EXPECT_EQ(lines[169], "</root>");

    // A save replaces an existing file's whole content, under the name exactly as given.
    const std::string path = PathOf("params");
    // The 20000 filler bytes are longer than the golden file, so a save that did not truncate
    // would leave filler behind.
    WriteBytes(path, std::string(20000, 'x'));
    ASSERT_TRUE(SaveParameterFile(path));
    EXPECT_EQ(ReadBytes(path), golden);
    EXPECT_EQ(FormatParameterFile(), golden);
    // Only the target remains: no temporary file and no copy under another name.
    EXPECT_EQ(DirectoryEntries(), std::set<std::string>{"params"});
}

TEST_F(ParameterFileTest, SaveAndLoadReproduceEveryEntry) {
    ParameterSet written = ParameterSet::FactoryDefaults();
    // These values fill rows 0 to 7 of every group. They cover sign, 16-bit and 32-bit limits, so
    // hex formatting and parsing are tested at their edges. For example, -300 must be written as
    // FFFFFED4 and INT32_MIN as 80000000.
    const int32_t special[] = {65536, -300, INT32_MIN, INT32_MAX, -1, 0, 32768, -32769};
    uint32_t seed = 0;
    for (int g = 0; g < kParameterGroupCount; ++g) {
        for (std::size_t row = 0; row < written.values[g].size(); ++row) {
            // The seed grows by the same step for each row across all groups, so the remaining
            // rows get values that vary from row to row and are the same on every run.
            seed += 0x9E3779B9u;
            written.values[g][row] = row < std::size(special) ? special[row] : static_cast<int32_t>(seed);
        }
    }
    written.ApplyToStore();
    const std::string path = PathOf("roundtrip.xml");
    ASSERT_TRUE(SaveParameterFile(path));
    const std::string text = ReadBytes(path);
    // Row 1 holds -300 in every group, so its two's complement hex must appear at least once.
    EXPECT_NE(text.find("<DATA id=\"1\" value=\"FFFFFED4\"/>"), std::string::npos);
    EXPECT_NE(text.find("<DATA id=\"2\" value=\"80000000\"/>"), std::string::npos);

    // Clearing the store first means the comparison at 281 can pass only if the load really
    // restored every value.
    g_ParameterValues.ResetToDefaults();
    ASSERT_TRUE(LoadParameterFile(path));
    EXPECT_EQ(ParameterSet::FromStore().values, written.values);
}

// Documents that are opened, and what they change; and documents that are refused, which must
// leave the store exactly as it was.
TEST_F(ParameterFileTest, ToleratedAndRefusedDocuments) {
    struct Change {
        ParameterGroup group;
        int row;
        int32_t value;
    };
    struct Case {
        const char* what;
        const char* document; // nullptr: no file at all
        bool accepted;
        std::vector<Change> changes;
    };
    using G = ParameterGroup;
// The declaration ends in CR LF, as in a saved file. Most cases below start with it, so that only
// the part after it differs.
#define DECL "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    // Accepted cases list the only rows they change. Refused cases list none, because a refusal
    // must leave the store exactly at its start value.
    const Case cases[] = {
        {"extra attributes, any attribute order",
         DECL "<root version=\"2\"><P3 note=\"x\"><DATA value=\"0000002A\" id=\"1\" unit=\"rpm\"/></P3>"
              "<P4/><PA/></root>",
         true,
         {{G::P3, 1, 42}}},
        {"other elements in root and groups; nested ones are not read",
         DECL "<root><header/><X><P3><DATA id=\"0\" value=\"9\"/></P3></X>"
              "<P3><comment>text</comment><data id=\"2\" value=\"5\"/>"
              "<DATA id=\"2\" value=\"6\"><DATA id=\"3\" value=\"7\"/></DATA></P3>"
              "<P4/><PA/><P4><DATA id=\"0\" value=\"1\"/></P4></root>",
         true,
         {{G::P3, 2, 6}}},
        {"a second P3 is not read",
         DECL "<root><P3><DATA id=\"0\" value=\"1\"/></P3><P3><DATA id=\"0\" value=\"2\"/></P3>"
              "<P4/><PA/></root>",
         true,
         {{G::P3, 0, 1}}},
        {"each group is searched for after the one before it",
         DECL "<root><PA><DATA id=\"0\" value=\"5\"/></PA><P3/><P4><DATA id=\"1\" value=\"3\"/></P4>"
              "<PA><DATA id=\"1\" value=\"4\"/></PA></root>",
         true,
         {{G::P4, 1, 3}, {G::PA, 1, 4}}},
        {"ids in any order, the last duplicate wins",
         DECL "<root><P3/><P4><DATA id=\"5\" value=\"1\"/><DATA id=\"3\" value=\"2\"/>"
              "<DATA id=\"5\" value=\"3\"/></P4><PA/></root>",
         true,
         {{G::P4, 3, 2}, {G::P4, 5, 3}}},
        {"missing id is row 0, missing value is 0",
         DECL "<root><P3/><P4/><PA><DATA value=\"7\"/><DATA id=\"4\"/></PA></root>",
         true,
         {{G::PA, 0, 7}, {G::PA, 4, 0}}},
        {"ids outside the group's rows are ignored",
         DECL
         "<root><P3><DATA id=\"33\" value=\"1\"/><DATA id=\"32\" value=\"2\"/></P3><P4/>"
         "<PA><DATA id=\"94\" value=\"1\"/><DATA id=\"-1\" value=\"1\"/><DATA id=\"93\" value=\"3\"/></PA>"
         "</root>",
         true,
         {{G::P3, 32, 2}, {G::PA, 93, 3}}},
        {"ids read like atoi",
         DECL "<root><P3><DATA id=\" 12xyz\" value=\"1\"/><DATA id=\"+7\" value=\"2\"/>"
              "<DATA id=\"abc\" value=\"3\"/><DATA id=\"99999999999\" value=\"4\"/></P3><P4/><PA/></root>",
         true,
         {{G::P3, 12, 1}, {G::P3, 7, 2}, {G::P3, 0, 3}}},
        {"values read like strtoul in base 16, never clamped",
         DECL "<root><P3/><P4>"
              "<DATA id=\"0\" value=\"0x1F\"/><DATA id=\"1\" value=\"FFFFFED4\"/>"
              "<DATA id=\"2\" value=\"00010000\"/><DATA id=\"3\" value=\"80000000\"/>"
              "<DATA id=\"4\" value=\" -1\"/><DATA id=\"5\" value=\"fF zz\"/><DATA id=\"6\" value=\"zz\"/>"
              "<DATA id=\"7\" value=\"0x\"/><DATA id=\"8\" value=\"-0X10\"/>"
              "<DATA id=\"9\" value=\"100000000\"/><DATA id=\"10\" value=\"7FFFFFFF\"/>"
              "<DATA id=\"11\" value=\"\"/></P4><PA/></root>",
         true,
         {{G::P4, 0, 31},
          {G::P4, 1, -300},
          {G::P4, 2, 65536},
          {G::P4, 3, INT32_MIN},
          {G::P4, 4, -1},
          {G::P4, 5, 255},
          {G::P4, 6, 0},
          {G::P4, 7, 0},
          {G::P4, 8, -16},
          {G::P4, 9, -1},
          {G::P4, 10, INT32_MAX},
          {G::P4, 11, 0}}},
        {"invalid UTF-8 bytes read as ?",
         DECL "<root>\xff\xfe<P3 a=\"\xc3\"><DATA id=\"\xc3(\" value=\"1\xff\"/>"
              "<DATA id=\"5\xff\" value=\"\xe2\x82\"/></P3><P4/><PA/></root>",
         true,
         {{G::P3, 0, 1}, {G::P3, 5, 0}}},
        {"the declared encoding is not consulted",
         "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<!-- 参数 --><root><P3><DATA id=\"0\" "
         "value=\"2\"/></P3>"
         "<P4/><PA/></root>",
         true,
         {{G::P3, 0, 2}}},

        {"not well-formed: unclosed group", DECL "<root><P3><DATA id=\"0\" value=\"1\"/></root>", false, {}},
        {"not well-formed: a second document element",
         DECL "<root><P3><DATA id=\"0\" value=\"1\"/></P3><P4/><PA/></root><root/>",
         false,
         {}},
        {"not well-formed: attribute given twice",
         DECL "<root><P3><DATA id=\"0\" id=\"1\" value=\"1\"/></P3><P4/><PA/></root>",
         false,
         {}},
        {"empty file", "", false, {}},
        {"document element named otherwise",
         DECL "<ROOT><P3><DATA id=\"0\" value=\"1\"/></P3><P4/><PA/></ROOT>",
         false,
         {}},
        {"no P3", DECL "<root><P4><DATA id=\"0\" value=\"1\"/></P4><PA/></root>", false, {}},
        {"groups in the order PA, P4, P3",
         DECL "<root><PA><DATA id=\"0\" value=\"1\"/></PA><P4><DATA id=\"0\" value=\"1\"/></P4>"
              "<P3><DATA id=\"0\" value=\"1\"/></P3></root>",
         false,
         {}},
        {"no PA after P4",
         DECL "<root><P3><DATA id=\"0\" value=\"1\"/></P3><P4><DATA id=\"0\" value=\"1\"/></P4></root>",
         false,
         {}},
        {"a DTD declaring an entity",
         DECL "<!DOCTYPE root [<!ENTITY v \"1\">]>"
              "<root><P3><DATA id=\"0\" value=\"&v;\"/></P3><P4/><PA/></root>",
         false,
         {}},
        {"missing file", nullptr, false, {}},
    };
#undef DECL

    // A start value in every entry that no document above writes by accident.
    ParameterSet start = ParameterSet::FactoryDefaults();
    // Each entry gets a value no document writes by chance. For example, group index 1 row 5 gets
    // 1000 * 2 + 5 = 2005.
    for (int g = 0; g < kParameterGroupCount; ++g)
        for (std::size_t row = 0; row < start.values[g].size(); ++row)
            start.values[g][row] = 1000 * (g + 1) + static_cast<int32_t>(row);

    // Each case uses its own file name, so a missing-file case can never find a file left by an
    // earlier case.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Resetting the store before every case means a case that wrongly changed the store cannot
        // hide a fault in the next one.
        start.ApplyToStore();
        const std::string path = PathOf("case" + std::to_string(index++) + ".xml");
        // A null document writes nothing, so the load sees no file at all.
        if (c.document) WriteBytes(path, c.document);

        ParameterSet expected = start;
        for (const Change& change : c.changes)
            expected.Set(change.group, change.row, change.value);

        // The return value and the store are both checked, so a refused load that still wrote rows
        // would fail here.
        EXPECT_EQ(LoadParameterFile(path), c.accepted);
        EXPECT_EQ(ParameterSet::FromStore().values, expected.values);
    }
}

TEST_F(ParameterFileTest, ParsingLeavesTheStoreAlone) {
    const std::string path = PathOf("p.xml");
    // This document has no declaration and no CR LF, yet it is accepted, so neither is required.
    WriteBytes(path, "<root><P3><DATA id=\"4\" value=\"11\"/></P3><P4/><PA/></root>");
    ParameterSet set = ParameterSet::FactoryDefaults();
    set.Set(ParameterGroup::P3, 5, 77);
    ASSERT_TRUE(ParseParameterFile(path, &set));
    // Values are hex: "11" gives 17.
    EXPECT_EQ(set.Get(ParameterGroup::P3, 4), 17);
    EXPECT_EQ(set.Get(ParameterGroup::P3, 5), 77); // not in the document: kept
    // The store still holds factory defaults, so parsing into a set never writes through to it.
    EXPECT_EQ(ParameterSet::FromStore().values, ParameterSet::FactoryDefaults().values);

    const ParameterSet before = set;
    // Without PA the document is refused, and the set keeps 17 in P3 row 4 rather than 0x12 = 18.
    WriteBytes(path, "<root><P3><DATA id=\"4\" value=\"12\"/></P3><P4/></root>");
    EXPECT_FALSE(ParseParameterFile(path, &set));
    EXPECT_EQ(set.values, before.values);
}

TEST_F(ParameterFileTest, FailedSaveLeavesExistingFilesUntouched) {
    const std::string good = FormatParameterFile();
    // The store now differs from the good text, so any save that got through would change the
    // file's bytes.
    g_ParameterValues.Set(ParameterGroup::P3, 0, 99); // a save that got through would differ

    // The temporary file beside the target cannot be created: its name, longer than the
    // target's, exceeds the file system's name limit (this works even with root rights).
    const std::string longName = std::string(246, 'p') + ".xml";
    // The target's own name is within the limit, so it can be written. Only the longer temporary
    // name fails.
    WriteBytes(PathOf(longName), good);
    ASSERT_EQ(ReadBytes(PathOf(longName)), good);
    // The failure must come from the temporary file. The old content has to survive and no partial
    // file may be left.
    EXPECT_FALSE(SaveParameterFile(PathOf(longName)));
    EXPECT_EQ(ReadBytes(PathOf(longName)), good);
    EXPECT_EQ(DirectoryEntries(), std::set<std::string>{longName});

    // The target is a directory.
    const std::string dirName = "target.xml";
    // A directory holding a file must be neither replaced nor emptied by a failed save.
    fs::create_directory(PathOf(dirName));
    WriteBytes(PathOf(dirName) + "/inside.xml", good);
    EXPECT_FALSE(SaveParameterFile(PathOf(dirName)));
    EXPECT_TRUE(fs::is_directory(PathOf(dirName)));
    EXPECT_EQ(ReadBytes(PathOf(dirName) + "/inside.xml"), good);
    EXPECT_EQ(DirectoryEntries(), (std::set<std::string>{longName, dirName}));

    // The directory does not exist.
    EXPECT_FALSE(SaveParameterFile(PathOf("missing/params.xml")));
    // A save into a missing directory creates neither the directory nor anything else.
    EXPECT_EQ(DirectoryEntries(), (std::set<std::string>{longName, dirName}));
}

// Anything but a regular file of at most 1 MiB is refused before a byte of it is read: a device
// that never ends, a FIFO without a writer (opening it would block for ever), a folder, a huge
// file. The refusal says why and leaves the set and the store unchanged.
TEST_F(ParameterFileTest, OnlyRegularFilesUpToOneMebibyteAreRead) {
    const std::string fifo = PathOf("fifo.xml");
    // Nothing ever opens the FIFO for writing, so a loader that opened it for reading would block.
    // The test only finishes if the loader refuses first.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = PathOf("folder.xml");
    fs::create_directory(folder);
    // A well-formed document just over the limit: padded with a comment.
    const std::string big = PathOf("big.xml");
    const std::string head = "<root><P3/><P4/><PA/></root><!--";
    // Its size is head + (max - head - 3 + 1) + 3 = max + 1 bytes, one over the limit, while
    // limit.xml is exactly max and must be accepted.
    WriteBytes(big, head + std::string(kMaxParameterFileSize - head.size() - 3 + 1, 'x') + "-->");
    const std::string limit = PathOf("limit.xml");
    WriteBytes(limit, head + std::string(kMaxParameterFileSize - head.size() - 3, 'x') + "-->");
    ASSERT_EQ(fs::file_size(limit), static_cast<std::uintmax_t>(kMaxParameterFileSize));

    struct Case {
        std::string path;
        bool accepted;
        std::string why;
    };
    const Case cases[] = {
        {"/dev/zero", false, "not a regular file"},
        {"/dev/urandom", false, "not a regular file"},
        {fifo, false, "not a regular file"},
        {folder, false, "not a regular file"},
        {PathOf("missing.xml"), false, "no such file"},
        {big, false, "larger than 1024 KiB"},
        {limit, true, ""},
    };
    // limit.xml contains no DATA entries. After its accepted load this marker must still be 1234,
    // because a load changes only the rows the file supplies.
    g_ParameterValues.Set(ParameterGroup::PA, 3, 1234);
    for (const Case& c : cases) {
        ParameterSet set = ParameterSet::FactoryDefaults();
        std::string why;
        // Every refusal gives its reason through the third argument, and acceptance leaves it
        // empty.
        EXPECT_EQ(ParseParameterFile(c.path, &set, &why), c.accepted) << c.path;
        EXPECT_EQ(why, c.why) << c.path;
        // The set stays at factory defaults in every case. Refused files write nothing, and the
        // accepted one supplies no rows.
        EXPECT_EQ(set.values, ParameterSet::FactoryDefaults().values) << c.path;
        // The window's open goes through the same loader.
        EXPECT_EQ(LoadParameterFile(c.path), c.accepted) << c.path;
        EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, 3), 1234) << c.path;
    }
}

// A refused document says what is wrong and where.
TEST_F(ParameterFileTest, RefusalNamesTheCauseAndPlace) {
    struct Case {
        const char* text;
        const char* why; // the start of the reason
    };
    const Case cases[] = {
        {"<root>\n<P3>\n<DATA id=\"1\" value=\"2\">\n</P3></root>", "line 4, column 5: "},
        {"<root><P3/><P4/></root>", "no group PA after P4"},
        {"<root><P4/><PA/></root>", "no group P3 in \"root\""},
        {"<top><P3/><P4/><PA/></top>", "line 1, column 5: the document element is \"top\", not \"root\""},
        {"", "line 1, column 0: Premature end of document"},
    };
    for (const Case& c : cases) {
        ParameterSet set = ParameterSet::FactoryDefaults();
        std::string why;
        EXPECT_FALSE(ParseParameterText(c.text, &set, &why)) << c.text;
        // rfind with position 0 only tests the start, so this checks that the reason begins with
        // the expected prefix. The rest of the message may differ.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.text << " gave: " << why;
    }
}

// The loader says which rows the file supplied, so that the tool compares and writes those only.
TEST_F(ParameterFileTest, SuppliedRowsAreMarked) {
    ParameterSet set = ParameterSet::FactoryDefaults();
    // P4 id 33 is within P4's rows and PA id 94 is outside PA's. PA id 4 appears twice and the
    // last one wins: 0x12C = 300.
    ASSERT_TRUE(ParseParameterText("<root><P3/><P4><DATA id=\"33\" value=\"5\"/></P4>"
                                   "<PA><DATA id=\"4\" value=\"4E20\"/><DATA id=\"94\" value=\"1\"/>"
                                   "<DATA id=\"4\" value=\"12C\"/></PA></root>",
                                   &set));
    // Collects every row the set marks as supplied, in group order then row order, to compare with
    // exactly two rows.
    std::vector<std::pair<int, int>> supplied;
    for (int g = 0; g < kParameterGroupCount; ++g)
        for (int row = 0; row < RowCount(static_cast<ParameterGroup>(g)); ++row)
            if (set.Supplied(static_cast<ParameterGroup>(g), row)) supplied.push_back({g, row});
    EXPECT_EQ(supplied, (std::vector<std::pair<int, int>>{{1, 33}, {2, 4}}));
    EXPECT_EQ(set.Get(ParameterGroup::PA, 4), 300);
    // Factory defaults mark nothing as supplied, so the marks come only from the parse.
    EXPECT_FALSE(ParameterSet::FactoryDefaults().Supplied(ParameterGroup::PA, 4));
}

// Every entry that is not as a saved file writes it is described with its line; the tolerant
// reading of the same document (the window's) is unchanged and counts them.
TEST_F(ParameterFileTest, EntriesNotAsSavedAreDescribedWithTheirLine) {
    struct Case {
        const char* entry; // on line 4, in the PA group
        const char* fault; // after "line 4: "; nullptr: the entry is as saved
    };
    const Case cases[] = {
        {"<DATA id=\"5\" value=\"0000012C\"/>", nullptr},
        {"<DATA id=\"5\" value=\"12c\"/>", nullptr},
        {"<DATA id=\"5\" value=\"garbage\"/>",
         "PA-5: value \"garbage\" is not one to eight hexadecimal digits"},
        {"<DATA id=\"5\" value=\"\"/>", "PA-5: value \"\" is not one to eight hexadecimal digits"},
        {"<DATA id=\"5\"/>", "PA-5: no value"},
        {"<DATA id=\"5\" value=\"&amp;\"/>", "PA-5: value \"&\" is not one to eight hexadecimal digits"},
        {"<DATA id=\"5\" value=\"1\xff\"/>", "PA-5: value \"1?\" is not one to eight hexadecimal digits"},
        {"<DATA id=\"5\" value=\"12zz\"/>", "PA-5: value \"12zz\" is not one to eight hexadecimal digits"},
        {"<DATA id=\"5\" value=\"1 2\"/>", "PA-5: value \"1 2\" is not one to eight hexadecimal digits"},
        {"<DATA id=\"5\" value=\"0x12\"/>", "PA-5: value \"0x12\" is not one to eight hexadecimal digits"},
        {"<DATA id=\"5\" value=\"-1\"/>", "PA-5: value \"-1\" is not one to eight hexadecimal digits"},
        {"<DATA id=\"5\" value=\"123456789\"/>",
         "PA-5: value \"123456789\" is not one to eight hexadecimal digits"},
        {"<DATA ID=\"4\" VALUE=\"1\"/>",
         "PA: attribute \"ID\" is neither id nor value; attribute \"VALUE\" is neither id nor value; no id; "
         "no value"},
        {"<DATA id=\"0x5\" value=\"1\"/>", "PA: id \"0x5\" is not a row number of PA (0 to 93)"},
        {"<DATA id=\" 4\" value=\"1\"/>", "PA: id \" 4\" is not a row number of PA (0 to 93)"},
        {"<DATA id=\"94\" value=\"1\"/>", "PA: id \"94\" is not a row number of PA (0 to 93)"},
        {"<DATA value=\"1\"/>", "PA: no id"},
        {"<DATA id=\"5\" value=\"1\" unit=\"rpm\"/>", "PA-5: attribute \"unit\" is neither id nor value"},
        {"<data id=\"5\" value=\"1\"/>", "PA: element \"data\" is not DATA"},
    };
    for (const Case& c : cases) {
        const std::string document =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<root>\r\n<P3/><P4/><PA>\r\n" +
            std::string(c.entry) + "\r\n</PA>\r\n</root>\r\n";
        ParameterSet strict = ParameterSet::FactoryDefaults();
        ParameterSet tolerant = strict;
        std::vector<std::string> faults;
        // With a fault list the parse still accepts. Faults describe entries and never refuse the
        // document.
        ASSERT_TRUE(ParseParameterText(document, &strict, nullptr, &faults)) << c.entry;
        ASSERT_TRUE(ParseParameterText(document, &tolerant)) << c.entry;
        // Strict and tolerant reading differ only in reporting: the values they store are
        // identical for every entry.
        EXPECT_EQ(strict.values, tolerant.values) << "the entries are read the same way: " << c.entry;
        if (!c.fault) {
            EXPECT_TRUE(faults.empty()) << c.entry << ": " << (faults.empty() ? "" : faults[0]);
            continue;
        }
        ASSERT_EQ(faults.size(), 1u) << c.entry;
        // Each faulty entry gives exactly one message, which holds all its problems joined by
        // semicolons.
        EXPECT_EQ(faults[0], std::string("line 4: ") + c.fault);
    }

    // A row given twice is named on its second line, with the first; the window counts the
    // entries it could not read (one for each element, whatever is wrong with it).
    const std::string twice = "<root>\n<P3>\n<DATA id=\"7\" value=\"1\"/>\n<DATA id=\"7\" value=\"2\"/>\n"
                              "<DATA id=\"8\" value=\"zz\" x=\"1\"/>\n</P3>\n<P4><DATA id=\"7\" value=\"3\"/>"
                              "</P4><PA/>\n</root>";
    ParameterSet set = ParameterSet::FactoryDefaults();
    std::vector<std::string> faults;
    ASSERT_TRUE(ParseParameterText(twice, &set, nullptr, &faults));
    EXPECT_EQ(faults,
              (std::vector<std::string>{
                  "line 4: P3-14: id 7 given again (first on line 3)",
                  "line 5: P3-15: attribute \"x\" is neither id nor value; value \"zz\" is not one to eight "
                  "hexadecimal digits"}))
        << "the same id in another group is another row";
    const std::string path = PathOf("twice.xml");
    WriteBytes(path, twice);
    int unread = -1;
    ASSERT_TRUE(LoadParameterFile(path, &unread));
    // Two elements could not be read as saved: the repeated id 7 and the id 8 entry. Each counts
    // once, however many problems it has.
    EXPECT_EQ(unread, 2);
    // The tolerant load keeps the last duplicate, so P3 row 7 ends at 2.
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::P3, 7), 2) << "the window keeps its tolerance";
    // Formatting factory defaults and loading them back must report no unread entries.
    WriteBytes(path, FormatParameterFile(ParameterSet::FactoryDefaults()));
    ASSERT_TRUE(LoadParameterFile(path, &unread));
    EXPECT_EQ(unread, 0) << "a saved file reads whole";
}

} // namespace
