// Reliable session messages.

#include "zolt_reliance.h"

#include <stdlib.h>
#include <string.h>

#include "ozk_error.h"
#include "pelk_taskmng.h"
#include "tconn_manager.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_send.h"
#include "zolt_sessions.h"

namespace {

// Frees every item and empties the list under the given lock; the list object itself remains for
// tlistDestroy.
void freeAll(TList *list, OzkMutex &lock)
{
    OzkLock l(lock);
    for (TListNode *n = tlistHead(list); n; n = n->next) freePacketBuffer(static_cast<ZoltRelianceItem *>(n->data));
    tlistRemoveall(list);
}

// The header of a reliable message on the session's send path; false
// without a path.
bool headerFor(ZoltSessionRecord &s, uint8_t channel, zolt2::ReliableHeader &h, zolt2::Reliable &m)
{
    // Both a path and a connection are required.
    if (s.send_path == ZOLT_PATH_NONE || !s.send_conn) return false;
    // send_path values from ZOLT_PATH_UDP_RELAY upward are treated as relay paths.
    const bool relay = s.send_path >= ZOLT_PATH_UDP_RELAY;
    // Role 1 is the device side; relay and role together choose one of four message types and
    // routes.
    const bool device = s.h.role == 1;
    h.type =
        relay ? (device ? MSG_RLY_PACKET_D2S : MSG_RLY_PACKET_C2S) : (device ? MSG_P2P_PACKET_D2C : MSG_P2P_PACKET_C2D);
    h.route = relay ? (device ? ZOLT_ROUTE_DEVICE : ZOLT_ROUTE_CLIENT) : (device ? ZOLT_ROUTE_D2C : ZOLT_ROUTE_C2D);
    // Relay messages carry the relay session id; direct ones carry the low 16 bits of the random
    // id.
    h.word12 = relay ? s.relay_sid : (uint16_t)s.h.random_id.value;
    // Every header built uses up the next channel sequence number, acknowledgements and resends
    // included.
    h.seq = (uint16_t)s.sent_count[channel]++;
    h.channel = channel;
    h.partial = s.partial_on;
    m.w0 = s.h.random_id.value;
    m.w1 = s.h.random_id.value2;
    // A peer header version of 11 or higher selects the wide encoding.
    m.wide = s.peer_header_version >= 11;
    return true;
}

// Builds and sends one reliable message of the session (under gSessionLock).
int sendReliable(int sid, uint8_t channel, uint32_t seq, uint8_t kind, const uint8_t *data, size_t len)
{
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return ZOLT_ER_SESSION_ID_INVALID;
    zolt2::ReliableHeader h;
    zolt2::Reliable m;
    if (!headerFor(*s, channel, h, m)) return ZOLT_ER_NO_PATH;
    m.seq = seq;
    m.kind = kind;
    uint8_t msg[ZOLT_MESSAGE_MAX];
    int n = zolt2::EncodeReliable(msg, sizeof msg, h, m, data, len);
    char host[ZOLT_ADDR_TEXT_MAX];
    uint16_t port;
    // A failed encode or an address that cannot be written as text is reported as no path.
    if (n < 0 || !zolt2_AddrText(s->send_addr, host, sizeof host, &port)) return ZOLT_ER_NO_PATH;
    zolt_SendMessage(s->send_conn, msg, n, host, port);  // nothing sent is no error: the next run resends
    return 0;
}

// Delivers an item's data to the channel's read buffer; true when stored.
bool deliver(int sid, uint8_t channel, const uint8_t *data, int len, uint16_t msg_seq)
{
    // Success means __Fill_ReadBuf returned 0; the length is narrowed to 16 bits.
    return __Fill_ReadBuf(sid, data, (uint16_t)len, msg_seq, channel) == 0;
}

}  // namespace

void freePacketBuffer(ZoltRelianceItem *item)
{
    if (!item) return;
    free(item->data);
    free(item);
}

// Copies the data, and even a zero-size item gets a 1-byte buffer, so data is never null. The seq
// and msg_seq fields stay 0 from calloc for the caller to set.
int makingNowQueueItem(int sid, uint8_t channel, const void *data, int size, ZoltRelianceItem **out)
{
    ZoltRelianceItem *it = static_cast<ZoltRelianceItem *>(calloc(1, sizeof(ZoltRelianceItem)));
    uint8_t *copy = static_cast<uint8_t *>(malloc(size > 0 ? (size_t)size : 1));
    if (!it || !copy) {
        free(it);
        free(copy);
        return TERROR_NO_MEMORY;
    }
    if (size > 0) memcpy(copy, data, (size_t)size);
    it->sid = sid;
    it->channel = channel;
    it->data = copy;
    it->length = size;
    *out = it;
    return 0;
}

