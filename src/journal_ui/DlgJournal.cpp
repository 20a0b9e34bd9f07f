/*
 * Shows the journal in a non-modal window with four tabs: the parameter writes, the parameter
 * snapshots and their differences, the alarms with a chart of speed and current before each alarm,
 * and the captures, which are handed to CJournalCapturesTab. The writes model wraps the journal's
 * SQL query and decodes a whole row for each cell it is asked for, showing an unreadable-field
 * label for any field that cannot be read. The snapshot and alarm models read pages through reader
 * lambdas bound to the journal. In the window, the filter widgets call ApplyChangeFilter, and
 * selection changes call ShowDiff and ShowBlackBox. ShowDiff also stores the snapshot ids that the
 * CSV export needs. Reload refreshes every tab, reloading each model before the view that reads
 * its selection.
 */
#include "journal_ui/DlgJournal.h"
#include "journal_ui/JournalCapturesTab.h"
#include "journal_ui/TeamJournalSwitch.h"
#include "link/SerialLink.h"
#include "team/TeamSettings.h"

#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineSeries>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

#include "link/ReplyCheck.h"
#include "monitor/MonitorData.h"
#include "monitor/MonitorWords.h"
#include "parameters/Catalogue.h"
#include "widgets/GridCtrl.h"
#include "widgets/MessageSeam.h"

namespace {

// Sentinels for an open time range: SetChangeFilter and ApplyChangeFilter compare the filter's
// bounds against them to tell whether a time limit is set, and the alarms tab passes both to read
// every alarm.
constexpr qint64 kNoLowerBound = std::numeric_limits<qint64>::min();
constexpr qint64 kNoUpperBound = std::numeric_limits<qint64>::max();

// A parameter's name on one line (a few catalogue names carry a line break).
QString OneLine(const QString& name) {
    return name.simplified();
}

// Returns an empty string when the group or the row lies outside the catalogue, so a journal row
// with indices the catalogue does not have shows a blank name and is never looked up out of range.
QString CatalogueName(int group, int row) {
    if (group < 0 || group >= kParameterGroupCount) return QString();
    const auto g = static_cast<ParameterGroup>(group);
    if (row < 0 || row >= RowCount(g)) return QString();
    return OneLine(QString::fromUtf8(GetParameterRow(g, row).name));
}

// The longest name of the catalogue, as the name columns' width sample.
QString LongestName() {
    // Compares lengths in characters, not pixels, and keeps the first of equally long names;
    // CatalogueName already puts each name on one line, so a line break does not count.
    QString longest;
    for (int g = 0; g < kParameterGroupCount; ++g)
        for (int r = 0; r < RowCount(static_cast<ParameterGroup>(g)); ++r) {
            const QString name = CatalogueName(g, r);
            if (name.size() > longest.size()) longest = name;
        }
    return longest;
}

QString LongestAlarmName() {
    QString longest;
    // Walks every alarm code from 0 to kTextTableSize - 1 and keeps the name with the most
    // characters.
    for (int code = 0; code < kTextTableSize; ++code) {
        const QString name = QString::fromUtf8(g_AlarmNames[code]);
        if (name.size() > longest.size()) longest = name;
    }
    return longest;
}

// The TextAlignmentRole value that every numeric column of these models returns.
QVariant RightAligned() {
    return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
}

} // namespace

// Picks the smallest step of the form 1, 2 or 5 times a power of ten that is at least span/8 and
// at least minStep, so the span holds about eight intervals at most. Example: span 220, minStep 1
// gives a rough value of 27.5 and a power of 10; 10 and 20 are too small, so the step is 50.
double BlackBoxTickStep(double span, double minStep) {
    constexpr int kMaxSteps = 8;
    const double rough = std::max(span / kMaxSteps, minStep);
    double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (;; power *= 10)
        for (double m : {1.0, 2.0, 5.0})
            if (m * power >= rough * (1 - 1e-9)) return m * power;
}

namespace {

// Ticks every step from 0 (the alarm's moment, zero speed and current) over min..max.
void SetTicks(QValueAxis* axis, double min, double max, double step) {
    axis->setRange(min, max);
    // Dynamic ticks anchored at 0 fall on 0 plus or minus whole steps, wherever the range starts;
    // an earliest time of -13.7 with step 2 still puts ticks on -12, -10 and so on.
    axis->setTickType(QValueAxis::TicksDynamic);
    axis->setTickAnchor(0);
    axis->setTickInterval(step);
}

// Builds a read-only table that selects whole rows. Each row is the font height plus 8 pixels, the
// row header is hidden, and the last column stretches to fill the view.
QTableView* MakeTable(QAbstractItemModel* model, QWidget* parent, QAbstractItemView::SelectionMode mode) {
    auto* view = new QTableView(parent);
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(mode);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setAlternatingRowColors(true);
    view->setWordWrap(false);
    view->verticalHeader()->hide();
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 8);
    view->horizontalHeader()->setStretchLastSection(true);
    view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A long link name (a by-id device path, a gateway) or cause shows whole as a tooltip.
    InstallCutTextToolTips(view);
    return view;
}

// Column widths from the widest text each column usually holds.
void SetColumnWidths(QTableView* view, const QStringList& samples) {
    // Sample i sets column i to its text width plus 24 pixels of padding; columns without a sample
    // keep the header's default width.
    const QFontMetrics metrics(view->font());
    for (int c = 0; c < samples.size(); ++c)
        view->setColumnWidth(c, metrics.horizontalAdvance(samples[c]) + 24);
}

