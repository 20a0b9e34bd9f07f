// The recording of the monitor stream: the lines it writes, every read handed over by the link
// (from another thread, as the worker does) ends up in the file, and a file that cannot be
// created or written is reported.
#include "monitor/MonitorRecorder.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QStringList>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SimulatorProcess.h"

namespace {

class MonitorRecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = MakeTempDir();
        Clear();
    }
    void TearDown() override {
        Clear();
        std::filesystem::remove_all(dir);
    }
    static void Clear() {
        for (auto& word : g_MonitorBlock)
            word = 0;
    }
    QString Path(const char* name) const { return QString::fromStdString(dir + "/" + name); }
    static QStringList Lines(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return {};
        QString text = QString::fromUtf8(file.readAll());
        QStringList lines = text.split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
        return lines;
    }

    std::string dir;
};

TEST_F(MonitorRecorderTest, HeaderAndLinesHaveTheColumnsOfTheToolsCsv) {
    EXPECT_EQ(CMonitorRecorder::HeaderLine(),
              QByteArray("time,电机转速,当前位置,位置指令,位置偏差,电机转矩,电机电流,控制方式,当前温度,"
                         "速度指令,转矩指令,一转中转子绝对位置,输入端子状态,输出端子状态,编码器输入信号,"
                         "主电路母线电压值,报警代码,逻辑芯片版本号,继电器吸合状态,运行状态,外部电压状态,"
                         "绝对位置"));
    MonitorSample sample;
    sample.time = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(QDateTime(QDate(2026, 12, 17), QTime(9, 5, 7, 42)).toMSecsSinceEpoch()));
    sample.words[0] = -1500; // speed
    sample.words[9] = 1;     // speed mode
    sample.words[10] = 253;  // 25.3 degrees
    sample.words[15] = 5;    // inputs I0 and I2
    sample.words[19] = 13;   // alarm
    const QList<QByteArray> fields = CMonitorRecorder::SampleLine(sample).split(',');
    ASSERT_EQ(fields.size(), 1 + kStatusRowCount);
    EXPECT_EQ(fields[0], "2026-12-17T09:05:07.042");
    EXPECT_EQ(fields[1], "-1500");
    EXPECT_EQ(fields[7], "1");
    EXPECT_EQ(fields[8], "25.3");
    EXPECT_EQ(fields[12], "00000101");
    EXPECT_EQ(fields[16], "13");
}

// Reads come from another thread while the recorder writes; every one is in the file, in order.
TEST_F(MonitorRecorderTest, EveryReadOfTheLinkBecomesOneLineInOrder) {
    CMonitorRecorder recorder;
    const QString path = Path("run.csv");
    ASSERT_TRUE(recorder.Start(path));
    EXPECT_TRUE(recorder.IsRecording());
    constexpr int kReads = 3000;
    std::thread worker([] {
        for (int i = 0; i < kReads; ++i) {
            g_MonitorBlock[0] = i;
            NotifyMonitorRead();
        }
    });
    worker.join();
    // Lines are in the file while the recording goes on, without a stop.
    ASSERT_TRUE(WaitUntil([&] { return recorder.RowsWritten() == kReads; }));
    EXPECT_EQ(Lines(path).size(), kReads + 1);
    recorder.Stop();
    EXPECT_FALSE(recorder.IsRecording());
    NotifyMonitorRead(); // after the stop: not recorded

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.peek(3) == QByteArray("\xEF\xBB\xBF")) << "UTF-8 mark for spreadsheet programs";
    const QStringList lines = Lines(path);
    ASSERT_EQ(lines.size(), kReads + 1);
    EXPECT_EQ(lines[0].toUtf8(), CMonitorRecorder::HeaderLine()); // the UTF-8 mark is not part of the text
    QDateTime previous;
    for (int i = 0; i < kReads; ++i) {
        const QStringList fields = lines[i + 1].split(QLatin1Char(','));
        ASSERT_EQ(fields.size(), 1 + kStatusRowCount) << i;
        ASSERT_EQ(fields[1], QString::number(i)) << "line " << i + 1;
        const QDateTime time = QDateTime::fromString(fields[0], QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
        ASSERT_TRUE(time.isValid()) << fields[0].toStdString();
        if (previous.isValid()) {
            ASSERT_LE(previous, time);
        }
        previous = time;
    }

    // A new recording into the same file starts it afresh.
    ASSERT_TRUE(recorder.Start(path));
    NotifyMonitorRead();
    recorder.Stop();
    EXPECT_EQ(Lines(path).size(), 2);
    EXPECT_EQ(recorder.RowsWritten(), 1);
}

TEST_F(MonitorRecorderTest, FileThatCannotBeCreatedOrWrittenDoesNotStart) {
    struct Case {
        const char* what;
        QString path;
    };
    const Case cases[] = {
        {"folder that does not exist", Path("missing/run.csv")},
        {"a folder", QString::fromStdString(dir)},
        {"a device that takes no bytes", QStringLiteral("/dev/full")},
    };
    for (const Case& c : cases) {
        CMonitorRecorder recorder;
        EXPECT_FALSE(recorder.Start(c.path)) << c.what;
        EXPECT_FALSE(recorder.IsRecording()) << c.what;
        NotifyMonitorRead(); // nobody listens
    }
}

// The file stops taking bytes in the middle of a recording (here: the process's file size limit,
// as a full disk would): the failure is reported once, the recording keeps what was written.
TEST_F(MonitorRecorderTest, WriteFailureIsReportedOnceAndEndsTheWriting) {
    const QString path = Path("full.csv");
    std::atomic<int> failures{0};
    CMonitorRecorder recorder;
    ASSERT_TRUE(recorder.Start(path, [&] { ++failures; }));
    const qint64 header = QFile(path).size();

    FileSizeLimit limit(header + 1000);

    for (int i = 0; i < 200; ++i) {
        NotifyMonitorRead();
        if (i % 20 == 0) WaitUntil([&] { return recorder.RowsWritten() > 0 || recorder.Failed(); });
    }
    const bool failed = WaitUntil([&] { return recorder.Failed(); }, std::chrono::seconds(10));
    for (int i = 0; i < 50; ++i)
        NotifyMonitorRead(); // after the failure nothing is tried any more
    recorder.Stop();
    limit.Lift();

    ASSERT_TRUE(failed);
    EXPECT_EQ(failures.load(), 1);
    EXPECT_FALSE(recorder.IsRecording());
    const QStringList lines = Lines(path);
    EXPECT_LE(QFile(path).size(), header + 1000);
    EXPECT_GE(lines.size(), recorder.RowsWritten() + 1); // a line cut short by the limit may follow
}

} // namespace
