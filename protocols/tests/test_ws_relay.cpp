// SOUP over WebSocket through the test relay (node) to the simulated SOUP
// device, on loopback: the WebSocket transfer with its shared proxy connect,
// redirects and pings, and the host's road through it (login, live frames,
// record list and playback inside SOUP).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProtocolSoupOverWebSocket.h"
#include "TransferWebSocket.h"
#include "fnv1a.h"
#include "peer_process.h"
#include "qv_p2p.h"
#include "wait.h"

namespace {

// Runs end-to-end loopback tests of SOUP over WebSocket. A Bench starts the simulated device and
// one or more node relays in front of it, and each test then drives them through
// TransferWebSocket, ProtocolSoupOverWebSocket or the qv_p2p host API. Results are checked in two
// ways: by polling the device log and relay output and counting lines by prefix, and through sinks
// (Heard, Owner, Played, g_host) that record callbacks under a mutex and wake waiters through a
// condition variable. Steer sends control GETs that make a relay release a held handshake or push
// a text frame. Every wait on a sink, log or output is bounded by kHangMs, so a hang fails the
// test instead of blocking it.
const int kHangMs = 20000;
// The relay script is resolved from the source directory fixed at build time, not from the working
// directory.
const std::string kRelayScript = std::string(ZT_SOURCE_DIR) + "/ws_relay.js";
// Record search and playback times are offsets from this base in seconds; playback frame times are
// in milliseconds, so base*1000 + 40 is 40 ms after the base.
const long long kRecordBase = 1700000000;

// A line counts when it begins with the prefix or equals it, and a shorter line never matches. So
// "PING" also counts "PINGS".
int CountPrefix(const std::string &text, const std::string &prefix)
{
    int n = 0;
    for (const std::string &l : cms::test::Lines(text)) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// Returns the remainder of each matching line in log order, so "FETCH 0|33 ..." yields "0|33 ...".
std::vector<std::string> WithPrefix(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &l : cms::test::Lines(text))
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l.substr(prefix.size()));
    return out;
}

// One plain GET to the relay's control side; true on its 200.
bool Steer(unsigned short port, const std::string &path)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // When connect fails, answer stays empty and the function returns false.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
        // MSG_NOSIGNAL keeps a relay that has already closed from raising SIGPIPE in the test
        // process.
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[512];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    // The status line of a success reads "HTTP/1.x 200 OK", so the spaces around 200 keep it from
    // matching inside other numbers.
    return answer.find(" 200 ") != std::string::npos;
}

