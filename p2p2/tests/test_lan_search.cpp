// LAN searches in a namespace pair: this process is the searcher in member
// 1; devices answer from member 0 (the library's own device, as a process)
// or from bare sockets that send hand-built answers. Round counts, what
// each result call returns, the growing result list and the end of a
// search's lifetime.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ns_processes.h"
#include "output_words.h"
#include "wait.h"
#include "zentoa_p2p.h"
#include "raw_peer.h"
#include "zolt_device_search.h"
#include "zolt_handler.h"
#include "zolt_lan_search.h"
#include "zolt_library_state.h"
#include "zolt_send.h"
#include "zolt_message_codec.h"
#include "zolt_sessions.h"
#include "zt2_test_hooks.h"

namespace {

using cms::test::NsProcesses;

// A bare UDP socket of this namespace.
class Udp {
public:
    explicit Udp(uint16_t port = 0, const char *addr = nullptr)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (addr) inet_pton(AF_INET, addr, &a.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~Udp() { close(fd_); }
    // The next library message within ms, unscrambled; false when none came.
    bool Receive(ZoltPacketHeader *h, std::vector<uint8_t> *bytes, int ms)
    {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        uint8_t buf[2048];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 || zolt_ReceiveMessage(buf, (size_t)n, *h) != ZOLT_RX_OK) return false;
        bytes->assign(buf, buf + 16 + h->length);
        return true;
    }
    void SendTo(uint8_t *msg, size_t len, const char *host, uint16_t port)
    {
        msg[3] |= ZOLT_HF_SENT;
        uint8_t wire[2048];
        zolt_ScrambleForSend(msg, wire, len);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, host, &to.sin_addr);
        sendto(fd_, wire, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    uint16_t port() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }

private:
    int fd_ = -1;
};

std::string uidOf(int i)
{
    char uid[21];
    snprintf(uid, sizeof uid, "SRCH%016d", i);
    return uid;
}

class LanSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        ASSERT_TRUE(set_.ns().ok()) << set_.ns().error();
        // Every socket and thread of the library lives in member 1 from now on.
        ASSERT_TRUE(cms::test::EnterNetns(set_.ns().Name(1)));
        ASSERT_EQ(0, ZOLT_Initialize2(0));
        libPort_ = zt2_test_LocalPort();
        ASSERT_NE(0, libPort_);
    }
    void TearDown() override { ZOLT_DeInitialize(); }

    // A device answer of the long form, kind 0, as from `uid`.
    void answer(Udp &from, const std::string &uid, const char *name = "cam")
    {
        zolt2::LanSearchR m;
        memcpy(m.uid, uid.data(), 20);
        snprintf(m.name, sizeof m.name, "%s", name);
        m.version = ZOLT_VERSION_WORD;
        uint8_t msg[16 + zolt2::LAN_ANSWER_LONG];
        int len = zolt2::EncodeLanSearchR(msg, sizeof msg, m);
        ASSERT_GT(len, 0);
        from.SendTo(msg, (size_t)len, set_.ns().Addr(1).c_str(), libPort_);
    }
    // Mode-0 results until `want` new records came (bounded), in order.
    std::vector<ZoltSearchDeviceInfo> collectNew(size_t want)
    {
        std::vector<ZoltSearchDeviceInfo> got;
        cms::test::WaitFor(
            [&] {
                ZoltSearchDeviceInfo buf[32];
                int n = ZOLT_Search_Device_Result(buf, 32, 0);
                for (int i = 0; i < n; ++i) got.push_back(buf[i]);
                return got.size() >= want || n < 0;
            },
            10000, 5);
        return got;
    }

    NsProcesses set_{2};
    uint16_t libPort_ = 0;
};

// (type, round) of every search heard on the search port during one
// blocking search of `ms`.
std::set<std::pair<uint16_t, uint32_t>> roundsOf(int ms, int *found)
{
    Udp listener(32761);
    ZoltLanSearchInfo infos[4];
    *found = ZOLT_Lan_Search(infos, 4, ms);
    std::set<std::pair<uint16_t, uint32_t>> rounds;
    ZoltPacketHeader h;
    std::vector<uint8_t> m;
    // All were sent before the call returned; the wait only ends the drain.
    while (listener.Receive(&h, &m, 200)) {
        zolt2::LanSearch s;
        if (zolt2::DecodeLanSearch(m.data() + 16, h.length, h.type, s) != 0) continue;
        EXPECT_EQ(1, m[15]) << "search-all mark";
        EXPECT_EQ(0u, s.kind);
        EXPECT_EQ(ZOLT_VERSION_WORD, s.version);
        rounds.insert({h.type, s.round});
    }
    return rounds;
}

