// The legacy bubble road against the simulated bubble device on loopback:
// the host program through the library's connect race, and the protocol,
// its client and the motion poller driven directly.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IpcMotionDetection.h"
#include "ProtocolBubble.h"
#include "bubble_packet.h"
#include "clips.h"
#include "bubble_device.h"
#include "peer_process.h"
#include "subprocess.h"
#include "wait.h"

namespace {

const int kHangMs = 20000;

// Path of the H.264 clip the devices play, set once by SetUpTestSuite and shared by every Bubble
// test that passes "--video".
std::string g_clip;

// A device on an ephemeral loopback port with the given options.
struct Device : zt::BubbleDevice {
    using BubbleDevice::BubbleDevice;
    // Re-checks the device process's output until it holds the exact line, returning false if ms
    // pass first.
    bool Logged(const std::string &line, int ms = kHangMs)
    {
        return cms::test::WaitFor([&] { return cms::test::HasLine(peer.Output(), line); }, ms, 10);
    }
    // Counts matching lines in the device's output as it stands now, without waiting.
    int Count(const std::string &line) { return cms::test::CountLines(peer.Output(), line); }
};

// Records the sink calls in order.
class Recorder : public ProtocolSink {
public:
    // Every callback only appends a text event, so tests compare the order of sink calls as
    // strings such as "I", "S 1 ...", "X 0 ...", "close" or "motion 1".
    void OnIFrame() override { add("I"); }
    void OnClose(void *) override { add("close"); }
    // Records "S type length WxH rate codec"; for type 0 it also keeps a copy of the payload, so
    // audio_ always holds the most recent audio frame only.
    void OnStream(void *data, unsigned length, unsigned type, unsigned long long, unsigned width, unsigned height,
                  unsigned rate, unsigned, unsigned, const char *codec) override
    {
        add("S " + std::to_string(type) + " " + std::to_string(length) + " " + std::to_string(width) + "x" +
            std::to_string(height) + " " + std::to_string(rate) + " " + codec);
        // Taken after add has released mu_, so the two locks never nest.
        std::lock_guard<std::mutex> hold(mu_);
        if (type == 0) audio_.assign(static_cast<char *>(data), length);
    }
    // The codec shown is the video codec when present, else the audio codec, else "-".
    void OnStreamEx(void *, unsigned length, unsigned type, unsigned long long, unsigned width, unsigned height,
                    char *videoCodec, unsigned rate, unsigned, unsigned, char *audioCodec) override
    {
        add("X " + std::to_string(type) + " " + std::to_string(length) + " " + std::to_string(width) + "x" +
            std::to_string(height) + " " + std::to_string(rate) + " " +
            (videoCodec != nullptr   ? videoCodec
             : audioCodec != nullptr ? audioCodec
                                     : "-"));
    }
    void OnMotionDetectionSignal(bool active) override { add(active ? "motion 1" : "motion 0"); }

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> hold(mu_);
        return events_;
    }
    // Blocks until at least n events start with e, or kHangMs pass; false means the timeout won.
    bool WaitFor(const std::string &e, int n = 1)
    {
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate runs with mu_ held, which count requires.
        return cv_.wait_for(lock, std::chrono::milliseconds(kHangMs), [&] { return count(e) >= n; });
    }
    int Count(const std::string &e)
    {
        std::lock_guard<std::mutex> hold(mu_);
        return count(e);
    }
    std::string audio()
    {
        std::lock_guard<std::mutex> hold(mu_);
        return audio_;
    }

private:
    // Caller must hold mu_. Matching is by prefix, so "S " counts every OnStream event and "X 0"
    // every OnStreamEx of type 0.
    int count(const std::string &e)
    {
        int n = 0;
        for (const std::string &x : events_)
            if (x.compare(0, e.size(), e) == 0) ++n;
        return n;
    }
    // Notifies under the lock so a waiter in WaitFor re-checks its count after each new event.
    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> hold(mu_);
        events_.push_back(e);
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::string audio_;
};

