#ifndef RUXLINK2_TESTS_ENGINE_FIXTURE_H
#define RUXLINK2_TESTS_ENGINE_FIXTURE_H

// Real engines on loopback for tests: a recording sink, an engine on its own
// port, a raw UDP socket to craft packets with, and a small UDP relay that can
// turn into a black hole or drop chosen datagrams.

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ruxlink2/ruxlink2.h"

namespace rux2test {

class Events : public RUX2::IRuxTcpSink, public RUX2::IRuxUnkownPackSink {
public:
    void OnStreamConnect(RUX2::IRuxTcp *t, int code) override;
    void OnFileStreamConnect(RUX2::IRuxTcp *t, int code) override;
    void OnStreamBroken(RUX2::IRuxTcp *t) override;
    void OnStreamRead(RUX2::IRuxTcp *t, unsigned char *d, int n) override;
    void OnStreamMsgRead(RUX2::IRuxTcp *t, unsigned char *d, int n) override;
    void OnStreamWrite(RUX2::IRuxTcp *t, unsigned char *d, int n) override;
    void OnStreamMsgWrite(RUX2::IRuxTcp *t, unsigned char *d, int n) override;
    void OnStreamFinalRelease(RUX2::IRuxTcp *t) override;
    void OnUnkownData(sockaddr *from, unsigned char *d, long n) override;
    void OnMultCardConnect(RUX2::IMultCardTcp *mc, int code, int links) override;
    void OnMultCardBroken(RUX2::IMultCardTcp *mc) override;
    void OnMultCardRead(RUX2::IMultCardTcp *mc, unsigned char *d, int n) override;

    // Waits (bounded) until pred holds under the lock; answers pred.
    bool WaitFor(const std::function<bool()> &pred, int ms);
    template <typename F>
    auto Locked(F f) -> decltype(f())
    {
        std::lock_guard<std::mutex> g(m);
        return f();
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<RUX2::IRuxTcp *, int>> connects;
    std::vector<RUX2::IRuxTcp *> brokens;
    std::vector<RUX2::IRuxTcp *> finals;
    std::vector<RUX2::IRuxTcp *> fileConnects;
    std::map<RUX2::IRuxTcp *, std::vector<std::string>> reads;
    std::map<RUX2::IRuxTcp *, std::vector<std::string>> msgs;
    std::map<RUX2::IRuxTcp *, int> writes;                         // data records the peer acknowledged
    std::map<RUX2::IRuxTcp *, int> msgWrites;                      // messages the peer acknowledged
    std::map<RUX2::IRuxTcp *, size_t> readsBeforeBreak;            // data records read when the break came
    std::map<RUX2::IRuxTcp *, size_t> msgsBeforeBreak;             // messages read when the break came
    std::vector<std::pair<uint16_t, std::string>> unknown;         // source port, bytes
    std::vector<std::pair<RUX2::IMultCardTcp *, int>> mcConnects;  // (stream, links)
    std::vector<RUX2::IMultCardTcp *> mcBrokens;
    std::vector<std::string> mcReads;
    std::atomic<int> concurrent{0};
    std::atomic<int> overlaps{0};
    std::atomic<uint64_t> bytesRead{0};
    std::function<void(RUX2::IRuxTcp *, const unsigned char *, int)> onRead;
    std::function<void(RUX2::IRuxTcp *)> onWrite;  // before a data record's write is noted

private:
    void Note() { cv.notify_all(); }
};

sockaddr_in Loopback(uint16_t port);
sockaddr_in Addr(const char *ip, uint16_t port);
uint16_t PortOf(const sockaddr *a);

// The engine factory tests use when they name none (null: RUX2's).
void UseEngineFactory(RUX2::IRuxlink *(*factory)());
RUX2::IRuxlink *NewTestEngine();

// An engine created on 127.0.0.1 with its sinks set first; factory null: the default.
RUX2::IRuxlink *StartEngine(Events *ev, uint16_t *port, RUX2::IRuxlink *(*factory)() = nullptr);

// Two engines on loopback (factories null: RUX2's), a connected to b.
struct Pair {
    Events ea, eb;
    RUX2::IRuxlink *a = nullptr, *b = nullptr;
    uint16_t pa = 0, pb = 0;
    RUX2::IRuxTcp *ta = nullptr, *tb = nullptr;

