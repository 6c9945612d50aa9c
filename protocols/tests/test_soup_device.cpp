// The SDK's main road, end to end: the host program loads the library and
// reaches simulated SOUP devices by address and port 64444 across namespaces.
// Login, the live stream (compared by hash with what the device sent), PTZ,
// talk both ways, an alarm pull with its attachment, a virtual connection
// that echoes 1 MiB, and the one OnDisconnect when the device dies. And the
// same device reached by its UID: SOUP over RDT through the second-generation
// library, the device logged in at the test server.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clips.h"
#include "master_log.h"
#include "ns_processes.h"
#include "wait.h"

namespace {

using cms::test::Lines;
using cms::test::NsProcesses;

const int kHangMs = 60000;

// The words of every line that begins with `head`.
std::vector<std::vector<std::string>> Rows(const std::string &text, const std::string &head)
{
    std::vector<std::vector<std::string>> rows;
    for (const std::string &l : Lines(text)) {
        if (l.compare(0, head.size() + 1, head + " ") != 0) continue;
        std::istringstream in(l);
        std::vector<std::string> words;
        std::string w;
        while (in >> w) words.push_back(w);
        rows.push_back(words);
    }
    return rows;
}

// Frames as "<length> <hash>": those the device logged as it sent them whole
// (a frame is logged before it goes, so the last may not have left), and the
// video frames the host got.
std::vector<std::string> DeviceFrames(const std::string &dev)
{
    std::vector<std::string> sent;
    for (const auto &r : Rows(dev, "FRAME")) sent.push_back(r[2] + " " + r[3]);
    return sent;
}

std::vector<std::string> HostVideo(const std::string &out)
{
    std::vector<std::string> got;
    for (const auto &r : Rows(out, "CB OnRecvFrameEx")) got.push_back(r[4] + " " + r[11]);
    return got;
}

// "TOOK <command> <ms>" of the first run of a command.
long Took(const std::string &out, const std::string &command)
{
    for (const auto &r : Rows(out, "TOOK"))
        if (r.size() == 3 && r[1] == command) return atol(r[2].c_str());
    return -1;
}

// Device 1: the clip and tone, admin:admin; device 2 answers talk "busy";
// device 3 answers nothing. Each listens on 64444 of its own namespace.
class SoupDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        clip_ = tmp_.File("clip.h264");
        tone_ = tmp_.File("tone.alaw");
        ASSERT_TRUE(cms::test::MakeTestClip(clip_, "320x240", 4));
        ASSERT_TRUE(cms::test::MakeAlawTone(tone_, 2));
        ns_.reset(new NsProcesses(4));
        ASSERT_TRUE(ns_->ns().ok()) << ns_->ns().error();
    }
    std::string Device(int member, const std::string &name, std::vector<std::string> extra)
    {
        std::string log = tmp_.File(name + ".log");
        std::vector<std::string> argv = {SOUPDEV_PATH, "--log", log, "--port", "64444"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        devices_.push_back(ns_->Start(member, name, argv));
        EXPECT_NE(nullptr, devices_.back());
        EXPECT_TRUE(ns_->WaitLine(name, "READY 64444")) << ns_->Read(name);
        return log;
    }
    cms::test::Subprocess *Host(const std::string &name, const std::vector<std::string> &commands)
    {
        std::vector<std::string> argv = {ZENTOA_HOST_PATH, ZENTOA_LIB_PATH};
        argv.insert(argv.end(), commands.begin(), commands.end());
        return ns_->Start(0, name, argv);
    }
    cms::test::TempDir tmp_;
    std::string clip_, tone_;
    std::unique_ptr<NsProcesses> ns_;
    std::vector<cms::test::Subprocess *> devices_;
};

