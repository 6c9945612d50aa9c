// The reliable-UDP session over real UDP sockets against the answering side
// (tools/rudppeer) on loopback, and through an impaired link between two
// test namespaces.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cross_util.h"
#include "loopback.h"
#include "mover_link.h"
#include "peer_process.h"
#include "rudp_session.h"
#include "test_bytes.h"

namespace {

// What the session's events brought, for the test thread to wait on.
struct Events {
    // Every field is written under m by OnEvent and read under m by the tests, and cv is notified
    // after each event so that WaitFor re-checks its predicate.
    std::mutex m;
    std::condition_variable cv;
    // Each delivered packet is copied here in arrival order, so the tests can compare it index by
    // index with what they sent.
    std::vector<std::vector<uint8_t>> packets;
    std::vector<RudpEventSendStall> stalls;
    // Counts closed events: 1 after a single session ends, 2 after the same object has run a
    // second session.
    int ended = 0;
    // The number of stall events the handler answers with keepWaiting = 1. With 1, the first stall
    // keeps waiting and the second does not, and that second stall is where the
    // unacknowledged-send test expects SendData to return 13.
    int keepWaiting = 0;

    // Evaluates pred under m and returns false if it is still false after ms milliseconds.
    template <typename Pred>
    bool WaitFor(Pred pred, int ms)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), pred);
    }
    // Static, so it fits the session's event-proc signature; user is the Events pointer handed
    // over by Register. It returns 0 for every event, whether or not it handles it.
    static int OnEvent(int event, void *data, int, void *user)
    {
        Events *e = static_cast<Events *>(user);
        std::lock_guard<std::mutex> g(e->m);
        if (event == CSession::EVENT_PACKET) {
            auto *rec = static_cast<RudpEventPacket *>(data);
            // Copies the bytes into an owned vector, so the comparison can run after the handler
            // has returned.
            e->packets.emplace_back(rec->packet, rec->packet + rec->length);
        } else if (event == CSession::EVENT_SEND_STALL) {
            auto *rec = static_cast<RudpEventSendStall *>(data);
            // The record is stored before keepWaiting is set, so the stored copy holds the value
            // the session passed in.
            e->stalls.push_back(*rec);
            if (e->keepWaiting > 0) {
                --e->keepWaiting;
                rec->keepWaiting = 1;
            }
        } else if (event == CSession::EVENT_CLOSED) {
            ++e->ended;
        }
        e->cv.notify_all();
        return 0;
    }
    void Register(CRudpSession &s)
    {
        // Only these three events are registered. Every other event is left without a handler.
        for (int ev : {CSession::EVENT_PACKET, CSession::EVENT_SEND_STALL, CSession::EVENT_CLOSED})
            s.SetEventProc(ev, OnEvent, this);
    }
};

class RudpSession : public ::testing::Test {
protected:
    // Builds the rudppeer command line from the mode plus any extra arguments.
    void StartPeer(const std::string &mode, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv = {RUDPPEER_PATH, "--mode", mode};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(peer_.Start(argv)) << peer_.error();
    }
    // Returns the session's code: 0 once the peer has answered, and other values for the failures
    // the tests check.
    uint32_t Connect() { return session_.Connect("127.0.0.1", peer_.port()); }
    // Lines of the peer's log that contain word, with their times in ms.
    std::vector<uint64_t> PeerEvents(const std::string &word)
    {
        std::vector<uint64_t> times;
        std::istringstream in(peer_.Output());
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            uint64_t t;
            std::string what;
            if (l >> t >> what && what == word) times.push_back(t);
        }
        return times;
    }
    // Sends packets and waits until each came back once, in order.
    void EchoRoundTrip(const std::vector<size_t> &lengths, int waitMs = 30000)
    {
        std::vector<std::vector<uint8_t>> sent;
        for (size_t i = 0; i < lengths.size(); ++i) {
            sent.push_back(zt::PacketOf(lengths[i], static_cast<uint32_t>(i + 1)));
            ASSERT_EQ(0u, session_.SendData(sent.back().data(), static_cast<uint32_t>(sent.back().size())))
                << lengths[i];
        }
        ASSERT_TRUE(events_.WaitFor([&] { return events_.packets.size() >= sent.size(); }, waitMs));
        // The extra 100 ms lets any duplicate echo arrive, so the exact count check below can
        // catch it.
        usleep(100 * 1000);
        std::lock_guard<std::mutex> g(events_.m);
        ASSERT_EQ(sent.size(), events_.packets.size());
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(events_.packets[i] == sent[i]) << "echo " << i;
    }

    // Members are destroyed in reverse order. session_ therefore goes before events_, whose
    // address it holds, and before the peer process.
    zt::PeerProcess peer_;
    Events events_;
    CRudpSession session_;
};

