// Search and forward play through the service: the routes, the paced
// delivery on /remoteplay against the recorder's clip, speed, pause,
// continue, stop, the end of play, group play, a browser player, recording
// what plays, and a recorder that goes away.

#include <signal.h>

#include <algorithm>
#include <numeric>

#include "browser_support.h"
#include "playback_fixture.h"

using namespace playtest;

namespace {

std::vector<const Frame *> VideoOf(const std::vector<Frame> &frames)
{
    std::vector<const Frame *> v;
    for (const Frame &f : frames)
        if (f.type == 1 || f.type == 2) v.push_back(&f);
    return v;
}

class SearchAndPlay : public PlaybackService {
protected:
    std::string Records() override
    {
        return "0 2026-12-10 10:00:00 8 0\n"
               "0 2026-12-10 11:00:00 4 1\n"
               "0 2026-12-10 12:00:00 4 0\n"
               "1 2026-12-10 10:00:00 5 0\n"
               "2 2026-12-10 10:00:00 6 0\n"
               "3 2026-12-10 10:00:00 7 0\n";
    }

    // The video of a play from the start of a recording of `seconds`: the
    // clip's units in order from one of its key frames to the last frame,
    // then the recorder's end of play.
    void CheckWholePlay(const std::vector<Frame> &frames, int seconds, const char *what)
    {
        SCOPED_TRACE(what);
        std::vector<const Frame *> video = VideoOf(frames);
        ASSERT_FALSE(video.empty());
        const size_t total = (size_t)seconds * kFps;
        size_t first = ClipIndex(video[0]->sha1);
        ASSERT_LT(first, clip.size());
        EXPECT_TRUE(key[first]);
        EXPECT_EQ(video[0]->type, 1);
        // From the first frame: the play's first player sees it from its start.
        ASSERT_EQ(video.size(), total);
        const size_t k0 = 0;
        for (size_t i = 0; i < video.size(); ++i) {
            ASSERT_EQ(video[i]->sha1, clip[(k0 + i) % clip.size()]) << "frame " << k0 + i;
            ASSERT_EQ(video[i]->type, key[(k0 + i) % clip.size()] ? 1 : 2);
            ASSERT_EQ(video[i]->enc, "H264");
            ASSERT_EQ(video[i]->width, 176);
            ASSERT_EQ(video[i]->height, 144);
        }
        // The end frame: the recorder's 8-byte notice.
        ASSERT_EQ(frames.back().type, 4);
        EXPECT_EQ(frames.back().head, "0000000100000000");
        size_t audio = 0;
        for (const Frame &f : frames) {
            if (f.type != 0) continue;
            ++audio;
            EXPECT_EQ(f.enc, "G711");
            EXPECT_EQ(f.fps, 8000);
            EXPECT_EQ(f.len, (long)kAudioChunk);
        }
        EXPECT_GT(audio, 0u);
    }
};

TEST_F(SearchAndPlay, SearchListsTheRecordsWithTheTypeFilter)
{
    struct Case {
        int type;
        std::vector<std::string> starts;
        std::vector<int> types;
    } cases[] = {
        {15, {"2026-12-10 10:00:00", "2026-12-10 11:00:00", "2026-12-10 12:00:00"}, {1, 2, 1}},
        {1, {"2026-12-10 10:00:00", "2026-12-10 12:00:00"}, {1, 1}},
        {2, {"2026-12-10 11:00:00"}, {2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        std::string a = Search(Channels({1}), c.type, 0);
        cJSON *j = cJSON_Parse(a.c_str());
        ASSERT_NE(j, nullptr) << a;
        cJSON *files = cJSON_GetObjectItem(cJSON_GetObjectItem(j, "Result"), "files");
        ASSERT_EQ(cJSON_GetArraySize(files), (int)c.starts.size()) << a;
        for (size_t i = 0; i < c.starts.size(); ++i) {
            cJSON *f = cJSON_GetArrayItem(files, (int)i);
            EXPECT_EQ(cJSON_GetObjectItem(f, "channelnum")->valueint, 1);
            EXPECT_EQ(cJSON_GetObjectItem(f, "types")->valueint, c.types[i]);
            EXPECT_EQ(std::string(cJSON_GetObjectItem(f, "start")->valuestring), c.starts[i]);
        }
        cJSON_Delete(j);
    }
    // Another channel's list, and a day without recordings: the recorder
    // answers an empty list (not a list that never came).
    std::string ch3 = Search(Channels({3}), 15, 0);
    EXPECT_TRUE(Contains(ch3, "\"channelnum\":\t3")) << ch3;
    std::string none = Search(Channels({1}), 15, 0, "2026-12-11");
    EXPECT_TRUE(Contains(none, "\"files\":\t[]")) << none;
    EXPECT_TRUE(Contains(none, "\"total\":\t0")) << none;

    // Refused bodies: a type that is no filter, a channel out of range, the
    // connection keys missing.
    const std::string k503 = "HTTP/1.0 503";
    std::string out;
    g->Run(1,
           {"curl", "-s", "-i", "--max-time", "10", "--data-binary",
            "{" + Keys() + ",\"channel\":[\"1\"],\"date\":\"2026-12-10\",\"type\":3,\"mode\":0,\"index\":0}",
            "http://127.0.0.1:53891/remotevideo"},
           &out, 20000);
    EXPECT_TRUE(Contains(out, k503)) << out;
    g->Run(1,
           {"curl", "-s", "-i", "--max-time", "10", "--data-binary",
            "{" + Keys() +
                ",\"channel\":[\"0\"],\"date\":\"2026-12-10\",\"start\":\"10:00:00\","
                "\"end\":\"10:00:08\",\"mode\":0}",
            "http://127.0.0.1:53891/remoteplay"},
           &out, 20000);
    EXPECT_TRUE(Contains(out, k503)) << out;
    g->Run(1,
           {"curl", "-s", "-i", "--max-time", "10", "--data-binary",
            "{\"dev_id\":\"nvr\",\"channel\":[\"1\"],\"date\":\"2026-12-10\",\"start\":\"10:00:00\","
            "\"end\":\"10:00:08\",\"mode\":1}:",
            "http://127.0.0.1:53891/remoteplay"},
           &out, 20000);
    EXPECT_TRUE(Contains(out, k503)) << out;
    // No playback client for that device.
    EXPECT_EQ(post("/playaction", "{\"dev_id\":\"other\",\"channel\":[\"1\"],\"action\":1,\"speed\":1,"
                                  "\"mode\":0}"),
              kFail);
}

// One play of channel 1 from 10:00:00: frames paced by their stamps, slower
// and faster on request, nothing while paused, every frame of the recording
// in order, the end of play, and the stop ending the session.
TEST_F(SearchAndPlay, ForwardPlayPacedByteExactWithSpeedPauseAndEnd)
{
    ASSERT_TRUE(Contains(Search(Channels({1}), 15, 0), "10:00:00"));
    ASSERT_EQ(Play(Channels({1}), "10:00:00", "10:00:08", 0), kOk);
    // 1x for 15 frames, a pause of 1.5 s in which 1/4x is set, 1/4x to the
    // 35th received, then 4x to the end. The pause makes a clean start: what
    // comes after its continue left the service after it.
    const std::string plan =
        std::string("\"dev\":\"") + kDev + "\",\"channel\":\"1\",\"mode\":0,\"ends\":1,\"maxMs\":60000," +
        "\"closeAtEnd\":false,\"actions\":[" +
        "{\"atVideo\":15,\"path\":\"/playaction\",\"body\":" + ActionBody(1, 1, 1, 0) + ",\"waitMs\":1500}," +
        "{\"atVideo\":15,\"path\":\"/playaction\",\"body\":" + ActionBody(1, 4, 4, 0) + "}," +
        "{\"atVideo\":15,\"path\":\"/playaction\",\"body\":" + ActionBody(1, 0, 1, 0) + "}," +
        "{\"atVideo\":35,\"path\":\"/playaction\",\"body\":" + ActionBody(1, 3, 4, 0) + "}]";
    Subprocess *player = Player("player.out", plan);
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(WaitFor([&] { return PlayerOut("player.out").done == "ends"; }, 60000))
        << ReadFile(dir.File("player.out")).substr(0, 3000) << recorderLog();
    PlayerLog log = PlayerOut("player.out");
    std::vector<Frame> frames = Frames(log.msgs);
    CheckWholePlay(frames, 8, "channel 1");
    ASSERT_EQ(log.actions.size(), 4u);
    for (size_t i = 0; i < log.actions.size(); ++i)
        EXPECT_EQ(log.actions[i].reply, kOk) << "action " << i << "\n" << ServiceLogTail() << recorderLog();

    // Decided on counts and lower bounds only: a loaded machine delays
    // pictures and stretches gaps, it never brings a picture early.
    const double pausedAt = log.actions[0].at, continuedAt = log.actions[2].sent;
    auto pictures = [&](double from, double to, double *last) {
        size_t n = 0;
        for (const Frame *f : VideoOf(frames)) {
            if (f->at <= from || f->at > to) continue;
            *last = f->at;
            ++n;
        }
        return n;
    };
    // The pause holds the play: what still arrives was on its way; 1.5 s
    // of play would bring 37 pictures.
    double last = 0;
    EXPECT_GE(continuedAt - pausedAt, 1400);
    EXPECT_LT(pictures(pausedAt, continuedAt, &last), 18u) << "the pause did not hold the play";
    // Paced: each picture leaves the service its recorded 40 ms gap, scaled
    // by the speed, after the one before; the first after the continue may
    // be due at once. A quarter off for milliseconds rounded.
    auto paced = [&](const char *what, double to, double gapMs, size_t least) {
        SCOPED_TRACE(what);
        double end = continuedAt;
        size_t n = pictures(continuedAt, to, &end);
        ASSERT_GE(n, least) << "too few pictures to judge the pace";
        EXPECT_GE(end - continuedAt, (n - 2) * gapMs * 0.75) << n << " pictures in " << end - continuedAt << " ms";
    };
    paced("1/4x", log.actions[3].sent, 160, 6);  // at 1x a quarter of the time
    paced("to the end", 1e18, 10, 100);          // unpaced, they come at once

    // Stop: the session ends, the recorder was told once.
    EXPECT_EQ(Action(1, 2, 1, 0), kOk);
    ASSERT_TRUE(player->Wait(30000));
    EXPECT_TRUE(PlayerOut("player.out").closed);
    std::vector<std::string> cmds = PlayCommands(recorderLog());
    EXPECT_EQ(cmds.front(), "16 0 10:00:00");
    // The recorder ended its play by itself: the service stopped it after
    // the end of play; pause and continue reached it in between.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "1 0"), 1) << ::testing::PrintToString(cmds);
}

// A playback client serves the account its device accepted: a search or a
// play that names the device with another password gets nothing of that
// session, and a client whose login the device refused (a mistyped
// password) gives way to the right account.
TEST_F(SearchAndPlay, APlaybackClientServesOnlyTheAccountItsDeviceAccepted)
{
    auto with = [](std::string body, const std::string &pwd, const std::string &devId = kDev) {
        const std::string right = std::string("\"pwd\":\"") + kPassword + "\"";
        body.replace(body.find(right), right.size(), "\"pwd\":\"" + pwd + "\"");
        const std::string dev = std::string("\"dev_id\":\"") + kDev + "\"";
        body.replace(body.find(dev), dev.size(), "\"dev_id\":\"" + devId + "\"");
        return body;
    };
    const std::string search =
        "{" + Keys() + ",\"channel\":" + Channels({1}) + ",\"date\":\"2026-12-10\",\"type\":15,\"mode\":0,\"index\":0}";
    const std::string play = "{" + Keys() + ",\"channel\":" + Channels({1}) +
                             ",\"date\":\"2026-12-10\",\"start\":\"10:00:00\",\"end\":\"10:00:08\",\"mode\":0}";

    std::string a = post("/remotevideo", search);
    ASSERT_TRUE(Contains(a, "10:00:00")) << a;
    for (const char *pwd : {"wrong", "", "rec-Svc_Pa55wor", "rec-Svc_Pa55wordx"}) {
        SCOPED_TRACE(pwd);
        a = post("/remotevideo", with(search, pwd));
        EXPECT_FALSE(Contains(a, "10:00:00")) << "a forged search rode the accepted login: " << a;
        EXPECT_EQ(post("/remoteplay", with(play, pwd)), kFail);
    }
    EXPECT_TRUE(PlayCommands(recorderLog()).empty()) << "a forged play reached the recorder";
    EXPECT_EQ(post("/remoteplay", play), kOk);
    EXPECT_EQ(Action(1, 2, 1, 0), kOk);

    // Another key of the service for the same recorder, first asked with a
    // mistyped password.
    a = post("/remotevideo", with(search, "mistyped", "nvr-b"));
    EXPECT_FALSE(Contains(a, "10:00:00")) << a;
    a = post("/remotevideo", with(search, kPassword, "nvr-b"));
    EXPECT_TRUE(Contains(a, "10:00:00")) << "the right account stays refused after a mistyped one: " << a;
}

TEST_F(SearchAndPlay, GroupPlayOfFourChannels)
{
    // Five listed: the first four play, each into a buffer of its own.
    ASSERT_EQ(Play(Channels({1, 2, 3, 4, 5}), "10:00:00", "10:00:08", 0), kOk);
    // Delivered at eight times the recorded pace.
    ASSERT_EQ(Action(1, 3, 8, 0), kOk);
    std::vector<Subprocess *> players;
    for (int ch = 1; ch <= 5; ++ch) {
        std::string plan = std::string("\"dev\":\"") + kDev + "\",\"channel\":\"" + std::to_string(ch) +
                           "\",\"mode\":0,\"ends\":1,\"maxMs\":" + (ch == 5 ? "5000" : "60000");
        players.push_back(Player("group" + std::to_string(ch) + ".out", plan));
        ASSERT_NE(players.back(), nullptr);
    }
    for (Subprocess *p : players) ASSERT_TRUE(p->Wait(70000));
    const int seconds[] = {8, 5, 6, 7};
    for (int ch = 1; ch <= 4; ++ch) {
        PlayerLog log = PlayerOut("group" + std::to_string(ch) + ".out");
        EXPECT_EQ(log.done, "ends") << ch;
        CheckWholePlay(Frames(log.msgs), seconds[ch - 1], ("channel " + std::to_string(ch)).c_str());
    }
    // The fifth channel was listed but not played: its player got nothing.
    EXPECT_TRUE(PlayerOut("group5.out").msgs.empty());
    std::vector<std::string> cmds = PlayCommands(recorderLog());
    ASSERT_GE(cmds.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 4),
              (std::vector<std::string>{"16 0 10:00:00", "16 1 10:00:00", "16 2 10:00:00", "16 3 10:00:00"}));
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "16 4 10:00:00"), 0);
    EXPECT_EQ(Action(1, 2, 1, 0), kOk);
}

