/*
 * Connects the LAN engine to simulated nodes. LanGlue supplies the engine's Env and Ops callbacks:
 * they read a node's spec and record table, send over the simulated network, and, for a blocking
 * search, run the world. A LanNode decodes each datagram that arrives. Searches go to the engine's
 * on_search, and answers go first to on_answer and then to the node's own local connect. Timer
 * runs the connect timer, then the reanswer timers, then the engine's deadline. LanWorld builds
 * one NAT and its hosts, and Run fires each node whose NextUs has come.
 */
#include "sim_lan.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "byte_io.h"
#include "pelk_addr_class.h"

namespace sim {

// The type sits at header bytes 8–9, little-endian; the length is at bytes 4–5.
uint16_t LanType(const uint8_t *msg) { return cms::load_le16(msg + 8); }

void LanSetLength(uint8_t *msg, uint16_t len) { cms::store_le16(msg + 4, len); }

namespace {

// The port stays in network order in port_n, so addrOf gives back the same sockaddr_in without a
// byte swap.
p2plan::Peer peerOf(const sockaddr_in &a)
{
    p2plan::Peer p{};
    inet_ntop(AF_INET, &a.sin_addr, p.host, sizeof p.host);
    p.port_n = a.sin_port;
    return p;
}

sockaddr_in addrOf(const p2plan::Peer &p)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = p.port_n;
    inet_pton(AF_INET, p.host, &a.sin_addr);
    return a;
}

bool sameId(const ZoltRandomID &a, const ZoltRandomID &b) { return a.value == b.value && a.value2 == b.value2; }

// Turns a deadline on the wrapping 32-bit millisecond clock into absolute microseconds; the signed
// difference survives wrap. Example: now 1000 ms, due 1250 gives ahead 250 and 1,250,000 µs; due
// 900 gives ahead -100, so NowUs (due now). kNoDeadline maps to UINT64_MAX, so std::min skips it.
uint64_t usOf(const Net &net, uint32_t due_ms)
{
    if (due_ms == p2plan::kNoDeadline) return UINT64_MAX;
    const int32_t ahead = (int32_t)(due_ms - net.NowMs());
    return ahead <= 0 ? net.NowUs() : (uint64_t)(net.NowMs() + (uint32_t)ahead) * 1000;
}

}  // namespace

// The engine's Env and Ops over a node.
struct LanGlue {
    static LanNode &n(void *ctx) { return *static_cast<LanNode *>(ctx); }

    // Zeroes first, so a UID shorter than 20 bytes leaves the rest zero; the name is cut to fit
    // the buffer.
    static void own(void *ctx, p2plan::Own *o)
    {
        memset(o, 0, sizeof *o);
        memcpy(o->uid, n(ctx).spec_.uid.data(), std::min<size_t>(20, n(ctx).spec_.uid.size()));
        snprintf(o->name, sizeof o->name, "%s", n(ctx).spec_.name.c_str());
        o->secure_mode = 0x77;
    }
    static bool isOwn(void *ctx, const char *uid)
    {
        const std::string &u = n(ctx).spec_.uid;
        // A client, whose spec has an empty UID, owns no UID.
        return !u.empty() && memcmp(uid, u.data(), 20) == 0;
    }
    static bool device(void *ctx) { return !n(ctx).spec_.uid.empty(); }
    static uint32_t random(void *ctx) { return n(ctx).rng_(); }
    // Returns false for an out-of-range index or an unused record.
    static bool heldAt(void *ctx, int i, p2plan::Held *out)
    {
        auto &r = n(ctx).records_;
        if (i < 0 || i >= (int)r.size() || !r[i].used) return false;
        *out = p2plan::Held{i, r[i].state, r[i].lan_state, r[i].lan, r[i].id};
        return true;
    }
    // The first used record with an equal id answers.
    static bool find(void *ctx, const ZoltRandomID &id, p2plan::Held *out)
    {
        auto &r = n(ctx).records_;
        for (int i = 0; i < (int)r.size(); ++i)
            if (r[i].used && sameId(r[i].id, id)) return heldAt(ctx, i, out);
        return false;
    }
    static bool searching(void *ctx, const ZoltRandomID &id)
    {
        return n(ctx).connect_state_ == LanNode::SEARCHING && sameId(n(ctx).connect_id_, id);
    }
    // Copies the host text as it stands and never fails.
    static bool ipv4(void *, const char *host, char out[p2plan::kHostMax])
    {
        snprintf(out, p2plan::kHostMax, "%s", host);
        return true;
    }
    // The simulated local network's addresses are private.
    static bool local(void *, const p2plan::Peer &from) { return pelk_addr_private_text(from.host); }

