// Video and audio streams between both ends of a channel: reassembly under
// loss with and without resend, the audio ring and its resend, buffer resets.

#include <atomic>
#include <random>
#include <set>
#include <vector>

#include "byte_io.h"
#include "av_packet.h"
#include "av_pair_fixture.h"

namespace {

// Frame n's bytes are a function of n, so the reader can check them.
std::vector<char> frame_bytes(uint32_t n, size_t size)
{
    std::vector<char> v(size);
    // Each frame's seed is n * 2654435761 + 1 in 32-bit arithmetic, and each byte is the top byte
    // of the next state. Frame 0 starts from x = 1, so its first byte is the top byte of
    // 1103527590, which is 65.
    uint32_t x = n * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<char>(x >> 24);
    }
    return v;
}

std::vector<char> frame_info(uint32_t n)
{
    std::vector<char> v(16);
    // Info byte i is n + 7i cut to a char, so frame 1 gives 1, 8, 15 and so on. The block differs
    // from frame to frame, so a frame paired with another frame's info fails the check.
    for (int i = 0; i < 16; ++i) v[i] = static_cast<char>(n + i * 7);
    return v;
}

size_t frame_size(uint32_t n, std::mt19937 &rng)
{
    // The first five sizes are fixed edge cases. 1 byte; 1024, which is one packet's worth judging
    // by the position-1 hole checked below; 1025, which spills one byte into a second packet; 900
    // KiB; and 2048 less the 16 info bytes.
    switch (n) {
    case 0: return 1;
    case 1: return 1024;
    case 2: return 1025;
    case 3: return 900 * 1024;
    case 4: return 2048 - 16;
    default: break;
    }
    // Only frames 5 and on draw from rng, one draw each. The sender and the reader each seed their
    // own generator with 99 and call this in the same frame order, so both get the same sizes. Any
    // extra draw on one side breaks that.
    if (n % 40 == 0) return 1 + rng() % (900 * 1024);
    // The + 1 keeps every size at least 1, so no frame is empty.
    return 1 + rng() % 12000;
}

int send_frame(int idx, const std::vector<char> &data, const std::vector<char> &info)
{
    // Only AV_ER_TOO_LARGE is retried, at about 1 ms a try. A frame that can never fit also
    // returns it, so that case waits the full 20000 tries before the code comes back.
    for (int tries = 0; tries < 20000; ++tries) {
        int rc = avSendFrameData(idx, data.data(), (int)data.size(), info.data(), (int)info.size());
        if (rc != AV_ER_TOO_LARGE) return rc;  // resend buffer full: wait for completions
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return AV_ER_TOO_LARGE;
}

}  // namespace

using Video = AvPair;

