/*
 * Turns laid-out QTextDocuments into A4 PDF bytes and repairs the embedded CJK fonts' ToUnicode
 * maps in those bytes. DocumentWriter points a QPdfWriter at a QBuffer over the caller's byte
 * array. LayOut must run before Finish. Finish paints every page through PaintDocumentPages,
 * closes the buffer and then patches the finished bytes in place with CorrectTextMapping. Each
 * page's text goes through a PageFilterDevice, so text belonging to a neighbouring page is dropped
 * rather than only clipped.
 */
#include "pdf/PdfPages.h"

#include <QAbstractTextDocumentLayout>
#include <QMarginsF>
#include <QPageSize>
#include <QTextDocument>

#include <QList>
#include <QRawFont>
#include <QSet>

#include <map>
#include <vector>

namespace {
// A4
constexpr qreal kPageWidthMm = 210.0;
// Sets both the body height and the footer's distance from the top edge.
constexpr qreal kPageHeightMm = 297.0;
} // namespace

void CorrectTextMapping(QByteArray* pdf, const QString& text, const QFont& regular, const QFont& bold) {
    // The document's UTF-16 code units; characters outside the basic plane enter as their
    // surrogate halves.
    QSet<char16_t> used;
    for (QChar c : text)
        used.insert(c.unicode());
    // Glyph 0 stands for a missing glyph, so characters the face cannot draw never enter a face's
    // map.
    const auto glyphOf = [](const QRawFont& font, char16_t code) {
        const QList<quint32> glyphs = font.glyphIndexesForString(QString(QChar(code)));
        return glyphs.isEmpty() ? 0u : glyphs.front();
    };
    struct Face {
        QRawFont font;
        std::map<quint32, char16_t> characterOfGlyph; // the document's characters by glyph
    };
    // Index 0 holds the regular face and index 1 the bold face; a font whose name contains "Bold"
    // uses index 1 below.
    Face faces[2] = {{QRawFont::fromFont(regular), {}}, {QRawFont::fromFont(bold), {}}};
    for (Face& face : faces)
        for (char16_t c : used)
            if (const quint32 g = glyphOf(face.font, c); g != 0) face.characterOfGlyph.emplace(g, c);

    // Reads exactly the four hex digits at digits, -1 when they are not hex: "4E00" gives 19968.
    const auto hexValue = [](const char* digits) {
        bool ok = false;
        const uint value = QByteArray(digits, 4).toUInt(&ok, 16);
        return ok ? static_cast<int>(value) : -1;
    };
    for (qsizetype at = pdf->indexOf("/BaseFont /"); at >= 0; at = pdf->indexOf("/BaseFont /", at + 1)) {
        const qsizetype nameEnd = pdf->indexOf('\n', at);
        // 11 is the length of "/BaseFont /", so name is the rest of that line.
        const QByteArray name = pdf->mid(at + 11, nameEnd - at - 11).trimmed();
        if (!name.contains("CJK")) continue;
        const qsizetype dictEnd = pdf->indexOf(">>", at);
        const qsizetype ref = pdf->indexOf("/ToUnicode ", at);
        // The ToUnicode reference has to fall inside the same font dictionary, before its first
        // ">>".
        if (ref < 0 || ref > dictEnd) continue;
        const QByteArray object =
            "\n" + pdf->mid(ref + 11, pdf->indexOf(' ', ref + 11) - ref - 11) + " 0 obj";
        const qsizetype start = pdf->indexOf("stream\n", pdf->indexOf(object));
        const qsizetype end = pdf->indexOf("endstream", start);
        // A font whose map stream cannot be found is left alone.
        if (start < 0 || end < 0) continue;
        const Face& face = faces[name.contains("Bold") ? 1 : 0];
        // Lines of "<cid> <code>" (bfchar) and "<first> <last> [<code> ...]" or
        // "<first> <last> <code>" (bfrange): the codes are the entries after the sources.
        bool inChars = false, inRanges = false;
        for (qsizetype line = start + 7; line < end;) {
            qsizetype lineEnd = pdf->indexOf('\n', line);
            if (lineEnd < 0 || lineEnd > end) lineEnd = end;
            const QByteArray content = pdf->mid(line, lineEnd - line);
            // Begin markers are matched with endsWith because a count precedes them on the line.
            if (content.endsWith("beginbfchar"))
                inChars = true;
            else if (content.endsWith("beginbfrange"))
                inRanges = true;
            else if (content == "endbfchar")
                inChars = false;
            else if (content == "endbfrange")
                inRanges = false;
            else if (inChars || inRanges) {
                std::vector<qsizetype> codes; // where the line's four-digit codes start
                // Only <xxxx> entries with exactly four characters count; i + 5 < lineEnd keeps
                // the closing '>' on the line.
                for (qsizetype i = line; i + 5 < lineEnd; ++i)
                    if (pdf->at(i) == '<' && pdf->at(i + 5) == '>') codes.push_back(i + 1);
                // The leading entries are glyph ids, not codes: one in bfchar, first and last in
                // bfrange.
                const size_t sources = inChars ? 1 : 2;
                // A range with one code counts up from it: only a range of one glyph is safe to
                // change.
                const bool countsUp =
                    inRanges && !content.contains('[') && codes.size() == 3 &&
                    hexValue(pdf->constData() + codes[0]) != hexValue(pdf->constData() + codes[1]);
                for (size_t k = sources; k < codes.size() && !countsUp; ++k) {
                    const int code = hexValue(pdf->constData() + codes[k]);
                    // Codes the document contains are already right and stay as they are.
                    if (code < 0 || used.contains(static_cast<char16_t>(code))) continue;
                    const auto found =
                        face.characterOfGlyph.find(glyphOf(face.font, static_cast<char16_t>(code)));
                    if (found == face.characterOfGlyph.end()) continue;
                    // Four uppercase hex digits replace four, so the file keeps its length and
                    // every byte offset.
                    pdf->replace(codes[k], 4,
                                 QByteArray::number(found->second, 16).toUpper().rightJustified(4, '0'));
                }
            }
            line = lineEnd + 1;
        }
    }
}

