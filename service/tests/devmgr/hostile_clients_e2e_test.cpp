// The service program against clients that are hostile or careless: the
// simulated camera in one network namespace, `mirelo` in another, and in the
// service's namespace curl, node's ws client, headless Chromium pages served
// from an allowed and from a foreign origin, and raw sockets that connect and
// then stay idle, trickle their requests or leave before the answer.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser_support.h"
#include "clips.h"
#include "netns.h"
#include "service_e2e.h"
#include "subprocess.h"

using cms::test::NetnsGroup;
using cms::test::ReadFile;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;

namespace {

constexpr const char *kUid = "SIMCAMHOST0000000001";
constexpr const char *kAbsentUid = "SIMCAMGONE0000000009";
constexpr const char *kPassword = "host-E2e_Pa55word";

using svctest::Contains;
using svctest::Count;
using svctest::InNamespace;
using svctest::WaitFor;

std::string ConnectBody(const std::string &channels, const char *uid = kUid)
{
    return svctest::ConnectBody(uid, kPassword, channels);
}

std::string Channels(int from, int to)
{
    std::string s;
    for (int ch = from; ch <= to; ++ch)
        s += (s.empty() ? "" : ",") + std::string("{\"ch\":\"") + std::to_string(ch) + "\",\"stream\":0}";
    return s;
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int Dial(NetnsGroup &g, int port) { return svctest::Dial(g, 1, port); }

// What arrives on fd until the peer closes, `until` has arrived, or ms pass.
std::string ReadAll(int fd, int ms, bool *closed = nullptr, const std::string &until = "")
{
    std::string out;
    const int64_t end = NowMs() + ms;
    if (closed) *closed = false;
    for (int64_t left; (left = end - NowMs()) > 0 && (until.empty() || !Contains(out, until));) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buf, (size_t)n);
    }
    return out;
}

// One GET /hello over a fresh connection: true when it was answered.
bool Hello(NetnsGroup &g, int ms = 5000)
{
    int fd = Dial(g, 53891);
    if (fd < 0) return false;
    const char req[] = "GET /hello HTTP/1.0\r\n\r\n";
    bool sent = send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == (ssize_t)(sizeof req - 1);
    std::string a = sent ? ReadAll(fd, ms) : "";
    close(fd);
    return Contains(a, "re: hello");
}

