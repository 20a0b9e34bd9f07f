/*
 * Runs the waveform capture window: the left column chooses channels, trigger, pre-trigger share,
 * length and repeat, and the right column shows the chart, two time cursors and status lines.
 * Start or the step test builds a TraceSession and hands it to QueueTrace; a 100 ms timer then
 * polls the session under its mutex, takes finished captures, draws them and ends with Finish.
 * Each capture shown is passed to Keep, which records it in the journal on a one-thread pool and
 * reports back through Kept on the window's thread. When a newer capture arrives, the one shown
 * before it becomes the overlay.
 */
#include "tracewindow/DlgTrace.h"

#include <QCheckBox>
#include <QDateTime>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>

#include "link/ReplyCheck.h"
#include "link/SerialLink.h"
#include "link/TcpTransport.h"
#include "drive/Transactions.h"
#include "link/WriteSource.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "parameters/DriveValues.h"
#include "journal/Journal.h"
#include "trace/TraceJournal.h"
#include "widgets/MessageSeam.h"

using namespace trace;

namespace {

// The step test writes this register to jog the drive and writes back the value it read before to
// stop.
constexpr int kForcedInputsRegister = 0x111; // P3-17
// Jog bits in the forced-inputs value; StartCapture clears both before setting the one for the
// chosen direction.
constexpr int32_t kJogPositive = 0x20, kJogNegative = 0x40;
// The cursor sliders run from 0 to this count, so each step is a thousandth of the time from the
// first sample to the last.
constexpr int kCursorSteps = 1000;

QString Number(double v, int decimals) {
    return QString::number(v, 'f', decimals);
}

// The drive's last reported value of a PA parameter, or none.
std::optional<int32_t> DriveParameter(const char* number) {
    // Unknown when the number names no parameter or the drive has not reported that parameter yet.
    ParameterGroup group;
    int row = 0;
    if (!FindParameter(number, &group, &row) || !g_DriveValues.IsKnown(group, row)) return std::nullopt;
    return g_DriveValues.Get(group, row);
}

// Lists the step test's tuning parameters as "PA-5=150 PA-6=75 ...", with a dash for any value not
// yet read; it is stored with the step capture so later runs can be compared.
QString StepParametersText() {
    QStringList parts;
    for (const char* n : {"PA-5", "PA-6", "PA-40", "PA-41", "PA-63"}) {
        const auto v = DriveParameter(n);
        parts << QStringLiteral("%1=%2").arg(QString::fromLatin1(n),
                                             v ? QString::number(*v) : QStringLiteral("—"));
    }
    return parts.join(QLatin1Char(' '));
}

} // namespace

