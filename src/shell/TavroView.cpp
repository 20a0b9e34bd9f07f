#include "shell/TavroView.h"

#include <algorithm>
#include <chrono>

#include <QDialog>
#include <QDir>
#include <QResizeEvent>
#include <QStandardPaths>

#include "link_ui/DlgComPort.h"
#include "link/SerialLink.h"
#include "link/TcpTransport.h"
#include "drive/Transactions.h"
#include "monitor_ui/DlgMonitorList.h"
#include "monitor_ui/DlgMonitorPage.h"
#include "parameters/Catalogue.h"
#include "parameters_ui/DlgDownload.h"
#include "parameters/DriveValues.h"
#include "parameters/ParameterFile.h"
#include "plant/PlantAside.h"
#include "widgets/MessageSeam.h"
#include "uibase/Pages.h"
#include "widgets/UIxTabCtrl.h"
#include "uibase/UiThread.h"
#include "uibase/WindowRect.h"
#include "drive/DriveCommands.h"

// Hands the worker's completions to the view on the view's thread and waits until handled.
class CTavroView::CViewTarget : public CCommandTarget {
  public:
    explicit CViewTarget(CTavroView* view) : m_view(view) {}
    bool IsWindow() const override { return m_alive.load(); }
    long SendMessage(unsigned message, CSerialCommandBase* command, int result) override {
        long answer = 0;
        if (message != WM_SERIAL_COMMAND_DONE || !m_alive) return 0;
        RunOnUiThreadAndWait(m_view, [&] {
            if (m_alive) answer = m_view->OnSerialCommandDone(command, result);
        });
        return answer;
    }
    void Detach() { m_alive = false; }

  private:
    CTavroView* m_view;
    std::atomic<bool> m_alive{true};
};

namespace {
const char* const kTabCaptions[CTavroView::kPageCount] = {"参数P3",   "参数P4",   "参数PA",  "监控列表",
                                                          "位置模式", "转矩模式", "速度模式"};
const QList<FileFilterEntry> kFileFilters = {{QStringLiteral("ALL files(*.*)"), QStringLiteral("*.*")},
                                             {QStringLiteral("*.XML"), QStringLiteral("*.xml")}};

CTavroView::PageFactory g_pageFactory;

CPageBase* CreatePage(int tab, QWidget* parent) {
    if (g_pageFactory) return g_pageFactory(tab, parent);
    switch (tab) {
    case 0:
        return CreateGridPage(ParameterGroup::P3, parent);
    case 1:
        return CreateGridPage(ParameterGroup::P4, parent);
    case 2:
        return CreateGridPage(ParameterGroup::PA, parent);
    case 3:
        return CreateMonitorPage(parent);
    case 4:
        return CreateModePage(ModePageKind::Position, parent);
    case 5:
        return CreateModePage(ModePageKind::Torque, parent);
    default:
        return CreateModePage(ModePageKind::Speed, parent);
    }
}

} // namespace

// The window shows the monitor block no more often than its fastest refresh timer (the monitor
// list's, 100 ms) and is told of one good read per 100 ms. In the reply-driven timing it asks for
// a monitor read every half of that period, so that every refresh shows values at most that old,
// rather than for reads back to back (about 90 a second at 115200 bit/s) that it would never show
// and that each cost the worker processor time.
static_assert(CTavroView::kMonitorReadPeriodMs * 2 <=
              std::min({CDlgPageMonitor::kRefreshTimerMs, kGaugeTimerMs, kRefreshTimerMs}));

CTavroView::CTavroView(QWidget* parent)
    : QWidget(parent), m_tab(new CUIxTabCtrl(this)), m_portDlg(new DlgComPort(this)),
      m_target(std::make_unique<CViewTarget>(this)) {
    m_tab->setObjectName(QString::number(kTabControlId));
    m_timer.setInterval(kReconnectPeriodMs);
    connect(&m_timer, &QTimer::timeout, this, &CTavroView::OnTimer);
    m_rateTimer.setInterval(1000);
    connect(&m_rateTimer, &QTimer::timeout, this, &CTavroView::UpdateLinkStatus);
    SetStatusSink(nullptr); // the status window is chosen at the first initialisation
}

CTavroView::~CTavroView() {
    ShutDownLink();
}

void CTavroView::SetPageFactoryForTesting(PageFactory factory) {
    g_pageFactory = std::move(factory);
}

