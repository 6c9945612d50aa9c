// Connects by cloud id end to end: the test cloud negotiates, the simulated
// SOUP device with a RUX front punches where the cloud tells it or joins the
// relay channel it is told, and qv_p2p_connect3 reaches it by hole punching
// ("hole") or through a RUX relay ("turn"), logs in and receives the live
// frames the device sent, on loopback and through NATs. The negotiation
// failures answer their codes. Each connect test runs in its own process
// (ctest runs them so) inside fresh network namespaces.
//
// The protocol tests below them drive the hole and TURN protocols against a
// test cloud on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProtocolHole.h"
#include "ProtocolTurn.h"
#include "cloudsim.h"
#include "clips.h"
#include "fnv1a.h"
#include "nat_topology.h"
#include "netns.h"
#include "qv_p2p.h"
#include "subprocess.h"
#include "wait.h"

namespace {

using cloudsim::CloudServer;
using cloudsim::DeviceScript;
using cloudsim::Gateway;
using cloudsim::Reply;
using cms::test::EnterNetns;

const int kHangMs = 30000;

// What the SDK's callbacks brought: video frames as "<type> <size> <hash>".
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> video;
} g_seen;

void OnRecvFrameEx(P2PHandle, unsigned short type, const void *data, unsigned length, unsigned long long, unsigned,
                   unsigned, unsigned, unsigned, unsigned, const char *)
{
    if (type != 1 && type != 2) return;
    char row[64];
    snprintf(row, sizeof row, "%u %u %016" PRIx64, type, length, tools::Fnv1a64(data, length));
    std::lock_guard<std::mutex> hold(g_seen.m);
    g_seen.video.push_back(row);
    g_seen.cv.notify_all();
}

// A program whose first output line holds its ports.
class Tool {
public:
    // Started here, or inside a member of a NAT topology; ready once its
    // output holds the ready word.
    bool Start(const std::vector<std::string> &argv, cms::test::NatTopology *topo = nullptr, int member = 0,
               const std::string &ready = "READY ")
    {
        cms::test::SpawnOptions opts;
        opts.argv = argv;
        opts.stdout_path = dir_.File("out");
        opts.stderr_path = dir_.File("err");
        bool started = topo != nullptr ? topo->Spawn(member, opts, &error_) != nullptr : proc_.Start(opts, &error_);
        return started && cms::test::WaitText(dir_.File("out"), ready, 20000, 10);
    }
    std::string Out() const { return cms::test::ReadFile(dir_.File("out")); }
    std::string Error() const { return error_ + cms::test::ReadFile(dir_.File("err")); }
    // The number after word on the READY line.
    unsigned short Port(const std::string &word) const
    {
        std::string out = Out();
        size_t at = out.find(word + " ");
        return at == std::string::npos ? 0 : static_cast<unsigned short>(atoi(out.c_str() + at + word.size() + 1));
    }

private:
    cms::test::TempDir dir_;
    cms::test::Subprocess proc_;
    std::string error_;
};

// One second of video for every test of the build (the device repeats it).
bool SharedClip(std::string *path)
{
    *path = std::string(ZT_BINARY_DIR) + "/test_clip_320x240_1s.h264";
    return cms::test::SharedTestClip(*path);
}

// The client (this thread), the gateway and the cloud server on 127.0.0.2,
// the device and a relay, all on the loopback of one fresh namespace. The
// device greets the cloud server from its RUX port, which tells the cloud
// where to reach it.
class CloudConnect : public ::testing::Test {
protected:
    enum What { kDevice, kRelay };

    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        static bool used = false;
        if (used) GTEST_SKIP() << "the SDK's services are process-wide: run one test per process (ctest does)";
        used = true;
        ASSERT_NO_FATAL_FAILURE(Network());
        ASSERT_TRUE(gateway_ && cloud_ && gateway_->ok() && cloud_->ok());
        setenv("ZENTOA_OVIX_GATEWAY", (serverIp_ + ":60606").c_str(), 1);
        setenv("ZENTOA_OVIX_SERVER_PORT", "60101", 1);
        unsetenv("ZENTOA_OVIX_LIST_HOST");
        gateway_->Script(kId, serverIp_);

