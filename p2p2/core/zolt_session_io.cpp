// Reads and writes on a session's channels.

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tconn_manager.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_send.h"
#include "zolt_sessions.h"

namespace {

// A waiting read sleeps on the waiter of its session and is woken by a
// packet for it, by the end or release of its session and by a stop, rather
// than looking again every 10 ms. A waiter's lock is taken inside
// gSessionLock, never the other way round. Sessions share waiters modulo 64.
struct Waiter {
    std::mutex lock;
    std::condition_variable cv;
    uint64_t wakes = 0;
};
Waiter gWaiters[64];

// A sid maps to waiter sid mod 64, so sid 3 and sid 67 share waiter 3. A wake for one also wakes
// readers of the other, and those readers look at their queue again and go back to waiting.
Waiter &waiterOf(int sid) { return gWaiters[(unsigned)sid % 64u]; }

uint64_t wakesOf(Waiter &w)
{
    std::lock_guard<std::mutex> l(w.lock);
    return w.wakes;
}

void wake(Waiter &w)
{
    {
        std::lock_guard<std::mutex> l(w.lock);
        // A reader records wakes before it waits and sleeps until the value changes. A wake that
        // lands between the record and the wait is therefore not lost.
        ++w.wakes;
    }
    // notify_all runs after the lock is released. Every reader sharing this waiter wakes and
    // checks its own predicate.
    w.cv.notify_all();
}

}  // namespace

void zolt_WakeReaders(int sid)
{
    // A negative sid wakes all 64 waiters.
    if (sid >= 0) {
        wake(waiterOf(sid));
        return;
    }
    for (Waiter &w : gWaiters) wake(w);
}

int __Fill_ReadBuf(int sid, const uint8_t *data, uint16_t length, uint16_t seq, uint8_t channel)
{
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return -1;
    // alive is cleared for any packet of a known record, even one later refused for a closed
    // channel.
    s->alive = 0;
    if (channel >= ZOLT_CHANNELS || !s->channel_on[channel]) return -1;
    // The node and its payload share one allocation, with data starting right after the node. The
    // single free in the read releases both.
    ZoltReadNode *n = static_cast<ZoltReadNode *>(malloc(sizeof(ZoltReadNode) + length));
    if (!n) return -2;
    n->length = length;
    n->seq = seq;
    n->data = reinterpret_cast<uint8_t *>(n + 1);
    n->next = nullptr;
    if (length) memcpy(n->data, data, length);
    ZoltReadList &l = s->read[channel];
    if (l.last)
        l.last->next = n;
    else
        l.first = n;
    l.last = n;
    ++s->recv_count[channel];
    // This runs under gSessionLock, so it keeps the order of a waiter's lock inside that lock.
    wake(waiterOf(sid));
    return 0;
}

