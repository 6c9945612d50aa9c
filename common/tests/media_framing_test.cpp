// The shared WebSocket frame codec and H.264 picture-size parser, with the
// parameters their callers differ by: the writer's role (masked or not) and
// the SPS reading rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h264_sps.h"
#include "h264_sps_writer.h"
#include "ws_frame_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(WsFrameCodec, EveryLengthFormRoundTripsInBothRoles)
{
    const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    struct Case {
        uint64_t length;
        size_t headSize;  // server's; a client's adds the 4 key bytes
        uint8_t code;
    } cases[] = {{0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {0xFFFF, 4, 126}, {0x10000, 10, 127}};
    for (const Case &c : cases) {
        for (bool client : {false, true}) {
            Bytes payload(static_cast<size_t>(c.length));
            for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
            Bytes frame(cms::kWsMaxHeadSize + payload.size());
            const int n =
                cms::WsEncodeHead(frame.data(), frame.size(), 0x80 | cms::kWsBinary, c.length, client ? key : nullptr);
            ASSERT_EQ(n, static_cast<int>(c.headSize + (client ? 4 : 0))) << c.length;
            EXPECT_EQ(frame[1], (client ? 0x80 : 0) | c.code) << c.length;
            EXPECT_EQ(cms::WsHeadSize(frame[1]), static_cast<size_t>(n));
            std::copy(payload.begin(), payload.end(), frame.begin() + n);
            if (client) cms::WsMask(frame.data() + n, payload.size(), key);
            frame.resize(static_cast<size_t>(n) + payload.size());

            // Every cut before the end is short, by header or by payload.
            for (size_t cut : {size_t(1), static_cast<size_t>(n) - 1, frame.size() - 1}) {
                if (cut >= frame.size()) continue;
                Bytes part(frame.begin(), frame.begin() + cut);
                cms::WsHead head;
                const cms::WsParse want =
                    cut < static_cast<size_t>(n) ? cms::WsParse::kShortHead : cms::WsParse::kShortPayload;
                EXPECT_EQ(cms::WsParseFrame(part.data(), part.size(), head), want) << c.length << " cut " << cut;
            }
            cms::WsHead head;
            ASSERT_EQ(cms::WsParseFrame(frame.data(), frame.size(), head), cms::WsParse::kFrame) << c.length;
            EXPECT_EQ(head.masked, client);
            EXPECT_EQ(head.length, c.length);
            EXPECT_EQ(head.size, static_cast<size_t>(n));
            EXPECT_EQ(head.opcode, cms::kWsBinary);
            EXPECT_EQ(Bytes(frame.begin() + n, frame.end()), payload) << "payload unmasked in place";
        }
    }
}

TEST(WsFrameCodec, RefusedHeadsAndBuffers)
{
    struct Case {
        const char *name;
        Bytes frame;
    } cases[] = {
        {"fragment (FIN clear)", {0x02, 0x01, 0xAA}},
        {"reserved bit", {0xC2, 0x01, 0xAA}},
        {"unknown opcode", {0x83, 0x01, 0xAA}},
        {"continuation", {0x80, 0x01, 0xAA}},
        {"length with its top bit set", {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        Bytes f = c.frame;
        cms::WsHead head;
        EXPECT_EQ(cms::WsParseFrame(f.data(), f.size(), head), cms::WsParse::kError) << c.name;
    }
    uint8_t buf[cms::kWsMaxHeadSize];
    EXPECT_EQ(cms::WsEncodeHead(buf, 3, 0x81, 126, nullptr), -1) << "4-byte head in 3 bytes";
    EXPECT_EQ(cms::WsEncodeHead(buf, 4, 0x81, 126, nullptr), 4);
    EXPECT_EQ(cms::WsEncodeHead(nullptr, 14, 0x81, 1, nullptr), -1);
    EXPECT_EQ(cms::WsEncodeHead(buf, sizeof buf, 0x81, 1ULL << 63, nullptr), -1);
}

using BitWriter = cms::test::SpsBitWriter;

// A main-profile SPS of a 1920x1080 field-coded stream (frame_mbs_only_flag
// 0: 34 map units of 32 lines). Constraint and level bytes of 00 and a long
// sps id put 00 00 02 into the unit, which an encoder escapes as 00 00 03 02.
Bytes FieldCodedSps(bool escape)
{
    BitWriter w;
    w.bits(8, 0x67).bits(8, 77).bits(8, 0).bits(8, 0).ue(70);
    w.ue(0).ue(0).ue(0).ue(1).bits(1, 0).ue(119).ue(33).bits(1, 0);
    w.bits(1, 0).bits(1, 1).bits(1, 0);  // mb_adaptive, direct_8x8, no cropping
    Bytes raw = w.rbsp();
    EXPECT_EQ(raw[4], 0x02);
    if (escape) raw.insert(raw.begin() + 4, 0x03);
    return raw;
}

TEST(H264PictureSize, RulesDecideFieldHeightAndEscapes)
{
    struct Case {
        const char *name;
        bool escaped;
        cms::H264SizeRules rules;
        int height;  // 0: must not find 1920x1088 or 1920x544
    } cases[] = {
        {"one field's height, read as it stands", false, {false, false}, 544},
        {"frame height, read as it stands", false, {false, true}, 1088},
        {"frame height, escape skipped", true, {true, true}, 1088},
        {"one field's height, escape skipped", true, {true, false}, 544},
        {"escape read as data", true, {false, true}, 0},
    };
    for (const Case &c : cases) {
        const Bytes nal = FieldCodedSps(c.escaped);
        int w = -1, h = -1;
        const bool ok = cms::H264SpsPictureSize(nal.data(), nal.size(), c.rules, &w, &h);
        if (c.height == 0) {
            EXPECT_FALSE(ok && w == 1920 && (h == 1088 || h == 544)) << c.name;
            continue;
        }
        ASSERT_TRUE(ok) << c.name;
        EXPECT_EQ(w, 1920) << c.name;
        EXPECT_EQ(h, c.height) << c.name;

        // Behind a start code, after another unit, in a whole frame.
        Bytes frame = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1};
        frame.insert(frame.end(), nal.begin(), nal.end());
        w = h = -1;
        ASSERT_EQ(cms::H264FramePictureSize(frame.data(), frame.size(), c.rules, &w, &h), 0) << c.name;
        EXPECT_EQ(h, c.height) << c.name;
        frame.resize(frame.size() - 2);  // cut inside the size fields
        w = h = -1;
        EXPECT_EQ(cms::H264FramePictureSize(frame.data(), frame.size(), c.rules, &w, &h), -1) << c.name;
        EXPECT_EQ(h, -1) << c.name;
    }
}

}  // namespace
