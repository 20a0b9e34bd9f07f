#include "shell/MainFrame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QMenuBar>
#include <QTimer>

#include "journal_ui/DlgJournal.h"
#include "tracewindow/DlgTrace.h"
#include "plantwindow/DlgPlant.h"
#include "journal/JournalRecorder.h"
#include "link/SerialLink.h"
#include "monitor_ui/DlgMonitorList.h"
#include "platform/AppPaths.h"
#include "platform/CrashDump.h"
#include "widgets/DialogUnits.h"
#include "widgets/MessageSeam.h"
#include "widgets/ShellOpen.h"
#include "shell/StatusBar.h"
#include "shell/TeamUploadWatch.h"
#include "team/TeamSettings.h"
#include "shell/TavroDoc.h"
#include "shell/TavroView.h"
#include "shell/UpdateCheck.h"
#include "uibase/WindowRect.h"

CMainFrame::CMainFrame(CTavroDoc* document, QWidget* parent)
    : QMainWindow(parent), m_doc(document), m_view(new CTavroView(this)) {
    // From here on a crash leaves a dump in the "log" folder beside the executable.
    InstallCrashFilter();
    auto* clock = new QTimer(this);
    connect(clock, &QTimer::timeout, this, [] { RefreshCrashClock(); });
    clock->start(60 * 1000);

    setCentralWidget(m_view);
    BuildMenu();
    m_statusBar = new CLinkStatusBar(&m_view->LinkStatus(), this);
    setStatusBar(m_statusBar);
    connect(m_view, &CTavroView::LinkStatusChanged, m_statusBar, &CLinkStatusBar::Refresh);
    // The journal's health: what it cannot record is said until recording works again. Records
    // kept in the spool while the journal was held by another program are merged once it is free
    // (without waiting for it: the window never blocks on the journal).
    auto* journalWatch = new QTimer(this);
    connect(journalWatch, &QTimer::timeout, this, [this] {
        if (journal::JournalHealth().spooled > 0) journal::RetrySpool();
        const journal::JournalHealthState health = journal::JournalHealth();
        m_statusBar->SetJournalStatus(health.ok ? QString() : health.problem);
    });
    journalWatch->start(1000);
    // The team's journal: the rows waiting to go to the server, beside the link.
    m_teamUpload = new CTeamUploadWatch(m_statusBar->PendingField(), journal::ProcessJournal().FilePath(),
                                        team::ResolveUrl(std::string(), SettingsFilePath()), this);
    // Small enough for a 1024 x 768 screen with every page's controls still whole; the first
    // window shows every control unclipped, later ones come back where they were left.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        setMinimumSize(kMinimumSize.boundedTo(screen->availableGeometry().size()));
    else
        setMinimumSize(kMinimumSize);
    UpdateTitle();

    g_pMonitorListWnd = new CDlgPageMonitor(this);
    g_pMonitorListWnd->show();
    RestoreWindowRect(g_pMonitorListWnd);
    g_pMonitorListWnd->update();
    // Placed after the list window, which stays above it: a first window goes beside it.
    RestoreMainWindowPlace(this, kFirstSize, g_pMonitorListWnd->geometry());

    CheckForUpdate(false);
}

void CMainFrame::UpdateTitle() {
    setWindowTitle(m_doc->GetTitle() + QStringLiteral(" - Melsa"));
}

QAction* CMainFrame::AddCommand(QMenu* menu, int id, const QString& text) {
    // Menu texts carry their accelerator after a tab, as the resource does.
    const QString label = text.section('\t', 0, 0);
    auto* action = menu->addAction(label);
    action->setData(id);
    action->setObjectName(QString::number(id));
    action->setEnabled(CTavroView::IsCommandEnabled(id));
    connect(action, &QAction::triggered, this, [this, id] { RouteCommand(id); });
    m_actions.insert(id, action);
    return action;
}