// Any partial failure undoes everything made so far and leaves out untouched. The task calls
// sendReliPktHandler with r every 50 ms.
int ZOLT_Reliable_NewReliance(ZoltReliance **out)
{
    if (!out) return TERROR_INVALID_ARGUMENT;
    ZoltReliance *r = static_cast<ZoltReliance *>(calloc(1, sizeof(ZoltReliance)));
    if (!r) return TERROR_NO_MEMORY;
    r->sendq = tlistNew();
    r->recvq = tlistNew();
    if (!r->sendq || !r->recvq) {
        tlistDestroy(r->sendq);
        tlistDestroy(r->recvq);
        free(r);
        return TERROR_NO_MEMORY;
    }
    r->capacity = ZOLT_RELIANCE_CAPACITY;
    ozk_mutex_init(&r->sendq_lock, "reliance-send");
    ozk_mutex_init(&r->recvq_lock, "reliance-recv");
    r->task = pelk_TaskMng_Create(ZOLT_RELIANCE_PERIOD_MS, 0, 0, sendReliPktHandler, r);
    if (!r->task) {
        ozk_mutex_destroy(&r->sendq_lock);
        ozk_mutex_destroy(&r->recvq_lock);
        tlistDestroy(r->sendq);
        tlistDestroy(r->recvq);
        free(r);
        return TERROR_WRONG_STATE;
    }
    *out = r;
    return 0;
}

int ZOLT_Reliable_DestroyReliance(ZoltReliance *r)
{
    if (!r) return TERROR_INVALID_ARGUMENT;
    // The task is deleted first, so no run touches the queues while they are being freed.
    pelk_TaskMng_Delete(r->task);
    freeAll(r->sendq, r->sendq_lock);
    freeAll(r->recvq, r->recvq_lock);
    tlistDestroy(r->sendq);
    tlistDestroy(r->recvq);
    ozk_mutex_destroy(&r->sendq_lock);
    ozk_mutex_destroy(&r->recvq_lock);
    free(r);
    return 0;
}

int ZOLT_Reliable_AppendToQueue(ZoltReliance *r, int sid, uint8_t channel, const void *data, int size)
{
    if (!r || size < 0 || (size && !data)) return TERROR_INVALID_ARGUMENT;
    OzkLock l(r->sendq_lock);
    // While an abort is pending, new messages are refused until the next task run clears the flag.
    if (r->abort) return TERROR_RELIABLE_ABORTED;
    // With capacity 20, the 21st unacknowledged message fails with QUEUE_FULL.
    if ((int)tlistLength(r->sendq) >= r->capacity) return TERROR_RELIABLE_QUEUE_FULL;
    ZoltRelianceItem *it;
    int e = makingNowQueueItem(sid, channel, data, size, &it);
    if (e != 0) return e;
    // The sequence is taken before the append but advanced only after it succeeds, so numbers have
    // no gaps: with next_send 5 the item gets 5 and next_send becomes 6.
    it->seq = r->next_send;
    if (tlistAppend(r->sendq, it) != 0) {
        freePacketBuffer(it);
        return TERROR_NO_MEMORY;
    }
    ++r->next_send;
    return 0;
}

int ZOLT_Reliable_SendQueueIsEmpty(ZoltReliance *r, uint8_t *empty)
{
    if (!r || !empty) return TERROR_INVALID_ARGUMENT;
    OzkLock l(r->sendq_lock);
    *empty = tlistLength(r->sendq) == 0;
    return 0;
}

int ZOLT_Reliable_AbortToSend(ZoltReliance *r)
{
    if (!r) return TERROR_INVALID_ARGUMENT;
    OzkLock l(r->sendq_lock);
    r->abort = 1;
    return 0;
}

