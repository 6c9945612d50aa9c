#ifndef RDT_PACKET_H
#define RDT_PACKET_H

// RDT packets: the 20-byte head that starts every packet written on a
// session channel, the selective-acknowledgement payload, and the 64-bit
// sequence numbers. Pure functions over buffers; no state.
//
//  0       4     5        6        8             12             16  17    18
//  +-------+-----+--------+--------+-------------+--------------+---+-----+----+
//  | mark  | type| version| length | seq low u32 | seq high u32 | 0 |index|  0 |
//  +-------+-----+--------+--------+-------------+--------------+---+-----+----+
//  mark 0xF1C2975A; every field little-endian; length = payload bytes.
//
// DATA_SACK2 payload (packet of 92 bytes): u32 0, u32 run count, then four
// run slots of (u64 first, u64 last); unused slots are zero.

#include <stddef.h>
#include <stdint.h>

namespace rdt {

const uint32_t kMark = 0xF1C2975Au;
const uint8_t kVersion = 5;
const size_t kHeadSize = 20;
const size_t kMaxPayload = 1280;
const size_t kSackPayload = 72;
const size_t kSackRunSlots = 4;

enum MsgType : uint8_t {
    kHeartbeat = 1,
    kData = 2,
    kFin = 3,
    kQuit = 4,
    kDataUrgent = 16,
    kAbort = 32,
    kHeartbeatAck = 65,
    kDataAck = 66,
    kFinAck = 67,
    kDataSack2 = 69,
    kDataAck2 = 70,
    kUrgentAck = 80,
    kAbortAck = 96,
    kExit = 112,
};

// Sequence numbers travel as (high << 32 | low) where the low word runs
// 0..0xF0000000 and then carries into the high word. Inside the engine they
// are kept as a plain count ("linear"), so that +1 and distances are simple.
const uint64_t kLowSpan = 0xF0000001ull;  // values the low word takes
const uint64_t kFinSeq = UINT64_MAX;      // the FIN's sequence on the wire and inside

inline uint64_t SeqToWire(uint64_t linear)
{
    if (linear == kFinSeq) return kFinSeq;
    return ((linear / kLowSpan) << 32) | (linear % kLowSpan);
}
// False for a wire value whose low word lies beyond the low span (only the
// FIN's all-ones value is allowed there).
inline bool SeqFromWire(uint64_t wire, uint64_t *linear)
{
    if (wire == kFinSeq) {
        *linear = kFinSeq;
        return true;
    }
    uint64_t low = wire & 0xFFFFFFFFu;
    if (low >= kLowSpan) return false;
    *linear = (wire >> 32) * kLowSpan + low;
    return true;
}

struct Head {
    uint8_t type = 0;
    uint8_t version = kVersion;
    uint16_t length = 0;
    uint64_t seq = 0;  // wire form
    uint8_t index = 0;
};

// 20 or -1 when size is short.
int EncodeHead(uint8_t *buf, size_t size, const Head &h);
// 0, or -1 for fewer than 20 bytes or another mark.
int DecodeHead(const uint8_t *data, size_t size, Head *h);

struct SackRun {
    uint64_t first;  // wire form
    uint64_t last;
};

// Head with type DATA_SACK2 and length 72, then one run; 92 or -1.
int EncodeSack2(uint8_t *buf, size_t size, const Head &h, const SackRun &run);
// The runs a SACK2 packet names: at most its count, at most four, and only
// the slots that lie inside the bytes received. Answers how many.
size_t DecodeSack2Runs(const uint8_t *packet, size_t size, SackRun runs[kSackRunSlots]);

}  // namespace rdt

#endif