void CTavroView::ShutDownLink() {
    m_target->Detach();
    CSerialCommandPool& pool = CSerialCommandPool::GetInstance();
    pool.StopWorker(0);
    pool.SetTargetWindow(nullptr);
    SetWorkerMessageBox(nullptr);
    SetStatusSink(nullptr);
    SetReadAllProgressHook(nullptr);
    m_timer.stop();
    m_rateTimer.stop();
}

void CTavroView::UpdateLinkStatus() {
    std::string link;
    switch (ActiveLinkFraming()) {
    case LinkFraming::Tcp:
    case LinkFraming::RtuOverTcp:
        link = GatewayText();
        break;
    case LinkFraming::Rtu:
        if (g_SerialSettings.COM != 0) {
            link = GetSerialPortPath();
            if (link.empty()) link = SerialDeviceName(g_SerialSettings.COM);
        }
        break;
    }
    m_status.SetLink(link, g_SerialSettings.SLAVE, ActiveLinkTiming() == LinkTiming::ReplyDriven);
    m_status.SampleMonitorReads(MonitorReadCount(), std::chrono::steady_clock::now());
    emit LinkStatusChanged();
}

void CTavroView::NoteCompletion(const CSerialCommandBase& command, int result) {
    // The worker waits while its completion is handled, so its records of the transaction hold
    // still here.
    const auto rowName = [&command] {
        const auto group = static_cast<ParameterGroup>(command.group);
        if (command.group >= kParameterGroupCount || command.row >= RowCount(group))
            return std::string("参数");
        return std::string(GetParameterRow(group, command.row).number);
    };
    switch (command.kind) {
    case kCommandIntRead:
    case kCommandReadDriveValues:
        if (result == 1)
            m_status.SyncFinished(LastRefusedBlocks());
        else
            m_status.SyncFailed(command.failure);
        break;
    case kCommandIntWrite:
    case kCommandWriteVerify:
        if (result == 1)
            m_status.TransactionSucceeded();
        else if (command.skipped)
            m_status.WriteSkipped(rowName() + " 写入");
        else
            m_status.TransactionFailed(rowName() + " 写入", command.failure);
        break;
    case kCommandIntReadMonitor:
        if (result == 1)
            m_status.TransactionSucceeded();
        else
            m_status.TransactionFailed("监控读取", command.failure);
        break;
    default:
        if (result == 1)
            m_status.TransactionSucceeded();
        else
            m_status.TransactionFailed("连接检测", command.failure);
        break;
    }
    emit LinkStatusChanged();
}

void CTavroView::OnInitialUpdate() {
    if (m_initialised) return; // document commands re-title only; pages and worker exist once
    m_initialised = true;

    // Pages in tab order, each a child of the view, then the tabs.
    for (int i = 0; i < kPageCount; ++i)
        m_pages[static_cast<size_t>(i)] = CreatePage(i, this);
    for (CPageBase* page : m_pages)
        page->show();
    for (int i = 0; i < kPageCount; ++i)
        m_tab->AddTab(m_pages[static_cast<size_t>(i)], QString::fromUtf8(kTabCaptions[i]));
    m_tab->SetNotifyWindow([this](unsigned message) {
        if (message == WM_TAB_SELCHANGED) OnTabSelChanged();
    });
    m_tab->SelectTab(kMonitorTab);
    LayoutPages();

    CSerialCommandPool& pool = CSerialCommandPool::GetInstance();
    pool.SetTargetWindow(m_target.get());
    pool.SetMonitorReadPeriod(std::chrono::milliseconds(kMonitorReadPeriodMs));
    pool.StartWorker();
    SetWorkerMessageBox([this](const char* text) {
        const QString message = QString::fromUtf8(text);
        RunOnUiThreadAndWait(this, [this, &message] { MessageBox(this, message); });
    });

    // The status caption is the main window's own title, set on the window's thread.
    QWidget* status = window();
    SetStatusSink([this, status](const std::string& caption) {
        const QString text = QString::fromStdString(caption);
        RunOnUiThread(status, [this, text] {
            m_statusCaption = text;
            SetActiveDriveText(m_activeDrive);
        });
    });

    // Each block of a read of all parameters moves the status bar's progress on.
    SetReadAllProgressHook([this](int done, int total, int rows) {
        PostToUiThread(this, [this, done, total, rows] {
            m_status.SyncProgress(done, total, rows);
            emit LinkStatusChanged();
        });
    });

    LoadSerialSettings(g_SerialSettings);
    if (ReopenSerialPort() == 1) {
        ShowStatusText("串口打开成功");
        m_status.Connected();
    }
    UpdateLinkStatus();
    m_rateTimer.start();
}

