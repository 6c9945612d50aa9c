// The WebSocket client against node-ws, against hostile answers from a raw
// server of ours, and our server handshake kit against node-ws's client.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "peer_process.h"
#include "websocket.h"

namespace {

// The same script serves as the node server for the peer tests and as the node client in
// NodeClientAcceptsOurServer.
const std::string kPeerScript = std::string(ZT_SOURCE_DIR) + "/ws_peer.js";

// Byte i is i*131 + seed + i/512, truncated to a byte; each length passes its own seed, so every
// message differs.
std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + seed + (i >> 9));
    return v;
}

// Receives until a frame with a payload arrives (skipping control frames).
int recvPayload(WebSocket_s *ws, std::vector<unsigned char> &buf, std::string *out, wsFrameType *type = nullptr)
{
    // At most ten frames are tried. Frames without a payload, such as pings and pongs, leave
    // payload null and are skipped; if ten such frames come in a row, the result is -1.
    for (int i = 0; i < 10; ++i) {
        unsigned char *payload = nullptr;
        wsFrameType t = WS_EMPTY_FRAME;
        int n = WebSocketRecv(ws, &t, buf.data(), buf.size(), &payload);
        if (n < 0) return n;
        if (payload != nullptr) {
            if (type != nullptr) *type = t;
            // payload points into buf, so it is copied out before the next receive overwrites buf.
            out->assign(reinterpret_cast<char *>(payload), static_cast<size_t>(n));
            return n;
        }
    }
    return -1;
}

class WebSocketPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A start failure is stored rather than asserted, so SetUp can report it in each test of
        // the suite.
        peer_ = new zt::PeerProcess();
        if (!peer_->StartNode(kPeerScript, {"server"})) startError_ = peer_->error();
    }
    static void TearDownTestSuite()
    {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(startError_.empty()) << startError_; }

    WebSocket_s *open(const std::string &resource, int expect = 0)
    {
        // A nullptr here means WebSocket refused the arguments. The handle is returned whatever
        // Connect answers, so redirect tests can inspect its fields.
        WebSocket_s *ws = WebSocket("127.0.0.1", peer_->port(), resource.c_str());
        if (ws == nullptr) return nullptr;
        int rc = WebSocketConnect(ws, 10);
        EXPECT_EQ(expect, rc) << resource;
        return ws;
    }

    static zt::PeerProcess *peer_;
    static std::string startError_;
};

zt::PeerProcess *WebSocketPeer::peer_ = nullptr;
std::string WebSocketPeer::startError_;

TEST_F(WebSocketPeer, EchoesEveryLengthClass)
{
    WebSocket_s *ws = open("echo");
    ASSERT_NE(nullptr, ws);
    // The 2 MiB buffer holds the largest echo, 1 MiB, together with its header.
    std::vector<unsigned char> buf(2 << 20);
    std::string hello;
    // The first payload frame from the peer is a JSON hello that describes the request it
    // received; here its url is checked.
    ASSERT_GT(recvPayload(ws, buf, &hello), 0);
    EXPECT_NE(std::string::npos, hello.find("\"url\":\"/echo\"")) << hello;
    // The lengths cross the frame's length classes: 125 to 126 moves from the 7-bit length to the
    // 16-bit field, and 65535 to 65536 moves from the 16-bit field to the 64-bit field.
    for (size_t len : {size_t(1), size_t(125), size_t(126), size_t(65535), size_t(65536), size_t(102386),
                       size_t(102387), size_t(1) << 20}) {
        std::vector<unsigned char> msg = pattern(len, static_cast<unsigned>(len));
        ASSERT_EQ(0, WebSocketSend(ws, WS_BINARY_FRAME, reinterpret_cast<char *>(msg.data()), len)) << len;
        std::string back;
        wsFrameType type = WS_EMPTY_FRAME;
        ASSERT_EQ(static_cast<int>(len), recvPayload(ws, buf, &back, &type)) << len;
        EXPECT_EQ(WS_BINARY_FRAME, type);
        EXPECT_TRUE(back.size() == len && memcmp(back.data(), msg.data(), len) == 0) << len;
    }
    // Close takes the handle's address and sets the caller's pointer to nullptr.
    EXPECT_EQ(0, WebSocketClose(&ws));
    EXPECT_EQ(nullptr, ws);
}

