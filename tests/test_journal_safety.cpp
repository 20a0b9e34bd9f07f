// The journal when things go wrong: a process killed while a write is on the line, a journal
// locked by another process, damaged, on a read-only medium, deleted while recording, or holding
// values nothing valid would hold; and reads of all parameters that find nothing new.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "JournalFixture.h"
#include "JournalRecords.h"
#include "SimulatorProcess.h"
#include "journal/Journal.h"
#include "journal/JournalRecorder.h"
#include "journal/JournalSpool.h"
#include "drive/LinkRecorder.h"
#include "monitor/MonitorWords.h"
#include "parameters/Catalogue.h"

namespace {

using journal::ChangeRecord;
using journal::Journal;
using journal::WriteResult;

constexpr qint64 kStart = 1'800'000'000'000; // 2027-01-15T08:00:00Z

// Counts line breaks, so each listed row must end in one, and a last line without one is not
// counted.
int Lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Runs melsa-cli with these arguments on the journal file, in a folder of its own (a report
// lands there); prefix goes before it (another user).
CommandRun Cli(const QString& journalPath, const std::string& args, const std::string& prefix = "") {
    // A fresh folder per run, open to all so a tool run as another user can write its report
    // there; it is removed afterwards, keeping only the exit code and output.
    const std::string dir = MakeTempDir();
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    // MELSA_CLI_PATH must be a string literal, since it is joined to its neighbours at compile
    // time; the journal file is chosen through MELSA_JOURNAL.
    const CommandRun r = RunCommand("cd '" + dir + "' && " + prefix + "env MELSA_JOURNAL='" +
                                        journalPath.toStdString() + "' " MELSA_CLI_PATH " " + args,
                                    dir);
    std::filesystem::remove_all(dir);
    return r;
}

// Maps a parameter name to its register address through its catalogue group and row.
int Register(const char* parameter) {
    ParameterGroup g;
    int row = 0;
    EXPECT_TRUE(FindParameter(parameter, &g, &row)) << parameter;
    return RegisterAddress(g, row);
}

// Runs statements on the file directly, as anything else that writes SQLite might.
void Tamper(const QString& path, const QStringList& statements) {
    // A fixed connection name; the inner scope ends the QSqlDatabase and every QSqlQuery before
    // removeDatabase, and each statement is checked on its own so one failure still runs the rest.
    const QString name = QStringLiteral("test-tamper");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        for (const QString& sql : statements) {
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// A successful write as the link reports it, stamped kStart on a pseudo-terminal link, for feeding
// the recorder directly.
LinkWrite AWrite(const char* parameter, int32_t value) {
    LinkWrite w;
    w.timeUtcMs = kStart;
    w.link = "/dev/pts/9";
    ParameterGroup g;
    EXPECT_TRUE(FindParameter(parameter, &g, &w.row));
    w.group = static_cast<int>(g);
    w.written = value;
    w.ok = true;
    return w;
}

class SafetyTest : public testing::Test {
  protected:
    void SetUp() override {
        dir = QString::fromStdString(MakeTempDir());
        path = dir + QStringLiteral("/journal.sqlite");
    }
    void TearDown() override {
        // The health callback is cleared because tests capture locals by reference in it; owner
        // access is restored on the folder so it can be removed after a test narrowed its
        // permissions.
        sim.Stop();
        journal::SetJournalHealthCallback({});
        std::filesystem::permissions(dir.toStdString(), std::filesystem::perms::owner_all);
        QDir(dir).removeRecursively();
    }
    // A journal of 10 writes, 3 snapshots and 2 alarms, its connections closed.
    void MakeFixture(int changes = 10, int snapshots = 3, int alarms = 2) {
        // The Journal lives only in this scope, so its connections are closed before any tool run
        // opens the file.
        Journal j(path);
        QString error;
        ASSERT_TRUE(FillJournalFixture(j, changes, snapshots, alarms, kStart, &error)) << error.toStdString();
    }
    QString dir, path;
    SimulatorProcess sim;
};

// ---------------------------------------------------------------------------------------------
// Killed while a write is on the line

// Connections that open a new journal at the same moment (the window, the tool, the uploader) all
// record: the one that finds another turning the file to WAL waits for it instead of failing.
TEST(JournalOpenTest, ConnectionsOpeningANewJournalTogetherAllRecord) {
    // 30 rounds of 4 threads, each opening its own Journal on a file that does not exist yet.
    constexpr int kRounds = 30, kThreads = 4;
    int failures = 0;
    std::string lastError;
    for (int round = 0; round < kRounds; ++round) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("new.sqlite"));
        // Each thread counts itself in and spins until all four have, so their first writes, which
        // create the file, start together.
        std::atomic<int> ready{0};
        std::atomic<int> failed{0};
        std::mutex errorMutex;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                journal::Journal j(path);
                ++ready;
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                // A return of 0 counts as failing; the last error is copied under the mutex since
                // the threads share the string.
                if (j.RecordWrite(MakeChange(1000 + t, "PA-5", 1, 2, journal::WriteSource::GridEdit,
                                             journal::WriteResult::Verified, 1)) == 0) {
                    ++failed;
                    std::lock_guard<std::mutex> lock(errorMutex);
                    lastError = j.LastError().toStdString();
                }
            });
        for (auto& t : threads)
            t.join();
        failures += failed.load();
        journal::Journal check(path);
        // Each round the file must hold one row per thread that succeeded; with no failures
        // overall, four per round.
        EXPECT_EQ(check.CountChanges(journal::ChangeFilter{}), kThreads - failed.load()) << "round " << round;
    }
    EXPECT_EQ(failures, 0) << lastError;
}

