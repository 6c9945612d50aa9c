// Reliable-UDP datagrams, builders and containers: golden bytes checked by an
// independent Python encoder, splitting, containers and the parser's limits.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "byte_io.h"
#include "rudp_containers.h"
#include "rudp_datagram.h"
#include "rudp_engine.h"
#include "subprocess.h"
#include "test_bytes.h"

namespace {

// Entry 0 is empty so that the command number indexes the table directly. Each entry is the hex of
// one datagram built with the golden fields.
const char *const kGolden[] = {
    nullptr,
    "34129aff00000001ffffffff0000000000000000000000000403020101000000efbeadde",
    "34129aff000000010d0c0b0a0000000000000000000000000403020102000000efbeadde",
    "34129aff000000010d0c0b0a0000000000000000000000000403020103000000",
    "34129aff000000010d0c0b0a00000000000000000000000004030201040000004433221102000000030000000500000068656c6c6f",
    "34129aff000000010d0c0b0a000000000000000000000000040302010500000044332211000000000200000007000000",
    "34129aff000000010d0c0b0a000000000000000000000000040302010600000001000000",
    "34129aff000000010d0c0b0a0000000000000000000000000403020107000000",
    "34129aff000000010d0c0b0a0000000000000000000000000403020108000000",
};

// Builds command c with the golden fields into a zeroed buffer.
std::string built(int c)
{
    // The buffer starts zeroed, so bytes the builder does not write still match the golden hex.
    uint8_t buf[2048] = {0};
    CRudpPackBuilder b(buf, sizeof buf);
    b.ticket = 0x01020304;
    b.sessionId = 0x0A0B0C0D;
    b.nonce = 0xDEADBEEF;
    const uint32_t indexes[] = {0, 2, 7};
    // n stays -1 for a command with no case, such as 2, and built then returns an empty string.
    int n = -1;
    switch (c) {
    case 1: n = b.CreateNewSession(); break;
    case 3: n = b.CreateSessionHeartBeat(); break;
    case 4: n = b.CreateSubPack(0x11223344, 2, 3, 5, "hello"); break;
    case 5: n = b.CreatePackAck(0x11223344, 3, indexes); break;
    case 6: n = b.CreateError(1); break;
    case 7: n = b.CreateClose(); break;
    case 8: n = b.CreateCloseAck(); break;
    }
    // Only the n bytes the builder reports are turned into hex.
    return n < 0 ? "" : zt::Hex(buf, static_cast<size_t>(n));
}

TEST(RudpPackets, GoldenDatagramsAgreeWithTheIndependentEncoder)
{
    std::string out;
    // The script must exit with 0, and its output is printed if it does not.
    ASSERT_EQ(0, cms::test::RunCommand({"python3", std::string(ZT_SOURCE_DIR) + "/rudp_golden.py"},
                                       cms::test::kCommandLimitMs, &out))
        << out;
    std::map<int, std::string> python;
    std::istringstream in(out);
    int c;
    std::string h;
    while (in >> c >> h) python[c] = h;
    ASSERT_EQ(8u, python.size()) << out;
    for (int cmd = 1; cmd <= 8; ++cmd) {
        EXPECT_EQ(kGolden[cmd], python[cmd]) << "command " << cmd;
        // Command 2 has no builder case, so it is checked only against the script and the parser.
        if (cmd != 2) {
            EXPECT_EQ(kGolden[cmd], built(cmd)) << "command " << cmd;
        }
        std::vector<uint8_t> bytes = zt::Unhex(kGolden[cmd]);
        rudp::Datagram d;
        ASSERT_EQ(0, rudp::Parse(bytes.data(), bytes.size(), &d)) << cmd;
        EXPECT_EQ(static_cast<uint32_t>(cmd), d.command);
        EXPECT_EQ(0x01020304u, d.ticket);
    }
    // Field checks on the sub-packet, acknowledgement and command 2 datagrams, beyond command and
    // ticket.
    rudp::Datagram d;
    std::vector<uint8_t> sub = zt::Unhex(kGolden[4]);
    rudp::Parse(sub.data(), sub.size(), &d);
    EXPECT_EQ(0x11223344u, d.packId);
    EXPECT_EQ(2u, d.subIndex);
    EXPECT_EQ(3u, d.subCount);
    EXPECT_EQ(0, memcmp(d.data, "hello", 5));
    std::vector<uint8_t> ack = zt::Unhex(kGolden[5]);
    rudp::Parse(ack.data(), ack.size(), &d);
    ASSERT_EQ(3u, d.indexCount);
    EXPECT_EQ(7u, d.IndexAt(2));
    std::vector<uint8_t> answer = zt::Unhex(kGolden[2]);
    rudp::Parse(answer.data(), answer.size(), &d);
    EXPECT_EQ(0xDEADBEEFu, d.nonce);
    EXPECT_EQ(0x0A0B0C0Du, d.sessionId);
}

// An acknowledgement with no indexes is 36 bytes and a sub-packet with no data is 48. A
// new-session request writes 0xFFFFFFFF at offset 8 whatever the builder's session id. Anything
// bigger than the buffer returns -1: 36 + 4 × 8 = 68 and 48 + 17 = 65 are both over 64.
TEST(RudpPackets, BuilderEdgesAndItsBufferSize)
{
    uint8_t buf[64] = {0};
    CRudpPackBuilder b(buf, sizeof buf);
    b.sessionId = 77;
    EXPECT_EQ(36, b.CreatePackAck(5, 0, nullptr));
    EXPECT_EQ(48, b.CreateSubPack(5, 0, 1, 0, nullptr));
    EXPECT_EQ(36, b.CreateNewSession());
    EXPECT_EQ(0xFFFFFFFFu, cms::load_le32(buf + 8));  // whatever the builder's session id
    uint32_t many[8] = {0};
    EXPECT_EQ(-1, b.CreatePackAck(5, 8, many));        // 68 bytes into 64
    EXPECT_EQ(-1, b.CreateSubPack(5, 0, 1, 17, "x"));  // 65 bytes
    CRudpPackBuilder tiny(buf, 31);
    EXPECT_EQ(-1, tiny.CreateClose());
    // A builder made without a buffer has its own of 2048 bytes, which must be released with
    // FreeBuffer.
    CRudpPackBuilder own;
    EXPECT_EQ(2048 - 36, 4 * 503);
    std::vector<uint32_t> full(503, 1);
    EXPECT_EQ(2048, own.CreatePackAck(1, 503, full.data()));
    EXPECT_EQ(-1, own.CreatePackAck(1, 504, full.data()));
    CRudpPackBuilder::FreeBuffer(own.GetData());
}

TEST(RudpPackets, PacketsSplitIntoSubPackets)
{
    struct Case {
        uint32_t length;
        std::vector<uint32_t> pieces;
    } cases[] = {{1320, {1320}}, {1321, {1320, 1}}, {2640, {1320, 1320}}, {2641, {1320, 1320, 1}}, {1, {1}}};
    // Hooks that accept everything and do nothing, so the engine can build send tasks without a
    // link.
    struct NoHooks : rudp::EngineHooks {
        int HeadRoom() override { return 0; }
        bool Output(uint8_t *, uint8_t *, uint32_t) override { return true; }
        bool AllowNewSession(uint32_t) override { return true; }
        void OnPacket(uint8_t *, uint32_t) override {}
        void OnSendStall(rudp::SendStall *) override {}
        void OnEnded() override {}
    } hooks;
    rudp::Engine engine(&hooks, rudp::EngineConfig(), 100, 7);
    for (const Case &c : cases) {
        std::vector<uint8_t> data(c.length);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
        // The last argument is the head room; each entry's datagram starts that many bytes into
        // its buffer.
        std::unique_ptr<CSendTask> task = engine.BuildSendTask(data.data(), c.length, 16);
        ASSERT_NE(nullptr, task);
        ASSERT_EQ(c.pieces.size(), task->SubCount()) << c.length;
        // The pieces are compared with the source at a running offset, so together they must
        // rebuild the packet with nothing lost or repeated.
        uint32_t offset = 0;
        for (uint32_t i = 0; i < task->SubCount(); ++i) {
            const CSendTask::Entry &e = task->At(i);
            EXPECT_EQ(e.buffer + 16, e.datagram);  // the head room lies before the datagram
            rudp::Datagram d;
            ASSERT_EQ(0, rudp::Parse(e.datagram, e.length, &d));
            EXPECT_EQ(c.pieces[i], d.dataLength) << c.length << " piece " << i;
            EXPECT_EQ(48 + d.dataLength, e.length);
            EXPECT_EQ(i, d.subIndex);
            EXPECT_EQ(task->SubCount(), d.subCount);
            EXPECT_EQ(task->PackId(), d.packId);
            EXPECT_EQ(0, memcmp(d.data, data.data() + offset, d.dataLength));
            offset += d.dataLength;
        }
    }
    // Every datagram takes its own ticket; every packet its own pack id.
    std::unique_ptr<CSendTask> a = engine.BuildSendTask(reinterpret_cast<const uint8_t *>("ab"), 2, 0);
    std::unique_ptr<CSendTask> b = engine.BuildSendTask(reinterpret_cast<const uint8_t *>("cd"), 2, 0);
    EXPECT_EQ(a->PackId() + 1, b->PackId());
    // The word at offset 24 of each datagram is compared to show that consecutive tasks take
    // consecutive tickets.
    EXPECT_EQ(cms::load_le32(a->At(0).datagram + 24) + 1, cms::load_le32(b->At(0).datagram + 24));
    // An empty task has no sub-packets; its status check returns non-zero and sets both counts to
    // 0.
    std::unique_ptr<CSendTask> none = engine.BuildSendTask(nullptr, 0, 0);
    uint32_t count = 9, acked = 9;
    EXPECT_NE(0, none->CheckSendStatus(count, acked));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(0u, acked);
}

// Returns a calloc'd sub-packet datagram of pack 9 sized exactly to its data; the test does not
// free it after InsertSubPack.
uint8_t *subDatagram(uint32_t index, uint32_t count, const std::string &data)
{
    uint8_t *d = static_cast<uint8_t *>(calloc(48 + data.size(), 1));
    CRudpPackBuilder b(d, static_cast<int>(48 + data.size()));
    b.CreateSubPack(9, index, count, static_cast<uint32_t>(data.size()), data.data());
    return d;
}

TEST(RudpPackets, ContainersWithGapsDuplicatesAndBadIndexes)
{
    // The container holds a pack of 3 sub-packets. On an empty container, GetSubIds returns null
    // and sets n to 0.
    CFrameContainer box(3);
    int32_t n = 5;
    EXPECT_EQ(nullptr, box.GetSubIds(n, nullptr));
    EXPECT_EQ(0, n);
    EXPECT_EQ(0, box.InsertSubPack(2, subDatagram(2, 3, "C")));
    EXPECT_EQ(0, box.InsertSubPack(0, subDatagram(0, 3, "AA")));
    EXPECT_EQ(0, box.InsertSubPack(0, subDatagram(0, 3, "XX")));  // repeated: the first stays
    // Index 3 equals the count of 3, so it is refused. The next line is refused by its index
    // argument although the datagram inside says 0.
    EXPECT_EQ(-1, box.InsertSubPack(3, subDatagram(3, 3, "D")));  // index = count
    EXPECT_EQ(-1, box.InsertSubPack(0xFFFFFFFFu, subDatagram(0, 3, "E")));
    // With index 1 missing, the pack is not complete. The frame size is then 0xFFFFFFFF and no
    // frame is given.
    EXPECT_EQ(0, box.CheckPack());
    EXPECT_EQ(0xFFFFFFFFu, box.GetFrameSize());
    EXPECT_EQ(nullptr, box.GetFrame());
    // The received indexes come back in ascending order, 0 then 2, in a buffer released with free.
    uint32_t *ids = box.GetSubIds(n, nullptr);
    ASSERT_EQ(2, n);
    EXPECT_EQ(0u, ids[0]);
    EXPECT_EQ(2u, ids[1]);
    free(ids);
    // Once index 1 arrives the frame joins the data in index order. The duplicate "XX" was
    // dropped, so the frame is "AAbbbC", 6 bytes.
    EXPECT_EQ(0, box.InsertSubPack(1, subDatagram(1, 3, "bbb")));
    EXPECT_EQ(1, box.CheckPack());
    EXPECT_EQ(6u, box.GetFrameSize());
    uint8_t *frame = box.GetFrame();
    EXPECT_EQ(0, memcmp(frame, "AAbbbC", 6));
    free(frame);
    EXPECT_FALSE(box.IsChecked());
    box.Checked();
    EXPECT_TRUE(box.IsChecked());
    // A default-constructed container takes no sub-packet at all.
    CFrameContainer empty;
    EXPECT_EQ(-1, empty.InsertSubPack(0, subDatagram(0, 1, "x")));
}

TEST(RudpPackets, ParserRefusesShortAndLyingDatagrams)
{
    std::vector<uint8_t> sub = zt::Unhex(kGolden[4]);
    rudp::Datagram d;
    // Every length short of the full sub-packet is refused.
    for (size_t cut = 0; cut < sub.size(); ++cut) EXPECT_EQ(-1, rudp::Parse(sub.data(), cut, &d)) << cut;
    std::vector<uint8_t> lying = sub;
    // Offset 44 holds the data length, now 6 while only 5 bytes follow.
    cms::store_le32(lying.data() + 44, 6);  // one byte more than carried
    EXPECT_EQ(-1, rudp::Parse(lying.data(), lying.size(), &d));
    std::vector<uint8_t> wrong = sub;
    wrong[0] ^= 1;
    EXPECT_EQ(-1, rudp::Parse(wrong.data(), wrong.size(), &d));
    for (int cmd : {1, 2, 5, 6}) {
        std::vector<uint8_t> g = zt::Unhex(kGolden[cmd]);
        // 35 bytes is one short of the 36-byte datagrams, so these commands are refused at that
        // length.
        EXPECT_EQ(-1, rudp::Parse(g.data(), 35, &d)) << cmd;
    }
    std::mt19937 rng(3);
    for (int round = 0; round < 20000; ++round) {
        // Each round changes three bytes of a random golden datagram and cuts it to a random
        // length from 0 up to its full size.
        std::vector<uint8_t> m = zt::Unhex(kGolden[1 + rng() % 8]);
        for (int k = 0; k < 3; ++k) m[rng() % m.size()] = static_cast<uint8_t>(rng());
        m.resize(rng() % (m.size() + 1));
        // The copy lives in its own heap block, so any read outside it is not covered by the
        // vector's storage.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[m.size() + 1]);
        memcpy(exact.get(), m.data(), m.size());
        if (rudp::Parse(exact.get(), m.size(), &d) == 0 && d.command == RUDP_SUB_PACK) {
            // An accepted sub-packet's data must end within the m.size() bytes passed in, whatever
            // its length field said.
            ASSERT_LE(d.data + d.dataLength, exact.get() + m.size());
        }
    }
}

}  // namespace
