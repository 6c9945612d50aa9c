// The TCP transfer and its LTCP framing against loopback peers: frame
// limits, malformed streams, what a send writes (and what a refused one does
// not), Close and Connect after it; the transfer factory; and a mutation loop
// over the frame reader fed from memory.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "TransferFactory.h"
#include "TransferTcp.h"
#include "ltcp_frame.h"
#include "soup_fixtures.h"
#include "transfer_recorder.h"

namespace {

using zt::LtcpFrame;
using zt::WriteAll;

const int kHangMs = 30000;

using zt::Pattern;
using zt::Recorder;

// A peer that writes `bytes` to its one connection once the test says Go
// (after it set its sink), and then closes it.
struct WritingPeer : zt::LoopbackServer {
    explicit WritingPeer(const std::string &bytes,
                         std::shared_ptr<std::promise<void>> go = std::make_shared<std::promise<void>>())
        : zt::LoopbackServer(
              [bytes, gate = go->get_future().share()](int fd) {
                  if (gate.wait_for(std::chrono::milliseconds(kHangMs)) == std::future_status::ready)
                      WriteAll(fd, bytes.data(), bytes.size());
              },
              true),
          go_(go)
    {
    }
    void Go() { go_->set_value(); }
    std::shared_ptr<std::promise<void>> go_;
};

TEST(LtcpHead, GoldenBytesAndVerdicts)
{
    uint8_t b[8];
    ASSERT_EQ(8, zentoa::ltcp::EncodeHead(b, sizeof b, 1048576));
    EXPECT_EQ(std::string("LTCP\x00\x10\x00\x00", 8), std::string(reinterpret_cast<char *>(b), 8));
    EXPECT_EQ(-1, zentoa::ltcp::EncodeHead(b, sizeof b, 0));
    EXPECT_EQ(-1, zentoa::ltcp::EncodeHead(b, sizeof b, 1048577));
    EXPECT_EQ(-1, zentoa::ltcp::EncodeHead(b, 7, 5));

    struct Case {
        const char *bytes;
        zentoa::ltcp::Verdict verdict;
        uint32_t length;
    } cases[] = {
        {"LTCP\x00\x00\x00\x00", zentoa::ltcp::kHeadOk, 0},
        {"LTCP\x00\x10\x00\x00", zentoa::ltcp::kHeadOk, 1048576},
        {"LTCP\x00\x10\x00\x01", zentoa::ltcp::kTooLong, 1048577},
        {"LTCQ\x00\x00\x00\x01", zentoa::ltcp::kBadMark, 1},
        {"ltcp\x00\x00\x00\x01", zentoa::ltcp::kBadMark, 1},
    };
    for (const Case &c : cases) {
        zentoa::ltcp::Head h;
        ASSERT_EQ(0, zentoa::ltcp::DecodeHead(reinterpret_cast<const uint8_t *>(c.bytes), 8, h));
        EXPECT_EQ(c.verdict, zentoa::ltcp::Judge(h)) << c.bytes;
        EXPECT_EQ(c.length, h.length);
    }
    zentoa::ltcp::Head h;
    EXPECT_EQ(-1, zentoa::ltcp::DecodeHead(reinterpret_cast<const uint8_t *>("LTCP\0\0\0"), 7, h));
}

TEST(TransferTcp, FramesUpToTheLimitArriveWholeAndOneByteMoreEndsTheConnection)
{
    std::string big = Pattern(1048576);
    uint8_t over[8];
    cms::store_be32(over, 0x4C544350);
    cms::store_be32(over + 4, 1048577);
    WritingPeer peer(LtcpFrame(big) + LtcpFrame("") + LtcpFrame("tail") +
                     std::string(reinterpret_cast<char *>(over), 8) + Pattern(1000));
    Recorder r;
    TransferTcp t;
    void *s = t.Connect("127.0.0.1", peer.port(), nullptr, nullptr);
    ASSERT_NE(nullptr, s);
    t.SetSink(s, &r);
    peer.Go();
    ASSERT_TRUE(r.WaitDisconnect());
    std::vector<std::string> packs = r.packs();
    ASSERT_EQ(3u, packs.size());
    EXPECT_TRUE(packs[0] == big);
    EXPECT_EQ("", packs[1]);  // an empty frame is an OnPack of 0
    EXPECT_EQ("tail", packs[2]);
    EXPECT_EQ(1, r.disconnects());
    EXPECT_EQ(-1, t.Close(s));  // the connection is gone
}

// Each malformed stream ends the connection with exactly one OnDisconnect
// and delivers nothing of the bad frame.
TEST(TransferTcp, MalformedStreamsEndWithOneDisconnect)
{
    struct Case {
        const char *what;
        std::string bytes;
        size_t packs;
    } cases[] = {
        {"wrong mark", LtcpFrame("abc", 0x4C544351) + LtcpFrame("never"), 0},
        {"short head", LtcpFrame("ok") + std::string("LTC", 3), 1},
        {"short payload", LtcpFrame("ok") + LtcpFrame(Pattern(100)).substr(0, 58), 1},
        {"peer closes between frames", LtcpFrame("ok"), 1},
    };
    for (const Case &c : cases) {
        WritingPeer peer(c.bytes);
        Recorder r;
        TransferTcp t;
        void *s = t.Connect("127.0.0.1", peer.port(), nullptr, nullptr);
        ASSERT_NE(nullptr, s) << c.what;
        t.SetSink(s, &r);
        peer.Go();
        ASSERT_TRUE(r.WaitDisconnect()) << c.what;
        EXPECT_EQ(c.packs, r.packs().size()) << c.what;
        EXPECT_EQ(1, r.disconnects()) << c.what;
        EXPECT_EQ(-1, t.Close(s)) << c.what;
    }
}

TEST(TransferTcp, SendsAreFramedAndRefusedSendsWriteNothing)
{
    std::promise<std::string> received;
    zt::LoopbackServer peer(
        [&received](int fd) {
            std::string all;
            char buf[65536];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
            received.set_value(all);
        },
        true);
    TransferTcp t;
    void *s = t.Connect("127.0.0.1", peer.port(), nullptr, nullptr);
    ASSERT_NE(nullptr, s);
    std::string small = "abc", large = Pattern(100000), tooLarge = Pattern(1048577);
    int other = 0;
    EXPECT_EQ(0, t.SendData(s, &small[0], small.size()));
    EXPECT_EQ(-1, t.SendData(s, &small[0], 0));
    EXPECT_EQ(-1, t.SendData(s, &tooLarge[0], tooLarge.size()));
    EXPECT_EQ(-1, t.SendData(&other, &small[0], small.size()));
    EXPECT_EQ(-1, t.SendData(s, nullptr, 3));
    EXPECT_EQ(-1, t.SendData(nullptr, &small[0], small.size()));
    EXPECT_EQ(0, t.SendMsg(s, &large[0], large.size()));
    EXPECT_EQ(-1, t.Close(&other));
    EXPECT_EQ(-1, t.Close(nullptr));
    EXPECT_EQ(0, t.Close(s));
    std::future<std::string> f = received.get_future();
    ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::milliseconds(kHangMs)));
    EXPECT_TRUE(f.get() == LtcpFrame(small) + LtcpFrame(large));
    EXPECT_EQ(-1, t.SendData(s, &small[0], small.size()));
    EXPECT_EQ(-1, t.Close(s));
}