QString SnapshotTitle(const journal::SnapshotInfo& s) {
    // The snapshot's time, as JournalTimeText writes it, after the snapshot word; it is used both
    // in the list of differences' title and in the comparison sentence.
    return QStringLiteral("快照 %1").arg(JournalTimeText(s.timeUtcMs));
}

// Filters for the save dialogs; the CSV list also offers all files.
const QList<FileFilterEntry> kCsvFilter = {{QStringLiteral("CSV 文件(*.csv)"), QStringLiteral("*.csv")},
                                           {QStringLiteral("所有文件(*.*)"), QStringLiteral("*.*")}};
const QList<FileFilterEntry> kPdfFilter = {{QStringLiteral("PDF 文件(*.pdf)"), QStringLiteral("*.pdf")}};

} // namespace

// ---- changes ---------------------------------------------------------------------------------

void CJournalChangesModel::Load(journal::Journal& journal, const journal::ChangeFilter& filter) {
    // Replaces the whole query, so the model's rows are exactly what the journal returns for this
    // filter. Raw later reads that query's columns by journal column index.
    setQuery(journal.ChangesQuery(filter));
}

int CJournalChangesModel::columnCount(const QModelIndex& parent) const {
    // A flat table: only the root has rows and columns.
    return parent.isValid() ? 0 : kColumnCount;
}

// Reads the query's own cell, bypassing the overridden data() below; journal columns are numbered
// by the journal's layout, not by the view's columns.
QVariant CJournalChangesModel::Raw(int row, int journalColumn) const {
    return QSqlQueryModel::data(createIndex(row, journalColumn), Qt::DisplayRole);
}

journal::ChangeRecord CJournalChangesModel::Decoded(int row) const {
    // Gathers the first kChangeColumnCount raw cells of the row and decodes them together. Each
    // data() call for display or colour repeats this for its cell.
    QVariant cells[journal::kChangeColumnCount];
    for (int i = 0; i < journal::kChangeColumnCount; ++i)
        cells[i] = Raw(row, i);
    return journal::DecodeChange(cells);
}

QVariant CJournalChangesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.column() >= kColumnCount) return {};
    const int row = index.row();
    // Alignment is answered from the column alone, before any decoding, so that cheap role costs
    // no query read.
    if (role == Qt::TextAlignmentRole) {
        switch (index.column()) {
        case kBefore:
        case kWritten:
        case kSlave:
            return RightAligned();
        default:
            return {};
        }
    }
    // Only colour and text need the decoded row; every other role stops here without decoding.
    if (role != Qt::ForegroundRole && role != Qt::DisplayRole) return {};
    // Every value is read as outside input: what cannot be read shows as 无法读取.
    const journal::ChangeRecord c = Decoded(row);
    if (role == Qt::ForegroundRole) {
        // A failed write shows red and a write that was only sent shows amber, but only when the
        // result field could be read; an unreadable result keeps the default colour.
        if (c.Readable(journal::kChangeResult) && c.result == journal::WriteResult::Failed)
            return QColor(200, 0, 0);
        if (c.Readable(journal::kChangeResult) && c.result == journal::WriteResult::Sent)
            return QColor(170, 110, 0);
        return {};
    }
    // Gives the value when its journal field decoded, and the unreadable label in its place
    // otherwise.
    const auto field = [&c](int column, const QVariant& value) {
        return c.Readable(column) ? value : QVariant(journal::UnreadableLabel());
    };
    switch (index.column()) {
    case kTime:
        return field(journal::kChangeTime, JournalTimeText(c.timeUtcMs));
    case kParameter:
        return field(journal::kChangeParameter, c.parameter);
    case kName:
        // The name needs both the group and the row to be readable. Even then CatalogueName gives
        // a blank name for indices the catalogue lacks.
        return c.Readable(journal::kChangeGroup) && c.Readable(journal::kChangeRow)
                   ? QVariant(CatalogueName(c.group, c.row))
                   : QVariant(journal::UnreadableLabel());
    case kBefore:
        // A write with no value recorded before it shows 未知, but an unreadable before-field shows
        // the unreadable label instead, because field checks readability first.
        return field(journal::kChangeBefore,
                     c.before ? QVariant(*c.before) : QVariant(QStringLiteral("未知")));
    case kWritten:
        return field(journal::kChangeWritten, c.written);
    case kSource:
        return field(journal::kChangeSource, journal::SourceLabel(c.source));
    case kResult:
        return field(journal::kChangeResult, journal::ResultLabel(c.result));
    case kCause:
        // Stored in the link's English words; shown in the window's.
        if (c.cause.isEmpty()) return field(journal::kChangeCause, QVariant());
        return field(journal::kChangeCause, QString::fromStdString(ChineseCauseOf(c.cause.toStdString())));
    case kLink:
        return field(journal::kChangeLink, c.link);
    case kSlave:
        return field(journal::kChangeSlave, c.slave);
    default:
        return {};
    }
}

QVariant CJournalChangesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // Titles must follow the column enumeration's order, kTime through kSlave.
    static const char* const titles[kColumnCount] = {"时间", "参数", "名称", "修改前", "写入值",
                                                     "来源", "结果", "原因", "连接",   "站号"};
    if (section < 0 || section >= kColumnCount) return {};
    return QString::fromUtf8(titles[section]);
}

// ---- snapshots and alarms --------------------------------------------------------------------

int CJournalSnapshotsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

