// What the parameter pages share about edits: the mark of a value that differs from the drive's
// last known value, and the history of edit batches that Ctrl+Z takes back.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

#include "link/WriteSource.h"
#include "parameters/Catalogue.h"
#include "uibase/PageBase.h"
#include "widgets/GridCtrl.h"

class QKeyEvent;
class QWidget;

// Background of a value cell whose store value differs from the drive's.
extern const QColor kDifferenceColour;

// Text colour of a value cell whose last write failed.
extern const QColor kFailureColour;
// Text colour of a value cell whose row the drive has not reported in this run.
extern const QColor kNotReadColour;

// Marks grid cell (gridRow, gridCol) when the store's value of (group, row) differs from the
// drive's known value: the difference background and a tooltip with the drive's value (as
// driveText gives it, the number by default). When the row's last write failed (and no write or
// read of it succeeded since), the text is red and the tooltip starts with "写入失败：<cause>";
// otherwise the text is grey while the drive's value of the row is not known. Marks that no
// longer apply are cleared.
void MarkDifference(CGridCtrl* grid, int gridRow, int gridCol, ParameterGroup group, int row,
                    const std::function<QString(int32_t)>& driveText = {});
// True when the cell carries the mark of a failed write.
bool HasFailureMark(CGridCtrl* grid, int gridRow, int gridCol);
// True when the cell carries the difference mark.
bool HasDifferenceMark(CGridCtrl* grid, int gridRow, int gridCol);
// True when the cell's text is grey: the drive's value of its row is not known.
bool HasNotReadMark(CGridCtrl* grid, int gridRow, int gridCol);

// One changed row of an edit batch.
struct ParameterEdit {
    ParameterGroup group;
    int row;
    int32_t before;
    int32_t after;
};

// The edit batches of one page, newest last. Every edit recorded while the window's thread runs
// one event (a typed value, or all cells of one paste or cut) joins the same batch; the batch
// closes when control returns to the event loop.
class CEditHistory : public QObject {
  public:
    static constexpr int kMaxBatches = 50;

    explicit CEditHistory(QObject* parent = nullptr) : QObject(parent) {}

    // Records a changed value (nothing when before equals after).
    void Record(ParameterGroup group, int row, int32_t before, int32_t after);
    bool CanUndo() const { return !m_batches.empty(); }
    int BatchCount() const { return static_cast<int>(m_batches.size()); }
    // Takes the newest batch off the history; its edits in reverse order. Empty when there is
    // none.
    std::vector<ParameterEdit> TakeLastBatch();
    // While set (during an undo), Record does nothing.
    void SetSuspended(bool suspended) { m_suspended = suspended; }

  private:
    std::vector<std::vector<ParameterEdit>> m_batches;
    bool m_batchOpen = false;
    bool m_suspended = false;
};

// The source a page's write is recorded with, from what changed the grid cell.
WriteSource EditSource(CGridCtrl::EditOrigin origin);

// Ctrl+Z on page: calls undo (the shortcut works while focus is anywhere inside the page, except
// in an open cell editor, which undoes its own typing).
void InstallUndoShortcut(QWidget* page, const std::function<void()>& undo);

// A page of parameter values that the user edits (the grid pages and the mode pages): a refresh
// fills its values from the store, and its edits are kept in batches that Ctrl+Z takes back.
class CValuePage : public CPageBase {
  public:
    // Creates the page's edit history and its Ctrl+Z.
    explicit CValuePage(QWidget* parent);

    void Refresh() override { RefreshValues(); }
    // Writes every value cell from the value store.
    virtual void RefreshValues() = 0;
    // Ctrl+Z: takes back the newest edit batch (a typed value, a paste or a cut): the previous
    // values go back into the store and, like an edit, to the drive. False when there is none.
    bool UndoLastEdit();
    CEditHistory* History() const { return m_history; }

  protected:
    // Enter and Escape neither close nor reset the page.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // Puts the value before one edit back, as an edit of that row would.
    virtual void UndoEdit(const ParameterEdit& edit) = 0;

    CEditHistory* m_history;
};
