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
    void OnStreamFinalRelease(RUX2::IRuxTcp *t) override;
    void OnUnkownData(sockaddr *from, unsigned char *d, long n) override;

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
    std::vector<std::pair<uint16_t, std::string>> unknown;  // source port, bytes
    std::atomic<int> concurrent{0};
    std::atomic<int> overlaps{0};
    std::atomic<uint64_t> bytesRead{0};
    std::function<void(RUX2::IRuxTcp *, const unsigned char *, int)> onRead;

private:
    void Note() { cv.notify_all(); }
};

sockaddr_in Loopback(uint16_t port);
sockaddr_in Addr(const char *ip, uint16_t port);
uint16_t PortOf(const sockaddr *a);

// An engine created on 127.0.0.1 with its sinks set first.
RUX2::IRuxlink *StartEngine(Events *ev, uint16_t *port);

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
