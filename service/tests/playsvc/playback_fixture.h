#ifndef MIRELO_TEST_PLAYBACK_FIXTURE_H
#define MIRELO_TEST_PLAYBACK_FIXTURE_H

// Playback through the service end to end: the simulated recorder
// (tools/playdev) with a scripted list of recordings in one network
// namespace, `mirelo` in another, joined by a veth pair; the routes are
// driven with curl and the players are node's ws client (play_viewer.js) or
// a headless Chromium, all inside the service's namespace. The clip is made
// with the ffmpeg command line and cut into access units the way the
// recorder cuts it, so every played frame can be told by its bytes.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "annexb_units.h"
#include "netns.h"
#include "service_e2e.h"
#include "clips.h"
#include "subprocess.h"

namespace playtest {

using cms::test::NetnsGroup;
using cms::test::ReadFile;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;

constexpr const char *kUid = "PLAYSVCDEVICE0000001";
constexpr const char *kPassword = "rec-Svc_Pa55word";
constexpr const char *kDev = "nvr";
constexpr int kClipSeconds = 8;
constexpr int kFps = 25;
constexpr size_t kAudioChunk = 320;
const std::string kOk = "{\n\t\"error\":\t0\n}";
const std::string kFail = "{\n\t\"error\":\t-1\n}";

using svctest::Contains;
using svctest::InNamespace;
using svctest::Sha1Hex;
using svctest::WaitFor;

// One message a player received.
struct Msg {
    std::string kind;  // "t" header, "b" payload
    double at = 0;
    long frametype = -1, framesize = -1, width = -1, height = -1, fps = -1, len = -1;
    std::string enc, head, sha1, bad;
};

// An action the player posted: when it was sent and answered (player's ms).
struct PostedAction {
    double sent = 0, at = 0;
    std::string reply;
};

struct PlayerLog {
    std::vector<Msg> msgs;
    std::vector<PostedAction> actions;
    bool closed = false;
    std::string done;
};

inline PlayerLog ParsePlayer(const std::string &out)
{
    PlayerLog log;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        cJSON *j = cJSON_Parse(line.c_str());
        if (!j) continue;
        auto str = [j](const char *k) {
            const cJSON *it = cJSON_GetObjectItemCaseSensitive(j, k);
            return cJSON_IsString(it) ? std::string(it->valuestring) : std::string();
        };
        auto num = [j](const char *k) {
            const cJSON *it = cJSON_GetObjectItemCaseSensitive(j, k);
            return cJSON_IsNumber(it) ? it->valuedouble : -1.0;
        };
        std::string ev = str("ev");
        if (!str("kind").empty()) {
            Msg m;
            m.kind = str("kind");
            m.at = num("at");
            m.frametype = (long)num("frametype");
            m.framesize = (long)num("framesize");
            m.width = (long)num("width");
            m.height = (long)num("height");
            m.fps = (long)num("fps");
            m.len = (long)num("len");
            m.enc = str("enc");
            m.head = str("head");
            m.sha1 = str("sha1");
            m.bad = str("bad");
            log.msgs.push_back(m);
        } else if (ev == "action") {
            log.actions.push_back({num("sent"), num("at"), str("reply")});
        } else if (ev == "close") {
            log.closed = true;
        } else if (ev == "done") {
            log.done = str("why");
        }
        cJSON_Delete(j);
    }
    return log;
}

// A received frame: its header and the payload that followed it.
struct Frame {
    long type = -1;
    double at = 0;
    long width = -1, height = -1, fps = -1;
    std::string enc, sha1, head;
    long len = -1;
};

// Pairs header and payload; a pair that does not match is a failure.
inline std::vector<Frame> Frames(const std::vector<Msg> &msgs)
{
    std::vector<Frame> out;
    for (size_t k = 0; k + 1 < msgs.size(); k += 2) {
        const Msg &h = msgs[k], &b = msgs[k + 1];
        if (h.kind != "t" || !h.bad.empty() || b.kind != "b" || h.framesize != b.len) {
            ADD_FAILURE() << "message pair " << k / 2 << ": " << h.kind << b.kind << " " << h.bad << " framesize "
                          << h.framesize << " binary " << b.len;
            break;
        }
        out.push_back({h.frametype, h.at, h.width, h.height, h.fps, h.enc, b.sha1, b.head, b.len});
    }
    return out;
}