CDlgTrace::CDlgTrace(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("波形采集"));
    setModal(false);
    resize(1180, 720);

    auto* settings = new QVBoxLayout;
    auto* channelBox = new QGroupBox(QStringLiteral("通道"));
    auto* channelLayout = new QVBoxLayout(channelBox);
    m_channels = new QListWidget;
    // Every channel can be chosen; speed and current start checked. The channel name is kept in
    // UserRole so ChosenChannels can look the channel up again.
    for (const Channel& c : AllChannels()) {
        auto* item = new QListWidgetItem(QString::fromUtf8(c.label), m_channels);
        item->setData(Qt::UserRole, QString::fromStdString(c.name));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(c.name == "speed" || c.name == "current" ? Qt::Checked : Qt::Unchecked);
    }
    channelLayout->addWidget(m_channels);
    settings->addWidget(channelBox, 1);

    auto* triggerBox = new QGroupBox(QStringLiteral("触发"));
    auto* form = new QFormLayout(triggerBox);
    m_triggerKind = new QComboBox;
    // The item order matters: ChosenTrigger maps index 0 to no trigger and indexes 1 to 4 to
    // Above, Below, Change and Alarm.
    m_triggerKind->addItems({QStringLiteral("无（立即采集）"), QStringLiteral("向上越过"),
                             QStringLiteral("向下越过"), QStringLiteral("端子变化"),
                             QStringLiteral("出现报警")});
    m_triggerChannel = new QComboBox;
    for (const Channel& c : AllChannels())
        m_triggerChannel->addItem(QString::fromUtf8(c.label), QString::fromStdString(c.name));
    m_level = new QDoubleSpinBox;
    m_level->setRange(-1e6, 1e6);
    m_level->setValue(50);
    // The pre-trigger share is a percentage; StartCapture divides it by 100 to get preFraction.
    m_pre = new QSpinBox;
    m_pre->setRange(0, 90);
    m_pre->setSuffix(QStringLiteral(" %"));
    m_pre->setValue(10);
    m_length = new QDoubleSpinBox;
    m_length->setRange(0.2, 60);
    m_length->setDecimals(1);
    m_length->setValue(2);
    m_length->setSuffix(QStringLiteral(" 秒"));
    m_repeat = new QCheckBox(QStringLiteral("连续采集（每次采集后重新触发）"));
    form->addRow(QStringLiteral("方式"), m_triggerKind);
    form->addRow(QStringLiteral("通道"), m_triggerChannel);
    form->addRow(QStringLiteral("电平"), m_level);
    form->addRow(QStringLiteral("触发前"), m_pre);
    form->addRow(QStringLiteral("长度"), m_length);
    form->addRow(m_repeat);
    settings->addWidget(triggerBox);

    auto* runBox = new QGroupBox(QStringLiteral("采集"));
    auto* runLayout = new QVBoxLayout(runBox);
    auto* startStop = new QHBoxLayout;
    m_start = new QPushButton(QStringLiteral("开始"));
    m_stop = new QPushButton(QStringLiteral("停止"));
    // Stop is enabled only while a session runs: StartCapture enables it and Finish disables it
    // again.
    m_stop->setEnabled(false);
    startStop->addWidget(m_start);
    startStop->addWidget(m_stop);
    runLayout->addLayout(startStop);
    auto* stepRow = new QHBoxLayout;
    m_direction = new QComboBox;
    m_direction->addItems({QStringLiteral("右转"), QStringLiteral("左转")});
    m_stepButton = new QPushButton(QStringLiteral("阶跃测试"));
    stepRow->addWidget(m_direction);
    stepRow->addWidget(m_stepButton);
    runLayout->addLayout(stepRow);
    m_showOverlay = new QCheckBox(QStringLiteral("叠加上一次采集"));
    m_showOverlay->setChecked(true);
    runLayout->addWidget(m_showOverlay);
    auto* exportRow = new QHBoxLayout;
    auto* csvButton = new QPushButton(QStringLiteral("导出 CSV..."));
    auto* pngButton = new QPushButton(QStringLiteral("保存图片..."));
    exportRow->addWidget(csvButton);
    exportRow->addWidget(pngButton);
    runLayout->addLayout(exportRow);
    settings->addWidget(runBox);

    m_chart = new QChart;
    m_chart->legend()->setAlignment(Qt::AlignBottom);
    m_view = new QChartView(m_chart);
    m_view->setRenderHint(QPainter::Antialiasing);
    m_view->setRubberBand(QChartView::RectangleRubberBand); // drag a rectangle to zoom
    m_resetZoom = new QPushButton(QStringLiteral("复位缩放"));
    auto* panLeft = new QPushButton(QStringLiteral("◀"));
    auto* panRight = new QPushButton(QStringLiteral("▶"));
    for (QPushButton* b : {panLeft, panRight})
        b->setFixedWidth(32);

    auto* cursorRow = new QHBoxLayout;
    for (int i = 0; i < 2; ++i) {
        m_cursor[i] = new QSlider(Qt::Horizontal);
        m_cursor[i]->setRange(0, kCursorSteps);
        // Cursors start at a quarter and three quarters of the capture, so their time difference
        // is half its length.
        m_cursor[i]->setValue(i == 0 ? kCursorSteps / 4 : kCursorSteps * 3 / 4);
        cursorRow->addWidget(new QLabel(i == 0 ? QStringLiteral("光标 1") : QStringLiteral("光标 2")));
        cursorRow->addWidget(m_cursor[i], 1);
        connect(m_cursor[i], &QSlider::valueChanged, this, [this] { UpdateCursors(); });
    }
    cursorRow->addWidget(panLeft);
    cursorRow->addWidget(panRight);
    cursorRow->addWidget(m_resetZoom);

    m_cursorText = new QLabel;
    m_status = new QLabel(QStringLiteral("未采集"));
    m_rate = new QLabel;
    m_stepText = new QLabel;
    m_overlayText = new QLabel;
    m_journalText = new QLabel;
    for (QLabel* l : {m_cursorText, m_status, m_rate, m_stepText, m_overlayText, m_journalText}) {
        l->setWordWrap(true);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }

    auto* right = new QVBoxLayout;
    right->addWidget(m_view, 1);
    right->addLayout(cursorRow);
    right->addWidget(m_cursorText);
    right->addWidget(m_status);
    right->addWidget(m_rate);
    right->addWidget(m_stepText);
    right->addWidget(m_overlayText);
    right->addWidget(m_journalText);

    auto* top = new QHBoxLayout(this);
    auto* left = new QWidget;
    left->setLayout(settings);
    left->setFixedWidth(300);
    top->addWidget(left);
    top->addLayout(right, 1);

    connect(m_start, &QPushButton::clicked, this, &CDlgTrace::OnStart);
    connect(m_stop, &QPushButton::clicked, this, &CDlgTrace::OnStop);
    connect(m_stepButton, &QPushButton::clicked, this, &CDlgTrace::OnStepTest);
    connect(m_resetZoom, &QPushButton::clicked, this, [this] { m_chart->zoomReset(); });
    // Each press of a pan button shifts the view by a quarter of the plot width.
    connect(panLeft, &QPushButton::clicked, this,
            [this] { m_chart->scroll(-m_chart->plotArea().width() / 4, 0); });
    connect(panRight, &QPushButton::clicked, this,
            [this] { m_chart->scroll(m_chart->plotArea().width() / 4, 0); });
    connect(m_showOverlay, &QCheckBox::toggled, this, [this] { ShowCapture(); });
    connect(csvButton, &QPushButton::clicked, this, [this] {
        // Export needs a capture on show; the CSV is built from its samples and channels, and a
        // partial write counts as a failure.
        if (!m_shown) return;
        const QString path =
            GetSaveFileName(this, QStringLiteral("导出 CSV"), DefaultDocumentFolder() + "/trace.csv",
                            {{QStringLiteral("CSV 文件(*.csv)"), QStringLiteral("*.csv")}});
        if (path.isEmpty()) return;
        QFile f(path);
        const std::string text = CaptureCsv(m_shown->data, m_shown->channels);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            f.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()))
            MessageBox(this, QStringLiteral("文件写入失败"), QStringLiteral("波形采集"));
    });
    connect(pngButton, &QPushButton::clicked, this, [this] {
        const QString path =
            GetSaveFileName(this, QStringLiteral("保存图片"), DefaultDocumentFolder() + "/trace.png",
                            {{QStringLiteral("PNG 图片(*.png)"), QStringLiteral("*.png")}});
        // The PNG is a grab of the on-screen view, so it keeps the current zoom, the overlay and
        // the cursors.
        if (!path.isEmpty() && !m_view->grab().save(path, "PNG"))
            MessageBox(this, QStringLiteral("文件写入失败"), QStringLiteral("波形采集"));
    });
    // Poll collects session state ten times a second on the window's thread.
    m_poll.setInterval(100);
    connect(&m_poll, &QTimer::timeout, this, &CDlgTrace::Poll);
    m_keeper = std::make_shared<CaptureKeeper>(journal::DefaultJournalPath());
    // A single writer thread means journal writes run one at a time and in the order they were
    // queued.
    m_writer.setMaxThreadCount(1);
    // While captures wait beside a locked journal, Kept starts this timer to retry every two
    // seconds.
    m_retry.setInterval(2000);
    connect(&m_retry, &QTimer::timeout, this, &CDlgTrace::RetryWaitingCaptures);
    // Captures an earlier run left beside a locked journal are recorded once it is free.
    if (m_keeper->Pending() > 0) RetryWaitingCaptures();
    UpdateRateText();
}

