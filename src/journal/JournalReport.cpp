// The commissioning report: a PDF on A4 pages, laid out with QTextDocument and written through
// QPdfWriter in an embedded CJK font, like the help documents. A title page with the summary,
// then one section per page onwards: the drive's values against the factory defaults, the
// parameter writes of the period, the alarms of the period.
#include <QDateTime>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextTable>

#include "journal/Journal.h"
#include "journal/JournalInternal.h"
#include "monitor/MonitorData.h"
#include "monitor/MonitorWords.h"
#include "pdf/PdfPages.h"

namespace journal {

namespace {

// At most this many writes are listed (the newest of the period); the report says how many
// there were.
constexpr int kMaxReportChanges = 5000;

// Left page margin in millimetres, and the point sizes of body text, table cells and the running
// head with the page numbers.
constexpr qreal kMarginLeftMm = 18.0;
constexpr qreal kBodyPoints = 9.5;
constexpr qreal kTablePoints = 8.0;
constexpr qreal kRunningPoints = 8.0;

// Used both as the title-page heading and as the document title given to the PDF writer.
const QString kTitle = QStringLiteral("调试报告");

using pdf::kHeaderCellColour;
using pdf::kHeadingColour;
using pdf::kRuleColour;
using pdf::TextFont;
using pdf::TextFormat;

// Open ends are marked by the qint64 minimum for from and the maximum for to. With both ends open
// the text names all records; otherwise only the known ends are shown, in local time.
QString PeriodText(qint64 from, qint64 to) {
    const bool open = from == std::numeric_limits<qint64>::min();
    const bool openEnd = to == std::numeric_limits<qint64>::max();
    if (open && openEnd) return QStringLiteral("全部记录");
    if (open) return QStringLiteral("至 %1").arg(LocalTimeText(to));
    if (openEnd) return QStringLiteral("自 %1 起").arg(LocalTimeText(from));
    return QStringLiteral("%1 至 %2").arg(LocalTimeText(from), LocalTimeText(to));
}

// Appends to the document through one cursor kept at its end. Title() formats the block under the
// cursor instead of inserting one, so it must be the first call on an empty document; every later
// call inserts new blocks after it.
class ReportBuilder {
  public:
    // The default font is set before any text, so text without its own format uses the embedded
    // body font.
    explicit ReportBuilder(QTextDocument* doc) : m_cursor(doc) { doc->setDefaultFont(TextFont(kBodyPoints)); }

    void Title(const QString& text) {
        QTextBlockFormat block;
        block.setBottomMargin(24);
        m_cursor.setBlockFormat(block);
        m_cursor.setBlockCharFormat(TextFormat(20, QFont::Bold, kHeadingColour));
        m_cursor.insertText(text);
    }

    // A section heading on a new page.
    void Section(const QString& text) {
        QTextBlockFormat block;
        // Forcing a break before the heading gives each section its own page.
        block.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
        block.setBottomMargin(10);
        m_cursor.insertBlock(block, TextFormat(14, QFont::Bold, kHeadingColour));
        m_cursor.insertText(text);
    }

    void Paragraph(const QString& text) {
        QTextBlockFormat block;
        block.setBottomMargin(6);
        m_cursor.insertBlock(block, TextFormat(kBodyPoints));
        m_cursor.insertText(text);
    }

    // A table with a header row that repeats on every page it runs onto.
    void Table(const QStringList& header, const std::vector<QStringList>& rows) {
        QTextTableFormat format;
        format.setHeaderRowCount(1);
        format.setCellPadding(3);
        format.setCellSpacing(0);
        format.setBorder(0.5);
        format.setBorderBrush(kRuleColour);
        format.setBorderCollapse(true);
        format.setWidth(QTextLength(QTextLength::PercentageLength, 100));
        QTextTable* table =
            m_cursor.insertTable(static_cast<int>(rows.size()) + 1, static_cast<int>(header.size()), format);
        for (int c = 0; c < header.size(); ++c) {
            QTextTableCell cell = table->cellAt(0, c);
            QTextTableCellFormat cellFormat;
            cellFormat.setBackground(kHeaderCellColour);
            cell.setFormat(cellFormat);
            QTextCursor at = cell.firstCursorPosition();
            at.insertText(header[c], TextFormat(kTablePoints, QFont::Bold));
        }
        for (size_t r = 0; r < rows.size(); ++r)
            for (int c = 0; c < rows[r].size() && c < header.size(); ++c) {
                QTextCursor at = table->cellAt(static_cast<int>(r) + 1, c).firstCursorPosition();
                at.insertText(rows[r][c], TextFormat(kTablePoints));
            }
        // insertTable leaves the cursor inside the first cell; moving to the end puts the next
        // block after the table.
        m_cursor.movePosition(QTextCursor::End);
    }

