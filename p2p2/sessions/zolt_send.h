#ifndef ZOLT_SEND_H
#define ZOLT_SEND_H

// The send routine and the message builders of the library.

#include <stddef.h>
#include <stdint.h>

struct TConnection;

// Sets flags bit 1 in the caller's message, scrambles a copy (64 bytes in
// partial mode) and sends it to host:port. Answers the bytes sent, or 0
// when a pointer is null or the send fails.
int zolt_SendMessage(TConnection *conn, uint8_t *msg, int length, const char *host, uint16_t port_n);
// The same for `count` messages to one host and port, many per system call.
// Answers how many were sent (the first ones); 0 when none.
int zolt_SendMessages(TConnection *conn, uint8_t *const *msgs, const int *lengths, int count, const char *host,
                      uint16_t port_n);
// The message to the directed broadcast address of every IPv4 interface,
// then to ff02::1; the result of the last send.
int Broadcast_Message_By_Netmask(TConnection *conn, uint8_t *msg, int length, uint16_t port_n);

// The same through the library's P2P socket, held for the send.
int zolt_SendP2P(uint8_t *msg, int length, const char *host, uint16_t port_n);
int zolt_BroadcastP2P(uint8_t *msg, int length, uint16_t port_n);

// MSG_HELLO1 (MSG_DIAG_HELLO with diag set), each with its own serial counter.
// The hello (or diagnostic hello) with the next serial of its kind.
int zolt_BuildHello1(uint8_t *buf, size_t size, int diag, uint8_t value);
int _ZOLT_SendHello1(TConnection *conn, const char *host, uint16_t port_n, int diag, uint8_t value);
// MSG_P2P_PUNCH_TO through the P2P socket; not sent when the target is the
// host itself. target: an IPv4 address block.
int _ZOLT_Send_Punch_To(const char *host, uint16_t port_n, const char *uid, const uint8_t *target);
int _ZOLT_SendQuryDevice5(TConnection *conn, const char *host, uint16_t port_n, const char *uid, uint8_t flag);
int sendZOLT_Query_Device(TConnection *conn, const char *host, uint16_t port_n, const char *uid, uint8_t flag);
int _ZOLT_SendQuryDevice2(TConnection *conn, const char *host, uint16_t port_n, const char *uid, uint8_t value);

// The manager's wait time-out; 0 or the manager's error.
int setIdleTimeOut(uint32_t ms);

// Prints the one line it knows for 0x100A; nothing calls it.
void _ZOLT_Packet_Handler_V6(const uint8_t *msg);

// Text of a ZoltNetAddr for sending (false for an empty record).
struct ZoltNetAddr;
bool zolt2_AddrText(const ZoltNetAddr &a, char *text, int size, uint16_t *port_n);

#endif
