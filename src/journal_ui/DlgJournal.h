// The window "调试记录" (menu 文件 → 调试记录...): the commissioning journal in three tabs.
//   - 修改记录: every parameter write, newest first, filtered by parameter and time;
//   - 参数快照: the reads of all parameters; one chosen is compared with the factory defaults,
//     two chosen with each other, and only the parameters that differ are listed;
//   - 报警记录: the alarms, each with its black box (the monitor reads of the seconds before it)
//     drawn as speed and current curves;
//   - 波形记录: the trace captures (JournalCapturesTab.h), each drawn, exported as CSV or PNG.
// Each view exports as CSV, and the commissioning report is written as PDF. The lists are read a
// page at a time as they are scrolled (never the whole journal at once). Modeless; the frame
// keeps one.
#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <QList>
#include <QSqlQueryModel>

#include <functional>

#include "journal/Journal.h"
#include "journal_ui/JournalPagedModel.h"

class QCheckBox;
class QChart;
class QChartView;
class QComboBox;
class QSpinBox;
class QDateTimeEdit;
class QLabel;
class QLineSeries;
class QPushButton;
class QSplitter;
class QTabWidget;
class QTableView;
class QValueAxis;
class CTeamJournalSwitch;
class CJournalCapturesTab;

// The changes, straight from the journal's query; rows are fetched as the view needs them.
class CJournalChangesModel : public QSqlQueryModel {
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
        kLink,
        kSlave,
        kColumnCount
    };
    explicit CJournalChangesModel(QObject* parent = nullptr) : QSqlQueryModel(parent) {}
    // Runs the query again with this filter.
    void Load(journal::Journal& journal, const journal::ChangeFilter& filter);
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // The raw value of a journal column (journal::ChangeColumn) of a row.
    QVariant Raw(int row, int journalColumn) const;
    // The row as read from the file, each value checked.
    journal::ChangeRecord Decoded(int row) const;
};

class CJournalSnapshotsModel : public CJournalPagedModel<journal::SnapshotInfo> {
    Q_OBJECT
  public:
    enum Column { kTime, kLink, kSlave, kColumnCount };
    using CJournalPagedModel::CJournalPagedModel;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
};

class CJournalAlarmsModel : public CJournalPagedModel<journal::AlarmRecord> {
    Q_OBJECT
  public:
    enum Column { kTime, kCode, kName, kPrevious, kLink, kSlave, kColumnCount };
    using CJournalPagedModel::CJournalPagedModel;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
};

// The parameters that differ between two snapshots, or a snapshot and the factory defaults.
class CJournalDiffModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column { kParameter, kName, kFirst, kSecond, kColumnCount };
    explicit CJournalDiffModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
    void SetRows(const QList<journal::ValueDifference>& rows, const QString& firstTitle,
                 const QString& secondTitle);
    const QList<journal::ValueDifference>& Rows() const { return m_rows; }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  private:
    QList<journal::ValueDifference> m_rows;
    QString m_firstTitle;
    QString m_secondTitle;
};

// The tick step of a black-box axis spanning span: the smallest 1, 2 or 5 times a power of ten
// that gives at most eight steps over the span and is no finer than minStep (the precision of
// the axis's labels), so that neighbouring labels never read the same.
double BlackBoxTickStep(double span, double minStep);

class CDlgJournal : public QDialog {
    Q_OBJECT

  public:
    enum Tab { kChangesTab = 0, kSnapshotsTab = 1, kAlarmsTab = 2, kCapturesTab = 3 };

    // A window on this journal (the process's journal in the program).
    explicit CDlgJournal(journal::Journal& journal, QWidget* parent = nullptr);
    ~CDlgJournal() override;

    // Reads the first page of every list again (the filter of the changes stays).
    void Reload();

