#ifndef ZOLT_TEST_HOOKS_H
#define ZOLT_TEST_HOOKS_H

// Test-only entries (not exported) into the library's internals, for the
// tests, test peers and benchmarks that measure or probe what the public
// interface does not show.

#include <netinet/in.h>
#include <stdint.h>

// Takes a free slot and makes it a session connected over the local-network
// path to `peer` through the P2P socket (opened when needed). Role 1 device,
// 0 client. partial_mac 0 gives the short ID kind, else the full one.
// Answers the session id or a negative code.
int zolt_test_AdoptSession(const sockaddr_in *peer, int role, uint32_t random_id, uint32_t partial_mac);

// Lists `server` as the one server of the device `uid`, as the masters'
// answer would: for the library's own UID, the server it logs in to.
void zolt_test_ListLoginServer(const char *uid, const sockaddr_in *server);

// A message that reached the dispatcher (after the checks), unscrambled.
struct ZoltTestMessage {
    uint16_t type;
    uint8_t flags;
    uint16_t length;  // payload bytes
    const uint8_t *payload;
    const sockaddr_in *src;
    int stream;
};
typedef void (*ZoltTestObserver)(const ZoltTestMessage &m);
// Sees every dispatched message before its handler (null: none).
void zolt_test_SetObserver(ZoltTestObserver fn);

// The send routine on the P2P socket: answers what zolt_SendMessage does.
int zolt_test_P2PSend(uint8_t *msg, int length, sockaddr_in *to);
// The same to every subnet broadcast address at `port`.
void zolt_test_P2PBroadcast(uint8_t *msg, int length, uint16_t port);
// The P2P socket's local port (host order).
uint16_t zolt_test_LocalPort(void);

// Cuts every server step of a connect (query, hello, pre-check, punching,
// relay, TCP stages: 60 s each) to `ms` (0: as built), so that tests of the
// failure codes do not wait a minute each.
void zolt_test_SetServerStepMs(uint32_t ms);

#endif
