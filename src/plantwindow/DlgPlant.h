// The window "驱动器列表": the drives of the open plant with their states, read in the background
// beside the active drive; the active drive chosen (设为当前), the differences against the
// references compared (比较) and the references downloaded (下发参考); plant files made new,
// opened, saved, and drives found by scanning a link.
//
// The drives on the active link are read by the link's worker, one drive per command queued behind
// the active drive's own commands (PlantAside.h), never through the commands that fill the window's
// value store. The drives on every other link are read by one process of the command-line tool per
// link (plant status --one-link N), so that the window thread never waits on a link.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "plant/Plant.h"

class QComboBox;
class QLabel;
class QProcess;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTableWidget;

// What the window last learned about one drive.
struct PlantDriveView {
    enum class State { Unknown, Online, NoReply };
    State state = State::Unknown;
    int alarm = 0;
    bool valuesRead = false;
    std::vector<plant::ParameterDifference> differences;
    qint64 readAtMs = 0; // UTC ms; 0: not read yet
    QString failure;
};

class CDlgPlant : public QDialog {
    Q_OBJECT

  public:
    // Time between the end of one status round and the start of the next.
    static constexpr int kRoundPauseMs = 2000;
    // On the active link, the pause after each drive's status read is at least as long as the read
    // itself and never shorter than this: the plant takes at most half of the line's time.
    static constexpr int kAsideMinimumPauseMs = 200;

    explicit CDlgPlant(QWidget* parent = nullptr);
    ~CDlgPlant() override;

    // The command-line tool that serves the other links (default: melsa-cli beside this program).
    static void SetToolPath(const QString& path);
    static QString ToolPath();

    const plant::Plant& CurrentPlant() const { return m_plant; }
    const PlantDriveView& DriveView(int drive) const { return m_views[static_cast<size_t>(drive)]; }
    // Takes p as the open plant (its file: path, empty for a plant not saved yet).
    void SetPlant(plant::Plant p, const QString& path = QString());
    // "打开": reads the file; a damaged one is refused in a message box with its line and column.
    bool OpenPlantFile(const QString& path);
    // "保存": writes the plant atomically; false (and a message box) on failure.
    bool SavePlantFile(const QString& path);
    QString FilePath() const { return m_path; }

    // A status round over all drives now (when none runs); the rounds go on by themselves after.
    void StartRound();
    int RoundsDone() const { return m_roundsDone; }
    bool RoundRunning() const { return m_roundRunning; }

    // "设为当前": the drive becomes the active drive: the link and address every page, the monitor,
    // the trace and compare-and-download use. Emits ActiveDriveChanged.
    bool MakeActive(int drive);
    int ActiveDrive() const;

    // "下发参考" for the chosen drives (indices); false when nothing could start.
    bool StartDownload(const std::vector<int>& drives);
    void CancelDownload();
    bool Downloading() const { return m_downloading; }
    // One line per drive of the last download.
    QStringList DownloadSummary() const { return m_summary; }

    // Scans addresses from..to on link (an index of the plant's links, or a new link given by l)
    // and adds every drive found with its current values as reference.
    bool StartScan(const plant::PlantLink& l, int from, int to);
    void CancelScan();
    bool Scanning() const { return m_scanning; }

    QTableWidget* DriveTable() const { return m_table; }
    QTableWidget* CompareTable() const { return m_compare; }
    // The compare table's filters: a drive index or -1, a parameter ("PA-5") or empty.
    void SetCompareFilter(int drive, const QString& parameter);

  signals:
    void ActiveDriveChanged(const QString& label, int address);
    void RoundFinished();
    void DownloadFinished();
    void ScanFinished();

  protected:
    // The rounds run while the window is shown: a closed window leaves the links to the active drive.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private: // one link process of a round, a download or a scan
    void BuildControls();
    void RefreshTable();
    void RefreshCompare();
    void UpdateButtons();
    int ActiveLinkIndex() const;
    std::vector<int> ChosenDrives() const;
    QString WriteSnapshot();

    void QueueNextAside();
    void PartDone();
    void FinishRound();
    QProcess* StartTool(const QStringList& args, int link);

    void NextDownloadOnActiveLink();
    void DownloadPartDone();
    void NextScanAddress();

    void OnNew();
    void OnOpen();
    void OnSave();
    void OnScan();
    void OnCompare();
    void OnDownload();

    plant::Plant m_plant;
    std::vector<PlantDriveView> m_views;
    QString m_path;
    int m_generation = 0; // a new plant makes the results of earlier reads stale

    QTableWidget* m_table = nullptr;
    QTableWidget* m_compare = nullptr;
    QComboBox* m_compareDrive = nullptr;
    QComboBox* m_compareParameter = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_activate = nullptr;
    QPushButton* m_downloadButton = nullptr;
    QPushButton* m_scanButton = nullptr;
    QLabel* m_status = nullptr;

    QTemporaryDir m_temp;
    int m_snapshots = 0;

    // The status round.
    QTimer m_roundTimer;
    bool m_roundRunning = false;
    int m_roundParts = 0;
    int m_roundsDone = 0;
    std::deque<int> m_asideQueue; // drives of the active link still to read this round
    // A download or scan asked for while a round runs: started when the round ends, so that two
    // processes never contend for one link.
    std::function<void()> m_afterRound;
    QElapsedTimer m_asideClock;

    // The download.
    bool m_downloading = false;
    bool m_cancelRequested = false;
    // The same, for the worker: read before each row written.
    std::shared_ptr<std::atomic<bool>> m_cancelFlag = std::make_shared<std::atomic<bool>>(false);
    int m_downloadParts = 0;
    std::deque<int> m_downloadQueue; // drives of the active link still to download
    QStringList m_summary;
    std::vector<QPointer<QProcess>> m_processes;

    // The scan.
    bool m_scanning = false;
    plant::PlantLink m_scanLink;
    int m_scanNext = 0, m_scanLast = 0, m_scanFirst = 0;
    int m_scanFound = 0;
};
