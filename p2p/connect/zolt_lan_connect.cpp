// The client's side of the LAN search answers: they go into the running
// searches, and a connect's own answers go to its engine (the local
// connect of connect_lan.cpp).

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include "byte_io.h"
#include "zolt_log_file.h"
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
    // The identity is built the same way zolt_LanAnswerOf builds an answer's id, so a session and
    // an answer with equal random_id and partial_mac compare equal.
    ZoltRandomID id{};
    RandomIDValueUpdate(&id, 0, random_id, partial_mac);
    for (int i = 0; i < zolt_ClassicLib().gSessionNum; ++i) {
        const ZoltSessionRecord &s = zolt_ClassicLib().gSessionInfo[i];
        // Only slots in use with role 0 (the client side of a connect) match, and the first match
        // wins. No lock is taken here; zolt_LanConnectSearching takes gSessionLock before calling
        // it.
        if (s.state != ZOLT_SESSION_FREE && s.role == 0 && RandomIDCompare(&s.random_id, &id)) return i;
    }
    return -1;
}

// An answer that no search and no connect asked for is dropped: its lines,
// which anyone can make, come at the drop log's rate.
void ZOLT_Handler_MSG_LAN_SEARCH_R_3(const ZoltMessage &m, const ZoltLanAnswerMsg &a)
{
    // This value is only logged below and does not decide the routing.
    const int searching = zolt_LanBlockingSearchRunning();
    // The running searches see every answer first. When one of them takes it, sid stays -1 and the
    // handler returns after the log line, so a search answer never reaches a connect's engine.
    const bool searched = p2plan::on_answer(zolt_ClassicLan(), zolt_LanAnswerOf(a), zolt_LanPeer(m.src));
    const int sid = searched ? -1 : findClientSession(a.random_id, a.partial_mac);
    if (!searched && sid < 0) {
        zolt_LogDrop("  [ZOLT_Handler_MSG_LAN_SEARCH_R_3] cannot find UID[%.20s] RandomID[%u]\n", a.uid, a.random_id);
        return;
    }
    // Only answers that a search or a connect took reach this log; the rest went to the
    // rate-limited drop log.
    LogFile(0,
            "  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH_R_3, UID[%.20s], gbOnlyDoSearchDevice[%d] "
            "Result[%d] RandomID[%u]\n",
            a.uid, searching, (int)a.result, a.random_id);
    if (searched) return;
    // The identity matched, but the 20-byte UID must match as well. An answer for another device
    // with an equal identity is logged and goes no further.
    if (strncmp(zolt_ClassicLib().gSessionInfo[sid].uid, a.uid, 20) != 0) {
        LogFile(0, " [ZOLT_Handler_MSG_LAN_SEARCH_R_3] UID %.20s %.20s is not the same\n",
                zolt_ClassicLib().gSessionInfo[sid].uid, a.uid);
        return;
    }
    // The driver runs the lambda for slot sid at the current time, and the engine gets the
    // answer's result and version.
    p2pconn::driver_record_input<ZoltSessionRecord>(zolt_ClassicConnect().driver, sid, pelk_platform_NowMs(),
                                                    [&](p2pconn::Engine &e, uint32_t now, ZoltSessionRecord &s) {
                                                        p2pconn::engine_on_lan_answer(e, now, zolt_Arrival(m, s),
                                                                                      a.result, a.version);
                                                    });
}

// This is the short form (current is 0). It carries no identity, so the connect is found by UID
// among the reserved slots.
void ZOLT_Handler_MSG_LAN_SEARCH_R_1(const ZoltMessage &m, const ZoltLanAnswerMsg &a)
{
    const int searching = zolt_LanBlockingSearchRunning();
    const bool searched = p2plan::on_answer(zolt_ClassicLan(), zolt_LanAnswerOf(a), zolt_LanPeer(m.src));
    // The wire UID is 20 bytes and may have no terminator, so it is copied into a 21-byte buffer
    // and terminated before the lookup.
    char uid[21];
    memcpy(uid, a.uid, 20);
    uid[20] = '\0';
    // __Search_OnConnectSessionByUID takes gSessionLock itself.
    const int sid = searched ? -1 : __Search_OnConnectSessionByUID(uid);
    if (!searched && sid < 0) {
        zolt_LogDrop("  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH_R, UID[%.20s], SID < 0\n", a.uid);
        return;
    }
    LogFile(0, "  [_ZOLT_thread_UDPrecv] MSG=MSG_LAN_SEARCH_R, UID[%.20s], gbOnlyDoSearchDevice[%d]\n", a.uid,
            searching);
    if (searched) return;
    p2pconn::driver_record_input<ZoltSessionRecord>(zolt_ClassicConnect().driver, sid, pelk_platform_NowMs(),
                                                    [&](p2pconn::Engine &e, uint32_t now, ZoltSessionRecord &s) {
                                                        // A short answer gives the engine only the address
                                                        // the device saw.
                                                        p2pconn::engine_on_lan_short_answer(e, now, zolt_Arrival(m, s),
                                                                                            a.seen);
                                                    });
}

}  // namespace

p2plan::Answer zolt_LanAnswerOf(const ZoltLanAnswerMsg &m)
{
    p2plan::Answer a{};
    // short_form is the inverse of current. For example, current = 1 gives a long answer with an
    // identity.
    a.short_form = !m.current;
    memcpy(a.uid, m.uid, sizeof a.uid);
    a.has_name = m.has_name;
    // This breaks the build if the two name fields ever differ in size, which keeps the memcpy in
    // bounds.
    static_assert(sizeof a.name == sizeof m.name, "the name field");
    memcpy(a.name, m.name, sizeof a.name);
    a.version = m.version;
    RandomIDValueUpdate(&a.id, 0, m.random_id, m.partial_mac);
    a.result = m.result;
    return a;
}

bool zolt_LanConnectSearching(const ZoltRandomID &id)
{
    // The lock covers both the lookup and the read of lan_state, so the slot cannot change between
    // them.
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    int sid = findClientSession(id.value, id.value2);
    if (sid < 0) return false;
    const int st = zolt_ClassicLib().gSessionInfo[sid].connect.lan_state;
    // The result is true only while the connect's LAN step is searching or knocking; a missing
    // session gives false.
    return st == ZOLT_LAN_SEARCHING || st == ZOLT_LAN_KNOCKING;
}

void Handle_LanSearchR(const ZoltMessage &m)
{
    ZoltLanAnswerMsg a;
    // A payload that fails to decode, bounded by the header length, is dropped without a log line.
    if (zolt_DecodeLanAnswer(m.payload, m.h.length, a) != 0) return;
    if (a.current)
        ZOLT_Handler_MSG_LAN_SEARCH_R_3(m, a);
    else
        ZOLT_Handler_MSG_LAN_SEARCH_R_1(m, a);
}

int __Search_OnConnectSessionByUID(const char *uid)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // A null UID returns -1 before the lock is taken.
    if (!uid) return -1;
    ZoltLockGuard g(lib.gSessionLock);
    for (int i = 0; i < lib.gSessionNum; ++i) {
        const ZoltSessionRecord &s = lib.gSessionInfo[i];
        // Only reserved slots match, whatever their role. The UID is compared on at most 20 bytes,
        // and the first match wins.
        if (s.state == ZOLT_SESSION_RESERVED && strncmp(s.uid, uid, 20) == 0) return i;
    }
    return -1;
}
