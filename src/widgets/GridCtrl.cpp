/*
 * Builds a spreadsheet-like grid on a QTableWidget whose grid coordinates include at most one
 * fixed row and one fixed column. Cell (0, 0) is a separate item painted on the table's corner
 * button, fixed-row cells are horizontal header items, fixed-column cells are vertical header
 * items, and the rest are table items shifted by the fixed counts. ZoneOf and ItemAt do this
 * mapping, and every public method goes through them. Editing runs through the delegate:
 * createEditor asks beginEdit for leave, setModelData writes only changed text and marks the cell,
 * and the table's commitData then emits endEdit. Cut and paste also emit endEdit per changed cell,
 * with m_editOrigin set around the emit.
 */
#include "widgets/GridCtrl.h"
#include "widgets/DialogKeys.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMetaProperty>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionHeader>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Per-item data kept beside the text: the image index and the state flags.
constexpr int kImageRole = Qt::UserRole + 1;
constexpr int kStateRole = Qt::UserRole + 2;

// Only key presses count; releases and other events pass. The cast is valid because the type was
// checked first.
bool IsEnterOrEscape(const QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    return IsEnterOrEscapeKey(static_cast<const QKeyEvent*>(event)->key());
}

// A header whose thickness (height of the title row, width of the title column) can be fixed by
// the program; the table sizes its margins from sizeHint().
class CGridHeader : public QHeaderView {
  public:
    CGridHeader(Qt::Orientation orientation, QWidget* parent) : QHeaderView(orientation, parent) {}

    // The initial -1 keeps the header's own thickness; SetLineExtent only passes values of 0 or
    // more.
    void SetExtent(int extent) { m_extent = extent; }

    QSize sizeHint() const override {
        QSize size = QHeaderView::sizeHint();
        if (m_extent >= 0) {
            if (orientation() == Qt::Horizontal)
                size.setHeight(m_extent);
            else
                size.setWidth(m_extent);
        }
        return size;
    }

  private:
    int m_extent = -1;
};

// Paints the corner cell (0, 0) with its text, as a header section.
class CCornerPainter : public QObject {
  public:
    // Parented to the button, so the filter is deleted with it.
    CCornerPainter(QAbstractButton* button, const QTableWidgetItem* item)
        : QObject(button), m_button(button), m_item(item) {}

    // Returning true after painting replaces the button's own paint; every other event, and every
    // other object, passes through.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != m_button || event->type() != QEvent::Paint) return false;
        QStyleOptionHeader opt;
        opt.initFrom(m_button);
        QStyle::State state = QStyle::State_None;
        if (m_button->isEnabled()) state |= QStyle::State_Enabled;
        if (m_button->isActiveWindow()) state |= QStyle::State_Active;
        if (m_button->isDown()) state |= QStyle::State_Sunken;
        opt.state = state;
        opt.rect = m_button->rect();
        // OnlyOneSection makes the style draw a complete standalone section.
        opt.position = QStyleOptionHeader::OnlyOneSection;
        opt.text = m_item->text();
        // For a CGridItem this goes through CGridItem::data, so the icon comes from the grid's
        // current image list.
        opt.icon = qvariant_cast<QIcon>(m_item->data(Qt::DecorationRole));
        opt.textAlignment = Qt::AlignCenter;
        QPainter painter(m_button);
        m_button->style()->drawControl(QStyle::CE_Header, &opt, &painter, m_button);
        return true;
    }

  private:
    QAbstractButton* m_button;
    const QTableWidgetItem* m_item;
};

// True when text does not show whole in a cell of rect: wider than the room beside the cell's
// margins (and icon), or, when the view wraps words, taller than the cell once wrapped.
bool TextIsCut(const QString& text, const QFont& font, const QRect& rect, int iconWidth, bool wrap,
               const QStyle* style, const QWidget* widget) {
    if (text.isEmpty() || !rect.isValid()) return false;
    // The margin is the style's focus frame margin plus one pixel, taken on each side.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const int room = rect.width() - 2 * margin - iconWidth;
    const QFontMetrics metrics(font);
    // With no room at all, any nonempty text counts as cut.
    if (room <= 0) return true;
    if (!wrap || text.contains(QLatin1Char('\n'))) {
        const QStringList lines = text.split(QLatin1Char('\n'));
        int widest = 0;
        for (const QString& line : lines)
            widest = std::max(widest, metrics.horizontalAdvance(line));
        // Example: three lines with a line spacing of 15 need 45 px, so in a 40 px tall cell they
        // count as cut even when each line is narrow enough.
        return widest > room || static_cast<int>(lines.size()) * metrics.lineSpacing() > rect.height();
    }
    // The very tall bound lets the text wrap to its full height. It is cut if one word is still
    // wider than the room or the wrapped block is taller than the cell.
    const QRect wrapped = metrics.boundingRect(QRect(0, 0, room, 1 << 20), Qt::TextWordWrap, text);
    return wrapped.width() > room || wrapped.height() > rect.height();
}

