/*
 * Lists the team's writes, read from the server a page at a time, and switches the journal
 * window's view between that list and the local one. Load raises the generation, empties the model
 * and hands a first-page request to the read thread. TakeAnswer later takes each answer on the
 * window's thread and drops any whose generation is stale; it either fills the model or goes back
 * to the local list. Once a first page has come, the model is restarted with a requester that
 * calls RequestPage, so scrolling to the end asks for further pages under the same generation and
 * filter. m_loading and the model's awaited flag together drive the busy label.
 */
#include "journal_ui/TeamJournalSwitch.h"

#include <QButtonGroup>
#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableView>

#include "journal_ui/TeamReadThread.h"
#include "link/ReplyCheck.h"
#include "parameters/Catalogue.h"
#include "team/PgConnection.h"

namespace {

// Name of a catalogue row for the name column; empty when the group or row is outside the
// catalogue. simplified() collapses runs of whitespace in the stored name.
QString NameOf(int group, int row) {
    if (group < 0 || group >= kParameterGroupCount) return QString();
    const auto g = static_cast<ParameterGroup>(group);
    if (row < 0 || row >= RowCount(g)) return QString();
    return QString::fromUtf8(GetParameterRow(g, row).name).simplified();
}

} // namespace

// A null request leaves the list ended, so canFetchMore is false and the view asks for nothing;
// Load uses this while the first page is on its way. Clearing the awaited flag keeps a page asked
// for by the previous list from blocking fetches of this one.
void CTeamChangesModel::Restart(PageRequest request) {
    beginResetModel();
    m_rows.clear();
    m_request = std::move(request);
    m_atEnd = !m_request;
    m_awaiting = false;
    endResetModel();
}

// A page whose offset is not the current row count is dropped and the state is left as it was. For
// example, with 200 rows shown an answer for offset 0 is ignored, while one for offset 200 is
// appended.
void CTeamChangesModel::TakePage(int offset, const QList<team::TeamChange>& rows, bool failed) {
    if (offset != m_rows.size()) return;
    m_awaiting = false;
    // A short page or a failure ends the list. A page of 150 rows when 200 were asked for means no
    // rows remain, and a failed read is not asked for again by scrolling.
    m_atEnd = failed || rows.size() < kPageRows;
    // An empty page only ends the list, since beginInsertRows cannot take an empty range.
    if (rows.isEmpty()) return;
    beginInsertRows(QModelIndex(), static_cast<int>(m_rows.size()),
                    static_cast<int>(m_rows.size() + rows.size()) - 1);
    m_rows.append(rows);
    endInsertRows();
}

int CTeamChangesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

// Nothing is asked while a page is awaited, so a view that scrolls to the end again and again
// sends one request at a time.
bool CTeamChangesModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && !m_atEnd && !m_awaiting;
}

// The page is marked awaited before it is asked for, because it comes back later through TakePage,
// on another call.
void CTeamChangesModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent)) return;
    m_awaiting = true;
    m_request(static_cast<int>(m_rows.size()));
}

int CTeamChangesModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant CTeamChangesModel::data(const QModelIndex& index, int role) const {
    // An invalid index or a row past the end yields nothing.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const team::TeamChange& t = At(index.row());
    const journal::ChangeRecord& c = t.change;
    // The before, written and slave columns are right-aligned; the rest keep the view's alignment.
    if (role == Qt::TextAlignmentRole) {
        const int column = index.column();
        if (column == kBefore || column == kWritten || column == kSlave)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        return {};
    }
    // Failed writes show in red and writes only sent in amber; other results keep the view's
    // colour.
    if (role == Qt::ForegroundRole) {
        if (c.result == journal::WriteResult::Failed) return QColor(200, 0, 0);
        if (c.result == journal::WriteResult::Sent) return QColor(170, 110, 0);
        return {};
    }
    // Tooltips repeat the display text, so a cut-off cell can be read in full.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    switch (index.column()) {
    case kTime:
        return JournalTimeText(c.timeUtcMs);
    case kParameter:
        return c.parameter;
    case kName:
        return NameOf(c.group, c.row);
    case kBefore:
        // A missing before-value shows as 未知 instead of a blank cell.
        return c.before ? QVariant(*c.before) : QVariant(QStringLiteral("未知"));
    case kWritten:
        return c.written;
    case kSource:
        return journal::SourceLabel(c.source);
    case kResult:
        return journal::ResultLabel(c.result);
    case kCause:
        // An empty cause shows nothing; any other is passed through ChineseCauseOf for display.
        return c.cause.isEmpty() ? QVariant()
                                 : QVariant(QString::fromStdString(ChineseCauseOf(c.cause.toStdString())));
    case kEngineer:
        return t.engineer;
    case kStation:
        return t.station;
    case kLink:
        return c.link;
    case kSlave:
        return c.slave;
    default:
        return {};
    }
}

