#ifndef ZOLT_DEVICE_LOGIN_H
#define ZOLT_DEVICE_LOGIN_H

// Device side: login and listening.

// 1 when the first 20 characters are ASCII letters or digits, else 0.
int _IsUIDVaild(const char *uid);

// Forgets the listen and login state at deinitialisation.
void zolt_DeviceLoginReset(void);

#endif