TEST_F(SafetyTest, AWriteKilledOnTheLineStaysSentUntilTheNextReadSettlesIt) {
    struct Case {
        const char* meanwhile; // a control line for the drive after the kill, or ""
        WriteResult settled;
        const char* found;
    };
    // Nothing in between leaves 300 on the drive, so the read confirms the write; setting it back
    // to 150 makes the read find otherwise and mark it failed.
    const Case cases[] = {
        {"", WriteResult::Verified, "a later read found 300"},
        {"set 5 150", WriteResult::Failed, "a later read found 150"},
    };
    const int reg = Register("PA-5");
    // The fault option below names this register.
    ASSERT_EQ(reg, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meanwhile);
        // Each case starts with no journal rows.
        QFile::remove(path);
        // The drive stores the write at once and answers it 3 s later: the kill lands between. The
        // tool's read of the value before is answered at once.
        ASSERT_TRUE(sim.Start({"--fault", "late=3000:" + std::to_string(reg) + "/16"}));
        // Started without waiting, so the test can kill it once the write reaches the drive.
        const pid_t pid = StartCli(path, {"--port", sim.Device(), "set", "PA-5=300"});
        ASSERT_GT(pid, 0);
        // Waits until the simulator has logged the write of 300 to PA-5, so the kill falls after
        // the write was sent and before its late answer.
        ASSERT_TRUE(sim.WaitForRequests(
            [reg](const std::vector<SimRequest>& log) { return HasWrite(log, reg, 300); }));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // Confirms the tool was killed rather than ending on its own.
        ASSERT_TRUE(WIFSIGNALED(status));

        const CommandRun unknown = Cli(path, "journal");
        ASSERT_EQ(unknown.code, 0) << unknown.err;
        // 150 is the value the tool read before writing; the row stays sent with its outcome
        // unknown.
        EXPECT_NE(unknown.out.find(" PA-5 150 300 tool sent (outcome unknown)\n"), std::string::npos)
            << unknown.out;

        // The drive answers again once its late reply is out; then it holds what it holds.
        sim.Control("clear-faults");
        if (*c.meanwhile) sim.Control(c.meanwhile);
        const std::string holds = std::string("PA-5 ") + (*c.meanwhile ? "150" : "300") + "\n";
        ASSERT_TRUE(
            WaitUntil([&] { return Cli(path, "--port " + sim.Device() + " get PA-5").out == holds; }));
        const std::string file = dir.toStdString() + "/read.xml";
        // A read of all parameters into an XML file; after it the single row carries the settled
        // result and a cause naming the value found.
        const CommandRun read = Cli(path, "--port " + sim.Device() + " read " + file);
        ASSERT_EQ(read.code, 0) << read.err;
        Journal j(path, Journal::Access::ReadOnly);
        const QList<ChangeRecord> rows = j.Changes({}, 0, -1);
        ASSERT_EQ(rows.size(), 1) << j.LastError().toStdString();
        EXPECT_EQ(rows[0].result, c.settled);
        EXPECT_EQ(rows[0].cause.toStdString(), std::string("outcome was unknown; ") + c.found);
        // Stopped so the next case starts the simulator with its own fault.
        sim.Stop();
    }
}

