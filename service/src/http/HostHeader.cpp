/*
 * Decides whether a Host header value names this host. An optional port is split off and checked
 * but not compared. localhost, [::1] and 127.x.x.x always pass. Any other IPv4 address must equal
 * the listen address, or one of this host's interface addresses when listening on 0.0.0.0.
 */
#include "HostHeader.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>

namespace {

// Walks the interface list for an IPv4 address equal to a; a list that cannot be read counts as no
// match.
bool isLocalInterfaceAddress(const in_addr &a)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs *i = list; i && !found; i = i->ifa_next) {
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            found = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == a.s_addr;
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

bool HostNamesThisHost(const std::string &value, const std::string &listenAddress)
{
    // host [":" port], the host an IPv6 address in brackets.
    std::string host = value, port;
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string::npos) return false;
        port = host.substr(close + 1);
        host = host.substr(0, close + 1);
    } else if (size_t colon = host.find(':'); colon != std::string::npos) {
        port = host.substr(colon);
        host = host.substr(0, colon);
    }
    if (!port.empty()) {
        // The port part keeps its colon: ":53891" has size 6 and passes, while a bare ":" or six
        // digits fail.
        if (port[0] != ':' || port.size() < 2 || port.size() > 6) return false;
        for (size_t i = 1; i < port.size(); ++i)
            if (!isdigit((unsigned char)port[i])) return false;
    }
    if (strcasecmp(host.c_str(), "localhost") == 0 || host == "[::1]") return true;
    in_addr a;
    // Any other name, such as a DNS name or another bracketed IPv6 address, is refused here.
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    if ((ntohl(a.s_addr) >> 24) == 127) return true;
    in_addr listen;
    if (inet_pton(AF_INET, listenAddress.c_str(), &listen) != 1) return false;
    if (listen.s_addr == htonl(INADDR_ANY)) return isLocalInterfaceAddress(a);
    return listen.s_addr == a.s_addr;
}
