// STUN NAT-type detection: the message codec, a fake server of ours for the
// answer checks, and the NAT matrix against Debian's stund behind routers
// in test namespaces.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "byte_io.h"
#include "cross_util.h"
#include "loopback.h"
#include "mover_link.h"
#include "nat_lab.h"
#include "stun.h"

namespace {

std::vector<uint8_t> encode(const StunMsg &m)
{
    // Encodes into a buffer of the largest message size, then trims it to the returned length.
    // With no password, no integrity attribute is added.
    std::vector<uint8_t> buf(STUN_MAX_MESSAGE_SIZE);
    unsigned n =
        stunEncodeMessage(&m, reinterpret_cast<char *>(buf.data()), static_cast<unsigned>(buf.size()), nullptr, false);
    buf.resize(n);
    return buf;
}

bool parse(const std::vector<uint8_t> &b, StunMsg *m)
{
    return stunParseMessage(reinterpret_cast<const char *>(b.data()), static_cast<unsigned>(b.size()), m, false);
}

// A response head with one attribute of the given type and value.
std::vector<uint8_t> withAttribute(uint16_t type, const std::vector<uint8_t> &value)
{
    // This is the 20-byte head, a 4-byte attribute head and the value. The length field at offset
    // 2 counts the bytes after the head, 4 + value.size(). The transaction id stays zero.
    std::vector<uint8_t> b(24 + value.size(), 0);
    cms::store_be16(b.data(), STUN_BINDING_RESPONSE);
    cms::store_be16(b.data() + 2, static_cast<uint16_t>(4 + value.size()));
    cms::store_be16(b.data() + 20, type);
    cms::store_be16(b.data() + 22, static_cast<uint16_t>(value.size()));
    if (!value.empty()) memcpy(b.data() + 24, value.data(), value.size());
    return b;
}

// Bytes: padding, family 1 (IPv4), the port big-endian (0x1F90 = 8080), then the four address
// bytes.
const std::vector<uint8_t> kAddress = {0, 1, 0x1F, 0x90, 192, 0, 2, 9};  // 192.0.2.9:8080

TEST(StunMessage, RequestsEncodeAndParseBack)
{
    StunMsg req;
    // With the flags false and true, the change request holds 0x04. With true and false (below),
    // it holds 0x02. Test number 2 goes into the first id byte.
    stunBuildReqSimple(&req, nullptr, false, true, 2);
    std::vector<uint8_t> b = encode(req);
    // 28 bytes = the 20-byte head + the 4-byte attribute head + the 4-byte change-request value.
    // That makes the length field 8.
    ASSERT_EQ(28u, b.size());
    EXPECT_EQ(0x0001, cms::load_be16(b.data()));
    EXPECT_EQ(8, cms::load_be16(b.data() + 2));
    EXPECT_EQ(2, b[4]);  // the test number leads the transaction id
    EXPECT_EQ(0x0003, cms::load_be16(b.data() + 20));
    EXPECT_EQ(4, cms::load_be16(b.data() + 22));
    EXPECT_EQ(0x04u, cms::load_be32(b.data() + 24));
    StunMsg back;
    ASSERT_TRUE(parse(b, &back));
    EXPECT_TRUE(back.hasChangeRequest);
    EXPECT_EQ(0x04u, back.changeRequest.value);
    EXPECT_EQ(0, memcmp(req.msgHdr.id, back.msgHdr.id, 16));
    StunMsg other;
    stunBuildReqSimple(&other, nullptr, true, false, 3);
    // Only bytes 1 to 15 are compared, because byte 0 holds the test number.
    EXPECT_NE(0, memcmp(req.msgHdr.id + 1, other.msgHdr.id + 1, 15));  // fresh random ids
    EXPECT_EQ(0x02u, other.changeRequest.value);

    StunMsg full;
    memset(&full, 0, sizeof full);
    full.msgHdr.msgType = STUN_BINDING_RESPONSE;
    full.hasMappedAddress = full.hasChangedAddress = full.hasServerName = true;
    // The initializers are {port, address} in host order. 0xC0000209 is 192.0.2.9.
    full.mappedAddress.ipv4 = {8080, 0xC0000209};
    full.changedAddress.ipv4 = {3479, 0xC000020A};
    strcpy(full.serverName.value, "stun");
    full.serverName.sizeValue = 4;
    StunAtrString password;
    memset(&password, 0, sizeof password);
    password.sizeValue = 4;
    std::vector<uint8_t> out(128);
    // Forty bytes cannot hold the head and three attributes. The encoder returns 0, and the size
    // it needs is not reported.
    EXPECT_EQ(0u, stunEncodeMessage(&full, reinterpret_cast<char *>(out.data()), 40, nullptr, false));  // too small
    b = encode(full);
    ASSERT_TRUE(parse(b, &back));
    EXPECT_EQ(8080, back.mappedAddress.ipv4.port);
    EXPECT_EQ(0xC000020Au, back.changedAddress.ipv4.addr);
    EXPECT_STREQ("stun", back.serverName.value);
    unsigned withIntegrity = stunEncodeMessage(&full, reinterpret_cast<char *>(out.data()), 128, &password, false);
    // MESSAGE-INTEGRITY adds a 4-byte attribute head and a 20-byte HMAC-SHA1 value, 24 bytes in
    // all.
    EXPECT_EQ(b.size() + 24, withIntegrity);
}

TEST(StunMessage, ParserVerdicts)
{
    StunMsg m;
    std::vector<uint8_t> ok = withAttribute(0x0001, kAddress);
    ASSERT_TRUE(parse(ok, &m));
    EXPECT_EQ(8080, m.mappedAddress.ipv4.port);
    // Debian's stund answers with type 0x0020: read like 0x8020.
    ASSERT_TRUE(parse(withAttribute(0x0020, kAddress), &m));
    EXPECT_TRUE(m.hasXorMappedAddress);
    // Types of 0x8000 and above are optional, so an unknown one is passed over and the message
    // still parses.
    EXPECT_TRUE(parse(withAttribute(0x8001, {1, 2, 3, 4}), &m));  // unknown, optional: skipped
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    } bad[] = {
        {"19 bytes", std::vector<uint8_t>(ok.begin(), ok.begin() + 19)},
        {"unknown mandatory 0x0030", withAttribute(0x0030, {1, 2, 3, 4})},
        {"IPv6 family", withAttribute(0x0001, {0, 2, 0, 1, 1, 2, 3, 4})},
        {"address of 7 bytes", withAttribute(0x0001, {0, 1, 0, 1, 1, 2, 3})},
        {"string of 5 bytes", withAttribute(0x0006, {'a', 'b', 'c', 'd', 'e'})},
        {"integrity of 16 bytes", withAttribute(0x0008, std::vector<uint8_t>(16, 1))},
        {"change request of 8 bytes", withAttribute(0x0003, std::vector<uint8_t>(8, 0))},
    };
    // Any one of these faults rejects the whole message.
    for (const Case &c : bad) EXPECT_FALSE(parse(c.bytes, &m)) << c.name;
    std::vector<uint8_t> longer = ok;
    longer.push_back(0);
    EXPECT_FALSE(parse(longer, &m));  // length field disagrees with the size
    std::vector<uint8_t> overrun = ok;
    cms::store_be16(overrun.data() + 22, 12);
    // The attribute now claims 12 bytes where only 8 follow.
    EXPECT_FALSE(parse(overrun, &m));
    // The record is cleared first: nothing of an earlier message survives.
    ASSERT_TRUE(parse(ok, &m));
    // 0x8050 is read as a secondary address. hasMappedAddress being false shows the earlier
    // parse's flags were cleared.
    ASSERT_TRUE(parse(withAttribute(0x8050, kAddress), &m));
    EXPECT_FALSE(m.hasMappedAddress);
    EXPECT_TRUE(m.hasSecondaryAddress);