// ---------------------------------------------------------------------------------------------
// Locked by another process

TEST_F(SafetyTest, ALockedJournalNeitherStallsNorLosesTheToolsWrites) {
    {
        // Creates the journal and closes it, so the file exists before the lock is taken.
        Journal j(path);
        ASSERT_TRUE(j.Open());
    }
    WriteLockHolder lock(path);
    ASSERT_TRUE(lock.Held());
    ASSERT_TRUE(sim.Start());
    // Four writes, each read first; the lock makes the tool spool its records without stalling or
    // warning.
    const CommandRun set = Cli(path, "--port " + sim.Device() + " set PA-5=300 PA-6=20 PA-7=100 P3-0=2");
    ASSERT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(set.err.find("warning"), std::string::npos) << set.err;
    EXPECT_EQ(Writes(sim.Requests()).size(), 4u);
    // The tool ended while the lock was held: its records wait in the spool.
    EXPECT_GT(journal::Spool(path).Pending(), 0);
    EXPECT_EQ(Journal(path, Journal::Access::ReadOnly).CountChanges({}), 0);

    lock.Release();
    // The next run, only a listing, finds all four rows and leaves the spool empty.
    const CommandRun list = Cli(path, "journal");
    ASSERT_EQ(list.code, 0) << list.err;
    EXPECT_EQ(Lines(list.out), 4) << list.out;
    // The tool read each value before writing it.
    for (const char* row : {" PA-5 150 300 tool verified\n", " PA-6 75 20 tool verified\n",
                            " PA-7 100 100 tool verified\n", " P3-0 1 2 tool verified\n"})
        EXPECT_NE(list.out.find(row), std::string::npos) << row << list.out;
    EXPECT_TRUE(journal::Spool(path).IsEmpty());
}

TEST_F(SafetyTest, WhileLockedEveryRecordWaitsInTheSpoolAndTheHealthSaysSo) {
    Journal j(path);
    ASSERT_TRUE(j.Open());
    journal::JournalRecorder recorder(j);
    std::vector<journal::JournalHealthState> told;
    // Every health change is appended; TearDown clears the callback before told goes out of scope.
    journal::SetJournalHealthCallback([&told](const journal::JournalHealthState& s) { told.push_back(s); });

    WriteLockHolder lock(path);
    ASSERT_TRUE(lock.Held());
    LinkMonitorRead before, now;
    before.timeUtcMs = kStart - 100;
    now.timeUtcMs = kStart;
    // Alarm code 13 arrives with a black box of two reads.
    now.words[kAlarmWord] = 13;
    recorder.AlarmChanged("/dev/pts/9", 1, 0, now, {before, now});
    const LinkWrite w = AWrite("PA-5", 300);
    // Two spool entries, the write sent and its result, beside the alarm.
    recorder.WriteDone(recorder.WriteSent(w), w);

    const journal::JournalHealthState locked = journal::JournalHealth();
    EXPECT_FALSE(locked.ok);
    EXPECT_EQ(locked.spooled, 3) << "the alarm, the write sent and its result";
    EXPECT_TRUE(locked.problem.contains(QStringLiteral("占用"))) << locked.problem.toStdString();
    ASSERT_FALSE(told.empty());
    // The last notice equals the state now.
    EXPECT_EQ(told.back(), locked);
    EXPECT_TRUE(Journal(path, Journal::Access::ReadOnly).Alarms().isEmpty());

    lock.Release();
    // Once the lock is gone, a retry moves the spool into the journal and the health returns to
    // its default state.
    EXPECT_EQ(recorder.RetrySpool(), 0);
    EXPECT_TRUE(journal::JournalHealth().ok);
    EXPECT_EQ(told.back(), journal::JournalHealthState{});
    Journal reader(path, Journal::Access::ReadOnly);
    const QList<journal::AlarmRecord> alarms = reader.Alarms();
    ASSERT_EQ(alarms.size(), 1);
    EXPECT_EQ(alarms[0].code, 13);
    // The black box holds the two reads passed with the alarm.
    EXPECT_EQ(reader.BlackBox(alarms[0].id).size(), 2u);
    const QList<ChangeRecord> rows = reader.Changes({}, 0, -1);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].written, 300);
    // The result stays Written, as WriteDone reported; no read has verified it.
    EXPECT_EQ(rows[0].result, WriteResult::Written);
}

