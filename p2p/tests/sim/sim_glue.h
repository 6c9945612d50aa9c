#ifndef KX_SIM_GLUE_H
#define KX_SIM_GLUE_H

// What a simulated client of either generation needs around the connect
// engine: private addresses, the path a proof names, the engine's next run
// on the virtual clock, and the shared connect driver over the client's one
// record with its task entry on that clock.

#include <arpa/inet.h>
#include <stdint.h>

#include <mutex>
#include <utility>
#include <vector>

#include "connect_driver.h"
#include "connect_engine.h"
#include "pelk_addr_class.h"
#include "sim_net.h"

namespace sim {

inline bool IsPrivate(const sockaddr_in &a) { return pelk_addr_private_v4(a.sin_addr.s_addr); }

// 0 LAN, 1 P2P, 2 UDP relay, 3 TCP relay.
inline int PathOfProof(const p2pconn::Proof &p)
{
    switch (p.kind) {
    case p2pconn::PROOF_LAN: return 0;
    case p2pconn::PROOF_KNOCK: return IsPrivate(*p.src) ? 0 : 1;
    default: return p.stream ? 3 : 2;
    }
}

// The connect engine alone with a generation's traits, fed single inputs
// for a connecting slot (`slot_state` 1): it records what it sends (type
// and payload length, from the 16-byte header both generations share) and
// the reports it makes.
struct LoneEngine {
    p2pconn::Engine e{};
    p2pconn::Env env{};
    p2pconn::Ops ops{};
    std::vector<std::pair<uint16_t, int>> sent;  // (type, payload length)
    std::vector<int> report_modes;

    static LoneEngine &of(void *ctx) { return *static_cast<LoneEngine *>(ctx); }

    explicit LoneEngine(const p2pconn::Traits &t)
    {
        env.config = [](void *, p2pconn::Config *o) {
            *o = p2pconn::Config{};
            o->lan_timeout = -1;
            o->p2p_timeout = -1;
            o->own_nat = 2;
            o->p2p_socket = 1;
        };
        env.uid_connecting_id = [](void *ctx, const char *) { return of(ctx).e.id.value; };
        env.private_addr = [](void *, const sockaddr_in *a) { return IsPrivate(*a); };
        ops.send = [](void *ctx, int, const sockaddr_in *, uint8_t *msg, int len, int) {
            if (len >= 16) of(ctx).sent.push_back({(uint16_t)(msg[8] | msg[9] << 8), len - 16});
            return len;
        };
        ops.learn = [](void *, int, uint32_t, uint32_t, uint32_t) {};
        ops.prove = [](void *, const p2pconn::Proof &) {};
        ops.report = [](void *ctx, int, int mode, const sockaddr_in *, int) { of(ctx).report_modes.push_back(mode); };
        ops.lan_search = [](void *, uint32_t, const sockaddr_in *, int) {};
        ops.log = [](void *, const char *, va_list) {};
        ZoltRandomID id{};
        RandomIDValueUpdate(&id, 0, 0x00A10001, 0x12345678);
        p2pconn::engine_init(e, &t, &env, &ops, this, 0, "SIMLONEDEVICE0000001", id, true, 120000);
    }
    // What arrives from `from` (header byte 2 `version`).
    p2pconn::Arrival arrival(const sockaddr_in &from, uint8_t version = 0x11) const
    {
        p2pconn::Arrival a{};
        a.src = &from;
        a.sock = 1;
        a.version = version;
        a.slot_state = 1;
        return a;
    }
    int lengthOf(uint16_t type) const
    {
        for (const auto &m : sent)
            if (m.first == type) return m.second;
        return -1;
    }
};

// The shared connect driver over one client record (sid 0) of a simulated
// library: its lock is a real one (a test may wait for the outcome from a
// second thread), its task entry the due time the world's loop runs it at.
// Every run checks that the entry stands at the engine's deadline, the
// scheduler's promise after each call of the driver.
class SimDriver {
public:
    // inputs_need_start: the generation's rule (inputs only to started engines).
    SimDriver(Net &net, bool inputs_need_start) : net_(net), driver_(&kHost, this, inputs_need_start) {}
    SimDriver(const SimDriver &) = delete;
    SimDriver &operator=(const SimDriver &) = delete;

    void Wire(p2pconn::Engine *e)
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        engine_ = e;
        released_ = false;
    }
    p2pconn::Driver &driver() { return driver_; }
    uint32_t NowMs() const { return net_.NowMs(); }

    // The entry's next run in microseconds of the network's clock.
    uint64_t NextUs() const
    {
        if (due_ == p2pconn::kNoDeadline) return UINT64_MAX;
        const int32_t ahead = (int32_t)(due_ - net_.NowMs());
        return ahead <= 0 ? net_.NowUs() : (uint64_t)(net_.NowMs() + (uint32_t)ahead) * 1000;
    }
    // The task manager's run of the entry.
    void Timer()
    {
        if (NextUs() > net_.NowUs()) return;
        {
            std::lock_guard<std::recursive_mutex> g(lock_);
            if (engine_ && engine_->ops && p2pconn::engine_deadline(*engine_) != due_) ++misarmed_;
        }
        ++runs_;
        p2pconn::driver_settle(driver_, 0, net_.NowMs());
    }

    bool released() const { return released_; }
    int runs() const { return runs_; }
    // Runs that found the entry away from the engine's deadline.
    int misarmed() const { return misarmed_; }
    uint32_t due() const { return due_; }

private:
    static SimDriver &of(void *ctx) { return *static_cast<SimDriver *>(ctx); }
    static void lock(void *ctx) { of(ctx).lock_.lock(); }
    static void unlock(void *ctx) { of(ctx).lock_.unlock(); }
    static int records(void *) { return 1; }
    static p2pconn::Engine *engine(void *ctx, int sid)
    {
        SimDriver &d = of(ctx);
        return sid == 0 && d.engine_ && d.engine_->ops && !d.released_ ? d.engine_ : nullptr;
    }
    static bool ownStop(void *, int) { return true; }
    static void arm(void *ctx, int, uint32_t due) { of(ctx).due_ = due; }
    // A failed connect's record goes: its engine stops and is unwired, as
    // the libraries' releases do.
    static void release(void *ctx, int sid)
    {
        SimDriver &d = of(ctx);
        p2pconn::driver_release(d.driver_, sid);
        d.released_ = true;
        d.due_ = p2pconn::kNoDeadline;
    }
    static bool running(void *) { return true; }
    static constexpr p2pconn::Host kHost = {lock,    unlock,  records, engine,  ownStop, arm,
                                            release, running, nullptr, nullptr, nullptr, nullptr};

    Net &net_;
    std::recursive_mutex lock_;
    p2pconn::Driver driver_;
    p2pconn::Engine *engine_ = nullptr;
    uint32_t due_ = p2pconn::kNoDeadline;
    bool released_ = false;
    int runs_ = 0, misarmed_ = 0;
};

}  // namespace sim

#endif