// Shows the whole text of a cut cell or section as its tooltip (see InstallCutTextToolTips).
class CCutTextToolTips : public QObject {
  public:
    // Owned by the view. The viewport is kept only as a pointer to compare against.
    explicit CCutTextToolTips(QAbstractItemView* view)
        : QObject(view), m_view(view), m_viewport(view->viewport()) {}

    // The viewport's events also come while the view is being destroyed (its children go first):
    // only a tooltip event, which never comes then, makes the filter look at the view.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ToolTip || watched != m_viewport) return false;
        const auto* help = static_cast<QHelpEvent*>(event);
        // A cell with a tooltip of its own (a difference mark's) is left to the view.
        if (!qobject_cast<QHeaderView*>(m_view)) {
            const QModelIndex index = m_view->indexAt(help->pos());
            if (index.isValid() && !index.data(Qt::ToolTipRole).toString().isEmpty()) return false;
        }
        // Header views reach here too, where the viewport is the header's own.
        const QString text = CutTextToolTipAt(m_view, help->pos());
        if (text.isEmpty()) return false;
        // Returning true keeps the view from showing its own tooltip for this event.
        QToolTip::showText(help->globalPos(), text, m_view->viewport());
        return true;
    }

  private:
    QAbstractItemView* m_view;
    QObject* m_viewport;
};

} // namespace

// The filter is parented to the view, so it lives and dies with it.
void InstallCutTextToolTips(QAbstractItemView* view) {
    if (!view) return;
    view->viewport()->installEventFilter(new CCutTextToolTips(view));
}

QString CutTextToolTipAt(const QAbstractItemView* view, const QPoint& pos) {
    if (!view || !view->model()) return {};
    const QAbstractItemModel* model = view->model();
    if (const auto* header = qobject_cast<const QHeaderView*>(view)) {
        const int section = header->logicalIndexAt(pos);
        if (section < 0) return {};
        const bool horizontal = header->orientation() == Qt::Horizontal;
        // Section positions are viewport coordinates, which match pos even when the header is
        // scrolled.
        const int start = header->sectionViewportPosition(section);
        const int size = header->sectionSize(section);
        const QRect rect =
            horizontal ? QRect(start, 0, size, header->height()) : QRect(0, start, header->width(), size);
        const QString text = model->headerData(section, header->orientation(), Qt::DisplayRole).toString();
        // Header sections are drawn with the bold-free header font and never wrap.
        return TextIsCut(text, header->font(), rect, 0, false, header->style(), header) ? text : QString();
    }
    const QModelIndex index = view->indexAt(pos);
    if (!index.isValid()) return {};
    const QString text = index.data(Qt::DisplayRole).toString();
    const QVariant fontData = index.data(Qt::FontRole);
    // An item's own font, when set, decides the width; otherwise the view's font does.
    const QFont font = fontData.isValid() ? qvariant_cast<QFont>(fontData) : view->font();
    const bool hasIcon = index.data(Qt::DecorationRole).isValid();
    // The icon takes its width plus a 4 px gap from the room.
    const int iconWidth = hasIcon ? view->iconSize().width() + 4 : 0;
    const auto* table = qobject_cast<const QTableView*>(view);
    // Only table views with word wrap turned on are measured wrapped.
    const bool wrap = table && table->wordWrap();
    return TextIsCut(text, font, view->visualRect(index), iconWidth, wrap, view->style(), view) ? text
                                                                                                : QString();
}

// A cell or fixed cell: its image comes from the grid's image list by index, so a list set
// after the images still shows.
class CGridItem : public QTableWidgetItem {
  public:
    explicit CGridItem(const CGridCtrl* grid) : QTableWidgetItem(UserType), m_grid(grid) {}

    QTableWidgetItem* clone() const override { return new CGridItem(*this); }

    // The icon is looked up on each read from the stored index. A missing or out-of-range index
    // shows no icon, and a new image list shows up without touching any item.
    QVariant data(int role) const override {
        if (role == Qt::DecorationRole) {
            const QVariant image = QTableWidgetItem::data(kImageRole);
            if (!image.isValid()) return {};
            const int index = image.toInt();
            const QList<QIcon>& images = m_grid->GetImageList();
            if (index < 0 || index >= images.size()) return {};
            return images[index];
        }
        return QTableWidgetItem::data(role);
    }

  private:
    const CGridCtrl* m_grid;
};

