/*
 * Builds the device login and the answers that masters and servers send, and parses the device
 * login back. The login and the wake-up call zolt_BeginMessageV2 with their own route. Every
 * answer goes through beginAnswer, which uses route 0 and then puts the caller's server version
 * into header byte 2. Each encoder returns the full message length, or -1 when the buffer cannot
 * take the message or an argument is refused.
 */
#include "zolt_login_codec.h"

#include <string.h>

#include "byte_io.h"
#include "zolt_address.h"
#include "zolt_message_codec.h"

using cms::load_le16;
using cms::load_le32;
using cms::store_le16;
using cms::store_le32;

namespace zolt2 {

namespace {

// A server answer: route 0, the server's header version.
uint8_t *beginAnswer(uint8_t *buf, size_t size, uint16_t type, uint8_t version, size_t len)
{
    uint8_t *p = zolt_BeginMessageV2(buf, size, type, 0, len);
    // Byte 2 is patched only after the header has been placed, so the server's version replaces
    // the one the header writer set.
    if (p) buf[2] = version;
    return p;
}

}  // namespace

int EncodeDeviceLogin1(uint8_t *buf, size_t size, const DeviceLogin1 &m)
{
    uint8_t *p = zolt_BeginMessageV2(buf, size, MSG_DEVICE_LOGIN1, ZOLT_ROUTE_DEVICE, DEVICE_LOGIN1_LEN);
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    zolt_PutAddrBlock(p + 20, m.local_ip, m.local_port);
    store_le32(p + 36, m.nat);
    store_le32(p + 40, m.version);
    // The eight WAN blocks are copied as raw bytes rather than through zolt_PutAddrBlock, so m.wan
    // must already hold wire-form blocks.
    memcpy(p + 44, m.wan, sizeof m.wan);
    for (int i = 0; i < 8; ++i) store_le32(p + 172 + 4 * i, m.wan_flags[i]);
    store_le32(p + 220, m.serial);
    store_le16(p + 224, m.instance);
    store_le16(p + 226, m.period);
    // The word at 228 is 1 or 0, and the six MAC bytes follow only when it is 1.
    store_le16(p + 228, m.has_mac ? 1 : 0);
    if (m.has_mac) memcpy(p + 230, m.mac, 6);
    return ZOLT_HEADER_SIZE + DEVICE_LOGIN1_LEN;
}

int DecodeDeviceLogin1(const uint8_t *p, size_t len, DeviceLogin1 &m)
{
    // The full 272 bytes are required; a shorter login is refused outright.
    if (!p || len < DEVICE_LOGIN1_LEN) return -1;
    m = DeviceLogin1();
    memcpy(m.uid, p, 20);
    zolt_GetAddrBlock(p + 20, &m.local_ip, &m.local_port);
    m.nat = load_le32(p + 36);
    m.version = load_le32(p + 40);
    memcpy(m.wan, p + 44, sizeof m.wan);
    for (int i = 0; i < 8; ++i) m.wan_flags[i] = load_le32(p + 172 + 4 * i);
    m.serial = load_le32(p + 220);
    m.instance = load_le16(p + 224);
    m.period = load_le16(p + 226);
    // Only the value 1 counts: a flag word of 2 gives has_mac false and leaves the MAC zero from
    // the reset.
    m.has_mac = load_le16(p + 228) == 1;
    if (m.has_mac) memcpy(m.mac, p + 230, 6);
    return 0;
}

int EncodeWakeUp(uint8_t *buf, size_t size, const char *uid)
{
    uint8_t *p = zolt_BeginMessageV2(buf, size, MSG_WAKEUP, ZOLT_ROUTE_CLIENT, 32);
    // A null uid returns -1 even though the header has already been written into buf.
    if (!p || !uid) return -1;
    // The uid is copied up to its first NUL, at most 20 bytes.
    memcpy(p, uid, strnlen(uid, 20));
    memcpy(p + 20, "WakeUpMsg!!!", 12);
    return ZOLT_HEADER_SIZE + 32;
}

int EncodeUidSeen(uint8_t *buf, size_t size, uint16_t type, uint8_t version, const char *uid, uint32_t ip_n,
                  uint16_t port_n)
{
    uint8_t *p = beginAnswer(buf, size, type, version, 36);
    if (!p) return -1;
    memcpy(p, uid, 20);
    zolt_PutAddrBlock(p + 20, ip_n, port_n);
    return ZOLT_HEADER_SIZE + 36;
}

int EncodeUidOnly(uint8_t *buf, size_t size, uint16_t type, uint8_t version, const char *uid)
{
    uint8_t *p = beginAnswer(buf, size, type, version, 20);
    if (!p) return -1;
    memcpy(p, uid, 20);
    return ZOLT_HEADER_SIZE + 20;
}

int EncodeHelloR(uint8_t *buf, size_t size, uint16_t type, uint8_t version, uint32_t ip_n, uint16_t port_n)
{
    // The payload is only the 16-byte address block the server saw.
    uint8_t *p = beginAnswer(buf, size, type, version, ZOLT_ADDR_BLOCK_SIZE);
    if (!p) return -1;
    zolt_PutAddrBlock(p, ip_n, port_n);
    return ZOLT_HEADER_SIZE + ZOLT_ADDR_BLOCK_SIZE;
}

int EncodeBareAnswer(uint8_t *buf, size_t size, uint16_t type, uint8_t version)
{
    // The payload is empty, so the message is exactly ZOLT_HEADER_SIZE bytes.
    return beginAnswer(buf, size, type, version, 0) ? ZOLT_HEADER_SIZE : -1;
}

int EncodeQueryDevice5R(uint8_t *buf, size_t size, uint8_t version, const char *uid, uint32_t ip_n, uint16_t port_n,
                        const uint16_t ids[3], const uint32_t *server_ip_n, const uint16_t *server_port_n, int count)
{
    // A negative count is refused, and a positive count needs both server arrays; with a count of
    // 0, both may be null.
    if (count < 0 || (count > 0 && (!server_ip_n || !server_port_n))) return -1;
    // That is 56 fixed bytes, two 4-byte entry heads, 6 id bytes and 16 bytes per server; for
    // example, 2 servers give 56 + 4 + 6 + 4 + 32 = 102.
    const size_t len = 56 + 4 + 6 + 4 + 16 * (size_t)count;
    uint8_t *p = beginAnswer(buf, size, MSG_QUERY_DEVICE5_R, version, len);
    if (!p) return -1;
    memcpy(p, uid, 20);
    zolt_PutAddrBlock(p + 36, ip_n, port_n);
    // The two entries below match the count of 2; DecodeQueryDevice5R walks them by kind byte, u16
    // length at +2 and data at +4.
    store_le16(p + 54, 2);
    uint8_t *e = p + 56;
    e[0] = 1;
    store_le16(e + 2, 6);
    for (int k = 0; k < 3; ++k) store_le16(e + 4 + 2 * k, ids[k]);
    // e moves past the 4-byte head and 6 id bytes, to payload offset 66, so the server blocks
    // start at 70.
    e += 10;
    e[0] = 2;
    store_le16(e + 2, (uint16_t)(16 * count));
    for (int i = 0; i < count; ++i) zolt_PutAddrBlock(e + 4 + 16 * i, server_ip_n[i], server_port_n[i]);
    return (int)(ZOLT_HEADER_SIZE + len);
}

int EncodePrecheckR(uint8_t *buf, size_t size, uint8_t version, const char *uid, uint8_t nat, uint32_t lib_version)
{
    uint8_t *p = beginAnswer(buf, size, MSG_P2P_PRECHECK1_R, version, 44);
    if (!p) return -1;
    memcpy(p, uid, 20);
    // The NAT byte sits at 36; bytes 20..35 and 37..39 are not written.
    p[36] = nat;
    store_le32(p + 40, lib_version);
    return ZOLT_HEADER_SIZE + 44;
}

int EncodeUidResult(uint8_t *buf, size_t size, uint16_t type, uint8_t version, const char *uid, int32_t result)
{
    uint8_t *p = beginAnswer(buf, size, type, version, 24);
    if (!p) return -1;
    memcpy(p, uid, 20);
    store_le32(p + 20, (uint32_t)result);
    return ZOLT_HEADER_SIZE + 24;
}

int EncodeRlyRequestR(uint8_t *buf, size_t size, uint8_t version, const char *uid, int32_t result, const uint32_t *id)
{
    // A non-null id makes the answer 32 bytes and is read as exactly two words, id[0] and id[1].
    const size_t len = id ? 32 : 24;
    uint8_t *p = beginAnswer(buf, size, MSG_RLY_REQUEST_R, version, len);
    if (!p) return -1;
    memcpy(p, uid, 20);
    store_le32(p + 20, (uint32_t)result);
    if (id) {
        store_le32(p + 24, id[0]);
        store_le32(p + 28, id[1]);
    }
    return (int)(ZOLT_HEADER_SIZE + len);
}

int EncodeRlyKnock(uint8_t *buf, size_t size, uint8_t version, const char *uid, const uint32_t *id)
{
    // As in the relay request answer, a non-null id adds two words, giving 28 bytes instead of 20.
    const size_t len = id ? 28 : 20;
    uint8_t *p = beginAnswer(buf, size, MSG_RLY_KNOCK, version, len);
    if (!p) return -1;
    memcpy(p, uid, 20);
    if (id) {
        store_le32(p + 20, id[0]);
        store_le32(p + 24, id[1]);
    }
    return (int)(ZOLT_HEADER_SIZE + len);
}

int EncodeRlySessionInfo(uint8_t *buf, size_t size, uint8_t version, bool device, const RlySessionInfo &m)
{
    const size_t len = m.long_form ? RLY_SESSION_INFO_LONG_LEN : RLY_SESSION_INFO_SHORT_LEN;
    uint8_t *p = beginAnswer(buf, size, MSG_RLY_SESSION_INFO, version, len);
    if (!p) return -1;
    memcpy(p, m.uid, 20);
    store_le16(p + 20, m.relay_sid);
    // The 16 bytes are copied straight from the memory of m.at24, so they go out in the struct's
    // own byte layout.
    memcpy(p + 24, &m.at24, 16);
    if (m.long_form) {
        memcpy(p + 40, &m.at40, 16);
        store_le32(p + 56, m.w0);
        store_le32(p + 60, m.w1);
        // The device flag picks the base, 64 for a device and 68 for a client;
        // DecodeRlySessionInfo takes the same flag to read it back.
        uint8_t *side = p + (device ? 64 : 68);
        store_le32(side, m.addr_word);
        side[8] = m.version;
        side[16] = m.nat;
    }
    return (int)(ZOLT_HEADER_SIZE + len);
}

}  // namespace zolt2
