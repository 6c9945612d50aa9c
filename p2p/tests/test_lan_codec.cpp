// LAN search messages: golden bytes, every truncation of an answer, random
// input, and answers of every form filed into the background search list.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kestrix.h"
#include "byte_io.h"
#include "netns.h"
#include "zolt_dispatch.h"
#include "zolt_lan_codec.h"
#include "zolt_packet_header.h"
#include "zolt_recv.h"
#include "zolt_scramble.h"

namespace {

TEST(LanCodec, SearchGoldenBytesAndForms)
{
    ZoltLanSearchMsg m;
    m.search_flag = 0;
    memcpy(m.uid, "KXDEV00000000000000A", 20);
    m.version = 0x0201080D;
    m.random_id = 0x11223344;
    m.partial_mac = 0x55667788;
    m.connect_flag = ZOLT_LAN_FLAG_CONNECT;
    m.bcast_index = 5;  // ignored: only a plain search takes the long form
    uint8_t buf[128];
    ASSERT_EQ(zolt_EncodeLanSearch(buf, sizeof buf, m), 16 + 52);
    const uint8_t head[16] = {0x04, 0x02, 16, 0, 52, 0, 0, 0, 0x01, 0x06, 0x21, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(buf, head, 16), 0);
    EXPECT_EQ(memcmp(buf + 16, "KXDEV00000000000000A", 20), 0);
    for (int i = 36; i < 52; ++i) EXPECT_EQ(buf[i], 0) << i;  // bytes 20-35 of the payload
    EXPECT_EQ(cms::load_le32(buf + 16 + 36), 0x0201080Du);
    EXPECT_EQ(cms::load_le32(buf + 16 + 40), 0x11223344u);
    EXPECT_EQ(cms::load_le32(buf + 16 + 44), 0x55667788u);
    EXPECT_EQ(cms::load_le32(buf + 16 + 48), 1u);

    ZoltLanSearchMsg g;  // a general search on broadcast 3: long form, flag byte 1
    g.search_flag = 1;
    g.bcast_index = 3;
    ASSERT_EQ(zolt_EncodeLanSearch(buf, sizeof buf, g), 16 + 72);
    EXPECT_EQ(buf[8] | buf[9] << 8, 0x603);
    EXPECT_EQ(buf[15], 1);
    EXPECT_EQ(cms::load_le32(buf + 16 + 52), 3u);
    EXPECT_EQ(zolt_EncodeLanSearch(buf, 16 + 71, g), -1);

    ZoltLanSearchMsg d;
    EXPECT_EQ(zolt_DecodeLanSearch(buf + 16, 72, MSG_LAN_SEARCH3, 1, d), 0);
    EXPECT_EQ(d.bcast_index, 3u);
    EXPECT_EQ(zolt_DecodeLanSearch(buf + 16, 71, MSG_LAN_SEARCH3, 1, d), -1);
    EXPECT_EQ(zolt_DecodeLanSearch(buf + 16, 51, MSG_LAN_SEARCH, 1, d), -1);
}

// Every length from 0 to the full answer, each in a buffer of exactly that
// size, so a read past the end shows under the sanitizer.
TEST(LanCodec, AnswerEveryTruncation)
{
    ZoltLanAnswerMsg a;
    memcpy(a.uid, "KXDEV00000000000000B", 20);
    a.seen.sin_family = AF_INET;
    a.seen.sin_port = htons(4321);
    a.seen.sin_addr.s_addr = htonl(0x0A000001);
    strcpy(a.name, "garage");
    a.version = 0x0201080D;
    a.random_id = 7;
    a.partial_mac = 9;
    a.result = ZOLT_LAN_RESULT_ACCEPT;
    uint8_t full[16 + ZOLT_LAN_ANSWER_LEN];
    ASSERT_EQ(zolt_EncodeLanAnswer(full, sizeof full, a, ZOLT_LAN_ANSWER_LEN, 0x02), 16 + 184);
    EXPECT_EQ(full[10], 0x12);
    EXPECT_EQ(full[11], 0x02);
    for (size_t n = 0; n <= ZOLT_LAN_ANSWER_LEN; ++n) {
        std::unique_ptr<uint8_t[]> p(new uint8_t[n ? n : 1]);
        memcpy(p.get(), full + 16, n);
        ZoltLanAnswerMsg d;
        int r = zolt_DecodeLanAnswer(p.get(), n, d);
        if (n < ZOLT_LAN_ANSWER_NONAME_LEN) {
            EXPECT_EQ(r, -1) << n;
            continue;
        }
        ASSERT_EQ(r, 0) << n;
        EXPECT_EQ(memcmp(d.uid, a.uid, 20), 0);
        EXPECT_EQ(ntohs(d.seen.sin_port), 4321);
        EXPECT_EQ(d.has_name, n >= ZOLT_LAN_ANSWER_SHORT_LEN) << n;
        EXPECT_EQ(std::string(d.name), d.has_name ? "garage" : "") << n;
        EXPECT_EQ(d.current, n >= ZOLT_LAN_ANSWER_LEN) << n;
        if (d.current) {
            EXPECT_EQ(d.result, 1u);
            EXPECT_EQ(d.random_id, 7u);
            EXPECT_EQ(d.partial_mac, 9u);
        }
    }
    // A name field without a NUL is cut to 131 characters.
    uint8_t raw[ZOLT_LAN_ANSWER_SHORT_LEN];
    memset(raw, 'n', sizeof raw);
    ZoltLanAnswerMsg d;
    ASSERT_EQ(zolt_DecodeLanAnswer(raw, sizeof raw, d), 0);
    EXPECT_EQ(strlen(d.name), 131u);
}

TEST(LanCodec, RandomInputNeverOverreads)
{
    std::mt19937 rng(1234);
    for (int i = 0; i < 5000; ++i) {
        size_t n = rng() % 200;
        std::unique_ptr<uint8_t[]> p(new uint8_t[n ? n : 1]);
        for (size_t k = 0; k < n; ++k) p[k] = (uint8_t)rng();
        ZoltLanAnswerMsg a;
        ZoltLanSearchMsg s;
        int r = zolt_DecodeLanAnswer(p.get(), n, a);
        EXPECT_EQ(r == 0, n >= 36u);
        if (r == 0) {
            EXPECT_LT(strlen(a.name), sizeof a.name);
        }
        zolt_DecodeLanSearch(p.get(), n, (rng() & 1) ? MSG_LAN_SEARCH3 : MSG_LAN_SEARCH, 0, s);
    }
}

// Feeds one answer of payload length `len` from port `port` through the
// receive path (unscramble, checks, dispatcher).
void FeedAnswer(const char *uid, const char *name, size_t len, uint16_t port)
{
    ZoltLanAnswerMsg a;
    memcpy(a.uid, uid, 20);
    strcpy(a.name, name);
    uint8_t msg[16 + ZOLT_LAN_ANSWER_LEN];
    ASSERT_GT(zolt_EncodeLanAnswer(msg, sizeof msg, a, ZOLT_LAN_ANSWER_LEN, 0), 0);
    msg[4] = (uint8_t)len;
    msg[5] = (uint8_t)(len >> 8);
    uint8_t wire[16 + ZOLT_LAN_ANSWER_LEN];
    TransCodePartial(msg, wire, 16 + len, 16 + len);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_port = htons(port);
    src.sin_addr.s_addr = htonl(0x0A4D0002);
    EXPECT_EQ(zolt_ProcessDatagram(wire, (int)(16 + len), &src, -1), 1);
}

TEST(LanCodec, AnswersOfEveryFormFillTheBackgroundList)
{
    CMS_REQUIRE_NETNS();
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);  // the search broadcasts into an empty namespace
    ASSERT_EQ(ZOLT_Initialize2(0), 0);
    ASSERT_EQ(ZOLT_Search_Device_Start(0, 1000), 0);
    const size_t lens[] = {36, 100, 168, 183, 184};
    for (size_t i = 0; i < 5; ++i) {
        char uid[21];
        snprintf(uid, sizeof uid, "KXDEV0000000000000%02zu", i);
        FeedAnswer(uid, "porch", lens[i], 5000);
    }
    FeedAnswer("KXDEV000000000000000", "porch", 184, 5000);  // the same again
    FeedAnswer("KXDEV000000000000000", "porch", 184, 5001);  // from another port
    for (int i = 5; i < 12; ++i) {                           // grows the list past 10
        char uid[21];
        snprintf(uid, sizeof uid, "KXDEV0000000000000%02u", static_cast<unsigned>(i) % 100u);
        FeedAnswer(uid, "yard", 184, 5000);
    }
    ZoltSearchDeviceInfo rec[32];
    ASSERT_EQ(ZOLT_Search_Device_Result(rec, 32, 1), 13);
    EXPECT_STREQ(rec[0].DeviceName, " ");  // short form without a name
    EXPECT_STREQ(rec[1].DeviceName, " ");
    EXPECT_STREQ(rec[2].DeviceName, "porch");
    EXPECT_STREQ(rec[4].DeviceName, "porch");
    EXPECT_EQ(rec[5].port, 5001);
    EXPECT_STREQ(rec[12].UID, "KXDEV000000000000011");
    EXPECT_STREQ(rec[0].IP, "10.77.0.2");
    for (int i = 0; i < 13; ++i) EXPECT_EQ(rec[i].nNew, 1u) << i;
    // Mode 0 now finds nothing new; mode 1 still lists all (up to capacity).
    EXPECT_EQ(ZOLT_Search_Device_Result(rec, 32, 0), 0);
    EXPECT_EQ(ZOLT_Search_Device_Result(rec, 4, 1), 4);
    EXPECT_EQ(rec[0].nNew, 0u);
    // Mode 0 with a small capacity leaves the rest new for the next call.
    FeedAnswer("KXDEV0000000000000AA", "a", 184, 6000);
    FeedAnswer("KXDEV0000000000000BB", "b", 184, 6000);
    EXPECT_EQ(ZOLT_Search_Device_Result(rec, 1, 0), 1);
    EXPECT_STREQ(rec[0].UID, "KXDEV0000000000000AA");
    EXPECT_EQ(ZOLT_Search_Device_Result(rec, 4, 0), 1);
    EXPECT_STREQ(rec[0].UID, "KXDEV0000000000000BB");
    EXPECT_EQ(ZOLT_Search_Device_Stop(), 0);
    EXPECT_EQ(ZOLT_DeInitialize(), 0);
}

}  // namespace