// Stop is only requested here; the worker sees the flag on its next read, and the session stays
// alive through the shared pointer the worker holds.
CDlgTrace::~CDlgTrace() {
    // A trace still running ends at its next read; its session outlives the window.
    if (m_session) m_session->stop = true;
    // A capture being written is finished (the wait for a locked journal is short; what it
    // cannot record waits beside the journal for the next window).
    m_writer.waitForDone();
}

QString CDlgTrace::JournalText() const {
    return m_journalText->text();
}

QString CDlgTrace::StatusText() const {
    return m_status->text();
}

// Every stored name comes from AllChannels, so the lookup is dereferenced without a check.
std::vector<Channel> CDlgTrace::ChosenChannels() const {
    std::vector<Channel> out;
    for (int i = 0; i < m_channels->count(); ++i)
        if (m_channels->item(i)->checkState() == Qt::Checked)
            out.push_back(*FindChannel(m_channels->item(i)->data(Qt::UserRole).toString().toStdString()));
    return out;
}

// Index 0 gives a default Trigger (no trigger, so capture starts at once). For an alarm trigger
// the alarm channel is used and the level box is ignored; the crossing and change kinds use the
// chosen channel and level.
Trigger CDlgTrace::ChosenTrigger(const std::vector<Channel>&) const {
    Trigger t;
    const auto channel = FindChannel(m_triggerChannel->currentData().toString().toStdString());
    switch (m_triggerKind->currentIndex()) {
    case 1:
        t.kind = Trigger::Above;
        break;
    case 2:
        t.kind = Trigger::Below;
        break;
    case 3:
        t.kind = Trigger::Change;
        break;
    case 4:
        t.kind = Trigger::Alarm;
        t.channel = FindChannel("alarm");
        return t;
    default:
        return t;
    }
    t.channel = channel;
    t.level = m_level->value();
    return t;
}

