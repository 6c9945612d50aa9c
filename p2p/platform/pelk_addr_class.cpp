/*
 * Sorts addresses into classes as 16-byte values, with an IPv4 address held in its mapped form.
 * Being private is a fixed range test. The local and one-host tests use a PelkLocalNets that
 * caches the host's interfaces, read again under its lock at most once every kPelkLocalNetsMs.
 * readNets also gathers the IPv4 network and broadcast addresses, sorted, for a binary search. The
 * text forms parse the text first and then call the address forms.
 */
#include "pelk_addr_class.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <string.h>

#include <algorithm>

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address.
const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An IPv4 mask covers the 96 bits of the mapped prefix too.
PelkAddr maskOf(const sockaddr *sa)
{
    PelkAddr m{};
    if (sa->sa_family == AF_INET) {
        memset(m.b, 0xff, 12);
        memcpy(m.b + 12, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, 4);
    } else {
        memcpy(m.b, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, 16);
    }
    return m;
}

bool onNet(const PelkAddr &a, const PelkAddr &net, const PelkAddr &mask)
{
    // Because an IPv4 mask covers the prefix, an IPv6 address that is not mapped never falls on an
    // IPv4 net.
    for (int i = 0; i < 16; ++i)
        if ((a.b[i] & mask.b[i]) != (net.b[i] & mask.b[i])) return false;
    return true;
}

// A mask that leaves the whole family open (a default route's /0) says
// nothing about a network.
bool meaningful(const PelkAddr &mask, bool v4)
{
    // For IPv4 the 12 prefix bytes are skipped, since maskOf always fills them.
    for (int i = v4 ? 12 : 0; i < 16; ++i)
        if (mask.b[i]) return true;
    return false;
}

bool before(const PelkAddr &x, const PelkAddr &y) { return memcmp(x.b, y.b, 16) < 0; }

// The network and broadcast addresses of an IPv4 subnet: none for /31 and
// /32, whose every address is a host's.
void addEdges(std::vector<PelkAddr> &edges, const PelkAddr &a, const PelkAddr &mask)
{
    uint32_t addr, m;
    memcpy(&addr, a.b + 12, 4);
    memcpy(&m, mask.b + 12, 4);
    // For a /24, ~m is 255, so x.0 and x.255 are added; for /31 and /32 ~m is 1 or 0, so nothing
    // is added; for /30 ~m is 3, so both edges are added.
    if ((~ntohl(m)) < 3) return;
    edges.push_back(pelk_addr_of_v4(addr & m));
    edges.push_back(pelk_addr_of_v4(addr | ~m));
}

void readNets(PelkLocalNets &nets)
{
    nets.addr.clear();
    nets.mask.clear();
    nets.edges.clear();
    ifaddrs *list = nullptr;
    // When the listing fails the tables stay empty, and refresh still stamps the read, so it is
    // tried again only after the interval.
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        // An interface is skipped when it is down, has no address or mask, or has a mask of
        // another family.
        if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP)) continue;
        const int family = i->ifa_addr->sa_family;
        if ((family != AF_INET && family != AF_INET6) || i->ifa_netmask->sa_family != family) continue;
        PelkAddr a, mask = maskOf(i->ifa_netmask);
        if (!pelk_addr_of_sockaddr(i->ifa_addr, &a) || !meaningful(mask, family == AF_INET)) continue;
        nets.addr.push_back(a);
        nets.mask.push_back(mask);
        if (family == AF_INET) addEdges(nets.edges, a, mask);
    }
    freeifaddrs(list);
    // Sorted in the same order that pelk_addr_one_host's binary_search uses.
    std::sort(nets.edges.begin(), nets.edges.end(), before);
}

// Reads the networks again when due; under nets.lock.
void refresh(PelkLocalNets &nets, uint32_t now)
{
    // The unsigned difference stays right across a wrap of the clock.
    if (nets.read && (uint32_t)(now - nets.read_at) < kPelkLocalNetsMs) return;
    readNets(nets);
    nets.read = true;
    nets.read_at = now;
}