TEST_F(RudpSession, EchoesBothWaysFromOneByteToOneMebibyte)
{
    StartPeer("echo");
    events_.Register(session_);
    ASSERT_EQ(0u, Connect());
    EchoRoundTrip({1, 1320, 1321, 65536, 1 << 20});
    // A null, zero-length send succeeds with 0.
    EXPECT_EQ(0u, session_.SendData(nullptr, 0));  // nothing to send
    EXPECT_EQ(0u, session_.Close());
    EXPECT_TRUE(events_.WaitFor([&] { return events_.ended == 1; }, 20000));
}

TEST_F(RudpSession, ArgumentsStatesAndReuse)
{
    StartPeer("echo");
    events_.Register(session_);
    // Event numbers 7 and -1 are refused with 1.
    EXPECT_EQ(1u, session_.SetEventProc(7, Events::OnEvent, &events_));
    EXPECT_EQ(1u, session_.SetEventProc(-1, Events::OnEvent, &events_));
    // Before Connect, SendData answers 16. It answers the same after Close.
    EXPECT_EQ(16u, session_.SendData("x", 1));
    // A host name, the broadcast address, a three-part address, an IPv6 literal and null are all
    // refused with 6.
    for (const char *bad : {"localhost", "255.255.255.255", "1.2.3", "::1"})
        EXPECT_EQ(6u, session_.Connect(bad, peer_.port())) << bad;
    EXPECT_EQ(6u, session_.Connect(nullptr, peer_.port()));
    ASSERT_EQ(0u, Connect());
    // Connecting a session that is already connected answers 2.
    EXPECT_EQ(2u, Connect());
    EchoRoundTrip({10});
    EXPECT_EQ(0u, session_.Close());
    // ended is checked without waiting: the closed event has already arrived by the time Close
    // returns.
    EXPECT_EQ(1, events_.ended);
    EXPECT_EQ(16u, session_.SendData("x", 1));
    // A second Close on an ended session still returns 0.
    EXPECT_EQ(0u, session_.Close());
    // The same object runs a second session.
    events_.packets.clear();
    ASSERT_EQ(0u, Connect());
    EchoRoundTrip({10, 20});
    session_.Close();
    // The second session's close adds one more closed event to the count.
    EXPECT_EQ(2, events_.ended);
}

TEST_F(RudpSession, NoncesDifferBackToBack)
{
    StartPeer("wrongnonce");  // answers at once, and the session gives up at once
    // Each connect fails with 15 because the peer answers with the wrong nonce. There are 16
    // distinct nonce strings, so no request repeated one.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(15u, Connect());
    std::istringstream in(peer_.Output());
    std::string line;
    std::set<std::string> nonces;
    while (std::getline(in, line))
        if (line.find("request nonce=") != std::string::npos) nonces.insert(line.substr(line.find('=')));
    EXPECT_EQ(16u, nonces.size());
}

TEST_F(RudpSession, NoAnswerGivesUpAfterTheSessionTimeout)
{
    StartPeer("silent");
    // The 5000 ms bound below treats this value as seconds.
    session_.SessionTimeout(5);
    uint64_t start = zentoa::MonoMs();
    EXPECT_EQ(13u, Connect());
    uint64_t took = zentoa::MonoMs() - start;
    // Never early; the upper bound only ends a connect that never gives up.
    EXPECT_GE(took, 5000u);
    EXPECT_LT(took, 30000u);
    // A request every 3 s: the second one within the 5 s, no third.
    std::vector<uint64_t> requests = PeerEvents("request");
    ASSERT_EQ(2u, requests.size());
    EXPECT_GE(requests[1] - requests[0], 2900u);
}

TEST_F(RudpSession, AnswerWithAnotherNonceFails)
{
    StartPeer("wrongnonce");
    EXPECT_EQ(15u, Connect());
    EXPECT_EQ(16u, session_.SendData("x", 1));
}

TEST_F(RudpSession, PeersEndingErrorEndsTheSession)
{
    StartPeer("error");
    events_.Register(session_);
    ASSERT_EQ(0u, Connect());
    // Once the peer has sent its error, SendData answers 16.
    EXPECT_EQ(16u, session_.SendData("hello", 5));
    EXPECT_TRUE(events_.WaitFor([&] { return events_.ended == 1; }, 20000));
}

