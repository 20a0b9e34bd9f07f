// Captures and a locked journal: a capture the journal cannot take within the short wait waits
// beside it, synced, in its order, and is recorded whole once the journal is free; a waiting file
// that is not a whole capture is set aside, never recorded.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <filesystem>

#include "JournalRecords.h"
#include "SimulatorProcess.h"
#include "trace/TraceJournal.h"
#include "trace/TraceKeeper.h"

using namespace trace;

namespace {

// Tests put CaptureKeeper against a journal whose write lock WriteLockHolder holds. They check
// what Keep, Retry and Pending report, then read back what reached the journal through
// ListCaptures and LoadCapture. MadeCapture builds each capture from two channels and a chosen
// number of samples. The fixture opens a fresh journal in a temporary folder before each test and
// removes the folder afterwards. One test checks the pending-file encoding directly, and the last
// runs the command-line tool against a simulator.
StoredCapture MadeCapture(qint64 timeUtcMs, int samples) {
    StoredCapture s;
    s.timeUtcMs = timeUtcMs;
    s.link = QStringLiteral("/dev/ttyS1");
    s.slave = 2;
    std::string bad;
    EXPECT_TRUE(ParseChannelList("speed,current", &s.channels, &bad));
    s.trigger = QStringLiteral("none");
    s.lengthSeconds = 1;
    // Odd sample counts mark a capture as ended early, so 120 and 77 give one capture of each kind
    // and the round trip checks both values.
    s.endedEarly = samples % 2 == 1;
    s.data.span = CoveringSpan(s.channels);
    for (int i = 0; i < samples; ++i)
        s.data.samples.push_back({i * 6'500LL, std::vector<int32_t>(9, i - 40)});
    return s;
}

class CaptureKeeperTest : public testing::Test {
  protected:
    void SetUp() override {
        dir = QString::fromStdString(MakeTempDir());
        path = dir + QStringLiteral("/journal.sqlite");
        // The journal must open here, before any test locks, keeps into or lists it.
        journal::Journal j(path);
        ASSERT_TRUE(j.Open());
    }
    void TearDown() override { std::filesystem::remove_all(dir.toStdString()); }
    std::vector<StoredCapture> Listed() {
        QString why;
        auto list = ListCaptures(path, &why);
        // An empty why separates "nothing recorded" from a listing that failed, since both return
        // an empty list.
        EXPECT_TRUE(why.isEmpty()) << why.toStdString();
        return list;
    }
    QString dir, path;
};

TEST_F(CaptureKeeperTest, ALockedJournalKeepsTheCapturesBesideItUntilItIsFree) {
    CaptureKeeper keeper(path);
    const StoredCapture first = MadeCapture(1'765'000'000'000, 120),
                        second = MadeCapture(1'765'000'001'000, 77);
    WriteLockHolder lock(path);
    ASSERT_TRUE(lock.Held());
    for (const StoredCapture* s : {&first, &second}) {
        const CaptureKeeper::Outcome o = keeper.Keep(*s);
        // An id of 0 means the capture was not recorded; waiting must be true instead.
        EXPECT_EQ(o.id, 0);
        EXPECT_TRUE(o.waiting) << o.why.toStdString();
    }
    EXPECT_EQ(keeper.Pending(), 2);
    // Still locked: a retry records nothing and loses nothing.
    EXPECT_EQ(keeper.Retry().pending, 2);
    lock.Release();
    // Releasing the lock records nothing by itself; waiting captures move in only on the keeper's
    // next Retry or Keep.
    EXPECT_TRUE(Listed().empty());
    const CaptureKeeper::Outcome o = keeper.Retry();
    EXPECT_EQ(o.pending, 0);
    // The id reported is that of the newest capture recorded, which the check below matches
    // against the head of the newest-first list.
    EXPECT_GT(o.id, 0);
    EXPECT_EQ(keeper.Pending(), 0);
    // Both, in the order they were taken (the list is newest first), whole.
    const std::vector<StoredCapture> listed = Listed();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, o.id);
    // The order is reversed because second was taken 1,000 ms after first and the list is newest
    // first.
    const StoredCapture* made[2] = {&second, &first};
    for (size_t i = 0; i < 2; ++i) {
        QString why;
        const auto back = LoadCapture(path, listed[i].id, &why);
        ASSERT_TRUE(back) << why.toStdString();
        EXPECT_EQ(back->timeUtcMs, made[i]->timeUtcMs);
        EXPECT_EQ(back->endedEarly, made[i]->endedEarly);
        ASSERT_EQ(back->data.samples.size(), made[i]->data.samples.size());
        // Comparing the last sample shows the whole capture came back, not only its start.
        EXPECT_EQ(back->data.samples.back().words, made[i]->data.samples.back().words);
        EXPECT_EQ(back->data.samples.back().timeUs, made[i]->data.samples.back().timeUs);
    }
}

TEST_F(CaptureKeeperTest, TheNextCaptureTakesTheWaitingOnesFirst) {
    CaptureKeeper keeper(path);
    {
        WriteLockHolder lock(path);
        ASSERT_TRUE(lock.Held());
        // The lock lives only in this block, so the capture waits, and the journal is free once
        // the block ends.
        EXPECT_TRUE(keeper.Keep(MadeCapture(1'765'000'000'000, 10)).waiting);
    }
    // With the journal free, this Keep records the waiting capture first and then its own. The new
    // capture therefore heads the list and the older one follows.
    const CaptureKeeper::Outcome o = keeper.Keep(MadeCapture(1'765'000'005'000, 11));
    EXPECT_FALSE(o.waiting);
    EXPECT_EQ(o.pending, 0);
    const std::vector<StoredCapture> listed = Listed();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, o.id);
    EXPECT_EQ(listed[0].timeUtcMs, 1'765'000'005'000);
    EXPECT_EQ(listed[1].timeUtcMs, 1'765'000'000'000);
}

TEST_F(CaptureKeeperTest, AWaitingFileThatIsNotAWholeCaptureIsSetAside) {
    CaptureKeeper keeper(path);
    {
        WriteLockHolder lock(path);
        ASSERT_TRUE(keeper.Keep(MadeCapture(1'765'000'000'000, 30)).waiting);
    }
    // One waiting capture left exactly one file in the keeper's folder beside the journal.
    const QDir folder(CaptureKeeper::FolderFor(path));
    const QStringList files = folder.entryList(QDir::Files | QDir::NoDotAndDotDot);
    ASSERT_EQ(files.size(), 1);
    // Cut short, as a crash mid-write of a file not written atomically would leave it.
    QFile file(folder.filePath(files[0]));
    // Halving the file leaves its start intact, so only a check of its whole length can refuse it.
    ASSERT_TRUE(file.resize(file.size() / 2));
    const CaptureKeeper::Outcome o = keeper.Retry();
    EXPECT_EQ(o.pending, 0);
    EXPECT_EQ(o.id, 0);
    // Nothing is left waiting and nothing was recorded. The refused file is counted in setAside
    // and named in why.
    EXPECT_TRUE(o.why.contains(QStringLiteral("set aside"))) << o.why.toStdString();
    EXPECT_EQ(o.setAside, 1);
    EXPECT_TRUE(Listed().empty());
    // The damaged file is kept under a ".damaged" suffix rather than deleted.
    EXPECT_TRUE(QFile::exists(folder.filePath(files[0] + QStringLiteral(".damaged"))));
}

TEST(PendingCapture, EveryFieldSurvivesItsFileAndDamageIsRefused) {
    StoredCapture s = MadeCapture(1'765'000'000'000, 25);
    // These fields are set to values MadeCapture does not use, so the round trip proves each one
    // is stored.
    s.parameters = QStringLiteral("PA-5=60 PA-6=75");
    s.figures = QStringLiteral("rise_ms=1.0 overshoot_pct=2.0 settle_ms=none steady_error=0.0");
    s.preFraction = 0.3;
    s.trigger = QStringLiteral("speed>50");
    const QByteArray bytes = EncodePendingCapture(s);
    StoredCapture back;
    ASSERT_TRUE(DecodePendingCapture(bytes, &back));
    EXPECT_EQ(back.timeUtcMs, s.timeUtcMs);
    EXPECT_EQ(back.link, s.link);
    EXPECT_EQ(back.slave, s.slave);
    EXPECT_EQ(back.channels.size(), 2u);
    EXPECT_EQ(back.trigger, s.trigger);
    EXPECT_EQ(back.preFraction, s.preFraction);
    EXPECT_EQ(back.lengthSeconds, s.lengthSeconds);
    EXPECT_EQ(back.parameters, s.parameters);
    EXPECT_EQ(back.figures, s.figures);
    EXPECT_EQ(back.endedEarly, s.endedEarly);
    EXPECT_EQ(back.data.samples.size(), s.data.samples.size());
    // Every cut and a byte changed in the header are refused.
    for (qsizetype cut = 0; cut < bytes.size(); cut += 7)
        EXPECT_FALSE(DecodePendingCapture(bytes.left(cut), &back)) << cut;
    // A single extra byte is also refused, so decoding accepts only the exact length it wrote.
    QByteArray trailing = bytes + QByteArray(1, '\0');
    EXPECT_FALSE(DecodePendingCapture(trailing, &back));
    QByteArray magic = bytes;
    magic[0] = 'X';
    EXPECT_FALSE(DecodePendingCapture(magic, &back));
}

// The tool the same way: a trace taken while the journal is locked says where its capture went,
// and the next trace, once the journal is free, records it first.
TEST_F(CaptureKeeperTest, TheToolKeepsItsCaptureBesideALockedJournal) {
    SimulatorProcess sim;
    ASSERT_TRUE(sim.Start());
    const std::string tool = std::string(MELSA_CLI_PATH) + " --journal " + path.toStdString() + " --port " +
                             sim.Device() +
                             " --baud 115200 --timing reply trace --channels speed --length 0.3";
    const std::string folder = dir.toStdString();
    WriteLockHolder lock(path);
    ASSERT_TRUE(lock.Held());
    const CommandRun locked = RunCommand(tool, folder);
    EXPECT_EQ(locked.code, 0) << locked.err;
    EXPECT_NE(
        locked.err.find("the journal is locked by another program; the capture waits beside it (1 waiting)"),
        std::string::npos)
        << locked.err;
    // A new keeper on the same path sees the tool's waiting file, so the pending count lives on
    // disk, not in one object.
    EXPECT_EQ(CaptureKeeper(path).Pending(), 1);
    lock.Release();
    const CommandRun freed = RunCommand(tool, folder);
    EXPECT_EQ(freed.code, 0) << freed.err;
    // The second run reports its own capture as 2, after the waiting one was recorded first.
    EXPECT_NE(freed.err.find("capture=2 "), std::string::npos) << freed.err;
    EXPECT_EQ(CaptureKeeper(path).Pending(), 0);
    const std::vector<StoredCapture> listed = Listed();
    ASSERT_EQ(listed.size(), 2u);
    // The capture taken under the lock is the older one, second in the newest-first list.
    EXPECT_LT(listed[1].timeUtcMs, listed[0].timeUtcMs);
}

} // namespace
