// Reliable writes: one packet repeated every 100 ms until the peer
// acknowledges it, and the receiving side that delivers each packet id
// once and acknowledges it.

#include <arpa/inet.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "byte_io.h"
#include "kestrix.h"
#include "zolt_log_file.h"
#include "zolt_handlers.h"
#include "pelk_platform.h"
#include "zolt_lan.h"
#include "zolt_locks.h"
#include "zolt_packet_header.h"
#include "zolt_reliable_msg.h"
#include "zolt_session_io.h"
#include "zolt_sock.h"
#include "zolt_state.h"

namespace {

// Values of a channel's reliable_pending byte: 0 idle, 1 while a write is resending, 3 once
// Handle_ReliableAck has matched its id. kResendMs is both the resend period and the step added to
// the elapsed count.
enum { ST_IDLE = 0, ST_WAITING = 1, ST_ACKED = 3, kResendMs = 100 };

// The counter is raised under gWakeLock before the notify. A writer that took the count before
// reading the session state then sees it changed, and its wait returns at once instead of sleeping
// through this wake.
void wakeWriters()
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    {
        std::lock_guard<std::mutex> l(lib.gWakeLock);
        ++lib.gWakeCount;
    }
    lib.gWake.notify_all();
}

// Peers below protocol 10 never take reliable writes. From 10 on, the device side and LAN sessions
// always do. A client on another path does only when the peer version is above 0x010D09FF.
bool supportsReliable(const ZoltSessionRecord &s)
{
    if (s.peer_protocol_version < 10) return false;
    return s.role != 0 || s.mode == ZOLT_MODE_LAN || s.peer_version > 0x010D09FFu;
}

// Protocol exactly 10 gets the short extension; above 10 gets the long one and the identity flag.
bool longForm(const ZoltSessionRecord &s) { return s.peer_protocol_version > 10; }

// Builds a reliable packet of the session (lock held) and advances the
// channel's sent count. Answers its length, or a negative code.
int build(ZoltSessionRecord &s, uint8_t channel, uint32_t id, uint8_t kind, const uint8_t *data, int length,
          uint8_t *msg, size_t size)
{
    // A bad or closed channel answers -1 before the path is checked.
    if (channel >= ZOLT_CHANNELS || !s.channel_on[channel]) return -1;
    if (s.current_socket < 0 || s.path_kind == ZOLT_PATH_NONE) return ZOLT_ER_SEND_FAILED;
    const bool lf = longForm(s);
    uint8_t body[ZOLT_RELIABLE_LONG_EXT + ZOLT_RELIABLE_MAX_WRITE];
    ZoltReliableExt e;
    e.packet_id = id;
    e.random_id = s.random_id.value;
    e.kind = kind;
    e.partial_mac = s.random_id.value2;
    int n = zolt_EncodeReliableExt(body, sizeof body, e, lf);
    if (length > 0) memcpy(body + n, data, (size_t)length);
    ZoltSessionWire w = zolt_SessionWire(s);
    w.secure = false;  // reliable packets are never enciphered
    w.id_kind = 1;     // and carry no identity extension
    // The header of a data message, then the extension and up to 1384
    // bytes: 1400 in all, more than an ordinary write carries.
    int hdr = zolt_EncodeDataMessage(msg, size, w, (uint16_t)s.sent_count[channel], channel, nullptr, 0);
    const int total = hdr + n + length;
    if (hdr < 0 || (size_t)total > size) return ZOLT_ER_INVALID_ARGUMENT;
    memcpy(msg + hdr, body, (size_t)(n + length));
    // The data-message header was encoded with no payload, so its length field at offset 4 is
    // rewritten to count the extension plus the data.
    cms::store_le16(msg + 4, (uint16_t)(n + length));
    msg[3] |= ZOLT_FLAG_RELIABLE | (lf ? ZOLT_FLAG_IDENTITY : 0);
    // The sent count moves only after a complete build, so a failed build leaves no gap in the
    // channel's numbering.
    s.sent_count[channel]++;
    return total;
}

// Only the address, socket and path kind are copied out under gSessionLock; the send itself runs
// after the lock is released.
int sendBuilt(int sid, uint8_t channel, uint32_t id, uint8_t kind, const uint8_t *data, int length)
{
    uint8_t msg[ZOLT_HEADER_SIZE + ZOLT_RELIABLE_LONG_EXT + ZOLT_RELIABLE_MAX_WRITE];
    ZoltSessionRecord to;
    int n;
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (!s) return ZOLT_ER_SESSION_ID_INVALID;
        n = build(*s, channel, id, kind, data, length, msg, sizeof msg);
        if (n < 0) return n;
        to.addr = s->addr;
        to.current_socket = s->current_socket;
        to.path_kind = s->path_kind;
    }
    return zolt_SendOnCurrentPath(to, msg, n);
}

