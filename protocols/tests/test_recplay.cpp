// Record search and remote playback over "spook" virtual connections,
// against the simulated bubble device on loopback, and their pieces: the
// capturer hand-over, the request frames and the stream receiver.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "P2PSession.h"
#include "Playback.h"
#include "PlaybackStream.h"
#include "RecordSearch.h"
#include "VconCapturer.h"
#include "byte_io.h"
#include "bubble_device.h"
#include "peer_process.h"
#include "qv_p2p.h"
#include "wait.h"

namespace {

// Upper bound in milliseconds for every wait on the device or on frames, so a hung peer fails the
// test instead of blocking it forever.
const int kHangMs = 20000;
// The search test expects record i to start at kRecordBase + 60*i and to end 30 s later, e.g.
// record 349 ends at kRecordBase + 20970.
const long long kRecordBase = 1700000000;  // the device's first record

// Adds prefix queries over the lines the bubble device's process has printed, which is how the
// tests see what requests reached it.
struct Device : zt::BubbleDevice {
    using BubbleDevice::BubbleDevice;
    // Re-counts until at least n matching lines exist or kHangMs passes, and returns what WaitFor
    // returns, so false means a timeout.
    bool Logged(const std::string &prefix, int n = 1)
    {
        return cms::test::WaitFor([&] { return Count(prefix) >= n; }, kHangMs, 5);
    }
    int Count(const std::string &prefix)
    {
        int n = 0;
        // The compare is a prefix match and the bool adds as 0 or 1; the whole output is rescanned
        // each call, so counts are cumulative over the device's life.
        for (const std::string &l : cms::test::Lines(peer.Output())) n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    std::vector<std::string> With(const std::string &prefix)
    {
        std::vector<std::string> out;
        // Whole lines are kept, prefix included, which is why callers cut the first 8 characters
        // of a "PLAYREQ " line.
        for (const std::string &l : cms::test::Lines(peer.Output()))
            if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
        return out;
    }
};

// A handle connected to the device and logged in.
class RecPlay : public ::testing::Test {
protected:
    // Runs init, create, connect3, a protocol check and login in that order; a failing ASSERT
    // returns only from this helper, not from the calling test.
    void Open(Device &dev, const char *password = "admin")
    {
        ASSERT_TRUE(dev.ok) << dev.peer.error();
        // The relay server variable is set before the first library call of the test.
        setenv("ZENTOA_TCPT_SERVER", "127.0.0.1", 1);
        // The all-zero table registers no callbacks, so these sessions deliver no disconnect or
        // frame events.
        memset(&table_, 0, sizeof table_);
        ASSERT_EQ(0, qv_p2p_init(&table_));
        h_ = qv_p2p_create_p2phandle();
        ASSERT_NE(nullptr, h_);
        ASSERT_EQ(0, qv_p2p_connect3(h_, nullptr, "127.0.0.1", static_cast<unsigned short>(dev.peer.port())));
        // Fails early if the connection was not made over the bubble protocol, before any login or
        // record request is tried.
        ASSERT_STREQ("bubble", qv_p2p_GetConnectProto(h_));
        ASSERT_EQ(0, qv_p2p_login(h_, "admin", password));
    }
    // Closes the handle only if the test has not already closed it and cleared h_; exit runs in
    // every case, matching the init in Open.
    void TearDown() override
    {
        if (h_ != nullptr) qv_p2p_close(h_);
        qv_p2p_exit();
    }
    P2PSDKClientCallBack table_;
    P2PHandle h_ = nullptr;
};

// Formats in UTC through gmtime_r, the same clock the expected request text uses; 32 bytes hold
// the date and time formats used here.
std::string timeOfDay(long long t, const char *fmt)
{
    time_t w = static_cast<time_t>(t);
    struct tm g;
    gmtime_r(&w, &g);
    char out[32];
    strftime(out, sizeof out, fmt, &g);
    return out;
}

TEST_F(RecPlay, SearchReadsPagesUntilTheTotal)
{
    // The password needs escaping in the request body.
    Device dev({"--records", "350", "--password", "a&b\"c"});
    // The login uses the device's escaped-worthy password, so the search body must carry it
    // escaped.
    Open(dev, "a&b\"c");
    // Channel 0 sets bit 0 of the first mask word and channel 33 sets bit 1 of the second, giving
    // channels="1" and channelsext1="2" below.
    char channels[] = {0, 33};
    long long start = kRecordBase + 10;  // inside the first record
    PlaybackSearchTask *task =
        qv_p2p_rec_FindFileTaskStart(h_, channels, 2, static_cast<int>(start), static_cast<int>(start + 200000), 1);
    ASSERT_NE(nullptr, task);
    // The count is the device's total of 350 records, known before any page is read.
    EXPECT_EQ(350, qv_p2p_rec_FindFileCount(task));

    PlaybackSearchBlock *b = qv_p2p_rec_FindFileNext(task);
    ASSERT_NE(nullptr, b);
    // Pages hold 200 records, the session_count of each request.
    ASSERT_EQ(200, b->count);
    // Record 0 runs from kRecordBase to kRecordBase + 30, so its start is raised to start =
    // kRecordBase + 10 while its end stays.
    EXPECT_EQ(start, b->records[0].start);  // clipped to the search start
    EXPECT_EQ(kRecordBase + 30, b->records[0].end);
    EXPECT_EQ(kRecordBase + 60 * 199, b->records[199].start);
    // The device gives record i the values i % 4 and 1 in these two fields.
    EXPECT_EQ(199 % 4, b->records[199].a);
    EXPECT_EQ(1, b->records[199].b);

    b = qv_p2p_rec_FindFileNext(task);
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(150, b->count);
    // The second page starts at record 200, right after the first page's 200.
    EXPECT_EQ(kRecordBase + 60 * 200, b->records[0].start);
    EXPECT_EQ(kRecordBase + 60 * 349 + 30, b->records[149].end);

    b = qv_p2p_rec_FindFileNext(task);
    ASSERT_NE(nullptr, b);
    // Once the total is reached Next still returns a block, with count 0, and asks the device
    // nothing more.
    EXPECT_EQ(0, b->count);

    // Only two SEARCH requests went out for the three Next calls.
    std::vector<std::string> asked = dev.With("SEARCH ");
    ASSERT_EQ(2u, asked.size()) << dev.peer.Output();
    for (const std::string &body : asked) {
        // The password a&b"c is sent with & as &amp; and " as &quot;.
        EXPECT_NE(std::string::npos, body.find("usr=\"admin\" pwd=\"a&amp;b&quot;c\" ")) << body;
        // Each channel attribute ends in a space and one more precedes types=, hence the double
        // space.
        EXPECT_NE(std::string::npos, body.find(" channels=\"1\" channelsext1=\"2\"  types=\"1\" ")) << body;
        // The end is cut to the start's day plus 86399 s.
        std::string when = "date=\"" + timeOfDay(start, "%Y-%m-%d") + "\" begin=\"" + timeOfDay(start, "%H:%M:%S") +
                           "\" end=\"" + timeOfDay(start + 86399, "%H:%M:%S") + "\"";
        EXPECT_NE(std::string::npos, body.find(when)) << body << " want " << when;
        EXPECT_NE(std::string::npos, body.find("session_count=\"200\" /></quor>")) << body;
    }
    // session_index is the number of records handed out before the request: 0, then 200.
    EXPECT_NE(std::string::npos, asked[0].find("session_index=\"0\" ")) << asked[0];
    EXPECT_NE(std::string::npos, asked[1].find("session_index=\"200\" ")) << asked[1];

    // Closing nulls the caller's pointer, so a second close sees null and returns -1, as does a
    // count on null.
    EXPECT_EQ(0, qv_p2p_rec_FindFileTaskClose(&task));
    EXPECT_EQ(nullptr, task);
    EXPECT_EQ(-1, qv_p2p_rec_FindFileTaskClose(&task));
    EXPECT_EQ(-1, qv_p2p_rec_FindFileCount(nullptr));
}

TEST_F(RecPlay, SearchWithoutOkAnswerCountsMinusOne)
{
    // The device answers searches without an OK, so the count stays -1 and pages come back empty.
    Device dev({"--search-fail"});
    Open(dev);
    char channels[] = {0};
    PlaybackSearchTask *task = qv_p2p_rec_FindFileTaskStart(h_, channels, 1, 1000, 2000, 0);
    ASSERT_NE(nullptr, task);
    EXPECT_EQ(-1, qv_p2p_rec_FindFileCount(task));
    PlaybackSearchBlock *b = qv_p2p_rec_FindFileNext(task);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0, b->count);
    // A null channel list is refused without creating a task.
    EXPECT_EQ(nullptr, qv_p2p_rec_FindFileTaskStart(h_, nullptr, 1, 1000, 2000, 0));
    EXPECT_EQ(0, qv_p2p_rec_FindFileTaskClose(&task));
}

// Frames as the host sees them.
struct Frames {
    // Guards every field below; the callback runs on a library thread while the test thread waits
    // on cv.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint32_t> indexes;
    std::vector<std::string> shapes;
    // Set by the test; once three frames have arrived the callback stops this handle from inside
    // the frame delivery.
    _tagPlaybackHandle *stopAt = nullptr;  // stopped from inside a frame (the third or later)
    // Starts at 1 so a stop result of 0 can be told from no result.
    int stopResult = 1;
    // Ensures the stop is called once even though frames keep arriving until it takes effect.
    bool stopTried = false;
    bool stopReturned = false;