// Alignment is answered before the readable check, so a damaged row keeps its alignment. Its text
// is the unreadable label in the time column only, with the other columns blank.
QVariant CJournalSnapshotsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const journal::SnapshotInfo& s = At(index.row());
    if (role == Qt::TextAlignmentRole) return index.column() == kSlave ? RightAligned() : QVariant();
    if (role != Qt::DisplayRole) return {};
    if (!s.readable) return index.column() == kTime ? QVariant(journal::UnreadableLabel()) : QVariant();
    switch (index.column()) {
    case kTime:
        return JournalTimeText(s.timeUtcMs);
    case kLink:
        return s.link;
    case kSlave:
        return s.slave;
    default:
        return {};
    }
}

QVariant CJournalSnapshotsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const titles[kColumnCount] = {"读取时间", "连接", "站号"};
    if (section < 0 || section >= kColumnCount) return {};
    return QString::fromUtf8(titles[section]);
}

int CJournalAlarmsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

// Colour and alignment come before the readable check. The red foreground follows the code alone:
// any non-zero code is red, and code 0 (alarm cleared) keeps the default colour.
QVariant CJournalAlarmsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const journal::AlarmRecord& a = At(index.row());
    if (role == Qt::TextAlignmentRole) {
        const int c = index.column();
        return c == kCode || c == kPrevious || c == kSlave ? RightAligned() : QVariant();
    }
    if (role == Qt::ForegroundRole) return a.code != 0 ? QVariant(QColor(200, 0, 0)) : QVariant();
    if (role != Qt::DisplayRole) return {};
    if (!a.readable) return index.column() == kTime ? QVariant(journal::UnreadableLabel()) : QVariant();
    switch (index.column()) {
    case kTime:
        return JournalTimeText(a.timeUtcMs);
    case kCode:
        return a.code;
    case kName:
        // Code 0 records that the alarm was cleared, so it gets a fixed text rather than a name
        // lookup.
        return a.code == 0 ? QStringLiteral("报警已清除") : journal::AlarmNameOf(a.code);
    case kPrevious:
        return a.previousCode;
    case kLink:
        return a.link;
    case kSlave:
        return a.slave;
    default:
        return {};
    }
}

QVariant CJournalAlarmsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const titles[kColumnCount] = {"时间",     "报警代码", "报警内容",
                                                     "之前代码", "连接",     "站号"};
    if (section < 0 || section >= kColumnCount) return {};
    return QString::fromUtf8(titles[section]);
}

// ---- differences -----------------------------------------------------------------------------

void CJournalDiffModel::SetRows(const QList<journal::ValueDifference>& rows, const QString& firstTitle,
                                const QString& secondTitle) {
    // The rows and both titles change inside one reset, so a view never sees the new rows under
    // the old titles. The header signal that follows covers the two value columns, whose titles
    // vary.
    beginResetModel();
    m_rows = rows;
    m_firstTitle = firstTitle;
    m_secondTitle = secondTitle;
    endResetModel();
    emit headerDataChanged(Qt::Horizontal, kFirst, kSecond);
}

int CJournalDiffModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CJournalDiffModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant CJournalDiffModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const journal::ValueDifference& d = m_rows[index.row()];
    if (role == Qt::TextAlignmentRole)
        return index.column() == kFirst || index.column() == kSecond ? RightAligned() : QVariant();
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
    case kParameter:
        return d.parameter;
    case kName:
        return OneLine(d.name);
    case kFirst:
        return d.first;
    case kSecond:
        return d.second;
    default:
        return {};
    }
}

QVariant CJournalDiffModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case kParameter:
        return QStringLiteral("参数");
    case kName:
        return QStringLiteral("名称");
    case kFirst:
        // Empty titles, as ShowDiff passes when it clears the list, fall back to generic column
        // names.
        return m_firstTitle.isEmpty() ? QStringLiteral("快照值") : m_firstTitle;
    case kSecond:
        return m_secondTitle.isEmpty() ? QStringLiteral("比较值") : m_secondTitle;
    default:
        return {};
    }
}

// ---- the window ------------------------------------------------------------------------------

CDlgJournal::CDlgJournal(journal::Journal& journal, QWidget* parent) : QDialog(parent), m_journal(journal) {
    // Non-modal, so the main window stays usable while the journal is open; the maximise button
    // and size grip allow a large table.
    setWindowTitle(QStringLiteral("调试记录"));
    setModal(false);
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    setSizeGripEnabled(true);

    m_tabs = new QTabWidget(this);
    // The tabs are added in the order that kChangesTab, kSnapshotsTab and kCapturesTab name.
    // OnExportCsv compares against those constants and indexes its names array by the tab, so this
    // order must match them.
    m_tabs->addTab(BuildChangesTab(), QStringLiteral("修改记录"));
    m_tabs->addTab(BuildSnapshotsTab(), QStringLiteral("参数快照"));
    m_tabs->addTab(BuildAlarmsTab(), QStringLiteral("报警记录"));
    m_captures = new CJournalCapturesTab(m_journal, this);
    m_tabs->addTab(m_captures, QStringLiteral("波形记录"));

    auto* refresh = new QPushButton(QStringLiteral("刷新"), this);
    m_export = new QPushButton(QStringLiteral("导出 CSV..."), this);
    m_export->setToolTip(QStringLiteral("把当前页显示的记录导出为 CSV 文件"));
    m_report = new QPushButton(QStringLiteral("生成调试报告 (PDF)..."), this);
    m_report->setToolTip(
        QStringLiteral("所选快照（未选时为最新快照）与出厂值的比较，以及筛选时间段内的修改和报警"));
    auto* close = new QPushButton(QStringLiteral("关闭"), this);
    connect(refresh, &QPushButton::clicked, this, &CDlgJournal::Reload);
    connect(m_export, &QPushButton::clicked, this, &CDlgJournal::OnExportCsv);
    connect(m_report, &QPushButton::clicked, this, &CDlgJournal::OnWriteReport);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    // With auto-default off, no button becomes the dialog's default while it has focus, so Enter
    // in a filter field does not press Close or start an export.
    for (QPushButton* b : {refresh, m_export, m_report, close})
        b->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(refresh);
    buttons->addStretch(1);
    buttons->addWidget(m_export);
    buttons->addWidget(m_report);
    buttons->addWidget(close);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs, 1);
    layout->addLayout(buttons);

    // Runs only after every tab is built, because Reload touches every model, the diff and chart
    // views, and the captures tab.
    Reload();
}

