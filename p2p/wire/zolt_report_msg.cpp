/*
 * Builds the connect success message: header first, then the 39-byte head that the connect report
 * shares.
 */
#include "zolt_report_msg.h"

#include <string.h>

#include "zolt_packet_header.h"

int zolt_EncodeConnectSuccess(uint8_t *buf, size_t size, uint8_t version, const ZoltConnectSuccess &m)
{
    if (!buf) return -1;
    ZoltPacketHeader h;
    h.version = version;
    h.type = ZOLT_MSG_CONNECT_SUCCESS;
    h.direction = ZOLT_CONNECT_SUCCESS_DIR;
    h.length = ZOLT_CONNECT_SUCCESS_LEN;
    if (zolt_EncodeMessageHeader(buf, size, h) < 0) return -1;
    zolt_PutConnectHead(buf + ZOLT_HEADER_SIZE, m);
    return ZOLT_HEADER_SIZE + ZOLT_CONNECT_SUCCESS_LEN;
}

void zolt_PutConnectHead(uint8_t *p, const ZoltConnectSuccess &m)
{
    // All 20 UID bytes and 16 peer bytes are copied raw, so both source arrays must be fully
    // filled.
    memcpy(p, m.uid, 20);
    memcpy(p + 20, m.peer, 16);
    p[36] = m.peer_nat;
    p[37] = m.own_nat;
    p[38] = m.mode;
}
