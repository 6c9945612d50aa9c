// The built service program, run as a process inside a namespace of its own
// (so its fixed ports meet no other test) and driven with curl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "subprocess.h"
#include "wait.h"

using cms::test::NetnsGroup;
using cms::test::ReadFile;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;

namespace {

// Replies are compared byte for byte with what curl -i prints, so every CR LF, header spelling and
// trailing line must match the service exactly; kOk is only the head, and each case appends the
// body it expects.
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
// The error answer in the JSON printer's indented layout, with a newline and a tab, as sent by
// routes that answer with error -1.
const std::string kFormattedMinusOne = "{\n\t\"error\":\t-1\n}";

// The service binds these ports itself and the test only connects to them, so they must equal the
// program's own values; the banner check in WritesTheDatedLogWithTheStartLines spells them out
// too.
const int kHttpPort = 53891;
const int kLivePort = 53892;
const int kPlaybackPort = 53893;
// curl's exit status for an empty reply: the server closed the connection without sending
// anything.
const int kCurlExitEmptyReply = 52;

// tm_year counts from 1900 and tm_mon from 0, hence the additions; the result is the
// YYYY-MM-DD.log name of the local day.
std::string localDateLogName(time_t when)
{
    // localtime_r writes into t rather than into a shared static buffer, so calls from several
    // threads do not overwrite each other.
    struct tm t {};
    localtime_r(&when, &t);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
}

// A TCP socket made inside a namespace: a thread of ours enters it just long
// enough to create the socket, which then stays in that namespace.
int socketInNamespace(const std::string &ns)
{
    // Stays -1 when the namespace cannot be opened or entered, so callers check for a negative
    // descriptor.
    int result = -1;
    // setns changes only the calling thread's namespace; doing it on a throwaway thread leaves the
    // test's own thread where it was, while the socket keeps the namespace it was made in.
    std::thread t([&] {
        int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0) return;
        if (setns(nsfd, CLONE_NEWNET) == 0) result = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        close(nsfd);
    });
    t.join();
    return result;
}

// IPv4 loopback with the port in network byte order, ready for bind or connect.
sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Each test gets one network namespace, a temporary home for the service and one file that
// collects the program's stdout and stderr.
class ServiceProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        // A group of one namespace; index 0 is the one used by every Spawn, Run and Name call
        // below.
        ns_ = std::make_unique<NetnsGroup>(1);
        ASSERT_TRUE(ns_->ok()) << ns_->error();
        // home_ and output_ are built from this path; an empty one would put them at the
        // filesystem root.
        ASSERT_FALSE(tmp_.path().empty());
        // Two missing parents above the log folder: start-up makes them all.
        home_ = tmp_.path() + "/home/operator";
        output_ = tmp_.File("service.out");
    }

    void TearDown() override
    {
        // In the sanitizer build the service reports its faults here.
        std::string out = ReadFile(output_);
        // Each search covers the whole captured output, so a report printed at any point of the
        // run fails the test, not only one from its last request.
        EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("WARNING: ThreadSanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    }

    // Starts the service and, when `waitReady`, waits until it answers.
    void startService(bool waitReady = true)
    {
        SpawnOptions o;
        o.argv = {MIRELO_PROGRAM};
        // MIRELO_HOME puts the cms_data tree of logFolder() under the temporary directory; the
        // short HTTP timeout bounds the wait of the "POST without a body" case before its 400.
        o.env = {"MIRELO_HOME=" + home_, "MIRELO_HTTP_TIMEOUT_MS=1500"};
        o.stdout_path = o.stderr_path = output_;
        // Taken just before the spawn and used to name the expected dated log.
        startedAt_ = time(nullptr);
        std::string err;
        service_ = ns_->Spawn(0, o, &err);
        ASSERT_NE(service_, nullptr) << err;
        if (!waitReady) return;
        // /hello is polled every 50 ms for up to 30 s.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // HTTP answers before the WebSocket servers are up; the banner
            // comes once all of them are.
            if (curl({"/hello"}).first == 0) {
                ASSERT_TRUE(cms::test::WaitText(output_, "mirelo is up:\n", 30000)) << ReadFile(output_);
                return;
            }
            // Stops at once, with the program's output, when the process is gone, rather than
            // polling for the full 30 s.
            ASSERT_TRUE(service_->Running() && !service_->Wait(0)) << ReadFile(output_);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the service did not answer within 30 s: " << ReadFile(output_);
    }

    // curl inside the namespace: exit code and every byte received, head included.
    std::pair<int, std::string> curl(const std::vector<std::string> &args)
    {
        // -i puts the response head in the output and -s hides progress; --max-time 20 stays under
        // Run's 30000 ms, so curl's own exit code is what comes back.
        std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "20"};
        // args[0] is the path and the rest are curl options placed before the URL; an empty args
        // asks for "/".
        std::string path = args.empty() ? "/" : args[0];
        argv.insert(argv.end(), args.begin() + (args.empty() ? 0 : 1), args.end());
        argv.push_back("http://127.0.0.1:" + std::to_string(kHttpPort) + path);
        std::string out;
        int rc = ns_->Run(0, argv, &out, 30000);
        return {rc, out};
    }

    std::pair<int, std::string> post(const std::string &path, const std::string &body)
    {
        // --data-binary sends the body unchanged and makes curl use POST.
        return curl({path, "-H", "Content-Type: application/json", "--data-binary", body});
    }

    // A WebSocket round trip through /echo on a media port, with node's ws client.
    std::string wsEcho(int port)
    {
        // The script sends "ping" once the socket opens and prints "echo:" with the first message;
        // it prints "timeout" and exits 2 after 10 s of silence, or prints the error and exits 1,
        // so the printed text alone shows which path was taken.
        static const char kScript[] =
            "const WebSocket = require('ws');"
            "const ws = new WebSocket(process.argv[1]);"
            "const t = setTimeout(() => { console.log('timeout'); process.exit(2); }, 10000);"
            "ws.on('open', () => ws.send('ping'));"
            "ws.on('message', (d) => { console.log('echo:' + d); clearTimeout(t); ws.terminate(); });"
            "ws.on('error', (e) => { console.log('error:' + e.message); process.exit(1); });";
        std::string out;
        // NODE_PATH lets node find the ws module installed system-wide; the exit code is ignored
        // and only the output is compared.
        ns_->Run(0,
                 {"env", "NODE_PATH=/usr/share/nodejs", "node", "-e", kScript,
                  "ws://127.0.0.1:" + std::to_string(port) + "/echo"},
                 &out, 30000);
        return out;
    }

    // True only when a process was started, still runs and a zero-wait Wait reports no exit.
    bool alive() { return service_ && service_->Running() && !service_->Wait(0); }

    std::string logFolder() const { return home_ + "/cms_data/log/cmslog/"; }

    TempDir tmp_;
    std::unique_ptr<NetnsGroup> ns_;
    std::string home_, output_;
    Subprocess *service_ = nullptr;
    time_t startedAt_ = 0;
};