    // Counts every send by type before it goes; with no destination it broadcasts from the P2P
    // socket to the search port.
    static void send(void *ctx, const p2plan::Peer *to, uint8_t *msg, int len)
    {
        LanNode &x = n(ctx);
        ++x.sent[LanType(msg)];
        if (to)
            x.w_.net().UdpSend(x.host_, x.p2p_, addrOf(*to), msg, (size_t)len);
        else
            x.w_.net().Broadcast(x.host_, x.p2p_, kLanSearchPort, msg, (size_t)len);
    }
    // Always accepts, because the world reads the engine's deadline through NextUs instead of
    // being armed.
    static bool arm(void *, uint32_t) { return true; }  // the world asks every deadline
    static int open(void *ctx)
    {
        ++n(ctx).opens;
        return 0;
    }
    // on_pace sees the count before this wait is added. With stop_pace set it returns false
    // without advancing time; otherwise it runs the whole world for ms inside the blocking search,
    // so other nodes' timers and deliveries go on.
    static bool pace(void *ctx, uint32_t ms)
    {
        LanNode &x = n(ctx);
        if (x.on_pace) x.on_pace(x.paces);
        ++x.paces;
        if (x.stop_pace) return false;
        x.w_.Run(ms);
        return true;
    }
    // Takes the first unused record and returns its index, or -1 when every record is in use.
    static int accept(void *ctx, const p2plan::Request &r)
    {
        auto &recs = n(ctx).records_;
        for (int i = 0; i < (int)recs.size(); ++i) {
            if (recs[i].used) continue;
            recs[i] = LanNode::Record{};
            recs[i].used = true;
            recs[i].state = p2plan::kReserved;
            recs[i].lan_state = p2plan::kLanAccepted;
            recs[i].lan = r.from;
            recs[i].id = r.id;
            memcpy(recs[i].uid, r.uid, 20);
            return i;
        }
        return -1;
    }
    static void connect(void *ctx, int i, const p2plan::Request &)
    {
        LanNode::Record &r = n(ctx).records_[(size_t)i];
        r.state = p2plan::kConnected;
        r.lan_state = p2plan::kLanConnected;
    }
    static void reanswer(void *ctx, int i)
    {
        p2pengine::periodic_start(n(ctx).records_[(size_t)i].reanswer, n(ctx).w_.NowMs(), p2plan::kReanswerPeriodMs,
                                  p2plan::kReanswerLifetimeMs);
    }
    static void setLan(void *ctx, int i, int state) { n(ctx).records_[(size_t)i].lan_state = state; }
    // Resetting to a default Record clears used and its reanswer timer, which frees the slot.
    static void release(void *ctx, int i) { n(ctx).records_[(size_t)i] = LanNode::Record{}; }
    static void admit(void *ctx, const p2plan::Request &) { ++n(ctx).admitted; }
    static void log(void *ctx, const char *fmt, va_list ap)
    {
        char line[512];
        // Lines longer than 511 characters are cut.
        vsnprintf(line, sizeof line, fmt, ap);
        n(ctx).log.push_back(line);
    }

    static const p2plan::Env kEnv;
    static const p2plan::Ops kOps;
};

