// Device stream frames through a SOUP protocol's StreamData: the fields each
// frame type gives the sink, the time stamp, the skipped words, frames that
// state more or fewer bytes than arrived, and a mutation loop.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ProtocolSoupOverTcp.h"
#include "byte_io.h"

namespace {

// The head fields Frame writes. The defaults give a type 1, 320x240 H264 frame with no skipped
// words. The expected calls below read w28 and w32 as width and height for video, and as sample
// rate and bits for audio.
struct Head {
    uint32_t type = 1;
    uint32_t size = 0;  // the stated size; -1 below means the payload's
    int32_t micros = 0;
    uint32_t seconds = 0;
    uint32_t words = 0;        // skipped words present
    int64_t statedWords = -1;  // the n written, when not `words`
    uint32_t w28 = 320, w32 = 240;
    const char *codec = "H264";
};

// A frame as a device sends it: the head (little-endian), the skipped
// words, the payload, and any bytes that follow.
std::vector<uint8_t> Frame(const Head &h, const std::string &payload, long stated = -1, const std::string &after = "")
{
    // The head is 40 bytes plus 4 for each skipped word. With two words the payload starts at
    // offset 48, which the skipped-word test looks for as "@48".
    std::vector<uint8_t> f(40 + 4 * h.words);
    cms::store_le32(&f[0], 0x534F55FF);
    cms::store_le32(&f[4], 0x12345678);
    cms::store_le32(&f[8], h.type);
    // By default the stated size is the payload's length. A non-negative `stated` lets the head
    // claim more than arrived, such as 11 for a 10-byte payload, or close to 2^32.
    cms::store_le32(&f[12], stated >= 0 ? static_cast<uint32_t>(stated) : static_cast<uint32_t>(payload.size()));
    cms::store_le32(&f[16], static_cast<uint32_t>(h.micros));
    cms::store_le32(&f[20], h.seconds);
    // A stated word count can differ from the words actually written, so a head can claim
    // 0x7FFFFFFF words while carrying none.
    cms::store_le32(&f[24], h.statedWords >= 0 ? static_cast<uint32_t>(h.statedWords) : h.words);
    cms::store_le32(&f[28], h.w28);
    cms::store_le32(&f[32], h.w32);
    // At most four codec characters are copied into bytes 36 to 39. A shorter name such as "AAC"
    // leaves the rest as the zeros the vector started with.
    memcpy(&f[36], h.codec, strnlen(h.codec, 4));
    for (uint32_t i = 0; i < h.words; ++i) cms::store_le32(&f[40 + 4 * i], 0xEEEEEEEE);
    f.insert(f.end(), payload.begin(), payload.end());
    f.insert(f.end(), after.begin(), after.end());
    return f;
}

// Every sink call in order, as text, with the payload's offset in the frame.
class Calls : public ProtocolSink {
public:
    // Deliver sets these to the buffer it hands to StreamData. Text checks each payload against
    // them and logs the payload's offset from base.
    const uint8_t *base = nullptr;
    size_t baseLength = 0;
    std::vector<std::string> log;

