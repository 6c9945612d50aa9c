// The client's local connect: broadcast a search for the UID with the
// session's identity, take the device's acceptance, confirm, and use the
// local path. Also files search answers into the running searches.

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include "byte_io.h"
#include "pelk_log.h"
#include "pelk_platform.h"
#include "zolt_connect.h"
#include "zolt_handlers.h"
#include "zolt_lan.h"
#include "zolt_lan_codec.h"
#include "zolt_locks.h"
#include "zolt_network.h"
#include "zolt_packet_header.h"
#include "zolt_state.h"

namespace {

// The client session of a local connect, by its full identity.
int findClientSession(uint32_t random_id, uint32_t partial_mac)
{
    ZoltRandomID id{};
    RandomIDValueUpdate(&id, 0, random_id, partial_mac);
    for (int i = 0; i < gSessionNum; ++i) {
        const ZoltSessionRecord &s = gSessionInfo[i];
        if (s.state != ZOLT_SESSION_FREE && s.role == 0 && RandomIDCompare(&s.random_id, &id)) return i;
    }
    return -1;
}

bool lanTimeoutReached(const ZoltSessionRecord &s)
{
    int32_t t = (int32_t)gnLANConnectionTimeout.load();
    uint32_t limit = t > 0 ? (uint32_t)t : (uint32_t)ZOLT_LAN_SEQUENTIAL_TIMEOUT_MS;
    return s.connect.lan_elapsed_ms >= limit;
}

int LanSearchTaskCB(PelkTaskEntry *task, uint32_t period, uint16_t, void *arg, int expired)
{
    int sid = (int)(intptr_t)arg;
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || s->state == ZOLT_SESSION_FREE || s->role != 0 || !zolt_SessionOwnsTask(s, task)) {
        zolt_SessionTaskEnd(sid, task);
        return 0;
    }
    ZoltConnectState &c = s->connect;
    if (expired) {
        // The task manager frees the task after this run: off the list.
        SessionTaskDeleteNode(&s->tasks, task, 0);
        if (c.lan_state != ZOLT_LAN_CONNECTED) c.lan_state = ZOLT_LAN_ENDED;
        return 0;
    }
    c.lan_elapsed_ms += period;
    if (c.strategy == ZOLT_STRATEGY_SEQUENTIAL &&
        (c.eUDPPreConnectState == UDP_PRECHECK_ANSWERED || c.eTCPConnectState == TCP_PRECHECK_R_RECIEVED) &&
        c.lan_state == ZOLT_LAN_SEARCHING && lanTimeoutReached(*s)) {
        c.lan_state = ZOLT_LAN_ENDED;
        zolt_SessionTaskEnd(sid, task);
        return 0;
    }
    if (c.lan_state == ZOLT_LAN_SEARCHING || c.lan_state == ZOLT_LAN_KNOCKING) {
        _ZOLT_Send_Search(0, s->uid, &s->random_id, ZOLT_LAN_FLAG_CONNECT, nullptr, 0);
        AddSendLANSearch(s->uid, &s->random_id, ZOLT_LAN_FLAG_CONNECT, nullptr,
                         (int)(pelk_platform_SecureRandom32() % 6), 0, 0);
    } else if (c.lan_state == ZOLT_LAN_CONNECTED) {
        zolt_SessionTaskEnd(sid, task);
    }
    return 0;
}

void refuse(const ZoltSessionRecord &s)
{
    LogFile(0, "  [ZOLT_Handler_MSG_LAN_SEARCH_R_3] LAN connect status wrong [%d]-[%d]\n", s.state,
            s.connect.lan_state);
}

