// The editable grid control of the pages: text cells with images and a read-only flag, one fixed
// title row and one fixed first column that stay in view while the cells scroll, in-place editing
// with begin-edit and end-edit notifications, and the grid's own copy, cut and paste.
//
// Cells are addressed in grid coordinates, fixed cells included: with one fixed row and one fixed
// column, (0, c) is the title of column c, (r, 0) the title of row r and (0, 0) the corner cell.
// Inside, the titles live in the headers of a table widget (so they never scroll away) and grid
// cell (r, c) is table cell (r - fixed rows, c - fixed columns).
#pragma once

#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QWidget>

#include <memory>

class QAbstractItemView;
class QTableWidget;
class QTableWidgetItem;

// Cells (and header sections, for a header view) whose text the view cuts short show their
// whole text as a tooltip; a cell with a tooltip of its own keeps it. Every grid does this for
// its cells and titles; other item views call it.
void InstallCutTextToolTips(QAbstractItemView* view);
// The text the tooltip shows at pos (viewport coordinates) of such a view: the whole text of a
// cell or section that is cut short, else empty.
QString CutTextToolTipAt(const QAbstractItemView* view, const QPoint& pos);

// The scroll notices the grid hands its parent after the cells scrolled (both parameters 0).
constexpr int WM_GRID_VSCROLL_NOTICE = 2024;
constexpr int WM_GRID_HSCROLL_NOTICE = 2025;

// A cell position in grid coordinates; (-1, -1) is no cell.
struct CCellID {
    int row = -1;
    int col = -1;
    bool IsValid() const { return row >= 0 && col >= 0; }
    bool operator==(const CCellID&) const = default;
};

class CGridTable;
class CGridItemDelegate;

class CGridCtrl : public QWidget {
    Q_OBJECT

  public:
    // Per-cell state flags.
    enum ItemState : unsigned {
        kStateNormal = 0,
        kStateReadOnly = 0x0040, // never edited, pasted into or emptied by cut
    };

    explicit CGridCtrl(QWidget* parent = nullptr, int id = 0);
    ~CGridCtrl() override;

    // Places the grid as a visible child of parent with rectangle rect and control id id.
    bool Create(const QRect& rect, QWidget* parent, int id);
    int GetDlgCtrlID() const { return m_id; }
    void SetDlgCtrlID(int id) { m_id = id; }

    // Shape. Counts include the fixed rows and columns. At most one fixed row and one fixed
    // column are kept (larger counts are taken as one); the cell texts, images and states stay
    // with their grid coordinates when a fixed count changes.
    void SetRowCount(int rows);
    void SetColumnCount(int cols);
    void SetFixedRowCount(int rows);
    void SetFixedColumnCount(int cols);
    int GetRowCount() const { return m_rows; }
    int GetColumnCount() const { return m_cols; }
    int GetFixedRowCount() const { return m_fixedRows; }
    int GetFixedColumnCount() const { return m_fixedCols; }

    void SetColumnWidth(int col, int width);
    int GetColumnWidth(int col) const;
    void SetRowHeight(int row, int height);
    int GetRowHeight(int row) const;

    // Cells. Out-of-range coordinates are ignored (setters) or give empty results (getters).
    void SetItemText(int row, int col, const QString& text);
    QString GetItemText(int row, int col) const;
    void SetItemState(int row, int col, unsigned state);
    unsigned GetItemState(int row, int col) const;
    bool IsCellEditable(int row, int col) const;
    bool IsCellFixed(int row, int col) const { return row < m_fixedRows || col < m_fixedCols; }

    // Images: a list set once, and per cell an index into it (-1 for none).
    void SetImageList(const QList<QPixmap>& images);
    void SetImageList(const QList<QIcon>& images);
    const QList<QIcon>& GetImageList() const { return m_images; }
    void SetItemImage(int row, int col, int image);
    int GetItemImage(int row, int col) const;

