// The WebSocket media servers end to end: node's ws client for what browsers
// and the front end do, a raw loopback client for the byte-level cases.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "CLog.h"
#include "WSServer.h"
#include "ws_test_support.h"

using namespace wstest;

namespace {

class WSServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/mirelo_ws_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        g_pLog = new CLog((dir_ + "/ws.log").c_str(), LOG_LEVEL_INFO);
        ServiceSettings s;
        s.listenAddress = "127.0.0.1";
        server_ = std::make_unique<WSServer>(s);
        ASSERT_TRUE(server_->WSInit(&dev_, 0));
        port_ = server_->Port();
        ASSERT_NE(port_, 0u);
    }
    void TearDown() override
    {
        server_.reset();
        delete g_pLog;
        g_pLog = nullptr;
        if (!dir_.empty()) (void)system(("rm -rf '" + dir_ + "'").c_str());
    }

    std::string logText()
    {
        std::ifstream in(dir_ + "/ws.log");
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool logged(const std::string &text) { return logText().find(text) != std::string::npos; }

    void needNode()
    {
        if (!haveNode()) GTEST_SKIP() << "node is not installed";
    }
    bool allSessionsEnded(int ms = 10000)
    {
        return waitFor([&] { return server_->ActiveSessions() == 0; }, ms);
    }
    // A raw client with an open session on path.
    std::unique_ptr<RawClient> openRaw(const std::string &path)
    {
        auto c = std::make_unique<RawClient>(port_);
        EXPECT_TRUE(c->ok());
        c->sendBytes(upgradeRequest(path));
        std::string a = c->readAnswer();
        EXPECT_EQ(a.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << a;
        return c;
    }

    TestStreamDevice dev_;  // outlives the server, which detaches into it
    std::unique_ptr<WSServer> server_;
    unsigned port_ = 0;
    std::string dir_;
};

std::vector<NodeEvent> messages(const std::vector<NodeEvent> &evs)
{
    std::vector<NodeEvent> m;
    for (const NodeEvent &e : evs)
        if (e.ev == "msg") m.push_back(e);
    return m;
}

bool has(const std::vector<NodeEvent> &evs, const std::string &ev)
{
    for (const NodeEvent &e : evs)
        if (e.ev == ev) return true;
    return false;
}

long closeCode(const std::vector<NodeEvent> &evs)
{
    for (const NodeEvent &e : evs)
        if (e.ev == "close") return e.code;
    return -1;
}

// ---- node client ---------------------------------------------------------

TEST_F(WSServerTest, EchoTextsOfAnySizeAndCloseHandshake)
{
    needNode();
    std::string big(20000, 'q');  // far past the 8 KiB the echo once had
    auto evs = runSteps(port_, "/echo",
                        R"([{"send":"hello echo"},{"sendbin":"0102"},{"send":")" + big +
                            R"("},{"expect":2},{"wait":100},{"close":1000},{"waitclose":5000}])");
    auto m = messages(evs);
    ASSERT_EQ(m.size(), 2u);  // the binary frame is not echoed
    EXPECT_FALSE(m[0].binary);
    EXPECT_EQ(m[0].text, "hello echo");
    EXPECT_EQ(m[1].len, 20000);
    EXPECT_EQ(m[1].text, big);
    // The server's answer is an empty closing frame: no status code.
    EXPECT_EQ(closeCode(evs), 1005);
    EXPECT_TRUE(allSessionsEnded());
}

TEST_F(WSServerTest, PingIsAnsweredWithAPongOnEveryPath)
{
    needNode();
    auto evs =
        runSteps(port_, "/echo",
                 R"([{"ping":true},{"wait":300},{"send":"after"},{"expect":1},{"close":1000},{"waitclose":5000}])");
    EXPECT_TRUE(has(evs, "pong"));
    auto m = messages(evs);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "after");

    // On /stream a ping is no attach request: answered, and the session stays.
    evs = runSteps(port_, "/stream", R"([{"ping":true},{"wait":300},{"close":1000},{"waitclose":5000}])");
    EXPECT_TRUE(has(evs, "pong"));
    EXPECT_EQ(closeCode(evs), 1005) << "closed by the client's own close";
    EXPECT_EQ(dev_.attachCount(), 0u);

    // The pong carries the ping's payload (RFC 6455 5.5.3).
    auto c = openRaw("/stream");
    c->sendBytes(clientFrame(9, "are you there"));
    int op = 0;
    std::string payload;
    ASSERT_TRUE(c->readFrame(&op, &payload));
    EXPECT_EQ(op, 0xA);
    EXPECT_EQ(payload, "are you there");
    c.reset();
    EXPECT_TRUE(allSessionsEnded());
}

