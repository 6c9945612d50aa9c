#ifndef ZOLT_PUNCH_TO_H
#define ZOLT_PUNCH_TO_H

// The long forms of the punch-to message a server sends both ends of a
// P2P connect, and the device's login at the port its NAT is probed on.

#include <stdint.h>

// mode 2 or 3; msg is the whole message (header included).
void ZOLT_Handler_MSG_P2P_PUNCH_TO2(int mode, const uint8_t *msg, const char *host, uint16_t port_n);
// A device's login to `host` at the port its NAT is probed on.
void zolt_LoginAtPredictedPort(const char *host);

#endif