        ASSERT_TRUE(SharedClip(&clip_));
        log_ = tmp_.File("device.log");
        // Generation 0: the device's reliable-UDP front.
        std::vector<std::string> front = {"--rux", std::to_string(gen_)};
        if (gen_ == 0) front = {"--rudp", "1"};
        std::vector<std::string> argv = {SOUPDEV_PATH, "--log",   log_,  "--bind",  deviceBind_,         "--port",
                                         "0",          "--video", clip_, "--cloud", serverIp_ + ":60101"};
        argv.insert(argv.end(), front.begin(), front.end());
        ASSERT_TRUE(Launch(device_, kDevice, argv)) << device_.Error();
        ASSERT_TRUE(cloud_->WaitFor("HELLO", 1, kHangMs));
        deviceAt_ = cloud_->LogOf("HELLO")[0].from;

        P2PSDKClientCallBack cb;
        memset(&cb, 0, sizeof cb);
        cb.OnRecvFrameEx = OnRecvFrameEx;
        ASSERT_EQ(0, qv_p2p_init(&cb));
        // The WebSocket relay is refused at once: the race turns to TURN.
        qv_p2p_set_tcpt_server(serverIp_.c_str(), 9);
        handle_ = qv_p2p_create_p2phandle();
        ASSERT_NE(nullptr, handle_);
    }
    void TearDown() override
    {
        if (handle_ != nullptr) qv_p2p_close(handle_);
    }

    virtual void Network()
    {
        ns_.reset(new cms::test::NetnsGroup(1));
        ASSERT_TRUE(ns_->ok()) << ns_->error();
        ASSERT_TRUE(EnterNetns(ns_->Name(0)));
        gateway_.reset(new Gateway(serverIp_, 60606));
        cloud_.reset(new CloudServer(serverIp_, 60101));
    }
    virtual bool Launch(Tool &tool, What, const std::vector<std::string> &argv, const std::string &ready = "READY ")
    {
        return tool.Start(argv, nullptr, 0, ready);
    }

    // The device is told where to punch; the relay is refused.
    DeviceScript Steered()
    {
        DeviceScript s;
        s.dvrIp = cloudsim::Quad(deviceAt_);
        s.dvrPort = ntohs(deviceAt_.sin_port);
        s.turn = Reply::Error;
        CloudServer *cloud = cloud_.get();
        sockaddr_in device = deviceAt_;
        s.onHole = [cloud, device](const cloudsim::Datagram &d) {
            cloud->SendTo("PUNCH " + cloudsim::Quad(d.from) + " " + std::to_string(ntohs(d.from.sin_port)) + " " +
                              cloudsim::Tag(d.text, "random"),
                          device);
        };
        return s;
    }
    // A relay of that generation is named, and the device told to join the
    // channel. Generation 0: the SDK's own relay for reliable UDP, where the
    // device asks for a channel under its id.
    void Relayed(DeviceScript &s, int gen)
    {
        if (gen == 0) {
            ASSERT_TRUE(Launch(relay_, kRelay, {RUDPPEER_PATH, "--relay", "1", "--listen", relayIp_ + ":0"}, "PORT "))
                << relay_.Error();
        } else {
            ASSERT_TRUE(Launch(relay_, kRelay,
                               {RUXPEER_PATH, "serve", "--bind", relayIp_ + ":0", "--gen", std::to_string(gen)}))
                << relay_.Error();
        }
        unsigned short port = relay_.Port(gen == 0 ? "PORT" : "READY");
        std::string at = relayIp_ + " " + std::to_string(port);
        s.turn = Reply::Answer;
        s.method = gen;
        s.turnServer = relayIp_ + ":" + std::to_string(port);
        CloudServer *cloud = cloud_.get();
        sockaddr_in device = deviceAt_;
        s.onTurn = [cloud, device, at, gen](const cloudsim::Datagram &d) {
            cloud->SendTo("JOIN " + at + " " + (gen == 0 ? std::string(kId) : cloudsim::Tag(d.text, "channelname")),
                          device);
        };
    }

    // Login, live frames, and every frame equal to what the device sent.
    void LoginAndLiveFrames(const char *proto)
    {
        EXPECT_STREQ(proto, qv_p2p_GetConnectProto(handle_));
        ASSERT_EQ(0, qv_p2p_login(handle_, "admin", "admin"));
        ASSERT_EQ(0, qv_p2p_open_channel(handle_, 0, 0, 1));
        const size_t want = 10;
        {
            std::unique_lock<std::mutex> hold(g_seen.m);
            ASSERT_TRUE(g_seen.cv.wait_for(hold, std::chrono::milliseconds(kHangMs),
                                           [&] { return g_seen.video.size() >= want; }));
        }
        std::vector<std::string> sent;
        ASSERT_TRUE(cms::test::WaitFor(
            [&] {
                sent.clear();
                std::istringstream in(cms::test::ReadFile(log_));
                std::string line;
                while (std::getline(in, line))
                    if (line.compare(0, 8, "FRAME 1 ") == 0 || line.compare(0, 8, "FRAME 2 ") == 0)
                        sent.push_back(line.substr(6));
                return sent.size() >= want;
            },
            kHangMs, 10));
        std::lock_guard<std::mutex> hold(g_seen.m);
        for (size_t i = 0; i < want; ++i) EXPECT_EQ(sent[i], g_seen.video[i]) << "frame " << i;
    }

    static constexpr const char *kId = "CLOUDDEV1";
    int gen_ = 1;  // the device's RUX generation
    std::string serverIp_ = "127.0.0.2", relayIp_ = "127.0.0.1", deviceBind_ = "127.0.0.1";
    cms::test::TempDir tmp_;
    std::unique_ptr<cms::test::NetnsGroup> ns_;
    std::unique_ptr<cms::test::NatTopology> topo_;
    std::unique_ptr<Gateway> gateway_;
    std::unique_ptr<CloudServer> cloud_;
    std::string clip_, log_;
    Tool device_, relay_;
    sockaddr_in deviceAt_{};
    P2PHandle handle_ = nullptr;
};

