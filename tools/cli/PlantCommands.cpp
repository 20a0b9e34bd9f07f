/*
 * Implements the plant subcommands. new probes addresses on one link and saves a plant file,
 * taking each answering drive's values as its reference; status, diff and download load a plant
 * file and act on its drives link by link. RunOverLinks runs RunLink in this process for a single
 * link or for --one-link N. Otherwise, outside Windows, it spawns one copy of the program per link
 * with --one-link, collects each child's stdout through a pipe and prints the outputs in link
 * order; on Windows the links are served in turn, with the serial port and TCP closed between
 * them. An interruption returns context.interruptedExit().
 */
#include "PlantCommands.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Passed to posix_spawn, so each child gets this process's environment.
extern char** environ;
#endif

#include "link/SerialLink.h"
#include "drive/SlaveList.h"
#include "link/TcpTransport.h"
#include "parameters/Catalogue.h"
#include "platform/NumberText.h"
#include "plant/PlantRounds.h"

namespace {

// Ordered so a larger code is worse; RunLinksInParallel and the Windows loop keep the largest.
enum Exit { kOk = 0, kFailed = 1, kBadInput = 2 };

const char* const kPlantUsage =
    "plant new PLANT.xml [--add|--replace] [--timeout MS] (with --port DEV, --tcp HOST[:PORT] or "
    "--rtu-over-tcp HOST:PORT and --slaves LIST), plant status PLANT.xml [--differences], plant diff "
    "PLANT.xml, "
    "plant download PLANT.xml --yes [--only ADDRESS,...]";

int Usage(const std::string& message) {
    std::cerr << "melsa-cli: " << message << "\n(usage: " << kPlantUsage << ")\n";
    return kBadInput;
}

// The address, then the label when there is one: address 3 with label "pump" gives "3 pump".
std::string DriveName(const plant::PlantDrive& d) {
    return std::to_string(d.address) + (d.label.empty() ? "" : " " + d.label);
}

// What one link's process is asked to do.
struct LinkJob {
    std::string op;           // status, diff, download
    std::set<int> only;       // download --only: the addresses chosen (empty: all)
    bool differences = false; // status --differences: each drive's differing rows below its line
};

// Runs op for the drives of one link, one after the other, in this process. Output to out.
int RunLink(const plant::Plant& p, int link, const LinkJob& job, const PlantCommandContext& context,
            std::ostream& out) {
    // Collects this link's drives, filtered by --only; when none are chosen the link is not opened
    // and the result is 0.
    std::vector<const plant::PlantDrive*> drives;
    for (const plant::PlantDrive& d : p.drives)
        if (d.link == link && (job.only.empty() || job.only.count(d.address))) drives.push_back(&d);
    if (drives.empty()) return kOk;
    std::string why;
    if (!plant::UseLink(p.links[static_cast<size_t>(link)], &why)) {
        // Every drive of a link that cannot be reached is offline; the other links go on.
        std::cerr << "melsa-cli: " << p.links[static_cast<size_t>(link)].Text() << ": " << why << "\n";
        // status and download print a placeholder line for each drive, so every drive appears in
        // the output; diff prints nothing for them.
        for (const auto* d : drives) {
            if (job.op == "status") out << DriveName(*d) << " offline alarm=- differs=-\n";
            if (job.op == "download") out << DriveName(*d) << " written=0 verified=0 failed=0 offline\n";
        }
        return kFailed;
    }
    int rc = kOk;
    for (const plant::PlantDrive* d : drives) {
        // Checked before each drive and again after the read, so an interruption returns before
        // the result of an interrupted read is printed.
        if (context.interrupted()) return context.interruptedExit();
        if (job.op == "status" || job.op == "diff") {
            const plant::DriveState s = plant::ReadDriveState(*d, true);
            if (context.interrupted()) return context.interruptedExit();
            // An offline or unreadable drive, or any difference, gives exit code 1; status still
            // prints the drive's line.
            if (!s.online || !s.valuesRead) {
                std::cerr << "melsa-cli: drive " << DriveName(*d) << ": " << s.failure << "\n";
                rc = kFailed;
            } else if (!s.differences.empty()) {
                rc = kFailed;
            }
            // For example "3 online alarm=0 differs=2"; alarm is "-" when the drive is offline,
            // and differs is "-" when its values were not read.
            if (job.op == "status") {
                out << DriveName(*d) << ' ' << (s.online ? "online" : "offline")
                    << " alarm=" << (s.online ? std::to_string(s.alarm) : "-")
                    << " differs=" << (s.valuesRead ? std::to_string(s.differences.size()) : "-") << '\n';
                if (job.differences)
                    for (const auto& diff : s.differences)
                        out << "  " << GetParameterRow(diff.group, diff.row).number
                            << " reference=" << diff.reference << " drive=" << diff.drive << '\n';
            } else {
                // diff prints one line per differing row: the address, the parameter number, the
                // reference value and the drive's value.
                for (const auto& diff : s.differences)
                    out << d->address << ' ' << GetParameterRow(diff.group, diff.row).number
                        << " reference=" << diff.reference << " drive=" << diff.drive << '\n';
            }
            // Flushed per drive, so the lines of finished drives reach stdout, or the parent's
            // pipe, even if the process is stopped later.
            out.flush();
            continue;
        }
        // download
        const plant::DownloadSummary s = plant::DownloadReference(
            *d, WriteSource::ToolCommand, [&](int, int) { return !context.interrupted(); });
        // A row that is neither verified nor carries a failure was never reached, because the
        // callback stopped the download.
        for (const plant::RowResult& r : s.rows) {
            if (!r.verified && r.failure.empty()) continue; // not reached (interrupted)
            out << d->address << ' ' << GetParameterRow(r.group, r.row).number << ' ' << r.before << " -> "
                << r.reference << ' ' << (r.verified ? "verified" : "failed: " + r.failure) << '\n';
        }
        // The rows already handled are printed before an interruption returns.
        if (context.interrupted()) return context.interruptedExit();
        if (!s.read) std::cerr << "melsa-cli: drive " << DriveName(*d) << ": " << s.failure << "\n";
        // "offline" when the drive's values could not be read; otherwise equal or differs by
        // s.equal.
        const char* result = !s.read ? "offline" : s.equal ? "equal" : "differs";
        // Counts the rows sent, which can differ from the verified count when a write does not
        // read back as expected.
        const auto written =
            std::count_if(s.rows.begin(), s.rows.end(), [](const auto& r) { return r.written; });
        out << DriveName(*d) << " written=" << written << " verified=" << s.Verified()
            << " failed=" << s.Failed() << ' ' << result << '\n';
        out.flush();
        if (!s.equal) rc = kFailed;
    }
    return rc;
}

#ifndef _WIN32
// One process per link: each runs this command for its own link (--one-link N) with its output on a
// pipe; the outputs are printed link after link once all are done, the exit code the worst.
int RunLinksInParallel(const plant::Plant& p, const std::vector<std::string>& args,
                       const PlantCommandContext& context) {
    // rc starts at kFailed, so a link whose process never started counts as failed.
    struct Child {
        pid_t pid = -1;
        int fd = -1;
        std::string out;
        int rc = kFailed;
    };
    // Indexed like p.links; the output and exit code of link i go in children[i].
    std::vector<Child> children(p.links.size());
    for (size_t i = 0; i < p.links.size(); ++i) {
        // The child's command line is self, --journal PATH if one is set, "plant", the original
        // arguments, then --one-link with the 1-based link number (index 1 gives "--one-link 2").
        std::vector<std::string> argv{context.self};
        if (!context.journalPath.empty()) {
            argv.push_back("--journal");
            argv.push_back(context.journalPath);
        }
        argv.push_back("plant");
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--one-link");
        argv.push_back(std::to_string(i + 1));
        // The pointers point into argv's strings, which live until posix_spawn has returned.
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) return kFailed;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout becomes the pipe's write end, and both original descriptors are
        // closed in the child so only stdout refers to the pipe.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        // The children take SIGINT, SIGTERM and SIGHUP themselves (this process blocks them for its
        // signal thread, and a spawned process inherits the mask).
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        pid_t pid = -1;
        const int err = posix_spawn(&pid, context.self.c_str(), &actions, &attr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        // On a spawn failure the child keeps pid -1 and rc kFailed; its link heading is still
        // printed later, with no output under it.
        if (err != 0) {
            ::close(fds[0]);
            std::cerr << "melsa-cli: cannot start a process for link " << i + 1 << "\n";
            continue;
        }
        children[i].pid = pid;
        children[i].fd = fds[0];
    }
    bool signalled = false;
    // Polls every open pipe with a 100 ms timeout, so an interruption is noticed within about that
    // time even when no child writes; the loop ends when all pipes are closed.
    for (;;) {
        std::vector<pollfd> polls;
        std::vector<size_t> owners;
        for (size_t i = 0; i < children.size(); ++i)
            if (children[i].fd >= 0) {
                polls.push_back({children[i].fd, POLLIN, 0});
                owners.push_back(i);
            }
        if (polls.empty()) break;
        // SIGTERM is sent once per child, however long the loop then runs.
        if (!signalled && context.interrupted()) {
            signalled = true; // each process ends its transaction, says what it did and exits
            for (const Child& c : children)
                if (c.pid > 0) ::kill(c.pid, SIGTERM);
        }
        // A failed poll (for instance one interrupted by a signal) just starts the next pass.
        if (::poll(polls.data(), polls.size(), 100) < 0) continue;
        for (size_t k = 0; k < polls.size(); ++k) {
            // POLLHUP and POLLERR are read too, so a finished child's pipe reaches the n == 0 case
            // and gets closed.
            if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Child& c = children[owners[k]];
            char buffer[4096];
            const ssize_t n = ::read(c.fd, buffer, sizeof buffer);
            if (n > 0) {
                c.out.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
    }
    int worst = kOk;
    for (size_t i = 0; i < children.size(); ++i) {
        Child& c = children[i];
        if (c.pid > 0) {
            int status = 0;
            // waitpid is retried on EINTR; a child ended by a signal rather than by exit counts as
            // kFailed.
            while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
            }
            c.rc = WIFEXITED(status) ? WEXITSTATUS(status) : kFailed;
        }
        std::cout << "link " << i + 1 << " " << p.links[i].Text() << ":\n" << c.out;
        if (c.rc > worst) worst = c.rc;
    }
    std::cout.flush();
    // After an interruption the interrupted exit code replaces the worst child code.
    if (signalled) return context.interruptedExit();
    return worst;
}
#endif

// args[0] is the operation and args[1] the plant path, so options start at index 2.
int RunOverLinks(const std::string& path, const std::vector<std::string>& args, const std::string& op,
                 const PlantCommandContext& context) {
    bool yes = false;
    std::optional<int> oneLink;
    LinkJob job{op, {}};
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        // --yes and --only are accepted only for download, and --differences only for status;
        // anything else falls through to the unknown-argument error.
        if (a == "--yes" && op == "download") {
            yes = true;
        } else if (a == "--only" && op == "download" && i + 1 < args.size()) {
            std::vector<int> only;
            std::string why;
            if (!ParseSlaveList(args[++i], &only, &why)) return Usage("bad --only: " + why);
            job.only.insert(only.begin(), only.end());
        } else if (a == "--differences" && op == "status") {
            job.differences = true;
        } else if (a == "--one-link" && i + 1 < args.size()) {
            long long n = 0;
            if (!ParseWholeInteger(args[++i], &n) || n < 1) return Usage("bad --one-link");
            oneLink = static_cast<int>(n - 1);
        } else {
            return Usage("unknown plant " + op + " argument " + a);
        }
    }
    // A download without --yes is refused before the plant file is even read.
    if (op == "download" && !yes) return Usage("plant download writes to the drives; add --yes to send");
    plant::Plant p;
    std::string why;
    if (!plant::LoadPlant(path, &p, &why)) {
        std::cerr << "melsa-cli: " << path << ": " << why << "; nothing sent\n";
        return kBadInput;
    }
    // Each --only address must belong to some drive of the plant, on any link.
    for (const int a : job.only) {
        const bool known = std::any_of(p.drives.begin(), p.drives.end(),
                                       [a](const plant::PlantDrive& d) { return d.address == a; });
        if (!known) return Usage("--only: no drive at address " + std::to_string(a) + " in " + path);
    }
    if (oneLink) {
        if (*oneLink >= static_cast<int>(p.links.size())) return Usage("bad --one-link");
        return RunLink(p, *oneLink, job, context, std::cout);
    }
    // With a single link no child process is spawned.
    if (p.links.size() == 1) return RunLink(p, 0, job, context, std::cout);
#ifndef _WIN32
    return RunLinksInParallel(p, args, context);
#else
    // Here the links are served one after the other.
    int worst = kOk;
    for (size_t i = 0; i < p.links.size(); ++i) {
        std::cout << "link " << i + 1 << " " << p.links[i].Text() << ":\n";
        worst = std::max(worst, RunLink(p, static_cast<int>(i), job, context, std::cout));
        // Closes both kinds of connection before the next link, whichever kind the previous link
        // used.
        g_SerialPort.Close();
        TcpClose();
    }
    return worst;
#endif
}

// args[1] is the plant path; --timeout is the probe wait in ms, 100 by default and limited to
// 1..60000.
int PlantNew(const std::vector<std::string>& args, const PlantCommandContext& context) {
    const std::string path = args[1];
    bool add = false, replace = false;
    long long timeout = 100;
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--add")
            add = true;
        else if (args[i] == "--replace")
            replace = true;
        else if (args[i] == "--timeout" && i + 1 < args.size()) {
            if (!ParseWholeInteger(args[++i], &timeout) || timeout < 1 || timeout > 60000)
                return Usage("--timeout takes 1 to 60000 ms");
        } else
            return Usage("unknown plant new argument " + args[i]);
    }
    if (add && replace) return Usage("give --add or --replace, not both");
    if (!context.hasLink)
        return Usage("plant new needs the link: --port DEV, --tcp HOST[:PORT] or --rtu-over-tcp HOST:PORT");
    if (context.slaves.empty()) return Usage("plant new needs the addresses to look at: --slaves LIST");
    plant::Plant p;
    std::error_code ec;
    // u8path reads the path as UTF-8; the error_code overload returns false on error instead of
    // throwing.
    const bool exists = std::filesystem::exists(std::filesystem::u8path(path), ec);
    // An existing file is changed only with --add, which loads it first, or with --replace, which
    // starts from an empty plant and overwrites it.
    if (exists && !add && !replace)
        return Usage(path +
                     " exists; --add adds this link's drives to it, --replace writes a new plant over it");
    if (exists && add) {
        std::string why;
        if (!plant::LoadPlant(path, &p, &why)) {
            std::cerr << "melsa-cli: " << path << ": " << why << "; nothing changed\n";
            return kBadInput;
        }
    }
    // The link is reused if the plant already has it, otherwise appended; its index is stored in
    // each new drive.
    int link = p.FindLink(context.link);
    if (link < 0) {
        link = static_cast<int>(p.links.size());
        p.links.push_back(context.link);
    }
    std::string why;
    if (!plant::UseLink(context.link, &why)) {
        std::cerr << "melsa-cli: " << why << "\n";
        return kFailed;
    }
    int found = 0;
    int rc = kOk;
    for (const int address : context.slaves) {
        if (context.interrupted()) return context.interruptedExit();
        // Addresses that do not answer within the timeout are skipped; a drive already on this
        // link is reported but not added again.
        if (!plant::ProbeAddress(address, static_cast<int>(timeout))) continue;
        if (p.FindDrive(link, address) >= 0) {
            std::cout << address << " already in the plant\n";
            continue;
        }
        plant::PlantDrive d;
        d.link = link;
        d.address = address;
        d.label = "站号" + std::to_string(address);
        // Selects the drive's address before its values are read.
        plant::UseAddress(address);
        if (!plant::ReadAllValues(&d.reference, &why)) {
            if (context.interrupted()) return context.interruptedExit();
            std::cerr << "melsa-cli: drive " << address
                      << " answers, but its parameters cannot be read: " << why << "; left out\n";
            rc = kFailed;
            continue;
        }
        // Sets every row's supplied flag to true, sized to each group's RowCount, so all values
        // read form the reference.
        for (int g = 0; g < kParameterGroupCount; ++g)
            d.reference.supplied[g].assign(static_cast<size_t>(RowCount(static_cast<ParameterGroup>(g))),
                                           true);
        std::cout << address << ' ' << d.label << " added\n" << std::flush;
        p.drives.push_back(std::move(d));
        ++found;
    }
    // Nothing is written when no drive answered and no read failed, unless --add was given for an
    // existing file; that file is saved even so.
    if (found == 0 && rc == kOk && !(exists && add)) {
        std::cerr << "melsa-cli: no drive answered; " << path << " not written\n";
        return kFailed;
    }
    // The plant is saved even when some drives were left out; those failures still make the exit
    // code 1.
    if (!plant::SavePlant(path, p, &why)) {
        std::cerr << "melsa-cli: " << path << ": cannot be written: " << why << "\n";
        return kFailed;
    }
    return rc;
}

} // namespace

// args[0] is the operation and args[1] the plant file. Only new takes the link and addresses from
// the command line; the others refuse them because they take them from the file.
int RunPlantCommand(const std::vector<std::string>& args, const PlantCommandContext& context) {
    if (args.size() < 2) return Usage("plant takes new, status, diff or download and a PLANT.xml");
    const std::string& op = args[0];
    if (op == "new") return PlantNew(args, context);
    if (!context.slaves.empty() || context.hasLink)
        return Usage("plant " + op + " takes its links and addresses from the plant file");
    if (op == "status" || op == "diff" || op == "download") return RunOverLinks(args[1], args, op, context);
    return Usage("unknown plant command " + op);
}
