// melsa-helpdocs: writes the two PDF documents that the program's Help menu opens (帮助(H) →
// 帮助文档 and 帮助(H) → 软件使用说明) into the directory given on the command line:
//   ZAVU001.pdf   帮助文档, the parameter reference. Apart from its introduction
//                 (reference-intro.md) it is generated from the parameter catalogue and the
//                 monitor text tables, so it always lists what the program itself shows.
//   HelpWord.pdf  软件使用说明, the user guide (userguide.md).
// Both are laid out with QTextDocument on A4 pages (a contents list with page numbers, numbered
// sections, a running head and page numbers) and written through QPdfWriter in a CJK font that
// is embedded, so every Chinese text renders and can be searched and copied.
//
//   melsa-helpdocs <output directory> [<source directory>]
//
// The source directory holds the two Markdown files; it defaults to the source tree's
// resources/help. Exit status: 0 when both files were written; 1 when a source is missing or a
// document cannot be written (an existing file is then left as it was); 2 on bad usage.
#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPageSize>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QRawFont>
#include <QSaveFile>
#include <QSet>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextTable>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "pdf/PdfPages.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Fonts and page geometry

using pdf::kCjkFamily;
using pdf::kDpi;
using pdf::kHeaderCellColour;
using pdf::kHeadingColour;
using pdf::kRuleColour;
using pdf::Mm;
using pdf::Points;
using pdf::TextFont;
using pdf::TextFormat;

// Commands and file contents in the user guide: a fixed-pitch face, Chinese from the CJK face.
const QStringList kCodeFamilies = {QStringLiteral("Noto Sans Mono"), QStringLiteral("DejaVu Sans Mono"),
                                   QStringLiteral("Consolas"), QString::fromLatin1(kCjkFamily),
                                   QStringLiteral("SimHei")};

constexpr qreal kBodyPoints = 10.0;
constexpr qreal kTablePoints = 8.5;
constexpr qreal kCodePoints = 8.5;
constexpr qreal kRunningPoints = 8.0; // running head and page number

// A4 pages at pdf::kDpi (the shared page and type). Lengths in block, frame and table formats
// (margins, padding, borders, indents) are pixels of a 96 dpi screen, which the layout scales to
// that resolution; Mm() and Points() convert for drawing on the page directly. The text body
// lies inside the margins, the running head and the page number in the top and bottom margins.
constexpr qreal kMarginLeftMm = 20.0;

const QColor kCodeBackground(0xF2, 0xF2, 0xF2);

QString Utf8(const char* text) {
    return QString::fromUtf8(text);
}

// Catalogue texts separate their lines with "\n", the alarm remedies with "\r\n"; some lines end
// or start with stray spaces. The lines, trimmed, without empty ones.
QStringList TextLines(const char* text) {
    QStringList lines;
    for (const QString& line : Utf8(text).remove(QLatin1Char('\r')).split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty()) lines << trimmed;
    }
    return lines;
}

// A register address in four hexadecimal digits: "0x010D".
QString Hex4(int value) {
    return QStringLiteral("0x") + QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper();
}

// ---------------------------------------------------------------------------------------------
// Building a document

struct Column {
    QString title;
    qreal percent; // of the body width
    Qt::Alignment align = Qt::AlignLeft;
};

// Appends headings, paragraphs, Markdown and tables at the end of a document. Headings carry
// their level only; StyleDocument() gives every heading, table and code block its look, the same
// for generated and Markdown content.
class DocumentBuilder {
  public:
    explicit DocumentBuilder(QTextDocument* doc) : m_cursor(doc) {}

    void Heading(int level, const QString& text) {
        QTextBlockFormat block;
        block.setHeadingLevel(level);
        StartBlock(block);
        m_cursor.insertText(text);
    }

    void Paragraph(const QString& text, Qt::Alignment align = Qt::AlignLeft) {
        QTextBlockFormat block;
        block.setAlignment(align);
        block.setBottomMargin(6);
        block.setLineHeight(125, QTextBlockFormat::ProportionalHeight);
        StartBlock(block);
        m_cursor.insertText(text);
    }

    void Markdown(const QString& text) {
        StartBlock(QTextBlockFormat());
        m_cursor.insertMarkdown(text);
        m_cursor.movePosition(QTextCursor::End);
    }

    // One row per entry of rows, one text per column; "\n" in a text starts a new line.
    void Table(const std::vector<Column>& columns, const std::vector<QStringList>& rows) {
        QTextTableFormat format;
        format.setHeaderRowCount(1);
        format.setWidth(QTextLength(QTextLength::PercentageLength, 100));
        QList<QTextLength> widths;
        for (const Column& c : columns)
            widths << QTextLength(QTextLength::PercentageLength, c.percent);
        format.setColumnWidthConstraints(widths);
        StartBlock(QTextBlockFormat());
        QTextTable* table =
            m_cursor.insertTable(static_cast<int>(rows.size()) + 1, static_cast<int>(columns.size()), format);
        for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
            FillCell(table, 0, c, columns[c].title, columns[c].align);
            for (int r = 0; r < static_cast<int>(rows.size()); ++r)
                FillCell(table, r + 1, c, c < rows[r].size() ? rows[r][c] : QString(), columns[c].align);
        }
        m_cursor.movePosition(QTextCursor::End);
    }

  private:
    // Continues in the current block when it is still empty (the document's first block, the
    // block after a table), otherwise opens a new one.
    void StartBlock(const QTextBlockFormat& format) {
        m_cursor.movePosition(QTextCursor::End);
        if (m_cursor.block().length() <= 1) {
            m_cursor.setBlockFormat(format);
            m_cursor.setBlockCharFormat(QTextCharFormat());
            m_cursor.setCharFormat(QTextCharFormat());
        } else {
            m_cursor.insertBlock(format, QTextCharFormat());
        }
    }

    static void FillCell(QTextTable* table, int row, int col, const QString& text, Qt::Alignment align) {
        QTextCursor cell = table->cellAt(row, col).firstCursorPosition();
        QTextBlockFormat block = cell.blockFormat();
        block.setAlignment(align);
        cell.setBlockFormat(block);
        QString lines = text;
        lines.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
        cell.insertText(lines);
    }

    QTextCursor m_cursor;
};

