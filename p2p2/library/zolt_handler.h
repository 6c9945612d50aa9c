#ifndef ZOLT_HANDLER_H
#define ZOLT_HANDLER_H

// The packet handler: every received message, unscrambled and checked to
// hold its announced payload, passes here on the connection manager's
// thread. The handler holds gSessionLock for the whole of one message.

#include <stddef.h>
#include <stdint.h>

#include "zolt_packet_header.h"
#include "zolt_random_id.h"

struct TConnection;
struct ZoltSessionRecord;

// transport: 0 UDP datagram, 1 TCP frame.
void _ZOLT_Packet_Handler(uint8_t *msg, const char *host, uint16_t port_n, TConnection *conn, int transport);
// Device side of a LAN search (kinds 0, 1, 2 and the older short form).
void ZOLT_Handler_MSG_LAN_SEARCH(const uint8_t *msg, const char *host, uint16_t port_n, TConnection *conn);

// One message being handled.
struct ZoltRx {
    uint8_t *msg;
    ZoltPacketHeader h;
    const uint8_t *p;  // payload
    size_t len;        // payload bytes (all received)
    const char *host;
    uint16_t port;  // network order
    TConnection *conn;
    int transport;
};

// Handlers by group (zolt_handler_*.cpp); each returns having done what
// the message asks, or nothing for a message it cannot use.
void zolt_HandleSessionData(ZoltRx &rx);
void zolt_HandleSessionClose(ZoltRx &rx);
void zolt_HandleSessionAlive(ZoltRx &rx);
void zolt_HandleRelayData(ZoltRx &rx);
void zolt_HandleRelayClose(ZoltRx &rx);
void zolt_HandleRelayAlive(ZoltRx &rx);
void zolt_HandleServerMessage(ZoltRx &rx);
void zolt_HandleRelayKnock(ZoltRx &rx);
void zolt_HandleRelayRequestR(ZoltRx &rx);
void zolt_HandleRelaySessionInfo(ZoltRx &rx);
void zolt_HandlePunchTo(ZoltRx &rx);
void zolt_HandleKnock(ZoltRx &rx);
void zolt_HandleKnockR(ZoltRx &rx);
void zolt_HandleKnockRR(ZoltRx &rx);
// A device's answer to a search goes into the running searches first: true
// when a blocking search runs (the answer is its alone).
bool zolt_LanAnswerFiled(const ZoltRx &rx);

// Common steps.
bool zolt_IsOwnUid(const char *uid);
ZoltRandomID zolt_TwoWordId(uint32_t w0, uint32_t w1);
ZoltRandomID zolt_ShortId(uint32_t value);
// Peer-full test of knock and search answers: true (and the connect is
// ended) when a peer above version 6 says it has no free session.
bool zolt_PeerFull(ZoltSessionRecord &s, const ZoltRx &rx, bool search_answer);
void _ResponseTimeTest(int sid);
void zolt2_MeasureRoundTrip(ZoltSessionRecord &s);
// Connects a session by a direct answer from the peer.
void zolt_ConnectByDirectAnswer(int sid, const ZoltRx &rx, const char *uid);
// Hands session data to the channel: the reliance, the receive callback or
// the read buffer.
void zolt_DeliverData(int sid, const ZoltRx &rx, const uint8_t *data, size_t len);
// The sender becomes the session's send-path address.
void _UpdateSendPathAddress(int sid, const char *host, uint16_t port_n);
// 1 when this end has no free session record (the busy bit of knocks).
bool zolt_NoFreeSession(void);

// Knock senders (the busy bit when this end is a device without a free record).
int _ZOLT_Send_Knock(const char *host, uint16_t port_n, const char *uid, int unused, const ZoltRandomID *id,
                     uint8_t peer_version, int role);
int _ZOLT_Send_Knock_R(TConnection *conn, const char *host, uint16_t port_n, const char *uid, const ZoltRandomID *id,
                       uint8_t peer_version, int role);
int _ZOLT_Send_Knock_RR(TConnection *conn, int sid, const char *host, uint16_t port_n, const char *uid,
                        const ZoltRandomID *id, uint8_t peer_version, int role);
int _ZOLT_Send_Knock_WithRandomID(TConnection *conn, const char *host, uint16_t port_n, const char *uid,
                                  const ZoltRandomID *id);
int _ZOLT_Send_Rly_Knock_R(TConnection *conn, const char *host, uint16_t port_n, const char *uid, int result,
                           const ZoltRandomID *id);

// The LAN-search round of this process (drawn once, 1..15).
uint32_t zolt_LanSearchRound(void);

#endif