// The simulated device (its log) and relays in front of it.
class Bench {
public:
    // Port 0 lets the device pick its own port; device_.port() reads it later, so StartRelay must
    // come after this. Extra arguments follow the defaults.
    bool StartDevice(std::vector<std::string> extra = {})
    {
        log_ = dir_.File("dev.log");
        std::vector<std::string> argv = {SOUPDEV_PATH, "--log", log_, "--port", "0", "--bind", "127.0.0.1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return device_.Start(argv);
    }
    // A relay bridging to the device, with more arguments for its behaviour.
    bool StartRelay(zt::PeerProcess &relay, std::vector<std::string> extra = {})
    {
        // Every relay bridges to the same device, so a chain of relays still ends at one device
        // log.
        std::vector<std::string> args = {"--device", "127.0.0.1:" + std::to_string(device_.port())};
        args.insert(args.end(), extra.begin(), extra.end());
        return relay.StartNode(kRelayScript, args);
    }
    std::string DeviceLog() const { return cms::test::ReadFile(log_); }
    bool Logged(const std::string &prefix, int n = 1)
    {
        // Rereads the whole log on every poll, so n counts all matching lines written since the
        // device started, not only new ones.
        return cms::test::WaitFor([&] { return CountPrefix(DeviceLog(), prefix) >= n; }, kHangMs, 5);
    }
    // Static because it only polls the given relay's output. Tests pass counts that include
    // earlier lines.
    static bool Said(zt::PeerProcess &relay, const std::string &prefix, int n = 1)
    {
        return cms::test::WaitFor([&] { return CountPrefix(relay.Output(), prefix) >= n; }, kHangMs, 5);
    }
    std::string File(const std::string &name) { return dir_.File(name); }

private:
    cms::test::TempDir dir_;
    zt::PeerProcess device_;
    std::string log_;
};

// What a transfer's sink heard.
struct Heard : TransferSink {
    std::mutex mu;
    std::condition_variable cv;
    // Holds every payload in arrival order, whether it came in a text frame or a binary frame.
    std::vector<std::string> packs;
    int disconnects = 0;
    void OnPack(void *data, unsigned length) override
    {
        std::lock_guard<std::mutex> hold(mu);
        // The bytes are copied into a string, so the data stays valid after the callback returns.
        packs.emplace_back(static_cast<char *>(data), length);
        cv.notify_all();
    }
    void OnDisconnect() override
    {
        std::lock_guard<std::mutex> hold(mu);
        ++disconnects;
        cv.notify_all();
    }
    template <class Pred>
    bool Wait(Pred p)
    {
        std::unique_lock<std::mutex> hold(mu);
        // wait_for with a predicate returns the predicate's value, so false means it timed out
        // with the condition still unmet.
        return cv.wait_for(hold, std::chrono::milliseconds(kHangMs), p);
    }
};

// Three concurrent Connects for one device id through the proxy must share a single proxy
// handshake. The proxy holds that handshake (--hold) until /release, redirects to the relay over
// tcp, and redirects the id RUXDEV to rux.
TEST(WsTransfer, ProxyConnectsForOneDeviceShareOneHandshakeAndItsRedirect)
{
    Bench bench;
    ASSERT_TRUE(bench.StartDevice());
    zt::PeerProcess relay, proxy;
    ASSERT_TRUE(bench.StartRelay(relay)) << relay.error();
    ASSERT_TRUE(bench.StartRelay(
        proxy, {"--redirect", "tcp", "--to", std::to_string(relay.port()), "--hold", "--rux-id", "RUXDEV"}));
    // Points the transfer's proxy connect at the holding relay. The variable is process-wide, so
    // the test unsets it at the end.
    setenv("ZENTOA_TCPT_PROXY_PORT", std::to_string(proxy.port()).c_str(), 1);

    TransferWebSocket t[3];
    void *session[3] = {nullptr, nullptr, nullptr};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&, i] { session[i] = t[i].Connect("127.0.0.1", proxy.port(), nullptr, "WSDEV1"); });
    // All three inside before the proxy answers the one handshake it got.
    ASSERT_TRUE(cms::test::WaitFor([] { return TransferWebSocket::SharedConnectCallers("WSDEV1") == 3; }, kHangMs, 2));
    ASSERT_TRUE(Bench::Said(proxy, "HANDSHAKE "));
    ASSERT_TRUE(Steer(proxy.port(), "/release"));
    for (std::thread &c : callers) c.join();
    for (void *s : session) EXPECT_NE(nullptr, s);
    EXPECT_EQ(0, TransferWebSocket::SharedConnectCallers("WSDEV1"));
    // One handshake reached the proxy, yet the relay logs three bridges and three handshakes, one
    // per session after the shared redirect.
    EXPECT_EQ(1, CountPrefix(proxy.Output(), "HANDSHAKE "));
    ASSERT_TRUE(Bench::Said(relay, "BRIDGE WSDEV1", 3)) << relay.Output();
    EXPECT_EQ(3, CountPrefix(relay.Output(), "HANDSHAKE /index?ovixid=WSDEV1&bundleid="));
    // Each session is its own: a message on each reaches the device.
    for (int i = 0; i < 3; ++i) {
        // sizeof includes the terminating NUL, so the sent length counts it.
        char login[] = "<SOUP version=\"1.0\"><devinfo camcnt=\"\"/></SOUP>";
        EXPECT_EQ(0, t[i].SendData(session[i], login, sizeof login));
    }
    EXPECT_TRUE(bench.Logged("DEVINFO", 3));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, t[i].Close(session[i]));
    // A session that has been closed refuses further sends with -1.
    EXPECT_EQ(-1, t[0].SendData(session[0], const_cast<char *>("x"), 1));

    // A redirect to RUX is not followed; nothing runs afterwards.
    TransferWebSocket r;
    // The rux redirect makes Connect return null rather than follow it. Close with a null session
    // still returns 0.
    EXPECT_EQ(nullptr, r.Connect("127.0.0.1", proxy.port(), nullptr, "RUXDEV"));
    EXPECT_TRUE(Bench::Said(proxy, "REDIRECT rux"));
    EXPECT_EQ(0, r.Close(nullptr));
    unsetenv("ZENTOA_TCPT_PROXY_PORT");
}

