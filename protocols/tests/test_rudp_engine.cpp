// The reliable-UDP client engine against the answering side over a
// simulated lossy, delaying link on a virtual clock: every timer of the
// protocol is checked to the millisecond without waiting for it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "byte_io.h"
#include "rudp_sim.h"
#include "test_bytes.h"

namespace {

using rudppeer::Mode;

// Default peer options with only the answering side's behaviour mode changed.
rudppeer::Options peer(Mode mode)
{
    rudppeer::Options o;
    o.mode = mode;
    return o;
}

// The delay is in milliseconds; loss and reorder are fractions, so 0.05 is five percent.
netmover::LinkSpec link(double delayMs, double loss = 0, double reorder = 0)
{
    netmover::LinkSpec l;
    l.delayMs = delayMs;
    l.loss = loss;
    l.reorder = reorder;
    l.queue = 1000000;
    return l;
}

// Each packet's content is seeded by its index, so echoes can be matched to what was sent. The run
// waits up to 600 s of virtual time, then runs 5 s more, so a late duplicate echo would break the
// exact count check below.
void echoesInOrder(zt::Sim &sim, const std::vector<size_t> &lengths)
{
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < lengths.size(); ++i) {
        sent.push_back(zt::PacketOf(lengths[i], static_cast<uint32_t>(i)));
        ASSERT_EQ(0, sim.Send(sent.back())) << "packet " << i << " of " << lengths[i] << " bytes";
    }
    // Each echo arrives once, whole, in order.
    ASSERT_TRUE(sim.RunUntil([&] { return sim.client().packets.size() >= sent.size(); }, 600 * 1000));
    sim.Run(5000);
    ASSERT_EQ(sent.size(), sim.client().packets.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(sim.client().packets[i] == sent[i]) << "echo " << i;
    // The peer's delivered count equal to the number sent shows that each packet reached it
    // exactly once.
    EXPECT_EQ(sent.size(), sim.peer().counters().delivered);
}

// The sizes sit around the 1320-byte sub-packet data limit. 1320 takes one sub-packet, 1321 takes
// two, 2640 takes two and 2641 takes three. Then come 64 KiB and 1 MiB.
TEST(RudpEngine, EchoesPacketsOfEverySize)
{
    zt::Sim sim(peer(Mode::Echo), link(1));
    ASSERT_EQ(0u, sim.Connect());
    EXPECT_EQ(rudp::kWorking, sim.engine().state());
    echoesInOrder(sim, {1, 1320, 1321, 2640, 2641, 65536, 1 << 20});
}

TEST(RudpEngine, FivePercentLossAndFiftyMillisecondsDelay)
{
    zt::Sim sim(peer(Mode::Echo), link(50, 0.05, 0.02), rudp::EngineConfig(), 11);
    ASSERT_EQ(0u, sim.Connect());
    echoesInOrder(sim, zt::Spread(200, 600000));
    EXPECT_GT(sim.engine().stats().resent, 0u);  // losses were made up for
}

// 700000 bytes / 1320 per sub-packet is 530.3, so 531 sub-packets. An acknowledgement holds at
// most 503 indexes (36 + 4 × 503 = 2048 bytes), so it must be split into more than one datagram.
TEST(RudpEngine, AcknowledgementsOfMoreThan503IndexesAreSplit)
{
    zt::Sim sim(peer(Mode::Echo), link(2));
    ASSERT_EQ(0u, sim.Connect());
    echoesInOrder(sim, {700000});  // 531 sub-packets each way
    size_t biggest = 0;
    for (size_t s : sim.client().ackSizes) biggest = std::max(biggest, s);
    EXPECT_LE(biggest, 2048u);
    EXPECT_GE(biggest, 2000u);  // a full datagram of 503 indexes went out
}

// The peer's tickets start 256 below the 32-bit wrap, so 300 single sub-packet echoes cross it. A
// zero stale count shows that no ticket after the wrap was judged older.
TEST(RudpEngine, TicketsKeepTheirOrderAcrossTheWrap)
{
    rudppeer::Options o = peer(Mode::Echo);
    o.fixedFirstTicket = true;
    o.firstTicket = 0xFFFFFF00u;
    zt::Sim sim(o, link(1));
    ASSERT_EQ(0u, sim.Connect());
    // One sub-packet per packet: each new packet's ticket is compared with the last.
    echoesInOrder(sim, std::vector<size_t>(300, 100));
    EXPECT_EQ(0u, sim.engine().stats().stale);
}

// Requests go out 3001 ms apart: the tenth at 27009 ms and the next due at 30010 ms. That is past
// the 30 s time-out, so Connect gives up then with 13, inside the 33010 ms bound.
TEST(RudpEngine, NoAnswerEndsAfterTheSessionTimeoutWithARequestEveryThreeSeconds)
{
    rudp::EngineConfig c;
    c.sessionTimeoutS = 30;
    zt::Sim sim(peer(Mode::Silent), link(1), c);
    uint64_t start = sim.now();
    EXPECT_EQ(13u, sim.Connect());
    // Noticed when the next request would go out, a little after the time-out.
    EXPECT_GT(sim.now() - start, 30000u);
    EXPECT_LE(sim.now() - start, 33010u);
    const std::vector<uint64_t> &req = sim.peer().counters().requests;
    ASSERT_EQ(10u, req.size());
    for (size_t i = 1; i < req.size(); ++i) EXPECT_EQ(3001u, req[i] - req[i - 1]) << i;
}

// An answer whose nonce differs from the request's is not taken as the session; Connect fails with
// 15.
TEST(RudpEngine, AnswerWithAnotherNonceFails)
{
    zt::Sim sim(peer(Mode::WrongNonce), link(1));
    EXPECT_EQ(15u, sim.Connect());
}

// With the default configuration a silent peer ends the session 30 s after connecting. That
// happens once, after two heartbeats.
TEST(RudpEngine, SilenceEndsTheSessionWhileHeartbeatsGoOut)
{
    zt::Sim sim(peer(Mode::Quiet), link(1));
    ASSERT_EQ(0u, sim.Connect());
    uint64_t start = sim.now();
    ASSERT_TRUE(sim.RunUntil([&] { return sim.client().ended > 0; }, 60000));
    EXPECT_EQ(rudp::kClosed, sim.engine().state());
    EXPECT_GE(sim.client().endedAt - start, 30000u);
    EXPECT_LE(sim.client().endedAt - start, 30003u);
    EXPECT_EQ(2u, sim.peer().counters().heartbeats);  // at 10 and 20 s
    EXPECT_EQ(1, sim.client().ended);
}

// With keepWaiting set to 1, the send goes on after the first stall report and gives up after the
// second, returning 13. 5000 bytes make 4 sub-packets. 20 s at one round per 500 ms is about 40
// rounds, so 35 rounds of 4 leaves a margin. Giving up the send leaves the session working.
TEST(RudpEngine, UnacknowledgedSendStallsEveryTenSecondsUntilGivenUp)
{
    zt::Sim sim(peer(Mode::NoAcks), link(1));
    ASSERT_EQ(0u, sim.Connect());
    sim.client().keepWaiting = 1;
    uint64_t start = sim.now();
    EXPECT_EQ(13, sim.Send(zt::PacketOf(5000, 1)));
    const auto &stalls = sim.client().stalls;
    ASSERT_EQ(2u, stalls.size());
    EXPECT_EQ(10001u, stalls[0].first - start);
    EXPECT_EQ(20002u, stalls[1].first - start);
    EXPECT_EQ(4u, stalls[0].second.subCount);
    EXPECT_EQ(0u, stalls[0].second.acknowledged);
    EXPECT_EQ(0u, stalls[0].second.stalls);
    EXPECT_EQ(1u, stalls[1].second.stalls);
    // Every unacknowledged sub-packet was sent again about every 500 ms.
    EXPECT_GE(sim.engine().stats().resent, 4u * 35);
    EXPECT_EQ(rudp::kWorking, sim.engine().state());
}

// An ending error from the peer fails the send with 16 within 100 ms and ends the session once.
TEST(RudpEngine, AnEndingErrorEndsASendAtOnce)
{
    zt::Sim sim(peer(Mode::Error), link(1));
    ASSERT_EQ(0u, sim.Connect());
    uint64_t start = sim.now();
    EXPECT_EQ(16, sim.Send(zt::PacketOf(100, 2)));
    EXPECT_LT(sim.now() - start, 100u);
    EXPECT_EQ(1, sim.client().ended);
}

// After the peer closes, the engine acknowledges each of its close requests. At least three
// acknowledgements are counted before the session ends.
TEST(RudpEngine, PeersCloseIsAnsweredUntilItEndsIt)
{
    zt::Sim sim(peer(Mode::PeerClose), link(1));
    ASSERT_EQ(0u, sim.Connect());
    EXPECT_EQ(0, sim.Send(zt::PacketOf(10, 3)));
    ASSERT_TRUE(sim.RunUntil([&] { return sim.client().ended > 0; }, 10000));
    EXPECT_GE(sim.peer().counters().closeAcks, 3u);
    EXPECT_EQ(rudp::kClosed, sim.engine().state());
}

// A close request is injected with the engine's own session id while the peer stays quiet. The
// engine acknowledges at once and every 500 ms, and the 5 s session timeout ends it.
TEST(RudpEngine, PeersCloseWithoutItsEndIsBoundedByTheSessionTimeout)
{
    rudp::EngineConfig c;
    c.sessionTimeoutS = 5;
    zt::Sim sim(peer(Mode::Quiet), link(1), c);
    ASSERT_EQ(0u, sim.Connect());
    // 32 bytes is enough for a close; the packets test shows 31 bytes is refused.
    std::vector<uint8_t> close(32, 0);
    CRudpPackBuilder b(close.data(), 32);
    b.sessionId = sim.engine().SessionId();
    b.ticket = 5;
    b.CreateClose();
    sim.Inject(close);
    uint64_t start = sim.now();
    ASSERT_TRUE(sim.RunUntil([&] { return sim.client().ended > 0; }, 60000));
    EXPECT_GE(sim.client().endedAt - start, 5000u);
    EXPECT_LE(sim.client().endedAt - start, 5010u);
    // Close acknowledgements at once and every 500 ms.
    EXPECT_GE(sim.client().count(RUDP_CLOSE_ACK), 10u);
}

// An answering peer ends the close within 20 ms over a 5 ms link, after one close request. Against
// a quiet peer, close requests repeat every 3 s until the 7 s session timeout ends the session.
TEST(RudpEngine, OwnCloseHandshakeAndItsBound)
{
    zt::Sim answered(peer(Mode::Echo), link(5));
    ASSERT_EQ(0u, answered.Connect());
    answered.engine().Close(answered.now());
    uint64_t start = answered.now();
    ASSERT_TRUE(answered.RunUntil([&] { return answered.client().ended > 0; }, 60000));
    EXPECT_LE(answered.client().endedAt - start, 20u);
    EXPECT_EQ(1u, answered.peer().counters().closes);

    rudp::EngineConfig c;
    c.sessionTimeoutS = 7;
    zt::Sim unanswered(peer(Mode::Quiet), link(1), c);
    ASSERT_EQ(0u, unanswered.Connect());
    unanswered.engine().Close(unanswered.now());
    start = unanswered.now();
    ASSERT_TRUE(unanswered.RunUntil([&] { return unanswered.client().ended > 0; }, 60000));
    EXPECT_GE(unanswered.client().endedAt - start, 7000u);
    EXPECT_LE(unanswered.client().endedAt - start, 7002u);
    EXPECT_EQ(3u, unanswered.peer().counters().closes);  // at 0, 3 and 6 s
}

TEST(RudpEngine, HostileSubPacketsAreRefused)
{
    // For each hostile peer mode the echoes still arrive whole and in order, so the refused
    // sub-packets never reach delivery.
    for (Mode m : {Mode::Reversed, Mode::Stale, Mode::HugeCount, Mode::Short, Mode::Overlong}) {
        zt::Sim sim(peer(m), link(1));
        ASSERT_EQ(0u, sim.Connect());
        // Overlong datagrams reach an engine only through a buffer that cut them;
        // in-process they arrive whole and must still be refused by their size.
        echoesInOrder(sim, {3000, 50, 8000});
    }
}

// A sub-packet as the peer would send it into the session.
std::vector<uint8_t> subPacket(uint32_t session, uint32_t ticket, uint32_t pack, uint32_t index, uint32_t count,
                               const std::string &data)
{
    // A sub-packet datagram is 48 bytes of header followed by its data.
    std::vector<uint8_t> d(48 + data.size());
    CRudpPackBuilder b(d.data(), static_cast<int>(d.size()));
    b.sessionId = session;
    b.ticket = ticket;
    b.CreateSubPack(pack, index, count, static_cast<uint32_t>(data.size()), data.data());
    return d;
}

// 5000 bytes at 1320 per sub-packet allows at most 4 sub-packets. Ticket 101 gives pack 7 a count
// of 5 after its first sub-packet said 3, so it is refused. Pack 8 claims 5, over the limit, so it
// is refused too. The refused count is 2, and pack 7 assembles from indexes 0, 1 and 2 as
// "aabbcc".
TEST(RudpEngine, SubCountsMustAgreeWithTheirContainerAndTheLimit)
{
    rudp::EngineConfig c;
    c.maxPacketBytes = 5000;  // four sub-packets at most
    zt::Sim sim(peer(Mode::Quiet), link(1), c);
    ASSERT_EQ(0u, sim.Connect());
    uint32_t id = sim.engine().SessionId();
    sim.Inject(subPacket(id, 100, 7, 0, 3, "aa"));
    sim.Inject(subPacket(id, 101, 7, 1, 5, "XX"));  // the same pack with another count
    sim.Inject(subPacket(id, 102, 7, 1, 3, "bb"));
    sim.Inject(subPacket(id, 103, 7, 2, 3, "cc"));
    sim.Inject(subPacket(id, 104, 8, 0, 5, "big"));  // more than the limit allows
    sim.Run(50);
    ASSERT_EQ(1u, sim.client().packets.size());
    EXPECT_EQ("aabbcc", std::string(sim.client().packets[0].begin(), sim.client().packets[0].end()));
    EXPECT_EQ(2u, sim.engine().stats().refused);
}

// The peer acknowledges another pack id, so the 3000-byte send is never acknowledged. It times out
// after 2 s with 13, yet the echo itself is delivered.
TEST(RudpEngine, AcknowledgementsOfAnotherPackIdAreIgnored)
{
    rudp::EngineConfig c;
    c.sendTimeoutS = 2;
    zt::Sim sim(peer(Mode::OtherAck), link(1), c);
    ASSERT_EQ(0u, sim.Connect());
    EXPECT_EQ(13, sim.Send(zt::PacketOf(3000, 4)));
    sim.Run(100);
    ASSERT_EQ(1u, sim.client().packets.size());  // the echo came back all the same
}

}  // namespace
