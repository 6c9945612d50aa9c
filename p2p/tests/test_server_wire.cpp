// What the servers' answers may claim and what is kept of it, the port
// guesses of the try-port thread, and the round-trip answer of RT.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "kestrix.h"
#include "zolt_packet_header.h"
#include "zolt_punch.h"
#include "zolt_server_msg.h"
#include "zolt_try_port.h"
#include "zolt_wire_addr.h"

namespace {

sockaddr_in Addr(uint32_t host, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host);
    a.sin_port = htons(port);
    return a;
}

// A query answer whose record declares `declared` servers while `sent`
// addresses follow it.
std::vector<uint8_t> QueryAnswer(uint16_t declared, int sent)
{
    ZoltQueryAnswerMsg m;
    const uint16_t ids[3] = {1, 2, 3};
    zolt_MakeDeviceRecord(m.record, "KXWIRE00000000000001", ids, declared);
    m.seen = Addr(0xCB00710A, 4000);
    std::vector<uint8_t> buf(ZOLT_HEADER_SIZE + ZOLT_QUERY_R_MIN + 16 * (size_t)sent);
    const int fit = sent < ZOLT_LIST_MAX_SERVERS ? sent : ZOLT_LIST_MAX_SERVERS;
    m.count = fit;
    for (int i = 0; i < fit; ++i) m.servers[i] = Addr(0xC6336400 + (uint32_t)i, 10240);
    int n = zolt_EncodeQueryAnswer(buf.data(), buf.size(), m);
    EXPECT_GT(n, 0);
    // Addresses past the table's size are written by hand.
    for (int i = fit; i < sent; ++i) {
        sockaddr_in a = Addr(0xC6336400 + (uint32_t)i, 10240);
        zolt_PutWireAddr(buf.data() + ZOLT_HEADER_SIZE + ZOLT_QUERY_R_MIN + 16 * i, a);
    }
    buf.erase(buf.begin(), buf.begin() + ZOLT_HEADER_SIZE);
    return buf;
}

TEST(ServerWire, QueryAnswerServerCountIsBoundedByBytesAndTable)
{
    struct Case {
        uint16_t declared;
        int sent;
        int kept;
    } cases[] = {
        {3, 3, 3},
        {0, 2, 0},
        {40, 2, 2},                          // claims more than arrived
        {65535, 40, ZOLT_LIST_MAX_SERVERS},  // more than a list holds
        {5, 0, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> p = QueryAnswer(c.declared, c.sent);
        ZoltQueryAnswerMsg m;
        ASSERT_EQ(0, zolt_DecodeQueryAnswer(p.data(), p.size(), m)) << c.declared << "/" << c.sent;
        EXPECT_EQ(c.declared, m.declared);
        EXPECT_EQ(c.kept, m.count) << c.declared << "/" << c.sent;
        for (int i = 0; i < m.count; ++i) EXPECT_EQ(htonl(0xC6336400 + (uint32_t)i), m.servers[i].sin_addr.s_addr);
        // A server address cut short is not taken.
        if (c.sent > 0 && c.kept == c.sent) {
            ZoltQueryAnswerMsg cut;
            ASSERT_EQ(0, zolt_DecodeQueryAnswer(p.data(), p.size() - 1, cut));
            EXPECT_EQ(c.kept - 1, cut.count);
        }
    }
    std::vector<uint8_t> p = QueryAnswer(1, 1);
    ZoltQueryAnswerMsg m;
    EXPECT_EQ(-1, zolt_DecodeQueryAnswer(p.data(), ZOLT_QUERY_R_MIN - 1, m));
}

int gDraws[4];
int gNext = 0;
uint32_t Draw(void *) { return (uint32_t)gDraws[gNext++ % 4]; }
const uint32_t kRules = zolt_ClassicTryPortTraits().rules;

TEST(TryPortGuess, StepsAroundTheBaseAndRandomPortsIn64Bits)
{
    gDraws[0] = 2147483647;  // the largest rand(): x 65535 needs more than 32 bits
    gNext = 0;
    EXPECT_EQ(65535, p2ptryport::random_port(kRules, Draw, nullptr));
    // Draws that give a port below 1025 are drawn again.
    gDraws[0] = 1000;
    gDraws[1] = 1 << 30;
    gNext = 0;
    EXPECT_EQ(32767, p2ptryport::random_port(kRules, Draw, nullptr));
    EXPECT_EQ(2, gNext);
    struct Case {
        uint32_t base, step;
        uint16_t port;
    } cases[] = {
        {40000, 0, 40000},    {40000, 1, 40000},    {40000, 3, 40001}, {40000, 4, 39999},
        {40000, 1023, 40341}, {40000, 1021, 39660}, {65535, 3, 1},     {1, 4, 65535},
    };
    // Past either end a guess wraps within 1..65535: no knock goes to port 0.
    for (const Case &c : cases)
        EXPECT_EQ(c.port, p2ptryport::guess(kRules, c.base, c.step, Draw, nullptr)) << c.base << "+" << c.step;
    gDraws[0] = 2147483647;
    gNext = 0;
    EXPECT_EQ(65535, p2ptryport::guess(kRules, 40000, 2, Draw, nullptr));
}

TEST(RoundTrip, MeasuredTimeIsCappedAndTheGuardChecked)
{
    struct Case {
        uint32_t ms;
        int answer;
    } cases[] = {{1500, 500}, {1001, 500}, {1000, 1010}, {3, 13}, {2, 10}, {0, 10}};
    for (const Case &c : cases) EXPECT_EQ(c.answer, zolt_RoundTripAnswer(c.ms)) << c.ms;
    EXPECT_EQ(ZOLT_GUARD_REFUSED, RT(0, 0));
    EXPECT_EQ(255, AT(0, 0));
    EXPECT_EQ(-1, XD());
}

}  // namespace
