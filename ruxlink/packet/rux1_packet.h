#ifndef RUXLINK_PACKET_RUX1_PACKET_H
#define RUXLINK_PACKET_RUX1_PACKET_H

// First-generation flag layout and acknowledgement; header, tail, connect
// body and checksum are the shared ones (packet/rux_wire.h).
//
// Flags word (bit 0 least significant):
//   0-5 type                  6-7 channel
//   8 ack-now (data)          9 ack without run list
//   10 rendezvous             11 notify packet
//   12 tail follows           13 to be forwarded
//   14 forwarded by a relay   15 tail behind the counted length
//
// Acknowledgement (type 4), host order after WireToHost:
//   0 peer's stream id   2 echo   4 cumulative   6 flags   8 checksum
//   10 base of the run list   12 number of run bytes n   14.. run bytes
//   run byte: bit 0 held (1) or missing (0), bits 1-7 run length 0-127.
// Offsets 10 and 12 travel big-endian unless bit 9 is set; with bit 9 the
// acknowledgement is 14 bytes and carries no runs.

#include <stddef.h>
#include <stdint.h>

#include "packet/rux_wire.h"

namespace RUX1 {

extern const RUX2::PacketLayout kRux1Layout;
extern const RUX2::AckFormat kRux1Ack;

enum Rux1Flag : uint16_t {
    kFlagAckNow = 0x0100,
    kFlagAckNoRuns = 0x0200,
    kFlagRendezvous = 0x0400,
    kFlagNotify = 0x0800,
    kFlagTail = 0x1000,
    kFlagToForward = 0x2000,
    kFlagForwarded = 0x4000,
    kFlagTailBehind = 0x8000,
};

const size_t kAckHeadLen = 14;
// A send channel copies every acknowledgement into an area of this size;
// a longer one is dropped.
const size_t kAckArea = 1460;
const int kMaxRunBytes = 1201;

// Reads a host-order acknowledgement: -1 when it is shorter than 14 bytes,
// longer than the 1460-byte area, or announces more run bytes than it carries.
int DecodeAck(const uint8_t *p, size_t n, RUX2::AckInfo &a);
int EncodeAckHead(uint8_t *p, size_t n, const RUX2::AckInfo &a);

// The relay channel id of a name: DEK hash with an arithmetic right shift.
uint32_t ChannelId(const char *name);

// Address key: (address << 32) | (port << 16) | x, address and port as stored
// in the sockaddr_in, read into host integers.
uint64_t Addr2Int64(const void *sockaddrIn, unsigned long x);

}  // namespace RUX1

#endif