TEST_F(SoupDevice, MainRoad)
{
    std::string log = Device(1, "dev", {"--video", clip_, "--audio", tone_, "--alarm-bytes", "30000"});
    std::string addr = ns_->ns().Addr(1);
    // Talk frames go out as a pattern; the vcon echo is 1 MiB in 64 KiB sends.
    cms::test::Subprocess *host = Host(
        "host", {"init",   "create",  "connect", "h0",    "-",   addr,      "64444", "proto",    "h0",   "login",
                 "h0",     "admin",   "admin",   "count", "h0",  "open",    "h0",    "0",        "0",    "1",
                 "frames", "h0",      "60",      "60000", "ptz", "h0",      "0",     "26",       "1",    "0",
                 "0",      "ptz",     "h0",      "0",     "26",  "0",       "0",     "0",        "call", "h0",
                 "1",      "talk",    "h0",      "-",     "3",   "hangup",  "h0",    "pull",     "h0",   "3",
                 "2",      "4242",    "alarms",  "h0",    "4",   "60000",   "vcon",  "h0",       "echo", "vsend",
                 "v0",     "1048576", "65536",   "vrecv", "h0",  "1048576", "60000", "vdestroy", "v0",   "disconnected",
                 "h0",     "90000",   "close",   "h0",    "exit"});
    ASSERT_NE(nullptr, host);
    ASSERT_TRUE(ns_->WaitText("host", "TOOK vdestroy", 4 * kHangMs)) << ns_->Read("host");
    // The destroy is on its way when the host's call returns; the device dies
    // once it has taken it.
    EXPECT_TRUE(
        cms::test::WaitFor([&] { return cms::test::Contains(cms::test::ReadFile(log), "VCON destroy "); }, kHangMs))
        << cms::test::ReadFile(log);
    devices_[0]->Kill(SIGKILL, 0);
    ASSERT_TRUE(ns_->WaitText("host", "TOOK exit", kHangMs)) << ns_->Read("host");
    std::string out = ns_->Read("host");
    std::string dev = cms::test::ReadFile(log);

    EXPECT_TRUE(cms::test::HasLine(out, "CONNECT3 h0 0")) << out;
    EXPECT_TRUE(cms::test::HasLine(out, "PROTO h0 stcp")) << out;
    EXPECT_TRUE(cms::test::HasLine(out, "LOGIN h0 0")) << out;
    EXPECT_TRUE(cms::test::HasLine(out, "COUNT h0 4")) << out;
    EXPECT_TRUE(cms::test::HasLine(out, "OPEN h0 0")) << out;
    auto waited = Rows(out, "FRAMES h0");
    ASSERT_EQ(1u, waited.size()) << out;
    EXPECT_EQ("ok", waited[0][3]);

    // Video: the clip's size, a key frame first, the device's bytes in its order.
    std::vector<std::string> sentVideo, sentAudio, gotVideo, gotAudio;
    for (const auto &r : Rows(dev, "FRAME")) (r[1] == "0" ? sentAudio : sentVideo).push_back(r[2] + " " + r[3]);
    int firstType = -1;
    for (const auto &r : Rows(out, "CB OnRecvFrameEx")) {
        // CB OnRecvFrameEx h0 type length ts WxH rate sampleWidth channels codec hash [payload hash]
        ASSERT_GE(r.size(), 12u);
        if (r[3] == "0") {
            ASSERT_EQ(14u, r.size());
            EXPECT_EQ("G711A", r[10]);
            EXPECT_EQ("8000", r[7]);
            // The payload behind the 36-byte head.
            gotAudio.push_back(std::to_string(atol(r[4].c_str()) - 36) + " " + r[13]);
        } else {
            if (firstType < 0) firstType = atoi(r[3].c_str());
            EXPECT_EQ("320x240", r[6]);
            EXPECT_EQ("H264", r[10]);
            gotVideo.push_back(r[4] + " " + r[11]);
        }
    }
    EXPECT_EQ(1, firstType);
    ASSERT_GE(gotVideo.size(), 25u);  // 60 frames of both kinds, one of each per tick
    ASSERT_GE(sentVideo.size(), gotVideo.size());
    EXPECT_EQ(std::vector<std::string>(sentVideo.begin(), sentVideo.begin() + gotVideo.size()), gotVideo);
    // Talk audio from the device (after the call) arrives as audio frames
    // too: every audio payload is one the device sent, and the stream's come
    // in their order.
    std::vector<std::string> talkOut;
    for (const auto &r : Rows(dev, "TALKOUT")) talkOut.push_back(r[1] + " " + r[2]);
    ASSERT_FALSE(gotAudio.empty());
    size_t matched = 0;
    for (const std::string &a : gotAudio) {
        if (matched < sentAudio.size() && a == sentAudio[matched]) {
            ++matched;
        } else {
            EXPECT_NE(talkOut.end(), std::find(talkOut.begin(), talkOut.end(), a)) << a;
        }
    }
    EXPECT_GE(matched + talkOut.size(), gotAudio.size());
    EXPECT_GT(matched, 0u);

    // PTZ aux1 start and stop.
    EXPECT_TRUE(cms::test::HasLine(dev, "PTZ 0 aux1 1 1")) << dev;
    EXPECT_TRUE(cms::test::HasLine(dev, "PTZ 0 aux 1 0")) << dev;
    // Talk: the call, our three frames at the device, the hangup.
    EXPECT_TRUE(cms::test::HasLine(out, "CALL h0 0")) << out;
    auto talk = Rows(out, "TALK h0");
    auto heard = Rows(dev, "TALKDATA");
    ASSERT_EQ(3u, talk.size());
    ASSERT_EQ(3u, heard.size()) << dev;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ("0", talk[i][2]);
        EXPECT_EQ(talk[i][4], heard[i][2]);
        EXPECT_EQ("G711A", heard[i][3]);
    }
    EXPECT_TRUE(cms::test::HasLine(out, "HANGUP h0 0")) << out;
    EXPECT_TRUE(cms::test::HasLine(dev, "HANGUP")) << dev;
    // The alarm pull: ticket and kind at the device, every piece at the host.
    EXPECT_TRUE(cms::test::HasLine(dev, "PULL 2 4242 img")) << dev;
    EXPECT_TRUE(cms::test::HasLine(out, "PULL h0 0")) << out;
    auto pieces = Rows(dev, "ALARMPIECE");
    auto alarms = Rows(out, "CB OnRecvAlarmMsg");
    ASSERT_EQ(4u, pieces.size());
    ASSERT_EQ(pieces.size(), alarms.size()) << out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // CB OnRecvAlarmMsg h0 type chn length cur_length hash
        EXPECT_EQ("3", alarms[i][3]);
        EXPECT_EQ("2", alarms[i][4]);
        EXPECT_EQ("30000", alarms[i][5]);
        EXPECT_EQ(pieces[i][1], alarms[i][6]);
        EXPECT_EQ(pieces[i][2], alarms[i][7]);
    }
    // 1 MiB through the virtual connection and back.
    auto sent = Rows(out, "VSEND v0");
    auto back = Rows(out, "VRECV h0");
    ASSERT_EQ(1u, sent.size());
    ASSERT_EQ(1u, back.size());
    EXPECT_EQ("0", sent[0][3]);
    EXPECT_EQ("1048576", back[0][2]);
    EXPECT_EQ(sent[0][4], back[0][3]);
    EXPECT_EQ("ok", back[0][4]);
    EXPECT_TRUE(cms::test::Contains(dev, "VCON create ")) << dev;
    EXPECT_TRUE(cms::test::Contains(dev, "VCON destroy ")) << dev;
    // The device's death: one OnDisconnect, reason 5.
    EXPECT_TRUE(cms::test::HasLine(out, "DISCONNECTED h0 ok")) << out;
    EXPECT_EQ(1, cms::test::CountLines(out, "CB OnDisconnect h0 5")) << out;
    EXPECT_EQ(1u, Rows(out, "CB OnDisconnect").size()) << out;
}

