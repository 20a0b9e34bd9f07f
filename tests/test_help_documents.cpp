// The help documents of the Help menu, ZAVU001.pdf and HelpWord.pdf as the build writes them,
// read back as text with pdftotext: the reference must list every parameter, terminal function
// and alarm of the program's tables, under the sections the catalogue sends the user to, and the
// user guide must name the program's menus, dialog controls, buttons and messages exactly as the
// program shows them.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/wait.h>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "link_ui/DlgComPort.h"
#include "link/SerialLink.h"
#include "drive/Transactions.h"
#include "monitor_ui/DriveControl.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "widgets/GridCtrl.h"
#include "shell/MainFrame.h"
#include "uibase/Pages.h"
#include "shell/TavroDoc.h"
#include "shell/TavroView.h"
#include "shell/UpdateCheck.h"

namespace {

const std::string kHelpDir = MELSA_HELP_DIR;

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The text of a PDF in the order it was drawn (pdftotext -raw), pages separated by form feeds;
// empty when pdftotext cannot read it.
QString PdfText(const std::string& path) {
    const std::string command =
        std::string(MELSA_PDFTOTEXT_PATH) + " -raw -enc UTF-8 '" + path + "' - 2>/dev/null";
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[1 << 16];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            text.append(buffer, n);
        pclose(pipe);
    }
    return QString::fromUtf8(text);
}

// pdftotext breaks lines where the page does and may set spaces between glyphs, so texts are
// compared without any white space.
QString Squeezed(QString text) {
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return text.remove(space);
}
QString Squeezed(const char* text) {
    return Squeezed(QString::fromUtf8(text));
}

// The body text of a document: without the running head ("<title> Melsa") and page number that
// every page carries, and without the header row a table repeats at the top of a page it
// continues on (a page's first line that has been seen before), squeezed.
QString BodyText(const QString& pdfText, const QString& title) {
    static const QRegularExpression pageNumber(QStringLiteral("^第 \\d+ 页 / 共 \\d+ 页$"));
    QStringList kept;
    QSet<QString> seen;
    const QStringList pages = pdfText.split(QLatin1Char('\f'));
    for (int p = 0; p < pages.size(); ++p) {
        QStringList lines;
        for (const QString& line : pages[p].split(QLatin1Char('\n'))) {
            const QString trimmed = line.trimmed();
            if (trimmed.isEmpty() || trimmed == title + QStringLiteral(" Melsa") ||
                pageNumber.match(trimmed).hasMatch())
                continue;
            lines << trimmed;
        }
        if (p > 0 && !lines.isEmpty() && seen.contains(lines.front())) lines.removeFirst();
        for (const QString& line : lines)
            seen.insert(line);
        kept << lines;
    }
    return Squeezed(kept.join(QLatin1Char('\n')));
}

// Where a section starts: the last occurrence of its numbered heading (the first is the entry in
// the contents list).
qsizetype SectionStart(const QString& body, const QString& heading) {
    return body.lastIndexOf(Squeezed(heading));
}

const QString& ReferenceText() {
    static const QString text = BodyText(PdfText(kHelpDir + "/ZAVU001.pdf"), QStringLiteral("帮助文档"));
    return text;
}
const QString& GuideText() {
    static const QString text = BodyText(PdfText(kHelpDir + "/HelpWord.pdf"), QStringLiteral("软件使用说明"));
    return text;
}

// The window's texts are read from the real windows, which keep their settings in the fixture's folder.
using HelpDocuments = LinkStateFixture;

TEST_F(HelpDocuments, BothArePdfFilesWithSearchableChineseText) {
    struct Case {
        const char* file;
        const char* title;
    };
    for (const Case& c : {Case{"ZAVU001.pdf", "帮助文档"}, Case{"HelpWord.pdf", "软件使用说明"}}) {
        SCOPED_TRACE(c.file);
        const std::string path = kHelpDir + "/" + c.file;
        const std::string bytes = ReadBytes(path);
        ASSERT_GT(bytes.size(), 1000u) << path << " is missing or empty";
        EXPECT_EQ(bytes.substr(0, 5), "%PDF-");
        EXPECT_NE(bytes.find("%%EOF", bytes.size() - 64), std::string::npos) << "the file ends early";

        const QString text = PdfText(path);
        EXPECT_TRUE(Squeezed(text).startsWith(Squeezed(c.title))) << "the title is not the first text";
        // A CJK font maps its radicals to the glyphs of the ideographs; extracted as radicals,
        // 文 and 页 would not be found by a search.
        qsizetype radicals = 0;
        for (QChar ch : text)
            if (ch.unicode() >= 0x2E80 && ch.unicode() <= 0x2FDF) ++radicals;
        EXPECT_EQ(radicals, 0) << "characters come out of the PDF as radicals";
    }
}

