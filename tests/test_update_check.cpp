// The update check: the main frame's answers to the library's outcomes, and the library itself
// against feeds in local files and on a loopback web server.
#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QLibrary>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "LinkStateFixture.h"
#include "SimulatorProcess.h"
#include "link/SerialLink.h"
#include "platform/IniFile.h"
#include "update/MTVersion.h"
#include "widgets/MessageSeam.h"
#include "shell/MainFrame.h"
#include "shell/TavroDoc.h"
#include "shell/TavroView.h"
#include "shell/UpdateCheck.h"

namespace {

// The frame's box texts, which must match its strings exactly: the rows below pair kQuestion with
// outcome 0 in a yes/no box, kNetwork with outcome 1 and kLatest with outcome 2.
const QString kQuestion = QStringLiteral("你已经关闭自动更新，是否立即打开？");
const QString kNetwork = QStringLiteral("网络错误连接失败，请检查本机是否联网！");
const QString kLatest = QStringLiteral("当前已经是最新版本了！");

// Each init hook call records whether it was manual and the frame it came from, and g_autoCalls
// records each value passed to the auto hook; SetUp clears both so every test starts empty.
std::vector<std::pair<bool, CMainFrame*>> g_initCalls;
std::vector<int32_t> g_autoCalls;

class FrameUpdateTest : public LinkStateFixture {
  protected:
    void SetUp() override {
        LinkStateFixture::SetUp();
        g_initCalls.clear();
        g_autoCalls.clear();
        // The hooks are installed before the frame is built, because building the frame already
        // makes the start-up (non-manual) check that the first test finds as g_initCalls[0].
        SetUpdateHooksForTesting([](bool manual, CMainFrame* f) { g_initCalls.emplace_back(manual, f); },
                                 [](int32_t value) { g_autoCalls.push_back(value); });
        doc = std::make_unique<CTavroDoc>();
        doc->OnNewDocument();
        frame = std::make_unique<CMainFrame>(doc.get());
    }
    void TearDown() override {
        // The link is shut down while the frame and its view still exist, and the hooks are
        // cleared only after the frame is gone.
        frame->View()->ShutDownLink();
        frame.reset();
        SetUpdateHooksForTesting(nullptr, nullptr);
        LinkStateFixture::TearDown();
    }
    std::unique_ptr<CTavroDoc> doc;
    std::unique_ptr<CMainFrame> frame;
};

TEST_F(FrameUpdateTest, FrameCreationChecksAutomaticallyAndTheMenuChecksByHand) {
    // Construction gives exactly one call, made with manual false and this frame; each trigger of
    // the menu action adds one manual call, so two triggers give three calls in all.
    ASSERT_EQ(g_initCalls.size(), 1u);
    EXPECT_FALSE(g_initCalls[0].first);
    EXPECT_EQ(g_initCalls[0].second, frame.get());
    frame->Action(ID_CHECK_VERSION)->trigger();
    frame->Action(ID_CHECK_VERSION)->trigger();
    ASSERT_EQ(g_initCalls.size(), 3u);
    EXPECT_TRUE(g_initCalls[1].first);
    EXPECT_TRUE(g_initCalls[2].first);
    EXPECT_EQ(frame->Action(ID_CHECK_VERSION)->text(), QStringLiteral("检查版本"));
}

// One row per outcome value handed to OnUpdateCheckResult; autoCalls lists the values the frame
// must pass to the auto hook for that answer.
struct OutcomeCase {
    uintptr_t outcome;
    int answer;  // the button the user presses, if a box shows
    QString box; // the box expected, empty for none
    int buttons; // its button set
    std::vector<int32_t> autoCalls;
};

TEST_F(FrameUpdateTest, EachOutcomeGetsItsAnswer) {
    // For outcome 0, answering no gives one auto call with 1 and answering yes gives none;
    // outcomes 1 and 2 show an OK box; outcome 3 and the all-bits-set value show nothing and call
    // nothing.
    const std::vector<OutcomeCase> cases = {
        {0, IDNO, kQuestion, MB_YESNO, {1}}, {0, IDYES, kQuestion, MB_YESNO, {}},
        {1, IDOK, kNetwork, MB_OK, {}},      {2, IDOK, kLatest, MB_OK, {}},
        {3, IDOK, QString(), 0, {}},         {static_cast<uintptr_t>(-1), IDOK, QString(), 0, {}},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "outcome " << c.outcome << " answer " << c.answer);
        g_autoCalls.clear();
        // A fresh recorder for each row answers the box from the queued value, so no request from
        // one row is counted in the next.
        CMessageSeamRecorder boxes;
        boxes.QueueBoxAnswer(c.answer);
        // The handler returns 0 for every outcome, whichever box it shows.
        EXPECT_EQ(frame->OnUpdateCheckResult(c.outcome, 0), 0);
        if (c.box.isEmpty()) {
            EXPECT_TRUE(boxes.Requests().empty());
        } else {
            ASSERT_EQ(boxes.Requests().size(), 1u);
            EXPECT_EQ(boxes.Requests()[0].text, c.box);
            // Only the low four bits, the button set, are compared, so other flags the frame adds
            // do not matter.
            EXPECT_EQ(boxes.Requests()[0].buttons & 0x0f, c.buttons);
        }
        EXPECT_EQ(g_autoCalls, c.autoCalls);
    }
}