struct HeadingStyle {
    qreal points;
    qreal top;    // margin above, screen pixels
    qreal bottom; // margin below
};

HeadingStyle StyleOfHeading(int level) {
    switch (level) {
    case 1:
        return {22, 0, 10};
    case 2:
        return {15, 18, 8};
    case 3:
        return {12.5, 12, 5};
    default:
        return {11, 10, 4};
    }
}

enum class SectionBreaks { FirstOnly, EverySection };

void ApplyCharFormat(const QTextBlock& block, const QTextCharFormat& format, bool merge) {
    QTextCursor cursor(block);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    if (merge) {
        cursor.mergeCharFormat(format);
        cursor.mergeBlockCharFormat(format);
    } else {
        cursor.setCharFormat(format);
        cursor.setBlockCharFormat(format);
    }
}

void StyleTables(QTextFrame* frame) {
    for (QTextFrame* child : frame->childFrames()) {
        StyleTables(child);
        auto* table = qobject_cast<QTextTable*>(child);
        if (!table) continue;
        QTextTableFormat format = table->format();
        format.setBorder(1); // a one-pixel grid between all cells (thinner draws none)
        format.setBorderBrush(kRuleColour);
        format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        format.setBorderCollapse(true);
        format.setCellSpacing(0);
        format.setCellPadding(4);
        format.setHeaderRowCount(1);
        format.setWidth(QTextLength(QTextLength::PercentageLength, 100));
        format.setTopMargin(2);
        format.setBottomMargin(8);
        table->setFormat(format);
        for (int r = 0; r < table->rows(); ++r) {
            for (int c = 0; c < table->columns(); ++c) {
                QTextTableCell cell = table->cellAt(r, c);
                QTextCursor range = cell.firstCursorPosition();
                range.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
                QTextCharFormat text;
                text.setFontPointSize(kTablePoints);
                if (r == 0) text.setFontWeight(QFont::Bold);
                range.mergeCharFormat(text);
                range.mergeBlockCharFormat(text); // an empty cell keeps the height of a table line
                if (r == 0) {
                    QTextTableCellFormat shade = cell.format().toTableCellFormat();
                    shade.setBackground(kHeaderCellColour);
                    cell.setFormat(shade);
                }
            }
        }
    }
}

// The look of a document: body font, headings (sizes, spacing, page breaks before sections),
// code blocks and inline code from Markdown, and every table.
void StyleDocument(QTextDocument* doc, SectionBreaks breaks) {
    doc->setDefaultFont(TextFont(kBodyPoints));
    doc->setIndentWidth(18);
    bool firstSection = true;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        QTextBlockFormat format = block.blockFormat();
        const int level = format.headingLevel();
        if (level > 0) {
            const HeadingStyle style = StyleOfHeading(level);
            format.setTopMargin(style.top);
            format.setBottomMargin(style.bottom);
            format.setAlignment(level == 1 ? Qt::AlignHCenter : Qt::AlignLeft);
            // Each section starts a page; the first one leaves the title and contents alone.
            const bool pageBreak = level == 2 && (firstSection || breaks == SectionBreaks::EverySection);
            format.setPageBreakPolicy(pageBreak ? QTextFormat::PageBreak_AlwaysBefore
                                                : QTextFormat::PageBreak_Auto);
            if (level == 2) firstSection = false;
            QTextCursor(block).setBlockFormat(format);
            ApplyCharFormat(block, TextFormat(style.points, QFont::Bold, kHeadingColour), false);
        } else if (format.hasProperty(QTextFormat::BlockCodeFence)) {
            format.setBackground(kCodeBackground);
            format.setLeftMargin(10);
            format.setTopMargin(0);
            format.setBottomMargin(0);
            QTextCursor(block).setBlockFormat(format);
            QTextCharFormat code;
            code.setFontFamilies(kCodeFamilies);
            code.setFontPointSize(kCodePoints);
            ApplyCharFormat(block, code, true);
        } else {
            if (format.lineHeightType() == QTextBlockFormat::SingleHeight) {
                format.setLineHeight(125, QTextBlockFormat::ProportionalHeight);
                QTextCursor(block).setBlockFormat(format);
            }
            // Inline code of the Markdown: the fixed-pitch face, at the size of its line.
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                if (!fragment.charFormat().fontFixedPitch()) continue;
                QTextCursor range(doc);
                range.setPosition(fragment.position());
                range.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
                QTextCharFormat code;
                code.setFontFamilies(kCodeFamilies);
                code.setFontPointSize(kBodyPoints * 0.92);
                range.mergeCharFormat(code);
            }
        }
    }
    StyleTables(doc->rootFrame());
}

bool InRootFrame(const QTextBlock& block) {
    return QTextCursor(block).currentFrame() == block.document()->rootFrame();
}

// A contents list before the first section: one row per heading of levels 2 to maxLevel, the
// page number in a second column. Inserted with placeholder numbers; FillContents() writes the
// real ones once the document is paginated. False when no section follows a paragraph.
struct Contents {
    QTextTable* table = nullptr;
    std::vector<QTextBlock> headings;
};

