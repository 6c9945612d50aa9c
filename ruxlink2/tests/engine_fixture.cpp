/*
 * Test harness for engine tests. Events records each engine callback into containers guarded by
 * its mutex m, which is also the mutex WaitFor's condition wait holds, so a test can block until a
 * predicate over the records holds. Pair and RelayedPair start engines on loopback ports picked by
 * the kernel, connect them, and take each side's stream from the recorded connect callbacks.
 * ReadHold parks the read callback until released. Side, RawSocket, SpoofSocket and UdpRelay move
 * datagrams outside any engine, either to feed an engine by hand or to sit between two engines.
 */
#include "engine_fixture.h"

#include "byte_io.h"
#include "packet/rux_wire.h"

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
    // Records how many reads and messages had arrived when the break came, so a test can compare
    // them with what was delivered afterwards.
    readsBeforeBreak[t] = reads[t].size();
    msgsBeforeBreak[t] = msgs[t].size();
    Note();
}

void Events::OnStreamRead(IRuxTcp *t, unsigned char *d, int n)
{
    // Callbacks of one stream never overlap; count any that do.
    if (concurrent.fetch_add(1) != 0) overlaps.fetch_add(1);
    // The hook runs before m is taken, so a hook that blocks (ReadHold) parks only this read, not
    // the other recorders or WaitFor, and concurrent stays raised meanwhile.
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

void Events::OnStreamWrite(IRuxTcp *t, unsigned char *, int)
{
    // Runs outside the lock for the same reason as onRead.
    if (onWrite) onWrite(t);
    std::lock_guard<std::mutex> g(m);
    ++writes[t];
    Note();
}

void Events::OnStreamMsgWrite(IRuxTcp *t, unsigned char *, int)
{
    std::lock_guard<std::mutex> g(m);
    ++msgWrites[t];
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

void Events::OnMultCardConnect(IMultCardTcp *mc, int code, int links)
{
    std::lock_guard<std::mutex> g(m);
    // A failed connect is not recorded, but it still wakes waiters.
    if (code == 0) mcConnects.emplace_back(mc, links);
    Note();
}

void Events::OnMultCardBroken(IMultCardTcp *mc)
{
    std::lock_guard<std::mutex> g(m);
    mcBrokens.push_back(mc);
    Note();
}

void Events::OnMultCardRead(IMultCardTcp *, unsigned char *d, int n)
{
    std::lock_guard<std::mutex> g(m);
    mcReads.emplace_back(reinterpret_cast<char *>(d), static_cast<size_t>(n));
    Note();
}

bool Events::WaitFor(const std::function<bool()> &pred, int ms)
{
    std::unique_lock<std::mutex> g(m);
    // The predicate runs with m held, before any wait and after each wake-up, so it may read the
    // recorded fields directly; on timeout the result is the predicate's last value.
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

static IRuxlink *(*g_factory)() = nullptr;
void UseEngineFactory(IRuxlink *(*factory)()) { g_factory = factory; }
// The factory set by UseEngineFactory replaces CreateRuxlink for every test that passes no factory
// of its own.
IRuxlink *NewTestEngine() { return g_factory != nullptr ? g_factory() : CreateRuxlink(); }

IRuxlink *StartEngine(Events *ev, uint16_t *port, IRuxlink *(*factory)())
{
    IRuxlink *e = factory != nullptr ? factory() : NewTestEngine();
    e->SetSink(ev);
    e->SetUnkownPackSink(ev);
    // Port 0 asks for an ephemeral port, which is read back from GetLocalAddr; a Create result of
    // 0 means failure, so the engine is destroyed and null is returned.
    if (e->Create(const_cast<char *>("127.0.0.1"), 0) == 0) {
        e->Destroy();
        return nullptr;
    }
    if (port != nullptr) *port = PortOf(e->GetLocalAddr());
    return e;
}

Pair::Pair(IRuxlink *(*fa)(), IRuxlink *(*fb)())
{
    a = StartEngine(&ea, &pa, fa);
    b = StartEngine(&eb, &pb, fb);
}

Pair::~Pair()
{
    // An engine that failed to start was left null and is skipped.
    if (a != nullptr) a->Destroy();
    if (b != nullptr) b->Destroy();
}

bool Pair::Connect(uint16_t port)
{
    // A port of 0 means the engine b of this pair.
    ta = a->Connect(const_cast<char *>("127.0.0.1"), port != 0 ? port : pb, 0, 0, 0, 50, nullptr, nullptr, nullptr);
    if (ta == nullptr) return false;
    // Each side gets up to 5 s to report its connect; tb comes from b's first connect callback,
    // and success needs both codes to be 0.
    if (!ea.WaitFor([&] { return !ea.connects.empty(); }, 5000)) return false;
    if (!eb.WaitFor([&] { return !eb.connects.empty(); }, 5000)) return false;
    tb = eb.Locked([&] { return eb.connects[0].first; });
    return ea.Locked([&] { return ea.connects[0].second; }) == 0 &&
           eb.Locked([&] { return eb.connects[0].second; }) == 0;
}

ReadHold::ReadHold(Events &e, int boundMs)
{
    // Each blocked read waits at most boundMs, even if it is never released; it sets held_ and
    // notifies so that WaitHeld returns; after Release, reads pass straight through. The lambda
    // keeps this, so the ReadHold must outlive any reads.
    e.onRead = [this, boundMs](IRuxTcp *, const unsigned char *, int) {
        std::unique_lock<std::mutex> g(m_);
        if (released_) return;
        held_ = true;
        cv_.notify_all();
        cv_.wait_for(g, std::chrono::milliseconds(boundMs), [this] { return released_; });
    };
}

bool ReadHold::WaitHeld(int ms)
{
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return held_; });
}

void ReadHold::Release()
{
    std::lock_guard<std::mutex> g(m_);
    released_ = true;
    cv_.notify_all();
}

int Send(IRuxTcp *t, const std::string &s)
{
    return t->SendBuff(reinterpret_cast<unsigned char *>(const_cast<char *>(s.data())), static_cast<int>(s.size()));
}

RelayedPair::RelayedPair(IRuxlink *(*factory)())
{
    a = StartEngine(&ea, &pa, factory);
    b = StartEngine(&eb, &pb, factory);
    r = StartEngine(&er, &pr, factory);
}

RelayedPair::~RelayedPair()
{
    for (IRuxlink *e : {a, b, r}) {
        if (e != nullptr) e->Destroy();
    }
}

bool RelayedPair::Connect(uint16_t bRelayPort)
{
    // These are writable arrays because OpenChannel and Connect take char pointers; both ends open
    // a channel under the same name.
    char lo[] = "127.0.0.1", name[] = "cam-0042";
    a->GetRuxTrans()->OpenChannel(lo, pr, name);
    // bRelayPort lets b reach its relay on a port other than pr.
    b->GetRuxTrans()->OpenChannel(lo, bRelayPort, name);
    // No host: the stream goes wherever the channel's relay is.
    ta = a->Connect(nullptr, 0, 0, 0, 0, 50, name, nullptr, nullptr);
    if (ta == nullptr) return false;
    if (!ea.WaitFor([&] { return !ea.connects.empty(); }, 8000)) return false;
    if (!eb.WaitFor([&] { return !eb.connects.empty(); }, 8000)) return false;
    tb = eb.Locked([&] { return eb.connects[0].first; });
    return ea.Locked([&] { return ea.connects[0].second; }) == 0 &&
           eb.Locked([&] { return eb.connects[0].second; }) == 0;
}

std::vector<unsigned char> HostPacket(uint16_t dest, uint16_t serial, uint16_t index, uint16_t flags,
                                      const std::vector<unsigned char> &body)
{
    // A 10-byte host header, filled by the HostHead setters, then the body copied in unchanged.
    std::vector<unsigned char> p(10 + body.size());
    RUX2::HostHead::SetDest(p.data(), dest);
    RUX2::HostHead::SetSerial(p.data(), serial);
    RUX2::HostHead::SetIndex(p.data(), index);
    RUX2::HostHead::SetFlags(p.data(), flags);
    std::copy(body.begin(), body.end(), p.begin() + 10);
    return p;
}

Side::Side(const char *ip)
{
    // Binds the given address with port 0, and getsockname writes the chosen port back into addr.
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr = Addr(ip, 0);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
}

Side::~Side() { close(fd); }

std::string Side::Recv(int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    // A timeout and an empty datagram both come back as an empty string; anything longer than 2048
    // bytes is truncated by recv.
    if (poll(&p, 1, ms) <= 0) return std::string();
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// An IPv4 IPPROTO_RAW socket sends packets whose IP header is supplied by the caller; it needs
// raw-socket privilege, and when creation fails fd_ is negative.
SpoofSocket::SpoofSocket() { fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); }

SpoofSocket::~SpoofSocket()
{
    if (fd_ >= 0) close(fd_);
}

void SpoofSocket::Send(uint16_t fromPort, uint16_t toPort, const void *data, size_t n)
{
    // IPv4 and UDP headers of our own; the kernel fills the IP checksum and
    // length, and a UDP checksum of 0 means none.
    std::vector<unsigned char> d(28 + n);
    // 0x45 is IPv4 with a 20-byte header, byte 8 is the TTL and byte 9 the protocol; the source
    // and destination addresses are both loopback. For n = 100 the buffer is 128 bytes and the UDP
    // length field is 108.
    d[0] = 0x45;
    d[8] = 64;
    d[9] = IPPROTO_UDP;
    uint32_t lo = htonl(INADDR_LOOPBACK);
    memcpy(&d[12], &lo, 4);
    memcpy(&d[16], &lo, 4);
    cms::store_be16(&d[20], fromPort);
    cms::store_be16(&d[22], toPort);
    cms::store_be16(&d[24], static_cast<uint16_t>(8 + n));
    memcpy(&d[28], data, n);
    sockaddr_in to = Loopback(toPort);
    // The ports the receiver sees come from the UDP header built above.
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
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
    // 65536 bytes holds any UDP datagram; fromPort is written only when data arrives.
    char buf[65536];
    sockaddr_in from;
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n <= 0) return std::string();
    if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
    return std::string(buf, static_cast<size_t>(n));
}

// The relay listens on its own loopback port (port_); nothing is forwarded until Start runs Loop.
UdpRelay::UdpRelay(uint16_t serverPort) : server_(serverPort)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
}

void UdpRelay::Start()
{
    thread_ = std::thread([this] { Loop(); });
}

UdpRelay::~UdpRelay()
{
    // Loop checks stop_ between polls of at most 50 ms, so the join waits about one poll.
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
        // Any sender other than the server counts as the client, and the latest such port receives
        // the server's replies; replies that come before any client datagram are dropped because
        // client is still 0.
        bool toServer = ntohs(from.sin_port) != server_;
        if (toServer) client = ntohs(from.sin_port);
        // The client port is learned before the drop test, so a datagram that blackhole_ or dropIf
        // swallows still redirects the server's replies.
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
    // A nonzero SendBuff result means the record was taken; otherwise it waits up to 100 ms on the
    // stream's wait event and tries again. The deadline is checked only after a failed try, so at
    // least one send is attempted while connected.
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
