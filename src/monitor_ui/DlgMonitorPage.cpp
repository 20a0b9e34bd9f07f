#include "monitor_ui/DlgMonitorPage.h"

#include <QAction>
#include <QChart>
#include <QChartView>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QDateTimeAxis>
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QLineSeries>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QValueAxis>

#include <cstdlib>
#include <new>

#include "link/SerialCommand.h"
#include "monitor_ui/DriveControl.h"
#include "monitor/MonitorData.h"
#include "monitor/MonitorRecorder.h"
#include "monitor/MonitorWords.h"
#include "parameters/Catalogue.h"
#include "parameters/DriveRows.h"
#include "uibase/Pages.h"
#include "uibase/Resources.h"
#include "uibase/UiThread.h"
#include "widgets/MessageSeam.h"

const char* const kLinkLostText = "通讯中断";
const char* const kRecordButtonText = "录制";
const char* const kRecordOpenFailedText = "无法创建录制文件，请检查文件名和写入权限！";
const char* const kRecordWriteFailedText = "录制文件写入失败，录制已停止！";
const char* const kSaveChartText = "保存图表为 PNG 图片...";
const char* const kSaveChartFailedText = "图表图片保存失败！";

bool MonitorLinkLost() {
    return g_bReconnectTimer.load() != 0;
}

int g_nSpeedNeedleAngle = -30;
int g_nCurrentNeedleAngle = -120;

namespace {

// Item grid rows.
constexpr int kItemRows = 7;
constexpr int kItemSpeedRow = 0;
constexpr int kItemModeRow = 1;
constexpr int kItemPositionRow = 2;
constexpr int kItemPulsesRow = 3;
constexpr int kItemBusVoltageRow = 4;
constexpr int kItemCurrentRow = 5;
constexpr int kItemTemperatureRow = 6;

constexpr int kTerminalRows = 9;        // title row and eight terminals
constexpr int kInputFunctionCount = 6;  // P3-0..P3-5, rows 0..5 of group P3
constexpr int kOutputFunctionCount = 4; // P3-20..P3-23, rows 13..16 of group P3
constexpr int kMonitorRowHeight = 40;

constexpr int64_t kEncoderCountsPerRev = 131072;

constexpr int kLastAlarmCode = 59;

int Word(int index) {
    return g_MonitorBlock[index].load();
}

// A rectangle from its edges, the way the layout table gives them.
QRect FromEdges(int left, int top, int right, int bottom) {
    return QRect(left, top, right - left, bottom - top);
}

QString ModeText(int mode) {
    switch (mode) {
    case 0:
        return QStringLiteral("位置模式");
    case 1:
        return QStringLiteral("速度模式");
    case 2:
        return QStringLiteral("转矩模式");
    default:
        return QString::number(mode); // a mode the drive does not define: its number
    }
}

QFont GaugeFont(int pixelHeight) {
    QFont font;
    font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Droid Sans Fallback")});
    font.setStyleHint(QFont::SansSerif);
    font.setWeight(QFont::Normal);
    font.setPixelSize(pixelHeight);
    return font;
}

QDateTime WallClockNow() {
    return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
}

} // namespace

// The drawing surface of the gauge (static 1002). It only shows the picture the page composed;
// the page's own background is never erased under it.
class CGaugeStatic : public QWidget {
  public:
    explicit CGaugeStatic(CDlgPage4* page) : QWidget(page), m_page(page) {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        if (m_page->m_gaugeBuffer.deviceIndependentSize().toSize() != size()) m_page->ComposeGauges();
        QPainter painter(this);
        painter.drawPixmap(0, 0, m_page->m_gaugeBuffer);
    }

  private:
    CDlgPage4* m_page;
};

bool LoadPngResource(int number, QImage* image) {
    InitMelsaResources();
    QFile file(QStringLiteral(":/png/%1.png").arg(number));
    if (!file.open(QIODevice::ReadOnly)) {
        *image = QImage();
        return false;
    }
    const QByteArray bytes = file.readAll();
    QImage decoded;
    if (!decoded.loadFromData(bytes, "PNG")) {
        *image = QImage();
        return false;
    }
    *image = decoded;
    return true;
}

int GaugeFontHeight(int width) {
    if (width > 344) return 24;
    if (width > 244) return 18;
    return 12;
}