TEST_F(CloudConnect, PunchedRux1StreamCarriesLoginAndLiveFrames)
{
    cloud_->Script(kId, Steered());
    ASSERT_EQ(0, qv_p2p_connect3(handle_, kId, nullptr, 0));
    LoginAndLiveFrames("hole");
    EXPECT_TRUE(cms::test::Contains(cms::test::ReadFile(log_), "PUNCH 127.0.0.1:"));
}

// The relay of the generation the cloud names (method 1 or 2).
class CloudRelay : public CloudConnect, public ::testing::WithParamInterface<int> {
protected:
    CloudRelay() { gen_ = GetParam(); }
};

TEST_P(CloudRelay, UnpunchableDeviceIsReachedThroughARelayChannel)
{
    DeviceScript s = Steered();
    // The device asks for a method this socket cannot give, twice: no hole.
    s.onHole = nullptr;
    s.hole = Reply::OtherMethod;
    ASSERT_NO_FATAL_FAILURE(Relayed(s, gen_));
    cloud_->Script(kId, s);
    ASSERT_EQ(0, qv_p2p_connect3(handle_, kId, nullptr, 0));
    LoginAndLiveFrames("turn");
    EXPECT_TRUE(cms::test::Contains(cms::test::ReadFile(log_), "JOIN "));
}

INSTANTIATE_TEST_SUITE_P(Generations, CloudRelay, ::testing::Values(1, 2));

// The device serves the SDK's reliable UDP (method 0) instead of RUX.
class CloudReliableUdp : public CloudConnect {
protected:
    CloudReliableUdp() { gen_ = 0; }
};

// The device asks for reliable UDP: hole punching again over a fresh plain
// UDP socket, which the device punches from its reliable-UDP port, and the
// stream runs on that socket.
TEST_F(CloudReliableUdp, PunchedPlainUdpSocketCarriesTheStream)
{
    DeviceScript s = Steered();
    s.method = 0;
    cloud_->Script(kId, s);
    ASSERT_EQ(0, qv_p2p_connect3(handle_, kId, nullptr, 0));
    LoginAndLiveFrames("hole");
    // Two negotiations: over the RUX socket (answered with method 0), then
    // over the plain-UDP one, keyed by another task.
    auto asked = cloud_->LogOf("<cmd>20101</cmd>");
    ASSERT_GE(asked.size(), 2u);
    EXPECT_NE(cloudsim::Tag(asked.front().text, "tick"), cloudsim::Tag(asked.back().text, "tick"));
    EXPECT_NE(asked.front().from.sin_port, asked.back().from.sin_port);
}

