// Reads and writes on a session's channels, and the receive side of the
// data messages (0x407, 0x408, 0x501, 0x503).

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "kestrix.h"
#include "zolt_log_file.h"
#include "zolt_handlers.h"
#include "zolt_locks.h"
#include "zolt_keyed.h"
#include "zolt_session_io.h"
#include "zolt_sock.h"
#include "zolt_state.h"

// Slots owed a wake by the receive thread's current batch (bit i: slot i).
thread_local uint64_t tOwedWakes = 0;
static_assert(p2pengine::WakeBoard::kSlots <= 64, "one bit per slot");

void zolt_WakeOwedReaders(void)
{
    uint64_t owed = tOwedWakes;
    tOwedWakes = 0;
    for (int i = 0; owed; ++i, owed >>= 1)
        if (owed & 1) zolt_ClassicLib().gReadWakes.wakeSlot(i);
}

int __Fill_ReadBuf(int sid, const uint8_t *payload, uint16_t length, uint16_t number, uint8_t channel)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || channel >= ZOLT_CHANNELS) return -1;
    s->silence = 0;
    if (!s->channel_on[channel]) return -1;
    // Node and payload in one block: one allocation per packet, freed whole.
    ZoltRecvNode *n = static_cast<ZoltRecvNode *>(malloc(sizeof *n + length));
    if (!n) {
        LogFile(0, "___ReadBuf_Node_New malloc err\n");
        return -2;
    }
    n->next = nullptr;
    n->payload = reinterpret_cast<uint8_t *>(n + 1);
    if (length) memcpy(n->payload, payload, length);
    n->length = length;
    n->number = number;
    n->recv_count = s->recv_count[channel]++;
    ZoltRecvQueue &q = s->recv_queue[channel];
    if (q.last)
        q.last->next = n;
    else
        q.first = n;
    q.last = n;
    // Within a batch of the receive thread the reader is woken once, when the
    // batch is done and the lock is free for it.
    if (zolt_InReceiveBatch())
        tOwedWakes |= uint64_t(1) << p2pengine::WakeBoard::slot(sid);
    else
        zolt_ClassicLib().gReadWakes.wake(sid);
    return 0;
}

int ZOLT_Session_Read_Check_Lost(int sid, char *buf, int size, unsigned int timeout_ms, unsigned short *number,
                                 char *lost, unsigned char channel)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Session_Read_Check_Lost] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    // The read gives up after time-out / 10 + 1 rounds of 10 ms; it looks
    // again at least every 10 ms and at once when woken.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds((timeout_ms / 10 + 1) * 10ull);
    ZoltRecvNode *node = nullptr;
    uint8_t was_lost = 0;
    for (bool first = true;; first = false) {
        int state;
        uint64_t seen = 0;
        {
            // One hold of the lock checks and takes a packet that is there.
            ZoltLockGuard g(lib.gSessionLock);
            if (first) {
                int r = __Check_Session_Status(sid);
                if (r != 0) return r;
                if (channel >= ZOLT_CHANNELS || !zolt_SessionAt(sid)->channel_on[channel])
                    return ZOLT_ER_CHANNEL_NOT_ON;
                if (!buf || size < 0) return ZOLT_ER_INVALID_ARGUMENT;
            }
            ZoltSessionRecord *s = zolt_SessionAt(sid);
            if (!s) return ZOLT_ER_TIMEOUT;  // the table went with a deinitialisation
            state = s->state;
            ZoltRecvQueue &q = s->recv_queue[channel];
            if ((node = q.first) != nullptr) {
                q.first = node->next;
                if (!q.first) q.last = nullptr;
                // Reads of one channel from two threads take distinct packets
                // and see the numbering in the order they took them.
                was_lost = node->number != s->expected_number[channel];
                s->expected_number[channel] = (uint16_t)(node->number + 1);
                break;
            }
            seen = lib.gReadWakes.seen(sid);  // a packet queued after this wakes the wait
        }
        if (timeout_ms == 0) return 0;
        if (state == ZOLT_SESSION_TIMED_OUT) return ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT;
        if (state == ZOLT_SESSION_REMOTE_CLOSED) return ZOLT_ER_SESSION_CLOSE_BY_REMOTE;
        if (state != ZOLT_SESSION_CONNECTED) return ZOLT_ER_SESSION_ID_INVALID;
        Clock::time_point now = Clock::now();
        if (now >= deadline) return ZOLT_ER_TIMEOUT;
        lib.gReadWakes.wait(sid, seen, std::min(deadline, now + std::chrono::milliseconds(10)));
        {
            ZoltLockGuard g(lib.gSessionLock);
            ZoltSessionRecord *s = zolt_SessionAt(sid);
            if (s && s->releasing) return ZOLT_ER_SESSION_ID_INVALID;
        }
        if (!zolt_IsInitialized()) return ZOLT_ER_TIMEOUT;
    }
    int n = node->length < size ? node->length : size;
    if (n > 0) memcpy(buf, node->payload, (size_t)n);
    if (number) *number = node->number;
    if (lost) *lost = (char)was_lost;
    free(node);
    return n;
}