// Returns false without starting when a session is already running, the link is down or no channel
// is chosen. A step run forces single capture and always includes speed and speed_cmd.
bool CDlgTrace::StartCapture(bool step) {
    if (m_session) return false;
    if (!g_bConnected) {
        m_status->setText(QStringLiteral("请连接串口后再操作"));
        return false;
    }
    auto session = std::make_shared<TraceSession>();
    TraceRequest& r = session->request;
    r.channels = ChosenChannels();
    r.lengthSeconds = m_length->value();
    r.preFraction = m_pre->value() / 100.0;
    r.repeat = !step && m_repeat->isChecked();
    if (step) {
        for (const char* needed : {"speed", "speed_cmd"})
            if (std::none_of(r.channels.begin(), r.channels.end(),
                             [&](const Channel& c) { return c.name == needed; }))
                r.channels.push_back(*FindChannel(needed));
        // The step is triggered when the speed command leaves zero, which happens once the jog
        // write starts the motor.
        r.trigger.kind = Trigger::LeaveZero;
        r.trigger.channel = FindChannel("speed_cmd");
        // Takes the low byte of the drive's last known P3-17 (0 if unknown) with both jog bits
        // cleared. Example: 0x1A3 becomes 0xA3 and then 0x83; the right-turn jog value is 0x83 |
        // 0x20 = 0xA3.
        const int32_t forced = DriveParameter("P3-17").value_or(0) & 0xFF & ~(kJogPositive | kJogNegative);
        const int32_t jog = forced | (m_direction->currentIndex() == 0 ? kJogPositive : kJogNegative);
        // Shared by both callbacks, so done knows whether armed ever ran.
        auto jogging = std::make_shared<bool>(false);
        // On the worker, the link held: the jog starts once the ring holds the time before the
        // step, and stops after the capture whatever ended it.
        session->armed = [jog, jogging] {
            *jogging = true;
            return WriteRegister(kForcedInputsRegister, jog, WriteSource::Jog) == 1;
        };
        // Writes back the forced inputs without a jog bit. It tries up to three times, reopening
        // the serial port first each time, and does nothing if the jog was never started.
        session->done = [forced, jogging] {
            if (!*jogging) return;
            for (int attempt = 0; attempt < 3; ++attempt)
                if (ReopenSerialPort() == 1 &&
                    WriteRegister(kForcedInputsRegister, forced, WriteSource::Jog) == 1)
                    return;
        };
        // Read when the test starts, so the figures are paired with the settings the motor ran
        // under.
        m_stepParameters = StepParametersText();
    } else {
        r.trigger = ChosenTrigger(r.channels);
    }
    // A step run always has channels at this point, so only a normal start with nothing checked
    // stops here.
    if (r.channels.empty()) {
        m_status->setText(QStringLiteral("请选择至少一个通道"));
        return false;
    }
    // These are read later by Poll and Keep for every capture of this session, so they must be set
    // before the session is queued.
    m_stepRun = step;
    m_lastTrigger = r.trigger;
    m_capturesTaken = 0;
    m_session = session;
    QueueTrace(session);
    m_start->setEnabled(false);
    m_stepButton->setEnabled(false);
    m_stop->setEnabled(true);
    m_status->setText(QStringLiteral("等待通讯…"));
    UpdateRateText();
    m_poll.start();
    return true;
}

