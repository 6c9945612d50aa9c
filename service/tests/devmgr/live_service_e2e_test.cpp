// The service program against the simulated camera: the camera in one
// network namespace, `mirelo` in another, joined by a veth pair; the routes
// are driven with curl and the live view with node's ws client, both inside
// the service's namespace. The camera logs every IO-control message it gets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "netns.h"
#include "service_e2e.h"
#include "clips.h"
#include "subprocess.h"

using cms::test::NetnsGroup;
using cms::test::ReadFile;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;

namespace {

constexpr const char *kUid = "SIMCAMSVC00000000001";
constexpr const char *kPassword = "cam-Svc_Pa55word";
const std::string kOk = "{\n\t\"error\":\t0\n}";
constexpr int kViewerStayMs = 600000;

using svctest::Contains;
using svctest::Count;
using svctest::WaitFor;

// The IO-control lines the camera logged for a session channel: "type data".
std::vector<std::string> Logged(const std::string &log, int ch)
{
    std::vector<std::string> out;
    const std::string prefix = "ch=" + std::to_string(ch) + " type=";
    for (size_t at = 0; (at = log.find(prefix, at)) != std::string::npos;) {
        at += prefix.size();
        size_t eol = log.find('\n', at);
        std::string line = log.substr(at, eol - at);
        std::string type = line.substr(0, line.find(' '));
        size_t d = line.find("data=");
        out.push_back(type + " " + (d == std::string::npos ? "" : line.substr(d + 5)));
    }
    return out;
}

std::string ConnectBody(const std::string &channels) { return svctest::ConnectBody(kUid, kPassword, channels); }

std::string PreviewBody(int ch, int action, int param)
{
    return "{\"dev_id\":\"cam\",\"channel\":\"" + std::to_string(ch) + "\",\"action\":" + std::to_string(action) +
           ",\"param\":" + std::to_string(param) + "}";
}

// The master (UDP 10240) and detection (TCP 21047) servers' addresses on
// loopback, taken by sockets that read nothing and answer nothing.
void ListenSilently(int &udp, int &tcp)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    a.sin_port = htons(10240);
    if (udp >= 0 && bind(udp, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(udp);
        udp = -1;
    }
    tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sin_port = htons(21047);
    if (tcp >= 0 && (bind(tcp, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(tcp, 64) != 0)) {
        close(tcp);
        tcp = -1;
    }
}

class LiveServiceE2E : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<NetnsGroup> g;
    Subprocess *camera = nullptr;
    Subprocess *service = nullptr;
    bool silentServers = false;
    int udpSilent = -1, tcpSilent = -1;

    ~LiveServiceE2E() override
    {
        if (udpSilent >= 0) close(udpSilent);
        if (tcpSilent >= 0) close(tcpSilent);
    }

    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        const std::string video = dir.File("clip.h264"), audio = dir.File("clip.alaw");
        ASSERT_TRUE(cms::test::MakeTestClip(video, "176x144", 20));
        ASSERT_TRUE(cms::test::MakeAlawTone(audio, 20));
        g = std::make_unique<NetnsGroup>(2);
        ASSERT_TRUE(g->ok()) << g->error();

        camera = svctest::StartReady(*g, 0, {SIMCAM_BIN, kUid, kPassword, "2", video, audio, dir.File("camera.log")},
                                     dir.File("camera.out"));
        ASSERT_NE(camera, nullptr) << ReadFile(dir.File("camera.out"));

        if (silentServers) {
            ASSERT_TRUE(svctest::InNamespace(g->Name(1), [&] { ListenSilently(udpSilent, tcpSilent); }));
            ASSERT_TRUE(udpSilent >= 0 && tcpSilent >= 0);
        } else {
            // Master servers inside the service's namespace: a connect the local
            // network cannot make (the camera gone) hears "not logged in" from
            // them at once, as from the field's servers, instead of waiting out
            // the server steps for servers that cannot be reached.
            // Their answers come after a pause, so that a camera that is there
            // is found on the local network first even on a loaded machine.
            {
                std::ofstream script(dir.File("servers.script"));
                script << "0x000B delay 3000\n0x8003 delay 3000\n0x0211 delay 3000\n";
                ASSERT_TRUE(script.good());
            }
            ASSERT_NE(svctest::StartReady(*g, 1,
                                          {KX_SERVER_PATH, "--udp", "127.0.0.1:10240", "--tcp-port", "21047",
                                           "--script", dir.File("servers.script")},
                                          dir.File("servers.out"), 10000),
                      nullptr);
        }
        service =
            svctest::StartService(*g, 1, MIRELO_PROGRAM, dir.path(),
                                  {"KESTRIX_MASTER_SERVERS=127.0.0.1:10240", "KESTRIX_DETECT_SERVERS=127.0.0.1:21047"});
        ASSERT_NE(service, nullptr) << ReadFile(dir.File("service.out"));
    }

