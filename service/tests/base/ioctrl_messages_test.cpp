/*
 * Tests the devwire encoders and decoders for messages between the service and the devices. The
 * tests cover message type numbers, byte-exact request encodings, and variable-length answers
 * decoded only as far as bytes arrived. They also cover fixed-size answers, the end-of-playback
 * frame, the frame info record and the codec name and audio flag helpers. Encoded and
 * ExpectTooSmallFails wrap encode to check output and bounds. Decoder inputs sit in a
 * GuardedBuffer, so any read past the given length faults.
 */
#include "FrameInfo.h"
#include "IOCtrlMessages.h"
#include "guarded_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using namespace devwire;
using Bytes = std::vector<uint8_t>;

// The buffer is filled with 0xEE and trimmed to the returned length; a negative result gives an
// empty vector, which no golden byte list in these tests equals.
template <typename Msg>
Bytes Encoded(const Msg &m, size_t capacity = 1024)
{
    Bytes buf(capacity, 0xEE);
    int n = encode(buf.data(), buf.size(), m);
    if (n < 0) return {};
    buf.resize(n);
    return buf;
}

// Encoding into one byte less than needed fails and writes nothing past it.
template <typename Msg>
void ExpectTooSmallFails(const Msg &m, size_t need)
{
    // Encode is told need - 1 bytes, while the buffer really holds need; the extra byte must keep
    // its 0xEE. need must be at least 1.
    Bytes buf(need - 1 + 1, 0xEE);  // last byte is a canary
    EXPECT_EQ(encode(buf.data(), need - 1, m), -1);
    EXPECT_EQ(buf.back(), 0xEE);
}

// Encoded as 8 bytes: little-endian year (0xE8 0x07 is 2024), month, day, the 0 field, then hour,
// minute and second.
const SDateTime kStart{2024, 3, 5, 0, 7, 8, 9};
const SDateTime kEnd{2024, 3, 5, 0, 23, 59, 59};

TEST(IOCtrlMessagesTest, TypeNumbers)
{
    // These values go on the wire, so the test fixes each one.
    EXPECT_EQ(IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_REQ, 808u);
    EXPECT_EQ(IOTYPE_USER_IPCAM_GETSUPPORTSTREAM_RESP, 809u);
    EXPECT_EQ(IOTYPE_USER_IPCAM_SETSTREAMCTRL_REQ, 1462u);
    EXPECT_EQ(IOTYPE_USER_IPCAM_START, 511u);
    EXPECT_EQ(IOTYPE_USER_IPCAM_AUDIOSTART, 768u);
    EXPECT_EQ(IOTYPE_USER_IPCAM_AUDIOSTOP, 769u);
    EXPECT_EQ(IOTYPE_USER_IPCAM_STOP, 767u);
    EXPECT_EQ(IOTYPE_USER_IPCAM_PTZ_COMMAND, 4097u);
    EXPECT_EQ(IOTYPE_USER_IPCAM_GET_NVR_CHANNEL_NUMBER_REQ, 1444u);
    EXPECT_EQ(IOTYPE_USER_IPCAM_GET_NVR_CHANNEL_NUMBER_RESP, 1445u);
    EXPECT_EQ(IOTYPE_USER_IPCAM_LISTEVENT_REQ, 792u);
    EXPECT_EQ(IOTYPE_USER_IPCAM_LISTEVENT_RESP, 793u);
    EXPECT_EQ(IOTYPE_USER_IPCAM_RECORD_PLAYCONTROL, 794u);
    EXPECT_EQ(IOTYPE_USER_IPCAM_RECORD_PLAYCONTROL_RESP, 795u);
}

