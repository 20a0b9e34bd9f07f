/*
 * Lists the rows whose stored value differs from the drive's record and downloads the ticked ones
 * one at a time. StartDownload builds m_plan from the ticks, QueueNext posts one
 * CSerialCommandWriteVerify to the command pool, and OnRowDone records its outcome, advances
 * m_next and queues the next row. Finish marks the planned rows that never ran as skipped, writes
 * the summary and unlocks the unverified tickable rows for another run.
 * CSerialCommandReadDriveValues refreshes the drive's record and puts the store's own values back.
 */
#include "parameters_ui/DlgDownload.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>
#include <string>

#include "drive/LinkRecorder.h"
#include "link/SerialLink.h"
#include "drive/Transactions.h"
#include "parameters/DriveValues.h"
#include "parameters/ParameterFile.h"

namespace {

const char* const kTitle = "比较并下发参数";

// Matches by the catalogue's number text, such as "PA-2", not by a fixed row index.
bool IsRow(ParameterGroup group, int row, const char* number) {
    return std::string(GetParameterRow(group, row).number) == number;
}

// Both bounds are inclusive: a value equal to the minimum or the maximum is in range.
bool InRange(ParameterGroup group, int row, int32_t value) {
    const ParameterRow& r = GetParameterRow(group, row);
    return value >= r.minimum && value <= r.maximum;
}

// The drive holds 16-bit registers: a read gives the written word back sign-extended.
bool SameWord(int32_t a, int32_t b) {
    // Example: 40000 is written as 0x9C40 and read back as -25536 (0xFFFF9C40); the low 16 bits
    // match, so the row counts as verified.
    return (a & 0xFFFF) == (b & 0xFFFF);
}

} // namespace

// OnRowDone compares these base fields against the plan entry to be sure a completion belongs to
// the row it expects.
CSerialCommandWriteVerify::CSerialCommandWriteVerify(ParameterGroup g, int r) {
    kind = kCommandWriteVerify;
    group = static_cast<uint16_t>(g);
    row = static_cast<uint16_t>(r);
}

int CSerialCommandWriteVerify::Execute() {
    // The lock is held across the reopen, the write and the read-back, so the three steps run as
    // one exchange on the port.
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    failure = ReopenLink(16, RegisterAddress(static_cast<ParameterGroup>(group), row), 1);
    // A link failure here returns 0 before anything is sent, so neither the store nor the drive's
    // record changes.
    if (!failure.Ok()) return 0;
    const auto g = static_cast<ParameterGroup>(group);
    // The value is taken from the store when the command runs, not when it was queued, so an edit
    // made while the command waited is the value that gets sent.
    written = g_ParameterValues.Get(g, row);
    failure = TryWriteParameter(row, group, WriteSource::Download);
    if (!failure.Ok()) {
        // OnRowDone reads this: a refusal fails only this row, while any other failure ends the
        // run.
        refused = failure.Refused();
        return 0;
    }
    int32_t value = 0;
    failure = TryReadRegisters(RegisterAddress(g, row), 1, &value);
    if (!failure.Ok()) return 0;
    NoteWriteReadBack(group, row, value);
    readBack = value;
    verified = SameWord(value, written);
    // When verified, the record takes the written value rather than the sign-extended answer
    // (40000, not -25536); otherwise it takes what the drive answered.
    g_DriveValues.Set(g, row, verified ? written : value);
    // Returns 1 even on a mismatch, because the link itself worked.
    return 1;
}

int CSerialCommandReadDriveValues::Execute() {
    std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
    failure = ReopenLink(3, kParameterBlocks[0].firstRegister, kParameterBlocks[0].count);
    if (!failure.Ok()) return 0;
    // The snapshot is taken under the lock, before the read fills the store with the drive's
    // values.
    const ParameterSet before = ParameterSet::FromStore();
    failure = TryReadAllParameters();
    const int ok = failure.Ok() ? 1 : 0;
    // The read filled the store with the drive's values: give every row its own value back,
    // unless the window changed it meanwhile (after a failed read, every row).
    for (int g = 0; g < kParameterGroupCount; ++g) {
        const auto pg = static_cast<ParameterGroup>(g);
        // Example: the store held 5 and the drive answers 7. The store now holds 7, which equals
        // the record, so 5 is put back. If the window set 9 during the read, 9 stays.
        for (int r = 0; r < RowCount(pg); ++r)
            if (ok != 1 || !g_DriveValues.IsKnown(pg, r) ||
                g_ParameterValues.Get(pg, r) == g_DriveValues.Get(pg, r))
                g_ParameterValues.Set(pg, r, before.Get(pg, r));
    }
    return ok;
}

