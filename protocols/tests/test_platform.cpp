// The SDK's platform layer: log line, clock, sleeps, random numbers, socket
// helpers and thread liveness.

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>

#include "cross_log.h"
#include "cross_mutex.h"
#include "cross_socket.h"
#include "cross_thread.h"
#include "communication.h"
#include "cross_util.h"
#include "loopback.h"
#include "pelk_platform.h"
#include "util_base64.h"
#include "subprocess.h"

namespace {

// Runs fn with descriptor fd (standard output or error) going to a file;
// answers what it printed there.
template <typename Fn>
std::string captureFd(int fd, Fn fn)
{
    // stdio buffers are flushed before the redirect so earlier output stays out of the file, and
    // again after fn so its buffered output reaches the file before fd is restored from the dup.
    cms::test::TempDir dir;
    std::string path = dir.File("out.txt");
    fflush(stdout);
    fflush(stderr);
    int saved = dup(fd);
    FILE *f = fopen(path.c_str(), "w");
    dup2(fileno(f), fd);
    fn();
    fflush(stdout);
    fflush(stderr);
    dup2(saved, fd);
    close(saved);
    // The file is closed only after fd points back at its saved descriptor.
    fclose(f);
    return cms::test::ReadFile(path);
}

template <typename Fn>
std::string captureStdout(Fn fn)
{
    return captureFd(1, fn);
}

// True when text has the pattern's shape: '9' stands for any digit.
bool shaped(const std::string &text, const std::string &pattern)
{
    // Lengths must match exactly; any character other than '9' in the pattern must match
    // literally.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] == '9' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
    }
    return true;
}

// Puts the debug level back to 3 when the scope ends, even after a failed assertion, so later
// tests start from the same level.
struct LevelRestore {
    ~LevelRestore() { SetDebugLevel(3); }
};

TEST(Log, LineCarriesTimeTagProcessAndThread)
{
    LevelRestore restore;
    SetDebugLevel(3);
    std::string out = captureStdout([] { ZLOG_TRACE("hello %d", 7); });
    ASSERT_GT(out.size(), 20u) << out;
    // The first 20 characters are "MM-DD HH:MM:SS.mmm [" with digits in every numeric place.
    EXPECT_TRUE(shaped(out.substr(0, 20), "99-99 99:99:99.999 [")) << out;
    int month = 0, pid = 0, tid = 0, end = 0;
    // %n is not counted by sscanf, so 3 means month, pid and tid were all read.
    ASSERT_EQ(3, sscanf(out.c_str(), "%d-%*d %*d:%*d:%*d.%*d [QVP2PC %d:%d]  %n", &month, &pid, &tid, &end)) << out;
    EXPECT_GE(month, 1);
    EXPECT_LE(month, 12);
    EXPECT_EQ(getpid(), pid);
    EXPECT_EQ(static_cast<long>(syscall(SYS_gettid)), tid);
    // From offset 18 the line is a space, the bracketed tag with process and thread id, two
    // spaces, the message and one newline.
    EXPECT_EQ(" [QVP2PC " + std::to_string(pid) + ":" + std::to_string(tid) + "]  hello 7\n", out.substr(18)) << out;
}

TEST(Log, LevelGatesEachThreshold)
{
    LevelRestore restore;
    struct Case {
        int level;
        const char *expected;
    } cases[] = {{3, "trace error start "}, {2, "error start "}, {1, "start "}, {0, ""}, {-5, ""}};
    for (const Case &c : cases) {
        SetDebugLevel(c.level);
        // The level is stored as given, including -5.
        EXPECT_EQ(c.level, gDebugLevel);
        std::string out = captureStdout([] {
            ZLOG_TRACE("trace");
            ZLOG_ERROR("error");
            ZLOG_START("start");
        });
        std::string words;
        // Collects the text after each "]  " up to its newline, one word per printed line.
        for (size_t at = out.find("]  "); at != std::string::npos; at = out.find("]  ", at + 1))
            words += out.substr(at + 3, out.find('\n', at) - at - 3) + " ";
        EXPECT_EQ(c.expected, words) << "level " << c.level;
    }
}

