#ifndef ZOLT_TEST_HOOKS_H
#define ZOLT_TEST_HOOKS_H

// Test-only entry (not exported): lets two libraries treat each other as a
// connected session without a connect.

#include <netinet/in.h>
#include <stdint.h>

// Takes a free slot and makes it a session connected over the local-network
// path to `peer` through the P2P socket (opened when needed). Role 1 device,
// 0 client. partial_mac 0 gives the short ID kind, else the full one.
// Answers the session id or a negative code.
int zolt_test_AdoptSession(const sockaddr_in *peer, int role, uint32_t random_id,
                           uint32_t partial_mac);

#endif