class Bubble : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // g_clip stays non-empty after the first suite set-up, so later suites skip this, even if
        // making the clip failed.
        if (!g_clip.empty()) return;  // made once per process
        // Static so the directory, and the clip in it, outlives every test in the process.
        static cms::test::TempDir dir;
        g_clip = dir.File("clip.h264");
        // One clip at 320x240, whose size the stream checks below expect.
        ASSERT_TRUE(cms::test::MakeTestClip(g_clip, "320x240", 1));
    }
    // A protocol connected to the device, reporting to rec.
    std::unique_ptr<ProtocolBubble> Connect(Device &dev, Recorder &rec)
    {
        // The sink is set before the connect, so events raised while connecting reach rec.
        std::unique_ptr<ProtocolBubble> p(new ProtocolBubble());
        p->setSink(&rec);
        // A one-character zeroed buffer passed as the connect's id argument.
        char id[1] = {0};
        // EXPECT rather than ASSERT, because ASSERT_* cannot be used in a function that returns a
        // value.
        EXPECT_EQ(0, p->ConnectToServer("127.0.0.1", dev.peer.port(), id));
        return p;
    }
};

TEST_F(Bubble, HostConnectsLogsInAndReceivesFrames)
{
    Device dev({"--video", g_clip, "--frames", "10", "--audio"});
    ASSERT_TRUE(dev.ok) << dev.peer.error();
    std::string port = std::to_string(dev.peer.port());
    // Two runs of the host program: the right password must give login result 0, the wrong one 2.
    struct Run {
        const char *password;
        const char *login;
    } runs[] = {{"admin", "LOGIN h0 0"}, {"wrong", "LOGIN h0 2"}};
    for (const Run &r : runs) {
        // Each run gets its own output files and host process; the device is shared.
        cms::test::TempDir tmp;
        cms::test::Subprocess host;
        cms::test::SpawnOptions o;
        o.argv = {ZENTOA_HOST_PATH,
                  ZENTOA_LIB_PATH,
                  "init",
                  "create",
                  "connect",
                  "h0",
                  "-",
                  "127.0.0.1",
                  port,
                  "proto",
                  "h0",
                  "login",
                  "h0",
                  "admin",
                  r.password};
        // Only after a good login are the count, open and frames commands added; the
        // wrong-password run just logs in, closes and exits.
        if (strcmp(r.password, "admin") == 0) {
            for (const char *a : {"count", "h0", "open", "h0", "0", "0", "1", "frames", "h0", "20", "20000"})
                o.argv.push_back(a);
        }
        for (const char *a : {"close", "h0", "exit"}) o.argv.push_back(a);
        o.stdout_path = tmp.File("out");
        o.stderr_path = tmp.File("err");
        std::string error;
        ASSERT_TRUE(host.Start(o, &error)) << error;
        // "TOOK exit" is the host's last line, so the whole output is complete once it appears.
        ASSERT_TRUE(cms::test::WaitText(o.stdout_path, "TOOK exit", 3 * kHangMs)) << cms::test::ReadFile(o.stderr_path);
        std::string out = cms::test::ReadFile(o.stdout_path);
        EXPECT_TRUE(cms::test::HasLine(out, "CONNECT3 h0 0")) << out;
        EXPECT_TRUE(cms::test::HasLine(out, "PROTO h0 bubble")) << out;
        EXPECT_TRUE(cms::test::HasLine(out, r.login)) << out;
        // The wrong-password run ends here; stream checks apply only to the logged-in run.
        if (strcmp(r.password, "admin") != 0) continue;
        EXPECT_TRUE(cms::test::HasLine(out, "COUNT h0 4")) << out;
        size_t frames = out.find("FRAMES h0 ");
        ASSERT_NE(std::string::npos, frames) << out;
        // Takes the three characters just before the end of the FRAMES line, which must read "
        // ok".
        EXPECT_EQ(" ok", out.substr(out.find('\n', frames) - 3, 3)) << out;
        // Key frames carry the clip's size; audio its rate.
        EXPECT_TRUE(cms::test::Contains(out, "CB OnRecvFrameEx h0 1 ")) << out;
        for (const std::string &l : cms::test::Lines(out)) {
            // 22 is the length of "CB OnRecvFrameEx h0 1 ", so this selects every type-1 frame
            // line.
            if (l.compare(0, 22, "CB OnRecvFrameEx h0 1 ") == 0) {
                EXPECT_TRUE(cms::test::Contains(l, " 320x240 ")) << l;
            }
        }
        // The host's "open h0 0 0 1" must reach the device as an OPENSTREAM with the same three
        // numbers.
        EXPECT_TRUE(cms::test::HasLine(dev.peer.Output(), "OPENSTREAM 0 0 1")) << dev.peer.Output();
    }
}

