#ifndef ZOLT_SOCK_H
#define ZOLT_SOCK_H

// Sockets of the library: the P2P and LAN search UDP sockets, the UDP
// socket pool watched by the receive thread, the TCP handler array, and the
// one send routine.

#include <netinet/in.h>
#include <stdint.h>

#include "cms_export.h"

enum { ZOLT_SOCKET_P2P_KIND = 1, ZOLT_SOCKET_LAN_KIND = 0 };

// UDP sockets.
int SetupSocket(uint16_t port, int p2p_kind);
int ReopenP2PSocket(uint16_t port);
int ReopenLANSocket(void);
int is_valid_fd(int fd);
// Pool of UDP descriptors the receive thread watches.
int zolt_PoolAdd(int fd);       // slot index, or -1 when full (the socket is then not watched)
void zolt_PoolRemove(int fd);
void zolt_PoolRemoveIfClosed(int fd);
void zolt_PoolReset(void);

// TCP handler array: connections to servers whose messages the receive
// thread reads.
int RegisterToTcpHandlerArr(int fd);  // entry index, or -1 when full
CMS_EXTERN_C void UnregisterFromTcpHandlerArr(int fd);
void zolt_TcpHandlersReset(void);

// Sends one message (header and payload in `msg`). Sets flag bit 1 in the
// caller's buffer and sends a scrambled copy. Answers the bytes sent, 0 on a
// failed or refused send, 1 for a negative socket, -1 for a null destination.
int zolt_SendMessage(int sock, uint8_t *msg, int length, struct sockaddr_in *dst, int unused,
                     int stream);
void Broadcast_Message_By_Netmask(int sock, uint8_t *msg, int length, uint16_t port);

#endif