bool InsertContents(QTextDocument* doc, int maxLevel, Contents* contents) {
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        const int level = block.blockFormat().headingLevel();
        if (level >= 2 && level <= maxLevel && InRootFrame(block)) contents->headings.push_back(block);
    }
    if (contents->headings.empty()) return false;
    const QTextBlock before = contents->headings.front().previous();
    if (!before.isValid() || !InRootFrame(before)) return false;

    QTextCursor cursor(doc);
    cursor.setPosition(before.position() + before.length() - 1);
    QTextBlockFormat title;
    title.setTopMargin(10);
    title.setBottomMargin(8);
    cursor.insertBlock(title, TextFormat(15, QFont::Bold, kHeadingColour));
    cursor.insertText(QStringLiteral("目录"));

    QTextTableFormat format;
    format.setBorder(0);
    format.setBorderStyle(QTextFrameFormat::BorderStyle_None);
    format.setCellSpacing(0);
    format.setCellPadding(1.5);
    format.setWidth(QTextLength(QTextLength::PercentageLength, 100));
    format.setColumnWidthConstraints(
        {QTextLength(QTextLength::PercentageLength, 90), QTextLength(QTextLength::PercentageLength, 10)});
    cursor.movePosition(QTextCursor::EndOfBlock);
    contents->table = cursor.insertTable(static_cast<int>(contents->headings.size()), 2, format);
    for (int i = 0; i < static_cast<int>(contents->headings.size()); ++i) {
        const QTextBlock& heading = contents->headings[static_cast<size_t>(i)];
        const int level = heading.blockFormat().headingLevel();
        QTextCursor entry = contents->table->cellAt(i, 0).firstCursorPosition();
        QTextBlockFormat indent;
        indent.setIndent(level - 2);
        if (level == 2 && i > 0) indent.setTopMargin(3);
        entry.setBlockFormat(indent);
        const QTextCharFormat text =
            TextFormat(level == 2 ? 10.5 : 9.5, level == 2 ? QFont::Bold : QFont::Normal);
        entry.insertText(heading.text(), text);
        QTextCursor page = contents->table->cellAt(i, 1).firstCursorPosition();
        QTextBlockFormat right;
        right.setAlignment(Qt::AlignRight);
        if (level == 2 && i > 0) right.setTopMargin(3);
        page.setBlockFormat(right);
        page.insertText(QStringLiteral("0"), text);
    }
    return true;
}

// Table rows that would start at the foot of one page and go on at the top of the next are
// moved to the next page whole. The text layout splits a row between any two lines of text, and
// moves a row to the next page only when not even the first line of any of its cells fits; so the
// row above gets that much more bottom padding (it then reaches down to the foot of the page).
// A table's first row (moving it would take the whole table and leave its heading behind) and
// rows taller than half a page (they would leave too large a gap) are still split. Rows are
// settled from the top of the document down, since each move shifts everything below it.
bool KeepRowsTogether(QTextDocument* doc, const QTextTable* skip, qreal pageHeight) {
    bool moved = false;
    QAbstractTextDocumentLayout* layout = doc->documentLayout();
    std::vector<QTextTable*> tables;
    const std::function<void(QTextFrame*)> collect = [&](QTextFrame* frame) {
        for (QTextFrame* child : frame->childFrames()) {
            if (auto* table = qobject_cast<QTextTable*>(child); table && table != skip)
                tables.push_back(table);
            collect(child);
        }
    };
    collect(doc->rootFrame());

    const auto page = [pageHeight](qreal y) { return static_cast<int>(y / pageHeight); };
    for (QTextTable* table : tables) {
        const int firstDataRow = std::max(1, table->format().headerRowCount() + 1);
        for (int row = firstDataRow; row < table->rows(); ++row) {
            qreal top = std::numeric_limits<qreal>::max(), bottom = std::numeric_limits<qreal>::lowest();
            for (int c = 0; c < table->columns(); ++c) {
                const QTextTableCell cell = table->cellAt(row, c);
                top = std::min(top, layout->blockBoundingRect(doc->findBlock(cell.firstPosition())).top());
                bottom =
                    std::max(bottom, layout->blockBoundingRect(doc->findBlock(cell.lastPosition())).bottom());
            }
            // (A row at the top of a page may start a fraction above the boundary.)
            if (page(top + Points(1)) == page(bottom - 1) || bottom - top > pageHeight / 2) continue;
            // Push the row's first lines past the page boundary.
            const qreal push = (page(top) + 1) * pageHeight - top + Points(1);
            for (int c = 0; c < table->columns(); ++c) {
                QTextTableCell above = table->cellAt(row - 1, c);
                QTextTableCellFormat format = above.format().toTableCellFormat();
                const qreal padding = format.hasProperty(QTextFormat::TableCellBottomPadding)
                                          ? format.bottomPadding()
                                          : table->format().cellPadding();
                format.setBottomPadding(padding + push * 96.0 / kDpi);
                above.setFormat(format);
            }
            layout->documentSize();
            moved = true;
        }
    }
    return moved;
}

// The middle of a block's first line in the document. The block's own position is where the
// flow reached it; a line that did not fit at the foot of a page stands further down, at the top
// of the next (its top may come out a fraction above the page boundary, its middle does not).
qreal FirstLineMiddle(QAbstractTextDocumentLayout* layout, const QTextBlock& block) {
    const QTextLayout* lines = block.layout();
    if (lines->lineCount() == 0) return layout->blockBoundingRect(block).top();
    return layout->blockBoundingRect(block).top() + lines->lineAt(0).rect().center().y();
}