    void TearDown() override
    {
        if (!service) return;
        std::string logs = svctest::ServiceLogs(*g, 1, dir.path());
        EXPECT_TRUE(Contains(logs, "[connect******]")) << "no service log was read";
        svctest::ExpectHealthyService(service, ReadFile(dir.File("service.out")), logs, kPassword);
    }

    std::string get(const std::string &path) { return svctest::CurlGet(*g, 1, path); }

    // The answer's body; a 503 shows as its page text.
    std::string post(const std::string &path, const std::string &body, int maxSeconds = 90)
    {
        return svctest::CurlPost(*g, 1, path, body, maxSeconds);
    }

    // A viewer on /stream for channel ch that stays for stayMs, then closes.
    // A viewer whose end the test waits for stays far longer than the test
    // takes on a loaded machine: it must not leave by itself first.
    Subprocess *viewer(int ch, int stayMs, const std::string &name)
    {
        SpawnOptions v;
        v.argv = {"/usr/bin/node", WS_CLIENT_JS, "steps", "ws://127.0.0.1:53892/stream",
                  svctest::ViewerSteps(ch, 4, stayMs)};
        v.env = {"NODE_PATH=/usr/share/nodejs"};
        v.stdout_path = v.stderr_path = dir.File(name);
        return g->Spawn(1, v);
    }

    // Channel 1 (main stream) and 2 (sub stream) connected, and a viewer of
    // channel 1 that has frames and stays stayMs.
    void watchTwoChannels(int stayMs)
    {
        std::string a = post("/connect", ConnectBody(R"({"ch":"1","stream":0},{"ch":"2","stream":1})"));
        ASSERT_EQ(Count(a, "\"re\":\t0"), 2u) << a;
        ASSERT_NE(viewer(1, stayMs, "viewer.out"), nullptr);
        ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(dir.File("viewer.out")), "\"binary\":true") >= 2; }, 30000))
            << ReadFile(dir.File("viewer.out"));
    }

    std::string cameraLog() { return ReadFile(dir.File("camera.log")); }
    size_t sessions() { return Count(ReadFile(dir.File("camera.out")), "LISTEN"); }
};

TEST_F(LiveServiceE2E, RoutesDriveTheCamera)
{
    using Lines = std::vector<std::string>;

    // The search lists the camera at its address.
    cJSON *found = cJSON_Parse(post("/searchdev", R"({"name":""})").c_str());
    ASSERT_NE(found, nullptr);
    bool listed = false;
    cJSON *devices = cJSON_GetObjectItem(cJSON_GetObjectItem(found, "Result"), "Devices");
    for (cJSON *d = devices ? devices->child : nullptr; d; d = d->next) {
        const char *uid = cJSON_GetStringValue(cJSON_GetObjectItem(d, "UID"));
        const char *ip = cJSON_GetStringValue(cJSON_GetObjectItem(d, "IP"));
        listed = listed || (uid && ip && strcmp(uid, kUid) == 0 && g->Addr(0) == ip);
    }
    cJSON_Delete(found);
    EXPECT_TRUE(listed);

    // The channel count, through a session of its own.
    cJSON *count =
        cJSON_Parse(post("/channelnum", std::string("{\"uid\":\"") + kUid + "\",\"user\":\"admin\",\"pwd\":\"" +
                                            kPassword + "\",\"name\":\"front door\"}")
                        .c_str());
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(count, "channelnum")->valueint, 2);
    cJSON_Delete(count);
    const size_t before = sessions();

    // Two channels, one session.
    std::string a = post("/connect", ConnectBody(R"({"ch":"1","stream":0},{"ch":"2","stream":0})"));
    EXPECT_EQ(Count(a, "\"re\":\t0"), 2u) << a;
    EXPECT_TRUE(Contains(a, "\"ch\":\t\"2\"")) << a;
    EXPECT_EQ(sessions(), before + 1) << ReadFile(dir.File("camera.out"));

    // A viewer on channel 1 starts the device stream.
    Subprocess *v = viewer(1, kViewerStayMs, "viewer.out");
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(dir.File("viewer.out")), "\"binary\":true") >= 2; }, 30000))
        << ReadFile(dir.File("viewer.out")) << ReadFile(dir.File("service.out"));

    EXPECT_EQ(post("/preview", PreviewBody(1, 1, 1)), kOk);  // sub stream
    EXPECT_EQ(post("/preview", PreviewBody(1, 1, 2)), kOk);  // pause
    EXPECT_EQ(post("/preview", PreviewBody(1, 1, 0)), kOk);  // main stream, resumed
    EXPECT_EQ(post("/ptzctrl", R"({"dev_id":"cam","channel":"1","action":7,"speed":3})"), kOk);
    EXPECT_EQ(post("/preview", PreviewBody(1, 0, 0)), kOk);  // stop
    EXPECT_TRUE(WaitFor([&] { return Contains(ReadFile(dir.File("viewer.out")), "\"ev\":\"close\""); }, 20000))
        << "the stopped view's session did not end";

    // The camera logs each message when its own loop takes it, a moment
    // after it acknowledged it.
    WaitFor(
        [&] {
            const Lines l = Logged(cameraLog(), 0);
            return !l.empty() && l.back() == "0x2FF 0000000000000000";
        },
        10000);
    const Lines ch0 = Logged(cameraLog(), 0);
    const Lines tail(ch0.end() - std::min<size_t>(ch0.size(), 9), ch0.end());
    EXPECT_EQ(tail, (Lines{"0x5B6 00010000", "0x1FF 0000000000000000", "0x300 0000000000000000", "0x5B6 00010000",
                           "0x5B6 00000000", "0x5B6 00000000", "0x1001 1703000000000000", "0x301 0000000000000000",
                           "0x2FF 0000000000000000"}))
        << cameraLog();

    // Channel 2 never streamed: its stop sends nothing, and the last client
    // gives the session back.
    const Lines ch1 = Logged(cameraLog(), 1);
    EXPECT_EQ(post("/preview", PreviewBody(2, 0, 0)), kOk);
    EXPECT_EQ(Logged(cameraLog(), 1), ch1);
    EXPECT_EQ(post("/preview", PreviewBody(2, 0, 0)), "{\n\t\"error\":\t-1\n}");
}

