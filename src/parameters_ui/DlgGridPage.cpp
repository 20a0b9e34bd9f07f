#include "parameters_ui/DlgGridPage.h"

#include "platform/NumberText.h"
#include "parameters_ui/PageEdits.h"

#include <QPlainTextEdit>
#include <QResizeEvent>

#include <limits>
#include <new>

#include "drive/DriveCommands.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "drive/Transactions.h"
#include "widgets/DialogUnits.h"
#include "widgets/GridCtrl.h"
#include "widgets/MessageSeam.h"
#include "uibase/Pages.h"

namespace {

constexpr int kColumnCount = 5;
constexpr int kValueColumn = 2;
constexpr int kRowHeight = 40;

const char* const kColumnTitles[kColumnCount] = {"参数", "参数名称", "参数值", "参数范围", "出厂默认值"};
// Widths of columns 1 to 4 until the first layout; column 0 depends on the page.
constexpr int kInitialColumnWidths[kColumnCount] = {0, 200, 100, 100, 100};

// The description field of the dialog template: left-aligned, at 215,7, 87 x 164 dialog units,
// showing "功能介绍" until the first click on a cell.
const QRect kDescriptionDlu(215, 7, 87, 164);
const char* const kDescriptionInitialText = "功能介绍";

const GridPageTraits kP3Traits{ParameterGroup::P3, CDlgPage1::IDD, QSize(309, 178), 50};
const GridPageTraits kP4Traits{ParameterGroup::P4, CDlgPage2::IDD, QSize(309, 179), 50};
const GridPageTraits kPATraits{ParameterGroup::PA, CDlgPage3::IDD, QSize(309, 180), 80};

QString Decimal(int32_t value) {
    return QString::number(value);
}

} // namespace

int64_t CDlgGridPage::ParseCellNumber(const QString& text) {
    return LeadingDecimal(text.toStdString());
}

CDlgGridPage::CDlgGridPage(const GridPageTraits& traits, QWidget* parent)
    : CValuePage(parent), m_traits(traits), m_rowCount(RowCount(traits.group)) {
    const QFont dialogFont = DialogFont();
    resize(DialogUnitsToPixels(dialogFont, m_traits.dialogSize));

    m_description = new QPlainTextEdit(this);
    m_description->setObjectName(QString::number(IDC_GRID_PAGE_DESCRIPTION));
    m_description->setReadOnly(true);
    m_description->setFont(dialogFont);
    m_description->setPlainText(QString::fromUtf8(kDescriptionInitialText));
    m_description->setGeometry(DialogUnitsToPixels(dialogFont, kDescriptionDlu));

    // The dialog's initialisation: the grid, then the values from the store.
    InitGrid();
    RefreshValues();
}

CDlgGridPage::~CDlgGridPage() = default;

void CDlgGridPage::InitGrid() {
    if (m_grid) return;
    m_grid = new CGridCtrl(this, IDC_GRID_PAGE_GRID);
    m_grid->Create(rect(), this, IDC_GRID_PAGE_GRID);
    m_grid->setObjectName(QString::number(IDC_GRID_PAGE_GRID));
    m_grid->SetSwallowEnterEscape(true);

    connect(m_grid, &CGridCtrl::cellClicked, this, &CDlgGridPage::OnGridClick);
    connect(m_grid, &CGridCtrl::beginEdit, this, &CDlgGridPage::OnGridBeginEdit);
    connect(m_grid, &CGridCtrl::endEdit, this, &CDlgGridPage::CommitValueCell);
    connect(m_grid, &CGridCtrl::scrollNotice, this, &CDlgGridPage::OnGridScrollNotice);

    try {
        m_grid->EnableEditing(true);
        m_grid->EnableDragAndDrop(false);
        m_grid->SetRowCount(m_rowCount + 1);
        m_grid->SetColumnCount(kColumnCount);
        m_grid->SetFixedRowCount(1);
        m_grid->SetFixedColumnCount(1);

        for (int c = 0; c < kColumnCount; ++c)
            m_grid->SetColumnWidth(c, c == 0 ? m_traits.firstColumnWidth : kInitialColumnWidths[c]);
        for (int c = 0; c < kColumnCount; ++c)
            m_grid->SetItemText(0, c, QString::fromUtf8(kColumnTitles[c]));

        for (int r = 1; r <= m_rowCount; ++r) {
            const ParameterRow& row = GetParameterRow(m_traits.group, r - 1);
            for (int c : {1, 3, 4})
                m_grid->SetItemState(r, c, CGridCtrl::kStateReadOnly);
            m_grid->SetItemText(r, 0, QString::fromUtf8(row.number));
            m_grid->SetItemText(r, 1, QString::fromUtf8(row.name));
            m_grid->SetItemText(r, kValueColumn, QString());
            m_grid->SetItemText(r, 3, Decimal(row.minimum) + QLatin1Char('-') + Decimal(row.maximum));
            m_grid->SetItemText(r, 4, Decimal(row.factoryDefault));
        }
    } catch (const std::bad_alloc&) {
        // What was filled stays; the user learns why the rest is missing.
        MessageBox(this, QString::fromUtf8("内存不足。"), QString(), MB_OK | MB_ICONERROR);
    }
}