// A heading at the foot of a page whose text starts on the next one goes to the next page with
// it. True when a heading was moved.
bool KeepHeadingsWithText(QTextDocument* doc, qreal pageHeight) {
    QAbstractTextDocumentLayout* layout = doc->documentLayout();
    const auto page = [pageHeight](qreal y) { return static_cast<int>(y / pageHeight); };
    bool moved = false;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        QTextBlockFormat format = block.blockFormat();
        if (format.headingLevel() < 2 || format.pageBreakPolicy() == QTextFormat::PageBreak_AlwaysBefore ||
            !block.next().isValid() || !InRootFrame(block))
            continue;
        if (page(FirstLineMiddle(layout, block)) == page(FirstLineMiddle(layout, block.next()))) continue;
        format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
        QTextCursor(block).setBlockFormat(format);
        layout->documentSize();
        moved = true;
    }
    return moved;
}

// The first section starts a new page after the contents list; a list that runs onto a second
// page is followed by the first section directly, rather than by the rest of that page left
// empty.
void FollowLongContents(QTextDocument* doc, const Contents& contents, qreal pageHeight) {
    if (!contents.table) return;
    QAbstractTextDocumentLayout* layout = doc->documentLayout();
    const qreal top = layout->blockBoundingRect(doc->findBlock(contents.table->firstPosition())).top();
    const qreal bottom = layout->blockBoundingRect(doc->findBlock(contents.table->lastPosition())).bottom();
    if (static_cast<int>(top / pageHeight) == static_cast<int>((bottom - 1) / pageHeight)) return;
    QTextCursor first(contents.headings.front());
    QTextBlockFormat format = first.blockFormat();
    format.setPageBreakPolicy(QTextFormat::PageBreak_Auto);
    first.setBlockFormat(format);
    layout->documentSize();
}

// The page (from 1) on which a root-frame block's first line stands.
int PageOfBlock(const QTextBlock& block, qreal pageHeight) {
    const QTextLayout* layout = block.layout();
    qreal y = layout->position().y();
    if (layout->lineCount() > 0) y += layout->lineAt(0).rect().center().y();
    return static_cast<int>(y / pageHeight) + 1;
}

void FillContents(const Contents& contents, qreal pageHeight) {
    if (!contents.table) return;
    for (int i = 0; i < static_cast<int>(contents.headings.size()); ++i) {
        const QTextTableCell cell = contents.table->cellAt(i, 1);
        QTextCursor number = cell.firstCursorPosition();
        number.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
        number.insertText(
            QString::number(PageOfBlock(contents.headings[static_cast<size_t>(i)], pageHeight)));
    }
}

// ---------------------------------------------------------------------------------------------
// Writing a PDF

// Lays the document out on A4 pages and paints it with the running head (the document's title)
// and "第 n 页 / 共 m 页" below. The PDF bytes go to *pdf. False, with *error, on failure.
bool RenderPdf(QTextDocument* doc, const Contents& contents, const QString& title, QByteArray* pdf,
               QString* error) {
    pdf::DocumentWriter writer(pdf, title, kMarginLeftMm);
    // The layout works lazily, a piece at a time; it is completed before rows are kept together
    // and the headings' pages looked up, and again after the page numbers are written.
    writer.LayOut(doc);
    const QRectF& body = writer.Body();
    FollowLongContents(doc, contents, body.height());
    // Each move pushes what follows down the pages; a few rounds settle both kinds.
    for (int round = 0; round < 8; ++round) {
        const bool rows = KeepRowsTogether(doc, contents.table, body.height());
        const bool headings = KeepHeadingsWithText(doc, body.height());
        if (!rows && !headings) break;
    }
    FillContents(contents, body.height());
    return writer.Finish(doc, kRunningPoints, kBodyPoints, error);
}

// ---------------------------------------------------------------------------------------------
// The parameter reference (ZAVU001.pdf)

struct GroupInfo {
    ParameterGroup group;
    const char* summary;
};

// The order of sections 3, 4 and 5.
const GroupInfo kGroups[] = {
    {ParameterGroup::PA,
     "基本参数：控制方式、增益、滤波、电子齿轮、速度与转矩指令、限幅、制动、通讯、电机与编码器"},
    {ParameterGroup::P3, "端子功能：数字输入与输出的功能代码、强制有效与虚拟端子、编码器多圈数据与位置坐标"},
    {ParameterGroup::P4, "内部位置指令（8 段：圈数、圈内脉冲数、移动速度）与原点回归"},
};

// The parameters whose values are terminal function codes, as the monitor page reads them: the
// input terminals I0..I5 show the functions chosen by P3-0..P3-5, the output terminals O0..O3
// those chosen by P3-20..P3-23.
const char* const kInputFunctionParameters[] = {"P3-0", "P3-1", "P3-2", "P3-3", "P3-4", "P3-5"};
const char* const kVirtualInputFunctionParameters[] = {"P3-38", "P3-39", "P3-40", "P3-41",
                                                       "P3-42", "P3-43", "P3-44", "P3-45"};
const char* const kOutputFunctionParameters[] = {"P3-20", "P3-21", "P3-22", "P3-23"};

