// The window "驱动器列表" against two simulators: drives 1, 3, 7 on the serial line the worker
// serves (read between the active drive's commands) and drives 2, 5 behind a Modbus TCP gateway
// (read by the tool's link process). Scanning finds them; a changed parameter shows for its drive
// only and 下发参考 brings it back; a silent drive is shown as no reply while the others go on;
// 设为当前 moves the pages to another address; a damaged plant file is refused with its line.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTableWidget>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "JournalRecords.h"
#include "drive/DriveCommands.h"
#include "drive/LinkRecorder.h"
#include "link/SerialCommand.h"
#include "link/SerialLink.h"
#include "parameters/Catalogue.h"
#include "parameters/DriveValues.h"
#include "journal/Journal.h"
#include "journal_ui/DlgJournal.h"
#include "plant/Plant.h"
#include "plantwindow/DlgPlant.h"
#include "plantwindow/PlantToolOutput.h"
#include "shell/MainFrame.h"
#include "shell/TavroDoc.h"
#include "shell/TavroView.h"
#include "widgets/MessageSeam.h"

namespace {

// Every write the link reports for the journal, as the journal would take it.
class WriteLog : public LinkRecorder {
  public:
    uint64_t WriteSent(const LinkWrite&) override { return 1; }
    void WriteDone(uint64_t, const LinkWrite& write) override {
        std::lock_guard<std::mutex> lock(mutex);
        writes.push_back(write);
        activeAtWrite.push_back(g_SerialSettings.SLAVE.load());
    }
    void WriteReadBack(int, int, int, int32_t) override {}
    void AllParametersRead(int64_t, const std::string&, int, const std::vector<int32_t>&) override {}
    void AlarmChanged(const std::string&, int, int, const LinkMonitorRead&,
                      const std::vector<LinkMonitorRead>&) override {}
    std::vector<LinkWrite> Copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return writes;
    }
    std::vector<int> ActiveAtWrite() {
        std::lock_guard<std::mutex> lock(mutex);
        return activeAtWrite;
    }
    std::mutex mutex;
    std::vector<LinkWrite> writes;
    std::vector<int> activeAtWrite; // the address in use (SLAVE) as each write was made
};

int Pa(const char* name, ParameterGroup* group) {
    int row = 0;
    EXPECT_TRUE(FindParameter(name, group, &row)) << name;
    return row;
}

class PlantWindowTest : public LinkStateFixture {
  protected:
    static constexpr int kBaud = 115200;
    void SetUp() override {
        LinkStateFixture::SetUp();
        // The serial line at 115200 bit/s: a round of the window's reads is then short, and the
        // cases wait on fewer seconds of rounds.
        ASSERT_TRUE(OpenSimulatorPort(serial, {"--slaves", "1,3,7"}, kBaud));
        tcpPort = FreePort();
        ASSERT_TRUE(gateway.Start({"--slaves", "2,5", "--tcp", std::to_string(tcpPort)}));
        SetLinkTiming(LinkTiming::ReplyDriven);
        SetLinkRecorder(&log);
        Pool().StartWorker();
        CDlgPlant::SetToolPath(QString::fromUtf8(MELSA_CLI_PATH));
        dlg = std::make_unique<CDlgPlant>();
        dlg->show();
    }
    void TearDown() override {
        dlg.reset();
        Pool().StopWorker(0);
        SetLinkRecorder(nullptr);
        SetMessageSeamResponder(nullptr);
        serial.Stop();
        gateway.Stop();
        LinkStateFixture::TearDown();
    }