TEST_F(Video, FramesArriveExactAndInOrderUnderLossWithResend)
{
    // 5% of all datagrams are lost in both directions. 10000 frames take
    // about 45 s in a debug build and much longer under the sanitizers, so the
    // default run sends 2500; AV_STREAM_FRAMES asks for another count.
    const char *env = getenv("AV_STREAM_FRAMES");
    // strtoul on a value that is not a number gives 0, and then no frames are sent or read.
    const uint32_t kFrames = env ? (uint32_t)strtoul(env, nullptr, 10) : 2500;
    // The limit is in KiB, so this is 8 MiB. That leaves room for several of the 900 KiB frames.
    avClientSetMaxBufSize(8 * 1024);
    Started s = start_pair();
    ASSERT_GE(s.client, 0);
    // Without resend the lost packets never return, and the exact-content checks below would fail.
    ASSERT_EQ(s.client_resend, 1);
    // 4 * 1024 KiB is 4 MiB, more than the largest frame, so AV_ER_TOO_LARGE here only means the
    // buffer is waiting for completions.
    avServSetResendSize(s.server, 4 * 1024);
    // Loss starts only after start_pair, so the logins are not affected.
    avfake::set_loss(0.05, 12345);

    auto sender = std::async(std::launch::async, [&] {
        std::mt19937 rng(99);
        for (uint32_t n = 0; n < kFrames; ++n) {
            int rc = send_frame(s.server, frame_bytes(n, frame_size(n, rng)), frame_info(n));
            // The sender stops at the first code other than 0 and reports it to the final check.
            if (rc != 0) return rc;
        }
        return 0;
    });
    std::vector<char> buf(1024 * 1024);
    std::mt19937 rng(99);
    // One deadline covers the whole stream, not each frame. Once it passes, the read loop gives up
    // with AV_ER_DATA_NOT_READY and the size assert fails.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    for (uint32_t n = 0; n < kFrames; ++n) {
        const size_t want = frame_size(n, rng);
        int rc = AV_ER_DATA_NOT_READY;
        int actual = 0, fsize = 0, isize = 0;
        unsigned fno = 0;
        char info[16] = {};
        while (rc == AV_ER_DATA_NOT_READY && std::chrono::steady_clock::now() < deadline) {
            rc = avRecvFrameData2(s.client, buf.data(), (int)buf.size(), &actual, &fsize, info, 16, &isize, &fno);
            if (rc == AV_ER_DATA_NOT_READY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // On success the return value is the frame's size.
        ASSERT_EQ(rc, (int)want) << "frame " << n;
        ASSERT_EQ(fno, n);
        ASSERT_EQ(actual, (int)want);
        ASSERT_EQ(isize, 16);
        std::vector<char> expect = frame_bytes(n, want);
        ASSERT_EQ(0, memcmp(buf.data(), expect.data(), want)) << "frame " << n;
        ASSERT_EQ(0, memcmp(info, frame_info(n).data(), 16)) << "frame " << n;
    }
    EXPECT_EQ(sender.get(), 0);
}

// A device sends faster than the reader takes: the client's video buffer
// fills and refuses the fresh packets of every frame behind it, and then the
// device has nothing more to send. The refused frames come back only when the
// client asks for them. The reader reads as the service's playback reader
// does (a 40 ms pause whenever nothing is ready); the stalled-frame check
// alone, at 15 reads a frame, would need minutes for this tail.
TEST_F(Video, FramesRefusedByAFullBufferComeBackAfterTheDeviceHasSentAll)
{
    struct Case {
        const char *name;
        double loss;
    };
    const Case cases[] = {{"no loss", 0.0}, {"3% loss", 0.03}};
    const uint32_t kFrames = 230;
    const size_t kSize = 3000;
    // 32 KiB is 32768 bytes. Ten 3000-byte frames take 30000 and an eleventh would need 33000, so
    // the buffer refuses from about the eleventh frame on.
    avClientSetMaxBufSize(32);  // 32 KiB: ten frames and a bit
    // The destructor puts the limit back to 1024 KiB even when an ASSERT leaves the test early.
    struct RestoreLimit {
        ~RestoreLimit() { avClientSetMaxBufSize(1024); }
    } restore;
    unsigned char ch = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Loss is off while the channel logs in and is set again once both ends are up.
        avfake::set_loss(0, 1);
        // Each case takes a new channel number on the same session pair, so the stopped channel of
        // the earlier case is not reused.
        Started s = start_pair(ch++);
        ASSERT_GE(s.client, 0);
        ASSERT_EQ(s.client_resend, 1);
        // 230 frames of 3000 bytes are 690000 bytes, well under 4096 KiB.
        avServSetResendSize(s.server, 4 * 1024);  // the whole stream fits: no sender waits
        avfake::set_loss(c.loss, 777);
        // Every frame is sent before any read, so the refusals happen while nothing is read. The
        // frames can come back only through the client's requests.
        for (uint32_t n = 0; n < kFrames; ++n)
            ASSERT_EQ(avSendFrameData(s.server, frame_bytes(n, kSize).data(), (int)kSize, frame_info(n).data(), 16), 0);
        avfake::drain();

        std::vector<char> buf(64 * 1024);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (uint32_t n = 0; n < kFrames; ++n) {
            int rc = AV_ER_DATA_NOT_READY;
            int actual = 0, fsize = 0, isize = 0;
            unsigned fno = 0;
            char info[16] = {};
            while (rc == AV_ER_DATA_NOT_READY && std::chrono::steady_clock::now() < deadline) {
                rc = avRecvFrameData2(s.client, buf.data(), (int)buf.size(), &actual, &fsize, info, 16, &isize, &fno);
                // A 40 ms pause after each empty read, as the playback reader does.
                if (rc == AV_ER_DATA_NOT_READY) std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
            ASSERT_EQ(rc, (int)kSize) << "frame " << n << " never came";
            ASSERT_EQ(fno, n);
            ASSERT_EQ(0, memcmp(buf.data(), frame_bytes(n, kSize).data(), kSize)) << "frame " << n;
            ASSERT_EQ(0, memcmp(info, frame_info(n).data(), 16)) << "frame " << n;
        }
        // Both ends are stopped before the next case starts its own channel.
        avClientStop(s.client);
        avServStop(s.server);
    }
}

TEST_F(Video, WithoutResendLossIsReportedAndReadsNeverBlock)
{
    // Resend is off at both ends.
    Started s = start_pair(0, false, false);
    ASSERT_GE(s.client, 0);
    ASSERT_EQ(s.client_resend, -1);  // avClientStart reports nothing
    // Frame 2 loses its position 1, frame 4 loses every packet.
    avfake::set_filter([](int from, uint8_t, std::vector<uint8_t> &d) {
        if (from != 1 || d[1] != AV_VIDEO) return false;
        uint32_t f = cms::load_le32(d.data() + 4);
        uint16_t pos = cms::load_le16(d.data() + 12);
        return (f == 2 && pos == 1) || f == 4;
    });
    const uint32_t kFrames = 12;
    // Each 3000-byte frame takes positions 0 to 2, with 1024, 1024 and 952 bytes.
    for (uint32_t n = 0; n < kFrames; ++n)
        ASSERT_EQ(avSendFrameData(s.server, frame_bytes(n, 3000).data(), 3000, frame_info(n).data(), 16), 0);
    avfake::drain();
    std::vector<char> buf(8192);
    std::vector<int> results;
    // The loop ends after ten results, for frames 0 to 9, or after 40 calls, whichever comes
    // first.
    for (int calls = 0; calls < 40 && results.size() < kFrames - 2; ++calls) {
        int actual = 0, fsize = 0, isize = 0;
        unsigned fno = 0;
        auto t0 = std::chrono::steady_clock::now();
        char info[16];
        int rc = avRecvFrameData2(s.client, buf.data(), (int)buf.size(), &actual, &fsize, info, 16, &isize, &fno);
        // A read that waited for the lost packets would wait for good; the
        // bound only ends that, far above what a loaded machine needs.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "the read blocked";
        // Reads with nothing ready are not recorded.
        if (rc == AV_ER_DATA_NOT_READY) continue;
        results.push_back(rc);
        if (rc == AV_ER_INCOMPLETE_FRAME) {
            EXPECT_EQ(fno, 2u);
            // The lost position 1 covers bytes 1024 to 2047, so 3000 - 1024 = 1976 bytes arrived.
            // Only the bytes on either side of the hole are compared.
            EXPECT_EQ(actual, 3000 - 1024);
            std::vector<char> expect = frame_bytes(2, 3000);
            EXPECT_EQ(0, memcmp(buf.data(), expect.data(), 1024));
            EXPECT_EQ(0, memcmp(buf.data() + 2048, expect.data() + 2048, 3000 - 2048));
        }
        if (rc == AV_ER_LOSED_THIS_FRAME) {
            EXPECT_EQ(fno, 4u);
        }
    }
    std::vector<int> expect = {3000, 3000, AV_ER_INCOMPLETE_FRAME, 3000, AV_ER_LOSED_THIS_FRAME, 3000, 3000, 3000,
                               3000, 3000};
    EXPECT_EQ(results, expect);
}

TEST_F(Video, FrameLargerThanTheBufferStaysQueued)
{
    Started s = start_pair();
    ASSERT_GE(s.client, 0);
    ASSERT_EQ(avSendFrameData(s.server, frame_bytes(0, 5000).data(), 5000, frame_info(0).data(), 16), 0);
    avfake::drain();
    std::vector<char> buf(6000);
    int actual = 0, fsize = 0, isize = 0;
    unsigned fno = 0;
    // A 4000-byte buffer is too small for the 5000-byte frame. The second identical answer shows
    // that the failed read left the frame queued.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(avRecvFrameData2(s.client, buf.data(), 4000, &actual, &fsize, nullptr, 0, &isize, &fno),
                  AV_ER_INVALID_ARG);
    char info[16];
    EXPECT_EQ(avRecvFrameData2(s.client, buf.data(), (int)buf.size(), &actual, &fsize, info, 16, &isize, &fno), 5000);
}

