// The main window: menu and accelerators, the view as its form, the monitor-list window it owns.
#pragma once

#include <QHash>
#include <QMainWindow>
#include <QSize>

class QAction;
class CTavroView;
class CTavroDoc;
class CDlgJournal;
class CDlgTrace;
class CDlgPlant;
class CLinkStatusBar;

class CMainFrame : public QMainWindow {
    Q_OBJECT

  public:
    // The main window's size at the very first start, and the smallest it can be made.
    static constexpr QSize kFirstSize{1280, 860};
    static constexpr QSize kMinimumSize{960, 640};

    explicit CMainFrame(CTavroDoc* document, QWidget* parent = nullptr);

    CTavroView* View() const { return m_view; }
    QAction* Action(int id) const { return m_actions.value(id); }
    // Routes a command: view first, then document, frame and application.
    void RouteCommand(int id);
    // "伺服控制器 - Melsa": the document title, " - ", the application title.
    void UpdateTitle();
    void OnShowMonitorList();
    // "调试记录...": shows the one journal window (made on first use), its lists read afresh.
    void OnShowJournal();
    CDlgJournal* JournalWindow() const { return m_journalDlg; }
    CDlgTrace* TraceWindow() const { return m_traceDlg; }
    // "驱动器列表...": shows the one plant window (made on first use).
    void OnShowPlant();
    CDlgPlant* PlantWindow() const { return m_plantDlg; }
    // "另存为(&A)...": saves the parameter set as "保存" does, to a file chosen in a dialog that
    // proposes the document's title; on success the document takes the file's name and the file
    // heads the recent-file list.
    void OnFileSaveAs();
    // A recent-file entry: opens the file as "打开" does; on success the document takes its name.
    void OnOpenRecent(const QString& path);
    const QStringList& RecentFiles() const { return m_recentFiles; }
    QList<QAction*> RecentFileActions() const { return m_recentActions; }
    CLinkStatusBar* LinkStatusBar() const { return m_statusBar; }
    static constexpr int kRecentFileCount = 4;
    // Starts an update check; the library answers with WM_UPDATE_CHECK_RESULT.
    void CheckForUpdate(bool manual);
    // WM_UPDATE_CHECK_RESULT: the outcome in wParam (0, 1 or 2; others are ignored). Returns 0.
    long OnUpdateCheckResult(uintptr_t wParam, intptr_t lParam);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
#ifdef Q_OS_WIN
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
#endif

  private:
    QAction* AddCommand(QMenu* menu, int id, const QString& text);
    void BuildMenu();
    void OnFileNew();
    void AddRecentFile(const QString& path);
    void OpenHelpDocument(const char* fileName);
    void RebuildRecentFiles();

    CTavroDoc* m_doc;
    CTavroView* m_view;
    QHash<int, QAction*> m_actions;
    QMenu* m_fileMenu = nullptr;
    QAction* m_recentPlaceholder = nullptr;
    QList<QAction*> m_recentActions;
    QStringList m_recentFiles;
    CDlgJournal* m_journalDlg = nullptr;
    CDlgTrace* m_traceDlg = nullptr;
    CDlgPlant* m_plantDlg = nullptr;
    int m_activeAddress = 0; // the drive made active in the plant window (0: none chosen)
    CLinkStatusBar* m_statusBar = nullptr;
    class CTeamUploadWatch* m_teamUpload = nullptr;
};