TEST_F(ServiceProcess, AnswersEveryRouteWithItsExactBytes)
{
    startService();
    // Shared device fields; the trailing comma lets each case append its own address_type and
    // dev_type before the closing brace.
    const std::string device = R"("user":"admin","pwd":"secret","address":"ABCD-123456-ABCDE",)"
                               R"("port":0,"dev_id":"dev1",)";
    // The /hello body is "re: hello" followed by a NUL byte; building it with an explicit length
    // of 10 keeps that byte, which a plain literal would end before. Cases with
    // kCurlExitEmptyReply expect the service to close without sending a byte. The cases run in
    // order against one running service.
    const struct {
        const char *what;
        std::vector<std::string> args;  // path, then curl options
        int rc;
        std::string reply;
    } cases[] = {
        {"GET /", {"/"}, 0, kOk + std::string("re: hello\0", 10)},
        {"GET /hello with a query", {"/hello?x=1"}, 0, kOk + std::string("re: hello\0", 10)},
        {"POST / echoes", {"/", "--data-binary", "{}"}, 0, kOk + "\n\r\n{}"},
        {"POST /hello echoes", {"/hello", "--data-binary", "{\"a\":1}"}, 0, kOk + "\n\r\n{\"a\":1}"},
        {"unknown GET path", {"/nothing"}, 0, kNotFound},
        {"path in another case", {"/Connect", "--data-binary", "{}"}, 0, kNotFound},
        {"PUT", {"/connect", "-X", "PUT", "--data-binary", "{}"}, 0, kUnimplemented},
        {"DELETE", {"/hello", "-X", "DELETE"}, 0, kUnimplemented},
        // No Content-Length: the one receive for the body times out.
        {"POST without a body", {"/setting", "-X", "POST"}, 0, kBadRequest},
        {"getrecordconfig", {"/getrecordconfig", "--data-binary", "{}"}, kCurlExitEmptyReply, ""},
        {"setrecordconfig", {"/setrecordconfig", "--data-binary", "x"}, kCurlExitEmptyReply, ""},
        {"getrecordsetting", {"/getrecordsetting", "--data-binary", "{}"}, kCurlExitEmptyReply, ""},
        {"setrecordsetting", {"/setrecordsetting", "--data-binary", "[1]"}, kCurlExitEmptyReply, ""},
        {"localbackup", {"/localbackup", "--data-binary", R"({"wins":4,"action":1})"}, kCurlExitEmptyReply, ""},
        {"localbackup without wins", {"/localbackup", "--data-binary", R"({"action":1})"}, 0, kRequestFail},
        {"settinginit",
         {"/settinginit", "--data-binary", "{" + device + R"("address_type":1,"dev_type":4})"},
         0,
         kOk + "{\n\t\"error\":\t0\n}"},
        {"settinginit address_type 2",
         {"/settinginit", "--data-binary", "{" + device + R"("address_type":2,"dev_type":0})"},
         0,
         kRequestFail},
        {"settinginit dev_type 5",
         {"/settinginit", "--data-binary", "{" + device + R"("address_type":0,"dev_type":5})"},
         0,
         kRequestFail},
        {"settinginit without dev_type",
         {"/settinginit", "--data-binary", "{" + device + R"("address_type":0})"},
         0,
         kRequestFail},
        {"setting", {"/setting", "--data-binary", R"({"dev_id":"dev1","xml":"<a/>"})"}, 0, kOk + "{\"error\":-1}"},
        {"setting, xml only inside a value", {"/setting", "--data-binary", R"({"dev_id":"xml"})"}, 0, kRequestFail},
        {"connectvnc",
         {"/connectvnc", "--data-binary", "{" + device + R"("address_type":0,"dev_type":0})"},
         0,
         kOk + kFormattedMinusOne},
        {"connectvnc with a numeric user",
         {"/connectvnc", "--data-binary",
          R"({"user":1,"pwd":"p","address":"a","address_type":0,"port":0,"dev_id":"d","dev_type":0})"},
         0,
         kRequestFail},
        {"vncaction", {"/vncaction", "--data-binary", R"({"action":3})"}, 0, kOk + kFormattedMinusOne},
        {"vncaction, not JSON", {"/vncaction", "--data-binary", "action"}, 0, kRequestFail},
    };
    for (const auto &c : cases) {
        auto r = curl(c.args);
        EXPECT_EQ(r.first, c.rc) << c.what;
        EXPECT_EQ(r.second, c.reply) << c.what;
    }
    EXPECT_TRUE(alive());

    // The request log masks the password.
    std::string log = ReadFile(logFolder() + localDateLogName(startedAt_));
    // The request line must be logged while the password "secret" sent by the settinginit cases
    // appears nowhere in the day's log.
    EXPECT_NE(log.find("URL:POST /settinginit"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
}

// After each switch the reply body is the new flag; the expected values read as preview 1,
// playback 2 and both 3, and a repeated preview leaves 1.
TEST_F(ServiceProcess, LogSwitchesAnswerTheNewFlag)
{
    startService();
    const struct {
        const char *path;
        const char *flag;
    } steps[] = {
        {"/previewlog", "g_nLogOnOffFlag=1;"},  {"/previewlog", "g_nLogOnOffFlag=1;"},
        {"/playbacklog", "g_nLogOnOffFlag=3;"}, {"/closelog", "g_nLogOnOffFlag=0;"},
        {"/playbacklog", "g_nLogOnOffFlag=2;"}, {"/closelog", "g_nLogOnOffFlag=0;"},
    };
    for (const auto &s : steps) {
        auto r = curl({s.path});
        EXPECT_EQ(r.first, 0) << s.path;
        EXPECT_EQ(r.second, kOk + s.flag) << s.path;
    }
    // GET routes only: a POST to a switch is an unknown path.
    auto r = curl({"/closelog", "--data-binary", "{}"});
    // The same path by POST is not a route, so the full 404 page comes back.
    EXPECT_EQ(r.second, kNotFound);
}

TEST_F(ServiceProcess, ServesBothWebSocketPorts)
{
    startService();
    // Both media ports must echo one message through /echo.
    EXPECT_EQ(wsEcho(kLivePort), "echo:ping\n");
    EXPECT_EQ(wsEcho(kPlaybackPort), "echo:ping\n");
    EXPECT_TRUE(alive());
}

// Every session slot asked for at the same moment, right after the start:
// each connection gets its session and its echo, none waits for the kernel
// to repeat a dropped connect.
TEST_F(ServiceProcess, SixtyFourSimultaneousOpensEachGetTheirSession)
{
    startService();
    for (int port : {kLivePort, kPlaybackPort}) {
        std::string out;
        ns_->Run(0,
                 {"env", "NODE_PATH=/usr/share/nodejs", "node", WS_CLIENT_JS, "burst",
                  "ws://127.0.0.1:" + std::to_string(port) + "/echo", "64", "5000"},
                 &out, 60000);
        // Only this summary is searched for, so other fields of the client script's output may
        // vary.
        EXPECT_NE(out.find("\"opened\":64,\"echoed\":64"), std::string::npos) << port << ": " << out;
    }
    EXPECT_TRUE(alive());
}

TEST_F(ServiceProcess, WritesTheDatedLogWithTheStartLines)
{
    startService();
    // The date is read on both sides of the start; only at midnight can they differ.
    std::string name = localDateLogName(startedAt_);
    std::string log = ReadFile(logFolder() + name);
    // An empty read means no log under the start-time name; the current date is tried instead.
    if (log.empty()) {
        name = localDateLogName(time(nullptr));
        log = ReadFile(logFolder() + name);
    }
    ASSERT_FALSE(log.empty()) << "no log at " << logFolder() << name;

    // The start marker: a dashed line, two blank lines and the banner with its version; a restart
    // must add a second one.
    const std::string start = "-----\n\n\n**********mirelo(cms_v1.0.1114.0) start!**********\n [";
    // rfind at position 0 tests that the file begins with this text.
    EXPECT_EQ(log.rfind("[INFORMATION] main(", 0), 0u) << "the start message is the first entry:\n" << log;
    EXPECT_NE(log.find(start), std::string::npos) << log;
    EXPECT_NE(log.find("-----httpd running on port 53891 ["), std::string::npos) << log;
    // The readiness probe of startService is itself logged as a request.
    EXPECT_NE(log.find("-----URL:GET /hello HTTP/1.1"), std::string::npos) << log;
    // Whoever started it is told where it listens and logs.
    EXPECT_NE(ReadFile(output_).find("mirelo is up:\n"
                                     "  HTTP control   http://127.0.0.1:53891/\n"
                                     "  live view      ws://127.0.0.1:53892/stream\n"
                                     "  playback       ws://127.0.0.1:53893/remoteplay\n"
                                     "  log file       " +
                                     logFolder() + name + "\n"),
              std::string::npos)
        << ReadFile(output_);

    // A second run appends to the same file, its start set apart again.
    service_->Kill(SIGTERM);
    // home_ and output_ are unchanged, so the second run logs into the same folder and file.
    startService();
    log = ReadFile(logFolder() + name);
    size_t first = log.find(start);
    ASSERT_NE(first, std::string::npos);
    // Searching from just past the first marker finds the second run's marker.
    EXPECT_NE(log.find(start, first + 1), std::string::npos) << log;
}

TEST_F(ServiceProcess, PeersThatVanishAndSigpipeDoNotEndIt)
{
    startService();
    ASSERT_TRUE(alive());
    // Clients that send a request and reset the connection at once, so the
    // replies go to connections that no longer exist.
    const std::string big(60000, 'x');
    // A short GET, a POST whose 60000-byte body needs many segments, and a route request with an
    // empty object.
    const std::string requests[] = {
        "GET /hello HTTP/1.0\r\n\r\n",
        "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
        "POST /settinginit HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}",
    };
    for (int round = 0; round < 20; ++round) {
        for (const std::string &req : requests) {
            // The socket must live in the service's namespace, the only place its ports exist.
            int fd = socketInNamespace(ns_->Name(0));
            ASSERT_GE(fd, 0);
            sockaddr_in a = loopback(kHttpPort);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            (void)send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            // SO_LINGER on with a zero time makes close send a reset instead of a normal end, so
            // the service's later send meets a reset connection.
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close(fd);
        }
    }
    // The signal itself, sent from outside, is ignored too.
    ASSERT_EQ(kill(service_->pid(), SIGPIPE), 0);

    // A normal request after the resets and the signal shows the service still answers exactly.
    auto r = curl({"/hello"});
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.second, kOk + std::string("re: hello\0", 10));
    EXPECT_TRUE(alive()) << ReadFile(output_);
}

TEST_F(ServiceProcess, KeepsRunningWhenTheControlPortIsTaken)
{
    // The holder binds and listens on the control port before the service starts, so the service's
    // own bind fails.
    int holder = socketInNamespace(ns_->Name(0));
    ASSERT_GE(holder, 0);
    sockaddr_in a = loopback(kHttpPort);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    // No readiness wait: /hello would reach the holder's socket, which never answers.
    startService(false);
    // The failed bind is reported; the process goes on.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFile(output_).find("bind: Address already in use") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(ReadFile(output_).find("bind: Address already in use"), std::string::npos) << ReadFile(output_);
    EXPECT_TRUE(cms::test::WaitFor(
        [&] { return ReadFile(output_).find("  HTTP control   not listening (see the log)\n") != std::string::npos; },
        20000))
        << ReadFile(output_);
    // The short pause gives an exit following the message time to happen before alive() is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(alive());
    // The WebSocket servers started all the same, and so did the log.
    EXPECT_EQ(wsEcho(kLivePort), "echo:ping\n");
    EXPECT_EQ(wsEcho(kPlaybackPort), "echo:ping\n");
    // The log was opened and its start entry written despite the failed bind.
    EXPECT_NE(ReadFile(logFolder() + localDateLogName(startedAt_)).find("start!"), std::string::npos);
    // Closed only at the end so the port stays taken for the whole test.
    close(holder);
}

}  // namespace