// The table inside the grid: keyboard commands, the end-edit notification after a commit,
// clicks outside the cells.
class CGridTable : public QTableWidget {
  public:
    explicit CGridTable(CGridCtrl* grid) : QTableWidget(grid), m_grid(grid) {}

    // Exposes the protected relayout so the grid can resize margins after header visibility or
    // thickness changes.
    void UpdateGeometriesNow() { updateGeometries(); }

    // Column widths (columns true) and row heights alike. The fixed lines of a direction are
    // drawn by a header (fixed columns by the vertical one, fixed rows by the horizontal one);
    // the other lines are the table's own, counted after the fixed ones.
    void SetLineExtent(bool columns, int index, int fixed, int extent) {
        // Example with one fixed column: index 0 sets the vertical header's width, and index 3
        // sets table column 2.
        if (index < fixed) {
            static_cast<CGridHeader*>(columns ? verticalHeader() : horizontalHeader())
                ->SetExtent(std::max(0, extent));
            // The header's new size hint only affects the table's margins after a geometry update.
            updateGeometries();
        } else if (columns) {
            setColumnWidth(index - fixed, extent);
        } else {
            setRowHeight(index - fixed, extent);
        }
    }
    int LineExtent(bool columns, int index, int fixed) const {
        // For a fixed line this reads the header's size hint, which is the extent last set, if
        // any.
        if (index < fixed)
            return columns ? verticalHeader()->sizeHint().width() : horizontalHeader()->sizeHint().height();
        return columns ? columnWidth(index - fixed) : rowHeight(index - fixed);
    }

    // Set by the delegate when a commit changed a cell's text (grid coordinates).
    CCellID m_changedCell;

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Swallowed before the table sees it, so Enter and Escape neither trigger editing nor
        // reach the enclosing dialog.
        if (m_grid->m_swallowEnterEscape && IsEnterOrEscape(event)) {
            event->accept();
            return;
        }
        using Command = void (CGridCtrl::*)();
        static const std::pair<QKeySequence::StandardKey, Command> kCommands[] = {
            {QKeySequence::Copy, &CGridCtrl::OnEditCopy},
            {QKeySequence::Cut, &CGridCtrl::OnEditCut},
            {QKeySequence::Paste, &CGridCtrl::OnEditPaste},
        };
        for (const auto& [key, command] : kCommands) {
            // Copy, cut and paste run the grid's own commands, working on grid coordinates; any
            // other key gets the table's default handling.
            if (event->matches(key)) {
                (m_grid->*command)();
                event->accept();
                return;
            }
        }
        QTableWidget::keyPressEvent(event);
    }

    void commitData(QWidget* editor) override {
        // Cleared before committing, so only a change that setModelData makes during this commit
        // is reported. It is cleared again before the emit, so a handler that commits again starts
        // clean.
        m_changedCell = {};
        QTableWidget::commitData(editor);
        if (m_changedCell.IsValid()) {
            const CCellID cell = m_changedCell;
            m_changedCell = {};
            // Emitted after the model already holds the new text.
            emit m_grid->endEdit(cell.row, cell.col);
        }
    }

    void mousePressEvent(QMouseEvent* event) override {
        // Remembers whether the press landed outside every cell, in empty viewport space.
        m_pressOutside = !indexAt(event->position().toPoint()).isValid();
        QTableWidget::mousePressEvent(event);
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        // A click counts as outside only when both press and release missed every cell. It is
        // reported as cellClicked(-1, -1) after the base handling, and only for the left button.
        const bool outside = m_pressOutside && !indexAt(event->position().toPoint()).isValid();
        m_pressOutside = false;
        QTableWidget::mouseReleaseEvent(event);
        if (outside && event->button() == Qt::LeftButton) emit m_grid->cellClicked(-1, -1);
    }

  private:
    CGridCtrl* m_grid;
    bool m_pressOutside = false;
};

// Asks the page before an editor opens, commits only changed texts, and swallows Enter and
// Escape in the editor when the grid says so.
class CGridItemDelegate : public QStyledItemDelegate {
  public:
    CGridItemDelegate(CGridCtrl* grid, QObject* parent) : QStyledItemDelegate(parent), m_grid(grid) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        bool allow = true;
        // The slot gets grid coordinates and a pointer to allow. A slot run directly during the
        // emit can clear it, and returning no editor then keeps the cell closed.
        emit m_grid->beginEdit(index.row() + m_grid->m_fixedRows, index.column() + m_grid->m_fixedCols,
                               &allow);
        if (!allow) return nullptr;
        return QStyledItemDelegate::createEditor(parent, option, index);
    }

    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
        // Text is read from the editor's user property; an editor without one yields an empty
        // text.
        const QMetaProperty property = editor->metaObject()->userProperty();
        const QString text = property.isValid() ? property.read(editor).toString() : QString();
        // Unchanged text returns here, so no setData runs, m_changedCell stays invalid and
        // commitData emits no endEdit.
        if (text == index.data(Qt::EditRole).toString()) return;
        model->setData(index, text, Qt::EditRole);
        m_grid->m_table->m_changedCell = {index.row() + m_grid->m_fixedRows,
                                          index.column() + m_grid->m_fixedCols};
    }

  protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        // Accepting and filtering the key before the base filter keeps Enter from committing and
        // closing the editor and Escape from reverting it.
        if (m_grid->m_swallowEnterEscape && IsEnterOrEscape(event)) {
            event->accept();
            return true;
        }
        return QStyledItemDelegate::eventFilter(object, event);
    }

  private:
    CGridCtrl* m_grid;
};