    // Records the first four data bytes, read little-endian, as the frame's index (0xffffffff for
    // shorter frames) and a text of type, size, width x height, codec, stamp and ts % 1000.
    static void OnFrame(const void *data, uint32_t size, uint32_t type, uint32_t width, uint32_t height,
                        const char *codec, uint32_t, uint32_t, uint32_t, int, uint64_t ts, uint32_t stamp, void *user)
    {
        Frames *f = static_cast<Frames *>(user);
        _tagPlaybackHandle *stop = nullptr;
        {
            std::lock_guard<std::mutex> hold(f->mu);
            f->indexes.push_back(size >= 4 ? cms::load_le32(static_cast<const uint8_t *>(data)) : 0xffffffffu);
            f->shapes.push_back(std::to_string(type) + " " + std::to_string(size) + " " + std::to_string(width) + "x" +
                                std::to_string(height) + " " + codec + " " + std::to_string(stamp) + " " +
                                std::to_string(ts % 1000));
            // The handle is taken under mu but stopped after the lock is released, so the library
            // call runs without mu held.
            if (f->stopAt != nullptr && f->indexes.size() >= 3 && !f->stopTried) {
                stop = f->stopAt;
                f->stopTried = true;
            }
        }
        if (stop != nullptr) {
            int r = qv_p2p_rec_PlaybackStop(stop);
            std::lock_guard<std::mutex> hold(f->mu);
            f->stopResult = r;
            f->stopReturned = true;
        }
        // Wakes waiters after every frame and after a stop result, since both WaitCount and the
        // stop test wait on cv.
        f->cv.notify_all();
    }
    bool WaitCount(size_t n)
    {
        std::unique_lock<std::mutex> hold(mu);
        // Returns false if n frames have not arrived within kHangMs.
        return cv.wait_for(hold, std::chrono::milliseconds(kHangMs), [&] { return indexes.size() >= n; });
    }
};

TEST_F(RecPlay, PlaybackRequestControlAndFrames)
{
    // Expected request bytes in hex after the tick: for 1.0, channels {1,2} give mask 6, then type
    // 3, start 1000 and end 2000, all little-endian words; for 1.1, channels {0,40} give mask
    // words 1 and 0x100 (40 - 32 = bit 8), with extra zero words around them.
    struct Case {
        const char *version;
        std::vector<char> channels;
        std::string request;  // after the tick
    } cases[] = {
        {"1.0",
         {1, 2},
         "06000000"
         "03000000"
         "E8030000"
         "D0070000"},
        {"1.1",
         {0, 40},
         "01000000"
         "00010000"
         "00000000"
         "00000000"
         "03000000"
         "E8030000"
         "D0070000"
         "00000000"},
    };
    // Each version gets its own device and its own init, close and exit, so no session carries
    // over between cases.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        Device dev({"--bubble-version", c.version, "--play-frames", "400"});
        Open(dev);
        Frames frames;
        std::vector<char> ch = c.channels;
        _tagPlaybackHandle *p = qv_p2p_rec_PlaybackStart(h_, ch.data(), static_cast<int>(ch.size()), 1000, 2000, 3,
                                                         Frames::OnFrame, &frames);
        ASSERT_NE(nullptr, p);
        ASSERT_TRUE(dev.Logged("PLAYREQ "));
        // substr(8) drops "PLAYREQ ", leaving the request as hex text.
        std::string req = dev.With("PLAYREQ ")[0].substr(8);
        bool old = strcmp(c.version, "1.0") == 0;
        // 0xAB, a big-endian length of the bytes after the 5-byte head, then the command: 0x15 =
        // 21 gives 26 bytes for 1.0 and 0x25 = 37 gives 42 for 1.1.
        EXPECT_EQ(old ? "AB0000001505" : "AB0000002508", req.substr(0, 12));
        // Characters 12 to 19 are the 4-byte tick, which varies between runs and is skipped.
        EXPECT_EQ(c.request, req.substr(20)) << req;
        // 52 and 84 hex characters are the 26 and 42 bytes the lengths above imply.
        EXPECT_EQ(old ? 52u : 84u, req.size());

        ASSERT_TRUE(frames.WaitCount(3));
        {
            std::lock_guard<std::mutex> hold(frames.mu);
            // The first frame is video type 1 of 200 bytes at 320x240 H264 with stamp 0 and a ts
            // ending in 000.
            EXPECT_EQ("1 200 320x240 H264 0 0", frames.shapes[0]);
            // Indexes run 0, 1, 2, ... with no gap, so no frame was lost or reordered on the way.
            for (size_t i = 0; i < frames.indexes.size(); ++i) ASSERT_EQ(i, frames.indexes[i]);
        }
        // The play state table: each call once right, once wrong.
        EXPECT_EQ(-1, qv_p2p_rec_PlaybackContinue(p));
        EXPECT_EQ(0, qv_p2p_rec_PlaybackPause(p));
        EXPECT_EQ(-1, qv_p2p_rec_PlaybackPause(p));
        ASSERT_TRUE(dev.Logged("PAUSE"));
        EXPECT_EQ(0, qv_p2p_rec_PlaybackContinue(p));
        ASSERT_TRUE(dev.Logged("CONTINUE"));
        // A seek while playing stops the stream, then asks again.
        EXPECT_EQ(0, qv_p2p_rec_PlaybackSeek(p, 1500, 2000, 3));
        // A seek while playing sends STOP and then a second PLAYREQ.
        ASSERT_TRUE(dev.Logged("PLAYREQ ", 2));
        EXPECT_EQ(1, dev.Count("STOP"));
        // Paused, a seek sends only the new request.
        EXPECT_EQ(0, qv_p2p_rec_PlaybackPause(p));
        EXPECT_EQ(0, qv_p2p_rec_PlaybackSeek(p, 1600, 2000, 3));
        ASSERT_TRUE(dev.Logged("PLAYREQ ", 3));
        // Still one STOP: the paused seek sent only the new request.
        EXPECT_EQ(1, dev.Count("STOP"));
        EXPECT_EQ(0, qv_p2p_rec_PlaybackStop(p));
        ASSERT_TRUE(dev.Logged("STOP", 2));
        // The handle is gone.
        EXPECT_EQ(-1, qv_p2p_rec_PlaybackStop(p));
        EXPECT_EQ(-1, qv_p2p_rec_PlaybackPause(p));
        // h_ is cleared so TearDown does not close it again, and exit precedes the next case's
        // init.
        qv_p2p_close(h_);
        h_ = nullptr;
        qv_p2p_exit();
    }
}