// What the items of the monitor page show, by item name.
const std::map<QString, QString> kMonitorItemNotes = {
    {QStringLiteral("当前速度"), QStringLiteral("电机转速，r/min；表盘红色指针和曲线图红线也显示它")},
    {QStringLiteral("当前模式"),
     QStringLiteral("驱动器正在使用的控制方式：位置模式、速度模式或转矩模式（其他值显示为数字）")},
    {QStringLiteral("当前位置"), QStringLiteral("当前位置，32 位有符号数")},
    {QStringLiteral("脉冲数"),
     QStringLiteral(
         "电机一圈的指令脉冲数，由程序中的参数值算出：PA-11；PA-11 为 0 时为 PA-13 × 131072 ÷ PA-12")},
    {QStringLiteral("母线电压"), QStringLiteral("主电路母线电压")},
    {QStringLiteral("电机电流"), QStringLiteral("电机电流，A；表盘黄色指针和曲线图蓝线也显示它")},
    {QStringLiteral("驱动器温度"),
     QStringLiteral("驱动器温度，℃，保留一位小数（驱动器以 0.1 ℃ 为单位上报）")},
};

struct Found {
    ParameterGroup group = ParameterGroup::PA;
    int row = 0;
};

class ReferenceBuilder {
  public:
    ReferenceBuilder(DocumentBuilder* out, QString* error) : m_out(*out), m_error(*error) {}

    bool Build(const QString& intro) {
        m_out.Heading(1, QStringLiteral("帮助文档"));
        m_out.Paragraph(QStringLiteral("伺服驱动器参数、监控量、端子功能与报警代码"), Qt::AlignHCenter);
        m_out.Paragraph(QStringLiteral("Melsa %1").arg(QStringLiteral(MELSA_VERSION)), Qt::AlignHCenter);

        m_out.Heading(2, QStringLiteral("1 说明"));
        m_out.Markdown(intro);
        Overview();
        int section = 3;
        for (const GroupInfo& info : kGroups)
            GroupSection(section++, info.group);
        MonitorSection();
        return TerminalSection();
    }

  private:
    bool Find(const char* number, Found* found) {
        if (FindParameter(number, &found->group, &found->row)) return true;
        m_error = QStringLiteral("the catalogue has no parameter %1").arg(Utf8(number));
        return false;
    }

    static const ParameterRow& Row(const Found& f) { return GetParameterRow(f.group, f.row); }

    static QString RangeText(const ParameterRow& row) {
        return QStringLiteral("%1 ~ %2").arg(row.minimum).arg(row.maximum);
    }

    static QString DiFunction(int code) {
        const QString name = Utf8(g_DiFunctionNames[code]);
        return name.isEmpty() ? QString::number(code) : QStringLiteral("%1 %2").arg(code).arg(name);
    }
    static QString DoFunction(int code) {
        const QString name = Utf8(g_DoFunctionNames[code]);
        return name.isEmpty() ? QString::number(code) : QStringLiteral("%1 %2").arg(code).arg(name);
    }

    void Overview() {
        int total = 0;
        for (const GroupInfo& info : kGroups)
            total += RowCount(info.group);
        m_out.Heading(2, QStringLiteral("2 参数总览"));
        m_out.Paragraph(
            QStringLiteral("驱动器的参数分为 PA、P3、P4 三组，共 %1 个。程序的 参数PA、参数P3、参数P4 "
                           "三个页签分别列出各组参数，显示编号、名称、当前值、范围和出厂默认值；"
                           "单击一行时，页签右侧显示该参数的说明，即本文第 3 ~ 5 章“说明”一栏的内容。")
                .arg(total));

        m_out.Heading(3, QStringLiteral("2.1 参数组"));
        std::vector<QStringList> rows;
        int section = 3;
        for (const GroupInfo& info : kGroups) {
            const int last = RowCount(info.group) - 1;
            rows.push_back({Utf8(GroupName(info.group)), QStringLiteral("参数") + Utf8(GroupName(info.group)),
                            QString::number(RowCount(info.group)),
                            QStringLiteral("%1 ~ %2").arg(Utf8(GetParameterRow(info.group, 0).number),
                                                          Utf8(GetParameterRow(info.group, last).number)),
                            QStringLiteral("%1 + 序号").arg(Hex4(GroupRegisterBase(info.group))),
                            Utf8(info.summary), QStringLiteral("第 %1 章").arg(section++)});
        }
        m_out.Table({{QStringLiteral("参数组"), 8, Qt::AlignHCenter},
                     {QStringLiteral("页签"), 10},
                     {QStringLiteral("个数"), 7, Qt::AlignRight},
                     {QStringLiteral("编号"), 15},
                     {QStringLiteral("寄存器地址"), 15},
                     {QStringLiteral("内容"), 35},
                     {QStringLiteral("本文"), 10}},
                    rows);

        m_out.Heading(3, QStringLiteral("2.2 寄存器地址"));
        m_out.Paragraph(
            QStringLiteral("程序是 MODBUS RTU 主站，驱动器是 1 号从站。程序用功能码 03 读取参数，用功能码 16 "
                           "逐个写入参数；每个参数占一个 16 位保持寄存器，数值按有符号数解释。"));
        QStringList examples;
        for (const char* number : {"PA-5", "P3-13", "P4-32"}) {
            Found f;
            if (!FindParameter(number, &f.group, &f.row)) continue;
            const int reg = RegisterAddress(f.group, f.row);
            examples << QStringLiteral("%1 的寄存器为 %2（%3）").arg(Utf8(number), Hex4(reg)).arg(reg);
        }
        m_out.Paragraph(
            QStringLiteral("寄存器地址 = 组的基地址 + 参数编号中“-”后面的十进制序号。PA 组的基地址为 %1，"
                           "P3 组为 %2，P4 组为 %3。例如 %4。编号不连续的地方没有参数，"
                           "程序既不读取也不写入这些寄存器。")
                .arg(Hex4(GroupRegisterBase(ParameterGroup::PA)), Hex4(GroupRegisterBase(ParameterGroup::P3)),
                     Hex4(GroupRegisterBase(ParameterGroup::P4)), examples.join(QStringLiteral("，"))));

        m_out.Heading(3, QStringLiteral("2.3 取值范围与出厂值"));
        Found pa5;
        if (FindParameter("PA-5", &pa5.group, &pa5.row)) {
            const ParameterRow& row = Row(pa5);
            const int typed = row.maximum + 3000;
            m_out.Paragraph(
                QStringLiteral("“范围”是参数允许的最小值和最大值。在参数页签或模式页签中输入的值超出范围时，"
                               "程序把它改为最接近的边界值，显示出来并写入驱动器。例如 %1 的范围是 %2，"
                               "输入 %3 时写入 %4。")
                    .arg(Utf8(row.number), RangeText(row))
                    .arg(typed)
                    .arg(ClampToRow(pa5.group, pa5.row, typed)));
        }
        m_out.Paragraph(QStringLiteral(
            "“出厂值”是驱动器出厂时的设定值。程序启动后、读取驱动器之前，各页签显示的就是出厂值；"
            "通讯(E) → 同步数据 之后显示驱动器中的实际值。"));
        // The first row whose place in its group differs from its number: the file's ids are
        // places, not numbers.
        for (const GroupInfo& info : kGroups) {
            int row = 0;
            while (row < RowCount(info.group) &&
                   ParseParameterNumber(GetParameterRow(info.group, row).number) == row)
                ++row;
            if (row == RowCount(info.group)) continue;
            m_out.Paragraph(
                QStringLiteral(
                    "参数文件（文件(F) → 保存(S)）中 <DATA id=\"n\" value=\"…\"/> 的 n 是参数在本组"
                    "表格中的行序号（从 0 开始），不是参数编号；例如 %1 组中 id=\"%2\" 是 %3。"
                    "第 3 ~ 5 章的表格按这一顺序排列。")
                    .arg(Utf8(GroupName(info.group)))
                    .arg(row)
                    .arg(Utf8(GetParameterRow(info.group, row).number)));
            break;
        }
    }

