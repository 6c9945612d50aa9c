// The playback frame ring: positions, wrap-around, readers that fall behind,
// reader slots, refusals, and one writer against many readers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MediaBuffer.h"

namespace {

struct BufferDeleter {
    void operator()(MediaBuffer *mb) const { ReleaseBuffer(mb); }
};
using BufferPtr = std::unique_ptr<MediaBuffer, BufferDeleter>;

BufferPtr makeBuffer(int size) { return BufferPtr(InitMediaBuffer(size)); }

// A payload that names its frame: every byte derives from n.
std::vector<uint8_t> payloadOf(uint32_t n, size_t size)
{
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i) p[i] = (uint8_t)(n * 31 + i);
    if (size >= 4) memcpy(p.data(), &n, 4);
    return p;
}

int write(MediaBuffer *mb, uint32_t n, size_t size, int type, uint64_t ts = 0)
{
    auto p = payloadOf(n, size);
    return WriteBuffer(mb, p.data(), (unsigned)size, type, ts ? ts : n * 40 + 1, 1, 640, 480, 2, (int)n,
                       type == 0 ? "G711A" : "H264");
}

struct Got {
    int result = 0;
    uint32_t n = 0;
    unsigned size = 0;
    int type = -1;
    uint64_t ts = 0;
    int extra[5] = {};
    std::string codec;
    bool intact = false;  // the payload is the one written for n
};

Got read(MediaBuffer *mb, int reader, unsigned capacity = 1u << 20)
{
    Got g;
    uint8_t *data = nullptr;
    char codec[8] = {};
    g.size = capacity;
    g.result = ReadBuffer(mb, &data, &g.size, &g.type, &g.ts, &g.extra[0], &g.extra[1], &g.extra[2], &g.extra[3],
                          &g.extra[4], reader, codec);
    if (g.result == 0) {
        g.codec = codec;
        if (g.size >= 4) {
            memcpy(&g.n, data, 4);
            g.intact = memcmp(data, payloadOf(g.n, g.size).data(), g.size) == 0;
        }
    }
    unlockRead(mb, reader);
    return g;
}

TEST(MediaBuffer, NewReaderStartsAtTheNewestKeyFrame)
{
    BufferPtr mb = makeBuffer(64 * 1024);
    ASSERT_TRUE(mb);
    ASSERT_EQ(write(mb.get(), 0, 100, 2), 0);
    int r = GetReadIndex(mb.get());
    ASSERT_EQ(r, 0);
    EXPECT_EQ(read(mb.get(), r).result, -2);  // no key frame yet

    ASSERT_EQ(write(mb.get(), 1, 300, 1), 0);
    ASSERT_EQ(write(mb.get(), 2, 100, 2), 0);
    ASSERT_EQ(write(mb.get(), 3, 300, 1), 0);
    ASSERT_EQ(write(mb.get(), 4, 50, 0), 0);

    int late = GetReadIndex(mb.get());
    Got g = read(mb.get(), late);
    ASSERT_EQ(g.result, 0);
    EXPECT_EQ(g.n, 3u);
    EXPECT_TRUE(g.intact);
    EXPECT_EQ(g.size, 300u);
    EXPECT_EQ(g.type, 1);
    EXPECT_EQ(g.ts, 3u * 40 + 1);
    EXPECT_EQ(g.codec, "H264");
    EXPECT_EQ(g.extra[0], 1);
    EXPECT_EQ(g.extra[1], 640);
    EXPECT_EQ(g.extra[2], 480);
    EXPECT_EQ(g.extra[3], 2);
    EXPECT_EQ(g.extra[4], 3);
    g = read(mb.get(), late);
    EXPECT_EQ(g.n, 4u);
    EXPECT_EQ(g.codec, "G711A");
    EXPECT_EQ(read(mb.get(), late).result, -2);

    // The first reader, which saw only the older key frame's absence, also
    // starts at the newest key frame.
    EXPECT_EQ(read(mb.get(), r).n, 3u);
}

