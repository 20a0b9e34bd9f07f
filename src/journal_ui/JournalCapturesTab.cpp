/*
 * The captures tab of the journal window: a list of stored trace captures, read a page at a time.
 * The chosen capture is loaded with its samples, drawn, and exported as CSV or PNG. The list model
 * gets its pages through the reader set in the constructor. A change of selection runs ShowChosen,
 * which sets m_chosenRow from the list and sets m_chosen only when the samples load, so the PNG
 * path can rely on m_chosen while CSV export reloads from m_chosenRow. CaptureTriggerText and
 * CaptureFiguresText turn stored text into the window's wording, falling back to the stored text
 * when it is not recognised.
 */
#include "journal_ui/JournalCapturesTab.h"

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

#include "widgets/GridCtrl.h"
#include "widgets/MessageSeam.h"

using namespace trace;

namespace {

// Fixed-point text with the given decimals, e.g. Fixed(25.0, 0) gives "25" and Fixed(60, 1) gives
// "60.0".
QString Fixed(double v, int decimals) {
    return QString::number(v, 'f', decimals);
}

// A known channel shows its label; an unknown name is shown as stored.
QString ChannelLabel(const std::string& name) {
    const auto c = FindChannel(name);
    return c ? QString::fromUtf8(c->label) : QString::fromStdString(name);
}

// The CSV dialog also offers all files; the PNG dialog offers only PNG.
const QList<FileFilterEntry> kCaptureCsvFilter = {
    {QStringLiteral("CSV 文件(*.csv)"), QStringLiteral("*.csv")},
    {QStringLiteral("所有文件(*.*)"), QStringLiteral("*.*")}};
const QList<FileFilterEntry> kCapturePngFilter = {
    {QStringLiteral("PNG 图片(*.png)"), QStringLiteral("*.png")}};

// The chosen capture with its samples, or none with *why in the window's words.
std::optional<StoredCapture> LoadChosen(const QString& journalPath, const std::optional<StoredCapture>& row,
                                        QString* why) {
    // Nothing chosen in the list: the reason asks the user to choose a row.
    if (!row) {
        *why = QStringLiteral("请先选择一条波形记录。");
        return std::nullopt;
    }
    QString cause;
    // Rows marked unreadable are not read at all; the loader's own cause is dropped and the window
    // shows its fixed wording instead.
    auto loaded = row->readable ? LoadCapture(journalPath, row->id, &cause) : std::nullopt;
    if (!loaded) *why = QStringLiteral("这条波形记录已损坏，无法读取。");
    return loaded;
}

} // namespace

QString CaptureTriggerText(const QString& stored) {
    // The stored text "none" is a capture that started at once, without a trigger.
    if (stored == QLatin1String("none")) return QStringLiteral("无（立即采集）");
    // The step test's trigger: its channel leaving zero.
    if (stored.endsWith(QLatin1String("!=0"))) {
        // chopped(3) strips the "!=0" suffix, so "name!=0" looks up the channel "name".
        const auto c = FindChannel(stored.chopped(3).toStdString());
        if (c) return QStringLiteral("%1 离开零（阶跃测试）").arg(QString::fromUtf8(c->label));
        return stored;
    }
    std::string why;
    const auto t = ParseTrigger(stored.toStdString(), &why);
    // Text that does not parse, or parses without a channel, is shown unchanged.
    if (!t || !t->channel) return stored;
    const QString label = QString::fromUtf8(t->channel->label);
    switch (t->kind) {
    case Trigger::Above:
        return QStringLiteral("%1 向上越过 %2").arg(label, QString::number(t->level));
    case Trigger::Below:
        return QStringLiteral("%1 向下越过 %2").arg(label, QString::number(t->level));
    case Trigger::Change:
        return QStringLiteral("%1 变化").arg(label);
    case Trigger::Alarm:
        return QStringLiteral("出现报警");
    default:
        return stored;
    }
}