// The checks run in order and the first match wins: PA-2 out of range still reports "read-only".
// The range check uses the store's current value.
QString DownloadBlockReason(ParameterGroup group, int row) {
    if (group == ParameterGroup::PA) {
        if (IsRow(group, row, "PA-2")) return QStringLiteral("只读参数，不能下发");
        if (IsRow(group, row, "PA-60") || IsRow(group, row, "PA-61"))
            return QStringLiteral("操作命令，不随参数下发");
    }
    if (!InRange(group, row, g_ParameterValues.Get(group, row))) return QStringLiteral("新值超出范围");
    return QString();
}

CDlgDownload::CDlgDownload(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QString::fromUtf8(kTitle));
    setObjectName(QStringLiteral("DlgDownload"));

    // The header labels are given in the order of the Column enum, which is how the columns are
    // indexed everywhere.
    m_table = new QTableWidget(0, kColumnCount, this);
    m_table->setHorizontalHeaderLabels({QStringLiteral("参数"), QStringLiteral("参数名称"),
                                        QStringLiteral("驱动器值"), QStringLiteral("新值"),
                                        QStringLiteral("参数范围"), QStringLiteral("状态")});
    m_table->verticalHeader()->hide();
    // Nothing is editable or selectable; the check box in the number column is the only control in
    // the table.
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setStretchLastSection(true);

    m_summary = new QLabel(this);
    m_summary->setWordWrap(true);
    m_progress = new QProgressBar(this);
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_download = new QPushButton(QStringLiteral("下发"), this);
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    m_download->setDefault(true);
    connect(m_download, &QPushButton::clicked, this, &CDlgDownload::StartDownload);
    connect(m_cancel, &QPushButton::clicked, this, &CDlgDownload::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_progress, 1);
    buttons->addWidget(m_download);
    buttons->addWidget(m_cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_table, 1);
    layout->addWidget(m_summary);
    layout->addLayout(buttons);
    resize(760, 480);
}

// Clears all run state and rebuilds the table. Entry i is always table row i, and SetTicked,
// IsTicked and ShowState rely on that.
void CDlgDownload::Populate() {
    m_entries.clear();
    m_plan.clear();
    m_next = 0;
    m_running = m_cancelled = false;
    m_table->setRowCount(0);
    for (int g = 0; g < kParameterGroupCount; ++g) {
        const auto pg = static_cast<ParameterGroup>(g);
        for (int r = 0; r < RowCount(pg); ++r) {
            if (!g_DriveValues.Differs(g_ParameterValues, pg, r)) continue;
            const QString reason = DownloadBlockReason(pg, r);
            // Whether a row is tickable is decided once, here, from the block reason at listing
            // time.
            m_entries.push_back({pg, r, reason.isEmpty()});
            const int i = m_table->rowCount();
            m_table->insertRow(i);
            const ParameterRow& row = GetParameterRow(pg, r);
            const int32_t value = g_ParameterValues.Get(pg, r);
            auto* number = new QTableWidgetItem(QString::fromUtf8(row.number));
            // A blocked row gets no flags, so it is greyed, cannot be checked and stays unchecked.
            // An allowed row starts ticked.
            number->setFlags(reason.isEmpty() ? Qt::ItemIsEnabled | Qt::ItemIsUserCheckable
                                              : Qt::NoItemFlags);
            number->setCheckState(reason.isEmpty() ? Qt::Checked : Qt::Unchecked);
            m_table->setItem(i, kColNumber, number);
            m_table->setItem(i, kColName, new QTableWidgetItem(QString::fromUtf8(row.name)));
            m_table->setItem(i, kColDrive, new QTableWidgetItem(QString::number(g_DriveValues.Get(pg, r))));
            auto* fresh = new QTableWidgetItem(QString::number(value));
            if (!InRange(pg, r, value)) fresh->setForeground(Qt::red);
            m_table->setItem(i, kColNew, fresh);
            m_table->setItem(i, kColRange,
                             new QTableWidgetItem(QStringLiteral("%1-%2").arg(row.minimum).arg(row.maximum)));
            m_table->setItem(i, kColState, new QTableWidgetItem(reason));
        }
    }
    // With no differing rows there is nothing to send, so the button is disabled.
    m_download->setEnabled(!m_entries.empty());
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_summary->setText(m_entries.empty() ? QStringLiteral("参数与驱动器一致，无需下发。")
                                         : QStringLiteral("与驱动器不同的参数：%1 项").arg(m_entries.size()));
}

