// Backwards play in windows and backups into AVI files through the service,
// against the simulated recorder: the windows and their end markers, the
// progress events on /msgsocket, the AVI files checked with ffmpeg against
// the recorder's frames, cancelling, and a recorder that goes away.

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>

#include "playback_fixture.h"

using namespace playtest;

namespace {

const std::string kBackPlayEnd = "BackPlayEnd";

// The progress values of the backup events a message-socket client got.
std::vector<int> Progress(const std::string &out, int index)
{
    std::vector<int> values;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        cJSON *j = cJSON_Parse(line.c_str());
        const cJSON *text = cJSON_GetObjectItem(j, "text");
        cJSON *ev = cJSON_IsString(text) ? cJSON_Parse(text->valuestring) : nullptr;
        const cJSON *msg = cJSON_GetObjectItem(ev, "msg");
        const cJSON *type = cJSON_GetObjectItem(ev, "msgtype");
        if (cJSON_IsString(type) && std::string(type->valuestring) == "backup_progress" &&
            cJSON_GetObjectItem(msg, "index") && cJSON_GetObjectItem(msg, "index")->valueint == index)
            values.push_back(cJSON_GetObjectItem(msg, "progress")->valueint);
        cJSON_Delete(ev);
        cJSON_Delete(j);
    }
    return values;
}

class BackwardAndBackup : public PlaybackService {
protected:
    std::string Records() override
    {
        return "0 2026-12-10 10:00:00 40 0\n"
               "1 2026-12-10 10:00:00 3 0\n";
    }

    // A /msgsocket client, registered once the service has logged its attach.
    Subprocess *MessageSocket(const std::string &name)
    {
        SpawnOptions v;
        v.argv = {"/usr/bin/node", WS_CLIENT_JS, "steps", "ws://127.0.0.1:53893/msgsocket",
                  R"([{"send":"{\"msgsocket\":\"1\"}"},{"wait":120000}])"};
        v.env = {"NODE_PATH=/usr/share/nodejs"};
        v.stdout_path = v.stderr_path = dir.File(name);
        Subprocess *p = g->Spawn(1, v);
        if (p && !WaitFor([&] { return Contains(ServiceLog(), "{\"msgsocket\":\"1\"}"); }, 60000)) return nullptr;
        return p;
    }

    static std::string BackupBody(const std::string &folder, const std::string &files, int recordId = 7)
    {
        return "{" + Keys() + ",\"channel\":[\"1\"],\"record_id\":" + std::to_string(recordId) + ",\"savepath\":\"" +
               folder + "\",\"files\":" + files + ",\"mode\":2}";
    }

    static std::string Item(int channel, const std::string &start, const std::string &end)
    {
        return "{\"channelnum\":" + std::to_string(channel) + ",\"types\":0,\"start\":\"" + start + "\",\"end\":\"" +
               end + "\"}";
    }

    // The video of an AVI file, copied out as it was stored.
    std::string AviVideo(const std::string &path)
    {
        std::string out, copy = path + ".h264";
        EXPECT_EQ(cms::test::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-c", "copy",
                                         "-f", "h264", "-y", copy},
                                        cms::test::kCommandLimitMs, &out),
                  0)
            << out;
        std::string video = ReadFile(copy);
        unlink(copy.c_str());
        return video;
    }

    void ExpectPlays(const std::string &path)
    {
        std::string out;
        EXPECT_EQ(cms::test::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"},
                                        cms::test::kCommandLimitMs, &out),
                  0)
            << path << ": " << out;
    }

    // Frames [from, to) of a recording, as the recorder sends them.
    std::string RecordingVideo(size_t from, size_t to)
    {
        std::string s;
        for (size_t k = from; k < to; ++k) s += clipBytes[k % clipBytes.size()];
        return s;
    }
};