// Messages printed as they stand ignore the level and keep their stream;
// lines of the layers shared with kestrix are error lines of the log, their
// own newline not doubled.
TEST(Log, PlainMessagesAndSharedLayerLinesTakeTheirRoutes)
{
    LevelRestore restore;
    SetDebugLevel(0);
    std::string err;
    std::string out = captureStdout([&] {
        char small[4];
        // A four-byte output is too small for encoding four bytes; the call answers -1 and prints
        // its message on stdout even at level 0.
        EXPECT_EQ(-1, BASE64_encode("abcd", 4, small, sizeof small));
        _Communication *c = PCommunicationStruct(-1);
        ASSERT_NE(nullptr, c);
        // Standard error is captured inside the standard output capture, so each stream's text is
        // checked apart. A listen on descriptor -1 fails in setsockopt with EBADF.
        err = captureFd(2, [&] { EXPECT_EQ(-1, tagListen(c, 0)); });
        PCommunicationDestruct(c);
    });
    EXPECT_EQ("ERRER:No enough room to fill the encoded data\n", out);
    EXPECT_EQ(std::string("setsockopt: ") + strerror(EBADF) + "\n", err);

    struct SinkRestore {
        // Removing the sink afterwards keeps later tests from routing pelk_platform_Log lines
        // through it.
        ~SinkRestore() { pelk_platform_SetLogSink(nullptr); }
    } sinkRestore;
    pelk_platform_SetLogSink(zentoa::SharedLayerLine);
    struct Case {
        int level;
        bool prints;
    } cases[] = {{3, true}, {2, true}, {1, false}};
    for (const Case &c : cases) {
        SetDebugLevel(c.level);
        out = captureStdout([] { pelk_platform_Log(0, "[zolt_conn_hdlr] poll failed: %d\n", 4); });
        if (!c.prints) {
            EXPECT_EQ("", out) << "level " << c.level;
            continue;
        }
        int pid = 0, end = 0;
        ASSERT_EQ(1, sscanf(out.c_str(), "%*d-%*d %*d:%*d:%*d.%*d [QVP2PC %d:%*d]  %n", &pid, &end)) << out;
        EXPECT_EQ(getpid(), pid);
        // The message's own trailing newline is the only one.
        EXPECT_EQ("[zolt_conn_hdlr] poll failed: 4\n", out.substr(static_cast<size_t>(end))) << "level " << c.level;
    }
}

TEST(Log, LogtimeFormatsAndCutsToTheBuffer)
{
    char full[32];
    ASSERT_EQ(full, logtime(full, sizeof full));
    EXPECT_TRUE(shaped(full, "99-99 99:99:99.999")) << full;
    char cut[16];
    memset(cut, 'x', sizeof cut);
    // With room for 10 bytes the text stops at 9 characters plus the terminator; the untouched 'x'
    // at index 10 shows nothing was written past the given size.
    logtime(cut, 10);
    EXPECT_EQ(9u, strlen(cut));
    EXPECT_TRUE(shaped(cut, "99-99 99:")) << cut;
    EXPECT_EQ('x', cut[10]);
}

TEST(Util, ClockSleepAndTickTock)
{
    unsigned long long last = 0;
    // With last at 0 the call answers 0 and stores the current wall-clock time in ms in last.
    EXPECT_EQ(0, GetTickTockMs(&last));
    EXPECT_GT(last, 1500000000000ULL);  // wall-clock ms
    uint64_t before = zentoa::MonoMs();
    EXPECT_EQ(0, msleep_c(30));
    EXPECT_GE(zentoa::MonoMs() - before, 30u);
    // The second call answers the ms elapsed since the time stored in last.
    long long elapsed = GetTickTockMs(&last);
    EXPECT_GE(elapsed, 25);  // wall clock may be stepped a little, never by the test
}

TEST(Util, RandomGenDiffersBackToBackAndStaysInRange)
{
    std::set<int> seen;
    for (int i = 0; i < 64; ++i) {
        // Each value must lie in 0..RAND_MAX; at most 3 repeats among 64 draws are allowed.
        int v = randomGen();
        EXPECT_GE(v, 0);
        EXPECT_LE(v, RAND_MAX);
        seen.insert(v);
    }
    // A generator reseeded from the clock per call repeats within a microsecond.
    EXPECT_GT(seen.size(), 60u);
}