QString CaptureFiguresText(const QString& stored) {
    if (stored.isEmpty()) return QString();
    // Built once. It matches only this exact order of four space-separated fields; settle_ms may
    // be "none" when the step never settled.
    static const QRegularExpression figures(
        QStringLiteral("^rise_ms=(-?[0-9.]+) overshoot_pct=(-?[0-9.]+) settle_ms=(-?[0-9.]+|none) "
                       "steady_error=(-?[0-9.]+)$"));
    const QRegularExpressionMatch m = figures.match(stored);
    if (!m.hasMatch()) return stored;
    // E.g. "rise_ms=12.0 overshoot_pct=15.3 settle_ms=none steady_error=0.0" reads "上升 12.0 ms，超调
    // 15.3 %，调节 未稳定，稳态误差 0.0".
    return QStringLiteral("上升 %1 ms，超调 %2 %，调节 %3，稳态误差 %4")
        .arg(m.captured(1), m.captured(2),
             m.captured(3) == QLatin1String("none") ? QStringLiteral("未稳定")
                                                    : m.captured(3) + QStringLiteral(" ms"),
             m.captured(4));
}

// ---- the list --------------------------------------------------------------------------------

int CJournalCapturesModel::columnCount(const QModelIndex& parent) const {
    // A flat table: only the root has columns.
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant CJournalCapturesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const StoredCapture& c = At(index.row());
    const int column = index.column();
    if (role == Qt::TextAlignmentRole) {
        const bool number =
            column == kSlave || column == kPre || column == kLength || column == kSamples || column == kRate;
        return number ? QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter)) : QVariant();
    }
    // Readable captures that ended early are drawn in an amber colour, matching the "提前结束" column.
    if (role == Qt::ForegroundRole)
        return c.readable && c.endedEarly ? QVariant(QColor(170, 110, 0)) : QVariant();
    if (role != Qt::DisplayRole) return {};
    // An unreadable row shows only its label in the time column and leaves the other cells empty.
    if (!c.readable) return column == kTime ? QVariant(journal::UnreadableLabel()) : QVariant();
    switch (column) {
    case kTime:
        return JournalTimeText(c.timeUtcMs);
    case kLink:
        return c.link;
    case kSlave:
        return c.slave;
    case kChannels: {
        QStringList labels;
        for (const Channel& ch : c.channels)
            labels << ChannelLabel(ch.name);
        return labels.join(QStringLiteral("、"));
    }
    case kTrigger:
        return CaptureTriggerText(c.trigger);
    case kPre:
        // preFraction is a fraction of the capture, so 0.2 shows as "20 %".
        return Fixed(c.preFraction * 100, 0) + QStringLiteral(" %");
    case kLength:
        return Fixed(c.lengthSeconds, 1) + QStringLiteral(" 秒");
    case kSamples:
        return static_cast<qlonglong>(c.data.samples.size());
    case kRate:
        // A rate of zero or less has no meaningful value and shows a dash.
        return c.ratePerSecond > 0 ? Fixed(c.ratePerSecond, 1) + QStringLiteral(" 次/秒")
                                   : QStringLiteral("—");
    case kStep:
        return CaptureFiguresText(c.figures);
    case kEndedEarly:
        return c.endedEarly ? QStringLiteral("提前结束") : QString();
    default:
        return {};
    }
}

QVariant CJournalCapturesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // One title per column, in the order of the Column enum.
    static const char* const titles[kColumnCount] = {
        "时间", "连接", "站号", "通道", "触发", "触发前", "长度", "采样点数", "采样率", "结束", "阶跃指标"};
    // Sections outside the columns get no title.
    if (section < 0 || section >= kColumnCount) return {};
    return QString::fromUtf8(titles[section]);
}

// ---- the tab ---------------------------------------------------------------------------------

