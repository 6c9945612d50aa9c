#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "CLog.h"
#include "CRequestAccept.h"
#include "CWebServer.h"
#include "RouteBody.h"
#include "SecretMask.h"
#include "ServiceSettings.h"
#include "http_test_client.h"

namespace {

const std::string kOk = "HTTP/1.0 200 OK\r\nServer: talmor/0.1.0\r\nContent-Type: text/html\r\n"
                        "Access-Control-Allow-Origin: *\r\n\r\n";
const std::string kBadRequest = "HTTP/1.0 400 BAD REQUEST\r\nAccess-Control-Allow-Origin: *\r\n"
                                "Content-type: text/html\r\n\r\n<P>Your browser sent a bad request, "
                                "such as a POST without a Content-Length.\r\n";
const std::string kNotFound = "HTTP/1.0 404 NOT FOUND\r\nAccess-Control-Allow-Origin: *\r\n"
                              "Server: talmor/0.1.0\r\nContent-Type: text/html\r\n\r\n"
                              "<HTML><TITLE>Not Found</TITLE>\r\n<BODY><P>The server could not fulfill\r\n"
                              "your request because the resource specified\r\nis unavailable or nonexistent.\r\n"
                              "</BODY></HTML>\r\n";
const std::string kUnimplemented = "HTTP/1.0 501 Method Not Implemented\r\nAccess-Control-Allow-Origin: *\r\n"
                                   "Server: talmor/0.1.0\r\nContent-Type: text/html\r\n\r\n"
                                   "<HTML><HEAD><TITLE>Method Not Implemented\r\n</TITLE></HEAD>\r\n"
                                   "<BODY><P>HTTP request method not supported.\r\n</BODY></HTML>\r\n";
const std::string kRequestFail = "HTTP/1.0 503 REQUEST FAIL\r\nAccess-Control-Allow-Origin: *\r\n"
                                 "Content-type: text/html\r\n\r\n<P>server running error!\r\n";
const std::string kHello = kOk + std::string("re: hello\0", 10);

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string post(const std::string &path, const std::string &body)
{
    return "POST " + path + " HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A server on a free loopback port, with a log file of its own.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/mirelo_web_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        logPath_ = dir_ + "/service.log";
        g_pLog = new CLog(logPath_.c_str(), LOG_LEVEL_INFO);
    }
    void TearDown() override
    {
        waitIdle();
        server_.reset();
        delete g_pLog;
        g_pLog = nullptr;
        std::remove(logPath_.c_str());
        rmdir(dir_.c_str());
    }
    void start(ServiceSettings s = ServiceSettings())
    {
        if (s.httpIoTimeoutMs == ServiceSettings().httpIoTimeoutMs)
            s.httpIoTimeoutMs = 1000;
        server_ = std::make_unique<CWebServer>(nullptr, 0, s);
        ASSERT_TRUE(server_->listening());
        ASSERT_NE(server_->port(), 0);
    }
    // Connection threads end after their close; wait for that, bounded.
    void waitIdle()
    {
        if (!server_)
            return;
        for (int i = 0; i < 500 && server_->activeConnections() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string log() { return readFile(logPath_); }
    unsigned short port() const { return server_->port(); }

    std::string dir_, logPath_;
    std::unique_ptr<CWebServer> server_;
};

} // namespace

TEST_F(HttpServerTest, AnswersEachRequestWithItsExactPage)
{
    start();
    const std::string big = std::string(CRequestAccept::kRequestBufferSize, 'x');
    const std::string head = "POST / HTTP/1.0\r\nContent-Length: ";
    // Head and body that fill the request buffer exactly, and one byte more.
    auto filling = [&](size_t extra) {
        std::string h = head + "000000\r\n\r\n";
        size_t bodyLen = CRequestAccept::kRequestBufferSize - h.size() + extra;
        char digits[8];
        snprintf(digits, sizeof digits, "%06zu", bodyLen);
        return head + digits + "\r\n\r\n" + std::string(bodyLen, 'b');
    };
    const std::string fullBody = filling(0).substr(filling(0).find("\r\n\r\n") + 4);

    const struct {
        const char *what;
        std::string request;
        std::string reply;
        bool endWrite;
    } cases[] = {
        {"GET /hello", "GET /hello HTTP/1.0\r\n\r\n", kHello, false},
        {"GET / with a query", "GET /?x=1 HTTP/1.0\r\nHost: a\r\n\r\n", kHello, false},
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
        {"Content-Length read from 10 of 11 digits", head + "00000000029\r\n\r\n{}", kOk + "\n\r\n{}", false},
        {"lower-case Content-Length: one receive", "POST / HTTP/1.0\r\ncontent-length: 2\r\n\r\n{}",
         kOk + "\n\r\n{}", false},
        {"body shorter than announced", head + "10\r\n\r\n{}", kOk + "\n\r\n{}", true},
        {"bytes past the announced body are not the body's", head + "2\r\n\r\n{}tail", kOk + "\n\r\n{}", true},
        {"GET with bytes after its head", "GET /hello HTTP/1.0\r\n\r\nstray", kHello, true},
        {"CR LF CR LF inside the body is body", "POST / HTTP/1.0\r\n\r\nab\r\n\r\ncd",
         kOk + "\n\r\nab\r\n\r\ncd", true},
        {"head only, peer closes", "GET /hel", "", true},
        {"head without its blank line fills the buffer", "GET /" + std::string(big.size(), 'a'), "", false},
    };
    for (const auto &c : cases) {
        std::string reply = exchange(port(), c.request, c.endWrite);
        EXPECT_TRUE(reply == c.reply) << c.what << "\n got " << reply.size() << " bytes: "
                                      << reply.substr(0, 300) << "\n expected " << c.reply.size()
                                      << " bytes: " << c.reply.substr(0, 300);
    }

    waitIdle();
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
    s.httpIoTimeoutMs = 300;
    start(s);

    // Connects and closes without a byte: "recv error!" and no thread behind.
    EXPECT_EQ(exchange(port(), "", true), "");
    // Connects and stays silent: the receive time-out closes it.
    int fd = connectLoopback(port());
    ASSERT_GE(fd, 0);
    bool closed = false;
    EXPECT_EQ(readToEnd(fd, &closed), "");
    EXPECT_TRUE(closed);
    close(fd);
    // A POST head without Content-Length whose body never comes: one receive
    // fails with the time-out, so the POST has no body: 400.
    fd = connectLoopback(port());
    ASSERT_GE(fd, 0);
    sendAllBytes(fd, "POST /connect HTTP/1.0\r\nHost: a\r\n\r\n");
    EXPECT_EQ(readToEnd(fd, &closed), kBadRequest);
    EXPECT_TRUE(closed);
    close(fd);

    waitIdle();
    EXPECT_EQ(server_->activeConnections(), 0);
    EXPECT_NE(log().find("-----recv error!"), std::string::npos);
}

TEST_F(HttpServerTest, ClientsThatVanishDoNotEndTheService)
{
    start();
    // Each client resets its connection before the answer goes out; a send
    // into it must not raise SIGPIPE in this process.
    for (int i = 0; i < 20; ++i) {
        int fd = connectLoopback(port());
        ASSERT_GE(fd, 0);
        sendAllBytes(fd, post("/", std::string(60000, 'z')));
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
    }
    waitIdle();
    EXPECT_EQ(exchange(port(), "GET /hello HTTP/1.0\r\n\r\n"), kHello);
}

TEST_F(HttpServerTest, ServesConnectionsInParallelUpToItsBound)
{
    ServiceSettings s;
    s.httpMaxConnections = 2;
    s.httpIoTimeoutMs = 5000;
    start(s);

    // Two silent connections take both places; a third is closed at once.
    int a = connectLoopback(port());
    int b = connectLoopback(port());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (int i = 0; i < 500 && server_->activeConnections() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server_->activeConnections(), 2);
    int c = connectLoopback(port());
    ASSERT_GE(c, 0);
    bool closed = false;
    EXPECT_EQ(readToEnd(c, &closed, std::chrono::seconds(3)), "");
    EXPECT_TRUE(closed) << "refused before the others' time-out";
    close(c);

    // The held connections are still served, in parallel.
    std::string ra, rb;
    std::thread ta([&] {
        sendAllBytes(a, "GET /hello HTTP/1.0\r\n\r\n");
        ra = readToEnd(a);
    });
    std::thread tb([&] {
        sendAllBytes(b, post("/", "{}"));
        rb = readToEnd(b);
    });
    ta.join();
    tb.join();
    close(a);
    close(b);
    EXPECT_EQ(ra, kHello);
    EXPECT_EQ(rb, kOk + "\n\r\n{}");
    waitIdle();
    EXPECT_EQ(exchange(port(), "GET / HTTP/1.0\r\n\r\n"), kHello);
}

TEST_F(HttpServerTest, ManyClientsAtOnceAreAllServed)
{
    start();
    std::vector<std::string> replies(64);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back([&, i] { replies[i] = exchange(port(), post("/", std::to_string(i))); });
    for (auto &t : clients)
        t.join();
    for (size_t i = 0; i < replies.size(); ++i)
        EXPECT_EQ(replies[i], kOk + "\n\r\n" + std::to_string(i));
}

TEST_F(HttpServerTest, LogsTheRequestWithPasswordsMasked)
{
    start();
    EXPECT_EQ(exchange(port(), post("/", "{\"user\":\"admin\",\"pwd\":\"s3cr3t\"}")),
              kOk + "\n\r\n{\"user\":\"admin\",\"pwd\":\"s3cr3t\"}");
    std::string text = log();
    EXPECT_NE(text.find("-----URL:POST / HTTP/1.0"), std::string::npos) << text;
    EXPECT_NE(text.find("\"user\":\"admin\",\"pwd\":\"***\""), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_NE(text.find("-----********Content-Length=31"), std::string::npos) << text;
}

TEST_F(HttpServerTest, SettingsChooseAddressAndOrigin)
{
    ServiceSettings s;
    s.listenAddress = "127.0.0.2";
    s.allowOrigin = "http://front.example";
    start(s);
    EXPECT_EQ(connectLoopback(port(), "127.0.0.1"), -1) << "bound to the named address only";
    int fd = connectLoopback(port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    sendAllBytes(fd, "GET /x HTTP/1.0\r\n\r\n");
    std::string reply = readToEnd(fd);
    close(fd);
    EXPECT_NE(reply.find("\r\nAccess-Control-Allow-Origin: http://front.example\r\n"), std::string::npos)
        << reply;
}

TEST(ServiceSettings, ReadsTheEnvironmentAndRefusesUnusableValues)
{
    const int defaultTimeout = ServiceSettings().httpIoTimeoutMs;
    const struct {
        const char *addr;
        const char *origin;
        const char *timeout;
        const char *expectAddr;
        const char *expectOrigin;
        int expectTimeout;
    } cases[] = {
        {nullptr, nullptr, nullptr, "127.0.0.1", "*", defaultTimeout},
        {"0.0.0.0", "http://a.example", "1500", "0.0.0.0", "http://a.example", 1500},
        {"not-an-address", "bad\r\nSet-Cookie: x", "15x", "127.0.0.1", "*", defaultTimeout},
        {"", "", "", "127.0.0.1", "*", defaultTimeout},
        {nullptr, nullptr, "99", "127.0.0.1", "*", defaultTimeout},
        {nullptr, nullptr, "600001", "127.0.0.1", "*", defaultTimeout},
        {nullptr, nullptr, "100", "127.0.0.1", "*", 100},
    };
    for (const auto &c : cases) {
        c.addr ? setenv("MIRELO_LISTEN_ADDR", c.addr, 1) : unsetenv("MIRELO_LISTEN_ADDR");
        c.origin ? setenv("MIRELO_ALLOW_ORIGIN", c.origin, 1) : unsetenv("MIRELO_ALLOW_ORIGIN");
        c.timeout ? setenv("MIRELO_HTTP_TIMEOUT_MS", c.timeout, 1) : unsetenv("MIRELO_HTTP_TIMEOUT_MS");
        ServiceSettings s = ServiceSettings::fromEnvironment();
        EXPECT_EQ(s.listenAddress, c.expectAddr);
        EXPECT_EQ(s.allowOrigin, c.expectOrigin);
        EXPECT_EQ(s.httpIoTimeoutMs, c.expectTimeout) << (c.timeout ? c.timeout : "(unset)");
    }
    unsetenv("MIRELO_LISTEN_ADDR");
    unsetenv("MIRELO_ALLOW_ORIGIN");
    unsetenv("MIRELO_HTTP_TIMEOUT_MS");
}

TEST(HttpReplies, ErrorPagesAndJsonAnswerAreExact)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        CRequestAccept r(nullptr, fds[0]);
        r.request_fail(fds[0]);
        r.bad_request(fds[0]);
        r.answerError(-1);
    }
    shutdown(fds[0], SHUT_WR);
    EXPECT_EQ(readToEnd(fds[1]), kRequestFail + kBadRequest + kOk + "{\n\t\"error\":\t-1\n}");
    close(fds[0]);
    close(fds[1]);
}

TEST(SecretMask, HidesPasswordValuesOnly)
{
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
    for (const auto &c : cases)
        EXPECT_EQ(maskSecrets(std::string(c.in)), c.out) << c.in;
}

TEST(RouteBody, KeyCheckAndValueKinds)
{
    EXPECT_TRUE(RouteBody::hasKeys("{\"dev_id\":\"a\",\"channel\":\"1\"}", {"dev_id", "channel"}));
    EXPECT_FALSE(RouteBody::hasKeys("{\"dev_id\":\"a\"}", {"dev_id", "channel"}));
    EXPECT_FALSE(RouteBody::hasKeys("{\"DEV_ID\":\"a\"}", {"dev_id"})) << "the key check is case-sensitive";
    EXPECT_TRUE(RouteBody::hasKeys("{\"x\":\"address_type\"}", {"address_type"})) << "a value counts";
    EXPECT_FALSE(RouteBody::hasKeys(nullptr, {"a"}));

    RouteBody b("\n\r\n{\"User\":\"u\",\"port\":80.9,\"flag\":true,\"s\":\"x\",\"ch\":\"12\","
                "\"channel\":[\"1\",\"3\"],\"bad\":[1],\"long\":\"0123456789\"}");
    ASSERT_TRUE(b.parsed());
    std::string s;
    int n = -5;
    std::vector<int> list;
    char field[8];
    EXPECT_TRUE(b.text("user", s));
    EXPECT_EQ(s, "u") << "members are found ignoring case";
    EXPECT_FALSE(b.text("port", s)) << "a number is no text";
    EXPECT_TRUE(b.number("port", n));
    EXPECT_EQ(n, 80);
    EXPECT_TRUE(b.number("flag", n));
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(b.number("s", n));
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(b.number("absent", n));
    EXPECT_TRUE(b.numericText("ch", n));
    EXPECT_EQ(n, 12);
    EXPECT_TRUE(b.channelList("channel", list));
    EXPECT_EQ(list, (std::vector<int>{1, 3}));
    EXPECT_FALSE(b.channelList("bad", list));
    EXPECT_TRUE(b.text("s", field, sizeof field));
    EXPECT_STREQ(field, "x");
    EXPECT_FALSE(b.text("long", field, sizeof field)) << "a text that does not fit its field";

    EXPECT_FALSE(RouteBody(",,").parsed());
}

namespace {

std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace

TEST_F(HttpServerTest, ServesCurl)
{
    start();
    const std::string url = "http://127.0.0.1:" + std::to_string(port());
    const std::string curl = "curl -s --max-time 20 ";
    EXPECT_EQ(run(curl + url + "/hello"), std::string("re: hello\0", 10));
    EXPECT_EQ(run(curl + "-H 'Content-Type: application/json' --data '{\"a\":1}' " + url + "/"),
              "\n\r\n{\"a\":1}");
    EXPECT_EQ(run(curl + "-o /dev/null -w '%{http_code}' --data '{}' " + url + "/connectx"), "404");
    EXPECT_EQ(run(curl + "-o /dev/null -w '%{http_code}' -X DELETE " + url + "/hello"), "501");
    EXPECT_EQ(run(curl + "-D - -o /dev/null " + url + "/"),
              "HTTP/1.0 200 OK\r\nServer: talmor/0.1.0\r\nContent-Type: text/html\r\n"
              "Access-Control-Allow-Origin: *\r\n\r\n");
}
