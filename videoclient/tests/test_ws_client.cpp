// The WebSocket client against a real server (node with the ws module): the
// handshake, frames of every length form both ways, control frames, and
// servers that split, lie, babble or go silent.
#include <errno.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "subprocess.h"
#include "ws_client.h"
#include "ws_frame.h"

using namespace orvane;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

// The accept value RFC 6455 gives for the fixed key.
const char kExpectedAccept[] = "WxT3rPEdQPNXL7Jt2BRQatL5hzU=";

// One length sits at each boundary of the payload length forms: 0 and 125 fit the 7-bit field, 126
// and 65535 need the 16-bit form, and 65536 needs the 64-bit form.
const int kLengths[] = {0, 125, 126, 65535, 65536};

// Text payloads cycle through the letters a to z shifted by seed. Binary payloads are i * 31 +
// seed cut to one byte. The server must build the same bytes for the comparisons to pass.
Bytes Pattern(size_t len, int seed, bool text)
{
    Bytes b(len);
    for (size_t i = 0; i < len; ++i) b[i] = text ? uint8_t(97 + (i + seed) % 26) : uint8_t(i * 31 + seed);
    return b;
}

long MsSince(Clock::time_point t)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

struct Frame {
    int err = -1;
    uint8_t opcode = 0;
    Bytes payload;
};

// Reads one frame head, then exactly its payload. If the head read fails, its error is returned
// with an empty payload. A zero length skips the payload read.
Frame ReadFrame(BlockSocket &sock)
{
    Frame f;
    uint64_t len = 0;
    f.err = ReadWebSocketHead(sock, len, f.opcode);
    if (f.err != 0) return f;
    f.payload.resize(len);
    if (len) f.err = ReadExact(sock, f.payload.data(), len);
    return f;
}

