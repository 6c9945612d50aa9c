/*
 * Tests the two halves of the video receive path. av_file_video_packet files a decoded packet into
 * a block FIFO, judged against the frame number the reader expects next and a byte limit.
 * av_take_video_frame assembles frame next from those blocks, fills the caller's buffers and
 * advances next. file_packets runs each packet through encode and decode before filing, as the
 * receive callback does. Reader bundles the FIFO, the next counter and the output buffers that
 * take passes in. The cases cover repeated and reordered packets, holes with and without resend,
 * how many other blocks make the reader give up, the filing windows, buffer size checks and filing
 * concurrent with reading.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "avapi.h"
#include "av_block_fifo.h"
#include "av_frame_reader.h"
#include "av_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
    Bytes data, info;
};

// Each byte depends on both frame number and offset, so a byte from the wrong frame or position
// shows up. For frame 0, byte 0 is 1 and byte 1 is 8; info byte k of frame n is 0xC0 + n + k.
Frame make_frame(uint32_t frame_no, uint32_t size, uint16_t info_size = 16)
{
    Frame f{Bytes(size), Bytes(info_size)};
    for (uint32_t k = 0; k < size; ++k) f.data[k] = uint8_t(frame_no * 31 + k * 7 + 1);
    for (uint16_t k = 0; k < info_size; ++k) f.info[k] = uint8_t(0xC0 + frame_no + k);
    return f;
}

// Files packets of a frame the way the receive callback does: encoded on the
// wire, decoded, copied into a block, queued once per frame and position.
void file_packets(AvBlockFifo *fifo, uint32_t frame_no, const Frame &f, const std::vector<uint32_t> &positions)
{
    // Each packet buffer has 24 bytes plus room for 1024 data bytes. Filing uses next 0 and a 1 <<
    // 30 byte limit, so these calls are never refused for size.
    AvVideoFrame vf{frame_no, 0, f.data.data(), uint32_t(f.data.size()), f.info.data(), uint16_t(f.info.size())};
    for (uint32_t p : positions) {
        uint8_t pkt[24 + 1024];
        int len = av_video_packet_encode(pkt, sizeof pkt, vf, p, AV_VIDEO);
        ASSERT_GT(len, 0);
        AvPacketView v;
        ASSERT_EQ(av_video_packet_decode(pkt, size_t(len), v), 0);
        ASSERT_GE(av_file_video_packet(fifo, v, 0, 1u << 30), 0);
    }
}

std::vector<uint32_t> all_positions(const Frame &f)
{
    AvVideoFrame vf{0, 0, f.data.data(), uint32_t(f.data.size()), f.info.data(), uint16_t(f.info.size())};
    // Positions run from 0 to the packet count minus one, so the frame is sent whole.
    std::vector<uint32_t> p(av_video_packet_count(vf));
    for (uint32_t k = 0; k < p.size(); ++k) p[k] = k;
    return p;
}

// The FIFO is released through pelk_block_FifoRelease when Reader goes away. next starts at 0 and
// is advanced by av_take_video_frame. The 64 KiB buffer fits the largest frame used here (40000
// bytes) with its information.
struct Reader {
    std::unique_ptr<AvBlockFifo, void (*)(AvBlockFifo *)> fifo{pelk_block_FifoNew(), pelk_block_FifoRelease};
    uint32_t next = 0;
    Bytes buf = Bytes(64 * 1024);
    uint8_t info[16] = {};
    AvFrameTake out{};
    int take(bool resend_on)
    {
        return av_take_video_frame(fifo.get(), next, resend_on, buf.data(), buf.size(), info, sizeof info, out);
    }
};

TEST(FrameReader, AssemblesOutOfOrderAndRepeatedPackets)
{
    // The sizes sit on both sides of 1024-byte multiples, where the frame's end and its 16
    // information bytes may or may not spill into another packet.
    for (uint32_t size : {1u, 1000u, 1008u, 1024u, 2000u, 2048u, 5000u, 40000u}) {
        Reader r;
        Frame f = make_frame(0, size);
        std::vector<uint32_t> pos = all_positions(f);
        std::vector<uint32_t> shuffled = pos;
        std::reverse(shuffled.begin(), shuffled.end());
        // Positions are filed in reverse and then again in order, so every position arrives twice;
        // the repeats must be dropped.
        shuffled.insert(shuffled.end(), pos.begin(), pos.end());  // every packet twice
        file_packets(r.fifo.get(), 0, f, shuffled);
        for (bool resend : {false, true}) {
            if (resend) {  // run the same frame again under the resend rules
                // Resetting next makes frame 0 current again. The FIFO is already empty at this
                // point, as the check after the first round shows.
                r.next = 0;
                file_packets(r.fifo.get(), 0, f, shuffled);
            }
            ASSERT_EQ(r.take(resend), int(size)) << size;
            EXPECT_EQ(r.out.frame_no, 0u);
            EXPECT_EQ(r.out.frame_size, size);
            EXPECT_EQ(r.out.actual_size, size);
            EXPECT_EQ(r.out.info_size, 16u);
            EXPECT_TRUE(std::equal(f.data.begin(), f.data.end(), r.buf.begin())) << size;
            EXPECT_EQ(memcmp(r.info, f.info.data(), 16), 0);
            EXPECT_EQ(r.next, 1u);
            // An empty FIFO shows that the repeated blocks were discarded along with the used
            // ones.
            EXPECT_EQ(pelk_block_FifoCount(r.fifo.get()), 0u);
        }
    }
}

TEST(FrameReader, WithoutResendAHoleIsDeliveredIncompleteOnceTheStreamMovesOn)
{
    Reader r;
    Frame f0 = make_frame(0, 3000), f1 = make_frame(1, 500), f2 = make_frame(2, 500);
    // The 3000-byte frame loses its middle 1024 bytes; position 2, which ends the frame, still
    // brings the information.
    file_packets(r.fifo.get(), 0, f0, {0, 2});  // position 1 lost
    EXPECT_EQ(r.take(false), AV_ER_DATA_NOT_READY);
    file_packets(r.fifo.get(), 1, f1, all_positions(f1));
    EXPECT_EQ(r.take(false), AV_ER_DATA_NOT_READY);  // frame N + 1 is no reason yet
    file_packets(r.fifo.get(), 2, f2, all_positions(f2));
    ASSERT_EQ(r.take(false), AV_ER_INCOMPLETE_FRAME);
    EXPECT_EQ(r.out.frame_no, 0u);
    EXPECT_EQ(r.out.frame_size, 3000u);
    EXPECT_EQ(r.out.actual_size, 3000u - 1024u);  // what arrived, information apart
    EXPECT_TRUE(std::equal(f0.data.begin(), f0.data.begin() + 1024, r.buf.begin()));
    // The lost range is left as it was in the buffer, which is all zero here only because the
    // buffer started zeroed.
    EXPECT_TRUE(std::all_of(r.buf.begin() + 1024, r.buf.begin() + 2048, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(f0.data.begin() + 2048, f0.data.end(), r.buf.begin() + 2048));
    EXPECT_EQ(memcmp(r.info, f0.info.data(), 16), 0);
    EXPECT_EQ(r.next, 1u);
    EXPECT_EQ(r.take(false), 500);
    EXPECT_EQ(r.take(false), 500);
    EXPECT_EQ(r.out.frame_no, 2u);
}

TEST(FrameReader, WithoutResendAHoleIsGivenUpBehindFourOtherBlocks)
{
    Reader r;
    Frame big = make_frame(0, 3000);
    // Only position 1 arrives; position 2, which would end the frame, is lost.
    file_packets(r.fifo.get(), 0, big, {1});  // the last position, with the information, lost
    // 4000 bytes with no information give four positions, each filed as its own block.
    Frame later = make_frame(3, 4000, 0);
    file_packets(r.fifo.get(), 3, later, {0, 1, 2});
    EXPECT_EQ(r.take(false), AV_ER_DATA_NOT_READY);  // three other blocks: wait
    file_packets(r.fifo.get(), 3, later, {3});
    ASSERT_EQ(r.take(false), AV_ER_INCOMPLETE_FRAME);
    // With the final position gone, info_size stays 0 and actual_size counts only position 1's
    // 1024 bytes.
    EXPECT_EQ(r.out.info_size, 0u);  // the information never came
    EXPECT_EQ(r.out.actual_size, 1024u);
}

TEST(FrameReader, AFrameWithNoPacketIsLostBehindFiveBlocks)
{
    Reader r;
    Frame f1 = make_frame(1, 3000), f2 = make_frame(2, 2000);
    file_packets(r.fifo.get(), 1, f1, all_positions(f1));
    file_packets(r.fifo.get(), 2, f2, {0});
    // Frame 0 has no block at all. Frame 1's three blocks plus frame 2's first make four, which is
    // not yet enough to give up, with or without resend.
    EXPECT_EQ(r.take(false), AV_ER_DATA_NOT_READY);  // four blocks queued
    EXPECT_EQ(r.next, 0u);
    EXPECT_EQ(r.take(true), AV_ER_DATA_NOT_READY);
    file_packets(r.fifo.get(), 2, f2, {1});
    // The fifth block makes the reader give frame 0 up. next moves to 1 without any data, and
    // frame 1 follows whole.
    ASSERT_EQ(r.take(false), AV_ER_LOSED_THIS_FRAME);
    EXPECT_EQ(r.out.frame_no, 0u);
    EXPECT_EQ(r.next, 1u);
    EXPECT_EQ(r.take(false), 3000);
    EXPECT_EQ(r.out.frame_no, 1u);
}

TEST(FrameReader, WithResendItWaitsForTheMissingPacket)
{
    Reader r;
    Frame f0 = make_frame(0, 5000);
    // The 5000-byte frame is missing position 3.
    std::vector<uint32_t> most = {0, 1, 2, 4};
    file_packets(r.fifo.get(), 0, f0, most);
    // Seven one-block frames of 900 bytes queue behind frame 0, more than the five blocks that end
    // a wait without resend. With resend, the reader still waits for position 3.
    for (uint32_t k = 1; k < 8; ++k) {
        Frame fk = make_frame(k, 900);
        file_packets(r.fifo.get(), k, fk, all_positions(fk));
    }
    EXPECT_EQ(r.take(true), AV_ER_DATA_NOT_READY);
    EXPECT_EQ(r.next, 0u);
    file_packets(r.fifo.get(), 0, f0, {3});  // the resent packet
    ASSERT_EQ(r.take(true), 5000);
    EXPECT_TRUE(std::equal(f0.data.begin(), f0.data.end(), r.buf.begin()));
    EXPECT_EQ(r.take(true), 900);

    Reader empty;
    // An empty FIFO is not ready in either mode.
    EXPECT_EQ(empty.take(true), AV_ER_DATA_NOT_READY);
    EXPECT_EQ(empty.take(false), AV_ER_DATA_NOT_READY);
}

TEST(FrameReader, FilingDropsStaleFarAndRepeatedPackets)
{
    auto fifo = std::unique_ptr<AvBlockFifo, void (*)(AvBlockFifo *)>(pelk_block_FifoNew(), pelk_block_FifoRelease);
    Frame f = make_frame(0, 3000);
    auto packet = [&](uint32_t frame_no, uint32_t pos, uint8_t type, Bytes &store) {
        AvVideoFrame vf{frame_no, 0, f.data.data(), 3000, f.info.data(), 16};
        store.assign(24 + 1024, 0);
        int len = av_video_packet_encode(store.data(), store.size(), vf, pos, type);
        AvPacketView v{};
        EXPECT_EQ(av_video_packet_decode(store.data(), size_t(len), v), 0);
        return v;
    };
    Bytes s1, s2, s3, s4, s5, s6;
    const uint32_t next = 100;
    // With next = 100, a frame before next is dropped (answer 0). 2101 is also dropped, while 2100
    // is filed (answer 1), so frames up to next + 2000 are accepted.
    EXPECT_EQ(av_file_video_packet(fifo.get(), packet(99, 0, AV_VIDEO, s1), next, 4096), 0);
    EXPECT_EQ(av_file_video_packet(fifo.get(), packet(2101, 0, AV_VIDEO, s2), next, 4096), 0);
    EXPECT_EQ(av_file_video_packet(fifo.get(), packet(2100, 0, AV_VIDEO, s3), next, 4096), 1);
    EXPECT_EQ(av_file_video_packet(fifo.get(), packet(100, 0, AV_VIDEO, s4), next, 4096), 1);
    // Position 0 of frame 100 is already held, so the resent copy is dropped; the two blocks left
    // are frame 2100's and frame 100's.
    EXPECT_EQ(av_file_video_packet(fifo.get(), packet(100, 0, AV_VIDEO_RESENT, s4), next, 4096), 0);
    EXPECT_EQ(pelk_block_FifoCount(fifo.get()), 2u);
    EXPECT_FALSE(av_video_frame_complete(fifo.get(), 100));
    // At the byte limit fresh packets are refused; resent ones still complete frames.
    EXPECT_EQ(av_file_video_packet(fifo.get(), packet(100, 1, AV_VIDEO, s5), next, 2048), AV_ER_TOO_LARGE);
    EXPECT_EQ(av_file_video_packet(fifo.get(), packet(100, 1, AV_VIDEO_RESENT, s5), next, 2048), 1);
    EXPECT_EQ(av_file_video_packet(fifo.get(), packet(100, 2, AV_VIDEO_RESENT, s6), next, 2048), 1);
    EXPECT_TRUE(av_video_frame_complete(fifo.get(), 100));
    EXPECT_FALSE(av_video_frame_complete(fifo.get(), 101));
}

TEST(FrameReader, AFrameTooLargeForTheCallerStaysQueued)
{
    Reader r;
    Frame f = make_frame(0, 3000);
    file_packets(r.fifo.get(), 0, f, all_positions(f));
    AvFrameTake out;
    uint8_t info[16];
    // 3015 bytes is one short of frame plus information (3000 + 16), and an information buffer of
    // 15 is one short of 16. Both are refused and all 3 blocks stay queued.
    Bytes small(3000 + 15);
    EXPECT_EQ(av_take_video_frame(r.fifo.get(), r.next, false, small.data(), small.size(), info, 16, out),
              AV_ER_INVALID_ARG);
    EXPECT_EQ(av_take_video_frame(r.fifo.get(), r.next, false, r.buf.data(), r.buf.size(), info, 15, out),
              AV_ER_INVALID_ARG);
    EXPECT_EQ(pelk_block_FifoCount(r.fifo.get()), 3u);
    // Exactly 3016 bytes is enough.
    Bytes exact(3016);
    EXPECT_EQ(av_take_video_frame(r.fifo.get(), r.next, false, exact.data(), exact.size(), info, 16, out), 3000);
}

// Blocks whose sizes disagree with their frame must not write past the frame
// or the caller's buffer (the buffer is exactly S + I bytes on the heap).
TEST(FrameReader, CopiesAreBoundedByTheBuffer)
{
    auto fifo = std::unique_ptr<AvBlockFifo, void (*)(AvBlockFifo *)>(pelk_block_FifoNew(), pelk_block_FifoRelease);
    Bytes junk(5000, 0xEE);
    struct {
        uint16_t pos;
        uint32_t size;
    } blocks[] = {{0, 5000}, {1, 1024}, {1, 10}, {7, 100}};
    for (auto bl : blocks) {
        AvBlock *b = pelk_block_New(junk.data(), bl.size);
        b->frame_no = 0;
        b->frame_size = 1100;
        b->info_size = 16;
        b->position = bl.pos;
        pelk_block_FifoPut(fifo.get(), b);
    }
    uint32_t next = 0;
    // The buffer is 1116 = 1100 + 16 bytes, so any write past the frame lands outside the
    // allocation.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[1116]);
    uint8_t info[16];
    AvFrameTake out;
    int rc = av_take_video_frame(fifo.get(), next, false, buf.get(), 1116, info, 16, out);
    EXPECT_EQ(rc, 1100);  // both positions present once; the repeat and the stray are skipped
    EXPECT_EQ(out.actual_size, 1100u);
    EXPECT_EQ(pelk_block_FifoCount(fifo.get()), 0u);
}

TEST(FrameReader, DroppingWithoutABufferFollowsTheSameRules)
{
    Reader r;
    Frame f0 = make_frame(0, 2000), f1 = make_frame(1, 2000);
    file_packets(r.fifo.get(), 0, f0, all_positions(f0));
    file_packets(r.fifo.get(), 1, f1, {0});
    AvFrameTake out;
    // With null buffers the complete frame 0 is consumed (answer 0) and next moves on. Frame 1 has
    // only position 0, so under resend it is not ready.
    EXPECT_EQ(av_take_video_frame(r.fifo.get(), r.next, true, nullptr, 0, nullptr, 0, out), 0);
    EXPECT_EQ(av_take_video_frame(r.fifo.get(), r.next, true, nullptr, 0, nullptr, 0, out), AV_ER_DATA_NOT_READY);
    EXPECT_EQ(r.next, 1u);
}

// A receive thread files frames (packets shuffled within each frame) while
// the reader takes them: every frame arrives whole, in order, exactly once.
TEST(FrameReader, ConcurrentFilingAndReading)
{
    // 400 frames of 1 to 9000 bytes come from a fixed seed, so each run sees the same sizes and
    // order.
    Reader r;
    constexpr uint32_t kFrames = 400;
    std::vector<uint32_t> sizes(kFrames);
    std::mt19937 rng(7);
    for (auto &s : sizes) s = 1 + rng() % 9000;
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        std::mt19937 shuffle_rng(11);
        for (uint32_t k = 0; k < kFrames && !stop; ++k) {
            Frame f = make_frame(k, sizes[k]);
            std::vector<uint32_t> pos = all_positions(f);
            std::shuffle(pos.begin(), pos.end(), shuffle_rng);
            // Each position is filed as a separate call, so the reader can run between any two
            // packets of a frame.
            for (uint32_t p : pos) file_packets(r.fifo.get(), k, f, {p});
            // Keep the queue short, as the byte limit of a channel would.
            while (pelk_block_FifoCount(r.fifo.get()) > 200 && !stop) std::this_thread::yield();
        }
    });
    uint32_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got < kFrames && std::chrono::steady_clock::now() < deadline) {
        // Resend mode makes the reader wait for every packet instead of giving a frame up. Any
        // answer other than not-ready must equal the expected frame's size.
        int rc = r.take(true);
        if (rc == AV_ER_DATA_NOT_READY) {
            std::this_thread::yield();
            continue;
        }
        if (rc != int(sizes[got])) {
            ADD_FAILURE() << "frame " << got << " answered " << rc;
            break;
        }
        // The frame is rebuilt from its number to check every data and information byte.
        Frame f = make_frame(got, sizes[got]);
        if (!std::equal(f.data.begin(), f.data.end(), r.buf.begin()) || memcmp(r.info, f.info.data(), 16) != 0) {
            ADD_FAILURE() << "frame " << got << " corrupted";
            break;
        }
        ++got;
    }
    // stop also releases the producer if the reader broke off early or hit the 60 s deadline.
    stop = true;
    producer.join();
    EXPECT_EQ(got, kFrames);
}

}  // namespace
