// Configuration setters and getters. They may run in any library state and
// take no lock: callers set them before the values are used.

#include <string.h>

#include "kestrix.h"
#include "zolt_device_login.h"
#include "zolt_log_file.h"
#include "zolt_locks.h"
#include "zolt_state.h"

void ZOLT_Get_Version(unsigned int *version)
{
    // A null pointer is ignored, so callers may probe without a buffer.
    if (version) *version = ZOLT_LIB_VERSION;
}

// Read only by the next initialisation, which sizes the session table from it; 0 gives an
// initialised library with no session slots.
void ZOLT_Set_Max_Session_Number(unsigned int count) { zolt_ClassicLib().gSessionNumConfig = count; }

void ZOLT_Setup_LANConnection_Timeout(unsigned int ms) { zolt_ClassicLib().gnLANConnectionTimeout = ms; }

void ZOLT_Setup_P2PConnection_Timeout(unsigned int ms) { zolt_ClassicLib().gnP2PConnectionTimeout = ms; }

int ZOLT_Setup_Session_Alive_Timeout(unsigned int seconds)
{
    // Zero is raised to 1 and the stored value is returned, so a caller passing 0 learns the
    // timeout really used (0 gives 1, 30 gives 30).
    int v = seconds == 0 ? 1 : (int)seconds;
    zolt_ClassicLib().gnSessionAliveTimeout = v;
    return v;
}

int ZOLT_Set_Connection_Option(const ZoltConnectionOption *option)
{
    // Only parallel values up to 1 are accepted; anything larger leaves the stored option
    // unchanged.
    if (!option || option->parallel > 1) return ZOLT_ER_INVALID_ARGUMENT;
    zolt_ClassicLib().gsConnectOption = option->parallel;
    return 0;
}

int ZOLT_Setup_Device_Search_VirtualPort(unsigned int n)
{
    // Only offsets 0 to 3 are taken, giving ports from the base port up to the base plus 3.
    if (n > 3) return ZOLT_ER_INVALID_ARGUMENT;
    zolt_ClassicLib().gDeviceSearchPort = (uint16_t)(ZOLT_DEVICE_SEARCH_BASE_PORT + n);
    LogFile(0, "  [ZOLT_Setup_Device_Search_VirtualPort] nVirtualPort = %d\n",
            (int)zolt_ClassicLib().gDeviceSearchPort.load());
    return 0;
}

void ZOLT_Setup_ErrorUpload(int on) { zolt_ClassicLib().gbErrorUpload = on ? 1 : 0; }

int ZOLT_SetMACAddr(const char *mac, unsigned int guard)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // The guard is checked before the pointer, so a wrong guard is refused even with a null
    // address.
    if (guard != ZOLT_CALL_GUARD) return ZOLT_GUARD_REFUSED_MAC;
    if (!mac) return ZOLT_ER_INVALID_ARGUMENT;
    size_t n = strnlen(mac, sizeof lib.gMacAddr);
    // strnlen stops at the buffer size, so a string with no terminator inside the buffer gives n
    // equal to that size and is rejected rather than cut.
    if (n > sizeof lib.gMacAddr - 1) return ZOLT_ER_INVALID_ARGUMENT;
    memcpy(lib.gMacAddr, mac, n);
    lib.gMacAddr[n] = '\0';
    lib.gbMacAddrSet = 1;
    return 0;
}

void ZOLT_Set_Device_Name(const char *name)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (!name) return;
    size_t n = strlen(name);
    // Longer names are cut to fit with a terminator; the log shows the full length next to the
    // stored text.
    size_t keep = n < sizeof lib.gDeviceName - 1 ? n : sizeof lib.gDeviceName - 1;
    memcpy(lib.gDeviceName, name, keep);
    lib.gDeviceName[keep] = '\0';
    LogFile(0, "[ZOLT_Set_Device_Name] strlen=[%d], gDeviceName=[%s]\n", (int)n, lib.gDeviceName);
}

void ZOLT_Register_LoginPacketCallback(ZoltLoginPacketCallback cb, unsigned int guard)
{
    // Only the first registration takes effect; a second one is ignored until the unregister call
    // clears the slot.
    if (!cb || guard != ZOLT_CALL_GUARD || zolt_ClassicLib().gLoginPacketCB) return;
    zolt_ClassicLib().gLoginPacketCB = cb;
}

void ZOLT_UnRegister_LoginPacketCallback(unsigned int guard)
{
    if (guard == ZOLT_CALL_GUARD) zolt_ClassicLib().gLoginPacketCB = nullptr;
}

void ZOLT_ConnModeChange_CallBack(ZoltConnModeChangeCallback cb)
{
    // As with the login packet callback, the first callback stays; with no reset of this slot
    // here, later calls change nothing.
    if (cb && !zolt_ClassicLib().gConnModeChangeCB) zolt_ClassicLib().gConnModeChangeCB = cb;
}

void ZOLT_Get_Login_Info_ByCallBackFn(ZoltLoginInfoCallback cb)
{
    // Unlike the two callbacks above, each non-null call replaces the previous one.
    if (cb) zolt_ClassicLib().gLoginInfoCB = cb;
}

int ZOLT_Get_Login_Info(unsigned int *login_state)
{
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    const p2plogin::Login &l = zolt_ClassicLogin();
    if (login_state) *login_state = l.info.load();
    // The login state is optional, and the return value is the login's failed counter rather than
    // a status code.
    return l.failed.load();
}

void ZOLT_Setup_DetectNetwork_Timeout(unsigned int ms) { zolt_ClassicLib().gnDetectNetworkTimeout = ms; }