TEST_F(LanSearch, RoundsFollowTheTimeInFiftyMsSteps)
{
    const struct {
        int ms;
        std::set<std::pair<uint16_t, uint32_t>> rounds;
    } cases[] = {
        {49, {{MSG_LAN_SEARCH, 0}}},
        {50, {{MSG_LAN_SEARCH, 0}}},
        {51, {{MSG_LAN_SEARCH, 0}, {MSG_LAN_SEARCH3, 1}}},
    };
    for (const auto &c : cases) {
        int found = -1;
        EXPECT_EQ(c.rounds, roundsOf(c.ms, &found)) << c.ms << " ms";
        EXPECT_EQ(0, found);
    }
}

// Wrong arguments and calls out of turn; with a lifetime the device search
// ends by itself: results then answer -56, and a new search can start.
TEST_F(LanSearch, ArgumentsStatesAndLifetime)
{
    ZoltLanSearchInfo a[1];
    ZoltLanSearchInfo2 b[1];
    ZoltSearchDeviceInfo d[1];
    EXPECT_EQ(ZOLT_ER_INVALID_ARGUMENT, ZOLT_Lan_Search(nullptr, 1, 10));
    EXPECT_EQ(ZOLT_ER_INVALID_ARGUMENT, ZOLT_Lan_Search(a, 0, 10));
    EXPECT_EQ(ZOLT_ER_INVALID_ARGUMENT, ZOLT_Lan_Search2(b, 1, 0));
    EXPECT_EQ(ZOLT_ER_INVALID_ARGUMENT, ZOLT_Lan_Search2_Ex(b, 1, 10, 0));
    EXPECT_EQ(ZOLT_ER_INVALID_ARGUMENT, ZOLT_Search_Device_Start(-1, 0));
    EXPECT_EQ(ZOLT_ER_INVALID_ARGUMENT, ZOLT_Search_Device_Result(d, 1, 2));
    EXPECT_EQ(ZOLT_ER_SEARCH_NOT_RUNNING, ZOLT_Search_Device_Result(d, 1, 1));
    EXPECT_EQ(ZOLT_ER_SEARCH_NOT_RUNNING, ZOLT_Search_Device_Stop());
    ASSERT_EQ(0, ZOLT_Search_Device_Start(0, 1000));
    EXPECT_EQ(ZOLT_ER_SEARCH_RUNNING, ZOLT_Search_Device_Start(0, 1000));
    EXPECT_EQ(0, ZOLT_Search_Device_Stop());
    EXPECT_EQ(ZOLT_ER_SEARCH_NOT_RUNNING, ZOLT_Search_Device_Result(d, 1, 0));
    // A fifth virtual port does not exist; the port stays.
    EXPECT_EQ(ZOLT_ER_INVALID_ARGUMENT, ZOLT_Setup_Device_Search_VirtualPort(4));
    int found = -1;
    EXPECT_EQ(1u, roundsOf(10, &found).size()) << "still heard on 32761";

    const uint64_t ended = zolt_DeviceSearchLifetimesEnded();
    ASSERT_EQ(0, ZOLT_Search_Device_Start(300, 20));
    ZoltSearchDeviceInfo buf[4];
    int r = 0;
    ASSERT_TRUE(cms::test::WaitFor([&] { return (r = ZOLT_Search_Device_Result(buf, 4, 1)) < 0; }, 10000, 10));
    EXPECT_EQ(ZOLT_ER_SEARCH_NOT_RUNNING, r);
    EXPECT_EQ(ended + 1, zolt_DeviceSearchLifetimesEnded()) << "-56 before the lifetime ran out";
    EXPECT_EQ(ZOLT_ER_SEARCH_NOT_RUNNING, ZOLT_Search_Device_Stop());
    EXPECT_EQ(0, ZOLT_Search_Device_Start(0, 0));
    EXPECT_EQ(0, ZOLT_Search_Device_Stop());
    ZOLT_DeInitialize();
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_Lan_Search(a, 1, 10));
    EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_Search_Device_Start(0, 0));
}

// The library's stop ends a blocking search's rounds; it answers what it
// found by then.
TEST_F(LanSearch, StopEndsABlockingSearch)
{
    ZoltLanSearchInfo infos[4];
    const uint64_t rounds = zolt_LanSearchRounds();
    std::atomic<int> found{-100};
    std::thread t([&] { found = ZOLT_Lan_Search(infos, 4, 20000); });
    const bool searching = cms::test::WaitFor([&] { return zolt_LanSearchRounds() > rounds; }, 20000, 5);
    ZOLT_DeInitialize();
    t.join();
    ASSERT_TRUE(searching);
    EXPECT_EQ(0, found.load());
    EXPECT_LT(zolt_LanSearchRounds() - rounds, 400u) << "the search waited out all its rounds";
}