TEST_F(SafetyTest, AMergeInterruptedBeforeTheSpoolWasEmptiedAppliesNothingTwice) {
    // A write with token 77 and its result, token 78, pointing back at it; a merge must apply each
    // token once.
    journal::RecordEntry write;
    write.kind = journal::RecordEntry::Kind::Write;
    write.token = 77;
    write.change = MakeChange(kStart, "PA-5", std::nullopt, 300, journal::WriteSource::ToolCommand,
                              WriteResult::Sent, 1);
    journal::RecordEntry result;
    result.kind = journal::RecordEntry::Kind::Result;
    result.token = 78;
    result.targetToken = 77;
    result.result = WriteResult::Written;
    const QString spoolPath = journal::Spool::PathFor(path);
    QByteArray lines = journal::EncodeSpoolEntry(write) + journal::EncodeSpoolEntry(result);
    {
        QFile f(spoolPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // A partial last line, as a crash mid-append would leave.
        f.write(lines + "{\"k\":0,\"t\":\"9\",\"time\":\"cut short"); // a line a crash cut short
    }
    Journal j(path);
    QString error;
    // The first merge applies both entries; the cut line ends up in the .rejected file checked at
    // the end.
    ASSERT_EQ(journal::Spool(path).Merge(j, 0, &error), 0) << error.toStdString();
    // As if the process had died after the commit, before emptying the spool.
    {
        QFile f(spoolPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(lines);
    }
    // The second merge finds both tokens already applied: still one row, with the result Written.
    ASSERT_EQ(journal::Spool(path).Merge(j, 0, &error), 0) << error.toStdString();
    const QList<ChangeRecord> rows = j.Changes({}, 0, -1);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].result, WriteResult::Written);
    EXPECT_TRUE(ReadFileText((spoolPath + QStringLiteral(".rejected")).toStdString()).find("cut short") !=
                std::string::npos)
        << "the malformed line is kept aside";
}

// ---------------------------------------------------------------------------------------------
// Damaged, read-only, deleted

TEST_F(SafetyTest, ADamagedJournalFailsEveryReadingCommandWithExit1) {
    // 5000 changes make the file big enough that its middle page holds data.
    MakeFixture(5000, 20, 3);
    {
        // One page in the middle of the file overwritten.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Half the size rounded down to a 4096-byte boundary: a 2,000,000-byte file gives 244 ×
        // 4096 = 999,424.
        const qint64 page = 4096, at = (f.size() / 2) / page * page;
        ASSERT_TRUE(f.seek(at));
        ASSERT_EQ(f.write(QByteArray(page, '\x5a')), page);
    }
    for (const char* command :
         {"journal", "journal --csv", "journal --param PA-5", "snapshots", "alarms", "report out.pdf"}) {
        const CommandRun r = Cli(path, command);
        EXPECT_EQ(r.code, 1) << command << ": " << r.err;
        EXPECT_NE(r.err.find("the journal is damaged"), std::string::npos) << command << ": " << r.err;
        // No row text on standard output: the commands fail before printing any rows.
        EXPECT_EQ(r.out.find("tool"), std::string::npos) << command << ": listed in part";
    }
}

