// Parameter writes made by hand, for tests that fill a journal directly, and a journal held by
// another program.
#pragma once

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>
#include <cstdint>
#include <optional>

#include "SimulatorProcess.h"
#include "journal/Journal.h"
#include "parameters/Catalogue.h"

// A write of the catalogued parameter ("PA-5") to slave on /dev/pts/9 at time (UTC ms); the
// journal names the parameter from its group and row.
inline journal::ChangeRecord MakeChange(qint64 time, const char* parameter, std::optional<int32_t> before,
                                        int32_t written, journal::WriteSource source,
                                        journal::WriteResult result, int slave) {
    journal::ChangeRecord c;
    c.timeUtcMs = time;
    c.link = QStringLiteral("/dev/pts/9");
    c.slave = slave;
    ParameterGroup g;
    int row = 0;
    EXPECT_TRUE(FindParameter(parameter, &g, &row)) << parameter;
    c.group = static_cast<int>(g);
    c.row = row;
    c.before = before;
    c.written = written;
    c.source = source;
    c.result = result;
    return c;
}

// How many writes the journal holds once each is complete: -1 while one is still "sent" (its
// request on the line, or its outcome not yet recorded).
inline qint64 CompleteWrites(journal::Journal& j) {
    const QList<journal::ChangeRecord> rows = j.Changes({}, 0, -1);
    const bool open = std::any_of(rows.begin(), rows.end(), [](const journal::ChangeRecord& c) {
        return c.result == journal::WriteResult::Sent;
    });
    return open ? -1 : rows.size();
}

// Another connection to the file holding a write transaction open, as another process would.
class WriteLockHolder {
  public:
    explicit WriteLockHolder(const QString& path) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kName);
            db.setDatabaseName(path);
            if (!db.open()) return;
            QSqlQuery q(db);
            m_held = q.exec(QStringLiteral("BEGIN IMMEDIATE"));
        }
    }
    ~WriteLockHolder() { Release(); }
    bool Held() const { return m_held; }
    void Release() {
        {
            QSqlDatabase db = QSqlDatabase::database(kName, false);
            if (db.isOpen()) {
                QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
                db.close();
            }
        }
        QSqlDatabase::removeDatabase(kName);
        m_held = false;
    }

  private:
    static inline const QString kName = QStringLiteral("test-lock-holder");
    bool m_held = false;
};

// Starts melsa-cli with these arguments in the background, recording into the journal at
// journalPath, its output discarded; its process id.
inline pid_t StartCli(const QString& journalPath, const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("MELSA_JOURNAL", journalPath.toLocal8Bit().constData(), 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<std::string> all = {MELSA_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        ExecProgram(all);
    }
    return pid;
}