TEST_F(WSServerTest, AuthOnLiveThenLiveOpen)
{
    needNode();
    long before = (long)time(nullptr);
    auto evs = runSteps(
        port_, "/live",
        R"([{"send":"{\"Live\":{\"cmd\":\"open\",\"ticket\":1,\"chNo\":3,\"streamNo\":1}}"},{"wait":200},)"
        R"({"send":"{\"Auth\":{\"usr\":\"ad\\\"min\",\"pwd\":\"secret\"}}"},{"expect":1},)"
        R"({"send":"{\"Live\":{\"cmd\":\"open\",\"ticket\":1,\"chNo\":3,\"streamNo\":1}}"},{"wait":200},)"
        R"({"send":"{\"Live\":{\"cmd\":\"close\",\"ticket\":1,\"chNo\":3,\"streamNo\":1}}"},{"waitclose":5000}])");
    auto m = messages(evs);
    ASSERT_EQ(m.size(), 1u);
    cJSON *j = cJSON_Parse(m[0].text.c_str());
    ASSERT_NE(j, nullptr) << m[0].text;
    cJSON *auth = cJSON_GetObjectItemCaseSensitive(j, "Auth");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(auth, "usr")->valuestring, "ad\"min");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(auth, "error")->valuestring, "success");
    double ticket = cJSON_GetObjectItemCaseSensitive(auth, "ticket")->valuedouble;
    EXPECT_GE(ticket, before);
    EXPECT_LE(ticket, (double)time(nullptr));
    cJSON_Delete(j);

    // Only the open after the accepted Auth reached the device; any other
    // command ends the session.
    ASSERT_EQ(dev_.attachCount(), 1u);
    EXPECT_EQ(dev_.attaches[0].channel, 3);
    EXPECT_EQ(dev_.attaches[0].stream, 1);
    EXPECT_TRUE(has(evs, "close"));
    EXPECT_FALSE(has(evs, "timeout"));
    // The message is logged with its password masked.
    EXPECT_TRUE(logged("-----Liverecv:{\"Auth\":{\"usr\":\"ad\\\"min\",\"pwd\":\"***\"}}"));
    EXPECT_FALSE(logged("secret"));

    // A login the device refuses is answered "failed" and opens nothing.
    evs = runSteps(port_, "/live",
                   R"([{"send":"{\"Auth\":{\"usr\":\"refused\",\"pwd\":\"x\"}}"},{"expect":1},)"
                   R"({"send":"{\"Live\":{\"cmd\":\"open\",\"ticket\":1,\"chNo\":3,\"streamNo\":1}}"},{"wait":200}])");
    m = messages(evs);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NE(m[0].text.find("\"error\" : \"failed\""), std::string::npos) << m[0].text;
    EXPECT_EQ(dev_.attachCount(), 1u);
    EXPECT_TRUE(allSessionsEnded());
}

TEST_F(WSServerTest, VoiceCallIsAnsweredOkAfterAuth)
{
    needNode();
    auto evs = runSteps(
        port_, "/voice",
        R"([{"send":"{\"VoP2P\":{\"cmd\":\"call\",\"ticket\":1,\"talkChn\":0}}"},{"wait":200},)"
        R"({"send":"{\"Auth\":{\"usr\":\"u\",\"pwd\":\"p\"}}"},{"expect":1},)"
        R"({"send":"{\"VoP2P\":{\"cmd\":\"call\",\"ticket\":1,\"talkChn\":0}}"},{"expect":2},)"
        R"({"sendbin":"00112233"},{"send":"{\"VoP2P\":{\"cmd\":\"hangup\"}}"},)"
        R"({"send":"{\"VoP2P\":{\"cmd\":\"call\",\"ticket\":1,\"talkChn\":0}}"},{"expect":3},{"close":1000},{"waitclose":5000}])");
    auto m = messages(evs);
    ASSERT_EQ(m.size(), 3u);  // nothing for the call before Auth
    cJSON *a = cJSON_Parse(m[0].text.c_str());
    ASSERT_NE(a, nullptr);
    double ticket =
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(a, "Auth"), "ticket")->valuedouble;
    cJSON_Delete(a);
    for (int i = 1; i < 3; ++i) {
        cJSON *v = cJSON_Parse(m[i].text.c_str());
        ASSERT_NE(v, nullptr) << m[i].text;
        cJSON *vo = cJSON_GetObjectItemCaseSensitive(v, "VoP2P");
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(vo, "cmd")->valuestring, "answer");
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(vo, "status")->valuestring, "ok");
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(vo, "ticket")->valuedouble, ticket);
        cJSON_Delete(v);
    }
}