void CMainFrame::BuildMenu() {
    QMenuBar* bar = menuBar();
    m_fileMenu = bar->addMenu(QStringLiteral("文件(&F)"));
    AddCommand(m_fileMenu, ID_FILE_OPEN, QStringLiteral("打开(&O)...\tCtrl+O"))
        ->setShortcut(QKeySequence("Ctrl+O"));
    AddCommand(m_fileMenu, ID_FILE_SAVE, QStringLiteral("保存(&S)\tCtrl+S"))
        ->setShortcut(QKeySequence("Ctrl+S"));
    AddCommand(m_fileMenu, ID_FILE_SAVE_AS, QStringLiteral("另存为(&A)..."));
    m_fileMenu->addSeparator();
    m_recentPlaceholder = AddCommand(m_fileMenu, ID_FILE_MRU_FILE1, QStringLiteral("最近的文件"));
    m_recentPlaceholder->setEnabled(false);
    m_fileMenu->addSeparator();
    AddCommand(m_fileMenu, ID_JOURNAL, QStringLiteral("调试记录..."));
    m_fileMenu->addSeparator();
    AddCommand(m_fileMenu, ID_APP_EXIT, QStringLiteral("退出(&X)"));
    // Ctrl+N: the framework's new document, which only re-titles it.
    auto* newDoc = new QAction(this);
    newDoc->setShortcut(QKeySequence("Ctrl+N"));
    connect(newDoc, &QAction::triggered, this, [this] { RouteCommand(ID_FILE_NEW); });
    addAction(newDoc);

    QMenu* link = bar->addMenu(QStringLiteral("通讯(&E)"));
    AddCommand(link, ID_COM_CONNECT, QStringLiteral("串口连接"));
    AddCommand(link, ID_SYNC_DATA, QStringLiteral("同步数据"));
    AddCommand(link, ID_DOWNLOAD_PARAMS, QStringLiteral("下发参数"));
    AddCommand(link, ID_MONITOR_LIST, QStringLiteral("监控列表"));
    AddCommand(link, ID_FACTORY_RESET, QStringLiteral("恢复出厂设置"));
    link->addSeparator();
    AddCommand(link, ID_COMPARE_DOWNLOAD, QStringLiteral("比较并下发参数..."));
    link->addSeparator();
    AddCommand(link, ID_TRACE, QStringLiteral("波形采集..."));
    AddCommand(link, ID_PLANT, QStringLiteral("驱动器列表..."));

    QMenu* mode = bar->addMenu(QStringLiteral("一键模式"));
    AddCommand(mode, ID_MODE_SPEED, QStringLiteral("速度模式"));
    AddCommand(mode, ID_MODE_POSITION, QStringLiteral("位置模式"));
    AddCommand(mode, ID_MODE_TORQUE, QStringLiteral("转矩模式"));

    QMenu* help = bar->addMenu(QStringLiteral("帮助(&H)"));
    AddCommand(help, ID_HELP_DOCUMENT, QStringLiteral("帮助文档"));
    AddCommand(help, ID_CHECK_VERSION, QStringLiteral("检查版本"));
    AddCommand(help, ID_HELP_GUIDE, QStringLiteral("软件使用说明"));
    AddCommand(help, ID_APP_ABOUT, QStringLiteral("关于 Tavro(&A)..."));
}

void CMainFrame::RouteCommand(int id) {
    if (!CTavroView::IsCommandEnabled(id)) return;
    if (m_view->OnCommand(id)) return;
    switch (id) {
    case ID_FILE_NEW:
        OnFileNew();
        break;
    case ID_FILE_SAVE_AS:
        OnFileSaveAs();
        break;
    case ID_MONITOR_LIST:
        OnShowMonitorList();
        break;
    case ID_JOURNAL:
        OnShowJournal();
        break;
    case ID_TRACE:
        if (!m_traceDlg) m_traceDlg = new CDlgTrace(this);
        m_traceDlg->show();
        m_traceDlg->raise();
        m_traceDlg->activateWindow();
        break;
    case ID_PLANT:
        OnShowPlant();
        break;
    case ID_HELP_DOCUMENT:
        OpenHelpDocument("ZAVU001.pdf");
        break;
    case ID_HELP_GUIDE:
        OpenHelpDocument("HelpWord.pdf");
        break;
    case ID_CHECK_VERSION:
        CheckForUpdate(true);
        break;
    case ID_APP_ABOUT:
        MessageBox(this, QStringLiteral("伺服控制器 - Melsa\n版本 1.0"), QStringLiteral("关于 Tavro"));
        break;
    case ID_APP_EXIT:
        close();
        break;
    default:
        break;
    }
}

void CMainFrame::OnShowMonitorList() {
    if (!g_pMonitorListWnd) g_pMonitorListWnd = new CDlgPageMonitor(this);
    g_pMonitorListWnd->showNormal();
    RestoreWindowRect(g_pMonitorListWnd);
}

void CMainFrame::OnShowJournal() {
    if (!m_journalDlg) {
        m_journalDlg = new CDlgJournal(journal::ProcessJournal(), this);
        if (m_activeAddress > 0) m_journalDlg->SetDefaultAddress(m_activeAddress);
    } else {
        m_journalDlg->Reload();
    }
    m_journalDlg->show();
    m_journalDlg->raise();
    m_journalDlg->activateWindow();
}

