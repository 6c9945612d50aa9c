// Reads and writes on a session's channels.

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "tconn_manager.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_send.h"
#include "zolt_sessions.h"

// A waiting read sleeps on the board's slot of its session (gReadWakes) and
// is woken by a packet for it, by the end or release of its session and by
// a stop, rather than looking again every 10 ms.

int __Fill_ReadBuf(int sid, const uint8_t *data, uint16_t length, uint16_t seq, uint8_t channel)
{
    ZoltSessionGuard g;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return -1;
    s->alive = 0;
    if (channel >= ZOLT_CHANNELS || !s->channel_on[channel]) return -1;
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
    zolt2_Lib().gReadWakes.wake(sid);
    return 0;
}

int ZOLT_Session_Read_Check_Lost(int sid, char *buf, int size, unsigned int timeout_ms, unsigned short *seq,
                                 unsigned char *lost, unsigned char channel)
{
    Zolt2Library &lib = zolt2_Lib();
    ZoltWaitingCall call;
    if (!call.entered()) return ZOLT_ER_NOT_INITIALIZED;
    using Clock = std::chrono::steady_clock;
    // More than timeout/10 waits of 10 ms give up.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds((timeout_ms / 10 + 1) * 10ull);
    uint32_t generation = 0;
    for (bool first = true;; first = false) {
        uint64_t seen;
        int state;
        {
            ZoltSessionGuard g;
            ZoltSessionRecord *s = zolt_Record(sid);
            if (!s) return first ? ZOLT_ER_SESSION_ID_INVALID : ZOLT_ER_TIMEOUT;
            if (first) {
                if (s->h.state == ZOLT_STATE_FREE) return ZOLT_ER_SESSION_ID_INVALID;
                if (channel >= ZOLT_CHANNELS || !s->channel_on[channel]) return ZOLT_ER_CHANNEL_NOT_ON;
                if (!buf || size < 0) return ZOLT_ER_INVALID_ARGUMENT;
                generation = s->generation;
            } else if (s->generation != generation || s->releasing) {
                return ZOLT_ER_SESSION_ID_INVALID;  // released while waiting
            }
            ZoltReadList &l = s->read[channel];
            if (ZoltReadNode *n = l.first) {
                l.first = n->next;
                if (!l.first) l.last = nullptr;
                int copied = n->length < size ? n->length : size;
                if (copied > 0) memcpy(buf, n->data, (size_t)copied);
                if (seq) *seq = n->seq;
                if (lost) *lost = n->seq != s->expected_seq[channel];
                s->expected_seq[channel] = (uint16_t)(n->seq + 1);
                free(n);
                if (copied > 0) return copied;
                continue;  // an empty packet is skipped
            }
            state = s->h.state;
            seen = lib.gReadWakes.seen(sid);  // a packet queued after this ends the wait
        }
        if (timeout_ms == 0) return 0;
        if (state == ZOLT_STATE_TIMED_OUT) return ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT;
        if (state == ZOLT_STATE_REMOTE_CLOSED) return ZOLT_ER_SESSION_CLOSE_BY_REMOTE;
        if (state != ZOLT_STATE_CONNECTED) return ZOLT_ER_SESSION_ID_INVALID;
        Clock::time_point now = Clock::now();
        if (now >= deadline) return ZOLT_ER_TIMEOUT;
        if (!zolt_Running()) return ZOLT_ER_TIMEOUT;  // the stop's wake may have come before the look
        lib.gReadWakes.wait(sid, seen, deadline);
        if (!zolt_Running()) return ZOLT_ER_TIMEOUT;
    }
}

int ZOLT_Session_Read(int sid, char *buf, int size, unsigned int timeout_ms, unsigned char channel)
{
    return ZOLT_Session_Read_Check_Lost(sid, buf, size, timeout_ms, nullptr, nullptr, channel);
}