TEST_F(WebSocketPeer, FramesWithoutPayloadLeaveThePointerAlone)
{
    WebSocket_s *ws = open("ping");
    ASSERT_NE(nullptr, ws);
    std::vector<unsigned char> buf(1 << 20);
    // payload starts at a known address, so a frame without a payload must leave it exactly there.
    unsigned char sentinel = 0;
    unsigned char *payload = &sentinel;
    wsFrameType type = WS_EMPTY_FRAME;
    // For a frame without a payload, the answer is 2 here. For the "abc" frame below, the answer
    // is 3 and payload sits at buf + 2, just past the two-byte unmasked header, with no copy made.
    EXPECT_EQ(2, WebSocketRecv(ws, &type, buf.data(), buf.size(), &payload));  // the server's ping
    EXPECT_EQ(WS_PING_FRAME, type);
    EXPECT_EQ(&sentinel, payload);
    // Our ping without payload; node answers with an empty pong.
    ASSERT_EQ(0, WebSocketSend(ws, WS_PING_FRAME, nullptr, 0));
    EXPECT_EQ(2, WebSocketRecv(ws, &type, buf.data(), buf.size(), &payload));
    EXPECT_EQ(WS_PONG_FRAME, type);
    EXPECT_EQ(&sentinel, payload);
    ASSERT_EQ(0, WebSocketSend(ws, WS_TEXT_FRAME, "abc", 3));
    EXPECT_EQ(3, WebSocketRecv(ws, &type, buf.data(), buf.size(), &payload));
    EXPECT_EQ(WS_TEXT_FRAME, type);
    EXPECT_EQ(0, memcmp(payload, "abc", 3));
    EXPECT_EQ(buf.data() + 2, payload);
    WebSocketClose(&ws);
}

TEST_F(WebSocketPeer, RedirectsRewriteTheTarget)
{
    // A second node server acts as the redirect target.
    zt::PeerProcess second;
    ASSERT_TRUE(second.StartNode(kPeerScript, {"server"})) << second.error();
    std::string tcp = "redirect?port=" + std::to_string(second.port()) + "&type=tcp";
    // A tcp redirect makes Connect answer -2. It rewrites the handle's host and port to the target
    // and leaves socket at -1, so the next connect goes to the target.
    WebSocket_s *ws = open(tcp, -2);
    ASSERT_NE(nullptr, ws);
    EXPECT_STREQ("127.0.0.1", ws->host);
    EXPECT_EQ(second.port(), ws->port);
    EXPECT_EQ(-1, ws->socket);
    // Connecting again reaches the redirect target.
    snprintf(ws->resource, sizeof ws->resource, "echo");
    ASSERT_EQ(0, WebSocketConnect(ws, 10));
    std::vector<unsigned char> buf(1 << 16);
    std::string hello;
    ASSERT_GT(recvPayload(ws, buf, &hello), 0);
    // The hello names the port of the server that answered, which shows that the second connect
    // reached the target.
    EXPECT_NE(std::string::npos, hello.find("\"port\":" + std::to_string(second.port()))) << hello;
    WebSocketClose(&ws);

    // A rux redirect answers -3 and also rewrites the port.
    ws = open("redirect?port=" + std::to_string(second.port()) + "&type=rux", -3);
    ASSERT_NE(nullptr, ws);
    EXPECT_EQ(second.port(), ws->port);
    WebSocketClose(&ws);

    // Port 0 or an unknown type is no redirect.
    for (const char *q : {"redirect?port=0&type=tcp", "redirect?port=5000&type=udp"}) {
        ws = open(q, 0);
        ASSERT_NE(nullptr, ws);
        EXPECT_EQ(peer_->port(), ws->port);
        WebSocketClose(&ws);
    }
}