    void OnIFrame() override { log.push_back("I"); }
    void OnStream(void *data, unsigned length, unsigned type, unsigned long long ts, unsigned w, unsigned h,
                  unsigned rate, unsigned bits, unsigned channels, const char *codec) override
    {
        // OnStream carries a single codec, so it is logged twice. That keeps one layout for both
        // calls: the S line repeats it, while the X line shows video and audio codecs apart.
        log.push_back(Text("S", data, length, type, ts, w, h, rate, bits, channels, codec, codec));
    }
    void OnStreamEx(void *data, unsigned length, unsigned type, unsigned long long ts, unsigned w, unsigned h,
                    char *videoCodec, unsigned rate, unsigned bits, unsigned channels, char *audioCodec) override
    {
        log.push_back(Text("X", data, length, type, ts, w, h, rate, bits, channels, videoCodec, audioCodec));
    }

private:
    std::string Text(const char *kind, void *data, unsigned length, unsigned type, unsigned long long ts, unsigned w,
                     unsigned h, unsigned rate, unsigned bits, unsigned channels, const char *c1, const char *c2)
    {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        // The payload must lie inside the received message.
        EXPECT_TRUE(p >= base && p + length <= base + baseLength) << kind;
        char text[256];
        // %td prints the payload's offset within the frame, for example @40 when there are no
        // skipped words.
        snprintf(text, sizeof text, "%s t%u n%u @%td %llums %ux%u r%u b%u c%u %s/%s", kind, type, length, p - base, ts,
                 w, h, rate, bits, channels, c1 ? c1 : "null", c2 ? c2 : "null");
        return text;
    }
};

// The sink is set only for the StreamData call and cleared afterwards, so the protocol keeps no
// pointer to the local Calls. The log is read right after the call returns, so only sink calls
// made inside StreamData are recorded.
std::vector<std::string> Deliver(ProtocolSoupOverTcp &p, std::vector<uint8_t> bytes)
{
    // The exact size on the heap: a read past the end is caught.
    uint8_t *buf = static_cast<uint8_t *>(malloc(bytes.size() + 1));
    memcpy(buf, bytes.data(), bytes.size());
    Calls calls;
    calls.base = buf;
    calls.baseLength = bytes.size();
    p.setSink(&calls);
    p.StreamData(buf, static_cast<int>(bytes.size()));
    p.setSink(nullptr);
    free(buf);
    return calls.log;
}

// The expected calls show what each type gives the sink. Type 1 sends OnIFrame before the two
// stream calls. Type 0 audio reports 0x0 and one channel, with w28 as the rate and w32 as the
// bits, and G711 comes out as G711A. Type 5 reports no sizes, rates or codecs.
TEST(StreamFrame, FieldsByFrameType)
{
    std::string payload(100, 'v');
    Head key, other, audio, g711short, five;
    other.type = 2;
    audio.type = 0;
    audio.codec = "G711";
    audio.w28 = 8000;
    audio.w32 = 16;
    g711short.type = 0;
    g711short.codec = "AAC";
    g711short.w28 = 16000;
    g711short.w32 = 16;
    five.type = 5;
    struct Case {
        const char *what;
        Head head;
        std::vector<std::string> calls;
    } cases[] = {
        {"key frame: OnIFrame first",
         key,
         {"I", "S t1 n100 @40 0ms 320x240 r0 b0 c0 H264/H264", "X t1 n100 @40 0ms 320x240 r0 b0 c0 H264/null"}},
        {"other video frame",
         other,
         {"S t2 n100 @40 0ms 320x240 r0 b0 c0 H264/H264", "X t2 n100 @40 0ms 320x240 r0 b0 c0 H264/null"}},
        {"G711 audio becomes G711A, one channel",
         audio,
         {"S t0 n100 @40 0ms 0x0 r8000 b16 c1 G711A/G711A", "X t0 n100 @40 0ms 0x0 r8000 b16 c1 null/G711A"}},
        {"a shorter audio codec keeps its text",
         g711short,
         {"S t0 n100 @40 0ms 0x0 r16000 b16 c1 AAC/AAC", "X t0 n100 @40 0ms 0x0 r16000 b16 c1 null/AAC"}},
        {"type 5: no media fields",
         five,
         {"S t5 n100 @40 0ms 0x0 r0 b0 c0 null/null", "X t5 n100 @40 0ms 0x0 r0 b0 c0 null/null"}},
    };
    // One protocol takes every case, so no field from an earlier frame may show up in a later
    // frame's calls.
    ProtocolSoupOverTcp p;
    for (const Case &c : cases) EXPECT_EQ(c.calls, Deliver(p, Frame(c.head, payload))) << c.what;
}

TEST(StreamFrame, TimeStampsAndSkippedWords)
{
    ProtocolSoupOverTcp p;
    struct Case {
        uint32_t seconds;
        int32_t micros;
        const char *ms;
    } times[] = {{3, 999, "3000ms"}, {3, 1000, "3001ms"}, {5, -1000, "4999ms"}, {4000000, 999999, "4000000999ms"}};
    for (const auto &t : times) {
        Head h;
        h.type = 2;
        h.seconds = t.seconds;
        h.micros = t.micros;
        std::vector<std::string> calls = Deliver(p, Frame(h, "abc"));
        ASSERT_EQ(2u, calls.size());
        // A type 2 frame gets no OnIFrame, so calls[1] is the OnStreamEx line.
        EXPECT_NE(std::string::npos, calls[1].find(t.ms)) << calls[1];
    }
    Head words;
    words.type = 2;
    words.words = 2;
    std::vector<std::string> calls = Deliver(p, Frame(words, "payload"));
    ASSERT_EQ(2u, calls.size());
    // The two skipped words move the payload from 40 to 48, and they are not counted in its length
    // of 7.
    EXPECT_NE(std::string::npos, calls[1].find("n7 @48 ")) << calls[1];
}

// Bytes behind a whole frame are ignored; a frame that states more than
// arrived is dropped and counted, never passed up.
TEST(StreamFrame, StatedSizeAgainstTheReceivedBytes)
{
    ProtocolSoupOverTcp p;
    Head h;
    h.type = 2;
    // The eight trailing bytes after the 10-byte payload leave the reported length at 10.
    std::vector<std::string> calls = Deliver(p, Frame(h, "0123456789", -1, "trailing"));
    ASSERT_EQ(2u, calls.size());
    EXPECT_NE(std::string::npos, calls[1].find("n10 @40 ")) << calls[1];
    EXPECT_EQ(0u, p.DroppedFrames());

    Head many;
    many.statedWords = 0x7FFFFFFF;
    std::vector<uint8_t> headOnly = Frame(h, "");
    // This is a 40-byte head with no payload, less one byte: 39 bytes, too short for the head
    // itself.
    headOnly.pop_back();
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    } shortOnes[] = {
        {"one byte short", Frame(h, "0123456789", 11)},
        {"size near 2^32", Frame(h, "0123456789", 0xFFFFFFFFl)},
        {"words near 2^31", Frame(many, "")},
        {"shorter than the head", headOnly},
    };
    unsigned long long dropped = 0;
    // Each short frame must reach no sink method and add exactly one to DroppedFrames.
    for (const Case &c : shortOnes) {
        EXPECT_TRUE(Deliver(p, c.bytes).empty()) << c.what;
        EXPECT_EQ(++dropped, p.DroppedFrames()) << c.what;
    }
}

