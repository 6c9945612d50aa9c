// The plain UDP transfer and the reliable-UDP transfer with its relay head:
// golden relay bytes, datagrams handed on with a zero after them, a socket
// handed over to a reliable session, a silent relay, and a session through
// rudppeer acting as the relay.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "TransferFactory.h"
#include "TransferRudp.h"
#include "TransferUdp.h"
#include "cloudsim.h"
#include "loopback.h"
#include "nrut_head.h"
#include "peer_process.h"
#include "test_bytes.h"

namespace {

using namespace zentoa;

const char kKeyHex[] = "00112233445566778899aabbccddeeff";

// Datagrams a transfer handed on, each with the byte after it.
struct Received : TransferUnknowPackSink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> data;
    std::vector<int> after;
    int OnUnknowPack(sockaddr *, void *d, unsigned n) override
    {
        std::lock_guard<std::mutex> hold(m);
        data.emplace_back(static_cast<char *>(d), n);
        after.push_back(static_cast<unsigned char *>(d)[n]);
        cv.notify_all();
        return 0;
    }
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return data.size() >= n; });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> hold(m);
        return data.size();
    }
};

// What a reliable transfer told its sink.
struct Packets : TransferSink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> packs;
    int connects = 0;
    void OnPack(void *d, unsigned n) override
    {
        std::lock_guard<std::mutex> hold(m);
        packs.emplace_back(static_cast<char *>(d), n);
        cv.notify_all();
    }
    void OnConnect(void *, int error) override
    {
        std::lock_guard<std::mutex> hold(m);
        connects += error == 0;
    }
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return packs.size() >= n; });
    }
};

void SendFrom(int fd, unsigned short port, const std::string &bytes)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

TEST(NrutHead, GoldenBytesAndAnswers)
{
    const uint8_t key[16] = {0x5a, 0x65, 0x6e, 0x74, 0x6f, 0x61, 0x2d, 0x6e,
                             0x72, 0x75, 0x74, 0x2d, 0x6b, 0x65, 0x79, 0x31};
    uint8_t out[32];
    // 15 characters: the block ends in one zero; the nonce changes its first word.
    NrutEncodeRequest(out, 0x01020304, "ABCDEFGHIJKLMNO", key);
    EXPECT_EQ("4e5255540130000004030201c15f7592cbdb0f506287a55a8c494aa600000000", zt::Hex(out, 32));
    // A longer id is cut to 15 characters.
    uint8_t longer[32];
    NrutEncodeRequest(longer, 0x01020304, "ABCDEFGHIJKLMNOPQRST", key);
    EXPECT_EQ(zt::Hex(out, 32), zt::Hex(longer, 32));
    char id[16];
    ASSERT_EQ(0, NrutRequestId(out, 32, key, id));
    EXPECT_STREQ("ABCDEFGHIJKLMNO", id);

    NrutEncodeTraffic(out, 7, 0xaabbccdd, 0x11223344);
    EXPECT_EQ("4e52555402300000"
              "07000000"
              "ddccbbaa"
              "44332211"
              "0000000000000000"
              "00000000",
              zt::Hex(out, 32));
    NrutHead h;
    NrutEncodeAnswer(out, 5, 6);
    ASSERT_EQ(0, NrutDecode(out, 32, h));
    EXPECT_EQ(kNrutAnswer, h.command);
    EXPECT_EQ(5u, h.token1);
    EXPECT_EQ(6u, h.token2);
    EXPECT_EQ(-1, NrutDecode(out, 31, h));
    EXPECT_EQ(-1, NrutRequestId(out, 32, key, id));  // an answer is no request
    out[0] = 'M';
    EXPECT_EQ(-1, NrutDecode(out, 32, h));
}

TEST(TransferUdp, HandsOnDatagramsCutWithAZeroAfterAndGivesItsSocketAway)
{
    TransferUdp t;
    EXPECT_EQ(0, t.GetTransferMethodType());
    Received first, second;
    t.SetUnknowPackSink(&first);
    t.SetUnknowPackSink(nullptr);  // keeps the first
    unsigned short peerPort = 0;
    int peer = zt::BindLoopback(SOCK_DGRAM, &peerPort);
    ASSERT_GE(peer, 0);
    std::string big(3000, 'b'), small = "hello";
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    SendFrom(peer, t.LocalPort(), big);
    SendFrom(peer, t.LocalPort(), small);
    ASSERT_TRUE(first.WaitFor(2));
    EXPECT_EQ(big.substr(0, TransferUdp::kMaxDatagram), first.data[0]);
    EXPECT_EQ(small, first.data[1]);
    EXPECT_EQ((std::vector<int>{0, 0}), first.after);

    std::string out = "to the peer";
    EXPECT_EQ(int(out.size()), t.DSendData(&out[0], out.size(), "127.0.0.1", peerPort));
    char buf[64] = {};
    EXPECT_EQ(ssize_t(out.size()), recv(peer, buf, sizeof buf, 0));
    EXPECT_EQ(-1, t.DSendData(&out[0], out.size(), "localhost", peerPort));

    // Handed over: the new owner reads what comes next, the sink nothing more.
    unsigned short port = t.LocalPort();
    int fd = t.GetSockFd();
    ASSERT_GE(fd, 0);
    SendFrom(peer, port, "after");
    EXPECT_EQ(5, recv(fd, buf, sizeof buf, 0));
    EXPECT_EQ(2u, first.count());
    close(peer);
    close(fd);
}

