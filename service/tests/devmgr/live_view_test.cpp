// One live view through the service: /connect, a /stream viewer on the live
// WebSocket server, frames from the scripted device pushed by the live
// client; the viewer's departure; and connects, stops, viewers and a lost
// camera all at once.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "FrameInfo.h"
#include "IOCtrlMessages.h"
#include "service_fixture.h"
#include "ws_test_support.h"

namespace {

using namespace wstest;

const std::vector<uint8_t> kKeyFrame = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x65, 0x88, 0x80};

// Video every other read, "not ready" (a 40 ms wait) in between; once lost
// is set, the device answers that it closed the session.
struct Camera {
    std::atomic<int> reads{0};
    std::atomic<bool> lost{false};
    FakeFrame next()
    {
        if (lost.load()) return MakeCode(-20015);
        int n = reads.fetch_add(1);
        if (n % 2) return MakeCode(-20012);
        return MakeFrame(kKeyFrame, devwire::MEDIA_CODEC_VIDEO_H264, 1, 25, (640u << 16) | 480, (uint32_t)n);
    }
};

class LiveView : public ServiceFixture {
protected:
    Camera cam;
    void SetUp() override
    {
        ServiceFixture::SetUp();
        std::lock_guard<std::mutex> g(dev.mu);
        dev.videoSource = [this] { return cam.next(); };
    }
    size_t countOf(unsigned int type)
    {
        std::lock_guard<std::mutex> g(dev.mu);
        size_t n = 0;
        for (const FakeMessage &m : dev.sent) n += m.type == type ? 1 : 0;
        return n;
    }
    // A viewer on /stream for dev-1 and the channel (1-based text).
    std::unique_ptr<RawClient> viewer(const char *channel)
    {
        auto c = std::make_unique<RawClient>(live->Port());
        if (!c->ok() || !c->sendBytes(upgradeRequest("/stream")) || c->readAnswer().find("101") == std::string::npos)
            return nullptr;
        c->sendBytes(clientFrame(1, std::string("{\"dev_id\":\"dev-1\",\"channel\":\"") + channel + "\"}"));
        return c;
    }
};

TEST_F(LiveView, ViewerGetsFramesUntilItLeavesAndTheNextViewerRestartsTheStream)
{
    std::string a = postJson("/connect", connectBody({{"1", 0}}));
    ASSERT_NE(a.find("\"re\":\t0"), std::string::npos) << a;
    auto v = viewer("1");
    ASSERT_TRUE(v);

    // A JSON head as text, then the payload as the device sent it.
    int op = 0;
    std::string head, payload;
    ASSERT_TRUE(v->readFrame(&op, &head));
    EXPECT_EQ(op, 1);
    EXPECT_NE(head.find("\"framesize\""), std::string::npos) << head;
    ASSERT_TRUE(v->readFrame(&op, &payload));
    EXPECT_EQ(op, 2);
    EXPECT_EQ(payload, std::string(kKeyFrame.begin(), kKeyFrame.end()));
    EXPECT_EQ(countOf(devwire::IOTYPE_USER_IPCAM_START), 1u);

    // The viewer goes: the next push fails and stops the device stream; the
    // client stays connected.
    v.reset();
    ASSERT_TRUE(waitFor([&] { return countOf(devwire::IOTYPE_USER_IPCAM_STOP) == 1; }, 20000));
    Held c;
    hold(c, 0, 0);
    ASSERT_TRUE(c);
    EXPECT_TRUE(waitFor([&] { return !c->HasViewer(); }, 20000));
    EXPECT_TRUE(waitFor([&] { return c->State() == StreamTransfer::kConnected; }, 20000));

    // The next viewer of the channel starts the stream again and gets frames.
    auto v2 = viewer("1");
    ASSERT_TRUE(v2);
    ASSERT_TRUE(v2->readFrame(&op, &head)) << "no frames for the second viewer";
    EXPECT_EQ(op, 1);
    EXPECT_EQ(countOf(devwire::IOTYPE_USER_IPCAM_START), 2u);
    EXPECT_EQ(dev.connectCalls, 1);
    EXPECT_EQ(postJson("/preview", previewBody("1", 0, 0)), "{\n\t\"error\":\t0\n}");
    EXPECT_EQ(mgr->LiveClientCount(), 0);
    EXPECT_TRUE(v2->waitClosed(10000)) << "the removed client's viewer was not ended";
}