TEST_F(Bubble, KeyFramesAudioAndStreamDescription)
{
    // Two streams described, three frames with audio.
    Device dev({"--video", g_clip, "--frames", "3", "--audio", "--streams", "2"});
    ASSERT_TRUE(dev.ok) << dev.peer.error();
    Recorder rec;
    auto p = Connect(dev, rec);
    Protocol::_tagStreamDes des;
    ASSERT_EQ(0, p->getStreamDes(des));
    // The description reports both streams; entry 1 carries the clip's codec and width.
    EXPECT_EQ(2, des.count);
    EXPECT_EQ("H264", Protocol::StreamName(des.entries[1]));
    EXPECT_EQ(320, des.entries[1].width);
    ASSERT_EQ(0, p->OpenChannel(0, 1, true));
    // Three audio OnStreamEx events, one per frame, show all frames have arrived.
    ASSERT_TRUE(rec.WaitFor("X 0", 3)) << ::testing::PrintToString(rec.events());
    std::vector<std::string> e = rec.events();
    // At least four events, so e[0] to e[3] below can be read.
    ASSERT_GE(e.size(), 4u);
    // A key frame: OnIFrame, OnStream, OnIFrame, OnStreamEx, with its size.
    EXPECT_EQ("I", e[0]);
    EXPECT_EQ(0u, e[1].find("S 1 ")) << e[1];
    EXPECT_NE(std::string::npos, e[1].find(" 320x240 0 H264"));
    EXPECT_EQ("I", e[2]);
    EXPECT_EQ(0u, e[3].find("X 1 ")) << e[3];
    // Audio: the samples behind the 36-byte head, their rate and codec.
    EXPECT_EQ(3, rec.Count("S 0 320 0x0 8000 G711"));
    std::string a = rec.audio();
    // audio() holds only the last audio payload, whose length must be the 320 samples.
    ASSERT_EQ(320u, a.size());
    EXPECT_EQ(static_cast<char>((2 * 7 + 5) & 0xff), a[5]);
    // OpenChannel(0, 1, true) reaches the device as OPENSTREAM 0 1 1.
    EXPECT_TRUE(dev.Logged("OPENSTREAM 0 1 1"));
}

TEST_F(Bubble, LoginAnswersAndTexts)
{
    // Each device login mode or user name maps to a CheckUser result: accepted 0, rejected 1, no
    // answer 4, a user name too long for its field 3.
    struct Case {
        const char *mode;
        const char *user;
        int expect;
    } cases[] = {
        {"accept", "admin", 0}, {"reject", "admin", 1}, {"silent", "admin", 4}, {"accept", "abcdefghijklmnopqrst", 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.user);
        // A fresh device per case, so login lines from one case never count in the next.
        Device dev({"--login", c.mode});
        ASSERT_TRUE(dev.ok) << dev.peer.error();
        Recorder rec;
        auto p = Connect(dev, rec);
        // The device never answers "silent": a short wait decides.
        p->netClient().setAnswerWaits(300, 300);
        char password[] = "admin";
        // CheckUser takes non-const char pointers, hence the cast of the literal and the array for
        // the password.
        EXPECT_EQ(c.expect, p->CheckUser(const_cast<char *>(c.user), password));
        if (c.expect == 3) {
            // Too long for its field: nothing went out.
            p->getChannelCount();
            EXPECT_EQ(0, dev.Count("LOGIN admin ok")) << dev.peer.Output();
            EXPECT_EQ(0, cms::test::CountLines(dev.peer.Output(), "PACKET 0 48"));
        }
    }
    // Not connected: 2.
    ProtocolBubble idle;
    char user[] = "admin", password[] = "admin";
    EXPECT_EQ(2, idle.CheckUser(user, password));
}

