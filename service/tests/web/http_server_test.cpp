/*
 * Tests of the HTTP side inside this process: each HttpServerTest builds a CWebServer on a
 * loopback port with a log file of its own installed as the global g_pLog, and talks to it over
 * raw sockets through the exchange, connectLoopback, sendAllBytes and readToEnd helpers. Replies
 * are compared byte for byte, and many tests then read the log file to check levels, masking and
 * refusal messages. TearDown waits until no connection is active before destroying the server and
 * then the log. The plain TEST cases exercise the helpers AllowedOrigins, ServiceSettings,
 * SecretMask and RouteBody and the reply writers of CRequestAccept without a server.
 */
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "AllowedOrigins.h"
#include "CLog.h"
#include "CRequestAccept.h"
#include "CWebServer.h"
#include "HostHeader.h"
#include "RouteBody.h"
#include "SecretMask.h"
#include "ServiceSettings.h"
#include "http_test_client.h"

namespace {

const std::string kOk = "HTTP/1.0 200 OK\r\nServer: talmor/0.1.0\r\nContent-Type: text/html\r\n"
                        "\r\n";
const std::string kBadRequest = "HTTP/1.0 400 BAD REQUEST\r\n"
                                "Content-type: text/html\r\n\r\n<P>Your browser sent a bad request, "
                                "such as a POST without a Content-Length.\r\n";
const std::string kNotFound = "HTTP/1.0 404 NOT FOUND\r\n"
                              "Server: talmor/0.1.0\r\nContent-Type: text/html\r\n\r\n"
                              "<HTML><TITLE>Not Found</TITLE>\r\n<BODY><P>The server could not fulfill\r\n"
                              "your request because the resource specified\r\nis unavailable or nonexistent.\r\n"
                              "</BODY></HTML>\r\n";
const std::string kUnimplemented = "HTTP/1.0 501 Method Not Implemented\r\n"
                                   "Server: talmor/0.1.0\r\nContent-Type: text/html\r\n\r\n"
                                   "<HTML><HEAD><TITLE>Method Not Implemented\r\n</TITLE></HEAD>\r\n"
                                   "<BODY><P>HTTP request method not supported.\r\n</BODY></HTML>\r\n";
const std::string kRequestFail = "HTTP/1.0 503 REQUEST FAIL\r\n"
                                 "Content-type: text/html\r\n\r\n<P>server running error!\r\n";
// The /hello page: the OK head, then "re: hello" and a NUL byte, kept by the explicit length of
// 10.
const std::string kHello = kOk + std::string("re: hello\0", 10);

// Reads the whole file as bytes; a missing file gives an empty string.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Content-Length is the body's byte count, e.g. "{}" gives "Content-Length: 2".
std::string post(const std::string &path, const std::string &body)
{
    return "POST " + path +
           " HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A server on a free loopback port, with a log file of its own.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/mirelo_web_XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so dir then holds the created directory's name.
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        logPath_ = dir_ + "/service.log";
        // The server writes its entries through this global, which must exist before start() and
        // outlive the server.
        g_pLog = new CLog(logPath_.c_str(), LOG_LEVEL_INFO);
    }
    void TearDown() override
    {
        // Connections are drained first, then the server goes, and only then the log it writes to.
        waitIdle();
        server_.reset();
        delete g_pLog;
        g_pLog = nullptr;
        // rmdir removes only an empty directory, so the log file goes first.
        std::remove(logPath_.c_str());
        rmdir(dir_.c_str());
    }
    void start(ServiceSettings s = ServiceSettings())
    {
        // Unless a test set its own value, the I/O timeout drops to 1000 ms so waits bounded by it
        // end quickly.
        if (s.httpIoTimeoutMs == ServiceSettings().httpIoTimeoutMs) s.httpIoTimeoutMs = 1000;
        // Built with nullptr and 0; it must be listening at once on a nonzero port, which the
        // tests read through port().
        server_ = std::make_unique<CWebServer>(nullptr, 0, s);
        ASSERT_TRUE(server_->listening());
        ASSERT_NE(server_->port(), 0);
    }
    // Connection threads end after their close; wait for that, bounded.
    void waitIdle()
    {
        if (!server_) return;
        // Up to 2000 polls of 10 ms, at most 20 s.
        for (int i = 0; i < 2000 && server_->activeConnections() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string log() { return readFile(logPath_); }
    unsigned short port() const { return server_->port(); }

    std::string dir_, logPath_;
    std::unique_ptr<CWebServer> server_;
};

}  // namespace

TEST_F(HttpServerTest, AnswersEachRequestWithItsExactPage)
{
    start();
    const std::string big = std::string(CRequestAccept::kRequestBufferSize, 'x');
    const std::string head = "POST / HTTP/1.0\r\nContent-Length: ";
    // Head and body that fill the request buffer exactly, and one byte more.
    auto filling = [&](size_t extra) {
        // The head is measured with a six-digit placeholder: 43 bytes, so the body is
        // kRequestBufferSize − 43 (+extra), and the real length, zero-padded to six digits by
        // %06zu, keeps the head at 43 bytes.
        std::string h = head + "000000\r\n\r\n";
        size_t bodyLen = CRequestAccept::kRequestBufferSize - h.size() + extra;
        char digits[8];
        snprintf(digits, sizeof digits, "%06zu", bodyLen);
        return head + digits + "\r\n\r\n" + std::string(bodyLen, 'b');
    };
    // The body of the exactly filling request, found after its first blank line.
    const std::string fullBody = filling(0).substr(filling(0).find("\r\n\r\n") + 4);

    // endWrite marks the cases where the client ends its sending side after the request. An empty
    // reply means the server closed without answering: a request that fills the buffer exactly is
    // answered, one byte more is not, nor is a body alone of the buffer's size, nor an 11-digit
    // length, while leading zeros are read as the number. A CR LF CR LF within a declared body
    // stays body.
    const struct {
        const char *what;
        std::string request;
        std::string reply;
        bool endWrite;
    } cases[] = {
        {"GET /hello", "GET /hello HTTP/1.0\r\n\r\n", kHello, false},
        {"GET / with a query", "GET /?x=1 HTTP/1.0\r\nHost: localhost\r\n\r\n", kHello, false},
        {"GET /hello with a query", "GET /hello?x=1 HTTP/1.0\r\n\r\n", kHello, false},
        {"POST / echoes the body", post("/", "{}"), kOk + "\n\r\n{}", false},
        {"POST /hello echoes the body", post("/hello", "{\"a\":1}"), kOk + "\n\r\n{\"a\":1}", false},
        {"unknown GET path", "GET /nothing HTTP/1.0\r\n\r\n", kNotFound, false},
        {"paths are case-sensitive", post("/Connect", "{}"), kNotFound, false},
        {"unknown POST path", post("/nothing", "{}"), kNotFound, false},
        {"other method", "PUT /connect HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", kUnimplemented, false},
        {"lower-case method", "get /hello HTTP/1.0\r\n\r\n", kUnimplemented, false},
        {"route without a handler", post("/getrecordconfig", "{}"), "", false},
        {"no path", "GARBAGE\r\n\r\n", "", false},
        {"head and body fill the buffer", filling(0), kOk + "\n\r\n" + fullBody, false},
        {"one byte beyond the buffer", filling(1), "", false},
        {"body of the buffer's size", head + std::to_string(big.size()) + "\r\n\r\n" + big, "", false},
        {"Content-Length of 11 digits", head + "99999999999\r\n\r\n{}", "", false},
        {"leading zeros of a Content-Length", head + "00000000002\r\n\r\n{}", kOk + "\n\r\n{}", false},
        {"lower-case Content-Length", "POST / HTTP/1.0\r\ncontent-length: 2\r\n\r\n{}", kOk + "\n\r\n{}", false},
        {"body cut short by the client's close", head + "10\r\n\r\n{}", "", true},
        {"bytes past the announced body are not the body's", head + "2\r\n\r\n{}tail", kOk + "\n\r\n{}", true},
        {"GET with bytes after its head", "GET /hello HTTP/1.0\r\n\r\nstray", kHello, true},
        {"CR LF CR LF inside the body is body", "POST / HTTP/1.0\r\n\r\nab\r\n\r\ncd", kOk + "\n\r\nab\r\n\r\ncd",
         true},
        {"head only, peer closes", "GET /hel", "", true},
        {"head without its blank line fills the buffer", "GET /" + std::string(big.size(), 'a'), "", false},
    };
    for (const auto &c : cases) {
        // Each case uses a new connection.
        std::string reply = exchange(port(), c.request, c.endWrite);
        EXPECT_TRUE(reply == c.reply) << c.what << "\n got " << reply.size() << " bytes: " << reply.substr(0, 300)
                                      << "\n expected " << c.reply.size() << " bytes: " << c.reply.substr(0, 300);
    }

    waitIdle();
    // Every case, including those closed unanswered, must leave no connection behind.
    EXPECT_EQ(server_->activeConnections(), 0);
}

// The head read in large receives still finds an empty line that arrives a
// byte at a time, across receives.
TEST_F(HttpServerTest, HeadAndBodyInSmallPieces)
{
    start();
    int fd = connectLoopback(port());
    ASSERT_GE(fd, 0);
    int on = 1;
    // TCP_NODELAY sends each one-byte write as its own segment rather than letting Nagle's
    // algorithm merge them, so the blank line really arrives split across receives.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::string req = post("/", "{\"a\":1}");
    for (char ch : req) {
        ASSERT_TRUE(sendAllBytes(fd, std::string(1, ch)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(readToEnd(fd), kOk + "\n\r\n{\"a\":1}");
    close(fd);
}

TEST_F(HttpServerTest, SilentOrHalfFinishedClientsAreReleased)
{
    ServiceSettings s;
    // A 300 ms head deadline keeps the silent-client step short.
    s.httpHeadTimeoutMs = 300;
    start(s);

    // Connects and closes without a byte: "recv error!" and no thread behind.
    EXPECT_EQ(exchange(port(), "", true), "");
    // Connects and stays silent: the head deadline closes it.
    int fd = connectLoopback(port());
    ASSERT_GE(fd, 0);
    bool closed = false;
    // closed is set once the server has ended the connection, telling a close apart from a read
    // that gave up.
    EXPECT_EQ(readToEnd(fd, &closed), "");
    EXPECT_TRUE(closed);
    close(fd);
    // A POST head without Content-Length whose body never comes: the one
    // receive finds nothing by the deadline, so the POST has no body: 400.
    fd = connectLoopback(port());
    ASSERT_GE(fd, 0);
    sendAllBytes(fd, "POST /connect HTTP/1.0\r\nHost: 127.0.0.1:53891\r\n\r\n");
    EXPECT_EQ(readToEnd(fd, &closed), kBadRequest);
    EXPECT_TRUE(closed);
    close(fd);

    waitIdle();
    EXPECT_EQ(server_->activeConnections(), 0);
    // The connection closed without a byte is logged as a receive error.
    EXPECT_NE(log().find("-----recv error!"), std::string::npos);
}

// The level tag of every log entry that holds text.
std::vector<std::string> levelsOf(const std::string &log, const std::string &text)
{
    std::vector<std::string> tags;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        size_t begin = log.rfind("\n[", at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        tags.push_back(log.substr(begin, log.find(' ', begin) - begin));
    }
    return tags;
}

// A plain GET, a connection closed unused and one left idle are no faults;
// a head cut off by its client is one.
TEST_F(HttpServerTest, ErrorsAreLoggedForFaultsOnly)
{
    ServiceSettings s;
    s.httpHeadTimeoutMs = 300;
    start(s);
    EXPECT_EQ(exchange(port(), "GET /hello HTTP/1.0\r\n\r\n"), kHello);
    EXPECT_EQ(exchange(port(), "", true), "");
    int fd = connectLoopback(port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readToEnd(fd), "");
    close(fd);
    waitIdle();
    std::string text = log();
    using Tags = std::vector<std::string>;
    // The GET without a body logs Content-Length=-1 once, at information level.
    EXPECT_EQ(levelsOf(text, "-----********Content-Length=-1"), Tags{"[INFORMATION]"}) << text;
    // Exactly two receive errors at information level for the uneventful connections, and one
    // incomplete head for the idle one.
    EXPECT_EQ(levelsOf(text, "-----recv error!"), (Tags{"[INFORMATION]", "[INFORMATION]"})) << text;
    EXPECT_EQ(levelsOf(text, "-----request head not complete"), Tags{"[INFORMATION]"}) << text;
    EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;

    // A head cut off mid-line by its client adds a third receive error, this time at error level.
    EXPECT_EQ(exchange(port(), "GET /hello HTTP/1.0\r\nHost: 127", true), "");
    waitIdle();
    text = log();
    EXPECT_EQ(levelsOf(text, "-----recv error!"), (Tags{"[INFORMATION]", "[INFORMATION]", "[ERROR]"})) << text;
}

// One deadline for the whole request, not one per receive: a client that
// trickles a byte now and then is dropped when it passes, head or body.
TEST_F(HttpServerTest, ATricklingRequestMustArriveWithinOneDeadline)
{
    ServiceSettings s;
    // At one byte per 100 ms the header request of about 55 bytes needs some 5.5 s, far past 1500
    // ms, while each single receive is quick.
    s.httpHeadTimeoutMs = 1500;
    start(s);
    for (const std::string &req : {std::string("GET /hello HTTP/1.0\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n"),
                                   post("/", std::string(60, 'b'))}) {
        int fd = connectLoopback(port());
        ASSERT_GE(fd, 0);
        // A byte every 100 ms: each receive is quick, the request is not.
        size_t sent = 0;
        for (; sent < req.size(); ++sent) {
            if (!sendAllBytes(fd, std::string(1, req[sent]))) break;
            pollfd p{fd, POLLIN, 0};
            // poll reports the socket readable when the server has closed it, so sending stops at
            // the drop.
            if (poll(&p, 1, 100) > 0) break;  // closed by the server
        }
        bool closed = false;
        std::string reply = readToEnd(fd, &closed, std::chrono::seconds(10));
        close(fd);
        EXPECT_EQ(reply, "") << req.substr(0, 20);
        EXPECT_TRUE(closed);
        // sent + 1 below the size means at least two bytes were never sent: the request was cut
        // off while still arriving.
        EXPECT_LT(sent + 1, req.size()) << "dropped before the whole request could arrive";
    }
    EXPECT_NE(log().find("not complete within 1500 ms"), std::string::npos);
}

// Only a decimal value of a real Content-Length header counts; anything
// else is refused with 400 at once, and the body is read to its declared
// length whatever the segments.
TEST_F(HttpServerTest, ContentLengthIsReadStrictly)
{
    ServiceSettings s;
    // So long a head deadline turns a server waiting for bytes into a 30 s closed-less reply,
    // which the checks below report.
    s.httpHeadTimeoutMs = 20000;  // a request that waits for bytes shows as a failure
    start(s);
    const std::string head = "POST / HTTP/1.0\r\n";
    const struct {
        const char *what;
        std::string request;
        std::string reply;
    } cases[] = {
        {"negative", head + "Content-Length: -1\r\n\r\n{}", kBadRequest},
        {"signed", head + "Content-Length: +2\r\n\r\n{}", kBadRequest},
        {"exponent", head + "Content-Length: 1e3\r\n\r\n{}", kBadRequest},
        {"hexadecimal", head + "Content-Length: 0x10\r\n\r\n{}", kBadRequest},
        {"two numbers", head + "Content-Length: 2 2\r\n\r\n{}", kBadRequest},
        {"a list", head + "Content-Length: 2, 2\r\n\r\n{}", kBadRequest},
        {"empty", head + "Content-Length:\r\n\r\n{}", kBadRequest},
        {"overflow", head + "Content-Length: 99999999999999999999\r\n\r\n{}", kBadRequest},
        {"space before the colon", head + "Content-Length : 2\r\n\r\n{}", kBadRequest},
        {"two that differ", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", kBadRequest},
        {"two that agree", head + "Content-Length: 2\r\ncontent-length: 2\r\n\r\n{}", kOk + "\n\r\n{}"},
        {"white space around the value", head + "Content-Length: \t2 \r\n\r\n{}", kOk + "\n\r\n{}"},
        {"the name inside the path", "GET /Content-Length:5 HTTP/1.0\r\n\r\n", kNotFound},
        {"the name inside another value", "GET /hello HTTP/1.0\r\nX-Note: Content-Length: 9\r\n\r\n", kHello},
        {"the name as a prefix", head + "Content-Length-X: 9\r\nContent-Length: 2\r\n\r\n{}", kOk + "\n\r\n{}"},
    };
    for (const auto &c : cases) {
        int fd = connectLoopback(port());
        ASSERT_GE(fd, 0);
        sendAllBytes(fd, c.request);
        bool closed = false;
        // A server still waiting for the body closes at the head deadline
        // with no answer: the reply tells.
        std::string reply = readToEnd(fd, &closed, std::chrono::seconds(30));
        close(fd);
        // A missing close means the server was still waiting for body bytes.
        EXPECT_TRUE(closed) << c.what << ": still waiting";
        EXPECT_EQ(reply, c.reply) << c.what;
    }

    // A lower-case name, the body in two segments far apart: read whole.
    int fd = connectLoopback(port());
    ASSERT_GE(fd, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // 12 is the byte count of {"a":"bcde"}: 5 bytes sent here and 7 after the pause.
    sendAllBytes(fd, "POST / HTTP/1.0\r\ncontent-length: 12\r\n\r\n{\"a\":");
    // The 300 ms gap makes the two parts separate receives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sendAllBytes(fd, "\"bcde\"}");
    EXPECT_EQ(readToEnd(fd), kOk + "\n\r\n{\"a\":\"bcde\"}");
    close(fd);
}

TEST_F(HttpServerTest, ClientsThatVanishDoNotEndTheService)
{
    start();
    // Each client resets its connection before the answer goes out; a send
    // into it must not raise SIGPIPE in this process.
    for (int i = 0; i < 20; ++i) {
        int fd = connectLoopback(port());
        ASSERT_GE(fd, 0);
        // A 60000-byte body keeps the server reading when the reset arrives.
        sendAllBytes(fd, post("/", std::string(60000, 'z')));
        linger l{1, 0};
        // A zero linger makes close send a reset, so the server's answer goes to a dead
        // connection.
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
    }
    waitIdle();
    // A normal request afterwards shows the server survived every reset.
    EXPECT_EQ(exchange(port(), "GET /hello HTTP/1.0\r\n\r\n"), kHello);
}

TEST_F(HttpServerTest, ServesConnectionsInParallelUpToItsBound)
{
    ServiceSettings s;
    // Two places only, so a third connection has to take one.
    s.httpMaxConnections = 2;
    // The silent connections are made room for, never closed at their deadline.
    s.httpHeadTimeoutMs = 600000;
    start(s);

    // Two silent connections take both places; a third is served in their
    // stead: the one that has been reading longest is dropped for it.
    int a = connectLoopback(port());
    ASSERT_GE(a, 0);
    // Waiting until a is counted makes a the oldest reader before b connects.
    for (int i = 0; i < 2000 && server_->activeConnections() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int b = connectLoopback(port());
    ASSERT_GE(b, 0);
    for (int i = 0; i < 2000 && server_->activeConnections() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server_->activeConnections(), 2);
    // The third connection is served in place of one of the silent two.
    EXPECT_EQ(exchange(port(), "GET /hello HTTP/1.0\r\n\r\n"), kHello);
    bool closed = false;
    EXPECT_EQ(readToEnd(a, &closed, std::chrono::seconds(30)), "");
    EXPECT_TRUE(closed) << "the oldest silent connection made room";
    // The log shows a was dropped to make room, not closed by its deadline.
    EXPECT_NE(log().find("the slowest sender is dropped"), std::string::npos) << "closed at its deadline instead";
    close(a);
    // The /hello connection must be gone before the next one comes, or
    // the pool is still full and b, now the oldest reader, makes room.
    for (int i = 0; i < 2000 && server_->activeConnections() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Only b remains, so c below finds a free place.
    ASSERT_EQ(server_->activeConnections(), 1);

    // The one held is still served, in parallel with another.
    std::string rb, rc;
    int c = connectLoopback(port());
    ASSERT_GE(c, 0);
    // b and c are served at the same time, each on its own thread.
    std::thread tb([&] {
        sendAllBytes(b, post("/", "{}"));
        rb = readToEnd(b);
    });
    std::thread tc([&] {
        sendAllBytes(c, "GET /hello HTTP/1.0\r\n\r\n");
        rc = readToEnd(c);
    });
    tb.join();
    tc.join();
    close(b);
    close(c);
    EXPECT_EQ(rb, kOk + "\n\r\n{}");
    EXPECT_EQ(rc, kHello);
    waitIdle();
    // The pool empties and serves again after the parallel pair.
    EXPECT_EQ(exchange(port(), "GET / HTTP/1.0\r\n\r\n"), kHello);
}

// A crowd of clients trickling their heads never keeps a new client from
// /hello: each new connection drops the slowest.
TEST_F(HttpServerTest, SlowSendersNeverKeepANewClientOut)
{
    ServiceSettings s;
    s.httpMaxConnections = 16;
    start(s);
    std::vector<int> slow;
    // 48 clients, three times the bound, each leaving its head unfinished after a partial header
    // line.
    for (int i = 0; i < 48; ++i) {
        int fd = connectLoopback(port());
        ASSERT_GE(fd, 0);
        sendAllBytes(fd, "GET /hello HTTP/1.0\r\nX-A: ");
        slow.push_back(fd);
    }
    for (int probe = 0; probe < 10; ++probe) {
        EXPECT_EQ(exchange(port(), "GET /hello HTTP/1.0\r\n\r\n"), kHello) << "probe " << probe;
        // Each probe advances a tenth of the slow clients by one byte, so they keep sending but
        // never end their heads.
        for (size_t i = probe; i < slow.size(); i += 10) sendAllBytes(slow[i], "a");
    }
    for (int fd : slow) close(fd);
    // The new clients were let in by dropping slow senders.
    EXPECT_NE(log().find("the slowest sender is dropped"), std::string::npos);
}

TEST_F(HttpServerTest, ManyClientsAtOnceAreAllServed)
{
    start();
    std::vector<std::string> replies(64);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back([&, i] { replies[i] = exchange(port(), post("/", std::to_string(i))); });
    for (auto &t : clients) t.join();
    // Each echo must carry its own index, so replies did not cross connections.
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], kOk + "\n\r\n" + std::to_string(i));
}

TEST_F(HttpServerTest, LogsTheRequestWithPasswordsMasked)
{
    start();
    EXPECT_EQ(exchange(port(), post("/", "{\"user\":\"admin\",\"pwd\":\"s3cr3t\"}")),
              kOk + "\n\r\n{\"user\":\"admin\",\"pwd\":\"s3cr3t\"}");
    std::string text = log();
    EXPECT_NE(text.find("-----URL:POST / HTTP/1.0"), std::string::npos) << text;
    EXPECT_NE(text.find("\"user\":\"admin\",\"pwd\":\"***\""), std::string::npos) << text;
    // 31 is the byte count of the body sent above.
    EXPECT_NE(text.find("-----********Content-Length=31"), std::string::npos) << text;

    // Every spelling that the routes would read as a password, and the
    // other places a secret may travel in.
    const std::string bodies[] = {
        "{\"p\\u0077d\":\"s3cr3t\"}",  "{\"PwD\":\"s3cr3t\"}",
        "{\"pwd\" /*x*/ :\"s3cr3t\"}", "{\"Auth\":{\"usr\":\"a\",\"pwd\":\"s3cr3t\"}}",
        "{\"pwd\":[\"s3cr3t\"]}",      "{\"password\":\"s3cr3t\"}",
    };
    // Each body holds the secret in a form the routes would read as a password, or in a nested or
    // array value.
    for (const std::string &b : bodies) exchange(port(), post("/", b));
    exchange(port(), "GET /hello?user=a&p%77d=s3cr3t HTTP/1.0\r\n\r\n");
    exchange(port(), "GET /hello HTTP/1.0\r\nCookie: sid=s3cr3t\r\nAuthorization: Basic s3cr3t\r\n\r\n");
    // Headers named like a password, and a header line folded onto the next.
    exchange(port(), "GET /hello HTTP/1.0\r\nX-Pwd: s3cr3t\r\nX-Device-PASSWORD: s3cr3t\r\nX-PassCode : s3cr3t\r\n"
                     "Authorization: Basic\r\n s3cr3t\r\nX-Note: fine\r\n\r\n");
    text = log();
    // No form of the secret may reach the log.
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_NE(text.find("{\"Auth\":{\"usr\":\"a\",\"pwd\":\"***\"}}"), std::string::npos) << text;
    EXPECT_NE(text.find("(23 bytes, not JSON)"), std::string::npos) << text;
    // The percent-encoded parameter name keeps its spelling while its value is masked.
    EXPECT_NE(text.find("p%77d=***"), std::string::npos) << text;
    EXPECT_NE(text.find("X-Pwd: ***"), std::string::npos) << text;
    EXPECT_NE(text.find("X-Note: fine"), std::string::npos) << text;
}

// Pages of this host are granted the answer by name; a page of another
// origin, or a sandboxed frame ("null"), is refused; a native client needs
// no grant.
TEST_F(HttpServerTest, AnswersPagesOfAllowedOriginsOnly)
{
    start();
    const std::string forbidden = "HTTP/1.0 403 FORBIDDEN\r\nContent-type: text/html\r\n\r\n"
                                  "<P>origin not allowed\r\n";
    // An allowed origin is echoed back in Access-Control-Allow-Origin, and the echoed body
    // follows.
    auto granted = [](const std::string &origin) {
        return "HTTP/1.0 200 OK\r\nServer: talmor/0.1.0\r\nContent-Type: text/html\r\n"
               "Access-Control-Allow-Origin: " +
               origin + "\r\n\r\n\n\r\n{}";
    };
    // Loopback names match case-insensitively with any port; a loopback name followed by more
    // labels, another 127 address, another scheme, a path slash or a wildcard port are all
    // refused.
    const struct {
        const char *origin;  // null: no header
        bool allowed;
    } cases[] = {
        {nullptr, true},
        {"http://127.0.0.1:8080", true},
        {"https://localhost:9443", true},
        {"http://LOCALHOST", true},
        {"http://[::1]:1234", true},
        {"null", false},
        {"http://evil.example", false},
        {"http://127.0.0.1.evil.example:8080", false},
        {"http://127.0.0.2:8080", false},
        {"ftp://localhost", false},
        {"http://localhost:8080/", false},
        {"http://localhost:*", false},
    };
    for (const auto &c : cases) {
        std::string req = "POST / HTTP/1.0\r\nContent-Length: 2\r\n";
        if (c.origin) req += std::string("Origin: ") + c.origin + "\r\n";
        std::string reply = exchange(port(), req + "\r\n{}");
        // Without an Origin the reply carries no grant header.
        if (!c.origin) {
            EXPECT_EQ(reply, kOk + "\n\r\n{}");
        } else if (c.allowed) {
            EXPECT_EQ(reply, granted(c.origin)) << c.origin;
        } else {
            EXPECT_EQ(reply, forbidden) << c.origin;
        }
    }
    // A refused origin is logged with its value in quotes.
    EXPECT_NE(log().find("request from origin \"http://evil.example\" refused"), std::string::npos);

    // Two Origin headers that differ name no page: refused.
    EXPECT_EQ(exchange(port(), "GET /hello HTTP/1.0\r\nOrigin: http://127.0.0.1\r\n"
                               "origin: http://evil.example\r\n\r\n"),
              forbidden);
}

// A request names the host it asks for: only this host's names are served
// (a site name that has come to lead here, DNS rebinding, gets 403). A
// request without a Host header (HTTP/1.0 programs) is served.
TEST_F(HttpServerTest, AnswersRequestsForThisHostOnly)
{
    ServiceSettings s;
    // The listen address is set so the host checks include it among this host's names.
    s.listenAddress = "127.0.0.1";
    start(s);
    const std::string forbidden = "HTTP/1.0 403 FORBIDDEN\r\nContent-type: text/html\r\n\r\n"
                                  "<P>host not allowed\r\n";
    const struct {
        const char *host;  // null: no header
        bool served;
    } cases[] = {
        {nullptr, true},
        {"127.0.0.1:53891", true},
        {"127.0.0.1", true},
        {"127.8.9.10:1", true},
        {"LocalHost:53891", true},
        {"[::1]:53891", true},
        {"127.0.0.1:8088", true},  // the video plug-in's fixed text
        {"rebind.example:53891", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"10.1.2.3:53891", false},
        {"2130706433", false},
        {"127.0.0.1:80x", false},
        {"[::1", false},
        {"", false},
    };
    // Each case asks a GET route; served requests are checked only for the 200 status line.
    for (const auto &c : cases) {
        std::string req = "GET /previewlog HTTP/1.0\r\n";
        if (c.host) req += std::string("Host: ") + c.host + "\r\n";
        std::string reply = exchange(port(), req + "\r\n");
        if (c.served)
            EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << c.host;
        else
            EXPECT_EQ(reply, forbidden) << c.host;
    }
    // Two Host headers that differ name no host; the listen address is a
    // name of this host.
    EXPECT_EQ(exchange(port(), "GET /hello HTTP/1.0\r\nHost: localhost\r\nhost: rebind.example\r\n\r\n"), forbidden);
    EXPECT_NE(log().find("request for host \"rebind.example:53891\" refused"), std::string::npos);
    // A different address of the same network names no host of this one; the listen address with
    // any port does.
    EXPECT_FALSE(HostNamesThisHost("10.9.8.7", "10.9.8.6"));
    EXPECT_TRUE(HostNamesThisHost("10.9.8.7:1", "10.9.8.7"));
}

TEST_F(HttpServerTest, SettingsChooseAddressAndOrigin)
{
    ServiceSettings s;
    s.listenAddress = "127.0.0.2";
    ASSERT_TRUE(AllowedOrigins::Parse("http://front.example", s.origins));
    start(s);
    EXPECT_EQ(connectLoopback(port(), "127.0.0.1"), -1) << "bound to the named address only";
    auto ask = [&](const char *origin) {
        int fd = connectLoopback(port(), "127.0.0.2");
        EXPECT_GE(fd, 0);
        sendAllBytes(fd, std::string("GET /hello HTTP/1.0\r\nOrigin: ") + origin + "\r\n\r\n");
        std::string reply = readToEnd(fd);
        close(fd);
        return reply;
    };
    EXPECT_NE(ask("http://front.example").find("\r\nAccess-Control-Allow-Origin: http://front.example\r\n"),
              std::string::npos);
    // A loopback page allowed by default is refused once an origin setting is given.
    EXPECT_EQ(ask("http://127.0.0.1:8080").rfind("HTTP/1.0 403", 0), 0u) << "the setting replaces the default";

    ASSERT_TRUE(AllowedOrigins::Parse("*", s.origins));
    // A new server is built with the changed origins.
    server_.reset();
    start(s);
    // With "*" the grant header carries "*" rather than the page's origin.
    EXPECT_NE(ask("http://anywhere.example").find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos);
}

TEST(AllowedOrigins, SettingsAndMatching)
{
    // Default: loopback origins, http or https, any port; settings list origins split by commas or
    // spaces, a missing port matches the scheme's default, hosts match case-insensitively and ":*"
    // allows any port of one scheme. A path, a missing scheme, port 0 or 99999, or only separators
    // fail to parse.
    const struct {
        const char *setting;  // null: the default
        bool parses;
        const char *origin;
        bool allowed;
    } cases[] = {
        {nullptr, true, "http://127.0.0.1", true},
        {nullptr, true, "https://127.0.0.1:65535", true},
        {nullptr, true, "http://localhost.", false},
        {nullptr, true, "null", false},
        {nullptr, true, "http://[::2]", false},
        {nullptr, true, "chrome-extension://abc", false},
        {nullptr, true, "", false},
        {nullptr, true, "http://", false},
        {nullptr, true, "http://a b", false},
        {"https://app.example:8443, null", true, "https://app.example:8443", true},
        {"https://app.example:8443, null", true, "https://app.example", false},
        {"https://app.example:8443, null", true, "null", true},
        {"https://app.example:8443 http://x.example", true, "http://x.example:80", true},
        {"https://app.example", true, "https://APP.example:443", true},
        {"http://h.example:*", true, "http://h.example:1", true},
        {"http://h.example:*", true, "https://h.example:1", false},
        {"*", true, "http://anything.example", true},
        {"http://h.example/path", false, nullptr, false},
        {"h.example", false, nullptr, false},
        {"http://h.example:0", false, nullptr, false},
        {"http://h.example:99999", false, nullptr, false},
        {" , ", false, nullptr, false},
    };
    for (const auto &c : cases) {
        AllowedOrigins o;
        if (c.setting) {
            EXPECT_EQ(AllowedOrigins::Parse(c.setting, o), c.parses) << c.setting;
        }
        // Settings without an origin check parsing only.
        if (!c.origin) continue;
        EXPECT_EQ(o.Allows(c.origin), c.allowed) << (c.setting ? c.setting : "(default)") << " " << c.origin;
        EXPECT_TRUE(o.Allows(nullptr)) << "native clients send no Origin";
        // CorsValue(nullptr) gives "*" only under the "*" setting and is empty otherwise.
        EXPECT_EQ(o.CorsValue(nullptr), c.setting && std::string(c.setting) == "*" ? "*" : "");
    }
}

TEST(ServiceSettings, ReadsTheEnvironmentAndRefusesUnusableValues)
{
    // The defaults each unusable value must fall back to.
    const ServiceSettings d;
    const struct {
        const char *addr;
        const char *origins;
        const char *timeout;
        const char *head;
        const char *expectAddr;
        bool evilAllowed;
        int expectTimeout;
        int expectHead;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, "127.0.0.1", false, d.httpIoTimeoutMs, d.httpHeadTimeoutMs},
        {"0.0.0.0", "http://evil.example", "1500", "2500", "0.0.0.0", true, 1500, 2500},
        {"not-an-address", "bad\r\nSet-Cookie: x", "15x", "x", "127.0.0.1", false, d.httpIoTimeoutMs,
         d.httpHeadTimeoutMs},
        {"", "", "", "", "127.0.0.1", false, d.httpIoTimeoutMs, d.httpHeadTimeoutMs},
        {nullptr, "*", "99", "99", "127.0.0.1", true, d.httpIoTimeoutMs, d.httpHeadTimeoutMs},
        {nullptr, nullptr, "600001", "600001", "127.0.0.1", false, d.httpIoTimeoutMs, d.httpHeadTimeoutMs},
        {nullptr, nullptr, "100", "100", "127.0.0.1", false, 100, 100},
    };
    for (const auto &c : cases) {
        // The conditional operator picks set or unset, so an absent case leaves no value from the
        // previous case.
        c.addr ? setenv("MIRELO_LISTEN_ADDR", c.addr, 1) : unsetenv("MIRELO_LISTEN_ADDR");
        c.origins ? setenv("MIRELO_ALLOWED_ORIGINS", c.origins, 1) : unsetenv("MIRELO_ALLOWED_ORIGINS");
        c.timeout ? setenv("MIRELO_HTTP_TIMEOUT_MS", c.timeout, 1) : unsetenv("MIRELO_HTTP_TIMEOUT_MS");
        c.head ? setenv("MIRELO_HEAD_TIMEOUT_MS", c.head, 1) : unsetenv("MIRELO_HEAD_TIMEOUT_MS");
        ServiceSettings s = ServiceSettings::fromEnvironment();
        EXPECT_EQ(s.listenAddress, c.expectAddr);
        EXPECT_EQ(s.origins.Allows("http://evil.example"), c.evilAllowed) << (c.origins ? c.origins : "(unset)");
        // Only the evil.example setting replaces the default; "*" still allows the loopback
        // origin.
        const bool replaced = c.origins && std::string(c.origins) == "http://evil.example";
        EXPECT_EQ(s.origins.Allows("http://127.0.0.1:5000"), !replaced) << "an unusable setting leaves the default";
        EXPECT_EQ(s.httpIoTimeoutMs, c.expectTimeout) << (c.timeout ? c.timeout : "(unset)");
        EXPECT_EQ(s.httpHeadTimeoutMs, c.expectHead) << (c.head ? c.head : "(unset)");
    }
    // Cleared so later tests in this process read no value from here.
    unsetenv("MIRELO_LISTEN_ADDR");
    unsetenv("MIRELO_ALLOWED_ORIGINS");
    unsetenv("MIRELO_HTTP_TIMEOUT_MS");
    unsetenv("MIRELO_HEAD_TIMEOUT_MS");
}

TEST(HttpReplies, ErrorPagesAndJsonAnswerAreExact)
{
    int fds[2];
    // A connected pair: what CRequestAccept writes to fds[0] can be read back from fds[1].
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        CRequestAccept r(nullptr, fds[0]);
        r.request_fail(fds[0]);
        r.bad_request(fds[0]);
        // The block ends before the shutdown, so the object is gone when the pair is read.
        r.answerError(-1);
    }
    // Ending the write side lets readToEnd see the end of the stream instead of waiting.
    shutdown(fds[0], SHUT_WR);
    // The three writes appear in call order; answerError(-1) sends the OK head and the indented
    // JSON.
    EXPECT_EQ(readToEnd(fds[1]), kRequestFail + kBadRequest + kOk + "{\n\t\"error\":\t-1\n}");
    close(fds[0]);
    close(fds[1]);
}

TEST(SecretMask, HidesPasswordValuesOnly)
{
    // Masked: pwd and password keys in any case, with escaped quotes inside the value consumed,
    // numeric values, query parameters and an unterminated value, which gets a closing quote.
    // Kept: keys that only contain pwd, pwd as a value, and a lone word.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"{\"user\":\"a\",\"pwd\":\"x\"}", "{\"user\":\"a\",\"pwd\":\"***\"}"},
        {"{\"PWD\" : \"a\\\"b\", \"n\":1}", "{\"PWD\" : \"***\", \"n\":1}"},
        {"{\"password\":\"p\",\"pwd\":\"q\"}", "{\"password\":\"***\",\"pwd\":\"***\"}"},
        {"{\"pwd\":12345}", "{\"pwd\":***}"},
        {"GET /x?user=a&pwd=b&c=d", "GET /x?user=a&pwd=***&c=d"},
        {"{\"pwdx\":\"keep\",\"mypwd\":\"keep\"}", "{\"pwdx\":\"keep\",\"mypwd\":\"keep\"}"},
        {"{\"note\":\"pwd\"}", "{\"note\":\"pwd\"}"},
        {"{\"pwd\":\"unterminated", "{\"pwd\":\"***\""},
        {"pwd", "pwd"},
    };
    for (const auto &c : cases) EXPECT_EQ(maskSecrets(std::string(c.in)), c.out) << c.in;
}

TEST(RouteBody, KeyCheckAndValueKinds)
{
    EXPECT_TRUE(RouteBody::hasKeys("{\"dev_id\":\"a\",\"channel\":\"1\"}", {"dev_id", "channel"}));
    EXPECT_FALSE(RouteBody::hasKeys("{\"dev_id\":\"a\"}", {"dev_id", "channel"}));
    EXPECT_FALSE(RouteBody::hasKeys("{\"DEV_ID\":\"a\"}", {"dev_id"})) << "the key check is case-sensitive";
    EXPECT_TRUE(RouteBody::hasKeys("{\"x\":\"address_type\"}", {"address_type"})) << "a value counts";
    EXPECT_FALSE(RouteBody::hasKeys(nullptr, {"a"}));

    // The body starts with "\n\r\n" like the bodies the server echoes, and holds one member of
    // each kind looked up below.
    RouteBody b("\n\r\n{\"User\":\"u\",\"port\":80.9,\"flag\":true,\"s\":\"x\",\"ch\":\"12\","
                "\"channel\":[\"1\",\"3\"],\"bad\":[1],\"long\":\"0123456789\"}");
    ASSERT_TRUE(b.parsed());
    std::string s;
    // n starts at -5 so a lookup that left it unchanged would show.
    int n = -5;
    std::vector<int> list;
    char field[8];
    EXPECT_TRUE(b.text("user", s));
    EXPECT_EQ(s, "u") << "members are found ignoring case";
    EXPECT_FALSE(b.text("port", s)) << "a number is no text";
    // 80.9 is read as 80, true as 1 and the text "x" as 0.
    EXPECT_TRUE(b.number("port", n));
    EXPECT_EQ(n, 80);
    EXPECT_TRUE(b.number("flag", n));
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(b.number("s", n));
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(b.number("absent", n));
    // A number written as text, "12", gives 12.
    EXPECT_TRUE(b.numericText("ch", n));
    EXPECT_EQ(n, 12);
    EXPECT_TRUE(b.channelList("channel", list));
    EXPECT_EQ(list, (std::vector<int>{1, 3}));
    // [1] holds numbers rather than texts, so no channel list.
    EXPECT_FALSE(b.channelList("bad", list));
    EXPECT_TRUE(b.text("s", field, sizeof field));
    EXPECT_STREQ(field, "x");
    // field has 8 bytes; "0123456789" needs 11 with its terminating NUL.
    EXPECT_FALSE(b.text("long", field, sizeof field)) << "a text that does not fit its field";

    // Two commas are not JSON, so nothing is parsed.
    EXPECT_FALSE(RouteBody(",,").parsed());
}

namespace {

// Runs the command through the shell and returns all of its stdout; stderr is not captured and the
// exit status is ignored.
std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

TEST_F(HttpServerTest, ServesCurl)
{
    start();
    const std::string url = "http://127.0.0.1:" + std::to_string(port());
    const std::string curl = "curl -s --max-time 20 ";
    // Without -i curl prints only the body, NUL byte included.
    EXPECT_EQ(run(curl + url + "/hello"), std::string("re: hello\0", 10));
    EXPECT_EQ(run(curl + "-H 'Content-Type: application/json' --data '{\"a\":1}' " + url + "/"), "\n\r\n{\"a\":1}");
    // -w prints just the status code while -o /dev/null discards the page.
    EXPECT_EQ(run(curl + "-o /dev/null -w '%{http_code}' --data '{}' " + url + "/connectx"), "404");
    EXPECT_EQ(run(curl + "-o /dev/null -w '%{http_code}' -X DELETE " + url + "/hello"), "501");
    // -D - writes the head to stdout and -o /dev/null drops the body, so only the head is
    // compared.
    EXPECT_EQ(run(curl + "-D - -o /dev/null " + url + "/"),
              "HTTP/1.0 200 OK\r\nServer: talmor/0.1.0\r\nContent-Type: text/html\r\n"
              "\r\n");
}
