// The namespace helpers themselves: members reach each other over their veth
// links (pair and bridge), processes spawn inside, and everything goes away.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "master_log.h"
#include "netns.h"
#include "subprocess.h"
#include "thread_watch.h"
#include "wait.h"

namespace {

using cms::test::NetnsGroup;
using cms::test::SpawnOptions;
using cms::test::Subprocess;

// Helper modes of this program, run inside a namespace.
int EchoOnce(int port)
{
    // Binds the port on every address of the namespace, waits up to 20 s for one datagram and
    // sends it back to its sender. Exit 2 means bind failed, 3 that nothing arrived.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return 2;
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n <= 0) return 3;
    sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
    return 0;
}

// Resends every 200 ms, at most 100 times (about 20 s), because the echo process may not have
// bound yet. Only a 4-byte reply counts; exit 4 when none came.
int SendAndAwaitEcho(const std::string &ip, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    for (int i = 0; i < 100; ++i) {  // the echo side may still be starting
        sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        char buf[8];
        if (recv(fd, buf, sizeof(buf), 0) == 4) return 0;
    }
    return 4;
}

// Gives the path of the running test binary so it can be started again in helper mode. The buffer
// is zeroed and one byte is held back, so the result stays terminated.
std::string SelfExe()
{
    char exe[PATH_MAX] = {};
    if (readlink("/proc/self/exe", exe, sizeof(exe) - 1) <= 0) return "";
    return exe;
}

// Started inside a namespace by the tests below, the program only plays its
// part and ends, before any test runs.
const bool gHelperMode = [] {
    // Runs during static initialisation, before gtest starts, so a spawned copy never reaches the
    // tests. _exit skips destructors and atexit handlers of the half-started program.
    const char *echo = getenv("CMS_SELFTEST_ECHO");
    const char *send = getenv("CMS_SELFTEST_SEND");
    if (echo) _exit(EchoOnce(atoi(echo)));
    if (send) {
        std::string s(send);
        // The value is "ip:port", split at the first ':'.
        _exit(SendAndAwaitEcho(s.substr(0, s.find(':')), atoi(s.c_str() + s.find(':') + 1)));
    }
    return false;
}();

// Starts the echo in member `to`, then the sender in `from` addressing Addr(to); both must exit 0
// within 30 s. Both processes belong to the group, which kills them if an assertion returns early.
void ExpectReach(NetnsGroup &ns, int from, int to)
{
    SpawnOptions echo;
    echo.argv = {SelfExe()};
    // A fixed port cannot clash with parallel tests, because each group's namespaces have ports of
    // their own.
    echo.env = {"CMS_SELFTEST_ECHO=40000"};
    Subprocess *e = ns.Spawn(to, echo);
    ASSERT_NE(e, nullptr);
    SpawnOptions send = echo;
    send.env = {"CMS_SELFTEST_SEND=" + ns.Addr(to) + ":40000"};
    Subprocess *s = ns.Spawn(from, send);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->Wait(30000));
    EXPECT_EQ(s->ExitCode(), 0);
    ASSERT_TRUE(e->Wait(30000));
    EXPECT_EQ(e->ExitCode(), 0);
}

TEST(Netns, PairAndBridgeCarryTraffic)
{
    CMS_REQUIRE_NETNS();
    // count 2 exercises the veth pair and count 3 the bridge namespace. The inner block ends the
    // group, so its destructor has run before the namespaces are listed.
    for (int count : {2, 3}) {
        std::string names;
        {
            NetnsGroup ns(count);
            ASSERT_TRUE(ns.ok()) << ns.error();
            ExpectReach(ns, 0, count - 1);
            for (int i = 0; i < count; ++i) names += ns.Name(i) + " ";
        }
        std::string list;
        ASSERT_EQ(cms::test::RunCommand({"ip", "netns", "list"}, 20000, &list), 0);
        // Every name in names is followed by a space, so each space ends exactly one name and the
        // loop checks each once.
        for (size_t p = 0, q; (q = names.find(' ', p)) != std::string::npos; p = q + 1)
            EXPECT_EQ(list.find(names.substr(p, q - p)), std::string::npos) << "left behind";
    }
}

TEST(Netns, SingleNamespaceIsolatesPorts)
{
    CMS_REQUIRE_NETNS();
    NetnsGroup ns(1);
    ASSERT_TRUE(ns.ok()) << ns.error();
    std::string out;
    // A group of one has loopback only, so eth0 must be absent.
    EXPECT_EQ(ns.Run(0, {"ip", "-o", "link", "show"}, &out), 0);
    EXPECT_NE(out.find("lo:"), std::string::npos);
    EXPECT_EQ(out.find("eth0"), std::string::npos);
    // A spawned process that would outlive the test is killed in bounded time.
    SpawnOptions opts;
    opts.argv = {"sleep", "600"};
    Subprocess *p = ns.Spawn(0, opts);
    ASSERT_NE(p, nullptr);
    // sleep runs for 600 s, so Wait(100) must time out. SIGTERM then ends it within the 2 s grace,
    // and Kill reaps it, so Running turns false.
    EXPECT_FALSE(p->Wait(100));
    p->Kill(SIGTERM, 2000);
    EXPECT_FALSE(p->Running());
}

