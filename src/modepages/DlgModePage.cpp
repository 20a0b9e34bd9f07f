#include "modepages/DlgModePage.h"

#include "platform/NumberText.h"
#include "parameters_ui/PageEdits.h"

#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QResizeEvent>
#include <QStyledItemDelegate>

#include <algorithm>
#include <iterator>
#include <new>

#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "parameters/Catalogue.h"
#include "parameters/DriveRows.h"
#include "widgets/DialogUnits.h"
#include "widgets/MessageSeam.h"

namespace {

// Grid rows 1 and 2 take their value from the choice list.
constexpr int kServoEnableGridRow = 1;
constexpr int kControlModeGridRow = 2;
constexpr int kModeValueColumn = 2;

constexpr int kGridRowHeight = 40;
constexpr int kChoiceItemHeight = 35; // list items and the selection field
constexpr int kChoiceFontHeight = 15;

// Where the dialog templates put the explanation text and the choice list (dialog units); the
// page's layout and the first click move them.
const QRect kExplanationTemplateRect(215, 7, 87, 164);
const QRect kChoiceListTemplateRect(133, 67, 48, 30);

const ModeKeyParameter kPositionKeys[] = {
    {"PA53", "伺服使能", 50, 0, 1},
    {"PA4", "控制方式", 4, 0, 6},
    {"PA11", "电机转一圈的指令脉冲数", 10, 0, 30000},
    {"PA14", "位置指令脉冲输入方式", 13, 0, 3},
    {"PA81", "指令脉冲PULS信号滤波", 74, 0, 15},
};

const ModeKeyParameter kTorqueKeys[] = {
    {"PA53", "伺服使能", 50, 0, 1},
    {"PA4", "控制方式", 4, 0, 6},
    {"PA32", "内外转矩指令选择", 31, 0, 2},
    {"PA29", "模拟量转矩指令输入增益", 28, 10, 100},
    {"PA33", "模拟量转矩指令输入方向取反", 32, 0, 1},
    {"PA50", "转矩控制时速度限制", 49, 0, 5000},
};

const ModeKeyParameter kSpeedKeys[] = {
    {"PA53", "伺服使能", 50, 0, 1},
    {"PA4", "控制方式", 4, 0, 6},
    {"PA22", "内外速度指令选择", 21, 0, 5},
    // The drive takes PA-21 as a signed 16-bit number: anything above 6000 would reach it as a
    // different, possibly negative (reversed) jog speed, so the page keeps the drive's own range.
    {"PA21", "JOG运行速度", 20, 0, 6000},
    {"PA40", "加速时间常数", 39, 1, 10000},
    {"PA41", "减速时间常数", 40, 1, 10000},
    {"PA43", "模拟量速度指令输入增益", 42, 10, 3000},
    {"PA44", "模拟量速度指令方向取反", 43, 0, 1},
    {"PA45", "模拟量速度指令零偏补偿", 44, -5000, 5000},
};

const ModePageTable kPageTables[] = {
    {ModePageKind::Position, "位置模式", 314, QSize(309, 182), 1106, 1005, kPositionKeys,
     static_cast<int>(std::size(kPositionKeys)), 2, 2, 10, true},
    {ModePageKind::Torque, "转矩模式", 318, QSize(309, 183), 1016, 1014, kTorqueKeys,
     static_cast<int>(std::size(kTorqueKeys)), 5, 2, 15, false},
    {ModePageKind::Speed, "速度模式", 319, QSize(309, 184), 1106, 1015, kSpeedKeys,
     static_cast<int>(std::size(kSpeedKeys)), 5, 2, 15, false},
};

// List items of a fixed height, so every choice is an easy target.
class CChoiceItemDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(kChoiceItemHeight);
        return size;
    }
};

} // namespace

const ModePageTable& GetModePageTable(ModePageKind kind) {
    for (const ModePageTable& table : kPageTables)
        if (table.kind == kind) return table;
    return kPageTables[0];
}

const QStringList& ServoEnableTexts() {
    static const QStringList texts = {QStringLiteral("0：停止使能"), QStringLiteral("1：强制使能")};
    return texts;
}