// These aggregates fill the engine's Env and Ops fields in declaration order; the nullptr entries
// are ops this harness leaves unset.
const p2plan::Env LanGlue::kEnv = {own, isOwn, device, random, find, heldAt, searching, ipv4, local};
const p2plan::Ops LanGlue::kOps = {send,     nullptr, arm,     open,    pace,  accept, connect,
                                   reanswer, setLan,  release, nullptr, admit, log,    nullptr};

// Seeding from the world's generator makes each run reproducible from the world seed. The on_udp
// hook captures this, so ~LanWorld clears it.
LanNode::LanNode(LanWorld &w, Host *host, const LanSpec &spec)
    : w_(w), host_(host), spec_(spec), records_((size_t)spec.records), rng_((uint32_t)w.rng()())
{
    lan_ = p2plan::wired(w.gen().traits, &LanGlue::kEnv, &LanGlue::kOps, this);
    p2p_ = w.net().UdpOpen(host, 5000);
    if (!spec.uid.empty()) search_ = w.net().UdpOpen(host, kLanSearchPort);
    host->on_udp = [this](int sock, const sockaddr_in &from, const uint8_t *d, size_t len) {
        onUdp(sock, from, d, len);
    };
}

sockaddr_in LanNode::P2PAddr() const { return w_.net().Local(host_, p2p_); }

int LanNode::Records(int state) const
{
    int k = 0;
    for (const Record &r : records_) k += r.used && r.state == state;
    return k;
}

void LanNode::SendRaw(const sockaddr_in &to, const uint8_t *msg, size_t len)
{
    w_.net().UdpSend(host_, p2p_, to, msg, len);
}

void LanNode::Connect(const std::string &uid)
{
    connect_uid_ = uid;
    // Padding to exactly 20 bytes lets the memcmp in onUdp and connect_search read 20 bytes.
    connect_uid_.resize(20);
    // The low bit forced to 1 keeps the first half of the id nonzero.
    RandomIDValueUpdate(&connect_id_, 0, rng_() | 1, rng_());
    connect_state_ = SEARCHING;
    p2pengine::periodic_start(connect_timer_, w_.NowMs(), 100, 0);
}

void LanNode::StopConnect()
{
    connect_state_ = STOPPED;
    p2pengine::periodic_stop(connect_timer_);
}

void LanNode::onUdp(int, const sockaddr_in &from, const uint8_t *data, size_t len)
{
    ZoltPacketHeader h;
    // Drops a datagram whose header fails to decode or whose stated payload runs past what
    // arrived.
    if (zolt_DecodeHeader(data, len, h) != 0 || ZOLT_HEADER_SIZE + (size_t)h.length > len) return;
    const uint32_t now = w_.NowMs();
    received.emplace_back(now, h.type);
    if (h.type == 0x601 || h.type == 0x603) {
        p2plan::Request r;
        // The generation's reader may decline a search, and the engine never sees it.
        if (!w_.gen().request(lan_, h, data, &r)) return;
        r.from = peerOf(from);
        r.arrival = this;
        p2plan::on_search(lan_, now, r);
        return;
    }
    p2plan::Answer a;
    if (h.type != 0x602 || !w_.gen().answer(data + ZOLT_HEADER_SIZE, h.length, &a)) return;
    const p2plan::Peer peer = peerOf(from);
    // Answers to the engine's own searches stop here, and short-form answers never reach the local
    // connect.
    if (p2plan::on_answer(lan_, a, peer) || a.short_form) return;
    // The connect: an acceptance of its request is confirmed (again, when
    // the device did not hear the first confirmation); a full device refuses.
    if (connect_state_ != SEARCHING && connect_state_ != CONNECTED) return;
    if (!sameId(a.id, connect_id_) || memcmp(a.uid, connect_uid_.data(), 20) != 0) return;
    // A full device refuses only while the connect is still searching; an acceptance seen again
    // while connected is confirmed again.
    if (a.result == p2plan::kResultFull && connect_state_ == SEARCHING) {
        connect_state_ = REFUSED;
        p2pengine::periodic_stop(connect_timer_);
    } else if (a.result == p2plan::kResultAccept) {
        ++acceptances;
        // The confirmation goes straight to the answering peer instead of being broadcast.
        p2plan::connect_search(lan_, now, connect_uid_.data(), connect_id_, p2plan::kFlagConfirm, &peer, -1);
        connect_state_ = CONNECTED;
        p2pengine::periodic_stop(connect_timer_);
    }
}

