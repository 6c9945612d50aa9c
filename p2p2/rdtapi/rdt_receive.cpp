#include "rdt_table.h"

namespace rdt {

namespace {

// What the packets of a batch asked of one record: wake its callers, wake its
// send thread; its outbox is written in any case.
struct Deferred {
    int id;
    uint64_t incarnation;
    bool app;
    bool driver;
};
thread_local bool tInBatch = false;
thread_local std::vector<Deferred> tDeferred;

void defer(const Record *r, bool app, bool driver)
{
    for (Deferred &d : tDeferred)
        if (d.id == r->id && d.incarnation == r->incarnation) {
            d.app |= app;
            d.driver |= driver;
            return;
        }
    tDeferred.push_back({r->id, r->incarnation, app, driver});
}

// Anything a waiting call looks at: the flags and the last error.
bool StateMoved(const ChannelState &a, const ChannelState &b)
{
    auto flags = [](const ChannelState &s) {
        const bool f[] = {s.established, s.allowWrite,  s.closing,           s.stop,          s.finished,
                          s.closed,      s.peerAborted, s.localAbort,        s.peerExit,      s.finReceived,
                          s.sendFailed,  s.roundsEnded, s.heartbeatReceived, s.heartbeatAcked};
        uint32_t v = 0;
        for (bool x : f) v = v << 1 | x;
        return v;
    };
    return flags(a) != flags(b) || a.lastError != b.lastError;
}

}  // namespace

// The session channel's receive callback. A session error comes without a
// packet, so it is matched on (session, channel) before any packet test.
void RecvCallback(int sid, unsigned char channel, const unsigned char *data, int length, int status)
{
    Globals &g = G();
    std::unique_lock<std::mutex> lk(g.mu);
    if (!g.initialized) return;
    if (status < 0) {
        Record *r = FindChannel(sid, channel);
        if (r && r->engine) {
            r->engine->SessionError(status);
            r->appCv.notify_all();
            r->driverCv.notify_all();
        }
        return;
    }
    Head h;
    if (length < static_cast<int>(kHeadSize) || DecodeHead(data, static_cast<size_t>(length), &h) != 0) return;
    Record *r = nullptr;
    if (h.type != kHeartbeat && h.index != 0) {
        for (auto &rec : g.records)
            if (rec && rec->inUse && rec->specificId == h.index && rec->channel == channel && rec->sid == sid) {
                r = rec.get();
                break;
            }
    } else {
        r = FindChannel(sid, channel);
    }
    if (!r || !r->engine) return;
    Engine &e = *r->engine;
    const uint64_t deadline = e.NextDeadline();
    const uint32_t received = e.recvQueueBytes();
    const uint32_t listed = e.sendListBytes();
    const ChannelState st = e.state();
    e.Input(h, data, static_cast<size_t>(length), NowUs());
    // Callers wait for data, for room in the send list or for a change of
    // state; a packet that brings none of these wakes nobody.
    bool room = e.sendListBytes() < listed &&
                (r->maxSendBuffer > 0 || (listed > static_cast<uint32_t>(kDefaultSendBufferLimit) &&
                                          e.sendListBytes() <= static_cast<uint32_t>(kDefaultSendBufferLimit)));
    const bool app = e.recvQueueBytes() > received || room || StateMoved(st, e.state());
    const bool driver = e.NextDeadline() < deadline;
    if (tInBatch) {
        defer(r, app, driver);
        return;
    }
    if (app) r->appCv.notify_all();
    if (driver) r->driverCv.notify_all();
    Drain(lk, r);
}

void BeginDelivery() { tInBatch = true; }

void EndDelivery()
{
    tInBatch = false;
    if (tDeferred.empty()) return;
    Globals &g = G();
    std::unique_lock<std::mutex> lk(g.mu);
    // Writing releases the lock; what a record asked is looked up again each time.
    for (size_t i = 0; i < tDeferred.size() && g.initialized; ++i) {
        const Deferred d = tDeferred[i];
        Record *r = RecordOf(d.id);
        if (!r || r->incarnation != d.incarnation || !r->engine) continue;
        if (d.app) r->appCv.notify_all();
        if (d.driver) r->driverCv.notify_all();
        Drain(lk, r);
    }
    tDeferred.clear();
}

void IdleCallback(int sid, unsigned char channel, const unsigned char *, int, int)
{
    Globals &g = G();
    std::unique_lock<std::mutex> lk(g.mu);
    if (!g.initialized) return;
    Record *r = FindChannel(sid, channel);
    if (!r || !r->engine) return;
    r->engine->Idle();
    Drain(lk, r);
}

// This side closes the session: waits that ask the session wake up to do so.
void CloseCallback(int sid, unsigned char channel, int)
{
    Globals &g = G();
    std::lock_guard<std::mutex> lk(g.mu);
    if (!g.initialized) return;
    Record *r = FindChannel(sid, channel);
    if (!r) return;
    r->appCv.notify_all();
    r->driverCv.notify_all();
}

}  // namespace rdt