void CDlgTrace::OnStart() {
    StartCapture(false);
}

void CDlgTrace::OnStop() {
    if (m_session) m_session->stop = true;
}

void CDlgTrace::OnStepTest() {
    // The drive must already jog by speed mode (the monitor page's jog switches it).
    const auto source = DriveParameter("PA-22");
    // Step test runs only if the monitor block has been read, its entry 9 holds 1 and PA-22 is
    // known and equal to 5. Otherwise the message asks the user to jog once from the monitor page
    // first.
    if (!g_bMonitorBlockRead || g_MonitorBlock[9] != 1 || !source || *source != 5) {
        MessageBox(this,
                   QStringLiteral("驱动器未处于点动速度模式（控制方式为速度、PA-22=5），"
                                  "请先在监控页点动一次切换后再进行阶跃测试。"),
                   QStringLiteral("阶跃测试"));
        return;
    }
    const QString direction = m_direction->currentText();
    // The motor moves once the trace is armed, so the user must confirm before anything is queued.
    if (MessageBox(
            this,
            QStringLiteral(
                "阶跃测试将使电机以点动速度%1，采集完成后自动停止。\n请确认机械处于安全状态。是否开始？")
                .arg(direction),
            QStringLiteral("阶跃测试"), MB_YESNO) != IDYES)
        return;
    StartCapture(true);
}

// Stops its own timer when there is no session. It copies the shared fields while holding the lock
// and does the drawing and journalling after releasing it.
void CDlgTrace::Poll() {
    if (!m_session) {
        m_poll.stop();
        return;
    }
    std::optional<CaptureData> newest;
    bool finished = false;
    Capture::State state;
    size_t samples = 0;
    {
        std::lock_guard<std::mutex> lock(m_session->mutex);
        state = m_session->state;
        samples = m_session->samples;
        finished = m_session->finished;
        // Repeating, only the newest capture is shown; the session keeps none.
        if (!m_session->captures.empty()) {
            // In repeat mode several captures may finish between polls. They are all counted, only
            // the last is shown and kept, and the queue is emptied so the session holds no old
            // ones.
            m_capturesTaken += m_session->captures.size();
            newest = std::move(m_session->captures.back());
            m_session->captures.clear();
        }
    }
    if (newest) {
        // The capture shown until now moves to the overlay, so the overlay is always the previous
        // capture.
        if (m_shown) m_overlay = std::move(m_shown);
        ShownCapture shown{
            m_session->request.channels, std::move(*newest), m_stepRun ? m_stepParameters : QString(), {}};
        // Figures are worked out only for step runs; other captures leave step empty, so no marks
        // and no figure text appear.
        if (m_stepRun) shown.step = StepOfCapture(shown.channels, shown.data);
        m_shown = std::move(shown);
        Keep(*m_shown, false);
        ShowCapture();
    }
    // The last capture is taken above, before Finish clears the session, so it is not lost.
    if (finished) {
        Finish();
        return;
    }
    // Filling means the ring is still gathering pre-trigger samples, and Armed means it is waiting
    // for the trigger; any other state is shown as capturing.
    switch (state) {
    case Capture::Filling:
        m_status->setText(QStringLiteral("准备中（记录触发前数据） %1 点").arg(samples));
        break;
    case Capture::Armed:
        m_status->setText(QStringLiteral("等待触发"));
        break;
    default:
        m_status->setText(QStringLiteral("采集中 %1 点").arg(samples));
        break;
    }
}

