// The window's side of the team journal: the switch "本机 / 团队" of 调试记录 (the team's list
// from the server, its filters, and the local list again with a note when the server cannot be
// reached) and the status bar's count of rows waiting to be uploaded.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <cstdlib>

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
    ASSERT_EQ(view->model(), sw->Model());
    EXPECT_EQ(sw->Model()->rowCount(), 3);
    EXPECT_EQ(window.ChangesCountLabel()->text(), QStringLiteral("团队共 3 条"));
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
        EXPECT_EQ(sw->Model()->rowCount(), c.rows) << c.engineer.toStdString() << " " << c.slave;
    }
    sw->SlaveFilter()->setValue(2);
    sw->EngineerFilter()->clear();
    emit sw->EngineerFilter()->editingFinished();
    EXPECT_EQ(sw->Model()->index(0, CTeamChangesModel::kWritten).data().toInt(), 20);

    sw->LocalButton()->click();
    EXPECT_NE(view->model(), sw->Model());
    EXPECT_EQ(view->model()->rowCount(), 4);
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
    EXPECT_TRUE(sw->LocalButton()->isChecked());
    EXPECT_NE(view->model(), sw->Model());
    EXPECT_EQ(view->model()->rowCount(), 1);
    EXPECT_EQ(sw->Note()->text(), QStringLiteral("无法连接团队服务器，显示本机记录。"));
    EXPECT_TRUE(sw->Note()->toolTip().contains(QStringLiteral("No such file or directory")))
        << sw->Note()->toolTip().toStdString();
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