int64_t ComputePulsesPerRev() {
    const int32_t perRev = g_ParameterValues.Get(ParameterGroup::PA, kPaPulsesPerRevRow);
    if (perRev != 0) return perRev;
    const int64_t numerator = g_ParameterValues.Get(ParameterGroup::PA, kPaGearNumeratorRow);
    if (numerator == 0) return 0;
    const int64_t denominator = g_ParameterValues.Get(ParameterGroup::PA, kPaGearDenominatorRow);
    return denominator * kEncoderCountsPerRev / numerator;
}

CPageBase* CreateMonitorPage(QWidget* parent) {
    return new CDlgPage4(parent);
}

CDlgPage4::CDlgPage4(QWidget* parent) : CPageBase(parent), m_recorder(std::make_unique<CMonitorRecorder>()) {
    CreateControls();
    LoadPngResource(kDialPng, &m_dial);
    LoadPngResource(kSpeedNeedlePng, &m_speedNeedle);
    LoadPngResource(kCurrentNeedlePng, &m_currentNeedle);
    CreateGrids();
    InitChart();

    m_pGaugeTimer = new QTimer(this);
    m_pGaugeTimer->setObjectName(QStringLiteral("timer%1").arg(kGaugeTimerId));
    connect(m_pGaugeTimer, &QTimer::timeout, this, &CDlgPage4::OnGaugeTimer);
    m_pGaugeTimer->start(kGaugeTimerMs);
    m_pRefreshTimer = new QTimer(this);
    m_pRefreshTimer->setObjectName(QStringLiteral("timer%1").arg(kRefreshTimerId));
    connect(m_pRefreshTimer, &QTimer::timeout, this, &CDlgPage4::OnRefreshTimer);
    m_pRefreshTimer->start(kRefreshTimerMs);
}

CDlgPage4::~CDlgPage4() {
    // The recorder's thread ends and the file is closed before the page goes.
    m_recorder->Stop();
}

void CDlgPage4::Register(int id, QWidget* widget) {
    widget->setObjectName(QString::number(id));
    m_controls[id] = widget;
}