// A play's first viewer is put back at the first key frame the play wrote,
// unless the ring has lost it since.
TEST(MediaBuffer, RewindStartsAtTheFirstKeyFrameWhileItIsKept)
{
    BufferPtr mb = makeBuffer(4096);
    ASSERT_TRUE(mb);
    // Rewound before anything came (the viewer was quicker than the
    // device): it starts at the first key frame, not at the newest one.
    int r = GetReadIndex(mb.get());
    EXPECT_EQ(RewindReader(mb.get(), r), 0);
    ASSERT_EQ(write(mb.get(), 0, 50, 0), 0);  // audio before any picture
    EXPECT_EQ(read(mb.get(), r).result, -2);  // no key frame yet
    for (uint32_t n = 1; n <= 6; ++n) ASSERT_EQ(write(mb.get(), n, 100, n % 3 == 1 ? 1 : 2), 0);
    for (uint32_t n = 1; n <= 6; ++n) {
        Got g = read(mb.get(), r);
        ASSERT_EQ(g.result, 0);
        EXPECT_EQ(g.n, n);
        EXPECT_TRUE(g.intact);
    }
    EXPECT_EQ(read(mb.get(), r).result, -2);
    EXPECT_EQ(RewindReader(mb.get(), 16), -4);
    EXPECT_EQ(RewindReader(mb.get(), 5), -1);  // not claimed

    // The ring wraps: the first key frame is gone, a new reader starts at
    // the newest one.
    for (uint32_t n = 7; n <= 40; ++n) ASSERT_EQ(write(mb.get(), n, 100, n % 3 == 1 ? 1 : 2), 0);
    int late = GetReadIndex(mb.get());
    EXPECT_EQ(RewindReader(mb.get(), late), -1);
    EXPECT_EQ(read(mb.get(), late).n, 40u);

    // After a reset the start is the first key frame written since.
    ResetMediaBuffer(mb.get());
    ASSERT_EQ(write(mb.get(), 41, 100, 2), 0);
    ASSERT_EQ(write(mb.get(), 42, 100, 1), 0);
    ASSERT_EQ(write(mb.get(), 43, 100, 2), 0);
    ASSERT_EQ(RewindReader(mb.get(), late), 0);
    EXPECT_EQ(read(mb.get(), late).n, 42u);
    EXPECT_EQ(read(mb.get(), late).n, 43u);
}

TEST(MediaBuffer, ReaderKeepingUpReadsEveryFrameAcrossWraps)
{
    // 264-byte records: three fit in 1000 bytes, the fourth goes to offset 0.
    BufferPtr mb = makeBuffer(1000);
    int r = GetReadIndex(mb.get());
    ASSERT_EQ(write(mb.get(), 0, 200, 1), 0);
    for (uint32_t n = 0; n < 40; ++n) {
        if (n > 0) {
            ASSERT_EQ(write(mb.get(), n, 100 + (n * 37) % 150, n % 5 == 0 ? 1 : 2), 0);
        }
        Got g = read(mb.get(), r);
        ASSERT_EQ(g.result, 0) << n;
        EXPECT_EQ(g.n, n);
        EXPECT_TRUE(g.intact) << n;
        EXPECT_EQ(read(mb.get(), r).result, -2) << n;
    }
    // Two frames behind, still in the ring: both come in order.
    ASSERT_EQ(write(mb.get(), 40, 200, 2), 0);
    ASSERT_EQ(write(mb.get(), 41, 200, 2), 0);
    EXPECT_EQ(read(mb.get(), r).n, 40u);
    EXPECT_EQ(read(mb.get(), r).n, 41u);
}

