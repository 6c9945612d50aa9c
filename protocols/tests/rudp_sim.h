#ifndef ZT_RUDP_SIM_H
#define ZT_RUDP_SIM_H

// The reliable-UDP client engine and the answering side over a simulated
// link (delay, loss, reordering from netmover's LinkModel) on a virtual
// clock: every run is deterministic and takes no real time.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link_model.h"
#include "rudp_answerer.h"
#include "rudp_engine.h"

namespace zt {

class SimClient : public rudp::EngineHooks {
public:
    std::function<void(const uint8_t *, size_t)> wire;
    std::vector<std::vector<uint8_t>> packets;  // event 2, in order
    std::vector<uint32_t> sentCommands;
    std::vector<size_t> ackSizes;
    std::vector<std::pair<uint64_t, rudp::SendStall>> stalls;
    int keepWaiting = 0;  // how many stalls to wait through
    int ended = 0;
    uint64_t endedAt = 0;
    const uint64_t *clock = nullptr;

    int HeadRoom() override { return 0; }
    bool Output(uint8_t *, uint8_t *datagram, uint32_t length) override
    {
        rudp::Datagram d;
        if (rudp::Parse(datagram, length, &d) == 0) {
            sentCommands.push_back(d.command);
            if (d.command == RUDP_PACK_ACK) ackSizes.push_back(length);
        }
        wire(datagram, length);
        return true;
    }
    bool AllowNewSession(uint32_t) override { return true; }
    void OnPacket(uint8_t *p, uint32_t n) override { packets.emplace_back(p, p + n); }
    void OnSendStall(rudp::SendStall *s) override
    {
        stalls.emplace_back(*clock, *s);
        if (keepWaiting > 0) {
            --keepWaiting;
            s->keepWaiting = 1;
        }
    }
    void OnEnded() override
    {
        ++ended;
        endedAt = *clock;
    }
    size_t count(uint32_t command) const
    {
        size_t n = 0;
        for (uint32_t c : sentCommands) n += c == command;
        return n;
    }
};

class Sim {
public:
    Sim(const rudppeer::Options &peer, const netmover::LinkSpec &link, const rudp::EngineConfig &config = {},
        uint64_t seed = 1)
        : up_(link, seed), down_(link, seed * 7 + 3),
          answerer_(
              peer, [this](uint64_t, const uint8_t *d, size_t n) { down_.Push(now_ * 1000, d, n); }, seed * 13 + 5)
    {
        client_.clock = &now_;
        client_.wire = [this](const uint8_t *d, size_t n) { up_.Push(now_ * 1000, d, n); };
        engine_.reset(new rudp::Engine(&client_, config, 0x9E3779B9u * static_cast<uint32_t>(seed),
                                       0x7F4A7C15u * static_cast<uint32_t>(seed)));
    }

    uint64_t now() const { return now_; }
    rudp::Engine &engine() { return *engine_; }
    SimClient &client() { return client_; }
    rudppeer::Answerer &peer() { return answerer_; }
    // Datagrams straight into the client, as if the peer had sent them.
    void Inject(const std::vector<uint8_t> &d) { down_.Push(now_ * 1000, d.data(), d.size()); }

    // Handshake; its result (13, 14, 15 or 0 with the session working).
    uint32_t Connect(uint32_t nonce = 0x12345678u)
    {
        engine_->Start(now_, nonce);
        RunUntil([this] { return engine_->state() != rudp::kSendRequest && engine_->state() != rudp::kWaitAnswer; },
                 3600 * 1000);
        uint32_t r = engine_->HandshakeResult();
        if (engine_->state() == rudp::kHandshakeOver && r == rudp::kOk) engine_->BeginWork(now_);
        return r;
    }

    // Sends one packet and runs until its result: 0, 13 or 16.
    int Send(const std::vector<uint8_t> &data, uint64_t limitMs = 3600 * 1000)
    {
        std::unique_ptr<CSendTask> task = engine_->BuildSendTask(data.data(), static_cast<uint32_t>(data.size()), 0);
        engine_->InstallSendTask(std::move(task), now_);
        int result = rudp::Engine::kSendPending;
        RunUntil([&] { return (result = engine_->TakeSendResult()) != rudp::Engine::kSendPending; }, limitMs);
        return result;
    }

    // Advances virtual time, delivering datagrams and firing timers, until
    // done() or limitMs of virtual time have passed; true when done.
    bool RunUntil(const std::function<bool()> &done, uint64_t limitMs)
    {
        uint64_t end = now_ + limitMs;
        for (int steps = 0; steps < 50000000; ++steps) {
            std::vector<uint8_t> p;
            while (up_.PopDue(now_ * 1000, &p)) answerer_.Input(1, p.data(), p.size(), now_);
            while (down_.PopDue(now_ * 1000, &p)) engine_->Input(p.data(), p.size(), now_);
            if (done()) return true;
            uint64_t next = std::min(engine_->Update(now_), answerer_.Update(now_));
            if (done()) return true;
            next = std::min(next, std::min(ceilMs(up_.NextDueUs()), ceilMs(down_.NextDueUs())));
            if (up_.NextDueUs() <= now_ * 1000 || down_.NextDueUs() <= now_ * 1000) continue;
            if (next <= now_) {
                if (++idle_ > 100)
                    next = now_ + 1;  // nothing moves at this instant
                else
                    continue;
            }
            idle_ = 0;
            if (next >= end) {
                now_ = end;
                return done();
            }
            now_ = next;
        }
        return false;
    }

    // Runs for ms of virtual time.
    void Run(uint64_t ms)
    {
        RunUntil([] { return false; }, ms);
    }

private:
    static uint64_t ceilMs(uint64_t us) { return us == UINT64_MAX ? rudp::kNever : (us + 999) / 1000; }

    uint64_t now_ = 1000;
    int idle_ = 0;
    netmover::LinkModel up_;
    netmover::LinkModel down_;
    SimClient client_;
    rudppeer::Answerer answerer_;
    std::unique_ptr<rudp::Engine> engine_;
};

}  // namespace zt

#endif