    std::mt19937 rng(8);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> b = withAttribute(static_cast<uint16_t>(rng() % 3 == 0 ? 0x0006 : 0x0001),
                                               std::vector<uint8_t>(rng() % 12, 0x41));
        // Every message here is at least 24 bytes, so the random index is always valid.
        for (int k = 0; k < 3; ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
        std::unique_ptr<char[]> exact(new char[b.size()]);
        memcpy(exact.get(), b.data(), b.size());
        // Each message is parsed from a heap block of exactly its size, so any read past the end
        // leaves the allocation. The verdict itself is ignored.
        stunParseMessage(exact.get(), static_cast<unsigned>(b.size()), &m, false);
    }
}

TEST(StunNames, ServerNamesAndTypeTexts)
{
    StunAddress4 a;
    // A port that is not a number falls back to 3478.
    ASSERT_TRUE(stunParseServerName("127.0.0.1:abc", &a));
    EXPECT_EQ(3478, a.port);
    EXPECT_EQ(0x7F000001u, a.addr);
    ASSERT_TRUE(stunParseServerName("127.0.0.1:4000", &a));
    EXPECT_EQ(4000, a.port);
    EXPECT_FALSE(stunParseServerName("127.0.0.1:80", &a));
    // A refused name leaves the port at 0xFFFF. A port of 65535 is refused as well.
    EXPECT_EQ(0xFFFF, a.port);
    EXPECT_FALSE(stunParseServerName("127.0.0.1:65535", &a));
    const char *texts[] = {"Full Cone NAT", "Restricted NAT", "Port Restricted NAT", "Symmetric NAT"};
    // Types 0 to 3 have their own texts. 4, and any other value, get the blocked text.
    for (unsigned i = 0; i < 4; ++i) EXPECT_STREQ(texts[i], GetNatTypeStr(i));
    EXPECT_STREQ("Blocked or service not run", GetNatTypeStr(4));
    EXPECT_STREQ("Blocked or service not run", GetNatTypeStr(static_cast<unsigned>(-1)));
}

