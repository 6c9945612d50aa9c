// Private addresses: a peer at one of them is reached over the LAN path.

#include <string.h>

#include "zolt_lan_search.h"

namespace {

bool startsWith(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

bool privateGroup(const char *s, size_t at, size_t len)
{
    if (len < at + 4) return false;
    return strncmp(s + at, "c0a8", 4) == 0 || strncmp(s + at, "ac10", 4) == 0 || strncmp(s + at, "a000", 4) == 0;
}

bool privateV4(const char *s)
{
    // 172.16.0.0/12: the second number 16..31.
    if (startsWith(s, "172.")) {
        int second = 0;
        for (const char *p = s + 4; *p >= '0' && *p <= '9'; ++p) second = second * 10 + (*p - '0');
        return second >= 16 && second <= 31;
    }
    return startsWith(s, "192.168.") || startsWith(s, "10.");
}

}  // namespace

int IsPrivateIP(const char *host)
{
    if (!host) return 0;
    if (!strchr(host, ':')) return privateV4(host) ? 1 : 0;
    const size_t len = strlen(host);
    if (startsWith(host, "fe80")) return 1;
    if (privateGroup(host, 30, len)) return 1;
    // ::ffff:a.b.c.d as a system prints it.
    if (len > 7 && strncmp(host + 2, "ffff", 4) == 0 &&
        (startsWith(host + 7, "192.168") || startsWith(host + 7, "172.16") || startsWith(host + 7, "10")))
        return 1;
    if (privateGroup(host, 9, len)) return 1;
    return 0;
}
