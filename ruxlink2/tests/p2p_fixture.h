/*
 * Puts a hole-punching client on a fresh loopback engine and records each result its sink
 * receives, stamped with the arrival time, so tests can wait on counts and compare timings. The
 * Client constructor starts the engine, sets the sink and the server address, applies an optional
 * time-out, then sends the connect request; destruction destroys the engine.
 */
#ifndef RUXLINK2_TESTS_P2P_FIXTURE_H
#define RUXLINK2_TESTS_P2P_FIXTURE_H

// A hole-punching client on its own engine, with a sink that records results.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ruxlink_imp.h"
#include "engine_fixture.h"
#include "rendezvous/p2p_client.h"

namespace rux2test {

struct ResultSink : RUX2::IRuxP2pSink {
    void OnP2pResult(sockaddr peer, int result, char *local, char *remote, long long user) override
    {
        // The lock guards results against a concurrent Wait, and the notify below wakes it.
        std::lock_guard<std::mutex> g(m);
        // The peer is read as IPv4, local and remote are copied into strings, and the steady-clock
        // arrival time is stamped.
        results.push_back(
            {*reinterpret_cast<sockaddr_in *>(&peer), result, local, remote, user, std::chrono::steady_clock::now()});
        cv.notify_all();
    }
    bool Wait(size_t n, int ms)
    {
        std::unique_lock<std::mutex> g(m);
        // n counts every result since construction, not only new ones: true once at least n have
        // arrived within ms.
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return results.size() >= n; });
    }
    struct R {
        sockaddr_in peer;
        int result;
        std::string local, remote;
        long long user;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<R> results;
};

struct Client {
    Events ev;
    ResultSink sink;
    RUX2::IRuxlink *e = nullptr;
    uint16_t port = 0;
    RUX2::IRuxP2pClient *p2p = nullptr;
    // timeoutMs: the channel's time-out, when not the library's default.
    Client(uint16_t serverPort, const char *local, const char *peer, long long user,
           RUX2::IRuxlink *(*factory)() = nullptr, unsigned long timeoutMs = 0)
    {
        e = StartEngine(&ev, &port, factory);
        p2p = e->GetP2pClient();
        p2p->SetSink(&sink);
        p2p->SetNatServer(const_cast<char *>("127.0.0.1"), serverPort);
        if (timeoutMs != 0) p2p->SetTimeOut(timeoutMs);
        // The request goes out only after the sink, the server and any time-out are in place.
        p2p->ConnectServer(const_cast<char *>(local), const_cast<char *>(peer), user);
    }
    ~Client() { e->Destroy(); }
    // The static_cast is valid only when the factory built a CRuxlinkImp.
    RUX2::CRuxP2pClient &Impl() { return static_cast<RUX2::CRuxlinkImp *>(e)->P2p(); }
};

}  // namespace rux2test

#endif
