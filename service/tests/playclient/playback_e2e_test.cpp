// The playback device client against the simulated recorder (tools/playdev):
// the recorder in one network namespace, the client in a child process of
// this test in another, joined by a veth pair. The clip is made with the
// ffmpeg command line.
//
// The child runs as `playback_e2e_test --play-client <scenario> <uid>
// <password> <dir>`, prints its findings as KEY=value lines and writes the
// frames it received to <dir>/frames.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "avapi.h"
#include "PelkRemotePlayback.h"
#include "kestrix.h"
#include "netns.h"
#include "wait.h"
#include "playback_sink.h"
#include "device_child_e2e.h"

using cms::test::NetnsGroup;
using cms::test::ReadFile;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;

namespace {

// The recorder and the child client are both started with this uid and password, so the login
// matches. The first test also checks that the password never shows up in the client's output.
constexpr const char *kUid = "PLAYDEVICE0000000001";
constexpr const char *kPassword = "rec-Pa55word";
// The search covers kMar5 to kMar5 + 3600 seconds and play starts at kMar5. The recorder's logged
// requests are compared byte for byte, so changing this changes the expected payloads.
constexpr int64_t kMar5 = 1709622489;  // 2024-03-05 07:08:09 UTC
// StartClient runs this path again, with --play-client, to get the child side.
std::string g_self;

// ---- child side ---------------------------------------------------------

void WriteFrames(PlaybackSink &sink, const std::string &path)
{
    // Each frame is written as one text header line followed by its raw bytes, and the header
    // carries data.size() so the reader knows where the bytes end. An empty codec is written as
    // "-" so the header always has the eleven fields ReadFrames' sscanf needs.
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return;
    for (const PlayedFrame &r : sink.Frames()) {
        fprintf(f, "%d %llu %zu %d %d %s %d %d %d %d %u\n", r.type, static_cast<unsigned long long>(r.timestamp),
                r.data.size(), r.width, r.height, r.codec.empty() ? "-" : r.codec.c_str(), r.rate, r.bits, r.channels,
                r.channel, r.progress);
        fwrite(r.data.data(), 1, r.data.size(), f);
    }
    fclose(f);
}

// The same start for every scenario: fixed init arguments, the uid as the device and "admin" with
// the given password as the login, all before any search or play.
void Setup(PelkRemotePlayback &c, const char *uid, const char *password)
{
    c.init("", 2, 0, 0);
    c.setDeviceHostInfo("", 0, uid);
    c.setUserVerifyInfo("admin", password);
}

// Counts frames of type 1 or 2, which the checks treat as video. Audio (0) and the end-of-play
// frame (4) are not counted, and each scenario waits for five counted frames before it acts.
size_t VideoCount(const std::vector<PlayedFrame> &v)
{
    size_t n = 0;
    for (const PlayedFrame &f : v) n += f.type == 1 || f.type == 2;
    return n;
}

int RunPlay(const char *uid, const char *password, const std::string &dir)
{
    PelkRemotePlayback client;
    Setup(client, uid, password);
    // The test expects the result to carry "index" 9. The returned text is heap memory freed here,
    // and a null result means no search.json is written.
    char *list = client.startSearchRecFile("", 9, 0, kMar5, kMar5 + 3600);
    if (list) {
        FILE *f = fopen((dir + "/search.json").c_str(), "w");
        if (f) {
            fputs(list, f);
            fclose(f);
        }
        free(list);
    }
    // The search must not leave g_OnlyOneLock held; the test expects 0.
    printf("LOCK_AFTER_SEARCH=%d\n", g_OnlyOneLock.taken() ? 1 : 0);

    PlaybackSink sink;
    // Each frame goes to PlaybackSink::Callback with &sink as user data, so the sink must outlive
    // the play. The test expects 0 here and then STATE=1.
    printf("PLAY=%d\n", client.GroupPlay("", 0, 0, kMar5, 0, PlaybackSink::Callback, &sink));
    printf("STATE=%d\n", client.getPlayStatus());
    // Returning 1 without printing DONE makes the parent's ASSERT on "DONE" fail and show the
    // output.
    if (!sink.WaitFor([](const std::vector<PlayedFrame> &v) { return VideoCount(v) >= 5; }, 60000)) return 1;
    printf("PAUSE=%d\n", client.GroupPause());
    // Pause and continue must show up as two separate messages in the recorder's log, with these
    // 300 ms between them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    printf("CONTINUE=%d\n", client.GroupContinue());
    // Waits up to 90 s until the last frame received is of type 4.
    printf("ENDED=%d\n", sink.WaitForEnd(90000) ? 1 : 0);
    // After end of play the client stops by itself. Status 3 is what the test counts as stopped,
    // polled for up to Eventually's default 20 s.
    printf("STOPPED=%d\n", Eventually([&] { return client.getPlayStatus() == 3; }) ? 1 : 0);
    // The lock is released on another thread, so it is polled rather than read once.
    printf("LOCK_FREE=%d\n", Eventually([] { return !g_OnlyOneLock.taken(); }) ? 1 : 0);
    // A stop after the client has already stopped must still return 0, and the recorder must log
    // only one stop.
    printf("STOP_AGAIN=%d\n", client.GroupStop());
    // Written after all the waits, so the file holds every frame, the end frame included.
    WriteFrames(sink, dir + "/frames");
    printf("DONE\n");
    return 0;
}

// Two rounds on one client: each plays, lets three threads call GroupStop at once, and reports
// their results, the status and the lock. The second round shows the client can play again after a
// racing stop.
int RunStopRace(const char *uid, const char *password)
{
    PelkRemotePlayback client;
    Setup(client, uid, password);
    for (int round = 0; round < 2; ++round) {
        PlaybackSink sink;
        printf("PLAY%d=%d\n", round, client.GroupPlay("", 0, 0, kMar5, 0, PlaybackSink::Callback, &sink));
        if (!sink.WaitFor([](const std::vector<PlayedFrame> &v) { return VideoCount(v) >= 5; }, 60000)) return 1;
        std::vector<std::thread> stoppers;
        // Each result starts at 9, so a thread that never stored its result shows as 9; the test
        // expects "000".
        std::vector<int> results(3, 9);
        // The threads capture results and client by reference; both outlive the joins below.
        for (int i = 0; i < 3; ++i) stoppers.emplace_back([&, i] { results[i] = client.GroupStop(); });
        for (std::thread &t : stoppers) t.join();
        printf("RESULTS%d=%d%d%d\n", round, results[0], results[1], results[2]);
        printf("STATE%d=%d\n", round, client.getPlayStatus());
        printf("LOCK_FREE%d=%d\n", round, g_OnlyOneLock.taken() ? 0 : 1);
    }
    printf("DONE\n");
    return 0;
}

int RunPeerClose(const char *uid, const char *password)
{
    PelkRemotePlayback client;
    Setup(client, uid, password);
    PlaybackSink sink;
    printf("PLAY=%d\n", client.GroupPlay("", 0, 0, kMar5, 0, PlaybackSink::Callback, &sink));
    if (!sink.WaitFor([](const std::vector<PlayedFrame> &v) { return VideoCount(v) >= 5; }, 60000)) return 1;
    // The parent waits for this line in client.out and then kills the recorder. The line buffering
    // set in ChildMain lets it see the line while the child still runs.
    printf("STREAMING\n");
    // The recorder goes away: the threads end and the stop runs by itself.
    printf("STOPPED=%d\n", Eventually([&] { return client.getPlayStatus() == 3; }, 90000) ? 1 : 0);
    printf("LOCK_FREE=%d\n", Eventually([] { return !g_OnlyOneLock.taken(); }) ? 1 : 0);
    // The recorder was killed rather than played to its end, so the test expects no type-4 frame.
    printf("END_FRAMES=%zu\n", sink.OfType(4).size());
    printf("DONE\n");
    return 0;
}

int ChildMain(int argc, char **argv)
{
    // Line buffering sends each KEY=value line to client.out as soon as it is printed, which the
    // peer-close test needs in order to see STREAMING before the child exits.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Fewer than six arguments, or an unknown scenario, returns 2 without running anything. Only
    // the play scenario uses the directory.
    if (argc < 6) return 2;
    std::string scenario = argv[2];
    int rc = 2;
    if (scenario == "play")
        rc = RunPlay(argv[3], argv[4], argv[5]);
    else if (scenario == "stoprace")
        rc = RunStopRace(argv[3], argv[4]);
    else if (scenario == "peerclose")
        rc = RunPeerClose(argv[3], argv[4]);
    // The service never deinitialises; a test process does before it exits.
    avDeInitialize();
    ZOLT_DeInitialize();
    return rc;
}

// ---- test side ----------------------------------------------------------

using cms::test::Contains;
using cms::test::WaitText;

// The parent-side copy of one frame record, with its fields in WriteFrames' header order and its
// bytes held in a string.
struct Frame {
    int type = 0;
    unsigned long long ts = 0;
    int width = 0, height = 0, rate = 0, bits = 0, channels = 0, channel = 0;
    unsigned progress = 0;
    std::string codec, data;
};

// Reads records back with devtest::ReadRecords and parses each header into the eleven fields
// WriteFrames prints. The first header without eleven fields ends the list, and %15s keeps the
// codec inside its 16-byte buffer.
std::vector<Frame> ReadFrames(const std::string &path)
{
    std::vector<Frame> frames;
    for (const devtest::Record &r : devtest::ReadRecords(path)) {
        Frame f;
        size_t len = 0;
        char codec[16] = {};
        if (sscanf(r.head.c_str(), "%d %llu %zu %d %d %15s %d %d %d %d %u", &f.type, &f.ts, &len, &f.width, &f.height,
                   codec, &f.rate, &f.bits, &f.channels, &f.channel, &f.progress) != 11)
            break;
        f.codec = codec;
        f.data = r.data;
        frames.push_back(f);
    }
    return frames;
}

// The IO-control messages the recorder logged, as "type data".
std::vector<std::string> Logged(const std::string &log)
{
    // Each line is cut down to the text between "type=" and " len=", a space, and everything after
    // " data=". The search then goes on from that line's end. Example: "type=0x31A len=24 data=ab"
    // gives "0x31A ab".
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = log.find("type=", at)) != std::string::npos) {
        size_t eol = log.find('\n', at);
        std::string line = log.substr(at, eol - at);
        at = eol;
        size_t len = line.find(" len=");
        size_t data = line.find(" data=");
        out.push_back(line.substr(5, len - 5) + " " + line.substr(data + 6));
    }
    return out;
}