TEST_F(WSServerTest, RefusedHandshakes)
{
    needNode();
    auto evs = runSteps(port_, "/nothing", "[]");
    ASSERT_TRUE(has(evs, "unexpected"));
    for (const NodeEvent &e : evs) {
        if (e.ev == "unexpected") {
            EXPECT_EQ(e.status, 404);
        }
    }
    EXPECT_TRUE(logged("-----WSSeeesionLoop error: 1"));

    // A sub-protocol request is refused with 400.
    evs = runSteps(port_, "/echo", "[]", "chat");
    ASSERT_TRUE(has(evs, "unexpected"));
    for (const NodeEvent &e : evs) {
        if (e.ev == "unexpected") {
            EXPECT_EQ(e.status, 400);
        }
    }
    EXPECT_TRUE(allSessionsEnded());
}

TEST_F(WSServerTest, SixtyFifthConnectionIsClosedAtOnce)
{
    needNode();
    NodeClient c({"many", "ws://127.0.0.1:" + std::to_string(port_) + "/echo", "64"});
    auto evs = c.finish(90000);
    bool sawResult = false, sawExtra = false;
    for (const NodeEvent &e : evs) {
        if (e.ev == "result") {
            sawResult = true;
            EXPECT_EQ(e.len, 64);
        }
        if (e.ev == "extra") {
            sawExtra = true;
            EXPECT_FALSE(e.opened);
        }
    }
    EXPECT_TRUE(sawResult && sawExtra);
    EXPECT_TRUE(logged("WSPoll(") && logged(")-----WS Session Full: 64 ["));
    // Once the 64 have gone, their slots serve new connections again.
    ASSERT_TRUE(allSessionsEnded(20000));
    openRaw("/echo");
}

// Connections that hold a slot without using it give it back: one that never
// upgrades, one that upgrades and sends nothing (a ping is no message), and an
// /echo session that falls silent. A viewer that has attached stays.
TEST_F(WSServerTest, IdleSessionsGiveTheirSlotsBack)
{
    ServiceSettings s;
    s.listenAddress = "127.0.0.1";
    s.wsFirstMessageTimeoutMs = 400;
    s.wsEchoIdleTimeoutMs = 800;
    WSServer quick(s);
    ASSERT_TRUE(quick.WSInit(&dev_, 0));
    const struct {
        const char *name;
        const char *path;    // null: no upgrade
        std::string frames;  // sent after the upgrade
        bool closed;
    } cases[] = {
        {"never upgrades", nullptr, "", true},
        {"upgrades, sends nothing", "/stream", "", true},
        {"only pings", "/stream", clientFrame(9, "p"), true},
        {"echo, then silent", "/echo", clientFrame(1, "hi"), true},
        {"attached viewer", "/stream", clientFrame(1, R"({"dev_id":"d","channel":"1"})"), false},
        {"registered message socket", "/msgsocket", clientFrame(1, R"({"msgsocket":1})"), false},
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const auto &c : cases) {
        auto raw = std::make_unique<RawClient>(quick.Port());
        ASSERT_TRUE(raw->ok());
        if (c.path) {
            raw->sendBytes(upgradeRequest(c.path));
            ASSERT_EQ(raw->readAnswer().rfind("HTTP/1.1 101", 0), 0u) << c.name;
            raw->sendBytes(c.frames);
        }
        clients.push_back(std::move(raw));
    }
    const int64_t start = nowMs();
    for (size_t i = 0; i < clients.size(); ++i) {
        if (cases[i].closed) {
            EXPECT_TRUE(clients[i]->waitClosed(10000)) << cases[i].name;
        }
    }
    // Past every deadline several times over, the two in use are still open.
    int64_t until = start + 3000;
    for (size_t i = 0; i < clients.size(); ++i) {
        if (!cases[i].closed) {
            EXPECT_FALSE(clients[i]->waitClosed((int)std::max<int64_t>(0, until - nowMs()))) << cases[i].name;
        }
    }
    EXPECT_TRUE(waitFor([&] { return quick.ActiveSessions() == 2; }, 20000));
    EXPECT_TRUE(logged("WSSessionLoop no handshake within 400 ms!"));
    EXPECT_TRUE(logged("WSSessionLoop no first message within 400 ms!"));
    EXPECT_TRUE(logged("WSSessionLoop echo silent for 800 ms!"));
}

