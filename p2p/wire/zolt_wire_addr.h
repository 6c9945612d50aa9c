#ifndef ZOLT_WIRE_ADDR_H
#define ZOLT_WIRE_ADDR_H

// IPv4 socket addresses inside message payloads: 16 bytes in the BSD layout
//
//   byte 0    length (16), or 0 where the sender leaves it unset
//   byte 1    family (2), or 0 likewise
//   byte 2-3  port, network order
//   byte 4-7  address, network order
//   byte 8-15 zero
//
// A receiver reads only port and address; the family it stores is always
// AF_INET.

#include <netinet/in.h>
#include <stdint.h>
#include <string.h>

enum { ZOLT_WIRE_ADDR_SIZE = 16 };

// Writes a in the BSD layout; `bare` leaves bytes 0-1 zero.
inline void zolt_PutWireAddr(uint8_t *p, const sockaddr_in &a, bool bare = false)
{
    memset(p, 0, ZOLT_WIRE_ADDR_SIZE);
    if (!bare) {
        p[0] = ZOLT_WIRE_ADDR_SIZE;
        p[1] = 2;
    }
    memcpy(p + 2, &a.sin_port, 2);
    memcpy(p + 4, &a.sin_addr.s_addr, 4);
}

inline sockaddr_in zolt_GetWireAddr(const uint8_t *p)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    memcpy(&a.sin_port, p + 2, 2);
    memcpy(&a.sin_addr.s_addr, p + 4, 4);
    return a;
}

// Address and port both zero.
inline bool zolt_WireAddrEmpty(const sockaddr_in &a) { return a.sin_addr.s_addr == 0 && a.sin_port == 0; }

#endif
