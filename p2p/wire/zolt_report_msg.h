#ifndef ZOLT_REPORT_MSG_H
#define ZOLT_REPORT_MSG_H

// The connect success message a client sends the server of an older
// protocol that found the device (newer servers take the connect report
// instead). Both generations send it alike; only the header's version
// byte is the generation's. Pure codec over a buffer.
//
//   type 0x801, byte 10 0x24, payload 40:
//     0 UID 20 | 20 the peer's address, 16 bytes as the generation keeps
//     it | 36 u8 peer NAT type | 37 u8 own NAT type | 38 u8 connection mode
//     (0 P2P, 1 relay, 2 LAN) | 39 0

#include <stddef.h>
#include <stdint.h>

enum {
    ZOLT_MSG_CONNECT_SUCCESS = 0x801,
    ZOLT_CONNECT_SUCCESS_DIR = 0x24,
    ZOLT_CONNECT_SUCCESS_LEN = 40,
};

struct ZoltConnectSuccess {
    char uid[20];
    uint8_t peer[16];
    uint8_t peer_nat;
    uint8_t own_nat;
    uint8_t mode;
};

// The whole message with header byte 2 = version; its length (56) or -1.
int zolt_EncodeConnectSuccess(uint8_t *buf, size_t size, uint8_t version, const ZoltConnectSuccess &m);
// Its first 39 payload bytes at p: the connect report (0x804) starts alike.
void zolt_PutConnectHead(uint8_t *p, const ZoltConnectSuccess &m);

#endif