QVariant CTeamChangesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // Titles are in the order of the Column enum; a section out of range yields an empty QVariant.
    static const char* const kTitles[kColumnCount] = {"时间", "参数", "名称",   "修改前", "写入值", "来源",
                                                      "结果", "原因", "工程师", "工位",   "连接",   "站号"};
    return section >= 0 && section < kColumnCount ? QString::fromUtf8(kTitles[section]) : QVariant();
}

// Starts on the local list with the team filters hidden. The read thread is not made here; it is
// made on the first SetConnectTime or Load.
CTeamJournalSwitch::CTeamJournalSwitch(QTableView* view, QAbstractItemModel* localModel,
                                       const std::string& url, QWidget* parent)
    : QWidget(parent), m_view(view), m_localModel(localModel), m_url(url),
      m_model(new CTeamChangesModel(this)), m_localButton(new QRadioButton(QStringLiteral("本机"), this)),
      m_teamButton(new QRadioButton(QStringLiteral("团队"), this)), m_engineer(new QLineEdit(this)),
      m_station(new QLineEdit(this)), m_slave(new QSpinBox(this)), m_teamFilters(new QWidget(this)),
      m_note(new QLabel(this)), m_busy(new QLabel(QStringLiteral("正在读取团队记录…"), this)) {
    auto* group = new QButtonGroup(this);
    group->addButton(m_localButton);
    group->addButton(m_teamButton);
    m_localButton->setChecked(true);
    // Without a URL the 团队 button cannot be chosen and its tooltip says where to set one; with
    // one, the tooltip shows the URL as UrlForDisplay gives it.
    if (m_url.empty()) {
        m_teamButton->setEnabled(false);
        m_teamButton->setToolTip(QStringLiteral("未设置团队服务器（Melsa.ini 的 [JOURNAL] URL）"));
    } else {
        m_teamButton->setToolTip(QString::fromStdString(team::UrlForDisplay(m_url)));
    }
    m_engineer->setPlaceholderText(QStringLiteral("全部"));
    m_station->setPlaceholderText(QStringLiteral("全部"));
    // The slave filter runs from 0 to 247. 0 shows as 全部 and is passed on unchanged as the
    // filter's slave value.
    m_slave->setRange(0, 247);
    m_slave->setSpecialValueText(QStringLiteral("全部"));
    m_note->setStyleSheet(QStringLiteral("color: #b00000"));

    auto* filters = new QHBoxLayout(m_teamFilters);
    filters->setContentsMargins(0, 0, 0, 0);
    filters->addWidget(new QLabel(QStringLiteral("工程师："), m_teamFilters));
    filters->addWidget(m_engineer);
    filters->addWidget(new QLabel(QStringLiteral("工位："), m_teamFilters));
    filters->addWidget(m_station);
    filters->addWidget(new QLabel(QStringLiteral("站号："), m_teamFilters));
    filters->addWidget(m_slave);
    // The window's export and report read this PC's journal whichever list is shown.
    m_exportNote = new QLabel(QStringLiteral("（导出 CSV 与调试报告使用本机记录）"), m_teamFilters);
    filters->addWidget(m_exportNote);
    // The team filters show only while 团队 is chosen.
    m_teamFilters->hide();

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("记录："), this));
    layout->addWidget(m_localButton);
    layout->addWidget(m_teamButton);
    layout->addSpacing(12);
    layout->addWidget(m_teamFilters);
    layout->addWidget(m_busy);
    layout->addWidget(m_note, 1);
    // The busy label shows only while IsReading holds; UpdateBusy keeps it in step.
    m_busy->hide();

    // Choosing 团队 only shows the filters and asks for a reload through Changed; the window's Load
    // starts the read itself. Going back raises the generation and tells the read thread to forget
    // older ones. A read under way is thereby cut short, and TakeAnswer drops its answer.
    connect(m_teamButton, &QRadioButton::toggled, this, [this](bool team) {
        m_teamFilters->setVisible(team);
        if (team) m_note->clear();
        if (!team) {
            // Answers still to come are for a list no longer shown.
            ++m_generation;
            m_loading = false;
            if (m_reads) m_reads->Forget(m_generation);
            UpdateBusy();
            ShowLocal();
        }
        emit Changed();
    });
    // Filter edits ask for a reload only while the team list is chosen; the local list does not
    // use them.
    connect(m_engineer, &QLineEdit::editingFinished, this, [this] {
        if (IsTeam()) emit Changed();
    });
    connect(m_station, &QLineEdit::editingFinished, this, [this] {
        if (IsTeam()) emit Changed();
    });
    connect(m_slave, &QSpinBox::valueChanged, this, [this] {
        if (IsTeam()) emit Changed();
    });
}

CTeamJournalSwitch::~CTeamJournalSwitch() = default;

bool CTeamJournalSwitch::IsTeam() const {
    return m_teamButton->isChecked();
}

// A page still awaited by the team model counts only while the view shows that model, so after
// going back to the local list it no longer does.
bool CTeamJournalSwitch::IsReading() const {
    return m_loading || (m_view->model() == m_model && m_model->Awaiting());
}

