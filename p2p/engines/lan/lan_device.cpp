// The device's side: answers to searches, a client's local connect request
// (a record that waits for the confirmation while the acceptance is sent
// again) and the confirmation that makes the local path.

#include <string.h>

#include "lan_engine_internal.h"

namespace p2plan {

namespace {

bool anyDevice(const char *uid)
{
    static const char kAny[kUidLen] = {};
    return memcmp(uid, kAny, kUidLen) == 0;
}

bool ended(int state) { return state == kRemoteClosed || state == kTimedOut; }

// Handles a connect request that named this device. A repeat of a request whose record exists
// makes no second record: an accepted one is answered again, now and after a few ticks, and a
// connected one gets nothing. Only a new request takes a record, and its repeated acceptance
// starts after the first answer.
void accept(Lan &l, uint32_t now, const Request &r)
{
    // This runs before the record lookup, so the word is passed on for repeated and refused
    // requests too.
    if (l.ops->request_word) l.ops->request_word(l.ctx, r.number);
    Held h;
    if (l.env->find(l.ctx, r.id, &h)) {
        if (ended(h.state))
            logf(l,
                 "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH3 session is clode by remote or timeout "
                 "RadomID[%u]\n",
                 r.id.value);
        else if (h.lan_state == kLanAccepted)
            answerTwice(l, now, r.from, &r.id, kResultAccept);
        return;
    }
    // Ops::accept answers -1 when no record is free; the client then hears kResultFull once, with
    // no repeat.
    const int handle = l.ops->accept(l.ctx, r);
    if (handle < 0) {
        logf(l, "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH3 exceed max session RadomID[%u]\n", r.id.value);
        send_answer(l, r.from, &r.id, kResultFull);
        return;
    }
    if (has(l, RULE_REPEAT_FIRST_ACCEPT))
        answerTwice(l, now, r.from, &r.id, kResultAccept);
    else
        send_answer(l, r.from, &r.id, kResultAccept);
    l.ops->reanswer(l.ctx, handle);
}

// A confirmation must name this device's UID and an existing record. Only a record that has
// neither ended nor connected already is connected over the request's path.
void confirm(Lan &l, const Request &r)
{
    if (!l.env->is_own(l.ctx, r.uid)) {
        Own own;
        l.env->own(l.ctx, &own);
        logf(l, "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH3, from %s:%d UID[%.20s] MyUID[%.20s] reject \n",
             r.from.host, port(r.from), r.uid, own.uid);
        return;
    }
    Held h;
    if (!l.env->find(l.ctx, r.id, &h)) {
        logf(l, "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH3 LAN_SEARCH_CONNECT RandomID[%u] not found\n",
             r.id.value);
        return;
    }
    if (ended(h.state))
        logf(l,
             "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH3, from %s:%d bFlag[%u] already timeout or "
             "closed by remote \n",
             r.from.host, port(r.from), (unsigned)h.state);
    else if (h.lan_state == kLanConnected)
        logf(l, "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH3 is connected RadomID[%u]\n", r.id.value);
    else
        l.ops->connect(l.ctx, h.handle, r);
}

}  // namespace

// Drawn once and kept in l.slot. 1 + random % 15 spans 1..15: random 31 gives 31 % 15 = 1, so slot
// 2. Since 0 marks "not drawn yet", the index is never 0.
uint32_t answer_slot(Lan &l)
{
    if (l.slot == 0) l.slot = 1 + l.env->random(l.ctx) % 15;
    return l.slot;
}

bool takes_round(Lan &l, uint32_t round) { return round == answer_slot(l); }

void on_search(Lan &l, uint32_t now, const Request &r)
{
    // Answers, acceptances and records are for the local network's
    // clients: from elsewhere a search would make the device hold records
    // and send many times what it was sent, to an address of the sender's
    // choosing.
    if (!l.env->local(l.ctx, r.from)) {
        if (l.ops->refused) l.ops->refused(l.ctx, r);
        return;
    }
    // Under this rule a library that takes no local connects answers no form of search, not even
    // the short one.
    if (has(l, RULE_DEVICE_ONLY) && !l.env->device(l.ctx)) return;
    if (has(l, RULE_OWN_UID_ONLY) && !anyDevice(r.uid) && !l.env->is_own(l.ctx, r.uid)) return;
    if (r.short_form) {
        logf(l, "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH, from %s:%d\n", r.from.host, port(r.from));
        const AnswerOut a{true, nullptr, kResultSearch};
        sendAnswer(l, r.from, a);
        if (l.ops->admit_knocks) l.ops->admit_knocks(l.ctx, r);
        return;
    }
    logf(l, "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH3, from %s:%d RandomID[%u] Flag[%u]\n", r.from.host,
         port(r.from), r.id.value, r.flag);
    switch (r.flag) {
    case kFlagSearch:
        // Under RULE_SEARCH_ANSWER_ID the answer carries the searcher's identity; otherwise it
        // goes with none.
        answerTwice(l, now, r.from, has(l, RULE_SEARCH_ANSWER_ID) ? &r.id : nullptr, kResultSearch);
        break;
    case kFlagConnect:
        // Only a device takes a connect request, and only when the request names its own UID; any
        // other request is ignored without an answer.
        if (l.env->device(l.ctx) && l.env->is_own(l.ctx, r.uid)) accept(l, now, r);
        break;
    case kFlagConfirm:
        if (l.env->device(l.ctx)) confirm(l, r);
        break;
    default: break;
    }
}

void on_peer(Lan &l, int handle, const Request &r)
{
    Held h;
    // An unknown handle, or a record in any state but kReserved, changes nothing.
    if (!l.env->held(l.ctx, handle, &h) || h.state != kReserved) return;
    if (h.lan_state == kLanAccepted)
        l.ops->connect(l.ctx, handle, r);
    else
        logf(l, "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH3 is connected RadomID[%u]\n", r.id.value);
}

// While the record is neither connected nor gone, each run resends the acceptance to the client's
// address kept in the record.
Reanswer reanswer_run(Lan &l, int handle, bool expired)
{
    Held h;
    if (!l.env->held(l.ctx, handle, &h)) return REANSWER_ENDS;
    if (expired) {
        // With RULE_KEEP_CONNECTED a connected record keeps kLanConnected at expiry. Without the
        // rule even a connected record is set to kLanEnded, though only a reserved one is
        // released.
        if (has(l, RULE_KEEP_CONNECTED) && h.lan_state == kLanConnected) return REANSWER_EXPIRED;
        l.ops->set_lan(l.ctx, handle, kLanEnded);
        // Nobody confirmed: the record goes.
        if (h.state == kReserved) l.ops->release(l.ctx, handle);
        return REANSWER_EXPIRED;
    }
    if (h.lan_state == kLanConnected) return REANSWER_ENDS;
    send_answer(l, h.lan, &h.id, kResultAccept);
    return REANSWER_GOES_ON;
}

}  // namespace p2plan