TEST_F(LiveView, ConnectAfterTheViewerLeftServesTheNextViewer)
{
    ASSERT_NE(postJson("/connect", connectBody({{"1", 0}})).find("\"re\":\t0"), std::string::npos);
    auto v = viewer("1");
    ASSERT_TRUE(v);
    int op = 0;
    std::string msg;
    ASSERT_TRUE(v->readFrame(&op, &msg));
    v.reset();
    ASSERT_TRUE(waitFor([&] { return countOf(devwire::IOTYPE_USER_IPCAM_STOP) == 1; }, 20000));

    // The listed client still serves: /connect answers it as it is.
    std::string a = postJson("/connect", connectBody({{"1", 0}}));
    EXPECT_NE(a.find("\"re\":\t0"), std::string::npos) << a;
    EXPECT_EQ(mgr->LiveClientCount(), 1);
    EXPECT_EQ(dev.connectCalls, 1);

    auto v2 = viewer("1");
    ASSERT_TRUE(v2);
    ASSERT_TRUE(v2->readFrame(&op, &msg)) << "no frames for the viewer after a new /connect";
    EXPECT_EQ(op, 1);
    EXPECT_EQ(countOf(devwire::IOTYPE_USER_IPCAM_START), 2u);
}

TEST_F(LiveView, PausedFramesDoNotReachTheViewer)
{
    postJson("/connect", connectBody({{"1", 0}}));
    auto v = viewer("1");
    ASSERT_TRUE(v);
    int op = 0;
    std::string msg;
    ASSERT_TRUE(v->readFrame(&op, &msg));
    EXPECT_EQ(postJson("/preview", previewBody("1", 1, 2)), "{\n\t\"error\":\t0\n}");
    // Whatever was under way is drained; then nothing arrives while the device still sends.
    for (int i = 0; i < 20 && v->readFrame(&op, &msg, 300); ++i) {}
    int readsAtPause = cam.reads.load();
    ASSERT_TRUE(waitFor([&] { return cam.reads.load() > readsAtPause + 6; }, 10000));
    EXPECT_FALSE(v->readFrame(&op, &msg, 200));
    // Resume: frames flow again.
    EXPECT_EQ(postJson("/preview", previewBody("1", 1, 0)), "{\n\t\"error\":\t0\n}");
    EXPECT_TRUE(v->readFrame(&op, &msg, 10000));
}

// Connects, stops, viewers coming and going, PTZ and a camera that drops its
// session, all at once: the service must neither crash nor stop answering,
// and every device entry must be given back in the end.
TEST_F(LiveView, ConcurrentConnectsStopsViewersAndCameraLoss)
{
    dev.Reset(4);
    {
        std::lock_guard<std::mutex> g(dev.mu);
        dev.videoSource = [this] { return cam.next(); };
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    auto running = [&] { return std::chrono::steady_clock::now() < deadline; };
    std::atomic<int> connects{0}, stops{0}, viewers{0};

    std::vector<std::thread> t;
    t.emplace_back([&] {
        for (int i = 0; i < 40 && running(); ++i) {
            postJson("/connect", connectBody({{"1", 0}, {"2", 1}}));
            ++connects;
        }
    });
    t.emplace_back([&] {
        for (int i = 0; i < 40 && running(); ++i) {
            postJson("/preview", previewBody(i % 2 ? "1" : "2", 0, 0));
            postJson("/ptzctrl", R"({"dev_id":"dev-1","channel":"1","action":3,"speed":2})");
            ++stops;
        }
    });
    for (const char *ch : {"1", "2"}) {
        t.emplace_back([&, ch] {
            for (int i = 0; i < 25 && running(); ++i) {
                auto v = viewer(ch);
                if (v) {
                    int op;
                    std::string m;
                    v->readFrame(&op, &m, 300);
                }
                ++viewers;
            }
        });
    }
    t.emplace_back([&] {
        for (int i = 0; i < 6 && running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            cam.lost = true;  // the receive threads see the session closed
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            cam.lost = false;
        }
    });
    for (auto &th : t) th.join();
    EXPECT_GT(connects.load(), 0);
    EXPECT_GT(stops.load(), 0);
    EXPECT_GT(viewers.load(), 0);

    EXPECT_EQ(exchange(web->port(), "GET /hello HTTP/1.0\r\n\r\n"), k200Head + std::string("re: hello", 10));
    postJson("/preview", previewBody("1", 0, 0));
    postJson("/preview", previewBody("2", 0, 0));
    EXPECT_EQ(mgr->LiveClientCount(), 0);
    EXPECT_EQ(PelkDeviceCount(), 0);
}

}  // namespace