void CDlgJournal::showEvent(QShowEvent* event) {
    // The first size, given when the window first shows (the dialog would otherwise take its
    // layout's smaller size hint): wide enough for the writes' columns with the longest parameter
    // name, never beyond the screen.
    if (!m_sized) {
        m_sized = true;
        // Example: on a screen whose available area is 1366 by 728, subtracting 40 by 60 leaves
        // 1326 by 668, so the window opens at 1220 by 668.
        QSize size(1220, 700);
        if (const QScreen* screen = this->screen())
            size = size.boundedTo(screen->availableGeometry().size() - QSize(40, 60));
        resize(size);
    }
    QDialog::showEvent(event);
}

CDlgJournal::~CDlgJournal() = default;

QWidget* CDlgJournal::BuildChangesTab() {
    auto* page = new QWidget(this);
    m_parameter = new QComboBox(page);
    // Empty item data means every parameter. Each catalogue item below carries its parameter
    // number as data, which ChangeFilter reads and SetChangeFilter searches for.
    m_parameter->addItem(QStringLiteral("全部参数"), QString());
    for (int g = 0; g < kParameterGroupCount; ++g) {
        const auto group = static_cast<ParameterGroup>(g);
        for (int r = 0; r < RowCount(group); ++r) {
            const ParameterRow& row = GetParameterRow(group, r);
            m_parameter->addItem(
                QStringLiteral("%1  %2").arg(QString::fromUtf8(row.number), QString::fromUtf8(row.name)),
                QString::fromUtf8(row.number));
        }
    }
    m_parameter->setMaxVisibleItems(20);
    m_parameter->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_parameter->setMinimumContentsLength(18);

    // The drive: its bus address, or every drive.
    m_address = new QSpinBox(page);
    // 0 shows as 全部 and means no drive filter. Values 1 to 247 are bus addresses, and ChangeFilter
    // only sets a slave when the value is above 0.
    m_address->setRange(0, 247);
    m_address->setSpecialValueText(QStringLiteral("全部"));

    // Builds a checkbox and a date-time edit through the two out-pointers. The edit starts
    // disabled and follows the checkbox through toggled, and its minimum width is a full sample
    // timestamp plus 48 pixels for the calendar button.
    const auto makeTime = [page](QCheckBox** on, QDateTimeEdit** edit, const char* label,
                                 const QDateTime& value) {
        *on = new QCheckBox(QString::fromUtf8(label), page);
        *edit = new QDateTimeEdit(value, page);
        (*edit)->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        (*edit)->setCalendarPopup(true);
        (*edit)->setEnabled(false);
        (*edit)->setMinimumWidth(
            (*edit)->fontMetrics().horizontalAdvance(QStringLiteral("2026-12-17 23:59:59")) + 48);
        connect(*on, &QCheckBox::toggled, *edit, &QWidget::setEnabled);
    };
    const QDateTime now = QDateTime::currentDateTime();
    // The default range runs from midnight seven days ago to the last second of today; it only
    // counts once its checkbox is ticked.
    makeTime(&m_fromOn, &m_from, "从", QDateTime(now.date().addDays(-7), QTime(0, 0)));
    makeTime(&m_toOn, &m_to, "到", QDateTime(now.date(), QTime(23, 59, 59)));

    auto* apply = new QPushButton(QStringLiteral("查询"), page);
    apply->setAutoDefault(false);
    m_changesCount = new QLabel(page);
    connect(apply, &QPushButton::clicked, this, &CDlgJournal::ApplyChangeFilter);
    // Changing the parameter, the drive or a checkbox re-queries at once. Edits to the dates
    // themselves are not connected, so a new date takes effect through 查询 or the next of those
    // changes.
    connect(m_parameter, &QComboBox::currentIndexChanged, this, &CDlgJournal::ApplyChangeFilter);
    connect(m_fromOn, &QCheckBox::toggled, this, &CDlgJournal::ApplyChangeFilter);
    connect(m_toOn, &QCheckBox::toggled, this, &CDlgJournal::ApplyChangeFilter);
    connect(m_address, &QSpinBox::valueChanged, this, &CDlgJournal::ApplyChangeFilter);

    auto* filter = new QHBoxLayout;
    filter->addWidget(new QLabel(QStringLiteral("参数："), page));
    filter->addWidget(m_parameter);
    m_addressLabel = new QLabel(QStringLiteral("站号："), page);
    filter->addSpacing(12);
    filter->addWidget(m_addressLabel);
    filter->addWidget(m_address);
    filter->addSpacing(12);
    filter->addWidget(m_fromOn);
    filter->addWidget(m_from);
    filter->addWidget(m_toOn);
    filter->addWidget(m_to);
    filter->addWidget(apply);
    filter->addStretch(1);
    filter->addWidget(m_changesCount);

    m_changes = new CJournalChangesModel(this);
    m_changesView = MakeTable(m_changes, page, QAbstractItemView::ExtendedSelection);
    // The samples follow the writes' column order. One extra wide character is added to the
    // longest catalogue name as margin.
    SetColumnWidths(m_changesView, {QStringLiteral("2026-12-17 08:06:44.072"), QStringLiteral("P3-33"),
                                    LongestName() + QStringLiteral("中"), QStringLiteral("修改前"),
                                    QStringLiteral("写入值"), QStringLiteral("模式切换"),
                                    QStringLiteral("已校验"), QStringLiteral("exception 02 (illegal"),
                                    QStringLiteral("/dev/ttyUSB0 "), QStringLiteral("站号")});

    // 本机 / 团队: the team's writes from the server, when one is set.
    m_teamSwitch = new CTeamJournalSwitch(m_changesView, m_changes,
                                          team::ResolveUrl(std::string(), SettingsFilePath()), page);
    connect(m_teamSwitch, &CTeamJournalSwitch::Changed, this, &CDlgJournal::ApplyChangeFilter);

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(m_teamSwitch);
    layout->addLayout(filter);
    layout->addWidget(m_changesView, 1);
    return page;
}

