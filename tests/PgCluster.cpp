/*
 * Runs a throwaway PostgreSQL server for tests and hands out connection URLs to it. Create finds
 * the server binaries, makes a temporary folder, runs initdb through Run, rewrites pg_hba.conf and
 * calls Start. The destructor stops a running server at once and deletes the folder. Run forks
 * each tool, as nobody when the process is root, and keeps a tail of the tools' log in m_error
 * when a tool fails. TestServerUrl holds one cluster per process behind a mutex unless
 * MELSA_TEST_PG_URL is set, and FreshDatabase makes a uniquely named database on that server.
 */
#include "PgCluster.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A set, non-empty variable wins. Otherwise each /usr/lib/postgresql/<version>/bin holding initdb
// is collected, and the last in string order is taken: 14 and 16 give .../16/bin. A missing folder
// sets ec and leaves the list empty, giving an empty path.
std::string FindBin() {
    if (const char* bin = std::getenv("MELSA_PG_BIN"); bin && *bin) return bin;
    std::error_code ec;
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
        if (std::filesystem::exists(entry.path() / "bin" / "initdb"))
            found.push_back((entry.path() / "bin").string());
    std::sort(found.begin(), found.end());
    return found.empty() ? std::string() : found.back();
}

// Only slashes are percent-encoded, so the folder can stand as a URL's host: /tmp/melsa-pg-ab12
// becomes %2Ftmp%2Fmelsa-pg-ab12. libpq reads a host beginning with a slash as a Unix socket
// directory.
std::string Encode(const std::string& path) {
    std::string out;
    for (char c : path)
        out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
}

} // namespace

PgCluster::PgCluster() = default;

