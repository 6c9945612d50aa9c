/*
 * Converts among the library's address forms: ZoltNetAddr records, 16-byte IPv4 payload blocks,
 * sockaddr structures and text. zolt_PutAddrBlock writes blocks and zolt_GetAddrBlock reads them
 * back. The block-to-IPv6 converters first ask getaddrinfo for an IPv6 form of the dotted text and
 * otherwise prepend a fixed 12-byte prefix. zolt_lookup_host builds counted circular ZoltHostList
 * rings that zolt_free_host_list releases. The sockaddr helpers try a numeric parse before the
 * resolver and add a link-local scope id that ozk_sockaddr_get_scope_id finds once per process.
 */
#include "zolt_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "ozk_error.h"

namespace {

// The first 12 bytes of the IPv4-mapped form and of the NAT64 prefix 64:ff9b::/96; the IPv4
// address fills the last four bytes.
const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
const uint8_t kNat64Prefix[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

void copyText(char *dst, int size, const char *src)
{
    if (!dst || size <= 0) return;
    // Truncates to size-1 characters and always terminates; the "%s" format keeps src from being
    // read as a format.
    snprintf(dst, (size_t)size, "%s", src);
}

}  // namespace

sockaddr_in zolt_SockaddrV4(uint32_t ip_n, uint16_t port_n)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip_n;
    a.sin_port = port_n;
    return a;
}

// Reads the first four address bytes whatever the record's family says.
sockaddr_in zolt_SockaddrOfNetAddr(const ZoltNetAddr &r)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = r.port;
    memcpy(&a.sin_addr.s_addr, r.addr, 4);
    return a;
}

void zolt_PutAddrBlock(uint8_t *p, uint32_t ip_n, uint16_t port_n)
{
    memset(p, 0, ZOLT_ADDR_BLOCK_SIZE);
    p[1] = 2;
    memcpy(p + 2, &port_n, 2);
    memcpy(p + 4, &ip_n, 4);
}

void zolt_GetAddrBlock(const uint8_t *p, uint32_t *ip_n, uint16_t *port_n)
{
    // Both values stay in network order, and either out pointer may be null.
    if (port_n) memcpy(port_n, p + 2, 2);
    if (ip_n) memcpy(ip_n, p + 4, 4);
}