QWidget* CDlgJournal::BuildSnapshotsTab() {
    auto* splitter = new QSplitter(Qt::Horizontal, this);

    auto* left = new QWidget(splitter);
    auto* hint = new QLabel(QStringLiteral("选一个快照与出厂值比较；按住 Ctrl 选两个快照相互比较。"), left);
    hint->setWordWrap(true);
    m_snapshots = new CJournalSnapshotsModel(this);
    // The model asks for snapshots a page at a time, through offset and limit, and does not load
    // them all at once.
    m_snapshots->SetReader([this](int offset, int limit) { return m_journal.Snapshots(offset, limit); });
    m_snapshotsView = MakeTable(m_snapshots, left, QAbstractItemView::ExtendedSelection);
    SetColumnWidths(m_snapshotsView, {QStringLiteral("2026-12-17 08:06:44.072"),
                                      QStringLiteral("/dev/ttyUSB0 "), QStringLiteral("站号")});
    // Any change of selection, whether by the user or by SelectSnapshots, recomputes the
    // differences.
    connect(m_snapshotsView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CDlgJournal::ShowDiff);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->addWidget(hint);
    leftLayout->addWidget(m_snapshotsView, 1);

    auto* right = new QWidget(splitter);
    m_diffTitle = new QLabel(right);
    m_diffTitle->setWordWrap(true);
    m_diff = new CJournalDiffModel(this);
    m_diffView = MakeTable(m_diff, right, QAbstractItemView::ExtendedSelection);
    SetColumnWidths(m_diffView,
                    {QStringLiteral("P3-33"), LongestName() + QStringLiteral("中"),
                     QStringLiteral("较早 2026-12-17 08:06:44"), QStringLiteral("较晚 2026-12-17 08:06:44")});
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->addWidget(m_diffTitle);
    rightLayout->addWidget(m_diffView, 1);

    splitter->addWidget(left);
    splitter->addWidget(right);
    // The list and the differences share extra width 2:3; the starting sizes are 360 and 840
    // pixels.
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 3);
    splitter->setSizes({360, 840});

    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(splitter);
    return page;
}

QWidget* CDlgJournal::BuildAlarmsTab() {
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    m_alarms = new CJournalAlarmsModel(this);
    // The alarm list has no time filter; every alarm is paged in on demand.
    m_alarms->SetReader([this](int offset, int limit) {
        return m_journal.Alarms(kNoLowerBound, kNoUpperBound, offset, limit);
    });
    m_alarmsView = MakeTable(m_alarms, splitter, QAbstractItemView::SingleSelection);
    SetColumnWidths(m_alarmsView, {QStringLiteral("2026-12-17 08:06:44.072"), QStringLiteral("报警代码"),
                                   LongestAlarmName() + QStringLiteral("中"), QStringLiteral("之前代码"),
                                   QStringLiteral("/dev/ttyUSB0 "), QStringLiteral("站号")});
    connect(m_alarmsView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CDlgJournal::ShowBlackBox);

    m_chart = new QChart();
    m_chart->setBackgroundRoundness(0);
    m_chart->setMargins(QMargins(4, 4, 4, 4));
    // Time runs along the bottom. Speed, in red, uses the left axis and current, in blue, the
    // right; each series is attached to the time axis and to its own value axis.
    m_timeAxis = new QValueAxis(m_chart);
    m_timeAxis->setTitleText(QStringLiteral("报警前的时间 (秒)"));
    m_timeAxis->setLabelFormat(QStringLiteral("%.1f"));
    m_speedAxis = new QValueAxis(m_chart);
    m_speedAxis->setTitleText(QStringLiteral("转速 (r/min)"));
    m_speedAxis->setLabelFormat(QStringLiteral("%d"));
    m_speedAxis->setLabelsColor(Qt::red);
    m_currentAxis = new QValueAxis(m_chart);
    m_currentAxis->setTitleText(QStringLiteral("电流"));
    m_currentAxis->setLabelFormat(QStringLiteral("%d"));
    m_currentAxis->setLabelsColor(Qt::blue);
    m_currentAxis->setGridLineVisible(false);
    m_chart->addAxis(m_timeAxis, Qt::AlignBottom);
    m_chart->addAxis(m_speedAxis, Qt::AlignLeft);
    m_chart->addAxis(m_currentAxis, Qt::AlignRight);
    // Creates a two-pixel line series owned by the chart, then adds it to the chart before
    // attaching the axes to it.
    const auto addSeries = [this](const char* name, const QColor& colour, QValueAxis* axis) {
        auto* series = new QLineSeries(m_chart);
        series->setName(QString::fromUtf8(name));
        QPen pen(colour);
        pen.setWidth(2);
        series->setPen(pen);
        m_chart->addSeries(series);
        series->attachAxis(m_timeAxis);
        series->attachAxis(axis);
        return series;
    };
    m_speed = addSeries("电机转速", Qt::red, m_speedAxis);
    m_current = addSeries("电机电流", Qt::blue, m_currentAxis);
    m_chart->legend()->setAlignment(Qt::AlignTop);
    m_chartView = new QChartView(m_chart, splitter);
    m_chartView->setRenderHint(QPainter::Antialiasing);
    m_chartView->setMinimumWidth(320);

    splitter->addWidget(m_alarmsView);
    splitter->addWidget(m_chartView);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({620, 580});

    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(splitter);
    return page;
}

