/*
 * Builds and parses the messages of a connected session: data, keep-alive and close.
 * ZoltSessionWire decides the wire form. firstHeader picks the type, direction byte and session
 * word from the path and role. On a secure relay path, innerHeader copies the resulting header to
 * make the relayed inner one, and the outer header is then turned into a relay wrapper. The
 * encoders compute the total size and check it before writing anything, then write the headers,
 * the identity and the payload in order. Through ZoltBuiltMessage they report where the last
 * header and the payload start. The two decoders read back the identity a peer attached.
 */
#include "zolt_session_msg.h"

#include <string.h>

#include "byte_io.h"

using cms::load_le32;
using cms::store_le32;

namespace {

// Paths 2 and 3 are the relay paths; 0 and 1 go straight to the peer.
bool relayPath(const ZoltSessionWire &w) { return w.path >= 2; }
// Only role 1 counts as the device; any other value builds the client's form.
bool device(const ZoltSessionWire &w) { return w.role == 1; }

// Type, direction byte and session word of the first header.
void firstHeader(ZoltPacketHeader &h, uint16_t direct_client, uint16_t direct_device, uint16_t relay_client,
                 uint16_t relay_device, uint16_t direct_word, const ZoltSessionWire &w)
{
    if (relayPath(w)) {
        h.type = device(w) ? relay_device : relay_client;
        // On a relay path the message is addressed to the server (0x14 device, 0x24 client);
        // directly it goes to the peer (0x12, 0x21).
        h.direction = device(w) ? 0x14 : 0x24;
        h.session_word = w.relay_sid;
    } else {
        h.type = device(w) ? direct_device : direct_client;
        h.direction = device(w) ? 0x12 : 0x21;
        h.session_word = direct_word;
    }
}

// The inner header of a secure relayed message, copied from the outer one.
ZoltPacketHeader innerHeader(const ZoltPacketHeader &outer, uint16_t to_device, uint16_t to_client,
                             const ZoltSessionWire &w)
{
    // Length, number, channel and flags come from the outer header as it stands at the call, so
    // callers must call this before they change the outer length or flags.
    ZoltPacketHeader in = outer;
    in.type = device(w) ? to_client : to_device;
    // For example, a device's outer byte 0x14 becomes 0x14 | 0x42 = 0x56, and a client's 0x24
    // becomes 0x24 | 0x41 = 0x65.
    in.direction = (uint8_t)(outer.direction | (device(w) ? 0x42 : 0x41));
    return in;
}

}  // namespace

int zolt_EncodeDataMessage(uint8_t *buf, size_t size, const ZoltSessionWire &w, uint16_t number, uint8_t channel,
                           const uint8_t *payload, uint16_t length, ZoltBuiltMessage *out)
{
    if (!buf || length > ZOLT_MAX_WRITE || (length && !payload)) return -1;
    // The inner header is added only for a secure session on a relay path.
    const bool two = w.secure && relayPath(w);
    const bool full = w.id_kind == 0;
    // For example, a secure relayed message with the full ID kind and 100 payload bytes needs 16 *
    // 2 + 12 + 100 = 144 bytes.
    size_t total = ZOLT_HEADER_SIZE * (two ? 2u : 1u) + (full ? (size_t)ZOLT_IDENTITY_EXT_SIZE : 0u) + length;
    if (size < total) return -1;

    ZoltPacketHeader h;
    h.length = length;
    h.number = number;
    h.channel = channel;
    h.flags = (uint8_t)(ZOLT_FLAG_SENT | (w.partial ? ZOLT_FLAG_PARTIAL : 0));
    // On a direct path, the session word is the random ID truncated to its low 16 bits.
    firstHeader(h, MSG_P2P_PACKET_C2D, MSG_P2P_PACKET_D2C, MSG_RLY_PACKET_C2S, MSG_RLY_PACKET_D2S,
                (uint16_t)w.random_id, w);

    // With one header, last is the header itself.
    ZoltPacketHeader last = h;
    size_t pos = ZOLT_HEADER_SIZE;
    if (two) {
        // The inner header is taken while h.length still equals the bare payload length, so the
        // inner one counts only what follows it.
        last = innerHeader(h, MSG_RLY_PACKET_S2D, MSG_RLY_PACKET_S2C, w);
        h.flag_byte = 0x40;
        // The outer length covers all that follows it, or a relay reading a
        // stream loses its framing.
        h.length = (uint16_t)(length + ZOLT_HEADER_SIZE + (full ? ZOLT_IDENTITY_EXT_SIZE : 0));
        pos += ZOLT_HEADER_SIZE;
    }
    if (full) {
        // The identity extension is counted in the last header, the one just before it.
        last.length = (uint16_t)(last.length + ZOLT_IDENTITY_EXT_SIZE);
        last.flags |= ZOLT_FLAG_IDENTITY;
    }
    if (two) {
        zolt_EncodeHeader(buf, size, h);
        zolt_EncodeHeader(buf + ZOLT_HEADER_SIZE, size - ZOLT_HEADER_SIZE, last);
    } else {
        zolt_EncodeHeader(buf, size, last);
    }
    // last_at is 0 with one header and 16 with two.
    int last_at = (int)(pos - ZOLT_HEADER_SIZE);
    if (full) {
        // The first word is the skip count that zolt_DecodeDataPayload uses to find the payload.
        store_le32(buf + pos, ZOLT_IDENTITY_EXT_SIZE);
        store_le32(buf + pos + 4, w.random_id);
        store_le32(buf + pos + 8, w.partial_mac);
        pos += ZOLT_IDENTITY_EXT_SIZE;
    }
    if (length) memcpy(buf + pos, payload, length);
    if (out) {
        out->length = (int)total;
        out->last_header = last_at;
        out->payload = (int)pos;
    }
    return (int)total;
}