// Pages of this host may open sessions; a page of any other origin (a
// sandboxed frame's "null" too), or a handshake for a host name that is not
// this host's, is refused with 403 before any path is served.
TEST_F(WSServerTest, OnlyAllowedOriginsOpenSessions)
{
    const struct {
        const char *headers;
        bool allowed;
    } cases[] = {
        {"", true},
        {"Origin: http://127.0.0.1:8080\r\n", true},
        {"Origin: https://localhost\r\n", true},
        {"Origin: http://[::1]:3000\r\n", true},
        {"Origin: null\r\n", false},
        {"Host: rebind.example\r\n", false},  // a second Host that differs
        {"Origin: http://evil.example\r\n", false},
        {"Origin: http://127.0.0.1.evil.example\r\n", false},
        {"Origin: http://localhost@evil.example\r\n", false},
        {"origin: http://evil.example\r\n", false},
        {"Origin: http://127.0.0.1\r\nOrigin: http://evil.example\r\n", false},
        {"Origin: file://\r\n", false},
    };
    std::vector<std::pair<std::string, bool>> requests;
    for (const auto &c : cases) requests.push_back({upgradeRequest("/echo", c.headers), c.allowed});
    for (const char *host : {"rebind.example:53892", "localhost:53892", "[::1]"}) {
        std::string req = upgradeRequest("/echo");
        req.replace(req.find("Host: 127.0.0.1"), 15, std::string("Host: ") + host);
        requests.push_back({req, host[0] != 'r'});
    }
    for (const auto &c : requests) {
        RawClient raw(port_);
        ASSERT_TRUE(raw.ok());
        raw.sendBytes(c.first);
        std::string answer = raw.readAnswer();
        if (c.second) {
            EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << c.first;
        } else {
            EXPECT_EQ(answer, "HTTP/1.1 403 Forbidden\r\n\r\n") << c.first;
            EXPECT_TRUE(raw.waitClosed()) << c.first;
        }
    }
    EXPECT_TRUE(allSessionsEnded());
}

// ---- media on /stream ----------------------------------------------------

ScriptedFrame frame(uint32_t type, const char *codec, uint32_t rate, uint32_t w, uint32_t h, uint64_t ts,
                    std::vector<uint8_t> data)
{
    ScriptedFrame f;
    initFrameHead(&f.head);
    f.head.frameType = type;
    f.head.frameSize = (uint32_t)data.size();
    f.head.timeStamp = ts;
    setFrameHeadCodec(&f.head, codec);
    f.head.rate = rate;
    f.head.width = w;
    f.head.height = h;
    f.data = std::move(data);
    return f;
}

struct HeadJson {
    bool ok = false;
    double ticket = 0;
    long frametype = -1, framesize = -1, fps = -1, width = -1, height = -1;
    std::string enc;
};

HeadJson parseHead(const std::string &text)
{
    HeadJson h;
    cJSON *j = cJSON_Parse(text.c_str());
    cJSON *live = cJSON_GetObjectItemCaseSensitive(j, "Live");
    cJSON *fh = cJSON_GetObjectItemCaseSensitive(live, "frameHead");
    cJSON *av = cJSON_GetObjectItemCaseSensitive(fh, "av");
    if (j && av) {
        h.ok = true;
        h.ticket = cJSON_GetObjectItemCaseSensitive(live, "ticket")->valuedouble;
        h.frametype = (long)cJSON_GetObjectItemCaseSensitive(fh, "frametype")->valuedouble;
        h.framesize = (long)cJSON_GetObjectItemCaseSensitive(fh, "framesize")->valuedouble;
        h.enc = cJSON_GetObjectItemCaseSensitive(av, "enc")->valuestring;
        h.fps = (long)cJSON_GetObjectItemCaseSensitive(av, "fps")->valuedouble;
        h.width = (long)cJSON_GetObjectItemCaseSensitive(av, "width")->valuedouble;
        h.height = (long)cJSON_GetObjectItemCaseSensitive(av, "height")->valuedouble;
    }
    cJSON_Delete(j);
    return h;
}

