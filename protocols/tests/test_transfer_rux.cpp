// The RUX transfers of both generations against ruxpeer: one shared instance
// per kind rebuilt on its port when its socket dies, direct and relayed
// streams echoing, and datagrams that are not RUX handed on with their sender.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "TransferFactory.h"
#include "TransferRux.h"
#include "loopback.h"
#include "subprocess.h"
#include "wait.h"
#include "test_bytes.h"

namespace {

// Collects every callback of both sink kinds under one mutex and wakes WaitFor after each one.
// Stream bytes are appended into one string, so an echo is checked in order however it was split
// into packs. Each OnConnect error code is kept in arrival order.
struct Recorder : TransferSink, TransferUnknowPackSink {
    std::mutex m;
    std::condition_variable cv;
    std::string bytes;
    std::vector<int> connects;
    int disconnects = 0;
    std::vector<std::string> unknown;
    std::vector<unsigned short> unknownPorts;
    // Stays true only while every foreign datagram so far had a zero byte at index n, just past
    // its length.
    bool zeroAfter = true;
    void OnPack(void *d, unsigned n) override
    {
        std::lock_guard<std::mutex> hold(m);
        bytes.append(static_cast<char *>(d), n);
        cv.notify_all();
    }
    void OnConnect(void *, int error) override
    {
        std::lock_guard<std::mutex> hold(m);
        connects.push_back(error);
        cv.notify_all();
    }
    void OnDisconnect() override
    {
        std::lock_guard<std::mutex> hold(m);
        ++disconnects;
        cv.notify_all();
    }
    int OnUnknowPack(sockaddr *from, void *d, unsigned n) override
    {
        std::lock_guard<std::mutex> hold(m);
        unknown.emplace_back(static_cast<char *>(d), n);
        // The sender is read as sockaddr_in, which matches the IPv4 loopback senders used here.
        unknownPorts.push_back(ntohs(reinterpret_cast<sockaddr_in *>(from)->sin_port));
        zeroAfter = zeroAfter && static_cast<char *>(d)[n] == '\0';
        cv.notify_all();
        return 0;
    }
    // The predicate runs under the same lock the callbacks take, so it can read the fields
    // directly; gives false after 30 seconds.
    template <class Pred>
    bool WaitFor(Pred p)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(30), p);
    }
};

// A ruxpeer run; its port from its "READY <port>" line (the engine's banner
// may come first).
class RuxPeer {
public:
    // Runs RUXPEER_PATH with the given arguments and sends its output to files in a private temp
    // directory. It then waits for "READY " and parses the number after its first occurrence. A
    // port of 0, meaning nothing parsed, counts as failure.
    bool Start(const std::vector<std::string> &argv)
    {
        cms::test::SpawnOptions opts;
        opts.argv = argv;
        opts.argv.insert(opts.argv.begin(), RUXPEER_PATH);
        opts.stdout_path = dir_.File("out");
        opts.stderr_path = dir_.File("err");
        if (!proc_.Start(opts, &error_) || !cms::test::WaitText(dir_.File("out"), "READY ", 20000, 10)) return false;
        std::string out = cms::test::ReadFile(dir_.File("out"));
        port_ = static_cast<unsigned short>(atoi(out.c_str() + out.find("READY ") + 6));
        return port_ != 0;
    }
    unsigned short port() const { return port_; }
    // The spawn error followed by the peer's stderr, for failure messages.
    std::string error() const { return error_ + cms::test::ReadFile(dir_.File("err")); }

private:
    cms::test::TempDir dir_;
    cms::test::Subprocess proc_;
    unsigned short port_ = 0;
    std::string error_;
};

// The descriptor of this process's UDP socket bound to port, or -1.
int SocketOnPort(unsigned short port)
{
    DIR *d = opendir("/proc/self/fd");
    int found = -1;
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int type = 0;
        socklen_t tl = sizeof type;
        if (fd > 2 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_DGRAM &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port)
            found = fd;
    }
    closedir(d);
    return found;
}

// Connects through t to host:port (over channel when given), sends records
// and waits for their echo.
void EchoThrough(Transfer *t, const char *host, unsigned short port, const char *channel)
{
    // The sink is set only after Connect, so the wait for the first OnConnect relies on that
    // report arriving or being delivered after SetSink. Records of 1, 1000, 5000 and 64000 bytes
    // make 70001 bytes in all. The sink is cleared before Close so that no callback reaches r once
    // it goes out of scope.
    Recorder r;
    void *s = t->Connect(host, port, channel, nullptr);
    ASSERT_NE(nullptr, s);
    t->SetSink(s, &r);
    ASSERT_TRUE(r.WaitFor([&] { return !r.connects.empty(); }));
    ASSERT_EQ(0, r.connects[0]);
    std::string sent;
    for (size_t n : {1u, 1000u, 5000u, 64000u}) {
        std::vector<uint8_t> p = zt::PacketOf(n, uint32_t(n));
        sent.append(p.begin(), p.end());
        ASSERT_EQ(0, t->SendData(s, reinterpret_cast<char *>(p.data()), p.size()));
    }
    EXPECT_TRUE(r.WaitFor([&] { return r.bytes.size() >= sent.size(); })) << r.bytes.size() << " of " << sent.size();
    EXPECT_TRUE(r.bytes == sent);
    t->SetSink(s, nullptr);
    EXPECT_EQ(0, t->Close(s));
}