    explicit Pair(RUX2::IRuxlink *(*fa)() = nullptr, RUX2::IRuxlink *(*fb)() = nullptr);
    ~Pair();
    // Connects a to `port` (b's by default) and waits for both sides.
    bool Connect(uint16_t port = 0);
};

int Send(RUX2::IRuxTcp *t, const std::string &s);

// Holds a stream's worker inside its first read callback until Release (or
// the hold's own bound) and lets later reads through; released when it goes,
// so a failed assertion never leaves a worker held.
class ReadHold {
public:
    explicit ReadHold(Events &e, int boundMs = 30000);
    ~ReadHold() { Release(); }
    ReadHold(const ReadHold &) = delete;
    ReadHold &operator=(const ReadHold &) = delete;
    bool WaitHeld(int ms);
    void Release();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false, released_ = false;
};

// A and B reach each other only through R's channel; R forwards.
struct RelayedPair {
    Events ea, eb, er;
    RUX2::IRuxlink *a = nullptr, *b = nullptr, *r = nullptr;
    uint16_t pa = 0, pb = 0, pr = 0;
    RUX2::IRuxTcp *ta = nullptr, *tb = nullptr;

    explicit RelayedPair(RUX2::IRuxlink *(*factory)() = nullptr);
    ~RelayedPair();
    // A and B open the channel (B at bRelayPort, R's or a tap in front of it)
    // and A connects by the channel's name.
    bool Connect(uint16_t bRelayPort);
};

// The host form of a packet as the stream core builds it (header fields
// little-endian, then the body).
std::vector<unsigned char> HostPacket(uint16_t dest, uint16_t serial, uint16_t index, uint16_t flags,
                                      const std::vector<unsigned char> &body = {});

// A raw UDP socket on loopback.
class RawSocket {
public:
    RawSocket();
    ~RawSocket();
    uint16_t Port() const { return port_; }
    int Fd() const { return fd_; }
    void SendTo(uint16_t port, const void *data, size_t n);
    // Receives one datagram within ms; empty when none.
    std::string Recv(int ms, uint16_t *fromPort = nullptr);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Sends UDP datagrams on loopback with a source port of its choosing (an IP
// raw socket: root only), as a stranger spoofing a peer's address would.
class SpoofSocket {
public:
    SpoofSocket();
    ~SpoofSocket();
    bool Ok() const { return fd_ >= 0; }
    void Send(uint16_t fromPort, uint16_t toPort, const void *data, size_t n);

private:
    int fd_ = -1;
};

// A raw socket bound to one loopback address (127.x.y.z).
struct Side {
    int fd;
    sockaddr_in addr;
    explicit Side(const char *ip);
    ~Side();
    std::string Recv(int ms);  // one datagram within ms, or empty
};

// Forwards datagrams between one client and a server port.
class UdpRelay {
public:
    explicit UdpRelay(uint16_t serverPort);
    ~UdpRelay();
    void Start();  // after dropIf is set
    uint16_t Port() const { return port_; }
    void Blackhole(bool on) { blackhole_ = on; }
    // Drops a datagram when it returns true (toServer: the client's direction).
    std::function<bool(bool toServer, const unsigned char *d, size_t n)> dropIf;

private:
    void Loop();
    int fd_ = -1;
    uint16_t port_ = 0;
    uint16_t server_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> blackhole_{false};
    std::thread thread_;
};

// Sends a record stream through the SDK's retry loop: SendBuff, and on refusal
// a bounded Wait(100) on the stream's wait event before trying again.
bool SendLikeTheSdk(RUX2::IRuxTcp *t, const std::string &record, int maxMs);

}  // namespace rux2test

#endif