TEST_F(WebSocketPeer, FrameSentWithTheAnswerArrives)
{
    WebSocket_s *ws = open("together");
    ASSERT_NE(nullptr, ws);
    std::vector<unsigned char> buf(1024);
    std::string msg;
    // The hello has to be found even though the server sends it together with the handshake
    // answer.
    EXPECT_EQ(5, recvPayload(ws, buf, &msg));
    EXPECT_EQ("hello", msg);
    WebSocketClose(&ws);
}

TEST_F(WebSocketPeer, FrameLargerThanTheBufferIsRefusedAndLeftUnread)
{
    // Asks the peer for one 2,000,000-byte frame, larger than the 1 MiB buffer below.
    WebSocket_s *ws = open("big?len=2000000");
    ASSERT_NE(nullptr, ws);
    std::vector<unsigned char> small(1 << 20);
    unsigned char *payload = nullptr;
    wsFrameType type = WS_EMPTY_FRAME;
    // A second refusal answering the same way, with payload still untouched, shows that the
    // refusal consumed nothing; the larger buffer then gets the whole frame.
    EXPECT_EQ(-1, WebSocketRecv(ws, &type, small.data(), small.size(), &payload));
    EXPECT_EQ(-1, WebSocketRecv(ws, &type, small.data(), small.size(), &payload));
    EXPECT_EQ(nullptr, payload);
    std::vector<unsigned char> big(4 << 20);
    ASSERT_EQ(2000000, WebSocketRecv(ws, &type, big.data(), big.size(), &payload));
    bool intact = true;
    for (size_t i = 0; i < 2000000 && intact; ++i) intact = payload[i] == static_cast<unsigned char>(i * 7);
    EXPECT_TRUE(intact);
    WebSocketClose(&ws);
}

TEST_F(WebSocketPeer, HostTextOfSixtyThreeCharactersGoesOutWhole)
{
    // Octal digits with leading zeros: 63 characters that still name 127.0.0.1.
    std::string host = std::string(63 - 9, '0') + "177.0.0.1";
    WebSocket_s *ws = WebSocket(host.c_str(), peer_->port(), "echo");
    ASSERT_NE(nullptr, ws);
    ASSERT_EQ(0, WebSocketConnect(ws, 10));
    std::vector<unsigned char> buf(1 << 16);
    std::string hello;
    ASSERT_GT(recvPayload(ws, buf, &hello), 0);
    // The hello repeats the Host header, which must carry all 63 characters followed by the port.
    EXPECT_NE(std::string::npos, hello.find("\"host\":\"" + host + ":" + std::to_string(peer_->port()) + "\""))
        << hello;
    WebSocketClose(&ws);
}

TEST(WebSocketClient, HandleArguments)
{
    EXPECT_EQ(nullptr, WebSocket("wss://relay", 443, "x"));
    EXPECT_EQ(nullptr, WebSocket(nullptr, 80, "x"));
    EXPECT_EQ(nullptr, WebSocket("h", 80, nullptr));
    std::string longHost(100, 'h'), longRes(300, 'r');
    // An overlong host is cut to 63 characters and an overlong resource to 127, and the handle is
    // still made.
    WebSocket_s *ws = WebSocket(longHost.c_str(), 80, longRes.c_str());
    ASSERT_NE(nullptr, ws);
    EXPECT_EQ(63u, strlen(ws->host));
    EXPECT_EQ(127u, strlen(ws->resource));
    EXPECT_EQ(-1, ws->socket);
    EXPECT_EQ(-1, WebSocketSend(ws, WS_BINARY_FRAME, "x", 1));  // not connected
    EXPECT_EQ(0, WebSocketClose(&ws));
    // After the first close the pointer is nullptr, so a second close answers -1, as does a null
    // address.
    EXPECT_EQ(-1, WebSocketClose(&ws));
    EXPECT_EQ(-1, WebSocketClose(nullptr));
}

// Reads a request up to its blank line; false when the client left first.
bool readRequest(int c)
{
    std::string req;
    char b[512];
    // Keeps reading until the blank line has arrived, even across several reads; the request
    // itself is discarded.
    while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, b, sizeof b, 0);
        if (n <= 0) return false;
        req.append(b, static_cast<size_t>(n));
    }
    return true;
}

