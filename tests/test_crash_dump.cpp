// Crash dumps, end to end: a copy of the program crashes on purpose in a folder of its own, and
// the dump it leaves is opened with gdb.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <filesystem>
#include <set>
#include <string>

#include <unistd.h>

#include "SimulatorProcess.h"
#include "platform/CrashDump.h"

namespace {

namespace fs = std::filesystem;

struct ChildRun {
    bool finished = false;
    QProcess::ExitStatus status = QProcess::NormalExit;
    int code = 0;
    QString stderrText;
    QString error;
    std::set<std::string> namesDuring; // dump names possible for the seconds of the run
};

// Copies the crash child into dir, so that its "log" folder lands there.
void PrepareChild(const fs::path& dir) {
    const fs::path exe = dir / "melsa";
    fs::copy_file(MELSA_CRASH_CHILD_PATH, exe, fs::copy_options::overwrite_existing);
    // A port that does not exist: start-up tries it and goes on without a drive.
    QFile ini(QString::fromStdString((dir / "Melsa.ini").string()));
    EXPECT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[COM]\r\nCOM=1\r\nPORT=/nonexistent/tty\r\n");
    ini.close();
}

ChildRun RunPrepared(const fs::path& dir, const char* mode) {
    const fs::path exe = dir / "melsa";
    ChildRun run;
    const QDateTime before = QDateTime::currentDateTime();
    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(env);
    child.start(QString::fromStdString(exe.string()), {QString::fromLatin1(mode)});
    run.finished = child.waitForFinished(180000);
    const QDateTime after = QDateTime::currentDateTime();
    run.status = child.exitStatus();
    run.code = child.exitCode();
    run.stderrText = QString::fromLocal8Bit(child.readAllStandardError());
    run.error = child.errorString();
    for (QDateTime t = before.addSecs(-1); t <= after.addSecs(1); t = t.addSecs(1)) {
        const QDate d = t.date();
        const QTime c = t.time();
        run.namesDuring.insert(
            CrashDumpFileName(d.year(), d.month(), d.day(), c.hour(), c.minute(), c.second()));
    }
    return run;
}

ChildRun RunChild(const fs::path& dir, const char* mode) {
    PrepareChild(dir);
    return RunPrepared(dir, mode);
}

std::vector<fs::path> DumpsIn(const fs::path& logDir) {
    std::vector<fs::path> dumps;
    std::error_code ec;
    if (!fs::is_directory(logDir, ec)) return dumps;
    for (const auto& entry : fs::directory_iterator(logDir))
        dumps.push_back(entry.path());
    return dumps;
}

QString GdbBacktrace(const fs::path& exe, const fs::path& dump) {
    QProcess gdb;
    gdb.setProcessChannelMode(QProcess::MergedChannels);
    gdb.start(MELSA_GDB_PATH, {"-batch", "-nx", "-ex", "bt", "-ex", "thread apply all bt",
                               QString::fromStdString(exe.string()), QString::fromStdString(dump.string())});
    if (!gdb.waitForFinished(180000)) return QString();
    return QString::fromLocal8Bit(gdb.readAll());
}

struct CrashCase {
    const char* mode;
    const char* function; // must appear in the backtrace
    const char* signal;   // the signal gdb names
    const char* other;    // a function on another thread's stack
};

class CrashDumpTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashDumpTest, CrashLeavesADumpThatGdbUnwindsToTheCrashingFunction) {
    const CrashCase c = GetParam();
    const fs::path dir = MakeTempDir();
    const ChildRun run = RunChild(dir, c.mode);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, QProcess::CrashExit) << run.stderrText.toStdString();
    EXPECT_TRUE(run.stderrText.contains(QStringLiteral("crashing: %1").arg(c.mode)))
        << run.stderrText.toStdString();

    const auto dumps = DumpsIn(dir / "log");
    ASSERT_EQ(dumps.size(), 1u);
    const std::string name = dumps[0].filename().string();
    EXPECT_TRUE(run.namesDuring.count(name)) << name;

    const QString bt = GdbBacktrace(dir / "melsa", dumps[0]);
    EXPECT_TRUE(bt.contains(QLatin1String(c.function))) << bt.toStdString();
    EXPECT_TRUE(bt.contains(QStringLiteral("Program terminated with signal %1").arg(c.signal)))
        << bt.toStdString();
    EXPECT_TRUE(bt.contains(QLatin1String("#0 "))) << bt.toStdString();
    // The other threads are in the dump with their registers too.
    EXPECT_TRUE(bt.contains(QLatin1String(c.other))) << bt.toStdString();
    EXPECT_FALSE(bt.contains(QLatin1String("Couldn't find general-purpose registers"))) << bt.toStdString();
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, CrashDumpTest,
    ::testing::Values(CrashCase{"worker", "CrashingCommand::Execute", "SIGSEGV", "in main ("},
                      CrashCase{"window", "ThrowOnWindowThread", "SIGABRT",
                                "CSerialCommandPool::WorkerProc"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.mode); });

TEST(CrashDumpFolder, WithoutAWritableLogFolderTheProcessStillEnds) {
    // "log" taken by a plain file: no folder can be made there, even for root.
    const fs::path dir = MakeTempDir();
    {
        QFile blocker(QString::fromStdString((dir / "log").string()));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    ChildRun run = RunChild(dir, "worker");
    ASSERT_TRUE(run.finished) << run.error.toStdString() << run.stderrText.toStdString();
    EXPECT_EQ(run.status, QProcess::CrashExit);
    EXPECT_TRUE(fs::is_regular_file(dir / "log"));
    EXPECT_EQ(fs::file_size(dir / "log"), 0u);
    fs::remove_all(dir);

    // A folder the user may not write (root may write anywhere, so only for other users).
    if (geteuid() != 0) {
        const fs::path locked = MakeTempDir();
        PrepareChild(locked);
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        run = RunPrepared(locked, "worker");
        fs::permissions(locked, fs::perms::owner_all);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.status, QProcess::CrashExit);
        EXPECT_FALSE(fs::exists(locked / "log"));
        fs::remove_all(locked);
    }
}

TEST(CrashDumpFolder, ProgramThatDoesNotCrashLeavesNoDump) {
    const fs::path dir = MakeTempDir();
    const ChildRun run = RunChild(dir, "none");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, QProcess::NormalExit);
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(DumpsIn(dir / "log").empty());
    fs::remove_all(dir);
}

} // namespace
