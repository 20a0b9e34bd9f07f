// "比较并下发参数": the rows whose stored value differs from the drive's last known value, each
// with a check box, and the download of the ticked rows through the command queue. Every row is
// written, then read back from its register to verify it; the window stays usable meanwhile and
// a cancel stops before the next row.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <vector>

#include "link/SerialCommand.h"
#include "parameters/Catalogue.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

// Command kinds of the download, beside the link's own.
constexpr uint16_t kCommandWriteVerify = 16;
constexpr uint16_t kCommandReadDriveValues = 17;

// Writes one row from the store, then reads its register back. Fails (0) only when the link
// fails; a read-back that differs is a success of the link with verified false.
class CSerialCommandWriteVerify : public CSerialCommandBase {
  public:
    CSerialCommandWriteVerify(ParameterGroup g, int r);
    int Execute() override;

    int32_t written = 0;  // the value sent
    int32_t readBack = 0; // what the drive answered afterwards
    bool verified = false;
};

// Reads all groups into the drive's record while the store keeps its own values (a file that was
// opened is not replaced by what the drive holds).
class CSerialCommandReadDriveValues : public CSerialCommandBase {
  public:
    CSerialCommandReadDriveValues() { kind = kCommandReadDriveValues; }
    int Execute() override;
};

// Why a row cannot be ticked; empty when it can.
QString DownloadBlockReason(ParameterGroup group, int row);

class CDlgDownload : public QDialog {
    Q_OBJECT

  public:
    // Table columns.
    enum Column { kColNumber, kColName, kColDrive, kColNew, kColRange, kColState, kColumnCount };

    struct Entry {
        ParameterGroup group;
        int row;
        bool tickable;
        enum State { kPending, kVerified, kMismatch, kFailed, kSkipped } state = kPending;
    };

    explicit CDlgDownload(QWidget* parent = nullptr);

    // Lists every row whose store value differs from the drive's known value.
    void Populate();
    int EntryCount() const { return static_cast<int>(m_entries.size()); }
    const Entry& EntryAt(int i) const { return m_entries[static_cast<size_t>(i)]; }
    int FindEntry(ParameterGroup group, int row) const;
    void SetTicked(int entry, bool ticked);
    bool IsTicked(int entry) const;

    // "下发": writes the ticked rows one after another through the command queue.
    void StartDownload();
    // "取消" while downloading: no further row is sent; the row on the line finishes.
    void CancelDownload();
    bool IsRunning() const { return m_running; }
    // The completion of one of the dialog's commands, on the window's thread.
    void OnRowDone(CSerialCommandBase* command, int result);

    QTableWidget* Table() const { return m_table; }
    QPushButton* DownloadButton() const { return m_download; }
    QPushButton* CancelButton() const { return m_cancel; }
    QProgressBar* Progress() const { return m_progress; }
    QString SummaryText() const;
    int VerifiedCount() const;
    int FailedCount() const;
    int SkippedCount() const;

  signals:
    // One row has been written (or failed); index into the entries.
    void rowFinished(int entry);
    // The download ended (all rows done, cancelled or the link failed).
    void downloadFinished();

  protected:
    void reject() override;

  private:
    void QueueNext();
    void Finish();
    void ShowState(int entry);

    std::vector<Entry> m_entries;
    std::vector<int> m_plan; // entries to write, in order
    size_t m_next = 0;
    bool m_running = false;
    bool m_cancelled = false;
    QTableWidget* m_table;
    QLabel* m_summary;
    QProgressBar* m_progress;
    QPushButton* m_download;
    QPushButton* m_cancel;
};