TEST_F(RecPlay, PlaybackStartRefusals)
{
    Device dev({"--bubble-version", "2.0", "--play-frames", "5"});
    Open(dev);
    Frames frames;
    char ch[] = {0};
    // The connection's own stream request is counted first, so the check below sees only what the
    // refused starts add.
    int asked = dev.Count("REQUEST ");  // the connection's own stream request
    // Equal start and end, a negative channel count and a null callback are each refused with
    // nullptr and no request.
    EXPECT_EQ(nullptr, qv_p2p_rec_PlaybackStart(h_, ch, 1, 1000, 1000, 0, Frames::OnFrame, &frames));
    EXPECT_EQ(nullptr, qv_p2p_rec_PlaybackStart(h_, ch, -1, 1000, 2000, 0, Frames::OnFrame, &frames));
    EXPECT_EQ(nullptr, qv_p2p_rec_PlaybackStart(h_, ch, 1, 1000, 2000, 0, nullptr, &frames));
    EXPECT_EQ(asked, dev.Count("REQUEST "));
    // A version the client does not speak: the handle stays, stopped, and
    // the next start replaces it.
    _tagPlaybackHandle *p = qv_p2p_rec_PlaybackStart(h_, ch, 1, 1000, 2000, 0, Frames::OnFrame, &frames);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(-1, qv_p2p_rec_PlaybackStop(p));
    EXPECT_EQ(-1, qv_p2p_rec_PlaybackPause(p));
    _tagPlaybackHandle *q = qv_p2p_rec_PlaybackStart(h_, ch, 1, 1000, 2000, 0, Frames::OnFrame, &frames);
    ASSERT_NE(nullptr, q);
    // Starting q released p, so p is unknown to stop.
    EXPECT_EQ(-1, qv_p2p_rec_PlaybackStop(p));  // released with its replacement's start
    // No playback request was ever sent to the 2.0 device.
    EXPECT_EQ(0, dev.Count("PLAYREQ "));
}

