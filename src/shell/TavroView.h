// The main form: the tab host with its seven pages, the handlers of the drive link's completions,
// the reconnect timer, the tab change and the view's menu commands.
#pragma once

#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <atomic>
#include <memory>

#include "drive/LinkStatus.h"
#include "link/SerialCommand.h"
#include "uibase/PageBase.h"

class CDlgDownload;
class CUIxTabCtrl;
class DlgComPort;

// Menu command numbers.
enum CommandId {
    ID_FILE_OPEN = 57601,
    ID_FILE_SAVE = 57603,
    ID_FILE_SAVE_AS = 57604,
    ID_FILE_MRU_FILE1 = 57616,
    ID_FILE_NEW = 57600,
    ID_APP_EXIT = 57665,
    ID_APP_ABOUT = 57664,
    ID_COM_CONNECT = 32778,
    ID_SYNC_DATA = 32779,
    ID_DOWNLOAD_PARAMS = 32780,
    ID_MONITOR_LIST = 32781,
    ID_FACTORY_RESET = 32783,
    ID_MODE_SPEED = 32792,
    ID_MODE_POSITION = 32793,
    ID_MODE_TORQUE = 32794,
    ID_HELP_DOCUMENT = 57670,
    ID_CHECK_VERSION = 32788,
    ID_HELP_GUIDE = 32785,
    ID_COMPARE_DOWNLOAD = 32800,
    ID_JOURNAL = 32801, // "调试记录...": the commissioning journal's window
    ID_TRACE = 32810,   // "波形采集...": triggered traces and the step test
    ID_PLANT = 32811,   // "驱动器列表...": the plant of drives
};

class CTavroView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kPageCount = 7;
    static constexpr int kMonitorTab = 3;
    static constexpr int kReconnectTimerId = 1;
    static constexpr int kReconnectPeriodMs = 1000;
    // The shortest time between the starts of two monitor reads the window asks for (reply-driven
    // timing; see TavroView.cpp).
    static constexpr int kMonitorReadPeriodMs = 50;
    static constexpr int kTabControlId = 1000;

    explicit CTavroView(QWidget* parent = nullptr);
    ~CTavroView() override;

    // Runs once per process: pages, tab host, worker, port.
    void OnInitialUpdate();
    bool IsInitialised() const { return m_initialised; }

    // Menu commands routed to the view; false when the view does not serve the command.
    bool OnCommand(int id);
    // The view disables "下发参数" and "恢复出厂设置" for good.
    static bool IsCommandEnabled(int id);

    // WM_SERIAL_COMMAND_DONE: always answers 1.
    long OnSerialCommandDone(CSerialCommandBase* command, int result);
    // WM_TAB_SELCHANGED.
    long OnTabSelChanged();
    // Timer 1: probes the drive while the link is down.
    void OnTimer();
    void OnSyncData();
    void OnComConnect();
    void OnFileOpen();
    void OnFileSave();
    // Reads the parameter file at path into the store, as "打开" does after its dialog: "读取完成"
    // and the pages refreshed, or "读取失败" with the store unchanged.
    bool OpenFile(const QString& path);
    // Saves the store's values to path, as "保存" does after its dialog (the same bytes, through a
    // temporary file): "写入完成" or "写入失败".
    bool SaveFile(const QString& path);
    // "比较并下发参数...": reads the drive first when it has not been read in this run, then lists
    // what differs and downloads the ticked rows.
    void OnCompareDownload();
    CDlgDownload* DownloadDialog() const { return m_downloadDlg; }
    void RefreshDifferenceMarks();

    void RefreshAllPages();
    void LayoutPages();

    CPageBase* Page(int tab) const { return m_pages[static_cast<size_t>(tab)]; }
    CUIxTabCtrl* TabHost() const { return m_tab; }
    DlgComPort* PortDialog() const { return m_portDlg; }
    bool ReconnectTimerActive() const { return m_timer.isActive(); }
    int ReconnectTimerInterval() const { return m_timer.interval(); }

    // Tests put pages of their own in the tabs; an empty function restores the real pages.
    using PageFactory = std::function<CPageBase*(int tab, QWidget* parent)>;
    static void SetPageFactoryForTesting(PageFactory factory);

    // Stops the worker and detaches the drive link from the windows (before they go away).
    void ShutDownLink();

    // What the status bar shows; LinkStatusChanged is emitted after every change.
    const LinkStatusModel& LinkStatus() const { return m_status; }
    // Takes the link, address and timing from the settings in force, and the monitor read rate.
    void UpdateLinkStatus();
    // The active drive named in the caption beside the status text ("X 轴（站号 3）"); empty: none.
    void SetActiveDriveText(const QString& text);

  signals:
    void LinkStatusChanged();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    class CViewTarget;
    // The status model's part of a completion.
    void NoteCompletion(const CSerialCommandBase& command, int result);

    std::array<CPageBase*, kPageCount> m_pages{};
    CUIxTabCtrl* m_tab;
    DlgComPort* m_portDlg;
    QTimer m_timer;
    std::unique_ptr<CViewTarget> m_target;
    CDlgDownload* m_downloadDlg = nullptr;
    bool m_compareAfterRead = false;
    bool m_initialised = false;
    LinkStatusModel m_status;
    QTimer m_rateTimer; // samples the monitor reads once a second
    // The status text last shown in the caption, and the active drive shown beside it.
    QString m_statusCaption;
    QString m_activeDrive;
};
