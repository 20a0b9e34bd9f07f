// The window "波形采集": a triggered capture of monitor channels run by the link's worker, its
// curves (one axis per unit) with two cursors, the step test with its figures marked on the
// curve, and an earlier capture laid over the new one with the parameters of both.
#pragma once

#include <QDialog>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

#include "trace/TraceKeeper.h"
#include "trace/TraceRun.h"
#include "tracechart/TraceChart.h"

class QCheckBox;
class QChart;
class QChartView;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSlider;
class QSpinBox;

class CDlgTrace : public QDialog {
    Q_OBJECT

  public:
    explicit CDlgTrace(QWidget* parent = nullptr);
    ~CDlgTrace() override;

    // For tests: the capture shown, the earlier one laid over it, and the status line.
    const std::optional<ShownCapture>& Shown() const { return m_shown; }
    const std::optional<ShownCapture>& Overlay() const { return m_overlay; }
    QString StatusText() const;
    bool Running() const { return m_session != nullptr; }
    // The journal's id of the last capture kept (0: none, or it could not be recorded yet).
    qint64 KeptId() const { return m_keptId; }
    // Whether a capture is on its way into the journal (written on a thread of its own).
    bool Writing() const { return m_writesQueued > 0; }
    // What the window says about keeping its captures in the journal (empty: all is well).
    QString JournalText() const;
    // Records the captures waiting beside a locked journal now (as the window's timer does).
    void RetryWaitingCaptures();
    // Starts a capture with the window's settings (as "开始" does); false when none could start.
    bool StartCapture(bool step);

  private:
    void OnStart();
    void OnStop();
    void OnStepTest();
    void Poll();
    void Finish();
    void ShowCapture();
    void UpdateCursors();
    void UpdateRateText();
    // Keeps the capture in the commissioning journal, on the writer thread.
    void Keep(const ShownCapture& shown, bool endedEarly);
    // On the window's thread: what became of a capture written (or of a retry).
    void Kept(const trace::CaptureKeeper::Outcome& outcome);
    std::vector<trace::Channel> ChosenChannels() const;
    trace::Trigger ChosenTrigger(const std::vector<trace::Channel>& channels) const;

    QListWidget* m_channels = nullptr;
    QComboBox* m_triggerKind = nullptr;
    QComboBox* m_triggerChannel = nullptr;
    QDoubleSpinBox* m_level = nullptr;
    QSpinBox* m_pre = nullptr;
    QDoubleSpinBox* m_length = nullptr;
    QCheckBox* m_repeat = nullptr;
    QComboBox* m_direction = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_stop = nullptr;
    QPushButton* m_stepButton = nullptr;
    QPushButton* m_resetZoom = nullptr;
    QCheckBox* m_showOverlay = nullptr;
    QChartView* m_view = nullptr;
    QChart* m_chart = nullptr;
    QSlider* m_cursor[2] = {nullptr, nullptr};
    QLabel* m_cursorText = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_rate = nullptr;
    QLabel* m_stepText = nullptr;
    QLabel* m_overlayText = nullptr;
    QLabel* m_journalText = nullptr;
    QTimer m_poll;
    // Captures are written one at a time, in order, off the window's thread; while some wait
    // beside a locked journal, the timer tries again.
    std::shared_ptr<trace::CaptureKeeper> m_keeper;
    QThreadPool m_writer;
    int m_writesQueued = 0;
    QTimer m_retry;

    std::shared_ptr<trace::TraceSession> m_session;
    size_t m_capturesTaken = 0;
    bool m_stepRun = false;
    QString m_stepParameters;
    trace::Trigger m_lastTrigger;
    qint64 m_keptId = 0;
    std::optional<ShownCapture> m_shown;
    std::optional<ShownCapture> m_overlay;
};