class HostileClientsE2E : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<NetnsGroup> g;
    Subprocess *camera = nullptr;
    Subprocess *service = nullptr;

    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        ASSERT_TRUE(cms::test::MakeTestClip(dir.File("clip.h264"), "176x144", 20));
        ASSERT_TRUE(cms::test::MakeAlawTone(dir.File("clip.alaw"), 20));
        g = std::make_unique<NetnsGroup>(2);
        ASSERT_TRUE(g->ok()) << g->error();
        ASSERT_TRUE(StartCamera());
        service = svctest::StartService(*g, 1, MIRELO_PROGRAM, dir.path());
        ASSERT_NE(service, nullptr) << ReadFile(dir.File("service.out"));
    }

    void TearDown() override
    {
        if (!service) return;
        std::string log = Log();
        EXPECT_TRUE(Contains(log, "-----URL:")) << "no service log was read";
        svctest::ExpectHealthyService(service, ReadFile(dir.File("service.out")), log, kPassword);
        // Only its owner may read the log.
        std::string mode;
        g->Run(1, {"sh", "-c", "stat -c %a " + dir.File("home") + "/cms_data/log/cmslog/*.log"}, &mode, 10000);
        EXPECT_EQ(mode, "600\n");
    }

    bool StartCamera(const std::string &name = "camera")
    {
        camera = svctest::StartReady(
            *g, 0,
            {SIMCAM_BIN, kUid, kPassword, "2", dir.File("clip.h264"), dir.File("clip.alaw"), dir.File(name + ".log")},
            dir.File(name + ".out"));
        return camera != nullptr;
    }

    std::string Log() { return svctest::ServiceLogs(*g, 1, dir.path()); }

    std::string post(const std::string &path, const std::string &body, int maxSeconds = 90)
    {
        return svctest::CurlPost(*g, 1, path, body, maxSeconds);
    }

    // The whole answer (status line and head too) to a POST from a page of
    // that origin.
    std::string postFrom(const std::string &origin, const std::string &path, const std::string &body)
    {
        std::string out;
        g->Run(1,
               {"curl", "-s", "-i", "--max-time", "60", "-H", "Origin: " + origin, "--data-binary", body,
                "http://127.0.0.1:53891" + path},
               &out, 70000);
        return out;
    }

    // A node client on /stream that runs `steps` (ws_client.js). origin: the
    // Origin it sends ("" none).
    Subprocess *wsClient(const std::string &steps, const std::string &name, const std::string &origin = "")
    {
        SpawnOptions v;
        v.argv = {"/usr/bin/node", WS_CLIENT_JS, "steps", "ws://127.0.0.1:53892/stream", steps};
        v.env = {"NODE_PATH=/usr/share/nodejs"};
        if (!origin.empty()) v.env.push_back("WS_ORIGIN=" + origin);
        v.stdout_path = v.stderr_path = dir.File(name);
        return g->Spawn(1, v);
    }

    // A node viewer of channel ch: it attaches, waits for `frames` messages,
    // stays stayMs, closes.
    Subprocess *viewer(int ch, int frames, int stayMs, const std::string &name, const std::string &origin = "")
    {
        return wsClient(svctest::ViewerSteps(ch, frames, stayMs), name, origin);
    }

    // A viewer of camera "cam" channel 1 that stays until it is killed, once
    // it has frames; null when it gets none.
    Subprocess *stayingViewer(const std::string &name)
    {
        Subprocess *v = wsClient(R"([{"send":"{\"dev_id\":\"cam\",\"channel\":\"1\"}"},{"wait":120000}])", name);
        if (v && !WaitFor([&] { return binaryMessages(name) >= 4; }, 30000)) return nullptr;
        return v;
    }

    size_t binaryMessages(const std::string &name) { return Count(ReadFile(dir.File(name)), "\"binary\":true"); }

    // The browser, or "" when it is missing (the test then skips, or fails
    // in CI).
    std::string Chromium()
    {
        std::string chromium = browsertest::findChromium();
        if (chromium.empty()) {
            if (getenv("CI"))
                ADD_FAILURE() << "chromium is not installed; this test must run in CI";
            else
                printf("chromium is not installed (apt-get install chromium): the browser part is skipped\n");
        }
        return chromium;
    }

    // The origin page from `host` (127.0.0.1, or a site's name that the
    // browser resolves to this host too), in a sandboxed frame when asked:
    // what the page posted.
    std::string RunPage(const std::string &chromium, const std::string &host, int channel, bool sandbox = false)
    {
        std::unique_ptr<browsertest::PageServer> pages;
        std::unique_ptr<browsertest::ChromiumRun> browser;
        InNamespace(g->Name(1), [&] {
            pages = std::make_unique<browsertest::PageServer>(browsertest::readFile(ORIGIN_PAGE));
            if (pages->port() == 0) return;
            browser = std::make_unique<browsertest::ChromiumRun>(
                chromium,
                "http://" + host + ":" + std::to_string(pages->port()) + "/?http=53891&ws=53892&dev=cam&channel=" +
                    std::to_string(channel) + "&uid=" + kUid + "&pwd=" + kPassword + (sandbox ? "&sandbox=1" : ""),
                host == "127.0.0.1" ? "" : host);
        });
        if (!browser || !browser->started()) return std::string("no browser");
        std::string body = pages->waitResult(60000);
        if (body.empty()) body = "no result: " + browser->logTail();
        return body;
    }
    size_t sessions() { return Count(ReadFile(dir.File("camera.out")), "LISTEN"); }
    // Stream starts the camera was asked for, on any channel.
    size_t starts() { return Count(ReadFile(dir.File("camera.log")), " type=0x1FF "); }

    int serviceThreads()
    {
        int n = 0;
        if (DIR *d = opendir(("/proc/" + std::to_string(service->pid()) + "/task").c_str())) {
            while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    }

    size_t closeWaits() { return svctest::CloseWaits(*g, 1); }
};

