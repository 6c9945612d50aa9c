/*
 * Encodes and decodes the relay messages, each payload described once as fields at fixed byte
 * offsets; a per-message flag or form decides whether the optional trailing fields are present and
 * so sets the payload length. Session information is the exception with three lengths: its form is
 * checked on encoding and chosen from the length on decoding here.
 */
#include "zolt_relay_msg.h"

#include <string.h>

#include "byte_io.h"
#include "zolt_server_msg.h"
#include "zolt_wire_walk.h"

using cms::store_le32;
using cms::walk::DecodeFixed;

namespace {

// The identity inside relay payloads: client random ID, then partial MAC.
template <class IO, class M>
void identity(IO io, M &m)
{
    // The identity is eight bytes, random ID then partial MAC, at offsets relative to where the
    // caller positions io.
    io.u32(0, m.random_id);
    io.u32(4, m.partial_mac);
}

}  // namespace

// Payload layouts.
CMS_LAYOUT(ZoltRelayRequestMsg, m)
{
    io.bytes(0, m.uid, 20);
    // Long form only: identity at 20-27 and time-out at 28-31 make 32 bytes; the short form is the
    // UID alone.
    if (m.long_form) {
        identity(io.at(20), m);
        io.u32(28, m.timeout);
    }
}

CMS_LAYOUT(ZoltRelayResultMsg, m)
{
    io.bytes(0, m.uid, 20);
    io.u32(20, m.result);
    if (m.has_identity) identity(io.at(24), m);
}

CMS_LAYOUT(ZoltSessionInfoRequestMsg, m)
{
    io.bytes(0, m.uid, 20);
    // Long form: identity at 20-27, then four u32 words at 28, 32, 36 and 40, ending at 44.
    if (m.long_form) {
        identity(io.at(20), m);
        io.u32(28, m.chosen);
        io.u32(32, m.version);
        io.u32(36, m.value16);
        io.u32(40, m.nat);
    }
}

CMS_LAYOUT(ZoltSessionInfoMsg, m)
{
    io.bytes(0, m.uid, 20);
    io.u32(20, m.relay_sid);
    Walk(io.at(24), m.client);
    Walk(io.at(40), m.device);
    if (m.form >= ZOLT_RLY_INFO_LONG) {
        identity(io.at(56), m);
        io.u32(64, m.client_version);
        io.u32(68, m.device_version);
        io.u8(72, m.client_protocol);
        io.u8(76, m.device_protocol);
    }
    // The NAT bytes exist only in the 88-byte form; an 80-byte message carries identity, versions
    // and protocols without them.
    if (m.form >= ZOLT_RLY_INFO_NAT) {
        io.u8(80, m.client_nat);
        io.u8(84, m.device_nat);
    }
}

CMS_LAYOUT(ZoltRelayKnockMsg, m)
{
    io.bytes(0, m.uid, 20);
    if (m.has_identity) identity(io.at(20), m);
}

int zolt_EncodeRelayRequest(uint8_t *buf, size_t size, const ZoltRelayRequestMsg &m, uint16_t security)
{
    size_t len = m.long_form ? ZOLT_RLY_REQUEST_LONG : ZOLT_RLY_REQUEST_SHORT;
    return zolt_EncodeFields(buf, size, MSG_RLY_REQUEST, ZOLT_DIR_CLIENT, len, m, security);
}

int zolt_DecodeRelayRequest(const uint8_t *payload, size_t len, ZoltRelayRequestMsg &m)
{
    return zolt_DecodeForms(payload, len, ZOLT_RLY_REQUEST_SHORT, ZOLT_RLY_REQUEST_LONG,
                            &ZoltRelayRequestMsg::long_form, true, m);
}

int zolt_EncodeRelayResult(uint8_t *buf, size_t size, uint16_t type, uint8_t dir, const ZoltRelayResultMsg &m,
                           uint16_t security)
{
    size_t len = m.has_identity ? ZOLT_RLY_ANSWER_LONG : ZOLT_RLY_ANSWER_SHORT;
    return zolt_EncodeFields(buf, size, type, dir, len, m, security);
}

int zolt_DecodeRelayResult(const uint8_t *payload, size_t len, ZoltRelayResultMsg &m)
{
    return zolt_DecodeForms(payload, len, ZOLT_RLY_ANSWER_SHORT, ZOLT_RLY_ANSWER_LONG,
                            &ZoltRelayResultMsg::has_identity, true, m);
}

int zolt_EncodeSessionInfoRequest(uint8_t *buf, size_t size, const ZoltSessionInfoRequestMsg &m, uint16_t security)
{
    size_t len = m.long_form ? ZOLT_RLY_INFO_REQUEST_LONG : ZOLT_RLY_INFO_REQUEST_SHORT;
    return zolt_EncodeFields(buf, size, MSG_RLY_SESSION_INFO_REQUEST, ZOLT_DIR_CLIENT, len, m, security);
}