TEST_F(SoupDevice, LoginAnswersAndABusyTalk)
{
    Device(2, "busy", {"--talk", "busy"});
    Device(3, "silent", {"--fault", "silence"});
    std::string busy = ns_->ns().Addr(2), silent = ns_->ns().Addr(3);
    ASSERT_NE(nullptr, Host("host", {"init",  "create", "connect", "h0",    "-",     busy, "64444",
                                     "login", "h0",     "admin",   "wrong", "login", "h0", "admin",
                                     "admin", "call",   "h0",      "0",     "close", "h0", "exit"}));
    ASSERT_NE(nullptr, Host("mute", {"init", "create", "connect", "h0", "-", silent, "64444", "login", "h0", "admin",
                                     "admin", "close", "h0", "exit"}));
    ASSERT_TRUE(ns_->WaitText("host", "TOOK exit", kHangMs)) << ns_->Read("host");
    ASSERT_TRUE(ns_->WaitText("mute", "TOOK exit", kHangMs)) << ns_->Read("mute");
    std::string out = ns_->Read("host"), mute = ns_->Read("mute");
    EXPECT_TRUE(cms::test::HasLine(out, "LOGIN h0 2")) << out;
    EXPECT_TRUE(cms::test::HasLine(out, "LOGIN h0 0")) << out;
    EXPECT_TRUE(cms::test::HasLine(out, "CALL h0 -2")) << out;
    // The silent device: the login waits out its 10 s and fails.
    EXPECT_TRUE(cms::test::HasLine(mute, "CONNECT3 h0 0")) << mute;
    EXPECT_TRUE(cms::test::HasLine(mute, "LOGIN h0 1")) << mute;
    EXPECT_GE(Took(mute, "login"), 9900) << mute;
}