    void GroupSection(int section, ParameterGroup group) {
        const QString name = Utf8(GroupName(group));
        m_out.Heading(2, QStringLiteral("%1 %2 组参数").arg(section).arg(name));
        m_out.Paragraph(
            QStringLiteral("%1 组共 %2 个参数，在程序的 参数%1 页签中显示和修改；寄存器地址为 %3 + 序号。")
                .arg(name)
                .arg(RowCount(group))
                .arg(Hex4(GroupRegisterBase(group))));
        std::vector<QStringList> rows;
        for (int r = 0; r < RowCount(group); ++r) {
            const ParameterRow& row = GetParameterRow(group, r);
            const int reg = RegisterAddress(group, r);
            rows.push_back({Utf8(row.number), TextLines(row.name).join(QLatin1Char('\n')), RangeText(row),
                            QString::number(row.factoryDefault),
                            QStringLiteral("%1\n(%2)").arg(Hex4(reg)).arg(reg),
                            TextLines(row.description).join(QLatin1Char('\n'))});
        }
        m_out.Table({{QStringLiteral("编号"), 8},
                     {QStringLiteral("名称"), 19},
                     {QStringLiteral("范围"), 13},
                     {QStringLiteral("出厂值"), 7, Qt::AlignRight},
                     {QStringLiteral("寄存器"), 9},
                     {QStringLiteral("说明"), 44}},
                    rows);
    }

    void MonitorSection() {
        m_out.Heading(2, QStringLiteral("6 监控量"));
        m_out.Paragraph(
            QStringLiteral("监控时，程序反复读取驱动器从寄存器 %1 开始的 %2 个监控字，在 监控列表 页签和 "
                           "监控列表 窗口中显示驱动器的运行状态。")
                .arg(Hex4(kMonitorFirstRegister))
                .arg(kMonitorWordCount));

        m_out.Heading(3, QStringLiteral("6.1 监控页项目"));
        m_out.Paragraph(QStringLiteral("监控列表 页签左下方表格中的项目："));
        std::vector<QStringList> items;
        for (int code = 0; code < kTextTableSize; ++code) {
            const QString name = Utf8(g_MonitorItemNames[code]);
            if (name.isEmpty()) continue;
            const auto note = kMonitorItemNotes.find(name);
            items.push_back({QString::number(code + 1), name,
                             note == kMonitorItemNotes.end() ? QString() : note->second});
        }
        m_out.Table({{QStringLiteral("序号"), 8, Qt::AlignRight},
                     {QStringLiteral("项目"), 22},
                     {QStringLiteral("说明"), 70}},
                    items);

        m_out.Heading(3, QStringLiteral("6.2 监控列表窗口"));
        m_out.Paragraph(
            QStringLiteral("通讯(E) → 监控列表 打开的 监控列表 窗口共 %1 行，“%2”一栏随驱动器实时刷新：")
                .arg(kStatusRowCount)
                .arg(Utf8(g_StatusTitles[1])));
        std::vector<QStringList> status;
        for (int r = 1; r <= kStatusRowCount; ++r)
            status.push_back({QString::number(r), Utf8(g_StatusNames[r - 1]),
                              TextLines(g_StatusRemarks[r - 1]).join('\n')});
        m_out.Table({{QStringLiteral("序号"), 8, Qt::AlignRight},
                     {Utf8(g_StatusTitles[0]), 30},
                     {Utf8(g_StatusTitles[2]), 62}},
                    status);
    }

