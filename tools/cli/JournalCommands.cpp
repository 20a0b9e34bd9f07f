/*
 * Parses and runs the journal, snapshots, alarms and report commands on a journal file, printing
 * results to standard output and returning 0, 1 or 2. RunJournalCommand first merges spooled
 * records into a writable journal. It then opens the journal read-only if the file exists and
 * read-write if not, and for an existing file larger than kOpenCheckBytes starts an integrity
 * check on a second connection in a thread. RunOn then dispatches to one Cmd function, which
 * parses all its options before opening the journal, so bad usage returns 2 without touching the
 * file. A failed background check turns any result other than 2 into 1 once the command has
 * finished.
 */
#include "JournalCommands.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QRegularExpression>

#include <cstdio>
#include <iostream>
#include <limits>
#include <thread>

#include "journal/Journal.h"
#include "journal/JournalSpool.h"
#include "ReportModule.h"

namespace {

// Exit codes; kBadInput survives a failed background check in RunJournalCommand, so a usage
// mistake is still reported as one.
constexpr int kOk = 0, kFailed = 1, kBadInput = 2;

// Returns kBadInput, so a parser can return the result of Usage directly.
int Usage(const std::string& message) {
    std::cerr << "melsa-cli: " << message << "\n(see melsa-cli --help)\n";
    return kBadInput;
}

// Used both when Open fails and when a query leaves LastError non-empty; always returns kFailed.
int JournalFailed(journal::Journal& j) {
    std::cerr << "melsa-cli: cannot read the journal " << j.FilePath().toStdString() << ": "
              << j.LastError().toStdString() << "\n";
    return kFailed;
}

std::string Utf8(const QString& text) {
    return text.toStdString();
}

// --since TIME: false (usage said) on a bad time.
bool TakeSince(const std::vector<std::string>& args, size_t* i, long long* since, int* rc) {
    // The TIME must be the next argument; without one, *rc gets the usage code for the caller to
    // return.
    if (*i + 1 >= args.size()) {
        *rc = Usage("--since needs a TIME");
        return false;
    }
    // ++*i consumes the TIME, so the caller's loop goes on with the argument after it rather than
    // taking the TIME as an option.
    const std::string& text = args[++*i];
    // For example "2026-12-17" alone fails, because ParseJournalTime needs a time of day and a
    // zone.
    if (!ParseJournalTime(text, since)) {
        *rc = Usage("bad --since '" + text +
                    "': give an ISO 8601 time with Z or an offset, e.g. 2026-12-17T08:00:00Z or "
                    "2026-12-17T16:00:00+08:00");
        return false;
    }
    return true;
}

// Builds a ChangeFilter from --since and --param (a repeated option replaces the earlier value),
// then writes either CSV or the listing to stdout.
int CmdJournal(journal::Journal& j, const std::vector<std::string>& args) {
    journal::ChangeFilter filter;
    bool csv = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--since") {
            long long since = 0;
            int rc = kOk;
            if (!TakeSince(args, &i, &since, &rc)) return rc;
            filter.fromUtcMs = since;
        } else if (a == "--param") {
            if (i + 1 >= args.size()) return Usage("--param needs a parameter name");
            filter.parameter = QString::fromStdString(args[++i]);
            // An unknown parameter name is rejected here, before the journal is opened.
            if (!journal::IsParameterName(filter.parameter)) return Usage("unknown parameter " + args[i]);
        } else if (a == "--csv") {
            csv = true;
        } else {
            return Usage("unknown journal option " + a);
        }
    }
    // The journal is opened only after every option has parsed.
    if (!j.Open()) return JournalFailed(j);
    QFile out;
    // Wraps the C stdout stream in a QFile, so the journal's writers, which take a QIODevice,
    // write straight to the terminal or pipe.
    if (!out.open(stdout, QIODevice::WriteOnly)) return JournalFailed(j);
    if (csv) {
        if (!j.ExportChangesCsv(filter, &out)) {
            // Flushes the rows already buffered to stdout before the error goes to stderr.
            out.flush();
            return JournalFailed(j);
        }
        return kOk;
    }
    // One line per write, newest first (Journal::ListChanges); a value the file holds that cannot
    // be read is shown as "unreadable", and the listing goes on.
    if (!j.ListChanges(filter, &out)) {
        out.flush();
        return JournalFailed(j);
    }
    out.flush();
    return kOk;
}