void CDlgTrace::Finish() {
    m_poll.stop();
    TraceOutcome outcome;
    {
        std::lock_guard<std::mutex> lock(m_session->mutex);
        outcome = m_session->outcome;
    }
    // The channels are copied before reset, because a partial capture still needs them once the
    // session is gone.
    const std::vector<Channel> channels = m_session->request.channels;
    m_session.reset();
    m_start->setEnabled(true);
    m_stepButton->setEnabled(true);
    m_stop->setEnabled(false);
    switch (outcome.end) {
    // After a link failure, the samples read so far are shown, become the newest capture and are
    // kept with endedEarly set. An empty partial capture leaves the display as it was.
    case TraceEnd::LinkFailed:
        m_status->setText(QStringLiteral("采集中断：%1，已保留 %2 点")
                              .arg(QString::fromStdString(ChineseCauseOf(outcome.failure)))
                              .arg(outcome.partial.samples.size()));
        if (!outcome.partial.samples.empty()) {
            if (m_shown) m_overlay = std::move(m_shown);
            m_shown = ShownCapture{channels, std::move(outcome.partial), QString(), {}};
            Keep(*m_shown, true);
            ShowCapture();
        }
        break;
    case TraceEnd::ArmFailed:
        m_status->setText(QStringLiteral("点动启动失败，未采集"));
        break;
    case TraceEnd::Stopped:
        m_status->setText(QStringLiteral("已停止"));
        break;
    default:
        // The count is that of the capture now on show, or 0 if no capture arrived before the
        // session finished.
        m_status->setText(QStringLiteral("采集完成，%1 点").arg(m_shown ? m_shown->data.samples.size() : 0));
        break;
    }
}

// Builds the journal entry from the live link, slave, trigger, pre-trigger share, length and any
// step figures, then hands it to the writer thread.
void CDlgTrace::Keep(const ShownCapture& shown, bool endedEarly) {
    StoredCapture stored;
    stored.timeUtcMs = QDateTime::currentMSecsSinceEpoch();
    stored.link = QString::fromStdString(ActiveLinkFraming() == LinkFraming::Rtu ? g_SerialPort.DeviceName()
                                                                                 : GatewayText());
    stored.slave = g_SerialSettings.SLAVE;
    stored.channels = shown.channels;
    stored.trigger = QString::fromStdString(TriggerText(m_lastTrigger));
    // With no trigger, capture starts at once, so no pre-trigger share is stored even if the box
    // holds one.
    stored.preFraction = m_lastTrigger.kind == Trigger::None ? 0 : m_pre->value() / 100.0;
    stored.lengthSeconds = m_length->value();
    stored.parameters = shown.parameters;
    // A settle time below zero means the speed never settled, and it is stored as "none".
    if (shown.step && shown.step->valid)
        stored.figures =
            QStringLiteral("rise_ms=%1 overshoot_pct=%2 settle_ms=%3 steady_error=%4")
                .arg(Number(shown.step->riseMs, 1), Number(shown.step->overshootPct, 1),
                     shown.step->settleMs < 0 ? QStringLiteral("none") : Number(shown.step->settleMs, 1),
                     Number(shown.step->steadyError, 1));
    stored.endedEarly = endedEarly;
    stored.data = shown.data;
    // Off the window's thread: a journal locked by another process is waited for only briefly,
    // and the capture then waits beside it (CaptureKeeper).
    ++m_writesQueued;
    // The lambda keeps its own copy of the keeper pointer and the entry, so neither depends on
    // this call's locals once the task runs.
    m_writer.start([this, keeper = m_keeper, stored = std::move(stored)] {
        const CaptureKeeper::Outcome outcome = keeper->Keep(stored);
        // Kept changes widgets and the counter, so its call is queued to the window's thread
        // instead of running on the writer.
        QMetaObject::invokeMethod(
            this, [this, outcome] { Kept(outcome); }, Qt::QueuedConnection);
    });
}