const QStringList& ControlModeTexts() {
    static const QStringList texts = {
        QStringLiteral("0：位置控制方式"),         QStringLiteral("1：速度控制方式"),
        QStringLiteral("2：转矩控制方式"),         QStringLiteral("3：位置速度混合控制方式"),
        QStringLiteral("4：位置转矩混合控制方式"), QStringLiteral("5：速度转矩混合控制方式"),
        QStringLiteral("6：编码器调零模式"),
    };
    return texts;
}

CDlgModePage::CDlgModePage(const ModePageTable& table, QWidget* parent) : CValuePage(parent), m_table(table) {
    setObjectName(QString::number(table.dialogResource));
    setFont(DialogFont());
    const QFont dialogFont = font();
    resize(DialogUnitsToPixels(dialogFont, table.dialogSize));

    // The explanations are the PA catalogue's descriptions of the key parameters.
    for (int i = 0; i < table.keyCount; ++i)
        m_explanations.append(
            QString::fromUtf8(GetParameterRow(ParameterGroup::PA, table.keys[i].catalogueRow).description));

    // The controls of the dialog template.
    m_explanation = new QLabel(QStringLiteral("功能介绍"), this);
    m_explanation->setObjectName(QString::number(table.explanationId));
    m_explanation->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_explanation->setWordWrap(true);
    m_explanation->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    m_explanation->setGeometry(DialogUnitsToPixels(dialogFont, kExplanationTemplateRect));

    m_choiceList = new QComboBox(this);
    m_choiceList->setObjectName(QString::number(table.choiceListId));
    m_choiceList->setEditable(false);
    m_choiceList->setGeometry(DialogUnitsToPixels(dialogFont, kChoiceListTemplateRect));
    m_choiceList->hide();

    // Dialog initialisation.
    InitGrid();
    RefreshValues();
}

CDlgModePage::~CDlgModePage() = default;

QWidget* CDlgModePage::GetDlgItem(int id) const {
    if (id == IDC_MODE_GRID) return m_grid;
    if (id == m_table.explanationId) return m_explanation;
    if (id == m_table.choiceListId) return m_choiceList;
    return nullptr;
}

bool CDlgModePage::IsChoicePending(int row) const {
    if (row == kServoEnableGridRow) return m_pendingRow1;
    if (row == kControlModeGridRow) return m_pendingRow2;
    return false;
}

void CDlgModePage::InitGrid() {
    if (!m_grid) {
        try {
            auto* grid = new CGridCtrl(this, IDC_MODE_GRID);
            m_grid = grid;
            grid->Create(rect(), this, IDC_MODE_GRID);
            grid->setFocusPolicy(Qt::StrongFocus);
            grid->SetRowCount(1 + m_table.keyCount);
            grid->SetColumnCount(3);
            grid->SetFixedRowCount(1);
            grid->SetFixedColumnCount(1);
            const int widths[] = {50, 200, 100};
            for (int c = 0; c < 3; ++c)
                grid->SetColumnWidth(c, widths[c]);
            grid->SetItemText(0, 0, QStringLiteral("序号"));
            grid->SetItemText(0, 1, QStringLiteral("功能"));
            grid->SetItemText(0, 2, QStringLiteral("参数值"));
            for (int i = 1; i <= m_table.keyCount; ++i) {
                grid->SetItemState(i, 1, CGridCtrl::kStateReadOnly);
                grid->SetItemText(i, 0, QString::fromUtf8(m_table.keys[i - 1].numberText));
                grid->SetItemText(i, 1, QString::fromUtf8(m_table.keys[i - 1].nameText));
            }
            for (int r = 0; r <= m_table.keyCount; ++r)
                grid->SetRowHeight(r, kGridRowHeight);
            // PA-53 and PA-4 take their value from the choice list only: a typed or pasted text
            // would be replaced by whatever index the list happens to hold, so their cells are
            // not edited in place.
            grid->SetItemState(1, 2, CGridCtrl::kStateReadOnly);
            grid->SetItemState(2, 2, CGridCtrl::kStateReadOnly);

            connect(grid, &CGridCtrl::cellClicked, this, &CDlgModePage::OnCellClicked);
            connect(grid, &CGridCtrl::endEdit, this, &CDlgModePage::OnEndEdit);
            // Every in-place edit may start (the begin-edit notice is left unanswered), and a
            // scroll of the cells leaves the choice list where it was placed.
        } catch (const std::bad_alloc&) {
            // The page keeps whatever part of the grid was filled.
            MessageBox(this, QStringLiteral("内存不足"));
            return;
        }
        // The choice list was created before the grid; keep it above the cells it covers.
        m_choiceList->raise();
    }

    // The choice list: tall items and its own font.
    if (!dynamic_cast<CChoiceItemDelegate*>(m_choiceList->itemDelegate()))
        m_choiceList->setItemDelegate(new CChoiceItemDelegate(m_choiceList));
    QFont listFont(QStringLiteral("宋体"));
    listFont.setPixelSize(kChoiceFontHeight);
    listFont.setWeight(QFont::Normal);
    listFont.setStyleHint(QFont::SansSerif);
    m_choiceList->setFont(listFont);
}

