#ifndef ZOLT_DEVICE_LOGIN_H
#define ZOLT_DEVICE_LOGIN_H

// Device side: login at the servers, keeping the NAT open, and listening.

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>

#include "login_engine.h"

// 1 when the first 20 characters are ASCII letters or digits, else 0.
int zolt_IsUidValid(const char *uid);

// The login engine's record (under gSessionLock) and this library's traits.
p2plogin::Login &zolt_ClassicLogin(void);
const p2plogin::Traits &zolt_ClassicLoginTraits(void);

// Ends the login's periodic runs (deinitialisation, before the task manager
// stops), and forgets the login state once it stopped.
void zolt_DeviceLoginTasksEnd(void);
void zolt_DeviceLoginReset(void);

// True when `a` has the address of a server of the device's own group, the
// servers it logs in with.
bool zolt_IsLoginServer(const sockaddr_in *a);

// Builds and sends one login message on `sock` to `server`.
int _ZOLT_SendDeviceLogin1(int sock, const sockaddr_in *server, int stream);

#endif
