/*
 * Frames every message and lays out most payloads. zolt_BeginMessageV2 writes a header and returns
 * the payload start; zolt_ReceiveMessage unscrambles a received message in place and checks it;
 * zolt_ScrambleForSend scrambles a finished one for sending. Several layouts are written once with
 * CMS_LAYOUT and run by Walk, with Put to encode and Get to decode, so a form flag such as
 * long_form must be set before Walk. Some encoders patch header bytes after the header is begun: 3
 * flags, 6 a sequence or word, 11 the busy flag, 12 a u16 word, 14 the channel and 15 a mark.
 * Several decoders return pointers into the received payload, which must outlive the result.
 */
#include "zolt_message_codec.h"

#include <string.h>

#include "byte_io.h"
#include "field_walk.h"
#include "zolt_scramble.h"

using cms::load_le16;
using cms::load_le32;
using cms::store_le16;
using cms::store_le32;

// ---- header and reception

uint8_t *zolt_BeginMessageV2(uint8_t *buf, size_t size, uint16_t type, uint8_t route, size_t payload_len)
{
    ZoltPacketHeader h;
    h.version = ZOLT_VERSION;
    h.type = type;
    h.direction = route;
    // The length is narrowed to u16 before the check, but any payload above ZOLT_MAX_PAYLOAD is
    // refused; the nullptr return is what each encoder turns into -1 before it touches the
    // payload.
    h.length = (uint16_t)payload_len;
    if (payload_len > ZOLT_MAX_PAYLOAD || zolt_EncodeMessageHeader(buf, size, h) < 0) return nullptr;
    return buf + ZOLT_HEADER_SIZE;
}

size_t zolt_ScrambledPayload(uint8_t flags, size_t payload_len)
{
    // The partial flag caps the scrambled span at ZOLT_PARTIAL_PAYLOAD; a payload no longer than
    // that is covered whole.
    if ((flags & ZOLT_HF_PARTIAL) && payload_len > ZOLT_PARTIAL_PAYLOAD) return ZOLT_PARTIAL_PAYLOAD;
    return payload_len;
}

ZoltRxDrop zolt_ReceiveMessage(uint8_t *msg, size_t nread, ZoltPacketHeader &h)
{
    if (!msg || nread < ZOLT_HEADER_SIZE) return ZOLT_RX_SHORT;
    // The header is unscrambled in place first, because its magic, length and flags can only be
    // read after that.
    ReverseTransCodePartial(msg, msg, ZOLT_HEADER_SIZE, ZOLT_HEADER_SIZE);
    zolt_DecodeHeader(msg, nread, h);
    // On a bad magic or a short read, msg keeps its unscrambled header and its still-scrambled
    // payload.
    if (h.magic != ZOLT_MAGIC) return ZOLT_RX_MAGIC;
    if (nread < (size_t)ZOLT_HEADER_SIZE + h.length) return ZOLT_RX_LENGTH;
    size_t n = zolt_ScrambledPayload(h.flags, h.length);
    // ReverseTransCodePartial is given the full payload length and the count n that
    // zolt_ScrambledPayload allowed.
    ReverseTransCodePartial(msg + ZOLT_HEADER_SIZE, msg + ZOLT_HEADER_SIZE, h.length, n);
    return ZOLT_RX_OK;
}

void zolt_ScrambleForSend(const uint8_t *msg, uint8_t *out, size_t length)
{
    // The flags are read from msg[3], so the header must be complete before this call.
    size_t n = (msg[3] & ZOLT_HF_PARTIAL) ? (size_t)ZOLT_PARTIAL_SCRAMBLE_BYTES : length;
    TransCodePartial(msg, out, length, n);
}

// ---- payload layouts