// Counts the entries of /proc/self/fd, skipping "." and "..". The directory's own descriptor is
// counted every time, so it cancels out when counts are compared.
size_t openDescriptors()
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// A STUN server of ours on loopback: good answers (mapped = the sender,
// changed = itself) or, when hostile, answers that must not count: another
// transaction id with the same first byte, an error response with the right
// id, and bytes that do not parse.
class FakeServer {
public:
    explicit FakeServer(bool hostile) : hostile_(hostile)
    {
        // The socket is bound before the thread starts, so run never sees an unset fd_.
        fd_ = zt::BindLoopback(SOCK_DGRAM, &port_);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeServer()
    {
        // run checks stop_ after every wait of up to 20 ms, so join returns soon after.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    // Host byte order: the bound port on 127.0.0.1.
    StunAddress4 address() const { return {port_, 0x7F000001}; }
    int requests() const { return requests_; }

private:
    void reply(const StunMsg &m, const sockaddr_in &to)
    {
        std::vector<uint8_t> b(STUN_MAX_MESSAGE_SIZE);
        unsigned n =
            stunEncodeMessage(&m, reinterpret_cast<char *>(b.data()), static_cast<unsigned>(b.size()), nullptr, false);
        sendto(fd_, b.data(), n, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    void run()
    {
        while (!stop_) {
            if (zentoa::stun::waitReadable(fd_, 20) <= 0) continue;
            char buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            StunMsg req;
            // Datagrams that do not parse are not counted as requests.
            if (n <= 0 || !stunParseMessage(buf, static_cast<unsigned>(n), &req, false)) continue;
            ++requests_;
            StunMsg answer;
            memset(&answer, 0, sizeof answer);
            // Copying the request head echoes its transaction id into the answer.
            answer.msgHdr = req.msgHdr;
            answer.msgHdr.msgType = STUN_BINDING_RESPONSE;
            answer.hasMappedAddress = answer.hasChangedAddress = true;
            // The mapped address is the sender's own, in host order. A loopback client therefore
            // sees no translation, and stunNatType reports an open result.
            answer.mappedAddress.ipv4 = {ntohs(from.sin_port), ntohl(from.sin_addr.s_addr)};
            answer.changedAddress.ipv4 = address();
            if (!hostile_) {
                reply(answer, from);
                continue;
            }
            StunMsg otherId = answer;
            // Flipping the last id byte keeps byte 0, the test number, so the answer looks like it
            // belongs to the same test.
            otherId.msgHdr.id[15] ^= 0xFF;
            reply(otherId, from);
            StunMsg error = answer;
            // 0x0111 is a binding error response, which keeps the request's id.
            error.msgHdr.msgType = 0x0111;
            reply(error, from);
            char junk[24];
            memset(junk, 0x5A, sizeof junk);
            // 24 bytes that carry the request's first id byte at offset 4 but do not parse.
            junk[4] = static_cast<char>(req.msgHdr.id[0]);
            sendto(fd_, junk, sizeof junk, 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
        }
    }

    bool hostile_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST(StunAnswers, OnlyWholeMatchingBindingResponsesCount)
{
    FakeServer good(false);
    StunAddress4 server = good.address();
    // Mapped 127.0.0.1 can be bound here: no NAT, test II answered.
    EXPECT_EQ(STUN_RESULT_OPEN, stunNatType(&server, false, nullptr, nullptr, 0, nullptr));
    FakeServer hostile(true);
    server = hostile.address();
    EXPECT_EQ(STUN_RESULT_BLOCKED, stunNatType(&server, false, nullptr, nullptr, 0, nullptr));
    // Tests I, II and III each send five requests, and none of the hostile answers ends them
    // early.
    EXPECT_GE(hostile.requests(), 10);  // tests I, II and III five times each
}

TEST(StunAnswers, HelpersBoundTheirWaitsAndCloseTheirSockets)
{
    size_t before = openDescriptors();
    FakeServer good(false), hostile(true);
    size_t base = openDescriptors();
    // Each server holds one socket.
    EXPECT_EQ(before + 2, base);
    StunAddress4 server = good.address(), mapped = {0, 0};
    StunAddress4 local = {0, 0};
    EXPECT_TRUE(stunTest(&server, 1, false, &local));
    EXPECT_EQ(0x7F000001u, local.addr);
    int fd = stunOpenSocket(&server, &mapped, 0, nullptr, false);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0x7F000001u, mapped.addr);
    close(fd);
    int a = -1, b = -1;
    ASSERT_TRUE(stunOpenSocketPair(&server, &mapped, &a, &b, 0, nullptr, false));
    EXPECT_EQ(base + 2, openDescriptors());  // the third socket was closed
    close(a);
    close(b);
    server = hostile.address();
    // Each helper must give up on the hostile server within a bounded wait, however loaded the
    // host.
    uint64_t start = zentoa::MonoMs();
    EXPECT_FALSE(stunTest(&server, 1, false, nullptr));
    EXPECT_EQ(-1, stunOpenSocket(&server, &mapped, 0, nullptr, false));
    EXPECT_FALSE(stunOpenSocketPair(&server, &mapped, &a, &b, 0, nullptr, false));
    EXPECT_LT(zentoa::MonoMs() - start, 10000u);
    // The failing helpers leave no socket open.
    EXPECT_EQ(base, openDescriptors());
}

TEST(StunNatType, NoServerAndBadNames)
{
    // A port below 1024 is refused by the name check, before anything is sent.
    StunAddress4 parsed;
    EXPECT_FALSE(stunParseServerName("127.0.0.1:80", &parsed));
    EXPECT_EQ(-1, GetNatType("127.0.0.1:80"));
    unsigned short unused = 0;
    // The socket stays bound so the port stays taken, but nothing reads from it or replies.
    int fd = zt::BindLoopback(SOCK_DGRAM, &unused);  // a port where nothing answers
    uint64_t start = zentoa::MonoMs();
    EXPECT_EQ(-1, GetNatType(("127.0.0.1:" + std::to_string(unused)).c_str()));
    EXPECT_LT(zentoa::MonoMs() - start, 10000u);  // gives up, however loaded the host
    close(fd);
    EXPECT_EQ(-1, GetNatType(nullptr));
}

TEST(StunNatType, MatrixBehindRouters)
{
    CMS_REQUIRE_NETNS();
    // `expect` uses the GetNatTypeStr numbering: 0 full cone, 1 restricted, 2 port restricted, 3
    // symmetric. The routed case expects -1.
    struct Case {
        const char *name;
        zt::NatLab::Kind kind;
        const char *server;
        int expect;
    } cases[] = {
        {"MASQUERADE", zt::NatLab::kMasquerade, "10.210.2.10:abc", 2},  // letters: the default port
        {"MASQUERADE --random-fully", zt::NatLab::kMasqueradeRandom, "10.210.2.10", 3},
        {"static SNAT and DNAT", zt::NatLab::kStaticNat, "10.210.2.10:3478", 0},
        {"static NAT, filtered by address", zt::NatLab::kStaticNatFiltered, "10.210.2.10", 1},
        {"routed", zt::NatLab::kRouted, "10.210.2.10", -1},
    };
    for (const Case &c : cases) {
        zt::NatLab lab;
        std::string error;
        ASSERT_TRUE(lab.Build(c.kind, &error)) << c.name << ": " << error;
        // The -7 values show whether the lambda ran and set them.
        int type = -7, raw = -7;
        ASSERT_TRUE(netmover::MoverLink::RunIn(lab.Client(), [&] {
            type = GetNatType(c.server);
            if (c.kind == zt::NatLab::kRouted) {
                StunAddress4 server;
                stunParseServerName(c.server, &server);
                // In the routed case, the raw result is read as well. It tells a public address
                // apart from a failed detection, since GetNatType returns -1 for both.
                raw = stunNatType(&server, false, nullptr, nullptr, 0, nullptr);
            }
        }));
        EXPECT_EQ(c.expect, type) << c.name;
        if (c.kind == zt::NatLab::kRouted) {
            EXPECT_EQ(STUN_RESULT_OPEN, raw) << "a public address, not a failure";
        }
    }
}

}  // namespace
