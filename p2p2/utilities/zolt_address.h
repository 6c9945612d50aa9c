#ifndef ZOLT_ADDRESS_H
#define ZOLT_ADDRESS_H

// Address forms of the library and the helpers between them.
//
// ZoltNetAddr (20 bytes), the record of server lists, send paths and some
// payloads:
//   0  u8  family: 0 IPv4, 1 IPv6
//   1  u8  reserved
//   2  u16 port, network order
//   4  16  address bytes (IPv4: the first four)
//
// IPv4 address block (16 bytes), where a payload carries a socket address:
//   0  u8  0
//   1  u8  family 2
//   2  u16 port, network order
//   4  u32 IPv4 address, network order
//   8  8   zero
// Receivers read only the port and the address.

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "ozk_mutex.h"

enum {
    ZOLT_ADDR_TEXT_MAX = 46,  // address text, NUL included
    ZOLT_NETADDR_V4 = 0,
    ZOLT_NETADDR_V6 = 1,
    ZOLT_ADDR_BLOCK_SIZE = 16,
};

struct ZoltNetAddr {
    uint8_t family;
    uint8_t reserved;
    uint16_t port;  // network order
    uint8_t addr[16];
};
static_assert(sizeof(ZoltNetAddr) == 20, "wire record");

// An IPv4 socket address from its parts (network order), and from a record's
// port and first four address bytes.
sockaddr_in zolt_SockaddrV4(uint32_t ip_n, uint16_t port_n);
sockaddr_in zolt_SockaddrOfNetAddr(const ZoltNetAddr &r);

// IPv4 address block of a payload.
void zolt_PutAddrBlock(uint8_t *p, uint32_t ip_n, uint16_t port_n);
void zolt_GetAddrBlock(const uint8_t *p, uint32_t *ip_n, uint16_t *port_n);

// Text ("%d.%d.%d.%d", or eight "%02x%02x" groups joined by ':'), port and
// family of a record; 0, or -46 for a null record or an unknown family.
int zolt_netaddr_get_content(const ZoltNetAddr *a, int size, char *text, uint16_t *port_n, uint8_t *family);
// A numeric host text and a port into a record; 0, or -46 for a text that
// is not a numeric address.
int zolt_netaddr_put_content(const char *host, uint16_t port_n, ZoltNetAddr *out);
// 0 when address bytes and port of both records are equal, 1 otherwise.
int Check_Addr_TheSame(const ZoltNetAddr *a, const ZoltNetAddr *b);

// Host lists of zolt_lookup_host: IPv6-form entries (IPv4 as ::ffff:a.b.c.d).
struct ZoltHostEntry {
    int used;
    uint8_t addr[16];
    ZoltHostEntry *next;
    ZoltHostEntry *prev;
};
struct ZoltHostList {
    int count;
    OzkMutex lock;
    ZoltHostEntry *head;  // circular
};
// 0, -58 without memory, -2 when the name does not resolve. Every address
// lands in the second list; the caller frees both.
int zolt_lookup_host(const char *host, ZoltHostList **v4, ZoltHostList **v6);
int zolt_free_host_list(ZoltHostList *list);

// An IPv4 block as IPv6 text (::ffff:a.b.c.d, or what the resolver makes of
// it on a NAT64 network); 0, or -1 for null.
int zolt_sockaddr_to_ip_string(const uint8_t *block, int size, char *text);
// An IPv4 block as an IPv6 record: the resolver's IPv6 address when it gives
// one, else 64:ff9b::a.b.c.d with nat64 set, else ::ffff:a.b.c.d.
int zolt_sockaddr_to_ip_addr(const uint8_t *block, int nat64, ZoltNetAddr *out);
// 0 for IPv4 text; 2 after rewriting an IPv4-mapped text into its dotted
// form in place; 1 for other IPv6 text; -2 when the text does not resolve.
int zolt_convert_to_IPv4_addr(char *host);

// protocol: 1 UDP, 0 TCP. A null host gives the passive IPv6 any-address.
// 0, -46 for another protocol, TERROR_RESOLVE_FAILED when the lookup fails.
int ozk_host_get_sockaddr(const char *host, int protocol, uint16_t port_n, struct sockaddr_storage *out);
// Scope id of the first interface that is up, not loopback, and holds an
// fe80 address (found once and kept), or -1.
int ozk_sockaddr_get_scope_id(void);
// Numeric text ("?ipaddr?" when it cannot be made) and port in host order.
int ozk_sockaddr_get_content(const struct sockaddr *sa, int size, char *text, uint16_t *port);
// "[%s]:%s" for IPv6, "%s:%s" for IPv4, "(%s):%s" otherwise.
int ozk_sockaddr_get_name(const struct sockaddr *sa, int size, char *text);
// Dotted text into an IPv4 block; 0 or -46.
int ozk_ipaddr_str2bin(const char *text, uint8_t *block);
// The first IPv4 address of a host into an IPv4 block; 0 or -2.
int ozk_lookup_hostname(const char *host, uint8_t *block);

// A socket address of a numeric text and port (no resolver); false when the
// text is not numeric.
bool zolt_numeric_sockaddr(const char *host, uint16_t port_n, struct sockaddr_storage *out, socklen_t *len);

#endif
