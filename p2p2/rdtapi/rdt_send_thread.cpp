#include <pthread.h>

#include <chrono>

#include "rdt_table.h"

namespace rdt {

// The send thread of one channel: runs the engine's rounds and writes out
// what they produce. It sleeps until the engine's next deadline or until a
// received packet, a call or a stop moves that deadline.
void SendThread(Record *r, uint64_t incarnation)
{
    pthread_setname_np(pthread_self(), "rdt_send");
    std::unique_lock<std::mutex> lk(G().mu);
    auto mine = [&] { return r->inUse && r->incarnation == incarnation && r->engine; };
    while (mine()) {
        r->engine->Update(NowUs());
        Drain(lk, r);  // releases the lock while writing
        if (!mine() || r->engine->state().roundsEnded) break;
        uint64_t deadline = r->engine->NextDeadline();
        if (deadline == 0) continue;
        uint64_t now = NowUs();
        if (deadline <= now) continue;
        r->driverCv.wait_for(lk, std::chrono::microseconds(deadline - now));
    }
    r->threadEnded = true;
    r->appCv.notify_all();
}

}  // namespace rdt
