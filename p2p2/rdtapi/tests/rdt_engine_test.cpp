// One RDT channel engine driven by hand on a virtual clock, and two of them
// over an impaired in-process link.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine_sim.h"
#include "rdt_engine.h"

using namespace rdt;

namespace {

const uint64_t kT = 10000000;  // virtual start, us
const uint64_t kMs = 1000;

struct Capture : EngineOutput {
    std::vector<std::vector<uint8_t>> out;
    void Output(const uint8_t *p, size_t n, bool) override { out.emplace_back(p, p + n); }
    std::vector<Head> heads() const
    {
        std::vector<Head> hs;
        for (auto &p : out) {
            Head h;
            DecodeHead(p.data(), p.size(), &h);
            hs.push_back(h);
        }
        return hs;
    }
    // Sequence numbers of the packets of one type, in order.
    std::vector<uint64_t> seqs(uint8_t type) const
    {
        std::vector<uint64_t> s;
        for (auto &h : heads())
            if (h.type == type) s.push_back(h.seq);
        return s;
    }
};

std::vector<uint8_t> Packet(uint8_t type, uint64_t seq, size_t payload = 0, uint8_t index = 0, uint8_t version = 5)
{
    std::vector<uint8_t> p(kHeadSize + payload);
    Head h;
    h.type = type;
    h.version = version;
    h.length = static_cast<uint16_t>(payload);
    h.seq = seq;
    h.index = index;
    EncodeHead(p.data(), p.size(), h);
    for (size_t i = 0; i < payload; ++i) p[kHeadSize + i] = static_cast<uint8_t>(seq * 31 + i);
    return p;
}

std::vector<uint8_t> Sack(uint64_t first, uint64_t last)
{
    std::vector<uint8_t> p(92);
    Head h;
    h.seq = first;
    EncodeSack2(p.data(), p.size(), h, SackRun{first, last});
    return p;
}

void In(Engine &e, const std::vector<uint8_t> &p, uint64_t now)
{
    Head h;
    ASSERT_EQ(0, DecodeHead(p.data(), p.size(), &h));
    e.Input(h, p.data(), p.size(), now);
}

// An established engine that has run its first round at kT.
struct Sender {
    Capture cap;
    Engine e{5, &cap};
    Sender()
    {
        e.Establish(kT);
        e.Update(kT);
        cap.out.clear();
    }
    void WritePackets(size_t n, uint64_t now)
    {
        std::vector<uint8_t> data(n * kMaxPayload, 0x5A);
        e.Write(data.data(), data.size(), now);
    }
};

}  // namespace

// A 3000-byte write leaves as two full packets at once; the 440 bytes left
// over go at the next round, 200 ms after the last.
TEST(RdtEngine, WriteOf3000BytesIsTwoPacketsNowAndOneAtTheNextRound)
{
    Sender s;
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    s.e.Write(data.data(), data.size(), kT + 1 * kMs);
    ASSERT_EQ(2u, s.cap.out.size());
    EXPECT_EQ(1300u, s.cap.out[0].size());
    EXPECT_EQ(1300u, s.cap.out[1].size());
    EXPECT_EQ(0, memcmp(s.cap.out[1].data() + kHeadSize, data.data() + 1280, 1280));

    EXPECT_EQ(kT + 200 * kMs, s.e.Update(kT + 150 * kMs));
    EXPECT_EQ(2u, s.cap.out.size());
    s.e.Update(kT + 200 * kMs);
    ASSERT_EQ(3u, s.cap.out.size());
    Head h;
    ASSERT_EQ(0, DecodeHead(s.cap.out[2].data(), s.cap.out[2].size(), &h));
    EXPECT_EQ(kData, h.type);
    EXPECT_EQ(440, h.length);
    EXPECT_EQ(2u, h.seq);
    EXPECT_EQ(0, memcmp(s.cap.out[2].data() + kHeadSize, data.data() + 2560, 440));
}

