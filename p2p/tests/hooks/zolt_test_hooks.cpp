/*
 * Reaches into the library's state for tests. It lists a login server, turns a free slot into a
 * connected local-network session, observes dispatched messages, sends on the P2P socket and
 * shortens server steps. The observer is held in an atomic, and forward, installed in the
 * dispatcher, repacks each message as a ZoltTestMessage for it.
 */
#include "zolt_test_hooks.h"

#include <string.h>

#include <atomic>

#include "kestrix.h"
#include "zolt_connect.h"
#include "zolt_dispatch.h"
#include "zolt_locks.h"
#include "zolt_server_msg.h"
#include "zolt_servers.h"
#include "zolt_session_io.h"
#include "zolt_sock.h"
#include "zolt_state.h"

namespace {

// Null means no observer.
std::atomic<ZoltTestObserver> gObserver{nullptr};

void forward(const ZoltMessage &m)
{
    // Loaded once, so a concurrent reset to null cannot be called.
    if (ZoltTestObserver fn = gObserver.load())
        fn(ZoltTestMessage{m.h.type, m.h.flags, m.h.length, m.payload, m.src, m.stream});
}

}  // namespace

// The UID fills the record's start, up to 20 bytes. Ids 7, 8 and 9 are stored little-endian at
// offsets 68, 70 and 72; id 7 gives bytes 7 and 0.
void zolt_test_ListLoginServer(const char *uid, const sockaddr_in *server)
{
    uint8_t record[ZOLT_DEVICE_RECORD_SIZE] = {};
    memcpy(record, uid, strnlen(uid, 20));
    const uint16_t ids[3] = {7, 8, 9};
    for (int k = 0; k < 3; ++k) {
        record[68 + 2 * k] = (uint8_t)ids[k];
        record[69 + 2 * k] = (uint8_t)(ids[k] >> 8);
    }
    __Update_DeviceInfo(record);
    // Passes a count of 1 with the one server address.
    __Update_VPGServerList(ids, 1, server);
}

int zolt_test_AdoptSession(const sockaddr_in *peer, int role, uint32_t random_id, uint32_t partial_mac)
{
    if (!zolt_IsInitialized()) return ZOLT_ER_NOT_INITIALIZED;
    if (!peer) return ZOLT_ER_INVALID_ARGUMENT;
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r != 0) return r;
    int sid = __Get_Free_Session();
    if (sid < 0) return ZOLT_ER_NO_FREE_SESSION;
    // The slot is filled under the session lock.
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    s->state = ZOLT_SESSION_CONNECTED;
    s->role = (uint8_t)role;
    s->mode = ZOLT_MODE_LAN;
    // A zero partial_mac selects the short kind, with a MAC of 0.
    if (partial_mac)
        RandomIDValueUpdate(&s->random_id, 0, random_id, partial_mac);
    else
        RandomIDValueUpdate(&s->random_id, 1, random_id, 0);
    s->partial_allowed = 1;
    _SetSendPath(ZOLT_PATH_LAN, sid, zolt_ClassicLib().gP2PSocket.load(), peer);
    // A client's slot takes its connect's messages (punches, knocks).
    if (role == 0 && !s->connect.ops)
        p2pconn::driver_wire(zolt_ClassicConnect().driver, sid, s->connect, s->uid, s->random_id, s->parallel != 0, 0);
    return sid;
}

// The dispatcher gets forward only while an observer is set.
void zolt_test_SetObserver(ZoltTestObserver fn)
{
    gObserver = fn;
    zolt_SetDispatchObserver(fn ? forward : nullptr);
}

int zolt_test_P2PSend(uint8_t *msg, int length, sockaddr_in *to)
{
    return zolt_SendMessage(zolt_ClassicLib().gP2PSocket.load(), msg, length, to, 0, 0);
}

void zolt_test_P2PBroadcast(uint8_t *msg, int length, uint16_t port)
{
    Broadcast_Message_By_Netmask(zolt_ClassicLib().gP2PSocket.load(), msg, length, port);
}

uint16_t zolt_test_LocalPort(void) { return zolt_ClassicLib().gLocalUdpPort.load(); }

// 0 restores the built-in step length.
void zolt_test_SetServerStepMs(uint32_t ms) { zolt_ClassicLib().gServerStepOverrideMs = ms; }
