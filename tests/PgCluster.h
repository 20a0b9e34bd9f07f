// A private PostgreSQL server for the tests: initdb into a temporary folder, listening only on a
// Unix socket in that folder (no port shared with anything else), run as "nobody" when the tests
// run as root (the server refuses root). The superuser melsa_admin logs in without a password;
// every other role needs its password (scram-sha-256).
//
// TestServerUrl() gives the server the tests share: the one scripts/test started
// (MELSA_TEST_PG_URL), else one this process starts on first use. Each test makes a database of
// its own on it (FreshDatabase) so that nothing depends on another test or an earlier run.
#pragma once

#include <memory>
#include <string>
#include <vector>

class PgCluster {
  public:
    PgCluster();
    ~PgCluster(); // stops the server and removes its folder
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // initdb and start; false with Error() when the machine cannot run a server.
    bool Create();
    bool Start();
    bool Stop();
    // The superuser's URL of a database on this server.
    std::string Url(const std::string& database = "postgres", const std::string& user = "melsa_admin") const;
    const std::string& Error() const { return m_error; }

  private:
    bool Run(const std::vector<std::string>& command);
    std::string m_folder;
    std::string m_bin;
    std::string m_error;
    bool m_running = false;
};

// The shared server's superuser URL (database "postgres"); empty with *why when none could be
// started.
std::string TestServerUrl(std::string* why);

// Makes an empty database with a name no other test uses and returns its superuser URL; empty
// with *why on failure. The database is left for the server's end (a private folder).
std::string FreshDatabase(std::string* why);

// Runs one statement as the superuser on the database of url; false with *why.
bool AdminExec(const std::string& url, const std::string& sql, std::string* why = nullptr);

// The URL with another user (and the same host and database).
std::string WithUser(const std::string& url, const std::string& user);