PgCluster::~PgCluster() {
    // Immediate mode stops without waiting for sessions to end. remove_all takes an error code so
    // that it never throws from the destructor.
    if (m_running) Run({m_bin + "/pg_ctl", "stop", "-D", m_folder + "/data", "-m", "immediate", "-w"});
    if (!m_folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
}

bool PgCluster::Run(const std::vector<std::string>& command) {
    std::vector<std::string> full;
    // The server refuses to run as root: it runs as nobody then.
    if (geteuid() == 0) full = {"runuser", "-u", "nobody", "--"};
    full.insert(full.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (std::string& s : full)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    // The argv pointers point into full's strings, which stay alive in the child until exec
    // replaces it.
    const pid_t pid = fork();
    if (pid < 0) {
        m_error = "fork failed";
        return false;
    }
    if (pid == 0) {
        // The server's output goes to its log; the tools' to nowhere.
        const std::string log = m_folder + "/tools.log";
        // If the log cannot be opened, the child keeps the parent's output.
        if (FILE* f = std::fopen(log.c_str(), "a")) {
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
        }
        // execvp searches PATH, which runuser needs; 127 marks a failed exec.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    // waitpid is repeated when a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A non-zero exit or death by signal counts as failure. Each tool appends to the same
    // tools.log, so only its last 600 characters go into m_error.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(m_folder + "/tools.log");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        m_error = command[0] + " failed: " + text.substr(text.size() > 600 ? text.size() - 600 : 0);
        return false;
    }
    return true;
}

bool PgCluster::Create() {
    m_bin = FindBin();
    if (m_bin.empty()) {
        m_error = "no PostgreSQL server installed (initdb not found under /usr/lib/postgresql)";
        return false;
    }
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char folder[] = "/tmp/melsa-pg-XXXXXX";
    if (!mkdtemp(folder)) {
        m_error = "cannot make a temporary folder";
        return false;
    }
    m_folder = folder;
    // As root, Run starts the tools as nobody, so the folder is handed to nobody for them to write
    // in.
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (!nobody || chown(folder, nobody->pw_uid, nobody->pw_gid) != 0) {
            m_error = "cannot give the server's folder to nobody";
            return false;
        }
    }
    if (!Run({m_bin + "/initdb", "-D", m_folder + "/data", "-U", "melsa_admin", "-E", "UTF8", "--no-sync",
              "--auth-local=trust", "--auth-host=scram-sha-256"}))
        return false;
    // The superuser without a password; every other role with its password.
    const std::string hba = m_folder + "/data/pg_hba.conf";
    {
        // Truncating replaces initdb's file with two lines. The server uses the first matching
        // line, so melsa_admin matches trust before the scram-sha-256 catch-all. No host lines are
        // needed, because TCP is turned off in Start.
        std::ofstream out(hba, std::ios::trunc);
        out << "local all melsa_admin trust\nlocal all all scram-sha-256\n";
    }
    return Start();
}

bool PgCluster::Start() {
    // An empty listen_addresses leaves only the socket in m_folder. Port 5432 then only names that
    // socket file, so it cannot clash with another server using a different directory.
    const std::string options = "-c listen_addresses='' -c unix_socket_directories='" + m_folder +
                                "' -c port=5432 -c fsync=off -c max_connections=60";
    // -w with -t 60 waits up to 60 seconds for the server to accept connections; m_running is set
    // only after that wait succeeds.
    if (!Run({m_bin + "/pg_ctl", "start", "-D", m_folder + "/data", "-w", "-t", "60", "-l",
              m_folder + "/server.log", "-o", options}))
        return false;
    m_running = true;
    return true;
}

bool PgCluster::Stop() {
    // Fast mode ends open sessions; m_running stays true when pg_ctl fails.
    if (!Run({m_bin + "/pg_ctl", "stop", "-D", m_folder + "/data", "-m", "fast", "-w"})) return false;
    m_running = false;
    return true;
}

std::string PgCluster::Url(const std::string& database, const std::string& user) const {
    return "postgresql://" + user + "@" + Encode(m_folder) + ":5432/" + database;
}

std::string TestServerUrl(std::string* why) {
    if (const char* url = std::getenv("MELSA_TEST_PG_URL"); url && *url) return url;
    static std::mutex mutex;
    static std::unique_ptr<PgCluster> cluster;
    static std::string failure;
    std::lock_guard<std::mutex> lock(mutex);
    // A failed Create is remembered in failure, so later callers get the same reason without
    // another attempt. The static cluster lives until the program exits.
    if (!cluster && failure.empty()) {
        auto made = std::make_unique<PgCluster>();
        if (made->Create())
            cluster = std::move(made);
        else
            failure = made->Error();
    }
    if (!cluster) {
        *why = failure;
        return {};
    }
    return cluster->Url();
}

bool AdminExec(const std::string& url, const std::string& sql, std::string* why) {
    // PQconnectdb returns an object even when it fails, so PQfinish runs on both paths. A
    // statement that returns rows also counts as success.
    PGconn* conn = PQconnectdb(url.c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
        PGresult* r = PQexec(conn, sql.c_str());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!ok && why) *why = PQresultErrorMessage(r);
        PQclear(r);
    } else if (why) {
        *why = PQerrorMessage(conn);
    }
    PQfinish(conn);
    return ok;
}

std::string WithUser(const std::string& url, const std::string& user) {
    const auto scheme = url.find("://") + 3;
    const auto at = url.find('@', scheme);
    return url.substr(0, scheme) + user + url.substr(at);
}

std::string FreshDatabase(std::string* why) {
    const std::string server = TestServerUrl(why);
    if (server.empty()) return {};
    static std::atomic<int> counter{0};
    // The process id, a per-process counter and a random number keep names apart across parallel
    // processes and repeated runs, for example melsa_test_4242_3_51873.
    const std::string name = "melsa_test_" + std::to_string(getpid()) + "_" + std::to_string(++counter) +
                             "_" + std::to_string(std::random_device{}() % 1000000);
    if (!AdminExec(server, "CREATE DATABASE " + name, why)) return {};
    // Whatever follows the last slash is replaced by the new name, and any ?query is kept:
    // .../postgres?x=1 becomes .../melsa_test_...?x=1.
    const auto slash = server.rfind('/');
    const auto query = server.find('?', slash);
    return server.substr(0, slash + 1) + name + (query == std::string::npos ? "" : server.substr(query));
}