TEST(WsTransfer, PingsTextFramesEncodedResourceAndTheRelaysEnd)
{
    Bench bench;
    ASSERT_TRUE(bench.StartDevice());
    zt::PeerProcess relay;
    ASSERT_TRUE(bench.StartRelay(relay)) << relay.error();

    // A period far beyond the test: the first ping can only be the one at once.
    TransferWebSocket::SetPingPeriodMs(3600 * 1000);
    {
        Heard heard;
        TransferWebSocket t;
        void *s = t.Connect("127.0.0.1", relay.port(), nullptr, "WSDEV1");
        ASSERT_NE(nullptr, s);
        t.SetSink(s, &heard);
        // The one-hour period leaves only an immediate ping at connect to satisfy this wait.
        ASSERT_TRUE(Bench::Said(relay, "PING"));
        // A text frame from the relay is handed on like a binary one.
        ASSERT_TRUE(Steer(relay.port(), "/say?text=hello"));
        ASSERT_TRUE(heard.Wait([&] { return !heard.packs.empty(); }));
        EXPECT_EQ("hello", heard.packs[0]);
        EXPECT_EQ(0, t.Close(nullptr));  // a null session still closes it
        ASSERT_TRUE(Bench::Said(relay, "CLOSED WSDEV1"));
        EXPECT_EQ(0, heard.disconnects);                                              // a Close is not reported
        // After Close the same transfer stays closed: a new Connect returns null.
        EXPECT_EQ(nullptr, t.Connect("127.0.0.1", relay.port(), nullptr, "WSDEV1"));  // the close stays
    }
    // A short period: pings keep coming; the identifier cannot add to the request.
    TransferWebSocket::SetPingPeriodMs(100);
    int before = CountPrefix(relay.Output(), "PING");
    Heard heard;
    TransferWebSocket t;
    // The identifier holds a space, CR, LF, ':', '&' and '='. Each is percent-encoded (%20, %0D,
    // %0A, %3A, %26, %3D), so it can neither start a header line nor add a second bundleid
    // parameter.
    void *s = t.Connect("127.0.0.1", relay.port(), nullptr, "a b\r\nX: y&bundleid=z");
    ASSERT_NE(nullptr, s);
    t.SetSink(s, &heard);
    // before+3 requires three pings after this connect at the 100 ms period.
    EXPECT_TRUE(Bench::Said(relay, "PING", before + 3));
    EXPECT_EQ(1, CountPrefix(relay.Output(), "HANDSHAKE /index?ovixid=a%20b%0D%0AX%3A%20y%26bundleid%3Dz&bundleid="))
        << relay.Output();
    // The relay goes: one OnDisconnect.
    relay.Stop();
    ASSERT_TRUE(heard.Wait([&] { return heard.disconnects > 0; }));
    EXPECT_EQ(0, t.Close(s));
    // Closing after the disconnect does not report a second one.
    EXPECT_EQ(1, heard.disconnects);
    // Sets the period back to 26000 so the static setting does not carry the short period into
    // later tests.
    TransferWebSocket::SetPingPeriodMs(26000);
}

// What the protocol's owner heard.
struct Owner : ProtocolSink {
    std::mutex mu;
    std::condition_variable cv;
    int closes = 0;
    // Keeps the text of each stream-request callback in order.
    std::vector<std::string> opened;
    void OnClose(void *) override
    {
        std::lock_guard<std::mutex> hold(mu);
        ++closes;
        cv.notify_all();
    }
    void OnStreamReqOpen(int, int, const char *text) override
    {
        std::lock_guard<std::mutex> hold(mu);
        opened.push_back(text);
        cv.notify_all();
    }
};