TEST_F(Bubble, CountPtzAndOpenWithoutDescribedStream)
{
    // A device reporting no channels.
    Device dev({"--channels", "0"});
    ASSERT_TRUE(dev.ok) << dev.peer.error();
    Recorder rec;
    auto p = Connect(dev, rec);
    EXPECT_EQ(0, p->getChannelCount());
    EXPECT_EQ(0, p->PtzCtrl(0, Protocol::PTZ_CMD_ZOOM_IN, true, 5, 9));
    // Of the two speed values, only the first, 5, appears in the device's PTZ line.
    EXPECT_TRUE(dev.Logged("PTZ 0 7 1 5")) << dev.peer.Output();
    // One stream described: stream 1 opens the channel (type 4).
    EXPECT_EQ(0, p->OpenChannel(1, 1, true));
    EXPECT_TRUE(dev.Logged("OPEN 1 1")) << dev.peer.Output();
    // The channel was opened with OPEN, and no OPENSTREAM went out.
    EXPECT_EQ(0, dev.Count("OPENSTREAM 1 1 1"));
}

TEST_F(Bubble, OlderDeviceOnSecondConnection)
{
    Device dev({"--older"});
    ASSERT_TRUE(dev.ok) << dev.peer.error();
    Recorder rec;
    auto p = Connect(dev, rec);
    char user[] = "admin", password[] = "admin";
    EXPECT_EQ(0, p->CheckUser(user, password));
    EXPECT_TRUE(dev.Logged("LOGIN admin ok"));
    // Exactly one HTTP request for the live path reached the device.
    EXPECT_EQ(1, dev.Count("REQUEST GET /bubble/live?ch=0&stream=0 HTTP/1.1"));
}

TEST_F(Bubble, MalformedPacketsFromDevice)
{
    {
        // The first frame claims more media than its packet holds: dropped.
        Device dev({"--video", g_clip, "--frames", "4", "--bad-media"});
        ASSERT_TRUE(dev.ok) << dev.peer.error();
        Recorder rec;
        auto p = Connect(dev, rec);
        ASSERT_EQ(0, p->OpenChannel(0, 0, true));
        // Waits for three OnStreamEx events, one per good frame.
        ASSERT_TRUE(rec.WaitFor("X ", 3)) << ::testing::PrintToString(rec.events());
        // Exactly one packet dropped: the first frame; the other three pass as OnStream events.
        EXPECT_EQ(1u, p->netClient().DroppedPackets());
        EXPECT_EQ(3, rec.Count("S "));
        EXPECT_EQ(0, rec.Count("I"));  // the only key frame was the bad one
    }
    {
        // A length of 0x80000 ends the connection.
        Device dev({"--video", g_clip, "--long-packet"});
        ASSERT_TRUE(dev.ok) << dev.peer.error();
        Recorder rec;
        auto p = Connect(dev, rec);
        ASSERT_EQ(0, p->OpenChannel(0, 0, true));
        EXPECT_TRUE(rec.WaitFor("close"));
        // After the close, the connection is down and CheckUser answers 2, as for a protocol never
        // connected.
        EXPECT_FALSE(p->netClient().GetConnectStatus());
        char user[] = "admin", password[] = "admin";
        EXPECT_EQ(2, p->CheckUser(user, password));

        // The client itself tells why: reason 4.
        struct Ended {
            std::mutex mu;
            std::condition_variable cv;
            int reason = -1;
            // Stores the reason under the lock and wakes the waiter below.
            static bool On(int, int reason, void *user)
            {
                Ended *e = static_cast<Ended *>(user);
                std::lock_guard<std::mutex> hold(e->mu);
                e->reason = reason;
                e->cv.notify_all();
                return false;
            }
        } ended;
        // A bare client on the same device, to see the disconnect reason directly.
        CNetClient c;
        c.RegDisConnectCallback(Ended::On, &ended);
        ASSERT_EQ(0, c.ConnectToServer("127.0.0.1", dev.peer.port(), 2));
        // Opening media makes the device send the too-long packet.
        ASSERT_EQ(0, c.OpenId(0, 1));
        std::unique_lock<std::mutex> lock(ended.mu);
        // reason starts at -1, so any reported reason, 0 included, ends the wait.
        EXPECT_TRUE(ended.cv.wait_for(lock, std::chrono::milliseconds(kHangMs), [&] { return ended.reason >= 0; }));
        EXPECT_EQ(4, ended.reason);
    }
}

