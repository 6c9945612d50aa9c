/*
 * Checks the AV packet codecs: a fixed 24-byte header, then encoders and decoders for login, login
 * answer, video positions, audio frames, resend requests, frame-complete notices, reset, ioctl and
 * inner messages, acks, and the byte-order helpers. An encoder returns the number of bytes
 * written, or -1 when the buffer is too short or a field is out of range. A decoder returns 0 or
 * -1 and fills a struct whose pointers refer into the given datagram. The last test feeds every
 * valid sample, each of its truncations and random mutations of it to every decoder and checks
 * that accepted ranges stay inside the input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "avapi.h"
#include "av_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns an encoder's result into bytes. A negative result gives an empty vector, which the sample
// check in the last test then rejects.
Bytes encoded(int n, const uint8_t *buf) { return n < 0 ? Bytes{} : Bytes(buf, buf + n); }

TEST(AvHeader, GoldenBytesAreLittleEndian)
{
    AvPacketHeader h{};
    h.cls = 1;
    h.type = AV_VIDEO;
    h.version = 4;
    h.number = 0x11223344;
    h.frame_size = 0x00000810;
    h.position = 0x0102;
    h.info_size = 16;
    h.payload_size = 0x0400;
    h.epoch = 0xA1B2C3D4;
    uint8_t buf[24];
    ASSERT_EQ(av_header_encode(buf, sizeof buf, h), 24);
    // The golden bytes fix the position and width of every header field. Encoding must give
    // exactly these bytes, decoding them must give back the same struct, and one byte short fails
    // both ways.
    const uint8_t golden[24] = {0x01, 0x03, 0x04, 0x00, 0x44, 0x33, 0x22, 0x11, 0x10, 0x08, 0x00, 0x00,
                                0x02, 0x01, 0x10, 0x00, 0x00, 0x04, 0x00, 0x00, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(memcmp(buf, golden, 24), 0);
    AvPacketHeader d;
    ASSERT_EQ(av_header_decode(golden, 24, d), 0);
    EXPECT_EQ(memcmp(&d, &h, sizeof h), 0);
    EXPECT_EQ(av_header_decode(golden, 23, d), -1);
    EXPECT_EQ(av_header_encode(buf, 23, h), -1);
}

TEST(AvHeader, PayloadMustBeInTheDatagram)
{
    uint8_t pkt[24 + 8] = {};
    AvPacketHeader h{};
    h.type = AV_FRAME_DONE;
    h.payload_size = 8;
    av_header_encode(pkt, sizeof pkt, h);
    AvPacketView v;
    // A payload size of 8 needs 24 + 8 = 32 bytes, so 31 bytes are refused.
    EXPECT_EQ(av_packet_decode(pkt, 32, v), 0);
    EXPECT_EQ(v.payload_len, 8u);
    EXPECT_EQ(av_packet_decode(pkt, 31, v), -1);
    // Audio carries its information in front of the data: both must be there.
    h.cls = AV_CLASS_MEDIA;
    h.type = AV_AUDIO;
    h.info_size = 4;
    h.payload_size = 4;
    av_header_encode(pkt, sizeof pkt, h);
    EXPECT_EQ(av_packet_decode(pkt, 32, v), 0);
    // For audio the length checked is the info size plus the payload size, 4 + 4 = 8, so the
    // 32-byte datagram is again the minimum.
    EXPECT_EQ(v.payload_len, 8u);
    EXPECT_EQ(av_packet_decode(pkt, 31, v), -1);
}

TEST(AvLogin, FieldWidthsFollowThePeerGeneration)
{
    AvLogin m{};
    m.version = 4;
    m.serial = 0x01020304;
    m.field_len = kAvLoginFieldNew;
    std::string account(256, 'a');
    memcpy(m.account, account.data(), account.size());
    strcpy(m.password, "secret");
    m.resend = 1;
    GetOpCodeSupportCurrent(&m.ops);
    uint8_t buf[600];
    // 562 = 24-byte header + 538-byte payload: account and password fields of 257 bytes each, a
    // resend byte, three zero bytes, then the 20-byte op-code set starting at payload offset 518.
    ASSERT_EQ(av_login_encode(buf, sizeof buf, m), 562);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], AV_LOGIN);
    EXPECT_EQ(buf[16] | buf[17] << 8, 538);
    // Only the low byte of the serial is checked, at the start of the header's epoch field.
    EXPECT_EQ(buf[20], 0x04);  // login serial in the epoch field
    EXPECT_EQ(buf[24 + 514], 1);
    EXPECT_EQ(buf[24 + 515] | buf[24 + 516] | buf[24 + 517], 0);
    EXPECT_EQ(buf[24 + 518], 4);  // op-code set count

    AvLogin d{};
    ASSERT_EQ(av_login_decode(buf, 562, d), 0);
    // 256 characters of 'a' fill the account, so the field needs 257 bytes to keep the terminating
    // 0.
    EXPECT_EQ(d.field_len, 257u);
    EXPECT_EQ(std::string(d.account), account);
    EXPECT_STREQ(d.password, "secret");
    EXPECT_EQ(d.resend, 1);
    EXPECT_NE(IsOpCodeSupported(&d.ops, 18), 0);
    EXPECT_EQ(av_login_decode(buf, 561, d), -1);

    // Older peers: 16-byte fields, and a version 2 login is read that way.
    AvLogin old{};
    old.version = 2;
    old.field_len = kAvLoginFieldOld;
    strcpy(old.account, "admin");
    strcpy(old.password, "0123456789abcdefXYZ");  // cut at the field
    GetOpCodeSupportVer1(&old.ops);
    // 24 + 32 + 24: two 16-byte fields, then the resend word and the 20-byte op-code set.
    ASSERT_EQ(av_login_encode(buf, sizeof buf, old), 24 + 32 + 24);
    EXPECT_EQ(memcmp(buf + 24 + 16, "0123456789abcdef", 16), 0);
    ASSERT_EQ(av_login_decode(buf, 80, d), 0);
    EXPECT_EQ(d.field_len, 16u);
    EXPECT_STREQ(d.account, "admin");
    // The decoder treats the field's last byte as a terminator, so only 15 of the 16 bytes come
    // back.
    EXPECT_STREQ(d.password, "0123456789abcde");  // the field's last byte counts as 0

    old.field_len = 20;
    // 20 is neither of the two field widths, so the encoder refuses it.
    EXPECT_EQ(av_login_encode(buf, sizeof buf, old), -1);
}

TEST(AvLoginAnswer, BothFormsRoundTrip)
{
    AvLoginAnswer a{};
    a.h.version = 4;
    a.h.epoch = 77;  // the login's serial, echoed
    a.service_type = 0x10;
    a.result = 0;
    a.resend = 1;
    uint8_t buf[64];
    // 36 = 24-byte header + 12-byte payload, the payload size the header carries.
    ASSERT_EQ(av_login_answer_encode(buf, sizeof buf, a), 36);
    const uint8_t golden36[36] = {0, 1, 4,  0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0,
                                  0, 0, 77, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0,  0};
    EXPECT_EQ(memcmp(buf, golden36, 36), 0);
    AvLoginAnswer d{};
    ASSERT_EQ(av_login_answer_decode(buf, 36, d), 0);
    EXPECT_FALSE(d.with_ops);
    EXPECT_EQ(d.service_type, 0x10u);
    EXPECT_EQ(d.resend, 1u);
    // An answer without ops comes back with the version-1 set, so op 18 is missing.
    EXPECT_EQ(IsOpCodeSupported(&d.ops, 18), 0);  // an older server: version-1 set

    a.with_ops = true;
    a.result = 3;
    GetOpCodeSupportCurrent(&a.ops);
    // Adding the 20-byte op-code set gives 56 bytes and switches the type to AV_LOGIN_ANSWER_OPS.
    ASSERT_EQ(av_login_answer_encode(buf, sizeof buf, a), 56);
    EXPECT_EQ(buf[1], AV_LOGIN_ANSWER_OPS);
    ASSERT_EQ(av_login_answer_decode(buf, 56, d), 0);
    EXPECT_TRUE(d.with_ops);
    EXPECT_EQ(d.result, 3u);
    EXPECT_NE(IsOpCodeSupported(&d.ops, 18), 0);
    EXPECT_EQ(av_login_answer_decode(buf, 55, d), -1);
}

// A frame size, an info size and the expected payload length of each position.
struct CutCase {
    uint32_t size;
    uint16_t info;
    std::vector<size_t> payloads;
};

TEST(AvVideo, FramesAreCutIn1024BytePositions)
{
    // Each position carries up to 1024 bytes of the frame data followed by the info. For example,
    // 2048 + 16 = 2064 gives 1024, 1024 and 16; 1020 + 16 = 1036 gives 1024 and 12; 3000 + 1024 =
    // 4024 gives three full positions and 952.
    const CutCase cases[] = {
        {2048, 16, {1024, 1024, 16}},
        {2000, 16, {1024, 992}},
        {1, 0, {1}},
        {1024, 0, {1024}},
        {1020, 16, {1024, 12}},
        {3000, 1024, {1024, 1024, 1024, 952}},
    };
    for (const auto &c : cases) {
        Bytes data(c.size), info(c.info);
        for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(k * 7 + 1);
        for (size_t k = 0; k < info.size(); ++k) info[k] = uint8_t(0xF0 + k);
        AvVideoFrame f{42, 3, data.data(), c.size, info.data(), c.info};
        uint32_t n = av_video_packet_count(f);
        ASSERT_EQ(n, c.payloads.size()) << c.size << "+" << c.info;
        // The count computed from the sizes alone must match the count computed from the frame.
        EXPECT_EQ(n, av_frame_positions(c.size, c.info));
        Bytes joined;
        for (uint32_t p = 0; p < n; ++p) {
            uint8_t buf[24 + 1024];
            int len = av_video_packet_encode(buf, sizeof buf, f, p, AV_VIDEO);
            ASSERT_EQ(len, int(24 + c.payloads[p]));
            AvPacketView v;
            ASSERT_EQ(av_video_packet_decode(buf, size_t(len), v), 0);
            EXPECT_EQ(v.h.number, 42u);
            EXPECT_EQ(v.h.epoch, 3u);
            EXPECT_EQ(v.h.position, p);
            EXPECT_EQ(v.h.frame_size, c.size);
            EXPECT_EQ(v.h.info_size, c.info);
            joined.insert(joined.end(), v.payload, v.payload + v.payload_len);
        }
        Bytes expect = data;
        expect.insert(expect.end(), info.begin(), info.end());
        // Joining the payloads in position order must give the data followed by the info.
        EXPECT_EQ(joined, expect);
    }
    Bytes big(10);
    uint8_t info[1025] = {};
    AvVideoFrame too_much_info{1, 0, big.data(), 10, info, 1025};
    // Info of 1025 bytes gives no packets even for a 10-byte frame, and so does a frame of zero
    // bytes.
    EXPECT_EQ(av_video_packet_count(too_much_info), 0u);
    AvVideoFrame empty{1, 0, big.data(), 0, nullptr, 0};
    EXPECT_EQ(av_video_packet_count(empty), 0u);
}

TEST(AvVideo, PacketsOutsideTheirFrameAreRefused)
{
    // position, frame size, info size, payload size, accepted
    struct {
        uint16_t pos;
        uint32_t s;
        uint16_t i;
        uint16_t len;
        bool ok;
    } cases[] = {
        {0, 2000, 16, 1024, true},
        {1, 2000, 16, 992, true},
        {2, 2000, 16, 16, false},   // beyond the frame's positions
        {1, 2000, 16, 993, false},  // runs past S + I
        {0, 4000, 0, 1025, false},  // more than one position's worth
        {0, 0, 0, 0, false},        // a frame of nothing has no positions
        {4, 0xFFFFFFFFu, 16, 1024, true},
    };
    for (const auto &c : cases) {
        Bytes pkt(24 + c.len);
        AvPacketHeader h{};
        h.cls = AV_CLASS_MEDIA;
        h.type = AV_VIDEO_RESENT;
        h.position = c.pos;
        h.frame_size = c.s;
        h.info_size = c.i;
        h.payload_size = c.len;
        av_header_encode(pkt.data(), pkt.size(), h);
        AvPacketView v;
        EXPECT_EQ(av_video_packet_decode(pkt.data(), pkt.size(), v) == 0, c.ok) << c.pos << " " << c.s << " " << c.len;
    }
}

TEST(AvAudio, InformationThenDataAndAtMost1280Bytes)
{
    uint8_t info[16], data[1264];
    memset(info, 0xAB, sizeof info);
    memset(data, 0x5A, sizeof data);
    AvAudioFrame m{};
    m.h.version = 4;
    m.h.type = AV_AUDIO;
    m.h.number = 9;
    m.h.epoch = 2;
    m.info = info;
    m.info_size = 16;
    m.data = data;
    m.data_size = 1264;
    uint8_t buf[24 + 1400];
    // 16 + 1264 = 1280, the largest frame allowed. The frame-size field holds that total, while
    // the payload-size field counts the data only.
    ASSERT_EQ(av_audio_encode(buf, sizeof buf, m), 24 + 1280);
    EXPECT_EQ(buf[8] | buf[9] << 8, 1280);    // frame size: information plus data
    EXPECT_EQ(buf[16] | buf[17] << 8, 1264);  // payload size: data only
    AvAudioFrame d{};
    ASSERT_EQ(av_audio_decode(buf, 24 + 1280, d), 0);
    EXPECT_EQ(d.info_size, 16);
    EXPECT_EQ(d.data_size, 1264);
    EXPECT_EQ(d.info[0], 0xAB);
    EXPECT_EQ(d.data[0], 0x5A);
    // The datagram must hold the info and the data, so one byte short is refused.
    EXPECT_EQ(av_audio_decode(buf, 24 + 1279, d), -1);

    m.data_size = 1265;
    // 16 + 1265 = 1281 is over the limit, so the encoder refuses it.
    EXPECT_EQ(av_audio_encode(buf, sizeof buf, m), -1);
    // A received frame claiming more than 1280 bytes is refused as well.
    AvPacketHeader h{};
    h.cls = AV_CLASS_MEDIA;
    h.type = AV_AUDIO_RESENT;
    h.info_size = 100;
    h.payload_size = 1200;
    Bytes pkt(24 + 1300);
    av_header_encode(pkt.data(), pkt.size(), h);
    // 100 + 1200 = 1300 exceeds 1280, so the decoder refuses it even though all 1300 bytes are
    // present.
    EXPECT_EQ(av_audio_decode(pkt.data(), pkt.size(), d), -1);
}

TEST(AvResend, RecordsListUpTo635Positions)
{
    AvResendRecord r{};
    r.frame_no = 0x01020304;
    r.time_ms = 1000;
    r.count = 2;
    r.positions[0] = 3;
    r.positions[1] = 0x0105;
    AvPacketHeader h{};
    h.version = 4;
    h.number = r.frame_no;
    h.epoch = 6;
    uint8_t buf[24 + 1280];
    // 14 = frame number (4) + time (4) + count (2) + two 2-byte positions, in little-endian order;
    // the payload is always 10 + 2 × count.
    ASSERT_EQ(av_resend_req_encode(buf, sizeof buf, h, r), 24 + 14);
    const uint8_t payload[14] = {4, 3, 2, 1, 0xE8, 3, 0, 0, 2, 0, 3, 0, 5, 1};
    EXPECT_EQ(memcmp(buf + 24, payload, 14), 0);
    EXPECT_EQ(buf[1], AV_RESEND_REQ);
    AvResendRecord d{};
    AvPacketHeader dh;
    ASSERT_EQ(av_resend_req_decode(buf, 38, dh, d), 0);
    EXPECT_EQ(d.count, 2);
    EXPECT_EQ(d.positions[1], 0x0105);
    EXPECT_EQ(dh.epoch, 6u);

    r.count = kAvResendMaxPositions;
    for (uint16_t k = 0; k < r.count; ++k) r.positions[k] = k;
    // 635 positions give 10 + 2 × 635 = 1280 bytes of payload, which fills the buffer exactly.
    ASSERT_EQ(av_resend_req_encode(buf, sizeof buf, h, r), 24 + 1280);
    ASSERT_EQ(av_resend_req_decode(buf, 24 + 1280, dh, d), 0);
    EXPECT_EQ(d.positions[634], 634);
    // A count beyond what a record can hold is refused, even with the bytes present.
    Bytes big(24 + 10 + 2 * 636);
    memcpy(big.data(), buf, 24 + 10);
    big[16] = uint8_t((10 + 2 * 636) & 0xFF);
    big[17] = uint8_t((10 + 2 * 636) >> 8);
    big[24 + 8] = uint8_t(636 & 0xFF);
    big[24 + 9] = uint8_t(636 >> 8);
    EXPECT_EQ(av_resend_req_decode(big.data(), big.size(), dh, d), -1);
    r.count = 636;
    EXPECT_EQ(av_resend_record_encode(buf, sizeof buf, r), -1);
}

TEST(AvFrameDone, NoticeAndItsThirtyTwoByteAnswer)
{
    AvFrameDone n{};
    n.h.version = 4;
    n.h.epoch = 5;
    n.frame_no = 300;
    n.time_ms = 123456;
    uint8_t buf[64];
    // 32 = header + frame number + time, four bytes each.
    ASSERT_EQ(av_frame_done_encode(buf, sizeof buf, n), 32);
    AvFrameDone d{};
    ASSERT_EQ(av_frame_done_decode(buf, 32, d), 0);
    EXPECT_EQ(d.frame_no, 300u);
    EXPECT_EQ(d.time_ms, 123456u);

    uint8_t ans[64];
    ASSERT_EQ(av_frame_done_answer_encode(ans, sizeof ans, d, 5), 32);
    EXPECT_EQ(ans[0], AV_CLASS_MEDIA);
    EXPECT_EQ(ans[1], AV_FRAME_DONE_ANSWER);
    // The answer declares an empty payload, yet the notice's eight bytes are copied in after the
    // header.
    EXPECT_EQ(ans[16] | ans[17], 0);  // payload size 0, the notice still follows
    EXPECT_EQ(memcmp(ans + 24, buf + 24, 8), 0);
    ASSERT_EQ(av_frame_done_answer_decode(ans, 32, d), 0);
    EXPECT_EQ(d.frame_no, 300u);
    EXPECT_EQ(d.h.epoch, 5u);
    // The answer decoder needs the header plus the 4-byte frame number, 28 bytes, so 27 is
    // refused.
    EXPECT_EQ(av_frame_done_answer_decode(ans, 27, d), -1);

    // 28 = header + the 4-byte frame number.
    ASSERT_EQ(av_frame_unavailable_encode(buf, sizeof buf, 301, 5), 28);
    AvPacketHeader h;
    uint32_t frame = 0;
    ASSERT_EQ(av_frame_unavailable_decode(buf, 28, h, frame), 0);
    EXPECT_EQ(frame, 301u);
    EXPECT_EQ(av_frame_unavailable_decode(buf, 27, h, frame), -1);
}

TEST(AvControl, ResetIoctlInnerAndAcks)
{
    AvReset r{};
    r.h.version = 4;
    r.mode = 2;
    r.video_epoch = 7;
    r.audio_epoch = 8;
    uint8_t buf[24 + 1100];
    // 36 = header + mode, video epoch and audio epoch, four little-endian bytes each.
    ASSERT_EQ(av_reset_req_encode(buf, sizeof buf, r), 36);
    const uint8_t req_payload[12] = {2, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0};
    EXPECT_EQ(memcmp(buf + 24, req_payload, 12), 0);
    AvReset d{};
    ASSERT_EQ(av_reset_req_decode(buf, 36, d), 0);
    EXPECT_EQ(d.audio_epoch, 8u);
    r.next_video = 1000;
    r.next_audio = 2000;
    // The answer adds next_video and next_audio, four bytes each, giving 44.
    ASSERT_EQ(av_reset_answer_encode(buf, sizeof buf, r), 44);
    ASSERT_EQ(av_reset_answer_decode(buf, 44, d), 0);
    EXPECT_EQ(d.next_video, 1000u);
    EXPECT_EQ(d.next_audio, 2000u);
    EXPECT_EQ(av_reset_answer_decode(buf, 43, d), -1);
    // The decoders check the type, so an answer is not read as a request.
    EXPECT_EQ(av_reset_req_decode(buf, 44, d), -1);  // wrong type

    uint8_t data[1021];
    memset(data, 0x33, sizeof data);
    AvIoctlMsg io{};
    io.h.version = 4;
    io.h.number = 12;
    io.ioctl_type = 0x01FF;
    io.data = data;
    io.data_len = 1020;
    // 1048 = 24 + 4 + 1020. The four bytes in front of the data carry the ioctl type, and 1020
    // bytes of data is the most accepted; 1021 is refused.
    ASSERT_EQ(av_ioctl_encode(buf, sizeof buf, io), 1048);
    AvIoctlMsg dio{};
    ASSERT_EQ(av_ioctl_decode(buf, 1048, dio), 0);
    EXPECT_EQ(dio.ioctl_type, 0x01FFu);
    EXPECT_EQ(dio.data_len, 1020);
    EXPECT_EQ(dio.h.number, 12u);
    io.data_len = 1021;
    EXPECT_EQ(av_ioctl_encode(buf, sizeof buf, io), -1);

    io.data_len = 3;
    int len = av_ioctl_encode(buf, sizeof buf, io);
    // 24 + 4 + 3 = 31.
    ASSERT_EQ(len, 31);
    uint8_t ack[24];
    // The ack is a bare header: it keeps the request's 14 bytes after the type byte, number
    // included, with its own type and a payload size of 0.
    ASSERT_EQ(av_ack_encode(ack, sizeof ack, buf, size_t(len), AV_IOCTRL_ACK), 24);
    AvPacketHeader ah;
    ASSERT_EQ(av_header_decode(ack, 24, ah), 0);
    EXPECT_EQ(ah.type, AV_IOCTRL_ACK);
    EXPECT_EQ(ah.payload_size, 0);
    EXPECT_EQ(ah.number, 12u);
    EXPECT_EQ(memcmp(ack + 2, buf + 2, 14), 0);

    uint32_t epoch = 9;
    uint8_t inner_data[4] = {9, 0, 0, 0};
    AvInnerMsg in{};
    in.h.version = 4;
    in.h.number = 255;
    in.inner_type = kAvInnerResetVideo;
    in.data = inner_data;
    in.data_len = sizeof epoch;
    // 32 = 24 + 4 + the 4 data bytes. The decoder reports the inner type as 187.
    ASSERT_EQ(av_inner_encode(buf, sizeof buf, in), 32);
    AvInnerMsg din{};
    ASSERT_EQ(av_inner_decode(buf, 32, din), 0);
    EXPECT_EQ(din.inner_type, 187u);
    EXPECT_EQ(din.data_len, 4);
    EXPECT_EQ(din.data[0], 9);

    uint32_t frames[3] = {5, 6, 0xFFFFFFFF};
    AvPacketHeader h{};
    h.version = 4;
    // 36 = header + three 4-byte frame numbers, and the decoder gives the count back as 3.
    ASSERT_EQ(av_audio_resend_encode(buf, sizeof buf, h, frames, 3), 36);
    AvAudioResendReq ar{};
    ASSERT_EQ(av_audio_resend_decode(buf, 36, ar), 0);
    ASSERT_EQ(ar.count, 3u);
    EXPECT_EQ(ar.frame(2), 0xFFFFFFFFu);
}

TEST(AvByteOrder, HelpersSwapTheFourFieldsTheySay)
{
    // Both 2-byte helpers and both 4-byte helpers swap the bytes, as the test expects.
    EXPECT_EQ(Little_Int2(0x1234), 0x3412);
    EXPECT_EQ(Big_Int2(0x1234), 0x3412);
    EXPECT_EQ(Little_Int4(0x11223344u), 0x44332211u);
    EXPECT_EQ(Big_Int4(0x11223344u), 0x44332211u);
    EXPECT_EQ(avGetAVApiVer(), 0x0201080Du);

    AvPacketHeader h;
    // The header builder leaves the number at 0.
    assemblePackHead(&h, AV_IOCTRL, AV_CLASS_CONTROL, 4);
    EXPECT_EQ(h.type, AV_IOCTRL);
    EXPECT_EQ(h.version, 4);
    EXPECT_EQ(h.number, 0u);
    h.number = 0x01020304;
    h.frame_size = 0x0A0B0C0D;
    h.position = 0x0102;
    h.info_size = 0x0304;
    h.payload_size = 0x0506;
    h.epoch = 0x11121314;
    AvPacketHeader orig = h;
    // Only version, number, position and payload size are swapped, so applying the swap twice
    // restores the header.
    BigEndian_avPacket(&h);
    EXPECT_EQ(h.version, 0x0400);
    EXPECT_EQ(h.number, 0x04030201u);
    EXPECT_EQ(h.position, 0x0201);
    EXPECT_EQ(h.payload_size, 0x0605);
    EXPECT_EQ(h.frame_size, orig.frame_size);  // untouched
    EXPECT_EQ(h.info_size, orig.info_size);
    EXPECT_EQ(h.epoch, orig.epoch);
    BigEndian_avPacket(&h);
    EXPECT_EQ(memcmp(&h, &orig, sizeof h), 0);
    // A null header is ignored rather than dereferenced.
    LittleEndian_avPacket(nullptr);  // ignored
}

// Every decoder on every truncation and on random corruptions of valid
// packets: no read outside the datagram (the sanitizers watch), and whatever
// a decoder accepts lies inside it.
TEST(AvDecoders, SurviveTruncationAndMutation)
{
    std::vector<Bytes> samples;
    // Index of the frame-complete answer sample, which needs fewer bytes than it encodes.
    size_t answer_sample = 0;
    uint8_t buf[24 + 1400];
    {
        AvLogin m{};
        m.version = 4;
        m.field_len = 257;
        strcpy(m.account, "admin");
        GetOpCodeSupportCurrent(&m.ops);
        samples.push_back(encoded(av_login_encode(buf, sizeof buf, m), buf));
        m.version = 1;
        m.field_len = 16;
        samples.push_back(encoded(av_login_encode(buf, sizeof buf, m), buf));
    }
    {
        AvLoginAnswer a{};
        a.with_ops = true;
        GetOpCodeSupportCurrent(&a.ops);
        samples.push_back(encoded(av_login_answer_encode(buf, sizeof buf, a), buf));
    }
    Bytes data(2500, 0x11), info(16, 0x22);
    AvVideoFrame vf{1, 0, data.data(), 2500, info.data(), 16};
    // Data of 2500 bytes plus 16 bytes of info fills three positions.
    for (uint32_t p = 0; p < 3; ++p)
        samples.push_back(encoded(av_video_packet_encode(buf, sizeof buf, vf, p, AV_VIDEO), buf));
    {
        AvAudioFrame m{};
        m.h.type = AV_AUDIO;
        m.info = info.data();
        m.info_size = 16;
        m.data = data.data();
        m.data_size = 320;
        samples.push_back(encoded(av_audio_encode(buf, sizeof buf, m), buf));
    }
    {
        AvResendRecord r{};
        r.count = 3;
        samples.push_back(encoded(av_resend_req_encode(buf, sizeof buf, AvPacketHeader{}, r), buf));
        AvFrameDone n{};
        samples.push_back(encoded(av_frame_done_encode(buf, sizeof buf, n), buf));
        samples.push_back(encoded(av_frame_done_answer_encode(buf, sizeof buf, n, 0), buf));
        answer_sample = samples.size() - 1;
        samples.push_back(encoded(av_frame_unavailable_encode(buf, sizeof buf, 1, 0), buf));
        AvReset rs{};
        samples.push_back(encoded(av_reset_req_encode(buf, sizeof buf, rs), buf));
        samples.push_back(encoded(av_reset_answer_encode(buf, sizeof buf, rs), buf));
        AvIoctlMsg io{};
        io.data = data.data();
        io.data_len = 100;
        samples.push_back(encoded(av_ioctl_encode(buf, sizeof buf, io), buf));
        AvInnerMsg in{};
        in.data = data.data();
        in.data_len = 2;
        samples.push_back(encoded(av_inner_encode(buf, sizeof buf, in), buf));
        uint32_t frames[4] = {1, 2, 3, 4};
        samples.push_back(encoded(av_audio_resend_encode(buf, sizeof buf, AvPacketHeader{}, frames, 4), buf));
    }
    // Every encoder must have succeeded, or its sample would be empty.
    for (const auto &s : samples) ASSERT_FALSE(s.empty());

    // Each decode runs on an exact-size heap copy, so ASan sees any overread.
    auto run_all = [](const Bytes &in, bool expect_reject) {
        // At least one byte is allocated so an empty input still has a valid pointer, but only the
        // input's own bytes are copied in.
        std::unique_ptr<uint8_t[]> p(new uint8_t[in.size() ? in.size() : 1]);
        if (!in.empty()) memcpy(p.get(), in.data(), in.size());
        const uint8_t *d = p.get();
        const size_t n = in.size();
        // Checks that a decoded range lies wholly inside the datagram.
        auto inside = [d, n](const uint8_t *q, size_t len) { return q >= d && q + len <= d + n; };
        AvPacketHeader h;
        AvPacketView v;
        AvLogin lg;
        AvLoginAnswer la;
        AvAudioFrame af;
        AvAudioResendReq ar;
        AvResendRecord rr;
        AvFrameDone fd;
        AvInnerMsg im;
        AvReset rs;
        AvIoctlMsg io;
        uint32_t frame;
        int accepted = 0;
        // The generic packet decoder is not counted, since it reads the header of any message
        // type.
        if (av_packet_decode(d, n, v) == 0) {
            EXPECT_TRUE(inside(v.payload, v.payload_len));
        }
        if (av_video_packet_decode(d, n, v) == 0) {
            ++accepted;
            EXPECT_TRUE(inside(v.payload, v.payload_len));
        }
        accepted += av_login_decode(d, n, lg) == 0;
        accepted += av_login_answer_decode(d, n, la) == 0;
        if (av_audio_decode(d, n, af) == 0) {
            ++accepted;
            EXPECT_TRUE(inside(af.info, af.info_size));
            EXPECT_TRUE(inside(af.data, af.data_size));
            EXPECT_LE(size_t(af.info_size) + af.data_size, kAvAudioFrameMax);
        }
        if (av_audio_resend_decode(d, n, ar) == 0) {
            ++accepted;
            EXPECT_TRUE(inside(ar.list, 4 * size_t(ar.count)));
        }
        accepted += av_resend_req_decode(d, n, h, rr) == 0;
        accepted += av_frame_done_decode(d, n, fd) == 0;
        accepted += av_frame_done_answer_decode(d, n, fd) == 0;
        accepted += av_frame_unavailable_decode(d, n, h, frame) == 0;
        if (av_inner_decode(d, n, im) == 0) {
            ++accepted;
            EXPECT_TRUE(inside(im.data, im.data_len));
        }
        accepted += av_reset_req_decode(d, n, rs) == 0;
        accepted += av_reset_answer_decode(d, n, rs) == 0;
        if (av_ioctl_decode(d, n, io) == 0) {
            ++accepted;
            EXPECT_TRUE(inside(io.data, io.data_len));
        }
        // A truncated sample must be refused by every specific decoder.
        if (expect_reject) {
            EXPECT_EQ(accepted, 0) << "truncated to " << n;
        }
        return accepted;
    };

    for (size_t k = 0; k < samples.size(); ++k) {
        const Bytes &s = samples[k];
        // Each intact sample is accepted by exactly one specific decoder, so the message types do
        // not overlap.
        EXPECT_EQ(run_all(s, false), 1);  // each sample is one message
        // The frame-complete answer needs only its frame number.
        size_t needed = k == answer_sample ? kAvHeaderSize + 4 : s.size();
        for (size_t cut = 0; cut < s.size(); ++cut) run_all(Bytes(s.begin(), s.begin() + cut), cut < needed);
    }
    std::mt19937 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        Bytes m = samples[rng() % samples.size()];
        int flips = 1 + int(rng() % 4);
        for (int k = 0; k < flips; ++k) {
            // Changes fall within the first 48 bytes, where the header and length fields lie.
            size_t at = rng() % std::min<size_t>(m.size(), 48);  // mostly header and lengths
            m[at] = uint8_t(rng());
        }
        // About a quarter of the mutated packets are also cut to a random length, possibly zero.
        if (rng() % 4 == 0) m.resize(rng() % (m.size() + 1));
        // Mutated packets may be accepted by any number of decoders; only the range checks inside
        // must hold.
        run_all(m, false);
    }
}

}  // namespace