TEST_F(SearchAndPlay, BrowserPlaysARecordingInOrder)
{
    std::string chromium = browsertest::findChromium();
    if (chromium.empty()) {
        if (getenv("CI")) FAIL() << "chromium is not installed; this test must run in CI";
        GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
    }
    ASSERT_EQ(Play(Channels({2}), "10:00:00", "10:00:05", 0), kOk);
    ASSERT_EQ(Action(2, 3, 4, 0), kOk);
    std::unique_ptr<browsertest::PageServer> pages;
    std::unique_ptr<browsertest::ChromiumRun> browser;
    ASSERT_TRUE(InNamespace(g->Name(1), [&] {
        pages = std::make_unique<browsertest::PageServer>(browsertest::readFile(PLAY_PAGE));
        if (pages->port() == 0) return;
        browser =
            std::make_unique<browsertest::ChromiumRun>(chromium, "http://127.0.0.1:" + std::to_string(pages->port()) +
                                                                     "/?ws=53893&dev=" + kDev + "&channel=2&mode=0");
    }));
    ASSERT_TRUE(browser && browser->started());
    std::string body = pages->waitResult(60000);
    std::string browserLog = browser->logTail();
    browser.reset();
    pages.reset();
    ASSERT_FALSE(body.empty()) << "the page posted no result\n" << browserLog;
    cJSON *j = cJSON_Parse(body.c_str());
    ASSERT_NE(j, nullptr) << body.substr(0, 500);
    EXPECT_STREQ(cJSON_GetObjectItem(j, "why")->valuestring, "ends") << body.substr(0, 500);
    std::vector<Msg> msgs;
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, cJSON_GetObjectItem(j, "msgs"))
    {
        Msg x;
        auto str = [m](const char *k) {
            const cJSON *it = cJSON_GetObjectItem(m, k);
            return cJSON_IsString(it) ? std::string(it->valuestring) : std::string();
        };
        auto num = [m](const char *k) {
            const cJSON *it = cJSON_GetObjectItem(m, k);
            return cJSON_IsNumber(it) ? (long)it->valuedouble : -1L;
        };
        x.kind = str("kind");
        x.frametype = num("frametype");
        x.framesize = num("framesize");
        x.width = num("width");
        x.height = num("height");
        x.fps = num("fps");
        x.len = num("len");
        x.enc = str("enc");
        x.head = str("head");
        x.sha1 = str("sha1");
        x.bad = str("bad");
        msgs.push_back(x);
    }
    cJSON_Delete(j);
    CheckWholePlay(Frames(msgs), 5, "chromium");
}

