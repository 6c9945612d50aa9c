// The device's side of the LAN search: answers to searches, the local
// connect request and its confirmation, and the re-answer task.

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include "byte_io.h"
#include "zolt_log_file.h"
#include "pelk_platform.h"
#include "zolt_dispatch.h"
#include "zolt_handlers.h"
#include "zolt_lan.h"
#include "zolt_lan_codec.h"
#include "zolt_locks.h"
#include "zolt_packet_header.h"
#include "zolt_punch.h"
#include "zolt_sock.h"
#include "zolt_state.h"

namespace {

// The device's answer slot for the long-form search: drawn on the first
// one, kept for the life of the process. A device answers one long-form
// search in 15, so that many devices do not answer every broadcast.
uint32_t gLanSearchRandom = 0;

uint32_t repeatDelay() { return pelk_platform_SecureRandom32() % 6; }

// The device session of a local connect, by its full identity.
int findDeviceSession(const ZoltRandomID &id)
{
    for (int i = 0; i < gSessionNum; ++i) {
        const ZoltSessionRecord &s = gSessionInfo[i];
        if (s.state != ZOLT_SESSION_FREE && s.role == 1 && RandomIDCompare(&s.random_id, &id)) return i;
    }
    return -1;
}

bool isOwnUid(const char *uid) { return gMyUID[0] != '\0' && memcmp(uid, gMyUID, 20) == 0; }

void connectSession(int sid, ZoltSessionRecord &s, int sock, const sockaddr_in *src)
{
    if (s.state == ZOLT_SESSION_RESERVED) s.state = ZOLT_SESSION_CONNECTED;
    _SetSendPath(ZOLT_PATH_LAN, sid, sock, src);
    s.connect.lan_state = ZOLT_LAN_CONNECTED;
}

void acceptRequest(const uint8_t *msg, const ZoltLanSearchMsg &m, const ZoltRandomID &id, const sockaddr_in *src)
{
    gbClientRequestSecureSession = cms::load_le16(msg + 6);
    int sid = findDeviceSession(id);
    if (sid < 0) {
        sid = __Get_Free_Session();
        if (sid < 0) {
            LogFile(0, "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH3 exceed max session RadomID[%u]\n", id.value);
            _ZOLT_Send_Search_R(src, &id, ZOLT_LAN_RESULT_FULL);
            return;
        }
        ZoltSessionRecord &s = gSessionInfo[sid];
        s.connect.start_ms = pelk_platform_NowMs();
        s.mode = ZOLT_MODE_LAN;
        s.relay_session_id = 0;
        memcpy(s.uid, m.uid, 20);
        s.uid[20] = '\0';
        uint8_t ch = msg[14];
        if (ch < ZOLT_CHANNELS) s.sent_count[ch] = s.recv_count[ch] = 0;
        s.peer_protocol_version = msg[2];
        s.role = 1;
        s.partial_allowed = (msg[3] >> 1) & 1;
        s.peer_version = m.version;
        RandomIDValueUpdate(&s.random_id, 0, id.value, id.value2);
        s.path_addr[ZOLT_PATH_LAN] = *src;
        s.connect.lan_state = ZOLT_LAN_ACCEPTED;
        s.peer_security_mode = msg[6];
        s.security_recorded = 1;
        _ZOLT_Send_Search_R(src, &id, ZOLT_LAN_RESULT_ACCEPT);
        AddLanSearchPrecheckRTask(sid);
        return;
    }
    ZoltSessionRecord &s = gSessionInfo[sid];
    if (s.state == ZOLT_SESSION_REMOTE_CLOSED || s.state == ZOLT_SESSION_TIMED_OUT) {
        LogFile(0,
                "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH3 session is clode by remote or timeout "
                "RadomID[%u]\n",
                id.value);
    } else if (s.connect.lan_state == ZOLT_LAN_ACCEPTED) {
        _ZOLT_Send_Search_R(src, &id, ZOLT_LAN_RESULT_ACCEPT);
        AddSendLANSearch(nullptr, &id, ZOLT_LAN_RESULT_ACCEPT, src, (int)repeatDelay(), 1, 0);
    }
}

void confirm(const ZoltLanSearchMsg &m, const ZoltRandomID &id, const sockaddr_in *src, int sock)
{
    char ip[17];
    zolt_AddrText(src, ip);
    if (!isOwnUid(m.uid)) {
        LogFile(0, "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH3, from %s:%d UID[%.20s] MyUID[%.20s] reject \n", ip,
                ntohs(src->sin_port), m.uid, gMyUID);
        return;
    }
    int sid = findDeviceSession(id);
    if (sid < 0) {
        LogFile(0, "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH3 LAN_SEARCH_CONNECT RandomID[%u] not found\n",
                id.value);
        return;
    }
    ZoltSessionRecord &s = gSessionInfo[sid];
    if (s.state == ZOLT_SESSION_REMOTE_CLOSED || s.state == ZOLT_SESSION_TIMED_OUT) {
        LogFile(0,
                "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH3, from %s:%d bFlag[%u] already timeout or "
                "closed by remote \n",
                ip, ntohs(src->sin_port), s.state);
    } else if (s.connect.lan_state == ZOLT_LAN_CONNECTED) {
        LogFile(0, "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH3 is connected RadomID[%u]\n", id.value);
    } else {
        connectSession(sid, s, sock, src);
    }
}

int LanSearchPrecheckRTaskCB(PelkTaskEntry *task, uint32_t, uint16_t, void *arg, int expired)
{
    int sid = (int)(intptr_t)arg;
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || s->state == ZOLT_SESSION_FREE || s->role != 1 || !zolt_SessionOwnsTask(s, task)) {
        zolt_SessionTaskEnd(sid, task);
        return 0;
    }
    if (expired) {
        // The task manager frees the task after this run: off the list.
        SessionTaskDeleteNode(&s->tasks, task, 0);
        if (s->connect.lan_state != ZOLT_LAN_CONNECTED) {
            s->connect.lan_state = ZOLT_LAN_ENDED;
            if (s->state == ZOLT_SESSION_RESERVED) {
                // Nobody confirmed: give the slot back.
                SessionTaskCleanAllNodes(&s->tasks);
                _ReleaseSession(s);
            }
        }
        return 0;
    }
    if (s->connect.lan_state == ZOLT_LAN_CONNECTED) {
        zolt_SessionTaskEnd(sid, task);
        return 0;
    }
    _ZOLT_Send_Search_R(&s->path_addr[ZOLT_PATH_LAN], &s->random_id, ZOLT_LAN_RESULT_ACCEPT);
    return 0;
}

}  // namespace

