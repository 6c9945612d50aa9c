/*
 * Tests the audio ring through its public calls. Frames filed by arrive are read back by take in
 * number order, with gaps and too-large frames answered as lost, and on the server side store
 * keeps sent frames for copy_out. Audio builds a frame whose information bytes all equal the low
 * byte of its number and whose data byte k is the number plus k, so a reader can tell which frame
 * it got from buf and info. Ring pairs one ring with one AvAudioLost record, which arrive fills
 * with the missing numbers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "avapi.h"
#include "av_audio_slots.h"

namespace {

struct Audio {
    uint8_t info[16];
    uint8_t data[320];
    // data_size lets a test claim a size other than the 320 bytes filled; f points into this
    // Audio's own arrays, so a frame stays valid only until the next frame() call overwrites them.
    AvAudioFrame frame(uint32_t no, uint8_t type = AV_AUDIO, uint16_t data_size = 320)
    {
        memset(info, int(no & 0xFF), sizeof info);
        for (int k = 0; k < 320; ++k) data[k] = uint8_t(no + k);
        AvAudioFrame f{};
        f.h.cls = AV_CLASS_MEDIA;
        f.h.type = type;
        f.h.number = no;
        f.info = info;
        f.info_size = sizeof info;
        f.data = data;
        f.data_size = data_size;
        return f;
    }
};

struct Ring {
    std::unique_ptr<AvAudioRing> ring{new AvAudioRing};
    Audio a;
    AvAudioLost lost;
    int put(uint32_t no, uint8_t type = AV_AUDIO) { return ring->arrive(a.frame(no, type), lost); }
    // Reads one frame into a fresh buffer of cap bytes with room for all 16 information bytes; no
    // receives the number that take reports.
    int read(uint32_t &no, size_t cap = 1280)
    {
        std::vector<uint8_t> buf(cap);
        uint8_t info[16];
        return ring->take(buf.data(), cap, info, sizeof info, no);
    }
};

TEST(AudioSlots, FramesAreReadInNumberOrder)
{
    Ring r;
    // Arrival order 2, 0, 1 shows frames are filed by number, not by arrival; each new number
    // answers 1.
    for (uint32_t no : {2u, 0u, 1u}) EXPECT_EQ(r.put(no), 1);
    EXPECT_EQ(r.put(1), 0);  // already held
    AvAudioFrame big = r.a.frame(3);
    big.h.frame_size = 1281;  // the header claims more than an audio frame may hold
    EXPECT_EQ(r.ring->arrive(big, r.lost), 0);
    EXPECT_EQ(r.ring->count(), 3);
    for (uint32_t expect = 0; expect < 3; ++expect) {
        std::vector<uint8_t> buf(1280);
        uint8_t info[8];
        uint32_t no = 99;
        // Each take answers the 320 data bytes of the lowest held number, 0 then 1 then 2, and
        // buf[0] is that number plus 0.
        ASSERT_EQ(r.ring->take(buf.data(), buf.size(), info, sizeof info, no), 320);
        EXPECT_EQ(no, expect);
        EXPECT_EQ(buf[0], uint8_t(expect));
        EXPECT_EQ(info[7], uint8_t(expect));  // only as much information as the caller has room for
    }
    uint32_t no;
    EXPECT_EQ(r.read(no), AV_ER_DATA_NOT_READY);
    EXPECT_EQ(r.ring->count(), 0);
}

TEST(AudioSlots, AFullRingOverwritesTheLowestFrame)
{
    Ring r;
    // 257 fresh frames meet 256 slots, so the last takes the place of 1000, the lowest; copy_out
    // then answers 1 for 1001 and 1256 but 0 for 1000.
    for (uint32_t no = 0; no < 257; ++no) ASSERT_EQ(r.put(no + 1000), 1);
    EXPECT_EQ(r.ring->count(), 256);
    uint16_t is = 0, ds = 0;
    uint8_t info[16], data[1400];
    EXPECT_EQ(r.ring->copy_out(1000, info, 16, is, data, sizeof data, ds), 0);
    EXPECT_EQ(r.ring->copy_out(1001, info, 16, is, data, sizeof data, ds), 1);
    EXPECT_EQ(r.ring->copy_out(1256, info, 16, is, data, sizeof data, ds), 1);
}

TEST(AudioSlots, GapsAreSkippedAsLost)
{
    Ring r;
    uint32_t no;
    // Reading all twelve moves next_to_read to 12; of the later frames, 10 and 11 are behind the
    // reader, and 13 is ahead with 12 missing.
    for (uint32_t k = 0; k < 12; ++k) r.put(k);
    for (uint32_t k = 0; k < 12; ++k) ASSERT_EQ(r.read(no), 320);
    ASSERT_EQ(r.ring->next_to_read(), 12u);
    for (uint32_t k : {10u, 11u, 13u}) r.put(k);
    // With 13 held and 12 absent, take gives up 12 as lost and reports its number, then delivers
    // 13 on the next call.
    EXPECT_EQ(r.read(no), AV_ER_LOSED_THIS_FRAME);
    EXPECT_EQ(no, 12u);
    EXPECT_EQ(r.read(no), 320);
    EXPECT_EQ(no, 13u);
    EXPECT_EQ(r.read(no), AV_ER_DATA_NOT_READY);  // 10 and 11 are older: no reason to skip

    // A resent frame older than the reader is dropped; a fresh one is not.
    EXPECT_EQ(r.put(5, AV_AUDIO_RESENT), 0);
    EXPECT_EQ(r.put(14, AV_AUDIO_RESENT), 1);
}

TEST(AudioSlots, AFrameLargerThanTheBufferIsGivenUp)
{
    Ring r;
    uint32_t no;
    r.put(0);
    r.put(1);
    // A 100-byte buffer cannot hold the 320-byte frame 0, so take answers BUFFER_TOO_SMALL; the
    // following take reports that frame as lost instead of trying it again.
    EXPECT_EQ(r.read(no, 100), AV_ER_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.read(no), AV_ER_LOSED_THIS_FRAME);
    EXPECT_EQ(no, 0u);
    EXPECT_EQ(r.read(no), 320);
    EXPECT_EQ(no, 1u);
    // The given-up slot is back in use: the ring still holds 256 frames.
    for (uint32_t k = 2; k < 2 + 256; ++k) r.put(k);
    EXPECT_EQ(r.ring->count(), 256);

    std::vector<uint8_t> buf(1280);
    // Null information with a nonzero size is refused as an invalid argument, and frame 2 is then
    // given up, just as after a too-small buffer.
    EXPECT_EQ(r.ring->take(buf.data(), buf.size(), nullptr, 4, no), AV_ER_INVALID_ARG);
    EXPECT_EQ(r.read(no), AV_ER_LOSED_THIS_FRAME);  // given up as well
    EXPECT_EQ(no, 2u);
    EXPECT_EQ(r.ring->take(buf.data(), buf.size(), nullptr, 0, no), 320);  // information not wanted
    EXPECT_EQ(no, 3u);
}

TEST(AudioSlots, EveryFifthFreshFrameListsTheMissingOnes)
{
    Ring r;
    // The fifth fresh arrival, 7, triggers the listing: lost.frames[0] then holds the numbers
    // missing below 7, here 3, 4 and 6, while the first four arrivals list nothing.
    for (uint32_t no : {0u, 1u, 2u, 5u}) {
        r.put(no);
        EXPECT_EQ(r.lost.count[0], 0u);
    }
    r.put(7);
    ASSERT_EQ(r.lost.count[0], 3u);
    EXPECT_EQ(r.lost.frames[0][0], 3u);
    EXPECT_EQ(r.lost.frames[0][1], 4u);
    EXPECT_EQ(r.lost.frames[0][2], 6u);
    EXPECT_EQ(r.lost.count[1], 0u);
    // Resent frames neither count nor trigger a request.
    for (uint32_t no : {3u, 4u, 6u, 8u, 9u}) r.put(no, AV_AUDIO_RESENT);
    EXPECT_EQ(r.lost.count[0], 0u);
    // A range as long as the ring is not asked for.
    for (uint32_t no : {400u, 401u, 402u, 403u, 404u}) r.put(no);
    // The gap from 10 to 399 spans more numbers than the ring's 256 slots, so no list is made.
    EXPECT_EQ(r.lost.count[0], 0u);
}

TEST(AudioSlots, NothingIsAskedForWhenTheReaderIsAheadOfTheNewestFrame)
{
    Ring r;
    uint32_t no;
    for (uint32_t k = 0; k < 5; ++k) r.put(k);
    for (uint32_t k = 5; k < 21; ++k) r.put(k, AV_AUDIO_RESENT);  // resent frames move no mark
    for (uint32_t k = 0; k < 21; ++k) ASSERT_EQ(r.read(no), 320);
    // Clearing before each put leaves frame 4 the only one held, and the fifth such arrival
    // reaches the listing check while the reader already waits for 21.
    for (int k = 0; k < 5; ++k) {
        r.ring->clear();
        r.put(4);  // fresh, but behind the reader
    }
    EXPECT_EQ(r.lost.count[0], 0u);
    EXPECT_EQ(r.lost.count[1], 0u);  // frames 0..3 were long delivered
}

TEST(AudioSlots, ResetAndClear)
{
    Ring r;
    uint32_t no;
    for (uint32_t k = 0; k < 6; ++k) r.put(k);
    ASSERT_EQ(r.read(no), 320);
    ASSERT_EQ(r.read(no), 320);
    // Frames 2 to 5 are unread; drop_from(4) removes 4 and 5, leaving 2 and 3.
    r.ring->drop_from(4);
    EXPECT_EQ(r.ring->count(), 2);
    r.ring->clear();
    EXPECT_EQ(r.ring->count(), 0);
    EXPECT_EQ(r.ring->next_to_read(), 2u);  // counters survive a clear
}

TEST(AudioSlots, ServerKeepsSentFramesForResending)
{
    AvAudioRing ring;
    uint8_t info[16] = {1}, data[1264] = {2};
    // 300 stored frames meet 256 slots, so the oldest 44 (0 to 43) are overwritten; copy_out
    // answers 1 and fills both sizes for 299.
    for (uint32_t k = 0; k < 300; ++k) ASSERT_EQ(ring.store(k, info, 16, data, 1264), 0);
    uint8_t i2[1400], d2[1400];
    uint16_t is = 0, ds = 0;
    EXPECT_EQ(ring.copy_out(43, i2, sizeof i2, is, d2, sizeof d2, ds), 0);  // overwritten
    ASSERT_EQ(ring.copy_out(299, i2, sizeof i2, is, d2, sizeof d2, ds), 1);
    EXPECT_EQ(is, 16);
    EXPECT_EQ(ds, 1264);
    EXPECT_EQ(d2[0], 2);
    EXPECT_EQ(ring.copy_out(299, i2, sizeof i2, is, d2, 100, ds), 0);  // does not fit
    EXPECT_EQ(ring.count(), 256);
}

// The receive thread files frames while the audio reader takes them.
TEST(AudioSlots, ConcurrentArrivalAndReading)
{
    // The producer waits while more than 200 frames are held, so it never overwrites an unread
    // frame in the 256-slot ring; stop lets it quit if the reader fails or passes the deadline.
    Ring r;
    constexpr uint32_t kFrames = 5000;
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        Audio a;
        AvAudioLost lost;
        for (uint32_t k = 0; k < kFrames && !stop; ++k) {
            while (r.ring->count() > 200 && !stop) std::this_thread::yield();
            r.ring->arrive(a.frame(k), lost);
        }
    });
    uint32_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<uint8_t> buf(1280);
    uint8_t info[16];
    while (got < kFrames && std::chrono::steady_clock::now() < deadline) {
        uint32_t no = 0;
        int rc = r.ring->take(buf.data(), buf.size(), info, sizeof info, no);
        if (rc == AV_ER_DATA_NOT_READY) {
            std::this_thread::yield();
            continue;
        }
        // Audio makes buf[1] the frame number plus 1 and info[0] its low byte, so these two bytes
        // confirm the frame's content as well as its number.
        if (rc != 320 || no != got || buf[1] != uint8_t(got + 1) || info[0] != uint8_t(got)) {
            ADD_FAILURE() << "frame " << got << " answered " << rc << " as " << no;
            break;
        }
        ++got;
    }
    stop = true;
    producer.join();
    EXPECT_EQ(got, kFrames);
}

}  // namespace