TEST_F(RudpSession, PeersCloseIsAnsweredUntilItsError)
{
    StartPeer("peerclose");
    events_.Register(session_);
    ASSERT_EQ(0u, Connect());
    EXPECT_EQ(0u, session_.SendData("bye", 3));
    ASSERT_TRUE(events_.WaitFor([&] { return events_.ended == 1; }, 10000));
    // The session answered the peer's close at least three times before it ended.
    EXPECT_GE(PeerEvents("closeack").size(), 3u);
    EXPECT_EQ(0u, session_.Close());
}

TEST_F(RudpSession, UnacknowledgedSendRaisesEventZeroThenGivesUp)
{
    StartPeer("noacks");
    events_.Register(session_);
    events_.keepWaiting = 1;
    // With a 1 s send timeout and the first stall kept waiting, the send spans at least two
    // timeouts, which is the 2000 ms checked below.
    session_.SessionSendTimeOut(1);
    ASSERT_EQ(0u, Connect());
    uint64_t start = zentoa::MonoMs();
    std::vector<uint8_t> p = zt::PacketOf(4000, 9);
    EXPECT_EQ(13u, session_.SendData(p.data(), static_cast<uint32_t>(p.size())));
    EXPECT_GE(zentoa::MonoMs() - start, 2000u);
    std::lock_guard<std::mutex> g(events_.m);
    ASSERT_EQ(2u, events_.stalls.size());
    // The 4000-byte packet is reported as 4 sub-parts, and the stall counter goes 0, then 1.
    EXPECT_EQ(4u, events_.stalls[0].subCount);
    EXPECT_EQ(0u, events_.stalls[0].stalls);
    EXPECT_EQ(1u, events_.stalls[1].stalls);
}

TEST_F(RudpSession, HostilePeersLeaveTheEchoesIntact)
{
    // Each mode gets its own peer, Events and session, so no state carries over from one mode to
    // the next.
    for (const char *mode : {"reversed", "stale", "hugecount", "short", "overlong"}) {
        zt::PeerProcess peer;
        ASSERT_TRUE(peer.Start({RUDPPEER_PATH, "--mode", mode})) << peer.error();
        Events events;
        CRudpSession session;
        events.Register(session);
        ASSERT_EQ(0u, session.Connect("127.0.0.1", peer.port())) << mode;
        std::vector<std::vector<uint8_t>> sent;
        for (size_t len : {3000u, 50u, 9000u}) {
            sent.push_back(zt::PacketOf(len, static_cast<uint32_t>(len)));
            ASSERT_EQ(0u, session.SendData(sent.back().data(), static_cast<uint32_t>(len))) << mode;
        }
        ASSERT_TRUE(events.WaitFor([&] { return events.packets.size() >= 3; }, 10000)) << mode;
        // The 200 ms lets a duplicate echo show up before the exact count of 3 is checked.
        usleep(200 * 1000);
        std::lock_guard<std::mutex> g(events.m);
        ASSERT_EQ(3u, events.packets.size()) << mode;
        for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(events.packets[i] == sent[i]) << mode << " echo " << i;
    }
}

TEST_F(RudpSession, AcknowledgementsOfAnotherPackIdAreIgnored)
{
    StartPeer("otherack");
    events_.Register(session_);
    session_.SessionSendTimeOut(1);
    ASSERT_EQ(0u, Connect());
    std::vector<uint8_t> p = zt::PacketOf(3000, 5);
    // Acks naming another pack id never complete the send, so it gives up with 13, yet the echo
    // still comes back.
    EXPECT_EQ(13u, session_.SendData(p.data(), static_cast<uint32_t>(p.size())));
    ASSERT_TRUE(events_.WaitFor([&] { return events_.packets.size() == 1; }, 20000));  // its echo all the same
}