TEST(Util, StruprAndGmtime)
{
    // Only ASCII lowercase letters change; punctuation, digits and bytes above 0x7F stay as they
    // are.
    char text[] = "abz AZ09-_{}~\x80\xe4q";
    EXPECT_EQ(text, strupr(text));
    EXPECT_STREQ("ABZ AZ09-_{}~\x80\xe4Q", text);
    // 365 days after the epoch is the start of 1971, since 1970 has 365 days, so tm_year is 71.
    time_t when = 86400 * 365;
    struct tm out;
    ASSERT_EQ(&out, QvGmtime_r(&when, &out));
    EXPECT_EQ(71, out.tm_year);
    // A null time or a null output answers nullptr.
    EXPECT_EQ(nullptr, QvGmtime_r(nullptr, &out));
    EXPECT_EQ(nullptr, QvGmtime_r(&when, nullptr));
}

TEST(Sockets, TimeoutsReadBackAndFailuresAreReported)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    struct Case {
        int which;
        int option;
    } cases[] = {{1, SO_SNDTIMEO}, {2, SO_RCVTIMEO}, {SO_RCVTIMEO, SO_RCVTIMEO}};
    for (const Case &c : cases) {
        ASSERT_EQ(0, setsocktimeout2(fd, c.which, 1500));
        struct timeval tv = {0, 0};
        socklen_t len = sizeof tv;
        ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, c.option, &tv, &len));
        EXPECT_EQ(1, tv.tv_sec) << c.which;
        EXPECT_EQ(500000, tv.tv_usec) << c.which;
    }
    // setsocktimeout sets the receive timeout: 2000 ms reads back as 2 s.
    EXPECT_EQ(0, setsocktimeout(fd, 2000));
    struct timeval tv = {0, 0};
    socklen_t len = sizeof tv;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(2, tv.tv_sec);
    close(fd);
    // setsockopt on a closed descriptor fails, and the helpers say so.
    EXPECT_EQ(-1, setsocktimeout(fd, 250));
    EXPECT_EQ(-1, setsocktimeout2(fd, 1, 250));
}

TEST(Sockets, AddressTextOfEachFamily)
{
    struct Case {
        int family;
        const char *text;
        unsigned short port;
    } cases[] = {{AF_INET, "192.0.2.7", 53891}, {AF_INET6, "2001:db8::5", 8080}};
    char buf[64];
    for (const Case &c : cases) {
        sockaddr_storage ss{};
        ss.ss_family = static_cast<sa_family_t>(c.family);
        if (c.family == AF_INET) {
            reinterpret_cast<sockaddr_in *>(&ss)->sin_port = htons(c.port);
            inet_pton(AF_INET, c.text, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr);
        } else {
            reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port = htons(c.port);
            inet_pton(AF_INET6, c.text, &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr);
        }
        unsigned short port = 0;
        ASSERT_EQ(buf, NK_inetntop(reinterpret_cast<sockaddr *>(&ss), buf, sizeof buf, &port));
        EXPECT_STREQ(c.text, buf);
        EXPECT_EQ(c.port, port);
        // A null port pointer still gives the text.
        EXPECT_EQ(buf, NK_inetntop(reinterpret_cast<sockaddr *>(&ss), buf, sizeof buf, nullptr));
    }
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    unsigned short port = 77;
    // AF_UNIX has no text form here: nullptr, and the port stays 77.
    EXPECT_EQ(nullptr, NK_inetntop(reinterpret_cast<sockaddr *>(&un), buf, sizeof buf, &port));
    EXPECT_EQ(77, port);
    EXPECT_EQ(nullptr, NK_inetntop(nullptr, buf, sizeof buf, &port));
    EXPECT_EQ(nullptr, QvInetNtop(AF_INET, nullptr, buf, sizeof buf));
}