TEST_F(RecPlay, StopFromInsideTheFrameCallbackReturns)
{
    Device dev({"--play-frames", "400"});
    Open(dev);
    Frames frames;
    char ch[] = {0};
    _tagPlaybackHandle *p = qv_p2p_rec_PlaybackStart(h_, ch, 1, 1000, 2000, 0, Frames::OnFrame, &frames);
    ASSERT_NE(nullptr, p);
    // stopAt is set under mu so the callback reads it consistently; wait_for releases mu while
    // waiting.
    std::unique_lock<std::mutex> hold(frames.mu);
    frames.stopAt = p;
    ASSERT_TRUE(frames.cv.wait_for(hold, std::chrono::milliseconds(kHangMs), [&] { return frames.stopReturned; }));
    // A stop made from inside frame delivery returns 0 rather than hanging.
    EXPECT_EQ(0, frames.stopResult);
    hold.unlock();
    ASSERT_TRUE(dev.Logged("STOP"));
    // The session is free for another playback.
    Frames again;
    // A fresh Frames object proves the new playback delivers on its own.
    _tagPlaybackHandle *q = qv_p2p_rec_PlaybackStart(h_, ch, 1, 1000, 2000, 0, Frames::OnFrame, &again);
    ASSERT_NE(nullptr, q);
    ASSERT_TRUE(again.WaitCount(1));
    EXPECT_EQ(0, qv_p2p_rec_PlaybackStop(q));
}

