// The RDT calls over a fake session layer in one process: both ends of a
// channel, or one end against a scripted peer. Time limits here only end a
// hang; every wait is decided by an event.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "fake_session.h"
#include "rdt_api.h"
#include "rdt_internal.h"
#include "rdt_packet.h"
#include "rdt_stream.h"
#include "wait.h"

using rdttest::FakeSessions;
using rdttest::Verdict;
using rdttest::Wire;

namespace {

const int kHang = 20000;  // ms: ends a hang, never reached by a passing test

template <class T>
bool Ready(std::future<T> &f, int ms = kHang)
{
    return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

std::vector<uint8_t> Packet(uint8_t type, uint64_t seq, size_t payload, uint8_t index)
{
    std::vector<uint8_t> p(rdt::kHeadSize + payload, 0x42);
    rdt::Head h;
    h.type = type;
    h.length = static_cast<uint16_t>(payload);
    h.seq = seq;
    h.index = index;
    rdt::EncodeHead(p.data(), p.size(), h);
    return p;
}

bool IsType(const std::vector<uint8_t> &p, uint8_t type) { return p.size() >= rdt::kHeadSize && p[4] == type; }

rdt::ChannelProbe Probe(int id)
{
    rdt::ChannelProbe p;
    EXPECT_TRUE(rdt::ProbeChannel(id, &p));
    return p;
}

class RdtApi : public ::testing::Test {
protected:
    FakeSessions &fake = FakeSessions::Get();

    void SetUp() override { Begin(128, netmover::LinkSpec()); }

    void Begin(int channels, const netmover::LinkSpec &link, const rdt::SessionPort *port = FakeSessions::Port())
    {
        for (int id = 0; id < 256; ++id) RDT_Abort(id);
        RDT_DeInitialize();
        fake.Start(1, link, 3);
        rdt::SetSessionPort(port);
        RDT_Set_Max_Channel_Number(channels);
        ASSERT_EQ(channels, RDT_Initialize());
    }

    void TearDown() override
    {
        for (int id = 0; id < 256; ++id) RDT_Abort(id);
        RDT_DeInitialize();
        RDT_Set_Max_Channel_Number(128);
        fake.Stop();
    }

    // Both ends of session 0/1 on one channel: (id at sid 0, id at sid 1).
    std::pair<int, int> OpenPair(uint8_t channel)
    {
        auto b = std::async(std::launch::async, [channel] { return RDT_Create(1, kHang, channel); });
        int a = RDT_Create(0, kHang, channel);
        EXPECT_TRUE(Ready(b));
        return {a, b.get()};
    }

    // sid 0 against an auto peer at sid 1 that answers heartbeats with index.
    int OpenAgainstPeer(uint8_t channel, uint8_t index)
    {
        fake.AutoPeer(1, channel, index);
        return RDT_Create(0, kHang, channel);
    }

    // The index byte of the DATA that sid 0 writes next.
    int NextDataIndex(int id)
    {
        fake.KeepLog(true);
        fake.ClearLog();
        EXPECT_EQ(3, RDT_Write(id, "abc", 3));
        EXPECT_EQ(0, RDT_Flush(id));
        int index = -1;
        // Another thread may be the one writing it out.
        cms::test::WaitFor(
            [&] {
                for (const Wire &w : fake.Log())
                    if (w.from == 0 && w.type() == rdt::kData) index = w.index();
                return index >= 0;
            },
            kHang, 2);
        return index;
    }
};

}  // namespace

TEST_F(RdtApi, CallErrorsWithoutAChannel)
{
    char buf[8];
    EXPECT_EQ(RDT_ER_ALREADY_INITIALIZED, RDT_Initialize());
    EXPECT_EQ(0x03010200, RDT_GetRDTApiVer());
    struct Case {
        const char *call;
        int got;
        int want;
    } cases[] = {
        {"write id 128", RDT_Write(128, "x", 1), RDT_ER_INVALID_RDT_ID},
        {"write id -1", RDT_Write(-1, "x", 1), RDT_ER_INVALID_RDT_ID},
        {"read id 128", RDT_Read(128, buf, 8, 0), RDT_ER_INVALID_RDT_ID},
        {"destroy unused id", RDT_Destroy(3), RDT_ER_INVALID_RDT_ID},
        {"status id 128", RDT_Status_Check(128, nullptr), RDT_ER_INVALID_RDT_ID},
        {"create negative session", RDT_Create(-1, 100, 1), -14},
        {"create exit negative session", RDT_Create_Exit(-1, 1), RDT_ER_INVALID_ARG},
        {"create exit channel 32", RDT_Create_Exit(0, 32), RDT_ER_INVALID_ARG},
        {"create exit, no channel", RDT_Create_Exit(0, 1), RDT_ER_INVALID_RDT_ID},
        {"deinitialise", RDT_DeInitialize(), 0},
        {"deinitialise twice", RDT_DeInitialize(), RDT_ER_NOT_INITIALIZED},
        {"write uninitialised", RDT_Write(0, "x", 1), RDT_ER_NOT_INITIALIZED},
        {"create uninitialised", RDT_Create(0, 100, 1), RDT_ER_NOT_INITIALIZED},
        {"create exit uninitialised", RDT_Create_Exit(0, 1), RDT_ER_INVALID_RDT_ID},
    };
    for (const Case &c : cases) EXPECT_EQ(c.want, c.got) << c.call;
}

// 2 MiB in random write and read sizes over loss, reordering and duplication;
// the writer's RDT_Destroy ends the reader's stream with -10009.
TEST_F(RdtApi, StreamOverImpairedLinkEndsWithPeerFinished)
{
    netmover::LinkSpec link;
    link.delayMs = 5;
    link.loss = 0.02;
    link.reorder = 0.1;
    link.duplicate = 0.01;
    Begin(128, link);
    auto ids = OpenPair(1);
    ASSERT_GE(ids.first, 0);
    ASSERT_GE(ids.second, 0);
    const uint64_t total = 2u << 20;
    auto sink =
        std::async(std::launch::async, [&] { return rdtpeer::Sink(ids.second, 77, 5000, 1000, 5, kHang / 1000); });
    rdtpeer::StreamResult src = rdtpeer::Source(ids.first, 77, total, 20000, 9);
    EXPECT_EQ("", src.error);
    auto destroyed = std::async(std::launch::async, [&] { return RDT_Destroy(ids.first); });
    ASSERT_TRUE(Ready(sink, 3 * kHang));
    rdtpeer::StreamResult got = sink.get();
    EXPECT_TRUE(got.intact) << got.error;
    EXPECT_EQ(total, got.bytes);
    EXPECT_EQ(RDT_ER_PEER_FINISHED, got.endCode);
    ASSERT_TRUE(Ready(destroyed));
    EXPECT_EQ(0, destroyed.get());
    EXPECT_EQ(0, RDT_Destroy(ids.second));
    EXPECT_EQ(0, RDT_DeInitialize());
}

TEST_F(RdtApi, DeinitialiseWithAChannelOpenKeepsEverything)
{
    auto ids = OpenPair(1);
    EXPECT_EQ(RDT_ER_CHANNEL_OPEN, RDT_DeInitialize());
    EXPECT_EQ(5, RDT_Write(ids.first, "hello", 5));
    EXPECT_EQ(0, RDT_Flush(ids.first));
    char buf[16];
    EXPECT_EQ(5, RDT_Read(ids.second, buf, sizeof buf, kHang));
    EXPECT_EQ(0, memcmp(buf, "hello", 5));
}

// RDT_Create waiting without limit ends with -10015 by RDT_Create_Exit, which
// also tells the peer; a session closed by this side ends it with the
// session's code.
TEST_F(RdtApi, WaitingCreateEndsByCreateExitOrSessionClose)
{
    fake.Listen(1, 1);
    auto created = std::async(std::launch::async, [] { return RDT_Create(0, 0, 1); });
    ASSERT_TRUE(fake.WaitInbox(
        1, 1, [](const std::vector<uint8_t> &p) { return IsType(p, rdt::kHeartbeat); }, kHang));
    EXPECT_EQ(0, RDT_Create_Exit(0, 1));
    ASSERT_TRUE(Ready(created));
    EXPECT_EQ(RDT_ER_CREATE_EXITED, created.get());
    EXPECT_TRUE(fake.WaitInbox(
        1, 1, [](const std::vector<uint8_t> &p) { return IsType(p, rdt::kExit); }, kHang));
    EXPECT_TRUE(fake.WaitInbox(
        1, 1, [](const std::vector<uint8_t> &p) { return IsType(p, rdt::kQuit); }, kHang));
    EXPECT_EQ(RDT_ER_INVALID_RDT_ID, RDT_Create_Exit(0, 1));  // the record is free again

    fake.TakeInbox(1, 1);
    created = std::async(std::launch::async, [] { return RDT_Create(0, 0, 1); });
    ASSERT_TRUE(fake.WaitInbox(
        1, 1, [](const std::vector<uint8_t> &p) { return IsType(p, rdt::kHeartbeat); }, kHang));
    fake.CloseSession(0);
    ASSERT_TRUE(Ready(created));
    EXPECT_EQ(-14, created.get());
    EXPECT_EQ(0, RDT_DeInitialize());
}

// The table is searched whole for the session channel, not only up to the
// first free record.
TEST_F(RdtApi, ChannelInUseFoundWhereverItLies)
{
    Begin(3, netmover::LinkSpec());
    int a = OpenAgainstPeer(1, 9);
    int b = OpenAgainstPeer(2, 9);
    int c = OpenAgainstPeer(3, 9);
    ASSERT_EQ(0, a);
    ASSERT_EQ(1, b);
    ASSERT_EQ(2, c);
    EXPECT_EQ(0, RDT_Abort(a));  // record 0 is free and comes first in the search
    EXPECT_EQ(RDT_ER_CHANNEL_IN_USE, RDT_Create(0, 100, 2));
    EXPECT_EQ(RDT_ER_CHANNEL_IN_USE, RDT_Create(0, 100, 3));
    EXPECT_EQ(0, OpenAgainstPeer(1, 9));
    EXPECT_EQ(RDT_ER_EXCEED_MAX_CHANNEL, RDT_Create(0, 100, 4));
}

// A session error arrives without a packet; it reaches the channel it was
// given for, wakes its reader at once, and leaves the other channel alone.
TEST_F(RdtApi, SessionErrorReachesItsChannel)
{
    auto one = OpenPair(1);
    auto two = OpenPair(2);
    auto reading = std::async(std::launch::async, [&] {
        char buf[100];
        return RDT_Read(one.first, buf, sizeof buf, 60000);
    });
    ASSERT_TRUE(cms::test::WaitFor([&] { return Probe(one.first).waiters == 1; }, kHang, 2));
    fake.DeliverError(0, 1, -23);
    ASSERT_TRUE(Ready(reading));
    EXPECT_EQ(-23, reading.get());
    EXPECT_EQ(-23, RDT_Write(one.first, "x", 1));

    EXPECT_EQ(4, RDT_Write(two.second, "ping", 4));
    EXPECT_EQ(0, RDT_Flush(two.second));
    char buf[8];
    EXPECT_EQ(4, RDT_Read(two.first, buf, sizeof buf, kHang));
}

// With the acknowledgements held back, a writer blocked on a full send list
// sleeps once, through resend rounds, and wakes when they come.
TEST_F(RdtApi, BlockedWriterWakesOnAcknowledgements)
{
    auto ids = OpenPair(1);
    fake.SetScript([](const Wire &w) { return w.from == 1 ? Verdict::Hold : Verdict::Pass; });
    std::vector<char> big(1100 * 1280, 'w');  // more than 1 MiB in whole packets
    EXPECT_EQ(1100 * 1280, RDT_Write(ids.first, big.data(), static_cast<int>(big.size())));
    auto writing = std::async(std::launch::async, [&] { return RDT_Write(ids.first, "tail", 4); });
    ASSERT_TRUE(cms::test::WaitFor([&] { return Probe(ids.first).writeWaits == 1; }, kHang, 5));
    ASSERT_TRUE(cms::test::WaitFor([&] { return Probe(ids.first).stats.resent > 0; }, kHang, 5));
    EXPECT_EQ(std::future_status::timeout, writing.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(1u, Probe(ids.first).writeWaits);  // no waking in steps while nothing came
    fake.SetScript(nullptr);
    fake.ReleaseHeld();
    ASSERT_TRUE(Ready(writing));
    EXPECT_EQ(4, writing.get());
}

// A session write that answers 0 is tried again, a bounded number of times,
// without RDT's lock: other calls go on while a write waits in the session.
TEST_F(RdtApi, SendAnsweringZeroRetriedBoundedWithoutTheLock)
{
    auto ids = OpenPair(1);
    fake.KeepLog(true);
    char buf[2048];
    // Tries of DATA `seq` written by sid 0, answered 0 or not.
    auto tries = [&](uint64_t seq) {
        int n = 0;
        for (const Wire &w : fake.Log()) n += w.from == 0 && w.type() == rdt::kData && w.bytes[8] == seq;
        return n;
    };

    fake.AnswerZero(0, 5);
    EXPECT_EQ(1000, RDT_Write(ids.first, std::string(1000, 'a').c_str(), 1000));
    EXPECT_EQ(0, RDT_Flush(ids.first));
    EXPECT_EQ(1000, RDT_Read(ids.second, buf, sizeof buf, kHang));
    // Six tries with fewer than five resends: the session write was tried again.
    EXPECT_GE(tries(0), 6);
    EXPECT_LT(Probe(ids.first).stats.resent, 5u);

    fake.AnswerZero(0, 1000000);
    EXPECT_EQ(500, RDT_Write(ids.first, std::string(500, 'b').c_str(), 500));
    EXPECT_EQ(0, RDT_Flush(ids.first));
    // Given up after its tries: the packet counts as lost and its resend comes.
    ASSERT_TRUE(cms::test::WaitFor([&] { return Probe(ids.first).stats.resent > 0; }, kHang, 5));
    int tried = tries(1);
    uint64_t sends = Probe(ids.first).stats.resent + 1;  // read after the tries: an upper bound
    EXPECT_LE(tried, static_cast<int>(sends) * (rdt::kZeroRetries + 1));
    fake.AnswerZero(0, 0);
    EXPECT_EQ(500, RDT_Read(ids.second, buf, sizeof buf, kHang));

    fake.GateWrites(0, true);
    auto writing = std::async(std::launch::async, [&] {
        RDT_Write(ids.first, "gate", 4);
        return RDT_Flush(ids.first);
    });
    ASSERT_TRUE(fake.WaitWriteAtGate(0, kHang));
    auto others = std::async(std::launch::async, [&] {
        st_RDT_Status st;
        char none[8];
        return RDT_Status_Check(ids.first, &st) == 0 && RDT_Read(ids.second, none, sizeof none, 0) == RDT_ER_TIMEOUT;
    });
    bool went = Ready(others);
    fake.GateWrites(0, false);
    ASSERT_TRUE(went) << "a call waited for the session write";
    EXPECT_TRUE(others.get());
    ASSERT_TRUE(Ready(writing));
    EXPECT_EQ(4, RDT_Read(ids.second, buf, sizeof buf, kHang));
}

// A session layer that can wait for room is waited on before each new try,
// for the session written and no longer than one try's share of the bound.
TEST_F(RdtApi, SendAnsweringZeroWaitsForRoomBeforeTryingAgain)
{
    Begin(128, netmover::LinkSpec(), FakeSessions::PortWaitingForRoom());
    auto ids = OpenPair(1);
    char buf[16];
    fake.AnswerZero(0, 5);
    EXPECT_EQ(4, RDT_Write(ids.first, "room", 4));
    EXPECT_EQ(0, RDT_Flush(ids.first));
    EXPECT_EQ(4, RDT_Read(ids.second, buf, sizeof buf, kHang));
    ASSERT_TRUE(cms::test::WaitFor([&] { return !fake.Waits().empty(); }, kHang, 5));
    for (const auto &w : fake.Waits()) {
        EXPECT_EQ(0, w.first);
        EXPECT_EQ(rdt::kZeroRetryWaitUs, w.second);
    }
}

// A record keeps the peer's index of its previous channel to spot leftovers
// of it, but only on that same session: a new session on the same id learns
// the peer's index even when it is the same number.
TEST_F(RdtApi, NewSessionLearnsPeerIndexEqualToTheLeftover)
{
    Begin(1, netmover::LinkSpec());
    int id = OpenAgainstPeer(1, 9);
    ASSERT_EQ(0, id);
    EXPECT_EQ(9, NextDataIndex(id));
    EXPECT_EQ(0, RDT_Abort(id));

    ASSERT_EQ(0, OpenAgainstPeer(1, 9));  // same session: taken for a leftover
    EXPECT_FALSE(Probe(0).state.remoteIndexKnown);
    EXPECT_EQ(0, NextDataIndex(0));
    EXPECT_EQ(0, RDT_Abort(0));

    fake.NewSession(0);
    ASSERT_EQ(0, OpenAgainstPeer(1, 9));
    EXPECT_TRUE(Probe(0).state.remoteIndexKnown);
    EXPECT_EQ(9, NextDataIndex(0));
}

// Packets carrying another channel's index are dropped; so is a heartbeat
// with an index other than the one learnt.
TEST_F(RdtApi, IndexMismatchDropped)
{
    int id = OpenAgainstPeer(1, 9);
    ASSERT_GE(id, 0);
    uint8_t own = Probe(id).specificId;
    fake.TakeInbox(1, 1);
    fake.Send(1, 1, Packet(rdt::kData, 0, 10, static_cast<uint8_t>(own + 1)));
    fake.Send(1, 1, Packet(rdt::kHeartbeat, 0, 0, 8));
    fake.Send(1, 1, Packet(rdt::kData, 1, 20, own));
    // 1 arrived (its run is acknowledged when the socket goes idle) and waits for 0.
    ASSERT_TRUE(fake.WaitInbox(
        1, 1, [](const std::vector<uint8_t> &p) { return IsType(p, rdt::kDataSack2); }, kHang));
    char buf[64];
    EXPECT_EQ(RDT_ER_TIMEOUT, RDT_Read(id, buf, sizeof buf, 0));
    fake.Send(1, 1, Packet(rdt::kData, 0, 10, own));
    EXPECT_EQ(30, RDT_Read(id, buf, sizeof buf, kHang));
    ASSERT_TRUE(fake.WaitInbox(
        1, 1, [](const std::vector<uint8_t> &p) { return IsType(p, rdt::kDataAck2) && p[8] == 1; }, kHang));
    for (const auto &p : fake.TakeInbox(1, 1)) {
        EXPECT_FALSE(IsType(p, rdt::kHeartbeatAck) && p[17] == 8) << "heartbeat with index 8 answered";
        if (IsType(p, rdt::kDataAck2)) {
            EXPECT_NE(0, p[8]) << "the packet with the wrong index was acknowledged";
        }
    }
}

// Below session protocol version 6 the handshake ends at the first packet
// from the peer; from 6 on it needs the heartbeats.
TEST_F(RdtApi, OldSessionsHandshakeOnAnyPacket)
{
    struct Case {
        int version;
        int want;
    } cases[] = {{5, 0}, {0x11, RDT_ER_TIMEOUT}};
    for (const Case &c : cases) {
        fake.SetRemoteVersion(0, c.version);
        fake.Listen(1, 1);
        auto created = std::async(std::launch::async, [] { return RDT_Create(0, 1000, 1); });
        ASSERT_TRUE(fake.WaitInbox(
            1, 1, [](const std::vector<uint8_t> &p) { return IsType(p, rdt::kHeartbeat); }, kHang));
        fake.Send(1, 1, Packet(rdt::kData, 0, 10, 0));
        ASSERT_TRUE(Ready(created));
        int id = created.get();
        if (c.want == 0) {
            EXPECT_GE(id, 0) << c.version;
            EXPECT_EQ(0, RDT_Abort(id));
        } else {
            EXPECT_EQ(c.want, id) << c.version;
        }
        fake.TakeInbox(1, 1);
    }
}

TEST_F(RdtApi, PeerAbortEndsReadsAndDestroy)
{
    auto ids = OpenPair(1);
    auto reading = std::async(std::launch::async, [&] {
        char buf[16];
        return RDT_Read(ids.second, buf, sizeof buf, 60000);
    });
    EXPECT_EQ(0, RDT_Abort(ids.first));
    ASSERT_TRUE(Ready(reading));
    EXPECT_EQ(RDT_ER_PEER_ABORTED, reading.get());
    EXPECT_EQ(RDT_ER_INVALID_RDT_ID, RDT_Write(ids.second, "x", 1));  // closed by the abort
    EXPECT_EQ(RDT_ER_PEER_ABORTED, RDT_Destroy(ids.second));
}

// The window floor is shared by the channels open now, not by every channel
// ever made; both ends of the fixture's channels count, as they share a table.
TEST_F(RdtApi, WindowFloorSharedByChannelsInUse)
{
    st_RDT_PrivateStatus st = {};
    for (int round = 0; round < 3; ++round) {
        auto ids = OpenPair(1);
        EXPECT_EQ(2u, Probe(ids.first).channelShare);
        if (round == 0) {
            EXPECT_EQ(0, RDT_Private_Status_Check(rdt::kPrivateGuard, ids.first, &st));
        }
        EXPECT_EQ(0, RDT_Abort(ids.first));
        RDT_Destroy(ids.second);
    }
    auto ids = OpenPair(1);
    EXPECT_EQ(2u, Probe(ids.first).channelShare);
    const unsigned short first = st.TotalChannels;  // counts every channel made in this process
    st = st_RDT_PrivateStatus{};
    EXPECT_EQ(0, RDT_Private_Status_Check(rdt::kPrivateGuard ^ 1, ids.first, &st));
    EXPECT_EQ(0, st.TotalChannels);  // a wrong guard leaves the record untouched
    EXPECT_EQ(0, RDT_Private_Status_Check(rdt::kPrivateGuard, ids.first, &st));
    EXPECT_EQ(first + 6, st.TotalChannels);
    EXPECT_EQ(1000, st.CongestionWindow);
}

// Mutated packets of every type straight into the receive callback: no
// fault, and the channel can still be ended.
TEST_F(RdtApi, MutationLoopOverReceiveCallback)
{
    int id = OpenAgainstPeer(1, 9);
    ASSERT_GE(id, 0);
    uint8_t own = Probe(id).specificId;
    std::vector<char> data(40000, 'm');
    EXPECT_EQ(40000, RDT_Write(id, data.data(), static_cast<int>(data.size())));

    std::vector<std::vector<uint8_t>> seeds;
    const uint8_t benign[] = {rdt::kHeartbeat, rdt::kHeartbeatAck, rdt::kData,   rdt::kDataUrgent, rdt::kDataAck,
                              rdt::kUrgentAck, rdt::kDataAck2,     rdt::kFinAck, rdt::kAbortAck};
    for (uint8_t t : benign)
        for (uint64_t seq : {0ull, 3ull, 30ull, 0xF0000000ull})
            seeds.push_back(Packet(t, seq, t == rdt::kData || t == rdt::kDataUrgent ? 700 : 0, own));
    for (uint32_t count : {1u, 4u, 9u, 0xFFFFFFFFu}) {
        std::vector<uint8_t> s(92);
        rdt::Head h;
        h.index = own;
        rdt::EncodeSack2(s.data(), s.size(), h, rdt::SackRun{2, 20});
        s[24] = static_cast<uint8_t>(count);
        s[27] = static_cast<uint8_t>(count >> 24);
        seeds.push_back(s);
    }
    const uint8_t ending[] = {rdt::kFin, rdt::kQuit, rdt::kAbort, rdt::kExit};

    std::mt19937_64 rng(2024);
    for (int i = 0; i < 30000; ++i) {
        std::vector<uint8_t> p = seeds[rng() % seeds.size()];
        if (i > 25000 && rng() % 50 == 0) p = Packet(ending[rng() % 4], rng() % 4, 0, own);
        switch (rng() % 5) {
        case 0: p.resize(rng() % 1400); break;
        case 1: p[4 % p.size()] = static_cast<uint8_t>(rng()); break;
        case 2:
            if (p.size() >= 8) {
                p[6] = static_cast<uint8_t>(rng());
                p[7] = static_cast<uint8_t>(rng() % 8);
            }
            break;
        default: break;
        }
        for (int flips = static_cast<int>(rng() % 4); flips > 0 && !p.empty(); --flips)
            p[rng() % p.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        int status = rng() % 200 == 0 ? -22 : 0;
        fake.CallRecv(0, 1, p.empty() ? nullptr : p.data(), static_cast<int>(p.size()), status);
    }
    st_RDT_Status st;
    int rc = RDT_Status_Check(id, &st);
    EXPECT_TRUE(rc == 0 || rc == RDT_ER_CHANNEL_CLOSED) << rc;
    rc = RDT_Abort(id);
    EXPECT_TRUE(rc == 0 || rc == RDT_ER_PEER_ABORTED) << rc;
    EXPECT_EQ(0, RDT_DeInitialize());
}
