#ifndef BENCH_KX_LAN_DEVICE_H
#define BENCH_KX_LAN_DEVICE_H

// The device end of the kestrix veth benchmarks: no log files, room for 64
// sessions, a LAN-only login under the given UID. Prints READY on success,
// DEVICE_ERROR otherwise.

#include <stdio.h>

#include <atomic>

#include "kestrix.h"

inline bool KxLanDeviceLogin(const char *uid)
{
    ZOLT_Set_Log_Path(nullptr, 0);
    ZOLT_Set_Max_Session_Number(64);
    if (ZOLT_Initialize_Internal(0, "127.0.0.1", "", nullptr, nullptr, 1, ZOLT_CALL_GUARD) != 0 ||
        ZOLT_Device_Login(uid, nullptr, nullptr) != 0) {
        printf("DEVICE_ERROR login\n");
        return false;
    }
    return true;
}

// Keeps a session until its peer has gone (or about 5 s) and closes it; a
// 'Q' from the peer sets `quit`.
inline void KxHoldSession(int sid, std::atomic<bool> &quit)
{
    ZoltSessionInfo info;
    char q = 0;
    for (int i = 0; i < 500 && ZOLT_Session_Check(sid, &info) >= 0; ++i) {
        if (ZOLT_Session_Read(sid, &q, 1, 10, 0) == 1 && q == 'Q') quit = true;
    }
    ZOLT_Session_Close(sid);
}

#endif
