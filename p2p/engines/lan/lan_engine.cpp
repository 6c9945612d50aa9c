// The engine's frame: wiring, log lines, the timers' update, and the
// senders, which build with the traits and send through the Ops.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lan_engine_internal.h"

namespace p2plan {

Lan wired(const Traits *t, const Env *env, const Ops *ops, void *ctx)
{
    // Value-initialised: slot is 0 (not drawn), there is no list, nothing runs, and every send
    // slot is free.
    Lan l{};
    l.traits = t;
    l.env = env;
    l.ops = ops;
    l.ctx = ctx;
    return l;
}

void copyText(uint8_t *to, size_t size, const char *text)
{
    // At most size - 1 bytes are copied so the NUL fits; with size 4, "abcdef" is stored as "abc"
    // and a NUL.
    const size_t n = strnlen(text, size - 1);
    memcpy(to, text, n);
    to[n] = 0;
}

// ---- timers ----

uint32_t update(Lan &l, uint32_t now)
{
    uint32_t round = 0;
    bool search;
    {
        Hold h(l, PART_SEARCH);
        // The round is found under PART_SEARCH but sent after the lock goes, since no Op but a log
        // line runs under a part's lock.
        search = searchUpdate(l, now, &round);
    }
    if (search) send_round(l, round);
    Send due[kSends];
    int n;
    {
        Hold h(l, PART_SENDS);
        // Due sends are copied into a local array the size of the table, so the lock is held only
        // for the take.
        n = sendsTake(l, now, due);
    }
    // Sent without the table's lock: a send may take its time.
    for (int i = 0; i < n; ++i) sendQueued(l, due[i]);
    return deadline(l, now);
}

uint32_t deadline(Lan &l, uint32_t now)
{
    uint32_t due;
    {
        Hold h(l, PART_SEARCH);
        due = p2pengine::periodic_deadline(l.search.timer);
    }
    Hold h(l, PART_SENDS);
    // The next deadline is the earlier of the two timers, each read under its own part's lock.
    return p2pengine::deadline_min(now, due, p2pengine::periodic_deadline(l.sends.timer));
}

void reset(Lan &l)
{
    {
        Hold h(l, PART_SEARCH);
        Search &s = l.search;
        // The caller's records are dropped, but found is left alone: a blocking search that still
        // runs reads it at its end.
        s.target = nullptr;
        s.capacity = 0;
        s.blocking = 0;
        releaseList(l);
        free(s.heard);
        s.heard = nullptr;
        s.heard_count = s.heard_capacity = 0;
    }
    Hold h(l, PART_SENDS);
    for (Sends::Slot &e : l.sends.slots) e.in_use = 0;
    l.sends.count = 0;
    p2pengine::periodic_stop(l.sends.timer);
}

// ---- sending ----

void sendSearch(const Lan &l, const SearchOut &s, const Peer *to)
{
    uint8_t msg[kMaxMessage];
    const int n = l.traits->search(l, s, msg, sizeof msg);
    if (n < 0) return;
    if (s.id) {
        char uid[kUidLen + 1] = {};
        // s.uid may fill all 20 characters with no NUL. Copying it into a zeroed 21-byte buffer
        // gives the log a terminated string, and a null uid logs as empty.
        if (s.uid) memcpy(uid, s.uid, strnlen(s.uid, kUidLen));
        if (to)
            logf(l,
                 "_ZOLT_Send_Search UID %.20s ConnectFlag %u ZOLTVersion %u ClientRandomID %u, "
                 "PartialMACAddr %u, %s:%d\n",
                 uid, s.flag, l.traits->lib_version, s.id->value, s.id->value2, to->host, port(*to));
        else
            logf(l,
                 "_ZOLT_Send_Search UID %.20s ConnectFlag %u ZOLTVersion %u ClientRandomID %u, "
                 "PartialMACAddr %u\n",
                 uid, s.flag, l.traits->lib_version, s.id->value, s.id->value2);
    } else {
        logf(l, "_ZOLT_Send_Search \n");
    }
    l.ops->send(l.ctx, to, msg, n);
}

void sendAnswer(const Lan &l, const Peer &to, const AnswerOut &a)
{
    // A peer whose host text is empty is skipped, and a builder length of 0 or less sends nothing.
    if (!to.host[0]) return;
    uint8_t msg[kMaxMessage];
    const int n = l.traits->answer(l, to, a, msg, sizeof msg);
    if (n <= 0) return;
    if (a.id && !a.short_form)
        logf(l, "@  _ZOLT_Send_Search_R Result[%u] RandomID[%u] %s:%d\n", a.result, a.id->value, to.host, port(to));
    l.ops->send(l.ctx, &to, msg, n);
}

void answerTwice(Lan &l, uint32_t now, const Peer &to, const ZoltRandomID *id, uint32_t result)
{
    send_answer(l, to, id, result);
    Send q{};
    q.answer = 1;
    if (id) {
        q.has_id = 1;
        q.id = *id;
    }
    q.flag = result;
    q.has_to = 1;
    q.to = to;
    // The repeat waits random % 6 ticks, 0..5, which at 10 ms a tick is up to 50 ms; this spreads
    // the answers of many devices to one broadcast. When the table is full, only the first answer
    // goes out.
    sends_add(l, now, q, (int)(l.env->random(l.ctx) % 6));
}

void send_round(const Lan &l, uint32_t round)
{
    // round % kRounds keeps the index in 0..15, so 17 goes out as 1; search_flag 1 marks the
    // message as a search call's.
    const SearchOut s{1, nullptr, nullptr, kFlagSearch, round % kRounds};
    sendSearch(l, s, nullptr);
}

void send_answer(const Lan &l, const Peer &to, const ZoltRandomID *id, uint32_t result)
{
    const AnswerOut a{false, id, result};
    sendAnswer(l, to, a);
}

void connect_search(Lan &l, uint32_t now, const char *uid, const ZoltRandomID &id, uint32_t flag, const Peer *to,
                    int delay)
{
    if (delay < 0) {
        const SearchOut s{0, uid, &id, flag, 0};
        sendSearch(l, s, to);
        return;
    }
    Send q{};
    q.has_id = 1;
    q.id = id;
    // q{} zeroed the UID, so a null or shorter uid leaves the remaining bytes zero.
    if (uid) memcpy(q.uid, uid, strnlen(uid, kUidLen));
    q.flag = flag;
    if (to) {
        q.has_to = 1;
        q.to = *to;
    }
    sends_add(l, now, q, delay);
}

void sendQueued(const Lan &l, const Send &s)
{
    if (s.answer) {
        // A queued answer with no address is dropped; answerTwice always sets has_to.
        if (s.has_to) send_answer(l, s.to, s.has_id ? &s.id : nullptr, s.flag);
        return;
    }
    // A connect repeat whose connect has found its device, or has ended,
    // would make the device take a slot for a client that is gone.
    if (s.flag == kFlagConnect && s.has_id && has(l, RULE_DROP_STALE_REPEATS) && !l.env->connect_searching(l.ctx, s.id))
        return;
    const SearchOut o{0, s.uid, s.has_id ? &s.id : nullptr, s.flag, s.round};
    sendSearch(l, o, s.has_to ? &s.to : nullptr);
}

}  // namespace p2plan