TEST_F(SafetyTest, AReadOnlyCopyIsListedAndLeftAsItWas) {
    MakeFixture(30, 2, 1);
    const QString folder = dir + QStringLiteral("/handed-over");
    const QString copy = folder + QStringLiteral("/journal.sqlite");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::copy(path, copy));
    namespace fs = std::filesystem;
    // The copy becomes readable by all and writable by none, its folder enterable but not
    // writable, so no -wal, -shm or spool file can be made beside it.
    const auto readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const auto enterable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    fs::permissions(copy.toStdString(), readable);
    fs::permissions(folder.toStdString(), readable | enterable);
    fs::permissions(dir.toStdString(), fs::perms::owner_all | readable | enterable);
    // Permissions do not hold root back: as root, the tool runs as nobody.
    const std::string as = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const std::string before = ReadFileText(copy.toStdString());
    struct Case {
        const char* command;
        int lines; // -1: not counted (a catalogue name holds a line break)
    };
    for (const Case& c :
         {Case{"journal", 30}, Case{"journal --csv", -1}, Case{"snapshots", 2}, Case{"alarms", 1}}) {
        const CommandRun r = Cli(copy, c.command, as);
        EXPECT_EQ(r.code, 0) << c.command << ": " << r.err;
        if (c.lines >= 0) {
            EXPECT_EQ(Lines(r.out), c.lines) << c.command << ": " << r.out;
        }
        // The listing of the copy matches that of the writable original.
        EXPECT_EQ(r.out, Cli(path, c.command).out) << c.command << ": the same as the original lists";
    }
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 1) << "nothing made beside it";
    EXPECT_EQ(ReadFileText(copy.toStdString()), before);
}

TEST_F(SafetyTest, AJournalDeletedWhileRecordingIsStartedAnew) {
    Journal j(path);
    journal::JournalRecorder recorder(j);
    const LinkWrite first = AWrite("PA-5", 300);
    // One write goes in before the files vanish.
    recorder.WriteDone(recorder.WriteSent(first), first);
    ASSERT_EQ(j.CountChanges({}), 1);
    // The database and its WAL files are removed while the Journal stays open.
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
    const LinkWrite second = AWrite("PA-6", 20);
    // The next write recreates the journal from nothing, so it holds only PA-6.
    recorder.WriteDone(recorder.WriteSent(second), second);
    ASSERT_TRUE(QFile::exists(path));
    Journal fresh(path, Journal::Access::ReadOnly);
    const QList<ChangeRecord> rows = fresh.Changes({}, 0, -1);
    ASSERT_EQ(rows.size(), 1) << fresh.LastError().toStdString();
    EXPECT_EQ(rows[0].parameter, QStringLiteral("PA-6"));
    EXPECT_EQ(rows[0].result, WriteResult::Written);
}

// ---------------------------------------------------------------------------------------------
// Values nothing valid would hold