// A send from a caller's thread holds the P2P socket: the library's stop in
// the middle of the send leaves the socket open until the send is done.
TEST_F(LanSearch, AHeldSocketOutlivesTheStop)
{
    const std::string self = set_.ns().Addr(1);
    Udp peer(0, self.c_str());
    ZoltP2PConnHold held;
    ASSERT_NE(nullptr, held.get());
    ZOLT_DeInitialize();
    uint8_t msg[64];
    const int len = zolt_BuildHello1(msg, sizeof msg, 0, 1);
    ASSERT_GT(len, 0);
    EXPECT_EQ(len, zolt_SendMessage(held.get(), msg, len, self.c_str(), htons(peer.port())));
    ZoltPacketHeader h;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(peer.Receive(&h, &bytes, 10000));
    EXPECT_EQ(MSG_HELLO1, h.type);
}

// The library's own device answers at once and again from its send table:
// each search lists it once, with its name, address and port.
TEST_F(LanSearch, TheLibrarysDeviceIsFoundOnceByEverySearch)
{
    cms::test::Subprocess *dev =
        set_.Start(0, "device", {ZT2_LAN_DEVICE, "LANDEV00000000000001", "Porch camera", "60000"});
    ASSERT_NE(nullptr, dev);
    ASSERT_TRUE(set_.WaitText("device", "READY", 20000)) << set_.Read("device");
    const unsigned devPort = (unsigned)atoi(cms::test::WordsOfLine(set_.Read("device"), "READY").at(1).c_str());

    ZoltLanSearchInfo2 two[4];
    ASSERT_EQ(1, ZOLT_Lan_Search2(two, 4, 300));
    EXPECT_STREQ("LANDEV00000000000001", two[0].UID);
    EXPECT_EQ(set_.ns().Addr(0), two[0].IP);
    EXPECT_EQ(devPort, two[0].port);
    EXPECT_STREQ("Porch camera", two[0].DeviceName);

    ZoltLanSearchInfo one[4];
    ASSERT_EQ(1, ZOLT_Lan_Search(one, 4, 100));
    EXPECT_STREQ("LANDEV00000000000001", one[0].UID);
    EXPECT_EQ(set_.ns().Addr(0), one[0].IP);

    ASSERT_EQ(1, ZOLT_Lan_Search2_Ex(two, 4, 200, 100));
    EXPECT_EQ(devPort, two[0].port);

    ASSERT_EQ(0, ZOLT_Search_Device_Start(0, 20));
    // Its IPv6 link-local answer, when the address is ready, is a record of its own.
    std::vector<ZoltSearchDeviceInfo> got;
    const ZoltSearchDeviceInfo *v4 = nullptr;
    cms::test::WaitFor(
        [&] {
            ZoltSearchDeviceInfo buf[8];
            int n = ZOLT_Search_Device_Result(buf, 8, 0);
            for (int i = 0; i < n; ++i) got.push_back(buf[i]);
            for (const auto &r : got)
                if (set_.ns().Addr(0) == r.IP) v4 = &r;
            return v4 != nullptr || n < 0;
        },
        10000, 5);
    ASSERT_NE(nullptr, v4) << "IPv4 text";
    for (const auto &r : got) EXPECT_STREQ("LANDEV00000000000001", r.UID);
    EXPECT_LE(got.size(), 2u);
    EXPECT_EQ(devPort, v4->port);
    EXPECT_STREQ("Porch camera", v4->DeviceName);
    EXPECT_EQ(1u, v4->nNew);
    EXPECT_EQ(0, ZOLT_Search_Device_Stop());
}

