/*
 * Converts RUX datagrams between wire order and the host-order form kept in memory, for either
 * generation given its PacketLayout. WireToHost checks the header checksum, the flags and the
 * minimum lengths, then swaps the big-endian fields in place. The send side (HostToWireParts,
 * HostToWire, SelfToWire) shares HeadToWire, which swaps back and writes the checksum over the
 * converted ten bytes. The acknowledgement helpers and the connect-body codec read and write fixed
 * offsets of the host-order packet.
 */
#include "rux_wire.h"

#include <string.h>

#include "byte_io.h"

namespace RUX2 {

using cms::load_be16;
using cms::load_be32;
using cms::load_le16;
using cms::load_le32;
using cms::store_be16;
using cms::store_be32;
using cms::store_le16;
using cms::store_le32;

uint16_t RuxChecksum(const uint8_t *p, size_t n)
{
    // Words are summed as the host reads them from memory (little-endian);
    // the result is stored the same way, so the check is order-independent.
    uint32_t sum = 0;
    size_t i = 0;
    // Bytes are summed in pairs; an odd last byte is added alone as a low byte.
    for (; i + 1 < n; i += 2) sum += load_le16(p + i);
    if (i < n) sum += p[i];
    // Two folds carry the overflow back into 16 bits; e.g. 0x1FFFE folds to 0xFFFF, whose
    // complement is 0.
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

bool HeaderVerifies(const uint8_t *p, size_t n)
{
    // Over a header with a correct stored checksum the folded sum is all ones, so its complement
    // is 0.
    return p != nullptr && n >= kHeadLen && RuxChecksum(p, kHeadLen) == 0;
}

static void SwapBeToLe16(uint8_t *p) { store_le16(p, load_be16(p)); }
static void SwapLeToBe16(uint8_t *p) { store_be16(p, load_le16(p)); }

void ReadAckCommon(const uint8_t *p, AckInfo &a)
{
    a.dest = load_le16(p);
    a.echo = load_le16(p + 2);
    a.cumulative = load_le16(p + 4);
    a.flags = load_le16(p + 6);
    a.base = load_le16(p + 10);
}

void WriteAckCommon(uint8_t *p, const AckInfo &a)
{
    store_le16(p, a.dest);
    store_le16(p + 2, a.echo);
    store_le16(p + 4, a.cumulative);
    store_le16(p + 6, a.flags);
    // The checksum slot is zeroed here; HeadToWire fills it when the packet is sent.
    store_le16(p + 8, 0);
    store_le16(p + 10, a.base);
}

bool FlagsPlausible(uint16_t flags, const PacketLayout &L)
{
    int type = PacketType(flags, L);
    // Type 0 passes only as a bare rendezvous packet carrying no other flag.
    if (type == 0) return flags == L.rendezvousBit;
    if (type > kTypeRelayRegister || (flags & L.rendezvousBit) != 0) return false;
    if ((flags & L.ackNowBit) != 0 && type != kTypeData && type != kTypeAck) return false;
    if ((flags & L.ackNoRunsBit) != 0 && type != kTypeAck) return false;
    if ((flags & L.tailBehindBit) != 0 && (flags & L.tailBit) == 0) return false;
    if (type == kTypeRelayRegister && (flags & L.tailBit) == 0) return false;
    if ((flags & L.notifyOnlyBit) != 0 && type != kTypeNotify) return false;
    return true;
}

int WireToHost(uint8_t *p, size_t n, const PacketLayout &L, size_t *counted)
{
    if (!HeaderVerifies(p, n)) return kWireNotRux;
    // The flags stay little-endian on the wire, so they can be read before any swap.
    uint16_t flags = load_le16(p + 6);
    if (!FlagsPlausible(flags, L)) return kWireNotRux;
    size_t body = n;
    if ((flags & L.tailBit) != 0) {
        if (n < kHeadLen + kTailLen) return kWireMalformed;
        body = n - kTailLen;
    }
    int type = PacketType(flags, L);
    if (type == kTypeConnect && body < kConnectLen) return kWireMalformed;
    if (type == kTypeAck && body < L.ack->headLen) return kWireMalformed;
    // Only dest, serial and index are big-endian; flags and the already checked checksum are left
    // as they are.
    SwapBeToLe16(p + 2);
    SwapBeToLe16(p + 4);
    SwapBeToLe16(p);
    // The tail sits at body, just past the counted length; e.g. n = 30 gives body 26 and the tail
    // at bytes 26 to 29.
    if ((flags & L.tailBit) != 0) store_le32(p + body, load_be32(p + body));
    // The check at 297 ensures body reaches the acknowledgement head before these two fields are
    // touched.
    if (IsAckWithRuns(flags, L)) {
        SwapBeToLe16(p + 10);
        SwapBeToLe16(p + L.ackSecondField);
    }
    if (counted != nullptr) *counted = body;
    return kWireOk;
}

static void HeadToWire(uint8_t *p, size_t n, const PacketLayout &L)
{
    uint16_t flags = load_le16(p + 6);
    SwapLeToBe16(p + 2);
    SwapLeToBe16(p + 4);
    SwapLeToBe16(p);
    // The slot is zeroed before summing, and the sum is taken after the swaps, over the bytes as
    // they go on the wire.
    store_le16(p + 8, 0);
    store_le16(p + 8, RuxChecksum(p, kHeadLen));
    // The n check keeps the acknowledgement fields out of a buffer shorter than their head.
    if (IsAckWithRuns(flags, L) && n >= L.ack->headLen) {
        SwapLeToBe16(p + 10);
        SwapLeToBe16(p + L.ackSecondField);
    }
}

int HostToWireParts(const uint8_t *p, size_t counted, size_t tailRoom, const PacketLayout &L, WireParts &w)
{
    if (counted < kHeadLen) return -1;
    uint16_t flags = load_le16(p + 6);
    w.hasTail = (flags & L.tailBit) != 0;
    if (w.hasTail && tailRoom < kTailLen) return -1;
    // An acknowledgement shorter than its head goes out with only the 10-byte header converted.
    w.headLen = IsAckWithRuns(flags, L) && counted >= L.ack->headLen ? L.ack->headLen : kHeadLen;
    memcpy(w.head, p, w.headLen);
    HeadToWire(w.head, w.headLen, L);
    // The tail is read from behind counted and converted into w.tail, so p itself is not changed.
    if (w.hasTail) store_be32(w.tail, load_le32(p + counted));
    return 0;
}

int HostToWire(const uint8_t *p, size_t counted, size_t tailRoom, const PacketLayout &L, uint8_t *out, size_t cap)
{
    WireParts w;
    if (HostToWireParts(p, counted, tailRoom, L, w) != 0) return -1;
    // E.g. counted 20 with a tail gives a wire length of 24.
    size_t len = counted + (w.hasTail ? kTailLen : 0);
    if (len > cap) return -1;
    memcpy(out, w.head, w.headLen);
    // The body between the head and counted is copied unchanged.
    memcpy(out + w.headLen, p + w.headLen, counted - w.headLen);
    if (w.hasTail) memcpy(out + counted, w.tail, kTailLen);
    return static_cast<int>(len);
}

void SelfToWire(uint8_t *p, size_t n, const PacketLayout &L)
{
    if (n < kHeadLen) return;
    HeadToWire(p, n, L);
}

int EncodeConnectBody(uint8_t *p, size_t n, int step, const ConnectBody &b)
{
    if (p == nullptr || n < kConnectLen) return -1;
    // The address goes byte by byte in the BSD layout the peers expect.
    p[10] = 16;
    p[11] = AF_INET;
    memcpy(p + 12, &b.port, 2);
    memcpy(p + 14, &b.addr, 4);
    memset(p + 18, 0, 8);
    // Only step 1 writes the sender's id big-endian; DecodeConnectBody mirrors the same choice.
    if (step == 1) {
        store_be16(p + 26, b.senderId);
    } else {
        store_le16(p + 26, b.senderId);
    }
    p[28] = 0;
    p[29] = 0;
    store_be32(p + 30, b.reqStamp);
    store_be32(p + 34, b.lisStamp);
    p[38] = b.stateByte;
    store_be32(p + 39, b.random);
    p[43] = b.option;
    store_be16(p + 44, b.linkType);
    store_be16(p + 46, b.linkIndex);
    return 0;
}

int DecodeConnectBody(const uint8_t *p, size_t n, int step, ConnectBody &b)
{
    if (p == nullptr || n < kConnectLen) return -1;
    memcpy(&b.port, p + 12, 2);
    memcpy(&b.addr, p + 14, 4);
    b.senderId = step == 1 ? load_be16(p + 26) : load_le16(p + 26);
    b.reqStamp = load_be32(p + 30);
    b.lisStamp = load_be32(p + 34);
    b.stateByte = p[38];
    b.random = load_be32(p + 39);
    b.option = p[43];
    b.linkType = load_be16(p + 44);
    b.linkIndex = load_be16(p + 46);
    return 0;
}

}  // namespace RUX2