TEST(Subprocess, OutputWorkdirEnvAndTimeout)
{
    cms::test::TempDir dir;
    SpawnOptions opts;
    // Separate stdout and stderr paths give two files. pwd shows the workdir, and CMS_X arrives
    // through the merged environment.
    opts.argv = {"sh", "-c", "pwd; echo $CMS_X; echo err >&2; exit 3"};
    opts.env = {"CMS_X=value"};
    opts.workdir = dir.path();
    opts.stdout_path = dir.File("out");
    opts.stderr_path = dir.File("err");
    Subprocess p;
    ASSERT_TRUE(p.Start(opts));
    ASSERT_TRUE(p.Wait(20000));
    EXPECT_EQ(p.ExitCode(), 3);
    EXPECT_EQ(cms::test::ReadFile(dir.File("out")), dir.path() + "\nvalue\n");
    EXPECT_EQ(cms::test::ReadFile(dir.File("err")), "err\n");
    // The 200 ms limit kills sleep and answers -1. An unknown program must answer nonzero, whether
    // spawning fails or the child exits with an error.
    EXPECT_EQ(cms::test::RunCommand({"sleep", "600"}, 200), -1);
    EXPECT_NE(cms::test::RunCommand({"/no/such/program"}, 2000), 0);
}

// The test master's record of a UID: its LOGGEDIN lines counted, held until
// a LOGGEDOUT; another UID's lines (one that starts with this one too) and
// the received login itself are not a record.
TEST(MasterLog, LoginsOfOneUid)
{
    // The LOGGEDIN before the first check names a UID that is this one plus a digit, so matching
    // has to compare whole words. RECV and DROP lines with this UID add nothing.
    const std::string uid = "KXDEV000000000000001";
    std::string log = "0 READY\n";
    log += "35 RECV udp 0x0105 203.0.113.20:4000 198.51.100.10:10240 " + uid + " serial=1\n";
    log += "35 DROP 0x0105 " + uid + "\n";
    log += "40 LOGGEDIN KXDEV0000000000000012 udp 203.0.113.21:4000\n";
    cms::test::MasterLogins m = cms::test::MasterLoginsOf(log, uid);
    EXPECT_EQ(0, m.recorded);
    EXPECT_FALSE(m.held);
    log += "1035 LOGGEDIN " + uid + " tcp 203.0.113.20:4001\n";
    m = cms::test::MasterLoginsOf(log, uid);
    EXPECT_EQ(1, m.recorded);
    EXPECT_TRUE(m.held);
    log += "1200 LOGGEDOUT " + uid + "\n";
    m = cms::test::MasterLoginsOf(log, uid);
    EXPECT_EQ(1, m.recorded);
    EXPECT_FALSE(m.held);
    // The other UID's LOGGEDOUT leaves this one alone. This UID's new LOGGEDIN after its own
    // LOGGEDOUT counts as a second record and holds again.
    log += "1300 LOGGEDOUT KXDEV0000000000000012\n1400 LOGGEDIN " + uid + " tcp 203.0.113.20:4002\n";
    m = cms::test::MasterLoginsOf(log, uid);
    EXPECT_EQ(2, m.recorded);
    EXPECT_TRUE(m.held);
}

// A thread that sleeps in steps is seen asleep; one that waits for its event
// with a time-out is not, nor a thread of another name.
TEST(TimerSleepWatch, SeesASleepingLoopNotAWaiter)
{
    std::atomic<bool> done{false};
    std::mutex m;
    std::condition_variable cv;
    // Each name is set from inside its own thread, and the watch below is given thread names to
    // pick by.
    auto named = [](const char *name) { pthread_setname_np(pthread_self(), name); };
    std::thread sleeper([&] {
        named("tw-sleeper");
        // Both stepping loops end after at most 3000 steps of 10 ms, about 30 s, even if done is
        // never set.
        for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    std::thread waiter([&] {
        named("tw-waiter");
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::seconds(30), [&] { return done.load(); });
    });
    std::thread other([&] {
        named("tw-other");
        for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    // tw-other sleeps the same way but is not listed, so only tw-sleeper may be reported.
    cms::test::TimerSleepWatch watch(getpid(), {"tw-sleeper", "tw-waiter"});
    // Waits, for at most 20 s, until the watch has looked at least 400 times before stopping it.
    EXPECT_TRUE(cms::test::WaitFor([&] { return watch.Looks() >= 400; }, 20000));
    std::vector<std::string> asleep = watch.Stop();
    {
        // done is set under the mutex, so the waiter cannot miss the notify between checking its
        // predicate and blocking.
        std::lock_guard<std::mutex> g(m);
        done = true;
    }
    cv.notify_all();
    sleeper.join();
    waiter.join();
    other.join();
    ASSERT_EQ(asleep.size(), 1u) << ::testing::PrintToString(asleep);
    // A reported entry begins with the thread name and '/', hence the prefix check.
    EXPECT_EQ(asleep[0].rfind("tw-sleeper/", 0), 0u) << asleep[0];
}

}  // namespace
