#ifndef ZOLT_STREAM_FRAMING_H
#define ZOLT_STREAM_FRAMING_H

// Messages back to back on a TCP connection to a server. Each read asks for
// exactly the bytes still missing (the rest of a header, or the rest of a
// message), so a buffer normally holds one message; a first read may hold
// several, and each is handled in turn.
//
// A header without the magic drops everything held and the next read is a
// new header. A message longer than the connection's buffer (16 plus its
// payload length above 1540) cannot be held: its bytes are read and
// discarded, so the stream stays in step.

#include <stddef.h>
#include <stdint.h>

#include "zolt_packet_header.h"

struct ZoltStreamState {
    uint32_t skip = 0;       // bytes of an oversized message still to discard
    uint64_t bad_magic = 0;  // headers dropped for their magic
    uint64_t oversized = 0;  // messages dropped for their size
};

// A complete message, unscrambled in place (header and scrambled payload).
typedef void (*ZoltFrameFn)(uint8_t *msg, const ZoltPacketHeader &h, void *user);

struct ZoltStreamStep {
    int keep_from = 0;  // the bytes to hold for the next read start here
    int keep_len = 0;   // and are this many (0: hold nothing)
    int next_read = 0;  // receive size of the next read
};

// held: bytes in buf (at most capacity). Calls fn for every complete message.
ZoltStreamStep zolt_StreamStep(uint8_t *buf, int held, int capacity, ZoltStreamState &st, ZoltFrameFn fn, void *user);

#endif