// Skipped while a write is in flight; the next Kept restarts the timer if captures are still
// waiting.
void CDlgTrace::RetryWaitingCaptures() {
    if (m_writesQueued > 0) return; // the capture being written takes the waiting ones first
    ++m_writesQueued;
    m_writer.start([this, keeper = m_keeper] {
        const CaptureKeeper::Outcome outcome = keeper->Retry();
        QMetaObject::invokeMethod(
            this, [this, outcome] { Kept(outcome); }, Qt::QueuedConnection);
    });
}

void CDlgTrace::Kept(const CaptureKeeper::Outcome& outcome) {
    // Matches the increment made in Keep or RetryWaitingCaptures, and lets RetryWaitingCaptures
    // run again once nothing is in flight.
    --m_writesQueued;
    if (outcome.id != 0) m_keptId = outcome.id;
    // Captures still waiting keep the retry timer going, and the status line shows how many there
    // are.
    if (outcome.pending > 0) {
        m_journalText->setText(QStringLiteral("调试记录被其他程序占用：%1 次采集暂存在调试记录旁的文件中，"
                                              "空闲后自动写入")
                                   .arg(outcome.pending));
        if (!m_retry.isActive()) m_retry.start();
        return;
    }
    // Nothing is waiting any more, so retries stop. A damaged side file is reported before a plain
    // failure, and a success or an empty reason clears the line.
    m_retry.stop();
    if (outcome.setAside > 0)
        m_journalText->setText(
            QStringLiteral("调试记录旁有 %1 个暂存的采集文件已损坏，无法写入，已改名为 *.damaged")
                .arg(outcome.setAside));
    else if (outcome.id == 0 && !outcome.waiting && !outcome.why.isEmpty())
        m_journalText->setText(QStringLiteral("采集未能记入调试记录：") + outcome.why);
    else
        m_journalText->clear();
}

void CDlgTrace::UpdateRateText() {
    // While a session runs, the rate reflects its channels and not the boxes checked since it
    // started.
    const std::vector<Channel> channels = m_session ? m_session->request.channels : ChosenChannels();
    const Span span = CoveringSpan(channels);
    QString text;
    if (span.count > 0) {
        const double wire = WireReadsPerSecond(g_SerialSettings.BO, g_SerialSettings.PARITY,
                                               g_SerialSettings.DATA, g_SerialSettings.STB, span.count);
        text = QStringLiteral("读取寄存器 0x%1 起 %2 个；线路上限 %3 次/秒")
                   .arg(span.first, 4, 16, QLatin1Char('0'))
                   .arg(span.count)
                   .arg(Number(wire, 1));
    }
    // The measured rate needs at least two samples, because the spacing is taken between them.
    if (m_shown && m_shown->data.samples.size() > 1) {
        const SpacingStats s = MeasureSpacing(m_shown->data);
        text += QStringLiteral("；实际 %1 次/秒，间隔中位 %2 ms，99% %3 ms")
                    .arg(Number(s.ratePerSecond, 1), Number(s.medianMs, 2), Number(s.p99Ms, 2));
    }
    // Only a serial RTU link with fixed timing pays the 100 ms wait after each request, so only
    // that case gets the hint.
    if (ActiveLinkTiming() == LinkTiming::Fixed && ActiveLinkFraming() == LinkFraming::Rtu)
        text += QStringLiteral("。固定时序下每次请求后等待 100 ms，速率受此限制；"
                               "在“串口连接”中勾选“按应答通讯（快速）”可连续读取");
    m_rate->setText(text);
}