// Stream switches, connects and PTZ from parallel requests while a viewer
// watches and the camera goes away: the service notices, keeps answering,
// and its clients can still be stopped. The camera goes at a chosen point:
// after the connects, in the middle of the switches. A connect after that
// would connect the channel anew and retire the clients of the ended
// session (the stops would then find none): SilentServersE2E covers that.
TEST_F(LiveServiceE2E, CameraThatDisappearsUnderLoad)
{
    ASSERT_NO_FATAL_FAILURE(watchTwoChannels(kViewerStayMs));

    std::mutex lock;
    std::condition_variable changed;
    bool connectsDone = false;
    std::vector<std::string> connects;
    std::thread switching([&] {
        for (int i = 0; i < 6; ++i) {
            if (i == 3) {  // the second half meets the camera's end
                std::unique_lock<std::mutex> g(lock);
                changed.wait_for(g, std::chrono::seconds(300), [&] { return connectsDone; });
            }
            post("/preview", PreviewBody(1, 1, i % 2), 40);
            post("/ptzctrl", R"({"dev_id":"cam","channel":"2","action":1,"speed":1})", 40);
        }
    });
    std::thread connecting([&] {
        for (int i = 0; i < 4; ++i) {
            std::string a = post("/connect", ConnectBody(R"({"ch":"1","stream":0})"), 40);
            std::string b = post("/connect", ConnectBody(R"({"ch":"3","stream":0})"), 40);  // no such stream
            std::lock_guard<std::mutex> g(lock);
            connects.push_back(a);
            connects.push_back(b);
        }
    });
    connecting.join();
    {
        std::lock_guard<std::mutex> g(lock);
        connectsDone = true;
        changed.notify_all();
    }
    camera->Kill(SIGTERM, 5000);  // closes its sessions: the service sees the peer close
    switching.join();
    // The camera was there for every connect: the channel it has connected,
    // the one it lacks was refused.
    ASSERT_EQ(connects.size(), 8u);
    for (size_t i = 0; i < connects.size(); ++i)
        EXPECT_EQ(Count(connects[i], i % 2 == 0 ? "\"re\":\t0" : "\"re\":\t-1"), 1u) << i << ": " << connects[i];

    // The device entry no longer counts as connected: the channel count is
    // asked of the camera itself, which is gone.
    cJSON *count =
        cJSON_Parse(post("/channelnum", std::string("{\"uid\":\"") + kUid + "\",\"user\":\"admin\",\"pwd\":\"" +
                                            kPassword + "\",\"name\":\"n\"}")
                        .c_str());
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(count, "channelnum")->valueint, -1);
    cJSON_Delete(count);

    EXPECT_TRUE(Contains(get("/hello"), "re: hello"));
    EXPECT_EQ(post("/preview", PreviewBody(1, 0, 0), 30), kOk);
    EXPECT_EQ(post("/preview", PreviewBody(2, 0, 0), 30), kOk);
    EXPECT_TRUE(WaitFor([&] { return Contains(ReadFile(dir.File("viewer.out")), "\"ev\":\"close\""); }, 20000));
    EXPECT_TRUE(Contains(get("/hello"), "re: hello"));
}