CGridCtrl::CGridCtrl(QWidget* parent, int id) : QWidget(parent), m_id(id) {
    // The corner item exists before anything can paint or query cell (0, 0); it is not owned by
    // the table.
    m_corner = std::make_unique<CGridItem>(this);
    m_table = new CGridTable(this);
    m_delegate = new CGridItemDelegate(this, m_table);
    m_table->setItemDelegate(m_delegate);
    // The prototype is cloned by EnsureItem, so every scrolling cell is a CGridItem.
    m_table->setItemPrototype(new CGridItem(this));

    auto* columnTitles = new CGridHeader(Qt::Horizontal, m_table);
    auto* rowTitles = new CGridHeader(Qt::Vertical, m_table);
    for (QHeaderView* header :
         {static_cast<QHeaderView*>(columnTitles), static_cast<QHeaderView*>(rowTitles)}) {
        header->setSectionsClickable(true);
        header->setHighlightSections(true);
        // A section size of 1 lets the program set very narrow lines.
        header->setMinimumSectionSize(1);
    }
    m_table->setHorizontalHeader(columnTitles);
    m_table->setVerticalHeader(rowTitles);
    // Tooltips for cut text go on the cells and on both title strips.
    InstallCutTextToolTips(m_table);
    InstallCutTextToolTips(columnTitles);
    InstallCutTextToolTips(rowTitles);

    // These triggers match EnableEditing(true).
    m_table->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                             QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked);
    m_table->setDragEnabled(false);
    m_table->setDragDropMode(QAbstractItemView::NoDragDrop);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_table);
    // Focusing the grid focuses the table.
    setFocusProxy(m_table);

    // The table's corner button is taken as the first QAbstractButton among its children.
    if (auto* corner = m_table->findChild<QAbstractButton*>()) {
        corner->installEventFilter(new CCornerPainter(corner, m_corner.get()));
        connect(corner, &QAbstractButton::clicked, this, [this] {
            // A click on the corner button counts only when a corner zone exists, that is, with
            // one fixed row and one fixed column and a nonempty grid.
            if (ZoneOf(0, 0) == Zone::Corner) emit cellClicked(0, 0);
        });
    }

    // Table coordinates are shifted to grid coordinates. Title clicks land in row 0 or column 0,
    // the only fixed line a direction can have.
    connect(m_table, &QTableWidget::cellClicked, this,
            [this](int row, int col) { emit cellClicked(row + m_fixedRows, col + m_fixedCols); });
    connect(columnTitles, &QHeaderView::sectionClicked, this,
            [this](int section) { emit cellClicked(0, section + m_fixedCols); });
    connect(rowTitles, &QHeaderView::sectionClicked, this,
            [this](int section) { emit cellClicked(section + m_fixedRows, 0); });
    connect(m_table->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { emit scrollNotice(WM_GRID_VSCROLL_NOTICE); });
    connect(m_table->horizontalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { emit scrollNotice(WM_GRID_HSCROLL_NOTICE); });

    // Builds the table for the initial counts.
    ApplyShape();
}

CGridCtrl::~CGridCtrl() = default;

// Reparents, places and shows the widget and takes the new id; always reports success.
bool CGridCtrl::Create(const QRect& rect, QWidget* parent, int id) {
    setParent(parent);
    setGeometry(rect);
    m_id = id;
    show();
    return true;
}

QTableWidget* CGridCtrl::TableWidget() const {
    return m_table;
}

// ---- shape -------------------------------------------------------------------------------

CGridCtrl::Zone CGridCtrl::ZoneOf(int row, int col) const {
    // Example with one fixed row and one fixed column: (0, 0) is Corner, (0, 3) ColumnTitle, (2,
    // 0) RowTitle and (2, 3) Cell.
    if (row < 0 || col < 0 || row >= m_rows || col >= m_cols) return Zone::Outside;
    if (row < m_fixedRows && col < m_fixedCols) return Zone::Corner;
    if (row < m_fixedRows) return Zone::ColumnTitle;
    if (col < m_fixedCols) return Zone::RowTitle;
    return Zone::Cell;
}

