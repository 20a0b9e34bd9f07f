// Writing text documents as PDF through QPdfWriter, shared by the help documents and the
// commissioning report: their page and type, a writer of whole documents, the repair of the
// embedded CJK fonts' character maps, and a paint device that passes on only the text of one page.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPdfWriter>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QTextCharFormat>
#include <QTransform>

class QTextDocument;

// The page and type the documents share: A4 at 300 dpi, text in an embedded CJK face.
namespace pdf {

constexpr int kDpi = 300;
constexpr qreal Mm(qreal millimetres) {
    return millimetres * kDpi / 25.4;
}
constexpr qreal Points(qreal points) {
    return points * kDpi / 72.0;
}
// The margins of the text body; each document sets its own left margin.
constexpr qreal kMarginRightMm = 18.0;
constexpr qreal kMarginTopMm = 22.0;
constexpr qreal kMarginBottomMm = 20.0;

inline const QColor kHeadingColour(0x1F, 0x3A, 0x5F);
inline const QColor kRuleColour(0x9A, 0xA5, 0xB1);
inline const QColor kHeaderCellColour(0xE3, 0xEA, 0xF2);

// The family every text is set in; the others are only taken where it is not installed.
inline const char* const kCjkFamily = "Noto Sans CJK SC";
// The text font: glyphs straight from the character map (no shaping), since shaped Latin runs of
// the CJK face use alternate digits that have no character code and could not be copied or
// searched in the PDF; neither Chinese nor Latin text needs shaping.
QFont TextFont(qreal points, QFont::Weight weight = QFont::Normal);
QTextCharFormat TextFormat(qreal points, QFont::Weight weight = QFont::Normal,
                           const QColor& colour = Qt::black);

// One text document written as A4 PDF pages into bytes: the writer at kDpi without page margins,
// the text body inside the margins, then (Finish) every page with its running head and page
// number, and the embedded fonts' character maps corrected.
class DocumentWriter {
  public:
    DocumentWriter(QByteArray* pdf, const QString& title, qreal marginLeftMm);
    // Lays doc out on pages of Body()'s size at the writer's resolution and completes the layout.
    void LayOut(QTextDocument* doc);
    const QRectF& Body() const { return m_body; }
    // Paints every page of doc (its layout completed first) with the running head and page
    // number in a font of runningPoints, ends the PDF and corrects the character maps of the
    // text faces at bodyPoints. False with *error when the writer fails.
    bool Finish(QTextDocument* doc, qreal runningPoints, qreal bodyPoints, QString* error);

  private:
    QByteArray* m_pdf;
    QBuffer m_buffer;
    QPdfWriter m_writer;
    QString m_title;
    QRectF m_body;
};

} // namespace pdf

// The embedded fonts carry a map from each glyph to the character it stands for, which is what
// a reader copies or searches. Qt takes the lowest code point that the font maps to the glyph,
// but the CJK faces map the Kangxi and CJK radicals to the very glyphs of the ideographs they
// look like, so 文 and 页 would come out of the PDF as ⽂ and ⻚ (and a space as a tab). Every
// entry of the CJK fonts' maps that names a character the document does not contain is set to
// the document's character with the same glyph. Each entry is a four-digit code replaced by
// another, so no offset in the file changes.
void CorrectTextMapping(QByteArray* pdf, const QString& text, const QFont& regular, const QFont& bold);

// Paints every page of doc, already laid out on pages of body's size, onto an A4 writer: each
// page's text inside body, a running head (title on the left, "Melsa" on the right, a rule
// below) and the page number at the foot, in running. False with *error when the writer fails.
bool PaintDocumentPages(QPdfWriter* writer, QTextDocument* doc, const QRectF& body, const QString& title,
                        const QFont& running, QString* error);

