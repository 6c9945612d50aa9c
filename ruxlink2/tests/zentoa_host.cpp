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

#ifdef ZENTOA_HOST_GEN1
#include "ruxlink/ruxlink.h"
#define HOST_FACTORY ::CreateRuxlink
#else
#include "ruxlink2/ruxlink2.h"
#define HOST_FACTORY RUX2::CreateRuxlink
#endif

namespace {

class Sink : public RUX2::IRuxTcpSink {
public:
    void OnStreamConnect(RUX2::IRuxTcp *t, int code) override
    {
        std::lock_guard<std::mutex> g(m);
        stream = t;
        result = code;
        cv.notify_all();
    }
    void OnStreamRead(RUX2::IRuxTcp *, unsigned char *d, int n) override
    {
        std::lock_guard<std::mutex> g(m);
        data.assign(reinterpret_cast<char *>(d), static_cast<size_t>(n));
        cv.notify_all();
    }
    void OnStreamMsgRead(RUX2::IRuxTcp *, unsigned char *d, int n) override
    {
        std::lock_guard<std::mutex> g(m);
        msg.assign(reinterpret_cast<char *>(d), static_cast<size_t>(n));
        cv.notify_all();
    }
    template <typename P>
    bool WaitFor(P p)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(10), p);
    }
    std::mutex m;
    std::condition_variable cv;
    RUX2::IRuxTcp *stream = nullptr;
    int result = -1;
    std::string data, msg;
};

TEST(ZentoaHost, StreamThroughTheExportedFactory)
{
    Sink a, b;
    RUX2::IRuxlink *ea = HOST_FACTORY();
    RUX2::IRuxlink *eb = HOST_FACTORY();
    ASSERT_NE(ea, nullptr);
    ea->SetSink(&a);
    eb->SetSink(&b);
    ASSERT_EQ(ea->Create(nullptr, 0), 1);
    ASSERT_EQ(eb->Create(const_cast<char *>("127.0.0.1"), 0), 1);
    unsigned short port = ntohs(reinterpret_cast<sockaddr_in *>(eb->GetLocalAddr())->sin_port);
    RUX2::IRuxTcp *t = ea->Connect(const_cast<char *>("127.0.0.1"), port, 0, 0, 0, 50, nullptr, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(a.WaitFor([&] { return a.result == 0; }));
    ASSERT_TRUE(b.WaitFor([&] { return b.result == 0; }));
    std::string rec(5000, 'z');
    ASSERT_EQ(t->SendBuff(reinterpret_cast<unsigned char *>(&rec[0]), 5000), 1);
    ASSERT_EQ(t->SendMsg(reinterpret_cast<unsigned char *>(const_cast<char *>("hi")), 2), 1);
    EXPECT_TRUE(b.WaitFor([&] { return b.data == rec && b.msg == "hi"; }));
    ea->Destroy();
    eb->Destroy();
}

}  // namespace