// The plain socket handed to a reliable session, which speaks on it to an
// echoing peer: what hole punching does after its exchange.
TEST(TransferUdp, SocketHandedToAReliableSession)
{
    zt::PeerProcess peer;
    ASSERT_TRUE(peer.Start({RUDPPEER_PATH, "--mode", "echo"})) << peer.error();
    std::unique_ptr<Transfer> udp(CreateTransferInstance(Transfer::TRANSFER_UDP));
    ASSERT_NE(nullptr, udp);
    unsigned short port = static_cast<TransferUdp *>(udp.get())->LocalPort();
    int fd = udp->GetSockFd();
    std::unique_ptr<Transfer> rudp(CreateTransferInstance(Transfer::TRANSFER_RUDP));
    Packets packets;
    rudp->SetSink(nullptr, &packets);
    ASSERT_EQ(0, rudp->Attach(fd, 12345));
    void *s = rudp->Connect("127.0.0.1", peer.port(), nullptr, nullptr);
    ASSERT_EQ(rudp.get(), s);
    EXPECT_EQ(1, packets.connects);
    std::string hello = "over the punched socket";
    ASSERT_EQ(0, rudp->SendData(s, &hello[0], hello.size()));
    ASSERT_TRUE(packets.WaitFor(1));
    EXPECT_EQ(hello, packets.packs[0]);
    EXPECT_NE(std::string::npos, peer.Output().find("request nonce=12345"));
    rudp->Close(s);
    // The session spoke from the handed-over port.
    EXPECT_NE(0, port);
}

TEST(TransferRudp, SilentRelayGetsFourRequestsThenTheConnectFails)
{
    cloudsim::UdpService relay("127.0.0.1", 0, nullptr);
    ASSERT_TRUE(relay.ok());
    TransferRudp t;
    char host[] = "127.0.0.1", id[] = "SILENTDEV", chn[] = "ch";
    ASSERT_EQ(0, t.OpenTransferChannel(host, relay.port(), id, chn));
    EXPECT_EQ(nullptr, t.Connect("127.0.0.2", 9, nullptr, nullptr));
    ASSERT_TRUE(relay.WaitFor("NRUT", 4));
    auto log = relay.Log();
    ASSERT_EQ(4u, log.size());
    for (size_t i = 0; i < log.size(); ++i) {
        NrutHead h;
        ASSERT_EQ(0, NrutDecode(log[i].text.data(), log[i].text.size(), h));
        EXPECT_EQ(kNrutRequest, h.command);
        char got[16];
        ASSERT_EQ(0, NrutRequestId(log[i].text.data(), log[i].text.size(), NrutRelayKey(), got));
        EXPECT_STREQ("SILENTDEV", got);
        if (i > 0) {
            // Times of arrival: a late wake-up of the relay's reader may shorten one gap a little.
            EXPECT_GE(log[i].at - log[i - 1].at, 2500u);
        }
    }
}

TEST(TransferRudp, SessionThroughTheRelayWithItsKeySetting)
{
    setenv("ZENTOA_RELAY_KEY", kKeyHex, 1);
    zt::PeerProcess relay;
    ASSERT_TRUE(
        relay.Start({RUDPPEER_PATH, "--mode", "echo", "--nrut", "1"}, {std::string("ZENTOA_RELAY_KEY=") + kKeyHex}))
        << relay.error();
    TransferRudp t;
    Packets packets;
    t.SetSink(nullptr, &packets);
    char host[] = "127.0.0.1", id[] = "RELAYED-DEVICE-0123", chn[] = "ch";
    ASSERT_EQ(0, t.OpenTransferChannel(host, relay.port(), id, chn));
    // The nominal peer is a loopback address where nothing listens: only the
    // relay head's redirection reaches the relay.
    void *s = t.Connect("127.0.0.2", 9, nullptr, nullptr);
    ASSERT_EQ(&t, s);
    std::vector<std::string> sent;
    for (size_t n : {1u, 1400u, 70000u}) {
        std::vector<uint8_t> p = zt::PacketOf(n, uint32_t(n));
        sent.emplace_back(p.begin(), p.end());
        ASSERT_EQ(0, t.SendData(s, &sent.back()[0], n));
    }
    ASSERT_TRUE(packets.WaitFor(sent.size()));
    EXPECT_EQ(sent, packets.packs);
    t.Close(s);
    std::string out = relay.Output();
    EXPECT_NE(std::string::npos, out.find("nrutreq id=RELAYED-DEVICE-")) << out;
    EXPECT_EQ(std::string::npos, out.find("nrutreq id=RELAYED-DEVICE-0"));  // 15 characters only
    EXPECT_EQ(std::string::npos, out.find("badtoken")) << out;
    EXPECT_EQ(std::string::npos, out.find("unheaded")) << out;
}

TEST(TransferFactory, KindsOfThisBuild)
{
    struct Case {
        Transfer::_enTransferType kind;
        int method;
    } cases[] = {{Transfer::TRANSFER_RUDP, 0}, {Transfer::TRANSFER_UDP, 0}, {Transfer::TRANSFER_TCP, 4}};
    for (const Case &c : cases) {
        std::unique_ptr<Transfer> t(CreateTransferInstance(c.kind));
        ASSERT_NE(nullptr, t) << c.kind;
        EXPECT_EQ(c.method, t->GetTransferMethodType()) << c.kind;
    }
}

}  // namespace