// A stalled player holds its session while the played stream is recorded:
// the recording gets every frame, so the device side never waited for the
// player. The file plays, and /localvideo lists it.
class RecordWhilePlaying : public PlaybackService {
protected:
    // Larger frames, so that the stalled player's socket fills up.
    std::string ClipBitrate() override { return "3M"; }
};

TEST_F(RecordWhilePlaying, StalledPlayerRecordingAndLocalList)
{
    const std::string folder = dir.File("recordings");
    ASSERT_EQ(post("/recordconfig", "{\"savepath\":\"" + folder + "\"}"), kOk);
    // The search makes the playback client; the recording waits in it for
    // the play's first key frame.
    ASSERT_TRUE(Contains(Search(Channels({1}), 15, 0), "10:00:00"));
    ASSERT_EQ(
        post("/record", std::string("{\"dev_id\":\"") + kDev + "\",\"channel\":\"1\",\"stream_type\":1,\"action\":0}"),
        kOk);
    ASSERT_EQ(Play(Channels({1}), "10:00:00", "10:00:08", 0), kOk);
    // The player stops reading at once.
    SpawnOptions v;
    v.argv = {"/usr/bin/node", WS_CLIENT_JS, "steps", "ws://127.0.0.1:53893/remoteplay",
              std::string(R"([{"send":"{\"dev_id\":\"nvr\",\"channel\":\"1\",\"mode\":0}"},{"pause":true},)") +
                  R"({"wait":60000}])"};
    v.env = {"NODE_PATH=/usr/share/nodejs"};
    v.stdout_path = v.stderr_path = dir.File("stalled.out");
    Subprocess *stalled = g->Spawn(1, v);
    ASSERT_NE(stalled, nullptr);
    auto queued = [&] { return svctest::SendQueueBytes(*g, 1, 53893); };
    ASSERT_TRUE(WaitFor([&] { return queued() > 16384; }, 30000)) << ReadFile(dir.File("stalled.out"));
    // Meanwhile the recorder played everything to its end.
    ASSERT_TRUE(WaitFor([&] { return Contains(ReadFile(dir.File("recorder.out")), "PLAYED"); }, 30000));
    ASSERT_TRUE(
        WaitFor([&] { return Contains(ReadFile(dir.File("service.out")), "AVIOCTRL_RECORD_PLAY_END"); }, 30000));
    ASSERT_EQ(
        post("/record", std::string("{\"dev_id\":\"") + kDev + "\",\"channel\":\"1\",\"stream_type\":1,\"action\":1}"),
        kOk);
    stalled->Kill(SIGKILL);

    std::string list = post(
        "/localvideo", "{\"date\":\"" + [] {
            char d[16];
            time_t now = time(nullptr);
            struct tm t {};
            localtime_r(&now, &t);
            strftime(d, sizeof d, "%Y-%m-%d", &t);
            return std::string(d);
        }() + "\",\"type\":15}");
    cJSON *j = cJSON_Parse(list.c_str());
    ASSERT_NE(j, nullptr) << list;
    cJSON *files = cJSON_GetObjectItem(cJSON_GetObjectItem(j, "Result"), "files");
    ASSERT_EQ(cJSON_GetArraySize(files), 1) << list;
    std::string path = cJSON_GetObjectItem(cJSON_GetArrayItem(files, 0), "file")->valuestring;
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(files, 0), "channelnum")->valueint, 1);
    cJSON_Delete(j);
    EXPECT_EQ(path.rfind(folder + "/PB_nvr_1_", 0), 0u) << path;
    EXPECT_EQ(post("/localvideo", "{\"date\":\"2001-01-01\",\"type\":15}"), "{\"files\":1}");

    std::string out;
    EXPECT_EQ(cms::test::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"},
                                    cms::test::kCommandLimitMs, &out),
              0)
        << out;
    const std::string copied = dir.File("recorded.h264");
    ASSERT_EQ(cms::test::RunCommand(
                  {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-c", "copy", "-f", "h264", copied},
                  cms::test::kCommandLimitMs, &out),
              0)
        << out;
    std::string all;
    for (const std::string &u : clipBytes) all += u;
    EXPECT_TRUE(ReadFile(copied) == all) << "the recorded video is not the recorder's clip";
}

