#ifndef ZOLT_RECEIVE_H
#define ZOLT_RECEIVE_H

// Receive callbacks of the library's sockets and the P2P socket.

#include <stdint.h>

#include "zolt_stream_framing.h"

struct TConnection;

// UDP: checks that the datagram holds its header and announced payload
// (dropped and counted otherwise), unscrambles it and hands it to the
// packet handler with transport 0.
void P2PConnectionRecvCallback(TConnection *conn, const char *host, uint16_t port_n, uint8_t *data, int length,
                               void *user);
// TCP: frames the stream and hands each message to the handler with transport 1.
void P2PTCPConnectionRecvCallback(TConnection *conn, const char *host, uint16_t port_n, uint8_t *data, int length,
                                  void *user);
// The drop counts of every TCP stream: zolt2_Lib().gStreamCounters.

// Opens the P2P socket (dual-stack, the local port or any); 0 or -6.
int ZOLT_OpenUDP_P2PSocket(void);
void zolt_CloseP2PSocket(void);
// Puts a new P2P socket on any local port in place of the open one (which
// stays when no new one can be opened); 0 or -6.
int zolt_RenewP2PSocket(void);

#endif