void zolt_LanDeviceHandleSearch(const uint8_t *msg, const uint8_t *payload, uint16_t len, uint16_t type,
                                const sockaddr_in *src, int sock)
{
    char ip[17];
    zolt_AddrText(src, ip);
    if (type == MSG_LAN_SEARCH && len < ZOLT_LAN_SEARCH_LEN) {
        LogFile(0, "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH, from %s:%d\n", ip, ntohs(src->sin_port));
        ZoltLanAnswerMsg a;
        memcpy(a.uid, gMyUID, sizeof a.uid);
        a.seen = *src;
        strncpy(a.name, gDeviceName, sizeof a.name - 1);
        uint8_t buf[ZOLT_HEADER_SIZE + ZOLT_LAN_ANSWER_SHORT_LEN];
        int n = zolt_EncodeLanAnswer(buf, sizeof buf, a, ZOLT_LAN_ANSWER_SHORT_LEN, 0);
        sockaddr_in to = *src;
        if (n > 0) zolt_SendMessage(gP2PSocket.load(), buf, n, &to, 0, 0);
        // A local client that found the device so asks it to knock back.
        zolt_ArrangeLanPeer(src);
        return;
    }
    ZoltLanSearchMsg m;
    if (zolt_DecodeLanSearch(payload, len, type, msg[15], m) != 0) return;
    ZoltRandomID id{};
    RandomIDValueUpdate(&id, 0, m.random_id, m.partial_mac);
    LogFile(0, "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH3, from %s:%d RandomID[%u] Flag[%u]\n", ip,
            ntohs(src->sin_port), m.random_id, m.connect_flag);
    switch (m.connect_flag) {
    case ZOLT_LAN_FLAG_SEARCH:
        _ZOLT_Send_Search_R(src, &id, ZOLT_LAN_RESULT_SEARCH);
        AddSendLANSearch(nullptr, &id, ZOLT_LAN_RESULT_SEARCH, src, (int)repeatDelay(), 1, 0);
        break;
    case ZOLT_LAN_FLAG_CONNECT:
        if (gbDeviceRole && isOwnUid(m.uid)) acceptRequest(msg, m, id, src);
        break;
    case ZOLT_LAN_FLAG_CONFIRM:
        if (gbDeviceRole) confirm(m, id, src, sock);
        break;
    default: break;
    }
}