    bool TerminalSection() {
        m_out.Heading(2, QStringLiteral("7 端子与报警"));

        std::vector<Found> inputs, virtualInputs, outputs;
        for (const char* n : kInputFunctionParameters)
            if (Found f; Find(n, &f))
                inputs.push_back(f);
            else
                return false;
        for (const char* n : kVirtualInputFunctionParameters)
            if (Found f; Find(n, &f))
                virtualInputs.push_back(f);
            else
                return false;
        for (const char* n : kOutputFunctionParameters)
            if (Found f; Find(n, &f))
                outputs.push_back(f);
            else
                return false;
        Found selector, alarmClear;
        if (!Find("P3-30", &selector) || !Find("PA-61", &alarmClear)) return false;

        m_out.Heading(3, QStringLiteral("7.1 输入/输出端子"));
        m_out.Paragraph(QStringLiteral(
            "监控列表 页签右下方有输入端子和输出端子两个表格，“功能”一栏显示端子所选功能的名称："
            "程序按对应功能参数的当前值在 7.2.2、7.2.3 的功能表中查出名称"
            "（同步数据之后即为驱动器中的设定）。"));
        std::vector<QStringList> terminals;
        const auto addTerminals = [&](const TextTable& names, const char* kind,
                                      const std::vector<Found>& params, QString (*function)(int)) {
            for (int code = 0; code < kTextTableSize; ++code) {
                const QString name = Utf8(names[code]);
                if (name.isEmpty()) continue;
                const bool has = code < static_cast<int>(params.size());
                terminals.push_back(
                    {name, Utf8(kind),
                     has ? Utf8(Row(params[static_cast<size_t>(code)]).number) : QStringLiteral("—"),
                     has ? function(Row(params[static_cast<size_t>(code)]).factoryDefault)
                         : QStringLiteral("不显示功能")});
            }
        };
        addTerminals(g_InputTerminalNames, "输入", inputs, DiFunction);
        addTerminals(g_OutputTerminalNames, "输出", outputs, DoFunction);
        m_out.Table({{QStringLiteral("端子"), 12, Qt::AlignHCenter},
                     {QStringLiteral("类型"), 12, Qt::AlignHCenter},
                     {QStringLiteral("功能参数"), 20},
                     {QStringLiteral("出厂功能"), 56}},
                    terminals);

        m_out.Heading(3, QStringLiteral("7.2 端子功能"));
        m_out.Heading(4, QStringLiteral("7.2.1 功能代码的选择"));
        m_out.Paragraph(
            QStringLiteral(
                "每个数字输入和数字输出的功能由一个 P3 组参数选定，参数值就是功能代码：%1 ~ %2 选定数字输入 "
                "DI1 ~ DI%3 的功能，%4 ~ %5 选定虚拟输入 1 ~ %6 的功能（%7 "
                "决定使用实际输入端子还是虚拟输入），"
                "%8 ~ %9 选定数字输出 DO1 ~ DO%10 的功能。")
                .arg(Utf8(Row(inputs.front()).number), Utf8(Row(inputs.back()).number))
                .arg(inputs.size())
                .arg(Utf8(Row(virtualInputs.front()).number), Utf8(Row(virtualInputs.back()).number))
                .arg(virtualInputs.size())
                .arg(Utf8(Row(selector).number), Utf8(Row(outputs.front()).number),
                     Utf8(Row(outputs.back()).number))
                .arg(outputs.size()));
        m_out.Paragraph(
            QStringLiteral("输入功能代码见 7.2.2，输出功能代码见 7.2.3。功能表中没有列出的代码没有功能，"
                           "监控页“功能”一栏显示为空。"));
        std::vector<QStringList> selectors;
        const auto addSelectors = [&](const std::vector<Found>& params, QString (*function)(int)) {
            for (const Found& f : params)
                selectors.push_back({Utf8(Row(f).number), TextLines(Row(f).name).join('\n'),
                                     RangeText(Row(f)), QString::number(Row(f).factoryDefault),
                                     function(Row(f).factoryDefault)});
        };
        addSelectors(inputs, DiFunction);
        addSelectors(virtualInputs, DiFunction);
        addSelectors(outputs, DoFunction);
        m_out.Table({{QStringLiteral("参数"), 11},
                     {QStringLiteral("名称"), 28},
                     {QStringLiteral("范围"), 12},
                     {QStringLiteral("出厂值"), 10, Qt::AlignRight},
                     {QStringLiteral("出厂功能"), 39}},
                    selectors);

        std::vector<Found> allInputs = inputs;
        allInputs.insert(allInputs.end(), virtualInputs.begin(), virtualInputs.end());
        FunctionTable(QStringLiteral("7.2.2 数字输入功能"), g_DiFunctionNames, allInputs,
                      QStringLiteral("%1 ~ %2、%3 ~ %4 的取值：")
                          .arg(Utf8(Row(inputs.front()).number), Utf8(Row(inputs.back()).number),
                               Utf8(Row(virtualInputs.front()).number),
                               Utf8(Row(virtualInputs.back()).number)));
        FunctionTable(QStringLiteral("7.2.3 数字输出功能"), g_DoFunctionNames, outputs,
                      QStringLiteral("%1 ~ %2 的取值：")
                          .arg(Utf8(Row(outputs.front()).number), Utf8(Row(outputs.back()).number)));

        m_out.Heading(3, QStringLiteral("7.3 报警代码"));
        m_out.Paragraph(
            QStringLiteral(
                "驱动器报警时，监控列表 页签右上方的报警栏显示“当前报警参数”（报警代码）、“报警内容”和"
                "“处理方法”；监控列表 窗口的“报警代码”一行显示代码。排除报警原因后，可将 %1（%2）"
                "设为 1 清除报警。")
                .arg(Utf8(Row(alarmClear).number), Utf8(Row(alarmClear).name)));
        std::vector<QStringList> alarms;
        for (int code = 0; code < kTextTableSize; ++code) {
            const QString name = Utf8(g_AlarmNames[code]);
            if (name.isEmpty()) continue;
            alarms.push_back({QString::number(code), name, TextLines(g_AlarmRemedies[code]).join('\n')});
        }
        m_out.Table({{QStringLiteral("代码"), 8, Qt::AlignRight},
                     {QStringLiteral("报警名称"), 26},
                     {QStringLiteral("处理方法"), 66}},
                    alarms);
        return true;
    }

