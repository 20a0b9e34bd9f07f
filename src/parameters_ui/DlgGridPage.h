// The parameter grid pages "参数P3", "参数P4" and "参数PA": one editable grid row per catalogue row
// of a group (number, name, value, range, factory default) and, to its right, the explanation of
// the row last clicked. An edited value is clamped into its row's range, stored, shown and, once
// a port has been opened in this run, written to the drive at the head of the command queue.
#pragma once

#include <QRect>
#include <QSize>

#include "link/WriteSource.h"
#include "parameters/Catalogue.h"
#include "parameters_ui/PageEdits.h"

class CGridCtrl;
class QPlainTextEdit;

// Control ids of the page.
constexpr int IDC_GRID_PAGE_DESCRIPTION = 1001; // the description field
constexpr int IDC_GRID_PAGE_GRID = 20000;       // the grid control

// What tells the three pages apart.
struct GridPageTraits {
    ParameterGroup group;
    int dialogResource;   // 310, 312, 313
    QSize dialogSize;     // the dialog template's size in dialog units
    int firstColumnWidth; // width of the number column until the first layout
};

class CDlgGridPage : public CValuePage {
    Q_OBJECT

  public:
    CDlgGridPage(const GridPageTraits& traits, QWidget* parent);
    ~CDlgGridPage() override;

    void RefreshDifferenceMarks() override;
    // The view's layout call after it moved the page. The grid page always fills its own client
    // area (as on every size change), so the rectangle given is not used.
    void Layout(const QRect& /*rect*/) override { LayoutPage(width(), height()); }

    // Creates and fills the grid the first time; later calls do nothing.
    void InitGrid();
    // Writes every value cell from the value store and repaints the grid.
    void RefreshValues() override;
    // The end of an edit of grid cell (row, col): parses, clamps, stores, shows and (when a port
    // has been opened) queues the write of the value in column 2 of that row. Answers 0.
    long CommitValueCell(int row, int col);
    // Grid on the left two thirds of a client area of width cx and height cy, description on the
    // rest.
    void LayoutPage(int cx, int cy);

    ParameterGroup Group() const { return m_traits.group; }
    int DialogResource() const { return m_traits.dialogResource; }
    CGridCtrl* Grid() const { return m_grid; }
    QPlainTextEdit* DescriptionField() const { return m_description; }

    // The number a value cell's text stands for: leading white space skipped, an optional sign and
    // the decimal digits after it, anything else ends the number; no digits give 0. Numbers
    // beyond 64 bits saturate, so clamping into a row's range still gives the nearer end.
    static int64_t ParseCellNumber(const QString& text);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void UndoEdit(const ParameterEdit& edit) override;
    // Stores value for catalogue row and, once a port has been opened, queues its write.
    void ApplyValue(int catalogueRow, int32_t value, WriteSource source);
    void OnGridClick(int row, int col);
    void OnGridBeginEdit(int row, int col, bool* allow);
    long OnGridScrollNotice(int message);

    GridPageTraits m_traits;
    int m_rowCount; // catalogue rows of the group
    CGridCtrl* m_grid = nullptr;
    QPlainTextEdit* m_description = nullptr;
};

// "参数P3": group P3, dialog resource 310.
class CDlgPage1 : public CDlgGridPage {
    Q_OBJECT

  public:
    enum { IDD = 310 };
    explicit CDlgPage1(QWidget* parent = nullptr);
};

// "参数P4": group P4, dialog resource 312.
class CDlgPage2 : public CDlgGridPage {
    Q_OBJECT

  public:
    enum { IDD = 312 };
    explicit CDlgPage2(QWidget* parent = nullptr);
};

// "参数PA": group PA, dialog resource 313. Editing PA-60 (soft reset) stops monitoring before the
// write goes out.
class CDlgPage3 : public CDlgGridPage {
    Q_OBJECT

  public:
    enum { IDD = 313 };
    explicit CDlgPage3(QWidget* parent = nullptr);
};
