#pragma once
// Server side of RFC 6455 as plain functions: the opening handshake, the
// 101 answer and frame building and parsing. No state, no sockets; the
// session owns the handshake record and every buffer.
//
// Frame header as built and parsed here:
//
//   byte 0     FIN (0x80) | RSV1-3 (0x70, must be 0) | opcode (0x0F)
//   byte 1     MASK (0x80) | length code (0x7F)
//   code <126  the payload length itself            header 2 bytes
//   code 126   + 16-bit big-endian length           header 4 bytes
//   code 127   + 64-bit big-endian length           header 10 bytes
//   MASK set   + 4-byte masking key behind the length
//
// Built frames: FIN always set, never masked, 127 form with the high four
// length bytes 0. Parsed frames: only single unfragmented frames; the 127 form
// is refused; unmasked client frames are accepted (the video client sends its
// first message unmasked).
#include <cstddef>
#include <cstdint>

#include "base64.h"
#include "sha1.h"

enum wsFrameType {
    WS_TEXT_FRAME = 0x01,
    WS_BINARY_FRAME = 0x02,
    WS_CLOSING_FRAME = 0x08,
    WS_PING_FRAME = 0x09,
    WS_PONG_FRAME = 0x0A,
    WS_EMPTY_FRAME = 0xF0,       // what a fresh handshake record holds
    WS_ERROR_FRAME = 0xF1,       // malformed or refused input
    WS_INCOMPLETE_FRAME = 0xF2,  // more bytes needed
    WS_OPENING_FRAME = 0xF3,     // a complete, acceptable opening handshake
};

struct handshake {
    char *host;
    char *origin;
    char *key;
    char *resource;
    enum wsFrameType frameType;
};

// Longest header value the parser takes; a longer one refuses the handshake.
constexpr size_t WS_MAX_HEADER_VALUE = 255;
// Longest frame header: 2 + 8 length bytes (+ 4 mask bytes when parsing).
constexpr size_t WS_MAX_OUT_HEADER = 10;
constexpr size_t WS_MAX_IN_HEADER = 14;

// Refusal answers that the session sends.
extern const char WS_BAD_REQUEST_ANSWER[];  // handshake refused; the session waits for another
extern const char WS_NOT_FOUND_ANSWER[];    // no path matches; the session ends
extern const char WS_FORBIDDEN_ANSWER[];    // a page of a foreign origin; the session ends

void nullHandshake(struct handshake *hs);
void freeHandshake(struct handshake *hs);

// `input` holds `inputLength` bytes of request text. Answers WS_OPENING_FRAME,
// WS_INCOMPLETE_FRAME (no empty line yet) or WS_ERROR_FRAME; the first and last
// are also stored in hs->frameType.
enum wsFrameType wsParseHandshake(const uint8_t *input, size_t inputLength, struct handshake *hs);

// Writes the 101 answer. *outLength is the capacity on entry and the number of
// bytes written on return; 0 when the record is not an accepted handshake with
// a key, or the answer does not fit.
void wsGetHandshakeAnswer(const struct handshake *hs, uint8_t *out, size_t *outLength);

// Writes the header for a frame of `payloadLength` bytes into `header` (room
// for WS_MAX_OUT_HEADER bytes) and answers its length: 2, 4 or 10; 0 for an
// opcode of 0x10 or more or a payload above 4 GiB - 1.
size_t wsMakeFrameHeader(uint8_t *header, uint64_t payloadLength, enum wsFrameType frameType);

// Writes header and payload into `out`. *outLength is the capacity on entry and
// the frame length on return; 0 when the arguments are unusable or the frame
// does not fit.
void wsMakeFrame(const uint8_t *data, size_t dataLength, uint8_t *out, size_t *outLength, enum wsFrameType frameType);

// Parses the single frame at the start of `input`. Answers the opcode,
// WS_INCOMPLETE_FRAME or WS_ERROR_FRAME. A masked payload is unmasked in place.
// For a non-empty payload *data and *dataLength point at it; for an empty one
// they are left untouched.
enum wsFrameType wsParseInputFrame(uint8_t *input, size_t inputLength, uint8_t **data, size_t *dataLength);

// Looks at the first bytes of a frame to learn how many bytes it occupies, so
// the session can read exactly one frame. Answers 0 while the header is not
// complete in `size` bytes, -1 when header plus payload exceed `capacity`
// (sums done so that no 64-bit length can wrap), else 1 with *frameLength set.
int wsPeekFrameLength(const uint8_t *data, size_t size, size_t capacity, size_t *frameLength);