// SACK2 [7, 9] with 5..9 outstanding: 5 and 6 are marked and resent at the
// next round (60 ms on, not at their time-out), 7, 8 and 9 leave the list,
// and three new packets go out.
TEST(RdtEngine, Sack2MarksBelowRemovesRunAndClocksOutThree)
{
    Sender s;
    s.WritePackets(1100, kT);
    ASSERT_EQ(1000u, s.cap.seqs(kData).size());  // the initial window
    In(s.e, Packet(kDataAck2, 4), kT + 10 * kMs);
    EXPECT_EQ(1095u, s.e.listCount());
    s.cap.out.clear();

    In(s.e, Sack(7, 9), kT + 20 * kMs);
    EXPECT_EQ((std::vector<uint64_t>{1005, 1006, 1007}), s.cap.seqs(kData));  // 1000..1004 went for the ACK2
    EXPECT_EQ(1092u, s.e.listCount());
    EXPECT_LE(s.e.nextWaitMs(), 100u);
    s.cap.out.clear();

    EXPECT_EQ(kT + 60 * kMs, s.e.NextDeadline());
    s.e.Update(kT + 60 * kMs);
    EXPECT_EQ((std::vector<uint64_t>{5, 6}), s.cap.seqs(kData));
    EXPECT_EQ(827, s.e.window());  // each resend restarts the epoch at the window it left with
    EXPECT_EQ(2u, s.e.stats().epochs);
}

// Nothing acknowledged for longer than the time-out: the next round resends,
// and the window restarts at 827 of the 1000 those packets left with.
TEST(RdtEngine, TimeOutResendRestartsWindowAt827)
{
    Sender s;
    s.WritePackets(1100, kT);
    uint64_t now = kT;
    while (now < kT + 499 * kMs) now = s.e.Update(now);
    EXPECT_EQ(0u, s.e.stats().resent);
    s.cap.out.clear();
    while (s.e.stats().resent == 0 && now < kT + 2000 * kMs) now = s.e.Update(now);
    EXPECT_GE(now, kT + 500 * kMs);
    EXPECT_GT(s.e.stats().resent, 0u);
    EXPECT_EQ(827, s.e.window());
    EXPECT_EQ(0u, s.cap.seqs(kData).front());
}

TEST(RdtEngine, FirstRoundTripOf100msGivesTimeOut600000)
{
    Sender s;
    s.WritePackets(1, kT);
    In(s.e, Packet(kDataAck2, 0), kT + 100 * kMs);
    EXPECT_EQ(600000, s.e.rtt().rto);
    EXPECT_EQ(0u, s.e.listCount());
}

// The FIN leaves last: not while DATA is outstanding, whatever the rounds
// and resends, and at the first round once it is alone.
TEST(RdtEngine, FinLeavesOnlyAfterAllDataIsAcknowledged)
{
    Sender s;
    s.WritePackets(2, kT);
    s.e.QueueFin(kT);
    uint64_t now = kT;
    while (now < kT + 1500 * kMs) now = s.e.Update(now);
    EXPECT_GT(s.e.stats().resent, 0u);
    In(s.e, Packet(kDataAck2, 0), now);
    now = s.e.Update(now + 200 * kMs);
    EXPECT_TRUE(s.cap.seqs(kFin).empty());
    In(s.e, Packet(kDataAck2, 1), now);
    EXPECT_TRUE(s.cap.seqs(kFin).empty());
    s.e.Update(s.e.NextDeadline());
    ASSERT_EQ(1u, s.cap.seqs(kFin).size());
    EXPECT_EQ(kFinSeq, s.cap.seqs(kFin)[0]);
    EXPECT_EQ(kFin, s.cap.heads().back().type);

    In(s.e, Packet(kFinAck, kFinSeq), now + 300 * kMs);
    EXPECT_TRUE(s.e.RoundsShouldEnd());
    EXPECT_EQ(kNever, s.e.Update(now + 300 * kMs));
}

// Cumulative and selective acknowledgements for 0, 1, 3, 4, 5, then 2.
TEST(RdtEngine, ReceiverAcknowledgesInOrderAndRuns)
{
    Capture cap;
    Engine e(5, &cap);
    In(e, Packet(kHeartbeat, 0, 0, 33), kT);
    ASSERT_EQ(1u, cap.out.size());
    EXPECT_EQ(kHeartbeatAck, cap.heads()[0].type);
    EXPECT_EQ(33, cap.heads()[0].index);  // the heartbeat's own index, echoed
    cap.out.clear();

    for (uint64_t seq : {0, 1, 3, 4, 5, 2}) In(e, Packet(kData, seq, 100, 5), kT);
    std::vector<Head> hs = cap.heads();
    ASSERT_EQ(5u, hs.size());
    const uint8_t types[] = {kDataAck2, kDataAck2, kDataSack2, kDataSack2, kDataAck2};
    for (size_t i = 0; i < hs.size(); ++i) {
        EXPECT_EQ(types[i], hs[i].type) << i;
        EXPECT_EQ(33, hs[i].index) << i;
    }
    EXPECT_EQ(0u, hs[0].seq);
    EXPECT_EQ(1u, hs[1].seq);
    SackRun runs[kSackRunSlots];
    ASSERT_EQ(1u, DecodeSack2Runs(cap.out[2].data(), cap.out[2].size(), runs));
    EXPECT_EQ(3u, runs[0].first);
    EXPECT_EQ(4u, runs[0].last);
    ASSERT_EQ(1u, DecodeSack2Runs(cap.out[3].data(), cap.out[3].size(), runs));
    EXPECT_EQ(5u, runs[0].last);
    EXPECT_EQ(5u, hs[4].seq);

    std::vector<uint8_t> got(1000);
    ASSERT_EQ(600u, e.Read(got.data(), got.size()));
    for (uint64_t seq = 0; seq < 6; ++seq)
        EXPECT_EQ(0, memcmp(got.data() + seq * 100, Packet(kData, seq, 100).data() + kHeadSize, 100)) << seq;

    // A repeat is answered at once and leaves one acknowledgement pending for
    // the idle step.
    cap.out.clear();
    In(e, Packet(kData, 1, 100, 5), kT);
    e.Idle();
    e.Idle();
    EXPECT_EQ((std::vector<uint64_t>{5, 5}), cap.seqs(kDataAck2));
    EXPECT_EQ(1u, e.stats().duplicates);
}

