/*
 * Shows a plant's drives in a table, keeps their status current with repeated rounds, and
 * compares, downloads and scans drives. The link the program's worker serves now is handled in
 * this process: aside commands go on the serial command pool one drive at a time, and their
 * results are posted back to the UI thread. Every other link is handed to the command-line tool,
 * which runs as a child process on a snapshot of the plant; its output lines are parsed. A round
 * or download counts one part per link (m_roundParts, m_downloadParts) and ends when the last part
 * reports. m_generation lets late results from an earlier plant be dropped, and m_afterRound holds
 * a download or scan asked for during a round until that round ends.
 */
#include "plantwindow/DlgPlant.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <mutex>

#include "drive/DriveCommands.h"
#include "journal/Journal.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "link/TcpTransport.h"
#include "monitor/MonitorData.h"
#include "parameters/Catalogue.h"
#include "parameters/DriveValues.h"
#include "plant/PlantAside.h"
#include "plant/PlantLinkText.h"
#include "plantwindow/PlantToolOutput.h"
#include "uibase/UiThread.h"
#include "widgets/MessageSeam.h"

namespace {

// Set by SetToolPath. While it is empty, ToolPath falls back to the tool beside the application.
QString g_toolPath;

// kColumnCount sizes both the table and the per-row texts array in RefreshTable, so the
// enumerators must stay in column order.
enum Column { kLabel = 0, kLink, kAddress, kState, kDiffers, kReadAt, kColumnCount };

QString U(const std::string& s) {
    return QString::fromStdString(s);
}

std::string S(const QString& s) {
    return s.toStdString();
}

// The catalogue's number text for the parameter. RefreshCompare matches the typed filter against
// it without regard to case.
QString ParameterName(plant::ParameterDifference d) {
    return QString::fromUtf8(GetParameterRow(d.group, d.row).number);
}

// The link's options for the tool, as `plant new` takes them.
QStringList LinkOptions(const plant::PlantLink& l) {
    QStringList args;
    if (l.kind == plant::LinkKind::Serial) {
        // The parity index is clamped into 0..2 before it is looked up, so 5 gives "even" and -1
        // gives "none" rather than reading past the array.
        static const char* const parity[] = {"none", "odd", "even"};
        args << "--port" << U(l.port) << "--baud" << QString::number(l.baud) << "--parity"
             << QLatin1String(parity[std::clamp(l.parity, 0, 2)]) << "--data" << QString::number(l.data)
             << "--stop" << QString::number(l.stop);
    } else {
        // A gateway link becomes one option holding host and port, e.g. host h with port 503 gives
        // "h:503".
        args << (l.kind == plant::LinkKind::Tcp ? "--tcp" : "--rtu-over-tcp")
             << U(l.host + ":" + std::to_string(l.tcpPort));
    }
    // Timing 1 is passed as reply; every other value is passed as fixed.
    args << "--timing" << (l.timing == 1 ? "reply" : "fixed");
    return args;
}

// The link the program's worker serves now.
plant::PlantLink ActiveLink() {
    plant::PlantLink l;
    const LinkFraming framing = ActiveLinkFraming();
    // RTU framing fills only the port. It uses the stored path, or else the name built from the
    // settings' COM number. The rest of l keeps PlantLink's defaults, and FindLink compares
    // against those.
    if (framing == LinkFraming::Rtu) {
        l.port = GetSerialPortPath();
        if (l.port.empty()) l.port = SerialDeviceName(g_SerialSettings.COM);
        return l;
    }
    l.kind = framing == LinkFraming::Tcp ? plant::LinkKind::Tcp : plant::LinkKind::RtuOverTcp;
    const std::string gateway = GatewayText();
    // The gateway text is split at its last colon. "h:503" gives host h and port 503. Without a
    // colon, rfind gives npos, so substr keeps the whole text as the host and the port is 502. A
    // non-numeric port makes atoi return 0.
    const auto colon = gateway.rfind(':');
    l.host = gateway.substr(0, colon);
    l.tcpPort = colon == std::string::npos ? 502 : std::atoi(gateway.c_str() + colon + 1);
    return l;
}

} // namespace

CDlgPlant::CDlgPlant(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("驱动器列表"));
    setModal(false);
    resize(1100, 640);
    BuildControls();
    // Single-shot, so only FinishRound arms the next round, after the previous one has ended.
    // Rounds therefore never overlap.
    m_roundTimer.setSingleShot(true);
    connect(&m_roundTimer, &QTimer::timeout, this, &CDlgPlant::StartRound);
    RefreshTable();
    UpdateButtons();
}

// Each process is disconnected before it is killed. Otherwise its finished or errorOccurred
// handlers would run against a window being destroyed. The destructor waits up to 3 s for each
// process.
CDlgPlant::~CDlgPlant() {
    // The link processes end with the window; their transactions end with them.
    for (const QPointer<QProcess>& p : m_processes)
        if (p) {
            p->disconnect(this);
            p->kill();
            p->waitForFinished(3000);
        }
}

void CDlgPlant::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A round starts as soon as the window is shown. StartRound itself returns at once if one is
    // already running or something else is busy.
    StartRound();
}

void CDlgPlant::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    // Hiding only stops the timer. A round already under way still completes, and FinishRound then
    // schedules nothing while the window is hidden.
    m_roundTimer.stop();
}

void CDlgPlant::SetToolPath(const QString& path) {
    g_toolPath = path;
}

QString CDlgPlant::ToolPath() {
    if (!g_toolPath.isEmpty()) return g_toolPath;
#ifdef _WIN32
    return QCoreApplication::applicationDirPath() + QStringLiteral("/melsa-cli.exe");
#else
    return QCoreApplication::applicationDirPath() + QStringLiteral("/melsa-cli");
#endif
}