TEST_F(Video, ResendBufferRefusesWholeFrames)
{
    Started s = start_pair();
    ASSERT_GE(s.server, 0);
    // The size is in KiB.
    avServSetResendSize(s.server, 4);  // 4 KiB
    std::vector<char> big(4096, 1), small(1000, 2);
    // A frame as large as the whole 4 KiB buffer is refused outright, not split.
    EXPECT_EQ(avSendFrameData(s.server, big.data(), (int)big.size(), nullptr, 0), AV_ER_TOO_LARGE);
    EXPECT_EQ(avSendFrameData(s.server, small.data(), (int)small.size(), nullptr, 0), 0);
    // The client end of a channel cannot send video.
    EXPECT_EQ(avSendFrameData(s.client, small.data(), (int)small.size(), nullptr, 0), AV_ER_NOT_SUPPORTED);
}

using Audio = AvPair;

TEST_F(Audio, RingOverwritesItsOldestFrame)
{
    Started s = start_pair();
    ASSERT_GE(s.client, 0);
    char info[16] = {1};
    // 257 four-byte frames go into a ring that holds 256.
    for (int n = 0; n < 257; ++n) {
        uint32_t v = (uint32_t)n;
        ASSERT_EQ(avSendAudioData(s.server, reinterpret_cast<char *>(&v), 4, info, 16), 0);
    }
    avfake::drain();
    EXPECT_EQ(avCheckAudioBuf(s.client), 256);
    char buf[64], got_info[16];
    unsigned fno = 99;
    // Frame 0 was overwritten, so the first read reports it lost and still sets fno to 0.
    EXPECT_EQ(avRecvAudioData(s.client, buf, sizeof buf, got_info, 16, &fno), AV_ER_LOSED_THIS_FRAME);
    EXPECT_EQ(fno, 0u);
    for (uint32_t n = 1; n < 257; ++n) {
        ASSERT_EQ(avRecvAudioData(s.client, buf, sizeof buf, got_info, 16, &fno), 4);
        ASSERT_EQ(fno, n);
        uint32_t v;
        memcpy(&v, buf, 4);
        ASSERT_EQ(v, n);
    }
    EXPECT_EQ(avRecvAudioData(s.client, buf, sizeof buf, got_info, 16, &fno), AV_ER_DATA_NOT_READY);
    std::vector<char> too_big(1200);
    // 1200 bytes of data with 100 of info is refused.
    EXPECT_EQ(avSendAudioData(s.server, too_big.data(), 1200, too_big.data(), 100), AV_ER_TOO_LARGE);
}