TEST(WsProtocol, RefusedStreamRequestEndsTheConnectionOnce)
{
    Bench bench;
    // --refuse-stream makes the device refuse the channel open, which the test expects to tear the
    // connection down.
    ASSERT_TRUE(bench.StartDevice({"--refuse-stream"}));
    zt::PeerProcess relay;
    ASSERT_TRUE(bench.StartRelay(relay)) << relay.error();
    Owner owner;
    ProtocolSoupOverWebSocket p;
    p.setSink(&owner);
    char id[] = "WSDEV1";
    ASSERT_EQ(0, p.ConnectToServer("127.0.0.1", relay.port(), id));
    EXPECT_STREQ("websocket", p.ProtoName());
    EXPECT_STREQ("", p.ConnectStepStr());
    char user[] = "admin", password[] = "admin";
    ASSERT_EQ(0, p.CheckUser(user, password));
    EXPECT_EQ(0, p.LoginErrorCode());
    ASSERT_TRUE(bench.Logged("AUTH admin 0"));
    // The refusal carries a cam_des, so it is raised twice: one teardown, then the text.
    ASSERT_EQ(0, p.OpenChannel(0, 0, true));
    {
        std::unique_lock<std::mutex> hold(owner.mu);
        ASSERT_TRUE(owner.cv.wait_for(hold, std::chrono::milliseconds(kHangMs), [&] { return !owner.opened.empty(); }));
        // The teardown must be raised exactly once, and before the refusal text.
        EXPECT_EQ(1, owner.closes);
        EXPECT_EQ("refused", owner.opened[0]);
    }
    // After the teardown, a record fetch fails with -1 instead of reaching the device.
    EXPECT_EQ(-1, p.FetchRecLists(id, 1, 0, 10, 0, 0, 0));  // no longer connected
    EXPECT_EQ(0, p.Close());
    ASSERT_TRUE(Bench::Said(relay, "CLOSED WSDEV1"));
    std::lock_guard<std::mutex> hold(owner.mu);
    // The explicit Close after the teardown raises no second OnClose.
    EXPECT_EQ(1, owner.closes);
}

// ---- the host's road through the relay

struct Host {
    std::mutex mu;
    std::condition_variable cv;
    // A global because OnFrameEx is a plain callback with no user pointer through which it could
    // reach a Host object.
    std::vector<std::string> video;  // "<type> <size> <hash>"
} g_host;

void OnFrameEx(P2PHandle, unsigned short type, const void *data, unsigned length, unsigned long long, unsigned,
               unsigned, unsigned, unsigned, unsigned, const char *)
{
    // Only frame types 1 and 2 are recorded; any other type is dropped.
    if (type != 1 && type != 2) return;
    char row[64];
    // Each row holds the type, the length and the 64-bit FNV-1a hash as 16 hex digits, which fits
    // easily in 64 bytes.
    snprintf(row, sizeof row, "%u %u %016" PRIx64, type, length, tools::Fnv1a64(data, length));
    std::lock_guard<std::mutex> hold(g_host.mu);
    g_host.video.push_back(row);
    g_host.cv.notify_all();
}