    plant::PlantLink SerialLink() const {
        plant::PlantLink l;
        l.port = serial.Device();
        l.baud = kBaud;
        l.parity = 0;
        l.data = 8;
        l.stop = 2;
        return l;
    }
    plant::PlantLink GatewayLink() const {
        plant::PlantLink l;
        l.kind = plant::LinkKind::Tcp;
        l.host = "127.0.0.1";
        l.tcpPort = tcpPort;
        return l;
    }
    // Both links scanned: the serial line's drives through the worker, the gateway's through the
    // tool. The drives in the plant's order: 1, 3, 7, 2, 5.
    void Scan() {
        QSignalSpy done(dlg.get(), &CDlgPlant::ScanFinished);
        ASSERT_TRUE(dlg->StartScan(SerialLink(), 1, 8));
        ASSERT_TRUE(WaitUntil([&] { return done.count() == 1; }));
        ASSERT_TRUE(dlg->StartScan(GatewayLink(), 1, 6));
        ASSERT_TRUE(WaitUntil([&] { return done.count() == 2; }));
        std::vector<int> addresses;
        for (const auto& d : dlg->CurrentPlant().drives)
            addresses.push_back(d.address);
        ASSERT_EQ(addresses, (std::vector<int>{1, 3, 7, 2, 5}));
        EXPECT_EQ(dlg->CurrentPlant().drives[1].label, "站号3");
        ASSERT_EQ(dlg->CurrentPlant().links.size(), 2u);
    }
    int Index(int address) const {
        const auto& drives = dlg->CurrentPlant().drives;
        for (size_t i = 0; i < drives.size(); ++i)
            if (drives[i].address == address) return static_cast<int>(i);
        return -1;
    }
    // Waits for a round that starts after now and ends with pred holding.
    bool WaitForRound(const std::function<bool()>& pred) {
        return WaitUntil(
            [&] {
                const int before = dlg->RoundsDone();
                if (!WaitUntil([&] { return dlg->RoundsDone() > before; }, std::chrono::seconds(30)))
                    return false;
                return pred();
            },
            std::chrono::seconds(60));
    }
    QString Cell(int drive, int column) const {
        const QTableWidgetItem* item = dlg->DriveTable()->item(drive, column);
        return item ? item->text() : QString();
    }
    QString Tip(int drive, int column) const {
        const QTableWidgetItem* item = dlg->DriveTable()->item(drive, column);
        return item ? item->toolTip() : QString();
    }
    size_t Differs(int address) const { return dlg->DriveView(Index(address)).differences.size(); }

    SimulatorProcess serial, gateway;
    int tcpPort = 0;
    WriteLog log;
    std::unique_ptr<CDlgPlant> dlg;
};