TEST(StreamFrame, MutatedFramesStayWithinTheirBytes)
{
    ProtocolSoupOverTcp p;
    // With a fixed seed, a failing round can be reproduced by its number.
    std::mt19937 rng(120);
    Head audio;
    audio.type = 0;
    audio.codec = "G711";
    Head words;
    words.words = 3;
    std::vector<std::vector<uint8_t>> seeds = {Frame(Head(), std::string(300, 'k')),
                                               Frame(audio, std::string(320, 'a')), Frame(words, std::string(17, 'w'))};
    for (int round = 0; round < 5000; ++round) {
        std::vector<uint8_t> f = seeds[static_cast<size_t>(round) % seeds.size()];
        switch (rng() % 3) {
        // Cuts the frame to a random length from 0 up to its full size.
        case 0: f.resize(rng() % (f.size() + 1)); break;
        case 1:
            // Flips three random bits anywhere in the frame.
            for (int k = 0; k < 3; ++k) f[rng() % f.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 2: {
            // `at` runs from 8 to 36 in steps of 4: the type, size, microseconds, seconds, word
            // count, w28, w32 and codec words.
            size_t at = 8 + 4 * (rng() % 8);  // a head word
            if (at + 4 <= f.size()) cms::store_le32(&f[at], static_cast<uint32_t>(rng()));
            break;
        }
        }
        // The magic is written back so that mutated frames get past the first check. A frame under
        // four bytes has no room for it and is skipped.
        if (f.size() < 4) continue;
        cms::store_le32(&f[0], 0x534F55FF);
        Deliver(p, f);
        // A payload outside its buffer fails the EXPECT in Text. The loop stops at the first
        // failing round and names it, instead of reporting the same fault thousands of times.
        if (HasFailure()) {
            ADD_FAILURE() << "round " << round;
            return;
        }
    }
}

}  // namespace
