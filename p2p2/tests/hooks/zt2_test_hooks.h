#ifndef ZT2_TEST_HOOKS_H
#define ZT2_TEST_HOOKS_H

// Test-only entries into the second-generation library (never part of
// libzentoa.so): sessions made without a connect, for the tests and the
// test peer.

#include <stdint.h>

struct ZoltTestSession {
    const char *peer_host = "127.0.0.1";  // numeric
    uint16_t peer_port = 0;               // host order
    int role = 0;                         // 0 client, 1 device
    uint32_t w0 = 0x11223344;             // random ID
    uint32_t w1 = 0x55667788;
    bool two_words = true;  // false: the 16-bit form of w0
    int path = 1;           // 0 LAN, 1 P2P, 2 UDP relay, 3 TCP relay
    uint16_t relay_sid = 0;
    uint8_t peer_version = 0x11;  // the peer's header version
    uint32_t peer_lib_version = 0x03010200;
    const char *uid = "ABCDEFGHIJKLMNOPQRST";
};

// Opens the P2P socket when needed and makes a free record a connected
// session towards the peer; the session id or a negative code.
int zt2_test_AdoptSession(const ZoltTestSession &t);
// The P2P socket's local port (host order), opening it when needed; 0 on failure.
uint16_t zt2_test_LocalPort(void);
// The library's own UID (what a device logs in with).
void zt2_test_SetOwnUid(const char *uid);
// Lists a server (IPv4 text, host-order port) for the device `uid`, as a
// master's answer would: for the library's own UID these are its login servers.
void zt2_test_ListServer(const char *uid, const char *host, uint16_t port);
// The name a device gives in its search answers.
void zt2_test_SetDeviceName(const char *name);
// A master at host:port (host order): its answers are taken.
void zt2_test_AddMaster(const char *host, uint16_t port);
// Length of a second of the device's login periods (1000 by default).
void zt2_test_SetDeviceSecondMs(uint32_t ms);
// The MAC the library sends in its logins (the first interface's).
void zt2_test_LoginMac(uint8_t mac[6]);

#endif
