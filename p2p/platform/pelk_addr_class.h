#ifndef PELK_ADDR_CLASS_H
#define PELK_ADDR_CLASS_H

// Address classes of both peer-to-peer generations, decided by number: an
// address is parsed and taken apart (an IPv4-mapped IPv6 address is the
// IPv4 one, as a dual-stack socket reports IPv4 senders), never judged by
// its text.
//
//   private  10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16; IPv6 link-local
//            fe80::/10
//   local    private, or on the subnet of an interface of this host
//            (loopback included): a sender on one of the host's own
//            networks, from which local-network messages are taken

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

// An address as 16 bytes; an IPv4 one as ::ffff:a.b.c.d.
struct PelkAddr {
    uint8_t b[16];
};

PelkAddr pelk_addr_of_v4(uint32_t addr_n);

bool pelk_addr_private_v4(uint32_t addr_n);
// Dotted IPv4 or IPv6 text (a "%scope" suffix left out); false for text that
// is no address.
bool pelk_addr_private_text(const char *text);

// The host's networks (address and mask of each interface that is up), read
// again when older than kPelkLocalNetsMs so that a flood of senders from
// elsewhere costs no interface listing each. A library keeps one.
enum { kPelkLocalNets = 32, kPelkLocalNetsMs = 1000 };
struct PelkLocalNets {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    bool read = false;
    uint32_t read_at = 0;
    int count = 0;
    PelkAddr addr[kPelkLocalNets], mask[kPelkLocalNets];
};

bool pelk_addr_local(PelkLocalNets &nets, const PelkAddr &a, uint32_t now);
bool pelk_addr_local_text(PelkLocalNets &nets, const char *text, uint32_t now);
// Forgets what was read (a library starts: its host may have moved).
void pelk_local_nets_forget(PelkLocalNets &nets);

#endif