// Snapshots returns a list, so a failed query is detected through a non-empty LastError.
int CmdSnapshots(journal::Journal& j, const std::vector<std::string>& args) {
    if (!args.empty()) return Usage("snapshots takes no arguments");
    if (!j.Open()) return JournalFailed(j);
    const QList<journal::SnapshotInfo> list = j.Snapshots();
    if (!j.LastError().isEmpty()) return JournalFailed(j);
    // Newest first: id, time, link, address, and how many values differ from the factory
    // defaults.
    for (const journal::SnapshotInfo& s : list) {
        // An unreadable snapshot prints its id and kUnreadableKey, and the listing continues.
        if (!s.readable) {
            std::cout << s.id << ' ' << journal::kUnreadableKey << '\n';
            continue;
        }
        bool ok = false;
        // ok is false when the snapshot cannot be compared; the line then ends in "damaged" and
        // the count is not printed.
        const auto differing = j.DiffAgainstDefaults(s.id, &ok).size();
        std::cout << s.id << ' ' << Utf8(journal::LocalTimeText(s.timeUtcMs)) << ' ' << Utf8(s.link) << ' '
                  << s.slave << ' ';
        if (ok)
            std::cout << differing << " differ from the defaults\n";
        else
            std::cout << "damaged\n";
    }
    return kOk;
}

int CmdAlarms(journal::Journal& j, const std::vector<std::string>& args) {
    bool csv = false;
    // Without --since the lower bound is the smallest long long, so every alarm is listed; the CSV
    // export's upper bound is likewise the largest qint64.
    long long since = std::numeric_limits<long long>::min();
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--csv") {
            csv = true;
        } else if (args[i] == "--since") {
            int rc = kOk;
            if (!TakeSince(args, &i, &since, &rc)) return rc;
        } else {
            return Usage("unknown alarms option " + args[i]);
        }
    }
    if (!j.Open()) return JournalFailed(j);
    if (csv) {
        QFile out;
        if (!out.open(stdout, QIODevice::WriteOnly) ||
            !j.ExportAlarmsCsv(since, std::numeric_limits<qint64>::max(), &out))
            return JournalFailed(j);
        return kOk;
    }
    const QList<journal::AlarmRecord> alarms = j.Alarms(since);
    if (!j.LastError().isEmpty()) return JournalFailed(j);
    // Newest first: time, link, address, the code before and after, the alarm's name, and how
    // many monitor reads its black box holds.
    for (const journal::AlarmRecord& a : alarms) {
        if (!a.readable) {
            std::cout << journal::kUnreadableKey << " (alarm " << a.id << ")\n";
            continue;
        }
        std::cout << Utf8(journal::LocalTimeText(a.timeUtcMs)) << ' ' << Utf8(a.link) << ' ' << a.slave << ' '
                  << a.previousCode << " -> " << a.code;
        // Code 0 is printed as "no alarm"; for other codes the name comes from AlarmNameOf, and an
        // empty name is left out.
        const std::string name = a.code == 0 ? std::string("no alarm") : Utf8(journal::AlarmNameOf(a.code));
        if (!name.empty()) std::cout << ' ' << name;
        std::cout << " (" << a.sampleCount << " reads before)\n";
    }
    return kOk;
}

// Takes exactly one positional FILE and rejects any other option that starts with "--". The report
// is produced by a module loaded through LoadReportModule, whose write pointer is null when
// loading failed, with the reason in why.
int CmdReport(journal::Journal& j, const std::vector<std::string>& args) {
    std::string file;
    journal::ReportOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--since") {
            long long since = 0;
            int rc = kOk;
            if (!TakeSince(args, &i, &since, &rc)) return rc;
            options.fromUtcMs = since;
        } else if (args[i].rfind("--", 0) == 0) {
            return Usage("unknown report option " + args[i]);
        } else if (file.empty()) {
            file = args[i];
        } else {
            return Usage("report takes one FILE");
        }
    }
    if (file.empty()) return Usage("report needs a FILE.pdf");
    if (!j.Open()) return JournalFailed(j);
    std::string why;
    const ReportModule& module = LoadReportModule(&why);
    if (!module.write) {
        std::cerr << "melsa-cli: cannot write the report " << file << ": " << why << "\n";
        return kFailed;
    }
    // Zeroed, so it prints as empty text if the module writes nothing into it; its size is passed
    // as the limit.
    char error[1024] = {};
    // Passes the journal path as UTF-8 and options.fromUtcMs, which keeps the default of
    // ReportOptions when no --since was given.
    if (!module.write(j.FilePath().toUtf8().constData(), file.c_str(), options.fromUtcMs, error,
                      static_cast<int>(sizeof error))) {
        std::cerr << "melsa-cli: cannot write the report " << file << ": " << error << "\n";
        return kFailed;
    }
    return kOk;
}

} // namespace

