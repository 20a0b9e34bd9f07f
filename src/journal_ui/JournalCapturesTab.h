// The tab "波形记录" of the journal window: the trace captures kept in the journal, newest first,
// read a page at a time; the chosen one drawn as curves (its step figures marked), exported as
// CSV (as melsa-cli traces --csv writes it) or as a PNG image of its curves. Every row and blob is
// read as outside input: a damaged one is shown as such.
#pragma once

#include <QWidget>
#include <optional>

#include "journal/Journal.h"
#include "journal_ui/JournalPagedModel.h"
#include "trace/TraceJournal.h"
#include "tracechart/TraceChart.h"

class QChart;
class QChartView;
class QLabel;
class QPushButton;
class QTableView;

class CJournalCapturesModel : public CJournalPagedModel<trace::StoredCapture> {
    Q_OBJECT
  public:
    enum Column {
        kTime,
        kLink,
        kSlave,
        kChannels,
        kTrigger,
        kPre,
        kLength,
        kSamples,
        kRate,
        kEndedEarly,
        kStep, // last: the widest, stretched to the view's edge
        kColumnCount
    };
    using CJournalPagedModel::CJournalPagedModel;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
};

// The trigger as the list shows it ("转速 向上越过 50"); the stored text when it is not one.
QString CaptureTriggerText(const QString& stored);
// A step test's figures as the list shows them ("上升 12.0 ms，超调 5.3 %，..."); the stored text
// when it is not one; empty for a capture without them.
QString CaptureFiguresText(const QString& stored);

class CJournalCapturesTab : public QWidget {
    Q_OBJECT
  public:
    explicit CJournalCapturesTab(journal::Journal& journal, QWidget* parent = nullptr);

    // Reads the first page again.
    void Reload();
    // Chooses the capture in this row of the list (reading further pages as needed).
    void Select(int row);
    // The chosen capture as loaded with its samples; none when nothing is chosen or it cannot be
    // read (the chart's title then says so).
    const std::optional<ShownCapture>& Chosen() const { return m_chosen; }

    // Writes the chosen capture to path; false with *why (in the window's words) when none is
    // chosen, it cannot be read or the file cannot be written.
    bool WriteCsv(const QString& path, QString* why) const;
    bool WritePng(const QString& path, QString* why) const;
    // Ask for a file name, write, and say how it went.
    void OnExportCsv();
    void OnExportPng();

    QTableView* View() const { return m_view; }
    CJournalCapturesModel* Model() const { return m_model; }
    QChart* Chart() const { return m_chart; }
    QPushButton* PngButton() const { return m_png; }

  private:
    void ShowChosen();
    QString ChartTitle() const;

    journal::Journal& m_journal;
    CJournalCapturesModel* m_model = nullptr;
    QTableView* m_view = nullptr;
    QChartView* m_chartView = nullptr;
    QChart* m_chart = nullptr;
    QLabel* m_detail = nullptr;
    QPushButton* m_png = nullptr;
    std::optional<ShownCapture> m_chosen;
    std::optional<trace::StoredCapture> m_chosenRow;
};