// Linear search; returns -1 when the row is not listed.
int CDlgDownload::FindEntry(ParameterGroup group, int row) const {
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].group == group && m_entries[i].row == row) return static_cast<int>(i);
    return -1;
}

void CDlgDownload::SetTicked(int entry, bool ticked) {
    // Out-of-range indexes and blocked rows are ignored without any message.
    if (entry < 0 || entry >= EntryCount() || !m_entries[static_cast<size_t>(entry)].tickable) return;
    m_table->item(entry, kColNumber)->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
}

bool CDlgDownload::IsTicked(int entry) const {
    // A blocked row always reports false, whatever its check state.
    if (entry < 0 || entry >= EntryCount() || !m_entries[static_cast<size_t>(entry)].tickable) return false;
    return m_table->item(entry, kColNumber)->checkState() == Qt::Checked;
}

// The plan follows table order: group by group, row by row.
void CDlgDownload::StartDownload() {
    if (m_running) return;
    m_plan.clear();
    for (int i = 0; i < EntryCount(); ++i) {
        Entry& e = m_entries[static_cast<size_t>(i)];
        // A row written and verified by an earlier run of this dialog stays as it is.
        if (e.state == Entry::kVerified) continue;
        // A row that failed, mismatched or was skipped earlier is decided again from its current
        // tick.
        e.state = IsTicked(i) ? Entry::kPending : Entry::kSkipped;
        if (e.state == Entry::kPending) m_plan.push_back(i);
        // Blocked rows keep the reason text that Populate wrote.
        if (e.tickable) ShowState(i);
        // All check boxes stay locked while the run lasts; Finish unlocks the rows that are left.
        m_table->item(i, kColNumber)->setFlags(Qt::NoItemFlags); // the choice is made
    }
    m_next = 0;
    m_cancelled = false;
    m_running = true;
    m_download->setEnabled(false);
    // Example: with an empty plan the range is 0..1, and QueueNext ends the run at once through
    // Finish.
    m_progress->setRange(0, std::max<int>(1, static_cast<int>(m_plan.size())));
    m_progress->setValue(0);
    m_summary->setText(QStringLiteral("正在下发..."));
    QueueNext();
}

void CDlgDownload::QueueNext() {
    // The connection is checked before every row, so a lost connection ends the run without
    // posting another command.
    if (m_cancelled || m_next >= m_plan.size() || !g_bConnected) {
        Finish();
        return;
    }
    const Entry& e = m_entries[static_cast<size_t>(m_plan[m_next])];
    // Only one command of the dialog is queued at a time; the next one is posted from OnRowDone.
    CSerialCommandPool::GetInstance().AddCommand(new CSerialCommandWriteVerify(e.group, e.row), 1);
}

void CDlgDownload::OnRowDone(CSerialCommandBase* command, int result) {
    // Completions are ignored when no run is active, when they are of another kind, or when they
    // arrive after the plan has ended, such as a late answer after a second press of Cancel.
    if (!m_running || command->kind != kCommandWriteVerify || m_next >= m_plan.size()) return;
    const int index = m_plan[m_next];
    Entry& e = m_entries[static_cast<size_t>(index)];
    // The kind check above is what permits this cast.
    auto* write = static_cast<CSerialCommandWriteVerify*>(command);
    if (static_cast<int>(command->group) != static_cast<int>(e.group) || command->row != e.row) return;
    if (result != 1) {
        e.state = Entry::kFailed;
        // The link is down: the rest is skipped. A row the drive refused fails alone.
        if (!command->refused) m_cancelled = true;
    } else {
        // FailedCount counts a mismatch as a failure.
        e.state = write->verified ? Entry::kVerified : Entry::kMismatch;
        // The drive's value is now what it answered to the read-back.
        m_table->item(index, kColDrive)->setText(QString::number(write->readBack));
    }
    ShowState(index);
    // The progress value equals the number of rows that have reported back.
    ++m_next;
    m_progress->setValue(static_cast<int>(m_next));
    // The signal is emitted before the next row is queued.
    emit rowFinished(index);
    QueueNext();
}

// Only sets the flag; the row on the line completes, and QueueNext then calls Finish.
void CDlgDownload::CancelDownload() {
    if (m_running) m_cancelled = true;
}

