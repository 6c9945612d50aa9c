/*
 * Pairs sessions 2k and 2k+1 and carries datagrams between them inside one process. A write goes
 * through enqueue, which checks the session, applies random loss and then the filter, and queues
 * an Item addressed to the writer's peer (from ^ 1). The thread started by install (run) pops each
 * item and calls the peer channel's receive callback under ZOLT_Session_Lock, only while that
 * channel is on. All mutable state sits in one State guarded by its mutex. install must come
 * before every other call, because g is dereferenced without a check; kOps is what routes the AV
 * layer's session calls into these functions.
 */
#include "av_fake_session.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

namespace avfake {
namespace {

// to is the receiving session, already turned into the writer's peer; channel is the same on both
// ends.
struct Item {
    int to;
    uint8_t channel;
    std::vector<uint8_t> data;
};

// busy is true while run delivers an item outside the lock, so drain also waits for the item in
// flight.
struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> queue;
    bool stop = false;
    bool busy = false;
    std::thread thread;
    Filter filter;
    double loss = 0;
    std::mt19937 rng{1};
    // mode and peer_version are only handed back through f_check; remote_protocol through
    // f_remote.
    int mode = 2;
    int remote_protocol = 9;
    uint32_t peer_version = 0;
    // status is 0 while a session lives and a negative code once it has ended or been closed;
    // f_check, enqueue and f_on return that code.
    int status[kSessions] = {};
    bool on[kSessions][32] = {};
    ZoltRecvCallback recv[kSessions][32] = {};
    ZoltCloseCallback close[kSessions][32] = {};
    std::vector<Report> reports;
    uint64_t delivered = 0;
};

// Null until install and again after uninstall.
State *g = nullptr;

bool valid(int sid) { return sid >= 0 && sid < kSessions; }

// The lock is held except during the callback. A callback that writes back goes through enqueue,
// which takes mu, so calling it with mu held would deadlock. The callback and the on flag are read
// while still locked. An item for a channel that is off or has no callback is consumed and counted
// in delivered, not kept.
void run()
{
    std::unique_lock<std::mutex> lk(g->mu);
    for (;;) {
        g->cv.wait(lk, [] { return g->stop || !g->queue.empty(); });
        if (g->stop) return;
        Item it = std::move(g->queue.front());
        g->queue.pop_front();
        g->busy = true;
        ZoltRecvCallback cb = g->recv[it.to][it.channel];
        bool on = g->on[it.to][it.channel];
        lk.unlock();
        if (cb && on) {
            ZOLT_Session_Lock();
            // The last argument is the status passed to the callback: 0 for data here, while
            // end_session passes its code with null data.
            cb(it.to, it.channel, reinterpret_cast<char *>(it.data.data()), static_cast<int>(it.data.size()), 0);
            ZOLT_Session_unLock();
        }
        lk.lock();
        ++g->delivered;
        g->busy = false;
        g->cv.notify_all();
    }
}

int f_check(int sid, AvSessionInfo *info)
{
    // info is cleared before any check, so even a failing call leaves it in a defined state.
    if (info) *info = AvSessionInfo{};
    if (!valid(sid)) return ZOLT_ER_SESSION_ID_INVALID;
    std::lock_guard<std::mutex> lk(g->mu);
    if (g->status[sid] < 0) return g->status[sid];
    if (info) {
        info->mode = g->mode;
        info->peer_version = g->peer_version;
    }
    return 0;
}

// Checks run in this order: session id, session status, channel range, then loss, then filter. The
// random draw happens only when loss > 0, so the seeded sequence from set_loss depends only on
// filtered writes. For example, with loss 0.2, a draw of 0.13 drops the datagram. A dropped
// datagram still answers n, like a write whose datagram is lost on the way.
int enqueue(int from, uint8_t ch, std::vector<uint8_t> data, bool filtered)
{
    std::unique_lock<std::mutex> lk(g->mu);
    if (!valid(from)) return ZOLT_ER_SESSION_ID_INVALID;
    if (g->status[from] < 0) return g->status[from];
    if (ch > 31) return ZOLT_ER_CHANNEL_NOT_ON;
    const int n = static_cast<int>(data.size());
    if (filtered) {
        if (g->loss > 0 && std::uniform_real_distribution<double>(0, 1)(g->rng) < g->loss) return n;
        if (g->filter) {
            Filter f = g->filter;
            // The filter runs unlocked because it may call inject, which takes mu again. Changes
            // it makes to data are what gets delivered.
            lk.unlock();
            bool drop = f(from, ch, data);
            lk.lock();
            if (drop) return n;
        }
    }
    g->queue.push_back(Item{from ^ 1, ch, std::move(data)});
    g->cv.notify_all();
    return n;
}

int f_write(int sid, const uint8_t *data, int len, uint8_t ch)
{
    // A null pointer is accepted only with length 0, which yields an empty datagram.
    if (len < 0 || (!data && len)) return ZOLT_ER_INVALID_ARGUMENT;
    return enqueue(sid, ch, std::vector<uint8_t>(data, data + len), true);
}

int f_on(int sid, uint8_t ch)
{
    if (!valid(sid)) return ZOLT_ER_SESSION_ID_INVALID;
    if (ch > 31) return ZOLT_ER_CHANNEL_NOT_ON;
    std::lock_guard<std::mutex> lk(g->mu);
    if (g->status[sid] < 0) return g->status[sid];
    g->on[sid][ch] = true;
    return 0;
}

int f_off(int sid, uint8_t ch)
{
    if (!valid(sid)) return ZOLT_ER_SESSION_ID_INVALID;
    if (ch > 31) return ZOLT_ER_CHANNEL_NOT_ON;
    std::lock_guard<std::mutex> lk(g->mu);
    // Off does not look at status, so channels of an ended session can still be switched off; the
    // receive callback is dropped too.
    g->on[sid][ch] = false;
    g->recv[sid][ch] = nullptr;
    return 0;
}

void f_set_recv(int sid, uint8_t ch, ZoltRecvCallback cb)
{
    if (!valid(sid) || ch > 31) return;
    std::lock_guard<std::mutex> lk(g->mu);
    g->recv[sid][ch] = cb;
}

void f_set_close(int sid, uint8_t ch, ZoltCloseCallback cb)
{
    if (!valid(sid) || ch > 31) return;
    std::lock_guard<std::mutex> lk(g->mu);
    g->close[sid][ch] = cb;
}

int f_remote(int sid)
{
    if (!valid(sid)) return ZOLT_ER_SESSION_ID_INVALID;
    std::lock_guard<std::mutex> lk(g->mu);
    return g->remote_protocol;
}

void f_report(int sid, int code, const char *fn)
{
    std::lock_guard<std::mutex> lk(g->mu);
    // A null function name is stored as an empty string.
    g->reports.push_back(Report{sid, code, fn ? fn : ""});
}

void f_lock() { ZOLT_Session_Lock(); }
void f_unlock() { ZOLT_Session_unLock(); }

const AvSessionOps kOps = {f_lock, f_unlock,   f_check,     f_write,  f_on,
                           f_off,  f_set_recv, f_set_close, f_remote, f_report};

}  // namespace