// The names in a folder, sorted (none when it cannot be read).
inline std::vector<std::string> FilesIn(const std::string &folder)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string Hex(const std::string &bytes)
{
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

class PlaybackService : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<NetnsGroup> g;
    Subprocess *recorder = nullptr;
    Subprocess *service = nullptr;
    std::string video, audio;
    std::vector<std::string> clip;       // access-unit hashes, in order
    std::vector<std::string> clipBytes;  // the access units
    std::vector<bool> key;
    std::vector<std::string> audioChunks;

    // The recordings the recorder holds, one "<ch> <date> <time> <s> <event>" a line.
    virtual std::string Records() { return "0 2026-12-10 10:00:00 8 0\n"; }
    virtual std::vector<std::string> RecorderOptions() { return {}; }
    virtual std::string ClipBitrate() { return ""; }
    // Noise on the pictures, so that the bit rate asked for is reached.
    virtual bool ClipNoise() { return false; }

    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        video = dir.File("clip.h264");
        audio = dir.File("clip.alaw");
        std::vector<std::string> extra;
        if (!ClipBitrate().empty()) extra = {"-b:v", ClipBitrate()};
        if (ClipNoise()) extra.insert(extra.end(), {"-vf", "noise=alls=30:allf=t"});
        ASSERT_TRUE(cms::test::MakeTestClip(video, "176x144", kClipSeconds, true, extra));
        ASSERT_TRUE(cms::test::MakeAlawNoise(audio, kClipSeconds));
        std::string raw = ReadFile(video);
        for (const tools::AccessUnit &u : tools::SplitAccessUnits(std::vector<char>(raw.begin(), raw.end()))) {
            clipBytes.emplace_back(u.data.begin(), u.data.end());
            clip.push_back(Sha1Hex(u.data.data(), u.data.size()));
            key.push_back(u.key);
        }
        ASSERT_EQ(clip.size(), (size_t)kClipSeconds * kFps);
        ASSERT_TRUE(key[0] && key[25] && !key[1]);
        std::string pcm = ReadFile(audio);
        for (size_t at = 0; at + kAudioChunk <= pcm.size(); at += kAudioChunk)
            audioChunks.push_back(pcm.substr(at, kAudioChunk));

        g = std::make_unique<NetnsGroup>(2);
        ASSERT_TRUE(g->ok()) << g->error();
        StartRecorder();
        ASSERT_NE(recorder, nullptr) << ReadFile(dir.File("recorder.out"));

        service = svctest::StartService(*g, 1, MIRELO_PROGRAM, dir.path());
        ASSERT_NE(service, nullptr) << ReadFile(dir.File("service.out"));
    }

    void TearDown() override
    {
        // PLAYTEST_KEEP=<folder> keeps each test's files (logs, players' output) there.
        if (const char *keep = getenv("PLAYTEST_KEEP")) {
            const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
            cms::test::RunCommand({"cp", "-r", dir.path(), std::string(keep) + "/" + t->name()}, 60000);
        }
        if (!service) return;
        EXPECT_TRUE(service->Running() && !service->Wait(0)) << "the service ended";
        std::string out = ReadFile(dir.File("service.out"));
        EXPECT_FALSE(Contains(out, "AddressSanitizer")) << out.substr(0, 4000);
        EXPECT_FALSE(Contains(out, "runtime error:")) << out.substr(0, 4000);
        EXPECT_FALSE(Contains(out + ServiceLog(), kPassword));
    }

    // extra: options of this start only, after RecorderOptions().
    void StartRecorder(const std::vector<std::string> &extra = {})
    {
        {
            FILE *f = fopen(dir.File("records.txt").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(Records().c_str(), f);
            fclose(f);
        }
        SpawnOptions rec;
        rec.argv = {PLAYDEV_BIN, kUid,        kPassword,
                    video,       audio,       dir.File("recorder.log"),
                    "auto",      "--records", dir.File("records.txt")};
        for (const std::string &o : RecorderOptions()) rec.argv.push_back(o);
        rec.argv.insert(rec.argv.end(), extra.begin(), extra.end());
        rec.stdout_path = rec.stderr_path = dir.File("recorder.out");
        // A restarted recorder appends to the same files.
        recorder = g->Spawn(0, rec);
        size_t ready = 0;
        std::string out = ReadFile(rec.stdout_path);
        for (size_t at = 0; (at = out.find("READY", at)) != std::string::npos; ++at) ++ready;
        if (recorder && !WaitFor(
                            [&] {
                                std::string now = ReadFile(rec.stdout_path);
                                size_t n = 0;
                                for (size_t at = 0; (at = now.find("READY", at)) != std::string::npos; ++at) ++n;
                                return n > ready;
                            },
                            20000))
            recorder = nullptr;
    }

    std::string get(const std::string &path) { return svctest::CurlGet(*g, 1, path); }

    std::string post(const std::string &path, const std::string &body, int maxSeconds = 90)
    {
        return svctest::CurlPost(*g, 1, path, body, maxSeconds);
    }

    // The connection keys of the recorder, as a JSON member list.
    static std::string Keys()
    {
        return std::string("\"user\":\"admin\",\"pwd\":\"") + kPassword + "\",\"address\":\"" + kUid +
               "\",\"address_type\":1,\"port\":0,\"dev_id\":\"" + kDev + "\",\"dev_type\":0";
    }

    static std::string Channels(std::initializer_list<int> chs)
    {
        std::string s = "[";
        for (int c : chs) s += (s.size() > 1 ? ",\"" : "\"") + std::to_string(c) + "\"";
        return s + "]";
    }

    std::string Search(const std::string &channels, int type, int mode, const char *date = "2026-12-10")
    {
        return post("/remotevideo", "{" + Keys() + ",\"channel\":" + channels + ",\"date\":\"" + date + "\",\"type\":" +
                                        std::to_string(type) + ",\"mode\":" + std::to_string(mode) + ",\"index\":0}");
    }

    std::string Play(const std::string &channels, const char *start, const char *end, int mode)
    {
        return post("/remoteplay", "{" + Keys() + ",\"channel\":" + channels + ",\"date\":\"2026-12-10\",\"start\":\"" +
                                       start + "\",\"end\":\"" + end + "\",\"mode\":" + std::to_string(mode) + "}");
    }

    static std::string ActionBody(int channel, int action, int speed, int mode)
    {
        return std::string("{\"dev_id\":\"") + kDev + "\",\"channel\":[\"" + std::to_string(channel) +
               "\"],\"action\":" + std::to_string(action) + ",\"speed\":" + std::to_string(speed) +
               ",\"mode\":" + std::to_string(mode) + "}";
    }

    std::string Action(int channel, int action, int speed, int mode)
    {
        return post("/playaction", ActionBody(channel, action, speed, mode));
    }

    // A node player on channel ch; plan members as play_viewer.js reads them.
    Subprocess *Player(const std::string &name, const std::string &planMembers)
    {
        SpawnOptions v;
        v.argv = {"/usr/bin/node", PLAY_VIEWER_JS, "ws://127.0.0.1:53893/remoteplay", "53891", "{" + planMembers + "}"};
        v.env = {"NODE_PATH=/usr/share/nodejs"};
        v.stdout_path = v.stderr_path = dir.File(name);
        return g->Spawn(1, v);
    }

    PlayerLog PlayerOut(const std::string &name) { return ParsePlayer(ReadFile(dir.File(name))); }

    std::string recorderLog() { return ReadFile(dir.File("recorder.log")); }

    // The service's log files (one a day).
    std::string ServiceLog()
    {
        std::string all, folder = dir.File("home") + "/cms_data/log/cmslog";
        for (const std::string &f : FilesIn(folder)) all += ReadFile(folder + "/" + f);
        return all;
    }

    // The end of the service's log, for a failure's message.
    std::string ServiceLogTail()
    {
        std::string log = ServiceLog();
        return "service log (end):\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    // Frame k of a recording is clip unit k modulo the clip.
    size_t ClipIndex(const std::string &sha1) const
    {
        for (size_t i = 0; i < clip.size(); ++i)
            if (clip[i] == sha1) return i;
        return clip.size();
    }
};

// The play commands the recorder logged: "<command> <channel> <hh:mm:ss>"
// (the time only for a start).
inline std::vector<std::string> PlayCommands(const std::string &log)
{
    std::vector<std::string> out;
    const std::string prefix = "type=0x31A len=24 data=";
    for (size_t at = 0; (at = log.find(prefix, at)) != std::string::npos;) {
        at += prefix.size();
        std::string hex = log.substr(at, 48);
        auto byte = [&](int i) { return (int)strtol(hex.substr(2 * i, 2).c_str(), nullptr, 16); };
        char line[64];
        int command = byte(4);
        if (command == 16)
            snprintf(line, sizeof line, "%d %d %02d:%02d:%02d", command, byte(0), byte(17), byte(18), byte(19));
        else
            snprintf(line, sizeof line, "%d %d", command, byte(0));
        out.push_back(line);
    }
    return out;
}

}  // namespace playtest

#endif