TEST_F(WSServerTest, PulledFramesGoOutAsHeaderThenPayload)
{
    needNode();
    std::vector<uint8_t> key(70000, 0xAB);  // past the 16-bit length form
    key[0] = 0, key[1] = 0, key[2] = 0, key[3] = 1;
    {
        std::lock_guard<std::mutex> g(dev_.lock);
        dev_.script.push_back(frame(1, "H264", 25, 1280, 720, 5000, key));
        dev_.script.push_back(frame(0, "G711A", 8000, 16, 1, 5040, std::vector<uint8_t>(320, 0xD5)));
        const char end[] = "BackPlayEnd";
        dev_.script.push_back(frame(4, "", 0, 0, 0, 0, std::vector<uint8_t>(end, end + sizeof end)));
        dev_.endWhenEmpty = true;
    }
    auto evs = runSteps(port_, "/stream",
                        R"([{"send":"{\"dev_id\":\"pull\",\"channel\":\"1\"}"},{"expect":6},{"waitclose":5000}])");
    auto m = messages(evs);
    ASSERT_EQ(m.size(), 6u);
    struct Want {
        long type, size, fps, width, height;
        const char *enc;
        double ticket;
    } want[] = {{1, 70000, 25, 1280, 720, "H264", 5000}, {0, 320, 8000, 16, 1, "G711A", 5040}, {4, 12, 0, 0, 0, "", 0}};
    for (int i = 0; i < 3; ++i) {
        const NodeEvent &hdr = m[2 * i], &payload = m[2 * i + 1];
        ASSERT_FALSE(hdr.binary) << i;
        ASSERT_TRUE(payload.binary) << i;
        HeadJson h = parseHead(hdr.text);
        ASSERT_TRUE(h.ok) << hdr.text;
        EXPECT_EQ(h.frametype, want[i].type);
        EXPECT_EQ(h.framesize, payload.len);
        EXPECT_EQ(h.framesize, want[i].size);
        EXPECT_EQ(h.fps, want[i].fps);
        EXPECT_EQ(h.width, want[i].width);
        EXPECT_EQ(h.height, want[i].height);
        EXPECT_EQ(h.enc, want[i].enc);
        EXPECT_EQ(h.ticket, want[i].ticket);
    }
    EXPECT_EQ(m[1].hex.substr(0, 10), "00000001ab");
    EXPECT_EQ(m[5].hex, "4261636b506c6179456e6400");  // "BackPlayEnd" and its NUL

    // The end of the pulled stream ends the session, which detaches once.
    EXPECT_TRUE(has(evs, "close"));
    ASSERT_TRUE(allSessionsEnded());
    std::lock_guard<std::mutex> g(dev_.lock);
    ASSERT_EQ(dev_.attaches.size(), 1u);
    EXPECT_EQ(dev_.attaches[0].kind, STREAM_ATTACH_LIVE);
    EXPECT_EQ(dev_.attaches[0].p1, "pull");
    EXPECT_EQ(dev_.attaches[0].channel, 0);  // the 1-based channel text, less one
    EXPECT_NE(dev_.attaches[0].session, nullptr);
    EXPECT_EQ(dev_.detaches, 1);
}

// Bits of an H.264 baseline SPS for 320x240, rounded out with the stop bit.
std::vector<uint8_t> spsFrame()
{
    std::string bits = "1"          // seq_parameter_set_id 0
                       "1"          // log2_max_frame_num_minus4 0
                       "1"          // pic_order_cnt_type 0
                       "1"          // log2_max_pic_order_cnt_lsb_minus4 0
                       "010"        // max_num_ref_frames 1
                       "0"          // gaps_in_frame_num_value_allowed_flag
                       "000010100"  // pic_width_in_mbs_minus1 19
                       "0001111"    // pic_height_in_map_units_minus1 14
                       "1"          // frame_mbs_only_flag
                       "1"          // direct_8x8_inference_flag
                       "0"          // frame_cropping_flag
                       "0"          // vui_parameters_present_flag
                       "1";         // stop bit
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x67, 66, 0, 30};
    while (bits.size() % 8) bits += "0";
    for (size_t i = 0; i < bits.size(); i += 8) f.push_back((uint8_t)std::stoi(bits.substr(i, 8), nullptr, 2));
    for (uint8_t b : {0, 0, 0, 1, 0x65, 0x88, 0x84}) f.push_back(b);
    return f;
}