TEST_F(PlantWindowTest, AChangedParameterShowsForItsDriveOnlyAndTheDownloadBringsItBack) {
    Scan();
    ASSERT_TRUE(WaitForRound([&] {
        for (int a : {1, 3, 7, 2, 5})
            if (dlg->DriveView(Index(a)).state != PlantDriveView::State::Online || Differs(a) != 0)
                return false;
        return true;
    }));
    ParameterGroup pa{};
    const int pa5 = Pa("PA-5", &pa);
    const int pa16 = Pa("PA-16", &pa);
    const int32_t pa5Reference =
        dlg->CurrentPlant().drives[static_cast<size_t>(Index(3))].reference.Get(pa, pa5);
    serial.Control("at 3 set 5 300");
    serial.Control("at 7 alarm 59");
    gateway.Control("at 5 set 16 7");
    ASSERT_TRUE(WaitForRound([&] { return Differs(3) == 1 && Differs(5) == 1; }));
    for (int a : {1, 7, 2})
        EXPECT_EQ(Differs(a), 0u) << a;
    // The table: the count of the changed drives, the alarm with its name for drive 7.
    const int kDiffers = 4, kState = 3;
    for (int a : {1, 3, 7, 2, 5})
        EXPECT_EQ(Cell(Index(a), kDiffers), a == 3 || a == 5 ? QStringLiteral("1") : QStringLiteral("0"))
            << a;
    EXPECT_TRUE(Cell(Index(7), kState).startsWith(QStringLiteral("报警 59：")))
        << Cell(Index(7), kState).toStdString();
    EXPECT_EQ(Cell(Index(1), kState), QStringLiteral("在线"));
    const auto& d3 = dlg->DriveView(Index(3)).differences.front();
    EXPECT_EQ(d3.row, pa5);
    EXPECT_EQ(d3.drive, 300);
    EXPECT_EQ(d3.reference, pa5Reference);
    EXPECT_EQ(dlg->DriveView(Index(5)).differences.front().row, pa16);
    EXPECT_EQ(dlg->DriveView(Index(5)).differences.front().drive, 7);
    // The window's own store still holds what the active drive (address 1) was given: the reads
    // of drive 3 went beside it.
    EXPECT_EQ(g_SerialSettings.SLAVE.load(), 1);
    EXPECT_EQ(g_ParameterValues.Get(ParameterGroup::PA, pa5), ParameterSet::FactoryDefaults().Get(pa, pa5));
    EXPECT_FALSE(g_DriveValues.IsKnown(ParameterGroup::PA, pa5) &&
                 g_DriveValues.Get(ParameterGroup::PA, pa5) == 300);

    // 比较: one row per differing parameter, one column per drive; filtered to a drive or a row.
    QTableWidget* compare = dlg->CompareTable();
    dlg->SetCompareFilter(-1, QString());
    EXPECT_EQ(compare->rowCount(), 2);
    EXPECT_EQ(compare->columnCount(), 5);
    const QTableWidgetItem* cell = compare->item(0, Index(3));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->text(), QStringLiteral("参考 %1 / 驱动器 300").arg(pa5Reference));
    EXPECT_EQ(compare->item(0, Index(1)), nullptr);
    dlg->SetCompareFilter(Index(5), QString());
    EXPECT_EQ(compare->rowCount(), 1);
    EXPECT_EQ(compare->columnCount(), 1);
    dlg->SetCompareFilter(-1, QStringLiteral("pa-5"));
    ASSERT_EQ(compare->rowCount(), 1);
    EXPECT_TRUE(compare->verticalHeaderItem(0)->text().startsWith(QStringLiteral("PA-5 ")));

    // 下发参考 for drive 3 (the worker's line) and drive 5 (the gateway's process).
    QSignalSpy finished(dlg.get(), &CDlgPlant::DownloadFinished);
    serial.ClearLog();
    ASSERT_TRUE(dlg->StartDownload({Index(3), Index(5)}));
    ASSERT_TRUE(WaitUntil([&] { return finished.count() == 1; }));
    const QStringList summary = dlg->DownloadSummary();
    ASSERT_EQ(summary.size(), 2) << summary.join('\n').toStdString();
    for (const QString& line : summary)
        EXPECT_TRUE(line.contains(QStringLiteral("写入 1，校验 1，失败 0，与参考一致")))
            << line.toStdString();
    EXPECT_EQ(Writes(serial.Requests()).size(), 1u);
    EXPECT_TRUE(HasWrite(serial.Requests(), 5, pa5Reference));
    // The write is journaled with drive 3's address and the line, and its value before.
    const auto writes = log.Copy();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].slave, 3);
    EXPECT_EQ(writes[0].link, serial.Device());
    EXPECT_EQ(writes[0].before, 300);
    EXPECT_EQ(writes[0].written, pa5Reference);
    EXPECT_TRUE(writes[0].ok);
    // Drive 3 was written while the address in use went on naming the active drive.
    EXPECT_EQ(log.ActiveAtWrite(), std::vector<int>{1});
    ASSERT_TRUE(WaitForRound([&] { return Differs(3) == 0 && Differs(5) == 0; }));
    EXPECT_EQ(g_SerialSettings.SLAVE.load(), 1);
}