TEST(RecPieces, CapturerHandsOverInPieces)
{
    VconCapturer *c = VconCapturerAlloc();
    ASSERT_NE(nullptr, c);
    std::vector<uint8_t> data(50000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 256);
    uint8_t sink[30000];
    // Writing to an id that was never inserted returns -1.
    EXPECT_EQ(-1, VconCapturerWrite(c, 5, data.data(), data.size()));  // not registered
    ASSERT_EQ(0, VconCapturerInsertVconId(c, 5));
    long written = 0;
    // The write runs on its own thread while this thread reads the data out.
    std::thread writer([&] { written = VconCapturerWrite(c, 5, data.data(), data.size()); });
    std::vector<long> pieces;
    std::vector<uint8_t> got;
    // The piece limit keeps a misbehaving capturer from looping forever.
    while (got.size() < data.size() && pieces.size() < 10) {
        long n = VconCapturerRead(c, 5, sink, sizeof sink);
        if (n <= 0) break;
        pieces.push_back(n);
        got.insert(got.end(), sink, sink + n);
    }
    writer.join();
    EXPECT_EQ(50000, written);
    // Each hand-over is at most 20480 bytes even with a 30000-byte sink: 20480 + 20480 + 9040 =
    // 50000.
    EXPECT_EQ((std::vector<long>{20480, 20480, 9040}), pieces);
    EXPECT_TRUE(got == data);

    // Reads smaller than a hand-over take it in order; another id's reader
    // gets -1 and leaves the data.
    std::thread w2([&] { VconCapturerWrite(c, 5, data.data(), 15000); });
    uint8_t part[5000];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(5000, VconCapturerRead(c, 5, part, sizeof part));
        EXPECT_EQ(0, memcmp(part, data.data() + 5000 * i, 5000)) << i;
        if (i == 0) {
            // A reader for id 6 gets -1 and the data stays for id 5, as the later reads show.
            EXPECT_EQ(-1, VconCapturerRead(c, 6, part, sizeof part));
        }
    }
    w2.join();
    // Clearing an id succeeds once; the second clear finds it gone.
    EXPECT_EQ(0, VconCapturerClearVconId(c, 5));
    EXPECT_EQ(-1, VconCapturerClearVconId(c, 5));
    VconCapturerFree(c);
}