// The recorder goes away during a play: the player's session ends, the
// playback lock is free again, and a new play works once it is back.
TEST_F(SearchAndPlay, RecorderGoneEndsThePlayAndANewPlayWorks)
{
    // A recorder that goes quiet after 50 of the recording's 200 frames, so
    // that it goes away in the middle of the play however slow the player.
    recorder->Kill(SIGTERM, 5000);
    StartRecorder({"--hold-after", "50"});
    ASSERT_NE(recorder, nullptr);
    ASSERT_EQ(Play(Channels({1}), "10:00:00", "10:00:08", 0), kOk);
    std::string plan = std::string("\"dev\":\"") + kDev + "\",\"channel\":\"1\",\"mode\":0,\"ends\":1," +
                       "\"maxMs\":60000,\"closeAtEnd\":false";
    Subprocess *player = Player("gone.out", plan);
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(WaitFor([&] { return VideoOf(Frames(PlayerOut("gone.out").msgs)).size() >= 5; }, 30000));
    ASSERT_TRUE(WaitFor([&] { return Contains(ReadFile(dir.File("recorder.out")), "HELD 50"); }, 30000));
    recorder->Kill(SIGTERM, 5000);
    ASSERT_TRUE(player->Wait(40000)) << ReadFile(dir.File("gone.out")).substr(0, 2000);
    PlayerLog log = PlayerOut("gone.out");
    EXPECT_TRUE(log.closed);
    EXPECT_NE(log.done, "ends") << "the play reached its end before the recorder went";

    StartRecorder();
    ASSERT_NE(recorder, nullptr);
    ASSERT_EQ(Play(Channels({1}), "10:00:00", "10:00:04", 0), kOk);
    ASSERT_EQ(Action(1, 3, 8, 0), kOk);
    Subprocess *again = Player("again.out", std::string("\"dev\":\"") + kDev +
                                                "\",\"channel\":\"1\",\"mode\":0,\"ends\":1,\"maxMs\":40000");
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(again->Wait(50000));
    EXPECT_EQ(PlayerOut("again.out").done, "ends");
    CheckWholePlay(Frames(PlayerOut("again.out").msgs), 8, "after the recorder came back");
}

}  // namespace
