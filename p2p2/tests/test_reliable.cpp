// Reliable session messages against a bare UDP peer: ordering, resends,
// acknowledgements, the queue's limit and abort.

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "byte_io.h"
#include "raw_peer.h"
#include "wait.h"
#include "zentoa_p2p.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_reliance.h"
#include "zt2_test_hooks.h"

namespace {

using cms::test::WaitFor;
using zt2test::RawPeer;
using zt2test::RxMessage;
using namespace zolt2;

// Each test starts a fresh library and aims the bare peer at the library's UDP port, which is
// known only after ZOLT_Initialize2 succeeds; TearDown undoes the start even after a failed
// assertion.
class Reliable : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, ZOLT_Initialize2(0));
        peer_.target(zt2_test_LocalPort());
    }
    void TearDown() override { ZOLT_DeInitialize(); }

    // The session is pointed at the bare peer's port, so the library's reliable sends and
    // acknowledgements reach `peer_`; a negative sid fails the test but is still returned.
    int adopt(ZoltTestSession t = ZoltTestSession())
    {
        t.peer_port = peer_.port();
        int sid = zt2_test_AdoptSession(t);
        EXPECT_GE(sid, 0);
        return sid;
    }

    // A reliable message of the peer (a device) to this client.
    void sendReliable(uint32_t seq, uint8_t kind, const std::string &data = "", uint8_t channel = 0)
    {
        // The peer plays the device, so it sends device-to-client type and route; the library
        // answers with client-to-device packets, which nextReliable waits for.
        ReliableHeader h{MSG_P2P_PACKET_D2C, ZOLT_ROUTE_D2C, 0x3344, 0, channel, false};
        zolt2::Reliable m;
        m.seq = seq;
        // nextReliable expects the library's own messages to carry this same w0.
        m.w0 = 0x11223344;
        m.w1 = 0x55667788;
        // Kind 0 carries data; the tests send kind 1 to acknowledge the library's message with the
        // same sequence.
        m.kind = kind;
        uint8_t msg[ZOLT_MESSAGE_MAX];
        int n = EncodeReliable(msg, sizeof msg, h, m, reinterpret_cast<const uint8_t *>(data.data()), data.size());
        peer_.Send(msg, (size_t)n);
    }

    // The next reliable message from the library: (sequence, kind, data).
    bool nextReliable(uint32_t *seq, uint8_t *kind, std::string *data = nullptr, int ms = 3000)
    {
        RxMessage m;
        for (;;) {
            // Non-reliable client-to-device packets are skipped; a time-out or an undecodable
            // reliable packet ends the wait with false.
            if (!peer_.ReceiveType(&m, {MSG_P2P_PACKET_C2D}, ms)) return false;
            if (!(m.h.flags & ZOLT_HF_RELIABLE)) continue;
            zolt2::Reliable r;
            const uint8_t *d;
            size_t len;
            // The extended flag of the header selects the payload layout that DecodeReliable
            // reads.
            if (DecodeReliable(m.payload(), m.h.length, (m.h.flags & ZOLT_HF_EXTENDED) != 0, r, &d, &len) != 0)
                return false;
            EXPECT_EQ(0x11223344u, r.w0);
            *seq = r.seq;
            *kind = r.kind;
            if (data) data->assign(reinterpret_cast<const char *>(d), len);
            return true;
        }
    }

    RawPeer peer_;
};

TEST_F(Reliable, MessagesArrivingOutOfOrderAreReadInOrderAndEachAcknowledged)
{
    int sid = adopt();
    sendReliable(0, 0, "zero");
    sendReliable(2, 0, "two");
    sendReliable(1, 0, "one");
    std::vector<std::string> read;
    char buf[32];
    for (int i = 0; i < 3; ++i) {
        // Sequence 2 arrives before 1; the library holds it back, so the reads come out as zero,
        // one, two.
        int n = ZOLT_Session_Read(sid, buf, sizeof buf, 3000, 0);
        ASSERT_GT(n, 0);
        read.emplace_back(buf, (size_t)n);
    }
    EXPECT_EQ((std::vector<std::string>{"zero", "one", "two"}), read);
    std::multiset<uint32_t> acked;
    uint32_t seq;
    uint8_t kind;
    // Acknowledgements may come in any order, hence a multiset; stopping at three avoids waiting
    // out the time-out.
    while (acked.size() < 3 && nextReliable(&seq, &kind)) {
        EXPECT_EQ(1, kind);
        acked.insert(seq);
    }
    EXPECT_EQ((std::multiset<uint32_t>{0, 1, 2}), acked);
    // A resend of a delivered message is acknowledged again, not read again.
    sendReliable(1, 0, "one");
    ASSERT_TRUE(nextReliable(&seq, &kind));
    EXPECT_EQ(1u, seq);
    // A zero-wait read returns 0: the resent copy was not queued for reading again.
    EXPECT_EQ(0, ZOLT_Session_Read(sid, buf, sizeof buf, 0, 0));
}

