/*
 * Holds the first-generation packet layout and acknowledgement format as constant tables for the
 * shared RUX2 code, plus the functions those tables point to. kRux1Layout refers to kRux1Ack,
 * which carries DecodeAck, EncodeAckHead and RunLength, so code holding only the layout reaches
 * every first-generation acknowledgement rule.
 */
#include "rux1_packet.h"

#include <netinet/in.h>
#include <string.h>

#include "byte_io.h"

namespace RUX1 {

using RUX2::AckInfo;

const RUX2::PacketLayout kRux1Layout = {
    0,                          // typeShift
    0x3F,                       // typeMask
    6,                          // chanShift
    kFlagTail,                  // tailBit
    kFlagTailBehind,            // tailBehindBit
    kFlagToForward,             // toForwardBit
    kFlagForwarded,             // forwardedBit
    kFlagRendezvous,            // rendezvousBit
    kFlagAckNow,                // ackNowBit
    kFlagAckNoRuns,             // ackNoRunsBit
    12,                         // ackSecondField
    kFlagAckNow | kFlagNotify,  // sentClearMask
    false,                      // countTransmissions
    0,                          // ackNotifySeenBit
    0,                          // ackIdleBit
    kFlagNotify,                // notifyOnlyBit
    &kRux1Ack,
};

// Splits a run byte into its held bit and its length: 0x0B gives held true and length 5.
static int RunLength(uint8_t b, bool *held)
{
    *held = (b & 1) != 0;
    return b >> 1;
}

const RUX2::AckFormat kRux1Ack = {
    kAckHeadLen, 1, 127, 1200, DecodeAck, EncodeAckHead, RunLength, nullptr,
};

int DecodeAck(const uint8_t *p, size_t n, AckInfo &a)
{
    if (p == nullptr || n < kAckHeadLen || n > kAckArea) return -1;
    a = AckInfo();
    RUX2::ReadAckCommon(p, a);
    // With the no-runs flag the count at offset 12 is not read and is taken as 0.
    a.runCount = (a.flags & kFlagAckNoRuns) != 0 ? 0 : cms::load_le16(p + 12);
    // n is at least 14 here, so the subtraction cannot wrap.
    if (static_cast<size_t>(a.runCount) > n - kAckHeadLen) return -1;
    // The run list points into the caller's buffer and lives only as long as it.
    a.runs = p + kAckHeadLen;
    return 0;
}

int EncodeAckHead(uint8_t *p, size_t n, const AckInfo &a)
{
    if (p == nullptr || n < kAckHeadLen) return -1;
    RUX2::WriteAckCommon(p, a);
    cms::store_le16(p + 12, static_cast<uint16_t>(a.runCount));
    return 0;
}

uint32_t ChannelId(const char *name)
{
    size_t len = strlen(name);
    uint32_t h = static_cast<uint32_t>(len);
    for (size_t i = 0; i < len; ++i) {
        // The right shift copies the sign bit of the 32-bit hash.
        uint32_t sr = static_cast<uint32_t>(static_cast<int32_t>(h) >> 27);
        // For "a": h starts at 1, then (1 << 5) ^ 0 ^ 97 = 65.
        h = ((h << 5) ^ sr) ^ static_cast<uint8_t>(name[i]);
    }
    return h;
}

uint64_t Addr2Int64(const void *sockaddrIn, unsigned long x)
{
    sockaddr_in a;
    memcpy(&a, sockaddrIn, sizeof(a));
    uint64_t addr = static_cast<uint32_t>(a.sin_addr.s_addr);
    uint64_t port = static_cast<uint16_t>(a.sin_port);
    // The address fills bits 32-63, the port bits 16-31, and x is ORed into the low bits.
    return (addr << 32) | (port << 16) | static_cast<uint64_t>(x);
}

}  // namespace RUX1
