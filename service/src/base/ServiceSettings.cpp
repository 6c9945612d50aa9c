/*
 * Builds the service's settings from the environment: each variable that is set and usable
 * replaces its default, and any other value is ignored without a message.
 */
#include "ServiceSettings.h"

#include <arpa/inet.h>
#include <cstdlib>

namespace {

bool isIpv4Address(const std::string &v)
{
    in_addr a;
    // inet_pton answers 1 only for a dotted-quad IPv4 address, so a host name or an IPv6 address
    // keeps the default.
    return inet_pton(AF_INET, v.c_str(), &a) == 1;
}

// A number of milliseconds from 100 to 600000 in the variable, else def.
int millisecondsFrom(const char *name, int def)
{
    const char *v = getenv(name);
    if (!v || !*v) return def;
    char *end = nullptr;
    long ms = strtol(v, &end, 10);
    // A value with trailing text such as "500ms" keeps def, and so does one outside the range,
    // e.g. "50".
    return (*end == '\0' && ms >= 100 && ms <= 600000) ? (int)ms : def;
}

}  // namespace

ServiceSettings ServiceSettings::fromEnvironment()
{
    ServiceSettings s;
    if (const char *v = getenv("MIRELO_LISTEN_ADDR"); v && isIpv4Address(v)) s.listenAddress = v;
    if (const char *v = getenv("MIRELO_ALLOWED_ORIGINS"); v && *v) AllowedOrigins::Parse(v, s.origins);
    s.httpHeadTimeoutMs = millisecondsFrom("MIRELO_HEAD_TIMEOUT_MS", s.httpHeadTimeoutMs);
    s.httpIoTimeoutMs = millisecondsFrom("MIRELO_HTTP_TIMEOUT_MS", s.httpIoTimeoutMs);
    return s;
}