TEST_F(Reliable, UnacknowledgedMessagesAreResentUntilAcknowledged)
{
    int sid = adopt();
    // send_runs counts the send task's runs on channel 0; it is read under the session lock
    // because that task updates it.
    auto runs = [sid] {
        ZoltSessionGuard g;
        return zolt_Record(sid)->reliance[0]->send_runs;
    };
    ASSERT_EQ(0, ZOLT_Session_Write_Reliable_NB(sid, "hello", 5, 0));
    // 0 means the message is still waiting for its acknowledgement.
    EXPECT_EQ(0, ZOLT_Reliable_All_MSG_Is_Sent(sid, 0));
    // A reader held up by a busy host may read sends late, never before the
    // run that sent them: the n-th copy comes after n runs, not in a flood.
    std::vector<uint32_t> after;
    uint32_t seq;
    uint8_t kind;
    std::string data;
    while (after.size() < 4 && nextReliable(&seq, &kind, &data)) {
        EXPECT_EQ(0u, seq);
        EXPECT_EQ(0, kind);
        EXPECT_EQ("hello", data);
        after.push_back(runs());
    }
    ASSERT_EQ(4u, after.size());
    // For example, the third copy (index 2) must be seen only once send_runs is at least 3.
    for (size_t i = 0; i < after.size(); ++i) EXPECT_GE(after[i], i + 1) << "copy " << i;
    // Acknowledging sequence 0 empties the queue; Drain drops copies sent before the
    // acknowledgement, so 300 ms of quiet shows the resends stopped.
    sendReliable(0, 1);
    EXPECT_TRUE(WaitFor([&] { return ZOLT_Reliable_All_MSG_Is_Sent(sid, 0) == 1; }, 5000, 5));
    peer_.Drain();
    EXPECT_FALSE(nextReliable(&seq, &kind, nullptr, 300));
}

TEST_F(Reliable, TheTwentyFirstWaitingMessageIsRefused)
{
    int sid = adopt();
    // Twenty messages fill the queue; the twenty-first is refused until acknowledgements free
    // space.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(0, ZOLT_Session_Write_Reliable_NB(sid, "m", 1, 0)) << i;
    EXPECT_EQ(ZOLT_ER_RELIABLE_QUEUE_FULL, ZOLT_Session_Write_Reliable_NB(sid, "m", 1, 0));
    // The library numbers its messages from 0, so acknowledging 0 to 19 clears every one.
    for (uint32_t i = 0; i < 20; ++i) sendReliable(i, 1);
    EXPECT_TRUE(WaitFor([&] { return ZOLT_Reliable_All_MSG_Is_Sent(sid, 0) == 1; }, 5000, 5));
    EXPECT_EQ(0, ZOLT_Session_Write_Reliable_NB(sid, "m", 1, 0));
}

TEST_F(Reliable, AbortDropsTheQueueAndRefusesUntilItIsEmpty)
{
    int sid = adopt();
    for (int i = 0; i < 3; ++i) ZOLT_Session_Write_Reliable_NB(sid, "m", 1, 0);
    {
        // Abort and the next append under one hold of the lock: the send task
        // cannot run in between.
        ZoltSessionGuard g;
        ASSERT_EQ(0, ZOLT_Session_Write_Reliable_NB_Abort(sid, 0));
        EXPECT_EQ(ZOLT_ER_RELIABLE_ABORTED, ZOLT_Session_Write_Reliable_NB(sid, "m", 1, 0));
    }
    EXPECT_TRUE(WaitFor([&] { return ZOLT_Reliable_All_MSG_Is_Sent(sid, 0) == 1; }, 5000, 5));
    // Once the aborted queue has emptied, appends are accepted again.
    EXPECT_EQ(0, ZOLT_Session_Write_Reliable_NB(sid, "after", 5, 0));
}

TEST_F(Reliable, WhoMayWriteReliably)
{
    // Each case changes one field of the default session: the peer version, the peer library
    // version, or the path. An old library is refused except on path 0, and a relay path without
    // support gets its own code.
    ZoltTestSession old_peer;
    old_peer.peer_version = 9;
    ZoltTestSession old_library;
    old_library.peer_lib_version = 0x010D09FF;
    ZoltTestSession old_library_on_lan = old_library;
    old_library_on_lan.path = 0;
    ZoltTestSession relay_without_support;
    relay_without_support.path = 2;
    relay_without_support.peer_version = 9;
    struct Case {
        ZoltTestSession t;
        int answer;
    } cases[] = {
        {ZoltTestSession(), 0},
        {old_peer, ZOLT_ER_PEER_TOO_OLD},
        {old_library, ZOLT_ER_PEER_TOO_OLD},
        {old_library_on_lan, 0},
        {relay_without_support, ZOLT_ER_RELIABLE_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        int sid = adopt(c.t);
        EXPECT_EQ(c.answer, ZOLT_Session_Write_Reliable_NB(sid, "x", 1, 0));
        // Closing each case's session keeps the cases from sharing a record.
        ZOLT_Session_Close(sid);
    }
    int sid = adopt();
    // 1384 bytes is the largest payload accepted; one more byte is refused.
    std::string big(1385, 'b');
    EXPECT_EQ(ZOLT_ER_RELIABLE_TOO_LARGE, ZOLT_Session_Write_Reliable_NB(sid, big.data(), 1385, 0));
    EXPECT_EQ(0, ZOLT_Session_Write_Reliable_NB(sid, big.data(), 1384, 0));
    // Channel 4 is not on, both for writes and for the sent check.
    EXPECT_EQ(ZOLT_ER_CHANNEL_NOT_ON, ZOLT_Session_Write_Reliable_NB(sid, "x", 1, 4));
    EXPECT_EQ(ZOLT_ER_CHANNEL_NOT_ON, ZOLT_Reliable_All_MSG_Is_Sent(sid, 4));
}

TEST_F(Reliable, AClosedSessionStopsTheResends)
{
    int sid = adopt();
    ZOLT_Session_Write_Reliable_NB(sid, "x", 1, 0);
    uint32_t seq;
    uint8_t kind;
    ASSERT_TRUE(nextReliable(&seq, &kind));
    // Close comes after the first copy was seen; once older packets are drained, no further copy
    // arrives within 300 ms.
    ZOLT_Session_Close(sid);
    peer_.Drain();
    EXPECT_FALSE(nextReliable(&seq, &kind, nullptr, 300));
}

}  // namespace