    void EnableEditing(bool enable);
    bool IsEditable() const { return m_editable; }
    // Kept as a flag only: the grid offers no drag and drop of cells.
    void EnableDragAndDrop(bool enable) { m_dragAndDrop = enable; }
    bool GetDragAndDrop() const { return m_dragAndDrop; }

    // Discards Enter and Escape key presses in the grid and its in-place editor: the editor stays
    // open, nothing is committed or cancelled, and the keys never reach the parent. Off by default
    // (Enter commits, Escape cancels).
    void SetSwallowEnterEscape(bool swallow);
    bool GetSwallowEnterEscape() const { return m_swallowEnterEscape; }

    // Repaints the cells and the fixed cells.
    void Invalidate();
    void Refresh() { Invalidate(); }

    // Focus cell and selection (non-fixed cells only).
    CCellID GetFocusCell() const;
    void SetFocusCell(int row, int col);
    void SetSelectedRange(int minRow, int minCol, int maxRow, int maxCol);
    bool IsCellSelected(int row, int col) const;
    void EnsureVisible(int row, int col);
    // The rectangle of a cell in this widget's coordinates (empty when out of range).
    QRect GetCellRect(int row, int col) const;
    // The cell under a point in this widget's coordinates; (-1, -1) outside the cells.
    CCellID GetCellFromPt(const QPoint& point) const;

    // The grid's own clipboard commands (also on Ctrl+C, Ctrl+X and Ctrl+V).
    // Copy: the selected cells' rectangle as tab-separated columns and newline-separated rows.
    void OnEditCopy();
    // Cut: copies, then empties every editable selected cell; one end-edit per changed cell.
    void OnEditCut();
    // Paste: the clipboard's text, tab-separated columns and newline-separated rows, into the
    // editable cells from the focus cell on; one end-edit per changed cell.
    void OnEditPaste();
    void PasteText(const QString& text);

    // What made the change an endEdit reports: typing in the cell, a paste or a cut. Valid while
    // the endEdit signal is delivered.
    enum class EditOrigin { Typed, Paste, Cut };
    EditOrigin CurrentEditOrigin() const { return m_editOrigin; }

    // The table inside, for focus handling and tests.
    QTableWidget* TableWidget() const;

  signals:
    // A mouse click on a cell, a fixed cell included; (-1, -1) for a click outside the cells.
    void cellClicked(int row, int col);
    // An in-place edit is about to start. A receiver that clears *allow keeps the editor closed;
    // receivers that only take (row, col) let every edit start.
    void beginEdit(int row, int col, bool* allow);
    // An edit (in-place, paste or cut) changed the text of a cell; the cell holds the new text.
    void endEdit(int row, int col);
    // The cells scrolled: WM_GRID_VSCROLL_NOTICE (2024) vertically, WM_GRID_HSCROLL_NOTICE (2025)
    // horizontally.
    void scrollNotice(int message);

  private:
    EditOrigin m_editOrigin = EditOrigin::Typed;
    friend class CGridTable;
    friend class CGridItemDelegate;

    enum class Zone { Outside, Corner, ColumnTitle, RowTitle, Cell };
    Zone ZoneOf(int row, int col) const;
    QTableWidgetItem* ItemAt(int row, int col) const;
    QTableWidgetItem* EnsureItem(int row, int col);
    void ApplyShape();
    void FillHeaderItems();
    void ChangeFixedCounts(int fixedRows, int fixedCols);
    void ApplyItemState(QTableWidgetItem* item, unsigned state) const;

    CGridTable* m_table = nullptr;
    CGridItemDelegate* m_delegate = nullptr;
    std::unique_ptr<QTableWidgetItem> m_corner;
    QList<QIcon> m_images;
    int m_id = 0;
    int m_rows = 0;
    int m_cols = 0;
    int m_fixedRows = 0;
    int m_fixedCols = 0;
    bool m_editable = true;
    bool m_dragAndDrop = false;
    bool m_swallowEnterEscape = false;
};
