#ifndef ZOLT_RECV_H
#define ZOLT_RECV_H

// Receive side: the receive thread, the wait for one message, and the
// checks every message passes before the dispatcher sees it.

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "cms_export.h"
#include "zolt_packet_header.h"

// Undoes the scrambling of a received datagram in place: the header as one
// block, then the payload (its first 48 bytes in partial mode).
void zolt_UnscrambleDatagram(uint8_t *buf, size_t n);

// Waits up to timeout_ms for one message from any pool socket or TCP
// handler; answers its length (header included), 0 when nothing arrived, a
// negative value on failure or for a datagram the reader already dropped.
int TimeOutRecvMessage(uint8_t *buf, sockaddr_in *src, int timeout_ms, int *sock_out, int *stream_out);

// Reads one message from the TCP handler connection `fd` of entry `index`
// and `serial` (framing recovery included). Same answers as
// TimeOutRecvMessage. One reader at a time (the receive thread): a close
// of `fd` meanwhile is left to it until the read is over.
int zolt_TcpRecvMessage(int fd, int index, uint32_t serial, uint8_t *buf, sockaddr_in *src);

// Checks one unscrambled message and hands it to the dispatcher under
// the dispatch lock. Answers 1 when dispatched, 0 when dropped (and counted).
int zolt_HandleMessage(uint8_t *msg, int nread, sockaddr_in *src, int sock, int stream);

// The whole receive path of one raw UDP datagram: unscramble, check, dispatch.
int zolt_ProcessDatagram(uint8_t *buf, int nread, sockaddr_in *src, int sock);

// The body of the receive thread (zolt_RecvThreadStart starts it).
void *_ZOLT_thread_UDPrecv(void *);

#endif
