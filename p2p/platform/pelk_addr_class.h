#ifndef PELK_ADDR_CLASS_H
#define PELK_ADDR_CLASS_H

// Address classes of both peer-to-peer generations, decided by number: an
// address is parsed and taken apart (an IPv4-mapped IPv6 address is the
// IPv4 one, as a dual-stack socket reports IPv4 senders), never judged by
// its text.
//
//   private   10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16; IPv6 link-local
//             fe80::/10
//   local     private, or on the subnet of an interface of this host
//             (loopback included): a sender on one of the host's own
//             networks, from which local-network messages are taken
//   one host  none of: 0.0.0.0/8, 255.255.255.255, IPv4 multicast
//             224.0.0.0/4, the network or broadcast address of an IPv4
//             subnet (/30 or wider) of an interface of this host, IPv6
//             unspecified ::, IPv6 multicast ff00::/8. A source that is not
//             one host is never answered: an answer would reach many.
//
// Whether a datagram came from an IPv4 sender at all is the socket layer's
// to tell (an IPv6 packet whose source is IPv4-mapped is none); these take
// the address as that layer gives it.

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include <vector>

// An address as 16 bytes; an IPv4 one as ::ffff:a.b.c.d.
struct PelkAddr {
    uint8_t b[16];
};

PelkAddr pelk_addr_of_v4(uint32_t addr_n);
// The address of an AF_INET or AF_INET6 socket address; false for others.
bool pelk_addr_of_sockaddr(const sockaddr *sa, PelkAddr *out);
// Whether an IPv6 address (16 bytes) is IPv4-mapped.
bool pelk_addr_is_mapped(const uint8_t *v6);

bool pelk_addr_private_v4(uint32_t addr_n);
// Dotted IPv4 or IPv6 text (a "%scope" suffix left out); false for text that
// is no address.
bool pelk_addr_private_text(const char *text);

// The host's networks (address and mask of each interface that is up, all
// of them), read again when older than kPelkLocalNetsMs so that a flood of
// senders costs no interface listing each. A library keeps one.
enum { kPelkLocalNetsMs = 1000 };
struct PelkLocalNets {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    bool read = false;
    uint32_t read_at = 0;
    std::vector<PelkAddr> addr, mask;
    std::vector<PelkAddr> edges;  // network and broadcast addresses of the IPv4 subnets, sorted
};

bool pelk_addr_local(PelkLocalNets &nets, const PelkAddr &a, uint32_t now);
bool pelk_addr_local_text(PelkLocalNets &nets, const char *text, uint32_t now);
bool pelk_addr_one_host(PelkLocalNets &nets, const PelkAddr &a, uint32_t now);
bool pelk_addr_one_host_text(PelkLocalNets &nets, const char *text, uint32_t now);
// Forgets what was read (a library starts: its host may have moved).
void pelk_local_nets_forget(PelkLocalNets &nets);

#endif
