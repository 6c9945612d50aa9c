#ifndef RDT_ENGINE_SIM_H
#define RDT_ENGINE_SIM_H

// Two RDT engines joined by netmover's LinkModel (one per direction) on a
// virtual clock: every run is deterministic and takes no real time. A side
// matches packets to its channel as the channel table does (a non-zero index
// outside heartbeats must be its own), and its idle step follows each batch
// of packets delivered to it, as the session layer's idle callback does.

#include <stdint.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "link_model.h"
#include "rdt_engine.h"

namespace rdttest {

struct SimSide : rdt::EngineOutput {
    std::unique_ptr<rdt::Engine> engine;
    netmover::LinkModel *link = nullptr;
    const uint64_t *now = nullptr;
    std::vector<std::vector<uint8_t>> sent;  // when capturing
    bool capture = false;
    std::function<bool(const std::vector<uint8_t> &)> drop;  // scripted loss on this side's output

    void Output(const uint8_t *p, size_t n, bool) override
    {
        std::vector<uint8_t> pkt(p, p + n);
        if (capture) sent.push_back(pkt);
        if (drop && drop(pkt)) return;
        link->Push(*now, p, n);
    }
    void Input(const std::vector<uint8_t> &p)
    {
        rdt::Head h;
        if (rdt::DecodeHead(p.data(), p.size(), &h) != 0) return;
        if (h.type != rdt::kHeartbeat && h.index != 0 && h.index != engine->specificId()) return;
        engine->Input(h, p.data(), p.size(), *now);
    }
};

class EngineSim {
public:
    EngineSim(const netmover::LinkSpec &link, uint64_t seed, const rdt::EngineConfig &config = rdt::EngineConfig())
        : ab_(link, seed), ba_(link, seed * 7 + 3)
    {
        a_.link = &ab_;
        b_.link = &ba_;
        a_.now = b_.now = &now_;
        a_.engine.reset(new rdt::Engine(11, &a_, config));
        b_.engine.reset(new rdt::Engine(22, &b_, config));
    }

    uint64_t now() const { return now_; }
    SimSide &a() { return a_; }
    SimSide &b() { return b_; }

    // Heartbeats both ways until both ends are established.
    bool Handshake(uint64_t limitUs = 10000000)
    {
        bool ok = RunUntil(
            [this] {
                for (SimSide *s : {&a_, &b_})
                    if (!s->engine->state().established && s->engine->HandshakeDone(false)) s->engine->Establish(now_);
                return a_.engine->state().established && b_.engine->state().established;
            },
            limitUs);
        return ok;
    }

    // Advances virtual time, delivering packets and running rounds, until
    // done() or limitUs of virtual time have passed; true when done.
    bool RunUntil(const std::function<bool()> &done, uint64_t limitUs)
    {
        const uint64_t end = now_ + limitUs;
        for (int steps = 0; steps < 20000000; ++steps) {
            deliver(ba_, a_);
            deliver(ab_, b_);
            if (done()) return true;
            uint64_t next = std::min(a_.engine->Update(now_), b_.engine->Update(now_));
            if (done()) return true;
            if (ab_.NextDueUs() <= now_ || ba_.NextDueUs() <= now_) continue;
            next = std::min(next, std::min(ab_.NextDueUs(), ba_.NextDueUs()));
            next = std::min(next, std::min(a_.engine->NextDeadline(), b_.engine->NextDeadline()));
            if (next <= now_) next = now_ + 1;
            if (next >= end) {
                now_ = end;
                return done();
            }
            now_ = next;
        }
        return false;
    }

private:
    void deliver(netmover::LinkModel &link, SimSide &to)
    {
        std::vector<uint8_t> p;
        bool any = false;
        while (link.PopDue(now_, &p)) {
            to.Input(p);
            any = true;
        }
        if (any) to.engine->Idle();
    }

    uint64_t now_ = 1000000;
    netmover::LinkModel ab_;
    netmover::LinkModel ba_;
    SimSide a_;
    SimSide b_;
};

}  // namespace rdttest

#endif
