/*
 * Encodes and decodes the payloads of a client's connect messages and of the long punch-to a
 * server sends. Each encoder calls zolt_BeginMessageV2 to write the header, fills the payload at
 * fixed offsets, and returns the full message size, or -1 when the header cannot be placed. Each
 * decoder checks the length and returns 0 or -1, and resets its output struct first, so fields of
 * a form shorter than the longest read as zero. Length decides the form: P2PRequestLength picks
 * the P2P request form to send, PunchToMode picks the punch-to form on receipt, and the decoders
 * choose by the payload length they get.
 */
#include "zolt_connect_codec.h"

#include <string.h>

#include "byte_io.h"
#include "zolt_address.h"
#include "zolt_message_codec.h"
#include "zolt_nat_wire.h"

using cms::load_le32;
using cms::store_le32;

namespace zolt2 {

int EncodeUidRequest(uint8_t *buf, size_t size, uint16_t type, uint8_t route, const char *uid)
{
    // The uid must supply 20 readable bytes; all 20 are copied as they stand, with no stop at a
    // NUL.
    uint8_t *p = zolt_BeginMessageV2(buf, size, type, route, 20);
    if (!p) return -1;
    memcpy(p, uid, 20);
    return ZOLT_HEADER_SIZE + 20;
}

int P2PRequestLength(uint8_t peer_level, uint8_t server_version)
{
    // For example, level 9 gets 36 whatever the server; level 10 with server version 11 gets 272;
    // level 10 with server version 10 gets 96.
    if (peer_level < 10) return P2P_REQUEST_SHORT;
    return server_version >= 11 ? P2P_REQUEST_LONG : P2P_REQUEST_MID;
}

int EncodeP2PRequest(uint8_t *buf, size_t size, const P2PRequest &m)
{
    // Any length that is not exactly 272 or 96 is sent as the 36-byte UID-only form, the default
    // included.
    const int len = m.length == P2P_REQUEST_LONG  ? P2P_REQUEST_LONG
                    : m.length == P2P_REQUEST_MID ? P2P_REQUEST_MID
                                                  : P2P_REQUEST_SHORT;
    uint8_t *p = zolt_BeginMessageV2(buf, size, MSG_P2P_REQUEST, ZOLT_ROUTE_P2P_REQUEST, (size_t)len);
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    if (len >= P2P_REQUEST_MID) {
        // Only slots whose ip or port is nonzero are written; an all-zero slot keeps whatever the
        // buffer holds there.
        for (int k = 0; k < 4; ++k)
            if (m.local_ip[k] || m.local_port[k]) zolt_PutAddrBlock(p + 20 + 16 * k, m.local_ip[k], m.local_port[k]);
        store_le32(p + 84, m.w0);
        store_le32(p + 88, m.w1);
        store_le32(p + 92, m.nat);
    }
    if (len == P2P_REQUEST_LONG) {
        // Empty WAN slots skip their address block, but every slot's flag word at 224 + 4k is
        // still written.
        for (int k = 0; k < 8; ++k) {
            if (m.wan_ip[k] || m.wan_port[k]) zolt_PutAddrBlock(p + 96 + 16 * k, m.wan_ip[k], m.wan_port[k]);
            store_le32(p + 224 + 4 * k, m.wan_flags[k]);
        }
    }
    return ZOLT_HEADER_SIZE + len;
}

int DecodeP2PRequest(const uint8_t *p, size_t len, P2PRequest &m)
{
    if (!p || len < P2P_REQUEST_SHORT) return -1;
    m = P2PRequest();
    memcpy(m.uid, p, 20);
    // For example, a 100-byte payload is read as the 96 form with its last 4 bytes ignored, and a
    // 271-byte payload is read as the 96 form with no WAN part.
    m.length = len >= P2P_REQUEST_LONG  ? P2P_REQUEST_LONG
               : len >= P2P_REQUEST_MID ? P2P_REQUEST_MID
                                        : P2P_REQUEST_SHORT;
    if (m.length >= P2P_REQUEST_MID) {
        for (int k = 0; k < 4; ++k) zolt_GetAddrBlock(p + 20 + 16 * k, &m.local_ip[k], &m.local_port[k]);
        m.w0 = load_le32(p + 84);
        m.w1 = load_le32(p + 88);
        m.nat = load_le32(p + 92);
    }
    if (m.length == P2P_REQUEST_LONG) {
        for (int k = 0; k < 8; ++k) {
            zolt_GetAddrBlock(p + 96 + 16 * k, &m.wan_ip[k], &m.wan_port[k]);
            m.wan_flags[k] = load_le32(p + 224 + 4 * k);
        }
    }
    return 0;
}

int EncodeRlyRequest(uint8_t *buf, size_t size, const char *uid, bool long_form, uint32_t w0, uint32_t w1)
{
    const size_t len = long_form ? 32 : 20;
    uint8_t *p = zolt_BeginMessageV2(buf, size, MSG_RLY_REQUEST, ZOLT_ROUTE_CLIENT, len);
    if (!p) return -1;
    memcpy(p, uid, 20);
    if (long_form) {
        store_le32(p + 20, w0);
        store_le32(p + 24, w1);
        // The constant at 28 is written as is; DecodeRlyRequest never reads it back.
        store_le32(p + 28, 60000);
    }
    return (int)(ZOLT_HEADER_SIZE + len);
}

int DecodeRlyRequest(const uint8_t *p, size_t len, RlyRequest &m)
{
    if (!p || len < 20) return -1;
    m = RlyRequest();
    memcpy(m.uid, p, 20);
    // Any payload of 32 bytes or more counts as long; only the two random-ID words are kept.
    m.long_form = len >= 32;
    if (m.long_form) {
        m.w0 = load_le32(p + 20);
        m.w1 = load_le32(p + 24);
    }
    return 0;
}

int DecodeConnectOutcome(uint16_t type, const uint8_t *p, size_t len, ConnectOutcome &m)
{
    const bool report = type == MSG_CONNECT_REPORT;
    if (!p || (!report && type != MSG_CONNECT_SUCCESS)) return -1;
    // The type alone sets the minimum: 40 bytes for a success, 528 for a report; a shorter payload
    // fails before m is touched.
    if (len < (report ? (size_t)CONNECT_REPORT_LEN : (size_t)CONNECT_SUCCESS_LEN)) return -1;
    m = ConnectOutcome();
    memcpy(m.uid, p, 20);
    // Only the UID and the signed mode byte are taken from a success; the send-path address and
    // the two NAT bytes are not read.
    m.mode = (int8_t)p[38];
    // A success leaves result, w0, w1 and ms at the zeros of the reset.
    if (report) {
        m.result = (int32_t)load_le32(p + 40);
        m.w0 = load_le32(p + 52);
        m.w1 = load_le32(p + 56);
        m.ms = load_le32(p + 524);
    }
    return 0;
}

int PunchToMode(size_t payload_len)
{
    // The long layouts need 116 and 276 bytes: a payload between the two
    // is read as mode 2, never past its end.
    if (payload_len >= PUNCH_TO_MODE3_LEN) return 3;
    if (payload_len >= PUNCH_TO_MODE2_LEN) return 2;
    return 1;
}

int EncodePunchToLong(uint8_t *buf, size_t size, int mode, const PunchToLong &m)
{
    // Any mode other than 3 gets the 116-byte mode-2 layout; the short form has its own encoder,
    // EncodePunchTo.
    const size_t len = mode == 3 ? PUNCH_TO_MODE3_LEN : PUNCH_TO_MODE2_LEN;
    uint8_t *p = zolt_BeginMessageV2(buf, size, MSG_P2P_PUNCH_TO, ZOLT_ROUTE_C2D, len);
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    zolt_PutAddrBlock(p + 20, m.wan_ip, m.wan_port);
    for (int k = 0; k < 4; ++k)
        if (m.lan_ip[k] || m.lan_port[k]) zolt_PutAddrBlock(p + 36 + 16 * k, m.lan_ip[k], m.lan_port[k]);
    store_le32(p + 100, m.w0);
    store_le32(p + 104, m.w1);
    store_le32(p + 108, m.nat);
    store_le32(p + 112, m.decision_nat);
    if (mode == 3) {
        for (int k = 0; k < 8; ++k)
            if (m.more_ip[k] || m.more_port[k]) zolt_PutAddrBlock(p + 116 + 16 * k, m.more_ip[k], m.more_port[k]);
        // The two 16-byte extra records are copied raw into 244..275.
        memcpy(p + 244, m.extra, sizeof m.extra);
    }
    return (int)(ZOLT_HEADER_SIZE + len);
}

int DecodePunchToLong(const uint8_t *p, size_t len, int mode, PunchToLong &m)
{
    // Mode 1 is rejected here; the short form is read by DecodePunchTo.
    if (!p || (mode != 2 && mode != 3)) return -1;
    if (len < (mode == 3 ? (size_t)PUNCH_TO_MODE3_LEN : (size_t)PUNCH_TO_MODE2_LEN)) return -1;
    m = PunchToLong();
    memcpy(m.uid, p, 20);
    zolt_GetAddrBlock(p + 20, &m.wan_ip, &m.wan_port);
    for (int k = 0; k < 4; ++k) zolt_GetAddrBlock(p + 36 + 16 * k, &m.lan_ip[k], &m.lan_port[k]);
    m.w0 = load_le32(p + 100);
    m.w1 = load_le32(p + 104);
    // Both NAT words pass through zolt_NatFromWire, while EncodePunchToLong stores nat and
    // decision_nat as given.
    m.nat = zolt_NatFromWire(load_le32(p + 108));
    m.decision_nat = zolt_NatFromWire(load_le32(p + 112));
    if (mode == 3) {
        for (int k = 0; k < 8; ++k) zolt_GetAddrBlock(p + 116 + 16 * k, &m.more_ip[k], &m.more_port[k]);
        memcpy(m.extra, p + 244, sizeof m.extra);
    }
    return 0;
}

}  // namespace zolt2