// Each run resends every queued item in order; items leave the queue only when acknowledged or
// aborted.
int sendReliPktHandler(PelkTaskEntry *, uint32_t, uint16_t, void *arg, int)
{
    ZoltReliance *r = static_cast<ZoltReliance *>(arg);
    ZoltSessionGuard g;  // held by the task manager already; the order is gSessionLock first
    OzkLock l(r->sendq_lock);
    // An abort drops all queued items and clears the flag, but next_send is not reset, so later
    // messages keep counting upward.
    if (r->abort) {
        for (TListNode *n = tlistHead(r->sendq); n; n = n->next)
            freePacketBuffer(static_cast<ZoltRelianceItem *>(n->data));
        tlistRemoveall(r->sendq);
        r->abort = 0;
        return 0;
    }
    if (tlistHead(r->sendq)) ++r->send_runs;
    for (TListNode *n = tlistHead(r->sendq); n; n = n->next) {
        const ZoltRelianceItem *it = static_cast<ZoltRelianceItem *>(n->data);
        int e = ZOLT_Check_Session_Status(it->sid);
        const ZoltSessionRecord *s = zolt_Record(it->sid);
        // A closed session, an off channel or a failed send (no path) aborts the whole queue, not
        // just this item.
        if (e == 0 && (it->channel >= ZOLT_CHANNELS || !s->channel_on[it->channel])) e = ZOLT_ER_CHANNEL_NOT_ON;
        if (e == 0) e = sendReliable(it->sid, it->channel, (uint32_t)it->seq, 0, it->data, (size_t)it->length);
        if (e != 0) {
            r->abort = 1;  // the next run empties the queue
            break;
        }
    }
    return 0;
}

// An acknowledgement (kind 1) removes the matching send item; a data message (kind 0) is delivered
// in order or held; any other kind is ignored.
void ZOLT_Reliable_RecvPacket(ZoltReliance *r, const uint8_t *msg, const ZoltPacketHeader &h, const char *host,
                              uint16_t port_n, int sid)
{
    if (!r || !msg) return;
    ZoltSessionGuard g;  // before the reliance's own locks
    zolt2::Reliable m;
    const uint8_t *data;
    size_t len;
    // A message that fails to decode is dropped without an acknowledgement.
    if (zolt2::DecodeReliable(msg + ZOLT_HEADER_SIZE, h.length, (h.flags & ZOLT_HF_EXTENDED) != 0, m, &data, &len) != 0)
        return;
    const uint8_t channel = h.channel;
    if (m.kind == 1) {
        OzkLock l(r->sendq_lock);
        // An acknowledgement for a number never sent is ignored; one for an item already removed
        // matches nothing.
        if ((int32_t)m.seq >= r->next_send) return;
        for (TListNode *n = tlistHead(r->sendq); n; n = n->next) {
            ZoltRelianceItem *it = static_cast<ZoltRelianceItem *>(n->data);
            if (it->seq != (int32_t)m.seq) continue;
            freePacketBuffer(it);
            tlistRemoveNode(r->sendq, n);
            break;
        }
        return;
    }
    if (m.kind != 0) return;
    bool stored = false;
    const int32_t seq = (int32_t)m.seq;
    {
        OzkLock l(r->recvq_lock);
        // Example: next_expected is 3. Message 3 arrives and is delivered, making it 4. Held items
        // 4 and 5 then follow, making it 6, while held item 7 stays.
        if (seq == r->next_expected) {
            // next_expected advances only when the read buffer takes the data.
            if (deliver(sid, channel, data, (int)len, h.number)) ++r->next_expected;
            stored = true;
            // Held items that now follow in order.
            for (TListNode *n = tlistHead(r->recvq); n && stored;) {
                ZoltRelianceItem *it = static_cast<ZoltRelianceItem *>(n->data);
                TListNode *next = n->next;
                // Held copies below next_expected were already delivered and are discarded.
                if (it->seq < r->next_expected) {  // a copy of a delivered one
                    freePacketBuffer(it);
                    tlistRemoveNode(r->recvq, n);
                } else if (it->seq == r->next_expected) {
                    deliver(sid, it->channel, it->data, it->length, it->msg_seq);
                    ++r->next_expected;
                    freePacketBuffer(it);
                    tlistRemoveNode(r->recvq, n);
                } else {
                    break;
                }
                n = next;
            }
        } else if (seq > r->next_expected) {
            // Once more than 20 items are held, a new early message is dropped without an
            // acknowledgement.
            if (tlistLength(r->recvq) > ZOLT_RELIANCE_CAPACITY) return;  // dropped unacknowledged: it comes again
            TListNode *at = tlistHead(r->recvq);
            int pos = 0;
            // Finds the first held item at or above seq, which keeps the list in ascending order.
            // A copy of an already held number is not stored again, but it is still acknowledged.
            while (at && static_cast<ZoltRelianceItem *>(at->data)->seq < seq) {
                at = at->next;
                ++pos;
            }
            if (!at || static_cast<ZoltRelianceItem *>(at->data)->seq != seq) {
                ZoltRelianceItem *it;
                if (makingNowQueueItem(sid, channel, data, (int)len, &it) != 0) return;
                it->seq = seq;
                it->msg_seq = h.number;
                int e = at ? tlistInsert(r->recvq, it, pos) : tlistAppend(r->recvq, it);
                if (e != 0) {
                    freePacketBuffer(it);
                    return;
                }
                stored = true;
            }
        }
        // Below the expected number: a resend of a delivered message; only
        // acknowledged again.
    }
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return;
    if (stored) {
        ZoltNetAddr from;
        // The sending address moves to the sender only when new data was stored or delivered, so
        // duplicates never change the path.
        if (host && zolt_netaddr_put_content(host, port_n, &from) == 0) s->send_addr = from;
    }
    // Every decoded data message on an open channel is acknowledged, including duplicates and old
    // numbers, so the sender stops resending even when an earlier acknowledgement was lost.
    if (channel < ZOLT_CHANNELS && s->channel_on[channel]) sendReliable(sid, channel, m.seq, 1, nullptr, 0);
}