// Windows of 15 s from the end of the range towards its start, each
// delivered forwards and closed by "BackPlayEnd"; a window ends where its
// frames reach its end, since the recorder is not told.
TEST_F(BackwardAndBackup, BackwardsPlayInFifteenSecondWindows)
{
    ASSERT_TRUE(Contains(Search(Channels({1}), 15, 1), "2026-12-10 10:00:00"));
    ASSERT_EQ(Action(1, 5, 2, 1), kOk);  // as the video client asks for it
    ASSERT_EQ(Play(Channels({1}), "10:00:00", "10:00:40", 1), kOk);
    const std::string plan = std::string("\"dev\":\"") + kDev + "\",\"channel\":\"1\",\"mode\":1,\"form\":\"raw\"," +
                             "\"ends\":3,\"endHead\":\"" + Hex(kBackPlayEnd) + "\",\"maxMs\":90000";
    Subprocess *player = Player("back.out", plan);
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(player->Wait(100000));
    PlayerLog log = PlayerOut("back.out");
    ASSERT_EQ(log.done, "ends") << ReadFile(dir.File("back.out")).substr(0, 3000) << recorderLog();

    // Window by window: the video frames, then the marker.
    std::vector<std::vector<const Frame *>> windows(1);
    std::vector<Frame> frames = Frames(log.msgs);
    std::vector<long> deviceEnds;
    for (const Frame &f : frames) {
        if (f.type == 1 || f.type == 2) {
            windows.back().push_back(&f);
        } else if (f.type == 4 && f.head == Hex(kBackPlayEnd + std::string(1, '\0'))) {
            EXPECT_EQ(f.len, 12);
            windows.emplace_back();
        } else if (f.type == 4) {
            deviceEnds.push_back((long)windows.size() - 1);
        }
    }
    windows.pop_back();  // after the last marker
    ASSERT_EQ(windows.size(), 3u);
    // The last window ran into the end of the recording: the recorder's own
    // end of play came first.
    EXPECT_EQ(deviceEnds, std::vector<long>{0});
    const size_t ranges[3][2] = {{625, 1000}, {250, 625}, {0, 250}};
    for (size_t w = 0; w < 3; ++w) {
        SCOPED_TRACE("window " + std::to_string(w));
        ASSERT_EQ(windows[w].size(), ranges[w][1] - ranges[w][0]);
        for (size_t i = 0; i < windows[w].size(); ++i) {
            size_t k = ranges[w][0] + i;
            ASSERT_EQ(windows[w][i]->sha1, clip[k % clip.size()]) << "recording frame " << k;
        }
        EXPECT_EQ(windows[w][0]->type, 1);
    }
    // The player may see the last window's end before the recorder has
    // logged the stop that followed it.
    std::vector<std::string> cmds;
    WaitFor(
        [&] {
            cmds = PlayCommands(recorderLog());
            return std::count(cmds.begin(), cmds.end(), "1 0") >= 3;
        },
        60000);
    std::vector<std::string> starts;
    for (const std::string &c : cmds)
        if (c.rfind("16 ", 0) == 0) starts.push_back(c);
    EXPECT_EQ(starts, (std::vector<std::string>{"16 0 10:00:25", "16 0 10:00:10", "16 0 10:00:00"}));
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "1 0"), 3);

    // The video client's stop ends the session.
    EXPECT_EQ(post("/playaction", "{\"dev_id\":\"nvr\",\"channel\":[\"1\"],\"action\":2,\"speed\":2, \"mode\":1}"),
              kOk);
}