bool PaintDocumentPages(QPdfWriter* writer, QTextDocument* doc, const QRectF& body, const QString& title,
                        const QFont& running, QString* error) {
    constexpr qreal kHeadBaselineMm = 14.0;   // from the top edge
    constexpr qreal kFooterBaselineMm = 11.0; // from the bottom edge
    const QColor kRunningColour(0x60, 0x60, 0x60);
    const qreal dpi = writer->resolution();
    // These conversions use the writer's own resolution rather than kDpi.
    const auto Mm = [dpi](qreal millimetres) { return millimetres * dpi / 25.4; };
    const auto Points = [dpi](qreal points) { return points * dpi / 72.0; };

    const int pages = doc->pageCount();
    QPainter painter;
    if (!painter.begin(writer)) {
        *error = QStringLiteral("cannot start the PDF writer");
        return false;
    }
    PageFilterDevice filter(writer);
    for (int page = 0; page < pages; ++page) {
        // begin() opens the first page; each later page needs newPage.
        if (page > 0 && !writer->newPage()) {
            *error = QStringLiteral("cannot start page %1").arg(page + 1);
            return false;
        }
        painter.save();
        // save and restore limit the body clip to the page text, so the running head and footer
        // below are not clipped.
        painter.setClipRect(body);
        filter.Engine()->SetTarget(&painter, body.top(), body.bottom());
        QPainter content(&filter);
        // Layout page n begins at y = n × body height; with a body 2900 units high, page 2's top
        // (y 5800) lands at body.top().
        content.translate(body.left(), body.top() - page * body.height());
        QAbstractTextDocumentLayout::PaintContext context;
        // Limits the layout's drawing to this page's slice of the document.
        context.clip = QRectF(0, page * body.height(), body.width(), body.height());
        context.palette.setColor(QPalette::Text, Qt::black);
        doc->documentLayout()->draw(&content, context);
        // The content painter ends before restore, so everything passed to the target lands inside
        // the clipped state.
        content.end();
        painter.restore();

        painter.setFont(running);
        painter.setPen(kRunningColour);
        const qreal head = Mm(kHeadBaselineMm);
        // The head box runs from the top edge down to the 14 mm baseline and its text sits on the
        // box's bottom.
        const QRectF headBox(body.left(), 0, body.width(), head);
        painter.drawText(headBox, Qt::AlignLeft | Qt::AlignBottom, title);
        painter.drawText(headBox, Qt::AlignRight | Qt::AlignBottom, QStringLiteral("Melsa"));
        painter.setPen(QPen(pdf::kRuleColour, Points(0.5)));
        painter.drawLine(QPointF(body.left(), head + Mm(1.5)), QPointF(body.right(), head + Mm(1.5)));
        painter.setPen(kRunningColour);
        // A box 6 mm high whose bottom lies 11 mm above the bottom edge.
        const QRectF footBox(body.left(), Mm(kPageHeightMm - kFooterBaselineMm) - Mm(6), body.width(), Mm(6));
        painter.drawText(footBox, Qt::AlignHCenter | Qt::AlignBottom,
                         QStringLiteral("第 %1 页 / 共 %2 页").arg(page + 1).arg(pages));
    }
    if (!painter.end()) {
        *error = QStringLiteral("cannot finish the PDF");
        return false;
    }
    return true;
}

