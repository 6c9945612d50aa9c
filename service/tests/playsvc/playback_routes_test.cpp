// Playback pieces in process: the windows of backwards play and the wait for
// a window's first frame, the backup event text, the message session and its
// reused slot, and the playback routes' refusals and answers that need no
// device.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "AviFile.h"
#include "CLog.h"
#include "CWebServer.h"
#include "DeviceMgr.h"
#include "MediaBuffer.h"
#include "MediaMessages.h"
#include "RemotePlayback.h"
#include "TimeFormat.h"
#include "WSServer.h"
#include "PelkDeviceApi.h"
#include "http_test_client.h"
#include "scripted_recorder.h"
#include "ws_test_support.h"

namespace {

// Every time in these tests falls on one day, so windows and records can be written as clock times
// and compared as the service's integer times.
int64_t At(const char *hms) { return FormatTimeC2I((std::string("2026-12-10 ") + hms).c_str(), 1); }

VideoRecordInfo Rec(const char *from, const char *to) { return {At(from), At(to)}; }

// Renders windows as "start-end" offsets from 10:00:00, space separated, so three windows read as
// "25-40 10-25 0-10"; an empty list gives an empty string.
std::string Show(const std::vector<VideoRecordInfo> &w)
{
    std::string s;
    char b[64];
    for (const VideoRecordInfo &r : w) {
        // The separator goes only before the second and later windows, so the text never starts
        // with a space.
        snprintf(b, sizeof b, "%s%lld-%lld", s.empty() ? "" : " ", (long long)(r.start - At("10:00:00")),
                 (long long)(r.end - At("10:00:00")));
        s += b;
    }
    return s;
}

// The cases show windows of at most 15 s, walked from the range's end towards its start and
// clipped to the records. In the gap case the range is 0-60 with records 0-20 and 40-50: the first
// window is 40-50, the gap 20-40 is skipped, then 5-20 and the 5 s left over, 0-5.
TEST(BackWindows, FromTheEndTowardsTheStartOverTheRecords)
{
    struct Case {
        const char *what;
        const char *from, *to;
        std::vector<VideoRecordInfo> records;
        const char *windows;  // seconds after 10:00:00
    } cases[] = {
        {"no list: the whole range", "10:00:00", "10:00:40", {}, "25-40 10-25 0-10"},
        {"one record over the range", "10:00:00", "10:00:30", {Rec("09:00:00", "23:59:59")}, "15-30 0-15"},
        {"a gap is skipped",
         "10:00:00",
         "10:01:00",
         {Rec("10:00:00", "10:00:20"), Rec("10:00:40", "10:00:50")},
         "40-50 5-20 0-5"},
        {"the record starts inside the range", "10:00:00", "10:00:30", {Rec("10:00:20", "10:05:00")}, "20-30"},
        {"nothing recorded in the range ends the walk", "10:00:00", "10:00:30", {Rec("11:00:00", "11:10:00")}, ""},
        {"a record that ends before the range", "10:00:00", "10:00:30", {Rec("09:00:00", "09:30:00")}, ""},
        {"an empty range", "10:00:30", "10:00:30", {}, ""},
        {"a range shorter than a window", "10:00:00", "10:00:07", {}, "0-7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Show(RemotePlayback::BackWindows(At(c.from), At(c.to), c.records)), c.windows);
    }
    // A day of windows is walked to its start.
    std::vector<VideoRecordInfo> day = RemotePlayback::BackWindows(At("00:00:00"), At("23:59:59"), {});
    // 23:59:59 is 86399 s after midnight: 5759 full 15 s windows plus one of 14 s gives 5760, and
    // the last of them must reach 00:00:00.
    ASSERT_EQ(day.size(), 5760u);
    EXPECT_EQ(day.back().start, At("00:00:00"));
}

// A window's wait for its first frame starts once the device plays: the
// connection and the play command have bounds of their own. A play command
// answered later than that wait (10 s) still plays the window rather than
// closing it empty at once and walking on without its frames.
TEST(BackwardsWindow, ASlowStartStillPlaysTheWindow)
{
    // The scripted recorder is one shared object, so it is reset to drop any script and queued
    // frames an earlier test left.
    ScriptedRecorder &rec = ScriptedRecorder::Get();
    rec.Reset();
    // Only a 0x31A send whose command byte is 16 is held back: the same byte PlayCommands reads as
    // a start. The 11 s delay runs past the window's 10 s first-frame wait, and only then is the
    // play answered.
    rec.onSend = [&rec](int av, unsigned int type, const std::vector<uint8_t> &p) {
        if (type != 0x31A || p.size() < 8 || p[4] != 16) return;
        std::this_thread::sleep_for(std::chrono::seconds(11));  // within the answer's 25 s
        rec.Answer(av, rec.playAnswerType, rec.playAnswer);
    };
    auto *play = new RemotePlayback();
    ASSERT_EQ(play->init("d", 0, 0, 1, nullptr), 0);
    play->setDeviceHostInfo("", 0, "UIDUIDUIDUIDUIDUIDUI");
    play->setUserVerifyInfo("admin", "p");
    play->SetPlaySpeed(1, 100);
    const int8_t channels[] = {0};
    // One channel over ten seconds, so the whole range fits in a single window.
    ASSERT_EQ(play->GroupPlayEx(channels, 1, 0, At("10:00:00"), At("10:00:10")), 0);
    // The device's frames come once it plays.
    const uint32_t picture = (176u << 16) | 144u;
    // One key frame at 1000, then the loop adds 1040, 1080 and 1120 (the next step, 1160, fails
    // the bound), then the end of play.
    rec.QueueVideo(VideoFrame(64, 78, 1, picture, 1000));
    for (uint32_t ts = 1040; ts < 1160; ts += 40) rec.QueueVideo(VideoFrame(64, 78, 0, picture, ts));
    rec.QueueVideo(PlayEndFrame());

    // What the viewer reads: the window's pictures, up to its closing marker.
    std::vector<std::pair<int, uint64_t>> pictures;  // type, time stamp
    bool closed = false;
    int written = 0;
    PlaybackChannel *e = play->lockChannel(0);
    ASSERT_NE(e, nullptr);
    // The reader index is taken once and rewound under the channel lock, so frames written before
    // the loop starts are still read.
    const int reader = GetReadIndex(e->buffer);
    RewindReader(e->buffer, reader);
    play->unlockChannel(e);
    // Each empty round sleeps 10 ms, so 3000 rounds bound a hang to about 30 s.
    for (int round = 0; round < 3000 && !closed; ++round) {  // a hang ends after 30 s
        int rc = -1;
        e = play->lockChannel(0);
        if (e && e->buffer) {
            uint8_t *data = nullptr;
            unsigned size = 1 << 16;
            int type = 0, x[5] = {};
            uint64_t ts = 0;
            char codec[8] = {};
            // Each read is followed by unlockRead for the same reader, before the channel lock is
            // released.
            rc = ReadBuffer(e->buffer, &data, &size, &type, &ts, &x[0], &x[1], &x[2], &x[3], &x[4], reader, codec);
            unlockRead(e->buffer, reader);
            if (rc == 0 && (type == 1 || type == 2)) pictures.emplace_back(type, ts);
            // A type 4 record with codec text "BackPla" is the window's closing marker; pictures
            // are types 1 (key) and 2.
            if (rc == 0 && type == 4 && std::string(codec) == "BackPla") closed = true;
            written = GetWriteCount(e->buffer);
        }
        if (e) play->unlockChannel(e);
        // The loop sleeps only when nothing was read, so a backlog drains without delay.
        if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(closed) << "no closing marker read; " << written << " records written";
    // The key frame must come first as type 1 and the three others as type 2, with their time
    // stamps unchanged, showing the slow start lost no frame.
    EXPECT_EQ(pictures, (std::vector<std::pair<int, uint64_t>>{{1, 1000}, {2, 1040}, {2, 1080}, {2, 1120}}));
    EXPECT_EQ(play->GroupStop(), 0);
    play->Release();
    // The device API is cleared so the next test does not run against this one's scripted device.
    PelkSetDeviceApi(nullptr);
}

// The expected text is cJSON's formatted print: a tab after each colon and each nesting level
// indented by one more tab.
TEST(BackupProgressEvent, IsCJsonsFormattedPrint)
{
    EXPECT_EQ(
        renderBackupProgress(7, 42),
        "{\n\t\"msgtype\":\t\"backup_progress\",\n\t\"msg\":\t{\n\t\t\"index\":\t7,\n\t\t\"progress\":\t42\n\t}\n}");
}

// A message session whose connection has gone gets nothing, also when its
// slot serves a new connection by then; the device hears of the end.
class EndRecordingDevice : public wstest::TestStreamDevice {
public:
    // Called from the server's session threads, so the list is only touched under the device's
    // lock.
    void OnSessionEnd(void *session) override
    {
        std::lock_guard<std::mutex> g(lock);
        ended.push_back(session);
    }
    std::vector<void *> ended;
};

TEST(MessageSession, EventsNeverGoToAReusedSlot)
{
    EndRecordingDevice dev;
    WSServer server;
    ASSERT_TRUE(server.WSInit(&dev, 0));
    // Upgrades to /msgsocket, expects a 101 answer, then sends a text frame (opcode 1) that asks
    // for the message socket.
    auto attach = [&](wstest::RawClient &c) {
        c.sendBytes(wstest::upgradeRequest("/msgsocket"));
        EXPECT_NE(c.readAnswer().find("101"), std::string::npos);
        c.sendBytes(wstest::clientFrame(1, "{\"msgsocket\":\"1\"}"));
    };
    wstest::RawClient a(server.Port());
    attach(a);
    ASSERT_TRUE(wstest::waitFor([&] { return dev.attachCount() == 1; }));
    auto *first = static_cast<WSSession *>(dev.attaches[0].session);
    // The generation is taken while the first connection owns the slot; SendTextIfCurrent sends
    // only while it still matches.
    const uint64_t firstGen = first->Generation();
    int op = 0;
    std::string text;
    ASSERT_EQ(first->SendTextIfCurrent(firstGen, "one", 3), 0);
    ASSERT_TRUE(a.readFrame(&op, &text));
    EXPECT_EQ(text, "one");

    // Opcode 8 is a close frame, which ends the first connection and, through the server, its
    // session.
    a.sendBytes(wstest::clientFrame(8, ""));
    ASSERT_TRUE(a.waitClosed());
    ASSERT_TRUE(wstest::waitFor([&] {
        std::lock_guard<std::mutex> g(dev.lock);
        return dev.ended.size() == 1;
    }));
    // The device must be told of the end with the same session pointer that was attached.
    EXPECT_EQ(dev.ended[0], first);
    // The slot is free only once its thread has finished, a moment after the
    // end was reported.
    ASSERT_TRUE(wstest::waitFor([&] { return server.ActiveSessions() == 0; }));

    wstest::RawClient b(server.Port());
    attach(b);
    ASSERT_TRUE(wstest::waitFor([&] { return dev.attachCount() == 2; }));
    // Without reuse the stale-generation check below would prove nothing, so a new slot fails the
    // test here.
    ASSERT_EQ(dev.attaches[1].session, first) << "the slot was not reused";
    // The old generation is refused with -1 even though the slot now serves a live connection; the
    // current one sends.
    EXPECT_EQ(first->SendTextIfCurrent(firstGen, "stale", 5), -1);
    EXPECT_EQ(first->SendTextIfCurrent(first->Generation(), "two", 3), 0);
    ASSERT_TRUE(b.readFrame(&op, &text));
    EXPECT_EQ(text, "two") << "the event meant for the closed connection arrived";
}

// The routes with no device behind them.
class PlaybackRoutes : public ::testing::Test {
protected:
    std::string dir_;
    std::unique_ptr<DeviceMgr> mgr;
    std::unique_ptr<CWebServer> web;

    void SetUp() override
    {
        // mkdtemp fills in the X's in place, so the array must be writable.
        char tmpl[] = "/tmp/playback_routes_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The global log is set before the server exists and deleted only after it and the manager
        // are gone.
        g_pLog = new CLog((dir_ + "/service.log").c_str(), LOG_LEVEL_INFO);
        ScriptedRecorder::Get().Reset();  // no real device library in process
        ServiceSettings s;
        mgr = std::make_unique<DeviceMgr>();
        web = std::make_unique<CWebServer>(mgr.get(), 0, s);
        // Port 0 lets the system choose a port; web->port() gives it to the requests.
        ASSERT_TRUE(web->listening());
    }
    void TearDown() override
    {
        // The web server goes first because it holds a raw pointer to the manager.
        web.reset();
        mgr.reset();
        PelkSetDeviceApi(nullptr);
        delete g_pLog;
        g_pLog = nullptr;
        (void)!system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string post(const std::string &path, const std::string &body)
    {
        // A bare HTTP/1.0 request with Content-Length, so the body is read by its length.
        return exchange(web->port(), "POST " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                                         "\r\n\r\n" + body);
    }
    // The answer after the 200 head, or its status line.
    std::string answer(const std::string &path, const std::string &body)
    {
        std::string r = post(path, body);
        size_t head = r.find("\r\n\r\n");
        // Anything but a 200 with a complete head comes back as its status line in angle brackets,
        // such as "<HTTP/1.0 503 REQUEST FAIL>".
        if (r.rfind("HTTP/1.0 200", 0) != 0 || head == std::string::npos)
            return "<" + r.substr(0, r.find("\r\n")) + ">";
        return r.substr(head + 4);
    }
};

// The connection keys the cases below send; the cases that carry them are named as a device
// without a UID.
const std::string kKeys = "\"user\":\"admin\",\"pwd\":\"p\",\"address\":\"UIDUIDUIDUIDUIDUIDUI\",\"address_type\":0,"
                          "\"port\":0,\"dev_id\":\"d\",\"dev_type\":0";

TEST_F(PlaybackRoutes, RefusalsAndAnswersWithoutADevice)
{
    // A refused request comes back from answer() as this status line; kFail is a 200 whose body
    // reports an error.
    const std::string k503 = "<HTTP/1.0 503 REQUEST FAIL>";
    const std::string kFail = "{\n\t\"error\":\t-1\n}";
    // Longer than the save path field the backup route checks.
    const std::string longPath(300, 'p');
    struct Case {
        const char *what, *path;
        std::string body, want;
    } cases[] = {
        {"speed 3 with a speed action", "/playaction",
         "{\"dev_id\":\"d\",\"channel\":[\"1\"],\"action\":3,\"speed\":3,\"mode\":0}", k503},
        {"speed 3 is not read for a pause", "/playaction",
         "{\"dev_id\":\"d\",\"channel\":[\"1\"],\"action\":1,\"speed\":3,\"mode\":0}", kFail},
        {"action 6", "/playaction", "{\"dev_id\":\"d\",\"channel\":[\"1\"],\"action\":6,\"speed\":1,\"mode\":0}", k503},
        {"no channel listed", "/playaction", "{\"dev_id\":\"d\",\"channel\":[],\"action\":1,\"speed\":1,\"mode\":0}",
         k503},
        {"a channel beyond int's range", "/playaction",
         "{\"dev_id\":\"d\",\"channel\":[\"4294967297\"],\"action\":1,\"speed\":1,\"mode\":0}", k503},
        {"a stop body that is not JSON", "/playaction", "dev_id,channel,action,speed,mode,,", k503},
        {"a record type that is no filter", "/remotevideo",
         "{" + kKeys + ",\"channel\":[\"1\"],\"date\":\"2026-12-10\",\"type\":3,\"mode\":0,\"index\":0}", k503},
        {"a search of a device without a UID", "/remotevideo",
         "{" + kKeys + ",\"channel\":[\"1\"],\"date\":\"2026-12-10\",\"type\":15,\"mode\":0,\"index\":0}",
         "{\"Result\": -1}"},
        {"a play without the connection keys", "/remoteplay",
         "{\"dev_id\":\"d\",\"channel\":[\"1\"],\"date\":\"2026-12-10\",\"start\":\"10:00:00\",\"end\":"
         "\"10:00:10\",\"mode\":1}:",
         k503},
        {"channel 65", "/remoteplay",
         "{" + kKeys +
             ",\"channel\":[\"65\"],\"date\":\"2026-12-10\",\"start\":\"10:00:00\",\"end\":\"10:00:10\","
             "\"mode\":0}",
         k503},
        {"a play of a device without a UID", "/remoteplay",
         "{" + kKeys +
             ",\"channel\":[\"1\"],\"date\":\"2026-12-10\",\"start\":\"10:00:00\",\"end\":\"10:00:10\","
             "\"mode\":0}",
         kFail},
        {"backup mode 3", "/remotebackup",
         "{" + kKeys + ",\"channel\":[\"1\"],\"record_id\":1,\"savepath\":\"/tmp\",\"files\":[],\"mode\":3}", k503},
        {"a save path longer than its field", "/remotebackup",
         "{" + kKeys + ",\"channel\":[\"1\"],\"record_id\":1,\"savepath\":\"" + longPath +
             "\",\"files\":[],\"mode\":2}",
         k503},
        {"an empty file list", "/remotebackup",
         "{" + kKeys + ",\"channel\":[\"1\"],\"record_id\":1,\"savepath\":\"/tmp\",\"files\":[],\"mode\":2}", kFail},
        {"cancel without a backup", "/remotebackupaction",
         "{\"dev_id\":\"d\",\"channel\":[\"1\"],\"action\":1,\"record_id\":1,\"mode\":2}", kFail},
        {"recording the play of a device without a playback client", "/record",
         "{\"dev_id\":\"other\",\"channel\":\"1\",\"stream_type\":1,\"action\":0}", kFail},
        {"no local recording on the day", "/localvideo", "{\"date\":\"2026-12-10\",\"type\":15}", "{\"files\":1}"},
    };
    // Cases run in order against one server, so clients created by earlier cases are still listed
    // for later ones.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answer(c.path, c.body), c.want);
    }
    // Nothing is left running: the search, play and backup clients of "d"
    // stay listed for reuse except the backup's, which went at its end.
    EXPECT_EQ(mgr->PlaybackClientCount(), 1);
}

TEST_F(PlaybackRoutes, LocalVideoListsTheRecordingsOfTheDay)
{
    const std::string folder = dir_ + "/rec";
    // The save folder is configured before it exists; it is made afterwards.
    ASSERT_EQ(answer("/recordconfig", "{\"savepath\":\"" + folder + "\"}"), "{\n\t\"error\":\t0\n}");
    mkdir(folder.c_str(), 0755);
    // Of these five files only the two with the asked date and a well-formed name are listed; the
    // next day's file, the text file and the short name are left out.
    for (const char *name : {"REC_cam_2_2026-12-10_101010.avi", "PB_my_dev_1_2026-12-10_090000.avi",
                             "REC_cam_2_2026-12-11_101010.avi", "notes.txt", "REC_bad.avi"})
        std::ofstream(folder + "/" + name) << "x";
    cJSON *j = cJSON_Parse(answer("/localvideo", "{\"date\":\"2026-12-10\",\"type\":15}").c_str());
    ASSERT_NE(j, nullptr);
    cJSON *files = cJSON_GetObjectItem(cJSON_GetObjectItem(j, "Result"), "files");
    // Both files are listed in order of start time, so the 09:00:00 one comes before the 10:10:10
    // one; the channel number comes from the name.
    ASSERT_EQ(cJSON_GetArraySize(files), 2);
    const char *starts[] = {"2026-12-10 09:00:00", "2026-12-10 10:10:10"};
    const int channels[] = {1, 2};
    const char *names[] = {"PB_my_dev_1_2026-12-10_090000.avi", "REC_cam_2_2026-12-10_101010.avi"};
    for (int i = 0; i < 2; ++i) {
        cJSON *f = cJSON_GetArrayItem(files, i);
        EXPECT_STREQ(cJSON_GetObjectItem(f, "start")->valuestring, starts[i]);
        EXPECT_EQ(cJSON_GetObjectItem(f, "channelnum")->valueint, channels[i]);
        EXPECT_EQ(std::string(cJSON_GetObjectItem(f, "file")->valuestring), folder + "/" + names[i]);
        // Each file holds the single byte "x" written above.
        EXPECT_EQ(cJSON_GetObjectItem(f, "size")->valueint, 1);
    }
    cJSON_Delete(j);
}

// One backup item over the scripted device: the file opens at the first key
// frame, its rate is measured on the pictures alone (audio arrives at its
// own rate), and the request answers once the device ends its play.
TEST(BackupItem, FileStartsAtAKeyFrameAndItsRateCountsPicturesOnly)
{
    char tmpl[] = "/tmp/backup_item_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ScriptedRecorder &rec = ScriptedRecorder::Get();
    rec.Reset();
    // Two pictures before the first key frame, then 10 pictures a second
    // for 3 s; audio every 40 ms.
    for (uint32_t k = 0; k < 32; ++k)
        rec.QueueVideo(VideoFrame(500, 78, k == 2 || k == 12 || k == 22 ? 1 : 0, (320u << 16) | 240u, k * 100));
    auto *client = new RemotePlayback();
    client->init("d", 0, 5, 2, nullptr);
    client->setDeviceHostInfo("", 0, "UIDUIDUIDUIDUIDUIDUI");
    client->setUserVerifyInfo("admin", "p");
    int rc = -9;
    // BackUpEx returns only once the device ends its play, so it runs on its own thread while the
    // test feeds the device.
    std::thread backup([&] {
        rc = client->BackUpEx(dir.c_str(), "[{\"channelnum\":1,\"types\":0,\"start\":\"2026-12-10 10:00:00\","
                                           "\"end\":\"2026-12-10 10:00:03\"}]");
    });
    // Audio once the file is open, then the end of play once the audio
    // reader has taken what it takes.
    const std::string path = dir + "/[UIDUIDUIDUIDUIDUIDUI_01]_T0_ST2026-12-10 10-00-00(200)_5.avi";
    EXPECT_TRUE(wstest::waitFor([&] { return access(path.c_str(), F_OK) == 0; }, 20000));
    // 80 audio frames of 320 bytes, 40 ms apart, queued only once the file is open.
    for (uint32_t k = 0; k < 80; ++k) rec.QueueAudio(AudioFrame(320, 138, 0, k * 40));
    // The end of play is held back until rec.CheckAudio(0) drops below 30, so it does not overtake
    // the audio.
    EXPECT_TRUE(wstest::waitFor([&] { return rec.CheckAudio(0) < 30; }, 20000));
    rec.QueueVideo(PlayEndFrame());
    backup.join();
    EXPECT_EQ(rc, 0);
    client->Release();
    PelkSetDeviceApi(nullptr);

    avi_t *avi = AVI_open_input_file(path.c_str(), 1);
    ASSERT_NE(avi, nullptr) << path;
    // 30 pictures from the first key frame on; the two before it are dropped.
    EXPECT_EQ(AVI_video_frames(avi), 30);
    EXPECT_DOUBLE_EQ(AVI_frame_rate(avi), 10.0);
    EXPECT_STREQ(AVI_video_compressor(avi), "X264");
    EXPECT_EQ(AVI_video_width(avi), 320);
    // 8000 is the audio rate the file is expected to carry, and some audio must have been written.
    EXPECT_EQ(AVI_audio_rate(avi), 8000);
    EXPECT_GT(AVI_audio_bytes(avi), 0);
    AVI_close(avi);
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