// Two items backed up one after the other while /msgsocket is open: progress
// rises to 100 for each before the answer, the files play and hold the
// recorder's frames, a name built from the request stays in the folder, and
// the backup's client is gone afterwards.
TEST_F(BackwardAndBackup, BackupWritesAviFilesWithProgress)
{
    Subprocess *msg = MessageSocket("msg.out");
    ASSERT_NE(msg, nullptr) << ReadFile(dir.File("msg.out"));
    const std::string folder = dir.File("backup");
    const std::string files = "[" + Item(1, "2026-12-10 10:00:00", "2026-12-10 10:00:04") + "," +
                              Item(2, "2026-12-10 10:00:00/../../x", "2026-12-10 10:00:03") + "]";
    ASSERT_EQ(post("/remotebackup", BackupBody(folder, files)), kOk);

    std::vector<std::string> names = FilesIn(folder);
    ASSERT_EQ(names, (std::vector<std::string>{"[PLAYSVCDEVICE0000001_01]_T0_ST2026-12-10 10-00-00(0)_7.avi",
                                               "[PLAYSVCDEVICE0000001_02]_T0_ST2026-12-10 10-00-00_______x(0)_7.avi"}));
    EXPECT_TRUE(FilesIn(dir.path() + "/x").empty());
    // The recorder plays a record file to its end: all of channel 1's 40 s.
    const size_t frames[2] = {40 * kFps, 3 * kFps};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        ExpectPlays(folder + "/" + names[i]);
        EXPECT_TRUE(AviVideo(folder + "/" + names[i]) == RecordingVideo(0, frames[i]))
            << "the backed-up video is not the recorder's";
    }

    // Each item's progress rises to 100; all of it came before the answer.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::vector<int> p = Progress(ReadFile(dir.File("msg.out")), 7);
            return std::count(p.begin(), p.end(), 100) >= 2;
        },
        60000))
        << ReadFile(dir.File("msg.out")).substr(0, 3000);
    std::vector<int> p = Progress(ReadFile(dir.File("msg.out")), 7);
    size_t item = 0;
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i - 1] == 100) {
            ++item;
            continue;
        }
        EXPECT_GE(p[i], p[i - 1]) << "event " << i;
    }
    EXPECT_EQ(item, 1u);
    EXPECT_EQ(p.back(), 100);
    EXPECT_GE(p.size(), 4u);

    // The backup's client was released at its end.
    EXPECT_EQ(
        post("/remotebackupaction", "{\"dev_id\":\"nvr\",\"channel\":[\"1\"],\"action\":1,\"record_id\":7,\"mode\":2}"),
        kFail);
    // The message session goes with its connection: a backup after it
    // still runs.
    msg->Kill(SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return Contains(ServiceLog(), "WSSessionLoop End!"); }, 60000));
    ASSERT_EQ(post("/remotebackup", BackupBody(folder + "2", "[" + Item(2, "2026-12-10 10:00:00", "x") + "]", 8)), kOk);
    EXPECT_EQ(FilesIn(folder + "2").size(), 1u);

    // Lists that are not lists of items are refused, and so are a list
    // longer than the bound and a save path that cannot be written (a file):
    // at once, before the recorder is asked for anything.
    const size_t played = PlayCommands(recorderLog()).size();
    std::string many;
    for (int i = 0; i <= 100; ++i) many += (i ? "," : "") + Item(2, "2026-12-10 10:00:00", "x");
    const struct {
        const char *what;
        std::string body;
    } refused[] = {
        {"an empty list", BackupBody(folder, "[]")},
        {"an item without its members", BackupBody(folder, "[{\"channelnum\":1}]")},
        {"101 items", BackupBody(folder + "3", "[" + many + "]")},
        {"a file for the folder", BackupBody(dir.File("records.txt"), "[" + Item(2, "2026-12-10 10:00:00", "x") + "]")},
    };
    for (const auto &r : refused) EXPECT_EQ(post("/remotebackup", r.body, 60), kFail) << r.what;
    EXPECT_EQ(PlayCommands(recorderLog()).size(), played) << "a refused backup reached the recorder";
}