// Builds the file row, the drive table, the compare filters and table, and the progress row, then
// wires them. The progress bar rests at range 0..1 until a download or scan sets its own range.
void CDlgPlant::BuildControls() {
    auto* top = new QVBoxLayout(this);
    auto* fileRow = new QHBoxLayout;
    auto* newButton = new QPushButton(QStringLiteral("新建"));
    auto* openButton = new QPushButton(QStringLiteral("打开..."));
    auto* saveButton = new QPushButton(QStringLiteral("保存..."));
    m_scanButton = new QPushButton(QStringLiteral("扫描..."));
    m_activate = new QPushButton(QStringLiteral("设为当前"));
    auto* compareButton = new QPushButton(QStringLiteral("比较"));
    m_downloadButton = new QPushButton(QStringLiteral("下发参考"));
    for (QPushButton* b :
         {newButton, openButton, saveButton, m_scanButton, m_activate, compareButton, m_downloadButton})
        fileRow->addWidget(b);
    fileRow->addStretch(1);
    top->addLayout(fileRow);

    m_table = new QTableWidget(0, kColumnCount);
    m_table->setHorizontalHeaderLabels({QStringLiteral("名称"), QStringLiteral("通讯"),
                                        QStringLiteral("站号"), QStringLiteral("状态"),
                                        QStringLiteral("参数差异"), QStringLiteral("最后读取")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setColumnWidth(kLabel, 140);
    m_table->setColumnWidth(kLink, 220);
    m_table->setColumnWidth(kAddress, 60);
    m_table->setColumnWidth(kState, 260);
    m_table->setColumnWidth(kDiffers, 80);
    top->addWidget(m_table, 3);

    auto* filterRow = new QHBoxLayout;
    m_compareDrive = new QComboBox;
    m_compareParameter = new QComboBox;
    m_compareParameter->setEditable(true);
    filterRow->addWidget(new QLabel(QStringLiteral("比较：驱动器")));
    filterRow->addWidget(m_compareDrive);
    filterRow->addWidget(new QLabel(QStringLiteral("参数")));
    filterRow->addWidget(m_compareParameter);
    filterRow->addStretch(1);
    top->addLayout(filterRow);
    // The compare table starts with no columns; RefreshCompare gives it one column per drive
    // shown.
    m_compare = new QTableWidget(0, 0);
    m_compare->setEditTriggers(QAbstractItemView::NoEditTriggers);
    top->addWidget(m_compare, 2);

    auto* progressRow = new QHBoxLayout;
    m_progress = new QProgressBar;
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_cancel = new QPushButton(QStringLiteral("取消"));
    m_status = new QLabel;
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setWordWrap(true);
    progressRow->addWidget(m_progress, 1);
    progressRow->addWidget(m_cancel);
    top->addLayout(progressRow);
    top->addWidget(m_status);

    connect(newButton, &QPushButton::clicked, this, &CDlgPlant::OnNew);
    connect(openButton, &QPushButton::clicked, this, &CDlgPlant::OnOpen);
    connect(saveButton, &QPushButton::clicked, this, &CDlgPlant::OnSave);
    connect(m_scanButton, &QPushButton::clicked, this, &CDlgPlant::OnScan);
    connect(m_activate, &QPushButton::clicked, this, [this] {
        const auto chosen = ChosenDrives();
        if (chosen.size() == 1) MakeActive(chosen.front());
    });
    connect(m_table, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { MakeActive(row); });
    connect(m_table, &QTableWidget::itemSelectionChanged, this, &CDlgPlant::UpdateButtons);
    connect(compareButton, &QPushButton::clicked, this, &CDlgPlant::OnCompare);
    connect(m_downloadButton, &QPushButton::clicked, this, &CDlgPlant::OnDownload);
    // One cancel button serves both jobs. Each Cancel method returns unless its own job is
    // running, so calling both is harmless.
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        CancelDownload();
        CancelScan();
    });
    // Both filters rebuild the compare table on every change, including each character typed into
    // the editable parameter box.
    connect(m_compareDrive, &QComboBox::currentIndexChanged, this, &CDlgPlant::RefreshCompare);
    connect(m_compareParameter, &QComboBox::currentTextChanged, this, &CDlgPlant::RefreshCompare);
}

void CDlgPlant::SetPlant(plant::Plant p, const QString& path) {
    // Bumping the generation makes every pending aside result and tool-process result of the old
    // plant be ignored. m_views is reset to one default (unread) view per drive, so it keeps one
    // entry per drive with the same index.
    ++m_generation;
    m_plant = std::move(p);
    m_views.assign(m_plant.drives.size(), PlantDriveView{});
    m_path = path;
    m_asideQueue.clear();
    // Signals are blocked while the combo is refilled so that RefreshCompare does not run on a
    // half-built list. Each item's data is a drive index, and -1 means all drives.
    m_compareDrive->blockSignals(true);
    m_compareDrive->clear();
    m_compareDrive->addItem(QStringLiteral("全部"), -1);
    for (size_t i = 0; i < m_plant.drives.size(); ++i)
        m_compareDrive->addItem(
            QStringLiteral("%1（站号 %2）").arg(U(m_plant.drives[i].label)).arg(m_plant.drives[i].address),
            static_cast<int>(i));
    m_compareDrive->blockSignals(false);
    RefreshTable();
    RefreshCompare();
    UpdateButtons();
    // A round of the old plant still running ends by itself; its results are not taken.
    if (!m_roundRunning) StartRound();
}

bool CDlgPlant::OpenPlantFile(const QString& path) {
    plant::Plant p;
    std::string why;
    if (!plant::LoadPlant(S(QDir::toNativeSeparators(path)), &p, &why)) {
        // "line 12, column 5: what" in the window's words.
        QString where = U(why);
        // Only causes of the form "line N, column M: text" are reworded; any other cause is shown
        // as the loader gave it.
        const QRegularExpression place(QStringLiteral("^line (\\d+), column (\\d+): (.*)$"));
        if (const auto m = place.match(where); m.hasMatch())
            where = QStringLiteral("第 %1 行，第 %2 列：%3").arg(m.captured(1), m.captured(2), m.captured(3));
        MessageBox(
            this, QStringLiteral("驱动器列表文件无法读取：%1\n%2").arg(QDir::toNativeSeparators(path), where),
            QStringLiteral("提示"));
        return false;
    }
    SetPlant(std::move(p), path);
    return true;
}

