// The live stream device over fake live clients, and the server owner with it.
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "PreviewP2PDevice.h"
#include "WSServer.h"
#include "XWebSocketSvr.h"
#include "ws_test_support.h"

using namespace wstest;

namespace {

// Records what the device does to a live client: the session pointer handed over, the number of
// start requests, and the record id. session is atomic because the server test reads it from the
// test thread while a session thread sets it.
struct FakeLiveClient : LiveStreamClient {
    int SetWebSocketHandle(void *s) override
    {
        session = s;
        return 0;
    }
    int liveStreamRequire(bool start) override
    {
        starts += start ? 1 : 0;
        return 0;
    }
    void SetRecordId(int id) override { recordId = id; }

    std::atomic<void *> session{nullptr};
    int starts = 0;
    int recordId = -1;
};

// Answers lookups from a map keyed by device id, channel and stream, and logs every lookup in
// order; the mutex guards both, since lookups can come from session threads.
struct FakeFinder : LiveStreamClientFinder {
    LiveStreamClient *FindLiveClient(const char *devId, int channel, int stream) override
    {
        std::lock_guard<std::mutex> g(lock);
        lookups.emplace_back(devId, channel, stream);
        auto it = clients.find({devId, channel, stream});
        return it == clients.end() ? nullptr : it->second;
    }
    std::mutex lock;
    std::map<std::tuple<std::string, int, int>, FakeLiveClient *> clients;
    std::vector<std::tuple<std::string, int, int>> lookups;
};

TEST(PreviewP2PDevice, BindsTheSubStreamClientFirst)
{
    FakeLiveClient mainA, subA, mainB;
    FakeFinder f;
    // Device A has a main (0) and a sub (1) stream client on channel 0; B has only a main stream
    // client on channel 2.
    f.clients[{"A", 0, 0}] = &mainA;
    f.clients[{"A", 0, 1}] = &subA;
    f.clients[{"B", 2, 0}] = &mainB;
    PreviewP2PDevice dev(&f);
    int session = 0;

    struct Case {
        const char *devId;
        int channel;
        FakeLiveClient *bound;  // null: nothing found
    } cases[] = {{"A", 0, &subA}, {"B", 2, &mainB}, {"C", 0, nullptr}, {"A", 1, nullptr}};
    for (const Case &c : cases) {
        StreamAttachContext ctx{STREAM_ATTACH_LIVE, (void *)c.devId, &session, nullptr};
        // The last argument becomes the bound client's record id, checked as 17 below.
        EXPECT_EQ(dev.OnAttachStream(&ctx, c.channel, 17), nullptr);  // live keeps no handle
        if (c.bound) {
            EXPECT_EQ(c.bound->session.load(), &session) << c.devId;
            EXPECT_EQ(c.bound->starts, 1) << c.devId;
            EXPECT_EQ(c.bound->recordId, 17) << c.devId;
        }
    }
    EXPECT_EQ(mainA.session.load(), nullptr);
    EXPECT_EQ(mainA.starts, 0);
    // A and B each found at the first or second lookup; C and A/1 looked twice.
    EXPECT_EQ(f.lookups.size(), 1u + 2u + 2u + 2u);

    // No context, and the message-socket attach, look nothing up.
    f.lookups.clear();
    EXPECT_EQ(dev.OnAttachStream(nullptr, 0, 0), nullptr);
    // kMsgSocketAttach is passed as both channel and stream, with a context that is not a
    // StreamAttachContext.
    EXPECT_EQ(dev.OnAttachStream(&session, kMsgSocketAttach, kMsgSocketAttach), nullptr);
    // A local or remote play attach on the live server binds nothing, even
    // when its first member happens to read as a listed device.
    char date[] = "A", start[] = "00:00:00", end[] = "23:59:59";
    StreamAttachContext local{STREAM_ATTACH_LOCALPLAY, date, start, end};
    StreamAttachContext remote{STREAM_ATTACH_REMOTEPLAY, (void *)"A", &session, nullptr};
    EXPECT_EQ(dev.OnAttachStream(&local, 0, 0), nullptr);
    EXPECT_EQ(dev.OnAttachStream(&remote, 0, 0), nullptr);
    EXPECT_TRUE(f.lookups.empty());
    EXPECT_EQ(mainA.session.load(), nullptr);
    // Authentication accepts any user, and reading frames gives 0 without touching its arguments.
    EXPECT_EQ(dev.OnAuth(nullptr, "anyone", "x"), 0);
    EXPECT_EQ(dev.OnReadFrame(nullptr, nullptr, nullptr, 0), 0);
}

TEST(XWebSocketSvr, LiveViewThroughTheBoundClient)
{
    if (!haveNode()) GTEST_SKIP() << "node is not installed";
    FakeLiveClient client;
    FakeFinder f;
    f.clients[{"UID-1", 0, 0}] = &client;
    ServiceSettings s;
    // startPreview gives a server whose device carries these fixed identity values and a channel
    // count of 49.
    XWebSocketSvr svr(nullptr, 0, 0, s);
    WSServer *live = svr.startPreview(&f);
    ASSERT_NE(live, nullptr);
    ASSERT_NE(live->Port(), 0u);
    EXPECT_STREQ(live->Device()->m_version, "Preview160523");
    EXPECT_STREQ(live->Device()->m_serialNo, "QVH1250100015066");
    EXPECT_EQ(live->Device()->m_maxChannel, 49u);

    // The viewer asks for channel "1", which finds the client registered under channel 0, stream
    // 0.
    NodeClient c(
        {"steps", "ws://127.0.0.1:" + std::to_string(live->Port()) + "/stream",
         R"([{"send":"{\"dev_id\":\"UID-1\",\"channel\":\"1\"}"},{"expect":2},{"close":1000},{"waitclose":5000}])"});
    ASSERT_TRUE(waitFor([&] { return client.session.load() != nullptr; }));
    // The live client pushes into the session it was given.
    auto *session = static_cast<WSSession *>(client.session.load());
    std::vector<uint8_t> frame(5000, 0x42);
    // A 640×480 H264 frame of 5000 bytes goes out as a text head followed by the binary payload,
    // the two messages the client expects.
    EXPECT_EQ(session->do_WSOnStream(frame.data(), 5000, 1, 9, 0, 640, 480, "H264", 30, 0, 0, "UNKNOWN"), 0);
    auto evs = c.finish();
    std::vector<NodeEvent> m;
    for (const NodeEvent &e : evs)
        if (e.ev == "msg") m.push_back(e);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(m[0].text.find("\"framesize\" : 5000"), std::string::npos);
    EXPECT_NE(m[0].text.find("\"width\" : 640"), std::string::npos);
    EXPECT_TRUE(m[1].binary);
    EXPECT_EQ(m[1].len, 5000);
    EXPECT_EQ(client.starts, 1);
}

TEST(XWebSocketSvr, PlaybackServerServesTheGivenDevice)
{
    ServiceSettings s;
    XWebSocketSvr svr(nullptr, 0, 0, s);
    // Without a device no playback server is started.
    EXPECT_EQ(svr.startPlayBack(nullptr), nullptr);
    auto *dev = new TestStreamDevice;
    WSServer *play = svr.startPlayBack(dev);
    ASSERT_NE(play, nullptr);
    EXPECT_STREQ(dev->m_version, "PlayBack160523");
    EXPECT_STREQ(dev->m_vendor, "QUOR@GZ");

    RawClient c(play->Port());
    ASSERT_TRUE(c.ok());
    c.sendBytes(upgradeRequest("/msgsocket"));
    ASSERT_EQ(c.readAnswer().rfind("HTTP/1.1 101", 0), 0u);
    // A text frame registering the message socket is recorded as an attach of kind -1.
    c.sendBytes(clientFrame(1, R"({"msgsocket":"1"})"));
    ASSERT_TRUE(waitFor([&] { return dev->attachCount() == 1; }));
    std::lock_guard<std::mutex> g(dev->lock);
    EXPECT_EQ(dev->attaches[0].kind, -1);
    EXPECT_EQ(dev->attaches[0].channel, kMsgSocketAttach);
    // The message session itself is the context: events go out through it.
    auto *session = static_cast<WSSession *>(dev->attaches[0].session);
    const char event[] = "{\"msgtype\":\"backup_progress\"}";
    // The length leaves out the array's trailing NUL, so the payload equals the event text
    // exactly.
    EXPECT_EQ(session->do_WSOnSendMSG(event, sizeof event - 1), 0);
    int op = 0;
    std::string payload;
    ASSERT_TRUE(c.readFrame(&op, &payload));
    EXPECT_EQ(op, 1);
    EXPECT_EQ(payload, event);
}

}  // namespace
