/*
 * Tests the block FIFO. Single blocks from pelk_block_New and blocks of a pelk_block_GroupNew
 * group are queued, looked up by frame and position, unlinked, and removed by frame range, while
 * head, tail, the byte total and the per-frame lookups stay consistent. blk makes a block whose
 * bytes all equal frame plus position and sets the header fields the FIFO reads. Fifo releases its
 * FIFO when it goes out of scope, and order walks from head to tail so a test can compare the
 * whole queue at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "av_block_fifo.h"

namespace {

// The frame_size and info defaults, 2500 and 16, matter only to the lost-position count; tests
// read b->data after bytes is gone, so they rely on pelk_block_New keeping its own copy.
AvBlock *blk(uint32_t frame, uint16_t pos, uint32_t size = 10, uint32_t frame_size = 2500, uint16_t info = 16)
{
    std::vector<uint8_t> bytes(size, uint8_t(frame + pos));
    AvBlock *b = pelk_block_New(bytes.data(), size);
    b->frame_no = frame;
    b->position = pos;
    b->frame_size = frame_size;
    b->info_size = info;
    return b;
}

struct Fifo {
    AvBlockFifo *f = pelk_block_FifoNew();
    ~Fifo() { pelk_block_FifoRelease(f); }
    std::vector<std::pair<uint32_t, uint16_t>> order()
    {
        std::vector<std::pair<uint32_t, uint16_t>> out;
        for (AvBlock *b = f->head; b; b = b->next) out.emplace_back(b->frame_no, b->position);
        return out;
    }
};

using Order = std::vector<std::pair<uint32_t, uint16_t>>;

TEST(BlockFifo, PutGetKeepOrderAndTotals)
{
    Fifo q;
    // Put answers the FIFO's byte total after the block is added, 100 and then 150; a zero-size
    // block adds nothing and gets a null data pointer.
    EXPECT_EQ(pelk_block_FifoPut(q.f, blk(1, 0, 100)), 100u);
    EXPECT_EQ(pelk_block_FifoPut(q.f, blk(1, 1, 50)), 150u);
    EXPECT_EQ(pelk_block_FifoPut(q.f, blk(2, 0, 0)), 150u);  // an empty block has no buffer
    EXPECT_EQ(q.f->tail->data, nullptr);
    EXPECT_EQ(pelk_block_FifoCount(q.f), 3u);
    // Get takes from the head, so the first block out is frame 1, position 0, whose bytes are 1 +
    // 0 = 1; the total then drops by 100 to 50.
    AvBlock *b = pelk_block_FifoGet(q.f);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->position, 0);
    EXPECT_EQ(b->data[0], 1);
    pelk_block_Release(b);
    EXPECT_EQ(pelk_block_FifoSize(q.f), 50u);
    pelk_block_Release(pelk_block_FifoGet(q.f));
    pelk_block_Release(pelk_block_FifoGet(q.f));
    EXPECT_EQ(pelk_block_FifoGet(q.f), nullptr);
    EXPECT_EQ(q.f->tail, nullptr);
    EXPECT_EQ(pelk_block_FifoCount(q.f), 0u);
    // Size answers 0 for an empty FIFO even with a stale total.
    q.f->bytes = 999;
    EXPECT_EQ(pelk_block_FifoSize(q.f), 0u);

    // A null FIFO or null block is accepted without failing: Put answers 0 and Get answers null.
    EXPECT_EQ(pelk_block_FifoPut(nullptr, nullptr), 0u);
    EXPECT_EQ(pelk_block_FifoGet(nullptr), nullptr);
    pelk_block_Release(nullptr);
}

TEST(BlockFifo, SameFrameAndPositionIsQueuedOnce)
{
    Fifo q;
    // The bypass put refuses a second block with the same frame and position, answering 0; a
    // difference in either frame or position is enough to queue it.
    EXPECT_EQ(pelk_block_FifoPutByPassSameBlock(q.f, blk(7, 3)), 10u);
    AvBlock *again = blk(7, 3);
    EXPECT_EQ(pelk_block_FifoPutByPassSameBlock(q.f, again), 0u);
    pelk_block_Release(again);  // refused blocks stay the caller's
    EXPECT_EQ(pelk_block_FifoPutByPassSameBlock(q.f, blk(7, 4)), 20u);
    EXPECT_EQ(pelk_block_FifoPutByPassSameBlock(q.f, blk(8, 3)), 30u);
    EXPECT_EQ(pelk_block_FifoCountByFrmNo(q.f, 7), 2u);
}

TEST(BlockFifo, UnlinkingKeepsHeadAndTailRight)
{
    Fifo q;
    for (uint32_t f : {1u, 2u, 3u}) pelk_block_FifoPut(q.f, blk(f, 0));
    // Taking the tail makes its predecessor the tail, so a later put follows it.
    pelk_block_Release(pelk_block_FifoGetByFrmNo(q.f, 3));
    pelk_block_FifoPut(q.f, blk(4, 0));
    EXPECT_EQ(q.order(), (Order{{1, 0}, {2, 0}, {4, 0}}));
    // The middle, then the head.
    pelk_block_Release(pelk_block_FifoGetByFrmNoPos(q.f, 2, 0));
    pelk_block_Release(pelk_block_FifoGetByFrmNo(q.f, 1));
    EXPECT_EQ(q.order(), (Order{{4, 0}}));
    EXPECT_EQ(q.f->head, q.f->tail);
    pelk_block_Release(pelk_block_FifoGetByFrmNo(q.f, 4));
    EXPECT_EQ(q.f->head, nullptr);
    EXPECT_EQ(q.f->tail, nullptr);
    pelk_block_FifoPut(q.f, blk(5, 0));
    EXPECT_EQ(q.order(), (Order{{5, 0}}));

    // A position that is not queued answers null, and a seek finds a queued block without taking
    // it.
    EXPECT_EQ(pelk_block_FifoGetByFrmNoPos(q.f, 5, 1), nullptr);
    AvBlock *seen = pelk_block_FifoSeekByFrmNoPos(q.f, 5, 0);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(pelk_block_FifoCount(q.f), 1u);  // seeking leaves it queued
}

TEST(BlockFifo, RemovalByFrameRanges)
{
    Fifo q;
    // Frames are out of order and 10 appears twice, so removal is checked over the whole queue;
    // below 10 drops 8 and 9, leaving 4 × 5 = 20 bytes, and above 10 then drops 12 and 11.
    for (uint32_t f : {8u, 12u, 9u, 10u, 11u, 10u}) pelk_block_FifoPut(q.f, blk(f, 0, 5));
    pelk_block_FifoRemoveAllFramesLessThanFrmNo(q.f, 10);
    EXPECT_EQ(q.order(), (Order{{12, 0}, {10, 0}, {11, 0}, {10, 0}}));
    EXPECT_EQ(pelk_block_FifoSize(q.f), 20u);
    pelk_block_FifoRemoveAllFramesBiggerThanFrmNo(q.f, 10);
    EXPECT_EQ(q.order(), (Order{{10, 0}, {10, 0}}));
    pelk_block_FifoPut(q.f, blk(20, 0));
    pelk_block_FifoRemoveFrameByFrmNo(q.f, 10);
    EXPECT_EQ(q.order(), (Order{{20, 0}}));
    EXPECT_EQ(q.f->head, q.f->tail);
    pelk_block_FifoRemoveAllFramesLessThanFrmNo(q.f, 21);
    EXPECT_EQ(pelk_block_FifoCount(q.f), 0u);
    EXPECT_EQ(q.f->tail, nullptr);
    // 0xFFFFFFFF compares as the largest frame number, so it survives removal of frames below 5.
    pelk_block_FifoPut(q.f, blk(0xFFFFFFFFu, 0));
    pelk_block_FifoRemoveAllFramesLessThanFrmNo(q.f, 5);  // unsigned comparison
    EXPECT_EQ(pelk_block_FifoCount(q.f), 1u);
}

// A sender's kept frame: blocks and bytes in one allocation, put in one go,
// alive until the last of its blocks and its creator let go.
TEST(BlockFifo, GroupBlocksLiveUntilTheirLastRelease)
{
    Fifo q;
    // Each group block points into the group's shared bytes, 10 per block, and every byte is
    // frame*16 + position so a block's origin can be read back.
    auto group = [](uint32_t frame, uint32_t n) {
        AvBlockGroup *g = pelk_block_GroupNew(n, n * 10);
        for (uint32_t i = 0; i < n; ++i) {
            AvBlock &b = g->blocks[i];
            b.frame_no = frame;
            b.position = uint16_t(i);
            b.data = g->bytes + i * 10;
            b.size = 10;
            for (int k = 0; k < 10; ++k) b.data[k] = uint8_t(frame * 16 + i);
        }
        return g;
    };
    AvBlockGroup *a = group(5, 3);
    pelk_block_FifoPut(q.f, blk(4, 0));
    // PutArray queues all three group blocks after frame 4 and answers the total, 10 + 30 = 40.
    EXPECT_EQ(pelk_block_FifoPutArray(q.f, a->blocks, 3), 40u);
    pelk_block_FifoPut(q.f, blk(6, 0));
    AvBlockGroup *b = group(7, 2);
    pelk_block_FifoPutArray(q.f, b->blocks, 2);
    EXPECT_EQ(q.order(), (Order{{4, 0}, {5, 0}, {5, 1}, {5, 2}, {6, 0}, {7, 0}, {7, 1}}));
    pelk_block_GroupDrop(a, 1);  // the creator is done with it
    pelk_block_GroupDrop(b, 1);
    // After the creator's drop, the group holds one reference for each of its 3 queued blocks.
    EXPECT_EQ(a->refs.load(), 3u);

    // One block out and released: the others keep the bytes.
    AvBlock *mid = pelk_block_FifoGetByFrmNoPos(q.f, 5, 1);
    ASSERT_EQ(mid, &a->blocks[1]);
    // Releasing a group block lowers the count to 2 instead of freeing it, and position 2 still
    // reads 5*16 + 2 = 82.
    pelk_block_Release(mid);
    EXPECT_EQ(a->refs.load(), 2u);
    AvBlock *last = pelk_block_FifoSeekByFrmNoPos(q.f, 5, 2);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->data[9], 5 * 16 + 2);

    // The whole frame at once: queue, totals and index follow.
    pelk_block_FifoRemoveFrameByFrmNo(q.f, 5);
    EXPECT_EQ(q.order(), (Order{{4, 0}, {6, 0}, {7, 0}, {7, 1}}));
    // Before removal the total is 60 (the 70 queued less the 10 released); removing frame 5's two
    // remaining blocks takes away 20, leaving 40.
    EXPECT_EQ(pelk_block_FifoSize(q.f), 40u);
    EXPECT_EQ(pelk_block_FifoSeekByFrmNoPos(q.f, 5, 0), nullptr);
    EXPECT_EQ(pelk_block_FifoCountByFrmNo(q.f, 7), 2u);
    pelk_block_FifoPut(q.f, blk(5, 0));  // the frame can come again
    EXPECT_EQ(pelk_block_FifoCountByFrmNo(q.f, 5), 1u);
    // Group b is still queued: emptying the FIFO frees it.
}

TEST(BlockFifo, FrameInfoLookup)
{
    Fifo q;
    uint32_t s = 111;
    uint16_t i = 222;
    pelk_block_FifoGetInfoByFrmNo(q.f, 1, &s, &i);  // empty: unchanged
    EXPECT_EQ(s, 111u);
    EXPECT_EQ(i, 222);
    pelk_block_FifoPut(q.f, blk(2, 1, 10, 3000, 16));
    pelk_block_FifoGetInfoByFrmNo(q.f, 1, &s, &i);  // other frames only: zeros
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(i, 0);
    pelk_block_FifoGetInfoByFrmNo(q.f, 2, &s, nullptr);
    EXPECT_EQ(s, 3000u);
}

TEST(BlockFifo, LostPositions)
{
    Fifo q;
    uint16_t list[kAvLostPosListMax];
    uint16_t count = 99;
    int no_block = -1;
    // 2500 + 16 bytes make 3 positions; only position 1 arrived.
    pelk_block_FifoPut(q.f, blk(5, 1, 1024, 2500, 16));
    pelk_block_FifoPut(q.f, blk(6, 0, 1024, 2500, 16));
    ASSERT_EQ(pelk_block_FifoGetLostPos(q.f, 5, list, kAvLostPosListMax, &count, &no_block), 0);
    EXPECT_EQ(no_block, 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(list[0], 0);
    EXPECT_EQ(list[1], 2);

    // Frame 9 has no block at all, so no_block is 1 and nothing is listed.
    ASSERT_EQ(pelk_block_FifoGetLostPos(q.f, 9, list, kAvLostPosListMax, &count, &no_block), 0);
    EXPECT_EQ(no_block, 1);
    EXPECT_EQ(count, 0);

    pelk_block_FifoPut(q.f, blk(5, 0, 1024, 2500, 16));
    // The 468 bytes are 2516 - 2 × 1024, the last position, so once it arrives frame 5 is complete
    // and nothing is lost.
    pelk_block_FifoPut(q.f, blk(5, 2, 468, 2500, 16));
    ASSERT_EQ(pelk_block_FifoGetLostPos(q.f, 5, list, kAvLostPosListMax, &count, &no_block), 0);
    EXPECT_EQ(no_block, 0);
    EXPECT_EQ(count, 0);

    // A huge frame: listing stops at the caller's room and at 2048 positions.
    pelk_block_FifoPut(q.f, blk(7, 3000, 0, 0xFFFFFFF0u, 16));
    pelk_block_FifoPut(q.f, blk(7, 0, 0, 0xFFFFFFF0u, 16));
    // Positions 0 and 3000 are held: the list runs 1 to 635 when room is 635, and 1 to 2047 when
    // room is 4000, where 0 to 2047 is the limit of 2048 positions and 0 is held.
    ASSERT_EQ(pelk_block_FifoGetLostPos(q.f, 7, list, 635, &count, &no_block), 0);
    EXPECT_EQ(count, 635);
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[634], 635);
    std::vector<uint16_t> wide(4000);
    ASSERT_EQ(pelk_block_FifoGetLostPos(q.f, 7, wide.data(), wide.size(), &count, &no_block), 0);
    EXPECT_EQ(count, 2047);
    EXPECT_EQ(wide[2046], 2047);

    EXPECT_EQ(pelk_block_FifoGetLostPos(nullptr, 7, list, 1, &count, &no_block), -1);
}

TEST(BlockFifo, ExistTellsRepeatedMessages)
{
    Fifo q;
    uint32_t last = 4;
    // On an empty FIFO, 5 answers 0 and becomes the last number; once a block is queued, 5 and the
    // older 3 answer 1 without moving it, while 6 answers 0 and advances it.
    EXPECT_EQ(pelk_block_FifoExist(q.f, 5, &last), 0);
    EXPECT_EQ(last, 5u);
    pelk_block_FifoPut(q.f, blk(5, 0));
    EXPECT_EQ(pelk_block_FifoExist(q.f, 5, &last), 1);
    EXPECT_EQ(pelk_block_FifoExist(q.f, 3, &last), 1);  // not empty and already reached
    EXPECT_EQ(last, 5u);
    EXPECT_EQ(pelk_block_FifoExist(q.f, 6, &last), 0);
    EXPECT_EQ(last, 6u);
    EXPECT_EQ(pelk_block_FifoExist(nullptr, 6, &last), 0);
}

// The receive thread appends while a reader takes and drops: with every
// operation under the FIFO's own lock nothing is lost, doubled or torn.
TEST(BlockFifo, ConcurrentPutAndTake)
{
    Fifo q;
    constexpr uint32_t kBlocks = 20000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        // Position is 0, so each block's bytes equal the low byte of its frame number.
        for (uint32_t k = 0; k < kBlocks; ++k) pelk_block_FifoPut(q.f, blk(k, 0, 8));
        done = true;
    });
    uint32_t next = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (next < kBlocks && std::chrono::steady_clock::now() < deadline) {
        // Mix the lookups a reader uses with plain takes.
        if (next % 3 == 0) {
            // One step in three takes by frame number; the others take the head, check that it is
            // the next frame, and remove anything older, which finds nothing because blocks arrive
            // in order.
            if (AvBlock *b = pelk_block_FifoGetByFrmNo(q.f, next)) {
                EXPECT_EQ(b->data[0], uint8_t(next));
                pelk_block_Release(b);
                ++next;
            } else {
                std::this_thread::yield();
            }
        } else if (AvBlock *b = pelk_block_FifoGet(q.f)) {
            EXPECT_EQ(b->frame_no, next);
            pelk_block_Release(b);
            ++next;
            pelk_block_FifoRemoveAllFramesLessThanFrmNo(q.f, next);
            (void)pelk_block_FifoCountByFrmNo(q.f, next);
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_EQ(next, kBlocks);
    // Every block has been taken, so the count and the byte total are both back to 0.
    EXPECT_EQ(pelk_block_FifoCount(q.f), 0u);
    EXPECT_EQ(pelk_block_FifoSize(q.f), 0u);
}

}  // namespace