TEST(MediaBuffer, OvertakenReaderResumesAtTheNewestKeyFrame)
{
    BufferPtr mb = makeBuffer(4096);
    int r = GetReadIndex(mb.get());
    ASSERT_EQ(write(mb.get(), 0, 200, 1), 0);
    EXPECT_EQ(read(mb.get(), r).n, 0u);
    // Far more than the ring holds; a key frame every fifth.
    for (uint32_t n = 1; n <= 60; ++n) ASSERT_EQ(write(mb.get(), n, 200, n % 5 == 0 ? 1 : 2), 0);
    ASSERT_EQ(write(mb.get(), 61, 200, 2), 0);
    Got g = read(mb.get(), r);
    ASSERT_EQ(g.result, 0);
    EXPECT_EQ(g.n, 60u);
    EXPECT_TRUE(g.intact);
    EXPECT_EQ(read(mb.get(), r).n, 61u);
    EXPECT_EQ(read(mb.get(), r).result, -2);

    // Passed again while no key frame is left in the ring: nothing to restart
    // from until the next one.
    for (uint32_t n = 62; n <= 100; ++n) ASSERT_EQ(write(mb.get(), n, 200, 2), 0);
    EXPECT_EQ(read(mb.get(), r).result, -2);
    ASSERT_EQ(write(mb.get(), 101, 200, 1), 0);
    EXPECT_EQ(read(mb.get(), r).n, 101u);
}

TEST(MediaBuffer, TooSmallACallerBufferLeavesThePosition)
{
    BufferPtr mb = makeBuffer(4096);
    int r = GetReadIndex(mb.get());
    ASSERT_EQ(write(mb.get(), 7, 500, 1), 0);
    ASSERT_EQ(write(mb.get(), 8, 100, 2), 0);
    EXPECT_EQ(read(mb.get(), r, 499).result, -3);
    EXPECT_EQ(read(mb.get(), r, 499).result, -3);
    Got g = read(mb.get(), r, 500);
    EXPECT_EQ(g.n, 7u);
    EXPECT_TRUE(g.intact);
    EXPECT_EQ(read(mb.get(), r, 100).n, 8u);
}