QWidget* CDlgPage4::GetDlgItem(int id) const {
    const auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

QPushButton* CDlgPage4::AddButton(int id, const char* text) {
    auto* button = new QPushButton(QString::fromUtf8(text), this);
    Register(id, button);
    return button;
}

void CDlgPage4::CreateControls() {
    m_pGauge = new CGaugeStatic(this);
    Register(IDC_MONITOR_GAUGE, m_pGauge);
    // Controls of the dialog template without a role: kept hidden, the grids take the places of
    // 1004..1006.
    for (int id : {IDC_MONITOR_FRAME_UNUSED, IDC_MONITOR_INPUT_PLACE, IDC_MONITOR_OUTPUT_PLACE,
                   IDC_MONITOR_ITEM_PLACE, IDC_MONITOR_LIST_UNUSED}) {
        auto* placeholder = new QWidget(this);
        placeholder->hide();
        Register(id, placeholder);
    }

    m_pJogLeft = AddButton(IDC_JOG_LEFT, "左转");
    m_pJogStop = AddButton(IDC_JOG_STOP, "停止");
    m_pJogRight = AddButton(IDC_JOG_RIGHT, "右转");
    m_pSoftReset = AddButton(IDC_SOFT_RESET, "软复位");
    connect(m_pJogLeft, &QPushButton::clicked, this, [this] { OnJogCommand(JogLeft, this, this); });
    connect(m_pJogStop, &QPushButton::clicked, this, [this] { OnJogCommand(JogStop, this, this); });
    connect(m_pJogRight, &QPushButton::clicked, this, [this] { OnJogCommand(JogRight, this, this); });
    connect(m_pSoftReset, &QPushButton::clicked, this, [] { OnSoftReset(); });

    m_pRecord = AddButton(IDC_MONITOR_RECORD, kRecordButtonText);
    m_pRecord->setCheckable(true);
    m_pRecord->setToolTip(QStringLiteral("把每次读到的监控数据录制到 CSV 文件；再次点击停止录制"));
    // The click toggles the button; OnRecord sets its state from what really happened.
    connect(m_pRecord, &QPushButton::clicked, this, [this] { OnRecord(); });
    m_pRecordTime = new QLabel(this);
    m_pRecordTime->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    Register(IDC_MONITOR_RECORD_TIME, m_pRecordTime);
    m_pRecordTimer = new QTimer(this);
    m_pRecordTimer->setInterval(250);
    connect(m_pRecordTimer, &QTimer::timeout, this, &CDlgPage4::ShowRecordTime);

    m_pAlarmEdit = new QPlainTextEdit(this);
    m_pAlarmEdit->setReadOnly(true);
    Register(IDC_ALARM_TEXT, m_pAlarmEdit);

    m_pLinkLost = new QLabel(QString::fromUtf8(kLinkLostText), this);
    m_pLinkLost->setAlignment(Qt::AlignCenter);
    m_pLinkLost->setStyleSheet(QStringLiteral(
        "QLabel { color: white; background-color: rgba(200, 0, 0, 210); font-weight: bold; }"));
    m_pLinkLost->hide();
}

void CDlgPage4::CreateGrids() {
    QPixmap red, grey;
    QImage image;
    if (LoadPngResource(kRedLampPng, &image)) red = QPixmap::fromImage(image);
    if (LoadPngResource(kGreyLampPng, &image)) grey = QPixmap::fromImage(image);
    m_lamps = {red, grey};

    const auto makeGrid = [this](int id, int placeId) {
        auto* grid = new CGridCtrl(this, id);
        grid->Create(GetDlgItem(placeId)->geometry(), this, id);
        grid->setFocusPolicy(Qt::StrongFocus);
        grid->EnableEditing(true);
        grid->EnableDragAndDrop(false);
        Register(id, grid);
        return grid;
    };

    // A grid that runs out of memory while it is filled stays partly filled; the next one is
    // still built.
    if (!m_pItemGrid) {
        m_pItemGrid = makeGrid(IDC_ITEM_GRID, IDC_MONITOR_ITEM_PLACE);
        try {
            m_pItemGrid->SetRowCount(kItemRows);
            m_pItemGrid->SetColumnCount(2);
            m_pItemGrid->SetFixedRowCount(1);
            m_pItemGrid->SetFixedColumnCount(1);
            m_pItemGrid->SetColumnWidth(0, 100);
            m_pItemGrid->SetColumnWidth(1, 100);
            for (int i = 0; i < kItemRows; ++i) {
                m_pItemGrid->SetRowHeight(i, kMonitorRowHeight);
                m_pItemGrid->SetItemText(i, 0, QString::fromUtf8(g_MonitorItemNames[i]));
                m_pItemGrid->SetItemState(i, 1, CGridCtrl::kStateReadOnly);
            }
        } catch (const std::bad_alloc&) {
        }
        connect(m_pItemGrid, &CGridCtrl::cellClicked, this, [this](int row, int col) {
            m_clickedItemCell = {row, col};
        });
        connect(m_pItemGrid, &CGridCtrl::beginEdit, this, [](int, int, bool*) {});
        connect(m_pItemGrid, &CGridCtrl::endEdit, this, [this](int, int) { m_pItemGrid->Invalidate(); });
    }

    // Both terminal grids carry lamps; none is lit before the first monitor read.
    const auto fillTerminals = [this](CGridCtrl* grid, const TextTable& names) {
        try {
            grid->SetRowCount(kTerminalRows);
            grid->SetColumnCount(2);
            grid->SetFixedRowCount(1);
            grid->SetFixedColumnCount(1);
            grid->SetColumnWidth(0, 50);
            grid->SetColumnWidth(1, 100);
            grid->SetImageList(m_lamps);
            grid->SetItemText(0, 0, QStringLiteral("状态"));
            grid->SetItemText(0, 1, QStringLiteral("功能"));
            for (int j = 0; j < kTerminalRows - 1; ++j) {
                grid->SetRowHeight(j, kMonitorRowHeight);
                grid->SetItemText(j + 1, 0, QString::fromUtf8(names[j]));
                grid->SetItemState(j + 1, 1, CGridCtrl::kStateReadOnly);
            }
        } catch (const std::bad_alloc&) {
        }
    };
    if (!m_pInputGrid) {
        m_pInputGrid = makeGrid(IDC_INPUT_GRID, IDC_MONITOR_INPUT_PLACE);
        fillTerminals(m_pInputGrid, g_InputTerminalNames);
    }
    if (!m_pOutputGrid) {
        m_pOutputGrid = makeGrid(IDC_OUTPUT_GRID, IDC_MONITOR_OUTPUT_PLACE);
        fillTerminals(m_pOutputGrid, g_OutputTerminalNames);
    }
}

void CDlgPage4::InitChart() {
    m_pChart = new QChart();
    m_pChartView = new QChartView(m_pChart, this);
    m_pChartView->setRenderHint(QPainter::Antialiasing);
    Register(IDC_MONITOR_CHART, m_pChartView);
    m_pSaveChart = new QAction(QString::fromUtf8(kSaveChartText), m_pChartView);
    connect(m_pSaveChart, &QAction::triggered, this, &CDlgPage4::OnSaveChart);
    m_pChartView->addAction(m_pSaveChart);
    m_pChartView->setContextMenuPolicy(Qt::ActionsContextMenu);

    m_pChart->setTitle(QStringLiteral("电机转速表"));
    m_pChart->setTitleBrush(QColor(100, 100, 100));
    m_pChart->legend()->hide();
    // The chart is a strip of a quarter of the page height with 17 labels on the left axis:
    // small labels, thin margins, and labels that are drawn whole even where they come close
    // (the chart would otherwise shorten them to dots).
    m_pChart->setMargins(QMargins(2, 2, 2, 2));
    QFont labelFont = m_pChart->font();
    labelFont.setPixelSize(9);

    m_pSpeedAxis = new QValueAxis(m_pChart);
    m_pSpeedAxis->setRange(-6000, 6000);
    m_pSpeedAxis->setTickType(QValueAxis::TicksDynamic);
    m_pSpeedAxis->setTickAnchor(0);
    m_pSpeedAxis->setTickInterval(750);
    m_pSpeedAxis->setLabelFormat(QStringLiteral("%d"));
    m_pSpeedAxis->setLabelsColor(Qt::red);
    m_pSpeedAxis->setLabelsFont(labelFont);
    m_pSpeedAxis->setTruncateLabels(false);
    m_pChart->addAxis(m_pSpeedAxis, Qt::AlignLeft);

    // Labels the current curve, which is drawn against the left axis: one ampere a left tick.
    m_pCurrentAxis = new QValueAxis(m_pChart);
    m_pCurrentAxis->setRange(0, 16);
    m_pCurrentAxis->setTickType(QValueAxis::TicksDynamic);
    m_pCurrentAxis->setTickAnchor(0);
    m_pCurrentAxis->setTickInterval(1);
    m_pCurrentAxis->setLabelFormat(QStringLiteral("%d"));
    m_pCurrentAxis->setLabelsColor(Qt::blue);
    m_pCurrentAxis->setLabelsFont(labelFont);
    m_pCurrentAxis->setTruncateLabels(false);
    m_pCurrentAxis->setGridLineVisible(false);
    m_pChart->addAxis(m_pCurrentAxis, Qt::AlignRight);

    const QDateTime now = m_chartClock ? m_chartClock() : WallClockNow();
    m_pTimeAxis = new QDateTimeAxis(m_pChart);
    m_pTimeAxis->setFormat(QStringLiteral("HH:mm:ss"));
    m_pTimeAxis->setRange(now, now.addSecs(kChartWindowSeconds));
    m_pTimeAxis->setLabelsFont(labelFont);
    m_pChart->addAxis(m_pTimeAxis, Qt::AlignBottom);

    const auto addSeries = [this](const char* name, const QColor& colour, int width) {
        auto* series = new QLineSeries(m_pChart);
        series->setName(QString::fromUtf8(name));
        QPen pen(colour);
        pen.setWidth(width);
        series->setPen(pen);
        m_pChart->addSeries(series);
        series->attachAxis(m_pSpeedAxis);
        series->attachAxis(m_pTimeAxis);
        return series;
    };
    m_pSpeedSerie = addSeries("Dorna", Qt::red, 1);
    m_pCurrentSerie = addSeries("zt", Qt::blue, 2);

    m_pChart->setBackgroundBrush(QColor(190, 255, 170));
    m_pChart->setBackgroundRoundness(0);
    m_pChartView->update();
}

void CDlgPage4::SetChartClock(ChartClock clock) {
    m_chartClock = std::move(clock);
}

void CDlgPage4::RefreshStatus() {
    int w[kMonitorWordCount];
    for (int i = 0; i < kMonitorWordCount; ++i)
        w[i] = Word(i);
    // Until a good monitor read has filled the block it holds no drive's values: the page shows
    // "—" and no lamps rather than the block's zeros.
    const bool read = g_bMonitorBlockRead.load();
    const QString none = QString::fromUtf8(kNoValueText);

    if (m_pItemGrid) {
        const auto show = [&](int row, const QString& text) {
            m_pItemGrid->SetItemText(row, 1, read ? text : none);
        };
        show(kItemSpeedRow, QString::number(w[kSpeedWord]));
        show(kItemModeRow, ModeText(w[kModeWord]));
        show(kItemPositionRow, QString::number(ComposeInt32(w[kPositionLowWord], w[kPositionHighWord])));
        // Computed from the stored parameters, not from the monitor block.
        m_pItemGrid->SetItemText(kItemPulsesRow, 1, QString::number(ComputePulsesPerRev()));
        show(kItemBusVoltageRow, QString::number(w[kBusVoltageWord]));
        show(kItemCurrentRow, QString::number(w[kCurrentWord]));
        const float temperature = static_cast<float>(w[kTemperatureWord] & 0xFFFF) / 10.0f;
        show(kItemTemperatureRow, QString::asprintf("%.1f", static_cast<double>(temperature)));
    }

    // Red lamp for a terminal that is on, grey for one that is off (bit j is terminal Ij or Oj);
    // no lamp before the first read.
    const auto showLamps = [read](CGridCtrl* grid, int word) {
        if (!grid) return;
        for (int j = 0; j < kTerminalRows - 1; ++j)
            grid->SetItemImage(j + 1, 1, !read ? -1 : (word >> j) & 1 ? 0 : 1);
    };
    showLamps(m_pInputGrid, w[kInputTerminalWord]);
    showLamps(m_pOutputGrid, w[kOutputTerminalWord]);
    if (m_pInputGrid)
        for (int i = 0; i < kInputFunctionCount; ++i)
            m_pInputGrid->SetItemText(i + 1, 1,
                                      QString::fromUtf8(g_DiFunctionNames[g_ParameterValues.Get(
                                          ParameterGroup::P3, kP3FirstInputFunctionRow + i)]));
    if (m_pOutputGrid)
        for (int j = 0; j < kOutputFunctionCount; ++j)
            m_pOutputGrid->SetItemText(j + 1, 1,
                                       QString::fromUtf8(g_DoFunctionNames[g_ParameterValues.Get(
                                           ParameterGroup::P3, kP3FirstOutputFunctionRow + j)]));

    // Codes outside the catalogue (60 and above, and negative ones) leave the text as it is.
    const int alarm = w[kAlarmWord];
    if (read && alarm >= 0 && alarm <= kLastAlarmCode) {
        const QString head = alarm == 0
                                 ? QStringLiteral("当前无报警")
                                 : QStringLiteral("当前报警参数：%1\t\t报警内容: %2 \r\n处理方法：\r\n")
                                       .arg(alarm)
                                       .arg(QString::fromUtf8(g_AlarmNames[alarm]));
        const QString text = head + QLatin1Char(' ') + QString::fromUtf8(g_AlarmRemedies[alarm]);
        // Setting the same text again would scroll the box back to its top every 300 ms.
        if (text != m_alarmText) {
            m_alarmText = text;
            m_pAlarmEdit->setPlainText(text);
        }
    }

    if (read) {
        g_nSpeedNeedleAngle = 3 * (std::abs(w[kSpeedWord]) / 75) - 30;
        g_nCurrentNeedleAngle = 15 * std::abs(w[kCurrentWord]) - 30;
    }

    ShowLinkState(MonitorLinkLost());
    if (m_pSpeedSerie && m_pChartView) AddChartPoints();

    if (m_pInputGrid) m_pInputGrid->Invalidate();
    if (m_pOutputGrid) m_pOutputGrid->Invalidate();
    if (m_pItemGrid) m_pItemGrid->Invalidate();
}

// One point per series at now; the time axis shows the last 600 seconds. Points that fell out of
// that window are dropped, so the series hold at most a window's worth however long the page
// runs. The view's updates are held back while the series change, so the chart redraws once.
void CDlgPage4::AddChartPoints() {
    const QDateTime now = m_chartClock ? m_chartClock() : WallClockNow();
    const QDateTime start = now.addSecs(-kChartWindowSeconds);
    const qreal x = static_cast<qreal>(now.toMSecsSinceEpoch());
    const qreal oldest = static_cast<qreal>(start.toMSecsSinceEpoch());

    m_pChartView->setUpdatesEnabled(false);
    m_pTimeAxis->setRange(start, now);
    for (QLineSeries* series : {m_pCurrentSerie, m_pSpeedSerie}) {
        int stale = 0;
        while (stale < series->count() && series->at(stale).x() < oldest)
            ++stale;
        if (stale > 0) series->removePoints(0, stale);
    }
    // One point per new read: before the first read, while the link is lost and while nothing is
    // read (monitoring stopped), the time runs on without points and the gap shows it.
    const unsigned reads = g_nMonitorReads.load();
    if (!m_linkLost && g_bMonitorBlockRead.load() && reads != m_chartRead) {
        m_chartRead = reads;
        m_pCurrentSerie->append(x, static_cast<qreal>(Word(kCurrentWord)) * 750.0 - 6000.0);
        m_pSpeedSerie->append(x, static_cast<qreal>(Word(kSpeedWord)));
    }
    m_pChartView->setUpdatesEnabled(true);
}

void CDlgPage4::ShowLinkState(bool lost) {
    if (lost == m_linkLost) return;
    m_linkLost = lost;
    for (CGridCtrl* grid : {m_pItemGrid, m_pInputGrid, m_pOutputGrid})
        if (grid) grid->setEnabled(!lost);
    m_pLinkLost->setVisible(lost);
    if (lost) m_pLinkLost->raise();
    DrawGauges();
}

GaugeTextLayout CDlgPage4::LayoutGaugeTexts(int width, int height, int speed, int current) const {
    GaugeTextLayout layout;
    layout.fontHeight = GaugeFontHeight(width);
    const QFontMetrics metrics(GaugeFont(layout.fontHeight));
    layout.speedText = QStringLiteral("电机：%1").arg(speed);
    layout.currentText = QStringLiteral("电流：%1").arg(current);
    const int speedCx = metrics.horizontalAdvance(layout.speedText);
    const int speedCy = metrics.height();
    layout.speedRect = QRect(width / 2 - speedCx / 2, height / 2 + speedCy + 10, speedCx, speedCy);
    const int currentCx = metrics.horizontalAdvance(layout.currentText);
    const int currentCy = metrics.height();
    layout.currentRect =
        QRect(width / 2 - currentCx / 2, height / 2 + 2 * currentCy + 10, currentCx, currentCy);
    return layout;
}

void CDlgPage4::ComposeGauges() {
    const int width = m_pGauge->width();
    const int height = m_pGauge->height();
    if (width <= 0 || height <= 0) {
        m_gaugeBuffer = QPixmap();
        return;
    }
    // Drawn at the screen's pixel density, so that the dial stays sharp on scaled displays;
    // all drawing below is in the gauge's own (logical) coordinates.
    const qreal ratio = m_pGauge->devicePixelRatioF();
    const QSize size(width, height);
    const QSize pixels = (QSizeF(size) * ratio).toSize();
    if (m_scaledSize != pixels) {
        // Scaling a 1027-pixel picture is the costly part; it is done once per gauge size.
        const auto scaled = [&](const QImage& image) {
            if (image.isNull()) return QPixmap();
            QPixmap pixmap =
                QPixmap::fromImage(image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            pixmap.setDevicePixelRatio(ratio);
            return pixmap;
        };
        m_dialScaled = scaled(m_dial);
        m_speedNeedleScaled = scaled(m_speedNeedle);
        m_currentNeedleScaled = scaled(m_currentNeedle);
        m_scaledSize = pixels;
    }
    if (m_gaugeBuffer.deviceIndependentSize().toSize() != size || m_gaugeBuffer.devicePixelRatio() != ratio) {
        m_gaugeBuffer = QPixmap(pixels);
        m_gaugeBuffer.setDevicePixelRatio(ratio);
    }
    m_gaugeBuffer.fill(m_pGauge->palette().color(QPalette::Window));

    QPainter painter(&m_gaugeBuffer);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(width / 2, height / 2);
    painter.drawPixmap(0, 0, m_dialScaled);
    const auto drawNeedle = [&](const QPixmap& needle, int angle) {
        painter.resetTransform();
        painter.translate(centre);
        painter.rotate(angle);
        painter.translate(-centre);
        painter.drawPixmap(0, 0, needle);
    };
    drawNeedle(m_speedNeedleScaled, g_nSpeedNeedleAngle);
    drawNeedle(m_currentNeedleScaled, g_nCurrentNeedleAngle);
    painter.resetTransform();

    m_lastGaugeTexts = LayoutGaugeTexts(width, height, Word(kSpeedWord), Word(kCurrentWord));
    if (!g_bMonitorBlockRead.load()) {
        // No read yet: the texts name no value (their places stay those of a value of 0).
        const QString none = QString::fromUtf8(kNoValueText);
        m_lastGaugeTexts.speedText = QStringLiteral("电机：%1").arg(none);
        m_lastGaugeTexts.currentText = QStringLiteral("电流：%1").arg(none);
    }
    const QFont font = GaugeFont(m_lastGaugeTexts.fontHeight);
    const QFontMetrics metrics(font);
    painter.setFont(font);
    painter.setPen(m_linkLost ? QColor(150, 150, 150) : QColor(Qt::white));
    painter.drawText(m_lastGaugeTexts.speedRect.topLeft() + QPoint(0, metrics.ascent()),
                     m_lastGaugeTexts.speedText);
    painter.drawText(m_lastGaugeTexts.currentRect.topLeft() + QPoint(0, metrics.ascent()),
                     m_lastGaugeTexts.currentText);
}

void CDlgPage4::DrawGauges() {
    ComposeGauges();
    m_pGauge->update();
}

bool CDlgPage4::PicturesLoaded() const {
    return !m_dial.isNull() && !m_speedNeedle.isNull() && !m_currentNeedle.isNull() && !m_lamps[0].isNull() &&
           !m_lamps[1].isNull();
}

void CDlgPage4::OnGaugeTimer() {
    DrawGauges();
}

void CDlgPage4::OnRefreshTimer() {
    RefreshStatus();
    // A short pause after every refresh, as the page always made, leaving the processor to the
    // worker's monitor read.
    QThread::msleep(10);
}

void CDlgPage4::Layout(const QRect&) {
    // The controls are placed by the page's own client size (the view has just moved the page
    // to its rectangle).
    LayoutControls(rect());
}

void CDlgPage4::LayoutControls(const QRect& client) {
    const int W = client.width();
    const int H = client.height();

    m_pGauge->setGeometry(10, 10, H / 2, H / 2);
    m_pLinkLost->setGeometry(10 + H / 8, 10 + H / 8 - 16, H / 4, 32);
    m_pAlarmEdit->setGeometry(FromEdges(H / 2 + 30, 0, W - 50, H / 4));
    m_pChartView->setGeometry(FromEdges(H / 2 + 30, ((H / 4) * 2 / 4) * 2, W - 50, (H / 4) * 2));

    const int unit = W / 12;
    const int buttonTop = H / 2 + 10;
    const int buttonWidth = W / 24;
    m_pJogLeft->setGeometry(static_cast<int>(unit * 0.25), buttonTop, buttonWidth, 30);
    m_pJogStop->setGeometry(unit, buttonTop, buttonWidth, 30);
    m_pJogRight->setGeometry(static_cast<int>(unit * 1.75), buttonTop, buttonWidth, 30);
    m_pSoftReset->setGeometry(static_cast<int>(unit * 2.5), buttonTop, buttonWidth, 30);
    // The record button takes the next place of the row, its elapsed time the room up to the
    // terminal grids.
    const int recordLeft = static_cast<int>(unit * 3.25);
    m_pRecord->setGeometry(recordLeft, buttonTop, buttonWidth, 30);
    m_pRecordTime->setGeometry(
        FromEdges(recordLeft + buttonWidth + 6, buttonTop, W / 2 - 10, buttonTop + 30));

    if (m_pItemGrid) {
        m_pItemGrid->setGeometry(FromEdges(0, H / 2 + 40, W / 4, H));
        const int column = (W / 4) / 2;
        m_pItemGrid->SetColumnWidth(0, column);
        m_pItemGrid->SetColumnWidth(1, column);
        for (int row = 0; row <= 4; ++row)
            m_pItemGrid->SetRowHeight(row, kMonitorRowHeight);
    }
    const auto placeTerminals = [](CGridCtrl* grid, const QRect& rect) {
        if (!grid) return;
        grid->setGeometry(rect);
        const int g = rect.width();
        grid->SetColumnWidth(0, g / 3);
        grid->SetColumnWidth(1, (g / 3) * 2);
        for (int row = 0; row < kTerminalRows; ++row)
            grid->SetRowHeight(row, kMonitorRowHeight);
    };
    // The inputs reach over to 20 pixels short of the outputs, so their function names (the
    // longest of all the terminal texts) show whole beside the lamps.
    placeTerminals(m_pInputGrid, FromEdges(W / 2, H / 2 + 20, (W / 4) * 3 - 20, H));
    placeTerminals(m_pOutputGrid, FromEdges((W / 4) * 3, H / 2 + 20, W - 50, H));
}

void CDlgPage4::EnableJogButtons(bool enable) {
    m_pJogLeft->setEnabled(enable);
    m_pJogStop->setEnabled(enable);
    m_pJogRight->setEnabled(enable);
}

void CDlgPage4::resizeEvent(QResizeEvent* event) {
    CPageBase::resizeEvent(event);
    LayoutControls(rect());
}

bool CDlgPage4::IsRecording() const {
    return m_recorder->IsRecording();
}

void CDlgPage4::OnRecord() {
    if (m_recorder->IsRecording()) {
        StopRecording();
        return;
    }
    m_pRecord->setChecked(false);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString path =
        GetSaveFileName(this, QStringLiteral("录制监控数据"),
                        QDir(DefaultDocumentFolder()).filePath(QStringLiteral("监控录制-%1.csv").arg(stamp)),
                        {{QStringLiteral("CSV 文件(*.csv)"), QStringLiteral("*.csv")},
                         {QStringLiteral("所有文件(*.*)"), QStringLiteral("*.*")}},
                        true);
    if (path.isEmpty()) return;
    // A failure on the recorder's thread comes back here once, on the page's thread.
    const bool started =
        m_recorder->Start(path, [this] { PostToUiThread(this, [this] { OnRecordFailed(); }); });
    if (!started) {
        MessageBox(this, QString::fromUtf8(kRecordOpenFailedText), QString(), MB_OK | MB_ICONWARNING);
        return;
    }
    m_recordStartMs = QDateTime::currentMSecsSinceEpoch();
    m_pRecord->setChecked(true);
    m_pRecordTime->setStyleSheet(QStringLiteral("QLabel { color: rgb(200, 0, 0); }"));
    ShowRecordTime();
    m_pRecordTimer->start();
}

void CDlgPage4::StopRecording() {
    m_recorder->Stop();
    m_pRecordTimer->stop();
    m_pRecord->setChecked(false);
    // The length of the last recording stays in view, no longer in red.
    m_pRecordTime->setStyleSheet(QString());
}

void CDlgPage4::OnRecordFailed() {
    if (!m_recorder->IsRecording()) return;
    ShowRecordTime();
    StopRecording();
    MessageBox(this, QString::fromUtf8(kRecordWriteFailedText), QString(), MB_OK | MB_ICONWARNING);
}

void CDlgPage4::ShowRecordTime() {
    const qint64 seconds = (QDateTime::currentMSecsSinceEpoch() - m_recordStartMs) / 1000;
    m_pRecordTime->setText(QStringLiteral("%1:%2:%3")
                               .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
                               .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                               .arg(seconds % 60, 2, 10, QLatin1Char('0')));
}

void CDlgPage4::OnSaveChart() {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString path = GetSaveFileName(
        this, QStringLiteral("保存图表"),
        QDir(DefaultDocumentFolder()).filePath(QStringLiteral("电机转速表-%1.png").arg(stamp)),
        {{QStringLiteral("PNG 图片(*.png)"), QStringLiteral("*.png")}}, true);
    if (path.isEmpty()) return;
    // The chart as it is on screen; the format is PNG whatever the name ends with.
    if (!m_pChartView->grab().save(path, "PNG"))
        MessageBox(this, QString::fromUtf8(kSaveChartFailedText), QString(), MB_OK | MB_ICONWARNING);
}

void CDlgPage4::closeEvent(QCloseEvent* event) {
    g_bMonitoring = 0;
    CPageBase::closeEvent(event);
}
