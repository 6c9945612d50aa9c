#ifndef ZOLT_KEYED_H
#define ZOLT_KEYED_H

// Keyed sessions: the challenge-and-answer exchange that opens them and the
// enciphering of their messages.
//
// Keyed-exchange message: the session's data type, channel 0, packet number
// 0, header byte 15 = 4, payload 38 bytes:
//   0  32  text (certify string, its answer, the session key) or zero
//   32 2   zero
//   34 u16 code (below)
//   36 2   zero

#include <stddef.h>
#include <stdint.h>

#include "kestrix.h"
#include "zolt_packet_header.h"

enum {
    MSG_CERTIFY_STRING = 0x701,  // device: its random certify string
    MSG_CERTIFY_ANSWER = 0x702,  // client: the string enciphered with the user key
    MSG_SESSION_KEY = 0x703,     // device: the session key text
    MSG_CERTIFY_FAILED = 0x704,  // device: the answer was wrong
    MSG_CERTIFY_ACK = 0x705,     // client: session key or failure taken
    ZOLT_KEYED_PAYLOAD = 38,
    ZOLT_KEYED_MARK = 4,  // header byte 15 of an exchange message
    ZOLT_KEY_LEN = 32,
};

// The session key of a session and its expanded cipher; `text` comes first
// so that the record's session key pointer is its 33-byte text.
struct ZoltSessionKey {
    char text[ZOLT_KEY_LEN + 1];
    ZoltAesCtx ctx;
};

// One 16-byte block (in and out may be the same), and the decryption
// schedule from the encryption schedule.
void AesEncBlk(const ZoltAesCtx *ctx, const uint8_t in[16], uint8_t out[16]);
void AesDecBlk(const ZoltAesCtx *ctx, const uint8_t in[16], uint8_t out[16]);
void AesGenKeySched(ZoltAesCtx *ctx);

// 32 characters from the random-text alphabet and a NUL, from getrandom.
void randString(char out[ZOLT_KEY_LEN + 1]);

// AES-256 (mode 0) under a 32-byte key: `length` bytes in place, a multiple
// of 16 (ZOLT_AES_ENC), or the first 16 bytes (ZOLT_AES_DEC).
void ZOLT_AES_ENC(int sid, uint8_t *data, const uint8_t *key, int length);
void ZOLT_AES_DEC(int sid, uint8_t *data, const uint8_t *key);

// Masks every byte that follows the header (its length field counts them)
// with the key byte of its packet number and enciphers the header under the
// expanded session key. `payload_length` 0 leaves the mask off.
void zolt_EncryptPacket(const ZoltAesCtx &key, uint8_t *header, int payload_length);

// Deciphers one received datagram (n bytes) with a session key in place:
// the header, and the payload's mask when the deciphered length is what
// arrived. Answers 1 when the header became plausible, else 0 (the datagram
// is left as it was).
int zolt_DecipherWith(const ZoltAesCtx &key, uint8_t *msg, size_t n, bool stream);

// The session messages of a keyed session: enciphers a message (its last
// header and payload) or one 16-byte header with the session key of `sid`,
// and takes a keyed-exchange message (header byte 15 = 4) of session `sid`.
struct ZoltMessage;
void zolt_SecureEncipherPacket(int sid, uint8_t *header, uint8_t *payload, int length);
void zolt_SecureEncipherHeader(int sid, uint8_t *header);
void HandleAesProtocol(const ZoltMessage &m, int sid);

#endif
