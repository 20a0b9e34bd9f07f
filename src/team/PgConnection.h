// One connection to the team's PostgreSQL server, whose every wait can be cut short: by a
// deadline, or by a stop flag another thread sets (the window closing, the uploader stopping).
// libpq reads the password from PGPASSWORD or ~/.pgpass and negotiates TLS as the URL's sslmode
// asks (libpq's default "prefer": TLS when the server offers it).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace team {

using Clock = std::chrono::steady_clock;

// A statement's result; empty (false) on failure.
class PgResult {
  public:
    PgResult() = default;
    explicit PgResult(pg_result* result);
    explicit operator bool() const { return m_result != nullptr; }
    int Rows() const;
    bool IsNull(int row, int column) const;
    std::string Text(int row, int column) const;
    long long Number(int row, int column) const;
    // Rows a command changed (INSERT, UPDATE).
    long long Affected() const;

  private:
    std::shared_ptr<pg_result> m_result;
};

class PgConnection {
  public:
    PgConnection();
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Connects to the server the URL names; false with Error() saying why (the server's own
    // reason when it gave one: "password authentication failed for user …").
    bool Connect(const std::string& url, Clock::time_point deadline, const std::atomic<bool>* stop = nullptr);
    bool IsOpen() const;
    void Close();

    // Runs one statement with text parameters (nullopt: NULL) and waits for its result until the
    // deadline or the stop flag; an empty result with Error() on failure. A statement cut short
    // is cancelled and the connection closed.
    PgResult Exec(const std::string& sql, const std::vector<std::optional<std::string>>& params = {},
                  std::optional<Clock::time_point> deadline = std::nullopt);

    // Waits end at this deadline unless Exec is given its own (default: none).
    void SetDeadline(std::optional<Clock::time_point> deadline) { m_deadline = deadline; }
    void SetStopFlag(const std::atomic<bool>* stop) { m_stop = stop; }

    const std::string& Error() const { return m_error; }

  private:
    // Waits until the socket can be read (or written); false when cut short (Error() set).
    bool Wait(bool forWrite, std::optional<Clock::time_point> deadline);

    pg_conn* m_conn = nullptr;
    const std::atomic<bool>* m_stop = nullptr;
    std::optional<Clock::time_point> m_deadline;
    std::string m_error;
};

// The URL without a password, for messages.
std::string UrlForDisplay(const std::string& url);

} // namespace team