TEST(RdtEngine, OldPeerGetsOneAcknowledgementPerPacket)
{
    Capture cap;
    Engine e(5, &cap);
    In(e, Packet(kHeartbeat, 0, 0, 33, 4), kT);
    cap.out.clear();
    for (uint64_t seq : {0, 2, 1}) In(e, Packet(kData, seq, 10, 5), kT);
    EXPECT_EQ((std::vector<uint64_t>{0, 2, 1}), cap.seqs(kDataAck));
    EXPECT_EQ(3u, cap.out.size());
}

// DATA far beyond what has been read is dropped unacknowledged (the peer
// sends it again); within the window it is kept and acknowledged.
TEST(RdtEngine, ReceiveListBoundedByTheWindow)
{
    Capture cap;
    Engine e(5, &cap);
    In(e, Packet(kHeartbeat, 0, 0, 33), kT);
    cap.out.clear();
    In(e, Packet(kData, kRecvWindow, 50, 5), kT);
    EXPECT_TRUE(cap.out.empty());
    EXPECT_EQ(1u, e.stats().beyondWindow);
    EXPECT_EQ(0u, e.recvQueueBytes());

    In(e, Packet(kData, kRecvWindow - 1, 50, 5), kT);
    EXPECT_EQ(50u, e.recvQueueBytes());
    e.Idle();  // a run of one goes out when the socket is idle
    ASSERT_EQ(1u, cap.out.size());
    SackRun runs[kSackRunSlots];
    ASSERT_EQ(1u, DecodeSack2Runs(cap.out[0].data(), cap.out[0].size(), runs));
    EXPECT_EQ(kRecvWindow - 1, runs[0].first);
    EXPECT_EQ(kRecvWindow - 1, runs[0].last);
}

// Packets in any order, some twice: the reads give the stream exactly.
TEST(RdtEngine, ShuffledArrivalReadsInOrder)
{
    Capture cap;
    Engine e(5, &cap);
    In(e, Packet(kHeartbeat, 0, 0, 33), kT);
    const uint64_t n = 3000;
    std::vector<uint64_t> order;
    for (uint64_t i = 0; i < n; ++i) order.push_back(i);
    std::mt19937_64 rng(7);
    std::shuffle(order.begin(), order.end(), rng);
    for (uint64_t i = 0; i < n; i += 10) order.push_back(order[i]);
    for (uint64_t seq : order) In(e, Packet(kData, seq, 1 + seq % 1280, 5), kT);
    EXPECT_EQ(n / 10, e.stats().duplicates);
    EXPECT_EQ(n - 1, cap.seqs(kDataAck2).back());

    std::vector<uint8_t> buf(700);
    uint64_t seq = 0, off = 0;
    size_t got;
    while ((got = e.Read(buf.data(), buf.size())) > 0) {
        for (size_t i = 0; i < got; ++i) {
            size_t len = 1 + seq % 1280;
            ASSERT_EQ(static_cast<uint8_t>(seq * 31 + off), buf[i]) << "seq " << seq;
            if (++off == len) {
                ++seq;
                off = 0;
            }
        }
    }
    EXPECT_EQ(n, seq);
    EXPECT_EQ(0u, e.recvQueueBytes());
}