void CGridCtrl::ApplyShape() {
    // The table holds only the scrolling lines. The clamp covers a fixed count larger than the
    // total.
    m_table->setRowCount(std::max(0, m_rows - m_fixedRows));
    m_table->setColumnCount(std::max(0, m_cols - m_fixedCols));
    // A title strip shows only when a fixed line exists and the grid has lines in that direction.
    m_table->horizontalHeader()->setVisible(m_fixedRows > 0 && m_rows > 0);
    m_table->verticalHeader()->setVisible(m_fixedCols > 0 && m_cols > 0);
    // New sections need their blank items before geometry is updated.
    FillHeaderItems();
    m_table->UpdateGeometriesNow();
}

// Every header section gets an item of its own, so an untitled section shows nothing instead of
// the table's default numbering.
void CGridCtrl::FillHeaderItems() {
    // Existing items are kept; only sections without one get a new CGridItem.
    for (int c = 0; c < m_table->columnCount(); ++c)
        if (!m_table->horizontalHeaderItem(c)) m_table->setHorizontalHeaderItem(c, new CGridItem(this));
    for (int r = 0; r < m_table->rowCount(); ++r)
        if (!m_table->verticalHeaderItem(r)) m_table->setVerticalHeaderItem(r, new CGridItem(this));
}

void CGridCtrl::SetRowCount(int rows) {
    // A negative count becomes 0.
    m_rows = std::max(0, rows);
    ApplyShape();
}

void CGridCtrl::SetColumnCount(int cols) {
    m_cols = std::max(0, cols);
    ApplyShape();
}

void CGridCtrl::SetFixedRowCount(int rows) {
    // Only 0 or 1 fixed rows are supported, so SetFixedRowCount(3) gives 1.
    ChangeFixedCounts(std::clamp(rows, 0, 1), m_fixedCols);
}

void CGridCtrl::SetFixedColumnCount(int cols) {
    ChangeFixedCounts(m_fixedRows, std::clamp(cols, 0, 1));
}

// The fixed cells live in other places than the scrolling cells, so a new fixed count moves
// every cell's text, image and state to where its grid coordinates now live.
void CGridCtrl::ChangeFixedCounts(int fixedRows, int fixedCols) {
    // Same counts: nothing moves.
    if (fixedRows == m_fixedRows && fixedCols == m_fixedCols) return;
    struct SavedCell {
        QString text;
        int image;
        unsigned state;
    };
    // Saved row by row, m_rows * m_cols entries, while the getters still map with the old fixed
    // counts.
    std::vector<SavedCell> saved;
    saved.reserve(static_cast<size_t>(m_rows) * static_cast<size_t>(m_cols));
    for (int r = 0; r < m_rows; ++r)
        for (int c = 0; c < m_cols; ++c)
            saved.push_back({GetItemText(r, c), GetItemImage(r, c), GetItemState(r, c)});

    // clear() drops the table and header items; the corner item is not the table's, so its roles
    // are reset apart.
    m_table->clear();
    m_table->setRowCount(0);
    m_table->setColumnCount(0);
    for (int role : {int(Qt::DisplayRole), kImageRole, kStateRole})
        m_corner->setData(role, QVariant());
    // The new counts are set before ApplyShape and the restore, so the setters below map with the
    // new layout.
    m_fixedRows = fixedRows;
    m_fixedCols = fixedCols;
    ApplyShape();

    // Read back in the same row-major order as saved, one entry per cell. Only non-default values
    // are written, so empty cells get no items.
    auto it = saved.begin();
    for (int r = 0; r < m_rows; ++r)
        for (int c = 0; c < m_cols; ++c, ++it) {
            if (!it->text.isEmpty()) SetItemText(r, c, it->text);
            if (it->image >= 0) SetItemImage(r, c, it->image);
            if (it->state != kStateNormal) SetItemState(r, c, it->state);
        }
}

void CGridCtrl::SetColumnWidth(int col, int width) {
    // Out-of-range columns are ignored, and the getter returns 0 for them.
    if (col >= 0 && col < m_cols) m_table->SetLineExtent(true, col, m_fixedCols, width);
}

int CGridCtrl::GetColumnWidth(int col) const {
    return col >= 0 && col < m_cols ? m_table->LineExtent(true, col, m_fixedCols) : 0;
}

void CGridCtrl::SetRowHeight(int row, int height) {
    if (row >= 0 && row < m_rows) m_table->SetLineExtent(false, row, m_fixedRows, height);
}

