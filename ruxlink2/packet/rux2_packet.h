#ifndef RUXLINK2_PACKET_RUX2_PACKET_H
#define RUXLINK2_PACKET_RUX2_PACKET_H

// RUX2 flag layout and the acknowledgement body.
//
// Flags word (bit 0 least significant):
//   0 tail follows            1 ack-now (data) / notify seen (ack)
//   2 tail behind the length  3-4 channel
//   5 rendezvous              6 forwarded by a relay     7 to be forwarded
//   8-13 type                 14 ack without run list    15 ack: nothing new
//
// Acknowledgement (type 4), host order after WireToHost:
//   0 peer's stream id   2 echo (highest transmission number received)
//   4 cumulative (next expected sequence)   6 flags   8 checksum
//   10 base of the run list   12 bits 0-11 run bytes, 12-15 rate exponent K
//   14 receive rate / 10^K    16.. run bytes: bits 0-1 code, 2-7 count
//   codes: 0 c missing, 1 c held, 2 c*63 missing, 3 c*63 held

#include <stddef.h>
#include <stdint.h>

#include "rux_wire.h"

namespace RUX2 {

extern const PacketLayout kRux2Layout;
extern const AckFormat kRux2Ack;
const size_t kAckHeadLen = 16;

enum Rux2Flag : uint16_t {
    kFlagTail = 0x0001,
    kFlagAckNow = 0x0002,  // on acks: a notify arrived
    kFlagTailBehind = 0x0004,
    kFlagRendezvous = 0x0020,
    kFlagForwarded = 0x0040,
    kFlagToForward = 0x0080,
    kFlagAckNoRuns = 0x4000,
    kFlagAckIdle = 0x8000,
};

const int kMaxRunBytes = 1301;  // 0xFFF would fit, the builder stops past 1300

// Reads a host-order acknowledgement; -1 when it is shorter than 16 bytes or
// announces more run bytes than it carries.
int DecodeAck(const uint8_t *p, size_t n, AckInfo &a);

// Writes the 16-byte head of an acknowledgement (host order) into p.
int EncodeAckHead(uint8_t *p, size_t n, const AckInfo &a);

// Rate exponent: the smallest K (at most 5) with rate < 65534 * 10^K.
int RateExponent(uint64_t rate);
uint64_t PowerOfTen(int k);

// Merges runs of full bytes (count 63) of one code into code 2/3 bytes in place;
// answers the new number of run bytes.
int PackRuns(uint8_t *runs, int n);

}  // namespace RUX2

#endif
