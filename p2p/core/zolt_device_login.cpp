// Device login. Built here: the UID check, the device's sockets and the
// local-network-only mode (master host "127.0.0.1" or "0.0.0.0"), in which
// the device answers searches and local connects and logs in nowhere.

#include <ctype.h>
#include <string.h>

#include "kestrix.h"
#include "pelk_log.h"
#include "zolt_device_login.h"
#include "zolt_state.h"

namespace {

int gTryUIDErrorCnt = 0;
char gDeviceLoginName[24];
char gDeviceLoginPassword[24];

bool localOnlyHost(const char *h) { return strcmp(h, "127.0.0.1") == 0 || strcmp(h, "0.0.0.0") == 0; }

int fail(int code) { return LogError(1, "ZOLT_Device_Login", __LINE__, code); }

}  // namespace

int _IsUIDVaild(const char *uid) {
    if (!uid) return 0;
    for (int i = 0; i < 20; ++i)
        if (!isalnum((unsigned char)uid[i]) || (unsigned char)uid[i] > 0x7F) return 0;
    return 1;
}

int ZOLT_Device_Login(const char *uid, const char *name, const char *password) {
    if (gTryUIDErrorCnt >= 3) return fail(ZOLT_ER_UID_INVALID);
    LogFile(0, "ZOLT_Device_Login...\n");
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Device_Login] Error: Not Initialized!\n");
        return fail(ZOLT_ER_NOT_INITIALIZED);
    }
    if (gbDeviceLogin) {
        LogFile(0, "[ZOLT_Device_Login] Error: ZOLT_Device_Login() already execute!\n");
        return fail(ZOLT_ER_LOGIN_RUNNING);
    }
    if (!_IsUIDVaild(uid)) {
        ++gTryUIDErrorCnt;
        return fail(ZOLT_ER_UID_INVALID);
    }
    gbDeviceLogin = 1;
    gbDeviceRole = 1;
    memset(gMyUID, 0, sizeof gMyUID);
    for (int i = 0; i < 20; ++i) gMyUID[i] = (char)toupper((unsigned char)uid[i]);
    if (name && password) {
        // Kept at most 24 bytes each, not sent by any message.
        memset(gDeviceLoginName, 0, sizeof gDeviceLoginName);
        memset(gDeviceLoginPassword, 0, sizeof gDeviceLoginPassword);
        memcpy(gDeviceLoginName, name, strnlen(name, sizeof gDeviceLoginName));
        memcpy(gDeviceLoginPassword, password, strnlen(password, sizeof gDeviceLoginPassword));
    }
    int r = ZOLT_OpenUDP_P2PSocket();
    if (r == 0) r = ZOLT_OpenUDP_LANSocket();
    if (r < 0) {
        gbDeviceLogin = 0;
        return fail(r);
    }
    gLoginState |= 1u;
    if (localOnlyHost(gMasterHost[0]) || localOnlyHost(gMasterHost[1])) {
        gbDeviceLogin = 0;
        return 0;
    }
    // Login at the master servers is not built yet: report that no server
    // answered, and leave the login callable again.
    gbDeviceLogin = 0;
    LogFile(0, "[ZOLT_Device_Login] Check Server no response.\n");
    return fail(ZOLT_ER_SERVER_CHECK_FAILED);
}