// ---- the session calls

namespace {

// -51 when the peer cannot take reliable messages, 0 otherwise (under the lock).
int peerCheck(const ZoltSessionRecord &s)
{
    // Relay mode skips these version checks; the write call checks relay support separately.
    if (s.conn_mode == ZOLT_MODE_RELAY) return 0;
    if (s.peer_header_version < 10) return ZOLT_ER_PEER_TOO_OLD;
    // On the side with role 0, outside LAN mode, the peer library version must be above
    // 0x010D09FF.
    if (s.h.role == 0 && s.conn_mode != ZOLT_MODE_LAN && s.peer_lib_version <= 0x010D09FF) return ZOLT_ER_PEER_TOO_OLD;
    return 0;
}

}  // namespace

// The size is checked before the library state and before the lock is taken. Queue errors are
// mapped to session error codes, and anything unexpected becomes RESOURCE_FAILED.
int ZOLT_Session_Write_Reliable_NB(int sid, const char *data, unsigned int size, unsigned char channel)
{
    if (size > zolt2::RELIABLE_MAX) return ZOLT_ER_RELIABLE_TOO_LARGE;
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    if (size && !data) return ZOLT_ER_INVALID_ARGUMENT;
    ZoltSessionGuard g;
    int r = ZOLT_Check_Session_Status(sid);
    if (r != 0) return r;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (s->conn_mode == ZOLT_MODE_RELAY && !s->reliable_support) return ZOLT_ER_RELIABLE_NOT_SUPPORTED;
    if ((r = peerCheck(*s)) != 0) return r;
    if (channel >= ZOLT_CHANNELS || !s->channel_on[channel]) return ZOLT_ER_CHANNEL_NOT_ON;
    switch (ZOLT_Reliable_AppendToQueue(s->reliance[channel], sid, channel, data, (int)size)) {
    case 0: return 0;
    case TERROR_RELIABLE_ABORTED: return ZOLT_ER_RELIABLE_ABORTED;
    case TERROR_RELIABLE_QUEUE_FULL: return ZOLT_ER_RELIABLE_QUEUE_FULL;
    default: return ZOLT_ER_RESOURCE_FAILED;
    }
}

int ZOLT_Session_Write_Reliable_NB_Abort(int sid, unsigned char channel)
{
    ZoltSessionGuard g;
    int r = ZOLT_Check_Session_Status(sid);
    if (r != 0) return r;
    ZoltSessionRecord *s = zolt_Record(sid);
    if ((r = peerCheck(*s)) != 0) return r;
    if (channel >= ZOLT_CHANNELS || !s->channel_on[channel]) return ZOLT_ER_CHANNEL_NOT_ON;
    ZOLT_Reliable_AbortToSend(s->reliance[channel]);
    return 0;
}

int ZOLT_Reliable_All_MSG_Is_Sent(int sid, unsigned char channel)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    ZoltSessionGuard g;
    int r = ZOLT_Check_Session_Status(sid);
    if (r != 0) return r;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (channel >= ZOLT_CHANNELS || !s->channel_on[channel]) return ZOLT_ER_CHANNEL_NOT_ON;
    uint8_t empty = 0;
    // Returns 1 when no item is waiting, meaning every message was acknowledged or dropped by an
    // abort, and 0 while items still wait for acknowledgement.
    if (ZOLT_Reliable_SendQueueIsEmpty(s->reliance[channel], &empty) != 0) return ZOLT_ER_INVALID_ARGUMENT;
    return empty ? 1 : 0;
}