// Redraws after each new capture and when the overlay box is toggled. DrawCaptures removes every
// series, so the cursor lines are recreated after it each time.
void CDlgTrace::ShowCapture() {
    UpdateRateText();
    if (!m_shown) {
        // An empty capture clears the chart and its axes.
        DrawCaptures(m_chart, ShownCapture{});
        return;
    }
    // The overlay is drawn only if a previous capture exists and the box is checked; the check
    // happens on every redraw.
    const bool overlaid = m_overlay && m_showOverlay->isChecked();
    const CaptureAxes axes = DrawCaptures(m_chart, *m_shown, overlaid ? &*m_overlay : nullptr);
    m_stepText->clear();
    if (m_shown->step && m_shown->step->valid) {
        const StepMetrics& m = *m_shown->step;
        m_stepText->setText(QStringLiteral("上升时间 %1 ms（第 %2 至第 %3 点）；超调 %4 %（第 %5 "
                                           "点）；调节时间 %6（第 %7 点）；稳态误差 %8 rpm。参数：%9")
                                .arg(Number(m.riseMs, 1))
                                .arg(m.rise10)
                                .arg(m.rise90)
                                .arg(Number(m.overshootPct, 1))
                                .arg(m.peak)
                                .arg(m.settleMs < 0 ? QStringLiteral("未稳定")
                                                    : Number(m.settleMs, 1) + QStringLiteral(" ms"))
                                .arg(m.settle)
                                .arg(Number(m.steadyError, 1))
                                .arg(m_shown->parameters));
    }
    m_overlayText->setText(overlaid ? QStringLiteral("叠加：上次采集 %1 点%2")
                                          .arg(m_overlay->data.samples.size())
                                          .arg(m_overlay->parameters.isEmpty()
                                                   ? QString()
                                                   : QStringLiteral("，参数：") + m_overlay->parameters)
                                    : QString());
    // Without channels there are no axes, so no cursor lines are added.
    if (!axes.time || !axes.firstValue) return;
    // The cursors: vertical lines on the time axis.
    for (int i = 0; i < 2; ++i) {
        auto* line = new QLineSeries;
        line->setName(i == 0 ? QStringLiteral("光标 1") : QStringLiteral("光标 2"));
        // UpdateCursors finds each line by this name among the chart's series.
        line->setObjectName(QStringLiteral("cursor%1").arg(i));
        m_chart->addSeries(line);
        line->attachAxis(axes.time);
        line->attachAxis(axes.firstValue);
    }
    UpdateCursors();
}

// Moves both cursor lines to the samples nearest the slider positions and lists every channel's
// value there, plus the time between the cursors.
void CDlgTrace::UpdateCursors() {
    if (!m_shown || m_shown->data.samples.empty()) {
        m_cursorText->clear();
        return;
    }
    const CaptureData& d = m_shown->data;
    const double first = d.TimeMs(0), last = d.TimeMs(d.samples.size() - 1);
    QStringList parts;
    double at[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        // The slider position is mapped linearly onto the capture's span. Example: first 0 ms,
        // last 2000 ms, slider 250 gives 500 ms.
        const double wanted = first + (last - first) * m_cursor[i]->value() / kCursorSteps;
        size_t k = 0;
        // A linear search for the nearest sample; on a tie the earlier sample wins because the
        // test is strict.
        for (size_t j = 0; j < d.samples.size(); ++j)
            if (std::abs(d.TimeMs(j) - wanted) < std::abs(d.TimeMs(k) - wanted)) k = j;
        at[i] = d.TimeMs(k);
        QStringList values;
        for (const Channel& c : m_shown->channels)
            values << QString::fromUtf8(c.label) + QLatin1Char(' ') +
                          QString::number(ChannelValue(c, d.span, d.samples[k].words.data()));
        parts << QStringLiteral("光标 %1：%2 ms  %3")
                     .arg(i + 1)
                     .arg(Number(at[i], 2), values.join(QStringLiteral("，")));
        for (QAbstractSeries* s : m_chart->series())
            if (s->objectName() == QStringLiteral("cursor%1").arg(i)) {
                auto* line = static_cast<QLineSeries*>(s);
                // The value axis is the second one attached in ShowCapture, so the line runs the
                // full height of that axis's current range.
                const auto* axis = static_cast<QValueAxis*>(line->attachedAxes().back());
                line->replace(QList<QPointF>{{at[i], axis->min()}, {at[i], axis->max()}});
            }
    }
    // Negative when cursor 2 is left of cursor 1.
    parts << QStringLiteral("时间差 %1 ms").arg(Number(at[1] - at[0], 2));
    m_cursorText->setText(parts.join(QStringLiteral("；")));
}