// Passes one page's drawing on to the PDF painter, without the text of lines that stand on a
// neighbouring page. Besides the lines inside the clip rectangle, the text layout draws the
// line of a block just above it; on a page that a paragraph or a table cell continues onto,
// that is the previous page's last line. The page's clip hides it, but its text would still be
// in the PDF, found by a search and extracted twice.
class PageFilterEngine : public QPaintEngine {
  public:
    PageFilterEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}

    // target draws on the PDF; only text whose baseline lies within (top, bottom] (device
    // coordinates) is passed on.
    void SetTarget(QPainter* target, qreal top, qreal bottom) {
        m_target = target;
        m_top = top;
        m_bottom = bottom;
    }

    bool begin(QPaintDevice*) override { return m_target != nullptr; }
    bool end() override { return true; }
    Type type() const override { return QPaintEngine::User; }

    void updateState(const QPaintEngineState& state) override {
        const DirtyFlags dirty = state.state();
        if (dirty & DirtyTransform) {
            m_transform = state.transform();
            m_target->setWorldTransform(m_transform);
        }
        if (dirty & DirtyPen) m_target->setPen(state.pen());
        if (dirty & DirtyBrush) m_target->setBrush(state.brush());
        if (dirty & DirtyBrushOrigin) m_target->setBrushOrigin(state.brushOrigin());
        if (dirty & DirtyBackground) m_target->setBackground(state.backgroundBrush());
        if (dirty & DirtyBackgroundMode) m_target->setBackgroundMode(state.backgroundMode());
        if (dirty & DirtyFont) m_target->setFont(state.font());
        if (dirty & DirtyHints) m_target->setRenderHints(state.renderHints());
        if (dirty & DirtyOpacity) m_target->setOpacity(state.opacity());
        // The target keeps the page's clip; the text layout sets none of its own.
    }

    void drawTextItem(const QPointF& baseline, const QTextItem& item) override {
        const qreal y = m_transform.map(baseline).y();
        if (y > m_top && y <= m_bottom) m_target->drawTextItem(baseline, item);
    }
    void drawPath(const QPainterPath& path) override { m_target->drawPath(path); }
    void drawRects(const QRectF* rects, int count) override { m_target->drawRects(rects, count); }
    void drawLines(const QLineF* lines, int count) override { m_target->drawLines(lines, count); }
    void drawPolygon(const QPointF* points, int count, PolygonDrawMode mode) override {
        if (mode == PolylineMode)
            m_target->drawPolyline(points, count);
        else
            m_target->drawPolygon(points, count, mode == WindingMode ? Qt::WindingFill : Qt::OddEvenFill);
    }
    void drawPixmap(const QRectF& rect, const QPixmap& pixmap, const QRectF& source) override {
        m_target->drawPixmap(rect, pixmap, source);
    }
    void drawImage(const QRectF& rect, const QImage& image, const QRectF& source,
                   Qt::ImageConversionFlags flags) override {
        m_target->drawImage(rect, image, source, flags);
    }

  private:
    QPainter* m_target = nullptr;
    QTransform m_transform;
    qreal m_top = 0;
    qreal m_bottom = 0;
};

// A paint device of the PDF writer's size and resolution that draws through PageFilterEngine.
class PageFilterDevice : public QPaintDevice {
  public:
    explicit PageFilterDevice(const QPaintDevice* like) : m_like(like) {}
    PageFilterEngine* Engine() const { return &m_engine; }
    QPaintEngine* paintEngine() const override { return &m_engine; }

  protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth:
            return m_like->width();
        case PdmHeight:
            return m_like->height();
        case PdmWidthMM:
            return m_like->widthMM();
        case PdmHeightMM:
            return m_like->heightMM();
        case PdmNumColors:
            return m_like->colorCount();
        case PdmDepth:
            return m_like->depth();
        case PdmDpiX:
            return m_like->logicalDpiX();
        case PdmDpiY:
            return m_like->logicalDpiY();
        case PdmPhysicalDpiX:
            return m_like->physicalDpiX();
        case PdmPhysicalDpiY:
            return m_like->physicalDpiY();
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return static_cast<int>(devicePixelRatioFScale());
        }
        return 0;
    }

  private:
    const QPaintDevice* m_like;
    mutable PageFilterEngine m_engine;
};
