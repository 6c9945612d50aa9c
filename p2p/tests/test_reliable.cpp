// Reliable writes against a raw peer on loopback: what goes on the wire,
// every answer code, acknowledgements (late ones included), abort, and the
// receiving side's once-only delivery.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "byte_io.h"
#include "kx_raw_peer.h"
#include "zolt_dispatch.h"
#include "zolt_locks.h"
#include "zolt_msg_types.h"
#include "zolt_state.h"

namespace {

using kxraw::Bytes;
using kxraw::u16;

class Reliable : public kxraw::SessionIO {
protected:
    // A client session to the raw device, whose header version and version
    // word say what it supports; mode 2 is a local-network session.
    int session(uint8_t version = 16, uint8_t mode = ZOLT_MODE_LAN, uint32_t word = 0)
    {
        int sid = adopt(0, kRid);
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        zolt_ClassicLib().gSessionInfo[sid].peer_protocol_version = version;
        zolt_ClassicLib().gSessionInfo[sid].mode = mode;
        zolt_ClassicLib().gSessionInfo[sid].peer_version = word;
        return sid;
    }
    // A reliable packet from the raw device: long extension, kind 0 data or 1 ack.
    Bytes packet(uint32_t id, uint8_t kind, const Bytes &data, uint8_t channel = 1, uint16_t number = 0)
    {
        Bytes p(16, 0);
        cms::store_le32(p.data(), id);
        cms::store_le32(p.data() + 4, kRid);
        p[9] = kind;
        p.insert(p.end(), data.begin(), data.end());
        return message(MSG_P2P_PACKET_D2C, (uint16_t)kRid, number, channel, p,
                       ZOLT_FLAG_SENT | ZOLT_FLAG_RELIABLE | ZOLT_FLAG_IDENTITY);
    }
    // The packet id of a reliable packet that arrived, with its checks.
    uint32_t idOf(const Bytes &got, uint8_t kind)
    {
        EXPECT_GE(got.size(), 32u);
        if (got.size() < 32) return 0;
        EXPECT_EQ(got[3] & 0x0E, 0x0E);  // sent, reliable, long form
        EXPECT_EQ(got[25], kind);
        EXPECT_EQ(cms::load_le32(got.data() + 20), kRid & 0xFFFF);  // a short-ID session keeps 16 bits
        EXPECT_EQ(u16(got, 4), got.size() - 16);
        return cms::load_le32(got.data() + 16);
    }
    static constexpr uint32_t kRid = 0x00015A5A;
};

TEST_F(Reliable, AnswerCodesBeforeAnythingIsSent)
{
    char buf[1400] = {};
    // Too long is answered before any other test, also for no session.
    EXPECT_EQ(ZOLT_ER_RELIABLE_TOO_LONG, ZOLT_Session_Write_Reliable(99, buf, 1385, 1, 0));
    EXPECT_EQ(ZOLT_ER_RELIABLE_TOO_LONG, ZOLT_Session_Write_Reliable(99, buf, -1, 1, 0));
    EXPECT_EQ(ZOLT_ER_SESSION_ID_INVALID, ZOLT_Session_Write_Reliable(99, buf, 10, 1, 0));
    struct Case {
        const char *name;
        uint8_t version, mode;
        uint32_t word;
        int want;
    };
    const Case cases[] = {
        {"header version 9", 9, ZOLT_MODE_LAN, 0x02000000, ZOLT_ER_RELIABLE_NOT_SUPPORTED},
        {"remote client session, old version word", 16, ZOLT_MODE_P2P, 0x010D09FF, ZOLT_ER_RELIABLE_NOT_SUPPORTED},
        {"remote client session, newer version word", 16, ZOLT_MODE_P2P, 0x010D0A00, ZOLT_ER_TIMEOUT},
        {"local session, any version word", 10, ZOLT_MODE_LAN, 0, ZOLT_ER_TIMEOUT},
    };
    for (const Case &c : cases) {
        int sid = session(c.version, c.mode, c.word);
        ASSERT_GE(sid, 0);
        ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, 1));
        EXPECT_EQ(c.want, ZOLT_Session_Write_Reliable(sid, buf, 10, 1, 50)) << c.name;
        if (c.want == ZOLT_ER_RELIABLE_NOT_SUPPORTED) {
            EXPECT_EQ(c.want, ZOLT_Session_Write_Reliable_Abort(sid, 1)) << c.name;
        }
        ZOLT_Session_Close(sid);
        while (!receive(100).empty()) {}
    }
    int sid = session();
    EXPECT_EQ(ZOLT_ER_CHANNEL_NOT_ON, ZOLT_Session_Write_Reliable(sid, buf, 10, 2, 0));
    EXPECT_EQ(ZOLT_ER_CHANNEL_NOT_ON, ZOLT_Session_Write_Reliable(sid, buf, 10, 32, 0));
    EXPECT_EQ(ZOLT_ER_CHANNEL_NOT_ON, ZOLT_Session_Write_Reliable_Abort(sid, 2));
    // An abort with no write pending is kept: the next write answers -52,
    // and the one after it runs.
    ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, 1));
    EXPECT_EQ(0, ZOLT_Session_Write_Reliable_Abort(sid, 1));
    EXPECT_EQ(ZOLT_ER_RELIABLE_ABORTED, ZOLT_Session_Write_Reliable(sid, buf, 10, 1, 0));
    EXPECT_TRUE(receive(200).empty());
    EXPECT_EQ(ZOLT_ER_TIMEOUT, ZOLT_Session_Write_Reliable(sid, buf, 10, 1, 1));
}