TEST_F(WSServerTest, PushedLiveFramesAndASessionThatEnded)
{
    needNode();
    NodeClient c(
        {"steps", "ws://127.0.0.1:" + std::to_string(port_) + "/stream",
         R"([{"send":"{\"dev_id\":\"cam\",\"channel\":\"2\"}"},{"expect":4},{"close":1000},{"waitclose":5000}])"});
    ASSERT_TRUE(waitFor([&] { return dev_.pushSession.load() != nullptr; }));
    WSSession *s = dev_.pushSession.load();
    std::vector<uint8_t> p(100, 7);
    // Before any key frame the picture size is unknown: dropped, not sent.
    EXPECT_EQ(s->do_WSOnStream(p.data(), 100, 2, 1, 0, 0, 0, "H264", 25, 0, 0, "UNKNOWN"), 0);
    std::vector<uint8_t> key = spsFrame();
    EXPECT_EQ(s->do_WSOnStream(key.data(), (uint32_t)key.size(), 1, 1234, 0, 0, 0, "H264", 25, 0, 0, "UNKNOWN"), 0);
    EXPECT_EQ(s->do_WSOnStream(p.data(), 100, 0, 1235, 0, 0, 0, "UNKNOWN", 8000, 16, 1, "G711A"), 0);
    auto evs = c.finish();
    auto m = messages(evs);
    ASSERT_EQ(m.size(), 4u);
    HeadJson v = parseHead(m[0].text), a = parseHead(m[2].text);
    EXPECT_EQ(v.frametype, 1);
    EXPECT_EQ(v.width, 320);  // read from the parameter set
    EXPECT_EQ(v.height, 240);
    EXPECT_EQ(v.fps, 25);
    EXPECT_EQ(v.enc, "H264");
    EXPECT_EQ(v.ticket, 1234000.0);  // the device stamp times 1000
    EXPECT_EQ(m[1].len, (long)key.size());
    EXPECT_EQ(a.frametype, 0);
    EXPECT_EQ(a.enc, "G711A");
    EXPECT_EQ(a.fps, 8000);
    EXPECT_EQ(a.width, 16);
    EXPECT_EQ(a.height, 1);
    EXPECT_EQ(a.framesize, m[3].len);
    {
        std::lock_guard<std::mutex> g(dev_.lock);
        EXPECT_EQ(dev_.attaches.at(0).channel, 1);
        EXPECT_EQ(dev_.attaches.at(0).p1, "cam");
    }

    // The viewer has gone: a push fails and the running flag is clear, which
    // is how the live client learns to unbind.
    ASSERT_TRUE(allSessionsEnded());
    EXPECT_EQ(s->do_WSOnStream(p.data(), 100, 0, 1, 0, 0, 0, "UNKNOWN", 8000, 16, 1, "G711A"), -1);
    EXPECT_FALSE(s->IsRunning());
}

TEST_F(WSServerTest, AViewerThatStopsReadingNeverHoldsUpThePusher)
{
    needNode();
    NodeClient c({"steps", "ws://127.0.0.1:" + std::to_string(port_) + "/stream",
                  R"([{"send":"{\"dev_id\":\"cam\",\"channel\":\"1\"}"},{"pause":true},{"wait":60000}])"});
    ASSERT_TRUE(waitFor([&] { return dev_.pushSession.load() != nullptr; }));
    WSSession *s = dev_.pushSession.load();
    // 100 MiB for a viewer that reads nothing: every push returns, most of
    // it dropped, and what waits stays bounded.
    std::atomic<int> pushed{0}, failed{0};
    std::thread pusher([&] {
        std::vector<uint8_t> big(256 * 1024, 1);
        for (int i = 0; i < 400; ++i) {
            if (s->do_WSOnStream(big.data(), (uint32_t)big.size(), 0, i, 0, 0, 0, "UNKNOWN", 8000, 16, 1, "PCM") != 0)
                ++failed;
            ++pushed;
        }
    });
    bool done = waitFor([&] { return pushed.load() == 400; }, 60000);
    if (!done) c.killNow();  // lets a blocked pusher go
    pusher.join();
    ASSERT_TRUE(done) << "a push waited for the viewer";
    EXPECT_EQ(failed.load(), 0);
    ViewerSendQueue::Stats st = s->SendStats();
    EXPECT_GT(st.audioDropped, 300u);
    EXPECT_LE(st.peakBytes, ViewerSendQueue::kDefaultMediaLimit + 300 * 1024);
    EXPECT_TRUE(s->IsRunning());

    // The viewer is killed: the session ends, and a push then fails, which
    // is how the live client learns to let go.
    c.killNow();
    ASSERT_TRUE(allSessionsEnded());
    std::vector<uint8_t> p(100, 7);
    EXPECT_EQ(s->do_WSOnStream(p.data(), 100, 0, 1, 0, 0, 0, "UNKNOWN", 8000, 16, 1, "G711A"), -1);
    EXPECT_FALSE(s->IsRunning());

    // Still serving.
    auto evs = runSteps(port_, "/echo", R"([{"send":"alive"},{"expect":1}])");
    auto m = messages(evs);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "alive");
}

