#ifndef ZOLT_PUNCH_H
#define ZOLT_PUNCH_H

// Hole punching: the host's local network information, the knocks and
// their senders, the session lookups by identity, and the round trip of a
// connect. Handlers run on the receive thread under gSessionLock.

#include <netinet/in.h>
#include <stdint.h>

#include "zolt_random_id.h"
#include "zolt_session.h"

// The host's local addresses (with the P2P port) and identity words.
struct ZoltLocalNetworkInfo {
    uint8_t valid;
    int count;
    sockaddr_in local[4];  // bytes 0-1 of the wire form stay 0
    uint32_t partial_mac;  // MAC bytes 2-5, byte 2 highest
    uint32_t mac_head;     // MAC byte 0 x 256 + byte 1
    uint8_t macs[4][6];
};

void UpdateLocalNetworkInfo(void);
void UpdateLocalPort(void);
ZoltLocalNetworkInfo zolt_LocalNetwork(void);

// Session lookups (gSessionLock held). kind 0: reserved slots, 1: connected
// ones, other: any slot in use. role -1: either side.
int __Search_SessionByClientRandomID(const ZoltRandomID *id, int kind, int role);
int __Search_SessionByUID(const char *uid);
void _ZOLT_Update_RemoteWANIP(int sid, const sockaddr_in *a);

// Round trip of a connect: the stamp, and the measure at an answer.
void _ResponseTimeTest(int sid);
void zolt_ClassicMeasureRoundTrip(int sid);
// What RT answers for a measured round trip of `ms`.
int zolt_RoundTripAnswer(uint32_t ms);

// Knock senders (on the P2P socket unless a socket is given). level 10 and
// more sends both identity words.
void _ZOLT_Send_Knock(const sockaddr_in *dst, const char *uid, uint8_t mark, const ZoltRandomID *identity, int level);
void _ZOLT_Send_Knock_R(int sock, const sockaddr_in *dst, const char *uid, const ZoltRandomID *identity, int level);
void _ZOLT_Send_Knock_RR(int sock, int sid, const sockaddr_in *dst, const char *uid, const ZoltRandomID *identity,
                         int level);
// One knock from `sock` (no opening datagrams); try-port hole punching.
void _ZOLT_Send_Knock_WithRandomID(int sock, const sockaddr_in *dst, const char *uid, const ZoltRandomID *id);

// What a device expects of others (connect_gate.h), under gSessionLock:
// the device answered a search of a client on its local network, whose
// knocks it then takes; every arrangement forgotten (the library starts).
void zolt_ClassicArrangeLanPeer(const sockaddr_in *peer);
void zolt_ClassicResetArrangements(void);

#endif