TEST(IOCtrlMessagesTest, RequestsGoldenBytes)
{
    SStreamCommand start;
    start.channel = 0x01020304;
    SStreamChoice choice;
    choice.channel = 2;
    choice.choice = StreamChoiceByte(1);
    SPtzCommand ptz;
    ptz.code = PtzActionToCode(5);
    ptz.speed = 7;
    ptz.channel = 3;
    SRecordListRequest list;
    list.channel = 1;
    list.index = 0x11223344;
    list.start = kStart;
    list.end = kEnd;
    list.event = RecordFilterForType(1).requestEvent;
    SPlayControl play;
    play.channel = 2;
    play.command = AVIOCTRL_RECORD_PLAY_START;
    play.start = kStart;
    SPlayControl pause = play;
    pause.command = AVIOCTRL_RECORD_PLAY_PAUSE;  // the time is not sent
    SPlayControl stop = play;
    stop.command = AVIOCTRL_RECORD_PLAY_STOP;

    struct Case {
        const char *name;
        Bytes got;
        Bytes golden;
    } cases[] = {
        {"empty request", Encoded(SEmptyRequest{}), {0, 0, 0, 0}},
        {"stream command", Encoded(start), {4, 3, 2, 1, 0, 0, 0, 0}},
        {"stream choice", Encoded(choice), {2, 1, 0, 0}},
        {"ptz", Encoded(ptz), {26, 7, 0, 0, 0, 3, 0, 0}},
        {"record list request", Encoded(list), {1, 0, 0,    0,    0x44, 0x33, 0x22, 0x11, 0xE8, 0x07, 3, 5, 0, 7,
                                                8, 9, 0xE8, 0x07, 3,    5,    0,    23,   59,   59,   1, 0, 1, 0}},
        {"play start", Encoded(play), {2, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0xE8, 0x07, 3, 5, 0, 7, 8, 9, 0, 0, 0, 0}},
        {"pause", Encoded(pause), {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"stop", Encoded(stop), {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.golden) << c.name;

    ExpectTooSmallFails(SEmptyRequest{}, kEmptyRequestSize);
    ExpectTooSmallFails(start, kStreamCommandSize);
    ExpectTooSmallFails(choice, kStreamChoiceSize);
    ExpectTooSmallFails(ptz, kPtzCommandSize);
    ExpectTooSmallFails(list, kRecordListRequestSize);
    ExpectTooSmallFails(play, kPlayControlSize);

    // The device side reads back what the service sent.
    SRecordListRequest back;
    // cases[4] is the record list request; decoding its golden bytes must give back the index, the
    // end hour and the event.
    ASSERT_EQ(decode(cases[4].golden.data(), cases[4].golden.size(), back), 0);
    EXPECT_EQ(back.index, 0x11223344u);
    EXPECT_EQ(back.end.hour, 23);
    EXPECT_EQ(back.event, 1);
    SPlayControl playBack;
    ASSERT_EQ(decode(cases[5].golden.data(), cases[5].golden.size(), playBack), 0);
    EXPECT_EQ(playBack.command, 16u);
    EXPECT_EQ(playBack.start.year, 2024);
    SPtzCommand ptzBack;
    ASSERT_EQ(decode(cases[3].golden.data(), cases[3].golden.size(), ptzBack), 0);
    EXPECT_EQ(ptzBack.channel, 3);
}

TEST(IOCtrlMessagesTest, PtzActionCodesAndChoices)
{
    // Actions 0 to 10 index this table; anything outside returns 0.
    const int codes[] = {9, 1, 6, 2, 3, 26, 25, 23, 24, 21, 22};
    for (int action = 0; action < 11; ++action) EXPECT_EQ(PtzActionToCode(action), codes[action]) << action;
    for (int action : {-1, 11, 12, 255, 100000}) EXPECT_EQ(PtzActionToCode(action), 0) << action;

    EXPECT_EQ(StreamChoiceByte(1), 1);
    // Only 1 maps to choice byte 1; 0, 2 and other values give 0.
    EXPECT_EQ(StreamChoiceByte(0), 0);
    EXPECT_EQ(StreamChoiceByte(2), 0);

    struct Case {
        int type;
        uint8_t request;
        bool keeps0, keeps1, keeps5;
    } cases[] = {
        {1, 1, true, false, false},
        {2, 0, false, true, false},
        {0, 1, true, true, true},
        {3, 1, true, true, true},
    };
    for (const Case &c : cases) {
        SRecordFilter f = RecordFilterForType(c.type);
        EXPECT_EQ(f.requestEvent, c.request) << c.type;
        EXPECT_EQ(f.keeps(0), c.keeps0) << c.type;
        EXPECT_EQ(f.keeps(1), c.keeps1) << c.type;
        EXPECT_EQ(f.keeps(5), c.keeps5) << c.type;
    }
}

TEST(IOCtrlMessagesTest, SupportedStreamListReadsOnlyWhatArrived)
{
    // Three streams on device channels 0, 1 and 0x102 (low 8 bits used: 2).
    Bytes answer = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 9, 9, 9, 9, 2, 0, 2, 1, 0, 0, 0, 0};
    SSupportStreamList list;
    ASSERT_EQ(decode(answer.data(), answer.size(), list), 0);
    EXPECT_EQ(list.count, 3u);
    ASSERT_EQ(list.streams.size(), 3u);
    EXPECT_EQ(list.streams[1].channel, 1);
    EXPECT_EQ(list.streams[2].channel & 0xFF, 2);
    // Re-encoded, the reserved bytes come out zero.
    Bytes reencoded = answer;
    std::fill(reencoded.begin() + 16, reencoded.begin() + 20, 0);
    EXPECT_EQ(Encoded(list), reencoded);

    struct Case {
        const char *name;
        uint32_t count;
        size_t payload;
        size_t expected;
    } cases[] = {
        {"count larger than payload", 10, 4 + 3 * 8, 3}, {"partial last entry", 10, 4 + 3 * 8 + 7, 3},
        {"count smaller than payload", 2, 4 + 5 * 8, 2}, {"no entries", 0, 4 + 2 * 8, 0},
        {"more than 64 streams", 100, 4 + 100 * 8, 64},  {"huge count", 0xFFFFFFFF, 4 + 8, 1},
    };
    for (const Case &c : cases) {
        Bytes p(c.payload, 0);
        p[0] = c.count & 0xFF;
        p[1] = (c.count >> 8) & 0xFF;
        p[2] = (c.count >> 16) & 0xFF;
        p[3] = c.count >> 24;
        GuardedBuffer g(p.data(), p.size());
        ASSERT_EQ(decode(g.data(), p.size(), list), 0) << c.name;
        EXPECT_EQ(list.streams.size(), c.expected) << c.name;
    }
    GuardedBuffer shortOne(answer.data(), 3);
    // Fewer than 4 bytes cannot hold the count, so decode fails.
    EXPECT_EQ(decode(shortOne.data(), 3, list), -1);
}

TEST(IOCtrlMessagesTest, RecordListReadsOnlyWhatArrived)
{
    // Channel 0, 2 entries stated, total 40; one entry present in full.
    Bytes answer = {0, 0,  0, 0,    0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 2, 0, 0,
                    0, 40, 0, 0,    0,    0xBB, 0xBB, 0xBB, 0xBB, 0xE8, 0x07, 3,    5, 6, 7,
                    8, 9,  1, 0xCC, 0xCC, 0xCC, 0xE8, 0x07, 3,    6,    0,    1,    2};
    GuardedBuffer g(answer.data(), answer.size());
    SRecordList list;
    ASSERT_EQ(decode(g.data(), answer.size(), list), 0);
    EXPECT_EQ(list.channel, 0u);
    EXPECT_EQ(list.entryCount, 2u);
    EXPECT_EQ(list.total, 40u);
    ASSERT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(list.entries[0].start.year, 2024);
    EXPECT_EQ(list.entries[0].start.month, 3);
    EXPECT_EQ(list.entries[0].start.day, 5);
    EXPECT_EQ(list.entries[0].start.hour, 7);
    EXPECT_EQ(list.entries[0].start.minute, 8);
    EXPECT_EQ(list.entries[0].start.second, 9);
    EXPECT_EQ(list.entries[0].event, 1);

    // Every length shorter than the head fails instead of giving a partial head.
    for (size_t len = 0; len < kRecordListHeadSize; ++len) {
        GuardedBuffer s(answer.data(), len);
        EXPECT_EQ(decode(s.data(), len, list), -1) << len;
    }

    // A device-side answer built here reads back the same.
    SRecordList built;
    built.channel = 3;
    built.total = 2;
    built.entryCount = 2;
    built.entries = {SRecordEntry{kStart, 0}, SRecordEntry{kEnd, 1}};
    Bytes enc = Encoded(built);
    // Encoding writes the head plus one entry per element of entries.
    ASSERT_EQ(enc.size(), kRecordListHeadSize + 2 * kRecordEntrySize);
    SRecordList back;
    ASSERT_EQ(decode(enc.data(), enc.size(), back), 0);
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(back.entries[1].start.hour, 23);
    EXPECT_EQ(back.entries[1].event, 1);
    ExpectTooSmallFails(built, enc.size());
}

TEST(IOCtrlMessagesTest, AnswersWithFixedFields)
{
    Bytes count = {16, 0, 0, 0};
    SChannelCount c;
    ASSERT_EQ(decode(count.data(), count.size(), c), 0);
    EXPECT_EQ(c.channels, 16u);
    EXPECT_EQ(decode(count.data(), 3, c), -1);
    EXPECT_EQ(Encoded(c), count);

    // channel, stream channel (low byte 5) and total 0x03E8 = 1000, 12 bytes in all; 11 bytes
    // fail.
    Bytes play = {0, 0, 0, 0, 0x05, 0x01, 0, 0, 0xE8, 0x03, 0, 0};
    SPlayAnswer a;
    ASSERT_EQ(decode(play.data(), play.size(), a), 0);
    EXPECT_EQ(a.streamChannel & 0xFF, 5u);
    EXPECT_EQ(a.total, 1000u);
    EXPECT_EQ(decode(play.data(), 11, a), -1);
    EXPECT_EQ(Encoded(a), play);
}

TEST(IOCtrlMessagesTest, EndOfPlayFrame)
{
    const uint8_t end[8] = {0, 0, 0, 1, 0, 0, 0, 0};
    const uint8_t other[8] = {0, 0, 0, 1, 0, 0, 0, 1};
    // Only exactly 8 bytes of 00 00 00 01 00 00 00 00 match; a null pointer gives false.
    EXPECT_TRUE(IsRecordPlayEndFrame(end, 8));
    EXPECT_FALSE(IsRecordPlayEndFrame(end, 7));
    EXPECT_FALSE(IsRecordPlayEndFrame(end, 9));
    EXPECT_FALSE(IsRecordPlayEndFrame(other, 8));
    EXPECT_FALSE(IsRecordPlayEndFrame(nullptr, 8));
}

TEST(IOCtrlMessagesTest, RandomPayloadsStayInBounds)
{
    std::mt19937 rng(811);
    for (int round = 0; round < 2000; ++round) {
        size_t len = rng() % 1100;
        Bytes p(len);
        for (auto &b : p) b = static_cast<uint8_t>(rng());
        // In about half of the rounds, clearing the count's high byte keeps the count below 2^24,
        // so it competes with the payload length instead of always being huge.
        if (len >= 4 && rng() % 2) p[3] = 0;  // keep some counts small enough to matter
        GuardedBuffer g(p.data(), p.size());
        SSupportStreamList s;
        if (decode(g.data(), len, s) == 0) {
            EXPECT_LE(s.streams.size(), (len - 4) / 8);
            EXPECT_LE(s.streams.size(), 64u);
        }
        SRecordList r;
        if (decode(g.data(), len, r) == 0) {
            // The bound never underflows, because any payload shorter than the 24-byte head fails
            // to decode.
            EXPECT_LE(r.entries.size(), (len - 24) / 12);
        }
        SPlayAnswer a;
        // Fixed-size records succeed exactly when their full size is present: 12 bytes for the
        // play answer and 16 for frame info.
        EXPECT_EQ(decode(g.data(), len, a), len >= 12 ? 0 : -1);
        SFrameInfo f;
        EXPECT_EQ(decode(g.data(), len, f), len >= 16 ? 0 : -1);
    }
}

TEST(FrameInfoTest, GoldenRecord)
{
    // Codec id 78 (H264), flags 1, frame rate in byte 5, the size fields 0x02D0 = 720 and 0x0500 =
    // 1280 in bytes 8 to 11, and a little-endian timestamp; the 0xAA bytes are not read.
    Bytes record = {78, 0, 1, 0xAA, 0xAA, 25, 0xAA, 0xAA, 0xD0, 0x02, 0x00, 0x05, 0x78, 0x56, 0x34, 0x12};
    SFrameInfo f;
    ASSERT_EQ(decode(record.data(), record.size(), f), 0);
    EXPECT_EQ(f.codecId, MEDIA_CODEC_VIDEO_H264);
    EXPECT_EQ(f.width(), 1280);
    EXPECT_EQ(f.height(), 720);
    EXPECT_EQ(f.frameRate, 25);
    EXPECT_EQ(f.timestamp, 0x12345678u);
    // Flags 1 marks a key frame, while 0 gives a plain video frame.
    EXPECT_EQ(VideoFrameType(f.flags), kFrameTypeKeyVideo);
    EXPECT_EQ(VideoFrameType(0), kFrameTypeVideo);
    EXPECT_EQ(decode(record.data(), 15, f), -1);

    Bytes enc = Encoded(f);
    Bytes expected = record;
    // The bytes decode skips come back as zero when re-encoded.
    expected[3] = expected[4] = expected[6] = expected[7] = 0;
    EXPECT_EQ(enc, expected);
}

TEST(FrameInfoTest, CodecNames)
{
    struct Case {
        uint16_t id;
        const char *video;
        const char *live;
        const char *playback;
    } cases[] = {
        {76, "MPEG4", nullptr, nullptr},  {77, "H263", nullptr, nullptr},   {78, "H264", nullptr, nullptr},
        {79, "MJPEG", nullptr, nullptr},  {80, nullptr, nullptr, nullptr},  {136, nullptr, "AAC", "AAC"},
        {137, nullptr, "G711U", "G711U"}, {138, nullptr, "G711A", "G711"},  {139, nullptr, "ADPCM", "ADPCM"},
        {140, nullptr, "PCM", "PCM"},     {141, nullptr, "SPEEX", "SPEEX"}, {142, nullptr, "MP3", "MP3"},
        {143, nullptr, "G726", "G726"},   {144, nullptr, nullptr, nullptr}, {0, nullptr, nullptr, nullptr},
    };
    auto same = [](const char *a, const char *b) { return (!a && !b) || (a && b && std::string(a) == b); };
    for (const Case &c : cases) {
        EXPECT_TRUE(same(VideoCodecName(c.id), c.video)) << c.id;
        EXPECT_TRUE(same(AudioCodecName(c.id, false), c.live)) << c.id;
        EXPECT_TRUE(same(AudioCodecName(c.id, true), c.playback)) << c.id;
    }
}

TEST(FrameInfoTest, AudioFlags)
{
    struct Case {
        uint8_t flags;
        int rate, bits, channels;
    } cases[] = {
        {0x0E, 16000, 16, 1}, {0x00, 8000, 8, 1},   {0x07, 11000, 16, 2}, {0x08, 12000, 8, 1},
        {0x11, 22000, 8, 2},  {0x16, 24000, 16, 1}, {0x18, 32000, 8, 1},  {0x1C, 44000, 8, 1},
        {0x23, 48000, 16, 2}, {0x24, 9, 8, 1},      {0xFF, 63, 16, 2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(AudioSampleRate(c.flags), c.rate) << int(c.flags);
        EXPECT_EQ(AudioSampleBits(c.flags), c.bits) << int(c.flags);
        EXPECT_EQ(AudioChannels(c.flags), c.channels) << int(c.flags);
    }
}

}  // namespace