TEST_F(Audio, LostFramesAreAskedForAndResent)
{
    Started s = start_pair();
    ASSERT_GE(s.client, 0);
    // The first copies of frames 3 and 7 are lost; their resent copies pass.
    std::atomic<int> requests{0};
    avfake::set_filter([&](int from, uint8_t, std::vector<uint8_t> &d) {
        // Byte 0 is the sender's class, 0 for the client and 1 for the device. This counts the
        // client's audio resend requests.
        if (from == 0 && d[0] == 0 && d[1] == AV_AUDIO_RESEND_REQ) ++requests;
        // Only the first copies, of type AV_AUDIO, are dropped. The resent copies have another
        // type and pass.
        if (from != 1 || d[0] != 1 || d[1] != AV_AUDIO) return false;
        uint32_t f = cms::load_le32(d.data() + 4);
        return f == 3 || f == 7;
    });
    for (int n = 0; n < 20; ++n) {
        uint32_t v = (uint32_t)n;
        ASSERT_EQ(avSendAudioData(s.server, reinterpret_cast<char *>(&v), 4, nullptr, 0), 0);
    }
    avfake::drain();
    // The resent copies need further round trips after the drain, so this polls until all 20 are
    // buffered.
    ASSERT_TRUE(wait_for([&] { return avCheckAudioBuf(s.client) == 20; }));
    EXPECT_GE(requests.load(), 1);
    char buf[16];
    unsigned fno = 0;
    for (uint32_t n = 0; n < 20; ++n) {
        ASSERT_EQ(avRecvAudioData(s.client, buf, sizeof buf, nullptr, 0, &fno), 4) << n;
        uint32_t v;
        memcpy(&v, buf, 4);
        EXPECT_EQ(v, n);
    }
}

