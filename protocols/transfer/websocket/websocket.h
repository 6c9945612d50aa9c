#ifndef ZENTOA_WEBSOCKET_H
#define ZENTOA_WEBSOCKET_H

// An RFC 6455 client over one blocking TCP socket (no TLS, extensions,
// subprotocols or fragmentation), its frame builder and parser, and a
// server-side handshake kit.
//
// Frame: byte 0 = FIN 0x80 | opcode; byte 1 = MASK 0x80 | 7-bit length
// (126: 16-bit length follows, 127: 64-bit length follows, big-endian);
// then the 4-byte masking key when MASK is set; then the payload.

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>

#include "cms_export.h"
#include "cross_mutex.h"

enum wsFrameType {
    WS_TEXT_FRAME = 0x01,
    WS_BINARY_FRAME = 0x02,
    WS_CLOSING_FRAME = 0x08,
    WS_PING_FRAME = 0x09,
    WS_PONG_FRAME = 0x0A,
    WS_EMPTY_FRAME = 0xF0,
    WS_ERROR_FRAME = 0xF1,
    WS_INCOMPLETE_FRAME = 0xF2,
    WS_OPENING_FRAME = 0xF3,
};

struct WebSocket_s {
    int socket;              // -1 when not connected
    char host[64];           // rewritten by a redirect
    unsigned short port;     // rewritten by a redirect
    char resource[128];      // without its leading '/'
    unsigned char *sendBuf;  // present while connected; guarded by sendLock
    size_t sendBufSize;
    CMutex *lock;      // socket, connecting, closing, calls
    CMutex *sendLock;  // one frame at a time; the send buffer
    // Signalled under lock when connecting clears or calls drops to 0: a
    // close waits for both before it frees the handle.
    std::condition_variable_any *idle;
    bool connecting;
    bool closing;
    int calls;  // sends and receives in progress
};

// Server handshake record; the strings are heap copies it owns.
struct handshake {
    char *host;
    char *origin;
    char *key;
    char *resource;
    wsFrameType frameType;
};

CMS_EXTERN_C WebSocket_s *WebSocket(const char *host, unsigned short port, const char *resource);
// 0 connected; -1 failed; -2 redirected to a relay over TCP (host and port
// now name it: connect again); -3 redirected to a relay over RUX.
CMS_EXTERN_C int WebSocketConnect(WebSocket_s *ws, int seconds);
CMS_EXTERN_C int WebSocketSend(WebSocket_s *ws, int type, const char *data, size_t length);
// Reads one frame into buf. With a payload: its length and *payload into
// buf. Without one (or a frame the parser rejects): the bytes consumed, and
// *payload as the caller set it. -1 when the socket fails, the peer closes
// before a whole header came, or the frame does not fit buf (then nothing is
// consumed).
CMS_EXTERN_C int WebSocketRecv(WebSocket_s *ws, wsFrameType *type, unsigned char *buf, size_t size,
                               unsigned char **payload);
// Wakes a connect, send or receive running on another thread (they fail)
// without waiting or freeing: an owner that shares the handle between
// threads calls this first and WebSocketClose once they have let go.
void WebSocketShutdown(WebSocket_s *ws);
// Ends a connect, send or receive running on another thread, waits for them
// to return, and frees the handle.
CMS_EXTERN_C int WebSocketClose(WebSocket_s **ws);

// A client frame (MASK with a zero key) into out, which must hold length + 14 bytes.
CMS_EXTERN_C size_t wsMakeFrame2(const unsigned char *data, size_t length, unsigned char *out, size_t *outLength,
                                 wsFrameType type);
// The same without MASK (a server frame).
CMS_EXTERN_C size_t wsMakeFrame(const unsigned char *data, size_t length, unsigned char *out, size_t *outLength,
                                wsFrameType type);
bool wsParseWebSocketHdr(const unsigned char *data, size_t count, wsFrameType *type, unsigned *headerLength,
                         unsigned long long *payloadLength);
// The opcode of a whole frame (payload unmasked in place), or
// WS_INCOMPLETE_FRAME / WS_ERROR_FRAME.
CMS_EXTERN_C wsFrameType wsParseInputFrame(unsigned char *data, size_t count, unsigned char **payload,
                                           size_t *payloadLength);

CMS_EXTERN_C void nullHandshake(struct handshake *hs);
CMS_EXTERN_C void freeHandshake(struct handshake *hs);
// hs must have been nulled. WS_OPENING_FRAME, WS_ERROR_FRAME or WS_INCOMPLETE_FRAME.
CMS_EXTERN_C wsFrameType wsParseHandshake(const unsigned char *text, size_t length, struct handshake *hs);
// The 101 answer; *outLength carries the room in and the length out. 0 or -1.
CMS_EXTERN_C int wsGetHandshakeAnswer(const struct handshake *hs, unsigned char *out, size_t *outLength);

void sha1(const unsigned char *data, size_t length, unsigned char digest[20]);
void sha1mix(uint32_t state[5], const unsigned char block[64]);
// Encoded length 4 * ((n + 2) / 3); nothing is written when size is smaller.
size_t base64(const unsigned char *data, size_t length, char *out, size_t size);
size_t _base64(const unsigned char *data, size_t length, char *out, size_t size);

#endif