void ZOLT_Handler_MSG_LAN_SEARCH_R_3(const uint8_t *msg, const ZoltLanAnswerMsg &a, const sockaddr_in *src, int sock)
{
    LogFile(0,
            "  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH_R_3, UID[%.20s], gbOnlyDoSearchDevice[%d] "
            "Result[%d] RandomID[%u]\n",
            a.uid, zolt_LanBlockingSearchRunning(), (int)a.result, a.random_id);
    if (a.result == ZOLT_LAN_RESULT_SEARCH && zolt_LanSearchCollecting()) {
        UpdateLanSearchInfoList(a.uid, src, a.name);
        if (zolt_LanBlockingSearchRunning()) return;
    }
    int sid = findClientSession(a.random_id, a.partial_mac);
    if (sid < 0) {
        LogFile(0, "  [ZOLT_Handler_MSG_LAN_SEARCH_R_3] cannot find UID[%.20s] RandomID[%u]\n", a.uid, a.random_id);
        return;
    }
    ZoltSessionRecord &s = gSessionInfo[sid];
    ZoltConnectState &c = s.connect;
    if (strncmp(s.uid, a.uid, 20) != 0) {
        LogFile(0, " [ZOLT_Handler_MSG_LAN_SEARCH_R_3] UID %.20s %.20s is not the same\n", s.uid, a.uid);
        return;
    }
    if (a.result == ZOLT_LAN_RESULT_FULL) {
        if (c.lan_state == ZOLT_LAN_SEARCHING) {
            s.peer_protocol_version = msg[2];
            c.device_refused = 1;
        } else {
            refuse(s);
        }
        return;
    }
    if (a.result != ZOLT_LAN_RESULT_ACCEPT) return;
    // A connected session still takes repeated acceptances, so that a lost
    // confirmation is sent again.
    if (c.lan_state == ZOLT_LAN_ENDED || c.lan_state == ZOLT_LAN_IDLE || c.lan_state == ZOLT_LAN_OFF) {
        refuse(s);
        return;
    }
    if (c.strategy == ZOLT_STRATEGY_SEQUENTIAL) {
        if (c.lan_state != ZOLT_LAN_CONNECTED && (s.state != ZOLT_SESSION_RESERVED || c.bFlagOnConnect != 1)) return;
    } else if (s.state == ZOLT_SESSION_REMOTE_CLOSED || s.state == ZOLT_SESSION_TIMED_OUT) {
        return;
    }
    if (msg[11] & 0x02) {
        LogFile(0, "MSG_LAN_SEARCH_R_3 pheader->Flag[%X] != [%X], res[%X]\n", (unsigned)cms::load_le16(msg + 10),
                0x200u, (unsigned)a.result);
        c.device_refused = 1;
        s.peer_protocol_version = msg[2];
        return;
    }
    _ZOLT_Send_Search(0, s.uid, &s.random_id, ZOLT_LAN_FLAG_CONFIRM, src, 0);
    if (c.lan_state != ZOLT_LAN_CONNECTED && s.state == ZOLT_SESSION_RESERVED) {
        s.rtt_ms = pelk_platform_NowMs() - c.start_ms;
        s.state = ZOLT_SESSION_CONNECTED;
        if (IsPrivateIP(src->sin_addr.s_addr)) s.mode = ZOLT_MODE_LAN;
        memcpy(s.uid, a.uid, 20);
        s.uid[20] = '\0';
        uint8_t ch = msg[14];
        if (ch < ZOLT_CHANNELS) s.sent_count[ch] = s.recv_count[ch] = 0;
        s.peer_protocol_version = msg[2];
        s.role = 0;
        s.partial_allowed = (msg[3] >> 1) & 1;
        s.peer_version = a.version;
        s.peer_security_mode = msg[6];
        gDeviceSecureMode = cms::load_le16(msg + 6);
        _SetSendPath(ZOLT_PATH_LAN, sid, sock, src);
        c.lan_state = ZOLT_LAN_CONNECTED;
        SendConnectResult(sid, 0, ZOLT_MODE_LAN, nullptr, 0);
    } else if (c.lan_state == ZOLT_LAN_CONNECTED) {
        LogFile(0, "  [ZOLT_Handler_MSG_LAN_SEARCH_R_3] LAN connect resend connect message RandomID[%u]\n",
                a.random_id);
    }
}