    // Every named code of a function table, with the parameters whose factory setting uses it.
    void FunctionTable(const QString& heading, const TextTable& names, const std::vector<Found>& params,
                       const QString& lead) {
        m_out.Heading(4, heading);
        m_out.Paragraph(lead);
        std::vector<QStringList> rows;
        for (int code = 0; code < kTextTableSize; ++code) {
            const QString name = Utf8(names[code]);
            if (name.isEmpty()) continue;
            QStringList users;
            for (const Found& f : params)
                if (Row(f).factoryDefault == code) users << Utf8(Row(f).number);
            rows.push_back({QString::number(code), name, users.join(QStringLiteral("、"))});
        }
        m_out.Table({{QStringLiteral("代码"), 10, Qt::AlignRight},
                     {QStringLiteral("功能名称"), 45},
                     {QStringLiteral("出厂设定为该功能的参数"), 45}},
                    rows);
    }

    DocumentBuilder& m_out;
    QString& m_error;
};

// ---------------------------------------------------------------------------------------------

bool ReadSource(const QString& path, QString* text) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "melsa-helpdocs: cannot read %s: %s\n",
                     qPrintable(QDir::toNativeSeparators(path)), qPrintable(file.errorString()));
        return false;
    }
    *text = QString::fromUtf8(file.readAll());
    return true;
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        std::fprintf(stderr, "melsa-helpdocs: cannot write %s: %s\n",
                     qPrintable(QDir::toNativeSeparators(path)), qPrintable(file.errorString()));
        return false;
    }
    return true;
}

struct Document {
    QString fileName;
    QString title;
    QByteArray pdf;
};

// Styles, paginates and renders a built document.
bool Finish(QTextDocument* doc, SectionBreaks breaks, int contentsDepth, Document* out) {
    StyleDocument(doc, breaks);
    Contents contents;
    if (!InsertContents(doc, contentsDepth, &contents)) {
        std::fprintf(stderr, "melsa-helpdocs: %s: no section after the opening text\n",
                     qPrintable(out->fileName));
        return false;
    }
    QString error;
    if (!RenderPdf(doc, contents, out->title, &out->pdf, &error)) {
        std::fprintf(stderr, "melsa-helpdocs: %s: %s\n", qPrintable(out->fileName), qPrintable(error));
        return false;
    }
    return true;
}

int Usage() {
    std::fprintf(stderr,
                 "Usage: melsa-helpdocs <output directory> [<source directory>]\n"
                 "Writes ZAVU001.pdf and HelpWord.pdf; the source directory holds userguide.md and\n"
                 "reference-intro.md (default: %s).\n",
                 MELSA_HELP_SOURCE_DIR);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // No window is shown: the offscreen platform lets the generator run without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2 || args.size() > 3 || args[1].startsWith(QLatin1Char('-'))) return Usage();
    const QString outputDir = args[1];
    const QString sourceDir = args.size() > 2 ? args[2] : QString::fromUtf8(MELSA_HELP_SOURCE_DIR);

    QString guide, intro;
    if (!ReadSource(sourceDir + QStringLiteral("/userguide.md"), &guide) ||
        !ReadSource(sourceDir + QStringLiteral("/reference-intro.md"), &intro))
        return 1;
    if (!QDir().mkpath(outputDir)) {
        std::fprintf(stderr, "melsa-helpdocs: cannot create the directory %s\n",
                     qPrintable(QDir::toNativeSeparators(outputDir)));
        return 1;
    }
    if (!QFontDatabase::hasFamily(QString::fromLatin1(kCjkFamily)))
        std::fprintf(stderr,
                     "melsa-helpdocs: warning: the font \"%s\" is not installed (Debian: fonts-noto-cjk); "
                     "Chinese text may be missing from the documents\n",
                     kCjkFamily);

    Document reference{QStringLiteral("ZAVU001.pdf"), QStringLiteral("帮助文档"), {}};
    {
        QTextDocument doc;
        DocumentBuilder builder(&doc);
        QString error;
        if (!ReferenceBuilder(&builder, &error).Build(intro)) {
            std::fprintf(stderr, "melsa-helpdocs: %s: %s\n", qPrintable(reference.fileName),
                         qPrintable(error));
            return 1;
        }
        if (!Finish(&doc, SectionBreaks::EverySection, 4, &reference)) return 1;
    }
    Document userGuide{QStringLiteral("HelpWord.pdf"), QStringLiteral("软件使用说明"), {}};
    {
        QTextDocument doc;
        DocumentBuilder(&doc).Markdown(guide);
        if (!Finish(&doc, SectionBreaks::FirstOnly, 3, &userGuide)) return 1;
    }

    const QDir out(outputDir);
    for (const Document* d : {&reference, &userGuide})
        if (!WriteFile(out.filePath(d->fileName), d->pdf)) return 1;
    return 0;
}
