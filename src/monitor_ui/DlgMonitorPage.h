// The monitor page "监控列表" (CDlgPage4, dialog resource 320): the live state of the drive from
// the monitor block on a dial with a speed and a current needle, a chart of the last 600 seconds,
// a grid of seven monitor items, the input and output terminals with their configured functions,
// the active alarm with its remedy, and the buttons of the drive control commands. The page never
// talks to the drive: it redraws on two timers from whatever the worker last put into the block.
#pragma once

#include <QDateTime>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "widgets/GridCtrl.h"
#include "uibase/PageBase.h"

class CMonitorRecorder;
class QAction;
class QChart;
class QChartView;
class QLabel;
class QDateTimeAxis;
class QLineSeries;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QValueAxis;
class CGaugeStatic;

// Control ids of dialog resource 320 and of the grids the page creates.
constexpr int IDC_MONITOR_GAUGE = 1002;
constexpr int IDC_MONITOR_FRAME_UNUSED = 1003;
constexpr int IDC_MONITOR_INPUT_PLACE = 1004;
constexpr int IDC_MONITOR_OUTPUT_PLACE = 1005;
constexpr int IDC_MONITOR_ITEM_PLACE = 1006;
constexpr int IDC_MONITOR_LIST_UNUSED = 1007;
constexpr int IDC_MONITOR_CHART = 2005;
constexpr int IDC_JOG_LEFT = 1008;
constexpr int IDC_JOG_RIGHT = 1009;
constexpr int IDC_JOG_STOP = 1010;
constexpr int IDC_SOFT_RESET = 1011;
constexpr int IDC_ALARM_TEXT = 1012;
constexpr int IDC_ITEM_GRID = 20000;
constexpr int IDC_INPUT_GRID = 20001;
constexpr int IDC_OUTPUT_GRID = 20002;
// Controls of ours: the record button beside the jog buttons and its elapsed time.
constexpr int IDC_MONITOR_RECORD = 1013;
constexpr int IDC_MONITOR_RECORD_TIME = 1014;

// Texts of the recording and of the chart picture.
extern const char* const kRecordButtonText;      // "录制"
extern const char* const kRecordOpenFailedText;  // the recording file could not be created
extern const char* const kRecordWriteFailedText; // a write failed: the recording has stopped
extern const char* const kSaveChartText;         // context menu item of the chart
extern const char* const kSaveChartFailedText;

// Timers of the page: the gauge every 160 ms, the refresh from the monitor block every 300 ms.
constexpr int kGaugeTimerId = 1;
constexpr int kGaugeTimerMs = 160;
constexpr int kRefreshTimerId = 2;
constexpr int kRefreshTimerMs = 300;

// Resource numbers of the pictures (type "PNG").
constexpr int kRedLampPng = 324;
constexpr int kGreyLampPng = 325;
constexpr int kDialPng = 327;
constexpr int kSpeedNeedlePng = 328;
constexpr int kCurrentNeedlePng = 329;

// The chart shows this many seconds up to now; older points are dropped.
constexpr int kChartWindowSeconds = 600;

// Needle rotations in degrees, clockwise on screen, 0 pointing left (nine o'clock); set by
// RefreshStatus, drawn by DrawGauges. Initially -30 and -120.
extern int g_nSpeedNeedleAngle;
extern int g_nCurrentNeedleAngle;

// True while the link to the drive is lost (a transaction failed and the reconnect timer
// probes the drive): the monitor values on screen are then the last ones received, not current.
bool MonitorLinkLost();
// The text shown beside the stale values meanwhile.
extern const char* const kLinkLostText; // "通讯中断"

// Loads a picture of type "PNG" by its resource number (":/png/<number>.png"). False, and the
// image left empty, when the resource is missing. The image holds its own copy of the data.
bool LoadPngResource(int number, QImage* image);

// Pixel height of the gauge texts for a gauge of width width: 12, 18 above 244, 24 above 344.
int GaugeFontHeight(int width);

// Command pulses per motor revolution from the PA store: PA-11 when set, otherwise
// PA-13 x 131072 / PA-12 (0 when PA-12 is 0), in 64-bit arithmetic.
int64_t ComputePulsesPerRev();

// Where DrawGauges puts its two texts on a gauge of W x H.
struct GaugeTextLayout {
    int fontHeight = 0;
    QString speedText;   // "电机：%d"
    QRect speedRect;     // left, top and size of the text
    QString currentText; // "电流：%d"
    QRect currentRect;
};

class CDlgPage4 : public CPageBase {
    Q_OBJECT

  public:
    // Creates the controls, loads the pictures, builds the grids and the chart and starts both
    // timers; they run for the life of the page.
    explicit CDlgPage4(QWidget* parent);
    ~CDlgPage4() override;

    // Page contract.
    void Refresh() override { RefreshStatus(); }
    void Layout(const QRect& rect) override;
    // Enables or disables "左转", "停止" and "右转" ("软复位" stays as it is).
    void EnableJogButtons(bool enable) override;

    // Fills the item grid, the terminal functions, the alarm text, the needle angles and one
    // point per chart series from the monitor block and the value store.
    void RefreshStatus();
    // Composes the dial, both needles and the two texts off-screen and shows the result in one
    // copy.
    void DrawGauges();
    // Places the controls over a page client area of client.width() x client.height().
    void LayoutControls(const QRect& client);

