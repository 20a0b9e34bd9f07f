// The monitor-list window "监控列表": a separate, resizable window that lists the 21 live status
// values with their names and remarks.
#pragma once

#include <QTimer>
#include <QWidget>

class CGridCtrl;
class QLabel;

class CDlgPageMonitor : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kGridId = 20000;
    static constexpr int kRefreshTimerMs = 100;

    explicit CDlgPageMonitor(QWidget* owner);
    ~CDlgPageMonitor() override;

    void BuildStatusGrid();
    void RefreshStatusValues();
    void LayoutStatusGrid();
    CGridCtrl* Grid() const { return m_pGrid; }
    // Timer 1: refreshes only while monitoring; shows when the link is lost.
    void OnTimer();
    // Greys the values and shows "通讯中断" while the link is lost.
    void ShowLinkState(bool lost);
    bool ShowsLinkLost() const { return m_linkLost; }
    QLabel* LinkLostSign() const { return m_pLinkLost; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    // Closing stores the window's place and only hides it.
    void closeEvent(QCloseEvent* event) override;

  private:
    CGridCtrl* m_pGrid = nullptr;
    QLabel* m_pLinkLost = nullptr;
    bool m_linkLost = false;
    QTimer m_timer;
    int m_clickedRow = -1;
    int m_clickedCol = -1;
};

// The one monitor-list window of the process, created with the main frame.
extern CDlgPageMonitor* g_pMonitorListWnd;
