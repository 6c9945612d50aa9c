// The live device client against the simulated camera: the camera in one
// network namespace, the client in a child process of this test in another,
// joined by a veth pair. Media files are made with the ffmpeg command line.
//
// The child runs as `pelk_live_e2e_test --live-client <scenario> <uid>
// <password> <dir>`, prints its findings as KEY=value lines and writes the
// frames it received to <dir>/<client>.frames.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "avapi.h"
#include "PelkClient.h"
#include "kestrix.h"
#include "netns.h"
#include "wait.h"
#include "recording_sink.h"
#include "device_child_e2e.h"

using cms::test::NetnsGroup;
using cms::test::ReadFile;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;

namespace {

constexpr const char *kUid = "SIMCAMLIVE0000000001";
constexpr const char *kPassword = "cam-Pa55word";
// Passed to devtest::ChildOrTests in main; StartClient uses it as the program the client child
// runs, so the child is this same binary started with --live-client.
std::string g_self;

// ---- child side ---------------------------------------------------------

void WriteFrames(RecordingSink &sink, const std::string &path)
{
    // Each frame becomes one text header line followed straight away by its raw bytes, and the
    // third header field gives how many bytes follow; ReadFrames reads the file back through
    // devtest::ReadRecords. If the file cannot be opened, nothing is written, and the test side
    // then finds no frames and fails its minimum counts.
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return;
    for (const RecordedFrame &r : sink.Snapshot()) {
        // The header has ten space-separated fields, so codec names must have no spaces;
        // ReadFrames also reads at most 15 characters of each codec name.
        fprintf(f, "%d %llu %zu %d %d %s %d %d %d %s\n", r.type, static_cast<unsigned long long>(r.timestamp),
                r.data.size(), r.width, r.height, r.videoCodec.c_str(), r.rate, r.bits, r.channels,
                r.audioCodec.c_str());
        fwrite(r.data.data(), 1, r.data.size(), f);
    }
    fclose(f);
}

// Count(0) counts records of type 0, which the test side treats as audio; the thresholds are the
// same minimums the test checks afterwards, 40 video and 30 audio frames.
bool Streaming(RecordingSink &s) { return s.VideoCount() >= 40 && s.Count(0) >= 30; }

int RunStream(const char *uid, const char *password, const std::string &dir)
{
    // The channel count is asked for once before any client connects and again after both have
    // connected; the test expects 2 both times.
    printf("GDC_OWN=%d\n", GetDeviceChannels(uid, "admin", password));
    char *search = searchPelkLanDev();
    if (search) {
        std::ofstream(dir + "/search.json") << search;
        free(search);
    }
    // Both clients use the same UID, one on channel 0 and one on channel 1; the test expects USE=2
    // once both are connected, so they share one device entry.
    RecordingSink sa, sb;
    PelkClient a(&sa), b(&sb);
    a.init(uid, "admin", password, 0, &sa);
    b.init(uid, "admin", password, 1, &sb);
    printf("CONNECT_A=%d\n", a.Connect());
    printf("CONNECT_B=%d\n", b.Connect());
    printf("USE=%d\n", PelkDeviceUseCount(uid));
    printf("GDC_REGISTRY=%d\n", GetDeviceChannels(uid, "admin", password));
    printf("START_A=%d\n", a.liveStreamRequire(true));
    printf("START_B=%d\n", b.liveStreamRequire(true));
    // Up to 60 s for both sinks to pass the threshold; a timeout is reported as STREAMED=0 and the
    // scenario carries on, so the remaining lines are still printed.
    bool ok = sa.WaitFor([&] { return Streaming(sa) && Streaming(sb); }, 60000);
    printf("STREAMED=%d\n", ok ? 1 : 0);
    printf("PTZ=%d\n", a.ptzCtrl(3, 0, 5));
    // Clients are stopped one at a time: A's count is taken while B is still streaming, and any
    // frame that arrives within 600 ms of its own stop shows up as a nonzero AFTER_STOP value.
    for (auto [client, sink, name] : {std::make_tuple(&a, &sa, "A"), std::make_tuple(&b, &sb, "B")}) {
        client->liveStreamRequire(false);
        size_t n = sink->Count();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        printf("AFTER_STOP_%s=%zu\n", name, sink->Count() - n);
    }
    // The frames are written before Close, while both sinks still hold everything they received.
    WriteFrames(sa, dir + "/a.frames");
    WriteFrames(sb, dir + "/b.frames");
    // Closing one client at a time shows the use count after each close; the test expects 1 after
    // A and -1 after B.
    a.Close();
    printf("USE_AFTER_A=%d\n", PelkDeviceUseCount(uid));
    b.Close();
    printf("USE_AFTER_B=%d\n", PelkDeviceUseCount(uid));
    printf("DONE\n");
    return 0;
}

int RunPeerClose(const char *uid, const char *password)
{
    RecordingSink s;
    PelkClient c(&s);
    c.init(uid, "admin", password, 0, &s);
    printf("CONNECT=%d\n", c.Connect());
    printf("START=%d\n", c.liveStreamRequire(true));
    // If fewer than 10 video frames arrive within 60 s, STREAMING is never printed, and the test's
    // wait for that text fails.
    if (!s.WaitFor([&] { return s.VideoCount() >= 10; }, 60000)) return 1;
    printf("STREAMING\n");
    // The camera goes away; wait until nothing has come for 3 s.
    size_t last = s.Count();
    auto quiet = std::chrono::steady_clock::now();
    // At most 600 × 100 ms = 60 s; any new frame resets the quiet clock, so the loop ends 3 s
    // after the last frame, or after 60 s if frames keep coming.
    for (int i = 0; i < 600; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (s.Count() != last) {
            last = s.Count();
            quiet = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quiet > std::chrono::seconds(3)) {
            break;
        }
    }
    // The test looks at output before this marker only, to show that the receive threads end on
    // their own before Close is called.
    printf("CLOSE_BEGIN\n");
    c.Close();
    printf("CLOSED\n");
    return 0;
}

// The service never deinitialises; a test process does before it exits, so
// the library's threads are gone before static objects are destroyed.
void StopLibraries()
{
    avDeInitialize();
    ZOLT_DeInitialize();
}

int ChildMain(int argc, char **argv)
{
    // Line buffering lets the parent see each line in client.out as soon as it is printed, which
    // WaitText needs to catch STREAMING while the child is still running.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // argv[1] is the --live-client flag, [2] the scenario, [3] the UID, [4] the password and [5]
    // the output directory; too few arguments or an unknown scenario give exit code 2.
    if (argc < 6) return 2;
    std::string scenario = argv[2];
    int rc = 2;
    if (scenario == "stream")
        rc = RunStream(argv[3], argv[4], argv[5]);
    else if (scenario == "peerclose")
        rc = RunPeerClose(argv[3], argv[4]);
    StopLibraries();
    return rc;
}

// ---- test side ----------------------------------------------------------

using cms::test::Contains;
using cms::test::WaitText;

struct Frame {
    int type = 0;
    unsigned long long ts = 0;
    int width = 0, height = 0, rate = 0, bits = 0, channels = 0;
    std::string videoCodec, audioCodec;
    std::string data;
};

// Reading stops at the first record whose header does not give all ten fields, and that record and
// every later one are dropped; the frame's bytes come from the record itself, not from the parsed
// length.
std::vector<Frame> ReadFrames(const std::string &path)
{
    std::vector<Frame> frames;
    for (const devtest::Record &r : devtest::ReadRecords(path)) {
        Frame f;
        size_t len = 0;
        // %15s writes at most 15 characters, which leaves room for the terminator in these 16-byte
        // buffers.
        char vc[16] = {}, ac[16] = {};
        if (sscanf(r.head.c_str(), "%d %llu %zu %d %d %15s %d %d %d %15s", &f.type, &f.ts, &len, &f.width, &f.height,
                   vc, &f.rate, &f.bits, &f.channels, ac) != 10)
            break;
        f.videoCodec = vc;
        f.audioCodec = ac;
        f.data = r.data;
        frames.push_back(f);
    }
    return frames;
}

// Types of the IO-control messages the camera logged for a session channel.
std::vector<std::string> LoggedTypes(const std::string &log, int ch)
{
    std::vector<std::string> types;
    std::string prefix = "ch=" + std::to_string(ch) + " type=";
    size_t at = 0;
    while ((at = log.find(prefix, at)) != std::string::npos) {
        at += prefix.size();
        types.push_back(log.substr(at, log.find(' ', at) - at));
    }
    return types;
}

class LiveE2E : public devtest::DeviceChildE2E {
protected:
    void MakeMedia() { MakeClips(30, true); }