int CGridCtrl::GetRowHeight(int row) const {
    return row >= 0 && row < m_rows ? m_table->LineExtent(false, row, m_fixedRows) : 0;
}

// ---- cells -------------------------------------------------------------------------------

QTableWidgetItem* CGridCtrl::ItemAt(int row, int col) const {
    // Returns null outside the grid and for a scrolling cell that has no item yet.
    switch (ZoneOf(row, col)) {
    case Zone::Corner:
        return m_corner.get();
    case Zone::ColumnTitle:
        return m_table->horizontalHeaderItem(col - m_fixedCols);
    case Zone::RowTitle:
        return m_table->verticalHeaderItem(row - m_fixedRows);
    case Zone::Cell:
        return m_table->item(row - m_fixedRows, col - m_fixedCols);
    case Zone::Outside:
        break;
    }
    return nullptr;
}

// Only scrolling cells are created here. Titles rely on FillHeaderItems and the corner always
// exists, so the setters do nothing where this returns null.
QTableWidgetItem* CGridCtrl::EnsureItem(int row, int col) {
    QTableWidgetItem* item = ItemAt(row, col);
    if (!item && ZoneOf(row, col) == Zone::Cell) {
        item = m_table->itemPrototype()->clone();
        m_table->setItem(row - m_fixedRows, col - m_fixedCols, item);
    }
    return item;
}

void CGridCtrl::SetItemText(int row, int col, const QString& text) {
    if (QTableWidgetItem* item = EnsureItem(row, col)) {
        item->setText(text);
        // The corner is painted by CCornerPainter on the button, which the table's own repaint
        // does not cover.
        if (item == m_corner.get()) Invalidate();
    }
}

QString CGridCtrl::GetItemText(int row, int col) const {
    const QTableWidgetItem* item = ItemAt(row, col);
    return item ? item->text() : QString();
}

// The state is stored whole, and its read-only bit clears the editable flag, so the view opens no
// editor there.
void CGridCtrl::ApplyItemState(QTableWidgetItem* item, unsigned state) const {
    item->setData(kStateRole, state);
    Qt::ItemFlags flags = item->flags();
    flags.setFlag(Qt::ItemIsEditable, (state & kStateReadOnly) == 0);
    item->setFlags(flags);
}

void CGridCtrl::SetItemState(int row, int col, unsigned state) {
    if (QTableWidgetItem* item = EnsureItem(row, col)) ApplyItemState(item, state);
}

unsigned CGridCtrl::GetItemState(int row, int col) const {
    const QTableWidgetItem* item = ItemAt(row, col);
    return item ? item->data(kStateRole).toUInt() : kStateNormal;
}

bool CGridCtrl::IsCellEditable(int row, int col) const {
    // False for titles and the corner, when grid-wide editing is off, and for read-only cells.
    return m_editable && ZoneOf(row, col) == Zone::Cell && (GetItemState(row, col) & kStateReadOnly) == 0;
}

void CGridCtrl::SetImageList(const QList<QPixmap>& images) {
    QList<QIcon> icons;
    icons.reserve(images.size());
    for (const QPixmap& pixmap : images)
        icons.append(QIcon(pixmap));
    // The first pixmap sets the icon size; an empty list keeps the current size.
    if (!images.isEmpty()) m_table->setIconSize(images.front().size());
    SetImageList(icons);
}

void CGridCtrl::SetImageList(const QList<QIcon>& images) {
    m_images = images;
    // Icons are resolved at paint time, so a repaint is enough to show the new list.
    Invalidate();
}

void CGridCtrl::SetItemImage(int row, int col, int image) {
    if (QTableWidgetItem* item = EnsureItem(row, col)) {
        // A negative index removes the role, and GetItemImage then returns -1.
        item->setData(kImageRole, image >= 0 ? QVariant(image) : QVariant());
        if (item == m_corner.get()) Invalidate();
    }
}

int CGridCtrl::GetItemImage(int row, int col) const {
    const QTableWidgetItem* item = ItemAt(row, col);
    if (!item) return -1;
    const QVariant image = item->data(kImageRole);
    return image.isValid() ? image.toInt() : -1;
}

void CGridCtrl::EnableEditing(bool enable) {
    m_editable = enable;
    // Turning editing off removes every edit trigger; cut and paste check m_editable themselves.
    m_table->setEditTriggers(enable
                                 ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                       QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked
                                 : QAbstractItemView::NoEditTriggers);
}

void CGridCtrl::SetSwallowEnterEscape(bool swallow) {
    // Read on every key by the table and by the delegate's editor filter.
    m_swallowEnterEscape = swallow;
}