TEST(MediaBuffer, ReaderSlotsAndRefusals)
{
    BufferPtr mb = makeBuffer(1024);
    for (int i = 0; i < kMediaBufferReaders; ++i) EXPECT_EQ(GetReadIndex(mb.get()), i);
    EXPECT_EQ(GetReadIndex(mb.get()), -1);  // a 17th
    ReleaseReader(mb.get(), 5);
    EXPECT_EQ(GetReadIndex(mb.get()), 5);
    ReleaseReader(mb.get(), 16);  // ignored
    ReleaseReader(mb.get(), -1);
    ReleaseReader(nullptr, 0);
    EXPECT_EQ(GetReadIndex(mb.get()), -1);

    uint8_t *d;
    unsigned sz = 10;
    uint8_t byte = 0;
    for (int bad : {-1, 16, 1000})
        EXPECT_EQ(
            ReadBuffer(mb.get(), &d, &sz, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, bad, nullptr),
            -4);
    EXPECT_EQ(unlockRead(mb.get(), 16), -4);
    EXPECT_EQ(ReadBuffer(nullptr, &d, &sz, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
              -1);
    EXPECT_EQ(unlockRead(nullptr, 0), -1);
    EXPECT_EQ(GetReadIndex(nullptr), -1);
    EXPECT_EQ(GetWriteCount(nullptr), 0);
    EXPECT_EQ(GetReadCount(mb.get(), 16), 0);

    // Frames that cannot fit even at offset 0 are refused; an exact fit is not.
    std::vector<uint8_t> big(1024);
    EXPECT_EQ(WriteBuffer(mb.get(), big.data(), 1024 - 63, 1, 1, 0, 0, 0, 0, 0, "H264"), -1);
    EXPECT_EQ(WriteBuffer(mb.get(), big.data(), 0xFFFFFFFFu, 1, 1, 0, 0, 0, 0, 0, "H264"), -1);
    EXPECT_EQ(WriteBuffer(mb.get(), nullptr, 10, 1, 1, 0, 0, 0, 0, 0, "H264"), -1);
    EXPECT_EQ(WriteBuffer(nullptr, &byte, 1, 1, 1, 0, 0, 0, 0, 0, "H264"), -1);
    EXPECT_EQ(GetWriteCount(mb.get()), 0);
    EXPECT_EQ(WriteBuffer(mb.get(), big.data(), 1024 - 64, 1, 1, 0, 0, 0, 0, 0, "H264"), 0);
    EXPECT_EQ(InitMediaBuffer(0), nullptr);
    EXPECT_EQ(InitMediaBuffer(-5), nullptr);
}

TEST(MediaBuffer, CountsLeaveTheEndMarkerPendingAndResetStartsAgain)
{
    BufferPtr mb = makeBuffer(8192);
    int r = GetReadIndex(mb.get());
    ASSERT_EQ(write(mb.get(), 1, 100, 1), 0);
    ASSERT_EQ(write(mb.get(), 2, 100, 0), 0);  // audio: counted when read, not when written
    ASSERT_EQ(write(mb.get(), 3, 100, 2), 0);
    const char end[] = "BackPlayEnd";
    ASSERT_EQ(WriteBuffer(mb.get(), (const uint8_t *)end, sizeof end, 4, 0, 0, 0, 0, 0, 0, end), 0);
    EXPECT_EQ(read(mb.get(), r).n, 1u);
    EXPECT_EQ(read(mb.get(), r).n, 2u);
    EXPECT_EQ(read(mb.get(), r).n, 3u);
    Got g = read(mb.get(), r);
    EXPECT_EQ(g.type, 4);
    EXPECT_EQ(g.size, sizeof end);
    EXPECT_EQ(g.codec, "BackPla");  // seven characters kept
    EXPECT_EQ(read(mb.get(), r).result, -2);
    EXPECT_EQ(GetWriteCount(mb.get()), 3);
    EXPECT_EQ(GetReadCount(mb.get(), r), 3);
    // Without the audio frame the end marker stays pending: written, never read.
    ASSERT_EQ(write(mb.get(), 4, 100, 2), 0);
    ASSERT_EQ(WriteBuffer(mb.get(), (const uint8_t *)end, sizeof end, 4, 0, 0, 0, 0, 0, 0, end), 0);
    EXPECT_EQ(read(mb.get(), r).n, 4u);
    EXPECT_EQ(read(mb.get(), r).type, 4);
    EXPECT_EQ(GetWriteCount(mb.get()) - GetReadCount(mb.get(), r), 1);

    ResetMediaBuffer(mb.get());
    EXPECT_EQ(GetWriteCount(mb.get()), 0);
    EXPECT_EQ(GetReadCount(mb.get(), r), 0);
    EXPECT_EQ(read(mb.get(), r).result, -2);
    EXPECT_EQ(GetReadIndex(mb.get()), 1);  // the slot stayed taken
    // After the reset the next record is read as it comes, key frame or not.
    ASSERT_EQ(write(mb.get(), 9, 100, 2), 0);
    g = read(mb.get(), r);
    EXPECT_EQ(g.n, 9u);
    EXPECT_TRUE(g.intact);
}

TEST(MediaBuffer, RecordBeingReadIsSparedAndReleaseWaitsForTheRead)
{
    MediaBuffer *mb = InitMediaBuffer(1000);
    int r = GetReadIndex(mb);
    ASSERT_EQ(write(mb, 0, 200, 1), 0);
    uint8_t *data = nullptr;
    unsigned size = 1000;
    ASSERT_EQ(ReadBuffer(mb, &data, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, r, nullptr),
              0);
    const std::vector<uint8_t> expect = payloadOf(0, 200);

    // The writer comes round onto the record being read and waits.
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (uint32_t n = 1; n <= 4; ++n)
            if (write(mb, n, 200, n == 4 ? 1 : 2) == 0) ++written;
    });
    ASSERT_TRUE([&] {
        for (int i = 0; i < 2000 && written < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return written == 2;
    }());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(written.load(), 2);
    EXPECT_EQ(memcmp(data, expect.data(), 200), 0);
    unlockRead(mb, r);
    writer.join();
    EXPECT_EQ(written.load(), 4);

    // Passed while it held record 0, the reader goes on at the key frame 4.
    EXPECT_EQ(read(mb, r).n, 4u);
    // A release waits while a read is in progress.
    ASSERT_EQ(write(mb, 5, 200, 2), 0);
    size = 1000;
    ASSERT_EQ(ReadBuffer(mb, &data, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, r, nullptr),
              0);
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        ReleaseBuffer(mb);
        released = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(released.load());
    unlockRead(mb, r);
    releaser.join();
    EXPECT_TRUE(released.load());
}

