/*
 * A separate window with a grid of the 21 status rows: names, values and remarks, covered by a red
 * label while the link is lost. A 100 ms timer updates the link sign on every tick but rewrites
 * the values from FormatStatusValue only while monitoring.
 */
#include "monitor_ui/DlgMonitorList.h"

#include <QCloseEvent>
#include <QLabel>

#include "link/SerialCommand.h"
#include "monitor_ui/DlgMonitorPage.h"
#include "monitor/MonitorData.h"
#include "widgets/GridCtrl.h"
#include "uibase/WindowRect.h"

CDlgPageMonitor* g_pMonitorListWnd = nullptr;

CDlgPageMonitor::CDlgPageMonitor(QWidget* owner) : QWidget(owner, Qt::Window) {
    setWindowTitle(QStringLiteral("监控列表"));
    resize(420, 690);
    BuildStatusGrid();
    m_pLinkLost = new QLabel(QString::fromUtf8(kLinkLostText), this);
    m_pLinkLost->setAlignment(Qt::AlignCenter);
    m_pLinkLost->setStyleSheet(QStringLiteral(
        "QLabel { color: white; background-color: rgba(200, 0, 0, 210); font-weight: bold; }"));
    m_pLinkLost->hide();
    // Fills the value column before the first tick, with "—" until a good read has filled the
    // block.
    RefreshStatusValues();
    connect(&m_timer, &QTimer::timeout, this, &CDlgPageMonitor::OnTimer);
    m_timer.start(kRefreshTimerMs);
}

// Clears the global only while it still points here, so a newer window stored there is kept.
CDlgPageMonitor::~CDlgPageMonitor() {
    if (g_pMonitorListWnd == this) g_pMonitorListWnd = nullptr;
}

void CDlgPageMonitor::BuildStatusGrid() {
    // A second call leaves the existing grid as it is.
    if (m_pGrid) return;
    m_pGrid = new CGridCtrl(this, kGridId);
    m_pGrid->Create(rect(), this, kGridId);
    m_pGrid->EnableEditing(true);
    m_pGrid->EnableDragAndDrop(false);
    // Row 0 holds the three titles; rows 1..21 hold the status rows, which use table entry r-1.
    m_pGrid->SetRowCount(kStatusRowCount + 1);
    m_pGrid->SetColumnCount(3);
    m_pGrid->SetFixedRowCount(1);
    m_pGrid->SetFixedColumnCount(1);
    m_pGrid->SetColumnWidth(0, 100);
    m_pGrid->SetColumnWidth(1, 50);
    m_pGrid->SetColumnWidth(2, 150);
    for (int c = 0; c < 3; ++c)
        m_pGrid->SetItemText(0, c, QString::fromUtf8(g_StatusTitles[c]));
    for (int r = 1; r <= kStatusRowCount; ++r) {
        m_pGrid->SetItemState(r, 1, CGridCtrl::kStateReadOnly);
        m_pGrid->SetItemState(r, 2, CGridCtrl::kStateReadOnly);
        m_pGrid->SetItemText(r, 0, QString::fromUtf8(g_StatusNames[r - 1]));
        m_pGrid->SetItemText(r, 1, QString());
        m_pGrid->SetItemText(r, 2, QString::fromUtf8(g_StatusRemarks[r - 1]));
    }
    connect(m_pGrid, &CGridCtrl::cellClicked, this, [this](int row, int col) {
        m_clickedRow = row;
        m_clickedCol = col;
    });
    connect(m_pGrid, &CGridCtrl::endEdit, this, [this](int, int) { m_pGrid->Invalidate(); });
    m_pGrid->show();
}

void CDlgPageMonitor::RefreshStatusValues() {
    if (!m_pGrid) return;
    // Until a good monitor read has filled the block there is no value to show, only "—".
    const bool read = g_bMonitorBlockRead.load();
    for (int r = 1; r <= kStatusRowCount; ++r)
        m_pGrid->SetItemText(
            r, 1, read ? QString::fromStdString(FormatStatusValue(r)) : QString::fromUtf8(kNoValueText));
    m_pGrid->Invalidate();
}

void CDlgPageMonitor::LayoutStatusGrid() {
    if (!m_pGrid) return;
    const int w = width(), h = height();
    m_pGrid->setGeometry(0, 0, w, h);
    m_pGrid->SetColumnWidth(0, w / 4);
    m_pGrid->SetColumnWidth(1, w / 4);
    // For example, a window 420 pixels wide gives columns of 105, 105 and 200.
    m_pGrid->SetColumnWidth(2, w / 2 - 10);
    for (int r = 0; r <= kStatusRowCount; ++r)
        m_pGrid->SetRowHeight(r, 30);
    if (m_pLinkLost) m_pLinkLost->setGeometry(w / 4, 0, w / 2, 30);
}

void CDlgPageMonitor::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayoutStatusGrid();
}

void CDlgPageMonitor::closeEvent(QCloseEvent* event) {
    SaveWindowRect(this);
    hide();
    // Ignoring the event keeps the window alive, so g_pMonitorListWnd stays valid and showing the
    // window again reuses it.
    event->ignore();
}

void CDlgPageMonitor::OnTimer() {
    ShowLinkState(MonitorLinkLost());
    if (g_bMonitoring) RefreshStatusValues();
}

void CDlgPageMonitor::ShowLinkState(bool lost) {
    // Acts only on a change, so the grid is enabled or greyed and the label raised once per
    // transition, not on every tick.
    if (lost == m_linkLost) return;
    m_linkLost = lost;
    if (m_pGrid) m_pGrid->setEnabled(!lost);
    m_pLinkLost->setVisible(lost);
    if (lost) m_pLinkLost->raise();
}