TEST(RecPieces, ChannelMasksAndRequestFrames)
{
    uint32_t *masks = nullptr;
    char ch[] = {0, 33};
    // Returns the number of mask words: channel 0 is bit 0 of word 0 and channel 33 bit 1 of word
    // 1.
    ASSERT_EQ(2, MakeChannelsext(ch, 2, &masks));
    EXPECT_EQ(1u, masks[0]);
    EXPECT_EQ(2u, masks[1]);
    free(masks);
    EXPECT_EQ(-1, MakeChannelsext(nullptr, 2, &masks));

    _tagPlaybackHandle h;
    char one[] = {1, 2};
    // Channels 1 and 2 fit in one word with value 6.
    h.maskWords = MakeChannelsext(one, 2, &h.masks);
    h.type = 7, h.start = 0x01020304, h.end = 0x0A0B0C0D;
    strcpy(h.version, "1.0");
    uint8_t buf[64];
    // The 1.0 frame is 26 bytes: a 6-byte head, a 4-byte tick at bytes 6 to 9, then mask, type,
    // start and end as little-endian words.
    ASSERT_EQ(26, MakeBubbleRecRequire(&h, buf, sizeof buf));
    const uint8_t head[] = {0xAB, 0, 0, 0, 0x15, 5};
    EXPECT_EQ(0, memcmp(buf, head, sizeof head));
    const uint8_t tail[] = {6, 0, 0, 0, 7, 0, 0, 0, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A};
    EXPECT_EQ(0, memcmp(buf + 10, tail, sizeof tail));
    // With a 41-byte buffer the builder returns -1.
    EXPECT_EQ(-1, MakeBubbleRecRequire(&h, buf, 41));
    strcpy(h.version, "1.2");
    // For version 1.2 no bytes are written and 0 is returned.
    EXPECT_EQ(0, MakeBubbleRecRequire(&h, buf, sizeof buf));
    free(h.masks);
    h.masks = nullptr;

    uint8_t ctl[10];
    // A control frame is 10 bytes: 0xAB, big-endian length 5, then 2 for pause.
    ASSERT_EQ(10, fill_require_buffer(ctl, sizeof ctl, kPlayPause));
    const uint8_t pause[] = {0xAB, 0, 0, 0, 5, 2};
    EXPECT_EQ(0, memcmp(ctl, pause, sizeof pause));
}

TEST(RecPieces, SearchRequestBytes)
{
    // Each channel attribute ends in a space and one more goes before
    // types=; the Content-Length counts both.
    struct Case {
        std::vector<char> channels;
        int nextIndex;
        const char *request;
    } cases[] = {
        {{0, 33},
         0,
         "POST /cgi-bin/gw.cgi HTTP/1.1\r\nConnection: close\r\nContent-Length: 198\r\nHost: 192.0.2.1:8088\r\n\r\n"
         "<quor ver=\"\" squ=\"0\" dir=\"\"><recsearch usr=\"admin\" pwd=\"pw\" channels=\"1\" channelsext1=\"2\"  "
         "types=\"2\" date=\"2023-11-14\" begin=\"22:13:20\" end=\"23:59:59\" session_index=\"0\" "
         "session_count=\"200\" /></quor>"},
        {{2},
         200,
         "POST /cgi-bin/gw.cgi HTTP/1.1\r\nConnection: close\r\nContent-Length: 183\r\nHost: 192.0.2.1:8088\r\n\r\n"
         "<quor ver=\"\" squ=\"0\" dir=\"\"><recsearch usr=\"admin\" pwd=\"pw\" channels=\"4\"  types=\"2\" "
         "date=\"2023-11-14\" begin=\"22:13:20\" end=\"23:59:59\" session_index=\"200\" session_count=\"200\" "
         "/></quor>"},
    };
    for (const Case &c : cases) {
        // task.end is start + 6399 s, which is 23:59:59 the same day, hence end="23:59:59".
        PlaybackSearchTask task;
        memset(&task, 0, sizeof task);
        strcpy(task.user, "admin");
        strcpy(task.password, "pw");
        task.start = 1700000000;  // 2023-11-14 22:13:20 UTC
        task.end = task.start + 6399;
        task.type = 2;
        task.nextIndex = c.nextIndex;
        task.maskWords = MakeChannelsext(c.channels.data(), static_cast<int>(c.channels.size()), &task.masks);
        char *request = nullptr;
        size_t length = 0;
        ASSERT_TRUE(FormFindFileRequest(&task, &request, &length));
        // The lengths differ by 15: the first body has 17 more characters for channelsext1="2"
        // plus its space, and its session_index "0" is 2 shorter than "200".
        EXPECT_EQ(std::string(c.request), std::string(request, length));
        free(request);
        free(task.masks);
    }
}

