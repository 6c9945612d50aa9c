// Truncated, mutated and lying datagrams fed straight into both receive
// callbacks of logged-in channels. Run under the sanitizers, any read past a
// datagram or a destination shows up here.

#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "byte_io.h"
#include "av_channel.h"
#include "av_packet.h"
#include "av_pair_fixture.h"

namespace {

std::atomic<int> g_checks{0};
int counting_check(const char *account, const char *password)
{
    ++g_checks;
    return av_test_check_login(account, password);
}

using Dgram = std::vector<uint8_t>;

Dgram bytes(const uint8_t *p, int n) { return n > 0 ? Dgram(p, p + n) : Dgram(); }

// One valid datagram of every kind both sides take.
std::vector<Dgram> corpus()
{
    std::vector<Dgram> out;
    uint8_t b[1400];
    AvLogin login{};
    login.version = 4;
    login.serial = 9;
    login.field_len = kAvLoginFieldNew;
    strcpy(login.account, "admin");
    strcpy(login.password, "s3cret");
    GetOpCodeSupportCurrent(&login.ops);
    out.push_back(bytes(b, av_login_encode(b, sizeof b, login)));
    login.version = 2;
    login.field_len = kAvLoginFieldOld;
    out.push_back(bytes(b, av_login_encode(b, sizeof b, login)));

    AvLoginAnswer ans{};
    ans.with_ops = true;
    GetOpCodeSupportCurrent(&ans.ops);
    out.push_back(bytes(b, av_login_answer_encode(b, sizeof b, ans)));

    std::vector<uint8_t> data(2100, 0x5A), info(16, 0x11);
    AvVideoFrame vf{7, 0, data.data(), (uint32_t)data.size(), info.data(), 16};
    for (uint32_t pos = 0; pos < av_video_packet_count(vf); ++pos) {
        out.push_back(bytes(b, av_video_packet_encode(b, sizeof b, vf, pos, AV_VIDEO)));
        out.push_back(bytes(b, av_video_packet_encode(b, sizeof b, vf, pos, AV_VIDEO_RESENT)));
    }
    AvAudioFrame af{};
    af.h.type = AV_AUDIO;
    af.h.number = 3;
    af.info = info.data();
    af.info_size = 16;
    af.data = data.data();
    af.data_size = 200;
    out.push_back(bytes(b, av_audio_encode(b, sizeof b, af)));
    af.h.type = AV_AUDIO_RESENT;
    out.push_back(bytes(b, av_audio_encode(b, sizeof b, af)));

    uint32_t frames[3] = {1, 2, 3};
    out.push_back(bytes(b, av_audio_resend_encode(b, sizeof b, AvPacketHeader{}, frames, 3)));
    AvResendRecord rec{};
    rec.frame_no = 7;
    rec.count = 2;
    rec.positions[0] = 0;
    rec.positions[1] = 2;
    out.push_back(bytes(b, av_resend_req_encode(b, sizeof b, AvPacketHeader{}, rec)));
    rec.count = 0;
    out.push_back(bytes(b, av_resend_req_encode(b, sizeof b, AvPacketHeader{}, rec)));
    AvFrameDone done{};
    done.frame_no = 7;
    out.push_back(bytes(b, av_frame_done_encode(b, sizeof b, done)));
    out.push_back(bytes(b, av_frame_done_answer_encode(b, sizeof b, done, 0)));
    out.push_back(bytes(b, av_frame_unavailable_encode(b, sizeof b, 7, 0)));
    uint8_t epoch[4] = {1, 0, 0, 0};
    AvInnerMsg inner{};
    inner.h.version = 4;
    inner.h.number = 1;
    inner.inner_type = kAvInnerResetVideo;
    inner.data = epoch;
    inner.data_len = 4;
    out.push_back(bytes(b, av_inner_encode(b, sizeof b, inner)));
    inner.inner_type = kAvInnerSendDelay;
    inner.data_len = 2;
    out.push_back(bytes(b, av_inner_encode(b, sizeof b, inner)));
    AvReset reset{};
    reset.mode = 2;
    reset.video_epoch = 1;
    reset.audio_epoch = 1;
    out.push_back(bytes(b, av_reset_req_encode(b, sizeof b, reset)));
    out.push_back(bytes(b, av_reset_answer_encode(b, sizeof b, reset)));
    AvIoctlMsg io{};
    io.h.number = 1;
    io.ioctl_type = 0x300;
    io.data = data.data();
    io.data_len = 100;
    out.push_back(bytes(b, av_ioctl_encode(b, sizeof b, io)));
    io.ioctl_type = 255;  // an inner type inside an IO-control message
    out.push_back(bytes(b, av_ioctl_encode(b, sizeof b, io)));
    for (Dgram &d : out) EXPECT_GE(d.size(), kAvHeaderSize);
    // Each also with the other class, so both sides see every type.
    size_t n = out.size();
    for (size_t i = 0; i < n; ++i) {
        Dgram d = out[i];
        d[0] ^= 1;
        out.push_back(d);
    }
    return out;
}

// Delivers a copy in a buffer of exactly its size.
void feed(ZoltRecvCallback cb, int sid, const Dgram &d)
{
    std::unique_ptr<char[]> p(new char[d.size() ? d.size() : 1]);
    if (!d.empty()) memcpy(p.get(), d.data(), d.size());
    cb(sid, 0, d.empty() ? nullptr : p.get(), (int)d.size(), 0);
}

}  // namespace

