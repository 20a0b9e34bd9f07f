#include "pdf/PdfPages.h"

#include <QList>
#include <QRawFont>
#include <QSet>

#include <map>
#include <vector>

void CorrectTextMapping(QByteArray* pdf, const QString& text, const QFont& regular, const QFont& bold) {
    QSet<char16_t> used;
    for (QChar c : text)
        used.insert(c.unicode());
    const auto glyphOf = [](const QRawFont& font, char16_t code) {
        const QList<quint32> glyphs = font.glyphIndexesForString(QString(QChar(code)));
        return glyphs.isEmpty() ? 0u : glyphs.front();
    };
    struct Face {
        QRawFont font;
        std::map<quint32, char16_t> characterOfGlyph; // the document's characters by glyph
    };
    Face faces[2] = {{QRawFont::fromFont(regular), {}}, {QRawFont::fromFont(bold), {}}};
    for (Face& face : faces)
        for (char16_t c : used)
            if (const quint32 g = glyphOf(face.font, c); g != 0) face.characterOfGlyph.emplace(g, c);

    const auto hexValue = [](const char* digits) {
        bool ok = false;
        const uint value = QByteArray(digits, 4).toUInt(&ok, 16);
        return ok ? static_cast<int>(value) : -1;
    };
    for (qsizetype at = pdf->indexOf("/BaseFont /"); at >= 0; at = pdf->indexOf("/BaseFont /", at + 1)) {
        const qsizetype nameEnd = pdf->indexOf('\n', at);
        const QByteArray name = pdf->mid(at + 11, nameEnd - at - 11).trimmed();
        if (!name.contains("CJK")) continue;
        const qsizetype dictEnd = pdf->indexOf(">>", at);
        const qsizetype ref = pdf->indexOf("/ToUnicode ", at);
        if (ref < 0 || ref > dictEnd) continue;
        const QByteArray object =
            "\n" + pdf->mid(ref + 11, pdf->indexOf(' ', ref + 11) - ref - 11) + " 0 obj";
        const qsizetype start = pdf->indexOf("stream\n", pdf->indexOf(object));
        const qsizetype end = pdf->indexOf("endstream", start);
        if (start < 0 || end < 0) continue;
        const Face& face = faces[name.contains("Bold") ? 1 : 0];
        // Lines of "<cid> <code>" (bfchar) and "<first> <last> [<code> ...]" or
        // "<first> <last> <code>" (bfrange): the codes are the entries after the sources.
        bool inChars = false, inRanges = false;
        for (qsizetype line = start + 7; line < end;) {
            qsizetype lineEnd = pdf->indexOf('\n', line);
            if (lineEnd < 0 || lineEnd > end) lineEnd = end;
            const QByteArray content = pdf->mid(line, lineEnd - line);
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
                for (qsizetype i = line; i + 5 < lineEnd; ++i)
                    if (pdf->at(i) == '<' && pdf->at(i + 5) == '>') codes.push_back(i + 1);
                const size_t sources = inChars ? 1 : 2;
                // A range with one code counts up from it: only a range of one glyph is safe to
                // change.
                const bool countsUp =
                    inRanges && !content.contains('[') && codes.size() == 3 &&
                    hexValue(pdf->constData() + codes[0]) != hexValue(pdf->constData() + codes[1]);
                for (size_t k = sources; k < codes.size() && !countsUp; ++k) {
                    const int code = hexValue(pdf->constData() + codes[k]);
                    if (code < 0 || used.contains(static_cast<char16_t>(code))) continue;
                    const auto found =
                        face.characterOfGlyph.find(glyphOf(face.font, static_cast<char16_t>(code)));
                    if (found == face.characterOfGlyph.end()) continue;
                    pdf->replace(codes[k], 4,
                                 QByteArray::number(found->second, 16).toUpper().rightJustified(4, '0'));
                }
            }
            line = lineEnd + 1;
        }
    }
}
