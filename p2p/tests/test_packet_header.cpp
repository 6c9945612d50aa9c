// Header codec and the checks of a received message; server endpoints from
// the environment.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "zolt_endpoints.h"
#include "zolt_packet_header.h"

namespace {

// Matching the set values against the golden bytes fixes the layout: flags at byte 3, then length,
// number and type as little-endian pairs at bytes 4 to 9, direction at 10, flag_byte at 11,
// session_word low byte first at 12 and 13, channel at 14 and extra at 15.
TEST(PacketHeader, GoldenLayout)
{
    ZoltPacketHeader h;
    h.flags = 0x03;
    h.length = 0x0102;
    h.number = 0x0304;
    h.type = 0x0408;
    h.direction = 0x21;
    h.flag_byte = 0x40;
    h.session_word = 0xBEEF;
    h.channel = 5;
    h.extra = 4;
    uint8_t b[16];
    ASSERT_EQ(16, zolt_EncodeHeader(b, sizeof b, h));
    const uint8_t golden[16] = {0x04, 0x02, 16, 0x03, 0x02, 0x01, 0x04, 0x03, 0x08, 0x04, 0x21, 0x40, 0xEF, 0xBE, 5, 4};
    EXPECT_EQ(0, memcmp(b, golden, 16));
    ZoltPacketHeader d;
    ASSERT_EQ(0, zolt_DecodeHeader(b, 16, d));
    EXPECT_EQ(d.type, 0x0408);
    EXPECT_EQ(d.session_word, 0xBEEF);
    EXPECT_EQ(d.length, 0x0102);
    // One byte short of the 16-byte header, encode and decode both refuse with -1.
    EXPECT_EQ(-1, zolt_EncodeHeader(b, 15, h));
    EXPECT_EQ(-1, zolt_DecodeHeader(b, 15, d));
}

TEST(PacketHeader, ChecksTable)
{
    struct Case {
        const char *name;
        void (*mutate)(uint8_t *m, size_t &n);
        ZoltDropReason want;
    };
    const Case cases[] = {
        {"valid", [](uint8_t *, size_t &) {}, ZOLT_DROP_NONE},
        {"short", [](uint8_t *, size_t &n) { n = 15; }, ZOLT_DROP_SHORT},
        {"wrong magic", [](uint8_t *m, size_t &) { m[0] = 0x05; }, ZOLT_DROP_MAGIC},
        {"length field 10 for 30 bytes",
         [](uint8_t *m, size_t &n) {
             // The base message has length 4 in 16 + 4 = 20 bytes; here 16 + 10 = 26 disagrees
             // with the 30 bytes received.
             m[4] = 10;
             m[5] = 0;
             n = 30;
         },
         ZOLT_DROP_LENGTH},
        {"length above 1400",
         [](uint8_t *m, size_t &n) {
             // The size matches 16 + 1401 exactly, so only the 1400 limit can drop this one.
             m[4] = 1401 & 0xFF;
             m[5] = 1401 >> 8;
             n = 16 + 1401;
         },
         ZOLT_DROP_LENGTH},
        {"direction 0x40", [](uint8_t *m, size_t &) { m[10] = 0x40; }, ZOLT_DROP_DIRECTION},
        {"direction bit 1 only", [](uint8_t *m, size_t &) { m[10] = 0x02; }, ZOLT_DROP_NONE},
    };
    for (const Case &c : cases) {
        uint8_t m[1500] = {0};
        ZoltPacketHeader h;
        h.length = 4;
        h.type = 0x0999;
        h.direction = 0x21;
        zolt_EncodeHeader(m, sizeof m, h);
        size_t n = 20;
        c.mutate(m, n);
        ZoltPacketHeader out;
        EXPECT_EQ(c.want, zolt_CheckMessage(m, n, out)) << c.name;
    }
}

TEST(Endpoints, ParseAndDefaults)
{
    sockaddr_in a[4];
    // The space after the comma is accepted, and an entry without a port takes the default 80.
    EXPECT_EQ(2, zolt_ParseEndpointList("127.0.0.1:81, 10.0.0.2", a, 4, 80));
    EXPECT_EQ(81, ntohs(a[0].sin_port));
    EXPECT_EQ(80, ntohs(a[1].sin_port));
    EXPECT_EQ(htonl(0x0A000002), a[1].sin_addr.s_addr);
    // Five entries with room for four keep the first four and return 4, not an error.
    EXPECT_EQ(4, zolt_ParseEndpointList("1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4,1.1.1.5", a, 4, 80));
    // A host name, a port above 65535 or an empty port after the colon fails the whole list.
    EXPECT_EQ(-1, zolt_ParseEndpointList("host.example:80", a, 4, 80));
    EXPECT_EQ(-1, zolt_ParseEndpointList("1.2.3.4:99999", a, 4, 80));
    EXPECT_EQ(-1, zolt_ParseEndpointList("1.2.3.4:", a, 4, 80));

    unsetenv("KESTRIX_DETECT_SERVERS");
    ASSERT_EQ(4, zolt_DetectEndpoints(a, 4));
    for (int i = 0; i < 4; ++i) {  // documentation range 192.0.2.0/24
        EXPECT_EQ(0xC0000200u, ntohl(a[i].sin_addr.s_addr) & 0xFFFFFF00u);
        EXPECT_EQ(80, ntohs(a[i].sin_port));
    }
    setenv("KESTRIX_DETECT_SERVERS", "127.0.0.1:8080", 1);
    ASSERT_EQ(1, zolt_DetectEndpoints(a, 4));
    EXPECT_EQ(8080, ntohs(a[0].sin_port));
    // With no port in the entry, the master list gives 10240 rather than the detect list's 80.
    setenv("KESTRIX_MASTER_SERVERS", "127.0.0.1", 1);
    ASSERT_EQ(1, zolt_MasterEndpoints(a, 7));
    EXPECT_EQ(10240, ntohs(a[0].sin_port));
}

}  // namespace
