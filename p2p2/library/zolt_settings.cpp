// Settings and small queries.

#include <string.h>

#include "zolt_library_state.h"
#include "zolt_sessions.h"

// Zero and negative counts are ignored. A new count takes effect at the next start, which sizes
// the session table from it.
void ZOLT_Set_Max_Session_Number(int count)
{
    if (count > 0) zolt2_Lib().gSessionNum = count;
}

void ZOLT_Set_Log_Path(const char *, unsigned int) {}  // this library writes no log file

void ZOLT_Session_Lock(void) { ozk_mutex_lock(&zolt2_Lib().gSessionLock, 1); }
void ZOLT_Session_unLock(void) { ozk_mutex_unlock(&zolt2_Lib().gSessionLock); }

// The lock keeps the record in place between the status check and the read. A nonzero status is
// returned as is; otherwise the result is the peer's header version.
int ZOLT_Get_Remote_ProtocolVersion(int sid)
{
    ZoltSessionGuard g;
    int r = ZOLT_Check_Session_Status(sid);
    return r != 0 ? r : zolt_Record(sid)->peer_header_version;
}

// Checks run in this order: library running, session valid, then record allowing partial
// encryption. Any nonzero value of on enables it.
int ZOLT_Set_Partial_Encryption(int sid, int on)
{
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    ZoltSessionGuard g;
    int r = ZOLT_Check_Session_Status(sid);
    if (r != 0) return r;
    ZoltSessionRecord *s = zolt_Record(sid);
    if (!s->partial_allowed) return ZOLT_ER_PARTIAL_NOT_ALLOWED;
    s->partial_on = on != 0;
    return 0;
}

// The state is written through the pointer when one is given; the return value is login.failed.
int ZOLT_Get_Login_Info(unsigned int *state)
{
    Zolt2Library &lib = zolt2_Lib();
    if (!zolt_Running()) return ZOLT_ER_NOT_INITIALIZED;
    if (state) *state = lib.login.info.load();
    return lib.login.failed.load();
}

void ZOLT_Get_Login_Info_ByCallBackFn(ZoltLoginInfoCallback cb)
{
    // A null callback is ignored, so this call cannot clear a callback already set.
    if (cb) zolt2_Lib().gLoginInfoCB = cb;
}

int ZOLT_Get_Nat_Type(unsigned int guard)
{
    if (guard != ZOLT_CALL_GUARD) return ZOLT_GUARD_REFUSED;
    return zolt2_Lib().nat.type.load();
}

namespace {

// The record behind RT and AT: the id is checked, so an id from a caller
// never reads outside the table.
ZoltSessionRecord *queryRecord(int sid) { return zolt_Running() ? zolt_Record(sid) : nullptr; }

}  // namespace

// Without a measurement (rtt_state not 1) this returns 0. Otherwise it returns the value plus 10,
// clamped so that below 3 gives 10 and above 1000 gives 500; for example, 50 gives 60.
int RT(int sid, unsigned int guard)
{
    if (guard != ZOLT_CALL_GUARD) return ZOLT_GUARD_REFUSED;
    ZoltSessionGuard g;
    const ZoltSessionRecord *s = queryRecord(sid);
    if (!s) return ZOLT_ER_SESSION_ID_INVALID;
    if (s->rtt_state != 1) return 0;
    if (s->rtt_value < 3) return 10;
    if (s->rtt_value > 1000) return 500;
    return (int)s->rtt_value + 10;
}

int AT(int sid, unsigned int guard)
{
    // A wrong guard returns 255 here rather than ZOLT_GUARD_REFUSED.
    if (guard != ZOLT_CALL_GUARD) return 255;
    ZoltSessionGuard g;
    const ZoltSessionRecord *s = queryRecord(sid);
    if (!s) return ZOLT_ER_SESSION_ID_INVALID;
    return (int)s->alive;
}

int XD(void) { return -1; }

// Keyed (AES) listen and connect are not in this build.
int ZOLT_Listen2(void) { return ZOLT_ER_NOT_SUPPORTED; }
int ZOLT_Connect_ByUID2(void) { return ZOLT_ER_NOT_SUPPORTED; }

void ZOLT_TCPRelayOnly_TurnOn(void) { zolt2_Lib().gbTcpRelayMode = 1; }
void ZOLT_Setup_LANConnection_Timeout(int ms) { zolt2_Lib().gnLANConnectionTimeout = ms; }
void ZOLT_Setup_P2PConnection_Timeout(int ms) { zolt2_Lib().gnP2PConnectionTimeout = ms; }

unsigned int ZOLT_Setup_Session_Alive_Timeout(unsigned int seconds)
{
    Zolt2Library &lib = zolt2_Lib();
    // Zero is stored as 1, and the stored value is returned.
    lib.gnSessionAliveTimeout = seconds ? seconds : 1;
    return lib.gnSessionAliveTimeout.load();
}

int ZOLT_Set_Connection_Option(const unsigned char *option)
{
    // Only option bytes 0 and 1 are accepted.
    if (!option || *option > 1) return ZOLT_ER_INVALID_ARGUMENT;
    zolt2_Lib().gsConnectOption = *option;
    return 0;
}

void ZOLT_Setup_ErrorUpload(int on) { zolt2_Lib().gbEnableErrorUpload = on != 0; }

void ZOLT_ConnModeChange_CallBack(ZoltConnModeChangeCallback cb)
{
    Zolt2Library &lib = zolt2_Lib();
    // Only the first non-null callback is kept; later ones are ignored.
    if (cb && !lib.gConnModeChangeCB) lib.gConnModeChangeCB = cb;
}

int ZOLT_SetMACAddr(const char *mac, unsigned int guard)
{
    Zolt2Library &lib = zolt2_Lib();
    if (guard != ZOLT_CALL_GUARD) return ZOLT_GUARD_REFUSED_MAC;
    // The text must be shorter than gstrV4MAC so that its terminator fits. It is read at the next
    // UpdateLocalNetworkInfo.
    if (!mac || strlen(mac) >= sizeof lib.gstrV4MAC) return ZOLT_ER_INVALID_ARGUMENT;
    strcpy(lib.gstrV4MAC, mac);
    lib.gSetMACAddr = 1;
    return 0;
}

void ZOLT_Register_LoginPacketCallback(ZoltLoginPacketCallback cb, unsigned int guard)
{
    Zolt2Library &lib = zolt2_Lib();
    // Only the first registration takes effect, until ZOLT_UnRegister_LoginPacketCallback clears
    // it.
    if (!cb || guard != ZOLT_CALL_GUARD || lib.gLoginPacketCB) return;
    lib.gLoginPacketCB = cb;
}

void ZOLT_UnRegister_LoginPacketCallback(unsigned int guard)
{
    if (guard == ZOLT_CALL_GUARD) zolt2_Lib().gLoginPacketCB = nullptr;
}