// Each model reloads before the view that reads it: the snapshots before ShowDiff, which reads
// their selection and row count, and the alarms before ShowBlackBox.
void CDlgJournal::Reload() {
    ApplyChangeFilter();
    m_snapshots->Reload();
    ShowDiff();
    m_alarms->Reload();
    ShowBlackBox();
    m_captures->Reload();
}

// A field whose widget is off keeps the ChangeFilter default, which the no-bound sentinels and the
// message logic in ApplyChangeFilter rely on.
journal::ChangeFilter CDlgJournal::ChangeFilter() const {
    journal::ChangeFilter filter;
    filter.parameter = m_parameter->currentData().toString();
    if (m_fromOn->isChecked()) filter.fromUtcMs = m_from->dateTime().toMSecsSinceEpoch();
    // The upper end takes the whole second shown.
    if (m_toOn->isChecked()) filter.toUtcMs = m_to->dateTime().toMSecsSinceEpoch() + 999;
    if (m_address->value() > 0) filter.slave = m_address->value();
    return filter;
}

void CDlgJournal::SetChangeFilter(const journal::ChangeFilter& filter) {
    // Signals are blocked so that the four setters do not each run a query; the single
    // ApplyChangeFilter at the end does it. Because toggled is blocked too, the edits' enabled
    // state has to be set by hand below.
    const QSignalBlocker a(m_parameter), b(m_fromOn), c(m_toOn), d(m_address);
    // The number is upper-cased before the search, because the combo's data is the catalogue's
    // spelling. A number the catalogue lacks falls back to every parameter.
    const int index = m_parameter->findData(filter.parameter.toUpper());
    m_parameter->setCurrentIndex(index < 0 ? 0 : index);
    // A slave outside 1 to 247 shows as 0, which means every drive.
    m_address->setValue(filter.slave > 0 && filter.slave <= 247 ? filter.slave : 0);
    m_fromOn->setChecked(filter.fromUtcMs != kNoLowerBound);
    m_from->setEnabled(m_fromOn->isChecked());
    if (m_fromOn->isChecked()) m_from->setDateTime(QDateTime::fromMSecsSinceEpoch(filter.fromUtcMs));
    m_toOn->setChecked(filter.toUtcMs != kNoUpperBound);
    m_to->setEnabled(m_toOn->isChecked());
    if (m_toOn->isChecked()) m_to->setDateTime(QDateTime::fromMSecsSinceEpoch(filter.toUtcMs));
    ApplyChangeFilter();
}

void CDlgJournal::SetDefaultAddress(int address) {
    // Any address outside 1 to 247 becomes 0, every drive. The team switch's own drive filter is
    // set with its signals blocked, so it does not run a query of its own.
    const int shown = address > 0 && address <= 247 ? address : 0;
    if (m_teamSwitch && m_teamSwitch->SlaveFilter()) {
        const QSignalBlocker block(m_teamSwitch->SlaveFilter());
        m_teamSwitch->SlaveFilter()->setValue(shown);
    }
    // When the spin box already shows this value, setValue would emit nothing, so the filter is
    // applied directly; either way it runs exactly once.
    if (m_address->value() == shown)
        ApplyChangeFilter();
    else
        m_address->setValue(shown); // applies the filter
}

void CDlgJournal::ApplyChangeFilter() {
    const journal::ChangeFilter filter = ChangeFilter();
    // The team's list has a drive filter of its own among its filters.
    const bool team = m_teamSwitch && m_teamSwitch->IsTeam();
    // In team mode the local drive field and its label are hidden, because the team list filters
    // drives itself.
    m_address->setVisible(!team);
    m_addressLabel->setVisible(!team);
    // The team's list; when the server cannot be read the switch goes back to this PC's.
    if (m_teamSwitch && m_teamSwitch->IsTeam() && m_teamSwitch->Load(filter, m_changesCount)) return;
    m_changes->Load(m_journal, filter);
    // A negative count means the journal could not be read; its last error is then shown in the
    // count label.
    const qint64 count = m_journal.CountChanges(filter);
    if (count < 0)
        m_changesCount->setText(QStringLiteral("无法读取调试记录：%1").arg(m_journal.LastError()));
    else if (count == 0)
        m_changesCount->setText(filter.parameter.isEmpty() && filter.fromUtcMs == kNoLowerBound &&
                                        filter.toUtcMs == kNoUpperBound && filter.slave < 0
                                    ? QStringLiteral("还没有修改记录")
                                    : QStringLiteral("没有符合条件的修改记录"));
    else
        m_changesCount->setText(QStringLiteral("共 %1 条").arg(count));
}