bool CTavroView::IsCommandEnabled(int id) {
    return id != ID_DOWNLOAD_PARAMS && id != ID_FACTORY_RESET;
}

bool CTavroView::OnCommand(int id) {
    switch (id) {
    case ID_FILE_OPEN:
        OnFileOpen();
        return true;
    case ID_FILE_SAVE:
        OnFileSave();
        return true;
    case ID_COM_CONNECT:
        OnComConnect();
        return true;
    case ID_SYNC_DATA:
        OnSyncData();
        return true;
    case ID_COMPARE_DOWNLOAD:
        OnCompareDownload();
        return true;
    case ID_DOWNLOAD_PARAMS:
    case ID_FACTORY_RESET:
        return true; // disabled for good: nothing to do
    case ID_MODE_SPEED:
        SwitchControlMode(ControlMode::Speed, this, m_pages[kMonitorTab]);
        RefreshAllPages(); // the pages show what the switch stored
        return true;
    case ID_MODE_POSITION:
        SwitchControlMode(ControlMode::Position, this, m_pages[kMonitorTab]);
        RefreshAllPages(); // the pages show what the switch stored
        return true;
    case ID_MODE_TORQUE:
        SwitchControlMode(ControlMode::Torque, this, m_pages[kMonitorTab]);
        RefreshAllPages(); // the pages show what the switch stored
        return true;
    default:
        return false;
    }
}

void CTavroView::OnComConnect() {
    const bool accepted = m_portDlg->DoModal() == QDialog::Accepted;
    // A port opened in the dialog starts the count of failures again.
    // (A worker busy with the port, holding its lock, has it open.)
    bool open = true;
    {
        std::unique_lock<std::recursive_mutex> lock(SerialPortLock(), std::try_to_lock);
        if (lock.owns_lock()) open = g_SerialPort.IsOpen();
    }
    if (accepted && open) m_status.Connected();
    UpdateLinkStatus();
}

void CTavroView::OnSyncData() {
    if (g_bConnected)
        QueueIntRead();
    else
        MessageBox(this, QStringLiteral("串口尚未连接，请连接成功后开始操作！"));
}

void CTavroView::OnCompareDownload() {
    if (!g_bConnected) {
        MessageBox(this, QStringLiteral("串口尚未连接，请连接成功后开始操作！"));
        return;
    }
    if (m_downloadDlg && m_downloadDlg->IsRunning()) {
        m_downloadDlg->raise();
        return;
    }
    if (!g_DriveValues.HasBeenRead()) {
        // The drive's values first; the list opens when they have arrived.
        m_compareAfterRead = true;
        CSerialCommandPool::GetInstance().AddCommand(new CSerialCommandReadDriveValues, 1);
        return;
    }
    if (!m_downloadDlg) {
        m_downloadDlg = new CDlgDownload(this);
        m_downloadDlg->setWindowModality(Qt::WindowModal);
    }
    m_downloadDlg->Populate();
    m_downloadDlg->show();
    m_downloadDlg->raise();
}

void CTavroView::RefreshDifferenceMarks() {
    for (CPageBase* page : m_pages)
        if (page) page->RefreshDifferenceMarks();
}

void CTavroView::RefreshAllPages() {
    for (CPageBase* page : m_pages)
        if (page) page->Refresh();
}

void CTavroView::SetActiveDriveText(const QString& text) {
    m_activeDrive = text;
    if (m_statusCaption.isEmpty()) return;
    window()->setWindowTitle(
        text.isEmpty() ? m_statusCaption : m_statusCaption + QStringLiteral("  [当前驱动器：%1]").arg(text));
}

