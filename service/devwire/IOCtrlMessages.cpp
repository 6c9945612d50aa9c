#include "IOCtrlMessages.h"
#include "byte_io.h"

#include <algorithm>
#include <cstring>

namespace pelk {

namespace {

bool Fits(const uint8_t *p, size_t have, size_t need) { return p && have >= need; }

void PutDateTime(uint8_t *p, const SDateTime &t)
{
    cms::store_le16(p, t.year);
    p[2] = t.month;
    p[3] = t.day;
    p[4] = t.wday;
    p[5] = t.hour;
    p[6] = t.minute;
    p[7] = t.second;
}

SDateTime GetDateTime(const uint8_t *p)
{
    SDateTime t;
    t.year = cms::load_le16(p);
    t.month = p[2];
    t.day = p[3];
    t.wday = p[4];
    t.hour = p[5];
    t.minute = p[6];
    t.second = p[7];
    return t;
}

} // namespace

uint8_t StreamChoiceByte(int stream) { return stream == 1 ? 1 : 0; }

uint8_t PtzActionToCode(int action)
{
    static const uint8_t kCodes[] = {9, 1, 6, 2, 3, 26, 25, 23, 24, 21, 22};
    if (action < 0 || action >= static_cast<int>(sizeof kCodes))
        return 0;
    return kCodes[action];
}

SRecordFilter RecordFilterForType(int recordType)
{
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
    return frame && length == static_cast<int>(sizeof kRecordPlayEndFrame) &&
           memcmp(frame, kRecordPlayEndFrame, sizeof kRecordPlayEndFrame) == 0;
}

int encode(uint8_t *buf, size_t size, const SDateTime &m)
{
    if (!Fits(buf, size, kDateTimeSize))
        return -1;
    PutDateTime(buf, m);
    return kDateTimeSize;
}

int decode(const uint8_t *data, size_t size, SDateTime &m)
{
    if (!Fits(data, size, kDateTimeSize))
        return -1;
    m = GetDateTime(data);
    return 0;
}

int encode(uint8_t *buf, size_t size, const SEmptyRequest &)
{
    if (!Fits(buf, size, kEmptyRequestSize))
        return -1;
    memset(buf, 0, kEmptyRequestSize);
    return kEmptyRequestSize;
}

int encode(uint8_t *buf, size_t size, const SStreamCommand &m)
{
    if (!Fits(buf, size, kStreamCommandSize))
        return -1;
    memset(buf, 0, kStreamCommandSize);
    cms::store_le32(buf, m.channel);
    return kStreamCommandSize;
}

int decode(const uint8_t *data, size_t size, SStreamCommand &m)
{
    if (!Fits(data, size, kStreamCommandSize))
        return -1;
    m.channel = cms::load_le32(data);
    return 0;
}

int encode(uint8_t *buf, size_t size, const SSupportStreamList &m)
{
    size_t need = kSupportStreamHeadSize + m.streams.size() * kSupportStreamEntrySize;
    if (!Fits(buf, size, need))
        return -1;
    memset(buf, 0, need);
    cms::store_le32(buf, m.count);
    uint8_t *p = buf + kSupportStreamHeadSize;
    for (const SSupportStream &s : m.streams) {
        cms::store_le16(p, s.index);
        cms::store_le16(p + 2, s.channel);
        p += kSupportStreamEntrySize;
    }
    return static_cast<int>(need);
}

int decode(const uint8_t *data, size_t size, SSupportStreamList &m)
{
    if (!Fits(data, size, kSupportStreamHeadSize))
        return -1;
    m.count = cms::load_le32(data);
    size_t inside = (size - kSupportStreamHeadSize) / kSupportStreamEntrySize;
    size_t n = std::min<size_t>({static_cast<size_t>(m.count), inside, static_cast<size_t>(kMaxStreams)});
    m.streams.clear();
    const uint8_t *p = data + kSupportStreamHeadSize;
    for (size_t i = 0; i < n; ++i, p += kSupportStreamEntrySize)
        m.streams.push_back(SSupportStream{cms::load_le16(p), cms::load_le16(p + 2)});
    return 0;
}

int encode(uint8_t *buf, size_t size, const SStreamChoice &m)
{
    if (!Fits(buf, size, kStreamChoiceSize))
        return -1;
    memset(buf, 0, kStreamChoiceSize);
    buf[0] = m.channel;
    buf[1] = m.choice;
    return kStreamChoiceSize;
}

int decode(const uint8_t *data, size_t size, SStreamChoice &m)
{
    if (!Fits(data, size, kStreamChoiceSize))
        return -1;
    m.channel = data[0];
    m.choice = data[1];
    return 0;
}

int encode(uint8_t *buf, size_t size, const SPtzCommand &m)
{
    if (!Fits(buf, size, kPtzCommandSize))
        return -1;
    memset(buf, 0, kPtzCommandSize);
    buf[0] = m.code;
    buf[1] = m.speed;
    buf[5] = m.channel;
    return kPtzCommandSize;
}

int decode(const uint8_t *data, size_t size, SPtzCommand &m)
{
    if (!Fits(data, size, kPtzCommandSize))
        return -1;
    m.code = data[0];
    m.speed = data[1];
    m.channel = data[5];
    return 0;
}

int encode(uint8_t *buf, size_t size, const SChannelCount &m)
{
    if (!Fits(buf, size, kChannelCountSize))
        return -1;
    cms::store_le32(buf, m.channels);
    return kChannelCountSize;
}

int decode(const uint8_t *data, size_t size, SChannelCount &m)
{
    if (!Fits(data, size, kChannelCountSize))
        return -1;
    m.channels = cms::load_le32(data);
    return 0;
}

int encode(uint8_t *buf, size_t size, const SRecordListRequest &m)
{
    if (!Fits(buf, size, kRecordListRequestSize))
        return -1;
    memset(buf, 0, kRecordListRequestSize);
    cms::store_le32(buf, m.channel);
    cms::store_le32(buf + 4, m.index);
    PutDateTime(buf + 8, m.start);
    PutDateTime(buf + 16, m.end);
    buf[24] = m.event;
    buf[26] = m.event;
    return kRecordListRequestSize;
}

int decode(const uint8_t *data, size_t size, SRecordListRequest &m)
{
    if (!Fits(data, size, kRecordListRequestSize))
        return -1;
    m.channel = cms::load_le32(data);
    m.index = cms::load_le32(data + 4);
    m.start = GetDateTime(data + 8);
    m.end = GetDateTime(data + 16);
    m.event = data[24];
    return 0;
}

int encode(uint8_t *buf, size_t size, const SRecordList &m)
{
    size_t need = kRecordListHeadSize + m.entries.size() * kRecordEntrySize;
    if (!Fits(buf, size, need))
        return -1;
    memset(buf, 0, need);
    cms::store_le32(buf, m.channel);
    cms::store_le32(buf + 12, m.entryCount);
    cms::store_le32(buf + 16, m.total);
    uint8_t *p = buf + kRecordListHeadSize;
    for (const SRecordEntry &e : m.entries) {
        PutDateTime(p, e.start);
        p[8] = e.event;
        p += kRecordEntrySize;
    }
    return static_cast<int>(need);
}

int decode(const uint8_t *data, size_t size, SRecordList &m)
{
    if (!Fits(data, size, kRecordListHeadSize))
        return -1;
    m.channel = cms::load_le32(data);
    m.entryCount = cms::load_le32(data + 12);
    m.total = cms::load_le32(data + 16);
    size_t inside = (size - kRecordListHeadSize) / kRecordEntrySize;
    size_t n = std::min<size_t>(m.entryCount, inside);
    m.entries.clear();
    const uint8_t *p = data + kRecordListHeadSize;
    for (size_t i = 0; i < n; ++i, p += kRecordEntrySize) {
        SRecordEntry e;
        e.start = GetDateTime(p);
        e.start.wday = 0; // not part of the answer's meaning
        e.event = p[8];
        m.entries.push_back(e);
    }
    return 0;
}

int encode(uint8_t *buf, size_t size, const SPlayControl &m)
{
    if (!Fits(buf, size, kPlayControlSize))
        return -1;
    memset(buf, 0, kPlayControlSize);
    cms::store_le32(buf, m.channel);
    cms::store_le32(buf + 4, m.command);
    cms::store_le32(buf + 8, m.param);
    if (m.command == AVIOCTRL_RECORD_PLAY_START)
        PutDateTime(buf + 12, m.start);
    return kPlayControlSize;
}

int decode(const uint8_t *data, size_t size, SPlayControl &m)
{
    if (!Fits(data, size, kPlayControlSize))
        return -1;
    m.channel = cms::load_le32(data);
    m.command = cms::load_le32(data + 4);
    m.param = cms::load_le32(data + 8);
    m.start = GetDateTime(data + 12);
    return 0;
}

int encode(uint8_t *buf, size_t size, const SPlayAnswer &m)
{
    if (!Fits(buf, size, kPlayAnswerSize))
        return -1;
    cms::store_le32(buf, m.result);
    cms::store_le32(buf + 4, m.streamChannel);
    cms::store_le32(buf + 8, m.total);
    return kPlayAnswerSize;
}

int decode(const uint8_t *data, size_t size, SPlayAnswer &m)
{
    if (!Fits(data, size, kPlayAnswerSize))
        return -1;
    m.result = cms::load_le32(data);
    m.streamChannel = cms::load_le32(data + 4);
    m.total = cms::load_le32(data + 8);
    return 0;
}

} // namespace pelk