    // The changes filter: a parameter ("PA-5"; empty: all), an optional time range and a drive.
    void SetChangeFilter(const journal::ChangeFilter& filter);
    journal::ChangeFilter ChangeFilter() const;
    // The drive the lists of changes show by default (this PC's and the team's): the active
    // drive's bus address once one is chosen from the plant of drives.
    void SetDefaultAddress(int address);
    // Picks snapshots by their row in the list (one: against the factory defaults; two: with
    // each other, the older one first) and an alarm by its row.
    void SelectSnapshots(const QList<int>& rows);
    void SelectAlarm(int row);

    // Asks for a file name and exports the current tab's view as CSV.
    void OnExportCsv();
    // Asks for a file name and writes the commissioning report: the chosen snapshot (else the
    // newest) against the factory defaults, the changes and alarms of the filter's period.
    void OnWriteReport();

    // Access for tests and the benchmark.
    QTabWidget* Tabs() const { return m_tabs; }
    QTableView* ChangesView() const { return m_changesView; }
    QTableView* SnapshotsView() const { return m_snapshotsView; }
    QTableView* DiffView() const { return m_diffView; }
    QTableView* AlarmsView() const { return m_alarmsView; }
    CJournalChangesModel* ChangesModel() const { return m_changes; }
    CJournalSnapshotsModel* SnapshotsModel() const { return m_snapshots; }
    CJournalDiffModel* DiffModel() const { return m_diff; }
    CJournalAlarmsModel* AlarmsModel() const { return m_alarms; }
    QLabel* ChangesCountLabel() const { return m_changesCount; }
    QLabel* DiffTitle() const { return m_diffTitle; }
    QChart* BlackBoxChart() const { return m_chart; }
    QLineSeries* SpeedSeries() const { return m_speed; }
    QLineSeries* CurrentSeries() const { return m_current; }
    QComboBox* ParameterFilter() const { return m_parameter; }
    QPushButton* ExportButton() const { return m_export; }
    QPushButton* ReportButton() const { return m_report; }
    QSpinBox* AddressFilter() const { return m_address; }
    CTeamJournalSwitch* TeamSwitch() const { return m_teamSwitch; }
    CJournalCapturesTab* CapturesTab() const { return m_captures; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QWidget* BuildChangesTab();
    QWidget* BuildSnapshotsTab();
    QWidget* BuildAlarmsTab();
    void ApplyChangeFilter();
    void ShowDiff();
    void ShowBlackBox();
    // The chosen snapshots in list order (newest first).
    QList<int> ChosenSnapshotRows() const;

    journal::Journal& m_journal;
    QTabWidget* m_tabs = nullptr;

    QComboBox* m_parameter = nullptr;
    QSpinBox* m_address = nullptr;
    QLabel* m_addressLabel = nullptr;
    QCheckBox* m_fromOn = nullptr;
    QDateTimeEdit* m_from = nullptr;
    QCheckBox* m_toOn = nullptr;
    QDateTimeEdit* m_to = nullptr;
    QLabel* m_changesCount = nullptr;
    QTableView* m_changesView = nullptr;
    CJournalChangesModel* m_changes = nullptr;

    QTableView* m_snapshotsView = nullptr;
    CJournalSnapshotsModel* m_snapshots = nullptr;
    QLabel* m_diffTitle = nullptr;
    QTableView* m_diffView = nullptr;
    CJournalDiffModel* m_diff = nullptr;
    qint64 m_diffFirst = 0;
    qint64 m_diffSecond = 0; // 0: the factory defaults

    QTableView* m_alarmsView = nullptr;
    CJournalAlarmsModel* m_alarms = nullptr;
    QChartView* m_chartView = nullptr;
    QChart* m_chart = nullptr;
    QValueAxis* m_timeAxis = nullptr;
    QValueAxis* m_speedAxis = nullptr;
    QValueAxis* m_currentAxis = nullptr;
    QLineSeries* m_speed = nullptr;
    QLineSeries* m_current = nullptr;

    QPushButton* m_export = nullptr;
    QPushButton* m_report = nullptr;
    CTeamJournalSwitch* m_teamSwitch = nullptr;
    CJournalCapturesTab* m_captures = nullptr;
    bool m_sized = false;
};