TEST(MediaBuffer, WriterGivesUpOnAReadThatDoesNotEnd)
{
    BufferPtr mb = makeBuffer(1000);
    int r = GetReadIndex(mb.get());
    ASSERT_EQ(write(mb.get(), 0, 200, 1), 0);
    uint8_t *data = nullptr;
    unsigned size = 1000;
    ASSERT_EQ(
        ReadBuffer(mb.get(), &data, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, r, nullptr),
        0);
    ASSERT_EQ(write(mb.get(), 1, 200, 2), 0);
    ASSERT_EQ(write(mb.get(), 2, 200, 2), 0);
    // The next record wraps onto the one still being read: dropped, not
    // written over it, after a bounded wait.
    EXPECT_EQ(write(mb.get(), 3, 200, 2), -1);
    EXPECT_EQ(GetWriteCount(mb.get()), 3);
    EXPECT_EQ(memcmp(data, payloadOf(0, 200).data(), 200), 0);
    unlockRead(mb.get(), r);
    EXPECT_EQ(write(mb.get(), 3, 200, 2), 0);
    EXPECT_EQ(read(mb.get(), r).n, 1u);
}

TEST(MediaBuffer, OneWriterSixteenReadersConcurrently)
{
    // Small enough that the readers are passed now and then.
    BufferPtr mb = makeBuffer(256 * 1024);
    constexpr uint32_t kFrames = 6000;
    std::atomic<bool> done{false};
    std::atomic<int> corrupt{0}, disorder{0};
    std::atomic<long> taken{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kMediaBufferReaders; ++i) {
        readers.emplace_back([&, i] {
            int r = GetReadIndex(mb.get());
            if (r < 0) {
                ++corrupt;
                return;
            }
            uint32_t last = 0;
            bool any = false;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (;;) {
                Got g = read(mb.get(), r);
                if (g.result == 0) {
                    ++taken;
                    if (!g.intact || g.ts != g.n * 40 + 1) ++corrupt;
                    if (any && g.n <= last) ++disorder;
                    last = g.n;
                    any = true;
                    if (g.n == kFrames - 1) break;
                } else if (done && std::chrono::steady_clock::now() > deadline) {
                    break;
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(50 * (i + 1)));
                }
            }
            ReleaseReader(mb.get(), r);
        });
    }
    for (uint32_t n = 0; n < kFrames; ++n) {
        ASSERT_EQ(write(mb.get(), n, 64 + (n * 97) % 3000, n % 25 == 0 ? 1 : (n % 3 ? 2 : 0)), 0);
        if (n % 64 == 0) std::this_thread::yield();
    }
    // The last frame is a key frame so a reader that was passed can end on it.
    done = true;
    ASSERT_EQ(write(mb.get(), kFrames - 1, 200, 1), 0);
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(corrupt.load(), 0);
    EXPECT_EQ(disorder.load(), 0);
    EXPECT_GT(taken.load(), (long)kFrames);
}

}  // namespace