const QStringList& CDlgModePage::ListOfRow(int row) const {
    return row == kServoEnableGridRow ? ServoEnableTexts() : ControlModeTexts();
}

QString CDlgModePage::ListValueText(int row, int32_t value) const {
    const QStringList& list = ListOfRow(row);
    if (value >= 0 && value < list.size()) return list[value];
    return QString::number(value);
}

void CDlgModePage::RefreshValues() {
    if (!m_grid) return;
    for (int r = 1; r <= m_table.keyCount; ++r) {
        const int32_t value = g_ParameterValues.Get(ParameterGroup::PA, m_table.keys[r - 1].catalogueRow);
        if (r == kServoEnableGridRow || r == kControlModeGridRow)
            m_grid->SetItemText(r, kModeValueColumn, ListValueText(r, value));
        else
            m_grid->SetItemText(r, kModeValueColumn, QString::number(value));
    }
    RefreshDifferenceMarks();
}

void CDlgModePage::RefreshDifferenceMarks() {
    if (!m_grid) return;
    for (int r = 1; r <= m_table.keyCount; ++r) {
        std::function<QString(int32_t)> text;
        if (r == kServoEnableGridRow || r == kControlModeGridRow)
            text = [this, r](int32_t value) { return ListValueText(r, value); };
        MarkDifference(m_grid, r, kModeValueColumn, ParameterGroup::PA, m_table.keys[r - 1].catalogueRow,
                       text);
    }
    m_grid->Invalidate();
}

void CDlgModePage::LayoutPage(const QRect& /*rect*/) {
    const int w = width();
    const int h = height();
    if (m_grid) {
        const int gridWidth = w / 2;
        m_grid->setGeometry(0, 0, gridWidth, h);
        const int unit = gridWidth / 7;
        m_grid->SetColumnWidth(0, unit);
        m_grid->SetColumnWidth(1, 4 * unit);
        m_grid->SetColumnWidth(2, 2 * unit - 10);
        for (int r = 0; r < m_grid->GetRowCount(); ++r)
            m_grid->SetRowHeight(r, kGridRowHeight);
    }
    // Beside the grid; it reaches a little past the page's right edge.
    const int textWidth = w / 2 + 10;
    m_explanation->setGeometry(2 * (textWidth / 2), 0, textWidth, h);
}

void CDlgModePage::resizeEvent(QResizeEvent* event) {
    CPageBase::resizeEvent(event);
    LayoutPage(rect());
}

void CDlgModePage::OpenChoiceList(int row) {
    const QStringList& list = ListOfRow(row);
    m_choiceList->clear();
    m_choiceList->addItems(list);
    const int32_t stored = g_ParameterValues.Get(ParameterGroup::PA, m_table.keys[row - 1].catalogueRow);
    // A stored value outside the list leaves the list without a selection.
    m_choiceList->setCurrentIndex(stored >= 0 && stored < list.size() ? stored : -1);
    m_choiceList->show();
    m_choiceList->raise();
}