// Scripted stream faults, one device each on its own address: a frame cut
// by the device's close, a wrong LTCP mark and an oversized LTCP length end
// the connection with one OnDisconnect; a stream frame that states more
// bytes than it carries is dropped and the stream goes on.
TEST_F(SoupDevice, StreamFaults)
{
    const char *faults[] = {"closemid", "badmark", "biglen", "badlen"};
    std::string net = ns_->ns().Addr(1).substr(0, ns_->ns().Addr(1).rfind('.') + 1);
    std::vector<std::string> logs;
    for (int i = 0; i < 4; ++i) {
        std::string addr = net + std::to_string(50 + i);
        ASSERT_EQ(0, ns_->ns().Run(1, {"ip", "addr", "add", addr + "/24", "dev", "eth0"}));
        logs.push_back(Device(1, faults[i], {"--bind", addr, "--video", clip_, "--fault", faults[i]}));
        std::vector<std::string> commands = {"init", "create", "connect", "h0",   "-",  addr, "64444", "login",
                                             "h0",   "admin",  "admin",   "open", "h0", "0",  "0",     "1"};
        if (i < 3) {
            commands.insert(commands.end(), {"disconnected", "h0", "60000"});
        } else {
            commands.insert(commands.end(), {"frames", "h0", "10", "60000"});
        }
        commands.insert(commands.end(), {"close", "h0", "exit"});
        ASSERT_NE(nullptr, Host(std::string("host-") + faults[i], commands));
    }
    for (int i = 0; i < 4; ++i) {
        std::string name = std::string("host-") + faults[i];
        ASSERT_TRUE(ns_->WaitText(name, "TOOK exit", 2 * kHangMs)) << ns_->Read(name);
        std::string out = ns_->Read(name), dev = cms::test::ReadFile(logs[i]);
        SCOPED_TRACE(faults[i]);
        EXPECT_TRUE(cms::test::HasLine(out, "OPEN h0 0")) << out;
        EXPECT_TRUE(cms::test::HasLine(dev, std::string("FAULT ") + faults[i])) << dev;
        // What the host got is what the device logged as sent whole, in order.
        std::vector<std::string> sent = DeviceFrames(dev), got = HostVideo(out);
        ASSERT_GE(sent.size(), got.size()) << out;
        EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + got.size()), got);
        if (i < 3) {
            EXPECT_TRUE(cms::test::HasLine(out, "DISCONNECTED h0 ok")) << out;
            EXPECT_EQ(1u, Rows(out, "CB OnDisconnect").size()) << out;
            EXPECT_EQ(1, cms::test::CountLines(out, "CB OnDisconnect h0 5")) << out;
            EXPECT_LE(got.size(), 1u) << "frames after the fault";
        } else {
            EXPECT_TRUE(cms::test::Contains(out, "FRAMES h0 ")) << out;
            EXPECT_GE(got.size(), 10u);
            EXPECT_EQ(0u, Rows(out, "CB OnDisconnect h0 5").size()) << out;
        }
    }
}

