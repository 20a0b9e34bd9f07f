/*
 * Shared support for the editable parameter pages: marking value cells, keeping edit batches and
 * undoing them. MarkDifference sets a cell's background, text colour and tooltip from the
 * row-failure store, the drive values and the parameter store. The Has… functions read those marks
 * back by comparing brush style and colour. CEditHistory groups the edits of one event into a
 * batch that a zero-delay timer closes. CValuePage owns one history and a Ctrl+Z shortcut;
 * UndoLastEdit hands the newest batch's edits, newest first, to the page's UndoEdit and then
 * refreshes once.
 */
#include "parameters_ui/PageEdits.h"

#include <QKeySequence>
#include <QStringList>
#include <QShortcut>
#include <QTableWidget>
#include <QTimer>

#include "drive/LinkStatus.h"
#include "parameters/DriveValues.h"
#include "widgets/DialogKeys.h"
#include "widgets/GridCtrl.h"

const QColor kDifferenceColour(255, 214, 153);
const QColor kFailureColour(204, 0, 0);
const QColor kNotReadColour(150, 150, 150);

namespace {

// Grid coordinates count the fixed header rows and columns, table items do not: with one fixed row
// and one fixed column, grid cell (3, 2) is item (2, 1). Null for a null grid or a fixed cell, and
// also when the table has no item there.
QTableWidgetItem* CellItem(CGridCtrl* grid, int gridRow, int gridCol) {
    if (!grid || grid->IsCellFixed(gridRow, gridCol)) return nullptr;
    return grid->TableWidget()->item(gridRow - grid->GetFixedRowCount(),
                                     gridCol - grid->GetFixedColumnCount());
}

} // namespace

void MarkDifference(CGridCtrl* grid, int gridRow, int gridCol, ParameterGroup group, int row,
                    const std::function<QString(int32_t)>& driveText) {
    QTableWidgetItem* item = CellItem(grid, gridRow, gridCol);
    if (!item) return;
    QStringList tips;
    // An empty cause means no failed write is recorded for the row.
    const std::string cause = g_RowFailures.Cause(group, row);
    if (!cause.empty()) tips << QStringLiteral("写入失败：%1").arg(QString::fromStdString(cause));
    if (g_DriveValues.Differs(g_ParameterValues, group, row)) {
        const int32_t drive = g_DriveValues.Get(group, row);
        item->setBackground(kDifferenceColour);
        tips << QStringLiteral("驱动器中的值：%1").arg(driveText ? driveText(drive) : QString::number(drive));
    } else if (item->background().style() != Qt::NoBrush) {
        item->setBackground(QBrush());
    }
    // A value the drive has not reported in this run is the program's own (a default or a file's
    // value): grey until the drive is read or the value written. A failed write's red comes first.
    const QBrush text = !cause.empty()                      ? QBrush(kFailureColour)
                        : g_DriveValues.IsKnown(group, row) ? QBrush()
                                                            : QBrush(kNotReadColour);
    // Setting foreground and tooltip only on change leaves untouched cells as they are.
    if (item->foreground() != text) item->setForeground(text);
    const QString tip = tips.join(QLatin1Char('\n'));
    if (item->toolTip() != tip) item->setToolTip(tip);
}

bool HasFailureMark(CGridCtrl* grid, int gridRow, int gridCol) {
    QTableWidgetItem* item = CellItem(grid, gridRow, gridCol);
    // A default QBrush has style NoBrush, so an item that was never marked answers false even if
    // its colour happened to match.
    return item && item->foreground().style() != Qt::NoBrush && item->foreground().color() == kFailureColour;
}

bool HasDifferenceMark(CGridCtrl* grid, int gridRow, int gridCol) {
    QTableWidgetItem* item = CellItem(grid, gridRow, gridCol);
    return item && item->background().style() != Qt::NoBrush &&
           item->background().color() == kDifferenceColour;
}

void CEditHistory::Record(ParameterGroup group, int row, int32_t before, int32_t after) {
    // The undo's own writes run while the history is suspended, so they add no batch; a no-op edit
    // adds nothing either.
    if (m_suspended || before == after) return;
    if (!m_batchOpen || m_batches.empty()) {
        m_batches.emplace_back();
        m_batchOpen = true;
        // Every edit of this event (all cells of a paste or a cut) joins this batch.
        QTimer::singleShot(0, this, [this] { m_batchOpen = false; });
        // Keeps at most kMaxBatches: opening the 51st batch drops the oldest one.
        if (static_cast<int>(m_batches.size()) > kMaxBatches) m_batches.erase(m_batches.begin());
    }
    m_batches.back().push_back({group, row, before, after});
}

std::vector<ParameterEdit> CEditHistory::TakeLastBatch() {
    if (m_batches.empty()) return {};
    std::vector<ParameterEdit> batch = std::move(m_batches.back());
    m_batches.pop_back();
    // Closing the batch makes the next Record open a new one rather than append to the older batch
    // now at the back.
    m_batchOpen = false;
    // Reversed so the latest change is undone first: if a batch holds row 5 going 1→2 and then
    // 2→3, undo applies 3→2 and then 2→1, leaving 1.
    return {batch.rbegin(), batch.rend()};
}

WriteSource EditSource(CGridCtrl::EditOrigin origin) {
    switch (origin) {
    case CGridCtrl::EditOrigin::Paste:
        return WriteSource::Paste;
    case CGridCtrl::EditOrigin::Cut:
        return WriteSource::Cut;
    case CGridCtrl::EditOrigin::Typed:
        break;
    }
    // Typed edits, and any origin not listed above, are recorded as grid edits.
    return WriteSource::GridEdit;
}

void InstallUndoShortcut(QWidget* page, const std::function<void()>& undo) {
    auto* shortcut = new QShortcut(QKeySequence::Undo, page);
    // WidgetWithChildrenShortcut makes the shortcut fire while focus is on the page or on any
    // widget inside it.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(shortcut, &QShortcut::activated, page, undo);
}

CValuePage::CValuePage(QWidget* parent) : CPageBase(parent), m_history(new CEditHistory(this)) {
    InstallUndoShortcut(this, [this] { UndoLastEdit(); });
}

void CValuePage::keyPressEvent(QKeyEvent* event) {
    // Keys that SwallowEnterOrEscape reports as handled never reach the base class.
    if (!SwallowEnterOrEscape(event)) CPageBase::keyPressEvent(event);
}

bool CValuePage::UndoLastEdit() {
    const std::vector<ParameterEdit> batch = m_history->TakeLastBatch();
    if (batch.empty()) return false;
    // Every edit of the batch goes back before the single RefreshValues, so the grid is repainted
    // once per undo.
    for (const ParameterEdit& edit : batch)
        UndoEdit(edit);
    RefreshValues();
    return true;
}

bool HasNotReadMark(CGridCtrl* grid, int gridRow, int gridCol) {
    QTableWidgetItem* item = CellItem(grid, gridRow, gridCol);
    // Same test as HasFailureMark, against the grey of a row the drive has not reported.
    return item && item->foreground().style() != Qt::NoBrush && item->foreground().color() == kNotReadColour;
}
