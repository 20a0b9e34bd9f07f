/*
 * Parses and runs journal sync, the journal --team listing, and the quiet upload that follows a
 * recording command. Each path first resolves the server URL through team::ResolveUrl. A missing
 * or malformed URL gives exit code 2, except in the quiet upload, which only warns. Sync runs one
 * team::UploadSession pass with no deadline, --team pages through team::TeamReader results, and
 * UploadRecordedRows runs a pass bounded by a deadline. Callers ask IsTeamJournalCommand first,
 * because RunTeamJournalCommand sends anything that is not sync to the listing.
 */
#include "TeamCommands.h"

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <iostream>

#include "JournalCommands.h"
#include "journal/Journal.h"
#include "link/SerialLink.h"
#include "team/PgConnection.h"
#include "team/TeamReader.h"
#include "team/TeamSettings.h"
#include "team/Uploader.h"

namespace {

constexpr int kOk = 0, kFailed = 1, kBadInput = 2;

int Usage(const std::string& message) {
    std::cerr << "melsa-cli: " << message << "\n(see melsa-cli --help)\n";
    return kBadInput;
}

int Unreachable(const std::string& url, const std::string& why) {
    std::cerr << "melsa-cli: cannot reach the team journal " << team::UrlForDisplay(url) << ": " << why
              << "\n";
    return kFailed;
}

// The URL to use, or the exit code of a usage error in *rc.
std::string Url(const std::string& option, int* rc) {
    // An empty result is the only failure signal, and *rc is written only then. Callers set rc to
    // 0 first and return it when the URL comes back empty.
    const std::string url = team::ResolveUrl(option, SettingsFilePath());
    if (url.empty()) {
        *rc =
            Usage("no team journal: give --journal-url, MELSA_JOURNAL_URL or URL in [JOURNAL] of Melsa.ini");
        return {};
    }
    if (const std::string why = team::CheckUrl(url); !why.empty()) {
        *rc = Usage("bad team journal URL: " + why);
        return {};
    }
    return url;
}

// args[0] is the word sync itself, so options are read from index 1. --dry-run is the only option
// accepted; any other word ends with exit 2 before anything is read.
int Sync(const std::vector<std::string>& args, const std::string& journalPath, const std::string& option) {
    bool dryRun = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--dry-run")
            dryRun = true;
        else
            return Usage("unknown journal sync option " + args[i]);
    }
    const QString path = QString::fromStdString(journalPath);
    if (dryRun) {
        // Only the local journal is read: the server is not asked.
        std::string error;
        // A negative count means the local journal could not be read. On success the line still
        // says uploaded=0, so its format matches a real sync.
        const long long pending = team::PendingRows(path, &error);
        if (pending < 0) {
            std::cerr << "melsa-cli: cannot read the journal " << journalPath << ": " << error << "\n";
            return kFailed;
        }
        std::cout << "uploaded=0 pending=" << pending << "\n";
        return kOk;
    }
    int rc = kOk;
    const std::string url = Url(option, &rc);
    if (url.empty()) return rc;
    team::UploadSession session(path, url);
    const team::UploadOutcome out = session.Pass(std::nullopt, nullptr);
    // The counts line is printed before any error, so a script always gets it. A negative pending
    // count is shown as 0.
    std::cout << "uploaded=" << out.uploaded << " pending=" << std::max(out.pending, 0LL) << "\n";
    if (out.refused > 0)
        std::cerr << "melsa-cli: " << out.refused
                  << " rows cannot be read from the journal and are left out\n";
    // Checked before out.error: a server that was never reached goes through Unreachable with that
    // error text. An error after the server was reached is reported as a stopped upload.
    if (!out.reached) return Unreachable(url, out.error);
    if (!out.error.empty()) {
        std::cerr << "melsa-cli: the upload stopped: " << out.error << "\n";
        return kFailed;
    }
    return kOk;
}

