#ifndef ZOLT_SOCKETS_H
#define ZOLT_SOCKETS_H

// The P2P and LAN search sockets of the library (ZOLT_OpenUDP_P2PSocket and
// ZOLT_OpenUDP_LANSocket in kestrix.h open them).

#include <stdint.h>

// Close the socket and open it anew; the P2P socket also drops every path
// and try-port socket that went through it.
int ReopenP2PSocket(uint16_t port);
int ReopenLANSocket(void);
// Moves the P2P socket to a new automatic port: the new socket is opened
// first, and only when that worked the old one goes. 0, or -1 (old kept).
int zolt_MoveP2PSocket(void);

#endif
