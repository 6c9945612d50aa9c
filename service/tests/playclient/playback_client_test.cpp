// The playback device client against a scripted recorder: record search,
// played frames and their hand-over, the play commands, and the stop that
// runs once and frees the one-playback lock whichever threads reach it.

#include <stdlib.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "PelkRemotePlayback.h"
#include "byte_io.h"
#include "playback_sink.h"
#include "scripted_recorder.h"

namespace {

// Every test uses this instant. In any zone the device fields must read 2024, 3, 5, 7, 8, 9, which
// the search and play payloads compare byte by byte.
constexpr int64_t kMar5 = 1709622489;  // 2024-03-05 07:08:09 UTC

// Overwrites TZ and reapplies it with tzset(), so localtime-based code in the same process sees
// the new zone at once.
void SetZone(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

// One record as the scripted recorder lists it. The event value becomes the JSON "types" field:
// event 0 is reported as type 1 and event 1 as type 2.
struct Entry {
    uint16_t year;
    uint8_t month, day, hour, minute, second, event;
};

// Builds a record-list answer: a 24-byte head holding channel at 0, count at 12 and total at 16,
// then one 12-byte entry per record. For two entries the buffer is 24 + 24 = 48 bytes.
std::vector<uint8_t> RecordList(uint32_t channel, uint32_t count, uint32_t total, const std::vector<Entry> &entries)
{
    // Zero-filled, so head bytes not stored here, and entry bytes 9 to 11, stay 0.
    std::vector<uint8_t> v(24 + 12 * entries.size(), 0);
    cms::store_le32(v.data() + 0, channel);
    cms::store_le32(v.data() + 12, count);
    cms::store_le32(v.data() + 16, total);
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t *e = v.data() + 24 + 12 * i;
        // The year is stored low byte first: 2024 gives 0xE8, 0x07, the same pair the search
        // request is expected to carry.
        e[0] = static_cast<uint8_t>(entries[i].year);
        e[1] = static_cast<uint8_t>(entries[i].year >> 8);
        e[2] = entries[i].month;
        e[3] = entries[i].day;
        e[4] = 6;  // day of week: not read
        e[5] = entries[i].hour;
        e[6] = entries[i].minute;
        e[7] = entries[i].second;
        e[8] = entries[i].event;
    }
    return v;
}

// A 12-byte play answer with the stream word at offset 4 and the byte total at offset 8. Played
// frames report progress against that total. A total of 0 is used by tests that never check
// progress.
std::vector<uint8_t> PlayAnswer(uint32_t streamWord, uint32_t total)
{
    std::vector<uint8_t> v(12, 0);
    cms::store_le32(v.data() + 4, streamWord);
    cms::store_le32(v.data() + 8, total);
    return v;
}

// Reads a little-endian 32-bit word. The top byte is cast before shifting because a promoted int
// shifted left by 24 overflows once that byte is 0x80 or more.
uint32_t Word(const std::vector<uint8_t> &v, size_t at)
{
    return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

// Collects the command word (offset 4) of each play command (type 0x31A) the client sent, in send
// order. 16 starts, 0 pauses or continues, 1 stops.
std::vector<uint32_t> PlayCommands()
{
    std::vector<uint32_t> out;
    for (const ScriptedMessage &m : ScriptedRecorder::Get().SentOfType(0x31A)) out.push_back(Word(m.payload, 4));
    return out;
}

// Takes ownership of the heap text a search returns: it copies the text, frees it, then parses the
// copy. A null result becomes an empty string, whose parse gives a null root that the tests assert
// against.
struct Json {
    explicit Json(char *text) : raw(text ? text : ""), root(cJSON_Parse(raw.c_str())) { free(text); }
    ~Json() { cJSON_Delete(root); }
    std::string raw;
    cJSON *root;
};

class PlaybackClientTest : public ::testing::Test {
protected:
    // Forces UTC before each test, since PlaybackTime switches zones, and clears the recorder's
    // script, counters and sent log.
    void SetUp() override
    {
        SetZone("UTC0");
        rec().Reset();
    }
    // Background receive threads may still be finishing after the test body, so the lock and
    // device-count checks poll rather than read once.
    void TearDown() override
    {
        EXPECT_TRUE(Eventually([] { return !g_OnlyOneLock.taken(); })) << "the one-playback lock is still taken";
        EXPECT_TRUE(Eventually([] { return PelkPlaybackDeviceCount() == 0; }));
    }
    static ScriptedRecorder &rec() { return ScriptedRecorder::Get(); }

    // The channel given to init is the channel word the client puts at offset 0 of its search and
    // play requests.
    static void Setup(PelkRemotePlayback &c, const char *uid, int channel)
    {
        c.init("", channel, 0, 0);
        c.setDeviceHostInfo("", 0, uid);
        c.setUserVerifyInfo("admin", "secret");
    }
};

// ---- time and progress -------------------------------------------------

TEST(PlaybackTime, DeviceGetsTheCalendarValuesTheFrontEndSentInAnyFixedZone)
{
    // Offsets of -3, +5 and -9:30 cover whole and half-hour shifts both ways. The fields must not
    // move with the local zone.
    for (const char *zone : {"UTC0", "AAA-3", "BBB+5", "CCC-9:30"}) {
        SetZone(zone);
        uint16_t y;
        uint8_t mo, d, h, mi, s;
        PlaybackDeviceTime(kMar5, &y, &mo, &d, &h, &mi, &s);
        EXPECT_EQ(y, 2024) << zone;
        EXPECT_EQ(mo, 3) << zone;
        EXPECT_EQ(d, 5) << zone;
        EXPECT_EQ(h, 7) << zone;
        EXPECT_EQ(mi, 8) << zone;
        EXPECT_EQ(s, 9) << zone;
    }
    // Restores UTC so tests that run later in the process are not left with the last zone.
    SetZone("UTC0");
}

TEST(PlaybackProgressTest, PercentOfTotalWithoutWrapping)
{
    // A total of 0 yields 99 whatever was received. 4000000000 * 100 does not fit in 32 bits, so
    // 100% there proves the product is not wrapped. 1 of 3 gives 33, so the percentage truncates.
    struct Case {
        uint64_t received;
        uint32_t total;
        uint32_t want;
    } cases[] = {
        {0, 0, 99}, {12345, 0, 99}, {500, 1000, 50}, {100000000, 200000000, 50}, {4000000000u, 4000000000u, 100},
        {1, 3, 33},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PlaybackProgress(c.received, c.total), c.want) << c.received << "/" << c.total;
}

// ---- record search -----------------------------------------------------

TEST_F(PlaybackClientTest, SearchSendsTheRequestAndFiltersTheListByRecordType)
{
    // Two entries with different events and days, so each record-type filter keeps a distinct
    // subset.
    const std::vector<Entry> entries = {{2024, 3, 5, 7, 8, 9, 0}, {2024, 3, 6, 10, 0, 0, 1}};
    // Record type 1 keeps only the event-0 entry and type 2 only the event-1 entry, each with its
    // own request event byte. Types 0 and 3 keep both entries.
    struct Case {
        int recordType;
        uint8_t requestEvent;
        std::vector<std::string> starts;
        std::vector<int> types;
    } cases[] = {
        {1, 1, {"2024-03-05 07:08:09"}, {1}},
        {2, 0, {"2024-03-06 10:00:00"}, {2}},
        {0, 1, {"2024-03-05 07:08:09", "2024-03-06 10:00:00"}, {1, 2}},
        {3, 1, {"2024-03-05 07:08:09", "2024-03-06 10:00:00"}, {1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.recordType);
        rec().Reset();
        // Claims 2 entries of a total of 41. The answer must carry 41 as "total", not the entry
        // count.
        rec().recordList = RecordList(0, 2, 41, entries);
        PelkRemotePlayback client;
        Setup(client, "PLAYUID0000000000001", 2);
        Json answer(client.startSearchRecFile("", 7, c.recordType, kMar5, kMar5 + 86400));

        auto reqs = rec().SentOfType(0x318);
        ASSERT_EQ(reqs.size(), 1u);
        const std::vector<uint8_t> &r = reqs[0].payload;
        // The request layout: channel, index, 8 bytes of start time, 8 bytes of end time, then the
        // event bytes at 24 and 26. Byte 4 of each time, the day of week, is sent as 0.
        ASSERT_EQ(r.size(), 28u);
        EXPECT_EQ(Word(r, 0), 2u);
        EXPECT_EQ(Word(r, 4), 7u);
        EXPECT_EQ(std::vector<uint8_t>(r.begin() + 8, r.begin() + 16),
                  (std::vector<uint8_t>{0xE8, 0x07, 3, 5, 0, 7, 8, 9}));
        // The end time is kMar5 plus one day, so it differs from the start only in the day byte (6
        // instead of 5).
        EXPECT_EQ(std::vector<uint8_t>(r.begin() + 16, r.begin() + 24),
                  (std::vector<uint8_t>{0xE8, 0x07, 3, 6, 0, 7, 8, 9}));
        EXPECT_EQ(r[24], c.requestEvent);
        EXPECT_EQ(r[26], c.requestEvent);

        ASSERT_NE(answer.root, nullptr) << answer.raw;
        cJSON *result = cJSON_GetObjectItem(answer.root, "Result");
        ASSERT_TRUE(cJSON_IsObject(result)) << answer.raw;
        EXPECT_EQ(cJSON_GetObjectItem(result, "index")->valueint, 7);
        EXPECT_EQ(cJSON_GetObjectItem(result, "total")->valueint, 41);
        cJSON *files = cJSON_GetObjectItem(result, "files");
        ASSERT_EQ(cJSON_GetArraySize(files), static_cast<int>(c.starts.size())) << answer.raw;
        for (size_t i = 0; i < c.starts.size(); ++i) {
            cJSON *f = cJSON_GetArrayItem(files, static_cast<int>(i));
            // The list carries channel 0 and the file reports channel 1. The next test maps 4 to 5
            // the same way.
            EXPECT_EQ(cJSON_GetObjectItem(f, "channelnum")->valueint, 1);
            EXPECT_EQ(cJSON_GetObjectItem(f, "types")->valueint, c.types[i]);
            EXPECT_EQ(std::string(cJSON_GetObjectItem(f, "start")->valuestring), c.starts[i]);
            // A file's end is its start day at 23:59:59, whatever its start time.
            EXPECT_EQ(std::string(cJSON_GetObjectItem(f, "end")->valuestring), c.starts[i].substr(0, 10) + " 23:59:59");
        }
        // The search connects, asks and disconnects within the call.
        EXPECT_EQ(rec().openSessions, 0);
        // Exactly one AV stop per search shows that the channel opened for the request was
        // released again.
        EXPECT_EQ(rec().stoppedAv.size(), 1u);
        EXPECT_FALSE(g_OnlyOneLock.taken());
        EXPECT_EQ(client.getPlayStatus(), 0);
    }
}

TEST_F(PlaybackClientTest, SearchReadsOnlyEntriesInsideThePayloadAndSkipsOtherMessages)
{
    // Claims 50 entries, carries one; other messages come first.
    std::vector<uint8_t> list = RecordList(4, 50, 50, {{2024, 3, 5, 7, 8, 9, 0}});
    list.push_back(0xAA);  // a stray byte after the entry is no entry
    // Answers the search request (0x318) with two unrelated message types before the list (0x319).
    // The client must skip them and keep reading.
    rec().onSend = [list](int av, unsigned int type, const std::vector<uint8_t> &) {
        if (type != 0x318) return;
        ScriptedRecorder::Get().Answer(av, 0x329, {1, 2, 3, 4});
        ScriptedRecorder::Get().Answer(av, 0x31B, PlayAnswer(1, 1));
        ScriptedRecorder::Get().Answer(av, 0x319, list);
    };
    PelkRemotePlayback client;
    Setup(client, "PLAYUID0000000000001", 4);
    Json answer(client.startSearchRecFile("", 1, 0, kMar5, kMar5 + 60));
    cJSON *files = cJSON_GetObjectItem(cJSON_GetObjectItem(answer.root, "Result"), "files");
    ASSERT_EQ(cJSON_GetArraySize(files), 1) << answer.raw;
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(files, 0), "channelnum")->valueint, 5);
}

TEST_F(PlaybackClientTest, SearchFailuresStillAnswerHeapTextAndDisconnect)
{
    // Each case fails one step: connect, send or receive, or returns a list shorter than its
    // 24-byte head.
    struct Case {
        const char *what;
        int connectCode, sendCode, recvCode;
        std::vector<uint8_t> list;
        const char *want;
    } cases[] = {
        {"connect fails", -12, 0, 0, {}, "{\"Result\": -1}"},
        {"send fails", 0, -20010, 0, {}, "{\"Result\": -1}"},
        {"no answer", 0, 0, -20011, {}, "{\"Result\": []}"},
        {"answer shorter than its head", 0, 0, 0, std::vector<uint8_t>(10, 0), "{\"Result\": []}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rec().Reset();
        rec().connectCode = c.connectCode;
        rec().sendCode = c.sendCode;
        rec().recvCode = c.recvCode;
        rec().recordList = c.list;
        PelkRemotePlayback client;
        Setup(client, "PLAYUID0000000000001", 0);
        // Even on failure the call returns heap text the caller frees, so a null pointer is itself
        // a failure.
        char *text = client.startSearchRecFile("", 1, 0, kMar5, kMar5 + 60);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.want);
        free(text);
        EXPECT_EQ(rec().openSessions, 0);
        EXPECT_EQ(PelkPlaybackDeviceCount(), 0);
        EXPECT_FALSE(g_OnlyOneLock.taken());
    }
}

// ---- playback ----------------------------------------------------------

TEST_F(PlaybackClientTest, PlayHandsOverFramesInOrderAndEndsOnTheEndOfPlayFrame)
{
    // The stream word 0x0301 puts the stream on session channel 1, and 1000 is the byte total
    // progress is measured against.
    rec().playAnswer = PlayAnswer(0x0301, 1000);  // stream on session channel 1
    // The third argument 1 gives a frame of type 1, while 0 gives type 2, as the later checks
    // show. The fourth packs width in the high 16 bits and height in the low 16 bits: 1280 x 720.
    rec().QueueVideo(VideoFrame(100, 78, 1, (1280u << 16) | 720u, 0));
    // A frame carrying only an error code. The frames queued after it still arrive, so reading
    // goes on past it.
    rec().QueueVideo(CodeFrame(-20014));
    rec().QueueVideo(VideoFrame(50, 99, 1, 0, 20));  // unknown codec: skipped
    ScriptedFrame tooLong = VideoFrame(10, 78, 0, 0, 30);
    // Claims one byte more than the video buffer holds, so the frame is dropped rather than
    // copied.
    tooLong.claimedLength = kPlaybackVideoBufferSize + 1;  // skipped
    rec().QueueVideo(tooLong);
    rec().QueueVideo(VideoFrame(200, 78, 0, (1280u << 16) | 720u, 40));
    // Audio is read only while 30 frames are held: 30 of these 59 come out.
    for (uint32_t i = 0; i < 59; ++i) rec().QueueAudio(AudioFrame(10, 138, 0x02, 1000 + i));

    PlaybackSink sink;
    PelkRemotePlayback client;
    Setup(client, "PLAYUID0000000000001", 3);
    ASSERT_EQ(client.GroupPlay("", 0, 0, kMar5, kMar5 + 60, PlaybackSink::Callback, &sink), 0);
    EXPECT_EQ(client.getPlayStatus(), 1);
    EXPECT_TRUE(g_OnlyOneLock.taken());
    // 32 is the two kept video frames plus the 30 audio frames that come out, all in hand before
    // the end frame is queued.
    ASSERT_TRUE(sink.WaitFor([](const std::vector<PlayedFrame> &v) { return v.size() >= 32; }, 20000));
    rec().QueueVideo(PlayEndFrame());
    ASSERT_TRUE(sink.WaitForEnd(20000));

    auto start = rec().SentOfType(0x31A).at(0).payload;
    ASSERT_EQ(start.size(), 24u);
    EXPECT_EQ(Word(start, 0), 3u);
    // The first play command goes to channel 3 (the init channel) with command 16, and the start
    // time sits at offsets 12 to 19.
    EXPECT_EQ(Word(start, 4), 16u);
    EXPECT_EQ(std::vector<uint8_t>(start.begin() + 12, start.begin() + 20),
              (std::vector<uint8_t>{0xE8, 0x07, 3, 5, 0, 7, 8, 9}));
    {
        std::lock_guard<std::mutex> g(rec().mu);
        // Session channel 0 is started first, then channel 1 taken from the stream word 0x0301.
        EXPECT_EQ(rec().startChannels, (std::vector<unsigned char>{0, 1}));
    }

    auto video = sink.OfType(1);
    auto other = sink.OfType(2);
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(video[0].timestamp, 0u);
    EXPECT_EQ(other[0].timestamp, 40u);
    for (const PlayedFrame &f : {video[0], other[0]}) {
        EXPECT_EQ(f.codec, "H264");
        EXPECT_EQ(f.width, 1280);
        EXPECT_EQ(f.height, 720);
        // Video frames report rate 25, with no bits or audio channels. Codec 78 is reported as
        // "H264".
        EXPECT_EQ(f.rate, 25);
        EXPECT_EQ(f.bits, 0);
        EXPECT_EQ(f.channels, 0);
        EXPECT_EQ(f.channel, 3);
    }
    auto audio = sink.OfType(0);
    ASSERT_EQ(audio.size(), 30u);
    for (size_t i = 0; i < audio.size(); ++i) {
        EXPECT_EQ(audio[i].codec, "G711");
        // Audio keeps queue order, so the i-th audio frame carries timestamp 1000 + i.
        EXPECT_EQ(audio[i].timestamp, 1000 + i);
        EXPECT_EQ(audio[i].rate, 8000);
        EXPECT_EQ(audio[i].bits, 16);
        EXPECT_EQ(audio[i].channels, 1);
        EXPECT_EQ(audio[i].width, 0);
        EXPECT_EQ(audio[i].height, 0);
    }
    // Progress counts every handed-over byte against the total of 1000.
    auto all = sink.Frames();
    uint64_t bytes = 0;
    // Cumulative bytes times 100 over 1000 gives, for example, 10 after the first 100-byte video
    // frame. The last frame is left out of this check because the end frame reports 0.
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        bytes += all[i].data.size();
        EXPECT_EQ(all[i].progress, bytes * 100 / 1000);
    }
    const PlayedFrame &end = all.back();
    // The end of play is handed over as a type-4 frame with this fixed 8-byte body and no codec,
    // and still reports the client's channel.
    EXPECT_EQ(end.data, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(end.codec, "");
    EXPECT_EQ(end.timestamp, 0u);
    EXPECT_EQ(end.progress, 0u);
    EXPECT_EQ(end.channel, 3);

    // The end of play stops the playback on its own and frees the lock.
    ASSERT_TRUE(Eventually([&] { return client.getPlayStatus() == 3; }));
    EXPECT_TRUE(Eventually([] { return !g_OnlyOneLock.taken(); }));
    // Only start and stop went out, and the later GroupStop sends nothing more because the stop
    // already ran.
    EXPECT_EQ(PlayCommands(), (std::vector<uint32_t>{16, 1}));
    EXPECT_EQ(rec().openSessions, 0);
    EXPECT_EQ(client.GroupStop(), 0);
    EXPECT_EQ(PlayCommands().size(), 2u);
}

// The audio loop may hold a frame it read just before the video loop met the
// end of play: that frame must not follow the end frame.
TEST_F(PlaybackClientTest, NoAudioFollowsTheEndOfPlay)
{
    // A single video frame and 30 audio frames are queued, so the audio loop has something to read
    // when the end arrives.
    rec().playAnswer = PlayAnswer(0x0301, 1000);
    rec().QueueVideo(VideoFrame(100, 78, 1, (1280u << 16) | 720u, 0));
    for (uint32_t i = 0; i < 30; ++i) rec().QueueAudio(AudioFrame(10, 138, 0x02, 1000 + i));
    PlaybackSink sink;
    // The first audio read waits (bounded) until the end frame went out.
    std::atomic<bool> held{false};
    // Only the first audio read runs this. It queues the end frame and waits until the sink saw
    // it, so the audio loop is holding a frame while the video loop meets the end.
    rec().onAudioRead = [&] {
        if (held.exchange(true)) return;
        rec().QueueVideo(PlayEndFrame());
        sink.WaitForEnd(10000);
    };
    PelkRemotePlayback client;
    Setup(client, "PLAYUID0000000000003", 1);
    ASSERT_EQ(client.GroupPlay("", 0, 0, kMar5, kMar5 + 60, PlaybackSink::Callback, &sink), 0);
    ASSERT_TRUE(sink.WaitForEnd(20000));
    ASSERT_TRUE(Eventually([&] { return client.getPlayStatus() == 3; }));
    EXPECT_TRUE(held.load());
    auto all = sink.Frames();
    ASSERT_FALSE(all.empty());
    // The end frame must be last and appear once. An audio frame handed over after it would fail
    // here.
    EXPECT_EQ(all.back().type, 4) << all.size() << " frames, the last of type " << all.back().type;
    EXPECT_EQ(sink.OfType(4).size(), 1u);
}

// The end of play sends the stop from the loop that leaves first (the video
// loop, or the audio loop when it sees the end before the video loop has
// left) while the other leaves: the connection closes only once the stop has
// gone out.
TEST_F(PlaybackClientTest, TheStopGoesOutBeforeTheLeavingLoopsDisconnect)
{
    rec().playAnswer = PlayAnswer(0x0301, 1000);
    rec().QueueVideo(VideoFrame(100, 78, 1, (1280u << 16) | 720u, 0));
    std::atomic<bool> stopSeen{false}, otherLeft{false}, closedUnderStop{false};
    // The start command (16) is answered with the scripted play answer so the loops start. The
    // first stop command (1) is then held in the send.
    rec().onSend = [&](int av, unsigned int type, const std::vector<uint8_t> &p) {
        if (type == 0x31A && p[4] == 16) rec().Answer(av, rec().playAnswerType, rec().playAnswer);
        if (type != 0x31A || p[4] != 1 || stopSeen.exchange(true)) return;
        // Held on its way out until the other loop's thread is gone.
        const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
        const pid_t other = self == rec().audioReader.load() ? rec().videoReader.load() : rec().audioReader.load();
        const std::string task = "/proc/self/task/" + std::to_string(other);
        // A thread's /proc/self/task entry disappears once it exits, which is taken as the other
        // loop having left.
        otherLeft = Eventually([&] { return access(task.c_str(), F_OK) != 0; });
        std::lock_guard<std::mutex> g(rec().mu);
        // Any AV stop or session close seen while the stop is still inside its send means the
        // connection went down before the stop finished.
        closedUnderStop = !rec().stoppedAv.empty() || !rec().closedSessions.empty();
    };
    PlaybackSink sink;
    PelkRemotePlayback client;
    Setup(client, "PLAYUID0000000000004", 1);
    ASSERT_EQ(client.GroupPlay("", 0, 0, kMar5, kMar5 + 60, PlaybackSink::Callback, &sink), 0);
    ASSERT_TRUE(sink.WaitFor([](const std::vector<PlayedFrame> &v) { return !v.empty(); }, 20000));
    // Both reader ids must be recorded before the end is queued, or the held send could not tell
    // which thread to wait for.
    ASSERT_TRUE(Eventually([] { return rec().audioReader.load() != 0 && rec().videoReader.load() != 0; }));
    rec().QueueVideo(PlayEndFrame());
    ASSERT_TRUE(sink.WaitForEnd(20000));
    ASSERT_TRUE(Eventually([&] { return client.getPlayStatus() == 3; }));
    EXPECT_TRUE(stopSeen.load());
    EXPECT_TRUE(otherLeft.load());
    EXPECT_FALSE(closedUnderStop.load());
    EXPECT_EQ(rec().openSessions, 0);
}

// The AV layer takes one command at a time. The end of play's stop, on its
// way from a receive loop, leaves the owner's pause and continue nothing to
// send (not the layer's "busy"); a pause on its way holds the stop, which
// still goes out after it.
TEST_F(PlaybackClientTest, PlayCommandsFromTheOwnerAndTheEndOfPlayGoOutOneAtATime)
{
    // Round held=1 holds the stop inside its send. Round held=0 holds a pause instead.
    for (uint8_t held : {1, 0}) {
        SCOPED_TRACE(held == 1 ? "stop held" : "pause held");
        rec().Reset();
        rec().playAnswer = PlayAnswer(0x0301, 1000);
        std::mutex mu;
        std::condition_variable cv;
        bool out = false, release = false;
        // Blocks the held command in the send until the test calls letGo, with a 30 s bound so a
        // failure cannot hang the run.
        rec().onSend = [&](int av, unsigned int type, const std::vector<uint8_t> &p) {
            if (type == 0x31A && p[4] == 16) rec().Answer(av, rec().playAnswerType, rec().playAnswer);
            if (type != 0x31A || p[4] != held) return;
            std::unique_lock<std::mutex> g(mu);
            out = true;
            cv.notify_all();
            cv.wait_for(g, std::chrono::seconds(30), [&] { return release; });
        };
        auto letGo = [&] {
            std::lock_guard<std::mutex> g(mu);
            release = true;
            cv.notify_all();
        };
        auto waitOut = [&] {
            std::unique_lock<std::mutex> g(mu);
            return cv.wait_for(g, std::chrono::seconds(30), [&] { return out; });
        };
        PlaybackSink sink;
        PelkRemotePlayback client;
        Setup(client, "PLAYUID0000000000004", 1);
        ASSERT_EQ(client.GroupPlay("", 0, 0, kMar5, kMar5 + 60, PlaybackSink::Callback, &sink), 0);
        rec().QueueVideo(VideoFrame(100, 78, 1, (1280u << 16) | 720u, 0));
        if (held == 1) {
            rec().QueueVideo(PlayEndFrame());
            EXPECT_TRUE(waitOut());
            // While the stop is in flight, pause and continue return 0 and send nothing, as the
            // {16, 1} check below shows.
            EXPECT_EQ(client.GroupPause(), 0);
            EXPECT_EQ(client.GroupContinue(), 0);
            letGo();
        } else {
            // The pause runs on its own thread because it blocks in the send until letGo.
            std::future<int> pause = std::async(std::launch::async, [&] { return client.GroupPause(); });
            EXPECT_TRUE(waitOut());
            rec().QueueVideo(PlayEndFrame());
            // The end frame is handed over while the pause still blocks the send. Only the stop
            // waits for the pause, and it goes out after it: {16, 0, 1}.
            EXPECT_TRUE(sink.WaitForEnd(20000));
            letGo();
            EXPECT_EQ(pause.get(), 0);
        }
        ASSERT_TRUE(Eventually([&] { return client.getPlayStatus() == 3; }));
        const std::vector<uint32_t> sent = held == 1 ? std::vector<uint32_t>{16, 1} : std::vector<uint32_t>{16, 0, 1};
        EXPECT_EQ(PlayCommands(), sent);
    }
}

TEST_F(PlaybackClientTest, PauseContinueAndStopSendTheirCommandsAndStopRunsOnce)
{
    // A total of 0 and an end time of 0: this test only looks at the commands sent.
    rec().playAnswer = PlayAnswer(1, 0);
    PlaybackSink sink;
    PelkRemotePlayback client;
    Setup(client, "PLAYUID0000000000001", 1);
    ASSERT_EQ(client.GroupPlay("", 0, 0, kMar5, 0, PlaybackSink::Callback, &sink), 0);
    EXPECT_EQ(client.GroupPause(), 0);
    EXPECT_EQ(client.GroupContinue(), 0);
    EXPECT_EQ(client.GroupStop(), 0);
    EXPECT_EQ(client.getPlayStatus(), 3);
    EXPECT_FALSE(g_OnlyOneLock.taken());
    EXPECT_EQ(client.GroupStop(), 0);
    // Pause and continue both send command 0. The second GroupStop returns 0 but sends no second
    // stop.
    EXPECT_EQ(PlayCommands(), (std::vector<uint32_t>{16, 0, 0, 1}));
    for (const ScriptedMessage &m : rec().SentOfType(0x31A)) {
        EXPECT_EQ(Word(m.payload, 0), 1u);
        if (Word(m.payload, 4) != 16) {
            // Every command other than the start carries 16 zero bytes after its command word.
            EXPECT_EQ(std::vector<uint8_t>(m.payload.begin() + 8, m.payload.end()), std::vector<uint8_t>(16, 0));
        }
    }
    // A stopped client plays again.
    ASSERT_EQ(client.GroupPlay("", 0, 0, kMar5, 0, PlaybackSink::Callback, &sink), 0);
    EXPECT_EQ(client.getPlayStatus(), 1);
    EXPECT_EQ(client.GroupStop(), 0);
    EXPECT_EQ(rec().connects, 2);
}

TEST_F(PlaybackClientTest, RacingStopsRunTheStopOnceAndFreeTheLock)
{
    // 25 rounds vary thread timing. Odd rounds end with an end-of-play frame, even rounds with a
    // peer close.
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        rec().Reset();
        PlaybackSink sink;
        PelkRemotePlayback client;
        Setup(client, "PLAYUID0000000000001", 0);
        // The owner's callback stops from inside a frame hand-over too.
        sink.onFrame = [&client](const PlayedFrame &f) {
            if (f.type != 4) client.GroupStop();
        };
        ASSERT_EQ(client.GroupPlay("", 0, 0, kMar5, 0, PlaybackSink::Callback, &sink), 0);
        std::atomic<bool> go{false};
        std::vector<std::thread> stoppers;
        // Three threads spin until go is set, so their GroupStop calls start together with
        // whichever end the round queues.
        for (int i = 0; i < 3; ++i)
            stoppers.emplace_back([&] {
                while (!go) std::this_thread::yield();
                client.GroupStop();
            });
        rec().QueueVideo(VideoFrame(10, 78, 1, 0, 0));
        if (round % 2)
            rec().QueueVideo(PlayEndFrame());
        else
            rec().closed = true;
        go = true;
        for (std::thread &t : stoppers) t.join();
        ASSERT_TRUE(Eventually([&] { return client.getPlayStatus() == 3; }));
        ASSERT_TRUE(Eventually([] { return !g_OnlyOneLock.taken(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a late extra stop shows
        std::lock_guard<std::mutex> g(rec().mu);
        // However many stops raced, only one session close and one stop command may appear.
        EXPECT_EQ(rec().closedSessions.size(), 1u);
        EXPECT_EQ(rec().openSessions, 0);
        int stops = 0;
        for (const ScriptedMessage &m : rec().sent) stops += m.type == 0x31A && Word(m.payload, 4) == 1;
        EXPECT_EQ(stops, 1);
    }
}

TEST_F(PlaybackClientTest, SecondPlaybackWaitsUntilTheFirstIsStopped)
{
    // An empty record list lets the search return promptly once it gets the lock.
    rec().recordList = RecordList(0, 0, 0, {});
    PlaybackSink sinkA, sinkB;
    PelkRemotePlayback a, b;
    Setup(a, "PLAYUID0000000000001", 0);
    Setup(b, "PLAYUID0000000000002", 0);
    ASSERT_EQ(a.GroupPlay("", 0, 0, kMar5, 0, PlaybackSink::Callback, &sinkA), 0);
    auto second =
        std::async(std::launch::async, [&] { return b.GroupPlay("", 0, 0, kMar5, 0, PlaybackSink::Callback, &sinkB); });
    auto search = std::async(std::launch::async, [&] {
        PelkRemotePlayback c;
        Setup(c, "PLAYUID0000000000003", 0);
        free(c.startSearchRecFile("", 0, 0, kMar5, kMar5 + 1));
        return 0;
    });
    // Neither gets past the lock while A plays.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(search.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
    EXPECT_EQ(b.getPlayStatus(), 0);
    EXPECT_EQ(a.GroupStop(), 0);
    // Whichever goes first, both finish once B is stopped.
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(second.get(), 0);
    EXPECT_EQ(b.GroupStop(), 0);
    ASSERT_EQ(search.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(PlaybackClientTest, PeerCloseEndsBothThreadsAndStopsThePlayback)
{
    PlaybackSink sink;
    PelkRemotePlayback client;
    Setup(client, "PLAYUID0000000000001", 0);
    ASSERT_EQ(client.GroupPlay("", 0, 0, kMar5, 0, PlaybackSink::Callback, &sink), 0);
    // The recorder reports the peer as gone. Both receive loops must leave and stop the playback
    // with no frame handed over.
    rec().closed = true;
    ASSERT_TRUE(Eventually([&] { return client.getPlayStatus() == 3; }));
    EXPECT_TRUE(Eventually([] { return !g_OnlyOneLock.taken(); }));
    EXPECT_TRUE(sink.Frames().empty());
    EXPECT_EQ(rec().openSessions, 0);
}

TEST_F(PlaybackClientTest, FailedPlayFreesTheLockAndKeepsTheConnectionForReuse)
{
    // Each case fails the play request differently: the send, the receive, an answer of the wrong
    // type, or an answer shorter than the 12-byte play answer.
    struct Case {
        const char *what;
        int sendCode, recvCode;
        unsigned int answerType;
        std::vector<uint8_t> answer;
    } cases[] = {
        {"send fails", -20010, 0, 0x31B, PlayAnswer(1, 10)},
        {"no answer", 0, -20011, 0x31B, PlayAnswer(1, 10)},
        {"answer of another type", 0, 0, 0x319, PlayAnswer(1, 10)},
        {"answer shorter than 12 bytes", 0, 0, 0x31B, {1, 0, 0, 0, 1, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rec().Reset();
        rec().sendCode = c.sendCode;
        rec().recvCode = c.recvCode;
        rec().playAnswerType = c.answerType;
        rec().playAnswer = c.answer;
        PlaybackSink sink;
        PelkRemotePlayback client;
        Setup(client, "PLAYUID0000000000001", 0);
        EXPECT_EQ(client.GroupPlay("", 0, 0, kMar5, 0, PlaybackSink::Callback, &sink), -1);
        EXPECT_FALSE(g_OnlyOneLock.taken());
        // After a failed play, the device entry and its session stay open so the next play can use
        // them.
        EXPECT_EQ(PelkPlaybackDeviceCount(), 1);
        EXPECT_EQ(rec().openSessions, 1);

        // The next play reuses the connection.
        rec().sendCode = 0;
        rec().recvCode = 0;
        rec().playAnswerType = 0x31B;
        rec().playAnswer = PlayAnswer(1, 10);
        ASSERT_EQ(client.GroupPlay("", 0, 0, kMar5, 0, PlaybackSink::Callback, &sink), 0);
        // connects stays at 1, so the retry went over the connection kept from the failed attempt.
        EXPECT_EQ(rec().connects, 1);
        EXPECT_EQ(client.GroupStop(), 0);
        EXPECT_EQ(rec().openSessions, 0);
        EXPECT_EQ(PelkPlaybackDeviceCount(), 0);
    }
}

TEST_F(PlaybackClientTest, FailedConnectLeavesNothingBehind)
{
    // The recorder refuses the connect, so GroupPlay fails before any session is set up.
    rec().connectCode = -12;
    PlaybackSink sink;
    PelkRemotePlayback client;
    Setup(client, "PLAYUID0000000000001", 0);
    EXPECT_EQ(client.GroupPlay("", 0, 0, kMar5, 0, PlaybackSink::Callback, &sink), -1);
    EXPECT_EQ(PelkPlaybackDeviceCount(), 0);
    std::lock_guard<std::mutex> g(rec().mu);
    EXPECT_EQ(rec().closedSessions.size(), 1u);  // the reserved slot is given back
    // Pause needs a connected playback, so with none it returns -1.
    EXPECT_EQ(client.GroupPause(), -1);          // nothing connected
}

}  // namespace