void CMainFrame::OnShowPlant() {
    if (!m_plantDlg) {
        m_plantDlg = new CDlgPlant(this);
        // The caption names the active drive beside the status text.
        connect(m_plantDlg, &CDlgPlant::ActiveDriveChanged, this, [this](const QString& label, int address) {
            m_view->SetActiveDriveText(QStringLiteral("%1（站号 %2）").arg(label).arg(address));
            m_view->UpdateLinkStatus();
            // The journal's lists of changes show the active drive's by default.
            m_activeAddress = address;
            if (m_journalDlg) m_journalDlg->SetDefaultAddress(address);
        });
    }
    m_plantDlg->show();
    m_plantDlg->raise();
    m_plantDlg->activateWindow();
}

void CMainFrame::OnFileNew() {
    m_doc->OnNewDocument();
    UpdateTitle();
}

void CMainFrame::OnFileSaveAs() {
    // The dialog proposes the document's title as the file's name.
    const QString proposal = DefaultDocumentFolder() + QLatin1Char('/') + m_doc->GetTitle();
    const QString path = GetSaveFileName(this, QStringLiteral("另存为"), proposal,
                                         {{QStringLiteral("ALL files(*.*)"), QStringLiteral("*.*")},
                                          {QStringLiteral("*.XML"), QStringLiteral("*.xml")}},
                                         true);
    if (path.isEmpty()) return;
    // The parameter set, as "保存" writes it; a failed save keeps the title and the list.
    if (!m_view->SaveFile(path)) return;
    m_doc->SetTitle(QFileInfo(path).fileName());
    UpdateTitle();
    AddRecentFile(path);
}

void CMainFrame::AddRecentFile(const QString& path) {
    m_recentFiles.removeAll(path);
    m_recentFiles.prepend(path);
    while (m_recentFiles.size() > kRecentFileCount)
        m_recentFiles.removeLast();
    RebuildRecentFiles();
}

void CMainFrame::OnOpenRecent(const QString& path) {
    // Opened as "打开" opens a file; the document takes its name, and the entry moves to the top.
    if (!m_view->OpenFile(path)) return;
    m_doc->SetTitle(QFileInfo(path).fileName());
    UpdateTitle();
    AddRecentFile(path);
}

void CMainFrame::RebuildRecentFiles() {
    for (QAction* a : m_recentActions)
        delete a;
    m_recentActions.clear();
    m_recentPlaceholder->setVisible(m_recentFiles.isEmpty());
    int n = 1;
    for (const QString& path : m_recentFiles) {
        auto* action = new QAction(QStringLiteral("&%1 %2").arg(n++).arg(path), m_fileMenu);
        m_fileMenu->insertAction(m_recentPlaceholder, action);
        connect(action, &QAction::triggered, this, [this, path] { OnOpenRecent(path); });
        m_recentActions << action;
    }
}

void CMainFrame::OpenHelpDocument(const char* fileName) {
    // The outcome is not reported: a missing document or viewer shows nothing.
    const QString path = QString::fromStdString(AppFoldersOfThisProgram().helpDocuments) + QLatin1Char('/') +
                         QLatin1String(fileName);
    ShellOpenDocument(path);
}

void CMainFrame::CheckForUpdate(bool manual) {
    SetUpdateCheckWindow(this, this, [this](uintptr_t wParam, intptr_t lParam) {
        return OnUpdateCheckResult(wParam, lParam);
    });
    CallMTUpdateInit(manual, this);
}

long CMainFrame::OnUpdateCheckResult(uintptr_t wParam, intptr_t /*lParam*/) {
    switch (wParam) {
    case 0:
        if (MessageBox(this, QStringLiteral("你已经关闭自动更新，是否立即打开？"), QString(),
                       MB_YESNO | MB_ICONQUESTION) == IDNO)
            CallMTUpdateAuto(1);
        break;
    case 1:
        MessageBox(this, QStringLiteral("网络错误连接失败，请检查本机是否联网！"));
        break;
    case 2:
        MessageBox(this, QStringLiteral("当前已经是最新版本了！"));
        break;
    default:
        break;
    }
    return 0;
}

#ifdef Q_OS_WIN
bool CMainFrame::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    if (eventType == "windows_generic_MSG" && HandleUpdateCheckMessage(this, message, result)) return true;
    return QMainWindow::nativeEvent(eventType, message, result);
}
#endif

void CMainFrame::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The status bar's fields find their sizes as they are first shown; their layout requests are
    // handled here, so that the window is laid out once, before anything else runs.
    for (QWidget* field : m_statusBar->findChildren<QWidget*>())
        QCoreApplication::sendPostedEvents(field);
    QCoreApplication::sendPostedEvents(m_statusBar, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(this, QEvent::LayoutRequest);
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // The worker may be waiting for a window to handle a completion: stop it first, so that no
    // window is destroyed under it.
    m_view->ShutDownLink();
    SaveMainWindowPlace(this);
    if (g_pMonitorListWnd) g_pMonitorListWnd->hide();
    event->accept();
    qApp->quit();
}