long CTavroView::OnSerialCommandDone(CSerialCommandBase* command, int result) {
    // The plant window's reads of other drives say nothing about the active drive's link.
    if (command->kind == plant::kCommandPlantAside) return 1;
    NoteCompletion(*command, result);
    switch (command->kind) {
    case kCommandIntRead:
        RefreshAllPages();
        break;
    case kCommandIntReadMonitor:
        ShowStatusText("串口连接成功");
        break;
    case kCommandIntWrite:
        if (m_pages[kMonitorTab]) m_pages[kMonitorTab]->EnableJogButtons(true);
        RefreshDifferenceMarks();
        break;
    case kCommandWriteVerify:
        RefreshDifferenceMarks();
        if (m_downloadDlg) m_downloadDlg->OnRowDone(command, result);
        break;
    case kCommandReadDriveValues:
        RefreshDifferenceMarks();
        if (m_compareAfterRead && result == 1) {
            m_compareAfterRead = false;
            QMetaObject::invokeMethod(this, &CTavroView::OnCompareDownload, Qt::QueuedConnection);
        }
        m_compareAfterRead = false;
        break;
    case kCommandIntReadTEXT:
        if (result == 1)
            OnSyncData();
        else
            ShowStatusText("串口连接失败");
        g_bProbeAllowed = 1;
        break;
    default:
        break;
    }
    if (result != 1 && (command->refused || command->skipped)) {
        // The drive answered and refused the write, or the write was made for a drive no longer
        // active and not sent: the link is up, nothing to reconnect.
    } else if (result != 1) {
        ShowStatusText("串口连接断开");
        if (g_bConnected) {
            m_timer.start(kReconnectPeriodMs); // restarts a running timer
            g_bReconnectTimer = 1;
        }
    } else {
        if (g_bReconnectTimer) {
            m_timer.stop();
            g_bReconnectTimer = 0;
        }
        ShowStatusText("串口连接成功");
    }
    return 1;
}

void CTavroView::OnTimer() {
    if (!g_bMonitoring && g_SerialSettings.COM != 0 && g_bProbeAllowed) QueueIntReadTEXT();
}

long CTavroView::OnTabSelChanged() {
    const int tab = m_tab->currentIndex();
    g_ParameterValues.Set(ParameterGroup::PA, kSoftResetRow, 0);
    if (tab == kMonitorTab) {
        if (g_pMonitorListWnd && !g_pMonitorListWnd->isVisible()) {
            RestoreWindowRect(g_pMonitorListWnd);
            g_pMonitorListWnd->showNormal();
        }
        if (!g_bMonitoring && g_SerialSettings.COM != 0 && g_bProbeAllowed) QueueIntReadTEXT();
    } else if (tab >= 0 && tab < kPageCount) {
        m_pages[static_cast<size_t>(tab)]->Refresh();
        if (!g_pMonitorListWnd || !g_pMonitorListWnd->isVisible()) g_bMonitoring = 0;
    }
    return 0;
}

void CTavroView::OnFileOpen() {
    const QString path =
        GetOpenFileName(this, QStringLiteral("Open File"), DefaultDocumentFolder(), kFileFilters);
    if (path.isEmpty()) return;
    OpenFile(path);
}

bool CTavroView::OpenFile(const QString& path) {
    int unread = 0;
    if (LoadParameterFile(QDir::toNativeSeparators(path).toStdString(), &unread)) {
        // Entries that are not as a saved file writes them are read tolerantly, and counted.
        MessageBox(this, unread == 0 ? QStringLiteral("读取完成")
                                     : QStringLiteral("读取完成，其中 %1 项无法读取").arg(unread));
        RefreshAllPages();
        ShowStatusText(QDir::toNativeSeparators(path).toStdString());
        return true;
    }
    MessageBox(this, QStringLiteral("读取失败"));
    return false;
}

void CTavroView::OnFileSave() {
    const QString path =
        GetSaveFileName(this, QStringLiteral("Save File"), DefaultDocumentFolder(), kFileFilters, true);
    if (path.isEmpty()) return;
    SaveFile(path);
}

bool CTavroView::SaveFile(const QString& path) {
    const bool saved = SaveParameterFile(QDir::toNativeSeparators(path).toStdString());
    MessageBox(this, saved ? QStringLiteral("写入完成") : QStringLiteral("写入失败"));
    return saved;
}

void CTavroView::LayoutPages() {
    const QRect client = rect();
    m_tab->setGeometry(client);
    // Room for the tab strip above and left, a margin right and below.
    const QRect pageRect(QPoint(client.left() + 30, client.top() + 30),
                         QPoint(client.right() + 1 - 10 - 1, client.bottom() + 1 - 10 - 1));
    for (CPageBase* page : m_pages) {
        if (!page) continue;
        page->setGeometry(pageRect.normalized().isValid() ? pageRect
                                                          : QRect(pageRect.topLeft(), QSize(0, 0)));
        page->Layout(QRect(QPoint(10, 20), QSize(page->width() - 10, page->height() - 20)));
    }
}

void CTavroView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayoutPages();
}