// Dotted IPv4 or IPv6 text; a "%scope" suffix is left out.
bool parse(const char *text, PelkAddr *out)
{
    if (!text) return false;
    char host[INET6_ADDRSTRLEN];
    const char *scope = strchr(text, '%');
    const size_t len = scope ? (size_t)(scope - text) : strlen(text);
    // Text of INET6_ADDRSTRLEN characters or more, scope left out, is no address.
    if (len >= sizeof host) return false;
    memcpy(host, text, len);
    host[len] = '\0';
    in_addr v4;
    if (inet_pton(AF_INET, host, &v4) == 1) {
        *out = pelk_addr_of_v4(v4.s_addr);
        return true;
    }
    return inet_pton(AF_INET6, host, out->b) == 1;
}

// The IPv4 address (network order) of an IPv4-mapped one.
bool v4Of(const PelkAddr &a, uint32_t *addr_n)
{
    if (memcmp(a.b, kMapped, 12) != 0) return false;
    memcpy(addr_n, a.b + 12, 4);
    return true;
}

bool isPrivate(const PelkAddr &a)
{
    uint32_t v4;
    if (v4Of(a, &v4)) return pelk_addr_private_v4(v4);
    // The only private IPv6 addresses are link-local ones: the first byte is fe and the top two
    // bits of the second are 10.
    return a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80;
}

}  // namespace

bool pelk_addr_of_sockaddr(const sockaddr *sa, PelkAddr *out)
{
    if (sa->sa_family == AF_INET) {
        *out = pelk_addr_of_v4(reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr);
        return true;
    }
    if (sa->sa_family != AF_INET6) return false;
    memcpy(out->b, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, 16);
    return true;
}

bool pelk_addr_is_mapped(const uint8_t *v6) { return memcmp(v6, kMapped, 12) == 0; }

PelkAddr pelk_addr_of_v4(uint32_t addr_n)
{
    PelkAddr a{};
    memcpy(a.b, kMapped, 12);
    memcpy(a.b + 12, &addr_n, 4);
    return a;
}

bool pelk_addr_private_v4(uint32_t addr_n)
{
    const uint32_t a = ntohl(addr_n);
    // The top 8, 12 or 16 bits are tested against 10/8, 172.16/12 and 192.168/16.
    return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
}

bool pelk_addr_private_text(const char *text)
{
    PelkAddr a;
    return parse(text, &a) && isPrivate(a);
}

bool pelk_addr_local(PelkLocalNets &nets, const PelkAddr &a, uint32_t now)
{
    // Private addresses are answered without the lock or an interface listing.
    if (isPrivate(a)) return true;
    pthread_mutex_lock(&nets.lock);
    refresh(nets, now);
    bool local = false;
    for (size_t i = 0; i < nets.addr.size() && !local; ++i) local = onNet(a, nets.addr[i], nets.mask[i]);
    pthread_mutex_unlock(&nets.lock);
    return local;
}

bool pelk_addr_local_text(PelkLocalNets &nets, const char *text, uint32_t now)
{
    PelkAddr a;
    return parse(text, &a) && pelk_addr_local(nets, a, now);
}

bool pelk_addr_one_host(PelkLocalNets &nets, const PelkAddr &a, uint32_t now)
{
    uint32_t v4;
    if (!v4Of(a, &v4)) {
        static const uint8_t kNone[16] = {};
        // IPv6: one host unless it is multicast (first byte ff) or the unspecified address.
        return a.b[0] != 0xff && memcmp(a.b, kNone, 16) != 0;
    }
    const uint32_t h = ntohl(v4);
    if ((h >> 24) == 0 || (h >> 28) == 0xE || h == 0xFFFFFFFFu) return false;
    pthread_mutex_lock(&nets.lock);
    refresh(nets, now);
    const bool edge = std::binary_search(nets.edges.begin(), nets.edges.end(), a, before);
    pthread_mutex_unlock(&nets.lock);
    return !edge;
}

bool pelk_addr_one_host_text(PelkLocalNets &nets, const char *text, uint32_t now)
{
    PelkAddr a;
    return parse(text, &a) && pelk_addr_one_host(nets, a, now);
}

// Clearing read makes the next query list the interfaces again, however recent the last read was.
void pelk_local_nets_forget(PelkLocalNets &nets)
{
    pthread_mutex_lock(&nets.lock);
    nets.read = false;
    nets.addr.clear();
    nets.mask.clear();
    nets.edges.clear();
    pthread_mutex_unlock(&nets.lock);
}