// ---- byte level ------------------------------------------------------------

TEST_F(WSServerTest, VideoClientFirstMessageUnmaskedBinaryWithNul)
{
    auto c = openRaw("/stream");
    std::string text = "{\"dev_id\":\"VIDEOCLIENT\",\"channel\":\"4\"}";
    c->sendBytes(clientFrame(2, text + std::string(1, '\0'), false));
    ASSERT_TRUE(waitFor([&] { return dev_.attachCount() == 1; }));
    std::lock_guard<std::mutex> g(dev_.lock);
    EXPECT_EQ(dev_.attaches[0].p1, "VIDEOCLIENT");
    EXPECT_EQ(dev_.attaches[0].channel, 3);
}

TEST_F(WSServerTest, AttachRequestsByPath)
{
    struct Case {
        const char *path;
        std::string payload;
        bool ends;  // the session ends ("Json Error!")
        int kind;   // expected attach kind when it does not end
        int channel, stream;
        const char *p1;
    } cases[] = {
        {"/stream", R"({"dev_id":"D"})", true, 0, 0, 0, ""},
        {"/stream", R"({"dev_id":"D","channel":"x"})", true, 0, 0, 0, ""},
        {"/stream", R"({"dev_id":"D","channel":"2")", true, 0, 0, 0, ""},  // keys, but no JSON
        {"/stream", R"({"dev_id":5,"channel":"2"})", true, 0, 0, 0, ""},
        {"/stream1", R"({"dev_id":"D","channel":"2"})", false, STREAM_ATTACH_LIVE, 1, -1, "D"},
        {"/remoteplay", R"({"dev_id":"R","channel":"2","mode":3})", false, STREAM_ATTACH_REMOTEPLAY, 2, 3, "R"},
        {"/remoteplay", R"({"dev_id":"R","channel":"2"})", true, 0, 0, 0, ""},
        {"/localplay", R"({"win":1,"date":"20240101","start":"010203","end":"020304"})", false, STREAM_ATTACH_LOCALPLAY,
         1, 0, "20240101"},
        {"/msgsocket", R"({"msgsocket":"x"})", false, -1, kMsgSocketAttach, kMsgSocketAttach, ""},
    };
    for (const Case &k : cases) {
        size_t before = dev_.attachCount();
        int win = g_liveAttachCount.load();
        auto c = openRaw(k.path);
        c->sendBytes(clientFrame(1, k.payload));
        if (k.ends) {
            EXPECT_TRUE(c->waitClosed()) << k.path << " " << k.payload;
            EXPECT_TRUE(logged("-----Json Error!"));
            EXPECT_EQ(dev_.attachCount(), before) << k.payload;
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return dev_.attachCount() == before + 1; })) << k.payload;
        std::lock_guard<std::mutex> g(dev_.lock);
        const AttachCall &a = dev_.attaches.back();
        EXPECT_EQ(a.kind, k.kind) << k.payload;
        EXPECT_EQ(a.channel, k.channel) << k.payload;
        EXPECT_EQ(a.stream, k.stream < 0 ? win : k.stream) << k.payload;
        EXPECT_EQ(a.p1, k.p1) << k.payload;
        if (k.kind == STREAM_ATTACH_LOCALPLAY) {
            EXPECT_EQ(a.p2, "010203");
            EXPECT_EQ(a.p3, "020304");
        } else {
            EXPECT_NE(a.session, nullptr);
        }
    }
}