void CDlgModePage::OnCellClicked(int row, int col) {
    m_lastClicked = {row, col};

    // The title row and the space outside the cells explain nothing.
    if (row >= 1 && row <= m_table.keyCount)
        m_explanation->setText(m_explanations[row - 1]);
    else
        m_explanation->clear();

    // The choice list goes over the clicked cell, so it is in place when this is a choice cell.
    const QRect cell = m_grid->GetCellRect(row, col);
    const QPoint cellTopLeft = m_grid->mapTo(this, cell.topLeft());
    m_choiceList->setGeometry(cellTopLeft.x() + m_table.choiceOffsetX,
                              cellTopLeft.y() + m_table.choiceOffsetY,
                              width() / 7 - m_table.choiceWidthShortfall, kChoiceItemHeight);

    // A choice made since the list was opened is taken over now.
    if (m_pendingRow1) {
        CommitValueCell(kServoEnableGridRow);
        m_pendingRow1 = false;
    }
    if (m_pendingRow2) {
        CommitValueCell(kControlModeGridRow);
        m_pendingRow2 = false;
    }

    if (row == kServoEnableGridRow && col == kModeValueColumn) {
        m_pendingRow1 = true;
        OpenChoiceList(kServoEnableGridRow);
    } else if (row == kControlModeGridRow && col == kModeValueColumn) {
        m_pendingRow2 = true;
        OpenChoiceList(kControlModeGridRow);
    } else {
        m_choiceList->hide();
    }
}

void CDlgModePage::OnEndEdit(int row, int col) {
    if (col == kModeValueColumn) CommitValueCell(row);
    m_grid->Invalidate();
    m_choiceList->hide();
}

int CDlgModePage::CommitValueCell(int row) {
    if (!m_grid || row < 1 || row > m_table.keyCount) return 1;
    const ModeKeyParameter& key = m_table.keys[row - 1];
    const bool fromList = row == kServoEnableGridRow || row == kControlModeGridRow;

    QString text = m_grid->GetItemText(row, kModeValueColumn).toUpper();
    const int selected = m_choiceList->currentIndex();
    if (fromList) {
        if (selected < 0) {
            // Nothing chosen: the stored value stays, and the cell shows it again.
            m_grid->SetItemText(
                row, kModeValueColumn,
                ListValueText(row, g_ParameterValues.Get(ParameterGroup::PA, key.catalogueRow)));
            return 1;
        }
        text = QString::number(selected);
    }

    const int64_t value = LeadingDecimal(text.toStdString());
    int32_t accepted = static_cast<int32_t>(value);
    if (value < key.minimum) {
        accepted = key.minimum;
        text = QString::number(accepted);
    } else if (value > key.maximum) {
        accepted = key.maximum;
        text = QString::number(accepted);
    }
    WriteKeyParameter(accepted, row - 1, EditSource(m_grid->CurrentEditOrigin()));

    m_grid->SetItemText(row, kModeValueColumn, fromList ? m_choiceList->itemText(selected) : text);
    RefreshDifferenceMarks();
    return 1;
}

void CDlgModePage::WriteKeyParameter(int32_t value, int index, WriteSource source) {
    if (index < 0 || index >= m_table.keyCount) return;
    const int catalogueRow = m_table.keys[index].catalogueRow;
    History()->Record(ParameterGroup::PA, index, g_ParameterValues.Get(ParameterGroup::PA, catalogueRow),
                      value);
    ApplyKeyValue(value, index, source);
}

void CDlgModePage::ApplyKeyValue(int32_t value, int index, WriteSource source) {
    const int catalogueRow = m_table.keys[index].catalogueRow;
    // The store first: the worker reads the entry when the write executes.
    g_ParameterValues.Set(ParameterGroup::PA, catalogueRow, value);
    if (m_table.queueBeforeConnected || g_bConnected) QueueIntWrite(catalogueRow, kGroupPA, source);
}

void CDlgModePage::UndoEdit(const ParameterEdit& edit) {
    ApplyKeyValue(edit.before, edit.row, WriteSource::Undo);
}

CDlgPage5::CDlgPage5(QWidget* parent) : CDlgModePage(GetModePageTable(ModePageKind::Position), parent) {}
CDlgPage6::CDlgPage6(QWidget* parent) : CDlgModePage(GetModePageTable(ModePageKind::Torque), parent) {}
CDlgPage7::CDlgPage7(QWidget* parent) : CDlgModePage(GetModePageTable(ModePageKind::Speed), parent) {}

CPageBase* CreateModePage(ModePageKind kind, QWidget* parent) {
    CDlgModePage* page = nullptr;
    switch (kind) {
    case ModePageKind::Position:
        page = new CDlgPage5(parent);
        break;
    case ModePageKind::Torque:
        page = new CDlgPage6(parent);
        break;
    case ModePageKind::Speed:
        page = new CDlgPage7(parent);
        break;
    }
    if (!page) return nullptr;
    // The view's initialisation after creating the page: the grid exists, so only the choice
    // list is prepared again.
    page->InitGrid();
    return page;
}