using Reset = AvPair;

TEST_F(Reset, ResetMovesTheEpochsAndOldPacketsAreDropped)
{
    Started s = start_pair();
    ASSERT_GE(s.client, 0);
    std::vector<char> f(3000, 5);
    ASSERT_EQ(avSendFrameData(s.server, f.data(), 3000, nullptr, 0), 0);
    avfake::drain();
    // A packet of epoch 0 captured now is replayed after the reset.
    std::vector<uint8_t> stale;
    // The filter returns false, so the second frame is still delivered. It only keeps a copy of
    // its first video datagram.
    avfake::set_filter([&](int from, uint8_t, std::vector<uint8_t> &d) {
        if (from == 1 && d[1] == AV_VIDEO && stale.empty()) stale = d;
        return false;
    });
    ASSERT_EQ(avSendFrameData(s.server, f.data(), 3000, nullptr, 0), 0);
    avfake::drain();
    avfake::set_filter(nullptr);
    ASSERT_FALSE(stale.empty());

    int rc = avServResetBuffer(s.server, 2, 3000);
    // Mode 2 returns the interval shown; mode 3 is rejected.
    EXPECT_EQ(rc, 50);  // the local-network interval
    EXPECT_EQ(avServResetBuffer(s.server, 3, 1000), AV_ER_INVALID_ARG);
    // Frames sent after the reset arrive; the replayed old packet does not.
    stale[4] = 5;  // a frame number the reader would otherwise expect soon
    avfake::inject(1, 0, stale);
    std::vector<char> g(2500, 6);
    ASSERT_EQ(avSendFrameData(s.server, g.data(), 2500, nullptr, 0), 0);
    avfake::drain();
    std::vector<char> buf(8192);
    int actual = 0, fsize = 0, isize = 0;
    unsigned fno = 0;
    std::vector<int> sizes;
    // At most 200 polls, stopping once three frames are read.
    for (int i = 0; i < 200 && sizes.size() < 3; ++i) {
        int r = avRecvFrameData2(s.client, buf.data(), (int)buf.size(), &actual, &fsize, nullptr, 0, &isize, &fno);
        if (r >= 0)
            sizes.push_back(r);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(sizes.size(), 1u);
    EXPECT_EQ(sizes.back(), 2500);
    // No frame may be empty, and the last one read must be the 2500-byte frame sent after the
    // reset.
    for (int v : sizes) EXPECT_NE(v, 0);
}

TEST_F(Reset, ClientWithoutTheResetOpCodeIsRefused)
{
    // A raw client logs in with the version-1 op-code set.
    auto server = std::async(std::launch::async, [] { return avServStart2(1, av_test_check_login, 5, 1, 0); });
    AvLogin login{};
    login.version = 4;
    login.serial = 42;
    login.field_len = kAvLoginFieldNew;
    strcpy(login.account, "admin");
    strcpy(login.password, "s3cret");
    // The version-1 op-code set is what this client advertises, and the reset call below is
    // refused for it.
    GetOpCodeSupportVer1(&login.ops);
    std::vector<uint8_t> pkt(600);
    int n = av_login_encode(pkt.data(), pkt.size(), login);
    ASSERT_GT(n, 0);
    pkt.resize(n);
    // idx starts negative so the loop runs at least once.
    int idx = AV_ER_TIMEOUT;
    // 500 passes of 60 ms is 30 s.
    for (int i = 0; i < 500 && idx < 0; ++i) {  // until the server takes it, 30 s at most
        // The login is sent again on every pass until the server's start returns.
        avfake::inject(0, 0, pkt);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        if (server.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) idx = server.get();
    }
    ASSERT_GE(idx, 0);
    EXPECT_EQ(avServResetBuffer(idx, 0, 500), AV_ER_NOT_SUPPORTED);
}

TEST_F(Video, OlderReaderTakesInOrderFramesAndReportsHoles)
{
    Started s = start_pair(0, false, false);
    ASSERT_GE(s.client, 0);
    // Frame 1 loses its position 2.
    avfake::set_filter([](int from, uint8_t, std::vector<uint8_t> &d) {
        // Drops frame 1's position 2, the last 952 bytes.
        return from == 1 && d[1] == AV_VIDEO && cms::load_le32(d.data() + 4) == 1 && cms::load_le16(d.data() + 12) == 2;
    });
    for (uint32_t n = 0; n < 3; ++n)
        ASSERT_EQ(avSendFrameData(s.server, frame_bytes(n, 3000).data(), 3000, frame_info(n).data(), 16), 0);
    avfake::drain();
    std::vector<char> buf(4096);
    char info[16];
    unsigned fno = 99;
    ASSERT_EQ(avRecvFrameData(s.client, buf.data(), (int)buf.size(), info, 16, &fno), 3000);
    EXPECT_EQ(fno, 0u);
    EXPECT_EQ(0, memcmp(buf.data(), frame_bytes(0, 3000).data(), 3000));
    EXPECT_EQ(0, memcmp(info, frame_info(0).data(), 16));
    // Frame 1 is reported incomplete instead of being skipped or waited for.
    EXPECT_EQ(avRecvFrameData(s.client, buf.data(), (int)buf.size(), info, 16, &fno), AV_ER_INCOMPLETE_FRAME);
    EXPECT_EQ(fno, 1u);
    ASSERT_EQ(avRecvFrameData(s.client, buf.data(), (int)buf.size(), info, 16, &fno), 3000);
    EXPECT_EQ(fno, 2u);
    EXPECT_EQ(0, memcmp(buf.data(), frame_bytes(2, 3000).data(), 3000));
    // After frame 2 nothing is left.
    EXPECT_EQ(avRecvFrameData(s.client, buf.data(), (int)buf.size(), info, 16, &fno), AV_ER_DATA_NOT_READY);
}

TEST_F(Video, CleaningTheVideoBufferMovesToTheDevicesNextFrames)
{
    Started s = start_pair();
    ASSERT_GE(s.client, 0);
    ASSERT_EQ(s.client_resend, 1);
    for (uint32_t n = 0; n < 3; ++n)
        ASSERT_EQ(avSendFrameData(s.server, frame_bytes(n, 2000).data(), 2000, frame_info(n).data(), 16), 0);
    avfake::drain();
    // The device's old-epoch packets still on the way are dropped after the clean.
    std::vector<uint8_t> stale;
    // The filter returns false, so frame 3 is still delivered. A copy of its first datagram is
    // kept for the replay.
    avfake::set_filter([&](int from, uint8_t, std::vector<uint8_t> &d) {
        if (from == 1 && d[1] == AV_VIDEO && stale.empty()) stale = d;
        return false;
    });
    ASSERT_EQ(avSendFrameData(s.server, frame_bytes(3, 2000).data(), 2000, frame_info(3).data(), 16), 0);
    avfake::drain();
    avfake::set_filter(nullptr);
    ASSERT_EQ(avClientCleanVideoBuf(s.client), 0);
    std::vector<char> buf(4096);
    char info[16];
    int actual = 0, fsize = 0, isize = 0;
    unsigned fno = 0;
    // The clean discards frame 3 along with frames 0 to 2, which were buffered but not read.
    EXPECT_EQ(avRecvFrameData2(s.client, buf.data(), (int)buf.size(), &actual, &fsize, info, 16, &isize, &fno),
              AV_ER_DATA_NOT_READY);
    // The replayed datagram belongs to the epoch before the clean and is dropped.
    avfake::inject(1, 0, stale);
    avfake::drain();
    EXPECT_EQ(avRecvFrameData2(s.client, buf.data(), (int)buf.size(), &actual, &fsize, info, 16, &isize, &fno),
              AV_ER_DATA_NOT_READY);
    // The device goes on with frame 4 in the new epoch; the reader starts there.
    ASSERT_EQ(avSendFrameData(s.server, frame_bytes(4, 2000).data(), 2000, frame_info(4).data(), 16), 0);
    avfake::drain();
    EXPECT_EQ(avRecvFrameData2(s.client, buf.data(), (int)buf.size(), &actual, &fsize, info, 16, &isize, &fno), 2000);
    // The reader picks up at frame 4, the device's next frame, with no hole reported for frame 3.
    EXPECT_EQ(fno, 4u);
    EXPECT_EQ(0, memcmp(buf.data(), frame_bytes(4, 2000).data(), 2000));
}