CJournalCapturesTab::CJournalCapturesTab(journal::Journal& journal, QWidget* parent)
    : QWidget(parent), m_journal(journal) {
    auto* splitter = new QSplitter(Qt::Vertical, this);
    m_model = new CJournalCapturesModel(this);
    m_detail = new QLabel(this);
    m_detail->setWordWrap(true);
    m_detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The paged model calls this with an offset and a page size. A read error is shown in the
    // detail line, and whatever the page holds, possibly nothing, is returned.
    m_model->SetReader([this](int offset, int limit) {
        QString why;
        const std::vector<StoredCapture> page = ListCapturePage(m_journal.FilePath(), offset, limit, &why);
        if (!why.isEmpty()) m_detail->setText(QStringLiteral("无法读取波形记录：%1").arg(why));
        return QList<StoredCapture>(page.begin(), page.end());
    });

    m_view = new QTableView(splitter);
    m_view->setModel(m_model);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setAlternatingRowColors(true);
    m_view->setWordWrap(false);
    m_view->verticalHeader()->hide();
    m_view->verticalHeader()->setDefaultSectionSize(m_view->fontMetrics().height() + 8);
    m_view->horizontalHeader()->setStretchLastSection(true);
    m_view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    InstallCutTextToolTips(m_view);
    // Each column starts as wide as a typical value or its title, plus 24 pixels of padding, in
    // the header's column order.
    const QStringList samples = {QStringLiteral("2026-12-17 08:06:44.072"),
                                 QStringLiteral("/dev/ttyUSB0 "),
                                 QStringLiteral("站号"),
                                 QStringLiteral("电机转速、电机电流"),
                                 QStringLiteral("速度指令 离开零（阶跃测试）"),
                                 QStringLiteral("触发前"),
                                 QStringLiteral("60.0 秒"),
                                 QStringLiteral("采样点数"),
                                 QStringLiteral("155.0 次/秒"),
                                 QStringLiteral("提前结束"),
                                 QStringLiteral("上升 12.0 ms，超调 15.3 %，调节 180.0 ms，稳态误差 0.0")};
    const QFontMetrics metrics(m_view->font());
    for (int c = 0; c < samples.size(); ++c)
        m_view->setColumnWidth(c, metrics.horizontalAdvance(samples[c]) + 24);
    // Every change of selection redraws the chart and refreshes the detail line through
    // ShowChosen.
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CJournalCapturesTab::ShowChosen);

    auto* right = new QWidget(splitter);
    // The chart is created without a parent; the QChartView built below takes ownership of it.
    m_chart = new QChart();
    m_chart->setBackgroundRoundness(0);
    m_chart->setMargins(QMargins(4, 4, 4, 4));
    m_chart->legend()->setAlignment(Qt::AlignBottom);
    m_chartView = new QChartView(m_chart, right);
    m_chartView->setRenderHint(QPainter::Antialiasing);
    m_chartView->setMinimumWidth(320);
    m_png = new QPushButton(QStringLiteral("导出图片 (PNG)..."), right);
    m_png->setToolTip(QStringLiteral("把所选波形记录的曲线保存为 PNG 图片"));
    // Not an auto-default button, so Enter in the dialog does not start a PNG export.
    m_png->setAutoDefault(false);
    connect(m_png, &QPushButton::clicked, this, &CJournalCapturesTab::OnExportPng);
    auto* pngRow = new QHBoxLayout;
    pngRow->addWidget(m_detail, 1);
    pngRow->addWidget(m_png);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->addWidget(m_chartView, 1);
    rightLayout->addLayout(pngRow);

    splitter->addWidget(m_view);
    splitter->addWidget(right);
    // The list above (its eleven columns side by side), the curves below.
    splitter->setStretchFactor(0, 2);
    // The splitter starts with the list at about 240 and the chart at about 360 pixels.
    splitter->setStretchFactor(1, 3);
    splitter->setSizes({240, 360});
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(splitter);
}

void CJournalCapturesTab::Reload() {
    // The detail line is cleared before the reload, so an error the reader reports while reading
    // the first page stays visible.
    m_detail->clear();
    m_model->Reload();
    // After the list is read again, the chart and buttons are brought in line with whatever is
    // selected now, or show the empty hint.
    ShowChosen();
}

