#ifndef RUXLINK2_TESTS_SIM_LINK_H
#define RUXLINK2_TESTS_SIM_LINK_H

// Two stream cores joined by an in-process link with seeded loss (plain or in
// bursts), delay, jitter, reordering and duplication, on a virtual clock. The
// link plays the part of the engine and its sockets: it stamps transmission
// numbers like a sender thread, carries the wire bytes, parses them like a
// receive thread and drives each core on the engine's cadence through
// Update(). Everything is deterministic for a given seed.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "runtime/rux_library.h"
#include "stream/stream_core.h"

namespace rux2test {

using RUX2::CRuxBuff;
using RUX2::CRuxSocket;
using RUX2::RuxLibrary;

RuxLibrary &TestLibrary();
// The library (and so the generation) the ends are built on; null: RUX2's.
void UseTestLibrary(RuxLibrary *lib);

struct LinkConfig {
    double loss = 0;        // independent loss per datagram
    double burstEnter = 0;  // chance per datagram to enter the lossy state
    double burstLeave = 1;  // chance per datagram to leave it
    double burstLoss = 0;   // loss while in it
    uint32_t delayMs = 1;   // one way
    uint32_t jitterMs = 0;
    double reorder = 0;  // chance a datagram is held back
    uint32_t reorderExtraMs = 15;
    double dup = 0;
    // A bottleneck: datagrams leave one after the other at this rate (bytes
    // per second, 0: none) from a queue of at most queueMs of them (drop-tail).
    double rate = 0;
    uint32_t queueMs = 100;
};

class SimNet;

class SimEnd final : public RUX2::IRuxSocketOwner, public RUX2::IRowUdp {
public:
    SimEnd(SimNet *net, int index, uint16_t id, const sockaddr_in &addr);
    ~SimEnd();

    // IRuxSocketOwner
    uint16_t GetStreamID() override { return id_; }
    uint16_t GetDesStreamID() override { return desId_; }
    void SetDesStreamID(uint16_t id) override { desId_ = id; }
    uint16_t GetLinkType() override { return linkType_; }
    uint16_t GetLinkIndex() override { return linkIndex_; }
    void SetLink(uint16_t t, uint16_t i) override
    {
        linkType_ = t;
        linkIndex_ = i;
    }
    int GetFloatDataSize() override { return floatSize; }
    RUX2::CRef *OwnerRef() override { return nullptr; }
    void OnConnected(const sockaddr_in &addr, int code) override;
    void OnRemoteBroken(int code) override;
    void OnStreamLinkIdle() override { ++idleEvents; }
    void OnEventBuffs(CRuxBuff *record) override;
    void OnStreamNeedMoreData() override { ++moreData; }
    bool OnIOProcessBuff(CRuxBuff *b, int kind) override;

    // IRowUdp
    int __DSendRuxBuff(RUX2::CSubUdp *, sockaddr *to, unsigned char *data, int len) override;
    int __DSendRuxBuff(RUX2::CSubUdp *, CRuxBuff *b) override;
    void SetSenderThreadCount(int) override {}

    // application side, as the stream object does it
    void Connect(const sockaddr_in &to);
    int Send(int ch, const void *data, int len);  // frames one record; 0 when full
    bool Full();
    void Close();
    void Receive(CRuxBuff *b);
    uint32_t Update(uint32_t now) { return sock.Update(now); }
    // Cuts the payload held back while deferReceived was set.
    void CutDeferred();

    CRuxSocket sock;
    sockaddr_in addr;
    int floatSize = 8 * 1024 * 1024;
    std::vector<std::pair<int, uint32_t>> connects;  // (code, tick)
    std::vector<std::pair<int, uint32_t>> brokens;   // (code, tick)
    std::vector<std::string> data;
    std::vector<std::string> msgs;
    int dataWritten = 0;
    int msgsWritten = 0;
    int idleEvents = 0;
    int moreData = 0;
    bool acceptsConnects = false;
    // Received payload is held back and cut later, as the first generation's
    // received work may do after a break already came.
    bool deferReceived = false;
    int connectRequests = 0;

private:
    SimNet *net_;
    int index_;
    uint16_t id_;
    uint16_t desId_ = 0;
    uint16_t linkType_ = 0;
    uint16_t linkIndex_ = 0;
    bool accepted_ = false;
    std::vector<std::pair<int, CRuxBuff *>> deferred_;  // (channel, payload packet)
};

struct Datagram {
    uint32_t at;
    uint64_t order;
    int to;  // index of the receiving end, -1 none
    sockaddr_in from;
    std::vector<unsigned char> bytes;
    bool operator>(const Datagram &o) const
    {
        int32_t d = static_cast<int32_t>(at - o.at);
        return d != 0 ? d > 0 : order > o.order;
    }
};

class SimNet {
public:
    explicit SimNet(uint64_t seed, uint32_t startTick = 1000000);
    ~SimNet();

