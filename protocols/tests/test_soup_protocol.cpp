// SOUP over TCP against a loopback device played by the test: the connect by
// address (and the UID that needs a transfer this build lacks), the blocking
// operations and what ends their waits, the stream request's channel, the
// talk gate, what fails after a close, and the one OnClose of a transfer end.

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "ProtocolSoupOverTcp.h"
#include "soup_fixtures.h"
#include "stream_frame.h"

namespace {

using zt::SoupPacket;
using zt::SoupText;

const int kHangMs = 30000;

class Owner : public ProtocolSink {
public:
    void OnClose(void *protocol) override
    {
        std::lock_guard<std::mutex> hold(lock);
        ++closes;
        closedBy = protocol;
        cv.notify_all();
    }
    void OnStreamReqOpen(int channel, int stream, const char *text) override
    {
        std::lock_guard<std::mutex> hold(lock);
        opened.push_back(std::to_string(channel) + "/" + std::to_string(stream) + " " + text);
        cv.notify_all();
    }
    void OnStreamEx(void *, unsigned length, unsigned type, unsigned long long, unsigned, unsigned, char *, unsigned,
                    unsigned, unsigned, char *) override
    {
        std::lock_guard<std::mutex> hold(lock);
        frames.push_back(std::to_string(type) + ":" + std::to_string(length));
        cv.notify_all();
    }
    void OnVconRecv(int id, void *data, unsigned long length) override
    {
        std::lock_guard<std::mutex> hold(lock);
        vcon.push_back(std::to_string(id) + ":" + std::string(static_cast<char *>(data), length));
        cv.notify_all();
    }
    template <class P>
    bool Wait(P pred, int ms = kHangMs)
    {
        std::unique_lock<std::mutex> hold(lock);
        return cv.wait_for(hold, std::chrono::milliseconds(ms), pred);
    }
    std::mutex lock;
    std::condition_variable cv;
    int closes = 0;
    void *closedBy = nullptr;
    std::vector<std::string> opened, frames, vcon;
};

// The element of a SOUP request the device received.
std::string Element(const std::string &message, const char *attribute = nullptr)
{
    TiXmlDocument doc;
    doc.Parse(SoupText(message).c_str());
    TiXmlElement *root = doc.RootElement();
    TiXmlElement *e = root != nullptr ? root->FirstChildElement() : nullptr;
    if (e == nullptr) return "(none)";
    if (attribute == nullptr) return e->Value();
    const char *v = e->Attribute(attribute);
    return v != nullptr ? v : "(none)";
}

class SoupOverTcp : public ::testing::Test {
protected:
    void SetUp() override { p.setSink(&owner); }
    void TearDown() override { p.Close(); }
    void Connect()
    {
        char id[] = "";
        ASSERT_EQ(0, p.ConnectToServer("127.0.0.1", dev.port(), id));
        ASSERT_EQ(ProtocolSoup::kConnected, p.state());
    }
    // The next request, by its element name.
    std::string Next()
    {
        std::string m;
        if (!dev.Next(&m)) return "(nothing)";
        last = m;
        return Element(m);
    }
    zt::LtcpDevice dev;
    Owner owner;
    ProtocolSoupOverTcp p;
    std::string last;
};

TEST_F(SoupOverTcp, LoginAnswersAndWhatEndsTheirWait)
{
    char user[] = "admin", password[] = "pw";
    EXPECT_EQ(2, p.CheckUser(user, password));  // before any connect, at once
    EXPECT_EQ(-1, p.getChannelCount());
    Connect();
    EXPECT_EQ("stcp", std::string(p.ProtoName()));

    std::thread device([&] {
        EXPECT_EQ("auth", Next());
        dev.Send(SoupPacket("<SOUP version=\"1.0\"><auth usr=\"admin\" error=\"3\"/></SOUP>"));
        EXPECT_EQ("auth", Next());
        dev.Send(SoupPacket("<SOUP version=\"1.0\"><auth usr=\"admin\"/></SOUP>"));
        EXPECT_EQ("devinfo", Next());
        dev.Send(SoupPacket("<SOUP version=\"1.0\"><devinfo camcnt=\"16\"/></SOUP>"));
        EXPECT_EQ("settings", Next());
        dev.Send(SoupPacket("<SOUP version=\"1.0\"><settings><vin0><stream0 name=\"m.H265\" size=\"8x6\"/></vin0>"
                            "</settings></SOUP>"));
        // A login the device never answers: the connection's end ends the wait.
        EXPECT_EQ("auth", Next());
        dev.Hangup();
    });
    EXPECT_EQ(1, p.CheckUser(user, password));
    EXPECT_EQ(0, p.CheckUser(user, password));
    EXPECT_EQ(16, p.getChannelCount());
    Protocol::_tagStreamDes des;
    memset(&des, 0, sizeof des);
    ASSERT_EQ(0, p.getStreamDes(des));
    ASSERT_EQ(1, des.count);
    EXPECT_EQ("H265", Protocol::StreamName(des.entries[0]));
    EXPECT_EQ(2, p.CheckUser(user, password));
    EXPECT_EQ(0u, p.WaitsTimedOut()) << "woken by the end, not the bound";
    device.join();
    ASSERT_TRUE(owner.Wait([&] { return owner.closes > 0; }));
    EXPECT_EQ(1, owner.closes);
    EXPECT_EQ(&p, owner.closedBy);
    EXPECT_EQ(ProtocolSoup::kDisconnected, p.state());
    EXPECT_EQ(-1, p.getChannelCount());
    EXPECT_EQ(-1, p.SendData(const_cast<char *>("x"), 1));
    EXPECT_EQ(-1, p.VoP2PCall(0));
}

TEST_F(SoupOverTcp, StreamRequestReportsTheLastChannelAndItsSendResult)
{
    Connect();
    // An answer before any OpenChannel names channel and stream -1.
    dev.Send(SoupPacket("<SOUP version=\"1.0\"><streamreq cam_des=\"early\" error=\"0\"/></SOUP>"));
    ASSERT_TRUE(owner.Wait([&] { return owner.opened.size() == 1; }));
    EXPECT_EQ(0, p.OpenChannel(2, 1, true));
    EXPECT_EQ("streamreq", Next());
    EXPECT_EQ("vin2", Element(last, "ch"));
    EXPECT_EQ("stream1", Element(last, "stream"));
    dev.Send(SoupPacket("<SOUP version=\"1.0\"><streamreq cam_des=\"cam two\" error=\"0\"/></SOUP>"));
    ASSERT_TRUE(owner.Wait([&] { return owner.opened.size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"-1/-1 early", "2/1 cam two"}), owner.opened);
    // Frames flow while connected.
    std::vector<uint8_t> frame(44, 0);
    cms::store_le32(&frame[0], 0x534F55FF);
    cms::store_le32(&frame[8], 1);
    cms::store_le32(&frame[12], 4);
    dev.Send(std::string(frame.begin(), frame.end()));
    ASSERT_TRUE(owner.Wait([&] { return owner.frames.size() == 1; }));
    EXPECT_EQ("1:4", owner.frames[0]);
    p.Close();
    // After a close nothing reaches the device and the answers say so.
    EXPECT_EQ(-1, p.OpenChannel(2, 1, false));
    EXPECT_EQ(-1, p.SendData(const_cast<char *>("x"), 1));
    EXPECT_EQ(-1, p.VconSend(1, "x", 1));
    EXPECT_TRUE(dev.WaitEnded());
    EXPECT_EQ(0, owner.closes);  // the owner's own close is not a close by the peer
}

TEST_F(SoupOverTcp, TalkAnswersAndTheTalkGate)
{
    Connect();
    EXPECT_EQ(-1, p.VoP2PHangup());  // no answer yet
    EXPECT_EQ(-1, p.VoP2PTalkSend(const_cast<char *>("pcm"), 3, 0, "G711A", 8000, 16, 1, 1.0f));
    struct Case {
        const char *status;
        int result;
    } cases[] = {{"ok", 0}, {"failed", -1}, {"busy", -2}, {"later", 0}};
    for (const Case &c : cases) {
        std::thread device([&] {
            EXPECT_EQ("VoP2P", Next());
            EXPECT_EQ("call", Element(last, "cmd"));
            EXPECT_EQ("3", Element(last, "talkChn"));
            dev.Send(SoupPacket(std::string("<SOUP version=\"1.1\"><VoP2P cmd=\"answer\" status=\"") + c.status +
                                "\"/></SOUP>"));
        });
        EXPECT_EQ(c.result, p.VoP2PCall(3)) << c.status;
        device.join();
    }
    // The gate is that an answer came: after "later" (and after "busy") talk
    // data and the hangup still go out.
    EXPECT_EQ(0, p.VoP2PTalkSend(const_cast<char *>("pcm"), 3, 40, "G711A", 8000, 16, 1, 1.0f));
    EXPECT_EQ("VoP2P", Next());
    EXPECT_EQ("data", Element(last, "cmd"));
    EXPECT_EQ("pcm", last.substr(SoupText(last).size() + 1));
    EXPECT_EQ(0, p.VoP2PHangup());
    EXPECT_EQ("VoP2P", Next());
    EXPECT_EQ("hangup", Element(last, "cmd"));
    EXPECT_EQ(-1, p.VoP2PHangup());
    EXPECT_EQ(-1, p.FetchRecLists(const_cast<char *>("\1"), 1, 0, 0, 0, 0, 0));
    EXPECT_EQ(0, p.Replay("play", const_cast<char *>("\1"), 1, 0, 0, 0));
    // Talk audio from the device reaches the owner as audio frames.
    dev.Send(SoupPacket("<SOUP version=\"1.1\"><VoP2P cmd=\"data\" length=\"5\" timestamp_ms=\"9\" enc=\"G711A\" "
                        "samplerate=\"8000\" samplewidth=\"16\" channels=\"1\" compress=\"1.0\"/></SOUP>",
                        "12345"));
    ASSERT_TRUE(owner.Wait([&] { return !owner.frames.empty(); }));
    EXPECT_EQ("0:5", owner.frames[0]);
    std::string m;
    EXPECT_FALSE(dev.Next(&m, 200)) << "Replay sent " << m;
}

TEST_F(SoupOverTcp, VirtualConnectionsInsideTheSession)
{
    Connect();
    int id = p.VconCreate("spook");
    EXPECT_GE(id, 0);
    EXPECT_EQ("vcon", Next());
    EXPECT_EQ("create", Element(last, "cmd"));
    EXPECT_EQ(std::to_string(id), Element(last, "id"));
    EXPECT_EQ("spook", Element(last, "app"));
    EXPECT_EQ(0, p.VconSend(id, "abc", 3));
    EXPECT_EQ("vcon", Next());
    EXPECT_EQ("abc", last.substr(SoupText(last).size() + 1));
    dev.Send(SoupPacket(
        "<SOUP version=\"1.1\"><vcon cmd=\"data\" id=\"" + std::to_string(id) + "\" length=\"3\"/></SOUP>", "xyz"));
    ASSERT_TRUE(owner.Wait([&] { return !owner.vcon.empty(); }));
    EXPECT_EQ(std::to_string(id) + ":xyz", owner.vcon[0]);
    EXPECT_EQ(0, p.VconDestroy(id));
    EXPECT_EQ("vcon", Next());
    EXPECT_EQ("destroy", Element(last, "cmd"));
}

TEST_F(SoupOverTcp, ADeviceThatClosesGivesOneOnClose)
{
    Connect();
    dev.Hangup();
    ASSERT_TRUE(owner.Wait([&] { return owner.closes > 0; }));
    EXPECT_EQ(ProtocolSoup::kDisconnected, p.state());
    // Close after the end reports nothing more; a new connect makes a new transfer.
    p.Close();
    EXPECT_EQ(1, owner.closes);
    zt::LtcpDevice second;
    char id[] = "0123456789012345678";  // 19 characters: an address connect
    EXPECT_EQ(0, p.ConnectToServer("127.0.0.1", second.port(), id));
    EXPECT_EQ(ProtocolSoup::kConnected, p.state());
    p.Close();
    EXPECT_TRUE(second.WaitEnded());
    EXPECT_EQ(1, owner.closes);
}

TEST(SoupOverTcpConnect, IdentifiersAndFailures)
{
    // The 20-character identifier is a connect by UID: its masters and
    // detection servers are a closed port on loopback, never the defaults.
    unsigned short none = 0;
    close(zt::BindLoopback(SOCK_DGRAM, &none));
    const std::string nowhere = "127.0.0.1:" + std::to_string(none);
    for (const char *var : {"ZENTOA_P2P2_MASTER_NAMES", "ZENTOA_P2P2_MASTER_FALLBACK", "ZENTOA_P2P2_DETECT_SERVERS"})
        setenv(var, nowhere.c_str(), 1);
    zt::LtcpDevice dev;
    ProtocolSoupOverTcp p;
    char uid[] = "ABCDEFGHIJ0123456789";  // 20 characters: RDT, to a device no master knows
    EXPECT_EQ(-1, p.ConnectToServer("127.0.0.1", dev.port(), uid));
    EXPECT_EQ(ProtocolSoup::kDisconnected, p.state());
    EXPECT_EQ(-1, p.ConnectToServer("127.0.0.1", dev.port(), nullptr));
    unsigned short closed = 0;
    close(zt::BindLoopback(SOCK_STREAM, &closed));
    char plain[] = "dev";
    EXPECT_EQ(-1, p.ConnectToServer("127.0.0.1", closed, plain));
    EXPECT_EQ(ProtocolSoup::kDisconnected, p.state());
    EXPECT_EQ(0, dev.connections());
    char longer[] = "ABCDEFGHIJ01234567890";  // 21 characters: TCP
    EXPECT_EQ(0, p.ConnectToServer("127.0.0.1", dev.port(), longer));
    EXPECT_EQ(0, p.Close());
    EXPECT_TRUE(dev.WaitEnded());
    EXPECT_EQ(1, dev.connections());
}

}  // namespace
