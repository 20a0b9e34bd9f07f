// The window's side of the team journal: the switch "本机 / 团队" of 调试记录 (the team's list
// from the server, read off the window's thread, its filters, and the local list again with a
// note when the server cannot be reached) and the status bar's count of rows waiting to be
// uploaded.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "PgCluster.h"
#include "journal_ui/DlgJournal.h"
#include "journal/Journal.h"
#include "journal/JournalOrigin.h"
#include "journal_ui/TeamJournalSwitch.h"
#include "shell/TeamUploadWatch.h"
#include "team/Uploader.h"

namespace {

journal::ChangeRecord Write(int slave, int row, int32_t value) {
    journal::ChangeRecord c;
    c.link = QStringLiteral("/dev/ttyUSB0");
    c.slave = slave;
    c.group = 2;
    c.row = row;
    c.written = value;
    c.source = WriteSource::GridEdit;
    c.result = journal::WriteResult::Written;
    return c;
}

// MELSA_JOURNAL_URL for the lifetime of one test.
struct UrlInEnvironment {
    explicit UrlInEnvironment(const std::string& url) { setenv("MELSA_JOURNAL_URL", url.c_str(), 1); }
    ~UrlInEnvironment() { unsetenv("MELSA_JOURNAL_URL"); }
};

// Waits until the team list's reads have come back (the read thread answers by a queued call).
bool Settled(CTeamJournalSwitch* sw) {
    return QTest::qWaitFor([sw] { return !sw->IsReading(); }, 60000);
}

// A server that accepts connections and never says a word: a socket that listens on 127.0.0.1
// and accepts nothing (the system completes the connections). Closing it resets them.
class SilentServer {
  public:
    SilentServer() {
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_socket < 0 || bind(m_socket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(m_socket, 8) != 0 ||
            getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~SilentServer() { Close(); }
    void Close() {
        if (m_socket >= 0) close(m_socket);
        m_socket = -1;
    }
    int Port() const { return m_port; }

  private:
    int m_socket = -1;
    int m_port = 0;
};

} // namespace

TEST(TeamWindow, TeamListFiltersAndFallsBackWhenUnreachable) {
    std::string why;
    const std::string url = FreshDatabase(&why);
    if (url.empty()) GTEST_SKIP() << "no PostgreSQL server could be started for this test: " << why;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("station.sqlite"));
    journal::Journal j(path);
    for (int slave : {1, 2, 3})
        ASSERT_NE(j.RecordWrite(Write(slave, 4, slave * 10)), 0);
    team::UploadSession session(path, url);
    ASSERT_EQ(session.Pass(std::nullopt, nullptr).uploaded, 3);
    // One more row only this PC has.
    ASSERT_NE(j.RecordWrite(Write(1, 5, 99)), 0);

    const UrlInEnvironment env(url);
    CDlgJournal window(j);
    window.show();
    CTeamJournalSwitch* sw = window.TeamSwitch();
    ASSERT_NE(sw, nullptr);
    ASSERT_TRUE(sw->TeamButton()->isEnabled());
    QTableView* view = sw->parentWidget()->findChild<QTableView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->model()->rowCount(), 4) << "this PC's list first";

    sw->TeamButton()->click();
    ASSERT_TRUE(Settled(sw));
    ASSERT_EQ(view->model(), sw->Model());
    EXPECT_EQ(sw->Model()->rowCount(), 3);
    EXPECT_EQ(window.ChangesCountLabel()->text(), QStringLiteral("团队共 3 条"));
    EXPECT_TRUE(sw->ExportNote()->isVisible()) << "the team list says what the export holds";
    EXPECT_EQ(sw->ExportNote()->text(), QStringLiteral("（导出 CSV 与调试报告使用本机记录）"));
    EXPECT_EQ(sw->Model()->index(0, CTeamChangesModel::kEngineer).data().toString(), journal::Engineer());
    EXPECT_EQ(sw->Model()->headerData(CTeamChangesModel::kStation, Qt::Horizontal).toString(),
              QStringLiteral("工位"));

    struct Case {
        QString engineer;
        int slave;
        int rows;
    };
    for (const Case& c : {Case{QString(), 2, 1}, Case{journal::Engineer(), 0, 3},
                          Case{QStringLiteral("nobody-here"), 0, 0}}) {
        sw->EngineerFilter()->setText(c.engineer);
        emit sw->EngineerFilter()->editingFinished();
        sw->SlaveFilter()->setValue(c.slave);
        ASSERT_TRUE(Settled(sw));
        EXPECT_EQ(sw->Model()->rowCount(), c.rows) << c.engineer.toStdString() << " " << c.slave;
    }
    sw->SlaveFilter()->setValue(2);
    sw->EngineerFilter()->clear();
    emit sw->EngineerFilter()->editingFinished();
    ASSERT_TRUE(Settled(sw));
    EXPECT_EQ(sw->Model()->index(0, CTeamChangesModel::kWritten).data().toInt(), 20);

    sw->LocalButton()->click();
    EXPECT_NE(view->model(), sw->Model());
    EXPECT_EQ(view->model()->rowCount(), 4);
    EXPECT_FALSE(sw->ExportNote()->isVisible());
}

