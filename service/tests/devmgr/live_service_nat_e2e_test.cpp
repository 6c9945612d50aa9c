// The service program across the internet: `mirelo` behind NAT A connects
// the simulated camera behind NAT B by its UID through the scriptable master
// and relay server, and a viewer on /stream inside the service's namespace
// receives the camera's frames, once on the hole-punched path and once,
// with punching blocked, through the relay.

#include <gtest/gtest.h>

#include <string>

#include "clips.h"
#include "kx_internet.h"
#include "netns.h"

namespace {

using cms::test::Contains;
using cms::test::NatTopology;
using kxnet::Internet;
using kxnet::ServerLines;

size_t Count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

constexpr const char *kUid = "SIMCAMNAT00000000001";
constexpr const char *kPassword = "cam-Nat_Pa55word";

class LiveServiceNat : public ::testing::Test {
protected:
    std::unique_ptr<Internet> net;

    // Server, camera and service; `blocked` stops every datagram between
    // the NATs, `script` goes to the server.
    void Start(bool blocked, const std::string &script)
    {
        net = std::make_unique<Internet>();
        ASSERT_TRUE(net->topo().ok()) << net->topo().error();
        if (blocked) {
            ASSERT_TRUE(net->topo().BlockBetweenNats(true)) << net->topo().error();
        }
        net->Server(script);
        const int logins = net->Logins(kUid);
        const std::string video = net->Dir("clip.h264"), audio = net->Dir("clip.alaw");
        ASSERT_TRUE(cms::test::MakeTestClip(video, "176x144", 20));
        ASSERT_TRUE(cms::test::MakeAlawTone(audio, 20));
        ASSERT_NE(net->Start(NatTopology::kHostB, "camera",
                             {SIMCAM_BIN, kUid, kPassword, "1", video, audio, net->Dir("camera.log"), "--servers"},
                             kxnet::ServerEnv()),
                  nullptr);
        ASSERT_TRUE(net->WaitText("camera", "READY", 60000)) << net->Read("camera");
        // The service connects by UID through the server: only once it
        // holds the camera's login (READY may come before).
        ASSERT_NO_FATAL_FAILURE(net->DeviceKnown("camera", kUid, logins));
        std::vector<std::string> env = kxnet::ServerEnv();
        env.push_back("MIRELO_HOME=" + net->Dir("home"));
        ASSERT_NE(net->Start(NatTopology::kHostA, "service", {MIRELO_PROGRAM}, env), nullptr);
        ASSERT_TRUE(cms::test::WaitFor([&] { return Contains(curl({}, "/hello"), "re: hello"); }, 30000))
            << net->Read("service");
    }

    std::string curl(const std::string &body, const std::string &path)
    {
        std::vector<std::string> argv = {"curl", "-s", "--max-time", "90"};
        if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
        argv.push_back("http://127.0.0.1:53891" + path);
        std::string out;
        net->topo().Run(NatTopology::kHostA, argv, &out, 100000);
        return out;
    }

    // Connects the camera by UID and waits for a viewer's frames.
    void ConnectAndView()
    {
        const std::string a =
            curl(std::string("{\"user\":\"admin\",\"pwd\":\"") + kPassword + "\",\"address\":\"" + kUid +
                     "\",\"address_type\":1,\"port\":0,\"dev_id\":\"cam\",\"dev_type\":0,"
                     "\"channel\":[{\"ch\":\"1\",\"stream\":0}]}",
                 "/connect");
        ASSERT_EQ(Count(a, "\"re\":\t0"), 1u) << a << net->Read("service") << net->Read("camera");
        const std::string attach = "{\\\"dev_id\\\":\\\"cam\\\",\\\"channel\\\":\\\"1\\\"}";
        cms::test::Subprocess *v =
            net->Start(NatTopology::kHostA, "viewer",
                       {"/usr/bin/node", WS_CLIENT_JS, "steps", "ws://127.0.0.1:53892/stream",
                        "[{\"send\":\"" + attach + "\"},{\"expect\":16,\"timeout\":30000},{\"close\":1000}]"},
                       {"NODE_PATH=/usr/share/nodejs"});
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(cms::test::WaitFor([&] { return Count(net->Read("viewer"), "\"binary\":true") >= 8; }, 40000))
            << net->Read("viewer") << net->Read("service");
    }

    void TearDown() override
    {
        if (!net) return;
        const std::string out = net->Read("service");
        EXPECT_FALSE(Contains(out, "AddressSanitizer")) << out;
        EXPECT_FALSE(Contains(out, "runtime error:")) << out;
    }
};

TEST_F(LiveServiceNat, FramesOnTheHolePunchedPath)
{
    CMS_REQUIRE_NETNS();
    // No relay: frames can only come over the punched path.
    Start(false, "0x0205 drop\n");
    ConnectAndView();
    EXPECT_TRUE(Contains(net->Read("service"), "Mode=P2P")) << net->Read("service");
    EXPECT_TRUE(ServerLines(net->Read("server"), {"RELAY", "OPEN"}).empty()) << net->Read("server");
}

TEST_F(LiveServiceNat, FramesThroughTheRelayWhenPunchingIsBlocked)
{
    CMS_REQUIRE_NETNS();
    Start(true, "");
    ConnectAndView();
    EXPECT_TRUE(Contains(net->Read("service"), "Mode=RLY")) << net->Read("service");
    // The server opened a relay session and carried the stream.
    EXPECT_FALSE(ServerLines(net->Read("server"), {"RELAY", "OPEN"}).empty()) << net->Read("server");
}

}  // namespace