void CDlgDownload::Finish() {
    // The guard makes Finish act once, whether the run ends through QueueNext or a second press of
    // Cancel.
    if (!m_running) return;
    m_running = false;
    // Rows from m_next onward never reported back. This includes the row on the line when a second
    // press ended the run.
    for (size_t i = m_next; i < m_plan.size(); ++i) {
        m_entries[static_cast<size_t>(m_plan[i])].state = Entry::kSkipped;
        ShowState(m_plan[i]);
    }
    m_summary->setText(SummaryText());
    // The button's next press reaches reject with no run active and closes the dialog.
    m_cancel->setText(QStringLiteral("关闭"));
    // The rows left (skipped, cancelled or failed) can be ticked and downloaded again; the
    // verified ones are done.
    bool rowsLeft = false;
    for (int i = 0; i < EntryCount(); ++i) {
        Entry& e = m_entries[static_cast<size_t>(i)];
        // Verified rows are unchecked and stay locked; blocked rows stay locked.
        if (!e.tickable || e.state == Entry::kVerified) {
            if (e.state == Entry::kVerified) m_table->item(i, kColNumber)->setCheckState(Qt::Unchecked);
            continue;
        }
        m_table->item(i, kColNumber)->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        rowsLeft = true;
    }
    // Download becomes available again only if some tickable row is still unverified.
    m_download->setEnabled(rowsLeft);
    emit downloadFinished();
}

void CDlgDownload::ShowState(int entry) {
    const Entry& e = m_entries[static_cast<size_t>(entry)];
    QString text;
    switch (e.state) {
    case Entry::kPending:
        text = QStringLiteral("等待下发");
        break;
    case Entry::kVerified:
        text = QStringLiteral("已写入并校验");
        break;
    case Entry::kMismatch:
        text = QStringLiteral("失败：读回值不符");
        break;
    case Entry::kFailed:
        text = QStringLiteral("失败：通讯中断");
        break;
    case Entry::kSkipped:
        // A blocked row that was skipped shows its reason, worked out again from the store's
        // current value.
        text = e.tickable ? QStringLiteral("跳过") : DownloadBlockReason(e.group, e.row);
        break;
    }
    m_table->item(entry, kColState)->setText(text);
    m_table->item(entry, kColState)
        ->setForeground(e.state == Entry::kMismatch || e.state == Entry::kFailed ? QBrush(Qt::red)
                                                                                 : QBrush());
}

int CDlgDownload::VerifiedCount() const {
    return static_cast<int>(std::count_if(m_entries.begin(), m_entries.end(),
                                          [](const Entry& e) { return e.state == Entry::kVerified; }));
}

int CDlgDownload::FailedCount() const {
    return static_cast<int>(std::count_if(m_entries.begin(), m_entries.end(), [](const Entry& e) {
        return e.state == Entry::kMismatch || e.state == Entry::kFailed;
    }));
}

// Blocked rows count as skipped after a run, because StartDownload sets them to kSkipped. Before
// any run they are still kPending.
int CDlgDownload::SkippedCount() const {
    return static_cast<int>(std::count_if(m_entries.begin(), m_entries.end(),
                                          [](const Entry& e) { return e.state == Entry::kSkipped; }));
}

// The counts come first, then one line for each mismatched or failed row, naming its parameter
// number.
QString CDlgDownload::SummaryText() const {
    QString text = QStringLiteral("写入并校验 %1 项，失败 %2 项，跳过 %3 项。")
                       .arg(VerifiedCount())
                       .arg(FailedCount())
                       .arg(SkippedCount());
    for (const Entry& e : m_entries) {
        if (e.state == Entry::kMismatch)
            text += QStringLiteral("\n%1：读回值与写入值不符")
                        .arg(QString::fromUtf8(GetParameterRow(e.group, e.row).number));
        else if (e.state == Entry::kFailed)
            text += QStringLiteral("\n%1：通讯中断，未完成")
                        .arg(QString::fromUtf8(GetParameterRow(e.group, e.row).number));
    }
    return text;
}

// Escape also reaches this method, since QDialog routes it to reject.
void CDlgDownload::reject() {
    // During a download the button stops it; the dialog closes once the row on the line is done.
    if (m_running) {
        // A second press ends at once, even if the row on the line never reports back.
        if (m_cancelled) {
            Finish();
            return;
        }
        CancelDownload();
        m_cancel->setText(QStringLiteral("关闭"));
        return;
    }
    // No download is running, so the dialog closes normally.
    QDialog::reject();
}
