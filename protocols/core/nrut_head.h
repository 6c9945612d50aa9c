#ifndef ZENTOA_NRUT_HEAD_H
#define ZENTOA_NRUT_HEAD_H

// The SDK's own relay head for reliable UDP through its relay server (not
// IETF TURN). 32 bytes, every word little-endian:
//
//   offset  request 0x3001        answer 0x4001   head of session traffic 0x3002
//   0       "NRUT"                "NRUT"          "NRUT"
//   4       0x3001                0x4001          0x3002
//   8       nonce                 -               nonce
//   12..27  enciphered id (16)    token1@12       token1@12, token2@16, 0...
//                                 token2@16
//   28      0                     -               0
//
// Enciphered id: the id (at most 15 characters) and zero bytes in one
// 16-byte block, its first little-endian word XORed with the nonce, then
// AES-128 under the relay key.

#include <stddef.h>
#include <stdint.h>

namespace zentoa {

const size_t kNrutHeadSize = 32;
const uint32_t kNrutRequest = 0x3001;
const uint32_t kNrutTraffic = 0x3002;
const uint32_t kNrutAnswer = 0x4001;

struct NrutHead {
    uint32_t command = 0;
    uint32_t nonce = 0;
    uint32_t token1 = 0, token2 = 0;
};

// The relay key: the setting ZENTOA_RELAY_KEY (32 hex digits) or the
// built-in default; read once.
const uint8_t *NrutRelayKey();

// True when the datagram begins with the mark.
bool NrutIsRelayMessage(const void *data, size_t size);
// Parses a relay message; 0, or -1 when shorter than a head or not marked.
int NrutDecode(const void *data, size_t size, NrutHead &h);
// Writes 32 bytes: a request for the id (key: 16 bytes).
void NrutEncodeRequest(uint8_t *out, uint32_t nonce, const char *id, const uint8_t *key);
// Writes 32 bytes: the head of session traffic.
void NrutEncodeTraffic(uint8_t *out, uint32_t nonce, uint32_t token1, uint32_t token2);
// Writes 32 bytes: the relay's answer (test relays).
void NrutEncodeAnswer(uint8_t *out, uint32_t token1, uint32_t token2);
// Deciphers a request's id into id (16 bytes room); 0, or -1 when not a request.
int NrutRequestId(const void *data, size_t size, const uint8_t *key, char *id);

}  // namespace zentoa

#endif