    // The simulator gets the UID, password, channel count, both media files and its log path; a
    // null result means it failed to start, and callers then print camera.out.
    Subprocess *StartCamera(NetnsGroup &g, int channels)
    {
        return StartDevice(
            g, "camera", {SIMCAM_BIN, kUid, kPassword, std::to_string(channels), video, audio, dir.File("camera.log")});
    }

    Subprocess *StartClient(NetnsGroup &g, const std::string &scenario)
    {
        return StartChild(g, {g_self, "--live-client", scenario, kUid, kPassword, dir.path()});
    }
};

TEST_F(LiveE2E, TwoChannelsShareOneSessionAndStreamExactly)
{
    CMS_REQUIRE_NETNS();
    MakeMedia();
    NetnsGroup g(2);
    ASSERT_TRUE(g.ok()) << g.error();
    // The camera runs with two channels, so each client can have its own channel.
    ASSERT_NE(StartCamera(g, 2), nullptr) << ReadFile(dir.File("camera.out"));
    Subprocess *cli = StartClient(g, "stream");
    ASSERT_NE(cli, nullptr);
    ASSERT_TRUE(cli->Wait(150000)) << ReadFile(dir.File("client.out"));
    const std::string out = ReadFile(dir.File("client.out"));
    const std::string log = ReadFile(dir.File("camera.log"));
    ASSERT_TRUE(Contains(out, "DONE")) << out << log;

    EXPECT_TRUE(Contains(out, "GDC_OWN=2\n")) << out;
    EXPECT_TRUE(Contains(out, "GDC_REGISTRY=2\n")) << out;
    EXPECT_TRUE(Contains(out, "getChlNumFromList = 2")) << out;
    for (const char *line : {"CONNECT_A=0\n", "CONNECT_B=0\n", "USE=2\n", "START_A=0\n", "START_B=0\n", "STREAMED=1\n",
                             "PTZ=0\n", "USE_AFTER_A=1\n", "USE_AFTER_B=-1\n"})
        EXPECT_TRUE(Contains(out, line)) << line << out;
    EXPECT_TRUE(Contains(out, "SPelkDev Exists[ref:2]")) << out;
    EXPECT_TRUE(Contains(out, "AFTER_STOP_A=0\n")) << out;
    EXPECT_TRUE(Contains(out, "AFTER_STOP_B=0\n")) << out;
    // The password must not appear anywhere in the client's output, including the library's own
    // log lines.
    EXPECT_FALSE(Contains(out, kPassword));

    // Channel count session, then one shared session for both clients.
    std::string camOut = ReadFile(dir.File("camera.out"));
    EXPECT_EQ(devtest::CountOf(camOut, "LISTEN"), 2u) << camOut;
    // The lists are compared whole and in order, so an extra, missing or reordered message on
    // either channel fails the check.
    EXPECT_EQ(LoggedTypes(log, 0),
              (std::vector<std::string>{"0x5A4", "0x328", "0x5B6", "0x1FF", "0x300", "0x1001", "0x301", "0x2FF"}))
        << log;
    EXPECT_TRUE(Contains(log, "ch=0 type=0x1001 len=8 data=0205000000000000")) << log;
    EXPECT_EQ(LoggedTypes(log, 1), (std::vector<std::string>{"0x5B6", "0x1FF", "0x300", "0x301", "0x2FF"})) << log;
    EXPECT_TRUE(Contains(log, "ch=1 type=0x5B6 len=4 data=01010000")) << log;
    EXPECT_TRUE(Contains(log, "ch=1 type=0x1FF len=8 data=0100000000000000")) << log;

    // The search found the camera.
    cJSON *json = cJSON_Parse(ReadFile(dir.File("search.json")).c_str());
    ASSERT_NE(json, nullptr) << ReadFile(dir.File("search.json"));
    // A missing "Result" or "Devices" key gives null, the loop never runs, and found stays false.
    cJSON *devices = cJSON_GetObjectItem(cJSON_GetObjectItem(json, "Result"), "Devices");
    bool found = false;
    for (cJSON *d = devices ? devices->child : nullptr; d; d = d->next) {
        const char *uid = cJSON_GetStringValue(cJSON_GetObjectItem(d, "UID"));
        const char *ip = cJSON_GetStringValue(cJSON_GetObjectItem(d, "IP"));
        // A match needs both the expected UID and the first namespace's address.
        if (uid && strcmp(uid, kUid) == 0 && ip && g.Addr(0) == ip) found = true;
    }
    EXPECT_TRUE(found) << ReadFile(dir.File("search.json"));
    cJSON_Delete(json);

    // Every frame is byte-exact, in order, with its stamps 40 ms apart: video
    // frames are consecutive pieces of the H.264 file, audio frames 320-byte
    // pieces of the A-law file at their stamp's place.
    const std::string h264 = ReadFile(video), alaw = ReadFile(audio);
    for (const char *name : {"a.frames", "b.frames"}) {
        SCOPED_TRACE(name);
        std::vector<Frame> frames = ReadFrames(dir.File(name));
        // at is where the previous video frame ended in the H.264 file. The first frame may match
        // anywhere, since the client joins mid-stream, but each later frame must start exactly at
        // at.
        size_t at = 0, videoFrames = 0, audioFrames = 0;
        long lastVideo = -1, lastAudio = -1;
        for (const Frame &f : frames) {
            if (f.type == 0) {
                ++audioFrames;
                EXPECT_EQ(f.audioCodec, "G711A");
                EXPECT_EQ(f.videoCodec, "UNKNOWN");
                EXPECT_EQ(f.rate, 8000);
                EXPECT_EQ(f.bits, 16);
                EXPECT_EQ(f.channels, 1);
                // Stamps are multiples of 40 ms, and each one picks a 320-byte piece: 8000
                // samples/s × 0.04 s = 320 bytes. For example, ts=1200 gives k=30, the bytes 9600
                // to 9919.
                ASSERT_EQ(f.ts % 40, 0u);
                size_t k = f.ts / 40;
                ASSERT_EQ(f.data, alaw.substr(k * 320, 320)) << "audio stamp " << f.ts;
                if (lastAudio >= 0) {
                    EXPECT_EQ(static_cast<long>(f.ts), lastAudio + 40);
                }
                lastAudio = static_cast<long>(f.ts);
                continue;
            }
            ++videoFrames;
            EXPECT_EQ(f.videoCodec, "H264");
            EXPECT_EQ(f.audioCodec, "UNKNOWN");
            EXPECT_EQ(f.width, 176);
            EXPECT_EQ(f.height, 144);
            EXPECT_EQ(f.rate, 25);
            // find is searched from at, so a frame repeated earlier in the file cannot match
            // behind the current position.
            size_t pos = h264.find(f.data, at);
            ASSERT_NE(pos, std::string::npos) << "video stamp " << f.ts;
            if (lastVideo >= 0) {
                EXPECT_EQ(pos, at) << "video stamp " << f.ts;
                EXPECT_EQ(static_cast<long>(f.ts), lastVideo + 40);
            }
            at = pos + f.data.size();
            lastVideo = static_cast<long>(f.ts);
            // A frame holding the first byte pattern must be type 1 and must also hold the second
            // pattern; any other video frame must be type 2.
            const bool idr = Contains(f.data, std::string("\x00\x00\x01\x65", 4));
            EXPECT_EQ(f.type, idr ? 1 : 2) << "video stamp " << f.ts;
            if (idr) {
                EXPECT_TRUE(Contains(f.data, std::string("\x00\x00\x01\x67", 4)));
            }
        }
        EXPECT_GE(videoFrames, 40u);
        EXPECT_GE(audioFrames, 30u);
    }
}

TEST_F(LiveE2E, PeerCloseEndsTheReceiveThreads)
{
    CMS_REQUIRE_NETNS();
    MakeMedia();
    NetnsGroup g(2);
    ASSERT_TRUE(g.ok()) << g.error();
    Subprocess *cam = StartCamera(g, 1);
    ASSERT_NE(cam, nullptr) << ReadFile(dir.File("camera.out"));
    Subprocess *cli = StartClient(g, "peerclose");
    ASSERT_NE(cli, nullptr);
    // The camera is stopped only after the client has printed STREAMING, so the peer closes while
    // frames are flowing.
    ASSERT_TRUE(WaitText(dir.File("client.out"), "STREAMING", 90000)) << ReadFile(dir.File("client.out"));
    cam->Kill(SIGTERM, 5000);
    ASSERT_TRUE(cli->Wait(90000)) << ReadFile(dir.File("client.out"));
    const std::string out = ReadFile(dir.File("client.out"));
    ASSERT_TRUE(Contains(out, "CLOSED")) << out;
    // CLOSED was already required, so CLOSE_BEGIN is in the output and beforeClose ends just
    // before it.
    const std::string beforeClose = out.substr(0, out.find("CLOSE_BEGIN"));
    // The session layer's end reaches both loops, which end on their own: the
    // video loop on its read's code, the audio loop on its buffer count.
    EXPECT_TRUE(Contains(beforeClose, "onSessionStatusCB:")) << out;
    // Either message from the video loop is accepted as the way it saw the session end.
    EXPECT_TRUE(Contains(beforeClose, "[thread_ReceiveVideo] AV_ER_SESSION_CLOSE_BY_REMOTE") ||
                Contains(beforeClose, "[thread_ReceiveVideo] Session cant be used anymore"))
        << out;
    EXPECT_TRUE(Contains(beforeClose, "[thread_ReceiveVideo] thread exit")) << out;
    EXPECT_TRUE(Contains(beforeClose, "[thread_ReceiveAudio] thread exit")) << out;
}

TEST(LiveLibrary, FailedConnectsLeaveTheSessionTableAsItWas)
{
    // A UID of 19 characters is refused before the connect takes the slot
    // that ZOLT_Get_SessionID reserved.
    RecordingSink sink;
    PelkClient probe(&sink);
    // Reserves session IDs until one fails or 4096 have been taken, releases them all and returns
    // how many it got, which measures the free slots without keeping any.
    auto freeSlots = [] {
        std::vector<int> taken;
        for (int i = 0; i < 4096; ++i) {
            int sid = ZOLT_Get_SessionID();
            if (sid < 0) break;
            taken.push_back(sid);
        }
        for (int sid : taken) ZOLT_Session_Close(sid);
        return taken.size();
    };
    const size_t before = freeSlots();
    ASSERT_GT(before, 0u);
    // 200 failed connects per run; a slot lost on each one would show up as a smaller count from
    // the second freeSlots call.
    for (int i = 0; i < 200; ++i) {
        PelkClient c(&sink);
        // init accepts the 19-character UID, but Connect refuses it with kPelkDeviceFailed and the
        // channel query returns -1.
        ASSERT_EQ(c.init("SHORTUID00000000001", "admin", "pw", 0, &sink), 0);
        ASSERT_EQ(c.Connect(), kPelkDeviceFailed);
        ASSERT_EQ(GetDeviceChannels("SHORTUID00000000001", "admin", "pw"), -1);
    }
    EXPECT_EQ(freeSlots(), before);
    // No device entry may remain after all the failed connects.
    EXPECT_EQ(PelkDeviceCount(), 0);
}

}  // namespace

int main(int argc, char **argv)
{
    // Passes the flag, the child entry point, g_self and StopLibraries to devtest::ChildOrTests,
    // which chooses between running as the client child and running the tests.
    return devtest::ChildOrTests(argc, argv, "--live-client", ChildMain, g_self, StopLibraries);
}