// Unlike Sync, arguments are scanned from index 0, since --team may stand anywhere among the
// filters. It is skipped here because it only chose this command.
int Team(const std::vector<std::string>& args, const std::string& option) {
    team::TeamFilter filter;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as this option's value and moves i past it, so the loop never
        // reads the value as an option. Returns false when the option is last.
        const auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--team") {
            continue;
        } else if (a == "--since") {
            long long since = 0;
            if (!value(&v) || !ParseJournalTime(v, &since))
                return Usage(
                    "bad --since: give an ISO 8601 time with Z or an offset, e.g. 2026-12-17T08:00:00Z");
            filter.fromUtcMs = since;
        } else if (a == "--param") {
            if (!value(&v)) return Usage("--param needs a parameter name");
            filter.parameter = QString::fromStdString(v);
            if (!journal::IsParameterName(filter.parameter)) return Usage("unknown parameter " + v);
        } else if (a == "--engineer") {
            if (!value(&v)) return Usage("--engineer needs a NAME");
            filter.engineer = QString::fromStdString(v);
        } else if (a == "--station") {
            if (!value(&v)) return Usage("--station needs a NAME");
            filter.station = QString::fromStdString(v);
        } else if (a == "--address") {
            if (!value(&v)) return Usage("--address needs a bus address 1..247");
            char* end = nullptr;
            // Base 10 with the whole text consumed: "12" gives 12, "12x" leaves end at x, and "0"
            // or "300" fall outside 1..247. All failures give exit 2.
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 1 || n > 247) return Usage("--address takes 1 to 247");
            filter.slave = static_cast<int>(n);
        } else {
            return Usage("unknown journal --team option " + a);
        }
    }
    int rc = kOk;
    const std::string url = Url(option, &rc);
    if (url.empty()) return rc;
    team::TeamReader reader(url);
    if (!reader.Connect(std::chrono::seconds(10))) return Unreachable(url, reader.Error());
    // The local listing's line with the engineer and the station in front, newest first.
    constexpr int kPage = 1000;
    // Reads pages of 1000 rows by offset until a page comes back short. 2500 rows take queries at
    // 0, 1000 and 2000, the last returning 500; exactly 2000 rows need a third query that returns
    // none.
    for (int offset = 0;; offset += kPage) {
        QList<team::TeamChange> rows;
        if (!reader.Changes(filter, offset, kPage, &rows)) return Unreachable(url, reader.Error());
        for (const team::TeamChange& t : rows) {
            const journal::ChangeRecord& c = t.change;
            std::cout << journal::LocalTimeText(c.timeUtcMs).toStdString() << ' ' << t.engineer.toStdString()
                      << '@' << t.station.toStdString() << ' ' << c.link.toStdString() << ' ' << c.slave
                      << ' ' << c.parameter.toStdString() << ' '
                      << (c.before ? std::to_string(*c.before) : "?") << ' ' << c.written << ' '
                      << journal::SourceKey(c.source) << ' ' << journal::ResultKey(c.result);
            if (!c.cause.isEmpty()) std::cout << ": " << c.cause.toStdString();
            std::cout << '\n';
        }
        if (rows.size() < kPage) break;
    }
    return kOk;
}

} // namespace

bool IsTeamJournalCommand(const std::vector<std::string>& args) {
    return (!args.empty() && args[0] == "sync") ||
           std::find(args.begin(), args.end(), "--team") != args.end();
}

int RunTeamJournalCommand(const std::vector<std::string>& args, const std::string& journalPath,
                          const std::string& urlOption) {
    if (!args.empty() && args[0] == "sync") return Sync(args, journalPath, urlOption);
    return Team(args, urlOption);
}

void UploadRecordedRows(const std::string& journalPath, const std::string& urlOption,
                        std::chrono::milliseconds grace) {
    // Resolved like Url, but a missing URL returns silently and a bad one only warns, because the
    // command that recorded the rows has already finished its work.
    const std::string url = team::ResolveUrl(urlOption, SettingsFilePath());
    if (url.empty()) return;
    if (const std::string why = team::CheckUrl(url); !why.empty()) {
        std::cerr << "melsa-cli: warning: bad team journal URL (" << why << "); the rows recorded wait\n";
        return;
    }
    // Qt SQL finds its driver through the application object.
    static int argc = 1;
    static char name[] = "melsa-cli";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) static QCoreApplication app(argc, argv);
    const QString path = QString::fromStdString(journalPath);
    std::string error;
    // No pending rows and an unreadable journal (a negative count) both skip the upload without a
    // message.
    if (team::PendingRows(path, &error) <= 0) return;
    team::UploadSession session(path, url);
    const team::UploadOutcome out = session.Pass(team::Clock::now() + grace, nullptr);
    // Only an incomplete pass prints: the pending count clamped at 0, then the cause unless that
    // cause is "stopped".
    if (out.complete) return;
    std::cerr << "melsa-cli: " << std::max(out.pending, 0LL) << " journal rows wait for the team journal "
              << team::UrlForDisplay(url);
    if (!out.error.empty() && out.error != "stopped") std::cerr << " (" << out.error << ")";
    std::cerr << "; they go with the next upload\n";
}