// The read thread is made on first use, with its answers delivered on this widget's thread. It is
// held by m_reads and ended when this widget is destroyed.
void CTeamJournalSwitch::SetConnectTime(std::chrono::milliseconds within) {
    if (!m_reads)
        m_reads = std::make_unique<CTeamReadThread>(m_url, this, [this](const CTeamReadThread::Answer& a) {
            TakeAnswer(a.generation, a.first, a.ok, a.total, a.offset, a.rows, a.error);
        });
    m_reads->SetConnectTime(within);
}

// Puts the local model back on the view when another model is on it.
void CTeamJournalSwitch::ShowLocal() {
    if (m_view->model() != m_localModel) m_view->setModel(m_localModel);
}

void CTeamJournalSwitch::UpdateBusy() {
    m_busy->setVisible(IsReading());
}

// The team filter joins the tab's parameter and time with this widget's trimmed engineer and
// station texts and the slave value. It is kept in m_filter so that later page requests of the
// same list use the same filter.
bool CTeamJournalSwitch::Load(const journal::ChangeFilter& filter, QLabel* count) {
    team::TeamFilter f;
    f.parameter = filter.parameter;
    f.fromUtcMs = filter.fromUtcMs;
    f.toUtcMs = filter.toUtcMs;
    f.engineer = m_engineer->text().trimmed();
    f.station = m_station->text().trimmed();
    f.slave = m_slave->value();
    // First use without SetConnectTime gets a 3 s connect time.
    if (!m_reads) SetConnectTime(std::chrono::seconds(3));
    m_filter = f;
    m_count = count;
    m_loading = true;
    // The new generation makes every earlier read stale: the read thread skips it or cuts it
    // short, and TakeAnswer drops its answer.
    const quint64 generation = ++m_generation;
    // The pages after the first are asked for as the view scrolls; each for this list only.
    m_model->Restart(nullptr);
    if (m_view->model() != m_model) m_view->setModel(m_model);
    count->setText(QStringLiteral("正在读取团队记录…"));
    m_reads->Load(generation, f, CTeamChangesModel::kPageRows);
    UpdateBusy();
    // Always true: how the read went is known only later, in TakeAnswer.
    return true;
}

// Called from the model's fetchMore, which has already marked the page awaited, so the busy label
// shows at once. The generation and filter are those of the list shown.
void CTeamJournalSwitch::RequestPage(int offset) {
    m_reads->Page(m_generation, m_filter, offset, CTeamChangesModel::kPageRows);
    UpdateBusy();
}

// Called for every answer of the read thread, so ReadFinished(false) ends the window's wait even
// for an answer that is dropped.
void CTeamJournalSwitch::TakeAnswer(quint64 generation, bool first, bool ok, qint64 total, int offset,
                                    const QList<team::TeamChange>& rows, const std::string& error) {
    // A late answer for a filter or a list no longer shown.
    if (generation != m_generation || !IsTeam() || (first && !m_loading)) {
        emit ReadFinished(false);
        return;
    }
    if (first) {
        m_loading = false;
        // A failed first read sends the window back to the local list, and raising the generation
        // drops any later answer of this list. The button is set under a signal blocker so the
        // toggled handler does not run as well; Changed then asks for the local list.
        if (!ok) {
            // The window's own words; the server's reason (in its language) in the tooltip.
            m_note->setText(QStringLiteral("无法连接团队服务器，显示本机记录。"));
            m_note->setToolTip(QString::fromStdString(error));
            ++m_generation;
            {
                const QSignalBlocker block(m_teamButton);
                m_localButton->setChecked(true);
            }
            m_teamFilters->hide();
            ShowLocal();
            UpdateBusy();
            emit ReadFinished(true);
            // The local list is read again by the window.
            emit Changed();
            return;
        }
        // On success the note is cleared, the model gets a requester for its later pages, and the
        // first page goes in at offset 0.
        m_note->clear();
        m_note->setToolTip(QString());
        m_model->Restart([this](int at) { RequestPage(at); });
        m_model->TakePage(0, rows, false);
        // The total comes from the server's count and can exceed the rows shown so far, for
        // example 团队共 950 条 with 200 rows listed; a total of 0 shows the no-match text instead.
        if (m_count)
            m_count->setText(total == 0 ? QStringLiteral("团队没有符合条件的修改记录")
                                        : QStringLiteral("团队共 %1 条").arg(total));
    } else {
        // A later page that fails keeps the rows already shown and says so in the note.
        if (!ok) {
            m_note->setText(QStringLiteral("读取团队记录失败。"));
            m_note->setToolTip(QString::fromStdString(error));
        }
        // A failed page goes in as empty with failed set, which ends the list so scrolling asks
        // for no more.
        m_model->TakePage(offset, ok ? rows : QList<team::TeamChange>(), !ok);
    }
    UpdateBusy();
    emit ReadFinished(true);
}