// The recorder and the client each start in a namespace of the group. The tests read recorder.out,
// client.out and recorder.log from the fixture's directory.
class PlaybackE2E : public devtest::DeviceChildE2E {
protected:
    void MakeMedia() { MakeClips(4, false); }

    // total is passed to the recorder as its last argument. The first test gives it the clip plus
    // audio size, against which progress is checked, and the other tests pass 0.
    Subprocess *StartRecorder(NetnsGroup &g, uint32_t total)
    {
        return StartDevice(
            g, "recorder",
            {PLAYDEV_BIN, kUid, kPassword, video, audio, dir.File("recorder.log"), std::to_string(total)});
    }

    // Launches this binary as the child with the argument order ChildMain expects, using the
    // fixture's directory as the frames directory.
    Subprocess *StartClient(NetnsGroup &g, const std::string &scenario)
    {
        return StartChild(g, {g_self, "--play-client", scenario, kUid, kPassword, dir.path()});
    }
};

TEST_F(PlaybackE2E, SearchPlayPauseContinueAndEndOfPlay)
{
    CMS_REQUIRE_NETNS();
    MakeMedia();
    const std::string clip = ReadFile(video);
    const std::string alaw = ReadFile(audio);
    // The recorder gets the combined size of both streams, and each frame's progress is checked as
    // a percentage of this total.
    const uint32_t total = static_cast<uint32_t>(clip.size() + alaw.size());
    NetnsGroup g(2);
    ASSERT_TRUE(g.ok()) << g.error();
    ASSERT_NE(StartRecorder(g, total), nullptr) << ReadFile(dir.File("recorder.out"));
    Subprocess *cli = StartClient(g, "play");
    ASSERT_NE(cli, nullptr);
    ASSERT_TRUE(cli->Wait(150000)) << ReadFile(dir.File("client.out"));
    const std::string out = ReadFile(dir.File("client.out"));
    const std::string log = ReadFile(dir.File("recorder.log"));
    ASSERT_TRUE(Contains(out, "DONE")) << out << log;
    // Each expected line includes its newline, so that "STATE=1" cannot match "STATE=10".
    for (const char *line : {"LOCK_AFTER_SEARCH=0\n", "PLAY=0\n", "STATE=1\n", "PAUSE=0\n", "CONTINUE=0\n", "ENDED=1\n",
                             "STOPPED=1\n", "LOCK_FREE=1\n", "STOP_AGAIN=0\n"})
        EXPECT_TRUE(Contains(out, line)) << line << out;
    EXPECT_FALSE(Contains(out, kPassword));

    // The list text: channel 2 reported as 3, both recordings of the day.
    cJSON *json = cJSON_Parse(ReadFile(dir.File("search.json")).c_str());
    ASSERT_NE(json, nullptr) << ReadFile(dir.File("search.json"));
    cJSON *result = cJSON_GetObjectItem(json, "Result");
    EXPECT_EQ(cJSON_GetObjectItem(result, "index")->valueint, 9);
    EXPECT_EQ(cJSON_GetObjectItem(result, "total")->valueint, 2);
    cJSON *files = cJSON_GetObjectItem(result, "files");
    ASSERT_EQ(cJSON_GetArraySize(files), 2);
    const char *starts[] = {"2024-03-05 07:08:09", "2024-03-05 23:30:00"};
    for (int i = 0; i < 2; ++i) {
        cJSON *f = cJSON_GetArrayItem(files, i);
        EXPECT_EQ(cJSON_GetObjectItem(f, "channelnum")->valueint, 3);
        EXPECT_EQ(cJSON_GetObjectItem(f, "types")->valueint, i + 1);
        EXPECT_STREQ(cJSON_GetObjectItem(f, "start")->valuestring, starts[i]);
        EXPECT_STREQ(cJSON_GetObjectItem(f, "end")->valuestring, "2024-03-05 23:59:59");
    }
    cJSON_Delete(json);

    // The requests as the recorder received them: search, start at the
    // asked time, pause and continue (the same command), then one stop.
    EXPECT_EQ(Logged(log), (std::vector<std::string>{"0x318 0200000009000000e807030500070809e80703050008080901000100",
                                                     "0x31A 020000001000000000000000e80703050007080900000000",
                                                     "0x31A 020000000000000000000000000000000000000000000000",
                                                     "0x31A 020000000000000000000000000000000000000000000000",
                                                     "0x31A 020000000100000000000000000000000000000000000000"}))
        << log;

    // Every access unit of the clip in order, then the end-of-play frame.
    std::vector<Frame> frames = ReadFrames(dir.File("frames"));
    ASSERT_FALSE(frames.empty());
    std::string videoBytes;
    unsigned long long nextTs = 0;
    uint64_t bytes = 0;
    size_t audioFrames = 0;
    // The last frame is left out of this loop, since it is the end-of-play frame checked
    // afterwards.
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
        const Frame &f = frames[i];
        bytes += f.data.size();
        // Progress is the whole percent of the bytes received so far, this frame included: with
        // total 10000 and 2500 bytes so far it must be 25.
        EXPECT_EQ(f.progress, bytes * 100 / total) << i;
        EXPECT_EQ(f.channel, 2);
        if (f.type == 0) {
            ++audioFrames;
            EXPECT_EQ(f.codec, "G711");
            EXPECT_EQ(f.rate, 8000);
            EXPECT_EQ(f.bits, 8);
            EXPECT_EQ(f.channels, 1);
            ASSERT_EQ(f.data.size(), 320u);
            // Audio comes as 320 bytes per 40 ms, so the frame at ts 120 must equal bytes 960 to
            // 1279 of the audio file (120 / 40 * 320 = 960).
            EXPECT_EQ(f.data, alaw.substr(f.ts / 40 * 320, 320)) << f.ts;
            continue;
        }
        EXPECT_EQ(f.codec, "H264");
        EXPECT_EQ(f.width, 176);
        EXPECT_EQ(f.height, 144);
        EXPECT_EQ(f.rate, 25);
        // At 40 ms a frame, a ts divisible by 1000 falls on frames 0, 25, 50 and so on; those must
        // be type 1 and all others type 2.
        EXPECT_EQ(f.type, nextTs % 1000 == 0 ? 1 : 2) << f.ts;  // a key frame every 25
        EXPECT_EQ(f.ts, nextTs);
        nextTs += 40;
        videoBytes += f.data;
    }
    // The video frames joined in order must equal the clip byte for byte, so no access unit is
    // lost, split or reordered.
    EXPECT_EQ(videoBytes, clip);
    EXPECT_GE(audioFrames, 30u);
    const Frame &end = frames.back();
    EXPECT_EQ(end.type, 4);
    // The end frame carries eight fixed bytes and no codec, which WriteFrames stored as "-".
    EXPECT_EQ(end.data, std::string("\0\0\0\1\0\0\0\0", 8));
    EXPECT_EQ(end.codec, "-");
}