class WsClient : public ::testing::Test {
protected:
    // Starts one server for the whole suite. The server writes its port to stdout, which is
    // redirected to a file that is polled every 20 ms for up to 20 s.
    static void SetUpTestSuite()
    {
        dir_ = new cms::test::TempDir;
        server_ = new cms::test::Subprocess;
        cms::test::SpawnOptions opts;
        opts.argv = {"node", WS_TEST_SERVER};
        opts.env = {"NODE_PATH=/usr/share/nodejs"};
        opts.stdout_path = dir_->File("port");
        opts.stderr_path = dir_->File("stderr");
        std::string err;
        ASSERT_TRUE(server_->Start(opts, &err)) << err;
        const auto t0 = Clock::now();
        while (MsSince(t0) < 20000) {
            std::ifstream in(dir_->File("port"));
            std::string line;
            // in.good() after getline means a newline followed the port, so a line still being
            // written is not taken.
            if (std::getline(in, line) && !line.empty() && in.good()) {
                port_ = line;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // After FAIL here port_ stays empty, and SetUp then fails each test instead of running it
        // against no server.
        FAIL() << "test server did not start: " << cms::test::ReadFile(dir_->File("stderr"));
    }
    static void TearDownTestSuite()
    {
        delete server_;
        delete dir_;
        server_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_FALSE(port_.empty()) << "no test server"; }

    // Connects and performs the handshake on route.
    int Open(BlockSocket &sock, const std::string &route, int line_timeout_ms = kStreamLineTimeoutMs,
             std::string *reply = nullptr)
    {
        // A connect error is read from LastError and returned before any handshake is tried.
        sock.Connect("127.0.0.1", port_);
        if (sock.LastError() != 0) return sock.LastError();
        return WebSocketHandshake(sock, route, line_timeout_ms, reply);
    }

    static cms::test::TempDir *dir_;
    static cms::test::Subprocess *server_;
    static std::string port_;
};

cms::test::TempDir *WsClient::dir_ = nullptr;
cms::test::Subprocess *WsClient::server_ = nullptr;
std::string WsClient::port_;

TEST_F(WsClient, HandshakeIsAcceptedAndNamesThePeer)
{
    BlockSocket sock;
    std::string reply;
    ASSERT_EQ(Open(sock, "echo", kStreamLineTimeoutMs, &reply), 0) << BlockSocket::ErrorText(sock.LastError());
    EXPECT_EQ(reply.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << reply;
    // The accept header must carry the value derived from the client's fixed key.
    EXPECT_NE(reply.find(std::string("Sec-WebSocket-Accept: ") + kExpectedAccept + "\r\n"), std::string::npos) << reply;

    // The server's first message tells what it saw of the request.
    const Frame f = ReadFrame(sock);
    ASSERT_EQ(f.err, 0);
    EXPECT_EQ(f.opcode, kWsText);
    const std::string seen(f.payload.begin(), f.payload.end());
    // The server reports the Host header and the path it saw. So the client must send the host
    // with its port and put a slash in front of the route.
    EXPECT_EQ(seen, "{\"host\":\"127.0.0.1:" + port_ + "\",\"url\":\"/echo\"}");
}

TEST_F(WsClient, ServerFramesOfEveryLengthForm)
{
    for (const bool text : {true, false}) {
        // The route asks for one frame per length, for example
        // send?type=text&lens=0,125,126,65535,65536.
        std::string route = std::string("send?type=") + (text ? "text" : "binary") + "&lens=";
        for (size_t i = 0; i < std::size(kLengths); ++i) route += (i ? "," : "") + std::to_string(kLengths[i]);
        BlockSocket sock;
        ASSERT_EQ(Open(sock, route), 0);
        for (size_t i = 0; i < std::size(kLengths); ++i) {
            const Frame f = ReadFrame(sock);
            ASSERT_EQ(f.err, 0) << kLengths[i];
            EXPECT_EQ(f.opcode, text ? kWsText : kWsBinary);
            // Frame i was built with seed i, so its payload must equal Pattern(len, i, text).
            EXPECT_EQ(f.payload, Pattern(size_t(kLengths[i]), int(i), text)) << kLengths[i];
        }
    }
}

TEST_F(WsClient, ClientFramesOfEveryLengthFormComeBack)
{
    BlockSocket sock;
    ASSERT_EQ(Open(sock, "echo"), 0);
    ASSERT_EQ(ReadFrame(sock).err, 0);  // the greeting
    for (const int len : kLengths) {
        const Bytes out = Pattern(size_t(len), len, false);
        // The head and the payload are written separately. The echo route sends each message back
        // as a binary frame.
        ASSERT_EQ(WriteWebSocketHead(sock, out.size()), 0);
        ASSERT_EQ(WriteBuffer(sock, out.data(), out.size()), 0);
        const Frame f = ReadFrame(sock);
        ASSERT_EQ(f.err, 0) << len;
        EXPECT_EQ(f.opcode, kWsBinary);
        EXPECT_EQ(f.payload, out) << len;
    }
    // A request text with binary data behind it arrives as one message.
    const Bytes data = Pattern(300, 1, false);
    ASSERT_EQ(WriteSoup(sock, "{\"dev_id\":\"x\"}", data.data(), data.size()), 0);
    const Frame f = ReadFrame(sock);
    ASSERT_EQ(f.err, 0);
    // WriteSoup joins the text, one zero byte and the data into one message: 14 text bytes, 1 zero
    // and 300 data bytes.
    Bytes expect{'{', '"', 'd', 'e', 'v', '_', 'i', 'd', '"', ':', '"', 'x', '"', '}', 0};
    expect.insert(expect.end(), data.begin(), data.end());
    EXPECT_EQ(f.payload, expect);
}

TEST_F(WsClient, FramesHoweverTheyArrive)
{
    // Each route has the server deliver a single frame in an awkward way. The trailing comments
    // say what each case shows.
    const struct {
        const char *route;
        uint8_t opcode;
        Bytes payload;
    } cases[] = {
        {"split", kWsBinary, Pattern(300, 0, false)},             // a few bytes per read
        {"together", kWsBinary, Bytes{'h', 'e', 'l', 'l', 'o'}},  // in the reply's segment
        {"masked", kWsBinary, Pattern(300, 0, false)},            // key dropped, payload as sent
        {"big64", kWsBinary, Pattern(70000, 0, false)},           // 64-bit length form
        {"ping", kWsPing, Bytes{'h', 'e', 'l', 'l', 'o'}},
        {"close", kWsClose, Bytes{0x03, 0xE8, 'b', 'y', 'e'}},
    };
    for (const auto &c : cases) {
        BlockSocket sock;
        ASSERT_EQ(Open(sock, c.route), 0) << c.route;
        const Frame f = ReadFrame(sock);
        ASSERT_EQ(f.err, 0) << c.route;
        EXPECT_EQ(f.opcode, c.opcode) << c.route;
        EXPECT_EQ(f.payload, c.payload) << c.route;
    }
}

TEST_F(WsClient, LyingLengthsAreRefused)
{
    // Each value is sent as the 64-bit length. Every one must give EMSGSIZE, with length reset to
    // 0 rather than left at its starting 1.
    for (const char *len : {"7fffffffffffffff", "ffffffffffffffff", "0000000100000000", "0000000004000001"}) {
        BlockSocket sock;
        ASSERT_EQ(Open(sock, std::string("lying?len=") + len), 0);
        uint64_t length = 1;
        uint8_t opcode = 0;
        EXPECT_EQ(ReadWebSocketHead(sock, length, opcode), EMSGSIZE) << len;
        EXPECT_EQ(length, 0u) << len;
    }
}

TEST_F(WsClient, GarbageEndsTheStreamWithAnError)
{
    // Thirty rounds send growing amounts of garbage, from 1000 up to 1000 + 300 × 29 = 9700 bytes.
    // Each round must end in an error within 10 s, with no frame over kWsMaxPayload.
    for (int round = 0; round < 30; ++round) {
        BlockSocket sock;
        // A 2 s receive timeout bounds each read, so a stalled stream also ends in an error.
        sock.SetRecvTimeout(2000);
        ASSERT_EQ(Open(sock, "garbage?n=" + std::to_string(1000 + 300 * round)), 0);
        const auto t0 = Clock::now();
        Frame f;
        int frames = 0;
        do {
            f = ReadFrame(sock);
            ASSERT_LE(f.payload.size(), kWsMaxPayload);
        } while (f.err == 0 && ++frames < 10000);
        EXPECT_NE(f.err, 0);
        EXPECT_LT(MsSince(t0), 10000);
    }
}

TEST_F(WsClient, HandshakeReplies)
{
    {
        // Any status counts once its head ends; the stream then fails on read.
        BlockSocket sock;
        std::string reply;
        // A 404 head still makes Open return 0, and reply holds only its status line. The first
        // frame read then fails with ECONNRESET.
        EXPECT_EQ(Open(sock, "notfound", kStreamLineTimeoutMs, &reply), 0);
        EXPECT_EQ(reply, "HTTP/1.1 404 Not Found\r\n");
        EXPECT_EQ(ReadFrame(sock).err, ECONNRESET);
    }
    {
        // A head that never ends fails after one line time-out.
        BlockSocket sock;
        const auto t0 = Clock::now();
        // With a 500 ms line timeout, the handshake ends in ETIMEDOUT after at least about 450 ms.
        EXPECT_EQ(Open(sock, "noend", 500), ETIMEDOUT);
        EXPECT_GE(MsSince(t0), 450);
        EXPECT_LT(MsSince(t0), 5000);
    }
    {
        // Bytes that never make a line are refused without waiting for one.
        BlockSocket sock;
        const auto t0 = Clock::now();
        // ENOBUFS arrives long before the 20 s line timeout, so the refusal rests on the bytes
        // already buffered, not on time.
        EXPECT_EQ(Open(sock, "nohead", 20000), ENOBUFS);
        EXPECT_LT(MsSince(t0), 5000);
    }
}

TEST_F(WsClient, SilentServerBoundsTheWait)
{
    for (const char *route : {"silent", "midframe"}) {
        BlockSocket sock;
        // The 500 ms receive timeout is what ends the reads below. The midframe route sends part
        // of a frame and then stops.
        sock.SetRecvTimeout(500);
        ASSERT_EQ(Open(sock, route), 0);
        if (std::string(route) == "silent") {
            // CanRead is false after 50 ms while LastError stays 0, which tells a quiet peer apart
            // from a failed one.
            EXPECT_FALSE(sock.CanRead(50));
            EXPECT_EQ(sock.LastError(), 0);  // nothing yet is no error
        }
        const auto t0 = Clock::now();
        EXPECT_EQ(ReadFrame(sock).err, ETIMEDOUT) << route;
        EXPECT_LT(MsSince(t0), 5000);
    }
    // A stop from another thread ends a read that would wait far longer.
    BlockSocket sock;
    ASSERT_EQ(Open(sock, "silent"), 0);
    // After 200 ms, CloseSocket from another thread must wake the blocked read, which would
    // otherwise keep waiting on the silent server.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sock.CloseSocket();
    });
    const auto t0 = Clock::now();
    EXPECT_NE(ReadFrame(sock).err, 0);
    EXPECT_LT(MsSince(t0), 5000);
    stopper.join();
}

TEST_F(WsClient, PeerThatTakesNothingGetsClosed)
{
    BlockSocket sock;
    ASSERT_EQ(Open(sock, "sink"), 0);
    // More than the socket buffers on both ends hold.
    const Bytes big(64u << 20, 0x5A);
    const auto t0 = Clock::now();
    EXPECT_EQ(WriteBuffer(sock, big.data(), big.size()), ETIMEDOUT);
    EXPECT_GE(MsSince(t0), 5000);  // 51 waits of 100 ms without progress
    EXPECT_LT(MsSince(t0), 60000);
    // After the failed write the socket is closed: CanRead is false and LastError is ENOTCONN.
    EXPECT_FALSE(sock.CanRead(0));
    EXPECT_EQ(sock.LastError(), ENOTCONN);
}

}  // namespace