void logPacket(const uint8_t *msg, const sockaddr_in *src, int sid)
{
    char ip[17];
    pelk_Net_AddrText(src, ip);
    LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG_RELIABLE_PACKET, from %s:%d, SIZE[%d] Session[%d] ChID[%d]\n", ip,
            src ? ntohs(src->sin_port) : 0, cms::load_le16(msg + 4), sid, msg[14]);
}

// A direct peer that answers from a new address is followed there.
void followPeer(int sid, const ZoltSessionRecord &s, const sockaddr_in *src, uint16_t type)
{
    const bool direct = type == MSG_P2P_PACKET_C2D || type == MSG_P2P_PACKET_D2C;
    if (src && direct && !zolt_SameAddr(s.addr, *src)) zolt_UpdateSendPathAddress(sid, src);
}

// The checks shared by the write and its abort (lock held): 0 or a code.
int checkChannel(int sid, uint8_t channel)
{
    int r = __Check_Session_Status(sid);
    if (r != 0) return r;
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!supportsReliable(*s)) return ZOLT_ER_RELIABLE_NOT_SUPPORTED;
    if (channel >= ZOLT_CHANNELS || !s->channel_on[channel]) return ZOLT_ER_CHANNEL_NOT_ON;
    return 0;
}

}  // namespace

// Pre-increment, so on a freshly reset record the first id of a channel is 1. An unknown session
// or channel answers 0.
uint32_t ZOLT_RELIABLE_get_packet_id(int sid, uint8_t channel)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || channel >= ZOLT_CHANNELS) return 0;
    return ++s->reliable_last_sent[channel];
}

int ZOLT_RELIABLE_send_packet(int sid, const uint8_t *data, int length, uint8_t channel, uint32_t id)
{
    return sendBuilt(sid, channel, id, ZOLT_RELIABLE_DATA, data, length);
}

int ZOLT_RELIABLE_send_packet_resp(int sid, uint8_t channel, uint32_t id)
{
    return sendBuilt(sid, channel, id, ZOLT_RELIABLE_ACK, nullptr, 0);
}

// Blocks until the peer acknowledges, the write is aborted, the session stops being connected, or
// the timeout passes; timeout 0 waits without limit. With timeout 250 it sends at 0, 100, 200 and
// 300 ms, with elapsed reaching 100, 200 and 300. At the fourth send 300 ≥ 250, so it returns
// ZOLT_ER_TIMEOUT.
int ZOLT_Session_Write_Reliable(int sid, const char *data, int length, unsigned char channel, unsigned int timeout_ms)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // The unsigned cast also turns a negative length into a rejection.
    if ((unsigned int)length > ZOLT_RELIABLE_MAX_WRITE) return ZOLT_ER_RELIABLE_TOO_LONG;
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    if (length > 0 && !data) return ZOLT_ER_INVALID_ARGUMENT;
    uint32_t id;
    {
        ZoltLockGuard g(lib.gSessionLock);
        int r = checkChannel(sid, channel);
        if (r != 0) return r;
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        // One write per channel waits at a time; a second caller gets BUSY instead of queueing.
        if (s->reliable_pending[channel] == ST_WAITING) return ZOLT_ER_RELIABLE_BUSY;
        // An abort flagged while no write waited is consumed by the next write, which returns
        // ABORTED without sending.
        if (s->reliable_aborted[channel]) {
            s->reliable_pending[channel] = ST_IDLE;
            s->reliable_aborted[channel] = 0;
            return ZOLT_ER_RELIABLE_ABORTED;
        }
        s->reliable_pending[channel] = ST_WAITING;
        // The id is taken under the same lock that marked the channel waiting. Handle_ReliableAck
        // compares against reliable_last_sent, so it can only match this write's id.
        id = ZOLT_RELIABLE_get_packet_id(sid, channel);
    }
    // Every way out sets the channel idle again.
    auto leave = [&](int code) {
        ZoltLockGuard g(lib.gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (s) {
            s->reliable_pending[channel] = ST_IDLE;
            if (code == ZOLT_ER_RELIABLE_ABORTED) s->reliable_aborted[channel] = 0;
        }
        return code;
    };
    using Clock = std::chrono::steady_clock;
    Clock::time_point next_send = Clock::now();
    uint64_t elapsed = 0;
    for (;;) {
        // The wake count is read before the state. Any wake that lands after the state read
        // changes the count, and the wait predicate then passes.
        uint64_t seen;
        {
            std::lock_guard<std::mutex> l(lib.gWakeLock);
            seen = lib.gWakeCount;
        }
        int state, session_state;
        {
            ZoltLockGuard g(lib.gSessionLock);
            ZoltSessionRecord *s = zolt_SessionAt(sid);
            // With the slot gone there is no record to reset, so it returns without leave.
            if (!s) return ZOLT_ER_RELIABLE_NOT_CONNECTED;
            if (s->reliable_aborted[channel]) return leave(ZOLT_ER_RELIABLE_ABORTED);
            state = s->reliable_pending[channel];
            session_state = s->state;
        }
        if (session_state != ZOLT_SESSION_CONNECTED) return leave(ZOLT_ER_RELIABLE_NOT_CONNECTED);
        // A channel found idle again, without the abort flag, is also reported as aborted.
        if (state == ST_IDLE) return leave(ZOLT_ER_RELIABLE_ABORTED);
        if (state == ST_ACKED) return leave(0);
        // next_send advances from its own previous value rather than from now. After a late wake
        // it can still lie in the past, and the next pass sends again immediately.
        if (Clock::now() >= next_send) {
            ZOLT_RELIABLE_send_packet(sid, reinterpret_cast<const uint8_t *>(data), length, channel, id);
            if (timeout_ms != 0 && elapsed >= timeout_ms) return leave(ZOLT_ER_TIMEOUT);
            if (timeout_ms != 0) elapsed += kResendMs;
            next_send += std::chrono::milliseconds(kResendMs);
        }
        std::unique_lock<std::mutex> l(lib.gWakeLock);
        lib.gWake.wait_until(l, next_send, [&] { return lib.gWakeCount != seen; });
    }
}