void CGridCtrl::Invalidate() {
    m_table->viewport()->update();
    m_table->horizontalHeader()->viewport()->update();
    m_table->verticalHeader()->viewport()->update();
    // The corner button is repainted apart from the viewports.
    if (auto* corner = m_table->findChild<QAbstractButton*>()) corner->update();
}

// ---- focus, selection, geometry ------------------------------------------------------------

CCellID CGridCtrl::GetFocusCell() const {
    // The current index is in table coordinates, so a fixed cell is never the focus cell.
    const QModelIndex current = m_table->currentIndex();
    if (!current.isValid()) return {};
    return {current.row() + m_fixedRows, current.column() + m_fixedCols};
}

void CGridCtrl::SetFocusCell(int row, int col) {
    // Only scrolling cells can take the focus; other coordinates are ignored.
    if (ZoneOf(row, col) == Zone::Cell) m_table->setCurrentCell(row - m_fixedRows, col - m_fixedCols);
}

void CGridCtrl::SetSelectedRange(int minRow, int minCol, int maxRow, int maxCol) {
    m_table->clearSelection();
    // Clamped to the scrolling cells. Example with one fixed row and four rows: rows 0 to 5 become
    // grid rows 1 to 3, which are table rows 0 to 2. The old selection is cleared even if the
    // range ends up empty.
    minRow = std::max(minRow, m_fixedRows);
    minCol = std::max(minCol, m_fixedCols);
    maxRow = std::min(maxRow, m_rows - 1);
    maxCol = std::min(maxCol, m_cols - 1);
    if (minRow > maxRow || minCol > maxCol) return;
    m_table->setRangeSelected(QTableWidgetSelectionRange(minRow - m_fixedRows, minCol - m_fixedCols,
                                                         maxRow - m_fixedRows, maxCol - m_fixedCols),
                              true);
}

bool CGridCtrl::IsCellSelected(int row, int col) const {
    if (ZoneOf(row, col) != Zone::Cell) return false;
    return m_table->selectionModel()->isSelected(
        m_table->model()->index(row - m_fixedRows, col - m_fixedCols));
}

void CGridCtrl::EnsureVisible(int row, int col) {
    // An empty table has nothing to scroll to.
    if (m_table->rowCount() == 0 || m_table->columnCount() == 0) return;
    if (row < 0 || col < 0 || row >= m_rows || col >= m_cols) return;
    // A fixed coordinate is always in view; keep the scroll position along it.
    const int tableRow = row < m_fixedRows ? std::max(0, m_table->rowAt(0)) : row - m_fixedRows;
    const int tableCol = col < m_fixedCols ? std::max(0, m_table->columnAt(0)) : col - m_fixedCols;
    m_table->scrollTo(m_table->model()->index(tableRow, tableCol));
}

// The rectangle is in the grid widget's coordinates. Title rectangles span the title viewport's
// thickness, and out-of-grid coordinates give an empty rectangle.
QRect CGridCtrl::GetCellRect(int row, int col) const {
    const QHeaderView* columnTitles = m_table->horizontalHeader();
    const QHeaderView* rowTitles = m_table->verticalHeader();
    switch (ZoneOf(row, col)) {
    case Zone::Corner: {
        const QAbstractButton* corner = m_table->findChild<QAbstractButton*>();
        if (!corner) return {};
        return QRect(corner->mapTo(this, QPoint(0, 0)), corner->size());
    }
    case Zone::ColumnTitle: {
        const int section = col - m_fixedCols;
        const QPoint origin =
            columnTitles->viewport()->mapTo(this, QPoint(columnTitles->sectionViewportPosition(section), 0));
        return QRect(origin, QSize(columnTitles->sectionSize(section), columnTitles->viewport()->height()));
    }
    case Zone::RowTitle: {
        const int section = row - m_fixedRows;
        const QPoint origin =
            rowTitles->viewport()->mapTo(this, QPoint(0, rowTitles->sectionViewportPosition(section)));
        return QRect(origin, QSize(rowTitles->viewport()->width(), rowTitles->sectionSize(section)));
    }
    case Zone::Cell: {
        const QRect rect = m_table->visualRect(m_table->model()->index(row - m_fixedRows, col - m_fixedCols));
        return rect.translated(m_table->viewport()->mapTo(this, QPoint(0, 0)));
    }
    case Zone::Outside:
        break;
    }
    return {};
}