TEST_F(RudpSession, AttachedSocketIsNeitherOpenedNorClosed)
{
    StartPeer("echo");
    events_.Register(session_);
    unsigned short port = 0;
    int fd = zt::BindLoopback(SOCK_DGRAM, &port);
    ASSERT_GE(fd, 0);
    // 0xA5A5A5A5 is the nonce. The peer logs it in decimal, which is 2779096485, as checked below.
    ASSERT_EQ(0u, session_.Attach(fd, 0xA5A5A5A5u));
    ASSERT_EQ(0u, Connect());
    EXPECT_EQ(fd, session_.session()->socket());
    EchoRoundTrip({100});
    session_.Close();
    // F_GETFD returns -1 on a closed descriptor. The port check below shows the socket was not
    // rebound either.
    EXPECT_NE(-1, fcntl(fd, F_GETFD));  // still open
    sockaddr_in after{};
    socklen_t len = sizeof after;
    getsockname(fd, reinterpret_cast<sockaddr *>(&after), &len);
    EXPECT_EQ(port, ntohs(after.sin_port));
    EXPECT_NE(std::string::npos, peer_.Output().find("request nonce=2779096485"));  // the attached nonce
    // The session detaches before close(fd), so it no longer refers to the descriptor.
    EXPECT_EQ(0u, session_.Dettach());
    close(fd);
}

// The TURN route's use of the events: 32 bytes of head room filled in event 1,
// every datagram redirected to the relay, the relay's own datagrams consumed
// in event 4 and its request sent from event 6.
struct RelayRoute {
    sockaddr_in relay{};
    CRudpSession *session = nullptr;
    // Atomic, because these counters are read by the test while they are bumped from the event
    // handler.
    std::atomic<int> consumed{0};
    std::atomic<int> sent{0};

    static int OnEvent(int event, void *data, int, void *user)
    {
        RelayRoute *r = static_cast<RelayRoute *>(user);
        switch (event) {
        case CSession::EVENT_HEAD_ROOM: static_cast<RudpEventHeadRoom *>(data)->headRoom = 32; return 0;
        case CSession::EVENT_SEND: {
            auto *rec = static_cast<RudpEventSend *>(data);
            // A datagram that does not start 32 bytes into its buffer means the head room was not
            // reserved. It is refused with 1.
            if (rec->datagram != rec->buffer + 32) return 1;
            memcpy(rec->buffer, "TURN", 4);
            // For example, a 100-byte datagram leaves as 132 bytes: "TURN" and 28 more head bytes,
            // then the datagram, addressed to the relay rather than the nominal peer.
            rec->length += 32;
            rec->peer = r->relay;
            ++r->sent;
            return 0;
        }
        case CSession::EVENT_RECEIVE: {
            auto *rec = static_cast<RudpEventReceive *>(data);
            // The relay's own control datagrams are consumed and counted. A relayed datagram has
            // its 32-byte head skipped by moving the pointer and shrinking the length.
            if (rec->length >= 8 && memcmp(rec->datagram, "RELAYCTL", 8) == 0) {
                rec->consumed = 1;
                ++r->consumed;
            } else if (rec->length > 32 && memcmp(rec->datagram, "TURN", 4) == 0) {
                rec->datagram += 32;
                rec->length -= 32;
            }
            return 0;
        }
        case CSession::EVENT_NEW_SESSION: {
            // sizeof includes the terminating NUL, so 9 bytes go out.
            const char request[] = "RELAYREQ";
            r->session->DirectSendTo(request, sizeof request, 0, reinterpret_cast<sockaddr *>(&r->relay),
                                     sizeof r->relay);
            // Polls up to 2000 × 10 ms = 20 s for the relay's answer. Without it, the handler
            // returns 1, which refuses the new session.
            for (int i = 0; i < 2000 && r->consumed == 0; ++i) usleep(10 * 1000);  // the relay's answer
            return r->consumed > 0 ? 0 : 1;
        }
        }
        return 0;
    }
};

TEST_F(RudpSession, RelayRouteUsesHeadRoomRedirectionAndConsumption)
{
    // The peer is told to expect the same 32-byte head that event 1 reserves.
    StartPeer("echo", {"--relay-head", "32"});
    events_.Register(session_);
    RelayRoute route;
    route.relay.sin_family = AF_INET;
    route.relay.sin_port = htons(peer_.port());
    route.relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    route.session = &session_;
    for (int ev :
         {CSession::EVENT_HEAD_ROOM, CSession::EVENT_SEND, CSession::EVENT_RECEIVE, CSession::EVENT_NEW_SESSION})
        session_.SetEventProc(ev, RelayRoute::OnEvent, &route);
    // The nominal peer is a loopback address where nothing listens: only the
    // redirection reaches the relay.
    ASSERT_EQ(0u, session_.Connect("127.0.0.2", 9));
    EchoRoundTrip({100, 5000});
    session_.Close();
    EXPECT_EQ(1, route.consumed.load());
    EXPECT_GT(route.sent.load(), 3);
    std::vector<uint64_t> relayRequests = PeerEvents("relayreq"), requests = PeerEvents("request");
    ASSERT_EQ(1u, relayRequests.size());
    ASSERT_FALSE(requests.empty());
    // The relay request precedes the session's first request. "unheaded" would mark a datagram
    // that arrived without the head.
    EXPECT_LE(relayRequests[0], requests[0]);
    EXPECT_TRUE(PeerEvents("unheaded").empty());
}