    SimEnd &A() { return *ends_[0]; }
    SimEnd &B() { return *ends_[1]; }
    uint32_t Now() const { return now_; }
    void SetLink(const LinkConfig &c) { link_[0] = link_[1] = c; }
    void SetLink(int dir, const LinkConfig &c) { link_[dir] = c; }
    void Blackhole(bool on) { blackhole_ = on; }
    // Freezes the whole host for ms from tick at: neither end runs and
    // nothing is delivered; what fell due meanwhile comes at the end, at once
    // (a virtual machine whose CPUs were taken away for a while).
    void PauseAt(uint32_t at, uint32_t ms) { pauses_.emplace_back(at, ms); }
    // Stops one end for ms from tick at (a process stopped by its host): it
    // neither runs nor reads; what reached it meanwhile is read at the end.
    void PauseEnd(int end, uint32_t at, uint32_t ms) { endPauses_[end].emplace_back(at, ms); }
    void RemoveEnd(int i) { present_[i] = false; }
    // Drops a datagram (from end `dir`) when it returns true.
    std::function<bool(int dir, const unsigned char *wire, size_t n)> dropIf;
    // Called with every datagram as it reaches end `to` (wire bytes).
    std::function<void(int to, const unsigned char *wire, size_t n)> onDeliver;
    // Called on every step, for the application.
    std::function<void()> onStep;

    // Connects A to B; answers when both reported (or the time ran out).
    bool Handshake(uint32_t maxMs = 20000);
    bool RunUntil(const std::function<bool()> &done, uint32_t maxMs);
    void Run(uint32_t ms)
    {
        RunUntil([] { return false; }, ms);
    }

    void Transmit(int fromEnd, const sockaddr_in &to, const unsigned char *wire, size_t n);

    uint64_t sent[2] = {0, 0};
    uint64_t dropped[2] = {0, 0};
    uint64_t duplicated[2] = {0, 0};
    uint64_t notRux = 0;

private:
    void Deliver(Datagram &d);
    bool Lose(int dir);

    uint32_t now_;
    SimEnd *ends_[2];
    bool present_[2] = {true, true};
    LinkConfig link_[2];
    bool blackhole_ = false;
    bool bad_[2] = {false, false};
    std::mt19937_64 rng_;
    std::priority_queue<Datagram, std::vector<Datagram>, std::greater<Datagram>> queue_;
    uint64_t order_ = 0;
    uint32_t deadline_[2] = {0, 0};
    std::vector<std::pair<uint32_t, uint32_t>> pauses_;
    std::vector<std::pair<uint32_t, uint32_t>> endPauses_[2];
    uint32_t busyUntil_[2] = {0, 0};  // the bottleneck of each direction is busy until
    double serialBytes_[2] = {0, 0};  // bytes the bottleneck sent within its current millisecond
    // The tick end i resumes at when it is paused at now, else 0.
    uint32_t PausedUntil(int i) const;
};

// Records of a deterministic pattern: index, length and a seeded body, so a
// receiver can tell a wrong, missing or repeated record apart.
std::string MakeRecord(uint32_t index, uint32_t len, uint64_t seed);
bool CheckRecord(const std::string &r, uint32_t index, uint64_t seed);

// A clean transfer of 40 records of 50000 bytes over a 50 ms link at a fixed
// 4 MB/s (a few hundred packets in flight), checked whole at the receiver:
// the packets the sender's passes looked at, and its transmissions.
struct PassCount {
    int64_t visits = 0;
    int64_t transmissions = 0;
};
::testing::AssertionResult CleanTransferPassVisits(uint32_t seed, PassCount *out);

// A connected stream held in its steady state at a fixed 8 MB/s and kept full
// of 60000-byte records for ms ms (the test library's generation): the data
// packets it sent from 25 ms on, and how many of them asked for an
// acknowledgement.
struct AskCount {
    int data = 0;
    int asked = 0;
};
AskCount SteadyStartAsks(SimNet &net, uint32_t ms);

}  // namespace rux2test

#endif