// A page of another origin can neither drive the control interface nor watch
// a channel; pages of this host can. Shown with curl and node as a page's
// requests look, and with headless Chromium on pages served from both.
TEST_F(HostileClientsE2E, PagesOfAForeignOriginNeitherDriveNorWatch)
{
    const std::string one = R"({"ch":"1","stream":0})";
    std::string a = postFrom("http://evil.example", "/connect", ConnectBody(one));
    EXPECT_EQ(a.rfind("HTTP/1.0 403 FORBIDDEN\r\n", 0), 0u) << a;
    EXPECT_FALSE(Contains(a, "Access-Control-Allow-Origin")) << a;
    EXPECT_EQ(sessions(), 0u) << "a refused request reached the camera";
    a = postFrom("http://localhost:8080", "/connect", ConnectBody(one));
    EXPECT_EQ(a.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << a;
    EXPECT_TRUE(Contains(a, "\r\nAccess-Control-Allow-Origin: http://localhost:8080\r\n")) << a;
    EXPECT_EQ(Count(a, "\"re\":\t0"), 1u) << a;
    EXPECT_TRUE(Contains(Log(), "request from origin \"http://evil.example\" refused"));

    // The WebSocket handshake of a foreign page gets 403; a local page watches.
    Subprocess *foreign = viewer(1, 2, 0, "foreign.out", "http://evil.example");
    ASSERT_NE(foreign, nullptr);
    ASSERT_TRUE(foreign->Wait(30000));
    EXPECT_TRUE(Contains(ReadFile(dir.File("foreign.out")), "{\"ev\":\"unexpected\",\"status\":403}"))
        << ReadFile(dir.File("foreign.out"));
    Subprocess *local = viewer(1, 4, 0, "local.out", "http://127.0.0.1:5500");
    ASSERT_NE(local, nullptr);
    ASSERT_TRUE(local->Wait(40000));
    EXPECT_GE(binaryMessages("local.out"), 2u) << ReadFile(dir.File("local.out"));

    // A page that hides in a sandboxed frame sends "null": refused too.
    a = postFrom("null", "/connect", ConnectBody(one));
    EXPECT_EQ(a.rfind("HTTP/1.0 403 FORBIDDEN\r\n", 0), 0u) << a;
    Subprocess *sandboxed = viewer(1, 2, 0, "null.out", "null");
    ASSERT_NE(sandboxed, nullptr);
    ASSERT_TRUE(sandboxed->Wait(30000));
    EXPECT_TRUE(Contains(ReadFile(dir.File("null.out")), "{\"ev\":\"unexpected\",\"status\":403}"))
        << ReadFile(dir.File("null.out"));

    const std::string chromium = Chromium();
    if (chromium.empty()) return;
    const size_t before = sessions() + starts();
    std::string page = RunPage(chromium, "evil.example", 2);
    EXPECT_TRUE(Contains(page, "\"connect\":\"failed: TypeError\"")) << page;
    EXPECT_TRUE(Contains(page, "\"frames\":0")) << page;
    EXPECT_FALSE(Contains(page, "\"ws\":\"open\"")) << page;
    // The same page in a sandboxed frame of that site: its origin is "null".
    page = RunPage(chromium, "evil.example", 2, true);
    EXPECT_TRUE(Contains(page, "\"sandboxed\":true")) << page;
    EXPECT_TRUE(Contains(page, "\"hello\":\"failed: TypeError\"")) << page;
    EXPECT_TRUE(Contains(page, "\"connect\":\"failed: TypeError\"")) << page;
    EXPECT_TRUE(Contains(page, "\"frames\":0")) << page;
    EXPECT_FALSE(Contains(page, "\"ws\":\"open\"")) << page;
    EXPECT_EQ(sessions() + starts(), before) << "the foreign page reached the camera";
    EXPECT_TRUE(Contains(Log(), "request from origin \"null\" refused"));

    page = RunPage(chromium, "127.0.0.1", 2);
    EXPECT_TRUE(Contains(page, "\"connect\":\"status 200 {\\\"error\\\":[{\\\"ch\\\":\\\"2\\\",\\\"re\\\":0}]}\""))
        << page;
    EXPECT_TRUE(Contains(page, "\"ws\":\"open\"")) << page;
    EXPECT_FALSE(Contains(page, "\"frames\":0")) << page;
}

// DNS rebinding: a page of a foreign site whose name comes to lead to this
// host asks the service by that name, from its own origin, so without an
// Origin header. The Host header gives it away: 403, and nothing is
// switched. Chromium loads the page from 127.0.0.2:53891; then the namespace
// sends that address's traffic to the service, as a rebound name would.
TEST_F(HostileClientsE2E, ARebindingPageIsRefusedByItsHostName)
{
    std::string out;
    g->Run(1,
           {"curl", "-s", "-i", "--max-time", "10", "-H", "Host: rebind.example:53891",
            "http://127.0.0.1:53891/previewlog"},
           &out, 20000);
    EXPECT_EQ(out.rfind("HTTP/1.0 403 FORBIDDEN\r\n", 0), 0u) << out;
    g->Run(1, {"curl", "-s", "-i", "--max-time", "10", "-H", "Host: localhost:53891", "http://127.0.0.1:53891/hello"},
           &out, 20000);
    EXPECT_EQ(out.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << out;
    // The WebSocket servers ask the same of their handshakes.
    int fd = Dial(*g, 53892);
    ASSERT_GE(fd, 0);
    const std::string upgrade = "GET /stream HTTP/1.1\r\nHost: rebind.example:53892\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
    EXPECT_EQ(ReadAll(fd, 5000, nullptr, "\r\n\r\n").rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    close(fd);

    const std::string chromium = Chromium();
    if (chromium.empty()) return;
    std::unique_ptr<browsertest::PageServer> page, results;
    std::unique_ptr<browsertest::ChromiumRun> browser;
    InNamespace(g->Name(1), [&] {
        page = std::make_unique<browsertest::PageServer>(browsertest::readFile(REBIND_PAGE), "127.0.0.2", 53891);
        results = std::make_unique<browsertest::PageServer>("");
        if (page->port() == 0 || results->port() == 0) return;
        browser = std::make_unique<browsertest::ChromiumRun>(
            chromium, "http://rebind.example:53891/?result=" + std::to_string(results->port()), "rebind.example",
            "127.0.0.2");
    });
    ASSERT_TRUE(browser && browser->started());
    // Once the page is in the browser, its name "leads" to the service.
    ASSERT_TRUE(WaitFor([&] { return page->requests() >= 1; }, 60000)) << browser->logTail();
    ASSERT_EQ(g->Run(1,
                     {"iptables", "-t", "nat", "-A", "OUTPUT", "-d", "127.0.0.2", "-p", "tcp", "--dport", "53891", "-j",
                      "DNAT", "--to-destination", "127.0.0.1:53891"},
                     &out),
              0)
        << out;
    std::string result = results->waitResult(60000);
    EXPECT_TRUE(Contains(result, "\"status\":403")) << result << "\n" << browser->logTail();
    EXPECT_FALSE(Contains(result, "g_nLogOnOffFlag")) << "the page switched the trace on: " << result;
    EXPECT_TRUE(Contains(Log(), "request for host \"rebind.example:53891\" refused"));
}

// Idle WebSocket connections and clients that trickle their HTTP requests a
// byte at a time never lock the front end out: the idle ones lose their slots
// at the first-message deadline, and /hello answers every probe meanwhile.
TEST_F(HostileClientsE2E, IdleAndSlowClientsNeverLockTheFrontEndOut)
{
    ASSERT_EQ(Count(post("/connect", ConnectBody(R"({"ch":"1","stream":0})")), "\"re\":\t0"), 1u);
    const int64_t start = NowMs();
    // 64 connections upgrade to WebSocket and then send nothing.
    std::vector<int> idle;
    const std::string upgrade = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    for (int i = 0; i < 64; ++i) {
        int fd = Dial(*g, 53892);
        ASSERT_GE(fd, 0);
        send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
        idle.push_back(fd);
    }
    for (int fd : idle) ASSERT_TRUE(Contains(ReadAll(fd, 5000, nullptr, "\r\n\r\n"), "101 Switching Protocols"));
    // Every slot is taken: one more is closed at once.
    int extra = Dial(*g, 53892);
    ASSERT_GE(extra, 0);
    bool closed = false;
    ReadAll(extra, 5000, &closed);
    EXPECT_TRUE(closed) << "a 65th session was admitted";
    close(extra);

    // 500 connections trickle their heads a byte a second.
    std::vector<int> slow;
    for (int i = 0; i < 500; ++i) {
        int fd = Dial(*g, 53891);
        if (fd < 0) break;
        send(fd, "G", 1, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    EXPECT_EQ(slow.size(), 500u);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const char head[] = "ET /hello HTTP/1.0\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
        for (size_t i = 0; i < sizeof head - 1 && !stop; ++i) {
            for (int fd : slow) send(fd, head + i, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int k = 0; k < 10 && !stop; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // The service has closed every idle connection (at its first-message
    // deadline, 10 s after it came).
    std::vector<bool> idleEnded(idle.size(), false);
    auto idleGone = [&] {
        bool all = true;
        for (size_t i = 0; i < idle.size(); ++i) {
            char buf[256];
            ssize_t n = -1;
            for (int k = 0; k < 16 && (n = recv(idle[i], buf, sizeof buf, MSG_DONTWAIT)) > 0; ++k) {
            }  // a closing frame, if any
            idleEnded[i] = idleEnded[i] || n == 0;
            all = all && idleEnded[i];
        }
        return all;
    };
    // /hello answers throughout; once the idle sessions are gone a viewer
    // gets its session and the stream.
    int probes = 0, answered = 0;
    int64_t slowest = 0;
    Subprocess *v = nullptr;
    while ((NowMs() - start < 16000 || !v) && NowMs() - start < 120000) {
        ++probes;
        const int64_t t = NowMs();
        answered += Hello(*g) ? 1 : 0;
        slowest = std::max(slowest, NowMs() - t);
        if (!v && idleGone()) v = viewer(1, 4, 0, "viewer.out");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    printf("%d probes, %d answered, the slowest in %lld ms\n", probes, answered, (long long)slowest);
    stop = true;
    trickle.join();
    EXPECT_EQ(answered, probes) << "/hello went unanswered under 500 slow senders";
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->Wait(30000));
    EXPECT_GE(binaryMessages("viewer.out"), 2u) << ReadFile(dir.File("viewer.out"));
    size_t idleClosed = 0;
    for (int fd : idle) {
        bool c = false;
        ReadAll(fd, 100, &c);
        idleClosed += c ? 1 : 0;
        close(fd);
    }
    EXPECT_EQ(idleClosed, idle.size()) << "idle sessions kept their slots";
    for (int fd : slow) close(fd);
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "WSSessionLoop no first message within 10000 ms!"));
    EXPECT_TRUE(Contains(log, "the slowest sender is dropped") || Contains(log, "not complete within 10000 ms"));
}

// /connect of a device that is not there: all 64 channels of one request are
// tried together and answered within one bound; requests whose clients leave
// are cancelled at once, and /hello answers throughout.
TEST_F(HostileClientsE2E, LongAndAbandonedConnectsNeverHoldTheService)
{
    const int baseline = serviceThreads();
    const int64_t t0 = NowMs();
    std::string a = post("/connect", ConnectBody(Channels(1, 64), kAbsentUid), 60);
    const int64_t took = NowMs() - t0;
    EXPECT_EQ(Count(a, "\"re\":\t-1"), 64u) << a;
    // The device's connect outlasts the request's own bound (30 s), which
    // cancels what is under way and answers every channel: the answer came
    // from that bound, not from waits one after another. How long it took is
    // printed, a loaded machine stretches it; the post's limit ends a hang.
    printf("64 channels of an absent device answered in %lld ms\n", (long long)took);
    EXPECT_TRUE(Contains(Log(), "connect: not done within 30000 ms, the rest is cancelled"))
        << "the request was not answered at its own bound";

    // 300 requests for three channels each, the clients gone at once.
    std::atomic<int> answered{0}, probes{0};
    std::atomic<bool> done{false};
    std::thread prober([&] {
        while (!done) {
            ++probes;
            answered += Hello(*g) ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const std::string body = ConnectBody(Channels(1, 3), kAbsentUid);
    const std::string req =
        "POST /connect HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int i = 0; i < 300; ++i) {
        int fd = Dial(*g, 53891);
        if (fd < 0) continue;
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        close(fd);
    }
    // The service lets go of every abandoned request soon.
    EXPECT_TRUE(WaitFor([&] { return closeWaits() == 0; }, 15000)) << closeWaits() << " in CLOSE-WAIT";
    done = true;
    prober.join();
    EXPECT_EQ(answered.load(), probes.load()) << "/hello went unanswered while connects ran";
    EXPECT_TRUE(Contains(Log(), "the client went away, its connects are cancelled"));
    // Their threads end too (idle workers after their idle time).
    EXPECT_TRUE(WaitFor([&] { return serviceThreads() <= baseline + 12; }, 20000))
        << serviceThreads() << " threads, " << baseline << " before";
    EXPECT_TRUE(Hello(*g));
}

// A camera that dies without a word: the next /connect does not report its
// dead session as connected but connects anew (and answers the connect
// error); once the camera is back, the channel works again. A second viewer
// of a channel, after the first left, gets the stream too.
TEST_F(HostileClientsE2E, ADeadCameraIsConnectedAnewAndEachViewerGetsTheStream)
{
    const std::string one = R"({"ch":"1","stream":0})";
    ASSERT_EQ(Count(post("/connect", ConnectBody(one)), "\"re\":\t0"), 1u);
    Subprocess *first = viewer(1, 4, 0, "first.out");
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->Wait(40000));
    ASSERT_GE(binaryMessages("first.out"), 2u) << ReadFile(dir.File("first.out"));
    EXPECT_TRUE(WaitFor([&] { return Contains(ReadFile(dir.File("camera.log")), "ch=0 type=0x2FF"); }, 20000))
        << "the stream was not stopped when its viewer left";
    Subprocess *second = viewer(1, 4, 0, "second.out");
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->Wait(40000));
    EXPECT_GE(binaryMessages("second.out"), 2u) << "the second viewer got no frames\n"
                                                << ReadFile(dir.File("second.out"));
    EXPECT_EQ(starts(), 2u) << "the stream was not started again for the second viewer";
    EXPECT_EQ(sessions(), 1u);

    // The camera dies: no close reaches the service.
    camera->Kill(SIGKILL, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::string a = post("/connect", ConnectBody(one), 60);
    EXPECT_EQ(Count(a, "\"re\":\t-1"), 1u) << "a dead camera was reported connected: " << a;

    ASSERT_TRUE(StartCamera("camera2"));
    a = post("/connect", ConnectBody(one), 60);
    EXPECT_EQ(Count(a, "\"re\":\t0"), 1u) << a;
    Subprocess *third = viewer(1, 4, 0, "third.out");
    ASSERT_NE(third, nullptr);
    ASSERT_TRUE(third->Wait(40000));
    EXPECT_GE(binaryMessages("third.out"), 2u) << ReadFile(dir.File("third.out"));
}

// A connected device serves only the account it accepted: a /connect that
// names it with another password or user, whatever its dev_id and channel,
// is answered like a failed login and nothing streams to it; the account
// the device accepted goes on as before.
TEST_F(HostileClientsE2E, AConnectedDeviceServesOnlyTheAccountItAccepted)
{
    ASSERT_EQ(Count(post("/connect", ConnectBody(R"({"ch":"1","stream":0})")), "\"re\":\t0"), 1u);
    auto body = [](const std::string &user, const std::string &pwd, const std::string &dev, int ch) {
        return "{\"user\":\"" + user + "\",\"pwd\":\"" + pwd + "\",\"address\":\"" + kUid +
               "\",\"address_type\":1,\"port\":0,\"dev_id\":\"" + dev + "\",\"dev_type\":0,\"channel\":[{\"ch\":\"" +
               std::to_string(ch) + "\",\"stream\":0}]}";
    };
    const std::string pwd = kPassword;
    const struct {
        const char *what;
        std::string body;
    } forged[] = {
        {"a wrong password for the connected channel", body("admin", "wrong", "cam", 1)},
        {"an empty password and another dev_id", body("admin", "", "evil", 1)},
        {"the password's first characters, the other channel", body("admin", pwd.substr(0, 8), "evil", 2)},
        {"the password and more", body("admin", pwd + "x", "evil", 2)},
        {"the password with another user", body("root", pwd, "evil", 2)},
    };
    for (const auto &f : forged) {
        std::string a = post("/connect", f.body);
        EXPECT_EQ(Count(a, "\"re\":\t-1"), 1u) << f.what << ": " << a;
    }
    Subprocess *evil =
        wsClient(R"([{"send":"{\"dev_id\":\"evil\",\"channel\":\"2\"}"},{"expect":2,"timeout":5000},{"close":1000}])",
                 "evil.out");
    ASSERT_NE(evil, nullptr);
    ASSERT_TRUE(evil->Wait(30000));
    EXPECT_EQ(binaryMessages("evil.out"), 0u) << "a forged connect streams: " << ReadFile(dir.File("evil.out"));
    // The channel count of a connected device needs its account too.
    std::string n = post("/channelnum",
                         "{\"uid\":\"" + std::string(kUid) + "\",\"user\":\"admin\",\"pwd\":\"wrong\",\"name\":\"x\"}");
    EXPECT_TRUE(Contains(n, "\"channelnum\":\t-1")) << n;
    n = post("/channelnum",
             "{\"uid\":\"" + std::string(kUid) + "\",\"user\":\"admin\",\"pwd\":\"" + pwd + "\",\"name\":\"x\"}");
    EXPECT_TRUE(Contains(n, "\"channelnum\":\t2")) << n;

    EXPECT_EQ(Count(post("/connect", body("admin", pwd, "cam", 2)), "\"re\":\t0"), 1u);
    Subprocess *honest = viewer(1, 4, 0, "honest.out");
    ASSERT_NE(honest, nullptr);
    ASSERT_TRUE(honest->Wait(40000));
    EXPECT_GE(binaryMessages("honest.out"), 2u) << ReadFile(dir.File("honest.out"));
    // The camera saw the first connect's session and the one of the channel
    // count asked with the wrong password (which it refused); the forged
    // connects never reached it.
    EXPECT_EQ(sessions(), 2u);
}

// Two viewers of one channel: each gets the stream through its own queue.
// The second neither takes the stream from the first nor ends it when it
// leaves; the stream stops once the last viewer has gone.
TEST_F(HostileClientsE2E, EveryViewerOfAChannelGetsTheStream)
{
    ASSERT_EQ(Count(post("/connect", ConnectBody(R"({"ch":"1","stream":0})")), "\"re\":\t0"), 1u);
    Subprocess *first = stayingViewer("first.out");
    ASSERT_NE(first, nullptr) << ReadFile(dir.File("first.out"));

    Subprocess *second = viewer(1, 8, 0, "second.out");
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->Wait(40000));
    EXPECT_GE(binaryMessages("second.out"), 4u) << ReadFile(dir.File("second.out"));
    const size_t atLeave = binaryMessages("first.out");
    EXPECT_TRUE(WaitFor([&] { return binaryMessages("first.out") >= atLeave + 20; }, 20000))
        << "the first viewer lost the stream to the second";
    EXPECT_EQ(starts(), 1u) << "one device stream serves both viewers";
    EXPECT_FALSE(Contains(ReadFile(dir.File("camera.log")), "ch=0 type=0x2FF")) << "the stream was stopped";

    first->Kill(SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return Contains(ReadFile(dir.File("camera.log")), "ch=0 type=0x2FF"); }, 20000))
        << "the stream was not stopped when its last viewer left";
}

// A camera killed and started again at once: the first /connect after it
// finds the old session silent, connects the new camera and the channel
// streams again.
TEST_F(HostileClientsE2E, ACameraRestartedAtOnceIsConnectedAnewAtTheFirstConnect)
{
    const std::string one = R"({"ch":"1","stream":0})";
    ASSERT_EQ(Count(post("/connect", ConnectBody(one)), "\"re\":\t0"), 1u);
    Subprocess *first = stayingViewer("first.out");
    ASSERT_NE(first, nullptr) << ReadFile(dir.File("first.out"));

    camera->Kill(SIGKILL, 0);
    ASSERT_TRUE(StartCamera("camera2"));
    std::string a = post("/connect", ConnectBody(one), 60);
    EXPECT_EQ(Count(a, "\"re\":\t0"), 1u) << a;
    EXPECT_EQ(Count(ReadFile(dir.File("camera2.out")), "LISTEN"), 1u)
        << "the connect answered without reaching the new camera";
    Subprocess *second = viewer(1, 4, 0, "second.out");
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->Wait(40000));
    EXPECT_GE(binaryMessages("second.out"), 2u) << ReadFile(dir.File("second.out"));
    first->Kill(SIGKILL);
}

}  // namespace