// A loopback server that answers each connection's request with fixed bytes.
class RawServer : public zt::LoopbackServer {
public:
    explicit RawServer(const std::string &answer)
        : zt::LoopbackServer([answer](int c) {
              // The answer is sent whether or not the whole request arrived.
              readRequest(c);
              char b[512];
              send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
              // Shutting down the write side marks the end of the answer. The recv below then
              // holds the connection until the client closes it.
              shutdown(c, SHUT_WR);
              recv(c, b, sizeof b, 0);  // until the client closes
          })
    {
    }
};

TEST(WebSocketClient, HostileAnswers)
{
    // 200 characters is longer than any field that HandleArguments shows the handle keeping.
    std::string overlong(200, '9');
    struct Case {
        const char *name;
        std::string answer;
        int expect;
    } cases[] = {
        {"404 with 101 in its body", "HTTP/1.1 404 Not Found\r\nContent-Length: 20\r\n\r\nsee 101 other places", -1},
        {"101 in a header only", "HTTP/1.1 400 Bad\r\nX-Code: 101\r\n\r\n", -1},
        {"no blank line", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", -1},
        {"nothing", "", -1},
        {"overlong redirect values",
         "HTTP/1.1 101 Switching Protocols\r\nturnserver-ip: " + overlong +
             "\r\nturnserver-port: 7000\r\ntype: " + overlong + "\r\n\r\n",
         0},
        {"port out of range",
         "HTTP/1.1 101 Switching Protocols\r\nturnserver-ip: 127.0.0.1\r\nturnserver-port: 99999\r\ntype: tcp\r\n\r\n",
         0},
        {"plain 101", "HTTP/1.1 101 Switching Protocols\r\n\r\n", 0},
    };
    for (const Case &c : cases) {
        RawServer server(c.answer);
        WebSocket_s *ws = WebSocket("127.0.0.1", server.port(), "x");
        ASSERT_NE(nullptr, ws);
        EXPECT_EQ(c.expect, WebSocketConnect(ws, 3)) << c.name;
        // In every case the port stays as it was: none of these answers is taken as a redirect,
        // not even an overlong one or one with an out-of-range port.
        EXPECT_EQ(server.port(), ws->port) << c.name;
        if (c.expect != 0) {
            EXPECT_EQ(-1, ws->socket) << c.name;
        }
        WebSocketClose(&ws);
    }
    // A refused connection.
    unsigned short closedPort;
    {
        // The server ends with this scope, so connecting to its port afterwards is refused.
        RawServer gone("");
        closedPort = gone.port();
    }
    WebSocket_s *ws = WebSocket("127.0.0.1", closedPort, "x");
    EXPECT_EQ(-1, WebSocketConnect(ws, 3));
    WebSocketClose(&ws);
}

// A server that upgrades, sends the given bytes, and then either closes at
// once or holds the connection until the client closes (or `release` is
// set, after which it sends `rest`).
class ScriptedPeer {
public:
    ScriptedPeer(std::string bytes, bool closeAfter, std::string rest = "")
        : server_(
              [this, bytes, closeAfter, rest](int c) {
                  // False means the client left before it finished its request.
                  if (!readRequest(c)) return;
                  std::string out = "HTTP/1.1 101 Switching Protocols\r\n\r\n" + bytes;
                  send(c, out.data(), out.size(), MSG_NOSIGNAL);
                  if (closeAfter) return;  // the server closes the connection
                  pollfd p = {c, POLLIN, 0};
                  // Up to 600 polls of 50 ms, about 30 seconds. A readable socket is taken as the
                  // client having closed, and release() set from the test thread ends the wait
                  // early.
                  for (int i = 0; i < 600 && !release_; ++i)
                      if (poll(&p, 1, 50) > 0) return;  // the client closed
                  send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
                  poll(&p, 1, 30000);
              },
              true)
    {
    }
    unsigned short port() const { return server_.port(); }
    void release() { release_ = true; }

private:
    // Atomic because the test thread sets it while the server thread reads it.
    std::atomic<bool> release_{false};
    zt::LoopbackServer server_;
};

// The state letter of a thread of this process ('S' while it sleeps in a call).
char threadState(pid_t tid)
{
    // The command name in the stat line sits in parentheses and may itself contain parentheses, so
    // the last ')' is searched for; the state letter comes two characters after it.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t paren = line.rfind(')');
    // '?' means the file could not be read or the line was too short.
    return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

// A header cut short: the receive waits for the rest while the peer keeps the
// connection, and fails once the peer has closed it.
TEST(WebSocketClient, HeaderCutShort)
{
    // A complete unmasked frame: 0x82 is FIN plus the binary opcode, then length 3, then "abc".
    const std::string frame = std::string("\x82\x03", 2) + "abc";
    struct Case {
        const char *name;
        std::string first, rest;
        bool closeAfter;
        int expect;
    } cases[] = {
        {"one byte, then closed", frame.substr(0, 1), "", true, -1},
        {"three of four header bytes, then closed", std::string("\x82\x7E\x01", 3), "", true, -1},
        {"one byte, the rest later", frame.substr(0, 1), frame.substr(1), false, 3},
    };
    for (const Case &c : cases) {
        ScriptedPeer peer(c.first, c.closeAfter, c.rest);
        WebSocket_s *ws = WebSocket("127.0.0.1", peer.port(), "x");
        ASSERT_NE(nullptr, ws);
        ASSERT_EQ(0, WebSocketConnect(ws, 30)) << c.name;
        std::vector<unsigned char> buf(1024);
        std::promise<int> done;
        std::future<int> result = done.get_future();
        std::atomic<pid_t> tid{0};
        // The reader records its kernel thread id so that threadState can tell when it is asleep
        // in the receive.
        std::thread reader([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            unsigned char *payload = nullptr;
            wsFrameType type = WS_EMPTY_FRAME;
            done.set_value(WebSocketRecv(ws, &type, buf.data(), buf.size(), &payload));
        });
        if (!c.closeAfter) {
            // The rest comes once the reader sleeps in the receive.
            for (int i = 0; i < 2000 && (tid == 0 || threadState(tid) != 'S'); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            peer.release();
        }
        const bool ended = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(ended) << c.name;
        if (!ended) {
            CMutexHold hold(*ws->lock);  // unblocks a receive that would never end
            ws->closing = true;
        }
        reader.join();
        if (ended) {
            // get() is called only when the result is ready; on a hung receive it would block.
            EXPECT_EQ(c.expect, result.get()) << c.name;
        }
        WebSocketClose(&ws);
    }
}

// A close on another thread waits for the receive it cuts short, so the
// handle is never freed under it (the sanitizer build sees any touch of the
// freed handle): one receive blocked on an idle socket, one on half a header.
TEST(WebSocketClient, CloseWaitsForARunningReceive)
{
    // "" means the peer sends nothing after the upgrade; "\x82" means it sends half a header.
    for (const char *first : {"", "\x82"}) {
        ScriptedPeer peer(first, false);
        WebSocket_s *ws = WebSocket("127.0.0.1", peer.port(), "x");
        ASSERT_NE(nullptr, ws);
        ASSERT_EQ(0, WebSocketConnect(ws, 30));
        std::atomic<pid_t> tid{0};
        std::atomic<int> rc{0};
        std::thread reader([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            unsigned char buf[256];
            unsigned char *payload = nullptr;
            wsFrameType type = WS_EMPTY_FRAME;
            rc = WebSocketRecv(ws, &type, buf, sizeof buf, &payload);
        });
        for (int i = 0; i < 2000 && (tid == 0 || threadState(tid) != 'S'); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The reader must be asleep inside the receive, so the close really cuts a running receive
        // short.
        EXPECT_EQ('S', threadState(tid));
        EXPECT_EQ(0, WebSocketClose(&ws));
        EXPECT_EQ(nullptr, ws);
        reader.join();
        // The cut-short receive answers -1.
        EXPECT_EQ(-1, rc.load());
    }
}

TEST(WebSocketFrames, HeaderSizesAndRoundTrip)
{
    struct Case {
        size_t len;
        size_t header;
    } cases[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
    for (const Case &c : cases) {
        std::vector<unsigned char> payload = pattern(c.len, 3);
        // 14 bytes is the largest header: 2 + 8 + 4.
        std::vector<unsigned char> frame(c.len + 14);
        size_t out = 0;
        EXPECT_EQ(c.header + c.len, wsMakeFrame2(payload.data(), c.len, frame.data(), &out, WS_BINARY_FRAME));
        EXPECT_EQ(c.header + c.len, out);
        EXPECT_EQ(0x82, frame[0]);
        // The mask bit of the second byte is set on every client frame.
        EXPECT_EQ(0x80, frame[1] & 0x80);
        unsigned char *p = nullptr;
        size_t plen = 0;
        EXPECT_EQ(WS_BINARY_FRAME, wsParseInputFrame(frame.data(), out, &p, &plen)) << c.len;
        // With an empty payload, p and plen are not checked.
        if (c.len > 0) {
            EXPECT_EQ(c.len, plen);
            EXPECT_EQ(0, memcmp(p, payload.data(), c.len));
        }
        // A server frame has the key's four bytes fewer.
        EXPECT_EQ(c.header - 4 + c.len, wsMakeFrame(payload.data(), c.len, frame.data(), &out, WS_TEXT_FRAME));
        EXPECT_EQ(0, frame[1] & 0x80);
    }
}

TEST(WebSocketFrames, ParserVerdicts)
{
    // The mask key is 1, 2, 3, 4, and payload byte i is XORed with key byte i % 4; the parser must
    // give "abc" back.
    unsigned char masked[] = {0x81, 0x83, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2, 'c' ^ 3};
    unsigned char *p = nullptr;
    size_t n = 0;
    EXPECT_EQ(WS_TEXT_FRAME, wsParseInputFrame(masked, sizeof masked, &p, &n));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(0, memcmp(p, "abc", 3));

    // Incomplete means more bytes could still finish the frame. A 16-bit length field with only
    // one of its bytes present is an error here, not incomplete, and a 64-bit length with its top
    // bit set is refused.
    struct Case {
        std::vector<unsigned char> bytes;
        wsFrameType expect;
    } cases[] = {
        {{0x82}, WS_INCOMPLETE_FRAME},
        {{0x82, 5, 'a'}, WS_INCOMPLETE_FRAME},
        {{0x02, 1, 'a'}, WS_ERROR_FRAME},                               // FIN clear
        {{0xC2, 1, 'a'}, WS_ERROR_FRAME},                               // reserved bit
        {{0x83, 1, 'a'}, WS_ERROR_FRAME},                               // unknown opcode
        {{0x82, 126, 0}, WS_ERROR_FRAME},                               // header incomplete
        {{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1, 'a'}, WS_ERROR_FRAME},  // top bit of the 64-bit length
        {{0x82, 127, 0, 0, 0, 0, 0, 0, 0, 1, 'a'}, WS_BINARY_FRAME},
        {{0x89, 0}, WS_PING_FRAME},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        std::vector<unsigned char> b = cases[i].bytes;
        EXPECT_EQ(cases[i].expect, wsParseInputFrame(b.data(), b.size(), &p, &n)) << "case " << i;
    }
}

TEST(WebSocketFrames, MutatedFramesStayInBounds)
{
    std::mt19937 rng(1234);
    std::vector<unsigned char> payload = pattern(300, 1);
    std::vector<unsigned char> base(400);
    size_t len = 0;
    wsMakeFrame2(payload.data(), payload.size(), base.data(), &len, WS_BINARY_FRAME);
    base.resize(len);
    for (int round = 0; round < 20000; ++round) {
        std::vector<unsigned char> f = base;
        // One to four of the first 12 bytes (header, mask key and the start of the payload) are
        // overwritten, and then the frame is cut to a random length between 1 and its full size.
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < flips; ++k) f[rng() % 12] = static_cast<unsigned char>(rng());
        f.resize(1 + rng() % f.size());
        // An exact-size copy lets the sanitizer see any read past the end.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[f.size()]);
        memcpy(exact.get(), f.data(), f.size());
        unsigned char *p = nullptr;
        size_t n = 0;
        wsFrameType t = wsParseInputFrame(exact.get(), f.size(), &p, &n);
        // Bounds are checked only when a frame with a payload is reported: p + n must stay inside
        // the exact-size copy.
        if (t != WS_ERROR_FRAME && t != WS_INCOMPLETE_FRAME && p != nullptr) {
            ASSERT_GE(p, exact.get());
            ASSERT_LE(p + n, exact.get() + f.size());
        }
    }
}

TEST(WebSocketHandshakeKit, ParsesRequestsAndBuildsTheAnswer)
{
    // The Connection header is a list, and the parser has to find Upgrade within it.
    const char good[] =
        "GET /live?x=1 HTTP/1.1\r\nHost: 127.0.0.1:53892\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: null\r\nSec-WebSocket-Version: 13\r\n\r\n";
    struct handshake hs;
    nullHandshake(&hs);
    // hs is nulled before the parse and freed after it, as the case loop below does for every
    // input.
    ASSERT_EQ(WS_OPENING_FRAME, wsParseHandshake(reinterpret_cast<const unsigned char *>(good), strlen(good), &hs));
    EXPECT_STREQ("/live?x=1", hs.resource);
    EXPECT_STREQ("127.0.0.1:53892", hs.host);
    EXPECT_STREQ("null", hs.origin);
    unsigned char answer[256];
    size_t len = sizeof answer;
    ASSERT_EQ(0, wsGetHandshakeAnswer(&hs, answer, &len));
    std::string text(reinterpret_cast<char *>(answer), len);
    // The sample key and accept value of RFC 6455.
    EXPECT_EQ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
              text);
    // 20 bytes cannot hold the answer, so the call answers -1.
    size_t tiny = 20;
    EXPECT_EQ(-1, wsGetHandshakeAnswer(&hs, answer, &tiny));
    freeHandshake(&hs);
    // freeHandshake leaves key at nullptr, so freeing again or parsing into hs starts from a clean
    // state.
    EXPECT_EQ(nullptr, hs.key);

    // Each case changes one thing in the good request: the final CRLF is missing, POST is used,
    // the upgrade headers are missing, the version is 12, a subprotocol is added, a second
    // 300-character Origin is added, or Connection is close.
    std::string base(good);
    struct Case {
        std::string text;
        wsFrameType expect;
    } cases[] = {
        {base.substr(0, base.size() - 2), WS_INCOMPLETE_FRAME},
        {"POST" + base.substr(3), WS_ERROR_FRAME},
        {"GET /x HTTP/1.1\r\nHost: h\r\n\r\n", WS_ERROR_FRAME},
        {std::string(good).replace(base.find("13\r\n"), 2, "12"), WS_ERROR_FRAME},
        {std::string(good).insert(base.find("Origin"), "Sec-WebSocket-Protocol: chat\r\n"), WS_ERROR_FRAME},
        {std::string(good).insert(base.find("Origin"), "Origin: " + std::string(300, 'o') + "\r\n"), WS_ERROR_FRAME},
        {std::string(good).replace(base.find("keep-alive, Upgrade"), 19, "close"), WS_ERROR_FRAME},
    };
    for (const Case &c : cases) {
        nullHandshake(&hs);
        EXPECT_EQ(c.expect,
                  wsParseHandshake(reinterpret_cast<const unsigned char *>(c.text.data()), c.text.size(), &hs))
            << c.text;
        freeHandshake(&hs);
    }
}

// Our kit's server side on one connection: handshake, then every frame back.
std::string serveWithKit(int c)
{
    // A 20-second receive timeout ends the loops below if the client goes silent, instead of
    // blocking this thread.
    struct timeval tv = {20, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<unsigned char> in;
    unsigned char b[65536];
    struct handshake hs;
    nullHandshake(&hs);
    wsFrameType t = WS_INCOMPLETE_FRAME;
    // The whole request is parsed again after each read; freeing beforehand releases whatever the
    // previous incomplete parse kept.
    while (t == WS_INCOMPLETE_FRAME) {
        ssize_t n = recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        in.insert(in.end(), b, b + n);
        freeHandshake(&hs);
        t = wsParseHandshake(in.data(), in.size(), &hs);
    }
    unsigned char answer[512];
    size_t len = sizeof answer;
    int rc = t == WS_OPENING_FRAME ? wsGetHandshakeAnswer(&hs, answer, &len) : -1;
    freeHandshake(&hs);
    // A non-empty result names the stage that failed; the test expects an empty result.
    if (rc != 0) return "handshake";
    send(c, answer, len, 0);
    std::string text(reinterpret_cast<char *>(in.data()), in.size());
    // The request is dropped up to and including its blank line. Frame bytes that arrived in the
    // same read stay in `in`.
    in.erase(in.begin(), in.begin() + static_cast<long>(text.find("\r\n\r\n") + 4));
    for (int frames = 0; frames < 100;) {
        unsigned char *p = nullptr;
        size_t plen = 0;
        wsFrameType f = in.empty() ? WS_INCOMPLETE_FRAME : wsParseInputFrame(in.data(), in.size(), &p, &plen);
        if (f == WS_INCOMPLETE_FRAME) {
            ssize_t n = recv(c, b, sizeof b, 0);
            if (n <= 0) break;
            in.insert(in.end(), b, b + n);
            continue;
        }
        if (f == WS_ERROR_FRAME) return "bad frame";
        if (f == WS_CLOSING_FRAME) break;
        unsigned hl = 0;
        unsigned long long pl = 0;
        // The header and payload lengths tell how much to remove from `in`. For example, a masked
        // 5-byte text frame gives hl 6 and pl 5, so 11 bytes are erased.
        wsParseWebSocketHdr(in.data(), in.size(), nullptr, &hl, &pl);
        std::vector<unsigned char> out(plen + 14);
        size_t olen = 0;
        // The payload goes back with the same frame type, built as an unmasked server frame.
        wsMakeFrame(p, plen, out.data(), &olen, f);
        send(c, out.data(), olen, MSG_NOSIGNAL);
        in.erase(in.begin(), in.begin() + static_cast<long>(hl + pl));
        ++frames;
    }
    return "";
}

TEST(WebSocketHandshakeKit, NodeClientAcceptsOurServer)
{
    std::string serverError = "no connection";
    std::string output;
    int rc;
    {
        // serverError starts out non-empty, so the test fails if node never connects. The server's
        // scope ends before serverError is read below.
        zt::LoopbackServer server([&serverError](int c) { serverError = serveWithKit(c); }, true);
        // NODE_PATH lets node find its modules; the client prints "ECHO OK" when its round trip
        // succeeds.
        rc = cms::test::RunCommand({"env", "NODE_PATH=/usr/share/nodejs", "node", kPeerScript, "client",
                                    std::to_string(server.port()), "/kit"},
                                   cms::test::kCommandLimitMs, &output);
    }
    EXPECT_EQ(0, rc) << output;
    EXPECT_NE(std::string::npos, output.find("ECHO OK")) << output;
    EXPECT_TRUE(serverError.empty()) << serverError;
}

TEST(WebSocketHandshakeKit, Sha1AndBase64KnownValues)
{
    unsigned char d[20];
    sha1(reinterpret_cast<const unsigned char *>("abc"), 3, d);
    char hex[41];
    for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_STREQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex);
    std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";  // two blocks after padding
    sha1(reinterpret_cast<const unsigned char *>(two.data()), two.size(), d);
    for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_STREQ("84983e441c3bd26ebaae4aa1f95129e5e54670f1", hex);
    char out[8] = {0};
    // The answer is 4, the length the encoding needs, even when the capacity is too small.
    EXPECT_EQ(4u, base64(reinterpret_cast<const unsigned char *>("fo"), 2, out, 3));
    EXPECT_STREQ("", out);  // too small: nothing written
    // out was zeroed at the start, so it stays terminated once the four characters are written.
    EXPECT_EQ(4u, base64(reinterpret_cast<const unsigned char *>("fo"), 2, out, 4));
    EXPECT_STREQ("Zm8=", out);
}

}  // namespace