TEST_F(PlaybackE2E, RacingStopsSendOneStopAndTheClientPlaysAgain)
{
    CMS_REQUIRE_NETNS();
    MakeMedia();
    NetnsGroup g(2);
    ASSERT_TRUE(g.ok()) << g.error();
    ASSERT_NE(StartRecorder(g, 0), nullptr) << ReadFile(dir.File("recorder.out"));
    Subprocess *cli = StartClient(g, "stoprace");
    ASSERT_NE(cli, nullptr);
    ASSERT_TRUE(cli->Wait(150000)) << ReadFile(dir.File("client.out"));
    const std::string out = ReadFile(dir.File("client.out"));
    const std::string log = ReadFile(dir.File("recorder.log"));
    ASSERT_TRUE(Contains(out, "DONE")) << out << log;
    for (int round = 0; round < 2; ++round) {
        std::string r = std::to_string(round);
        EXPECT_TRUE(Contains(out, "PLAY" + r + "=0\n")) << out;
        EXPECT_TRUE(Contains(out, "RESULTS" + r + "=000\n")) << out;
        EXPECT_TRUE(Contains(out, "STATE" + r + "=3\n")) << out;
        EXPECT_TRUE(Contains(out, "LOCK_FREE" + r + "=1\n")) << out;
    }
    const std::string stop = "0x31A 020000000100000000000000000000000000000000000000";
    std::vector<std::string> logged = Logged(log);
    // Three concurrent stops in each round must reach the recorder as a single stop, so two rounds
    // log exactly two.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), stop), 2) << log;
    // Each stop closed its session: two sessions were listened for.
    std::string recOut = ReadFile(dir.File("recorder.out"));
    EXPECT_EQ(devtest::CountOf(recOut, "LISTEN"), 2u) << recOut;
}