TEST_F(PlantWindowTest, ADriveThatStopsAnsweringIsShownAsNoReplyWhileTheOthersGoOn) {
    Scan();
    ASSERT_TRUE(
        WaitForRound([&] { return dlg->DriveView(Index(3)).state == PlantDriveView::State::Online; }));
    serial.Control("at 3 fault drop:0x1000");
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(
        WaitForRound([&] { return dlg->DriveView(Index(3)).state == PlantDriveView::State::NoReply; }));
    for (int a : {1, 7, 2, 5}) {
        EXPECT_EQ(dlg->DriveView(Index(a)).state, PlantDriveView::State::Online) << a;
        EXPECT_GE(dlg->DriveView(Index(a)).readAtMs, after) << a;
    }
    EXPECT_EQ(Cell(Index(3), 3), QStringLiteral("无应答"));
    // The cause is given in the window's words.
    EXPECT_EQ(Tip(Index(3), 3), QStringLiteral("无应答"));
    // The gateway gone: its drives are no reply, the serial line's still answer.
    gateway.Stop();
    ASSERT_TRUE(WaitForRound([&] {
        return dlg->DriveView(Index(2)).state == PlantDriveView::State::NoReply &&
               dlg->DriveView(Index(5)).state == PlantDriveView::State::NoReply;
    }));
    EXPECT_EQ(dlg->DriveView(Index(1)).state, PlantDriveView::State::Online);
    EXPECT_EQ(dlg->DriveView(Index(7)).state, PlantDriveView::State::Online);
    for (int a : {2, 5})
        EXPECT_TRUE(Tip(Index(a), 3).startsWith(QStringLiteral("无法连接 127.0.0.1:%1：").arg(tcpPort)))
            << a << ": " << Tip(Index(a), 3).toStdString();
}

TEST_F(PlantWindowTest, MakingADriveActiveMovesThePagesToItsAddress) {
    Scan();
    ParameterGroup pa{};
    const int pa5 = Pa("PA-5", &pa);
    serial.Control("at 7 set 5 222");
    // The pages' read of all parameters goes to the active drive: 1 at first.
    ASSERT_EQ(QueueIntRead(), 1);
    ASSERT_TRUE(WaitUntil([&] { return g_DriveValues.HasBeenRead(); }));
    EXPECT_NE(g_ParameterValues.Get(ParameterGroup::PA, pa5), 222);
    QSignalSpy changed(dlg.get(), &CDlgPlant::ActiveDriveChanged);
    ASSERT_TRUE(dlg->MakeActive(Index(7)));
    ASSERT_TRUE(WaitUntil([&] { return changed.count() == 1; }));
    EXPECT_EQ(changed.front().at(0).toString(), QStringLiteral("站号7"));
    EXPECT_EQ(changed.front().at(1).toInt(), 7);
    EXPECT_EQ(g_SerialSettings.SLAVE.load(), 7);
    EXPECT_EQ(dlg->ActiveDrive(), Index(7));
    EXPECT_FALSE(g_DriveValues.HasBeenRead()); // drive 1's record is gone
    ASSERT_EQ(QueueIntRead(), 1);
    ASSERT_TRUE(WaitUntil([&] { return g_ParameterValues.Get(ParameterGroup::PA, pa5) == 222; }));
    // The gateway's drive: the worker's link moves to the gateway.
    ASSERT_TRUE(dlg->MakeActive(Index(5)));
    ASSERT_TRUE(WaitUntil([&] { return changed.count() == 2; }));
    EXPECT_EQ(g_SerialSettings.SLAVE.load(), 5);
    EXPECT_EQ(dlg->ActiveDrive(), Index(5));
}

TEST_F(PlantWindowTest, ADamagedPlantFileIsRefusedWithItsLine) {
    Scan();
    const std::string dir = MakeTempDir();
    const QString path = QString::fromStdString(dir + "/line.xml");
    ASSERT_TRUE(dlg->SavePlantFile(path));
    std::string text = ReadFileText(path.toStdString());
    const auto at = text.find("<param name=\"PA-5\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 6, "<parm ");
    std::ofstream(path.toStdString(), std::ios::trunc) << text;
    const int line =
        static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n')) + 1;
    QStringList boxes;
    SetMessageSeamResponder([&](const SeamRequest& r) {
        boxes << r.text;
        return SeamAnswer{};
    });
    dlg->SetPlant(plant::Plant{});
    EXPECT_FALSE(dlg->OpenPlantFile(path));
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("第 %1 行，第 ").arg(line))) << boxes[0].toStdString();
    EXPECT_TRUE(dlg->CurrentPlant().drives.empty());
    // The file as saved opens whole.
    text.replace(at, 6, "<param ");
    std::ofstream(path.toStdString(), std::ios::trunc) << text;
    EXPECT_TRUE(dlg->OpenPlantFile(path));
    EXPECT_EQ(dlg->CurrentPlant().drives.size(), 5u);
    std::filesystem::remove_all(dir);
}

