#ifndef ZOLT_DEVICE_LOGIN_H
#define ZOLT_DEVICE_LOGIN_H

// Device side: login at the servers, keeping the NAT open, and listening.

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>

// 1 when the first 20 characters are ASCII letters or digits, else 0.
int zolt_IsUidValid(const char *uid);

// Forgets the login state at deinitialisation (its tasks went with the
// task manager).
void zolt_DeviceLoginReset(void);

// True when `a` has the address of a server of the device's own group, the
// servers it logs in with.
bool zolt_IsLoginServer(const sockaddr_in *a);

// Builds and sends one login message on `sock` to `server`.
int _ZOLT_SendDeviceLogin1(int sock, const sockaddr_in *server, int stream);

enum {
    ZOLT_LOGIN_PERIOD_FIRST_S = 1,
    ZOLT_LOGIN_DEFAULT_PERIOD_S = 25,
    ZOLT_KEEP_NAT_PERIOD_MS = 5000,
};

#endif