namespace pdf {

QFont TextFont(qreal points, QFont::Weight weight) {
    QFont font(QString::fromLatin1(kCjkFamily));
    // Other families are taken only for characters or systems where the first one is missing.
    font.setFamilies({QString::fromLatin1(kCjkFamily), QStringLiteral("SimHei"), QStringLiteral("SimSun"),
                      QStringLiteral("Droid Sans Fallback")});
    font.setPointSizeF(points);
    font.setWeight(weight);
    font.setStyleStrategy(QFont::PreferNoShaping);
    return font;
}

QTextCharFormat TextFormat(qreal points, QFont::Weight weight, const QColor& colour) {
    QTextCharFormat format;
    // FontPropertiesAll lets the format carry the whole family list as well as size and weight.
    format.setFont(TextFont(points, weight), QTextCharFormat::FontPropertiesAll);
    format.setForeground(colour);
    return format;
}

// With a left margin of 25 mm the body is 210 − 25 − 18 = 167 mm wide and 297 − 22 − 20 = 255 mm
// high, in 300-dpi units.
DocumentWriter::DocumentWriter(QByteArray* pdf, const QString& title, qreal marginLeftMm)
    : m_pdf(pdf), m_buffer(pdf), m_writer(&m_buffer), m_title(title),
      m_body(Mm(marginLeftMm), Mm(kMarginTopMm), Mm(kPageWidthMm - marginLeftMm - kMarginRightMm),
             Mm(kPageHeightMm - kMarginTopMm - kMarginBottomMm)) {
    // The buffer must be open before the writer emits its first bytes.
    m_buffer.open(QIODevice::WriteOnly);
    m_writer.setResolution(kDpi);
    m_writer.setPageSize(QPageSize(QPageSize::A4));
    // With no margins, painter coordinates are page coordinates and only m_body places the text.
    m_writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    m_writer.setTitle(title);
    m_writer.setCreator(QStringLiteral("Melsa"));
}

void DocumentWriter::LayOut(QTextDocument* doc) {
    // Giving the layout the writer as its device makes the text measure at the writer's
    // resolution.
    doc->documentLayout()->setPaintDevice(&m_writer);
    doc->setUseDesignMetrics(true);
    doc->setDocumentMargin(0);
    // The layout works lazily, a piece at a time; asking for the document's size completes it.
    doc->setPageSize(m_body.size());
    doc->documentLayout()->documentSize();
}

bool DocumentWriter::Finish(QTextDocument* doc, qreal runningPoints, qreal bodyPoints, QString* error) {
    // Completes the layout before the page count is read.
    doc->documentLayout()->documentSize();
    if (!PaintDocumentPages(&m_writer, doc, m_body, m_title, TextFont(runningPoints), error)) return false;
    // The PDF is complete only after the painter ends and the buffer closes; the repair works on
    // those bytes.
    m_buffer.close();
    // The title, the fixed words of the running head and footer, and every digit count as used
    // characters, so their glyphs are mapped back to them too.
    CorrectTextMapping(m_pdf, doc->toPlainText() + m_title + QStringLiteral(" Melsa 第 页 / 共 0123456789"),
                       TextFont(bodyPoints), TextFont(bodyPoints, QFont::Bold));
    return true;
}

} // namespace pdf