bool CDlgPlant::SavePlantFile(const QString& path) {
    std::string why;
    if (!plant::SavePlant(S(QDir::toNativeSeparators(path)), m_plant, &why)) {
        MessageBox(
            this,
            QStringLiteral("驱动器列表文件写入失败：%1\n%2").arg(QDir::toNativeSeparators(path), U(why)),
            QStringLiteral("提示"));
        return false;
    }
    // The path is kept only after a successful save, so the next Save dialog offers it.
    m_path = path;
    return true;
}

void CDlgPlant::OnNew() {
    // An empty plant with an empty path; SetPlant then clears the table and the compare view.
    SetPlant(plant::Plant{});
}

void CDlgPlant::OnOpen() {
    const QString path = GetOpenFileName(this, QStringLiteral("打开驱动器列表"), QString(),
                                         {{QStringLiteral("*.XML"), QStringLiteral("*.xml")},
                                          {QStringLiteral("ALL files(*.*)"), QStringLiteral("*.*")}});
    if (!path.isEmpty()) OpenPlantFile(path);
}

void CDlgPlant::OnSave() {
    const QString path = GetSaveFileName(this, QStringLiteral("保存驱动器列表"), m_path,
                                         {{QStringLiteral("*.XML"), QStringLiteral("*.xml")},
                                          {QStringLiteral("ALL files(*.*)"), QStringLiteral("*.*")}},
                                         true);
    if (!path.isEmpty()) SavePlantFile(path);
}

// Returns -1 while the worker is not running, so no plant link is then served in this process.
// Otherwise it returns the index of the plant link matching the worker's current line, or -1 when
// the plant lacks that link.
int CDlgPlant::ActiveLinkIndex() const {
    if (!CSerialCommandPool::GetInstance().IsWorkerRunning()) return -1;
    return m_plant.FindLink(ActiveLink());
}

int CDlgPlant::ActiveDrive() const {
    const int link = ActiveLinkIndex();
    // The active drive is the drive on the active link whose address equals the slave address now
    // in use; it is -1 if there is none.
    return link < 0 ? -1 : m_plant.FindDrive(link, g_SerialSettings.SLAVE);
}