    // The chart's clock ("now", local wall-clock time at one-second resolution by default);
    // tests and benchmarks give it fake time. An empty function restores the default.
    using ChartClock = std::function<QDateTime()>;
    void SetChartClock(ChartClock clock);

    // The text layout DrawGauges uses on a W x H gauge with these speed and current values.
    GaugeTextLayout LayoutGaugeTexts(int width, int height, int speed, int current) const;

    // Access for the view and for tests.
    QWidget* GetDlgItem(int id) const;
    CGridCtrl* ItemGrid() const { return m_pItemGrid; }
    CGridCtrl* InputGrid() const { return m_pInputGrid; }
    CGridCtrl* OutputGrid() const { return m_pOutputGrid; }
    QChart* Chart() const { return m_pChart; }
    QLineSeries* SpeedSeries() const { return m_pSpeedSerie; }
    QLineSeries* CurrentSeries() const { return m_pCurrentSerie; }
    QDateTimeAxis* TimeAxis() const { return m_pTimeAxis; }
    QValueAxis* SpeedAxis() const { return m_pSpeedAxis; }
    QValueAxis* CurrentAxis() const { return m_pCurrentAxis; }
    // The text of the alarm box exactly as set (line breaks as CR LF).
    const QString& AlarmText() const { return m_alarmText; }
    // The last picture DrawGauges composed and the layout of its texts.
    const QPixmap& GaugePicture() const { return m_gaugeBuffer; }
    const GaugeTextLayout& LastGaugeTexts() const { return m_lastGaugeTexts; }
    bool PicturesLoaded() const;
    // The cell of the item grid clicked last.
    CCellID ClickedItemCell() const { return m_clickedItemCell; }
    // "录制": asks for a CSV file name and records every monitor read into it until clicked again.
    QPushButton* RecordButton() const { return m_pRecord; }
    QLabel* RecordTimeLabel() const { return m_pRecordTime; }
    bool IsRecording() const;
    const CMonitorRecorder& Recorder() const { return *m_recorder; }
    // The chart's context menu item that saves the chart as a PNG picture.
    QAction* SaveChartAction() const { return m_pSaveChart; }
    // Starts (asking for the file name) or stops the recording, as a click on "录制" does.
    void OnRecord();
    // Asks for a file name and saves the chart there as a PNG picture.
    void OnSaveChart();

    // The "通讯中断" sign over the gauge, shown while the link is lost.
    QLabel* LinkLostSign() const { return m_pLinkLost; }
    bool ShowsLinkLost() const { return m_linkLost; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    friend class CGaugeStatic;

    void CreateControls();
    void CreateGrids();
    void InitChart();
    void OnGaugeTimer();
    void OnRefreshTimer();
    // Renders the gauge into m_gaugeBuffer without showing it.
    void ComposeGauges();
    void AddChartPoints();
    // Greys the values and shows the sign while the link is lost; back to normal when it returns.
    void ShowLinkState(bool lost);
    QPushButton* AddButton(int id, const char* text);
    void Register(int id, QWidget* widget);
    void StopRecording();
    void OnRecordFailed();
    void ShowRecordTime();

    std::map<int, QWidget*> m_controls;
    CGaugeStatic* m_pGauge = nullptr;
    QPlainTextEdit* m_pAlarmEdit = nullptr;
    QPushButton* m_pJogLeft = nullptr;
    QPushButton* m_pJogStop = nullptr;
    QPushButton* m_pJogRight = nullptr;
    QPushButton* m_pSoftReset = nullptr;
    QPushButton* m_pRecord = nullptr;
    QLabel* m_pRecordTime = nullptr;
    QTimer* m_pRecordTimer = nullptr;
    std::unique_ptr<CMonitorRecorder> m_recorder;
    qint64 m_recordStartMs = 0;
    QAction* m_pSaveChart = nullptr;

    CGridCtrl* m_pItemGrid = nullptr;
    CGridCtrl* m_pInputGrid = nullptr;
    CGridCtrl* m_pOutputGrid = nullptr;
    QList<QPixmap> m_lamps; // image 0 red, image 1 grey
    CCellID m_clickedItemCell;

    QChartView* m_pChartView = nullptr;
    QChart* m_pChart = nullptr;
    QValueAxis* m_pSpeedAxis = nullptr;
    QValueAxis* m_pCurrentAxis = nullptr;
    QDateTimeAxis* m_pTimeAxis = nullptr;
    QLineSeries* m_pSpeedSerie = nullptr;
    QLineSeries* m_pCurrentSerie = nullptr;
    ChartClock m_chartClock;
    unsigned m_chartRead = 0; // g_nMonitorReads when the chart took its last point

    QImage m_dial;
    QImage m_speedNeedle;
    QImage m_currentNeedle;
    // The pictures scaled to the gauge's size, made again when the size changes.
    QSize m_scaledSize;
    QPixmap m_dialScaled;
    QPixmap m_speedNeedleScaled;
    QPixmap m_currentNeedleScaled;
    QPixmap m_gaugeBuffer;
    GaugeTextLayout m_lastGaugeTexts;

    QString m_alarmText;
    QLabel* m_pLinkLost = nullptr;
    bool m_linkLost = false;
    QTimer* m_pGaugeTimer = nullptr;
    QTimer* m_pRefreshTimer = nullptr;
};