// The relay names method 0: a second relay negotiation over plain UDP, then
// reliable UDP under the relay head through the SDK's relay server, which
// pairs the client with the device that joined under the same id.
TEST_F(CloudReliableUdp, RelayChannelCarriesTheStream)
{
    DeviceScript s = Steered();
    // No hole: both hole negotiations hear of a method their socket lacks.
    s.onHole = nullptr;
    s.hole = Reply::OtherMethod;
    ASSERT_NO_FATAL_FAILURE(Relayed(s, 0));
    s.method = 2;
    s.turn = Reply::OtherMethod;  // method 0
    cloud_->Script(kId, s);
    ASSERT_EQ(0, qv_p2p_connect3(handle_, kId, nullptr, 0));
    LoginAndLiveFrames("turn");
    EXPECT_TRUE(cms::test::Contains(cms::test::ReadFile(log_), std::string("JOIN ") + kId));
    // The device and the client each asked for the channel under that id.
    std::string relayed = relay_.Out();
    size_t asks = 0;
    for (size_t at = relayed.find("nrutreq id=CLOUDDEV1"); at != std::string::npos;
         at = relayed.find("nrutreq id=CLOUDDEV1", at + 1))
        ++asks;
    EXPECT_GE(asks, 2u);
}

// Client and device each behind a NAT of the kind given, the servers on the
// internet between them: port-preserving NATs are punched; symmetric ones
// are not, and the stream takes the first-generation relay.
class CloudConnectNat : public CloudConnect,
                        public ::testing::WithParamInterface<std::pair<cms::test::NatKind, const char *>> {
protected:
    using Topo = cms::test::NatTopology;
    void Network() override
    {
        serverIp_ = Topo::ServerAddr(0);
        relayIp_ = Topo::ServerAddr(1);
        deviceBind_ = "0.0.0.0";
        topo_.reset(new Topo(GetParam().first, GetParam().first, 2));
        ASSERT_TRUE(topo_->ok()) << topo_->error();
        std::string ip = serverIp_;
        gateway_ =
            cms::test::MakeInNetns<Gateway>(topo_->Name(Topo::kInternet), [ip] { return new Gateway(ip, 60606); });
        cloud_ = cms::test::MakeInNetns<CloudServer>(topo_->Name(Topo::kInternet),
                                                     [ip] { return new CloudServer(ip, 60101); });
        ASSERT_TRUE(EnterNetns(topo_->Name(Topo::kHostA)));
    }
    bool Launch(Tool &tool, What what, const std::vector<std::string> &argv, const std::string &ready) override
    {
        return tool.Start(argv, topo_.get(), what == kDevice ? Topo::kHostB : Topo::kInternet, ready);
    }
};

