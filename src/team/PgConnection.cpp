#include "team/PgConnection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace team {

namespace {

// libpq's messages end with a newline and may span lines; one line is kept, its prefix
// "connection to server … failed: " left out when the server's reason follows.
std::string Tidy(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\t', ' ');
    const std::string marker = " failed: ";
    if (const auto at = text.find(marker);
        at != std::string::npos && text.rfind("connection to server", 0) == 0)
        text = text.substr(at + marker.size());
    // "FATAL:  password authentication failed …": the severity is noise to the user.
    for (const char* severity : {"FATAL:  ", "ERROR:  "})
        if (text.rfind(severity, 0) == 0) text = text.substr(std::char_traits<char>::length(severity));
    return text.empty() ? std::string("unknown failure") : text;
}

bool Stopped(const std::atomic<bool>* stop) {
    return stop && stop->load();
}

} // namespace

PgResult::PgResult(pg_result* result) : m_result(result, PQclear) {}

int PgResult::Rows() const {
    return m_result ? PQntuples(m_result.get()) : 0;
}

bool PgResult::IsNull(int row, int column) const {
    return PQgetisnull(m_result.get(), row, column) != 0;
}

std::string PgResult::Text(int row, int column) const {
    return std::string(PQgetvalue(m_result.get(), row, column), PQgetlength(m_result.get(), row, column));
}

long long PgResult::Number(int row, int column) const {
    return std::strtoll(PQgetvalue(m_result.get(), row, column), nullptr, 10);
}

long long PgResult::Affected() const {
    return m_result ? std::strtoll(PQcmdTuples(m_result.get()), nullptr, 10) : 0;
}

PgConnection::PgConnection() = default;

PgConnection::~PgConnection() {
    Close();
}

bool PgConnection::IsOpen() const {
    return m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK;
}

void PgConnection::Close() {
    if (m_conn) PQfinish(m_conn);
    m_conn = nullptr;
}

bool PgConnection::Wait(bool forWrite, std::optional<Clock::time_point> deadline) {
    const int socket = PQsocket(m_conn);
    if (socket < 0) {
        m_error = "the connection is gone";
        return false;
    }
    for (;;) {
        if (Stopped(m_stop)) {
            m_error = "stopped";
            return false;
        }
        // Short slices, so that the stop flag is seen within 100 ms.
        auto slice = std::chrono::milliseconds(100);
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                m_error = "the server did not answer in time";
                return false;
            }
            slice = std::min(slice, left);
        }
#ifdef _WIN32
        WSAPOLLFD fd{static_cast<SOCKET>(socket), static_cast<SHORT>(forWrite ? POLLWRNORM : POLLRDNORM), 0};
        const int ready = WSAPoll(&fd, 1, static_cast<INT>(slice.count()));
#else
        pollfd fd{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        const int ready = poll(&fd, 1, static_cast<int>(slice.count()));
#endif
        if (ready > 0) return true;
        if (ready < 0) {
#ifndef _WIN32
            if (errno == EINTR) continue;
#endif
            m_error = "waiting for the server failed";
            return false;
        }
    }
}

bool PgConnection::Connect(const std::string& url, Clock::time_point deadline,
                           const std::atomic<bool>* stop) {
    Close();
    m_stop = stop;
    // The URL may carry libpq's own options (sslmode, connect_timeout); the program's name is
    // given unless the URL names another.
    const char* keys[] = {"dbname", "fallback_application_name", nullptr};
    const char* values[] = {url.c_str(), "melsa", nullptr};
    m_conn = PQconnectStartParams(keys, values, 1);
    if (!m_conn) {
        m_error = "out of memory";
        return false;
    }
    if (PQstatus(m_conn) == CONNECTION_BAD) {
        m_error = Tidy(PQerrorMessage(m_conn));
        Close();
        return false;
    }
    for (PostgresPollingStatusType status = PGRES_POLLING_WRITING;;) {
        if (status == PGRES_POLLING_OK) break;
        if (status == PGRES_POLLING_FAILED) {
            m_error = Tidy(PQerrorMessage(m_conn));
            Close();
            return false;
        }
        if (!Wait(status == PGRES_POLLING_WRITING, deadline)) {
            Close();
            return false;
        }
        status = PQconnectPoll(m_conn);
    }
    // The server's notices ("there is no transaction in progress") are not the user's concern.
    PQsetNoticeProcessor(
        m_conn, [](void*, const char*) {}, nullptr);
    if (PQsetnonblocking(m_conn, 1) != 0) {
        m_error = Tidy(PQerrorMessage(m_conn));
        Close();
        return false;
    }
    m_error.clear();
    return true;
}

PgResult PgConnection::Exec(const std::string& sql, const std::vector<std::optional<std::string>>& params,
                            std::optional<Clock::time_point> deadline) {
    if (!deadline) deadline = m_deadline;
    if (!IsOpen()) {
        if (m_error.empty()) m_error = "not connected";
        return {};
    }
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    // Without parameters the text may hold several statements (a migration file).
    const int sent = values.empty() ? PQsendQuery(m_conn, sql.c_str())
                                    : PQsendQueryParams(m_conn, sql.c_str(), static_cast<int>(values.size()),
                                                        nullptr, values.data(), nullptr, nullptr, 0);
    if (!sent) {
        m_error = Tidy(PQerrorMessage(m_conn));
        Close();
        return {};
    }
    const auto cutShort = [this] {
        // Ask the server to drop the statement; the connection is given up either way.
        if (PGcancel* cancel = PQgetCancel(m_conn)) {
            char ignored[256];
            PQcancel(cancel, ignored, sizeof ignored);
            PQfreeCancel(cancel);
        }
        Close();
        return PgResult();
    };
    for (;;) {
        const int flushed = PQflush(m_conn);
        if (flushed == 0) break;
        if (flushed < 0) {
            m_error = Tidy(PQerrorMessage(m_conn));
            Close();
            return {};
        }
        if (!Wait(true, deadline)) return cutShort();
    }
    PgResult last;
    std::string failure;
    for (;;) {
        while (PQisBusy(m_conn)) {
            if (!Wait(false, deadline)) return cutShort();
            if (!PQconsumeInput(m_conn)) {
                m_error = Tidy(PQerrorMessage(m_conn));
                Close();
                return {};
            }
        }
        pg_result* r = PQgetResult(m_conn);
        if (!r) break;
        const ExecStatusType status = PQresultStatus(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && failure.empty())
            failure = Tidy(PQresultErrorMessage(r));
        last = PgResult(r);
    }
    if (!failure.empty()) {
        m_error = failure;
        return {};
    }
    if (!last) {
        m_error = Tidy(PQerrorMessage(m_conn));
        if (PQstatus(m_conn) != CONNECTION_OK) Close();
        return {};
    }
    m_error.clear();
    return last;
}

std::string UrlForDisplay(const std::string& url) {
    // postgresql://user:secret@host/db -> postgresql://user@host/db
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto at = url.find('@', scheme + 3);
    const auto slash = url.find('/', scheme + 3);
    if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
    const auto colon = url.find(':', scheme + 3);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon) + url.substr(at);
}

} // namespace team