TEST_F(Reliable, TimeOutRepeatsTheSamePacketEvery100Ms)
{
    int sid = session();
    ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, 1));
    Bytes data(1384);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 3);
    EXPECT_EQ(ZOLT_ER_TIMEOUT, ZOLT_Session_Write_Reliable(sid, (const char *)data.data(), 1384, 1, 250));
    // Out at 0, 100, 200 and 300 ms: the same id, the packet numbers of the channel.
    for (int k = 0; k < 4; ++k) {
        Bytes got = receive(500);
        ASSERT_EQ(16u + 16 + 1384, got.size()) << k;
        EXPECT_EQ(MSG_P2P_PACKET_C2D, u16(got, 8));
        EXPECT_EQ(1, got[14]);
        EXPECT_EQ(k, u16(got, 6));
        EXPECT_EQ(1u, idOf(got, 0));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 32));
    }
    EXPECT_TRUE(receive(300).empty());
}

TEST_F(Reliable, AcknowledgedWritesEndLateAnswersDoNotCount)
{
    int sid = session();
    ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, 1));
    // Write 1 gives up; write 2 then waits without a time-out.
    EXPECT_EQ(ZOLT_ER_TIMEOUT, ZOLT_Session_Write_Reliable(sid, "one", 3, 1, 1));
    ASSERT_EQ(1u, idOf(receive(), 0));  // at 0 and 100 ms
    ASSERT_EQ(1u, idOf(receive(), 0));
    auto second = std::async(std::launch::async, [&] { return ZOLT_Session_Write_Reliable(sid, "two", 3, 1, 0); });
    ASSERT_EQ(2u, idOf(receive(), 0));
    // A second write on the channel meanwhile is refused.
    EXPECT_EQ(ZOLT_ER_RELIABLE_BUSY, ZOLT_Session_Write_Reliable(sid, "x", 1, 1, 0));
    // The late answer to write 1 does not end write 2.
    send(packet(1, 1, {}));
    EXPECT_EQ(std::future_status::timeout, second.wait_for(std::chrono::milliseconds(350)));
    EXPECT_EQ(2u, idOf(receive(), 0));  // still repeated
    send(packet(2, 1, {}));
    ASSERT_EQ(std::future_status::ready, second.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(0, second.get());
}

TEST_F(Reliable, AbortAndSessionEndStopAWaitingWrite)
{
    int sid = session();
    ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, 1));
    auto w = std::async(std::launch::async, [&] { return ZOLT_Session_Write_Reliable(sid, "a", 1, 1, 0); });
    ASSERT_FALSE(receive().empty());
    EXPECT_EQ(0, ZOLT_Session_Write_Reliable_Abort(sid, 1));
    ASSERT_EQ(std::future_status::ready, w.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(ZOLT_ER_RELIABLE_ABORTED, w.get());
    // The abort flag went with that write: the next one runs.
    w = std::async(std::launch::async, [&] { return ZOLT_Session_Write_Reliable(sid, "b", 1, 1, 0); });
    // A resend of the aborted write may have gone out before the abort.
    Bytes got = receive();
    for (int k = 0; k < 100 && !got.empty() && idOf(got, 0) == 1u; ++k) got = receive();
    ASSERT_EQ(2u, idOf(got, 0));
    send(message(MSG_P2P_CLOSE_D2C, (uint16_t)kRid, 0, 0, {}));
    ASSERT_EQ(std::future_status::ready, w.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(ZOLT_ER_RELIABLE_NOT_CONNECTED, w.get());
}

TEST_F(Reliable, ReceiverDeliversEachIdOnceAndAcknowledgesAgain)
{
    int sid = session();
    ASSERT_EQ(0, ZOLT_Session_Channel_ON(sid, 1));
    uint64_t drops = zolt_GetDropCount();
    // A packet too short for its extension: dropped, counted, not answered.
    Bytes bad = packet(9, 0, {});
    bad.resize(16 + 10);
    bad[4] = 10;
    send(bad);
    // Ids 7, 8, 8 again (its answer was lost), then the older 6.
    const uint32_t ids[] = {7, 8, 8, 6};
    for (int i = 0; i < 4; ++i) send(packet(ids[i], 0, {(uint8_t)('a' + i)}, 1, (uint16_t)i));
    std::vector<uint32_t> acks;
    for (Bytes got = receive(1000); !got.empty(); got = receive(500)) {
        if (got[3] & ZOLT_FLAG_RELIABLE) acks.push_back(idOf(got, 1));
    }
    EXPECT_EQ(acks, (std::vector<uint32_t>{7, 8, 8}));
    char buf[16];
    std::string read;
    for (int r; (r = ZOLT_Session_Read(sid, buf, sizeof buf, 0, 1)) > 0;) read.append(buf, (size_t)r);
    EXPECT_EQ(read, "ab");
    EXPECT_EQ(drops + 1, zolt_GetDropCount());
}

}  // namespace