void ZOLT_Handler_MSG_LAN_SEARCH_R_1(const ZoltLanAnswerMsg &a, const sockaddr_in *src)
{
    LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH_R, UID[%.20s], gbOnlyDoSearchDevice[%d]\n", a.uid,
            zolt_LanBlockingSearchRunning());
    if (zolt_LanSearchCollecting()) {
        UpdateLanSearchInfoList(a.uid, src, a.has_name ? a.name : " ");
        if (zolt_LanBlockingSearchRunning()) return;
    }
    char uid[21];
    memcpy(uid, a.uid, 20);
    uid[20] = '\0';
    int sid = __Search_OnConnectSessionByUID(uid);
    if (sid < 0) {
        LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH_R, SID < 0\n");
        return;
    }
    ZoltSessionRecord &s = gSessionInfo[sid];
    if (s.state != ZOLT_SESSION_RESERVED || s.connect.lan_state == ZOLT_LAN_ENDED) return;
    // An older device: continue with a short identity and knock at it.
    RandomIDValueUpdate(&s.random_id, 1, s.random_id.value, 0);
    if (s.connect.lan_state == ZOLT_LAN_SEARCHING) s.connect.lan_state = ZOLT_LAN_KNOCKING;
    char ip[17];
    zolt_AddrText(&a.seen, ip);
    LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH_R, My IP:Port = %s:%d\n", ip, ntohs(a.seen.sin_port));
    zolt_StartLanKnock(sid, src, &a.seen);
}

}  // namespace

bool zolt_LanConnectSearching(const ZoltRandomID &id)
{
    ZoltLockGuard g(gSessionLock);
    int sid = findClientSession(id.value, id.value2);
    if (sid < 0) return false;
    const int st = gSessionInfo[sid].connect.lan_state;
    return st == ZOLT_LAN_SEARCHING || st == ZOLT_LAN_KNOCKING;
}

void zolt_LanClientHandleAnswer(const uint8_t *msg, const uint8_t *payload, uint16_t len, const sockaddr_in *src,
                                int sock)
{
    ZoltLanAnswerMsg a;
    if (zolt_DecodeLanAnswer(payload, len, a) != 0) return;
    if (a.current)
        ZOLT_Handler_MSG_LAN_SEARCH_R_3(msg, a, src, sock);
    else
        ZOLT_Handler_MSG_LAN_SEARCH_R_1(a, src);
}

void Handle_LanSearchR(const ZoltMessage &m)
{
    zolt_LanClientHandleAnswer(m.msg, m.payload, m.h.length, m.src, m.sock);
}

void AddLanSearchTask(int sid)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    int32_t timeout = (int32_t)gnLANConnectionTimeout.load();
    if (timeout == 0) {
        s->connect.lan_state = ZOLT_LAN_OFF;
        return;
    }
    LogFile(0, "Add Lan search task!\n");
    s->connect.lan_state = ZOLT_LAN_SEARCHING;
    uint32_t lifetime = timeout > 0 ? (uint32_t)timeout : (uint32_t)ZOLT_LAN_TASK_DEFAULT_LIFETIME_MS;
    PelkTaskEntry *t =
        pelk_TaskMng_Create(ZOLT_LAN_TASK_PERIOD_MS, lifetime, 0, LanSearchTaskCB, (void *)(intptr_t)sid);
    if (!t) {
        LogFile(0, "[%s] pelk_TaskMng_Create failed\n", "AddLanSearchTask");
        s->connect.lan_state = ZOLT_LAN_ENDED;  // the connect must not wait for it
        return;
    }
    SessionTaskAddNode(&s->tasks, ZOLT_TASK_LAN_SEARCH, t);
}

int __Search_OnConnectSessionByUID(const char *uid)
{
    if (!uid) return -1;
    ZoltLockGuard g(gSessionLock);
    for (int i = 0; i < gSessionNum; ++i) {
        const ZoltSessionRecord &s = gSessionInfo[i];
        if (s.state == ZOLT_SESSION_RESERVED && strncmp(s.uid, uid, 20) == 0) return i;
    }
    return -1;
}
