#include "rdt_table.h"

namespace rdt {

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
    uint64_t before = r->engine->NextDeadline();
    r->engine->Input(h, data, static_cast<size_t>(length), NowUs());
    r->appCv.notify_all();
    if (r->engine->NextDeadline() < before) r->driverCv.notify_all();
    Drain(lk, r);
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
