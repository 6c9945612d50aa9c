// The session check every session call starts with, and the session reports
// ZOLT_Session_Check and ZOLT_Session_Check_Ex.

#include <arpa/inet.h>
#include <stddef.h>
#include <string.h>

#include "kestrix.h"
#include "zolt_log_file.h"
#include "zolt_locks.h"
#include "zolt_servers.h"
#include "zolt_session_io.h"
#include "zolt_state.h"

// These checks fix the byte layout of both report records. 64 and 96 are also the only Size values
// ZOLT_Session_Check_Ex accepts.
static_assert(sizeof(ZoltSessionInfo) == 64, "ZoltSessionInfo is 64 bytes");
static_assert(offsetof(ZoltSessionInfo, RemoteIP) == 23 && offsetof(ZoltSessionInfo, RemotePort) == 40 &&
                  offsetof(ZoltSessionInfo, TX_Packetcnt) == 44 && offsetof(ZoltSessionInfo, VPG_VID) == 56 &&
                  offsetof(ZoltSessionInfo, NatType) == 62,
              "ZoltSessionInfo layout");
static_assert(sizeof(ZoltSessionInfoEx) == 96, "ZoltSessionInfoEx is 96 bytes");
static_assert(offsetof(ZoltSessionInfoEx, RemoteUID) == 6 && offsetof(ZoltSessionInfoEx, RemoteIP) == 27 &&
                  offsetof(ZoltSessionInfoEx, RemotePort) == 44 && offsetof(ZoltSessionInfoEx, TX_Packetcnt) == 48 &&
                  offsetof(ZoltSessionInfoEx, VPG_VID) == 60 && offsetof(ZoltSessionInfoEx, isSecure) == 66 &&
                  offsetof(ZoltSessionInfoEx, RelayType) == 69 && offsetof(ZoltSessionInfoEx, NetState) == 72 &&
                  offsetof(ZoltSessionInfoEx, RemoteWANIP) == 76 && offsetof(ZoltSessionInfoEx, RemoteWANPort) == 94,
              "ZoltSessionInfoEx layout");