namespace zolt2 {

namespace {

using cms::walk::Get;
using cms::walk::Put;

void putUid(uint8_t *p, const char *uid)
{
    // A null uid leaves the field as it is; otherwise the copy stops at the first NUL, at most
    // ZOLT_UID_LEN bytes.
    if (uid) memcpy(p, uid, strnlen(uid, ZOLT_UID_LEN));
}

// Whole 16-byte entries from off that arrived, at most `stated`.
int entriesIn(size_t len, size_t off, int stated)
{
    // For example, len 100, off 60 and stated 5 give (100 - 60) / 16 = 2 entries; stated 1 gives
    // 1; a len of off or less gives 0.
    if (len <= off) return 0;
    int n = (int)((len - off) / 16);
    return n < stated ? n : stated;
}

}  // namespace

CMS_LAYOUT(Knock, m)
{
    io.bytes(0, m.uid, 20);
    io.u32(20, m.w0);
    // w1 at 24 is touched only in the long form; DecodeKnock sets long_form from the length before
    // it walks.
    if (m.long_form) io.u32(24, m.w1);
}

int EncodeKnock(uint8_t *buf, size_t size, uint16_t type, const Knock &m, uint16_t word, bool busy, uint8_t mark)
{
    size_t len = m.long_form ? 28 : 24;
    uint8_t *p = zolt_BeginMessageV2(buf, size, type, ZOLT_ROUTE_PEER, len);
    if (!p) return -1;
    // The word, busy flag and mark are patched into the header only after it has been begun.
    store_le16(buf + 6, word);
    if (busy) buf[11] = ZOLT_SF_BUSY;
    buf[15] = mark;
    Walk(Put{p}, m);
    return (int)(ZOLT_HEADER_SIZE + len);
}

int DecodeKnock(const uint8_t *p, size_t len, Knock &m)
{
    if (!p || len < 24) return -1;
    m = Knock();
    // A payload of 28 bytes or more is the long form; 24..27 bytes read only the UID and w0.
    m.long_form = len >= 28;
    Walk(Get{p}, m);
    return 0;
}

int EncodePunchTo(uint8_t *buf, size_t size, const PunchTo &m)
{
    uint8_t *p = zolt_BeginMessageV2(buf, size, MSG_P2P_PUNCH_TO, ZOLT_ROUTE_C2D, 36);
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    zolt_PutAddrBlock(p + 20, m.ip_n, m.port_n);
    return ZOLT_HEADER_SIZE + 36;
}

int DecodePunchTo(const uint8_t *p, size_t len, PunchTo &m)
{
    if (!p || len < 36) return -1;
    memcpy(m.uid, p, 20);
    zolt_GetAddrBlock(p + 20, &m.ip_n, &m.port_n);
    return 0;
}

CMS_LAYOUT(Hello, m)
{
    io.u32(0, m.serial);
    io.u16(4, m.instance);
    io.u8(6, m.value);
}

int EncodeHello(uint8_t *buf, size_t size, uint16_t type, const Hello &m)
{
    uint8_t *p = zolt_BeginMessageV2(buf, size, type, ZOLT_ROUTE_HELLO, 8);
    if (!p) return -1;
    Walk(Put{p}, m);
    return ZOLT_HEADER_SIZE + 8;
}

// 7 is the end of the u8 at 6; EncodeHello sends 8 bytes with byte 7 unwritten.
int DecodeHello(const uint8_t *p, size_t len, Hello &m) { return cms::walk::DecodeFixed(p, len, m, 7); }

int DecodeAddrBlockAt(const uint8_t *p, size_t len, size_t off, uint32_t *ip_n, uint16_t *port_n)
{
    // The block must lie wholly inside the payload, from off to off + ZOLT_ADDR_BLOCK_SIZE.
    if (!p || len < off + ZOLT_ADDR_BLOCK_SIZE) return -1;
    zolt_GetAddrBlock(p + off, ip_n, port_n);
    return 0;
}

int EncodeQueryDevice5(uint8_t *buf, size_t size, const char *uid, uint8_t flag)
{
    uint8_t *p = zolt_BeginMessageV2(buf, size, MSG_QUERY_DEVICE5, ZOLT_ROUTE_QUERY, 38);
    if (!p) return -1;
    putUid(p, uid);
    // Byte 36 is always 6 and byte 37 carries the flag; bytes 20..35 are not written.
    p[36] = 6;
    p[37] = flag;
    return ZOLT_HEADER_SIZE + 38;
}

int EncodeQueryDevice2(uint8_t *buf, size_t size, const char *uid, uint8_t value)
{
    uint8_t *p = zolt_BeginMessageV2(buf, size, MSG_QUREY_DEVICE2, ZOLT_ROUTE_QUERY, 24);
    if (!p) return -1;
    putUid(p, uid);
    // The value byte sits at 20; bytes 21..23 are not written.
    p[20] = value;
    return ZOLT_HEADER_SIZE + 24;
}

int DecodeQueryDevice2R(const uint8_t *p, size_t len, QueryDevice2R &m)
{
    if (!p || len < 92) return -1;
    // The 84-byte record also contains the count at 74 and the seen address at 76, which are read
    // out separately below.
    memcpy(m.record, p, 84);
    m.count = load_le16(p + 74);
    zolt_GetAddrBlock(p + 76, &m.seen_ip, &m.seen_port);
    // servers points into p; for example, a count of 5 with a 124-byte payload gives
    // servers_in_payload 2.
    m.servers = p + 92;
    m.servers_in_payload = entriesIn(len, 92, m.count);
    return 0;
}

int DecodeQueryDevice4R(const uint8_t *p, size_t len, QueryDevice4R &m)
{
    // 51 is the end of the 7 capability bytes at 44; the servers start at 60, so a 51-byte payload
    // yields none.
    if (!p || len < 51) return -1;
    memcpy(m.uid, p, 20);
    for (int i = 0; i < 3; ++i) m.ids[i] = load_le16(p + 20 + 2 * i);
    m.count = load_le16(p + 26);
    zolt_GetAddrBlock(p + 28, &m.seen_ip, &m.seen_port);
    memcpy(m.caps, p + 44, 7);
    m.servers = p + 60;
    m.servers_in_payload = entriesIn(len, 60, m.count);
    return 0;
}

int DecodeQueryDevice5R(const uint8_t *p, size_t len, QueryDevice5R &m)
{
    if (!p || len < 56) return -1;
    m = QueryDevice5R();
    memcpy(m.uid, p, 20);
    zolt_GetAddrBlock(p + 36, &m.seen_ip, &m.seen_port);
    int entries = load_le16(p + 54);
    size_t off = 56;
    // Each entry is a kind byte, a u16 length at +2 and data at +4; the walk stops at the stated
    // count, when fewer than 4 head bytes remain, or at an entry that overruns len.
    for (int i = 0; i < entries && off + 4 <= len; ++i) {
        uint8_t kind = p[off];
        size_t dlen = load_le16(p + off + 2);
        const uint8_t *d = p + off + 4;
        if (off + 4 + dlen > len) break;  // an entry cut short ends the walk
        // A kind-1 entry shorter than 6 bytes is skipped, and unknown kinds are stepped over.
        if (kind == 1 && dlen >= 6) {
            m.has_key = true;
            for (int k = 0; k < 3; ++k) m.ids[k] = (uint16_t)(int16_t)(int8_t)d[2 * k];
        } else if (kind == 2) {
            m.servers = d;
            // The count is dlen / 16 rounded down, servers points into p, and a later kind-2 entry
            // replaces an earlier one.
            m.server_count = (int)(dlen / 16);
        }
        // For EncodeQueryDevice5R's layout with 2 servers, off goes 56, then 66, then 102, which
        // equals len, so the walk ends.
        off += 4 + dlen;
    }
    return 0;
}

int DecodeUid(const uint8_t *p, size_t len, char uid[20])
{
    if (!p || len < 20) return -1;
    memcpy(uid, p, 20);
    return 0;
}

int DecodeUidAddr(const uint8_t *p, size_t len, char uid[20], uint32_t *ip_n, uint16_t *port_n)
{
    if (!p || len < 36) return -1;
    memcpy(uid, p, 20);
    zolt_GetAddrBlock(p + 20, ip_n, port_n);
    return 0;
}

int DecodeUidResult(const uint8_t *p, size_t len, char uid[20], int32_t *result)
{
    if (!p || len < 24) return -1;
    memcpy(uid, p, 20);
    *result = (int32_t)load_le32(p + 20);
    return 0;
}

int DecodeRlyKnock(const uint8_t *p, size_t len, RlyKnock &m)
{
    if (!p || len < 20) return -1;
    m = RlyKnock();
    memcpy(m.uid, p, 20);
    // The two random-ID words are kept only when all 28 bytes arrived.
    if (len >= 28) {
        m.has_id = true;
        m.w0 = load_le32(p + 20);
        m.w1 = load_le32(p + 24);
    }
    return 0;
}

int EncodeRlyKnockR(uint8_t *buf, size_t size, const char *uid, int32_t result, const uint32_t *id)
{
    size_t len = id ? 32 : 24;
    // The payload matches EncodeRlyRequestR: a UID, the i32 result at 20, and two id words when id
    // is non-null.
    uint8_t *p = zolt_BeginMessageV2(buf, size, MSG_RLY_KNOCK, ZOLT_ROUTE_DEVICE, len);
    if (!p) return -1;
    putUid(p, uid);
    store_le32(p + 20, (uint32_t)result);
    if (id) {
        store_le32(p + 24, id[0]);
        store_le32(p + 28, id[1]);
    }
    return (int)(ZOLT_HEADER_SIZE + len);
}

int DecodeRlyRequestR(const uint8_t *p, size_t len, RlyRequestR &m)
{
    if (!p || len < 24) return -1;
    m = RlyRequestR();
    memcpy(m.uid, p, 20);
    m.result = (int32_t)load_le32(p + 20);
    if (len >= 32) {
        m.has_id = true;
        m.w0 = load_le32(p + 24);
        m.w1 = load_le32(p + 28);
    }
    return 0;
}

CMS_LAYOUT(RlySessionInfoRequest, m)
{
    io.bytes(0, m.uid, 20);
    // The short form is the UID alone; the long form adds the words at 20..35 and 40, while 36..39
    // lie outside the layout.
    if (!m.long_form) return;
    io.u32(20, m.w0);
    io.u32(24, m.w1);
    io.u32(28, m.flag);
    io.u32(32, m.lib_version);
    io.u32(40, m.nat);
}

int EncodeRlySessionInfoRequest(uint8_t *buf, size_t size, const RlySessionInfoRequest &m)
{
    size_t len = m.long_form ? 44 : 20;
    uint8_t *p = zolt_BeginMessageV2(buf, size, MSG_RLY_SESSION_INFO_REQUEST, ZOLT_ROUTE_CLIENT, len);
    if (!p) return -1;
    Walk(Put{p}, m);
    if (m.long_form) {
        // After the walk, offset 32 is overwritten with ZOLT_LIBRARY_VERSION, so m.lib_version is
        // never sent; 17 goes to 36, which the decoder does not read.
        store_le32(p + 32, ZOLT_LIBRARY_VERSION);
        store_le32(p + 36, 17);
    }
    return (int)(ZOLT_HEADER_SIZE + len);
}

int DecodeRlySessionInfoRequest(const uint8_t *p, size_t len, RlySessionInfoRequest &m)
{
    if (!p || len < 20) return -1;
    m = RlySessionInfoRequest();
    // Only a payload of 44 bytes or more carries the fields after the UID.
    m.long_form = len >= 44;
    Walk(Get{p}, m);
    return 0;
}

int DecodePrecheckR(const uint8_t *p, size_t len, PrecheckR &m)
{
    if (!p || len < 44) return -1;
    memcpy(m.uid, p, 20);
    m.nat = p[36];
    m.version = load_le32(p + 40);
    return 0;
}

int DecodeRlySessionInfo(const uint8_t *p, size_t len, bool device, RlySessionInfo &m)
{
    if (!p || len < 44) return -1;
    m = RlySessionInfo();
    memcpy(m.uid, p, 20);
    m.relay_sid = load_le16(p + 20);
    memcpy(&m.at24, p + 24, sizeof m.at24);
    // Thresholds by length: 60 bytes for the second record, RLY_SESSION_INFO_LONG for the random
    // ID and side words, and the full 88 bytes for the NAT byte.
    m.has40 = len >= 60;
    if (m.has40) memcpy(&m.at40, p + 40, sizeof m.at40);
    m.long_form = len >= RLY_SESSION_INFO_LONG;
    if (!m.long_form) return 0;
    m.w0 = load_le32(p + 56);
    m.w1 = load_le32(p + 60);
    // The base is 64 for a device and 68 for a client, mirroring EncodeRlySessionInfo.
    const size_t base = device ? 64 : 68;
    m.addr_word = load_le32(p + base);
    m.version = p[base + 8];
    m.has_nat = len > 87;
    if (m.has_nat) m.nat = p[base + 16];
    return 0;
}

int EncodeRlySessionInfoR(uint8_t *buf, size_t size, uint8_t route, uint16_t relay_sid, const char *uid, uint32_t w0,
                          uint32_t w1)
{
    uint8_t *p = zolt_BeginMessageV2(buf, size, MSG_RLY_SESSION_INFO_R, route, 28);
    if (!p) return -1;
    // The relay session id goes into header bytes 12..13, not into the payload.
    store_le16(buf + 12, relay_sid);
    putUid(p, uid);
    store_le32(p + 20, w0);
    store_le32(p + 24, w1);
    return ZOLT_HEADER_SIZE + 28;
}

CMS_LAYOUT(LanSearch, m)
{
    io.bytes(0, m.uid, 20);
    // Bytes 20..35 are outside the layout and are neither written nor read.
    io.u32(36, m.version);
    io.u32(40, m.w0);
    io.u32(44, m.w1);
    io.u32(48, m.kind);
}

int EncodeLanSearch(uint8_t *buf, size_t size, uint16_t type, const LanSearch &m, uint8_t mark)
{
    size_t len = type == MSG_LAN_SEARCH3 ? LAN_SEARCH3_LEN : LAN_SEARCH_LEN;
    uint8_t *p = zolt_BeginMessageV2(buf, size, type, ZOLT_ROUTE_C2D, len);
    if (!p) return -1;
    buf[15] = mark;
    Walk(Put{p}, m);
    // Only the search-3 form carries the round, at 52, after the walked fields.
    if (type == MSG_LAN_SEARCH3) store_le32(p + 52, m.round);
    return (int)(ZOLT_HEADER_SIZE + len);
}

int DecodeLanSearch(const uint8_t *p, size_t len, uint16_t type, LanSearch &m)
{
    if (!p) return -1;
    m = LanSearch();
    // Three tiers by length: below LAN_SEARCH_OLD_MAX, up to 20 UID bytes; below LAN_SEARCH_LEN,
    // the whole UID; otherwise the full walk.
    if (len < LAN_SEARCH_OLD_MAX) {
        // An older searcher: the UID as far as it came.
        memcpy(m.uid, p, len < 20 ? len : 20);
        m.short_form = true;
        return 0;
    }
    if (len < LAN_SEARCH_LEN) {
        memcpy(m.uid, p, 20);
        m.short_form = true;
        return 0;
    }
    Walk(Get{p}, m);
    if (type == MSG_LAN_SEARCH3) {
        // Below LAN_SEARCH3_LEN - 16 bytes this returns -1, although m has already been filled by
        // the walk.
        if (len < LAN_SEARCH3_LEN - 16) return -1;  // the round must have arrived
        m.round = load_le32(p + 52);
    }
    return 0;
}

int EncodeLanSearchR(uint8_t *buf, size_t size, const LanSearchR &m)
{
    size_t len = m.long_form ? LAN_ANSWER_LONG : LAN_ANSWER_SHORT;
    uint8_t *p = zolt_BeginMessageV2(buf, size, MSG_LAN_SEARCH_R, ZOLT_ROUTE_D2C, len);
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    // Only LAN_NAME_LEN - 1 bytes of m.name are copied.
    memcpy(p + 36, m.name, LAN_NAME_LEN - 1);  // the last name byte stays 0
    // The long form puts the version, random ID and kind at 168..183 and has no address; the short
    // form carries the seen address at 20.
    if (m.long_form) {
        store_le32(p + 168, m.version);
        store_le32(p + 172, m.w0);
        store_le32(p + 176, m.w1);
        store_le32(p + 180, m.kind);
    } else {
        zolt_PutAddrBlock(p + 20, m.seen_ip, m.seen_port);
    }
    return (int)(ZOLT_HEADER_SIZE + len);
}

int DecodeLanSearchR(const uint8_t *p, size_t len, LanSearchR &m)
{
    if (!p || len < 36) return -1;
    m = LanSearchR();
    memcpy(m.uid, p, 20);
    m.long_form = len >= LAN_ANSWER_LONG;
    // The name is taken only when the whole field arrived, and its last byte is forced to NUL.
    if (len >= 36 + LAN_NAME_LEN) {
        memcpy(m.name, p + 36, LAN_NAME_LEN);
        m.name[LAN_NAME_LEN - 1] = '\0';
    }
    if (m.long_form) {
        m.version = load_le32(p + 168);
        m.w0 = load_le32(p + 172);
        m.w1 = load_le32(p + 176);
        m.kind = load_le32(p + 180);
    } else {
        zolt_GetAddrBlock(p + 20, &m.seen_ip, &m.seen_port);
    }
    return 0;
}

int EncodeQueryCapability(uint8_t *buf, size_t size, const char *uid)
{
    uint8_t *p = zolt_BeginMessageV2(buf, size, MSG_QUREY_CAPABILITY, ZOLT_ROUTE_C2D, 28);
    if (!p) return -1;
    // Up to 28 bytes are copied, stopping at the first NUL.
    if (uid) memcpy(p, uid, strnlen(uid, 28));
    return ZOLT_HEADER_SIZE + 28;
}

int DecodeQueryCapability(const uint8_t *p, size_t len, char uid[28])
{
    if (!p || len < 20) return -1;
    // The field is zero-filled first, so a 20..27-byte payload leaves a zero tail.
    memset(uid, 0, 28);
    memcpy(uid, p, len < 28 ? len : 28);
    return 0;
}

CMS_LAYOUT(CapabilityR, m)
{
    io.bytes(0, m.uid, 28);
    io.u32(28, m.count);
    io.bytes(32, m.caps, 7);
}

int EncodeCapabilityR(uint8_t *buf, size_t size, const CapabilityR &m)
{
    uint8_t *p = zolt_BeginMessageV2(buf, size, MSG_QUREY_CAPABILITY_R, ZOLT_ROUTE_D2C, 48);
    if (!p) return -1;
    Walk(Put{p}, m);
    return ZOLT_HEADER_SIZE + 48;
}

// 39 is the end of the 7 capability bytes at 32; EncodeCapabilityR sends 48.
int DecodeCapabilityR(const uint8_t *p, size_t len, CapabilityR &m) { return cms::walk::DecodeFixed(p, len, m, 39); }

int EncodePingModuleAck(uint8_t *buf, size_t size, const uint8_t *ping, size_t ping_len, uint32_t now_ms)
{
    // The ping must hold at least 28 bytes: the 20-byte head and the 8 bytes echoed at 24.
    if (!ping || ping_len < 28) return -1;
    uint8_t *p = zolt_BeginMessageV2(buf, size, DIAG_PING_MODULE_ACK, ZOLT_ROUTE_DEVICE, 40);
    if (!p) return -1;
    memcpy(p, ping, 20);
    // Byte 20 is set to 17, the ping's bytes 20..27 go to 24..31, and now_ms fills both 32 and 36.
    p[20] = 17;
    memcpy(p + 24, ping + 20, 8);
    store_le32(p + 32, now_ms);
    store_le32(p + 36, now_ms);
    return ZOLT_HEADER_SIZE + 40;
}

int EncodeSessionControl(uint8_t *buf, size_t size, uint16_t type, uint8_t route, uint16_t word12, const uint32_t *id)
{
    uint8_t *p = zolt_BeginMessageV2(buf, size, type, route, id ? 8 : 0);
    if (!p) return -1;
    store_le16(buf + 12, word12);
    if (!id) return ZOLT_HEADER_SIZE;
    // The extended flag is set only when an id is sent; DecodeSessionControl reads this flag to
    // know the two words are there.
    buf[3] |= ZOLT_HF_EXTENDED;
    store_le32(p, id[0]);
    store_le32(p + 4, id[1]);
    return ZOLT_HEADER_SIZE + 8;
}

int DecodeSessionControl(const ZoltPacketHeader &h, const uint8_t *p, uint32_t *w0, uint32_t *w1)
{
    // Returns 1 when no id was sent, -1 when the flag is set but fewer than 8 bytes arrived, and 0
    // with w0 and w1 filled.
    if (!(h.flags & ZOLT_HF_EXTENDED)) return 1;
    if (!p || h.length < 8) return -1;
    *w0 = load_le32(p);
    *w1 = load_le32(p + 4);
    return 0;
}

int EncodeSessionData(uint8_t *buf, size_t size, const SessionData &m, const uint8_t *data, size_t len)
{
    if (len > SESSION_MAX_WRITE || (len && !data)) return -1;
    // path_kind 2 or more means relay; a nonzero role picks the device-side type and route, giving
    // one of four pairs.
    const bool relay = m.path_kind >= 2;
    const uint16_t type =
        relay ? (m.role ? MSG_RLY_PACKET_D2S : MSG_RLY_PACKET_C2S) : (m.role ? MSG_P2P_PACKET_D2C : MSG_P2P_PACKET_C2D);
    const uint8_t route =
        relay ? (m.role ? ZOLT_ROUTE_DEVICE : ZOLT_ROUTE_CLIENT) : (m.role ? ZOLT_ROUTE_D2C : ZOLT_ROUTE_C2D);
    const size_t head = m.extended ? SESSION_EXT_HEAD : 0;
    uint8_t *p = zolt_BeginMessageV2(buf, size, type, route, head + len);
    if (!p) return -1;
    // The whole flags byte is assigned, replacing what the header writer put there.
    buf[3] = (uint8_t)(ZOLT_HF_SENT | (m.partial ? ZOLT_HF_PARTIAL : 0) | (m.extended ? ZOLT_HF_EXTENDED : 0));
    store_le16(buf + 6, m.seq);
    store_le16(buf + 12, m.word12);
    buf[14] = m.channel;
    if (m.extended) {
        // The head's first word holds the head length, which DecodeSessionData uses as the offset
        // of the data.
        store_le32(p, SESSION_EXT_HEAD);
        store_le32(p + 4, m.w0);
        store_le32(p + 8, m.w1);
    }
    if (len) memcpy(p + head, data, len);
    return (int)(ZOLT_HEADER_SIZE + head + len);
}

int DecodeSessionData(const ZoltPacketHeader &h, const uint8_t *p, DataView &v)
{
    v = DataView();
    // Without the extended flag, the whole payload is data.
    if (!(h.flags & ZOLT_HF_EXTENDED)) {
        v.data = p;
        v.length = h.length;
        return 0;
    }
    if (h.length < SESSION_EXT_HEAD) return -1;
    uint32_t head = load_le32(p);
    // The head word must lie between SESSION_EXT_HEAD and the payload length; for example, a
    // 100-byte payload with a head word of 20 gives data at 20 and 80 bytes, provided
    // SESSION_EXT_HEAD is at most 20.
    if (head < SESSION_EXT_HEAD || head > h.length) return -1;
    v.extended = true;
    v.w0 = load_le32(p + 4);
    v.w1 = load_le32(p + 8);
    v.data = p + head;
    v.length = h.length - head;
    return 0;
}

int EncodeReliable(uint8_t *buf, size_t size, const ReliableHeader &h, const Reliable &m, const uint8_t *data,
                   size_t len)
{
    if (len > RELIABLE_MAX || (len && !data)) return -1;
    const size_t head = m.wide ? RELIABLE_HEAD_WIDE : RELIABLE_HEAD_NARROW;
    uint8_t *p = zolt_BeginMessageV2(buf, size, h.type, h.route, head + len);
    if (!p) return -1;
    // Reliable messages always carry the sent and reliable flags; the wide head is marked with the
    // extended flag.
    buf[3] = (uint8_t)(ZOLT_HF_SENT | ZOLT_HF_RELIABLE | (h.partial ? ZOLT_HF_PARTIAL : 0) |
                       (m.wide ? ZOLT_HF_EXTENDED : 0));
    store_le16(buf + 6, h.seq);
    store_le16(buf + 12, h.word12);
    buf[14] = h.channel;
    store_le32(p, m.seq);
    store_le32(p + 4, m.w0);
    // The kind sits at byte 9; bytes 8, 10 and 11 are not written, and w1 at 12 only in the wide
    // head.
    p[9] = m.kind;
    if (m.wide) store_le32(p + 12, m.w1);
    if (len) memcpy(p + head, data, len);
    return (int)(ZOLT_HEADER_SIZE + head + len);
}

int DecodeReliable(const uint8_t *p, size_t len, bool wide, Reliable &m, const uint8_t **data, size_t *data_len)
{
    // The caller states whether the head is wide; the data and data_len outputs are optional and
    // point into p, just past the head.
    const size_t head = wide ? RELIABLE_HEAD_WIDE : RELIABLE_HEAD_NARROW;
    if (!p || len < head) return -1;
    m = Reliable();
    m.wide = wide;
    m.seq = load_le32(p);
    m.w0 = load_le32(p + 4);
    m.kind = p[9];
    if (wide) m.w1 = load_le32(p + 12);
    if (data) *data = p + head;
    if (data_len) *data_len = len - head;
    return 0;
}

}  // namespace zolt2