  private:
    QTextCursor m_cursor;
};

// Lays the document out on A4 pages and paints each with the running head and "第 n 页 / 共 m
// 页". The PDF bytes go to *pdf.
bool RenderPdf(QTextDocument* doc, QByteArray* pdf, QString* error) {
    pdf::DocumentWriter writer(pdf, kTitle, kMarginLeftMm);
    writer.LayOut(doc);
    return writer.Finish(doc, kRunningPoints, kBodyPoints, error);
}

} // namespace

// Every read from the journal comes first, so a failed read returns false before any PDF is built
// and leaves no file behind. The title page and the three sections are then built, rendered in
// memory and saved.
bool Journal::WriteReport(const QString& pdfPath, const ReportOptions& options) {
    if (!Open()) return false;
    // What the report shows, read first: the snapshot, the writes and the alarms.
    SnapshotInfo snapshot;
    bool haveSnapshot = false;
    // A chosen snapshot must exist; the loop scans every entry of Snapshots() for the matching id.
    if (options.snapshotId != 0) {
        for (const SnapshotInfo& s : Snapshots())
            if (s.id == options.snapshotId) {
                snapshot = s;
                haveSnapshot = true;
            }
        if (!haveSnapshot) {
            detail::SetError(QStringLiteral("no snapshot %1").arg(options.snapshotId));
            return false;
        }
    } else {
        // With no id, the first entry of Snapshots(0, 1) is used. No snapshot at all is not an
        // error.
        const QList<SnapshotInfo> newest = Snapshots(0, 1);
        // LastError() tells a failed read apart from an empty list.
        if (!LastError().isEmpty()) return false;
        haveSnapshot = !newest.isEmpty();
        if (haveSnapshot) snapshot = newest.front();
    }
    QList<ValueDifference> differences;
    // A snapshot whose values cannot be read is named as such; the rest of the report goes on.
    bool snapshotReadable = haveSnapshot && snapshot.readable;
    if (snapshotReadable) {
        differences = DiffAgainstDefaults(snapshot.id, &snapshotReadable);
        // A busy journal aborts the report so that it can be tried again later. Any other failure
        // to read the snapshot is shown in the text as damage.
        if (!snapshotReadable && LastFailureWasBusy()) return false;
    }
    const ChangeFilter filter{QString(), options.fromUtcMs, options.toUtcMs};
    // The full count is read apart from the listed rows, which stop at kMaxReportChanges, so that
    // the report can say how many were left out. A negative count means the read failed.
    const qint64 changeCount = CountChanges(filter);
    if (changeCount < 0) return false;
    const QList<ChangeRecord> changes = Changes(filter, 0, kMaxReportChanges);
    if (!LastError().isEmpty()) return false;
    const QList<AlarmRecord> alarms = Alarms(options.fromUtcMs, options.toUtcMs);
    if (!LastError().isEmpty()) return false;

    QTextDocument doc;
    ReportBuilder b(&doc);
    b.Title(kTitle);
    b.Paragraph(QStringLiteral("生成时间：%1").arg(LocalTimeText(QDateTime::currentMSecsSinceEpoch())));
    b.Paragraph(QStringLiteral("记录文件：%1").arg(QFileInfo(FilePath()).absoluteFilePath()));
    b.Paragraph(QStringLiteral("时间范围：%1").arg(PeriodText(options.fromUtcMs, options.toUtcMs)));
    // The title-page line has three cases: damaged, counted differences, or no snapshot. The first
    // section uses the same cases and adds one for an empty difference list.
    if (haveSnapshot && !snapshotReadable)
        b.Paragraph(QStringLiteral("驱动器参数：最新的读取记录已损坏，无法读取"));
    else if (haveSnapshot)
        b.Paragraph(QStringLiteral("驱动器参数：%1 读取（%2，站号 %3），与出厂值不同的参数 %4 个")
                        .arg(LocalTimeText(snapshot.timeUtcMs), snapshot.link)
                        .arg(snapshot.slave)
                        .arg(differences.size()));
    else
        b.Paragraph(QStringLiteral("驱动器参数：没有读取记录"));
    b.Paragraph(QStringLiteral("参数修改：%1 条").arg(changeCount));
    b.Paragraph(QStringLiteral("报警：%1 条").arg(alarms.size()));

    b.Section(QStringLiteral("一、参数与出厂值比较"));
    if (!haveSnapshot) {
        b.Paragraph(QStringLiteral("没有读取全部参数的记录。"));
    } else if (!snapshotReadable) {
        b.Paragraph(QStringLiteral("所选的读取记录（编号 %1）已损坏，无法与出厂值比较。").arg(snapshot.id));
    } else if (differences.isEmpty()) {
        b.Paragraph(QStringLiteral("%1 读取的全部参数均为出厂值。").arg(LocalTimeText(snapshot.timeUtcMs)));
    } else {
        b.Paragraph(QStringLiteral("%1 读取的参数中与出厂值不同的 %2 个：")
                        .arg(LocalTimeText(snapshot.timeUtcMs))
                        .arg(differences.size()));
        std::vector<QStringList> rows;
        for (const ValueDifference& d : differences)
            rows.push_back({d.parameter, d.name, QString::number(d.first), QString::number(d.second)});
        b.Table({QStringLiteral("参数"), QStringLiteral("名称"), QStringLiteral("驱动器值"),
                 QStringLiteral("出厂值")},
                rows);
    }

    b.Section(QStringLiteral("二、参数修改记录"));
    if (changes.isEmpty()) {
        b.Paragraph(QStringLiteral("这段时间没有参数修改。"));
    } else {
        // For example, 7200 writes in the period list the newest 5000 and state both numbers.
        if (changeCount > changes.size())
            b.Paragraph(QStringLiteral("共 %1 条，列出最新的 %2 条（新的在前）：")
                            .arg(changeCount)
                            .arg(changes.size()));
        else
            b.Paragraph(QStringLiteral("共 %1 条（新的在前）：").arg(changeCount));
        std::vector<QStringList> rows;
        for (const ChangeRecord& c : changes) {
            // Each field that could not be read shows the unreadable label instead of its value.
            // The name is derived from group and row, so it needs both of them readable.
            const QString unreadable = UnreadableLabel();
            const auto field = [&c, &unreadable](int column, const QString& text) {
                return c.Readable(column) ? text : unreadable;
            };
            QString result = field(kChangeResult, ResultLabel(c.result));
            if (!c.cause.isEmpty()) result += QStringLiteral("：") + c.cause;
            rows.push_back(
                {field(kChangeTime, LocalTimeText(c.timeUtcMs)), field(kChangeParameter, c.parameter),
                 c.Readable(kChangeGroup) && c.Readable(kChangeRow) ? detail::ParameterName(c.group, c.row)
                                                                    : unreadable,
                 field(kChangeBefore, c.before ? QString::number(*c.before) : QStringLiteral("未知")),
                 field(kChangeWritten, QString::number(c.written)),
                 field(kChangeSource, SourceLabel(c.source)), result});
        }
        b.Table({QStringLiteral("时间"), QStringLiteral("参数"), QStringLiteral("名称"),
                 QStringLiteral("修改前"), QStringLiteral("写入值"), QStringLiteral("来源"),
                 QStringLiteral("结果")},
                rows);
    }

    b.Section(QStringLiteral("三、报警记录"));
    if (alarms.isEmpty()) {
        b.Paragraph(QStringLiteral("这段时间没有报警。"));
    } else {
        b.Paragraph(QStringLiteral("共 %1 条（新的在前）：").arg(alarms.size()));
        std::vector<QStringList> rows;
        for (const AlarmRecord& a : alarms) {
            // An unreadable alarm keeps its place as a row of eight cells, the header's width,
            // with only the first cell filled.
            if (!a.readable) {
                rows.push_back({UnreadableLabel(), QString(), QString(), QString(), QString(), QString(),
                                QString(), QString()});
                continue;
            }
            // Code 0 is named as the alarm clearing. Speed and current come from the alarm's saved
            // block at the monitor word positions.
            const QString name = a.code == 0 ? QStringLiteral("报警解除") : AlarmNameOf(a.code);
            rows.push_back({LocalTimeText(a.timeUtcMs), QString::number(a.slave),
                            QString::number(a.previousCode), QString::number(a.code), name,
                            QString::number(a.block[kSpeedWord]), QString::number(a.block[kCurrentWord]),
                            QString::number(a.sampleCount)});
        }
        b.Table({QStringLiteral("时间"), QStringLiteral("站号"), QStringLiteral("之前"),
                 QStringLiteral("报警代码"), QStringLiteral("报警内容"), QStringLiteral("转速"),
                 QStringLiteral("电流"), QStringLiteral("记录点数")},
                rows);
    }

    QByteArray pdf;
    QString error;
    // The PDF is built entirely in memory; the file is written only if that succeeded.
    if (!RenderPdf(&doc, &pdf, &error)) {
        detail::SetError(error);
        return false;
    }
    QSaveFile file(pdfPath);
    // QSaveFile writes to a temporary file and replaces pdfPath only on commit, so a failed or
    // short write leaves an older file at that path untouched.
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size() || !file.commit()) {
        detail::SetError(QStringLiteral("cannot write %1: %2").arg(pdfPath, file.errorString()));
        return false;
    }
    // Cleared on success, so LastError() keeps no reason left by an earlier step, such as a
    // snapshot that could not be read.
    detail::SetError(QString());
    return true;
}

} // namespace journal
