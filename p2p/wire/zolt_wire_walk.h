#ifndef ZOLT_WIRE_WALK_H
#define ZOLT_WIRE_WALK_H

// Field walks (field_walk.h) for the server and relay messages: the address
// layout of zolt_wire_addr.h, and encoding and decoding a message's payload
// after its header.

#include <stddef.h>
#include <stdint.h>

#include "field_walk.h"
#include "zolt_packet_header.h"
#include "zolt_wire_addr.h"

CMS_LAYOUT(sockaddr_in, a)
{
    if constexpr (IO::kStores)
        zolt_PutWireAddr(io.p, a);
    else
        a = zolt_GetWireAddr(io.p);
}

// Header, then the fields in a zeroed payload of len bytes; answers the
// datagram length or -1.
template <class M>
int zolt_EncodeFields(uint8_t *buf, size_t size, uint16_t type, uint8_t dir, size_t len, const M &m,
                      uint16_t number = 0)
{
    uint8_t *p = zolt_BeginMessage(buf, size, type, dir, len, number);
    if (!p) return -1;
    Walk(cms::walk::Put{p}, m);
    return zolt_MessageLength(len);
}

// A message with a short and a long form, told apart by the length. With
// `fresh` the message starts from its defaults, else the long form's fields
// keep their values when the short one arrives. Answers 0, or -1 (message
// untouched) below the short form.
template <class M>
int zolt_DecodeForms(const uint8_t *payload, size_t len, size_t short_len, size_t long_len, bool M::*is_long,
                     bool fresh, M &m)
{
    if (!payload || len < short_len) return -1;
    if (fresh) m = M();
    m.*is_long = len >= long_len;
    Walk(cms::walk::Get{payload}, m);
    return 0;
}

#endif