// A playback media packet: 0xAB, length, type 1, tick, head M, data.
std::vector<uint8_t> mediaPacket(int frameType, uint32_t l, size_t dataSize, uint8_t fill)
{
    // Audio (type 0) has a 138-byte head M, other frame types 134; the body adds a type byte and a
    // 4-byte tick before M.
    size_t headSize = frameType == 0 ? 138 : 134;
    std::vector<uint8_t> body(5 + headSize + dataSize, 0);
    body[0] = 1;
    uint8_t *m = &body[5];
    // L is big-endian at the head's start, while the fields below are little-endian.
    cms::store_be32(m, l);
    m[4] = static_cast<uint8_t>(frameType);
    m[5] = 0xFF;  // extra -1
    cms::store_le32(m + 14, 640);
    cms::store_le32(m + 18, 480);
    // Sample rate at offset 26; the video frames below report 0 for it and only audio reports
    // 8000.
    cms::store_le32(m + 26, 8000);
    cms::store_le32(m + 38, 16);
    // The receiver reports this 64-bit value as timestampMs 123456.
    cms::store_le64(m + 70, 123456789);
    cms::store_le32(m + 78, 77);
    memset(m + headSize, fill, dataSize);
    std::vector<uint8_t> p = {0xAB, 0, 0, 0, 0};
    // The outer length counts the body only, not the 5 bytes of 0xAB and length.
    cms::store_be32(&p[1], static_cast<uint32_t>(body.size()));
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

TEST(RecPieces, StreamReceiverFrames)
{
    PlaybackStream s;
    s.Reset();
    std::vector<std::string> got;
    auto deliver = [&](const PlaybackFrame &f) {
        got.push_back(std::to_string(f.frameType) + " " + std::to_string(f.size) + " " + f.codec + " " +
                      std::to_string(f.channels) + " " + std::to_string(f.width) + " " + std::to_string(f.sampleRate) +
                      " " + std::to_string(f.extra) + " " + std::to_string(f.timestampMs) + " " +
                      std::to_string(f.stamp) + " " + std::to_string(f.data[0]));
        return true;
    };
    // Cut after the start byte and two length bytes, then inside the body.
    std::vector<uint8_t> v = mediaPacket(1, 128 + 300, 300, 0x5A);
    // The packet is fed as 3 bytes, 40 bytes and the rest; nothing is delivered until the last
    // part completes it.
    s.AddFrames(v.data(), 3, deliver);
    s.AddFrames(v.data() + 3, 40, deliver);
    EXPECT_TRUE(got.empty());
    s.AddFrames(v.data() + 43, v.size() - 43, deliver);
    ASSERT_EQ(1u, got.size());
    // 0x5A fill shows as 90, the first data byte; width 640 and extra -1 come from the head.
    EXPECT_EQ("1 300 H264 0 640 0 -1 123456 77 90", got[0]);

    // Audio with L = 164 is 32 bytes of G711, one channel; a codec text
    // marked "BRS " names the video codec; a length claiming more than the
    // body delivers nothing; a length above 1 MiB is skipped.
    got.clear();
    std::vector<uint8_t> all = mediaPacket(0, 164, 32, 0x11);
    std::vector<uint8_t> brs = mediaPacket(2, 128 + 10, 10, 0x22);
    // 10 is the 5-byte packet head plus the body's type byte and tick, so these writes land at
    // offsets 82 and 126 of M.
    memcpy(&brs[10 + 82], "H265", 4);
    memcpy(&brs[10 + 126], "BRS ", 4);
    std::vector<uint8_t> lying = mediaPacket(1, 128 + 5000, 10, 0x33);
    // A length of 0x00200000 (2 MiB) is above the 1 MiB limit; the packet after it is still
    // delivered.
    const uint8_t huge[] = {0xAB, 0x00, 0x20, 0x00, 0x00};
    for (const auto *part : {&brs, &lying}) all.insert(all.end(), part->begin(), part->end());
    all.insert(all.end(), huge, huge + sizeof huge);
    std::vector<uint8_t> last = mediaPacket(1, 128 + 8, 8, 0x44);
    all.insert(all.end(), last.begin(), last.end());
    s.AddFrames(all.data(), all.size(), deliver);
    // Three frames arrive: audio, the H265 one and the last; the lying packet delivers nothing.
    ASSERT_EQ(3u, got.size());
    // Audio reports width 0, one channel, rate 8000 and first byte 0x11 = 17.
    EXPECT_EQ("0 32 G711 1 0 8000 -1 123456 77 17", got[0]);
    EXPECT_EQ("2 10 H265 0 640 0 -1 123456 77 34", got[1]);
    EXPECT_EQ("1 8 H264 0 640 0 -1 123456 77 68", got[2]);
}

TEST(RecPieces, StreamReplyNeeds200And1024Bytes)
{
    struct Case {
        std::string reply;
        PlaybackStream::Reply want;
        const char *version;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n<bubble version=\"1.1\">" + std::string(600 - 43, ' '), PlaybackStream::kReplyPending,
         ""},
        {"HTTP/1.1 200 OK\r\n\r\n<bubble version=\"1.1\" x=\"y\">" + std::string(1100 - 49, ' '),
         PlaybackStream::kReplyAccepted, "1.1"},
        {"HTTP/1.1 404 Not Found\r\n\r\n" + std::string(2000, ' '), PlaybackStream::kReplyPending, ""},
        {"HTTP/1.0 200 OK\n\n<bubble version=\"1.0\">" + std::string(1100, ' '), PlaybackStream::kReplyAccepted, "1.0"},
    };
    for (const Case &c : cases) {
        PlaybackStream s;
        s.Reset();
        // "x" is preset so a version is checked only when the reply is accepted.
        char version[PlaybackStream::kVersionSize] = "x";
        // 600 bytes with 200 stays pending, 1100 bytes is accepted, a 404 stays pending at any
        // size, and HTTP/1.0 with bare newlines is accepted.
        EXPECT_EQ(c.want, s.AddReply(c.reply.data(), c.reply.size(), version)) << c.reply.substr(0, 20);
        if (c.want == PlaybackStream::kReplyAccepted) {
            EXPECT_STREQ(c.version, version);
        }
    }
    // A reply that outgrows the buffer is refused, not cut.
    PlaybackStream s;
    s.Reset();
    char version[PlaybackStream::kVersionSize];
    std::string head = "HTTP/1.1 200 OK";
    std::vector<char> lots(PlaybackStream::kBufferSize, 'x');
    EXPECT_EQ(PlaybackStream::kReplyPending, s.AddReply(head.data(), head.size(), version));
    // The 15 bytes already held plus kBufferSize more exceed the buffer, so the reply is refused.
    EXPECT_EQ(PlaybackStream::kReplyTooLong, s.AddReply(lots.data(), lots.size(), version));
}

