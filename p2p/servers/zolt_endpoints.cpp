/*
 * Turns comma-separated "ip[:port]" text into sockaddr_in tables for the master, detection and
 * diagnostic servers. Each getter reads its environment variable first and uses the built-in list
 * when the variable is unset, empty, malformed or yields no entries. zolt_ParseEndpointList splits
 * on commas and trims spaces, and parseOne converts each entry.
 */
#include "zolt_endpoints.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char kDefaultMasters[] = "192.0.2.10:10240,192.0.2.11:10240,192.0.2.12:10240";
const char kDefaultDetect[] = "192.0.2.20:80,192.0.2.21:80,192.0.2.22:80,192.0.2.23:80";
const char kDefaultDiag[] = "192.0.2.30:10240";

bool parseOne(const char *s, size_t n, sockaddr_in &a, uint16_t default_port)
{
    char buf[64];
    if (n == 0 || n >= sizeof buf) return false;
    memcpy(buf, s, n);
    buf[n] = '\0';
    unsigned long port = default_port;
    char *colon = strchr(buf, ':');
    if (colon) {
        *colon = '\0';
        char *end = nullptr;
        if (colon[1] == '\0') return false;
        port = strtoul(colon + 1, &end, 10);
        if (*end != '\0' || port == 0 || port > 65535) return false;
    }
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    return inet_pton(AF_INET, buf, &a.sin_addr) == 1;
}

// Both -1 (malformed) and 0 (no entries) from the variable fall back to the built-in list.
int fromEnv(const char *var, const char *fallback, sockaddr_in *out, int max, uint16_t port)
{
    const char *v = getenv(var);
    if (v && *v) {
        int n = zolt_ParseEndpointList(v, out, max, port);
        if (n > 0) return n;
    }
    return zolt_ParseEndpointList(fallback, out, max, port);
}

}  // namespace

int zolt_ParseEndpointList(const char *text, sockaddr_in *out, int max, uint16_t default_port)
{
    if (!text || !out || max <= 0) return -1;
    int count = 0;
    const char *p = text;
    while (*p) {
        const char *comma = strchr(p, ',');
        size_t n = comma ? (size_t)(comma - p) : strlen(p);
        while (n > 0 && *p == ' ') ++p, --n;
        while (n > 0 && p[n - 1] == ' ') --n;
        if (n > 0) {
            if (count >= max) break;
            if (!parseOne(p, n, out[count], default_port)) return -1;
            ++count;
        }
        if (!comma) break;
        p = comma + 1;
    }
    return count;
}

int zolt_MasterEndpoints(sockaddr_in *out, int max)
{
    return fromEnv("KESTRIX_MASTER_SERVERS", kDefaultMasters, out, max, ZOLT_MASTER_UDP_PORT);
}

int zolt_DetectEndpoints(sockaddr_in *out, int max)
{
    return fromEnv("KESTRIX_DETECT_SERVERS", kDefaultDetect, out, max, ZOLT_DETECT_TCP_PORT);
}

int zolt_DiagnosticEndpoint(sockaddr_in *out)
{
    // With max 1 only the first entry is used.
    return fromEnv("KESTRIX_DIAG_SERVER", kDefaultDiag, out, 1, ZOLT_MASTER_UDP_PORT) == 1 ? 0 : -1;
}
