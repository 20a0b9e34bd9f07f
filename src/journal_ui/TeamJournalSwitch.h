// The switch "本机 / 团队" of the window 调试记录's 修改记录 tab. 本机 lists this PC's journal (the
// tab's own model); 团队 lists the team's writes from the server (a page at a time, as the local
// list), with filters by engineer, station and drive besides the tab's parameter and time. When
// the server cannot be reached the switch says so and goes back to the local list.
#pragma once

#include <QWidget>

#include <memory>
#include <string>

#include "journal_ui/JournalPagedModel.h"
#include "team/TeamReader.h"

class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;
class QTableView;

// The team's writes: the local list's columns, then 工程师 and 工位.
class CTeamChangesModel : public CJournalPagedModel<team::TeamChange> {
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
    using CJournalPagedModel::CJournalPagedModel;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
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
    // Lists the team's writes passing the filter; false (the local list shown, the note saying
    // why) when the server cannot be read. count: gets "团队共 N 条".
    bool Load(const journal::ChangeFilter& filter, QLabel* count);

    QRadioButton* LocalButton() const { return m_localButton; }
    QRadioButton* TeamButton() const { return m_teamButton; }
    QLineEdit* EngineerFilter() const { return m_engineer; }
    QLineEdit* StationFilter() const { return m_station; }
    QSpinBox* SlaveFilter() const { return m_slave; }
    QLabel* Note() const { return m_note; }
    CTeamChangesModel* Model() const { return m_model; }

  signals:
    // The choice or a team filter changed: the list is to be read again.
    void Changed();

  private:
    void ShowLocal();

    QTableView* m_view;
    QAbstractItemModel* m_localModel;
    std::string m_url;
    std::unique_ptr<team::TeamReader> m_reader;
    CTeamChangesModel* m_model;
    QRadioButton* m_localButton;
    QRadioButton* m_teamButton;
    QLineEdit* m_engineer;
    QLineEdit* m_station;
    QSpinBox* m_slave;
    QWidget* m_teamFilters;
    QLabel* m_note;
};