TEST_F(SafetyTest, ValuesThatCannotBeReadAreShownAsSuchAndTheRestIsListed) {
    MakeFixture(10, 3, 2);
    // One sample's worth of black box: an 8-byte time, then 4 bytes per monitor word, all zero
    // apart from the byte set below.
    QByteArray box(8 + 4 * journal::kJournalMonitorWords, '\0');
    box[7] = '\x80'; // a sample time of -2^63
    // Each kind of row is damaged: text in integer columns, a source outside the known ones, a
    // before value beyond 32 bits, a two-byte snapshot blob, and an outsized alarm code with that
    // black box.
    Tamper(path, {QStringLiteral("UPDATE changes SET written = 'abc' WHERE id = 3"),
                  QStringLiteral("UPDATE changes SET result = 'ok' WHERE id = 5"),
                  QStringLiteral("UPDATE changes SET source = 99, before = 5000000000 WHERE id = 7"),
                  QStringLiteral("UPDATE snapshots SET vals = x'0102' WHERE id = 3"),
                  QStringLiteral("UPDATE alarms SET code = 4000000, black_box = x'%1' WHERE id = 2")
                      .arg(QString::fromLatin1(box.toHex()))});
    struct Case {
        const char* command;
        int code;
        int lines;
        std::vector<const char*> shown;
    };
    // The CSV adds a header line, hence 11; the report writes nothing to standard output.
    const Case cases[] = {
        // Sources and results as the fixture cycles them: write 3 a cut, 5 a download, 7 verified.
        {"journal",
         0,
         10,
         {" unreadable cut verified\n", " download unreadable\n", " unreadable verified\n"}},
        {"journal --csv", 0, 11, {",unreadable,cut,verified,", ",download,unreadable,"}},
        {"snapshots", 0, 3, {"damaged\n"}},
        {"alarms", 0, 2, {"unreadable (alarm 2)\n"}},
        {"report out.pdf", 0, 0, {}},
    };
    for (const Case& c : cases) {
        const CommandRun r = Cli(path, c.command);
        EXPECT_EQ(r.code, c.code) << c.command << ": " << r.err;
        // Every row is still listed, the damaged fields marked rather than the command failing.
        EXPECT_EQ(Lines(r.out), c.lines) << c.command << ": " << r.out;
        for (const char* text : c.shown)
            EXPECT_NE(r.out.find(text), std::string::npos) << c.command << ": " << text << "\n" << r.out;
    }

    Journal j(path, Journal::Access::ReadOnly);
    const QList<journal::AlarmRecord> alarms = j.Alarms();
    // The first alarm listed is the tampered one, marked unreadable.
    ASSERT_EQ(alarms.size(), 2);
    EXPECT_FALSE(alarms[0].readable);
    EXPECT_TRUE(j.BlackBox(alarms[0].id).empty()) << "its one sample has a time no clock shows";
}

// ---------------------------------------------------------------------------------------------
// Reads that find nothing new

TEST_F(SafetyTest, AReadThatFindsTheSnapshotsValuesUnchangedIsOnlyNoted) {
    Journal j(path);
    // Every value is 7; the changed copy differs only at index 40.
    std::vector<int32_t> values(journal::kSnapshotValueCount, 7);
    std::vector<int32_t> changed = values;
    changed[40] = 8;
    struct Case {
        const char* what;
        const char* link;
        const std::vector<int32_t>* values;
        qint64 snapshots, unchanged;
    };
    // A read equal to the last snapshot on the same link is only counted as unchanged; another
    // link, a changed value, or a return to earlier values after a change each add a snapshot, so
    // the counts go 1/0, 1/1, 1/2, 2/2, 3/2, 4/2.
    const Case cases[] = {
        {"the first read", "/dev/pts/9", &values, 1, 0},
        {"the same values again", "/dev/pts/9", &values, 1, 1},
        {"and again", "/dev/pts/9", &values, 1, 2},
        {"the same values on another link", "tcp 10.0.0.5:502", &values, 2, 2},
        {"one value changed", "/dev/pts/9", &changed, 3, 2},
        {"back to the first values", "/dev/pts/9", &values, 4, 2},
    };
    qint64 time = kStart;
    for (const Case& c : cases) {
        // Each read is 1 s after the last; an id above 0 is expected whether the read was stored
        // or only noted.
        const qint64 id = j.RecordSnapshot(time += 1000, QString::fromLatin1(c.link), 1, *c.values);
        EXPECT_GT(id, 0) << c.what << ": " << j.LastError().toStdString();
        EXPECT_EQ(j.CountSnapshots(), c.snapshots) << c.what;
        EXPECT_EQ(j.CountUnchangedReads(), c.unchanged) << c.what;
    }
}

} // namespace