// Parameter 1 selects the first-generation RUX transfer and 2 the second; each needs its own cast
// to reach LocalPort.
class RuxTransfer : public ::testing::TestWithParam<int> {
protected:
    Transfer::_enTransferType kind() const
    {
        return GetParam() == 1 ? Transfer::TRANSFER_RUX : Transfer::TRANSFER_RUX2;
    }
    std::string gen() const { return std::to_string(GetParam()); }
    unsigned short localPort(Transfer *t) const
    {
        return GetParam() == 1 ? static_cast<TransferRux *>(t)->LocalPort()
                               : static_cast<TransferRux2 *>(t)->LocalPort();
    }
};

// The factory hands back the same instance for a kind on every call, and it has no socket to give
// away (-1). Once its socket is closed from outside, the next factory call rebuilds the engine on
// the same local port.
TEST_P(RuxTransfer, OneInstanceRebuiltOnItsPortWhenItsSocketDies)
{
    RuxPeer peer;
    ASSERT_TRUE(peer.Start({"listen", "--bind", "127.0.0.1:0", "--echo", "--gen", gen()})) << peer.error();
    Transfer *t = CreateTransferInstance(kind());
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(t, CreateTransferInstance(kind()));
    EXPECT_EQ(GetParam(), t->GetTransferMethodType());
    EXPECT_EQ(-1, t->GetSockFd());
    EchoThrough(t, "127.0.0.1", peer.port(), nullptr);

    unsigned short port = localPort(t);
    int fd = SocketOnPort(port);
    ASSERT_GE(fd, 0);
    close(fd);  // from outside
    EXPECT_EQ(t, CreateTransferInstance(kind()));
    EXPECT_EQ(port, localPort(t));
    EXPECT_GE(SocketOnPort(port), 0);
    // A fresh peer: the first one may still hold the old stream from this port.
    RuxPeer fresh;
    ASSERT_TRUE(fresh.Start({"listen", "--bind", "127.0.0.1:0", "--echo", "--gen", gen()})) << fresh.error();
    EchoThrough(t, "127.0.0.1", fresh.port(), nullptr);
}

// A serving relay plus a device that listens behind it on a named channel; the client reaches the
// device only through the relay's port and that channel. The pid in the channel name keeps
// concurrent runs apart.
TEST_P(RuxTransfer, StreamThroughARelayChannel)
{
    RuxPeer relay, device;
    ASSERT_TRUE(relay.Start({"serve", "--bind", "127.0.0.1:0", "--gen", gen()})) << relay.error();
    std::string at = "127.0.0.1:" + std::to_string(relay.port());
    std::string channel = "chan-" + gen() + "-" + std::to_string(getpid());
    ASSERT_TRUE(device.Start(
        {"listen", "--bind", "127.0.0.1:0", "--echo", "--gen", gen(), "--relay", at, "--channel", channel}))
        << device.error();
    Transfer *t = CreateTransferInstance(kind());
    char host[] = "127.0.0.1";
    ASSERT_EQ(0, t->OpenTransferChannel(host, relay.port(), nullptr, &channel[0]));
    EchoThrough(t, "127.0.0.1", relay.port(), channel.c_str());
    EXPECT_EQ(0, t->CloseTransferChannel(host, relay.port(), nullptr, &channel[0]));
}

// XML text is not RUX, so the engine hands it to the unknown sink unchanged, with the sender's
// port and a zero after it. DSendData leaves from the engine's own socket. Null sessions and a
// null host are refused.
TEST_P(RuxTransfer, ForeignDatagramsReachTheUnknownSinkAndNullSessionsFail)
{
    Transfer *t = CreateTransferInstance(kind());
    Recorder r;
    t->SetUnknowPackSink(&r);
    t->SetUnknowPackSink(nullptr);  // keeps r
    unsigned short from = 0;
    int fd = zt::BindLoopback(SOCK_DGRAM, &from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(localPort(t));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string text = "<ovix><head><cmd>21012</cmd></head></ovix>";
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    ASSERT_TRUE(r.WaitFor([&] { return !r.unknown.empty(); }));
    EXPECT_EQ(text, r.unknown[0]);
    EXPECT_EQ(from, r.unknownPorts[0]);
    EXPECT_TRUE(r.zeroAfter);
    // And out through the engine's socket.
    std::string out = "punch";
    EXPECT_GE(t->DSendData(&out[0], out.size(), "127.0.0.1", from), 0);
    char buf[16] = {};
    EXPECT_EQ(5, recv(fd, buf, sizeof buf, 0));
    close(fd);
    char d[] = "x";
    EXPECT_EQ(-1, t->SendData(nullptr, d, 1));
    EXPECT_EQ(-1, t->Close(nullptr));
    EXPECT_EQ(nullptr, t->Connect(nullptr, 1, nullptr, nullptr));
}

// Runs every RuxTransfer test once per generation.
INSTANTIATE_TEST_SUITE_P(Generations, RuxTransfer, ::testing::Values(1, 2));

}  // namespace