TEST_F(Bubble, CloseAndReconnect)
{
    Device dev(std::vector<std::string>{});
    ASSERT_TRUE(dev.ok) << dev.peer.error();
    Recorder rec;
    auto p = Connect(dev, rec);
    // A close of a connected protocol returns 0 and raises OnClose.
    EXPECT_EQ(0, p->Close());
    EXPECT_TRUE(rec.WaitFor("close"));
    char id[1] = {0};
    // Five dotted parts and a host name are both refused with -1.
    EXPECT_EQ(-1, p->ConnectToServer("127.0.0.1.1", dev.peer.port(), id));
    EXPECT_EQ(-1, p->ConnectToServer("localhost", dev.peer.port(), id));
    // Zero-padded octets make 15 characters and are accepted.
    EXPECT_EQ(0, p->ConnectToServer("127.000.000.001", dev.peer.port(), id));
    // A close of a protocol that never connected does not block its connects.
    ProtocolBubble idle;
    idle.setSink(&rec);
    idle.Close();
    // A connect after Close on a protocol that never connected must still succeed.
    EXPECT_EQ(0, idle.ConnectToServer("127.0.0.1", dev.peer.port(), id));
}

TEST_F(Bubble, StreamRequestAnswers)
{
    struct Case {
        const char *xml;
        int expect;
    } cases[] = {
        {"", -1},                                                   // no XML root
        {"<root><vin0 stream=\"1\"><stream0/></vin0></root>", -1},  // no bubble element
        {"<bubble version=\"1.1\"/>", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xml);
        // A fresh device per case, answering the stream request with the given XML.
        Device dev({"--xml", c.xml});
        ASSERT_TRUE(dev.ok) << dev.peer.error();
        ProtocolBubble p;
        char id[1] = {0};
        EXPECT_EQ(c.expect, p.ConnectToServer("127.0.0.1", dev.peer.port(), id));
    }
}

