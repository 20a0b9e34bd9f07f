/*
 * Finds where the team journal lives and refuses URLs it must not use. ResolveUrl takes the tool
 * option first, then a non-empty MELSA_JOURNAL_URL, then Melsa.ini. CheckUrl refuses any URL
 * without a postgres scheme and any that carries a password.
 */
#include "team/TeamSettings.h"

#include <cstdlib>

#include "platform/IniFile.h"

namespace team {

std::string ResolveUrl(const std::string& option, const std::string& settingsPath) {
    if (!option.empty()) return option;
    if (const char* env = std::getenv("MELSA_JOURNAL_URL"); env && *env) return env;
    if (settingsPath.empty()) return {};
    return ReadIniString(settingsPath, "JOURNAL", "URL").value_or("");
}

std::string CheckUrl(const std::string& url) {
    std::string scheme;
    for (const char* s : {"postgresql://", "postgres://"})
        if (url.rfind(s, 0) == 0) scheme = s;
    if (scheme.empty()) return "not a postgresql:// URL";
    // user:password@ before the host part
    const auto at = url.find('@', scheme.size());
    const auto slash = url.find('/', scheme.size());
    if (at != std::string::npos && (slash == std::string::npos || at < slash) &&
        url.substr(scheme.size(), at - scheme.size()).find(':') != std::string::npos)
        return "the URL holds a password; give it in ~/.pgpass or PGPASSWORD instead";
    // ...?password=...
    const auto query = url.find('?');
    if (query != std::string::npos) {
        // The leading '&' lets a password= that comes first among the options match the same
        // search as a later one.
        const std::string options = "&" + url.substr(query + 1);
        if (options.find("&password=") != std::string::npos)
            return "the URL holds a password; give it in ~/.pgpass or PGPASSWORD instead";
    }
    return {};
}

} // namespace team
