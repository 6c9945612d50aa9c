// Texts of address retrieval: the requests, and the answer parsers against
// tables of answers and mutation loops (each datagram in a buffer of its
// exact size, so a read past it is caught by the sanitizer build).

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "retrieve_text.h"
#include "test_bytes.h"

namespace {

using namespace zentoa;

std::vector<char> Exact(const std::string &s) { return std::vector<char>(s.begin(), s.end()); }

// Each builder writes a zero-terminated text into b and returns a positive count on success. The
// expected strings fix every byte, including the doubled space before remote_playback in the
// Discover request.
TEST(RetrieveText, Requests)
{
    char b[512];
    ASSERT_GT(BuildListRequest(b, sizeof b, "lists.test", "iplist_c.txt"), 0);
    EXPECT_STREQ("GET /iplist_c.txt HTTP/1.1\r\nHost: lists.test\r\nConnection: close\r\n\r\n", b);
    ASSERT_GT(BuildBubbleSearch(b, sizeof b, "DEV1"), 0);
    EXPECT_STREQ("SEARCHQVDEV1&", b);
    ASSERT_GT(BuildRelayQuery(b, sizeof b, "DEV1"), 0);
    EXPECT_STREQ("zhuanfa10001&&&DEV1---12+++***1###", b);
    ASSERT_GT(BuildDiscover(b, sizeof b, "DEV1"), 0);
    EXPECT_STREQ(
        "<SOUP version=\"1.1\">\n\t<Discover ovixid=\"DEV1\"  remote_playback=\"\" remote_setup=\"\"/>\n</SOUP>", b);
    // A 20-byte buffer cannot hold the Discover text, so the builder returns -1 rather than a cut
    // request.
    EXPECT_EQ(-1, BuildDiscover(b, 20, "DEV1"));
}

// Only lines after the header end that are whole dotted quads ending in a newline are taken. In
// the first reply the blank line gives nothing, and the last address has no newline, so it is not
// in the expected list. In the second reply, a host name, an octet of 300 and a leading space each
// refuse a line.
TEST(RetrieveText, ServerList)
{
    struct Case {
        std::string reply;
        std::vector<std::string> list;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n10.0.0.1\r\n10.0.0.2\n\n10.0.0.3", {"10.0.0.1", "10.0.0.2"}},
        // Only dotted quads; the header end is required.
        {"HTTP/1.1 200 OK\r\n\r\nhost.test\n10.0.0.300\n 10.0.0.4\n10.0.0.5\n", {"10.0.0.5"}},
        {"10.0.0.1\n10.0.0.2\n", {}},
        {"", {}},
    };
    for (const Case &c : cases) {
        // The reply is copied into a buffer of its exact length with no terminating zero, so the
        // parser must respect the given size.
        auto v = Exact(c.reply);
        EXPECT_EQ(c.list, ParseServerList(v.data(), v.size())) << c.reply;
    }
}

// A bubble answer gives its port only when the ID field equals the asked id exactly. A longer id
// such as DEV12 does not match. PORT must be followed at once by digits that fit 16 bits, so 99999
// fails. Every refusal returns 0.
TEST(RetrieveText, LanAndRelayAnswers)
{
    struct Bubble {
        std::string answer;
        uint16_t port;
    } bubbles[] = {
        {"QVIP10.0.0.9&IDdev1&PORT8000&", 8000},  // ids compare without case
        {"id DEV1&port 8000", 0},                 // no digits right after PORT
        {"IDDEV12&PORT8000", 0},                  // another id
        {"IDDEV1&PORT99999", 0},
        {"IDDEV1", 0},
    };
    for (const Bubble &b : bubbles) {
        auto v = Exact(b.answer);
        EXPECT_EQ(b.port, ParseBubbleAnswer(v.data(), v.size(), "DEV1")) << b.answer;
    }

    // A relay answer needs the myserver marker, an ip field holding a dotted quad ended by '#',
    // and an upnp port. A 60-digit address is refused by its length.
    struct Relay {
        std::string answer;
        int result;
        const char *ip;
        uint16_t port;
    } relays[] = {
        {"myserver&ip10.1.2.3#upnp8100&", 0, "10.1.2.3", 8100},
        {"myserver&ip10.1.2.3#", -1, "0.0.0.0", 0},            // no upnp: nothing taken
        {"yourserver&ip10.1.2.3#upnp8100", -1, "0.0.0.0", 0},  // no myserver
        {"myserver&iphost.test#upnp8100", -1, "0.0.0.0", 0},   // not a dotted quad
        {"myserver&ip" + std::string(60, '1') + "#upnp1", -1, "0.0.0.0", 0},
    };
    for (const Relay &r : relays) {
        auto v = Exact(r.answer);
        uint32_t ip = 0;
        uint16_t port = 0;
        EXPECT_EQ(r.result, ParseRelayAnswer(v.data(), v.size(), &ip, &port)) << r.answer;
        EXPECT_EQ(zt::Ipv4(r.ip), ip) << r.answer;
        EXPECT_EQ(r.port, port) << r.answer;
    }

    struct Discover {
        std::string answer;
        int result;
        uint16_t rux, tcp;
        // The ovixid attribute is compared without case. A missing or different id returns -1. A
        // missing rux element gives port 0 with its flag clear, while a rux element without a port
        // sets both flags in the table.
        bool ruxBad, tcpBad;
    } discovers[] = {
        {"<SOUP><DiscoverAck ovixid=\"dev1\"><rux port=\"30100\"/><ltcp port=\"6000\"/></DiscoverAck></SOUP>", 0, 30100,
         6000, false, false},
        {"<SOUP><DiscoverAck ovixid=\"DEV1\"><ltcp port=\"6000\"/></DiscoverAck></SOUP>", 0, 0, 6000, false, false},
        {"<SOUP><DiscoverAck ovixid=\"DEV1\"><rux/></DiscoverAck></SOUP>", 0, 0, 0, true, true},
        {"<SOUP><DiscoverAck ovixid=\"DEV2\"><ltcp port=\"6000\"/></DiscoverAck></SOUP>", -1, 0, 0, false, false},
        {"<SOUP><DiscoverAck><ltcp port=\"6000\"/></DiscoverAck></SOUP>", -1, 0, 0, false, false},
    };
    for (const Discover &d : discovers) {
        auto v = Exact(d.answer);
        // The ports start at 1, so the expected zeros in the failing cases show that the parser
        // clears both ports even when it returns -1.
        uint16_t rux = 1, tcp = 1;
        bool ruxBad = false, tcpBad = false;
        EXPECT_EQ(d.result, ParseDiscoverAnswer(v.data(), v.size(), "DEV1", &rux, &tcp, &ruxBad, &tcpBad)) << d.answer;
        EXPECT_EQ(d.rux, rux) << d.answer;
        EXPECT_EQ(d.tcp, tcp) << d.answer;
        // The flags are compared only for accepted answers; after a refusal their values are not
        // checked.
        if (d.result == 0) {
            EXPECT_EQ(d.ruxBad, ruxBad) << d.answer;
            EXPECT_EQ(d.tcpBad, tcpBad) << d.answer;
        }
    }
}

// Every parser reads every mutated answer, not only its own kind: 4 answers times 4000 seeds gives
// 16000 inputs.
TEST(RetrieveText, MutatedAnswersAreReadSafely)
{
    const std::string answers[] = {
        "HTTP/1.1 200 OK\r\n\r\n10.0.0.1\r\n10.0.0.2\n",
        "QVIP10.0.0.9&IDDEV1&PORT8000&",
        "myserver&ip10.1.2.3#upnp8100&",
        "<SOUP><DiscoverAck ovixid=\"DEV1\"><rux port=\"30100\"/><ltcp port=\"6000\"/></DiscoverAck></SOUP>",
    };
    size_t taken = 0;
    for (const std::string &a : answers) {
        for (uint32_t seed = 0; seed < 4000; ++seed) {
            // The four seeded bytes choose the position to overwrite, its new value and, on every
            // third seed, the length to cut to.
            std::vector<uint8_t> noise = zt::PacketOf(4, seed);
            std::vector<char> v(a.begin(), a.end());
            v[noise[0] % v.size()] = static_cast<char>(noise[1]);
            // The cut length noise[2] % size may be zero, so each parser also sees an empty
            // answer; the next seed rebuilds v from the whole answer.
            if (seed % 3 == 0) v.resize(noise[2] % v.size());
            // These outputs are left uninitialised because only the return values are counted.
            uint32_t ip;
            uint16_t port, rux, tcp;
            bool rb, tb;
            taken += ParseServerList(v.data(), v.size()).size();
            taken += ParseBubbleAnswer(v.data(), v.size(), "DEV1") != 0;
            taken += ParseRelayAnswer(v.data(), v.size(), &ip, &port) == 0;
            taken += ParseDiscoverAnswer(v.data(), v.size(), "DEV1", &rux, &tcp, &rb, &tb) == 0;
        }
    }
    // With 16000 inputs, a count above 1000 shows that the loop reached the paths that accept
    // answers, not only the refusals.
    EXPECT_GT(taken, 1000u);  // most single-byte changes leave an answer readable
}

}  // namespace
