// Asking the masters for a device's server list, the server check of a
// login, and what a round of TCP connects to the masters comes to.

#include <arpa/inet.h>
#include <string.h>

#include "servers_engine_internal.h"

namespace p2pservers {

namespace {

// In UDP mode only rounds 0, 5, 10, … send, and every usable master gets the query each time
// whatever send_query returns. In TCP mode every round looks again, and only a send that returns >
// 0 marks the slot served. A master whose send failed, or whose connection came up late, is tried
// again next round.
void sendRound(Servers &s, Query &q)
{
    Master m[kMasters];
    const int n = s.env->masters(s.ctx, q.owner, m, kMasters);
    char ip[16];
    if (!s.env->tcp_mode(s.ctx)) {
        if (q.round % kQueryUdpEvery != 0) return;
        for (int k = 0; k < n; ++k) {
            if (!usable(s, m[k].addr)) continue;
            addrText(m[k].addr, ip);
            logf(s, "@[ZOLT_Query_VPGServerList] UDP to %s:%d\n", ip, ntohs(m[k].addr.port_n));
            s.ops->send_query(s.ctx, q.owner, k, false, q.uid);
        }
        return;
    }
    // Each master connection that stands carries the query once.
    for (int k = 0; k < n; ++k) {
        if (!m[k].tcp_connected || q.served[k]) continue;
        addrText(m[k].addr, ip);
        logf(s, "@[ZOLT_Query_VPGServerList] TCP to %s:%d\n", ip, m[k].tcp_port);
        if (s.ops->send_query(s.ctx, q.owner, k, true, q.uid) > 0) q.served[k] = 1;
    }
}

// Marks the query done, so later query_step calls return this result at once. close_masters runs
// only when asked for and when the op exists.
int finish(Servers &s, Query &q, int result, bool close)
{
    if (close && s.ops->close_masters) s.ops->close_masters(s.ctx, q.owner);
    q.done = 1;
    q.result = result;
    return result;
}

// What ends the query now, or kPending.
int look(Servers &s, Query &q)
{
    // The TCP refusal is looked at before a stop and before the list lookup, so it wins even when
    // the list is already known.
    if (s.env->no_tcp(s.ctx, q.owner)) {
        logf(s, "[ZOLT_Query_VPGServerList] failed!! the specified ID is not supported tcp relay!\n");
        return finish(s, q, -40, true);
    }
    if (s.env->stopped(s.ctx, q.owner)) return finish(s, q, s.traits->stop_code, true);
    const int index = list_of(s, q.uid);
    // A known list does not end the query while a forced update is pending; own_answer is what
    // clears the force.
    if (index >= 0 && !s.force.load()) return finish(s, q, index, false);
    return kPending;
}

// The signed difference keeps the comparison right across the 2^32 wrap: next 0xFFFFFFF0, now 0x10
// gives 0x20, which is due.
bool due(uint32_t next, uint32_t now) { return (int32_t)(now - next) >= 0; }

}  // namespace

void query_start(Servers &s, Query &q, const void *owner, const char *uid, uint32_t now)
{
    memset(&q, 0, sizeof q);
    q.owner = owner;
    // At most 20 characters are copied; the memset left uid[20] as the terminator.
    if (uid) memcpy(q.uid, uid, strnlen(uid, kUidLen));
    q.next = now;
    const int dev = device_find(s, q.uid);
    logf(s, "@[ZOLT_Query_VPGServerList] idx_dev[%d] and start to Query Master\n", dev);
    // Otherwise the query stays pending with next = now, so the first query_step sends round 0 at
    // once.
    if (dev >= 0 && !s.force.load()) {
        const int index = list_of(s, q.uid);
        if (index >= 0) {
            logf(s, "@[ZOLT_Query_VPGServerList] idx_svr[%d]\n", index);
            finish(s, q, index, false);
            return;
        }
    }
    logf(s, "[ZOLT_Query_VPGServerList] Send MSG_QUREY_DEVICE2 to Masters\n");
}

int query_step(Servers &s, Query &q, uint32_t now)
{
    if (q.done) return q.result;
    int r = look(s, q);
    // What ends the query is looked at on every call; sending waits until the round is due.
    if (r != kPending || !due(q.next, now)) return r;
    // With 50 rounds of 100 ms the query fails at the first due time after round 49, about 5 s
    // after start.
    if (q.round >= kQueryRounds) {
        logf(s, "[ZOLT_Query_VPGServerList] failed!! Device Info is not available, internet connection problem?\n");
        return finish(s, q, -60, true);
    }
    sendRound(s, q);
    ++q.round;
    // Rounds are paced from the schedule, not from now, so a late caller catches up on overdue
    // rounds one per call.
    q.next += kQueryRoundMs;
    return look(s, q);
}

uint32_t query_deadline(const Query &q) { return q.done ? kNoDeadline : q.next; }

void check_start(Check &c, uint32_t now, int rounds, int every)
{
    memset(&c, 0, sizeof c);
    c.rounds = rounds;
    // An every of 0 or below acts as 1: hellos every round.
    c.every = every > 0 ? every : 1;
    c.next = now;
}

int check_step(Servers &s, Check &c, uint32_t now)
{
    if (c.done) return c.result;
    auto end = [&c](int r) {
        c.done = 1;
        c.result = r;
        return r;
    };
    if (s.env->hello(s.ctx)) return end(0);
    // The stop is asked with no owner.
    if (s.env->stopped(s.ctx, nullptr)) return end(-1);
    if (!due(c.next, now)) return kPending;
    // Runs at the due time after the last round, so the last round's hellos get a full
    // kCheckRoundMs to be answered.
    if (c.round >= c.rounds) return end(-1);
    // With every 3 and rounds 10, hellos go out in rounds 0, 3, 6 and 9.
    if (c.round % c.every == 0) {
        // Every server of every list; sent without the lists' lock.
        for (int i = 0; i < kLists; ++i) {
            // list_servers copies at most 256 addresses under the lists' lock and releases it, so
            // send_hello runs unlocked.
            Addr to[256];
            const int n = list_servers(s, i, to, 256);
            for (int k = 0; k < n; ++k) s.ops->send_hello(s.ctx, to[k]);
        }
    }
    ++c.round;
    c.next += kCheckRoundMs;
    // A reply to this round's hellos may already have come in.
    return s.env->hello(s.ctx) ? end(0) : kPending;
}

uint32_t check_deadline(const Check &c) { return c.done ? kNoDeadline : c.next; }

TcpOutcome tcp_outcome(int connected, int pending, bool stopped)
{
    // A standing connection counts even when the caller stops; with none pending the round has
    // failed, stopped or not.
    if (connected > 0) return TCP_CONNECTED;
    if (pending <= 0) return TCP_FAILED;
    return stopped ? TCP_STOPPED : TCP_PENDING;
}

}  // namespace p2pservers