// Mode 0 returns only what came since the last call; the list grows past
// its first ten records and keeps them in order; the same device at another
// port is another record, at the same port it is not. Records differ by
// their whole address text: an answer from 10.x.y.2 after one from
// 10.x.y.21 (same UID and port) is a device of its own.
TEST_F(LanSearch, DeviceSearchListsNewDevicesAndGrows)
{
    ASSERT_EQ(0, ZOLT_Search_Device_Start(0, 1000));
    Udp dev, devOtherPort;
    for (int i = 0; i < 3; ++i) answer(dev, uidOf(i));
    std::vector<ZoltSearchDeviceInfo> got = collectNew(3);
    ASSERT_EQ(3u, got.size());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(uidOf(i), got[(size_t)i].UID);
    ZoltSearchDeviceInfo buf[32];
    EXPECT_EQ(0, ZOLT_Search_Device_Result(buf, 32, 0)) << "nothing new";

    for (int i = 3; i < 12; ++i) answer(dev, uidOf(i));
    answer(dev, uidOf(0));           // heard again: no new record
    answer(devOtherPort, uidOf(0));  // the same UID elsewhere: a new one
    answer(dev, uidOf(12));          // filed last: the ones before were handled
    got = collectNew(11);
    ASSERT_EQ(11u, got.size());
    // The other socket's answer may come before or after the last ones.
    std::set<std::string> uids;
    for (const auto &r : got) uids.insert(r.UID);
    EXPECT_TRUE(uids.count(uidOf(0)));
    EXPECT_TRUE(uids.count(uidOf(12)));

    ASSERT_EQ(14, ZOLT_Search_Device_Result(buf, 32, 1));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(uidOf(i), buf[i].UID) << i;
    EXPECT_EQ(0u, buf[0].nNew);
    int other = -1;
    for (int i = 12; i < 14; ++i)
        if (buf[i].UID == uidOf(0)) other = i;
    ASSERT_GE(other, 0);
    EXPECT_EQ(dev.port(), buf[0].port);
    EXPECT_EQ(devOtherPort.port(), buf[other].port);
    EXPECT_EQ(set_.ns().Addr(1), buf[0].IP);
    // A short array stops the walk at its count.
    EXPECT_EQ(5, ZOLT_Search_Device_Result(buf, 5, 1));

    const std::string longer = set_.ns().Addr(1) + "1";  // 10.200.S.21
    ASSERT_EQ(0, set_.ns().Run(1, {"ip", "addr", "add", longer + "/24", "dev", "eth0"}));
    Udp first(0, longer.c_str());
    Udp second(first.port(), set_.ns().Addr(1).c_str());
    answer(first, uidOf(7));
    ASSERT_EQ(1u, collectNew(1).size());
    answer(second, uidOf(7));
    got = collectNew(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(set_.ns().Addr(1), got[0].IP);
    EXPECT_EQ(first.port(), got[0].port);
    EXPECT_EQ(0, ZOLT_Search_Device_Stop());
}

// The device side of a connect search, on loopback: the client's request
// is answered at once, then every 100 ms until the client confirms.
TEST(LanSearchDevice, AnswersAConnectRequestUntilConfirmed)
{
    ASSERT_EQ(0, ZOLT_Initialize2(0));
    const char *uid = "LANDEV00000000000002";
    zt2_test_SetOwnUid(uid);
    zt2test::RawPeer client;
    client.target(zt2_test_LocalPort());
    auto send = [&](uint32_t kind) {
        zolt2::LanSearch s;
        memcpy(s.uid, uid, 20);
        s.version = ZOLT_VERSION_WORD;
        s.w0 = 0x0a0b0c0d;
        s.w1 = 0x01020304;
        s.kind = kind;
        uint8_t msg[16 + zolt2::LAN_SEARCH_LEN];
        int len = zolt2::EncodeLanSearch(msg, sizeof msg, MSG_LAN_SEARCH, s, 0);
        ASSERT_GT(len, 0);
        client.Send(msg, (size_t)len);
    };
    send(1);
    zt2test::RxMessage m;
    // The first answer, its repeat from the send table, and the task's.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(client.ReceiveType(&m, {MSG_LAN_SEARCH_R})) << i;
        zolt2::LanSearchR r;
        ASSERT_EQ(0, zolt2::DecodeLanSearchR(m.payload(), m.h.length, r));
        EXPECT_EQ(1u, r.kind);
        EXPECT_EQ(0x0a0b0c0du, r.w0);
        EXPECT_EQ(0x01020304u, r.w1);
        EXPECT_EQ(0, memcmp(uid, r.uid, 20));
    }
    send(2);
    ZoltRandomID id = zolt_TwoWordId(0x0a0b0c0d, 0x01020304);
    ASSERT_TRUE(cms::test::WaitFor([&] { return __Search_SessionByClientRandomID(&id, 1) >= 0; }, 10000, 5));
    // The answers stop: five periods go by without one.
    bool quiet = cms::test::WaitFor([&] { return !client.ReceiveType(&m, {MSG_LAN_SEARCH_R}, 500); }, 10000, 0);
    EXPECT_TRUE(quiet);
    ZOLT_DeInitialize();
}

}  // namespace