TEST(Sockets, ResolveFillsAddressAndPortOfBothFamilies)
{
    sockaddr_storage ss;
    // A null host or a null output address answers -1.
    EXPECT_EQ(-1, Nk_getaddrinfo(nullptr, nullptr, 80, reinterpret_cast<sockaddr *>(&ss)));
    EXPECT_EQ(-1, Nk_getaddrinfo("127.0.0.1", nullptr, 80, nullptr));
    char text[64];
    unsigned short port = 0;
    // An IPv4 literal fills the address and the port, which NK_inetntop reads back as given.
    ASSERT_EQ(0, Nk_getaddrinfo("127.0.0.1", nullptr, 4321, reinterpret_cast<sockaddr *>(&ss)));
    ASSERT_NE(nullptr, NK_inetntop(reinterpret_cast<sockaddr *>(&ss), text, sizeof text, &port));
    EXPECT_STREQ("127.0.0.1", text);
    EXPECT_EQ(4321, port);
    // An IPv6 literal gives an AF_INET6 address.
    ASSERT_EQ(0, Nk_getaddrinfo("::1", nullptr, 8080, reinterpret_cast<sockaddr *>(&ss)));
    EXPECT_EQ(AF_INET6, ss.ss_family);
    ASSERT_NE(nullptr, NK_inetntop(reinterpret_cast<sockaddr *>(&ss), text, sizeof text, &port));
    EXPECT_STREQ("::1", text);
    EXPECT_EQ(8080, port);
}

TEST(Sockets, LocalPortOfABoundSocket)
{
    unsigned short port = 0;
    // The descriptor is bound to loopback and the chosen port stored, which QvGetSockPort must
    // read back the same.
    int fd = zt::BindLoopback(SOCK_DGRAM, &port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(port, QvGetSockPort(fd));
    close(fd);
    // The socket loader singleton reports itself loaded after these helpers ran.
    EXPECT_TRUE(SocketAutoLoader::getInstance()->loaded());
}

// release lets gatedThread return; ran shows it started.
struct Gate {
    CMutex lock;
    std::atomic<bool> release{false};
    std::atomic<bool> ran{false};
};

void *gatedThread(void *p)
{
    Gate *g = static_cast<Gate *>(p);
    g->ran = true;
    // Waits up to about 5 s of 1 ms sleeps for release, so a failed test cannot leave it running
    // for ever.
    for (int i = 0; i < 5000 && !g->release; ++i) msleep_c(1);
    return nullptr;
}

TEST(Threads, AliveUntilTheEntryReturnsThenNot)
{
    // Thread id 0 is never alive.
    EXPECT_FALSE(ThreadIsAlive(0));
    Gate g;
    pthread_t t = 0;
    ASSERT_EQ(0, InitThread(&t, gatedThread, &g));
    ASSERT_NE(0u, t);
    EXPECT_TRUE(ThreadIsAlive(t));
    g.release = true;
    bool ended = false;
    // Polls up to about 5 s for the thread to end after its entry returns.
    for (int i = 0; i < 5000 && !ended; ++i) {
        ended = !ThreadIsAlive(t);
        if (!ended) msleep_c(1);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(g.ran);
    // Detached threads are never joined, ended or not.
    EXPECT_NE(0, ThreadJoin(t));
}

TEST(Threads, MutexGuardsACounter)
{
    struct Shared {
        CMutex lock;
        long count = 0;
        std::atomic<int> done{0};
    } s;
    auto body = [](void *p) -> void * {
        Shared *sh = static_cast<Shared *>(p);
        // Two threads each add 20000 under CMutexHold; without the lock some increments could be
        // lost and the total fall below 40000.
        for (int i = 0; i < 20000; ++i) {
            CMutexHold hold(sh->lock);
            ++sh->count;
        }
        sh->done++;
        return nullptr;
    };
    pthread_t a = 0, b = 0;
    ASSERT_EQ(0, InitThread(&a, body, &s));
    ASSERT_EQ(0, InitThread(&b, body, &s));
    // Waits up to about 10 s for both bodies to report done.
    for (int i = 0; i < 10000 && s.done < 2; ++i) msleep_c(1);
    ASSERT_EQ(2, s.done);
    EXPECT_EQ(40000, s.count);
}

}  // namespace