using RecvFuzz = AvPair;

TEST_F(RecvFuzz, TruncatedMutatedAndLyingDatagramsOnBothSides)
{
    Started s = start_pair();
    ASSERT_GE(s.client, 0);
    ASSERT_GE(s.server, 0);
    // What the callbacks answer goes nowhere, so the run stays bounded.
    avfake::set_filter([](int, uint8_t, Dgram &) { return true; });
    const std::vector<Dgram> base = corpus();
    std::mt19937 rng(2024);
    ZoltRecvCallback sides[2] = {AvClientRecvZoltData, AvSrvRecvZoltData};
    const int sids[2] = {0, 1};
    for (int side = 0; side < 2; ++side) {
        for (const Dgram &d : base) {
            for (size_t len = 0; len <= d.size(); ++len)
                feed(sides[side], sids[side], Dgram(d.begin(), d.begin() + len));
        }
        for (int i = 0; i < 20000; ++i) {
            Dgram d = base[rng() % base.size()];
            switch (rng() % 4) {
            case 0:  // flip bytes anywhere
                for (int k = 0, n = 1 + rng() % 4; k < n; ++k) d[rng() % d.size()] ^= (uint8_t)(1 + rng() % 255);
                break;
            case 1:  // a length field that lies
                cms::store_le16(d.data() + (rng() % 2 ? 16 : 14), (uint16_t)rng());
                break;
            case 2:  // frame size, position and number that lie
                cms::store_le32(d.data() + 8, rng() % 3 ? (uint32_t)rng() : 0);
                cms::store_le16(d.data() + 12, (uint16_t)rng());
                cms::store_le32(d.data() + 4, rng() % 2 ? (uint32_t)rng() : rng() % 20);
                break;
            default:  // cut short, then corrupt the tail
                d.resize(kAvHeaderSize + rng() % (d.size() - kAvHeaderSize + 1));
                if (d.size() > kAvHeaderSize) d.back() ^= 0xFF;
                break;
            }
            feed(sides[side], sids[side], d);
        }
    }
    avfake::set_filter(nullptr);
    // Both ends still work after the storm.
    std::vector<char> buf(8192);
    int actual = 0, fsize = 0, isize = 0;
    unsigned fno = 0;
    char info[16];
    for (int i = 0; i < 5; ++i)
        avRecvFrameData2(s.client, buf.data(), (int)buf.size(), &actual, &fsize, info, 16, &isize, &fno);
    EXPECT_GE(avCheckAudioBuf(s.client), 0);
}

TEST_F(RecvFuzz, ShortLoginIsRefusedWithoutCallingTheCheck)
{
    auto server = std::async(std::launch::async, [] { return avServStart2(1, counting_check, 2, 1, 0); });
    Dgram full = corpus()[0];
    std::atomic<int> answers{0}, refused{0};
    avfake::set_filter([&](int from, uint8_t, Dgram &d) {
        if (from == 1 && d.size() >= 28 && d[1] == AV_LOGIN_ANSWER_OPS) {
            ++answers;
            if (cms::load_le32(d.data() + 24) == 3) ++refused;
        }
        return true;
    });
    // The channel is found as soon as it is claimed, a moment before the
    // server sets its login check: a login fed in between is checked
    // without it.
    ASSERT_TRUE(wait_for([] {
        AvApiEnter enter;
        AvChannelInfo *r = av_find(1, 0);
        if (r == nullptr) return false;
        AvChannelHold hold(*r);
        return r->login_cb != nullptr;
    }));
    // Payload size and datagram both short: the fields are not all there.
    for (size_t len : {kAvHeaderSize, kAvHeaderSize + 10, kAvHeaderSize + 257 + 100, full.size() - 1}) {
        Dgram d(full.begin(), full.begin() + len);
        cms::store_le16(d.data() + 16, (uint16_t)(len - kAvHeaderSize));
        feed(AvSrvRecvZoltData, 1, d);
    }
    EXPECT_EQ(g_checks.load(), 0);
    EXPECT_EQ(answers.load(), 4);
    EXPECT_EQ(refused.load(), 4);
    feed(AvSrvRecvZoltData, 1, full);
    EXPECT_EQ(g_checks.load(), 1);
    // The same login again (same serial, version 4) is answered without a new check.
    feed(AvSrvRecvZoltData, 1, full);
    EXPECT_EQ(g_checks.load(), 1);
    EXPECT_EQ(answers.load(), 6);
    EXPECT_GE(server.get(), 0);
}
