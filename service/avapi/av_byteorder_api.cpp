/*
 * Provides byte-swapping helpers, packet-header setup, a copy of an op-code set in wire byte
 * order, and the API version value. The Little_ and Big_ helpers swap bytes unconditionally, so
 * each header converter is its own inverse and applying it twice restores the header.
 */
#include <cstring>

#include "avapi.h"
#include "av_opcodes.h"
#include "av_packet.h"

namespace {
constexpr unsigned int kAvApiVersion = 0x0201080D;
}

// Example: 0x1234 becomes 0x3412.
unsigned short Little_Int2(unsigned short value) { return static_cast<unsigned short>((value >> 8) | (value << 8)); }

unsigned short Big_Int2(unsigned short value) { return Little_Int2(value); }

unsigned int Little_Int4(unsigned int value)
{
    // Example: 0x11223344 becomes 0x44332211.
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

unsigned int Big_Int4(unsigned int value) { return Little_Int4(value); }

void BigEndian_avPacket(AvPacketHeader *head)
{
    if (!head) return;
    head->version = Little_Int2(head->version);
    head->number = Little_Int4(head->number);
    head->position = Little_Int2(head->position);
    head->payload_size = Little_Int2(head->payload_size);
}

void LittleEndian_avPacket(AvPacketHeader *head) { BigEndian_avPacket(head); }

void assemblePackHead(AvPacketHeader *head, unsigned char type, unsigned char cls, unsigned short version)
{
    if (!head) return;
    // Zeroing first leaves the fields not set here, such as number and position, at 0.
    std::memset(head, 0, sizeof *head);
    head->cls = cls;
    head->type = type;
    head->version = version;
}

int OpCodeBigEndianExchange(const AvOpCodeSet *set, AvOpCodeSet *out)
{
    if (!set || !out) return -1;
    // Never more words than the set holds, whatever its count claims.
    int32_t count = set->count;
    int words = count < 0 ? 0 : (count > kAvOpCodeWords ? kAvOpCodeWords : count);
    // Starting from *out keeps its words past those copied, and count is stored as given; for
    // example, a count of -3 copies no words but stays -3.
    AvOpCodeSet copy = *out;
    copy.count = count;
    for (int i = 0; i < words; ++i) copy.words[i] = set->words[i];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    copy.count = static_cast<int32_t>(Little_Int4(static_cast<unsigned int>(copy.count)));
    for (int i = 0; i < words; ++i) copy.words[i] = Little_Int4(copy.words[i]);
#endif
    *out = copy;
    return 0;
}

unsigned int avGetAVApiVer(void) { return kAvApiVersion; }