// ---- the library ----

struct Answers {
    // window must stay the first member, as the static_assert below checks, because Post receives
    // a pointer to window and casts it back to the whole Answers.
    MTWindow window{};
    std::mutex mutex;
    std::vector<uintptr_t> outcomes;
    std::vector<unsigned> messages;

    // Post runs on the library's own thread, so both vectors are appended under the mutex and
    // always stay the same length.
    static void Post(MTWindow* self, unsigned message, uintptr_t wParam, intptr_t) {
        auto* answers = reinterpret_cast<Answers*>(self);
        std::lock_guard<std::mutex> lock(answers->mutex);
        answers->messages.push_back(message);
        answers->outcomes.push_back(wParam);
    }
    Answers() { window.post = &Post; }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return outcomes.size();
    }
    std::vector<uintptr_t> Outcomes() {
        std::lock_guard<std::mutex> lock(mutex);
        return outcomes;
    }
};
static_assert(offsetof(Answers, window) == 0);

class UpdateLibraryTest : public LinkStateFixture {
  protected:
    void SetUp() override {
        LinkStateFixture::SetUp();
        // The library is loaded from beside the test executable; if it fails to load, the
        // assertion message carries the loader's error text.
        library.setFileName(QString::fromStdString(GetExeDirectory()) + "/MTVersion.so");
        ASSERT_TRUE(library.load()) << library.errorString().toStdString();
        init = reinterpret_cast<MTUpdateInitFunction>(library.resolve("MTUpdateInit"));
        automatic = reinterpret_cast<MTUpdateAutoFunction>(library.resolve("MTUpdateAuto"));
        auto settings =
            reinterpret_cast<MTUpdateSettingsPathFunction>(library.resolve("MTUpdateSettingsPath"));
        ASSERT_TRUE(init && automatic && settings);
        dir = MakeTempDir();
        ini = dir + "/Melsa.ini";
        // Points the library at Melsa.ini in a fresh temporary folder, so every check reads its
        // FEED and AUTO keys from files these tests write. TearDown passes nullptr before the
        // folder is removed.
        settings(ini.c_str());
    }
    void TearDown() override {
        reinterpret_cast<MTUpdateSettingsPathFunction>(library.resolve("MTUpdateSettingsPath"))(nullptr);
        std::filesystem::remove_all(dir);
        LinkStateFixture::TearDown();
    }
    std::string WriteFeed(const char* text) {
        // Every call writes the same feed.txt, so each row replaces the previous row's feed.
        const std::string path = dir + "/feed.txt";
        QFile f(QString::fromStdString(path));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return path;
    }
    // Runs one check and waits for its single answer.
    std::optional<uintptr_t> CheckOnce(bool manual) {
        Answers answers;
        init(manual ? 1 : 0, 1, &answers.window);
        // Waits up to 30 s for the first posted answer; on time-out it returns nullopt, which
        // compares unequal to every expected outcome.
        if (!QTest::qWaitFor([&] { return answers.Count() > 0; }, 30000)) return std::nullopt;
        EXPECT_EQ(answers.messages[0], 5024u);
        return answers.Outcomes()[0];
    }

    QLibrary library;
    MTUpdateInitFunction init = nullptr;
    MTUpdateAutoFunction automatic = nullptr;
    std::string dir;
    std::string ini;
};

TEST_F(UpdateLibraryTest, ManualCheckAgainstFeeds) {
    struct FeedCase {
        const char* name;
        std::optional<const char*> feed; // file contents; none: no FEED key
        uintptr_t outcome;
    };
    // Outcome 1 comes from a missing or unusable feed, outcome 2 from an equal or older version
    // (0.9.7 against 1.0), and outcome 3 from a newer one (1.0.1). Comment lines and CRLF endings
    // are accepted, but trailing text after the version is not.
    const FeedCase cases[] = {
        {"no feed set", std::nullopt, 1},
        {"same version", "version=1.0\n", 2},
        {"older version", "# channel: stable\nversion=0.9.7\r\n", 2},
        {"newer version", "version=1.0.1\n", 3},
        {"no version line", "hello\n", 1},
        {"version with rubbish", "version=2.0beta\n", 1},
    };
    for (const FeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the settings file for each row keeps the previous row's FEED key out of the "no
        // feed set" row.
        std::filesystem::remove(ini);
        if (c.feed) {
            ASSERT_TRUE(WriteIniString(ini, "UPDATE", "FEED", WriteFeed(*c.feed)));
        }
        EXPECT_EQ(CheckOnce(true), c.outcome);
    }
    ASSERT_TRUE(WriteIniString(ini, "UPDATE", "FEED", dir + "/no-such-feed.txt"));
    EXPECT_EQ(CheckOnce(true), 1u);

    // A file address, and a path relative to the settings file's folder.
    const std::string feed = WriteFeed("version=1.0\n");
    ASSERT_TRUE(WriteIniString(ini, "UPDATE", "FEED",
                               QUrl::fromLocalFile(QString::fromStdString(feed)).toString().toStdString()));
    EXPECT_EQ(CheckOnce(true), 2u);
    // A bare name resolves against the settings file's folder, where WriteFeed left the
    // version=1.0 file, so the outcome is 2 again.
    ASSERT_TRUE(WriteIniString(ini, "UPDATE", "FEED", "feed.txt"));
    EXPECT_EQ(CheckOnce(true), 2u);
}