TEST(RudpImpaired, LossAndDelayBetweenNamespaces)
{
    CMS_REQUIRE_NETNS();
    netmover::MoverLink link;
    std::string error;
    ASSERT_TRUE(link.Start(NETMOVER_PATH, "delay=50", &error)) << error;
    // 5 % random loss of UDP on the way into each side.
    for (auto *g : {&link.GroupA(), &link.GroupB()}) {
        std::string out;
        ASSERT_EQ(0, g->Run(0,
                            {"iptables", "-A", "INPUT", "-p", "udp", "-m", "statistic", "--mode", "random",
                             "--probability", "0.05", "-j", "DROP"},
                            &out))
            << out;
    }
    cms::test::SpawnOptions opts;
    cms::test::TempDir dir;
    opts.argv = {RUDPPEER_PATH, "--listen", link.AddrB() + ":7100", "--mode", "echo"};
    opts.stdout_path = dir.File("peer.out");
    ASSERT_NE(nullptr, link.GroupB().Spawn(0, opts, &error)) << error;
    // Waits up to 3000 × 10 ms = 30 s for the peer to print PORT, which shows it is listening.
    for (int i = 0; i < 3000 && cms::test::ReadFile(dir.File("peer.out")).find("PORT") == std::string::npos; ++i)
        usleep(10 * 1000);
    // 12 packets normally, or 200 when ZENTOA_LONG_TESTS is set.
    int count = getenv("ZENTOA_LONG_TESTS") != nullptr ? 200 : 12;
    std::vector<size_t> lengths = zt::Spread(count, 600000);
    Events events;
    std::vector<std::vector<uint8_t>> sent;
    // 99 is not a code Connect is expected to answer. If it is still 99 after RunIn, the body
    // never got as far as connecting.
    uint32_t connected = 99;
    std::vector<uint32_t> results;
    // The whole session lives and closes inside namespace A, because it is created and destroyed
    // within the lambda.
    ASSERT_TRUE(netmover::MoverLink::RunIn(link.NameA(), [&] {
        CRudpSession session;
        events.Register(session);
        connected = session.Connect(link.AddrB().c_str(), 7100);
        if (connected != 0) return;
        for (size_t i = 0; i < lengths.size(); ++i) {
            sent.push_back(zt::PacketOf(lengths[i], static_cast<uint32_t>(i)));
            results.push_back(session.SendData(sent.back().data(), static_cast<uint32_t>(sent.back().size())));
        }
        // The wait's result is not used. The count and content checks after RunIn decide the
        // outcome.
        events.WaitFor([&] { return events.packets.size() >= sent.size(); }, 60000);
        usleep(300 * 1000);
        session.Close();
    }));
    ASSERT_EQ(0u, connected);
    EXPECT_EQ(std::vector<uint32_t>(lengths.size(), 0u), results);
    std::lock_guard<std::mutex> g(events.m);
    ASSERT_EQ(sent.size(), events.packets.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(events.packets[i] == sent[i]) << "echo " << i;
}

}  // namespace

// A session request the send event (1) or the new-session event (6) refuses
// never goes out: the connect answers 14 and nothing reaches the peer.
TEST_F(RudpSession, RequestRefusedByAnEventAnswersFourteen)
{
    StartPeer("echo");
    for (int ev : {CSession::EVENT_SEND, CSession::EVENT_NEW_SESSION}) {
        CRudpSession session;
        // A capture-less lambda converts to the plain function pointer SetEventProc takes, and
        // returning 1 refuses the event.
        session.SetEventProc(
            ev, [](int, void *, int, void *) { return 1; }, nullptr);
        EXPECT_EQ(14u, session.Connect("127.0.0.1", peer_.port())) << "event " << ev;
        session.Close();
    }
    // The peer still answers a session that is let through.
    ASSERT_EQ(0u, Connect());
    session_.Close();
    // Only the let-through connect reached the peer. Both refused requests never went out.
    EXPECT_EQ(1u, PeerEvents("request").size());
}