// Selected rows in ascending order. With whole-row selection each row appears once.
std::vector<int> CDlgPlant::ChosenDrives() const {
    std::vector<int> rows;
    for (const QModelIndex& i : m_table->selectionModel()->selectedRows())
        rows.push_back(i.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CDlgPlant::UpdateButtons() {
    // A pending m_afterRound counts as busy, because a download or scan is already waiting for the
    // round to end.
    const bool busy = m_downloading || m_scanning || m_afterRound;
    m_activate->setEnabled(!busy && ChosenDrives().size() == 1);
    m_downloadButton->setEnabled(!busy && !m_plant.drives.empty());
    m_scanButton->setEnabled(!busy);
    m_cancel->setEnabled(busy);
}

// Rewrites the existing items in place and creates only the missing ones; setRowCount drops rows
// beyond the drive count. The state colour is grey for unread, red for no reply or an alarm, and
// green for online, and the state cell's tooltip carries the failure text.
void CDlgPlant::RefreshTable() {
    const int active = ActiveDrive();
    m_table->setRowCount(static_cast<int>(m_plant.drives.size()));
    for (size_t i = 0; i < m_plant.drives.size(); ++i) {
        const plant::PlantDrive& d = m_plant.drives[i];
        const PlantDriveView& v = m_views[i];
        QString state;
        QColor colour = QColor(0x60, 0x60, 0x60);
        switch (v.state) {
        case PlantDriveView::State::Unknown:
            state = QStringLiteral("未读取");
            break;
        case PlantDriveView::State::NoReply:
            state = QStringLiteral("无应答");
            colour = QColor(0xb0, 0, 0);
            break;
        case PlantDriveView::State::Online:
            if (v.alarm != 0) {
                state =
                    QStringLiteral("报警 %1：%2").arg(v.alarm).arg(QString::fromUtf8(g_AlarmNames[v.alarm]));
                colour = QColor(0xb0, 0, 0);
            } else {
                state = QStringLiteral("在线");
                colour = QColor(0, 0x60, 0);
            }
            break;
        }
        // A difference count is shown only when the values were read. A drive read with zero
        // differences shows 0, while a drive whose values were not read shows a dash.
        const QString differs = v.valuesRead ? QString::number(v.differences.size()) : QStringLiteral("—");
        const QString readAt =
            v.readAtMs == 0
                ? QStringLiteral("—")
                : QDateTime::fromMSecsSinceEpoch(v.readAtMs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        const QString label =
            U(d.label) + (static_cast<int>(i) == active ? QStringLiteral("（当前）") : QString());
        // d.link indexes m_plant.links directly, so every drive's link must be a valid index into
        // the plant's links.
        const QString texts[kColumnCount] = {label,
                                             U(m_plant.links[static_cast<size_t>(d.link)].Text()),
                                             QString::number(d.address),
                                             state,
                                             differs,
                                             readAt};
        for (int c = 0; c < kColumnCount; ++c) {
            QTableWidgetItem* item = m_table->item(static_cast<int>(i), c);
            if (!item) {
                item = new QTableWidgetItem;
                m_table->setItem(static_cast<int>(i), c, item);
            }
            item->setText(texts[c]);
            if (c == kState) {
                item->setForeground(colour);
                item->setToolTip(v.failure);
            }
        }
    }
}

void CDlgPlant::SetCompareFilter(int drive, const QString& parameter) {
    // findData returns -1 for a drive not in the list; clamping it to 0 selects the "all" entry.
    m_compareDrive->setCurrentIndex(std::max(0, m_compareDrive->findData(drive)));
    m_compareParameter->setCurrentText(parameter);
    RefreshCompare();
}

void CDlgPlant::OnCompare() {
    RefreshCompare();
    m_compare->setFocus();
}

void CDlgPlant::RefreshCompare() {
    // currentData is invalid only while the combo is empty; that case and the "all" entry (data
    // -1) both show every drive.
    const int onlyDrive =
        m_compareDrive->currentData().isValid() ? m_compareDrive->currentData().toInt() : -1;
    // The parameter filter is trimmed and upper-cased, then compared for equality with the whole
    // parameter number, not as a prefix.
    const QString onlyParameter = m_compareParameter->currentText().trimmed().toUpper();
    // The rows: every parameter that differs on a drive shown, in catalogue order.
    std::map<std::pair<int, int>, bool> rows;
    // One column per drive shown; each cell holds that drive's difference for the row's parameter.
    // For example, drive 0 differing in (0,3), and drive 1 in (0,3) and (1,2), gives two rows and
    // two columns, and the cell for (1,2) under drive 0 stays empty.
    std::vector<int> drives;
    for (size_t i = 0; i < m_plant.drives.size(); ++i) {
        if (onlyDrive >= 0 && static_cast<int>(i) != onlyDrive) continue;
        drives.push_back(static_cast<int>(i));
        for (const auto& d : m_views[i].differences)
            if (onlyParameter.isEmpty() || ParameterName(d).toUpper() == onlyParameter)
                rows[{static_cast<int>(d.group), d.row}] = true;
    }
    // Clear removes the old items and headers before the table is resized to the new row and
    // column counts.
    m_compare->clear();
    m_compare->setRowCount(static_cast<int>(rows.size()));
    m_compare->setColumnCount(static_cast<int>(drives.size()));
    QStringList heads;
    for (int d : drives)
        heads << QStringLiteral("%1（站号 %2）")
                     .arg(U(m_plant.drives[static_cast<size_t>(d)].label))
                     .arg(m_plant.drives[static_cast<size_t>(d)].address);
    m_compare->setHorizontalHeaderLabels(heads);
    QStringList names;
    int r = 0;
    for (const auto& [key, unused] : rows) {
        const auto group = static_cast<ParameterGroup>(key.first);
        const ParameterRow& info = GetParameterRow(group, key.second);
        names << QStringLiteral("%1 %2").arg(QString::fromUtf8(info.number), QString::fromUtf8(info.name));
        for (size_t c = 0; c < drives.size(); ++c) {
            const PlantDriveView& v = m_views[static_cast<size_t>(drives[c])];
            for (const auto& d : v.differences)
                if (static_cast<int>(d.group) == key.first && d.row == key.second)
                    m_compare->setItem(
                        r, static_cast<int>(c),
                        new QTableWidgetItem(
                            QStringLiteral("参考 %1 / 驱动器 %2").arg(d.reference).arg(d.drive)));
        }
        ++r;
    }
    m_compare->setVerticalHeaderLabels(names);
    m_compare->resizeColumnsToContents();
}

// The tool reads the plant from a file, so each process gets its own numbered file in m_temp. The
// counter is shared with the scan targets, which keeps every name distinct. An empty string means
// the save failed.
QString CDlgPlant::WriteSnapshot() {
    const QString path = m_temp.filePath(QStringLiteral("plant-%1.xml").arg(++m_snapshots));
    if (!plant::SavePlant(S(path), m_plant)) return QString();
    return path;
}

QProcess* CDlgPlant::StartTool(const QStringList& args, int link) {
    // The window is the process's parent, so a process still running is deleted with the window.
    auto* process = new QProcess(this);
    process->setProgram(ToolPath());
    QStringList all;
    const QString journal = journal::ProcessJournal().FilePath();
    // The tool receives the window's journal file and journals its writes into it.
    if (!journal.isEmpty()) all << "--journal" << journal;
    all << args;
    // The plant's link index is passed plus one, so the first link is passed as 1. The scan passes
    // -1 and gets no --one-link.
    if (link >= 0) all << "--one-link" << QString::number(link + 1);
    process->setArguments(all);
    // Separate channels let stdout be parsed for status and download lines while stderr is read
    // apart for failure causes.
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // QPointers of processes already deleted have turned null and are pruned before the new one is
    // added.
    m_processes.erase(std::remove(m_processes.begin(), m_processes.end(), nullptr), m_processes.end());
    m_processes.push_back(process);
    return process;
}

// ---- the status round ----

void CDlgPlant::StartRound() {
    // A round starts only when nothing else is running, the plant has drives, and the window is
    // shown.
    if (m_roundRunning || m_downloading || m_scanning || m_afterRound || m_plant.drives.empty() ||
        !isVisible())
        return;
    m_roundTimer.stop();
    m_roundRunning = true;
    m_roundParts = 0;
    const int active = ActiveLinkIndex();
    const int generation = m_generation;
    // One part per link that has drives. The active link's drives are read in this process through
    // the aside queue, and every other link is read by a tool process running "plant status".
    for (size_t link = 0; link < m_plant.links.size(); ++link) {
        std::vector<int> drives;
        for (size_t i = 0; i < m_plant.drives.size(); ++i)
            if (m_plant.drives[i].link == static_cast<int>(link)) drives.push_back(static_cast<int>(i));
        if (drives.empty()) continue;
        ++m_roundParts;
        if (static_cast<int>(link) == active) {
            m_asideQueue.assign(drives.begin(), drives.end());
            QueueNextAside();
            continue;
        }
        const QString snapshot = WriteSnapshot();
        QProcess* process = StartTool({"plant", "status", snapshot, "--differences"}, static_cast<int>(link));
        // The handler captures the generation so that output finishing after a plant change only
        // counts its part. Otherwise, indexes into m_views could name other drives.
        connect(process, &QProcess::finished, this, [this, process, link, generation, snapshot] {
            process->deleteLater();
            QFile::remove(snapshot);
            if (generation != m_generation) return PartDone();
            std::map<int, PlantDriveView> seen;
            PlantDriveView* last = nullptr;
            const QStringList lines = QString::fromUtf8(process->readAllStandardOutput()).split('\n');
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            // Each status line opens the view for its address, and the difference lines after it
            // belong to that view. readAtMs is the time the output was taken, not when the tool
            // read the drive.
            for (const QString& line : lines) {
                if (const auto s = plant::ParseStatusLine(S(line))) {
                    PlantDriveView& v = seen[s->address];
                    v.state = s->online ? PlantDriveView::State::Online : PlantDriveView::State::NoReply;
                    v.alarm = s->alarm;
                    v.valuesRead = s->valuesRead;
                    v.readAtMs = now;
                    last = &v;
                } else if (const auto d = plant::ParseDifferenceLine(S(line)); d && last) {
                    last->differences.push_back(*d);
                }
            }
            const QString errors = QString::fromUtf8(process->readAllStandardError());
            for (size_t i = 0; i < m_plant.drives.size(); ++i) {
                const plant::PlantDrive& d = m_plant.drives[i];
                if (d.link != static_cast<int>(link)) continue;
                PlantDriveView v;
                // A drive of this link that the tool never reported is marked no reply, with the
                // time of this result.
                if (auto it = seen.find(d.address); it != seen.end()) {
                    v = it->second;
                } else {
                    v.state = PlantDriveView::State::NoReply;
                    v.readAtMs = now;
                }
                // The cause the tool gave for this drive, if any.
                for (const QString& e : errors.split('\n'))
                    if (e.contains(QStringLiteral("drive %1 ").arg(d.address)) ||
                        e.contains(U(m_plant.links[static_cast<size_t>(link)].Text())))
                        v.failure = U(plant::ChineseFailureText(S(e)));
                m_views[i] = v;
            }
            PartDone();
        });
        // Only FailedToStart is handled here. A process that fails to start never emits finished,
        // so this handler removes the snapshot and counts the part. Other errors are followed by
        // finished.
        connect(process, &QProcess::errorOccurred, this, [this, process, snapshot](QProcess::ProcessError e) {
            if (e != QProcess::FailedToStart) return;
            process->deleteLater();
            QFile::remove(snapshot);
            m_status->setText(QStringLiteral("无法启动 %1").arg(ToolPath()));
            PartDone();
        });
        process->start();
    }
    if (m_roundParts == 0) FinishRound();
}

// Reads one drive per aside command, then schedules the next. An empty queue ends this link's part
// of the round. The drive is copied because the worker runs the read later, while the plant may
// change; the shared result is filled on the worker and read on the UI thread.
void CDlgPlant::QueueNextAside() {
    if (m_asideQueue.empty()) return PartDone();
    const int index = m_asideQueue.front();
    m_asideQueue.pop_front();
    const plant::PlantDrive drive = m_plant.drives[static_cast<size_t>(index)];
    const int generation = m_generation;
    auto result = std::make_shared<plant::DriveState>();
    // The clock starts when the command is queued, so the time measured includes the wait in the
    // pool before the read.
    m_asideClock.start();
    QPointer<CDlgPlant> self(this);
    auto* command = new plant::CSerialCommandPlantAside(
        [result, drive] { *result = plant::ReadDriveStateAside(drive); },
        [self, result, index, generation](bool ran) {
            PostToUiThread(self, [self, result, index, generation, ran] {
                if (!self) return;
                // A result is kept only when the command ran and the plant is still the one it was
                // queued for.
                if (ran && generation == self->m_generation) {
                    PlantDriveView v;
                    v.state = result->online ? PlantDriveView::State::Online : PlantDriveView::State::NoReply;
                    v.alarm = result->alarm;
                    v.valuesRead = result->valuesRead;
                    v.differences = result->differences;
                    v.readAtMs = result->readAtMs;
                    v.failure = U(plant::ChineseFailureText(result->failure));
                    self->m_views[static_cast<size_t>(index)] = v;
                    self->RefreshTable();
                }
                // After a plant change, the rest of the old queue is dropped; the empty queue then
                // ends this part on the next call.
                if (generation != self->m_generation) self->m_asideQueue.clear();
                // The next drive no sooner than this one took: the active drive keeps half the line.
                const int pause =
                    std::max<int>(kAsideMinimumPauseMs, static_cast<int>(self->m_asideClock.elapsed()));
                QTimer::singleShot(ran ? pause : 0, self, [self] {
                    if (self) self->QueueNextAside();
                });
            });
        });
    // A command the pool refuses is not kept and is deleted here.
    if (!CSerialCommandPool::GetInstance().AddCommand(command, 0)) delete command;
}

void CDlgPlant::PartDone() {
    // Parts finish in any order; only the last one ends the round.
    if (--m_roundParts > 0) return;
    FinishRound();
}

void CDlgPlant::FinishRound() {
    m_roundRunning = false;
    ++m_roundsDone;
    RefreshTable();
    RefreshCompare();
    emit RoundFinished();
    if (m_afterRound) {
        // The deferred action is moved out and cleared before it is called. StartDownload and
        // StartScan refuse while m_afterRound is set, so calling it still set would refuse the
        // very job it holds.
        const std::function<void()> next = std::move(m_afterRound);
        m_afterRound = nullptr;
        next();
    } else if (isVisible()) {
        // The next round follows kRoundPauseMs after this one ends, and only while the window is
        // shown.
        m_roundTimer.start(kRoundPauseMs);
    }
}

// ---- the active drive ----

bool CDlgPlant::MakeActive(int index) {
    // Copies the drive and its link because the worker runs the switch later, while the plant may
    // change meanwhile.
    if (index < 0 || index >= static_cast<int>(m_plant.drives.size())) return false;
    const plant::PlantDrive d = m_plant.drives[static_cast<size_t>(index)];
    const plant::PlantLink l = m_plant.links[static_cast<size_t>(d.link)];
    // The switch is made by the worker, between two of its transactions, ahead of what is queued.
    auto opened = std::make_shared<bool>(true);
    QPointer<CDlgPlant> self(this);
    auto* command = new plant::CSerialCommandPlantAside(
        [opened, d, l] {
            // The port lock is held for the whole switch so that no transaction runs on a
            // half-changed line.
            std::lock_guard<std::recursive_mutex> lock(SerialPortLock());
            // The line is reopened only when it differs; a drive on the same line only changes the
            // slave address. opened stays true for gateway links and for switches on the same
            // line.
            if (!l.SameLine(ActiveLink())) {
                g_SerialPort.Close();
                TcpClose();
                if (l.kind == plant::LinkKind::Serial) {
                    SetLinkFraming(LinkFraming::Rtu);
                    SetSerialPortPath(l.port);
                    if (g_SerialSettings.COM == 0) g_SerialSettings.COM = 1;
                    *opened = OpenSerialPortPath(l.port, l.baud, l.parity, l.data, l.stop) == 1;
                } else {
                    SetLinkFraming(l.kind == plant::LinkKind::Tcp ? LinkFraming::Tcp
                                                                  : LinkFraming::RtuOverTcp,
                                   l.host, l.tcpPort);
                }
                SetLinkTiming(static_cast<LinkTiming>(l.timing), l.responseMs);
                // The chosen port settings are saved only for a serial port that opened.
                if (*opened && l.kind == plant::LinkKind::Serial) SaveChosenPortSettings(g_SerialSettings);
            }
            g_SerialSettings.SLAVE = d.address;
            // The record of what the drive holds was the previous drive's.
            g_DriveValues.Forget();
        },
        [self, opened, d, l](bool ran) {
            PostToUiThread(self, [self, opened, d, l, ran] {
                // A switch the worker never ran changes nothing here. When the port failed to
                // open, the user is told which port, and no read or signal follows.
                if (!self || !ran) return;
                if (!*opened) {
                    MessageBox(self, QStringLiteral("打开串口失败 ！\n%1").arg(U(l.port)),
                               QStringLiteral("提示"));
                    return;
                }
                // Probes the drive; once it answers the pages read its parameters.
                QueueIntReadTEXT();
                self->RefreshTable();
                emit self->ActiveDriveChanged(U(d.label), d.address);
            });
        });
    // Priority 1, above the priority 0 of round, download and scan commands. A refused command is
    // deleted and false is returned.
    if (!CSerialCommandPool::GetInstance().AddCommand(command, 1)) {
        delete command;
        return false;
    }
    return true;
}

// ---- the download ----

bool CDlgPlant::StartDownload(const std::vector<int>& drives) {
    // Returns true when the download is started or deferred, and false when busy, or when the list
    // is empty.
    if (m_downloading || m_scanning || m_afterRound || drives.empty()) return false;
    m_roundTimer.stop();
    // During a round, the whole call is kept for FinishRound, and unqueued aside reads are dropped
    // so that the round ends sooner.
    if (m_roundRunning) {
        m_afterRound = [this, drives] { StartDownload(drives); };
        m_asideQueue.clear();
        UpdateButtons();
        return true;
    }
    m_asideQueue.clear();
    m_downloading = true;
    m_cancelRequested = false;
    // m_cancelFlag is shared with the worker, whose progress callback reads it before each row.
    // m_cancelRequested is read only on the UI thread, between drives.
    m_cancelFlag->store(false);
    m_summary.clear();
    m_downloadParts = 0;
    // The bar counts drives: each drive's summary line, whether from this process or a tool's
    // output, advances it by one.
    m_progress->setRange(0, static_cast<int>(drives.size()));
    m_progress->setValue(0);
    const int active = ActiveLinkIndex();
    std::map<int, std::vector<int>> byLink;
    // Drives are grouped by link, and out-of-range indices are dropped. Each link becomes one
    // part: the active link downloads in this process, and the others run "plant download" in a
    // tool process.
    for (int i : drives)
        if (i >= 0 && i < static_cast<int>(m_plant.drives.size()))
            byLink[m_plant.drives[static_cast<size_t>(i)].link].push_back(i);
    for (const auto& [link, list] : byLink) {
        ++m_downloadParts;
        if (link == active) {
            m_downloadQueue.assign(list.begin(), list.end());
            NextDownloadOnActiveLink();
            continue;
        }
        QStringList only;
        // The tool is given the chosen drives' addresses, e.g. addresses 3 and 7 give "3,7".
        for (int i : list)
            only << QString::number(m_plant.drives[static_cast<size_t>(i)].address);
        const QString snapshot = WriteSnapshot();
        QProcess* process =
            StartTool({"plant", "download", snapshot, "--yes", "--only", only.join(',')}, link);
        // Output arrives in chunks of any size, so the buffer keeps a partial line until its
        // newline arrives.
        auto buffer = std::make_shared<QByteArray>();
        connect(process, &QProcess::readyReadStandardOutput, this, [this, process, buffer] {
            buffer->append(process->readAllStandardOutput());
            int end = 0;
            while ((end = buffer->indexOf('\n')) >= 0) {
                const std::string line = buffer->left(end).toStdString();
                buffer->remove(0, end + 1);
                if (const auto s = plant::ParseDownloadLine(line)) {
                    m_summary << QStringLiteral("站号 %1 %2：写入 %3，校验 %4，失败 %5，%6")
                                     .arg(s->address)
                                     .arg(U(s->label))
                                     .arg(s->written)
                                     .arg(s->verified)
                                     .arg(s->failed)
                                     .arg(s->result == "equal"     ? QStringLiteral("与参考一致")
                                          : s->result == "offline" ? QStringLiteral("无应答")
                                                                   : QStringLiteral("仍有差异"));
                    m_progress->setValue(m_progress->value() + 1);
                    m_status->setText(m_summary.join('\n'));
                }
            }
        });
        connect(process, &QProcess::finished, this, [this, process, snapshot] {
            process->deleteLater();
            QFile::remove(snapshot);
            DownloadPartDone();
        });
        // As in the round, a process that fails to start never emits finished, so this handler
        // counts its part and notes the failure.
        connect(process, &QProcess::errorOccurred, this, [this, process, snapshot](QProcess::ProcessError e) {
            if (e != QProcess::FailedToStart) return;
            process->deleteLater();
            QFile::remove(snapshot);
            m_summary << QStringLiteral("无法启动 %1").arg(ToolPath());
            DownloadPartDone();
        });
        process->start();
    }
    UpdateButtons();
    return true;
}

// Downloads one drive per aside command, then calls itself for the next. A cancel is seen here
// between drives, and the empty or cancelled queue ends this link's part.
void CDlgPlant::NextDownloadOnActiveLink() {
    if (m_downloadQueue.empty() || m_cancelRequested) {
        m_downloadQueue.clear();
        return DownloadPartDone();
    }
    const int index = m_downloadQueue.front();
    m_downloadQueue.pop_front();
    const plant::PlantDrive drive = m_plant.drives[static_cast<size_t>(index)];
    auto result = std::make_shared<plant::DownloadSummary>();
    QPointer<CDlgPlant> self(this);
    auto* command = new plant::CSerialCommandPlantAside(
        [result, drive, self, cancel = m_cancelFlag] {
            *result = plant::DownloadReferenceAside(
                drive, WriteSource::Download, [self, cancel](int done, int total) {
                    PostToUiThread(self, [self, done, total] {
                        if (self)
                            self->m_status->setText(
                                QStringLiteral("下发中：%1 / %2 项").arg(done).arg(total));
                    });
                    return !cancel->load();
                });
        },
        [self, result, index](bool ran) {
            PostToUiThread(self, [self, result, index, ran] {
                if (!self) return;
                const plant::PlantDrive& d = self->m_plant.drives[static_cast<size_t>(index)];
                const int written = static_cast<int>(std::count_if(result->rows.begin(), result->rows.end(),
                                                                   [](const auto& r) { return r.written; }));
                // The first case that applies gives the outcome. Not run comes first, then unread
                // (no reply), cancelled, equal to the reference, and otherwise still differing.
                const QString outcome = !ran                ? QStringLiteral("未执行")
                                        : !result->read     ? QStringLiteral("无应答")
                                        : result->cancelled ? QStringLiteral("已取消")
                                        : result->equal     ? QStringLiteral("与参考一致")
                                                            : QStringLiteral("仍有差异");
                self->m_summary << QStringLiteral("站号 %1 %2：写入 %3，校验 %4，失败 %5，%6")
                                       .arg(d.address)
                                       .arg(U(d.label))
                                       .arg(written)
                                       .arg(result->Verified())
                                       .arg(result->Failed())
                                       .arg(outcome);
                self->m_progress->setValue(self->m_progress->value() + 1);
                self->m_status->setText(self->m_summary.join('\n'));
                self->NextDownloadOnActiveLink();
            });
        });
    if (!CSerialCommandPool::GetInstance().AddCommand(command, 0)) delete command;
}

void CDlgPlant::CancelDownload() {
    if (!m_downloading) return;
    m_cancelRequested = true;
    // Sets both flags: the UI flag stops further drives, and the shared flag stops the current
    // drive before its next row.
    m_cancelFlag->store(true);
    // The link processes finish the transaction they are in and stop.
    for (const QPointer<QProcess>& p : m_processes)
        if (p && p->state() != QProcess::NotRunning) p->terminate();
}

void CDlgPlant::DownloadPartDone() {
    // Once the last link's part is done, the download ends and its summary stays in the status
    // label.
    if (--m_downloadParts > 0) return;
    m_downloading = false;
    if (m_cancelRequested) m_summary << QStringLiteral("下发已取消");
    m_status->setText(m_summary.join('\n'));
    UpdateButtons();
    emit DownloadFinished();
    // What the drives hold now.
    StartRound();
}

void CDlgPlant::OnDownload() {
    // With no rows selected, every drive of the plant is downloaded.
    std::vector<int> chosen = ChosenDrives();
    if (chosen.empty())
        for (size_t i = 0; i < m_plant.drives.size(); ++i)
            chosen.push_back(static_cast<int>(i));
    if (MessageBox(this,
                   QStringLiteral("将参考参数下发到选中的 %1 台驱动器（只写入不同的参数），是否继续？")
                       .arg(chosen.size()),
                   QStringLiteral("提示"), MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    StartDownload(chosen);
}

// ---- the scan ----

bool CDlgPlant::StartScan(const plant::PlantLink& l, int from, int to) {
    // The address range must lie within 1..247 and from must not exceed to. As with a download, a
    // running round defers the call, and true then means accepted.
    if (m_downloading || m_scanning || m_afterRound || from < 1 || to > 247 || from > to) return false;
    m_roundTimer.stop();
    if (m_roundRunning) {
        m_afterRound = [this, l, from, to] { StartScan(l, from, to); };
        m_asideQueue.clear();
        UpdateButtons();
        return true;
    }
    m_asideQueue.clear();
    m_scanning = true;
    m_cancelRequested = false;
    m_scanLink = l;
    m_scanFirst = m_scanNext = from;
    m_scanLast = to;
    m_scanFound = 0;
    // For example, from 5 to 16 gives a range of 0..12, one step per address.
    m_progress->setRange(0, to - from + 1);
    m_progress->setValue(0);
    UpdateButtons();
    // The worker's own line is scanned in this process address by address, so the bar shows real
    // progress.
    if (l.SameLine(ActiveLink()) && CSerialCommandPool::GetInstance().IsWorkerRunning()) {
        NextScanAddress();
        return true;
    }
    // Another link: the tool scans it in a process of its own, into a plant file of its own.
    // It says only what it found: the bar shows that it works, not how far.
    m_progress->setRange(0, 0);
    const QString target = m_temp.filePath(QStringLiteral("scan-%1.xml").arg(++m_snapshots));
    // The link's options come before the command, as the tool takes them.
    QProcess* process =
        StartTool(LinkOptions(l) + QStringList{"--slaves", QStringLiteral("%1-%2").arg(from).arg(to), "plant",
                                               "new", target},
                  -1);
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        while (process->canReadLine()) {
            const QString line = QString::fromUtf8(process->readLine()).trimmed();
            // Each stdout line ending in " added" counts one found drive for the status text.
            if (line.endsWith(QStringLiteral(" added"))) ++m_scanFound;
            m_status->setText(QStringLiteral("已找到 %1 台驱动器").arg(m_scanFound));
        }
    });
    connect(process, &QProcess::finished, this, [this, process, target, l] {
        process->deleteLater();
        plant::Plant found;
        int added = 0;
        // Nothing is merged after a cancel. Otherwise, the scan's link is added when the plant
        // lacks it, and found drives are appended unless an address is already on that link.
        if (!m_cancelRequested && plant::LoadPlant(S(target), &found)) {
            int link = m_plant.FindLink(l);
            if (link < 0) {
                link = static_cast<int>(m_plant.links.size());
                m_plant.links.push_back(l);
            }
            for (plant::PlantDrive d : found.drives) {
                if (m_plant.FindDrive(link, d.address) >= 0) continue;
                d.link = link;
                m_plant.drives.push_back(std::move(d));
                ++added;
            }
        }
        QFile::remove(target);
        m_scanning = false;
        m_progress->setRange(0, 1);
        m_progress->setValue(1);
        m_status->setText(m_cancelRequested ? QStringLiteral("扫描已取消")
                                            : QStringLiteral("扫描完成：新增 %1 台驱动器").arg(added));
        // SetPlant rebuilds the views, which resets every drive to unread, and restarts the round.
        SetPlant(m_plant, m_path);
        emit ScanFinished();
    });
    process->start();
    return true;
}

// Probes one address per aside command with a 100 ms first-byte time-out, and reads all its values
// only when it answers. A drive is added only when its values were read.
void CDlgPlant::NextScanAddress() {
    if (m_cancelRequested || m_scanNext > m_scanLast) {
        m_scanning = false;
        m_status->setText(m_cancelRequested ? QStringLiteral("扫描已取消：新增 %1 台驱动器").arg(m_scanFound)
                                            : QStringLiteral("扫描完成：新增 %1 台驱动器").arg(m_scanFound));
        // Passing the current plant to SetPlant resets every view and starts a round on the grown
        // plant.
        SetPlant(m_plant, m_path);
        emit ScanFinished();
        return;
    }
    const int address = m_scanNext++;
    struct Found {
        bool answered = false;
        bool read = false;
        ParameterSet values;
    };
    auto found = std::make_shared<Found>();
    QPointer<CDlgPlant> self(this);
    auto* command = new plant::CSerialCommandPlantAside(
        [found, address] {
            found->answered = plant::ProbeAside(address, 100);
            if (found->answered) found->read = plant::ReadValuesAside(address, &found->values, nullptr);
        },
        [self, found, address](bool ran) {
            PostToUiThread(self, [self, found, address, ran] {
                if (!self) return;
                // For example, from 5 and address 7 puts the bar at 3.
                self->m_progress->setValue(address - self->m_scanFirst + 1);
                if (ran && found->read) {
                    int link = self->m_plant.FindLink(self->m_scanLink);
                    if (link < 0) {
                        link = static_cast<int>(self->m_plant.links.size());
                        self->m_plant.links.push_back(self->m_scanLink);
                    }
                    if (self->m_plant.FindDrive(link, address) < 0) {
                        plant::PlantDrive d;
                        d.link = link;
                        d.address = address;
                        d.label = "站号" + std::to_string(address);
                        d.reference = found->values;
                        // The values read become the reference, and every row is marked supplied
                        // so that all of them count.
                        for (int g = 0; g < kParameterGroupCount; ++g)
                            d.reference.supplied[g].assign(
                                static_cast<size_t>(RowCount(static_cast<ParameterGroup>(g))), true);
                        self->m_plant.drives.push_back(std::move(d));
                        // A view is appended with each drive so that m_views keeps one entry per
                        // drive.
                        self->m_views.push_back(PlantDriveView{});
                        ++self->m_scanFound;
                        self->RefreshTable();
                    }
                }
                self->m_status->setText(
                    QStringLiteral("扫描站号 %1，已找到 %2 台驱动器").arg(address).arg(self->m_scanFound));
                self->NextScanAddress();
            });
        });
    if (!CSerialCommandPool::GetInstance().AddCommand(command, 0)) delete command;
}

void CDlgPlant::CancelScan() {
    if (!m_scanning) return;
    m_cancelRequested = true;
    // An in-process scan stops before its next address. A tool process is terminated, and its
    // finished handler then sees the cancel and merges nothing.
    for (const QPointer<QProcess>& p : m_processes)
        if (p && p->state() != QProcess::NotRunning) p->terminate();
}

void CDlgPlant::OnScan() {
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("扫描驱动器"));
    auto* form = new QFormLayout(&dialog);
    auto* kind = new QComboBox;
    // Index 0 scans the link in use, 1 a serial port, 2 a Modbus TCP gateway, and 3 an RTU over
    // TCP gateway.
    kind->addItems({QStringLiteral("当前通讯"), QStringLiteral("串口"), QStringLiteral("Modbus TCP 网关"),
                    QStringLiteral("RTU over TCP 网关")});
    auto* where = new QLineEdit;
    where->setPlaceholderText(QStringLiteral("/dev/ttyUSB0 或 10.0.0.5:502"));
    auto* baud = new QComboBox;
    baud->addItems({"9600", "19200", "38400", "57600", "115200"});
    baud->setCurrentText(QString::number(g_SerialSettings.BO.load()));
    auto* from = new QSpinBox;
    from->setRange(1, 247);
    auto* to = new QSpinBox;
    to->setRange(1, 247);
    to->setValue(16);
    form->addRow(QStringLiteral("通讯"), kind);
    form->addRow(QStringLiteral("串口或网关"), where);
    form->addRow(QStringLiteral("波特率"), baud);
    form->addRow(QStringLiteral("起始站号"), from);
    form->addRow(QStringLiteral("结束站号"), to);
    auto* buttons = new QHBoxLayout;
    auto* ok = new QPushButton(QStringLiteral("开始扫描"));
    auto* cancel = new QPushButton(QStringLiteral("取消"));
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    form->addRow(buttons);
    connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted) return;
    plant::PlantLink l = ActiveLink();
    // A serial port takes only its path and baud from the dialog; its other line settings keep
    // PlantLink's defaults.
    if (kind->currentIndex() == 1) {
        l = plant::PlantLink{};
        l.port = S(where->text().trimmed());
        l.baud = baud->currentText().toInt();
    } else if (kind->currentIndex() >= 2) {
        l = plant::PlantLink{};
        l.kind = kind->currentIndex() == 2 ? plant::LinkKind::Tcp : plant::LinkKind::RtuOverTcp;
        const QString text = where->text().trimmed();
        const int colon = static_cast<int>(text.lastIndexOf(':'));
        l.host = S(colon < 0 ? text : text.left(colon));
        // Without a colon the link keeps its default port. A non-numeric port becomes 0.
        if (colon >= 0) l.tcpPort = text.mid(colon + 1).toInt();
    } else if (l.kind == plant::LinkKind::Serial) {
        l.baud = g_SerialSettings.BO;
        l.parity = g_SerialSettings.PARITY;
        l.data = g_SerialSettings.DATA;
        l.stop = g_SerialSettings.STB;
        l.timing = static_cast<int>(ActiveLinkTiming());
    }
    // StartScan refuses an inverted range, or any other job already running.
    if (!StartScan(l, from->value(), to->value()))
        MessageBox(this, QStringLiteral("站号范围无效或正在下发"), QStringLiteral("提示"));
}