TEST(RecPieces, RelayListAndReplayFrames)
{
    // A list of three over the relay fills one page, clipped to the range.
    PlaybackSearchTask task;
    memset(&task, 0, sizeof task);
    task.start = 1100;
    task.end = 5000;
    // Fields 3 and 4 become a and b, fields 5 and 6 start and end; the count 3 leaves the fourth
    // entry unread.
    ParseFetchRecLists(&task,
                       "<s>0|0|1|2|1000|1200</s><s>0|1|3|4|2000|2100</s><s>0|2|5|6|4900|5100</s><s>0|3|7|8|1|2</s>", 3);
    EXPECT_EQ(3, task.total);
    ASSERT_EQ(3, task.block.count);
    EXPECT_EQ(3, task.nextIndex);
    // The page is filled but not yet handed out to a caller.
    EXPECT_FALSE(task.handedOut);
    // Record 0 started at 1000 and is raised to the search start 1100; record 2 ended at 5100 and
    // is cut to 5000.
    EXPECT_EQ(1100, task.block.records[0].start);
    EXPECT_EQ(1200, task.block.records[0].end);
    EXPECT_EQ(3, task.block.records[1].a);
    EXPECT_EQ(4, task.block.records[1].b);
    EXPECT_EQ(5000, task.block.records[2].end);

    // Replay frames reach the callback while playing, not while paused.
    P2PSession session;
    Frames frames;
    _tagPlaybackHandle *h = new _tagPlaybackHandle;
    h->session = &session;
    h->callback = Frames::OnFrame;
    h->user = &frames;
    h->playState.store(_tagPlaybackHandle::kPlaying);
    // The session's playback pointer is how OnReplayData finds the callback and play state.
    session.playback = h;
    uint8_t data[16] = {9, 0, 0, 0};
    session.OnReplayData(0, data, sizeof data, 1, 5123, "H264", 640, 360, 25, 0, 0, 0, 0.f);
    h->playState.store(_tagPlaybackHandle::kPaused);
    // The paused handle's frame does not reach the callback, leaving one shape.
    session.OnReplayData(0, data, sizeof data, 1, 6000, "H264", 640, 360, 25, 0, 0, 0, 0.f);
    ASSERT_EQ(1u, frames.shapes.size());
    // From 5123 the callback sees stamp 5 and a ts whose last three digits are 123.
    EXPECT_EQ("1 16 640x360 H264 5 123", frames.shapes[0]);
    EXPECT_EQ(9u, frames.indexes[0]);
}

}  // namespace