TEST(BubblePacket, AssemblesFromAnyCut)
{
    // Noise, a media packet, noise, a heartbeat answer; then a too-long head.
    const uint8_t media[] = {0xAA, 0, 0, 0, 13, 1, 0, 0, 0x01, 0x02, 0, 0, 0, 2, 1, 0, 0x65, 0x88};
    const uint8_t beat[] = {0xAB, 0, 0, 0, 5, 2, 0, 0, 0, 9};
    std::vector<uint8_t> stream = {0x00, 0x17};
    stream.insert(stream.end(), media, media + sizeof media);
    stream.push_back(0x42);
    stream.insert(stream.end(), beat, beat + sizeof beat);
    // Every slice size from one byte to the whole stream, so each packet is split at every
    // possible boundary.
    for (size_t cut = 1; cut <= stream.size(); ++cut) {
        // A fresh assembler per slice size, so no half-built packet carries over.
        std::vector<uint8_t> area(bubble::kMaxLength);
        bubble::Assembler a(area.data(), area.size());
        std::vector<std::string> got;
        for (size_t at = 0; at < stream.size(); at += cut) {
            size_t end = std::min(stream.size(), at + cut), pos = at;
            // Feed may take only part of a slice, reporting how much in used; the loop repeats
            // until the slice is consumed.
            while (pos < end) {
                size_t used = 0;
                auto r = a.Feed(stream.data() + pos, end - pos, &used);
                pos += used;
                ASSERT_NE(bubble::Assembler::kTooLong, r);
                // Only a complete packet is recorded; any other result just means more bytes are
                // needed.
                if (r != bubble::Assembler::kPacket) continue;
                bubble::Media m;
                // Each packet becomes "type/tick", and a decodable media packet adds
                // "/frameType/length/first byte".
                std::string e = std::to_string(a.type()) + "/" + std::to_string(a.tick());
                if (a.type() == 1 && bubble::DecodeMedia(a.payload(), a.payloadSize(), m) == 0)
                    e += "/" + std::to_string(m.frameType) + "/" + std::to_string(m.length) + "/" +
                         std::to_string(m.data[0]);
                got.push_back(e);
            }
        }
        // Whatever the slicing, the same two packets come out in order and the noise yields
        // nothing.
        EXPECT_EQ((std::vector<std::string>{"1/258/1/2/101", "2/9"}), got) << "cut " << cut;
    }
    std::vector<uint8_t> area(bubble::kMaxLength);
    bubble::Assembler a(area.data(), area.size());
    const uint8_t tooLong[] = {0xAA, 0x00, 0x08, 0x00, 0x00};
    size_t used = 0;
    // A head whose length field is beyond the limit is reported as kTooLong at once.
    EXPECT_EQ(bubble::Assembler::kTooLong, a.Feed(tooLong, sizeof tooLong, &used));
    // Media and message lengths beyond the payload are refused.
    const uint8_t over[] = {0, 0, 0, 2, 1, 0, 0x65, 0x88};
    bubble::Media m;
    bubble::Message msg;
    // DecodeMedia needs all eight bytes of this buffer: one byte short gives -1.
    EXPECT_EQ(0, bubble::DecodeMedia(over, 8, m));
    EXPECT_EQ(-1, bubble::DecodeMedia(over, 7, m));
    // DecodeMessage needs six bytes of the same buffer, five give -1.
    EXPECT_EQ(0, bubble::DecodeMessage(over, 6, msg));
    EXPECT_EQ(-1, bubble::DecodeMessage(over, 5, msg));
}

TEST(BubbleClient, SendQueueHoldsAtMost101)
{
    // Unconnected, nothing drains the queue.
    CNetClient c;
    char message[4] = {1, 0, 0, 0};
    CNetClient::_tagCmdMsg msg = {sizeof message, message};
    // With nothing connected, no thread empties the queue, so 101 commands fill it and the next is
    // refused.
    for (int i = 0; i < 101; ++i) ASSERT_EQ(0, c.SendCmdToServer(msg)) << i;
    EXPECT_EQ(-1, c.SendCmdToServer(msg));
    // Opening a channel unconnected is refused.
    EXPECT_EQ(-1, c.OpenId(0, 0));
    char ip[16];
    // ConvertIP prints the word's highest byte first and returns the buffer it filled.
    EXPECT_STREQ("192.168.1.20", ConvertIP(0xC0A80114u, ip, sizeof ip));
}