int ZOLT_Session_Read_Check_Lost(int sid, char *buf, int size, unsigned int timeout_ms, unsigned short *seq,
                                 unsigned char *lost, unsigned char channel)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    using Clock = std::chrono::steady_clock;
    // More than timeout/10 waits of 10 ms give up.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds((timeout_ms / 10 + 1) * 10ull);
    Waiter &w = waiterOf(sid);
    uint32_t generation = 0;
    for (bool first = true;; first = false) {
        uint64_t seen;
        int state;
        {
            ZoltSessionGuard g;
            ZoltSessionRecord *s = zolt_Record(sid);
            // A record that vanishes after the first pass reads as a timeout, not as an invalid
            // id.
            if (!s) return first ? ZOLT_ER_SESSION_ID_INVALID : ZOLT_ER_TIMEOUT;
            if (first) {
                if (s->h.state == ZOLT_STATE_FREE) return ZOLT_ER_SESSION_ID_INVALID;
                if (channel >= ZOLT_CHANNELS || !s->channel_on[channel]) return ZOLT_ER_CHANNEL_NOT_ON;
                if (!buf || size < 0) return ZOLT_ER_INVALID_ARGUMENT;
                // The generation is captured once. A later pass that sees another generation knows
                // the record was reused.
                generation = s->generation;
            } else if (s->generation != generation || s->releasing) {
                return ZOLT_ER_SESSION_ID_INVALID;  // released while waiting
            }
            ZoltReadList &l = s->read[channel];
            if (ZoltReadNode *n = l.first) {
                l.first = n->next;
                if (!l.first) l.last = nullptr;
                // A packet longer than size is truncated, and its remaining bytes are dropped with
                // the node.
                int copied = n->length < size ? n->length : size;
                if (copied > 0) memcpy(buf, n->data, (size_t)copied);
                if (seq) *seq = n->seq;
                // expected_seq follows n->seq + 1 and wraps at 65536. A packet with seq 65535
                // followed by one with seq 0 is therefore not counted as lost.
                if (lost) *lost = n->seq != s->expected_seq[channel];
                s->expected_seq[channel] = (uint16_t)(n->seq + 1);
                free(n);
                if (copied > 0) return copied;
                continue;  // an empty packet is skipped
            }
            state = s->h.state;
            seen = wakesOf(w);  // a packet queued after this ends the wait
        }
        // A timeout of 0 is a poll. It answers 0 when the queue is empty, whatever state the
        // session is in.
        if (timeout_ms == 0) return 0;
        if (state == ZOLT_STATE_TIMED_OUT) return ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT;
        if (state == ZOLT_STATE_REMOTE_CLOSED) return ZOLT_ER_SESSION_CLOSE_BY_REMOTE;
        if (state != ZOLT_STATE_CONNECTED) return ZOLT_ER_SESSION_ID_INVALID;
        Clock::time_point now = Clock::now();
        if (now >= deadline) return ZOLT_ER_TIMEOUT;
        {
            std::unique_lock<std::mutex> l(w.lock);
            // The predicate tests only the counter. Any wake of this waiter, from another session
            // or a stop, ends the wait, and the loop checks the queue again.
            w.cv.wait_until(l, deadline, [&] { return w.wakes != seen; });
        }
        // After a stop, a woken reader reports a timeout.
        if (!zolt_Running()) return ZOLT_ER_TIMEOUT;
    }
}

int ZOLT_Session_Read(int sid, char *buf, int size, unsigned int timeout_ms, unsigned char channel)
{
    return ZOLT_Session_Read_Check_Lost(sid, buf, size, timeout_ms, nullptr, nullptr, channel);
}

int ZOLT_Session_Write(int sid, const char *data, unsigned int length, unsigned char channel)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    if (length > zolt2::SESSION_MAX_WRITE || (length && !data)) return ZOLT_ER_INVALID_ARGUMENT;
    uint8_t msg[ZOLT_MESSAGE_MAX];
    int len;
    TConnection *conn;
    char host[ZOLT_ADDR_TEXT_MAX];
    uint16_t port;
    {
        ZoltSessionGuard g;
        int r = ZOLT_Check_Session_Status(sid);
        if (r != 0) return r;
        ZoltSessionRecord *s = zolt_Record(sid);
        if (channel >= ZOLT_CHANNELS || !s->channel_on[channel]) return ZOLT_ER_CHANNEL_NOT_ON;
        if (s->send_path == ZOLT_PATH_NONE || !s->send_conn) return ZOLT_ER_NO_PATH;
        zolt2::SessionData m;
        m.path_kind = s->send_path;
        m.role = s->h.role;
        // Relay paths put relay_sid in this word. Other paths put the low 16 bits of the random id
        // there.
        m.word12 = s->send_path >= ZOLT_PATH_UDP_RELAY ? s->relay_sid : (uint16_t)s->h.random_id.value;
        // seq is the low 16 bits of sent_count, so 65536 sends wrap it back to 0.
        m.seq = (uint16_t)s->sent_count[channel];
        m.channel = channel;
        m.partial = s->partial_on;
        m.extended = s->h.random_id.kind == ZOLT_ID_TWO_WORDS;
        m.w0 = s->h.random_id.value;
        m.w1 = s->h.random_id.value2;
        len = zolt2::EncodeSessionData(msg, sizeof msg, m, reinterpret_cast<const uint8_t *>(data), length);
        if (len < 0 || !zolt_AddrText(s->send_addr, host, sizeof host, &port)) return ZOLT_ER_NO_PATH;
        // The count rises only after encoding and address text succeed. A failed build therefore
        // uses no sequence number.
        ++s->sent_count[channel];
        conn = s->send_conn;
        TObject_incRef(&conn->base);  // the send goes out after the lock
    }
    int sent = zolt_SendMessage(conn, msg, len, host, port);
    TObject_decRef(&conn->base);
    // A failed send answers 0, not a negative code.
    return sent > 0 ? (int)length : 0;
}