bool IsJournalCommand(const std::string& command) {
    return command == "journal" || command == "snapshots" || command == "alarms" || command == "report";
}

bool JournalCommandNeedsFonts(const std::string& command) {
    return command == "report";
}

// The regular expression demands an explicit zone (Z or ±hh:mm) before Qt parses the text, because
// Qt::ISODateWithMs would read a time without an offset as local time. isValid still rejects a
// date such as "2026-13-01T00:00Z", which has the right form but no such month.
// "2026-12-17T16:00:00+08:00" gives the same milliseconds as "2026-12-17T08:00:00Z".
bool ParseJournalTime(const std::string& text, long long* utcMs) {
    // Static, so the pattern is compiled once per process.
    static const QRegularExpression form(
        QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d{1,3})?)?(Z|[+-]\d{2}:\d{2})$)"));
    const QString t = QString::fromStdString(text);
    if (!form.match(t).hasMatch()) return false;
    const QDateTime when = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!when.isValid()) return false;
    *utcMs = when.toMSecsSinceEpoch();
    return true;
}

namespace {
// Declared ahead so RunJournalCommand can call it; it is defined after that function.
int RunOn(journal::Journal& j, const std::string& command, const std::vector<std::string>& args);
} // namespace

int RunJournalCommand(const std::string& command, const std::vector<std::string>& args,
                      const std::string& path) {
    const QString file = QString::fromStdString(path);
    // Records a process kept in the spool while the journal was locked go in first, when the
    // journal can be written (not on a read-only copy).
    if (!journal::Spool(file).IsEmpty() && QFileInfo(file).isWritable()) {
        journal::Journal writer(file);
        writer.SetBusyTimeout(journal::kRecordBusyMs); // a journal still locked is listed as it is
        QString error;
        const int waiting = journal::Spool(file).Merge(writer, 1000, &error);
        if (waiting > 0)
            std::cerr << "melsa-cli: note: " << waiting << " records wait in "
                      << journal::Spool::PathFor(file).toStdString() << " (" << Utf8(error)
                      << "); they are not listed\n";
    }
    // An existing journal is only read: opened read-only (a copy on a read-only medium lists
    // too) and checked for damage first. A missing one is made, empty.
    const bool exists = QFileInfo::exists(file);
    // An existing file is opened ReadOnly and a missing one ReadWrite, so the missing journal gets
    // created.
    journal::Journal j(file,
                       exists ? journal::Journal::Access::ReadOnly : journal::Journal::Access::ReadWrite);
    // A large journal is checked while it is listed, on a connection of its own, so that the
    // first rows come at once: damage found fails the command after the listing.
    bool checked = true;
    QString damage;
    std::thread check;
    if (exists && QFileInfo(file).size() > journal::kOpenCheckBytes)
        check = std::thread([&file, &checked, &damage] {
            journal::Journal whole(file, journal::Journal::Access::ReadOnly);
            checked = whole.CheckIntegrity();
            if (!checked) damage = whole.LastError();
        });
    int rc = RunOn(j, command, args);
    // Joins before checked and damage are read, and so waits for the check even after a quick
    // usage error.
    if (check.joinable()) check.join();
    // Damage turns any result into kFailed except bad usage, which keeps code 2.
    if (!checked && rc != kBadInput) {
        std::cerr << "melsa-cli: cannot read the journal " << path << ": " << Utf8(damage) << "\n";
        rc = kFailed;
    }
    return rc;
}

namespace {

int RunOn(journal::Journal& j, const std::string& command, const std::vector<std::string>& args) {
    if (command == "journal") return CmdJournal(j, args);
    if (command == "snapshots") return CmdSnapshots(j, args);
    if (command == "alarms") return CmdAlarms(j, args);
    if (command == "report") return CmdReport(j, args);
    return Usage("unknown command " + command);
}

} // namespace
