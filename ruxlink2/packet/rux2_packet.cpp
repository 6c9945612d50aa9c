/*
 * Supplies the RUX2 generation's packet description: the flag layout that the shared wire codec
 * reads, and the acknowledgement format whose head coders, run-byte reader and run packer the
 * acknowledgement code calls through function pointers. The acknowledgement head extends the 12
 * common bytes with a 12-bit run count and a 4-bit rate exponent at offset 12, and the scaled rate
 * at offset 14.
 */
#include "rux2_packet.h"

#include "byte_io.h"

namespace RUX2 {

const PacketLayout kRux2Layout = {
    8,                // typeShift
    0x3F,             // typeMask
    3,                // chanShift
    kFlagTail,        // tailBit
    kFlagTailBehind,  // tailBehindBit
    kFlagToForward,   // toForwardBit
    kFlagForwarded,   // forwardedBit
    kFlagRendezvous,  // rendezvousBit
    kFlagAckNow,      // ackNowBit
    kFlagAckNoRuns,   // ackNoRunsBit
    14,               // ackSecondField
    kFlagAckNow,      // sentClearMask
    true,             // countTransmissions
    kFlagAckNow,      // ackNotifySeenBit
    kFlagAckIdle,     // ackIdleBit
    0,                // notifyOnlyBit
    &kRux2Ack,
};

// Codes 2 and 3 multiply the count by 63, and bit 0 of the code tells held from missing; e.g. 0x0B
// is code 3, count 2: 126 held sequences.
static int Rux2RunLength(uint8_t b, bool *held)
{
    int code = b & 3;
    *held = (code & 1) != 0;
    int c = b >> 2;
    return code >= 2 ? c * 63 : c;
}

const AckFormat kRux2Ack = {
    kAckHeadLen, 2, 63, 1300, DecodeAck, EncodeAckHead, Rux2RunLength, PackRuns,
};

int DecodeAck(const uint8_t *p, size_t n, AckInfo &a)
{
    if (p == nullptr || n < kAckHeadLen) return -1;
    ReadAckCommon(p, a);
    uint16_t f12 = cms::load_le16(p + 12);
    a.k = f12 >> 12;
    a.rateField = cms::load_le16(p + 14);
    // With the no-run flag the count bits are ignored and runs points at an empty list.
    a.runCount = (a.flags & kFlagAckNoRuns) != 0 ? 0 : (f12 & 0x0FFF);
    // n is at least kAckHeadLen here, so the subtraction cannot wrap.
    if (static_cast<size_t>(a.runCount) > n - kAckHeadLen) return -1;
    a.runs = p + kAckHeadLen;
    return 0;
}

int EncodeAckHead(uint8_t *p, size_t n, const AckInfo &a)
{
    if (p == nullptr || n < kAckHeadLen) return -1;
    WriteAckCommon(p, a);
    // Wider values are masked: a run count above 4095 wraps, and k loses every bit above the low
    // four.
    cms::store_le16(p + 12, static_cast<uint16_t>(((a.k & 0xF) << 12) | (a.runCount & 0x0FFF)));
    cms::store_le16(p + 14, a.rateField);
    return 0;
}

uint64_t PowerOfTen(int k)
{
    static const uint64_t p[] = {1, 10, 100, 1000, 10000, 100000};
    // Any k outside 1 to 5, negative ones included, gives 1, so it scales like k = 0.
    return (k >= 1 && k <= 5) ? p[k] : 1;
}

int RateExponent(uint64_t rate)
{
    int k = 0;
    while (k < 5 && rate >= 65534ull * PowerOfTen(k)) ++k;
    return k;
}

int PackRuns(uint8_t *runs, int n)
{
    int out = 0;
    int i = 0;
    while (i < n) {
        uint8_t b = runs[i];
        int code = b & 3;
        int count = b >> 2;
        // Only count-63 bytes of code 0 or 1 merge; up to 63 equal bytes in a row become one byte
        // of code + 2, e.g. three 0xFD bytes (63 held each) become 0x0F (3 * 63 held).
        if (count == 63 && code <= 1) {
            int merged = 0;
            while (i < n && merged < 63 && runs[i] == b) {
                ++merged;
                ++i;
            }
            // out never passes i, so writing in place never overwrites a byte still to be read.
            runs[out++] = static_cast<uint8_t>((merged << 2) | (code + 2));
        } else {
            runs[out++] = b;
            ++i;
        }
    }
    return out;
}

}  // namespace RUX2