// State and the thread exist before the ops are installed, so no AV call reaches a fake function
// before g is ready.
void install(int mode, int remote_protocol, uint32_t peer_version)
{
    g = new State;
    g->mode = mode;
    g->remote_protocol = remote_protocol;
    g->peer_version = peer_version;
    g->thread = std::thread(run);
    av_session_set_ops(&kOps);
}

void uninstall()
{
    if (!g) return;
    // Clearing the ops first keeps new AV calls out before the thread stops. Because run checks
    // stop before the queue, any items still queued are discarded.
    av_session_set_ops(nullptr);
    {
        std::lock_guard<std::mutex> lk(g->mu);
        g->stop = true;
        g->cv.notify_all();
    }
    g->thread.join();
    delete g;
    g = nullptr;
}

void set_filter(Filter f)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->filter = std::move(f);
}

// Reseeding makes the same seed give the same drop pattern for the same sequence of filtered
// writes.
void set_loss(double p, uint32_t seed)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->loss = p;
    g->rng.seed(seed);
}

void set_remote_protocol(int v)
{
    std::lock_guard<std::mutex> lk(g->mu);
    g->remote_protocol = v;
}

int inject(int from, uint8_t channel, const std::vector<uint8_t> &dgram)
{
    // Passing filtered = false skips loss and filter. A copy injected from inside a filter is
    // therefore neither filtered again nor lost.
    return enqueue(from, channel, dgram, false);
}

// Both ends get the code as their status, but only sid's receive callbacks are called. They are
// copied under mu and called outside it, under the session lock, with null data and length 0.
void end_session(int sid, int code)
{
    ZoltRecvCallback cbs[32];
    int peer = sid ^ 1;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        g->status[sid] = code;
        g->status[peer] = code;
        for (int c = 0; c < 32; ++c) cbs[c] = g->recv[sid][c];
    }
    ZOLT_Session_Lock();
    for (int c = 0; c < 32; ++c)
        if (cbs[c]) cbs[c](sid, static_cast<unsigned char>(c), nullptr, 0, code);
    ZOLT_Session_unLock();
}

// Close callbacks run first, with reason 2, while the channels are still registered. Only
// afterwards is the session marked invalid and its tables cleared. The peer's status is left as it
// was.
void close_session(int sid)
{
    ZoltCloseCallback cbs[32];
    {
        std::lock_guard<std::mutex> lk(g->mu);
        for (int c = 0; c < 32; ++c) cbs[c] = g->close[sid][c];
    }
    ZOLT_Session_Lock();
    for (int c = 0; c < 32; ++c)
        if (cbs[c]) cbs[c](sid, static_cast<unsigned char>(c), 2);
    ZOLT_Session_unLock();
    std::lock_guard<std::mutex> lk(g->mu);
    g->status[sid] = ZOLT_ER_SESSION_ID_INVALID;
    for (int c = 0; c < 32; ++c) {
        g->on[sid][c] = false;
        g->recv[sid][c] = nullptr;
        g->close[sid][c] = nullptr;
    }
}

void drain()
{
    std::unique_lock<std::mutex> lk(g->mu);
    // Gives up after 30 s without reporting it, so a caller cannot tell a timeout from an empty
    // queue.
    g->cv.wait_for(lk, std::chrono::seconds(30), [] { return g->queue.empty() && !g->busy; });
}

size_t queued()
{
    std::lock_guard<std::mutex> lk(g->mu);
    return g->queue.size();
}

std::vector<Report> reports()
{
    std::lock_guard<std::mutex> lk(g->mu);
    return g->reports;
}

// Neither sid nor channel is range-checked here.
bool channel_on(int sid, uint8_t channel)
{
    std::lock_guard<std::mutex> lk(g->mu);
    return g->on[sid][channel];
}

uint64_t delivered()
{
    std::lock_guard<std::mutex> lk(g->mu);
    return g->delivered;
}

}  // namespace avfake
