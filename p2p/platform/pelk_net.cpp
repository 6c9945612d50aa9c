// Host network information and name resolution.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelk_platform.h"

namespace {

// Matches only the name "lo" and its aliases such as "lo:1"; the IFF_LOOPBACK flag is not
// consulted, so a loopback interface under any other name is kept.
bool IsLoopbackName(const char *name) { return strcmp(name, "lo") == 0 || strncmp(name, "lo:", 3) == 0; }

// One heap block for the whole request: the thread owns and frees it.
struct DnsJob {
    PelkDnsCallback cb;
    uint16_t count;
    // Set by pelk_Net_DnsResolve to job + 1, so the host names live in the same calloc block and
    // the single free in DnsThread releases both.
    char (*hosts)[128];  // points just past the struct, in the same block
};

// Resolves the hosts one after another on its own thread and calls cb once per host, in request
// order, with the answer passed by value, whether or not the lookup succeeded; the job block is
// freed only after the last callback.
void *DnsThread(void *p)
{
    DnsJob *job = static_cast<DnsJob *>(p);
    for (uint16_t i = 0; i < job->count; ++i) {
        PelkDnsAnswer answer;
        memset(&answer, 0, sizeof(answer));
        // All 128 bytes are copied and the last one is forced to NUL, so a name of 128 or more
        // characters is cut to 127.
        memcpy(answer.host, job->hosts[i], sizeof(answer.host));
        answer.host[sizeof(answer.host) - 1] = '\0';

        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        // IPv4 only; SOCK_STREAM keeps getaddrinfo from returning the same address once per socket
        // type.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *res = nullptr;
        answer.result = getaddrinfo(answer.host, nullptr, &hints, &res);
        if (answer.result == 0) {
            // At most two addresses are kept; entries that are not IPv4 or are too short for a
            // sockaddr_in are skipped without using a slot.
            for (struct addrinfo *ai = res; ai && answer.count < 2; ai = ai->ai_next) {
                if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(struct sockaddr_in)) continue;
                memcpy(&answer.addr[answer.count++], ai->ai_addr, sizeof(struct sockaddr_in));
            }
            freeaddrinfo(res);
        }
        // With no callback the names are still resolved and the answers discarded.
        if (job->cb) job->cb(answer);
    }
    free(job);
    return nullptr;
}

}  // namespace

// Returns the number of IPv4 addresses stored, 0 to 4, or -1 when info is null or getifaddrs
// fails; mac and mac_text are written only when the first kept entry is an Ethernet link-level
// entry with a 6-byte address.
int pelk_Net_GetInterfaceInfo(PelkNetInterfaceInfo *info)
{
    if (info == nullptr) return -1;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return -1;

    info->count = 0;
    bool first = true;
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || !(ifa->ifa_flags & IFF_UP) || ifa->ifa_name == nullptr ||
            IsLoopbackName(ifa->ifa_name))
            continue;
        int family = ifa->ifa_addr->sa_family;
        // Linux lists the link-level (AF_PACKET) entries first, as the BSDs
        // list AF_LINK: the first entry kept names the interface whose MAC we give.
        if (first) {
            first = false;
            const struct sockaddr_ll *ll = reinterpret_cast<const struct sockaddr_ll *>(ifa->ifa_addr);
            if (family == AF_PACKET && ll->sll_hatype == ARPHRD_ETHER && ll->sll_halen == 6) {
                memcpy(info->mac, ll->sll_addr, 6);
                snprintf(info->mac_text, sizeof(info->mac_text), "%02x:%02x:%02x:%02x:%02x:%02x", info->mac[0],
                         info->mac[1], info->mac[2], info->mac[3], info->mac[4], info->mac[5]);
            }
        }
        // A fifth and later IPv4 address is skipped, so the kept ones are the first four in the
        // order getifaddrs lists them.
        if (family != AF_INET || info->count >= 4) continue;
        info->addr[info->count] = reinterpret_cast<const struct sockaddr_in *>(ifa->ifa_addr)->sin_addr.s_addr;
        info->netmask[info->count] =
            ifa->ifa_netmask ? reinterpret_cast<const struct sockaddr_in *>(ifa->ifa_netmask)->sin_addr.s_addr : 0;
        info->count++;
    }
    freeifaddrs(list);
    return info->count;
}

int pelk_Net_IsNetworkReachable(void) { return 1; }

pthread_t pelk_Net_DnsResolve(const PelkDnsRequest *req, PelkDnsCallback cb)
{
    uint16_t count = (req && req->hosts) ? req->count : 0;
    // Room for the job and every name: with count 3 the block is sizeof(DnsJob) + 384 bytes,
    // zeroed by calloc.
    DnsJob *job = static_cast<DnsJob *>(calloc(1, sizeof(DnsJob) + sizeof(char[128]) * count));
    if (job == nullptr) return 0;
    job->cb = cb;
    job->count = count;
    job->hosts = reinterpret_cast<char(*)[128]>(job + 1);
    if (count) memcpy(job->hosts, req->hosts, sizeof(char[128]) * count);

    int status = 0;
    pthread_t t = pelk_platform_CreateTask(&status, DnsThread, job, 1);
    // Status -2 (created but not detached) still returns the handle; only a thread that was never
    // created frees the job here and returns 0.
    if (status == -1) {
        free(job);
        return 0;
    }
    return t;
}

void pelk_Net_AddrText(const struct sockaddr_in *a, char out[17])
{
    memset(out, 0, 17);
    if (a) inet_ntop(AF_INET, &a->sin_addr, out, 17);
}