// Whole selected rows, sorted in ascending order, so rows[0] is the upper, newer snapshot in
// ShowDiff.
QList<int> CDlgJournal::ChosenSnapshotRows() const {
    QList<int> rows;
    for (const QModelIndex& index : m_snapshotsView->selectionModel()->selectedRows())
        rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CDlgJournal::SelectSnapshots(const QList<int>& rows) {
    QItemSelection selection;
    for (int row : rows) {
        // Pages are fetched until the wanted row is loaded or nothing more can be fetched. A row
        // past the end of the list is skipped and not selected.
        while (row >= m_snapshots->rowCount() && m_snapshots->canFetchMore(QModelIndex()))
            m_snapshots->fetchMore(QModelIndex());
        if (row < m_snapshots->rowCount())
            selection.select(m_snapshots->index(row, 0),
                             m_snapshots->index(row, CJournalSnapshotsModel::kColumnCount - 1));
    }
    // Replacing the selection fires selectionChanged once, which runs ShowDiff.
    m_snapshotsView->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

void CDlgJournal::SelectAlarm(int row) {
    // Fetches pages until the row is loaded or the list has no more, then selects the whole row;
    // the selection change runs ShowBlackBox.
    while (row >= m_alarms->rowCount() && m_alarms->canFetchMore(QModelIndex()))
        m_alarms->fetchMore(QModelIndex());
    m_alarmsView->selectionModel()->select(m_alarms->index(row, 0),
                                           QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void CDlgJournal::ShowDiff() {
    const QList<int> rows = ChosenSnapshotRows();
    // Both ids start at 0, which means no comparison. OnExportCsv refuses the snapshot tab while
    // the first id is 0, and a comparison with the defaults keeps the second id at 0.
    m_diffFirst = 0;
    m_diffSecond = 0;
    // No selection or more than two selected rows clears the list, and the title says which of the
    // three cases applies.
    if (rows.isEmpty() || rows.size() > 2) {
        m_diff->SetRows({}, QString(), QString());
        if (m_snapshots->rowCount() == 0)
            m_diffTitle->setText(
                QStringLiteral("还没有参数快照：每次读取全部参数（通讯 → 同步数据）都会记录一个快照。"));
        else if (rows.isEmpty())
            m_diffTitle->setText(QStringLiteral("请在左侧选择快照。"));
        else
            m_diffTitle->setText(QStringLiteral("最多选择两个快照进行比较。"));
        return;
    }
    bool ok = false;
    QList<journal::ValueDifference> differences;
    QString firstTitle, secondTitle, title;
    if (rows.size() == 1) {
        const journal::SnapshotInfo& s = m_snapshots->At(rows[0]);
        m_diffFirst = s.id;
        // ok reports whether the journal could be read; when it is false, the message below shows
        // the journal's last error.
        differences = m_journal.DiffAgainstDefaults(s.id, &ok);
        firstTitle = QStringLiteral("快照值");
        secondTitle = QStringLiteral("出厂值");
        title = QStringLiteral("%1 与出厂值相比").arg(SnapshotTitle(s));
    } else {
        // The list is newest first: the lower row is the later snapshot, shown second.
        const journal::SnapshotInfo& older = m_snapshots->At(rows[1]);
        const journal::SnapshotInfo& newer = m_snapshots->At(rows[0]);
        m_diffFirst = older.id;
        m_diffSecond = newer.id;
        differences = m_journal.DiffSnapshots(older.id, newer.id, &ok);
        // The first 19 characters keep the date and time to the second, as in the column samples,
        // and drop the milliseconds.
        firstTitle = QStringLiteral("较早 %1").arg(JournalTimeText(older.timeUtcMs).left(19));
        secondTitle = QStringLiteral("较晚 %1").arg(JournalTimeText(newer.timeUtcMs).left(19));
        title = QStringLiteral("%1 与 %2 相比").arg(SnapshotTitle(older), SnapshotTitle(newer));
    }
    m_diff->SetRows(differences, firstTitle, secondTitle);
    if (!ok) {
        m_diffTitle->setText(QStringLiteral("无法读取快照：%1").arg(m_journal.LastError()));
        // After a failed read both ids return to 0, so the export cannot write a comparison that
        // was never shown.
        m_diffFirst = m_diffSecond = 0;
    } else if (differences.isEmpty()) {
        m_diffTitle->setText(title + QStringLiteral("：全部参数相同。"));
    } else {
        m_diffTitle->setText(title + QStringLiteral("：%1 个参数不同。").arg(differences.size()));
    }
}

void CDlgJournal::ShowBlackBox() {
    // The series are cleared first, so every early return below leaves an empty chart.
    m_speed->clear();
    m_current->clear();
    const QModelIndexList chosen = m_alarmsView->selectionModel()->selectedRows();
    if (chosen.isEmpty()) {
        m_chart->setTitle(m_alarms->rowCount() == 0
                              ? QStringLiteral("还没有报警记录")
                              : QStringLiteral("选择一条报警记录，查看报警前的转速与电流"));
        SetTicks(m_timeAxis, -10, 0, 2);
        SetTicks(m_speedAxis, -100, 100, 50);
        SetTicks(m_currentAxis, 0, 1, 1);
        return;
    }
    const journal::AlarmRecord& alarm = m_alarms->At(chosen.front().row());
    // A damaged record only gets the placeholder ranges. The tick steps are those of the last
    // chart drawn.
    if (!alarm.readable) {
        m_chart->setTitle(QStringLiteral("这条报警记录已损坏，无法读取"));
        m_timeAxis->setRange(-10, 0);
        m_speedAxis->setRange(-100, 100);
        m_currentAxis->setRange(0, 1);
        return;
    }
    // The samples come decoded: each with a time between the years 1 and 9999, so the
    // differences below cannot overflow; those that could not be read are left out.
    const std::vector<journal::MonitorSample> box = m_journal.BlackBox(alarm.id);
    QList<QPointF> speed, current;
    // The starting extremes are the placeholder axes' limits, so the axes never shrink below ±100
    // speed, 0 to 1 current, or 10 seconds before the alarm up to it.
    double speedMax = 100, currentMax = 1, earliest = -10, latest = 0;
    for (const journal::MonitorSample& s : box) {
        // Seconds relative to the alarm: a sample read 2500 ms before the alarm is plotted at
        // -2.5.
        const double t = static_cast<double>(s.timeUtcMs - alarm.timeUtcMs) / 1000.0;
        const double v = s.block[kSpeedWord];
        const double a = s.block[kCurrentWord];
        speed.push_back({t, v});
        current.push_back({t, a});
        speedMax = std::max(speedMax, std::abs(v));
        currentMax = std::max(currentMax, std::abs(a));
        earliest = std::min(earliest, t);
        latest = std::max(latest, t);
    }
    m_speed->replace(speed);
    m_current->replace(current);
    // Room above the largest value; ticks on round steps no finer than the labels' precision, so
    // that no two labels read the same.
    const double speedStep = BlackBoxTickStep(2 * speedMax * 1.1, 1);
    const double currentStep = BlackBoxTickStep(currentMax * 1.1, 1);
    // The time span is at least 10 seconds, because earliest starts at -10 and latest at 0, so the
    // log in BlackBoxTickStep always gets a positive value.
    const double timeStep = BlackBoxTickStep(latest - earliest, 0.1);
    const double speedTop = std::ceil(speedMax * 1.1 / speedStep) * speedStep;
    SetTicks(m_speedAxis, -speedTop, speedTop, speedStep);
    SetTicks(m_currentAxis, 0, std::ceil(currentMax * 1.1 / currentStep) * currentStep, currentStep);
    SetTicks(m_timeAxis, earliest, latest, timeStep);
    const QString name = alarm.code == 0 ? QStringLiteral("报警已清除") : journal::AlarmNameOf(alarm.code);
    // Without samples the title says that nothing was recorded before the alarm; otherwise it
    // gives the alarm code, its name and the number of readings plotted.
    m_chart->setTitle(box.empty()
                          ? QStringLiteral("报警 %1（%2）没有记录到之前的监控数据").arg(alarm.code).arg(name)
                          : QStringLiteral("报警 %1（%2）之前的转速与电流，%3 次读取")
                                .arg(alarm.code)
                                .arg(name)
                                .arg(box.size()));
}

void CDlgJournal::OnExportCsv() {
    const int tab = m_tabs->currentIndex();
    // The captures tab exports its own data, and nothing else here applies to it.
    if (tab == kCapturesTab) {
        m_captures->OnExportCsv();
        return;
    }
    if (tab == kSnapshotsTab && m_diffFirst == 0) {
        MessageBox(this, QStringLiteral("请先选择要比较的快照。"));
        return;
    }
    // Indexed by the tab, so this list covers the first three tabs in order. The captures tab
    // returned above, before this lookup.
    static const char* const names[] = {"修改记录", "快照比较", "报警记录"};
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString path =
        GetSaveFileName(this, QStringLiteral("导出 CSV"),
                        QDir(DefaultDocumentFolder())
                            .filePath(QStringLiteral("%1-%2.csv").arg(QString::fromUtf8(names[tab]), stamp)),
                        kCsvFilter, true);
    if (path.isEmpty()) return;
    bool ok = false;
    switch (tab) {
    case kChangesTab:
        // Exports this journal's writes with the filter the widgets show, read again at the moment
        // of export.
        ok = m_journal.ExportChangesCsv(ChangeFilter(), path);
        break;
    case kSnapshotsTab:
        // A comparison with the defaults passes 0 as the second id, as ShowDiff left it.
        ok = m_journal.ExportDiffCsv(m_diffFirst, m_diffSecond, path);
        break;
    default:
        // Alarms are exported without a time limit, as the tab lists them.
        ok = m_journal.ExportAlarmsCsv(kNoLowerBound, kNoUpperBound, path);
        break;
    }
    if (ok)
        MessageBox(this, QStringLiteral("导出完成"));
    else
        MessageBox(this, QStringLiteral("导出失败：%1").arg(m_journal.LastError()), QString(),
                   MB_OK | MB_ICONWARNING);
}

void CDlgJournal::OnWriteReport() {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString path =
        GetSaveFileName(this, QStringLiteral("生成调试报告"),
                        QDir(DefaultDocumentFolder()).filePath(QStringLiteral("调试报告-%1.pdf").arg(stamp)),
                        kPdfFilter, true);
    if (path.isEmpty()) return;
    journal::ReportOptions options;
    const QList<int> rows = ChosenSnapshotRows();
    // A snapshot is set only when exactly one is selected; otherwise the option keeps its default,
    // which the button's tooltip calls the latest snapshot.
    if (rows.size() == 1) options.snapshotId = m_snapshots->At(rows[0]).id;
    const journal::ChangeFilter filter = ChangeFilter();
    // Only the time range of the writes filter goes into the report; the parameter and drive
    // filters are not passed.
    options.fromUtcMs = filter.fromUtcMs;
    options.toUtcMs = filter.toUtcMs;
    if (m_journal.WriteReport(path, options))
        MessageBox(this, QStringLiteral("调试报告已生成"));
    else
        MessageBox(this, QStringLiteral("调试报告生成失败：%1").arg(m_journal.LastError()), QString(),
                   MB_OK | MB_ICONWARNING);
}
