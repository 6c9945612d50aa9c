/*
 * Encodes and decodes the IO-control payloads declared in the header. Each CMS_LAYOUT body names
 * every field's byte offset once and serves both directions, and IO::kStores tells the body when
 * it is writing, so a few fields can behave differently going out than coming in. The encode and
 * decode functions hand each body to the shared fixed-size walkers along with the payload size
 * from the header. The two list messages decode their head first, then the entries that follow it.
 */
#include "IOCtrlMessages.h"
#include "field_walk.h"

#include <algorithm>
#include <cstring>

namespace devwire {

// Each payload's layout, at the offsets the header shows (rows as in its
// tables).
CMS_LAYOUT(SDateTime, t)
{
    io.u16(0, t.year);
    io.u8(2, t.month);
    io.u8(3, t.day);
    io.u8(4, t.wday);
    io.u8(5, t.hour);
    io.u8(6, t.minute);
    io.u8(7, t.second);
}

CMS_LAYOUT(SEmptyRequest, ) { (void)io; }
CMS_LAYOUT(SStreamCommand, m) { io.u32(0, m.channel); }
CMS_LAYOUT(SSupportStreamList, m) { io.u32(0, m.count); }
CMS_LAYOUT(SSupportStream, s)
{
    io.u16(0, s.index);
    io.u16(2, s.channel);
}
CMS_LAYOUT(SStreamChoice, m)
{
    io.u8(0, m.channel);
    io.u8(1, m.choice);
}
CMS_LAYOUT(SPtzCommand, m)
{
    io.u8(0, m.code);
    io.u8(1, m.speed);
    io.u8(5, m.channel);
}
CMS_LAYOUT(SChannelCount, m) { io.u32(0, m.channels); }
CMS_LAYOUT(SPlayAnswer, m)
{
    io.u32(0, m.result);
    io.u32(4, m.streamChannel);
    io.u32(8, m.total);
}
CMS_LAYOUT(SRecordList, m)
{
    io.u32(0, m.channel);
    io.u32(12, m.entryCount);
    io.u32(16, m.total);
}

CMS_LAYOUT(SRecordListRequest, m)
{
    io.u32(0, m.channel);
    io.u32(4, m.index);
    // io.at shifts the base, so the nested date-time's own offsets 0-7 land at 8-15 for start and
    // at 16-23 for end.
    Walk(io.at(8), m.start);
    Walk(io.at(16), m.end);
    io.u8(24, m.event);
    if constexpr (IO::kStores) io.u8(26, m.event);  // the copy is sent, never read back
}

CMS_LAYOUT(SRecordEntry, e)
{
    Walk(io, e.start);
    if constexpr (!IO::kStores) e.start.wday = 0;  // not part of the answer's meaning
    io.u8(8, e.event);
}

CMS_LAYOUT(SPlayControl, m)
{
    io.u32(0, m.channel);
    io.u32(4, m.command);
    io.u32(8, m.param);
    // Only the start command sends a time; the field is zero otherwise.
    if (!IO::kStores || m.command == AVIOCTRL_RECORD_PLAY_START) Walk(io.at(12), m.start);
}

using cms::walk::DecodeEntries;
using cms::walk::DecodeFixed;
using cms::walk::EncodeFixed;
using cms::walk::EncodeWithEntries;

// Any value other than 1, including 0 or 2, gives 0.
uint8_t StreamChoiceByte(int stream) { return stream == 1 ? 1 : 0; }

uint8_t PtzActionToCode(int action)
{
    static const uint8_t kCodes[] = {9, 1, 6, 2, 3, 26, 25, 23, 24, 21, 22};
    // sizeof gives the element count because the entries are single bytes; negative actions and
    // actions of 11 or more map to 0.
    if (action < 0 || action >= static_cast<int>(sizeof kCodes)) return 0;
    return kCodes[action];
}

SRecordFilter RecordFilterForType(int recordType)
{
    // Starts from the defaults (ask for event 1, keep every entry), which any type other than 1 or
    // 2 returns unchanged.
    SRecordFilter f;
    if (recordType == 1) {
        f.requestEvent = 1;
        f.keepEvent = 0;
    } else if (recordType == 2) {
        f.requestEvent = 0;
        f.keepEvent = 1;
    }
    return f;
}

bool IsRecordPlayEndFrame(const uint8_t *frame, int length)
{
    // The null and exact-length checks come first, so memcmp never reads past a frame shorter than
    // 8 bytes.
    return frame && length == static_cast<int>(sizeof kRecordPlayEndFrame) &&
           memcmp(frame, kRecordPlayEndFrame, sizeof kRecordPlayEndFrame) == 0;
}

// Every fixed-size message goes through the same pair of walkers, differing only in the size
// constant taken from the header.
int encode(uint8_t *buf, size_t size, const SDateTime &m) { return EncodeFixed(buf, size, m, kDateTimeSize); }
int decode(const uint8_t *data, size_t size, SDateTime &m) { return DecodeFixed(data, size, m, kDateTimeSize); }

int encode(uint8_t *buf, size_t size, const SEmptyRequest &m) { return EncodeFixed(buf, size, m, kEmptyRequestSize); }

int encode(uint8_t *buf, size_t size, const SStreamCommand &m) { return EncodeFixed(buf, size, m, kStreamCommandSize); }
int decode(const uint8_t *data, size_t size, SStreamCommand &m)
{
    return DecodeFixed(data, size, m, kStreamCommandSize);
}

int encode(uint8_t *buf, size_t size, const SStreamChoice &m) { return EncodeFixed(buf, size, m, kStreamChoiceSize); }
int decode(const uint8_t *data, size_t size, SStreamChoice &m) { return DecodeFixed(data, size, m, kStreamChoiceSize); }

int encode(uint8_t *buf, size_t size, const SPtzCommand &m) { return EncodeFixed(buf, size, m, kPtzCommandSize); }
int decode(const uint8_t *data, size_t size, SPtzCommand &m) { return DecodeFixed(data, size, m, kPtzCommandSize); }

int encode(uint8_t *buf, size_t size, const SChannelCount &m) { return EncodeFixed(buf, size, m, kChannelCountSize); }
int decode(const uint8_t *data, size_t size, SChannelCount &m) { return DecodeFixed(data, size, m, kChannelCountSize); }

int encode(uint8_t *buf, size_t size, const SRecordListRequest &m)
{
    return EncodeFixed(buf, size, m, kRecordListRequestSize);
}
int decode(const uint8_t *data, size_t size, SRecordListRequest &m)
{
    return DecodeFixed(data, size, m, kRecordListRequestSize);
}

int encode(uint8_t *buf, size_t size, const SPlayControl &m) { return EncodeFixed(buf, size, m, kPlayControlSize); }
int decode(const uint8_t *data, size_t size, SPlayControl &m) { return DecodeFixed(data, size, m, kPlayControlSize); }

int encode(uint8_t *buf, size_t size, const SPlayAnswer &m) { return EncodeFixed(buf, size, m, kPlayAnswerSize); }
int decode(const uint8_t *data, size_t size, SPlayAnswer &m) { return DecodeFixed(data, size, m, kPlayAnswerSize); }

int encode(uint8_t *buf, size_t size, const SSupportStreamList &m)
{
    // Entry i is placed at 4 + 8·i, so the third stream's entry starts at byte 20.
    return EncodeWithEntries(buf, size, m, kSupportStreamHeadSize, m.streams, kSupportStreamEntrySize);
}

int decode(const uint8_t *data, size_t size, SSupportStreamList &m)
{
    // A head shorter than 4 bytes fails here, before streams is assigned.
    if (DecodeFixed(data, size, m, kSupportStreamHeadSize) < 0) return -1;
    // The device's stated count is capped at kMaxStreams, so a stated count of 100 asks for at
    // most 64 entries.
    m.streams = DecodeEntries<SSupportStream>(data, size, kSupportStreamHeadSize, kSupportStreamEntrySize,
                                              std::min<size_t>(m.count, kMaxStreams));
    return 0;
}

int encode(uint8_t *buf, size_t size, const SRecordList &m)
{
    return EncodeWithEntries(buf, size, m, kRecordListHeadSize, m.entries, kRecordEntrySize);
}

int decode(const uint8_t *data, size_t size, SRecordList &m)
{
    if (DecodeFixed(data, size, m, kRecordListHeadSize) < 0) return -1;
    // entryCount is passed without a cap; entry i begins at 24 + 12·i, so the second entry's event
    // byte sits at 24 + 12 + 8 = 44.
    m.entries = DecodeEntries<SRecordEntry>(data, size, kRecordListHeadSize, kRecordEntrySize, m.entryCount);
    return 0;
}

}  // namespace devwire