int zolt_DecodeSessionInfoRequest(const uint8_t *payload, size_t len, ZoltSessionInfoRequestMsg &m)
{
    return zolt_DecodeForms(payload, len, ZOLT_RLY_INFO_REQUEST_SHORT, ZOLT_RLY_INFO_REQUEST_LONG,
                            &ZoltSessionInfoRequestMsg::long_form, true, m);
}

int zolt_EncodeSessionInfo(uint8_t *buf, size_t size, const ZoltSessionInfoMsg &m, uint8_t version_byte)
{
    // Only the three defined lengths pass; any other form, say 60, gives -1 before anything is
    // written.
    if (m.form != ZOLT_RLY_INFO_MIN && m.form != ZOLT_RLY_INFO_LONG && m.form != ZOLT_RLY_INFO_NAT) return -1;
    int n = zolt_EncodeFields(buf, size, MSG_RLY_SESSION_INFO, ZOLT_DIR_SERVER_TO_PEER, (size_t)m.form, m);
    // Header byte 2 is overwritten with version_byte, and only after a successful encode.
    if (n >= 0) buf[2] = version_byte;
    return n;
}

int zolt_DecodeSessionInfo(const uint8_t *payload, size_t len, ZoltSessionInfoMsg &m)
{
    if (!payload || len < ZOLT_RLY_INFO_MIN) return -1;
    // Reset first so fields beyond the received form keep their defaults; an 84-byte payload
    // becomes form 80 with both NAT bytes 0.
    m = ZoltSessionInfoMsg();
    m.form = len >= ZOLT_RLY_INFO_NAT    ? ZOLT_RLY_INFO_NAT
             : len >= ZOLT_RLY_INFO_LONG ? ZOLT_RLY_INFO_LONG
                                         : ZOLT_RLY_INFO_MIN;
    return DecodeFixed(payload, len, m, ZOLT_RLY_INFO_MIN);
}

int zolt_EncodeSessionInfoAnswer(uint8_t *buf, size_t size, const char *uid, uint32_t random_id, uint32_t partial_mac,
                                 uint16_t relay_sid, uint16_t security, bool device)
{
    // The security word goes to header bytes 6-7 and the relay session id to bytes 12-13, while
    // device picks byte 10.
    uint8_t *p = zolt_BeginMessage(buf, size, MSG_RLY_SESSION_INFO_R, device ? ZOLT_DIR_DEVICE : ZOLT_DIR_CLIENT,
                                   ZOLT_RLY_INFO_ANSWER, security, relay_sid);
    // A null uid is refused only after the header was started, so the buffer may already hold
    // header bytes when -1 returns.
    if (!p || !uid) return -1;
    // At most 20 UID bytes are copied, stopping at a terminator; the identity always sits at 20
    // and 24.
    memcpy(p, uid, strnlen(uid, 20));
    store_le32(p + 20, random_id);
    store_le32(p + 24, partial_mac);
    return zolt_MessageLength(ZOLT_RLY_INFO_ANSWER);
}

int zolt_EncodeRelayKnock(uint8_t *buf, size_t size, const ZoltRelayKnockMsg &m)
{
    size_t len = m.has_identity ? ZOLT_RLY_KNOCK_LONG : ZOLT_RLY_KNOCK_SHORT;
    return zolt_EncodeFields(buf, size, MSG_RLY_KNOCK, ZOLT_DIR_SERVER_TO_DEVICE, len, m);
}

int zolt_DecodeRelayKnock(const uint8_t *payload, size_t len, ZoltRelayKnockMsg &m)
{
    return zolt_DecodeForms(payload, len, ZOLT_RLY_KNOCK_SHORT, ZOLT_RLY_KNOCK_LONG, &ZoltRelayKnockMsg::has_identity,
                            true, m);
}

uint16_t zolt_RelayForwardType(uint16_t type, uint8_t *dir)
{
    struct Map {
        uint16_t from, to;
        uint8_t dir;
    };
    // Client-to-server types map to server-to-device forms with their byte 10, device-to-server
    // types to server-to-client forms.
    static const Map kMap[] = {
        {MSG_RLY_PACKET_C2S, MSG_RLY_PACKET_S2D, ZOLT_DIR_SERVER_TO_DEVICE},
        {MSG_RLY_PACKET_D2S, MSG_RLY_PACKET_S2C, ZOLT_DIR_SERVER_TO_CLIENT},
        {MSG_RLY_CLOSE_C2S, MSG_RLY_CLOSE_S2D, ZOLT_DIR_SERVER_TO_DEVICE},
        {MSG_RLY_CLOSE_D2S, MSG_RLY_CLOSE_S2C, ZOLT_DIR_SERVER_TO_CLIENT},
        {MSG_RLY_ALIVE_C2S, MSG_RLY_ALIVE_S2D, ZOLT_DIR_SERVER_TO_DEVICE},
        {MSG_RLY_ALIVE_D2S, MSG_RLY_ALIVE_S2C, ZOLT_DIR_SERVER_TO_CLIENT},
    };
    for (const Map &e : kMap) {
        if (e.from != type) continue;
        // dir is written only for a listed type and only when non-null; an unlisted type returns 0
        // and leaves *dir as it was.
        if (dir) *dir = e.dir;
        return e.to;
    }
    return 0;
}