void Handle_LanSearch(const ZoltMessage &m)
{
    zolt_LanDeviceHandleSearch(m.msg, m.payload, m.h.length, MSG_LAN_SEARCH, m.src, m.sock);
}

void Handle_LanSearch3(const ZoltMessage &m)
{
    if (m.h.length < ZOLT_LAN_SEARCH3_LEN) return;
    if (gLanSearchRandom == 0) gLanSearchRandom = 1 + pelk_platform_SecureRandom32() % 15;
    ZoltLanSearchMsg s;
    if (zolt_DecodeLanSearch(m.payload, m.h.length, MSG_LAN_SEARCH3, m.h.extra, s) != 0) return;
    if (s.bcast_index != gLanSearchRandom) return;
    zolt_LanDeviceHandleSearch(m.msg, m.payload, m.h.length, MSG_LAN_SEARCH3, m.src, m.sock);
}

void AddLanSearchPrecheckRTask(int sid)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    PelkTaskEntry *t = pelk_TaskMng_Create(ZOLT_LAN_REANSWER_PERIOD_MS, ZOLT_LAN_REANSWER_LIFETIME_MS, 0,
                                           LanSearchPrecheckRTaskCB, (void *)(intptr_t)sid);
    if (!t) {
        LogFile(0, "[%s] pelk_TaskMng_Create failed\n", "AddLanSearchPrecheckRTask");
        return;
    }
    SessionTaskAddNode(&s->tasks, ZOLT_TASK_LAN_SEARCH, t);
}

void _ZOLT_LAN_Connection_Check(int sid, int sock, const sockaddr_in *src, const ZoltRandomID *id)
{
    ZoltLockGuard g(gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || s->state != ZOLT_SESSION_RESERVED) return;
    if (s->connect.lan_state == ZOLT_LAN_ACCEPTED)
        connectSession(sid, *s, sock, src);
    else
        LogFile(0, "@  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH3 is connected RadomID[%u]\n", id ? id->value : 0u);
}

void zolt_SessionTaskEnd(int sid, PelkTaskEntry *task)
{
    ZoltLockGuard g(gSessionLock);
    if (ZoltSessionRecord *s = zolt_SessionAt(sid)) SessionTaskDeleteNode(&s->tasks, task, 0);
    pelk_TaskMng_Delete(task);
}

ZoltSessionRecord *zolt_TaskSession(int sid, PelkTaskEntry *task)
{
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || s->state == ZOLT_SESSION_FREE || !zolt_SessionOwnsTask(s, task)) {
        zolt_SessionTaskEnd(sid, task);
        return nullptr;
    }
    return s;
}

bool zolt_SessionOwnsTask(ZoltSessionRecord *s, PelkTaskEntry *task) { return SessionTaskHasNode(&s->tasks, task); }
