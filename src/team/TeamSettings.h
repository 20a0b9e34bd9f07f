// Where the team's journal lives: a PostgreSQL URL (postgresql://USER@HOST:PORT/DBNAME, with
// libpq's options such as ?sslmode=require). Taken from the tool's --journal-url, else the
// environment variable MELSA_JOURNAL_URL, else the key URL of section [JOURNAL] in Melsa.ini.
// The password never comes from there: libpq takes it from PGPASSWORD or ~/.pgpass.
#pragma once

#include <string>

namespace team {

// The URL to use (empty: no team journal). option: the tool's --journal-url (empty when not
// given); settingsPath: Melsa.ini.
std::string ResolveUrl(const std::string& option, const std::string& settingsPath);

// Empty when the URL may be used; else why not (not a postgresql:// or postgres:// URL, or one
// that carries a password, which belongs in ~/.pgpass or PGPASSWORD).
std::string CheckUrl(const std::string& url);

} // namespace team