// Only raises the flag and wakes writers. The waiting writer clears it through leave; with no
// writer waiting, it stays set for the next write to consume.
int ZOLT_Session_Write_Reliable_Abort(int sid, unsigned char channel)
{
    if (!zolt_IsInitialized()) return ZOLT_ER_NOT_INITIALIZED;
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        int r = checkChannel(sid, channel);
        if (r != 0) return r;
        zolt_SessionAt(sid)->reliable_aborted[channel] = 1;
    }
    wakeWriters();
    return 0;
}

// Ids only have to grow: gaps are accepted. An id below the last delivered one is dropped without
// an acknowledgement. An equal id is not delivered again, but is acknowledged again in case the
// earlier acknowledgement was lost.
int Handle_ReliableData(uint8_t *msg, sockaddr_in *src, int sid)
{
    logPacket(msg, src, sid);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return -1;
    const uint16_t length = cms::load_le16(msg + 4);
    const uint8_t ch = msg[14];
    ZoltReliableExt e;
    // The extension must fit in what the header says arrived.
    int ext = zolt_DecodeReliableExt(msg + ZOLT_HEADER_SIZE, length, longForm(*s), e);
    if (ext < 0 || ch >= ZOLT_CHANNELS) {
        zolt_CountDrop();
        return -1;
    }
    const uint8_t *data = msg + ZOLT_HEADER_SIZE + ext;
    const uint16_t n = (uint16_t)(length - ext);
    const uint16_t type = cms::load_le16(msg + 8);
    if (e.packet_id < s->reliable_last_recv[ch]) {
        followPeer(sid, *s, src, type);
        return -4;
    }
    if (e.packet_id > s->reliable_last_recv[ch]) {
        if (ZoltRecvCallback cb = s->recv_cb[ch]) {
            // Delivery through a callback arms the channel's receive-idle check and resets the
            // silence count that the alive task uses for timeouts.
            s->recv_idle_armed[ch] = 1;
            zolt_ArmRecvIdle();
            s->silence = 0;
            cb(sid, ch, reinterpret_cast<char *>(const_cast<uint8_t *>(data)), n, 0);
        } else {
            // On -2 or -1 it returns before recording the id, so a resend of the same packet is
            // tried again.
            int r = __Fill_ReadBuf(sid, data, n, cms::load_le16(msg + 6), ch);
            if (r == -2) {
                LogFile(0, "  [_ZOLT_thread_UDPrecv] Alloc Buf failed CHID[%d]\n", ch);
                return -3;
            }
            if (r == -1) {
                LogFile(0, "  [_ZOLT_thread_UDPrecv] Channel not on[%d]\n", ch);
                return -2;
            }
        }
        s = zolt_SessionAt(sid);  // a callback may have closed the session
        if (!s) return -1;
        s->reliable_last_recv[ch] = e.packet_id;
    }
    // New ids and repeats of the last id both reach the acknowledgement.
    followPeer(sid, *s, src, type);
    ZOLT_RELIABLE_send_packet_resp(sid, ch, e.packet_id);
    return 0;
}

int Handle_ReliableAck(uint8_t *msg, sockaddr_in *src, int sid)
{
    logPacket(msg, src, sid);
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    const uint8_t ch = msg[14];
    ZoltReliableExt e;
    if (!s || ch >= ZOLT_CHANNELS ||
        zolt_DecodeReliableExt(msg + ZOLT_HEADER_SIZE, cms::load_le16(msg + 4), longForm(*s), e) < 0) {
        zolt_CountDrop();
        return -1;
    }
    // Acknowledgements at or below the last one taken are repeats and change nothing.
    if (e.packet_id <= s->reliable_last_acked[ch]) return 0;
    s->reliable_last_acked[ch] = e.packet_id;
    // Only the answer to the write now waiting ends it: a late answer to an
    // earlier write that gave up must not pass for this one.
    if (s->reliable_pending[ch] == ST_WAITING && e.packet_id == s->reliable_last_sent[ch]) {
        s->reliable_pending[ch] = ST_ACKED;
        wakeWriters();
    }
    return 0;
}