// A recorder that sends a 6 Mbit/s recording back to back, faster than the
// service takes it in: the backup still holds every frame. The frames a full
// receive buffer refused are asked for again once there is room, also when
// the recorder has nothing more to send by then.
class BackToBackRecorder : public BackwardAndBackup {
protected:
    std::string Records() override { return "0 2026-12-10 10:00:00 24 0\n"; }
    std::vector<std::string> RecorderOptions() override { return {"--gap-ms", "0"}; }
    std::string ClipBitrate() override { return "6M"; }
    bool ClipNoise() override { return true; }
};

TEST_F(BackToBackRecorder, BackupHoldsEveryFrame)
{
    const std::string folder = dir.File("backup");
    ASSERT_EQ(
        post("/remotebackup", BackupBody(folder, "[" + Item(1, "2026-12-10 10:00:00", "2026-12-10 10:00:24") + "]")),
        kOk);
    std::vector<std::string> names = FilesIn(folder);
    ASSERT_EQ(names.size(), 1u);
    ExpectPlays(folder + "/" + names[0]);
    EXPECT_TRUE(AviVideo(folder + "/" + names[0]) == RecordingVideo(0, 24 * kFps))
        << "the backed-up video is not the recorder's";
}

// A camera that sends slowly, so a backup is still running when it is
// cancelled or when the recorder goes away.
class SlowRecorder : public BackwardAndBackup {
protected:
    std::string Records() override { return "0 2026-12-10 10:00:00 60 0\n"; }
    std::vector<std::string> RecorderOptions() override { return {"--gap-ms", "100"}; }

    // A backup request on its own; its answer lands in the named file.
    Subprocess *BackupInBackground(const std::string &folder, const std::string &out)
    {
        SpawnOptions c;
        std::string files = "[" + Item(1, "2026-12-10 10:00:00", "2026-12-10 10:01:00") + "," +
                            Item(1, "2026-12-10 10:00:30", "2026-12-10 10:01:00") + "]";
        c.argv = {"curl",
                  "-s",
                  "--max-time",
                  "120",
                  "--data-binary",
                  BackupBody(folder, files),
                  "http://127.0.0.1:53891/remotebackup"};
        c.stdout_path = c.stderr_path = dir.File(out);
        return g->Spawn(1, c);
    }

    void PlayToTheEnd(const std::string &name)
    {
        ASSERT_EQ(Play(Channels({1}), "10:00:58", "10:01:00", 0), kOk);
        Subprocess *p = Player(name, std::string("\"dev\":\"") + kDev +
                                         "\",\"channel\":\"1\",\"mode\":0,\"ends\":1,\"maxMs\":40000");
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(p->Wait(50000));
        EXPECT_EQ(PlayerOut(name).done, "ends") << ReadFile(dir.File(name)).substr(0, 2000);
        EXPECT_EQ(Action(1, 2, 1, 0), kOk);
    }
};

TEST_F(SlowRecorder, CancelStopsTheBackupAndRemovesItsFile)
{
    Subprocess *msg = MessageSocket("msg.out");
    ASSERT_NE(msg, nullptr);
    const std::string folder = dir.File("backup");
    Subprocess *backup = BackupInBackground(folder, "backup.answer");
    ASSERT_NE(backup, nullptr);
    ASSERT_TRUE(WaitFor([&] { return Progress(ReadFile(dir.File("msg.out")), 7).size() >= 2; }, 60000))
        << ReadFile(dir.File("msg.out"));
    ASSERT_EQ(FilesIn(folder).size(), 1u);
    EXPECT_EQ(
        post("/remotebackupaction", "{\"dev_id\":\"nvr\",\"channel\":[\"1\"],\"action\":1,\"record_id\":7,\"mode\":2}"),
        kOk);
    ASSERT_TRUE(backup->Wait(30000));
    EXPECT_EQ(ReadFile(dir.File("backup.answer")), kFail);
    EXPECT_TRUE(FilesIn(folder).empty()) << FilesIn(folder).front();
    // The second item never started; the first was stopped once.
    std::vector<std::string> cmds = PlayCommands(recorderLog());
    EXPECT_EQ(cmds, (std::vector<std::string>{"16 0 10:00:00", "1 0"}));
    // No progress 100 for a cancelled item.
    std::vector<int> p = Progress(ReadFile(dir.File("msg.out")), 7);
    EXPECT_EQ(std::count(p.begin(), p.end(), 100), 0);
    PlayToTheEnd("after_cancel.out");
}