// Every state other than connected maps to a distinct error code, and each failure is logged.
// gSessionLock is taken even when the caller already holds it.
int __Check_Session_Status(int sid)
{
    if (!zolt_IsInitialized()) {
        LogFile(0, "[__Check_Session_Status] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    // An id with no slot record is reported the same way as a slot in an unknown state.
    if (!s) {
        LogFile(0, "[__Check_Session_Status] Arg Error: SID[%d]\n", sid);
        return ZOLT_ER_SESSION_ID_INVALID;
    }
    switch (s->state) {
    case ZOLT_SESSION_CONNECTED: return 0;
    case ZOLT_SESSION_TIMED_OUT:
        LogFile(
            0,
            "[__Check_Session_Status] Error: The specified SID[%d] is already timeout due to remote site no response\n",
            sid);
        return ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT;
    case ZOLT_SESSION_REMOTE_CLOSED:
        LogFile(0, "[__Check_Session_Status] Error: The specified SID[%d] is already closed by remote site\n", sid);
        return ZOLT_ER_SESSION_CLOSE_BY_REMOTE;
    // A free slot, or any state not listed above, ends here as ZOLT_ER_SESSION_ID_INVALID.
    default:
        LogFile(0, "[__Check_Session_Status] Error: The specified SID[%d] is invalid!, bFlag=%d\n", sid, s->state);
        return ZOLT_ER_SESSION_ID_INVALID;
    }
}

namespace {

// Writes the dotted IPv4 text into a 17-byte field. The field is zeroed first and at most 16 bytes
// are copied, so it always ends in a NUL; a dotted quad takes at most 15 characters.
void addrText(const sockaddr_in &a, char out[17])
{
    char buf[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    memset(out, 0, 17);
    strncpy(out, buf, 16);
}

// The VPG identifiers of the device-table entry of `uid` (0 when none).
void vpgOf(const char *uid, uint16_t *vid, uint16_t *gid, uint16_t *pid)
{
    uint16_t ids[3] = {0, 0, 0};
    zolt_DeviceListIds(uid, ids);
    *vid = ids[0];
    *gid = ids[1];
    *pid = ids[2];
}

}  // namespace

int ZOLT_Session_Check_Ex(int sid, ZoltSessionInfoEx *info)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Session_Check_Ex] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    // Size chooses the reply. With 64, the two local fields below stay zero; with 96, they are
    // filled as well.
    if (!info || (info->Size != 64 && info->Size != 96)) {
        LogFile(0, "[ZOLT_Session_Check_Ex] Error: size of structure is not filled!\n");
        return ZOLT_ER_INVALID_ARGUMENT;
    }
    ZoltLockGuard g(lib.gSessionLock);
    int r = __Check_Session_Status(sid);
    if (r != 0) return r;
    const ZoltSessionRecord &s = *zolt_SessionAt(sid);
    uint32_t size = info->Size;
    // The whole record is cleared, then Size is put back, so no field of an earlier call survives.
    memset(info, 0, sizeof *info);
    info->Size = size;
    addrText(sockaddr_in{}, info->RemoteIP);
    // Mode, RelayType, RemoteIP and RemotePort are set only while a socket is current. An unknown
    // path kind leaves Mode at 0.
    if (s.current_socket >= 0) {
        switch (s.path_kind) {
        case ZOLT_PATH_LAN: info->Mode = ZOLT_MODE_LAN; break;
        case ZOLT_PATH_P2P: info->Mode = ZOLT_MODE_P2P; break;
        case ZOLT_PATH_UDP_RELAY:
            info->Mode = ZOLT_MODE_RELAY;
            // RelayType tells the relay kinds apart: 1 for the UDP relay, 2 for the TCP relay.
            info->RelayType = 1;
            break;
        case ZOLT_PATH_TCP_RELAY:
            info->Mode = ZOLT_MODE_RELAY;
            info->RelayType = 2;
            break;
        default: break;
        }
        addrText(s.addr, info->RemoteIP);
        info->RemotePort = ntohs(s.addr.sin_port);
    }
    // The totals add up only the channels that are on. If channel 0 sent 10 and an off channel 2
    // sent 5, TX_Packetcnt is 10.
    for (int c = 0; c < ZOLT_CHANNELS; ++c) {
        if (!s.channel_on[c]) continue;
        info->TX_Packetcnt += s.sent_count[c];
        info->RX_Packetcnt += s.recv_count[c];
    }
    info->CorD = s.role;
    memcpy(info->RemoteUID, s.uid, 20);
    addrText(s.addr2, info->RemoteWANIP);
    info->RemoteWANPort = ntohs(s.addr2.sin_port);
    info->RemoteVersion = s.peer_version;
    info->RemoteNatType = s.peer_nat_type;
    info->isSecure = s.secure;
    vpgOf(s.uid, &info->VPG_VID, &info->VPG_GID, &info->VPG_PID);
    if (size == 96) {
        info->LocalNatType = (uint8_t)lib.gNat.type.load();
        // NetState is 1 when UDP is not marked blocked, and 0 otherwise.
        info->NetState = lib.gNat.udp_blocked.load() == 0 ? 1u : 0u;
    }
    return 0;
}

// Check_Ex is called with Size 64, and its shared fields are copied into the short record. The
// caller's record is zeroed even when the check fails.
int ZOLT_Session_Check(int sid, ZoltSessionInfo *info)
{
    // Without a record to fill only the status is asked for (the AV layer
    // asks before every read and send).
    if (!info) return __Check_Session_Status(sid);
    ZoltSessionInfoEx ex;
    memset(&ex, 0, sizeof ex);
    ex.Size = 64;
    int r = ZOLT_Session_Check_Ex(sid, &ex);
    memset(info, 0, sizeof *info);
    if (r != 0) return r;
    info->Mode = ex.Mode;
    info->CorD = ex.CorD;
    memcpy(info->RemoteUID, ex.RemoteUID, sizeof info->RemoteUID);
    memcpy(info->RemoteIP, ex.RemoteIP, sizeof info->RemoteIP);
    info->RemotePort = ex.RemotePort;
    info->TX_Packetcnt = ex.TX_Packetcnt;
    info->RX_Packetcnt = ex.RX_Packetcnt;
    info->RemoteVersion = ex.RemoteVersion;
    info->VPG_VID = ex.VPG_VID;
    info->VPG_GID = ex.VPG_GID;
    info->VPG_PID = ex.VPG_PID;
    // The short record's NatType carries the peer's NAT type, never the local one.
    info->NatType = ex.RemoteNatType;
    info->isSecure = ex.isSecure;
    return 0;
}

// Stores the callback that zolt_ReportSessionEnd calls with the end code; passing null clears it.
// Only a connected session accepts it.
int ZOLT_Session_Check_ByCallBackFn(int sid, ZoltSessionStatusCallback cb)
{
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    int r = __Check_Session_Status(sid);
    if (r != 0) return r;
    zolt_SessionAt(sid)->status_cb = cb;
    return 0;
}