namespace {

// Counts the searches a blocking search broadcasts, with a plain socket on
// the search port in a namespace of this test process.
TEST(LanSearchSends, BroadcastCountsAndForms)
{
    CMS_REQUIRE_NETNS();
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    for (const auto &c :
         std::vector<std::vector<std::string>>{{"ip", "link", "add", "p0", "type", "veth", "peer", "name", "p1"},
                                               {"ip", "addr", "add", "10.77.0.1/24", "dev", "p0"},
                                               {"ip", "link", "set", "p0", "up"},
                                               {"ip", "link", "set", "p1", "up"}}) {
        std::string out;
        ASSERT_EQ(cms::test::RunCommand(c, cms::test::kCommandLimitMs, &out), 0) << out;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(32761);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    timeval tv{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto types = [&] {
        std::string seen;
        uint8_t buf[1500];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) >= 16) {
            zolt_UnscrambleDatagram(buf, (size_t)n);
            seen += (buf[8] == 0x01 ? "S" : buf[8] == 0x03 ? "L" : "?");
            EXPECT_EQ(buf[15], 1);  // search flag of the search calls
        }
        return seen;
    };
    ASSERT_EQ(ZOLT_Initialize2(0), 0);
    ZoltLanSearchInfo info[4];
    ZoltLanSearchInfo2 info2[4];
    EXPECT_EQ(ZOLT_Lan_Search(info, 4, 120), 0);
    EXPECT_EQ(types(), "SLL");
    EXPECT_EQ(ZOLT_Lan_Search(info, 4, 1), 0);
    EXPECT_EQ(types(), "S");
    EXPECT_EQ(ZOLT_Lan_Search2_Ex(info2, 4, 100, 50), 0);
    EXPECT_EQ(types(), "SS");
    EXPECT_EQ(ZOLT_Lan_Search2_Ex(info2, 4, 120, 50), 0);
    EXPECT_EQ(types(), "SSS");
    EXPECT_EQ(ZOLT_DeInitialize(), 0);
    close(fd);
}

}  // namespace