int CountEntries(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

TEST(TransferTcp, ConnectAfterCloseMakesNoThreadAndNoSocket)
{
    unsigned short port = 0;
    int listener = zt::BindLoopback(SOCK_STREAM, &port);
    ASSERT_GE(listener, 0);
    Recorder r;
    TransferTcp t;
    void *s = t.Connect("127.0.0.1", port, nullptr, nullptr);
    ASSERT_NE(nullptr, s);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    t.SetSink(s, &r);
    EXPECT_EQ(0, t.Close(s));
    EXPECT_EQ(1, r.disconnects());  // the receive thread has ended

    int threads = CountEntries("/proc/self/task"), fds = CountEntries("/proc/self/fd");
    EXPECT_EQ(nullptr, t.Connect("127.0.0.1", port, nullptr, nullptr));
    EXPECT_EQ(threads, CountEntries("/proc/self/task"));
    EXPECT_EQ(fds, CountEntries("/proc/self/fd"));
    int flags = fcntl(listener, F_GETFL);
    fcntl(listener, F_SETFL, flags | O_NONBLOCK);
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "a second connection reached the peer";
    close(accepted);
    close(listener);
}

TEST(TransferTcp, ConnectFailuresLeaveNothingOpen)
{
    unsigned short port = 0;
    int listener = zt::BindLoopback(SOCK_STREAM, &port);
    ASSERT_GE(listener, 0);
    close(listener);  // nobody listens there now
    int fds = CountEntries("/proc/self/fd");
    TransferTcp t;
    EXPECT_EQ(nullptr, t.Connect("127.0.0.1", port, nullptr, nullptr));
    EXPECT_EQ(nullptr, t.Connect(nullptr, port, nullptr, nullptr));
    EXPECT_EQ(fds, CountEntries("/proc/self/fd"));
}

// An end that comes before the owner set its sink reaches the first sink set.
TEST(TransferTcp, EndBeforeTheSinkIsSetReachesTheSinkSetAfterwards)
{
    WritingPeer peer("");
    TransferTcp t;
    void *s = t.Connect("127.0.0.1", peer.port(), nullptr, nullptr);
    ASSERT_NE(nullptr, s);
    peer.Go();
    // The peer closed at once: the transfer finds out by itself, or by a send.
    std::string x = "x";
    for (int i = 0; i < 1000 && t.SendData(s, &x[0], 1) == 0; ++i) usleep(1000);
    // A failed send may come before the receive thread's teardown ends: the
    // one report reaches this sink either way, now or when the teardown ends.
    Recorder r;
    t.SetSink(s, &r);
    ASSERT_TRUE(r.WaitDisconnect());
    EXPECT_EQ(1, r.disconnects());
    Recorder later;
    t.SetSink(s, &later);
    EXPECT_EQ(0, later.disconnects());
}

TEST(TransferFactory, KindsAndMethodNumbers)
{
    Transfer *tcp = CreateTransferInstance(Transfer::TRANSFER_TCP);
    ASSERT_NE(nullptr, tcp);
    EXPECT_EQ(4, tcp->GetTransferMethodType());
    // What the TCP transfer does not support answers 0 and does nothing.
    char data[] = "x";
    EXPECT_EQ(0, tcp->Attach(5, 6));
    EXPECT_EQ(0, tcp->DSendData(data, 1, "127.0.0.1", 9));
    EXPECT_EQ(0, tcp->OpenTransferChannel(data, 1, data, data));
    EXPECT_EQ(0, tcp->CloseTransferChannel(data, 1, data, data));
    EXPECT_EQ(0, tcp->GetSockFd());
    delete tcp;
    EXPECT_EQ(nullptr, CreateTransferInstance(static_cast<Transfer::_enTransferType>(7)));
    EXPECT_EQ(nullptr, CreateTransferInstance(static_cast<Transfer::_enTransferType>(-1)));
}

// ---- the frame reader over a stream held in memory

struct MemoryStream {
    _Communication c;
    std::string bytes;
    size_t at = 0;
};

int MemoryRead(_Communication *c, char *buf, int size)
{
    MemoryStream *m = reinterpret_cast<MemoryStream *>(c);
    if (size <= 0) return size;
    size_t n = std::min(static_cast<size_t>(size), m->bytes.size() - m->at);
    memcpy(buf, m->bytes.data() + m->at, n);
    m->at += n;
    return n == static_cast<size_t>(size) ? size : 0;  // a short read is the peer closing
}

// Reads every frame of a stream the way the receive thread does, and checks
// each against an independent reading of the same bytes.
void ReadAllFrames(const std::string &bytes, uint8_t *buf)
{
    MemoryStream m;
    CommunicationStruct(&m.c, 3);
    m.c.read = MemoryRead;
    m.bytes = bytes;
    size_t at = 0;
    for (int frames = 0; frames < 100000; ++frames) {
        zentoa::ltcp::Head h;
        zentoa::ltcp::ReadResult r = zentoa::ltcp::ReadFrame(&m.c, buf, &h);
        if (r != zentoa::ltcp::kFrame) {
            // The reference: why this stream cannot give another frame.
            bool shortHead = bytes.size() - at < 8;
            if (shortHead) {
                ASSERT_EQ(zentoa::ltcp::kShortHead, r);
            } else if (cms::load_be32(reinterpret_cast<const uint8_t *>(bytes.data() + at)) != 0x4C544350) {
                ASSERT_EQ(zentoa::ltcp::kWrongMark, r);
            } else if (cms::load_be32(reinterpret_cast<const uint8_t *>(bytes.data() + at + 4)) > 1048576) {
                ASSERT_EQ(zentoa::ltcp::kOversized, r);
            } else {
                ASSERT_EQ(zentoa::ltcp::kShortPayload, r);
            }
            return;
        }
        ASSERT_GE(bytes.size() - at, 8 + static_cast<size_t>(h.length));
        ASSERT_EQ(0, memcmp(buf, bytes.data() + at + 8, h.length));
        at += 8 + h.length;
    }
}

TEST(LtcpReader, MutatedStreamsAreReadWithinTheirBytes)
{
    std::vector<uint8_t> buf(zentoa::ltcp::kMaxPayload);
    std::mt19937 rng(33);
    std::vector<std::string> seeds = {
        LtcpFrame("<SOUP version=\"1.0\"><auth usr=\"a\"/></SOUP>") + LtcpFrame("") + LtcpFrame(Pattern(3000)),
        LtcpFrame(Pattern(70000)) + LtcpFrame("x"),
    };
    for (int round = 0; round < 3000; ++round) {
        std::string s = seeds[static_cast<size_t>(round) % seeds.size()];
        switch (rng() % 4) {
        case 0: s.resize(rng() % (s.size() + 1)); break;  // truncation
        case 1:
            for (int k = 0; k < 4; ++k) s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
            break;
        case 2: {  // a huge or odd stated length at a frame head
            uint32_t lengths[] = {0xFFFFFFFFu, 0x80000000u, 1048576, 1048577, static_cast<uint32_t>(rng())};
            cms::store_be32(reinterpret_cast<uint8_t *>(&s[4]), lengths[rng() % 5]);
            break;
        }
        case 3: s.insert(rng() % s.size(), std::string(1 + rng() % 16, static_cast<char>(rng()))); break;
        }
        ReadAllFrames(s, buf.data());
        if (HasFatalFailure()) {
            ADD_FAILURE() << "round " << round;
            return;
        }
    }
}

}  // namespace
