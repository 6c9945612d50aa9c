#include "AllowedOrigins.h"

#include <strings.h>

#include <cctype>

namespace {

// Schemes other than these four have no default port; their explicit ports are stored as given,
// since a parsed port is never 0.
int defaultPort(const std::string &scheme)
{
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

std::string lower(std::string s)
{
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

}  // namespace

AllowedOrigins::AllowedOrigins()
{
    // Six entries, one per scheme and host, each with port -1 so that any port matches.
    for (const char *scheme : {"http", "https"}) {
        for (const char *host : {"127.0.0.1", "localhost", "[::1]"}) {
            Entry e;
            e.scheme = scheme;
            e.host = host;
            e.port = -1;
            m_entries.push_back(e);
        }
    }
}

// scheme "://" host [":" port], nothing else: the form browsers send.
bool AllowedOrigins::parseEntry(const std::string &text, Entry &out)
{
    Entry e;
    if (strcasecmp(text.c_str(), "null") == 0) {
        e.null = true;
        out = e;
        return true;
    }
    size_t sep = text.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    e.scheme = lower(text.substr(0, sep));
    for (char c : e.scheme) {
        if (!isalnum((unsigned char)c) && c != '+' && c != '-' && c != '.') return false;
    }
    std::string rest = text.substr(sep + 3);
    size_t hostEnd;
    // A bracketed IPv6 host keeps its brackets, so its colons are not taken for the port
    // separator; for "[::1]:8080" the host is "[::1]" and the port text is ":8080".
    if (!rest.empty() && rest[0] == '[') {
        hostEnd = rest.find(']');
        if (hostEnd == std::string::npos) return false;
        ++hostEnd;
    } else {
        hostEnd = rest.find(':');
        if (hostEnd == std::string::npos) hostEnd = rest.size();
    }
    e.host = lower(rest.substr(0, hostEnd));
    if (e.host.empty() || e.host == "[]") return false;
    for (char c : e.host) {
        if (c == '/' || c == '@' || c == '?' || c == '#' || (unsigned char)c <= ' ' || c == 0x7F) return false;
    }
    std::string port = rest.substr(hostEnd);
    if (!port.empty()) {
        if (port[0] != ':' || port.size() < 2) return false;
        port.erase(0, 1);
        if (port == "*") {
            e.port = -1;
        } else {
            // More than five digits is refused before the digits are summed, so v cannot overflow.
            if (port.size() > 5) return false;
            long v = 0;
            for (char c : port) {
                if (!isdigit((unsigned char)c)) return false;
                v = v * 10 + (c - '0');
            }
            if (v < 1 || v > 65535) return false;
            e.port = v == defaultPort(e.scheme) ? 0 : (int)v;
        }
    }
    out = e;
    return true;
}

bool AllowedOrigins::Parse(const std::string &text, AllowedOrigins &out)
{
    AllowedOrigins parsed;
    // The built-in entries are dropped: a setting replaces them rather than adding to them.
    parsed.m_entries.clear();
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ',' || text[i] == ' ' || text[i] == '\t')) ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ',' && text[j] != ' ' && text[j] != '\t') ++j;
        if (j > i) {
            std::string item = text.substr(i, j - i);
            if (item == "*") {
                parsed.m_any = true;
            } else {
                Entry e;
                if (!parseEntry(item, e)) return false;
                parsed.m_entries.push_back(e);
            }
        }
        i = j;
    }
    if (!parsed.m_any && parsed.m_entries.empty()) return false;
    out = parsed;
    return true;
}

bool AllowedOrigins::matches(const Entry &e, const Entry &origin)
{
    // A null entry matches only a null origin, and a null origin matches only a null entry.
    if (e.null || origin.null) return e.null && origin.null;
    if (e.scheme != origin.scheme || e.host != origin.host) return false;
    return e.port == -1 || e.port == origin.port;
}

bool AllowedOrigins::Allows(const char *origin) const
{
    if (origin == nullptr || m_any) return true;
    Entry o;
    // An origin with a port wildcard is no origin a browser sends.
    if (!parseEntry(origin, o) || o.port == -1) return false;
    for (const Entry &e : m_entries) {
        if (matches(e, o)) return true;
    }
    return false;
}

std::string AllowedOrigins::CorsValue(const char *origin) const
{
    if (m_any) return "*";
    if (origin == nullptr || !Allows(origin)) return std::string();
    return origin;
}
