#include "journal_ui/TeamJournalSwitch.h"

#include <QButtonGroup>
#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableView>

#include "link/ReplyCheck.h"
#include "parameters/Catalogue.h"
#include "team/PgConnection.h"

namespace {

QString NameOf(int group, int row) {
    if (group < 0 || group >= kParameterGroupCount) return QString();
    const auto g = static_cast<ParameterGroup>(group);
    if (row < 0 || row >= RowCount(g)) return QString();
    return QString::fromUtf8(GetParameterRow(g, row).name).simplified();
}

} // namespace

int CTeamChangesModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant CTeamChangesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const team::TeamChange& t = At(index.row());
    const journal::ChangeRecord& c = t.change;
    if (role == Qt::TextAlignmentRole) {
        const int column = index.column();
        if (column == kBefore || column == kWritten || column == kSlave)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        return {};
    }
    if (role == Qt::ForegroundRole) {
        if (c.result == journal::WriteResult::Failed) return QColor(200, 0, 0);
        if (c.result == journal::WriteResult::Sent) return QColor(170, 110, 0);
        return {};
    }
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    switch (index.column()) {
    case kTime:
        return JournalTimeText(c.timeUtcMs);
    case kParameter:
        return c.parameter;
    case kName:
        return NameOf(c.group, c.row);
    case kBefore:
        return c.before ? QVariant(*c.before) : QVariant(QStringLiteral("未知"));
    case kWritten:
        return c.written;
    case kSource:
        return journal::SourceLabel(c.source);
    case kResult:
        return journal::ResultLabel(c.result);
    case kCause:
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
    static const char* const kTitles[kColumnCount] = {"时间", "参数", "名称",   "修改前", "写入值", "来源",
                                                      "结果", "原因", "工程师", "工位",   "连接",   "站号"};
    return section >= 0 && section < kColumnCount ? QString::fromUtf8(kTitles[section]) : QVariant();
}

CTeamJournalSwitch::CTeamJournalSwitch(QTableView* view, QAbstractItemModel* localModel,
                                       const std::string& url, QWidget* parent)
    : QWidget(parent), m_view(view), m_localModel(localModel), m_url(url),
      m_model(new CTeamChangesModel(this)), m_localButton(new QRadioButton(QStringLiteral("本机"), this)),
      m_teamButton(new QRadioButton(QStringLiteral("团队"), this)), m_engineer(new QLineEdit(this)),
      m_station(new QLineEdit(this)), m_slave(new QSpinBox(this)), m_teamFilters(new QWidget(this)),
      m_note(new QLabel(this)) {
    auto* group = new QButtonGroup(this);
    group->addButton(m_localButton);
    group->addButton(m_teamButton);
    m_localButton->setChecked(true);
    if (m_url.empty()) {
        m_teamButton->setEnabled(false);
        m_teamButton->setToolTip(QStringLiteral("未设置团队服务器（Melsa.ini 的 [JOURNAL] URL）"));
    } else {
        m_teamButton->setToolTip(QString::fromStdString(team::UrlForDisplay(m_url)));
    }
    m_engineer->setPlaceholderText(QStringLiteral("全部"));
    m_station->setPlaceholderText(QStringLiteral("全部"));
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
    m_teamFilters->hide();

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("记录："), this));
    layout->addWidget(m_localButton);
    layout->addWidget(m_teamButton);
    layout->addSpacing(12);
    layout->addWidget(m_teamFilters);
    layout->addWidget(m_note, 1);

    connect(m_teamButton, &QRadioButton::toggled, this, [this](bool team) {
        m_teamFilters->setVisible(team);
        if (team) m_note->clear();
        if (!team) ShowLocal();
        emit Changed();
    });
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

void CTeamJournalSwitch::ShowLocal() {
    if (m_view->model() != m_localModel) m_view->setModel(m_localModel);
}

bool CTeamJournalSwitch::Load(const journal::ChangeFilter& filter, QLabel* count) {
    team::TeamFilter f;
    f.parameter = filter.parameter;
    f.fromUtcMs = filter.fromUtcMs;
    f.toUtcMs = filter.toUtcMs;
    f.engineer = m_engineer->text().trimmed();
    f.station = m_station->text().trimmed();
    f.slave = m_slave->value();
    if (!m_reader) m_reader = std::make_unique<team::TeamReader>(m_url);
    // A short wait: the window waits for the server only while it connects.
    const qint64 total = m_reader->Connect(std::chrono::seconds(3)) ? m_reader->Count(f) : -1;
    if (total < 0) {
        // The window's own words; the server's reason (in its language) in the tooltip.
        m_note->setText(QStringLiteral("无法连接团队服务器，显示本机记录。"));
        m_note->setToolTip(QString::fromStdString(m_reader->Error()));
        m_reader.reset();
        const QSignalBlocker block(m_teamButton);
        m_localButton->setChecked(true);
        m_teamFilters->hide();
        ShowLocal();
        return false;
    }
    m_note->clear();
    m_note->setToolTip(QString());
    m_model->SetReader([this, f](int offset, int limit) {
        QList<team::TeamChange> rows;
        if (m_reader && !m_reader->Changes(f, offset, limit, &rows)) {
            m_note->setText(QStringLiteral("读取团队记录失败。"));
            m_note->setToolTip(QString::fromStdString(m_reader->Error()));
            rows.clear();
        }
        return rows;
    });
    m_model->Reload();
    if (m_view->model() != m_model) m_view->setModel(m_model);
    count->setText(total == 0 ? QStringLiteral("团队没有符合条件的修改记录")
                              : QStringLiteral("团队共 %1 条").arg(total));
    return true;
}