CCellID CGridCtrl::GetCellFromPt(const QPoint& point) const {
    // childAt returns the deepest child, which is compared with each viewport and the corner
    // button.
    const QWidget* target = childAt(point);
    if (!target) return {};
    const QPoint local = target->mapFrom(this, point);
    const QHeaderView* columnTitles = m_table->horizontalHeader();
    const QHeaderView* rowTitles = m_table->verticalHeader();
    if (target == m_table->viewport()) {
        const QModelIndex index = m_table->indexAt(local);
        if (index.isValid()) return {index.row() + m_fixedRows, index.column() + m_fixedCols};
    } else if (target == columnTitles->viewport()) {
        const int section = columnTitles->logicalIndexAt(local);
        // Column titles are row 0, the only fixed row there can be.
        if (section >= 0) return {0, section + m_fixedCols};
    } else if (target == rowTitles->viewport()) {
        const int section = rowTitles->logicalIndexAt(local);
        if (section >= 0) return {section + m_fixedRows, 0};
    } else if (target == m_table->findChild<QAbstractButton*>() && ZoneOf(0, 0) == Zone::Corner) {
        return {0, 0};
    }
    return {};
}

// ---- clipboard ---------------------------------------------------------------------------

void CGridCtrl::OnEditCopy() {
    // Copies the bounding box of the selection, or the current cell if nothing is selected, rows
    // joined by newlines and cells by tabs. Unselected cells inside the box copy as empty.
    // Example: selecting a at (0, 0) and b at (1, 2) copies "a\t\t" and "\t\tb". Only table items
    // are read, so fixed cells are never copied.
    const QModelIndexList selected = m_table->selectionModel()->selectedIndexes();
    QModelIndexList cells = selected;
    if (cells.isEmpty() && m_table->currentIndex().isValid()) cells.append(m_table->currentIndex());
    if (cells.isEmpty()) return;
    int top = cells.front().row(), bottom = top, left = cells.front().column(), right = left;
    for (const QModelIndex& index : cells) {
        top = std::min(top, index.row());
        bottom = std::max(bottom, index.row());
        left = std::min(left, index.column());
        right = std::max(right, index.column());
    }
    QStringList lines;
    for (int r = top; r <= bottom; ++r) {
        QStringList fields;
        for (int c = left; c <= right; ++c) {
            const QTableWidgetItem* item = m_table->item(r, c);
            // When the current cell stands in for an empty selection, selected is empty and that
            // one cell counts.
            const bool inSelection =
                selected.isEmpty() || m_table->selectionModel()->isSelected(m_table->model()->index(r, c));
            fields.append(item && inSelection ? item->text() : QString());
        }
        lines.append(fields.join(QLatin1Char('\t')));
    }
    QGuiApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
}

void CGridCtrl::OnEditCut() {
    // With editing off not even the copy runs.
    if (!m_editable) return;
    OnEditCopy();
    QModelIndexList selected = m_table->selectionModel()->selectedIndexes();
    // Sorted by row, then column, so endEdit comes in reading order.
    std::sort(selected.begin(), selected.end(), [](const QModelIndex& a, const QModelIndex& b) {
        return a.row() != b.row() ? a.row() < b.row() : a.column() < b.column();
    });
    for (const QModelIndex& index : selected) {
        const int row = index.row() + m_fixedRows;
        const int col = index.column() + m_fixedCols;
        // Read-only and already empty cells are skipped, so endEdit reports only real changes.
        if (!IsCellEditable(row, col) || GetItemText(row, col).isEmpty()) continue;
        SetItemText(row, col, QString());
        // The origin is set only around the emit, so directly connected slots can read it;
        // afterwards it is back to Typed.
        m_editOrigin = EditOrigin::Cut;
        emit endEdit(row, col);
        m_editOrigin = EditOrigin::Typed;
    }
}

void CGridCtrl::OnEditPaste() {
    PasteText(QGuiApplication::clipboard()->text());
}

void CGridCtrl::PasteText(const QString& text) {
    // Line i goes to row focus.row + i and field j to column focus.col + j. Example:
    // "a\tb\r\nc\r\n" at (2, 1) sets (2, 1) = a, (2, 2) = b and (3, 1) = c.
    const CCellID focus = GetFocusCell();
    if (!m_editable || !focus.IsValid() || text.isEmpty()) return;
    QStringList lines = text.split(QLatin1Char('\n'));
    // A final newline would leave an empty last line; it is dropped so it writes nothing.
    if (lines.size() > 1 && lines.back().isEmpty()) lines.removeLast();
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        // A trailing carriage return is removed so CRLF text pastes like LF text.
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        const QStringList fields = line.split(QLatin1Char('\t'));
        for (int j = 0; j < fields.size(); ++j) {
            const int row = focus.row + i;
            const int col = focus.col + j;
            // Fields past the grid's edge, read-only cells and unchanged texts are skipped without
            // an endEdit.
            if (!IsCellEditable(row, col) || GetItemText(row, col) == fields[j]) continue;
            SetItemText(row, col, fields[j]);
            m_editOrigin = EditOrigin::Paste;
            emit endEdit(row, col);
            m_editOrigin = EditOrigin::Typed;
        }
    }
}