TEST_F(UpdateLibraryTest, FeedOnALoopbackWebServer) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QByteArray body = "version=1.0\n";
    bool answer = true;
    int connections = 0;
    // Counts every accepted connection: one from the first check, then one from each of the two
    // pending checks, hence the wait for 3.
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = server.nextPendingConnection();
        ++connections;
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
            // The server answers only when the chunk just read holds the blank line that ends the
            // headers, and only while answer is true; otherwise the request is held open.
            if (!socket->readAll().contains("\r\n\r\n") || !answer) return;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.serverPort()) + "/melsa/feed";
    ASSERT_TRUE(WriteIniString(ini, "UPDATE", "FEED", url));
    EXPECT_EQ(CheckOnce(true), 2u);

    // The call returns before the server has answered: the window is never held up.
    answer = false;
    Answers pending;
    // Both calls return at once: nothing has been posted when Count is read, because the server is
    // holding both requests.
    init(0 /* start-up */, 1, &pending.window);
    init(1, 1, &pending.window);
    EXPECT_EQ(pending.Count(), 0u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return connections == 3; }, 10000));
    // The server goes away (a retry finds nobody listening).
    server.close();
    for (QTcpSocket* s : server.findChildren<QTcpSocket*>())
        s->abort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pending.Count() > 0; }, 30000));
    EXPECT_EQ(CheckOnce(true), 1u);
    // Only the manual check answered its failure; the start-up check stays quiet.
    EXPECT_EQ(pending.Outcomes(), std::vector<uintptr_t>{1});
}

TEST_F(UpdateLibraryTest, AutomaticUpdatingSwitchedOff) {
    // With AUTO=0, the start-up check posts outcome 0 before init returns (Outcomes is read
    // without waiting) and has already set AUTO to 1.
    ASSERT_TRUE(WriteIniString(ini, "UPDATE", "AUTO", "0"));
    // The start-up check asks (at once, without a check) and switches it on unless declined.
    Answers first;
    init(0, 1, &first.window);
    EXPECT_EQ(first.Outcomes(), std::vector<uintptr_t>{0});
    EXPECT_EQ(ReadIniInt(ini, "UPDATE", "AUTO", -1), 1);
    // Declined: off again, and never asked again.
    automatic(1);
    EXPECT_EQ(ReadIniInt(ini, "UPDATE", "AUTO", -1), 0);
    Answers second;
    init(0, 1, &second.window);
    EXPECT_EQ(second.Count(), 0u);
    // A manual check still answers.
    EXPECT_EQ(CheckOnce(true), 1u);
    automatic(0);
    EXPECT_EQ(ReadIniInt(ini, "UPDATE", "AUTO", -1), 1);
}

// The whole road: the menu command, the library, its answer posted from its own thread, the
// frame's box.
TEST_F(UpdateLibraryTest, MenuCheckAnswersWithTheFramesBox) {
    CTavroDoc doc;
    doc.OnNewDocument();
    struct Case {
        const char* feed; // none: no FEED key
        QString box;
    };
    // A feed at version 1.0 gives the latest-version box, and no FEED key gives the network box.
    const Case cases[] = {{"version=1.0\n", kLatest}, {nullptr, kNetwork}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box.toStdString());
        std::filesystem::remove(ini);
        if (c.feed) {
            ASSERT_TRUE(WriteIniString(ini, "UPDATE", "FEED", WriteFeed(c.feed)));
        }
        CMessageSeamRecorder boxes;
        auto frame = std::make_unique<CMainFrame>(&doc);
        frame->Action(ID_CHECK_VERSION)->trigger();
        // The answer is posted from the library's thread and only becomes a box once the event
        // loop runs inside qWaitFor.
        EXPECT_TRUE(boxes.Requests().empty()); // the answer comes later, on the window's thread
        ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.Requests().empty(); }, 30000));
        EXPECT_EQ(boxes.BoxTexts(), QStringList{c.box});
        // As in the fixture, the link is shut down before the frame is destroyed.
        frame->View()->ShutDownLink();
        frame.reset();
    }
}

} // namespace
