// The tab strip of the main form. Every tab carries a page window that is not a child of the
// strip but a sibling (a child of the view): selecting a tab hides the previous tab's page and
// shows the new one, and a selection made by the user is reported to the notify window with
// WM_TAB_SELCHANGED.
#pragma once

#include <QList>
#include <QPoint>
#include <QPointer>
#include <QTabBar>

#include <functional>

constexpr unsigned WM_TAB_SELCHANGED = 3024;

class CUIxTabCtrl : public QTabBar {
    Q_OBJECT

  public:
    // Receives WM_TAB_SELCHANGED (synchronously; the answer is not used).
    using NotifyWindow = std::function<void(unsigned message)>;

    // Longest caption drawn on a tab.
    static constexpr int kMaxCaptionLength = 63;

    explicit CUIxTabCtrl(QWidget* parent = nullptr);

    // Appends a tab with this caption carrying page: the page moves to the page origin (4, 28)
    // of its parent, keeping its size; it is shown for the first tab and hidden for the others.
    void AddTab(QWidget* page, const QString& caption);
    // Makes tab index current by program: hides the current page, shows the new one and sends
    // nothing. True when that tab is current afterwards.
    bool SelectTab(int index);
    void SetNotifyWindow(NotifyWindow notify) { m_notify = std::move(notify); }

    QWidget* GetPage(int index) const;
    // The caption as drawn on tab index: the tab's text cut to kMaxCaptionLength characters.
    QString DrawnCaption(int index) const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void OnCurrentChanged(int index);
    void ShowPage(int index, bool show) const;

    NotifyWindow m_notify;
    int m_nPrevSel = 0;                 // the selection a change by the user starts from
    const QPoint m_ptPageOrigin{4, 28}; // where AddTab places a page, in its parent's coordinates
    QList<QPointer<QWidget>> m_pages;   // page of each tab
    bool m_bProgramChange = false;      // set while the program itself changes the selection
};