// Played frames: "<type> <size> <w>x<h> <codec> <ms>".
struct Played {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> frames;
    std::vector<uint64_t> times;
    // The user pointer carries the Played instance, so the static function can serve as the
    // playback callback.
    static void OnFrame(const void *, uint32_t size, uint32_t type, uint32_t width, uint32_t height, const char *codec,
                        uint32_t, uint32_t, uint32_t, int, uint64_t ms, uint32_t, void *user)
    {
        Played *p = static_cast<Played *>(user);
        std::lock_guard<std::mutex> hold(p->mu);
        p->frames.push_back(std::to_string(type) + " " + std::to_string(size) + " " + std::to_string(width) + "x" +
                            std::to_string(height) + " " + (codec != nullptr ? codec : "-"));
        p->times.push_back(ms);
        p->cv.notify_all();
    }
    bool WaitCount(size_t n)
    {
        std::unique_lock<std::mutex> hold(mu);
        return cv.wait_for(hold, std::chrono::milliseconds(kHangMs), [&] { return frames.size() >= n; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> hold(mu);
        return frames.size();
    }
};

class WsRoad : public ::testing::Test {
protected:
    // ASSERT failures here only return from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    void Open(std::vector<std::string> deviceArgs)
    {
        ASSERT_TRUE(bench_.StartDevice(deviceArgs));
        ASSERT_TRUE(bench_.StartRelay(relay_)) << relay_.error();
        setenv("ZENTOA_TCPT_SERVER", "127.0.0.1", 1);
        // Zeroing the table leaves every callback except OnRecvFrameEx null.
        memset(&table_, 0, sizeof table_);
        table_.OnRecvFrameEx = OnFrameEx;
        ASSERT_EQ(0, qv_p2p_init(&table_));
        ASSERT_EQ(0, qv_p2p_set_tcpt_server("127.0.0.1", relay_.port()));
        h_ = qv_p2p_create_p2phandle();
        ASSERT_NE(nullptr, h_);
        ASSERT_EQ(0, qv_p2p_connect3(h_, "WSDEV1", nullptr, 0));
        ASSERT_STREQ("websocket", qv_p2p_GetConnectProto(h_));
        ASSERT_EQ(0, qv_p2p_login(h_, "admin", "admin"));
    }
    void TearDown() override
    {
        // h_ stays null when Open failed before the handle was created, so only a created handle
        // is closed.
        if (h_ != nullptr) qv_p2p_close(h_);
        qv_p2p_exit();
    }
    Bench bench_;
    zt::PeerProcess relay_;
    P2PSDKClientCallBack table_;
    P2PHandle h_ = nullptr;
};

TEST_F(WsRoad, LoginAndLiveFramesInsideSoup)
{
    // Ten pushed frames of a known pattern, the first a key frame.
    const size_t size = 3000;
    ASSERT_NO_FATAL_FAILURE(Open({"--soup-live", "--push", std::to_string(size), "--push-frames", "10"}));
    EXPECT_EQ(1, CountPrefix(relay_.Output(), "HANDSHAKE /index?ovixid=WSDEV1&bundleid="));
    EXPECT_TRUE(bench_.Logged("AUTH admin 0"));
    ASSERT_EQ(0, qv_p2p_open_channel(h_, 0, 0, 1));
    std::vector<uint8_t> payload(size);
    // Builds the expected payload: byte i is (i*131+7) mod 256, so i=0 gives 7, i=1 gives 138 and
    // i=2 gives 13.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 131 + 7);
    char hash[32];
    snprintf(hash, sizeof hash, "%016" PRIx64, tools::Fnv1a64(payload.data(), size));
    // The lock is held while video is read below; OnFrameEx appends under the same mutex.
    std::unique_lock<std::mutex> hold(g_host.mu);
    ASSERT_TRUE(
        g_host.cv.wait_for(hold, std::chrono::milliseconds(kHangMs), [&] { return g_host.video.size() >= 10; }));
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ((i == 0 ? "1 " : "2 ") + std::to_string(size) + " " + hash, g_host.video[i]) << "frame " << i;
}

TEST_F(WsRoad, RecordListAndPlaybackInsideSoup)
{
    ASSERT_NO_FATAL_FAILURE(Open({"--records", "5"}));
    // The device logs the channel list joined with '|', as "0|33".
    char channels[] = {0, 33};
    long long start = kRecordBase + 70;  // inside the second record
    // The range [base+70, base+190] yields three records. The first is clipped to start at base+70
    // and ends at base+90; the last starts at base+180 and is clipped to end at base+190.
    long long end = kRecordBase + 60 * 3 + 10;
    PlaybackSearchTask *task =
        qv_p2p_rec_FindFileTaskStart(h_, channels, 2, static_cast<int>(start), static_cast<int>(end), 1);
    ASSERT_NE(nullptr, task);
    // Exactly one FETCH reached the device, so the search was sent as a single request.
    ASSERT_EQ(1u, WithPrefix(bench_.DeviceLog(), "FETCH ").size());
    std::string want = "0|33 " + std::to_string(start) + " " + std::to_string(end) + " 1 ";
    // Only the prefix is compared, since the device logs more fields after the channels, start,
    // end and 1.
    EXPECT_EQ(want, WithPrefix(bench_.DeviceLog(), "FETCH ")[0].substr(0, want.size()));
    EXPECT_EQ(3, qv_p2p_rec_FindFileCount(task));
    PlaybackSearchBlock *b = qv_p2p_rec_FindFileNext(task);
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(3, b->count);
    EXPECT_EQ(start, b->records[0].start);  // clipped into the range
    EXPECT_EQ(kRecordBase + 90, b->records[0].end);
    EXPECT_EQ(1, b->records[0].a);
    EXPECT_EQ(kRecordBase + 180, b->records[2].start);
    EXPECT_EQ(end, b->records[2].end);
    // A second call returns a block with count 0, which marks the end of the results.
    b = qv_p2p_rec_FindFileNext(task);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0, b->count);
    EXPECT_EQ(0, qv_p2p_rec_FindFileTaskClose(&task));

    // Playback of the range, with pause, seek, continue and stop.
    Played played;
    char one[] = {1};
    // Plays channel 1 over base to base+600 seconds and delivers frames to Played::OnFrame.
    _tagPlaybackHandle *p = qv_p2p_rec_PlaybackStart(h_, one, 1, static_cast<int>(kRecordBase),
                                                     static_cast<int>(kRecordBase + 600), 0, Played::OnFrame, &played);
    ASSERT_NE(nullptr, p);
    ASSERT_TRUE(played.WaitCount(3));
    EXPECT_EQ("1 1000 320x240 H264", played.frames[0]);
    EXPECT_EQ("2 1000 320x240 H264", played.frames[1]);
    // The second frame is 40 ms after the base, in milliseconds.
    EXPECT_EQ(static_cast<uint64_t>(kRecordBase) * 1000 + 40, played.times[1]);
    std::vector<std::string> asked = WithPrefix(bench_.DeviceLog(), "REPLAY play ");
    ASSERT_EQ(1u, asked.size());
    std::string range = std::to_string(kRecordBase) + " " + std::to_string(kRecordBase + 600) + " ";
    EXPECT_EQ(range, asked[0].substr(0, range.size()));

    // Continue fails unless playback is paused, and a second Pause fails while already paused.
    EXPECT_EQ(-1, qv_p2p_rec_PlaybackContinue(p));
    EXPECT_EQ(0, qv_p2p_rec_PlaybackPause(p));
    EXPECT_EQ(-1, qv_p2p_rec_PlaybackPause(p));
    ASSERT_TRUE(bench_.Logged("REPLAY pause"));
    // Seeks to base+300; the device logs the new start in seconds.
    EXPECT_EQ(0,
              qv_p2p_rec_PlaybackSeek(p, static_cast<int>(kRecordBase + 300), static_cast<int>(kRecordBase + 600), 0));
    ASSERT_TRUE(bench_.Logged("REPLAY seek " + std::to_string(kRecordBase + 300)));
    EXPECT_EQ(0, qv_p2p_rec_PlaybackContinue(p));
    ASSERT_TRUE(bench_.Logged("REPLAY continue"));
    // Frames from the new position arrive.
    ASSERT_TRUE(cms::test::WaitFor(
        [&] {
            std::lock_guard<std::mutex> hold(played.mu);
            // A frame time at or past (base+300)*1000 ms shows that frames now come from the
            // sought position.
            return !played.times.empty() && played.times.back() >= static_cast<uint64_t>(kRecordBase + 300) * 1000;
        },
        kHangMs, 5));
    EXPECT_EQ(0, qv_p2p_rec_PlaybackStop(p));
    ASSERT_TRUE(bench_.Logged("REPLAY stop"));
    EXPECT_EQ(-1, qv_p2p_rec_PlaybackStop(p));  // released
}

}  // namespace