// Once the peer's index is known, a heartbeat with another index is dropped;
// a heartbeat carrying the leftover index of the record's previous channel
// teaches nothing but is still answered.
TEST(RdtEngine, HeartbeatIndexRules)
{
    Capture cap;
    Engine e(5, &cap);
    In(e, Packet(kHeartbeat, 0, 0, 9), kT);
    EXPECT_TRUE(e.state().remoteIndexKnown);
    EXPECT_EQ(9, e.state().remoteIndex);
    cap.out.clear();
    In(e, Packet(kHeartbeat, 0, 0, 8, 4), kT);
    EXPECT_TRUE(cap.out.empty());
    EXPECT_EQ(5, e.state().peerVersion);

    Capture cap2;
    Engine f(6, &cap2);
    f.SetLeftoverIndex(9);
    In(f, Packet(kHeartbeat, 0, 0, 9), kT);
    EXPECT_FALSE(f.state().remoteIndexKnown);
    EXPECT_EQ(1u, cap2.seqs(kHeartbeatAck).size());
    In(f, Packet(kHeartbeat, 0, 0, 10), kT);
    EXPECT_TRUE(f.state().remoteIndexKnown);
    EXPECT_EQ(10, f.state().remoteIndex);
}

// Fields that do not fit the packet are dropped and counted; nothing of the
// send list or the stream changes.
TEST(RdtEngine, MalformedFieldsAreDropped)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> packet;
    };
    std::vector<uint8_t> longer = Packet(kData, 0, 100, 5);
    longer[6] = 101;  // length beyond the bytes received
    std::vector<uint8_t> empty = Packet(kData, 0, 0, 5);
    std::vector<uint8_t> huge = Packet(kData, 0, 1281, 5);
    std::vector<Case> cases = {
        {"length beyond packet", longer},
        {"empty data", empty},
        {"data above 1280", huge},
        {"data seq low word beyond span", Packet(kData, 0xF0000001ull, 10, 5)},
        {"data with the fin's seq", Packet(kData, kFinSeq, 10, 5)},
        {"ack2 seq low word beyond span", Packet(kDataAck2, 0x1FFFFFFFFull)},
        {"ack2 of the fin's seq", Packet(kDataAck2, kFinSeq)},
        {"sack run reversed", Sack(9, 7)},
    };
    for (const Case &c : cases) {
        Sender s;
        In(s.e, Packet(kHeartbeat, 0, 0, 33), kT);
        s.WritePackets(3, kT);
        s.cap.out.clear();
        In(s.e, c.packet, kT + kMs);
        EXPECT_EQ(1u, s.e.stats().malformed) << c.name;
        EXPECT_EQ(3u, s.e.listCount()) << c.name;
        EXPECT_EQ(0u, s.e.recvQueueBytes()) << c.name;
        EXPECT_TRUE(s.cap.out.empty()) << c.name;
    }
}

// A whole stream over an impaired link, then the FIN handshake.
TEST(RdtEngine, StreamOverImpairedLinkThenFin)
{
    struct Case {
        const char *name;
        netmover::LinkSpec link;
    };
    netmover::LinkSpec clean;
    clean.delayMs = 5;
    netmover::LinkSpec rough;
    rough.delayMs = 20;
    rough.loss = 0.03;
    rough.reorder = 0.1;
    rough.duplicate = 0.01;
    for (const Case &c : {Case{"clean", clean}, Case{"loss, reordering, duplication", rough}}) {
        rdttest::EngineSim sim(c.link, 5);
        ASSERT_TRUE(sim.Handshake()) << c.name;
        Engine &a = *sim.a().engine;
        Engine &b = *sim.b().engine;
        const uint64_t total = 2u << 20;
        uint64_t written = 0, read = 0;
        bool intact = true;
        std::vector<uint8_t> chunk(50000), buf(30000);
        bool done = sim.RunUntil(
            [&] {
                while (written < total && a.sendListBytes() <= 1048576) {
                    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - written));
                    for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>((written + i) * 13 >> 3);
                    a.Write(chunk.data(), n, sim.now());
                    written += n;
                    if (written == total) a.QueueFin(sim.now());
                }
                size_t got;
                while ((got = b.Read(buf.data(), buf.size())) > 0) {
                    for (size_t i = 0; i < got; ++i)
                        intact = intact && buf[i] == static_cast<uint8_t>((read + i) * 13 >> 3);
                    read += got;
                }
                return read == total && b.state().finReceived && a.RoundsShouldEnd();
            },
            600000000);
        EXPECT_TRUE(done) << c.name << ": read " << read;
        EXPECT_TRUE(intact) << c.name;
        EXPECT_TRUE(a.state().finished || a.state().stop) << c.name;
        EXPECT_EQ(0u, a.listCount()) << c.name;
    }
}