// Connecting the camera again 0.2 s after its session was closed opens a new
// session each time. How long it takes is measured by
// bench_kestrix_reconnect, not asserted here: the times are only printed
// (each a curl of /connect less a curl of /hello just before it).
TEST_F(LiveServiceE2E, ReconnectSoonAfterACloseOpensANewSession)
{
    auto timed = [](const std::function<void()> &fn) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    std::vector<double> connects;
    for (int round = 0; round < 4; ++round) {
        double hello = timed([&] { EXPECT_TRUE(Contains(get("/hello"), "re: hello")); });
        std::string a;
        double connect = timed([&] { a = post("/connect", ConnectBody(R"({"ch":"1","stream":0})")); });
        ASSERT_EQ(Count(a, "\"re\":\t0"), 1u) << a;
        connects.push_back(connect - hello);
        // The last client of the camera goes: its session is closed.
        EXPECT_EQ(post("/preview", PreviewBody(1, 0, 0)), kOk);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    printf("connect %.1f ms, again after 0.2 s: %.1f %.1f %.1f ms\n", connects[0], connects[1], connects[2],
           connects[3]);
    EXPECT_EQ(sessions(), 4u);
}

// Master and detection servers that take every message and never answer:
// a connect that does not find the camera on the local network waits out the
// server steps (about a minute) instead of hearing "not logged in".
class SilentServersE2E : public LiveServiceE2E {
protected:
    SilentServersE2E() { silentServers = true; }
};

// The camera goes, a /connect of its channel connects it anew and waits on
// the silent servers; the views' stops meanwhile answer at once, end the
// viewer's session, and the connect itself ends at
// the route's bound once it is given up, not after the server steps.
TEST_F(SilentServersE2E, StopsDuringAReconnectAnswerAtOnce)
{
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    const std::string out = dir.File("service.out");

    ASSERT_NO_FATAL_FAILURE(watchTwoChannels(kViewerStayMs));

    camera->Kill(SIGTERM, 5000);  // closes its sessions: the service sees the peer close
    // Seen by the service, so that the /connect below connects anew.
    ASSERT_TRUE(WaitFor([&] { return Contains(ReadFile(out), "thread_ReceiveVideo] thread exit"); }, 20000));
    const size_t connects = Count(ReadFile(out), "connecting to dev!");
    const size_t failed = Count(ReadFile(out), "ZOLT_Get_Session error code");

    std::atomic<bool> answered{false};
    std::string re;
    const auto r0 = Clock::now();
    std::thread reconnect([&] {
        re = post("/connect", ConnectBody(R"({"ch":"1","stream":0})"), 80);
        answered = true;
    });
    ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(out), "connecting to dev!") > connects; }, 20000)) << ReadFile(out);

    // Well within the server steps: a stop that waited for the connect would
    // answer only when the route gives it up (30 s) or the steps end.
    const auto s0 = Clock::now();
    const std::string s1 = post("/preview", PreviewBody(1, 0, 0), 60);
    const std::string s2 = post("/preview", PreviewBody(2, 0, 0), 60);
    EXPECT_LT(since(s0), 20.0) << s1 << s2;
    EXPECT_FALSE(answered.load()) << "the reconnect was over before the stops: " << re;
    // The reconnect has retired the clients of the ended session (the
    // stops then find none), or the stops came first.
    for (const std::string &s : {s1, s2}) EXPECT_TRUE(s == kOk || s == "{\n\t\"error\":\t-1\n}") << s;
    EXPECT_TRUE(WaitFor([&] { return Contains(ReadFile(dir.File("viewer.out")), "\"ev\":\"close\""); }, 30000))
        << "the stopped view's session did not end";
    EXPECT_TRUE(Contains(get("/hello"), "re: hello"));

    // The connect is given up at the route's bound and ends with it.
    reconnect.join();
    EXPECT_EQ(Count(re, "\"re\":\t-1"), 1u) << re;
    EXPECT_LT(since(r0), 50.0);
    EXPECT_TRUE(WaitFor([&] { return Count(ReadFile(out), "ZOLT_Get_Session error code") > failed; }, 30000))
        << "the given-up connect did not end";
    EXPECT_EQ(post("/preview", PreviewBody(1, 0, 0)), "{\n\t\"error\":\t-1\n}");
}

}  // namespace
