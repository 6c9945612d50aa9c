/*
 * Test-only hooks that reach into the library's state to set up situations without going through a
 * real connect or login. A session is adopted by reserving a free record under the session lock,
 * filling its peer fields, marking it connected and then giving it a send path. Other hooks set
 * the library's UID, device name and second length, add masters, or list a login server through
 * the same update calls a master's answer would use. Most of them need the library initialized,
 * and the session and port hooks open the P2P socket first.
 */
#include "zt2_test_hooks.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "byte_io.h"
#include "tconn_manager.h"
#include "zolt_device.h"
#include "zolt_library_state.h"
#include "zolt_masters.h"
#include "zolt_receive.h"
#include "zolt_server_lists.h"
#include "zolt_sessions.h"

int zt2_test_AdoptSession(const ZoltTestSession &t)
{
    if (ZOLT_OpenUDP_P2PSocket() != 0) return ZOLT_ER_SOCKET_FAILED;
    ZoltSessionGuard g;
    int sid = __Get_Free_Session();
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s) return -18;
    // At most 20 bytes of the UID are copied, with no terminator.
    memcpy(s->h.uid, t.uid, strnlen(t.uid, 20));
    s->h.role = t.role;
    if (t.two_words)
        RandomIDValueUpdate(&s->h.random_id, 0, t.w0, t.w1);
    else
        RandomIDValueUpdate(&s->h.random_id, 1, t.w0, 0);
    s->peer_header_version = t.peer_version;
    s->peer_lib_version = t.peer_lib_version;
    // Reliable transfer is assumed only when the peer's header version is above 9.
    s->reliable_support = t.peer_version > 9;
    s->relay_sid = t.relay_sid;
    s->partial_allowed = 1;
    s->conn_mode = t.path == 0 ? ZOLT_MODE_LAN : t.path == 1 ? ZOLT_MODE_P2P : ZOLT_MODE_RELAY;
    // The state is set and the listener woken before the send path exists, all under the session
    // lock.
    s->h.state = ZOLT_STATE_CONNECTED;
    zolt_WakeListen();
    s->reported = 1;
    // The address as the dual-stack P2P socket reports its senders.
    char host[64];
    struct in_addr v4;
    snprintf(host, sizeof host, inet_pton(AF_INET, t.peer_host, &v4) == 1 ? "::ffff:%s" : "%s", t.peer_host);
    _SetSendPath(t.path, sid, zolt2_Lib().gP2PConn, host, htons(t.peer_port));
    // ZOLT_ER_NO_PATH when _SetSendPath did not take the path asked for, and -18 above when no
    // record was free.
    return s->send_path == t.path ? sid : ZOLT_ER_NO_PATH;
}

uint16_t zt2_test_LocalPort(void)
{
    if (ZOLT_OpenUDP_P2PSocket() != 0) return 0;
    return ntohs(zolt2_Lib().gP2PLocalUdpPort.load());
}

void zt2_test_SetOwnUid(const char *uid)
{
    ZoltSessionGuard g;
    memset(zolt2_Lib().gMyUID, 0, sizeof zolt2_Lib().gMyUID);
    if (uid) memcpy(zolt2_Lib().gMyUID, uid, strnlen(uid, sizeof zolt2_Lib().gMyUID));
}

void zt2_test_ListServer(const char *uid, const char *host, uint16_t port)
{
    uint8_t record[ZOLT_DEVICE_RECORD] = {};
    memcpy(record, uid, strnlen(uid, 20));
    for (int k = 0; k < 3; ++k) cms::store_le16(record + 68 + 2 * k, (uint16_t)(7 + k));
    cms::store_le16(record + 74, 1);
    struct in_addr a;
    uint8_t block[16];
    // A host that is not IPv4 text returns before either update, so nothing gets listed.
    if (inet_pton(AF_INET, host, &a) != 1) return;
    zolt_PutAddrBlock(block, a.s_addr, htons(port));
    __Update_DeviceInfo(record);
    __Update_VPGServerList(record, block, 1);
}

void zt2_test_SetDeviceName(const char *name)
{
    ZoltSessionGuard g;
    memset(zolt2_Lib().gDeviceName, 0, sizeof zolt2_Lib().gDeviceName);
    // At most size minus 1 bytes are copied, so the name always stays NUL-terminated.
    if (name) memcpy(zolt2_Lib().gDeviceName, name, strnlen(name, sizeof zolt2_Lib().gDeviceName - 1));
}

void zt2_test_SetDeviceSecondMs(uint32_t ms) { zolt2_Lib().gZoltDeviceSecondMs = ms; }

void zt2_test_LoginMac(uint8_t mac[6]) { memcpy(mac, zolt2_Lib().gsLocalNetworkInfo.mac, 6); }

void zt2_test_AddMaster(const char *host, uint16_t port) { zolt_AddMasterEntry(host, htons(port)); }