void CDlgGridPage::RefreshValues() {
    if (!m_grid) return;
    for (int r = 1; r <= m_rowCount; ++r)
        m_grid->SetItemText(r, kValueColumn, Decimal(g_ParameterValues.Get(m_traits.group, r - 1)));
    RefreshDifferenceMarks();
}

void CDlgGridPage::RefreshDifferenceMarks() {
    if (!m_grid) return;
    for (int r = 1; r <= m_rowCount; ++r)
        MarkDifference(m_grid, r, kValueColumn, m_traits.group, r - 1);
    m_grid->Invalidate();
}

long CDlgGridPage::CommitValueCell(int row, int col) {
    if (!m_grid || row < 1 || row > m_rowCount) return 0;
    const int catalogueRow = row - 1;

    const int32_t value =
        ClampToRow(m_traits.group, catalogueRow, ParseCellNumber(m_grid->GetItemText(row, kValueColumn)));
    History()->Record(m_traits.group, catalogueRow, g_ParameterValues.Get(m_traits.group, catalogueRow),
                      value);
    ApplyValue(catalogueRow, value, EditSource(m_grid->CurrentEditOrigin()));

    m_grid->Invalidate();
    m_grid->SetItemText(row, col, Decimal(value));
    MarkDifference(m_grid, row, kValueColumn, m_traits.group, catalogueRow);
    return 0;
}

void CDlgGridPage::ApplyValue(int catalogueRow, int32_t value, WriteSource source) {
    g_ParameterValues.Set(m_traits.group, catalogueRow, value);
    if (g_bConnected) {
        // A soft reset restarts the drive: no monitor read may go out while it restarts. The
        // write itself switches monitoring back on once the drive is up again.
        if (m_traits.group == ParameterGroup::PA && catalogueRow == kSoftResetRow) g_bMonitoring = 0;
        QueueIntWrite(catalogueRow, static_cast<int>(m_traits.group), source);
    }
}

void CDlgGridPage::UndoEdit(const ParameterEdit& edit) {
    ApplyValue(edit.row, edit.before, WriteSource::Undo);
}

void CDlgGridPage::LayoutPage(int cx, int cy) {
    const int third = cx / 3;
    const int gridWidth = 2 * third;
    if (m_grid) {
        m_grid->setGeometry(0, 0, gridWidth, cy);
        m_grid->Invalidate();
        const int u = gridWidth / 11;
        const int widths[kColumnCount] = {u, 4 * u, 2 * u, 2 * u, 2 * u};
        for (int c = 0; c < kColumnCount; ++c)
            m_grid->SetColumnWidth(c, widths[c]);
        for (int r = 0; r <= m_rowCount; ++r)
            m_grid->SetRowHeight(r, kRowHeight);
    }
    if (m_description) m_description->setGeometry(gridWidth + 10, 0, third - 10, cy);
}

void CDlgGridPage::OnGridClick(int row, int /*col*/) {
    if (row >= 1 && row <= m_rowCount)
        m_description->setPlainText(QString::fromUtf8(GetParameterRow(m_traits.group, row - 1).description));
    else
        m_description->setPlainText(QString());
}

// Every edit may start; only the value column is editable in the first place.
void CDlgGridPage::OnGridBeginEdit(int /*row*/, int /*col*/, bool* /*allow*/) {}

// The grid reports its scrolling; the page has nothing to follow.
long CDlgGridPage::OnGridScrollNotice(int /*message*/) {
    return 1;
}

// Enter and Escape neither close the page nor end an edit; the grid discards them in its cells
// and editor, and the page discards those that reach it.
void CDlgGridPage::resizeEvent(QResizeEvent* event) {
    CPageBase::resizeEvent(event);
    LayoutPage(event->size().width(), event->size().height());
}

CDlgPage1::CDlgPage1(QWidget* parent) : CDlgGridPage(kP3Traits, parent) {}
CDlgPage2::CDlgPage2(QWidget* parent) : CDlgGridPage(kP4Traits, parent) {}
CDlgPage3::CDlgPage3(QWidget* parent) : CDlgGridPage(kPATraits, parent) {}

CPageBase* CreateGridPage(ParameterGroup group, QWidget* parent) {
    switch (group) {
    case ParameterGroup::P3:
        return new CDlgPage1(parent);
    case ParameterGroup::P4:
        return new CDlgPage2(parent);
    case ParameterGroup::PA:
        return new CDlgPage3(parent);
    }
    return nullptr;
}