TEST_F(HelpDocuments, ReferenceListsEveryParameterRowInItsGroupsSection) {
    const QString& body = ReferenceText();
    // Sections in document order, with the register base of each group as the README gives it:
    // PA-n at register n, P3-n at 0x100 + n, P4-n at 0x200 + n.
    struct Group {
        ParameterGroup group;
        const char* heading;
        int base;
    };
    const Group groups[] = {{ParameterGroup::PA, "3 PA 组参数", 0},
                            {ParameterGroup::P3, "4 P3 组参数", 0x100},
                            {ParameterGroup::P4, "5 P4 组参数", 0x200}};
    const qsizetype end = SectionStart(body, QStringLiteral("6 监控量"));
    for (int g = 0; g < 3; ++g) {
        const qsizetype start = SectionStart(body, QString::fromUtf8(groups[g].heading));
        const qsizetype stop = g + 1 < 3 ? SectionStart(body, QString::fromUtf8(groups[g + 1].heading)) : end;
        ASSERT_GE(start, 0) << groups[g].heading;
        ASSERT_GT(stop, start) << groups[g].heading;
        const QString section = body.mid(start, stop - start);
        qsizetype previous = -1;
        for (int r = 0; r < RowCount(groups[g].group); ++r) {
            const ParameterRow& row = GetParameterRow(groups[g].group, r);
            const int number = QString::fromUtf8(row.number).section(QLatin1Char('-'), 1).toInt();
            const int reg = groups[g].base + number;
            // Number, name, range, factory default and register (hexadecimal, then decimal),
            // cell after cell.
            const QString head = Squeezed(QString::fromUtf8(row.number) + QString::fromUtf8(row.name));
            const QString tail =
                QStringLiteral("%1~%2%3").arg(row.minimum).arg(row.maximum).arg(row.factoryDefault) +
                QStringLiteral("0x") + QStringLiteral("%1").arg(reg, 4, 16, QLatin1Char('0')).toUpper() +
                QStringLiteral("(%1)").arg(reg);
            const qsizetype at = section.indexOf(head + tail);
            EXPECT_GE(at, 0) << row.number << " is not listed with its name, range, default and register";
            if (at < 0) continue;
            EXPECT_GT(at, previous) << row.number << " is out of catalogue order";
            previous = at;
        }
    }
}

TEST_F(HelpDocuments, ReferenceListsTerminalFunctionsAndAlarmsWhereTheCatalogueSendsTheUser) {
    const QString& body = ReferenceText();
    // The P3 function parameters send the user to "文档7.2.2" (inputs) and "文档7.2.3" (outputs).
    static const QRegularExpression reference(QStringLiteral("文档([0-9.]+)详解"));
    const auto referencedSection = [](const char* number) {
        ParameterGroup group;
        int row = 0;
        EXPECT_TRUE(FindParameter(number, &group, &row)) << number;
        return reference.match(QString::fromUtf8(GetParameterRow(group, row).description)).captured(1);
    };
    const QString inputs = referencedSection("P3-0");
    const QString outputs = referencedSection("P3-20");
    ASSERT_FALSE(inputs.isEmpty());
    ASSERT_FALSE(outputs.isEmpty());
    const qsizetype inputStart = SectionStart(body, inputs + QStringLiteral("数字输入功能"));
    const qsizetype outputStart = SectionStart(body, outputs + QStringLiteral("数字输出功能"));
    const qsizetype alarmStart = SectionStart(body, QStringLiteral("7.3 报警代码"));
    ASSERT_GE(inputStart, 0) << "no section " << inputs.toStdString() << " of the input functions";
    ASSERT_GT(outputStart, inputStart)
        << "no section " << outputs.toStdString() << " of the output functions";
    ASSERT_GT(alarmStart, outputStart);

    struct Table {
        const char* what;
        const TextTable& names;
        const TextTable* remedies;
        qsizetype start, stop;
    };
    const Table tables[] = {{"input function", g_DiFunctionNames, nullptr, inputStart, outputStart},
                            {"output function", g_DoFunctionNames, nullptr, outputStart, alarmStart},
                            {"alarm", g_AlarmNames, &g_AlarmRemedies, alarmStart, body.size()}};
    for (const Table& t : tables) {
        const QString section = body.mid(t.start, t.stop - t.start);
        int listed = 0;
        for (int code = 0; code < kTextTableSize; ++code) {
            if (*t.names[code] == '\0') continue;
            ++listed;
            // Code and name, for an alarm followed by the first line of its remedy.
            QString entry = QString::number(code) + Squeezed(t.names[code]);
            if (t.remedies)
                entry +=
                    Squeezed(QString::fromUtf8((*t.remedies)[code]).section(QStringLiteral("\r\n"), 0, 0));
            EXPECT_TRUE(section.contains(entry)) << t.what << ' ' << code << " is not listed in its section";
        }
        EXPECT_GT(listed, 0) << t.what;
    }
}