uint64_t LanNode::NextUs()
{
    const Net &net = w_.net();
    // The earliest of the engine's deadline, the connect timer and each used record's reanswer
    // timer.
    uint64_t t = usOf(net, p2plan::deadline(lan_, net.NowMs()));
    t = std::min(t, usOf(net, p2pengine::periodic_deadline(connect_timer_)));
    for (const Record &r : records_)
        if (r.used) t = std::min(t, usOf(net, p2pengine::periodic_deadline(r.reanswer)));
    return t;
}

void LanNode::Timer()
{
    const uint32_t now = w_.NowMs();
    if (p2pengine::periodic_due(connect_timer_, now)) {
        p2pengine::periodic_run(connect_timer_, now);
        const char *uid = connect_uid_.data();
        p2plan::connect_search(lan_, now, uid, connect_id_, p2plan::kFlagConnect, nullptr, -1);
        // Each tick sends a search now (-1) and a copy with a random delay from 0 to 5.
        p2plan::connect_search(lan_, now, uid, connect_id_, p2plan::kFlagConnect, nullptr, (int)(rng_() % 6));
    }
    for (int i = 0; i < (int)records_.size(); ++i) {
        Record &r = records_[(size_t)i];
        if (!r.used || !p2pengine::periodic_due(r.reanswer, now)) continue;
        const bool last = p2pengine::periodic_run(r.reanswer, now);
        // reanswer_run may release the record, which resets its timer, so used is checked again
        // before stopping.
        if (p2plan::reanswer_run(lan_, i, last) == p2plan::REANSWER_ENDS && records_[(size_t)i].used)
            p2pengine::periodic_stop(records_[(size_t)i].reanswer);
    }
    // The engine updates only once its own deadline has come, not on every connect or reanswer
    // tick.
    if (usOf(w_.net(), p2plan::deadline(lan_, now)) <= w_.net().NowUs()) p2plan::update(lan_, now);
}

LanWorld::LanWorld(uint64_t seed, const LanGeneration &gen, const netmover::LinkSpec &link)
    : gen_(gen), link_(link), net_(seed)
{
    nat_ = net_.AddNat(NatKind::kCone, "203.0.113.1");
    // Hosts behind this one cone NAT reach each other directly as a local network.
    nat_->lan_links = true;
}

LanWorld::~LanWorld()
{
    for (auto &n : nodes_) {
        // Each engine is reset and its hook cleared before the nodes are destroyed, so no callback
        // reaches a freed node.
        p2plan::reset(n->lan());
        n->host()->on_udp = nullptr;
    }
}

LanNode &LanWorld::Add(const LanSpec &spec)
{
    const std::string ip = "192.168.7." + std::to_string(10 + nodes_.size());
    Host *h = net_.AddHost(spec.uid.empty() ? "client " + ip : spec.uid, ip, nat_, link_);
    nodes_.push_back(std::make_unique<LanNode>(*this, h, spec));
    return *nodes_.back();
}

bool LanWorld::Run(uint64_t ms, const std::function<bool()> &done)
{
    const uint64_t until = net_.NowUs() + ms * 1000;
    auto next = [this] {
        uint64_t t = UINT64_MAX;
        for (auto &n : nodes_) t = std::min(t, n->NextUs());
        return t;
    };
    auto fire = [this] {
        for (auto &n : nodes_)
            if (n->NextUs() <= net_.NowUs()) n->Timer();
    };
    // Without done, the world runs the full ms.
    const std::function<bool()> never = [] { return false; };
    return net_.RunUntil(until, done ? done : never, next, fire);
}

}  // namespace sim
