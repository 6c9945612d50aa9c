#include "engine_fixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace rux2test {

using namespace RUX2;

void Events::OnStreamConnect(IRuxTcp *t, int code)
{
    std::lock_guard<std::mutex> g(m);
    connects.emplace_back(t, code);
    Note();
}

void Events::OnFileStreamConnect(IRuxTcp *t, int)
{
    std::lock_guard<std::mutex> g(m);
    fileConnects.push_back(t);
    Note();
}

void Events::OnStreamBroken(IRuxTcp *t)
{
    std::lock_guard<std::mutex> g(m);
    brokens.push_back(t);
    Note();
}

void Events::OnStreamRead(IRuxTcp *t, unsigned char *d, int n)
{
    // Callbacks of one stream never overlap; count any that do.
    if (concurrent.fetch_add(1) != 0) overlaps.fetch_add(1);
    if (onRead) onRead(t, d, n);
    {
        std::lock_guard<std::mutex> g(m);
        reads[t].emplace_back(reinterpret_cast<const char *>(d), static_cast<size_t>(n));
        bytesRead += static_cast<uint64_t>(n);
        Note();
    }
    concurrent.fetch_sub(1);
}

void Events::OnStreamMsgRead(IRuxTcp *t, unsigned char *d, int n)
{
    std::lock_guard<std::mutex> g(m);
    msgs[t].emplace_back(reinterpret_cast<const char *>(d), static_cast<size_t>(n));
    Note();
}

void Events::OnStreamFinalRelease(IRuxTcp *t)
{
    std::lock_guard<std::mutex> g(m);
    finals.push_back(t);
    Note();
}

void Events::OnUnkownData(sockaddr *from, unsigned char *d, long n)
{
    std::lock_guard<std::mutex> g(m);
    unknown.emplace_back(PortOf(from), std::string(reinterpret_cast<const char *>(d), static_cast<size_t>(n)));
    Note();
}

bool Events::WaitFor(const std::function<bool()> &pred, int ms)
{
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), pred);
}

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

sockaddr_in Addr(const char *ip, uint16_t port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

uint16_t PortOf(const sockaddr *a) { return ntohs(reinterpret_cast<const sockaddr_in *>(a)->sin_port); }

IRuxlink *StartEngine(Events *ev, uint16_t *port)
{
    IRuxlink *e = CreateRuxlink();
    e->SetSink(ev);
    e->SetUnkownPackSink(ev);
    if (e->Create(const_cast<char *>("127.0.0.1"), 0) == 0) {
        e->Destroy();
        return nullptr;
    }
    if (port != nullptr) *port = PortOf(e->GetLocalAddr());
    return e;
}

RawSocket::RawSocket()
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
}

RawSocket::~RawSocket()
{
    if (fd_ >= 0) close(fd_);
}

void RawSocket::SendTo(uint16_t port, const void *data, size_t n)
{
    sockaddr_in to = Loopback(port);
    sendto(fd_, data, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
}

std::string RawSocket::Recv(int ms, uint16_t *fromPort)
{
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return std::string();
    char buf[65536];
    sockaddr_in from;
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n <= 0) return std::string();
    if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
    return std::string(buf, static_cast<size_t>(n));
}

UdpRelay::UdpRelay(uint16_t serverPort) : server_(serverPort)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
}

void UdpRelay::Start() { thread_ = std::thread([this] { Loop(); }); }

UdpRelay::~UdpRelay()
{
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
}

void UdpRelay::Loop()
{
    uint16_t client = 0;
    std::vector<unsigned char> buf(65536);
    while (!stop_) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from;
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n <= 0) continue;
        bool toServer = ntohs(from.sin_port) != server_;
        if (toServer) client = ntohs(from.sin_port);
        if (blackhole_ || (dropIf && dropIf(toServer, buf.data(), static_cast<size_t>(n)))) continue;
        uint16_t dst = toServer ? server_ : client;
        if (dst == 0) continue;
        sockaddr_in to = Loopback(dst);
        sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    }
}

bool SendLikeTheSdk(IRuxTcp *t, const std::string &record, int maxMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (t->IsConnected() != 0) {
        if (t->SendBuff(reinterpret_cast<unsigned char *>(const_cast<char *>(record.data())),
                        static_cast<int>(record.size())) != 0)
            return true;
        if (std::chrono::steady_clock::now() > end) return false;
        t->GetWaitEvent()->Wait(100);
    }
    return false;
}

}  // namespace rux2test