// The menu item in the program: 通讯(E) → 驱动器列表... opens the one window; 设为当前 there moves
// the program's pages to the drive and the caption names it.
class PlantMenuTest : public LinkStateFixture {
  protected:
    void TearDown() override {
        if (frame) frame->View()->ShutDownLink();
        frame.reset();
        doc.reset();
        sim.Stop();
        LinkStateFixture::TearDown();
    }
    SimulatorProcess sim;
    std::unique_ptr<CTavroDoc> doc;
    std::unique_ptr<CMainFrame> frame;
};

TEST_F(PlantMenuTest, TheItemEndsTheLinkMenuAndTheActiveDriveIsNamedInTheCaption) {
    ASSERT_TRUE(OpenSimulatorPort(sim, {"--slaves", "1,3"}));
    g_SerialPort.Close();
    doc = std::make_unique<CTavroDoc>();
    doc->OnNewDocument();
    frame = std::make_unique<CMainFrame>(doc.get());
    frame->View()->OnInitialUpdate();
    frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));

    EXPECT_EQ(ID_PLANT, 32811);
    QAction* item = frame->Action(ID_PLANT);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), QStringLiteral("驱动器列表..."));
    QMenu* menu = nullptr;
    for (QObject* o : item->associatedObjects())
        if (auto* m = qobject_cast<QMenu*>(o)) menu = m;
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), QStringLiteral("通讯(&E)"));
    EXPECT_EQ(menu->actions().back(), item);
    EXPECT_EQ(frame->PlantWindow(), nullptr) << "made on first use";
    item->trigger();
    CDlgPlant* window = frame->PlantWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isModal());
    item->trigger();
    EXPECT_EQ(frame->PlantWindow(), window);

    plant::Plant p;
    plant::PlantLink line;
    line.port = sim.Device();
    p.links.push_back(line);
    for (const auto& [address, label] : {std::pair{1, "X 轴"}, {3, "上料 2"}}) {
        plant::PlantDrive d;
        d.address = address;
        d.label = label;
        d.reference = ParameterSet::FactoryDefaults();
        p.drives.push_back(d);
    }
    window->SetPlant(p);
    ParameterGroup pa{};
    const int pa5 = Pa("PA-5", &pa);
    sim.Control("at 3 set 5 321");
    ASSERT_TRUE(window->MakeActive(1));
    // The caption names the drive beside the status text.
    ASSERT_TRUE(WaitUntil([&] {
        return frame->windowTitle().contains(QStringLiteral("[当前驱动器：上料 2（站号 3）]"));
    })) << frame->windowTitle().toStdString();
    EXPECT_TRUE(frame->windowTitle().startsWith(QStringLiteral("伺服控制器 - Melsa  ")))
        << frame->windowTitle().toStdString();
    EXPECT_EQ(g_SerialSettings.SLAVE.load(), 3);
    // The probe the switch queues reads the drive's parameters into the pages.
    ASSERT_TRUE(WaitUntil([&] { return g_ParameterValues.Get(ParameterGroup::PA, pa5) == 321; }));

    // The journal's list of changes shows the active drive's by default: rows of drives 1 and 3
    // are in the file, only drive 3's are listed.
    journal::Journal& j = journal::ProcessJournal();
    ASSERT_GT(j.RecordWrite(MakeChange(1000, "PA-5", 1, 2, journal::WriteSource::ToolCommand,
                                       journal::WriteResult::Written, 1)),
              0);
    ASSERT_GT(j.RecordWrite(MakeChange(1001, "PA-5", 3, 4, journal::WriteSource::ToolCommand,
                                       journal::WriteResult::Written, 3)),
              0);
    journal::ChangeFilter other;
    other.slave = 1;
    ASSERT_GT(j.CountChanges(other), 0);
    frame->Action(ID_JOURNAL)->trigger();
    CDlgJournal* log = frame->JournalWindow();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->AddressFilter()->value(), 3);
    EXPECT_EQ(log->ChangeFilter().slave, 3);
    const int listed = log->ChangesModel()->rowCount();
    ASSERT_GT(listed, 0);
    for (int r = 0; r < listed; ++r)
        EXPECT_EQ(log->ChangesModel()->Decoded(r).slave, 3) << "row " << r;
    // Another drive made active moves the open window's filter with it.
    ASSERT_TRUE(window->MakeActive(0));
    ASSERT_TRUE(WaitUntil([&] { return log->AddressFilter()->value() == 1; }));
    for (int r = 0; r < log->ChangesModel()->rowCount(); ++r)
        EXPECT_EQ(log->ChangesModel()->Decoded(r).slave, 1) << "row " << r;
}