int ZOLT_Session_Read(int sid, char *buf, int size, unsigned int timeout_ms, unsigned char channel)
{
    unsigned short number;
    char lost;
    return ZOLT_Session_Read_Check_Lost(sid, buf, size, timeout_ms, &number, &lost, channel);
}

int ZOLT_Session_Write(int sid, const char *data, int length, unsigned char channel)
{
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    uint8_t msg[ZOLT_MAX_DATAGRAM + ZOLT_HEADER_SIZE + ZOLT_IDENTITY_EXT_SIZE];
    ZoltBuiltMessage built;
    int sock, path;
    sockaddr_in to;
    {
        // One hold of the lock: the checks, the message and the count.
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        int r = __Check_Session_Status(sid);
        if (r != 0) return r;
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (channel >= ZOLT_CHANNELS || !s->channel_on[channel]) return ZOLT_ER_CHANNEL_NOT_ON;
        if ((unsigned int)length > ZOLT_MAX_WRITE || (length > 0 && !data)) return ZOLT_ER_INVALID_ARGUMENT;
        if (s->current_socket < 0 || s->path_kind == ZOLT_PATH_NONE) return ZOLT_ER_SEND_FAILED;
        int n = zolt_EncodeDataMessage(msg, sizeof msg, zolt_SessionWire(*s), (uint16_t)s->sent_count[channel], channel,
                                       reinterpret_cast<const uint8_t *>(data), (uint16_t)length, &built);
        if (n < 0) return ZOLT_ER_INVALID_ARGUMENT;
        s->sent_count[channel]++;
        if (s->secure) zolt_SecureEncipherPacket(sid, msg + built.last_header, msg + built.payload, length);
        sock = s->current_socket;
        path = s->path_kind;
        to = s->addr;
    }
    int sent = zolt_SendMessage(sock, msg, built.length, &to, 0, path == ZOLT_PATH_TCP_RELAY);
    // A failed send is a failure to the caller, never a 0-byte success.
    return sent > 0 ? length : ZOLT_ER_SEND_FAILED;
}

void Handle_SessionData(const ZoltMessage &m)
{
    // A reliable packet carries its own extension (bit 3 marks its long
    // form), never the identity extension; it is found by its session word.
    const bool reliable = (m.h.flags & ZOLT_FLAG_RELIABLE) != 0;
    ZoltDataView v;
    if (!reliable && zolt_DecodeDataPayload(m.h, m.payload, v) != 0) {
        zolt_LogDrop("  [_ZOLT_thread_UDPrecv] Bad identity extension type[%X] len[%d]\n", m.h.type, m.h.length);
        return;
    }
    uint32_t identity[2] = {v.random_id, v.partial_mac};
    int sid = zolt_FindSessionOfMessage(m, v.has_identity ? identity : nullptr);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || s->state != ZOLT_SESSION_CONNECTED) {
        zolt_LogDrop("  [_ZOLT_thread_UDPrecv] No Such Session, already close?\n");
        return;
    }
    // A session of the full identity kind has its identity in every data
    // message of its peer; one without it names the session by 16 bits that
    // anyone who sees the ports can try in turn.
    if (!reliable && s->random_id.kind == 0 && !v.has_identity) {
        zolt_LogDrop("  [_ZOLT_thread_UDPrecv] Data without identity for SID[%d] dropped\n", sid);
        return;
    }
    if (m.h.extra == 4) {
        HandleAesProtocol(m, sid);
        return;
    }
    if (reliable) {
        ZOLT_PACKET_HANDLER_RELIABLE_Switch(m.msg, m.src, sid);
        return;
    }
    const uint8_t ch = m.h.channel;
    if (ZoltRecvCallback cb = s->recv_cb[ch]) {
        s->recv_idle_armed[ch] = 1;
        zolt_ArmRecvIdle();
        s->silence = 0;
        cb(sid, ch, reinterpret_cast<char *>(const_cast<uint8_t *>(v.data)), v.length, 0);
    } else {
        int r = __Fill_ReadBuf(sid, v.data, v.length, m.h.number, ch);
        if (r == -2) LogFile(0, "  [_ZOLT_thread_UDPrecv] Alloc Buf failed CHID[%d]\n", ch);
        if (r == -1) LogFile(0, "  [_ZOLT_thread_UDPrecv] Channel not on[%d]\n", ch);
    }
    // A direct peer that moved (a NAT rebinding) is followed, but only on a
    // message that carried the session's identity; relayed data comes from
    // the relay server, which is no peer address.
    s = zolt_SessionAt(sid);
    const bool direct = m.h.type == MSG_P2P_PACKET_C2D || m.h.type == MSG_P2P_PACKET_D2C;
    if (s && direct && v.has_identity && !m.stream && s->state == ZOLT_SESSION_CONNECTED &&
        !zolt_SameAddr(s->addr, *m.src))
        zolt_UpdateSendPathAddress(sid, m.src);
}
