#ifndef RUXLINK2_PACKET_RUX_WIRE_H
#define RUXLINK2_PACKET_RUX_WIRE_H

// Wire form of a RUX packet, shared by both generations; only the flag layout
// differs between them and is passed in as a PacketLayout.
//
//   0      2        4      6       8        10                      n-4   n
//   +------+--------+------+-------+--------+---- body ------------+------+
//   | dest | serial | index| flags | chksum |                      | tail |
//   | BE16 |  BE16  | BE16 | LE16  |        |                      | BE32 |
//   +------+--------+------+-------+--------+----------------------+------+
//
// The checksum is the Internet checksum of the ten header bytes; body and tail
// are not covered. The tail (relay channel id) is present when the layout's
// tail bit is set. In memory a packet is held in "host order": every 16-bit
// header field little-endian, the tail little-endian and kept behind the
// counted length. The codec functions take the buffer and its size and never
// read or write outside it.

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "byte_io.h"

namespace RUX2 {

// A decoded acknowledgement, either generation (host order).
struct AckInfo {
    uint16_t dest = 0;
    uint16_t echo = 0;
    uint16_t cumulative = 0;
    uint16_t flags = 0;
    uint16_t base = 0;
    int runCount = 0;
    int k = 0;               // rate exponent (RUX2 only)
    uint16_t rateField = 0;  // receive rate / 10^k (RUX2 only)
    const uint8_t *runs = nullptr;
};

// How a generation codes its acknowledgements: head length, run bytes and
// the limits of the run list.
struct AckFormat {
    size_t headLen;                                         // the run bytes start here
    int countShift;                                         // run byte: (count << countShift) | held
    int runMax;                                             // a run byte holds at most this many sequences
    int runCap;                                             // the builder stops once the list is longer
    int (*decode)(const uint8_t *p, size_t n, AckInfo &a);  // 0, or -1 when malformed
    int (*encodeHead)(uint8_t *p, size_t n, const AckInfo &a);
    int (*runLength)(uint8_t b, bool *held);  // sequences a run byte covers
    int (*pack)(uint8_t *runs, int n);        // merges full runs, or null
};

// The fields both generations' acknowledgements share (offsets 0 to 11,
// host order); the callers add what follows.
void ReadAckCommon(const uint8_t *p, AckInfo &a);
void WriteAckCommon(uint8_t *p, const AckInfo &a);

struct PacketLayout {
    int typeShift;           // packet type bits
    uint16_t typeMask;       // after shifting
    int chanShift;           // channel bits (2 bits)
    uint16_t tailBit;        // a 4-byte tail follows
    uint16_t tailBehindBit;  // the tail lies behind the counted length
    uint16_t toForwardBit;
    uint16_t forwardedBit;
    uint16_t rendezvousBit;
    uint16_t ackNowBit;      // acknowledge-now request on data
    uint16_t ackNoRunsBit;   // acknowledgement without run list
    int ackSecondField;      // offset of the second converted ack field
    uint16_t sentClearMask;  // bits cleared after each transmission
    bool countTransmissions;
    uint16_t ackNotifySeenBit;  // on an ack: a notify arrived (0: none)
    uint16_t ackIdleBit;        // on an ack: nothing new (0: none)
    uint16_t notifyOnlyBit;     // carried by notify packets only (0: none)
    const AckFormat *ack;
};

enum PacketType : int {
    kTypeTick = 1,
    kTypeTickReply = 2,
    kTypeConnect = 3,
    kTypeAck = 4,
    kTypeBroken = 5,
    kTypeNotify = 6,
    kTypeData = 7,
    kTypeRelayRegister = 8,
};

const size_t kHeadLen = 10;
const size_t kTailLen = 4;
const size_t kConnectLen = 48;

// Result of checking a received datagram.
enum WireCheck : int {
    kWireNotRux = 0,  // shorter than a header or a bad checksum: someone else's datagram
    kWireOk = 1,
    kWireMalformed = -1,  // checksum fine, but too short for what its header announces
};

uint16_t RuxChecksum(const uint8_t *p, size_t n);
bool HeaderVerifies(const uint8_t *p, size_t n);

inline int PacketType(uint16_t flags, const PacketLayout &L) { return (flags >> L.typeShift) & L.typeMask; }
inline int PacketChannel(uint16_t flags, const PacketLayout &L) { return (flags >> L.chanShift) & 3; }
inline uint16_t WithType(uint16_t flags, int type, const PacketLayout &L)
{
    return static_cast<uint16_t>((flags & ~(L.typeMask << L.typeShift)) | ((type & L.typeMask) << L.typeShift));
}
inline uint16_t WithChannel(uint16_t flags, int ch, const PacketLayout &L)
{
    return static_cast<uint16_t>((flags & ~(3u << L.chanShift)) | ((ch & 3u) << L.chanShift));
}
inline bool IsAckWithRuns(uint16_t flags, const PacketLayout &L)
{
    return PacketType(flags, L) == kTypeAck && (flags & L.ackNoRunsBit) == 0;
}

// Whether a header's flags could come from this generation: a known type (or
// a bare rendezvous packet), the acknowledge-now bit on data and
// acknowledgements only, the no-run bit on acknowledgements only, a tail-behind bit only with a tail, a relay register
// with its tail, a notify-only bit only on notify packets. The other
// generation's packets fail here, since its type sits in other bits.
bool FlagsPlausible(uint16_t flags, const PacketLayout &L);

// Checks a received datagram and turns it into host order in place.
// *counted gets the length without the tail. Minimum lengths: a tailed packet
// 14 bytes, a connect packet 48, an acknowledgement the layout's head (plus
// the tail). Flags that fail FlagsPlausible make it someone else's datagram.
int WireToHost(uint8_t *p, size_t n, const PacketLayout &L, size_t *counted);

// Writes the wire form of the host-order packet p (counted bytes, and the tail
// behind them when the tail bit is set; tailRoom bytes are readable there).
// Answers the wire length, or -1 when out is too small.
int HostToWire(const uint8_t *p, size_t counted, size_t tailRoom, const PacketLayout &L, uint8_t *out, size_t cap);

// The wire form in parts, for scatter-gather sending: the converted head (10
// bytes; 16 for an acknowledgement with a run list, whose fields at 10 and
// the second ack field are converted too), then the body as it is held, then
// the tail when there is one. 0, or -1 when the packet is shorter than a header.
struct WireParts {
    uint8_t head[16];
    size_t headLen = 0;
    uint8_t tail[4];
    bool hasTail = false;
};
int HostToWireParts(const uint8_t *p, size_t counted, size_t tailRoom, const PacketLayout &L, WireParts &w);

// Converts a host-order packet to wire order in place and sets its checksum;
// a tail is left alone.
void SelfToWire(uint8_t *p, size_t n, const PacketLayout &L);

// ---- connect body (type 3, 48 bytes in all) ----
//
//  10..25  socket address, BSD layout: len, family, port BE, IPv4 BE, 8 zeros
//  26      sender's stream id: BE in step 1, little-endian in steps 2-4
//  28      zero
//  30      requester's time stamp (BE32)
//  34      listener's time stamp (BE32)
//  38      bits 2-7 sender's state; bit 0 set in steps 2 and 4
//  39      random connect id (BE32)
//  43      option byte
//  44      link type (BE16)
//  46      link index (BE16)
struct ConnectBody {
    uint32_t addr = 0;  // network order, as in sockaddr_in
    uint16_t port = 0;  // network order
    uint16_t senderId = 0;
    uint32_t reqStamp = 0;
    uint32_t lisStamp = 0;
    uint8_t stateByte = 0;
    uint32_t random = 0;
    uint8_t option = 0;
    uint16_t linkType = 0;
    uint16_t linkIndex = 0;
};

// Both take the whole host-order packet; step decides the order of offset 26.
int EncodeConnectBody(uint8_t *p, size_t n, int step, const ConnectBody &b);
int DecodeConnectBody(const uint8_t *p, size_t n, int step, ConnectBody &b);

// ---- host-order header fields ----
// (inline: they are read for every packet a send pass or a lookup visits)
struct HostHead {
    static uint16_t Dest(const uint8_t *p) { return cms::load_le16(p); }
    static uint16_t Serial(const uint8_t *p) { return cms::load_le16(p + 2); }
    static uint16_t Index(const uint8_t *p) { return cms::load_le16(p + 4); }
    static uint16_t Flags(const uint8_t *p) { return cms::load_le16(p + 6); }
    static void SetDest(uint8_t *p, uint16_t v) { cms::store_le16(p, v); }
    static void SetSerial(uint8_t *p, uint16_t v) { cms::store_le16(p + 2, v); }
    static void SetIndex(uint8_t *p, uint16_t v) { cms::store_le16(p + 4, v); }
    static void SetFlags(uint8_t *p, uint16_t v) { cms::store_le16(p + 6, v); }
};

}  // namespace RUX2

#endif