// The tool's lines as the window reads them, labels with blanks included.
TEST(PlantToolOutputTest, LinesAreReadFromBothEnds) {
    struct Case {
        const char* line;
        bool ok;
        int address;
        const char* label;
        bool online;
        int alarm;
        bool valuesRead;
        int differs;
    };
    const Case cases[] = {
        {"3 X 轴 online alarm=0 differs=2", true, 3, "X 轴", true, 0, true, 2},
        {"7 上料 2 online alarm=59 differs=0", true, 7, "上料 2", true, 59, true, 0},
        {"2 站号2 offline alarm=- differs=-", true, 2, "站号2", false, 0, false, 0},
        {"12 online alarm=0 differs=1", true, 12, "", true, 0, true, 1}, // a drive without a label
        {"online alarm=0 differs=1", false, 0, "", false, 0, false, 0},
        {"5 a b sleeping alarm=0 differs=1", false, 0, "", false, 0, false, 0},
        {"  PA-5 reference=150 drive=300", false, 0, "", false, 0, false, 0},
        {"x 站号2 online alarm=0 differs=0", false, 0, "", false, 0, false, 0},
    };
    for (const Case& c : cases) {
        const auto s = plant::ParseStatusLine(c.line);
        ASSERT_EQ(s.has_value(), c.ok) << c.line;
        if (!s) continue;
        EXPECT_EQ(s->address, c.address) << c.line;
        EXPECT_EQ(s->label, c.label) << c.line;
        EXPECT_EQ(s->online, c.online) << c.line;
        EXPECT_EQ(s->alarm, c.alarm) << c.line;
        EXPECT_EQ(s->valuesRead, c.valuesRead) << c.line;
        EXPECT_EQ(s->differs, c.differs) << c.line;
    }
    const auto d = plant::ParseDifferenceLine("  PA-16 reference=1500 drive=-7");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->reference, 1500);
    EXPECT_EQ(d->drive, -7);
    EXPECT_FALSE(plant::ParseDifferenceLine("  PA-999 reference=1 drive=2"));
    EXPECT_FALSE(plant::ParseDifferenceLine("3 PA-5 reference=1 drive=2"));
    const auto w = plant::ParseDownloadLine("3 X 轴 written=2 verified=1 failed=1 differs");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->label, "X 轴");
    EXPECT_EQ(w->written, 2);
    EXPECT_EQ(w->verified, 1);
    EXPECT_EQ(w->failed, 1);
    EXPECT_EQ(w->result, "differs");
    EXPECT_FALSE(plant::ParseDownloadLine("3 PA-5 300 -> 150 verified"));
}

} // namespace