int zolt_EncodeControlMessage(uint8_t *buf, size_t size, ZoltControlKind kind, const ZoltSessionWire &w,
                              ZoltBuiltMessage *out)
{
    if (!buf) return -1;
    const bool two = w.secure && relayPath(w);
    const bool full = w.id_kind == 0;
    // For example, a secure relay close with the full kind is 16 + 16 + 8 = 40 bytes.
    size_t total = ZOLT_HEADER_SIZE * (two ? 2u : 1u) + (full ? (size_t)ZOLT_IDENTITY_SIZE : 0u);
    if (size < total) return -1;

    ZoltPacketHeader h;
    h.flags = ZOLT_FLAG_SENT;
    // A keep-alive's session word is always 0 on a direct path. A close carries the low 16 bits of
    // the random ID only for the short kind.
    if (kind == ZOLT_CONTROL_ALIVE)
        firstHeader(h, MSG_P2P_ALIVE_C2D, MSG_P2P_ALIVE_D2C, MSG_RLY_ALIVE_C2S, MSG_RLY_ALIVE_D2S, 0, w);
    else
        firstHeader(h, MSG_P2P_CLOSE_C2D, MSG_P2P_CLOSE_D2C, MSG_RLY_CLOSE_C2S, MSG_RLY_CLOSE_D2S,
                    full ? 0 : (uint16_t)w.random_id, w);

    size_t pos = ZOLT_HEADER_SIZE;
    int last_at = 0;
    if (two) {
        ZoltPacketHeader in = kind == ZOLT_CONTROL_ALIVE ? innerHeader(h, MSG_RLY_ALIVE_S2D, MSG_RLY_ALIVE_S2C, w)
                                                         : innerHeader(h, MSG_RLY_CLOSE_S2D, MSG_RLY_CLOSE_S2C, w);
        h.flag_byte = 0x40;
        // Without an identity, the outer length counts just the inner header.
        h.length = ZOLT_HEADER_SIZE;
        if (full) {
            // This assignment replaces the outer flags. The inner header was copied before it, so
            // the inner header gets the identity bit by OR.
            h.flags = ZOLT_FLAG_IDENTITY | ZOLT_FLAG_SENT;
            in.flags |= ZOLT_FLAG_IDENTITY;
            // Both lengths count the identity that follows the inner header.
            h.length = ZOLT_HEADER_SIZE + ZOLT_IDENTITY_SIZE;
            in.length = ZOLT_IDENTITY_SIZE;
        }
        zolt_EncodeHeader(buf, size, h);
        zolt_EncodeHeader(buf + ZOLT_HEADER_SIZE, size - ZOLT_HEADER_SIZE, in);
        last_at = ZOLT_HEADER_SIZE;
        pos += ZOLT_HEADER_SIZE;
    } else {
        if (full) {
            h.length = ZOLT_IDENTITY_SIZE;
            h.flags |= ZOLT_FLAG_IDENTITY;
        }
        zolt_EncodeHeader(buf, size, h);
    }
    if (full) {
        // Unlike the data extension, the control identity has no leading length word: just two u32
        // values.
        store_le32(buf + pos, w.random_id);
        store_le32(buf + pos + 4, w.partial_mac);
        pos += ZOLT_IDENTITY_SIZE;
    }
    if (out) {
        out->length = (int)total;
        out->last_header = last_at;
        out->payload = (int)pos;
    }
    return (int)total;
}

int zolt_DecodeDataPayload(const ZoltPacketHeader &h, const uint8_t *payload, ZoltDataView &v)
{
    // The view is reset first, so a -1 answer leaves it empty.
    v = ZoltDataView();
    if (!(h.flags & ZOLT_FLAG_IDENTITY)) {
        // Without the identity flag, the whole h.length is data.
        v.data = payload;
        v.length = h.length;
        return 0;
    }
    // The skip word comes from the peer: it must cover the identity and
    // must not run past the payload.
    if (h.length < ZOLT_IDENTITY_EXT_SIZE) return -1;
    uint32_t skip = load_le32(payload);
    // For example, with skip 12 and h.length 112, the view is the 100 bytes after the extension; a
    // skip of 8 or of 113 is rejected.
    if (skip < ZOLT_IDENTITY_EXT_SIZE || skip > h.length) return -1;
    v.has_identity = true;
    v.random_id = load_le32(payload + 4);
    v.partial_mac = load_le32(payload + 8);
    v.data = payload + skip;
    v.length = (uint16_t)(h.length - skip);
    return 0;
}

int zolt_DecodeControlIdentity(const ZoltPacketHeader &h, const uint8_t *payload, uint32_t *random_id,
                               uint32_t *partial_mac)
{
    // Both output words are left untouched when the answer is 1 or -1.
    if (!(h.flags & ZOLT_FLAG_IDENTITY)) return 1;
    if (h.length < ZOLT_IDENTITY_SIZE) return -1;
    *random_id = load_le32(payload);
    *partial_mac = load_le32(payload + 4);
    return 0;
}
