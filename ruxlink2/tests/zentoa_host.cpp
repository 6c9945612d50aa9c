// A host that knows only libzentoa.so and the public header: two engines
// from the exported factory carry a record and a message over loopback.
// Built with ZENTOA_HOST_GEN1 (ruxlink/tests) it takes the first generation's
// global factory instead.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#ifdef ZENTOA_HOST_GEN1
#include "ruxlink/ruxlink.h"
// The first generation's factory is global and its interface types are not in a namespace, so
// HOST_NS expands to nothing there.
#define HOST_FACTORY ::CreateRuxlink
#define HOST_NS
#else
#include "ruxlink2/ruxlink2.h"
#define HOST_FACTORY RUX2::CreateRuxlink
#define HOST_NS RUX2
#endif

namespace {

// Each callback stores its result under m and notifies cv, so WaitFor rechecks its predicate.
class Sink : public HOST_NS::IRuxTcpSink {
public:
    void OnStreamConnect(HOST_NS::IRuxTcp *t, int code) override
    {
        std::lock_guard<std::mutex> g(m);
        stream = t;
        result = code;
        cv.notify_all();
    }
    void OnStreamRead(HOST_NS::IRuxTcp *, unsigned char *d, int n) override
    {
        std::lock_guard<std::mutex> g(m);
        // Each read replaces data rather than appending to it, so a check against a whole record
        // passes only once a single callback carries all of it.
        data.assign(reinterpret_cast<char *>(d), static_cast<size_t>(n));
        cv.notify_all();
    }
    void OnStreamMsgRead(HOST_NS::IRuxTcp *, unsigned char *d, int n) override
    {
        std::lock_guard<std::mutex> g(m);
        msg.assign(reinterpret_cast<char *>(d), static_cast<size_t>(n));
        cv.notify_all();
    }
    template <typename P>
    bool WaitFor(P p)
    {
        std::unique_lock<std::mutex> g(m);
        // Returns false if the predicate is still false after 10 seconds.
        return cv.wait_for(g, std::chrono::seconds(10), p);
    }
    std::mutex m;
    std::condition_variable cv;
    HOST_NS::IRuxTcp *stream = nullptr;
    // This starts at -1, so waiting for 0 needs a real connect report.
    int result = -1;
    std::string data, msg;
};

// Engine a connects to engine b on loopback; *t gets a's stream once both
// sides reported the connect.
void ConnectEngines(HOST_NS::IRuxlink *ea, Sink &a, HOST_NS::IRuxlink *eb, Sink &b, HOST_NS::IRuxTcp **t)
{
    // A failed ASSERT returns only from this helper, so the caller must check *t itself.
    ASSERT_NE(ea, nullptr);
    ASSERT_NE(eb, nullptr);
    ea->SetSink(&a);
    eb->SetSink(&b);
    ASSERT_EQ(ea->Create(nullptr, 0), 1);
    // Engine b is bound to loopback with port 0, so the system picks the port, which is read back
    // on the next line.
    ASSERT_EQ(eb->Create(const_cast<char *>("127.0.0.1"), 0), 1);
    // The local address is read as an IPv4 sockaddr_in, and ntohs puts its port in host order for
    // Connect.
    unsigned short port = ntohs(reinterpret_cast<sockaddr_in *>(eb->GetLocalAddr())->sin_port);
    *t = ea->Connect(const_cast<char *>("127.0.0.1"), port, 0, 0, 0, 50, nullptr, nullptr, nullptr);
    ASSERT_NE(*t, nullptr);
    ASSERT_TRUE(a.WaitFor([&] { return a.result == 0; }));
    ASSERT_TRUE(b.WaitFor([&] { return b.result == 0; }));
}

TEST(ZentoaHost, StreamThroughTheExportedFactory)
{
    Sink a, b;
    HOST_NS::IRuxlink *ea = HOST_FACTORY();
    HOST_NS::IRuxlink *eb = HOST_FACTORY();
    HOST_NS::IRuxTcp *t = nullptr;
    ConnectEngines(ea, a, eb, b, &t);
    // A null t means an assertion in ConnectEngines already failed, so the test stops here.
    if (t == nullptr) return;
    std::string rec(5000, 'z');
    ASSERT_EQ(t->SendBuff(reinterpret_cast<unsigned char *>(&rec[0]), 5000), 1);
    ASSERT_EQ(t->SendMsg(reinterpret_cast<unsigned char *>(const_cast<char *>("hi")), 2), 1);
    EXPECT_TRUE(b.WaitFor([&] { return b.data == rec && b.msg == "hi"; }));
    // Both engines are destroyed only after b has seen the data or the wait timed out.
    ea->Destroy();
    eb->Destroy();
}

// The configuration records speak the generation's numbering: defaults by
// word number, and a pre-create record copied into both ends' streams.
TEST(ZentoaHost, ConfigurationWordsByNumber)
{
#ifdef ZENTOA_HOST_GEN1
    // 72 bytes is 18 int32 words. The defaults are listed as word-number and value pairs.
    static_assert(sizeof(RuxCfg) == 72, "18 words");
    const std::vector<std::pair<int, int32_t>> defaults = {{1, 256}, {2, 8192}, {3, 1024}, {4, 50},
                                                           {8, 1},   {14, 3},   {16, 50},  {17, 50}};
#else
    static_assert(sizeof(HOST_NS::RuxCfg) == 88, "22 words");
    const std::vector<std::pair<int, int32_t>> defaults = {{1, 256}, {2, 4096}, {3, 1024}, {4, 50}, {9, 1},
                                                           {15, 3},  {17, 50},  {18, 50},  {19, 1}, {20, 1}};
#endif
    Sink a, b;
    HOST_NS::IRuxlink *ea = HOST_FACTORY();
    HOST_NS::IRuxlink *eb = HOST_FACTORY();
    // Both engines' pre-create records are checked against the defaults, and words 0, 3 and 14 are
    // changed before Create.
    for (HOST_NS::IRuxlink *e : {ea, eb}) {
        int32_t *w = reinterpret_cast<int32_t *>(e->GetPreCreateRuxTcpCfg());
        for (auto &d : defaults) EXPECT_EQ(w[d.first], d.second) << "word " << d.first;
        EXPECT_EQ(w[0], 0);
        w[0] = 1;
        w[3] = 600;
        w[14] = 5;
    }
    HOST_NS::IRuxTcp *t = nullptr;
    ConnectEngines(ea, a, eb, b, &t);
    if (t == nullptr) return;
    // b.stream was set by b's OnStreamConnect, so both ends' streams are checked.
    for (HOST_NS::IRuxTcp *s : {t, b.stream}) {
        int32_t *w = reinterpret_cast<int32_t *>(s->GetRuxCfg());
        EXPECT_EQ(w[3], 600);
        EXPECT_EQ(w[14], 5);
        // defaults[1] is word 2 in either table, so this expects the unchanged default: 8192 or
        // 4096.
        EXPECT_EQ(w[2], defaults[1].second);
    }
    std::string rec(3000, 'c');
    ASSERT_EQ(t->SendBuff(reinterpret_cast<unsigned char *>(&rec[0]), 3000), 1);
    EXPECT_TRUE(b.WaitFor([&] { return b.data == rec; }));
    ea->Destroy();
    eb->Destroy();
}

}  // namespace