// A backup lasts only as long as its client waits for the answer: one that
// goes away cancels it and its unfinished file goes; requests for the same
// backup that wait behind it and go away end at once too. The connections
// are let go, and the recorder is free for the next play.
TEST_F(SlowRecorder, AClientThatLeavesCancelsItsBackup)
{
    const std::string folder = dir.File("backup");
    const std::string body = BackupBody(folder, "[" + Item(1, "2026-12-10 10:00:00", "2026-12-10 10:01:00") + "]");
    const std::string request =
        "POST /remotebackup HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto ask = [&] {
        int fd = svctest::Dial(*g, 1, 53891);
        if (fd >= 0) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        return fd;
    };
    int first = ask();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(WaitFor([&] { return FilesIn(folder).size() == 1; }, 60000));
    // Thirty more requests for the same backup wait behind it; once the
    // service has read them all, their clients go.
    std::vector<int> waiting;
    for (int i = 0; i < 30; ++i) {
        int fd = ask();
        ASSERT_GE(fd, 0);
        waiting.push_back(fd);
    }
    EXPECT_TRUE(WaitFor([&] { return svctest::Count(ServiceLog(), "-----URL:POST /remotebackup ") == 31; }, 60000));
    for (int fd : waiting) close(fd);
    const char gone[] = "remotebackup: the client went away, its backup is cancelled";
    EXPECT_TRUE(WaitFor([&] { return svctest::Count(ServiceLog(), gone) == 30; }, 60000))
        << "the requests waiting behind the backup were not let go";
    ASSERT_EQ(FilesIn(folder).size(), 1u) << "the backup of the client that stays was touched";
    close(first);
    EXPECT_TRUE(WaitFor([&] { return FilesIn(folder).empty(); }, 60000)) << "the unfinished file stayed";
    EXPECT_TRUE(WaitFor([&] { return svctest::CloseWaits(*g, 1) == 0; }, 60000))
        << svctest::CloseWaits(*g, 1) << " connections in CLOSE-WAIT";
    // One play ran and was stopped; the requests that waited started none.
    EXPECT_EQ(PlayCommands(recorderLog()), (std::vector<std::string>{"16 0 10:00:00", "1 0"}));
    EXPECT_TRUE(WaitFor([&] { return svctest::Count(ServiceLog(), gone) == 31; }, 60000));
    PlayToTheEnd("after_leave.out");
}

TEST_F(SlowRecorder, RecorderGoneDuringBackupEndsItAndANewPlayWorks)
{
    const std::string folder = dir.File("backup");
    Subprocess *backup = BackupInBackground(folder, "backup.answer");
    ASSERT_NE(backup, nullptr);
    ASSERT_TRUE(WaitFor([&] { return FilesIn(folder).size() == 1; }, 60000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    recorder->Kill(SIGTERM, 5000);
    ASSERT_TRUE(backup->Wait(60000));
    EXPECT_EQ(ReadFile(dir.File("backup.answer")), kFail);
    // What came before is kept, as a file that plays.
    std::vector<std::string> names = FilesIn(folder);
    ASSERT_EQ(names.size(), 1u);
    ExpectPlays(folder + "/" + names[0]);
    std::string video = AviVideo(folder + "/" + names[0]);
    EXPECT_FALSE(video.empty());
    EXPECT_EQ(RecordingVideo(0, 600).compare(0, video.size(), video), 0)
        << "the kept part is not the start of the recording";

    StartRecorder();
    ASSERT_NE(recorder, nullptr);
    PlayToTheEnd("after_gone.out");
}

}  // namespace