namespace {

// The connection a session's data goes out on (under the session lock), or
// null when it has no send path.
TConnection *sendConnOf(const ZoltSessionRecord *s) { return s->send_path != ZOLT_PATH_NONE ? s->send_conn : nullptr; }

// Session-data messages of `count` payloads on a channel, with the channel's
// next sequence numbers, encoded under the session lock into msgs (count
// buffers of ZOLT_MESSAGE_MAX); the connection (referenced: the caller drops
// it) and the address they go to. Answers count, or an error.
int encodeData(int sid, unsigned char channel, const uint8_t *const *data, const uint32_t *lengths, int count,
               uint8_t *msgs, int *lens, TConnection **conn, char *host, uint16_t *port)
{
    ZoltSessionGuard g;
    int r = ZOLT_Check_Session_Status(sid);
    if (r != 0) return r;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (channel >= ZOLT_CHANNELS || !s->channel_on[channel]) return ZOLT_ER_CHANNEL_NOT_ON;
    TConnection *c = sendConnOf(s);
    if (!c) return ZOLT_ER_NO_PATH;
    if (!zolt2_AddrText(s->send_addr, host, ZOLT_ADDR_TEXT_MAX, port)) return ZOLT_ER_NO_PATH;
    zolt2::SessionData m;
    m.path_kind = s->send_path;
    m.role = s->h.role;
    m.word12 = s->send_path >= ZOLT_PATH_UDP_RELAY ? s->relay_sid : (uint16_t)s->h.random_id.value;
    m.channel = channel;
    m.partial = s->partial_on;
    m.extended = s->h.random_id.kind == ZOLT_ID_TWO_WORDS;
    m.w0 = s->h.random_id.value;
    m.w1 = s->h.random_id.value2;
    for (int i = 0; i < count; ++i) {
        m.seq = (uint16_t)s->sent_count[channel];
        lens[i] =
            zolt2::EncodeSessionData(msgs + (size_t)i * ZOLT_MESSAGE_MAX, ZOLT_MESSAGE_MAX, m, data[i], lengths[i]);
        if (lens[i] < 0) {
            if (i == 0) return ZOLT_ER_NO_PATH;
            count = i;
            break;
        }
        ++s->sent_count[channel];
    }
    *conn = c;
    TObject_incRef(&c->base);  // the sends go out after the lock
    return count;
}

}  // namespace

int ZOLT_Session_Write(int sid, const char *data, unsigned int length, unsigned char channel)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    if (length > zolt2::SESSION_MAX_WRITE || (length && !data)) return ZOLT_ER_INVALID_ARGUMENT;
    uint8_t msg[ZOLT_MESSAGE_MAX];
    int len = 0;
    TConnection *conn = nullptr;
    char host[ZOLT_ADDR_TEXT_MAX];
    uint16_t port;
    const uint8_t *payload = reinterpret_cast<const uint8_t *>(data);
    int r = encodeData(sid, channel, &payload, &length, 1, msg, &len, &conn, host, &port);
    if (r < 0) return r;
    int sent = zolt_SendMessage(conn, msg, len, host, port);
    TObject_decRef(&conn->base);
    return sent > 0 ? (int)length : 0;
}

int zolt_SessionWriteMany(int sid, const uint8_t *const *data, const uint32_t *lengths, int count,
                          unsigned char channel)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    if (!data || !lengths || count < 0) return ZOLT_ER_INVALID_ARGUMENT;
    if (count > ZOLT_WRITE_MANY_MAX) count = ZOLT_WRITE_MANY_MAX;
    for (int i = 0; i < count; ++i)
        if (lengths[i] > zolt2::SESSION_MAX_WRITE || (lengths[i] && !data[i])) return ZOLT_ER_INVALID_ARGUMENT;
    if (count == 0) return 0;
    thread_local std::vector<uint8_t> buf;
    buf.resize((size_t)count * ZOLT_MESSAGE_MAX);
    int lens[ZOLT_WRITE_MANY_MAX];
    TConnection *conn = nullptr;
    char host[ZOLT_ADDR_TEXT_MAX];
    uint16_t port;
    int n = encodeData(sid, channel, data, lengths, count, buf.data(), lens, &conn, host, &port);
    if (n < 0) return n;
    uint8_t *msgs[ZOLT_WRITE_MANY_MAX];
    for (int i = 0; i < n; ++i) msgs[i] = buf.data() + (size_t)i * ZOLT_MESSAGE_MAX;
    int sent = 0;
    if (conn->protocol == TCONN_PROTOCOL_UDP) {
        sent = zolt_SendMessages(conn, msgs, lens, n, host, port);
    } else {
        while (sent < n && zolt_SendMessage(conn, msgs[sent], lens[sent], host, port) > 0) ++sent;
    }
    TObject_decRef(&conn->base);
    return sent;
}

int zolt_SessionWaitWritable(int sid, int timeout_us)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    TConnection *conn;
    {
        ZoltSessionGuard g;
        int r = ZOLT_Check_Session_Status(sid);
        if (r != 0) return r;
        conn = sendConnOf(zolt_Record(sid));
        if (!conn) return ZOLT_ER_NO_PATH;
        TObject_incRef(&conn->base);  // the wait is made after the lock
    }
    int r = LinuxTConnection_waitWritable(conn, timeout_us);
    TObject_decRef(&conn->base);
    return r < 0 ? 1 : r;  // nothing to wait on: the next write tells
}