int zolt_netaddr_get_content(const ZoltNetAddr *a, int size, char *text, uint16_t *port_n, uint8_t *family)
{
    // Families above 1 are rejected before any output is written.
    if (!a || a->family > ZOLT_NETADDR_V6) return -46;
    if (text && size > 0) {
        const uint8_t *b = a->addr;
        if (a->family == ZOLT_NETADDR_V4) {
            snprintf(text, (size_t)size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        } else {
            // The full uncompressed form is 39 characters plus the NUL, within ZOLT_ADDR_TEXT_MAX.
            snprintf(text, (size_t)size, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
        }
    }
    if (port_n) *port_n = a->port;
    if (family) *family = a->family;
    return 0;
}

int zolt_netaddr_put_content(const char *host, uint16_t port_n, ZoltNetAddr *out)
{
    if (!host || !out) return -46;
    ZoltNetAddr a;
    memset(&a, 0, sizeof a);
    // IPv4 is tried first; on failure *out is left unchanged, because the result is built in a
    // local.
    if (inet_pton(AF_INET, host, a.addr) == 1) {
        a.family = ZOLT_NETADDR_V4;
    } else if (inet_pton(AF_INET6, host, a.addr) == 1) {
        a.family = ZOLT_NETADDR_V6;
    } else {
        return -46;
    }
    a.port = port_n;
    *out = a;
    return 0;
}

int Check_Addr_TheSame(const ZoltNetAddr *a, const ZoltNetAddr *b)
{
    if (!a || !b) return 1;
    // Family is not compared, so an IPv4 and an IPv6 record with equal bytes and port count as the
    // same; null on either side gives 1.
    return (memcmp(a->addr, b->addr, sizeof a->addr) == 0 && a->port == b->port) ? 0 : 1;
}

// ---- host lists

namespace {

ZoltHostList *newHostList(const char *name)
{
    ZoltHostList *l = static_cast<ZoltHostList *>(calloc(1, sizeof(ZoltHostList)));
    if (l) ozk_mutex_init(&l->lock, name);
    return l;
}

bool hostListHas(const ZoltHostList *l, const uint8_t addr[16])
{
    const ZoltHostEntry *e = l->head;
    // The list is circular, so count, not a null next, ends the walk.
    for (int i = 0; e && i < l->count; ++i, e = e->next)
        if (memcmp(e->addr, addr, 16) == 0) return true;
    return false;
}

int hostListAppend(ZoltHostList *l, const uint8_t addr[16])
{
    ZoltHostEntry *e = static_cast<ZoltHostEntry *>(calloc(1, sizeof(ZoltHostEntry)));
    if (!e) return -58;
    e->used = 1;
    memcpy(e->addr, addr, 16);
    // A single entry links to itself; otherwise the new entry goes just before head, which is the
    // tail of the ring.
    if (!l->head) {
        e->next = e->prev = e;
        l->head = e;
    } else {
        e->next = l->head;
        e->prev = l->head->prev;
        l->head->prev->next = e;
        l->head->prev = e;
    }
    ++l->count;
    return 0;
}

}  // namespace

int zolt_lookup_host(const char *host, ZoltHostList **v4, ZoltHostList **v6)
{
    if (!host || !v4 || !v6) return -2;
    *v4 = newHostList("sample_ipv4_list");
    *v6 = newHostList("sample_ipv6_list");
    if (!*v4 || !*v6) {
        zolt_free_host_list(*v4);
        zolt_free_host_list(*v6);
        *v4 = *v6 = nullptr;
        return -58;
    }
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -2;
    int r = 0;
    // Only the second list is filled; the first stays empty.
    for (struct addrinfo *ai = res; ai && r == 0; ai = ai->ai_next) {
        uint8_t addr[16];
        if (ai->ai_family == AF_INET) {
            memcpy(addr, kMappedPrefix, 12);
            memcpy(addr + 12, &reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6) {
            memcpy(addr, &reinterpret_cast<sockaddr_in6 *>(ai->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        // Duplicates are skipped; the loop stops at the first failed append, and that error is
        // returned.
        if (!hostListHas(*v6, addr)) r = hostListAppend(*v6, addr);
    }
    freeaddrinfo(res);
    return r;
}

int zolt_free_host_list(ZoltHostList *list)
{
    if (!list) return -1;
    ZoltHostEntry *e = list->head;
    // Bounded by count, since the ring never reaches null.
    for (int i = 0; e && i < list->count; ++i) {
        ZoltHostEntry *next = e->next;
        free(e);
        e = next;
    }
    ozk_mutex_destroy(&list->lock);
    free(list);
    return 0;
}

// ---- IPv4 blocks as IPv6

namespace {

// The resolver's IPv6 form of an IPv4 literal, when it synthesises one.
bool resolverIPv6(const char *v4text, uint8_t out[16])
{
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    // Asks for AF_INET6 answers only; on a DNS64 network the resolver may synthesise one for an
    // IPv4 literal, and when it gives none the callers fall back to a fixed prefix.
    if (getaddrinfo(v4text, nullptr, &hints, &res) != 0 || !res) return false;
    bool ok = res->ai_family == AF_INET6;
    if (ok) memcpy(out, &reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_addr, 16);
    freeaddrinfo(res);
    return ok;
}

}  // namespace

int zolt_sockaddr_to_ip_string(const uint8_t *block, int size, char *text)
{
    if (!block || !text || size <= 0) return -1;
    uint32_t ip;
    // Only the address is needed, because the port is not part of the text.
    zolt_GetAddrBlock(block, &ip, nullptr);
    char v4[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ip, v4, sizeof v4);
    uint8_t v6[16];
    char out[INET6_ADDRSTRLEN];
    if (resolverIPv6(v4, v6) && inet_ntop(AF_INET6, v6, out, sizeof out)) {
        copyText(text, size, out);
    } else {
        snprintf(text, (size_t)size, "::ffff:%s", v4);
    }
    return 0;
}

int zolt_sockaddr_to_ip_addr(const uint8_t *block, int nat64, ZoltNetAddr *out)
{
    if (!block || !out) return -1;
    uint32_t ip;
    uint16_t port;
    zolt_GetAddrBlock(block, &ip, &port);
    memset(out, 0, sizeof *out);
    out->family = ZOLT_NETADDR_V6;
    // The port stays in network order, as it sat in the block.
    out->port = port;
    char v4[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ip, v4, sizeof v4);
    if (!resolverIPv6(v4, out->addr)) {
        memcpy(out->addr, nat64 ? kNat64Prefix : kMappedPrefix, 12);
        memcpy(out->addr + 12, &ip, 4);
    }
    return 0;
}

int zolt_convert_to_IPv4_addr(char *host)
{
    if (!host) return -2;
    struct in_addr a4;
    struct in6_addr a6;
    // Plain IPv4 text is left as it is.
    if (inet_pton(AF_INET, host, &a4) == 1) return 0;
    if (inet_pton(AF_INET6, host, &a6) == 1) {
        // Only the ::ffff prefix is rewritten; other IPv6 texts, NAT64 ones included, answer 1 and
        // stay unchanged.
        if (memcmp(a6.s6_addr, kMappedPrefix, 12) != 0) return 1;
        char v4[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, a6.s6_addr + 12, v4, sizeof v4);
        strcpy(host, v4);  // never longer than the mapped text it replaces
        return 2;
    }
    return -2;
}

// ---- socket addresses

bool zolt_numeric_sockaddr(const char *host, uint16_t port_n, struct sockaddr_storage *out, socklen_t *len)
{
    // out is cleared first and viewed as either family, since both views share the same storage.
    memset(out, 0, sizeof *out);
    sockaddr_in *v4 = reinterpret_cast<sockaddr_in *>(out);
    sockaddr_in6 *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = port_n;
        if (len) *len = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port_n;
        // Link-local unicast and link-local multicast addresses get a scope id, but only when the
        // cached interface scan found one.
        if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&v6->sin6_addr)) {
            int scope = ozk_sockaddr_get_scope_id();
            if (scope > 0) v6->sin6_scope_id = (uint32_t)scope;
        }
        if (len) *len = sizeof *v6;
        return true;
    }
    return false;
}

int ozk_host_get_sockaddr(const char *host, int protocol, uint16_t port_n, struct sockaddr_storage *out)
{
    // The protocol is checked before out, so a bad protocol answers -46 even with a null out.
    if (protocol != 0 && protocol != 1) return -46;
    if (!out) return TERROR_INVALID_ARGUMENT;
    if (!host) {
        memset(out, 0, sizeof *out);
        sockaddr_in6 *v6 = reinterpret_cast<sockaddr_in6 *>(out);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        v6->sin6_port = port_n;
        return 0;
    }
    // Numeric texts skip the resolver.
    if (zolt_numeric_sockaddr(host, port_n, out, nullptr)) return 0;
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = protocol == 1 ? SOCK_DGRAM : SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return TERROR_RESOLVE_FAILED;
    memset(out, 0, sizeof *out);
    // Only the first result is used; getaddrinfo gets no service, so the port is written
    // afterwards for either family.
    memcpy(out, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (out->ss_family == AF_INET6) {
        sockaddr_in6 *v6 = reinterpret_cast<sockaddr_in6 *>(out);
        v6->sin6_port = port_n;
        int scope = ozk_sockaddr_get_scope_id();
        // Unlike the numeric path, link-local multicast gets no scope id here.
        if (scope > 0 && IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) v6->sin6_scope_id = (uint32_t)scope;
    } else {
        reinterpret_cast<sockaddr_in *>(out)->sin_port = port_n;
    }
    return 0;
}

int ozk_sockaddr_get_scope_id(void)
{
    // Found once for the process; the interfaces of a namespace do not
    // change under a running library in any of our settings.
    static std::once_flag once;
    static int scope = -1;
    // call_once runs the scan once even when several threads call at the same time; if getifaddrs
    // fails, scope stays -1 for the life of the process.
    std::call_once(once, [] {
        struct ifaddrs *ifs = nullptr;
        if (getifaddrs(&ifs) != 0) return;
        for (struct ifaddrs *i = ifs; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
            if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
            const sockaddr_in6 *a = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
            if (!IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
            // if_nametoindex returns 0 on failure; scope is then reset to -1 and the scan goes on
            // to the next interface.
            scope = (int)if_nametoindex(i->ifa_name);
            if (scope > 0) break;
            scope = -1;
        }
        freeifaddrs(ifs);
    });
    return scope;
}

int ozk_sockaddr_get_content(const struct sockaddr *sa, int size, char *text, uint16_t *port)
{
    if (!sa) return -46;
    char host[NI_MAXHOST];
    // Any family other than AF_INET6 is given the IPv4 length.
    socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) strcpy(host, "?ipaddr?");
    copyText(text, size, host);
    if (port) {
        // Ports come back in host order; other families give 0.
        if (sa->sa_family == AF_INET6)
            *port = ntohs(reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port);
        else if (sa->sa_family == AF_INET)
            *port = ntohs(reinterpret_cast<const sockaddr_in *>(sa)->sin_port);
        else
            *port = 0;
    }
    return 0;
}

int ozk_sockaddr_get_name(const struct sockaddr *sa, int size, char *text)
{
    if (!sa) return -46;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    char out[NI_MAXHOST + NI_MAXSERV + 8];
    // On a getnameinfo failure the placeholder is used and 0 is still returned.
    if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        snprintf(out, sizeof out, "?ipaddr?:?port?");
    } else if (sa->sa_family == AF_INET6) {
        snprintf(out, sizeof out, "[%s]:%s", host, serv);
    } else if (sa->sa_family == AF_INET) {
        snprintf(out, sizeof out, "%s:%s", host, serv);
    } else {
        snprintf(out, sizeof out, "(%s):%s", host, serv);
    }
    copyText(text, size, out);
    return 0;
}

int ozk_ipaddr_str2bin(const char *text, uint8_t *block)
{
    struct in_addr a;
    if (!text || !block || inet_pton(AF_INET, text, &a) != 1) return -46;
    // Port 0 is written into the block.
    zolt_PutAddrBlock(block, a.s_addr, 0);
    return 0;
}

int ozk_lookup_hostname(const char *host, uint8_t *block)
{
    if (!host || !block) return -2;
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    // IPv4 only; of several answers the first is taken, with port 0.
    hints.ai_family = AF_INET;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -2;
    zolt_PutAddrBlock(block, reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr, 0);
    freeaddrinfo(res);
    return 0;
}
