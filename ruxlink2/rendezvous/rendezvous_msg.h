#ifndef RUXLINK2_RENDEZVOUS_RENDEZVOUS_MSG_H
#define RUXLINK2_RENDEZVOUS_RENDEZVOUS_MSG_H

// Rendezvous messages: RUX packets with the rendezvous flag and type 0 that
// the hole-punching clients and the rendezvous server exchange.
//
//   0..9     header, only the rendezvous flag set (ids, serial, index 0)
//   10       bits 0-1 route (0 to the server, bit 0 server to client,
//            bit 1 peer to peer), bits 2-7 code
//   11..26   source address: every receiver writes the datagram's source here
//   27..77   key "local@peer", NUL-terminated (50 characters at most)
//   78..     per code:
//              10 registration  144 bytes: 78..127 text (kept by the server,
//                               24 characters at most), 128..143 local address
//              17 broken         78 bytes
//              18 introduction  111 bytes: 78..93 the peer's public address,
//                               94..109 its local address, 110 same network
//              19 try connect    79 bytes: 78 = 1
//              20 confirm        79 bytes: 78 = stage (1, 2)
//              21 keep-alive     78 bytes
//
// Addresses are 16 bytes in the BSD layout: length, family (2), port and
// IPv4 address in network order, 8 zero bytes.

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

namespace RUX2 {

struct PacketLayout;

enum RendezvousCode : int {
    kRvRegister = 10,
    kRvBroken = 17,
    kRvIntroduce = 18,
    kRvTryConnect = 19,
    kRvConfirm = 20,
    kRvKeepAlive = 21,
};

enum RendezvousRoute : int { kRouteToServer = 0, kRouteFromServer = 1, kRouteToPeer = 2 };

const size_t kRvCodeAt = 10;
const size_t kRvSourceAt = 11;
const size_t kRvKeyAt = 27;
const size_t kRvKeyField = 51;  // 50 characters and the NUL
const size_t kRvBodyAt = 78;
const size_t kRvTextField = 25;  // registration text: 24 characters and the NUL
const size_t kRvLocalAt = 128;
const size_t kRvPeerPublicAt = 78;
const size_t kRvPeerLocalAt = 94;
const size_t kRvSameNetAt = 110;

const size_t kRvMinLen = 78;
const size_t kRvRegisterLen = 144;
const size_t kRvIntroduceLen = 111;
const size_t kRvTryLen = 79;

// Minimum length of a message of that code; 0 for codes nobody reads.
size_t RendezvousLength(int code);

void PutAddr(uint8_t *p, const sockaddr_in &a, uint8_t lenByte);
sockaddr_in GetAddr(const uint8_t *p);

// The key at offset 27: false when the message is too short or the key has
// no NUL within its field (and within the bytes received).
bool ReadKey(const uint8_t *p, size_t n, std::string &key);
// A NUL-terminated text of at most field-1 characters at p (n bytes there).
bool ReadText(const uint8_t *p, size_t n, size_t field, std::string &out);

inline int RvRoute(const uint8_t *p) { return p[kRvCodeAt] & 3; }
inline int RvCode(const uint8_t *p) { return p[kRvCodeAt] >> 2; }

// Starts a message of len bytes in buf (zero-filled): header, route, code and
// key. Answers len, or -1 when buf is too small or the key does not fit.
int BuildRendezvous(uint8_t *buf, size_t size, size_t len, int route, int code, const std::string &key);
// Sets the header checksum; the message is then ready to send.
void SealRendezvous(uint8_t *buf, size_t len, const PacketLayout &L);

// The key of the peer: the text after the first '@', '@', the text before
// it; empty without '@'.
std::string GetP2pKey(const std::string &key);

// "a.b.c.d-port"
std::string GetIpInfo(const sockaddr_in &a);

}  // namespace RUX2

#endif
