// The switch "本机 / 团队" of the window 调试记录's 修改记录 tab. 本机 lists this PC's journal (the
// tab's own model); 团队 lists the team's writes from the server (a page at a time, as the local
// list), with filters by engineer, station and drive besides the tab's parameter and time. When
// the server cannot be reached the switch says so and goes back to the local list.
#pragma once

#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "journal_ui/JournalPagedModel.h"
#include "team/TeamReader.h"

class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;
class QTableView;
class CTeamReadThread;

// The team's writes: the local list's columns, then 工程师 and 工位. Read a page at a time as the
// local list, but the pages come later (from the read thread): the model asks for the next page
// when the view scrolls to the end and takes it when it comes.
class CTeamChangesModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column {
        kTime,
        kParameter,
        kName,
        kBefore,
        kWritten,
        kSource,
        kResult,
        kCause,
        kEngineer,
        kStation,
        kLink,
        kSlave,
        kColumnCount
    };
    static constexpr int kPageRows = CJournalPagedModel<team::TeamChange>::kPageRows;
    using PageRequest = std::function<void(int offset)>;

    using QAbstractTableModel::QAbstractTableModel;
    // An empty list that asks request for its pages (none while one is awaited).
    void Restart(PageRequest request);
    // A page read: rows beginning at offset (a page for another place is not taken); fewer than a
    // page, or failed, ends the list.
    void TakePage(int offset, const QList<team::TeamChange>& rows, bool failed);
    bool Awaiting() const { return m_awaiting; }
    const team::TeamChange& At(int row) const { return m_rows[row]; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

  private:
    PageRequest m_request;
    QList<team::TeamChange> m_rows;
    bool m_atEnd = true;
    bool m_awaiting = false;
};

class CTeamJournalSwitch : public QWidget {
    Q_OBJECT
  public:
    // view shows localModel until the switch is set to 团队. url: the team journal's (empty: the
    // switch 团队 is disabled and says why).
    CTeamJournalSwitch(QTableView* view, QAbstractItemModel* localModel, const std::string& url,
                       QWidget* parent = nullptr);
    ~CTeamJournalSwitch() override;

    bool IsTeam() const;
    // Starts reading the team's writes passing the filter on the read thread and shows the team
    // list (empty, "正在读取团队记录…") until they come; count then gets "团队共 N 条". When the
    // server cannot be read the switch goes back to 本机, its note says so, and Changed() asks
    // for the local list. True (the team's list is on its way).
    bool Load(const journal::ChangeFilter& filter, QLabel* count);
    // A read for the list shown is under way.
    bool IsReading() const;
    // How long a read waits for the server to accept the connection (3 s unless set).
    void SetConnectTime(std::chrono::milliseconds within);

    QRadioButton* LocalButton() const { return m_localButton; }
    QRadioButton* TeamButton() const { return m_teamButton; }
    QLineEdit* EngineerFilter() const { return m_engineer; }
    QLineEdit* StationFilter() const { return m_station; }
    QSpinBox* SlaveFilter() const { return m_slave; }
    QLabel* Note() const { return m_note; }
    QLabel* Busy() const { return m_busy; }
    // Shown with the team list: the export and the report are of this PC's journal.
    QLabel* ExportNote() const { return m_exportNote; }
    CTeamChangesModel* Model() const { return m_model; }

  signals:
    // The choice or a team filter changed: the list is to be read again.
    void Changed();
    // An answer of the read thread came; shown: it was for the list shown (else it was dropped).
    void ReadFinished(bool shown);

  private:
    void ShowLocal();
    void RequestPage(int offset);
    void TakeAnswer(quint64 generation, bool first, bool ok, qint64 total, int offset,
                    const QList<team::TeamChange>& rows, const std::string& error);
    void UpdateBusy();

    QTableView* m_view;
    QAbstractItemModel* m_localModel;
    std::string m_url;
    std::unique_ptr<CTeamReadThread> m_reads;
    quint64 m_generation = 0; // of the team list shown (0: none yet)
    bool m_loading = false;   // the first page of the list shown is awaited
    team::TeamFilter m_filter;
    QLabel* m_count = nullptr;
    CTeamChangesModel* m_model;
    QRadioButton* m_localButton;
    QRadioButton* m_teamButton;
    QLineEdit* m_engineer;
    QLineEdit* m_station;
    QSpinBox* m_slave;
    QWidget* m_teamFilters;
    QLabel* m_exportNote = nullptr;
    QLabel* m_note;
    QLabel* m_busy;
};