// Texts of the program's windows: every menu and command of the main frame, the port dialog's
// labels, lists and buttons, the monitor page's buttons, a parameter page's column titles and the
// text its description field starts with, and each mode page's parameter numbers with their names.
QStringList ProgramTexts() {
    QStringList texts;
    const auto visible = [](QString text) { return text.remove(QLatin1Char('&')); };

    SetUpdateHooksForTesting([](bool, CMainFrame*) {}, [](int32_t) {});
    {
        CTavroDoc doc;
        doc.OnNewDocument();
        auto frame = std::make_unique<CMainFrame>(&doc);
        for (QAction* menu : frame->menuBar()->actions()) {
            texts << visible(menu->text());
            for (QAction* command : menu->menu()->actions())
                if (!command->isSeparator() && !command->text().isEmpty()) texts << visible(command->text());
        }
        frame->View()->ShutDownLink();
    }
    SetUpdateHooksForTesting(nullptr, nullptr);

    DlgComPort port;
    for (QLabel* label : port.findChildren<QLabel*>())
        texts << label->text();
    for (QPushButton* button : port.findChildren<QPushButton*>())
        texts << button->text();
    for (QComboBox* list : port.findChildren<QComboBox*>())
        for (int i = 0; i < list->count(); ++i)
            texts << list->itemText(i);

    std::unique_ptr<CPageBase> monitor(CreateMonitorPage(nullptr));
    for (QPushButton* button : monitor->findChildren<QPushButton*>())
        texts << button->text();

    std::unique_ptr<CPageBase> grid(CreateGridPage(ParameterGroup::PA, nullptr));
    const CGridCtrl* table = grid->findChild<CGridCtrl*>();
    for (int c = 0; table && c < table->GetColumnCount(); ++c)
        texts << table->GetItemText(0, c);
    for (QPlainTextEdit* field : grid->findChildren<QPlainTextEdit*>())
        texts << field->toPlainText();

    for (ModePageKind kind : {ModePageKind::Position, ModePageKind::Torque, ModePageKind::Speed}) {
        std::unique_ptr<CPageBase> page(CreateModePage(kind, nullptr));
        const CGridCtrl* keys = page->findChild<CGridCtrl*>();
        for (int r = 1; keys && r < keys->GetRowCount(); ++r)
            texts << keys->GetItemText(r, 0) + keys->GetItemText(r, 1);
    }
    return texts;
}

TEST_F(HelpDocuments, UserGuideNamesTheProgramsMenusControlsAndMessagesAsTheyAre) {
    const QString& body = GuideText();
    ASSERT_FALSE(body.isEmpty());

    // Every main section, numbered, both in the contents list and as a heading.
    static const QRegularExpression numbered(QStringLiteral("\\d"));
    for (const char* heading : {"连接驱动器", "读取参数（同步数据）", "编辑参数", "参数文件", "监控", "点动",
                                "一键模式", "恢复出厂设置与软复位", "驱动器模拟器", "常见问题"}) {
        const QString wanted = Squeezed(heading);
        int numberedHeadings = 0;
        for (qsizetype at = body.indexOf(wanted); at > 0; at = body.indexOf(wanted, at + 1))
            if (body.at(at - 1).isDigit()) ++numberedHeadings;
        EXPECT_GE(numberedHeadings, 2) << heading << " is not a section of the guide";
    }

    const QStringList texts = ProgramTexts();
    ASSERT_GT(texts.size(), 30);
    for (const QString& text : texts)
        EXPECT_TRUE(body.contains(Squeezed(text)))
            << "the guide does not name \"" << text.toStdString() << '"';

    // Messages the guide quotes, line by line.
    for (const char* message :
         {kStatusOpenFailed, kMonitorReadFailedText, kConnectPortFirstText, kJogModeQuestion,
          kSpeedModeQuestion, kPositionModeQuestion, kTorqueModeQuestion}) {
        for (const QString& line : QString::fromUtf8(message).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            EXPECT_TRUE(body.contains(Squeezed(line)))
                << "the guide does not quote \"" << line.toStdString() << '"';
    }
}

TEST_F(HelpDocuments, GeneratorFailsWithoutWritingWhenASourceIsMissingOrTheOutputCannotBeMade) {
    const std::string dir = MakeTempDir();
    const std::string emptySources = dir + "/sources";
    std::filesystem::create_directory(emptySources);
    const std::string notADirectory = dir + "/file";
    std::ofstream(notADirectory) << "x";
    struct Case {
        const char* what;
        std::string output;
        std::string sources;
        const char* message; // what stderr must mention
    };
    const Case cases[] = {
        {"missing sources", dir + "/out1", emptySources, "userguide.md"},
        {"output is a file", notADirectory + "/out", std::string(MELSA_SOURCE_DIR) + "/resources/help",
         "cannot create"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string err = dir + "/stderr";
        const std::string command = std::string(MELSA_HELPDOCS_PATH) + " '" + c.output + "' '" + c.sources +
                                    "' 2>'" + err + "' >/dev/null";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(ReadBytes(err).find(c.message), std::string::npos) << ReadBytes(err);
        EXPECT_FALSE(std::filesystem::exists(c.output + "/ZAVU001.pdf"));
        EXPECT_FALSE(std::filesystem::exists(c.output + "/HelpWord.pdf"));
    }
    std::filesystem::remove_all(dir);
}

} // namespace
