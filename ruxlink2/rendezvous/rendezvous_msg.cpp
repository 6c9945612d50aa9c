/*
 * Encodes and decodes the rendezvous wire fields that the p2p client and server share. These are
 * the minimum length per code, 16-byte addresses, bounded NUL-terminated texts and the key,
 * starting and sealing a message, the swapped peer key and printable addresses.
 */
#include "rendezvous_msg.h"

#include <arpa/inet.h>
#include <string.h>

#include "packet/rux_wire.h"

namespace RUX2 {

size_t RendezvousLength(int code)
{
    switch (code) {
    case kRvRegister: return kRvRegisterLen;
    case kRvBroken:
    case kRvKeepAlive: return kRvMinLen;
    case kRvIntroduce: return kRvIntroduceLen;
    case kRvTryConnect:
    case kRvConfirm: return kRvTryLen;
    default: return 0;
    }
}

void PutAddr(uint8_t *p, const sockaddr_in &a, uint8_t lenByte)
{
    // The length byte is the caller's choice: the client writes 16 and the server 0. Port and IP
    // are copied as stored, in network order.
    p[0] = lenByte;
    p[1] = AF_INET;
    memcpy(p + 2, &a.sin_port, 2);
    memcpy(p + 4, &a.sin_addr.s_addr, 4);
    memset(p + 8, 0, 8);
}

sockaddr_in GetAddr(const uint8_t *p)
{
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    memcpy(&a.sin_port, p + 2, 2);
    memcpy(&a.sin_addr.s_addr, p + 4, 4);
    return a;
}

bool ReadText(const uint8_t *p, size_t n, size_t field, std::string &out)
{
    // The NUL is searched only within min(n, field) bytes, so 51 key bytes without a NUL are
    // refused.
    size_t lim = n < field ? n : field;
    const void *z = memchr(p, 0, lim);
    if (z == nullptr) return false;
    out.assign(reinterpret_cast<const char *>(p), static_cast<const uint8_t *>(z) - p);
    return true;
}

bool ReadKey(const uint8_t *p, size_t n, std::string &key)
{
    if (n < kRvMinLen) return false;
    return ReadText(p + kRvKeyAt, n - kRvKeyAt, kRvKeyField, key);
}

int BuildRendezvous(uint8_t *buf, size_t size, size_t len, int route, int code, const std::string &key)
{
    if (len > size || len < kRvMinLen || key.size() >= kRvKeyField) return -1;
    memset(buf, 0, len);
    // route keeps two bits and code the upper six; for example, an introduction from the server
    // gives 18<<2 | 1 = 73.
    buf[kRvCodeAt] = static_cast<uint8_t>((code << 2) | (route & 3));
    memcpy(buf + kRvKeyAt, key.data(), key.size());
    return static_cast<int>(len);
}

void SealRendezvous(uint8_t *buf, size_t len, const PacketLayout &L)
{
    HostHead::SetFlags(buf, L.rendezvousBit);
    SelfToWire(buf, len, L);
}

std::string GetP2pKey(const std::string &key)
{
    // Splits at the first '@': "x@y@z" gives "y@z@x".
    size_t at = key.find('@');
    if (at == std::string::npos) return std::string();
    return key.substr(at + 1) + "@" + key.substr(0, at);
}

std::string GetIpInfo(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return std::string(ip) + "-" + std::to_string(ntohs(a.sin_port));
}

}  // namespace RUX2