// qv_p2p_connect3 with a 20-character UID: the device (the same SOUP logic)
// listening in member 1, the host in member 0 beside the test server where
// the device logged in, on one LAN. SOUP over RDT wins, the login and the
// live frames pass exactly, and the device's death (a kill, so its session
// only falls silent) raises one OnDisconnect with reason 5. A UID no device
// logged in under fails its connect first.
TEST(SoupDeviceByUid, OverRdt)
{
    CMS_REQUIRE_NETNS();
    const std::string clip = std::string(ZT_BINARY_DIR) + "/test_clip_320x240_1s.h264";
    ASSERT_TRUE(cms::test::SharedTestClip(clip));
    NsProcesses ns(2);
    ASSERT_TRUE(ns.ns().ok()) << ns.ns().error();
    cms::test::TempDir tmp;
    const std::string uid = "ZTSOUPRDTDEV00000001", server = ns.ns().Addr(0), log = tmp.File("rdt.log");
    std::ofstream(tmp.File("script")) << "";
    ASSERT_NE(nullptr, ns.Start(0, "server",
                                {KX_SERVER_PATH, "--gen", "2", "--udp", server + ":10240", "--tcp-port", "80",
                                 "--script", tmp.File("script")}));
    ASSERT_TRUE(ns.WaitText("server", "READY", kHangMs)) << ns.Read("server");
    const std::vector<std::string> env = {"ZENTOA_P2P2_MASTER_NAMES=" + server + ":10240,",
                                          "ZENTOA_P2P2_DETECT_SERVERS=" + server + ":80"};
    cms::test::Subprocess *device =
        ns.Start(1, "device", {ZT2_DEVICE_PATH, uid, "--listen", "1", "--soup", "--log", log, "--video", clip}, env);
    ASSERT_NE(nullptr, device);
    ASSERT_TRUE(ns.WaitText("device", "READY", kHangMs)) << ns.Read("device") << ns.Read("server");
    // READY comes when the device's login call returns, maybe before the
    // server heard a login of it: the host asks the server first.
    ASSERT_TRUE(cms::test::WaitMasterHoldsLogin(ns, "server", uid)) << ns.Read("device") << ns.Read("server");
    // A silent session counts as gone after 1 s.
    std::vector<std::string> host = {ZENTOA_HOST_PATH, ZENTOA_LIB_PATH, "alive", "1", "init", "create", "create"};
    for (const char *c :
         {"connect h1 ZTSOUPRDTDEV00000002 - 0", "connect h0 UID - 0", "proto h0", "login h0 admin admin",
          "open h0 0 0 1", "frames h0 3 60000", "disconnected h0 60000", "close h0", "exit"}) {
        std::istringstream words(c);
        for (std::string w; words >> w;) host.push_back(w == "UID" ? uid : w);
    }
    ASSERT_NE(nullptr, ns.Start(0, "host", host, env));
    ASSERT_TRUE(ns.WaitText("host", "TOOK frames", kHangMs)) << ns.Read("host") << ns.Read("device");
    device->Kill(SIGKILL, 0);
    ASSERT_TRUE(ns.WaitText("host", "TOOK exit", kHangMs)) << ns.Read("host");
    const std::string out = ns.Read("host"), dev = cms::test::ReadFile(log);

    // A UID that no device logged in under fails the connect.
    EXPECT_TRUE(cms::test::HasLine(out, "CONNECT3 h1 -8")) << out;
    EXPECT_TRUE(cms::test::HasLine(out, "CB OnDisconnect h1 3")) << out;
    EXPECT_TRUE(cms::test::HasLine(out, "CONNECT3 h0 0")) << out << ns.Read("device");
    EXPECT_TRUE(cms::test::HasLine(out, "PROTO h0 stcp")) << out;
    EXPECT_TRUE(cms::test::HasLine(out, "LOGIN h0 0")) << out;
    EXPECT_TRUE(cms::test::Contains(dev, "AUTH admin 0 ")) << dev;
    EXPECT_TRUE(cms::test::Contains(ns.Read("device"), "SOUP_OPEN ")) << ns.Read("device");
    // The device's frames, in its order, byte for byte.
    std::vector<std::string> sent = DeviceFrames(dev), got = HostVideo(out);
    ASSERT_GE(got.size(), 3u) << out;
    ASSERT_GE(sent.size(), got.size());
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + got.size()), got);
    EXPECT_TRUE(cms::test::HasLine(out, "DISCONNECTED h0 ok")) << out;
    EXPECT_EQ(1, cms::test::CountLines(out, "CB OnDisconnect h0 5")) << out;
    EXPECT_EQ(1u, Rows(out, "CB OnDisconnect h0").size()) << out;
    EXPECT_FALSE(cms::test::Contains(out, "Sanitizer")) << out;
}

}  // namespace