void CJournalCapturesTab::Select(int row) {
    // Pages are fetched until the row exists or the journal has no more, so a row beyond the first
    // page can be selected.
    while (row >= m_model->rowCount() && m_model->canFetchMore(QModelIndex()))
        m_model->fetchMore(QModelIndex());
    m_view->selectionModel()->select(m_model->index(row, 0),
                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Needs both m_chosenRow and m_chosen to be set; it is only called after a capture has loaded.
QString CJournalCapturesTab::ChartTitle() const {
    return QStringLiteral("%1 的波形，%2 点")
        .arg(JournalTimeText(m_chosenRow->timeUtcMs))
        .arg(m_chosen->data.samples.size());
}

void CJournalCapturesTab::ShowChosen() {
    // Both are cleared and the PNG button is disabled first, so any early return leaves nothing
    // chosen and no export possible.
    m_chosen.reset();
    m_chosenRow.reset();
    const QModelIndexList rows = m_view->selectionModel()->selectedRows();
    if (!rows.isEmpty()) m_chosenRow = m_model->At(rows.front().row());
    m_png->setEnabled(false);
    if (!m_chosenRow) {
        DrawCaptures(m_chart, ShownCapture{});
        // One hint is for an empty journal and another for a list with no choice made.
        m_chart->setTitle(m_model->rowCount() == 0
                              ? QStringLiteral("还没有波形记录：每次波形采集或阶跃测试都会记录在这里")
                              : QStringLiteral("选择一条波形记录，查看它的曲线"));
        return;
    }
    QString why;
    const auto loaded = LoadChosen(m_journal.FilePath(), m_chosenRow, &why);
    if (!loaded) {
        DrawCaptures(m_chart, ShownCapture{});
        m_chart->setTitle(why);
        return;
    }
    // The step figures start empty; only captures that stored figures get them.
    ShownCapture shown{loaded->channels, loaded->data, loaded->parameters, {}};
    // A step test's figures come from its samples, as when it was taken.
    if (!loaded->figures.isEmpty()) shown.step = StepOfCapture(shown.channels, shown.data);
    m_chosen = std::move(shown);
    DrawCaptures(m_chart, *m_chosen);
    m_chart->setTitle(ChartTitle());
    QString detail;
    if (!loaded->parameters.isEmpty()) detail = QStringLiteral("参数：") + loaded->parameters;
    // The ended-early notice follows the parameters after a "；", or stands alone.
    if (loaded->endedEarly)
        detail += (detail.isEmpty() ? QString() : QStringLiteral("；")) +
                  QStringLiteral("采集提前结束（通讯中断或停止），只保留了之前的数据");
    m_detail->setText(detail);
    m_png->setEnabled(true);
}

bool CJournalCapturesTab::WriteCsv(const QString& path, QString* why) const {
    // The samples are read again from the journal file by the chosen row's id, independent of what
    // is drawn.
    const auto loaded = LoadChosen(m_journal.FilePath(), m_chosenRow, why);
    if (!loaded) return false;
    // The same text the tool's "traces --csv" writes.
    const std::string text = CaptureCsv(loaded->data, loaded->channels);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a short
    // write or a failed commit leaves any existing file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
        !file.commit()) {
        *why = QStringLiteral("文件写入失败：%1").arg(file.errorString());
        return false;
    }
    return true;
}

bool CJournalCapturesTab::WritePng(const QString& path, QString* why) const {
    if (!m_chosen) {
        // Called only to fill *why with the reason (no row, or unreadable); its result is not
        // used.
        LoadChosen(m_journal.FilePath(), m_chosenRow, why);
        return false;
    }
    if (!SaveCapturePng(*m_chosen, ChartTitle(), path)) {
        *why = QStringLiteral("文件写入失败");
        return false;
    }
    return true;
}

namespace {

QString SuggestedName(const char* stem, const char* extension) {
    // Names read "stem-yyyyMMdd-HHmmss.ext" in local time, inside the default document folder.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    return QDir(DefaultDocumentFolder())
        .filePath(QStringLiteral("%1-%2.%3").arg(QString::fromUtf8(stem), stamp, QLatin1String(extension)));
}

} // namespace

void CJournalCapturesTab::OnExportCsv() {
    QString why;
    // CSV export needs only a chosen row, since WriteCsv loads the samples itself; PNG export
    // needs a loaded capture.
    if (!m_chosenRow) {
        MessageBox(this, QStringLiteral("请先选择一条波形记录。"));
        return;
    }
    const QString path = GetSaveFileName(this, QStringLiteral("导出 CSV"), SuggestedName("波形记录", "csv"),
                                         kCaptureCsvFilter, true);
    // An empty path means the user cancelled the dialog.
    if (path.isEmpty()) return;
    if (WriteCsv(path, &why))
        MessageBox(this, QStringLiteral("导出完成"));
    else
        MessageBox(this, QStringLiteral("导出失败：%1").arg(why), QString(), MB_OK | MB_ICONWARNING);
}

void CJournalCapturesTab::OnExportPng() {
    QString why;
    if (!m_chosen) {
        MessageBox(this, QStringLiteral("请先选择一条可以读取的波形记录。"));
        return;
    }
    const QString path = GetSaveFileName(this, QStringLiteral("导出图片"), SuggestedName("波形记录", "png"),
                                         kCapturePngFilter, true);
    if (path.isEmpty()) return;
    if (WritePng(path, &why))
        MessageBox(this, QStringLiteral("导出完成"));
    else
        MessageBox(this, QStringLiteral("导出失败：%1").arg(why), QString(), MB_OK | MB_ICONWARNING);
}
