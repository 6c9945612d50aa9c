/*
 * Builds the service settings from environment variables, keeping each default when its variable
 * is absent or fails its check.
 */
#include "ServiceSettings.h"

#include <arpa/inet.h>
#include <cstdlib>

namespace {

// A header value must not carry control characters: they would end the line.
bool isHeaderValue(const std::string &v)
{
    if (v.empty())
        return false;
    for (unsigned char c : v) {
        // Bytes below 0x20 and DEL are rejected, which covers CR and LF.
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

bool isIpv4Address(const std::string &v)
{
    in_addr a;
    return inet_pton(AF_INET, v.c_str(), &a) == 1;
}

} // namespace

ServiceSettings ServiceSettings::fromEnvironment()
{
    ServiceSettings s;
    if (const char *v = getenv("MIRELO_LISTEN_ADDR"); v && isIpv4Address(v))
        s.listenAddress = v;
    if (const char *v = getenv("MIRELO_ALLOW_ORIGIN"); v && isHeaderValue(v))
        s.allowOrigin = v;
    if (const char *v = getenv("MIRELO_HTTP_TIMEOUT_MS"); v && *v) {
        char *end = nullptr;
        long ms = strtol(v, &end, 10);
        // The whole text must be a number within range, so 5000x or 50 keep the 30000 default.
        if (*end == '\0' && ms >= 100 && ms <= 600000)
            s.httpIoTimeoutMs = (int)ms;
    }
    return s;
}