TEST_F(PlaybackE2E, PeerCloseEndsTheThreadsAndFreesTheLock)
{
    CMS_REQUIRE_NETNS();
    MakeMedia();
    NetnsGroup g(2);
    ASSERT_TRUE(g.ok()) << g.error();
    Subprocess *rec = StartRecorder(g, 0);
    ASSERT_NE(rec, nullptr) << ReadFile(dir.File("recorder.out"));
    Subprocess *cli = StartClient(g, "peerclose");
    ASSERT_NE(cli, nullptr);
    // The recorder is killed only once the client has received at least five video frames.
    ASSERT_TRUE(WaitText(dir.File("client.out"), "STREAMING", 60000)) << ReadFile(dir.File("client.out"));
    rec->Kill(SIGTERM, 5000);
    ASSERT_TRUE(cli->Wait(150000)) << ReadFile(dir.File("client.out"));
    const std::string out = ReadFile(dir.File("client.out"));
    ASSERT_TRUE(Contains(out, "DONE")) << out;
    EXPECT_TRUE(Contains(out, "PLAY=0\n")) << out;
    EXPECT_TRUE(Contains(out, "STOPPED=1\n")) << out;
    EXPECT_TRUE(Contains(out, "LOCK_FREE=1\n")) << out;
    // A closed peer gives no end-of-play frame.
    EXPECT_TRUE(Contains(out, "END_FRAMES=0\n")) << out;
    // The close is reported, and both receive threads have ended.
    EXPECT_TRUE(Contains(out, "onPlayBackSessionStatusCB:")) << out;
    EXPECT_TRUE(Contains(out, "[thread_ReceiveVideo] thread exit")) << out;
    EXPECT_TRUE(Contains(out, "[thread_ReceiveAudio] thread exit")) << out;
}

}  // namespace

// Runs ChildMain when the child flag is given and the tests otherwise; the tests relaunch this
// binary through g_self.
int main(int argc, char **argv) { return devtest::ChildOrTests(argc, argv, "--play-client", ChildMain, g_self); }