TEST(TeamWindow, UnreachableServerIsSaidAndTheLocalListStays) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("station.sqlite"));
    journal::Journal j(path);
    ASSERT_NE(j.RecordWrite(Write(1, 4, 10)), 0);
    const std::string url =
        "postgresql://melsa_admin@" + QUrl::toPercentEncoding(dir.path()).toStdString() + ":5432/nothing";
    const UrlInEnvironment env(url);
    CDlgJournal window(j);
    CTeamJournalSwitch* sw = window.TeamSwitch();
    QTableView* view = sw->parentWidget()->findChild<QTableView*>();
    sw->TeamButton()->click();
    ASSERT_TRUE(Settled(sw));
    EXPECT_TRUE(sw->LocalButton()->isChecked());
    EXPECT_NE(view->model(), sw->Model());
    EXPECT_EQ(view->model()->rowCount(), 1);
    EXPECT_EQ(sw->Note()->text(), QStringLiteral("无法连接团队服务器，显示本机记录。"));
    EXPECT_TRUE(sw->Note()->toolTip().contains(QStringLiteral("No such file or directory")))
        << sw->Note()->toolTip().toStdString();
}

// A server that accepts and stays silent: the window goes on answering while the read waits, a
// newer filter's read takes the place of the one waiting (whose late answer is dropped), and when
// the server goes away the window says so and shows this PC's list.
TEST(TeamWindow, SilentServerNeverHoldsTheWindow) {
    SilentServer server;
    ASSERT_NE(server.Port(), 0);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("station.sqlite"));
    journal::Journal j(path);
    ASSERT_NE(j.RecordWrite(Write(1, 4, 10)), 0);
    const UrlInEnvironment env("postgresql://melsa_admin@127.0.0.1:" + std::to_string(server.Port()) +
                               "/nothing");
    CDlgJournal window(j);
    window.show();
    CTeamJournalSwitch* sw = window.TeamSwitch();
    QTableView* view = sw->parentWidget()->findChild<QTableView*>();
    // Each read waits for the server far longer than the test: only closing it ends the wait.
    sw->SetConnectTime(std::chrono::minutes(10));
    QSignalSpy answers(sw, &CTeamJournalSwitch::ReadFinished);

    sw->TeamButton()->click();
    EXPECT_TRUE(sw->IsReading());
    EXPECT_FALSE(sw->Busy()->isHidden());
    EXPECT_EQ(window.ChangesCountLabel()->text(), QStringLiteral("正在读取团队记录…"));
    EXPECT_EQ(view->model(), sw->Model());
    bool handled = false;
    QTimer::singleShot(0, &window, [&handled] { handled = true; });
    ASSERT_TRUE(QTest::qWaitFor([&handled] { return handled; }, 60000));
    EXPECT_TRUE(sw->IsReading()) << "the window answers while the server has not";

    // A newer filter: the read waiting is cut short and its answer dropped; the new one waits.
    sw->EngineerFilter()->setText(QStringLiteral("someone"));
    emit sw->EngineerFilter()->editingFinished();
    ASSERT_TRUE(QTest::qWaitFor([&answers] { return answers.size() >= 1; }, 60000));
    EXPECT_FALSE(answers.at(0).at(0).toBool()) << "the first filter's answer is not shown";
    EXPECT_TRUE(sw->TeamButton()->isChecked());
    EXPECT_TRUE(sw->Note()->text().isEmpty()) << sw->Note()->text().toStdString();
    EXPECT_TRUE(sw->IsReading());

    server.Close();
    ASSERT_TRUE(Settled(sw));
    EXPECT_EQ(sw->Note()->text(), QStringLiteral("无法连接团队服务器，显示本机记录。"));
    EXPECT_TRUE(sw->LocalButton()->isChecked());
    EXPECT_TRUE(sw->Busy()->isHidden());
    EXPECT_EQ(view->model()->rowCount(), 1);
    EXPECT_NE(view->model(), sw->Model());
    EXPECT_EQ(window.ChangesCountLabel()->text(), QStringLiteral("共 1 条"));
}

TEST(TeamWindow, StatusFieldCountsTheRowsWaiting) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("station.sqlite"));
    journal::Journal j(path);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(j.RecordWrite(Write(1, 4, i)), 0);
    const std::string url =
        "postgresql://melsa_admin@" + QUrl::toPercentEncoding(dir.path()).toStdString() + ":5432/nothing";
    QLabel field;
    field.hide();
    CTeamUploadWatch watch(&field, path, url);
    EXPECT_FALSE(field.isHidden()) << "shown when a server is set";
    const QString expected = QStringLiteral("待上传 3 条（团队服务器无法连接）");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            watch.Refresh();
            return field.text() == expected;
        },
        20000))
        << field.text().toStdString();
    EXPECT_TRUE(field.toolTip().contains(QStringLiteral("No such file or directory")));

    QLabel unset;
    unset.hide();
    CTeamUploadWatch none(&unset, path, std::string());
    EXPECT_TRUE(unset.isHidden()) << "no server set: no field";
}