TEST_F(Bubble, ClientWithoutDisconnectCallbackReconnectsAndReopens)
{
    // Every media start ends the connection (a too-long packet).
    Device dev({"--video", g_clip, "--long-packet"});
    ASSERT_TRUE(dev.ok) << dev.peer.error();
    CNetClient c;
    // No disconnect callback is registered on this client.
    ASSERT_EQ(0, c.ConnectToServer("127.0.0.1", dev.peer.port(), 2));
    ASSERT_EQ(0, c.OpenId(0, 1));
    // The same channel is opened again on the new connection.
    EXPECT_TRUE(cms::test::WaitFor([&] { return dev.Count("OPEN 0 1") >= 2; }, kHangMs, 10)) << dev.peer.Output();
    EXPECT_EQ(0, c.CloseAll());
    EXPECT_FALSE(c.GetConnectStatus());
    // After CloseAll the record command is refused.
    EXPECT_EQ(-1, c.SendRecCmdToServer(5, "x", 1));
}

TEST_F(Bubble, StartReplayTakesTheFormOfTheBubbleVersion)
{
    struct Case {
        const char *version;
        std::vector<char> channels;
        // The request's hex text without its four tick bytes, hex characters 12 to 19 of the line.
        std::string request;  // hex, the tick left out
    } cases[] = {
        // Up to 1.0: type 5, one mask word (channels below 32).
        {"1.0",
         {1, 2, 40},
         "AB0000001505"
         "06000000"
         "07000000E8030000D0070000"},
        {"",
         {0},
         "AB0000001505"
         "01000000"
         "07000000E8030000D0070000"},
        // Above: type 8, four mask words (channels below 128), a zero word.
        {"1.1",
         {0, 40, 127, '\xc8'},
         "AB0000002508"
         "01000000000100000000000000000080"
         "07000000E8030000D0070000"
         "00000000"},
        {"2.0",
         {3},
         "AB0000002508"
         "08000000000000000000000000000000"
         "07000000E8030000D0070000"
         "00000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        Device dev({"--bubble-version", c.version, "--play-frames", "0"});
        ASSERT_TRUE(dev.ok) << dev.peer.error();
        CNetClient client;
        // Before connecting, StartReplay refuses with -1.
        EXPECT_EQ(-1, client.StartReplay(c.channels.data(), static_cast<int>(c.channels.size()), 7, 1000, 2000));
        ASSERT_EQ(0, client.ConnectToServer("127.0.0.1", dev.peer.port(), 2));
        ASSERT_EQ(0, client.StartReplay(c.channels.data(), static_cast<int>(c.channels.size()), 7, 1000, 2000));
        std::string line;
        ASSERT_TRUE(cms::test::WaitFor(
            [&] {
                // Keeps the last PLAYREQ line in the output, without its prefix.
                for (const std::string &l : cms::test::Lines(dev.peer.Output()))
                    if (l.compare(0, 8, "PLAYREQ ") == 0) line = l.substr(8);
                return !line.empty();
            },
            kHangMs, 10))
            << dev.peer.Output();
        ASSERT_GE(line.size(), 20u) << line;
        // Joins the text before and after the tick; for 1.0, channels 1 and 2 set bits 1 and 2,
        // giving 06 in the first byte, and 40 is left out. For 1.1, channel 40 sets bit 8 of the
        // second word and 127 the top bit of the fourth; '\xc8' is outside 0..127 whether char is
        // signed or not.
        EXPECT_EQ(c.request, line.substr(0, 12) + line.substr(20)) << line;
        EXPECT_EQ(0, client.StopReplay());
        EXPECT_TRUE(dev.Logged("STOP"));
        // Closed, the client sends no request.
        EXPECT_EQ(0, client.CloseAll());
        // After CloseAll, StartReplay refuses again.
        EXPECT_EQ(-1, client.StartReplay(c.channels.data(), static_cast<int>(c.channels.size()), 7, 1000, 2000));
    }
}

// ---- motion

class MotionEvents {
public:
    // Both events of m come here; m asks the device on port.
    void Watch(CIpcMotionDetection &m, unsigned short port)
    {
        // Both event types go to the one handler, with this object as its user pointer.
        m.registerEvent(CIpcMotionDetection::EVENT_MOTION, Handler, this);
        m.registerEvent(CIpcMotionDetection::EVENT_POLL_ENDED, Handler, this);
        m.setHost("127.0.0.1", port);
    }
    // A motion event's data points at one byte, printed as its number; any other event is recorded
    // as "ended". Events are appended under the lock and waiters woken.
    static void *Handler(CIpcMotionDetection::_enEventType type, void *data, unsigned, void *user)
    {
        MotionEvents *self = static_cast<MotionEvents *>(user);
        std::lock_guard<std::mutex> hold(self->mu_);
        self->events_.push_back(type == CIpcMotionDetection::EVENT_MOTION
                                    ? std::string("motion ") + std::to_string(*static_cast<unsigned char *>(data))
                                    : std::string("ended"));
        self->cv_.notify_all();
        return nullptr;
    }
    // True once n events have arrived, false after kHangMs.
    bool WaitSize(size_t n)
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(kHangMs), [&] { return events_.size() >= n; });
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> hold(mu_);
        return events_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

TEST(BubbleMotion, AnswersBecomeEvents)
{
    struct Case {
        std::vector<std::string> options;
        const char *password;
        std::vector<std::string> expect;  // the first events
    } cases[] = {
        {{"--motion", "true,false"}, "admin", {"motion 1", "motion 0"}},
        {{"--motion", "false", "--motion-lf"}, "admin", {"motion 0"}},
        {{"--motion-overlong"}, "admin", {"ended"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options[0]);
        Device dev(c.options);
        ASSERT_TRUE(dev.ok) << dev.peer.error();
        MotionEvents ev;
        CIpcMotionDetection m;
        ev.Watch(m, dev.peer.port());
        // The login the poll presents to the device.
        m.setAthority("admin", c.password);
        ASSERT_EQ(0, m.startMotionDetection());
        ASSERT_TRUE(ev.WaitSize(c.expect.size()));
        // Stopped before reading, so no event arrives while the list is copied.
        m.stopMotionDetection();
        std::vector<std::string> got = ev.events();
        // Only the first events are compared; later ones, such as the poll's end, are cut off.
        got.resize(c.expect.size());
        EXPECT_EQ(c.expect, got);
    }
}

TEST(BubbleMotion, UnauthorisedRaisesNothingAndAsksAgain)
{
    Device dev(std::vector<std::string>{});
    ASSERT_TRUE(dev.ok) << dev.peer.error();
    MotionEvents ev;
    CIpcMotionDetection m;
    ev.Watch(m, dev.peer.port());
    // Before a login the poll goes as "admin" with an empty password.
    ASSERT_EQ(0, m.startMotionDetection());
    // Two refusals show the poll asks again after a 401.
    EXPECT_TRUE(cms::test::WaitFor([&] { return dev.Count("MOTION 401") >= 2; }, kHangMs, 10));
    m.stopMotionDetection();
    // No motion signal came of the refusals (the poll's end may still be on its way).
    std::vector<std::string> got = ev.events();
    // Only motion events are counted, since an "ended" event may still arrive.
    EXPECT_EQ(0, std::count(got.begin(), got.end(), "motion 0") + std::count(got.begin(), got.end(), "motion 1"));
}

TEST_F(Bubble, MotionPollRestartsWhileDetectionIsOn)
{
    Device dev({"--motion-overlong", "--motion", "true,false"});
    ASSERT_TRUE(dev.ok) << dev.peer.error();
    Recorder rec;
    auto p = Connect(dev, rec);
    char user[] = "admin", password[] = "admin";
    // Logs in before starting detection.
    ASSERT_EQ(0, p->CheckUser(user, password));
    ASSERT_EQ(0, p->startMotionDetection());
    // The first answer ends the poll; the restarted poll reports the next.
    EXPECT_TRUE(rec.WaitFor("motion 0")) << ::testing::PrintToString(rec.events()) << dev.peer.Output();
    // No "motion 1" reached the recorder; only "motion 0" did.
    EXPECT_EQ(0, rec.Count("motion 1"));
    EXPECT_EQ(0, p->stopMotionDetection());
}

}  // namespace