TEST_F(WSServerTest, HandshakeInPiecesAndAfterARefusal)
{
    RawClient c(port_);
    ASSERT_TRUE(c.ok());
    // A refused attempt is answered 400 and the connection waits for another.
    c.sendBytes("GET /echo HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: x\r\nSec-WebSocket-Version: 8\r\n\r\n");
    EXPECT_EQ(c.readAnswer(), "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string req = upgradeRequest("/echo");
    for (size_t i = 0; i < req.size(); i += 20) {
        c.sendBytes(req.substr(i, 20));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    EXPECT_EQ(c.readAnswer(), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    c.sendBytes(clientFrame(1, "0123456789"));
    int op = 0;
    std::string payload;
    ASSERT_TRUE(c.readFrame(&op, &payload));
    EXPECT_EQ(op, 1);
    EXPECT_EQ(payload, "0123456789");
}

TEST_F(WSServerTest, OversizedAndBrokenFrames)
{
    // Lengths the receive buffer cannot hold, including one whose sum with the
    // header would wrap: the session ends without reading the payload.
    const uint64_t lengths[] = {102400, 1ULL << 32, ~0ULL - 4};
    for (uint64_t len : lengths) {
        auto c = openRaw("/echo");
        std::string f = "\x81\xFF";
        for (int i = 7; i >= 0; --i) f += (char)(len >> (8 * i));
        f += "abcd";
        c->sendBytes(f);
        EXPECT_TRUE(c->waitClosed()) << len;
    }
    EXPECT_TRUE(allSessionsEnded());

    // A fragment (FIN clear) is refused with one empty closing frame; the
    // client's closing frame is then not answered a second time.
    auto c = openRaw("/echo");
    c->sendBytes(clientFrame(1, "part", true, false));
    int op = 0;
    std::string payload = "x";
    ASSERT_TRUE(c->readFrame(&op, &payload));
    EXPECT_EQ(op, 8);
    EXPECT_EQ(payload, "");
    c->sendBytes(clientFrame(8, ""));
    EXPECT_TRUE(c->waitClosed());
    EXPECT_EQ(c->readN(1, 100), "");
}

TEST_F(WSServerTest, StopWakesAHalfReadFrameAndDetachesOnce)
{
    auto c = openRaw("/stream");
    c->sendBytes(clientFrame(1, R"({"dev_id":"pull","channel":"1"})"));
    ASSERT_TRUE(waitFor([&] { return dev_.attachCount() == 1; }));
    // Half a frame: the session waits inside its read for the rest.
    c->sendBytes(clientFrame(1, std::string(1000, 'z')).substr(0, 300));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    WSSession *s = static_cast<WSSession *>(dev_.attaches[0].session);
    ASSERT_TRUE(s->IsRunning());
    uint64_t generation = s->Generation();
    s->Stop();
    EXPECT_TRUE(allSessionsEnded(15000));  // woken: the frame read time-out is 30 s
    EXPECT_TRUE(c->waitClosed());
    {
        std::lock_guard<std::mutex> g(dev_.lock);
        EXPECT_EQ(dev_.detaches, 1);
    }
    // The slot serves the next connection as a new session.
    auto d = openRaw("/echo");
    EXPECT_TRUE(server_->Session(0)->IsRunning());
    EXPECT_GT(server_->Session(0)->Generation(), generation);
}

TEST(WSServerInit, RefusesANullDeviceAndABusyPort)
{
    ServiceSettings s;
    WSServer a(s);
    EXPECT_FALSE(a.WSInit(nullptr, 0));
    TestStreamDevice dev;
    WSServer b(s);
    ASSERT_TRUE(b.WSInit(&dev, 0));
    // Not SO_REUSEPORT: a second listener on the same port fails.
    WSServer c(s);
    EXPECT_FALSE(c.WSInit(&dev, b.Port()));
}

}  // namespace

namespace {

bool connects(const char *ip, unsigned port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The addresses this process listens on at port, from its own sockets:
// another process's listener on the same port does not count.
std::vector<std::string> ownListeners(unsigned port)
{
    std::vector<std::string> out;
    for (int fd = 0; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t n = sizeof listening;
        sockaddr_in a{};
        socklen_t an = sizeof a;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) != 0 || !listening ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &an) != 0 || a.sin_family != AF_INET ||
            ntohs(a.sin_port) != port)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        out.push_back(text);
    }
    return out;
}

TEST(WSServerInit, ListensOnlyOnTheConfiguredAddress)
{
    EXPECT_EQ(ServiceSettings().listenAddress, "127.0.0.1");
    ServiceSettings s;
    s.listenAddress = "127.0.0.2";
    TestStreamDevice dev;
    WSServer server(s);
    ASSERT_TRUE(server.WSInit(&dev, 0));
    EXPECT_TRUE(connects("127.0.0.2", server.Port()));
    // Not on the default address nor on every address. A connect to
    // 127.0.0.1 at that port could reach another test's listener there.
    EXPECT_EQ(ownListeners(server.Port()), std::vector<std::string>{"127.0.0.2"});
}

}  // namespace
