// The mode pages "位置模式", "转矩模式" and "速度模式": a small table of the PA parameters that matter
// for one control mode, edited in place (or picked from a drop-down list for the servo enable and
// the control mode), with the explanation of the parameter last clicked beside it. The three pages
// are one class driven by a per-page table.
#pragma once

#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>

#include "link/WriteSource.h"
#include "parameters_ui/PageEdits.h"
#include "widgets/GridCtrl.h"
#include "uibase/Pages.h"

class QComboBox;
class QLabel;

// Control ids of the pages' controls.
constexpr int IDC_MODE_GRID = 20000;

// One key parameter: a grid row of a mode page.
struct ModeKeyParameter {
    const char* numberText; // column 0, "PA53"
    const char* nameText;   // column 1, "伺服使能"
    int catalogueRow;       // row in the PA catalogue and value store
    int32_t minimum;        // the page's own range for edits
    int32_t maximum;
};

// Everything that sets one mode page apart from the other two.
struct ModePageTable {
    ModePageKind kind;
    const char* caption; // tab caption
    int dialogResource;  // 314, 318, 319
    QSize dialogSize;    // client size of the dialog template, dialog units
    int explanationId;   // control id of the explanation text
    int choiceListId;    // control id of the choice list
    const ModeKeyParameter* keys;
    int keyCount;              // grid rows below the title row
    int choiceOffsetX;         // the choice list sits at cell left + this ...
    int choiceOffsetY;         // ... and cell top + this
    int choiceWidthShortfall;  // its width is page width / 7 - this
    bool queueBeforeConnected; // queue the write even before a port was ever opened
};

const ModePageTable& GetModePageTable(ModePageKind kind);

// The value texts of grid rows 1 and 2; the item index is the value.
const QStringList& ServoEnableTexts(); // PA-53
const QStringList& ControlModeTexts(); // PA-4

class CDlgModePage : public CValuePage {
    Q_OBJECT

  public:
    CDlgModePage(const ModePageTable& table, QWidget* parent);
    ~CDlgModePage() override;

    // Page contract of the view.
    void Layout(const QRect& rect) override { LayoutPage(rect); }
    void RefreshDifferenceMarks() override;

    // Creates and fills the grid unless it exists, then prepares the choice list.
    void InitGrid();
    // Fills the value column from the value store.
    void RefreshValues() override;
    // Places grid and explanation text in the page's own client area; the rectangle is not used.
    void LayoutPage(const QRect& rect);
    // Takes over the value of grid row row (clamped, stored, written, shown). Always 1.
    int CommitValueCell(int row);
    // Stores value for key parameter index (grid row - 1) and queues its write, recorded as
    // made by source.
    void WriteKeyParameter(int32_t value, int index, WriteSource source);

    const ModePageTable& Table() const { return m_table; }
    // The page's controls by control id: the grid, the explanation text and the choice list.
    QWidget* GetDlgItem(int id) const;
    CGridCtrl* Grid() const { return m_grid; }
    QLabel* ExplanationText() const { return m_explanation; }
    QComboBox* ChoiceList() const { return m_choiceList; }
    CCellID LastClickedCell() const { return m_lastClicked; }
    // True while the choice list was opened on grid row row (1 or 2) and not yet taken over.
    bool IsChoicePending(int row) const;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    // The history's rows are key parameter indices of this page.
    void UndoEdit(const ParameterEdit& edit) override;
    void OnCellClicked(int row, int col);
    void OnEndEdit(int row, int col);
    // The value text of grid row row (1 or 2) for a stored value: its list item, or the number
    // when the value has none.
    QString ListValueText(int row, int32_t value) const;
    const QStringList& ListOfRow(int row) const;
    void OpenChoiceList(int row);
    // Stores value for key parameter index and queues its write.
    void ApplyKeyValue(int32_t value, int index, WriteSource source);

    const ModePageTable& m_table;
    QStringList m_explanations; // per key parameter, in table order
    CGridCtrl* m_grid = nullptr;
    QLabel* m_explanation = nullptr;
    QComboBox* m_choiceList = nullptr;
    CCellID m_lastClicked;
    bool m_pendingRow1 = false;
    bool m_pendingRow2 = false;
};

// "位置模式", dialog 314.
class CDlgPage5 : public CDlgModePage {
    Q_OBJECT
  public:
    explicit CDlgPage5(QWidget* parent);
};

// "转矩模式", dialog 318.
class CDlgPage6 : public CDlgModePage {
    Q_OBJECT
  public:
    explicit CDlgPage6(QWidget* parent);
};

// "速度模式", dialog 319.
class CDlgPage7 : public CDlgModePage {
    Q_OBJECT
  public:
    explicit CDlgPage7(QWidget* parent);
};
