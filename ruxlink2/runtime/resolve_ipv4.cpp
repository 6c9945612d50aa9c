/*
 * Turns a dotted IPv4 text or a host name into one network-order address: a literal is parsed with
 * no lookup, and only otherwise is the name resolver asked.
 */
#include "resolve_ipv4.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

namespace RUX2 {

bool ResolveIPv4(const char *host, uint32_t *addr)
{
    if (host == nullptr || *host == '\0') return false;
    in_addr a;
    if (inet_pton(AF_INET, host, &a) == 1) {
        *addr = a.s_addr;
        return true;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    // Datagram sockets only, so each address is listed once.
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
    *addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return true;
}

}  // namespace RUX2