TEST_P(CloudConnectNat, ReachesTheDeviceBehindItsNat)
{
    DeviceScript s = Steered();
    ASSERT_NO_FATAL_FAILURE(Relayed(s, 1));
    cloud_->Script(kId, s);
    ASSERT_EQ(0, qv_p2p_connect3(handle_, kId, nullptr, 0));
    LoginAndLiveFrames(GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Nats, CloudConnectNat,
                         ::testing::Values(std::make_pair(cms::test::NatKind::kPortPreserving, "hole"),
                                           std::make_pair(cms::test::NatKind::kSymmetric, "turn")),
                         [](const ::testing::TestParamInfo<CloudConnectNat::ParamType> &p) {
                             return p.param.first == cms::test::NatKind::kSymmetric ? "Symmetric" : "PortPreserving";
                         });

// The cloud answers hole punching with the device's error, and only its
// second request, long after the WebSocket relay was refused: a relay to a
// device in error is pointless, so TURN is never asked for although it
// would reach the device, the connect answers the error's event 9 and the
// cloud hears "offline".
TEST_F(CloudConnect, DeviceErrorEndsTheConnectWithoutTurn)
{
    DeviceScript s = Steered();
    s.onHole = nullptr;
    s.hole = Reply::Error;
    s.holeAnswerOn = 2;
    ASSERT_NO_FATAL_FAILURE(Relayed(s, 1));
    cloud_->Script(kId, s);
    EXPECT_EQ(-9, qv_p2p_connect3(handle_, kId, nullptr, 0));
    EXPECT_TRUE(cloud_->WaitFor("offline2&", 1, kHangMs));
    EXPECT_EQ(2u, cloud_->LogOf("<cmd>20101</cmd>").size());
    EXPECT_EQ(0u, cloud_->LogOf("<cmd>20011</cmd>").size());
    EXPECT_EQ(0u, cloud_->LogOf("failed2&").size());
}

// A silent cloud, a device that never punches, no ready message.
class CloudConnectFailure : public CloudConnect, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(CloudConnectFailure, AnswersTheNegotiationsCode)
{
    DeviceScript s = Steered();
    s.onHole = nullptr;
    s.hole = static_cast<Reply>(GetParam().first);
    cloud_->Script(kId, s);
    EXPECT_EQ(GetParam().second, qv_p2p_connect3(handle_, kId, nullptr, 0));
    EXPECT_GE(cloud_->LogOf("<cmd>20101</cmd>").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Codes, CloudConnectFailure,
                         ::testing::Values(std::make_pair(static_cast<int>(Reply::Silence), -10),
                                           std::make_pair(static_cast<int>(Reply::Answer), -11),
                                           std::make_pair(static_cast<int>(Reply::NoReady), -12)),
                         [](const ::testing::TestParamInfo<CloudConnectFailure::ParamType> &p) {
                             return p.param.second == -10   ? "SilentCloud"
                                    : p.param.second == -11 ? "NoPunch"
                                                            : "NoReady";
                         });

// ---- the protocols alone, against a test cloud on loopback

class CloudProtocols : public ::testing::Test {
protected:
    void SetUp() override
    {
        cloud_.reset(new CloudServer("127.0.0.1", 0));
        ASSERT_TRUE(cloud_->ok());
    }
    void Point(Protocol &p) { p.setOvixServer(inet_addr("127.0.0.1"), htons(cloud_->port())); }
    std::unique_ptr<CloudServer> cloud_;
};

TEST_F(CloudProtocols, ChannelNameIsTheHeadOfTheUpperCaseDigestOfIdAndRandom)
{
    char name[17];
    ASSERT_EQ(0, ProtocolTurn::ChannelName("ABC", 7, name));
    EXPECT_STREQ("970061361DE0B06B", name);  // MD5("ABC_7")
    EXPECT_EQ(-1, ProtocolTurn::ChannelName("", 7, name));
    EXPECT_EQ(-1, ProtocolTurn::ChannelName(nullptr, 7, name));
}

TEST_F(CloudProtocols, CloseDuringTheHoleNegotiationEndsItWithMinusOne)
{
    DeviceScript s;
    s.hole = Reply::Silence;
    cloud_->Script("HOLECANCEL", s);
    ProtocolHole hole;
    Point(hole);
    EXPECT_STREQ("HoleBegin", hole.ConnectStepStr());
    std::atomic<int> result{1};
    char id[] = "HOLECANCEL";
    char empty[] = "";
    std::thread t([&] { result.store(hole.ConnectToServer(empty, 0, id)); });
    EXPECT_TRUE(cloud_->WaitFor("<cmd>20101</cmd>", 1, kHangMs));
    EXPECT_EQ(0, hole.Close());
    t.join();
    EXPECT_EQ(-1, result.load());
    EXPECT_EQ(ProtocolSoup::kDisconnected, hole.state());
    EXPECT_STREQ("HoleBegin", hole.ConnectStepStr());
    // Idle: a close only logs.
    EXPECT_EQ(0, hole.Close());
}

TEST_F(CloudProtocols, TurnCloseWhileIdleDoesNotRefuseTheNextConnect)
{
    DeviceScript s;
    s.turn = Reply::Error;
    cloud_->Script("TURNIDLE", s);
    ProtocolTurn turn;
    Point(turn);
    char id[] = "TURNIDLE";
    char empty[] = "";
    EXPECT_EQ(-1, turn.ConnectToServer(empty, 0, empty));
    EXPECT_EQ(0, cloud_->LogOf("<cmd>20011</cmd>").size());
    EXPECT_EQ(0, turn.Close());
    // Negotiated (the cloud's error answer), not refused.
    EXPECT_EQ(-3, turn.ConnectToServer(empty, 0, id));
    EXPECT_EQ(1u, cloud_->LogOf("<cmd>20011</cmd>").size());
    // The channel name is fixed for the protocol's life.
    EXPECT_EQ(-3, turn.ConnectToServer(empty, 0, id));
    auto asked = cloud_->LogOf("<cmd>20011</cmd>");
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ(cloudsim::Tag(asked[0].text, "channelname"), cloudsim::Tag(asked[1].text, "channelname"));
    EXPECT_EQ(16u, cloudsim::Tag(asked[0].text, "channelname").size());
}

TEST_F(CloudProtocols, TurnMethodOtherThanRuxEndsWithMinusOne)
{
    DeviceScript s;
    s.method = 3;
    s.turnServer = "127.0.0.1:9";
    cloud_->Script("TURNM3", s);
    ProtocolTurn turn;
    Point(turn);
    char id[] = "TURNM3";
    char empty[] = "";
    EXPECT_EQ(-1, turn.ConnectToServer(empty, 0, id));
    EXPECT_EQ(ProtocolSoup::kDisconnected, turn.state());
}

}  // namespace
